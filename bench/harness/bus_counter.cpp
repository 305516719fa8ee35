#include "harness/bus_counter.h"

#include <thread>

namespace bench {

using Clock = std::chrono::steady_clock;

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
    tally_.Reset();
    data_ = 0;
  });
}

BusCounter::Counts BusCounter::Take() {
  Counts c;
  loop_.Call([&] { c = tally_.Take(); });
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
  const bool isData = topic.starts_with("data/");
  tally_.Add(isData, topic, payload);
  if (!isData) return;
  ++data_;
  devices_ = tally_.Devices();
}

std::unique_ptr<Arrivals> MqttArrivals(int busPort) {
  return std::make_unique<BusCounter>(busPort);
}

}  // namespace bench
