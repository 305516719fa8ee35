/*
 * Runs socat as a child process that ends TLS on a loopback port and relays the plain bytes to the
 * target; it counts as started only once the port answers.
 */
#include "support/tls_proxy.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "support/ports.h"

namespace support {

TlsProxy::TlsProxy(Options opts) {
  std::string socat = FindProgram({"socat", "/usr/bin/socat"});
  if (socat.empty()) {
    why_ = "socat is not installed";
    return;
  }
  dir_ = MakeTempDir("tlsproxy");
  port_ = FreePort();
  // fork: one child per connection; verify=0: clients need no certificate of their own.
  proc_ = Process::Start(
      {.argv = {socat, "-d",
                fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,cert={},key={},"
                            "verify=0",
                            port_, opts.certFile, opts.keyFile),
                fmt::format("TCP:127.0.0.1:{}", opts.target)},
       .output = dir_ + "/socat.log"});
  ok_ = proc_.Pid() > 0 && WaitPort(port_, std::chrono::seconds(10));
  if (!ok_) {
    // A bad certificate or key is reported in socat's own output, so its log becomes the reason.
    std::ifstream in(dir_ + "/socat.log");
    std::stringstream ss;
    ss << in.rdbuf();
    why_ = "socat did not start: " + ss.str();
  }
}

TlsProxy::~TlsProxy() {
  // Stopped before the directory goes, because the child's log lies in it.
  proc_.Stop();
  RemoveAll(dir_);
}

}  // namespace support
