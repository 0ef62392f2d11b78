// Event log stand-in (debug output: platform/standard_output.h).
//
// WriteEvent appends one line per event to the file named by ROVUZAVEVU_EVENTLOG, or to standard
// error when it is unset:
//   <UTC time, ISO 8601> <ERROR|INFORMATION> 0x<event ID, 8 hex digits> <source>: <text>
// Each line is written with one call under a process-wide lock, so lines of concurrent threads
// never interleave. Any thread may call it at any time; a line that cannot be written is dropped.
//
// The event-log file stays open between lines, so that a process out of descriptors still logs.
// Before each line the path is looked at again: when the file has been moved away or removed (a
// log rotation without copytruncate) or the variable names another file, that file is opened
// (created when missing) and the old one closed. While the path cannot be opened, lines go on to
// the file already open.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class EventType : uint16_t { kError = 1, kInformation = 4 };

// Where events go: the path in ROVUZAVEVU_EVENTLOG, or empty for standard error.
std::string EventLogPath();

void WriteEvent(EventType type, uint32_t eventId, const char* source, const char* text);

}  // namespace platform
