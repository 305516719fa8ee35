// The link to the driver manager: one gRPC channel at a time, seven request streams kept open by
// their supervisors, a health check that decides when a link is given up, and the driver's own
// unary calls to the platform.
//
//   driver::Client client;                        // reads driver::Cfg at each use
//   client.Start(app, std::make_shared<MyDriver>());  // returns at once; links in the background
//   auto tables = client.Tables();                // device -> table snapshot of the last start
//   client.Stop();                                // cancels the link, closes the channel
//
// Threading: every public operation may be called from any thread. Requests received on the
// streams run on a bounded pool of handler threads; the unary calls run in the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "driver/driver.h"
#include "driver/entity/entity.h"
#include "utils/context.h"
#include "utils/error.h"

namespace driver {

class Client {
 public:
  Client();
  // Stops the link and waits for the link task, the supervisors and the running handlers.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stores the host and the driver, sets the stream count to 0 and starts the link task;
  // returns at once. Call once.
  void Start(driver::App* app, std::shared_ptr<driver::Driver> drv);
  // Logs "停止驱动管理连接", cancels the link loop and closes the current channel. Does not wait
  // for the link task to end.
  void Stop();

  // The device-to-table caches filled by the last start request whose configuration parsed.
  struct TableCache {
    // device id -> the last table (in document order) listing the device
    std::unordered_map<std::string, std::string> cacheConfig;
    // device id -> every table listing the device
    std::unordered_map<std::string, std::set<std::string>> cacheConfigNum;
  };
  // A snapshot; a start request replaces it whole, so a reader never sees half a configuration.
  std::shared_ptr<const TableCache> Tables() const;

  // Unary calls to the platform, made on the current channel with the caller's context. Each
  // checks its arguments first; a reply with status false becomes an error carrying its info.
  utils::Result<void> WriteEvent(const utils::Context& ctx, const entity::Event& e);
  utils::Result<void> RunLog(const utils::Context& ctx, const entity::Log& l);
  // Decodes the reply's result into `into` (an empty result is the decoder's error).
  utils::Result<void> UpdateTableData(const utils::Context& ctx, const entity::TableData& data,
                                      const driver::Decoder& into);
  // Fetches a record of a table; a result that does not decode yields "解析请求结果错误: ...".
  utils::Result<void> FindDevice(const utils::Context& ctx, const std::string& table,
                                 const std::string& id, const driver::Decoder& into);

  // Number of request streams currently open (over all links).
  int32_t StreamCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace driver
