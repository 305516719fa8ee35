// Test helpers for bus clients: a callback that records connection events and a handler that
// records messages, both with waits; the spool settings the suites share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/config.h"
#include "bus/mq.h"
#include "logger/logger.h"

namespace mqtest {

using namespace std::chrono_literals;

// A spool in `dir` with the defaults of the settings file, replaying at `rate` per second.
inline mq::SpoolConfig SpoolIn(const std::string& dir, int64_t rate = 5000) {
  return {.Dir = dir,
          .MaxBytes = 1 << 30,
          .Sync = "interval",
          .WhenFull = "dropOldest",
          .ReplayRate = rate};
}

class RecordingCallback : public mq::Callback {
 public:
  std::function<utils::Result<void>(mq::MQ&)> onConnect, onLost;

  utils::Result<void> Connect(mq::MQ& c) override { return record("connect", onConnect, c); }
  utils::Result<void> Lost(mq::MQ& c) override { return record("lost", onLost, c); }

  // Waits until at least this many connect and lost events were recorded.
  bool Wait(int connects, int losts, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return connects_ >= connects && losts_ >= losts; });
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  utils::Result<void> record(const char* what, const std::function<utils::Result<void>(mq::MQ&)>& f,
                             mq::MQ& c) {
    utils::Result<void> r;
    if (f) r = f(c);
    {
      std::lock_guard l(mu_);
      events_.push_back(what);
      (std::string_view(what) == "connect" ? connects_ : losts_)++;
    }
    cv_.notify_all();
    return r;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int connects_ = 0, losts_ = 0;
  std::vector<std::string> events_;
};

struct Message {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

class Inbox {
 public:
  mq::Handler Handler() {
    return [this](const std::string& t, const std::vector<std::string>& p, const std::string& b) {
      {
        std::lock_guard l(mu_);
        msgs_.push_back({t, p, b});
      }
      cv_.notify_all();
    };
  }
  bool Wait(size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return msgs_.size() >= n; });
  }
  // Waits until a message with this payload arrived.
  bool WaitPayload(const std::string& payload, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      for (const auto& m : msgs_)
        if (m.payload == payload) return true;
      return false;
    });
  }
  // The messages with this payload.
  std::vector<Message> With(const std::string& payload) {
    std::lock_guard l(mu_);
    std::vector<Message> out;
    for (const auto& m : msgs_)
      if (m.payload == payload) out.push_back(m);
    return out;
  }
  std::vector<Message> Messages() {
    std::lock_guard l(mu_);
    return msgs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> msgs_;
};

// Installs a JSON logger over a memory sink as the default logger for the life of the object.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<logger::MemorySink>()), old_(logger::Default()) {
    logger::Config cfg;
    cfg.Level = 5;
    cfg.Format = "json";
    logger::SetDefault(logger::NewLogger(cfg, sink_));
  }
  ~CapturedLog() { logger::SetDefault(old_); }
  std::string Text() const { return sink_->Text(); }
  // Lines whose "msg" is exactly `msg`.
  int Count(std::string_view msg) const {
    int n = 0;
    std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    for (const auto& l : sink_->Lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  // Whether some line's "msg" starts with `prefix`.
  bool HasPrefix(std::string_view prefix) const {
    return sink_->Text().find("\"msg\":\"" + std::string(prefix)) != std::string::npos;
  }
  // The position of the first line with exactly this msg (npos when absent), for ordering.
  size_t Pos(std::string_view msg) const {
    return sink_->Text().find("\"msg\":\"" + std::string(msg) + "\"");
  }
  bool WaitFor(std::string_view msg, std::chrono::milliseconds timeout = 20s) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (Count(msg) == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  std::shared_ptr<logger::MemorySink> sink_;
  logger::Logger old_;
};

}  // namespace mqtest
