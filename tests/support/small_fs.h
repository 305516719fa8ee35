// A small file system of its own for tests of a full disk: a tmpfs of `bytes` mounted on a fresh
// temporary directory (root only), unmounted and removed with the object.
//
//   support::SmallFs fs(1 << 20);
//   if (!fs.Ok()) GTEST_SKIP() << fs.Why();
//   spool::Options o;
//   o.dir = fs.Dir() + "/spool";
#pragma once

#include <cstdint>
#include <string>

namespace support {

class SmallFs {
 public:
  explicit SmallFs(uint64_t bytes);
  ~SmallFs();
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  bool Ok() const { return mounted_; }
  // Why it could not be mounted (not root, no CAP_SYS_ADMIN in this container, ...).
  const std::string& Why() const { return why_; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

// CPU time (user and system, in clock ticks) of this process's threads named `name`; -1 when
// there is none.
long ThreadCpuTicks(const std::string& name);

}  // namespace support
