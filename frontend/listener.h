// The listener thread, its supervisor and the per-connection threads.
//
// The listener thread prepares the service (processor mutex, settings, node table, first health
// checks, registration in the database), owns the listening socket and accepts clients, each
// served on a thread of its own. It recovers from faults of the listening socket by rebuilding
// it. The supervisor starts a new listener thread when one ended on a fault, and carries out the
// stop request for the listener.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace frontend {

constexpr const char* kServiceVersion = "1.0.0.3";

// What the listener hands to a new connection thread.
struct ConnectionHandoff {
  platform::SocketHandle socket = platform::kInvalidSocket;
  char peerAddress[32] = {};
};

// Returns 0 when it ends normally, -1 when it gives up during start-up, and the registry's error
// code when the computer name cannot be read.
int ListenerThread();
// Returns 0 after it has carried out the stop.
int ListenerSupervisor();
// The client's name for a peer address: its host name when a reverse lookup finds one, else the
// address as it is; at most size - 1 characters.
void ResolveClientName(const char* peerAddress, char* clientName, size_t size);
// Serves the one request of an accepted connection, then closes it.
void HandleClientConnection(ConnectionHandoff handoff);

}  // namespace frontend
