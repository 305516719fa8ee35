// Host construction, the operations forwarded to the link, and the profiling endpoint.
#include <arpa/inet.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "debug/pprof.h"
#include "host_fixture.h"
#include "settings/settings.h"
#include "support/ports.h"

namespace hosttest {
namespace {

namespace fs = std::filesystem;

struct Exits {
  std::vector<int> statuses;
  std::vector<std::string> aborts;
  int opened = 0;
};

host::AppOptions Recording(Exits& e) {
  host::AppOptions o;
  o.exit = [&e](int s) { e.statuses.push_back(s); };
  o.abort = [&e](std::string_view t) { e.aborts.emplace_back(t); };
  return o;
}

TEST_F(HostTest, MissingIdentityEndsBeforeAnythingOpens) {
  struct Case {
    std::string serviceId, driverId, driverName, text;
  };
  const Case cases[] = {
      {"", "d1", "n1", "服务id不能为空"},
      {"", "", "", "服务id不能为空"},
      {"s1", "d1", "", "驱动id或name不能为空"},
      {"s1", "", "n1", "驱动id或name不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    cfg_.Identity.ServiceID = c.serviceId;
    cfg_.Identity.DriverID = c.driverId;
    cfg_.Identity.DriverName = c.driverName;
    Exits e;
    auto o = Recording(e);
    o.openMQ =
        [&e](
            const mq::Config&) -> utils::Result<std::pair<std::shared_ptr<mq::MQ>, mq::CloseFunc>> {
      ++e.opened;
      return utils::Fail("unexpected");
    };
    EXPECT_EQ(Build(o), nullptr);
    EXPECT_EQ(e.aborts, std::vector<std::string>{c.text});
    EXPECT_EQ(e.statuses, std::vector<int>{2});
    EXPECT_EQ(e.opened, 0);
  }
}

TEST_F(HostTest, BusThatCannotBeOpened) {
  Exits e;
  auto o = Recording(e);
  o.openMQ =
      [](const mq::Config&) -> utils::Result<std::pair<std::shared_ptr<mq::MQ>, mq::CloseFunc>> {
    return utils::Fail("未知mq类型");
  };
  EXPECT_EQ(Build(o), nullptr);
  EXPECT_EQ(e.aborts, std::vector<std::string>{"初始化消息队列错误,未知mq类型"});
  EXPECT_EQ(e.statuses, std::vector<int>{2});
}

TEST_F(HostTest, ServiceIdentityOfTheLoggerAndTheSettingsLine) {
  auto dir = fs::temp_directory_path() / fmt::format("host-log-{}", getpid());
  fs::create_directories(dir);
  // The settings as the program loads them, with passwords in two places.
  settings::Config all = settings::DefaultConfig();
  all.ServiceID = "s1";
  all.Project = "p1";
  all.Driver = {"d1", "n1"};
  all.Log.Level = 5;
  all.Log.Format = "json";
  all.Log.Output = "file";
  all.Log.OutputFile = (dir / "driver.log").string();
  all.Log.Syslog = {"from-file", "from-file"};
  all.MQ.MQTT.Password = "s3cr3t";
  all.MQ.Rabbit.Password = "r4bb1t";
  cfg_ = host::Config{all.Identity(), all.GroupID, all.Log, all.MQ, settings::FormatConfig(all)};

  host::AppOptions o;
  o.openMQ = [bus = bus_](const mq::Config&) {
    return utils::Result<std::pair<std::shared_ptr<mq::MQ>, mq::CloseFunc>>(
        std::pair{std::shared_ptr<mq::MQ>(bus), mq::CloseFunc([] {})});
  };
  ASSERT_NE(host::NewAppWith(cfg_, o), nullptr);  // initialises the logger from the settings
  logger::WithContext(logger::NewModuleContext({}, "m")).Infof("bound");

  std::ifstream in(all.Log.OutputFile);
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  logger::SetDefault(savedLogger_);  // release the file before removing it
  fs::remove_all(dir);

  EXPECT_NE(log.find(R"("msg":"配置: {)"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log.find("r4bb1t"), std::string::npos);
  EXPECT_NE(log.find("******"), std::string::npos);
  auto bound = log.find(R"("msg":"bound")");
  ASSERT_NE(bound, std::string::npos) << log;
  std::string line = log.substr(bound);
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(line.find(R"("service":"p1-s1-d1")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("projectId":"p1")"), std::string::npos) << line;
}

TEST_F(HostTest, GetProjectIdReadsTheSetting) {
  EXPECT_EQ(host_->GetProjectId(), "p1");
  cfg_.Identity.Project = "p2";
  EXPECT_EQ(Build()->GetProjectId(), "p2");
}

TEST_F(HostTest, PlatformCallsGoToTheLink) {
  auto none = [](const utils::Result<void>& r) {
    return !r && r.error().Text() == "驱动管理连接未建立";
  };
  driver::Decoder ignore = [](std::string_view) -> utils::Result<void> { return {}; };
  EXPECT_TRUE(none(host_->WriteEvent({}, entity::Event{.Table = "t", .ID = "d", .EventID = "e"})));
  EXPECT_TRUE(none(host_->RunLog({}, entity::Log{.SerialNo = "1"})));
  EXPECT_TRUE(none(host_->UpdateTableData({}, "t", "d", {})));
  EXPECT_TRUE(none(host_->FindDevice({}, "t", "d", ignore)));

  // With a link, each call reaches it with its arguments; its answer comes back unchanged.
  host_->SetLink(link_);
  ASSERT_TRUE(host_->WriteEvent({}, entity::Event{.Table = "t", .ID = "d", .EventID = "e"}));
  ASSERT_TRUE(host_->RunLog({}, entity::Log{.SerialNo = "1"}));
  ASSERT_TRUE(host_->UpdateTableData({}, "t", "d", {{"a", utils::Value::Int(1)}}));
  std::string found;
  link_->reply = R"({"name":"泵1"})";
  ASSERT_TRUE(host_->FindDevice({}, "t", "d", [&](std::string_view j) -> utils::Result<void> {
    found = j;
    return {};
  }));
  EXPECT_EQ(found, R"({"name":"泵1"})");
  EXPECT_EQ(link_->Events().at(0).EventID, "e");
  EXPECT_EQ(link_->RunLogs().at(0).SerialNo, "1");
  EXPECT_EQ(link_->TableData().at(0).TableID, "t");
  EXPECT_EQ(link_->TableData().at(0).Data->at("a").AsInt(), 1);
  EXPECT_EQ(link_->Finds(), std::vector<std::string>{"t/d"});
  link_->answer = utils::Fail("rpc error: code = Unavailable desc = down");
  auto r = host_->RunLog({}, entity::Log{.SerialNo = "2"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Unavailable desc = down");
}

// ---------------------------------------------------------------------------------------------
// Profiling endpoint.

using support::FreePort;

TEST(PprofAddress, JoinsHostAndPort) {
  EXPECT_EQ(debug::PprofAddress("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(debug::PprofAddress("127.0.0.1", "6060"), "127.0.0.1:6060");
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
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(HostTest, PprofServesItsPages) {
  int port = FreePort();
  auto srv = debug::StartPprof("127.0.0.1", std::to_string(port));
  ASSERT_TRUE(srv->Wait(std::chrono::seconds(5)));
  ASSERT_FALSE(srv->Ended());
  EXPECT_EQ(Messages().back(), fmt::format("pprof启动: 地址=127.0.0.1:{}", port));

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(10));
  auto res = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, SelfCmdline());
  ASSERT_NE(SelfCmdline().find('\0'), std::string::npos);

  res = c.Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("/debug/pprof/profile"), std::string::npos);
  res = c.Get("/debug/pprof/threads");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with("threads: ")) << res->body;
  res = c.Get("/debug/pprof/heap");
  ASSERT_TRUE(res);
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

TEST_F(HostTest, PprofOnAPortInUseLogsOneErrorAndEnds) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  size_t before = Lines().size();
  auto srv = debug::StartPprof("127.0.0.1", std::to_string(port));
  ASSERT_TRUE(srv->Wait(std::chrono::seconds(5)));
  for (int i = 0; i < 500 && !srv->Ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(srv->Ended());
  close(fd);

  auto lines = Lines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines[before].level, "INFO");
  EXPECT_EQ(lines[before + 1].level, "ERROR");
  std::string addr = fmt::format("127.0.0.1:{}", port);
  EXPECT_EQ(
      lines[before + 1].msg,
      fmt::format("pprof启动: 地址={}. listen tcp {}: bind: Address already in use", addr, addr));
}

TEST_F(HostTest, PprofOnIPv6Loopback) {
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  socklen_t len = sizeof(a);
  if (v6) getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  if (probe >= 0) close(probe);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  int port = ntohs(a.sin6_port);

  auto srv = debug::StartPprof("::1", std::to_string(port));
  ASSERT_TRUE(srv->Wait(std::chrono::seconds(5)));
  ASSERT_FALSE(srv->Ended());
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
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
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
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

TEST_F(HostTest, PprofWithoutHostListensOnLoopbackOnly) {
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
  if (!other) GTEST_SKIP() << "no address but loopback here";
  SCOPED_TRACE(*other);
  int fd = Connect(*other, port);
  int err = errno;
  if (fd >= 0) close(fd);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(err, ECONNREFUSED);
}

TEST_F(HostTest, PprofRefusesProfileLengthsOutsideOneToTheCap) {
  int port = FreePort();
  auto srv = debug::StartPprof("127.0.0.1", std::to_string(port));
  ASSERT_TRUE(srv->Wait(std::chrono::seconds(5)));
  httplib::Client c("127.0.0.1", port);
  const std::string above = std::to_string(debug::kMaxProfileSeconds + 1);
  for (const std::string& query :
       std::vector<std::string>{"seconds=", "seconds=0", "seconds=-1", "seconds=abc", "seconds=1.5",
                                "seconds=5s", "seconds=" + above, "seconds=99999999999999999999"}) {
    SCOPED_TRACE(query);
    auto start = std::chrono::steady_clock::now();
    auto res = c.Get("/debug/pprof/profile?" + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "seconds must be a whole number from 1 to 60\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
}

bool ProfilerRunning() {
  ProfilerState st{};
  ProfilerGetCurrentState(&st);
  return st.enabled != 0;
}

TEST_F(HostTest, PprofRunsOneProfileAtATimeAndStoppingEndsIt) {
  int port = FreePort();
  auto srv = debug::StartPprof("127.0.0.1", std::to_string(port));
  ASSERT_TRUE(srv->Wait(std::chrono::seconds(5)));
  ASSERT_FALSE(ProfilerRunning());

  // The longest profile allowed: only stopping the server ends it early.
  auto first = std::async(std::launch::async, [port] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(debug::kMaxProfileSeconds + 10));
    auto res = c.Get("/debug/pprof/profile?seconds=" + std::to_string(debug::kMaxProfileSeconds));
    return res ? std::optional<httplib::Response>(*res) : std::nullopt;
  });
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto got = first.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 503);
  EXPECT_FALSE(ProfilerRunning());
}

// Reads from fd until the peer closes or `within` passes; the text read and whether it closed.
std::pair<std::string, bool> ReadUntilClosed(int fd, std::chrono::milliseconds within) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<size_t>(n));
  }
  return {got, false};
}

TEST_F(HostTest, PprofDropsSlowAndOversizedRequests) {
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
    std::string req = "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    bool closed = false;
    std::string got;
    for (int i = 0; i < 60 && !closed; ++i) {
      send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      std::tie(got, closed) = ReadUntilClosed(fd, std::chrono::milliseconds(100));
    }
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(got.starts_with("HTTP/1.1 200")) << got;
  }
  {
    SCOPED_TRACE("100 KiB of headers");
    int fd = Connect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    std::string req = "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 1600; ++i) req += fmt::format("X-Big-{}: {}\r\n", i, std::string(50, 'a'));
    req += "\r\n";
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
}  // namespace hosttest
