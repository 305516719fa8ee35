// RavoDriver: the gateway driver. It collects the reports of Ravo gateways over MQTT, turns them
// into points for the host, and turns platform commands into gateway write requests.
//
//   auto app = host::NewApp(hostConfig, options);
//   app->Start(std::make_shared<service::RavoDriver>());
//
// A driver process applies exactly one configuration: a second start request, Stop and a lost
// gateway connection each end the process (status 0) shortly afterwards, and the driver manager
// starts a fresh one. The exit goes through Options::exit: the program hands it to the host,
// which drains (this driver's StopReading first) before the process ends; tests inject their own.
//
// Threads: every MQTT connection of the driver (one session per gateway group, one short-lived
// connection per command) lives on one mqtt::Loop. Reports are handled inline on the loop
// thread, in the order of their gateway; a command is a state machine on the loop and holds no
// thread while it waits for the broker.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/driver.h"
#include "driver/status.h"
#include "logger/logger.h"
#include "mqtt/client.h"
#include "ravo/config.h"
#include "utils/context.h"
#include "utils/since_flag.h"
#include "utils/time_source.h"
#include "utils/tls.h"

namespace metrics {
class Registry;
}
namespace mqtt {
class Loop;
}

namespace service {

// Set once the first Start returns (successfully or not) and never cleared: a later start request
// means the driver manager wants another configuration, which only a fresh process applies.
extern std::atomic<bool> reload;

// Replaces the string value of every "password" key (any depth, any letter case) with "******",
// keeping the rest of the text byte for byte. Works on any text, JSON or not.
std::string MaskPasswords(std::string_view text);

// Reads a device uid: an optional sign and decimal digits, 64-bit range.
utils::Result<int64_t> ParseUid(std::string_view uid);

// The write operations of a command document: its ops, each with the text of its parameter's
// value when the parameters hold one (an op whose parameter is absent keeps its value). Fails
// when the document does not decode or a parameter's value has no text form (a list, a map).
utils::Result<std::vector<model::Op>> CommandOps(const logger::Logger& log,
                                                 std::string_view command);

// A start configuration as Start reads it: decoded, refused when it has no tables or expands
// into more tags and commands than the process can hold, resolved, and grouped by gateway broker
// (one session per group). Starts nothing.
struct StartConfig {
  std::shared_ptr<const model::DeviceList> devices;
  std::shared_ptr<const model::DevicesMap> groups;
};
utils::Result<StartConfig> ReadStartConfig(const utils::Context& ctx, std::string_view config);

// The options of the session to a group's gateway broker, from the settings of the group's
// first device and the gateway TLS settings.
mqtt::Options GatewaySessionOptions(const model::Settings& first, const utils::TlsConfig& tls);

// The pause before a gateway session's next attempt at a broker that did not answer: somewhere
// in the upper half of `step` (1 s doubling to 20 s), `draw` choosing where, so that sessions
// that failed together come back spread over time instead of in the same millisecond.
std::chrono::milliseconds RetryPause(std::chrono::milliseconds step, uint64_t draw);

class GatewayConn;
class CommandRun;
class BatchRunner;
struct UplinkScratch;
struct CommandMetrics;
struct GatewayMetrics;
enum class CommandFailure : size_t;

class RavoDriver final : public driver::Driver {
 public:
  struct Options {
    // Ends the process, on the time source's timer thread: must not wait. Default:
    // utils::ExitProcess; the program asks the host for a drained exit (host::Host::Exit).
    std::function<void(int status)> exit;
    // Runs the exit timers. Default: utils::RealTime(); must outlive the driver.
    utils::TimeSource* time = nullptr;
    // Where "reload.." goes. Default: the standard output.
    std::ostream* out = nullptr;
    // The reload flag. Default: service::reload.
    std::atomic<bool>* reloadFlag = nullptr;
    std::chrono::milliseconds restartExitDelay{1000};  // after a second start request
    std::chrono::milliseconds stopExitDelay{2000};     // after Stop and a lost gateway connection
    // The loop that carries the gateway sessions and the command connections; must outlive the
    // driver. Null: the driver makes one of its own (its alarms on `time`).
    mqtt::Loop* loop = nullptr;
    // The largest gateway report handled, in bytes; a larger one is rejected unread (one error
    // log line with the session and the sizes) and counted. Over plain TCP it is skipped before
    // its bytes are taken into memory; over TLS once libmosquitto has read it (up to 256 MiB).
    size_t maxPayload = size_t{1} << 20;
    // TLS of every gateway broker connection: the sessions and the command connections.
    utils::TlsConfig gatewayTls;
    // Where the gateway sessions and the commands are counted (must outlive the driver); null:
    // nothing is counted.
    metrics::Registry* metrics = nullptr;
    // A gateway session that has received nothing for this long is stale: one warning line,
    // and one information line when its reports come back. Checked by an alarm on the loop's
    // time source; zero (the default here; the settings give 5 minutes): never.
    std::chrono::milliseconds staleAfter{0};
    // Opens the connection of one device group. Default: singleMq.
    std::function<void(const utils::Context&, std::shared_ptr<const model::DeviceList>)>
        connectGroup;
  };

  RavoDriver();
  explicit RavoDriver(Options opts);
  ~RavoDriver() override;
  RavoDriver(const RavoDriver&) = delete;
  RavoDriver& operator=(const RavoDriver&) = delete;

  // BatchRunAsync and a wait for its outcome. Never call it on the loop thread.
  utils::Result<utils::Value> BatchRun(const utils::Context& ctx, driver::App& app,
                                       const entity::BatchCommand& cmd) override;
  // Checks each device's command in the caller's thread, as RunAsync does, then runs them on the
  // loop one after the other (each one's connection closed before the next opens); a device that
  // fails is logged and the batch goes on. `done` is called on the loop thread, always with
  // success, once the last device is through.
  void BatchRunAsync(const utils::Context& ctx, driver::App& app, const entity::BatchCommand& cmd,
                     std::function<void(utils::Result<utils::Value>)> done) override;
  utils::Result<utils::Value> Debug(const utils::Context& ctx, driver::App& app,
                                    const std::string& data) override;
  utils::Result<utils::Value> HttpProxy(const utils::Context& ctx, driver::App& app,
                                        const std::string& type, const driver::Headers& headers,
                                        const std::string& data) override;
  // RunAsync and a wait for its outcome. Never call it on the loop thread.
  utils::Result<utils::Value> Run(const utils::Context& ctx, driver::App& app,
                                  const entity::Command& cmd) override;
  // Checks the command and finds its device in the caller's thread, then connects, publishes one
  // write request per operation (QoS 1, each after the acknowledgement of the one before) and
  // disconnects on the loop; `done` is called on the loop thread.
  void RunAsync(const utils::Context& ctx, driver::App& app, const entity::Command& cmd,
                std::function<void(utils::Result<utils::Value>)> done) override;
  utils::Result<std::string> Schema(const utils::Context& ctx, driver::App& app) override;
  utils::Result<void> Start(const utils::Context& ctx, driver::App& app,
                            const std::string& config) override;
  utils::Result<void> Stop(const utils::Context& ctx, driver::App& app) override;
  // Drops every gateway session and ends the commands in progress (answered "context
  // canceled"), on the loop; sessions and commands asked for later are not made. Waits for the
  // loop; never call it on the loop thread.
  void StopReading() override;
  utils::Result<utils::Value> WriteTag(const utils::Context& ctx, driver::App& app,
                                       const entity::Command& cmd) override;

  // The resolved devices of the last Start (null before any Start) and their groups. Each is an
  // immutable snapshot; a later Start swaps in new ones.
  std::shared_ptr<const model::DeviceList> devices() const { return devices_.load(); }
  std::shared_ptr<const model::DevicesMap> devicesMap() const { return devicesMap_.load(); }

  // Opens the connection of one device group (never empty) to its gateway broker and subscribes
  // to the gateway's uplink topic. Returns at once (the session is made on the loop): a broker
  // that cannot be reached is retried in the background with a growing pause (1 s up to 10 min,
  // on the loop's time source) until it answers.
  void singleMq(const utils::Context& ctx, std::shared_ptr<const model::DeviceList> group);

  // Handles one uplink message of a group: decodes the report and hands one point per matching
  // device to `app` (the host of the last Start). A session calls it on the loop thread with
  // its own scratch (buffers reused from report to report); `log` carries the start request's
  // fields.
  void HandleUplink(const utils::Context& ctx, driver::App& app, const logger::Logger& log,
                    const model::DeviceList& group, std::string_view payload);
  void HandleUplink(const utils::Context& ctx, driver::App& app, const logger::Logger& log,
                    const model::DeviceList& group, std::string_view payload,
                    UplinkScratch& scratch);

  // An established gateway connection broke: the process ends after stopExitDelay.
  void ConnectionLost(const std::string& cause);

  // Gateway reports rejected for their size since the driver was made.
  uint64_t OversizeReports() const { return oversize_.load(std::memory_order_relaxed); }

  // A start configuration has been applied (a Start that succeeded), since when. Any thread.
  driver::Check Configured() const;
  // One row per gateway session of the applied configuration, in the order of its groups, read
  // from the sessions' metrics (so only with Options::metrics; a group whose session is not
  // made yet shows as not connected). Any thread; never waits for the loop.
  std::vector<driver::GatewayStatus> Gateways() const;

 private:
  friend class GatewayConn;
  friend class CommandRun;
  friend class BatchRunner;
  // The commands in progress, by address. Once closed (the driver is going) no command starts.
  struct Commands {
    std::unordered_map<const CommandRun*, std::shared_ptr<CommandRun>> running;
    bool closed = false;
  };

  void exitAfter(std::chrono::milliseconds delay);
  // Drops the sessions and ends the commands in progress (answered "context canceled"), on the
  // loop thread; none are made after it.
  void closeConns();
  void cancelCommands();  // loop thread
  // Counts a command that failed its checks (before any connection).
  void countRefused(CommandFailure why, utils::Clock::time_point started);
  void writeReload();
  // A session's series, for Gateways (loop thread, once per session).
  void addSession(std::weak_ptr<const GatewayMetrics> m);

  Options opts_;
  std::unique_ptr<mqtt::Loop> ownLoop_;  // when no loop was given
  mqtt::Loop* loop_ = nullptr;
  std::atomic<driver::App*> dg_{nullptr};
  std::atomic<uint64_t> oversize_{0};
  std::unique_ptr<CommandMetrics> commandMetrics_;  // null without a registry
  std::atomic<std::shared_ptr<const model::DeviceList>> devices_;
  std::atomic<std::shared_ptr<const model::DevicesMap>> devicesMap_;
  utils::SinceFlag configured_;
  mutable std::mutex sessionsMu_;
  std::vector<std::weak_ptr<const GatewayMetrics>> sessions_;  // guarded by sessionsMu_
  size_t sessionsSwept_ = 0;                                   // guarded by sessionsMu_

  // Loop thread only. The command set is shared so that a finished command can leave it in a
  // later task without that task outliving the set.
  std::vector<std::shared_ptr<GatewayConn>> conns_;
  std::shared_ptr<Commands> commands_;
  bool stoppedReading_ = false;
  std::mutex outMu_;
  std::mutex timersMu_;
  std::vector<std::unique_ptr<utils::Timer>> exitTimers_;  // pending exits; dropped with the driver
};

}  // namespace service
