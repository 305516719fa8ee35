// The profiling endpoint: its pages, its address, and the bounds that keep it safe to leave on.
#include "debug/pprof.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/ports.h"
#include "utils/json.h"

namespace {

// Keeps the log lines of the endpoint, read back as level and message.
class PprofTest : public ::testing::Test {
 protected:
  using Line = support::LogLine;
  // Parses the captured text again on each call. A line that does not parse fails the test and is
  // skipped, so positions in the result count parsed lines only.
  std::vector<Line> Lines() const {
    std::vector<Line> out;
    for (const std::string& text : logs_.Lines()) {
      auto line = support::ParseLogLine(text);
      if (!line) {
        ADD_FAILURE() << "log line is not JSON: " << text;
        continue;
      }
      out.push_back(std::move(*line));
    }
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> m;
    for (const auto& l : Lines()) m.push_back(l.msg);
    return m;
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with a capture of
  // its own.
  support::LogCapture logs_{5};
};

using support::FreePort;

TEST(PprofAddress, JoinsHostAndPort) {
  // An IPv6 address contains colons itself, so it needs brackets to keep the port apart from it.
  EXPECT_EQ(debug::PprofAddress("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(debug::PprofAddress("127.0.0.1", "6060"), "127.0.0.1:6060");
  // An empty host or port is joined as it is; replacing an empty host with loopback is left to
  // PprofHost.
  EXPECT_EQ(debug::PprofAddress("", "6060"), ":6060");
  EXPECT_EQ(debug::PprofAddress("localhost", ""), "localhost:");
}

TEST(PprofHost, EmptyMeansLoopbackAndAnExplicitHostIsKept) {
  EXPECT_EQ(debug::PprofHost(""), "127.0.0.1");
  EXPECT_EQ(debug::PprofHost("0.0.0.0"), "0.0.0.0");
  EXPECT_EQ(debug::PprofHost("::"), "::");
  EXPECT_EQ(debug::PprofHost("localhost"), "localhost");
}

std::string SelfCmdline() {
  // The kernel separates the arguments with NUL bytes. Copying the stream buffer keeps them, where
  // reading into a C string would stop at the first.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(PprofTest, ServesItsPages) {
  int port = FreePort();
  auto srv = debug::StartPprof("127.0.0.1", std::to_string(port));
  ASSERT_TRUE(srv->Wait(std::chrono::seconds(5)));
  ASSERT_FALSE(srv->Ended());
  EXPECT_EQ(Messages().back(), fmt::format("pprof启动: 地址=127.0.0.1:{}", port));

  httplib::Client c("127.0.0.1", port);
  // Must exceed the one-second profile requested below, which is answered only after it has run.
  c.set_read_timeout(std::chrono::seconds(10));
  auto res = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, SelfCmdline());
  // Makes sure the comparison above really covered a NUL byte; a body cut at the first one would
  // otherwise go unnoticed on a command line without any.
  ASSERT_NE(SelfCmdline().find('\0'), std::string::npos);

  res = c.Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("/debug/pprof/profile"), std::string::npos);
  res = c.Get("/debug/pprof/threads");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with("threads: ")) << res->body;
  res = c.Get("/debug/pprof/heap");
  ASSERT_TRUE(res);
  // uordblks is a field of glibc's mallinfo, and the XML form below begins with the root element
  // that malloc_info writes.
  EXPECT_NE(res->body.find("uordblks"), std::string::npos);
  res = c.Get("/debug/pprof/heap?format=xml");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("<malloc"), std::string::npos);
  res = c.Get("/debug/channelz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(json::Parse(res->body).has_value()) << res->body;
  res = c.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->body.empty());

  srv->Stop();
  EXPECT_TRUE(srv->Ended());
}

TEST_F(PprofTest, OnAPortInUseLogsOneErrorAndEnds) {
  auto [fd, port] = support::ListenOnFreePort();
  ASSERT_GE(fd, 0);

  // The line count before the start is the baseline, so the checks below look only at what this
  // start adds.
  size_t before = Lines().size();
  auto srv = debug::StartPprof("127.0.0.1", std::to_string(port));
  ASSERT_TRUE(srv->Wait(std::chrono::seconds(5)));
  // Up to 500 rounds of 10 ms, about five seconds, for the failed listener to be marked as ended.
  for (int i = 0; i < 500 && !srv->Ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(srv->Ended());
  close(fd);

  auto lines = Lines();
  // Exactly two new lines, in this order: the announcement at INFO, then the bind failure at
  // ERROR.
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines[before].level, "INFO");
  EXPECT_EQ(lines[before + 1].level, "ERROR");
  std::string addr = fmt::format("127.0.0.1:{}", port);
  EXPECT_EQ(
      lines[before + 1].msg,
      fmt::format("pprof启动: 地址={}. listen tcp {}: bind: Address already in use", addr, addr));
}

TEST_F(PprofTest, OnIPv6Loopback) {
  // Probes for an IPv6 loopback by binding to it. The port is left at 0, so the kernel picks a
  // free one, which the test then uses for the server.
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  socklen_t len = sizeof(a);
  // Writes the port chosen by the kernel back into the address; before this call it still reads 0.
  if (v6) getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  // The probe has to be closed before the server starts, or it would still hold the port.
  if (probe >= 0) close(probe);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  int port = ntohs(a.sin6_port);

  auto srv = debug::StartPprof("::1", std::to_string(port));
  ASSERT_TRUE(srv->Wait(std::chrono::seconds(5)));
  ASSERT_FALSE(srv->Ended());
  // The logged address carries brackets, although the host was given without them.
  EXPECT_EQ(Messages().back(), fmt::format("pprof启动: 地址=[::1]:{}", port));
  httplib::Client c("::1", port);
  auto res = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, SelfCmdline());
}

// An IPv4 address of this machine other than loopback, if it has one.
std::optional<std::string> NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  // Stops at the first match; later addresses are not looked at.
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    // Assigning to the optional copies the text out of the buffer, so the result stays valid after
    // the list is freed. If the conversion fails, the search goes on.
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf))) found = buf;
  }
  freeifaddrs(list);
  return found;
}

// A connected TCP socket to ip:port, or -1 with errno set.
int Connect(const std::string& ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    // close may overwrite errno, so the reason for the failed connect is saved and put back for
    // the caller to read.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

TEST_F(PprofTest, WithoutHostListensOnLoopbackOnly) {
  int port = FreePort();
  auto srv = debug::StartPprof("", std::to_string(port));
  ASSERT_TRUE(srv->Wait(std::chrono::seconds(5)));
  ASSERT_FALSE(srv->Ended());
  EXPECT_EQ(Messages().back(), fmt::format("pprof启动: 地址=127.0.0.1:{}", port));

  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  auto other = NonLoopbackIPv4();
  // The loopback checks have already run by now; only the second half is skipped on a machine with
  // no other address.
  if (!other) GTEST_SKIP() << "no address but loopback here";
  SCOPED_TRACE(*other);
  int fd = Connect(*other, port);
  // Read at once, before close or a check can change it. After a successful connect the value
  // means nothing, but then the check on fd fails anyway.
  int err = errno;
  if (fd >= 0) close(fd);
  EXPECT_LT(fd, 0);
  // A refusal shows that nothing listens on that address; a timeout would give a different error
  // and prove less.
  EXPECT_EQ(err, ECONNREFUSED);
}

TEST_F(PprofTest, RefusesProfileLengthsOutsideOneToTheCap) {
  int port = FreePort();
  auto srv = debug::StartPprof("127.0.0.1", std::to_string(port));
  ASSERT_TRUE(srv->Wait(std::chrono::seconds(5)));
  httplib::Client c("127.0.0.1", port);
  // Taken from the constant so that the first refused length moves with the cap, whereas the
  // expected message spells out 60 and has to be changed by hand.
  const std::string above = std::to_string(debug::kMaxProfileSeconds + 1);
  // The list covers an empty value, both sides of the range, text, a fraction, a trailing unit and
  // a number too large for 64 bits.
  for (const std::string& query :
       std::vector<std::string>{"seconds=", "seconds=0", "seconds=-1", "seconds=abc", "seconds=1.5",
                                "seconds=5s", "seconds=" + above, "seconds=99999999999999999999"}) {
    SCOPED_TRACE(query);
    auto start = std::chrono::steady_clock::now();
    auto res = c.Get("/debug/pprof/profile?" + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "seconds must be a whole number from 1 to 60\n");
    // The shortest permitted profile takes a full second, so an answer within 500 ms shows that
    // none was started.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
}

// Asks the profiler directly. Its state belongs to the whole process and the server runs inside
// the test, so this sees a profile started by a request.
bool ProfilerRunning() {
  ProfilerState st{};
  ProfilerGetCurrentState(&st);
  return st.enabled != 0;
}

TEST_F(PprofTest, RunsOneProfileAtATimeAndStoppingEndsIt) {
  int port = FreePort();
  auto srv = debug::StartPprof("127.0.0.1", std::to_string(port));
  ASSERT_TRUE(srv->Wait(std::chrono::seconds(5)));
  // A profile left running by something earlier would make the waiting loop below succeed too
  // soon.
  ASSERT_FALSE(ProfilerRunning());

  // The longest profile allowed: only stopping the server ends it early.
  auto first = std::async(std::launch::async, [port] {
    httplib::Client c("127.0.0.1", port);
    // The client has to wait longer than the profile can last, or it would give up before the
    // server answers.
    c.set_read_timeout(std::chrono::seconds(debug::kMaxProfileSeconds + 10));
    auto res = c.Get("/debug/pprof/profile?seconds=" + std::to_string(debug::kMaxProfileSeconds));
    // The response is copied out because the client and its result end with this lambda; a failed
    // request becomes an empty optional.
    return res ? std::optional<httplib::Response>(*res) : std::nullopt;
  });
  // The second request may be sent only once the first profile is really running, otherwise it
  // could be the one that gets accepted.
  for (int i = 0; i < 500 && !ProfilerRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ProfilerRunning());

  // A second profile, with or without a length, is refused at once.
  httplib::Client c("127.0.0.1", port);
  for (const char* path : {"/debug/pprof/profile", "/debug/pprof/profile?seconds=1"}) {
    SCOPED_TRACE(path);
    auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(res->body, "Could not enable CPU profiling: profiling already in progress\n");
  }
  // The other pages still answer meanwhile.
  auto res = c.Get("/debug/pprof/threads");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  auto start = std::chrono::steady_clock::now();
  srv->Stop();
  // Far below the length of the profile, so Stop must interrupt it and not wait for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto got = first.get();
  ASSERT_TRUE(got);
  // The interrupted request still gets an answer: Stop ends the profile but lets the 503 reach the
  // client.
  EXPECT_EQ(got->status, 503);
  EXPECT_FALSE(ProfilerRunning());
}

// Reads from fd until the peer closes or `within` passes; the text read and whether it closed.
std::pair<std::string, bool> ReadUntilClosed(int fd, std::chrono::milliseconds within) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms, so the deadline is overrun by about one slice at most. A timeout
    // and a poll error both lead back to the check of the clock.
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // A reset counts as closed just like an orderly end, since either way the server has dropped
    // the connection.
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<size_t>(n));
  }
  return {got, false};
}

TEST_F(PprofTest, DropsSlowAndOversizedRequests) {
  int port = FreePort();
  // Each wait may take 300 ms; a whole request 600 ms.
  auto srv = debug::StartPprof(
      "127.0.0.1", std::to_string(port),
      {.io = std::chrono::milliseconds(300), .transfer = std::chrono::milliseconds(600)});
  ASSERT_TRUE(srv->Wait(std::chrono::seconds(5)));

  {
    SCOPED_TRACE("a header line every 100 ms");
    int fd = Connect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    // There is no blank line at the end, so the header section stays open and each line sent below
    // prolongs it.
    std::string req = "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    bool closed = false;
    std::string got;
    // The lines come about 100 ms apart, well inside the 300 ms allowed for a single wait, so it
    // is the 600 ms limit on the whole request that has to cut it. Sixty rounds cap the loop at
    // about six seconds if nothing does.
    for (int i = 0; i < 60 && !closed; ++i) {
      send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      std::tie(got, closed) = ReadUntilClosed(fd, std::chrono::milliseconds(100));
    }
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // An error answer and a silent close are both accepted; what must not happen is that the
    // request is served.
    EXPECT_FALSE(got.starts_with("HTTP/1.1 200")) << got;
  }
  {
    SCOPED_TRACE("100 KiB of headers");
    int fd = Connect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    std::string req = "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n";
    // Each line takes 61 to 64 bytes, depending on the digits of its index, so 1600 of them make
    // up the 100 KiB.
    for (int i = 0; i < 1600; ++i) req += fmt::format("X-Big-{}: {}\r\n", i, std::string(50, 'a'));
    req += "\r\n";
    // The result is ignored, because the server may close while the data is still being sent; the
    // read below decides.
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    auto [got, closed] = ReadUntilClosed(fd, std::chrono::seconds(2));
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(got.starts_with("HTTP/1.1 200")) << got;
  }
  {
    SCOPED_TRACE("a body");
    httplib::Client c("127.0.0.1", port);
    auto res = c.Post("/debug/pprof/cmdline", std::string(1024, 'b'), "text/plain");
    ASSERT_TRUE(res);
    // Unlike the two cases above, this one must get a proper answer: the body is refused with a
    // status and not by dropping the connection.
    EXPECT_EQ(res->status, 413);
  }
  // Well-behaved requests still pass through the same bounds.
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, SelfCmdline());
}

}  // namespace
