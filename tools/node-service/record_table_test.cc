/*
 * Tests RecordTable on a scratch database and a gallery in a temporary folder. Each test builds
 * its own table for bucket 7 through the fixture, then compares the gallery's contents and the
 * rows of Z7_FR_Record after enrolments, deletions and Open. The tests cover a pair that is
 * enrolled, replaced and deleted; a pair already listed under bucket 8; a data source whose server
 * is absent; the settling done when a session opens; and a session the server ended between calls.
 * The helpers turn each call into a string, so that an empty string means success.
 */
#include "tools/node-service/record_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/test_database.h"
#include "platform/clock.h"
#include "platform/test_support.h"
#include "tools/node-service/test_images.h"

namespace nodeservice {
namespace {

using db::testing::Rows;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every table in these tests is built with kBucket, and kOtherBucket is the bucket of rows
// inserted directly, standing for another node.
constexpr int32_t kBucket = 7;
constexpr int32_t kOtherBucket = 8;

Descriptor PatternDescriptor(uint32_t seed) {
  return testing::RandomDescriptor(seed);
}

// A gallery in a temporary folder and the record table of bucket 7 on a scratch database.
class RecordTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-empty error means the scratch database could not be prepared, so the test stops before
    // it touches the table.
    ASSERT_EQ(database_.error(), "");
    std::string error;
    std::vector<std::string> notices;
    gallery_ = Gallery::Open(folder_.File("gallery"), &error, &notices);
    ASSERT_NE(gallery_, nullptr) << error;
  }

  // The default is the scratch database's data source; the unreachable-database test passes a name
  // defined at a port with no server.
  std::unique_ptr<RecordTable> Table(const std::string& dataSource = "VIRIROR") {
    return std::make_unique<RecordTable>(RecordTableSettings{dataSource, kBucket}, gallery_);
  }

  // Every row as (D_ID, O_ID, BucketNo, Held), in key order.
  Rows TableRows() {
    // Held is cast to integer so that the rows compare as the text "1" or "0" in the expectations.
    return database_.Query(
        "SELECT D_ID, O_ID, BucketNo, Held::integer FROM Z7_FR_Record ORDER BY D_ID, O_ID");
  }

  bool Holds(const std::string& dId, const std::string& oId) {
    bool held = false;
    std::string error;
    // EXPECT rather than ASSERT, because an ASSERT cannot sit in a function that returns a value;
    // a failing query is reported and then reads as not held.
    EXPECT_TRUE(gallery_->Holds(dId, oId, &held, &error)) << error;
    return held;
  }

  static std::string Enroll(RecordTable& table, const std::string& dId, const std::string& oId,
                            uint32_t seed, bool* replaced = nullptr) {
    bool ignored = false;
    std::string error;
    bool ok =
        table.Enroll(dId, oId, PatternDescriptor(seed), replaced ? replaced : &ignored, &error);
    // A failure with an empty error text still returns non-empty text, so a silent failure can
    // never pass as "" in an ASSERT_EQ.
    return ok ? "" : (error.empty() ? "failed without a text" : error);
  }

  static std::string Remove(RecordTable& table, const std::string& dId, const std::string& oId,
                            bool* existed = nullptr) {
    bool ignored = false;
    std::string error;
    bool ok = table.Remove(dId, oId, existed ? existed : &ignored, &error);
    return ok ? "" : (error.empty() ? "failed without a text" : error);
  }

  db::testing::ScratchDatabase database_;
  platform::testing::TempFolder folder_;
  std::shared_ptr<Gallery> gallery_;
};

TEST_F(RecordTableTest, AnEnrolmentListsThePairUnderItsBucketAndADeletionTakesTheRowAway) {
  auto table = Table();
  bool replaced = true;
  // replaced starts as true, so the next check shows that Enroll itself wrote false for a new
  // pair.
  ASSERT_EQ(Enroll(*table, "D1", "alice", 1, &replaced), "");
  EXPECT_FALSE(replaced);
  // Identifiers reach the table as they are, quotes and backslashes included.
  ASSERT_EQ(Enroll(*table, "D'1\\", "o\"'; --", 2), "");
  // Both rows carry bucket 7 and Held 1, which shows that Enroll set Held after writing the
  // template.
  EXPECT_THAT(TableRows(), ElementsAre(ElementsAre("D'1\\", "o\"'; --", "7", "1"),
                                       ElementsAre("D1", "alice", "7", "1")));

  // Enrolled again here: the template is replaced, the row stays one.
  ASSERT_EQ(Enroll(*table, "D1", "alice", 3, &replaced), "");
  EXPECT_TRUE(replaced);
  // Enrolling the same pair again gives replaced == true and still two rows, not a second row for
  // D1/alice.
  EXPECT_EQ(TableRows().size(), 2u);

  bool existed = false;
  ASSERT_EQ(Remove(*table, "D1", "alice", &existed), "");
  EXPECT_TRUE(existed);
  EXPECT_FALSE(Holds("D1", "alice"));
  EXPECT_THAT(TableRows(), ElementsAre(ElementsAre("D'1\\", "o\"'; --", "7", "1")));
  // Deleting again changes nothing and still succeeds.
  ASSERT_EQ(Remove(*table, "D1", "alice", &existed), "");
  EXPECT_FALSE(existed);
}

TEST_F(RecordTableTest, APairListedUnderAnotherBucketIsRefusedAndItsRowIsNeverTouched) {
  // Held is left out of the insert; the expected rows further down show that it reads back as 1.
  ASSERT_EQ(database_.Execute("INSERT INTO Z7_FR_Record (D_ID, O_ID, BucketNo) VALUES "
                              "('D1', 'alice', 8)"),
            "");
  auto table = Table();
  std::string refused = Enroll(*table, "D1", "alice", 1);
  EXPECT_THAT(refused, HasSubstr("bucket " + std::to_string(kOtherBucket)));
  // The refusal comes from the table, not from face extraction, so the image itself was usable.
  EXPECT_THAT(refused, ::testing::Not(HasSubstr("Failed extracting template")));
  EXPECT_FALSE(Holds("D1", "alice"));
  // A delete here leaves the other node's row: that node still holds the template.
  ASSERT_EQ(Remove(*table, "D1", "alice"), "");
  EXPECT_THAT(TableRows(), ElementsAre(ElementsAre("D1", "alice", "8", "1")));
}

TEST_F(RecordTableTest, WithoutTheDatabaseEnrolmentsAndDeletionsAreRefusedAndNothingChanges) {
  auto table = Table();
  ASSERT_EQ(Enroll(*table, "D1", "kept", 1), "");
  // The same node on a data source whose server is not there.
  database_.sources().DefineAt("NOWHERE", platform::testing::UnusedServerPort(), database_.name());
  auto cut = Table("NOWHERE");
  std::string error;
  // Open fails on the absent server; the Enroll and Remove calls after it try to connect again and
  // are refused too.
  EXPECT_FALSE(cut->Open(&error));
  EXPECT_THAT(Enroll(*cut, "D2", "new", 2), HasSubstr("Z7_FR_Record cannot be reached"));
  EXPECT_THAT(Remove(*cut, "D1", "kept"), HasSubstr("Z7_FR_Record cannot be reached"));
  EXPECT_FALSE(Holds("D2", "new"));
  // The template enrolled through the working table is still in the gallery, and its row is
  // unchanged.
  EXPECT_TRUE(Holds("D1", "kept"));
  EXPECT_THAT(TableRows(), ElementsAre(ElementsAre("D1", "kept", "7", "1")));
}

TEST_F(RecordTableTest, OpeningSettlesTheRowsOfItsBucketAgainstTheGallery) {
  bool replaced = false;
  std::string error;
  // Templates enrolled without a table, a row left without its template by a crash, a row of an
  // enrolment that crashed after the template was on the disk, and other buckets' rows.
  for (const char* oId : {"only-in-gallery", "unconfirmed", "also-elsewhere"}) {
    // These templates are written straight into the gallery, so no row is made for them.
    ASSERT_TRUE(gallery_->Enroll("D", oId, PatternDescriptor(1), &replaced, &error)) << error;
  }
  ASSERT_EQ(database_.Execute("INSERT INTO Z7_FR_Record (D_ID, O_ID, BucketNo, Held) VALUES "
                              "('D', 'unconfirmed', 7, false), ('D', 'no-template', 7, false), "
                              "('D', 'gone', 7, true), ('D', 'also-elsewhere', 8, true), "
                              "('D', 'other-node', 8, false)"),
            "");
  auto table = Table();
  ASSERT_TRUE(table->Open(&error)) << error;
  // Trace of the settling: only-in-gallery gets a new row (7, 1); unconfirmed has its Held set to
  // 1; no-template and gone lose their rows because the gallery lacks them; also-elsewhere keeps
  // only its bucket-8 row; other-node stays as it was inserted.
  EXPECT_THAT(TableRows(), ElementsAre(ElementsAre("D", "also-elsewhere", "8", "1"),
                                       ElementsAre("D", "only-in-gallery", "7", "1"),
                                       ElementsAre("D", "other-node", "8", "0"),
                                       ElementsAre("D", "unconfirmed", "7", "1")));
}

TEST_F(RecordTableTest, ASessionTheServerEndedIsReplacedWithinTheCall) {
  auto table = Table();
  ASSERT_EQ(Enroll(*table, "D1", "a", 1), "");
  // OtherSessions lists the database sessions other than the fixture's own, so one entry means one
  // session opened by the table.
  Rows first = database_.OtherSessions();
  ASSERT_EQ(first.size(), 1u) << "one session, kept across calls";
  ASSERT_EQ(Enroll(*table, "D1", "b", 2), "");
  // An unchanged list after a second call shows that the session was kept, not reopened.
  EXPECT_EQ(database_.OtherSessions(), first);

  ASSERT_EQ(database_.EndOtherSessions(), "");
  // Enroll succeeds after the server ended the session, so a new session was opened within this
  // call.
  ASSERT_EQ(Enroll(*table, "D1", "c", 3), "");
  ASSERT_EQ(Remove(*table, "D1", "a"), "");
  EXPECT_THAT(TableRows(),
              ElementsAre(ElementsAre("D1", "b", "7", "1"), ElementsAre("D1", "c", "7", "1")));
}

}  // namespace
}  // namespace nodeservice
