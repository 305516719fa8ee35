// What the driver adds to the bytes a relay moves, without sockets:
//  - BM_WritePoints: WritePoints per point, ten scaled fields typed, converted, range-checked,
//    written as JSON and handed to a bus that only counts;
//  - BM_Uplink: the whole report handler, from the gateway's report (decoding, matching,
//    readings, WritePoints) to the driver log message, with the local log lines rendered in full
//    and dropped (so the figure holds the formatting, not the file). Arg: the log level (4,
//    information, as deployed; 3, warnings only).
// Heap allocations per operation are counted; bench/e2e measures the whole process against a
// relay.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../alloc_count.h"
#include "../load_config.h"
#include "host/host.h"
#include "logger/logger.h"
#include "ravo/config.h"
#include "ravo/ravo_driver.h"
#include "ravo/uplink_scratch.h"
#include "utils/json.h"

namespace {

class CountingSink final : public logger::Sink {
 public:
  void Write(std::string_view line) override { bytes += line.size(); }
  size_t bytes = 0;
};

class CountingMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  utils::Result<void> Consume(const utils::Context&, const std::vector<std::string>&, int,
                              mq::Handler) override {
    return {};
  }
  utils::Result<void> Publish(const utils::Context&, const std::vector<std::string>&,
                              std::string_view payload) override {
    bytes += payload.size();
    ++messages;
    return {};
  }
  utils::Result<void> UnSubscription(const utils::Context&,
                                     const std::vector<std::string>&) override {
    return {};
  }
  size_t bytes = 0;
  size_t messages = 0;
};

// A host over the counting bus, its device "dev" of table "t1", logging JSON at `level` into a
// counting sink.
struct Host {
  Host(int level, const std::string& dev) : sink(std::make_shared<CountingSink>()) {
    logger::SetDefault(
        logger::NewLogger(logger::Config{.Level = uint32_t(level), .Format = "json"}, sink));
    host::Config cfg;
    cfg.Identity = driver::Identity{"bench", "p1", "ravo", "ravo"};
    cfg.MQ.Timeout = std::chrono::seconds(60);
    host::AppOptions o;
    o.keepLogger = true;
    o.openMQ = [bus = bus](const mq::Config&) {
      return utils::Result<std::pair<std::shared_ptr<mq::MQ>, mq::CloseFunc>>(
          std::pair{std::shared_ptr<mq::MQ>(bus), mq::CloseFunc([] {})});
    };
    app = host::NewAppWith(cfg, o);
    auto tables = std::make_shared<host::TableCache>();
    tables->cacheConfig[dev] = "t1";
    tables->cacheConfigNum[dev].insert("t1");
    app->SetTables(tables);
  }
  std::shared_ptr<CountingSink> sink;
  std::shared_ptr<CountingMQ> bus = std::make_shared<CountingMQ>();
  std::shared_ptr<host::Host> app;
};

// Ten tags of a gateway: 4-20 mA scaled to 0-100, rounded to two places, half of them with a
// simple valid range and the other half with a "delta" condition against the previous value.
entity::Point TenFields(bool withTable) {
  entity::Point p;
  p.Table = withTable ? "t1" : "";
  p.ID = "dev1";
  p.UnixTime = 1700000000000;
  std::vector<entity::Field> fields;
  for (int i = 0; i < 10; ++i) {
    entity::Field f;
    f.Tag.ID = "tag" + std::to_string(i);
    f.Tag.TagValue = entity::TagValue{0, 100, 4, 20};
    f.Tag.Fixed = 2;
    if (i % 2 == 0) {
      f.Tag.Range = entity::Range{.MinValue = 0, .MaxValue = 100, .Active = "boundary"};
    } else {
      entity::RangeCondition c;
      c.Mode = "delta";
      c.Condition = "range";
      c.MinValue = -50;
      c.MaxValue = 50;
      f.Tag.Range =
          entity::Range{.Method = "valid", .Conditions = std::vector{c}, .Active = "latest"};
    }
    f.Value = utils::Value::Float64(4 + i * 1.37);
    fields.push_back(std::move(f));
  }
  p.Fields = std::move(fields);
  return p;
}

void BM_WritePoints(benchmark::State& state) {
  Host host(4, "dev1");
  entity::Point p = TenFields(state.range(0) == 1);
  const long allocs = bench::Allocations();
  for (auto _ : state) {
    auto r = host.app->WritePoints({}, p);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/point"] =
      double(bench::Allocations() - allocs) / double(state.iterations());
  state.counters["fields/s"] =
      benchmark::Counter(double(state.iterations()) * 10, benchmark::Counter::kIsRate);
}
// Arg 1: the table is given; arg 0: it is looked up from the device.
BENCHMARK(BM_WritePoints)->Arg(1)->Arg(0);

// A report as gateway-sim sends it: the stamp first, then the ten readings.
std::string Report(int n) {
  std::string vars = fmt::format(
      R"({{"varName":"v11","varValue":"{}","readTime":"2026-12-16 11:41:51","varId":11,"isWarn":0}})",
      826266173 + n);
  for (int i = 1; i <= 10; ++i) {
    vars += fmt::format(
        R"(,{{"varName":"v{}","varValue":"{:.3f}","readTime":"2026-12-16 11:41:51","varId":{},"isWarn":0}})",
        i, 900 + 100 * i + (n % 97) * 0.731, i);
  }
  return fmt::format(
      R"({{"cmdId":103,"gwSn":"GW01","gwName":"gateway-sim","devList":[{{"devId":7,"devNo":"7","varList":[{}]}}]}})",
      vars);
}

struct Rig {
  explicit Rig(int level) : host(level, "d-GW01") {
    auto conf = json::Decode<model::RavoConf>(bench::TenTagConfig("GW01", 1883));
    if (!conf) std::abort();
    group = model::models2Devices(utils::Context(), *conf);

    service::RavoDriver::Options opts;
    opts.exit = [](int) {};
    opts.out = &out;
    opts.reloadFlag = &reload;
    opts.connectGroup = [](const utils::Context&, std::shared_ptr<const model::DeviceList>) {};
    drv = std::make_unique<service::RavoDriver>(std::move(opts));
    for (int i = 0; i < 64; ++i) reports[i] = Report(i);
  }
  Host host;
  model::DeviceList group;
  std::ostringstream out;
  std::atomic<bool> reload{false};
  std::unique_ptr<service::RavoDriver> drv;
  std::string reports[64];
};

void BM_Uplink(benchmark::State& state) {
  Rig rig(int(state.range(0)));
  service::UplinkScratch scratch;
  const logger::Logger log = logger::Default();
  const utils::Context ctx;
  size_t i = 0;
  // The first report sizes the reused buffers.
  rig.drv->HandleUplink(ctx, *rig.host.app, log, rig.group, rig.reports[0], scratch);
  const long allocs = bench::Allocations();
  const size_t messages = rig.host.bus->messages;
  for (auto _ : state) {
    rig.drv->HandleUplink(ctx, *rig.host.app, log, rig.group, rig.reports[i++ & 63], scratch);
  }
  const double n = double(state.iterations());
  if (rig.host.bus->messages - messages != 2 * size_t(state.iterations())) {
    state.SkipWithError("a report did not give its data and log messages");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/report"] = double(bench::Allocations() - allocs) / n;
  state.counters["log B/report"] = double(rig.host.sink->bytes) / n;
  state.counters["bus B/report"] = double(rig.host.bus->bytes) / n;
}
BENCHMARK(BM_Uplink)->Arg(4)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
