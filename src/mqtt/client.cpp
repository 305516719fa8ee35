#include "mqtt/client.h"

#include <mosquitto.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

#include "logger/logger.h"

namespace mqtt {

namespace {

// Packets read per readiness report: enough to keep up, few enough that one busy gateway cannot
// starve the others (the level-triggered wait reports the rest at once).
constexpr int kReadBurst = 64;

// libmosquitto looks at errno after our callbacks return: keep theirs.
struct KeepErrno {
  int saved = errno;
  ~KeepErrno() { errno = saved; }
};

Client* self(void* obj) { return static_cast<Client*>(obj); }

}  // namespace

std::string ErrorText(int rc) { return mosquitto_strerror(rc); }

Client::Client(Loop& loop, Options opts, Handler& handler)
    : loop_(loop), opts_(std::move(opts)), handler_(handler) {
  loop_.AddTicked(this);
  if (opts_.gated) {
    loop_.AddGated(this);
    paused_ = loop_.flow().Paused();
  }
}

Client::~Client() {
  closeHandle();
  loop_.RemoveTicked(this);
  if (opts_.gated) loop_.RemoveGated(this);
}

void Client::SetProtocol(int protocol, std::string clientId) {
  opts_.protocol = protocol;
  opts_.clientId = std::move(clientId);
}

void Client::closeHandle() {
  attempt_.reset();
  connectLimit_.reset();
  if (fd_ >= 0) loop_.Unwatch(fd_, this);
  fd_ = -1;
  interest_ = 0;
  if (m_) {
    mosquitto_destroy(m_);
    m_ = nullptr;
  }
  state_ = State::Idle;
}

void Client::Abort() { closeHandle(); }

void Client::Connect() {
  closeHandle();
  state_ = State::Resolving;
  attempt_ = std::make_shared<int>(0);
  connectLimit_ = loop_.After(opts_.connectTimeout, [this] {
    if (state_ == State::Resolving || state_ == State::Connecting) fail(0, "connect timed out");
  });
  loop_.Resolve(opts_.host, attempt_, [this](utils::Result<std::string> addr) {
    if (state_ != State::Resolving) return;
    if (!addr) {
      fail(0, addr.error().Text());
      return;
    }
    dial(*addr);
  });
}

void Client::dial(const std::string& address) {
  state_ = State::Connecting;
  m_ = mosquitto_new(opts_.clientId.empty() ? nullptr : opts_.clientId.c_str(), opts_.cleanSession,
                     this);
  if (!m_) {
    fail(0, std::strerror(errno));
    return;
  }
  int version = opts_.protocol == 3   ? int(MQTT_PROTOCOL_V31)
                : opts_.protocol == 5 ? int(MQTT_PROTOCOL_V5)
                                      : int(MQTT_PROTOCOL_V311);
  mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, version);
  // Small packets (one report, one point) go out at once instead of waiting for the
  // acknowledgement of the previous ones.
  mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
  if (!opts_.username.empty()) {
    mosquitto_username_pw_set(m_, opts_.username.c_str(),
                              opts_.password.empty() ? nullptr : opts_.password.c_str());
  }
  mosquitto_connect_callback_set(m_, &Client::onConnect);
  mosquitto_disconnect_callback_set(m_, &Client::onDisconnect);
  mosquitto_message_callback_set(m_, &Client::onMessage);
  mosquitto_publish_callback_set(m_, &Client::onPublish);
  mosquitto_subscribe_callback_set(m_, &Client::onSubscribe);
  mosquitto_unsubscribe_callback_set(m_, &Client::onUnsubscribe);
  errno = 0;
  int rc = mosquitto_connect_async(m_, address.c_str(), opts_.port, opts_.keepAlive);
  if (rc != MOSQ_ERR_SUCCESS) {
    fail(0, errorText(rc, errno));
    return;
  }
  sync();
}

void Client::fail(int connack, const std::string& why) {
  closeHandle();
  handler_.OnConnectFailed(connack, why);
}

std::string Client::errorText(int rc, int err) const {
  if (rc == MOSQ_ERR_ERRNO && err != 0) return std::strerror(err);
  return mosquitto_strerror(rc);
}

utils::Result<int> Client::Publish(const char* topic, std::string_view payload, int qos) {
  if (state_ != State::Connected) return utils::Fail(ErrorText(MOSQ_ERR_NO_CONN));
  int mid = 0;
  int rc = mosquitto_publish(m_, &mid, topic, int(payload.size()), payload.data(), qos, false);
  if (rc != MOSQ_ERR_SUCCESS) return utils::Fail(errorText(rc, errno));
  // The library wrote what the socket took; the rest waits for writability.
  sync();
  return mid;
}

utils::Result<int> Client::Subscribe(const std::string& filter, int qos) {
  if (state_ != State::Connected) return utils::Fail(ErrorText(MOSQ_ERR_NO_CONN));
  int mid = 0;
  int rc = mosquitto_subscribe(m_, &mid, filter.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) return utils::Fail(errorText(rc, errno));
  sync();
  return mid;
}

utils::Result<int> Client::Unsubscribe(const std::string& filter) {
  if (state_ != State::Connected) return utils::Fail(ErrorText(MOSQ_ERR_NO_CONN));
  int mid = 0;
  int rc = mosquitto_unsubscribe(m_, &mid, filter.c_str());
  if (rc != MOSQ_ERR_SUCCESS) return utils::Fail(errorText(rc, errno));
  sync();
  return mid;
}

void Client::Disconnect() {
  if (state_ != State::Connected) {
    closeHandle();
    return;
  }
  state_ = State::Disconnecting;
  if (mosquitto_disconnect(m_) != MOSQ_ERR_SUCCESS) {
    closeHandle();
    handler_.OnClosed();
    return;
  }
  sync();
}

// Keeps the epoll registration in step with the handle: its socket (which the library may have
// closed or replaced), reading unless the flow gate holds it, writing while packets wait.
void Client::sync() {
  int fd = m_ ? mosquitto_socket(m_) : -1;
  // Until the broker accepts, keep reading even with the gate closed: the handshake is not data.
  const bool read = !paused_ || state_ != State::Connected;
  const uint32_t want = (read ? uint32_t(EPOLLIN) : 0u) |
                        (fd >= 0 && mosquitto_want_write(m_) ? uint32_t(EPOLLOUT) : 0u);
  if (fd != fd_) {
    if (fd_ >= 0) loop_.Unwatch(fd_, this);
    fd_ = fd;
    interest_ = 0;
    if (fd_ < 0) return;
    loop_.Watch(fd_, this, want);
    interest_ = want;
    return;
  }
  if (fd_ < 0) return;
  if (want != interest_) {
    loop_.Modify(fd_, this, want);
    interest_ = want;
  }
}

void Client::OnReady(uint32_t events) {
  if (!m_) return;
  mosquitto* m = m_;
  const bool broken = events & (EPOLLERR | EPOLLHUP);
  if ((events & EPOLLOUT) || broken) {
    errno = 0;
    mosquitto_loop_write(m, 1);
    // A callback may have ended or replaced the handle.
    if (m_ != m) return;
  }
  if ((events & EPOLLIN) || broken) {
    for (int i = 0; i < kReadBurst && m_ == m && mosquitto_socket(m) >= 0; ++i) {
      if (paused_ && state_ == State::Connected && !broken) break;
      errno = 0;
      int rc = mosquitto_loop_read(m, 1);
      if (m_ != m) return;
      if (rc != MOSQ_ERR_SUCCESS || errno == EAGAIN) break;
    }
  }
  if (m_ == m) sync();
}

void Client::OnTick() {
  if (!m_ || fd_ < 0) return;
  // While the gate holds the socket, the broker's ping answers stay unread: checking the
  // keep-alive then would take a paused session for a dead one.
  if (paused_ && state_ == State::Connected) return;
  mosquitto* m = m_;
  mosquitto_loop_misc(m);
  if (m_ == m) sync();
}

void Client::OnFlow(bool paused) {
  paused_ = paused;
  if (m_) sync();
}

void Client::onConnect(mosquitto*, void* obj, int rc) {
  KeepErrno keep;
  Client* c = self(obj);
  if (rc != 0) {
    std::string why = mosquitto_connack_string(rc);
    // Not from inside the library's callback: the handle goes with the failure.
    c->state_ = State::Idle;
    c->loop_.Post([c, rc, why, token = std::weak_ptr<int>(c->attempt_)] {
      if (!token.expired()) c->fail(rc, why);
    });
    return;
  }
  c->state_ = State::Connected;
  c->connectLimit_.reset();
  c->handler_.OnConnect();
}

void Client::onDisconnect(mosquitto*, void* obj, int rc) {
  KeepErrno keep;
  Client* c = self(obj);
  const State was = c->state_;
  std::string why = c->errorText(rc, keep.saved);
  // The library has closed the socket; the epoll set forgot it with the close.
  if (c->fd_ >= 0) c->loop_.Unwatch(c->fd_, c);
  c->fd_ = -1;
  c->interest_ = 0;
  c->connectLimit_.reset();
  c->state_ = State::Idle;
  // Told from a task of its own, outside the library: the handler may reconnect or drop the
  // client. A client destroyed first has dropped the token.
  auto token = std::weak_ptr<int>(c->attempt_);
  switch (was) {
    case State::Connected:
      c->loop_.Post([c, why, token] {
        if (!token.expired()) c->handler_.OnLost(why);
      });
      break;
    case State::Disconnecting:
      c->loop_.Post([c, token] {
        if (!token.expired()) c->handler_.OnClosed();
      });
      break;
    case State::Resolving:
    case State::Connecting:
      c->loop_.Post([c, why, token] {
        if (!token.expired()) c->fail(0, why);
      });
      break;
    case State::Idle:
      break;
  }
}

void Client::onMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
  KeepErrno keep;
  Client* c = self(obj);
  c->handler_.OnMessage(std::string_view(msg->topic),
                        std::string_view(static_cast<const char*>(msg->payload),
                                         msg->payloadlen > 0 ? size_t(msg->payloadlen) : 0));
}

void Client::onPublish(mosquitto*, void* obj, int mid) {
  KeepErrno keep;
  self(obj)->handler_.OnPublished(mid);
}

void Client::onSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
  KeepErrno keep;
  self(obj)->handler_.OnSubscribed(mid, count > 0 ? granted[0] : 128);
}

void Client::onUnsubscribe(mosquitto*, void* obj, int mid) {
  KeepErrno keep;
  self(obj)->handler_.OnUnsubscribed(mid);
}

}  // namespace mqtt
