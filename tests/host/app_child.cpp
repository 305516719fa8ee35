// A small driver process for the host's process-level tests: loads the settings like the real
// program, writes a version line, builds the host and runs a driver whose Stop is observable.
//
// Environment:
//   HOST_CHILD_BUS=fake       use an in-memory bus instead of the configured one
//   HOST_CHILD_STOP_MS=N      the driver's Stop takes N milliseconds
//   HOST_CHILD_STOP_ERROR=t   the driver's Stop fails with the text t
//   HOST_CHILD_CLOSE_MS=N     closing the in-memory bus takes N milliseconds
//   HOST_CHILD_POINTS=1       write a point every 50 ms and report on stdout each one published
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "debug/pprof.h"
#include "fakes/fake_mq.h"
#include "host/host.h"
#include "link/client.h"
#include "settings/settings.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Say(const std::string& text) {
  std::string line = text + "\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

class ChildDriver final : public driver::Driver {
 public:
  utils::Result<utils::Value> BatchRun(const utils::Context&, driver::App&,
                                       const entity::BatchCommand&) override {
    return utils::Value();
  }
  utils::Result<utils::Value> Debug(const utils::Context&, driver::App&,
                                    const std::string&) override {
    return utils::Value();
  }
  utils::Result<utils::Value> HttpProxy(const utils::Context&, driver::App&, const std::string&,
                                        const driver::Headers&, const std::string&) override {
    return utils::Value();
  }
  utils::Result<utils::Value> Run(const utils::Context&, driver::App&,
                                  const entity::Command&) override {
    return utils::Value();
  }
  utils::Result<std::string> Schema(const utils::Context&, driver::App&) override { return ""; }
  utils::Result<void> Start(const utils::Context&, driver::App&, const std::string&) override {
    return {};
  }
  utils::Result<void> Stop(const utils::Context& ctx, driver::App&) override {
    Say(ctx.Deadline() ? "driver stop with deadline" : "driver stop");
    if (std::string ms = Env("HOST_CHILD_STOP_MS"); !ms.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms.c_str())));
    }
    if (std::string e = Env("HOST_CHILD_STOP_ERROR"); !e.empty()) return utils::Fail(e);
    return {};
  }
  utils::Result<utils::Value> WriteTag(const utils::Context&, driver::App&,
                                       const entity::Command&) override {
    return utils::Value();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const settings::Config cfg = settings::LoadSettingsOrExit(argc, argv);
  std::fputs("host-child version test\n", stderr);
  std::fflush(stderr);

  host::Config hostCfg{cfg.Identity(), cfg.GroupID, cfg.Log, cfg.MQ, settings::FormatConfig(cfg)};
  host::AppOptions o;
  o.newLink = [&cfg](std::shared_ptr<const driver::GroupId> group) {
    return std::make_shared<drivergrpc::Client>(cfg.DriverGrpc, cfg.Identity(), std::move(group));
  };
  std::shared_ptr<driver::App> app;
  if (Env("HOST_CHILD_BUS") == "fake") {
    host::BlockStopSignals();
    auto bus = std::make_shared<fakes::FakeMQ>();
    o.openMQ = [bus](const mq::Config&) {
      return utils::Result<std::pair<std::shared_ptr<mq::MQ>, mq::CloseFunc>>(std::pair{
          std::shared_ptr<mq::MQ>(bus), mq::CloseFunc([] {
            if (std::string ms = Env("HOST_CHILD_CLOSE_MS"); !ms.empty()) {
              std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms.c_str())));
            }
            Say("bus closed");
          })});
    };
    app = host::NewAppWith(std::move(hostCfg), std::move(o));
  } else {
    app = host::NewApp(std::move(hostCfg), std::move(o));
  }
  if (!app) return 3;  // NewApp ends the process itself; reaching here is a fault
  std::shared_ptr<debug::PprofServer> pprof;
  if (cfg.Pprof.Enable) pprof = debug::StartPprof(cfg.Pprof.Host, cfg.Pprof.Port);

  if (Env("HOST_CHILD_POINTS") == "1") {
    std::thread([app] {
      for (int n = 0;; ++n) {
        entity::Point p;
        p.Table = "t1";
        p.ID = "dev1";
        entity::Field f;
        f.Tag.ID = "n";
        f.Value = utils::Value::Int(n);
        p.Fields = std::vector{f};
        if (app->WritePoints({}, p)) Say("point published");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }).detach();
  }
  Say("ready");
  app->Start(std::make_shared<ChildDriver>());
}
