/*
 * Table-driven checks of how a tag turns a raw reading into a value, and of how range rules then
 * accept, replace or drop that value. Results of convert::Value are compared as decimal text, so
 * scaling, rounding and multiplying are checked digit for digit. For convert::Range, small
 * builders assemble the rules, and one runner turns optional doubles into decimals, makes the call
 * and compares the whole result. The cases follow the path a rule takes: two plain bounds, or a
 * method whose conditions describe either the good values or the bad ones. A previous reading is
 * an input of its case, so no state passes between cases.
 */
#include "convert/convert_tag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace {

using convert::Decimal;
using convert::RangeResult;
using entity::Range;
using entity::RangeCondition;
using entity::Tag;
using entity::TagValue;

// Converts to an empty optional of whatever type is expected, so the same word serves for a
// missing range, reading or bound in the tables.
constexpr std::nullopt_t none = std::nullopt;

// FromFloat64 gives an empty optional for NaN and infinities, and this dereferences it unchecked,
// so pass finite numbers only.
Decimal D(double v) { return *Decimal::FromFloat64(v); }

// Builds the text for a failed comparison. An absent number prints as <nil>, which keeps it apart
// from a real 0.
std::string Show(const RangeResult& r) {
  auto opt = [](const std::optional<double>& v) {
    return v ? std::to_string(*v) : std::string("<nil>");
  };
  return "{new:" + opt(r.newValue) + " raw:" + opt(r.rawValue) + " type:" + r.invalidType +
         " save:" + (r.isSave ? "true" : "false") + "}";
}

// The expected order is clamp to the raw range, scale, round, then multiply. A reading of 12 in
// 4..20 gives (12 - 4) / 16 * 100 = 50, while 0 is first clamped to 4 and so gives 0. With Fixed 1
// and Mod 0.5, 1.25 becomes 1.3 and then 0.65; multiplying first would give 0.625, which rounds to
// 0.6.
TEST(ValueTest, ScalingRoundingMultiplier) {
  auto tv = [](std::optional<double> minRaw, std::optional<double> maxRaw,
               std::optional<double> minValue, std::optional<double> maxValue) {
    // The lambda takes the raw bounds first, but TagValue is filled by position with the value
    // bounds first. Swapping either order still compiles and silently exchanges the two ranges.
    return TagValue{minValue, maxValue, minRaw, maxRaw};
  };
  // Scaling is skipped when a bound is missing or the raw range has no width: with raw 5..5 the
  // reading 7 is clamped to 5 and returned, as there is no width to divide by. A lone minRaw still
  // clamps, so -3 becomes 0. A value range may run downwards: 2.5 of 0..10 onto 100..0 gives 100 -
  // 25 = 75.
  struct Case {
    const char* name;
    Tag tag;
    double reading;
    // Held as text so the decimal result must match exactly. In doubles 3 * 0.1 is
    // 0.30000000000000004, whereas the case expects "0.3".
    const char* want;
  } cases[] = {
      {"no rules", Tag{}, 2.675, "2.675"},
      {"raw 4..20 onto 0..100", Tag{.TagValue = tv(4, 20, 0, 100)}, 12, "50"},
      {"below raw range clamps", Tag{.TagValue = tv(4, 20, 0, 100)}, 0, "0"},
      {"above raw range clamps", Tag{.TagValue = tv(4, 20, 0, 100)}, 30, "100"},
      {"empty raw range gives clamped", Tag{.TagValue = tv(5, 5, 0, 100)}, 7, "5"},
      {"only minRaw, below", Tag{.TagValue = tv(0, none, none, none)}, -3, "0"},
      {"only minRaw, inside", Tag{.TagValue = tv(0, none, none, none)}, 3, "3"},
      {"value range missing a bound", Tag{.TagValue = tv(4, 20, 0, none)}, 12, "12"},
      {"division to 16 places", Tag{.TagValue = tv(0, 3, 0, 1)}, 1, "0.3333333333333333"},
      {"inverted value range", Tag{.TagValue = tv(0, 10, 100, 0)}, 2.5, "75"},
      {"fixed 2 of 2.675", Tag{.Fixed = 2}, 2.675, "2.68"},
      {"fixed 2 of -2.675", Tag{.Fixed = 2}, -2.675, "-2.68"},
      {"fixed -1 of 1234", Tag{.Fixed = -1}, 1234, "1230"},
      {"fixed -1 of 1235", Tag{.Fixed = -1}, 1235, "1240"},
      {"round before mod", Tag{.Fixed = 1, .Mod = 0.5}, 1.25, "0.65"},
      {"fixed 1 mod 10 of 25", Tag{.Fixed = 1, .Mod = 10}, 25, "250"},
      {"mod exact", Tag{.Mod = 0.1}, 3, "0.3"},
      {"non-finite mod ignored", Tag{.Mod = HUGE_VAL}, 3, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert::Value(c.tag, D(c.reading)).String(), c.want);
  }
}

// The "range" condition reads lo and hi; "greater" and "less" read value. Setting def marks the
// condition whose limits supply the replacement for "boundary", and label is what a match reports
// under the "invalid" method.
RangeCondition Cond(std::string mode, std::string cond, std::optional<double> lo,
                    std::optional<double> hi, std::optional<double> value, bool def = false,
                    std::string label = "") {
  return RangeCondition{std::move(mode), std::move(cond), lo, hi, value, def, std::move(label)};
}

// Leaves MinValue and MaxValue unset, because setting both would select the simple form and bypass
// the method and its conditions.
Range Rules(std::string method, std::vector<RangeCondition> conds, std::string active,
            std::string action = "", std::optional<double> fixedValue = none) {
  Range r;
  r.Method = std::move(method);
  r.Conditions = std::move(conds);
  r.Active = std::move(active);
  r.InvalidAction = std::move(action);
  r.FixedValue = fixedValue;
  return r;
}

// Builds the simple form, where two inclusive bounds decide and the result carries neither a label
// nor the save flag.
Range Simple(double lo, double hi, std::string active, std::optional<double> fixedValue = none) {
  Range r;
  r.MinValue = lo;
  r.MaxValue = hi;
  r.Active = std::move(active);
  r.FixedValue = fixedValue;
  // Method and conditions are ignored while both bounds are set.
  r.Method = "invalid";
  // A decoy that would match any reading above -1e9. If the method were consulted by mistake, the
  // result would carry the label "x" and the case would fail.
  r.Conditions = std::vector{Cond("number", "greater", none, none, -1e9, false, "x")};
  return r;
}

// The table rows fill this by position: rule, previous value, reading, then the expected new
// value, raw value, label and save flag.
struct RangeCase {
  const char* name;
  std::optional<Range> range;
  std::optional<double> prev;
  std::optional<double> reading;
  RangeResult want;
};

// Calls convert::Range once for each case and compares all four result fields together, so an
// unexpected raw value or flag fails a case even when the new value is right.
void RunRange(const std::vector<RangeCase>& cases) {
  for (const auto& c : cases) {
    // A mismatch does not stop the loop, so the trace is what ties a failure to its case.
    SCOPED_TRACE(c.name);
    // Both stay empty unless the case supplies a number. An absent previous value must not turn
    // into 0, since a delta against 0 can be computed while a delta against nothing cannot.
    std::optional<Decimal> prev, reading;
    if (c.prev) prev = D(*c.prev);
    if (c.reading) reading = D(*c.reading);
    RangeResult got = convert::Range(c.range, prev, reading);
    EXPECT_EQ(got, c.want) << "got " << Show(got) << " want " << Show(c.want);
  }
}

// Without a reading nothing comes out, even if a previous value exists. One bound alone does not
// make a simple form, so -50 passes a lone minimum of 0. Method names are case-sensitive: "Valid"
// is unknown, and the reading passes with the save flag off.
TEST(RangeTest, NoReadingOrNoRules) {
  RunRange({
      {"no reading", Simple(0, 100, "boundary"), 1, none, {none, none, "", false}},
      {"no range", none, 5, 7, {7, none, "", false}},
      {"only minValue, no method", Range{.MinValue = 0}, none, -50, {-50, none, "", false}},
      {"unknown method", Rules("Valid", {}, "discard"), none, 3, {3, none, "", false}},
  });
}

// Unusable settings differ here from the method form: "fixed" without a number and an unknown
// Active let the reading through, while "latest" without a previous value yields nothing. The
// comparison is made in decimal, so 0.30000000000000004 lies above a bound of 0.3.
TEST(RangeTest, SimpleForm) {
  RunRange({
      {"boundary above", Simple(0, 100, "boundary"), none, 120, {100, none, "", false}},
      {"boundary below", Simple(0, 100, "boundary"), none, -5, {0, none, "", false}},
      {"boundary inside", Simple(0, 100, "boundary"), none, 50, {50, none, "", false}},
      {"upper bound included", Simple(0, 100, "discard"), none, 100, {100, none, "", false}},
      {"latest without previous", Simple(0, 100, "latest"), none, 120, {none, none, "", false}},
      {"latest with previous", Simple(0, 100, "latest"), 42, 120, {42, none, "", false}},
      {"fixed without fixedValue", Simple(0, 100, "fixed"), none, 120, {120, none, "", false}},
      {"fixed with fixedValue", Simple(0, 100, "fixed", -1), none, 120, {-1, none, "", false}},
      {"discard", Simple(0, 100, "discard"), 1, 120, {none, none, "", false}},
      {"other active passes", Simple(0, 100, "Boundary"), none, 120, {120, none, "", false}},
      {"decimal comparison",
       Simple(0, 0.3, "discard"),
       none,
       0.30000000000000004,
       {none, none, "", false}},
  });
}

// A reading is good when some condition matches, and Active applies when none does. The save flag
// is set throughout, whatever the action; the "save" action instead adds the original reading as
// the raw value once the reading has failed the conditions.
TEST(RangeTest, MethodValid) {
  // Has no default mark, so "boundary" finds no limit to use and 150 yields nothing.
  auto num0to100 = std::vector{Cond("number", "range", 0, 100, none)};
  // Rate bounds are percentages of the previous value. From 100 to 120 is +20, above 10, so the
  // replacement is 100 + 10% = 110. With no previous value, or a previous 0, there is no rate, and
  // "boundary" lets the reading pass.
  auto rate10 = std::vector{Cond("rate", "range", -10, 10, none, true)};
  // Delta is the reading minus the previous value. From 10 to 30 is 20, which is not less than 5,
  // so the replacement is 10 + 5 = 15.
  auto delta5 = std::vector{Cond("delta", "less", none, none, 5, true)};
  RunRange({
      {"no conditions", Rules("valid", {}, "discard"), none, 3, {3, none, "", true}},
      {"absent conditions",
       [] {
         Range r = Rules("valid", {}, "discard");
         // Rules stores an empty list, so it takes a reset to test a list that is absent; both are
         // expected to let the reading pass.
         r.Conditions.reset();
         return r;
       }(),
       none,
       3,
       {3, none, "", true}},
      {"invalid, discard and save",
       Rules("valid", num0to100, "discard", "save"),
       none,
       150,
       {none, 150, "", true}},
      {"valid at bound",
       Rules("valid", num0to100, "discard", "save"),
       none,
       100,
       {100, none, "", true}},
      {"rate boundary above", Rules("valid", rate10, "boundary"), 100, 120, {110, none, "", true}},
      {"rate boundary below", Rules("valid", rate10, "boundary"), 100, 85, {90, none, "", true}},
      {"rate inside", Rules("valid", rate10, "boundary"), 100, 105, {105, none, "", true}},
      {"rate without previous passes",
       Rules("valid", rate10, "boundary"),
       none,
       500,
       {500, none, "", true}},
      {"rate with previous zero passes",
       Rules("valid", rate10, "boundary"),
       0,
       500,
       {500, none, "", true}},
      {"delta less boundary", Rules("valid", delta5, "boundary"), 10, 30, {15, none, "", true}},
      {"delta less matches", Rules("valid", delta5, "boundary"), 10, 12, {12, none, "", true}},
      {"rate only, no previous, latest",
       Rules("valid", rate10, "latest", "save"),
       none,
       77,
       {77, 77, "", true}},
      {"latest with previous", Rules("valid", num0to100, "latest"), 12, 150, {12, none, "", true}},
      {"delta only, no previous, discard",
       Rules("valid", delta5, "discard"),
       none,
       1,
       {none, none, "", true}},
      {"fixed", Rules("valid", num0to100, "fixed", "", 7), none, 150, {7, none, "", true}},
      {"fixed without value",
       Rules("valid", num0to100, "fixed"),
       none,
       150,
       {none, none, "", true}},
      {"boundary without default",
       Rules("valid", num0to100, "boundary"),
       none,
       150,
       {none, none, "", true}},
      {"other active", Rules("valid", num0to100, "keep", "save"), none, 150, {none, 150, "", true}},
      {"labels never set",
       Rules("valid", {Cond("number", "less", none, none, 0, true, "L")}, "discard"),
       none,
       5,
       {none, none, "", true}},
      {"first match wins, later ones not needed",
       Rules("valid",
             {Cond("number", "greater", none, none, 10), Cond("bogus", "range", 0, 1, none)},
             "discard"),
       none,
       50,
       {50, none, "", true}},
  });
}

// The replacement is the limit that was crossed, converted back to a reading. For a rate above 50
// with previous 10, the reading 11 is only +10%, so the result is 10 * 1.5 = 15. A missing limit,
// an unknown condition or an unknown mode gives no replacement. With two defaults the last one
// wins: 30 against 0..10 and 0..20 becomes 20.
TEST(RangeTest, BoundaryReplacements) {
  // The "save" action makes each case built here also show the original reading as the raw value,
  // including the delta case that passes for want of a previous value.
  auto valid = [](RangeCondition c) { return Rules("valid", {c}, "boundary", "save"); };
  RunRange({
      {"number range below",
       valid(Cond("number", "range", 0, 10, none, true)),
       none,
       -1,
       {0, -1, "", true}},
      {"number range above",
       valid(Cond("number", "range", 0, 10, none, true)),
       none,
       11,
       {10, 11, "", true}},
      {"number greater",
       valid(Cond("number", "greater", none, none, 50, true)),
       none,
       20,
       {50, 20, "", true}},
      {"number less no value",
       valid(Cond("number", "less", none, none, none, true)),
       none,
       20,
       {none, 20, "", true}},
      {"number range one bound",
       valid(Cond("number", "range", 0, none, none, true)),
       none,
       -1,
       {none, -1, "", true}},
      {"delta range above",
       valid(Cond("delta", "range", -1, 1, none, true)),
       10,
       15,
       {11, 15, "", true}},
      {"delta range below",
       valid(Cond("delta", "range", -1, 1, none, true)),
       10,
       5,
       {9, 5, "", true}},
      {"delta without previous passes",
       valid(Cond("delta", "range", -1, 1, none, true)),
       none,
       5,
       {5, 5, "", true}},
      {"rate greater",
       valid(Cond("rate", "greater", none, none, 50, true)),
       10,
       11,
       {15, 11, "", true}},
      {"rate range decimal",
       valid(Cond("rate", "range", -0.1, 0.1, none, true)),
       0.3,
       1,
       {0.3003, 1, "", true}},
      {"unknown condition",
       valid(Cond("number", "between", 0, 1, none, true)),
       none,
       5,
       {none, 5, "", true}},
      {"unknown mode skipped and no replacement",
       valid(Cond("absolute", "range", 0, 1, none, true)),
       none,
       0.5,
       {none, 0.5, "", true}},
      {"last default counts",
       Rules(
           "valid",
           {Cond("number", "range", 0, 10, none, true), Cond("number", "range", 0, 20, none, true)},
           "boundary"),
       none,
       30,
       {20, none, "", true}},
  });
}

// Here a match means the reading is bad, and the first matching condition gives the label. Without
// a previous value the delta condition is skipped, so 50 is reported as "positive" and not "jump".
// From 100 to 40 is a rate of -60, below -50, so "drop" applies and the previous 100 is returned.
TEST(RangeTest, MethodInvalid) {
  // Defines no default, and "boundary" is expected to yield no value under this method. The
  // comparison is strict and 999 stays below it, so that case has no label and no raw value
  // despite "save".
  auto over1000 = std::vector{Cond("number", "greater", none, none, 1000, false, "too big")};
  RunRange({
      {"latest save label",
       Rules("invalid", over1000, "latest", "save"),
       12,
       5000,
       {12, 5000, "too big", true}},
      {"not matched", Rules("invalid", over1000, "latest", "save"), 12, 999, {999, none, "", true}},
      {"latest without previous",
       Rules("invalid", over1000, "latest"),
       none,
       5000,
       {5000, none, "too big", true}},
      {"boundary gives nothing",
       Rules("invalid", over1000, "boundary", "save"),
       12,
       5000,
       {none, 5000, "too big", true}},
      {"discard", Rules("invalid", over1000, "discard"), 12, 5000, {none, none, "too big", true}},
      {"fixed", Rules("invalid", over1000, "fixed", "", -1), 12, 5000, {-1, none, "too big", true}},
      {"fixed without value",
       Rules("invalid", over1000, "fixed"),
       12,
       5000,
       {none, none, "too big", true}},
      {"no conditions", Rules("invalid", {}, "discard"), none, 1, {1, none, "", true}},
      {"first matching label",
       Rules("invalid",
             {Cond("delta", "greater", none, none, 5, false, "jump"),
              Cond("number", "greater", none, none, 0, false, "positive")},
             "discard"),
       none,
       50,
       {none, none, "positive", true}},
      {"rate operand",
       Rules("invalid", {Cond("rate", "less", none, none, -50, false, "drop")}, "latest"),
       100,
       40,
       {100, none, "drop", true}},
  });
}

TEST(RangeTest, ResultsBeyondFloatRangeAreInfiniteNotFatal) {
  Tag tag{.Mod = 10};
  // The product 1.7e309 is fine as a decimal but exceeds the largest double, about 1.8e308, so it
  // becomes infinite only when Range converts it for the result.
  Decimal v = convert::Value(tag, D(1.7e308));
  RangeResult r = convert::Range(none, none, v);
  // Stops the test here on failure, because the lines below dereference the optional.
  ASSERT_TRUE(r.newValue.has_value());
  EXPECT_TRUE(std::isinf(*r.newValue));
  // Such a value comes back as a previous value: it has no decimal and counts as absent.
  EXPECT_FALSE(Decimal::FromFloat64(*r.newValue).has_value());
}

}  // namespace
