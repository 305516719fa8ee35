// The configuration check: `ravo-driver --check` loads the settings exactly as a start would and
// says, one line per finding, whether a start would work with them, without starting anything.
//
//   ok    settings: ./etc/config.yaml read
//   error driverGrpc.waitTime: "0s" is not a duration from 1ns to 87600h0m0s
//   warn  gateway.tls.certFile: gw.pem: /CN=ravo expires on 2027-01-09 10:00 UTC (in 9 days)
//   error metrics.port: cannot listen on 127.0.0.1:9471: Address already in use
//
// With --connect it also dials the driver manager, the bus and (with --start FILE) every gateway
// broker of a start configuration, each within a short limit. No line ever shows a password.
//
//   settings::LoadOutcome loaded = settings::LoadProcessSettings(argc, argv);
//   if (loaded.Request.Check) {
//     check::Options opts;
//     opts.readStart = ...;                            // the gateway driver reads start files
//     auto findings = check::Check(loaded, opts);
//     return check::Print(findings, stdout);           // 0: no error, 1: an error
//   }
//
// What is checked, in order: the settings file and every value (the loader's own ranges), the
// identity a start needs, the bus kind and its client settings, the log and spool directories
// (writable, free space: see CheckDirectory), the TLS files of the connections in use (they
// parse, the key matches its certificate, none has expired; a warning within 14 days of the end),
// the listeners' ports (a port that cannot be bound is an error), then the dials.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bus/config.h"
#include "driver/identity.h"
#include "link/config.h"
#include "mqtt/client.h"
#include "settings/settings.h"
#include "utils/error.h"
#include "utils/tls.h"

namespace check {

enum class Level { Ok, Warn, Error };

struct Finding {
  Level level = Level::Ok;
  std::string key;    // a settings key ("mq.spool.dir"), or what was dialled ("gateway ...")
  std::string cause;  // one line
};

// "ok    key: cause", "warn  ...", "error ..." (no line break).
std::string FormatFinding(const Finding& f);

// One gateway broker of a start configuration, as the driver's session would dial it.
struct Gateway {
  std::string name;       // "10.0.0.7:1883/GW02": broker and gateway serial number
  mqtt::Options options;  // address, credentials and TLS of the session
};

// Reads a start configuration (its text) into its gateway brokers, one per session the driver
// would open; `gatewayTls` is the gateway.tls block. The gateway driver knows how; main hands
// its reader to the check.
using StartReader = std::function<utils::Result<std::vector<Gateway>>(
    std::string_view text, const utils::TlsConfig& gatewayTls)>;

// The dials of --connect. Each answers within about `limit`: what answered, or why nothing did.
// Called from one thread, one after the other.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // One health call; the reply's status name ("SERVING", "SERVICE_UNKNOWN", ...).
  virtual utils::Result<std::string> DriverManager(const drivergrpc::Config& cfg,
                                                   const driver::Identity& id,
                                                   std::chrono::milliseconds limit) = 0;
  // The bus of cfg.Type, as its client connects.
  virtual utils::Result<std::string> Bus(const mq::Config& cfg,
                                         std::chrono::milliseconds limit) = 0;
  // Every gateway broker at once; one outcome each, in order.
  virtual std::vector<utils::Result<void>> Gateways(const std::vector<Gateway>& gateways,
                                                    std::chrono::milliseconds limit) = 0;
};

// The real dials (the link's, the bus clients' and the MQTT client's own code), on an event loop
// of their own made at the first dial that needs one.
std::unique_ptr<Dialer> RealDialer();

struct Options {
  // --connect: the dials. Null: RealDialer().
  Dialer* dialer = nullptr;
  // --start: reads the start configuration. Without it --start is an error finding.
  StartReader readStart;
  // The limit of each dial (the gateways all dial at once, within one limit).
  std::chrono::milliseconds dialLimit{5000};
  // "Now" for certificate dates; the epoch: the system clock.
  std::chrono::system_clock::time_point now{};
  // A certificate ending within this long is a warning.
  std::chrono::hours expiryWarning{14 * 24};
};

// Every finding about the loaded settings (settings::LoadConfig under --check), in the order
// above. Every password of the settings and of the start configuration is masked out of them.
std::vector<Finding> Check(const settings::LoadOutcome& loaded, const Options& opts);

// Writes one line per finding to `out`; the exit status: 0 when no finding is an error, else 1.
int Print(const std::vector<Finding>& findings, std::FILE* out);

// What a directory of the driver must offer. `need`: the free space wanted (below it: a
// warning), `least`: the least that works at all (below it: an error), `what`: how the need is
// made up, for the line ("mq.spool.maxBytes 1 GiB less the 12.0 MiB held").
struct DirectoryNeed {
  uint64_t need = 0;
  uint64_t least = 0;
  std::string what;
};

// A directory the driver writes to (made with its parents when missing): that it is a directory
// or can be made, that a file can be written there (tried, not guessed from the mode bits), and
// its free space against `need`.
Finding CheckDirectory(std::string_view key, const std::string& dir, const DirectoryNeed& need);

// A TCP listener on host:port (an empty host: 127.0.0.1), bound for a moment with the same
// address reuse as the driver's listeners: an error when it cannot be bound.
Finding CheckListen(std::string_view key, const std::string& host, int64_t port);

// The files of one TLS block ("mq.mqtt.tls") that is switched on: one finding per file named.
std::vector<Finding> CheckTlsFiles(std::string_view block, const utils::TlsConfig& tls,
                                   std::chrono::system_clock::time_point now,
                                   std::chrono::hours expiryWarning);

// "1.5 GiB", "512 B".
std::string Bytes(uint64_t n);

}  // namespace check
