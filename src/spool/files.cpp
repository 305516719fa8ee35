/*
 * Wraps the system calls behind the segment files and the head file, and sorts errno values into
 * groups. Failures come back as errno or an error text, except that Unreserve ignores them and
 * LoadHead falls back to 0. SaveHead and LoadHead share a 12-byte layout: the head in native byte
 * order, then its CRC32C.
 */
#include "spool/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "spool/crc32c.h"
#include "utils/fdio.h"

namespace spool {

File::~File() {
  if (fd >= 0) ::close(fd);
}

std::string SegmentName(uint64_t first) { return fmt::format("{:020}.seg", first); }

std::optional<uint64_t> ParseSegmentName(std::string_view name) {
  // Twenty digits plus the four characters of ".seg": 42 is written as 00000000000000000042.seg,
  // so names sort in number order.
  if (name.size() != 24 || !name.ends_with(".seg")) return std::nullopt;
  uint64_t first = 0;
  for (size_t i = 0; i < 20; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    first = first * 10 + uint64_t(name[i] - '0');
  }
  return first;
}

std::string ErrnoText(int err) { return std::strerror(err); }

bool NoSpace(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

bool Passing(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == EAGAIN || err == EINTR ||
         err == ENOBUFS;
}

// KEEP_SIZE allocates blocks without moving the end of the file, so appends and size checks still
// see only written data.
int Reserve(int fd, uint64_t from, uint64_t to) {
  if (to <= from) return 0;
  for (;;) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(to - from)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

void Unreserve(int fd, uint64_t size, uint64_t to) {
  if (to > size)
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(size),
                      off_t(to - size));
}

// pread may return less than asked, hence the loop; got below n with no errno recorded means the
// file ended.
ReadOutcome ReadAt(int fd, char* buf, size_t n, uint64_t off) {
  ReadOutcome r;
  while (r.got < n) {
    const ssize_t k = ::pread(fd, buf + r.got, n - r.got, off_t(off + r.got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      r.err = errno;
      break;
    }
    if (k == 0) break;
    r.got += size_t(k);
  }
  return r;
}

int SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int r = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}

// The old head stays in place until the rename, so a failure before it leaves the previous value
// readable; syncing the directory afterwards makes the new name durable.
utils::Result<void> SaveHead(const std::string& dir, uint64_t head) {
  char buf[12];
  std::memcpy(buf, &head, 8);
  const uint32_t crc = Crc32c(0, buf, 8);
  std::memcpy(buf + 8, &crc, 4);
  const std::string tmp = dir + "/head.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return utils::Fail(fmt::format("{}: {}", tmp, ErrnoText(errno)));
  auto w = utils::WriteAll(fd, std::string_view(buf, sizeof buf));
  // A rename of a file whose data is not on disk can leave an empty head after a power cut.
  const int synced = w.err == 0 && ::fdatasync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (w.err) return utils::Fail(fmt::format("{}: {}", tmp, ErrnoText(w.err)));
  if (synced) return utils::Fail(fmt::format("{}: fsync: {}", tmp, ErrnoText(synced)));
  if (::rename(tmp.c_str(), (dir + "/head").c_str()) != 0)
    return utils::Fail(fmt::format("{}/head: {}", dir, ErrnoText(errno)));
  if (int e = SyncDir(dir); e != 0)
    return utils::Fail(fmt::format("{}: fsync: {}", dir, ErrnoText(e)));
  return {};
}

uint64_t LoadHead(const std::string& dir) {
  int fd = ::open((dir + "/head").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[12];
  auto r = ReadAt(fd, buf, sizeof buf, 0);
  ::close(fd);
  uint32_t crc;
  std::memcpy(&crc, buf + 8, 4);
  // A short file or a wrong CRC gives 0, just like a missing file, so a caller cannot tell these
  // from a stored 0.
  if (r.got != sizeof buf || Crc32c(0, buf, 8) != crc) return 0;
  uint64_t head;
  std::memcpy(&head, buf, 8);
  return head;
}

}  // namespace spool
