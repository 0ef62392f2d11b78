#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/event_log.h"

namespace platform {
namespace {

std::mutex g_writeLock;

const char* TypeName(EventType type) {
  return type == EventType::kError ? "ERROR" : "INFORMATION";
}

std::string UtcTimestamp() {
  time_t now = time(nullptr);
  struct tm parts {};
  gmtime_r(&now, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Writes the whole line with one write call, so that even several processes appending to the
// same file keep their lines whole.
void WriteLine(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void WriteEvent(EventType type, uint32_t eventId, const char* source, const char* text) {
  char id[16];
  snprintf(id, sizeof id, "0x%08X", eventId);
  std::string body = text != nullptr ? text : "";
  // One event is one line: texts from drivers and peers may carry line breaks of their own.
  for (char& c : body) c = (c == '\n' || c == '\r') ? ' ' : c;
  std::string line =
      UtcTimestamp() + " " + TypeName(type) + " " + id + " " + source + ": " + body + "\n";
  std::lock_guard<std::mutex> lock(g_writeLock);
  const char* path = std::getenv("ROVUZAVEVU_EVENTLOG");
  if (path == nullptr || *path == '\0') {
    WriteLine(STDERR_FILENO, line);
    return;
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return;
  WriteLine(fd, line);
  close(fd);
}

void WriteDebugLine(const char* text) {
  std::string line = std::string("debug: ") + (text != nullptr ? text : "") + "\n";
  std::lock_guard<std::mutex> lock(g_writeLock);
  WriteLine(STDERR_FILENO, line);
}

}  // namespace platform
