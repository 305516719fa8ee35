/*
 * Lays records out as bytes and reads them back from a piece of a segment. The writer puts the
 * checksum in last, over the finished length and body; the reader checks length, checksum, seq
 * order and part bounds before it copies anything out. Once stopped it stays stopped, with its
 * offset at the record it could not take.
 */
#include "spool/record.h"

#include <cstring>

#include "spool/crc32c.h"

namespace spool {

namespace {

// Copied bytewise, since records follow each other without padding and a field may lie at any
// address.
void put32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(char* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint16_t get16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t get32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t get64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

// Parts of one and two bytes with a 5-byte payload give 25 + 5 + 3 + 4 = 37.
size_t RecordSize(std::span<const std::string> topic, std::string_view payload) {
  size_t n = kRecordMin + payload.size();
  for (const auto& p : topic) n += 2 + p.size();
  return n;
}

// size must come from RecordSize for the same topic and payload. The narrowing casts rely on the
// limits that Append checks beforehand.
void EncodeRecord(char* p, uint64_t seq, int64_t timeMs, std::span<const std::string> topic,
                  std::string_view payload, size_t size) {
  const uint32_t body = uint32_t(size - kRecordHeader);
  put32(p, body);
  char* b = p + kRecordHeader;
  put64(b, seq);
  put64(b + 8, uint64_t(timeMs));
  b[16] = char(topic.size());
  char* w = b + kRecordBodyFixed;
  for (const auto& part : topic) {
    const uint16_t len = uint16_t(part.size());
    std::memcpy(w, &len, 2);
    std::memcpy(w + 2, part.data(), part.size());
    w += 2 + part.size();
  }
  std::memcpy(w, payload.data(), payload.size());
  put32(p + 4, Crc32c(Crc32c(0, p, 4), b, body));
}

// A `written` below the piece's size is raised to it, so `left` in Next is never less than
// `avail`. The bytes are not copied and must outlive the reader.
SegmentReader::SegmentReader(std::string_view piece, uint64_t written,
                             std::optional<uint64_t> after)
    : piece_(piece),
      written_(written < piece.size() ? piece.size() : written),
      haveLast_(after.has_value()),
      last_(after.value_or(0)) {}

bool SegmentReader::Next(Record* out) {
  if (stop_ != Stop::None) return false;
  const size_t avail = piece_.size() - off_;
  const uint64_t left = written_ - off_;  // written bytes from here, in the piece or not
  if (avail == 0) {
    stop_ = Stop::End;
    return false;
  }
  const char* p = piece_.data() + off_;
  if (avail < kRecordHeader) {
    stop_ = left < kRecordHeader ? Stop::Torn : Stop::Short;
    need_ = kRecordHeader;
    return false;
  }
  const uint32_t body = get32(p);
  // Checked before the length is used; a zero-filled stretch fails here, its length 0 being below
  // 17.
  if (body < kRecordBodyFixed || body > kRecordMaxBody) {
    stop_ = Stop::Corrupt;
    return false;
  }
  const size_t size = kRecordHeader + body;
  // With 100 bytes in the piece and a record of 150, 300 written bytes give Short and Need 150,
  // while 100 give Torn.
  if (avail < size) {
    // A length that points past the written data is damage (or a torn tail): never read more.
    stop_ = left < size ? Stop::Torn : Stop::Short;
    need_ = size;
    return false;
  }
  const char* b = p + kRecordHeader;
  if (Crc32c(Crc32c(0, p, 4), b, body) != get32(p + 4)) {
    stop_ = Stop::Corrupt;
    return false;
  }
  const uint64_t seq = get64(b);
  if (haveLast_ && seq <= last_) {
    stop_ = Stop::Corrupt;
    return false;
  }
  // The parts must lie within the body before anything is taken.
  const size_t parts = static_cast<unsigned char>(b[16]);
  const char* end = b + body;
  const char* r = b + kRecordBodyFixed;
  for (size_t i = 0; i < parts; ++i) {
    // The first test makes sure both length bytes exist before get16 reads them.
    if (end - r < 2 || size_t(end - r - 2) < get16(r)) {
      stop_ = Stop::Corrupt;
      return false;
    }
    r += 2 + get16(r);
  }
  // Every field is set, as readAhead passes in a Record it has just moved from.
  if (out) {
    out->seq = seq;
    out->timeMs = int64_t(get64(b + 8));
    out->attempts = 0;
    out->topic.resize(parts);
    r = b + kRecordBodyFixed;
    for (size_t i = 0; i < parts; ++i) {
      const uint16_t len = get16(r);
      out->topic[i].assign(r + 2, len);
      r += 2 + len;
    }
    out->payload.assign(r, size_t(end - r));
  }
  haveLast_ = true;
  last_ = seq;
  off_ += size;
  ++records_;
  return true;
}

// The words are spliced into log lines after the byte offset of a cut.
const char* StopText(SegmentReader::Stop s) {
  switch (s) {
    case SegmentReader::Stop::None:
    case SegmentReader::Stop::End:
      return "结束";
    case SegmentReader::Stop::Short:
      return "读取不全";
    case SegmentReader::Stop::Torn:
      return "有不完整的记录";
    case SegmentReader::Stop::Corrupt:
      return "有损坏的记录";
  }
  return "";
}

}  // namespace spool
