// Process settings: the record `Config`, the process-wide `Cfg`, and the loader that fills it
// from the command line, the environment, the settings file and the built-in defaults.
//
//   int main(int argc, char** argv) {
//     driver::LoadSettingsOrExit(argc, argv);        // fills Cfg, or prints and exits (1 or 2)
//     auto addr = driver::Cfg.MQ.MQTT.DNS();
//     auto group = driver::GetGroupID();              // never read Cfg.GroupID directly
//   }
//
// Tests call LoadConfig with their own arguments, environment and file system.
#pragma once

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "conn/mq/config.h"
#include "driver/grpc/config.h"
#include "logger/logger.h"
#include "utils/error.h"

namespace driver {

struct Config {
  struct DriverBlock {
    std::string ID;
    std::string Name;
  };
  struct PprofBlock {
    bool Enable = false;
    std::string Host;
    std::string Port;
  };

  std::string ServiceID;
  // Replaced at run time by a start request: read it with GetGroupID(), change it with
  // SetGroupID(); both take the same lock.
  std::string GroupID;
  std::string Project;
  DriverBlock Driver;
  drivergrpc::Config DriverGrpc;
  logger::Config Log;
  mq::Config MQ;
  PprofBlock Pprof;
};

// The process-wide settings. Written by LoadSettingsOrExit before any task starts and read
// freely afterwards, except GroupID (see GetGroupID / SetGroupID).
extern Config Cfg;

// The current group id of Cfg, read under the group id lock.
std::string GetGroupID();
// Replaces Cfg.GroupID under the group id lock; safe while other tasks call GetGroupID.
void SetGroupID(std::string id);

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

// What a load ends with: the settings, or the exit status and the texts to print before exiting.
struct LoadOutcome {
  std::optional<driver::Config> Settings;  // set when the load succeeded
  int Status = 0;                          // exit status when it did not: 1 or 2
  std::string Stderr;                      // text for the standard error output
  std::string Stdout;                      // text for the standard output

  bool Ok() const { return Settings.has_value(); }
};

// Loads the settings from the arguments after the program name, the environment (name ->
// value) and the file system. Pure apart from the getopt state, which it resets first.
LoadOutcome LoadConfig(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const FileSystem& fs);

// Loads the settings of this process into Cfg (and its group id), or writes the outcome's texts
// and ends the process with its status.
void LoadSettingsOrExit(int argc, char** argv);

}  // namespace driver

template <>
struct fmt::formatter<driver::Config> : fmt::formatter<std::string_view> {
  auto format(const driver::Config& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(driver::FormatConfig(c), ctx);
  }
};
