// The listener: the listening socket, its accept loop and the connection threads.
//
// Run creates the listening socket on the port and gives it 3 seconds to settle. While the
// socket cannot listen (the port is in use), it reports that and tries again after a back-off
// (base/retry_backoff.h), saying to the service manager what it waits for, until it listens or a
// stop comes. Then it says "Server started.  Listening for client connections.", tells the
// service manager that clients can connect, and accepts clients, each served on a connection
// thread (frontend/connection_threads.h) with the distribution manager and the hit-score
// threshold in force. It recovers from faults of the listening socket by rebuilding it; after
// more than five faults in a row (each success counts one down) it ends and asks the supervisor
// for a restart through the service state. An accept that fails because the process or the
// system is out of descriptors or memory for sockets is no fault of the socket: its events are
// written, and the listener tries again after a short pause with the same socket.
//
// What clients may hold comes from the registry when the listener is made (frontend/
// client_limits.h): every connection is admitted to a ConnectionTable of that many places, which
// lets go of the connection that has waited longest without a byte when it is full, and every
// request's reads have deadlines and take their memory from one RequestMemory.
//
// The start-up before it (node table, first health checks, registration) and the supervisor
// belong to the start-up owner (service/broker.h). Used by one thread.
//
// The socket listens on every local IPv4 address unless the listener is given one address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "frontend/client_limits.h"
#include "net/socket_server.h"
#include "platform/socket.h"

namespace base {
class ServiceState;
}
namespace distribution {
class DistributionManager;
}

namespace frontend {

class ConnectionSlot;
class ConnectionTable;
class ConnectionThreads;
class RequestMemory;

// What the listener hands to a connection thread.
struct ConnectionHandoff {
  platform::SocketHandle socket = platform::kInvalidSocket;
  char peerAddress[net::kPeerAddressSize] = {};
  distribution::DistributionManager* manager = nullptr;
  uint32_t threshold = 1000;
  ClientLimits limits;
  std::shared_ptr<RequestMemory> requestMemory;
  std::shared_ptr<ConnectionSlot> slot;  // let go before the socket is closed
};

class Listener {
 public:
  // Reads the client limits from the registry.
  Listener(uint16_t port, distribution::DistributionManager* manager, base::ServiceState* state,
           const platform::ListenAddress& address = {});
  Listener(uint16_t port, distribution::DistributionManager* manager, base::ServiceState* state,
           const ClientLimits& limits, const platform::ListenAddress& address = {});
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
  void Serve(platform::SocketHandle accepted);

  uint16_t port_;
  platform::ListenAddress address_;
  distribution::DistributionManager* manager_;
  base::ServiceState* state_;
  std::unique_ptr<net::SocketServer> server_;
  int faultCount_ = 0;
  bool restartMark_ = false;
  long connectionCount_ = 0;
  ClientLimits limits_;
  std::shared_ptr<RequestMemory> requestMemory_;
  std::shared_ptr<ConnectionTable> connections_;
  std::unique_ptr<ConnectionThreads> threads_;
};

// Serves the one request of an accepted connection, then closes it (its slot goes first).
void HandleClientConnection(ConnectionHandoff& handoff);

}  // namespace frontend
