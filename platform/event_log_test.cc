#include "platform/event_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/test_support.h"

namespace platform {
namespace {

TEST(EventLogTest, WritesOneLineInTheFixedForm) {
  testing::TempEventLog log;
  WriteEvent(EventType::kInformation, 0xC0000001, "Z7 Rovuzavevu Service", "Rovuzavevu Stopped");
  WriteEvent(EventType::kError, 0xC0000004, "Z7 Rovuzavevu Service", "Node h1 is DOWN.");
  std::regex form(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ INFORMATION 0xC0000001 Z7 Rovuzavevu Service: "
      "Rovuzavevu Stopped\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ERROR 0xC0000004 Z7 Rovuzavevu Service: "
      "Node h1 is DOWN.\n");
  EXPECT_TRUE(std::regex_match(log.Read(), form)) << log.Read();
}

TEST(EventLogTest, LineBreaksInsideATextKeepTheEventOnOneLine) {
  testing::TempEventLog log;
  WriteEvent(EventType::kError, 0xC0000004, "src",
             "SQLConnect : 08001 : 101 : could not\nconnect\r\n");
  std::string text = log.Read();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("could not connect  \n"), std::string::npos) << text;
}

TEST(EventLogTest, LinesOfConcurrentThreadsNeverInterleave) {
  testing::TempEventLog log;
  std::string longText(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string text = std::to_string(t) + longText + std::to_string(t);
        WriteEvent(EventType::kError, 1, "src", text.c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(log.Read());
  std::string line;
  int count = 0;
  std::regex whole(".* ERROR 0x00000001 src: (\\d)x{3000}(\\d)");
  while (std::getline(lines, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line.substr(0, 80);
    EXPECT_EQ(match[1], match[2]);
    ++count;
  }
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace platform
