/*
 * Checks the client's output formatting without any network. It covers the human tables and scalar
 * lines, the escaping of control and non-UTF-8 bytes for a terminal, and column widths counted in
 * terminal cells rather than bytes. It also covers the one-line JSON form, which is parsed back
 * with nlohmann::json so that the comparison does not depend on key order or spacing. Each test
 * builds Hit, NodeStatusEntry or DecodedResponse values by hand and calls the formatter directly.
 */
#include "tools/client/client_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace client {
namespace {

TEST(ClientFormatTest, HitsTableIsAlignedByColumn) {
  // The widest D_ID, "subject-long" (12), sets that column's width; O_ID stays 4 wide from its
  // header and score 5 from "score". Rank and score are right-aligned and identifiers
  // left-aligned, with two spaces between columns, so the empty third row is all padding before
  // its 0.
  std::vector<Hit> hits = {{"A1", "B1", 87}, {"subject-long", "B2", -5}, {"", "", 0}};
  EXPECT_EQ(FormatHitsTable(hits),
            "rank  D_ID          O_ID  score\n"
            "   1  A1            B1       87\n"
            "   2  subject-long  B2       -5\n"
            "   3                          0\n");
  EXPECT_EQ(FormatHitsTable({}), "no hits\n");
}

TEST(ClientFormatTest, NodesTableIsAlignedByColumn) {
  // The host column is 17 wide from "matcher-b.example"; port and records are right-aligned to
  // their headers, a records value of -1 is printed as it is, and online reads yes or no.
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
  // The fields are set once for all cases: each code's text reads only its own field, so match and
  // score appear only for 171, and score alone for 175.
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
  // Each escaped byte becomes \xNN with upper-case hex; newline and DEL are escaped as well as
  // ESC, while printable ASCII such as the percent sign passes.
  EXPECT_EQ(Printable("a\x1b[31mb\n\x7f"), "a\\x1B[31mb\\x0A\\x7F");
  std::vector<Hit> hits = {{"\x1b", "o", 1}};
  // Identifiers in a table go through the same escaping, so the ESC byte shows as text instead of
  // reaching the terminal.
  EXPECT_NE(FormatHitsTable(hits).find("\\x1B"), std::string::npos);
  // UTF-8 passes; a C1 control (U+009B, a terminal's one-byte CSI), a lone continuation byte and
  // a cut character do not.
  EXPECT_EQ(Printable("Zo\xC3\xAB \xE5\xBC\xA0\xE4\xB8\x89 \xF0\x9F\x99\x82"),
            "Zo\xC3\xAB \xE5\xBC\xA0\xE4\xB8\x89 \xF0\x9F\x99\x82");
  EXPECT_EQ(Printable("\xC2\x9B"
                      "2J"),
            "\\xC2\\x9B"
            "2J");
  EXPECT_EQ(Printable("a\x80z"), "a\\x80z");
  // A lead byte followed by too few continuation bytes is escaped byte by byte, here both of its
  // bytes.
  EXPECT_EQ(Printable("a\xE5\xBC"), "a\\xE5\\xBC");
}

// Columns stay aligned on a terminal with multi-byte, wide (two columns) and combining (none)
// characters and with blanks inside identifiers.
TEST(ClientFormatTest, TablesStayAlignedWithWideAndMultiByteIdentifiers) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("Zo\xC3\xAB"), 3u);                // Zoë
  EXPECT_EQ(DisplayWidth("\xE5\xBC\xA0\xE4\xB8\x89"), 4u);  // two wide characters
  EXPECT_EQ(DisplayWidth("e\xCC\x81"), 1u);                 // e and a combining acute
  // The D_ID column is 10 wide from "John Smith"; the first D_ID takes 4 columns in 6 bytes, so it
  // gets 6 spaces of padding, not 4, before the separator, and padding by bytes would shift every
  // later column on that row.
  std::vector<Hit> hits = {{"\xE5\xBC\xA0\xE4\xB8\x89", "Zo\xC3\xAB", 87},
                           {"John Smith", "e\xCC\x81", 75},
                           {"A", "B", 5}};
  EXPECT_EQ(FormatHitsTable(hits),
            "rank  D_ID        O_ID  score\n"
            "   1  \xE5\xBC\xA0\xE4\xB8\x89        Zo\xC3\xAB      87\n"
            "   2  John Smith  e\xCC\x81        75\n"
            "   3  A           B         5\n");
  std::vector<NodeStatusEntry> nodes = {{"\xE7\xAF\x80\xE9\xBB\x9E.example", 7401, 3, true},
                                        {"b", 7402, 4, false}};
  EXPECT_EQ(FormatNodesTable(nodes),
            "host          port  records  online\n"
            "\xE7\xAF\x80\xE9\xBB\x9E.example  7401        3  yes\n"
            "b             7402        4  no\n");
}

// The JSON form, read back by a JSON parser: every field of every kind of answer, texts that are
// no UTF-8 made valid.
TEST(ClientFormatTest, JsonObjectsReadBackWithTheirFields) {
  using nlohmann::json;
  DecodedResponse search;
  search.ok = true;
  search.code = 173;
  // The quote and backslash must survive JSON escaping; ESC is kept as the character U+001B rather
  // than the \xNN text of the terminal form, and the lone 0xFF byte becomes U+FFFD.
  search.hits = {{"\xE5\xBC\xA0 \"q\"", "O\\1", 87}, {"A\x1b", "\xFF", -5}};
  json hits = json::parse(FormatJson(search));
  EXPECT_EQ(hits, json::parse(R"({"code":173,"success":true,"text":"","hits":[)"
                              R"({"d_id":"\u5f20 \"q\"","o_id":"O\\1","score":87},)"
                              R"({"d_id":"A\u001b","o_id":"\ufffd","score":-5}]})"));

  DecodedResponse verify;
  verify.ok = true;
  verify.code = 171;
  verify.match = true;
  verify.score = 912;
  EXPECT_EQ(json::parse(FormatJson(verify)),
            json::parse(R"({"code":171,"success":true,"text":"","flag":1,"score":912})"));
  verify.match = false;
  verify.score = -1;
  EXPECT_EQ(json::parse(FormatJson(verify))["flag"], 0);

  DecodedResponse status;
  status.ok = true;
  status.code = 185;
  status.nodes = {{"10.0.0.7", 7401, 12, true}, {"b", 7402, -1, false}};
  EXPECT_EQ(json::parse(FormatJson(status)),
            json::parse(R"({"code":185,"success":true,"text":"","nodes":[)"
                        R"({"host":"10.0.0.7","port":7401,"records":12,"online":true},)"
                        R"({"host":"b","port":7402,"records":-1,"online":false}]})"));

  DecodedResponse failed;
  failed.ok = true;
  // Code 255 with ok set is an error response: success turns false, text carries errorText, and no
  // result fields follow.
  failed.code = 255;
  failed.errorText = "No Matching Nodes Available";
  EXPECT_EQ(json::parse(FormatJson(failed)),
            json::parse(R"({"code":255,"success":false,"text":"No Matching Nodes Available"})"));

  struct Case {
    uint8_t code;
    const char* object;
  } cases[] = {{170, R"({"code":170,"success":true,"text":""})"},
               {172, R"({"code":172,"success":true,"text":""})"},
               {174, R"({"code":174,"success":true,"text":"","count":4294967295})"},
               {175, R"({"code":175,"success":true,"text":"","score":-32768})"}};
  DecodedResponse scalar;
  scalar.ok = true;
  // 4294967295 is the largest uint32_t and -32768 the smallest 16-bit value, so these check that
  // the JSON numbers are neither cut nor changed in sign.
  scalar.count = 4294967295;
  scalar.score = -32768;
  for (const Case& c : cases) {
    scalar.code = c.code;
    std::string line = FormatJson(scalar);
    // A single newline, at the very end, lets a script read each answer as one line.
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(json::parse(line), json::parse(c.object)) << line;
  }
}

}  // namespace
}  // namespace client
