// Installs a default logger writing JSON lines into memory for the life of the object.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace testing_support {

class LogCapture {
 public:
  explicit LogCapture(logger::LogLevel level = 4) : saved_(logger::Default()) {
    sink_ = std::make_shared<Sink>();
    logger::SetDefault(logger::NewLogger(logger::Config{.Level = level, .Format = "json"}, sink_));
  }
  ~LogCapture() { logger::SetDefault(saved_); }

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

 private:
  struct Sink : logger::Sink {
    void Write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  logger::Logger saved_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace testing_support
