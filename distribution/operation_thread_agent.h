// OperationThreadAgent: a handle on one node for one node operation of one request.
//
// It names the node by host and port and passes start, done and result calls on to the node's
// NodeOperationThread, which it looks up in the manager each time (FindOperationThread). A node
// without an object: a start does nothing, the done query answers true, the result is a failure
// with "No Operation Thread Object Available.".
//
// Before its first start the agent claims the node (NodeOperationThread::Claim) so that no other
// requester's operation overlaps its own; it gives the claim back when it has read the result or
// when it is destroyed. A claim that cannot be had within the node's bound makes the operation
// done at once with the failure kNodeBusyText, and the node is left untouched. Used by one
// thread: the one that created it.
#pragma once

#include <cstdint>

#include "distribution/node_operation_records.h"
#include "distribution/node_table.h"

class DistributionManager;
class NodeOperationThread;

constexpr const char* kNoOperationThreadText = "No Operation Thread Object Available.";

class OperationThreadAgent {
 public:
  OperationThreadAgent(DistributionManager* distributionManager, const char* host, uint16_t port);
  ~OperationThreadAgent();
  OperationThreadAgent(const OperationThreadAgent&) = delete;
  OperationThreadAgent& operator=(const OperationThreadAgent&) = delete;

  void StartEnroll(const char* dId, const char* oId, const uint8_t* image, int32_t imageLength,
                   const EyePositions& eyes);
  void StartEnroll(const char* dId, const char* oId, const uint8_t* image, int32_t imageLength);
  void StartVerify(const char* dId, const char* oId, const uint8_t* image, int32_t imageLength,
                   const EyePositions& eyes);
  void StartVerify(const char* dId, const char* oId, const uint8_t* image, int32_t imageLength);
  void StartDelete(const char* dId, const char* oId);
  void StartSearch(const char* dId, const uint8_t* image, int32_t imageLength,
                   const EyePositions& eyes);
  void StartHowMany();
  void StartCompare(const uint8_t* image1, int32_t length1, const EyePositions& eyes1,
                    const uint8_t* image2, int32_t length2, const EyePositions& eyes2);
  void StartSearchVariantA(const char* dId, const uint8_t* image, int32_t imageLength);
  void StartSearchVariantB(const char* dId, const char* oId, const uint8_t* image,
                           int32_t imageLength, const EyePositions& eyes);
  void StartSearchAgainstList(const char* dId, const char* objectFilterList, const uint8_t* image,
                              int32_t imageLength, const EyePositions& eyes);

  bool IsEnrollDone();
  bool IsVerifyDone();
  bool IsDeleteDone();
  bool IsSearchDone();
  bool IsHowManyDone();
  bool IsCompareDone();

  void GetEnrollResults(EnrollOutcome* outcome);
  void GetVerifyResults(VerifyOutcome* outcome);
  void GetDeleteResults(DeleteOutcome* outcome);
  void GetSearchResults(SearchOutcome* outcome);
  void GetHowManyResults(HowManyOutcome* outcome);
  void GetCompareResults(CompareOutcome* outcome);

 private:
  // The node's object when the agent may start on it (claimed), else null.
  NodeOperationThread* NodeForStart();
  void ReleaseClaim();
  bool IsDone(bool (NodeOperationThread::*query)() const);
  // Fills a failure for a node without an object or a node that stayed busy; true when it did.
  bool FailWithoutNode(NodeOperationThread* node, uint8_t* success, char* errorText);

  DistributionManager* distributionManager_;
  char host_[kNodeHostSize] = {};
  uint16_t port_ = 0;
  NodeOperationThread* claimed_ = nullptr;  // the node this agent holds a claim on
  bool busy_ = false;                       // the last start could not claim the node
};
