#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/socket.h"

namespace platform {
namespace {

thread_local int t_lastError = 0;
// Accepts that fail at once with g_failingAcceptCode (tests only).
std::atomic<int> g_failingAccepts{0};
std::atomic<int> g_failingAcceptCode{0};

// Records the Winsock code of the current errno and returns failure values for the callers.
void RecordErrno() {
  t_lastError = WinsockCodeFromErrno(errno);
}

sockaddr_in IPv4Address(uint32_t address, uint16_t port) {
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(port);
  socketAddress.sin_addr.s_addr = address;
  return socketAddress;
}

bool IsBlocking(SocketHandle socket) {
  int flags = fcntl(static_cast<int>(socket), F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

using SteadyClock = std::chrono::steady_clock;

// Waits until fd has one of events (or an error or hang-up) and returns 1; with a timeout of -1
// for ever, else until that many milliseconds after start, and then returns 0 with errno EAGAIN.
// A signal does not end the wait. -1 with errno when poll fails.
int WaitReady(int fd, short events, int timeoutMs, SteadyClock::time_point start) {
  for (;;) {
    int leftMs = -1;
    if (timeoutMs >= 0) {
      auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
      leftMs = spent.count() >= timeoutMs ? 0 : timeoutMs - static_cast<int>(spent.count());
    }
    pollfd ready{fd, events, 0};
    int result = poll(&ready, 1, leftMs);
    if (result > 0) return 1;
    if (result == 0) {
      errno = EAGAIN;
      return 0;
    }
    if (errno != EINTR) return -1;
  }
}

// The receive time-out of a socket in real milliseconds, -1 for none. It bounds accept as well.
int ReceiveTimeoutMs(int fd) {
  timeval timeout{};
  socklen_t size = sizeof timeout;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size) != 0) return -1;
  if (timeout.tv_sec == 0 && timeout.tv_usec == 0) return -1;
  return static_cast<int>(timeout.tv_sec * 1000 + (timeout.tv_usec + 999) / 1000);
}

// After a signal interrupted a receive or an accept that began at start: waits for input until
// the socket's receive time-out, counted from start, runs out, so that signals neither end the
// call early nor stretch its time-out. True when the call should be made again; false with errno
// EAGAIN (the time-out ran out) or the error of poll.
bool WaitAfterSignal(int fd, SteadyClock::time_point start) {
  int timeoutMs = ReceiveTimeoutMs(fd);
  if (timeoutMs < 0) return true;  // no time-out: the call itself waits again
  return WaitReady(fd, POLLIN, timeoutMs, start) > 0;
}

}  // namespace

int SocketLayerStartup() {
  return 0;
}
void SocketLayerCleanup() {}

int SocketLastError() {
  return t_lastError;
}
void SetSocketLastError(int code) {
  t_lastError = code;
}

int WinsockCodeFromErrno(int error) {
  switch (error) {
    case 0:
      return 0;
    case EINTR:
      return 10004;
    case EBADF:
      return 10009;
    case EACCES:
    case EPERM:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EMFILE:
    case ENFILE:
      return 10024;
    case EWOULDBLOCK:
      return 10035;
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case ENOTSOCK:
      return 10038;
    case EDESTADDRREQ:
      return 10039;
    case EMSGSIZE:
      return 10040;
    case EPROTOTYPE:
      return 10041;
    case ENOPROTOOPT:
      return 10042;
    case EPROTONOSUPPORT:
      return 10043;
    case ESOCKTNOSUPPORT:
      return 10044;
    case EOPNOTSUPP:
      return 10045;
    case EPFNOSUPPORT:
      return 10046;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ENETRESET:
      return 10052;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
    case EPIPE:
      return 10054;
    case ENOBUFS:
    case ENOMEM:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case ESHUTDOWN:
      return 10058;
    case ETOOMANYREFS:
      return 10059;
    case ETIMEDOUT:
      return 10060;
    case ECONNREFUSED:
      return 10061;
    case ELOOP:
      return 10062;
    case ENAMETOOLONG:
      return 10063;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return 10065;
    case ENOTEMPTY:
      return 10066;
    case EUSERS:
      return 10068;
    case EDQUOT:
      return 10069;
    case ESTALE:
      return 10070;
    case EREMOTE:
      return 10071;
    default:
      return 10000 + error;  // not in the table: shown as "unknown error" with its code
  }
}

// Messages go out as a length prefix and a body in two sends. With the kernel's send delay the
// body would wait for the peer's acknowledgement of the prefix, which the peer delays by some
// 40 ms while it waits for the body: every request and answer would pay for it.
namespace {
void SendWithoutDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
}  // namespace

SocketHandle SocketCreateTcp() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    RecordErrno();
    return kInvalidSocket;
  }
  SendWithoutDelay(fd);
  return fd;
}

bool SocketAllowAddressReuse(SocketHandle socket) {
  int on = 1;
  return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool SocketBindAny(SocketHandle socket, uint16_t port) {
  return SocketBindTo(socket, ListenAddress{}, port);
}

bool ParseListenAddress(const char* text, ListenAddress* address) {
  if (text == nullptr) return false;
  ListenAddress parsed;
  if (inet_pton(AF_INET, text, parsed.bytes) != 1) {
    parsed.ipv6 = true;
    if (inet_pton(AF_INET6, text, parsed.bytes) != 1) return false;
  }
  *address = parsed;
  return true;
}

SocketHandle SocketCreateTcpFor(const ListenAddress& address) {
  int fd = socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    RecordErrno();
    return kInvalidSocket;
  }
  SendWithoutDelay(fd);
  return fd;
}

bool SocketBindTo(SocketHandle socket, const ListenAddress& address, uint16_t port) {
  int fd = static_cast<int>(socket);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int result;
  if (address.ipv6) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(port);
    memcpy(&target.sin6_addr, address.bytes, sizeof target.sin6_addr);
    result = bind(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
  } else {
    uint32_t ipv4 = 0;
    memcpy(&ipv4, address.bytes, sizeof ipv4);
    sockaddr_in target = IPv4Address(ipv4, port);
    result = bind(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
  }
  if (result != 0) {
    RecordErrno();
    return false;
  }
  return true;
}

bool SocketBindLoopback(SocketHandle socket, uint16_t port) {
  int fd = static_cast<int>(socket);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = IPv4Address(htonl(INADDR_LOOPBACK), port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    RecordErrno();
    return false;
  }
  return true;
}

bool SocketListen(SocketHandle socket, int backlog) {
  if (listen(static_cast<int>(socket), backlog) != 0) {
    RecordErrno();
    return false;
  }
  return true;
}

uint16_t SocketLocalPort(SocketHandle socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    RecordErrno();
    return 0;
  }
  return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

void SocketFailNextAcceptsForTests(int count, int code) {
  g_failingAcceptCode = code;
  g_failingAccepts = count;
}

namespace {

// One accept with the peer's address, as SocketAccept describes.
SocketHandle AcceptOne(SocketHandle socket, sockaddr_storage* address) {
  if (g_failingAccepts.load() > 0 && g_failingAccepts.fetch_sub(1) > 0) {
    t_lastError = g_failingAcceptCode.load();
    return kInvalidSocket;
  }
  int listener = static_cast<int>(socket);
  SteadyClock::time_point start = SteadyClock::now();
  int fd;
  for (;;) {
    socklen_t length = sizeof *address;
    fd = accept4(listener, reinterpret_cast<sockaddr*>(address), &length, SOCK_CLOEXEC);
    if (fd >= 0 || errno != EINTR || !WaitAfterSignal(listener, start)) break;
  }
  if (fd < 0) {
    RecordErrno();
    return kInvalidSocket;
  }
  SendWithoutDelay(fd);
  return fd;
}

// The IPv4 address (network byte order) of an IPv4 peer or of an IPv4-mapped IPv6 one.
bool PeerIPv4(const sockaddr_storage& address, uint32_t* ipv4) {
  if (address.ss_family == AF_INET) {
    *ipv4 = reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr;
    return true;
  }
  if (address.ss_family != AF_INET6) return false;
  const in6_addr& ipv6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  if (!IN6_IS_ADDR_V4MAPPED(&ipv6)) return false;
  memcpy(ipv4, &ipv6.s6_addr[12], sizeof *ipv4);
  return true;
}

}  // namespace

SocketHandle SocketAccept(SocketHandle socket, uint32_t* peerAddress) {
  sockaddr_storage address{};
  SocketHandle accepted = AcceptOne(socket, &address);
  if (accepted != kInvalidSocket && peerAddress != nullptr) {
    *peerAddress = 0;
    PeerIPv4(address, peerAddress);
  }
  return accepted;
}

SocketHandle SocketAcceptWithPeerText(SocketHandle socket, char* peerText, size_t size) {
  sockaddr_storage address{};
  SocketHandle accepted = AcceptOne(socket, &address);
  if (accepted == kInvalidSocket || peerText == nullptr || size == 0) return accepted;
  char text[INET6_ADDRSTRLEN] = {};
  uint32_t ipv4 = 0;
  if (PeerIPv4(address, &ipv4)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&ipv4);
    snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof text);
  }
  snprintf(peerText, size, "%s", text);
  return accepted;
}

namespace {

// connect on a blocking socket. A signal ends the call but not the attempt, which the kernel
// carries on; calling connect again would only fail with EALREADY. Wait for the end of the attempt
// as the blocking call would have (the kernel's own retries bound it) and take its result.
bool ConnectTo(int fd, const sockaddr* target, socklen_t length) {
  if (connect(fd, target, length) == 0) return true;
  if ((errno == EINTR || errno == EINPROGRESS) && IsBlocking(fd) &&
      WaitReady(fd, POLLOUT, -1, SteadyClock::now()) > 0) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == 0) return true;
    errno = error;
  }
  RecordErrno();
  return false;
}

}  // namespace

bool SocketConnect(SocketHandle socket, uint32_t address, uint16_t port) {
  sockaddr_in target = IPv4Address(address, port);
  return ConnectTo(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&target), sizeof target);
}

SocketHandle SocketConnectHost(const char* host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  int result;
  do {
    result = getaddrinfo(host, service.c_str(), &hints, &found);
  } while (result == EAI_SYSTEM && errno == EINTR);
  if (result != 0 || found == nullptr) {
    t_lastError =
        (result == EAI_NODATA || result == EAI_ADDRFAMILY) ? kWsaNoData : kWsaHostNotFound;
    if (found != nullptr) freeaddrinfo(found);
    return kInvalidSocket;
  }
  SocketHandle connected = kInvalidSocket;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
      RecordErrno();
      continue;
    }
    if (ConnectTo(fd, address->ai_addr, address->ai_addrlen)) {
      SendWithoutDelay(fd);
      connected = fd;
      break;
    }
    const int code = t_lastError;  // the attempt's error, not the close's
    close(fd);
    t_lastError = code;
  }
  freeaddrinfo(found);
  return connected;
}

int SocketSend(SocketHandle socket, const void* data, int length) {
  ssize_t sent;
  do {
    sent = send(static_cast<int>(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    RecordErrno();
    return kSocketError;
  }
  return static_cast<int>(sent);
}

int SocketReceive(SocketHandle socket, void* buffer, int capacity) {
  int fd = static_cast<int>(socket);
  SteadyClock::time_point start = SteadyClock::now();
  ssize_t received;
  for (;;) {
    received = recv(fd, buffer, static_cast<size_t>(capacity), 0);
    if (received >= 0 || errno != EINTR || !WaitAfterSignal(fd, start)) break;
  }
  if (received < 0) {
    // On a blocking socket EAGAIN can only mean that the receive time-out ran out.
    bool timedOut = (errno == EAGAIN || errno == EWOULDBLOCK) && IsBlocking(socket);
    t_lastError = timedOut ? kWsaConnectionTimedOut : WinsockCodeFromErrno(errno);
    return kSocketError;
  }
  return static_cast<int>(received);
}

int SocketReceiveWithin(SocketHandle socket, void* buffer, int capacity, uint32_t timeoutMs) {
  const int fd = static_cast<int>(socket);
  if (timeoutMs == 0) {
    t_lastError = kWsaConnectionTimedOut;
    return kSocketError;
  }
  const int64_t deadline = ClockMilliseconds() + timeoutMs;
  for (;;) {
    // Bytes that are there already are taken without a wait.
    ssize_t received = recv(fd, buffer, static_cast<size_t>(capacity), MSG_DONTWAIT);
    if (received >= 0) return static_cast<int>(received);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      RecordErrno();
      return kSocketError;
    }
    int64_t remaining = deadline - ClockMilliseconds();
    if (remaining <= 0) {
      t_lastError = kWsaConnectionTimedOut;
      return kSocketError;
    }
    pollfd watched{fd, POLLIN, 0};
    uint32_t waitMs =
        ScaledMilliseconds(static_cast<uint32_t>(std::min<int64_t>(remaining, 1 << 30)));
    if (poll(&watched, 1, static_cast<int>(waitMs)) < 0 && errno != EINTR) {
      RecordErrno();
      return kSocketError;
    }
  }
}

bool SocketShutdownBoth(SocketHandle socket) {
  if (shutdown(static_cast<int>(socket), SHUT_RDWR) != 0) {
    RecordErrno();
    return false;
  }
  return true;
}

bool SocketShutdownSend(SocketHandle socket) {
  if (shutdown(static_cast<int>(socket), SHUT_WR) != 0) {
    RecordErrno();
    return false;
  }
  return true;
}

bool SocketClose(SocketHandle socket) {
  // Linux releases the descriptor even when a signal interrupts close: never close it again (it
  // may be another thread's new socket by then), and take the close as done.
  if (close(static_cast<int>(socket)) != 0 && errno != EINTR) {
    RecordErrno();
    return false;
  }
  return true;
}

bool SocketSetReceiveTimeout(SocketHandle socket, uint32_t milliseconds) {
  uint32_t scaled = ScaledMilliseconds(milliseconds);
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(scaled / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((scaled % 1000) * 1000);
  if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) !=
      0) {
    RecordErrno();
    return false;
  }
  return true;
}

bool SocketSetBlocking(SocketHandle socket, bool blocking) {
  int fd = static_cast<int>(socket);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    RecordErrno();
    return false;
  }
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) != 0) {
    RecordErrno();
    return false;
  }
  return true;
}

bool SocketSendParts(SocketHandle socket, const SendPart* parts, int count, uint32_t timeoutMs,
                     size_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (count < 0 || count > kMaxSendParts) {
    t_lastError = WinsockCodeFromErrno(EINVAL);
    return false;
  }
  iovec vectors[kMaxSendParts];
  int left = 0;
  for (int i = 0; i < count; ++i) {
    if (parts[i].length == 0) continue;
    vectors[left].iov_base = const_cast<void*>(parts[i].data);
    vectors[left].iov_len = parts[i].length;
    ++left;
  }
  const int fd = static_cast<int>(socket);
  const int64_t deadline = timeoutMs == 0 ? -1 : ClockMilliseconds() + timeoutMs;
  iovec* next = vectors;
  while (left > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(left);
    ssize_t taken = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (taken < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        RecordErrno();
        return false;
      }
      // The peer's window is full: wait until it reads, but not past the deadline. The clock is
      // the scaled one, so the real wait is the scaled remainder.
      int waitMs = -1;
      if (deadline >= 0) {
        int64_t remaining = deadline - ClockMilliseconds();
        if (remaining <= 0) {
          t_lastError = kWsaConnectionTimedOut;
          return false;
        }
        waitMs = static_cast<int>(ScaledMilliseconds(static_cast<uint32_t>(remaining)));
      }
      pollfd watched{fd, POLLOUT, 0};
      if (poll(&watched, 1, waitMs) < 0 && errno != EINTR) {
        RecordErrno();
        return false;
      }
      continue;
    }
    if (sent != nullptr) *sent += static_cast<size_t>(taken);
    size_t done = static_cast<size_t>(taken);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

uint32_t InetAddr(const char* text) {
  in_addr address{};
  if (text == nullptr || inet_pton(AF_INET, text, &address) != 1) return kInaddrNone;
  return address.s_addr;
}

bool LookupHostAddress(const char* hostName, uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int result;
  do {
    result = getaddrinfo(hostName, nullptr, &hints, &found);
  } while (result == EAI_SYSTEM && errno == EINTR);
  if (result != 0 || found == nullptr) {
    t_lastError =
        (result == EAI_NODATA || result == EAI_ADDRFAMILY) ? kWsaNoData : kWsaHostNotFound;
    if (found != nullptr) freeaddrinfo(found);
    return false;
  }
  *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

}  // namespace platform
