#include "distribution/health_check.h"

#include "db/statements.h"
#include "distribution/distribution_manager.h"
#include "distribution/fan_out.h"
#include "platform/clock.h"
#include "service/process_flags.h"
#include "service/processor_mutex.h"
#include "service/report.h"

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
  db::UpdateNodeStatus(node.host, node.port, 1);
  db::UpdateNodeFault(node.host, node.port, -1, "Node down.");
  service::ReportErrorF("Node %s is DOWN.", node.host);
  manager->AdvanceHealthCursor();
}

// One pass: every node once, each under the processor mutex. False when a stop was requested.
bool RunHealthPass() {
  DistributionManager* manager = service::g_distributionManager.load();
  const int nodes = manager != nullptr ? manager->GetNodeCount() : 0;
  char error[kHealthErrorSize];
  for (int i = 0; i < nodes; ++i) {
    if (service::g_restartRequested.load() != 0) break;
    if (service::ProcessorMutexGet(error, kHealthErrorSize)) {
      HealthCheck(manager);
      service::ProcessorMutexRelease(error, kHealthErrorSize);
    } else {
      service::ReportErrorF("HealthCheck() - %s, Node: %d", error, i);
    }
    platform::Sleep(kHealthPauseBetweenNodesMs);
    if (service::g_stopRequested.load() == 1) return false;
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
  db::UpdateNodeStatus(node.host, node.port, 0);
  // A lock that could not be had leaves the entry and the cursor as they are (the manager's error
  // text says why), so the next call probes this node again.
  manager->RecordNodeAnswer(node.tableIndex, answer.count);
}

int HealthCheckThread() {
  int countdown = kHealthCountdownAtStart;
  for (;;) {
    countdown -= 1;
    if (countdown < 1) {
      if (service::g_accepting.load() == 1 && !RunHealthPass()) return 0;
      countdown = kHealthCountdownAfterPass;
    }
    platform::Sleep(kHealthStepMs);
    if (service::g_stopRequested.load() == 1) return 0;
  }
}
