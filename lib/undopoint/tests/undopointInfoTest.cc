/*
 * The undo-point state read from a configuration file: disk files and
 * modes, keyed disks, legacy state files, settling and clean-up.
 */
#include "undopoint/undopoint.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "testsupport/testFiles.h"

namespace {

// Checks what the undo-point calls read out of a hand-written configuration, with no real disks
// behind it. Each test writes vm.tqx into the fixture's directory, opens it with
// Undopoint_InitInfo, queries the resulting UndopointInfo and frees it at the end. Empty files
// with the right names are enough to change the answers about saved state. Settling and clean-up
// take the path of the configuration instead of the info.
class UndopointInfoTest : public filetest::TempDirTest {
protected:
   std::string Write(const std::string &text)
   {
      std::string path = Path("vm.tqx");
      filetest::WriteAll(path, ".encoding = \"UTF-8\"\n" + text);
      return path;
   }
};

// The data and redo names are read only when ok is true. Refused rows leave them null, and the
// test then wants both outputs still null.
struct DiskCase {
   const char *dev;
   bool ok;
   const char *data;   // relative to the directory
   const char *redo;
};

TEST_F(UndopointInfoTest, DataFiles)
{
   // ide0:0 gives neither a mode nor a redo log, so its redo log name is derived by appending
   // .REDO: a.tqdk gives a.tqdk.REDO. ide0:1 states its own, b.tqdk.REDO_9, which is used with
   // only the directory put in front.
   std::string path = Write("config.version = \"6\"\n"
                            "ide0:0.fileName = \"a.tqdk\"\n"
                            "ide0:1.fileName = \"b.tqdk\"\n"
                            "ide0:1.mode = \"undoable\"\n"
                            "ide0:1.redo = \"b.tqdk.REDO_9\"\n"
                            "ide1:0.fileName = \"c.tqdk\"\n"
                            "ide1:0.mode = \"sometimes\"\n"
                            "ide1:1.fileName = \"d.tqdk\"\n"
                            "ide1:1.dataFileKey = \"type=key\"\n"
                            "scsi0:0.mode = \"persistent\"\n");
   UndopointInfo *info = Undopoint_InitInfo(path.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   const DiskCase cases[] = {
      {"ide0:0", true, "a.tqdk", "a.tqdk.REDO"},
      {"ide0:1", true, "b.tqdk", "b.tqdk.REDO_9"},
      {"ide1:0", false, nullptr, nullptr},   // invalid mode
      {"ide1:1", false, nullptr, nullptr},   // no key ring for its key
      {"scsi0:0", false, nullptr, nullptr},  // no file name
   };
   for (const DiskCase &c : cases) {
      char *data = nullptr, *redo = nullptr;
      KeySafeUserRing *ring = nullptr;
      EXPECT_EQ(UndopointGetDataFileKey(info, c.dev, &data, &redo, nullptr, &ring), c.ok) << c.dev;
      EXPECT_EQ(ring, nullptr);
      if (c.ok) {
         EXPECT_EQ(filetest::Take(data), Path(c.data)) << c.dev;
         EXPECT_EQ(filetest::Take(redo), Path(c.redo)) << c.dev;
      } else {
         EXPECT_EQ(data, nullptr);
         EXPECT_EQ(redo, nullptr);
      }
   }
   UndopointInfoFree(info);
   EXPECT_EQ(Undopoint_InitInfo(Path("missing.tqx").c_str(), nullptr), nullptr);
}

TEST_F(UndopointInfoTest, StateFilesSettlingAndCleanup)
{
   std::string path = Write("config.version = \"6\"\n"
                            "nvram = \"vm.nvram\"\n"
                            "ide0:0.fileName = \"a.tqdk\"\n"
                            "ide0:0.mode = \"undoable\"\n");
   UndopointInfo *info = Undopoint_InitInfo(path.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   char *state, *sav, *nvram, *screen;
   UndopointGetStateFiles(info, &state, &sav, &nvram, &screen);
   EXPECT_EQ(state, nullptr);
   EXPECT_EQ(sav, nullptr);
   EXPECT_FALSE(UndopointHasRunningState(info));
   // Starts as true so that the check below fails unless the call itself writes false.
   bool reverted = true;
   EXPECT_TRUE(Undopoint_SettleLegacy(path.c_str(), nullptr, &reverted));
   EXPECT_FALSE(reverted);
   EXPECT_TRUE(Undopoint_Cleanup(path.c_str()));

   for (const char *f : {"vm.tqsn", "vm.tqx.sav", "vm.nvram.sav", "vm.png.sav", "a.tqdk.REDO"}) {
      filetest::WriteAll(Path(f), "");
   }
   // The same info was opened before these files existed, so finding them now shows that the
   // directory is looked at when the call is made, not when the info is opened.
   UndopointGetStateFiles(info, &state, &sav, &nvram, &screen);
   EXPECT_EQ(filetest::Take(state), Path("vm.tqsn"));
   EXPECT_EQ(filetest::Take(sav), Path("vm.tqx.sav"));
   EXPECT_EQ(filetest::Take(nvram), Path("vm.nvram.sav"));
   EXPECT_EQ(filetest::Take(screen), Path("vm.png.sav"));
   EXPECT_TRUE(UndopointHasRunningState(info));
   // A redo log that would need a revert or commit is not settled here.
   EXPECT_FALSE(Undopoint_SettleLegacy(path.c_str(), nullptr, &reverted));
   EXPECT_FALSE(reverted);
   // Nothing here settled those files, so nothing removes them.
   EXPECT_FALSE(Undopoint_Cleanup(path.c_str()));
   EXPECT_TRUE(filetest::Exists(Path("vm.tqsn")));
   UndopointInfoFree(info);
}

}  // namespace
