// Cost of converting one reading of a typical tag (scaling, rounding, multiplier, a condition
// range against the previous value) and of typing one value, with heap allocations counted.
#include <benchmark/benchmark.h>

#include "../alloc_count.h"
#include "convert/convert_tag.h"
#include "utils/numberx/convert.h"

namespace {

using convert::Decimal;

// Scaling 4..20 to 0..100 puts a reading of 12.34 at 52.125, and the multiplier 0.1 brings it to
// about 5.2, where BM_ValueRange starts its previous value.
entity::Tag TypicalTag() {
  entity::Tag t;
  t.ID = "temp";
  t.TagValue = entity::TagValue{.MinValue = 0, .MaxValue = 100, .MinRaw = 4, .MaxRaw = 20};
  t.Fixed = 2;
  t.Mod = 0.1;
  entity::Range r;
  r.Method = "valid";
  r.Active = "boundary";
  r.InvalidAction = "save";
  r.Conditions = std::vector{
      entity::RangeCondition{.Mode = "rate",
                             .Condition = "range",
                             .MinValue = -10,
                             .MaxValue = 10,
                             .DefaultCondition = true},
  };
  t.Range = r;
  return t;
}

// Reports allocations per iteration as a counter.
class AllocCounter {
 public:
  // The count starts here, so the counter is created after the fixtures, whose allocations would
  // otherwise be included.
  explicit AllocCounter(benchmark::State& s) : s_(s), start_(bench::Allocations()) {}
  ~AllocCounter() {
    // kAvgIterations divides by the number of iterations: 800 allocations in 100 iterations are
    // reported as 8.
    s_.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(bench::Allocations() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& s_;
  long start_;
};

void BM_ValueRange(benchmark::State& state) {
  const entity::Tag tag = TypicalTag();
  const double readings[] = {12.34, 11.9, 12.87, 13.5, 12.01, 19.75, 4.5, 12.345678};
  double prev = 5.2;
  size_t i = 0;
  AllocCounter ac(state);
  for (auto _ : state) {
    double reading = readings[i++ % std::size(readings)];
    Decimal raw = *Decimal::FromFloat64(reading);
    Decimal v = convert::Value(tag, raw);
    auto r = convert::Range(tag.Range, Decimal::FromFloat64(prev), v);
    // The saved value becomes the previous one of the next iteration, so each range check compares
    // against a changing value.
    if (r.newValue && r.isSave) prev = *r.newValue;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValueRange);

void BM_ValueOnly(benchmark::State& state) {
  const entity::Tag tag = TypicalTag();
  // Made once outside the loop, so that only the conversion is measured.
  Decimal raw = *Decimal::FromFloat64(12.34);
  AllocCounter ac(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert::Value(tag, raw));
  }
}
BENCHMARK(BM_ValueOnly);

void BM_GetValueByType(benchmark::State& state) {
  const numberx::FieldType own;
  const utils::Value values[] = {utils::Value::Float64(12.5), utils::Value::Int32(7),
                                 utils::Value::Bool(true), utils::Value::String("12.5")};
  size_t i = 0;
  AllocCounter ac(state);
  for (auto _ : state) {
    // The four types take turns, so time and allocations are averages over them.
    benchmark::DoNotOptimize(numberx::GetValueByType(own, values[i++ % std::size(values)]));
  }
}
BENCHMARK(BM_GetValueByType);

}  // namespace

BENCHMARK_MAIN();
