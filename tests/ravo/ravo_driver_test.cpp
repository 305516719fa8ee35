/*
 * Runs a driver against a fake host, simulated time and in-memory logs, so its uplink handling,
 * start, stop and connection loss can be checked without a gateway. The uplink tests resolve a
 * configuration into a device group, feed one JSON payload through HandleUplink, then compare the
 * points and log entries the host received with the local log lines. The lifecycle tests call
 * Start, Stop or ConnectionLost and move the simulated clock to see when an exit is requested. The
 * last tests check password masking, retry pauses and uid parsing as plain functions. The log
 * capture has to exist before a payload is handled, because the default logger is fetched at that
 * moment.
 */
#include "ravo/ravo_driver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "fakes/fake_app.h"
#include "ravo/uplink_scratch.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using support::LogCapture;

// Records the process exits a driver asks for.
struct Exits {
  std::atomic<int> count{0};
  // Starts at -1 so that the expected status 0 can only come from a requested exit.
  std::atomic<int> status{-1};
};

// Owns the driver and what its options point to. The driver is declared after the clock, output
// stream, reload flag and options, so it is destroyed before them.
struct Harness {
  Harness() {
    // The options must be filled before the driver is built from them in the next statement.
    RavoDriverOptions();
    drv = std::make_unique<service::RavoDriver>(opts);
  }
  void RavoDriverOptions() {
    // The callback holds its own shared pointer to the counters, so they live as long as a copy of
    // it does. Status is stored before the count rises, so a reader that sees the count also sees
    // the status that belongs to it.
    opts.exit = [e = exits](int s) {
      e->status = s;
      e->count++;
    };
    // The options take raw pointers to members here, which ties them to this object's lifetime and
    // address.
    opts.out = &out;
    opts.reloadFlag = &reload;
    opts.time = &time;  // the exit delays keep their real lengths, on simulated time
    // Only records the group, so a test can count the groups Start would connect.
    opts.connectGroup = [this](const utils::Context&, std::shared_ptr<const model::DeviceList> g) {
      groups.push_back(std::move(g));
    };
  }
  std::shared_ptr<Exits> exits = std::make_shared<Exits>();
  utils::SimTimeSource time;
  std::ostringstream out;
  std::atomic<bool> reload{false};
  std::vector<std::shared_ptr<const model::DeviceList>> groups;
  service::RavoDriver::Options opts;
  std::unique_ptr<service::RavoDriver> drv;
  fakes::FakeApp app;
  utils::Context ctx;
};

// Advances the simulated time to just before `delay` and then past it: the exit comes exactly
// when it is due.
void ExpectExitAfter(Harness& h, std::chrono::milliseconds delay) {
  // For a delay of 1000 ms the clock goes to 999 ms, where no exit may have happened, and then to
  // 1000 ms, where exactly one must have. This works only if the clock has not moved since the
  // triggering call and no exit was counted before.
  h.time.Advance(delay - 1ms);
  EXPECT_EQ(h.exits->count.load(), 0);
  h.time.Advance(1ms);
  EXPECT_EQ(h.exits->count.load(), 1);
  EXPECT_EQ(h.exits->status.load(), 0);
}

// Decodes a configuration and resolves it to devices as input for HandleUplink. A decode error
// marks the test as failed but does not stop it; a default configuration is resolved instead.
model::DeviceList Resolve(std::string_view doc) {
  auto conf = json::Decode<model::RavoConf>(doc);
  EXPECT_TRUE(conf.has_value()) << (conf ? "" : conf.error().Text());
  return model::models2Devices(utils::Context(), conf.value_or(model::RavoConf{}));
}

// Returns null when no field carries the tag. The pointer leads into the point's own field list,
// so the point must outlive it, and the point must have a field list at all.
const entity::Field* FindField(const entity::Point& p, std::string_view tag) {
  for (const auto& f : *p.Fields) {
    if (f.Tag.ID == tag) return &f;
  }
  return nullptr;
}

class Uplink : public ::testing::Test {
 protected:
  // Uses the overload without a scratch argument. The default logger is looked up on each call, so
  // a capture installed later in a test takes effect here.
  void Handle(const model::DeviceList& group, std::string_view payload) {
    h.drv->HandleUplink(h.ctx, h.app, logger::Default(), group, payload);
  }
  // Declared before the harness so that the capture is installed before the driver is built and
  // removed only after the driver is gone.
  LogCapture logs;
  Harness h;
};

// Only devId 7 is reported, so d8 gets no point although it shares the tags. Variable 9 has no tag
// and is dropped, which leaves two fields: t1 from varId 1 and t2 from varId 2.
TEST_F(Uplink, ReportBecomesOnePointPerMatchingDevice) {
  auto group = Resolve(R"({"tables":[{"id":"tb","device":{"tags":[{"id":"t1","varId":1},
      {"id":"t2","varId":2,"fixed":1}]},"devices":[{"id":"d7","device":{"settings":{"uid":"7"}}},
      {"id":"d8","device":{"settings":{"uid":"8"}}}]}]})");
  Handle(group, R"({"cmdId":103,"devList":[{"devId":7,"varList":[{"varId":1,"varValue":"12"},
      {"varId":2,"varValue":"3.5"},{"varId":9,"varValue":"1"}]}]})");

  auto points = h.app.Points();
  ASSERT_EQ(points.size(), 1u);
  const entity::Point& p = points[0];
  EXPECT_EQ(p.ID, "d7");
  // The point names no table, while the log entry sent to the host for the same device does name
  // tb.
  EXPECT_EQ(p.Table, "");
  EXPECT_EQ(p.CID, "");
  EXPECT_EQ(p.UnixTime, 0);
  EXPECT_FALSE(p.FieldTypes.has_value());
  ASSERT_EQ(p.Fields->size(), 2u);
  EXPECT_EQ(FindField(p, "t1")->Value, utils::Value::Float64(12));
  EXPECT_EQ(FindField(p, "t2")->Value, utils::Value::Float64(3.5));
  EXPECT_EQ(FindField(p, "t2")->Tag.Fixed, 1);  // the tag travels with its rules

  // A successful send is logged twice: once through the host, checked here, and once through the
  // local logger, checked further down.
  auto driverLogs = h.app.Logs();
  ASSERT_EQ(driverLogs.size(), 1u);
  EXPECT_EQ(driverLogs[0].level, "info");
  EXPECT_EQ(driverLogs[0].table, "tb");
  EXPECT_EQ(driverLogs[0].id, "d7");
  EXPECT_TRUE(driverLogs[0].msg.AsString().starts_with("向驱动管理发送数据成功:{"))
      << driverLogs[0].msg.AsString();

  EXPECT_EQ(logs.With("收到上行数据:").size(), 1u);
  EXPECT_EQ(logs.With("上行数据解析,结果:{CmdID:103").size(), 1u);
  EXPECT_EQ(logs.With("向驱动管理发送数据成功:id=d7,fields={").size(), 1u);
}

// Four readings shrink to two fields: 0x1A is 1*16+10 = 26 and 1_000 is 1000, while 08 is not
// valid octal and 1e3 has no full stop and is read as an integer. A bad reading costs only its own
// field, not the point. The uid also shows that a negative devId matches.
TEST_F(Uplink, ReadingsThatAreNotNumbersAreSkipped) {
  auto group = Resolve(R"({"tables":[{"id":"tb","device":{"tags":[{"id":"a","varId":1},
      {"id":"b","varId":2},{"id":"c","varId":3},{"id":"d","varId":4}]},
      "devices":[{"id":"d","device":{"settings":{"uid":"-3"}}}]}]})");
  Handle(group, R"({"cmdId":103,"devList":[{"devId":-3,"varList":[{"varId":1,"varValue":"0x1A"},
      {"varId":2,"varValue":"08"},{"varId":3,"varValue":"1e3"},{"varId":4,"varValue":"1_000"}]}]})");
  auto points = h.app.Points();
  ASSERT_EQ(points.size(), 1u);
  ASSERT_EQ(points[0].Fields->size(), 2u);
  EXPECT_EQ(FindField(points[0], "a")->Value, utils::Value::Float64(26));
  EXPECT_EQ(FindField(points[0], "d")->Value, utils::Value::Float64(1000));
  EXPECT_EQ(logs.With("值非数字:08").size(), 1u);
  EXPECT_EQ(logs.With("值非数字:1e3").size(), 1u);
}

// Matching compares text: devId 7 becomes "7", which equals neither "007" nor "+7", even though
// ParseUid reads both of those as 7.
TEST_F(Uplink, UidMustBeTheDecimalTextOfDevId) {
  auto group = Resolve(R"({"tables":[{"id":"tb","device":{"tags":[{"id":"a","varId":1}]},
      "devices":[{"id":"zero","device":{"settings":{"uid":"007"}}},
                 {"id":"plus","device":{"settings":{"uid":"+7"}}}]}]})");
  Handle(group, R"({"cmdId":103,"devList":[{"devId":7,"varList":[{"varId":1,"varValue":"1"}]}]})");
  EXPECT_TRUE(h.app.Points().empty());
}

// One report entry can serve several devices. Both get a point, in configuration order, and each
// keeps only the variable its own tags name: varId 1 for a, varId 2 for b.
TEST_F(Uplink, DevicesSharingAUidEachGetTheirOwnTags) {
  auto group = Resolve(R"({"tables":[{"id":"tb","devices":[
      {"id":"a","device":{"tags":[{"id":"x","varId":1}],"settings":{"uid":"7"}}},
      {"id":"b","device":{"tags":[{"id":"y","varId":2}],"settings":{"uid":"7"}}}]}]})");
  Handle(group, R"({"cmdId":103,"devList":[{"devId":7,"varList":[{"varId":1,"varValue":"1"},
      {"varId":2,"varValue":"2"}]}]})");
  auto points = h.app.Points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].ID, "a");
  ASSERT_EQ(points[0].Fields->size(), 1u);
  EXPECT_EQ(points[0].Fields->at(0).Tag.ID, "x");
  EXPECT_EQ(points[1].ID, "b");
  ASSERT_EQ(points[1].Fields->size(), 1u);
  EXPECT_EQ(points[1].Fields->at(0).Tag.ID, "y");
}

TEST_F(Uplink, RefusedPointSkipsTheRestOfItsEntry) {
  // The same device id in two tables: the host cannot choose a table and refuses the point.
  auto group = Resolve(R"({"tables":[
      {"id":"t1","device":{"tags":[{"id":"x","varId":1}]},"devices":[{"id":"d","device":{"settings":{"uid":"7"}}}]},
      {"id":"t2","device":{"tags":[{"id":"x","varId":1}]},"devices":[{"id":"d","device":{"settings":{"uid":"7"}}},
                                                                     {"id":"e","device":{"settings":{"uid":"8"}}}]}]})");
  // An empty result means the host accepted the point; only points for device d are refused.
  h.app.failPoints = [](const entity::Point& p) -> utils::Result<void> {
    if (p.ID == "d") return utils::Fail("传入表id为空且在配置中找到多个表id");
    return {};
  };
  Handle(group, R"({"cmdId":103,"devList":[{"devId":7,"varList":[{"varId":1,"varValue":"1"}]},
      {"devId":8,"varList":[{"varId":1,"varValue":"2"}]}]})");

  auto points = h.app.Points();
  ASSERT_EQ(points.size(), 2u);  // the second "d" got nothing, the next entry went on
  // The refused point is in the fake's list as well, so the two entries are the refused d and the
  // accepted e.
  EXPECT_EQ(points[0].ID, "d");
  EXPECT_EQ(points[1].ID, "e");
  auto driverLogs = h.app.Logs();
  ASSERT_EQ(driverLogs.size(), 2u);
  EXPECT_EQ(driverLogs[0].level, "error");
  // Table t1 shows that the first of the two devices was the one tried. The host's error text is
  // passed on unchanged as the message.
  EXPECT_EQ(driverLogs[0].table, "t1");
  EXPECT_EQ(driverLogs[0].msg, utils::Value::String("传入表id为空且在配置中找到多个表id"));
  EXPECT_EQ(driverLogs[1].level, "info");
  EXPECT_EQ(logs.With("向驱动管理发送数据失败:id=d,fields=").size(), 1u);
}

// A report for a known device with no usable variable still yields a point. Its field list is
// present but empty, which differs from having no list.
TEST_F(Uplink, DeviceWithoutMatchingVariablesStillReachesTheHost) {
  auto group = Resolve(R"({"tables":[{"id":"tb","device":{"tags":[{"id":"a","varId":1}]},
      "devices":[{"id":"d","device":{"settings":{"uid":"7"}}}]}]})");
  Handle(group, R"({"cmdId":103,"devList":[{"devId":7,"varList":[{"varId":5,"varValue":"1"}]}]})");
  auto points = h.app.Points();
  ASSERT_EQ(points.size(), 1u);
  ASSERT_TRUE(points[0].Fields.has_value());
  EXPECT_TRUE(points[0].Fields->empty());
}

// Three ways to yield no point: a command id other than 103, a devId of the wrong JSON type, and
// text that is not JSON. The last two share one log message, hence the count of two.
TEST_F(Uplink, OtherKindsAndBadReportsAreDropped) {
  auto group = Resolve(R"({"tables":[{"id":"tb","device":{"tags":[{"id":"a","varId":1}]},
      "devices":[{"id":"d","device":{"settings":{"uid":"7"}}}]}]})");
  Handle(group, R"({"cmdId":104,"devList":[{"devId":7,"varList":[{"varId":1,"varValue":"1"}]}]})");
  EXPECT_EQ(logs.Lines().size(), 2u);  // received and decoded, nothing more
  Handle(group, R"({"cmdId":103,"devList":[{"devId":"7"}]})");
  Handle(group, "not json");
  EXPECT_EQ(logs.With("数据上行数据反序列化失败:").size(), 2u);
  EXPECT_TRUE(h.app.Points().empty());
}

TEST_F(Uplink, NothingIsFormattedBelowTheLevel) {
  // Replaces the fixture's capture as default logger until the end of the test, then puts it back.
  LogCapture quiet(3);  // warnings and errors only
  auto group = Resolve(R"({"tables":[{"id":"tb","device":{"tags":[{"id":"a","varId":1}]},
      "devices":[{"id":"d","device":{"settings":{"uid":"7"}}}]}]})");
  // The value x is not a number, so this also runs the skipped-reading path, whose message must
  // stay below warning level.
  Handle(group, R"({"cmdId":103,"devList":[{"devId":7,"varList":[{"varId":1,"varValue":"x"}]}]})");
  EXPECT_TRUE(quiet.Lines().empty());
  EXPECT_EQ(h.app.Points().size(), 1u);
}

TEST_F(Uplink, ASessionsScratchCarriesNothingFromOneReportToTheNext) {
  auto group = Resolve(R"({"tables":[{"id":"tb","device":{"tags":[{"id":"a","varId":1},
      {"id":"b","varId":2}]},"devices":[{"id":"d7","device":{"settings":{"uid":"7"}}},
      {"id":"d8","device":{"settings":{"uid":"8"}}}]}]})");
  // Shared by all four reports, so anything left over from one would show up in the next.
  service::UplinkScratch scratch;
  auto handle = [&](std::string_view payload) {
    h.drv->HandleUplink(h.ctx, h.app, logger::Default(), group, payload, scratch);
  };
  handle(R"({"cmdId":103,"devList":[{"devId":7,"varList":[{"varId":1,"varValue":"1"},
      {"varId":2,"varValue":"2"}]},{"devId":8,"varList":[{"varId":1,"varValue":"3"}]}]})");
  handle(R"({"devList":[{"devId":7,"varList":[{"varId":1,"varValue":"4"}]}]})");  // no cmdId
  handle(R"({"cmdId":103,"devList":[{"devId":8}]})");                             // no varList
  handle(R"({"cmdId":103,"devList":[{"devId":7,"varList":[{"varId":2,"varValue":"5"}]}]})");

  auto points = h.app.Points();
  // The reports give 2, 0, 1 and 1 points. A leftover cmdId of 103 would make the second report
  // produce a point, and a leftover varList would give d8 its old value 3 in the third.
  ASSERT_EQ(points.size(), 4u);
  EXPECT_EQ(points[0].ID, "d7");
  EXPECT_EQ(points[0].Fields->size(), 2u);
  EXPECT_EQ(points[1].ID, "d8");
  ASSERT_EQ(points[1].Fields->size(), 1u);
  EXPECT_EQ(points[1].Fields->at(0).Value, utils::Value::Float64(3));
  EXPECT_EQ(points[2].ID, "d8");
  EXPECT_TRUE(points[2].Fields->empty());
  EXPECT_EQ(points[3].ID, "d7");
  // Variable 1 was last seen in earlier reports, so a second field here would be stale.
  ASSERT_EQ(points[3].Fields->size(), 1u);
  EXPECT_EQ(points[3].Fields->at(0).Tag.ID, "b");
  EXPECT_EQ(points[3].Fields->at(0).Value, utils::Value::Float64(5));

  // The driver log message and the local line show the same text of each point.
  auto driverLogs = h.app.Logs();
  ASSERT_EQ(driverLogs.size(), 4u);
  auto local = logs.With("向驱动管理发送数据成功:id=");
  ASSERT_EQ(local.size(), 4u);
  // All four points were accepted in order, so index i refers to the same send in the points, the
  // host's log and the local lines.
  for (size_t i = 0; i < 4; ++i) {
    const std::string& msg = driverLogs[i].msg.AsString();
    ASSERT_TRUE(msg.starts_with("向驱动管理发送数据成功:{")) << msg;
    // Cuts off the fixed prefix and keeps the opening brace, leaving just the formatted point.
    auto text = msg.substr(std::string_view("向驱动管理发送数据成功:").size());
    EXPECT_EQ(text, fmt::format("{}", points[i]));
    // The captured line is JSON, so it is parsed back before comparing; the raw line would still
    // hold the escapes.
    auto line = support::ParseLogLine(local[i]);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->msg, fmt::format("向驱动管理发送数据成功:id={},fields={}", points[i].ID, text));
  }
}

class Lifecycle : public ::testing::Test {
 protected:
  LogCapture logs;
  Harness h;
};

TEST_F(Lifecycle, StartResolvesGroupsAndMasksPasswords) {
  auto r = h.drv->Start(h.ctx, h.app, R"({"device":{"settings":{"password":"top-secret"}},
      "tables":[{"id":"t","device":{"settings":{"ip":"10.0.0.1","port":1883,"gatewaySn":"G",
      "Password":"also-secret"}},"devices":[{"id":"a"},{"id":"b"}]}]})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(h.reload.load());
  // Both devices inherit the same gateway settings from their table, so they end up in one group
  // and in one entry of devicesMap.
  EXPECT_EQ(h.groups.size(), 1u);
  EXPECT_EQ(h.groups[0]->size(), 2u);
  EXPECT_EQ(h.drv->devices()->size(), 2u);
  EXPECT_EQ(h.drv->devicesMap()->size(), 1u);
  auto conf = logs.With("驱动配置:");
  ASSERT_EQ(conf.size(), 1u);
  // One search covers both passwords, since top-secret and also-secret share this word. The second
  // sits under a capitalised key, so key matching must ignore case.
  EXPECT_EQ(conf[0].find("secret"), std::string::npos) << conf[0];
  EXPECT_NE(conf[0].find("******"), std::string::npos) << conf[0];
  EXPECT_EQ(logs.With("启动驱动").size(), 1u);
  EXPECT_EQ(h.exits->count.load(), 0);
}

// A password never shows, whatever its JSON type and wherever it sits: not in the configuration
// line, not in any other line at any level, not in the error a refused start answers with.
TEST(Secrets, NoPasswordValueReachesALogLineOrAnError) {
  struct Case {
    const char* password;  // the JSON value
    // A fragment free of quotes and backslashes, so it would be found whether or not the text was
    // escaped again on its way into a log line.
    const char* secret;    // what must never show
  };
  for (Case c :
       {Case{R"("Str-S3cret")", "Str-S3cret"}, Case{"987654321", "987654321"},
        Case{"-4.25e7", "4.25e7"}, Case{R"({"user":"u","key":"Obj-S3cret"})", "Obj-S3cret"},
        Case{R"(["List-S3cret", 7])", "List-S3cret"},
        Case{R"({"a":[{"password":"Deep-S3cret"}]})", "Deep-S3cret"},
        Case{R"("Esc\"aped S3cret")", "aped S3cret"}}) {
    SCOPED_TRACE(c.password);
    // In the shared device settings (decoded: a wrong type is a decode error) and in a table's
    // settings under another spelling of the key.
    for (const char* form : {R"({{"device":{{"settings":{{"password":{0}}}}},
            "tables":[{{"id":"t","devices":[{{"id":"a","device":{{"settings":{{"gatewaySn":"G"}}}}}}]}}]}})",
                             R"({{"tables":[{{"id":"t","device":{{"settings":{{"gatewaySn":"G",
            "PassWord":{0}}}}},"devices":[{{"id":"a"}}]}}]}})"}) {
      // Level 5 admits more than the default of 4, so more detailed lines are searched too.
      support::LogCapture all(5);
      Harness h;
      auto r = h.drv->Start(h.ctx, h.app, fmt::format(fmt::runtime(form), c.password));
      // Start may succeed or fail here, depending on the value's type; only the text of an error
      // matters.
      if (!r) {
        EXPECT_EQ(r.error().Text().find(c.secret), std::string::npos) << r.error().Text();
      }
      auto lines = all.Lines();
      // Without this check the loop below would pass even if nothing had been logged.
      EXPECT_FALSE(lines.empty());
      for (const auto& l : lines) EXPECT_EQ(l.find(c.secret), std::string::npos) << l;
    }
  }
}

TEST_F(Lifecycle, StartRefusesDocumentsWithoutTables) {
  struct Case {
    const char* doc;
    const char* error;  // null: the JSON reader's error
  };
  for (Case c :
       {Case{"{}", "设备配置数组长度为空"}, Case{R"({"tables":[]})", "设备配置数组长度为空"},
        Case{"not json", nullptr}, Case{R"({"tables":[{"id":1}]})", nullptr}}) {
    SCOPED_TRACE(c.doc);
    // Each document needs its own driver, because a second Start on the same one schedules a
    // process exit, even after a failed first one.
    Harness fresh;
    auto r = fresh.drv->Start(fresh.ctx, fresh.app, c.doc);
    ASSERT_FALSE(r.has_value());
    if (c.error) {
      EXPECT_EQ(r.error().Text(), c.error);
    }
    // The reload flag is raised even when the document is refused, but no group is connected and
    // no device list is published.
    EXPECT_TRUE(fresh.reload.load());
    EXPECT_TRUE(fresh.groups.empty());
    EXPECT_EQ(fresh.drv->devices(), nullptr);
  }
}

// A table of 1,000 tags, as a plant's tag list is written once for many devices.
std::string ThousandTags() {
  // Ids run from t0 to t999 with varId equal to the index. The comma goes before every tag but the
  // first, so the result fits between the brackets of a tags array.
  std::string tags;
  for (int i = 0; i < 1000; ++i)
    tags += fmt::format(R"({}{{"id":"t{}","name":"temperature of zone {}","varId":{}}})",
                        i ? "," : "", i, i, i);
  return tags;
}

TEST_F(Lifecycle, TenThousandDevicesShareTheirTablesTags) {
  std::string devices;
  // The devices bring only a uid and no tags of their own, which is what lets them all use the
  // table's set.
  for (int i = 0; i < 10000; ++i) {
    devices += fmt::format(R"({}{{"id":"d{}","device":{{"settings":{{"uid":"{}"}}}}}})",
                           i ? "," : "", i, i);
  }
  const std::string doc =
      fmt::format(R"({{"device":{{"settings":{{"ip":"10.0.0.1","port":1883,"gatewaySn":"GW"}}}},)"
                  R"("tables":[{{"id":"t","device":{{"tags":[{}]}},"devices":[{}]}}]}})",
                  ThousandTags(), devices);
  ASSERT_TRUE(h.drv->Start(h.ctx, h.app, doc).has_value());
  auto resolved = h.drv->devices();
  ASSERT_NE(resolved, nullptr);
  ASSERT_EQ(resolved->size(), 10000u);
  // One set of 1,000 tags for all of them, not ten million copies.
  for (const model::Device& d : *resolved) {
    ASSERT_EQ(d.Resolved, resolved->front().Resolved);
    ASSERT_EQ(d.Tags().size(), 1000u);
  }
}

TEST_F(Lifecycle, AConfigurationThatMultipliesBeyondTheLimitIsRefusedWhole) {
  // 600 devices that each bring a tag of their own, so each gets its own merge with the table's
  // 1,000: some 600,000 copies from a document of some 80 KB.
  std::string devices;
  // The own tag uses varId 5000, outside the table's range of 0 to 999, so it adds to the table's
  // tags and each device ends up with 1,001.
  for (int i = 0; i < 600; ++i) {
    devices += fmt::format(R"({}{{"id":"d{}","device":{{"tags":[{{"id":"own","varId":5000}}]}}}})",
                           i ? "," : "", i);
  }
  const std::string doc =
      fmt::format(R"({{"tables":[{{"id":"t","device":{{"tags":[{}]}},"devices":[{}]}}]}})",
                  ThousandTags(), devices);
  auto r = h.drv->Start(h.ctx, h.app, doc);
  ASSERT_FALSE(r.has_value());
  // The devices account for 600 * 1,001 = 600,600, and another 1,000, the size of the table's
  // list, brings the count to 601,600. The error reports the full total, not just that the limit
  // was passed.
  EXPECT_EQ(r.error().Text(), "设备配置过大: 展开后 601600 个数据点和指令, 上限 500000");
  EXPECT_EQ(h.drv->devices(), nullptr);
  EXPECT_TRUE(h.groups.empty());
  // The configuration line is cut to its head and its size.
  auto conf = logs.With("驱动配置:");
  ASSERT_EQ(conf.size(), 1u);
  // The bound leaves 32 KiB above the head for the backslashes that JSON escaping puts before the
  // many quotes.
  EXPECT_LT(conf[0].size(), size_t{96} << 10);  // 64 KiB of head, escaped in the JSON line
  // The size given is that of the whole document, not of the part that was kept.
  EXPECT_NE(conf[0].find(fmt::format("...(共{}字节)", doc.size())), std::string::npos);
}

TEST_F(Lifecycle, SecondStartEndsTheProcessButStillApplies) {
  ASSERT_FALSE(h.drv->Start(h.ctx, h.app, "{}").has_value());  // a failed first start counts
  EXPECT_EQ(h.exits->count.load(), 0);
  auto r = h.drv->Start(
      h.ctx, h.app,
      R"({"tables":[{"id":"t","devices":[{"id":"a","device":{"settings":{"gatewaySn":"G"}}}]}]})");
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(h.groups.size(), 1u);  // the new document is still connected during the grace
  // The exit is due one second after the second Start, with status 0.
  ExpectExitAfter(h, 1000ms);
}

TEST_F(Lifecycle, StopWritesReloadAndExitsLater) {
  // Stop writes its line to the output at once, and only the exit waits for the two seconds.
  ASSERT_TRUE(h.drv->Stop(utils::Context(), h.app).has_value());  // returns at once
  EXPECT_EQ(h.out.str(), "reload..\n");
  ExpectExitAfter(h, 2000ms);
}

TEST_F(Lifecycle, LostGatewayConnectionEndsTheProcess) {
  // Has the same effect as Stop, one output line and an exit after two seconds, plus an error line
  // carrying the reason passed in.
  h.drv->ConnectionLost("EOF");
  EXPECT_EQ(h.out.str(), "reload..\n");
  auto lines = logs.With("消息队列连接错误,EOF");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  ExpectExitAfter(h, 2000ms);
}

// These calls succeed with an empty string or a null value instead of reporting an error, so a
// caller needs no special case.
TEST_F(Lifecycle, OperationsWithoutWorkAnswerEmpty) {
  EXPECT_EQ(h.drv->Schema(h.ctx, h.app).value(), "");
  EXPECT_TRUE(h.drv->WriteTag(h.ctx, h.app, entity::Command{}).value().IsNull());
  EXPECT_TRUE(h.drv->Debug(h.ctx, h.app, "x").value().IsNull());
  EXPECT_TRUE(h.drv->HttpProxy(h.ctx, h.app, "GET", {}, "").value().IsNull());
}

TEST(MaskPasswords, HidesEveryPasswordValue) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (Case c : {
           Case{R"({"password":"x"})", R"({"password":"******"})"},
           Case{R"({"a":{"b":[{"PassWord" : "q\"z","password2":"keep"}]}})",
                R"({"a":{"b":[{"PassWord" : "******","password2":"keep"}]}})"},
           Case{R"({"password":1234,"x":"password"})", R"({"password":******,"x":"password"})"},
           Case{R"({"password":null})", R"({"password":null})"},
           Case{R"({"pass\u0077ord":"s"})", R"({"pass\u0077ord":"******"})"},
           Case{"not json \"password\": \"s", "not json \"password\": \"******\""},
           // Objects and lists hide the secret inside: the whole value goes, brackets inside
           // strings included, and a cut text is masked to its end.
           Case{R"({"password":{"user":"u","secret":"s e c r e t"},"next":1})",
                R"({"password":******,"next":1})"},
           Case{R"({"password":["a b","c}]"],"next":1})", R"({"password":******,"next":1})"},
           Case{R"({"password": {"k": [1, {"deep": "x y"}]} })", R"({"password": ****** })"},
           Case{R"({"password":{"cut": "s e)", R"({"password":******)"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(service::MaskPasswords(c.in), c.want);
  }
}

// Sessions that failed together retry spread over the upper half of their step, ends included.
TEST(RetryPause, LiesInTheUpperHalfOfItsStep) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds step;
    uint64_t draw;
    milliseconds want;
  };
  // The pause is half the step plus draw modulo (half + 1). For a step of 1000, draw 123 gives 500
  // + 123 = 623, draw 500 reaches the full 1000, and draw 501 wraps to 500. A step of 1 has a half
  // of 0, so the pause is 0.
  for (const Case& c : {Case{milliseconds(1000), 0, milliseconds(500)},
                        Case{milliseconds(1000), 500, milliseconds(1000)},
                        Case{milliseconds(1000), 501, milliseconds(500)},
                        Case{milliseconds(1000), 123, milliseconds(623)},
                        Case{milliseconds(20000), ~uint64_t{0}, milliseconds(10000 + 6498)},
                        Case{milliseconds(1), 7, milliseconds(0)}}) {
    SCOPED_TRACE(fmt::format("step {} draw {}", c.step.count(), c.draw));
    EXPECT_EQ(service::RetryPause(c.step, c.draw), c.want);
  }
}

TEST(ParseUid, ReadsDecimalOnly) {
  EXPECT_EQ(service::ParseUid("+7").value(), 7);
  EXPECT_EQ(service::ParseUid("007").value(), 7);
  EXPECT_EQ(service::ParseUid("-12").value(), -12);
  // Base prefixes, underscores and spaces are refused, unlike the first two in variable values.
  // The last text is 2^63, one more than a signed 64-bit integer can hold.
  for (const char* bad : {"7a", "", "0x7", "1_0", " 7", "9223372036854775808"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(service::ParseUid(bad).has_value());
  }
  EXPECT_EQ(service::ParseUid("7a").error().Text(),
            "strconv.ParseInt: parsing \"7a\": invalid syntax");
}

}  // namespace
