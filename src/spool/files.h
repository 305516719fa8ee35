// The spool's file operations, each reporting the errno it met: segment names, whole reads,
// space reserved ahead of the writes, the head file replaced atomically, directory syncs.
//
//   if (int e = spool::Reserve(fd, 0, 256 << 10); e != 0 && spool::NoSpace(e)) makeRoom();
//   auto r = spool::ReadAt(fd, buf.data(), buf.size(), 0);   // r.got bytes; r.err on failure
//
// Why reserve: the spool answers an append before the round's write() reaches the kernel. Space
// reserved with fallocate (the file's size unchanged) is space the later write() cannot be
// refused, so a full disk or quota is met, and answered, at the append. A file system without
// fallocate makes the spool write each record as it is appended instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace spool {

// An open descriptor, closed with the object; shared by the writer and the I/O thread (which
// fsyncs it). `first`: the seq its file is named by.
struct File {
  int fd = -1;
  uint64_t first = 0;
  File(int f, uint64_t firstSeq) : fd(f), first(firstSeq) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

// "<first seq, 20 digits>.seg", and back (nullopt for any other name).
std::string SegmentName(uint64_t first);
std::optional<uint64_t> ParseSegmentName(std::string_view name);

std::string ErrnoText(int err);

// Errors that more room on the disk could cure: ENOSPC, EDQUOT, EFBIG.
bool NoSpace(int err);
// Errors of open or read that pass by themselves (descriptors or memory short): EMFILE, ENFILE,
// ENOMEM, EAGAIN, EINTR, ENOBUFS.
bool Passing(int err);

// Reserves [from, to) of the file for later writes, its size unchanged. 0, or the errno
// (EOPNOTSUPP: the file system cannot).
int Reserve(int fd, uint64_t from, uint64_t to);
// Gives back what Reserve took beyond `size` up to `to` (best effort).
void Unreserve(int fd, uint64_t size, uint64_t to);

struct ReadOutcome {
  size_t got = 0;  // bytes read before the end of the file or a failure
  int err = 0;     // errno of the read that failed; 0 when it stopped at the end or at n
};
// Reads up to n bytes at `off`, carrying on after short reads and EINTR.
ReadOutcome ReadAt(int fd, char* buf, size_t n, uint64_t off);

// fsync of a directory (the names made, renamed or removed in it); 0 or the errno.
int SyncDir(const std::string& dir);

// The head file (the first record not yet delivered, with its own CRC): written to "head.tmp",
// fsynced, renamed over "head", then the directory fsynced. An error names the file and errno.
utils::Result<void> SaveHead(const std::string& dir, uint64_t head);
// 0 when there is no head file or it is damaged.
uint64_t LoadHead(const std::string& dir);

}  // namespace spool
