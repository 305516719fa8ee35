// RavoDriver: the gateway driver. It collects the reports of Ravo gateways over MQTT, turns them
// into points for the host, and turns platform commands into gateway write requests.
//
//   auto app = host::NewApp(hostConfig, options);
//   app->Start(std::make_shared<service::RavoDriver>());
//
// A driver process applies exactly one configuration: a second start request, Stop and a lost
// gateway connection each end the process (status 0) shortly afterwards, and the driver manager
// starts a fresh one. Tests inject the exit through RavoDriver::Options.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.h"
#include "logger/logger.h"
#include "ravo/config.h"
#include "utils/context.h"
#include "utils/time_source.h"

namespace service {

// Set once the first Start returns (successfully or not) and never cleared: a later start request
// means the driver manager wants another configuration, which only a fresh process applies.
extern std::atomic<bool> reload;

// Replaces the string value of every "password" key (any depth, any letter case) with "******",
// keeping the rest of the text byte for byte. Works on any text, JSON or not.
std::string MaskPasswords(std::string_view text);

// Reads a device uid: an optional sign and decimal digits, 64-bit range.
utils::Result<int64_t> ParseUid(std::string_view uid);

class GatewayConn;

class RavoDriver final : public driver::Driver {
 public:
  struct Options {
    // Ends the process. Default: utils::ExitProcess.
    std::function<void(int status)> exit;
    // Runs the exit timers. Default: utils::RealTime(); must outlive the driver.
    utils::TimeSource* time = nullptr;
    // Where "reload.." goes. Default: the standard output.
    std::ostream* out = nullptr;
    // The reload flag. Default: service::reload.
    std::atomic<bool>* reloadFlag = nullptr;
    std::chrono::milliseconds restartExitDelay{1000};  // after a second start request
    std::chrono::milliseconds stopExitDelay{2000};     // after Stop and a lost gateway connection
    // Threads that run the uplink handlers of every gateway connection. 0: chosen by core count.
    unsigned handlerThreads = 0;
    // Opens the connection of one device group. Default: singleMq.
    std::function<void(const utils::Context&, std::shared_ptr<const model::DeviceList>)>
        connectGroup;
  };

  RavoDriver();
  explicit RavoDriver(Options opts);
  ~RavoDriver() override;
  RavoDriver(const RavoDriver&) = delete;
  RavoDriver& operator=(const RavoDriver&) = delete;

  utils::Result<utils::Value> BatchRun(const utils::Context& ctx, driver::App& app,
                                       const entity::BatchCommand& cmd) override;
  utils::Result<utils::Value> Debug(const utils::Context& ctx, driver::App& app,
                                    const std::string& data) override;
  utils::Result<utils::Value> HttpProxy(const utils::Context& ctx, driver::App& app,
                                        const std::string& type, const driver::Headers& headers,
                                        const std::string& data) override;
  utils::Result<utils::Value> Run(const utils::Context& ctx, driver::App& app,
                                  const entity::Command& cmd) override;
  utils::Result<std::string> Schema(const utils::Context& ctx, driver::App& app) override;
  utils::Result<void> Start(const utils::Context& ctx, driver::App& app,
                            const std::string& config) override;
  utils::Result<void> Stop(const utils::Context& ctx, driver::App& app) override;
  utils::Result<utils::Value> WriteTag(const utils::Context& ctx, driver::App& app,
                                       const entity::Command& cmd) override;

  // The resolved devices of the last Start (null before any Start) and their groups. Each is an
  // immutable snapshot; a later Start swaps in new ones.
  std::shared_ptr<const model::DeviceList> devices() const { return devices_.load(); }
  std::shared_ptr<const model::DevicesMap> devicesMap() const { return devicesMap_.load(); }

  // Opens the connection of one device group (never empty) to its gateway broker and subscribes
  // to the gateway's uplink topic. Returns at once: a broker that cannot be reached is retried
  // in the background with a growing pause (1 s up to 10 min) until it answers.
  void singleMq(const utils::Context& ctx, std::shared_ptr<const model::DeviceList> group);

  // Handles one uplink message of a group: decodes the report and hands one point per matching
  // device to `app` (the host of the last Start). Runs in a handler thread; `log` carries the
  // start request's fields.
  void HandleUplink(const utils::Context& ctx, driver::App& app, const logger::Logger& log,
                    const model::DeviceList& group, std::string_view payload);

  // An established gateway connection broke: the process ends after stopExitDelay.
  void ConnectionLost(const std::string& cause);

 private:
  friend class GatewayConn;
  void exitAfter(std::chrono::milliseconds delay);
  void closeConns();
  void writeReload();

  Options opts_;
  std::atomic<driver::App*> dg_{nullptr};
  std::atomic<std::shared_ptr<const model::DeviceList>> devices_;
  std::atomic<std::shared_ptr<const model::DevicesMap>> devicesMap_;

  std::mutex connsMu_;
  std::vector<std::shared_ptr<GatewayConn>> conns_;
  std::mutex outMu_;
  std::mutex timersMu_;
  std::vector<std::unique_ptr<utils::Timer>> exitTimers_;  // pending exits; dropped with the driver
  boost::asio::thread_pool pool_;
};

}  // namespace service
