#include <fcntl.h>
#include <sys/stat.h>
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

// The event-log file, open for as long as its path names it: a process that has run out of
// descriptors still writes its events. Guarded by g_writeLock.
struct OpenLog {
  int fd = -1;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};
OpenLog g_log;

void CloseLog() {
  if (g_log.fd >= 0) close(g_log.fd);
  g_log = OpenLog{};
}

// The descriptor to append to: the open file while the path still names it, else the file the path
// names now (after a rotation moved the old one away, or when the path changed). When the path
// cannot be opened the old file is kept, so that no line is dropped that could still be written.
int LogDescriptor(const char* path) {
  if (g_log.fd >= 0 && g_log.path == path) {
    struct stat named {};
    if (stat(path, &named) == 0 && named.st_dev == g_log.device && named.st_ino == g_log.inode) {
      return g_log.fd;
    }
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return g_log.fd;
  struct stat opened {};
  fstat(fd, &opened);
  CloseLog();
  g_log.fd = fd;
  g_log.path = path;
  g_log.device = opened.st_dev;
  g_log.inode = opened.st_ino;
  return fd;
}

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

std::string EventLogPath() {
  const char* path = std::getenv("ROVUZAVEVU_EVENTLOG");
  return path != nullptr ? path : "";
}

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
  int fd = LogDescriptor(path);
  if (fd < 0) return;
  WriteLine(fd, line);
}

}  // namespace platform
