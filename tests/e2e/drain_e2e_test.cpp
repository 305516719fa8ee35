// Every way out of the driver process drains: a lost gateway session and a second start request,
// with the bus broker frozen (SIGSTOP: its sockets open, nothing read or answered) and the spool
// on, end the process only after the bus client has moved its unconfirmed publications into the
// spool; the next process on the same spool delivers them once the bus is back, so every report
// the first process logged as received reaches the bus. A stop signal with the Kafka cluster away
// ends within 2 s + mq.closeTimeout, the close's error line naming what was left.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <mqtt/async_client.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/fake_driver_manager.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Variables per report besides the numbered one, each a tag of the device: a report of about
// 1 KB turns into some 3 KB of bus messages (its data message and its driver log line), so that
// what a frozen bus holds in flight is well beyond what the kernel's socket buffers take.
constexpr int kFillers = 40;

// Report number `n` of device 7 on gateway GW01: variable 1 carries the number.
std::string Report(int64_t n) {
  std::string vars = fmt::format(R"({{"varId":1,"varValue":"{}"}})", n);
  for (int v = 2; v < 2 + kFillers; ++v)
    vars += fmt::format(R"(,{{"varId":{},"varValue":"{}.25"}})", v, 1000 + v);
  return fmt::format(R"({{"cmdId":103,"gwSn":"GW01","devList":[{{"devId":7,"varList":[{}]}}]}})",
                     vars);
}

// The numbers of the reports a driver logged as received ("收到上行数据:" and the report, in a
// JSON log line), probes (negative numbers) left out.
std::set<int64_t> Received(const std::string& output) {
  std::set<int64_t> out;
  const std::string marker = "收到上行数据:";
  const std::string var = R"(\"varId\":1,\"varValue\":\")";
  for (size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
    const size_t v = output.find(var, at);
    if (v == std::string::npos || v > output.find('\n', at)) continue;
    const char* from = output.data() + v + var.size();
    int64_t n = 0;
    if (std::from_chars(from, output.data() + output.size(), n).ec == std::errc() && n >= 0)
      out.insert(n);
  }
  return out;
}

// The data messages of device d7 on the MQTT bus, by their number (field "a"). A persistent
// session on a persisting broker: nothing published while it reconnects is lost to it.
class DataListener {
 public:
  explicit DataListener(const support::Mosquitto& broker) : client_(broker.URI(), "drain-e2e") {
    client_.set_message_callback([this](mqtt::const_message_ptr m) { take(m->get_payload_str()); });
    mqtt::connect_options o;
    o.set_clean_session(false);
    o.set_automatic_reconnect(1, 1);
    o.set_keep_alive_interval(300);  // the broker is frozen for a while
    client_.connect(o)->wait();
    client_.subscribe("data/p1/t1/d7", 1)->wait();
  }
  ~DataListener() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  std::set<int64_t> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  size_t Messages() {
    std::lock_guard l(mu_);
    return messages_;
  }

 private:
  void take(const std::string& payload) {
    const std::string key = R"("fields":{"a":)";
    const size_t at = payload.find(key);
    if (at == std::string::npos) return;
    const auto n = int64_t(std::stod(payload.substr(at + key.size())));
    std::lock_guard l(mu_);
    ++messages_;
    if (n >= 0) seen_.insert(n);
  }
  mqtt::async_client client_;
  std::mutex mu_;
  std::set<int64_t> seen_;
  size_t messages_ = 0;
};

// Sends numbered reports at `rate` per second until paused.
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
    Pause();
    stop_ = true;
    thread_.join();
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  // Stops sending; a report being sent is out when this returns.
  void Pause() {
    paused_ = true;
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
      if (paused_) continue;
      try {
        for (int i = 0; i < rate_ / 100; ++i) {
          const std::string r = Report(next_);
          auto tok = client_.publish("/sys/GW01/up", r.data(), r.size(), 0, false);
          if (i + 1 == rate_ / 100) tok->wait();
          ++next_;
        }
      } catch (const std::exception&) {
        paused_ = true;  // the gateway broker went away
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

void quiet(const rd_kafka_t*, int, const char*, const char*) {}

// librdkafka's mock cluster of one broker on a loopback port, with the driver's topics.
class KafkaCluster {
 public:
  KafkaCluster() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, quiet);
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (!owner_) {
      rd_kafka_conf_destroy(conf);
      why_ = std::string("kafka mock cluster: ") + err;
      return;
    }
    mock_ = rd_kafka_mock_cluster_new(owner_, 1);
    if (!mock_) {
      why_ = "kafka mock cluster: not started";
      return;
    }
    for (const char* t : {"data", "logs"}) rd_kafka_mock_topic_create(mock_, t, 1, 1);
  }
  ~KafkaCluster() {
    if (mock_) rd_kafka_mock_cluster_destroy(mock_);
    if (owner_) rd_kafka_destroy(owner_);
  }
  KafkaCluster(const KafkaCluster&) = delete;
  KafkaCluster& operator=(const KafkaCluster&) = delete;

  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  std::string Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(mock_); }
  // The broker refuses every connection (and drops those it has) until set up again.
  void Down() { rd_kafka_mock_broker_set_down(mock_, 1); }

 private:
  rd_kafka_t* owner_ = nullptr;
  rd_kafka_mock_cluster_t* mock_ = nullptr;
  std::string why_;
};

class DrainProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.Ok()) GTEST_SKIP() << bus.Why();
    if (!gateways.Ok()) GTEST_SKIP() << gateways.Why();
    binary = Env("RAVO_BUILD_DIR") + "/ravo-driver";
    ASSERT_TRUE(support::Executable(binary)) << binary;
    dir = support::MakeTempDir("ravo-drain-e2e");
    std::filesystem::create_directories(dir + "/etc");
  }
  void TearDown() override {
    proc.Stop(SIGKILL, 1s);
    if (HasFailure()) {
      for (int n = 1; n <= started; ++n) {
        const std::string out = Output(n);
        std::cerr << "driver " << n << " output (tail):\n"
                  << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
      }
    }
    if (!dir.empty()) support::RemoveAll(dir);
  }

  // Information lines (the received reports), the bus block given, metrics off.
  void WriteConfig(const std::string& mq) {
    std::ofstream(dir + "/etc/config.yaml") << fmt::format(
        "serviceId: s1\nproject: p1\ndriver: {{id: ravo, name: ravo}}\n"
        "driverGrpc: {{host: 127.0.0.1, port: {}, waitTime: 1s}}\n"
        "log: {{level: 4, format: json, output: stdout}}\n"
        "metrics: {{enable: false}}\n"
        "mq: {}\n",
        dm.Port(), mq);
  }
  // The MQTT bus with the spool, and room in flight for far more than the socket buffers hold.
  void WriteMqttConfig() {
    WriteConfig(
        fmt::format("{{type: mqtt, maxInFlight: 1000000, maxInFlightBytes: 1073741824,\n"
                    "  mqtt: {{host: 127.0.0.1, port: {}, username: admin, password: x}},\n"
                    "  spool: {{dir: spool, sync: interval, replayRate: 50000}}}}",
                    bus.Port()));
  }
  std::string Output(int n) const { return ReadFile(fmt::format("{}/output{}", dir, n)); }

  // The start request of driver process `n`: device d7 on GW01, its tag "a" on variable 1 and
  // one tag on each filler.
  bool SendStart(int n) {
    std::string tags = R"({"id":"a","varId":1})";
    for (int v = 2; v < 2 + kFillers; ++v)
      tags += fmt::format(R"(,{{"id":"v{}","varId":{}}})", v, v);
    driver::StartRequest rq;
    rq.set_request(fmt::format("start-{}", n));
    rq.set_config(fmt::format(
        R"({{"id":"inst","device":{{"settings":{{"ip":"127.0.0.1","port":{}}}}},
        "tables":[{{"id":"t1","device":{{"tags":[{}]}},
        "devices":[{{"id":"d7","device":{{"settings":{{"gatewaySn":"GW01","uid":"7"}}}}}}]}}]}})",
        gateways.Port(), tags));
    return dm.Send("StartStream", rq) && dm.AwaitResult(rq.request(), 30s).has_value();
  }

  // Starts driver process number `started + 1`, configures it and waits until it reads the
  // gateway: a probe report (number -1) is logged as received.
  bool StartDriver() {
    const int n = ++started;
    proc = support::Process::Start({.argv = {binary, "--config", dir + "/etc/"},
                                    .output = fmt::format("{}/output{}", dir, n),
                                    .cwd = dir});
    if (proc.Pid() <= 0 || !dm.WaitAllClosed(30s) || !dm.WaitOpen(7, 30s) || !SendStart(n))
      return false;
    mqtt::async_client probe(gateways.URI(), "");
    probe.connect()->wait();
    const bool ok = support::Eventually(
        [&] {
          const std::string r = Report(-1);
          probe.publish("/sys/GW01/up", r.data(), r.size(), 0, false)->wait();
          std::this_thread::sleep_for(100ms);
          return Count(Output(n), R"(\"varId\":1,\"varValue\":\"-1\")") > 0;
        },
        30s);
    probe.disconnect()->wait();
    return ok;
  }

  // Reports flow for a second, then the bus broker freezes while more come; `end` makes the
  // driver end itself (the time it may take is checked here); then the bus thaws, a second
  // driver opens the same spool, and every report the first one logged as received arrives.
  void RunWithFrozenBus(const std::function<void()>& end, std::chrono::milliseconds delay) {
    WriteMqttConfig();
    DataListener listener(bus);
    ASSERT_TRUE(StartDriver()) << Output(1);
    {
      Reporter reporter(gateways, 1500);
      std::this_thread::sleep_for(1s);
      ASSERT_TRUE(bus.Signal(SIGSTOP));
      std::this_thread::sleep_for(3s);
      reporter.Pause();
      // What the gateway broker still holds for the driver reaches it.
      std::this_thread::sleep_for(500ms);
      const auto before = Clock::now();
      end();
      ASSERT_EQ(proc.Wait(60s), std::optional<int>(0));
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
      // The exit's own delay, then the drain: well within mq.closeTimeout (5 s).
      std::cout << fmt::format("the first driver ended {} ms after the cause ({} ms of delay)\n",
                               took.count(), delay.count());
      EXPECT_GE(took, delay - 100ms);
      EXPECT_LT(took, delay + 5s);
    }
    const std::set<int64_t> received = Received(Output(1));
    EXPECT_EQ(Count(Output(1), "关闭超时"), 0u);
    ASSERT_GT(received.size(), 1000u);  // the frozen bus held most of them in flight

    ASSERT_TRUE(bus.Signal(SIGCONT));
    if (gateways.Pid() < 0) {
      ASSERT_TRUE(gateways.Start()) << gateways.Why();
    }
    ASSERT_TRUE(StartDriver()) << Output(2);
    std::vector<int64_t> missing;
    support::Eventually(
        [&] {
          const std::set<int64_t> seen = listener.Seen();
          missing.clear();
          for (int64_t n : received)
            if (!seen.count(n)) missing.push_back(n);
          if (!missing.empty()) std::this_thread::sleep_for(500ms);
          return missing.empty();
        },
        60s);
    std::cout << fmt::format(
        "{} reports logged as received by the first driver: {} missing on the bus; {} data "
        "messages seen in all (duplicates are what the frozen broker read after the spool "
        "took it)\n",
        received.size(), missing.size(), listener.Messages());
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, the first: " << missing.front();
    EXPECT_EQ(proc.Wait(0ms), std::nullopt);  // the second driver runs on
  }

  fakes::FakeDriverManager dm;
  support::Mosquitto bus{{.persistence = true, .extraConfig = "max_queued_messages 0\n"}};
  support::Mosquitto gateways;
  std::string binary, dir;
  int started = 0;
  support::Process proc;
};

TEST_F(DrainProcess, GatewayFlapWithAFrozenBusLosesNoReceivedReport) {
  RunWithFrozenBus([&] { gateways.Stop(); }, 2000ms);
  EXPECT_EQ(Count(Output(1), "消息队列连接错误,"), 1u);
  EXPECT_EQ(Count(Output(1), "reload..\n"), 1u);
}

TEST_F(DrainProcess, SecondStartWithAFrozenBusLosesNoReceivedReport) {
  RunWithFrozenBus([&] { ASSERT_TRUE(SendStart(100)); }, 1000ms);
  EXPECT_EQ(Count(Output(1), "reload..\n"), 0u);
}

// SIGTERM while the Kafka cluster is away with publications queued: the close flushes for half
// of mq.closeTimeout, then purges; the process ends within 2 s + mq.closeTimeout, and the close's
// error line says how many publications were left.
TEST_F(DrainProcess, TerminateWithKafkaAwayEndsWithinTheBoundNamingWhatWasLeft) {
  KafkaCluster cluster;
  if (!cluster.Ok()) GTEST_SKIP() << cluster.Why();
  // Room in flight for every publication of the 200 reports: the gate stays open.
  WriteConfig(fmt::format(
      "{{type: kafka, closeTimeout: 2s, maxInFlightBytes: 67108864, kafka: {{brokers: [\"{}\"]}}}}",
      cluster.Bootstraps()));
  ASSERT_TRUE(StartDriver()) << Output(1);
  cluster.Down();
  {
    mqtt::async_client gw(gateways.URI(), "");
    gw.connect()->wait();
    for (int n = 0; n < 200; ++n) {
      const std::string r = Report(n);
      gw.publish("/sys/GW01/up", r.data(), r.size(), 0, false)->wait();
    }
    gw.disconnect()->wait();
  }
  ASSERT_TRUE(support::Eventually([&] { return Received(Output(1)).size() == 200; }, 30s));

  const auto before = Clock::now();
  ASSERT_EQ(kill(proc.Pid(), SIGTERM), 0);
  ASSERT_EQ(proc.Wait(60s), std::optional<int>(0));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
  std::cout << fmt::format("SIGTERM with Kafka away: the driver ended after {} ms (bound {} ms)\n",
                           took.count(), 4000);
  EXPECT_LT(took, 4s + 3s);  // 2 s + mq.closeTimeout, and a generous margin
  const std::string out = Output(1);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex(
          R"(关闭kafka客户端错误:(\d+) 条消息在 1s 内没有送达 \(Local: Timed out\), 已丢弃)")))
      << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
  EXPECT_GE(std::stoi(m[1]), 200);  // each report's data message and driver log line
  EXPECT_EQ(Count(out, "关闭超时"), 0u);
  EXPECT_EQ(Count(out, "reload..\n"), 1u);
}

}  // namespace
