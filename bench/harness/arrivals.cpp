/*
 * Turns the messages a bus subscriber reads into benchmark figures. Tally::Add times each data
 * message on arrival, derives its latency from the stamp in its payload and files it under its
 * second; Take copies the figures out and adds the derived ones. WaitArrivals polls a counter from
 * the benchmark's side and pairs the last arrival with the measured process's CPU time.
 */
#include "harness/arrivals.h"

#include <charconv>
#include <thread>

#include "harness/proc_stats.h"

namespace bench {

using Clock = std::chrono::steady_clock;

int64_t StampNow() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
                .count();
  return us % kStampModulo;
}

// The remainder is negative once the clock has wrapped, so the modulus is added back: stamp
// 999999990 and now 5 give -999999985, then 15. Ages of 1000 s or more come out reduced by whole
// wraps.
int64_t StampAge(int64_t stamp, int64_t now) {
  return ((now - stamp) % kStampModulo + kStampModulo) % kStampModulo;
}

std::optional<int64_t> FindStamp(std::string_view json) {
  constexpr std::string_view key = "\"stamp\":";
  auto at = json.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const char* p = json.data() + at + key.size();
  const char* end = json.data() + json.size();
  while (p < end && *p == ' ') ++p;
  int64_t v = 0;
  auto r = std::from_chars(p, end, v);
  if (r.ec != std::errc() || v < 0 || v >= kStampModulo) return std::nullopt;
  return v;
}

void Tally::Add(bool isData, std::string_view source, std::string_view payload) {
  const auto now = Clock::now();
  if (!isData) {
    ++counts_.logs;
    counts_.logBytes = payload.size();
    return;
  }
  if (counts_.data == 0) first_ = now;
  last_ = now;
  ++counts_.data;
  counts_.dataBytes = payload.size();
  if (auto stamp = FindStamp(payload)) counts_.latencyUs.push_back(StampAge(*stamp, StampNow()));
  auto second = size_t(std::chrono::duration_cast<std::chrono::seconds>(now - first_).count());
  // A silent second stays in the list as a zero: messages at 0.2 s and 2.5 s give 1, 0, 1.
  if (counts_.perSecond.size() <= second) counts_.perSecond.resize(second + 1);
  ++counts_.perSecond[second];
  if (sources_.size() < 100000 && !sources_.contains(source)) sources_.emplace(source);
}

ArrivalCounts Tally::Take() const {
  ArrivalCounts c = counts_;
  c.devices = sources_.size();
  c.spanSeconds = c.data > 1 ? std::chrono::duration<double>(last_ - first_).count() : 0;
  return c;
}

double WaitArrivals(const Arrivals& counter, uint64_t expected,
                    std::chrono::steady_clock::duration quiet, pid_t pid) {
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
  // The count can reach `expected` between the loop's last sample and its condition, so the CPU
  // time is read again here.
  if (counter.Data() >= expected) cpuAtLast = CpuSeconds(pid);
  return cpuAtLast;
}

}  // namespace bench
