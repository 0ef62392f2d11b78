/*
 * Sorts the timing samples once to take their median and a nearest-rank 99th percentile; Ratio
 * gives 0 instead of dividing by zero.
 */
#include "bench/statistics.h"

#include <algorithm>
#include <cmath>

namespace bench {
namespace {

// The nearest-rank percentile of sorted samples (p in 0..100).
double NearestRank(const std::vector<double>& sorted, double p) {
  // With 250 samples and p 99, ceil(247.5) gives rank 248, which is element 247.
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  // The clamp keeps the rank between 1 and the count, so p 0 still selects the smallest sample.
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

Summary Summarize(std::vector<double> samplesMs) {
  Summary summary;
  summary.count = samplesMs.size();
  // Returning here also keeps NearestRank from indexing an empty vector.
  if (samplesMs.empty()) return summary;
  std::sort(samplesMs.begin(), samplesMs.end());
  size_t middle = samplesMs.size() / 2;
  // An even count averages the two middle values: 1, 2, 3, 9 give 2.5.
  summary.medianMs = samplesMs.size() % 2 == 1 ? samplesMs[middle]
                                               : (samplesMs[middle - 1] + samplesMs[middle]) / 2;
  summary.p99Ms = NearestRank(samplesMs, 99);
  return summary;
}

double Ratio(double a, double b) {
  return b == 0 ? 0 : a / b;
}

}  // namespace bench
