/*
 * Reduces samples to single figures, lays out text tables and parses command-line numbers. Median
 * and Percentile take their vectors by value, so the reordering they do never touches the caller's
 * samples. The two argument parsers don't return on bad input: they print the reason to stderr and
 * end the process with status 2.
 */
#include "harness/figures.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int64_t Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  // For p = 50 and 5 samples, 2.5 is rounded up to rank 3, which is index 2.
  auto rank = size_t(std::ceil(p / 100.0 * double(v.size())));
  // A p of 0 would give rank 0, and rank - 1 would wrap around.
  rank = std::clamp<size_t>(rank, 1, v.size());
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(rank - 1), v.end());
  return v[rank - 1];
}

std::string Fixed(double v, int places) { return fmt::format("{:.{}f}", v, places); }

std::string Ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : "n/a"; }

void Table::Print() const {
  std::vector<size_t> width;
  for (const auto& r : rows_) {
    // Rows may differ in length; the longest one sets the number of columns.
    if (width.size() < r.size()) width.resize(r.size(), 0);
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  for (const auto& r : rows_) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      if (i == 0) {
        line += fmt::format("{:<{}}", r[i], width[i]);
      } else {
        line += fmt::format("  {:>{}}", r[i], width[i]);
      }
    }
    std::puts(line.c_str());
  }
  std::fflush(stdout);
}

int64_t IntArg(const char* option, const char* text, int64_t min) {
  int64_t v = 0;
  auto r = std::from_chars(text, text + std::strlen(text), v);
  // from_chars stops at the first character that doesn't fit, so "12x" is caught by the test of
  // r.ptr, while empty and overflowing texts set r.ec.
  if (r.ec != std::errc() || *r.ptr != '\0' || v < min) {
    std::fprintf(stderr, "--%s wants a whole number of at least %lld, not \"%s\"\n", option,
                 static_cast<long long>(min), text);
    std::exit(2);
  }
  return v;
}

double PositiveSecondsArg(const char* option, const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // Written as !(v > 0) so that NaN is refused too.
  if (end == text || *end != '\0' || !(v > 0)) {
    std::fprintf(stderr, "--%s wants a positive number, not \"%s\"\n", option, text);
    std::exit(2);
  }
  return v;
}

}  // namespace bench
