// Client: one MQTT connection on the loop (a libmosquitto handle driven by the loop's epoll).
//
//   struct Session : mqtt::Client::Handler {
//     void OnConnect() override { client->Subscribe("/sys/GW01/up", 0); }
//     void OnMessage(std::string_view topic, std::string_view payload) override { ... }
//   };
//   auto client = std::make_unique<mqtt::Client>(loop, opts, session);   // on the loop thread
//   client->Connect();
//
// Everything runs on the loop thread: the calls, the handler's callbacks, the destruction. One
// Connect is one attempt: the owner decides about retries (a fresh Connect drops the old socket).
// OnConnectFailed, OnLost and OnClosed come from tasks of their own, so their handlers may
// reconnect or drop the client; from the other callbacks (which run inside the library) post the
// end of a client to the loop instead of destroying it there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/loop.h"
#include "utils/error.h"
#include "utils/tls.h"

struct mosquitto;
struct mosquitto_message;
struct x509_store_ctx_st;

namespace mqtt {

struct Options {
  std::string host;
  int port = 1883;
  std::string clientId;  // empty: the broker assigns one (needs the clean session)
  std::string username;  // a password is sent only together with a user name
  std::string password;
  int keepAlive = 60;  // seconds
  int protocol = 4;    // 3 = MQTT 3.1, 4 = 3.1.1, 5 = 5.0
  bool cleanSession = true;
  // From Connect to the broker's acceptance (lookup and TCP dial included).
  std::chrono::milliseconds connectTimeout{20000};
  // Reading stops while the loop's flow gate is closed (gateway sessions).
  bool gated = false;
  // The largest packet taken from the broker, by the remaining length of its fixed header (for a
  // PUBLISH: topic, packet id and payload); 0: any size MQTT allows (256 MiB). A larger packet is
  // skipped before libmosquitto allocates it, its bytes read and thrown away in small pieces, and
  // Handler::OnTooLarge is told; the stream stays in step, the session goes on. Plain TCP only:
  // with TLS the packets are decrypted inside OpenSSL, out of this client's sight, and
  // libmosquitto 2.0 has no bound of its own for what a client receives, so there a packet is
  // bounded only after it has been read whole.
  uint64_t maxPacket = 0;
  // TLS to the broker: the server's chain must lead to tls.CaFile and its certificate must name
  // `host` as written here (not the address it resolves to), unless tls.Insecure.
  utils::TlsConfig tls;
};

namespace detail {
// Bytes that one large read() of a connection's socket took and libmosquitto has not asked for
// yet, and where that stream stands in MQTT's packets (see client.cpp).
struct ReadAhead {
  int fd = -1;
  std::unique_ptr<char[]> data;  // held only while bytes wait or a burst of reads runs
  size_t pos = 0;
  size_t len = 0;
  // With a bound, each packet's fixed header is looked at whole before libmosquitto gets its
  // first byte, and a packet above the bound is thrown away unread.
  uint64_t maxPacket = 0;    // the largest remaining length handed over; 0: no bound, no framing
  uint64_t packetLeft = 0;   // bytes of the packet being handed over still to go; 0: one starts
  uint64_t skipLeft = 0;     // bytes of a packet thrown away still to be read
  bool headerWaits = false;  // what is buffered is an incomplete fixed header
  // Told of each packet thrown away: its first byte (type and flags) and its remaining length.
  std::function<void(uint8_t, uint64_t)> onTooLarge;

  size_t Buffered() const { return len - pos; }
  // Bytes that libmosquitto can take without waiting for the socket.
  bool Ready() const { return Buffered() > 0 && !headerWaits; }
  // For a new connection: the old one's bytes and framing go; the bound and the hook stay.
  void Reset();
};

// A read() of the socket of `ra` as libmosquitto makes it, served from `ra`, which `source` (the
// system's read) fills. Exposed for tests.
using ReadFn = ssize_t (*)(int fd, void* buf, size_t count);
ssize_t ServeRead(ReadAhead& ra, void* buf, size_t count, ReadFn source);
}  // namespace detail

class Client final : Watcher {
 public:
  // Callbacks, all on the loop thread.
  class Handler {
   public:
    virtual ~Handler() = default;
    // The broker accepted the connection.
    virtual void OnConnect() {}
    // The attempt failed: lookup, dial, time limit, or the broker's refusal (`connack` > 0 is
    // the refusal's return code, else 0).
    virtual void OnConnectFailed(int connack, const std::string& why) {
      (void)connack;
      (void)why;
    }
    // An accepted connection broke (never after Disconnect).
    virtual void OnLost(const std::string& why) { (void)why; }
    // The connection ended after Disconnect.
    virtual void OnClosed() {}
    virtual void OnMessage(std::string_view topic, std::string_view payload) {
      (void)topic;
      (void)payload;
    }
    // QoS 0: the packet was handed to the socket; QoS 1: the broker acknowledged it.
    virtual void OnPublished(int mid) { (void)mid; }
    // `granted` is the granted QoS, 128 for a refusal.
    virtual void OnSubscribed(int mid, int granted) {
      (void)mid;
      (void)granted;
    }
    // The broker acknowledged an Unsubscribe.
    virtual void OnUnsubscribed(int mid) { (void)mid; }
    // A packet above Options::maxPacket was skipped unread: its fixed header's first byte (type
    // and flags) and its remaining length. Called from inside a read of the library.
    virtual void OnTooLarge(uint8_t fixedHeader, uint64_t remainingLength) {
      (void)fixedHeader;
      (void)remainingLength;
    }
  };

  enum class State { Idle, Resolving, Connecting, Connected, Disconnecting };

  Client(Loop& loop, Options opts, Handler& handler);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts one connection attempt; its outcome is OnConnect or OnConnectFailed.
  void Connect();
  // Publishes; the topic must be NUL-terminated. Fails when not connected.
  utils::Result<int> Publish(const char* topic, std::string_view payload, int qos);
  utils::Result<int> Subscribe(const std::string& filter, int qos);
  utils::Result<int> Unsubscribe(const std::string& filter);
  // Sends DISCONNECT after what is queued; OnClosed follows. Not connected: drops the socket.
  void Disconnect();
  // Drops the connection at once, without callbacks.
  void Abort();

  // Bytes written to the socket that the peer has not acknowledged yet (0 without a socket).
  size_t Unsent() const;

  State state() const { return state_; }
  bool Connected() const { return state_ == State::Connected; }
  const Options& options() const { return opts_; }
  // The protocol of the next attempt (3 after a fallback).
  void SetProtocol(int protocol, std::string clientId);

 private:
  void OnReady(uint32_t events) override;
  void OnTick() override;
  void OnFlow(bool paused) override;
  void OnRoundEnd() override;

  void dial(const std::string& address);
  utils::Result<void> setupTls();
  void readMoreIfBuffered();
  void pingWhileGated(std::chrono::steady_clock::time_point now);
  bool readBuffered() const;
  void coalesce();
  void fail(int connack, const std::string& why);
  void closeHandle();
  void sync();
  std::string errorText(int rc, int err) const;

  static int verifyTls(int ok, x509_store_ctx_st* store);
  static void onConnect(mosquitto*, void*, int);
  static void onDisconnect(mosquitto*, void*, int);
  static void onMessage(mosquitto*, void*, const mosquitto_message*);
  static void onPublish(mosquitto*, void*, int);
  static void onSubscribe(mosquitto*, void*, int, int, const int*);
  static void onUnsubscribe(mosquitto*, void*, int);

  Loop& loop_;
  Options opts_;
  Handler& handler_;
  mosquitto* m_ = nullptr;
  State state_ = State::Idle;
  int fd_ = -1;
  uint32_t interest_ = 0;
  bool paused_ = false;
  int savedErrno_ = 0;
  std::unique_ptr<Alarm> connectLimit_;
  std::shared_ptr<int> attempt_;  // dropped to cancel a pending lookup
  std::string tlsError_;          // why the server's certificate was refused, this attempt
  bool rereadPosted_ = false;     // a read of what is buffered is queued on the loop
  bool roundHooked_ = false;      // this round wrote a packet; OnRoundEnd comes
  bool corked_ = false;           // the socket holds back partial segments until OnRoundEnd
  detail::ReadAhead ahead_;       // plain TCP: bytes read from the socket, not yet taken
  // The client's own keep-alive while the gate holds the socket (OnTick).
  std::chrono::steady_clock::time_point nextOwnPing_{};
  std::chrono::steady_clock::time_point ownPingsUntil_{};
};

// The text of a libmosquitto return code.
std::string ErrorText(int rc);

// Connects once to the broker of `opts` and disconnects again: success when the broker accepted
// the connection, else why not (lookup, dial, TLS, the broker's refusal, opts.connectTimeout
// passed). Blocks the caller, which must not be the loop's thread, for at most about
// opts.connectTimeout and one second more. For checks that a broker can be reached as the
// driver's own connections would reach it.
utils::Result<void> ConnectOnce(Loop& loop, Options opts);
// The same for many brokers at once, all on the loop: one outcome per broker, in order, within
// about the longest of their connect limits and one second more.
std::vector<utils::Result<void>> ConnectEach(Loop& loop, std::vector<Options> brokers);

}  // namespace mqtt
