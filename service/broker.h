// Broker: the one owner of the running service's parts and of its start-up and stop.
//
// It owns the store (db::OdbcStore), the distribution manager (and with it the processor mutex),
// the service state that the parts share, and runs the threads:
//
//   the listener's life  preparation (processor mutex, hit-score threshold and search trace
//                        switch, node table, one health check per node, each under the processor
//                        mutex, the computer name, the banner, the listen address), registration
//                        in the database (a second failure waits 120 s for a stop, then asks for
//                        a restart), then frontend::Listener until it ends;
//                        a node table, a computer name or a listen address that cannot be had
//                        (after its own retry schedule) is tried again after a back-off
//                        (base/retry_backoff.h), and the listener does the same for a port in
//                        use, so a life that is not stopped always comes to serve. While it
//                        waits, the service manager's status says for what
//                        (base::ServiceState::ReportWaiting); a processor mutex or socket
//                        layer that cannot be had ends the service with a fault;
//   the supervisor       carries out a stop for the listener (deregistration) and starts a new
//                        listener life after one ended on a fault;
//   the health check     distribution's periodic passes;
//   a reload             on SIGHUP: the node table and the threshold read again (RequestReload);
//   the recorder         writes the node and enrolment records that requests and health checks
//                        hand over (recorder/recorder.h); the store passes them on to it.
//
//   the watchdog         tells the service manager that the service is alive while it is
//                        (service_checks.h), when the manager keeps a watchdog;
//   the HTTP endpoint    /metrics, /healthz and /readyz (admin/http_endpoint.h) on the registry's
//                        MetricsAddress and MetricsPort, when the port is set; a port that
//                        cannot be had is reported and the service runs without it.
//
// Start starts the recorder, then the three, in the order health check, supervisor, listener, and
// returns at once; their failures are reported by themselves. A listener thread that cannot be
// started (at start or at a restart) ends the service with a fault, since it would never serve.
// RequestStop wakes every thread that waits for a stop and gives the recorder its drain time
// (recorder::kStopDrainMs), which runs within the stop sequence's grace; what it cannot write by
// then stays in its spool for the next start. The broker lives as long as the process:
// its threads are detached and use it to the end.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/service_state.h"

namespace distribution {
class DistributionManager;
}
namespace db {
class OdbcStore;
}
namespace recorder {
class Recorder;
}
namespace admin {
class HttpEndpoint;
}

namespace base {
class RetryBackoff;
}
namespace platform {
struct ListenAddress;
}

namespace service {

class ServiceChecks;

constexpr const char* kServiceVersion = "1.0.0.3";

class Broker {
 public:
  // Makes the store and the distribution manager (no database access yet).
  Broker();
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // False (after its error event) when the distribution manager or the listener thread cannot
  // be made.
  bool Start();
  void RequestStop();

  base::ServiceState& state() { return state_; }
  // Null only when it could not be made; Start then fails.
  distribution::DistributionManager* manager() { return manager_.get(); }

  // Asks for a reload of the node table and the hit-score threshold, carried out on a thread of
  // its own (Reload); a request that comes while one runs makes it run once more afterwards.
  void RequestReload();
  // The reload: while the listener accepts clients, tells the service manager it reloads, reads
  // the threshold again, replaces the node table between requests
  // (DistributionManager::ReloadNodeTable), says in one event what changed or why the old table
  // stays, and tells the manager it is ready again. Before the listener accepts, the start-up
  // reads both itself, and a reload only says it was skipped.
  void Reload();

  // One listener life (see above). Returns 0 when it ends normally, -1 when a stop or a fault
  // ends it during start-up, and the registry's error code when a stop comes while the computer
  // name cannot be read.
  int RunListenerLife();
  // The supervisor's loop; returns 0 after it has carried out the stop.
  int Supervise();

 private:
  int Prepare(uint16_t* port, char* hostName, size_t hostNameSize);
  void ReportRegistryFile();
  bool WaitToTryAgain(base::RetryBackoff* backoff, const std::string& waitingFor, const char* step);
  bool LoadNodeTableUntilLoaded();
  bool ReadListenAddressUntilValid(platform::ListenAddress* address);
  int Register(const char* hostName, uint16_t port);
  void StartOperatorView();

  base::ServiceState state_;
  std::mutex reloadLock_;
  bool reloadRunning_ = false;
  bool reloadPending_ = false;
  // Declared first: the store hands records to it until its own end.
  std::unique_ptr<recorder::Recorder> recorder_;
  std::unique_ptr<db::OdbcStore> store_;
  std::unique_ptr<distribution::DistributionManager> manager_;
  std::unique_ptr<ServiceChecks> checks_;
  std::unique_ptr<admin::HttpEndpoint> endpoint_;
};

}  // namespace service
