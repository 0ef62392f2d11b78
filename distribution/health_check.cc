#include "distribution/health_check.h"

#include "base/report.h"
#include "base/service_state.h"
#include "distribution/distribution_manager.h"
#include "distribution/fan_out.h"
#include "platform/clock.h"

namespace {

// Asks the node how many records it holds. No time-out of its own: the probe ends by the node
// operation's receive time-out.
nodeproto::NodeAnswer ProbeNode(DistributionManager* manager, const NodeSelection& node) {
  nodeproto::NodeRequest request;
  request.code = nodeproto::kHowManyRequest;
  return RunOnNode(manager, node.host, node.port, request, kHealthPollMs);
}

void RecordNodeDown(DistributionManager* manager, const NodeSelection& node) {
  manager->MarkNodeOffline(node.tableIndex);
  manager->store().NodeStatus(node.host, node.port, 1);
  manager->store().NodeFault(node.host, node.port, -1, "Node down.");
  base::ReportErrorF("Node %s is DOWN.", node.host);
  manager->AdvanceHealthCursor();
}

// One pass: every node once, each under the processor mutex. False when a stop was requested.
// One health check in turn; a processor mutex that cannot be had is reported with the node.
void CheckNodeInTurn(DistributionManager* manager, int node) {
  base::ErrorText error;
  if (!HealthCheckInTurn(manager, &error)) {
    base::ReportErrorF("HealthCheck() - %s, Node: %d", error.c_str(), node);
  }
}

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
  nodeproto::NodeAnswer answer = ProbeNode(manager, node);
  if (!answer.success) {
    RecordNodeDown(manager, node);
    return;
  }
  manager->store().NodeStatus(node.host, node.port, 0);
  // A lock that could not be had leaves the entry and the cursor as they are (the manager's error
  // text says why), so the next call probes this node again.
  manager->RecordNodeAnswer(node.tableIndex, answer.count);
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

int HealthCheckThread(DistributionManager* manager, base::ServiceState* state) {
  int countdown = kHealthCountdownAtStart;
  for (;;) {
    countdown -= 1;
    if (countdown < 1) {
      if (state->accepting.load() == 1 && !RunHealthPass(manager, state)) return 0;
      countdown = kHealthCountdownAfterPass;
    }
    if (state->WaitForStop(kHealthStepMs)) return 0;
  }
}
