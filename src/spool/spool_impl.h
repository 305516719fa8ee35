// The spool's implementation, shared by its two sides: the owner's (spool.cpp: appends, the
// segment being written, delivery and its head) and the I/O thread's (io_thread.cpp: fsyncs,
// the head file, removals and the read-ahead with its fault handling). Internal to the folder;
// users see spool/spool.h.
//
// The owner thread and the I/O thread share the segment list, the read position and the
// read-ahead queue under mu_; every other member belongs to one of them, as marked below.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "spool/dead_letters.h"
#include "spool/files.h"
#include "spool/spool.h"

namespace spool {

using SteadyClock = utils::Clock;

inline constexpr size_t kReadChunk = 256 << 10;
inline constexpr size_t kReadBatch = 512;  // records decoded per read, at most
inline constexpr uint64_t kReserveChunk = 256 << 10;
inline constexpr auto kHeadSaveEvery = std::chrono::milliseconds(100);
inline constexpr auto kPassingRetryMax = std::chrono::seconds(60);
inline constexpr uint64_t kNoCut = UINT64_MAX;

struct Segment {
  uint64_t first = 0;  // seq of its first record
  std::string path;
  uint64_t bytes = 0;    // in the file, or buffered for it (the active segment)
  uint64_t written = 0;  // in the file (readable)
  int64_t firstMs = 0;
  // Damage found here while the process runs: nothing from this offset on is read. The records
  // from cutSeq up to lostTo are counted as lost.
  uint64_t cutAt = kNoCut;
  uint64_t cutSeq = 0;
  uint64_t lostTo = 0;
  uint64_t readable() const { return std::min(written, cutAt); }
};

class SpoolImpl final : public Spool {
 public:
  explicit SpoolImpl(Options o) : o_(std::move(o)), time_(o_.time ? *o_.time : utils::RealTime()) {
    if (o_.segmentBytes == 0)
      o_.segmentBytes = std::min(std::clamp<uint64_t>(o_.maxBytes / 16, 64 << 10, 64 << 20),
                                 std::max<uint64_t>(o_.maxBytes / 4, 1));
    if (o_.deadBytes == 0) o_.deadBytes = std::clamp<uint64_t>(o_.maxBytes / 16, 1 << 20, 64 << 20);
    if (o_.maxAttempts == 0) o_.maxAttempts = 1;
    if (o_.readAttempts == 0) o_.readAttempts = 1;
  }
  ~SpoolImpl() override { Close(); }

  // Locks the directory, opens dead/, recovers the segments and starts the I/O thread.
  utils::Result<void> open();

  // The owner thread's side (spool.cpp).
  utils::Result<void> Append(std::span<const std::string> topic, std::string_view payload) override;
  void Flush() override;
  bool Next(Record& out) override;
  void Ack(uint64_t seq) override;
  void Fail(uint64_t seq) override;
  void Reject(uint64_t seq, std::string_view why) override;
  void Close() override;

  uint64_t Messages() const override;
  uint64_t Pending() const override;
  uint64_t Bytes() const override { return bytes_.load(std::memory_order_relaxed); }
  int64_t OldestMs() const override;
  uint64_t Appended() const override { return appended_.load(std::memory_order_relaxed); }
  uint64_t Delivered() const override { return delivered_.load(std::memory_order_relaxed); }
  uint64_t Dropped() const override { return dropped_.load(std::memory_order_relaxed); }
  uint64_t Refused() const override { return refused_.load(std::memory_order_relaxed); }
  uint64_t Dead() const override { return buried_.load(std::memory_order_relaxed); }
  uint64_t Lost() const override { return lost_.load(std::memory_order_relaxed); }
  uint64_t WriteErrors() const override { return writeErrors_.load(std::memory_order_relaxed); }
  uint64_t SyncErrors() const override { return syncErrors_.load(std::memory_order_relaxed); }
  uint64_t WrittenSeq() const override { return writtenPub_.load(std::memory_order_acquire); }
  uint64_t DurableSeq() const override { return durable_.load(std::memory_order_acquire); }

 private:
  enum class State : uint8_t { InFlight, Done, Failed };
  struct Handed {
    uint64_t seq;
    int64_t ms;
    State state;
    uint32_t attempts;  // refusals for its own sake
  };

  // ---- start-up ----

  utils::Result<void> recover();

  struct Scan {
    uint64_t valid = 0, firstSeq = 0, lastSeq = 0;
    int64_t firstMs = 0;
    bool any = false;   // a record was read
    bool whole = true;  // read through (false: kept as it is for the run-time reader)
    bool cut = false;   // damage cut off its end
  };

  // Reads a segment through and cuts it after its last whole, intact record. One that cannot be
  // read whole is left as it is: the run-time reader tries again, and the seqs it may hold are
  // kept free (at most one record per kRecordMin bytes).
  Scan scan(const std::string& path, uint64_t named, std::string& data);

  // ---- writing ----

  std::unexpected<utils::Error> refuse(std::string text) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return utils::Fail(std::move(text));
  }

  // Runs `op` (0 or an errno). A refusal for want of room frees the oldest segment by the
  // whenFull rule and runs it again; a few times, since the room of a segment just removed can
  // come back late (a descriptor of the I/O thread, busy with an fsync, holds it meanwhile).
  template <class Op>
  int withRoom(Op op) {
    constexpr int kMaxDrops = 3;
    int e = op();
    for (int drops = 0; e != 0; ++drops) {
      writeErrors_.fetch_add(1, std::memory_order_relaxed);
      if (drops == kMaxDrops || !NoSpace(e) || o_.whenFull != WhenFull::DropOldest ||
          !dropOldest(e))
        break;
      e = op();
    }
    return e;
  }

  // Reserves the active segment up to at least `want` bytes.
  int reserve(uint64_t want);

  // Writes the buffer behind the active segment's records; 0 or the errno (the file is then
  // back at its last whole record).
  int writeOut();
  // The buffer reached the file: the reader may read it, the I/O thread fsync it.
  void written();

  // The buffered records, already answered, cannot be written (`err`; 0: no segment for them).
  void loseBuffer(int err);

  // Starts a new segment. Behind damage the buffered records move to it instead of being written
  // into the damaged one.
  utils::Result<void> rotate();

  // Drops the oldest segment to make room: for maxBytes (err 0; the I/O thread removes the
  // file) or because the disk refused (`err`; removed at once, for the retry). False when only
  // the one being written is left.
  bool dropOldest(int err);

  // Every record below `h` is delivered (or gone): the segments wholly below it go.
  void advanceHead(uint64_t h);
  // The head, the hand-out position and the oldest record's time for the getters.
  void publish();

  // ---- delivery ----

  std::deque<Handed>::iterator find(uint64_t seq);

  // The delivered (or buried) front leaves; the head follows.
  void settleFront();

  // The record `seq` goes out again: the reader goes back to it unless it is still ahead.
  void readAgain(uint64_t seq);

  // The record was refused maxAttempts times: it leaves the replay for dead/.
  void bury(const Record& r, Handed& h);

  // ---- reading (positions shared with the I/O thread; io_thread.cpp) ----

  // The reader starts again at `seq`; what it had read ahead is dropped.
  void rewindReader(uint64_t seq);

  // Under mu_: every seq below the result was read ahead or cut (0: the reader is not past
  // everything written).
  uint64_t readerDoneLocked() const;

  // ---- the I/O thread ----

  void run();

  // fsyncs the files written since the last time. A failure stops the durable position below
  // what they hold until it is delivered: the kernel may have dropped those pages.
  void syncFiles(const std::vector<std::shared_ptr<File>>& files, bool dir, uint64_t syncedSeq);

  // Under mu_: the reader has room, may try now, and something written is ahead of it.
  bool readable() const;

  // Under mu_: the segment with records ahead of the reader, which moves to it; null when none.
  Segment* readPosition();

  // Under mu_: the segment named by `first`, if it is still there.
  Segment* segmentAt(uint64_t first);

  // Under mu_: counts the records of a cut segment lost up to `to`.
  uint64_t settleCut(Segment& s, uint64_t to);

  // Under mu_: nothing of `s` from `at` on is read again; the reader goes on with the next
  // segment, and the writer starts a new one when `s` is the one it writes.
  void cut(Segment& s, uint64_t at, std::string_view why);

  // Under mu_: the first seq after `s`: the next segment's, or writtenSeq_.
  uint64_t nextOf(const Segment& s) const;

  // A failed open or read of the segment at the read position: tried again later, or given up.
  void readFailed(Segment& s, int err);

  // Under mu_ (released while the file is read).
  void readAhead(std::unique_lock<std::mutex>& l);

  Options o_;
  utils::TimeSource& time_;
  int lockFd_ = -1;
  std::atomic<bool> closed_{false};
  std::optional<DeadLetters> dead_;

  // Owner thread (active_ is changed under mu_ too: the I/O thread fsyncs it).
  std::shared_ptr<File> active_;
  uint64_t activeBytes_ = 0;     // with the buffer
  uint64_t activeWritten_ = 0;   // in the file
  uint64_t activeReserved_ = 0;  // space reserved from the file's start
  bool reserve_ = true;          // false: the file system cannot reserve; records written at once
  std::string buf_;
  uint64_t bufFirstSeq_ = 0;
  uint64_t nextSeq_ = 0;
  uint64_t head_ = 0;       // first record not delivered
  uint64_t handedSeq_ = 0;  // after the last record handed out
  uint64_t cursor_ = 0;     // after the last record Next took from the reader
  std::deque<Handed> handed_;
  std::unordered_map<uint64_t, std::string> refusals_;  // the last refusal of a refused record

  // Shared with the I/O thread under mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<Segment> segs_;
  std::vector<std::shared_ptr<File>> retired_;  // written, not yet fsynced
  std::vector<std::string> removals_;
  bool dirty_ = false;     // written since the last fsync
  bool dirDirty_ = false;  // a segment was made since the last fsync
  uint64_t writtenSeq_ = 0;
  std::deque<Record> ready_;
  size_t readyBytes_ = 0;
  uint64_t readGen_ = 0;
  uint64_t readSkipBelow_ = 0;
  uint64_t readSeg_ = 0;  // first seq of the segment being read
  uint64_t readOff_ = 0;
  std::optional<uint64_t> readLast_;  // seq of the last record read in it
  std::shared_ptr<File> readFile_;
  uint32_t readFailures_ = 0;  // failed opens or reads at the read position
  std::optional<SteadyClock::time_point> retryAt_;
  bool woken_ = false;  // the wake timer of a source other than the steady clock went off
  // Set by the reader when it cut the segment being written: the writer starts a new one.
  std::atomic<bool> cutActive_{false};

  // I/O thread only.
  std::string rbuf_;
  uint64_t savedHead_ = 0;
  uint64_t doubtTo_ = 0;  // records below it were in a file whose fsync failed
  std::thread worker_;

  // Read anywhere.
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> nextSeqPub_{0}, headPub_{0}, handedPub_{0};
  std::atomic<int64_t> oldestMs_{0};
  std::atomic<uint64_t> appended_{0}, delivered_{0}, dropped_{0}, refused_{0}, buried_{0}, lost_{0},
      writeErrors_{0}, syncErrors_{0};
  std::atomic<uint64_t> writtenPub_{0}, durable_{0};
};

}  // namespace spool
