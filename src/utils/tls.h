// TlsConfig: how one kind of connection protects itself with TLS (the MQTT bus, RabbitMQ, Kafka,
// the gateway brokers, the driver-manager link). Every client takes the same record, so the
// settings read the same five keys for each of them.
//
//   utils::TlsConfig t{.Enable = true, .CaFile = "ca.pem", .CertFile = "me.pem",
//                      .KeyFile = "me.key"};
//   // the server's chain must lead to ca.pem and its certificate must name the host dialled;
//   // the client shows me.pem (with me.key) when the server asks for it
//
// Paths only: the files are read by the clients when they connect. The record never holds key
// material, so it may be shown in logs as it is.
#pragma once

#include <fmt/format.h>

#include <string>

namespace utils {

struct TlsConfig {
  bool Enable = false;   // off: plain TCP
  std::string CaFile;    // PEM certificates the server's chain must lead to (required when on)
  std::string CertFile;  // PEM client certificate; empty: none (then KeyFile is empty too)
  std::string KeyFile;   // PEM private key of CertFile
  // Accepts a server certificate that does not name the host dialled. The chain is still
  // checked against CaFile. For test rigs whose brokers answer on an address their certificate
  // does not carry; never for production.
  bool Insecure = false;
};

// "{Enable:true CaFile:ca.pem CertFile:me.pem KeyFile:me.key Insecure:false}".
inline std::string FormatTls(const TlsConfig& t) {
  return fmt::format("{{Enable:{} CaFile:{} CertFile:{} KeyFile:{} Insecure:{}}}", t.Enable,
                     t.CaFile, t.CertFile, t.KeyFile, t.Insecure);
}

}  // namespace utils
