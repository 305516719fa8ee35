/*
 * Starts the child processes of the benchmarks and turns what they print into results. DriverRig
 * writes a settings file that points the driver at the in-process manager, starts the driver and
 * waits for its streams; a failure on the way is kept in why_. Gateway-sim runs either to its end
 * in RunSim or in the background as a SimProcess, and both ways finish in ParseSim, which reads
 * the summary.
 */
#include "harness/rig.h"

#include <fmt/format.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ports.h"
#include "support/process.h"

namespace bench {

using namespace std::chrono_literals;

const char* DriverBin() { return RAVO_DRIVER_BIN; }
const char* GatewaySimBin() { return GATEWAY_SIM_BIN; }
const char* RelayBin() { return E2E_RELAY_BIN; }

namespace {

// Reads the whole file and cuts by bytes, so the result may begin in the middle of a line. A file
// that doesn't exist gives an empty text.
std::string Tail(const std::string& path, size_t bytes) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > bytes ? s.substr(s.size() - bytes) : s;
}

}  // namespace

// The manager is created first because its port goes into the settings file.
DriverRig::DriverRig(DriverOptions opts) : dm_(std::make_unique<fakes::FakeDriverManager>()) {
  dir_ = support::MakeTempDir("ravo-bench");
  if (dir_.empty()) {
    why_ = "cannot make a temporary directory";
    return;
  }
  std::filesystem::create_directories(dir_ + "/etc");
  std::filesystem::create_directories(dir_ + "/logs");
  // Log lines go to a file through the rotating writer, as a deployed driver writes them.
  std::string mq = opts.mq.empty() ? fmt::format(
                                         "{{type: mqtt, mqtt: {{host: 127.0.0.1, port: {}, "
                                         "username: admin, password: x}}}}",
                                         opts.busPort)
                                   : opts.mq;
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // driver starts and reads the file. In the format text, doubled braces come out as single ones;
  // mq is inserted as an argument, so its own braces are left alone.
  std::ofstream(dir_ + "/etc/config.yaml") << fmt::format(
      "serviceId: bench\nproject: p1\ndriver: {{id: ravo, name: ravo}}\n"
      "driverGrpc: {{host: 127.0.0.1, port: {}, waitTime: 1s}}\n"
      "log: {{level: {}, format: json, {}}}\n"
      "mq: {}\n"
      "metrics: {{enable: {}, port: {}}}\n",
      dm_->Port(), opts.logLevel,
      opts.logToStdout ? std::string("output: stdout")
                       : fmt::format("output: file, outputFile: {}/logs/ravo-driver.log", dir_),
      mq, opts.metrics, support::FreePort());
  proc_ = support::Process::Start(
      {.argv = {DriverBin(), "--config", dir_ + "/etc/"}, .output = dir_ + "/output", .cwd = dir_});
  if (proc_.Pid() < 0) {
    why_ = fmt::format("cannot start {}", DriverBin());
    return;
  }
  if (!dm_->WaitOpen(7, 30s)) {
    why_ = "the driver did not open its seven streams within 30 s: " + OutputTail();
  }
}

DriverRig::~DriverRig() {
  // The process is stopped first, since its working directory, output and log lie in dir_, which
  // is removed last.
  proc_.Stop(SIGTERM, 5s);
  // The driver manager goes before the directory: its streams end with the process.
  dm_.reset();
  support::RemoveAll(dir_);
}

void DriverRig::Kill() { proc_.Stop(SIGKILL, 1s); }

utils::Result<std::string> DriverRig::Start(const std::string& id, const std::string& config,
                                            std::chrono::milliseconds timeout) {
  driver::StartRequest rq;
  rq.set_request(id);
  rq.set_config(config);
  if (!dm_->Send("StartStream", rq)) return utils::Fail("the start stream is not open");
  auto r = dm_->AwaitResult(id, timeout);
  if (!r) {
    return utils::Fail(
        fmt::format("no start result within {} ms: {}", timeout.count(), OutputTail()));
  }
  // Returned as it came: a result that reports a failed start is still a success here, so the
  // caller has to look into the envelope.
  return *r;
}

// The limit applies to each of the two files, so the text can be about twice as long. With
// logToStdout the log part stays empty.
std::string DriverRig::OutputTail(size_t bytes) const {
  return "output: " + Tail(dir_ + "/output", bytes) +
         "\nlog: " + Tail(dir_ + "/logs/ravo-driver.log", bytes);
}

support::Process StartRelay(const RelayOptions& o) {
  std::vector<std::string> argv = {RelayBin(),
                                   "--gateway-port",
                                   std::to_string(o.gatewayPort),
                                   "--bus-port",
                                   std::to_string(o.busPort),
                                   "--data-bytes",
                                   std::to_string(o.dataBytes),
                                   "--log-bytes",
                                   std::to_string(o.logBytes)};
  // The option is repeated, once for each entry.
  for (const auto& sn : o.sns) {
    argv.push_back("--sn");
    argv.push_back(sn);
  }
  return support::Process::Start({.argv = std::move(argv)});
}

namespace {

utils::Result<SimRun> ParseSim(int status, std::string output) {
  if (status != 0) {
    return utils::Fail(fmt::format("gateway-sim ended with status {}: {}", status, output));
  }
  SimRun s;
  // Takes the number after the first "key=" in the output: "rate=250.5 " gives 250.5, as atof
  // stops at the blank. A missing key gives 0, which is how lateMs stays 0 when the summary has no
  // late_ms.
  auto number = [&](std::string_view key) -> double {
    auto p = output.find(std::string(key) + "=");
    return p == std::string::npos ? 0.0 : std::atof(output.c_str() + p + key.size() + 1);
  };
  // Without this test, output lacking a summary would pass for a run with zero reports.
  if (output.find("flood reports=") == std::string::npos &&
      output.find("paced reports=") == std::string::npos) {
    return utils::Fail("gateway-sim printed no summary: " + output);
  }
  s.reports = int64_t(number("reports"));
  s.seconds = number("seconds");
  s.rate = number("rate");
  s.lateMs = number("late_ms");
  // Moved only now, because number reads output by reference.
  s.output = std::move(output);
  return s;
}

}  // namespace

utils::Result<SimRun> RunSim(const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {GatewaySimBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = support::Run({.argv = std::move(argv)}, timeout);
  return ParseSim(r.status, std::move(r.output));
}

// The output goes to a file so that WaitConnected can look at it while the process is still
// running.
SimProcess::SimProcess(const std::vector<std::string>& args, const std::string& outputFile)
    : output_(outputFile) {
  std::vector<std::string> argv = {GatewaySimBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = support::Process::Start({.argv = std::move(argv), .output = outputFile});
}

bool SimProcess::WaitConnected(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Also ends when the process does, so an early exit doesn't use up the whole time-out.
  while (std::chrono::steady_clock::now() < until && proc_.Running()) {
    // Reads the file again on each round and searches its last 1 MiB (1 << 20 bytes).
    if (Tail(output_, 1 << 20).find("connected ") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

utils::Result<SimRun> SimProcess::Finish(std::chrono::milliseconds timeout, bool interrupt) {
  // The pid is checked because kill with 0 or a negative number would signal a whole group of
  // processes.
  if (interrupt && proc_.Pid() > 0) ::kill(proc_.Pid(), SIGINT);
  auto status = proc_.Wait(timeout);
  if (!status) {
    // A run that overstays is killed, so it can't go on loading the broker during later
    // measurements.
    proc_.Stop(SIGKILL, 1s);
    return utils::Fail("gateway-sim did not end in time: " + Tail(output_, 2000));
  }
  // The summary has to lie within the last 1 MiB of output to be found.
  return ParseSim(*status, Tail(output_, 1 << 20));
}

}  // namespace bench
