#include "logger/rotating_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "utils/fdio.h"

namespace logger {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr int64_t kDefaultMaxSize = 100 * RotatingWriter::kMegabyte;
constexpr size_t kStampLen = 23;  // 2024-05-06T02-11-12.345
constexpr std::string_view kGz = ".gz";

utils::Error SysError(std::string_view what, const std::string& path, int err) {
  return utils::Errorf("{} {}: {}", what, path, std::strerror(err));
}

// "2024-05-06T02-11-12.345" -> the point in time (UTC); nothing when the text is not a stamp.
std::optional<system_clock::time_point> ParseStamp(std::string_view s) {
  if (s.size() != kStampLen) return std::nullopt;
  static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  year_month_day ymd{year(num(0, 4)), month(unsigned(num(5, 2))), day(unsigned(num(8, 2)))};
  if (!ymd.ok() || num(11, 2) > 23 || num(14, 2) > 59 || num(17, 2) > 59) return std::nullopt;
  return sys_days(ymd) + hours(num(11, 2)) + minutes(num(14, 2)) + seconds(num(17, 2)) +
         milliseconds(num(20, 3));
}

struct Backup {
  std::string name;  // file name within the directory
  system_clock::time_point time;
  bool compressed;
};

// gzip-compresses src to dst and removes src; on failure dst is removed and src kept.
utils::Result<void> CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return utils::Fail(SysError("open", src, errno));
  struct stat st {};
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 0777) : 0644;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return utils::Fail(SysError("open", dst, err));
  }
  // The fastest level: at a high log rate the default level costs a good part of a core, for
  // files only a little smaller.
  gzFile gz = ::gzdopen(out, "wb1");
  if (!gz) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return utils::Fail(utils::Errorf("gzip {}: cannot start the stream", dst));
  }
  std::vector<char> buf(64 * 1024);
  std::optional<utils::Error> failure;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = SysError("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf.data(), unsigned(n)) != int(n)) {
      int errnum = 0;
      failure = utils::Errorf("gzip {}: {}", dst, ::gzerror(gz, &errnum));
      break;
    }
  }
  ::close(in);
  if (::gzclose(gz) != Z_OK && !failure) failure = utils::Errorf("gzip {}: close failed", dst);
  if (failure) {
    ::unlink(dst.c_str());
    return utils::Fail(*failure);
  }
  if (::unlink(src.c_str()) != 0) return utils::Fail(SysError("remove", src, errno));
  return {};
}

}  // namespace

// Compressing a whole file after its rotation reads it back and costs a burst of CPU every time
// a file fills; done in a background thread, at a high log rate that thread is preempted so
// often that the switches cost as much as the compression. Instead the writer compresses what it
// writes, as it writes it, into an unnamed file in the log's directory (O_TMPFILE), which the
// rotation finishes and links under the backup's name. Anything that breaks the stream (a failed
// write of the compressed bytes, a file system without unnamed files, a file changed behind the
// writer's back) drops it; the rotated file is then compressed in the background as before.
struct RotatingWriter::Shadow {
  z_stream z{};
  int fd = -1;
  dev_t dev = 0;  // the log file it shadows
  ino_t ino = 0;
  std::unique_ptr<Bytef[]> out;  // set once the stream is initialized

  static constexpr size_t kOut = 64 * 1024;

  Shadow() = default;
  Shadow(const Shadow&) = delete;
  Shadow& operator=(const Shadow&) = delete;
  ~Shadow() {
    if (out) ::deflateEnd(&z);
    if (fd >= 0) ::close(fd);
  }

  // Compresses `in` (all of it for Z_FINISH); false when the compressed bytes could not be
  // written.
  bool Deflate(std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    for (;;) {
      int rc = ::deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return false;
      if (z.avail_out == 0 || (flush == Z_FINISH && rc == Z_STREAM_END)) {
        size_t n = kOut - z.avail_out;
        if (utils::WriteAll(fd, std::string_view(reinterpret_cast<char*>(out.get()), n)).err != 0) {
          return false;
        }
        z.next_out = out.get();
        z.avail_out = uInt(kOut);
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0) return true;
    }
  }
};

RotatingWriter::RotatingWriter(RotatingOptions opt) : opt_(std::move(opt)) {
  maxSize_ = opt_.maxSize > 0 ? opt_.maxSize : kDefaultMaxSize;
}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(millMu_);
    millStop_ = true;
  }
  millCv_.notify_all();
  if (mill_.joinable()) mill_.join();
  std::lock_guard lock(mu_);
  CloseLocked();
  ShadowDrop();
  RemoveSealed();
}

system_clock::time_point RotatingWriter::Now() const {
  return opt_.now ? opt_.now() : system_clock::now();
}

std::string RotatingWriter::BackupName(const std::string& filename, system_clock::time_point t) {
  fs::path p(filename);
  std::string ext = p.extension().string();
  std::string stem = p.stem().string();
  auto ms = floor<milliseconds>(t);
  auto d = floor<days>(ms);
  year_month_day ymd(d);
  hh_mm_ss<milliseconds> hms(ms - d);
  std::string name =
      fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                  hms.minutes().count(), hms.seconds().count(), hms.subseconds().count(), ext);
  return (p.parent_path() / name).string();
}

void RotatingWriter::Write(std::string_view line) {
  // Several lines written at once (a batch) that would not fit in one file go line by line, so
  // that rotation still cuts between lines.
  if (int64_t(line.size()) > maxSize_) {
    for (size_t start = 0; start < line.size();) {
      size_t end = line.find('\n', start);
      end = end == std::string_view::npos ? line.size() : end + 1;
      if (auto r = WriteLine(line.substr(start, end - start)); !r) Fail(r.error());
      start = end;
    }
    return;
  }
  if (auto r = WriteLine(line); !r) Fail(r.error());
}

void RotatingWriter::Fail(const utils::Error& e) {
  {
    std::lock_guard lock(errMu_);
    ++failures_;
    lastError_ = e;
  }
  if (opt_.onError) opt_.onError(e);
}

uint64_t RotatingWriter::Failures() const {
  std::lock_guard lock(errMu_);
  return failures_;
}

std::optional<utils::Error> RotatingWriter::LastError() const {
  std::lock_guard lock(errMu_);
  return lastError_;
}

utils::Result<void> RotatingWriter::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  int64_t len = int64_t(line.size());
  if (len > maxSize_) {
    return utils::Fail(
        utils::Errorf("write length {} exceeds maximum file size {}", len, maxSize_));
  }
  if (fd_ < 0) {
    if (auto r = OpenExistingOrNew(line.size()); !r) return r;
  }
  if (size_ + len > maxSize_) {
    if (auto r = RotateLocked(); !r) return r;
  }
  utils::WriteOutcome w = utils::WriteAll(fd_, line);
  size_ += int64_t(w.written);
  if (shadow_) ShadowFeed(line.substr(0, w.written));
  if (w.err != 0) return utils::Fail(SysError("write", opt_.filename, w.err));
  return {};
}

utils::Result<void> RotatingWriter::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

void RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

void RotatingWriter::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

utils::Result<void> RotatingWriter::RotateLocked() {
  CloseLocked();
  if (auto r = OpenNew(); !r) return r;
  RequestMaintenance();
  return {};
}

utils::Result<void> RotatingWriter::OpenExistingOrNew(size_t writeLen) {
  RequestMaintenance();
  struct stat st {};
  if (::stat(opt_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return OpenNew();
    return utils::Fail(SysError("stat", opt_.filename, errno));
  }
  if (int64_t(st.st_size) + int64_t(writeLen) > maxSize_) return RotateLocked();
  int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // unreadable old file: start a fresh one beside it
  // What the file held before is not in a stream: its backup is compressed after the rotation.
  ShadowDrop();
  fd_ = fd;
  size_ = int64_t(st.st_size);
  return {};
}

utils::Result<void> RotatingWriter::OpenNew() {
  fs::path path(opt_.filename);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return utils::Fail(utils::Errorf("can't make directories for new logfile: {}", ec.message()));
    }
  }
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(opt_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    // Two rotations within one millisecond would share a name: move the later one on by a
    // millisecond rather than overwrite a backup.
    auto t = Now();
    std::string backup = BackupName(opt_.filename, t);
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (!fs::exists(backup, ec) && !fs::exists(backup + std::string(kGz), ec)) break;
      t += milliseconds(1);
      backup = BackupName(opt_.filename, t);
    }
    // The stream holds this file only if it is the one written here, all of it.
    const bool shadowed = shadow_ && st.st_dev == shadow_->dev && st.st_ino == shadow_->ino &&
                          uint64_t(st.st_size) == shadow_->z.total_in;
    if (::rename(opt_.filename.c_str(), backup.c_str()) != 0) {
      return utils::Fail(SysError("can't rename log file to", backup, errno));
    }
    if (!shadowed || !ShadowSeal(backup)) ShadowDrop();
  }
  int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return utils::Fail(SysError("can't open new logfile", opt_.filename, errno));
  fd_ = fd;
  size_ = 0;
  ShadowStart(mode);
  return {};
}

void RotatingWriter::ShadowStart(mode_t mode) {
  ShadowDrop();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  fs::path path(opt_.filename);
  std::string dir = path.has_parent_path() ? path.parent_path().string() : ".";
  auto s = std::make_unique<Shadow>();
  s->fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (s->fd < 0) return;
  s->out = std::make_unique_for_overwrite<Bytef[]>(Shadow::kOut);
  // Level 1, the fastest: at a high log rate higher levels cost a good part of a core, for
  // files only a little smaller. 15 + 16: a 32 KiB window and the gzip wrapper. Memory level 7
  // (a 16 Ki-entry hash, half the default) compresses our log text 5-10 % faster than the default
  // 8, as small, and leaves more cache to the thread that writes.
  if (::deflateInit2(&s->z, 1, Z_DEFLATED, 15 + 16, 7, Z_DEFAULT_STRATEGY) != Z_OK) {
    s->out.reset();
    return;
  }
  s->z.next_out = s->out.get();
  s->z.avail_out = uInt(Shadow::kOut);
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  shadow_ = std::move(s);
}

void RotatingWriter::ShadowFeed(std::string_view written) {
  if (!shadow_->Deflate(written, Z_NO_FLUSH)) ShadowDrop();
}

// Finishes the stream of the file just renamed to `backup` and links it as backup + ".gz", in
// place of the plain backup. False leaves the plain backup for the background compression.
bool RotatingWriter::ShadowSeal(const std::string& backup) {
  if (!shadow_->Deflate({}, Z_FINISH)) return false;
  const std::string gz = backup + std::string(kGz);
  const std::string proc = fmt::format("/proc/self/fd/{}", shadow_->fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, gz.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  shadow_.reset();
  std::lock_guard lock(millMu_);
  sealed_.push_back(backup);
  return true;
}

void RotatingWriter::RemoveSealed() {
  std::vector<std::string> sealed;
  {
    std::lock_guard lock(millMu_);
    sealed.swap(sealed_);
  }
  for (const std::string& p : sealed) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) Fail(SysError("remove", p, errno));
  }
}

void RotatingWriter::ShadowDrop() { shadow_.reset(); }

void RotatingWriter::RequestMaintenance() {
  std::lock_guard lock(millMu_);
  if (millStop_) return;
  millPending_ = true;
  if (!mill_.joinable()) mill_ = std::thread([this] { MaintenanceLoop(); });
  millCv_.notify_all();
}

void RotatingWriter::WaitMaintenance() {
  std::unique_lock lock(millMu_);
  millCv_.wait(lock, [&] { return millStop_ || (!millPending_ && !millBusy_); });
}

void RotatingWriter::MaintenanceLoop() {
  // Compressing a rotated file here is background work (most backups are complete at their
  // rotation, see Shadow): it would otherwise take the CPU from the threads that move data. As
  // an idle-class thread it runs only on CPU time nobody else wants (a lower nice value where
  // that class is refused); a backup waits for its compression while the machine is saturated,
  // a report does not wait for a backup. A failure to lower the priority changes nothing else.
  sched_param idle{};
  if (::sched_setscheduler(::gettid(), SCHED_IDLE, &idle) != 0) {
    (void)::setpriority(PRIO_PROCESS, id_t(::gettid()), 10);
  }
  std::unique_lock lock(millMu_);
  for (;;) {
    millCv_.wait(lock, [&] { return millStop_ || millPending_; });
    if (millStop_) break;
    millPending_ = false;
    millBusy_ = true;
    lock.unlock();
    RunMaintenance();
    lock.lock();
    millBusy_ = false;
    millCv_.notify_all();
  }
  millBusy_ = false;
  millCv_.notify_all();
}

void RotatingWriter::RunMaintenance() {
  RemoveSealed();
  fs::path path(opt_.filename);
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string prefix = path.stem().string() + "-";
  std::string ext = path.extension().string();

  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    bool compressed = false;
    if (rest.size() >= ext.size() + kGz.size() && rest.ends_with(kGz) &&
        rest.substr(0, rest.size() - kGz.size()).ends_with(ext) &&
        ParseStamp(rest.substr(0, rest.size() - kGz.size() - ext.size()))) {
      compressed = true;
      rest = rest.substr(0, rest.size() - kGz.size() - ext.size());
    } else if (rest.ends_with(ext)) {
      rest = rest.substr(0, rest.size() - ext.size());
    } else {
      continue;
    }
    auto t = ParseStamp(rest);
    if (!t) continue;
    backups.push_back(Backup{name, *t, compressed});
  }
  if (ec) return;
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });

  std::vector<Backup> remove;
  if (opt_.maxBackups > 0) {
    // A backup counts once even while both its plain and its compressed file exist.
    std::vector<Backup> keep;
    std::vector<std::string> seen;
    for (Backup& b : backups) {
      std::string base = b.compressed ? b.name.substr(0, b.name.size() - kGz.size()) : b.name;
      if (std::find(seen.begin(), seen.end(), base) == seen.end()) seen.push_back(base);
      (seen.size() > opt_.maxBackups ? remove : keep).push_back(std::move(b));
    }
    backups = std::move(keep);
  }
  if (opt_.maxAgeDays > 0) {
    auto cutoff = Now() - hours(24) * std::min<int64_t>(opt_.maxAgeDays, 1000000);
    std::vector<Backup> keep;
    for (Backup& b : backups) (b.time < cutoff ? remove : keep).push_back(std::move(b));
    backups = std::move(keep);
  }
  for (const Backup& b : remove) {
    std::error_code rec;
    fs::remove(dir / b.name, rec);
  }
  for (const Backup& b : backups) {
    if (b.compressed) continue;
    {
      // Sealed since this run began: complete already, removed by the next run.
      std::lock_guard lock(millMu_);
      if (std::any_of(sealed_.begin(), sealed_.end(),
                      [&](const std::string& p) { return fs::path(p).filename() == b.name; })) {
        continue;
      }
    }
    std::string src = (dir / b.name).string();
    if (auto r = CompressFile(src, src + std::string(kGz)); !r) Fail(r.error());
  }
}

std::shared_ptr<RotatingWriter> NewRotatingWriter(const Config& cfg) {
  RotatingOptions opt;
  opt.filename = cfg.OutputFile;
  if (cfg.RotationSize > 0) {
    opt.maxSize = cfg.RotationSize > std::numeric_limits<int64_t>::max() / RotatingWriter::kMegabyte
                      ? std::numeric_limits<int64_t>::max()
                      : cfg.RotationSize * RotatingWriter::kMegabyte;
  }
  opt.maxAgeDays = cfg.MaxAge;
  opt.maxBackups = cfg.RotationCount;
  return std::make_shared<RotatingWriter>(std::move(opt));
}

}  // namespace logger
