// Cost of WritePoints per point: ten scaled fields typed, converted, range-checked, written as
// JSON and handed to a bus that only counts. Logging is at the information level, as deployed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "logger/logger.h"

namespace {

class CountingMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  utils::Result<void> Consume(const utils::Context&, const std::vector<std::string>&, int,
                              mq::Handler) override {
    return {};
  }
  utils::Result<void> Publish(const utils::Context&, const std::vector<std::string>&,
                              std::string_view payload) override {
    bytes.fetch_add(payload.size(), std::memory_order_relaxed);
    return {};
  }
  utils::Result<void> UnSubscription(const utils::Context&,
                                     const std::vector<std::string>&) override {
    return {};
  }
  std::atomic<size_t> bytes{0};
};

struct Host {
  Host() {
    logger::Config lc;
    lc.Level = 4;
    lc.Format = "json";
    logger::SetDefault(logger::NewLogger(lc, std::make_shared<logger::MemorySink>()));
    host::Config cfg;
    cfg.Identity = driver::Identity{"s1", "p1", "d1", "n1"};
    cfg.MQ.Timeout = std::chrono::seconds(60);
    host::AppOptions o;
    o.keepLogger = true;
    o.openMQ = [bus = bus](const mq::Config&) {
      return utils::Result<std::pair<std::shared_ptr<mq::MQ>, mq::CloseFunc>>(
          std::pair{std::shared_ptr<mq::MQ>(bus), mq::CloseFunc([] {})});
    };
    app = host::NewAppWith(cfg, o);
    auto tables = std::make_shared<host::TableCache>();
    tables->cacheConfig["dev1"] = "t1";
    tables->cacheConfigNum["dev1"].insert("t1");
    app->SetTables(tables);
  }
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
  static Host host;
  entity::Point p = TenFields(state.range(0) == 1);
  for (auto _ : state) {
    auto r = host.app->WritePoints({}, p);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["fields/s"] =
      benchmark::Counter(double(state.iterations()) * 10, benchmark::Counter::kIsRate);
}
// Arg 1: the table is given; arg 0: it is looked up from the device.
BENCHMARK(BM_WritePoints)->Arg(1)->Arg(0);

}  // namespace
