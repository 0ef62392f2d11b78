// The network side of the Node Service: a listening socket, an accept loop on a thread of its own
// and one thread per connection. A connection carries any number of requests, one after another:
// a 4-byte big-endian length, then the request message; each is answered the same way before the
// next is read.
//
// Bounds: a message may announce at most kMaxMessageBytes (a larger announcement closes the
// connection, since the rest of the stream can no longer be framed); at most kMaxConnections are
// served at once (more are closed at once); a connection that stops sending in the middle of a
// message for kStallLimitMs is closed.
//
// Stop: RequestStop makes the accept loop close the listening socket and every connection end as
// soon as it has answered the request it is reading or handling; idle connections end within a
// second. WaitUntilStopped waits, bounded, for all of them. Each request is logged (node_log.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/node-service/face_engine.h"
#include "tools/node-service/gallery.h"
#include "tools/node-service/record_table.h"

namespace nodeservice {

constexpr uint32_t kMaxMessageBytes = 110u * 1024 * 1024;
constexpr int kMaxConnections = 200;
constexpr uint32_t kStallLimitMs = 60000;

struct ServerSettings {
  uint16_t port = 0;          // 0 picks a free port
  bool allAddresses = false;  // false: loopback only
};

class NodeServer {
 public:
  // faces finds and describes the faces of the images; records, when given, keeps Z7_FR_Record
  // for the enrolments and deletions.
  NodeServer(std::shared_ptr<Gallery> gallery, std::shared_ptr<FaceEngine> faces,
             std::shared_ptr<RecordTable> records = nullptr);
  // Stops and waits up to kDrainMs, so that no thread outlives the server by much.
  ~NodeServer();
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  // Binds, listens and starts the accept loop. Once.
  bool Start(const ServerSettings& settings, std::string* error);
  uint16_t port() const;

  void RequestStop();
  // Waits up to milliseconds (service time) for the accept loop and every connection to end;
  // true when they all did.
  bool WaitUntilStopped(uint32_t milliseconds);

  static constexpr uint32_t kDrainMs = 30000;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nodeservice
