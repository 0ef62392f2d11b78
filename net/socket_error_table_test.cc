/*
 * Checks the socket error table's first, middle and last rows and that its codes rise strictly,
 * then the text form that FormatSocketError builds and its cut.
 */
#include "net/socket_error_table.h"

#include <gtest/gtest.h>

#include <set>

namespace net {
namespace {

TEST(SocketErrorTableTest, HoldsFiftyRowsInOrder) {
  EXPECT_EQ(SocketErrorTable[0].code, 0);
  EXPECT_STREQ(SocketErrorTable[0].text, "No error");
  EXPECT_EQ(SocketErrorTable[20].code, 10048);
  EXPECT_STREQ(SocketErrorTable[20].text, "Address already in use");
  EXPECT_EQ(SocketErrorTable[49].code, 11004);
  EXPECT_STREQ(SocketErrorTable[49].text, "No host data of that type was found");
  std::set<int32_t> codes;
  // The set collects rows 1 to 49; 49 distinct entries together with the rising order show that no
  // code repeats.
  for (int i = 1; i < kSocketErrorTableSize; ++i) {
    EXPECT_LT(SocketErrorTable[i - 1].code, SocketErrorTable[i].code);
    codes.insert(SocketErrorTable[i].code);
  }
  EXPECT_EQ(codes.size(), 49u);
}

TEST(SocketErrorTableTest, FormatsContextTextAndCode) {
  char text[256];
  // "Bind " keeps its trailing space, so the text reads "Bind : ".
  FormatSocketError(text, sizeof text, "Bind ", 10048);
  EXPECT_STREQ(text, "Bind : Address already in use (10048)");
  FormatSocketError(text, sizeof text, "Send", 10000);
  EXPECT_STREQ(text, "Send: unknown error (10000)");
  FormatSocketError(text, sizeof text, "AcceptConnections() failed", 10110);
  EXPECT_STREQ(text, "AcceptConnections() failed: unknown error (10110)");
  char small[10];
  // A size of 10 keeps 9 characters, "Socket: C", plus the terminator.
  FormatSocketError(small, sizeof small, "Socket", 10060);
  EXPECT_STREQ(small, "Socket: C");
}

}  // namespace
}  // namespace net
