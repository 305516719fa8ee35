// A log file that is rotated by size, with old files kept as gzip-compressed backups.
//
//   auto w = logger::NewRotatingWriter(cfg);   // OutputFile, RotationSize, RotationCount, MaxAge
//   w->Write("line\n");
//
// driver.log rotated at 2024-05-06 02:11:12.345 UTC becomes driver-2024-05-06T02-11-12.345.log,
// and later driver-2024-05-06T02-11-12.345.log.gz. Pruning and compression of backups run in
// one background thread of the writer, after the first open and after each rotation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "logger/logger.h"
#include "utils/error.h"

namespace logger {

struct RotatingOptions {
  std::string filename;
  int64_t maxSize = 0;      // bytes; 0 or less means 100 MiB
  int64_t maxAgeDays = 0;   // backups older than this many days are deleted; 0 keeps them
  uint64_t maxBackups = 0;  // newest backups kept; 0 keeps all
  // Time source for backup names and ages; null means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Told about every failed write (the line is lost); may be null.
  std::function<void(const utils::Error&)> onError;
};

class RotatingWriter final : public Sink {
 public:
  static constexpr int64_t kMegabyte = 1024 * 1024;

  explicit RotatingWriter(RotatingOptions opt);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Sink: a failed write loses the line; it is counted and kept as LastError().
  void Write(std::string_view line) override;
  // Appends one line, rotating first when the line would make the file larger than the
  // maximum size. A line longer than the maximum is refused.
  utils::Result<void> WriteLine(std::string_view line);
  // Moves the current file to a backup now and starts a new one.
  utils::Result<void> Rotate();
  // Closes the current file; the next write opens it again.
  void Close();
  // Blocks until the background pruning and compression asked for so far has finished.
  void WaitMaintenance();

  int64_t MaxSize() const { return maxSize_; }
  uint64_t Failures() const;
  std::optional<utils::Error> LastError() const;

  // The backup name of `filename` for a rotation at `t` (UTC, milliseconds).
  static std::string BackupName(const std::string& filename,
                                std::chrono::system_clock::time_point t);

 private:
  std::chrono::system_clock::time_point Now() const;
  utils::Result<void> OpenExistingOrNew(size_t writeLen);
  utils::Result<void> OpenNew();
  utils::Result<void> RotateLocked();
  void CloseLocked();
  void RequestMaintenance();
  void MaintenanceLoop();
  void RunMaintenance();
  void Fail(const utils::Error& e);

  RotatingOptions opt_;
  int64_t maxSize_;

  std::mutex mu_;  // guards the file
  int fd_ = -1;
  int64_t size_ = 0;

  mutable std::mutex errMu_;
  uint64_t failures_ = 0;
  std::optional<utils::Error> lastError_;

  std::mutex millMu_;
  std::condition_variable millCv_;
  bool millPending_ = false;
  bool millBusy_ = false;
  bool millStop_ = false;
  std::thread mill_;
};

// The writer for the `log` settings: OutputFile, RotationSize (MB, 0 means 100), RotationCount
// and MaxAge.
std::shared_ptr<RotatingWriter> NewRotatingWriter(const Config& cfg);

}  // namespace logger
