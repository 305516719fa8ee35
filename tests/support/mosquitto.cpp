/*
 * Writes the configuration for one broker into a temporary directory, starts the program on it and
 * waits for its port. The constructor settles the port and the configuration once, and later calls
 * of Start reuse them, so a restarted broker comes back at the same address with the same
 * settings.
 */
#include "support/mosquitto.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/ports.h"

namespace support {

Mosquitto::Mosquitto(Options opts) {
  program_ = FindProgram({"mosquitto", "/usr/sbin/mosquitto"});
  if (program_.empty()) {
    why_ = "mosquitto is not installed";
    return;
  }
  dir_ = MakeTempDir("mosquitto", opts.tempRoot);
  port_ = FreePort();
  std::ofstream conf(dir_ + "/mosquitto.conf");
  conf << fmt::format(
      "listener {} 127.0.0.1\n"
      "allow_anonymous true\n"
      "log_dest stderr\n"
      "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n",
      port_);
  if (!opts.tls.certFile.empty()) {
    tls_ = true;
    conf << fmt::format("certfile {}\nkeyfile {}\n", opts.tls.certFile, opts.tls.keyFile);
    if (!opts.tls.caFile.empty()) conf << fmt::format("cafile {}\n", opts.tls.caFile);
    conf << fmt::format("require_certificate {}\n", opts.tls.requireClientCert);
  }
  // Run as the user we are (root would otherwise hand the files over to "mosquitto").
  if (geteuid() == 0) conf << "user root\n";
  if (opts.noDelay) conf << "set_tcp_nodelay true\n";
  conf << opts.extraConfig;
  if (opts.persistence) {
    conf << "persistence true\npersistence_location " << dir_ << "/\nqueue_qos0_messages true\n";
  } else {
    conf << "persistence false\n";
  }
  // Closed by hand so that the buffered text is in the file before the broker reads it; the
  // destructor would run only after Start.
  conf.close();
  Start();
}

Mosquitto::~Mosquitto() {
  Stop();
  RemoveAll(dir_);
}

std::string Mosquitto::URI() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "ssl" : "tcp", port_);
}

// Counts the broker as started only when its port accepts a connection within 10 seconds.
bool Mosquitto::Start() {
  if (program_.empty()) return false;
  proc_ = Process::Start(
      {.argv = {program_, "-c", dir_ + "/mosquitto.conf"}, .output = dir_ + "/mosquitto.log"});
  ok_ = proc_.Pid() > 0 && WaitPort(port_, std::chrono::seconds(10));
  if (!ok_) why_ = "mosquitto did not start: " + Log();
  return ok_;
}

void Mosquitto::Stop() {
  // A frozen broker would take the whole grace time to see its SIGTERM.
  if (proc_.Pid() > 0) ::kill(proc_.Pid(), SIGCONT);
  proc_.Stop();
  ok_ = false;
  why_ = "stopped";
}

// The pid check matters: kill with -1 would signal every process this user may signal.
bool Mosquitto::Signal(int sig) { return proc_.Pid() > 0 && ::kill(proc_.Pid(), sig) == 0; }

// Includes the output of earlier runs, since Process opens the file for appending.
std::string Mosquitto::Log() const {
  std::ifstream in(dir_ + "/mosquitto.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace support
