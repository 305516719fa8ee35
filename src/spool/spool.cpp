#include "spool/spool.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "logger/logger.h"
#include "spool/dead_letters.h"
#include "spool/files.h"
#include "utils/fdio.h"
#include "utils/text.h"
#include "utils/time.h"

namespace spool {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 256 << 10;
constexpr size_t kReadBatch = 512;  // records decoded per read, at most
constexpr uint64_t kReserveChunk = 256 << 10;
constexpr auto kHeadSaveEvery = std::chrono::milliseconds(100);
constexpr auto kPassingRetryMax = std::chrono::seconds(60);
constexpr uint64_t kNoCut = UINT64_MAX;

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

// The seq of a record at the start of an encoded buffer, and its append time.
int64_t firstMsOf(const std::string& buf) {
  int64_t ms = 0;
  if (buf.size() >= kRecordMin) std::memcpy(&ms, buf.data() + kRecordHeader + 8, 8);
  return ms;
}

class spoolImpl final : public Spool {
 public:
  explicit spoolImpl(Options o) : o_(std::move(o)) {
    if (o_.segmentBytes == 0)
      o_.segmentBytes = std::min(std::clamp<uint64_t>(o_.maxBytes / 16, 64 << 10, 64 << 20),
                                 std::max<uint64_t>(o_.maxBytes / 4, 1));
    if (o_.deadBytes == 0) o_.deadBytes = std::clamp<uint64_t>(o_.maxBytes / 16, 1 << 20, 64 << 20);
    if (o_.maxAttempts == 0) o_.maxAttempts = 1;
    if (o_.readAttempts == 0) o_.readAttempts = 1;
  }
  ~spoolImpl() override { Close(); }

  utils::Result<void> open() {
    std::error_code ec;
    fs::create_directories(o_.dir, ec);
    if (ec) return utils::Fail(fmt::format("spool 目录 {} 无法创建: {}", o_.dir, ec.message()));
    const std::string lockPath = o_.dir + "/lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd_ < 0)
      return utils::Fail(fmt::format("spool 目录 {} 无法打开锁文件: {}", o_.dir, ErrnoText(errno)));
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(lockFd_);
      lockFd_ = -1;
      if (e == EWOULDBLOCK)
        return utils::Fail(fmt::format("spool 目录 {} 正被另一个进程使用", o_.dir));
      return utils::Fail(fmt::format("spool 目录 {} 无法加锁: {}", o_.dir, ErrnoText(e)));
    }
    auto dead = DeadLetters::Open(o_.dir + "/dead", o_.deadBytes);
    if (!dead) return std::unexpected(dead.error());
    dead_.emplace(std::move(*dead));
    if (auto r = recover(); !r) return r;
    worker_ = std::thread([this] { run(); });
    // Named for top -H and for the tests that check it stays idle after a fault.
    pthread_setname_np(worker_.native_handle(), "ravo-spool");
    return {};
  }

  // ---- writing (owner thread) ----

  utils::Result<void> Append(std::span<const std::string> topic,
                             std::string_view payload) override {
    if (closed_) return utils::Fail("spool 已关闭");
    if (topic.size() > kRecordMaxParts) return refuse("spool: topic 段数超过 255");
    for (const auto& p : topic)
      if (p.size() > kRecordMaxPart) return refuse("spool: topic 段长度超过 65535");
    const size_t size = RecordSize(topic, payload);
    if (size - kRecordHeader > kRecordMaxBody || size > o_.maxBytes)
      return refuse(fmt::format("spool 记录过大: {} 字节 (上限 {} 字节)", size, o_.maxBytes));
    // Room first: the oldest segments go (or the record is refused) before it is written.
    while (bytes_.load(std::memory_order_relaxed) + size > o_.maxBytes) {
      if (o_.whenFull == WhenFull::Refuse || !dropOldest(0))
        return refuse(fmt::format("spool 已满: {} 字节 (上限 {} 字节), 拒绝新消息", bytes_.load(),
                                  o_.maxBytes));
    }
    if (!active_ || activeBytes_ + size > o_.segmentBytes ||
        cutActive_.load(std::memory_order_relaxed)) {
      if (auto r = rotate(); !r) return refuse(r.error().Text());
    }
    if (reserve_ && activeBytes_ + size > activeReserved_) {
      if (int e = withRoom([&] { return reserve(activeBytes_ + size); }); e != 0)
        return refuse(
            fmt::format("spool 磁盘空间不足, 拒绝新消息: {}: {}", segs_.back().path, ErrnoText(e)));
    }
    if (!buf_.empty() && (!reserve_ || buf_.size() + size > o_.flushBytes)) Flush();
    const size_t at = buf_.size();
    buf_.resize(at + size);
    const int64_t ms = utils::Time::Now().UnixMillis();
    EncodeRecord(buf_.data() + at, nextSeq_, ms, topic, payload, size);
    if (!reserve_) {
      // Written through: a refusal of the disk reaches this caller.
      if (int e = withRoom([&] { return writeOut(); }); e != 0) {
        buf_.resize(at);
        return refuse(
            fmt::format("spool 写入失败, 拒绝新消息: {}: {}", segs_.back().path, ErrnoText(e)));
      }
    }
    if (head_ == nextSeq_) oldestMs_.store(ms, std::memory_order_relaxed);
    {
      std::lock_guard l(mu_);
      if (segs_.back().bytes == 0) segs_.back().firstMs = ms;
      segs_.back().bytes += size;
    }
    ++nextSeq_;
    nextSeqPub_.store(nextSeq_, std::memory_order_relaxed);
    activeBytes_ += size;
    bytes_.fetch_add(size, std::memory_order_relaxed);
    appended_.fetch_add(1, std::memory_order_relaxed);
    if (!reserve_) written();
    return {};
  }

  void Flush() override {
    if (cutActive_.load(std::memory_order_relaxed) && !buf_.empty()) {
      // Not behind damage: the buffered records start the next segment. Kept buffered when no
      // segment can be made now.
      if (auto r = rotate(); !r) {
        logger::Errorf("{}", r.error().Text());
        return;
      }
    }
    if (buf_.empty() || !active_) return;
    if (int e = withRoom([&] { return writeOut(); }); e != 0)
      loseBuffer(e);
    else
      written();
  }

  // ---- reading and delivery (owner thread) ----

  bool Next(Record& out) override {
    for (;;) {
      std::unique_lock l(mu_);
      if (ready_.empty()) {
        // A reader past everything written has nothing more below writtenSeq_: a gap it left
        // (a cut, a lost write) must not hold the head back.
        const uint64_t done = readerDoneLocked();
        l.unlock();
        if (done > handedSeq_) {
          handedSeq_ = done;
          cursor_ = std::max(cursor_, done);
          handedPub_.store(handedSeq_, std::memory_order_relaxed);
          if (handed_.empty()) advanceHead(handedSeq_);
        }
        return false;
      }
      out = std::move(ready_.front());
      ready_.pop_front();
      readyBytes_ -= out.payload.size();
      const bool wake = ready_.size() == o_.readAheadRecords / 2;
      l.unlock();
      if (wake) cv_.notify_one();
      cursor_ = out.seq + 1;
      if (out.seq < head_) continue;  // delivered or dropped meanwhile
      if (out.seq < handedSeq_) {
        // Read again after a failure: only the records that failed go out again.
        auto it = find(out.seq);
        if (it == handed_.end() || it->state != State::Failed) continue;
        if (it->attempts >= o_.maxAttempts) {
          bury(out, *it);
          continue;
        }
        it->state = State::InFlight;
        out.attempts = it->attempts;
        return true;
      }
      handed_.push_back(Handed{out.seq, out.timeMs, State::InFlight, 0});
      handedSeq_ = out.seq + 1;
      handedPub_.store(handedSeq_, std::memory_order_relaxed);
      return true;
    }
  }

  void Ack(uint64_t seq) override {
    auto it = find(seq);
    if (it == handed_.end() || it->state != State::InFlight) return;
    it->state = State::Done;
    if (it->attempts > 0) refusals_.erase(seq);
    delivered_.fetch_add(1, std::memory_order_relaxed);
    settleFront();
  }

  void Fail(uint64_t seq) override {
    auto it = find(seq);
    if (it == handed_.end() || it->state != State::InFlight) return;
    it->state = State::Failed;
    readAgain(seq);
  }

  void Reject(uint64_t seq, std::string_view why) override {
    auto it = find(seq);
    if (it == handed_.end() || it->state != State::InFlight) return;
    it->state = State::Failed;
    ++it->attempts;
    logger::Warnf("spool 记录被总线拒绝 (第 {} 次, 上限 {} 次): seq={}: {}", it->attempts,
                  o_.maxAttempts, seq, why);
    refusals_[seq] = std::string(why);
    readAgain(seq);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (worker_.joinable()) {
      Flush();
      if (!buf_.empty()) loseBuffer(0);  // no segment could be made behind damage
      {
        std::lock_guard l(mu_);
        stop_ = true;
      }
      cv_.notify_one();
      worker_.join();
    }
    if (active_) Unreserve(active_->fd, activeWritten_, activeReserved_);
    active_.reset();
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
  }

  uint64_t Messages() const override {
    return nextSeqPub_.load(std::memory_order_relaxed) - headPub_.load(std::memory_order_relaxed);
  }
  uint64_t Pending() const override {
    const uint64_t next = nextSeqPub_.load(std::memory_order_relaxed);
    const uint64_t h = handedPub_.load(std::memory_order_relaxed);
    return next > h ? next - h : 0;
  }
  uint64_t Bytes() const override { return bytes_.load(std::memory_order_relaxed); }
  int64_t OldestMs() const override {
    if (Messages() == 0) return 0;
    return oldestMs_.load(std::memory_order_relaxed);
  }
  uint64_t Appended() const override { return appended_.load(std::memory_order_relaxed); }
  uint64_t Delivered() const override { return delivered_.load(std::memory_order_relaxed); }
  uint64_t Dropped() const override { return dropped_.load(std::memory_order_relaxed); }
  uint64_t Refused() const override { return refused_.load(std::memory_order_relaxed); }
  uint64_t Dead() const override { return dead_n_.load(std::memory_order_relaxed); }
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

  utils::Result<void> recover() {
    const uint64_t savedHead = LoadHead(o_.dir);
    std::vector<std::pair<uint64_t, std::string>> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(o_.dir, ec)) {
      if (auto first = ParseSegmentName(e.path().filename().string()))
        found.emplace_back(*first, e.path().string());
    }
    if (ec) return utils::Fail(fmt::format("spool 目录 {} 无法读取: {}", o_.dir, ec.message()));
    std::sort(found.begin(), found.end());
    uint64_t next = savedHead;
    uint64_t cutNext = kNoCut;  // the segment before was cut: the seq after its last good one
    std::string data;
    for (auto& [first, path] : found) {
      Scan s = scan(path, first, data);
      if (cutNext != kNoCut && s.firstSeq > cutNext)
        lost_.fetch_add(s.firstSeq - cutNext, std::memory_order_relaxed);
      cutNext = kNoCut;
      if (s.cut) cutNext = s.any ? s.lastSeq + 1 : s.firstSeq;
      if (s.whole && (s.valid == 0 || s.lastSeq < savedHead)) {
        ::unlink(path.c_str());
        continue;
      }
      segs_.push_back(Segment{s.firstSeq, path, s.valid, s.valid, s.firstMs});
      bytes_.fetch_add(s.valid, std::memory_order_relaxed);
      next = std::max(next, s.lastSeq + 1);
    }
    nextSeq_ = next;
    nextSeqPub_.store(next, std::memory_order_relaxed);
    bufFirstSeq_ = next;
    writtenSeq_ = next;
    head_ = segs_.empty() ? next : std::max(savedHead, segs_.front().first);
    handedSeq_ = head_;
    cursor_ = head_;
    publish();
    if (!segs_.empty()) oldestMs_.store(segs_.front().firstMs, std::memory_order_relaxed);
    writtenPub_.store(next, std::memory_order_relaxed);
    durable_.store(next, std::memory_order_relaxed);
    savedHead_ = savedHead;
    rewindReader(head_);
    if (!segs_.empty())
      logger::Infof("spool 已恢复: 目录={} 消息={} 字节={}", o_.dir, Messages(), Bytes());
    return {};
  }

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
  Scan scan(const std::string& path, uint64_t named, std::string& data) {
    Scan s;
    s.firstSeq = named;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    int err = fd < 0 ? errno : ::fstat(fd, &st) != 0 ? errno : 0;
    ReadOutcome r;
    if (err == 0) {
      data.resize(size_t(st.st_size));
      r = ReadAt(fd, data.data(), data.size(), 0);
      err = r.err;
    }
    if (err != 0) {
      std::error_code ec;
      const uint64_t size = fd >= 0 ? uint64_t(st.st_size) : fs::file_size(path, ec);
      logger::Errorf("spool 段 {} 启动时无法读取: {}; 文件保留原样, 运行中再读", path,
                     ErrnoText(err));
      if (fd >= 0) ::close(fd);
      s.whole = false;
      s.valid = ec ? 0 : size;
      s.lastSeq = named + s.valid / kRecordMin;
      return s;
    }
    SegmentReader reader(std::string_view(data.data(), r.got), r.got);
    Record rec;
    while (reader.Next(&rec)) {
      if (!s.any) {
        s.firstSeq = rec.seq;
        s.firstMs = rec.timeMs;
        s.any = true;
      }
    }
    s.lastSeq = reader.LastSeq();
    s.valid = reader.Offset();
    if (s.valid < uint64_t(st.st_size)) {
      s.cut = true;
      logger::Errorf("spool 段 {} 在 {} 字节处{}, 截去 {} 字节", path, s.valid,
                     StopText(reader.Stopped()), uint64_t(st.st_size) - s.valid);
      if (::ftruncate(fd, off_t(s.valid)) != 0)
        logger::Errorf("spool 段 {} 无法截断: {}", path, ErrnoText(errno));
    }
    ::close(fd);
    return s;
  }

  // ---- writing ----

  std::unexpected<utils::Error> refuse(std::string text) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return utils::Fail(std::move(text));
  }

  // Runs `op` (0 or an errno). A refusal for want of room frees the oldest segment by the
  // whenFull rule and runs it once more.
  template <class Op>
  int withRoom(Op op) {
    int e = op();
    if (e == 0) return 0;
    writeErrors_.fetch_add(1, std::memory_order_relaxed);
    if (NoSpace(e) && o_.whenFull == WhenFull::DropOldest && dropOldest(e)) {
      e = op();
      if (e != 0) writeErrors_.fetch_add(1, std::memory_order_relaxed);
    }
    return e;
  }

  // Reserves the active segment up to at least `want` bytes.
  int reserve(uint64_t want) {
    const uint64_t to = std::max(want, std::min(activeReserved_ + kReserveChunk, o_.segmentBytes));
    const int e = Reserve(active_->fd, activeReserved_, to);
    if (e == 0) {
      activeReserved_ = to;
      return 0;
    }
    if (e == EOPNOTSUPP || e == ENOSYS) {
      reserve_ = false;
      logger::Warnf("spool 目录 {} 的文件系统不能预留空间 (fallocate): 每条记录即时写入", o_.dir);
      return 0;
    }
    return e;
  }

  // Writes the buffer behind the active segment's records; 0 or the errno (the file is then
  // back at its last whole record).
  int writeOut() {
    auto w = utils::WriteAll(active_->fd, buf_);
    if (w.err == 0) return 0;
    // A partial record would end the segment at the next start and take the records written
    // after it along.
    if (::ftruncate(active_->fd, off_t(activeWritten_)) != 0 ||
        ::lseek(active_->fd, off_t(activeWritten_), SEEK_SET) < 0) {
      logger::Errorf("spool 写入失败且无法截回: {}: {}", segs_.back().path, ErrnoText(errno));
    }
    return w.err;
  }

  void written() {
    activeWritten_ += buf_.size();
    buf_.clear();
    bufFirstSeq_ = nextSeq_;
    {
      std::lock_guard l(mu_);
      segs_.back().written = activeWritten_;
      writtenSeq_ = nextSeq_;
      dirty_ = true;
    }
    writtenPub_.store(nextSeq_, std::memory_order_release);
    cv_.notify_one();
  }

  // The buffered records, already answered, cannot be written (`err`; 0: no segment for them).
  void loseBuffer(int err) {
    const uint64_t n = nextSeq_ - bufFirstSeq_;
    logger::Errorf("spool 写入失败, 丢失 {} 条已接受的消息: {}: {}", n, segs_.back().path,
                   err ? ErrnoText(err) : "无法新建段");
    lost_.fetch_add(n, std::memory_order_relaxed);
    bytes_.fetch_sub(buf_.size(), std::memory_order_relaxed);
    activeBytes_ -= std::min<uint64_t>(activeBytes_, buf_.size());
    buf_.clear();
    bufFirstSeq_ = nextSeq_;
    {
      // The records are gone: the spool's seqs stay in order, with a gap the reader passes.
      std::lock_guard l(mu_);
      segs_.back().bytes = segs_.back().written;
      writtenSeq_ = nextSeq_;
    }
    cv_.notify_one();
  }

  // Starts a new segment. Behind damage the buffered records move to it instead of being written
  // into the damaged one.
  utils::Result<void> rotate() {
    const bool cut = cutActive_.exchange(false, std::memory_order_relaxed);
    const bool carry = cut && !buf_.empty();
    if (!carry) Flush();
    const uint64_t first = carry ? bufFirstSeq_ : nextSeq_;
    const std::string path = o_.dir + "/" + SegmentName(first);
    int fd = -1;
    const int e = withRoom([&] {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
      return fd < 0 ? errno : 0;
    });
    if (e != 0) {
      if (cut) cutActive_.store(true, std::memory_order_relaxed);
      return utils::Fail(fmt::format("spool 段 {} 无法创建: {}", path, ErrnoText(e)));
    }
    if (active_) Unreserve(active_->fd, activeWritten_, activeReserved_);
    auto file = std::make_shared<File>(fd, first);
    {
      std::lock_guard l(mu_);
      if (active_ && o_.sync != Sync::None) retired_.push_back(active_);
      if (carry) segs_.back().bytes -= buf_.size();
      // A segment made empty by Ack (everything delivered) is replaced, not kept.
      if (!segs_.empty() && segs_.back().bytes == 0 && segs_.back().path != path) {
        removals_.push_back(segs_.back().path);
        segs_.pop_back();
      }
      segs_.push_back(
          Segment{first, path, carry ? buf_.size() : 0, 0, carry ? firstMsOf(buf_) : 0});
      if (o_.sync != Sync::None) dirDirty_ = true;
      active_ = std::move(file);  // the I/O thread fsyncs it: swapped under the lock
    }
    activeBytes_ = carry ? buf_.size() : 0;
    activeWritten_ = 0;
    activeReserved_ = 0;
    return {};
  }

  // Drops the oldest segment to make room: for maxBytes (err 0; the I/O thread removes the
  // file) or because the disk refused (`err`; removed at once, for the retry). False when only
  // the one being written is left.
  bool dropOldest(int err) {
    std::unique_lock l(mu_);
    if (segs_.empty() || (segs_.size() < 2 && active_)) return false;
    Segment s = segs_.front();
    segs_.pop_front();
    const uint64_t nextFirst = segs_.empty() ? nextSeq_ : segs_.front().first;
    // Nothing may keep its blocks: a pending fsync or the reader's descriptor.
    std::erase_if(retired_, [&](const auto& f) { return f->first == s.first; });
    if (readFile_ && readFile_->first == s.first) readFile_.reset();
    if (err == 0) removals_.push_back(s.path);
    l.unlock();
    if (err != 0) ::unlink(s.path.c_str());
    bytes_.fetch_sub(s.bytes, std::memory_order_relaxed);
    // Records of it that were delivered already, or counted lost with a cut, are not lost here.
    const uint64_t from = std::max(head_, s.first);
    uint64_t lost = nextFirst > from ? nextFirst - from : 0;
    if (s.cutAt != kNoCut) {
      const uint64_t a = std::max(from, s.cutSeq), b = std::min(nextFirst, s.lostTo);
      if (b > a) lost -= b - a;
    }
    dropped_.fetch_add(lost, std::memory_order_relaxed);
    if (err == 0) {
      logger::Errorf("spool 已满 (上限 {} 字节): 丢弃最早的段 {}, {} 条消息", o_.maxBytes, s.path,
                     lost);
    } else {
      logger::Errorf("spool 磁盘空间不足 ({}): 丢弃最早的段 {}, {} 条消息", ErrnoText(err), s.path,
                     lost);
    }
    if (nextFirst > head_) {
      // What was handed out from it and not yet delivered is forgotten.
      while (!handed_.empty() && handed_.front().seq < nextFirst) {
        if (handed_.front().attempts > 0) refusals_.erase(handed_.front().seq);
        handed_.pop_front();
      }
      handedSeq_ = std::max(handedSeq_, nextFirst);
      cursor_ = std::max(cursor_, nextFirst);
      head_ = nextFirst;
      if (handed_.empty() && handedSeq_ == nextFirst) rewindReader(nextFirst);
      publish();
    }
    cv_.notify_one();
    return true;
  }

  void advanceHead(uint64_t h) {
    if (h <= head_) return;
    head_ = h;
    {
      std::lock_guard l(mu_);
      // Segments wholly delivered go; the one being written stays until the spool is empty.
      while (segs_.size() > 1 && segs_[1].first <= head_) {
        bytes_.fetch_sub(segs_.front().bytes, std::memory_order_relaxed);
        removals_.push_back(segs_.front().path);
        segs_.pop_front();
      }
      if (segs_.size() == 1 && head_ >= nextSeq_ && buf_.empty()) {
        // Everything delivered: the last segment goes too; the next record starts a new one.
        bytes_.fetch_sub(segs_.front().bytes, std::memory_order_relaxed);
        removals_.push_back(segs_.front().path);
        segs_.pop_front();
        if (active_ && o_.sync != Sync::None) retired_.push_back(active_);
        active_.reset();
        activeBytes_ = activeWritten_ = activeReserved_ = 0;
        cutActive_.store(false, std::memory_order_relaxed);
      }
    }
    publish();
    cv_.notify_one();
  }

  void publish() {
    headPub_.store(head_, std::memory_order_relaxed);
    handedPub_.store(std::max(handedSeq_, head_), std::memory_order_relaxed);
    int64_t ms = 0;
    if (!handed_.empty()) {
      ms = handed_.front().ms;
    } else {
      std::lock_guard l(mu_);
      if (!ready_.empty() && ready_.front().seq == head_)
        ms = ready_.front().timeMs;
      else if (!segs_.empty())
        ms = segs_.front().firstMs;
    }
    oldestMs_.store(ms, std::memory_order_relaxed);
  }

  // ---- delivery ----

  std::deque<Handed>::iterator find(uint64_t seq) {
    auto it = std::lower_bound(handed_.begin(), handed_.end(), seq,
                               [](const Handed& h, uint64_t s) { return h.seq < s; });
    return it != handed_.end() && it->seq == seq ? it : handed_.end();
  }

  // The delivered (or buried) front leaves; the head follows.
  void settleFront() {
    while (!handed_.empty() && handed_.front().state == State::Done) handed_.pop_front();
    advanceHead(handed_.empty() ? handedSeq_ : handed_.front().seq);
  }

  // The record `seq` goes out again: the reader goes back to it unless it is still ahead.
  void readAgain(uint64_t seq) {
    if (seq >= cursor_) return;
    cursor_ = seq;
    rewindReader(seq);
  }

  // The record was refused maxAttempts times: it leaves the replay for dead/.
  void bury(const Record& r, Handed& h) {
    h.state = State::Done;
    std::string why;
    if (auto it = refusals_.find(r.seq); it != refusals_.end()) {
      why = std::move(it->second);
      refusals_.erase(it);
    }
    dead_n_.fetch_add(1, std::memory_order_relaxed);
    auto put = dead_->Put(r);
    const std::string topic = fmt::format("{}", fmt::join(r.topic, "/"));
    if (put) {
      logger::Errorf("spool 记录被总线拒绝 {} 次, 移入死信: seq={} topic={} 文件={}: {}",
                     h.attempts, r.seq, topic, *put, why);
      if (o_.sync != Sync::None) {
        std::lock_guard l(mu_);
        retired_.push_back(dead_->Current());
        dirty_ = true;
      }
    } else {
      logger::Errorf("spool 记录被总线拒绝 {} 次, 移出回放, 但无法写入死信: seq={} topic={} {}: {}",
                     h.attempts, r.seq, topic, put.error().Text(), why);
    }
    settleFront();
  }

  // ---- reading (positions shared with the I/O thread) ----

  void rewindReader(uint64_t seq) {
    std::lock_guard l(mu_);
    ready_.clear();
    readyBytes_ = 0;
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

  // Under mu_: every seq below the result was read ahead or cut (0: the reader is not past
  // everything written).
  uint64_t readerDoneLocked() const {
    for (const auto& s : segs_) {
      if (s.first < readSeg_) continue;
      const uint64_t from = s.first == readSeg_ ? readOff_ : 0;
      if (s.readable() > from) return 0;
    }
    return writtenSeq_;
  }

  // ---- the I/O thread ----

  void run() {
    auto nextSync = SteadyClock::now() + o_.syncInterval;
    auto nextHead = SteadyClock::now() + kHeadSaveEvery;
    std::unique_lock l(mu_);
    for (;;) {
      auto until = std::min(nextHead, o_.sync == Sync::Interval ? nextSync : nextHead);
      if (retryAt_) until = std::min(until, *retryAt_);
      cv_.wait_until(l, until, [&] {
        return stop_ || readable() || !removals_.empty() || (o_.sync == Sync::Always && dirty_);
      });
      const bool stopping = stop_;
      const auto now = SteadyClock::now();
      std::vector<std::string> rm;
      rm.swap(removals_);
      const bool syncNow = o_.sync != Sync::None && dirty_ &&
                           (o_.sync == Sync::Always || now >= nextSync || stopping);
      std::vector<std::shared_ptr<File>> files;
      uint64_t syncedSeq = 0;
      bool dirSync = false;
      if (syncNow) {
        files.swap(retired_);
        if (active_) files.push_back(active_);
        syncedSeq = writtenSeq_;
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

  // fsyncs the files written since the last time. A failure stops the durable position below
  // what they hold until it is delivered: the kernel may have dropped those pages.
  void syncFiles(const std::vector<std::shared_ptr<File>>& files, bool dir, uint64_t syncedSeq) {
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

  // Under mu_: the reader has room, may try now, and something written is ahead of it.
  bool readable() const {
    if (ready_.size() >= o_.readAheadRecords || readyBytes_ >= o_.readAheadBytes) return false;
    if (retryAt_ && SteadyClock::now() < *retryAt_) return false;
    for (const auto& s : segs_) {
      if (s.first < readSeg_) continue;
      const uint64_t from = s.first == readSeg_ ? readOff_ : 0;
      if (s.readable() > from) return true;
    }
    return false;
  }

  // Under mu_: the segment with records ahead of the reader, which moves to it; null when none.
  Segment* readPosition() {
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

  Segment* segmentAt(uint64_t first) {
    for (auto& s : segs_)
      if (s.first == first) return &s;
    return nullptr;
  }

  // Under mu_: counts the records of a cut segment lost up to `to`.
  uint64_t settleCut(Segment& s, uint64_t to) {
    if (to <= s.lostTo) return 0;
    const uint64_t n = to - s.lostTo;
    s.lostTo = to;
    lost_.fetch_add(n, std::memory_order_relaxed);
    return n;
  }

  // Under mu_: nothing of `s` from `at` on is read again; the reader goes on with the next
  // segment, and the writer starts a new one when `s` is the one it writes.
  void cut(Segment& s, uint64_t at, std::string_view why) {
    s.cutAt = at;
    s.cutSeq = s.lostTo = readLast_ ? *readLast_ + 1 : s.first;
    const bool last = &s == &segs_.back();
    const uint64_t n = settleCut(s, last ? writtenSeq_ : nextOf(s));
    if (last) cutActive_.store(true, std::memory_order_relaxed);
    readOff_ = at;
    readFile_.reset();
    readFailures_ = 0;
    retryAt_.reset();
    logger::Errorf("spool 段 {} 在 {} 字节处{}, 截去其余 {} 字节, {} 条消息", s.path, at, why,
                   s.written > at ? s.written - at : 0, n);
  }

  uint64_t nextOf(const Segment& s) const {
    for (const auto& t : segs_)
      if (t.first > s.first) return t.first;
    return writtenSeq_;
  }

  // A failed open or read of the segment at the read position: tried again later, or given up.
  void readFailed(Segment& s, int err) {
    ++readFailures_;
    const auto now = SteadyClock::now();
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

  // Under mu_ (released while the file is read).
  void readAhead(std::unique_lock<std::mutex>& l) {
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
      if (err == 0 && (stop == SegmentReader::Stop::Torn || stop == SegmentReader::Stop::Corrupt)) {
        cut(*s, readOff_, StopText(stop));
      } else if (err == 0 && used == 0) {
        // Nothing to read where something was written: the file lost its end.
        cut(*s, readOff_, "文件比写入的短");
      }
    }
  }

  Options o_;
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
  std::atomic<uint64_t> appended_{0}, delivered_{0}, dropped_{0}, refused_{0}, dead_n_{0}, lost_{0},
      writeErrors_{0}, syncErrors_{0};
  std::atomic<uint64_t> writtenPub_{0}, durable_{0};
};

}  // namespace

utils::Result<Sync> ParseSync(std::string_view s) {
  if (utils::EqualFold(s, "none")) return Sync::None;
  if (utils::EqualFold(s, "interval")) return Sync::Interval;
  if (utils::EqualFold(s, "always")) return Sync::Always;
  return utils::Fail(fmt::format("mq.spool.sync: none, interval 或 always, 不是 {}", s));
}

utils::Result<WhenFull> ParseWhenFull(std::string_view s) {
  if (utils::EqualFold(s, "dropOldest")) return WhenFull::DropOldest;
  if (utils::EqualFold(s, "refuse")) return WhenFull::Refuse;
  return utils::Fail(fmt::format("mq.spool.whenFull: dropOldest 或 refuse, 不是 {}", s));
}

utils::Result<std::unique_ptr<Spool>> Spool::Open(const Options& opts) {
  if (opts.dir.empty()) return utils::Fail("spool 目录为空");
  auto s = std::make_unique<spoolImpl>(opts);
  if (auto r = s->open(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Spool>(std::move(s));
}

}  // namespace spool
