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
// It is one MQTT connection on its own event loop (libmosquitto): the reading side must be faster
// than anything it measures, or the bus broker drops messages for it and the loss is charged to
// the process under test.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "harness/arrivals.h"
#include "mqtt/client.h"
#include "mqtt/loop.h"

namespace bench {

class BusCounter final : public mqtt::Client::Handler, public Arrivals {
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
  Counts Take() override;

 private:
  void OnConnect() override;
  void OnConnectFailed(int connack, const std::string& why) override;
  void OnLost(const std::string& why) override;
  void OnMessage(std::string_view topic, std::string_view payload) override;
  void OnSubscribed(int mid, int granted) override;

  mqtt::Loop loop_;  // first member: the client goes before it
  std::unique_ptr<mqtt::Client> client_;

  std::atomic<int> granted_{0};
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> data_{0};
  std::atomic<size_t> devices_{0};
  mutable std::mutex whyMu_;
  std::string why_;

  // Loop thread only (Reset and Take run there through Loop::Call).
  Tally tally_;
};

}  // namespace bench
