// Host construction and the operations forwarded to the link.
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

// What host construction asked for instead of ending the test process. The callbacks and the
// openers that use it hold references, so it must outlive the options and a host built from them.
struct Exits {
  std::vector<int> statuses;
  std::vector<std::string> aborts;
  int opened = 0;
};

// The exit and abort callbacks only record and then return, unlike a real process end.
// Construction therefore runs on after them, and the tests expect a null host from it.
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
  // The row with all three empty fixes the order of the checks: the service id is reported first,
  // and only once. Driver id and name share one text, whichever of them is missing.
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
    // Counts its calls and fails with a different text, so opening the bus before the identity
    // check would show up both in the count and in the aborts.
    o.openMQ =
        [&e](
            const mq::Config&) -> utils::Result<std::pair<std::shared_ptr<mq::MQ>, mq::CloseFunc>> {
      ++e.opened;
      return utils::Fail("unexpected");
    };
    EXPECT_EQ(Build(o), nullptr);
    // Comparing whole vectors also proves that there was exactly one abort and one exit.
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
  // The opener's own error text follows the fixed prefix, so the cause stays readable in the last
  // message.
  EXPECT_EQ(e.aborts, std::vector<std::string>{"初始化消息队列错误,未知mq类型"});
  EXPECT_EQ(e.statuses, std::vector<int>{2});
}

TEST_F(HostTest, ServiceIdentityOfTheLoggerAndTheSettingsLine) {
  // The process id keeps test processes running at the same time out of each other's log file.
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
  // Differs on purpose from the identity above: the bound line must carry p1-s1-d1, joined from
  // project, service id and driver id, and the project p1.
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
  // The text is copied out before the directory goes, and the checks on it come after the cleanup,
  // so a failing one leaves no files behind.
  std::string log = text.str();
  logger::SetDefault(savedLogger_);  // release the file before removing it
  fs::remove_all(dir);

  EXPECT_NE(log.find(R"("msg":"配置: {)"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log.find("r4bb1t"), std::string::npos);
  // The stars show that the passwords were masked, not that the settings were left out of the
  // line.
  EXPECT_NE(log.find("******"), std::string::npos);
  auto bound = log.find(R"("msg":"bound")");
  // Has to stop the test here: substr throws when given npos.
  ASSERT_NE(bound, std::string::npos) << log;
  // Cut from the message to the end of its line, so the service and projectId of other lines
  // cannot satisfy the checks. Both fields must come after msg for this to find them.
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
  // Matches the exact text, so a failure for another reason does not pass as a missing link.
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
    // Copies the text, since the view need not stay valid after the decoder returns.
    found = j;
    return {};
  }));
  EXPECT_EQ(found, R"({"name":"泵1"})");
  EXPECT_EQ(link_->Events().at(0).EventID, "e");
  EXPECT_EQ(link_->RunLogs().at(0).SerialNo, "1");
  EXPECT_EQ(link_->TableData().at(0).TableID, "t");
  // The first entry already holds "a", so the empty update refused earlier was not kept and
  // delivered once the link was set.
  EXPECT_EQ(link_->TableData().at(0).Data->at("a").AsInt(), 1);
  // Exactly one lookup, table and device joined by a slash: the one tried without a link never
  // arrived.
  EXPECT_EQ(link_->Finds(), std::vector<std::string>{"t/d"});
  link_->answer = utils::Fail("rpc error: code = Unavailable desc = down");
  auto r = host_->RunLog({}, entity::Log{.SerialNo = "2"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Unavailable desc = down");
}

}  // namespace
}  // namespace hosttest
