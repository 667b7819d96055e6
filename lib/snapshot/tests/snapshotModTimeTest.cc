// The snapshot database's modification time, as the API's tree cache reads it.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "snapshot/snapshot.h"
#include "testsupport/testFiles.h"

namespace {

// The time comes from the .tqsd file that shares the configuration's base name and directory;
// without that file, or without a path, the result is -1.
class SnapshotModTime : public testsupport::TempDirTest {};

TEST_F(SnapshotModTime, IsTheDatabaseBesideTheConfigurationOrMinusOne)
{
   std::string config = Path("a.tqx");
   testsupport::WriteAll(config, "config.version = \"8\"\n");
   EXPECT_EQ(Snapshot_GetModifiedTime(config.c_str()), -1);
   testsupport::WriteAll(Path("a.tqsd"), ".encoding = \"UTF-8\"\n");
   struct utimbuf times = {1700000000, 1700000000};
   ASSERT_EQ(utime(Path("a.tqsd").c_str(), &times), 0);
   int64_t first = Snapshot_GetModifiedTime(config.c_str());
   EXPECT_NE(first, -1);
   // A whole minute is added so that the strict comparison holds even where file times are coarse,
   // without the test having to wait.
   times.modtime += 60;
   ASSERT_EQ(utime(Path("a.tqsd").c_str(), &times), 0);
   EXPECT_GT(Snapshot_GetModifiedTime(config.c_str()), first);
   EXPECT_EQ(Snapshot_GetModifiedTime(nullptr), -1);
}

}  // namespace
