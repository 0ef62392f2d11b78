/*
 * Checks the reporting channels against a temporary event log and captured standard error: the
 * layout of event lines, the folding of repeated events into one counted line when their window
 * ends or on WritePendingRepeats, and the debug output's prefix and its limit on format length.
 */
#include "base/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/test_support.h"

namespace base {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(ReportTest, ErrorsAndInformationGoToTheEventLogWithTheirIds) {
  platform::testing::TempEventLog log;
  ReportError("Node h1 is DOWN.");
  ReportInfoF("Successful connection after failing, backed fail count down to %d", 4);
  std::string events = log.Read();
  // Each event is one line: the type, the hex ID, the source, a colon and the text, with the
  // format helper's value filled in.
  EXPECT_THAT(events, HasSubstr(" ERROR 0xC0000004 Z7 Rovuzavevu Service: Node h1 is DOWN.\n"));
  EXPECT_THAT(events, EndsWith(" INFORMATION 0xC0000001 Z7 Rovuzavevu Service: Successful "
                               "connection after failing, backed fail count down to 4\n"));
}

// In compressed time the window is 60 ms: the repeats of a text are written by the reporting's own
// thread once it ends, whatever else comes meanwhile, and all of them are counted.
TEST(ReportTest, RepeatedEventsAreWrittenOnceAndThenCounted) {
  platform::SetTimeScaleForTests(1000);
  platform::testing::TempEventLog log;
  // The first of each text is written at once, and the other four of each wait in open windows, so
  // two windows run at the same time.
  for (int i = 0; i < 5; ++i) {
    ReportError("ProcessNextMessage(): Receive command len value <= 0 : -1");
    ReportInfo("Rovuzavevu Service reset listener socket.");
  }
  ReportError("Node h1 is DOWN.");
  const std::string repeatedLine =
      "ProcessNextMessage(): Receive command len value <= 0 : -1 (repeated 4 times)\n";
  // The real-time deadline bounds the polling, so a repeat line that never comes fails the test
  // instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.Read().find(repeatedLine) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  platform::SetTimeScaleForTests(0);
  std::string events = log.Read();
  EXPECT_THAT(events, HasSubstr("Z7 Rovuzavevu Service: " + repeatedLine));
  EXPECT_THAT(events, HasSubstr(" INFORMATION 0xC0000001 Z7 Rovuzavevu Service: Rovuzavevu "
                                "Service reset listener socket. (repeated 4 times)\n"));
  size_t at = 0;
  int lines = 0;
  // Five lines are expected: the first error, the first information, the h1 event and the two
  // repeat lines. Repeats written one by one would raise the count.
  for (; (at = events.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 5) << events;
  EXPECT_LT(events.find("Node h1 is DOWN."), events.find("(repeated")) << events;
}

TEST(ReportTest, PendingRepeatsAreWrittenAtOnceOnRequest) {
  platform::testing::TempEventLog log;
  ReportError("Client connections are at their limit.");
  ReportError("Client connections are at their limit.");
  ReportError("Client connections are at their limit.");
  WritePendingRepeats();
  std::string events = log.Read();
  EXPECT_THAT(events, EndsWith("Service: Client connections are at their limit. (repeated 2 "
                               "times)\n"));
  // find and rfind agree only when the plain line appears once, because the repeat line ends in
  // "times)" rather than "limit.".
  EXPECT_EQ(events.find("limit.\n"), events.rfind("limit.\n")) << events;
}

TEST(ReportTest, DebugPrintFormatsOneValueAndDropsLongFormats) {
  ::testing::internal::CaptureStderr();
  DebugPrint("Rovuzavevu: Unrecognized opcode %ld", 128);
  DebugPrint("Rovuzavevu: StartServiceCtrlDispatcher error = %d", 1063);
  // 1000 characters is the shortest format that is dropped. The next format is 1001 characters
  // with its %d, so neither reaches standard error.
  DebugPrint(std::string(1000, 'x').c_str(), 1);
  DebugPrint((std::string(999, 'y') + "%d").c_str(), 1);
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "debug: Rovuzavevu: Unrecognized opcode 128\n"
            "debug: Rovuzavevu: StartServiceCtrlDispatcher error = 1063\n");
}

}  // namespace
}  // namespace base
