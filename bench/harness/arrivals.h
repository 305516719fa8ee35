// What an end-to-end benchmark reads from the platform bus, whichever bus it is: the driver's
// messages counted by a subscriber of the benchmark's own (BusCounter for MQTT, RabbitCounter,
// KafkaCounter), each keeping its figures in a Tally.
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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace bench {

// The figures of a counter since its last Reset.
struct ArrivalCounts {
  uint64_t data = 0;
  uint64_t logs = 0;
  double spanSeconds = 0;  // first to last data message
  std::vector<int64_t> latencyUs;
  std::vector<uint64_t> perSecond;  // data messages in each second from the first one on
  size_t devices = 0;               // distinct data topics since construction
  size_t dataBytes = 0;             // size of the last data message
  size_t logBytes = 0;              // size of the last log message
};

// What each message read from the bus adds to the figures: the count of its kind, its second,
// its latency stamp (see StampNow) and its topic among the devices. Not locked: its owner calls
// it from the one thread that reads the bus, or under its own lock.
class Tally {
 public:
  // One message; `source` is its topic (or routing key) and names the device of a data message.
  void Add(bool isData, std::string_view source, std::string_view payload);
  // Fresh figures; the set of devices is kept.
  void Reset() { counts_ = ArrivalCounts{}; }
  ArrivalCounts Take() const;
  size_t Devices() const { return sources_.size(); }
  // Starts the set of devices afresh (who reported again after an outage).
  void ForgetDevices() { sources_.clear(); }

 private:
  ArrivalCounts counts_;
  std::chrono::steady_clock::time_point first_, last_;
  // Looked up by the topic's view: a device already seen costs no string.
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, ViewHash, std::equal_to<>> sources_;
};

// The latency stamp of the load generator: microseconds of the monotonic clock (shared by all
// processes of the machine) modulo 10^9. gateway-sim writes it as the reading of a variable that
// the driver publishes as the field "stamp".
constexpr int64_t kStampModulo = 1000000000;
int64_t StampNow();
// Microseconds from `stamp` to `now` (both stamps), across the wrap of the modulo.
int64_t StampAge(int64_t stamp, int64_t now);
// The integer after "stamp": in a JSON text, or nullopt.
std::optional<int64_t> FindStamp(std::string_view json);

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
  virtual ArrivalCounts Take() = 0;
};

// The MQTT bus broker at `busPort`, counted by a BusCounter (bus_counter.h).
std::unique_ptr<Arrivals> MqttArrivals(int busPort);

// Waits until `expected` data messages have arrived, or none arrived for `quiet`; returns the
// CPU seconds of `pid` at the last arrival seen, so that the quiet wait is not charged.
double WaitArrivals(const Arrivals& counter, uint64_t expected,
                    std::chrono::steady_clock::duration quiet, pid_t pid);

}  // namespace bench
