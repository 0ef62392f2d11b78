/*
 * Exercises DurableAppendFile on real files: appends that persist across closing and reopening,
 * the lock that makes a second Open fail until the holder is released, truncation that only
 * shortens, the size bound of ReadAll, the refusal of further appends after a failed one, and
 * RenameDurably. Each test builds its file with TempFile and checks the contents both through the
 * object and on disk through TempFile::Read, so the two views must agree. Error texts are matched
 * exactly or by fragment, so any change to their wording in the implementation breaks these tests.
 */
#include "platform/durable_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/test_support.h"

namespace platform {
namespace {

using platform::testing::TempFile;

// The bound is 1 MiB (1 << 20), far above anything these tests write, so a false result here means
// the read itself failed, not the bound.
std::string ReadAllOf(DurableAppendFile& file) {
  std::string contents;
  std::string error;
  EXPECT_TRUE(file.ReadAll(1 << 20, &contents, &error)) << error;
  return contents;
}

TEST(DurableFileTest, AppendsAreReadBackAndSurviveReopening) {
  TempFile temp;
  // The file is removed first so that Open has to create it, which is why its size starts at 0.
  ASSERT_TRUE(RemoveFileIfPresent(temp.path(), nullptr));
  std::string error;
  {
    auto file = DurableAppendFile::Open(temp.path(), &error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_EQ(file->Size(), 0u);
    ASSERT_TRUE(file->Append("first,", 6, &error)) << error;
    ASSERT_TRUE(file->Append("second", 6, &error)) << error;
    EXPECT_EQ(file->Size(), 12u);
    EXPECT_EQ(ReadAllOf(*file), "first,second");
  }
  // The inner scope destroyed the first object, so this Open also checks that the lock was
  // released and that Size is taken from the file (6 + 6 = 12 bytes).
  auto reopened = DurableAppendFile::Open(temp.path(), &error);
  ASSERT_NE(reopened, nullptr) << error;
  EXPECT_EQ(reopened->Size(), 12u);
  ASSERT_TRUE(reopened->Append("!", 1, &error)) << error;
  EXPECT_EQ(ReadAllOf(*reopened), "first,second!");
  EXPECT_EQ(temp.Read(), "first,second!");
}

TEST(DurableFileTest, ASecondOpenOfALockedFileFails) {
  TempFile temp("held");
  std::string error;
  auto holder = DurableAppendFile::Open(temp.path(), &error);
  ASSERT_NE(holder, nullptr) << error;
  // A second Open of the same path while the holder lives returns null and fills in the lock
  // message, even within one process.
  EXPECT_EQ(DurableAppendFile::Open(temp.path(), &error), nullptr);
  EXPECT_EQ(error, "lock " + temp.path() + ": the file is in use by another process");
  // Destroying the holder must free the lock, so the next Open succeeds.
  holder.reset();
  EXPECT_NE(DurableAppendFile::Open(temp.path(), &error), nullptr) << error;
}

TEST(DurableFileTest, TruncateCutsTheTailAndAppendsFollowTheCut) {
  TempFile temp("complete|torn");
  std::string error;
  auto file = DurableAppendFile::Open(temp.path(), &error);
  ASSERT_NE(file, nullptr) << error;
  // "complete|" is 9 bytes, so the cut drops "torn", and the next append lands at offset 9.
  ASSERT_TRUE(file->Truncate(9, &error)) << error;
  EXPECT_EQ(file->Size(), 9u);
  ASSERT_TRUE(file->Append("next", 4, &error)) << error;
  EXPECT_EQ(temp.Read(), "complete|next");
  ASSERT_TRUE(file->Truncate(1000, &error)) << error;  // never grows the file
  EXPECT_EQ(temp.Read(), "complete|next");
}

TEST(DurableFileTest, ReadAllRefusesAFileAboveItsBound) {
  TempFile temp("0123456789");
  std::string error;
  auto file = DurableAppendFile::Open(temp.path(), &error);
  ASSERT_NE(file, nullptr) << error;
  std::string contents;
  // The file holds 10 bytes: a bound of 9 fails and a bound of 10 succeeds, so the bound is
  // inclusive.
  EXPECT_FALSE(file->ReadAll(9, &contents, &error));
  EXPECT_NE(error.find("holds 10 bytes, more than 9"), std::string::npos) << error;
  EXPECT_TRUE(file->ReadAll(10, &contents, &error)) << error;
  EXPECT_EQ(contents, "0123456789");
}

TEST(DurableFileTest, AFailedAppendIsReportedAndAnUncuttableFileRefusesMore) {
  // /dev/full refuses every write with "No space left on device" and cannot be truncated.
  std::string error;
  auto file = DurableAppendFile::Open("/dev/full", &error);
  ASSERT_NE(file, nullptr) << error;
  EXPECT_FALSE(file->Append("x", 1, &error));
  EXPECT_NE(error.find("write /dev/full: "), std::string::npos) << error;
  // 28 is the errno for no space left on the device, written in parentheses after the system's
  // reason.
  EXPECT_NE(error.find("(28)"), std::string::npos) << error;
  // This second append fails with a fixed message instead of a write error: the file could not be
  // cut back after the first failure, so the object refuses any more appends.
  EXPECT_FALSE(file->Append("x", 1, &error));
  EXPECT_EQ(error, "append /dev/full: an earlier failed append left the file");
}

TEST(DurableFileTest, OpenInAMissingFolderFailsWithTheReason) {
  std::string error;
  EXPECT_EQ(DurableAppendFile::Open("/nonexistent-folder/gallery", &error), nullptr);
  // The message has the form: operation, path, the system's reason, then errno in parentheses.
  EXPECT_EQ(error, "open /nonexistent-folder/gallery: No such file or directory (2)");
}

TEST(DurableFileTest, RenameDurablyReplacesTheTarget) {
  TempFile target("old");
  TempFile source("new");
  std::string error;
  ASSERT_TRUE(RenameDurably(source.path(), target.path(), &error)) << error;
  EXPECT_EQ(target.Read(), "new");
  // The first rename moved the source away, so repeating it fails; rfind with position 0 returning
  // 0 checks that the error starts with the rename prefix.
  EXPECT_FALSE(RenameDurably(source.path(), target.path(), &error));
  EXPECT_EQ(error.rfind("rename " + source.path() + ": No such file or directory", 0), 0u) << error;
  // Removing the source succeeds even though it no longer exists.
  EXPECT_TRUE(RemoveFileIfPresent(source.path(), &error)) << error;
}

}  // namespace
}  // namespace platform
