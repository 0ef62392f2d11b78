/*
 * Tests WriteEvent by reading back what a TempEventLog collects. The tests check the fixed line
 * form, that line breaks inside a text become blanks, and that the open file is replaced once its
 * path has been moved away. They also check that the file already open still receives lines when
 * no descriptor is left, and that lines from concurrent threads stay whole.
 */
#include "platform/event_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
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
  // The time is matched only by its pattern; the IDs show the eight-digit upper-case hex form, for
  // example 0xC0000001.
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
  // Each '\n' and '\r' becomes a blank, so "not\nconnect\r\n" yields "not connect  " followed by
  // the single line end that WriteEvent adds.
  EXPECT_NE(text.find("could not connect  \n"), std::string::npos) << text;
}

// The file stays open between lines; a rotation that moves it away (no copytruncate) makes the
// next line open a new file at the path, and the moved file keeps what it had.
TEST(EventLogTest, AMovedLogIsFollowedByANewFileAtItsPath) {
  testing::TempEventLog log;
  WriteEvent(EventType::kInformation, 1, "src", "before the rotation");
  std::string moved = log.path() + ".1";
  // After the move, stat of the path no longer matches the open file, so the next WriteEvent opens
  // a new file there and closes the moved one.
  ASSERT_EQ(rename(log.path().c_str(), moved.c_str()), 0);
  WriteEvent(EventType::kInformation, 1, "src", "after the rotation");
  std::ifstream old(moved);
  std::string oldText((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  unlink(moved.c_str());
  EXPECT_THAT(oldText, ::testing::HasSubstr("before the rotation"));
  EXPECT_THAT(oldText, ::testing::Not(::testing::HasSubstr("after")));
  EXPECT_THAT(log.Read(), ::testing::HasSubstr("after the rotation"));
  EXPECT_THAT(log.Read(), ::testing::Not(::testing::HasSubstr("before")));
}

// With every descriptor of the process taken, lines still reach the file that is open.
TEST(EventLogTest, LinesAreWrittenWhenTheProcessHasNoDescriptorLeft) {
  testing::TempEventLog log;
  WriteEvent(EventType::kError, 1, "src", "first");
  rlimit limits{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
  rlimit lowered = limits;
  // The soft limit is capped at 4096, so the loop that takes every descriptor stops after at most
  // that many dup calls.
  lowered.rlim_cur = std::min<rlim_t>(limits.rlim_cur, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  // Once dup fails no descriptor is free, so WriteEvent cannot open anything, and the line must
  // reach the file that stayed open after "first".
  for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) taken.push_back(fd);
  WriteEvent(EventType::kError, 1, "src", "while out of descriptors");
  for (int fd : taken) close(fd);
  // Descriptors are released and the limit restored before the checks, so a failing expectation
  // cannot leave the process starved of descriptors.
  setrlimit(RLIMIT_NOFILE, &limits);
  EXPECT_FALSE(taken.empty());
  EXPECT_THAT(log.Read(), ::testing::HasSubstr("while out of descriptors"));
}

TEST(EventLogTest, LinesOfConcurrentThreadsNeverInterleave) {
  testing::TempEventLog log;
  // Each text is the thread's digit, 3000 'x' characters, and the digit again; a line built from
  // pieces of two threads would fail the pattern or pair two different digits.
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
  // 8 threads × 50 lines = 400 whole lines.
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace platform
