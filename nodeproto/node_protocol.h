// NodeProtocol: the broker's side of the Node Service protocol, one per node.
//
// A SocketClient that keeps one TCP connection to its Node Service open across requests and
// reopens it when needed. Execute runs one NodeRequest: it checks the inputs of the request's
// code, sends one framed request (the 138-byte NodeRequestHeader, then the request's shared
// images and list, scatter-gather), reads one response and decodes it by the code's row of one
// table (the answer codes it accepts, its least lengths, time-outs and texts). A failure carries a
// one-line text of at most 255 characters. The connection stays open after a success and after a
// 255 answer and is closed after every other failure that follows its opening.
//
// Sends and receives of an operation share its time-out: a node that stops reading in the middle
// of a request fails the send when the operation's receive time-out has passed, like a node that
// does not answer.
//
// Used by one thread at a time (the node's worker). The searches and Verify carry the request's
// hit-score threshold; the four searches report invalid answers to the event log, Search also a
// missing one; SearchAgainstList writes search trace lines (base/search_trace.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/socket_client.h"
#include "nodeproto/node_messages.h"
#include "nodeproto/node_request.h"
#include "nodeproto/response_frame.h"

namespace nodeproto {

// The size of the buffer a search answer's hit text is read into (at most one less character),
// and that of a HowMany answer's count text.
constexpr int32_t kHitTextCapacity = 92160;
constexpr int32_t kCountTextCapacity = 511;

// What the layers above say of an operation of this code ("Enroll", "Search", ...): the word
// that begins their own texts. Null for a code that names no node operation.
const char* OperationName(uint8_t code);

// What an operation makes of the response read for it: the answer, whether the connection stays
// open, and the text of the error event that the response calls for (empty for none).
struct DecodedResponse {
  NodeAnswer answer;
  bool keepConnection = true;
  std::string event;
};

// Decodes the response to a request of `requestCode` by the code's row, as Execute does after
// its read. `read` is what ReadResponse returned, but for a socket error: the count of the
// message's bytes at `message`, 0 (no response), kResponseTooLong or kResponseCutShort. Needs no
// connection and writes nothing: Execute closes the connection, writes the event and the trace
// lines.
DecodedResponse DecodeResponse(uint8_t requestCode, int32_t read, const uint8_t* message);

class NodeProtocol : public net::SocketClient {
 public:
  // Keeps the whole host name; no connection is opened yet.
  NodeProtocol(std::string host, uint16_t port);

  // Runs one request. A code that names no node operation fails with "Invalid operation code.".
  NodeAnswer Execute(const NodeRequest& request);

  // Opens the connection unless it is open. On failure *error gets the socket's error text.
  bool OpenConnection(std::string* error);
  // Closes the connection if it is open; always true.
  bool CloseConnection();
  // Sends the length prefix and the message within kReceiveTimeoutMs. When not even the prefix
  // could be sent, closes, reopens once (receive time-out 105,000 ms) and sends again; a failure
  // after that, or after part of the message went out, is final.
  bool SendRequest(const uint8_t* message, int32_t length);
  // Reads one response from the connection with nodeproto::ReadResponse into *message (length + 1
  // bytes, zero-terminated). Returns the count of message bytes read, 0 for no response, a
  // negative value for a socket error, kResponseTooLong, or kResponseCutShort when the peer closed
  // the connection after part of the message and had not sent the rest more than 7 seconds after
  // the read began. *message is set only on a positive result.
  int32_t ReadResponse(std::unique_ptr<uint8_t[]>* message);

  bool IsConnectionOpen() const { return connectionOpen_; }
  const std::string& NodeHost() const { return nodeHost_; }
  uint16_t NodePort() const { return nodePort_; }

 private:
  struct Exchange;
  class ConnectionSource;
  bool SendParts(const platform::SendPart* parts, int count, uint32_t timeoutMs);
  bool Transact(Exchange& exchange);
  std::string SocketErrorText() const;

  bool connectionOpen_ = false;
  std::string nodeHost_;
  uint16_t nodePort_ = 0;
};

}  // namespace nodeproto
