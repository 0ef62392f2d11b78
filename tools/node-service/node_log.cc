#include "tools/node-service/node_log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace nodeservice {
namespace {

// A line that cannot get the lock within this time (standard error blocked) is dropped rather
// than holding up the request that logs it.
constexpr auto kLogLockWait = std::chrono::seconds(1);
std::timed_mutex g_logLock;

std::string UtcTimestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto today = floor<days>(now);
  year_month_day date{today};
  hh_mm_ss time{floor<seconds>(now - today)};
  char text[32];
  snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
           static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
           static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
           static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace

void LogLine(const std::string& text) {
  std::string line = UtcTimestamp() + " rovuzavevu-node: " + text + "\n";
  std::unique_lock<std::timed_mutex> hold(g_logLock, kLogLockWait);
  if (!hold.owns_lock()) return;
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

std::string Printable(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return shown;
}

}  // namespace nodeservice
