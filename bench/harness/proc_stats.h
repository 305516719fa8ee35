// What /proc tells about a process under measurement: CPU time, peak resident set, threads.
//
//   double cpu0 = bench::CpuSeconds(pid);
//   bench::ThreadSampler threads(pid);        // samples Threads every 20 ms until destroyed
//   ... load ...
//   double cpu = bench::CpuSeconds(pid) - cpu0;
//   fmt::print("{} MiB, {} threads at most\n", bench::PeakRssMiB(pid), threads.Peak());
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace bench {

// User plus system CPU time of the process so far, in seconds; -1 when it cannot be read.
double CpuSeconds(pid_t pid);
// Peak resident set (VmHWM) in MiB; -1 when it cannot be read.
double PeakRssMiB(pid_t pid);
// Current thread count (Threads); -1 when it cannot be read.
int Threads(pid_t pid);
// read() system calls of the process so far (syscr of /proc/<pid>/io: read, readv and pread,
// not recv); -1 when it cannot be read. Per report, it shows whether the MQTT connections still
// read many packets per call.
long ReadCalls(pid_t pid);

// Samples a process's thread count on a thread of its own, which the sampler joins when it is
// destroyed. A peak that lives shorter than the period can be missed: the figure is a floor.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid,
                         std::chrono::milliseconds period = std::chrono::milliseconds(20));
  ~ThreadSampler() = default;  // the jthread stops and joins
  ThreadSampler(const ThreadSampler&) = delete;
  ThreadSampler& operator=(const ThreadSampler&) = delete;

  int Peak() const { return peak_.load(); }
  int Last() const { return last_.load(); }
  // Forgets the peak so far: the next figures are about what follows.
  void Reset() { peak_ = last_.load(); }

 private:
  std::atomic<int> peak_{-1};
  std::atomic<int> last_{-1};
  std::jthread thread_;  // declared last: started once the figures exist, stopped first
};

}  // namespace bench
