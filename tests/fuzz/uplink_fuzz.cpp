// Uplink reports of a gateway: decoding, device matching, value reading and the points handed
// to the host, against one fixed group of devices. Logging runs at debug level into a sink that
// drops the lines, so that every log line is formatted as well.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string_view>

#include "fakes/fake_app.h"
#include "logger/logger.h"
#include "ravo/config.h"
#include "ravo/ravo_driver.h"

namespace {

class DropSink final : public logger::Sink {
 public:
  void Write(std::string_view) override {}
};

// Two tables sharing one gateway: tag inheritance and merging, devices sharing a uid, a negative
// uid, a uid that is not decimal text, and a device the host refuses.
constexpr std::string_view kConfig = R"({"device":{"settings":{"ip":"10.0.0.1","port":1883,
  "gatewaySn":"GW01"}},"tables":[
  {"id":"tb1","device":{"tags":[{"id":"t1","varId":1},{"id":"t2","varId":2,"fixed":2},
    {"id":"t3","varId":3,"mod":10}]},
   "devices":[{"id":"d7","device":{"settings":{"uid":"7"}}},
              {"id":"d7b","device":{"tags":[{"id":"own","varId":9}],"settings":{"uid":"7"}}},
              {"id":"neg","device":{"settings":{"uid":"-3"}}},
              {"id":"max","device":{"settings":{"uid":"9223372036854775807"}}},
              {"id":"octal","device":{"settings":{"uid":"010"}}}]},
  {"id":"tb2","device":{"tags":[{"id":"t1","varId":1}]},
   "devices":[{"id":"refused","device":{"settings":{"uid":"8"}}},
              {"id":"d0","device":{"settings":{"uid":"0"}}}]}]})";

struct Fixture {
  Fixture() {
    logger::SetDefault(logger::NewLogger(logger::Config{.Level = 5, .Format = "json"},
                                         std::make_shared<DropSink>()));
    auto conf = json::Decode<model::RavoConf>(kConfig);
    if (!conf) std::abort();
    auto groups = model::initDevicesMap(model::models2Devices(utils::Context(), *conf));
    if (groups.size() != 1) std::abort();
    group = groups.begin()->second;

    service::RavoDriver::Options opts;
    opts.exit = [](int) {};
    opts.out = &out;
    opts.reloadFlag = &reload;
    opts.connectGroup = [](const utils::Context&, std::shared_ptr<const model::DeviceList>) {};
    drv = std::make_unique<service::RavoDriver>(std::move(opts));
  }
  model::DeviceList group;
  std::ostringstream out;
  std::atomic<bool> reload{false};
  std::unique_ptr<service::RavoDriver> drv;
  utils::Context ctx;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  fakes::FakeApp app;
  app.failPoints = [](const entity::Point& p) -> utils::Result<void> {
    if (p.ID == "refused") return utils::Fail("传入表id为空且在配置中找到多个表id");
    return {};
  };
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  f.drv->HandleUplink(f.ctx, app, logger::Default(), f.group, payload);

  // Every point names a configured device and carries only that device's tags.
  for (const auto& p : app.Points()) {
    const model::Device* dev = nullptr;
    for (const auto& d : f.group) {
      if (d.Id == p.ID) dev = &d;
    }
    if (dev == nullptr || !p.Fields) std::abort();
    for (const auto& field : *p.Fields) {
      bool known = false;
      for (const auto& t : dev->Tags()) known = known || t.ID == field.Tag.ID;
      if (!known) std::abort();
    }
  }
  return 0;
}
