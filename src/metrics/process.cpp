// The process figures, read from /proc when scraped.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "metrics/metrics.h"

namespace metrics {

namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fields of /proc/self/stat after the parenthesised command name (which may hold spaces):
// field 3 of the manual (state) is index 0 here.
std::vector<std::string> StatFields() {
  const std::string stat = ReadFile("/proc/self/stat");
  std::vector<std::string> out;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

// Seconds since the epoch at which the machine booted.
double BootTime() {
  std::istringstream in(ReadFile("/proc/stat"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

size_t OpenFds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  // The directory stream itself held one descriptor while it was read.
  return n > 0 ? n - 1 : 0;
}

void Collect(Exposition& e, const std::string& version, double startTime) {
  const std::vector<std::string> f = StatFields();
  const double tick = double(sysconf(_SC_CLK_TCK));
  const double page = double(sysconf(_SC_PAGESIZE));
  // Indexes: utime 11, stime 12, num_threads 17, vsize 20, rss 21 (manual fields minus 3).
  auto field = [&](size_t i) { return i < f.size() ? std::strtod(f[i].c_str(), nullptr) : 0.0; };

  e.Header("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
           Type::Counter);
  e.Sample("process_cpu_seconds_total", {}, (field(11) + field(12)) / tick);
  e.Header("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge);
  e.Sample("process_resident_memory_bytes", {}, field(21) * page);
  e.Header("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge);
  e.Sample("process_virtual_memory_bytes", {}, field(20));
  e.Header("process_open_fds", "Number of open file descriptors.", Type::Gauge);
  e.Sample("process_open_fds", {}, double(OpenFds()));
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    e.Header("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge);
    e.Sample("process_max_fds", {},
             lim.rlim_cur == RLIM_INFINITY ? double(INT64_MAX) : double(lim.rlim_cur));
  }
  e.Header("process_threads", "Number of OS threads in the process.", Type::Gauge);
  e.Sample("process_threads", {}, field(17));
  e.Header("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
           Type::Gauge);
  e.Sample("process_start_time_seconds", {}, startTime);
  e.Header("ravo_driver_build_info", "The driver's version; the value is always 1.", Type::Gauge);
  e.Sample("ravo_driver_build_info", {{"version", version}}, 1);
}

}  // namespace

void AddProcessCollector(Registry& reg, std::string version) {
  // The start time does not change: read once (starttime is field 22, in clock ticks after
  // boot).
  const std::vector<std::string> f = StatFields();
  const double startTime =
      BootTime() +
      (f.size() > 19 ? std::strtod(f[19].c_str(), nullptr) : 0.0) / double(sysconf(_SC_CLK_TCK));
  reg.AddCollector(
      [version = std::move(version), startTime](Exposition& e) { Collect(e, version, startTime); });
}

}  // namespace metrics
