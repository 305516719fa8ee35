// The bus over a Kafka cluster (librdkafka).
//
// Kafka has no hierarchical topics: the first topic part names the Kafka topic and the rest,
// joined with "/", is the message key ({"data","p1","t1","d1"} -> topic "data", key "p1/t1/d1";
// a lone part is topic and key at once). Subscriptions take MQTT-style filters over
// "<topic>/<key>"; each is one consumer-group member. When a subscription ends by itself (a
// rebalance, a group error, the caller's context) the client replays its callbacks, lost then
// connect, one second later (on the client's time source), so that their owner can subscribe
// again. After Close, a publication fails with "客户端为空".
//
// Publications are queued in the producer and resolved by their delivery reports, which a poller
// thread of the client serves. On the loop thread (the loop given to NewKafkaClient) Publish
// never waits: it queues the message, counts it in the loop's flow gate and returns; the report
// hands the count back, and a failed delivery is logged at error level with the text a waiting
// caller would have got ("发送消息错误:<reason>"). A full producer queue fails the publication at
// once. Elsewhere Publish waits for its own report, at most until the context's deadline.
// A publication that the cluster does not take within the message timeout fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/config.h"
#include "bus/mq.h"
#include "utils/time_source.h"

namespace mqtt {
class Loop;  // mqtt/loop.h
}

namespace mq {

struct BusCounters;  // bus_metrics.h

// Reaches the cluster before it returns. The replay delay and Close's wait for the subscriptions
// are measured on `time`. `loop`: see above (null: every publication waits). `messageTimeout`:
// how long the producer keeps trying one publication, the deadline the settings give each
// publication (mq.timeout; zero: 60 s). The close function must run before the loop stops and
// never on the loop thread. `startOffline` (a spool in front of it, bus/spooled.h): a cluster
// that cannot be reached at start is logged and looked for again instead of failing the start.
// `closeTimeout` (mq.closeTimeout) bounds the close function's flush: half of it for the
// publications still queued, then what is left is purged (into the spool when there is one) and
// named in the close's error line; zero: 5 s, then 5 s more for the purge.
utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> NewKafkaClient(
    const KafkaConfig& cfg, utils::TimeSource& time = utils::RealTime(), mqtt::Loop* loop = nullptr,
    utils::Duration messageTimeout = {}, std::shared_ptr<const BusCounters> counters = nullptr,
    bool startOffline = false, utils::Duration closeTimeout = {});

namespace kafka {

// A Kafka protocol version such as 2.1.0 (or 0.10.2.0 before 1.0).
struct Version {
  int major = 0, minor = 0, patch = 0, build = 0;
  std::string Text() const;  // "2.1.0", "0.10.2.0"
  bool AtLeast(int maj, int min) const { return major > maj || (major == maj && minor >= min); }
};
// Accepts "x.y.z" from 1.0 on and "0.x.y.z" before; anything else fails with
// "invalid version `<text>`".
utils::Result<Version> ParseVersion(std::string_view s);

// The librdkafka properties the client is built with (producer and consumers alike), in the
// order they are applied. Fails with "kafka地址为空" without brokers and with
// "解析kafka的version错误:%w" for an unparsable version. `messageTimeout` as for NewKafkaClient.
utils::Result<std::vector<std::pair<std::string, std::string>>> getConfig(
    const KafkaConfig& cfg, utils::Duration messageTimeout = {});

enum class Balancer { Hash, ReferenceHash, CRC32, RoundRobin };
// Names compare exactly; anything unknown (empty included) is Hash.
Balancer balancerOf(std::string_view name);

uint32_t fnv1a32(std::string_view key);
uint32_t crc32IEEE(std::string_view key);
// Partition of a keyed message among n partitions (n > 0).
int32_t hashPartition(std::string_view key, int32_t n);           // "Hash"
int32_t referenceHashPartition(std::string_view key, int32_t n);  // "ReferenceHash"
int32_t crc32Partition(std::string_view key, int32_t n);          // "CRC32Balancer"

}  // namespace kafka

}  // namespace mq
