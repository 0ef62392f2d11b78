/*
 * Serves the node protocol over TCP, with one detached thread per connection. Every message is a
 * 4-byte big-endian length followed by that many bytes. Each one goes to HandleRequest, and the
 * answer goes back in the same framing with one log line. The accept loop and all connection
 * threads share a State held by shared_ptr, so the gallery, engine and record table stay alive
 * even if NodeServer is destroyed first. Stopping is cooperative: RequestStop sets a flag, which
 * each thread sees within one receive timeout. WaitUntilStopped waits for the thread counter to
 * reach zero. Start must succeed before port() means anything.
 */
#include "tools/node-service/node_server.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "net/socket_error_table.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "tools/node-service/byte_order.h"
#include "tools/node-service/node_log.h"
#include "tools/node-service/request_handler.h"

namespace nodeservice {

using platform::SocketHandle;

// threads counts the accept loop plus every connection thread and is what WaitUntilStopped waits
// on. connections counts only the connection threads and is used for the kMaxConnections limit.
struct NodeServer::State {
  std::shared_ptr<Gallery> gallery;
  std::shared_ptr<FaceEngine> faces;
  std::shared_ptr<RecordTable> records;
  SocketHandle listener = platform::kInvalidSocket;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> threads{0};  // the accept loop and the connections
  std::atomic<int> connections{0};
};

namespace {

using State = NodeServer::State;

// Blocking calls wake up this often to look at the stop flag.
constexpr uint32_t kAcceptPollMs = 200;
constexpr uint32_t kReceivePollMs = 1000;
// Number of consecutive receive timeouts allowed inside a message before the connection counts as
// stalled. Each timeout lasts kReceivePollMs, so this gives about kStallLimitMs of silence.
constexpr uint32_t kStallRounds = kStallLimitMs / kReceivePollMs;
constexpr int kWouldBlock = 10035;  // an accept whose poll time ran out
// Caps each receive and send at 1 MiB, so the size always fits the int the socket calls take.
constexpr int kReceiveChunk = 1 << 20;

enum class ReadResult { kDone, kClosed, kFailed, kStalled, kStopped };

std::string SocketErrorText(const char* context) {
  char text[256];
  net::FormatSocketError(text, sizeof text, context, 0);
  return text;
}

std::string AddressText(uint32_t address) {
  uint8_t bytes[4];
  memcpy(bytes, &address, sizeof bytes);  // network byte order: the first byte comes first
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

// Reads exactly length bytes. While waiting for the first byte of a message, a quiet connection
// is normal and only the stop flag ends the wait; inside a message, silence is bounded.
ReadResult ReadExactly(const State& state, SocketHandle socket, uint8_t* buffer, size_t length,
                       bool messageStart) {
  // quietRounds is reset whenever data arrives, so the stall limit measures continuous silence,
  // not the total time of the message.
  size_t done = 0;
  uint32_t quietRounds = 0;
  while (done < length) {
    int wanted = static_cast<int>(std::min<size_t>(length - done, kReceiveChunk));
    int received = platform::SocketReceive(socket, buffer + done, wanted);
    if (received > 0) {
      done += static_cast<size_t>(received);
      quietRounds = 0;
      continue;
    }
    // A return of 0 means the peer closed the connection. Any error other than the receive timeout
    // also ends the read. Only a close or error before any byte of a prefix is an ordinary
    // kClosed.
    if (received == 0 || platform::SocketLastError() != platform::kWsaConnectionTimedOut) {
      // Between messages the peer may go away; inside one that breaks the request.
      return done == 0 && messageStart ? ReadResult::kClosed : ReadResult::kFailed;
    }
    // Between messages, a timeout only checks the stop flag, so an idle connection is kept as long
    // as the service runs. Inside a message, including the first byte of the body, each timeout
    // counts toward kStalled.
    if (messageStart && done == 0) {
      if (state.stopping) return ReadResult::kStopped;
    } else if (++quietRounds >= kStallRounds) {
      return ReadResult::kStalled;
    }
  }
  return ReadResult::kDone;
}

bool SendAll(SocketHandle socket, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int sent = platform::SocketSend(
        socket, bytes.data() + done,
        static_cast<int>(std::min<size_t>(bytes.size() - done, kReceiveChunk)));
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// Frames the answer like a request and sends length and body as one buffer.
bool SendResponse(SocketHandle socket, const std::string& response) {
  std::string framed(4, '\0');
  base::WriteBe32(reinterpret_cast<uint8_t*>(framed.data()),
                  static_cast<uint32_t>(response.size()));
  return SendAll(socket, framed + response);
}

void LogRequest(const std::string& peer, const RequestSummary& summary, int64_t milliseconds,
                bool sent) {
  // A code below 0 is logged as "?". All texts from the peer pass through Printable, so control
  // bytes cannot break the one-line-per-event log.
  std::string code = summary.code < 0 ? "?" : std::to_string(summary.code);
  LogLine("request " + code + " D_ID \"" + Printable(summary.dId) + "\" O_ID \"" +
          Printable(summary.oId) + "\" from " + peer + " -> " + std::to_string(summary.answer) +
          " " + Printable(summary.detail) + " (" + std::to_string(milliseconds) + " ms)" +
          (sent ? "" : ", answer not delivered: " + SocketErrorText("Send")));
}

const char* ReadFailureText(ReadResult result) {
  switch (result) {
    case ReadResult::kStalled:
      return "the peer stopped sending in the middle of a message";
    case ReadResult::kFailed:
      return "the connection broke in the middle of a message";
    default:
      return nullptr;  // closed between messages or stopping: nothing to report
  }
}

// Reads, answers and logs one request. False when the connection should end.
bool ServeOneRequest(State& state, SocketHandle socket, const std::string& peer) {
  uint8_t prefix[4];
  ReadResult result = ReadExactly(state, socket, prefix, sizeof prefix, true);
  if (result == ReadResult::kDone) {
    uint32_t length = base::ReadBe32(prefix);
    // The length is checked before any allocation, so a hostile prefix cannot make the server
    // reserve a huge buffer. A length of 0 gives an empty message, and ReadExactly returns kDone
    // for it at once.
    if (length > kMaxMessageBytes) {
      LogLine("closing the connection from " + peer + ": it announced a message of " +
              std::to_string(length) + " bytes, more than " + std::to_string(kMaxMessageBytes));
      return false;
    }
    std::vector<uint8_t> message(length);
    result = ReadExactly(state, socket, message.data(), length, false);
    if (result == ReadResult::kDone) {
      // Time is measured from a complete message to the end of the send, so the logged time does
      // not include waiting for the client to send.
      auto start = std::chrono::steady_clock::now();
      RequestSummary summary;
      std::string response = HandleRequest(message.data(), length, *state.gallery,
                                           state.records.get(), *state.faces, &summary);
      bool sent = SendResponse(socket, response);
      auto elapsed = std::chrono::steady_clock::now() - start;
      LogRequest(peer, summary,
                 std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), sent);
      return sent && !state.stopping;
    }
  }
  if (const char* text = ReadFailureText(result)) {
    LogLine("closing the connection from " + peer + ": " + text);
  }
  return false;
}

// The receive timeout makes every blocking read wake every kReceivePollMs to look at the stop
// flag. The counters are decremented only after the socket is closed, so WaitUntilStopped
// returning true means every connection is shut.
void ServeConnection(std::shared_ptr<State> state, SocketHandle socket, std::string peer) {
  try {
    platform::SocketSetReceiveTimeout(socket, kReceivePollMs);
    while (ServeOneRequest(*state, socket, peer)) {
    }
  } catch (const std::exception& failure) {  // in practice: memory for a large message
    LogLine("closing the connection from " + peer + ": " + failure.what());
  }
  platform::SocketShutdownSend(socket);
  platform::SocketClose(socket);
  --state->connections;
  --state->threads;
}

void StartConnection(const std::shared_ptr<State>& state, SocketHandle socket,
                     const std::string& peer) {
  // Only the accept thread calls this, so no other thread can raise the count between this check
  // and the increment below.
  if (state->connections >= kMaxConnections) {
    LogLine("refusing the connection from " + peer + ": " + std::to_string(kMaxConnections) +
            " connections are open");
    platform::SocketClose(socket);
    return;
  }
  // The counters rise before the thread starts, so WaitUntilStopped sees the connection at once. A
  // failed thread start undoes them.
  ++state->connections;
  ++state->threads;
  if (!platform::StartDetachedThread(
          [state, socket, peer] { ServeConnection(state, socket, peer); })) {
    --state->connections;
    --state->threads;
    LogLine("refusing the connection from " + peer + ": no thread could be started for it");
    platform::SocketClose(socket);
  }
}

// The listener's receive timeout makes SocketAccept return kWouldBlock every kAcceptPollMs, so the
// loop rechecks stopping even with no clients. The listener is closed here, on the loop's own
// thread, and the thread count drops only after that.
void AcceptLoop(std::shared_ptr<State> state) {
  while (!state->stopping) {
    uint32_t address = 0;
    SocketHandle socket = platform::SocketAccept(state->listener, &address);
    if (socket == platform::kInvalidSocket) {
      if (platform::SocketLastError() != kWouldBlock) {
        LogLine(SocketErrorText("Accept"));
        platform::Sleep(kAcceptPollMs);  // e.g. out of descriptors: give connections time to end
      }
      continue;
    }
    // A connection accepted after the stop flag is set is closed unserved.
    if (state->stopping) {
      platform::SocketClose(socket);
      break;
    }
    StartConnection(state, socket, AddressText(address));
  }
  platform::SocketClose(state->listener);
  --state->threads;
}

}  // namespace

NodeServer::NodeServer(std::shared_ptr<Gallery> gallery, std::shared_ptr<FaceEngine> faces,
                       std::shared_ptr<RecordTable> records)
    : state_(std::make_shared<State>()) {
  state_->gallery = std::move(gallery);
  state_->faces = std::move(faces);
  state_->records = std::move(records);
}

// Waits at most kDrainMs. Detached threads still running after that keep State alive through their
// own shared_ptr.
NodeServer::~NodeServer() {
  RequestStop();
  WaitUntilStopped(kDrainMs);
}

bool NodeServer::Start(const ServerSettings& settings, std::string* error) {
  SocketHandle listener = platform::SocketCreateTcp();
  if (listener == platform::kInvalidSocket) return (*error = SocketErrorText("Socket"), false);
  // Binds to loopback unless every address was asked for. Port 0 lets the system choose, and
  // SocketLocalPort later reads back the chosen port.
  bool bound = settings.allAddresses ? platform::SocketBindAny(listener, settings.port)
                                     : platform::SocketBindLoopback(listener, settings.port);
  if (!bound || !platform::SocketListen(listener, 64) ||
      !platform::SocketSetReceiveTimeout(listener, kAcceptPollMs)) {
    *error = SocketErrorText(bound ? "Listen" : "Bind");
    platform::SocketClose(listener);
    return false;
  }
  state_->listener = listener;
  state_->port = platform::SocketLocalPort(listener);
  // The accept loop is counted before its thread exists, so a WaitUntilStopped call right after
  // Start cannot return early.
  ++state_->threads;
  std::shared_ptr<State> state = state_;
  if (!platform::StartDetachedThread([state] { AcceptLoop(state); })) {
    --state_->threads;
    platform::SocketClose(listener);
    *error = "the accept thread could not be started";
    return false;
  }
  return true;
}

uint16_t NodeServer::port() const {
  return state_->port;
}

void NodeServer::RequestStop() {
  state_->stopping = true;
}

// Polls every 10 ms. It returns false when threads are still running at the deadline. RequestStop
// must be called first, or the threads do not end.
bool NodeServer::WaitUntilStopped(uint32_t milliseconds) {
  int64_t deadline = platform::ClockMilliseconds() + milliseconds;
  while (state_->threads > 0) {
    if (platform::ClockMilliseconds() >= deadline) return false;
    platform::Sleep(10);
  }
  return true;
}

}  // namespace nodeservice
