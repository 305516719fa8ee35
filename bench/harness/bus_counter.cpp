/*
 * Subscribes to the bus over a plain socket and counts publications on a thread of its own. The
 * constructor connects, sends the whole handshake in one write and starts the reader; run fills a
 * buffer and consume parses the packets in it, feeding the tally under tallyMu_. The grant, the
 * failure flag and the running counts are atomics, so a waiting benchmark can poll them without
 * holding up the reader. A failure ends the reading for good and leaves its text in why_.
 */
#include "harness/bus_counter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "utils/fdio.h"

namespace bench {

using Clock = std::chrono::steady_clock;

namespace {

// The SUBACK check takes its expected number of codes from this array, and consume counts every
// topic outside "data/" as a log message, so another filter would add to the logs.
constexpr const char* kFilters[] = {"data/#", "logs/#"};
constexpr size_t kReadSize = size_t{256} << 10;

// Seven bits a byte, lowest first, the top bit set while more follow: 300 becomes 0xac 0x02. The
// do loop makes a length of 0 still write its one byte.
void PutLength(std::string& out, size_t n) {
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    out += char(b);
  } while (n);
}

void PutText(std::string& out, std::string_view s) {
  out += char(s.size() >> 8);
  out += char(s.size() & 0xff);
  out += s;
}

std::string Packet(uint8_t first, const std::string& body) {
  std::string p(1, char(first));
  PutLength(p, body.size());
  return p + body;
}

// CONNECT (clean session, keep-alive off) and one SUBSCRIBE of both filters at QoS 0: a broker
// takes packets sent behind a CONNECT before it answers it.
std::string Hello() {
  std::string connect;
  PutText(connect, "MQTT");
  connect += char(4);               // protocol level 3.1.1
  connect += char(0x02);            // clean session
  connect += std::string(2, '\0');  // keep-alive 0: off
  PutText(connect, "bench-bus-counter");
  std::string subscribe = {0, 1};  // packet id 1
  for (const char* f : kFilters) {
    PutText(subscribe, f);
    subscribe += char(0);
  }
  return Packet(0x10, connect) + Packet(0x82, subscribe);
}

}  // namespace

// Any failure here returns before the reader starts; WaitReady then sees failed_ and gives up at
// once instead of sitting out its timeout.
BusCounter::BusCounter(int busPort) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(busPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    fail(std::string("bus counter: connect: ") + std::strerror(errno));
    return;
  }
  const int size = int(kReadSize);
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (utils::WriteOutcome w = utils::WriteAll(fd_, Hello()); w.err != 0) {
    fail(std::string("bus counter: write: ") + std::strerror(w.err));
    return;
  }
  reader_ = std::thread([this] { run(); });
}

// The flag goes up before the shutdown, so the reader takes the end of the stream as an ordered
// stop and not as a lost connection. The descriptor is closed only after the join, since its
// number could otherwise be reused while the reader still reads from it.
BusCounter::~BusCounter() {
  stopping_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the reader
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

void BusCounter::run() {
  std::vector<char> buf(kReadSize);
  size_t have = 0;
  while (!stopping_) {
    if (have == buf.size()) buf.resize(buf.size() * 2);  // one packet larger than the buffer
    const ssize_t n = ::read(fd_, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!stopping_)
        fail(n == 0 ? "bus counter: connection lost: closed by the broker"
                    : std::string("bus counter: connection lost: ") + std::strerror(errno));
      return;
    }
    have += size_t(n);
    const long used = consume(std::string_view(buf.data(), have));
    if (used < 0) return;
    // The tail of a packet cut off by the read moves to the front, where the next read appends to
    // it; consume needs each packet in one contiguous piece.
    std::memmove(buf.data(), buf.data() + used, have - size_t(used));
    have -= size_t(used);
  }
}

long BusCounter::consume(std::string_view buf) {
  size_t pos = 0;
  uint64_t data = 0;
  std::lock_guard lock(tallyMu_);
  for (;;) {
    // fixed header: the type byte, then the remaining length in 1-4 bytes of 7 bits
    size_t i = pos + 1, len = 0;
    bool whole = false;
    for (int shift = 0; shift < 28 && i < buf.size(); shift += 7) {
      const auto b = uint8_t(buf[i++]);
      len |= size_t(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        whole = true;
        break;
      }
    }
    // An incomplete packet leaves pos at its start, so its bytes are not counted as used and are
    // parsed again after the next read. `whole` must be tested first: with the buffer used up, i
    // is one past its size and the subtraction would wrap.
    if (!whole || buf.size() - i < len) break;
    const auto type = uint8_t(buf[pos]);
    const std::string_view body = buf.substr(i, len);
    pos = i + len;
    switch (type >> 4) {
      case 3: {  // PUBLISH
        // The mask covers the two QoS bits. Only at QoS 0 does the payload follow the topic
        // directly; higher levels put a packet id between them.
        if (type & 0x06 || body.size() < 2) {
          fail("bus counter: a publication that is not plain QoS 0");
          return -1;
        }
        const size_t topicLen = size_t(uint8_t(body[0])) << 8 | uint8_t(body[1]);
        if (body.size() < 2 + topicLen) {
          fail("bus counter: a publication shorter than its topic");
          return -1;
        }
        const std::string_view topic = body.substr(2, topicLen);
        const bool isData = topic.starts_with("data/");
        tally_.Add(isData, topic, body.substr(2 + topicLen));
        data += isData;
        break;
      }
      case 2:  // CONNACK
        if (body.size() < 2 || body[1] != 0) {
          fail("bus counter: the bus broker refused the connection");
          return -1;
        }
        break;
      case 9:  // SUBACK: one code per filter, 0x80 is a refusal
        if (body.size() != 2 + std::size(kFilters) ||
            body.substr(2).find(char(0x80)) != std::string_view::npos) {
          fail("bus counter: the bus broker refused a subscription");
          return -1;
        }
        granted_ = true;
        break;
      default:
        fail("bus counter: an unexpected packet of type " + std::to_string(type >> 4));
        return -1;
    }
  }
  // Published once per buffer and still under tallyMu_, so a Reset cannot fall between the tally
  // and data_ and leave the two disagreeing.
  if (data) {
    data_ += data;
    devices_ = tally_.Devices();
  }
  return long(pos);
}

bool BusCounter::WaitReady(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!granted_ && !failed_ && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (granted_) return true;
  std::lock_guard lock(whyMu_);
  // A reason already stored by the reader or the constructor is kept; the timeout text only fills
  // an empty one.
  if (why_.empty()) why_ = "the bus counter's subscriptions were not granted in time";
  return false;
}

std::string BusCounter::Why() const {
  std::lock_guard lock(whyMu_);
  return why_;
}

void BusCounter::Reset() {
  std::lock_guard lock(tallyMu_);
  tally_.Reset();
  data_ = 0;
}

void BusCounter::ForgetDevices() {
  std::lock_guard lock(tallyMu_);
  tally_.ForgetDevices();
  devices_ = 0;
}

BusCounter::Counts BusCounter::Take() {
  std::lock_guard lock(tallyMu_);
  return tally_.Take();
}

// The text is stored before the flag is raised, so whoever sees failed_ set finds the reason in
// Why.
void BusCounter::fail(const std::string& why) {
  std::lock_guard lock(whyMu_);
  why_ = why;
  failed_ = true;
}

std::unique_ptr<Arrivals> MqttArrivals(int busPort) {
  return std::make_unique<BusCounter>(busPort);
}

}  // namespace bench
