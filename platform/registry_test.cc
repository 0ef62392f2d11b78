#include "platform/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/registry_parser.h"
#include "platform/test_support.h"

namespace platform {
namespace {

using ::testing::HasSubstr;
using testing::TempEventLog;
using testing::TempRegistry;

constexpr const char* kKey = "SOFTWARE\\HBX_Z7_Rovuzavevu";

std::vector<uint8_t> Query(const char* key, const char* name, RegType* type, long* result) {
  RegKey handle = nullptr;
  *result = RegOpenKey(key, &handle);
  if (*result != kErrorSuccess) return {};
  uint8_t data[512] = {};
  uint32_t size = sizeof data;
  *result = RegQueryValue(handle, name, type, data, &size);
  RegCloseKey(handle);
  return std::vector<uint8_t>(data, data + (*result == kErrorSuccess ? size : 0));
}

TEST(RegistryTest, ReadsEveryValueType) {
  TempRegistry registry(
      "REGEDIT4\n\n"
      "; a comment\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n"
      "\"Number\"=dword:000003e8\n"
      "\"Big\"=hex(b):01,02,03,04,05,06,07,08\n"
      "\"Bytes\"=hex:0a,0b,\\\n"
      "  0c\n"
      "\"Text\"=\"a \\\"quoted\\\" \\\\ text\"\n"
      "@=\"default\"\n");
  struct Case {
    const char* name;
    RegType type;
    std::vector<uint8_t> data;
  } cases[] = {
      {"Number", RegType::kDword, {0xe8, 0x03, 0, 0}},
      {"big", RegType::kQword, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"BYTES", RegType::kBinary, {0x0a, 0x0b, 0x0c}},
      {"Text", RegType::kSz, {}},
      {"", RegType::kSz, {'d', 'e', 'f', 'a', 'u', 'l', 't', 0}},
  };
  std::string text = "a \"quoted\" \\ text";
  cases[3].data.assign(text.begin(), text.end());
  cases[3].data.push_back(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegType type = RegType::kNone;
    long result = -1;
    std::vector<uint8_t> data = Query("software\\hbx_z7_rovuzavevu", c.name, &type, &result);
    ASSERT_EQ(result, kErrorSuccess);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
}

TEST(RegistryTest, MissingFileKeyOrValueIsFileNotFound) {
  {
    TempRegistry registry("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"A\"=dword:1\n");
    RegKey key = nullptr;
    EXPECT_EQ(RegOpenKey(kKey, &key), kErrorFileNotFound);
    EXPECT_EQ(key, nullptr);
    long result = 0;
    RegType type;
    Query("SOFTWARE\\Other", "B", &type, &result);
    EXPECT_EQ(result, kErrorFileNotFound);
    // A parent of a defined key exists.
    ASSERT_EQ(RegOpenKey("SOFTWARE", &key), kErrorSuccess);
    RegCloseKey(key);
  }
  testing::ScopedEnv missing("ROVUZAVEVU_REGISTRY", "/nonexistent/registry.reg");
  RegKey key = nullptr;
  EXPECT_EQ(RegOpenKey(kKey, &key), kErrorFileNotFound);
}

TEST(RegistryTest, DataLargerThanTheBufferIsMoreData) {
  TempRegistry registry(
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n"
      "\"Big\"=hex(b):01,00,00,00,00,00,00,00\n");
  RegKey key = nullptr;
  ASSERT_EQ(RegOpenKey(kKey, &key), kErrorSuccess);
  uint32_t number = 0xAAAAAAAA;
  uint32_t size = sizeof number;
  EXPECT_EQ(RegQueryValue(key, "Big", nullptr, &number, &size), kErrorMoreData);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(number, 0xAAAAAAAAu);  // nothing copied
  RegCloseKey(key);
}

TEST(RegistryTest, EveryOpenSeesTheFileAsItIsNow) {
  TempRegistry registry(
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n"
      "\"Port\"=dword:00000001\n");
  long result = 0;
  RegType type;
  EXPECT_EQ(Query(kKey, "Port", &type, &result)[0], 1);
  registry.Write(
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n"
      "\"Port\"=dword:00000002\n");
  EXPECT_EQ(Query(kKey, "Port", &type, &result)[0], 2);
}

TEST(RegistryTest, MalformedFileIsAMissingKeyAndOneEventNamingFileAndLine) {
  struct Case {
    const char* text;
    int line;
  } cases[] = {
      {"not a registry\n", 1},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n\"A\"=dword:zz\n", 3},
      {"REGEDIT4\n\"A\"=dword:1\n", 2},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu\n", 2},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n\"A\"=hex(b):01,02\n", 3},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n\"A\"=\"open\n", 3},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n\"A\"=dword:123456789\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempEventLog log;
    TempRegistry registry(c.text);
    RegKey key = nullptr;
    EXPECT_EQ(RegOpenKey(kKey, &key), kErrorFileNotFound);
    std::string events = log.Read();
    EXPECT_THAT(events, HasSubstr("ERROR 0xC0000004"));
    EXPECT_THAT(events,
                HasSubstr(registry.path() + " is malformed at line " + std::to_string(c.line)));
    EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 1);
  }
}

TEST(RegistryTest, ComputerNameIsTheHostNameUnlessTheFileDefinesIt) {
  const char* key = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  {
    TempRegistry registry("REGEDIT4\n");
    long result = 0;
    RegType type;
    std::vector<uint8_t> data = Query(key, "ComputerName", &type, &result);
    ASSERT_EQ(result, kErrorSuccess);
    EXPECT_STREQ(reinterpret_cast<const char*>(data.data()), host);
  }
  TempRegistry registry(
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\"
      "ActiveComputerName]\n\"ComputerName\"=\"BROKER1\"\n");
  long result = 0;
  RegType type;
  std::vector<uint8_t> data = Query(key, "ComputerName", &type, &result);
  ASSERT_EQ(result, kErrorSuccess);
  EXPECT_STREQ(reinterpret_cast<const char*>(data.data()), "BROKER1");
}

}  // namespace
}  // namespace platform
