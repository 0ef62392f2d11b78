// Figures of the running process for its metrics: when it started, its resident memory and its
// open descriptors, read from the kernel at the moment of the call. Any thread may call it.
#pragma once

#include <cstdint>

namespace platform {

struct ProcessFigures {
  double startTimeSeconds = 0;  // since the Unix epoch; 0 when unknown
  int64_t residentBytes = -1;   // -1 when unknown
  int64_t openDescriptors = -1;
  int64_t maxDescriptors = -1;  // the soft limit
};

ProcessFigures ReadProcessFigures();

}  // namespace platform
