// NodeRequest and NodeAnswer: one node operation as a value, and what came of it.
//
// A request is made once per client request and handed, by value, to every node that takes part:
// its images and filter list are SharedBytes, held once and never copied per node. A node's
// message is sent as its own small header followed by those shared bytes (scatter-gather), and a
// node lets go of its reference as soon as its operation ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nodeproto/node_messages.h"

namespace nodeproto {

// Bytes that many readers share and nobody changes. `data` may point into a larger block that it
// keeps alive (the client's received body), or own a copy of its own.
struct SharedBytes {
  std::shared_ptr<const uint8_t> data;  // null: no bytes
  int32_t length = 0;

  // A new block holding a copy of the bytes (tests, tools and the benchmark).
  static SharedBytes Copy(const void* bytes, size_t length);
  // length bytes at `at`, which lies inside `block`; the block lives as long as any reference.
  static SharedBytes Within(const std::shared_ptr<const uint8_t[]>& block, const uint8_t* at,
                            int32_t length);
  const uint8_t* get() const { return data.get(); }
};

struct NodeRequest {
  uint8_t code = 0;  // one of the request codes of node_messages.h
  std::string dId;   // sent cut to 49 characters
  std::string oId;
  EyePositions eyes{};
  EyePositions eyes2{};       // the second image of a compare
  SharedBytes image;          // the (first) image
  SharedBytes image2;         // the second image of a compare
  SharedBytes filterList;     // a list search: the O_ID list without its terminating zero
  uint32_t threshold = 1000;  // the hit-score threshold that Verify and the searches carry
};

// Why a node operation failed, one word each (the service's metrics count failures by it).
constexpr const char* kFailedInput = "input";                   // refused before it was sent
constexpr const char* kFailedConnect = "connect";               // no connection to the node
constexpr const char* kFailedSend = "send";                     // the request did not go out
constexpr const char* kFailedReceive = "receive";               // no answer within the time-out
constexpr const char* kFailedNoAnswer = "no_answer";            // the node closed the connection
constexpr const char* kFailedInvalidAnswer = "invalid_answer";  // an answer not of the protocol
constexpr const char* kFailedNodeError = "node_error";          // the node's own error answer
constexpr const char* kFailedBusy = "busy";                     // the node stayed claimed
constexpr const char* kFailedService = "service";               // memory or a thread of ours

// The longest failure text an answer carries.
constexpr size_t kAnswerTextMax = 255;

struct NodeAnswer {
  bool success = false;
  // A failure of the connection itself: it could not be opened, a send or receive failed or ran
  // out of time, or no whole answer came before the connection ended (an empty message counts as
  // none). An answer that the node gave, its error text or one that cannot be read, leaves it
  // false. (Beside success, where it takes no room of its own.)
  bool connectionFailed = false;
  std::string text;              // a failure: one line of at most kAnswerTextMax characters
  uint8_t flag = 0;              // Enroll: 1 for a 176 answer; Verify: the node's match byte
  uint32_t score = 0;            // Verify and Compare: the node's 32-bit score
  uint32_t count = 0;            // HowMany: the count text read as a signed decimal number
  int32_t hitCount = 0;          // the searches: the answer's HitCount (0..255)
  std::vector<SearchHit> hits;   // the searches: hitCount records, the ones the text lacked zero
  const char* reason = nullptr;  // a failure: one of the kFailed words above

  static NodeAnswer Failure(const char* text, const char* reason = kFailedService);
};

}  // namespace nodeproto
