// Spool: a bounded, append-only on-disk log of publications the bus could not take, replayed in
// order once it is back, and kept across restarts of the process.
//
//   spool::Options o;
//   o.dir = "spool";                                  // locked: one process per directory
//   auto opened = spool::Spool::Open(o);              // recovers what an earlier process left
//   auto& s = **opened;
//   s.Append({"data", "p1", "t1", "d1"}, json);       // buffered write(); never waits on disk
//   spool::Record r;
//   while (s.Next(r)) bus.Send(r.topic, r.payload, r.seq);   // oldest first, read ahead
//   s.Ack(seq);                                       // delivered: the spool may forget it
//   s.Fail(seq);                                      // not delivered: read again from there
//
// On disk: segment files "<first seq, 20 digits>.seg" of records
//
//   u32 length of the body | u32 CRC32C of the length and the body | body
//   body: u64 seq | i64 append time (ms since 1970) | u8 part count | (u16 length, bytes) per part
//         | payload (the rest)
//
// plus "head" (the first record not yet delivered, with its own CRC) and "lock" (flock'ed while
// a process has the directory open). A new segment starts when the current one reaches
// segmentBytes; the oldest segment goes once every record in it is delivered, or, when the spool
// would grow past maxBytes, at once (WhenFull::DropOldest: one error log line per segment and
// the Dropped counter) or the new record is refused (WhenFull::Refuse).
//
// Why segment files with CRC32C and not LMDB or SQLite: an append-only log is what a message log
// needs (sequential write, sequential read, whole-file deletion), and it costs one buffered
// write() per batch; SQLite in WAL mode pays a B-tree insert and a delete per message.
// bench/spool (300-byte messages in rounds of 100, medians of 3, 2-core VM): segments append
// 1.4 M/s with sync interval and 1.1 M/s with sync always (fsynced), SQLite WAL 157 k/s with
// synchronous=NORMAL and 51 k/s with FULL; a plain write() of the same bytes 4.9 M/s. CRC32C is
// what message logs (Kafka, ext4's journal) use and runs on the SSE4.2 instruction.
//
// Start-up: every segment is read through; a record that is torn (the process or the machine
// stopped in the middle of its write) or fails its CRC ends its segment: the rest of the file is
// cut off and logged with the number of bytes, never replayed.
//
// Durability (Sync): None leaves the writing back to the kernel; Interval fsyncs every
// syncInterval; Always fsyncs every batch as soon as it is written (group commit). The fsyncs,
// the read-ahead, the head file and the removal of old segments happen on the spool's own I/O
// thread, owned and joined by the spool. Records reach the kernel (write()) at Flush, which the
// owner calls once per round of its loop, and whenever flushBytes are buffered.
//
// Threading: Append, Flush, Next, Ack, Fail and Close belong to one thread (the event loop); the
// getters may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace spool {

enum class Sync { None, Interval, Always };
enum class WhenFull { DropOldest, Refuse };

// "none", "interval", "always" (any case); "dropOldest", "refuse".
utils::Result<Sync> ParseSync(std::string_view s);
utils::Result<WhenFull> ParseWhenFull(std::string_view s);

struct Options {
  std::string dir;
  uint64_t maxBytes = uint64_t{1} << 30;
  // Size at which a new segment starts; 0: maxBytes / 16, between 64 KiB and 64 MiB.
  uint64_t segmentBytes = 0;
  Sync sync = Sync::Interval;
  std::chrono::milliseconds syncInterval{100};
  WhenFull whenFull = WhenFull::DropOldest;
  // Records buffered before they are written without waiting for Flush.
  size_t flushBytes = 64 << 10;
  // Records read ahead for Next, at most.
  size_t readAheadRecords = 2048;
  size_t readAheadBytes = 4 << 20;
};

struct Record {
  uint64_t seq = 0;
  int64_t timeMs = 0;  // when it was appended
  std::vector<std::string> topic;
  std::string payload;
};

// CRC32C (Castagnoli), the SSE4.2 instruction when the processor has it, else a table.
uint32_t Crc32c(uint32_t crc, const void* data, size_t n);

class Spool {
 public:
  // Opens (creating it if needed) and locks the directory, recovers the segments found there
  // and starts the I/O thread. Fails with a text naming the directory when another process holds
  // it.
  static utils::Result<std::unique_ptr<Spool>> Open(const Options& opts);
  virtual ~Spool() = default;

  // Adds a record behind the others. Fails when the spool is full and refuses new records, or
  // when the disk refuses the write (the spool keeps what it had).
  virtual utils::Result<void> Append(std::span<const std::string> topic,
                                     std::string_view payload) = 0;
  // Writes buffered records to the kernel (one write()); an Always spool then has them fsynced.
  virtual void Flush() = 0;
  // The next record not yet handed out, oldest first, if the I/O thread has read it ahead. False
  // when nothing is ready now (the spool may still hold records: Pending tells).
  virtual bool Next(Record& out) = 0;
  // The record `seq` (handed out by Next) was delivered. In any order.
  virtual void Ack(uint64_t seq) = 0;
  // The record `seq` was not delivered: Next starts again at the oldest record not acknowledged
  // (those acknowledged after it may come again: at least once).
  virtual void Fail(uint64_t seq) = 0;
  // Flushes, fsyncs, saves the head and joins the I/O thread; the lock goes with the object.
  virtual void Close() = 0;

  // Records not yet delivered (handed out or not), and those not yet handed out by Next.
  virtual uint64_t Messages() const = 0;
  virtual uint64_t Pending() const = 0;
  // Bytes of the segment files.
  virtual uint64_t Bytes() const = 0;
  // Append time of the oldest record not yet delivered (ms since 1970); 0 when empty.
  virtual int64_t OldestMs() const = 0;
  // Counters since Open.
  virtual uint64_t Appended() const = 0;
  virtual uint64_t Delivered() const = 0;
  virtual uint64_t Dropped() const = 0;  // records lost with the oldest segment when full
  virtual uint64_t Refused() const = 0;  // records refused when full (WhenFull::Refuse)
  // Every record with a lower seq than these reached the kernel / is fsynced.
  virtual uint64_t WrittenSeq() const = 0;
  virtual uint64_t DurableSeq() const = 0;
};

}  // namespace spool
