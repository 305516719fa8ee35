// The wire form of a basic.publish, written by the RabbitMQ client's pump itself so that a batch
// of publications leaves in one write: rabbitmq-c sends each frame of each publication with a
// call of its own, and the broker then reads them a segment at a time.
//
//   std::string out;
//   appendPublish(out, 1, "x1", "data.p1.t1.d1", body, amqp_get_frame_max(conn));
//   ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
//
// The frames are those of AMQP 0-9-1: the method frame (basic.publish, mandatory and immediate
// off), the content header (content type "text/plain", delivery mode 1: transient) and the body
// in frames of at most frame-max bytes.
#pragma once

#include <amqp.h>
#include <amqp_framing.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mq::rabbit {

inline constexpr size_t kFrameOverhead = 8;  // type, channel, size; the end octet
inline constexpr size_t kShortStrMax = 255;

namespace frames {

inline void put8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put16(std::string& out, uint16_t v) {
  put8(out, static_cast<uint8_t>(v >> 8));
  put8(out, static_cast<uint8_t>(v));
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}
inline void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}
inline void putShortStr(std::string& out, std::string_view s) {
  put8(out, static_cast<uint8_t>(s.size()));
  out.append(s);
}
// Opens a frame; its size is filled in by closeFrame.
inline size_t openFrame(std::string& out, uint8_t type, uint16_t channel) {
  put8(out, type);
  put16(out, channel);
  put32(out, 0);
  return out.size();
}
inline void closeFrame(std::string& out, size_t payloadAt) {
  auto size = static_cast<uint32_t>(out.size() - payloadAt);
  for (int i = 0; i < 4; ++i)
    out[payloadAt - 4 + i] = static_cast<char>(static_cast<uint8_t>(size >> (24 - 8 * i)));
  put8(out, AMQP_FRAME_END);
}

}  // namespace frames

// Appends one publication. The exchange and the routing key are short strings: at most
// kShortStrMax bytes each (the caller checks).
inline void appendPublish(std::string& out, uint16_t channel, std::string_view exchange,
                          std::string_view key, std::string_view body, size_t frameMax) {
  using namespace frames;
  static constexpr std::string_view kContentType = "text/plain";
  size_t at = openFrame(out, AMQP_FRAME_METHOD, channel);
  put32(out, AMQP_BASIC_PUBLISH_METHOD);
  put16(out, 0);  // ticket
  putShortStr(out, exchange);
  putShortStr(out, key);
  put8(out, 0);  // mandatory, immediate
  closeFrame(out, at);

  at = openFrame(out, AMQP_FRAME_HEADER, channel);
  put16(out, AMQP_BASIC_CLASS);
  put16(out, 0);  // weight
  put64(out, body.size());
  put16(out, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);
  putShortStr(out, kContentType);
  put8(out, 1);  // delivery mode: transient
  closeFrame(out, at);

  const size_t chunk = frameMax > kFrameOverhead ? frameMax - kFrameOverhead : AMQP_FRAME_MIN_SIZE;
  for (size_t off = 0; off < body.size(); off += chunk) {
    at = openFrame(out, AMQP_FRAME_BODY, channel);
    out.append(body.substr(off, chunk));
    closeFrame(out, at);
  }
}

}  // namespace mq::rabbit
