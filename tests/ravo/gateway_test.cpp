// The gateway driver against a real MQTT broker standing in for a gateway's broker (Paho is the
// gateway's client here), and against listeners that speak little or no MQTT.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fakes/fake_app.h"
#include "metrics/metrics.h"
#include "mqtt/loop.h"
#include "ravo/ravo_driver.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;
using support::LogCapture;

using support::Eventually;

// A gateway: publishes reports and records the write requests on its downlink topics.
class Gateway {
 public:
  explicit Gateway(const support::Mosquitto& broker)
      : client_(broker.URI(), fmt::format("gw-{}", counter_++)) {
    // The callback is set before connecting and runs on a thread of the Paho client, so what it
    // records is guarded by mu_. Topic, payload and QoS are added under one lock, which keeps
    // index i of received_ and qos_ on the same message.
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard lock(mu_);
      received_.emplace_back(m->get_topic(), m->get_payload_str());
      qos_.push_back(m->get_qos());
    });
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    client_.connect(opts)->wait();
  }
  // A broker that is already gone makes the disconnect throw. The exception is swallowed because
  // one that leaves a destructor would end the test process.
  ~Gateway() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  // Waits for the subscription to be acknowledged, so requests sent after this call are not
  // missed.
  void Listen(const std::string& topic) { client_.subscribe(topic, 1)->wait(); }
  void Publish(const std::string& topic, const std::string& payload) {
    // QoS 0 and not retained: the wait ends without any word from the broker that somebody
    // received it. A report published before the driver has subscribed is simply lost, which is
    // why tests repeat it through ReportUntilPoint.
    client_.publish(topic, payload.data(), payload.size(), 0, false)->wait();
  }
  std::vector<std::pair<std::string, std::string>> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The QoS of each received message (the lower of the publisher's and the subscription's).
  std::vector<int> ReceivedQos() {
    std::lock_guard lock(mu_);
    return qos_;
  }

 private:
  // Gives each Gateway of the process its own client id. A broker drops the older of two
  // connections that use the same id.
  static inline std::atomic<int> counter_{0};
  mqtt::async_client client_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> received_;
  std::vector<int> qos_;
};

// Shared with the exit callback through a shared_ptr, so the counters live as long as the callback
// does. The status is -1 until an exit is asked for.
struct Exits {
  std::atomic<int> count{0};
  std::atomic<int> status{-1};
};

// The threads of this process.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number starts after the 8 characters of "Threads:", and stoi skips the white space
    // before it.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Port 0 asks the kernel for a free port. The listeners read the chosen one back with getsockname
// after bind.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A loopback listener on a free port with a long backlog: the kernel completes every TCP
// handshake, and nobody ever reads or answers.
class SilentListener {
 public:
  // There is no accept here: connections complete in the backlog and wait there. If any step
  // fails, port_ stays -1, so a test checks Port() before using the listener.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 256) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// A broker of the MQTT 3.1 days: refuses 3.1.1 with CONNACK 1 and speaks just enough 3.1 for a
// command (CONNACK 0, PUBACK for QoS 1, PINGRESP, DISCONNECT). Serves one connection at a time
// and records what it was sent.
class OldBroker {
 public:
  struct Connect {
    int level;
    std::string clientId;
  };
  struct Publish {
    std::string topic;
    int qos;
    std::string payload;
  };

  // The thread starts only when the socket listens and the port is known. After a failure port_ is
  // -1 and there is no thread, which is why the destructor asks joinable().
  OldBroker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OldBroker() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this makes a blocked accept4 return an error, which ends serve. The
    // descriptor is closed after the join, so that the thread cannot work on a number that was
    // given to another file.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::vector<Connect> Connects() {
    std::lock_guard lk(mu_);
    return connects_;
  }
  std::vector<Publish> Publishes() {
    std::lock_guard lk(mu_);
    return publishes_;
  }
  int Disconnects() const { return disconnects_.load(); }

 private:
  // A TCP read may return fewer bytes than asked for, so this loops until n bytes are in. False
  // means an error or that the peer closed before they came.
  static bool readAll(int c, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = ::read(c, p, n);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  // Reads one MQTT packet: the type byte, the remaining length and then that many bytes. The
  // length comes in groups of 7 bits, lowest first, and the top bit says that another byte
  // follows. For example 0xAC 0x02 gives 44 + (2 << 7) = 300.
  static bool readPacket(int c, uint8_t& header, std::string& body) {
    if (!readAll(c, &header, 1)) return false;
    size_t len = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b;
      if (!readAll(c, &b, 1)) return false;
      len |= size_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    body.resize(len);
    return len == 0 || readAll(c, body.data(), len);
  }
  // MQTT writes its 16-bit numbers with the high byte first. The casts to uint8_t stop a char
  // above 0x7f from being extended as a negative number.
  static size_t u16(const std::string& b, size_t at) {
    return (size_t(uint8_t(b[at])) << 8) | uint8_t(b[at + 1]);
  }
  static void send(int c, std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> v(bytes);
    [[maybe_unused]] ssize_t n = ::write(c, v.data(), v.size());
  }

  // Sessions run one after another in this thread. A client refused in one session is therefore
  // met again by the next accept4, when it comes back with another protocol level.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      session(c);
      ::close(c);
    }
  }

  void session(int c) {
    uint8_t h;
    std::string b;
    // The first packet must be a CONNECT (type 1, in the upper four bits of the header). Anything
    // else closes the connection without a record.
    if (!readPacket(c, h, b) || (h >> 4) != 1) return;
    const size_t nameLen = u16(b, 0);
    // The protocol level follows the name and its two length bytes. With "MQTT" it is at index 6,
    // the client id's length at 2 + 4 + 4 = 10 and its text at 12.
    const int level = uint8_t(b[2 + nameLen]);
    const size_t idAt = 2 + nameLen + 4;  // level, flags, keep-alive
    std::string id = b.substr(idAt + 2, u16(b, idAt));
    {
      // The attempt is recorded before the level is judged, so refused ones are in Connects() too.
      std::lock_guard lk(mu_);
      connects_.push_back({level, id});
    }
    if (level != 3) {
      // The last byte is the return code. Returning afterwards makes serve close the connection.
      send(c, {0x20, 0x02, 0x00, 0x01});  // unacceptable protocol version
      return;
    }
    send(c, {0x20, 0x02, 0x00, 0x00});
    while (readPacket(c, h, b)) {
      switch (h >> 4) {
        case 3: {
          // The QoS is in bits 1 and 2 of the header byte: 0x32 gives 1.
          const int qos = (h >> 1) & 3;
          const size_t topicLen = u16(b, 0);
          size_t at = 2 + topicLen;
          uint8_t idHi = 0, idLo = 0;
          // A packet id stands between topic and payload only when the QoS is above 0. Skipping it
          // in all cases would cut two bytes off a QoS 0 payload.
          if (qos > 0) {
            idHi = uint8_t(b[at]);
            idLo = uint8_t(b[at + 1]);
            at += 2;
          }
          {
            // Recorded before the PUBACK goes out, so once the sender has its acknowledgement the
            // message can be found in Publishes().
            std::lock_guard lk(mu_);
            publishes_.push_back({b.substr(2, topicLen), qos, b.substr(at)});
          }
          if (qos == 1) send(c, {0x40, 0x02, idHi, idLo});
          break;
        }
        // PINGREQ is answered with PINGRESP, so that a client with a keep-alive does not take the
        // connection for dead.
        case 12:
          send(c, {0xd0, 0x00});
          break;
        // Counts proper goodbyes only. A connection that just drops ends the loop through
        // readPacket and leaves the counter as it was.
        case 14:
          ++disconnects_;
          return;
        default:
          return;
      }
    }
  }

  int fd_ = -1;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Connect> connects_;
  std::vector<Publish> publishes_;
  std::atomic<int> disconnects_{0};
};

// A gateway broker that speaks just enough MQTT for one session: CONNACK to the CONNECT, SUBACK
// to the SUBSCRIBE, then whatever the test writes. Serves one connection.
class ScriptedBroker {
 public:
  // Set up like the other listeners: a failed step leaves port_ at -1 and starts no thread.
  ScriptedBroker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedBroker() {
    ::shutdown(fd_, SHUT_RDWR);
    // The server thread may be blocked in a read on the accepted connection, which shutting down
    // the listener does not wake. Shutting this one down ends that read, and the join can finish.
    // The close comes after the join, when the thread no longer uses the descriptor.
    if (const int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  int Port() const { return port_; }

  // The topic the client subscribed to, once it has (waiting at most `t`).
  std::optional<std::string> Subscribed(std::chrono::milliseconds t) {
    // serve fills topic_ after it has sent the SUBACK and then writes nothing more. Once this
    // returns a topic, the test's thread is the only writer on the connection and its packets
    // cannot mix with the handshake.
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, t, [&] { return !topic_.empty(); })) return std::nullopt;
    return topic_;
  }

  // A PUBLISH (QoS 0) whose fixed header announces `remaining` bytes, the topic among them; the
  // rest follows in pieces of 1 MiB.
  bool PublishAnnouncing(const std::string& topic, size_t remaining) {
    // `remaining` must be at least the topic's length plus 2, or the subtraction below wraps
    // around. For 200 MiB and "/sys/A1/up" (10 characters) 209715188 bytes follow the topic: 199
    // full pieces and one of 1048564 bytes.
    if (!writeAll(FixedHeader(0x30, remaining) + Utf8(topic))) return false;
    // One piece is sent again and again, so the sender, which is in the same process, adds about 1
    // MiB to the memory that the test measures and not the size of the report.
    const std::string piece(size_t{1} << 20, 'x');
    for (size_t left = remaining - 2 - topic.size(); left > 0;) {
      const size_t n = std::min(left, piece.size());
      if (!writeAll(std::string_view(piece).substr(0, n))) return false;
      left -= n;
    }
    return true;
  }
  bool Publish(const std::string& topic, const std::string& payload) {
    const std::string body = Utf8(topic) + payload;
    return writeAll(FixedHeader(0x30, body.size()) + body);
  }

 private:
  // The inverse of the length loop in readPacket: 7 bits per byte, lowest first, with the top bit
  // set while more follow. 300 becomes 0xAC 0x02. The do loop makes sure that length 0 still gets
  // its one byte.
  static std::string FixedHeader(uint8_t type, size_t remaining) {
    std::string h(1, char(type));
    do {
      uint8_t b = remaining & 0x7f;
      remaining >>= 7;
      if (remaining) b |= 0x80;
      h += char(b);
    } while (remaining);
    return h;
  }
  // A string as MQTT sends it: two length bytes, high one first, then the text. It holds for up to
  // 65535 bytes; "/sys/A1/up" gets 0x00 0x0A in front.
  static std::string Utf8(const std::string& s) {
    return std::string{char(s.size() >> 8), char(s.size() & 0xff)} + s;
  }
  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take just a part, so the rest is tried again. MSG_NOSIGNAL turns a connection
      // closed by the driver into a false result here, where SIGPIPE would otherwise end the test
      // process.
      const ssize_t n = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }
  bool readPacket(uint8_t& header, std::string& body) {
    auto readAll = [&](void* buf, size_t n) {
      auto* p = static_cast<char*>(buf);
      while (n > 0) {
        const ssize_t r = ::read(conn_, p, n);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
      }
      return true;
    };
    if (!readAll(&header, 1)) return false;
    size_t len = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = 0;
      if (!readAll(&b, 1)) return false;
      len |= size_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    body.resize(len);
    return len == 0 || readAll(body.data(), len);
  }

  void serve() {
    // conn_ is atomic because this thread sets it while the test's thread publishes on it or shuts
    // it down in the destructor.
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return;
    uint8_t h = 0;
    std::string b;
    if (!readPacket(h, b) || (h >> 4) != 1) return;
    // The explicit length is needed: without it the string would end at the first zero byte and
    // half of the CONNACK would be missing.
    if (!writeAll(std::string("\x20\x02\x00\x00", 4))) return;
    // Type 8 is SUBSCRIBE. The body needs at least 5 bytes, as the packet id and the filter's
    // length are read from the first four.
    if (!readPacket(h, b) || (h >> 4) != 8 || b.size() < 5) return;
    // Packet id, then the first filter with its length and its QoS.
    const size_t topicLen = (size_t(uint8_t(b[2])) << 8) | uint8_t(b[3]);
    // The SUBACK must repeat the packet id of the request (b[0] and b[1]). The final 0x00 grants
    // QoS 0.
    if (!writeAll(std::string{char(0x90), 0x03, b[0], b[1], 0x00})) return;
    {
      std::lock_guard lk(mu_);
      topic_ = b.substr(4, topicLen);
    }
    cv_.notify_all();
    // What the client sends from now on (nothing within this test's time) is read and left.
    while (readPacket(h, b)) {
    }
  }

  int fd_ = -1;
  std::atomic<int> conn_{-1};
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Empty until the SUBSCRIBE was answered; Subscribed() waits for that change.
  std::string topic_;
};

class GatewayTest : public ::testing::Test {
 protected:
  // A skip here also skips the body of the test. When the broker runs, the driver is built with
  // replacements for what would touch the real process: the exit call, the output stream and the
  // reload flag.
  void SetUp() override {
    if (!broker.Ok()) GTEST_SKIP() << broker.Why();
    // The status is stored before the count goes up, so a test that sees count above 0 reads the
    // status that belongs to it. Holding a copy of the shared_ptr keeps the counters valid for a
    // late call.
    opts.exit = [e = exits](int s) {
      e->status = s;
      e->count++;
    };
    opts.out = &out;
    opts.reloadFlag = &reload;
    opts.stopExitDelay = 300ms;
    drv = std::make_unique<service::RavoDriver>(opts);
  }

  // Gives the "settings" member without braces around it, to be placed inside a "device" object;
  // doubled braces are fmt's way to write one. Port 0 stands for the test's own broker. The
  // default uid "7" is the devId that kReport carries.
  std::string Settings(std::string_view sn, std::string_view uid = "7", int port = 0) {
    return fmt::format(R"("settings":{{"ip":"127.0.0.1","port":{},"gatewaySn":"{}","uid":"{}"}})",
                       port ? port : broker.Port(), sn, uid);
  }

  // Publishes the report until a point arrives (the subscription is made in the background).
  bool ReportUntilPoint(Gateway& gw, const std::string& topic, const std::string& report,
                        size_t points) {
    // `points` is the total the host has received, not a number of new ones, so callers add to
    // app.Points().size(). The report goes out again in every round of up to 100 ms, so more
    // points than asked for may arrive.
    return Eventually(
        [&] {
          gw.Publish(topic, report);
          return app.WaitPoints(points, 100ms);
        },
        15s);
  }

  // Rebuilds the driver on a loop whose alarms (and the driver's exit timers) run on `sim`.
  void UseSimulatedClock() {
    // A new driver is built from opts, so options such as metrics or staleAfter are set before
    // this call. The old driver goes first, before the loop it could be using is replaced.
    drv.reset();
    simLoop = std::make_unique<mqtt::Loop>(mqtt::Loop::Options{.time = &sim});
    opts.loop = simLoop.get();
    opts.time = &sim;
    drv = std::make_unique<service::RavoDriver>(opts);
  }

  LogCapture logs;
  support::Mosquitto broker;
  std::shared_ptr<Exits> exits = std::make_shared<Exits>();
  std::ostringstream out;
  std::atomic<bool> reload{false};
  service::RavoDriver::Options opts;
  fakes::FakeApp app;
  utils::SimTimeSource sim;
  std::unique_ptr<mqtt::Loop> simLoop;  // outlives the driver
  // Declared last and so destroyed first: the driver was given pointers to out, reload, sim and
  // the loop, and refers to the host, all of which must still exist while it shuts down.
  std::unique_ptr<service::RavoDriver> drv;
};

// It fits the usual setup: devId 7 is the default uid of Settings and varId 1 is the tag of the
// test documents. The value 12 lets tests tell it from their own readings.
const char* kReport =
    R"({"cmdId":103,"gwSn":"A1","devList":[{"devId":7,"varList":[{"varId":1,"varValue":"12"}]}]})";

// Both devices have uid 7, and kReport names gateway A1 even when it is published for A2. That a2
// still gets its point shows that the topic's session picks the device, not the gwSn in the
// report.
TEST_F(GatewayTest, ReportsOfEachGatewayReachTheirDevices) {
  auto doc = fmt::format(R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},
      "devices":[{{"id":"a1","device":{{{}}}}},{{"id":"a2","device":{{{}}}}}]}}]}})",
                         Settings("A1"), Settings("A2"));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  EXPECT_EQ(drv->devicesMap()->size(), 2u);

  Gateway gw(broker);
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, 1));
  // The total is raised by one over what A1's repeated reports have already produced; otherwise
  // those would satisfy the wait.
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A2/up", kReport, app.Points().size() + 1));
  std::set<std::string> ids;
  for (const auto& p : app.Points()) ids.insert(p.ID);
  EXPECT_EQ(ids, (std::set<std::string>{"a1", "a2"}));
  EXPECT_EQ(
      logs.With(fmt::format("ip=127.0.0.1,port={},topic=/sys/A1/up:队列链接成功", broker.Port()))
          .size(),
      1u);
  EXPECT_EQ(exits->count.load(), 0);
}

TEST_F(GatewayTest, AReportWhoseHandlingThrowsIsLoggedAndTheNextIsHandled) {
  // Only the first delivery throws, as calls++ gives 0 just once. The exception must stay inside
  // the handling of that one report: the session goes on, and the process is not asked to exit.
  std::atomic<int> calls{0};
  app.failPoints = [&](const entity::Point&) -> utils::Result<void> {
    if (calls++ == 0) throw std::runtime_error("out of memory");
    return {};
  };
  auto doc = fmt::format(
      R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},"devices":[{{"id":"a1","device":{{{}}}}}]}}]}})",
      Settings("A1"));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  Gateway gw(broker);
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, 1));
  // Lines logged on the loop reach the log when its round ends.
  ASSERT_TRUE(logs.WaitFor({"处理上报数据异常: out of memory"}, 5s));
  auto lines = logs.With("处理上报数据异常: out of memory");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  EXPECT_EQ(exits->count.load(), 0);
}

// The value of one sample line of the registry's text ("name{labels}"), or -1 when absent.
double Sample(metrics::Registry& reg, const std::string& series) {
  const std::string text = reg.Text();
  // The line break in front ties the match to the start of a line, and the space behind it keeps a
  // longer series name from matching. The first line has no break before it, so one is added to
  // the searched text as well.
  const std::string key = "\n" + series + " ";
  const size_t at = ("\n" + text).find(key);
  // `at` counts in the text with the added line break, hence the -1. For "a 3" and series "a" the
  // key has 3 characters and is found at 0, so the number starts at 0 + 3 - 1 = 2. Counters are
  // not negative, so -1 clearly means absent.
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + key.size() - 1, nullptr);
}

TEST_F(GatewayTest, AReportAboveTheSizeLimitIsRejectedByItsSizeAndTheNextIsHandled) {
  auto doc = fmt::format(
      R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},"devices":[{{"id":"a1","device":{{{}}}}}]}}]}})",
      Settings("A1"));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  Gateway gw(broker);
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, 1));

  // 2 MiB of a report whose readings would all be points if it were read.
  std::string huge = R"({"cmdId":103,"gwSn":"A1","devList":[{"devId":7,"varList":[)";
  while (huge.size() < (size_t{2} << 20)) huge += R"({"varId":1,"varValue":"99"},)";
  // The last reading has no comma after it, so the report is valid JSON. It can then be refused
  // for its size alone and not for its syntax.
  huge += R"({"varId":1,"varValue":"99"}]}]})";
  const size_t before = app.Points().size();
  gw.Publish("/sys/A1/up", huge);
  // The small report travels behind the large one on the same topic, so its point shows that the
  // session got past the rejection.
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, before + 1));
  const std::string rejected =
      fmt::format("上行数据过大,已丢弃: 地址=127.0.0.1:{}, 网关=A1, {} 字节, 上限 1048576 字节",
                  broker.Port(), huge.size());
  ASSERT_TRUE(logs.WaitFor({rejected}, 5s));
  auto lines = logs.With(rejected);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  EXPECT_EQ(drv->OversizeReports(), 1u);
  // The readings of the large report were all 99 and kReport's is 12. A single 99 among the points
  // would mean that the rejected report had been read.
  for (const auto& p : app.Points()) {
    for (const auto& f : *p.Fields) EXPECT_NE(f.Value.AsFloat64(), 99.0);
  }
  // Neither the rejection nor any other line shows the report itself.
  for (const auto& l : logs.Lines()) EXPECT_LT(l.size(), size_t{64} << 10);
}

// Resident set of this process now and at its peak since the last ResetPeak, in bytes.
struct Rss {
  double now = 0;
  double peak = 0;
};
// The kernel gives both numbers in kB, so they are multiplied by 1024. A line that is missing
// leaves its field at 0.
Rss ReadRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  Rss r;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.now = std::stod(line.substr(6)) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) r.peak = std::stod(line.substr(6)) * 1024;
  }
  return r;
}
// Writing 5 to clear_refs sets the peak back to the present resident size. The flush sends the
// byte before the stream is judged, so a file that cannot be opened and a refused write both give
// false.
bool ResetPeakRss() { return bool(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

// A broker that announces a report of 200 MiB: the session skips it as its bytes come, without
// taking them into memory, tells it once, and the report after it arrives on the same session.
TEST_F(GatewayTest, AReportAnnouncedAboveTheLimitIsSkippedUnreadAndTheSessionGoesOn) {
  ScriptedBroker gateway;
  ASSERT_GT(gateway.Port(), 0);
  metrics::Registry reg;
  opts.metrics = &reg;
  // The driver made in SetUp knew no registry, so it is replaced by one that does.
  drv = std::make_unique<service::RavoDriver>(opts);
  auto doc = fmt::format(
      R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},"devices":[{{"id":"a1","device":{{{}}}}}]}}]}})",
      Settings("A1", "7", gateway.Port()));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  // Publishing must wait for the subscription, as the broker's thread is still writing its replies
  // until then. On a timeout the empty optional does not equal the topic, and the test stops.
  ASSERT_EQ(gateway.Subscribed(10s), "/sys/A1/up");

  // Reset after the session stands, so that the memory used for starting up is not counted as
  // growth.
  if (!ResetPeakRss()) GTEST_SKIP() << "the peak resident set cannot be reset here";
  const double before = ReadRss().now;
  constexpr size_t kAnnounced = size_t{200} << 20;
  ASSERT_TRUE(gateway.PublishAnnouncing("/sys/A1/up", kAnnounced));
  ASSERT_TRUE(gateway.Publish("/sys/A1/up", kReport));
  // Both reports share one TCP stream, so this point can arrive only after the 200 MiB before it
  // were taken off the socket.
  ASSERT_TRUE(app.WaitPoints(1, 30s));
  const double grown = ReadRss().peak - before;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's quarantine keeps freed blocks resident: a bound that still tells 200 MiB
  // read into memory from none.
  const double bound = 32.0 * (1 << 20);
#else
  // Twice the payload limit leaves room for buffers and other allocations, and is still far below
  // the announced 200 MiB.
  const double bound = 2.0 * double(opts.maxPayload);
#endif
  EXPECT_LT(grown, bound) << "the peak resident set grew by " << grown / (1 << 20) << " MiB";

  // The size told is that of the payload: the announced length without the topic and its two
  // length bytes, 209715200 - 2 - 10 = 209715188.
  const std::string skipped =
      fmt::format("上行数据过大,已丢弃: 地址=127.0.0.1:{}, 网关=A1, {} 字节, 上限 1048576 字节",
                  gateway.Port(), kAnnounced - 2 - std::strlen("/sys/A1/up"));
  ASSERT_TRUE(logs.WaitFor({skipped}, 5s)) << logs.Dump();
  EXPECT_EQ(logs.With("上行数据过大").size(), 1u);
  EXPECT_EQ(drv->OversizeReports(), 1u);
  const std::string labels = fmt::format("broker=\"127.0.0.1:{}\",sn=\"A1\"", gateway.Port());
  EXPECT_EQ(Sample(reg, fmt::format("ravo_gateway_reports_dropped_total{{{},reason=\"too_large\"}}",
                                    labels)),
            1);
  // A dropped report counts as received too: the skipped one and the good one make 2.
  EXPECT_EQ(Sample(reg, fmt::format("ravo_gateway_reports_received_total{{{}}}", labels)), 2);
  EXPECT_EQ(app.Points()[0].ID, "a1");
  EXPECT_EQ(exits->count.load(), 0);  // the session was never lost
}

TEST_F(GatewayTest, UnreachableBrokerIsRetriedUntilItAnswers) {
  broker.Stop();
  auto doc = fmt::format(
      R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},"devices":[{{"id":"a1","device":{{{}}}}}]}}]}})",
      Settings("A1"));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  const std::string failed = fmt::format("链接队列:127.0.0.1:{},链接失败:", broker.Port());
  // The broker is started only after an attempt has failed, so the session that brings the point
  // below must come from a retry.
  ASSERT_TRUE(Eventually([&] { return logs.With(failed).size() == 1; }, 10s));

  ASSERT_TRUE(broker.Start());
  Gateway gw(broker);
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, 1));
  EXPECT_EQ(app.Points()[0].ID, "a1");
  EXPECT_EQ(logs.With("队列链接成功").size(), 1u);
  EXPECT_EQ(exits->count.load(), 0);
}

// The pauses grow from 1 s to at most 20 s (each drawn from the upper half of its step:
// RetryPause's own test): a step of simulated time always brings the next attempt.
TEST_F(GatewayTest, BrokerDownAtStartIsRetriedWithGrowingPausesUpTo20sOnTheLoopClock) {
  // The pauses run on simulated time, so the 71 seconds of steps below pass without real waiting.
  UseSimulatedClock();
  broker.Stop();
  auto doc = fmt::format(
      R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},"devices":[{{"id":"a1","device":{{{}}}}}]}}]}})",
      Settings("A1"));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  const std::string failed = fmt::format("链接队列:127.0.0.1:{},链接失败:", broker.Port());
  auto failures = [&] { return logs.With(failed).size(); };
  // After each failure exactly one alarm waits: the pause before the next attempt.
  ASSERT_TRUE(Eventually([&] { return failures() == 1 && sim.Waiting() == 1; }));
  // The longest possible pause before each further attempt: doubled from 1 s and then held at 20
  // s. The first pause lies between 0.5 s and 1 s, so moving on by 1 s and 1 ms passes it whatever
  // was drawn.
  const std::chrono::milliseconds steps[] = {1s, 2s, 4s, 8s, 16s, 20s, 20s};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(fmt::format("attempt {}", i + 2));
    sim.Advance(steps[i] + 1ms);
    // The new failure is not enough: the next pause must also be waiting on the clock before time
    // moves again. Otherwise the alarm would be set after the jump and count from there, and the
    // following step could fall short of it.
    ASSERT_TRUE(Eventually([&] { return failures() >= i + 2 && sim.Waiting() == 1; }))
        << "the pause was longer than its step";
  }
  // Never more than one attempt per step: the pauses grew.
  EXPECT_LE(failures(), std::size(steps) + 2);

  ASSERT_TRUE(broker.Start());
  // No pause is longer than 20 s, so this step ends the one that is waiting, whatever its length.
  sim.Advance(20s);
  ASSERT_TRUE(Eventually([&] { return logs.With("队列链接成功").size() == 1; }));
  Gateway gw(broker);
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, 1));
  EXPECT_EQ(app.Points()[0].ID, "a1");
  EXPECT_EQ(exits->count.load(), 0);
}

// Time stands still unless the test moves it, so ages in seconds can be compared exactly. The
// registry and staleAfter are set before UseSimulatedClock, which builds the driver that uses
// them.
TEST_F(GatewayTest, SessionCountsReportsByOutcomeAndStalenessFollowsTheLoopClock) {
  metrics::Registry reg;
  opts.metrics = &reg;
  opts.staleAfter = 5min;
  UseSimulatedClock();
  auto doc = fmt::format(
      R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},"devices":[{{"id":"a1","device":{{{}}}}}]}}]}})",
      Settings("A1"));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  Gateway gw(broker);
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, 1));  // subscribed by now

  const std::string labels = fmt::format("broker=\"127.0.0.1:{}\",sn=\"A1\"", broker.Port());
  // Builds the full series name with its labels in a fixed order, as Sample compares text. Without
  // a reason it is name{broker="...",sn="A1"}; with one, the reason label comes last.
  auto value = [&](std::string_view name, std::string_view reason = {}) {
    return Sample(reg, reason.empty()
                           ? fmt::format("{}{{{}}}", name, labels)
                           : fmt::format("{}{{{},reason=\"{}\"}}", name, labels, reason));
  };
  // The point reaches the host before the session counts it: the counts are read once they
  // settle.
  auto counted = [&](double more) {
    return Eventually([&] {
      const double received = value("ravo_gateway_reports_received_total");
      return received >= 1 && received == value("ravo_gateway_points_published_total") + more;
    });
  };
  EXPECT_TRUE(counted(0));  // every report so far gave its point

  // One report per reason, then a good one: the session handles them in order.
  const char* kBadValue =
      R"({"cmdId":103,"devList":[{"devId":7,"varList":[{"varId":1,"varValue":"x1"}]}]})";
  for (const char* r :
       {"not json", R"({"cmdId":104})",
        R"({"cmdId":103,"devList":[{"devId":8,"varList":[{"varId":1,"varValue":"1"}]}]})",
        kBadValue}) {
    gw.Publish("/sys/A1/up", r);
  }
  const size_t before = app.Points().size();
  // Two points are due: the one without fields from kBadValue and the one from kReport. Should the
  // former be in `before` already, the repeated publishing of kReport makes up for it.
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, before + 2));
  EXPECT_EQ(value("ravo_gateway_reports_dropped_total", "not_json"), 1);
  EXPECT_EQ(value("ravo_gateway_reports_dropped_total", "other_kind"), 1);
  EXPECT_EQ(value("ravo_gateway_reports_dropped_total", "no_device"), 1);
  // The reading that is not a number still leaves a point without fields, which the host takes
  // here (the fake accepts any point).
  EXPECT_EQ(value("ravo_gateway_reports_dropped_total", "bad_value"), 1);
  EXPECT_EQ(value("ravo_gateway_reports_dropped_total", "too_large"), 0);
  // Four faulty reports went out, but the one with the bad value still published a point. That
  // leaves 3 without one: not JSON, another cmdId and an unknown devId.
  EXPECT_TRUE(counted(3));
  EXPECT_EQ(value("ravo_gateway_connected"), 1);
  EXPECT_EQ(value("ravo_gateway_stale"), 0);
  // Zero even though real time has passed: the age is taken from the loop's clock, which has not
  // moved yet.
  EXPECT_EQ(value("ravo_gateway_seconds_since_last_report"), 0);

  // Silence on the loop clock: stale once the whole period has passed, and logged once.
  const std::string wentStale =
      fmt::format("网关上报中断: 地址=127.0.0.1:{}, 网关=A1, 已5m0s没有上报", broker.Port());
  // 4 of the 5 minutes give 240 seconds and must not count as stale yet. The short real sleep
  // gives the loop a chance to raise the mark too early, which the next check would see.
  sim.Advance(4min);
  EXPECT_EQ(value("ravo_gateway_seconds_since_last_report"), 240);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(value("ravo_gateway_stale"), 0);
  sim.Advance(1min);
  ASSERT_TRUE(Eventually([&] { return value("ravo_gateway_stale") == 1; }));
  ASSERT_TRUE(logs.WaitFor({wentStale}, 5s));
  sim.Advance(20min);  // still silent: no second line
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logs.With("网关上报中断").size(), 1u);
  EXPECT_NE(logs.With(wentStale)[0].find("WARN"), std::string::npos);
  // 4 + 1 + 20 minutes of silence are 1500 seconds. The age keeps growing after the gateway was
  // marked stale, and the recovery line below tells the same 25 minutes.
  EXPECT_EQ(value("ravo_gateway_seconds_since_last_report"), 1500);

  // A report ends it, once, at information level; silence makes it stale again.
  gw.Publish("/sys/A1/up", kReport);
  ASSERT_TRUE(Eventually([&] { return value("ravo_gateway_stale") == 0; }));
  const std::string back =
      fmt::format("网关上报恢复: 地址=127.0.0.1:{}, 网关=A1, 中断25m0s", broker.Port());
  ASSERT_TRUE(logs.WaitFor({back}, 5s));
  EXPECT_NE(logs.With(back)[0].find("INFO"), std::string::npos);
  // The period starts again with the report that ended the silence, so a full 5 minutes bring a
  // second line while the recovery line stays single.
  sim.Advance(5min);
  ASSERT_TRUE(Eventually([&] { return logs.With("网关上报中断").size() == 2; }));
  EXPECT_EQ(logs.With("网关上报恢复").size(), 1u);

  // The session's series leave with it.
  drv.reset();
  EXPECT_EQ(reg.Text().find("sn=\"A1\""), std::string::npos);
}

TEST_F(GatewayTest, ReportsOfOneGatewayReachWritePointsInOrder) {
  auto doc = fmt::format(
      R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},"devices":[{{"id":"a1","device":{{{}}}}}]}}]}})",
      Settings("A1"));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  Gateway gw(broker);
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, 1));  // subscribed by now

  constexpr int kReports = 2000;
  constexpr int kFirst = 100000;  // apart from the warm-up reports' value
  // The values run from 100000 to 101999, each used once, so a lost, repeated or swapped report
  // shows up at its index.
  for (int i = 0; i < kReports; ++i) {
    gw.Publish("/sys/A1/up",
               fmt::format(R"({{"cmdId":103,"devList":[{{"devId":7,"varList":[{{"varId":1,)"
                           R"("varValue":"{}"}}]}}]}})",
                           kFirst + i));
  }
  std::vector<double> seen;
  ASSERT_TRUE(Eventually(
      [&] {
        // app.Points() returns the whole list on each try, so the result of the try before is
        // thrown away first.
        seen.clear();
        for (const auto& p : app.Points()) {
          if (p.Fields->size() != 1) continue;
          double v = p.Fields->at(0).Value.AsFloat64();
          // Drops the warm-up reports, whose value is 12.
          if (v >= kFirst) seen.push_back(v);
        }
        return seen.size() == size_t(kReports);
      },
      20s))
      << seen.size();
  for (int i = 0; i < kReports; ++i) ASSERT_EQ(seen[size_t(i)], kFirst + i) << i;
}

TEST_F(GatewayTest, LostBrokerEndsTheProcess) {
  auto doc = fmt::format(
      R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},"devices":[{{"id":"a1","device":{{{}}}}}]}}]}})",
      Settings("A1"));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  {
    // The inner block ends the test's own client before the broker stops, so it can still
    // disconnect normally.
    Gateway gw(broker);
    ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, 1));
  }
  broker.Stop();
  // The exit comes after stopExitDelay, which the fixture sets to 300 ms of real time. It goes to
  // the recorded callback with status 0, after "reload..", 9 characters with its line break, was
  // written to the output.
  ASSERT_TRUE(Eventually([&] { return exits->count.load() > 0; }, 10s));
  EXPECT_EQ(exits->status.load(), 0);
  EXPECT_EQ(out.str().substr(0, 9), "reload..\n");
  EXPECT_TRUE(logs.WaitFor({"消息队列连接错误,"}, 5s));
}

// The process is ending: StopReading drops every session at once, so that reports coming after
// it reach nobody, and the driver makes nothing new: neither the session of a later start request
// nor the connection of a command (answered as cancelled).
TEST_F(GatewayTest, StopReadingDropsTheSessionsAndMakesNothingNew) {
  // Counts connections by the broker's own log, which shows clients that the driver would not
  // report.
  auto connects = [&] {
    const std::string log = broker.Log();
    size_t n = 0;
    for (size_t p = log.find("New client connected"); p != std::string::npos;
         p = log.find("New client connected", p + 1))
      ++n;
    return n;
  };
  auto doc = [&](std::string_view sn) {
    return fmt::format(
        R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},"devices":[{{"id":"a1","device":{{{}}}}}]}}]}})",
        Settings(sn));
  };
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc("A1")).has_value());
  Gateway gw(broker);
  ASSERT_TRUE(ReportUntilPoint(gw, "/sys/A1/up", kReport, 1));
  const size_t before = connects();  // the session and the test's gateway

  drv->StopReading();
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string log = broker.Log();
        return log.find("closed its connection") != std::string::npos ||
               log.find(" disconnected.") != std::string::npos;
      },
      5s))
      << broker.Log();
  // A start request still succeeds after StopReading; it just creates no session, which the
  // unchanged connection count proves at the end.
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc("A2")).has_value());
  auto [ctx, cancel] = utils::WithTimeout(utils::Context(), 10s);
  auto run =
      drv->Run(ctx, app, entity::Command{"t", "a1", "sn1", R"({"ops":[{"id":3,"value":"1"}]})"});
  ASSERT_FALSE(run.has_value());
  // The context has 10 seconds left, so this answer comes from the driver's stopping and not from
  // the caller's deadline.
  EXPECT_EQ(run.error().Text(), "context canceled");
  drv->StopReading();  // again: after the tasks that the start and the command posted
  for (const char* topic : {"/sys/A1/up", "/sys/A2/up"}) gw.Publish(topic, kReport);
  // Nothing is expected to happen, so there is no event to wait for. The pause gives a wrongly
  // kept session time to deliver.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app.Points().size(), 1u);
  EXPECT_EQ(connects(), before);
  EXPECT_TRUE(logs.With("消息队列连接错误").empty());  // a dropped session is not a lost one
}

// Fixture for commands alone: the driver opens no report sessions, and a Gateway listens for the
// write requests. Tests configure devices, send a command with Run and compare what Requests
// returns.
class CommandTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the code below
    // would go on and connect to a broker that is not running.
    if (IsSkipped()) return;
    // Takes the place of the connecting of gateways that a start request triggers. The broker then
    // sees just the test's gateway and the connections of commands, which some tests count.
    opts.connectGroup = [](const utils::Context&, std::shared_ptr<const model::DeviceList>) {};
    drv = std::make_unique<service::RavoDriver>(opts);
    gw = std::make_unique<Gateway>(broker);
    // "+" stands for exactly one topic level, so the requests for any serial number arrive here.
    gw->Listen("/+/down");
  }

  void Configure(const std::string& devices) {
    // `devices` is the inside of the JSON array: one result of Device, or several joined with
    // commas.
    auto doc = fmt::format(R"({{"tables":[{{"id":"t","devices":[{}]}}]}})", devices);
    ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  }
  std::string Device(std::string_view id, std::string_view sn, std::string_view uid) {
    return fmt::format(R"({{"id":"{}","device":{{{}}}}})", id, Settings(sn, uid));
  }

  utils::Result<utils::Value> Run(std::string_view id, std::string_view command) {
    // The 30 seconds keep a command that is never answered from hanging the test for good.
    auto [ctx, cancel] = utils::WithTimeout(utils::Context(), 30s);
    return drv->Run(ctx, app, entity::Command{"t", std::string(id), "sn1", std::string(command)});
  }

  // The write requests received so far, without their time stamps, after the broker has had a
  // moment to deliver them.
  std::vector<std::pair<std::string, std::string>> Requests(size_t atLeast) {
    // The result is not checked here: after a timeout fewer requests are returned, and the
    // caller's check of the size fails. The sleep that follows lets surplus requests arrive, so
    // that sending too many is noticed as well.
    Eventually([&] { return gw->Received().size() >= atLeast; }, 5s);
    std::this_thread::sleep_for(100ms);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto [topic, payload] : gw->Received()) {
      // The time stamp changes from run to run, so it is checked for itself and cut out.
      // `{"varId":3,"ts":"1700000000"}` becomes `{"varId":3}`: the number starts 7 characters
      // after the comma, and the closing brace is added again.
      auto ts = payload.find(",\"ts\":\"");
      EXPECT_NE(ts, std::string::npos) << payload;
      if (ts != std::string::npos) {
        auto secs = std::stoll(payload.substr(ts + 7));
        // The stamp must lie between the creation of the fixture and now, in whole seconds.
        EXPECT_GE(secs, started_);
        EXPECT_LE(secs, UnixNow());
        EXPECT_EQ(payload.substr(payload.size() - 2), "\"}");
        payload = payload.substr(0, ts) + "}";
      }
      out.emplace_back(topic, payload);
    }
    return out;
  }

  static int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // A member of the derived fixture, so it is destroyed, and disconnects, while the broker in the
  // base class is still running.
  std::unique_ptr<Gateway> gw;
  const int64_t started_ = UnixNow();
};

TEST_F(CommandTest, OneWriteRequestPerOperation) {
  Configure(Device("d1", "GW01", "7"));
  // The parameter named by the operation supplies the value, and a number is written with six
  // decimals: 1.5 becomes "1.500000".
  auto r = Run("d1", R"({"ops":[{"id":3,"param":"v"}],"params":{"v":1.5}})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->IsNull());
  auto got = Requests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "/GW01/down");
  EXPECT_EQ(got[0].second, R"({"cmdId":87,"devId":7,"varId":3,"writeValue":"1.500000"})");
  // The command's connection was closed with a DISCONNECT, not dropped.
  EXPECT_TRUE(
      Eventually([&] { return broker.Log().find(" disconnected.") != std::string::npos; }, 5s));
}

TEST_F(CommandTest, ParameterValuesAsText) {
  // The uid has a sign on purpose: "+7" is read as the number 7, as the devId of the requests
  // below shows.
  Configure(Device("d1", "GW01", "+7"));
  struct Case {
    const char* params;
    const char* value;
  };
  const Case cases[] = {
      {R"({"v":10})", "10.000000"},
      {R"({"v":-0.25})", "-0.250000"},
      {R"({"v":true})", "1"},
      {R"({"v":false})", "0"},
      {R"({"v":"ON"})", "ON"},
      {R"({})", "5"},
      {R"({"v":"<&>"})", R"(\u003c\u0026\u003e)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].params);
    auto r = Run("d1", fmt::format(R"({{"ops":[{{"id":3,"param":"v","value":"5"}}],"params":{}}})",
                                   cases[i].params));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // The gateway keeps what it received in earlier rounds, so round i expects i + 1 requests and
    // looks at the last.
    auto got = Requests(i + 1);
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got[i].second, fmt::format(R"({{"cmdId":87,"devId":7,"varId":3,"writeValue":"{}"}})",
                                         cases[i].value));
  }
}

// These commands fail on their content or their device, before the driver dials. The broker's log
// at the end must therefore show one connection, that of the test's gateway.
TEST_F(CommandTest, RefusedBeforeAnyConnection) {
  // Before any start request there are no devices at all.
  auto none = Run("d1", R"({"ops":[{"id":3,"value":"1"}]})");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "发送指令失败:p.devices为nil");

  Configure(Device("d1", "GW01", "7"));
  // An array, null and an object have no text form that could be written to a variable. Numbers,
  // booleans and strings do.
  for (const char* v : {"[1]", "null", R"({"a":1})"}) {
    SCOPED_TRACE(v);
    auto r = Run("d1", fmt::format(R"({{"ops":[{{"id":3,"param":"v"}}],"params":{{"v":{}}}}})", v));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "发送指令失败:op值转string失败");
  }
  auto unknown = Run("nobody", R"({"ops":[{"id":3,"value":"1"}]})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "发送指令失败:未找到对应的设备");
  EXPECT_FALSE(Run("d1", R"({"ops":{}})").has_value());
  EXPECT_FALSE(Run("d1", "not json").has_value());

  // Gives a request that was sent by mistake time to arrive before its absence is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(gw->Received().empty());
  EXPECT_EQ(logs.With("mq链接失败").size(), 0u);
  // Only the test's own gateway ever connected.
  auto log = broker.Log();
  size_t connects = 0;
  for (size_t p = log.find("New client connected"); p != std::string::npos;
       p = log.find("New client connected", p + 1))
    ++connects;
  EXPECT_EQ(connects, 1u);
}

// The second operation has neither a value nor a parameter. The first was sent by then and stays
// sent; the third is not tried. The caller gets an error even though a part of the command took
// effect.
TEST_F(CommandTest, EmptyValueStopsTheRemainingOperations) {
  Configure(Device("d1", "GW01", "7"));
  auto r = Run("d1", R"({"ops":[{"id":1,"value":"a"},{"id":2},{"id":3,"value":"c"}]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "设备=d1,发送指令,down.WriteValue为空\n");
  auto got = Requests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, R"({"cmdId":87,"devId":7,"varId":1,"writeValue":"a"})");
}

TEST_F(CommandTest, LastResolvedDeviceWinsAndBadUidFailsAfterConnecting) {
  auto doc = fmt::format(R"({{"tables":[{{"id":"t1","devices":[{}]}},{{"id":"t2","devices":[{}]}},
      {{"id":"t3","devices":[{}]}}]}})",
                         Device("d1", "FIRST", "1"), Device("d1", "LAST", "2"),
                         Device("bad", "GW01", "7a"));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  // d1 is listed under t1 and t2, and the later entry, with serial LAST and uid 2, gets the
  // request. Run passes "t", which is no table of this document, so the device is found by its id.
  ASSERT_TRUE(Run("d1", R"({"ops":[{"id":1,"value":"x"}]})").has_value());
  auto got = Requests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "/LAST/down");
  EXPECT_EQ(got[0].second, R"({"cmdId":87,"devId":2,"varId":1,"writeValue":"x"})");

  // The uid "7a" is turned into a number only after connecting. The command then fails without a
  // request, but must still close its connection.
  auto bad = Run("bad", R"({"ops":[{"id":1,"value":"x"}]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "strconv.ParseInt: parsing \"7a\": invalid syntax");
  // Connected, then closed properly: two command connections, two clean disconnects.
  EXPECT_TRUE(Eventually(
      [&] {
        auto log = broker.Log();
        size_t n = 0;
        for (size_t p = log.find(" disconnected."); p != std::string::npos;
             p = log.find(" disconnected.", p + 1))
          ++n;
        return n == 2;
      },
      5s));
}

// d2 is not configured and stands between two devices that are. The batch answers with success all
// the same: the failure of one device goes to the log as an error, and d3 still gets its request.
TEST_F(CommandTest, BatchGoesOnPastAFailedDevice) {
  Configure(Device("d1", "G1", "1") + "," + Device("d3", "G3", "3"));
  entity::BatchCommand batch{"t", std::vector<std::string>{"d1", "d2", "d3"}, "sn",
                             R"({"ops":[{"id":1,"value":"on"}]})"};
  auto r = drv->BatchRun(utils::Context(), app, batch);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->IsNull());
  auto got = Requests(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "/G1/down");
  EXPECT_EQ(got[1].first, "/G3/down");
  auto errors = logs.With("发送指令错误,表[t],设备Id[d2]:发送指令失败:未找到对应的设备");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ERROR"), std::string::npos);
}

TEST_F(CommandTest, OperationsArePublishedWithQos1OneAfterAnotherAndAnswered) {
  Configure(Device("d1", "GW01", "7"));
  auto r = Run("d1", R"({"ops":[{"id":1,"value":"a"},{"id":2,"param":"v"},{"id":3,"value":"c"}],)"
                     R"("params":{"v":2}})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->IsNull());
  auto got = Requests(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second, R"({"cmdId":87,"devId":7,"varId":1,"writeValue":"a"})");
  EXPECT_EQ(got[1].second, R"({"cmdId":87,"devId":7,"varId":2,"writeValue":"2.000000"})");
  EXPECT_EQ(got[2].second, R"({"cmdId":87,"devId":7,"varId":3,"writeValue":"c"})");
  // QoS 1 from the driver: the subscription at QoS 1 receives it at QoS 1.
  EXPECT_EQ(gw->ReceivedQos(), (std::vector<int>{1, 1, 1}));
  // Each request was acknowledged before the next was sent: one line per acknowledgement, in
  // order, before the answer.
  constexpr std::string_view kSent = "发送指令,topic=/GW01/down,down={CmdID:87 DevID:7 VarID:";
  ASSERT_TRUE(logs.WaitFor({kSent}, 5s, 3));
  auto sent = logs.With(kSent);
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(sent[size_t(i)].find(fmt::format("VarID:{} ", i + 1)), std::string::npos);
  }
}

// The listener lets TCP connect but never sends a CONNACK, so the commands can end only through
// their deadline. Simulated time decides when that is.
TEST_F(CommandTest, SilentBrokerFailsAtTheDeadlineWithoutHoldingAThread) {
  SilentListener silent;
  ASSERT_GT(silent.Port(), 0);
  UseSimulatedClock();
  auto doc = fmt::format(R"({{"tables":[{{"id":"t","devices":[{{"id":"d1","device":{{{}}}}}]}}]}})",
                         Settings("GW01", "7", silent.Port()));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());

  // Taken after the start, so that threads begun by the driver itself are part of the number
  // compared with below.
  const int threads = ThreadCount();
  constexpr int kCommands = 50;
  std::mutex mu;
  std::vector<std::string> answers;
  auto [ctx, cancel] = utils::WithTimeout(utils::Context(), 2s);
  for (int i = 0; i < kCommands; ++i) {
    drv->RunAsync(ctx, app, entity::Command{"t", "d1", "sn", R"({"ops":[{"id":1,"value":"x"}]})"},
                  [&](utils::Result<utils::Value> r) {
                    std::lock_guard lk(mu);
                    answers.push_back(r ? "ok" : r.error().Text());
                  });
  }
  auto answered = [&] {
    std::lock_guard lk(mu);
    return answers.size();
  };
  // Every command waits on the loop (its deadline and its connect limit are alarms), none in a
  // thread of its own.
  ASSERT_TRUE(Eventually([&] { return sim.Waiting() == 2 * kCommands; }));
  EXPECT_EQ(ThreadCount(), threads);
  // 1800 ms stay short of the 2 s deadline, so no command may have been answered; the 200 ms after
  // that reach it.
  sim.Advance(1800ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(answered(), 0u);
  sim.Advance(200ms);  // the deadline
  ASSERT_TRUE(Eventually([&] { return answered() == size_t(kCommands); }));
  {
    std::lock_guard lk(mu);
    for (const auto& a : answers) EXPECT_EQ(a, "context deadline exceeded");
  }
  EXPECT_TRUE(
      logs.WaitFor({"设备=d1,发送指令,mq链接失败:context deadline exceeded"}, 5s, kCommands));
  EXPECT_EQ(logs.With("设备=d1,发送指令,mq链接失败:context deadline exceeded").size(),
            size_t(kCommands));
  EXPECT_EQ(ThreadCount(), threads);
  // An answered command must also take back its other alarm, the connect limit. Of the 100 that
  // waited, none may remain.
  EXPECT_TRUE(Eventually([&] { return sim.Waiting() == 0; }));  // nothing left behind
  cancel();
}

TEST_F(CommandTest, UnreachableBrokerIsTheConnectionError) {
  // Nothing listens on this port, so the connect itself fails. The wording comes from the system,
  // so the test asks only for some text and for one log line.
  int closed = support::FreePort();
  auto doc = fmt::format(R"({{"tables":[{{"id":"t","devices":[{{"id":"d1","device":{{{}}}}}]}}]}})",
                         Settings("GW01", "7", closed));
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());
  auto r = Run("d1", R"({"ops":[{"id":1,"value":"x"}]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Text().empty());
  ASSERT_TRUE(logs.WaitFor({"设备=d1,发送指令,mq链接失败:"}, 5s));
  EXPECT_EQ(logs.With("设备=d1,发送指令,mq链接失败:").size(), 1u);
}

// Four commands end in four ways: sent, unknown device, unreadable command and a broker that does
// not answer. The durations count all 4, failed ones included.
TEST_F(CommandTest, OutcomesAreCountedByReasonWithTheirDurations) {
  metrics::Registry reg;
  opts.metrics = &reg;
  drv = std::make_unique<service::RavoDriver>(opts);
  Configure(Device("d1", "GW01", "7") + "," +
            fmt::format(R"({{"id":"away","device":{{{}}}}})",
                        Settings("GW02", "7", support::FreePort())));
  EXPECT_TRUE(Run("d1", R"({"ops":[{"id":3,"value":"1"}]})").has_value());
  EXPECT_FALSE(Run("nobody", R"({"ops":[{"id":3,"value":"1"}]})").has_value());
  EXPECT_FALSE(Run("d1", "not json").has_value());
  EXPECT_FALSE(Run("away", R"({"ops":[{"id":3,"value":"1"}]})").has_value());
  EXPECT_EQ(Sample(reg, "ravo_commands_sent_total"), 1);
  // The reasons that did not occur are expected as 0. Sample gives -1 for a missing series, so
  // this also checks that they are listed before their first failure.
  for (auto [reason, want] :
       {std::pair{"no_device", 1}, {"invalid", 1}, {"connect", 1}, {"deadline", 0}, {"lost", 0}}) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(Sample(reg, fmt::format("ravo_commands_failed_total{{reason=\"{}\"}}", reason)),
              want);
  }
  EXPECT_EQ(Sample(reg, "ravo_command_duration_seconds_count"), 4);
  EXPECT_EQ(Sample(reg, "ravo_command_duration_seconds_bucket{le=\"+Inf\"}"), 4);
}

TEST(OldBrokerCommand, ABrokerRefusing311GetsMqtt31WithAClientIdOfItsOwn) {
  LogCapture logs;
  // Declared before the driver and so destroyed after it: the driver can still close its
  // connection while the broker is there.
  OldBroker old;
  ASSERT_GT(old.Port(), 0);
  service::RavoDriver::Options opts;
  opts.exit = [](int) {};
  std::ostringstream out;
  opts.out = &out;
  std::atomic<bool> reload{false};
  opts.reloadFlag = &reload;
  opts.connectGroup = [](const utils::Context&, std::shared_ptr<const model::DeviceList>) {};
  service::RavoDriver drv(opts);
  fakes::FakeApp app;
  auto doc = fmt::format(
      R"({{"tables":[{{"id":"t","devices":[{{"id":"d1","device":{{"settings":{{"ip":"127.0.0.1",)"
      R"("port":{},"gatewaySn":"OLD","uid":"9"}}}}}}]}}]}})",
      old.Port());
  ASSERT_TRUE(drv.Start(utils::Context(), app, doc).has_value());
  auto [ctx, cancel] = utils::WithTimeout(utils::Context(), 10s);
  auto r = drv.Run(
      ctx, app,
      entity::Command{"t", "d1", "sn", R"({"ops":[{"id":1,"value":"a"},{"id":2,"value":"b"}]})"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  auto connects = old.Connects();
  // A single command leads to two connections. The first, at level 4 with an empty client id, is
  // refused; the second, at level 3, carries an id made by the driver, 5 characters of "ravo-" and
  // 16 hexadecimal digits, 21 in total.
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0].level, 4);
  EXPECT_EQ(connects[0].clientId, "");
  EXPECT_EQ(connects[1].level, 3);
  ASSERT_EQ(connects[1].clientId.size(), 21u) << connects[1].clientId;
  EXPECT_TRUE(connects[1].clientId.starts_with("ravo-"));
  EXPECT_EQ(connects[1].clientId.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  auto pubs = old.Publishes();
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[0].topic, "/OLD/down");
  EXPECT_EQ(pubs[0].qos, 1);
  // Only the start is compared, because the time stamp follows after the value.
  EXPECT_TRUE(pubs[0].payload.starts_with(R"({"cmdId":87,"devId":9,"varId":1,"writeValue":"a")"));
  EXPECT_TRUE(pubs[1].payload.starts_with(R"({"cmdId":87,"devId":9,"varId":2,"writeValue":"b")"));
  // Only the second connection ends with a DISCONNECT. The first was closed by the broker after
  // its refusal and is not counted.
  EXPECT_TRUE(Eventually([&] { return old.Disconnects() == 1; }));
  EXPECT_EQ(logs.With("mq链接失败").size(), 0u);
  cancel();
}

}  // namespace
