// The metrics registry: counters, gauges and histograms with labels, and their text in the
// Prometheus exposition format (version 0.0.4).
//
// A family (one metric name, its help text, its type and its label names) is made once and lives
// as long as its registry; Labelled(values) finds or makes the child for one set of label values
// (under the family's lock) and returns a reference that stays valid as long as the registry.
// Counting on a child is lock-free: a caller on a hot path keeps the reference and only adds.
// Children are never removed, so a label value must come from a bounded set (request kinds,
// response codes, nodes of the table, failure reasons).
//
// Expose writes every family, in the order they were made, each child in the order it was made;
// a family without children writes nothing. Collectors add figures that are read at the moment
// of the scrape (the node table, the process) through a TextWriter. Any thread may use any
// member; Expose may run while others count (a histogram's count and buckets always agree, its
// sum may lag by the observation under way).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace metrics {

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t value) { value_.store(value, std::memory_order_relaxed); }
  void Add(int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// A gauge raised by n for the life of a scope.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge& gauge, int64_t n = 1) : gauge_(gauge), n_(n) { gauge_.Add(n_); }
  ~GaugeHold() { gauge_.Sub(n_); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  Gauge& gauge_;
  int64_t n_;
};

// Observations counted in buckets by their upper bounds (ascending; +Inf is implied).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double value);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (= count)
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Seconds on a steady clock since construction, for the duration histograms.
class Stopwatch {
 public:
  Stopwatch();
  double Seconds() const;

 private:
  int64_t startNs_;
};

// Writes families and samples in the text format. Label values and help texts are escaped.
class TextWriter {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string>>;

  explicit TextWriter(std::string* out) : out_(out) {}
  void Family(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, const Labels& labels, double value);

 private:
  std::string* out_;
};

enum class Type { kCounter, kGauge, kHistogram };

template <typename Metric>
class Family;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Family<Counter>& AddCounter(std::string name, std::string help,
                              std::vector<std::string> labelNames = {});
  Family<Gauge>& AddGauge(std::string name, std::string help,
                          std::vector<std::string> labelNames = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help,
                                  std::vector<std::string> labelNames, std::vector<double> bounds);

  // A function that writes figures of its own at each Expose; the returned number removes it.
  int AddCollector(std::function<void(TextWriter&)> collector);
  void RemoveCollector(int id);

  std::string Expose() const;

  class FamilyBase;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
  std::vector<std::pair<int, std::function<void(TextWriter&)>>> collectors_;
  int nextCollector_ = 1;
};

void WriteHistogram(TextWriter& writer, const std::string& name, const TextWriter::Labels& labels,
                    const Histogram& histogram);

class Registry::FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Type type, std::vector<std::string> labelNames)
      : name_(std::move(name)),
        help_(std::move(help)),
        type_(type),
        labelNames_(std::move(labelNames)) {}
  virtual ~FamilyBase() = default;
  void Write(TextWriter& writer) const;

 protected:
  struct Child {
    std::vector<std::string> values;
    const void* metric;
  };
  virtual void WriteChild(TextWriter& writer, const TextWriter::Labels& labels,
                          const void* metric) const = 0;
  TextWriter::Labels LabelsOf(const std::vector<std::string>& values) const;

  std::string name_;
  std::string help_;
  Type type_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mutex_;
  std::vector<Child> children_;
};

template <typename Metric>
class Family final : public Registry::FamilyBase {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> labelNames,
         std::vector<double> bounds = {})
      : FamilyBase(std::move(name), std::move(help), type, std::move(labelNames)),
        bounds_(std::move(bounds)) {}

  // The child of these label values (as many as the family has label names; missing ones are
  // empty, extra ones ignored).
  Metric& Labelled(std::initializer_list<std::string_view> values) {
    std::vector<std::string> key;
    auto value = values.begin();
    for (size_t i = 0; i < labelNames_.size(); ++i, value += value != values.end() ? 1 : 0) {
      key.emplace_back(value != values.end() ? *value : std::string_view());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Child& child : children_) {
      if (child.values == key) return *static_cast<Metric*>(const_cast<void*>(child.metric));
    }
    Metric& made = Make();
    children_.push_back({std::move(key), &made});
    return made;
  }
  // The child without labels.
  Metric& Only() { return Labelled({}); }

 private:
  Metric& Make() {
    if constexpr (std::is_same_v<Metric, Histogram>) {
      return store_.emplace_back(bounds_);
    } else {
      return store_.emplace_back();
    }
  }
  void WriteChild(TextWriter& writer, const TextWriter::Labels& labels,
                  const void* metric) const override {
    const Metric& m = *static_cast<const Metric*>(metric);
    if constexpr (std::is_same_v<Metric, Histogram>) {
      WriteHistogram(writer, name_, labels, m);
    } else {
      writer.Sample(name_, labels, static_cast<double>(m.Value()));
    }
  }

  std::vector<double> bounds_;
  std::deque<Metric> store_;  // stable addresses
};

// Bucket bounds in seconds for durations from half a millisecond to five minutes.
std::vector<double> DurationBounds();

}  // namespace metrics
