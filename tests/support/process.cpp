/*
 * Starts child processes with fork and execve, each leading a process group of its own, and ends
 * them by signalling that group. Running is the one place that reaps the child: it stores the
 * status and sets pid_ to -1, and Wait and Stop build on it by polling. Run adds a temporary
 * output file to collect what a command prints.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace support {

namespace fs = std::filesystem;

// Ends the process held so far, then takes over the other; with o.pid_ at -1 the source's
// destructor leaves the child alone.
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

Process Process::Start(const ProcessOptions& opts) {
  Process p;
  if (opts.argv.empty()) return p;
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> envStore;
  // Drops inherited variables that opts.env sets: with HOME=/tmp/x given, the parent's HOME is
  // left out and the child sees just one.
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& o : opts.env)
      if (std::string_view(o).substr(0, o.find('=')) == name) replaced = true;
    if (!replaced) envStore.emplace_back(kv);
  }
  for (const auto& o : opts.env) envStore.push_back(o);
  // These point into envStore and argStore, so neither may change before execve.
  std::vector<char*> envp, argv;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = opts.argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out = opts.output.empty() ? "/dev/null" : opts.output;
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) return p;
  if (pid == 0) {
    // Done in the child and again in the parent, so the group exists whichever runs first and a
    // Stop right after Start can reach it.
    setpgid(0, 0);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (opts.gid && setgid(*opts.gid) != 0) _exit(126);
    if (opts.uid && setuid(*opts.uid) != 0) _exit(126);
    // After the user change, which clears it: the child goes when the test process goes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Had the parent died before prctl took effect, no signal would come, so the child checks for
    // itself.
    if (getppid() != parent) _exit(125);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  p.pid_ = pid;
  return p;
}

bool Process::Running() {
  if (pid_ < 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // An exit code is kept as it is; a child killed by SIGKILL (9) gives 128 + 9 = 137.
  if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  pid_ = -1;
  return false;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

int Process::Stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ < 0) return status_;
  // Copied because Wait sets pid_ to -1 on reaping, while the group is still signalled below.
  pid_t pid = pid_;
  kill(-pid, sig);
  if (!Wait(grace)) {
    kill(-pid, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // Whatever the group left behind.
  kill(-pid, SIGKILL);
  return status_;
}

RunResult Run(ProcessOptions opts, std::chrono::milliseconds timeout) {
  RunResult r;
  std::string dir = MakeTempDir("run");
  if (dir.empty()) return r;
  opts.output = dir + "/output";
  if (opts.uid) {
    if (chown(dir.c_str(), *opts.uid, opts.gid.value_or(static_cast<gid_t>(-1))) != 0) return r;
  }
  Process p = Process::Start(opts);
  if (p.Pid() < 0) return r;
  auto st = p.Wait(timeout);
  if (!st) p.Stop(SIGKILL, std::chrono::seconds(1));
  std::ifstream in(dir + "/output");
  std::stringstream ss;
  ss << in.rdbuf();
  r.output = ss.str();
  // After a time-out st is empty, so the status is -1, but the output written so far is still
  // returned.
  r.status = st ? *st : -1;
  RemoveAll(dir);
  return r;
}

std::string MakeTempDir(std::string_view prefix, const std::string& root) {
  fs::path base = root.empty() ? fs::temp_directory_path() : fs::path(root);
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

void RemoveAll(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string FindProgram(const std::vector<std::string>& candidates) {
  const char* path = std::getenv("PATH");
  // Order decides: a bare name is looked up in each PATH directory before the next candidate is
  // tried.
  for (const auto& c : candidates) {
    if (c.find('/') != std::string::npos) {
      if (Executable(c)) return c;
      continue;
    }
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      if (!dir.empty() && Executable(dir + "/" + c)) return dir + "/" + c;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return "";
}

}  // namespace support
