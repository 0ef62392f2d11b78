// The client name a connection is known by.
#include "frontend/listener.h"

#include <gtest/gtest.h>

#include <string>

#include "frontend/client_connection.h"

namespace frontend {
namespace {

TEST(ResolveClientNameTest, AReverseNameReplacesTheAddressOtherwiseTheAddressStays) {
  const struct {
    const char* peer;
    const char* name;
  } cases[] = {
      {"127.0.0.1", "localhost"},            // the hosts file names it
      {"192.0.2.1", "192.0.2.1"},            // a documentation address: no reverse entry anywhere
      {"not-an-address", "not-an-address"},  // not IPv4: no lookup at all
  };
  for (const auto& each : cases) {
    char name[kClientNameSize];
    ResolveClientName(each.peer, name, sizeof name);
    EXPECT_STREQ(name, each.name) << each.peer;
  }
}

TEST(ResolveClientNameTest, TheNameIsCutToTheBuffer) {
  char name[6];
  ResolveClientName("192.0.2.1", name, sizeof name);
  EXPECT_STREQ(name, "192.0");
}

}  // namespace
}  // namespace frontend
