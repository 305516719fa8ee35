// ravo-driver: the Ravo gateway driver process.
//
// Loads its settings (command line, environment, ./etc/config.*), writes its version to the
// standard error output, builds the host and runs the gateway driver in it until a stop signal,
// a second start request, the driver's stop or a lost gateway connection ends the process.
// With --check it checks the settings instead (src/check) and exits.
#include <atomic>
#include <cstdio>
#include <memory>

#include "bus/mq.h"
#include "bus/spooled.h"
#include "check/check.h"
#include "debug/metrics_server.h"
#include "debug/pprof.h"
#include "host/host.h"
#include "host/service_manager.h"
#include "link/client.h"
#include "metrics/metrics.h"
#include "mqtt/loop.h"
#include "ravo/ravo_driver.h"
#include "settings/settings.h"
#include "utils/text.h"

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
  // wait to receive them.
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

  // What the health endpoints and the status page read: the bus and the link are made inside
  // the host, and kept here as they are made (the listener reads them from its own threads).
  auto bus = std::make_shared<std::atomic<std::shared_ptr<mq::MQ>>>();
  auto link = std::make_shared<std::atomic<std::shared_ptr<drivergrpc::Client>>>();

  host::Config hostCfg{cfg.Identity(), cfg.GroupID, cfg.Log, cfg.MQ, settings::FormatConfig(cfg)};
  host::AppOptions opts;
  // The MQTT bus lives on the same loop: a report converted there is published there, with no
  // handoff, and its publications count against the loop's flow gate.
  opts.openMQ = [&loop, reg = registry.get(), bus](const mq::Config& c) {
    auto opened = mq::NewMQ(c, utils::RealTime(), &loop, reg);
    if (opened) bus->store(opened->first);
    return opened;
  };
  opts.newLink = [&cfg, reg = registry.get(), link](std::shared_ptr<const driver::GroupId> group) {
    auto client = std::make_shared<drivergrpc::Client>(cfg.DriverGrpc, cfg.Identity(),
                                                       std::move(group), utils::RealTime(), reg);
    // systemd (Type=notify) counts the driver started once the driver manager can reach it.
    client->OnLinkChange([](bool up) {
      if (up) host::NotifyReady();
    });
    link->store(client);
    return client;
  };
  // A drain cut off at mq.closeTimeout names the publications still on their way to the bus.
  opts.unsettled = [&loop] { return loop.flow().Messages(); };
  std::shared_ptr<host::Host> app = host::NewApp(std::move(hostCfg), std::move(opts));
  // A loop that stops turning stops the pings, and systemd restarts the process.
  std::unique_ptr<host::Watchdog> watchdog = host::StartWatchdog(loop);

  service::RavoDriver::Options driverOpts;
  // The driver's own exits (a second start, Stop, a lost gateway session) go through the host,
  // which drains before the process ends: gateways and link first, then the bus into the spool.
  driverOpts.exit = [host = app.get()](int status) { host->Exit(status); };
  driverOpts.loop = &loop;
  driverOpts.maxPayload = size_t(cfg.Gateway.MaxPayload);
  driverOpts.gatewayTls = cfg.Gateway.TLS;
  driverOpts.metrics = registry.get();
  driverOpts.staleAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Gateway.StaleAfter);
  auto drv = std::make_shared<service::RavoDriver>(std::move(driverOpts));

  std::shared_ptr<debug::PprofServer> pprof;
  if (cfg.Pprof.Enable) pprof = debug::StartPprof(cfg.Pprof.Host, cfg.Pprof.Port);
  std::shared_ptr<debug::MetricsServer> metricsServer;
  if (registry) {
    debug::HealthSources health;
    health.config = cfg.Health;
    health.loopRound = [&loop] { return loop.LastRound(); };
    health.status = [&cfg, bus, link, drv] {
      driver::Status s;
      s.identity = cfg.Identity();
      s.version = RAVO_VERSION;
      s.config = drv->Configured();
      if (auto l = link->load()) s.link = {l->Linked().on, l->Linked().sinceMs};
      s.busKind = utils::AsciiLower(cfg.MQ.Type);
      if (auto b = bus->load()) {
        const mq::BusState st = mq::BusStateOf(*b);
        s.bus = {st.connected.on, st.connected.sinceMs};
        if (st.spool) {
          const mq::SpoolStats& f = *st.spool;
          s.spool =
              driver::SpoolFigures{st.spoolAccepts, f.bytes,     f.messages, f.oldestMs, f.spooled,
                                   f.replayed,      f.delivered, f.dropped,  f.refused};
        }
      }
      s.gateways = drv->Gateways();
      return s;
    };
    metricsServer = debug::StartMetrics(cfg.Metrics.Host, std::to_string(cfg.Metrics.Port),
                                        *registry, std::move(health));
  }

  app->Start(std::move(drv));
}
