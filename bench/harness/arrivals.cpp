#include "harness/arrivals.h"

#include <thread>

#include "harness/proc_stats.h"

namespace bench {

namespace {

class MqttArrivals final : public Arrivals {
 public:
  explicit MqttArrivals(int busPort) : counter_(busPort) {}
  bool WaitReady(std::chrono::milliseconds timeout) override { return counter_.WaitReady(timeout); }
  std::string Why() const override { return counter_.Why(); }
  uint64_t Data() const override { return counter_.Data(); }
  void Reset() override { counter_.Reset(); }
  BusCounter::Counts Take() override { return counter_.Take(); }

 private:
  BusCounter counter_;
};

}  // namespace

std::unique_ptr<Arrivals> CountMqtt(int busPort) { return std::make_unique<MqttArrivals>(busPort); }

double WaitArrivals(const Arrivals& counter, uint64_t expected,
                    std::chrono::steady_clock::duration quiet, pid_t pid) {
  using Clock = std::chrono::steady_clock;
  uint64_t seen = counter.Data();
  double cpuAtLast = CpuSeconds(pid);
  auto quietSince = Clock::now();
  while (counter.Data() < expected && Clock::now() - quietSince < quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (uint64_t n = counter.Data(); n != seen) {
      seen = n;
      cpuAtLast = CpuSeconds(pid);
      quietSince = Clock::now();
    }
  }
  if (counter.Data() >= expected) cpuAtLast = CpuSeconds(pid);
  return cpuAtLast;
}

}  // namespace bench
