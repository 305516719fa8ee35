// ravo-driver: the Ravo gateway driver process.
//
// Loads its settings (command line, environment, ./etc/config.*), writes its version to the
// standard error output, builds the host and runs the gateway driver in it until a stop signal,
// a second start request, the driver's stop or a lost gateway connection ends the process.
// With --check it checks the settings instead (src/check) and exits.
#include <cstdio>
#include <memory>

#include "bus/mq.h"
#include "check/check.h"
#include "debug/metrics_server.h"
#include "debug/pprof.h"
#include "host/host.h"
#include "link/client.h"
#include "metrics/metrics.h"
#include "mqtt/loop.h"
#include "ravo/ravo_driver.h"
#include "settings/settings.h"

#ifndef RAVO_VERSION
#define RAVO_VERSION "v4.0.3"
#endif

namespace {

// Lines of the libraries the check dials through: their failures are its findings already.
class Discard final : public logger::Sink {
 public:
  void Write(std::string_view) override {}
};

// --check: the settings (and with --connect the peers) are checked instead of a start; one line
// per finding on the standard output, status 1 when one is an error.
int RunCheck(const settings::LoadOutcome& loaded) {
  logger::SetDefault(logger::NewLogger(logger::Config{}, std::make_shared<Discard>()));
  check::Options opts;
  opts.readStart = [](std::string_view text,
                      const utils::TlsConfig& tls) -> utils::Result<std::vector<check::Gateway>> {
    auto read = service::ReadStartConfig(utils::Context::Background(), text);
    if (!read) return std::unexpected(read.error());
    std::vector<check::Gateway> out;
    for (const auto& [key, devices] : *read->groups) {
      out.push_back({fmt::format("{}:{}/{}", key.Ip, key.Port, key.GatewaySn),
                     service::GatewaySessionOptions(devices.front().DeviceConfig.Settings, tls)});
    }
    return out;
  };
  return check::Print(check::Check(loaded, opts), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  settings::LoadOutcome loaded = settings::LoadProcessSettings(argc, argv);
  if (loaded.Request.Check) return RunCheck(loaded);
  const settings::Config cfg = settings::SettingsOrExit(std::move(loaded));
  std::fputs(RAVO_VERSION "\n", stderr);
  std::fflush(stderr);

  // The one loop of every MQTT connection of the process. Made before the host and the driver
  // and never destroyed before them: Start below does not return. Its threads are the first of
  // the process, so the stop signals are blocked before them (as NewApp would), for Start's
  // sigwait to receive them.
  host::BlockStopSignals();
  mqtt::Loop::Options loopOpts;
  loopOpts.flow.highMessages = size_t(cfg.MQ.MaxInFlight);
  loopOpts.flow.highBytes = size_t(cfg.MQ.MaxInFlightBytes);
  mqtt::Loop loop(loopOpts);

  // Every part counts into one registry, made before them and never destroyed before them;
  // metrics.enable: false leaves it null, and then nothing is counted.
  std::unique_ptr<metrics::Registry> registry;
  if (cfg.Metrics.Enable) {
    registry = std::make_unique<metrics::Registry>();
    metrics::AddProcessCollector(*registry, RAVO_VERSION);
  }

  host::Config hostCfg{cfg.Identity(), cfg.GroupID, cfg.Log, cfg.MQ, settings::FormatConfig(cfg)};
  host::AppOptions opts;
  // The MQTT bus lives on the same loop: a report converted there is published there, with no
  // handoff, and its publications count against the loop's flow gate.
  opts.openMQ = [&loop, reg = registry.get()](const mq::Config& c) {
    return mq::NewMQ(c, utils::RealTime(), &loop, reg);
  };
  opts.newLink = [&cfg, reg = registry.get()](std::shared_ptr<const driver::GroupId> group) {
    return std::make_shared<drivergrpc::Client>(cfg.DriverGrpc, cfg.Identity(), std::move(group),
                                                utils::RealTime(), reg);
  };
  std::shared_ptr<driver::App> app = host::NewApp(std::move(hostCfg), std::move(opts));

  std::shared_ptr<debug::PprofServer> pprof;
  if (cfg.Pprof.Enable) pprof = debug::StartPprof(cfg.Pprof.Host, cfg.Pprof.Port);
  std::shared_ptr<debug::MetricsServer> metricsServer;
  if (registry) {
    metricsServer =
        debug::StartMetrics(cfg.Metrics.Host, std::to_string(cfg.Metrics.Port), *registry);
  }

  service::RavoDriver::Options driverOpts;
  driverOpts.loop = &loop;
  driverOpts.maxPayload = size_t(cfg.Gateway.MaxPayload);
  driverOpts.gatewayTls = cfg.Gateway.TLS;
  driverOpts.metrics = registry.get();
  driverOpts.staleAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Gateway.StaleAfter);
  app->Start(std::make_shared<service::RavoDriver>(std::move(driverOpts)));
}
