// Warnings, recoveries and driver log lines on the in-memory bus.
#include <cstdlib>
#include <ctime>

#include "host_fixture.h"

namespace hosttest {
namespace {

using utils::Value;

// 2024-03-05 07:08:09.5 in a zone `offset` seconds east of UTC, as the local clock reads it.
utils::Time LocalClock(int32_t offset) {
  using namespace std::chrono;
  // The wall-clock reading is first built as if it were UTC; taking the offset off below gives the
  // real instant. With 8 * 3600 that is 2024-03-04 23:08:09.5 UTC.
  auto local =
      sys_days(year(2024) / March / 5) + hours(7) + minutes(8) + seconds(9) + milliseconds(500);
  return utils::Time{local - seconds(offset), offset};
}

// Runs a test body with TZ set, so that the host's local zone is known.
class ZoneTest : public HostTest {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because a later setenv may invalidate the pointer from getenv. An empty
    // optional means TZ was not set, which differs from set but empty.
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    HostTest::SetUp();
  }
  void TearDown() override {
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library has to read TZ again here, or tests later in this process could keep this
    // test's zone.
    tzset();
    HostTest::TearDown();
  }
  // The two arguments must describe the same zone. POSIX TZ strings count west of UTC as positive,
  // so "CST-8" is eight hours east and goes with +8 * 3600.
  void SetZone(const char* tz, int32_t offset) {
    setenv("TZ", tz, 1);
    tzset();
    time_.SetWallClock(LocalClock(offset).utc);
  }
  std::optional<std::string> savedTz_;
};

// Time is left unset on purpose, so that a test can see the host fill it in; tests that need a
// given time set it themselves.
entity::Warn AWarning() {
  entity::Warn w;
  w.ID = "w1";
  w.TableId = "t1";
  w.TableDataId = "dev1";
  w.Level = "high";
  w.Ruleid = "r1";
  entity::WarnTag tag;
  tag.ID = "temp";
  tag.Value = Value::Float64(5);
  w.Fields = std::vector{tag};
  w.WarningType = std::vector<std::string>{"limit"};
  w.Processed = "no";
  w.Alert = true;
  w.Status = "open";
  w.Handle = false;
  w.Desc = "too hot";
  return w;
}

TEST_F(ZoneTest, WarningDocument) {
  SetZone("CST-8", 8 * 3600);
  ASSERT_TRUE(host_->WriteWarning({}, AWarning()));
  auto w = AWarning();
  // Absent lists must come out as null in the document, not as [].
  w.Fields.reset();
  w.WarningType.reset();
  // The instant is 07:08:09.500000123, past the half second: the expected :09 shows that the
  // fraction is cut off, as rounding would give :10.
  w.Time = utils::Time{LocalClock(0).utc + std::chrono::nanoseconds(123), 0};  // UTC, a fraction
  ASSERT_TRUE(host_->WriteWarning({}, w));
  // Only the offset changes, not the instant: 07:08:09 UTC less 3 h 30 min is written as
  // 03:38:09-03:30.
  w.Time->offsetSeconds = -(3 * 3600 + 30 * 60);
  ASSERT_TRUE(host_->WriteWarning({}, w));

  auto pubs = Published();
  ASSERT_EQ(pubs.size(), 3u);
  EXPECT_EQ(pubs[0].Topic(), "warningStorage/p1/t1/dev1");
  // The whole text is compared, which fixes the key order, the nulls for unset tag members and the
  // time taken from the clock in the local zone.
  EXPECT_EQ(pubs[0].payload,
            R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"dev1","data":null},)"
            R"("level":"high","ruleid":"r1","fields":[{"id":"temp","name":"","tagValue":null,)"
            R"("fixed":null,"mod":null,"range":null,"value":5}],"type":["limit"],)"
            R"("processed":"no","time":"2024-03-05T07:08:09+08:00","alert":true,)"
            R"("status":"open","handle":false,"desc":"too hot"})");
  EXPECT_NE(pubs[1].payload.find(R"("fields":null,"type":null,)"), std::string::npos);
  EXPECT_NE(pubs[1].payload.find(R"("time":"2024-03-05T07:08:09Z")"), std::string::npos);
  EXPECT_NE(pubs[2].payload.find(R"("time":"2024-03-05T03:38:09-03:30")"), std::string::npos);
  // The caller passed an empty context, so the deadline was added by the host.
  EXPECT_TRUE(pubs[0].ctx.Deadline().has_value());
}

TEST_F(HostTest, WarningChecks) {
  // Pairs of device and table: dev2 is ambiguous, and dev3 is found but with an empty table id,
  // which gives a different error from a device that is not found.
  SetTables({{"dev1", "t1"}, {"dev2", "t1"}, {"dev2", "t2"}, {"dev3", ""}});
  size_t linesBefore = Lines().size();
  struct Case {
    std::string name, table, device;
    std::string topic;  // empty: error expected
    std::string error;
  };
  const Case cases[] = {
      {"table given, no device", "t1", "", "", "设备id为空"},
      {"neither: the look-up comes first", "", "", "", "传入表id为空且未在配置中找到"},
      {"device under two tables", "", "dev2", "", "传入表id为空且在配置中找到多个表id"},
      {"device configured with an empty table", "", "dev3", "", "表id为空"},
      {"table from the configuration", "", "dev1", "warningStorage/p1/t1/dev1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's message, so that at(0) and the empty check see this case alone.
    bus_->Clear();
    auto w = AWarning();
    w.TableId = c.table;
    w.TableDataId = c.device;
    auto r = host_->WriteWarning({}, w);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(Published().at(0).Topic(), c.topic);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_TRUE(Published().empty());
    }
  }
  // With valid ids the call gets as far as the bus, whose error comes back with its text
  // unchanged.
  bus_->FailPublish(utils::Error("bus down"));
  auto r = host_->WriteWarning({}, AWarning());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bus down");
  // None of the warning operations writes a log line.
  EXPECT_EQ(Lines().size(), linesBefore);
}

TEST_F(ZoneTest, RecoveryDocumentAndChecks) {
  SetZone("CST-8", 8 * 3600);
  entity::WarnRecovery rec;
  rec.ID = std::vector<std::string>{"w1", "w2"};
  ASSERT_TRUE(host_->WriteWarningRecovery({}, "t1", "dev1", rec));
  // The first recovery had neither time nor fields, giving the local clock's time and null; this
  // one has both, giving its own UTC time and [].
  rec.Data.Time = utils::Time{LocalClock(0).utc, 0};
  rec.Data.Fields = std::vector<entity::WarnTag>{};
  ASSERT_TRUE(host_->WriteWarningRecovery({}, "t1", "dev1", rec));
  auto pubs = Published();
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[0].Topic(), "warningUpdate/p1/t1/dev1");
  EXPECT_EQ(pubs[0].payload,
            R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-03-05T07:08:09+08:00",)"
            R"("recoveryFields":null}})");
  EXPECT_EQ(pubs[1].payload, R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-03-05T07:08:09Z",)"
                             R"("recoveryFields":[]}})");

  struct Case {
    std::string table, device;
    bool ids;
    std::string error;
  };
  // Each row fills in one more argument while the rest stay missing, which fixes the order of the
  // checks: table, then device, then warning ids.
  const Case cases[] = {
      {"", "", false, "表id为空"},
      {"t1", "", false, "设备id为空"},
      {"t1", "dev1", false, "报警id为空"},
  };
  entity::WarnRecovery empty;
  empty.ID = std::vector<std::string>{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = host_->WriteWarningRecovery({}, c.table, c.device, empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    // An absent id list is refused just like the empty one above.
    r = host_->WriteWarningRecovery({}, c.table, c.device, entity::WarnRecovery{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // Still the two documents from the start: none of the refused calls published.
  EXPECT_EQ(Published().size(), 2u);
}

TEST_F(ZoneTest, DriverLogLines) {
  SetZone("CST-8", 8 * 3600);
  host_->LogInfo("t1", "dev1", Value::String("hello"));
  host_->LogDebug("t1", "dev1", Value::Int(5));
  // The keys are given as b, a but come out sorted, and an empty Value is written as null. The
  // empty device id stays in the topic as a trailing slash.
  host_->LogWarn("t1", "", Value::FromMap({{"b", Value::Bool(true)}, {"a", Value()}}));
  host_->LogError("", "", Value::String("<x>"));
  auto pubs = Published();
  ASSERT_EQ(pubs.size(), 4u);
  EXPECT_EQ(pubs[0].Topic(), "logs/p1/info/t1/dev1");
  EXPECT_EQ(pubs[0].payload, R"({"message":"hello","time":"2024-03-05 07:08:09"})");
  EXPECT_EQ(pubs[1].Topic(), "logs/p1/debug/t1/dev1");
  EXPECT_EQ(pubs[1].payload, R"({"message":5,"time":"2024-03-05 07:08:09"})");
  EXPECT_EQ(pubs[2].Topic(), "logs/p1/warn/t1/");
  EXPECT_EQ(pubs[2].payload, R"({"message":{"a":null,"b":true},"time":"2024-03-05 07:08:09"})");
  EXPECT_EQ(pubs[3].Topic(), "logs/p1/error//");
  EXPECT_EQ(pubs[3].payload, R"({"message":"\u003cx\u003e","time":"2024-03-05 07:08:09"})");
  // Unlike a warning, a log line is published without a deadline.
  EXPECT_FALSE(pubs[0].ctx.Deadline().has_value());
}

TEST_F(HostTest, DriverLogFailuresAreSilent) {
  size_t before = Lines().size();
  // The bus still works at this point, so the empty list below shows that a value which cannot be
  // encoded is dropped before publishing. The second call fails in the bus itself.
  host_->LogInfo("t1", "dev1", Value::Float64(std::nan("")));  // no JSON form
  bus_->FailPublish(utils::Error("bus down"));
  host_->LogError("t1", "dev1", Value::String("lost"));
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(Lines().size(), before);
}

}  // namespace
}  // namespace hosttest
