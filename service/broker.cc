#include "service/broker.h"

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "base/report.h"
#include "base/retry_backoff.h"
#include "base/search_trace.h"
#include "config/settings.h"
#include "db/connection.h"
#include "db/odbc_store.h"
#include "distribution/distribution_manager.h"
#include "distribution/health_check.h"
#include "frontend/listener.h"
#include "metrics/service_metrics.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "recorder/recorder.h"
#include "service/service_checks.h"

namespace service {
namespace {

constexpr uint32_t kRegistrationWaitMs = 120000;
constexpr uint32_t kSupervisorRoundMs = 500;
constexpr uint32_t kRestartPauseMs = 3000;

using base::ReportError;
using base::ReportErrorF;
using base::ReportInfo;
using base::ReportInfoF;
using distribution::DistributionManager;
using distribution::HealthCheckEveryNode;
using distribution::HealthCheckThread;
using distribution::kProcessorMutexCreateText;

// The address the clients' port listens on, from the registry ("ListenAddress"): every local
// IPv4 address when the value is missing or empty. When the value is no IPv4 or IPv6 address,
// the text of its error event: the service then listens nowhere rather than on more addresses
// than the operator asked for.
std::string ReadListenAddress(platform::ListenAddress* address) {
  *address = platform::ListenAddress{};
  std::string text;
  if (!config::GetListenAddress(&text)) {
    return "Rovuzavevu Service cannot listen: the registry value ListenAddress is not a text of "
           "at most 255 characters.";
  }
  if (text.empty() || platform::ParseListenAddress(text.c_str(), address)) return "";
  return "Rovuzavevu Service cannot listen: ListenAddress \"" + text +
         "\" is not an IPv4 or IPv6 address.";
}

}  // namespace

Broker::Broker() {
  try {
    store_ = std::make_unique<db::OdbcStore>();
    manager_ = std::make_unique<DistributionManager>(*store_);
  } catch (const std::bad_alloc&) {
    manager_.reset();
  }
}

Broker::~Broker() = default;

bool Broker::Start() {
  if (manager_ == nullptr) {
    ReportError("Failed to create distribution manager object.");
    return false;
  }
  try {
    recorder_ = std::make_unique<recorder::Recorder>(recorder::ServiceRecorderSettings(),
                                                     std::make_unique<recorder::SessionWriter>());
  } catch (const std::bad_alloc&) {
    recorder_.reset();
  }
  // Without a recorder (or its thread) the records go straight to the database.
  if (recorder_ != nullptr && recorder_->Start()) store_->SendRecordsTo(recorder_.get());
  StartOperatorView();
  platform::StartDetachedThread([this] { HealthCheckThread(manager_.get(), &state_); });
  platform::StartDetachedThread([this] { Supervise(); });
  // Without its listener the service would never serve: that is a failed start.
  if (!platform::StartDetachedThread([this] { RunListenerLife(); })) {
    ReportError("Error Creating Listener Thread.");
    return false;
  }
  return true;
}

// The watchdog thread and the HTTP endpoint.
void Broker::StartOperatorView() {
  try {
    checks_ = std::make_unique<ServiceChecks>(state_, *manager_);
  } catch (const std::bad_alloc&) {
    ReportError("Metrics and health checks unavailable: out of memory.");
    return;
  }
  platform::StartDetachedThread([this] { RunWatchdog(&state_, checks_.get()); });
  const uint16_t port = config::GetMetricsPort();
  if (port == 0) return;
  const std::string address = config::GetMetricsAddress();
  ServiceChecks* checks = checks_.get();
  metrics::ServiceRegistry().AddCollector(
      [checks](metrics::TextWriter& writer) { checks->WriteNodeFigures(writer); });
  admin::EndpointChecks endpointChecks;
  endpointChecks.live = [checks] { return checks->Live(); };
  endpointChecks.ready = [checks] { return checks->Ready(); };
  std::string error;
  try {
    endpoint_ = std::make_unique<admin::HttpEndpoint>(metrics::ServiceRegistry(), endpointChecks);
    if (!endpoint_->Start(address, port, &error)) endpoint_.reset();
  } catch (const std::exception& exception) {
    endpoint_.reset();
    error = exception.what();
  }
  const bool literalV6 = address.find(':') != std::string::npos;
  const std::string url = "http://" + (literalV6 ? "[" + address + "]" : address) + ":" +
                          std::to_string(port) + "/metrics";
  if (endpoint_ == nullptr) {
    ReportErrorF("Metrics endpoint %s unavailable: %s", url.c_str(), error.c_str());
    return;
  }
  ReportInfoF("Metrics at %s, health at /healthz and /readyz.", url.c_str());
}

void Broker::RequestStop() {
  state_.RequestStop();
  if (recorder_ != nullptr) recorder_->RequestStop();
}

// Says in an event what is wrong with the registry file, if anything: without it every setting
// takes its default (port 0, no database password).
void Broker::ReportRegistryFile() {
  platform::RegistryFileState file = platform::InspectRegistryFile();
  if (file.readable) return;
  std::string origin = file.namedByVariable
                           ? std::string("named by ") + platform::kRegistryPathVariable
                           : std::string(platform::kRegistryPathVariable) +
                                 " is not set, so the default path is used";
  std::string text = "The registry file " + file.path + " cannot be read (" + file.problem + "; " +
                     origin +
                     "), so every setting takes its default: port 0 and no database password. "
                     "Copy deploy/registry.reg there, readable by the service's user, or set " +
                     platform::kRegistryPathVariable + " to the file that holds the settings.";
  ReportError(text.c_str());
}

// Waits the next step of the back-off, saying what start-up waits for. False when a stop came.
bool Broker::WaitToTryAgain(base::RetryBackoff* backoff, const std::string& waitingFor,
                            const char* step) {
  const uint32_t waitMs = backoff->NextWaitMs();
  const unsigned seconds = waitMs / 1000;
  ReportInfoF("Rovuzavevu Service will try again to %s in %u seconds.", step, seconds);
  state_.ReportWaiting(waitingFor + "; next attempt in " + std::to_string(seconds) + " s");
  return !state_.WaitForStop(waitMs);
}

// Loads the node table, again and again after each failure, until it is loaded. False when a
// stop came first.
bool Broker::LoadNodeTableUntilLoaded() {
  base::RetryBackoff backoff;
  for (;;) {
    std::string undefined = db::UndefinedDataSourceText();
    if (!undefined.empty()) ReportError(undefined.c_str());
    state_.ReportWaiting(std::string("Waiting for the database: loading the node table through "
                                     "the data source ") +
                         db::kDataSourceName);
    if (manager_->LoadNodeTable()) return true;
    const base::ErrorText error = manager_->LastError();
    ReportError(error.c_str());
    const std::string waiting = undefined.empty()
                                    ? std::string(
                                          "Waiting for the database: the node table "
                                          "could not be loaded (") +
                                          error.c_str() + ")"
                                    : std::string("Waiting for the data source ") +
                                          db::kDataSourceName + " to be defined for unixODBC";
    if (!WaitToTryAgain(&backoff, waiting, "load the node table")) return false;
  }
}

// Reads the listen address, again after each back-off while the value is no address. False when
// a stop came first.
bool Broker::ReadListenAddressUntilValid(platform::ListenAddress* address) {
  base::RetryBackoff backoff;
  for (;;) {
    std::string problem = ReadListenAddress(address);
    if (problem.empty()) return true;
    ReportError(problem.c_str());
    if (!WaitToTryAgain(&backoff,
                        "Waiting for a registry value ListenAddress that is an IPv4 or IPv6 "
                        "address",
                        "read the listen address")) {
      return false;
    }
  }
}

void Broker::RequestReload() {
  {
    std::lock_guard<std::mutex> lock(reloadLock_);
    if (reloadRunning_) {
      reloadPending_ = true;
      return;
    }
    reloadRunning_ = true;
  }
  const bool started = platform::StartDetachedThread([this] {
    for (;;) {
      Reload();
      std::lock_guard<std::mutex> lock(reloadLock_);
      if (!reloadPending_) {
        reloadRunning_ = false;
        return;
      }
      reloadPending_ = false;
    }
  });
  if (!started) {
    std::lock_guard<std::mutex> lock(reloadLock_);
    reloadRunning_ = false;
    ReportError("Node table reload failed, the old table stays: no thread for the reload.");
  }
}

void Broker::Reload() {
  if (state_.accepting.load() != 1) {
    ReportInfo("Node table reload skipped: the listener is not serving yet.");
    return;
  }
  platform::ReportServiceReloading(true);
  state_.hitScoreThreshold = config::EffectiveHitScoreThreshold(config::GetHitScoreThreshold());
  DistributionManager::ReloadOutcome outcome;
  if (manager_->ReloadNodeTable(&outcome)) {
    ReportInfoF("Node table reloaded: %d nodes, %d added, %d removed.", outcome.nodes,
                outcome.added, outcome.removed);
  } else {
    ReportErrorF("Node table reload failed, the old table stays: %s",
                 manager_->LastError().c_str());
  }
  platform::ReportServiceReloading(false);
}

// The start-up steps up to the registration. Returns 0 to go on, else the life's result.
int Broker::Prepare(uint16_t* port, char* hostName, size_t hostNameSize) {
  if (!manager_->processorMutex().IsCreated()) {
    ReportError(kProcessorMutexCreateText);
    state_.ReportStartupFailed();
    return -1;
  }
  state_.accepting = 0;
  state_.restartRequested = 0;
  state_.hitScoreThreshold = config::EffectiveHitScoreThreshold(config::GetHitScoreThreshold());
  base::SetSearchTrace(config::GetSearchTrace());
  int started = platform::SocketLayerStartup();
  if (started != 0) {
    ReportErrorF("WSAStartup() returned error code %d", started);
    state_.ReportStartupFailed();
    return -1;
  }
  ReportRegistryFile();
  if (!LoadNodeTableUntilLoaded()) return -1;
  state_.ReportWaiting("Checking each node once before clients are let in");
  HealthCheckEveryNode(manager_.get());
  *port = static_cast<uint16_t>(config::GetServicePort());
  base::RetryBackoff backoff;
  for (;;) {
    memset(hostName, 0, hostNameSize);
    long nameResult = config::GetComputerHostName(hostName, static_cast<int16_t>(hostNameSize));
    if (nameResult == 0) break;
    ReportError("Rovuzavevu failed to retrieve its own computer host name.");
    if (!WaitToTryAgain(&backoff,
                        "Waiting for the computer name (registry value ComputerName, error " +
                            std::to_string(nameResult) + ")",
                        "read the computer name")) {
      return static_cast<int>(nameResult);
    }
  }
  ReportInfoF(
      "Rovuzavevu version %s,  Host:%s, Service Port:%d,  Hit Threshold: %d,  Nodes Defined: %d",
      kServiceVersion, hostName, *port, static_cast<int>(state_.hitScoreThreshold.load()),
      static_cast<int>(manager_->GetNodeCount()));
  return 0;
}

// Registers the service in the database; on a second failure waits up to 120 seconds. Returns
// 0 to go on, 1 to end the life with a restart, -1 to end it for a stop request.
int Broker::Register(const char* hostName, uint16_t port) {
  const std::string registering = "Waiting for the database: registering this service as " +
                                  std::string(hostName) + ", port " + std::to_string(port);
  state_.ReportWaiting(registering);
  if (store_->Register(hostName, port) == 0) return 0;
  ReportError("Rovuzavevu Service failed to identify itself for clients.");
  if (store_->Register(hostName, port) == 0) return 0;
  state_.ReportWaiting(registering + " failed; the listener starts again in " +
                       std::to_string(kRegistrationWaitMs / 1000) + " s");
  if (state_.WaitForStop(kRegistrationWaitMs)) {
    state_.listenerActive = 1;  // lets the supervisor finish the stop
    return -1;
  }
  return 1;
}

int Broker::RunListenerLife() {
  std::optional<ServiceChecks::LifeUnderWay> underWay;
  if (checks_ != nullptr) underWay.emplace(*checks_);
  uint16_t port = 0;
  char hostName[256];
  int prepared = Prepare(&port, hostName, sizeof hostName);
  if (prepared != 0) return prepared;
  platform::ListenAddress address;
  if (!ReadListenAddressUntilValid(&address)) {
    platform::SocketLayerCleanup();
    return -1;
  }
  frontend::Listener listener(port, manager_.get(), &state_, address);
  int registered = Register(hostName, port);
  if (registered < 0) {
    platform::SocketLayerCleanup();
    return -1;
  }
  if (registered > 0) {
    platform::SocketLayerCleanup();
    return listener.End(true);
  }
  return listener.Run();
}

int Broker::Supervise() {
  for (;;) {
    const bool stop = state_.StopRequested();
    if (stop && state_.listenerActive.load() == 1) {
      state_.accepting = 0;
      ReportInfo("Listener Shutting Down By Request.");
      store_->Register("", 0);
      state_.listenerActive = 0;
      return 0;
    }
    if (!stop && state_.restartRequested.load() == 1) {
      state_.accepting = 0;
      store_->Register("", 0);
      ReportInfo("Restarting Listener Thread.");
      platform::Sleep(kRestartPauseMs);
      state_.restartRequested = 0;
      if (!platform::StartDetachedThread([this] { RunListenerLife(); })) {
        ReportError("Error Creating Listener Thread.");
        state_.ReportStartupFailed();  // no listener will ever serve: end with a fault
      }
    }
    // Once a stop is requested the wait would end at once: pace the rounds while the stop waits
    // for the listener to become active.
    if (stop) {
      platform::Sleep(kSupervisorRoundMs);
    } else {
      state_.WaitForStop(kSupervisorRoundMs);
    }
  }
}

}  // namespace service
