// The two seams between a driver and the host it runs in.
//
// `Driver` is what a driver implements: the driver manager's requests reach it through the
// request streams of the link (client), and the host calls Stop on shutdown.
// `App` is what the host offers a driver: writing points, warnings, events, run logs and log
// lines to the platform, and a few look-ups. The host (app.h) is the only `App`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/entity.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/value.h"

namespace driver {

class Driver;

// Decodes a JSON document into the caller's own record (FindDevice's result target).
using Decoder = std::function<utils::Result<void>(std::string_view json)>;

// Header map of a proxied HTTP request: name (as written) -> values.
using Headers = std::map<std::string, std::vector<std::string>>;

// Calling rules: every operation may be called from any task at any time after Start has been
// entered. Operations that take a context use it for its log fields; WritePoints and the warning
// operations bound their own publication with a deadline of the setting mq.timeout.
class App {
 public:
  virtual ~App() = default;

  // Fetches a record of a table from the driver manager and decodes it with `into`.
  virtual utils::Result<void> FindDevice(const utils::Context& ctx, const std::string& table,
                                         const std::string& id, const Decoder& into) = 0;
  // The setting `project`.
  virtual std::string GetProjectId() = 0;
  // Driver log lines for the platform (published on logs/<project>/<level>/<table>/<id>);
  // failures are silent.
  virtual void LogDebug(const std::string& table, const std::string& id,
                        const utils::Value& msg) = 0;
  virtual void LogError(const std::string& table, const std::string& id,
                        const utils::Value& msg) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id,
                       const utils::Value& msg) = 0;
  virtual void LogWarn(const std::string& table, const std::string& id,
                       const utils::Value& msg) = 0;
  // Records the run log of a command.
  virtual utils::Result<void> RunLog(const utils::Context& ctx, const entity::Log& l) = 0;
  // Called once by the program entry; runs the driver until the process ends. Never returns.
  [[noreturn]] virtual void Start(std::shared_ptr<Driver> d) = 0;
  virtual utils::Result<void> UpdateTableData(const utils::Context& ctx, const std::string& table,
                                              const std::string& id,
                                              const utils::Value::Map& fields) = 0;
  virtual utils::Result<void> WriteEvent(const utils::Context& ctx, const entity::Event& e) = 0;
  // Types, converts and publishes one point (the hot path).
  virtual utils::Result<void> WritePoints(const utils::Context& ctx, const entity::Point& p) = 0;
  virtual utils::Result<void> WriteWarning(const utils::Context& ctx, const entity::Warn& w) = 0;
  virtual utils::Result<void> WriteWarningRecovery(const utils::Context& ctx,
                                                   const std::string& tableId,
                                                   const std::string& dataId,
                                                   const entity::WarnRecovery& w) = 0;
};

// Calling rules:
// - Start is called once per start request, possibly more than once per process and possibly
//   while an earlier call still runs.
// - Run, WriteTag, BatchRun, Debug, HttpProxy and Schema may be called at any time after the link
//   is up, each request in a task of its own (so concurrently with each other and with Start);
//   each context carries a deadline of driverGrpc.timeout and the request's log fields. The link
//   calls RunAsync for run requests and BatchRunAsync for batch run requests (Run and BatchRun
//   are their blocking forms).
// - Stop is called once by the host's shutdown with an empty context; StopReading once by every
//   ending of the process (a stop signal, or the driver's own request for an exit).
// A result value travels back to the driver manager in the result envelope.
class Driver {
 public:
  virtual ~Driver() = default;

  virtual utils::Result<utils::Value> BatchRun(const utils::Context& ctx, App& app,
                                               const entity::BatchCommand& cmd) = 0;
  virtual utils::Result<utils::Value> Debug(const utils::Context& ctx, App& app,
                                            const std::string& data) = 0;
  virtual utils::Result<utils::Value> HttpProxy(const utils::Context& ctx, App& app,
                                                const std::string& type, const Headers& headers,
                                                const std::string& data) = 0;
  virtual utils::Result<utils::Value> Run(const utils::Context& ctx, App& app,
                                          const entity::Command& cmd) = 0;
  // Run without holding the caller's thread: `done` is called exactly once with the outcome,
  // on a thread of the driver's choice (possibly the caller's, before RunAsync returns), and
  // must not block. The context stays valid until then. The default calls Run in the caller's
  // thread.
  virtual void RunAsync(const utils::Context& ctx, App& app, const entity::Command& cmd,
                        std::function<void(utils::Result<utils::Value>)> done) {
    done(Run(ctx, app, cmd));
  }
  // BatchRun without holding the caller's thread, on the terms of RunAsync. The default calls
  // BatchRun in the caller's thread.
  virtual void BatchRunAsync(const utils::Context& ctx, App& app, const entity::BatchCommand& cmd,
                             std::function<void(utils::Result<utils::Value>)> done) {
    done(BatchRun(ctx, app, cmd));
  }
  virtual utils::Result<std::string> Schema(const utils::Context& ctx, App& app) = 0;
  virtual utils::Result<void> Start(const utils::Context& ctx, App& app,
                                    const std::string& config) = 0;
  virtual utils::Result<void> Stop(const utils::Context& ctx, App& app) = 0;
  // The process is ending: stop taking in data (close the driver's own sessions, end the
  // commands in progress) so that nothing new reaches the host while it closes the bus. Called
  // once by the host's drain, after Stop on a stop signal and before the link stops; it may wait
  // for the driver's own threads, never for the host. The default does nothing.
  virtual void StopReading() {}
  virtual utils::Result<utils::Value> WriteTag(const utils::Context& ctx, App& app,
                                               const entity::Command& cmd) = 0;
};

}  // namespace driver
