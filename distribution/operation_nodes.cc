/*
 * Builds the working data of one operation. Select gets the manager's node count and fills a
 * selection array, CreateAgents makes one agent per chosen node, and the destructor frees the
 * agents and both arrays whichever step failed. Select must run first, because CreateAgents sizes
 * its array from tableNodes_ and NewAgent reads selection_.
 */
#include "distribution/operation_nodes.h"

#include <new>

#include "net/bounded_text.h"

void PutErrorText(char* error, int32_t size, const char* text) {
  net::CopyBoundedText(error, size, text);
}

void ClearErrorText(char* error, int32_t size) {
  net::CopyBoundedText(error, size, "");
}

OperationNodes::~OperationNodes() {
  if (agents_ != nullptr) {
    for (int32_t i = 0; i < tableNodes_; ++i) delete agents_[i];
    delete[] agents_;
  }
  delete[] selection_;
}

bool OperationNodes::Select(char* error, int32_t size, const char* allocationText) {
  tableNodes_ = manager_ != nullptr ? manager_->GetNodeCount() : 0;
  if (tableNodes_ < 1) {
    PutErrorText(error, size, kNoMatchingNodesText);
    return false;
  }
  selection_ = new (std::nothrow) NodeSelection[tableNodes_];
  if (selection_ == nullptr) {
    PutErrorText(error, size, allocationText);
    return false;
  }
  chosen_ = manager_->SelectNodes(selection_, tableNodes_);
  if (chosen_ < 1) {
    // A negative count is stored as 0, so the agent loops and WaitForAll then run no iterations.
    chosen_ = 0;
    PutErrorText(error, size, kNoMatchingNodesText);
    return false;
  }
  return true;
}

bool OperationNodes::CreateAgents(char* error, int32_t size) {
  // The trailing () sets every slot to null, so the destructor can delete all tableNodes_ slots
  // even when the loop below stopped early or chosen_ is below tableNodes_.
  agents_ = new (std::nothrow) OperationThreadAgent*[tableNodes_]();
  if (agents_ == nullptr) {
    PutErrorText(error, size, kAllocationFailureText);
    return false;
  }
  for (int32_t i = 0; i < chosen_; ++i) {
    agents_[i] = NewAgent(i);
    if (agents_[i] == nullptr) {
      PutErrorText(error, size, kAllocationFailureText);
      return false;
    }
  }
  return true;
}

OperationThreadAgent* OperationNodes::NewAgent(int32_t i) const {
  return new (std::nothrow) OperationThreadAgent(manager_, selection_[i].host, selection_[i].port);
}
