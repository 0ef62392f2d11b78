// NodeProtocol: the broker's side of the Node Service protocol, one per node.
//
// A SocketClient that keeps one TCP connection to its Node Service open across requests and
// reopens it when needed. Each request operation builds one framed request (the 138-byte
// NodeRequestHeader and its body), sends it, reads one response and returns 1 with the outputs,
// or 0 with a one-line error text in the caller's buffer (cleared first, at most size - 1
// characters). The connection stays open after a success and after a 255 answer and is closed
// after every other failure that follows its opening.
//
// Used by one thread at a time (the node's worker thread). The searches read the process-wide
// hit-score threshold; the four searches report invalid answers to the event log, Search also a
// missing one; SearchAgainstList writes trace lines to standard output.
#pragma once

#include <cstdint>
#include <memory>

#include "net/socket_client.h"
#include "nodeproto/node_messages.h"
#include "nodeproto/request_message.h"

namespace nodeproto {

// How an operation sends, waits and reports; one response; the outputs of a search. Defined
// where the operations are.
struct OperationStyle;
struct NodeResponse;
struct SearchOutputs;

// ReadResponse's result when the announced length exceeds kMaxResponseLength.
constexpr int32_t kResponseTooLong = -2;
// ReadResponse's result when the peer closed the connection in the middle of the message: what
// came in is not the answer the node meant (a score cut to its first digit would read as a hit).
constexpr int32_t kResponseCutShort = -3;

class NodeProtocol : public net::SocketClient {
 public:
  // The host text is copied, cut to 31 characters; no connection is opened yet.
  NodeProtocol(const char* host, uint16_t port);

  // Opens the connection unless it is open. On failure the buffer gets the socket's error text.
  bool OpenConnection(char* error, int16_t size);
  // Closes the connection if it is open; always true.
  bool CloseConnection();
  // Sends the length prefix and the message. When the prefix cannot be sent, closes, reopens once
  // (receive time-out 105,000 ms) and sends it again; a failed send of the message is final.
  bool SendRequest(const uint8_t* message, int32_t length);
  // Reads one response into *message (length + 1 bytes, zero-terminated). Returns the count of
  // message bytes read, 0 for no response, a negative value for a socket error, kResponseTooLong,
  // or kResponseCutShort when the peer closed the connection after part of the message and had
  // not sent the rest more than 7 seconds after the read began. *message is set only on a
  // positive result.
  int32_t ReadResponse(std::unique_ptr<uint8_t[]>* message);

  // flag: cleared first; 1 when the answer was 176.
  int32_t Enroll(const char* dId, const char* oId, const uint8_t* image, int32_t imageLength,
                 const EyePositions& eyes, uint8_t* flag, char* error, int16_t size);
  int32_t Verify(const char* dId, const char* oId, const uint8_t* image, int32_t imageLength,
                 const EyePositions& eyes, uint8_t* match, uint32_t* score, char* error,
                 int16_t size);
  int32_t Delete(const char* dId, const char* oId, char* error, int16_t size);
  // Search: on a HitCount outside 0..255 *hitCount is set to 0.
  int32_t Search(const char* dId, const uint8_t* image, int32_t imageLength,
                 const EyePositions& eyes, int32_t* hitCount, char* hitText, int32_t capacity,
                 char* error, int16_t size);
  int32_t HowMany(char* countText, int32_t capacity, char* error, int16_t size);
  int32_t Compare(const uint8_t* image1, int32_t length1, const EyePositions& eyes1,
                  const uint8_t* image2, int32_t length2, const EyePositions& eyes2,
                  uint32_t* score, char* error, int16_t size);
  int32_t SearchVariantA(const char* dId, const uint8_t* image, int32_t imageLength,
                         int32_t* hitCount, char* hitText, int32_t capacity, char* error,
                         int16_t size);
  int32_t SearchVariantB(const char* dId, const char* oId, const uint8_t* image,
                         int32_t imageLength, const EyePositions& eyes, int32_t* hitCount,
                         char* hitText, int32_t capacity, char* error, int16_t size);
  // A null list is sent as an empty one.
  int32_t SearchAgainstList(const char* dId, const char* objectFilterList, const uint8_t* image,
                            int32_t imageLength, const EyePositions& eyes, int32_t* hitCount,
                            char* hitText, int32_t capacity, char* error, int16_t size);

  bool IsConnectionOpen() const { return connectionOpen_; }
  const char* NodeHost() const { return nodeHost_; }
  uint16_t NodePort() const { return static_cast<uint16_t>(nodePort_); }

 private:
  int32_t Transact(const OperationStyle& style, const RequestHeaderFields& fields,
                   std::initializer_list<BodyPart> parts, NodeResponse* response, char* error,
                   int16_t size);
  int32_t Exchange(const OperationStyle& style, const uint8_t* message, int32_t length,
                   std::unique_ptr<uint8_t[]>* owned, NodeResponse* response, char* error,
                   int16_t size);
  int32_t ReadAnswer(const OperationStyle& style, NodeResponse* response, char* error,
                     int16_t size);
  int32_t RunSearch(const OperationStyle& style, const RequestHeaderFields& fields,
                    std::initializer_list<BodyPart> parts, const SearchOutputs& outputs,
                    char* error, int16_t size);
  int32_t AnswerSearch(const OperationStyle& style, const NodeResponse& response,
                       const SearchOutputs& outputs, char* error, int16_t size);
  int32_t FailWithNodeText(const OperationStyle& style, const NodeResponse& response, char* error,
                           int16_t size);
  int32_t FailInvalid(const OperationStyle& style, char* error, int16_t size);
  void CopySocketError(char* error, int16_t size) const;

  bool connectionOpen_ = false;
  char nodeHost_[32] = {};
  uint32_t nodePort_ = 0;
};

}  // namespace nodeproto
