#include "frontend/listener.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/bounded_text.h"
#include "base/report.h"
#include "base/retry_backoff.h"
#include "base/service_state.h"
#include "distribution/distribution_manager.h"
#include "frontend/client_connection.h"
#include "frontend/connection_table.h"
#include "frontend/connection_threads.h"
#include "frontend/request_memory.h"
#include "frontend/request_processing.h"
#include "metrics/service_metrics.h"
#include "net/socket_client.h"
#include "net/socket_server.h"
#include "platform/clock.h"
#include "platform/descriptors.h"

namespace frontend {
namespace {

constexpr int kMaxSocketFaults = 5;
constexpr uint32_t kListenerSettleMs = 3000;
constexpr uint32_t kRebuildSleepMs = 5000;
constexpr int kRebuildLongWaitSteps = 120;
// A connection waits up to 5 seconds for a thread to take it.
constexpr uint32_t kTakeWaitMs = 5000;
// An accept that failed for want of descriptors or memory is tried again after this pause.
constexpr uint32_t kExhaustedAcceptPauseMs = 100;
// At the connection limit, a new connection waits this long for the place of the one let go.
constexpr uint32_t kEvictionWaitMs = 1000;
// The connection threads: a couple kept waiting, the others end after 10 s without a connection;
// their stacks are small, as there may be as many of them as connections.
constexpr size_t kKeptConnectionThreads = 2;
constexpr uint32_t kConnectionThreadIdleMs = 10000;
constexpr size_t kConnectionThreadStackBytes = 512 * 1024;

using base::ReportError;
using base::ReportErrorF;
using base::ReportInfo;
using base::ReportInfoF;
using distribution::DistributionManager;

bool OutOfDescriptorsOrMemory(int32_t code) {
  return code == platform::kWsaTooManyOpenSockets || code == platform::kWsaNoBufferSpace;
}

}  // namespace

Listener::Listener(uint16_t port, DistributionManager* manager, base::ServiceState* state,
                   const platform::ListenAddress& address)
    : Listener(port, manager, state, ReadClientLimits(platform::DescriptorLimit()), address) {}

Listener::Listener(uint16_t port, DistributionManager* manager, base::ServiceState* state,
                   const ClientLimits& limits, const platform::ListenAddress& address)
    : port_(port),
      address_(address),
      manager_(manager),
      state_(state),
      limits_(limits),
      requestMemory_(std::make_shared<RequestMemory>(limits.requestMemoryBytes)),
      connections_(ConnectionTable::Create(limits.maxConnections)) {
  ConnectionThreads::Shape shape;
  shape.maxThreads = limits.maxConnections;
  shape.keptThreads = kKeptConnectionThreads;
  shape.idleExitMs = kConnectionThreadIdleMs;
  shape.stackBytes = kConnectionThreadStackBytes;
  threads_ = std::make_unique<ConnectionThreads>(
      shape, [](ConnectionHandoff& handoff) { HandleClientConnection(handoff); });
}

// The waiting connection threads end with the listener; those that serve end after their
// connection.
Listener::~Listener() = default;

bool Listener::Active() const {
  return state_->listenerActive.load() == 1;
}

void Listener::DestroyServer() {
  server_.reset();
  platform::SocketLayerCleanup();
}

// Sleeps up to steps x milliseconds, ending early once the listener is no longer active.
void Listener::WaitWhileActive(int steps, uint32_t milliseconds) {
  for (int i = 0; i < steps && Active(); ++i) platform::Sleep(milliseconds);
}

std::unique_ptr<net::SocketServer> Listener::NewServer() const {
  try {
    return std::make_unique<net::SocketServer>(address_, port_);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Rebuilds the listening socket after a fault. Returns false when the thread must end at once
// (the socket layer could not be started again).
bool Listener::RebuildListeningSocket() {
  while (Active()) {
    DestroyServer();
    for (int i = 0; i < 3; ++i) {
      platform::Sleep(kRebuildSleepMs);
      if (!Active()) return true;
    }
    int started = platform::SocketLayerStartup();
    if (started != 0) {
      ReportErrorF("WSAStartup() returned error code %d", started);
      return false;
    }
    server_ = NewServer();
    if (server_ == nullptr) {
      platform::SocketLayerCleanup();
      ReportError("Rovuzavevu Service failed to create listening socket object.");
      WaitWhileActive(kRebuildLongWaitSteps, kRebuildSleepMs);
      continue;
    }
    if (!Active()) return true;
    platform::Sleep(kRebuildSleepMs);
    if (server_->IsListening()) {
      ReportInfo("Rovuzavevu Service reset listener socket.");
      return true;
    }
    DestroyServer();
    ReportError("Rovuzavevu Service listening socket failed to show ready status.");
    WaitWhileActive(kRebuildLongWaitSteps, kRebuildSleepMs);
  }
  return true;
}

// Handles one accept failure. Returns false when the accept loop must end.
bool Listener::RecoverFromSocketFault(bool* endAtOnce) {
  state_->accepting = 0;
  ReportErrorF("Rovuzavevu Service listener socket fault. Connection count: %ld", connectionCount_);
  char text[256];
  server_->GetErrorText(text, sizeof text);
  ReportError(text);
  if (++faultCount_ > kMaxSocketFaults) {
    DestroyServer();
    restartMark_ = true;
    return false;
  }
  if (!RebuildListeningSocket()) {
    *endAtOnce = true;
    return false;
  }
  return true;
}

// Admits an accepted connection and hands it to a connection thread.
void Listener::Serve(platform::SocketHandle accepted) {
  ConnectionHandoff handoff;
  handoff.socket = accepted;
  handoff.manager = manager_;
  handoff.threshold = state_->hitScoreThreshold.load();
  handoff.limits = limits_;
  handoff.requestMemory = requestMemory_;
  server_->GetPeerAddress(handoff.peerAddress, sizeof handoff.peerAddress);
  if (connections_->Admit(accepted, kEvictionWaitMs, &handoff.slot) ==
      ConnectionTable::Outcome::kRefused) {
    platform::SocketClose(accepted);
    ReportErrorF(
        "Client connections at their limit (%u), and every one has sent bytes: a new connection "
        "was closed at once.",
        limits_.maxConnections);
    return;
  }
  switch (threads_->Run(std::move(handoff), kTakeWaitMs)) {
    case ConnectionThreads::Outcome::kTaken:
      return;
    case ConnectionThreads::Outcome::kSlowToStart:
      ReportInfo("HandleClientConnection() slow to start.");
      return;
    case ConnectionThreads::Outcome::kNoThread:
      // The hand-off, and with it the connection's slot, is gone; the socket is closed after it.
      platform::SocketClose(accepted);
      ReportInfo("Error creating processing thread.");
      return;
  }
}

// The accept loop. Returns false when the thread must end at once without its end steps.
bool Listener::AcceptLoop() {
  if (limits_.maxConnections < limits_.configuredConnections) {
    ReportInfoF(
        "Client connections are limited to %u: the descriptor limit of %llu leaves no room for "
        "the %u of MaxClientConnections.",
        limits_.maxConnections, static_cast<unsigned long long>(platform::DescriptorLimit()),
        limits_.configuredConnections);
  }
  while (Active()) {
    if (server_ == nullptr) break;  // a rebuild ended because of a stop
    platform::SocketHandle accepted = server_->AcceptConnections();
    if (accepted == platform::kInvalidSocket) {
      if (OutOfDescriptorsOrMemory(server_->LastErrorCode())) {
        // The socket is sound; the process or the system is short of descriptors or memory
        // for a moment (connections that end give theirs back).
        ReportErrorF("Rovuzavevu Service listener socket fault. Connection count: %ld",
                     connectionCount_);
        char text[256];
        server_->GetErrorText(text, sizeof text);
        ReportError(text);
        platform::Sleep(kExhaustedAcceptPauseMs);
        continue;
      }
      bool endAtOnce = false;
      if (!RecoverFromSocketFault(&endAtOnce)) return !endAtOnce;
      continue;
    }
    if (!Active()) {
      platform::SocketClose(accepted);  // accepted after the stop began: not served
      break;
    }
    ++connectionCount_;
    if (faultCount_ > 0) {
      --faultCount_;
      ReportInfoF("Successful connection after failing, backed fail count down to %d", faultCount_);
    }
    Serve(accepted);
    state_->accepting = 1;
  }
  return true;
}

int Listener::End(bool restart) {
  state_->accepting = 0;
  if (server_ != nullptr) {
    ReportInfo("Rovuzavevu Service has shutdown the listener socket.");
    DestroyServer();
  }
  if (restart || restartMark_) state_->restartRequested = 1;
  ReportInfo("Rovuzavevu Listener Thread has shutdown..");
  return 0;
}

// Creates the listening socket and gives it time to settle; while it cannot listen (the port is
// in use), says so and tries again after the next wait of the back-off. False when a stop came
// first (or the socket layer cannot be started again).
bool Listener::OpenListeningSocket() {
  base::RetryBackoff backoff;
  for (;;) {
    server_ = NewServer();
    platform::Sleep(kListenerSettleMs);
    if (server_ != nullptr && server_->IsListening()) return true;
    char reason[256] = "no memory for the listening socket object";
    if (server_ != nullptr) server_->GetErrorText(reason, sizeof reason);
    DestroyServer();
    ReportError("Rovuzavevu Service Shutting Down.  Cannot create listerer socket.");
    ReportErrorF("Rovuzavevu Service cannot listen on port %u: %s", static_cast<unsigned>(port_),
                 reason);
    const uint32_t waitMs = backoff.NextWaitMs();
    ReportInfoF("Rovuzavevu Service will try again to listen on port %u in %u seconds.",
                static_cast<unsigned>(port_), waitMs / 1000);
    state_->ReportWaiting("Waiting for port " + std::to_string(port_) + " (" + reason +
                          "); next attempt in " + std::to_string(waitMs / 1000) + " s");
    if (state_->WaitForStop(waitMs)) {
      state_->listenerActive = 1;  // lets the supervisor finish the stop (deregistration)
      return false;
    }
    int started = platform::SocketLayerStartup();
    if (started != 0) {
      ReportErrorF("WSAStartup() returned error code %d", started);
      return false;
    }
  }
}

int Listener::Run() {
  if (!OpenListeningSocket()) return -1;
  state_->listenerActive = 1;
  ReportInfo("Server started.  Listening for client connections.");
  state_->accepting = 1;
  state_->ReportServing();
  if (!AcceptLoop()) return -1;
  return End(false);
}

void HandleClientConnection(ConnectionHandoff& handoff) {
  metrics::GaugeHold open(metrics::ClientConnectionsOpen());
  ClientConnection connection;
  // The address as it is: nothing needs the client's host name, and a reverse lookup would keep
  // the request waiting for the resolver (seconds when it does not answer).
  base::CopyBoundedText(connection.clientName, kClientNameSize, handoff.peerAddress);
  net::SocketClient socket(handoff.socket);
  socket.SetBlocking(true);
  connection.socket = &socket;
  connection.distributionManager = handoff.manager;
  connection.threshold = handoff.threshold;
  connection.limits = handoff.limits;
  connection.requestMemory = handoff.requestMemory;
  connection.slot = handoff.slot.get();
  while (ProcessNextMessage(&connection)) {
  }
  // The slot goes first: once the socket is closed its descriptor may be another connection's.
  connection.slot = nullptr;
  handoff.slot.reset();
  socket.Close();
}

}  // namespace frontend
