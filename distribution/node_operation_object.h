// NodeOperationObject: turns one client request into work on the Node Services and one answer.
//
// Each client connection owns one. Every operation asks the DistributionManager for the online
// nodes, fewest records first, runs the node operation on them through per-node agents, waits
// for them and combines their answers: compare and the enrolments try the nodes one at a time
// and stop at the first success; searches, verifications and the count run on every chosen node
// at once; delete runs on every chosen node in turn after a database check.
//
// Every operation returns true on success and takes, last, the caller's error buffer and its
// size: cleared on success, one zero-terminated text (cut to size - 1) on failure.
#pragma once

#include <cstdint>

#include "nodeproto/node_messages.h"

class DistributionManager;

using nodeproto::EyePositions;
using nodeproto::SearchHit;

class NodeOperationObject {
 public:
  explicit NodeOperationObject(DistributionManager* distributionManager);

  bool Enroll(const char* dId, const char* oId, const uint8_t* image, int32_t imageLength,
              char* error, int32_t size);
  bool EnrollWithEyes(const char* dId, const char* oId, const uint8_t* image, int32_t imageLength,
                      const EyePositions& eyes, char* error, int32_t size);
  // match: 0 or 1; score: the matching node's signed 16-bit score.
  bool Verify(const char* dId, const char* oId, const uint8_t* image, int32_t imageLength,
              uint8_t* match, int16_t* score, char* error, int32_t size);
  bool VerifyWithEyes(const char* dId, const char* oId, const uint8_t* image, int32_t imageLength,
                      const EyePositions& eyes, uint8_t* match, int16_t* score, char* error,
                      int32_t size);
  bool Delete(const char* dId, const char* oId, char* error, int32_t size);
  // The searches fill hits (room for maxHits records) and hitCount.
  bool Search(const char* dId, const uint8_t* image, int32_t imageLength, SearchHit* hits,
              int32_t maxHits, uint16_t* hitCount, char* error, int32_t size);
  bool SearchWithEyes(const char* dId, const uint8_t* image, int32_t imageLength,
                      const EyePositions& eyes, SearchHit* hits, int32_t maxHits,
                      uint16_t* hitCount, char* error, int32_t size);
  bool SearchVariantA(const char* dId, const uint8_t* image, int32_t imageLength, SearchHit* hits,
                      int32_t maxHits, uint16_t* hitCount, char* error, int32_t size);
  bool SearchVariantB(const char* dId, const char* oId, const uint8_t* image, int32_t imageLength,
                      SearchHit* hits, int32_t maxHits, uint16_t* hitCount, char* error,
                      int32_t size);
  bool SearchVariantBWithEyes(const char* dId, const char* oId, const uint8_t* image,
                              int32_t imageLength, const EyePositions& eyes, SearchHit* hits,
                              int32_t maxHits, uint16_t* hitCount, char* error, int32_t size);
  bool SearchAgainstList(const char* dId, const char* objectFilterList, const uint8_t* image,
                         int32_t imageLength, SearchHit* hits, int32_t maxHits, uint16_t* hitCount,
                         char* error, int32_t size);
  bool SearchAgainstListWithEyes(const char* dId, const char* objectFilterList,
                                 const uint8_t* image, int32_t imageLength,
                                 const EyePositions& eyes, SearchHit* hits, int32_t maxHits,
                                 uint16_t* hitCount, char* error, int32_t size);
  // count: the sum of the answering nodes' record counts.
  bool HowMany(uint32_t* count, char* error, int32_t size);
  // score: the first succeeding node's signed 16-bit score, sign-extended.
  bool Compare(const uint8_t* image1, int32_t length1, const EyePositions& eyes1,
               const uint8_t* image2, int32_t length2, const EyePositions& eyes2, int32_t* score,
               char* error, int32_t size);

 private:
  DistributionManager* distributionManager_;
};
