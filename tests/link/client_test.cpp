// The link to the driver manager against an in-process driver manager: stream opening with the
// identity metadata, the health check's decisions, request handling and result envelopes, the
// start configuration's effect on the host, and the unary platform calls.
#include "link/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_app.h"
#include "fakes/fake_driver.h"
#include "fakes/fake_driver_manager.h"
#include "link/metadata.h"
#include "logger/logger.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "utils/hex.h"
#include "utils/json.h"
#include "utils/time_source.h"

namespace {

using namespace std::chrono_literals;
using fakes::FakeDriverManager;
using HealthReply = FakeDriverManager::HealthReply;
using fakes::FakeDriver;

constexpr auto kWait = 5000ms;
const char* const kStreams[] = {"SchemaStream",   "StartStream", "RunStream",      "WriteTagStream",
                                "BatchRunStream", "DebugStream", "HttpProxyStream"};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_unique<support::LogCapture>(5);
    cfg_.Host = "127.0.0.1";
    cfg_.Port = dm_.Port();
    cfg_.WaitTime = 100ms;
    cfg_.Timeout = 5s;
    cfg_.Health.RequestTime = 200ms;
    cfg_.Health.Retry = 3;
    cfg_.Limit = 4;
  }
  void TearDown() override {
    client_.reset();
    if (HasFailure() || std::getenv("LINK_TEST_LOG")) std::fputs(sink_->Dump().c_str(), stderr);
    dm_.Shutdown();
  }

  // A link with this fixture's settings, started with the recording start hook.
  void StartClient() {
    client_ = std::make_unique<drivergrpc::Client>(cfg_, id_, group_);
    client_->OnLinkChange([this](bool up) {
      std::lock_guard lk(hookMu_);
      linkChanges_.push_back(up);
    });
    client_->Start(&app_, drv_, [this](const std::string& config) -> utils::Result<void> {
      std::lock_guard lk(hookMu_);
      hookCalls_.push_back(config);
      if (!hookError_.empty()) return utils::Fail(hookError_);
      group_->Set(hookGroup_);
      return {};
    });
  }

  // Starts the link and waits until all seven streams are open.
  void Link() {
    StartClient();
    ASSERT_TRUE(dm_.WaitOpen(7, kWait)) << sink_->Dump();
    // The client counts a stream once the channel is ready; the fake counts it on arrival.
    for (int i = 0; i < 500 && client_->StreamCount() < 7; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(client_->StreamCount(), 7);
  }

  // Sends a start request and returns its envelope.
  std::string StartWith(const std::string& id, const std::string& config) {
    driver::StartRequest rq;
    rq.set_request(id);
    rq.set_config(config);
    EXPECT_TRUE(dm_.Send("StartStream", rq));
    return dm_.AwaitResult(id, kWait).value_or("<no result>");
  }

  FakeDriverManager dm_;
  std::unique_ptr<support::LogCapture> sink_;
  drivergrpc::Config cfg_;
  driver::Identity id_{"abc", "p1", "d1", "网关驱动"};
  std::shared_ptr<driver::GroupId> group_ = std::make_shared<driver::GroupId>();
  fakes::FakeApp app_;
  std::shared_ptr<FakeDriver> drv_ = std::make_shared<FakeDriver>();
  std::unique_ptr<drivergrpc::Client> client_;
  // The start hook: what it was called with, the error it answers and the group it sets.
  std::mutex hookMu_;
  std::vector<std::string> hookCalls_;
  std::string hookError_;
  std::string hookGroup_;
  std::vector<bool> linkChanges_;  // what OnLinkChange was told, in order
};

// ---------------------------------------------------------------------------------------------
// Metadata and identity.

TEST(Metadata, HexEncodesEveryIdentityValue) {
  auto ctx = drivergrpc::GetGrpcContext(utils::Context::Background(), "abc", "", "d<1>", "网关");
  const auto* md = drivergrpc::OutgoingMetadata(ctx);
  ASSERT_NE(md, nullptr);
  drivergrpc::Metadata want{{"serviceid", "616263"},
                            {"projectid", ""},
                            {"driverid", "643c313e"},
                            {"drivername", "e7bd91e585b3"}};
  EXPECT_EQ(*md, want);
  // A second call replaces the metadata rather than adding to it.
  auto again = drivergrpc::GetGrpcContext(ctx, "x", "y", "z", "w");
  EXPECT_EQ(drivergrpc::OutgoingMetadata(again)->at(0).second, "78");
  EXPECT_EQ(drivergrpc::OutgoingMetadata(again)->size(), 4u);
}

TEST_F(LinkTest, StreamsCarryIdentityMetadataAndHealthCallsCarryTheIdentity) {
  Link();
  auto streams = dm_.Streams();
  ASSERT_EQ(streams.size(), 7u);
  std::vector<std::string> methods;
  for (const auto& s : streams) {
    SCOPED_TRACE(s.method);
    methods.push_back(s.method);
    auto one = [&](const std::string& k) {
      EXPECT_EQ(s.metadata.count(k), 1u) << k;
      auto it = s.metadata.find(k);
      return it == s.metadata.end() ? std::string() : it->second;
    };
    EXPECT_EQ(one("serviceid"), "616263");
    EXPECT_EQ(one("projectid"), "7031");
    EXPECT_EQ(one("driverid"), "6431");
    // Three UTF-8 bytes, six hex digits per Chinese character.
    EXPECT_EQ(one("drivername"), "e7bd91e585b3e9a9b1e58aa8");
  }
  std::sort(methods.begin(), methods.end());
  std::vector<std::string> want(std::begin(kStreams), std::end(kStreams));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(methods, want);

  ASSERT_TRUE(dm_.WaitHealth(1, kWait));
  auto h = dm_.HealthRequests().front();
  EXPECT_EQ(h.request.service(), "abc");
  EXPECT_EQ(h.request.projectid(), "p1");
  EXPECT_EQ(h.request.driverid(), "d1");
  EXPECT_EQ(h.metadata.count("serviceid"), 0u);
  EXPECT_EQ(sink_->Count({"连接driver: 配置={Host:127.0.0.1 Port:", "Limit:4 MaxCommands:256}"}),
            1);
  EXPECT_EQ(sink_->Count({"\"module\":\"执行指令\"", "执行指令: stream连接成功"}), 1);
}

// ---------------------------------------------------------------------------------------------
// Health check.

TEST_F(LinkTest, ServiceUnknownDropsAndRebuildsTheLink) {
  dm_.QueueHealth(HealthReply::Status(driver::HealthCheckResponse::SERVICE_UNKNOWN));
  Link();
  // A second link: a new channel, a new health check and all seven streams open again.
  ASSERT_TRUE(sink_->WaitFor({"健康检查: 启动"}, kWait, 2)) << sink_->Dump();
  EXPECT_EQ(sink_->Count({"连接driver: 配置="}), 2);
  ASSERT_TRUE(dm_.WaitOpen(7, kWait));
  EXPECT_EQ(sink_->Count({"\"level\":\"ERROR\"", "健康检查: 服务端未找到本驱动服务"}), 1);
  // The reply ended the first link at once: no further attempt was made on it.
  EXPECT_EQ(sink_->Count({"健康检查: 健康检查第"}), 0);
  EXPECT_EQ(sink_->Count({"通过上下文关闭stream检查"}), 7);
}

TEST_F(LinkTest, HealthCallsAndTheStreamCountArePacedByTheWaitTime) {
  // Real settings (a 5 s pause, 3 retries) on a simulated clock.
  utils::SimTimeSource sim;
  cfg_.WaitTime = 5s;
  cfg_.Health.Retry = 3;
  client_ = std::make_unique<drivergrpc::Client>(cfg_, id_, group_, sim);
  client_->Start(&app_, drv_, nullptr);
  ASSERT_TRUE(dm_.WaitOpen(7, kWait));
  auto parked = [&] { return support::Eventually([&] { return sim.Waiting() == 1; }); };
  ASSERT_TRUE(dm_.WaitHealth(1, kWait));
  ASSERT_TRUE(parked());
  sim.Advance(5s - 1ms);
  ASSERT_TRUE(parked());
  EXPECT_EQ(dm_.HealthRequests().size(), 1u);
  // One call per pause; the streams are counted once a whole cycle of retries has passed
  // (3 x 5 s), that is with the fifth call.
  for (int call = 2; call <= 5; ++call) {
    SCOPED_TRACE(call);
    sim.Advance(call == 2 ? 1ms : 5s);
    ASSERT_TRUE(dm_.WaitHealth(call, kWait));
    ASSERT_TRUE(parked());
    EXPECT_EQ(dm_.HealthRequests().size(), size_t(call));
    EXPECT_EQ(sink_->Count({"健康检查: 找到流数量=7"}), call == 5 ? 1 : 0);
  }
  client_.reset();  // before the clock it runs on
}

TEST_F(LinkTest, ANegativeRetryCountMakesNoHealthCallAndCountsTheStreamsEveryCycle) {
  // Any negative count means the same; the smallest one must not run the count deadline off the
  // clock either.
  for (int64_t retry : {int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(retry);
    FakeDriverManager dm;
    support::LogCapture sink(5);
    utils::SimTimeSource sim;
    cfg_.Port = dm.Port();
    cfg_.WaitTime = 5s;
    cfg_.Health.Retry = retry;
    auto client = std::make_unique<drivergrpc::Client>(cfg_, id_, group_, sim);
    client->Start(&app_, drv_, nullptr);
    ASSERT_TRUE(dm.WaitOpen(7, kWait));
    auto parked = [&] { return support::Eventually([&] { return sim.Waiting() == 1; }); };
    // The first cycle counts at once, every later one after its pause, and the link stays.
    ASSERT_TRUE(sink.WaitFor({"健康检查: 找到流数量=7"}, kWait, 1)) << sink.Dump();
    for (int cycle = 2; cycle <= 4; ++cycle) {
      ASSERT_TRUE(parked());
      sim.Advance(5s);
      ASSERT_TRUE(sink.WaitFor({"健康检查: 找到流数量=7"}, kWait, cycle)) << sink.Dump();
    }
    EXPECT_TRUE(dm.HealthRequests().empty());
    EXPECT_EQ(sink.Count({"健康检查: 启动"}), 1);
    EXPECT_EQ(dm.Streams().size(), 7u);

    // A stream that goes is seen by the next cycle's count, without a health call: the link is
    // dropped. The stream is ended a second into the pause, so that its reopening falls due
    // after the count.
    ASSERT_TRUE(parked());
    sim.Advance(1s);
    ASSERT_TRUE(dm.EndStream("DebugStream"));
    ASSERT_TRUE(support::Eventually([&] { return client->StreamCount() == 6; }));
    sim.Advance(4s);
    ASSERT_TRUE(sink.WaitFor({"健康检查: 找到流数量不匹配,应为=7,实际为=6"}, kWait)) << sink.Dump();
    EXPECT_TRUE(dm.HealthRequests().empty());
    client.reset();  // before the clock it runs on
    dm.Shutdown();
  }
}

TEST_F(LinkTest, WithoutRetriesOneFailedCallDropsTheLink) {
  cfg_.Health.Retry = 0;
  dm_.QueueHealth(HealthReply::Failing());
  Link();
  ASSERT_TRUE(sink_->WaitFor({"健康检查: 启动"}, kWait, 2)) << sink_->Dump();
  ASSERT_TRUE(dm_.WaitOpen(7, kWait));
  EXPECT_EQ(sink_->Count({"健康检查: 健康检查第 1 次错误", "health unavailable"}), 1);
  EXPECT_EQ(sink_->Count({"健康检查: 健康检查第 2 次错误"}), 0);
}

TEST_F(LinkTest, RepliesThatKeepTheLink) {
  // A hung call (cut by the request time), then a failed one, then replies that are not
  // SERVICE_UNKNOWN: none of them gives the link up.
  dm_.QueueHealth(HealthReply::Hanging());
  dm_.QueueHealth(HealthReply::Failing());
  dm_.QueueHealth(HealthReply::Serving());
  dm_.QueueHealth(HealthReply::Status(driver::HealthCheckResponse::NOT_SERVING));
  dm_.QueueHealth(HealthReply::Status(driver::HealthCheckResponse::UNKNOWN));
  HealthReply withErrors;
  // A code this build has no name for is logged by its number.
  withErrors.errors = {{driver::Error::Run, "指令失败"},
                       {driver::Error::Health, "h"},
                       {static_cast<driver::Error::ErrorCode>(9), "新错误"}};
  dm_.QueueHealth(withErrors);
  Link();
  ASSERT_TRUE(dm_.WaitHealth(8, kWait));
  EXPECT_EQ(dm_.Streams().size(), 7u) << sink_->Dump();
  EXPECT_EQ(sink_->Count({"健康检查: 健康检查第 1 次错误", "DeadlineExceeded"}), 1);
  EXPECT_EQ(sink_->Count({"健康检查: 健康检查第 2 次错误", "health unavailable"}), 1);
  EXPECT_EQ(sink_->Count({"\"level\":\"ERROR\"", "健康检查: code=Run,错误=指令失败"}), 1);
  EXPECT_EQ(sink_->Count({"健康检查: code=Health,错误=h"}), 1);
  EXPECT_EQ(sink_->Count({"健康检查: code=9,错误=新错误"}), 1);
  EXPECT_GE(sink_->Count({"\"level\":\"DEBUG\"", "健康检查: 找到流数量=7"}), 1);
  EXPECT_EQ(sink_->Count({"健康检查: 启动"}), 1);
}

TEST_F(LinkTest, FewerThanSevenStreamsDropTheLink) {
  dm_.RefuseStream("DebugStream", grpc::Status(grpc::StatusCode::UNAVAILABLE, "no debug"));
  StartClient();
  ASSERT_TRUE(sink_->WaitFor({"健康检查: 找到流数量不匹配,应为=7,实际为=6"}, kWait))
      << sink_->Dump();
  EXPECT_TRUE(sink_->WaitFor({"调试: stream创建错误", "no debug"}, kWait));
  // The link is rebuilt and its streams opened again.
  ASSERT_TRUE(sink_->WaitFor({"健康检查: 启动"}, kWait, 2));
  ASSERT_TRUE(dm_.WaitOpen(6, kWait));
}

// The link is down from a stream's end to its reopening: what the readiness check reads.
TEST_F(LinkTest, AStreamEndedByTheManagerIsReopened) {
  Link();
  const auto linked = client_->Linked();
  EXPECT_TRUE(linked.on);
  ASSERT_TRUE(dm_.EndStream("DebugStream"));
  ASSERT_TRUE(sink_->WaitFor({"调试: stream创建错误"}, kWait));
  ASSERT_TRUE(dm_.WaitOpened(8, kWait));
  ASSERT_TRUE(dm_.WaitOpen(7, kWait));
  EXPECT_EQ(dm_.Streams().back().method, "DebugStream");
  EXPECT_EQ(sink_->Count({"健康检查: 启动"}), 1);
  ASSERT_TRUE(support::Eventually([&] { return client_->Linked().on; }, kWait));
  EXPECT_GE(client_->Linked().sinceMs, linked.sinceMs);
  std::lock_guard lk(hookMu_);
  EXPECT_EQ(linkChanges_, (std::vector<bool>{true, false, true}));
}

TEST_F(LinkTest, StopEndsEveryStream) {
  Link();
  client_->Stop();
  EXPECT_TRUE(dm_.WaitAllClosed(kWait));
  EXPECT_TRUE(sink_->WaitFor({"健康检查: 停止"}, kWait));
  EXPECT_EQ(sink_->Count({"停止驱动管理连接"}), 1);
  // Calls after the close fail without reaching the manager.
  auto r = client_->RunLog(utils::Context::Background(), entity::Log{"s1", "ok", 0, ""});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("closing"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Requests and result envelopes.

TEST_F(LinkTest, RunResultsLeaveInCompletionOrderWithTheirOwnIds) {
  Link();
  driver::RunRequest slow, quick;
  slow.set_request("slow");
  slow.set_tableid("t1");
  slow.set_id("dev1");
  slow.set_serialno("sn1");
  slow.set_command(R"({"sleepMs":600})");
  quick = slow;
  quick.set_request("quick");
  quick.set_id("dev2");
  quick.set_command(R"({"sleepMs":100})");
  ASSERT_TRUE(dm_.Send("RunStream", slow));
  ASSERT_TRUE(dm_.Send("RunStream", quick));
  EXPECT_EQ(dm_.AwaitResult("slow", kWait), R"({"code":200,"error":"","result":"ran dev1"})");
  EXPECT_EQ(dm_.AwaitResult("quick", kWait), R"({"code":200,"error":"","result":"ran dev2"})");
  EXPECT_EQ(dm_.ResultOrder(), (std::vector<std::string>{"quick", "slow"}));
  auto calls = drv_->Calls("Run");
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls.at(0), R"(t1|dev1|sn1|{"sleepMs":600})");
}

TEST_F(LinkTest, EveryKindAnswersWithItsEnvelope) {
  drv_->schema = "";
  Link();
  struct Case {
    const char* name;
    const char* stream;
    std::function<std::unique_ptr<google::protobuf::Message>()> request;
    std::string envelope;
    const char* driverOp;
    std::string driverArg;
  };
  auto run = [](const char* id, const char* cmd) {
    auto r = std::make_unique<driver::RunRequest>();
    r->set_request(id);
    r->set_tableid("t1");
    r->set_id("d9");
    r->set_serialno("s9");
    r->set_command(cmd);
    return r;
  };
  std::vector<Case> cases = {
      {"schema", "SchemaStream",
       [] {
         auto r = std::make_unique<driver::SchemaRequest>();
         r->set_request("sc");
         return r;
       },
       R"({"code":200,"error":"","result":""})", "Schema", ""},
      {"failing run", "RunStream", [&] { return run("rf", R"({"fail":"设备离线"})"); },
       R"({"code":400,"error":"设备离线","result":null})", "Run",
       R"(t1|d9|s9|{"fail":"设备离线"})"},
      {"result without JSON form", "RunStream", [&] { return run("rn", R"({"nan":1})"); }, "",
       "Run", R"(t1|d9|s9|{"nan":1})"},
      {"write", "WriteTagStream", [&] { return run("w1", R"({"v":1})"); },
       R"({"code":200,"error":"","result":true})", "WriteTag", R"(t1|d9|s9|{"v":1})"},
      {"batch run", "BatchRunStream",
       [] {
         auto r = std::make_unique<driver::BatchRunRequest>();
         r->set_request("b1");
         r->set_tableid("t2");
         r->add_id("a");
         r->add_id("b");
         r->set_serialno("s2");
         r->set_command("{}");
         return r;
       },
       R"({"code":200,"error":"","result":2})", "BatchRun", "t2|a,b,|s2|{}"},
      {"debug", "DebugStream",
       [] {
         auto r = std::make_unique<driver::Debug>();
         r->set_request("dbg");
         r->set_data("<ping>");
         return r;
       },
       R"({"code":200,"error":"","result":{"echo":"\u003cping\u003e"}})", "Debug", "<ping>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rq = c.request();
    ASSERT_TRUE(dm_.Send(c.stream, *rq));
    auto id = rq->GetReflection()->GetString(*rq, rq->GetDescriptor()->FindFieldByName("request"));
    auto env = dm_.AwaitResult(id, kWait);
    ASSERT_TRUE(env);
    if (c.envelope.empty()) {
      EXPECT_TRUE(env->starts_with(R"({"code":400,"error":")")) << *env;
      EXPECT_NE(env->find("NaN"), std::string::npos) << *env;
      EXPECT_TRUE(env->ends_with(R"(","result":null})")) << *env;
    } else {
      EXPECT_EQ(*env, c.envelope);
    }
    auto calls = drv_->Calls(c.driverOp);
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.driverArg), calls.end());
  }
}

TEST_F(LinkTest, ProxyHeaders) {
  Link();
  struct Case {
    const char* headers;
    std::string envelopePrefix;
    std::string driverArg;  // empty: the driver is not called
  };
  std::vector<Case> cases = {
      {"", R"({"code":200)", "get||body"},
      {"{}", R"({"code":200)", "get||body"},
      {R"({"X-Trace":["1","2"],"accept":["*"]})", R"({"code":200)",
       "get|X-Trace=1;2;accept=*;|body"},
      {R"({"X-Trace":"1"})", R"({"code":400,"error":"httpProxy流错误:)", ""},
      {"[1,2]", R"({"code":400,"error":"httpProxy流错误:)", ""},
      {"not json", R"({"code":400,"error":"httpProxy流错误:)", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    size_t before = drv_->Calls("HttpProxy").size();
    driver::HttpProxyRequest rq;
    rq.set_request("p" + std::to_string(n++));
    rq.set_type("get");
    rq.set_headers(c.headers);
    rq.set_data("body");
    ASSERT_TRUE(dm_.Send("HttpProxyStream", rq));
    auto env = dm_.AwaitResult(rq.request(), kWait);
    ASSERT_TRUE(env);
    EXPECT_TRUE(env->starts_with(c.envelopePrefix)) << *env;
    auto calls = drv_->Calls("HttpProxy");
    if (c.driverArg.empty()) {
      EXPECT_EQ(calls.size(), before);
      EXPECT_TRUE(env->ends_with(R"(","result":null})")) << *env;
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), c.driverArg);
      EXPECT_EQ(*env, R"({"code":200,"error":"","result":"proxied"})");
    }
  }
}

TEST_F(LinkTest, AResultFinishedAfterItsStreamEndedIsLoggedAsLost) {
  Link();
  driver::RunRequest rq;
  rq.set_request("late");
  rq.set_tableid("t1");
  rq.set_id("d1");
  rq.set_command(R"({"sleepMs":300})");
  ASSERT_TRUE(dm_.Send("RunStream", rq));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(dm_.EndStream("RunStream"));
  ASSERT_TRUE(sink_->WaitFor(
      {"执行指令: 执行指令结果返回到驱动管理错误", "\"detail\":\"EOF\"", "\"table\":\"t1\""},
      kWait))
      << sink_->Dump();
  EXPECT_FALSE(dm_.AwaitResult("late", 10ms));
}

// ---------------------------------------------------------------------------------------------
// Start configuration.

TEST_F(LinkTest, TheHostSeesTheConfigurationFirstAndItsRefusalStartsNothing) {
  Link();
  const std::string good = R"({"groupId":"g7","tables":[]})";
  {
    // Under the hook's lock: the hook runs on the link's thread.
    std::lock_guard lk(hookMu_);
    hookGroup_ = "g7";
  }
  EXPECT_EQ(StartWith("s1", good), R"({"code":200,"error":"","result":null})");
  ASSERT_EQ(drv_->Calls("Start"), std::vector<std::string>{good});
  EXPECT_TRUE(drv_->startHadDeadline);

  {
    std::lock_guard lk(hookMu_);
    hookError_ = "json: cannot unmarshal number 5 into field Instance.groupId of type string";
  }
  EXPECT_EQ(StartWith("s2", R"({"groupId":5})"),
            R"({"code":400,"error":"json: cannot unmarshal number 5 into field Instance.groupId )"
            R"(of type string","result":null})");
  EXPECT_EQ(drv_->Calls("Start").size(), 1u);
  std::lock_guard lk(hookMu_);
  EXPECT_EQ(hookCalls_, (std::vector<std::string>{good, R"({"groupId":5})"}));
}

TEST_F(LinkTest, ADriverThatThrowsIsAnsweredAndTheLinkGoesOn) {
  Link();
  driver::RunRequest rq;
  rq.set_request("boom");
  rq.set_tableid("t1");
  rq.set_id("d1");
  rq.set_command(R"({"throw":"out of memory"})");
  ASSERT_TRUE(dm_.Send("RunStream", rq));
  EXPECT_EQ(dm_.AwaitResult("boom", kWait).value_or("<no result>"),
            R"({"code":400,"error":"驱动处理请求异常: out of memory","result":null})");
  EXPECT_EQ(sink_->Count({"\"level\":\"ERROR\"", "执行指令: 驱动处理请求异常", "out of memory"}),
            1);
  // The next request on the same stream is served as usual.
  rq.set_request("after");
  rq.set_command("{}");
  ASSERT_TRUE(dm_.Send("RunStream", rq));
  EXPECT_EQ(dm_.AwaitResult("after", kWait).value_or("<no result>"),
            R"({"code":200,"error":"","result":"ran d1"})");
}

TEST_F(LinkTest, RunRequestsWaitingInTheDriverHoldNoThreadAndKeepTheirContexts) {
  Link();
  // More held runs than command threads: none of them holds one.
  constexpr size_t kHeld = 40;
  driver::RunRequest rq;
  rq.set_tableid("t1");
  rq.set_id("d1");
  rq.set_command(R"({"hold":true})");
  for (size_t i = 0; i < kHeld; ++i) {
    rq.set_request("held" + std::to_string(i));
    rq.set_serialno("sn" + std::to_string(i));
    ASSERT_TRUE(dm_.Send("RunStream", rq));
  }
  ASSERT_TRUE(drv_->WaitHeld(kHeld, kWait));
  const size_t held7 = drv_->HeldIndex("sn7"), held0 = drv_->HeldIndex("sn0");
  ASSERT_NE(held7, std::string::npos);
  ASSERT_NE(held0, std::string::npos);
  rq.set_request("quick");
  rq.set_command("{}");
  ASSERT_TRUE(dm_.Send("RunStream", rq));
  EXPECT_EQ(dm_.AwaitResult("quick", kWait).value_or("<no result>"),
            R"({"code":200,"error":"","result":"ran d1"})");

  // A held request's timeout context lives until the driver answers, and ends with the answer.
  utils::Context ctx = drv_->HeldContext(held7);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(dm_.AwaitResult("held7", 50ms));
  drv_->Answer(held7, utils::Value::String("late"));  // from a thread that is not the link's
  EXPECT_EQ(dm_.AwaitResult("held7", kWait).value_or("<no result>"),
            R"({"code":200,"error":"","result":"late"})");
  EXPECT_TRUE(support::Eventually([&] { return ctx.Done(); }));
  drv_->Answer(held0, utils::Fail("设备离线"));
  EXPECT_EQ(dm_.AwaitResult("held0", kWait).value_or("<no result>"),
            R"({"code":400,"error":"设备离线","result":null})");
  // The others are still waiting; the client goes (TearDown) without them.
  EXPECT_FALSE(dm_.AwaitResult("held1", 10ms));
}

TEST_F(LinkTest, OtherRequestsNeverQueueBehindCommands) {
  Link();
  // Every command thread busy for a while...
  driver::RunRequest run;
  run.set_tableid("t1");
  run.set_id("d1");
  run.set_command(R"({"sleepMs":3000})");
  for (int i = 0; i < 40; ++i) {
    run.set_request("busy" + std::to_string(i));
    ASSERT_TRUE(dm_.Send("RunStream", run));
  }
  std::this_thread::sleep_for(100ms);
  // ...and schema, debug and start requests are answered at once all the same.
  const auto before = std::chrono::steady_clock::now();
  driver::SchemaRequest schema;
  schema.set_request("sc");
  ASSERT_TRUE(dm_.Send("SchemaStream", schema));
  driver::Debug debug;
  debug.set_request("dbg");
  debug.set_data("x");
  ASSERT_TRUE(dm_.Send("DebugStream", debug));
  EXPECT_TRUE(dm_.AwaitResult("sc", 1000ms));
  EXPECT_TRUE(dm_.AwaitResult("dbg", 1000ms));
  EXPECT_EQ(StartWith("s1", R"({"tables":[]})"), R"({"code":200,"error":"","result":null})");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2000ms);
  EXPECT_FALSE(dm_.AwaitResult("busy39", 10ms));
}

// Batches waiting in the driver hold no command thread either, and commands in progress are
// bounded: one more is answered at once with the limit, until an answer frees a slot. Requests
// that are not commands are not counted.
TEST_F(LinkTest, CommandsInProgressAreBoundedAndBatchesHoldNoThread) {
  cfg_.MaxCommands = 12;
  Link();
  driver::BatchRunRequest batch;
  batch.set_tableid("t1");
  batch.add_id("d1");
  batch.set_command(R"({"hold":true})");
  for (int i = 0; i < 10; ++i) {  // more than the command threads
    batch.set_request(fmt::format("batch{}", i));
    batch.set_serialno(fmt::format("b{}", i));
    ASSERT_TRUE(dm_.Send("BatchRunStream", batch));
  }
  driver::RunRequest run;
  run.set_tableid("t1");
  run.set_id("d1");
  run.set_command(R"({"hold":true})");
  run.set_request("held");
  run.set_serialno("r0");
  ASSERT_TRUE(dm_.Send("RunStream", run));
  ASSERT_TRUE(drv_->WaitHeld(11, kWait));

  // The twelfth command goes through and gives its slot back with its answer.
  run.set_command("{}");
  run.set_request("quick");
  ASSERT_TRUE(dm_.Send("RunStream", run));
  EXPECT_EQ(dm_.AwaitResult("quick", kWait).value_or("<no result>"),
            R"({"code":200,"error":"","result":"ran d1"})");
  run.set_command(R"({"hold":true})");
  run.set_request("held2");
  run.set_serialno("r1");
  ASSERT_TRUE(dm_.Send("RunStream", run));
  ASSERT_TRUE(drv_->WaitHeld(12, kWait));

  // Full: every kind of command is refused at once; a debug request is still answered.
  const std::string refused =
      R"({"code":400,"error":"指令被拒绝: 执行中的指令已达上限 driverGrpc.maxCommands=12","result":null})";
  run.set_command("{}");
  run.set_request("over");
  ASSERT_TRUE(dm_.Send("RunStream", run));
  run.set_request("overWrite");
  ASSERT_TRUE(dm_.Send("WriteTagStream", run));
  batch.set_command("{}");
  batch.set_request("overBatch");
  ASSERT_TRUE(dm_.Send("BatchRunStream", batch));
  driver::Debug debug;
  debug.set_request("dbg");
  debug.set_data("x");
  ASSERT_TRUE(dm_.Send("DebugStream", debug));
  EXPECT_EQ(dm_.AwaitResult("over", kWait).value_or("<no result>"), refused);
  EXPECT_EQ(dm_.AwaitResult("overWrite", kWait).value_or("<no result>"), refused);
  EXPECT_EQ(dm_.AwaitResult("overBatch", kWait).value_or("<no result>"), refused);
  EXPECT_TRUE(dm_.AwaitResult("dbg", kWait));
  EXPECT_TRUE(drv_->Calls("WriteTag").empty());  // a refused command never reaches the driver
  EXPECT_EQ(sink_->Count({": 执行中的指令过多", "driverGrpc.maxCommands=12"}), 3);

  // An answer frees a slot.
  drv_->Answer(drv_->HeldIndex("b3"), utils::Value::Int(1));
  EXPECT_EQ(dm_.AwaitResult("batch3", kWait).value_or("<no result>"),
            R"({"code":200,"error":"","result":1})");
  run.set_request("again");
  ASSERT_TRUE(dm_.Send("RunStream", run));
  EXPECT_EQ(dm_.AwaitResult("again", kWait).value_or("<no result>"),
            R"({"code":200,"error":"","result":"ran d1"})");
}

TEST_F(LinkTest, AFailingDriverStartIsAnswered400) {
  drv_->startError = "配置错误";
  Link();
  EXPECT_EQ(StartWith("s1", R"({"tables":[{"id":"A","devices":[{"id":"x"}]}]})"),
            R"({"code":400,"error":"配置错误","result":null})");
  // The host took its part of the configuration even though the driver refused it.
  std::lock_guard lk(hookMu_);
  EXPECT_EQ(hookCalls_.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Unary platform calls.

TEST_F(LinkTest, UnaryCallsSendTheDocumentedRequests) {
  Link();
  driver::Response ok;
  ok.set_status(true);
  ok.set_result(R"({"name":"泵1"})");
  for (auto m : {"Event", "CommandLog", "UpdateTableData", "FindTableData"}) dm_.SetResponse(m, ok);
  auto bg = utils::Context::Background();

  entity::Event ev{"t1", "d1", "e1", 1700000000000, utils::Value::String("<x>")};
  ASSERT_TRUE(client_->WriteEvent(bg, ev));
  ASSERT_TRUE(client_->RunLog(bg, entity::Log{"sn1", "成功", 5, "desc"}));
  entity::TableData td{"t1", "r1", utils::Value::Map{{"a", utils::Value::Float64(1.5)}}};
  std::string updated;
  ASSERT_TRUE(client_->UpdateTableData(bg, td, [&](std::string_view j) -> utils::Result<void> {
    updated = j;
    return {};
  }));
  std::string found;
  ASSERT_TRUE(client_->FindDevice(bg, "", "dev1", [&](std::string_view j) -> utils::Result<void> {
    found = j;
    return {};
  }));
  EXPECT_EQ(updated, R"({"name":"泵1"})");
  EXPECT_EQ(found, R"({"name":"泵1"})");

  auto reqs = dm_.UnaryRequests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "Event");
  auto e = reqs[0].As<driver::Request>();
  EXPECT_EQ(e.project(), "p1");
  EXPECT_EQ(
      e.data(),
      R"({"table":"t1","id":"d1","eventId":"e1","time":1700000000000,"data":"\u003cx\u003e"})");
  EXPECT_EQ(reqs[1].method, "CommandLog");
  EXPECT_EQ(reqs[1].As<driver::Request>().data(),
            R"({"serialNo":"sn1","status":"成功","time":5,"desc":"desc"})");
  EXPECT_EQ(reqs[2].method, "UpdateTableData");
  EXPECT_EQ(reqs[2].As<driver::Request>().data(), R"({"table":"t1","id":"r1","data":{"a":1.5}})");
  EXPECT_EQ(reqs[3].method, "FindTableData");
  auto f = reqs[3].As<driver::TableDataRequest>();
  EXPECT_EQ(f.projectid(), "p1");
  EXPECT_EQ(f.service(), "abc");
  EXPECT_EQ(f.driverid(), "d1");
  EXPECT_EQ(f.tableid(), "");
  EXPECT_EQ(f.tabledataid(), "dev1");
  for (const auto& r : reqs) EXPECT_EQ(r.metadata.count("serviceid"), 0u) << r.method;
}

TEST_F(LinkTest, UnaryCallFailures) {
  Link();
  auto bg = utils::Context::Background();
  auto accept = [](std::string_view) -> utils::Result<void> { return {}; };
  auto refuse = [](std::string_view j) -> utils::Result<void> {
    return utils::Fail(j.empty() ? "unexpected end of JSON input" : "cannot decode");
  };

  // Arguments refused before anything is sent.
  struct Refusal {
    std::function<utils::Result<void>()> call;
    std::string text;
  };
  std::vector<Refusal> refusals = {
      {[&] {
         return client_->WriteEvent(bg, entity::Event{"t", "d", "", 0, {}});
       },
       "表、设备或事件ID为空"},
      {[&] {
         return client_->WriteEvent(bg, entity::Event{"", "d", "e", 0, {}});
       },
       "表、设备或事件ID为空"},
      {[&] {
         return client_->RunLog(bg, entity::Log{"", "s", 0, ""});
       },
       "流水号为空"},
      {[&] {
         return client_->UpdateTableData(bg, entity::TableData{"t", "", {}}, accept);
       },
       "表或记录id为空"},
      {[&] { return client_->FindDevice(bg, "t", "", accept); }, "设备ID为空"},
  };
  for (const auto& r : refusals) {
    auto got = r.call();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), r.text);
  }
  EXPECT_TRUE(dm_.UnaryRequests().empty());

  // A refusal by the manager carries its info text unchanged, even an empty one.
  driver::Response no;
  no.set_status(false);
  no.set_info("记录不存在");
  no.set_code(404);
  dm_.SetResponse("FindTableData", no);
  dm_.SetResponse("Event", driver::Response());  // no status field: a failure, empty info
  auto r1 = client_->FindDevice(bg, "t", "d", accept);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Text(), "记录不存在");
  auto r2 = client_->WriteEvent(bg, entity::Event{"t", "d", "e", 0, {}});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "");

  // Results that do not decode.
  driver::Response ok;
  ok.set_status(true);
  ok.set_result("[1]");
  dm_.SetResponse("FindTableData", ok);
  auto r3 = client_->FindDevice(bg, "t", "d", refuse);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().Text(), "解析请求结果错误: cannot decode");
  driver::Response empty;
  empty.set_status(true);
  dm_.SetResponse("UpdateTableData", empty);
  auto r4 = client_->UpdateTableData(bg, entity::TableData{"t", "r", {}}, refuse);
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().Text(), "unexpected end of JSON input");

  // A transport failure is the call's gRPC error.
  dm_.SetResponse("CommandLog", driver::Response(),
                  grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "denied"));
  auto r5 = client_->RunLog(bg, entity::Log{"s", "", 0, ""});
  ASSERT_FALSE(r5);
  EXPECT_EQ(r5.error().Text(), "rpc error: code = PermissionDenied desc = denied");

  // The caller's context bounds the call.
  auto [cancelled, cancel] = utils::WithCancel(bg);
  cancel();
  auto r6 = client_->RunLog(cancelled, entity::Log{"s", "", 0, ""});
  ASSERT_FALSE(r6);
  EXPECT_NE(r6.error().Text().find("Canceled"), std::string::npos) << r6.error().Text();
}

TEST(ClientWithoutChannel, CallsFailAndStopClosesNothing) {
  drivergrpc::Client c(drivergrpc::Config{}, driver::Identity{}, nullptr);
  auto r = c.FindDevice(utils::Context::Background(), "t", "d", nullptr);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Text().empty());
  c.Stop();
  EXPECT_EQ(c.StreamCount(), 0);
}

}  // namespace
