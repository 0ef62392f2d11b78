/*
 * Implements the helpers the fault-injection tests share: builders of client requests, a
 * plain-socket client, and the fixture that prepares a database, node list and service process and
 * then reads what the service leaves behind. SetUp must run first: it defines the test's own data
 * source and writes the service's registry values, and only after that do AddNode and StartService
 * register nodes and launch the program. Requests go through the client code's exchange. Records
 * are read once the recorder has gone quiet, error texts are parsed from the event log, and
 * descriptor and thread counts are sampled at kLevelPollMs until they settle or a deadline passes.
 */
#include "tests/fault_injection_support.h"

#include <poll.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "nodeproto/node_messages.h"
#include "tools/client/client_exchange.h"
#include "tools/node-service/test_images.h"

namespace testfixtures {
namespace {

// Defined in SetUp and used by Execute and Query, so the test's statements never go through the
// service's own source.
constexpr const char* kDirectSource = "FAULTS_DIRECT";
// Sampling period of WaitForErrorOccurrences, QuietServiceLevel and ServiceReturnsTo.
constexpr uint32_t kLevelPollMs = 50;

}  // namespace

std::vector<uint8_t> FaceJpeg(uint32_t person, int side) {
  using namespace nodeservice::testing;
  // The seed is taken modulo kPeople, so any seed is accepted and seeds that differ by kPeople
  // give the same picture.
  std::string bytes =
      nodeservice::testing::FaceJpeg(static_cast<int>(person % kPeople), {.pixels = side});
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

client::ClientRequest SearchRequest(const std::vector<uint8_t>& image) {
  client::ClientRequest request;
  request.kind = frontend::kSearch;
  request.dId = "searcher";
  request.image1 = image;
  return request;
}

client::ClientRequest EnrollRequest(const std::string& dId, const std::string& oId,
                                    const std::vector<uint8_t>& image) {
  client::ClientRequest request;
  request.kind = frontend::kEnroll;
  request.dId = dId;
  request.oId = oId;
  request.image1 = image;
  return request;
}

client::ClientRequest DeleteRequest(const std::string& dId, const std::string& oId) {
  client::ClientRequest request;
  request.kind = frontend::kDelete;
  request.dId = dId;
  request.oId = oId;
  return request;
}

client::ClientRequest CountRequest() {
  client::ClientRequest request;
  request.kind = frontend::kHowMany;
  return request;
}

client::ClientRequest StatusRequest() {
  client::ClientRequest request;
  request.kind = frontend::kNodeStatus;
  return request;
}

namespace {

// Counts every request with the count code, whatever sent it, so a client's count sent meanwhile
// moves this mark just as a health probe does.
size_t CountProbes(const FakeNode& node) {
  size_t count = 0;
  for (const ReceivedRequest& request : node.Requests()) {
    count += request.Code() == nodeproto::kHowManyRequest;
  }
  return count;
}

}  // namespace

void WaitForHealthPassEnd(const FakeNode& lastNode, uint32_t passMs) {
  size_t probes = CountProbes(lastNode);
  // With passMs 7500 the wait lasts at most 15000 ms; reaching the deadline returns quietly
  // without failing the test.
  int64_t deadline = RealMilliseconds() + 2 * int64_t{passMs};
  while (CountProbes(lastNode) == probes && RealMilliseconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its status record
}

std::string HitsText(const client::DecodedResponse& response) {
  std::string text;
  // A hit DA/OA/720 becomes "DA,OA,720;"; a response without hits gives "".
  for (const client::Hit& hit : response.hits) {
    text += hit.dId + "," + hit.oId + "," + std::to_string(hit.score) + ";";
  }
  return text;
}

RawClient::RawClient(uint16_t port) : socket_(platform::SocketCreateTcp()) {
  // Stays false when the socket cannot be created or the connect fails; the destructor still
  // closes a socket that was created.
  connected_ = socket_ != platform::kInvalidSocket &&
               platform::SocketConnect(socket_, platform::InetAddr("127.0.0.1"), port);
}

RawClient::~RawClient() {
  if (socket_ != platform::kInvalidSocket) platform::SocketClose(socket_);
}

bool RawClient::Send(const std::vector<uint8_t>& bytes) {
  // Only a single call that sends every byte counts as success; a partial send is reported as
  // failure and not retried.
  return platform::SocketSend(socket_, bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

bool RawClient::SendEach(const std::vector<uint8_t>& frame, size_t from, size_t to,
                         uint32_t pauseMs) {
  // The pause also follows the last byte; from >= to sends nothing and returns true. With a time
  // scale of 20, a pause of 1000 / 20 = 50 ms stands for one second of service time.
  for (size_t i = from; i < to; ++i) {
    if (platform::SocketSend(socket_, &frame[i], 1) != 1) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  return true;
}

void RawClient::StopSending() {
  // Half-close: the service sees end of stream while this side can still read its answer.
  platform::SocketShutdownSend(socket_);
}

std::vector<uint8_t> RawClient::ReadToEnd(uint32_t realMs) {
  // The time-out applies to each receive, not the whole read; the loop stops on 0 (closed) or a
  // negative result (time-out or error), and both return whatever arrived so far.
  platform::SocketSetReceiveTimeout(socket_, realMs);
  std::vector<uint8_t> received;
  uint8_t buffer[4096];
  for (int got; (got = platform::SocketReceive(socket_, buffer, sizeof buffer)) > 0;) {
    received.insert(received.end(), buffer, buffer + got);
  }
  return received;
}

bool RawClient::ClosedByService(int realMs) {
  // A poll time-out or error gives false. When data is readable, the one byte received is
  // consumed, and only a receive of 0 or less counts as closed.
  pollfd watched{static_cast<int>(socket_), POLLIN, 0};
  if (poll(&watched, 1, realMs) <= 0) return false;
  char byte;
  return platform::SocketReceive(socket_, &byte, 1) <= 0;
}

void FaultInjectionTest::SetUp() {
  // The scratch database must have been created without error and the state folder must exist
  // before anything is defined or written.
  ASSERT_EQ(database_.error(), "");
  ASSERT_FALSE(stateFolder_.path().empty());
  database_.sources().DefineLocal(kDirectSource, database_.name());
  port_ = FreeLoopbackPort();
  database_.sources().WriteRegistryValues(ServiceRegistryValues(port_, 500, stateFolder_.path()));
}

void FaultInjectionTest::AddNode(uint16_t port) {
  // Incremented first, so list_order starts at 1 and follows the order of AddNode calls; Execute
  // returns "" on success.
  ++nodes_;
  ASSERT_EQ(Execute("INSERT INTO qor_node (list_order, host, port) VALUES (" +
                    std::to_string(nodes_) + ", '127.0.0.1', " + std::to_string(port) + ")"),
            "");
}

void FaultInjectionTest::StartService(uint32_t timeScale) {
  StartService(timeScale, {});
}

void FaultInjectionTest::StartService(
    uint32_t timeScale, const std::vector<std::pair<std::string, std::string>>& environment) {
  ServiceProcess::Options options;
  options.timeScale = timeScale;
  options.descriptorLimit = descriptorLimit_;
  // Replaces any earlier service object; descriptorLimit_ is read here, so LimitDescriptors must
  // be called before StartService.
  service_ = std::make_unique<ServiceProcess>(options);
  for (const auto& [name, value] : environment) service_->AddEnvironment(name, value);
  ASSERT_EQ(service_->Start(), "");
  ASSERT_TRUE(service_->WaitForEvent(kServerStarted, kServiceStartMs)) << service_->Events();
}

client::DecodedResponse FaultInjectionTest::Ask(const client::ClientRequest& request,
                                                uint32_t realMs) {
  client::ExchangeResult exchange =
      client::ExchangeFrame("127.0.0.1", port_, client::EncodeRequest(request).frame, realMs);
  // The response keeps its default code, so checks on the code fail and the exchange error appears
  // in malformed.
  if (!exchange.ok) {
    client::DecodedResponse failed;
    failed.malformed = exchange.error;
    return failed;
  }
  return client::DecodeResponse(request.kind, exchange.response.data(), exchange.response.size());
}

std::string FaultInjectionTest::Execute(const std::string& sql) {
  return db::testing::RunSql(kDirectSource, sql);
}

db::testing::Rows FaultInjectionTest::Query(const std::string& sql) {
  db::testing::Rows rows;
  std::string error = db::testing::RunSql(kDirectSource, sql, &rows);
  // A failing statement records a non-fatal failure and returns whatever rows came back, whereas
  // Execute hands the error text to its caller.
  EXPECT_EQ(error, "") << sql;
  return rows;
}

void FaultInjectionTest::SettleRecords() {
  constexpr int64_t kQuietMs = 200;
  constexpr int64_t kLongestMs = 10000;
  // Watches the fault count, the newest status time and the enroll-error count together; any
  // change among them restarts the 200 ms quiet window.
  const std::string sql =
      "SELECT (SELECT count(*) FROM qor_fr_node_fault), (SELECT max(reported_at) FROM "
      "qor_fr_node_status), (SELECT count(*) FROM face_enroll_error)";
  int64_t deadline = RealMilliseconds() + kLongestMs;
  db::testing::Rows last = Query(sql);
  int64_t quietSince = RealMilliseconds();
  // After 10 s it returns even if the tables are still changing, without failing.
  while (RealMilliseconds() - quietSince < kQuietMs && RealMilliseconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    db::testing::Rows now = Query(sql);
    if (now != last) {
      last = now;
      quietSince = RealMilliseconds();
    }
  }
}

db::testing::Rows FaultInjectionTest::FaultsOf(uint16_t port) {
  SettleRecords();
  return Query("SELECT fault_code, fault_text FROM qor_fr_node_fault WHERE port = " +
               std::to_string(port) + " ORDER BY fault_id");
}

std::vector<std::string> FaultInjectionTest::LastFaultOf(uint16_t port) {
  db::testing::Rows rows = FaultsOf(port);
  return rows.empty() ? std::vector<std::string>{} : rows.back();
}

int FaultInjectionTest::StatusOf(uint16_t port) {
  SettleRecords();
  db::testing::Rows rows =
      Query("SELECT status FROM qor_fr_node_status WHERE port = " + std::to_string(port));
  // Only the first row is read; "1" gives 1.
  return rows.empty() ? -1 : std::stoi(rows[0][0]);
}

std::vector<std::string> FaultInjectionTest::ErrorEvents() const {
  // A line is "<time> ERROR 0x<id> Z7 Rovuzavevu Service: <text>".
  static const std::string kSource = "Z7 Rovuzavevu Service: ";
  std::vector<std::string> texts;
  std::istringstream lines(service_->Events());
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(kSource);
    // A line counts only when it has both " ERROR " and the source text; what follows the source
    // text is kept.
    if (line.find(" ERROR ") != std::string::npos && at != std::string::npos) {
      texts.push_back(line.substr(at + kSource.size()));
    }
  }
  return texts;
}

std::map<std::string, int> FaultInjectionTest::ErrorOccurrences() const {
  static const std::string kRepeated = " (repeated ";
  std::map<std::string, int> occurrences;
  for (const std::string& text : ErrorEvents()) {
    // rfind takes the last " (repeated ", so "X (repeated 3 times)" adds 3 to "X", while a plain
    // "X" adds 1; the size check keeps the suffix comparison inside the string.
    size_t at = text.rfind(kRepeated);
    if (at != std::string::npos && text.size() > 7 &&
        text.compare(text.size() - 7, 7, " times)") == 0) {
      occurrences[text.substr(0, at)] += std::atoi(text.c_str() + at + kRepeated.size());
    } else {
      ++occurrences[text];
    }
  }
  return occurrences;
}

bool FaultInjectionTest::WaitForErrorOccurrences(const std::map<std::string, int>& expected,
                                                 uint32_t realMs) const {
  int64_t deadline = RealMilliseconds() + realMs;
  // Exact equality: an extra text or a higher count also keeps it waiting, so it can only succeed
  // once the log matches this map exactly.
  while (ErrorOccurrences() != expected) {
    if (RealMilliseconds() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLevelPollMs));
  }
  return true;
}

ResourceLevel FaultInjectionTest::ServiceLevel() const {
  return ResourceLevel{OpenDescriptorCount(service_->pid()), ThreadCount(service_->pid())};
}

ResourceLevel FaultInjectionTest::QuietServiceLevel(uint32_t realMs) const {
  int64_t deadline = RealMilliseconds() + realMs;
  ResourceLevel quiet = ServiceLevel();
  while (RealMilliseconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kLevelPollMs));
    ResourceLevel now = ServiceLevel();
    // Keeps the reading with the lowest sum: {12, 5} (17) is kept over {11, 7} (18). It samples
    // for the whole realMs and never returns early.
    if (now.descriptors + now.threads < quiet.descriptors + quiet.threads) quiet = now;
  }
  return quiet;
}

::testing::AssertionResult FaultInjectionTest::ServiceReturnsTo(const ResourceLevel& level,
                                                                uint32_t realMs) const {
  int64_t deadline = RealMilliseconds() + realMs;
  ResourceLevel now;
  for (;;) {
    now = ServiceLevel();
    // Reads at least once, and a failure reports the last reading taken.
    if (now.descriptors == level.descriptors && now.threads == level.threads) {
      return ::testing::AssertionSuccess();
    }
    if (RealMilliseconds() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLevelPollMs));
  }
  return ::testing::AssertionFailure()
         << "the service holds " << now.descriptors << " descriptors and " << now.threads
         << " threads; before it held " << level.descriptors << " and " << level.threads;
}

void TwoFakeNodesTest::SetUp() {
  ASSERT_NO_FATAL_FAILURE(FaultInjectionTest::SetUp());
  ASSERT_TRUE(nodeA_.IsListening() && nodeB_.IsListening());
  // The counts 3 and 4 make a count request answer 7; node A is added first, so it gets list_order
  // 1.
  nodeA_.AnswerSearchesAndCounts("DA,OA,720,", "3");
  nodeB_.AnswerSearchesAndCounts("DB,OB,640,", "4");
  AddNode(nodeA_.Port());
  AddNode(nodeB_.Port());
}

}  // namespace testfixtures
