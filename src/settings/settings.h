// Process settings: the record `Config` and the loader that fills it from the command line, the
// environment, the settings file and the built-in defaults. The record is made of the records
// that each part owns (the link's, the logger's, the bus's, the profiling pages'); `main` loads it
// once and hands each part its own.
//
//   int main(int argc, char** argv) {
//     settings::Config cfg = settings::LoadSettingsOrExit(argc, argv);  // or prints and exits
//     auto bus = mq::NewMQ(cfg.MQ);
//   }
//
// Tests call LoadConfig with their own arguments, environment and file system.
#pragma once

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bus/config.h"
#include "debug/metrics_server.h"
#include "debug/pprof.h"
#include "driver/identity.h"
#include "link/config.h"
#include "logger/logger.h"
#include "utils/error.h"
#include "utils/tls.h"

namespace settings {

struct Config {
  struct DriverBlock {
    std::string ID;
    std::string Name;
  };
  std::string ServiceID;
  // The first group id: a start request may replace it at run time (the host keeps the current
  // one).
  std::string GroupID;
  std::string Project;
  DriverBlock Driver;
  drivergrpc::Config DriverGrpc;
  logger::Config Log;
  mq::Config MQ;
  debug::Config Pprof;
  // The gateway sessions.
  struct GatewayBlock {
    int64_t MaxPayload = 0;        // bytes; a larger report is rejected unread
    utils::Duration StaleAfter{};  // silence after which a gateway counts as stale; 0: never
    // TLS of every gateway broker connection (sessions and command connections alike).
    utils::TlsConfig TLS;
  };
  GatewayBlock Gateway;
  debug::MetricsConfig Metrics;
  debug::HealthConfig Health;  // the health endpoints of the metrics listener

  // The identity settings as the host and the link take them.
  driver::Identity Identity() const { return {ServiceID, Project, Driver.ID, Driver.Name}; }
};

// A record holding the built-in defaults of every key (flag defaults included: project
// "default"), as a load with no flags, no environment and an empty settings file gives.
Config DefaultConfig();

// The record in its "{Name:value ...}" form, as the start-up debug line shows it: durations in
// their text form, absent optional values as <nil>, lists as [a b], and every non-empty password
// shown as "******".
std::string FormatConfig(const Config& cfg);

// Where the loader looks for the settings file. Paths are relative to the working directory.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // True when `path` names a regular file (a directory does not count).
  virtual bool Exists(const std::string& path) const = 0;
  virtual utils::Result<std::string> Read(const std::string& path) const = 0;
};

// The real file system of the process.
class RealFileSystem final : public FileSystem {
 public:
  bool Exists(const std::string& path) const override;
  utils::Result<std::string> Read(const std::string& path) const override;
};

// What the command line asks for besides the settings.
struct Request {
  // --check: check the settings instead of starting, and exit (see src/check).
  bool Check = false;
  // --connect (with --check): dial the driver manager, the bus and the gateway brokers too.
  bool Connect = false;
  // --start FILE (with --check): a start configuration, whose gateway brokers are checked.
  std::string StartFile;
};

// One value the loader refused: the key ("driverGrpc.waitTime", "mq.mqtt.tls", or "settings"
// for the file as a whole) and why, without the key ("\"0s\" is not a duration from 1ns to
// 87600h0m0s").
struct Problem {
  std::string Key;
  std::string Cause;
};

// What a load ends with: the settings, or the exit status and the texts to print before exiting.
struct LoadOutcome {
  std::optional<settings::Config> Settings;  // set when the load succeeded
  int Status = 0;                            // exit status when it did not: 1 or 2
  std::string Stderr;                        // text for the standard error output
  std::string Stdout;                        // text for the standard output
  // What the command line asked for; set once it was parsed (also when the load then failed).
  settings::Request Request;
  // The settings file read; empty when none was found.
  std::string File;
  // Under --check the load goes on past a refused value, so that every one is reported: each is
  // listed here, the status is 1, and Settings is set all the same once the file could be read,
  // with a refused key left at its built-in default. Otherwise the first refusal ends the load
  // (it is then the one entry).
  std::vector<Problem> Problems;

  bool Ok() const { return Settings.has_value() && Problems.empty(); }
};

// Loads the settings from the arguments after the program name, the environment (name ->
// value) and the file system. Pure apart from the getopt state, which it resets first.
// A value outside its key's range (a zero or negative pause, a port outside 1-65535, a count its
// consumer would cut) is refused like a value of the wrong type; a settings file larger than
// 1 MiB, or whose aliases expand it beyond what a hand-written file holds, cannot be read.
//
// Environment: the variable of a key is its name in upper case, dots kept (MQ.SPOOL.DIR); where
// that one is not set, RAVO_ and the name in upper case with its dots as underscores
// (RAVO_MQ_SPOOL_DIR) is read too, for service managers that pass no name with a dot (systemd).
// Either counts only for the keys known from another source, as above.
LoadOutcome LoadConfig(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const FileSystem& fs);

// The environment of this process as LoadConfig takes it.
std::map<std::string, std::string> ProcessEnvironment();

// Loads the settings of this process: its arguments, its environment, the real file system.
LoadOutcome LoadProcessSettings(int argc, char** argv);

// The settings of a load that succeeded; otherwise writes the outcome's texts and ends the
// process with its status.
Config SettingsOrExit(LoadOutcome out);

// Both at once.
inline Config LoadSettingsOrExit(int argc, char** argv) {
  return SettingsOrExit(LoadProcessSettings(argc, argv));
}

}  // namespace settings

template <>
struct fmt::formatter<settings::Config> : fmt::formatter<std::string_view> {
  auto format(const settings::Config& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(settings::FormatConfig(c), ctx);
  }
};
