/*
 * Checks EscapeSqlText's quoting, its handling of null and where it cuts long input.
 */
#include "db/sql_text.h"

#include <gtest/gtest.h>

#include <string>

namespace db {
namespace {

// Copies the escaped buffer into a std::string so that EXPECT_EQ compares texts, not pointers.
std::string Escape(const char* text) {
  char out[kEscapedTextSize];
  EscapeSqlText(text, out);
  return out;
}

TEST(EscapeSqlTextTest, DoublesEverySingleQuoteAndKeepsEverythingElse) {
  struct Case {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"", ""},
      {"node-1.example", "node-1.example"},
      {"O'Brien", "O''Brien"},
      {"''", "''''"},
      {"'", "''"},
      {"a\\b", "a\\b"},
      {"\\'", "\\''"},
      {"x'); DROP TABLE Z7_FR_Record; --", "x''); DROP TABLE Z7_FR_Record; --"},
      {"' OR '1'='1", "'' OR ''1''=''1"},
      {"{Call x}?", "{Call x}?"},
  };
  for (const Case& c : cases) EXPECT_EQ(Escape(c.text), c.escaped) << c.text;
}

TEST(EscapeSqlTextTest, NullIsEmpty) {
  EXPECT_EQ(Escape(nullptr), "");
}

// 300 quotes are cut to 255 before doubling, giving 510; cutting after doubling could leave one
// quote of a pair.
TEST(EscapeSqlTextTest, CutsLongTextsBeforeQuotingSoThatQuotesStayPaired) {
  std::string letters(300, 'a');
  EXPECT_EQ(Escape(letters.c_str()), std::string(255, 'a'));
  std::string quotes(300, '\'');
  EXPECT_EQ(Escape(quotes.c_str()), std::string(510, '\''));
  // Exactly 255 characters are kept whole.
  std::string exact(255, 'b');
  EXPECT_EQ(Escape(exact.c_str()), exact);
}

}  // namespace
}  // namespace db
