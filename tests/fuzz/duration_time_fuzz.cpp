// Duration and time texts. The first byte picks the reader; the rest is its text.
//   0: durations. A text that reads is written in the canonical form, which must read back to the
//      same duration and write the same text again.
//   1: RFC 3339 times, the same way with the nanosecond form.
//   2: the first 8 bytes as a duration in nanoseconds: its text must read back to it.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "utils/duration.h"
#include "utils/time.h"

namespace {

void Durations(std::string_view text) {
  auto d = utils::ParseDuration(text);
  if (!d) return;
  std::string canon = utils::FormatDuration(*d);
  auto back = utils::ParseDuration(canon);
  if (!back || *back != *d) std::abort();
  if (utils::FormatDuration(*back) != canon) std::abort();
}

void Times(std::string_view text) {
  auto t = utils::ParseRFC3339(text);
  if (!t) return;
  std::string canon = utils::FormatRFC3339Nano(*t);
  auto back = utils::ParseRFC3339(canon);
  if (!back || *back != *t) std::abort();
  if (utils::FormatRFC3339Nano(*back) != canon) std::abort();
}

void DurationFromBits(std::string_view bits) {
  int64_t n = 0;
  std::memcpy(&n, bits.data(), std::min(bits.size(), sizeof n));
  utils::Duration d{n};
  auto back = utils::ParseDuration(utils::FormatDuration(d));
  if (!back || *back != d) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Durations(text);
      break;
    case 1:
      Times(text);
      break;
    default:
      DurationFromBits(text);
      break;
  }
  return 0;
}
