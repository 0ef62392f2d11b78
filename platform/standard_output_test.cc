/*
 * Checks the line writer against captured standard output and error: the journal priority prefix
 * appears only when JOURNAL_STREAM names the very stream written to, and each call, from any
 * thread and with line breaks or null in its text, yields exactly one whole line.
 */
#include "platform/standard_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/test_support.h"

namespace platform {
namespace {

// The JOURNAL_STREAM value that names the stream on fd.
std::string JournalStreamOf(int fd) {
  struct stat status {};
  EXPECT_EQ(fstat(fd, &status), 0);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

TEST(StandardOutputTest, LinesCarryTheDebugPriorityOnlyOnTheJournalsOwnStream) {
  struct Case {
    const char* name;
    bool journal;  // JOURNAL_STREAM names the captured stream itself
    const char* expectedOut;
    const char* expectedErr;
  };
  const Case cases[] = {
      {"no journal", false, "one line\n", "debug: a\n"},
      {"journal", true, "<7>one line\n", "<7>debug: a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
      // Another stream's JOURNAL_STREAM (a file redirect under the service manager) is no journal.
      testing::TempFile other("");
      std::string otherStream;
      {
        // Opens the temporary file only to read its device and inode, giving a well-formed
        // JOURNAL_STREAM that names a stream other than the captured output.
        int fd = open(other.path().c_str(), O_RDONLY);
        otherStream = JournalStreamOf(fd);
        close(fd);
      }
      // Read after capture starts, since capture replaces the descriptor; the old value comes back
      // when the block ends, so the standard error step below sees only its own setting.
      testing::ScopedEnv outStream("JOURNAL_STREAM",
                                   c.journal ? JournalStreamOf(STDOUT_FILENO) : otherStream);
      WriteOutputLine("one line");
    }
    {
      // A value that does not parse as two numbers counts as no journal.
      testing::ScopedEnv errStream("JOURNAL_STREAM",
                                   c.journal ? JournalStreamOf(STDERR_FILENO) : "garbage");
      WriteDebugOutputLine("a");
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expectedOut);
    EXPECT_EQ(err, c.expectedErr);
  }
}

TEST(StandardOutputTest, EachCallIsOneWholeLineWhateverTheThreads) {
  ::testing::internal::CaptureStdout();
  WriteOutputLine("broken\r\ntext");
  WriteOutputLine(nullptr);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  const std::string line(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&line, t] {
      std::string mine = line + std::to_string(t);
      for (int i = 0; i < kLines; ++i) WriteOutputLine(mine.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  // 18 characters: "broken  text\n" (13, both break characters turned into blanks), the null
  // text's empty line "\n" (1), and the first 4 characters of a thread's line.
  ASSERT_EQ(out.substr(0, 18), "broken  text\n\n" + line.substr(0, 4));
  size_t start = 14;
  int counted = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string got = out.substr(start, end - start);
    ASSERT_EQ(got.size(), line.size() + 1) << got;
    ASSERT_EQ(got.substr(0, line.size()), line);
    ++counted;
    start = end + 1;
  }
  EXPECT_EQ(counted, kThreads * kLines);
}

}  // namespace
}  // namespace platform
