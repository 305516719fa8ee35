// What the files of the RabbitMQ client share (not for use outside src/bus): the client class,
// one subscription's delivery task and the small conversions of rabbitmq-c values.
//
//   rabbit.cpp           the connection (dialling, losing it, redialling), channels, publishing
//   rabbit_consumer.cpp  subscriptions, the reader (pump) that feeds them and keeps heartbeats
#pragma once

#include <amqp.h>
#include <amqp_framing.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bus/rabbit.h"
#include "utils/time_source.h"

namespace mq::rabbit {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kDialLimit = 30s;
inline constexpr int kHeartbeat = 10;     // seconds
inline constexpr int kFrameMax = 131072;  // the broker may lower it during the handshake
// A broker that stops answering must not hold the lock forever.
inline constexpr auto kRpcLimit = 30s;
inline constexpr auto kRedialMin = 1s;  // pauses between failed dials, doubling up to the max
inline constexpr auto kRedialMax = 30s;
inline constexpr int kIdlePollMs = 1000;  // heartbeats are serviced at least this often

inline amqp_bytes_t bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

inline std::string text(amqp_bytes_t b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

// Text of a broker refusal, in the form the broker's own reply code and text give it.
std::string serverText(uint16_t code, amqp_bytes_t reason);
// Text of a failed synchronous call.
std::string replyText(const amqp_rpc_reply_t& r);

// Opens and logs in a connection to the broker of `cfg`. The client's seam for tests that count
// dials without a broker.
using Dialer = std::function<utils::Result<amqp_connection_state_t>(const RabbitMQConfig& cfg)>;
// The real one: TCP connect and AMQP handshake within kDialLimit (socket time, not the client's
// time source), heartbeat kHeartbeat, RPC limit kRpcLimit.
utils::Result<amqp_connection_state_t> dialBroker(const RabbitMQConfig& cfg);

// One subscription: its channel, its handler and the delivery task that feeds the handler in
// delivery order. The client owns it and its task: it keeps the subscription until the task is
// joined (see rabbitClient::finished_); the task itself holds only a plain pointer.
struct Consumer {
  std::string tag;
  uint16_t channel = 0;
  int splitN = 0;
  Handler handler;

  struct Delivery {
    std::string routingKey;
    std::string body;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> queue;
  bool ended = false;
  std::thread task;
  std::atomic<bool> exited{false};  // the task has passed its last statement
  std::mutex joinMu;

  void Push(Delivery d);
  // The delivery stream ends: deliveries already queued are still handed over.
  void End();
  void Run();
  // Waits for the task, unless the caller is the task itself (a handler that unsubscribes its own
  // subscription): false then, and the task is still to be joined by someone else.
  bool Join();
};

class rabbitClient final : public MQ {
 public:
  // Redial pauses are measured on `time`. Until Open the client has no connection: the first
  // operation dials, as after a loss.
  explicit rabbitClient(const RabbitMQConfig& cfg, utils::TimeSource& time = utils::RealTime(),
                        Dialer dial = dialBroker);
  // Closes, and joins the delivery tasks that Close could not join.
  ~rabbitClient() override;

  utils::Result<void> Open();
  // Closes the connection, stops the reader and joins the delivery tasks (after their queued
  // deliveries). Not to be called from a handler: a task cannot join itself, so its own task is
  // then left to the destructor.
  void Close();

  // This client reports no connection events.
  void Callback(std::shared_ptr<mq::Callback>) override {}
  utils::Result<void> Publish(const utils::Context& ctx, const std::vector<std::string>& topic,
                              std::string_view payload) override;
  utils::Result<void> Consume(const utils::Context& ctx, const std::vector<std::string>& topic,
                              int splitN, Handler h) override;
  utils::Result<void> UnSubscription(const utils::Context&,
                                     const std::vector<std::string>& topic) override;

 private:
  // ---- connection (rabbit.cpp) ----
  int channelMax() const;
  // The connection is gone: drop it, end every subscription; the next operation dials again.
  void lost(std::string_view why);
  // Makes sure a connection exists, dialling again when the back-off allows it.
  utils::Result<void> ensureConnected();

  // ---- channels (rabbit.cpp) ----
  utils::Result<uint16_t> openChannel();
  uint16_t allocChannel();
  utils::Result<void> closeChannel(uint16_t ch);
  // Reply of the last synchronous call on `ch`.
  utils::Result<void> checkReply(uint16_t ch);
  static bool isConnectionLevel(const amqp_rpc_reply_t& r);
  // Cleans up after a failed synchronous call and returns its error: a channel closed by the
  // broker is acknowledged and freed, a connection-level failure drops the connection.
  utils::Error handleFailure(const amqp_rpc_reply_t& r, uint16_t ch);
  // The context's name under `key` (a text), else the configured one; null when both are empty.
  static const std::string* name(const utils::Context& ctx, std::string_view key,
                                 const std::string& configured);
  void signalPump();
  // Releases the library's buffers after an operation and lets the reader take frames that the
  // operation's replies left queued (deliveries that arrived meanwhile).
  void afterOperation(std::unique_lock<std::mutex>& l);

  // ---- declarations (rabbit_consumer.cpp) ----
  // Durable queue, deleted with its last consumer, shared between connections.
  utils::Result<void> NewQueue(uint16_t ch, const std::string& queue);
  // Durable topic exchange.
  utils::Result<void> NewExchange(uint16_t ch, const std::string& exchange);

  // ---- reading (rabbit_consumer.cpp) ----
  std::vector<std::shared_ptr<Consumer>> takeAllConsumers();
  // Reads whatever the broker sent without waiting: deliveries go to their consumers, channel and
  // connection closings are acknowledged. Sends a heartbeat when one is due.
  void drain();
  void onMethod(const amqp_frame_t& frame);
  bool endConsumer(uint16_t ch);
  // Ends each consumer's stream and joins its task; those that cannot be joined from this thread
  // (its own task) go to finished_. Call without mu_.
  void finish(std::vector<std::shared_ptr<Consumer>> consumers);
  void pumpLoop();

  RabbitMQConfig cfg_;
  utils::TimeSource& time_;
  Dialer dial_;
  std::mutex mu_;  // guards the connection and everything below
  amqp_connection_state_t conn_ = nullptr;
  bool closed_ = false;
  std::vector<bool> channels_;  // channel ids in use
  size_t nextChannel_ = 0;
  std::unordered_map<uint16_t, std::shared_ptr<Consumer>> consumers_;  // by channel
  // Ended, their tasks not yet joined: the reader joins those that have exited, Close and the
  // destructor the rest.
  std::vector<std::shared_ptr<Consumer>> finished_;
  Clock::duration backoff_{};
  Clock::time_point nextDial_{};
  std::string lastDialError_;
  int wake_ = -1;
  std::thread pump_;
};

}  // namespace mq::rabbit
