/*
 * Checks how a JSON document becomes the device list that the gateway driver works from. The text
 * is decoded into a RavoConf, models2Devices then resolves the devices under their tables with
 * inherited settings, tags and commands, and initDevicesMap groups the result by gateway.
 * ModelTest replaces the default logger in SetUp with one that writes JSON lines into a
 * MemorySink, and puts the saved logger back in TearDown, so a test can read what the code under
 * test logged. The logger is shared by the process, so the order of save, replace and restore
 * matters.
 */
#include "ravo/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace {

// Collects the lines of the default logger while a test runs.
class MemorySink : public logger::Sink {
 public:
  // The line is a view, so the sink stores a copy of its text. The lock lets code on another
  // thread log while a test reads.
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Returns a copy taken under the lock, which stays unchanged while further lines arrive.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ModelTest : public ::testing::Test {
 protected:
  // The current default logger is saved before it is replaced. In the other order TearDown would
  // restore the sink's own logger, and later tests would log into it.
  void SetUp() override {
    saved_ = logger::Default();
    sink_ = std::make_shared<MemorySink>();
    logger::SetDefault(logger::NewLogger(logger::Config{.Level = 5, .Format = "json"}, sink_));
  }
  void TearDown() override { logger::SetDefault(saved_); }

  // A failed decode marks the test as failed but does not stop it: the caller goes on with an
  // empty RavoConf. That is why tests assert a size or use at() before they look at elements.
  model::RavoConf Decode(std::string_view text) {
    auto conf = json::Decode<model::RavoConf>(text);
    EXPECT_TRUE(conf.has_value()) << (conf ? "" : conf.error().Text());
    return conf ? *conf : model::RavoConf{};
  }

  logger::Logger saved_;
  std::shared_ptr<MemorySink> sink_;
};

// The pointer points into the given vector, so it holds only while that vector is alive and
// unchanged. A missing id gives nullptr.
const model::Tag* FindTag(const std::vector<model::Tag>& tags, std::string_view id) {
  auto it = std::find_if(tags.begin(), tags.end(), [&](const model::Tag& t) { return t.ID == id; });
  return it == tags.end() ? nullptr : &*it;
}

// The document mixes spellings such as "ID" and "id" or "IP" for ip, and all of them must land in
// the same fields. Numbers in params become Float64 even when written without a fraction, as 10 is
// here.
TEST_F(ModelTest, ReadsDocumentWithKeysWithoutRegardToCase) {
  auto conf = Decode(R"({"ID":"i1","driverType":"ravo","Device":{"settings":{"IP":"10.0.0.5",
      "port":1883,"TableId":"x"}},"tables":[{"id":"t1","device":{"tags":[{"id":"a","name":"A",
      "fixed":2,"varId":5}],"commands":[{"id":"c1","ops":[{"id":3,"param":"v","value":"1"}],
      "params":{"v":10,"s":"ON"}}]},"devices":[{"id":"d1","device":{"settings":{"uid":"7"}}}]}]})");
  EXPECT_EQ(conf.ID, "i1");
  EXPECT_EQ(conf.Device.Settings.Ip, "10.0.0.5");
  EXPECT_EQ(conf.Device.Settings.Port, 1883);
  EXPECT_EQ(conf.Device.Settings.TableId, "x");
  ASSERT_EQ(conf.Tables.size(), 1u);
  const auto& tag = conf.Tables[0].DeviceConfig.Tags.at(0);
  EXPECT_EQ(tag.ID, "a");
  EXPECT_EQ(tag.Fixed, 2);
  EXPECT_EQ(tag.VarId, 5);
  const auto& cmd = conf.Tables[0].DeviceConfig.Commands.at(0);
  EXPECT_EQ(cmd.Ops.at(0).Id, 3);
  EXPECT_EQ(cmd.Params.at("v"), utils::Value::Float64(10));
  EXPECT_EQ(cmd.Params.at("s"), utils::Value::String("ON"));
  EXPECT_EQ(conf.Tables[0].Devices.at(0).DeviceConfig.Settings.Uid, "7");
}

// Each document has a single value of the wrong JSON type, at various depths: a quoted port, a
// fractional varId, a quoted fixed, an object for the tables array and a numeric uid. None may be
// converted or skipped, so the decode as a whole has to fail.
TEST_F(ModelTest, WrongJsonTypeFailsTheWholeDocument) {
  for (
      std::string_view doc : {
          R"({"tables":[{"id":"t1","devices":[{"id":"d","device":{"settings":{"port":"1883"}}}]}]})",
          R"({"tables":[{"id":"t1","device":{"tags":[{"id":"a","varId":1.5}]}}]})",
          R"({"tables":[{"id":"t1","device":{"tags":[{"id":"a","fixed":"2"}]}}]})",
          R"({"tables":{"id":"t1"}})",
          R"({"device":{"settings":{"uid":7}}})",
      }) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(json::Decode<model::RavoConf>(doc).has_value());
  }
}

// Comparing the whole text fixes the order of the keys as well as their values. Unset optional
// rules are written as null instead of being left out.
TEST_F(ModelTest, TagWritesSharedKeysInlineThenVarId) {
  model::Tag t;
  t.ID = "t1";
  t.VarId = 4;
  EXPECT_EQ(
      json::Encode(t).value(),
      R"({"id":"t1","name":"","tagValue":null,"fixed":null,"mod":null,"range":null,"varId":4})");
}

// The nearest level wins: d1 takes username "tu" from its table over "u" of the instance, and d2's
// own port 1884 beats 1883. The uid stays out of this, so d1 has an empty one although the
// instance says "99".
TEST_F(ModelTest, SettingsInheritFromInstanceAndTableButUidNever) {
  auto conf = Decode(R"({
    "device":{"settings":{"ip":"10.0.0.5","port":1883,"gatewaySn":"GW","username":"u",
                          "password":"p","uid":"99"}},
    "tables":[
      {"id":"t0","devices":[]},
      {"id":"t1","device":{"settings":{"username":"tu"}},"devices":[
        {"id":"d1","table":"other"},
        {"id":"d2","device":{"settings":{"port":1884,"password":"dp","uid":"7"}}}]}]})");
  auto devices = model::models2Devices(utils::Context::Background(), conf);
  ASSERT_EQ(devices.size(), 2u);

  const auto& s1 = devices[0].DeviceConfig.Settings;
  // The table that holds the device decides, not the "other" written in the device itself.
  EXPECT_EQ(devices[0].Table, "t1");
  EXPECT_EQ(s1.TableId, "t1");
  EXPECT_EQ(s1.Ip, "10.0.0.5");
  EXPECT_EQ(s1.Port, 1883);
  EXPECT_EQ(s1.GatewaySn, "GW");
  EXPECT_EQ(s1.Username, "tu");
  EXPECT_EQ(s1.Password, "p");
  EXPECT_EQ(s1.Uid, "");

  const auto& s2 = devices[1].DeviceConfig.Settings;
  EXPECT_EQ(s2.Port, 1884);
  EXPECT_EQ(s2.Password, "dp");
  EXPECT_EQ(s2.Uid, "7");

  auto lines = sink_->Lines();
  // Table t0 has no devices. It adds nothing to the list and leaves one warning.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("合并设备表:表=t0中无设备"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
}

// Tags and commands follow different rules. Tags are joined, so "extra" has 2 from the table plus
// 1 of its own, 3 in total; its own command list replaces the table's, so "own" is the single
// command left.
TEST_F(ModelTest, TagsAndCommandsComeFromTheTableWhenTheDeviceHasNone) {
  auto conf = Decode(R"({"tables":[{"id":"t1","device":{
      "tags":[{"id":"t1","varId":1},{"id":"t2","varId":2}],
      "commands":[{"id":"table-cmd"}]},
    "devices":[{"id":"plain"},
               {"id":"extra","device":{"tags":[{"id":"t3","varId":3}],"commands":[{"id":"own"}]}}]}]})");
  auto devices = model::models2Devices(utils::Context::Background(), conf);
  ASSERT_EQ(devices.size(), 2u);

  const model::Device& plain = devices[0];
  EXPECT_EQ(plain.Tags().size(), 2u);
  EXPECT_TRUE(FindTag(plain.Tags(), "t1") && FindTag(plain.Tags(), "t2"));
  ASSERT_EQ(plain.Commands().size(), 1u);
  EXPECT_EQ(plain.Commands()[0].Id, "table-cmd");
  // Each tag's text is rendered once, in the order of the tags.
  ASSERT_EQ(plain.TagTexts().size(), 2u);
  EXPECT_NE(plain.TagTexts()[0].find(plain.Tags()[0].ID), std::string::npos);

  const model::Device& extra = devices[1];
  EXPECT_EQ(extra.Tags().size(), 3u);
  EXPECT_TRUE(FindTag(extra.Tags(), "t3"));
  ASSERT_EQ(extra.Commands().size(), 1u);
  EXPECT_EQ(extra.Commands()[0].Id, "own");
}

// The device's t1 stays the base, even where its name and varId are empty or zero. Rules it lacks
// (fixed, tagValue) come from the table, while its own mod 10 beats the table's 3. Both t9 tags
// collapse into one, which makes 2 results from 4 inputs.
TEST_F(ModelTest, TagsMergeKeepsTheDeviceTagAndBorrowsMissingRules) {
  auto table = json::Decode<model::Tag>(R"({"id":"t1","name":"Temp","fixed":2,"varId":5,"mod":3,
      "tagValue":{"minValue":0}})");
  auto dev = json::Decode<model::Tag>(R"({"id":"t1","mod":10})");
  auto dupEarly = json::Decode<model::Tag>(R"({"id":"t9","varId":1})");
  auto dupLate = json::Decode<model::Tag>(R"({"id":"t9","varId":2})");
  ASSERT_TRUE(table && dev && dupEarly && dupLate);

  auto merged = model::tagsMerge({*table}, {*dev, *dupEarly, *dupLate});
  ASSERT_EQ(merged.size(), 2u);
  const model::Tag* t1 = FindTag(merged, "t1");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->Name, "");
  EXPECT_EQ(t1->VarId, 0);  // answers to gateway variable 0, not the table's 5
  EXPECT_EQ(t1->Fixed, 2);
  EXPECT_EQ(t1->Mod, 10);
  ASSERT_TRUE(t1->TagValue.has_value());
  EXPECT_EQ(t1->TagValue->MinValue, 0.0);
  EXPECT_EQ(FindTag(merged, "t9")->VarId, 2);  // a later device tag replaces an earlier one
}

// The three parts of the key must stay separate. Port 18 with "832X" and port 1883 with "2X" would
// both read "18832X" if joined as text, and c and d would share a group. Five devices give 4
// groups, as a and e agree in all parts and keep their document order.
TEST_F(ModelTest, DevicesGroupByIpPortAndSerialNumber) {
  auto conf = Decode(R"({"tables":[{"id":"t","devices":[
      {"id":"a","device":{"settings":{"ip":"10.0.0.1","port":1883,"gatewaySn":"A1"}}},
      {"id":"b","device":{"settings":{"ip":"10.0.0.1","port":1883,"gatewaySn":"A2"}}},
      {"id":"c","device":{"settings":{"ip":"10.0.0.1","port":18,"gatewaySn":"832X"}}},
      {"id":"d","device":{"settings":{"ip":"10.0.0.1","port":1883,"gatewaySn":"2X"}}},
      {"id":"e","device":{"settings":{"ip":"10.0.0.1","port":1883,"gatewaySn":"A1"}}}]}]})");
  auto groups = model::initDevicesMap(model::models2Devices(utils::Context::Background(), conf));
  ASSERT_EQ(groups.size(), 4u);
  const auto& a1 = groups.at(model::GroupKey{"10.0.0.1", 1883, "A1"});
  ASSERT_EQ(a1.size(), 2u);
  EXPECT_EQ(a1[0].Id, "a");
  EXPECT_EQ(a1[1].Id, "e");
  EXPECT_EQ(groups.at(model::GroupKey{"10.0.0.1", 18, "832X"}).at(0).Id, "c");
}

// The same device id under two tables is not a duplicate: it gives two entries, in the order of
// the tables.
TEST_F(ModelTest, DeviceUnderTwoTablesIsResolvedTwice) {
  auto conf = Decode(R"({"tables":[{"id":"t1","devices":[{"id":"d"}]},
                                   {"id":"t2","devices":[{"id":"d"}]}]})");
  auto devices = model::models2Devices(utils::Context::Background(), conf);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].Table, "t1");
  EXPECT_EQ(devices[1].Table, "t2");
}

// The refused value could be a real password, so the error may name the field and the types but
// not the number. Both the device level and the instance level are tried, as their field paths
// differ; hence the check of just the start and the end of the text.
TEST(ModelSecrets, APasswordOfTheWrongTypeIsNotQuotedInTheError) {
  for (
      const char* doc : {
          R"({"tables":[{"id":"t","devices":[{"id":"a","device":{"settings":{"password":987654321}}}]}]})",
          R"({"device":{"settings":{"password":987654321}},"tables":[]})",
      }) {
    SCOPED_TRACE(doc);
    model::RavoConf conf;
    auto r = json::DecodeInto(doc, conf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().find("987654321"), std::string::npos) << r.error().Text();
    EXPECT_TRUE(r.error().Text().starts_with("json: cannot unmarshal number into field "))
        << r.error().Text();
    EXPECT_TRUE(r.error().Text().ends_with("password of type string")) << r.error().Text();
  }
  // Any other field still shows the number it refused.
  model::RavoConf conf;
  auto other = json::DecodeInto(R"({"device":{"settings":{"username":42}},"tables":[]})", conf);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Text().find("number 42 into"), std::string::npos) << other.error().Text();
}

}  // namespace
