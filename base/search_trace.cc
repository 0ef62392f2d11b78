/*
 * Keeps the trace switch in one atomic flag, on from the start, and formats each line into a fixed
 * buffer before a single output write.
 */
#include "base/search_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "platform/standard_output.h"

namespace base {
namespace {

std::atomic<bool> g_searchTrace{true};

}  // namespace

void SetSearchTrace(bool on) {
  g_searchTrace.store(on);
}

bool SearchTraceOn() {
  return g_searchTrace.load();
}

void SearchTrace(const char* format, ...) {
  if (!SearchTraceOn()) return;
  char line[512];
  va_list args;
  va_start(args, format);
  // Lines longer than 511 characters are cut, and vsnprintf always terminates the buffer.
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  platform::WriteOutputLine(line);
}

}  // namespace base
