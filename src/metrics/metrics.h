// Metrics: counters, gauges and histograms in families with label sets, and their text in the
// Prometheus exposition format (version 0.0.4).
//
//   metrics::Registry reg;
//   auto& reports = reg.Counters("ravo_gateway_reports_total", "Reports received.",
//                                {"broker", "sn"});
//   std::shared_ptr<metrics::Counter> c = reports.Add({"tcp://10.0.0.5:1883", "GW01"});
//   c->Inc();                     // hot path: one relaxed atomic add
//   std::string text = reg.Text();
//   c.reset();                    // the series leaves the family with its last holder
//
// A part resolves the series it counts into once, when the thing counted is made (a gateway
// session, a bus client, a link), and keeps the pointers: counting is then an atomic add, with
// no lock, no lookup by label and no allocation. A family holds its series weakly, so a series
// is exposed exactly as long as someone holds it; adding the same label values again while the
// first holder lives gives the same series.
//
// Threading: every method may be called from any thread. Add and Text take the family's lock;
// Inc, Set, Observe never lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// A value that only grows (a count of events), or a count kept elsewhere and read when it is
// scraped (SetFunc, as for a Gauge).
class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  // Set once, before the counter is shared.
  void SetFunc(std::function<uint64_t()> fn) { fn_ = std::move(fn); }
  uint64_t Value() const { return fn_ ? fn_() : v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
  std::function<uint64_t()> fn_;
};

// A value that goes up and down, or one computed when it is read (SetFunc: the function runs on
// the reading thread and must be safe there).
class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  // Set once, before the gauge is shared.
  void SetFunc(std::function<double()> fn) { fn_ = std::move(fn); }
  double Value() const { return fn_ ? fn_() : v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
  std::function<double()> fn_;
};

// Observations counted into buckets by upper bound (the bounds of its family, ascending; an
// implicit +Inf bucket follows the last), with their sum.
class Histogram {
 public:
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (the count)
    double sum = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return *bounds_; }

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

// Bucket bounds in seconds for durations from a few milliseconds to ten minutes.
const std::vector<double>& DurationBuckets();

enum class Type { Counter, Gauge, Histogram };

// One metric name with its help text, type and label names.
class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Type type, std::vector<std::string> labels)
      : name_(std::move(name)), help_(std::move(help)), type_(type), labels_(std::move(labels)) {}
  virtual ~FamilyBase() = default;
  const std::string& Name() const { return name_; }
  // Appends the family's HELP, TYPE and sample lines to `out`; a family without series writes
  // nothing.
  virtual void Write(std::string& out) = 0;

 protected:
  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labels_;
};

template <class M>
class Family final : public FamilyBase {
 public:
  using FamilyBase::FamilyBase;
  // Histograms only: the bucket bounds every series of the family shares.
  // The first bounds given stay.
  void SetBounds(std::vector<double> bounds) {
    std::lock_guard lock(mu_);
    if (!bounds_) bounds_ = std::make_shared<const std::vector<double>>(std::move(bounds));
  }

  // The series with these label values (as many as the family has label names), made when no
  // one holds it.
  std::shared_ptr<M> Add(std::vector<std::string> values);
  // Exposes `series`, made by the caller, under these label values (a gauge with a function of
  // its holder, for instance); it replaces a live series of the same values. Returns `series`.
  std::shared_ptr<M> Adopt(std::vector<std::string> values, std::shared_ptr<M> series);
  void Write(std::string& out) override;

 private:
  // Drops the series whose holders are gone. Under mu_.
  void sweep();

  std::mutex mu_;
  // By label values: finding a session's series stays cheap with ten thousand sessions, and
  // the text lists them in a stable order.
  std::map<std::vector<std::string>, std::weak_ptr<M>> entries_;
  // The size after the last sweep: Add sweeps again once the family has doubled, so series of
  // sessions that come and go cost amortized constant time to forget.
  size_t swept_ = 0;
  std::shared_ptr<const std::vector<double>> bounds_;
};

// Writes sample lines of a metric computed at scrape time (process figures, for instance).
class Exposition {
 public:
  explicit Exposition(std::string& out) : out_(out) {}
  // The HELP and TYPE lines of `name`.
  void Header(std::string_view name, std::string_view help, Type type);
  // One sample line; `labels` are name and value pairs.
  void Sample(std::string_view name,
              std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              double value);

 private:
  std::string& out_;
};

// The families of a process, exposed in the order they were registered, followed by the
// collectors.
class Registry {
 public:
  // The family of that name, made on first use (later calls return it whatever their help and
  // labels: one part owns each name). A name is registered with one type only.
  Family<Counter>& Counters(std::string name, std::string help, std::vector<std::string> labels);
  Family<Gauge>& Gauges(std::string name, std::string help, std::vector<std::string> labels);
  Family<Histogram>& Histograms(std::string name, std::string help, std::vector<std::string> labels,
                                std::vector<double> bounds);

  // Runs `fn` at every scrape after the families, to write metrics read at that moment.
  void AddCollector(std::function<void(Exposition&)> fn);

  // Every metric in the text exposition format.
  std::string Text();

 private:
  template <class M>
  Family<M>& family(std::string name, std::string help, Type type, std::vector<std::string> labels);

  std::mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
  std::vector<std::function<void(Exposition&)>> collectors_;
};

// The content type of the text format, for the HTTP answer.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value with backslash, double quote and line feed escaped, as the text format needs.
void AppendLabelValue(std::string& out, std::string_view v);
// A sample value: integers without a fraction, others in their shortest form; +Inf, -Inf, NaN.
void AppendValue(std::string& out, double v);

// The usual process_* metrics read from /proc at scrape time (CPU seconds, resident and virtual
// memory, open and maximum file descriptors, threads, start time), and
// ravo_driver_build_info{version="..."} 1.
void AddProcessCollector(Registry& reg, std::string version);

}  // namespace metrics
