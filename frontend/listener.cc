#include "frontend/listener.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "config/settings.h"
#include "db/statements.h"
#include "distribution/distribution_manager.h"
#include "distribution/health_check.h"
#include "frontend/client_connection.h"
#include "frontend/request_processing.h"
#include "net/bounded_text.h"
#include "net/socket_client.h"
#include "net/socket_server.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "service/process_flags.h"
#include "service/processor_mutex.h"
#include "service/report.h"

namespace frontend {
namespace {

constexpr int kMaxSocketFaults = 5;
constexpr int kRegistrationWaitSeconds = 120;
constexpr uint32_t kListenerSettleMs = 3000;
constexpr uint32_t kRebuildSleepMs = 5000;
constexpr int kRebuildLongWaitSteps = 120;
// A new connection thread gets 5 seconds to start. Each thread has a hand-off of its own, so the
// listener looks often and is back in accept as soon as the thread runs: a burst of clients is
// not held to ten accepts a second.
constexpr uint32_t kStartLookMs = 1;
constexpr int kStartLooks = 5000;
constexpr uint32_t kSupervisorRoundMs = 500;
constexpr uint32_t kRestartPauseMs = 3000;

using service::ReportError;
using service::ReportErrorF;
using service::ReportInfo;
using service::ReportInfoF;

// The state of one listener thread.
struct Listener {
  std::unique_ptr<net::SocketServer> server;
  uint16_t port = 0;
  int faultCount = 0;
  bool restartMark = false;
  long connectionCount = 0;
};

bool ListenerActive() {
  return service::g_listenerActive.load() == 1;
}

void DestroyServer(Listener* listener) {
  listener->server.reset();
  platform::SocketLayerCleanup();
}

// Sleeps up to steps x milliseconds, ending early once the listener is no longer active.
void WaitWhileActive(int steps, uint32_t milliseconds) {
  for (int i = 0; i < steps && ListenerActive(); ++i) platform::Sleep(milliseconds);
}

// Registers the service in the database; on a second failure waits up to 120 seconds. Returns
// 0 to go on, 1 to end the thread with a restart, -1 to end it for a stop request.
int Register(const char* hostName, uint16_t port) {
  if (db::MatcherInsUpd(hostName, port) == 0) return 0;
  ReportError("Rovuzavevu Service failed to identify itself for clients.");
  if (db::MatcherInsUpd(hostName, port) == 0) return 0;
  for (int second = 0; second < kRegistrationWaitSeconds; ++second) {
    if (service::g_stopRequested.load() == 1) {
      service::g_listenerActive = 1;  // lets the supervisor finish the stop
      return -1;
    }
    platform::Sleep(1000);
  }
  return 1;
}

// Starts the connection thread and waits until it has taken its copy of the hand-off.
void StartConnection(platform::SocketHandle socket, const char* peerAddress) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  ConnectionHandoff handoff;
  handoff.socket = socket;
  net::CopyBoundedText(handoff.peerAddress, sizeof handoff.peerAddress, peerAddress);
  bool created = platform::StartDetachedThread([handoff, started] {
    started->store(true);
    HandleClientConnection(handoff);
  });
  if (!created) {
    platform::SocketClose(socket);
    ReportInfo("Error creating processing thread.");
    return;
  }
  for (int look = 0; look < kStartLooks && !started->load(); ++look) {
    platform::Sleep(kStartLookMs);
  }
  if (!started->load()) ReportInfo("HandleClientConnection() slow to start.");
}

// Rebuilds the listening socket after a fault. Returns false when the thread must end at once
// (the socket layer could not be started again).
bool RebuildListeningSocket(Listener* listener) {
  while (ListenerActive()) {
    DestroyServer(listener);
    for (int i = 0; i < 3; ++i) {
      platform::Sleep(kRebuildSleepMs);
      if (!ListenerActive()) return true;
    }
    int started = platform::SocketLayerStartup();
    if (started != 0) {
      ReportErrorF("WSAStartup() returned error code %d", started);
      return false;
    }
    listener->server.reset(new (std::nothrow) net::SocketServer(listener->port));
    if (listener->server == nullptr) {
      platform::SocketLayerCleanup();
      ReportError("Rovuzavevu Service failed to create listening socket object.");
      WaitWhileActive(kRebuildLongWaitSteps, kRebuildSleepMs);
      continue;
    }
    if (!ListenerActive()) return true;
    platform::Sleep(kRebuildSleepMs);
    if (listener->server->IsListening()) {
      ReportInfo("Rovuzavevu Service reset listener socket.");
      return true;
    }
    DestroyServer(listener);
    ReportError("Rovuzavevu Service listening socket failed to show ready status.");
    WaitWhileActive(kRebuildLongWaitSteps, kRebuildSleepMs);
  }
  return true;
}

// Handles one accept failure. Returns false when the accept loop must end.
bool RecoverFromSocketFault(Listener* listener, bool* endAtOnce) {
  service::g_accepting = 0;
  ReportErrorF("Rovuzavevu Service listener socket fault. Connection count: %ld",
               listener->connectionCount);
  char text[256];
  listener->server->GetErrorText(text, sizeof text);
  ReportError(text);
  if (++listener->faultCount > kMaxSocketFaults) {
    DestroyServer(listener);
    listener->restartMark = true;
    return false;
  }
  if (!RebuildListeningSocket(listener)) {
    *endAtOnce = true;
    return false;
  }
  return true;
}

// The accept loop. Returns false when the thread must end at once without its end steps.
bool AcceptLoop(Listener* listener) {
  while (ListenerActive()) {
    if (listener->server == nullptr) break;  // a rebuild ended because of a stop
    platform::SocketHandle accepted = listener->server->AcceptConnections();
    if (accepted == platform::kInvalidSocket) {
      bool endAtOnce = false;
      if (!RecoverFromSocketFault(listener, &endAtOnce)) return !endAtOnce;
      continue;
    }
    if (!ListenerActive()) {
      platform::SocketClose(accepted);  // accepted after the stop began: not served
      break;
    }
    ++listener->connectionCount;
    if (listener->faultCount > 0) {
      --listener->faultCount;
      ReportInfoF("Successful connection after failing, backed fail count down to %d",
                  listener->faultCount);
    }
    char peer[32];
    listener->server->GetPeerAddress(peer, sizeof peer);
    StartConnection(accepted, peer);
    service::g_accepting = 1;
  }
  return true;
}

int EndListener(Listener* listener) {
  service::g_accepting = 0;
  if (listener->server != nullptr) {
    ReportInfo("Rovuzavevu Service has shutdown the listener socket.");
    DestroyServer(listener);
  }
  if (listener->restartMark) service::g_restartRequested = 1;
  ReportInfo("Rovuzavevu Listener Thread has shutdown..");
  return 0;
}

// The start-up steps up to the registration. Returns 0 to go on, else the thread's result.
int PrepareService(Listener* listener, char* hostName, size_t hostNameSize) {
  char error[128];
  if (!service::ProcessorMutexInit(error, sizeof error)) {
    ReportError(error);
    return -1;
  }
  service::g_accepting = 0;
  service::g_restartRequested = 0;
  service::g_hitScoreThreshold = config::EffectiveHitScoreThreshold(config::GetHitScoreThreshold());
  int started = platform::SocketLayerStartup();
  if (started != 0) {
    ReportErrorF("WSAStartup() returned error code %d", started);
    return -1;
  }
  DistributionManager* manager = service::g_distributionManager.load();
  if (!manager->LoadNodeTable()) {
    manager->GetErrorText(error, sizeof error);
    ReportError(error);
    return -1;
  }
  int32_t nodes = manager->GetNodeCount();
  for (int32_t i = 0; i < nodes; ++i) HealthCheck(manager);
  listener->port = static_cast<uint16_t>(config::GetServicePort());
  memset(hostName, 0, hostNameSize);
  long nameResult = config::GetComputerHostName(hostName, static_cast<int16_t>(hostNameSize));
  if (nameResult != 0) {
    ReportError("Rovuzavevu failed to retrieve its own computer host name.");
    return static_cast<int>(nameResult);
  }
  ReportInfoF(
      "Rovuzavevu version %s,  Host:%s, Service Port:%d,  Hit Threshold: %d,  Nodes Defined: %d",
      kServiceVersion, hostName, listener->port,
      static_cast<int>(service::g_hitScoreThreshold.load()), nodes);
  return 0;
}

}  // namespace

int ListenerThread() {
  Listener listener;
  char hostName[256];
  int prepared = PrepareService(&listener, hostName, sizeof hostName);
  if (prepared != 0) return prepared;
  int registered = Register(hostName, listener.port);
  if (registered < 0) {
    platform::SocketLayerCleanup();
    return -1;
  }
  if (registered > 0) {
    platform::SocketLayerCleanup();
    listener.restartMark = true;
    return EndListener(&listener);
  }
  listener.server.reset(new (std::nothrow) net::SocketServer(listener.port));
  platform::Sleep(kListenerSettleMs);
  if (listener.server == nullptr || !listener.server->IsListening()) {
    DestroyServer(&listener);
    ReportError("Rovuzavevu Service Shutting Down.  Cannot create listerer socket.");
    return -1;
  }
  service::g_listenerActive = 1;
  ReportInfo("Server started.  Listening for client connections.");
  service::g_accepting = 1;
  if (!AcceptLoop(&listener)) return -1;
  return EndListener(&listener);
}

int ListenerSupervisor() {
  for (;;) {
    if (service::g_stopRequested.load() == 1 && ListenerActive()) {
      service::g_accepting = 0;
      ReportInfo("Listener Shutting Down By Request.");
      db::MatcherInsUpd("", 0);
      service::g_listenerActive = 0;
      return 0;
    }
    if (service::g_stopRequested.load() == 0 && service::g_restartRequested.load() == 1) {
      service::g_accepting = 0;
      db::MatcherInsUpd("", 0);
      ReportInfo("Restarting Listener Thread.");
      platform::Sleep(kRestartPauseMs);
      service::g_restartRequested = 0;
      if (!platform::StartDetachedThread([] { ListenerThread(); })) {
        ReportError("Error Creating Listener Thread.");
      }
    }
    platform::Sleep(kSupervisorRoundMs);
  }
}

void ResolveClientName(const char* peerAddress, char* clientName, size_t size) {
  net::CopyBoundedText(clientName, static_cast<int32_t>(size), peerAddress);
  uint32_t address = platform::InetAddr(peerAddress);
  if (address == platform::kInaddrNone) return;
  char name[kClientNameSize];
  if (platform::LookupHostName(address, name, sizeof name)) {
    net::CopyBoundedText(clientName, static_cast<int32_t>(size), name);
  }
}

void HandleClientConnection(ConnectionHandoff handoff) {
  ClientConnection connection;
  ResolveClientName(handoff.peerAddress, connection.clientName, kClientNameSize);
  net::SocketClient socket(handoff.socket);
  socket.SetBlocking(true);
  connection.socket = &socket;
  connection.distributionManager = service::g_distributionManager.load();
  while (ProcessNextMessage(&connection)) {
  }
  socket.Close();
}

}  // namespace frontend
