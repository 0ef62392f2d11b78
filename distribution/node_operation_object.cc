// NodeOperationObject: the enrolments, compare, verification, count and delete. The searches are
// in node_operation_search.cc.
#include "distribution/node_operation_object.h"

#include <memory>

#include "db/statements.h"
#include "distribution/operation_nodes.h"

namespace {

// First success: tries the chosen nodes in order and stops at the first one that enrols.
// countBeforeTry (Enroll) counts every node before it is tried; otherwise (EnrollWithEyes) only
// the accepting node is counted, and only when it did not answer with its flagged response.
bool EnrollOnFirstNode(DistributionManager* manager, const char* dId, const char* oId,
                       const uint8_t* image, int32_t imageLength, const EyePositions* eyes,
                       bool countBeforeTry, char* error, int32_t size) {
  // The buffer starts empty and each failing node overwrites it rather than appending, so after
  // the loop it holds the text of the last node tried.
  ClearErrorText(error, size);
  OperationNodes nodes(manager);
  // Select fills the list of chosen nodes in selection order or writes the given text and fails.
  // The first-success operations pass a different failure text from the fan-out ones.
  if (!nodes.Select(error, size, kFirstSuccessAllocationFailureText)) return false;
  for (int32_t i = 0; i < nodes.chosen(); ++i) {
    // Enroll raises a node's count before trying it, so a node that rejects the record is counted
    // too. With counts 1, 2, 3 where the first two fail and the third accepts, the counts become
    // 2, 3, 4.
    if (countBeforeTry) manager->CountEnrollment(nodes.node(i));
    // The agent is created just before its node is tried and is destroyed at the end of the
    // iteration. A null agent ends the whole operation and does not move on to the next node.
    std::unique_ptr<OperationThreadAgent> agent(nodes.NewAgent(i));
    if (agent == nullptr) {
      PutErrorText(error, size, kAllocationFailureText);
      return false;
    }
    if (eyes != nullptr) {
      agent->StartEnroll(dId, oId, image, imageLength, *eyes);
    } else {
      agent->StartEnroll(dId, oId, image, imageLength);
    }
    while (!agent->IsEnrollDone()) platform::Sleep(kEnrollDeletePollMs);
    EnrollOutcome outcome;
    agent->GetEnrollResults(&outcome);
    // Returning here means later nodes are never contacted.
    if (outcome.success) {
      // EnrollWithEyes counts the accepting node alone, and not at all when enrollFlag is
      // non-zero. A flagged answer leaves every count unchanged.
      if (!countBeforeTry && outcome.enrollFlag == 0) manager->CountEnrollment(nodes.node(i));
      // A success wipes the texts left by nodes that failed before it.
      ClearErrorText(error, size);
      return true;
    }
    PutErrorText(error, size, outcome.errorText);
  }
  return false;
}

// All at once: starts on every chosen node, waits for all, then reads the results in order.
template <typename Start, typename IsDone>
bool StartOnAllAndWait(OperationNodes& nodes, Start start, IsDone isDone, uint32_t pollMs,
                       char* error, int32_t size) {
  // Every agent is created before any is started. If creation fails, no node has been asked
  // anything. The return value says nothing about the nodes' outcomes, which the caller reads
  // afterwards.
  if (!nodes.Select(error, size, kAllocationFailureText)) return false;
  if (!nodes.CreateAgents(error, size)) return false;
  for (int32_t i = 0; i < nodes.chosen(); ++i) start(nodes.agent(i));
  nodes.WaitForAll(isDone, pollMs);
  return true;
}

// Results are read in selection order and the first match wins, even when a later node reports a
// higher score. With matches scoring 77 and then 99, the answer is 77.
bool VerifyOnAllNodes(DistributionManager* manager, const char* dId, const char* oId,
                      const uint8_t* image, int32_t imageLength, const EyePositions* eyes,
                      uint8_t* match, int16_t* score, char* error, int32_t size) {
  // The outputs are reset first, so every failure, and every success without a match, leaves match
  // 0 and score 0.
  ClearErrorText(error, size);
  *match = 0;
  *score = 0;
  OperationNodes nodes(manager);
  auto start = [&](OperationThreadAgent& agent) {
    if (eyes != nullptr) {
      agent.StartVerify(dId, oId, image, imageLength, *eyes);
    } else {
      agent.StartVerify(dId, oId, image, imageLength);
    }
  };
  auto isDone = [](OperationThreadAgent& agent) { return agent.IsVerifyDone(); };
  if (!StartOnAllAndWait(nodes, start, isDone, kVerifyCountComparePollMs, error, size)) {
    return false;
  }
  // A node that answers without a match still counts, so the call succeeds with match 0. It fails
  // only when no chosen node succeeded, leaving the last failing node's text.
  bool answered = false;
  for (int32_t i = 0; i < nodes.chosen(); ++i) {
    VerifyOutcome outcome;
    nodes.agent(i).GetVerifyResults(&outcome);
    if (!outcome.success) {
      PutErrorText(error, size, outcome.errorText);
      continue;
    }
    answered = true;
    if (outcome.match) {
      *match = 1;
      *score = static_cast<int16_t>(outcome.score);
      break;
    }
  }
  if (answered) ClearErrorText(error, size);
  return answered;
}

}  // namespace

// Keeps the manager pointer only. Each operation builds its own OperationNodes from it, so no
// selection is held between calls.
NodeOperationObject::NodeOperationObject(DistributionManager* distributionManager)
    : distributionManager_(distributionManager) {}

bool NodeOperationObject::Enroll(const char* dId, const char* oId, const uint8_t* image,
                                 int32_t imageLength, char* error, int32_t size) {
  // A null eyes pointer selects the StartEnroll overload without eyes. True makes every tried node
  // counted before its try.
  return EnrollOnFirstNode(distributionManager_, dId, oId, image, imageLength, nullptr, true, error,
                           size);
}

bool NodeOperationObject::EnrollWithEyes(const char* dId, const char* oId, const uint8_t* image,
                                         int32_t imageLength, const EyePositions& eyes, char* error,
                                         int32_t size) {
  // Passing false counts only the accepting node and skips a flagged answer.
  return EnrollOnFirstNode(distributionManager_, dId, oId, image, imageLength, &eyes, false, error,
                           size);
}

bool NodeOperationObject::Verify(const char* dId, const char* oId, const uint8_t* image,
                                 int32_t imageLength, uint8_t* match, int16_t* score, char* error,
                                 int32_t size) {
  // Null eyes selects the StartVerify overload without eyes.
  return VerifyOnAllNodes(distributionManager_, dId, oId, image, imageLength, nullptr, match, score,
                          error, size);
}

bool NodeOperationObject::VerifyWithEyes(const char* dId, const char* oId, const uint8_t* image,
                                         int32_t imageLength, const EyePositions& eyes,
                                         uint8_t* match, int16_t* score, char* error,
                                         int32_t size) {
  return VerifyOnAllNodes(distributionManager_, dId, oId, image, imageLength, &eyes, match, score,
                          error, size);
}

bool NodeOperationObject::HowMany(uint32_t* count, char* error, int32_t size) {
  ClearErrorText(error, size);
  *count = 0;
  OperationNodes nodes(distributionManager_);
  auto start = [](OperationThreadAgent& agent) { agent.StartHowMany(); };
  auto isDone = [](OperationThreadAgent& agent) { return agent.IsHowManyDone(); };
  if (!StartOnAllAndWait(nodes, start, isDone, kVerifyCountComparePollMs, error, size)) {
    return false;
  }
  // Failed nodes add nothing, so the count sums only the nodes that answered.
  int32_t failures = 0;
  for (int32_t i = 0; i < nodes.chosen(); ++i) {
    HowManyOutcome outcome;
    nodes.agent(i).GetHowManyResults(&outcome);
    if (outcome.success) {
      *count += outcome.recordCount;
    } else {
      ++failures;
      PutErrorText(error, size, outcome.errorText);
    }
  }
  // Fails only when every chosen node failed. With answers 10 and 20 and a failing third node, the
  // result is true with a count of 30. Zero chosen nodes also gives false.
  if (failures >= nodes.chosen()) return false;
  ClearErrorText(error, size);
  return true;
}

// The database is asked first: a record it does not know is not sent to any node. Then the
// nodes, one after another; each node's result is read as soon as it is done, which keeps the
// node claimed no longer than its own operation.
bool NodeOperationObject::Delete(const char* dId, const char* oId, char* error, int32_t size) {
  ClearErrorText(error, size);
  // An unknown record returns true with a cleared buffer and no node is contacted. A known record
  // must reach node selection, which can fail.
  if (!db::LookupBucketNo(dId, oId)) return true;
  OperationNodes nodes(distributionManager_);
  if (!nodes.Select(error, size, kAllocationFailureText)) return false;
  if (!nodes.CreateAgents(error, size)) return false;
  int32_t failures = 0;
  for (int32_t i = 0; i < nodes.chosen(); ++i) {
    OperationThreadAgent& agent = nodes.agent(i);
    // Starting and waiting per node means the next node is asked only after this one answered.
    agent.StartDelete(dId, oId);
    while (!agent.IsDeleteDone()) platform::Sleep(kEnrollDeletePollMs);
    DeleteOutcome outcome;
    agent.GetDeleteResults(&outcome);
    if (!outcome.success) {
      ++failures;
      PutErrorText(error, size, outcome.errorText);
    }
  }
  // Same rule as the count: the call fails only if all nodes failed, and the last failure's text
  // remains.
  if (failures >= nodes.chosen()) return false;
  ClearErrorText(error, size);
  return true;
}

bool NodeOperationObject::Compare(const uint8_t* image1, int32_t length1, const EyePositions& eyes1,
                                  const uint8_t* image2, int32_t length2, const EyePositions& eyes2,
                                  int32_t* score, char* error, int32_t size) {
  ClearErrorText(error, size);
  *score = 0;
  OperationNodes nodes(distributionManager_);
  // Same first-success pattern as the enrolments, but with no counting.
  if (!nodes.Select(error, size, kFirstSuccessAllocationFailureText)) return false;
  for (int32_t i = 0; i < nodes.chosen(); ++i) {
    std::unique_ptr<OperationThreadAgent> agent(nodes.NewAgent(i));
    if (agent == nullptr) {
      PutErrorText(error, size, kAllocationFailureText);
      return false;
    }
    agent->StartCompare(image1, length1, eyes1, image2, length2, eyes2);
    while (!agent->IsCompareDone()) platform::Sleep(kVerifyCountComparePollMs);
    CompareOutcome outcome;
    agent->GetCompareResults(&outcome);
    // A node score of 0xFFFFFFFB keeps its low 16 bits, 0xFFFB. That is -5 as an int16_t, and it
    // widens to -5 in *score.
    if (outcome.success) {
      *score = static_cast<int16_t>(outcome.score);  // the node's 16-bit score, sign-extended
      ClearErrorText(error, size);
      return true;
    }
    PutErrorText(error, size, outcome.errorText);
  }
  return false;
}
