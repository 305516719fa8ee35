/*
 * Reads process figures from the text files under /proc, opening the file anew for each figure.
 * When the process is gone, the file yields nothing and the readers return -1. ThreadSampler polls
 * Threads on its own thread and publishes the results through atomics.
 */
#include "harness/proc_stats.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

namespace {

// The value of one "Key:\t value" line of /proc/<pid>/status, or -1.
long StatusField(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The colon test keeps a key from matching a longer name that begins with it.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

double CpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name in parentheses may hold blanks: count fields after its closing one.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the blank after it, so the first word read is field 3.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  // The fields are in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double PeakRssMiB(pid_t pid) {
  long kib = StatusField(pid, "VmHWM");
  return kib < 0 ? -1 : double(kib) / 1024.0;
}

int Threads(pid_t pid) { return int(StatusField(pid, "Threads")); }

long ReadCalls(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/io", pid));
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    if (key == "syscr:") return value;
  }
  return -1;
}

ThreadSampler::ThreadSampler(pid_t pid, std::chrono::milliseconds period) {
  thread_ = std::jthread([this, pid, period](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int n = Threads(pid);
      // A failed read leaves the last good figures in place.
      if (n > 0) {
        last_ = n;
        int seen = peak_.load();
        // Reset may change peak_ meanwhile; a failed exchange reloads seen and the comparison is
        // made again.
        while (n > seen && !peak_.compare_exchange_weak(seen, n)) {
        }
      }
      std::this_thread::sleep_for(period);
    }
  });
}

}  // namespace bench
