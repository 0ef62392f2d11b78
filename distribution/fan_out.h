// The fan-out: one client request as work on the Node Services and one result.
//
// RunOperation asks the DistributionManager for the online nodes (fewest records first), runs the
// NodeRequest on them by the rule's policy and merges their answers by the rule's merge:
//
//   policy          how the nodes are asked
//   kAllAtOnce      every chosen node at once; the answers are read in selection order once all
//                   are done (searches, verify, count)
//   kFirstSuccess   one node after another, until one succeeds (enrolments, compare)
//   kOneAfterAnother every chosen node in turn, each read as soon as it is done (delete)
//
// The waits are woken by the nodes' completion; a rule's poll interval is only the longest pause
// between two looks. Each node is claimed for its operation (no two operations overlap on one
// node), and its claim is given back as soon as its answer has been read.
//
// A node whose connection failed (NodeAnswer::connectionFailed) is handed to the health check
// (ProbeRequests), which probes it as soon as it gets the processor mutex, so right after this
// request has been answered; the fan-out itself never marks a node.
//
// Failures carry one line of at most 255 characters. Nothing here waits for the processor mutex:
// the caller holds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nodeproto/node_messages.h"
#include "nodeproto/node_request.h"

namespace distribution {

class DistributionManager;

using nodeproto::EyePositions;
using nodeproto::SearchHit;

constexpr const char* kNoMatchingNodesText = "No Matching Nodes Available";
// The two spellings are the system's own: "reuqest" for a selection of compare and the
// enrolments, "reguest" for every other operation and for everything after the selection.
constexpr const char* kAllocationFailureText = "Error allocating memory for the reguest.";
constexpr const char* kFirstSuccessAllocationFailureText =
    "Error allocating memory for the reuqest.";
constexpr const char* kNoOperationThreadText = "No Operation Thread Object Available.";

// Poll intervals of the operations, service milliseconds: upper bounds between looks.
constexpr uint32_t kSearchPollMs = 10;
constexpr uint32_t kEnrollDeletePollMs = 100;
constexpr uint32_t kVerifyCountComparePollMs = 500;

enum class FanOutPolicy : uint8_t { kAllAtOnce, kFirstSuccess, kOneAfterAnother };

enum class Merge : uint8_t {
  kFirstSuccess,  // the first node that succeeds gives the result (its score, sign-extended)
  kFirstMatch,    // verify: success when any node answered; the first match in selection order
  kCountSum,      // count: the sum of the answering nodes; fails only when every node failed
  kAnySuccess,    // delete: fails only when every node failed
  kSearchHits,    // searches: every node recorded in the database, hits merged best first
};

// Which nodes an enrolment counts in the table.
enum class EnrolCounting : uint8_t {
  kNone,
  kEveryTriedNode,  // each node before it is tried
  kAcceptingNode,   // only the node that enrolled, and only when it did not answer flagged
};

struct OperationRule {
  FanOutPolicy policy = FanOutPolicy::kAllAtOnce;
  uint32_t pollMs = kSearchPollMs;
  Merge merge = Merge::kSearchHits;
  EnrolCounting counting = EnrolCounting::kNone;
  const char* selectionAllocationText = kAllocationFailureText;
  bool asksDatabaseFirst = false;   // delete: a record the database does not know is done at once
  const char* traceName = nullptr;  // set: search trace lines of the steps (base/search_trace.h)
};

struct OperationResult {
  bool success = false;
  std::string error;            // a failure: one line of at most 255 characters
  uint8_t match = 0;            // verify: 0 or 1
  int16_t verifyScore = 0;      // verify: the matching node's score, its low 16 bits
  int32_t score = 0;            // compare: the node's low 16 bits, sign-extended
  uint32_t count = 0;           // count: the sum
  std::vector<SearchHit> hits;  // searches: best first, at most nodeproto::kMaxHits
};

OperationResult RunOperation(DistributionManager* manager, const nodeproto::NodeRequest& request,
                             const OperationRule& rule);

// Runs one request on one node, on the calling thread, and returns its answer: claim, operation,
// answer. The health check's probe.
nodeproto::NodeAnswer RunOnNode(DistributionManager* manager, const char* host, uint16_t port,
                                const nodeproto::NodeRequest& request);

}  // namespace distribution
