// A TLS front for a plaintext server, as a terminating proxy in front of a broker: `socat`
// listens on a free 127.0.0.1 port with a certificate and forwards the decrypted bytes to
// 127.0.0.1:<target>. It writes what it reads from the target in large TLS records, so one
// record carries many small packets (unlike a broker that writes one record per packet).
//
//   support::TlsProxy proxy({.certFile = certs.Cert("server"), .keyFile = certs.Key("server"),
//                            .target = broker.Port()});
//   if (!proxy.Ok()) GTEST_SKIP() << proxy.Why();
//   opts.port = proxy.Port();
#pragma once

#include <string>

#include "support/process.h"

namespace support {

class TlsProxy {
 public:
  struct Options {
    std::string certFile, keyFile;
    int target = 0;  // the plaintext port on 127.0.0.1
  };
  explicit TlsProxy(Options opts);  // starts it
  ~TlsProxy();
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }
  int Port() const { return port_; }

 private:
  std::string dir_;
  int port_ = -1;
  bool ok_ = false;
  std::string why_;
  Process proc_;
};

}  // namespace support
