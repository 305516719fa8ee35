// One spool record as it lies in a segment file, and a reader that walks the records of a piece
// of a segment and says where and why it stopped.
//
//   const size_t n = spool::RecordSize(topic, payload);
//   buf.resize(n);
//   spool::EncodeRecord(buf.data(), seq, timeMs, topic, payload, n);
//
//   spool::SegmentReader r(piece, written);   // piece: bytes of a segment from a record's start
//   spool::Record rec;
//   while (r.Next(&rec)) use(rec);
//   if (r.Stopped() == spool::SegmentReader::Stop::Short) readMore(r.Offset(), r.Need());
//
// Format (the machine's byte order; x86-64 and arm64: little-endian):
//
//   u32 length of the body | u32 CRC32C of the length and the body | body
//   body: u64 seq | i64 append time (ms since 1970) | u8 part count | (u16 length, bytes) per part
//         | payload (the rest)
//
// A record is whole when its length fits and its CRC matches; the CRC covers the length, so a
// damaged length is found as damage, never read as a shorter or longer record. Within one
// segment the seqs only grow: an older one after a newer is damage too (left-over bytes of an
// earlier file at the same place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace spool {

struct Record {
  uint64_t seq = 0;
  int64_t timeMs = 0;  // when it was appended
  std::vector<std::string> topic;
  std::string payload;
  // Times the bus refused it for its own sake so far (kept in memory while the process runs).
  uint32_t attempts = 0;
};

constexpr size_t kRecordHeader = 8;      // u32 length, u32 CRC32C
constexpr size_t kRecordBodyFixed = 17;  // seq, time, part count
constexpr size_t kRecordMin = kRecordHeader + kRecordBodyFixed;
constexpr size_t kRecordMaxParts = 255;
constexpr size_t kRecordMaxPart = 65535;
// The largest body: an MQTT payload (256 MiB) plus the topic.
constexpr size_t kRecordMaxBody = size_t{256} << 20 | 0xffffff;

// Bytes of the encoded record. The caller keeps the parts within kRecordMaxParts and
// kRecordMaxPart and the body within kRecordMaxBody.
size_t RecordSize(std::span<const std::string> topic, std::string_view payload);

// Writes the record at `out`, `size` (RecordSize) bytes.
void EncodeRecord(char* out, uint64_t seq, int64_t timeMs, std::span<const std::string> topic,
                  std::string_view payload, size_t size);

class SegmentReader {
 public:
  enum class Stop {
    None,     // not stopped yet
    End,      // the piece ends after a whole record (or is empty); more may be written behind it
    Short,    // the piece ends inside a record that the written data holds: read Need() bytes
    Torn,     // the written data ends inside a record (or its length points past the data)
    Corrupt,  // a bad length, a CRC that does not match, parts that overrun the body, or a seq
              // not above the one before
  };

  // `piece`: bytes of a segment starting at a record; `written`: how many bytes of the segment
  // from that same place are written (at least piece.size()). `after`: the seq of the record
  // before the piece, when there is one.
  SegmentReader(std::string_view piece, uint64_t written, std::optional<uint64_t> after = {});

  // The next whole record into `out` (null: checked only). False once stopped.
  bool Next(Record* out);

  Stop Stopped() const { return stop_; }
  // Bytes of whole records read so far: where the next record, or the damage, starts.
  size_t Offset() const { return off_; }
  // After Short: the size of the record that did not fit in the piece.
  size_t Need() const { return need_; }
  // Records read, and the seq of the last one (valid when Records() > 0 or `after` was given).
  size_t Records() const { return records_; }
  uint64_t LastSeq() const { return last_; }

 private:
  std::string_view piece_;
  uint64_t written_;
  bool haveLast_;
  uint64_t last_;
  size_t off_ = 0;
  size_t need_ = 0;
  size_t records_ = 0;
  Stop stop_ = Stop::None;
};

const char* StopText(SegmentReader::Stop s);

}  // namespace spool
