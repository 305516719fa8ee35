// The read-ahead of a plain-TCP connection with a packet bound: packets above it are skipped
// unread and the stream stays in step, however the socket cuts the bytes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/client.h"

namespace {

// The socket: a byte stream that one read hands out at most a chunk of, with an empty socket
// (EAGAIN) between chunks; the chunk sizes repeat. At the end: EAGAIN, or end of stream.
struct Socket {
  std::string bytes;
  std::vector<size_t> chunks;
  bool endOfStream = false;
  size_t at = 0;
  size_t chunk = 0;
  size_t leftInChunk = 0;
  bool gap = false;
  int reads = 0;
};
Socket* tSocket = nullptr;

ssize_t ReadSocket(int, void* buf, size_t count) {
  Socket& s = *tSocket;
  ++s.reads;
  if (s.at == s.bytes.size()) {
    if (s.endOfStream) return 0;
    errno = EAGAIN;
    return -1;
  }
  if (s.gap) {
    s.gap = false;
    errno = EAGAIN;
    return -1;
  }
  if (s.leftInChunk == 0) s.leftInChunk = s.chunks[s.chunk++ % s.chunks.size()];
  const size_t n = std::min({count, s.leftInChunk, s.bytes.size() - s.at});
  std::memcpy(buf, s.bytes.data() + s.at, n);
  s.at += n;
  s.leftInChunk -= n;
  s.gap = s.leftInChunk == 0;
  return ssize_t(n);
}

// Takes packets as libmosquitto does: the type byte, the length bytes one at a time, then the
// body in reads of what is left of it. Each packet is kept as its type byte and body.
class Library {
 public:
  // One attempt at the next packet: false when a read said "nothing now" or the stream ended.
  bool Step(mqtt::detail::ReadAhead& ra) {
    uint8_t byte = 0;
    if (!haveType_) {
      if (!read(ra, &byte, 1)) return false;
      type_ = byte;
      haveType_ = true;
    }
    while (!lengthDone_) {
      if (!read(ra, &byte, 1)) return false;
      length_ += uint64_t(byte & 0x7f) << (7 * lengthBytes_++);
      lengthDone_ = !(byte & 0x80);
      if (lengthDone_) body_.assign(length_, '\0');
    }
    while (got_ < length_) {
      ssize_t n = mqtt::detail::ServeRead(ra, body_.data() + got_, length_ - got_, ReadSocket);
      if (!taken(ra, n)) return false;
      got_ += size_t(n);
    }
    packets.push_back(char(type_) + body_);
    haveType_ = lengthDone_ = false;
    length_ = got_ = 0;
    lengthBytes_ = 0;
    return true;
  }

  std::vector<std::string> packets;
  bool ended = false;
  std::string fault;  // a broken rule, for the test to show

 private:
  bool read(mqtt::detail::ReadAhead& ra, uint8_t* byte, size_t n) {
    return taken(ra, mqtt::detail::ServeRead(ra, byte, n, ReadSocket));
  }
  bool taken(const mqtt::detail::ReadAhead& ra, ssize_t n) {
    if (n > 0) return true;
    if (n == 0) {
      ended = true;
    } else if (errno != EAGAIN) {
      fault = fmt::format("read failed: {}", std::strerror(errno));
    } else if (ra.Ready()) {
      // The loop would read these bytes again at once, and be told "nothing now" forever.
      fault = "EAGAIN with bytes ready";
    }
    return false;
  }

  bool haveType_ = false;
  uint8_t type_ = 0;
  bool lengthDone_ = false;
  int lengthBytes_ = 0;
  uint64_t length_ = 0;
  std::string body_;
  size_t got_ = 0;
};

std::string Packet(uint8_t type, size_t length, int seed) {
  std::string p(1, char(type));
  size_t n = length;
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    p += char(b);
  } while (n);
  // Bodies full of bytes that read like fixed headers: a stream out of step shows at once.
  for (size_t i = 0; i < length; ++i) p += char(i % 3 == 0 ? 0x30 : uint8_t(seed + i * 7));
  return p;
}

// The packet as Library keeps it: its type byte and its body.
std::string Kept(const std::string& packet) {
  size_t at = 1;
  while (uint8_t(packet[at]) & 0x80) ++at;
  return packet.substr(0, 1) + packet.substr(at + 1);
}

constexpr uint64_t kMax = 40000;

TEST(ReadFraming, PacketsAboveTheBoundAreSkippedWhereverTheSocketCutsTheStream) {
  struct Sent {
    std::string bytes;
    bool kept;
  };
  const std::vector<Sent> stream = {
      {Packet(0x30, 12, 1), true},
      {Packet(0x32, kMax + 1, 2), false},  // one byte above, QoS 1
      {Packet(0xd0, 0, 3), true},          // no body at all
      {Packet(0x30, 30000, 4), true},      // a body larger than the read-ahead
      {Packet(0x30, kMax, 5), true},       // exactly at the bound
      {Packet(0x30, 100000, 6), false},
      {Packet(0x30, 2100000, 7), false},  // four length bytes
      {Packet(0x30, 12, 8), true},
      {Packet(0x30, 1, 9), true},
  };
  const std::vector<std::vector<size_t>> cuts = {
      {1}, {2}, {3, 1}, {5}, {7, 13}, {4095}, {16384}, {16385, 1}, {65536}, {size_t{1} << 22},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(fmt::format("chunks of {}", fmt::join(cut, ", ")));
    Socket socket;
    for (const Sent& s : stream) socket.bytes += s.bytes;
    socket.chunks = cut;
    tSocket = &socket;
    std::vector<std::pair<uint8_t, uint64_t>> skipped;
    mqtt::detail::ReadAhead ra;
    ra.maxPacket = kMax;
    ra.onTooLarge = [&](uint8_t type, uint64_t length) { skipped.emplace_back(type, length); };
    Library lib;
    int idle = 0;
    while (idle < 2 && lib.fault.empty()) {
      // Called again after "nothing now", as the socket's readiness would.
      idle = lib.Step(ra) || socket.at < socket.bytes.size() ? 0 : idle + 1;
    }
    ASSERT_EQ(lib.fault, "");
    std::vector<std::string> want;
    for (const Sent& s : stream) {
      if (s.kept) want.push_back(Kept(s.bytes));
    }
    ASSERT_EQ(lib.packets.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(lib.packets[i] == want[i]) << "packet " << i << " differs";
    }
    EXPECT_EQ(skipped, (std::vector<std::pair<uint8_t, uint64_t>>{
                           {0x32, kMax + 1}, {0x30, 100000}, {0x30, 2100000}}));
    EXPECT_EQ(ra.Buffered(), 0u);
  }
  tSocket = nullptr;
}

TEST(ReadFraming, AnIncompleteHeaderWaitsForTheSocketAndEndOfStreamEndsIt) {
  Socket socket;
  socket.bytes = std::string("\x30\x80", 2);  // a length that needs a second byte
  socket.chunks = {2};
  tSocket = &socket;
  mqtt::detail::ReadAhead ra;
  ra.maxPacket = kMax;
  uint8_t byte = 0;
  EXPECT_EQ(mqtt::detail::ServeRead(ra, &byte, 1, ReadSocket), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(ra.Buffered(), 2u);
  EXPECT_FALSE(ra.Ready());  // nothing for the library until the socket has more

  socket.endOfStream = true;
  EXPECT_EQ(mqtt::detail::ServeRead(ra, &byte, 1, ReadSocket), 0);

  // A new connection starts from a clean stream; the bound stays.
  ra.Reset();
  EXPECT_EQ(ra.Buffered(), 0u);
  EXPECT_EQ(ra.maxPacket, kMax);
  tSocket = nullptr;
}

TEST(ReadFraming, AMalformedLengthReachesTheLibraryWhichRefusesIt) {
  Socket socket;
  socket.bytes = std::string("\x30\xff\xff\xff\xff\x01", 6);
  socket.chunks = {6};
  tSocket = &socket;
  mqtt::detail::ReadAhead ra;
  ra.maxPacket = kMax;
  bool told = false;
  ra.onTooLarge = [&](uint8_t, uint64_t) { told = true; };
  std::string got;
  uint8_t byte = 0;
  while (mqtt::detail::ServeRead(ra, &byte, 1, ReadSocket) == 1) got += char(byte);
  EXPECT_EQ(got, socket.bytes);  // the fifth length byte is what libmosquitto refuses
  EXPECT_FALSE(told);
  tSocket = nullptr;
}

}  // namespace
