// Order statistics of timing samples.
#pragma once

#include <cstddef>
#include <vector>

namespace bench {

struct Summary {
  size_t count = 0;
  double medianMs = 0;
  double p99Ms = 0;  // nearest rank: with fewer than 100 samples this is the largest one
};

Summary Summarize(std::vector<double> samplesMs);

// a / b, or 0 when b is 0.
double Ratio(double a, double b);

}  // namespace bench
