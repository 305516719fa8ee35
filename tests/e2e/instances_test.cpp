// Two driver processes on one host from one shared settings file, as the template unit runs them:
// each in a working directory of its own (where the relative spool directory of the shared file
// lands) and with its own metrics port from its environment file (RAVO_METRICS_PORT). Both are
// scraped on their own ports, both spool into their own directories while the bus broker is away,
// and neither ends. A third instance given the first one's place fails its check with the lines
// that name the port and the spool directory.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mqtt/async_client.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/fake_driver_manager.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The value of the first series of a scrape whose line starts with `series`.
std::optional<double> Scrape(int port, std::string_view series) {
  httplib::Client http("127.0.0.1", port);
  http.set_connection_timeout(2s);
  http.set_read_timeout(2s);
  auto res = http.Get("/metrics");
  if (!res || res->status != 200) return std::nullopt;
  std::istringstream lines(res->body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(series)) continue;
    return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return std::nullopt;
}

bool SpoolHolds(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".seg" && fs::file_size(e.path(), ec) > 0) return true;
  }
  return false;
}

struct Instance {
  std::string id, dir;
  int metricsPort = 0;
  support::Process proc;

  std::vector<std::string> Env() const {
    return {fmt::format("RAVO_METRICS_PORT={}", metricsPort)};
  }
  std::string Output() const {
    std::ifstream in(dir + "/output");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.Ok()) GTEST_SKIP() << bus.Why();
    if (!gateways.Ok()) GTEST_SKIP() << gateways.Why();
    binary = Env("RAVO_BUILD_DIR") + "/ravo-driver";
    ASSERT_TRUE(support::Executable(binary)) << binary;
    dir = support::MakeTempDir("ravo-instances");
    fs::create_directories(dir + "/etc");
    // The shared file names one metrics port (the first instance's, were none told otherwise)
    // and a relative spool directory.
    std::ofstream(dir + "/etc/config.yaml") << fmt::format(
        "project: p1\ndriver: {{id: ravo, name: ravo}}\n"
        "driverGrpc: {{host: 127.0.0.1, port: {}, waitTime: 1s}}\n"
        "log: {{level: 4, output: stdout}}\n"
        "mq: {{type: mqtt, mqtt: {{host: 127.0.0.1, port: {}, username: admin, password: x}},\n"
        "     spool: {{dir: spool}}}}\n"
        "metrics: {{port: {}}}\n",
        dm.Port(), bus.Port(), support::FreePort());
    for (const char* id : {"svc1", "svc2"}) {
      Instance& in = instances.emplace_back();
      in.id = id;
      in.dir = dir + "/" + id;  // the unit's per-instance working directory
      fs::create_directories(in.dir);
      in.metricsPort = support::FreePort();
    }
  }
  void TearDown() override {
    for (Instance& in : instances) {
      in.proc.Stop(SIGKILL, 1s);
      if (HasFailure()) std::cerr << in.id << " output:\n" << in.Output().substr(0, 20000);
    }
    if (!dir.empty()) support::RemoveAll(dir);
  }

  support::RunResult Check(const std::string& id, const std::string& cwd,
                           std::vector<std::string> env) {
    return support::Run({.argv = {binary, "--check", "--config", dir + "/etc/", "--serviceId", id},
                         .env = std::move(env),
                         .cwd = cwd},
                        30s);
  }

  // Starts an instance as the unit does and hands it its configuration through the driver
  // manager: the start request goes down the newest start stream, the one this instance opened.
  void Start(Instance& in, int openBefore) {
    in.proc =
        support::Process::Start({.argv = {binary, "--config", dir + "/etc/", "--serviceId", in.id},
                                 .env = in.Env(),
                                 .output = in.dir + "/output",
                                 .cwd = in.dir});
    ASSERT_GT(in.proc.Pid(), 0);
    ASSERT_TRUE(dm.WaitOpen(openBefore + 7, 30s)) << in.Output();
    driver::StartRequest rq;
    rq.set_request("start-" + in.id);
    rq.set_config(fmt::format(
        R"({{"id":"inst","device":{{"settings":{{"ip":"127.0.0.1","port":{}}}}},
        "tables":[{{"id":"t1","device":{{"tags":[{{"id":"a","varId":1}}]}},
        "devices":[{{"id":"d7","device":{{"settings":{{"gatewaySn":"GW01","uid":"7"}}}}}}]}}]}})",
        gateways.Port()));
    ASSERT_TRUE(dm.Send("StartStream", rq));
    ASSERT_TRUE(dm.AwaitResult(rq.request(), 30s)) << in.Output();
  }

  fakes::FakeDriverManager dm;
  support::Mosquitto bus;
  support::Mosquitto gateways;
  std::string binary, dir;
  std::vector<Instance> instances;
};

TEST_F(Instances, TwoInstancesFromOneSettingsFileEachWithItsOwnPortAndSpool) {
  for (Instance& in : instances) {
    auto r = Check(in.id, in.dir, in.Env());
    ASSERT_EQ(r.status, 0) << r.output;
  }
  Start(instances[0], 0);
  Start(instances[1], 7);

  // Both are scraped on their own ports, each with its own gateway session.
  mqtt::async_client gateway(gateways.URI(), "");
  gateway.connect()->wait();
  const std::string report =
      R"({"cmdId":103,"gwSn":"GW01","devList":[{"devId":7,"varList":[{"varId":1,"varValue":"1"}]}]})";
  const std::string received =
      fmt::format("ravo_gateway_reports_received_total{{broker=\"127.0.0.1:{}\",sn=\"GW01\"}}",
                  gateways.Port());
  // The sessions subscribe in the background: reports go until both have counted one.
  ASSERT_TRUE(support::Eventually(
      [&] {
        gateway.publish("/sys/GW01/up", report.data(), report.size(), 0, false)->wait();
        std::this_thread::sleep_for(100ms);
        for (const Instance& in : instances) {
          if (Scrape(in.metricsPort, received).value_or(0) < 1) return false;
        }
        return true;
      },
      30s))
      << instances[0].Output() << instances[1].Output();

  // The bus broker goes away: each spools into the directory of its own working directory.
  bus.Stop();
  for (int i = 0; i < 50; ++i) {
    gateway.publish("/sys/GW01/up", report.data(), report.size(), 0, false)->wait();
  }
  for (const Instance& in : instances) {
    SCOPED_TRACE(in.id);
    EXPECT_TRUE(support::Eventually(
        [&] {
          return SpoolHolds(in.dir + "/spool") &&
                 Scrape(in.metricsPort, "ravo_spool_spooled_total{").value_or(0) >= 50;
        },
        30s))
        << in.Output();
    EXPECT_TRUE(fs::exists(in.dir + "/spool/lock"));
  }
  gateway.disconnect()->wait();

  // A third instance in the first one's place (no environment file of its own, or a copy of the
  // first one's) is stopped by its check before it starts: the unit's ExecStartPre.
  auto clash = Check("svc3", instances[0].dir, instances[0].Env());
  EXPECT_EQ(clash.status, 1) << clash.output;
  EXPECT_THAT(clash.output,
              testing::HasSubstr(fmt::format("error metrics.port: cannot listen on 127.0.0.1:{}: "
                                             "Address already in use\n",
                                             instances[0].metricsPort)));
  EXPECT_THAT(clash.output,
              testing::HasSubstr(fmt::format(
                  "error mq.spool.dir: {}/spool is in use by another process", instances[0].dir)));

  // Neither ended, and neither linked again (a new process would open seven more streams).
  for (Instance& in : instances) EXPECT_EQ(in.proc.Wait(0ms), std::nullopt) << in.id;
  EXPECT_EQ(dm.Streams().size(), 14u);
}

}  // namespace
