// A loopback server that accepts every TCP connection and never sends a byte: a broker that hangs
// after the handshake. Its connections stay open until the object goes.
//
//   support::SilentServer silent;
//   if (!silent.Ok()) GTEST_SKIP() << silent.Why();
//   settings.Port = silent.Port();       // connecting succeeds, the MQTT handshake never ends
//   EXPECT_TRUE(support::Eventually([&] { return silent.Accepted() == 3; }));
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace support {

class SilentServer {
 public:
  SilentServer();   // listening at once
  ~SilentServer();  // closes every connection and joins its thread
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  void run();

  int fd_ = -1;
  int port_ = -1;
  int wake_ = -1;  // eventfd that ends the accepting thread
  std::string why_;
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;  // the accepting thread's until it is joined
  std::thread thread_;
};

}  // namespace support
