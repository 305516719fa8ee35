// Command documents from the driver manager: decoding, the parameter text of each operation, and
// the write request each operation becomes on the gateway's downlink topic, which must read back
// as it was written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logger/logger.h"
#include "ravo/config.h"
#include "ravo/down.h"
#include "ravo/ravo_driver.h"
#include "utils/json.h"
#include "utils/json_write.h"

namespace {

class DropSink final : public logger::Sink {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const logger::Logger log = [] {
    logger::SetDefault(logger::NewLogger(logger::Config{.Level = 5, .Format = "json"},
                                         std::make_shared<DropSink>()));
    return logger::Default();
  }();
  std::string_view command(reinterpret_cast<const char*>(data), size);
  auto ops = service::CommandOps(log, command);
  if (!ops) {
    if (ops.error().Text().empty()) std::abort();  // every refusal says why
    return 0;
  }
  for (const model::Op& op : *ops) {
    ravo::RavoDown down{.CmdID = ravo::kCmdWrite,
                        .DevID = 7,
                        .VarID = op.Id,
                        .WriteValue = op.Value,
                        .Ts = "1700000000"};
    auto wire = json::Encode(down);
    if (!wire) std::abort();
    auto back = json::Decode<ravo::RavoDown>(*wire);
    if (!back || back->VarID != op.Id || back->WriteValue != op.Value) std::abort();
  }
  return 0;
}
