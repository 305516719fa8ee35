// What the files of the RabbitMQ client share (not for use outside src/bus): the client class,
// one subscription's delivery task and the small conversions of rabbitmq-c values.
//
//   rabbit.cpp           the connection (dialling, losing it, redialling), channels, closing
//   rabbit_publish.cpp   the publication queue and the confirmed publishing channel
//   rabbit_consumer.cpp  subscriptions, the reader (pump) that feeds them and keeps heartbeats
//
// One thread, the pump, owns the socket in steady state: it writes the queued publications in
// batches, reads confirms, deliveries and heartbeats, and redials a lost connection. Other threads
// touch the connection only under mu_ (subscribing, and a caller off the loop that dials when the
// connection is down); they never write publications themselves.
#pragma once

#include <amqp.h>
#include <amqp_framing.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bus/bus_metrics.h"
#include "bus/rabbit.h"
#include "bus/spooled.h"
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
// The broker sends a heartbeat after half the interval without other traffic: this long without a
// byte from it, the connection is dead even though the socket is still open.
inline constexpr auto kSilenceLimit = std::chrono::seconds(kHeartbeat * 2 + 5);
// Publications written per pass of the pump before it reads again: confirms keep flowing and a
// long queue does not starve the deliveries.
inline constexpr int kWriteBatch = 512;
inline constexpr size_t kWriteBytes = 256 * 1024;  // and at most this much in one write
// While publications are unconfirmed, fewer than this many queued wait (at most kHoldLimit) for
// their confirm before they are written.
inline constexpr uint64_t kHoldCount = 64;
inline constexpr auto kHoldLimit = std::chrono::microseconds(1500);
// At shutdown, publications in flight get this long to be confirmed before they fail.
inline constexpr auto kCloseQuiesce = 2s;
// Queue slots come in chunks of this many. A chunk whose publications are all settled goes back
// to a free list and is the next one reused, so the slots (and the text capacity they keep) stay
// as many as the most ever in flight at once, not as many as the cap allows.
inline constexpr size_t kSlotChunk = 64;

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
// The same within `limit` instead of kDialLimit.
utils::Result<amqp_connection_state_t> dialBrokerWithin(const RabbitMQConfig& cfg,
                                                        Clock::duration limit);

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

// The outcome of one publication whose caller waits for it (off the loop). Shared with the queue
// slot: a caller whose context ends first leaves, and the outcome is then only logged.
struct Waiter {
  bool done = false;
  bool abandoned = false;
  std::optional<utils::Error> err;
};

// One publication between its caller and its confirm. The strings keep their capacity when the
// slot is reused, so a steady stream of publications allocates nothing.
struct Slot {
  std::string exchange;
  std::string key;
  std::string body;
  size_t bytes = 0;
  bool counted = false;  // counted in the loop's flow gate
  bool settled = false;
  uint64_t spool = 0;              // a record replayed from the spool: its seq + 1
  std::shared_ptr<Waiter> waiter;  // off the loop
};

class rabbitClient final : public MQ, public Outlet {
 public:
  // Set before Open; null: nothing is counted (bus_metrics.h).
  std::shared_ptr<const BusCounters> counters_;
  std::atomic<bool> connectedOnce_{false};  // a later connection is a reconnection

  // Redial pauses are measured on `time`. Until Open the client has no connection: the first
  // operation dials, as after a loss. With a `loop`, publications made on its thread are queued
  // without waiting and counted in its flow gate. The queue holds at most `maxQueued`
  // publications and `maxQueuedBytes` bytes; zero takes twice the flow gate's marks.
  explicit rabbitClient(const RabbitMQConfig& cfg, utils::TimeSource& time = utils::RealTime(),
                        Dialer dial = dialBroker, mqtt::Loop* loop = nullptr, size_t maxQueued = 0,
                        size_t maxQueuedBytes = 0);
  // With a spool in front (bus/spooled.h): a failed first dial is logged and the pump dials again
  // after the usual pause, instead of failing the start.
  void StartOffline() { startOffline_ = true; }
  // Closes, and joins the delivery tasks that Close could not join.
  ~rabbitClient() override;

  utils::Result<void> Open();
  // Stops taking publications, gives those in flight kCloseQuiesce to be confirmed and fails the
  // rest with "rabbitmq客户端已关闭", closes the connection, stops the reader and joins the
  // delivery tasks (after their queued deliveries). Not to be called from a handler: a task
  // cannot join itself, so its own task is then left to the destructor.
  void Close();

  // Publications taken and not yet settled (queued, written or awaiting their confirm).
  size_t Outstanding();
  // Publications refused at once: the connection was down or the queue full.
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

  // This client reports no connection events.
  void Callback(std::shared_ptr<mq::Callback>) override {}
  utils::Result<void> Publish(const utils::Context& ctx, const std::vector<std::string>& topic,
                              std::string_view payload) override;
  utils::Result<void> Consume(const utils::Context& ctx, const std::vector<std::string>& topic,
                              int splitN, Handler h) override;
  utils::Result<void> UnSubscription(const utils::Context&,
                                     const std::vector<std::string>& topic) override;

  // The spool's outlet (rabbit_publish.cpp): a replayed record is delivered once confirmed.
  void Attach(DeliverySink* sink) override { sink_.store(sink, std::memory_order_release); }
  bool Online() override;
  utils::SinceFlag::State Connection() const override { return connection_.Get(); }
  utils::Result<std::string> Route(const utils::Context& ctx) override;
  utils::Result<bool> Forward(std::string_view route, std::span<const std::string> topic,
                              std::string_view payload, uint64_t seq) override;

 private:
  // ---- connection (rabbit.cpp) ----
  int channelMax() const;
  // The connection is gone: drop it, end every subscription; the next operation dials again.
  void lost(std::string_view why, bool logged = true);
  // Pump: gives the connection up when the broker has taken nothing for cfg_.StallAfter while
  // publications wait for it.
  void checkStall();
  // Makes sure a connection exists, dialling again when the back-off allows it.
  utils::Result<void> ensureConnected();
  // A new connection is in place: publications are taken again.
  void installConnection(amqp_connection_state_t c);
  // Drops the connection without a word to the broker.
  void destroyConnection();
  // The end of the pump (or of Close when there is none): closes the connection (politely when
  // nothing is left in flight) and fails whatever is left.
  void shutdownConnection();

  // ---- publications (rabbit_publish.cpp) ----
  Slot& slot(uint64_t index);
  // Copies a publication into the queue, or says why it cannot be taken. Any thread.
  utils::Result<std::shared_ptr<Waiter>> enqueue(const std::string* exchange,
                                                 std::span<const std::string> topic,
                                                 std::string_view payload, bool onLoop,
                                                 uint64_t spool = 0);
  utils::Result<void> await(const utils::Context& ctx, const std::shared_ptr<Waiter>& w);
  // Pump: writes queued publications on the publishing channel while the socket takes them.
  // True when more are queued than one batch took.
  bool writeQueued();
  utils::Result<void> openPublishing();
  // A confirm (ack or nack) of the publishing channel.
  void onConfirm(uint64_t tag, bool multiple, bool ack);
  // The broker closed the publishing channel (`code`): what was written on it fails with the
  // reason.
  void publishingClosed(const utils::Error& why, uint16_t code);
  // Settles [from, to) with `err` (success when null), a failure for `fault`'s reason. Under
  // mu_; takes qmu_.
  void settleRange(uint64_t from, uint64_t to, const utils::Error* err, Fault fault = Fault::Bus);
  // Settles every publication still taken: written ones with `written`, queued ones with
  // `queued`. The connection's end, not the messages' fault: with a spool attached, live
  // publications go to it instead of being dropped.
  void failAll(const utils::Error& written, const utils::Error& queued);
  // Under qmu_.
  void settleOne(uint64_t index, const utils::Error* err, Fault fault);
  void advanceHead();
  // Hands the outcomes gathered under the locks to the flow gate, the waiting callers and the
  // log. Under mu_, without qmu_.
  void flushSettled();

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
  // Reads whatever the broker sent without waiting: deliveries go to their consumers, confirms
  // settle publications, channel and connection closings are acknowledged. Sends a heartbeat when
  // one is due.
  void drain();
  void onMethod(const amqp_frame_t& frame);
  // A basic.deliver: reads its content and hands it to the subscription of its channel.
  void deliver(const amqp_frame_t& frame);
  bool endConsumer(uint16_t ch);
  // Ends each consumer's stream and joins its task; those that cannot be joined from this thread
  // (its own task) go to finished_. Call without mu_.
  void finish(std::vector<std::shared_ptr<Consumer>> consumers);
  void pumpLoop();

  RabbitMQConfig cfg_;
  utils::TimeSource& time_;
  Dialer dial_;
  mqtt::Loop* loop_;
  size_t maxQueued_;
  size_t maxQueuedBytes_;

  // ---- the queue, guarded by qmu_ (never taken before mu_) ----
  std::mutex qmu_;
  std::condition_variable_any outcomeCv_;        // a waiter's publication was settled
  std::vector<std::unique_ptr<Slot[]>> chunks_;  // every chunk made
  std::vector<Slot*> freeChunks_;
  // The chunk of each live chunk number (index / kSlotChunk), at that number modulo its size;
  // written by callers for a new number only, so the pump reads the live ones without qmu_.
  std::vector<Slot*> chunkOf_;
  uint64_t head_ = 0;  // first publication not settled
  uint64_t tail_ = 0;  // next free slot
  size_t queuedBytes_ = 0;
  bool up_ = false;              // connected: publications are taken
  utils::SinceFlag connection_;  // up_, for any thread
  bool closing_ = false;         // Close has begun: publications are refused
  std::string downText_;         // why publications fail while !up_
  bool pumpExited_ = false;
  std::atomic<bool> wakePending_{false};
  std::atomic<uint64_t> refused_{0};  // publications failed at once

  std::mutex mu_;  // guards the connection and everything below
  amqp_connection_state_t conn_ = nullptr;
  bool closed_ = false;
  // Publications: [head_, sent_) are written and await their confirm, [sent_, tail_) are queued.
  uint64_t sent_ = 0;
  uint16_t pubCh_ = 0;      // the publishing channel, 0 while there is none
  uint64_t chanBase_ = 0;   // the publication confirmed by delivery tag 1 of pubCh_
  bool wantWrite_ = false;  // the socket was full: wait for it to take more
  std::string out_;         // the frames of the batch being written
  size_t room_ = 0;         // what the socket took at the last look, less what went since
  std::optional<Clock::time_point> holdSince_;  // a small batch waits for a confirm since
  std::optional<Clock::time_point> holdUntil_;  // set while it waits: the pump wakes then
  Clock::time_point lastInbound_{};
  // Stalls (pump thread): the broker last confirmed a publication (or the first went out after a
  // quiet spell), since when it took nothing, and whether it said it blocks the connection.
  utils::Clock::time_point lastTaken_{};
  std::optional<utils::Clock::time_point> stalledSince_;
  std::optional<std::string> blocked_;
  // Outcomes gathered under the locks, handed on by flushSettled.
  struct Settled {
    size_t messages = 0, bytes = 0;
    bool notify = false;
    std::vector<std::pair<std::string, std::string>> failures;  // routing key, text
    struct Spooled {
      uint64_t seq;
      bool ok;
      Fault fault;
      std::string why;  // of a record refused for its own sake
    };
    std::vector<Spooled> spooled;
    std::vector<std::array<std::string, 3>> kept;  // exchange, routing key, body: for the spool
  } settled_;
  // Set on the loop by the spool, read on the client's own thread where outcomes arrive.
  std::atomic<DeliverySink*> sink_{nullptr};
  bool keeping_ = false;  // failAll is at work: failures go to the spool (client's thread)
  bool startOffline_ = false;
  // The socket, for Close to cut a pump stuck on it; guarded by fdMu_.
  std::mutex fdMu_;
  int sockFd_ = -1;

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
