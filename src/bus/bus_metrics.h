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

#include <memory>
#include <string>

#include "bus/mq.h"
#include "metrics/metrics.h"

namespace mq {

struct BusCounters {
  std::shared_ptr<metrics::Counter> accepted;  // taken over by the client at the call
  std::shared_ptr<metrics::Counter> refused;   // failed at the call
  std::shared_ptr<metrics::Counter> sent;      // written or taken (MQTT), confirmed (RabbitMQ), delivered
  std::shared_ptr<metrics::Counter> failed;    // taken over, then dropped or failed
  std::shared_ptr<metrics::Counter> bytes;     // payload bytes accepted
  std::shared_ptr<metrics::Counter> reconnects;
  std::shared_ptr<metrics::Gauge> buffered;  // held while the bus is away
  std::shared_ptr<metrics::Gauge> inFlight;
  std::shared_ptr<metrics::Gauge> inFlightBytes;

  // The series of a client of `kind` ("mqtt", "rabbit", "kafka"); the in-flight gauges read the
  // flow gate of `loop` (which the bus alone fills) when given.
  static std::shared_ptr<BusCounters> Make(metrics::Registry& reg, const std::string& kind,
                                           mqtt::Loop* loop);
};

// Counts the publications that pass through to `inner`.
std::shared_ptr<MQ> Metered(std::shared_ptr<MQ> inner, std::shared_ptr<const BusCounters> c);

}  // namespace mq
