#include "base/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/event_log.h"
#include "platform/standard_output.h"

namespace base {
namespace {

constexpr const char* kEventSource = "Z7 Rovuzavevu Service";
constexpr uint32_t kErrorEventId = 0xC0000004;
constexpr uint32_t kInfoEventId = 0xC0000001;
constexpr size_t kMaxDebugFormat = 1000;

void ReportFormatted(platform::EventType type, uint32_t id, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  platform::WriteEvent(type, id, kEventSource, text);
}

}  // namespace

void ReportError(const char* text) {
  platform::WriteEvent(platform::EventType::kError, kErrorEventId, kEventSource, text);
}

void ReportInfo(const char* text) {
  platform::WriteEvent(platform::EventType::kInformation, kInfoEventId, kEventSource, text);
}

void ReportErrorF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ReportFormatted(platform::EventType::kError, kErrorEventId, format, args);
  va_end(args);
}

void ReportInfoF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ReportFormatted(platform::EventType::kInformation, kInfoEventId, format, args);
  va_end(args);
}

void DebugPrint(const char* format, long value) {
  if (strlen(format) >= kMaxDebugFormat) return;
  char text[kMaxDebugFormat + 64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The formats carry either %d or %ld; pass the value in the width the format reads.
  if (strstr(format, "%l") != nullptr) {
    snprintf(text, sizeof text, format, value);
  } else {
    snprintf(text, sizeof text, format, static_cast<int>(value));
  }
#pragma GCC diagnostic pop
  platform::WriteDebugOutputLine(text);
}

}  // namespace base
