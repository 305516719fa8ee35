/*
 * Runs a private RabbitMQ node under the rabbitmq user, with files, ports and a node name of its
 * own. The constructor checks the programs and the user, lays out the directory and hands over to
 * Start. The server and the rabbitmqctl commands both take their environment from options, so they
 * agree on node name and cookie. Pause and Resume signal the Erlang VM itself, by the pid it wrote
 * to a file.
 */
#include "support/rabbitmq.h"

#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/ports.h"

namespace support {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void chownTree(const std::string& dir, uid_t uid, gid_t gid) {
  namespace fs = std::filesystem;
  (void)!chown(dir.c_str(), uid, gid);
  for (const auto& e : fs::recursive_directory_iterator(dir))
    (void)!chown(e.path().c_str(), uid, gid);
}

}  // namespace

RabbitMQ::RabbitMQ(const Tls& tls) {
  // Debian keeps the real scripts here; the ones on PATH only switch users and redirect output.
  server_ = FindProgram({"/usr/lib/rabbitmq/bin/rabbitmq-server"});
  ctl_ = FindProgram({"/usr/lib/rabbitmq/bin/rabbitmqctl"});
  if (server_.empty() || ctl_.empty()) {
    why_ = "rabbitmq-server is not installed";
    return;
  }
  const passwd* pw = getpwnam("rabbitmq");
  if (!pw) {
    why_ = "no rabbitmq user";
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  // Root can switch to the rabbitmq user, and that user needs no switch; anyone else could not run
  // the node as uid_.
  if (geteuid() != 0 && geteuid() != uid_) {
    why_ = "a private RabbitMQ node needs root or the rabbitmq user";
    return;
  }
  static std::atomic<int> seq{0};
  // The pid and the counter keep names apart: process 4711 calls its first node
  // ravotest4711x0@localhost and its second ravotest4711x1@localhost.
  node_ = fmt::format("ravotest{}x{}@localhost", getpid(), seq++);
  dir_ = MakeTempDir("rabbitmq");
  port_ = FreePort();
  // Erlang nodes and the command line tool talk over a port apart from the client listener, so it
  // needs a free one too.
  distPort_ = FreePort();
  std::filesystem::create_directories(dir_ + "/mnesia");
  std::filesystem::create_directories(dir_ + "/log");
  // An empty Erlang list: the node starts without plugins.
  std::ofstream(dir_ + "/enabled_plugins") << "[].\n";
  std::ofstream(dir_ + "/rabbitmq-env.conf") << "";
  {
    std::ofstream conf(dir_ + "/rabbitmq.conf");
    conf << "listeners.tcp.default = 127.0.0.1:" << port_ << "\n";
    if (!tls.certFile.empty()) {
      sslPort_ = FreePort();
      conf << "listeners.ssl.default = 127.0.0.1:" << sslPort_ << "\n"
           << "ssl_options.cacertfile = " << tls.caFile << "\n"
           << "ssl_options.certfile = " << tls.certFile << "\n"
           << "ssl_options.keyfile = " << tls.keyFile << "\n"
           << "ssl_options.verify = verify_peer\n"
           << "ssl_options.fail_if_no_peer_cert = true\n";
    }
  }
  // Has to follow the last file written: what root creates would otherwise not be writable for the
  // node, which runs as uid_.
  chownTree(dir_, uid_, gid_);
  Start();
}

RabbitMQ::~RabbitMQ() {
  Stop();
  RemoveAll(dir_);
}

ProcessOptions RabbitMQ::options(std::vector<std::string> argv) const {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.cwd = dir_;
  o.env = {
      "HOME=" + dir_,  // the node's and the CLI's Erlang cookie
      "RABBITMQ_NODENAME=" + node_,
      "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
      fmt::format("RABBITMQ_NODE_PORT={}", port_),
      fmt::format("RABBITMQ_DIST_PORT={}", distPort_),
      "RABBITMQ_MNESIA_BASE=" + dir_ + "/mnesia",
      "RABBITMQ_LOG_BASE=" + dir_ + "/log",
      "RABBITMQ_FEATURE_FLAGS_FILE=" + dir_ + "/feature_flags",
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_ + "/enabled_plugins",
      "RABBITMQ_PID_FILE=" + dir_ + "/node.pid",
      "RABBITMQ_CONF_ENV_FILE=" + dir_ + "/rabbitmq-env.conf",
      "RABBITMQ_CONFIG_FILE=" + dir_ + "/rabbitmq",
      "RABBITMQ_ADVANCED_CONFIG_FILE=" + dir_ + "/advanced.config",
  };
  if (geteuid() == 0) {
    o.uid = uid_;
    o.gid = gid_;
  }
  return o;
}

bool RabbitMQ::Start() {
  if (dir_.empty()) return false;
  auto t0 = std::chrono::steady_clock::now();
  ProcessOptions o = options({server_});
  o.output = dir_ + "/server.out";
  proc_ = Process::Start(o);
  ok_ = false;
  // A cold node on a busy machine can take a while.
  auto until = t0 + std::chrono::seconds(90);
  // Ends early when the server process dies, so a node that fails at once does not cost the whole
  // 90 seconds.
  while (proc_.Running() && std::chrono::steady_clock::now() < until) {
    if (WaitPort(port_, std::chrono::milliseconds(500))) {
      ok_ = true;
      break;
    }
  }
  // With TLS both listeners must answer before the node counts as started.
  if (ok_ && sslPort_ > 0 && !WaitPort(sslPort_, std::chrono::seconds(30))) ok_ = false;
  startTime_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  if (!ok_) {
    why_ = "rabbitmq-server did not start: " + readFile(dir_ + "/server.out");
    proc_.Stop();
  }
  return ok_;
}

void RabbitMQ::Stop() {
  if (proc_.Pid() < 0) return;
  // Running also reaps a node that ended by itself, and then there is nothing for rabbitmqctl to
  // stop.
  if (proc_.Running()) {
    Ctl({"stop"});
    // Only a node still up 30 seconds after the stop command gets SIGTERM, then SIGKILL when the
    // grace time is over.
    if (!proc_.Wait(std::chrono::seconds(30))) proc_.Stop();
  }
  proc_.Stop();
  ok_ = false;
  why_ = "stopped";
}

pid_t RabbitMQ::VmPid() const {
  // The node writes the Erlang VM's pid once it has booted.
  std::string text = readFile(dir_ + "/node.pid");
  // A missing or empty file gives 0 from atol, reported as -1. Passing 0 on to kill would signal
  // the test's own process group.
  pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
  return pid > 0 ? pid : -1;
}

bool RabbitMQ::signalVm(int sig) {
  pid_t pid = VmPid();
  return pid > 0 && ::kill(pid, sig) == 0;
}

bool RabbitMQ::Pause() { return signalVm(SIGSTOP); }

bool RabbitMQ::Resume() { return signalVm(SIGCONT); }

// Names the node with -n, as the tool would otherwise address its default one. A command that
// takes more than 60 seconds comes back with status -1.
RunResult RabbitMQ::Ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {ctl_, "-n", node_};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(options(std::move(argv)), std::chrono::seconds(60));
}

}  // namespace support
