// Event log and debug output stand-ins.
//
// WriteEvent appends one line per event to the file named by ROVUZAVEVU_EVENTLOG, or to standard
// error when it is unset:
//   <UTC time, ISO 8601> <ERROR|INFORMATION> 0x<event ID, 8 hex digits> <source>: <text>
// WriteDebugLine writes "debug: <text>" to standard error. Both write each line with one call
// under a process-wide lock, so lines of concurrent threads never interleave. Any thread may call
// them at any time; a line that cannot be written is dropped.
#pragma once

#include <cstdint>

namespace platform {

enum class EventType : uint16_t { kError = 1, kInformation = 4 };

void WriteEvent(EventType type, uint32_t eventId, const char* source, const char* text);
void WriteDebugLine(const char* text);

}  // namespace platform
