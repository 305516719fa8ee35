// Dead letters: records the bus refused for their own sake too often (too large, refused by the
// broker, an invalid topic), moved out of the replay into "<spool dir>/dead/" so that the
// records behind them go on. The files have the spool's segment format (spool/record.h), named
// by the seq of their first record, so a dead letter can be read, repaired and sent by hand.
//
//   auto dead = spool::DeadLetters::Open(dir + "/dead", 16 << 20);
//   auto put = dead->Put(record, timeMs);   // the file it went to, or why it could not
//
// Bounded: files of a quarter of the bound each; a record that would take the directory past
// its bound removes the oldest files first, with one error line each. Written with one write()
// per record; the spool's I/O thread fsyncs the file being written.
//
// Threading: one thread (the spool's owner).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "spool/files.h"
#include "spool/record.h"
#include "utils/error.h"

namespace spool {

class DeadLetters {
 public:
  // Makes the directory if needed and counts the files an earlier process left there.
  static utils::Result<DeadLetters> Open(std::string dir, uint64_t maxBytes);

  // Appends one record. The path of the file it went to; an error names the file and errno.
  utils::Result<std::string> Put(const Record& r);
  // The file being written (null before the first record of this process).
  const std::shared_ptr<File>& Current() const { return file_; }
  uint64_t Bytes() const { return bytes_; }
  const std::string& Dir() const { return dir_; }

 private:
  DeadLetters(std::string dir, uint64_t maxBytes) : dir_(std::move(dir)), max_(maxBytes) {}
  utils::Result<void> start(uint64_t first);
  void removeOldest();

  struct Kept {
    std::string path;
    uint64_t bytes;
  };
  std::string dir_;
  uint64_t max_;
  std::deque<Kept> files_;  // oldest first; the last one is being written
  std::shared_ptr<File> file_;
  uint64_t bytes_ = 0;
  std::string buf_;
};

}  // namespace spool
