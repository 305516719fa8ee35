// Spool segments as the reader meets them on disk: no input may crash the segment reader or make
// it read outside its piece. Every record it accepts is whole (encoding it again gives the very
// bytes it was read from), seqs only grow, a reader given the whole file never asks for more,
// and reading the same bytes in pieces of any size (as the spool's read-ahead does) gives the
// same records and stops at the same place for the same reason.
//
// Input: one byte of options, then the segment. Bit 0 set: each record's CRC is made right
// before reading, so that the checks behind the CRC (lengths, parts, seq order) are reached.
// The other bits pick the piece size of the second reading.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spool/crc32c.h"
#include "spool/record.h"

namespace {

using spool::SegmentReader;

void check(bool ok) {
  if (!ok) std::abort();
}

// Rewrites the CRC of every record whose length fits, walking by the lengths.
void fixCrcs(std::string& seg) {
  size_t off = 0;
  while (seg.size() - off >= spool::kRecordHeader) {
    uint32_t body;
    std::memcpy(&body, seg.data() + off, 4);
    if (body > seg.size() - off - spool::kRecordHeader) return;
    const uint32_t crc =
        spool::Crc32c(spool::Crc32c(0, seg.data() + off, 4), seg.data() + off + 8, body);
    std::memcpy(seg.data() + off + 4, &crc, 4);
    off += spool::kRecordHeader + body;
  }
}

struct Reading {
  std::vector<spool::Record> records;
  SegmentReader::Stop stop = SegmentReader::Stop::None;
  size_t end = 0;  // where it stopped
};

// The whole segment in one piece, checking each record against its bytes.
Reading whole(std::string_view seg) {
  Reading out;
  SegmentReader r(seg, seg.size());
  spool::Record rec;
  size_t prev = 0;
  while (r.Next(&rec)) {
    const size_t off = r.Offset();
    check(off > prev && off <= seg.size());
    std::string again(spool::RecordSize(rec.topic, rec.payload), '\0');
    check(again.size() == off - prev);
    spool::EncodeRecord(again.data(), rec.seq, rec.timeMs, rec.topic, rec.payload, again.size());
    check(std::string_view(again) == seg.substr(prev, off - prev));
    check(out.records.empty() || rec.seq > out.records.back().seq);
    out.records.push_back(rec);
    prev = off;
  }
  check(r.Offset() == prev && r.Records() == out.records.size());
  // Given everything written, a reader never asks for more.
  check(r.Stopped() == SegmentReader::Stop::End || r.Stopped() == SegmentReader::Stop::Torn ||
        r.Stopped() == SegmentReader::Stop::Corrupt);
  check(r.Stopped() != SegmentReader::Stop::End || prev == seg.size());
  out.stop = r.Stopped();
  out.end = prev;
  return out;
}

// The same segment read in pieces of `chunk` bytes, a piece grown to the record when one does
// not fit, as the spool's read-ahead reads.
Reading pieces(std::string_view seg, size_t chunk) {
  Reading out;
  size_t off = 0;
  bool haveLast = false;
  uint64_t last = 0;
  for (;;) {
    size_t len = std::min(chunk, seg.size() - off);
    SegmentReader r(seg.substr(off, len), seg.size() - off,
                    haveLast ? std::optional<uint64_t>(last) : std::nullopt);
    spool::Record rec;
    while (r.Next(&rec)) out.records.push_back(rec);
    // A piece shorter than a header first learns the record's length, then takes it whole.
    while (r.Stopped() == SegmentReader::Stop::Short && r.Offset() == 0) {
      check(r.Need() > len && r.Need() <= seg.size() - off);
      len = r.Need();
      r = SegmentReader(seg.substr(off, len), seg.size() - off,
                        haveLast ? std::optional<uint64_t>(last) : std::nullopt);
      if (r.Next(&rec)) out.records.push_back(rec);
      r.Next(nullptr);
    }
    check(r.Offset() <= seg.size() - off);
    if (r.Records() > 0) {
      haveLast = true;
      last = r.LastSeq();
    }
    off += r.Offset();
    const auto s = r.Stopped();
    if (s == SegmentReader::Stop::Torn || s == SegmentReader::Stop::Corrupt ||
        (s == SegmentReader::Stop::End && off == seg.size())) {
      out.stop = s;
      out.end = off;
      return out;
    }
    check(r.Offset() > 0);  // Short or End: progress, or the loop would spin
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t opts = data[0];
  std::string seg(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (opts & 1) fixCrcs(seg);
  const Reading a = whole(seg);
  const size_t chunk = 1 + (opts >> 1) * 3;
  const Reading b = pieces(seg, chunk);
  check(a.stop == b.stop && a.end == b.end && a.records.size() == b.records.size());
  for (size_t i = 0; i < a.records.size(); ++i) {
    const auto &x = a.records[i], &y = b.records[i];
    check(x.seq == y.seq && x.timeMs == y.timeMs && x.topic == y.topic && x.payload == y.payload);
  }
  return 0;
}
