// The service manager notifications, received on a socket of the test standing in for systemd's:
// READY=1 once, and watchdog pings that come from the event loop and stop while it is held.
#include "host/service_manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "mqtt/loop.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// systemd's notification socket: a datagram socket whose path goes to NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() : dir_(support::MakeTempDir("notify")) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = dir_ + "/notify";
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
    support::RemoveAll(dir_);
  }
  bool Ok() const { return ok_; }

  // The messages received within `within`.
  std::vector<std::string> Receive(std::chrono::milliseconds within) {
    std::vector<std::string> got;
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(std::max<int64_t>(left.count(), 0))) <= 0) return got;
      char buf[512];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, size_t(n));
    }
  }

 private:
  std::string dir_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(ServiceManager, ReadyIsSentOnce) {
  NotifySocket sm;
  ASSERT_TRUE(sm.Ok());
  host::NotifyReady();
  host::NotifyReady();
  EXPECT_EQ(sm.Receive(300ms), std::vector<std::string>{"READY=1"});
}

TEST(ServiceManager, WatchdogTimeoutIsTheUnitsForThisProcessOnly) {
  setenv("WATCHDOG_USEC", "30000000", 1);
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  EXPECT_EQ(host::WatchdogTimeout(), 30s);
  setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);  // meant for another one
  EXPECT_EQ(host::WatchdogTimeout(), 0s);
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  EXPECT_EQ(host::WatchdogTimeout(), 0s);
  mqtt::Loop loop;
  EXPECT_EQ(host::StartWatchdog(loop, 0us), nullptr);
}

TEST(ServiceManager, WatchdogPingsComeFromTheLoopAndStopWhileItIsHeld) {
  support::LogCapture logs;
  NotifySocket sm;
  ASSERT_TRUE(sm.Ok());
  mqtt::Loop loop;
  auto dog = host::StartWatchdog(loop, 200ms);  // a ping every 100 ms
  ASSERT_NE(dog, nullptr);
  EXPECT_EQ(logs.With("systemd看门狗: 间隔=100ms").size(), 1u) << logs.Dump();

  auto pings = sm.Receive(1s);
  EXPECT_GE(pings.size(), 5u);
  for (const auto& p : pings) EXPECT_EQ(p, "WATCHDOG=1");

  // A task that holds the loop: no ping while it runs, however long.
  std::promise<void> entered, release;
  auto held = release.get_future().share();
  loop.Post([&entered, held] {
    entered.set_value();
    held.wait();
  });
  entered.get_future().wait();
  sm.Receive(150ms);  // one sent just before may still be on its way
  EXPECT_TRUE(sm.Receive(800ms).empty());
  release.set_value();
  EXPECT_FALSE(sm.Receive(500ms).empty());

  dog.reset();
  sm.Receive(150ms);
  EXPECT_TRUE(sm.Receive(400ms).empty());
  loop.Stop();
}

}  // namespace
