#include "spool/spool.h"

#include <fcntl.h>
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
#include <thread>

#include "logger/logger.h"
#include "utils/fdio.h"
#include "utils/text.h"
#include "utils/time.h"

namespace spool {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeader = 8;             // u32 length, u32 CRC32C
constexpr size_t kBodyFixed = 8 + 8 + 1;  // seq, time, part count
// The largest body: an MQTT payload (256 MiB) plus the topic.
constexpr size_t kMaxBody = size_t{256} << 20 | 0xffffff;
constexpr size_t kReadChunk = 256 << 10;
constexpr auto kHeadSaveEvery = std::chrono::milliseconds(100);

std::string errnoText(int e) { return std::strerror(e); }

void put32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(char* p, uint64_t v) { std::memcpy(p, &v, 8); }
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
uint16_t get16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// ---- CRC32C ----

struct Table {
  uint32_t t[8][256];
  Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
};

uint32_t crcTable(uint32_t crc, const unsigned char* p, size_t n) {
  static const Table tab;
  const auto& t = tab.t;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v ^= crc;
    crc = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^ t[4][(v >> 24) & 0xff] ^
          t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^ t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crcHw(uint32_t crc, const unsigned char* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = uint32_t(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}
const bool kHasHw = __builtin_cpu_supports("sse4.2");
#endif

// ---- records ----

enum class Decoded { Ok, Incomplete, Corrupt };

size_t recordSize(std::span<const std::string> topic, std::string_view payload) {
  size_t n = kHeader + kBodyFixed + payload.size();
  for (const auto& p : topic) n += 2 + p.size();
  return n;
}

void encode(char* p, uint64_t seq, int64_t ms, std::span<const std::string> topic,
            std::string_view payload, size_t size) {
  const uint32_t body = uint32_t(size - kHeader);
  put32(p, body);
  char* b = p + kHeader;
  put64(b, seq);
  put64(b + 8, uint64_t(ms));
  b[16] = char(topic.size());
  char* w = b + kBodyFixed;
  for (const auto& part : topic) {
    uint16_t len = uint16_t(part.size());
    std::memcpy(w, &len, 2);
    std::memcpy(w + 2, part.data(), part.size());
    w += 2 + part.size();
  }
  std::memcpy(w, payload.data(), payload.size());
  uint32_t crc = Crc32c(0, p, 4);
  put32(p + 4, Crc32c(crc, b, body));
}

// Reads one record at p (avail bytes); `size` gets its length. `out` may be null (checking only).
Decoded decode(const char* p, size_t avail, size_t& size, Record* out) {
  if (avail < kHeader) return Decoded::Incomplete;
  const uint32_t body = get32(p);
  if (body < kBodyFixed || body > kMaxBody) return Decoded::Corrupt;
  if (avail - kHeader < body) return Decoded::Incomplete;
  const char* b = p + kHeader;
  if (Crc32c(Crc32c(0, p, 4), b, body) != get32(p + 4)) return Decoded::Corrupt;
  size = kHeader + body;
  const size_t parts = static_cast<unsigned char>(b[16]);
  const char* r = b + kBodyFixed;
  const char* end = b + body;
  if (out) {
    out->seq = get64(b);
    out->timeMs = int64_t(get64(b + 8));
    out->topic.resize(parts);
  }
  for (size_t i = 0; i < parts; ++i) {
    if (end - r < 2) return Decoded::Corrupt;
    const uint16_t len = get16(r);
    if (size_t(end - r - 2) < len) return Decoded::Corrupt;
    if (out) out->topic[i].assign(r + 2, len);
    r += 2 + len;
  }
  if (out) out->payload.assign(r, size_t(end - r));
  return Decoded::Ok;
}

std::string segName(uint64_t first) { return fmt::format("{:020}.seg", first); }

// An open file shared by the writer and the I/O thread (which fsyncs it after a rotation).
struct File {
  int fd = -1;
  explicit File(int f) : fd(f) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

struct Segment {
  uint64_t first = 0;  // seq of its first record
  std::string path;
  uint64_t bytes = 0;    // in the file, or buffered for it (the active segment)
  uint64_t written = 0;  // in the file (readable)
  int64_t firstMs = 0;
};

utils::Result<void> saveHead(const std::string& dir, uint64_t head) {
  char buf[12];
  put64(buf, head);
  put32(buf + 8, Crc32c(0, buf, 8));
  const std::string tmp = dir + "/head.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return utils::Fail(fmt::format("{}: {}", tmp, errnoText(errno)));
  auto w = utils::WriteAll(fd, std::string_view(buf, sizeof buf));
  ::close(fd);
  if (w.err) return utils::Fail(fmt::format("{}: {}", tmp, errnoText(w.err)));
  if (::rename(tmp.c_str(), (dir + "/head").c_str()) != 0)
    return utils::Fail(fmt::format("{}/head: {}", dir, errnoText(errno)));
  return {};
}

uint64_t loadHead(const std::string& dir) {
  int fd = ::open((dir + "/head").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[12];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n != ssize_t(sizeof buf) || Crc32c(0, buf, 8) != get32(buf + 8)) return 0;
  return get64(buf);
}

class spoolImpl final : public Spool {
 public:
  explicit spoolImpl(Options o) : o_(std::move(o)) {
    if (o_.segmentBytes == 0)
      o_.segmentBytes = std::min(std::clamp<uint64_t>(o_.maxBytes / 16, 64 << 10, 64 << 20),
                                 std::max<uint64_t>(o_.maxBytes / 4, 1));
  }
  ~spoolImpl() override { Close(); }

  utils::Result<void> open() {
    std::error_code ec;
    fs::create_directories(o_.dir, ec);
    if (ec) return utils::Fail(fmt::format("spool 目录 {} 无法创建: {}", o_.dir, ec.message()));
    const std::string lockPath = o_.dir + "/lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd_ < 0)
      return utils::Fail(fmt::format("spool 目录 {} 无法打开锁文件: {}", o_.dir, errnoText(errno)));
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(lockFd_);
      lockFd_ = -1;
      if (e == EWOULDBLOCK)
        return utils::Fail(fmt::format("spool 目录 {} 正被另一个进程使用", o_.dir));
      return utils::Fail(fmt::format("spool 目录 {} 无法加锁: {}", o_.dir, errnoText(e)));
    }
    if (auto r = recover(); !r) return r;
    worker_ = std::thread([this] { run(); });
    return {};
  }

  utils::Result<void> Append(std::span<const std::string> topic,
                             std::string_view payload) override {
    if (closed_) return utils::Fail("spool 已关闭");
    if (topic.size() > 255) return utils::Fail("spool: topic 段数超过 255");
    for (const auto& p : topic)
      if (p.size() > 65535) return utils::Fail("spool: topic 段长度超过 65535");
    const size_t size = recordSize(topic, payload);
    if (size - kHeader > kMaxBody || size > o_.maxBytes) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return utils::Fail(fmt::format("spool 记录过大: {} 字节 (上限 {} 字节)", size, o_.maxBytes));
    }
    // Room first: the oldest segments go (or the record is refused) before it is written.
    while (bytes_.load(std::memory_order_relaxed) + size > o_.maxBytes) {
      if (o_.whenFull == WhenFull::Refuse || !dropOldest()) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return utils::Fail(fmt::format("spool 已满: {} 字节 (上限 {} 字节), 拒绝新消息",
                                       bytes_.load(), o_.maxBytes));
      }
    }
    if (!active_ || activeBytes_ + size > o_.segmentBytes) {
      if (auto r = rotate(); !r) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return r;
      }
    }
    const size_t at = buf_.size();
    buf_.resize(at + size);
    const int64_t ms = utils::Time::Now().UnixMillis();
    encode(buf_.data() + at, nextSeq_, ms, topic, payload, size);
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
    if (buf_.size() >= o_.flushBytes) Flush();
    return {};
  }

  void Flush() override {
    if (buf_.empty() || !active_) return;
    auto w = utils::WriteAll(active_->fd, buf_);
    if (w.err) {
      // The file goes back to its last whole record: a partial one would end the segment at the
      // next start and take the records written after it along.
      const uint64_t lost = nextSeq_ - bufFirstSeq_;
      if (::ftruncate(active_->fd, off_t(activeWritten_)) != 0 ||
          ::lseek(active_->fd, off_t(activeWritten_), SEEK_SET) < 0) {
        logger::Errorf("spool 写入失败且无法截回: {}: {}", segs_.back().path, errnoText(errno));
      }
      logger::Errorf("spool 写入失败, 丢弃 {} 条消息: {}: {}", lost, segs_.back().path,
                     errnoText(w.err));
      dropped_.fetch_add(lost, std::memory_order_relaxed);
      bytes_.fetch_sub(buf_.size(), std::memory_order_relaxed);
      activeBytes_ -= buf_.size();
      {
        std::lock_guard l(mu_);
        segs_.back().bytes = activeWritten_;
      }
      buf_.clear();
      // The records are gone: the spool's seqs stay in order, with a gap.
      bufFirstSeq_ = nextSeq_;
      return;
    }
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

  bool Next(Record& out) override {
    std::unique_lock l(mu_);
    if (ready_.empty()) return false;
    out = std::move(ready_.front());
    ready_.pop_front();
    readyBytes_ -= out.payload.size();
    const bool wake = ready_.size() == o_.readAheadRecords / 2;
    l.unlock();
    if (wake) cv_.notify_one();
    if (out.seq < head_) return Next(out);  // dropped meanwhile
    handed_.push_back(Handed{out.seq, out.timeMs, false});
    handedSeq_ = out.seq + 1;
    handedPub_.store(handedSeq_, std::memory_order_relaxed);
    return true;
  }

  void Ack(uint64_t seq) override {
    auto it = std::lower_bound(handed_.begin(), handed_.end(), seq,
                               [](const Handed& h, uint64_t s) { return h.seq < s; });
    if (it == handed_.end() || it->seq != seq || it->acked) return;
    it->acked = true;
    delivered_.fetch_add(1, std::memory_order_relaxed);
    while (!handed_.empty() && handed_.front().acked) handed_.pop_front();
    advanceHead(handed_.empty() ? handedSeq_ : handed_.front().seq);
  }

  void Fail(uint64_t seq) override {
    if (handed_.empty() || seq < handed_.front().seq) return;  // already sent again
    handed_.clear();
    handedSeq_ = head_;
    rewindReader(head_);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (worker_.joinable()) {
      Flush();
      {
        std::lock_guard l(mu_);
        stop_ = true;
      }
      cv_.notify_one();
      worker_.join();
    }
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
  uint64_t WrittenSeq() const override { return writtenPub_.load(std::memory_order_acquire); }
  uint64_t DurableSeq() const override { return durable_.load(std::memory_order_acquire); }

 private:
  struct Handed {
    uint64_t seq;
    int64_t ms;
    bool acked;
  };

  // ---- start-up ----

  utils::Result<void> recover() {
    const uint64_t savedHead = loadHead(o_.dir);
    std::vector<std::pair<uint64_t, std::string>> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(o_.dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.size() != 24 || !name.ends_with(".seg")) continue;
      uint64_t first = 0;
      bool digits = true;
      for (size_t i = 0; i < 20; ++i) {
        if (name[i] < '0' || name[i] > '9') digits = false;
        first = first * 10 + uint64_t(name[i] - '0');
      }
      if (digits) found.emplace_back(first, e.path().string());
    }
    if (ec) return utils::Fail(fmt::format("spool 目录 {} 无法读取: {}", o_.dir, ec.message()));
    std::sort(found.begin(), found.end());
    uint64_t next = savedHead;
    std::string data;
    for (auto& [first, path] : found) {
      auto scanned = scan(path, data);
      if (!scanned) return utils::Fail(scanned.error());
      auto [valid, firstSeq, lastSeq, firstMs] = *scanned;
      if (valid == 0 || lastSeq < savedHead) {
        ::unlink(path.c_str());
        continue;
      }
      segs_.push_back(Segment{firstSeq, path, valid, valid, firstMs});
      bytes_.fetch_add(valid, std::memory_order_relaxed);
      next = std::max(next, lastSeq + 1);
    }
    nextSeq_ = next;
    nextSeqPub_.store(next, std::memory_order_relaxed);
    bufFirstSeq_ = next;
    writtenSeq_ = next;
    head_ = segs_.empty() ? next : std::max(savedHead, segs_.front().first);
    handedSeq_ = head_;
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
    uint64_t valid, firstSeq, lastSeq;
    int64_t firstMs;
  };

  // Reads a segment through and cuts it after its last whole, intact record.
  utils::Result<Scan> scan(const std::string& path, std::string& data) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return utils::Fail(fmt::format("spool 段 {} 无法打开: {}", path, errnoText(errno)));
    struct stat st {};
    ::fstat(fd, &st);
    data.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::pread(fd, data.data() + got, data.size() - got, off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    Scan s{0, 0, 0, 0};
    Record r;
    bool any = false;
    size_t off = 0;
    Decoded d = Decoded::Ok;
    while (off < got) {
      size_t size = 0;
      d = decode(data.data() + off, got - off, size, &r);
      if (d != Decoded::Ok) break;
      if (any && r.seq <= s.lastSeq) {
        d = Decoded::Corrupt;  // seqs only grow: an old record here is garbage
        break;
      }
      if (!any) {
        s.firstSeq = r.seq;
        s.firstMs = r.timeMs;
        any = true;
      }
      s.lastSeq = r.seq;
      off += size;
    }
    s.valid = off;
    if (off < size_t(st.st_size)) {
      logger::Errorf("spool 段 {} 在 {} 字节处{}, 截去 {} 字节", path, off,
                     d == Decoded::Incomplete ? "有不完整的记录" : "有损坏的记录",
                     uint64_t(st.st_size) - off);
      if (::ftruncate(fd, off_t(off)) != 0)
        logger::Errorf("spool 段 {} 无法截断: {}", path, errnoText(errno));
    }
    ::close(fd);
    return s;
  }

  // ---- writing ----

  utils::Result<void> rotate() {
    Flush();
    const std::string path = o_.dir + "/" + segName(nextSeq_);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return utils::Fail(fmt::format("spool 段 {} 无法创建: {}", path, errnoText(errno)));
    auto file = std::make_shared<File>(fd);
    {
      std::lock_guard l(mu_);
      if (active_ && o_.sync != Sync::None) retired_.push_back(active_);
      // A segment made empty by Ack (everything delivered) is replaced, not kept.
      if (!segs_.empty() && segs_.back().bytes == 0) {
        removals_.push_back(segs_.back().path);
        segs_.pop_back();
      }
      segs_.push_back(Segment{nextSeq_, path, 0, 0, 0});
      if (o_.sync != Sync::None) dirDirty_ = true;
      active_ = std::move(file);  // the I/O thread fsyncs it: swapped under the lock
    }
    activeBytes_ = 0;
    activeWritten_ = 0;
    return {};
  }

  // Drops the oldest segment to make room; false when only the one being written is left.
  bool dropOldest() {
    std::unique_lock l(mu_);
    if (segs_.size() < 2 && active_) return false;
    if (segs_.empty()) return false;
    Segment s = segs_.front();
    segs_.pop_front();
    const uint64_t nextFirst = segs_.empty() ? nextSeq_ : segs_.front().first;
    removals_.push_back(s.path);
    l.unlock();
    bytes_.fetch_sub(s.bytes, std::memory_order_relaxed);
    // Records of it that were delivered already are not lost.
    const uint64_t lost = nextFirst > head_ ? nextFirst - std::max(head_, s.first) : 0;
    dropped_.fetch_add(lost, std::memory_order_relaxed);
    logger::Errorf("spool 已满 (上限 {} 字节): 丢弃最早的段 {}, {} 条消息", o_.maxBytes, s.path,
                   lost);
    if (nextFirst > head_) {
      // What was handed out from it and not yet delivered is forgotten.
      while (!handed_.empty() && handed_.front().seq < nextFirst) handed_.pop_front();
      handedSeq_ = std::max(handedSeq_, nextFirst);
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
        activeBytes_ = activeWritten_ = 0;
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

  // ---- reading (positions shared with the I/O thread) ----

  void rewindReader(uint64_t seq) {
    std::lock_guard l(mu_);
    ready_.clear();
    readyBytes_ = 0;
    ++readGen_;
    readSkipBelow_ = seq;
    readSeg_ = 0;
    readOff_ = 0;
    for (const auto& s : segs_)
      if (s.first <= seq) readSeg_ = s.first;
    if (segs_.empty() || segs_.front().first > seq)
      readSeg_ = segs_.empty() ? 0 : segs_.front().first;
    readFile_.reset();
    cv_.notify_one();
  }

  // ---- the I/O thread ----

  void run() {
    auto nextSync = std::chrono::steady_clock::now() + o_.syncInterval;
    auto nextHead = std::chrono::steady_clock::now() + kHeadSaveEvery;
    std::unique_lock l(mu_);
    for (;;) {
      auto wantRead = [&] { return readable(); };
      auto until = std::min(nextHead, o_.sync == Sync::Interval ? nextSync : nextHead);
      cv_.wait_until(l, until, [&] {
        return stop_ || wantRead() || !removals_.empty() || (o_.sync == Sync::Always && dirty_);
      });
      const bool stopping = stop_;
      const auto now = std::chrono::steady_clock::now();
      // Removals.
      std::vector<std::string> rm;
      rm.swap(removals_);
      // fsync.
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
      if (syncNow) {
        for (const auto& f : files) ::fdatasync(f->fd);
        if (dirSync) syncDir();
        durable_.store(syncedSeq, std::memory_order_release);
      }
      if (now >= nextHead || stopping) {
        nextHead = now + kHeadSaveEvery;
        const uint64_t h = headPub_.load(std::memory_order_relaxed);
        if (h != savedHead_) {
          if (auto r = saveHead(o_.dir, h); !r) {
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

  void syncDir() {
    int fd = ::open(o_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  }

  // Under mu_: the reader has room and something written is ahead of it.
  bool readable() const {
    if (ready_.size() >= o_.readAheadRecords || readyBytes_ >= o_.readAheadBytes) return false;
    for (const auto& s : segs_) {
      if (s.first < readSeg_) continue;
      if (s.first > readSeg_) return s.written > 0;
      if (s.written > readOff_) return true;
    }
    return false;
  }

  // Under mu_ (released while the file is read).
  void readAhead(std::unique_lock<std::mutex>& l) {
    while (readable()) {
      // Find the segment at the read position, or the next one.
      const Segment* seg = nullptr;
      for (const auto& s : segs_) {
        if (s.first < readSeg_) continue;
        if (s.first > readSeg_) {
          readSeg_ = s.first;
          readOff_ = 0;
          readFile_.reset();
        }
        if (s.written > readOff_) {
          seg = &s;
          break;
        }
      }
      if (!seg) return;
      const uint64_t gen = readGen_;
      const uint64_t off = readOff_;
      const uint64_t end = seg->written;
      const std::string path = seg->path;
      std::shared_ptr<File> f = readFile_;
      l.unlock();
      if (!f) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) f = std::make_shared<File>(fd);
      }
      std::vector<Record> got;
      size_t used = 0;
      size_t gotBytes = 0;
      bool bad = !f;
      if (f) {
        size_t want = size_t(std::min<uint64_t>(end - off, kReadChunk));
        rbuf_.resize(want);
        ssize_t n = ::pread(f->fd, rbuf_.data(), want, off_t(off));
        if (n < 8) {
          bad = true;
        } else {
          size_t len = get32(rbuf_.data()) + kHeader;
          if (len > size_t(n) && len <= end - off) {
            // One record larger than the chunk.
            rbuf_.resize(len);
            n = ::pread(f->fd, rbuf_.data(), len, off_t(off));
          }
          while (used < size_t(n) && got.size() < 512) {
            Record r;
            size_t size = 0;
            Decoded d = decode(rbuf_.data() + used, size_t(n) - used, size, &r);
            if (d == Decoded::Incomplete) break;
            if (d == Decoded::Corrupt) {
              bad = true;
              break;
            }
            used += size;
            gotBytes += r.payload.size();
            got.push_back(std::move(r));
          }
        }
      }
      if (rbuf_.capacity() > 2 * kReadChunk) std::string().swap(rbuf_);
      l.lock();
      if (gen != readGen_) continue;  // rewound meanwhile
      readFile_ = f;
      if (bad && used == 0) {
        // A segment removed under the reader, or damaged since it was written: the reader goes
        // on with the next one.
        if (f) logger::Errorf("spool 段 {} 在 {} 字节处无法读取, 跳过其余部分", path, off);
        readSeg_ = readSeg_ + 1;
        readOff_ = 0;
        readFile_.reset();
        continue;
      }
      readOff_ = off + used;
      for (auto& r : got) {
        if (r.seq < readSkipBelow_) continue;
        readyBytes_ += r.payload.size();
        ready_.push_back(std::move(r));
      }
      (void)gotBytes;
    }
  }

  Options o_;
  int lockFd_ = -1;
  std::atomic<bool> closed_{false};

  // Owner thread (active_ is changed under mu_ too: the I/O thread fsyncs it).
  std::shared_ptr<File> active_;
  uint64_t activeBytes_ = 0;    // with the buffer
  uint64_t activeWritten_ = 0;  // in the file
  std::string buf_;
  uint64_t bufFirstSeq_ = 0;
  uint64_t nextSeq_ = 0;
  uint64_t head_ = 0;       // first record not delivered
  uint64_t handedSeq_ = 0;  // after the last record handed out
  std::deque<Handed> handed_;

  // Shared with the I/O thread under mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<Segment> segs_;
  std::vector<std::shared_ptr<File>> retired_;  // rotated out, not yet fsynced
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
  std::shared_ptr<File> readFile_;

  // I/O thread only.
  std::string rbuf_;
  uint64_t savedHead_ = 0;
  std::thread worker_;

  // Read anywhere.
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> nextSeqPub_{0}, headPub_{0}, handedPub_{0};
  std::atomic<int64_t> oldestMs_{0};
  std::atomic<uint64_t> appended_{0}, delivered_{0}, dropped_{0}, refused_{0};
  std::atomic<uint64_t> writtenPub_{0}, durable_{0};
};

}  // namespace

uint32_t Crc32c(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
#if defined(__x86_64__)
  if (kHasHw) return ~crcHw(crc, p, n);
#endif
  return ~crcTable(crc, p, n);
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
  auto s = std::make_unique<spoolImpl>(opts);
  if (auto r = s->open(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Spool>(std::move(s));
}

}  // namespace spool
