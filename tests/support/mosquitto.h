// A private Mosquitto broker for tests: listens on 127.0.0.1 at a free port, anonymous access,
// no persistence; stopped (and its files removed) with the object.
//
//   support::Mosquitto broker;
//   if (!broker.Ok()) GTEST_SKIP() << broker.Why();
//   cfg.Host = "127.0.0.1"; cfg.Port = broker.Port();
//   broker.Stop(); ...; broker.Start();   // same port again
//   broker.Signal(SIGSTOP); ...; broker.Signal(SIGCONT);   // a frozen broker: sockets stay open
#pragma once

#include <string>

#include "support/process.h"

namespace support {

class Mosquitto {
 public:
  struct Options {
    // Keeps sessions and subscriptions across a restart (saved when the broker stops), and
    // queues QoS 0 messages for subscribers that are away.
    bool persistence = false;
    // Where its directory goes (the system's temporary directory when empty); a process that
    // ends without destructors (a death test) leaves its files there for its parent to remove.
    std::string tempRoot;
    // Writes every packet at once (TCP_NODELAY) instead of letting small ones wait for the
    // acknowledgement of the previous ones: latency measurements want the broker's own delay.
    bool noDelay = false;
    // More lines for the broker's configuration file, e.g. "max_queued_messages 0\n".
    std::string extraConfig;
    // With a certificate, the listener speaks TLS only (see support::Certs).
    struct Tls {
      std::string certFile, keyFile;
      std::string caFile;              // the CA of client certificates
      bool requireClientCert = false;  // refuse clients without a certificate signed by caFile
    };
    Tls tls;
  };
  explicit Mosquitto(Options opts);  // starts it
  Mosquitto() : Mosquitto(Options{}) {}
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }  // why it is not running
  int Port() const { return port_; }
  std::string Host() const { return "127.0.0.1"; }
  std::string URI() const;  // "tcp://127.0.0.1:<port>" ("ssl://..." with TLS)

  bool Start();
  void Stop();
  bool Restart() {
    Stop();
    return Start();
  }
  // The broker's process id (-1 before a start and after Stop).
  int Pid() const { return proc_.Pid(); }
  // Sends `sig` to the broker (SIGSTOP freezes it, SIGCONT thaws it); false when it is not running.
  bool Signal(int sig);
  // The broker's own log so far.
  std::string Log() const;

 private:
  std::string dir_;
  std::string program_;
  bool tls_ = false;
  int port_ = -1;
  bool ok_ = false;
  std::string why_;
  Process proc_;
};

}  // namespace support
