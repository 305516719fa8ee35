// Reaching the bus once, as its client connects, without opening the bus: no spool, no
// publication, no subscription. What the configuration check dials.
//
//   auto r = mq::ProbeBus(cfg.MQ, loop, 5s);   // "mqtt 127.0.0.1:1883 accepted the connection"
//   if (!r) fmt::print("{}\n", r.error());     // "dial tcp 127.0.0.1:1883: connection refused"
//
// Each answers within about `limit` with what answered, or why nothing did; neither text holds a
// password. Blocking: call them off the loop's thread.
#pragma once

#include <chrono>
#include <string>

#include "bus/config.h"
#include "utils/error.h"

namespace mqtt {
class Loop;  // mqtt/loop.h
}

namespace mq {

// The bus of cfg.Type ("未知mq类型" for another one).
utils::Result<std::string> ProbeBus(const Config& cfg, mqtt::Loop& loop,
                                    std::chrono::milliseconds limit);

// One connection with the options of the MQTT bus client (its connect limit cut to `limit`).
utils::Result<std::string> ProbeMQTT(const MQTTConfig& cfg, mqtt::Loop& loop,
                                     std::chrono::milliseconds limit);
// The RabbitMQ client's dial: TCP (or TLS), the AMQP handshake and the login; then closed.
utils::Result<std::string> ProbeRabbit(const RabbitMQConfig& cfg, std::chrono::milliseconds limit);
// A producer with the Kafka client's properties, and one metadata request of the cluster.
utils::Result<std::string> ProbeKafka(const KafkaConfig& cfg, std::chrono::milliseconds limit);

}  // namespace mq
