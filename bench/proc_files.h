// What the bench reads from /proc (Linux): a process's memory and the machine's processor. The
// only place in the bench that depends on the operating system's files.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct ProcessMemory {
  bool ok = false;
  uint64_t peakKiB = 0;      // VmHWM: the highest resident set since the process started
  uint64_t residentKiB = 0;  // VmRSS: the resident set now
};

// From /proc/<pid>/status; ok is false when the process or its fields cannot be read.
ProcessMemory ReadProcessMemory(int pid);

// The "model name" of the first processor in /proc/cpuinfo, or "unknown".
std::string CpuModel();

}  // namespace bench
