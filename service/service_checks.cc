/*
 * Derives health verdicts and node figures from the shared service state, the listener-life
 * counter and the distribution manager's node table and processor mutex. Live adds its own
 * condition to Alive's reasons, while Ready is computed separately. Each verdict gathers one
 * reason per failed condition, so an empty list means healthy. RunWatchdog polls Alive at the
 * watchdog interval and pings only while Alive holds.
 */
#include "service/service_checks.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/service_state.h"
#include "distribution/distribution_manager.h"
#include "metrics/service_metrics.h"
#include "platform/service_control.h"

namespace service {
namespace {

using distribution::kMaxNodes;
using distribution::kNodeHostSize;
using distribution::kProcessorMutexWaitMs;
using distribution::NodeEntry;

// The host is capped at kNodeHostSize-1 characters, so a host field without a terminator is not
// overread. The 8 extra bytes hold the colon, up to five port digits and the terminator: host n1
// with port 7001 gives n1:7001.
std::string NodeName(const NodeEntry& entry) {
  char name[kNodeHostSize + 8];
  snprintf(name, sizeof name, "%.*s:%u", static_cast<int>(kNodeHostSize - 1), entry.host,
           static_cast<unsigned>(entry.port));
  return name;
}

}  // namespace

admin::Verdict ServiceChecks::Alive() const {
  admin::Verdict verdict;
  if (state_.StopRequested()) verdict.reasons.push_back("stopping");
  if (lives_.load() == 0) verdict.reasons.push_back("listener not running");
  const int64_t held = manager_.processorMutex().HeldForMs();
  // Only a hold longer than the waiters' time-out counts, and the seconds are truncated, so 125400
  // ms reads as 125 s.
  if (held > static_cast<int64_t>(kProcessorMutexWaitMs)) {
    verdict.reasons.push_back("processor mutex held for " + std::to_string(held / 1000) + " s");
  }
  return verdict;
}

admin::Verdict ServiceChecks::Live() const {
  admin::Verdict verdict = Alive();
  // Checked only while a life is under way, so a stopped listener is reported once, by Alive, not
  // twice.
  if (lives_.load() > 0 && state_.listenerActive.load() != 1) {
    verdict.reasons.push_back("accept loop not running");
  }
  return verdict;
}

admin::Verdict ServiceChecks::Ready() const {
  admin::Verdict verdict;
  if (state_.StopRequested()) verdict.reasons.push_back("stopping");
  if (state_.accepting.load() != 1) verdict.reasons.push_back("not listening");
  std::vector<NodeEntry> nodes(kMaxNodes);
  // A negative count means the table could not be read; the scan stops at the first online node.
  const int32_t count = manager_.GetNodesStatus(nodes.data(), kMaxNodes);
  if (count < 0) {
    verdict.reasons.push_back("node table unavailable");
  } else {
    bool online = false;
    for (int32_t i = 0; i < count && !online; ++i) online = nodes[i].online == 1;
    if (!online) verdict.reasons.push_back("no node online");
  }
  if (metrics::RecorderFailing().Value() != 0) verdict.reasons.push_back("recorder failing");
  return verdict;
}

void ServiceChecks::WriteNodeFigures(metrics::TextWriter& writer) const {
  std::vector<NodeEntry> nodes(kMaxNodes);
  const int32_t count = manager_.GetNodesStatus(nodes.data(), kMaxNodes);
  // With no nodes, or a table that cannot be read, not even the family headers are written.
  if (count <= 0) return;
  // A node listed twice is one node: its first entry speaks for it.
  std::vector<std::string> names;
  std::vector<int32_t> firsts;
  for (int32_t i = 0; i < count; ++i) {
    std::string name = NodeName(nodes[i]);
    bool seen = false;
    for (const std::string& other : names) seen = seen || other == name;
    // If a:1 is listed offline and then online, only the first entry is kept, and a:1 reports 0.
    if (seen) continue;
    names.push_back(std::move(name));
    firsts.push_back(i);
  }
  writer.Family("rovuzavevu_node_up", "1 while the node answers its health checks, else 0.",
                "gauge");
  for (size_t n = 0; n < names.size(); ++n) {
    writer.Sample("rovuzavevu_node_up", {{"node", names[n]}}, nodes[firsts[n]].online == 1 ? 1 : 0);
  }
  writer.Family("rovuzavevu_node_records",
                "Records of the node, as it last reported them and counted since.", "gauge");
  for (size_t n = 0; n < names.size(); ++n) {
    writer.Sample("rovuzavevu_node_records", {{"node", names[n]}},
                  static_cast<double>(nodes[firsts[n]].recordCount));
  }
}

void RunWatchdog(base::ServiceState* state, const ServiceChecks* checks) {
  const uint32_t intervalMs = platform::WatchdogPingIntervalMs();
  if (intervalMs == 0) return;
  // The manager's clock is real time: the interval is not scaled.
  while (!state->StopRequested()) {
    if (checks->Alive().ok()) platform::NotifyWatchdog();
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
}

}  // namespace service
