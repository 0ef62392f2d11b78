// Reporting channels that every subsystem uses: the event log and the debug output.
//
// ReportError writes an error event (ID 0xC0000004), ReportInfo an information event
// (ID 0xC0000001), both under the source "Z7 Rovuzavevu Service" with the text as the event's one
// string. DebugPrint formats one message with one value (printf-style) and writes it to the debug
// output (platform/standard_output.h: standard error, at the journal's debug priority when that is
// the journal); a format of 1000 characters or more writes nothing. Callable from any thread at
// any time.
//
// An event whose type, ID and text repeat within kEventRepeatWindowMs (service time) is written
// once; its repeats are written as one line "<text> (repeated N times)" when the window ends
// (base/event_repeats.h), by a thread of the reporting's own, so that a flood of one fault
// (idle clients let go, an accept that keeps failing) costs a line a minute and never hides
// another event. WritePendingRepeats writes the repeat lines of every open window at once (at
// stop, before the last event).
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

constexpr int64_t kEventRepeatWindowMs = 60000;
// Texts tracked at once; events beyond them are written as they come.
constexpr size_t kEventRepeatTexts = 1024;

void WritePendingRepeats();

void ReportError(const char* text);
void ReportInfo(const char* text);
void DebugPrint(const char* format, long value);

// printf-style helpers for the many messages that carry one value.
void ReportErrorF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ReportInfoF(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace base
