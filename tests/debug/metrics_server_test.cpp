// The metrics listener: what a scrape returns is valid text format by promtool's own check, with
// every family the driver registers, and a listener that cannot bind leaves the rest running.
#include "debug/metrics_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bus/bus_metrics.h"
#include "bus/spooled.h"
#include "link/client.h"
#include "metrics/metrics.h"
#include "ravo/driver_metrics.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// promtool's verdict on `text`: its exit status and what it said.
support::RunResult Promtool(const std::string& text) {
  const std::string promtool = support::FindProgram({"promtool"});
  if (promtool.empty()) {
    ADD_FAILURE() << "promtool not found: scripts/setup-deps.sh installs it (Debian package "
                     "prometheus)";
    return {};
  }
  const std::string dir = support::MakeTempDir("metrics");
  const std::string file = dir + "/scrape.txt";
  std::ofstream(file) << text;
  auto r = support::Run(
      {.argv = {"/bin/sh", "-c", fmt::format("{} check metrics < {}", promtool, file)}}, 30s);
  support::RemoveAll(dir);
  return r;
}

TEST(MetricsServer, ScrapeOfEveryDriverFamilyPassesPromtool) {
  support::LogCapture logs;
  metrics::Registry reg;
  metrics::AddProcessCollector(reg, "v4.0.3");
  // Label values as gateways may name themselves: quotes, backslashes, line feeds, non-ASCII.
  auto a = service::GatewayMetrics::Make(reg, "10.0.0.5:1883", "GW\"01\\\n", [] { return 1.5; });
  auto b = service::GatewayMetrics::Make(reg, "[::1]:1883", "网关-2", [] { return 0.0; });
  a->reports->Inc(3);
  a->Dropped(service::Drop::NotJson);
  a->connected->Set(1);
  auto commands = service::CommandMetrics::Make(reg);
  commands->duration->Observe(0.2);
  commands->failed[size_t(service::CommandFailure::Deadline)]->Inc();
  auto bus = mq::BusCounters::Make(reg, "mqtt", nullptr);
  bus->sent->Inc(7);
  auto spool = mq::SpoolSeries(reg, "mqtt", [] {
    return mq::SpoolStats{.bytes = 4096, .messages = 12, .spooled = 40, .replayed = 28};
  });
  drivergrpc::Client link(drivergrpc::Config{}, driver::Identity{}, nullptr, utils::RealTime(),
                          &reg);

  const int port = support::FreePort();
  auto srv = debug::StartMetrics("", std::to_string(port), reg);
  ASSERT_TRUE(srv->Wait(5s));
  ASSERT_FALSE(srv->Ended()) << logs.Dump();
  EXPECT_EQ(logs.With(fmt::format("metrics启动: 地址=127.0.0.1:{}", port)).size(), 1u);

  httplib::Client http("127.0.0.1", port);
  auto res = http.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = res->body;
  for (std::string_view want : {
           "ravo_gateway_reports_received_total{broker=\"10.0.0.5:1883\",sn=\"GW\\\"01\\\\\\n\"} 3",
           "ravo_gateway_seconds_since_last_report{broker=\"10.0.0.5:1883\",sn=\"GW\\\"01\\\\\\n\"}"
           " 1.5",
           "ravo_commands_failed_total{reason=\"deadline\"} 1",
           "ravo_bus_publications_total{bus=\"mqtt\",outcome=\"sent\"} 7",
           "ravo_spool_messages{bus=\"mqtt\"} 12",
           "ravo_spool_replayed_total{bus=\"mqtt\"} 28",
           "ravo_link_streams_open 0",
           "ravo_link_request_duration_seconds_bucket{kind=\"run\",le=\"+Inf\"} 0",
           "ravo_driver_build_info{version=\"v4.0.3\"} 1",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin\n" << text;
  }
  auto check = Promtool(text);
  EXPECT_EQ(check.status, 0) << check.output << "\n" << text;
  EXPECT_EQ(check.output, "") << text;

  EXPECT_EQ(http.Get("/other")->status, 404);
  srv->Stop();
  EXPECT_TRUE(srv->Ended());
}

TEST(MetricsServer, APortTakenIsLoggedAndOnlyTheListenerEnds) {
  support::LogCapture logs;
  metrics::Registry reg;
  auto [fd, port] = support::ListenOnFreePort();
  ASSERT_GE(fd, 0);
  auto srv = debug::StartMetrics("127.0.0.1", std::to_string(port), reg);
  ASSERT_TRUE(srv->Wait(5s));
  ASSERT_TRUE(support::Eventually([&] { return srv->Ended(); }));
  const std::string line = fmt::format(
      "metrics启动: 地址=127.0.0.1:{}. listen tcp 127.0.0.1:{}: bind: Address already in use", port,
      port);
  EXPECT_EQ(logs.With(line).size(), 1u) << logs.Dump();
  EXPECT_EQ(logs.With("ERROR").size(), 1u);
  srv->Stop();
  ::close(fd);
}

}  // namespace
