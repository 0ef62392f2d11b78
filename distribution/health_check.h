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
// each pass time, while the listener accepts clients (the service state says so). Between passes
// it probes each node that a client operation could not reach (the manager's ProbeRequests) as
// soon as it is handed over: the same probe, records and event under the processor mutex, without
// moving the cursor. It ends as soon as a stop is requested: its waits wake on the request.
#pragma once

#include "base/text.h"

namespace base {
class ServiceState;
}
namespace distribution {

class DistributionManager;

constexpr int kHealthCountdownAtStart = 60;
constexpr int kHealthCountdownAfterPass = 300;
constexpr unsigned kHealthStepMs = 1000;
constexpr unsigned kHealthPauseBetweenNodesMs = 250;

void HealthCheck(DistributionManager* manager);

// HealthCheck under the processor mutex: waits for any request or probe that holds it. False
// (nothing probed) when the mutex could not be had; *error says why.
bool HealthCheckInTurn(DistributionManager* manager, base::ErrorText* error);

// One HealthCheckInTurn per node of the table, one after another, without pauses: the first
// checks of a listener's start, which so never overlap a request still being served.
void HealthCheckEveryNode(DistributionManager* manager);

// Probes each node handed over in the manager's ProbeRequests, one after another, each under the
// processor mutex; a node whose turn could not be had is reported and held for the next call.
// Returns when none is held, or after one attempt at each when a turn failed.
void ProbeHandedOverNodes(DistributionManager* manager);

// The thread procedure; returns 0 when it ends.
int HealthCheckThread(DistributionManager* manager, base::ServiceState* state);

}  // namespace distribution
