// Counts what reaches the platform bus: every data message ("data/#") and driver log message
// ("logs/#"), the data messages of each second, the distinct devices that sent data, and the
// latency of each data message that carries a "stamp" field (see Stamp below).
//
//   bench::BusCounter counter(bus.Port());
//   if (!counter.WaitReady(10s)) fail(counter.Why());
//   counter.Reset();                       // figures from here on
//   ... load ...
//   bench::BusCounter::Counts c = counter.Take();
//
// The reading side must be far cheaper than anything it measures: it shares the machine with the
// process under test, and when it falls behind, the bus broker drops messages for it and the loss
// is charged to that process. So it is one plain MQTT 3.1.1 subscription read by its own thread,
// many packets per system call, each counted where it lies in the read buffer (libmosquitto, even
// under mqtt::Client's read-ahead, copies every message into allocations of its own and calls
// back per message: the measured process pays that, the counter need not). It only subscribes and
// reads QoS 0 publications; keep-alive is off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "harness/arrivals.h"

namespace bench {

class BusCounter final : public Arrivals {
 public:
  using Counts = ArrivalCounts;

  explicit BusCounter(int busPort);
  ~BusCounter() override;
  BusCounter(const BusCounter&) = delete;
  BusCounter& operator=(const BusCounter&) = delete;

  // Waits until both subscriptions are granted; false (see Why) when the time ran out first or
  // the connection failed.
  bool WaitReady(std::chrono::milliseconds timeout) override;
  std::string Why() const override;

  // Data messages since the last Reset; any thread.
  uint64_t Data() const override { return data_.load(); }
  // Distinct devices (data topics) seen since construction; any thread.
  size_t Devices() const { return devices_.load(); }

  // Starts fresh figures (the set of devices is kept).
  void Reset() override;
  // Starts the set of devices afresh; any thread.
  void ForgetDevices();
  Counts Take() override;

 private:
  void run();
  void fail(const std::string& why);
  // Counts the whole packets at the front of `buf` and returns the bytes they took; -1 when a
  // packet is not what this subscription can receive (see Why).
  long consume(std::string_view buf);

  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> granted_{false};
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> data_{0};
  std::atomic<size_t> devices_{0};
  mutable std::mutex whyMu_;
  std::string why_;

  std::mutex tallyMu_;  // the reader takes it once per read, not per message
  Tally tally_;

  std::thread reader_;  // last member: started when everything it uses exists
};

}  // namespace bench
