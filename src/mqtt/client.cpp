#include "mqtt/client.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// libmosquitto gives every handle a socket pair and writes one byte to it for every packet it
// queues, to wake its own select() loop. This loop drives the handles itself and never reads
// the pair: once its buffer is full (a few hundred packets), every publication costs one more
// write() that fails. A handle whose pair could not be made skips that write (libmosquitto only
// warns), so while a handle is made on this thread, socketpair() fails.
thread_local bool tHandleWithoutWakePair = false;

struct WithoutWakePair {
  WithoutWakePair() { tHandleWithoutWakePair = true; }
  ~WithoutWakePair() { tHandleWithoutWakePair = false; }
};

// libmosquitto reads each packet's fixed header a byte at a time, then its body: four read()
// calls, four system calls, per report. While a plain-TCP connection reads its packets
// (Client::OnReady), the reads of its socket are served from its ReadAhead instead, which one
// large read() fills. The loop cannot see bytes held there; readMoreIfBuffered sees to them.
thread_local detail::ReadAhead* tReadAhead = nullptr;

struct ReadingAhead {
  detail::ReadAhead* saved = tReadAhead;
  explicit ReadingAhead(detail::ReadAhead* ra) { tReadAhead = ra; }
  ~ReadingAhead() { tReadAhead = saved; }
};

using ReadFn = detail::ReadFn;

ssize_t systemRead(int fd, void* buf, size_t count) {
  // Not a function-local static: a guard taken inside read() could meet itself.
  static std::atomic<ReadFn> next{nullptr};
  ReadFn fn = next.load(std::memory_order_relaxed);
  if (!fn) {
    fn = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    if (!fn) return syscall(SYS_read, fd, buf, count);
    next.store(fn, std::memory_order_relaxed);
  }
  return fn(fd, buf, count);
}

// The oldest entry of OpenSSL's error queue of this thread (emptied), or `fallback`.
std::string sslErrorText(std::string fallback) {
  unsigned long e = ERR_get_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

namespace detail {

namespace {

constexpr size_t kReadAhead = 16 * 1024;
// Reads of a packet being thrown away per call: the loop's other connections have their turn
// between them (the level-triggered wait brings this socket back while it has bytes).
constexpr int kSkipReads = 64;

// The fixed header at the front of what is buffered: its size (the type byte and one to four
// length bytes) and the remaining length it announces. Size 0: not all of it is here yet.
struct FixedHeader {
  size_t size = 0;
  uint64_t remaining = 0;
};

FixedHeader peekHeader(const ReadAhead& ra) {
  const size_t have = ra.Buffered();
  if (have < 2) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(ra.data.get() + ra.pos);
  uint64_t remaining = 0;
  for (size_t i = 1; i <= 4; ++i) {
    if (i >= have) return {};
    remaining |= uint64_t(p[i] & 0x7f) << (7 * (i - 1));
    if (!(p[i] & 0x80)) return {i + 1, remaining};
  }
  // Four length bytes, each asking for another: malformed. libmosquitto refuses it once it has
  // read the type byte and five length bytes, and drops the connection.
  return {6, 0};
}

// Reads more after the buffered bytes (moved to the front first): > 0 bytes added, else what
// the system said.
ssize_t fill(ReadAhead& ra, ReadFn source) {
  if (!ra.data) ra.data = std::make_unique_for_overwrite<char[]>(kReadAhead);
  const size_t have = ra.Buffered();
  if (have > 0 && ra.pos > 0) std::memmove(ra.data.get(), ra.data.get() + ra.pos, have);
  ra.pos = 0;
  ra.len = have;
  const ssize_t n = source(ra.fd, ra.data.get() + have, kReadAhead - have);
  if (n > 0) ra.len += size_t(n);
  return n;
}

// The buffered bytes, or when there are none one large read's worth; a large body goes straight
// where it belongs.
ssize_t serveBytes(ReadAhead& ra, void* buf, size_t count, ReadFn source) {
  if (ra.Buffered() == 0) {
    ra.pos = ra.len = 0;
    if (count >= kReadAhead) return source(ra.fd, buf, count);
    const ssize_t n = fill(ra, source);
    if (n <= 0) return n;  // end of stream or error, errno as the system left it
  }
  const size_t k = std::min(count, ra.Buffered());
  std::memcpy(buf, ra.data.get() + ra.pos, k);
  ra.pos += k;
  return ssize_t(k);
}

}  // namespace

void ReadAhead::Reset() {
  fd = -1;
  data.reset();
  pos = len = 0;
  packetLeft = skipLeft = 0;
  headerWaits = false;
}

// With a bound, a packet is handed over only once its whole fixed header is buffered: its size
// is known before libmosquitto sees its first byte, so a packet above the bound never reaches
// the library. Skipping it keeps the stream in step as long as exactly its header and remaining
// length are thrown away, which the framing here counts; dropping the connection instead would
// end the process (a lost gateway session does) for one report too many.
ssize_t ServeRead(ReadAhead& ra, void* buf, size_t count, ReadFn source) {
  if (ra.maxPacket == 0 || count == 0) return serveBytes(ra, buf, count, source);
  if (ra.packetLeft == 0) {
    int reads = 0;
    for (;;) {
      if (ra.skipLeft > 0) {
        const size_t k = size_t(std::min<uint64_t>(ra.skipLeft, ra.Buffered()));
        ra.pos += k;
        ra.skipLeft -= k;
        if (ra.skipLeft > 0) {
          if (++reads > kSkipReads) {
            errno = EAGAIN;
            return -1;
          }
          const ssize_t n = fill(ra, source);
          if (n <= 0) return n;
          continue;
        }
      }
      const FixedHeader h = peekHeader(ra);
      if (h.size == 0) {
        const ssize_t n = fill(ra, source);
        if (n <= 0) {
          // The rest of the header comes with the socket's next bytes, which its readiness shows.
          ra.headerWaits = ra.Buffered() > 0;
          return n;
        }
        continue;
      }
      if (h.remaining > ra.maxPacket) {
        ra.skipLeft = h.size + h.remaining;
        if (ra.onTooLarge) {
          const int saved = errno;
          ra.onTooLarge(uint8_t(ra.data[ra.pos]), h.remaining);
          errno = saved;
        }
        continue;
      }
      ra.packetLeft = h.size + h.remaining;
      break;
    }
  }
  ra.headerWaits = false;
  const ssize_t n = serveBytes(ra, buf, size_t(std::min<uint64_t>(count, ra.packetLeft)), source);
  if (n > 0) ra.packetLeft -= uint64_t(n);
  return n;
}

}  // namespace detail

// The process's socketpair(): libmosquitto's calls come here (the executable's definition comes
// first); every other caller gets the C library's.
extern "C" int socketpair(int domain, int type, int protocol, int sv[2]) {
  using Fn = int (*)(int, int, int, int*);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "socketpair"));
  if (tHandleWithoutWakePair || !next) {
    errno = next ? EMFILE : ENOSYS;
    return -1;
  }
  return next(domain, type, protocol, sv);
}

// The process's read(): every other caller, and every other descriptor, gets the system's.
extern "C" ssize_t read(int fd, void* buf, size_t count) {
  detail::ReadAhead* ra = tReadAhead;
  if (ra && ra->fd == fd) return detail::ServeRead(*ra, buf, count, systemRead);
  return systemRead(fd, buf, count);
}

std::string ErrorText(int rc) { return mosquitto_strerror(rc); }

Client::Client(Loop& loop, Options opts, Handler& handler)
    : loop_(loop), opts_(std::move(opts)), handler_(handler) {
  ahead_.maxPacket = opts_.maxPacket;
  if (opts_.maxPacket > 0) {
    ahead_.onTooLarge = [this](uint8_t fixedHeader, uint64_t remainingLength) {
      handler_.OnTooLarge(fixedHeader, remainingLength);
    };
  }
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
  tlsError_.clear();
  rereadPosted_ = false;
  ahead_.Reset();
  corked_ = false;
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

size_t Client::Unsent() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &n) != 0 || n < 0) return 0;
  return size_t(n);
}

void Client::Connect() {
  closeHandle();
  state_ = State::Resolving;
  attempt_ = std::make_shared<int>(0);
  connectLimit_ = loop_.After(opts_.connectTimeout, [this] {
    if (state_ == State::Resolving || state_ == State::Connecting) {
      fail(0, tlsError_.empty() ? "connect timed out" : tlsError_);
    }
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
  {
    WithoutWakePair noPair;
    m_ = mosquitto_new(opts_.clientId.empty() ? nullptr : opts_.clientId.c_str(),
                       opts_.cleanSession, this);
  }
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
  if (opts_.tls.Enable) {
    if (auto r = setupTls(); !r) {
      fail(0, r.error().Text());
      return;
    }
  }
  errno = 0;
  ERR_clear_error();
  int rc = mosquitto_connect_async(m_, address.c_str(), opts_.port, opts_.keepAlive);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::string why = errorText(rc, errno);
    if (rc == MOSQ_ERR_TLS) why = tlsError_.empty() ? fmt::format("TLS: {}", why) : tlsError_;
    fail(0, why);
    return;
  }
  sync();
}

// Before the dial: the TLS context of this connection, handed to libmosquitto whole. Its own
// setup (mosquitto_tls_set) would check the server's name against the address it dials, the
// numeric one the loop resolved, so a certificate naming the broker's host would be refused; and
// its check cannot be replaced per connection in time, since the handshake may already end
// inside the dial. Here OpenSSL checks the chain against the CA file and the name against the
// host as configured, and verifyTls keeps the reason of a refusal.
utils::Result<void> Client::setupTls() {
  const utils::TlsConfig& t = opts_.tls;
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  if (!ctx) return utils::Fail(fmt::format("TLS: {}", sslErrorText("cannot make a context")));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A thousand idle sessions should not each keep two 16 KiB buffers.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  // One read takes every record the socket holds, not one header and one body at a time. The
  // records read ahead wait inside OpenSSL, where the socket's readiness does not show them:
  // readMoreIfBuffered sees to them.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  if (SSL_CTX_load_verify_locations(ctx.get(), t.CaFile.c_str(), nullptr) != 1) {
    return utils::Fail(
        fmt::format("TLS: cannot load the CA file {}: {}", t.CaFile, sslErrorText("no CA")));
  }
  if (!t.CertFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), t.CertFile.c_str()) != 1) {
      return utils::Fail(fmt::format("TLS: cannot load the certificate file {}: {}", t.CertFile,
                                     sslErrorText("no certificate")));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), t.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      return utils::Fail(fmt::format("TLS: cannot use the key file {} with {}: {}", t.KeyFile,
                                     t.CertFile, sslErrorText("no key")));
    }
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, &Client::verifyTls);
  SSL_CTX_set_app_data(ctx.get(), this);
  if (!t.Insecure) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
    // An address is matched against the certificate's IP entries, a name against its DNS ones.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, opts_.host.c_str()) != 1) {
      ERR_clear_error();
      if (X509_VERIFY_PARAM_set1_host(param, opts_.host.c_str(), 0) != 1) {
        return utils::Fail(fmt::format("TLS: cannot check the host name {}", opts_.host));
      }
    }
  }
  // libmosquitto takes its own reference; its defaults would replace the checks set here.
  mosquitto_int_option(m_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  int rc = mosquitto_void_option(m_, MOSQ_OPT_SSL_CTX, ctx.get());
  if (rc != MOSQ_ERR_SUCCESS) return utils::Fail(fmt::format("TLS: {}", ErrorText(rc)));
  return {};
}

int Client::verifyTls(int ok, x509_store_ctx_st* store) {
  if (ok) return ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* c = ssl ? static_cast<Client*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
  if (c && c->tlsError_.empty()) {
    c->tlsError_ = fmt::format("TLS: server certificate refused: {}",
                               X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
  }
  return ok;
}

void Client::fail(int connack, const std::string& why) {
  closeHandle();
  handler_.OnConnectFailed(connack, why);
}

std::string Client::errorText(int rc, int err) const {
  if (rc == MOSQ_ERR_ERRNO && err == EMFILE) {
    // Every session holds a descriptor: name the limit the operator has to raise.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    return fmt::format("{} (open file limit {})", std::strerror(err), rl.rlim_cur);
  }
  if (rc == MOSQ_ERR_ERRNO && err != 0) return std::strerror(err);
  return mosquitto_strerror(rc);
}

utils::Result<int> Client::Publish(const char* topic, std::string_view payload, int qos) {
  if (state_ != State::Connected) return utils::Fail(ErrorText(MOSQ_ERR_NO_CONN));
  coalesce();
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

// A burst of reports makes a burst of publications, each written at once: on loopback every
// write() also runs the receiver's side of TCP. From the second packet of a round on, the socket
// is corked, so the round's packets leave in as few segments as they fill; OnRoundEnd uncorks it
// before the loop waits again. A lone packet is not delayed at all.
void Client::coalesce() {
  if (fd_ < 0) return;
  if (!roundHooked_) {
    roundHooked_ = true;
    loop_.AtRoundEnd(this);
    return;
  }
  if (corked_) return;
  const int on = 1;
  corked_ = setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

void Client::OnRoundEnd() {
  roundHooked_ = false;
  if (!corked_) return;
  corked_ = false;
  const int off = 0;
  if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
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
  // During the TLS handshake libmosquitto makes progress only in its read step, which also
  // writes the handshake's records: a writable socket must go there too.
  const bool handshake = opts_.tls.Enable && state_ == State::Connecting;
  if ((events & EPOLLIN) || broken || (handshake && (events & EPOLLOUT))) {
    // With TLS, OpenSSL's reads of the socket reach read() as well, but they carry encrypted
    // records: libmosquitto takes its packets from SSL_read, where neither the read-ahead nor
    // Options::maxPacket can see them.
    ReadingAhead reading(opts_.tls.Enable ? nullptr : &ahead_);
    ahead_.fd = mosquitto_socket(m);
    for (int i = 0; i < kReadBurst && m_ == m && mosquitto_socket(m) >= 0; ++i) {
      if (paused_ && state_ == State::Connected && !broken) break;
      errno = 0;
      int rc = mosquitto_loop_read(m, 1);
      if (m_ != m) return;
      if (rc != MOSQ_ERR_SUCCESS || errno == EAGAIN) break;
    }
  }
  if (m_ != m) return;
  // An idle connection keeps no buffer: a thousand sessions would hold 16 MiB. One that is
  // throwing a packet away keeps it for the rest.
  if (ahead_.Buffered() == 0 && ahead_.skipLeft == 0) ahead_.data.reset();
  // A handshake that fails in the read step closes the socket without a callback.
  if (handshake && mosquitto_socket(m) < 0) {
    fail(0, tlsError_.empty() ? "TLS: handshake failed" : tlsError_);
    return;
  }
  sync();
  readMoreIfBuffered();
}

// Bytes read from the socket but not yet taken by libmosquitto: the read-ahead's, or for TLS
// (which reads whole records) those decrypted inside OpenSSL.
bool Client::readBuffered() const {
  if (fd_ < 0) return false;  // the connection is gone, and what it left with it
  if (ahead_.Ready()) return true;
  if (!opts_.tls.Enable) return false;
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(m_));
  return ssl && SSL_has_pending(ssl) == 1;
}

// Packets that the burst left in a buffer are invisible to the socket's readiness. Without
// another read they would wait for the broker's next bytes, which may never come. The read is
// posted, so the other connections of the loop have their turn first.
void Client::readMoreIfBuffered() {
  if (rereadPosted_ || !m_) return;
  if (paused_ && state_ == State::Connected) return;  // OnFlow calls again when the gate opens
  if (!readBuffered()) return;
  rereadPosted_ = true;
  loop_.Post([this, token = std::weak_ptr<int>(attempt_)] {
    if (token.expired()) return;
    rereadPosted_ = false;
    OnReady(EPOLLIN);
  });
}

// While the gate holds the socket the broker's ping answers stay unread, and libmosquitto, which
// sends a PINGREQ after a keep-alive of silence, takes a session whose PINGRESP has not come by
// the next one for a dead one. A session must outlive a gate closed for any length of time: the
// broker drops a client it has not heard from for 1.5 keep-alives. So from the moment the gate
// closes until a keep-alive after it opens again (time enough to read what the broker queued
// meanwhile, its answers to these pings and to any the library sent before), the client sends
// the pings itself and keeps the library's keep-alive check out of it. An unasked PINGRESP only
// tells the library that no ping is outstanding.
void Client::OnTick() {
  if (!m_ || fd_ < 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (state_ == State::Connected && (paused_ || now < ownPingsUntil_)) {
    pingWhileGated(now);
    return;
  }
  mosquitto* m = m_;
  mosquitto_loop_misc(m);
  if (m_ == m) sync();
}

void Client::pingWhileGated(std::chrono::steady_clock::time_point now) {
  const auto keepAlive = std::chrono::seconds(std::max(opts_.keepAlive, 1));
  // The library last wrote at most a keep-alive before the gate closed: the first ping goes a
  // quarter keep-alive after, the next ones every half, well inside the broker's 1.5.
  if (now < nextOwnPing_) return;
  // Never between the bytes of a packet the library is writing, and only when the socket has
  // room: the two bytes (a TLS record for them) leave whole or not at all.
  if (mosquitto_want_write(m_)) return;
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
  static constexpr unsigned char kPingReq[2] = {0xC0, 0x00};
  bool sent = false;
  if (opts_.tls.Enable) {
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(m_));
    sent = ssl && SSL_write(ssl, kPingReq, sizeof kPingReq) == int(sizeof kPingReq);
    if (!sent) ERR_clear_error();
  } else {
    sent = ::send(fd_, kPingReq, sizeof kPingReq, MSG_DONTWAIT | MSG_NOSIGNAL) ==
           ssize_t(sizeof kPingReq);
  }
  // Not sent: the next tick tries again; a connection that is gone shows at the next read.
  if (sent) nextOwnPing_ = now + keepAlive / 2;
}

void Client::OnFlow(bool paused) {
  const auto now = std::chrono::steady_clock::now();
  const auto keepAlive = std::chrono::seconds(std::max(opts_.keepAlive, 1));
  if (paused && !paused_ && now >= ownPingsUntil_) nextOwnPing_ = now + keepAlive / 4;
  if (!paused && paused_) ownPingsUntil_ = now + keepAlive;
  paused_ = paused;
  if (!m_) return;
  sync();
  readMoreIfBuffered();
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
  std::string why = c->tlsError_.empty() ? c->errorText(rc, keep.saved) : c->tlsError_;
  // The library has closed the socket; the epoll set forgot it with the close. Bytes read ahead
  // of a packet that broke the connection belong to no connection now.
  if (c->fd_ >= 0) c->loop_.Unwatch(c->fd_, c);
  c->fd_ = -1;
  c->ahead_.Reset();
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
