/*
 * Starts real programs through ChildProcess: a shell whose exit code and standard output show that
 * the added environment and the output file reach it, and a sleeping program that is signalled,
 * then killed by its ending object.
 */
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/test_support.h"

namespace platform {
namespace {

TEST(ChildProcessTest, RunsWithItsEnvironmentAndOutputFile) {
  testing::TempFile out;
  ChildProcess::Options options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "echo \"$GREETING\"; exit 3"};
  options.environment = {{"GREETING", "hello"}};
  options.stdoutPath = out.path();
  auto child = ChildProcess::Start(options);
  ASSERT_NE(child, nullptr);
  int exitCode = -1;
  // The 10 s limit is real time, so it bounds a hung child without slowing a passing run.
  ASSERT_TRUE(child->Wait(10000, &exitCode));
  EXPECT_EQ(exitCode, 3);
  EXPECT_EQ(out.Read(), "hello\n");
}

TEST(ChildProcessTest, SignalsAndAnEndingObjectKillsItsChild) {
  ChildProcess::Options options;
  options.program = "/bin/sleep";
  options.arguments = {"30"};
  auto child = ChildProcess::Start(options);
  ASSERT_NE(child, nullptr);
  // The child sleeps 30 s, so a 50 ms wait returns false and leaves it running.
  EXPECT_FALSE(child->Wait(50, nullptr));
  EXPECT_TRUE(child->Signal(ProcessSignal::kTerminate));
  int exitCode = 0;
  ASSERT_TRUE(child->Wait(10000, &exitCode));
  // SIGTERM is 15, reported as 128 + the signal.
  EXPECT_EQ(exitCode, 128 + 15);

  auto second = ChildProcess::Start(options);
  ASSERT_NE(second, nullptr);
  int pid = second->pid();
  // Destroying the object kills and reaps the child before kill probes its pid.
  second.reset();
  // The pid is reaped: signalling it now fails.
  EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
}  // namespace platform
