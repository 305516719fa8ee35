// The settings file: any content of etc/config.yaml either loads or is refused with a message;
// what loads must also print.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace {

// Serves one settings file, the one the loader looks for first without flags.
class OneFile final : public settings::FileSystem {
 public:
  explicit OneFile(std::string_view content) : content_(content) {}
  bool Exists(const std::string& path) const override { return path == kPath; }
  utils::Result<std::string> Read(const std::string& path) const override {
    if (path != kPath) return utils::Fail("no such file");
    return std::string(content_);
  }

 private:
  static constexpr std::string_view kPath = "./etc/config.yaml";
  std::string_view content_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OneFile fs(std::string_view(reinterpret_cast<const char*>(data), size));
  auto out = settings::LoadConfig({}, {}, fs);
  if (out.Ok()) {
    if (settings::FormatConfig(*out.Settings).empty()) std::abort();
  } else if (out.Status == 0 || out.Stderr.empty()) {
    std::abort();  // a refusal always says why and ends with a failure status
  }
  return 0;
}
