/*
 * Exercises the gallery file through Gallery::Open, Enroll, Remove, Score, Count, Search and
 * Statistics, mostly by writing through one Gallery, destroying it, and checking what a fresh Open
 * reads back. A second Open of the same path fails while a Gallery holds it, so most tests close
 * the first gallery in an inner block before reopening. Damage is simulated by rewriting the
 * file's bytes between opens, then comparing Open's error, its notices and the file left behind.
 * Descriptors come from seeds, and a template scored against the descriptor of its own seed is
 * expected to give 1000.
 */
#include "tools/node-service/gallery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/test_support.h"
#include "tools/node-service/gallery_log.h"
#include "tools/node-service/test_images.h"

namespace nodeservice {
namespace {

// The tests rely on one seed always giving the same descriptor, so enrolling and scoring with the
// same seed is a perfect match.
Descriptor PatternDescriptor(uint32_t seed) {
  return testing::RandomDescriptor(seed);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Truncates first, so the file holds exactly the given bytes even when they are shorter than what
// was there.
void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// A gallery file in the temporary folder, removed with its compaction file at the end.
class GalleryTest : public ::testing::Test {
 protected:
  // Removes any file left at the path so that each test starts from a gallery that Open creates.
  GalleryTest() { platform::RemoveFileIfPresent(path(), nullptr); }
  ~GalleryTest() override { platform::RemoveFileIfPresent(path() + ".compact", nullptr); }

  const std::string& path() const { return file_.path(); }

  // Failure is reported with EXPECT rather than ASSERT because gtest's ASSERT macros only work in
  // functions returning void; callers get the null pointer back.
  std::unique_ptr<Gallery> Open(std::vector<std::string>* notices = nullptr) {
    std::vector<std::string> ignored;
    std::string error;
    std::unique_ptr<Gallery> gallery = Gallery::Open(path(), &error, notices ? notices : &ignored);
    EXPECT_NE(gallery, nullptr) << error;
    return gallery;
  }

  static void Enroll(Gallery& gallery, const std::string& dId, const std::string& oId,
                     uint32_t seed, bool expectReplaced = false) {
    // Starts opposite to the expectation, so the check fails if Enroll never writes the flag.
    bool replaced = !expectReplaced;
    std::string error;
    ASSERT_TRUE(gallery.Enroll(dId, oId, PatternDescriptor(seed), &replaced, &error)) << error;
    EXPECT_EQ(replaced, expectReplaced) << dId << "/" << oId;
  }

  // The score against the template under (dId, oId) of pattern seed; -1 when there is none.
  static int ScoreOf(Gallery& gallery, const std::string& dId, const std::string& oId,
                     uint32_t seed) {
    bool found = false;
    int score = 0;
    std::string error;
    EXPECT_TRUE(gallery.Score(dId, oId, PatternDescriptor(seed), &found, &score, &error)) << error;
    return found ? score : -1;
  }

  static size_t CountOf(Gallery& gallery) {
    size_t count = 0;
    std::string error;
    EXPECT_TRUE(gallery.Count(&count, &error)) << error;
    return count;
  }

 private:
  platform::testing::TempFile file_;
};

TEST_F(GalleryTest, EnrolmentsReplacementsAndDeletionsSurviveReopening) {
  {
    auto gallery = Open();
    Enroll(*gallery, "D1", "O1", 1);
    Enroll(*gallery, "D1", "O2", 2);
    Enroll(*gallery, "D2", "O1", 3);
    Enroll(*gallery, "D1", "O2", 4, /*expectReplaced=*/true);
    bool existed = false;
    std::string error;
    ASSERT_TRUE(gallery->Remove("D2", "O1", &existed, &error)) << error;
    EXPECT_TRUE(existed);
    // Removing a key that was never enrolled still succeeds; only the flag tells it apart.
    ASSERT_TRUE(gallery->Remove("D9", "O9", &existed, &error)) << error;
    EXPECT_FALSE(existed);
  }
  std::vector<std::string> notices;
  auto reopened = Open(&notices);
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(CountOf(*reopened), 2u);
  EXPECT_EQ(ScoreOf(*reopened, "D1", "O1", 1), 1000);
  EXPECT_EQ(ScoreOf(*reopened, "D1", "O2", 4), 1000);  // the replacement, not seed 2
  EXPECT_LT(ScoreOf(*reopened, "D1", "O2", 2), 1000);
  EXPECT_EQ(ScoreOf(*reopened, "D2", "O1", 3), -1);
}

// Each case cuts or extends a file of two records, and expects one notice and the survivors the
// cut left.
TEST_F(GalleryTest, ATornLastRecordIsDroppedAndLaterAppendsFollowTheGoodRecords) {
  {
    auto gallery = Open();
    Enroll(*gallery, "D1", "O1", 1);
    Enroll(*gallery, "D1", "O2", 2);
  }
  const std::string intact = ReadFile(path());
  // Offset where the second record begins: the file size minus that record's encoded size, which
  // assumes EncodeRecord produces exactly the bytes Enroll wrote.
  const size_t lastRecord =
      intact.size() -
      EncodeRecord({RecordKind::kEnrolment, "D1", "O2", PatternDescriptor(2)}).size();
  struct Case {
    const char* name;
    std::string contents;
    size_t survivors;
  } cases[] = {
      {"one byte of the last record", intact.substr(0, lastRecord + 1), 1},
      {"the last head but one byte", intact.substr(0, lastRecord + kRecordHeadSize - 1), 1},
      {"the last head and part of the payload", intact.substr(0, lastRecord + 20), 1},
      {"all but the last byte", intact.substr(0, intact.size() - 1), 1},
      {"zeros after the last record", intact + std::string(300, '\0'), 2},
      {"a half-written head after the last record", intact + std::string("1NG", 3), 2},
  };
  for (const Case& c : cases) {
    WriteFile(path(), c.contents);
    std::vector<std::string> notices;
    {
      auto gallery = Open(&notices);
      ASSERT_NE(gallery, nullptr) << c.name;
      EXPECT_EQ(CountOf(*gallery), c.survivors) << c.name;
      ASSERT_EQ(notices.size(), 1u) << c.name;
      EXPECT_NE(notices[0].find("dropped an incomplete last record"), std::string::npos);
      // This append must land right after the good records; if the torn bytes stayed in the file,
      // the reopen below would see damage instead of survivors + 1 templates with no notice.
      Enroll(*gallery, "D3", "O3", 3);
    }
    notices.clear();
    auto reopened = Open(&notices);
    EXPECT_TRUE(notices.empty()) << c.name;
    EXPECT_EQ(CountOf(*reopened), c.survivors + 1) << c.name;
    EXPECT_EQ(ScoreOf(*reopened, "D1", "O1", 1), 1000) << c.name;
    EXPECT_EQ(ScoreOf(*reopened, "D3", "O3", 3), 1000) << c.name;
  }
}

TEST_F(GalleryTest, DamageBeforeTheTailAndForeignFilesAreRefusedUntouched) {
  {
    auto gallery = Open();
    for (int i = 0; i < 5; ++i) Enroll(*gallery, "D", "O" + std::to_string(i), i);
  }
  std::string damaged = ReadFile(path());
  // Flipping bit 0x40 three bytes into the first payload leaves the record head readable, so only
  // the checksum can catch it.
  damaged[kGalleryFileMark.size() + kRecordHeadSize + 3] ^= 0x40;  // inside the first payload
  struct Case {
    const char* name;
    std::string contents;
    std::string error;
  } cases[] = {
      {"a damaged first record", damaged, "damaged at offset 8: record checksum mismatch"},
      {"another program's file", "#!/bin/sh\necho hello\n", "not a gallery file"},
      {"a short foreign file", "abc", "not a gallery file"},
  };
  for (const Case& c : cases) {
    WriteFile(path(), c.contents);
    std::vector<std::string> notices;
    std::string error;
    EXPECT_EQ(Gallery::Open(path(), &error, &notices), nullptr) << c.name;
    EXPECT_EQ(error, "gallery file " + path() + ": " + c.error) << c.name;
    // A refused file must be left byte for byte as it was.
    EXPECT_EQ(ReadFile(path()), c.contents) << c.name;
  }
}

// The four bytes are shorter than a whole record. The file opens as empty with one notice, and the
// enrolment written afterwards is read back on the next open.
TEST_F(GalleryTest, ATornFileMarkIsAnEmptyGallery) {
  WriteFile(path(), "RZNG");
  std::vector<std::string> notices;
  {
    auto gallery = Open(&notices);
    EXPECT_EQ(CountOf(*gallery), 0u);
    Enroll(*gallery, "D", "O", 1);
  }
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(CountOf(*Open()), 1u);
}

TEST_F(GalleryTest, AGalleryOfGridDescriptorsIsRefusedWithWhatToDo) {
  // The mark and the start of a record as the brightness-grid version wrote them.
  WriteFile(path(), std::string("RZNGAL01") + std::string(40, '\x01'));
  std::vector<std::string> notices;
  std::string error;
  EXPECT_EQ(Gallery::Open(path(), &error, &notices), nullptr);
  EXPECT_NE(error.find(path()), std::string::npos) << error;
  EXPECT_NE(error.find("enrol the faces again"), std::string::npos) << error;
  // Only the first eight bytes are compared, which is enough to show the mark was not rewritten.
  EXPECT_EQ(ReadFile(path()).substr(0, 8), "RZNGAL01");  // left as it was
}

// Removes three of six templates and adds one more, then checks that each survivor still answers
// under its own key after reopening.
TEST_F(GalleryTest, DeletionsKeepTheOtherTemplatesWithTheirKeys) {
  {
    auto gallery = Open();
    for (int i = 0; i < 6; ++i) Enroll(*gallery, "D", "O" + std::to_string(i), 10 + i);
    for (const char* gone : {"O0", "O3", "O5"}) {
      bool existed = false;
      std::string error;
      ASSERT_TRUE(gallery->Remove("D", gone, &existed, &error)) << error;
      EXPECT_TRUE(existed);
    }
    Enroll(*gallery, "D", "O6", 16);
  }
  auto reopened = Open();
  for (int i : {1, 2, 4, 6}) {
    EXPECT_EQ(ScoreOf(*reopened, "D", "O" + std::to_string(i), 10 + i), 1000) << i;
  }
  EXPECT_EQ(ScoreOf(*reopened, "D", "O3", 13), -1);
  std::vector<GalleryHit> hits;
  std::string error;
  // An empty filter searches the whole gallery; at threshold 900 only O4, enrolled with seed 14,
  // is expected, so the other seeds' descriptors must score below 900 against it.
  ASSERT_TRUE(reopened->Search(PatternDescriptor(14), 900, {}, &hits, &error)) << error;
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].oId, "O4");
}

// The first gallery stays open for the whole test, so the second Open meets the lock.
TEST_F(GalleryTest, OneProcessAtATimeMayUseAGalleryFile) {
  auto first = Open();
  std::vector<std::string> notices;
  std::string error;
  EXPECT_EQ(Gallery::Open(path(), &error, &notices), nullptr);
  EXPECT_EQ(error, "lock " + path() + ": the file is in use by another process");
}

TEST_F(GalleryTest, ReopeningCompactsAFileOfMostlySupersededRecords) {
  {
    auto gallery = Open();
    for (int i = 0; i < 4; ++i) Enroll(*gallery, "D", "O" + std::to_string(i), i);
    Enroll(*gallery, "D", "O9", 9);
    // Replaces O0 seventy times. Superseded records then number 70 replaced enrolments, plus the
    // O9 enrolment, plus the removal record for O9: 72 out of 76 records, with 4 live.
    for (int round = 0; round < 70; ++round) Enroll(*gallery, "D", "O0", 100 + round, true);
    bool existed = false;
    std::string error;
    ASSERT_TRUE(gallery->Remove("D", "O9", &existed, &error)) << error;
    size_t live = 0, superseded = 0;
    ASSERT_TRUE(gallery->Statistics(&live, &superseded, &error)) << error;
    EXPECT_EQ(live, 4u);
    EXPECT_EQ(superseded, 72u);
  }
  std::vector<std::string> notices;
  auto gallery = Open(&notices);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("compacted, 72 superseded records dropped"), std::string::npos);
  size_t recordSize = EncodeRecord({RecordKind::kEnrolment, "D", "O0", {}}).size();
  // After compaction only the four live enrolments remain behind the mark. The test relies on
  // their records all having the size of the O0 record, since each key has the same length.
  EXPECT_EQ(ReadFile(path()).size(), kGalleryFileMark.size() + 4 * recordSize);
  // Seed 169 is the last replacement, 100 + 69.
  EXPECT_EQ(ScoreOf(*gallery, "D", "O0", 169), 1000);
  EXPECT_EQ(ScoreOf(*gallery, "D", "O3", 3), 1000);
  EXPECT_EQ(ScoreOf(*gallery, "D", "O9", 9), -1);
  Enroll(*gallery, "D", "O5", 5);  // the compacted file is the one appended to
  gallery.reset();
  notices.clear();
  // Five templates and no notice show that the compacted file took the append and was not
  // compacted again.
  EXPECT_EQ(CountOf(*Open(&notices)), 5u);
  EXPECT_TRUE(notices.empty());
}

// The probe is seed 1, which D1/O1 and D2/O2 both hold, so both score 1000 and their order between
// them is fixed by the expected lists.
TEST_F(GalleryTest, SearchesRankByScoreWithinTheirScope) {
  auto gallery = Open();
  Enroll(*gallery, "D1", "O1", 1);
  Enroll(*gallery, "D2", "O2", 1);
  Enroll(*gallery, "D2", "O3", 2);
  Enroll(*gallery, "D3", "O1", 3);
  Descriptor probe = PatternDescriptor(1);
  // A "?" entry is not checked by name, but its rank order and threshold still are. The
  // object-list case expects three hits because O1 exists under D1 and D3, and O3 under D2.
  struct Case {
    const char* name;
    SearchFilter filter;
    uint32_t threshold;
    std::vector<std::string> expected;  // "D_ID/O_ID" in rank order
  } cases[] = {
      {"whole gallery at 1000", {}, 1000, {"D1/O1", "D2/O2"}},
      {"whole gallery at 0", {}, 0, {"D1/O1", "D2/O2", "?", "?"}},
      {"one D_ID", {SearchScope::kOneDId, "D2", {}}, 0, {"D2/O2", "D2/O3"}},
      {"absent D_ID", {SearchScope::kOneDId, "D0", {}}, 0, {}},
      {"object list", {SearchScope::kObjectList, "", {"O1", "O3"}}, 0, {"D1/O1", "?", "?"}},
      {"threshold above 1000", {}, 1001, {}},
  };
  for (const Case& c : cases) {
    std::vector<GalleryHit> hits;
    std::string error;
    ASSERT_TRUE(gallery->Search(probe, c.threshold, c.filter, &hits, &error)) << error;
    ASSERT_EQ(hits.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < hits.size(); ++i) {
      if (c.expected[i] != "?") {
        EXPECT_EQ(hits[i].dId + "/" + hits[i].oId, c.expected[i]) << c.name;
      }
      if (i > 0) {
        EXPECT_GE(hits[i - 1].score, hits[i].score) << c.name;
      }
      // A threshold of 1001 gives no hits, which shows that 1000 is the highest score here.
      EXPECT_GE(static_cast<uint32_t>(hits[i].score), c.threshold) << c.name;
    }
  }
}

// 300 templates spread over seven D_IDs, with every oId different; seed 5 is oId "5", the only
// exact match, so it leads.
TEST_F(GalleryTest, ASearchReturnsAtMost255Hits) {
  auto gallery = Open();
  for (int i = 0; i < 300; ++i) Enroll(*gallery, "D" + std::to_string(i % 7), std::to_string(i), i);
  std::vector<GalleryHit> hits;
  std::string error;
  ASSERT_TRUE(gallery->Search(PatternDescriptor(5), 0, {}, &hits, &error)) << error;
  ASSERT_EQ(hits.size(), 255u);
  EXPECT_EQ(hits[0].oId, "5");
  EXPECT_EQ(hits[0].score, 1000);
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
}

// Empty identifiers and 50 characters are refused with the same message; 49 characters on both
// identifiers are accepted.
TEST_F(GalleryTest, IdentifiersMustHave1To49Characters) {
  auto gallery = Open();
  bool replaced = false;
  std::string error;
  for (const auto& [dId, oId] :
       {std::pair<std::string, std::string>{"", "O"}, {"D", ""}, {std::string(50, 'd'), "O"}}) {
    EXPECT_FALSE(gallery->Enroll(dId, oId, PatternDescriptor(1), &replaced, &error));
    EXPECT_EQ(error, "D_ID and O_ID must have 1 to 49 characters.");
  }
  Enroll(*gallery, std::string(49, 'd'), std::string(49, 'o'), 1);
  EXPECT_EQ(CountOf(*gallery), 1u);
}

}  // namespace
}  // namespace nodeservice
