// The bus over a RabbitMQ broker (AMQP 0-9-1, rabbitmq-c).
//
// Publications go to a topic exchange with the topic parts joined by "." as routing key;
// subscriptions consume from a queue bound to that exchange. The exchange and the queue are named
// by the context values "exchange" and "queue" (texts); when a context has none, the configured
// mq.rabbit.exchange / mq.rabbit.queue serve.
//
//   auto ctx = utils::Context::Background().WithValue("exchange", std::string("x1"));
//   bus->Publish(ctx, {"data", "p1", "t1", "d1"}, body);   // routing key data.p1.t1.d1
//
// Publications travel on one long-lived channel per connection in publisher-confirm mode, many
// in flight at once, written and confirmed by the client's own I/O thread:
// - On the loop thread (the hot path) Publish never waits: the publication is queued, counted in
//   the loop's flow gate and the call succeeds; its confirm releases the count, and a failure
//   (nack, the broker's reason for closing the channel, a lost connection, shutdown) is logged
//   as "rabbitmq 发布失败, 丢弃: routingKey:<key>, <reason>". While the connection is down it fails
//   at once with "rabbitmq 连接已断开: <reason>"; a queue at its cap (twice the flow gate's marks)
//   fails at once too.
// - Elsewhere Publish waits for its own confirm, within the context's deadline.
// Subscriptions keep channels of their own.
#pragma once

#include <memory>
#include <utility>

#include "bus/config.h"
#include "bus/mq.h"
#include "utils/time_source.h"

namespace mqtt {
class Loop;  // mqtt/loop.h
}

namespace mq {

struct BusCounters;  // bus_metrics.h

// Dials the broker (30-second limit, heartbeat 10 s). A connection lost later is re-established
// by the client's I/O thread (and by an operation off the loop that needs it), with pauses between
// failed attempts growing from 1 to 30 seconds (1, 2, 4, 8, 16, 30, 30, ...), measured on `time`;
// meanwhile operations fail with "rabbitmq 连接已断开: <last dial error>". `loop` is the event
// loop whose thread publishes without waiting (null: every publication waits). `startOffline` (a
// spool in front of it, bus/spooled.h): a failed first dial is logged and retried by the I/O
// thread instead of failing the start.
utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> NewRabbitClient(
    const RabbitMQConfig& cfg, utils::TimeSource& time = utils::RealTime(),
    mqtt::Loop* loop = nullptr, std::shared_ptr<const BusCounters> counters = nullptr,
    bool startOffline = false);

}  // namespace mq
