// What the fault-injection tests share: a database of the test's own, a node list, the service
// program in compressed time, requests through the client code, and readings of what the
// service shows afterwards (the database rows, the event log, its descriptors and threads).
//
// The test's own statements go through a data source of their own ("FAULTS_DIRECT"), so that a
// test may point the service's "VIRIROR" somewhere else (a relay that it cuts) and still read
// the database.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/test_database.h"
#include "platform/socket.h"
#include "tests/fake_node.h"
#include "tests/service_process.h"
#include "tools/client/client_request.h"
#include "tools/client/client_response.h"

namespace testfixtures {

constexpr uint32_t kServiceStartMs = 60000;
constexpr const char* kServerStarted = "Server started.  Listening for client connections.";

// What a process holds: open descriptors and threads.
struct ResourceLevel {
  int descriptors = -1;
  int threads = -1;
};

// A small face picture the reference node accepts, as JPEG bytes.
std::vector<uint8_t> FaceJpeg(uint32_t seed, int side = 160);

client::ClientRequest SearchRequest(const std::vector<uint8_t>& image);
client::ClientRequest EnrollRequest(const std::string& dId, const std::string& oId,
                                    const std::vector<uint8_t>& image);
client::ClientRequest DeleteRequest(const std::string& dId, const std::string& oId);
client::ClientRequest CountRequest();
client::ClientRequest StatusRequest();

// The hits of a search response as "D_ID,O_ID,score;" in the order received.
std::string HitsText(const client::DecodedResponse& response);

// Waits until a health pass has probed lastNode, the last of the node list, so that the next
// pass is a full interval away (at most two passes of passMs), then lets its status record land.
void WaitForHealthPassEnd(const FakeNode& lastNode, uint32_t passMs);

// A client of the test on a plain socket: it sends what it is told, in pieces or not at all, and
// reads what the service sends back.
class RawClient {
 public:
  explicit RawClient(uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::vector<uint8_t>& bytes);
  // Sends bytes [from, to) of the frame one at a time, pausing between them.
  bool SendEach(const std::vector<uint8_t>& frame, size_t from, size_t to, uint32_t pauseMs);
  void StopSending();
  // Everything the service sends until it closes the connection (each read waits up to realMs).
  std::vector<uint8_t> ReadToEnd(uint32_t realMs);
  // True when the service has closed the connection (end of stream or reset), waiting up to
  // realMs for it.
  bool ClosedByService(int realMs);

 private:
  platform::SocketHandle socket_;
  bool connected_ = false;
};

class FaultInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Adds a node on 127.0.0.1 to the node list, after the ones already there.
  void AddNode(uint16_t port);
  // Starts the service with the time scale and waits until its listener accepts clients.
  void StartService(uint32_t timeScale);
  // The same with more environment variables of the program.
  void StartService(uint32_t timeScale,
                    const std::vector<std::pair<std::string, std::string>>& environment);
  // The descriptor limit, soft and hard, of the service that StartService starts next (0: the
  // test's own).
  void LimitDescriptors(uint64_t limit) { descriptorLimit_ = limit; }

  // One request through the client code; a failed exchange gives ok = false and the reason in
  // `malformed`.
  client::DecodedResponse Ask(const client::ClientRequest& request, uint32_t realMs = 120000);

  // A statement or query on the test's database, beside the service's data source.
  std::string Execute(const std::string& sql);
  db::testing::Rows Query(const std::string& sql);
  // The service's recorder writes a request's records a moment after the answer: waits until the
  // record tables have not changed for 200 ms (at most 10 s). FaultsOf and StatusOf do it first.
  void SettleRecords();
  // The fault records of a node, oldest first: {fault_code, fault_text}.
  db::testing::Rows FaultsOf(uint16_t port);
  // The newest of them, empty when there is none.
  std::vector<std::string> LastFaultOf(uint16_t port);
  // The status recorded for a node (0 answered, 1 did not), -1 when none is recorded.
  int StatusOf(uint16_t port);

  // The texts of the event log's error lines, in order.
  std::vector<std::string> ErrorEvents() const;
  // How often each error text occurred: a line "<text> (repeated N times)" adds N to <text>.
  std::map<std::string, int> ErrorOccurrences() const;
  // Waits until the occurrences are exactly these (the repeats of a text within a minute of
  // service time come as one line at its end); false when they are not after realMs.
  bool WaitForErrorOccurrences(const std::map<std::string, int>& expected, uint32_t realMs) const;

  // The service's descriptors and threads now; the lowest reading within realMs (a connection
  // thread that is closing its socket, or a probe under way, only adds to the quiet level); and
  // whether, within realMs, they come back to a level read earlier (both counts equal at the
  // same reading).
  ResourceLevel ServiceLevel() const;
  ResourceLevel QuietServiceLevel(uint32_t realMs = 1000) const;
  ::testing::AssertionResult ServiceReturnsTo(const ResourceLevel& level, uint32_t realMs) const;

  ServiceProcess& service() { return *service_; }
  uint16_t port() const { return port_; }
  db::testing::ScratchDatabase& database() { return database_; }
  // The service's state folder (its recorder's spool), kept across its restarts in a test.
  const std::string& stateFolder() const { return stateFolder_.path(); }

 private:
  db::testing::ScratchDatabase database_;
  platform::testing::TempFolder stateFolder_;
  std::unique_ptr<ServiceProcess> service_;
  uint16_t port_ = 0;
  int nodes_ = 0;
  uint64_t descriptorLimit_ = 0;
};

// Two fake nodes in the node list that answer every search with one hit each ("DA,OA,720," and
// "DB,OB,640,") and every count (3 and 4). The test starts the service.
class TwoFakeNodesTest : public FaultInjectionTest {
 protected:
  void SetUp() override;

  std::vector<uint8_t> face_ = FaceJpeg(7);
  FakeNode nodeA_;
  FakeNode nodeB_;
};

}  // namespace testfixtures
