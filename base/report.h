// Reporting channels that every subsystem uses: the event log and the debug output.
//
// ReportError writes an error event (ID 0xC0000004), ReportInfo an information event
// (ID 0xC0000001), both under the source "Z7 Rovuzavevu Service" with the text as the event's one
// string. DebugPrint formats one message with one value (printf-style) and writes it to the debug
// output (platform/standard_output.h: standard error, at the journal's debug priority when that is
// the journal); a format of 1000 characters or more writes nothing. Callable from any thread at
// any time.
#pragma once

namespace base {

void ReportError(const char* text);
void ReportInfo(const char* text);
void DebugPrint(const char* format, long value);

// printf-style helpers for the many messages that carry one value.
void ReportErrorF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ReportInfoF(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace base
