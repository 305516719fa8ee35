/*
 * Runs the spool's background thread: it sleeps until there is something to read, remove or sync,
 * or a deadline comes, then takes the work under mu_ and makes the slow file calls with the lock
 * released. Reading ahead decodes records into ready_, which Next empties. As the lock is dropped
 * during a read, readGen_ and a fresh segment lookup decide whether its result still counts.
 * Damage or lasting read errors end in a cut, which counts the lost records and lets reading go on
 * with the next segment.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "logger/logger.h"
#include "spool/spool_impl.h"

namespace spool {

// Record offsets are not kept, so reading restarts at the beginning of the segment that should
// hold seq, and lower records are skipped: with segments 1, 100 and 200 and seq 150, it reads from
// 100 and queues from 150.
void SpoolImpl::rewindReader(uint64_t seq) {
  std::lock_guard l(mu_);
  ready_.clear();
  readyBytes_ = 0;
  // A readAhead working without the lock compares this afterwards and discards its batch;
  // otherwise records from the old position would be queued after the rewind.
  ++readGen_;
  readSkipBelow_ = seq;
  readSeg_ = 0;
  readOff_ = 0;
  readLast_.reset();
  for (const auto& s : segs_)
    if (s.first <= seq) readSeg_ = s.first;
  if (segs_.empty() || segs_.front().first > seq)
    readSeg_ = segs_.empty() ? 0 : segs_.front().first;
  readFile_.reset();
  readFailures_ = 0;
  retryAt_.reset();
  cv_.notify_one();
}

// Needs mu_ held. Gives writtenSeq_ when nothing readable lies beyond the reader's position; 0
// means there is more, which Next never takes for progress.
uint64_t SpoolImpl::readerDoneLocked() const {
  for (const auto& s : segs_) {
    if (s.first < readSeg_) continue;
    const uint64_t from = s.first == readSeg_ ? readOff_ : 0;
    if (s.readable() > from) return 0;
  }
  return writtenSeq_;
}

void SpoolImpl::run() {
  // On a time source other than the steady clock (simulated time in tests) a timer of that
  // source wakes the wait at its deadline. A timer is only dropped with the lock released (`wake`
  // is declared before the lock): a drop waits for its running action, which takes the lock.
  std::unique_ptr<utils::Timer> wake;
  std::optional<SteadyClock::time_point> wakeAt;
  auto nextSync = time_.Now() + o_.syncInterval;
  auto nextHead = time_.Now() + kHeadSaveEvery;
  std::unique_lock l(mu_);
  for (;;) {
    auto until = std::min(nextHead, o_.sync == Sync::Interval ? nextSync : nextHead);
    if (retryAt_) until = std::min(until, *retryAt_);
    auto due = [&] {
      return stop_ || readable() || !removals_.empty() || (o_.sync == Sync::Always && dirty_);
    };
    if (time_.OnSteadyClock()) {
      cv_.wait_until(l, until, due);
    } else {
      if (wakeAt != until) {
        std::unique_ptr<utils::Timer> stale = std::move(wake);
        woken_ = false;
        wake = time_.After(until - time_.Now(), [this] {
          std::lock_guard g(mu_);
          woken_ = true;
          cv_.notify_one();
        });
        wakeAt = until;
        if (stale) {
          l.unlock();
          stale.reset();
          l.lock();
        }
      }
      cv_.wait(l, [&] { return due() || woken_ || time_.Now() >= until; });
      woken_ = false;
    }
    // Read once, so a stop still gets a full pass, with its sync and head save, before the return
    // below.
    const bool stopping = stop_;
    const auto now = time_.Now();
    std::vector<std::string> rm;
    rm.swap(removals_);
    const bool syncNow =
        o_.sync != Sync::None && dirty_ && (o_.sync == Sync::Always || now >= nextSync || stopping);
    std::vector<std::shared_ptr<File>> files;
    uint64_t syncedSeq = 0;
    bool dirSync = false;
    if (syncNow) {
      // Files, seq and flags are taken in one hold of the lock and so belong together; the shared
      // pointers keep the descriptors open if the writer rotates during the fsync.
      files.swap(retired_);
      if (active_) files.push_back(active_);
      syncedSeq = writtenSeq_;
      // Cleared before the fsync, so a write arriving during it marks the data dirty again and
      // gets another round.
      dirty_ = false;
      dirSync = dirDirty_;
      dirDirty_ = false;
    }
    if (now >= nextSync) nextSync = now + o_.syncInterval;
    l.unlock();
    for (const auto& p : rm) ::unlink(p.c_str());
    if (syncNow) syncFiles(files, dirSync, syncedSeq);
    if (now >= nextHead || stopping) {
      nextHead = now + kHeadSaveEvery;
      const uint64_t h = headPub_.load(std::memory_order_relaxed);
      if (h != savedHead_) {
        if (auto r = SaveHead(o_.dir, h); !r) {
          logger::Errorf("spool 无法保存已送达位置: {}", r.error().Text());
        } else {
          savedHead_ = h;
        }
      }
    }
    l.lock();
    readAhead(l);
    if (stopping) return;
  }
}

// Moves durable_ only when the whole round succeeded. A later success proves nothing about data
// whose fsync failed, since the kernel may report a write-back error just once, so doubtTo_ holds
// durable_ until the head has passed the doubtful records. If a round up to 500 fails and one up
// to 600 succeeds, durable_ stays put with the head at 480, but moves to 600 with the head at 500.
void SpoolImpl::syncFiles(const std::vector<std::shared_ptr<File>>& files, bool dir,
                          uint64_t syncedSeq) {
  bool failed = false;
  for (const auto& f : files) {
    if (::fdatasync(f->fd) == 0) continue;
    const int e = errno;
    failed = true;
    syncErrors_.fetch_add(1, std::memory_order_relaxed);
    logger::Errorf("spool fsync 失败: {}/{}: {}; 持久位置停在 {}", o_.dir, SegmentName(f->first),
                   ErrnoText(e), durable_.load());
  }
  if (dir) {
    if (int e = SyncDir(o_.dir); e != 0) {
      failed = true;
      syncErrors_.fetch_add(1, std::memory_order_relaxed);
      logger::Errorf("spool fsync 失败: 目录 {}: {}; 持久位置停在 {}", o_.dir, ErrnoText(e),
                     durable_.load());
    }
  }
  if (failed) {
    doubtTo_ = std::max(doubtTo_, syncedSeq);
  } else if (headPub_.load(std::memory_order_relaxed) >= doubtTo_) {
    durable_.store(syncedSeq, std::memory_order_release);
  }
}

bool SpoolImpl::readable() const {
  if (ready_.size() >= o_.readAheadRecords || readyBytes_ >= o_.readAheadBytes) return false;
  if (retryAt_ && time_.Now() < *retryAt_) return false;
  for (const auto& s : segs_) {
    if (s.first < readSeg_) continue;
    const uint64_t from = s.first == readSeg_ ? readOff_ : 0;
    if (s.readable() > from) return true;
  }
  return false;
}

// Moves the position to the first segment with something left, also when the current one is gone
// from segs_. readLast_ is reset because seqs are compared within one segment only. The pointer is
// good only while mu_ is held.
Segment* SpoolImpl::readPosition() {
  for (size_t i = 0; i < segs_.size(); ++i) {
    Segment& s = segs_[i];
    if (s.first < readSeg_) continue;
    if (s.first > readSeg_) {
      // Leaving a segment: what its cut lost up to here is counted.
      if (i > 0 && segs_[i - 1].first == readSeg_ && segs_[i - 1].cutAt != kNoCut)
        settleCut(segs_[i - 1], s.first);
      readSeg_ = s.first;
      readOff_ = 0;
      readLast_.reset();
      readFile_.reset();
      readFailures_ = 0;
    }
    if (s.readable() > readOff_) return &s;
  }
  return nullptr;
}

Segment* SpoolImpl::segmentAt(uint64_t first) {
  for (auto& s : segs_)
    if (s.first == first) return &s;
  return nullptr;
}

// Counts each lost seq once: with lostTo 120, settling to 150 adds 30, a repeat adds 0, and
// settling to 160 later adds 10.
uint64_t SpoolImpl::settleCut(Segment& s, uint64_t to) {
  if (to <= s.lostTo) return 0;
  const uint64_t n = to - s.lostTo;
  s.lostTo = to;
  lost_.fetch_add(n, std::memory_order_relaxed);
  return n;
}

// The loss starts after the last good record and runs to the next segment's first seq: last good
// 119 and next segment 200 count 80. In the last segment it runs to writtenSeq_, and readPosition
// counts what was written behind the cut later, on leaving.
void SpoolImpl::cut(Segment& s, uint64_t at, std::string_view why) {
  s.cutAt = at;
  s.cutSeq = s.lostTo = readLast_ ? *readLast_ + 1 : s.first;
  const bool last = &s == &segs_.back();
  const uint64_t n = settleCut(s, last ? writtenSeq_ : nextOf(s));
  // Makes the writer start a new segment instead of writing behind the damage.
  if (last) cutActive_.store(true, std::memory_order_relaxed);
  readOff_ = at;
  readFile_.reset();
  readFailures_ = 0;
  retryAt_.reset();
  logger::Errorf("spool 段 {} 在 {} 字节处{}, 截去其余 {} 字节, {} 条消息", s.path, at, why,
                 s.written > at ? s.written - at : 0, n);
}

uint64_t SpoolImpl::nextOf(const Segment& s) const {
  for (const auto& t : segs_)
    if (t.first > s.first) return t.first;
  return writtenSeq_;
}

// Passing errors are retried without limit, the wait doubling from readRetry up to 64 times that,
// capped at kPassingRetryMax. Others get readAttempts tries: with 3, two failures wait readRetry
// and the third cuts the segment.
void SpoolImpl::readFailed(Segment& s, int err) {
  ++readFailures_;
  const auto now = time_.Now();
  if (Passing(err)) {
    auto wait = o_.readRetry * (1 << std::min<uint32_t>(readFailures_ - 1, 6));
    if (wait > kPassingRetryMax) wait = kPassingRetryMax;
    retryAt_ = now + wait;
    logger::Errorf("spool 段 {} 无法读取: {}; 第 {} 次, {}ms 后重试", s.path, ErrnoText(err),
                   readFailures_, wait.count());
    return;
  }
  if (readFailures_ < o_.readAttempts) {
    retryAt_ = now + o_.readRetry;
    logger::Errorf("spool 段 {} 无法读取: {}; 第 {} 次, {}ms 后重试", s.path, ErrnoText(err),
                   readFailures_, o_.readRetry.count());
    return;
  }
  cut(s, readOff_, fmt::format("无法读取 ({}, {} 次)", ErrnoText(err), readFailures_));
}

// Entered and left with the lock held, but it is released around each read, so what the read needs
// is copied first.
void SpoolImpl::readAhead(std::unique_lock<std::mutex>& l) {
  while (readable()) {
    Segment* seg = readPosition();
    if (!seg) return;
    retryAt_.reset();
    const uint64_t gen = readGen_;
    const uint64_t first = seg->first;
    const uint64_t off = readOff_;
    const uint64_t end = seg->readable();
    const std::optional<uint64_t> after = readLast_;
    const std::string path = seg->path;
    std::shared_ptr<File> f = readFile_;
    l.unlock();
    int err = 0;
    if (!f) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        f = std::make_shared<File>(fd, first);
      } else {
        err = errno;
      }
    }
    std::vector<Record> got;
    SegmentReader::Stop stop = SegmentReader::Stop::None;
    size_t used = 0;
    std::optional<uint64_t> last = after;
    if (f) {
      const size_t want = size_t(std::min<uint64_t>(end - off, kReadChunk));
      rbuf_.resize(want);
      ReadOutcome r = ReadAt(f->fd, rbuf_.data(), want, off);
      // A file shorter than what was written to it has lost its end: that is damage.
      uint64_t known = r.got < want ? r.got : end - off;
      // A short read is taken as all there is: 600 of 1000 bytes make known 600, so a record
      // crossing that end is Torn, not Short.
      SegmentReader reader(std::string_view(rbuf_.data(), r.got), known, after);
      Record rec;
      while (got.size() < kReadBatch && reader.Next(&rec)) got.push_back(std::move(rec));
      if (r.err == 0 && reader.Stopped() == SegmentReader::Stop::Short && reader.Offset() == 0) {
        // One record larger than the chunk.
        rbuf_.resize(reader.Need());
        r = ReadAt(f->fd, rbuf_.data(), rbuf_.size(), off);
        known = r.got < rbuf_.size() ? r.got : end - off;
        reader = SegmentReader(std::string_view(rbuf_.data(), r.got), known, after);
        if (reader.Next(&rec)) got.push_back(std::move(rec));
        reader.Next(nullptr);
      }
      err = r.err;
      stop = reader.Stopped();
      used = reader.Offset();
      if (reader.Records() > 0) last = reader.LastSeq();
    }
    if (rbuf_.capacity() > 2 * kReadChunk) std::string().swap(rbuf_);
    l.lock();
    if (gen != readGen_) continue;  // rewound meanwhile
    Segment* s = segmentAt(first);
    if (!s) continue;  // dropped meanwhile: the reader goes on with the next one
    // Kept only after the checks above: the descriptor of a dropped segment would hold on to its
    // disk blocks.
    readFile_ = f;
    readOff_ = off + used;
    readLast_ = last;
    for (auto& r : got) {
      if (r.seq < readSkipBelow_) continue;
      readyBytes_ += r.payload.size();
      ready_.push_back(std::move(r));
    }
    if (err != 0) {
      // After what could be read, the next read at the new position meets the error again if
      // it lasts.
      if (used == 0) {
        readFile_.reset();
        readFailed(*s, err);
      }
    } else if (used > 0) {
      readFailures_ = 0;
    }
    // With err set, the piece may end early because of the failure, so Torn would say nothing
    // about the file.
    if (err == 0 && (stop == SegmentReader::Stop::Torn || stop == SegmentReader::Stop::Corrupt)) {
      cut(*s, readOff_, StopText(stop));
    } else if (err == 0 && used == 0) {
      // Nothing to read where something was written: the file lost its end.
      cut(*s, readOff_, "文件比写入的短");
    }
  }
}

}  // namespace spool
