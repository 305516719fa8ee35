// Counts what reaches a RabbitMQ bus, as BusCounter does for the MQTT one: every data message
// (routing key "data.#") and driver log message ("logs.#") published to `exchange`, the data
// messages of each second, the distinct devices and the latency stamp of each data message.
//
//   bench::RabbitCounter counter(node.Port(), "ravo-bench");
//   if (!counter.WaitReady(10s)) fail(counter.Why());
//
// It is a plain rabbitmq-c connection on a thread of its own with a private queue bound to the
// exchange (declared here as the driver's client declares it: a durable topic exchange), no
// acknowledgements and no prefetch limit, so the broker pushes as fast as it routes. A lost
// connection is dialled again every 200 ms and the queue bound anew: messages routed while it is
// away are not counted (the benchmark's broker outages count them as lost).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "harness/arrivals.h"

namespace bench {

class RabbitCounter final : public Arrivals {
 public:
  RabbitCounter(int port, std::string exchange);
  ~RabbitCounter() override;
  RabbitCounter(const RabbitCounter&) = delete;
  RabbitCounter& operator=(const RabbitCounter&) = delete;

  bool WaitReady(std::chrono::milliseconds timeout) override;
  std::string Why() const override;
  uint64_t Data() const override { return data_.load(); }
  void Reset() override;
  ArrivalCounts Take() override;
  // Times the connection was made again after a loss.
  int Reconnects() const { return reconnects_.load(); }

 private:
  void run();
  // One connection's life: dial, declare, bind, consume until it breaks or the counter stops.
  void session();
  void count(std::string_view routingKey, std::string_view body);

  const int port_;
  const std::string exchange_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::atomic<int> reconnects_{0};
  std::atomic<uint64_t> data_{0};
  mutable std::mutex mu_;  // guards what follows
  std::string why_;
  Tally tally_;
  std::thread thread_;
};

}  // namespace bench
