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

// Opens, queries and closes in one step. It returns the value's bytes on success and an empty
// vector on any failure, with *result holding the code of whichever step failed, the open or the
// query.
std::vector<uint8_t> Query(const char* key, const char* name, RegType* type, long* result) {
  RegKey handle = nullptr;
  *result = RegOpenKey(key, &handle);
  if (*result != kErrorSuccess) return {};
  uint8_t data[512] = {};
  uint32_t size = sizeof data;
  *result = RegQueryValue(handle, name, type, data, &size);
  RegCloseKey(handle);
  // The query sets size to the value's length, so only the bytes it wrote are returned.
  return std::vector<uint8_t>(data, data + (*result == kErrorSuccess ? size : 0));
}

// dword:000003e8 is stored little-endian as e8 03 00 00, while hex(b) bytes keep their file order.
// A trailing backslash joins "0c" onto the Bytes line. Strings carry a terminating NUL, and @ is
// the default value, queried by the empty name.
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
  // The expected Text data: the file's escaped quote and escaped backslash decode to one character
  // each, followed by the NUL.
  std::string text = "a \"quoted\" \\ text";
  cases[3].data.assign(text.begin(), text.end());
  cases[3].data.push_back(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegType type = RegType::kNone;
    long result = -1;
    // The file spells the key in mixed case and the case names vary in case, so this checks that
    // key and value lookup ignore case.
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
    // The key exists but value B does not, so the failure code comes from RegQueryValue.
    Query("SOFTWARE\\Other", "B", &type, &result);
    EXPECT_EQ(result, kErrorFileNotFound);
    // A parent of a defined key exists.
    ASSERT_EQ(RegOpenKey("SOFTWARE", &key), kErrorSuccess);
    RegCloseKey(key);
  }
  // Points the registry variable at a path with no file behind it.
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
  // A null type pointer is accepted. The 8-byte qword does not fit the 4-byte buffer.
  EXPECT_EQ(RegQueryValue(key, "Big", nullptr, &number, &size), kErrorMoreData);
  // The size is updated to the length the value needs.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(number, 0xAAAAAAAAu);  // nothing copied
  RegCloseKey(key);
}

// The second query sees the rewritten value, so results are never cached between opens.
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
    // Exactly one event line per malformed file.
    EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 1);
  }
}

TEST(RegistryTest, ComputerNameIsTheHostNameUnlessTheFileDefinesIt) {
  const char* key = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
  char host[256] = {};
  // The buffer is zeroed and one byte short of its size, so the name stays NUL-terminated even
  // when gethostname cuts it.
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

// A comment whose last character is a backslash, even one followed by blanks or indented, is not a
// continuation, so the next value line is still parsed. 0x1c84 is stored as 84 1c 00 00.
TEST(RegistryParserTest, ACommentEndingInABackslashEndsAtItsLine) {
  ParsedRegistry parsed;
  RegistryParseError error;
  ASSERT_TRUE(
      ParseRegistryText("REGEDIT4\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n"
                        "; the spool lives under C:\\\n"
                        "\"Port\"=dword:00001c84\n"
                        "  ;indented, too \\  \n"
                        "\"TQ4Mode\"=dword:00000001\n",
                        &parsed, &error))
      << error.line << " " << error.what;
  const RegKeyData& key = parsed.keys["software\\hbx_z7_rovuzavevu"];
  ASSERT_EQ(key.values.count("port"), 1u);
  EXPECT_EQ(key.values.at("port").data, (std::vector<uint8_t>{0x84, 0x1c, 0, 0}));
  EXPECT_EQ(key.values.count("tq4mode"), 1u);
}

TEST(RegistryParserTest, ContinuedLinesJoinIntoOneValueAndLinesAreCountedAcrossThem) {
  // A long value over many lines, each with its own blanks, then a fault right after it.
  const int kBytes = 60000;
  std::string text = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n\"Blob\"=hex:";
  std::vector<uint8_t> expected;
  for (int i = 0; i < kBytes; ++i) {
    char item[8];
    // Two hex digits per byte, with a comma after every byte but the last.
    snprintf(item, sizeof item, "%02x%s", i % 251, i + 1 < kBytes ? "," : "");
    text += item;
    // A continuation follows every 20th byte except the final one: 2999 of them for 60000 bytes.
    if (i % 20 == 19 && i + 1 < kBytes) text += "\\\n  ";
    expected.push_back(static_cast<uint8_t>(i % 251));
  }
  text += "\n";
  ParsedRegistry parsed;
  RegistryParseError error;
  ASSERT_TRUE(ParseRegistryText(text, &parsed, &error)) << error.line << " " << error.what;
  EXPECT_EQ(parsed.keys["software\\hbx_z7_rovuzavevu"].values["blob"].data, expected);

  const int lines = 3 + (kBytes - 1) / 20;
  ASSERT_FALSE(ParseRegistryText(text + "\"Bad\"=dword:zz\n", &parsed, &error));
  EXPECT_EQ(error.line, lines + 1);
  // The final newline is replaced by ",\" and a newline, so the file ends inside a continuation.
  ASSERT_FALSE(ParseRegistryText(text.substr(0, text.size() - 1) + ",\\\n", &parsed, &error));
  EXPECT_EQ(error.what, "continuation at end of file");
}

TEST(RegistryTest, AFileLargerThanTheLimitIsRefusedBeforeItIsRead) {
  TempEventLog log;
  TempRegistry registry("");
  // A sparse file far larger than memory: reading it first would never end.
  ASSERT_EQ(truncate(registry.path().c_str(), off_t{64} << 30), 0);
  RegKey key = nullptr;
  EXPECT_EQ(RegOpenKey(kKey, &key), kErrorFileNotFound);
  EXPECT_THAT(log.Read(), HasSubstr(registry.path() + " is malformed at line 1: file too large"));
  // The inspection reports the same refusal, naming the 1 MiB limit.
  RegistryFileState state = InspectRegistryFile();
  EXPECT_FALSE(state.readable);
  EXPECT_EQ(state.problem, "it is larger than 1 MiB");
}

TEST(RegistryTest, InspectionNamesTheFileAndWhyItCannotBeRead) {
  std::string missing;
  {
    TempRegistry registry("REGEDIT4\n");
    RegistryFileState state = InspectRegistryFile();
    EXPECT_TRUE(state.readable);
    EXPECT_TRUE(state.namedByVariable);
    EXPECT_EQ(state.path, registry.path());
    EXPECT_EQ(state.problem, "");
    // Once this TempRegistry is gone its path no longer exists, as the expected strerror text
    // below shows.
    missing = registry.path();
  }
  testing::ScopedEnv env("ROVUZAVEVU_REGISTRY", missing);
  RegistryFileState state = InspectRegistryFile();
  EXPECT_FALSE(state.readable);
  EXPECT_EQ(state.path, missing);
  EXPECT_EQ(state.problem, "No such file or directory");
}

}  // namespace
}  // namespace platform
