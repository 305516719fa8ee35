// A real Prometheus server scrapes the driver's metrics listener while a gateway reports, and its
// query API sees the gateway's counter grow.
#include "support/prometheus.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <string>

#include "debug/metrics_server.h"
#include "fakes/fake_app.h"
#include "metrics/metrics.h"
#include "ravo/ravo_driver.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;

// Runs driver, metrics listener and broker around one registry: the driver counts into it, the
// listener serves it, and Prometheus scrapes the listener. The test plays the gateway by
// publishing reports to the broker named in the start document, then reads the counters back
// through Prometheus queries, so a pass covers the whole path.
TEST(Prometheus, ScrapesTheDriverAndSeesAGatewaysPointsRise) {
  support::LogCapture logs;
  support::Mosquitto broker;
  if (!broker.Ok()) GTEST_SKIP() << broker.Why();

  // Declared before the driver and the listener, which hold references to it, so it is destroyed
  // after both.
  metrics::Registry reg;
  metrics::AddProcessCollector(reg, "v4.0.3");
  fakes::FakeApp app;
  service::RavoDriver::Options opts;
  opts.metrics = &reg;
  // A no-op exit keeps the test process alive if the driver calls it.
  opts.exit = [](int) {};
  auto drv = std::make_unique<service::RavoDriver>(opts);
  const int metricsPort = support::FreePort();
  auto srv = debug::StartMetrics("127.0.0.1", std::to_string(metricsPort), reg);
  ASSERT_TRUE(srv->Wait(5s));

  support::Prometheus prom(fmt::format("127.0.0.1:{}", metricsPort));
  ASSERT_EQ(prom.Why(), "");

  // Doubled braces are literal; the single {} takes the broker's port. Uid "7" matches devId 7 in
  // the report below, and varId 1 feeds tag x.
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
        // Published on every try because the broker drops an unretained report sent before the
        // driver has subscribed.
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
