// The processes of the end-to-end benchmarks: the ravo-driver linked to an in-process driver
// manager, the baseline relay, and gateway-sim runs.
//
//   support::Mosquitto bus, gateways;
//   bench::DriverRig driver({.busPort = bus.Port(), .logLevel = 4});
//   if (!driver.Ok()) fail(driver.Why());
//   auto result = driver.Start("s1", config);   // the start result envelope, or an error text
//   auto sim = bench::RunSim({"--broker", gateways.URI(), "--seconds", "10", ...});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_driver_manager.h"
#include "support/process.h"
#include "utils/error.h"

namespace bench {

const char* DriverBin();
const char* GatewaySimBin();
const char* RelayBin();

struct DriverOptions {
  int busPort = 0;
  // The driver's log level; its lines go to a rotating log file as in production.
  int logLevel = 4;
  // The lines go to the standard output instead (a plain file of the rig: no rotation, no
  // compression).
  bool logToStdout = false;
  // The settings block `mq` in YAML flow form; empty: the MQTT bus broker at busPort.
  //   "{type: rabbit, rabbit: {host: 127.0.0.1, port: 5672, exchange: x}}"
  std::string mq;
  // The metrics (metrics.enable), served on a free port when on.
  bool metrics = true;
};

// A ravo-driver process with its settings file in a temporary directory, linked (all seven
// streams open) to its own in-process driver manager. Stopped and cleaned up with the object.
class DriverRig {
 public:
  explicit DriverRig(DriverOptions opts);
  ~DriverRig();
  DriverRig(const DriverRig&) = delete;
  DriverRig& operator=(const DriverRig&) = delete;

  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  pid_t Pid() const { return proc_.Pid(); }
  fakes::FakeDriverManager& Manager() { return *dm_; }

  // Sends a start request and waits for its result: the result envelope, or why none came.
  utils::Result<std::string> Start(const std::string& id, const std::string& config,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The end of the driver's standard output and log file, for failure texts.
  std::string OutputTail(size_t bytes = 2000) const;
  // Ends the process at once (a driver with requests that never finish).
  void Kill();
  // Waits for the process to end by itself; its exit status, or nothing after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) { return proc_.Wait(timeout); }

 private:
  std::unique_ptr<fakes::FakeDriverManager> dm_;
  std::string dir_;
  std::string why_;
  support::Process proc_;
};

// The baseline relay (e2e_relay) subscribed to the reports of `sns` at the gateway broker.
struct RelayOptions {
  int gatewayPort = 0;
  int busPort = 0;
  std::vector<std::string> sns;
  size_t dataBytes = 0;
  size_t logBytes = 0;
};
support::Process StartRelay(const RelayOptions& opts);

// What a gateway-sim run printed in its summary line ("flood ..." or "paced ...").
struct SimRun {
  int64_t reports = 0;
  double seconds = 0;
  double rate = 0;
  double lateMs = 0;  // paced only
  std::string output;
};
// Runs gateway-sim with the arguments to its end.
utils::Result<SimRun> RunSim(const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout);
// A gateway-sim run in the background, its output in a file: for several gateway brokers at
// once, or a load that goes on while something else happens.
class SimProcess {
 public:
  SimProcess(const std::vector<std::string>& args, const std::string& outputFile);
  bool Started() { return proc_.Pid() > 0; }
  // Waits until it is connected and subscribed at its broker; false on time-out or its end.
  bool WaitConnected(std::chrono::milliseconds timeout);
  // Waits for its end (interrupting it first when `interrupt`) and reads its summary.
  utils::Result<SimRun> Finish(std::chrono::milliseconds timeout, bool interrupt = false);

 private:
  std::string output_;
  support::Process proc_;
};

}  // namespace bench
