// The node health check: keeps the node table true to the Node Services.
//
// HealthCheck probes one node, the one at the manager's health cursor, with a HowMany request: a
// node that answers becomes online with the count it reported (database status 0); a node that
// does not becomes offline (database status 1, fault -1 "Node down.", the event-log error
// "Node %s is DOWN."). The cursor then moves on, except when the lock to record an answer could
// not be had: the next call probes the same node again.
//
// HealthCheckThread runs a pass of HealthCheck calls, one per node, each under the processor
// mutex and followed by a 250 ms pause, 59 seconds after it starts and then 300 seconds after
// each pass time, while the listener accepts clients. It reaches the manager through
// service::g_distributionManager and ends within about a second of a stop request.
#pragma once

class DistributionManager;

constexpr int kHealthCountdownAtStart = 60;
constexpr int kHealthCountdownAfterPass = 300;
constexpr unsigned kHealthStepMs = 1000;
constexpr unsigned kHealthPauseBetweenNodesMs = 250;
constexpr unsigned kHealthPollMs = 10;
constexpr int kHealthErrorSize = 126;

void HealthCheck(DistributionManager* manager);

// The thread procedure; returns 0 when it ends.
int HealthCheckThread();
