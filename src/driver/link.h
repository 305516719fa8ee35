// Link: what the host needs of its connection to the driver manager. The gRPC client
// (link/client.h) is the real one; tests use fakes/fake_link.h.
//
//   link->Start(&app, driver, [&](const std::string& config) { return host.ApplyStart(config); });
//   link->RunLog(ctx, log);   // a unary call to the platform
//   link->Stop();
//
// Threading: every method may be called from any thread. Requests received from the driver
// manager reach the driver on the link's own handler threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "driver/driver.h"
#include "entity/entity.h"
#include "utils/context.h"
#include "utils/error.h"

namespace driver {

class Link {
 public:
  // Called with a start request's configuration before the driver sees it, on the thread that
  // received the request: the host's own side of the configuration (log level, group id,
  // device-to-table caches). An error (the document does not decode) is answered to the driver
  // manager and the driver is not started.
  using StartHook = std::function<utils::Result<void>(const std::string& config)>;

  virtual ~Link() = default;

  // Links in the background and serves the driver manager's requests to `drv`, handing it
  // `app`. Returns at once. Call once.
  virtual void Start(App* app, std::shared_ptr<Driver> drv, StartHook onStart) = 0;
  // Ends the link: no further requests reach the driver. Does not wait for running handlers.
  virtual void Stop() = 0;

  // Unary calls to the platform, made with the caller's context. Each checks its arguments
  // first; a reply with status false becomes an error carrying its info.
  virtual utils::Result<void> WriteEvent(const utils::Context& ctx, const entity::Event& e) = 0;
  virtual utils::Result<void> RunLog(const utils::Context& ctx, const entity::Log& l) = 0;
  // Decodes the reply's result with `into` (an empty result is the decoder's error).
  virtual utils::Result<void> UpdateTableData(const utils::Context& ctx,
                                              const entity::TableData& data,
                                              const Decoder& into) = 0;
  // Fetches a record of a table; a result that does not decode yields "解析请求结果错误: ...".
  virtual utils::Result<void> FindDevice(const utils::Context& ctx, const std::string& table,
                                         const std::string& id, const Decoder& into) = 0;
};

}  // namespace driver
