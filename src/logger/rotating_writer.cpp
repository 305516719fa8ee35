#include "logger/rotating_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <isa-l/igzip_lib.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // ISA-L's level 1 in the gzip wrapper: at the default log level the driver writes a few
  // kilobytes of log per report, and this deflate keeps up with that for about a quarter of
  // zlib's fastest level, in the same format and in slightly smaller files. The small hash
  // buffer is its fastest setting on log text.
  isal_zstream z;
  isal_deflate_init(&z);
  z.level = 1;
  z.gzip_flag = IGZIP_GZIP;
  std::vector<uint8_t> levelBuf(ISAL_DEF_LVL1_SMALL);
  z.level_buf = levelBuf.data();
  z.level_buf_size = uint32_t(levelBuf.size());
  std::vector<uint8_t> inBuf(64 * 1024), outBuf(64 * 1024);
  std::optional<utils::Error> failure;
  for (bool last = false; !last && !failure;) {
    const ssize_t n = ::read(in, inBuf.data(), inBuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = SysError("read", src, errno);
      break;
    }
    last = n == 0;
    z.next_in = inBuf.data();
    z.avail_in = uint32_t(n);
    z.end_of_stream = last ? 1 : 0;
    // Everything read goes in; what comes out is written whenever the output buffer fills. At
    // the end the stream is done once its trailer is out.
    do {
      z.next_out = outBuf.data();
      z.avail_out = uint32_t(outBuf.size());
      if (isal_deflate(&z) != COMP_OK) {
        failure = utils::Errorf("gzip {}: the stream broke", dst);
        break;
      }
      const size_t have = outBuf.size() - z.avail_out;
      const utils::WriteOutcome w = utils::WriteAll(
          out, std::string_view(reinterpret_cast<const char*>(outBuf.data()), have));
      if (w.err != 0) {
        failure = SysError("write", dst, w.err);
        break;
      }
    } while (z.avail_in > 0 || z.avail_out == 0 || (last && z.internal_state.state != ZSTATE_END));
  }
  ::close(in);
  if (::close(out) != 0 && !failure) failure = SysError("close", dst, errno);
  if (failure) {
    ::unlink(dst.c_str());
    return utils::Fail(*failure);
  }
  if (::unlink(src.c_str()) != 0) return utils::Fail(SysError("remove", src, errno));
  return {};
}

}  // namespace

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
    if (::rename(opt_.filename.c_str(), backup.c_str()) != 0) {
      return utils::Fail(SysError("can't rename log file to", backup, errno));
    }
  }
  int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return utils::Fail(SysError("can't open new logfile", opt_.filename, errno));
  fd_ = fd;
  size_ = 0;
  return {};
}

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
  // Compressing rotated files is background work: at a high log rate it would otherwise take the
  // CPU from the threads that move data. As an idle-class thread it runs only on CPU time nobody
  // else wants (a lower nice value where that class is refused); a backup waits for its
  // compression while the machine is saturated, a report does not wait for a backup. A failure
  // to lower the priority changes nothing else.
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
