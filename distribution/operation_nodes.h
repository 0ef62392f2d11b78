// The working data of one NodeOperationObject operation: the node selection and the agents.
// Allocated for the call and released, agents deleted, when the object ends, on every path.
#pragma once

#include <cstdint>

#include "distribution/distribution_manager.h"
#include "distribution/node_table.h"
#include "distribution/operation_thread_agent.h"
#include "platform/clock.h"

constexpr const char* kNoMatchingNodesText = "No Matching Nodes Available";
// The two spellings are the system's own: "reuqest" for Compare and the enrolments, "reguest"
// for every other operation and for an agent that cannot be created.
constexpr const char* kAllocationFailureText = "Error allocating memory for the reguest.";
constexpr const char* kFirstSuccessAllocationFailureText =
    "Error allocating memory for the reuqest.";

// Poll intervals of the operations, service milliseconds.
constexpr uint32_t kSearchPollMs = 10;
constexpr uint32_t kEnrollDeletePollMs = 100;
constexpr uint32_t kVerifyCountComparePollMs = 500;

// Clears the caller's error buffer and writes text into it, cut to size - 1 characters.
void PutErrorText(char* error, int32_t size, const char* text);
void ClearErrorText(char* error, int32_t size);

class OperationNodes {
 public:
  explicit OperationNodes(DistributionManager* manager) : manager_(manager) {}
  ~OperationNodes();
  OperationNodes(const OperationNodes&) = delete;
  OperationNodes& operator=(const OperationNodes&) = delete;

  // The common opening: the table's node count, a selection array of that many slots, the
  // selection itself. False with "No Matching Nodes Available" or allocationText in the buffer.
  bool Select(char* error, int32_t size, const char* allocationText);
  // One agent per chosen node in an array of one slot per table node. False with
  // "Error allocating memory for the reguest." when the array or an agent cannot be had.
  bool CreateAgents(char* error, int32_t size);
  // A new agent for chosen node i, owned by the caller; null when it cannot be allocated.
  OperationThreadAgent* NewAgent(int32_t i) const;

  // Polls until every agent's operation is done: counts the done ones, sleeps pollMs, again.
  template <typename IsDone>
  void WaitForAll(IsDone isDone, uint32_t pollMs) const {
    for (;;) {
      int32_t done = 0;
      for (int32_t i = 0; i < chosen_; ++i) done += isDone(*agents_[i]) ? 1 : 0;
      if (done == chosen_) return;
      platform::Sleep(pollMs);
    }
  }

  int32_t chosen() const { return chosen_; }
  int32_t tableNodes() const { return tableNodes_; }
  const NodeSelection& node(int32_t i) const { return selection_[i]; }
  OperationThreadAgent& agent(int32_t i) const { return *agents_[i]; }
  DistributionManager* manager() const { return manager_; }

 private:
  DistributionManager* manager_;
  int32_t tableNodes_ = 0;
  NodeSelection* selection_ = nullptr;
  int32_t chosen_ = 0;
  OperationThreadAgent** agents_ = nullptr;
};
