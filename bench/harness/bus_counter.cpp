#include "harness/bus_counter.h"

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

BusCounter::BusCounter(int busPort) {
  mqtt::Options o;
  o.host = "127.0.0.1";
  o.port = busPort;
  o.clientId = "bench-bus-counter";
  loop_.Call([&] {
    client_ = std::make_unique<mqtt::Client>(loop_, o, *this);
    client_->Connect();
  });
}

BusCounter::~BusCounter() {
  loop_.Call([&] { client_.reset(); });
  loop_.Stop();
}

bool BusCounter::WaitReady(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (granted_ < 2 && !failed_ && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (granted_ >= 2) return true;
  std::lock_guard lock(whyMu_);
  if (why_.empty()) why_ = "the bus counter's subscriptions were not granted in time";
  return false;
}

std::string BusCounter::Why() const {
  std::lock_guard lock(whyMu_);
  return why_;
}

void BusCounter::Reset() {
  loop_.Call([&] {
    counts_ = Counts{};
    data_ = 0;
  });
}

BusCounter::Counts BusCounter::Take() {
  Counts c;
  loop_.Call([&] {
    c = counts_;
    c.devices = topics_.size();
    c.spanSeconds = c.data > 1 ? std::chrono::duration<double>(last_ - first_).count() : 0;
  });
  return c;
}

void BusCounter::OnConnect() {
  for (const char* filter : {"data/#", "logs/#"}) {
    if (auto r = client_->Subscribe(filter, 0); !r) {
      OnConnectFailed(0, "subscribe " + std::string(filter) + ": " + r.error().Text());
    }
  }
}

void BusCounter::OnConnectFailed(int, const std::string& why) {
  std::lock_guard lock(whyMu_);
  why_ = "bus counter: " + why;
  failed_ = true;
}

void BusCounter::OnLost(const std::string& why) { OnConnectFailed(0, "connection lost: " + why); }

void BusCounter::OnSubscribed(int, int granted) {
  if (granted == 128) {
    OnConnectFailed(0, "the bus broker refused a subscription");
    return;
  }
  ++granted_;
}

void BusCounter::OnMessage(std::string_view topic, std::string_view payload) {
  const auto now = Clock::now();
  if (!topic.starts_with("data/")) {
    ++counts_.logs;
    counts_.logBytes = payload.size();
    return;
  }
  if (counts_.data == 0) first_ = now;
  last_ = now;
  ++counts_.data;
  ++data_;
  counts_.dataBytes = payload.size();
  if (auto stamp = FindStamp(payload)) counts_.latencyUs.push_back(StampAge(*stamp, StampNow()));
  auto second = size_t(std::chrono::duration_cast<std::chrono::seconds>(now - first_).count());
  if (counts_.perSecond.size() <= second) counts_.perSecond.resize(second + 1);
  ++counts_.perSecond[second];
  if (topics_.size() < 100000 && topics_.emplace(topic).second) devices_ = topics_.size();
}

double WaitArrivals(const BusCounter& counter, uint64_t expected,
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
