/*
 * The checkpoint storage over the object library, the VM's files, and the
 * queries' edge cases on small VMs.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "checkpointdumper/dumper.h"
#include "objlib/objlib.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "testsupport/testFiles.h"
#include "dictionary/dictionary.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

// Starts the object library for each test and stops it before the directory is removed. A failed
// ASSERT in SetUp keeps the test body from running, so no test works without the library.
class SnapshotStorageTest : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      ASSERT_TRUE(ObjLib_Init());
      tqx_ = Path("vm.tqx");
      WriteAll(tqx_, "config.version = \"8\"\n");
   }
   void TearDown() override
   {
      ObjLib_Exit();
      TempDirTest::TearDown();
   }

   // Returns null after a nonfatal failure, so callers that go on to use the result check it
   // first. The caller owns the info and releases it with SnapshotConfigInfoFree. The test that
   // commits its changes passes lock mode 2, the others 0.
   SnapshotConfigInfo *Read(int32_t lockMode)
   {
      SnapshotConfigInfo *info = nullptr;
      EXPECT_EQ(SnapshotConfigInfoRead(tqx_.c_str(), nullptr, nullptr, false, lockMode, &info)
                   .code,
                SNAPSHOT_SUCCESS);
      return info;
   }

   std::string tqx_;
};

TEST_F(SnapshotStorageTest, CheckpointThroughTheAdapter)
{
   SnapshotConfigInfo *info = Read(0);
   ASSERT_NE(info, nullptr);
   std::string path = Path("vm-Snapshot1.tqsn");
   // The info is handed to the open callback as its argument, so it has to outlive each Dumper
   // created here; that is why it is freed last.
   Dumper *d = Dumper_Create(SnapshotDumperOpenFromInfo, info, 8192);
   ASSERT_TRUE(Dumper_BeginSaveDefault(d, 1, path.c_str()));
   ASSERT_NE(SnapshotDumperGetObj(d), 0u);
   ASSERT_TRUE(Dumper_BeginGroup(d, "Snapshot"));
   uint32_t value = 0x01020304;
   // The helpers work in both directions: true saves the value, false restores it into the same
   // kind of variable.
   EXPECT_TRUE(SnapshotDumperUint32(d, true, "version", &value));
   std::string text = "configuration text";
   // When saving, the buffer is the caller's own memory; when restoring, it starts as null and the
   // helper allocates it, which is why only the restored one is freed.
   void *buffer = &text[0];
   uint64_t length = text.size();
   // The last argument asks for 3 bytes of padding behind the 18 bytes of text. They become part
   // of the item, so the restore below reports 21 bytes.
   EXPECT_TRUE(SnapshotDumperBlob(d, true, "cfg", 0, &buffer, &length, 3));
   ASSERT_TRUE(Dumper_EndGroup(d, "Snapshot", nullptr));
   ASSERT_TRUE(Dumper_EndSave(d, 1));
   Dumper_Destroy(d);

   d = Dumper_Create(SnapshotDumperOpenFromInfo, info, 8192);
   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), false), DUMPER_SUCCESS);
   ASSERT_TRUE(Dumper_RestoreGroup(d, "Snapshot"));
   uint32_t back = 0;
   EXPECT_TRUE(SnapshotDumperUint32(d, false, "version", &back));
   EXPECT_EQ(back, value);
   void *restored = nullptr;
   uint64_t restoredLength = 0;
   ASSERT_TRUE(SnapshotDumperBlob(d, false, "cfg", 0, &restored, &restoredLength, 0));
   ASSERT_EQ(restoredLength, text.size() + 3);
   EXPECT_EQ(std::string(static_cast<char *>(restored), text.size()), text);
   free(restored);
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   Dumper_Destroy(d);

   /* A read past the end of the object answers all ones, and the first
    * object error is the Dumper's. */
   d = Dumper_Create(SnapshotDumperOpenFromInfo, info, 8192);
   ASSERT_EQ(Dumper_BeginRestore(d, path.c_str(), false), DUMPER_SUCCESS);
   EXPECT_FALSE(Dumper_HasError(d));
   // The checkpoint is far smaller than 1 MiB, so this position lies well beyond its end. The
   // error shows up with the read, not with the opening, as the check before it proves.
   Dumper_Seek(d, 1u << 20);
   char scratch[16];
   memset(scratch, 0x5a, sizeof scratch);
   EXPECT_FALSE(Dumper_Read(d, scratch, sizeof scratch));
   EXPECT_TRUE(Dumper_HasError(d));
   Dumper_EndRestore(d, false);
   Dumper_Destroy(d);

   /* A save whose storage cannot be written fails. */
   std::string readOnly = Path("ro.tqsn");
   WriteAll(readOnly, "");
   // The callback replaces the requested access with read access, so the save meets storage it
   // cannot write. It captures nothing, since it has to convert to a plain function pointer; the
   // info reaches it through arg.
   d = Dumper_Create(
      [](Dumper *dd, const char *p, bool, int, void *arg) {
         return SnapshotDumperOpenFromInfo(dd, p, false, FILEIO_ACCESS_READ, arg);
      },
      info, 8192);
   // The chain stops at the first step that fails, and the test does not fix which one that is: a
   // write error may surface late if data is buffered.
   bool saved = Dumper_BeginSaveDefault(d, 1, readOnly.c_str()) &&
                Dumper_BeginGroup(d, "Snapshot") &&
                Dumper_SaveItem(d, "x", -1, -1, &value, sizeof value) &&
                Dumper_EndGroup(d, "Snapshot", nullptr) && Dumper_EndSave(d, 1);
   EXPECT_FALSE(saved);
   EXPECT_TRUE(Dumper_HasError(d));
   Dumper_Destroy(d);
   SnapshotConfigInfoFree(info);
}

TEST_F(SnapshotStorageTest, FilesAndDictionaries)
{
   SnapshotConfigInfo *info = Read(0);
   ASSERT_NE(info, nullptr);
   // Null data with length -1 is accepted even though the file does not exist.
   EXPECT_EQ(SnapshotSetFileData(info, Path("missing").c_str(), true, nullptr, -1, nullptr).code,
             SNAPSHOT_SUCCESS);
   std::string file = Path("nvram");
   ASSERT_EQ(SnapshotSetFileData(info, file.c_str(), true, "abc", 3, nullptr).code,
             SNAPSHOT_SUCCESS);
   void *data = nullptr;
   int64_t size = 0;
   // A limit of 0 means no limit here: the 3 bytes are returned. With a limit of 2 the same file
   // is refused below and the size is set to -1.
   ASSERT_EQ(SnapshotGetFileData(file.c_str(), nullptr, true, 0, &data, &size).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(std::string(static_cast<char *>(data), (size_t)size), "abc");
   free(data);
   EXPECT_EQ(SnapshotGetFileData(file.c_str(), nullptr, true, 2, &data, &size).code,
             SNAPSHOT_INVAL);
   EXPECT_EQ(size, -1);
   EXPECT_EQ(SnapshotGetFileData(Path("none").c_str(), nullptr, true, 0, &data, &size).code,
             SNAPSHOT_NOTFOUND);
   uint64_t length = 0;
   EXPECT_TRUE(SnapshotGetFileSize(file.c_str(), &length));
   EXPECT_EQ(length, 3u);
   EXPECT_TRUE(Snapshot_UnlinkMainMemFile(file.c_str()));
   EXPECT_FALSE(testsupport::Exists(file));
   // Unlinking a file that is already gone counts as success, so the call can be repeated.
   EXPECT_TRUE(Snapshot_UnlinkMainMemFile(file.c_str()));

   std::string dict = Path("vm.tqxa");
   ASSERT_EQ(SnapshotSetDictData(info, dict.c_str(), "a = \"1\"\nb = \"two\"\n", 20).code,
             SNAPSHOT_SUCCESS);
   char *text = nullptr;
   size_t textLength = 0;
   ASSERT_EQ(SnapshotGetDictData(dict.c_str(), nullptr, nullptr, &text, &textLength).code,
             SNAPSHOT_SUCCESS);
   EXPECT_NE(std::string(text).find("b = \"two\""), std::string::npos);
   free(text);
   // The flags are translated bit by bit and not passed through: five input bits, 0x37 together,
   // become four output bits, 0x198.
   EXPECT_EQ(SnapshotBranchFlags(0x10 | 0x04 | 0x02 | 0x20 | 0x01), 0x80u | 0x08 | 0x10 | 0x100);
   SnapshotConfigInfoFree(info);
}

TEST_F(SnapshotStorageTest, QueryEdges)
{
   /* No snapshots. */
   SnapshotTreeInfo *tree = nullptr;
   // Without a database the call still returns a tree, empty and with no current entry, and it has
   // to be freed like any other.
   ASSERT_EQ(Snapshot_GetTree(tqx_.c_str(), nullptr, nullptr, &tree).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(tree->count, 0);
   EXPECT_EQ(tree->currentIndex, -1);
   Snapshot_FreeTree(tree);
   // Starting from true shows that the call really writes false.
   bool redo = true;
   ASSERT_EQ(Snapshot_HasRedoLogs(tqx_.c_str(), nullptr, nullptr, &redo).code, SNAPSHOT_SUCCESS);
   EXPECT_FALSE(redo);
   std::string tqsd = Path("vm.tqsd");
   WriteAll(tqsd, "snapshot.needConsolidate = \"TRUE\"\n");
   ASSERT_EQ(Snapshot_HasRedoLogs(tqx_.c_str(), nullptr, nullptr, &redo).code, SNAPSHOT_SUCCESS);
   EXPECT_TRUE(redo);

   /* Only a screenshot. */
   WriteAll(tqsd, "screenshot.numScreenshots = \"1\"\nscreenshot0.uid = \"1\"\n"
                  "screenshot0.filename = \"vm.png\"\nsnapshot.lastUID = \"1\"\n");
   ASSERT_EQ(Snapshot_HasRedoLogs(tqx_.c_str(), nullptr, nullptr, &redo).code, SNAPSHOT_SUCCESS);
   EXPECT_TRUE(redo);
   ASSERT_EQ(Snapshot_GetTree(tqx_.c_str(), nullptr, nullptr, &tree).code, SNAPSHOT_SUCCESS);
   // The screenshot appears in the tree as an entry of its own, told apart by type 3.
   ASSERT_EQ(tree->count, 1);
   EXPECT_EQ(tree->entries[0].type, 3);
   Snapshot_FreeTree(tree);

   /* A helper snapshot that is gone is cleared, with one write. */
   WriteAll(tqsd, "snapshot.helperUID = \"4\"\nsnapshot.lastUID = \"4\"\n");
   int32_t helper = -1;
   // The database names helper 4 but holds no snapshot with that uid, so the answer is 0 and the
   // key is removed from the file.
   ASSERT_EQ(Snapshot_GetHelperUID(tqx_.c_str(), nullptr, nullptr, &helper).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(helper, 0);
   EXPECT_EQ(ReadAll(tqsd).find("helperUID"), std::string::npos);
   struct stat first = {};
   stat(tqsd.c_str(), &first);
   ASSERT_EQ(Snapshot_GetHelperUID(tqx_.c_str(), nullptr, nullptr, &helper).code,
             SNAPSHOT_SUCCESS);
   struct stat second = {};
   stat(tqsd.c_str(), &second);
   // An unchanged inode shows that the second call put no new file in place of the database, as it
   // found nothing left to clear.
   EXPECT_EQ(first.st_ino, second.st_ino);

   /* The working directory: a missing one gives the VM directory; an
    * existing one goes in front of the search path, once. */
   WriteAll(tqx_, "config.version = \"8\"\nworkingDir = \"gone\"\n");
   SnapshotConfigInfo *info = Read(2);
   EXPECT_EQ(testsupport::Take(SnapshotConfigGetWorkingDir(info)), dir_);
   SnapshotConfigInfoFree(info);
   mkdir(Path("work").c_str(), 0700);
   WriteAll(tqx_, "config.version = \"8\"\nworkingDir = \"work\"\nfileSearchPath = \"x\"\n");
   // The second pass reads the configuration that the first one committed. If the entry were added
   // blindly, the path would end up as work;work;x.
   for (int i = 0; i < 2; i++) {
      info = Read(2);
      EXPECT_EQ(testsupport::Take(SnapshotConfigGetWorkingDir(info)), Path("work"));
      // The new search path exists only in the info until this commit, so it has to come after the
      // working directory was asked for and before the info is freed.
      ASSERT_EQ(SnapshotConfigInfoCommit(info).code, SNAPSHOT_SUCCESS);
      SnapshotConfigInfoFree(info);
   }
   // A fresh dictionary is loaded so that the check sees what is on disk and not what the info
   // held in memory.
   Dictionary *cfg = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadNoMsgs(cfg, tqx_.c_str()));
   EXPECT_EQ(testsupport::Take(Dictionary_GetString(cfg, nullptr, "fileSearchPath")),
             Path("work") + ";x");
   Dictionary_Free(cfg);
}

}  // namespace
