/*
 * Mounts a size-limited tmpfs on a new temporary directory, and separately sums the CPU ticks of
 * this process's threads by name from /proc.
 */
#include "support/small_fs.h"

#include <fmt/format.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"

namespace support {

SmallFs::SmallFs(uint64_t bytes) {
  dir_ = MakeTempDir("small-fs");
  const std::string opts = fmt::format("size={},mode=0755", bytes);
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    why_ = fmt::format(
        "cannot mount a tmpfs of {} bytes on {}: {} (needs root with "
        "CAP_SYS_ADMIN)",
        bytes, dir_, std::strerror(errno));
    return;
  }
  mounted_ = true;
}

SmallFs::~SmallFs() {
  // MNT_DETACH takes the mount out of the tree even while files on it are still open, so the
  // directory can then be removed.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  RemoveAll(dir_);
}

long ThreadCpuTicks(const std::string& name) {
  long total = -1;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(t.path() / "comm"), comm);
    // Linux keeps at most 15 characters of a thread name, so a longer `name` matches nothing.
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(t.path() / "stat"), stat);
    // After the name in parentheses: state is field 3; utime and stime are fields 14 and 15.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skips the parenthesis and the space, so the first word read is field 3.
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    // The first match replaces -1 by 0, so an idle thread gives 0.
    total = (total < 0 ? 0 : total) + utime + stime;
  }
  return total;
}

}  // namespace support
