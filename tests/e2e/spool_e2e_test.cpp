// ravo-driver with its spool: numbered reports at a steady rate while the bus broker is stopped
// and started again (and, in one case, the driver replaced in the middle of the outage). Every
// data message arrives, intact; duplicates are counted.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mqtt/async_client.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/fake_driver_manager.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/small_fs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The data messages of device d7 on the bus, by the number each carries in its field "a". A
// persistent session on a persisting broker: what arrives while the listener reconnects after
// the broker's restart is kept for it.
class DataListener {
 public:
  explicit DataListener(const support::Mosquitto& broker) : client_(broker.URI(), "spool-e2e") {
    client_.set_message_callback([this](mqtt::const_message_ptr m) { take(m->get_payload_str()); });
    mqtt::connect_options o;
    o.set_clean_session(false);
    o.set_automatic_reconnect(1, 1);
    client_.connect(o)->wait();
    client_.subscribe("data/p1/t1/d7", 1)->wait();
  }
  ~DataListener() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  size_t Unique() {
    std::lock_guard l(mu_);
    return seen_.size();
  }
  struct Figures {
    size_t unique = 0, duplicates = 0, corrupt = 0;
    std::vector<int64_t> missing;  // numbers below `sent` that never came
  };
  std::map<int64_t, int> Times() {
    std::lock_guard l(mu_);
    return seen_;
  }
  Figures Count(int64_t sent) {
    std::lock_guard l(mu_);
    Figures f{seen_.size(), 0, corrupt_, {}};
    for (const auto& [n, times] : seen_) f.duplicates += times - 1;
    for (int64_t n = 0; n < sent; ++n)
      if (!seen_.count(n)) f.missing.push_back(n);
    return f;
  }

 private:
  void take(const std::string& payload) {
    // {"id":"d7","cid":"","source":"device","fields":{"a":123},"time":...,"fieldTypes":null}
    const std::string key = R"("fields":{"a":)";
    size_t at = payload.find(key);
    std::lock_guard l(mu_);
    if (payload.rfind(R"({"id":"d7",)", 0) != 0 || at == std::string::npos) {
      ++corrupt_;
      return;
    }
    try {
      const auto n = int64_t(std::stod(payload.substr(at + key.size())));
      if (n < 0) {
        ++probes_;  // a start-up probe
      } else {
        ++seen_[n];
      }
    } catch (...) {
      ++corrupt_;
    }
  }
  mqtt::async_client client_;
  std::mutex mu_;
  std::map<int64_t, int> seen_;
  size_t corrupt_ = 0;
  size_t probes_ = 0;

 public:
  size_t Probes() {
    std::lock_guard l(mu_);
    return probes_;
  }
};

// Sends numbered reports of device 7 (variable 1 = the number) at a steady rate while on.
class Reporter {
 public:
  Reporter(const support::Mosquitto& broker, int rate) : client_(broker.URI(), ""), rate_(rate) {
    mqtt::connect_options o;
    o.set_clean_session(true);
    o.set_max_inflight(1000);
    client_.connect(o)->wait();
    thread_ = std::thread([this] { run(); });
  }
  ~Reporter() {
    stop_ = true;
    thread_.join();
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  void Pause(bool p) {
    paused_ = p;
    // A report being sent finishes before the caller goes on.
    std::lock_guard l(mu_);
  }
  int64_t Sent() const { return next_; }

 private:
  void run() {
    auto due = Clock::now();
    while (!stop_) {
      due += 10ms;
      std::this_thread::sleep_until(due);
      std::lock_guard l(mu_);
      if (paused_) {
        due = Clock::now();
        continue;
      }
      for (int i = 0; i < rate_ / 100; ++i) {
        const std::string report = fmt::format(
            R"({{"cmdId":103,"gwSn":"GW01","devList":[{{"devId":7,"varList":[{{"varId":1,"varValue":"{}"}}]}}]}})",
            next_.load());
        auto tok = client_.publish("/sys/GW01/up", report.data(), report.size(), 0, false);
        // The client buffers a bounded number: the batch's last one is waited for.
        if (i + 1 == rate_ / 100) tok->wait();
        ++next_;
      }
    }
  }
  mqtt::async_client client_;
  const int rate_;
  std::mutex mu_;
  std::atomic<bool> paused_{false}, stop_{false};
  std::atomic<int64_t> next_{0};
  std::thread thread_;
};

class SpoolProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.Ok()) GTEST_SKIP() << bus.Why();
    if (!gateways.Ok()) GTEST_SKIP() << gateways.Why();
    binary = Env("RAVO_BUILD_DIR") + "/ravo-driver";
    ASSERT_TRUE(support::Executable(binary)) << binary;
    dir = support::MakeTempDir("ravo-spool-e2e");
    std::filesystem::create_directories(dir + "/etc");
    spoolDir = dir + "/spool";
    WriteConfig("dir: spool, sync: interval, replayRate: 5000", 3);
    listener = std::make_unique<DataListener>(bus);
  }
  // The settings file: the spool block's fields, the log level; metrics on their own port.
  void WriteConfig(const std::string& spool, int level) {
    metricsPort = support::FreePort();
    std::ofstream(dir + "/etc/config.yaml") << fmt::format(
        "serviceId: s1\nproject: p1\ndriver: {{id: ravo, name: ravo}}\n"
        "driverGrpc: {{host: 127.0.0.1, port: {}, waitTime: 1s}}\n"
        "log: {{level: {}, format: json, output: stdout}}\n"
        "metrics: {{host: 127.0.0.1, port: {}}}\n"
        "mq: {{type: mqtt, stallAfter: 3s,\n"
        "     mqtt: {{host: 127.0.0.1, port: {}, username: admin, password: x}},\n"
        "     spool: {{{}}}}}\n",
        dm.Port(), level, metricsPort, bus.Port(), spool);
  }
  // A sample of the driver's metrics (0 when it is not there).
  double Metric(const std::string& series) {
    httplib::Client http("127.0.0.1", metricsPort);
    auto res = http.Get("/metrics");
    if (!res || res->status != 200) return 0;
    const size_t at = res->body.find("\n" + series + " ");
    if (at == std::string::npos) return 0;
    return std::stod(res->body.substr(at + series.size() + 2));
  }
  std::string FullOutput() const {
    std::ifstream in(dir + "/output");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void TearDown() override {
    proc.Stop(SIGKILL, 1s);
    if (HasFailure()) std::cerr << "driver output (tail):\n" << Output().substr(0, 20000);
    if (!dir.empty()) support::RemoveAll(dir);
  }
  std::string Output() const {
    std::ifstream in(dir + "/output");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > 20000 ? s.substr(s.size() - 20000) : s;
  }

  // Starts a driver process and hands it the configuration; true once it reads the gateway.
  bool StartDriver(int n) {
    proc = support::Process::Start(
        {.argv = {binary, "--config", dir + "/etc/"}, .output = dir + "/output", .cwd = dir});
    if (proc.Pid() <= 0 || !dm.WaitAllClosed(30s) || !dm.WaitOpen(7, 30s)) return false;
    driver::StartRequest rq;
    rq.set_request(fmt::format("start-{}", n));
    rq.set_config(fmt::format(
        R"({{"id":"inst","device":{{"settings":{{"ip":"127.0.0.1","port":{}}}}},
        "tables":[{{"id":"t1","device":{{"tags":[{{"id":"a","varId":1}}]}},
        "devices":[{{"id":"d7","device":{{"settings":{{"gatewaySn":"GW01","uid":"7"}}}}}}]}}]}})",
        gateways.Port()));
    if (!dm.Send("StartStream", rq)) return false;
    if (!dm.AwaitResult(rq.request(), 30s)) return false;
    // The gateway subscription is made in the background: a probe report shows it is there.
    mqtt::async_client probe(gateways.URI(), "");
    probe.connect()->wait();
    const size_t before = listener->Probes();
    bool ok = support::Eventually(
        [&] {
          const std::string r =
              R"({"cmdId":103,"gwSn":"GW01","devList":[{"devId":7,"varList":[{"varId":1,"varValue":"-1"}]}]})";
          probe.publish("/sys/GW01/up", r.data(), r.size(), 0, false)->wait();
          std::this_thread::sleep_for(100ms);
          return listener->Probes() > before || spoolHolds();
        },
        30s);
    probe.disconnect()->wait();
    return ok;
  }
  bool spoolHolds() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(spoolDir, ec))
      if (e.path().extension() == ".seg" && std::filesystem::file_size(e.path(), ec) > 0)
        return true;
    return false;
  }

  // Reports at 2,000/s; the bus broker away for `outage`; with `restart`, the driver replaced
  // (SIGTERM, new process) in the middle of it; `frozen`: the broker stopped (SIGSTOP) rather
  // than gone, its connection open and unread.
  void Run(std::chrono::seconds outage, bool restart, bool frozen = false) {
    ASSERT_TRUE(StartDriver(1)) << Output();
    constexpr int kRate = 2000;
    Reporter reporter(gateways, kRate);
    std::this_thread::sleep_for(2s);
    const int64_t atStop = reporter.Sent();
    if (frozen) {
      ASSERT_TRUE(bus.Signal(SIGSTOP));
    } else {
      bus.Stop();
    }
    const auto stopped = Clock::now();
    if (restart) {
      std::this_thread::sleep_for(outage / 2);
      // While no driver reads the gateway, its reports would be lost at the gateway broker
      // (QoS 0, no session): the reporter waits, and the count stays exact.
      reporter.Pause(true);
      // The last reports sent may still wait at the gateway broker for the driver to read them;
      // a stop now would drop them there with the session.
      std::this_thread::sleep_for(500ms);
      ASSERT_EQ(kill(proc.Pid(), SIGTERM), 0);
      ASSERT_EQ(proc.Wait(30s), std::optional<int>(0)) << Output();
      ASSERT_TRUE(StartDriver(2)) << Output();
      reporter.Pause(false);
    }
    std::this_thread::sleep_until(stopped + outage);
    if (frozen) {
      ASSERT_TRUE(bus.Signal(SIGCONT));
    } else {
      ASSERT_TRUE(bus.Start()) << bus.Why();
    }
    std::this_thread::sleep_for(2s);
    reporter.Pause(true);
    const int64_t sent = reporter.Sent();
    // The backlog of both topics (data and driver logs) replays at 5,000/s beside the live
    // data; it is over once the spool is empty and nothing more arrives for two seconds.
    size_t last = 0;
    support::Eventually(
        [&] {
          const size_t now = listener->Unique();
          if (int64_t(now) >= sent) return true;
          const bool still = now == last;
          last = now;
          std::this_thread::sleep_for(2s);
          return still && !spoolHolds();
        },
        std::chrono::seconds(60 + 4 * outage.count()));
    auto f = listener->Count(sent);
    // Nothing may be missing. QoS 0 has no acknowledgement: what the broker took after the last
    // barrier it answered is sent again after its return, so duplicates are possible there, and
    // only there.
    // A frozen broker reads, once it thaws, what waited in its socket buffers from the connection
    // given up at the stall (3 s, and at most the flow gate's 4,000 publications), whose
    // publications the spool sends again.
    const int64_t after = frozen ? 3 * kRate + 4000 + 400 : 400;
    size_t duplicatesAtTheStop = 0;
    for (const auto& [n, times] : listener->Times())
      if (times > 1 && n >= atStop - 400 && n <= atStop + after) duplicatesAtTheStop += times - 1;
    std::cout << fmt::format(
        "sent {} reports, {} {}s{}: {} distinct data messages, {} duplicates ({} of them "
        "taken by the bus broker as it stopped), {} corrupt, {} missing\n",
        sent, frozen ? "frozen bus" : "outage", outage.count(),
        restart ? " with a driver restart" : "", f.unique, f.duplicates, duplicatesAtTheStop,
        f.corrupt, f.missing.size());
    RecordProperty("duplicates", int(f.duplicates));
    RecordProperty("missing", int(f.missing.size()));
    EXPECT_TRUE(f.missing.empty())
        << "missing: " << fmt::format("{}", fmt::join(f.missing, " ")) << "\n"
        << Output();
    EXPECT_EQ(f.corrupt, 0u);
    EXPECT_EQ(f.duplicates, duplicatesAtTheStop);
    EXPECT_EQ(proc.Wait(0ms), std::nullopt);  // still running
  }

  fakes::FakeDriverManager dm;
  support::Mosquitto bus{{.persistence = true, .extraConfig = "max_queued_messages 0\n"}};
  support::Mosquitto gateways;
  std::string binary, dir;
  std::string spoolDir = "";  // set in SetUp
  int metricsPort = 0;
  std::unique_ptr<DataListener> listener;
  support::Process proc;
};

// The outage lasts 8 s here; RAVO_SPOOL_OUTAGE=60 gives the long form (about 120,000 reports,
// some two minutes per case).
std::chrono::seconds outage() {
  const std::string v = Env("RAVO_SPOOL_OUTAGE");
  return std::chrono::seconds(v.empty() ? 8 : std::stoi(v));
}

TEST_F(SpoolProcess, BusOutageLosesNothing) { Run(outage(), false); }

TEST_F(SpoolProcess, DriverRestartDuringOutageLosesNothing) { Run(outage(), true); }

// A bus broker that stops reading (frozen, its connection open): after mq.stallAfter the driver
// gives it up to the spool, keeps its gateway session however long it lasts, and loses nothing.
TEST_F(SpoolProcess, FrozenBusLosesNothingAndKeepsTheGatewaySession) {
  Run(std::max(outage(), std::chrono::seconds(10)), false, true);
  EXPECT_NE(Output().find("MQTT 总线停滞: "), std::string::npos);
  EXPECT_EQ(Metric("ravo_bus_stalls_total{bus=\"mqtt\"}"), 1);
}

// A spool directory that cannot be used ends the start with one error line naming it and the
// system's reason, and exit status 2.
TEST_F(SpoolProcess, UnusableDirectoryIsOneLineAndStatus2) {
  const std::string file = dir + "/a-file";
  std::ofstream(file) << "not a directory";
  WriteConfig(fmt::format("dir: {}/spool", file), 3);
  proc = support::Process::Start(
      {.argv = {binary, "--config", dir + "/etc/"}, .output = dir + "/output", .cwd = dir});
  ASSERT_EQ(proc.Wait(30s), std::optional<int>(2)) << Output();
  const std::string out = FullOutput();
  const std::string line =
      "初始化消息队列错误,spool 目录 " + file + "/spool 无法创建: Not a directory";
  size_t n = 0;
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
  EXPECT_EQ(n, 1u) << out;
}

// The spool on a file system of 4 MiB (a tmpfs; root only, skipped with the reason elsewhere) and
// a bound of 16 MiB it cannot reach: the bus away while 20,000 numbered reports come (a data
// message and a driver log each, some 10 MB), then back. The disk fills: dropOldest frees the
// oldest segment for room, refuse answers the report with the error. Every report is delivered,
// dropped (counted, with the segment's line and its count) or refused (counted, with the
// driver's line naming the report); none vanishes.
TEST_F(SpoolProcess, SmallDiskEveryReportDeliveredOrCountedWithItsLine) {
  for (const char* whenFull : {"dropOldest", "refuse"}) {
    SCOPED_TRACE(whenFull);
    support::SmallFs small(4 << 20);
    if (!small.Ok()) GTEST_SKIP() << small.Why();
    listener = std::make_unique<DataListener>(bus);
    spoolDir = small.Dir() + "/spool";
    WriteConfig(fmt::format("dir: {}, maxBytes: 16777216, whenFull: {}, replayRate: 5000", spoolDir,
                            whenFull),
                4);
    const size_t outputFrom = FullOutput().size();
    ASSERT_TRUE(StartDriver(1)) << Output();
    bus.Stop();
    constexpr int64_t kReports = 20000;
    {
      Reporter reporter(gateways, 2000);
      ASSERT_TRUE(support::Eventually([&] { return reporter.Sent() >= kReports; }, 60s));
      reporter.Pause(true);
      // What the gateway broker still holds reaches the driver.
      std::this_thread::sleep_for(1s);
      const int64_t sent = reporter.Sent();
      ASSERT_TRUE(bus.Start()) << bus.Why();
      size_t last = 0;
      support::Eventually(
          [&] {
            const size_t now = listener->Unique();
            const bool still = now == last;
            last = now;
            std::this_thread::sleep_for(2s);
            return still && !spoolHolds();
          },
          120s);
      auto f = listener->Count(sent);
      const double dropped = Metric("ravo_spool_dropped_total{bus=\"mqtt\"}");
      const double refused = Metric("ravo_spool_refused_total{bus=\"mqtt\"}");
      const double lost = Metric("ravo_spool_lost_total{bus=\"mqtt\"}");
      // The lines: a dropped segment's count, a refused report's number.
      const std::string out = FullOutput().substr(outputFrom);
      double droppedInLines = 0;
      std::set<int64_t> refusedReports;
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        const std::string drop = "丢弃最早的段 ";
        if (size_t at = line.find(drop); at != std::string::npos) {
          const size_t comma = line.find(", ", at);
          droppedInLines += std::stod(line.substr(comma + 2));
        }
        // "向驱动管理发送数据失败:id=d7,fields={... Fields:[{Tag:{ID:a ...} Value:9430}]
        // ...}，<why>"
        const std::string failed = "向驱动管理发送数据失败:id=d7,";
        if (size_t at = line.find(failed); at != std::string::npos) {
          const size_t v = line.find("} Value:", at);
          if (v != std::string::npos) refusedReports.insert(std::stoll(line.substr(v + 8)));
        }
      }
      size_t unexplained = 0;
      for (int64_t n : f.missing) unexplained += refusedReports.count(n) == 0;
      std::cout << fmt::format(
          "{}: sent {} reports to a 4 MiB spool: {} delivered, {} missing ({} of them refused with "
          "their line); spool counters: dropped {} (lines: {}), refused {}, lost {}\n",
          whenFull, sent, f.unique, f.missing.size(), refusedReports.size(), dropped,
          droppedInLines, refused, lost);
      EXPECT_FALSE(f.missing.empty()) << "the disk never filled";
      EXPECT_EQ(f.corrupt, 0u);
      EXPECT_EQ(lost, 0);
      EXPECT_EQ(dropped, droppedInLines);
      // Records dropped count data and driver log messages alike: at least every missing
      // report without its own line.
      EXPECT_LE(double(unexplained), dropped) << Output();
      EXPECT_LE(double(refusedReports.size()), refused);
      if (std::string(whenFull) == "refuse") {
        EXPECT_EQ(dropped, 0);
        EXPECT_EQ(unexplained, 0u);
      }
      EXPECT_EQ(proc.Wait(0ms), std::nullopt);  // still running
    }
    proc.Stop(SIGTERM, 10s);
  }
}

}  // namespace
