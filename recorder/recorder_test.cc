// The recorder against the local database, reached through a relay that a test cuts to take the
// database away from the recorder alone.
#include "recorder/recorder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/test_database.h"
#include "platform/clock.h"
#include "platform/test_support.h"
#include "tests/loopback_relay.h"

namespace recorder {
namespace {

using db::testing::Rows;

// Back-off 1 s becomes 25 ms, the drain time 50 ms.
constexpr uint32_t kTimeScale = 40;
// Upper bound in real milliseconds for every wait; WaitForSpooled polls every 10 ms, so it looks
// at most 3000 times.
constexpr uint32_t kWaitMs = 30000;
// Data source for the test's own queries, defined directly on the database, so cutting the relay
// does not touch them.
constexpr const char* kDirect = "RECORDER_DIRECT";
// Prefix of the error line written when an outage begins, counted to check it appears once.
constexpr const char* kFailedLine =
    "Recording to the database failed; records are held until it is back: ";

// The search resumes one character past each match, so overlapping matches count; with a newline
// it counts log lines.
int CountLines(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(database_.error(), "");
    ASSERT_FALSE(folder_.path().empty());
    // Compresses service time so back-offs and the drain time pass quickly; TearDown sets it back
    // to 0.
    platform::SetTimeScaleForTests(kTimeScale);
    relay_ = std::make_unique<testfixtures::LoopbackRelay>(database_.sources().LocalPort());
    ASSERT_TRUE(relay_->IsListening());
    // VIRIROR is defined through the relay's port, so cutting the relay affects only connections
    // made through it.
    database_.sources().DefineAt("VIRIROR", relay_->port(), database_.name());
    database_.sources().DefineLocal(kDirect, database_.name());
    // The spool sits in a temporary folder, so a test starts without one unless it writes one
    // itself.
    settings_.spoolPath = folder_.path() + "/" + kSpoolFileName;
  }
  void TearDown() override { platform::SetTimeScaleForTests(0); }

  std::unique_ptr<Recorder> StartRecorder() {
    // A real SessionWriter, so relayed() reflects the sessions the recorder opened through the
    // relay.
    auto recorder = std::make_unique<Recorder>(settings_, std::make_unique<SessionWriter>());
    EXPECT_TRUE(recorder->Start());
    return recorder;
  }

  // The test's own queries, beside the recorder's data source.
  Rows Query(const std::string& sql) {
    Rows rows;
    EXPECT_EQ(db::testing::RunSql(kDirect, sql, &rows), "") << sql;
    return rows;
  }
  // Every node's faults in the order written.
  Rows Faults() {
    return Query("SELECT port, fault_text FROM qor_fr_node_fault ORDER BY fault_id");
  }
  Rows Statuses() { return Query("SELECT port, status FROM qor_fr_node_status ORDER BY port"); }

  std::string SpoolBytes() {
    // An absent file gives an empty string.
    std::ifstream in(settings_.spoolPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  SpoolScan ReadSpool() {
    SpoolScan scan;
    std::string error;
    EXPECT_TRUE(ScanSpool(SpoolBytes(), &scan, &error)) << error;
    return scan;
  }
  // Polls the file rather than the recorder, since records waiting in memory are not visible here.
  bool WaitForSpooled(size_t records) {
    for (uint32_t i = 0; i < kWaitMs / 10; ++i) {
      if (ReadSpool().records.size() >= records) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  platform::testing::TempEventLog events_;
  db::testing::ScratchDatabase database_;
  platform::testing::TempFolder folder_;
  std::unique_ptr<testfixtures::LoopbackRelay> relay_;
  RecorderSettings settings_;
};

TEST_F(RecorderTest, WritesEveryRecordInOrderOnOneSession) {
  auto recorder = StartRecorder();
  Rows faults;
  // Faults alternate between ports 7401 and 7402, and every third has empty text with code 0. Each
  // status is i % 2, which matches the port's parity, so the latest statuses are 0 for 7401 and 1
  // for 7402.
  for (int i = 0; i < 40; ++i) {
    const uint16_t port = static_cast<uint16_t>(7401 + i % 2);
    const std::string text = i % 3 == 0 ? "" : "fault " + std::to_string(i) + " it's";
    recorder->NodeFault("127.0.0.1", port, text.empty() ? 0 : -1, text.c_str());
    recorder->NodeStatus("127.0.0.1", port, i % 2);
    faults.push_back({std::to_string(port), text});
  }
  // Filtered before queuing, so it is missing from the expected faults. The enrolment error with a
  // similar text is written.
  recorder->NodeFault("127.0.0.1", 7401, -1, "Failed extracting template from image: blur");
  recorder->EnrolmentError(-5, "D1", "O1", "Failed extracting template from image");
  ASSERT_TRUE(recorder->WaitUntilCaughtUp(kWaitMs));

  EXPECT_EQ(Faults(), faults);
  EXPECT_EQ(Statuses(), (Rows{{"7401", "0"}, {"7402", "1"}}));
  EXPECT_EQ(Query("SELECT error_code, d_id, o_id, error_text FROM face_enroll_error"),
            (Rows{{"-5", "D1", "O1", "Failed extracting template from image"}}));
  EXPECT_EQ(relay_->relayed(), 1) << "one session for every record";
  // Nothing failed, so the event log stays empty.
  EXPECT_EQ(events_.Read(), "");
}

// The server ends the recorder's session between two records: the next record is written on a new
// session at once, with nothing held and nothing reported.
TEST_F(RecorderTest, ASessionThatTheServerEndedIsOpenedAgainForTheNextRecord) {
  auto recorder = StartRecorder();
  recorder->NodeFault("127.0.0.1", 7401, 0, "first");
  ASSERT_TRUE(recorder->WaitUntilCaughtUp(kWaitMs));
  ASSERT_EQ(relay_->relayed(), 1);
  // Ends the recorder's session on the server. relayed() reaching 2 afterwards shows that a new
  // session carried the second record.
  ASSERT_EQ(database_.EndOtherSessions(kDirect), "");

  recorder->NodeFault("127.0.0.1", 7401, 0, "second");
  ASSERT_TRUE(recorder->WaitUntilCaughtUp(kWaitMs));
  EXPECT_EQ(Faults(), (Rows{{"7401", "first"}, {"7401", "second"}}));
  EXPECT_EQ(relay_->relayed(), 2);
  EXPECT_EQ(events_.Read(), "");
}

TEST_F(RecorderTest, HoldsRecordsInTheSpoolWhileTheDatabaseIsAwayAndWritesThemInOrderAfter) {
  auto recorder = StartRecorder();
  recorder->NodeFault("127.0.0.1", 7401, 0, "before");
  ASSERT_TRUE(recorder->WaitUntilCaughtUp(kWaitMs));
  relay_->Cut();
  while (relay_->open() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Rows faults{{"7401", "before"}};
  for (int i = 0; i < 30; ++i) {
    const std::string text = "held " + std::to_string(i);
    recorder->NodeFault("127.0.0.1", 7401, -1, text.c_str());
    faults.push_back({"7401", text});
  }
  recorder->NodeStatus("127.0.0.1", 7401, 1);
  // Thirty faults and one status make 31 spooled records.
  ASSERT_TRUE(WaitForSpooled(31));
  // Under the time scale, back-offs of 25, 50 and 100 ms pass in this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several back-off rounds
  EXPECT_EQ(Faults(), (Rows{{"7401", "before"}}));
  EXPECT_GT(relay_->refused(), 1) << "the recorder tries again";

  relay_->Restore();
  ASSERT_TRUE(recorder->WaitUntilCaughtUp(kWaitMs));
  EXPECT_EQ(Faults(), faults);
  EXPECT_EQ(Statuses(), (Rows{{"7401", "1"}}));
  EXPECT_EQ(ReadSpool().records.size(), 0u);
  // After the catch-up the file holds only its mark.
  EXPECT_EQ(SpoolBytes(), kSpoolFileMark);
  const std::string log = events_.Read();
  EXPECT_EQ(CountLines(log, kFailedLine), 1) << log;
  EXPECT_EQ(CountLines(log,
                       "Recording caught up: 31 records held while the database was "
                       "unreachable were written."),
            1)
      << log;
  // Exactly two lines, the failure and the catch-up; nothing was dropped, so there is no drop
  // line.
  EXPECT_EQ(CountLines(log, "\n"), 2) << log;
}

TEST_F(RecorderTest, ASpoolLeftByAnEarlierRunIsWrittenBeforeNewRecordsAndATornTailIsIgnored) {
  {
    std::ofstream out(settings_.spoolPath, std::ios::binary);
    out << kSpoolFileMark << EncodeRecord(Record::NodeFault("127.0.0.1", 7401, -1, "old 1"))
        << EncodeRecord(Record::NodeStatus("127.0.0.1", 7401, 1))
        << EncodeRecord(Record::NodeFault("127.0.0.1", 7401, -1, "old 2"));
    std::string torn = EncodeRecord(Record::NodeFault("127.0.0.1", 7401, -1, "torn"));
    // The last record lacks its final 3 bytes. It is cut off at start, so the three whole records
    // plus two new ones make 5.
    out << torn.substr(0, torn.size() - 3);
  }
  relay_->Cut();  // the earlier records must wait for the database as well
  auto recorder = StartRecorder();
  recorder->NodeFault("127.0.0.1", 7401, 0, "new");
  recorder->NodeStatus("127.0.0.1", 7401, 0);
  ASSERT_TRUE(WaitForSpooled(5));
  relay_->Restore();
  ASSERT_TRUE(recorder->WaitUntilCaughtUp(kWaitMs));

  EXPECT_EQ(Faults(), (Rows{{"7401", "old 1"}, {"7401", "old 2"}, {"7401", "new"}}));
  // The new status 0, handed over last, replaces the old 1.
  EXPECT_EQ(Statuses(), (Rows{{"7401", "0"}}));
  const std::string log = events_.Read();
  EXPECT_EQ(CountLines(log, "Recording caught up: 5 records held"), 1) << log;
}

TEST_F(RecorderTest, AFullSpoolKeepsTheLatestStatusPerNodeAndCountsTheFaultRecordsItDrops) {
  // With a 4096-byte limit, 200 faults of over 60 bytes each cannot all fit, so rewrites collapse
  // statuses and drop later faults.
  settings_.spoolLimitBytes = 4096;
  relay_->Cut();
  auto recorder = StartRecorder();
  const std::string text(60, 'x');
  constexpr int kFaults = 200;
  for (int i = 0; i < kFaults; ++i) {
    const uint16_t port = static_cast<uint16_t>(7401 + i % 3);
    recorder->NodeFault("127.0.0.1", port, -1, (text + std::to_string(i)).c_str());
    recorder->NodeStatus("127.0.0.1", port, i / 3 % 2);
  }
  // The relay is still cut, so the thread spools what waits and ends.
  recorder->RequestStop();
  ASSERT_TRUE(recorder->WaitForEnd(kWaitMs));

  SpoolScan spool = ReadSpool();
  // While full the file may reach the limit plus a sixteenth: 4096 + 256 = 4352.
  EXPECT_LE(SpoolBytes().size(), settings_.spoolLimitBytes + settings_.spoolLimitBytes / 16);
  size_t faults = 0;
  for (const Record& record : spool.records) {
    if (record.kind != RecordKind::kNodeFault) continue;
    // The kept faults are the first ones in order, since once one does not fit, no later one is
    // kept.
    EXPECT_EQ(record.second, text + std::to_string(faults)) << "the earliest faults are kept";
    ++faults;
  }
  EXPECT_GT(faults, 0u);
  EXPECT_LT(faults, static_cast<size_t>(kFaults));
  EXPECT_LT(spool.records.size() - faults, static_cast<size_t>(kFaults)) << "statuses collapsed";
  const std::string log = events_.Read();
  // The drop count equals the faults handed over minus those kept, reported once at the stop.
  EXPECT_EQ(CountLines(log, "Recording spool full: " + std::to_string(kFaults - faults) +
                                " fault records were dropped."),
            1)
      << log;
  EXPECT_EQ(CountLines(log, "Recording spool full"), 1) << log;

  // The next run writes what was kept; each node's status is its latest one.
  relay_->Restore();
  recorder = StartRecorder();
  ASSERT_TRUE(recorder->WaitUntilCaughtUp(kWaitMs));
  EXPECT_EQ(Faults().size(), faults);
  Rows latest(3);
  // The last i for each port offset decides that port's latest status.
  for (int i = 0; i < kFaults; ++i)
    latest[i % 3] = {std::to_string(7401 + i % 3), std::to_string(i / 3 % 2)};
  EXPECT_EQ(Statuses(), latest);
}

}  // namespace
}  // namespace recorder
