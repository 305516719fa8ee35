// What the uplink handler keeps from one report to the next (RavoDriver::HandleUplink): the
// decoded report, the point being built and the driver log message with the point's text. Each
// gateway session owns one and uses it on the loop thread only.
//
//   service::UplinkScratch scratch;
//   drv.HandleUplink(ctx, app, log, group, payload1, scratch);
//   drv.HandleUplink(ctx, app, log, group, payload2, scratch);   // no allocation once grown
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "entity/entity.h"
#include "ravo/up.h"

namespace service {

struct GatewayMetrics;

struct UplinkScratch {
  ravo::RavoUp up;
  entity::Point point;
  std::string sent;  // "向驱动管理发送数据成功:" followed by the point's text
  // The record text of each field's tag (views into the device's TagTexts), one per field.
  std::vector<std::string_view> tagTexts;
  // The session's series (driver_metrics.h); null: not counted.
  const GatewayMetrics* metrics = nullptr;
};

}  // namespace service
