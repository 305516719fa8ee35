// Start configurations: decoding into the configuration record and resolution into devices and
// gateway groups.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logger/logger.h"
#include "ravo/config.h"

namespace {

class DropSink final : public logger::Sink {
 public:
  void Write(std::string_view) override {}
};

// Resolution copies the table's tags into every device of the table: a few kilobytes of tags
// times a few kilobytes of devices is already a lot of memory, so larger inputs are not tried.
constexpr size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logger::SetDefault(logger::NewLogger(logger::Config{.Level = 5, .Format = "json"},
                                         std::make_shared<DropSink>()));
    return true;
  }();
  (void)quiet;
  if (size > kMaxInput) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  model::RavoConf conf;
  if (!json::DecodeInto(text, conf)) return 0;
  auto devices = model::models2Devices(utils::Context(), conf);
  auto groups = model::initDevicesMap(devices);

  // Every resolved device lands in exactly one group, the one of its own connection settings.
  size_t grouped = 0;
  for (const auto& [key, list] : groups) {
    if (list.empty()) std::abort();
    for (const auto& d : list) {
      const auto& s = d.DeviceConfig.Settings;
      if (model::GroupKey{s.Ip, s.Port, s.GatewaySn} != key) std::abort();
    }
    grouped += list.size();
  }
  if (grouped != devices.size()) std::abort();
  return 0;
}
