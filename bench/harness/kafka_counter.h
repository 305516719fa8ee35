// The Kafka bus of the end-to-end benchmarks: librdkafka's mock cluster started inside the
// benchmark process (it listens on a loopback port, so the driver process reaches it like a
// real cluster) with the topics the driver publishes to, and a counter that reads them back with
// a consumer of its own.
//
//   bench::KafkaCluster cluster;
//   if (!cluster.Ok()) fail(cluster.Why());
//   driver settings: mq: {type: kafka, kafka: {brokers: "<cluster.Bootstraps()>"}}
//   auto counter = bench::KafkaArrivals(cluster.Bootstraps());
//
// The counter assigns itself every partition of "data" and "logs" from the beginning (no group:
// nothing to wait for) and counts as BusCounter does, the topic of a message being
// "<kafka topic>/<key>", so "data/p1/t1/d1" as on the MQTT bus.
#pragma once

#include <memory>
#include <string>

#include "harness/arrivals.h"

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace bench {

class KafkaCluster {
 public:
  static constexpr int kPartitions = 3;

  KafkaCluster();
  ~KafkaCluster();
  KafkaCluster(const KafkaCluster&) = delete;
  KafkaCluster& operator=(const KafkaCluster&) = delete;

  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  std::string Bootstraps() const;

 private:
  rd_kafka_s* owner_ = nullptr;
  rd_kafka_mock_cluster_s* mock_ = nullptr;
  std::string why_;
};

std::unique_ptr<Arrivals> KafkaArrivals(const std::string& bootstraps);

}  // namespace bench
