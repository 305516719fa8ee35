// gateway-sim: one or more Ravo gateways on an MQTT broker. Each gateway publishes data reports
// on "/sys/<sn>/up" and prints the write requests it receives on "/<sn>/down".
#include <getopt.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "paced.h"
#include "utils/json.h"

namespace {

// Parse turns the command line into one Options, which main then reads on all its paths. main
// connects, subscribes and only then builds one Reporter per serial number, each making its own
// report text. Flood and paced runs go through LoopLoad, which hands the reporters to
// sim::RunPaced; otherwise main publishes rounds itself on the first connection, or only waits
// when nothing is to be published. The signal handler sets g_stop, which the loops poll, and each
// result line goes through Out because the message callback and main both print.
constexpr const char* kUsage = R"(usage: gateway-sim [options]

Acts as one or more Ravo gateways on an MQTT broker: publishes data reports (cmdId 103) on
/sys/<sn>/up and prints every write request received on /<sn>/down.

options:
  --broker URI          broker address (default tcp://127.0.0.1:1883)
  --username NAME       user name at the broker
  --password TEXT       password at the broker
  --sn SN               a gateway serial number; may be repeated (default GW01)
  --dev ID              a device number (devId) behind every gateway; may be repeated (default 7)
  --var SPEC            a variable of every device; may be repeated (default 1=walk:20:0.5):
                          ID=TEXT                 a fixed reading, sent as written (12, 0x1A, 1.5e3)
                          ID=walk:START:STEP      a random walk starting at START, moving at most
                                                  STEP per report, sent with three decimals
                          ID=stamp                the time the report is built: microseconds of
                                                  the monotonic clock modulo 10^9, an integer
                                                  (latency probes; same machine only)
  --rate N              reports per second per gateway (default 1)
  --count N             stop after N reports per gateway (default 0: until interrupted)
  --seconds S           paced load: publish at --rate per gateway for S seconds, every gateway's
                        reports spread evenly over the second, print the rate, exit
  --flood N             publish N reports per gateway as fast as possible, print the rate, exit
  --cmd N               report kind (default 103)
  --listen-only         publish nothing; only print write requests
  --quiet               do not print the published reports
  --help                this text

output lines:
  connected <broker> gateways=<sn,...>
  up <topic> <report JSON>
  down <topic> <write request JSON>
  flood reports=<n> seconds=<s> rate=<reports/s>
  paced reports=<n> seconds=<s> rate=<reports/s> late_ms=<longest wait past a due time>
)";

// One --var specification. The source of a reading is chosen in the order fixed, stamp, walk: a
// set fixed text wins, then the stamp flag, and with neither the value and step describe a random
// walk. In a walk, value is live state that each report moves.
struct Var {
  int64_t id = 0;
  std::optional<std::string> fixed;
  bool stamp = false;
  double value = 0;
  double step = 0;
};

struct Options {
  std::string broker = "tcp://127.0.0.1:1883";
  std::string username, password;
  // Empty here means not given: Parse fills in the defaults only when the option never appeared,
  // so a single --sn replaces the default gateway instead of adding to it. The same goes for devs
  // and vars.
  std::vector<std::string> sns;
  std::vector<int64_t> devs;
  std::vector<Var> vars;
  // Per gateway, not for the whole process: two gateways at rate 5 make 10 reports a second.
  double rate = 1;
  int64_t count = 0;
  // A value above zero selects flood mode, and seconds above zero selects paced mode. Parse
  // refuses both together.
  int64_t flood = 0;
  double seconds = 0;
  int64_t cmd = 103;
  bool listenOnly = false;
  bool quiet = false;
};

constexpr int kMaxQueued = 4096;

// Set once and never cleared. The loops in main poll it, and LoopLoad passes it by reference to
// RunPaced, so one signal ends whichever mode is running.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

std::mutex g_outMu;
// Write requests arrive through the library's callback while main prints reports, so the lock
// keeps a line whole. The flush with each line lets a program reading through a pipe see it at
// once.
void Out(const std::string& line) {
  std::lock_guard lock(g_outMu);
  std::cout << line << std::endl;
}

// Exits with 2 after an error and with 0 for a plain --help. As it never returns, callers need no
// break or return after it.
[[noreturn]] void Usage(const char* error) {
  if (error) std::cerr << "gateway-sim: " << error << "\n\n";
  std::cerr << kUsage;
  std::exit(error ? 2 : 0);
}

// Splits at the first equals sign, so a fixed text may itself contain one. A missing id or
// separator, or a number that does not parse, gives nullopt instead of an exception, and Parse
// reports the whole specification.
std::optional<Var> ParseVar(const std::string& spec) {
  auto eq = spec.find('=');
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  Var v;
  try {
    v.id = std::stoll(spec.substr(0, eq));
    std::string rest = spec.substr(eq + 1);
    if (rest == "stamp") {
      v.stamp = true;
    } else if (rest.rfind("walk:", 0) == 0) {
      // The search starts at 5, just after "walk:". For "walk:20:0.5" it finds index 7, so the
      // start is the two characters "20" and the step is "0.5".
      auto colon = rest.find(':', 5);
      if (colon == std::string::npos) return std::nullopt;
      v.value = std::stod(rest.substr(5, colon - 5));
      v.step = std::stod(rest.substr(colon + 1));
    } else {
      v.fixed = rest;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return v;
}

Options Parse(int argc, char** argv) {
  // The values start at 1 and stay small, so they collide neither with the -1 that ends
  // getopt_long nor with the '?' and 'h' codes handled below.
  enum {
    kBroker = 1,
    kUser,
    kPass,
    kSn,
    kDev,
    kVar,
    kRate,
    kCount,
    kFlood,
    kSeconds,
    kCmd,
    kListen,
    kQuiet
  };
  static const option longOpts[] = {{"broker", required_argument, nullptr, kBroker},
                                    {"username", required_argument, nullptr, kUser},
                                    {"password", required_argument, nullptr, kPass},
                                    {"sn", required_argument, nullptr, kSn},
                                    {"dev", required_argument, nullptr, kDev},
                                    {"var", required_argument, nullptr, kVar},
                                    {"rate", required_argument, nullptr, kRate},
                                    {"count", required_argument, nullptr, kCount},
                                    {"flood", required_argument, nullptr, kFlood},
                                    {"seconds", required_argument, nullptr, kSeconds},
                                    {"cmd", required_argument, nullptr, kCmd},
                                    {"listen-only", no_argument, nullptr, kListen},
                                    {"quiet", no_argument, nullptr, kQuiet},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  Options o;
  // Silences getopt's own messages. Unknown options and missing values come back as '?' and reach
  // the default case, which prints the message with the usage text.
  opterr = 0;
  int c;
  try {
    while ((c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
      switch (c) {
        case kBroker:
          o.broker = optarg;
          break;
        case kUser:
          o.username = optarg;
          break;
        case kPass:
          o.password = optarg;
          break;
        case kSn:
          o.sns.emplace_back(optarg);
          break;
        case kDev:
          o.devs.push_back(std::stoll(optarg));
          break;
        case kVar: {
          auto v = ParseVar(optarg);
          if (!v) Usage(("bad --var " + std::string(optarg)).c_str());
          o.vars.push_back(*v);
          break;
        }
        case kRate:
          o.rate = std::stod(optarg);
          break;
        case kCount:
          o.count = std::stoll(optarg);
          break;
        case kFlood:
          o.flood = std::stoll(optarg);
          break;
        case kSeconds:
          o.seconds = std::stod(optarg);
          break;
        case kCmd:
          o.cmd = std::stoll(optarg);
          break;
        case kListen:
          o.listenOnly = true;
          break;
        case kQuiet:
          o.quiet = true;
          break;
        case 'h':
          Usage(nullptr);
        default:
          Usage("unknown option or missing value");
      }
    }
  } catch (const std::exception&) {
    Usage("a number was expected");
  }
  // getopt_long moves words that are not options to the end, so anything left from optind on is a
  // stray argument.
  if (optind < argc) Usage(("unexpected argument " + std::string(argv[optind])).c_str());
  if (o.sns.empty()) o.sns.emplace_back("GW01");
  if (o.devs.empty()) o.devs.push_back(7);
  // The dereference needs no check because this literal always parses.
  if (o.vars.empty()) o.vars.push_back(*ParseVar("1=walk:20:0.5"));
  // The publishing loop in main divides by the rate, so zero must not get past this point.
  if (o.rate <= 0) Usage("--rate must be positive");
  if (o.seconds < 0) Usage("--seconds must not be negative");
  if (o.seconds > 0 && o.flood > 0) Usage("--seconds and --flood exclude each other");
  return o;
}

// Local time without a zone, to the second. The text is 19 characters, so it fits the buffer with
// its terminator.
std::string LocalTime() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Reports leave at once instead of waiting for the acknowledgement of the previous segment
// (Nagle), which would add tens of milliseconds to what a latency stamp measures. The client
// library offers no socket options, but the broker connection is this process's only TCP
// socket: every socket is given TCP_NODELAY, which the others refuse harmlessly.
void NoDelay() {
  // With an error code, a directory that cannot be opened yields an empty range instead of an
  // exception, and the sockets simply keep their settings.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(e.path().filename().c_str());
    struct stat st {};
    // The entries are named by descriptor number and include files, pipes and the terminal, so
    // anything that is not a socket is passed over.
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

// The latency stamp: microseconds of the monotonic clock, which every process of the machine
// shares, modulo 10^9 (a float64 reading holds it exactly; it wraps every 1000 s).
std::string StampText() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  // The result lies between 0 and 999999999 and has no leading zeros: 12345678901 microseconds
  // becomes 345678901. A reader taking differences must allow for the wrap.
  return std::to_string(us % 1000000000);
}

// One report of a gateway. Random walks move on every call.
class Reporter {
 public:
  // Keeps a reference to the options, so they must outlive the reporter; main declares them first.
  // Seeding from the serial number gives gateways with different numbers different walks, while
  // two reporters with the same number walk alike.
  Reporter(const Options& o, std::string sn) : o_(o), sn_(std::move(sn)), vars_(o.vars) {
    rng_.seed(std::hash<std::string>{}(sn_));
    // One copy of the variables per device, so the same variable drifts separately behind each
    // device.
    for (size_t i = 0; i < o.devs.size(); ++i) walks_.push_back(vars_);
  }

  // Builds the JSON from scratch and returns a reference to out_, which the next call on the same
  // reporter overwrites. A caller must be done with the text, or have copied it, before calling
  // again.
  const std::string& Next() {
    w_.Clear();
    w_.BeginObject();
    w_.Key("cmdId");
    w_.Int(o_.cmd);
    w_.Key("gwSn");
    w_.String(sn_);
    w_.Key("gwName");
    w_.String("gateway-sim");
    w_.Key("devList");
    w_.BeginArray();
    // Taken once, so all readings of a report carry the same time even if the second changes while
    // it is built.
    const std::string readTime = LocalTime();
    for (size_t d = 0; d < o_.devs.size(); ++d) {
      w_.BeginObject();
      w_.Key("devId");
      w_.Int(o_.devs[d]);
      w_.Key("devNo");
      w_.String(std::to_string(o_.devs[d]));
      w_.Key("varList");
      w_.BeginArray();
      // Taken by reference so that the walk's new value survives into the next report; a copy
      // would restart from the same point every time.
      for (Var& v : walks_[d]) {
        std::string text;
        if (v.fixed) {
          text = *v.fixed;
        } else if (v.stamp) {
          text = StampText();
        } else {
          // From 20 with step 0.5, the first report lies between 19.5 and 20.5, and the next
          // starts from there. Nothing pulls the walk back to its start. The unrounded value is
          // kept; only the text is cut to three decimals.
          v.value += std::uniform_real_distribution<double>(-v.step, v.step)(rng_);
          text = fmt::format("{:.3f}", v.value);
        }
        w_.BeginObject();
        w_.Key("varName");
        w_.String(fmt::format("v{}", v.id));
        w_.Key("varValue");
        // Readings are sent as JSON strings, which is how a fixed text such as 0x1A can pass
        // through as written.
        w_.String(text);
        w_.Key("readTime");
        w_.String(readTime);
        w_.Key("varId");
        w_.Int(v.id);
        w_.Key("isWarn");
        w_.Int(0);
        w_.EndObject();
      }
      w_.EndArray();
      w_.EndObject();
    }
    w_.EndArray();
    w_.EndObject();
    out_ = w_.str();
    return out_;
  }

  const std::string& sn() const { return sn_; }

 private:
  const Options& o_;
  std::string sn_;
  std::vector<Var> vars_;
  std::vector<std::vector<Var>> walks_;
  std::mt19937_64 rng_;
  json::Writer w_;
  std::string out_;
};

// The reports leave on a connection of their own (see paced.h), the gateways in turn; the first
// connection still receives the write requests.
//  - paced (--seconds): every millisecond the reports due by then go out, so each gateway reports
//    --rate times a second and the reports of all gateways are spread over the second instead of
//    leaving in one burst;
//  - flood (--flood N): N reports per gateway as fast as the broker takes them.
int LoopLoad(const Options& o, std::vector<Reporter>& reporters) {
  const bool flood = o.flood > 0;
  sim::PacedLoad load;
  // tcp://host:port, as everywhere in this tool's use.
  std::string_view uri = o.broker;
  if (uri.starts_with("tcp://")) uri.remove_prefix(6);
  const size_t colon = uri.rfind(':');
  if (colon == std::string_view::npos) {
    std::cerr << "gateway-sim: --seconds and --flood need a tcp://host:port broker, not "
              << o.broker << "\n";
    return 1;
  }
  load.host = std::string(uri.substr(0, colon));
  load.port = std::atoi(std::string(uri.substr(colon + 1)).c_str());
  load.username = o.username;
  load.password = o.password;
  // Zero tells the pacer that every report is due at once. Otherwise this is the rate of all
  // gateways together: 3 gateways at 50 per second for 10 seconds make 150 per second and 1500
  // reports.
  load.perSecond = flood ? 0 : o.rate * double(reporters.size());
  load.total = flood ? o.flood * int64_t(reporters.size())
                     : int64_t(std::llround(load.perSecond * o.seconds));
  // Filled completely before the run, because the callback hands out pointers into this vector and
  // growing it would invalidate them.
  std::vector<std::string> topics;
  for (const auto& r : reporters) topics.push_back("/sys/" + r.sn() + "/up");
  size_t next = 0;
  const sim::PacedOutcome r = sim::RunPaced(
      load,
      [&](const std::string*& topic, const std::string*& payload) {
        topic = &topics[next];
        payload = &reporters[next].Next();
        // Round robin: with two gateways the order is 0, 1, 0, 1, so consecutive due times fall to
        // different gateways.
        next = (next + 1) % reporters.size();
      },
      g_stop);
  // A run that failed midway prints no summary, even if some reports went out. One ended by a
  // signal has no error and reports what was sent.
  if (!r.error.empty()) {
    std::cerr << "gateway-sim: " << (flood ? "flood" : "paced load") << ": " << r.error << "\n";
    return 1;
  }
  const double rate = r.seconds > 0 ? double(r.sent) / r.seconds : 0.0;
  if (flood) {
    Out(fmt::format("flood reports={} seconds={:.3f} rate={:.0f}", r.sent, r.seconds, rate));
  } else {
    Out(fmt::format("paced reports={} seconds={:.3f} rate={:.0f} late_ms={:.1f}", r.sent, r.seconds,
                    rate, r.lateMs));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  std::unique_ptr<mqtt::async_client> client;
  try {
    // The client library refuses publications beyond this many queued ones; the paced load
    // keeps its own window below it.
    client = std::make_unique<mqtt::async_client>(
        o.broker, "", mqtt::create_options(MQTTVERSION_DEFAULT, kMaxQueued));
    // Set before connecting, so the callback is in place when the first subscription starts to
    // deliver.
    client->set_message_callback([](mqtt::const_message_ptr m) {
      Out("down " + m->get_topic() + " " + m->get_payload_str());
    });
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_automatic_reconnect(1, 10);
    if (!o.username.empty()) opts.set_user_name(o.username);
    if (!o.password.empty()) opts.set_password(o.password);
    client->connect(opts)->wait();
    // Must follow the completed connect, since it searches the descriptors that are open now and
    // the broker socket has to be among them.
    NoDelay();
    // Each subscription is waited for, so the "connected" line below appears only once they have
    // all completed. A script can wait for that line before it sends write requests.
    for (const auto& sn : o.sns) client->subscribe("/" + sn + "/down", 1)->wait();
  } catch (const std::exception& e) {
    std::cerr << "gateway-sim: " << o.broker << ": " << e.what() << "\n";
    return 1;
  }
  std::string names;
  for (const auto& sn : o.sns) names += (names.empty() ? "" : ",") + sn;
  Out("connected " + o.broker + " gateways=" + names);

  std::vector<Reporter> reporters;
  for (const auto& sn : o.sns) reporters.emplace_back(o, sn);

  int status = 0;
  try {
    if (o.flood > 0 || o.seconds > 0) {
      status = LoopLoad(o, reporters);
    } else if (!o.listenOnly) {
      // The gap between rounds: at rate 4 it is 250 ms. In each round every gateway sends one
      // report, one straight after another.
      auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(1.0 / o.rate));
      auto next = std::chrono::steady_clock::now();
      for (int64_t n = 0; !g_stop && (o.count == 0 || n < o.count); ++n) {
        for (auto& r : reporters) {
          const std::string& payload = r.Next();
          const std::string topic = "/sys/" + r.sn() + "/up";
          // QoS 0 and not retained: the broker does not acknowledge reports or keep them for later
          // subscribers.
          client->publish(topic, payload.data(), payload.size(), 0, false);
          if (!o.quiet) Out("up " + topic + " " + payload);
        }
        // Adds to the planned time instead of to the current one, so the time spent publishing
        // does not lower the rate. After a delay, the rounds that are overdue follow without
        // sleeping until the plan is met again.
        next += period;
        while (!g_stop && std::chrono::steady_clock::now() < next) {
          // Sleeps in slices of at most 100 ms so that a signal is noticed soon even at a low
          // rate, such as one report every 10 seconds.
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
              next - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
        }
      }
    }
    // Keep printing write requests until interrupted (also after --count reports).
    while (!g_stop && o.flood == 0 && o.seconds == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } catch (const std::exception& e) {
    std::cerr << "gateway-sim: " << e.what() << "\n";
    status = 1;
  }
  try {
    // Reached after failures in the load as well. The outcome is already in status, so an error
    // while disconnecting is ignored and does not change the exit code.
    client->disconnect(std::chrono::milliseconds(1000))->wait();
  } catch (const std::exception&) {
  }
  return status;
}
