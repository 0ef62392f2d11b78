#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/standard_output.h"

namespace platform {
namespace {

constexpr const char* kJournalDebugPrefix = "<7>";

constexpr size_t kMaxLine = 2048;  // longer texts are cut

void WriteWhole(int fd, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Builds the line on the stack: writing a trace or debug line never allocates, so it can neither
// throw nor take the place of an allocation that a caller's test means to fail.
void WriteLine(int fd, const char* lead, const char* text) {
  char line[kMaxLine];
  int head =
      snprintf(line, sizeof line - 1, "%s%s", IsJournalStream(fd) ? kJournalDebugPrefix : "", lead);
  size_t length = static_cast<size_t>(head);
  for (const char* c = text; c != nullptr && *c != '\0' && length < sizeof line - 1; ++c) {
    line[length++] = (*c == '\n' || *c == '\r') ? ' ' : *c;
  }
  line[length++] = '\n';
  WriteWhole(fd, line, length);
}

}  // namespace

bool IsJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  if (sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2) return false;
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  return static_cast<uintmax_t>(status.st_dev) == device &&
         static_cast<uintmax_t>(status.st_ino) == inode;
}

void WriteOutputLine(const char* text) {
  WriteLine(STDOUT_FILENO, "", text);
}

void WriteDebugOutputLine(const char* text) {
  WriteLine(STDERR_FILENO, "debug: ", text);
}

}  // namespace platform
