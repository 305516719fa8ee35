// What an end-to-end benchmark reads from the platform bus, whichever bus it is: the driver's
// messages counted by a subscriber of the benchmark's own (see BusCounter::Counts for the
// figures).
//
//   std::unique_ptr<bench::Arrivals> counter = bench::MqttArrivals(bus.Port());
//   if (!counter->WaitReady(10s)) fail(counter->Why());
//   counter->Reset();
//   ... load ...
//   double cpu = bench::WaitArrivals(*counter, expected, 2s, pid);
//   auto c = counter->Take();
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
  // Waits until the subscriber reads the bus; false (see Why) when the time ran out first.
  virtual bool WaitReady(std::chrono::milliseconds timeout) = 0;
  virtual std::string Why() const = 0;
  // Data messages since the last Reset; any thread.
  virtual uint64_t Data() const = 0;
  // Starts fresh figures.
  virtual void Reset() = 0;
  virtual BusCounter::Counts Take() = 0;
};

// The MQTT bus broker at `busPort`, counted by a BusCounter.
std::unique_ptr<Arrivals> MqttArrivals(int busPort);

// As WaitArrivals for a BusCounter: waits until `expected` data messages have arrived, or none
// arrived for `quiet`; returns the CPU seconds of `pid` at the last arrival seen.
double WaitArrivals(const Arrivals& counter, uint64_t expected,
                    std::chrono::steady_clock::duration quiet, pid_t pid);

}  // namespace bench
