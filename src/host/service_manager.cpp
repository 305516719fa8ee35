#include "host/service_manager.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "logger/logger.h"
#include "mqtt/loop.h"
#include "utils/duration.h"

namespace host {

namespace {

// Sends one state line; a failure is logged (once for a repeated kind) and changes nothing
// else: the driver runs on, and systemd acts on what it did not get.
void notify(const char* state, std::atomic<bool>* loggedFailure) {
  const int rc = sd_notify(0, state);
  if (rc >= 0) return;
  if (loggedFailure && loggedFailure->exchange(true)) return;
  logger::Errorf("systemd通知失败: {}: {}", state, std::strerror(-rc));
}

class LoopWatchdog final : public Watchdog {
 public:
  LoopWatchdog(mqtt::Loop& loop, std::chrono::milliseconds every) : loop_(loop), every_(every) {
    loop_.Call([this] { arm(); });
  }
  ~LoopWatchdog() override {
    // Alarms are dropped on the loop; a loop that has stopped has dropped them already.
    loop_.Call([this] { alarm_.reset(); });
  }

 private:
  void arm() {
    alarm_ = loop_.After(every_, [this] {
      notify("WATCHDOG=1", &failed_);
      arm();
    });
  }

  mqtt::Loop& loop_;
  const std::chrono::milliseconds every_;
  std::atomic<bool> failed_{false};
  std::unique_ptr<mqtt::Alarm> alarm_;  // loop thread
};

}  // namespace

void NotifyReady() {
  static std::atomic<bool> sent{false};
  if (sent.exchange(true)) return;
  notify("READY=1", nullptr);
}

std::chrono::microseconds WatchdogTimeout() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds::zero();
  return std::chrono::microseconds(usec);
}

std::unique_ptr<Watchdog> StartWatchdog(mqtt::Loop& loop, std::chrono::microseconds timeout) {
  if (timeout <= std::chrono::microseconds::zero()) return nullptr;
  // Half the time-out, as systemd advises: one late ping is not yet a restart.
  const auto every = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(timeout / 2),
                              std::chrono::milliseconds(1));
  logger::Infof("systemd看门狗: 间隔={}", utils::FormatDuration(every));
  return std::make_unique<LoopWatchdog>(loop, every);
}

}  // namespace host
