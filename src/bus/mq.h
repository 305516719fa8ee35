// The platform bus: one client interface over an MQTT broker, a RabbitMQ broker or a Kafka
// cluster. Callers name a destination as a list of topic parts; each bus kind maps the list onto
// its own addressing:
//
//   parts {"data", "p1", "t1", "d1"}
//     MQTT      topic        data/p1/t1/d1
//     RabbitMQ  routing key  data.p1.t1.d1
//     Kafka     topic "data", key "p1/t1/d1"
//
//   auto opened = mq::NewMQ(cfg.MQ, utils::RealTime(), &loop);   // connects before it returns
//   if (!opened) return opened.error();
//   auto [bus, closeBus] = *opened;
//   bus->Publish(ctx, {"data", project, table, device}, json);
//   closeBus();                                   // once, at shutdown (before the loop stops)
//
// Every kind sits behind the event loop's bounded pipeline (mqtt/loop.h). The MQTT bus lives on
// the loop: given the process's shared loop, gateway reports converted on the loop are published
// on the same thread without a handoff. RabbitMQ and Kafka are blocking clients with threads of
// their own: a publication made on the loop is copied into their queue and never waited for; its
// outcome comes back on their thread (a failure is logged there). All three count what they hold
// in flight in the loop's flow gate, so above its high mark the loop stops reading the gateways.
// Off the loop, a publication waits for its own outcome. Without a loop the MQTT client makes a
// private one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"
#include "utils/time_source.h"

namespace mqtt {
class Loop;  // mqtt/loop.h
}
namespace metrics {
class Registry;  // metrics/metrics.h
}

namespace mq {

struct Config;  // the settings block `mq` (config.h)

// Receives one message: its topic as the bus reports it, that topic split as the subscription's
// splitN says, and the payload.
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                   const std::string& payload)>;

class MQ;

// Observer of connection events. Both operations run one at a time under the client's callback
// lock; an error ends the process with exit status 1. A callback must not register another
// callback on the same client from inside Connect or Lost.
class Callback {
 public:
  virtual ~Callback() = default;
  // The client has connected (again). The place to subscribe again after a reconnect.
  virtual utils::Result<void> Connect(MQ& client) = 0;
  // The connection was lost.
  virtual utils::Result<void> Lost(MQ& client) = 0;
};

// Calling rules: Publish, Consume and UnSubscription may be called from any task at the same
// time. Handlers may run concurrently with each other (MQTT) and must be safe for that.
// Publish on the loop thread never waits. MQTT: it fails only for an invalid topic, a full
// offline buffer or a closed client; from another thread it waits for the loop, and for at most
// 30 s for a closed flow gate. RabbitMQ and Kafka: on the loop it fails at once when the bus is
// down or the client's queue is full; from another thread it waits for the broker's answer.
// Consume and UnSubscription wait for the broker: never call them on the loop thread (they fail
// there).
class MQ {
 public:
  virtual ~MQ() = default;

  // Registers an observer; it is first called at the next connection event.
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  // Subscribes to the filter made of `topic`; every matching message goes to `h` with its topic
  // split as `splitN` says (see splitN below).
  virtual utils::Result<void> Consume(const utils::Context& ctx,
                                      const std::vector<std::string>& topic, int splitN,
                                      Handler h) = 0;
  // Sends one message. The parts and the payload are only read during the call.
  virtual utils::Result<void> Publish(const utils::Context& ctx,
                                      const std::vector<std::string>& topic,
                                      std::string_view payload) = 0;
  // Ends the subscription made with the same topic parts.
  virtual utils::Result<void> UnSubscription(const utils::Context& ctx,
                                             const std::vector<std::string>& topic) = 0;
};

// Shuts the client down; called once.
using CloseFunc = std::function<void()>;

// Opens the bus kind named by cfg.Type (without regard to case: "mqtt", "rabbit", "kafka");
// any other value fails with "未知mq类型". A returned client is connected and ready to publish.
// The clients' own pauses (RabbitMQ's redials, Kafka's replay delay) are measured on `time`; the
// MQTT client's pauses are measured by its loop. `loop` is the event loop the MQTT client runs on
// (null: a private one, stopped by the close function); the other kinds ignore it. Never call
// NewMQ on the loop thread: it waits for the first connection. With `reg` the client's
// publications, buffer and reconnections are counted there (bus_metrics.h).
utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> NewMQ(
    const mq::Config& cfg, utils::TimeSource& time = utils::RealTime(), mqtt::Loop* loop = nullptr,
    metrics::Registry* reg = nullptr);

// Splits `s` on `sep`: n > 0 cuts at the first n-1 separators and the last part keeps the rest
// (separators included); n == 0 gives an empty list; n < 0 splits at every separator.
//   splitN("data/p1/t1/d1", "/", 2) -> {"data", "p1/t1/d1"}
std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n);

}  // namespace mq
