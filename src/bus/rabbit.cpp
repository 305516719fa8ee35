#include "bus/rabbit.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bus/topic.h"
#include "logger/logger.h"

namespace mq {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDialLimit = 30s;
constexpr int kHeartbeat = 10;     // seconds
constexpr int kFrameMax = 131072;  // the broker may lower it during the handshake
constexpr auto kRpcLimit = 30s;    // a broker that stops answering must not hold the lock forever
constexpr auto kRedialMin = 1s;
constexpr auto kRedialMax = 30s;
constexpr int kIdlePollMs = 1000;  // heartbeats are serviced at least this often

amqp_bytes_t bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

timeval toTimeval(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 0) us = 0;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Text of a broker refusal, in the form the broker's own reply code and text give it.
std::string serverText(uint16_t code, amqp_bytes_t reason) {
  return fmt::format("Exception ({}) Reason: \"{}\"", code, text(reason));
}

// One subscription: its channel, its handler and the delivery task that feeds the handler in
// delivery order.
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
  std::atomic<bool> exited{false};  // the task has returned
  std::mutex joinMu;

  void Push(Delivery d) {
    {
      std::lock_guard l(mu);
      if (ended) return;
      queue.push_back(std::move(d));
    }
    cv.notify_one();
  }
  // The delivery stream ends: deliveries already queued are still handed over.
  void End() {
    {
      std::lock_guard l(mu);
      ended = true;
    }
    cv.notify_one();
  }
  void Run() {
    for (;;) {
      Delivery d;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return ended || !queue.empty(); });
        if (queue.empty()) break;
        d = std::move(queue.front());
        queue.pop_front();
      }
      try {
        handler(d.routingKey, mq::splitN(d.routingKey, ".", splitN), d.body);
      } catch (const std::exception& e) {
        logger::Errorf("rabbitmq 消息处理错误: routingKey:{}, {}", d.routingKey, e.what());
      }
    }
    exited = true;
  }
  // Ends the stream and waits for the task, unless the caller is the task itself (a handler that
  // unsubscribes its own subscription).
  void Finish() {
    End();
    std::lock_guard g(joinMu);
    if (!task.joinable()) return;
    if (task.get_id() == std::this_thread::get_id()) {
      task.detach();
    } else {
      task.join();
    }
  }
};

class rabbitClient final : public MQ {
 public:
  explicit rabbitClient(const RabbitMQConfig& cfg) : cfg_(cfg), wake_(eventfd(0, EFD_CLOEXEC)) {}

  ~rabbitClient() override {
    Close();
    if (wake_ >= 0) ::close(wake_);
  }

  utils::Result<void> Open() {
    auto c = dial();
    if (!c) return std::unexpected(utils::Errorf("创建AMQP客户端错误: {}", c.error().Text()));
    conn_ = *c;
    channels_.assign(static_cast<size_t>(channelMax()) + 1, false);
    pump_ = std::thread([this] { pumpLoop(); });
    return {};
  }

  void Close() {
    std::vector<std::shared_ptr<Consumer>> ended;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      if (conn_) {
        amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        if (r.reply_type != AMQP_RESPONSE_NORMAL)
          logger::Errorf("rabbitmq close error: {}", replyText(r));
        amqp_destroy_connection(conn_);
        conn_ = nullptr;
      }
      ended = takeAllConsumers();
      ended.insert(ended.end(), finished_.begin(), finished_.end());
      finished_.clear();
    }
    signalPump();
    if (pump_.joinable()) pump_.join();
    for (auto& c : ended) c->Finish();
  }

  // This client reports no connection events.
  void Callback(std::shared_ptr<mq::Callback>) override {}

  utils::Result<void> Publish(const utils::Context& ctx, const std::vector<std::string>& topic,
                              std::string_view payload) override {
    std::unique_lock l(mu_);
    auto ch = openChannel();
    if (!ch) return std::unexpected(ch.error());
    const std::string* exchange = name(ctx, "exchange", cfg_.Exchange);
    if (!exchange) {
      (void)closeChannel(*ch);
      return utils::Fail("context exchange not found");
    }
    std::string& key = topicBuffer();
    joinTo(key, topic, '.');

    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;  // transient
    int st =
        amqp_basic_publish(conn_, *ch, bytes(*exchange), bytes(key), 0, 0, &props, bytes(payload));
    if (st != AMQP_STATUS_OK) {
      utils::Error e(amqp_error_string2(st));
      lost(e.Text());
      return utils::Fail(std::move(e));
    }
    // Closing waits for the broker, so a refused publication (an exchange that does not exist)
    // comes back here as the channel's closing reason instead of being lost.
    auto closed = closeChannel(*ch);
    afterOperation(l);
    return closed;
  }

  utils::Result<void> Consume(const utils::Context& ctx, const std::vector<std::string>& topic,
                              int splitN, Handler h) override {
    std::unique_lock l(mu_);
    auto ch = openChannel();
    if (!ch) return std::unexpected(ch.error());
    auto fail = [&](utils::Error e) -> utils::Result<void> {
      if (conn_ && *ch && channels_[*ch]) (void)closeChannel(*ch);
      afterOperation(l);
      return utils::Fail(std::move(e));
    };
    const std::string* queue = name(ctx, "queue", cfg_.Queue);
    if (!queue) return fail(utils::Error("context queue not found"));
    const std::string* exchange = name(ctx, "exchange", cfg_.Exchange);
    if (!exchange) return fail(utils::Error("context exchange not found"));
    if (auto r = NewQueue(*ch, *queue); !r) return fail(r.error());
    if (auto r = NewExchange(*ch, *exchange); !r) return fail(r.error());

    std::string key = join(topic, '.');
    amqp_queue_bind(conn_, *ch, bytes(*queue), bytes(*exchange), bytes(key), amqp_empty_table);
    if (auto r = checkReply(*ch); !r) return fail(r.error());
    amqp_basic_qos(conn_, *ch, 0, 1, 0);
    if (auto r = checkReply(*ch); !r) return fail(r.error());
    amqp_basic_consume(conn_, *ch, bytes(*queue), bytes(key), 0, /*no_ack=*/1, 0, amqp_empty_table);
    if (auto r = checkReply(*ch); !r) return fail(r.error());

    auto c = std::make_shared<Consumer>();
    c->tag = key;
    c->channel = *ch;
    c->splitN = splitN;
    c->handler = std::move(h);
    c->task = std::thread([c] { c->Run(); });
    consumers_[*ch] = c;
    afterOperation(l);
    return {};
  }

  utils::Result<void> UnSubscription(const utils::Context&,
                                     const std::vector<std::string>& topic) override {
    std::string tag = join(topic, '.');
    std::vector<std::shared_ptr<Consumer>> ended;
    utils::Result<void> result;
    {
      std::unique_lock l(mu_);
      for (auto it = consumers_.begin(); it != consumers_.end();) {
        if (it->second->tag == tag) {
          ended.push_back(it->second);
          it = consumers_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& c : ended) {
        if (!conn_) break;
        // The cancel goes on the consumer's own channel; the channel has no use after it.
        amqp_basic_cancel_t cancel{bytes(tag), /*nowait=*/1};
        int st = amqp_send_method(conn_, c->channel, AMQP_BASIC_CANCEL_METHOD, &cancel);
        if (st != AMQP_STATUS_OK) {
          result = utils::Fail(amqp_error_string2(st));
          lost(amqp_error_string2(st));
          break;
        }
        (void)closeChannel(c->channel);
      }
      afterOperation(l);
    }
    for (auto& c : ended) c->Finish();
    return result;
  }

 private:
  // ---- connection ----------------------------------------------------------------------------

  utils::Result<amqp_connection_state_t> dial() {
    auto deadline = Clock::now() + kDialLimit;
    amqp_connection_state_t c = amqp_new_connection();
    if (!c) return utils::Fail("out of memory");
    amqp_socket_t* s = amqp_tcp_socket_new(c);
    if (!s) {
      amqp_destroy_connection(c);
      return utils::Fail("out of memory");
    }
    timeval tv = toTimeval(kDialLimit);
    int st = amqp_socket_open_noblock(s, cfg_.Host.c_str(), static_cast<int>(cfg_.Port), &tv);
    if (st != AMQP_STATUS_OK) {
      amqp_destroy_connection(c);
      return utils::Fail(
          fmt::format("dial tcp {}:{}: {}", cfg_.Host, cfg_.Port, amqp_error_string2(st)));
    }
    timeval left = toTimeval(deadline - Clock::now());
    amqp_set_handshake_timeout(c, &left);
    // An empty virtual host selects the broker's default one, "/".
    std::string vhost = cfg_.VHost.empty() ? "/" : cfg_.VHost;
    amqp_rpc_reply_t r =
        amqp_login(c, vhost.c_str(), 0, kFrameMax, kHeartbeat, AMQP_SASL_METHOD_PLAIN,
                   cfg_.Username.c_str(), cfg_.Password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      std::string why = replyText(r);
      amqp_destroy_connection(c);
      return utils::Fail(std::move(why));
    }
    timeval rpc = toTimeval(kRpcLimit);
    amqp_set_rpc_timeout(c, &rpc);
    return c;
  }

  int channelMax() const {
    int m = amqp_get_channel_max(conn_);
    return m <= 0 ? 65535 : m;
  }

  // The connection is gone: drop it, end every subscription; the next operation dials again.
  void lost(std::string_view why) {
    if (!conn_) return;
    logger::Errorf("rabbitmq 连接断开: {}", why);
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
    std::fill(channels_.begin(), channels_.end(), false);
    for (auto& c : takeAllConsumers()) {
      c->End();
      finished_.push_back(std::move(c));
    }
    backoff_ = Clock::duration::zero();
    nextDial_ = Clock::now();
  }

  // Makes sure a connection exists, dialling again when the back-off allows it.
  utils::Result<void> ensureConnected() {
    if (conn_) return {};
    if (closed_) return utils::Fail("rabbitmq客户端已关闭");
    if (Clock::now() < nextDial_)
      return utils::Fail(fmt::format("rabbitmq 连接已断开: {}", lastDialError_));
    auto c = dial();
    if (!c) {
      backoff_ = std::clamp<Clock::duration>(backoff_ * 2, kRedialMin, kRedialMax);
      nextDial_ = Clock::now() + backoff_;
      lastDialError_ = c.error().Text();
      logger::Errorf("rabbitmq 重新连接错误: {}", lastDialError_);
      return utils::Fail(fmt::format("rabbitmq 连接已断开: {}", lastDialError_));
    }
    conn_ = *c;
    channels_.assign(static_cast<size_t>(channelMax()) + 1, false);
    backoff_ = Clock::duration::zero();
    logger::Infof("rabbitmq 已重新连接");
    signalPump();
    return {};
  }

  // ---- channels ------------------------------------------------------------------------------

  utils::Result<uint16_t> openChannel() {
    // A connection that died while idle is only noticed when used: then dial once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (auto r = ensureConnected(); !r) return std::unexpected(r.error());
      uint16_t ch = allocChannel();
      if (ch == 0) return utils::Fail("channel id space exhausted");
      amqp_channel_open(conn_, ch);
      amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) return ch;
      bool connectionLevel = isConnectionLevel(r);
      auto e = handleFailure(r, ch);
      if (!connectionLevel || attempt == 1) return std::unexpected(e);
    }
    return utils::Fail("unreachable");
  }

  uint16_t allocChannel() {
    size_t n = channels_.size();
    for (size_t i = 0; i + 1 < n; ++i) {
      nextChannel_ = nextChannel_ + 1 >= n ? 1 : nextChannel_ + 1;
      if (!channels_[nextChannel_]) {
        channels_[nextChannel_] = true;
        return static_cast<uint16_t>(nextChannel_);
      }
    }
    return 0;
  }

  utils::Result<void> closeChannel(uint16_t ch) {
    if (!conn_) return {};
    amqp_rpc_reply_t r = amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      channels_[ch] = false;
      return {};
    }
    return utils::Fail(handleFailure(r, ch));
  }

  // Reply of the last synchronous call on `ch`.
  utils::Result<void> checkReply(uint16_t ch) {
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
    return utils::Fail(handleFailure(r, ch));
  }

  static bool isConnectionLevel(const amqp_rpc_reply_t& r) {
    return r.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION ||
           r.reply.id != AMQP_CHANNEL_CLOSE_METHOD;
  }

  // Cleans up after a failed synchronous call and returns its error: a channel closed by the
  // broker is acknowledged and freed, a connection-level failure drops the connection.
  utils::Error handleFailure(const amqp_rpc_reply_t& r, uint16_t ch) {
    utils::Error e(replyText(r));
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      if (amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
        lost(e.Text());
        return e;
      }
      channels_[ch] = false;
      return e;
    }
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    }
    lost(e.Text());
    return e;
  }

  static std::string replyText(const amqp_rpc_reply_t& r) {
    switch (r.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return "";
      case AMQP_RESPONSE_NONE:
        return "missing RPC reply";
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return amqp_error_string2(r.library_error);
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
          return serverText(m->reply_code, m->reply_text);
        }
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
          return serverText(m->reply_code, m->reply_text);
        }
        return fmt::format("unexpected method 0x{:08x}", r.reply.id);
    }
    return "unknown reply";
  }

  // ---- declarations --------------------------------------------------------------------------

  // Durable queue, deleted with its last consumer, shared between connections.
  utils::Result<void> NewQueue(uint16_t ch, const std::string& queue) {
    amqp_queue_declare(conn_, ch, bytes(queue), /*passive=*/0, /*durable=*/1, /*exclusive=*/0,
                       /*auto_delete=*/1, amqp_empty_table);
    return checkReply(ch);
  }

  // Durable topic exchange.
  utils::Result<void> NewExchange(uint16_t ch, const std::string& exchange) {
    amqp_exchange_declare(conn_, ch, bytes(exchange), amqp_cstring_bytes("topic"), /*passive=*/0,
                          /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
    return checkReply(ch);
  }

  // The context's name under `key` (a text), else the configured one; null when both are empty.
  static const std::string* name(const utils::Context& ctx, std::string_view key,
                                 const std::string& configured) {
    if (const auto* v = ctx.Get<std::string>(key)) return v;
    return configured.empty() ? nullptr : &configured;
  }

  // ---- reading -------------------------------------------------------------------------------

  std::vector<std::shared_ptr<Consumer>> takeAllConsumers() {
    std::vector<std::shared_ptr<Consumer>> out;
    for (auto& [ch, c] : consumers_) out.push_back(c);
    consumers_.clear();
    return out;
  }

  void signalPump() {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  // Releases the library's buffers after an operation and lets the reader take frames that the
  // operation's replies left queued (deliveries that arrived meanwhile).
  void afterOperation(std::unique_lock<std::mutex>& l) {
    bool pending = false;
    if (conn_) {
      pending = amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_);
      if (!pending) amqp_maybe_release_buffers(conn_);
    }
    l.unlock();
    if (pending) signalPump();
  }

  // Reads whatever the broker sent without waiting: deliveries go to their consumers, channel and
  // connection closings are acknowledged. Sends a heartbeat when one is due.
  void drain() {
    timeval zero{0, 0};
    while (conn_) {
      amqp_maybe_release_buffers(conn_);
      amqp_envelope_t env;
      amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &zero, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        auto it = consumers_.find(env.channel);
        if (it != consumers_.end()) {
          it->second->Push(Consumer::Delivery{text(env.routing_key), text(env.message.body)});
        }
        amqp_destroy_envelope(&env);
        continue;
      }
      if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) {
        lost(replyText(r));
        return;
      }
      if (r.library_error == AMQP_STATUS_TIMEOUT) return;
      if (r.library_error != AMQP_STATUS_UNEXPECTED_STATE) {
        lost(amqp_error_string2(r.library_error));
        return;
      }
      amqp_frame_t frame;
      int st = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
      if (st == AMQP_STATUS_TIMEOUT) return;
      if (st != AMQP_STATUS_OK) {
        lost(amqp_error_string2(st));
        return;
      }
      if (frame.frame_type == AMQP_FRAME_METHOD) onMethod(frame);
    }
  }

  void onMethod(const amqp_frame_t& frame) {
    uint16_t ch = frame.channel;
    switch (frame.payload.method.id) {
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        std::string why = serverText(m->reply_code, m->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        lost(why);
        return;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        amqp_channel_close_ok_t ok{};
        if (amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
          lost("channel close");
          return;
        }
        if (ch < channels_.size()) channels_[ch] = false;
        endConsumer(ch);
        return;
      }
      case AMQP_BASIC_CANCEL_METHOD: {
        // The broker ended the consumer (its queue was deleted): its channel has no more use.
        if (endConsumer(ch)) (void)closeChannel(ch);
        return;
      }
      default:
        return;  // late replies of closed channels and the like
    }
  }

  bool endConsumer(uint16_t ch) {
    auto it = consumers_.find(ch);
    if (it == consumers_.end()) return false;
    it->second->End();
    finished_.push_back(it->second);
    consumers_.erase(it);
    return true;
  }

  void pumpLoop() {
    for (;;) {
      int fd = -1;
      {
        std::lock_guard l(mu_);
        if (closed_) return;
        drain();
        if (conn_) fd = amqp_get_sockfd(conn_);
        // Tasks of ended subscriptions are joined once they have returned; a slow handler never
        // holds up the heartbeats.
        std::erase_if(finished_, [](const auto& c) { return c->exited && (c->Finish(), true); });
      }
      pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
      int n = ::poll(fds, fd >= 0 ? 2 : 1, kIdlePollMs);
      if (n > 0 && (fds[0].revents & POLLIN)) {
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
      }
    }
  }

  RabbitMQConfig cfg_;
  std::mutex mu_;  // guards the connection and everything below
  amqp_connection_state_t conn_ = nullptr;
  bool closed_ = false;
  std::vector<bool> channels_;  // channel ids in use
  size_t nextChannel_ = 0;
  std::unordered_map<uint16_t, std::shared_ptr<Consumer>> consumers_;  // by channel
  std::vector<std::shared_ptr<Consumer>> finished_;  // ended, their tasks not yet joined
  Clock::duration backoff_{};
  Clock::time_point nextDial_{};
  std::string lastDialError_;
  int wake_ = -1;
  std::thread pump_;
};

}  // namespace

utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> NewRabbitClient(
    const RabbitMQConfig& cfg) {
  auto c = std::make_shared<rabbitClient>(cfg);
  if (auto r = c->Open(); !r) return std::unexpected(r.error());
  CloseFunc close = [c] { c->Close(); };
  return std::pair<std::shared_ptr<MQ>, CloseFunc>{c, std::move(close)};
}

}  // namespace mq
