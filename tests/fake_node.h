// FakeNode: a scriptable Node Service on loopback for tests of the node protocol and of the
// distribution. It listens on 127.0.0.1 (a free port), reads the framed requests that arrive on
// any of its connections and answers each one as the test scripted it: a given message, raw
// bytes, a delay, silence, a closed connection before or after part of an answer. It records
// every request with the number of the connection it came on and counts the connections.
//
// Which reply a request gets: the first reply queued for its request code (Push(code, reply)),
// else the first reply of the general queue (Push(reply)), else the standing reply for its code
// (SetStanding), else the default reply (SetDefault; at first a 255 answer "fake node: no reply
// scripted").
//
// Delays are service milliseconds, shortened by the time scale like every wait of the service.
// The destructor (or Stop) closes the listening socket and every connection and joins all threads
// of the node; several fake nodes can run at once. All members may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace testfixtures {

// One scripted reply to one request.
struct FakeReply {
  enum class Kind : uint8_t {
    kSend,     // put `wire` on the connection (after `delayMs`)
    kSilence,  // answer nothing, now or later, on this connection; keep it open
    kClose,    // close the connection without answering
  };

  Kind kind = Kind::kSend;
  std::vector<uint8_t> wire;    // the exact bytes to send, the length prefix included
  uint32_t delayMs = 0;         // service milliseconds to wait before acting
  size_t sendLimit = SIZE_MAX;  // send only the first sendLimit bytes of wire, then close
  bool closeAfter = false;      // close the connection once the bytes are out

  // A message framed with its 4-byte big-endian length.
  static FakeReply Message(const std::vector<uint8_t>& message);
  // Bytes sent exactly as given (no prefix added): for broken framing.
  static FakeReply Raw(const std::vector<uint8_t>& wire);
  // A response of the usual shape: the code, 137 zero bytes, then body.
  static FakeReply Code(uint8_t code, const std::vector<uint8_t>& body = {});
  // A message of one byte, the code alone.
  static FakeReply OneByte(uint8_t code);

  static FakeReply Enrolled(bool flagged = false);           // 170, or 176 when flagged
  static FakeReply Verified(uint8_t match, uint32_t score);  // 171
  static FakeReply Deleted();                                // 172
  // 173 with the count and the text followed by one zero byte.
  static FakeReply SearchResult(int32_t hitCount, const std::string& hitText);
  static FakeReply HowManyResult(const std::string& countText);  // 174, text and a zero
  static FakeReply CompareResult(uint32_t score);                // 175
  static FakeReply Error(const std::string& text);               // 255, the text without a zero
  static FakeReply Silence();
  static FakeReply Close();

  FakeReply& After(uint32_t milliseconds);
  FakeReply& CutAfter(size_t bytes);
  FakeReply& ThenClose();
};

// One request as it arrived.
struct ReceivedRequest {
  int connection = 0;         // 1 for the first accepted connection, 2 for the next, ...
  std::vector<uint8_t> wire;  // the length prefix and the message
  bool complete = false;      // false: the peer closed the connection in the middle of it

  // The message without its prefix (empty when not even the prefix came).
  std::vector<uint8_t> Message() const;
  uint8_t Code() const;  // byte 0 of the message, 0 when there is none
};

class FakeNode {
 public:
  FakeNode();
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  bool IsListening() const { return listener_ != platform::kInvalidSocket; }
  const char* Host() const { return "127.0.0.1"; }
  uint16_t Port() const { return port_; }

  void Push(const FakeReply& reply);
  void Push(uint8_t requestCode, const FakeReply& reply);
  void SetStanding(uint8_t requestCode, const FakeReply& reply);
  // A node that holds records: every search answered with the one hit ("D_ID,O_ID,score,"), every
  // count with the text.
  void AnswerSearchesAndCounts(const std::string& hit, const std::string& count);
  void SetDefault(const FakeReply& reply);
  // From now on, every connection (open or yet to come) takes at most `bytes` more bytes and then
  // stops reading: it stays open and takes nothing more, as a node does that hangs while a request
  // comes in.
  void StopReadingAfter(size_t bytes);

  std::vector<ReceivedRequest> Requests() const;
  size_t RequestCount() const;
  int AcceptedConnections() const;
  int ClosedConnections() const;  // connections that ended, on either side

  // Wait up to realMilliseconds (not scaled) for the counts; true when reached.
  bool WaitForRequests(size_t count, uint32_t realMilliseconds) const;
  bool WaitForClosedConnections(int count, uint32_t realMilliseconds) const;

  // Stops accepting, closes every connection and joins the node's threads. Idempotent.
  void Stop();

 private:
  struct Connection;

  void AcceptLoop();
  void Serve(Connection* connection);
  bool ReadNextRequest(Connection* connection, std::vector<uint8_t>* pending, uint8_t* requestCode);
  bool Act(Connection* connection, const FakeReply& reply);
  void DrainUntilClosed(Connection* connection, std::vector<uint8_t>* pending);
  int ReceiveSome(Connection* connection, std::vector<uint8_t>* pending);
  void RecordRequest(int connection, std::vector<uint8_t> wire, bool complete);
  FakeReply NextReply(uint8_t requestCode);
  bool WaitWhileRunning(uint32_t serviceMilliseconds);
  void EndConnection(Connection* connection);

  platform::SocketHandle listener_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
  bool stopping_ = false;  // guarded by mutex_
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::deque<FakeReply> queue_;
  std::map<uint8_t, std::deque<FakeReply>> queueByCode_;
  std::map<uint8_t, FakeReply> standing_;
  FakeReply default_;
  size_t newConnectionReadLimit_ = SIZE_MAX;
  std::vector<ReceivedRequest> requests_;
  int accepted_ = 0;
  int closed_ = 0;
};

}  // namespace testfixtures
