// Helpers for tests: temporary files and environment variables that are restored afterwards.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

namespace platform::testing {

// A file in the temporary folder, removed when the object ends.
class TempFile {
 public:
  explicit TempFile(const std::string& content = "") {
    char pattern[] = "/tmp/rovuzavevu-test-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    path_ = pattern;
    Write(content);
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void Write(const std::string& content) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read() const {
    std::ifstream file(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A folder in the temporary folder, removed with everything in it when the object ends.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/rovuzavevu-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port that a server of the test can listen on later, on every address: free a moment ago
// and below the range from which the system hands out ports for outgoing connections and for
// port 0, so that no connection of a test running in parallel takes it in the meantime. 0 when
// none was found.
inline uint16_t UnusedServerPort() {
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> candidates(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint16_t port = static_cast<uint16_t>(candidates(random));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

// A socket listening on the IPv6 loopback address [::1] at a port of the system's choice, for
// tests of clients that connect over IPv6; -1 when the machine has no IPv6 loopback. *port gets
// the port.
inline int ListenOnIpv6Loopback(uint16_t* port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 5) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin6_port);
  return fd;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A registry file for the test's life, named by ROVUZAVEVU_REGISTRY.
class TempRegistry {
 public:
  explicit TempRegistry(const std::string& content)
      : file_(content), env_("ROVUZAVEVU_REGISTRY", file_.path()) {}
  void Write(const std::string& content) const { file_.Write(content); }
  const std::string& path() const { return file_.path(); }

 private:
  TempFile file_;
  ScopedEnv env_;
};

// How often an event whose line contains part occurred, by the log's text: a line "<text>
// (repeated N times)" stands for N occurrences, any other line for one.
inline int CountEventOccurrences(const std::string& log, const std::string& part) {
  static const std::string kRepeated = " (repeated ";
  int count = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    if (line.find(part) == std::string::npos) continue;
    size_t at = line.rfind(kRepeated);
    if (at != std::string::npos && line.size() > 7 &&
        line.compare(line.size() - 7, 7, " times)") == 0) {
      count += std::atoi(line.c_str() + at + kRepeated.size());
    } else {
      ++count;
    }
  }
  return count;
}

// An event-log file for the test's life, named by ROVUZAVEVU_EVENTLOG.
class TempEventLog {
 public:
  TempEventLog() : env_("ROVUZAVEVU_EVENTLOG", file_.path()) {}
  std::string Read() const { return file_.Read(); }
  const std::string& path() const { return file_.path(); }

 private:
  TempFile file_;
  ScopedEnv env_;
};

}  // namespace platform::testing
