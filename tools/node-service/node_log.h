// The Node Service's log: one line per event on standard error,
//   <UTC time, ISO 8601> rovuzavevu-node: <text>
// written with one call under a lock, so lines of concurrent connections never interleave; a
// line that waits more than a second for the lock is dropped. Any thread may call it.
#pragma once

#include <string>

namespace nodeservice {

void LogLine(const std::string& text);

// The text with every character outside printable ASCII shown as '?', for identifiers and other
// texts from the network that go into the log.
std::string Printable(const std::string& text);

}  // namespace nodeservice
