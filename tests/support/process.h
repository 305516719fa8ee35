// Child processes for test servers: started in their own process group, ended with it, and
// killed with the test process if that dies first.
//
//   support::Process p = support::Process::Start({.argv = {"/usr/sbin/mosquitto", "-c", conf},
//                                                 .output = dir + "/mosquitto.log"});
//   p.Stop();   // SIGTERM to the group, SIGKILL after the grace time
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct ProcessOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value", added to (or replacing) the inherited ones
  std::string output;            // file taking stdout and stderr; empty: discarded
  std::string cwd;
  std::optional<uid_t> uid;  // run as this user (needs root)
  std::optional<gid_t> gid;
};

class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  ~Process() { Stop(); }

  // Starts the program; Pid() is -1 when it could not be started.
  static Process Start(const ProcessOptions& opts);

  pid_t Pid() const { return pid_; }
  bool Running();
  // Waits for the end; its exit status (128+signal when killed), or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends `sig` to the process group, waits `grace`, then kills the group.
  int Stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

struct RunResult {
  int status = -1;  // exit status, -1 when the command could not run or timed out
  std::string output;
};
// Runs a command to its end, with stdout and stderr captured.
RunResult Run(ProcessOptions opts, std::chrono::milliseconds timeout);

// A fresh directory under `root` (the system's temporary directory when empty); removed by
// RemoveAll.
std::string MakeTempDir(std::string_view prefix, const std::string& root = "");
void RemoveAll(const std::string& dir);

// Whether a program exists and can be executed.
bool Executable(const std::string& path);
// The first of `candidates` found on PATH (by name) or as given (absolute), else empty.
std::string FindProgram(const std::vector<std::string>& candidates);

}  // namespace support
