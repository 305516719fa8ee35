// A real Prometheus server scrapes the driver's metrics listener while a gateway reports, and its
// query API sees the gateway's counter grow.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mqtt/async_client.h>

#include <fstream>
#include <string>

#include "debug/metrics_server.h"
#include "fakes/fake_app.h"
#include "metrics/metrics.h"
#include "ravo/ravo_driver.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"
#include "support/ports.h"
#include "support/process.h"
#include "utils/json.h"

namespace {

using namespace std::chrono_literals;

// A Prometheus server on a free loopback port with its own configuration and data directory,
// scraping `target` every second; stopped and removed with the object.
class Prometheus {
 public:
  explicit Prometheus(const std::string& target) {
    const std::string bin = support::FindProgram({"prometheus"});
    if (bin.empty()) {
      why_ = "prometheus not found: scripts/setup-deps.sh installs it (Debian package prometheus)";
      return;
    }
    dir_ = support::MakeTempDir("prometheus");
    std::ofstream(dir_ + "/prometheus.yml") << fmt::format(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: ravo-driver\n    static_configs:\n"
        "      - targets: ['{}']\n",
        target);
    port_ = support::FreePort();
    proc_ =
        support::Process::Start({.argv = {bin, "--config.file=" + dir_ + "/prometheus.yml",
                                          "--storage.tsdb.path=" + dir_ + "/data",
                                          fmt::format("--web.listen-address=127.0.0.1:{}", port_)},
                                 .output = dir_ + "/prometheus.log"});
    if (proc_.Pid() < 0 || !support::WaitPort(port_, 30s)) why_ = "prometheus did not start";
  }
  ~Prometheus() {
    proc_.Stop();
    if (!dir_.empty()) support::RemoveAll(dir_);
  }
  const std::string& Why() const { return why_; }
  std::string Log() const {
    std::ifstream in(dir_ + "/prometheus.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The value of the first series `query` gives, or -1.
  double Query(const std::string& query) const {
    httplib::Client http("127.0.0.1", port_);
    auto res = http.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
    if (!res || res->status != 200) return -1;
    auto doc = json::Parse(res->body);
    if (!doc) return -1;
    std::string_view v;
    if ((*doc)["data"]["result"].at(0)["value"].at(1).get_string().get(v)) return -1;
    return std::strtod(std::string(v).c_str(), nullptr);
  }

 private:
  std::string why_;
  std::string dir_;
  int port_ = -1;
  support::Process proc_;
};

TEST(Prometheus, ScrapesTheDriverAndSeesAGatewaysPointsRise) {
  support::LogCapture logs;
  support::Mosquitto broker;
  if (!broker.Ok()) GTEST_SKIP() << broker.Why();

  metrics::Registry reg;
  metrics::AddProcessCollector(reg, "v4.0.3");
  fakes::FakeApp app;
  service::RavoDriver::Options opts;
  opts.metrics = &reg;
  opts.exit = [](int) {};
  auto drv = std::make_unique<service::RavoDriver>(opts);
  const int metricsPort = support::FreePort();
  auto srv = debug::StartMetrics("127.0.0.1", std::to_string(metricsPort), reg);
  ASSERT_TRUE(srv->Wait(5s));

  Prometheus prom(fmt::format("127.0.0.1:{}", metricsPort));
  ASSERT_EQ(prom.Why(), "");

  auto doc = fmt::format(
      R"({{"tables":[{{"id":"t","device":{{"tags":[{{"id":"x","varId":1}}]}},"devices":[{{"id":"a1","device":{{"settings":{{"ip":"127.0.0.1","port":{},"gatewaySn":"A1","uid":"7"}}}}}}]}}]}})",
      broker.Port());
  ASSERT_TRUE(drv->Start(utils::Context(), app, doc).has_value());

  mqtt::async_client gw(broker.URI(), "gw-prometheus");
  gw.connect()->wait();
  const std::string report =
      R"({"cmdId":103,"devList":[{"devId":7,"varList":[{"varId":1,"varValue":"12"}]}]})";
  const std::string query = R"(ravo_gateway_points_published_total{sn="A1"})";
  // Reports go on while Prometheus scrapes; its stored counter must reach 5 and grow.
  double seen = -1;
  ASSERT_TRUE(support::Eventually(
      [&] {
        gw.publish("/sys/A1/up", report.data(), report.size(), 0, false)->wait();
        seen = prom.Query(query);
        return seen >= 5;
      },
      60s))
      << "last value " << seen << "\n"
      << prom.Log();
  EXPECT_GE(prom.Query("up{job=\"ravo-driver\"}"), 1);
  EXPECT_EQ(prom.Query(R"(ravo_gateway_connected{sn="A1"})"), 1);
  gw.disconnect()->wait();
  srv->Stop();
  drv.reset();
}

}  // namespace
