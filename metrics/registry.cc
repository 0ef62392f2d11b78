/*
 * Implements the registry and its metrics. Histograms count each observation into one atomic
 * bucket found by binary search over their sorted bounds, and Read turns the buckets into running
 * totals. Expose takes the registry's lock, has each family write its header and children under
 * the family's own lock through the virtual WriteChild, then calls every collector with the same
 * TextWriter, which appends to one string. A histogram child becomes cumulative _bucket samples
 * with an extra le label, then _sum and _count. Collectors run while the registry's mutex is held,
 * so a collector must not call back into the same registry.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

namespace metrics {
namespace {

// Only differences of this value mean anything; a steady clock never goes back, so a Stopwatch
// reading is never negative.
int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A number as the text format writes it: integers without a fraction, +Inf, -Inf and NaN by name.
std::string Number(double value) {
  // Checked first because to_chars would write these as inf or nan, which the text format does not
  // use.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest text that reads back as the same number.
  char text[40];
  // to_chars without a format gives the shortest text that reads back the same, so 1.0 becomes 1
  // and 0.1 stays 0.1; an error yields NaN rather than a partial number.
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : "NaN";
}

// Help texts escape backslash and line feed; label values also the double quote.
void AppendEscaped(std::string* out, std::string_view text, bool quote) {
  // Each character is copied or replaced by a two-character escape: the label value a"b\c, line
  // feed, d comes out as a\"b\\c\nd.
  for (char c : text) {
    if (c == '\\') {
      *out += "\\\\";
    } else if (c == '\n') {
      *out += "\\n";
    } else if (quote && c == '"') {
      *out += "\\\"";
    } else {
      *out += c;
    }
  }
}

const char* TypeName(Type type) {
  // The switch names every enumerator; untyped is returned only for a value outside them.
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

// bounds_ is declared before buckets_, so it is already moved in when the bucket array is sized,
// and make_unique of an array starts every counter at zero. Sorting afterwards keeps the size and
// turns {0.5, 0.1, 1} into {0.1, 0.5, 1}, which the binary search in Observe needs.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {
  std::sort(bounds_.begin(), bounds_.end());
}

void Histogram::Observe(double value) {
  // lower_bound gives the first bound not below the value, so a value equal to a bound counts in
  // that bound's bucket and one above every bound lands in the +Inf bucket at index
  // bounds_.size(). With bounds {0.1, 0.5, 1}: 0.1 goes to 0, 0.3 to 1, 2.0 to 3.
  size_t bucket = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                                      bounds_.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // The sum is a separate atomic added after the bucket, so a concurrent Read may see the bucket
  // without this value in the sum.
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  uint64_t running = 0;
  // Running totals of the buckets: counts 2, 1, 1, 2 become 2, 3, 4, 6. The count is the last
  // total, so it agrees with the buckets read in the same pass even while others observe.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(running);
  }
  snapshot.count = running;
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

Stopwatch::Stopwatch() : startNs_(SteadyNanoseconds()) {}

double Stopwatch::Seconds() const {
  // The nanosecond difference divided by 1e9: 1500000 ns gives 0.0015.
  return static_cast<double>(SteadyNanoseconds() - startNs_) / 1e9;
}

void TextWriter::Family(std::string_view name, std::string_view help, std::string_view type) {
  *out_ += "# HELP ";
  *out_ += name;
  *out_ += ' ';
  // The help text is escaped without quote handling; name and type are written as given, so
  // callers must pass valid metric names.
  AppendEscaped(out_, help, false);
  *out_ += "\n# TYPE ";
  *out_ += name;
  *out_ += ' ';
  *out_ += type;
  *out_ += '\n';
}

void TextWriter::Sample(std::string_view name, const Labels& labels, double value) {
  *out_ += name;
  // Braces are written only when there are labels, giving x_open -2 or x{kind="search"} 4; values
  // are quoted and escaped, names are not.
  if (!labels.empty()) {
    *out_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) *out_ += ',';
      *out_ += labels[i].first;
      *out_ += "=\"";
      AppendEscaped(out_, labels[i].second, true);
      *out_ += '"';
    }
    *out_ += '}';
  }
  *out_ += ' ';
  *out_ += Number(value);
  *out_ += '\n';
}

void WriteHistogram(TextWriter& writer, const std::string& name, const TextWriter::Labels& labels,
                    const Histogram& histogram) {
  Histogram::Snapshot snapshot = histogram.Read();
  // A copy of the caller's labels with le appended last; only its value changes from bucket to
  // bucket.
  TextWriter::Labels withBound = labels;
  withBound.emplace_back("le", "");
  const std::string bucketName = name + "_bucket";
  // cumulative has one entry more than the bounds, and that last entry is written with le="+Inf";
  // bounds() is the sorted vector, so le values ascend.
  for (size_t i = 0; i < snapshot.cumulative.size(); ++i) {
    withBound.back().second =
        i < histogram.bounds().size() ? Number(histogram.bounds()[i]) : "+Inf";
    writer.Sample(bucketName, withBound, static_cast<double>(snapshot.cumulative[i]));
  }
  // _sum and _count carry only the caller's labels, without le.
  writer.Sample(name + "_sum", labels, snapshot.sum);
  writer.Sample(name + "_count", labels, static_cast<double>(snapshot.count));
}

TextWriter::Labels Registry::FamilyBase::LabelsOf(const std::vector<std::string>& values) const {
  TextWriter::Labels labels;
  // Names and values are paired up to the shorter list; Labelled stores one value per name, so
  // both lists have the same length here.
  for (size_t i = 0; i < labelNames_.size() && i < values.size(); ++i) {
    labels.emplace_back(labelNames_[i], values[i]);
  }
  return labels;
}

void Registry::FamilyBase::Write(TextWriter& writer) const {
  // The family's lock keeps Labelled from adding children while they are written; child.metric
  // points into a deque whose elements never move, so the pointers stay valid.
  std::lock_guard<std::mutex> lock(mutex_);
  // A family with no children writes not even its HELP and TYPE lines.
  if (children_.empty()) return;
  writer.Family(name_, help_, TypeName(type_));
  for (const Child& child : children_) WriteChild(writer, LabelsOf(child.values), child.metric);
}

Registry::Registry() = default;
Registry::~Registry() = default;

Family<Counter>& Registry::AddCounter(std::string name, std::string help,
                                      std::vector<std::string> labelNames) {
  // The family is built before the lock is taken; the returned reference outlives later additions
  // because families_ grows by moving unique_ptrs, not the families. The same holds for AddGauge
  // and AddHistogram.
  auto family = std::make_unique<Family<Counter>>(std::move(name), std::move(help), Type::kCounter,
                                                  std::move(labelNames));
  Family<Counter>& made = *family;
  std::lock_guard<std::mutex> lock(mutex_);
  families_.push_back(std::move(family));
  return made;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help,
                                  std::vector<std::string> labelNames) {
  auto family = std::make_unique<Family<Gauge>>(std::move(name), std::move(help), Type::kGauge,
                                                std::move(labelNames));
  Family<Gauge>& made = *family;
  std::lock_guard<std::mutex> lock(mutex_);
  families_.push_back(std::move(family));
  return made;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help,
                                          std::vector<std::string> labelNames,
                                          std::vector<double> bounds) {
  // bounds is kept in the family and copied into each histogram child it makes.
  auto family = std::make_unique<Family<Histogram>>(
      std::move(name), std::move(help), Type::kHistogram, std::move(labelNames), std::move(bounds));
  Family<Histogram>& made = *family;
  std::lock_guard<std::mutex> lock(mutex_);
  families_.push_back(std::move(family));
  return made;
}

int Registry::AddCollector(std::function<void(TextWriter&)> collector) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids start at 1 and rise by one per collector, so a removed id is not handed out again;
  // removing an unknown id changes nothing.
  int id = nextCollector_++;
  collectors_.emplace_back(id, std::move(collector));
  return id;
}

void Registry::RemoveCollector(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(collectors_, [id](const auto& entry) { return entry.first == id; });
}

std::string Registry::Expose() const {
  std::string text;
  TextWriter writer(&text);
  // The lock is held across both loops, so nothing is added or removed mid-exposition: families
  // first in the order made, then collectors in the order added.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& family : families_) family->Write(writer);
  for (const auto& [id, collector] : collectors_) collector(writer);
  return text;
}

std::vector<double> DurationBounds() {
  // Eighteen bounds, so a histogram using them has nineteen buckets counting +Inf.
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
          0.5,    1,     2.5,    5,     10,   30,    60,   120, 300};
}

}  // namespace metrics
