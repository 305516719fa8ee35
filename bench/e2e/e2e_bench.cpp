// End-to-end throughput of the report -> point -> bus path, with every piece a real process or
// server: a gateway broker and a bus broker (Mosquitto), an in-process driver manager, the
// ravo-driver process, gateway-sim flooding reports of one device with ten scaled tags, and a
// counter subscribed to the bus.
//
//   e2e_bench [--reports N] [--log-level L]
//
// Prints reports/s (as published by the simulator), data messages/s (as they reach the bus),
// loss, driver CPU seconds per thousand reports and the driver's peak resident set.
#include <fmt/format.h>
#include <getopt.h>
#include <mqtt/async_client.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/fake_driver_manager.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Driver CPU time (user + system) in seconds, from /proc.
double CpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Peak resident set in MiB (VmHWM).
double PeakRssMiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Counter {
  std::atomic<uint64_t> data{0};
  std::atomic<uint64_t> logs{0};
  std::atomic<int64_t> firstNs{0};
  std::atomic<int64_t> lastNs{0};
};

}  // namespace

int main(int argc, char** argv) {
  int64_t reports = 100000;
  int logLevel = 4;
  static const option opts[] = {{"reports", required_argument, nullptr, 'n'},
                                {"log-level", required_argument, nullptr, 'l'},
                                {"help", no_argument, nullptr, 'h'},
                                {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
    if (c == 'n')
      reports = std::atoll(optarg);
    else if (c == 'l')
      logLevel = std::atoi(optarg);
    else {
      std::cerr << "usage: e2e_bench [--reports N] [--log-level L]\n";
      return c == 'h' ? 0 : 2;
    }
  }

  support::Mosquitto bus, gateways;
  if (!bus.Ok() || !gateways.Ok()) {
    std::cerr << "e2e_bench: mosquitto: " << bus.Why() << gateways.Why() << "\n";
    return 1;
  }
  fakes::FakeDriverManager dm;
  std::string dir = support::MakeTempDir("ravo-e2e-bench");
  std::filesystem::create_directories(dir + "/etc");
  std::ofstream(dir + "/etc/config.yaml") << fmt::format(
      "serviceId: bench\nproject: p1\ndriver: {{id: ravo, name: ravo}}\n"
      "driverGrpc: {{host: 127.0.0.1, port: {}, waitTime: 1s}}\n"
      "log: {{level: {}, format: json, output: stdout}}\n"
      "mq: {{type: mqtt, mqtt: {{host: 127.0.0.1, port: {}, username: admin, password: x}}}}\n",
      dm.Port(), logLevel, bus.Port());

  // Count what reaches the bus.
  Counter counter;
  mqtt::async_client sub(bus.URI(), "e2e-bench-counter");
  sub.set_message_callback([&](mqtt::const_message_ptr m) {
    int64_t now = Clock::now().time_since_epoch().count();
    if (m->get_topic().rfind("data/", 0) == 0) {
      int64_t zero = 0;
      counter.firstNs.compare_exchange_strong(zero, now);
      counter.lastNs = now;
      counter.data++;
    } else {
      counter.logs++;
    }
  });
  sub.connect()->wait();
  sub.subscribe("data/#", 0)->wait();
  sub.subscribe("logs/#", 0)->wait();

  support::Process driverProc =
      support::Process::Start({.argv = {RAVO_DRIVER_BIN, "--config", dir + "/etc/"}, .cwd = dir});
  if (!dm.WaitOpen(7, 30s)) {
    std::cerr << "e2e_bench: the driver did not link\n";
    return 1;
  }

  // One device with ten tags, each scaled from a raw range and rounded.
  std::string tags;
  std::vector<std::string> simArgs = {GATEWAY_SIM_BIN, "--broker", gateways.URI(), "--sn", "GW01",
                                      "--dev",         "7",        "--quiet"};
  for (int i = 1; i <= 10; ++i) {
    tags += fmt::format(
        R"({}{{"id":"tag{}","varId":{},"fixed":2,"tagValue":{{"minRaw":0,"maxRaw":4000,"minValue":0,"maxValue":100}}}})",
        i == 1 ? "" : ",", i, i);
    simArgs.push_back("--var");
    simArgs.push_back(fmt::format("{}=walk:{}:5", i, 1000 + 100 * i));
  }
  driver::StartRequest start;
  start.set_request("start");
  start.set_config(fmt::format(
      R"({{"tables":[{{"id":"t1","device":{{"tags":[{}]}},"devices":[{{"id":"d7","device":{{"settings":{{"ip":"127.0.0.1","port":{},"gatewaySn":"GW01","uid":"7"}}}}}}]}}]}})",
      tags, gateways.Port()));
  dm.Send("StartStream", start);
  if (!dm.AwaitResult("start", 30s)) {
    std::cerr << "e2e_bench: no start result\n";
    return 1;
  }

  // Warm up until the gateway subscription carries reports.
  {
    std::vector<std::string> warm = simArgs;
    warm.insert(warm.end(), {"--flood", "1"});
    auto until = Clock::now() + 30s;
    while (counter.data == 0 && Clock::now() < until) {
      support::Run({.argv = warm}, 10s);
      std::this_thread::sleep_for(200ms);
    }
    if (counter.data == 0) {
      std::cerr << "e2e_bench: no data reached the bus\n";
      return 1;
    }
    std::this_thread::sleep_for(500ms);
  }
  counter.data = 0;
  counter.logs = 0;
  counter.firstNs = 0;

  const pid_t pid = driverProc.Pid();
  const double cpuBefore = CpuSeconds(pid);
  simArgs.insert(simArgs.end(), {"--flood", std::to_string(reports)});
  auto sim = support::Run({.argv = simArgs}, 600s);
  std::cout << "gateway-sim: " << sim.output;
  // Wait until arrivals stop: everything arrived, or nothing more for two seconds.
  uint64_t seen = 0;
  auto quietSince = Clock::now();
  while (counter.data < uint64_t(reports) && Clock::now() - quietSince < 2s) {
    std::this_thread::sleep_for(100ms);
    if (counter.data != seen) {
      seen = counter.data;
      quietSince = Clock::now();
    }
  }
  const double cpu = CpuSeconds(pid) - cpuBefore;
  const double rss = PeakRssMiB(pid);

  double simSeconds = 0;
  if (auto p = sim.output.find("seconds="); p != std::string::npos) {
    simSeconds = std::atof(sim.output.c_str() + p + 8);
  }
  const uint64_t got = counter.data;
  const double span = double(counter.lastNs - counter.firstNs) / 1e9;
  std::cout << fmt::format(
      "log level {}: reports {} in {:.2f} s ({:.0f} reports/s); data messages {} ({:.0f}/s over "
      "{:.2f} s); driver log messages {}; loss {} ({:.2f}%); driver CPU {:.3f} s per 1000 reports; "
      "driver peak RSS {:.1f} MiB\n",
      logLevel, reports, simSeconds, simSeconds > 0 ? reports / simSeconds : 0.0, got,
      span > 0 ? got / span : 0.0, span, counter.logs.load(), reports - int64_t(got),
      100.0 * double(reports - int64_t(got)) / double(reports), cpu * 1000.0 / double(reports),
      rss);

  // QoS 0 reports that the driver's session could not take as fast as they came are dropped by
  // the gateway broker, not lost inside the driver; say so when the broker did.
  const std::string gwLog = gateways.Log();
  if (gwLog.find("dropped") != std::string::npos) {
    std::cout << "gateway broker: outgoing messages to the driver were dropped (slow subscriber)\n";
  }
  try {
    sub.disconnect()->wait();
  } catch (...) {
  }
  driverProc.Stop(SIGTERM, 5s);
  support::RemoveAll(dir);
  return 0;
}
