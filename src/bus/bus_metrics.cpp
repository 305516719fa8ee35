#include "bus/bus_metrics.h"

#include <algorithm>
#include <vector>

#include "bus/spooled.h"
#include "mqtt/loop.h"
#include "utils/time.h"

namespace mq {

std::shared_ptr<BusCounters> BusCounters::Make(metrics::Registry& reg, const std::string& kind,
                                               mqtt::Loop* loop) {
  auto c = std::make_shared<BusCounters>();
  auto& pubs = reg.Counters("ravo_bus_publications_total",
                            "Publications on the platform bus by outcome: accepted or refused "
                            "when made; sent or failed once their fate is known.",
                            {"bus", "outcome"});
  c->accepted = pubs.Add({kind, "accepted"});
  c->refused = pubs.Add({kind, "refused"});
  c->sent = pubs.Add({kind, "sent"});
  c->failed = pubs.Add({kind, "failed"});
  c->bytes = reg.Counters("ravo_bus_published_bytes_total",
                          "Payload bytes of the publications the bus accepted.", {"bus"})
                 .Add({kind});
  c->reconnects = reg.Counters("ravo_bus_reconnects_total",
                               "Connections to the bus made again after a loss.", {"bus"})
                      .Add({kind});
  c->stalls = reg.Counters("ravo_bus_stalls_total",
                           "Times the bus took nothing for mq.stallAfter and was given up as "
                           "away until it answers again.",
                           {"bus"})
                  .Add({kind});
  c->buffered =
      reg.Gauges("ravo_bus_offline_buffered",
                 "Publications held while the bus is away, to be sent when it is back.", {"bus"})
          .Add({kind});
  c->inFlight = std::make_shared<metrics::Gauge>();
  c->inFlightBytes = std::make_shared<metrics::Gauge>();
  if (loop) {
    const mqtt::Flow& flow = loop->flow();
    c->inFlight->SetFunc([&flow] { return double(flow.Messages()); });
    c->inFlightBytes->SetFunc([&flow] { return double(flow.Bytes()); });
  }
  reg.Gauges("ravo_bus_in_flight", "Publications handed to the bus and not yet out.", {"bus"})
      .Adopt({kind}, c->inFlight);
  reg.Gauges("ravo_bus_in_flight_bytes", "Bytes of the publications in flight.", {"bus"})
      .Adopt({kind}, c->inFlightBytes);
  return c;
}

std::shared_ptr<void> SpoolSeries(metrics::Registry& reg, const std::string& kind,
                                  std::function<SpoolStats()> stats) {
  struct Held {
    std::vector<std::shared_ptr<metrics::Gauge>> gauges;
    std::vector<std::shared_ptr<metrics::Counter>> counters;
  };
  auto held = std::make_shared<Held>();
  auto gauge = [&](const char* name, const char* help, std::function<double(const SpoolStats&)> f) {
    auto g = std::make_shared<metrics::Gauge>();
    g->SetFunc([stats, f = std::move(f)] { return f(stats()); });
    held->gauges.push_back(reg.Gauges(name, help, {"bus"}).Adopt({kind}, std::move(g)));
  };
  auto counter = [&](const char* name, const char* help, uint64_t SpoolStats::*field) {
    auto c = std::make_shared<metrics::Counter>();
    c->SetFunc([stats, field] { return stats().*field; });
    held->counters.push_back(reg.Counters(name, help, {"bus"}).Adopt({kind}, std::move(c)));
  };
  gauge("ravo_spool_bytes", "Bytes of the spool's segment files on disk.",
        [](const SpoolStats& s) { return double(s.bytes); });
  gauge("ravo_spool_messages", "Publications in the spool, not yet delivered.",
        [](const SpoolStats& s) { return double(s.messages); });
  gauge("ravo_spool_oldest_age_seconds",
        "Age of the oldest publication in the spool; 0 when it is empty.", [](const SpoolStats& s) {
          if (s.oldestMs <= 0) return 0.0;
          return std::max(0.0, double(utils::Time::Now().UnixMillis() - s.oldestMs) / 1000);
        });
  counter("ravo_spool_spooled_total", "Publications written to the spool.", &SpoolStats::spooled);
  counter("ravo_spool_replayed_total",
          "Spooled publications handed to the bus (rate() of it is the replay rate).",
          &SpoolStats::replayed);
  counter("ravo_spool_delivered_total", "Spooled publications the bus reported delivered.",
          &SpoolStats::delivered);
  counter("ravo_spool_dropped_total",
          "Spooled publications lost with an oldest segment dropped for room: the spool at "
          "mq.spool.maxBytes, or its disk full.",
          &SpoolStats::dropped);
  counter("ravo_spool_refused_total",
          "Publications the spool refused: full (whenFull: refuse), too large, or no room on "
          "the disk after the oldest segment went.",
          &SpoolStats::refused);
  counter("ravo_spool_dead_total",
          "Spooled publications the bus refused for their own sake mq.spool.maxAttempts times, "
          "moved to the spool's dead/ directory.",
          &SpoolStats::dead);
  counter("ravo_spool_lost_total",
          "Spooled publications lost to a disk fault: a damaged or unreadable segment cut, or a "
          "write that failed after they were taken.",
          &SpoolStats::lost);
  counter("ravo_spool_write_errors_total",
          "Spool writes, space reservations and segment creations the disk refused.",
          &SpoolStats::writeErrors);
  counter("ravo_spool_sync_errors_total", "Spool fsyncs that failed.", &SpoolStats::syncErrors);
  return held;
}

namespace {

class MeteredMQ final : public MQ {
 public:
  MeteredMQ(std::shared_ptr<MQ> inner, std::shared_ptr<const BusCounters> c)
      : inner_(std::move(inner)), c_(std::move(c)) {}

  void Callback(std::shared_ptr<mq::Callback> cb) override { inner_->Callback(std::move(cb)); }
  utils::Result<void> Consume(const utils::Context& ctx, const std::vector<std::string>& topic,
                              int splitN, Handler h) override {
    return inner_->Consume(ctx, topic, splitN, std::move(h));
  }
  utils::Result<void> Publish(const utils::Context& ctx, const std::vector<std::string>& topic,
                              std::string_view payload) override {
    auto r = inner_->Publish(ctx, topic, payload);
    if (r) {
      c_->accepted->Inc();
      c_->bytes->Inc(payload.size());
    } else {
      c_->refused->Inc();
    }
    return r;
  }
  utils::Result<void> UnSubscription(const utils::Context& ctx,
                                     const std::vector<std::string>& topic) override {
    return inner_->UnSubscription(ctx, topic);
  }
  const MQ& inner() const { return *inner_; }

 private:
  const std::shared_ptr<MQ> inner_;
  const std::shared_ptr<const BusCounters> c_;
};

}  // namespace

std::shared_ptr<MQ> Metered(std::shared_ptr<MQ> inner, std::shared_ptr<const BusCounters> c) {
  return std::make_shared<MeteredMQ>(std::move(inner), std::move(c));
}

const MQ& Unmetered(const MQ& client) {
  if (auto* m = dynamic_cast<const MeteredMQ*>(&client)) return m->inner();
  return client;
}

}  // namespace mq
