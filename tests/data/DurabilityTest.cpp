/*
 * Checks that a batch stored by a separate process is still in the SQLite file after that process
 * is killed with SIGKILL. The child prints its stored count and then sleeps. The parent kills it,
 * opens a new controller on the same home, and only then queries the file through a separate
 * connection.
 */
#include <gtest/gtest.h>

#include "DataController.h"
#include "support/ChildProcess.h"
#include "support/DatabaseFile.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace itarnvale::test;

TEST(Durability, BatchSurvivesSigkillRightAfterTheStore) {
  TempHome home;
  {
    ChildProcess child({DATA_TEST_CHILD, "batch", home.path().string()});
    // The child prints this only after AddDeviceDataBatch has returned, so the kill always comes
    // after the store.
    ASSERT_EQ(child.ReadLine(), "stored 16");
    int status = child.Kill();
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
  }
  // The killed process left its write-ahead log behind; reopening replays it.
  TDataController data(home.path());
  auto rs = OpenSqliteFile(home / "BaseData.db")->Query(
      Sql{"select count(*), count(distinct cardno) from devicedata where dev_id = 7"});
  // Sixteen rows with sixteen distinct card numbers: each record arrived exactly once.
  EXPECT_EQ(ValueAsInteger(rs.rows[0][0]), 16);
  EXPECT_EQ(ValueAsInteger(rs.rows[0][1]), 16);
}
