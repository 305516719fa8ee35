// The RabbitMQ client's connection and publishing side (see rabbit_internal.h for the other
// files of the client).
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "bus/probe.h"
#include "bus/rabbit_internal.h"
#include "bus/topic.h"
#include "logger/logger.h"
#include "mqtt/loop.h"

namespace mq {

namespace rabbit {

namespace {

timeval toTimeval(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 0) us = 0;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

}  // namespace

// Text of a broker refusal, in the form the broker's own reply code and text give it.
std::string serverText(uint16_t code, amqp_bytes_t reason) {
  return fmt::format("Exception ({}) Reason: \"{}\"", code, text(reason));
}

rabbitClient::rabbitClient(const RabbitMQConfig& cfg, utils::TimeSource& time, Dialer dial,
                           mqtt::Loop* loop, size_t maxQueued, size_t maxQueuedBytes)
    : cfg_(cfg),
      time_(time),
      dial_(std::move(dial)),
      loop_(loop),
      maxQueued_(maxQueued),
      maxQueuedBytes_(maxQueuedBytes),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Twice the flow gate's marks: the gate closes at its marks and stops the gateways, so only
  // publishers outside the gate (or a gate set too wide) ever reach this cap.
  mqtt::FlowMarks marks = loop_ ? loop_->flow().marks() : mqtt::FlowMarks{};
  if (maxQueued_ == 0) maxQueued_ = std::max<size_t>(2 * marks.highMessages, 2);
  if (maxQueuedBytes_ == 0) maxQueuedBytes_ = std::max<size_t>(2 * marks.highBytes, 1);
  // Live chunk numbers span at most this many, plus the one being opened.
  chunkOf_.resize((maxQueued_ + kSlotChunk - 1) / kSlotChunk + 2, nullptr);
  downText_ = "rabbitmq 连接已断开: ";
}

rabbitClient::~rabbitClient() {
  Close();
  for (auto& c : finished_) c->Join();
  if (wake_ >= 0) ::close(wake_);
}

utils::Result<void> rabbitClient::Open() {
  auto c = dial_(cfg_);
  if (!c && startOffline_) {
    logger::Errorf("创建AMQP客户端错误: {}", c.error().Text());
    {
      std::lock_guard l(mu_);
      backoff_ = kRedialMin;
      nextDial_ = time_.Now() + backoff_;
      lastDialError_ = c.error().Text();
    }
    {
      std::lock_guard q(qmu_);
      downText_ = fmt::format("rabbitmq 连接已断开: {}", lastDialError_);
    }
    pump_ = std::thread([this] { pumpLoop(); });
    return {};
  }
  if (!c) return std::unexpected(utils::Errorf("创建AMQP客户端错误: {}", c.error().Text()));
  {
    std::lock_guard l(mu_);
    installConnection(*c);
  }
  pump_ = std::thread([this] { pumpLoop(); });
  return {};
}

void rabbitClient::Close() {
  {
    std::lock_guard q(qmu_);
    if (closing_) return;
    closing_ = true;
  }
  signalPump();
  if (pump_.joinable()) {
    // The pump ends by itself once what is in flight is settled, or kCloseQuiesce later. One stuck
    // on a socket that takes nothing (a broker that stopped reading) is cut loose.
    bool exited;
    {
      std::unique_lock q(qmu_);
      exited = outcomeCv_.wait_for(q, kCloseQuiesce + 1s, [&] { return pumpExited_; });
    }
    if (!exited) {
      std::lock_guard f(fdMu_);
      if (sockFd_ >= 0) ::shutdown(sockFd_, SHUT_RDWR);
    }
    pump_.join();
  }
  std::vector<std::shared_ptr<Consumer>> ended;
  {
    std::lock_guard l(mu_);
    shutdownConnection();
    ended = takeAllConsumers();
    ended.insert(ended.end(), finished_.begin(), finished_.end());
    finished_.clear();
  }
  finish(std::move(ended));
}

void rabbitClient::shutdownConnection() {
  if (closed_) return;
  closed_ = true;
  bool drained;
  {
    std::lock_guard q(qmu_);
    up_ = false;
    drained = head_ == tail_;
  }
  connection_.Set(false);
  if (conn_) {
    // A broker that left publications unconfirmed may not answer the close either: it is not
    // waited for then.
    if (drained) {
      amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
      if (r.reply_type != AMQP_RESPONSE_NORMAL)
        logger::Errorf("rabbitmq close error: {}", replyText(r));
    }
    destroyConnection();
  }
  utils::Error closedErr("rabbitmq客户端已关闭");
  failAll(closedErr, closedErr);
}

utils::Result<void> rabbitClient::Publish(const utils::Context& ctx,
                                          const std::vector<std::string>& topic,
                                          std::string_view payload) {
  const bool onLoop = loop_ && loop_->InLoop();
  bool up;
  {
    std::lock_guard q(qmu_);
    up = up_;
  }
  if (!onLoop && !up) {
    // A caller that waits anyway dials a lost connection itself when the back-off allows it; on
    // the loop nothing waits, and the pump redials.
    std::unique_lock l(mu_);
    if (!conn_ && !closed_) {
      auto r = ensureConnected();
      afterOperation(l);
      if (!r) return r;
    }
  }
  const std::string* exchange = name(ctx, "exchange", cfg_.Exchange);
  auto taken = enqueue(exchange, topic, payload, onLoop);
  if (!taken) return std::unexpected(taken.error());
  if (onLoop) return {};
  return await(ctx, *taken);
}

size_t rabbitClient::Outstanding() {
  std::lock_guard q(qmu_);
  return static_cast<size_t>(tail_ - head_);
}

namespace {

// The amqps socket of a connection: the broker's chain must lead to the CA file and, unless
// Insecure, its certificate must name the host dialled; the client's key pair goes with it when
// one is configured. rabbitmq-c reads the files here.
utils::Result<amqp_socket_t*> tlsSocket(amqp_connection_state_t c, const utils::TlsConfig& t) {
  amqp_socket_t* s = amqp_ssl_socket_new(c);
  if (!s) return utils::Fail("TLS: cannot make a TLS socket");
  if (int st = amqp_ssl_socket_set_cacert(s, t.CaFile.c_str()); st != AMQP_STATUS_OK) {
    return utils::Fail(
        fmt::format("TLS: cannot load the CA file {}: {}", t.CaFile, amqp_error_string2(st)));
  }
  if (!t.CertFile.empty()) {
    int st = amqp_ssl_socket_set_key(s, t.CertFile.c_str(), t.KeyFile.c_str());
    if (st != AMQP_STATUS_OK) {
      return utils::Fail(fmt::format("TLS: cannot use the certificate {} with the key {}: {}",
                                     t.CertFile, t.KeyFile, amqp_error_string2(st)));
    }
  }
  amqp_ssl_socket_set_verify_peer(s, 1);
  amqp_ssl_socket_set_verify_hostname(s, t.Insecure ? 0 : 1);
  return s;
}

}  // namespace

utils::Result<amqp_connection_state_t> dialBroker(const RabbitMQConfig& cfg) {
  return dialBrokerWithin(cfg, kDialLimit);
}

utils::Result<amqp_connection_state_t> dialBrokerWithin(const RabbitMQConfig& cfg,
                                                        Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  amqp_connection_state_t c = amqp_new_connection();
  if (!c) return utils::Fail("out of memory");
  amqp_socket_t* s = nullptr;
  if (cfg.TLS.Enable) {
    auto tls = tlsSocket(c, cfg.TLS);
    if (!tls) {
      amqp_destroy_connection(c);
      return std::unexpected(tls.error());
    }
    s = *tls;
  } else {
    s = amqp_tcp_socket_new(c);
  }
  if (!s) {
    amqp_destroy_connection(c);
    return utils::Fail("out of memory");
  }
  timeval tv = toTimeval(limit);
  int st = amqp_socket_open_noblock(s, cfg.Host.c_str(), static_cast<int>(cfg.Port), &tv);
  if (st != AMQP_STATUS_OK) {
    amqp_destroy_connection(c);
    return utils::Fail(fmt::format("dial {} {}:{}: {}", cfg.TLS.Enable ? "tls" : "tcp", cfg.Host,
                                   cfg.Port, amqp_error_string2(st)));
  }
  timeval left = toTimeval(deadline - Clock::now());
  amqp_set_handshake_timeout(c, &left);
  // An empty virtual host selects the broker's default one, "/".
  std::string vhost = cfg.VHost.empty() ? "/" : cfg.VHost;
  // The broker tells a client that says it understands connection.blocked when a memory or disk
  // alarm stops it from reading the client's publications.
  amqp_table_entry_t capability{amqp_cstring_bytes("connection.blocked"), {}};
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property{amqp_cstring_bytes("capabilities"), {}};
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{1, &capability};
  const amqp_table_t properties{1, &property};
  amqp_rpc_reply_t r = amqp_login_with_properties(c, vhost.c_str(), 0, kFrameMax, kHeartbeat,
                                                  &properties, AMQP_SASL_METHOD_PLAIN,
                                                  cfg.Username.c_str(), cfg.Password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    std::string why = replyText(r);
    amqp_destroy_connection(c);
    return utils::Fail(std::move(why));
  }
  timeval rpc = toTimeval(kRpcLimit);
  amqp_set_rpc_timeout(c, &rpc);
  return c;
}

int rabbitClient::channelMax() const {
  int m = amqp_get_channel_max(conn_);
  return m <= 0 ? 65535 : m;
}

void rabbitClient::lost(std::string_view why, bool logged) {
  if (!conn_) return;
  if (logged) logger::Errorf("rabbitmq 连接断开: {}", why);
  destroyConnection();
  for (auto& c : takeAllConsumers()) {
    c->End();
    finished_.push_back(std::move(c));
  }
  backoff_ = Clock::duration::zero();
  nextDial_ = time_.Now();
  {
    std::lock_guard q(qmu_);
    up_ = false;
    downText_ = fmt::format("rabbitmq 连接已断开: {}", why);
  }
  connection_.Set(false);
  utils::Error written{std::string(why)};
  utils::Error queued(fmt::format("rabbitmq 连接已断开: {}", why));
  failAll(written, queued);
}

// A broker under a memory or disk alarm stops reading its publishers' sockets and says so with
// connection.blocked; a frozen one says nothing. Either way the publications wait, counted in the
// flow gate, and the gateways are not read. Once the broker has taken nothing for
// cfg_.StallAfter the connection is given up like a lost one: with a spool what it held goes
// there, without one it fails as at a loss, and the gate opens. A broker that said it blocks is
// dialled again only after the longest pause, so that meanwhile the spool takes what comes rather
// than the blocked connection.
void rabbitClient::checkStall() {
  if (!conn_ || cfg_.StallAfter.count() <= 0) return;
  const auto now = time_.Now();
  uint64_t waiting;
  {
    std::lock_guard q(qmu_);
    waiting = tail_ - head_;
  }
  if (waiting == 0) {
    lastTaken_ = now;
    return;
  }
  if (now - lastTaken_ < cfg_.StallAfter) return;
  if (counters_) counters_->stalls->Inc();
  stalledSince_ = now;
  const std::optional<std::string> blocked = blocked_;
  logger::Errorf("rabbitmq 总线停滞: {}:{} 在 {} 内未确认任何发布 ({} 条在途{}), 视为断开",
                 cfg_.Host, cfg_.Port, utils::FormatDuration(cfg_.StallAfter), waiting,
                 blocked ? fmt::format(", 服务端阻塞了连接: {}", *blocked) : "");
  lost("stalled", false);
  if (blocked) nextDial_ = time_.Now() + kRedialMax;
}

void rabbitClient::destroyConnection() {
  {
    std::lock_guard f(fdMu_);
    sockFd_ = -1;
  }
  amqp_destroy_connection(conn_);
  conn_ = nullptr;
  pubCh_ = 0;
  wantWrite_ = false;
  room_ = 0;
  std::fill(channels_.begin(), channels_.end(), false);
}

void rabbitClient::installConnection(amqp_connection_state_t c) {
  if (counters_ && connectedOnce_) counters_->reconnects->Inc();
  connectedOnce_ = true;
  conn_ = c;
  channels_.assign(static_cast<size_t>(channelMax()) + 1, false);
  backoff_ = Clock::duration::zero();
  lastInbound_ = Clock::now();
  lastTaken_ = time_.Now();
  blocked_.reset();
  {
    std::lock_guard f(fdMu_);
    sockFd_ = amqp_get_sockfd(conn_);
  }
  // The pump writes whole batches: each goes out at once, not held back for the next.
  int one = 1;
  (void)::setsockopt(amqp_get_sockfd(conn_), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connection_.Set(true);
  std::lock_guard q(qmu_);
  up_ = true;
}

utils::Result<void> rabbitClient::ensureConnected() {
  if (conn_) return {};
  if (closed_) return utils::Fail("rabbitmq客户端已关闭");
  {
    std::lock_guard q(qmu_);
    if (closing_) return utils::Fail("rabbitmq客户端已关闭");
  }
  if (time_.Now() < nextDial_)
    return utils::Fail(fmt::format("rabbitmq 连接已断开: {}", lastDialError_));
  auto c = dial_(cfg_);
  if (!c) {
    backoff_ = std::clamp<Clock::duration>(backoff_ * 2, kRedialMin, kRedialMax);
    nextDial_ = time_.Now() + backoff_;
    lastDialError_ = c.error().Text();
    logger::Errorf("rabbitmq 重新连接错误: {}", lastDialError_);
    std::string text = fmt::format("rabbitmq 连接已断开: {}", lastDialError_);
    {
      std::lock_guard q(qmu_);
      downText_ = text;
    }
    return utils::Fail(std::move(text));
  }
  installConnection(*c);
  logger::Infof("rabbitmq 已重新连接");
  signalPump();
  return {};
}

utils::Result<uint16_t> rabbitClient::openChannel() {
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

uint16_t rabbitClient::allocChannel() {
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

utils::Result<void> rabbitClient::closeChannel(uint16_t ch) {
  if (!conn_) return {};
  amqp_rpc_reply_t r = amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) {
    channels_[ch] = false;
    return {};
  }
  return utils::Fail(handleFailure(r, ch));
}

utils::Result<void> rabbitClient::checkReply(uint16_t ch) {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
  return utils::Fail(handleFailure(r, ch));
}

bool rabbitClient::isConnectionLevel(const amqp_rpc_reply_t& r) {
  return r.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION || r.reply.id != AMQP_CHANNEL_CLOSE_METHOD;
}

utils::Error rabbitClient::handleFailure(const amqp_rpc_reply_t& r, uint16_t ch) {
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

std::string replyText(const amqp_rpc_reply_t& r) {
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

const std::string* rabbitClient::name(const utils::Context& ctx, std::string_view key,
                                      const std::string& configured) {
  if (const auto* v = ctx.Get<std::string>(key)) return v;
  return configured.empty() ? nullptr : &configured;
}

void rabbitClient::signalPump() {
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void rabbitClient::afterOperation(std::unique_lock<std::mutex>& l) {
  flushSettled();
  bool pending = false;
  if (conn_) {
    lastInbound_ = Clock::now();
    pending = amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_);
    if (!pending) amqp_maybe_release_buffers(conn_);
  }
  l.unlock();
  if (pending) signalPump();
}

}  // namespace rabbit

utils::Result<std::pair<std::shared_ptr<MQ>, CloseFunc>> NewRabbitClient(
    const RabbitMQConfig& cfg, utils::TimeSource& time, mqtt::Loop* loop,
    std::shared_ptr<const BusCounters> counters, bool startOffline) {
  auto c = std::make_shared<rabbit::rabbitClient>(cfg, time, rabbit::dialBroker, loop);
  c->counters_ = std::move(counters);
  if (startOffline) c->StartOffline();
  if (auto r = c->Open(); !r) return std::unexpected(r.error());
  CloseFunc close = [c] { c->Close(); };
  return std::pair<std::shared_ptr<MQ>, CloseFunc>{c, std::move(close)};
}

utils::Result<std::string> ProbeRabbit(const RabbitMQConfig& cfg, std::chrono::milliseconds limit) {
  auto c = rabbit::dialBrokerWithin(cfg, limit);
  if (!c) return std::unexpected(c.error());
  // A polite close, briefly: the probe has what it came for.
  timeval closeLimit = rabbit::toTimeval(std::chrono::seconds(1));
  amqp_set_rpc_timeout(*c, &closeLimit);
  amqp_connection_close(*c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(*c);
  return fmt::format("rabbitmq {}:{} accepted the login of {} to virtual host {}{}", cfg.Host,
                     cfg.Port, cfg.Username, cfg.VHost.empty() ? "/" : cfg.VHost,
                     cfg.TLS.Enable ? " (TLS)" : "");
}

}  // namespace mq
