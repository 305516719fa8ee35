// The gRPC link to the driver manager: one channel at a time, seven request streams kept open by
// their supervisors, a health check that decides when a link is given up, and the driver's own
// unary calls to the platform.
//
//   drivergrpc::Client client(cfg.DriverGrpc, identity, group);
//   client.Start(&app, std::make_shared<MyDriver>(), onStart);  // returns at once
//   client.RunLog(ctx, log);
//   client.Stop();                               // cancels the link, closes the channel
//
// Files: call.h (call registry, status texts), health.cpp, streams.cpp (supervisors, request
// handlers), unary.cpp, metadata.h (call metadata); this file's client.cpp dials and loops.
//
// Threading: every public operation may be called from any thread. Requests received on the
// streams run on bounded pools of handler threads, commands (run, write, batch run) on a pool of
// their own; a run request is handed to Driver::RunAsync and answered from that pool when the
// driver is done. The unary calls run in the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "driver/identity.h"
#include "driver/link.h"
#include "link/config.h"
#include "utils/since_flag.h"
#include "utils/time_source.h"

namespace metrics {
class Registry;
}

namespace drivergrpc {

class Client final : public driver::Link {
 public:
  // `time` paces the link loop, the stream supervisors and the health check; it must outlive
  // the client. With `reg` the streams, health failures, relinks and requests are counted there.
  Client(Config cfg, driver::Identity id, std::shared_ptr<const driver::GroupId> group,
         utils::TimeSource& time = utils::RealTime(), metrics::Registry* reg = nullptr);
  // Stops the link and waits for the link task, the supervisors and the running handlers.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stores the host, the driver and the start hook, sets the stream count to 0 and starts the
  // link task; returns at once. Call once.
  void Start(driver::App* app, std::shared_ptr<driver::Driver> drv, StartHook onStart) override;
  // Logs "停止驱动管理连接", cancels the link loop and closes the current channel. Does not wait
  // for the link task to end.
  void Stop() override;

  utils::Result<void> WriteEvent(const utils::Context& ctx, const entity::Event& e) override;
  utils::Result<void> RunLog(const utils::Context& ctx, const entity::Log& l) override;
  utils::Result<void> UpdateTableData(const utils::Context& ctx, const entity::TableData& data,
                                      const driver::Decoder& into) override;
  utils::Result<void> FindDevice(const utils::Context& ctx, const std::string& table,
                                 const std::string& id, const driver::Decoder& into) override;

  // Number of request streams currently open (over all links).
  int32_t StreamCount() const;
  // Linked: every request stream open, so the driver manager can reach the driver. With the
  // time of the last change. Any thread.
  utils::SinceFlag::State Linked() const;
  // Called with true when the link comes up and false when it goes down, on the link's own
  // thread; it must not block. Set it before Start.
  void OnLinkChange(std::function<void(bool up)> fn);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace drivergrpc
