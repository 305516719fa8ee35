// Spool: a bounded, append-only on-disk log of publications the bus could not take, replayed in
// order once it is back, and kept across restarts of the process.
//
//   spool::Options o;
//   o.dir = "spool";                                  // locked: one process per directory
//   auto opened = spool::Spool::Open(o);              // recovers what an earlier process left
//   auto& s = **opened;
//   s.Append({"data", "p1", "t1", "d1"}, json);       // buffered; an error: refused, not kept
//   spool::Record r;
//   while (s.Next(r)) bus.Send(r.topic, r.payload, r.seq);   // oldest first, read ahead
//   s.Ack(seq);                                       // delivered: the spool may forget it
//   s.Fail(seq);                                      // the bus was away: read again from there
//   s.Reject(seq, why);                               // refused for its own sake: see maxAttempts
//
// On disk: segment files "<first seq, 20 digits>.seg" of CRC32C records (spool/record.h), plus
// "head" (the first record not yet delivered, with its own CRC, replaced atomically), "lock"
// (flock'ed while a process has the directory open) and "dead/" (dead letters,
// spool/dead_letters.h). A new segment starts when the current one reaches segmentBytes; the
// oldest segment goes once every record in it is delivered, or, when the spool would grow past
// maxBytes, at once (WhenFull::DropOldest: one error log line per segment and the Dropped
// counter) or the new record is refused (WhenFull::Refuse).
//
// Why segment files with CRC32C and not LMDB or SQLite: an append-only log is what a message log
// needs (sequential write, sequential read, whole-file deletion), and it costs one buffered
// write() per batch; SQLite in WAL mode pays a B-tree insert and a delete per message.
// bench/spool (300-byte messages in rounds of 100, medians of 3, 2-core VM): segments append
// 1.4 M/s with sync interval and 1.1 M/s with sync always (fsynced), SQLite WAL 157 k/s with
// synchronous=NORMAL and 51 k/s with FULL; a plain write() of the same bytes 4.9 M/s. The room
// reserved ahead (below) costs the appending thread nothing measurable: 405 ns of its CPU time
// per message with sync interval against 402 before it, 1.60 M/s against 1.54 M/s (bench/spool,
// medians of 3 runs alternating with the code before it on the same shared machine).
//
// Disk faults, and what each costs:
//   - No room (ENOSPC, EDQUOT, EFBIG). The active segment's space is reserved ahead with
//     fallocate, 256 KiB at a time (spool/files.h), so the disk refuses at the Append that needs
//     the room, not at the round's write() after the caller was answered. A refusal first frees
//     room by the whenFull rule (DropOldest: the oldest segment goes at once, logged and counted
//     as Dropped) and tries again (up to three segments for one record: the room of a segment
//     just removed can come back late); only then the record is refused (an error to the
//     caller, counted as Refused, never as Appended). On a file system without fallocate every
//     Append writes its record at once (same rule, slower).
//   - A write that fails in spite of the reservation (EIO): the round's records, already
//     answered, are lost: one error line, counted as Lost. An I/O error frees no room: nothing is
//     dropped for it.
//   - fsync fails: one error line each time, counted (SyncErrors); DurableSeq stops below the
//     records it covered until they are delivered (their pages may be gone from the disk).
//   - A segment that cannot be opened or read: retried (errors that pass by themselves, such as
//     EMFILE, for as long as they last, backing off to a minute; others readAttempts times,
//     readRetry apart), one error line per attempt; then the rest of the segment is cut.
//   - Damage at run time (a length pointing past the data, a CRC that does not match, a file
//     shorter than written): the rest of that segment is cut with one error line and counted as
//     Lost, and the reader goes on with the next segment; records appended later go to a new one.
//   - Start-up: every segment is read through; a record that is torn (the process or the machine
//     stopped in the middle of its write) or damaged ends its segment: the rest of the file is
//     cut off on disk and logged with the number of bytes (and counted as Lost when a later
//     segment tells how many records it held). A segment that cannot be read at start is left as
//     it is on disk, for the run-time reader (above).
//
// Refused records: the bus may refuse a record for its own sake (too large, refused by the broker,
// an invalid topic). Reject counts it; after maxAttempts refusals it is moved to dead/ the next
// time it is read (one error line, counted as Dead) and the replay goes on. Whichever way a
// record fails, only that record is read again: those delivered or still in flight behind it are
// not sent twice.
//
// Durability (Sync): None leaves the writing back to the kernel; Interval fsyncs every
// syncInterval; Always fsyncs every batch as soon as it is written (group commit). The fsyncs,
// the read-ahead, the head file and the removal of old segments happen on the spool's own I/O
// thread, owned and joined by the spool. Records reach the kernel (write()) at Flush, which the
// owner calls once per round of its loop, and whenever flushBytes are buffered.
//
// Threading: Append, Flush, Next, Ack, Fail, Reject and Close belong to one thread (the event
// loop); the getters may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spool/crc32c.h"
#include "spool/record.h"
#include "utils/error.h"
#include "utils/time_source.h"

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
  // Refusals of a record for its own sake (Reject) before it goes to dead/.
  uint32_t maxAttempts = 3;
  // Bound of dead/; 0: maxBytes / 16, between 1 MiB and 64 MiB.
  uint64_t deadBytes = 0;
  // A segment that cannot be opened or read is tried again after readRetry, readAttempts times
  // in all, unless its error passes by itself (then without a limit).
  std::chrono::milliseconds readRetry{1000};
  uint32_t readAttempts = 3;
  // The clock of the I/O thread's timers: the sync interval, the head saves and the read
  // retries (null: the steady clock). Must outlive the spool.
  utils::TimeSource* time = nullptr;
};

class Spool {
 public:
  // Opens (creating it if needed) and locks the directory, recovers the segments found there
  // and starts the I/O thread. Fails with a text naming the directory when another process holds
  // it.
  static utils::Result<std::unique_ptr<Spool>> Open(const Options& opts);
  virtual ~Spool() = default;

  // Adds a record behind the others. Fails (and counts it Refused) when the spool is full and
  // refuses new records, when the record is too large, or when the disk has no room for it after
  // the whenFull rule made what room it could (the spool keeps what it had).
  virtual utils::Result<void> Append(std::span<const std::string> topic,
                                     std::string_view payload) = 0;
  // Writes buffered records to the kernel (one write()); an Always spool then has them fsynced.
  virtual void Flush() = 0;
  // The next record not yet handed out, oldest first, if the I/O thread has read it ahead. False
  // when nothing is ready now (the spool may still hold records: Pending tells).
  virtual bool Next(Record& out) = 0;
  // The record `seq` (handed out by Next) was delivered. In any order.
  virtual void Ack(uint64_t seq) = 0;
  // The record `seq` was not delivered because of the bus (away, given up): Next hands it out
  // again, as often as it takes. Records behind it, delivered or in flight, do not come again.
  virtual void Fail(uint64_t seq) = 0;
  // The bus refused the record `seq` for its own sake (`why`): Next hands it out again, with
  // Record::attempts counting the refusals, until there are maxAttempts of them; then it is
  // moved to dead/ instead, and the replay goes on.
  virtual void Reject(uint64_t seq, std::string_view why) = 0;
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
  // Records lost with an oldest segment dropped for room: the spool at maxBytes, or the disk
  // full.
  virtual uint64_t Dropped() const = 0;
  // Records refused by Append: full (WhenFull::Refuse), too large, or no room on the disk.
  virtual uint64_t Refused() const = 0;
  // Records moved to dead/ after maxAttempts refusals.
  virtual uint64_t Dead() const = 0;
  // Records lost to a disk fault after they were taken: a damaged or unreadable segment cut, a
  // write that failed after its records were answered.
  virtual uint64_t Lost() const = 0;
  // Writes, reservations and segment creations the disk refused, and fsyncs that failed.
  virtual uint64_t WriteErrors() const = 0;
  virtual uint64_t SyncErrors() const = 0;
  // Every record with a lower seq than these reached the kernel / is fsynced.
  virtual uint64_t WrittenSeq() const = 0;
  virtual uint64_t DurableSeq() const = 0;
};

}  // namespace spool
