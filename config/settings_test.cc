/*
 * Tests for the registry readers. Each case writes a temporary registry from REGEDIT4 text with
 * TempRegistry, then calls the readers and compares what they return. The readers open the key on
 * every call, so rewriting the registry between two calls changes the second result.
 * EffectiveHitScoreThreshold is checked on top of the value that was read.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/test_support.h"

namespace config {
namespace {

using platform::testing::TempRegistry;

// Puts the header and the service key's section in front of the given value lines. ServiceKey("")
// gives a key that exists but holds no values.
std::string ServiceKey(const std::string& values) {
  return "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n" + values;
}

TEST(SettingsTest, NoKeyGivesZeroForEveryNumberAndTheDefaultThreshold) {
  // Only the header and no key at all, so the open fails. Every dword reader then gives 0, and 0
  // becomes the effective threshold 1000.
  TempRegistry registry("REGEDIT4\n");
  EXPECT_EQ(GetHitScoreThreshold(), 0u);
  EXPECT_EQ(GetTQ4Mode(), 0u);
  EXPECT_EQ(GetServicePort(), 0u);
  EXPECT_EQ(EffectiveHitScoreThreshold(GetHitScoreThreshold()), 1000u);
}

// Each case gives the value as written, what the reader returns, and what
// EffectiveHitScoreThreshold makes of it. For example, 0x3e9 is 1001, which is above 1000 and so
// gives 1000. 0xffffffff, compared as unsigned, is also above 1000.
TEST(SettingsTest, HitScoreThresholdCases) {
  struct Case {
    const char* value;
    uint32_t read;
    uint32_t effective;
  } cases[] = {
      {"dword:00000000", 0, 1000},
      {"dword:00000001", 1, 1},
      {"dword:000003e8", 1000, 1000},
      {"dword:000003e9", 1001, 1000},
      {"dword:ffffffff", 0xFFFFFFFF, 1000},
      // Eight bytes cannot be read into four: counts as missing.
      {"hex(b):05,00,00,00,00,00,00,00", 0, 1000},
      // Any four bytes are a number, whatever the type says; fewer count as missing.
      {"hex:07,00,00,00", 7, 7},
      {"hex:07,00", 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh registry for every case, so no value is left over from the case before.
    TempRegistry registry(ServiceKey(std::string("\"HitScoreThreshold\"=") + c.value + "\n"));
    EXPECT_EQ(GetHitScoreThreshold(), c.read);
    EXPECT_EQ(EffectiveHitScoreThreshold(GetHitScoreThreshold()), c.effective);
  }
}

TEST(SettingsTest, PortIsTheLow16BitsAndModeIsReadEachTime) {
  TempRegistry registry(ServiceKey("\"Port\"=dword:00011170\n\"TQ4Mode\"=dword:00000002\n"));
  // 0x11170 is 70000, and the low 16 bits are 70000 - 65536 = 4464. The reader returns all 32
  // bits; the cast here takes the port's part.
  EXPECT_EQ(static_cast<uint16_t>(GetServicePort()), 4464);  // 70000
  EXPECT_EQ(GetTQ4Mode(), 2u);
  // The registry is rewritten under the same reader, so the next call sees 0. Nothing is cached
  // between calls.
  registry.Write(ServiceKey("\"TQ4Mode\"=dword:00000000\n"));
  EXPECT_EQ(GetTQ4Mode(), 0u);
}

TEST(SettingsTest, ComputerHostName) {
  TempRegistry registry(
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\"
      "ActiveComputerName]\n\"ComputerName\"=\"BROKER-7\"\n");
  char name[256] = {};
  EXPECT_EQ(GetComputerHostName(name, sizeof name), 0);
  EXPECT_STREQ(name, "BROKER-7");

  // A buffer too small for the name is ERROR_MORE_DATA and keeps what it held.
  char small[4] = "abc";
  // 234 is ERROR_MORE_DATA: eight characters and their zero do not fit in 4 bytes.
  EXPECT_EQ(GetComputerHostName(small, sizeof small), 234);
  EXPECT_STREQ(small, "abc");

  registry.Write(
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\"
      "ActiveComputerName]\n\"Other\"=\"x\"\n");
  // The key is there but its "ComputerName" value is not: 2 is the Windows code for something not
  // found.
  EXPECT_EQ(GetComputerHostName(name, sizeof name), 2);
}

TEST(SettingsTest, AComputerNameWithoutAZeroIsCutToEndWithinTheBuffer) {
  // Each case is a name of raw bytes with no terminating zero, read into 256 bytes. 256 bytes are
  // cut to 255. 255 bytes fit with the zero after them. 10 bytes stay 10.
  const struct {
    int bytes;
    size_t length;  // of the name read into 256 bytes
  } cases[] = {{256, 255}, {255, 255}, {10, 10}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.bytes);
    std::string hex;
    for (int i = 0; i < each.bytes; ++i) hex += i == 0 ? "41" : ",41";
    TempRegistry registry(
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\"
        "ActiveComputerName]\n\"ComputerName\"=hex:" +
        hex + "\n");
    char name[256];
    // Filling with 'x' makes a missing terminator show: strlen would then run past the name.
    memset(name, 'x', sizeof name);
    ASSERT_EQ(GetComputerHostName(name, sizeof name), 0);
    // Checks that a zero lies within the buffer before strlen is trusted.
    ASSERT_NE(memchr(name, 0, sizeof name), nullptr);
    EXPECT_EQ(strlen(name), each.length);
    EXPECT_EQ(std::string(name), std::string(each.length, 'A'));
  }
}

TEST(SettingsTest, DatabasePassword) {
  TempRegistry registry(ServiceKey("\"DatabasePassword\"=\"8153\"\n"));
  char password[128];
  EXPECT_EQ(GetDatabasePassword(password, sizeof password), 0);
  EXPECT_STREQ(password, "8153");
  registry.Write(ServiceKey(""));
  // The value is gone: code 2, and the buffer is left empty rather than holding the old text.
  EXPECT_EQ(GetDatabasePassword(password, sizeof password), 2);
  EXPECT_STREQ(password, "");
}

TEST(SettingsTest, RecorderSettingsAndTheirDefaults) {
  struct Case {
    const char* values;
    const char* folder;
    uint32_t limitMB;
  } cases[] = {
      {"", kDefaultStateDirectory, kDefaultRecorderSpoolLimitMB},
      {"\"StateDirectory\"=\"\"\n\"RecorderSpoolLimitMB\"=dword:00000000\n", kDefaultStateDirectory,
       kDefaultRecorderSpoolLimitMB},
      {"\"StateDirectory\"=\"/tmp/rz state\"\n\"RecorderSpoolLimitMB\"=dword:00000003\n",
       "/tmp/rz state", 3},
  };
  for (const Case& c : cases) {
    // The first two cases fall back to the defaults, one with no values and one with an empty
    // string and a 0.
    TempRegistry registry(ServiceKey(c.values));
    EXPECT_EQ(GetStateDirectory(), c.folder) << c.values;
    EXPECT_EQ(GetRecorderSpoolLimitMB(), c.limitMB) << c.values;
  }
  // No key at all also gives the default folder.
  TempRegistry noKey("REGEDIT4\n");
  EXPECT_EQ(GetStateDirectory(), kDefaultStateDirectory);
}

TEST(SettingsTest, MetricsEndpointIsOffUnlessAPortIsSet) {
  struct Case {
    const char* values;
    uint16_t port;
    const char* address;
  } cases[] = {
      {"", 0, kDefaultMetricsAddress},
      {"\"MetricsPort\"=dword:00000000\n\"MetricsAddress\"=\"\"\n", 0, kDefaultMetricsAddress},
      {"\"MetricsPort\"=dword:00011f90\n\"MetricsAddress\"=\"::1\"\n", 8080, "::1"},
  };
  for (const Case& c : cases) {
    TempRegistry registry(ServiceKey(c.values));
    EXPECT_EQ(GetMetricsPort(), c.port) << c.values;
    EXPECT_EQ(GetMetricsAddress(), c.address) << c.values;
  }
}

TEST(SettingsTest, ClientLimitsAndTheirDefaults) {
  const struct {
    const char* values;
    uint32_t idle, request, memoryMB, connections;
  } cases[] = {
      {"", 30, 300, 2048, 1024},
      {"\"ClientIdleTimeout\"=dword:00000000\n\"ClientRequestTimeout\"=dword:00000000\n"
       "\"RequestMemoryLimitMB\"=dword:00000000\n\"MaxClientConnections\"=dword:00000000\n",
       30, 300, 2048, 1024},
      {"\"ClientIdleTimeout\"=dword:00000002\n\"ClientRequestTimeout\"=dword:0000000a\n"
       "\"RequestMemoryLimitMB\"=dword:00000200\n\"MaxClientConnections\"=dword:00000010\n",
       2, 10, 512, 16},
      // A quad word is not a dword: the default.
      {"\"MaxClientConnections\"=hex(b):10,00,00,00,00,00,00,00\n", 30, 300, 2048, 1024},
  };
  for (const auto& c : cases) {
    TempRegistry registry(ServiceKey(c.values));
    EXPECT_EQ(GetClientIdleTimeout(), c.idle) << c.values;
    EXPECT_EQ(GetClientRequestTimeout(), c.request) << c.values;
    EXPECT_EQ(GetRequestMemoryLimitMB(), c.memoryMB) << c.values;
    EXPECT_EQ(GetMaxClientConnections(), c.connections) << c.values;
  }
}

TEST(SettingsTest, SearchTraceIsOnUnlessZero) {
  struct Case {
    const char* values;
    bool on;
  } cases[] = {
      {"", true},
      {"\"SearchTrace\"=dword:00000000\n", false},
      {"\"SearchTrace\"=dword:00000001\n", true},
      {"\"SearchTrace\"=dword:00000002\n", true},
      // Data that is no 4-byte number counts as missing.
      {"\"SearchTrace\"=hex:00,00\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    TempRegistry registry(ServiceKey(c.values));
    EXPECT_EQ(GetSearchTrace(), c.on);
  }
  TempRegistry noKey("REGEDIT4\n");
  EXPECT_TRUE(GetSearchTrace());
}

TEST(SettingsTest, ListenAddressCases) {
  struct Case {
    std::string values;
    bool read;
    const char* address;
  } cases[] = {
      {"", true, ""},
      {"\"ListenAddress\"=\"\"\n", true, ""},
      {"\"ListenAddress\"=\"127.0.0.1\"\n", true, "127.0.0.1"},
      {"\"ListenAddress\"=\"::1\"\n", true, "::1"},
      // Read as written: whether it is an address is the listener's question.
      {"\"ListenAddress\"=\"not an address\"\n", true, "not an address"},
      {"\"ListenAddress\"=\"" + std::string(255, '1') + "\"\n", true, nullptr},
      {"\"ListenAddress\"=\"" + std::string(256, '1') + "\"\n", false, ""},
      {"\"ListenAddress\"=dword:7f000001\n", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    TempRegistry registry(ServiceKey(c.values));
    // The sentinel shows that the reader overwrites *address in every case, failures included.
    std::string address = "left over";
    EXPECT_EQ(GetListenAddress(&address), c.read);
    EXPECT_EQ(address, c.address != nullptr ? c.address : std::string(255, '1'));
  }
}

// The sample that operators install reads as its comments say.
TEST(SettingsTest, TheShippedSampleRegistryFileReadsAsWritten) {
  // Collects event log entries so the test can check that reading the sample logs nothing.
  // ROVUZAVEVU_REGISTRY points the readers at the deploy file itself.
  platform::testing::TempEventLog events;
  platform::testing::ScopedEnv sample("ROVUZAVEVU_REGISTRY",
                                      std::string(ROVUZAVEVU_SOURCE_DIR) + "/deploy/registry.reg");
  EXPECT_EQ(GetServicePort(), 7300u);
  EXPECT_EQ(GetHitScoreThreshold(), 550u);
  EXPECT_EQ(GetRecorderSpoolLimitMB(), 64u);
  EXPECT_EQ(GetStateDirectory(), "/var/lib/rovuzavevu");
  EXPECT_FALSE(GetSearchTrace());
  std::string address = "left over";
  EXPECT_TRUE(GetListenAddress(&address));
  EXPECT_EQ(address, "") << "shown as an example only";
  EXPECT_EQ(events.Read(), "");
}

}  // namespace
}  // namespace config
