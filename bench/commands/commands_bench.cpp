// Commands through the driver: Run requests from the driver manager become write requests on
// "/<sn>/down" at the gateway broker.
//
//   commands_bench [--commands N] [--budget S] [--pending N] [--start-wait S] [--log-level L]
//                  [--runs K]
//
// (a) Round trip: N Run requests (default 1000) one after another for a gateway whose subscriber
//     listens on "/GW01/down", or as many as fit in --budget seconds (default 25) when they are
//     slow; p50/p99 of request sent -> result received, and of request sent -> write request
//     received by the gateway. Baseline in the same run: the same write requests
//     sent by this program itself over a short-lived connection each (connect, publish with QoS 1,
//     acknowledgement, disconnect), as the driver does per command.
// (b) Head of line: N Run requests (default 200) for a gateway broker that accepts TCP and never
//     answers, all left pending, then a start request: the time until the start request is
//     answered (waited for at most --start-wait, default 15 s), against a start request sent to an
//     idle driver; and the driver's thread count before the commands and at most while they hang.
//     A second start request ends a driver process, so each figure takes a fresh one.
#include <fmt/format.h>
#include <getopt.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/figures.h"
#include "harness/proc_stats.h"
#include "harness/rig.h"
#include "mqtt/client.h"
#include "mqtt/loop.h"
#include "support/mosquitto.h"
#include "support/silent_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The gateway subscriber, the direct publisher and device d-GW01 all take their number from here.
// They have to agree, or write requests go to a topic nobody listens on.
constexpr const char* kSn = "GW01";
// The device on the silent server has a number of its own, so the two devices of one configuration
// stand for different gateways.
constexpr const char* kSilentSn = "GWS1";

// The values here hold when an option is not given; both durations are in seconds and are turned
// into milliseconds where they are used.
struct Load {
  int commands = 1000;
  double budget = 25;  // seconds of round trips per run, whatever the count reached
  int pending = 200;
  double startWait = 15;
  int logLevel = 4;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The command index written as the value of each write request ("<i>.000000").
std::optional<int> IndexOf(std::string_view down) {
  // The key ends with the opening quote of the value, so parsing starts at the first digit and
  // stops at the point: "writeValue":"17.000000" gives 17. The match is on exact text; with a
  // space after the colon the message would count as no command at all.
  constexpr std::string_view key = "\"writeValue\":\"";
  auto at = down.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  int v = 0;
  auto r = std::from_chars(down.data() + at + key.size(), down.data() + down.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// The gateway's side: a subscriber on "/GW01/down" noting when each write request arrives.
class Gateway final : public mqtt::Client::Handler {
 public:
  // The lambda uses the local options by reference, so it has to have run before Call returns.
  Gateway(mqtt::Loop& loop, int port) : loop_(loop) {
    mqtt::Options o;
    o.host = "127.0.0.1";
    o.port = port;
    o.clientId = "bench-gateway";
    loop_.Call([&] {
      client_ = std::make_unique<mqtt::Client>(loop_, o, *this);
      client_->Connect();
    });
  }
  ~Gateway() override {
    // The client goes first, on its loop. Left to the members' own destruction it would outlive
    // mu_ and cv_, which are declared after it, and a late callback would use them after their
    // end.
    loop_.Call([&] { client_.reset(); });
  }

  bool WaitReady(std::chrono::milliseconds t) {
    std::unique_lock lock(mu_);
    // A failure ends the wait early instead of using up the whole time. The final test of ready_
    // tells the two ways out apart: a failure before the subscription was granted gives false, as
    // does a timeout.
    return cv_.wait_for(lock, t, [&] { return ready_ || !why_.empty(); }) && ready_;
  }
  std::string Why() {
    std::lock_guard lock(mu_);
    // An empty reason means that no callback reported a failure, so the wait itself ran out.
    return why_.empty() ? "the gateway subscriber was not ready in time" : why_;
  }
  // When the write request of command i arrived, once it has (waiting at most `t`).
  std::optional<Clock::time_point> Arrival(int i, std::chrono::milliseconds t) {
    std::unique_lock lock(mu_);
    // The write request may come before or after the driver's result. One already noted is
    // returned at once with its original time, so asking late does not distort the figure.
    if (!cv_.wait_for(lock, t, [&] { return arrivals_.contains(i); })) return std::nullopt;
    return arrivals_[i];
  }
  // The direct commands count from 0 again on the same topic, so what the driver's commands left
  // behind is dropped before they start.
  void Clear() {
    std::lock_guard lock(mu_);
    arrivals_.clear();
  }

 private:
  void OnConnect() override {
    // Being connected is not enough to be ready: ready_ waits for the broker's answer to this
    // subscription in OnSubscribed.
    if (auto r = client_->Subscribe(fmt::format("/{}/down", kSn), 1); !r) fail(r.error().Text());
  }
  void OnConnectFailed(int, const std::string& why) override { fail(why); }
  void OnLost(const std::string& why) override { fail("connection lost: " + why); }
  void OnSubscribed(int, int granted) override {
    // In MQTT 3.1.1 a broker answers a subscription with the granted QoS, or with 128 when it
    // refuses it.
    if (granted == 128) return fail("subscription refused");
    std::lock_guard lock(mu_);
    ready_ = true;
    cv_.notify_all();
  }
  void OnMessage(std::string_view, std::string_view payload) override {
    // The time is taken before parsing and locking, so neither counts towards the latency.
    const auto now = Clock::now();
    if (auto i = IndexOf(payload)) {
      std::lock_guard lock(mu_);
      // QoS 1 allows a message to be delivered twice; a second delivery of the same index
      // overwrites the first time.
      arrivals_[*i] = now;
      cv_.notify_all();
    }
  }
  void fail(const std::string& why) {
    std::lock_guard lock(mu_);
    // ready_ stays as it is. A connection lost after the subscription therefore shows up as an
    // Arrival that times out, not through WaitReady.
    why_ = "gateway subscriber: " + why;
    cv_.notify_all();
  }

  // The loop is borrowed and must outlive this object, because the destructor still calls into it.
  mqtt::Loop& loop_;
  std::unique_ptr<mqtt::Client> client_;
  // Guards ready_, why_ and arrivals_, which the callbacks write while the benchmark waits on cv_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::string why_;
  std::map<int, Clock::time_point> arrivals_;
};

// One write request as the driver sends it: a connection of its own, a QoS 1 publication, the
// acknowledgement, the disconnection.
class DirectCommand final : public mqtt::Client::Handler {
 public:
  // The payload is kept in a member because it is not published until OnConnect, which may come
  // after the constructor has returned.
  DirectCommand(mqtt::Loop& loop, int port, std::string payload)
      : loop_(loop), payload_(std::move(payload)) {
    mqtt::Options o;
    o.host = "127.0.0.1";
    o.port = port;
    o.keepAlive = 30;
    loop_.Call([&] {
      client_ = std::make_unique<mqtt::Client>(loop_, o, *this);
      client_->Connect();
    });
  }
  ~DirectCommand() override {
    loop_.Call([&] { client_.reset(); });
  }
  // Empty when the write request was acknowledged and the connection closed; else why not.
  std::string Wait(std::chrono::milliseconds t) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, t, [&] { return done_; })) return "no acknowledgement in time";
    return why_;
  }

 private:
  // The callbacks form a chain: connected leads to the publication, its acknowledgement to the
  // disconnection, and the closed connection to an empty reason. Wait thus covers the whole life
  // of the connection.
  void OnConnect() override {
    const std::string topic = fmt::format("/{}/down", kSn);
    if (auto r = client_->Publish(topic.c_str(), payload_, 1); !r) finish(r.error().Text());
  }
  void OnPublished(int) override { client_->Disconnect(); }
  void OnClosed() override { finish(""); }
  void OnConnectFailed(int, const std::string& why) override { finish(why); }
  void OnLost(const std::string& why) override { finish(why); }
  void finish(const std::string& why) {
    std::lock_guard lock(mu_);
    // The first outcome stands. If publishing failed and the connection then closes, the empty
    // reason from OnClosed must not turn the failure into a success.
    if (done_) return;
    done_ = true;
    why_ = why;
    cv_.notify_all();
  }

  mqtt::Loop& loop_;
  std::string payload_;
  std::unique_ptr<mqtt::Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string why_;
};

// Doubled braces are literal braces to fmt. The arguments are inserted without JSON escaping, so
// they must not contain quotes or backslashes.
std::string Device(const std::string& id, int port, const std::string& sn) {
  return fmt::format(
      R"({{"id":"{}","device":{{"settings":{{"ip":"127.0.0.1","port":{},"gatewaySn":"{}","uid":"7"}}}}}})",
      id, port, sn);
}

std::string StartConfig(const std::vector<std::string>& devices) {
  std::string list;
  // The comma goes in front of each device but the first, for which the list is still empty.
  for (const auto& d : devices) list += (list.empty() ? "" : ",") + d;
  return fmt::format(R"({{"tables":[{{"id":"t1","device":{{"tags":[{{"id":"a","varId":1}}]}},)"
                     R"("devices":[{}]}}]}})",
                     list);
}

// The operation names the parameter "v", and params gives it the command's index. That index comes
// back as the written value, which is how Gateway matches an arrival to its command. The request
// id is what AwaitResult waits for, so it must be unique within one driver's life.
driver::RunRequest RunRequest(const std::string& id, const std::string& device, int value) {
  driver::RunRequest rq;
  rq.set_request(id);
  rq.set_tableid("t1");
  rq.set_id(device);
  rq.set_serialno("sn-" + id);
  rq.set_command(fmt::format(R"({{"ops":[{{"id":3,"param":"v"}}],"params":{{"v":{}}}}})", value));
  return rq;
}

// A plain text search that relies on the envelope having no space after the colon.
bool Succeeded(const std::string& envelope) {
  return envelope.find("\"code\":200") != std::string::npos;
}

// Times are in milliseconds. Counts are doubles too, so that one kind of member pointer serves
// every field in the tables.
struct RoundTrip {
  double done = 0;  // commands within the budget
  double p50 = 0, p99 = 0, downP50 = 0, downP99 = 0, directP50 = 0, directP99 = 0, threads = 0;
};

utils::Result<RoundTrip> RunRoundTrips(const Load& load) {
  support::Mosquitto bus({.noDelay = true}), gateways({.noDelay = true});
  if (!bus.Ok() || !gateways.Ok()) {
    return utils::Fail("mosquitto: " + bus.Why() + " " + gateways.Why());
  }
  // The order of declaration matters: the driver is torn down before the gateway subscriber, the
  // subscriber before the loop it borrows, and the brokers last.
  mqtt::Loop loop;
  Gateway gateway(loop, gateways.Port());
  // The subscription has to stand before the first command, since a broker does not hand an
  // ordinary message to somebody who subscribes later.
  if (!gateway.WaitReady(10s)) return utils::Fail(gateway.Why());
  bench::DriverRig driver({.busPort = bus.Port(), .logLevel = load.logLevel});
  if (!driver.Ok()) return utils::Fail(driver.Why());
  auto started = driver.Start("s1", StartConfig({Device("d-GW01", gateways.Port(), kSn)}));
  if (!started) return utils::Fail(started.error());
  if (!Succeeded(*started)) return utils::Fail("start refused: " + *started);
  bench::ThreadSampler threads(driver.Pid());

  std::vector<int64_t> trip, down;
  const auto budgetEnd = Clock::now() + std::chrono::milliseconds(int64_t(load.budget * 1000));
  // The budget is looked at between commands only, so a command begun in time is finished and the
  // loop can overrun by that one.
  for (int i = 0; i < load.commands && Clock::now() < budgetEnd; ++i) {
    const std::string id = fmt::format("r{}", i);
    const auto t0 = Clock::now();
    if (!driver.Manager().Send("RunStream", RunRequest(id, "d-GW01", i))) {
      return utils::Fail("the run stream is not open");
    }
    auto result = driver.Manager().AwaitResult(id, 60s);
    const auto t1 = Clock::now();
    if (!result) return utils::Fail(fmt::format("command {}: no result within 60 s", i));
    if (!Succeeded(*result)) return utils::Fail(fmt::format("command {}: {}", i, *result));
    // t1 is already taken, so this wait is not part of the round trip. It also keeps commands from
    // overlapping: the next one is sent only when both the result and the write request of this
    // one are in.
    auto arrived = gateway.Arrival(i, 10s);
    if (!arrived) return utils::Fail(fmt::format("command {}: no write request arrived", i));
    trip.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
    down.push_back(std::chrono::duration_cast<std::chrono::microseconds>(*arrived - t0).count());
  }
  RoundTrip r;
  // Read before the direct commands, so the peak belongs to the driver's commands alone.
  r.threads = threads.Peak();
  r.done = double(trip.size());

  // The same number of write requests, sent directly.
  gateway.Clear();
  std::vector<int64_t> direct;
  // Counts the commands that were done, not those asked for: if the budget ended after 640 of
  // 1000, 640 are sent directly and both sides have equally many samples.
  for (size_t i = 0; i < trip.size(); ++i) {
    const auto t0 = Clock::now();
    // The constructor starts the connection, so it lies inside the timed part. The clock is read
    // again before cmd goes out of scope, which leaves its teardown out.
    DirectCommand cmd(loop, gateways.Port(),
                      fmt::format(R"({{"cmdId":87,"devId":7,"varId":3,"writeValue":"{}.000000",)"
                                  R"("ts":"0"}})",
                                  i));
    if (auto why = cmd.Wait(30s); !why.empty()) {
      return utils::Fail(fmt::format("direct command {}: {}", i, why));
    }
    direct.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
  }
  // Samples are whole microseconds and figures are milliseconds: 1530 becomes 1.53.
  r.p50 = double(bench::Percentile(trip, 50)) / 1000;
  r.p99 = double(bench::Percentile(trip, 99)) / 1000;
  r.downP50 = double(bench::Percentile(down, 50)) / 1000;
  r.downP99 = double(bench::Percentile(down, 99)) / 1000;
  r.directP50 = double(bench::Percentile(direct, 50)) / 1000;
  r.directP99 = double(bench::Percentile(direct, 99)) / 1000;
  fmt::print(
      "  {} commands{}: round trip p50 {:.2f} ms p99 {:.2f} ms; write request at the gateway p50 "
      "{:.2f} ms p99 "
      "{:.2f} ms; direct p50 {:.2f} ms p99 {:.2f} ms; driver threads at most {}\n",
      trip.size(), int(trip.size()) < load.commands ? " (the time budget ran out)" : "", r.p50,
      r.p99, r.downP50, r.downP99, r.directP50, r.directP99, int(r.threads));
  std::fflush(stdout);
  return r;
}

// The thread counts and accepted are set only by the call of StartAnswer that has pending
// commands, so the idle call cannot overwrite them.
struct HeadOfLine {
  double idleMs = 0;
  double loadedMs = 0;  // the wait limit when no answer came
  bool answered = false;
  double threadsBefore = 0, threadsDuring = 0;
  int accepted = 0;
};

// A second start request to a fresh driver, with `pending` commands hanging on the silent
// server first: the time until its answer, or nullopt.
utils::Result<std::optional<double>> StartAnswer(const Load& load, int pending, HeadOfLine& h) {
  support::Mosquitto bus({.noDelay = true}), gateways({.noDelay = true});
  if (!bus.Ok() || !gateways.Ok()) {
    return utils::Fail("mosquitto: " + bus.Why() + " " + gateways.Why());
  }
  support::SilentServer silent;
  if (!silent.Ok()) return utils::Fail(silent.Why());
  bench::DriverRig driver({.busPort = bus.Port(), .logLevel = load.logLevel});
  if (!driver.Ok()) return utils::Fail(driver.Why());
  // The same text serves the first and the second start request, with and without pending
  // commands, so the pending commands are what differs between the two measurements.
  const std::string config = StartConfig(
      {Device("d-GW01", gateways.Port(), kSn), Device("d-silent", silent.Port(), kSilentSn)});
  auto started = driver.Start("s1", config);
  if (!started) return utils::Fail(started.error());
  if (!Succeeded(*started)) return utils::Fail("start refused: " + *started);

  if (pending > 0) {
    // Gives the driver a second to settle after its start, so that the count before is not taken
    // while threads are still coming up.
    std::this_thread::sleep_for(1s);
    h.threadsBefore = bench::Threads(driver.Pid());
  }
  bench::ThreadSampler threads(driver.Pid());
  // No result is awaited here, which is what leaves all the commands outstanding at once.
  for (int i = 0; i < pending; ++i) {
    if (!driver.Manager().Send("RunStream", RunRequest(fmt::format("p{}", i), "d-silent", i))) {
      return utils::Fail("the run stream is not open");
    }
  }
  if (pending > 0) {
    // Long enough for every command the driver takes on to dial the silent server.
    std::this_thread::sleep_for(1s);
    // This is the server's total of connections, so it need not equal the number of commands sent.
    h.accepted = silent.Accepted();
  }
  driver::StartRequest rq;
  rq.set_request("s2");
  rq.set_config(config);
  const auto t0 = Clock::now();
  if (!driver.Manager().Send("StartStream", rq)) return utils::Fail("the start stream is not open");
  // An answer with any code counts, even a refusal: the question is how long the driver takes to
  // reply.
  auto answer =
      driver.Manager().AwaitResult("s2", std::chrono::milliseconds(int64_t(load.startWait * 1000)));
  const double ms = Ms(Clock::now() - t0);
  // The sampler has run since before the first command, so the peak covers both the sending and
  // the wait for the answer. It is read while the process still exists.
  if (pending > 0) h.threadsDuring = threads.Peak();
  driver.Kill();
  // The two layers mean different things: a failed Result is a set-up that did not work, while an
  // empty optional is a valid measurement without an answer.
  if (!answer) return std::optional<double>();
  return std::optional<double>(ms);
}

utils::Result<HeadOfLine> RunHeadOfLine(const Load& load) {
  HeadOfLine h;
  auto idle = StartAnswer(load, 0, h);
  if (!idle) return utils::Fail(idle.error());
  // Without an idle figure there is nothing to compare with, so silence is an error here, whereas
  // under load it is a result.
  if (!*idle) return utils::Fail("an idle driver did not answer a start request");
  h.idleMs = **idle;
  auto loaded = StartAnswer(load, load.pending, h);
  if (!loaded) return utils::Fail(loaded.error());
  h.answered = loaded->has_value();
  // Without an answer the limit stands in as a lower bound: a wait of 15 s gives 15000 ms, and
  // answered tells it from a measured time.
  h.loadedMs = h.answered ? **loaded : load.startWait * 1000;
  fmt::print(
      "  start answered: idle {:.1f} ms; with {} commands pending {}; silent server accepted {} "
      "connections; driver threads {} before, at most {} while pending\n",
      h.idleMs, load.pending,
      h.answered ? fmt::format("{:.1f} ms", h.loadedMs)
                 : fmt::format("no answer within {} s", load.startWait),
      h.accepted, int(h.threadsBefore), int(h.threadsDuring));
  std::fflush(stdout);
  return h;
}

// Never returning is what lets the help case in main do without a break.
[[noreturn]] void Usage(int status) {
  std::fputs(
      "usage: commands_bench [--commands N] [--budget S] [--pending N] [--start-wait S] "
      "[--log-level L] [--runs K]\n",
      status ? stderr : stdout);
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  Load load;
  int runs = 3;
  // getopt_long returns these values itself, because the flag pointer in each entry is null. An
  // unknown option or a missing argument gives '?', which is 63 and so falls to the default case.
  enum { kCommands = 1, kBudget, kPending, kStartWait, kLogLevel, kRuns, kHelp };
  static const option opts[] = {{"commands", required_argument, nullptr, kCommands},
                                {"budget", required_argument, nullptr, kBudget},
                                {"pending", required_argument, nullptr, kPending},
                                {"start-wait", required_argument, nullptr, kStartWait},
                                {"log-level", required_argument, nullptr, kLogLevel},
                                {"runs", required_argument, nullptr, kRuns},
                                {"help", no_argument, nullptr, kHelp},
                                {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
    switch (c) {
      case kCommands:
        load.commands = int(bench::PositiveArg("commands", optarg));
        break;
      case kBudget:
        load.budget = bench::PositiveSecondsArg("budget", optarg);
        break;
      case kPending:
        load.pending = int(bench::PositiveArg("pending", optarg));
        break;
      case kStartWait:
        load.startWait = bench::PositiveSecondsArg("start-wait", optarg);
        break;
      case kLogLevel:
        load.logLevel = int(bench::IntArg("log-level", optarg, 0));
        break;
      case kRuns:
        runs = int(bench::PositiveArg("runs", optarg));
        break;
      case kHelp:
        Usage(0);
      default:
        Usage(2);
    }
  }
  fmt::print(
      "commands: (a) {} commands one after another, (b) {} commands pending on a silent broker "
      "then a start request (waited for {} s); driver log level {} to a file; {} run(s)\n",
      load.commands, load.pending, load.startWait, load.logLevel, runs);

  std::vector<RoundTrip> trips;
  std::vector<HeadOfLine> heads;
  for (int run = 1; run <= runs; ++run) {
    fmt::print("run {}:\n", run);
    auto t = RunRoundTrips(load);
    // One failed run ends the program with status 1 and no tables, so medians are never taken over
    // fewer runs than announced.
    if (!t) {
      fmt::print(stderr, "commands_bench: round trips, run {}: {}\n", run, t.error().Text());
      return 1;
    }
    trips.push_back(*t);
    auto h = RunHeadOfLine(load);
    if (!h) {
      fmt::print(stderr, "commands_bench: pending commands, run {}: {}\n", run, h.error().Text());
      return 1;
    }
    heads.push_back(*h);
  }

  // Taking the member pointer as auto lets this serve both structs and the int field accepted,
  // which is widened to double.
  auto med = [](const auto& list, auto field) {
    std::vector<double> v;
    for (const auto& x : list) v.push_back(x.*field);
    return bench::Median(v);
  };
  fmt::print("\nmedians of {} run(s)\n", runs);
  bench::Table a({"(a) command round trip", "driver ms", "direct ms", "driver/direct"});
  auto pair = [&](const char* name, double RoundTrip::*d, double RoundTrip::*b) {
    a.Row({name, bench::Fixed(med(trips, d), 2), bench::Fixed(med(trips, b), 2),
           bench::Ratio(med(trips, d), med(trips, b))});
  };
  pair("p50 (result / acknowledged)", &RoundTrip::p50, &RoundTrip::directP50);
  pair("p99 (result / acknowledged)", &RoundTrip::p99, &RoundTrip::directP99);
  // The direct side has no arrival time of its own, so these two rows set the driver's arrival
  // against a complete direct exchange with acknowledgement and disconnection. A ratio below 1 is
  // possible here.
  pair("p50 write request at gateway", &RoundTrip::downP50, &RoundTrip::directP50);
  pair("p99 write request at gateway", &RoundTrip::downP99, &RoundTrip::directP99);
  a.Print();
  fmt::print("commands within the budget: {:.0f} of {}; driver peak threads during (a): {:.0f}\n\n",
             med(trips, &RoundTrip::done), load.commands, med(trips, &RoundTrip::threads));

  int unanswered = 0;
  for (const auto& h : heads) unanswered += h.answered ? 0 : 1;
  bench::Table b({"(b) start request", "figure"});
  b.Row({"answered, idle driver ms", bench::Fixed(med(heads, &HeadOfLine::idleMs), 1)});
  const double loaded = med(heads, &HeadOfLine::loadedMs);
  // Runs without an answer carry the limit as their time. Once they are more than half, the median
  // is that limit and is shown as a bound: 2 of 3 runs gives 4 > 3 and "> 15000", while 1 of 3
  // gives a measured time.
  b.Row({fmt::format("answered, {} commands pending ms", load.pending),
         unanswered * 2 > runs ? fmt::format("> {:.0f}", loaded) : bench::Fixed(loaded, 1)});
  b.Row({"runs without an answer", fmt::format("{} of {}", unanswered, runs)});
  // With a bound on top the ratio is a bound as well, hence the same test.
  b.Row({"loaded / idle",
         unanswered * 2 > runs
             ? fmt::format("> {}", bench::Ratio(loaded, med(heads, &HeadOfLine::idleMs)))
             : bench::Ratio(loaded, med(heads, &HeadOfLine::idleMs))});
  b.Row({"driver threads before", bench::Fixed(med(heads, &HeadOfLine::threadsBefore), 0)});
  b.Row({"driver threads while pending (peak)",
         bench::Fixed(med(heads, &HeadOfLine::threadsDuring), 0)});
  b.Row({"silent server connections", bench::Fixed(med(heads, &HeadOfLine::accepted), 0)});
  b.Print();
  return 0;
}
