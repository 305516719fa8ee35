// The silent server completes every handshake, answers nothing, and hangs up when it goes.
#include "support/silent_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/eventually.h"

namespace {

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Read { Nothing, HungUp, Data };

// What the socket shows within `ms`. The server reads nothing, so its close resets the
// connection (unread data) instead of ending it cleanly: both count as hanging up.
Read ReadWithin(int fd, int ms) {
  timeval tv{0, ms * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) return Read::Data;
  if (n == 0 || errno == ECONNRESET) return Read::HungUp;
  return Read::Nothing;
}

TEST(SilentServer, AcceptsManyAnswersNothingAndHangsUpWhenGone) {
  std::vector<int> clients;
  {
    support::SilentServer silent;
    ASSERT_TRUE(silent.Ok()) << silent.Why();
    // Many more than the backlog of a plain listening socket.
    for (int i = 0; i < 64; ++i) {
      int fd = Dial(silent.Port());
      ASSERT_GE(fd, 0) << "dial " << i;
      clients.push_back(fd);
      const char hello[] = "\x10\x0c";
      ASSERT_EQ(::send(fd, hello, 2, MSG_NOSIGNAL), 2);
    }
    EXPECT_TRUE(support::Eventually([&] { return silent.Accepted() == 64; }));
    EXPECT_EQ(ReadWithin(clients.front(), 200), Read::Nothing);
    EXPECT_EQ(ReadWithin(clients.back(), 1), Read::Nothing);
  }
  for (int fd : clients) {
    EXPECT_EQ(ReadWithin(fd, 2000), Read::HungUp);
    ::close(fd);
  }
}

}  // namespace
