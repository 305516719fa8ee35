// End-to-end cost of the report -> point -> bus path, with every piece a real process or server:
// a gateway broker and a bus broker (Mosquitto), an in-process driver manager, the ravo-driver
// process, gateway-sim offering reports of one device with ten scaled tags and a latency stamp,
// and a counter subscribed to the bus. The same load then goes through the baseline relay
// (e2e_relay: the same event-loop library, no conversion), so that every figure of the driver can
// be read against what the machine gives a process that only moves the bytes.
//
//   e2e_bench [--rate R --seconds S | --reports N] [--log-level L] [--runs K] [--no-baseline]
//             [--mq kafka | --mq rabbit [--mq-outage T]] [--metrics on|off|both]
//
//   --rate R --seconds S  paced load: R reports/s offered steadily for S seconds (default 3000, 8)
//   --reports N           flood: N reports as fast as gateway-sim publishes them
//   --log-level L         the driver's log level (default 4, information); lines go to a rotating
//                         log file, as in production
//   --log-to stdout       the lines go to the standard output instead (into a plain file)
//   --runs K              runs of each process (default 3); the tables quote the medians
//   --no-baseline         the driver only
//   --mq kafka            the driver publishes to a Kafka mock cluster that the benchmark starts,
//                         counted by a consumer of the benchmark's own (the relay stays on MQTT)
//   --mq rabbit           the driver publishes on a private RabbitMQ node (started once) and a
//                         consumer of the harness counts there; the relay stays on MQTT
//   --mq-outage T         with --mq rabbit, paced: the node's broker is stopped (stop_app) a
//                         third into the load for T seconds, then started again; the arrivals
//                         of each second are printed
//   --metrics M           the driver's metrics (metrics.enable): on (default), off, or both, which
//                         runs the driver once with and once without them in each run and prints
//                         their ratio (the metrics' cost)
//
// Figures per process: offered reports/s (as gateway-sim published them), delivered data
// messages/s (first to last arrival), reports lost (no data message arrived), CPU seconds per
// 1,000 reports (to the last arrival), latency from gateway publish to data message arrival
// (p50, p99), peak resident set (VmHWM), peak thread count, and read() system calls per report
// (a change that loses the MQTT connections' read-ahead shows there first).
#include <fmt/format.h>
#include <getopt.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/arrivals.h"
#include "harness/bus_counter.h"
#include "harness/figures.h"
#include "harness/kafka_counter.h"
#include "harness/proc_stats.h"
#include "harness/rabbit_counter.h"
#include "harness/rig.h"
#include "load_config.h"
#include "support/mosquitto.h"
#include "support/rabbitmq.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSn = "GW01";

struct Load {
  bool paced = true;
  double rate = 3000;
  double seconds = 8;
  int64_t reports = 100000;
  int logLevel = 4;
  bool logToStdout = false;             // --log-to stdout
  bool kafka = false;                   // --mq kafka
  support::RabbitMQ* rabbit = nullptr;  // --mq rabbit: the driver's bus
  double outage = 0;                    // --mq-outage
};

constexpr const char* kRabbitExchange = "ravo-bench";

enum class Subject { Driver, DriverNoMetrics, Relay };

const char* Name(Subject s) {
  switch (s) {
    case Subject::Driver:
      return "driver";
    case Subject::DriverNoMetrics:
      return "driver without metrics";
    case Subject::Relay:
      return "relay";
  }
  return "";
}

struct Figures {
  double offered = 0, delivered = 0, lost = 0, lostPct = 0, cpuPer1000 = 0;
  double p50ms = 0, p99ms = 0, rssMiB = 0, threads = 0, readsPerReport = 0;
  int64_t reports = 0;
  double lateMs = 0;
};

// Sizes of the driver's messages, which the relay copies.
struct Sizes {
  size_t data = 0, log = 0;
};

// The stamp passes unscaled; ten tags are scaled from a raw range and rounded.
std::string StartConfig(int gatewayPort) { return bench::TenTagConfig(kSn, gatewayPort); }

std::vector<std::string> SimArgs(const support::Mosquitto& gateways) {
  // The stamp first: the relay takes the first reading of a report as its stamp.
  std::vector<std::string> a = {"--broker", gateways.URI(), "--sn",  kSn,       "--dev",
                                "7",        "--quiet",      "--var", "11=stamp"};
  for (int i = 1; i <= 10; ++i) {
    a.push_back("--var");
    a.push_back(fmt::format("{}=walk:{}:5", i, 1000 + 100 * i));
  }
  return a;
}

utils::Result<Figures> RunOnce(Subject subject, const Load& load, Sizes& sizes) {
  // Brokers that write each packet at once: the latency is then the processes', not Nagle's.
  support::Mosquitto bus({.noDelay = true}), gateways({.noDelay = true});
  if (!bus.Ok() || !gateways.Ok()) {
    return utils::Fail("mosquitto: " + bus.Why() + " " + gateways.Why());
  }
  // With --mq kafka or --mq rabbit the driver publishes there and is counted there.
  std::optional<bench::KafkaCluster> kafka;  // outlives its counter and the driver
  std::unique_ptr<bench::Arrivals> counter;
  std::string mq;  // the driver's mq settings: the MQTT bus unless --mq says otherwise
  const bool rabbit = load.rabbit && subject != Subject::Relay;
  if (load.kafka && subject != Subject::Relay) {
    kafka.emplace();
    if (!kafka->Ok()) return utils::Fail(kafka->Why());
    mq = fmt::format("{{type: kafka, kafka: {{brokers: \"{}\"}}}}", kafka->Bootstraps());
    counter = bench::KafkaArrivals(kafka->Bootstraps());
  } else if (rabbit) {
    mq = fmt::format(
        "{{type: rabbit, rabbit: {{host: 127.0.0.1, port: {}, username: guest, password: guest, "
        "exchange: {}}}}}",
        load.rabbit->Port(), kRabbitExchange);
    counter = std::make_unique<bench::RabbitCounter>(load.rabbit->Port(), kRabbitExchange);
  } else {
    counter = bench::MqttArrivals(bus.Port());
  }
  if (!counter->WaitReady(10s)) return utils::Fail(counter->Why());

  std::optional<bench::DriverRig> driver;
  support::Process relay;
  pid_t pid = -1;
  if (subject != Subject::Relay) {
    driver.emplace(bench::DriverOptions{.busPort = bus.Port(),
                                        .logLevel = load.logLevel,
                                        .logToStdout = load.logToStdout,
                                        .mq = mq,
                                        .metrics = subject == Subject::Driver});
    if (!driver->Ok()) return utils::Fail(driver->Why());
    auto started = driver->Start("s1", StartConfig(gateways.Port()));
    if (!started) return utils::Fail(started.error());
    if (started->find("\"code\":200") == std::string::npos) {
      return utils::Fail("start refused: " + *started);
    }
    pid = driver->Pid();
  } else {
    relay = bench::StartRelay({.gatewayPort = gateways.Port(),
                               .busPort = bus.Port(),
                               .sns = {kSn},
                               .dataBytes = sizes.data,
                               .logBytes = sizes.log});
    if (relay.Pid() < 0) return utils::Fail(fmt::format("cannot start {}", bench::RelayBin()));
    pid = relay.Pid();
  }
  bench::ThreadSampler threads(pid);

  // Warm up until the gateway session carries reports through to the bus.
  const std::vector<std::string> simArgs = SimArgs(gateways);
  {
    std::vector<std::string> one = simArgs;
    one.insert(one.end(), {"--flood", "1"});
    const auto until = Clock::now() + 30s;
    while (counter->Data() == 0 && Clock::now() < until) {
      if (auto r = bench::RunSim(one, 10s); !r) return utils::Fail(r.error());
      std::this_thread::sleep_for(100ms);
    }
    if (counter->Data() == 0) {
      return utils::Fail("no data message reached the bus within 30 s" +
                         (driver ? ": " + driver->OutputTail() : std::string()));
    }
    std::this_thread::sleep_for(300ms);
    auto warm = counter->Take();
    if (subject != Subject::Relay) sizes = {warm.dataBytes, warm.logBytes};
  }
  counter->Reset();

  const double cpuBefore = bench::CpuSeconds(pid);
  const long readsBefore = bench::ReadCalls(pid);
  std::vector<std::string> args = simArgs;
  if (load.paced) {
    args.insert(args.end(), {"--rate", fmt::format("{}", load.rate), "--seconds",
                             fmt::format("{}", load.seconds)});
  } else {
    args.insert(args.end(), {"--flood", std::to_string(load.reports)});
  }
  std::thread outage;
  if (rabbit && load.outage > 0 && load.paced) {
    outage = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::duration<double>(load.seconds / 3));
      load.rabbit->Ctl({"stop_app"});
      std::this_thread::sleep_for(std::chrono::duration<double>(load.outage));
      load.rabbit->Ctl({"start_app"});
    });
  }
  auto sim = bench::RunSim(args, 600s);
  if (outage.joinable()) outage.join();
  if (!sim) return utils::Fail(sim.error());

  // Arrivals end: everything arrived, or nothing more for two seconds. The CPU time is taken at
  // the last arrival seen, so the quiet wait is not charged.
  const double cpuAtLast = bench::WaitArrivals(*counter, uint64_t(sim->reports), 2s, pid);
  const long readsAtLast = bench::ReadCalls(pid);
  // The last log messages trail their data messages.
  std::this_thread::sleep_for(200ms);
  const auto c = counter->Take();
  if (rabbit && load.outage > 0) {
    fmt::print("  arrivals per second (broker stopped for {} s):", load.outage);
    for (uint64_t n : c.perSecond) fmt::print(" {}", n);
    fmt::print("\n");
  }

  Figures f;
  f.reports = sim->reports;
  f.lateMs = sim->lateMs;
  f.offered = sim->seconds > 0 ? double(sim->reports) / sim->seconds : 0;
  f.delivered = c.spanSeconds > 0 ? double(c.data) / c.spanSeconds : 0;
  f.lost = double(std::max<int64_t>(0, sim->reports - int64_t(c.data)));
  f.lostPct = sim->reports > 0 ? 100.0 * f.lost / double(sim->reports) : 0;
  f.cpuPer1000 = (cpuAtLast - cpuBefore) * 1000.0 / double(std::max<int64_t>(1, sim->reports));
  f.p50ms = double(bench::Percentile(c.latencyUs, 50)) / 1000.0;
  f.p99ms = double(bench::Percentile(c.latencyUs, 99)) / 1000.0;
  f.rssMiB = bench::PeakRssMiB(pid);
  f.threads = threads.Peak();
  f.readsPerReport = double(readsAtLast - readsBefore) / double(std::max<int64_t>(1, sim->reports));

  std::string note;
  if (c.logs < c.data) note += fmt::format(" (log messages {} < data messages)", c.logs);
  if (gateways.Log().find("dropped") != std::string::npos) {
    note += " (the gateway broker dropped reports for the slow session)";
  }
  fmt::print(
      "  {:<6} offered {:.0f}/s (late {:.1f} ms), delivered {:.0f}/s, lost {} ({:.2f}%), CPU "
      "{:.3f} s/1000, latency p50 {:.2f} ms p99 {:.2f} ms, RSS {:.1f} MiB, threads {}, read() "
      "calls per report {:.2f}{}\n",
      subject == Subject::Relay    ? "relay"
      : subject == Subject::Driver ? "driver"
                                   : "no-met",
      f.offered, f.lateMs, f.delivered, f.lost, f.lostPct, f.cpuPer1000, f.p50ms, f.p99ms, f.rssMiB,
      int(f.threads), f.readsPerReport, note);
  std::fflush(stdout);
  return f;
}

[[noreturn]] void Usage(int status) {
  std::fputs(
      "usage: e2e_bench [--rate R --seconds S | --reports N] [--log-level L] [--log-to "
      "file|stdout] "
      "[--runs K] "
      "[--no-baseline] [--mq kafka | --mq rabbit [--mq-outage T]] [--metrics on|off|both]\n",
      status ? stderr : stdout);
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  Load load;
  int runs = 3;
  bool baseline = true;
  std::string mq = "mqtt";
  enum { kRate = 1, kSeconds, kReports, kLogLevel, kRuns, kBaseline, kNoBaseline, kHelp };
  enum { kMq = 100, kMqOutage, kMetrics, kLogTo };
  std::string withMetrics = "on";
  static const option opts[] = {{"rate", required_argument, nullptr, kRate},
                                {"seconds", required_argument, nullptr, kSeconds},
                                {"reports", required_argument, nullptr, kReports},
                                {"log-level", required_argument, nullptr, kLogLevel},
                                {"runs", required_argument, nullptr, kRuns},
                                {"baseline", no_argument, nullptr, kBaseline},
                                {"no-baseline", no_argument, nullptr, kNoBaseline},
                                {"help", no_argument, nullptr, kHelp},
                                {"mq", required_argument, nullptr, kMq},
                                {"mq-outage", required_argument, nullptr, kMqOutage},
                                {"metrics", required_argument, nullptr, kMetrics},
                                {"log-to", required_argument, nullptr, kLogTo},
                                {nullptr, 0, nullptr, 0}};
  bool flood = false, paced = false;
  for (int c; (c = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
    switch (c) {
      case kRate:
        load.rate = bench::PositiveSecondsArg("rate", optarg);
        paced = true;
        break;
      case kSeconds:
        load.seconds = bench::PositiveSecondsArg("seconds", optarg);
        paced = true;
        break;
      case kReports:
        load.reports = bench::PositiveArg("reports", optarg);
        flood = true;
        break;
      case kLogLevel:
        load.logLevel = int(bench::IntArg("log-level", optarg, 0));
        break;
      case kLogTo:
        if (std::string_view(optarg) != "file" && std::string_view(optarg) != "stdout") Usage(2);
        load.logToStdout = std::string_view(optarg) == "stdout";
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
      case kMq:
        mq = optarg;
        if (mq != "mqtt" && mq != "rabbit" && mq != "kafka") Usage(2);
        load.kafka = mq == "kafka";
        break;
      case kMqOutage:
        load.outage = bench::PositiveSecondsArg("mq-outage", optarg);
        break;
      case kMetrics:
        withMetrics = optarg;
        if (withMetrics != "on" && withMetrics != "off" && withMetrics != "both") Usage(2);
        break;
      default:
        Usage(2);
    }
  }
  if (flood && paced) {
    std::fputs("e2e_bench: --reports (flood) and --rate/--seconds (paced) exclude each other\n",
               stderr);
    return 2;
  }
  load.paced = !flood;
  std::optional<support::RabbitMQ> rabbitNode;
  if (mq == "rabbit") {
    rabbitNode.emplace();
    if (!rabbitNode->Ok()) {
      fmt::print(stderr, "e2e_bench: {}\n", rabbitNode->Why());
      return 1;
    }
    load.rabbit = &*rabbitNode;
  }

  if (load.paced) {
    fmt::print("e2e: paced {:.0f} reports/s for {} s", load.rate, load.seconds);
  } else {
    fmt::print("e2e: flood of {} reports", load.reports);
  }
  fmt::print(", driver log level {} to {}, bus {}, metrics {}, {} run(s){}\n", load.logLevel,
             load.logToStdout ? "stdout (a plain file)" : "a rotating file", mq, withMetrics, runs,
             baseline ? ", each followed by the relay" : "");
  std::vector<Subject> order;
  if (withMetrics != "off") order.push_back(Subject::Driver);
  if (withMetrics != "on") order.push_back(Subject::DriverNoMetrics);
  if (baseline) order.push_back(Subject::Relay);

  std::map<Subject, std::vector<Figures>> all;
  Sizes sizes;
  for (int run = 1; run <= runs; ++run) {
    fmt::print("run {}:\n", run);
    for (Subject s : order) {
      auto f = RunOnce(s, load, sizes);
      if (!f) {
        fmt::print(stderr, "e2e_bench: {} run {}: {}\n", Name(s), run, f.error().Text());
        return 1;
      }
      all[s].push_back(*f);
    }
  }

  auto median = [&](Subject s, double Figures::*field) {
    std::vector<double> v;
    for (const auto& f : all[s]) v.push_back(f.*field);
    return bench::Median(v);
  };
  fmt::print("\nmedians of {} run(s); driver messages: data {} bytes, log {} bytes\n", runs,
             sizes.data, sizes.log);
  // One column per process, then the ratios: the first driver against the relay, and the driver
  // with metrics against the one without.
  const Subject first = order.front();
  const bool both = withMetrics == "both";
  std::vector<std::string> header = {"figure"};
  for (Subject s : order) header.push_back(Name(s));
  if (baseline) header.push_back(first == Subject::Driver ? "driver/relay" : "no-metrics/relay");
  if (both) header.push_back("metrics on/off");
  bench::Table t(header);
  struct Row {
    const char* name;
    double Figures::*field;
    int places;
  };
  for (const Row& r :
       {Row{"offered reports/s", &Figures::offered, 0},
        Row{"delivered data messages/s", &Figures::delivered, 0},
        Row{"reports lost", &Figures::lost, 0}, Row{"reports lost %", &Figures::lostPct, 2},
        Row{"CPU s per 1000 reports", &Figures::cpuPer1000, 3},
        Row{"latency p50 ms", &Figures::p50ms, 2}, Row{"latency p99 ms", &Figures::p99ms, 2},
        Row{"peak RSS MiB", &Figures::rssMiB, 1}, Row{"peak threads", &Figures::threads, 0},
        Row{"read() calls per report", &Figures::readsPerReport, 2}}) {
    std::vector<std::string> cells = {r.name};
    for (Subject s : order) cells.push_back(bench::Fixed(median(s, r.field), r.places));
    if (baseline) {
      cells.push_back(bench::Ratio(median(first, r.field), median(Subject::Relay, r.field)));
    }
    if (both) {
      cells.push_back(bench::Ratio(median(Subject::Driver, r.field),
                                   median(Subject::DriverNoMetrics, r.field)));
    }
    t.Row(cells);
  }
  t.Print();
  return 0;
}
