// Warnings, warning recoveries and driver log lines: each becomes one JSON message on the bus.
#include <string>
#include <vector>

#include "entity/entity.h"
#include "host/host.h"
#include "utils/json_write.h"
#include "utils/scratch.h"
#include "utils/time.h"

namespace host {

namespace {

// A fresh context bounding one publication by the setting mq.timeout. The bus clients do not
// look at it, but a bus that does will see the same limit as the other publications.
std::pair<utils::Context, utils::CancelFunc> PublishContext(const utils::TimeSource& time,
                                                            utils::Clock::duration timeout) {
  return utils::WithTimeout(utils::Context::Background(), timeout, time);
}

}  // namespace

utils::Result<void> Host::WriteWarning(const utils::Context&, const entity::Warn& w) {
  std::string tableId = w.TableId;
  if (tableId.empty()) {
    auto t = resolveTable(w.TableDataId);
    if (!t) return utils::Fail(t.error());
    tableId = std::move(*t);
  }
  if (w.TableDataId.empty()) return utils::Fail("设备id为空");
  if (tableId.empty()) return utils::Fail("表id为空");

  entity::WarnSend send;
  send.ID = w.ID;
  send.Table.ID = tableId;
  send.TableData.ID = w.TableDataId;  // table stays empty and data null, whatever the driver gave
  send.Level = w.Level;
  send.Ruleid = w.Ruleid;
  send.Fields = w.Fields;
  send.WarningType = w.WarningType;
  send.Processed = w.Processed;
  send.Time = utils::FormatRFC3339(w.Time ? *w.Time : time_.LocalNow());
  send.Alert = w.Alert;
  send.Status = w.Status;
  send.Handle = w.Handle;
  send.Desc = w.Desc;
  auto payload = json::Encode(send);
  if (!payload) return utils::Fail(payload.error());

  auto [ctx, cancel] = PublishContext(time_, cfg_.MQ.Timeout);
  auto r =
      mq->Publish(ctx, {"warningStorage", cfg_.Identity.Project, tableId, w.TableDataId}, *payload);
  cancel();
  return r;
}

utils::Result<void> Host::WriteWarningRecovery(const utils::Context&, const std::string& tableId,
                                               const std::string& dataId,
                                               const entity::WarnRecovery& w) {
  if (tableId.empty()) return utils::Fail("表id为空");
  if (dataId.empty()) return utils::Fail("设备id为空");
  if (!w.ID || w.ID->empty()) return utils::Fail("报警id为空");

  entity::WarnRecoverySend send;
  send.ID = w.ID;
  send.Data.Time = utils::FormatRFC3339(w.Data.Time ? *w.Data.Time : time_.LocalNow());
  send.Data.Fields = w.Data.Fields;
  auto payload = json::Encode(send);
  if (!payload) return utils::Fail(payload.error());

  auto [ctx, cancel] = PublishContext(time_, cfg_.MQ.Timeout);
  auto r = mq->Publish(ctx, {"warningUpdate", cfg_.Identity.Project, tableId, dataId}, *payload);
  cancel();
  return r;
}

namespace {

// A thread's buffers of the driver log lines: one goes out with every point a driver writes.
struct LogScratch {
  json::Writer writer;
  std::vector<std::string> topic;
};
// A bus that delivers synchronously to a subscriber that logs again gets buffers of its own.
thread_local utils::Scratch<LogScratch> tLogScratch;

}  // namespace

void Host::driverLog(std::string_view level, const std::string& table, const std::string& id,
                     const utils::Value& msg) {
  auto lease = tLogScratch.Take();
  LogScratch& s = *lease;
  json::Writer& w = s.writer;
  w.Clear();
  w.BeginObject();
  w.Key("message");
  w.Value(msg);
  w.Key("time");
  w.String(utils::FormatLocalDateTime(time_.LocalNow()));
  w.EndObject();
  // A message without a JSON form is dropped: driver log lines are best effort.
  if (w.Failed()) return;
  std::vector<std::string>& topic = s.topic;
  topic.resize(5);
  topic[0].assign("logs");
  topic[1].assign(cfg_.Identity.Project);
  topic[2].assign(level);
  topic[3].assign(table);
  topic[4].assign(id);
  (void)mq->Publish(utils::Context::Background(), topic, w.str());
}

void Host::LogDebug(const std::string& table, const std::string& id, const utils::Value& msg) {
  driverLog("debug", table, id, msg);
}
void Host::LogInfo(const std::string& table, const std::string& id, const utils::Value& msg) {
  driverLog("info", table, id, msg);
}
void Host::LogWarn(const std::string& table, const std::string& id, const utils::Value& msg) {
  driverLog("warn", table, id, msg);
}
void Host::LogError(const std::string& table, const std::string& id, const utils::Value& msg) {
  driverLog("error", table, id, msg);
}

}  // namespace host
