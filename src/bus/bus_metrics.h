// The bus's metrics: publications by outcome, bytes, in flight, offline-buffered and
// reconnections, one set of series per bus client, labelled with its kind.
//
//   auto opened = mq::NewMQ(cfg, time, &loop, &registry);   // counted from the start
//
// NewMQ wraps the client in a Metered publisher, which counts at the seam what every kind does
// alike (accepted or refused at the call, bytes accepted); each client counts what only it knows
// (the outcome that comes back later, its offline buffer, its reconnections) through the
// BusCounters it is given.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bus/mq.h"
#include "metrics/metrics.h"

namespace mq {

struct BusCounters {
  std::shared_ptr<metrics::Counter> accepted;  // taken over by the client at the call
  std::shared_ptr<metrics::Counter> refused;   // failed at the call
  // Written or taken (MQTT), confirmed (RabbitMQ), delivered (Kafka).
  std::shared_ptr<metrics::Counter> sent;
  std::shared_ptr<metrics::Counter> failed;  // taken over, then dropped or failed
  std::shared_ptr<metrics::Counter> bytes;   // payload bytes accepted
  std::shared_ptr<metrics::Counter> reconnects;
  // The bus took nothing for mq.stallAfter and was given up as away (bus/mq.h).
  std::shared_ptr<metrics::Counter> stalls;
  std::shared_ptr<metrics::Gauge> buffered;  // held while the bus is away
  std::shared_ptr<metrics::Gauge> inFlight;
  std::shared_ptr<metrics::Gauge> inFlightBytes;
  std::shared_ptr<void> spool;  // SpoolSeries, with a spool in front of the client

  // The series of a client of `kind` ("mqtt", "rabbit", "kafka"); the in-flight gauges read the
  // flow gate of `loop` (which the bus alone fills) when given.
  static std::shared_ptr<BusCounters> Make(metrics::Registry& reg, const std::string& kind,
                                           mqtt::Loop* loop);
};

// The spool's series, labelled with the bus `kind`: bytes and publications held, the age of the
// oldest, and the counts of publications spooled, replayed, delivered, dropped when full and
// refused. Read from `stats` when scraped (any thread); they last as long as the returned holder.
struct SpoolStats;
std::shared_ptr<void> SpoolSeries(metrics::Registry& reg, const std::string& kind,
                                  std::function<SpoolStats()> stats);

// Counts the publications that pass through to `inner`.
std::shared_ptr<MQ> Metered(std::shared_ptr<MQ> inner, std::shared_ptr<const BusCounters> c);
// The client a Metered publisher wraps; `client` itself for any other.
const MQ& Unmetered(const MQ& client);

}  // namespace mq
