// Point writing on the in-memory bus: table resolution, field typing, conversion, previous
// values and the published document.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <thread>

#include "host_fixture.h"

namespace hosttest {
namespace {

using utils::Value;

// Drives WritePoints with hand-built points and compares what reaches the in-memory bus, the log
// sink and the host's value cache. A field's value is typed, scaled and rounded, then checked
// against its tag's range, which may drop it, replace it by the previous reading or keep it under
// an extra key; what remains is published as one document with sorted keys. The previous readings
// live in the host under table, device and tag, so the order of writes within a test matters. Bus
// and sink keep growing until cleared, which is why tests that count entries clear them first.
entity::Tag Tag(std::string id) {
  entity::Tag t;
  t.ID = std::move(id);
  return t;
}

// The fixed default time keeps payloads comparable as text. Passing 0 asks the host for its
// current time instead.
entity::Point OnePoint(std::string table, std::string device, std::vector<entity::Field> fields,
                       int64_t time = 1700000000000) {
  entity::Point p;
  p.Table = std::move(table);
  p.ID = std::move(device);
  p.Fields = std::move(fields);
  p.UnixTime = time;
  return p;
}

// The "fields" member of a published payload, as JSON text.
std::string FieldsOf(const std::string& payload) {
  // A payload that does not parse gives a marker equal to no expected text, so the caller's
  // comparison fails and shows it.
  auto doc = json::Parse(payload);
  if (!doc) return "<not json>";
  return simdjson::minify((*doc)["fields"]);
}

using PointsTest = HostTest;

TEST_F(PointsTest, TableResolution) {
  // SetTables keeps both the last table and the set of tables for each device. For dev2 the last
  // is t2, but the set {t1, t2} has two entries, and that is what makes an empty table id
  // ambiguous.
  SetTables({{"dev1", "t1"}, {"dev2", "t1"}, {"dev2", "t2"}, {"dev3", "t3"}});
  struct Case {
    std::string name, table, device;
    std::string topic;  // empty: an error is expected
    std::string error;
  };
  const Case cases[] = {
      {"device under one table", "", "dev1", "data/p1/t1/dev1", ""},
      {"device under two tables", "", "dev2", "", "传入表id为空且在配置中找到多个表id"},
      {"explicit table wins over the configuration", "tx", "dev3", "data/p1/tx/dev3", ""},
      {"explicit table for a device listed twice", "t9", "dev2", "data/p1/t9/dev2", ""},
      {"unknown device", "", "dev9", "", "传入表id为空且未在配置中找到"},
      {"neither table nor device", "", "", "", "传入表id为空且未在配置中找到"},
      {"table without device", "t1", "", "", "设备id为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the publications of earlier cases would break the counts below, including the
    // check that a failed write publishes nothing.
    bus_->Clear();
    auto r = host_->WritePoints({}, OnePoint(c.table, c.device, {{Tag("a"), Value::Int(1)}}));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(Published().size(), 1u);
      EXPECT_EQ(Published()[0].Topic(), c.topic);
      // The table travels in the topic only.
      EXPECT_EQ(Published()[0].payload.find("\"table\""), std::string::npos);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_TRUE(Published().empty());
    }
  }
}

TEST_F(PointsTest, NoConfigurationYetMeansNotFound) {
  // An empty cache gives the same error as a filled one that lacks the device.
  host_->SetTables(std::make_shared<host::TableCache>());
  auto r = host_->WritePoints({}, OnePoint("", "dev1", {{Tag("a"), Value::Int(1)}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "传入表id为空且未在配置中找到");
}

TEST_F(PointsTest, EmptyFieldList) {
  // A missing list and a list with no elements are different values of the optional, yet both must
  // be refused with the same error.
  for (auto fields : {std::optional<std::vector<entity::Field>>{},
                      std::optional<std::vector<entity::Field>>{std::vector<entity::Field>{}}}) {
    entity::Point p = OnePoint("t1", "dev1", {});
    p.Fields = fields;
    auto r = host_->WritePoints({}, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "采集数据有空值");
  }
}

TEST_F(PointsTest, WholeDocument) {
  // The fields are given as b, a and must come out as a, b. The text holds a "<" to show that it
  // is escaped in the payload.
  entity::Point p =
      OnePoint("t1", "dev1", {{Tag("b"), Value::String("x<y")}, {Tag("a"), Value::Int(7)}});
  p.CID = "c9";
  ASSERT_TRUE(host_->WritePoints({}, p));
  // The first write left the types unset, which publishes null. Now they are set and come out as
  // an object in key order.
  p.FieldTypes = std::map<std::string, std::string>{{"b", "string"}, {"a", "integer"}};
  // Zero alone stands for the current time; a negative time is published as given.
  p.UnixTime = -5;
  ASSERT_TRUE(host_->WritePoints({}, p));
  auto pubs = Published();
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[0].payload,
            R"({"id":"dev1","cid":"c9","source":"device","fields":{"a":7,"b":"x\u003cy"},)"
            R"("time":1700000000000,"fieldTypes":null})");
  EXPECT_EQ(pubs[1].payload,
            R"({"id":"dev1","cid":"c9","source":"device","fields":{"a":7,"b":"x\u003cy"},)"
            R"("time":-5,"fieldTypes":{"a":"integer","b":"string"}})");
}

TEST_F(PointsTest, FieldTyping) {
  auto fixedMod = Tag("v");
  fixedMod.Fixed = 1;
  fixedMod.Mod = 10;
  auto fixed2 = Tag("v");
  fixed2.Fixed = 2;
  auto fixedMinus1 = Tag("v");
  fixedMinus1.Fixed = -1;
  auto scaled = Tag("v");
  // Maps the raw span 4 to 20 onto 0 to 100: a reading of 12 lies halfway, (12 - 4) / (20 - 4) =
  // 0.5, and gives 50.
  scaled.TagValue = entity::TagValue{0, 100, 4, 20};
  struct Case {
    std::string name;
    entity::Tag tag;
    Value value;
    std::string fields;
  };
  // The numeric cases mark precision limits. The double nearest to 2.675 lies slightly below it,
  // so rounding the binary value would give 2.67, while rounding its decimal text gives 2.68.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so 2^53 is published. 2^63 is
  // 9223372036854775808 and is printed with just the digits needed to read the same double back. A
  // fixed of -1 rounds 1235 to the tens, 1240.
  const Case cases[] = {
      {"true gives 1", Tag("v"), Value::Bool(true), R"({"v":1})"},
      {"false gives 0", Tag("v"), Value::Bool(false), R"({"v":0})"},
      {"a text stays a text", Tag("v"), Value::String("12.5"), R"({"v":"12.5"})"},
      {"a text is never converted", fixedMod, Value::String("3"), R"({"v":"3"})"},
      {"bytes as hex", Tag("v"), Value::FromBytes({0x0A, 0xFF}), R"({"v":"hex__0aff"})"},
      {"empty bytes", Tag("v"), Value::FromBytes({}), R"({"v":"hex__"})"},
      {"fixed 1 and mod 10", fixedMod, Value::Float64(25), R"({"v":250})"},
      {"rounding of the decimal, not of the float", fixed2, Value::Float64(2.675), R"({"v":2.68})"},
      {"float32 at its own width", Tag("v"), Value::Float32(0.1f), R"({"v":0.1})"},
      {"integers are exact until the published float", Tag("v"), Value::Int64(9007199254740993),
       R"({"v":9007199254740992})"},
      {"integer rounding to tens", fixedMinus1, Value::Int16(1235), R"({"v":1240})"},
      {"unsigned 2^63 keeps its value", Tag("v"), Value::Uint64(uint64_t(1) << 63),
       R"({"v":9223372036854776000})"},
      {"linear scaling", scaled, Value::Int32(12), R"({"v":50})"},
      {"a reference is followed", Tag("v"),
       Value::Ref(std::make_shared<Value>(Value::Float64(2.5))), R"({"v":2.5})"},
      {"blanks around the id are kept", Tag(" v "), Value::Int(1), R"({" v ":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bus_->Clear();
    auto r = host_->WritePoints({}, OnePoint("t1", "dev1", {{c.tag, c.value}}));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(Published().size(), 1u);
    EXPECT_EQ(FieldsOf(Published()[0].payload), c.fields);
  }
}

TEST_F(PointsTest, SkippedFieldsAreLoggedAndTheRestPublished) {
  // SetUp built its host without a group id, so a new host is built from the changed settings. Its
  // start-up line is then cleared, because the log lines are counted and indexed below.
  cfg_.GroupID = "g1";
  host_ = Build();
  sink_->Clear();
  auto huge = Tag("huge");
  // 1e308 is finite, but ten times that exceeds the largest double and becomes infinity. The check
  // therefore has to look at the converted value, and the log line shows +Inf.
  huge.Mod = 10;
  std::vector<entity::Field> fields = {
      {Tag("empty"), Value()},
      {Tag("   "), Value::Int(1)},
      {Tag("nan"), Value::Float64(std::nan(""))},
      {Tag("inf"), Value::Float32(-std::numeric_limits<float>::infinity())},
      {Tag("list"), Value::FromList({Value::Int(1)})},
      {Tag("nothing"), Value::Ref(nullptr)},
      {huge, Value::Float64(1e308)},
      {Tag("ok"), Value::Int(3)},
  };
  ASSERT_TRUE(host_->WritePoints({}, OnePoint("t1", "dev1", fields)));
  ASSERT_EQ(Published().size(), 1u);
  EXPECT_EQ(FieldsOf(Published()[0].payload), R"({"ok":3})");
  // A value that was refused must not become the previous reading for later writes.
  EXPECT_FALSE(host_->CachedValue("t1__dev1__huge"));

  auto lines = Lines();
  // The skipped fields are logged in the order they were given, not in key order, so each index
  // below matches a position in the list above.
  ASSERT_EQ(lines.size(), 8u) << sink_->Text();  // seven skipped fields and the debug line
  const std::string kTypeError =
      "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
      "float64, string, bool";
  // A missing value is only a warning, whereas a blank id is an error. Neither message names the
  // data point.
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].msg, "存数据点: 表=t1,设备=dev1. 设备数据点值为空");
  EXPECT_EQ(lines[1].level, "ERROR");
  EXPECT_EQ(lines[1].msg, "存数据点: 表=t1,设备=dev1. 设备数据点标识为空");
  EXPECT_EQ(lines[2].msg, "存数据点: 表=t1,设备=dev1,数据点=nan,值=NaN. 设备数据点值不合法");
  EXPECT_EQ(lines[3].msg, "存数据点: 表=t1,设备=dev1,数据点=inf,值=-Inf. 设备数据点值不合法");
  EXPECT_EQ(lines[4].msg, "存数据点: 表=t1,设备=dev1,数据点=list. 设备数据点转类型失败");
  // The message says that the conversion failed; the list of accepted types travels in the
  // separate detail member.
  EXPECT_EQ(lines[4].detail, kTypeError);
  EXPECT_EQ(lines[5].msg, "存数据点: 表=t1,设备=dev1,数据点=nothing. 设备数据点转类型失败");
  EXPECT_EQ(lines[6].msg, "存数据点: 表=t1,设备=dev1,数据点=huge,值=+Inf. 设备数据点值不合法");
  // Stops before the eighth line, the debug line of the successful write.
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(lines[i].table, "t1");
    EXPECT_EQ(lines[i].group, "g1");
  }
  EXPECT_EQ(lines[7].level, "DEBUG");
  EXPECT_EQ(lines[7].msg,
            "存数据点: 表=t1,设备=dev1,数据=" + Published()[0].payload + ". 保存数据成功");
}

// Only real white space makes an id blank: bytes that merely decode to a space when their
// UTF-8 is not checked (a lead byte before an ASCII space, an overlong space) form an id.
TEST_F(PointsTest, MalformedUtf8IdIsNotBlank) {
  for (const std::string& id :
       {std::string("\xC2 "), std::string("\xC0\xA0"), std::string("\xE0\x80\xA0")}) {
    SCOPED_TRACE(testing::PrintToString(id));
    bus_->Clear();
    sink_->Clear();
    ASSERT_TRUE(host_->WritePoints({}, OnePoint("t1", "dev1", {{Tag(id), Value::Int(1)}})));
    ASSERT_EQ(Published().size(), 1u);
    for (const auto& m : Messages()) EXPECT_EQ(m.find("设备数据点标识为空"), std::string::npos);
  }
  // A real no-break space (U+00A0) and an ideographic space (U+3000) still make it blank.
  bus_->Clear();
  // This is the point's only field, so once its id counts as blank nothing is left and the whole
  // write fails.
  auto r = host_->WritePoints(
      {}, OnePoint("t1", "dev1", {{Tag("\xC2\xA0\xE3\x80\x80"), Value::Int(1)}}));
  EXPECT_FALSE(r);
  EXPECT_TRUE(Published().empty());
}

TEST_F(PointsTest, DebugLineOnlyAtDebugLevel) {
  // SetUp logs at level 5, which lets debug lines through. This call also installs a new sink, so
  // Lines() sees nothing written earlier.
  UseLogLevel(4);
  ASSERT_TRUE(host_->WritePoints({}, OnePoint("t1", "dev1", {{Tag("a"), Value::Int(1)}})));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(PointsTest, NothingLeftToPublish) {
  auto discard = Tag("temp");
  // 150 lies above the maximum of 100 and "discard" drops it without a replacement. It was the
  // only field, so the write fails instead of publishing an empty document.
  discard.Range = entity::Range{.MinValue = 0, .MaxValue = 100, .Active = "discard"};
  auto r = host_->WritePoints({}, OnePoint("t1", "dev1", {{discard, Value::Float64(150)}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "数据点为空值");
  EXPECT_TRUE(Published().empty());

  // A field without a value ends in the same error, which differs from the one for a point that
  // had no fields to begin with.
  r = host_->WritePoints({}, OnePoint("t1", "dev1", {{Tag("x"), Value()}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "数据点为空值");
}

// Limits that do not apply are left unset: the "range" conditions here use min and max, the
// "greater" condition uses value.
entity::RangeCondition Cond(std::string mode, std::string condition, std::optional<double> min,
                            std::optional<double> max, std::optional<double> value = {}) {
  entity::RangeCondition c;
  c.Mode = std::move(mode);
  c.Condition = std::move(condition);
  c.MinValue = min;
  c.MaxValue = max;
  c.Value = value;
  return c;
}

TEST_F(PointsTest, InvalidReadingKeptBesideNothing) {
  auto temp = Tag("temp");
  // With the method "valid" the conditions describe good readings, so 150 fails the range 0 to
  // 100. "discard" removes temp itself and "save" keeps the reading as temp__invalid, which is
  // enough for the point to be published.
  temp.Range = entity::Range{.Method = "valid",
                             .Conditions = std::vector{Cond("number", "range", 0, 100)},
                             .Active = "discard",
                             .InvalidAction = "save"};
  ASSERT_TRUE(host_->WritePoints({}, OnePoint("t1", "dev1", {{temp, Value::Float64(150)}})));
  EXPECT_EQ(FieldsOf(Published().at(0).payload), R"({"temp__invalid":150})");
  // The saved invalid reading does not enter the cache as temp's previous value.
  EXPECT_FALSE(host_->CachedValue("t1__dev1__temp"));
}

TEST_F(PointsTest, InvalidMethodWithLabelUsesThePreviousValue) {
  auto temp = Tag("temp");
  // With the method "invalid" the sense is reversed: a reading that meets the condition, here one
  // above 1000, is the bad one.
  auto c = Cond("number", "greater", {}, {}, 1000);
  c.InvalidType = "too-high";
  temp.Range = entity::Range{.Method = "invalid",
                             .Conditions = std::vector{c},
                             .Active = "latest",
                             .InvalidAction = "save"};
  // The lambda returns a value, so it uses EXPECT; a failing ASSERT returns void and would not
  // compile here. at(0) throws if nothing was published, which fails the test instead of reading
  // past the end.
  auto write = [&](double v) {
    bus_->Clear();
    EXPECT_TRUE(host_->WritePoints({}, OnePoint("t1", "dev1", {{temp, Value::Float64(v)}})));
    return FieldsOf(Published().at(0).payload);
  };
  // No previous value yet: the invalid reading itself passes and becomes the previous value.
  EXPECT_EQ(write(5000), R"({"temp":5000,"temp__invalid":5000,"temp__invalid__type":"too-high"})");
  // 12 is valid and replaces 5000 as the previous value; no invalid keys are added.
  EXPECT_EQ(write(12), R"({"temp":12})");
  // 7000 is above 1000, so temp falls back to the 12 stored just before, while the rejected
  // reading is kept beside it with its label.
  EXPECT_EQ(write(7000), R"({"temp":12,"temp__invalid":7000,"temp__invalid__type":"too-high"})");
  EXPECT_EQ(host_->CachedValue("t1__dev1__temp"), 12);
}

TEST_F(PointsTest, DeltaConditionComparesWithThePreviousReading) {
  auto temp = Tag("temp");
  // The bounds apply to the difference from the previous reading, not to the reading itself.
  temp.Range = entity::Range{.Method = "valid",
                             .Conditions = std::vector{Cond("delta", "range", -5, 5)},
                             .Active = "latest"};
  auto write = [&](const std::string& device, double v) {
    bus_->Clear();
    EXPECT_TRUE(host_->WritePoints({}, OnePoint("t1", device, {{temp, Value::Float64(v)}})));
    return FieldsOf(Published().at(0).payload);
  };
  EXPECT_EQ(write("dev1", 10), R"({"temp":10})");  // no previous value: passes, is stored
  EXPECT_EQ(host_->CachedValue("t1__dev1__temp"), 10);
  EXPECT_EQ(write("dev1", 30), R"({"temp":10})");  // jump of 20: the previous value instead
  // The difference is 13 - 10 = 3. Had the rejected 30 been stored, it would be 13 - 30 = -17 and
  // this reading would be refused too.
  EXPECT_EQ(write("dev1", 13), R"({"temp":13})");  // within 5 of 10
  EXPECT_EQ(write("dev2", 30), R"({"temp":30})");  // another device has its own history
  EXPECT_EQ(host_->CachedValue("t1__dev1__temp"), 13);
  EXPECT_EQ(host_->CachedValue("t1__dev2__temp"), 30);
}

TEST_F(PointsTest, LaterFieldWithTheSameTagWins) {
  // 5 is outside 0 to 1, so this field leaves only a__invalid. That is a key of its own, which the
  // later readings of a do not overwrite; between those two, 2 follows 1 and wins.
  auto kept = Tag("a");
  kept.Range = entity::Range{.Method = "valid",
                             .Conditions = std::vector{Cond("number", "range", 0, 1)},
                             .Active = "discard",
                             .InvalidAction = "save"};
  ASSERT_TRUE(host_->WritePoints(
      {}, OnePoint("t1", "dev1",
                   {{kept, Value::Int(5)}, {Tag("a"), Value::Int(1)}, {Tag("a"), Value::Int(2)}})));
  EXPECT_EQ(FieldsOf(Published().at(0).payload), R"({"a":2,"a__invalid":5})");
}

// Few fields are ordered in place, many by the library's stable sort: both give the keys in
// byte order and let the later of two equal tags win.
TEST_F(PointsTest, FieldsComeOutInKeyOrderWhateverTheirNumber) {
  // With two-digit names the byte order of the keys equals their numeric order for all three
  // sizes.
  for (int n : {3, 20, 50}) {
    SCOPED_TRACE(n);
    std::vector<entity::Field> fields;
    std::string want;
    // Adding the keys from highest to lowest gives the sort the exact reverse of the expected
    // order.
    for (int i = n - 1; i >= 0; --i)
      fields.push_back({Tag(fmt::format("k{:02}", i)), Value::Int(i)});
    // k00 now occurs twice, first with 0 and then with 100. A sort that swapped equal keys would
    // let the 0 win.
    fields.push_back({Tag("k00"), Value::Int(100)});  // a later reading of the first key
    for (int i = 0; i < n; ++i) {
      want += fmt::format("{}\"k{:02}\":{}", i ? "," : "{", i, i == 0 ? 100 : i);
    }
    want += "}";
    ASSERT_TRUE(host_->WritePoints({}, OnePoint("t1", "dev1", std::move(fields))));
    // The bus is not cleared between sizes, so the newest publication is the one to check.
    EXPECT_EQ(FieldsOf(Published().back().payload), want);
  }
}

TEST_F(PointsTest, TimeZeroIsNow) {
  // Sets the simulated wall clock to a known instant, so the time filled in can be compared to the
  // exact millisecond.
  time_.SetWallClock(utils::Time::FromUnixMillis(1709593689123).utc);
  ASSERT_TRUE(host_->WritePoints({}, OnePoint("t1", "dev1", {{Tag("a"), Value::Int(1)}}, 0)));
  auto doc = json::Parse(Published().at(0).payload);
  ASSERT_TRUE(doc);
  EXPECT_EQ(int64_t((*doc)["time"]), 1709593689123);
}

// A publication is bounded by mq.timeout on the host's clock, by a context made afresh once a
// second at most.
TEST_F(PointsTest, PublicationContextAndFailure) {
  using namespace std::chrono_literals;
  auto write = [&] {
    return host_->WritePoints({}, OnePoint("t1", "dev1", {{Tag("a"), Value::Int(1)}}));
  };
  // The fixture's settings give a bus time limit of 60 s, so the first deadline is 60 s from here.
  // Only Advance moves this clock, which makes exact comparisons possible.
  const auto start = time_.Now();
  ASSERT_TRUE(write());
  auto deadline = Published().back().ctx.Deadline();
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, start + 60s);
  // At 999 ms the context is still under a second old and is reused, so the deadline does not
  // move. One more millisecond makes a new one, due at 1 s + 60 s = 61 s.
  time_.Advance(999ms);
  ASSERT_TRUE(write());
  EXPECT_EQ(Published().back().ctx.Deadline(), start + 60s);
  time_.Advance(1ms);
  ASSERT_TRUE(write());
  const utils::Context last = Published().back().ctx;
  EXPECT_EQ(last.Deadline(), start + 61s);
  // The last context was made at 1 s and ends at 61 s. This step stops one millisecond short of
  // that, and the next one reaches it.
  time_.Advance(59999ms);
  EXPECT_FALSE(last.Done());
  time_.Advance(1ms);
  ASSERT_TRUE(last.Done());
  EXPECT_EQ(last.Err()->Text(), "context deadline exceeded");

  // The bus error must reach the caller with its text unchanged.
  bus_->FailPublish(utils::Error("bus down"));
  auto r = host_->WritePoints({}, OnePoint("t1", "dev1", {{Tag("a"), Value::Int(1)}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bus down");
}

TEST_F(PointsTest, ConcurrentWriters) {
  auto temp = Tag("temp");
  // Readings run from 0 to 299, so no difference leaves the band of 1000 and none is replaced. The
  // delta condition is there to make the writers use the stored previous values concurrently.
  temp.Range = entity::Range{.Method = "valid",
                             .Conditions = std::vector{Cond("delta", "range", -1000, 1000)},
                             .Active = "latest"};
  constexpr int kThreads = 4, kPoints = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even steps write the thread's own device, odd steps the shared one, so both separate and
      // contended cache entries are exercised.
      for (int i = 0; i < kPoints; ++i) {
        // Every thread writes its own device and a device shared by all.
        std::string device = i % 2 ? "shared" : "dev" + std::to_string(t);
        auto r = host_->WritePoints(
            {}, OnePoint("t1", device, {{temp, Value::Int(i)}, {Tag("n"), Value::Int(t)}}));
        EXPECT_TRUE(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto pubs = Published();
  // 4 threads with 300 points each give 1200 publications; a lost or doubled one changes the
  // count.
  ASSERT_EQ(pubs.size(), size_t(kThreads * kPoints));
  for (const auto& p : pubs) {
    auto doc = json::Parse(p.payload);
    ASSERT_TRUE(doc) << p.payload;
    double v;
    int64_t n;
    // The getter returns an error code that is zero on success, so false means that the number was
    // read.
    EXPECT_FALSE((*doc)["fields"]["temp"].get_double().get(v)) << p.payload;
    EXPECT_FALSE((*doc)["fields"]["n"].get_int64().get(n)) << p.payload;
  }
  for (int t = 0; t < kThreads; ++t) {
    // A thread's own device gets the even steps only, and the last even number below 300 is 298.
    EXPECT_EQ(host_->CachedValue("t1__dev" + std::to_string(t) + "__temp"), kPoints - 2);
  }
  // Which thread writes the shared device last depends on scheduling, so only the presence of a
  // value is checked.
  EXPECT_TRUE(host_->CachedValue("t1__shared__temp"));
}

}  // namespace
}  // namespace hosttest
