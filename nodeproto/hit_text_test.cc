/*
 * Runs ReadSearchHits over a table of hit texts and hit counts into eight records prefilled with a
 * marker. Each case checks the hits read, that records between the read count and min(hitCount,
 * capacity) are zero, and that records past that still hold the marker. Further tests check that a
 * capacity below hitCount bounds the writes, that 255 hits are read from a longer text, and that a
 * null text reads nothing.
 */
#include "nodeproto/hit_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace nodeproto {
namespace {

struct ExpectedHit {
  std::string dId;
  std::string oId;
  int32_t score;
};

struct HitTextCase {
  const char* name;
  std::string text;
  int32_t hitCount;
  int32_t expectedRead;
  // Holds only the first expectedRead hits; the zero and marker checks cover the records after
  // them.
  std::vector<ExpectedHit> hits;  // the first expectedRead records
};

// 60-character identifiers, which the reader cuts to the 49 of k49.
const std::string k60(60, 'x');
const std::string k49(49, 'x');

// In "A1,B1,87,A2,B2" with hitCount 2, the fields A2 and B2 are consumed, no score follows, and
// record 1 stays zero; in "- 3" the sign is taken and the blank stops the digits, giving 0.
const HitTextCase kCases[] = {
    {"TwoHits", "A1,B1,87,A2,B2,75", 2, 2, {{"A1", "B1", 87}, {"A2", "B2", 75}}},
    {"EmptyFieldsDoNotExist", "A1,,B1,87", 1, 1, {{"A1", "B1", 87}}},
    {"FewerHitsThanHitCount", "A1,B1,87", 3, 1, {{"A1", "B1", 87}}},
    {"MoreHitsThanHitCount",
     "A1,B1,87,A2,B2,75,A3,B3,60",
     2,
     2,
     {{"A1", "B1", 87}, {"A2", "B2", 75}}},
    {"LeadingCommas", ",,,A1,B1,87", 1, 1, {{"A1", "B1", 87}}},
    {"TrailingComma", "A1,B1,87,", 1, 1, {{"A1", "B1", 87}}},
    {"HitWithoutScoreIsNotStored", "A1,B1,87,A2,B2", 2, 1, {{"A1", "B1", 87}}},
    {"HitWithoutSecondFieldIsNotStored", "A1", 1, 0, {}},
    {"NegativeScoreWithBlanks", "A1,B1,  -5", 1, 1, {{"A1", "B1", -5}}},
    {"PlusSignAndTab", "A1,B1,\t+12", 1, 1, {{"A1", "B1", 12}}},
    {"ConversionStopsAtOtherCharacter", "A1,B1,42x7", 1, 1, {{"A1", "B1", 42}}},
    {"NoDigitsGiveZero", "A1,B1,abc", 1, 1, {{"A1", "B1", 0}}},
    {"BlankBetweenSignAndDigitsGivesZero", "A1,B1,- 3", 1, 1, {{"A1", "B1", 0}}},
    {"ScoreSaturatesAtTheTop", "A1,B1,99999999999", 1, 1, {{"A1", "B1", 2147483647}}},
    {"ScoreSaturatesAtTheBottom", "A1,B1,-99999999999", 1, 1, {{"A1", "B1", -2147483647 - 1}}},
    {"BlanksInsideIdentifiersAreKept", " A 1,B1,3", 1, 1, {{" A 1", "B1", 3}}},
    {"LongIdentifiersAreCutTo49", k60 + "," + k60 + ",9", 1, 1, {{k49, k49, 9}}},
    {"HitCountZeroReadsNothing", "A1,B1,87", 0, 0, {}},
    {"NegativeHitCountReadsNothing", "A1,B1,87", -1, 0, {}},
    {"EmptyText", "", 0, 0, {}},
    {"OnlyCommas", ",,,,", 2, 0, {}},
};

// A record the reader must not touch.
SearchHit Marked() {
  SearchHit hit;
  // The marker score lets the checks tell a record left alone from one that was zero-filled.
  hit.score = 0x5A5A5A5A;
  memset(hit.D_ID, 'Z', sizeof hit.D_ID);
  memset(hit.O_ID, 'Z', sizeof hit.O_ID);
  return hit;
}

bool IsZero(const SearchHit& hit) {
  // Comparing the whole arrays needs every byte past the terminator to be zero as well, which only
  // the zero-fill gives.
  const SearchHit zero{};
  return hit.score == 0 && memcmp(hit.D_ID, zero.D_ID, sizeof zero.D_ID) == 0 &&
         memcmp(hit.O_ID, zero.O_ID, sizeof zero.O_ID) == 0;
}

class HitTextTest : public ::testing::TestWithParam<HitTextCase> {};

TEST_P(HitTextTest, ReadsTheHits) {
  const HitTextCase& c = GetParam();
  constexpr int kCapacity = 8;
  SearchHit hits[kCapacity];
  std::fill(std::begin(hits), std::end(hits), Marked());
  int32_t read = ReadSearchHits(c.text.c_str(), c.hitCount, hits, kCapacity);
  ASSERT_EQ(read, c.expectedRead);
  for (int32_t i = 0; i < read; ++i) {
    EXPECT_STREQ(hits[i].D_ID, c.hits[i].dId.c_str()) << i;
    EXPECT_STREQ(hits[i].O_ID, c.hits[i].oId.c_str()) << i;
    EXPECT_EQ(hits[i].score, c.hits[i].score) << i;
  }
  // This mirrors the reader's count of zero-filled records: hitCount -1 gives 0, and a hitCount
  // above 8 gives 8.
  int32_t filled = std::min(std::max(c.hitCount, 0), kCapacity);
  for (int32_t i = read; i < filled; ++i) EXPECT_TRUE(IsZero(hits[i])) << "record " << i;
  for (int i = filled; i < kCapacity; ++i) {
    // Only the score is checked for the marker; a written record would have had its score zeroed.
    EXPECT_EQ(hits[i].score, 0x5A5A5A5A) << "record " << i << " was written";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HitTextTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HitTextLimitsTest, NeverWritesBeyondTheCapacity) {
  SearchHit hits[3];
  std::fill(std::begin(hits), std::end(hits), Marked());
  std::string text;
  for (int i = 0; i < 10; ++i) text += "D" + std::to_string(i) + ",O,1,";
  // hitCount 255 with capacity 2 stores only D0 and D1, and hits[2] keeps its marker.
  EXPECT_EQ(ReadSearchHits(text.c_str(), 255, hits, 2), 2);
  EXPECT_STREQ(hits[1].D_ID, "D1");
  EXPECT_EQ(hits[2].score, 0x5A5A5A5A);
}

TEST(HitTextLimitsTest, FullResultOf255Hits) {
  std::string text;
  for (int i = 0; i < 300; ++i)
    text +=
        "D" + std::to_string(i) + ",O" + std::to_string(i) + "," + std::to_string(1000 - i) + ",";
  std::vector<SearchHit> hits(kMaxHits);
  // Hit 254 gets score 1000 - 254 = 746; the 45 hits after it in the text are not read.
  EXPECT_EQ(ReadSearchHits(text.c_str(), 255, hits.data(), kMaxHits), 255);
  EXPECT_STREQ(hits[254].D_ID, "D254");
  EXPECT_STREQ(hits[254].O_ID, "O254");
  EXPECT_EQ(hits[254].score, 746);
}

TEST(HitTextLimitsTest, NullTextReadsAsEmpty) {
  SearchHit hits[2];
  std::fill(std::begin(hits), std::end(hits), Marked());
  // A null text is read as an empty one, so both records are zero-filled and none is read.
  EXPECT_EQ(ReadSearchHits(nullptr, 2, hits, 2), 0);
  EXPECT_TRUE(IsZero(hits[0]));
  EXPECT_TRUE(IsZero(hits[1]));
}

}  // namespace
}  // namespace nodeproto
