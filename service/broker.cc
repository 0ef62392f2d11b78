#include "service/broker.h"

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "base/report.h"
#include "config/settings.h"
#include "db/statements.h"
#include "distribution/distribution_manager.h"
#include "distribution/health_check.h"
#include "frontend/listener.h"
#include "metrics/service_metrics.h"
#include "platform/clock.h"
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

}  // namespace

Broker::Broker() {
  try {
    manager_ = std::make_unique<DistributionManager>();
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
  if (recorder_ != nullptr && recorder_->Start()) manager_->SetRecorder(recorder_.get());
  StartOperatorView();
  platform::StartDetachedThread([this] { HealthCheckThread(manager_.get(), &state_); });
  platform::StartDetachedThread([this] { Supervise(); });
  platform::StartDetachedThread([this] { RunListenerLife(); });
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

// The start-up steps up to the registration. Returns 0 to go on, else the life's result.
int Broker::Prepare(uint16_t* port, char* hostName, size_t hostNameSize) {
  if (!manager_->processorMutex().IsCreated()) {
    ReportError(kProcessorMutexCreateText);
    return -1;
  }
  state_.accepting = 0;
  state_.restartRequested = 0;
  state_.hitScoreThreshold = config::EffectiveHitScoreThreshold(config::GetHitScoreThreshold());
  int started = platform::SocketLayerStartup();
  if (started != 0) {
    ReportErrorF("WSAStartup() returned error code %d", started);
    return -1;
  }
  if (!manager_->LoadNodeTable()) {
    ReportError(manager_->LastError().c_str());
    return -1;
  }
  HealthCheckEveryNode(manager_.get());
  *port = static_cast<uint16_t>(config::GetServicePort());
  memset(hostName, 0, hostNameSize);
  long nameResult = config::GetComputerHostName(hostName, static_cast<int16_t>(hostNameSize));
  if (nameResult != 0) {
    ReportError("Rovuzavevu failed to retrieve its own computer host name.");
    return static_cast<int>(nameResult);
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
  if (db::MatcherInsUpd(hostName, port) == 0) return 0;
  ReportError("Rovuzavevu Service failed to identify itself for clients.");
  if (db::MatcherInsUpd(hostName, port) == 0) return 0;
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
  frontend::Listener listener(port, manager_.get(), &state_);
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
      db::MatcherInsUpd("", 0);
      state_.listenerActive = 0;
      return 0;
    }
    if (!stop && state_.restartRequested.load() == 1) {
      state_.accepting = 0;
      db::MatcherInsUpd("", 0);
      ReportInfo("Restarting Listener Thread.");
      platform::Sleep(kRestartPauseMs);
      state_.restartRequested = 0;
      if (!platform::StartDetachedThread([this] { RunListenerLife(); })) {
        ReportError("Error Creating Listener Thread.");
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
