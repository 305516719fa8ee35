#include "spool/spool.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "logger/logger.h"
#include "spool/spool_impl.h"
#include "utils/fdio.h"
#include "utils/text.h"
#include "utils/time.h"

namespace spool {

namespace fs = std::filesystem;

namespace {

// The append time of the record at the start of an encoded buffer.
int64_t firstMsOf(const std::string& buf) {
  int64_t ms = 0;
  if (buf.size() >= kRecordMin) std::memcpy(&ms, buf.data() + kRecordHeader + 8, 8);
  return ms;
}

}  // namespace

utils::Result<void> SpoolImpl::open() {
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

utils::Result<void> SpoolImpl::Append(std::span<const std::string> topic,
                                      std::string_view payload) {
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

void SpoolImpl::Flush() {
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

bool SpoolImpl::Next(Record& out) {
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

void SpoolImpl::Ack(uint64_t seq) {
  auto it = find(seq);
  if (it == handed_.end() || it->state != State::InFlight) return;
  it->state = State::Done;
  if (it->attempts > 0) refusals_.erase(seq);
  delivered_.fetch_add(1, std::memory_order_relaxed);
  settleFront();
}

void SpoolImpl::Fail(uint64_t seq) {
  auto it = find(seq);
  if (it == handed_.end() || it->state != State::InFlight) return;
  it->state = State::Failed;
  readAgain(seq);
}

void SpoolImpl::Reject(uint64_t seq, std::string_view why) {
  auto it = find(seq);
  if (it == handed_.end() || it->state != State::InFlight) return;
  it->state = State::Failed;
  ++it->attempts;
  logger::Warnf("spool 记录被总线拒绝 (第 {} 次, 上限 {} 次): seq={}: {}", it->attempts,
                o_.maxAttempts, seq, why);
  refusals_[seq] = std::string(why);
  readAgain(seq);
}

void SpoolImpl::Close() {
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

uint64_t SpoolImpl::Messages() const {
  return nextSeqPub_.load(std::memory_order_relaxed) - headPub_.load(std::memory_order_relaxed);
}

uint64_t SpoolImpl::Pending() const {
  const uint64_t next = nextSeqPub_.load(std::memory_order_relaxed);
  const uint64_t h = handedPub_.load(std::memory_order_relaxed);
  return next > h ? next - h : 0;
}

int64_t SpoolImpl::OldestMs() const {
  if (Messages() == 0) return 0;
  return oldestMs_.load(std::memory_order_relaxed);
}

utils::Result<void> SpoolImpl::recover() {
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

SpoolImpl::Scan SpoolImpl::scan(const std::string& path, uint64_t named, std::string& data) {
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
  if (err != 0 || r.got < size_t(st.st_size)) {
    // Never cut what could not be read: the file stays as it is.
    std::error_code ec;
    const uint64_t size = fd >= 0 ? uint64_t(st.st_size) : fs::file_size(path, ec);
    logger::Errorf("spool 段 {} 启动时无法读取 ({} / {} 字节): {}; 文件保留原样, 运行中再读", path,
                   r.got, size, err ? ErrnoText(err) : "读取不全");
    if (fd >= 0) ::close(fd);
    s.whole = false;
    // Of unknown size: one record's worth at least, so that the reader tries it (and counts what
    // it gives up).
    s.valid = ec ? kRecordMin : size;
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

int SpoolImpl::reserve(uint64_t want) {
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

int SpoolImpl::writeOut() {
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

void SpoolImpl::written() {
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

void SpoolImpl::loseBuffer(int err) {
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

utils::Result<void> SpoolImpl::rotate() {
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
    segs_.push_back(Segment{first, path, carry ? buf_.size() : 0, 0, carry ? firstMsOf(buf_) : 0});
    if (o_.sync != Sync::None) dirDirty_ = true;
    active_ = std::move(file);  // the I/O thread fsyncs it: swapped under the lock
  }
  activeBytes_ = carry ? buf_.size() : 0;
  activeWritten_ = 0;
  activeReserved_ = 0;
  return {};
}

bool SpoolImpl::dropOldest(int err) {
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
  // Cut to nothing first: the I/O thread may be fsyncing the file and the reader may hold it
  // open, and an unlinked file keeps its blocks until the last descriptor closes. The retry
  // needs the room now, not after them (else the drop frees nothing and the publication is
  // refused in spite of it).
  if (err != 0) {
    (void)::truncate(s.path.c_str(), 0);
    ::unlink(s.path.c_str());
  }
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
    // The reader is not sent back: it goes on from where it is (Next skips what it read of the
    // dropped segment), and does not reopen the next oldest segment, the next to be dropped
    // while the disk is full, whose room its descriptor would then keep.
    publish();
  }
  cv_.notify_one();
  return true;
}

void SpoolImpl::advanceHead(uint64_t h) {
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

void SpoolImpl::publish() {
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

std::deque<SpoolImpl::Handed>::iterator SpoolImpl::find(uint64_t seq) {
  auto it = std::lower_bound(handed_.begin(), handed_.end(), seq,
                             [](const Handed& h, uint64_t s) { return h.seq < s; });
  return it != handed_.end() && it->seq == seq ? it : handed_.end();
}

void SpoolImpl::settleFront() {
  while (!handed_.empty() && handed_.front().state == State::Done) handed_.pop_front();
  advanceHead(handed_.empty() ? handedSeq_ : handed_.front().seq);
}

void SpoolImpl::readAgain(uint64_t seq) {
  if (seq >= cursor_) return;
  cursor_ = seq;
  rewindReader(seq);
}

void SpoolImpl::bury(const Record& r, Handed& h) {
  h.state = State::Done;
  std::string why;
  if (auto it = refusals_.find(r.seq); it != refusals_.end()) {
    why = std::move(it->second);
    refusals_.erase(it);
  }
  buried_.fetch_add(1, std::memory_order_relaxed);
  auto put = dead_->Put(r);
  const std::string topic = fmt::format("{}", fmt::join(r.topic, "/"));
  if (put) {
    logger::Errorf("spool 记录被总线拒绝 {} 次, 移入死信: seq={} topic={} 文件={}: {}", h.attempts,
                   r.seq, topic, *put, why);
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
  auto s = std::make_unique<SpoolImpl>(opts);
  if (auto r = s->open(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Spool>(std::move(s));
}

}  // namespace spool
