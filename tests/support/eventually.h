// Waits for a condition that another thread makes true: polls it every few milliseconds.
//
//   ASSERT_TRUE(support::Eventually([&] { return bus->Published().size() == 2; }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace support {

inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace support
