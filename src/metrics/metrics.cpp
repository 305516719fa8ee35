/*
 * Keeps named families of counters, gauges and histograms and renders them as Prometheus text.
 * Registry finds or makes a family by name, the family hands out shared series while keeping only
 * weak pointers, and Text asks each family and then each collector to append to one string. The
 * registry's mutex guards its lists and each family's mutex guards its own series map. Text and
 * Family::Write copy what they need under those locks and do the formatting after releasing them.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace metrics {

namespace {

std::string_view TypeText(Type t) {
  switch (t) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

// HELP text escapes only backslash and line feed.
void AppendHelp(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void AppendHeader(std::string& out, std::string_view name, std::string_view help, Type type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendHelp(out, help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += TypeText(type);
  out += '\n';
}

// name{l1="v1",l2="v2",extra="x"} value
void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& labels,
                  const std::vector<std::string>& values, std::string_view extraName,
                  std::string_view extraValue, double value) {
  out += name;
  if (!labels.empty() || !extraName.empty()) {
    out += '{';
    bool first = true;
    // Names and values are paired by index, so `values` must be at least as long as `labels`. Add
    // and Adopt ensure this by resizing, Exposition::Sample by filling both lists from the same
    // pairs.
    for (size_t i = 0; i < labels.size(); ++i) {
      if (!first) out += ',';
      first = false;
      out += labels[i];
      out += "=\"";
      AppendLabelValue(out, values[i]);
      out += '"';
    }
    if (!extraName.empty()) {
      if (!first) out += ',';
      out += extraName;
      out += "=\"";
      AppendLabelValue(out, extraValue);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendValue(out, value);
  out += '\n';
}

}  // namespace

void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Whole numbers below 1e15 in size are exact in a double and fit int64_t, so they are printed as
// integers: 3.0 gives 3, while 2.5 stays 2.5.
void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// One counter more than there are bounds: the last takes what lies above them all. The size is
// read from bounds_, which is declared first and so already set, because the parameter has been
// moved from.
Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_->size() + 1)) {}

void Histogram::Observe(double v) {
  const auto& b = *bounds_;
  // The first bound not below v: an observation equal to a bound counts in that bucket.
  const size_t i = size_t(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  // With the DurationBuckets bounds, 0.3 lands at index 6 (bound 0.5) and 700 at index 16, the
  // +Inf slot. The count and the sum are separate atomic adds, so a concurrent reader may see one
  // without the other.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns the per-bucket counts into running totals: 2, 0, 1 become 2, 2, 3. Observations may arrive
// during the loop, but the totals still never decrease from one bucket to the next.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_->size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// The values must stay in ascending order, since Observe finds its bucket by binary search.
const std::vector<double>& DurationBuckets() {
  static const std::vector<double> b = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                        2.5,   5,    10,    30,   60,  120,  300, 600};
  return b;
}

// Also sets the mark for the next sweep in Add and Adopt, which comes at twice the survivors plus
// 16: at 16 entries in a new family, at 216 after a sweep that left 100.
template <class M>
void Family<M>::sweep() {
  std::erase_if(entries_, [](const auto& e) { return e.second.expired(); });
  swept_ = entries_.size();
}

template <class M>
std::shared_ptr<M> Family<M>::Add(std::vector<std::string> values) {
  // Missing values become empty strings and surplus ones are dropped, so every key has one value
  // per label name.
  values.resize(labels_.size());
  std::lock_guard lock(mu_);
  // Series whose holders are gone leave here too, so a family of sessions that come and go
  // stays about as large as the sessions alive.
  if (entries_.size() >= 2 * swept_ + 16) sweep();
  // An entry found here may still be expired. Then lock() gives null, and a fresh series takes
  // over the entry below, starting from zero.
  auto [it, made] = entries_.try_emplace(std::move(values));
  if (!made) {
    if (auto live = it->second.lock()) return live;
  }
  std::shared_ptr<M> s;
  if constexpr (std::is_same_v<M, Histogram>) {
    // The bounds are fixed when the series is made. With none set on the family, the histogram has
    // just the +Inf bucket.
    s = std::make_shared<Histogram>(bounds_ ? bounds_
                                            : std::make_shared<const std::vector<double>>());
  } else {
    s = std::make_shared<M>();
  }
  it->second = s;
  return s;
}

// The map keeps only a weak pointer, so the caller must hold on to the series for it to be
// exposed. A series replaced here still works for its holders but no longer appears in the text.
template <class M>
std::shared_ptr<M> Family<M>::Adopt(std::vector<std::string> values, std::shared_ptr<M> series) {
  values.resize(labels_.size());
  std::lock_guard lock(mu_);
  if (entries_.size() >= 2 * swept_ + 16) sweep();
  entries_.insert_or_assign(std::move(values), series);
  return series;
}

template <class M>
void Family<M>::Write(std::string& out) {
  // The series are taken alive under the lock and read outside it: a gauge's function may take
  // a lock of its own part.
  std::vector<std::pair<std::vector<std::string>, std::shared_ptr<M>>> live;
  {
    std::lock_guard lock(mu_);
    sweep();
    live.reserve(entries_.size());
    for (const auto& [values, series] : entries_) {
      // Holders release their pointers without taking mu_, so a series can expire even after the
      // sweep just above; hence the test.
      if (auto s = series.lock()) live.emplace_back(values, std::move(s));
    }
  }
  if (live.empty()) return;
  AppendHeader(out, name_, help_, type_);
  for (const auto& [values, s] : live) {
    if constexpr (std::is_same_v<M, Histogram>) {
      // One snapshot feeds all the lines, so _count equals the +Inf bucket. With bounds 1 and 5,
      // observing 0.5, 3 and 9 gives buckets 1, 2 and 3, sum 12.5 and count 3.
      const Histogram::Snapshot snap = s->Read();
      const auto& bounds = s->Bounds();
      const std::string bucket = name_ + "_bucket";
      std::string le;
      for (size_t i = 0; i < bounds.size(); ++i) {
        le.clear();
        AppendValue(le, bounds[i]);
        AppendSample(out, bucket, labels_, values, "le", le, double(snap.cumulative[i]));
      }
      AppendSample(out, bucket, labels_, values, "le", "+Inf", double(snap.cumulative.back()));
      AppendSample(out, name_ + "_sum", labels_, values, {}, {}, snap.sum);
      AppendSample(out, name_ + "_count", labels_, values, {}, {}, double(snap.cumulative.back()));
    } else {
      AppendSample(out, name_, labels_, values, {}, {}, double(s->Value()));
    }
  }
}

// The member templates are defined in this source file, so a new kind of series needs its own
// instantiation here to link elsewhere.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

void Exposition::Header(std::string_view name, std::string_view help, Type type) {
  AppendHeader(out_, name, help, type);
}

void Exposition::Sample(std::string_view name,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
                        double value) {
  std::vector<std::string> names;
  std::vector<std::string> values;
  for (const auto& [n, v] : labels) {
    names.emplace_back(n);
    values.emplace_back(v);
  }
  AppendSample(out_, name, names, values, {}, {}, value);
}

template <class M>
Family<M>& Registry::family(std::string name, std::string help, Type type,
                            std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  for (auto& f : families_) {
    if (f->Name() != name) continue;
    // One name, one type: a second registration under another type is a programming error
    // that would make every scrape invalid, so it stops the process at once.
    if (auto* same = dynamic_cast<Family<M>*>(f.get())) return *same;
    std::fprintf(stderr, "metric %s registered twice with different types\n", name.c_str());
    std::abort();
  }
  auto f = std::make_unique<Family<M>>(std::move(name), std::move(help), type, std::move(labels));
  Family<M>& ref = *f;
  // The vector owns families through pointers and nothing removes them, so the returned references
  // stay valid as it grows.
  families_.push_back(std::move(f));
  return ref;
}

Family<Counter>& Registry::Counters(std::string name, std::string help,
                                    std::vector<std::string> labels) {
  return family<Counter>(std::move(name), std::move(help), Type::Counter, std::move(labels));
}

Family<Gauge>& Registry::Gauges(std::string name, std::string help,
                                std::vector<std::string> labels) {
  return family<Gauge>(std::move(name), std::move(help), Type::Gauge, std::move(labels));
}

Family<Histogram>& Registry::Histograms(std::string name, std::string help,
                                        std::vector<std::string> labels,
                                        std::vector<double> bounds) {
  auto& f = family<Histogram>(std::move(name), std::move(help), Type::Histogram, std::move(labels));
  f.SetBounds(std::move(bounds));
  return f;
}

void Registry::AddCollector(std::function<void(Exposition&)> fn) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(fn));
}

std::string Registry::Text() {
  std::vector<FamilyBase*> families;
  std::vector<std::function<void(Exposition&)>> collectors;
  {
    std::lock_guard lock(mu_);
    // Plain pointers suffice after the lock is released, because families live as long as the
    // registry. A gauge function or collector can then call the registry without deadlocking on
    // mu_; a family registered meanwhile shows up in the next text.
    for (auto& f : families_) families.push_back(f.get());
    collectors = collectors_;
  }
  std::string out;
  out.reserve(8192);
  for (FamilyBase* f : families) f->Write(out);
  Exposition e(out);
  for (auto& c : collectors) c(e);
  return out;
}

}  // namespace metrics
