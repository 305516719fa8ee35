// A private RabbitMQ node for tests: its own node name, AMQP and distribution ports, and its
// database, logs and Erlang cookie under a temporary directory owned by the `rabbitmq` user (the
// node runs as that user). The user "guest" (password "guest") may connect from loopback.
//
//   support::RabbitMQ node;                 // starts it; takes several seconds
//   if (!node.Ok()) GTEST_SKIP() << node.Why();
//   cfg.Host = "127.0.0.1"; cfg.Port = node.Port();
//   node.Ctl({"list_channels"});            // rabbitmqctl -n <node> list_channels
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace support {

class RabbitMQ {
 public:
  // With a certificate, the node also listens for amqps on SslPort(); clients must then show a
  // certificate signed by caFile. The files must be readable by the `rabbitmq` user.
  struct Tls {
    std::string certFile, keyFile, caFile;
  };
  RabbitMQ() : RabbitMQ(Tls{}) {}
  explicit RabbitMQ(const Tls& tls);  // starts it
  ~RabbitMQ();
  RabbitMQ(const RabbitMQ&) = delete;
  RabbitMQ& operator=(const RabbitMQ&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }
  int Port() const { return port_; }
  int SslPort() const { return sslPort_; }  // -1 without TLS
  const std::string& Node() const { return node_; }
  // How long the last start took until the AMQP port answered.
  std::chrono::milliseconds StartTime() const { return startTime_; }

  bool Start();
  // Stops the node with rabbitmqctl (killing it when that fails).
  void Stop();
  bool Restart() {
    Stop();
    return Start();
  }
  // Freezes the node's Erlang VM (SIGSTOP) and lets it go on (SIGCONT): a broker that keeps its
  // connections open and answers nothing, as one that hangs. False when the VM's pid is unknown.
  bool Pause();
  bool Resume();
  // The pid of the node's Erlang VM (-1 while unknown), for figures such as its CPU time.
  pid_t VmPid() const;
  // Runs rabbitmqctl -n <node> <args...> as the node's user.
  RunResult Ctl(const std::vector<std::string>& args) const;

 private:
  ProcessOptions options(std::vector<std::string> argv) const;
  bool signalVm(int sig);

  std::string dir_;
  std::string node_;
  std::string server_, ctl_;
  int port_ = -1, distPort_ = -1, sslPort_ = -1;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool ok_ = false;
  std::string why_;
  std::chrono::milliseconds startTime_{0};
  Process proc_;
};

}  // namespace support
