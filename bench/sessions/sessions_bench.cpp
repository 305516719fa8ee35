// Many gateway sessions at once: one start configuration names N gateways (distinct serial
// numbers, one device each, so N groups and N sessions on one gateway broker), and every gateway
// reports once a second for S seconds, the reports of all gateways spread over the second. The
// baseline relay (one event-loop session per gateway, no conversion) takes the same load in the
// same invocation.
//
//   sessions_bench [--gateways N] [--seconds S] [--log-level L] [--runs K] [--no-baseline]
//
// Defaults: 1000 gateways, 15 s, log level 4 (to a file), 3 runs. Prints per run the data
// messages of each second, then the medians: delivered data messages/s, the slowest second,
// reports lost, CPU per 1,000 reports, latency p50/p99, peak resident set and peak threads.
#include <fmt/format.h>
#include <getopt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/bus_counter.h"
#include "harness/figures.h"
#include "harness/proc_stats.h"
#include "harness/rig.h"
#include "support/mosquitto.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Load {
  int gateways = 1000;
  double seconds = 15;
  int logLevel = 4;
};

enum class Subject { Driver, Relay };
const char* Name(Subject s) { return s == Subject::Driver ? "driver" : "relay"; }

struct Figures {
  double delivered = 0, slowest = 0, lost = 0, lostPct = 0, cpuPer1000 = 0;
  double p50ms = 0, p99ms = 0, rssMiB = 0, threads = 0, connectSeconds = 0;
};

std::vector<std::string> Serials(int n) {
  std::vector<std::string> sns;
  for (int i = 1; i <= n; ++i) sns.push_back(fmt::format("GW{:04}", i));
  return sns;
}

std::string StartConfig(int gatewayPort, const std::vector<std::string>& sns) {
  std::string devices;
  for (const auto& sn : sns) {
    devices +=
        fmt::format(R"({}{{"id":"d-{}","device":{{"settings":{{"gatewaySn":"{}","uid":"7"}}}}}})",
                    devices.empty() ? "" : ",", sn, sn);
  }
  return fmt::format(
      R"({{"device":{{"settings":{{"ip":"127.0.0.1","port":{}}}}},"tables":[{{"id":"t1","device":{{"tags":[{{"id":"stamp","varId":11}},{{"id":"temp","varId":1,"fixed":1}},{{"id":"level","varId":2,"fixed":2,"tagValue":{{"minRaw":0,"maxRaw":4000,"minValue":0,"maxValue":100}}}}]}},"devices":[{}]}}]}})",
      gatewayPort, devices);
}

std::vector<std::string> SimArgs(const support::Mosquitto& gateways,
                                 const std::vector<std::string>& sns) {
  std::vector<std::string> a = {"--broker",      gateways.URI(), "--dev",         "7",
                                "--quiet",       "--var",        "11=stamp",      "--var",
                                "1=walk:20:0.5", "--var",        "2=walk:2000:50"};
  for (const auto& sn : sns) {
    a.push_back("--sn");
    a.push_back(sn);
  }
  return a;
}

// Sizes of the driver's messages, which the relay copies.
struct Sizes {
  size_t data = 0, log = 0;
};

utils::Result<Figures> RunOnce(Subject subject, const Load& load, Sizes& sizes) {
  const std::vector<std::string> sns = Serials(load.gateways);
  support::Mosquitto bus({.noDelay = true}), gateways({.noDelay = true});
  if (!bus.Ok() || !gateways.Ok()) {
    return utils::Fail("mosquitto: " + bus.Why() + " " + gateways.Why());
  }
  bench::BusCounter counter(bus.Port());
  if (!counter.WaitReady(10s)) return utils::Fail(counter.Why());

  std::optional<bench::DriverRig> driver;
  support::Process relay;
  pid_t pid = -1;
  const auto began = Clock::now();
  if (subject == Subject::Driver) {
    driver.emplace(bench::DriverOptions{.busPort = bus.Port(), .logLevel = load.logLevel});
    if (!driver->Ok()) return utils::Fail(driver->Why());
    auto started = driver->Start("s1", StartConfig(gateways.Port(), sns), 60s);
    if (!started) return utils::Fail(started.error());
    if (started->find("\"code\":200") == std::string::npos) {
      return utils::Fail("start refused: " + *started);
    }
    pid = driver->Pid();
  } else {
    relay = bench::StartRelay({.gatewayPort = gateways.Port(),
                               .busPort = bus.Port(),
                               .sns = sns,
                               .dataBytes = sizes.data,
                               .logBytes = sizes.log});
    if (relay.Pid() < 0) return utils::Fail(fmt::format("cannot start {}", bench::RelayBin()));
    pid = relay.Pid();
  }
  bench::ThreadSampler threads(pid);

  // Every session carries reports before the load starts: one report per gateway, again until
  // data of every device has arrived.
  const std::vector<std::string> simArgs = SimArgs(gateways, sns);
  {
    std::vector<std::string> one = simArgs;
    one.insert(one.end(), {"--flood", "1"});
    const auto until = Clock::now() + 120s;
    while (counter.Devices() < sns.size() && Clock::now() < until) {
      if (auto r = bench::RunSim(one, 60s); !r) return utils::Fail(r.error());
      std::this_thread::sleep_for(300ms);
    }
    if (counter.Devices() < sns.size()) {
      return utils::Fail(fmt::format("data of {} of {} devices arrived within 120 s{}",
                                     counter.Devices(), sns.size(),
                                     driver ? ": " + driver->OutputTail() : std::string()));
    }
  }
  const double connectSeconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::this_thread::sleep_for(500ms);
  if (subject == Subject::Driver) {
    auto warm = counter.Take();
    sizes = {warm.dataBytes, warm.logBytes};
  }
  counter.Reset();

  const double cpuBefore = bench::CpuSeconds(pid);
  std::vector<std::string> args = simArgs;
  args.insert(args.end(), {"--rate", "1", "--seconds", fmt::format("{}", load.seconds)});
  auto sim = bench::RunSim(args, std::chrono::seconds(int(load.seconds) + 120));
  if (!sim) return utils::Fail(sim.error());

  const double cpuAtLast = bench::WaitArrivals(counter, uint64_t(sim->reports), 3s, pid);
  const auto c = counter.Take();

  Figures f;
  f.connectSeconds = connectSeconds;
  f.delivered = c.spanSeconds > 0 ? double(c.data) / c.spanSeconds : 0;
  // The whole seconds of the load; a last, partial one holds only stragglers.
  std::vector<uint64_t> full = c.perSecond;
  full.resize(size_t(load.seconds), 0);
  f.slowest = full.empty() ? 0 : double(*std::min_element(full.begin(), full.end()));
  f.lost = double(std::max<int64_t>(0, sim->reports - int64_t(c.data)));
  f.lostPct = sim->reports > 0 ? 100.0 * f.lost / double(sim->reports) : 0;
  f.cpuPer1000 = (cpuAtLast - cpuBefore) * 1000.0 / double(std::max<int64_t>(1, sim->reports));
  f.p50ms = double(bench::Percentile(c.latencyUs, 50)) / 1000.0;
  f.p99ms = double(bench::Percentile(c.latencyUs, 99)) / 1000.0;
  f.rssMiB = bench::PeakRssMiB(pid);
  f.threads = threads.Peak();

  std::string perSecond;
  for (uint64_t n : c.perSecond) perSecond += fmt::format(" {}", n);
  fmt::print(
      "  {:<6} ready in {:.1f} s; offered {} reports at {:.0f}/s (late {:.1f} ms); data "
      "messages per second:{}\n"
      "         lost {} ({:.2f}%), CPU {:.3f} s/1000, latency p50 {:.2f} ms p99 {:.2f} ms, RSS "
      "{:.1f} MiB, threads {}{}\n",
      Name(subject), connectSeconds, sim->reports, sim->rate, sim->lateMs, perSecond, f.lost,
      f.lostPct, f.cpuPer1000, f.p50ms, f.p99ms, f.rssMiB, int(f.threads),
      gateways.Log().find("dropped") != std::string::npos
          ? " (the gateway broker dropped reports for slow sessions)"
          : "");
  std::fflush(stdout);
  return f;
}

[[noreturn]] void Usage(int status) {
  std::fputs(
      "usage: sessions_bench [--gateways N] [--seconds S] [--log-level L] [--runs K] "
      "[--no-baseline]\n",
      status ? stderr : stdout);
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  Load load;
  int runs = 3;
  bool baseline = true;
  enum { kGateways = 1, kSeconds, kLogLevel, kRuns, kBaseline, kNoBaseline, kHelp };
  static const option opts[] = {{"gateways", required_argument, nullptr, kGateways},
                                {"seconds", required_argument, nullptr, kSeconds},
                                {"log-level", required_argument, nullptr, kLogLevel},
                                {"runs", required_argument, nullptr, kRuns},
                                {"baseline", no_argument, nullptr, kBaseline},
                                {"no-baseline", no_argument, nullptr, kNoBaseline},
                                {"help", no_argument, nullptr, kHelp},
                                {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
    switch (c) {
      case kGateways:
        load.gateways = int(bench::PositiveArg("gateways", optarg));
        break;
      case kSeconds:
        load.seconds = double(bench::PositiveArg("seconds", optarg));
        break;
      case kLogLevel:
        load.logLevel = int(bench::IntArg("log-level", optarg, 0));
        break;
      case kRuns:
        runs = int(bench::PositiveArg("runs", optarg));
        break;
      case kBaseline:
        baseline = true;
        break;
      case kNoBaseline:
        baseline = false;
        break;
      case kHelp:
        Usage(0);
      default:
        Usage(2);
    }
  }
  if (load.gateways > 9999) {
    std::fputs("sessions_bench: at most 9999 gateways\n", stderr);
    return 2;
  }
  fmt::print(
      "sessions: {} gateways on one broker, one report per gateway per second for {} s, driver "
      "log level {} to a file, {} run(s){}\n",
      load.gateways, load.seconds, load.logLevel, runs,
      baseline ? ", each followed by the relay" : "");

  std::map<Subject, std::vector<Figures>> all;
  Sizes sizes;
  for (int run = 1; run <= runs; ++run) {
    fmt::print("run {}:\n", run);
    std::vector<Subject> order = {Subject::Driver};
    if (baseline) order.push_back(Subject::Relay);
    for (Subject s : order) {
      auto f = RunOnce(s, load, sizes);
      if (!f) {
        fmt::print(stderr, "sessions_bench: {} run {}: {}\n", Name(s), run, f.error().Text());
        return 1;
      }
      all[s].push_back(*f);
    }
  }

  fmt::print("\nmedians of {} run(s); driver messages: data {} bytes, log {} bytes\n", runs,
             sizes.data, sizes.log);
  std::vector<std::string> header = {"figure", "driver"};
  if (baseline) header.insert(header.end(), {"relay", "driver/relay"});
  bench::Table t(header);
  struct Row {
    const char* name;
    double Figures::*field;
    int places;
  };
  for (const Row& r :
       {Row{"sessions ready after s", &Figures::connectSeconds, 1},
        Row{"delivered data messages/s", &Figures::delivered, 0},
        Row{"slowest second", &Figures::slowest, 0}, Row{"reports lost", &Figures::lost, 0},
        Row{"reports lost %", &Figures::lostPct, 2},
        Row{"CPU s per 1000 reports", &Figures::cpuPer1000, 3},
        Row{"latency p50 ms", &Figures::p50ms, 2}, Row{"latency p99 ms", &Figures::p99ms, 2},
        Row{"peak RSS MiB", &Figures::rssMiB, 1}, Row{"peak threads", &Figures::threads, 0}}) {
    auto median = [&](Subject s) {
      std::vector<double> v;
      for (const auto& f : all[s]) v.push_back(f.*r.field);
      return bench::Median(v);
    };
    const double d = median(Subject::Driver);
    std::vector<std::string> cells = {r.name, bench::Fixed(d, r.places)};
    if (baseline) {
      const double b = median(Subject::Relay);
      cells.push_back(bench::Fixed(b, r.places));
      cells.push_back(bench::Ratio(d, b));
    }
    t.Row(cells);
  }
  t.Print();
  return 0;
}
