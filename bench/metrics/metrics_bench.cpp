// What counting costs on the report path (one series resolved beforehand, as a session does),
// and what a scrape of a thousand gateway sessions costs the listener's thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace {

void BM_CounterInc(benchmark::State& state) {
  metrics::Registry reg;
  auto c = reg.Counters("c_total", "C.", {"sn"}).Add({"GW01"});
  for (auto _ : state) c->Inc();
  benchmark::DoNotOptimize(c->Value());
}
BENCHMARK(BM_CounterInc);

void BM_HistogramObserve(benchmark::State& state) {
  metrics::Registry reg;
  auto h = reg.Histograms("h_seconds", "H.", {}, metrics::DurationBuckets()).Add({});
  double v = 0.001;
  for (auto _ : state) {
    h->Observe(v);
    v = v < 100 ? v * 1.7 : 0.001;
  }
}
BENCHMARK(BM_HistogramObserve);

// One scrape with `range(0)` gateway sessions of eleven series each.
void BM_ScrapeSessions(benchmark::State& state) {
  metrics::Registry reg;
  metrics::AddProcessCollector(reg, "v4.0.3");
  std::vector<std::shared_ptr<metrics::Counter>> counters;
  std::vector<std::shared_ptr<metrics::Gauge>> gauges;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const std::string sn = "GW" + std::to_string(i);
    for (const char* name :
         {"r_total", "p_total", "d1_total", "d2_total", "d3_total", "d4_total", "d5_total"}) {
      counters.push_back(reg.Counters(name, "X.", {"broker", "sn"}).Add({"10.0.0.1:1883", sn}));
    }
    for (const char* name : {"g1", "g2", "g3", "g4"}) {
      gauges.push_back(reg.Gauges(name, "X.", {"broker", "sn"}).Add({"10.0.0.1:1883", sn}));
      gauges.back()->Set(1);
    }
  }
  size_t bytes = 0;
  for (auto _ : state) bytes = reg.Text().size();
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ScrapeSessions)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
