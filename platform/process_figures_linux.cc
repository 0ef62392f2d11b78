#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/process_figures.h"

namespace platform {
namespace {

// The boot time (the "btime" line of /proc/stat), in seconds since the epoch; 0 when unknown.
double BootTimeSeconds() {
  FILE* file = fopen("/proc/stat", "re");
  if (file == nullptr) return 0;
  char line[256];
  long long boot = 0;
  while (fgets(line, sizeof line, file) != nullptr) {
    if (sscanf(line, "btime %lld", &boot) == 1) break;
  }
  fclose(file);
  return static_cast<double>(boot);
}

// Field 22 of /proc/self/stat (start time in clock ticks since boot) and field 24 (resident pages).
bool ReadStat(unsigned long long* startTicks, long long* residentPages) {
  FILE* file = fopen("/proc/self/stat", "re");
  if (file == nullptr) return false;
  char text[1024];
  size_t length = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[length] = 0;
  // The command name in parentheses may hold blanks: the fields start after the last ')'.
  const char* rest = strrchr(text, ')');
  if (rest == nullptr) return false;
  return sscanf(rest + 2,
                "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu "
                "%*u %lld",
                startTicks, residentPages) == 2;
}

int64_t CountOpenDescriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int64_t count = 0;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  return count - 1;  // the folder's own descriptor
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  unsigned long long startTicks = 0;
  long long residentPages = 0;
  if (ReadStat(&startTicks, &residentPages)) {
    long ticks = sysconf(_SC_CLK_TCK);
    double boot = BootTimeSeconds();
    if (ticks > 0 && boot > 0) {
      figures.startTimeSeconds =
          boot + static_cast<double>(startTicks) / static_cast<double>(ticks);
    }
    figures.residentBytes = residentPages * sysconf(_SC_PAGESIZE);
  }
  figures.openDescriptors = CountOpenDescriptors();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    figures.maxDescriptors = static_cast<int64_t>(limit.rlim_cur);
  }
  return figures;
}

}  // namespace platform
