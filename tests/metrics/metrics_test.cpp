/*
 * Checks the metrics registry mainly through the text it renders: a test builds a registry of its
 * own, adds series to a family, records values and compares Text() with the expected lines. The
 * pointer that Add returns both records into the series and keeps it listed, so it stays in a
 * local while the text is read. Process figures differ from run to run, so that test searches the
 * text for line starts and plausible ranges instead of comparing it whole.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MetricsText, LabelValuesAndValuesAreEscapedAndFormatted) {
  struct Case {
    std::string_view label;
    double value;
    std::string_view line;
  };
  const Case cases[] = {
      {"plain", 3, "m{k=\"plain\"} 3\n"},
      {"a\\b", 0.25, "m{k=\"a\\\\b\"} 0.25\n"},
      {"say \"hi\"", -1, "m{k=\"say \\\"hi\\\"\"} -1\n"},
      {"two\nlines", 1e20, "m{k=\"two\\nlines\"} 1e+20\n"},
      {"网关", std::numeric_limits<double>::infinity(), "m{k=\"网关\"} +Inf\n"},
      {"", std::nan(""), "m{k=\"\"} NaN\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    metrics::Registry reg;
    // Help text has its backslash and newline escaped, while label values have double quotes
    // escaped as well.
    auto g = reg.Gauges("m", "help with \\ and\nnewline", {"k"}).Add({std::string(c.label)});
    g->Set(c.value);
    EXPECT_EQ(reg.Text(),
              "# HELP m help with \\\\ and\\nnewline\n# TYPE m gauge\n" + std::string(c.line));
  }
}

TEST(MetricsText, HistogramBucketsAreCumulativeWithBoundsInclusive) {
  metrics::Registry reg;
  auto h = reg.Histograms("d_seconds", "Durations.", {"kind"}, {0.1, 1, 10}).Add({"run"});
  // 0.05 and 0.1 fall in the first bucket, since a bound includes its own value. 0.5 and 1.0 raise
  // the second to 4, the third gains nothing, and 20 shows only in +Inf, giving 5.
  for (double v : {0.05, 0.1, 0.5, 1.0, 20.0}) h->Observe(v);
  EXPECT_EQ(reg.Text(),
            "# HELP d_seconds Durations.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{kind=\"run\",le=\"0.1\"} 2\n"
            "d_seconds_bucket{kind=\"run\",le=\"1\"} 4\n"
            "d_seconds_bucket{kind=\"run\",le=\"10\"} 4\n"
            "d_seconds_bucket{kind=\"run\",le=\"+Inf\"} 5\n"
            "d_seconds_sum{kind=\"run\"} 21.65\n"
            "d_seconds_count{kind=\"run\"} 5\n");
}

// Sessions come and go: a series is shown while someone holds it, the same labels give the same
// series, and a family left without series writes nothing at all (no orphan HELP/TYPE lines).
TEST(MetricsFamily, SeriesFollowTheirHolders) {
  metrics::Registry reg;
  auto& fam = reg.Counters("r_total", "Reports.", {"broker", "sn"});
  auto a = fam.Add({"tcp://h:1", "A"});
  auto b = fam.Add({"tcp://h:1", "B"});
  // The second pointer is a temporary that dies with this statement, so a is again the sole holder
  // and its reset below removes the series.
  EXPECT_EQ(fam.Add({"tcp://h:1", "A"}), a);
  a->Inc(2);
  b->Inc();
  EXPECT_EQ(reg.Text(),
            "# HELP r_total Reports.\n# TYPE r_total counter\n"
            "r_total{broker=\"tcp://h:1\",sn=\"A\"} 2\n"
            "r_total{broker=\"tcp://h:1\",sn=\"B\"} 1\n");
  a.reset();
  EXPECT_EQ(reg.Text(),
            "# HELP r_total Reports.\n# TYPE r_total counter\n"
            "r_total{broker=\"tcp://h:1\",sn=\"B\"} 1\n");
  // A new session under the old labels starts from zero.
  auto again = fam.Add({"tcp://h:1", "A"});
  EXPECT_EQ(again->Value(), 0u);
  b.reset();
  again.reset();
  EXPECT_EQ(reg.Text(), "");
}

TEST(MetricsFamily, CountsFromManyThreadsAddUp) {
  metrics::Registry reg;
  auto c = reg.Counters("n_total", "N.", {}).Add({});
  auto h = reg.Histograms("h", "H.", {}, {1}).Add({});
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c->Inc();
        // 2 is above the only bound, so each observation counts in +Inf alone: 4 threads times
        // 10000 gives 40000 there and a sum of 80000.
        h->Observe(2);
      }
    });
  }
  // Scrapes run while the counting goes on.
  for (int i = 0; i < 20; ++i) reg.Text();
  // The threads use c and h by reference, and the totals are final only once all have been joined.
  for (auto& t : ts) t.join();
  EXPECT_EQ(c->Value(), 40000u);
  EXPECT_EQ(h->Read().cumulative.back(), 40000u);
  EXPECT_EQ(h->Read().sum, 80000);
}

TEST(MetricsProcess, ProcessFiguresAndBuildInfo) {
  metrics::Registry reg;
  metrics::AddProcessCollector(reg, "v9.9.9");
  const std::string t = reg.Text();
  // The leading newline ties a name to the start of a sample line, so its HELP and TYPE lines
  // cannot match.
  for (std::string_view want :
       {"# TYPE process_cpu_seconds_total counter\n", "\nprocess_resident_memory_bytes ",
        "\nprocess_open_fds ", "\nprocess_threads ", "\nprocess_start_time_seconds ",
        "\nravo_driver_build_info{version=\"v9.9.9\"} 1\n"}) {
    EXPECT_NE(t.find(want), std::string::npos) << want << " in\n" << t;
  }
  // Plausible figures: a resident set of at least a page, a start time after 2020.
  auto value = [&](std::string_view name) {
    size_t at = t.find(std::string("\n") + std::string(name) + " ");
    // The 2 skips the newline and the space around the name. A missing figure gives -1, which
    // fails every check below.
    return at == std::string::npos ? -1.0 : std::strtod(t.c_str() + at + name.size() + 2, nullptr);
  };
  EXPECT_GE(value("process_resident_memory_bytes"), 4096);
  EXPECT_GT(value("process_start_time_seconds"), 1.577e9);
  EXPECT_GE(value("process_threads"), 1);
}

}  // namespace
