/*
 * Checks ReadProcessFigures against this test process: a start time within the last hour, more
 * than 1 MiB resident, and a positive descriptor limit. It also checks that the descriptor count
 * rises by exactly one when /dev/null is opened and falls back once it is closed.
 */
#include "platform/process_figures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <vector>

namespace platform {
namespace {

TEST(ProcessFiguresTest, TellStartTimeMemoryAndDescriptorsOfThisProcess) {
  ProcessFigures before = ReadProcessFigures();
  double now = static_cast<double>(time(nullptr));
  EXPECT_GT(before.startTimeSeconds, now - 3600);
  EXPECT_LE(before.startTimeSeconds, now + 1);
  EXPECT_GT(before.residentBytes, 1 << 20);
  EXPECT_GT(before.maxDescriptors, 0);
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadProcessFigures().openDescriptors, before.openDescriptors + 1);
  close(fd);
  EXPECT_EQ(ReadProcessFigures().openDescriptors, before.openDescriptors);
}

}  // namespace
}  // namespace platform
