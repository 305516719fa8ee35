// Settings block `mq`: which bus the platform data goes to and how to reach it.
//
//   if (cfg.Type == "mqtt") client.Connect(cfg.MQTT.DNS());   // "tcp://mqtt:1883"
//
// The settings loader fills these records; the zero values below are what an unloaded
// record holds. RabbitMQConfig::DNS() carries the password: never log it.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/duration.h"
#include "utils/tls.h"

namespace mq {

struct MQTTConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 0;        // seconds
  uint64_t ConnectTimeout = 0;   // seconds
  uint64_t ProtocolVersion = 0;  // 4 = MQTT 3.1.1
  int64_t MaxBuffered = 0;       // publications held while the client reconnects
  // Set from Config::StallAfter by NewMQ; zero: a stall is never given up.
  std::chrono::milliseconds StallAfter{0};
  utils::TlsConfig TLS;  // the broker's port is then its TLS listener

  // Broker address for the client: "tcp://host:port" ("ssl://host:port" with TLS).
  std::string DNS() const {
    return fmt::format("{}://{}:{}", TLS.Enable ? "ssl" : "tcp", Host, Port);
  }
};

struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  utils::TlsConfig TLS;  // amqps: the port is then the broker's TLS listener (5671 usually)
  // Set from Config::StallAfter by NewMQ; zero: a stall is never given up.
  std::chrono::milliseconds StallAfter{0};

  // "amqp://user:password@host:port/vhost" ("amqps://..." with TLS), every part inserted as it
  // is (no escaping). Holds the password: use it to connect, never in a log line or an error
  // text.
  std::string DNS() const {
    return fmt::format("{}://{}:{}@{}:{}/{}", TLS.Enable ? "amqps" : "amqp", Username, Password,
                       Host, Port, VHost);
  }
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;  // fixed partition for publications, when set
  std::optional<bool> AutoCommit;
  utils::TlsConfig TLS;  // security.protocol ssl
  // Set from Config::StallAfter by NewMQ; zero: a stall is never given up.
  std::chrono::milliseconds StallAfter{0};
};

// Block `mq.spool`: publications the bus cannot take go to an on-disk spool and are replayed,
// oldest first and paced, once it is back (spool/spool.h, bus/spooled.h). Off while Dir is empty.
struct SpoolConfig {
  std::string Dir;
  int64_t MaxBytes = 0;
  std::string Sync;        // "none", "interval" or "always"
  std::string WhenFull;    // "dropOldest" or "refuse"
  int64_t ReplayRate = 0;  // publications per second
  // Refusals of a record for its own sake (too large, nack, invalid topic) before it leaves the
  // replay for dead/.
  int64_t MaxAttempts = 0;
};

struct Config {
  std::string Type;           // "mqtt", "rabbit" or "kafka", any case
  utils::Duration Timeout{};  // deadline the host gives each publication's context
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
  // Publications handed to a connected bus and not yet out, by count and bytes: above either
  // mark the driver stops reading its gateways until half of it has drained.
  int64_t MaxInFlight = 0;
  int64_t MaxInFlightBytes = 0;
  // A connected bus that takes nothing this long while publications wait (no byte written, no
  // acknowledgement) is treated as away: see bus/mq.h. Zero: never.
  utils::Duration StallAfter{};
  SpoolConfig Spool;
  // How far the drain at the end of the process (the bus client closed, its unconfirmed
  // publications moved to the spool, the spool synced) may run past the exit's own delay before
  // the process is ended anyway. Kafka's flush at close takes half of it.
  utils::Duration CloseTimeout{};
};

}  // namespace mq
