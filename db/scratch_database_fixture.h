// ScratchDatabaseTest: the GoogleTest fixture of a test that works on a scratch database of its own
// (db/test_database.h). The database must be ready; the test's statements and queries fail it with
// their error text. The time scale a test set is put back at its end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/test_database.h"
#include "platform/clock.h"

namespace db::testing {

class ScratchDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(database_.error(), ""); }
  void TearDown() override { platform::SetTimeScaleForTests(0); }

  Rows Query(const std::string& sql) {
    std::string error;
    Rows rows = database_.Query(sql, &error);
    EXPECT_EQ(error, "") << sql;
    return rows;
  }
  void Execute(const std::string& sql) { ASSERT_EQ(database_.Execute(sql), "") << sql; }

  ScratchDatabase database_;
};

}  // namespace db::testing
