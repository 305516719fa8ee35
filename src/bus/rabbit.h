// The bus over a RabbitMQ broker (AMQP 0-9-1, rabbitmq-c).
//
// Publications go to a topic exchange with the topic parts joined by "." as routing key;
// subscriptions consume from a queue bound to that exchange. The exchange and the queue are named
// by the context values "exchange" and "queue" (texts); when a context has none, the configured
// mq.rabbit.exchange / mq.rabbit.queue serve.
//
//   auto ctx = utils::Context::Background().WithValue("exchange", std::string("x1"));
//   bus->Publish(ctx, {"data", "p1", "t1", "d1"}, body);   // routing key data.p1.t1.d1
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

// Dials the broker (30-second limit, heartbeat 10 s). A connection lost later is re-established
// by the next operation that needs it, with pauses between failed attempts growing from 1 to 30
// seconds (1, 2, 4, 8, 16, 30, 30, ...), measured on `time`; meanwhile operations fail with
// "rabbitmq 连接已断开: <last dial error>".
utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> NewRabbitClient(
    const RabbitMQConfig& cfg, utils::TimeSource& time = utils::RealTime(),
    mqtt::Loop* loop = nullptr);

}  // namespace mq
