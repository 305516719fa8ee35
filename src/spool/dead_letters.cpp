/*
 * Appends records to segment files in one directory and keeps their total within a bound. Open
 * lists and counts the files already there; Put makes room by deleting from the front, starts a
 * new file when needed, then encodes and writes the record. files_ and bytes_ must change
 * together, and while file_ is set it belongs to the last entry of files_.
 */
#include "spool/dead_letters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "logger/logger.h"
#include "utils/fdio.h"

namespace spool {

namespace fs = std::filesystem;

utils::Result<DeadLetters> DeadLetters::Open(std::string dir, uint64_t maxBytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return utils::Fail(fmt::format("spool 死信目录 {} 无法创建: {}", dir, ec.message()));
  DeadLetters d(dir, std::max<uint64_t>(maxBytes, 4 * kRecordMin));
  std::vector<std::pair<uint64_t, std::string>> found;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (auto first = ParseSegmentName(e.path().filename().string()))
      found.emplace_back(*first, e.path().string());
  }
  if (ec) return utils::Fail(fmt::format("spool 死信目录 {} 无法读取: {}", dir, ec.message()));
  // A directory is listed in no fixed order; sorting by first seq puts the oldest file at the
  // front, where removeOldest takes it.
  std::sort(found.begin(), found.end());
  for (auto& [first, path] : found) {
    const uint64_t size = fs::file_size(path, ec);
    if (ec) continue;
    d.files_.push_back({std::move(path), size});
    d.bytes_ += size;
  }
  return d;
}

utils::Result<void> DeadLetters::start(uint64_t first) {
  const std::string path = dir_ + "/" + SegmentName(first);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return utils::Fail(fmt::format("{}: {}", path, ErrnoText(errno)));
  file_ = std::make_shared<File>(fd, first);
  // A record buried again after a restart (its delivery was not yet saved in the head file)
  // continues the file of its first burial.
  auto same =
      std::find_if(files_.begin(), files_.end(), [&](const Kept& k) { return k.path == path; });
  // The old entry goes first, or the size from fstat below would count the same bytes twice.
  if (same != files_.end()) {
    bytes_ -= same->bytes;
    files_.erase(same);
  }
  struct stat st {};
  const uint64_t size = ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
  files_.push_back({path, size});
  bytes_ += size;
  return {};
}

void DeadLetters::removeOldest() {
  Kept k = std::move(files_.front());
  files_.pop_front();
  if (files_.empty()) file_.reset();  // it was the one being written
  ::unlink(k.path.c_str());
  bytes_ -= k.bytes;
  logger::Errorf("spool 死信已满 (上限 {} 字节): 删除最早的死信文件 {}, {} 字节", max_, k.path,
                 k.bytes);
}

utils::Result<std::string> DeadLetters::Put(const Record& r) {
  const size_t size = RecordSize(r.topic, r.payload);
  if (size > max_)
    return utils::Fail(fmt::format("记录 {} 字节, 超过死信目录的上限 {} 字节", size, max_));
  while (!files_.empty() && bytes_ + size > max_) removeOldest();
  // With a bound of 16 MiB a file aims at 4 MiB: a 2 MiB record after 3 MiB starts a new file, and
  // so does a 5 MiB record, whatever the current file holds.
  if (!file_ || files_.back().bytes + size > max_ / 4) {
    if (auto s = start(r.seq); !s) return std::unexpected(s.error());
  }
  buf_.resize(size);
  EncodeRecord(buf_.data(), r.seq, r.timeMs, r.topic, r.payload, size);
  Kept& cur = files_.back();
  auto w = utils::WriteAll(file_->fd, buf_);
  // cur.bytes does not yet include this record, so it is the length to cut back to; if the cut
  // fails, dropping file_ sends the next Put through start.
  if (w.err) {
    // Back to the last whole record, so the file stays readable.
    if (::ftruncate(file_->fd, off_t(cur.bytes)) != 0) file_.reset();
    return utils::Fail(fmt::format("{}: {}", cur.path, ErrnoText(w.err)));
  }
  cur.bytes += size;
  bytes_ += size;
  return cur.path;
}

}  // namespace spool
