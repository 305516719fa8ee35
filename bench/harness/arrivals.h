// What the end-to-end benchmark needs of a counter of bus arrivals, whichever bus the driver
// publishes on: the MQTT one (BusCounter) or a RabbitMQ node (RabbitCounter). The figures are
// BusCounter's.
//
//   std::unique_ptr<bench::Arrivals> arrivals = bench::CountMqtt(bus.Port());
//   bench::Arrivals& counter = *arrivals;
//   if (!counter.WaitReady(10s)) fail(counter.Why());
//   counter.Reset();
//   ... load ...
//   bench::WaitArrivals(counter, expected, 2s, pid);
//   bench::BusCounter::Counts c = counter.Take();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "harness/bus_counter.h"

namespace bench {

class Arrivals {
 public:
  virtual ~Arrivals() = default;
  // Waits until the counter receives everything it counts; false (see Why) when it cannot.
  virtual bool WaitReady(std::chrono::milliseconds timeout) = 0;
  virtual std::string Why() const = 0;
  // Data messages since the last Reset; any thread.
  virtual uint64_t Data() const = 0;
  // Starts fresh figures (the set of devices is kept).
  virtual void Reset() = 0;
  virtual BusCounter::Counts Take() = 0;
};

// The MQTT bus broker at `busPort`: a BusCounter.
std::unique_ptr<Arrivals> CountMqtt(int busPort);

// Waits until `expected` data messages have arrived, or none arrived for `quiet`; returns the
// CPU seconds of `pid` at the last arrival seen, so that the quiet wait is not charged.
double WaitArrivals(const Arrivals& counter, uint64_t expected,
                    std::chrono::steady_clock::duration quiet, pid_t pid);

}  // namespace bench
