// Socket stand-in: TCP sockets with Winsock error codes. Connections go out over IPv4, or over
// IPv4 or IPv6 where a client connects to a host (SocketConnectHost); a listening socket may be
// bound to an IPv4 or an IPv6 address.
//
// Every failing call records the Winsock code of its errno (or resolver failure) as the calling
// thread's last socket error, read with SocketLastError (WSAGetLastError). Sends never raise
// SIGPIPE. A receive that runs into its receive time-out fails with 10060. Any thread may call
// these functions; a socket is used by one thread at a time.
//
// Signals caught by the process never make a call fail with 10004: an interrupted connect waits
// for the end of the attempt it started, as the blocking call would; an interrupted receive or
// accept waits on, with its receive time-out still counted from the start of the call; an
// interrupted close has released the socket all the same and succeeds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using SocketHandle = int64_t;
constexpr SocketHandle kInvalidSocket = -1;
constexpr int kSocketError = -1;
constexpr uint32_t kInaddrNone = 0xFFFFFFFF;

// Winsock codes that the layer produces and that callers test for.
constexpr int kWsaInvalidArgument = 10022;
constexpr int kWsaTooManyOpenSockets = 10024;  // the process or the system is out of descriptors
constexpr int kWsaNoBufferSpace = 10055;       // the system is out of memory for sockets
constexpr int kWsaConnectionTimedOut = 10060;
constexpr int kWsaNotConnected = 10057;
constexpr int kWsaHostNotFound = 11001;
constexpr int kWsaNoData = 11004;

// WSAStartup and WSACleanup: nothing to start here; kept so that callers keep their order.
int SocketLayerStartup();
void SocketLayerCleanup();

int SocketLastError();
void SetSocketLastError(int code);

// Maps an errno value to its Winsock code (exposed for tests).
int WinsockCodeFromErrno(int error);

SocketHandle SocketCreateTcp();
// Binds to INADDR_ANY:port with SO_REUSEADDR (the Windows bind behaviour towards TIME_WAIT).
bool SocketBindAny(SocketHandle socket, uint16_t port);
// An address of this host that a listening socket is bound to: IPv4 or IPv6, in network byte
// order. The default is every local IPv4 address (INADDR_ANY).
struct ListenAddress {
  bool ipv6 = false;
  uint8_t bytes[16] = {};  // IPv4: the first four
};
// Reads an IPv4 dotted quad or an IPv6 literal; false for anything else (names included).
bool ParseListenAddress(const char* text, ListenAddress* address);
// A TCP socket of the address's family.
SocketHandle SocketCreateTcpFor(const ListenAddress& address);
// Binds to address:port with SO_REUSEADDR. An IPv6 socket bound to :: takes IPv4 clients as
// well, whatever the system's default for that.
bool SocketBindTo(SocketHandle socket, const ListenAddress& address, uint16_t port);
// Binds to the loopback address only; port 0 picks a free port (tests and tools).
bool SocketBindLoopback(SocketHandle socket, uint16_t port);
// Lets a listening socket bind a port whose earlier connections wait in TIME_WAIT, and nothing
// more: no second listener may share the port (for servers whose library sets its own options).
bool SocketAllowAddressReuse(SocketHandle socket);
bool SocketListen(SocketHandle socket, int backlog);
// The local port of a bound socket, 0 on failure.
uint16_t SocketLocalPort(SocketHandle socket);
// Accepts one connection; *peerAddress gets the peer's IPv4 address in network byte order (0 for
// an IPv6 peer).
SocketHandle SocketAccept(SocketHandle socket, uint32_t* peerAddress);
// Accepts one connection; peerText (size bytes, when not null) gets the peer's address as text:
// the dotted quad of an IPv4 peer (also of one that reached an IPv6 socket), else the IPv6 text.
// Longer texts are cut to size - 1 characters.
SocketHandle SocketAcceptWithPeerText(SocketHandle socket, char* peerText, size_t size);
// Test hook: the next count accepts of the process fail at once with the Winsock code given (say
// kWsaTooManyOpenSockets, the error of a process out of descriptors), leaving waiting connections
// queued.
void SocketFailNextAcceptsForTests(int count, int code = kWsaInvalidArgument);
// Connects to an IPv4 address in network byte order.
bool SocketConnect(SocketHandle socket, uint32_t address, uint16_t port);
// A client's connection to a host given as a name or as an IPv4 or IPv6 address (getaddrinfo):
// a new TCP socket connected to the first of the host's addresses that accepts, tried in the
// resolver's order. kInvalidSocket on failure, the last socket error set to that of the last
// attempt, or to kWsaHostNotFound or kWsaNoData when the host resolves to no address. The caller
// owns the socket (SocketClose).
SocketHandle SocketConnectHost(const char* host, uint16_t port);
// One send call; the count of bytes taken, or kSocketError.
int SocketSend(SocketHandle socket, const void* data, int length);
// One receive call; the count of bytes, 0 when the peer closed, or kSocketError.
int SocketReceive(SocketHandle socket, void* buffer, int capacity);
// One receive call that waits at most timeoutMs service milliseconds (scaled by the time scale)
// for the first byte, whatever the socket's own receive time-out: the count of bytes, 0 when the
// peer closed or the socket was shut down, or kSocketError. A wait that runs out, and a time-out
// of 0, fail with 10060 without reading.
int SocketReceiveWithin(SocketHandle socket, void* buffer, int capacity, uint32_t timeoutMs);
bool SocketShutdownSend(SocketHandle socket);
// Shuts both directions down. Another thread's receive on the socket returns at once (0); the
// descriptor stays open until its owner closes it.
bool SocketShutdownBoth(SocketHandle socket);
bool SocketClose(SocketHandle socket);
// Receive time-out in service milliseconds (scaled by the time scale); 0 waits for ever.
bool SocketSetReceiveTimeout(SocketHandle socket, uint32_t milliseconds);
bool SocketSetBlocking(SocketHandle socket, bool blocking);

// inet_addr: a dotted IPv4 text to an address in network byte order, or kInaddrNone.
uint32_t InetAddr(const char* text);
// gethostbyname: the first IPv4 address of a host name. On failure the last socket error is
// kWsaHostNotFound or kWsaNoData.
bool LookupHostAddress(const char* hostName, uint32_t* address);

// One piece of a message for SocketSendParts: length bytes at data.
struct SendPart {
  const void* data = nullptr;
  size_t length = 0;
};

// Sends the parts in order as one stream of bytes (scatter-gather: nothing is copied), for at
// most timeoutMs service milliseconds in all (scaled by the time scale; 0 waits for ever). A peer
// that stops reading fails the send with 10060 once the time is out, however many bytes it took.
// *sent (when not null) gets the count of bytes the socket took, also on failure. At most
// kMaxSendParts parts.
constexpr int kMaxSendParts = 8;
bool SocketSendParts(SocketHandle socket, const SendPart* parts, int count, uint32_t timeoutMs,
                     size_t* sent);

}  // namespace platform
