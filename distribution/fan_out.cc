#include "distribution/fan_out.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/search_trace.h"
#include "distribution/distribution_manager.h"
#include "distribution/node_table.h"
#include "distribution/node_worker.h"
#include "metrics/service_metrics.h"

namespace distribution {

namespace {

using nodeproto::NodeAnswer;
using nodeproto::NodeRequest;

constexpr size_t kTextMax = nodeproto::kAnswerTextMax;

// One node's part of an operation: its claim while it runs, and its operation.
struct NodeCall {
  NodeWorker::Claim claim;
  std::shared_ptr<NodeOperation> operation;
};

// Where a node's operation runs: on the node's worker thread while the caller goes on, or on
// the calling thread, which would only wait for the worker meanwhile.
enum class RunsOn : uint8_t { kWorker, kCaller };

// Claims the node and runs the request on it as where says: started on its worker, or run to its
// end here. A node without a worker, or one that stays claimed elsewhere, is done at once with
// its failure.
NodeCall StartOn(DistributionManager* manager, const char* host, uint16_t port,
                 const NodeRequest& request, const std::shared_ptr<CompletionSignal>& signal,
                 RunsOn where) {
  NodeCall call;
  NodeWorker* worker = manager != nullptr ? manager->FindWorker(host, port) : nullptr;
  if (worker != nullptr) call.claim = worker->TakeClaim();
  if (call.claim && where == RunsOn::kWorker) {
    call.operation = worker->Start(request, signal);
    return call;
  }
  call.operation = std::make_shared<NodeOperation>(nullptr);  // done before anybody waits
  if (call.claim) {
    call.operation->Finish(worker->Run(request));
  } else {
    call.operation->Finish(
        worker == nullptr ? NodeAnswer::Failure(kNoOperationThreadText, nodeproto::kFailedService)
                          : NodeAnswer::Failure(kNodeBusyText, nodeproto::kFailedBusy));
  }
  return call;
}

// Counts a failed node operation by node and reason in the service's metrics.
void CountFailure(const char* host, uint16_t port, const NodeAnswer& answer) {
  if (answer.success) return;
  char node[kNodeHostSize + 8];
  snprintf(node, sizeof node, "%.*s:%u", static_cast<int>(kNodeHostSize - 1), host,
           static_cast<unsigned>(port));
  metrics::NodeFailures(node, answer.reason != nullptr ? answer.reason : nodeproto::kFailedService)
      .Add();
}

// The chosen nodes of one operation and their calls.
class FanOut {
 public:
  FanOut(DistributionManager* manager, const NodeRequest& request, uint32_t pollMs)
      : manager_(manager), request_(request), pollMs_(pollMs) {}

  // The online nodes, fewest records first. False with the text of the failure.
  bool Select(const char* allocationText, std::string* error) {
    const int32_t tableNodes = manager_ != nullptr ? manager_->GetNodeCount() : 0;
    if (tableNodes < 1) {
      *error = kNoMatchingNodesText;
      return false;
    }
    try {
      selection_.resize(static_cast<size_t>(tableNodes));
    } catch (const std::bad_alloc&) {
      *error = allocationText;
      return false;
    }
    const int32_t chosen = manager_->SelectNodes(selection_.data(), tableNodes);
    if (chosen < 1) {
      *error = kNoMatchingNodesText;
      return false;
    }
    selection_.resize(static_cast<size_t>(chosen));
    calls_.resize(selection_.size());
    return true;
  }

  size_t chosen() const { return selection_.size(); }
  const NodeSelection& node(size_t i) const { return selection_[i]; }

  // Starts node i on its worker thread.
  void Start(size_t i) {
    calls_[i] = StartOn(manager_, selection_[i].host, selection_[i].port, request_, signal_,
                        RunsOn::kWorker);
  }
  // Runs node i on the calling thread: done when this returns.
  void RunHere(size_t i) {
    calls_[i] = StartOn(manager_, selection_[i].host, selection_[i].port, request_, signal_,
                        RunsOn::kCaller);
  }

  bool IsDone(size_t i) const { return calls_[i].operation->IsDone(); }

  // Waits until every chosen node is done.
  void WaitForAll() {
    for (;;) {
      bool done = true;
      for (size_t n = 0; n < chosen() && done; ++n) done = IsDone(n);
      if (done) return;
      signal_->Wait(pollMs_);
    }
  }

  // The answer of node i; its claim goes back. A node whose connection failed is handed to the
  // health check, which probes it once this request has been answered.
  NodeAnswer Take(size_t i) {
    NodeAnswer answer = calls_[i].operation->TakeAnswer();
    calls_[i].claim.Release();
    CountFailure(selection_[i].host, selection_[i].port, answer);
    if (answer.connectionFailed) manager_->probeRequests().Add(selection_[i]);
    return answer;
  }

 private:
  DistributionManager* manager_;
  const NodeRequest& request_;
  uint32_t pollMs_;
  std::shared_ptr<CompletionSignal> signal_ = std::make_shared<CompletionSignal>();
  std::vector<NodeSelection> selection_;
  std::vector<NodeCall> calls_;
};

OperationResult Failed(std::string text) {
  OperationResult result;
  result.error = std::move(text);
  return result;
}

// kFirstSuccess: the nodes one at a time; the first that succeeds ends the operation.
OperationResult FirstSuccess(DistributionManager* manager, FanOut& nodes,
                             const OperationRule& rule) {
  OperationResult result;
  for (size_t i = 0; i < nodes.chosen(); ++i) {
    if (rule.counting == EnrolCounting::kEveryTriedNode) manager->CountEnrollment(nodes.node(i));
    nodes.RunHere(i);
    NodeAnswer answer = nodes.Take(i);
    if (answer.success) {
      if (rule.counting == EnrolCounting::kAcceptingNode && answer.flag == 0) {
        manager->CountEnrollment(nodes.node(i));
      }
      result.success = true;
      result.error.clear();
      result.score = static_cast<int16_t>(answer.score & 0xFFFF);
      return result;
    }
    result.error = answer.text;
  }
  return result;
}

// kOneAfterAnother: every node in turn, each answer read as soon as it is there, which keeps a
// node claimed no longer than its own operation.
std::vector<NodeAnswer> OneAfterAnother(FanOut& nodes) {
  std::vector<NodeAnswer> answers;
  for (size_t i = 0; i < nodes.chosen(); ++i) {
    nodes.RunHere(i);
    answers.push_back(nodes.Take(i));
  }
  return answers;
}

// kAllAtOnce: every node but the first started on its worker, then the first run here, then the
// wait for the others.
std::vector<NodeAnswer> AllAtOnce(FanOut& nodes) {
  for (size_t i = 1; i < nodes.chosen(); ++i) nodes.Start(i);
  nodes.RunHere(0);
  nodes.WaitForAll();
  std::vector<NodeAnswer> answers;
  for (size_t i = 0; i < nodes.chosen(); ++i) answers.push_back(nodes.Take(i));
  return answers;
}

OperationResult FirstMatch(const std::vector<NodeAnswer>& answers) {
  OperationResult result;
  for (const NodeAnswer& answer : answers) {
    if (!answer.success) {
      result.error = answer.text;
      continue;
    }
    result.success = true;
    if (answer.flag >= 1) {
      result.match = 1;
      result.verifyScore = static_cast<int16_t>(answer.score & 0xFFFF);
      break;
    }
  }
  if (result.success) result.error.clear();
  return result;
}

// kCountSum and kAnySuccess: a success unless every node failed; the last failure's text.
OperationResult AnySuccess(const std::vector<NodeAnswer>& answers) {
  OperationResult result;
  size_t failures = 0;
  for (const NodeAnswer& answer : answers) {
    if (answer.success) {
      result.count += answer.count;
    } else {
      ++failures;
      result.error = answer.text;
    }
  }
  result.success = failures < answers.size();
  if (result.success) result.error.clear();
  return result;
}

// The search trace lines of reading one node's search answer: two at its start, the hit count
// and an end line when the node answered, and the closing line.
void TraceSearchAnswer(const NodeAnswer& answer) {
  base::SearchTrace("OperationThreadAgent::GetSearchResults() start");
  base::SearchTrace("NodeOperationThread::GetSearchResults() start.");
  if (answer.success) {
    base::SearchTrace("NodeOperationThread::GetSearchResults() >hitCount = %d", answer.hitCount);
    base::SearchTrace("NodeOperationThread::GetSearchResults() end.");
  }
  base::SearchTrace("OperationThreadAgent::GetSearchResults() end");
}

// kSearchHits: every node's outcome is recorded; the hits of the nodes that answered are merged,
// highest score first (stable: selection order, then each node's order), at most
// nodeproto::kMaxHits.
OperationResult SearchHits(DistributionManager* manager, FanOut& nodes,
                           const std::vector<NodeAnswer>& answers) {
  OperationResult result;
  std::vector<SearchHit> merged;
  size_t failures = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    const NodeAnswer& answer = answers[i];
    const NodeSelection& node = nodes.node(i);
    TraceSearchAnswer(answer);
    if (answer.success) {
      manager->store().NodeFault(node.host, node.port, 0, "");
      merged.insert(merged.end(), answer.hits.begin(), answer.hits.end());
    } else {
      manager->store().NodeFault(node.host, node.port, -1, answer.text.c_str());
      ++failures;
      result.error = answer.text;
    }
  }
  if (failures < nodes.chosen()) {
    std::stable_sort(merged.begin(), merged.end(),
                     [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
    if (merged.size() > nodeproto::kMaxHits) merged.resize(nodeproto::kMaxHits);
    result.hits = std::move(merged);
  }
  const int32_t tableNodes = manager->GetNodeCount();
  const auto chosen = static_cast<int32_t>(nodes.chosen());
  if (!result.hits.empty() || (failures == 0 && chosen >= tableNodes)) {
    result.success = true;
    result.error.clear();
    return result;
  }
  if (failures == 0) {
    char text[kTextMax + 1];
    snprintf(text, sizeof text,
             "No matches found.  But, only %d of the %d matching nodes were online.", chosen,
             tableNodes);
    result.error = text;
  }
  return result;
}

OperationResult Run(DistributionManager* manager, const NodeRequest& request,
                    const OperationRule& rule) {
  if (rule.asksDatabaseFirst && manager != nullptr &&
      !manager->store().RecordMayExist(request.dId.c_str(), request.oId.c_str())) {
    OperationResult unknown;
    unknown.success = true;
    return unknown;
  }
  FanOut nodes(manager, request, rule.pollMs);
  std::string error;
  if (!nodes.Select(rule.selectionAllocationText, &error)) return Failed(error);
  switch (rule.policy) {
    case FanOutPolicy::kFirstSuccess:
      return FirstSuccess(manager, nodes, rule);
    case FanOutPolicy::kOneAfterAnother:
      return AnySuccess(OneAfterAnother(nodes));
    case FanOutPolicy::kAllAtOnce:
      break;
  }
  std::vector<NodeAnswer> answers = AllAtOnce(nodes);
  if (rule.traceName != nullptr) base::SearchTrace("%s getting results", rule.traceName);
  switch (rule.merge) {
    case Merge::kFirstMatch:
      return FirstMatch(answers);
    case Merge::kSearchHits:
      return SearchHits(manager, nodes, answers);
    default:
      return AnySuccess(answers);
  }
}

}  // namespace

OperationResult RunOperation(DistributionManager* manager, const NodeRequest& request,
                             const OperationRule& rule) {
  if (rule.traceName != nullptr) base::SearchTrace("%s start", rule.traceName);
  OperationResult result;
  try {
    result = Run(manager, request, rule);
  } catch (const std::bad_alloc&) {
    result = Failed(kAllocationFailureText);
  }
  if (rule.traceName != nullptr) base::SearchTrace("%s done", rule.traceName);
  return result;
}

NodeAnswer RunOnNode(DistributionManager* manager, const char* host, uint16_t port,
                     const NodeRequest& request) {
  // The health check's thread calls this: an allocation that fails is the node's failure, never an
  // exception that would end the thread (and the process) with the processor mutex held.
  try {
    NodeCall call = StartOn(manager, host, port, request, nullptr, RunsOn::kCaller);
    NodeAnswer answer = call.operation->TakeAnswer();
    CountFailure(host, port, answer);
    return answer;
  } catch (const std::bad_alloc&) {
    return NodeAnswer::Failure(kAllocationFailureText);
  }
}

}  // namespace distribution
