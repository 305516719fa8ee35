// ravo-driver as a process: settings file, bus broker, gateway broker and driver manager all real.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "fakes/fake_driver_manager.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using support::Eventually;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// An MQTT client that records every message of the topics it listens to.
class Listener {
 public:
  explicit Listener(const support::Mosquitto& broker) : client_(broker.URI(), NextId()) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard lock(mu_);
      got_.emplace_back(m->get_topic(), m->get_payload_str());
    });
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    client_.connect(opts)->wait();
  }
  ~Listener() {
    try {
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  void Listen(const std::string& filter) { client_.subscribe(filter, 1)->wait(); }
  void Publish(const std::string& topic, const std::string& payload) {
    client_.publish(topic, payload.data(), payload.size(), 0, false)->wait();
  }
  std::vector<std::pair<std::string, std::string>> On(const std::string& topic) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : got_) {
      if (m.first == topic) out.push_back(m);
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> All() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  static std::string NextId() {
    static std::atomic<int> n{0};
    return "e2e-listener-" + std::to_string(n++);
  }
  mqtt::async_client client_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class DriverProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.Ok()) GTEST_SKIP() << bus.Why();
    if (!gateways.Ok()) GTEST_SKIP() << gateways.Why();
    binary = Env("RAVO_BUILD_DIR") + "/ravo-driver";
    ASSERT_TRUE(support::Executable(binary)) << binary;
    dir = support::MakeTempDir("ravo-e2e");
    ASSERT_FALSE(dir.empty());
    std::filesystem::create_directories(dir + "/etc");
    std::ofstream(dir + "/etc/config.yaml") << fmt::format(
        "serviceId: s1\nproject: p1\ndriver: {{id: ravo, name: ravo}}\n"
        "driverGrpc: {{host: 127.0.0.1, port: {}, waitTime: 1s}}\n"
        "log: {{level: 4, format: json, output: stdout}}\n"
        "mq: {{type: mqtt, mqtt: {{host: 127.0.0.1, port: {}, username: admin, password: x}}}}\n",
        dm.Port(), bus.Port());
    busListener = std::make_unique<Listener>(bus);
    busListener->Listen("#");
    gateway = std::make_unique<Listener>(gateways);
    gateway->Listen("/+/down");
    proc = support::Process::Start(
        {.argv = {binary, "--config", dir + "/etc/"}, .output = dir + "/output", .cwd = dir});
    ASSERT_GT(proc.Pid(), 0);
    ASSERT_TRUE(dm.WaitOpen(7, 30s)) << Output();
  }

  void TearDown() override {
    proc.Stop(SIGKILL, 1s);
    if (HasFailure()) std::cerr << "driver output:\n" << Output();
    if (!dir.empty()) support::RemoveAll(dir);
  }

  std::string Output() const {
    std::ifstream in(dir + "/output");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string Config(std::string_view extraDevices = "") const {
    return fmt::format(
        R"({{"id":"inst","device":{{"settings":{{"ip":"127.0.0.1","port":{},"password":"gw-pass"}}}},
        "tables":[{{"id":"t1","device":{{"tags":[
          {{"id":"a","varId":1}},{{"id":"b","varId":2}},{{"id":"c","varId":3}},
          {{"id":"d","varId":4}},{{"id":"e","varId":5}},{{"id":"f","varId":6}}]}},
        "devices":[{{"id":"d7","device":{{"settings":{{"gatewaySn":"GW01","uid":"7"}}}}}},
                   {{"id":"d007","device":{{"settings":{{"gatewaySn":"GW01","uid":"007"}}}}}},
                   {{"id":"d8","device":{{"settings":{{"gatewaySn":"GW01","uid":"8"}}}}}}{}]}}]}})",
        gateways.Port(), extraDevices);
  }

  std::string Start(const std::string& id, const std::string& config) {
    driver::StartRequest rq;
    rq.set_request(id);
    rq.set_config(config);
    EXPECT_TRUE(dm.Send("StartStream", rq));
    return dm.AwaitResult(id, 30s).value_or("<no result>");
  }

  std::string RunCommand(const std::string& id, const std::string& device,
                         const std::string& command) {
    driver::RunRequest rq;
    rq.set_request(id);
    rq.set_tableid("t1");
    rq.set_id(device);
    rq.set_serialno("sn-" + id);
    rq.set_command(command);
    EXPECT_TRUE(dm.Send("RunStream", rq));
    return dm.AwaitResult(id, 60s).value_or("<no result>");
  }

  // Publishes the report until the first data message of the device reaches the bus (the
  // gateway subscription is made in the background after the start).
  bool ReportUntilData(const std::string& report, const std::string& device) {
    return Eventually(
        [&] {
          gateway->Publish("/sys/GW01/up", report);
          std::this_thread::sleep_for(100ms);
          return !busListener->On("data/p1/t1/" + device).empty();
        },
        30s);
  }

  fakes::FakeDriverManager dm;
  support::Mosquitto bus;
  support::Mosquitto gateways;
  std::string binary, dir;
  std::unique_ptr<Listener> busListener, gateway;
  support::Process proc;
};

const char* kReport =
    R"({"cmdId":103,"gwSn":"GW01","devList":[{"devId":7,"varList":[
    {"varId":1,"varValue":"0x1A"},{"varId":2,"varValue":"010"},{"varId":3,"varValue":"08"},
    {"varId":4,"varValue":"1e3"},{"varId":5,"varValue":"1.5e3"},{"varId":6,"varValue":"1_000"}]}]})";

TEST_F(DriverProcess, ReportBecomesDataAndDriverLogMessages) {
  EXPECT_EQ(Start("s1", Config()), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(ReportUntilData(kReport, "d7")) << Output();

  auto data = busListener->On("data/p1/t1/d7");
  const std::regex time(R"("time":\d{13},)");
  EXPECT_EQ(std::regex_replace(data[0].second, time, R"("time":T,)"),
            R"({"id":"d7","cid":"","source":"device","fields":{"a":26,"b":8,"e":1500,"f":1000},)"
            R"("time":T,"fieldTypes":null})");
  ASSERT_TRUE(Eventually([&] { return !busListener->On("logs/p1/info/t1/d7").empty(); }, 5s));
  auto log = busListener->On("logs/p1/info/t1/d7")[0].second;
  EXPECT_TRUE(std::regex_match(
      log,
      std::regex(
          R"(\{"message":"向驱动管理发送数据成功:\{.*ID:d7 .*\}","time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\})")))
      << log;

  // uid 007 is not the decimal text of devId 7; devId 8 was not reported.
  for (const auto& [topic, payload] : busListener->All()) {
    EXPECT_EQ(topic.find("d007"), std::string::npos) << topic;
    EXPECT_EQ(topic.find("/d8"), std::string::npos) << topic;
  }
  const std::string out = Output();
  EXPECT_EQ(out.substr(0, 7), "v4.0.3\n");
  EXPECT_GE(Count(out, R"(值非数字:08)"), 1u);
  EXPECT_GE(Count(out, R"(值非数字:1e3)"), 1u);
  EXPECT_EQ(Count(out, "gw-pass"), 0u);  // the configuration line masks the password
}

TEST_F(DriverProcess, CommandsBecomeWriteRequests) {
  EXPECT_EQ(Start("s1", Config()), R"({"code":200,"error":"","result":null})");

  EXPECT_EQ(RunCommand("r1", "d7", R"({"ops":[{"id":3,"param":"v"}],"params":{"v":1.5}})"),
            R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(Eventually([&] { return !gateway->On("/GW01/down").empty(); }, 10s));
  const std::regex ts(R"("ts":"\d+")");
  EXPECT_EQ(std::regex_replace(gateway->On("/GW01/down")[0].second, ts, R"("ts":"T")"),
            R"({"cmdId":87,"devId":7,"varId":3,"writeValue":"1.500000","ts":"T"})");

  // A value that cannot be written as text fails before any connection is made.
  const size_t connects = Count(gateways.Log(), "New client connected");
  EXPECT_EQ(RunCommand("r2", "d7", R"({"ops":[{"id":3,"param":"v"}],"params":{"v":[1]}})"),
            R"({"code":400,"error":"发送指令失败:op值转string失败","result":null})");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(gateways.Log(), "New client connected"), connects);

  driver::BatchRunRequest batch;
  batch.set_request("b1");
  batch.set_tableid("t1");
  for (const char* id : {"d7", "nobody", "d8"}) batch.add_id(id);
  batch.set_command(R"({"ops":[{"id":4,"value":"on"}]})");
  ASSERT_TRUE(dm.Send("BatchRunStream", batch));
  EXPECT_EQ(dm.AwaitResult("b1", 60s).value_or(""), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(Eventually([&] { return gateway->On("/GW01/down").size() == 3; }, 10s));
  EXPECT_NE(gateway->On("/GW01/down")[2].second.find(R"("devId":8,"varId":4,"writeValue":"on")"),
            std::string::npos);
  EXPECT_EQ(Count(Output(), "发送指令错误,表[t1],设备Id[nobody]:发送指令失败:未找到对应的设备"),
            1u);
}

TEST_F(DriverProcess, SecondStartEndsTheProcessAboutASecondLater) {
  EXPECT_EQ(Start("s1", Config()), R"({"code":200,"error":"","result":null})");
  auto before = Clock::now();
  driver::StartRequest rq;
  rq.set_request("s2");
  rq.set_config(Config());
  ASSERT_TRUE(dm.Send("StartStream", rq));
  auto status = proc.Wait(30s);
  ASSERT_TRUE(status.has_value()) << Output();
  EXPECT_EQ(*status, 0);
  EXPECT_GE(Clock::now() - before, 900ms);
}

TEST_F(DriverProcess, LostGatewayBrokerEndsTheProcessAfterTwoSeconds) {
  EXPECT_EQ(Start("s1", Config()), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(ReportUntilData(kReport, "d7")) << Output();
  gateway.reset();
  auto before = Clock::now();
  gateways.Stop();
  auto status = proc.Wait(30s);
  ASSERT_TRUE(status.has_value()) << Output();
  EXPECT_EQ(*status, 0);
  EXPECT_GE(Clock::now() - before, 1900ms);
  const std::string out = Output();
  EXPECT_EQ(Count(out, "reload..\n"), 1u);
  EXPECT_EQ(Count(out, "消息队列连接错误,"), 1u);
}

// Peak resident set of a process in MiB (VmHWM), 0 when it cannot be read.
double PeakRssMiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A bus broker frozen during a flood (its sockets open, nothing read): the driver stops reading
// its gateway once its publications in flight reach the bound, so its memory stays bounded
// however much the gateway sends; once the broker is thawed the reports flow again.
TEST_F(DriverProcess, FrozenBusKeepsMemoryBoundedAndDataFlowsAgain) {
  EXPECT_EQ(Start("s1", Config()), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(ReportUntilData(kReport, "d7")) << Output();
  const double before = PeakRssMiB(proc.Pid());

  ASSERT_TRUE(bus.Signal(SIGSTOP));
  // 40,000 reports of about 1 KB as fast as the simulator sends them: some 80 MB of bus
  // publications if the driver kept reading and buffering.
  std::vector<std::string> argv = {Env("RAVO_BUILD_DIR") + "/tools/gateway-sim/gateway-sim",
                                   "--broker",
                                   gateways.URI(),
                                   "--sn",
                                   "GW01",
                                   "--dev",
                                   "7",
                                   "--flood",
                                   "40000",
                                   "--quiet"};
  for (int v = 1; v <= 6; ++v) {
    argv.push_back("--var");
    argv.push_back(fmt::format("{}=walk:20:0.5", v));
  }
  auto sim = support::Process::Start({.argv = argv, .output = dir + "/sim"});
  ASSERT_GT(sim.Pid(), 0);
  ASSERT_TRUE(sim.Wait(120s).has_value());
  std::this_thread::sleep_for(1s);  // whatever the driver still reads arrives meanwhile
  const double frozen = PeakRssMiB(proc.Pid());
  EXPECT_LT(frozen - before, 48.0)
      << "peak RSS " << before << " MiB before, " << frozen << " MiB while the bus was frozen";

  ASSERT_TRUE(bus.Signal(SIGCONT));
  const std::string report8 =
      R"({"cmdId":103,"gwSn":"GW01","devList":[{"devId":8,"varList":[{"varId":1,"varValue":"5"}]}]})";
  EXPECT_TRUE(ReportUntilData(report8, "d8")) << Output();
  EXPECT_EQ(proc.Wait(0ms), std::nullopt);  // still running
}

TEST_F(DriverProcess, TerminateSignalEndsTheProcessAtOnce) {
  EXPECT_EQ(Start("s1", Config()), R"({"code":200,"error":"","result":null})");
  ASSERT_EQ(kill(proc.Pid(), SIGTERM), 0);
  auto status = proc.Wait(30s);
  ASSERT_TRUE(status.has_value()) << Output();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(Count(Output(), "reload..\n"), 1u);
}

}  // namespace
