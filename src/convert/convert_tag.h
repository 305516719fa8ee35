// Tag value conversion: the rules that turn a device reading into the value stored for a tag.
//
//   convert::Decimal v = convert::Value(tag, raw);          // scale, round, multiply
//   convert::RangeResult r = convert::Range(tag.Range, prev, v);
//   if (r.newValue) publish(*r.newValue);                  // absent: nothing is published
//   if (r.isSave && r.newValue) prev = *r.newValue;
//
// All arithmetic is decimal; only the results of Range are floats. Both operations are pure
// functions, safe to call from any number of threads, and report no errors: every division they
// make has a divisor known not to be zero.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "convert/decimal.h"
#include "entity/entity.h"

namespace convert {

// Values of the range rule enumerations (compared exactly; any other text matches none).
namespace method {
inline constexpr std::string_view kValid = "valid";      // conditions list valid readings
inline constexpr std::string_view kInvalid = "invalid";  // conditions list invalid readings
}  // namespace method
namespace mode {
inline constexpr std::string_view kNumber = "number";  // operand: the reading
inline constexpr std::string_view kDelta = "delta";    // operand: reading - previous
inline constexpr std::string_view kRate = "rate";      // operand: change in percent of previous
}  // namespace mode
namespace condition {
inline constexpr std::string_view kRange = "range";  // minValue <= d <= maxValue
inline constexpr std::string_view kGreater = "greater";
inline constexpr std::string_view kLess = "less";
}  // namespace condition
namespace active {
inline constexpr std::string_view kFixed = "fixed";        // publish fixedValue
inline constexpr std::string_view kLatest = "latest";      // publish the previous value
inline constexpr std::string_view kDiscard = "discard";    // publish nothing
inline constexpr std::string_view kBoundary = "boundary";  // publish a bound of the rules
}  // namespace active
namespace invalid_action {
inline constexpr std::string_view kSave = "save";  // keep the invalid reading beside
}  // namespace invalid_action

struct RangeResult {
  std::optional<double> newValue;  // value to publish; absent: nothing is published
  std::optional<double> rawValue;  // the invalid reading kept beside it
  std::string invalidType;         // invalidity label; empty: none
  bool isSave = false;             // newValue becomes the tag's previous value
  friend bool operator==(const RangeResult&, const RangeResult&) = default;
};

// Maps a raw reading onto the tag's engineering scale: clamp into [minRaw, maxRaw], scale
// linearly onto [minValue, maxValue] (when all four are set and the raw range is not empty),
// round to `fixed` places, multiply by `mod`. The scaling takes the clamped reading, so results
// stay inside the value range. A float setting that is not finite counts as not set.
Decimal Value(const entity::Tag& tagTemp, const Decimal& raw);

// Decides what is published for a converted reading against the tag's range rules and the
// previous value. The result value may be infinite when the decimal lies beyond the float range;
// a caller that publishes or stores it must check.
RangeResult Range(const std::optional<entity::Range>& tagRange,
                  const std::optional<Decimal>& preVal, const std::optional<Decimal>& raw);

// The two condition forms behind Range ("valid" and "invalid" methods). conditions() never sets
// invalidType.
RangeResult conditions(const entity::Range& tagRange, const std::optional<Decimal>& preVal,
                       const std::optional<Decimal>& raw);
RangeResult invalidConditions(const entity::Range& tagRange, const std::optional<Decimal>& preVal,
                              const std::optional<Decimal>& raw);

}  // namespace convert
