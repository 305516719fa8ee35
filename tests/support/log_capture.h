// Installs a default logger writing JSON lines into memory for the life of the object.
//
//   support::LogCapture logs(5);
//   ... code under test ...
//   EXPECT_EQ(logs.Count({"健康检查: 正常"}), 2);
//   ASSERT_TRUE(logs.WaitFor({"stream连接成功"}, 5s, 7)) << logs.Dump();
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "support/eventually.h"
#include "utils/json.h"

namespace support {

// The fields of one JSON log line that tests look at; nullopt when the line is not JSON.
struct LogLine {
  std::string level;
  std::string msg;
  std::string table;
  std::string group;
  std::string detail;
};

inline std::optional<LogLine> ParseLogLine(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return std::nullopt;
  auto get = [&](const char* key) {
    std::string_view v;
    if ((*doc)[key].get_string().get(v)) return std::string();
    return std::string(v);
  };
  return LogLine{get("level"), get("msg"), get("table"), get("group"), get("detail")};
}

class LogCapture {
 public:
  explicit LogCapture(logger::LogLevel level = 4) : saved_(logger::Default()) {
    sink_ = std::make_shared<Sink>();
    logger::SetDefault(logger::NewLogger(logger::Config{.Level = level, .Format = "json"}, sink_));
  }
  ~LogCapture() { logger::SetDefault(saved_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  // Lines holding `text` (JSON-escaped as the line form writes it).
  std::vector<std::string> With(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Lines holding every one of the given pieces.
  int Count(std::initializer_list<std::string_view> pieces) const {
    int n = 0;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto p : pieces) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
  // Waits until at least n lines hold every one of the pieces.
  bool WaitFor(std::initializer_list<std::string_view> pieces, std::chrono::milliseconds t,
               int n = 1) const {
    std::vector<std::string_view> ps(pieces);
    return Eventually(
        [&] {
          int c = 0;
          for (const auto& l : Lines()) {
            bool all = true;
            for (auto p : ps) all = all && l.find(p) != std::string::npos;
            c += all;
          }
          return c >= n;
        },
        t);
  }
  std::string Dump() const {
    std::string s;
    for (const auto& l : Lines()) s += l;
    return s;
  }

 private:
  struct Sink : logger::Sink {
    // One or more whole lines per call.
    void Write(std::string_view text) override {
      std::lock_guard lock(mu);
      while (!text.empty()) {
        size_t end = text.find('\n');
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end);
      }
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  logger::Logger saved_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace support
