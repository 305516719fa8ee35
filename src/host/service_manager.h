// The service manager's side of the process (systemd with Type=notify): readiness and the
// watchdog. Without $NOTIFY_SOCKET (started by hand, or by a unit of another type) nothing is
// sent and nothing is armed.
//
//   host::NotifyReady();                        // once linked: READY=1, once per process
//   auto dog = host::StartWatchdog(loop);       // WATCHDOG=1 from the loop; null without one
//
// The watchdog pings come from an alarm of the event loop itself, so a loop that stops turning
// stops them, and systemd restarts the process after the unit's WatchdogSec.
#pragma once

#include <chrono>
#include <memory>

namespace mqtt {
class Loop;
}

namespace host {

// Sends READY=1 the first time it is called (any thread); later calls send nothing.
void NotifyReady();

// The watchdog time-out the unit asks of this process (WatchdogSec), zero when none.
std::chrono::microseconds WatchdogTimeout();

// A running watchdog; dropping it stops the pings (it must go before the loop stops).
class Watchdog {
 public:
  virtual ~Watchdog() = default;
};

// Pings the service manager (WATCHDOG=1) from `loop` every half of `timeout`; null when
// `timeout` is zero. Logs "systemd看门狗: 间隔=..." once.
std::unique_ptr<Watchdog> StartWatchdog(mqtt::Loop& loop,
                                        std::chrono::microseconds timeout = WatchdogTimeout());

}  // namespace host
