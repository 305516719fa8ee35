// The host over a real link to an in-process driver manager: the device-to-table caches of a
// start request drive table resolution, and the platform calls travel through the link.
#include "fakes/fake_driver.h"
#include "fakes/fake_driver_manager.h"
#include "host_fixture.h"
#include "link/client.h"

namespace hosttest {
namespace {

using namespace std::chrono_literals;

// Connects the fixture's host to a real link client and lets an in-process driver manager play the
// platform's side. Control runs both ways: a start request sent by the manager reaches the host's
// ApplyStart and replaces the tables that WritePoints resolves against, while the host's own calls
// go out through the client and come back with a reply set beforehand. Points still land on the
// in-memory bus. The client works with a raw pointer to the host, so teardown stops and releases
// it first.
class LinkTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    drivergrpc::Config grpc;
    grpc.Host = "127.0.0.1";
    grpc.Port = dm_.Port();
    grpc.WaitTime = 200ms;
    grpc.Timeout = 10s;
    grpc.Health.RequestTime = 1s;
    grpc.Health.Retry = 3;
    grpc.Limit = 4;
    client_ = std::make_shared<drivergrpc::Client>(grpc, cfg_.Identity, nullptr);
    host_->SetLink(client_);
    // The client gets the host as a raw pointer, here and in the callback, so it must be stopped
    // before host_ is reset.
    client_->Start(host_.get(), std::make_shared<fakes::FakeDriver>(),
                   [h = host_.get()](const std::string& config) { return h->ApplyStart(config); });
    ASSERT_TRUE(dm_.WaitOpen(7, 10s));
  }
  void TearDown() override {
    client_->Stop();
    client_.reset();
    host_.reset();
    dm_.Shutdown();
    HostTest::TearDown();
  }

  fakes::FakeDriverManager dm_;
  std::shared_ptr<drivergrpc::Client> client_;
};

TEST_F(LinkTest, TablesOfTheLastStartRequest) {
  entity::Point p;
  p.ID = "dev1";
  entity::Field f;
  f.Tag.ID = "a";
  f.Value = utils::Value::Int(1);
  p.Fields = std::vector{f};
  p.UnixTime = 1;
  // No start request has arrived yet, so dev1 is in no table and the empty table id cannot be
  // filled in.
  auto before = host_->WritePoints({}, p);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Text(), "传入表id为空且未在配置中找到");

  driver::StartRequest rq;
  rq.set_request("s1");
  // dev1 is listed under t1 only, dev2 under both t1 and t2, which gives one resolvable and one
  // ambiguous device.
  rq.set_config(R"({"id":"i1","tables":[{"id":"t1","devices":[{"id":"dev1"},{"id":"dev2"}]},)"
                R"({"id":"t2","devices":[{"id":"dev2"}]}]})");
  ASSERT_TRUE(dm_.Send("StartStream", rq));
  // Waiting for the result keeps the writes below from racing the request.
  ASSERT_TRUE(dm_.AwaitResult("s1", 10s));

  ASSERT_TRUE(host_->WritePoints({}, p));
  EXPECT_EQ(Published().at(0).Topic(), "data/p1/t1/dev1");
  p.ID = "dev2";
  auto two = host_->WritePoints({}, p);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "传入表id为空且在配置中找到多个表id");
}

TEST_F(LinkTest, PlatformCallsTravelThroughTheLink) {
  driver::Response ok;
  ok.set_status(true);
  ok.set_result(R"({"name":"pump"})");
  dm_.SetResponse("FindTableData", ok);
  std::string found;
  ASSERT_TRUE(host_->FindDevice({}, "t1", "dev1", [&](std::string_view json) {
    found = json;
    return utils::Result<void>();
  }));
  EXPECT_EQ(found, R"({"name":"pump"})");

  // The host decodes the reply into a map of its own: an empty result is a decoding error,
  // JSON null is fine.
  driver::Response empty;
  empty.set_status(true);
  dm_.SetResponse("UpdateTableData", empty);
  EXPECT_FALSE(host_->UpdateTableData({}, "t1", "r1", {{"v", utils::Value::Int(3)}}));
  driver::Response null;
  null.set_status(true);
  null.set_result("null");
  dm_.SetResponse("UpdateTableData", null);
  EXPECT_TRUE(host_->UpdateTableData({}, "t1", "r1", {{"v", utils::Value::Int(3)}}));

  driver::Response refused;
  refused.set_status(false);
  refused.set_info("no such event");
  dm_.SetResponse("Event", refused);
  auto r = host_->WriteEvent({}, entity::Event{.Table = "t1", .ID = "dev1", .EventID = "e1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no such event");

  dm_.SetResponse("CommandLog", null);
  EXPECT_TRUE(host_->RunLog({}, entity::Log{.SerialNo = "42", .Status = "ok"}));

  auto calls = dm_.UnaryRequests();
  // One lookup, two updates, one event and one command log make five calls.
  ASSERT_GE(calls.size(), 5u);
  std::string update;
  for (const auto& c : calls) {
    // Both updates send the same data, so it does not matter that the last one overwrites the
    // first.
    if (c.method == "UpdateTableData") update = c.As<driver::Request>().data();
  }
  EXPECT_EQ(update, R"({"table":"t1","id":"r1","data":{"v":3}})");
}

}  // namespace
}  // namespace hosttest
