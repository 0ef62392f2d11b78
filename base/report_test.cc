#include "base/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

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
  EXPECT_THAT(events, HasSubstr(" ERROR 0xC0000004 Z7 Rovuzavevu Service: Node h1 is DOWN.\n"));
  EXPECT_THAT(events, EndsWith(" INFORMATION 0xC0000001 Z7 Rovuzavevu Service: Successful "
                               "connection after failing, backed fail count down to 4\n"));
}

TEST(ReportTest, DebugPrintFormatsOneValueAndDropsLongFormats) {
  ::testing::internal::CaptureStderr();
  DebugPrint("Rovuzavevu: Unrecognized opcode %ld", 128);
  DebugPrint("Rovuzavevu: StartServiceCtrlDispatcher error = %d", 1063);
  DebugPrint(std::string(1000, 'x').c_str(), 1);
  DebugPrint((std::string(999, 'y') + "%d").c_str(), 1);
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "debug: Rovuzavevu: Unrecognized opcode 128\n"
            "debug: Rovuzavevu: StartServiceCtrlDispatcher error = 1063\n");
}

}  // namespace
}  // namespace base
