// The driver's own work per gateway report, without sockets: decoding the report, typing and
// converting its ten scaled tags, the data message and the driver log message handed to a bus
// that only counts, and the local log lines (rendered in full and then dropped, so that the
// figure holds the formatting and not the file). This is what the driver adds to the bytes a
// relay moves; bench/e2e measures the whole process against such a relay.
//
// Arg: the log level (4, information, as deployed; 3, warnings only). Heap allocations per
// report are counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "host/host.h"
#include "logger/logger.h"
#include "ravo/config.h"
#include "ravo/ravo_driver.h"
#include "ravo/uplink_scratch.h"
#include "utils/json.h"

namespace {
std::atomic<long> gAllocs{0};
}  // namespace

// The replaced pair below matches malloc with free; the compiler cannot see that across the
// inlined standard containers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

// One device with a latency stamp and ten tags scaled from 0-4000 to 0-100 and rounded to two
// places: the load of bench/e2e.
std::string Config() {
  std::string tags = R"({"id":"stamp","varId":11})";
  for (int i = 1; i <= 10; ++i) {
    tags += fmt::format(
        R"(,{{"id":"tag{}","varId":{},"fixed":2,"tagValue":{{"minRaw":0,"maxRaw":4000,"minValue":0,"maxValue":100}}}})",
        i, i);
  }
  return fmt::format(
      R"({{"tables":[{{"id":"t1","device":{{"tags":[{}]}},"devices":[{{"id":"d-GW01","device":{{"settings":{{"ip":"127.0.0.1","port":1883,"gatewaySn":"GW01","uid":"7"}}}}}}]}}]}})",
      tags);
}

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
  explicit Rig(int level) : sink(std::make_shared<CountingSink>()) {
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
    tables->cacheConfig["d-GW01"] = "t1";
    tables->cacheConfigNum["d-GW01"].insert("t1");
    app->SetTables(tables);

    auto conf = json::Decode<model::RavoConf>(Config());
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
  std::shared_ptr<CountingSink> sink;
  std::shared_ptr<CountingMQ> bus = std::make_shared<CountingMQ>();
  std::shared_ptr<host::Host> app;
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
  rig.drv->HandleUplink(ctx, *rig.app, log, rig.group, rig.reports[0], scratch);
  const long allocs = gAllocs.load();
  const size_t messages = rig.bus->messages;
  for (auto _ : state) {
    rig.drv->HandleUplink(ctx, *rig.app, log, rig.group, rig.reports[i++ & 63], scratch);
  }
  const double n = double(state.iterations());
  if (rig.bus->messages - messages != 2 * size_t(state.iterations())) {
    state.SkipWithError("a report did not give its data and log messages");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/report"] = double(gAllocs.load() - allocs) / n;
  state.counters["log B/report"] = double(rig.sink->bytes) / n;
  state.counters["bus B/report"] = double(rig.bus->bytes) / n;
}
BENCHMARK(BM_Uplink)->Arg(4)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
