// Search trace: the lines that a search writes about its steps to standard output.
//
// SearchTrace formats one line (printf-style) and writes it whole with one call
// (platform/standard_output.h), so the lines of the nodes' threads and of concurrent searches
// never run into each other. The trace is on until SetSearchTrace(false): the service sets it
// from its registry value at every start of its listener. Any thread may call these at any time.
#pragma once

namespace base {

void SetSearchTrace(bool on);
bool SearchTraceOn();
void SearchTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace base
