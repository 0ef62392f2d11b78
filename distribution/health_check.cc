#include "distribution/health_check.h"

#include "base/report.h"
#include "base/service_state.h"
#include "distribution/distribution_manager.h"
#include "distribution/fan_out.h"
#include "platform/clock.h"

namespace distribution {

namespace {

// Asks the node how many records it holds. No time-out of its own: the probe ends by the node
// operation's receive time-out.
nodeproto::NodeAnswer ProbeNode(DistributionManager* manager, const NodeSelection& node) {
  nodeproto::NodeRequest request;
  request.code = nodeproto::kHowManyRequest;
  return RunOnNode(manager, node.host, node.port, request);
}

void RecordNodeDown(DistributionManager* manager, const NodeSelection& node, bool atCursor) {
  manager->MarkNodeOffline(node.tableIndex);
  manager->store().NodeStatus(node.host, node.port, 1);
  manager->store().NodeFault(node.host, node.port, -1, "Node down.");
  base::ReportErrorF("Node %s is DOWN.", node.host);
  if (atCursor) manager->AdvanceHealthCursor();
}

// Probes the node and records what came of it. atCursor: the node at the health cursor, which
// moves on once the outcome is recorded.
void CheckNode(DistributionManager* manager, const NodeSelection& node, bool atCursor) {
  nodeproto::NodeAnswer answer = ProbeNode(manager, node);
  if (!answer.success) {
    RecordNodeDown(manager, node, atCursor);
    return;
  }
  manager->store().NodeStatus(node.host, node.port, 0);
  // A lock that could not be had leaves the entry and the cursor as they are (the manager's error
  // text says why), so the next call probes this node again.
  manager->RecordNodeAnswer(node.tableIndex, answer.count, atCursor);
}

void ReportNoTurn(const base::ErrorText& error, int node) {
  base::ReportErrorF("HealthCheck() - %s, Node: %d", error.c_str(), node);
}

// One health check in turn; a processor mutex that cannot be had is reported with the node.
void CheckNodeInTurn(DistributionManager* manager, int node) {
  base::ErrorText error;
  if (!HealthCheckInTurn(manager, &error)) ReportNoTurn(error, node);
}

// One pass: every node once, each under the processor mutex. False when a stop was requested.
bool RunHealthPass(DistributionManager* manager, base::ServiceState* state) {
  const int nodes = manager != nullptr ? manager->GetNodeCount() : 0;
  for (int i = 0; i < nodes; ++i) {
    if (state->restartRequested.load() != 0) break;
    CheckNodeInTurn(manager, i);
    if (state->WaitForStop(kHealthPauseBetweenNodesMs)) return false;
  }
  return true;
}

}  // namespace

void HealthCheck(DistributionManager* manager) {
  NodeSelection node;
  if (manager == nullptr || !manager->HealthCheckTarget(&node)) return;
  CheckNode(manager, node, true);
}

bool HealthCheckInTurn(DistributionManager* manager, base::ErrorText* error) {
  ProcessorMutex::Hold turn(manager->processorMutex());
  if (!turn) {
    *error = turn.error();
    return false;
  }
  HealthCheck(manager);
  return true;
}

void HealthCheckEveryNode(DistributionManager* manager) {
  const int nodes = manager != nullptr ? manager->GetNodeCount() : 0;
  for (int i = 0; i < nodes; ++i) CheckNodeInTurn(manager, i);
}

void ProbeHandedOverNodes(DistributionManager* manager) {
  if (manager == nullptr) return;
  ProbeRequests& requests = manager->probeRequests();
  NodeSelection node;
  while (requests.Take(&node)) {
    ProcessorMutex::Hold turn(manager->processorMutex());
    if (!turn) {
      ReportNoTurn(turn.error(), node.tableIndex);
      requests.Add(node);  // held for the next look; the periodic pass probes it too
      return;
    }
    CheckNode(manager, node, false);
  }
}

int HealthCheckThread(DistributionManager* manager, base::ServiceState* state) {
  // Handed-over nodes wake the thread's waits; the wake is cleared before the thread ends.
  struct WakeOnHandOver {
    ProbeRequests* requests;
    WakeOnHandOver(DistributionManager* manager, base::ServiceState* state)
        : requests(manager != nullptr ? &manager->probeRequests() : nullptr) {
      if (requests != nullptr) {
        requests->SetWake([](void* s) { static_cast<base::ServiceState*>(s)->Wake(); }, state);
      }
    }
    ~WakeOnHandOver() {
      if (requests != nullptr) requests->SetWake(nullptr, nullptr);
    }
  } wake(manager, state);
  auto handedOver = [&wake] { return wake.requests != nullptr && wake.requests->Pending(); };

  int countdown = kHealthCountdownAtStart;
  for (;;) {
    countdown -= 1;
    if (countdown < 1) {
      if (state->accepting.load() == 1 && !RunHealthPass(manager, state)) return 0;
      countdown = kHealthCountdownAfterPass;
    }
    // One step of the countdown, in which handed-over nodes are probed as soon as they come.
    const int64_t stepEnd = platform::ClockMilliseconds() + kHealthStepMs;
    for (;;) {
      const int64_t left = stepEnd - platform::ClockMilliseconds();
      if (left <= 0) break;
      if (state->WaitForStopOr(static_cast<uint32_t>(left), handedOver)) return 0;
      ProbeHandedOverNodes(manager);
    }
    if (state->StopRequested()) return 0;
  }
}

}  // namespace distribution
