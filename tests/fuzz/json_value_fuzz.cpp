// Dynamic values read from JSON and written back: whatever the reader accepts, the writer must
// write, and the written text must read back to a value that writes the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/json.h"
#include "utils/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Decode<utils::Value>(text);
  if (!v) return 0;
  auto first = json::Encode(*v);
  if (!first) std::abort();
  auto again = json::Decode<utils::Value>(*first);
  if (!again) std::abort();
  auto second = json::Encode(*again);
  if (!second || *second != *first) std::abort();
  return 0;
}
