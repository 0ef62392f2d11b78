// Standard output and the debug output, one whole line per call.
//
// WriteOutputLine writes "<text>\n" to standard output, WriteDebugOutputLine "debug: <text>\n" to
// standard error. Each line goes out with one write call and no buffer of the process in between,
// so lines of concurrent threads (and of the event log, when it shares standard error) never
// interleave and never wait for a flush. A line break inside the text becomes a blank (one call is
// one line), and a line is cut at 2047 characters.
//
// When a stream is connected to the journal (JOURNAL_STREAM names its device and inode, as the
// service manager sets it), each of these lines starts with the journal's debug priority prefix
// "<7>", which the journal takes off and keeps as the entry's priority. Any thread may call them
// at any time; a line that cannot be written is dropped.
#pragma once

namespace platform {

void WriteOutputLine(const char* text);
void WriteDebugOutputLine(const char* text);

// True when the descriptor is the stream that JOURNAL_STREAM names (exposed for tests).
bool IsJournalStream(int fd);

}  // namespace platform
