/*
 * Builds fake nodes that each answer a count of "0", lists them in a test store and has a
 * distribution manager load and probe them. Exchange runs one real loopback exchange: it listens
 * on a free port, connects, accepts and serves the accepted socket on its own thread with
 * ServeConnection, while the test thread sends the request and reads until the service closes. The
 * bytes read are then split into a response.
 */
#include "frontend/frontend_test_support.h"

#include <thread>

#include "frontend/client_connection.h"
#include "frontend/request_processing.h"
#include "net/socket_client.h"
#include "net/socket_server.h"

namespace frontend_testing {

// Serves messages until ProcessNextMessage returns false, then closes the socket.
void ServeConnection(platform::SocketHandle accepted, DistributionManager* manager) {
  net::SocketClient socket(accepted);
  frontend::ClientConnection connection;
  connection.socket = &socket;
  connection.distributionManager = manager;
  strcpy(connection.clientName, "test-client");
  while (frontend::ProcessNextMessage(&connection)) {
  }
  socket.Close();
}

namespace {

// Layout: a 4-byte big-endian frame length, the code at byte 4 and the body from byte 105.
// Anything under 105 bytes counts as no response; exactly 105 gives an empty body.
Response ParseResponse(const std::vector<uint8_t>& bytes) {
  Response response;
  if (bytes.size() < 4 + 101) return response;
  response.received = true;
  response.frameLength = base::ReadBe32(bytes.data());
  response.code = bytes[4];
  response.body.assign(bytes.begin() + 105, bytes.end());
  return response;
}

}  // namespace

FrontendHarness::FrontendHarness(int nodeCount) {
  for (int i = 0; i < nodeCount; ++i) {
    nodes_.push_back(std::make_unique<FakeNode>());
    distribution_testing::AnswerCount(*nodes_.back(), "0");
    store_.AddNode(*nodes_.back());
  }
  manager_ = std::make_unique<DistributionManager>(store_);
  // Without nodes there is no table to load and nothing to probe.
  if (nodeCount > 0) {
    EXPECT_TRUE(manager_->LoadNodeTable()) << distribution_testing::ErrorText(*manager_);
    distribution_testing::ProbeAllNodes(*manager_);
  }
}

FrontendHarness::~FrontendHarness() {
  // The destructor body runs before the members go, so the nodes stop while the manager still
  // exists.
  for (auto& node : nodes_) node->Stop();
}

Response FrontendHarness::Exchange(const std::vector<uint8_t>& wire, bool closeAfterSend) {
  // Port 0 lets the system pick a free port, which BoundPort reports.
  net::SocketServer server(0);
  EXPECT_TRUE(server.IsListening());
  net::SocketClient client;
  EXPECT_TRUE(client.Connect("127.0.0.1", server.BoundPort()));
  // The connect comes before the accept; the listen backlog completes it, so one thread can do
  // both.
  platform::SocketHandle accepted = server.AcceptConnections();
  std::thread serving(ServeConnection, accepted, manager_.get());
  // The service reads while we send, so a large request cannot block both sides.
  client.Send(wire.data(), static_cast<int32_t>(wire.size()));
  if (closeAfterSend) {
    // The client goes away; nothing can come back.
    client.Close();
    // The join waits until the service has seen the close and finished with the connection.
    serving.join();
    return Response{};
  }
  std::vector<uint8_t> received;
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    int32_t got = client.Receive(chunk.data(), static_cast<int32_t>(chunk.size()));
    // Zero or less means the service closed the connection (or the receive failed), which ends
    // collection.
    if (got <= 0) break;
    received.insert(received.end(), chunk.begin(), chunk.begin() + got);
  }
  serving.join();
  return ParseResponse(received);
}

}  // namespace frontend_testing
