/*
 * One disk's chain: reverting it to a first-class-disk snapshot kept in
 * the chain, the check that a revert of the VM crosses none, and the
 * offline branch of one disk with its cancel.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "log/tests/logCapture.h"
#include "text/msgList.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "testsupport/testFiles.h"
#include "snapshotVmTest.h"

#ifdef TOLVIK_PATH

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

using snapshottest::Key;

// Copies the text and frees the C string, so callers have nothing to release. A null result
// becomes an empty string, which keeps the searches in it well defined.
std::string Text(MsgList *list)
{
   char *text = MsgList_ToString(list);
   std::string out = text != nullptr ? text : "";
   free(text);
   return out;
}

// The tests build a chain link by link with Child(), giving each link its own fill letter in
// sector 2. Read() on the top disk then tells which link's contents the chain shows, for example
// "b" after a revert to b.tqdk. Messages gather in msgs_ until a test or TearDown frees them.
class SnapshotDiskChainTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotDiskChainTest() : SnapshotVmTest("chain") {}

   void SetUp() override
   {
      // A fatal assertion only returns from the function it stands in, so the wrapper is needed to
      // stop SetUp when the base class or CreateDisk fails.
      ASSERT_NO_FATAL_FAILURE(SnapshotVmTest::SetUp());
      ASSERT_NO_FATAL_FAILURE(CreateDisk("base.tqdk"));
      Write("base.tqdk", 'z');
   }
   void TearDown() override
   {
      MsgList_Free(msgs_);
      // The override is set by one test and stays in force until cleared; left in place, it would
      // affect the tests that follow in the same process.
      SnapshotSetNativeParentOverride(nullptr);
      SnapshotVmTest::TearDown();
   }

   /* A new child of parent, holding fill at sector 2 and, with an id,
    * marked as a first-class-disk snapshot. */
   void Child(const std::string &parent, const std::string &name, char fill,
              const char *fcdId = nullptr)
   {
      ASSERT_NO_FATAL_FAILURE(CreateChild(parent, name));
      Write(name, fill, fcdId);
   }

   // Fill a disk before making a child of it. New data does not keep the content id that children
   // are matched against, which is why SetFcd() exists for marking a link that already has some.
   void Write(const std::string &disk, char fill, const char *fcdId = nullptr)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path(disk).c_str(),
                                                DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr,
                                                &h)),
                0u);
      std::string data(512, fill);
      // Not a fatal check, so that a failed write still reaches DiskLib_Close and the handle and
      // its lock are given up.
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Write(h, 2, 1, data.data(), nullptr, nullptr)), 0u);
      if (fcdId != nullptr) {
         EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_DBSet(h, "fcd.snap.Id", fcdId)), 0u);
      }
      DiskLib_Close(h);
   }

   /* Only the mark: the content id stays, so the children still fit. */
   void SetFcd(const std::string &disk, const char *fcdId)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path(disk).c_str(), DISKLIB_OPEN_LOCK, nullptr,
                                                &h)),
                0u);
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_DBSet(h, "fcd.snap.Id", fcdId)), 0u);
      DiskLib_Close(h);
   }

   /* The fill at sector 2 ("?" when the chain does not open). */
   std::string Read(const std::string &disk)
   {
      // ReadSector gives an empty string on failure, and "?" is none of the fill letters used
      // here, so a broken chain cannot pass for a valid one.
      std::string data = ReadSector(disk, 2);
      return data.empty() ? "?" : data.substr(0, 1);
   }

   // Points scsi0:0 at the disk and resets the database to one without snapshots. It can be called
   // again in a test to switch to another running point, but a database of the test's own must be
   // written after it.
   void MakeVM(const std::string &disk)
   {
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                     "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                     "scsi0:0.fileName = \"" +
                        disk + "\"\n");
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
   }

   // The id is matched against the fcd.snap.Id mark that Write() or SetFcd() put on a link. The
   // running point is passed as a full path, while the configuration holds the bare name.
   SnapshotError RevertChain(const std::string &runningPoint, const char *id)
   {
      return Snapshot_RevertDiskChain(tqx_.c_str(), nullptr, nullptr, Path(runningPoint).c_str(),
                                      "scsi0:0", id, &msgs_);
   }

   MsgList *msgs_ = nullptr;
};

TEST_F(SnapshotDiskChainTest, RevertToAnFcdSnapshotBranchesItAndDeletesTheLinksAbove)
{
   Child("base.tqdk", "b.tqdk", 'b', "snap-B");
   Child("b.tqdk", "a.tqdk", 'a', "snap-A");
   // The chain is base, b, a, rp from the bottom up. The running point carries no mark, and none
   // is required of it.
   Child("a.tqdk", "rp.tqdk", 'r');
   MakeVM("rp.tqdk");
   ASSERT_EQ(RevertChain("rp.tqdk", "snap-B").code, SNAPSHOT_SUCCESS) << Text(msgs_);
   std::string disk = Key(Cfg(), "scsi0:0.fileName");
   // The VM does not run on b.tqdk itself, since writes would alter the snapshot. It gets a new,
   // empty child of it, and that child reads as 'b'.
   EXPECT_EQ(disk, "b-000001.tqdk");
   EXPECT_NE(ReadAll(Path(disk)).find("parentFileNameHint=\"b.tqdk\""), std::string::npos);
   EXPECT_EQ(Read(disk), "b");
   EXPECT_FALSE(Exists(Path("rp.tqdk")));
   EXPECT_FALSE(Exists(Path("a.tqdk")));
   EXPECT_TRUE(Exists(Path("b.tqdk")));
   /* The old running point went first. */
   size_t rp = std::string::npos, a = std::string::npos;
   std::vector<std::string> texts = cap_.Texts();
   for (size_t i = 0; i < texts.size(); i++) {
      if (texts[i].find("Snapshot_RevertDiskChain: Unlinking") == std::string::npos) {
         continue;
      }
      if (texts[i].find("rp.tqdk") != std::string::npos) {
         rp = i;
      } else if (texts[i].find("a.tqdk") != std::string::npos) {
         a = i;
      }
   }
   ASSERT_NE(rp, std::string::npos);
   ASSERT_NE(a, std::string::npos);
   // Removing from the top down means no remaining link ever lacks its parent.
   EXPECT_LT(rp, a);
}

TEST_F(SnapshotDiskChainTest, LinksTheVmStillNeedsAreKept)
{
   struct Case {
      const char *name;
      // With "a.tqdk" the snapshot names the link directly. With "o.tqdk" it names a sibling of
      // the running point whose parent is a.tqdk, so a.tqdk must stay although no snapshot
      // mentions it.
      const char *snapshotDisk;   /* the disk of the VM's one snapshot */
   } cases[] = {
      {"a snapshot holds the link", "a.tqdk"},
      {"a snapshot holds another child of the link", "o.tqdk"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Child("base.tqdk", "b.tqdk", 'b', "snap-B");
      Child("b.tqdk", "a.tqdk", 'a', "snap-A");
      Child("a.tqdk", "o.tqdk", 'o');
      Child("a.tqdk", "rp.tqdk", 'r');
      MakeVM("rp.tqdk");
      // Replaces the empty database that MakeVM has just written, so the order of the two matters.
      WriteAll(Path("vm.tqsd"), std::string(".encoding = \"UTF-8\"\nsnapshot.lastUID = \"1\"\n"
                                            "snapshot.numSnapshots = \"1\"\n"
                                            "snapshot0.uid = \"1\"\n"
                                            "snapshot0.filename = \"vm-Snapshot1.tqsn\"\n"
                                            "snapshot0.numDisks = \"1\"\n"
                                            "snapshot0.disk0.node = \"scsi0:0\"\n"
                                            "snapshot0.disk0.fileName = \"") +
                                   c.snapshotDisk + "\"\n");
      ASSERT_EQ(RevertChain("rp.tqdk", "snap-B").code, SNAPSHOT_SUCCESS) << Text(msgs_);
      EXPECT_EQ(Key(Cfg(), "scsi0:0.fileName"), "b-000001.tqdk");
      EXPECT_FALSE(Exists(Path("rp.tqdk")));
      // Reading through the chain checks more than that the file exists: o.tqdk would not open if
      // a.tqdk had been removed from under it.
      EXPECT_EQ(Read(c.snapshotDisk), c.snapshotDisk[0] == 'a' ? "a" : "o");
      EXPECT_EQ(Read("b-000001.tqdk"), "b");
      // The next round builds the same names again and expects the new child to be b-000001.tqdk
      // once more. The revert has already removed rp.tqdk, and base.tqdk is reused.
      for (const char *f : {"a.tqdk", "o.tqdk", "b.tqdk", "b-000001.tqdk"}) {
         unlink(Path(f).c_str());
      }
   }
}

TEST_F(SnapshotDiskChainTest, ChainsThatCannotBeRevertedChangeNothing)
{
   Child("base.tqdk", "b.tqdk", 'b', "snap-B");
   // The unmarked link. It lies between the running point and the wanted snapshot, so the revert
   // is refused although snap-B is in the chain.
   Child("b.tqdk", "plain.tqdk", 'p');
   Child("plain.tqdk", "rp.tqdk", 'r');
   MakeVM("rp.tqdk");
   std::string cfg = Cfg();
   SnapshotError err = RevertChain("rp.tqdk", "snap-B");
   EXPECT_EQ(err.code, SNAPSHOT_NOTREVERTABLE);
   std::string text = Text(msgs_);
   EXPECT_NE(text.find("Disk chain contains link that is not FCD snapshot, path='" +
                       Path("plain.tqdk") + "'."),
             std::string::npos)
      << text;
   // Emptied so that the next search sees only the messages of its own call, and set to null so
   // that TearDown does not free the list a second time.
   MsgList_Free(msgs_);
   msgs_ = nullptr;

   // The id does not exist either, but the unmarked link decides the result: NOTREVERTABLE and not
   // NOTFOUND.
   err = RevertChain("rp.tqdk", "snap-none");
   EXPECT_EQ(err.code, SNAPSHOT_NOTREVERTABLE);
   MsgList_Free(msgs_);
   msgs_ = nullptr;
   /* Every link below the running point a snapshot, none the wanted one. */
   Child("b.tqdk", "rp2.tqdk", 'q');
   // base.tqdk already has b.tqdk as its child, so it is marked without writing data. The chain
   // below rp2.tqdk is now b and base, both marked, and the lookup can run to its end and answer
   // NOTFOUND.
   SetFcd("base.tqdk", "snap-base");
   MakeVM("rp2.tqdk");
   cfg = Cfg();
   err = RevertChain("rp2.tqdk", "snap-none");
   EXPECT_EQ(err.code, SNAPSHOT_NOTFOUND);
   EXPECT_NE(Text(msgs_).find("Disk chain does not contain snapshot uuid=snap-none."),
             std::string::npos)
      << Text(msgs_);
   EXPECT_EQ(Cfg(), cfg);
   for (const char *f : {"rp.tqdk", "plain.tqdk", "b.tqdk", "rp2.tqdk"}) {
      EXPECT_TRUE(Exists(Path(f))) << f;
   }
   EXPECT_EQ(Read("rp2.tqdk"), "q");

   /* A running point with a native parent is reverted in place, which no
    * chain of plain files offers. */
   MsgList_Free(msgs_);
   msgs_ = nullptr;
   // Makes the code take b.tqdk for the native parent of the running point, which sends the revert
   // down the in-place path.
   SnapshotSetNativeParentOverride(Path("b.tqdk").c_str());
   err = RevertChain("rp2.tqdk", "snap-B");
   EXPECT_EQ(err.code, SNAPSHOT_DISKLIB);
   // The snapshot code says only that the disk library failed; the library's own error is carried
   // in subError.
   EXPECT_EQ(DISKLIB_ERROR_CODE((DiskLibError)err.subError),
             (uint32_t)DISKLIBERR_UNSUPPORTEDDEVICE);
   EXPECT_NE(Text(msgs_).find("An error occurred while reverting disk chain"), std::string::npos);
   EXPECT_EQ(Cfg(), cfg);
   EXPECT_EQ(Read("rp2.tqdk"), "q");
}

TEST_F(SnapshotDiskChainTest, RevertIsRefusedWhenItCrossesAnFcdSnapshot)
{
   MakeVM("base.tqdk");
   int32_t uid = 0;
   auto take = [&] {
      return Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "s", "", 0, 0, nullptr, 0, nullptr,
                           nullptr, &uid, nullptr);
   };
   ASSERT_EQ(take().code, SNAPSHOT_SUCCESS);   /* 1 on base; current base-000001 */
   EXPECT_EQ(Snapshot_IsRevertAllowed(tqx_.c_str(), nullptr, nullptr, 1, &msgs_).code,
             SNAPSHOT_SUCCESS);
   // Marks the running disk before the second take freezes it as snapshot 2's disk, and the VM
   // moves on to a child of it.
   Write("base-000001.tqdk", 'f', "fcd-1");
   ASSERT_EQ(take().code, SNAPSHOT_SUCCESS);   /* 2 on the FCD snapshot */
   /* Down to snapshot 2's own disk: allowed; down past it to 1's: not. */
   EXPECT_EQ(Snapshot_IsRevertAllowed(tqx_.c_str(), nullptr, nullptr, 2, &msgs_).code,
             SNAPSHOT_SUCCESS);
   // The way down to base.tqdk passes base-000001.tqdk, now marked fcd-1, and so crosses it. For
   // snapshot 2 that same disk is the destination and is not crossed. Before it was marked, the
   // same call for uid 1 succeeded.
   EXPECT_EQ(Snapshot_IsRevertAllowed(tqx_.c_str(), nullptr, nullptr, 1, &msgs_).code,
             SNAPSHOT_NOTREVERTABLE);
   EXPECT_NE(Text(msgs_).find("cannot be reverted when crossing"), std::string::npos);
   // A uid that no snapshot has is told apart from 0, which is rejected as an argument. Both calls
   // also pass no message list.
   EXPECT_EQ(Snapshot_IsRevertAllowed(tqx_.c_str(), nullptr, nullptr, 9, nullptr).code,
             SNAPSHOT_UNKNOWNUID);
   EXPECT_EQ(Snapshot_IsRevertAllowed(tqx_.c_str(), nullptr, nullptr, 0, nullptr).code,
             SNAPSHOT_INVAL);
}

// A progress callback that asks for a cancel by returning false. It counts its calls in the int
// behind data, so the test can tell that it was really consulted.
bool Refuse(void *data, uint64_t current, uint64_t maximum)
{
   (void)current;
   (void)maximum;
   (*static_cast<int *>(data))++;
   return false;
}

TEST_F(SnapshotDiskChainTest, BranchOneDiskAndCancel)
{
   MakeVM("base.tqdk");
   ASSERT_EQ(Snapshot_BranchDisk(tqx_.c_str(), nullptr, nullptr, "scsi0:0", nullptr, nullptr,
                                 nullptr, &msgs_)
                .code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(Key(Cfg(), "scsi0:0.fileName"), "base-000001.tqdk");
   // The new child holds no data of its own, so the 'z' comes from base.tqdk.
   EXPECT_EQ(Read("base-000001.tqdk"), "z");

   int calls = 0;
   std::string cfg = Cfg();
   // The VM now runs on base-000001.tqdk, so this branch would create base-000002.tqdk. After the
   // cancel neither that file nor a changed configuration may be left.
   SnapshotError err = Snapshot_BranchDisk(tqx_.c_str(), nullptr, nullptr, "scsi0:0", nullptr,
                                           Refuse, &calls, &msgs_);
   EXPECT_EQ(err.code, SNAPSHOT_CANCELLED);
   EXPECT_GE(calls, 1);
   EXPECT_EQ(Cfg(), cfg);
   EXPECT_FALSE(Exists(Path("base-000002.tqdk")));
   // No such device is in the configuration, so the call fails with NOTFOUND.
   EXPECT_EQ(Snapshot_BranchDisk(tqx_.c_str(), nullptr, nullptr, "scsi9:9", nullptr, nullptr,
                                 nullptr, &msgs_)
                .code,
             SNAPSHOT_NOTFOUND);
}

}  // namespace

#endif
