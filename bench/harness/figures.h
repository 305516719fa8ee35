// Figures of repeated runs: medians, percentiles, ratios and the tables the benchmarks print.
//
//   bench::Table t({"figure", "driver", "relay", "driver/relay"});
//   t.Row({"CPU s per 1000 reports", bench::Fixed(d, 3), bench::Fixed(r, 3), bench::Ratio(d, r)});
//   t.Print();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// The median (the mean of the middle two for an even count); 0 for none.
double Median(std::vector<double> v);
// The nearest-rank percentile (0 < p <= 100) of the samples; 0 for none.
int64_t Percentile(std::vector<int64_t> v, double p);

std::string Fixed(double v, int places);
// a / b with two places, or "n/a" when b is not positive.
std::string Ratio(double a, double b);

// Columns padded to their widest cell, the first left-aligned, the others right-aligned.
class Table {
 public:
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void Print() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// A whole number of at least `min` from a command-line value, or exits with status 2 naming the
// option.
int64_t IntArg(const char* option, const char* text, int64_t min);
inline int64_t PositiveArg(const char* option, const char* text) { return IntArg(option, text, 1); }
double PositiveSecondsArg(const char* option, const char* text);

}  // namespace bench
