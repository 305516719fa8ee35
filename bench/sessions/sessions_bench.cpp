// Many gateway sessions at once: one start configuration names N gateways (distinct serial
// numbers, so N groups and N sessions), spread over K gateway brokers, and every gateway reports
// once a second for S seconds, the reports of all gateways spread over the second. The baseline
// relay (one event-loop session per gateway, no conversion) takes the same load in the same
// invocation (one broker and one device per gateway only).
//
//   sessions_bench [--gateways N] [--brokers K] [--devices D] [--seconds S] [--log-level L]
//                  [--runs K] [--no-baseline] [--storm]
//
// Defaults: 1000 gateways, one broker, one device each, 15 s, log level 4 (to a file), 3 runs.
// Prints per run the data messages of each second, then the medians: the time from the start
// request until every gateway's reports arrive (the gateways report before the start; one report
// a second each, so the figure is at most a second late), delivered data messages/s, the slowest
// second, reports lost, CPU per 1,000 reports, latency p50/p99, peak resident set and peak
// threads.
//
// --devices D puts D devices behind every gateway (one report names them all, one data message
// each): against a run with one device each, the memory a device costs.
//
// --storm then restarts the first gateway broker under the load: the driver ends on the lost
// session (as it must), a fresh driver process is started and linked as the driver manager
// would, given the same start, and the run prints the time from the broker's return until every
// gateway reports again, and the reports lost.
#include <fmt/format.h>
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>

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
  int brokers = 1;
  int devices = 1;  // per gateway
  double seconds = 15;
  int logLevel = 4;
  bool storm = false;
  int busPort = 0;  // set per run
};

enum class Subject { Driver, Relay };
const char* Name(Subject s) { return s == Subject::Driver ? "driver" : "relay"; }

struct Figures {
  double delivered = 0, slowest = 0, lost = 0, lostPct = 0, cpuPer1000 = 0;
  double p50ms = 0, p99ms = 0, rssMiB = 0, threads = 0, connectSeconds = 0;
  double stormSeconds = 0, stormLost = 0;
};

std::vector<std::string> Serials(int n) {
  std::vector<std::string> sns;
  for (int i = 1; i <= n; ++i) sns.push_back(fmt::format("GW{:05}", i));
  return sns;
}

// Gateway i is on broker i % K; behind each, `perGateway` devices numbered 7, 8, ...
std::string StartConfig(const std::vector<int>& ports, const std::vector<std::string>& sns,
                        int perGateway) {
  std::string devices;
  for (size_t i = 0; i < sns.size(); ++i) {
    for (int d = 0; d < perGateway; ++d) {
      const std::string id =
          perGateway == 1 ? "d-" + sns[i] : fmt::format("d-{}-{}", sns[i], 7 + d);
      devices += fmt::format(
          R"({}{{"id":"{}","device":{{"settings":{{"gatewaySn":"{}","uid":"{}","port":{}}}}}}})",
          devices.empty() ? "" : ",", id, sns[i], 7 + d, ports[i % ports.size()]);
    }
  }
  return fmt::format(
      R"({{"device":{{"settings":{{"ip":"127.0.0.1"}}}},"tables":[{{"id":"t1","device":{{"tags":[{{"id":"stamp","varId":11}},{{"id":"temp","varId":1,"fixed":1}},{{"id":"level","varId":2,"fixed":2,"tagValue":{{"minRaw":0,"maxRaw":4000,"minValue":0,"maxValue":100}}}}]}},"devices":[{}]}}]}})",
      devices);
}

std::vector<std::string> SimArgs(const support::Mosquitto& broker,
                                 const std::vector<std::string>& sns, int perGateway) {
  std::vector<std::string> a = {"--broker", broker.URI(),    "--quiet", "--var",         "11=stamp",
                                "--var",    "1=walk:20:0.5", "--var",   "2=walk:2000:50"};
  for (int d = 0; d < perGateway; ++d) {
    a.push_back("--dev");
    a.push_back(std::to_string(7 + d));
  }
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

// The gateway brokers and the serial numbers on each.
struct Gateways {
  std::vector<std::unique_ptr<support::Mosquitto>> brokers;
  std::vector<std::vector<std::string>> sns;  // per broker
  std::vector<int> Ports() const {
    std::vector<int> p;
    for (const auto& b : brokers) p.push_back(b->Port());
    return p;
  }
};

// Paced loads on every broker at once, in the background.
class Loads {
 public:
  // On the brokers [from, to) of `g`; to < 0: up to the last.
  Loads(const Gateways& g, const std::string& dir, double seconds, size_t from = 0, int to = -1,
        int perGateway = 1) {
    // Output files of their own: each load's summary is read from its file.
    static int made = 0;
    ++made;
    const size_t end = to < 0 ? g.brokers.size() : size_t(to);
    for (size_t i = from; i < end; ++i) {
      std::vector<std::string> args = SimArgs(*g.brokers[i], g.sns[i], perGateway);
      args.insert(args.end(), {"--rate", "1", "--seconds", fmt::format("{}", seconds)});
      sims_.push_back(
          std::make_unique<bench::SimProcess>(args, fmt::format("{}/sim-{}-{}.out", dir, made, i)));
    }
  }
  bool WaitConnected() {
    for (auto& s : sims_) {
      if (!s->WaitConnected(120s)) return false;
    }
    return true;
  }
  // Reports offered, or why a load failed.
  utils::Result<int64_t> Finish(std::chrono::milliseconds timeout, bool interrupt) {
    int64_t reports = 0;
    std::string why;
    for (auto& s : sims_) {
      auto r = s->Finish(timeout, interrupt);
      if (r) {
        reports += r->reports;
      } else if (why.empty()) {
        why = r.error().Text();
      }
    }
    if (!why.empty()) return utils::Fail(why);
    return reports;
  }

 private:
  std::vector<std::unique_ptr<bench::SimProcess>> sims_;
};

// Waits until data of `n` devices has arrived since the counter last forgot them; the seconds
// it took, or nothing after `limit`.
std::optional<double> WaitDevices(bench::BusCounter& counter, size_t n, Clock::time_point from,
                                  std::chrono::seconds limit) {
  while (counter.Devices() < n) {
    if (Clock::now() - from > limit) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return std::chrono::duration<double>(Clock::now() - from).count();
}

struct Storm {
  double returnToAll = 0;  // s from the broker's return until every gateway reported again
  double lost = 0;         // reports offered during the storm that never arrived
};

// Restarts the first gateway broker under a paced load; the driver ends on the lost session and
// a fresh one takes over with the same start.
utils::Result<Storm> RunStorm(std::optional<bench::DriverRig>& driver, const Load& load,
                              Gateways& g, bench::BusCounter& counter, const std::string& dir,
                              const std::string& config) {
  const size_t n = size_t(load.gateways) * size_t(load.devices);
  // The load of the restarted broker ends before it stops and starts again after its return,
  // so every report offered is counted.
  Loads others(g, dir, 120, 1, -1, load.devices);
  std::optional<Loads> first(std::in_place, g, dir, 120, 0, 1, load.devices);
  if (!others.WaitConnected() || !first->WaitConnected()) {
    return utils::Fail("gateway-sim did not connect");
  }
  counter.Reset();
  std::this_thread::sleep_for(3s);
  auto before = first->Finish(10s, true);
  if (!before) return utils::Fail(before.error());
  g.brokers[0]->Stop();
  std::this_thread::sleep_for(2s);
  if (!g.brokers[0]->Start()) return utils::Fail("the gateway broker did not start again");
  const auto back = Clock::now();
  counter.ForgetDevices();
  first.emplace(g, dir, 120, 0, 1, load.devices);
  if (!first->WaitConnected()) return utils::Fail("gateway-sim did not connect again");
  // The driver ends on the lost session; the driver manager then starts a fresh process.
  if (!driver->WaitExit(30s)) return utils::Fail("the driver did not end on the lost session");
  driver.reset();
  driver.emplace(bench::DriverOptions{.busPort = load.busPort, .logLevel = load.logLevel});
  if (!driver->Ok()) return utils::Fail(driver->Why());
  auto started = driver->Start("s2", config, 120s);
  if (!started || started->find("\"code\":200") == std::string::npos) {
    return utils::Fail("the second start failed");
  }
  auto all = WaitDevices(counter, n, back, 120s);
  if (!all) {
    return utils::Fail(fmt::format("{} of {} gateways reported again within 120 s: {}",
                                   counter.Devices(), n, driver->OutputTail()));
  }
  std::this_thread::sleep_for(2s);
  auto after = first->Finish(30s, true);
  auto rest = others.Finish(30s, true);
  if (!after) return utils::Fail(after.error());
  if (!rest) return utils::Fail(rest.error());
  const int64_t offered = (*before + *after + *rest) * load.devices;
  bench::WaitArrivals(counter, uint64_t(offered), 3s, driver->Pid());
  const auto c = counter.Take();
  return Storm{*all, double(std::max<int64_t>(0, offered - int64_t(c.data)))};
}

utils::Result<Figures> RunOnce(Subject subject, const Load& load, Sizes& sizes) {
  const std::vector<std::string> sns = Serials(load.gateways);
  support::Mosquitto bus({.noDelay = true});
  Gateways g;
  for (int i = 0; i < load.brokers; ++i) {
    g.brokers.push_back(
        std::make_unique<support::Mosquitto>(support::Mosquitto::Options{.noDelay = true}));
    if (!g.brokers.back()->Ok()) return utils::Fail("mosquitto: " + g.brokers.back()->Why());
    g.sns.emplace_back();
  }
  for (size_t i = 0; i < sns.size(); ++i) g.sns[i % g.brokers.size()].push_back(sns[i]);
  if (!bus.Ok()) return utils::Fail("mosquitto: " + bus.Why());
  bench::BusCounter counter(bus.Port());
  if (!counter.WaitReady(10s)) return utils::Fail(counter.Why());
  const std::string dir = support::MakeTempDir("ravo-sessions");
  struct Cleanup {
    std::string dir;
    ~Cleanup() { support::RemoveAll(dir); }
  } cleanup{dir};
  Load l = load;
  l.busPort = bus.Port();
  const std::string config = StartConfig(g.Ports(), sns, load.devices);
  const size_t devices = sns.size() * size_t(load.devices);

  std::optional<bench::DriverRig> driver;
  support::Process relay;
  pid_t pid = -1;
  if (subject == Subject::Driver) {
    driver.emplace(bench::DriverOptions{.busPort = bus.Port(), .logLevel = load.logLevel});
    if (!driver->Ok()) return utils::Fail(driver->Why());
  }

  // The gateways already report when the start request comes, as in the field: the figure is
  // the time until every one of them reaches the bus.
  double subscribedSeconds = 0;
  {
    Loads pre(g, dir, 150, 0, -1, load.devices);
    if (!pre.WaitConnected()) return utils::Fail("gateway-sim did not connect");
    const auto began = Clock::now();
    if (subject == Subject::Driver) {
      auto started = driver->Start("s1", config, 120s);
      if (!started) return utils::Fail(started.error());
      if (started->find("\"code\":200") == std::string::npos) {
        return utils::Fail("start refused: " + *started);
      }
      pid = driver->Pid();
    } else {
      relay = bench::StartRelay({.gatewayPort = g.brokers[0]->Port(),
                                 .busPort = bus.Port(),
                                 .sns = sns,
                                 .dataBytes = sizes.data,
                                 .logBytes = sizes.log});
      if (relay.Pid() < 0) return utils::Fail(fmt::format("cannot start {}", bench::RelayBin()));
      pid = relay.Pid();
    }
    auto all = WaitDevices(counter, devices, began, 120s);
    if (!all) {
      return utils::Fail(fmt::format("data of {} of {} devices arrived within 120 s{}",
                                     counter.Devices(), devices,
                                     driver ? ": " + driver->OutputTail() : std::string()));
    }
    subscribedSeconds = *all;
    if (auto r = pre.Finish(30s, true); !r) return utils::Fail(r.error());
  }
  bench::ThreadSampler threads(pid);
  std::this_thread::sleep_for(500ms);
  if (subject == Subject::Driver) {
    auto warm = counter.Take();
    sizes = {warm.dataBytes, warm.logBytes};
  }
  counter.Reset();

  const double cpuBefore = bench::CpuSeconds(pid);
  Loads loads(g, dir, load.seconds, 0, -1, load.devices);
  auto reports = loads.Finish(std::chrono::seconds(int(load.seconds) + 120), false);
  if (!reports) return utils::Fail(reports.error());
  // One data message per device of each report.
  const int64_t expected = *reports * load.devices;

  const double cpuAtLast = bench::WaitArrivals(counter, uint64_t(expected), 3s, pid);
  const auto c = counter.Take();

  Figures f;
  f.connectSeconds = subscribedSeconds;
  f.delivered = c.spanSeconds > 0 ? double(c.data) / c.spanSeconds : 0;
  // The whole seconds of the load; a last, partial one holds only stragglers.
  std::vector<uint64_t> full = c.perSecond;
  full.resize(size_t(load.seconds), 0);
  f.slowest = full.empty() ? 0 : double(*std::min_element(full.begin(), full.end()));
  f.lost = double(std::max<int64_t>(0, expected - int64_t(c.data)));
  f.lostPct = expected > 0 ? 100.0 * f.lost / double(expected) : 0;
  f.cpuPer1000 = (cpuAtLast - cpuBefore) * 1000.0 / double(std::max<int64_t>(1, *reports));
  f.p50ms = double(bench::Percentile(c.latencyUs, 50)) / 1000.0;
  f.p99ms = double(bench::Percentile(c.latencyUs, 99)) / 1000.0;
  f.rssMiB = bench::PeakRssMiB(pid);
  f.threads = threads.Peak();

  std::string perSecond;
  for (uint64_t n : c.perSecond) perSecond += fmt::format(" {}", n);
  std::string dropped;
  for (const auto& b : g.brokers) {
    if (b->Log().find("dropped") != std::string::npos) {
      dropped = " (a gateway broker dropped reports for slow sessions)";
    }
  }
  fmt::print(
      "  {:<6} every gateway on the bus {:.1f} s after the start; offered {} reports; data "
      "messages per second:{}\n"
      "         lost {} ({:.2f}%), CPU {:.3f} s/1000, latency p50 {:.2f} ms p99 {:.2f} ms, RSS "
      "{:.1f} MiB, threads {}{}\n",
      Name(subject), subscribedSeconds, *reports, perSecond, f.lost, f.lostPct, f.cpuPer1000,
      f.p50ms, f.p99ms, f.rssMiB, int(f.threads), dropped);
  std::fflush(stdout);

  if (subject == Subject::Driver && load.storm) {
    auto storm = RunStorm(driver, l, g, counter, dir, config);
    if (!storm) return utils::Fail("storm: " + storm.error().Text());
    f.stormSeconds = storm->returnToAll;
    f.stormLost = storm->lost;
    fmt::print(
        "         storm: {} sessions on the restarted broker; every gateway reported again {:.1f} "
        "s after its return; {} reports lost\n",
        g.sns[0].size(), storm->returnToAll, storm->lost);
    std::fflush(stdout);
  }
  return f;
}

[[noreturn]] void Usage(int status) {
  std::fputs(
      "usage: sessions_bench [--gateways N] [--brokers K] [--devices D] [--seconds S] "
      "[--log-level L] [--runs K] [--no-baseline] [--storm]\n",
      status ? stderr : stdout);
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  Load load;
  int runs = 3;
  bool baseline = true;
  enum {
    kGateways = 1,
    kBrokers,
    kSeconds,
    kLogLevel,
    kRuns,
    kBaseline,
    kNoBaseline,
    kStorm,
    kDevices,
    kHelp
  };
  static const option opts[] = {{"gateways", required_argument, nullptr, kGateways},
                                {"brokers", required_argument, nullptr, kBrokers},
                                {"storm", no_argument, nullptr, kStorm},
                                {"devices", required_argument, nullptr, kDevices},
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
      case kBrokers:
        load.brokers = int(bench::PositiveArg("brokers", optarg));
        break;
      case kStorm:
        load.storm = true;
        break;
      case kDevices:
        load.devices = int(bench::PositiveArg("devices", optarg));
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
  if (load.gateways > 99999) {
    std::fputs("sessions_bench: at most 99999 gateways\n", stderr);
    return 2;
  }
  // The relay serves one gateway broker.
  if (load.brokers > 1 || load.devices > 1) baseline = false;
  // Every session is a descriptor in the driver and in its broker, which inherit this limit.
  if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  fmt::print(
      "sessions: {} gateways on {} broker(s) with {} device(s) each, one report per gateway per "
      "second for {} s, driver log level {} to a file, {} run(s){}{}\n",
      load.gateways, load.brokers, load.devices, load.seconds, load.logLevel, runs,
      baseline ? ", each followed by the relay" : "",
      load.storm ? ", then a restart of the first broker" : "");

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
       {Row{"start to every gateway on the bus s", &Figures::connectSeconds, 1},
        Row{"delivered data messages/s", &Figures::delivered, 0},
        Row{"slowest second", &Figures::slowest, 0}, Row{"reports lost", &Figures::lost, 0},
        Row{"reports lost %", &Figures::lostPct, 2},
        Row{"CPU s per 1000 reports", &Figures::cpuPer1000, 3},
        Row{"latency p50 ms", &Figures::p50ms, 2}, Row{"latency p99 ms", &Figures::p99ms, 2},
        Row{"peak RSS MiB", &Figures::rssMiB, 1}, Row{"peak threads", &Figures::threads, 0},
        Row{"storm: broker back to all reporting s", &Figures::stormSeconds, 1},
        Row{"storm: reports lost", &Figures::stormLost, 0}}) {
    if (!load.storm && r.field == &Figures::stormSeconds) break;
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
