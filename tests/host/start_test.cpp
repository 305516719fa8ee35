// The host's side of a start request: the log level, the group id and the device-to-table caches,
// all left alone by a configuration that does not decode.
#include <map>
#include <set>

#include "host_fixture.h"

namespace hosttest {
namespace {

using StartTest = HostTest;

// Turns success into "ok" and a failure into its message, so one string comparison covers both and
// a failed check prints the error itself.
std::string Text(const utils::Result<void>& r) { return r ? "ok" : r.error().Text(); }

TEST_F(StartTest, FillsTheCachesLevelAndGroupAndKeepsThemOnABadConfiguration) {
  logger::SetLevel(5);
  const std::string good =
      R"({"id":"i1","debug":false,"groupId":"g7","tables":[
           {"id":"A","devices":[{"id":"d1"},{"id":"d2"},{"id":"d2"}]},
           {"id":"B","devices":[{"id":"d1"}]}]})";
  ASSERT_EQ(Text(host_->ApplyStart(good)), "ok");
  EXPECT_FALSE(logger::Default().Enabled(logger::Level::Debug));
  EXPECT_EQ(host_->GroupID(), "g7");
  // Kept for the loop below, where each refused document must leave the host returning these same
  // tables.
  auto t = host_->Tables();
  // d1 is listed under A and then B: the single-table cache keeps the later one, B, while the set
  // keeps both. d2 appears twice under A, and the set holds A once.
  EXPECT_EQ(t->cacheConfig.at("d1"), "B");
  EXPECT_EQ(t->cacheConfigNum.at("d1"), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(t->cacheConfig.at("d2"), "A");
  EXPECT_EQ(t->cacheConfigNum.at("d2"), (std::set<std::string>{"A"}));

  // The last two documents carry a valid empty table list, so a host that applied the parts it
  // could decode would lose d1 and d2.
  const struct {
    const char* name;
    const char* config;
  } bad[] = {
      {"not JSON", "{not json"},
      {"a wrong type fails the whole document", R"({"groupId":5,"tables":[]})"},
      {"debug of the wrong type", R"({"debug":"yes","tables":[]})"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(Text(host_->ApplyStart(c.config)), "ok");
    EXPECT_EQ(host_->Tables(), t);
    EXPECT_FALSE(logger::Default().Enabled(logger::Level::Debug));
    EXPECT_EQ(host_->GroupID(), "g7");
  }
  EXPECT_EQ(Text(host_->ApplyStart(R"({"groupId":5})")),
            "json: cannot unmarshal number 5 into field Instance.groupId of type string");
}

TEST_F(StartTest, ConfigurationCases) {
  struct Case {
    const char* name;
    const char* config;
    // Each device's last listed table; the next field holds the set of tables it is listed under.
    std::map<std::string, std::string> last;
    std::map<std::string, std::set<std::string>> all;
    bool debugAfter;
  };
  // The order matters, because the cases share one host and debugAfter builds on the case before:
  // the first turns debug on, an absent or null value keeps it on, the fourth turns it off and the
  // fifth leaves it off.
  const Case cases[] = {
      {"device under A then B",
       R"({"debug":true,"tables":[
          {"id":"A","devices":[{"id":"x"}]},{"id":"B","devices":[{"id":"x"}]}]})",
       {{"x", "B"}},
       {{"x", {"A", "B"}}},
       true},
      {"device twice under A; debug absent keeps the level",
       R"({"tables":[{"id":"A","devices":[{"id":"x"},{"id":"x"}]}]})",
       {{"x", "A"}},
       {{"x", {"A"}}},
       true},
      {"empty tables", R"({"debug":null,"tables":[]})", {}, {}, true},
      {"no tables", R"({"debug":false})", {}, {}, false},
      {"tables without devices",
       R"({"tables":[{"id":"A"},{"id":"B","devices":null}]})",
       {},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Text(host_->ApplyStart(c.config)), "ok");
    auto t = host_->Tables();
    std::map<std::string, std::string> last(t->cacheConfig.begin(), t->cacheConfig.end());
    std::map<std::string, std::set<std::string>> all(t->cacheConfigNum.begin(),
                                                     t->cacheConfigNum.end());
    // Each start replaces the caches instead of merging: x has {A, B} after the first case, only
    // {A} after the second, and is gone after the third.
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(all, c.all);
    EXPECT_EQ(logger::Default().Enabled(logger::Level::Debug), c.debugAfter);
  }
  // An empty or absent group id leaves the group alone.
  EXPECT_EQ(host_->GroupID(), "");
}

}  // namespace
}  // namespace hosttest
