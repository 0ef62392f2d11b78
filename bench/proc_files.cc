#include "bench/proc_files.h"

#include <fstream>
#include <sstream>

namespace bench {
namespace {

// The value of "name:" in a "name: value" file, blanks around it removed; empty when absent.
std::string FieldOf(const std::string& path, const std::string& name) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.compare(0, name.size(), name) != 0) continue;
    size_t colon = line.find(':', name.size());
    if (colon == std::string::npos) continue;
    size_t first = line.find_first_not_of(" \t", colon + 1);
    size_t last = line.find_last_not_of(" \t");
    return first == std::string::npos ? "" : line.substr(first, last - first + 1);
  }
  return "";
}

// "1234 kB" to 1234; false when the text does not start with a number.
bool ReadKiB(const std::string& text, uint64_t* kib) {
  std::istringstream stream(text);
  return static_cast<bool>(stream >> *kib);
}

}  // namespace

ProcessMemory ReadProcessMemory(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  ProcessMemory memory;
  memory.ok = ReadKiB(FieldOf(path, "VmHWM"), &memory.peakKiB) &&
              ReadKiB(FieldOf(path, "VmRSS"), &memory.residentKiB);
  return memory;
}

std::string CpuModel() {
  std::string model = FieldOf("/proc/cpuinfo", "model name");
  return model.empty() ? "unknown" : model;
}

}  // namespace bench
