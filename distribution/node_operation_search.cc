// NodeOperationObject: the six searches. Each starts its node search on every chosen node at
// once, waits for all, records every node's outcome in the database, merges the hits of the
// nodes that answered (highest score first, stable), and keeps at most the caller's maximum.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "db/statements.h"
#include "distribution/node_operation_object.h"
#include "distribution/operation_nodes.h"

namespace {

// One search request as the client gave it; the fields a kind does not use stay null.
struct SearchRequest {
  // The code chooses the agent start in StartSearchOn, where any code other than the three named
  // ones goes to the list search. The pointers are only read during RunSearch.
  uint32_t code = 0;
  const char* dId = nullptr;
  const char* oId = nullptr;
  const char* objectFilterList = nullptr;
  const uint8_t* image = nullptr;
  int32_t imageLength = 0;
  EyePositions eyes;
  const char* traceName = nullptr;  // SearchAgainstListWithEyes traces its steps
};

// hits may be null, in which case no hit is copied and only the count is reset. A negative maxHits
// counts as 0. hitCount must be writable, since RunSearch writes it before anything else.
struct SearchOutputs {
  SearchHit* hits;
  int32_t maxHits;
  uint16_t* hitCount;
};

// CompareHitScore: the higher score first, as signed 32-bit numbers.
bool CompareHitScore(const SearchHit& a, const SearchHit& b) {
  // It must stay a strict ordering for stable_sort: equal scores compare false both ways and keep
  // their merge order.
  return a.score > b.score;
}

// Variant A gets no eye positions, variant B adds the O_ID, and the list search adds the object
// filter list.
void StartSearchOn(OperationThreadAgent& agent, const SearchRequest& request) {
  switch (request.code) {
    case nodeproto::kSearchRequest:
      agent.StartSearch(request.dId, request.image, request.imageLength, request.eyes);
      break;
    case nodeproto::kSearchVariantARequest:
      agent.StartSearchVariantA(request.dId, request.image, request.imageLength);
      break;
    case nodeproto::kSearchVariantBRequest:
      agent.StartSearchVariantB(request.dId, request.oId, request.image, request.imageLength,
                                request.eyes);
      break;
    default:
      agent.StartSearchAgainstList(request.dId, request.objectFilterList, request.image,
                                   request.imageLength, request.eyes);
      break;
  }
}

// The hits of the nodes that answered, in selection order, each node's in its own order.
class MergeList {
 public:
  // Room for a full 255-hit answer from every chosen node, e.g. 3 nodes give 765 slots. Append
  // cannot overrun while it runs at most once per node. With nothrow a failed allocation leaves
  // hits_ null, which allocated() reports.
  explicit MergeList(int32_t nodes)
      : hits_(new (std::nothrow) SearchHit[static_cast<size_t>(nodes) * kMaxSearchHits]) {}
  bool allocated() const { return hits_ != nullptr; }
  void Append(const SearchOutcome& outcome) {
    // A negative HitCount adds nothing, and one above 255 adds only the 255 hits an outcome holds.
    const int32_t count = std::clamp(outcome.hitCount, 0, kMaxSearchHits);
    std::copy(outcome.hits, outcome.hits + count, hits_.get() + count_);
    count_ += count;
  }
  // Sorts by score and copies at most maxHits to the caller; returns how many it copied.
  int32_t CopyBest(SearchHit* out, int32_t maxHits) {
    // Because the sort is stable, among equal scores the earlier node in selection order comes
    // first, and each node's own order is kept.
    std::stable_sort(hits_.get(), hits_.get() + count_, CompareHitScore);
    // maxHits is never negative here because RunSearch clamps it; an empty list copies 0.
    const int32_t copied = std::min(count_, maxHits);
    std::copy(hits_.get(), hits_.get() + copied, out);
    return copied;
  }

 private:
  std::unique_ptr<SearchHit[]> hits_;
  int32_t count_ = 0;
};

// Reads every node's result in selection order, records its outcome, and collects the hits.
// Returns the number of nodes that failed; the last failing node's text is in the buffer.
int32_t CollectResults(const OperationNodes& nodes, SearchOutcome* outcome, MergeList* merged,
                       char* error, int32_t size) {
  // One outcome record serves every node. GetSearchResults resets it on each call, so nothing from
  // the previous node carries into the next.
  int32_t failures = 0;
  for (int32_t i = 0; i < nodes.chosen(); ++i) {
    const NodeSelection& node = nodes.node(i);
    nodes.agent(i).GetSearchResults(outcome);
    if (outcome->success) {
      // A node that answered has its fault cleared in the database; a failing one is marked -1
      // with its own text.
      db::UpdateNodeFault(node.host, node.port, 0, "");
      merged->Append(*outcome);
    } else {
      db::UpdateNodeFault(node.host, node.port, -1, outcome->errorText);
      ++failures;
      PutErrorText(error, size, outcome->errorText);
    }
  }
  return failures;
}

bool RunSearch(DistributionManager* manager, const SearchRequest& request,
               const SearchOutputs& outputs, char* error, int32_t size) {
  // The outputs are reset before any early return. Every failure therefore leaves a zero count
  // and, when hits is given, maxHits empty hits.
  ClearErrorText(error, size);
  const int32_t maxHits = std::max(outputs.maxHits, 0);
  if (outputs.hits != nullptr) std::fill(outputs.hits, outputs.hits + maxHits, SearchHit{});
  *outputs.hitCount = 0;
  OperationNodes nodes(manager);
  // A failed selection or agent creation returns with the hit count still 0.
  if (!nodes.Select(error, size, kAllocationFailureText)) return false;
  if (!nodes.CreateAgents(error, size)) return false;
  MergeList merged(nodes.chosen());
  // The merge list and the outcome record (26 KB) are had before any node is asked.
  std::unique_ptr<SearchOutcome> outcome(new (std::nothrow) SearchOutcome);
  if (!merged.allocated() || outcome == nullptr) {
    PutErrorText(error, size, kAllocationFailureText);
    return false;
  }
  // Every chosen node is started before any wait, so the nodes search at the same time.
  for (int32_t i = 0; i < nodes.chosen(); ++i) StartSearchOn(nodes.agent(i), request);
  // Results are read only after every agent reports its search done.
  nodes.WaitForAll([](OperationThreadAgent& agent) { return agent.IsSearchDone(); }, kSearchPollMs);
  if (request.traceName != nullptr) printf("%s getting results", request.traceName);
  const int32_t failures = CollectResults(nodes, outcome.get(), &merged, error, size);
  // Hits are merged out only when at least one node answered; with none, the count stays 0.
  if (failures < nodes.chosen() && outputs.hits != nullptr) {
    *outputs.hitCount = static_cast<uint16_t>(merged.CopyBest(outputs.hits, maxHits));
  }
  // Success needs at least one hit, or no failed node plus a selection covering every node the
  // manager knows. Example: 4 known, 3 chosen, all answer with no hits; 3 < 4, so the search fails
  // with the text below. Any hit wins even when other nodes failed, and their text is cleared.
  if (*outputs.hitCount >= 1 || (failures == 0 && nodes.chosen() >= manager->GetNodeCount())) {
    ClearErrorText(error, size);
    return true;
  }
  // When a node failed, the buffer already holds error text from CollectResults and is left as it
  // is.
  if (failures == 0) {
    char text[kOperationTextSize];
    snprintf(text, sizeof text,
             "No matches found.  But, only %d of the %d matching nodes were online.",
             nodes.chosen(), manager->GetNodeCount());
    PutErrorText(error, size, text);
  }
  return false;
}

}  // namespace

// Searches with default EyePositions through SearchWithEyes.
bool NodeOperationObject::Search(const char* dId, const uint8_t* image, int32_t imageLength,
                                 SearchHit* hits, int32_t maxHits, uint16_t* hitCount, char* error,
                                 int32_t size) {
  return SearchWithEyes(dId, image, imageLength, EyePositions{}, hits, maxHits, hitCount, error,
                        size);
}

// Fills only what the plain search sends; O_ID and the list stay null.
bool NodeOperationObject::SearchWithEyes(const char* dId, const uint8_t* image, int32_t imageLength,
                                         const EyePositions& eyes, SearchHit* hits, int32_t maxHits,
                                         uint16_t* hitCount, char* error, int32_t size) {
  SearchRequest request;
  request.code = nodeproto::kSearchRequest;
  request.dId = dId;
  request.image = image;
  request.imageLength = imageLength;
  request.eyes = eyes;
  return RunSearch(distributionManager_, request, {hits, maxHits, hitCount}, error, size);
}

// Variant A sends no eye positions, so request.eyes keeps its default.
bool NodeOperationObject::SearchVariantA(const char* dId, const uint8_t* image, int32_t imageLength,
                                         SearchHit* hits, int32_t maxHits, uint16_t* hitCount,
                                         char* error, int32_t size) {
  SearchRequest request;
  request.code = nodeproto::kSearchVariantARequest;
  request.dId = dId;
  request.image = image;
  request.imageLength = imageLength;
  return RunSearch(distributionManager_, request, {hits, maxHits, hitCount}, error, size);
}

// Delegates with default EyePositions.
bool NodeOperationObject::SearchVariantB(const char* dId, const char* oId, const uint8_t* image,
                                         int32_t imageLength, SearchHit* hits, int32_t maxHits,
                                         uint16_t* hitCount, char* error, int32_t size) {
  return SearchVariantBWithEyes(dId, oId, image, imageLength, EyePositions{}, hits, maxHits,
                                hitCount, error, size);
}

// The only search that sends an O_ID along with the image.
bool NodeOperationObject::SearchVariantBWithEyes(const char* dId, const char* oId,
                                                 const uint8_t* image, int32_t imageLength,
                                                 const EyePositions& eyes, SearchHit* hits,
                                                 int32_t maxHits, uint16_t* hitCount, char* error,
                                                 int32_t size) {
  SearchRequest request;
  request.code = nodeproto::kSearchVariantBRequest;
  request.dId = dId;
  request.oId = oId;
  request.image = image;
  request.imageLength = imageLength;
  request.eyes = eyes;
  return RunSearch(distributionManager_, request, {hits, maxHits, hitCount}, error, size);
}

// Delegates with default EyePositions, so the tracing of the eyes version applies here too.
bool NodeOperationObject::SearchAgainstList(const char* dId, const char* objectFilterList,
                                            const uint8_t* image, int32_t imageLength,
                                            SearchHit* hits, int32_t maxHits, uint16_t* hitCount,
                                            char* error, int32_t size) {
  return SearchAgainstListWithEyes(dId, objectFilterList, image, imageLength, EyePositions{}, hits,
                                   maxHits, hitCount, error, size);
}

// Prints start and done lines to stdout around RunSearch. Its trace name makes RunSearch print one
// more line before results are collected; the other searches print nothing there.
bool NodeOperationObject::SearchAgainstListWithEyes(const char* dId, const char* objectFilterList,
                                                    const uint8_t* image, int32_t imageLength,
                                                    const EyePositions& eyes, SearchHit* hits,
                                                    int32_t maxHits, uint16_t* hitCount,
                                                    char* error, int32_t size) {
  constexpr const char* kTraceName = "NodeOperationObject::SearchAgainstListWithEyes()";
  printf("\n%s start", kTraceName);
  SearchRequest request;
  request.code = nodeproto::kSearchAgainstListRequest;
  request.dId = dId;
  request.objectFilterList = objectFilterList;
  request.image = image;
  request.imageLength = imageLength;
  request.eyes = eyes;
  request.traceName = kTraceName;
  bool succeeded = RunSearch(distributionManager_, request, {hits, maxHits, hitCount}, error, size);
  printf("\n%s done", kTraceName);
  return succeeded;
}
