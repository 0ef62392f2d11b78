// The listener: the listening socket, its accept loop and the per-connection threads.
//
// Run creates the listening socket on the port and gives it 3 seconds to settle. While the
// socket cannot listen (the port is in use), it reports that and tries again after a back-off
// (base/retry_backoff.h), saying to the service manager what it waits for, until it listens or a
// stop comes. Then it says "Server started.  Listening for client connections.", tells the
// service manager that clients can connect, and accepts clients, each served on a thread of
// its own with the distribution manager and the hit-score threshold in force. It recovers from
// faults of the listening socket by rebuilding it; after more than five faults in a row (each
// success counts one down) it ends and asks the supervisor for a restart through the service
// state. The start-up before it (node table, first health checks, registration) and the
// supervisor belong to the start-up owner (service/broker.h). Used by one thread.
//
// The socket listens on every local IPv4 address unless the listener is given one address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/socket.h"

namespace base {
class ServiceState;
}
namespace net {
class SocketServer;
}
class DistributionManager;

namespace frontend {

// What the listener hands to a new connection thread.
struct ConnectionHandoff {
  platform::SocketHandle socket = platform::kInvalidSocket;
  char peerAddress[32] = {};
  DistributionManager* manager = nullptr;
  uint32_t threshold = 1000;
};

class Listener {
 public:
  Listener(uint16_t port, DistributionManager* manager, base::ServiceState* state,
           const platform::ListenAddress& address = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens and serves until the listener is no longer active or gives up on its socket. Returns
  // 0 when it ends normally, -1 when a stop came before the socket listened or the socket layer
  // cannot be started again.
  int Run();
  // The end steps without serving (a registration that failed): with restart, asks for one.
  int End(bool restart);

 private:
  bool Active() const;
  void DestroyServer();
  void WaitWhileActive(int steps, uint32_t milliseconds);
  std::unique_ptr<net::SocketServer> NewServer() const;
  bool OpenListeningSocket();
  bool RebuildListeningSocket();
  bool RecoverFromSocketFault(bool* endAtOnce);
  bool AcceptLoop();

  uint16_t port_;
  platform::ListenAddress address_;
  DistributionManager* manager_;
  base::ServiceState* state_;
  std::unique_ptr<net::SocketServer> server_;
  int faultCount_ = 0;
  bool restartMark_ = false;
  long connectionCount_ = 0;
};

// The client's name for a peer address: its host name when a reverse lookup finds one, else the
// address as it is; at most size - 1 characters.
void ResolveClientName(const char* peerAddress, char* clientName, size_t size);

// Serves the one request of an accepted connection, then closes it.
void HandleClientConnection(ConnectionHandoff handoff);

}  // namespace frontend
