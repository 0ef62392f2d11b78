// Process-wide flags and settings shared by the service host, the listener, the supervisor, the
// health check and the node protocol. Each has one writer at a time; readers poll them.
#pragma once

#include <atomic>
#include <cstdint>

class DistributionManager;

namespace service {

// Set to 1 by the stop sequence, never cleared.
extern std::atomic<int32_t> g_stopRequested;
// 1 while the listener serves clients; the supervisor clears it when it carries out a stop.
extern std::atomic<int32_t> g_listenerActive;
// 1 while the listener is in its accept loop with a healthy socket.
extern std::atomic<uint8_t> g_accepting;
// Set by a listener that ended on a fault; cleared by the supervisor when it restarts one.
extern std::atomic<uint8_t> g_restartRequested;
// The hit-score threshold (1..1000) that node requests carry; set at every listener start.
extern std::atomic<uint32_t> g_hitScoreThreshold;
// The service's one distribution manager; created at start, never destroyed.
extern std::atomic<DistributionManager*> g_distributionManager;

}  // namespace service
