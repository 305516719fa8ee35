/*
 * Turns a device reading into a tag value in two independent steps: scaling in decimal arithmetic,
 * then a decision on what to publish. The decision tries the plain limits first and falls back to
 * the condition list, where each condition picks an operand (reading, difference or percent
 * change) and tests it. When no condition accepts a reading, the default condition can supply a
 * replacement bound. Nothing is remembered between calls: the caller passes in the previous value
 * and uses isSave, which only the condition paths set, to decide whether to replace it.
 */
#include "convert/convert_tag.h"

namespace convert {

namespace {

// A float setting as a decimal; a setting that is absent or not finite counts as not set.
std::optional<Decimal> Setting(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  // The conversion goes through the shortest digits of the float, so a limit of 0.1 compares as
  // exactly 0.1 and not as its binary neighbour.
  return Decimal::FromFloat64(*v);
}

const Decimal& Hundred() {
  static const Decimal h = Decimal::FromInt64(100);
  return h;
}

const Decimal& One() {
  static const Decimal o = Decimal::FromInt64(1);
  return o;
}

// previous × (1 + percent ÷ 100)
double RateBound(const Decimal& pre, const Decimal& percent) {
  // Inverse of the percent operand: previous 200 and 10 percent give 200 × 1.1 = 220.
  return pre.Mul(One().Add(percent.Div(Hundred()))).ToFloat64();
}

// The operand of a condition, or nullopt when the condition is skipped.
std::optional<Decimal> Operand(const entity::RangeCondition& c,
                               const std::optional<Decimal>& preVal, const Decimal& raw) {
  if (c.Mode == mode::kNumber) return raw;
  if (c.Mode == mode::kDelta) {
    if (!preVal) return std::nullopt;
    return raw.Sub(*preVal);
  }
  if (c.Mode == mode::kRate) {
    // Decimal division by zero yields 0, so without this test a zero previous value would look
    // like a change of 0 percent and could match.
    if (!preVal || preVal->IsZero()) return std::nullopt;
    // The sign is relative to the previous value: 100 to 110 is 10 percent, but -100 to -90 is -10
    // percent.
    return raw.Sub(*preVal).Div(*preVal).Mul(Hundred());
  }
  return std::nullopt;
}

bool Matches(const entity::RangeCondition& c, const Decimal& d) {
  // Range limits are inclusive while greater and less are strict; a missing limit makes the
  // condition fail instead of leaving that side open.
  if (c.Condition == condition::kRange) {
    auto lo = Setting(c.MinValue), hi = Setting(c.MaxValue);
    return lo && hi && *lo <= d && d <= *hi;
  }
  if (c.Condition == condition::kGreater) {
    auto v = Setting(c.Value);
    return v && d > *v;
  }
  if (c.Condition == condition::kLess) {
    auto v = Setting(c.Value);
    return v && d < *v;
  }
  return false;
}

// The "boundary" replacement taken from the default condition of the "valid" method.
RangeResult Boundary(const entity::RangeCondition& dc, const std::optional<Decimal>& preVal,
                     const Decimal& raw, double value, const std::optional<double>& kept) {
  // conditions() gets here only after dc itself failed to match, so with both range limits set the
  // operand lies outside them.
  RangeResult nothing{std::nullopt, kept, {}, true};
  RangeResult passes{value, kept, {}, true};
  bool isRange = dc.Condition == condition::kRange;
  bool isCompare = dc.Condition == condition::kGreater || dc.Condition == condition::kLess;
  auto lo = Setting(dc.MinValue), hi = Setting(dc.MaxValue), v = Setting(dc.Value);

  if (dc.Mode == mode::kNumber) {
    if (isRange && lo && hi) {
      if (raw < *lo) return {lo->ToFloat64(), kept, {}, true};
      if (raw > *hi) return {hi->ToFloat64(), kept, {}, true};
      return nothing;
    }
    // The threshold itself is published, although the strict comparison would not accept it:
    // "greater than 5" with a reading of 3 gives 5.
    if (isCompare && v) return {v->ToFloat64(), kept, {}, true};
    return nothing;
  }
  if (dc.Mode == mode::kDelta) {
    // With no previous value there is no base to add a bound to, so the reading goes out
    // unchanged.
    if (!preVal) return passes;
    Decimal d = raw.Sub(*preVal);
    if (isRange && lo && hi) {
      if (d < *lo) return {preVal->Add(*lo).ToFloat64(), kept, {}, true};
      // Previous 100, limits -5 to 5 and reading 120: the difference 20 exceeds 5, so 105 is
      // published.
      if (d > *hi) return {preVal->Add(*hi).ToFloat64(), kept, {}, true};
      return nothing;
    }
    if (isCompare && v) return {preVal->Add(*v).ToFloat64(), kept, {}, true};
    return nothing;
  }
  if (dc.Mode == mode::kRate) {
    if (!preVal || preVal->IsZero()) return passes;
    Decimal d = raw.Sub(*preVal).Div(*preVal).Mul(Hundred());
    if (isRange && lo && hi) {
      if (d < *lo) return {RateBound(*preVal, *lo), kept, {}, true};
      if (d > *hi) return {RateBound(*preVal, *hi), kept, {}, true};
      return nothing;
    }
    if (isCompare && v) return {RateBound(*preVal, *v), kept, {}, true};
    return nothing;
  }
  return nothing;
}

}  // namespace

Decimal Value(const entity::Tag& tagTemp, const Decimal& raw) {
  Decimal result = raw;
  if (tagTemp.TagValue) {
    const entity::TagValue& tv = *tagTemp.TagValue;
    auto minRaw = Setting(tv.MinRaw), maxRaw = Setting(tv.MaxRaw);
    Decimal c = raw;
    // Each raw limit clamps on its own, even when the scaling below is not fully configured.
    if (minRaw && c < *minRaw) c = *minRaw;
    if (maxRaw && c > *maxRaw) c = *maxRaw;
    auto minValue = Setting(tv.MinValue), maxValue = Setting(tv.MaxValue);
    // Equal raw limits would make the divisor zero. With raw 4 to 20 mapped onto 0 to 100, a
    // reading of 12 gives 8 ÷ 16 × 100 = 50.
    if (minRaw && maxRaw && minValue && maxValue && *maxRaw != *minRaw) {
      // subtract, divide (16 places), multiply, add - in this order
      result =
          minValue->Add(c.Sub(*minRaw).Div(maxRaw->Sub(*minRaw)).Mul(maxValue->Sub(*minValue)));
    } else {
      result = std::move(c);
    }
  }
  // Rounding comes before the multiplier, so the result may carry more places than Fixed: 1.26 at
  // one place becomes 1.3, and times 0.25 gives 0.325.
  if (tagTemp.Fixed) result = result.Round(*tagTemp.Fixed);
  if (auto mod = Setting(tagTemp.Mod)) result = result.Mul(*mod);
  return result;
}

RangeResult conditions(const entity::Range& r, const std::optional<Decimal>& preVal,
                       const std::optional<Decimal>& raw) {
  // The empty result has isSave false, so a missing reading leaves the previous value alone.
  if (!raw) return {};
  double value = raw->ToFloat64();
  if (!r.Conditions || r.Conditions->empty()) return {value, std::nullopt, {}, true};

  const entity::RangeCondition* def = nullptr;
  for (const auto& c : *r.Conditions) {
    // The last condition marked as default wins; it is still tested like the others.
    if (c.DefaultCondition) def = &c;
    // A skipped condition accepts nothing, so a first reading checked only by delta or rate
    // conditions counts as invalid here.
    auto d = Operand(c, preVal, *raw);
    if (d && Matches(c, *d)) return {value, std::nullopt, {}, true};
  }

  // Invalid reading.
  std::optional<double> kept;
  if (r.InvalidAction == invalid_action::kSave) kept = value;
  if (r.Active == active::kFixed) return {r.FixedValue, kept, {}, true};
  if (r.Active == active::kLatest) {
    // Without a previous value the invalid reading itself is published, which also gives later
    // delta and rate conditions a base.
    if (preVal) return {preVal->ToFloat64(), kept, {}, true};
    return {value, kept, {}, true};
  }
  if (r.Active == active::kBoundary && def) return Boundary(*def, preVal, *raw, value, kept);
  return {std::nullopt, kept, {}, true};
}

RangeResult invalidConditions(const entity::Range& r, const std::optional<Decimal>& preVal,
                              const std::optional<Decimal>& raw) {
  if (!raw) return {};
  double value = raw->ToFloat64();
  if (!r.Conditions || r.Conditions->empty()) return {value, std::nullopt, {}, true};

  const entity::RangeCondition* hit = nullptr;
  for (const auto& c : *r.Conditions) {
    auto d = Operand(c, preVal, *raw);
    // The first match decides the label, so the order of the conditions matters. Skipped
    // conditions do not match, so here a first reading passes delta and rate checks.
    if (d && Matches(c, *d)) {
      hit = &c;
      break;
    }
  }
  if (!hit) return {value, std::nullopt, {}, true};

  std::optional<double> kept;
  if (r.InvalidAction == invalid_action::kSave) kept = value;
  if (r.Active == active::kLatest) {
    if (preVal) return {preVal->ToFloat64(), kept, hit->InvalidType, true};
    return {value, kept, hit->InvalidType, true};
  }
  if (r.Active == active::kFixed) return {r.FixedValue, kept, hit->InvalidType, true};
  // "discard", "boundary" and anything else: nothing is published.
  return {std::nullopt, kept, hit->InvalidType, true};
}

RangeResult Range(const std::optional<entity::Range>& tagRange,
                  const std::optional<Decimal>& preVal, const std::optional<Decimal>& raw) {
  if (!raw) return {};
  double value = raw->ToFloat64();
  if (!tagRange) return {value, std::nullopt, {}, false};
  const entity::Range& r = *tagRange;

  auto lo = Setting(r.MinValue), hi = Setting(r.MaxValue);
  // Two usable limits take precedence over Method and its conditions; with just one set, neither
  // is applied. This path ignores InvalidAction and never keeps the raw reading.
  if (lo && hi) {
    if (*lo <= *raw && *raw <= *hi) return {value, std::nullopt, {}, false};
    // An absent fixed value falls back to the reading here, whereas the condition paths publish
    // nothing.
    if (r.Active == active::kFixed) return {r.FixedValue ? r.FixedValue : value, {}, {}, false};
    if (r.Active == active::kLatest) {
      if (preVal) return {preVal->ToFloat64(), {}, {}, false};
      // Unlike the condition paths, nothing is published when there is no previous value.
      return {};
    }
    if (r.Active == active::kDiscard) return {};
    if (r.Active == active::kBoundary) {
      return {*raw < *lo ? r.MinValue : r.MaxValue, {}, {}, false};
    }
    return {value, {}, {}, false};
  }

  if (r.Method == method::kValid) {
    RangeResult res = conditions(r, preVal, raw);
    res.invalidType.clear();
    return res;
  }
  if (r.Method == method::kInvalid) return invalidConditions(r, preVal, raw);
  // A Method that is neither of the two lets the reading through unchecked.
  return {value, std::nullopt, {}, false};
}

}  // namespace convert
