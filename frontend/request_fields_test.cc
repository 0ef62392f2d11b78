/*
 * Checks the request-field parser against bodies built byte by byte. Well-formed bodies of each
 * layout give back their identifiers, eyes, images and filter list. Bodies that are cut short, or
 * that declare lengths they do not hold, are refused with a "Client request " text. BodyBuilder
 * lays out the 101-byte header and appends native-order integers, eye blocks and length-prefixed
 * images in chained calls; Buffer adds the zero byte that follows the body. The last test calls
 * the two single-field checks directly with explicit body lengths.
 */
#include "frontend/request_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace frontend {
namespace {

class BodyBuilder {
 public:
  // The header is 101 bytes: the code, then D_ID at 1 and O_ID at 51, each padded with zeros.
  // Identifiers longer than 50 bytes are cut to 50 here, and the parser keeps 49.
  explicit BodyBuilder(uint8_t code, const std::string& dId = "D1", const std::string& oId = "O1")
      : bytes_(101, 0) {
    bytes_[0] = code;
    memcpy(bytes_.data() + 1, dId.data(), std::min<size_t>(dId.size(), 50));
    memcpy(bytes_.data() + 51, oId.data(), std::min<size_t>(oId.size(), 50));
  }
  // Appends with memcpy in native byte order, the same way the parser reads it.
  BodyBuilder& Int(int32_t value) {
    size_t at = bytes_.size();
    bytes_.resize(at + 4);
    memcpy(bytes_.data() + at, &value, 4);
    return *this;
  }
  // Appends four integers base..base+3, so Eyes(1) gives e1 = 1 and e4 = 4.
  BodyBuilder& Eyes(int32_t base) { return Int(base).Int(base + 1).Int(base + 2).Int(base + 3); }
  BodyBuilder& Image(const std::string& data) {
    Int(static_cast<int32_t>(data.size()));
    return Raw(data);
  }
  BodyBuilder& Raw(const std::string& data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // Makes truncated bodies; size() then reports the cut length.
  BodyBuilder& Cut(size_t size) {
    bytes_.resize(size);
    return *this;
  }
  // The receive buffer: the body and one zero byte after it.
  std::vector<uint8_t> Buffer() const {
    std::vector<uint8_t> buffer = bytes_;
    buffer.push_back(0);
    return buffer;
  }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

bool Take(const BodyBuilder& body, RequestFields* fields, std::string* error) {
  std::vector<uint8_t> buffer = body.Buffer();
  // Keep the buffer alive in a static so that pointers in fields stay valid for the checks.
  static std::vector<uint8_t> kept;
  // Each call overwrites kept, so pointers from an earlier Take no longer hold; a test must check
  // the fields before its next Take.
  kept = buffer;
  char text[256] = {};
  // The length passed leaves out the trailing zero, so the parser sees only the body while the
  // buffer still ends a filter list.
  bool ok = TakeRequestFields(kept.data(), body.size(), fields, text, sizeof text);
  *error = text;
  return ok;
}

TEST(RequestFieldsTest, TakesTheFieldsOfEachLayout) {
  RequestFields fields;
  std::string error;
  ASSERT_TRUE(Take(BodyBuilder(kEnroll, "A1", "B1").Image("IMG"), &fields, &error)) << error;
  EXPECT_STREQ(fields.D_ID, "A1");
  EXPECT_STREQ(fields.O_ID, "B1");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fields.image), 3), "IMG");
  // The eye positions are packed: read them by value, not by reference.
  EXPECT_EQ(uint32_t{fields.eyes.e1}, 0u);

  // Layout: eyes 1..4, image "AB", eyes 11..14, then image "XYZ".
  ASSERT_TRUE(Take(BodyBuilder(kCompareWithEyes).Eyes(1).Image("AB").Eyes(11).Image("XYZ"), &fields,
                   &error))
      << error;
  EXPECT_EQ(uint32_t{fields.eyes.e1}, 1u);
  EXPECT_EQ(uint32_t{fields.eyes.e4}, 4u);
  EXPECT_EQ(uint32_t{fields.eyes2.e1}, 11u);
  EXPECT_EQ(fields.imageLength, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fields.image2), 3), "XYZ");

  ASSERT_TRUE(
      Take(BodyBuilder(kSearchAgainstList).Image("IM").Int(0).Raw("O1,O2"), &fields, &error));
  EXPECT_STREQ(fields.objectFilterList, "O1,O2");  // ended by the zero after the body

  ASSERT_TRUE(Take(BodyBuilder(kHowMany), &fields, &error));
  // Cut(1) leaves only the code byte, and an unknown kind still passes.
  ASSERT_TRUE(Take(BodyBuilder(119).Cut(1), &fields, &error));  // unknown kinds: MsgCode only
  EXPECT_EQ(fields.msgCode, 119);
}

TEST(RequestFieldsTest, IdentifiersAreCutTo49Characters) {
  RequestFields fields;
  std::string error;
  // Fifty characters fill each 50-byte field with no terminator; the parser's copy ends after 49.
  ASSERT_TRUE(
      Take(BodyBuilder(kDelete, std::string(50, 'd'), std::string(50, 'o')), &fields, &error));
  EXPECT_EQ(std::string(fields.D_ID), std::string(49, 'd'));
  EXPECT_EQ(std::string(fields.O_ID), std::string(49, 'o'));
}

// Truncated and lying bodies of every kind are refused with a text and nothing read outside.
TEST(RequestFieldsTest, TruncatedAndLyingBodiesAreRefused) {
  struct Case {
    const char* name;
    BodyBuilder body;
  };
  std::vector<Case> cases;
  for (uint8_t code = kEnroll; code <= kNodeStatus; ++code) {
    // Cut(100) leaves each kind in the range one byte short of the header.
    cases.push_back({"header cut short", BodyBuilder(code).Cut(100)});
  }
  for (uint8_t code :
       {kEnroll, kVerify, kSearch, kSearchVariantA, kSearchVariantB, kSearchAgainstList}) {
    cases.push_back({"length field cut", BodyBuilder(code).Raw("ab")});
    // Declares 10 bytes while only 9 follow.
    cases.push_back({"image past the end", BodyBuilder(code).Int(10).Raw("123456789")});
    cases.push_back({"negative length", BodyBuilder(code).Int(-5).Raw("123456789")});
    // Declares 0x7FFFFFFF with one byte behind it; the 64-bit end offset keeps this from wrapping.
    cases.push_back({"huge length", BodyBuilder(code).Int(0x7FFFFFFF).Raw("1")});
  }
  for (uint8_t code : {kEnrollWithEyes, kSearchWithEyes, kVerifyWithEyes, kSearchVariantBWithEyes,
                       kSearchAgainstListWithEyes, kCompareWithEyes}) {
    // Gives eight of the sixteen eye bytes.
    cases.push_back({"eyes cut", BodyBuilder(code).Int(1).Int(2)});
    cases.push_back({"image past the end", BodyBuilder(code).Eyes(1).Int(4).Raw("abc")});
    cases.push_back({"negative length", BodyBuilder(code).Eyes(1).Int(-1)});
  }
  cases.push_back({"list bytes missing", BodyBuilder(kSearchAgainstList).Image("IM").Raw("ab")});
  cases.push_back(
      {"list bytes missing", BodyBuilder(kSearchAgainstListWithEyes).Eyes(0).Image("I")});
  cases.push_back({"second length missing", BodyBuilder(kCompare).Image("ABCD").Raw("xy")});
  cases.push_back({"second image past the end", BodyBuilder(kCompare).Image("ABCD").Int(9)});
  cases.push_back({"second image negative", BodyBuilder(kCompare).Image("ABCD").Int(-9)});
  cases.push_back({"second eyes cut", BodyBuilder(kCompareWithEyes).Eyes(0).Image("ABCD").Int(1)});
  // Read as int32, 0xFFFFFF90 is negative, so the sign check refuses it before any offset is
  // computed.
  cases.push_back({"second image overflows 32 bits",
                   BodyBuilder(kCompare).Image("ABCD").Int(static_cast<int32_t>(0xFFFFFF90))});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.body.Buffer()[0]));
    RequestFields fields;
    std::string error;
    EXPECT_FALSE(Take(c.body, &fields, &error));
    // rfind from position 0 checks only that the text begins with the prefix.
    EXPECT_TRUE(error.rfind("Client request ", 0) == 0) << error;
  }
}

TEST(RequestFieldsTest, LengthFieldsThatTheImageChecksReadMustBeInside) {
  char error[256];
  std::vector<uint8_t> enroll = BodyBuilder(kEnroll).Raw("ab").Buffer();
  // A 103-byte body holds two of the four length bytes at offset 101, and 105 bytes hold them
  // whole.
  EXPECT_FALSE(FirstLengthInside(enroll.data(), 103, error, sizeof error));
  std::vector<uint8_t> enrollOk = BodyBuilder(kEnroll).Int(0).Buffer();
  EXPECT_TRUE(FirstLengthInside(enrollOk.data(), 105, error, sizeof error));
  std::vector<uint8_t> eyes = BodyBuilder(kEnrollWithEyes).Eyes(0).Buffer();
  // With eyes the length sits at 117, behind the sixteen eye bytes, so a 117-byte body lacks it.
  EXPECT_FALSE(FirstLengthInside(eyes.data(), 117, error, sizeof error));
  BodyBuilder compare = BodyBuilder(kCompare).Image("ABCD").Raw("xyz");
  std::vector<uint8_t> buffer = compare.Buffer();
  // The body is 101 + 4 + 4 + 3 = 112 bytes, but the second length ends at 113, so it is one byte
  // short; the Int(0) body below is exactly 113.
  EXPECT_FALSE(CompareSecondLengthInside(buffer.data(), compare.size(), error, sizeof error));
  BodyBuilder compareOk = BodyBuilder(kCompare).Image("ABCD").Int(0);
  buffer = compareOk.Buffer();
  EXPECT_TRUE(CompareSecondLengthInside(buffer.data(), compareOk.size(), error, sizeof error));
}

}  // namespace
}  // namespace frontend
