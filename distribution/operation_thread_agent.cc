/*
 * Ties one node, named by host and port, to the manager's operation thread for it. Each Start call
 * looks up that thread, claims it and forwards the request with host and port. The done queries
 * and the Get results calls look the thread up again. A claim is held from a successful Start
 * until the results are read or the agent is destroyed. When the thread is missing or its claim
 * fails, the done query answers true at once and the results call reports failure with a fixed
 * text instead of forwarding.
 */
#include "distribution/operation_thread_agent.h"

#include <cstdio>
#include <cstring>

#include "distribution/distribution_manager.h"
#include "distribution/node_operation_thread.h"

OperationThreadAgent::OperationThreadAgent(DistributionManager* distributionManager,
                                           const char* host, uint16_t port)
    : distributionManager_(distributionManager), port_(port) {
  // At most sizeof host_ - 1 characters are copied, so the copy never writes the last byte; a null
  // host leaves host_ as initialised.
  if (host != nullptr) strncpy(host_, host, sizeof host_ - 1);
}

OperationThreadAgent::~OperationThreadAgent() {
  // Gives back a claim still held, as when a Start ran but its results were never read.
  ReleaseClaim();
}

// Forgets the thread after releasing it, so a second call does nothing and no thread is released
// twice.
void OperationThreadAgent::ReleaseClaim() {
  if (claimed_ == nullptr) return;
  claimed_->Release();
  claimed_ = nullptr;
}

// Returns the thread only when this agent holds its claim. It returns null when no thread exists,
// leaving busy_ as it was, or when Claim fails, setting busy_; the Start methods then send
// nothing.
NodeOperationThread* OperationThreadAgent::NodeForStart() {
  NodeOperationThread* node = distributionManager_->FindOperationThread(host_, port_);
  if (node == nullptr) return nullptr;
  // Cleared before claiming, so a failure from an earlier Start no longer marks the agent busy.
  busy_ = false;
  // A repeated Start on the same thread keeps the existing claim instead of claiming again; a
  // claim on any other thread is released first.
  if (claimed_ == node) return node;
  ReleaseClaim();
  if (!node->Claim()) {
    busy_ = true;
    return nullptr;
  }
  claimed_ = node;
  return node;
}

// Returns true when the results must not be forwarded: the thread is missing or the last Start
// found it busy. Success is then set to 0, and the text goes into the zeroed buffer, cut to
// kOperationTextSize - 1 characters so it stays terminated. A missing thread gives
// kNoOperationThreadText; a found but busy one gives kNodeBusyText. A false return leaves the
// outcome untouched.
bool OperationThreadAgent::FailWithoutNode(NodeOperationThread* node, uint8_t* success,
                                           char* errorText) {
  if (node != nullptr && !busy_) return false;
  *success = 0;
  memset(errorText, 0, kOperationTextSize);
  strncpy(errorText, node == nullptr ? kNoOperationThreadText : kNodeBusyText,
          kOperationTextSize - 1);
  return true;
}

// Each Start overload differs only in the request it forwards. When NodeForStart yields null
// nothing is sent, and the matching done query later answers true.
void OperationThreadAgent::StartEnroll(const char* dId, const char* oId, const uint8_t* image,
                                       int32_t imageLength, const EyePositions& eyes) {
  if (NodeOperationThread* node = NodeForStart()) {
    node->StartEnroll(host_, port_, dId, oId, image, imageLength, eyes);
  }
}

void OperationThreadAgent::StartEnroll(const char* dId, const char* oId, const uint8_t* image,
                                       int32_t imageLength) {
  if (NodeOperationThread* node = NodeForStart()) {
    node->StartEnroll(host_, port_, dId, oId, image, imageLength);
  }
}

void OperationThreadAgent::StartVerify(const char* dId, const char* oId, const uint8_t* image,
                                       int32_t imageLength, const EyePositions& eyes) {
  if (NodeOperationThread* node = NodeForStart()) {
    node->StartVerify(host_, port_, dId, oId, image, imageLength, eyes);
  }
}

void OperationThreadAgent::StartVerify(const char* dId, const char* oId, const uint8_t* image,
                                       int32_t imageLength) {
  if (NodeOperationThread* node = NodeForStart()) {
    node->StartVerify(host_, port_, dId, oId, image, imageLength);
  }
}

void OperationThreadAgent::StartDelete(const char* dId, const char* oId) {
  if (NodeOperationThread* node = NodeForStart()) node->StartDelete(host_, port_, dId, oId);
}

void OperationThreadAgent::StartSearch(const char* dId, const uint8_t* image, int32_t imageLength,
                                       const EyePositions& eyes) {
  if (NodeOperationThread* node = NodeForStart()) {
    node->StartSearch(host_, port_, dId, image, imageLength, eyes);
  }
}

void OperationThreadAgent::StartHowMany() {
  if (NodeOperationThread* node = NodeForStart()) node->StartHowMany(host_, port_);
}

void OperationThreadAgent::StartCompare(const uint8_t* image1, int32_t length1,
                                        const EyePositions& eyes1, const uint8_t* image2,
                                        int32_t length2, const EyePositions& eyes2) {
  if (NodeOperationThread* node = NodeForStart()) {
    node->StartCompare(host_, port_, image1, length1, eyes1, image2, length2, eyes2);
  }
}

void OperationThreadAgent::StartSearchVariantA(const char* dId, const uint8_t* image,
                                               int32_t imageLength) {
  if (NodeOperationThread* node = NodeForStart()) {
    node->StartSearchVariantA(host_, port_, dId, image, imageLength);
  }
}

void OperationThreadAgent::StartSearchVariantB(const char* dId, const char* oId,
                                               const uint8_t* image, int32_t imageLength,
                                               const EyePositions& eyes) {
  if (NodeOperationThread* node = NodeForStart()) {
    node->StartSearchVariantB(host_, port_, dId, oId, image, imageLength, eyes);
  }
}

void OperationThreadAgent::StartSearchAgainstList(const char* dId, const char* objectFilterList,
                                                  const uint8_t* image, int32_t imageLength,
                                                  const EyePositions& eyes) {
  if (NodeOperationThread* node = NodeForStart()) {
    node->StartSearchAgainstList(host_, port_, dId, objectFilterList, image, imageLength, eyes);
  }
}

// The done queries: true at once for a node without an object or one that stayed busy.
bool OperationThreadAgent::IsDone(bool (NodeOperationThread::*query)() const) {
  // The thread is looked up again on every poll, so one that vanishes while the operation runs
  // ends the wait instead of being polled.
  NodeOperationThread* node = distributionManager_->FindOperationThread(host_, port_);
  return node == nullptr || busy_ || (node->*query)();
}

bool OperationThreadAgent::IsEnrollDone() {
  return IsDone(&NodeOperationThread::IsEnrollDone);
}
bool OperationThreadAgent::IsVerifyDone() {
  return IsDone(&NodeOperationThread::IsVerifyDone);
}
bool OperationThreadAgent::IsDeleteDone() {
  return IsDone(&NodeOperationThread::IsDeleteDone);
}
bool OperationThreadAgent::IsSearchDone() {
  return IsDone(&NodeOperationThread::IsSearchDone);
}
bool OperationThreadAgent::IsHowManyDone() {
  return IsDone(&NodeOperationThread::IsHowManyDone);
}
bool OperationThreadAgent::IsCompareDone() {
  return IsDone(&NodeOperationThread::IsCompareDone);
}

// Reads the outcome while this agent still holds the claim, then drops it so the thread can be
// claimed for another operation. Every Get results method keeps this order.
void OperationThreadAgent::GetEnrollResults(EnrollOutcome* outcome) {
  NodeOperationThread* node = distributionManager_->FindOperationThread(host_, port_);
  if (FailWithoutNode(node, &outcome->success, outcome->errorText)) return;
  node->GetEnrollResults(outcome);
  ReleaseClaim();
}

void OperationThreadAgent::GetVerifyResults(VerifyOutcome* outcome) {
  NodeOperationThread* node = distributionManager_->FindOperationThread(host_, port_);
  if (FailWithoutNode(node, &outcome->success, outcome->errorText)) return;
  node->GetVerifyResults(outcome);
  ReleaseClaim();
}

void OperationThreadAgent::GetDeleteResults(DeleteOutcome* outcome) {
  NodeOperationThread* node = distributionManager_->FindOperationThread(host_, port_);
  if (FailWithoutNode(node, &outcome->success, outcome->errorText)) return;
  node->GetDeleteResults(outcome);
  ReleaseClaim();
}

void OperationThreadAgent::GetSearchResults(SearchOutcome* outcome) {
  // Traces entry and exit on standard output. Its single exit lets the end trace print on the
  // failure path too.
  printf("\nOperationThreadAgent::GetSearchResults() start");
  NodeOperationThread* node = distributionManager_->FindOperationThread(host_, port_);
  if (!FailWithoutNode(node, &outcome->success, outcome->errorText)) {
    node->GetSearchResults(outcome);
    ReleaseClaim();
  }
  printf("\nOperationThreadAgent::GetSearchResults() end");
}

void OperationThreadAgent::GetHowManyResults(HowManyOutcome* outcome) {
  NodeOperationThread* node = distributionManager_->FindOperationThread(host_, port_);
  if (FailWithoutNode(node, &outcome->success, outcome->errorText)) return;
  node->GetHowManyResults(outcome);
  ReleaseClaim();
}

void OperationThreadAgent::GetCompareResults(CompareOutcome* outcome) {
  NodeOperationThread* node = distributionManager_->FindOperationThread(host_, port_);
  if (FailWithoutNode(node, &outcome->success, outcome->errorText)) return;
  node->GetCompareResults(outcome);
  ReleaseClaim();
}
