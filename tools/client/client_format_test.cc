#include "tools/client/client_format.h"

#include <gtest/gtest.h>

namespace client {
namespace {

TEST(ClientFormatTest, HitsTableIsAlignedByColumn) {
  std::vector<Hit> hits = {{"A1", "B1", 87}, {"subject-long", "B2", -5}, {"", "", 0}};
  EXPECT_EQ(FormatHitsTable(hits),
            "rank  D_ID          O_ID  score\n"
            "   1  A1            B1       87\n"
            "   2  subject-long  B2       -5\n"
            "   3                          0\n");
  EXPECT_EQ(FormatHitsTable({}), "no hits\n");
}

TEST(ClientFormatTest, NodesTableIsAlignedByColumn) {
  std::vector<NodeStatusEntry> nodes = {{"10.0.0.7", 5001, 1234, true},
                                        {"matcher-b.example", 80, -1, false}};
  EXPECT_EQ(FormatNodesTable(nodes),
            "host               port  records  online\n"
            "10.0.0.7           5001     1234  yes\n"
            "matcher-b.example    80       -1  no\n");
  EXPECT_EQ(FormatNodesTable({}), "no nodes\n");
}

TEST(ClientFormatTest, ScalarResults) {
  DecodedResponse response;
  response.ok = true;
  struct Case {
    uint8_t code;
    const char* text;
  } cases[] = {{170, "enrolled\n"},
               {172, "deleted\n"},
               {171, "match: yes\nscore: 87\n"},
               {175, "score: 87\n"},
               {174, "records: 1234\n"}};
  response.match = true;
  response.score = 87;
  response.count = 1234;
  for (const Case& c : cases) {
    response.code = c.code;
    EXPECT_EQ(FormatSuccess(response), c.text);
  }
  response.code = 171;
  response.match = false;
  response.score = -1;
  EXPECT_EQ(FormatSuccess(response), "match: no\nscore: -1\n");
}

TEST(ClientFormatTest, ControlBytesAreEscaped) {
  EXPECT_EQ(Printable("plain text, 100%"), "plain text, 100%");
  EXPECT_EQ(Printable("a\x1b[31mb\n\x7f"), "a\\x1B[31mb\\x0A\\x7F");
  std::vector<Hit> hits = {{"\x1b", "o", 1}};
  EXPECT_NE(FormatHitsTable(hits).find("\\x1B"), std::string::npos);
}

}  // namespace
}  // namespace client
