#include "support/silent_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/ports.h"

namespace support {

SilentServer::SilentServer() {
  auto [fd, port] = ListenOnFreePort();
  if (fd < 0) {
    why_ = std::string("cannot listen on a loopback port: ") + std::strerror(errno);
    return;
  }
  fd_ = fd;
  port_ = port;
  // Room for many handshakes at once: a client whose handshake the kernel did not complete would
  // see a dial that hangs, not a server that hangs.
  wake_ = eventfd(0, EFD_CLOEXEC);
  if (::listen(fd_, 1024) != 0 || wake_ < 0) {
    why_ = std::string("cannot set up the silent server: ") + std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { run(); });
}

SilentServer::~SilentServer() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
      // An eventfd write fails only on overflow; the thread polls it and ends either way.
    }
    thread_.join();
  }
  for (int c : conns_) ::close(c);
  if (wake_ >= 0) ::close(wake_);
  if (fd_ >= 0) ::close(fd_);
}

void SilentServer::run() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        conns_.push_back(c);
        ++accepted_;
      }
    }
  }
}

}  // namespace support
