// Loopback ports for servers that tests start themselves.
//
//   int port = support::FreePort();
//   ... start a broker on 127.0.0.1:port ...
//   ASSERT_TRUE(support::WaitPort(port, std::chrono::seconds(10)));
#pragma once

#include <chrono>
#include <utility>

namespace support {

// A TCP port of 127.0.0.1 that nothing listened on at the moment of the call.
int FreePort();

// A loopback listening socket on a free port, for tests that need a port already taken:
// {fd, port}, or {-1, -1}. The caller closes the fd.
std::pair<int, int> ListenOnFreePort();

// True once a connection to 127.0.0.1:port is accepted, false when `timeout` passed first.
bool WaitPort(int port, std::chrono::milliseconds timeout);

// True while a connection to 127.0.0.1:port is accepted.
bool PortOpen(int port);

}  // namespace support
