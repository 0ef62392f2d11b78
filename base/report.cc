#include "base/report.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/event_repeats.h"
#include "platform/clock.h"
#include "platform/event_log.h"
#include "platform/standard_output.h"
#include "platform/thread.h"

namespace base {
namespace {

constexpr const char* kEventSource = "Z7 Rovuzavevu Service";
constexpr uint32_t kErrorEventId = 0xC0000004;
constexpr uint32_t kInfoEventId = 0xC0000001;
constexpr size_t kMaxDebugFormat = 1000;

// The collapse of repeated events (base/event_repeats.h) for the whole process, and the thread
// that writes the repeat lines when their windows end. Made once and never destroyed: the thread
// uses it until the process ends.
class Collapse {
 public:
  // The thread starts with the first event, so that the process's threads are all there from
  // its start on.
  Collapse() {
    flusherStarted_ = platform::StartDetachedThread([this] { Flush(); });
  }

  void Write(platform::EventType type, uint32_t id, const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    FollowDestination();
    int64_t now = platform::ClockMilliseconds();
    WriteLines(repeats_.TakeDue(now));
    if (repeats_.Admit({static_cast<uint16_t>(type), id, text}, now)) {
      platform::WriteEvent(type, id, kEventSource, text);
      return;
    }
    if (!flusherStarted_) flusherStarted_ = platform::StartDetachedThread([this] { Flush(); });
    due_.notify_all();
  }

  void WriteAllPending() {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteLines(repeats_.TakeAll());
  }

 private:
  // The repeats of one log stay in that log: when the destination changes (tests do that), the
  // tracking starts afresh.
  void FollowDestination() {
    std::string destination = platform::EventLogPath();
    if (destination == destination_) return;
    destination_ = destination;
    repeats_ = EventRepeats(kEventRepeatWindowMs, kEventRepeatTexts);
  }

  void WriteLines(const std::vector<RepeatedEvent>& lines) {
    for (const RepeatedEvent& line : lines) {
      platform::WriteEvent(static_cast<platform::EventType>(line.type), line.id, kEventSource,
                           line.text.c_str());
    }
  }

  // Writes each window's repeat line as soon as the window ends.
  [[noreturn]] void Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      int64_t next = repeats_.NextDue();
      if (next < 0) {
        due_.wait(lock);
        continue;
      }
      int64_t left = next - platform::ClockMilliseconds();
      if (left > 0) {
        due_.wait_for(lock, std::chrono::milliseconds(
                                platform::ScaledMilliseconds(static_cast<uint32_t>(left))));
        continue;
      }
      FollowDestination();
      WriteLines(repeats_.TakeDue(platform::ClockMilliseconds()));
    }
  }

  std::mutex mutex_;
  std::condition_variable due_;
  EventRepeats repeats_{kEventRepeatWindowMs, kEventRepeatTexts};
  std::string destination_ = platform::EventLogPath();
  bool flusherStarted_ = false;
};

Collapse& TheCollapse() {
  static Collapse* const collapse = new Collapse();
  return *collapse;
}

void ReportFormatted(platform::EventType type, uint32_t id, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  TheCollapse().Write(type, id, text);
}

}  // namespace

void ReportError(const char* text) {
  TheCollapse().Write(platform::EventType::kError, kErrorEventId, text != nullptr ? text : "");
}

void ReportInfo(const char* text) {
  TheCollapse().Write(platform::EventType::kInformation, kInfoEventId, text != nullptr ? text : "");
}

void WritePendingRepeats() {
  TheCollapse().WriteAllPending();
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
