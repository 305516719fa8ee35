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

#include "mqtt/client.h"
#include "mqtt/loop.h"

namespace bench {

// The latency stamp of the load generator: microseconds of the monotonic clock (shared by all
// processes of the machine) modulo 10^9. gateway-sim writes it as the reading of a variable that
// the driver publishes as the field "stamp".
constexpr int64_t kStampModulo = 1000000000;
int64_t StampNow();
// Microseconds from `stamp` to `now` (both stamps), across the wrap of the modulo.
int64_t StampAge(int64_t stamp, int64_t now);
// The integer after "stamp": in a JSON text, or nullopt.
std::optional<int64_t> FindStamp(std::string_view json);

class BusCounter final : public mqtt::Client::Handler {
 public:
  struct Counts {
    uint64_t data = 0;
    uint64_t logs = 0;
    double spanSeconds = 0;  // first to last data message
    std::vector<int64_t> latencyUs;
    std::vector<uint64_t> perSecond;  // data messages in each second from the first one on
    size_t devices = 0;               // distinct data topics since construction
    size_t dataBytes = 0;             // size of the last data message
    size_t logBytes = 0;              // size of the last log message
  };

  explicit BusCounter(int busPort);
  ~BusCounter() override;
  BusCounter(const BusCounter&) = delete;
  BusCounter& operator=(const BusCounter&) = delete;

  // Waits until both subscriptions are granted; false (see Why) when the time ran out first or
  // the connection failed.
  bool WaitReady(std::chrono::milliseconds timeout);
  std::string Why() const;

  // Data messages since the last Reset; any thread.
  uint64_t Data() const { return data_.load(); }
  // Distinct devices (data topics) seen since construction; any thread.
  size_t Devices() const { return devices_.load(); }

  // Starts fresh figures (the set of devices is kept).
  void Reset();
  Counts Take();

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
  Counts counts_;
  std::chrono::steady_clock::time_point first_, last_;
  std::unordered_set<std::string> topics_;
};

// Waits until `expected` data messages have arrived, or none arrived for `quiet`; returns the
// CPU seconds of `pid` at the last arrival seen, so that the quiet wait is not charged.
double WaitArrivals(const BusCounter& counter, uint64_t expected,
                    std::chrono::steady_clock::duration quiet, pid_t pid);

}  // namespace bench
