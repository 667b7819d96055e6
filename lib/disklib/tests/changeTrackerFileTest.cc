// The tracking file travels with its disk: a clone carries a copy of the
// history, a rename moves the file, a delete removes it, a combine gives
// the destination link a clean copy; re-blocking keeps the latest epoch of
// every merged block.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "disklib/chains/chain.h"
#include "disklib/changeTracker.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/clone/diskLibClone.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"

namespace {

using Extents = std::vector<std::pair<uint64_t, uint64_t>>;

// Works on closed disks by name: the helpers open a disk, ask one question and close it again, so
// the answers come from what reached the files. Helpers with ASSERT return void, as gtest
// requires, and hand results out through pointers.
class ChangeTrackerFileTest : public disklibtest::DiskFilesTest {
protected:
   DiskHandle Open(const std::string &name, uint32_t flags = DISKLIB_OPEN_LOCK)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path(name).c_str(), flags, nullptr, &h), 0u) << name;
      return h;
   }

   /* A tracked sparse disk with writes at sectors 0 and 1000 after *id. */
   void MakeTrackedAndWritten(const std::string &name, BlockTrackChangeId *id)
   {
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, name, 65536), 0u);
      DiskHandle h = Open(name);
      ASSERT_EQ(DiskLib_BlockTrackActivate(h, 0, true, 0), 0u);
      // The flush and the epoch query must come before the writes; that order is what makes both
      // writes count as changes since *id.
      ASSERT_EQ(DiskLib_BlockTrackFlush(h), 0u);
      ASSERT_EQ(DiskLib_BlockTrackGetEpoch(h, id), 0u);
      Write(h, 0, 1);
      Write(h, 1000, 1);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }

   void Write(DiskHandle h, uint64_t start, uint64_t count)
   {
      std::string data(count * 512, 'w');
      ASSERT_EQ(DiskLib_Write(h, start, count, data.data(), nullptr, nullptr), 0u);
   }

   Extents Changes(const std::string &name, const BlockTrackChangeId &id,
                   uint32_t flags = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY)
   {
      Extents out;
      DiskHandle h = Open(name, flags);
      // Open has already recorded the failure, so an empty list is enough here.
      if (h == nullptr) {
         return out;
      }
      BlockTrackChangeInfo *info = nullptr;
      DiskLibError err = DiskLib_BlockTrackComputeChanges(h, &id, &info);
      EXPECT_EQ(err, 0u) << DiskLib_Err2String(err);
      if (info != nullptr) {
         BlockTrackExtent ext[16];
         uint32_t n = 0;
         uint64_t covered = 0;
         // One call with room for 16 areas will do, since the tests of this class expect three at
         // most. The random model test in changeTrackerTest.cc needs a loop instead.
         EXPECT_EQ(DiskLib_BlockTrackGetChangedAreas(info, 0, 16, ext, &n, &covered), 0u);
         for (uint32_t i = 0; i < n; i++) {
            out.push_back({ext[i].start, ext[i].length});
         }
         DiskLib_BlockTrackFreeChangeInfo(info);
      }
      EXPECT_EQ(DiskLib_Close(h), 0u);
      return out;
   }

   // Opens read-only, so that asking for the history's identity does not itself mark the tracking
   // file as in use.
   std::string Uuid(const std::string &name)
   {
      DiskHandle h = Open(name, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
      BlockTrackChangeId id;
      EXPECT_EQ(DiskLib_BlockTrackGetEpoch(h, &id), 0u);
      EXPECT_EQ(DiskLib_Close(h), 0u);
      return id.uuid;
   }

   bool Names(const std::string &disk, const std::string &ctk)
   {
      // Searches the whole disk file, as the descriptor text of a monolithic sparse disk is
      // embedded in it.
      return filetest::ReadAll(Path(disk)).find("changeTrackPath=\"" + ctk + "\"") !=
             std::string::npos;
   }

   // Changes are reported in whole blocks of 128 sectors: sector 1000 is in block 1000 / 128 = 7,
   // which starts at 7 * 128 = 896.
   const Extents kWritten = {{0, 128}, {896, 128}};
};

TEST_F(ChangeTrackerFileTest, ACloneCarriesTheHistoryAndMergesBack)
{
   BlockTrackChangeId id;
   MakeTrackedAndWritten("src.tqdk", &id);
   DiskHandle src = Open("src.tqdk");
   DiskLibCreateParam p;
   ASSERT_EQ(DiskLib_CloneCreateParam(src, DISKLIB_CLONE_KIND_GIVEN, Path("dst.tqdk").c_str(), 3,
                                      DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, nullptr, &p),
             0u);
   ASSERT_EQ(DiskLib_Clone(src, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   ASSERT_EQ(DiskLib_Close(src), 0u);
   EXPECT_TRUE(Names("dst.tqdk", "dst-ctk.tqdk"));
   // The same uuid is what lets an id taken from the source be used on the clone; an id with
   // another uuid is refused.
   EXPECT_EQ(Uuid("dst.tqdk"), id.uuid);
   EXPECT_EQ(Changes("dst.tqdk", id), kWritten);
   EXPECT_EQ(Changes("src.tqdk", id), kWritten);

   // Changes made to the source after the clone merge into the clone.
   src = Open("src.tqdk");
   DiskHandle dst = Open("dst.tqdk");
   BlockTrackChangeId mark;
   ASSERT_EQ(DiskLib_BlockTrackFlush(src), 0u);
   // Marks the point after the clone. Flushing first closes the epoch, so the write to sector 5000
   // falls after the mark and is what the merge has to carry over.
   ASSERT_EQ(DiskLib_BlockTrackGetEpoch(src, &mark), 0u);
   Write(src, 5000, 1);
   ASSERT_EQ(DiskLib_BlockTrackMerge(src, mark.epoch, dst), 0u);
   ASSERT_EQ(DiskLib_Close(dst), 0u);
   ASSERT_EQ(DiskLib_Close(src), 0u);
   // Sector 5000 is in block 39, which starts at 4992. The earlier areas must still be there, as
   // the merge adds to the clone's history.
   EXPECT_EQ(Changes("dst.tqdk", id), (Extents{{0, 128}, {896, 128}, {4992, 128}}));

   // An untracked source makes an untracked clone.
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "plain.tqdk", 2048), 0u);
   src = Open("plain.tqdk");
   // The parameters of the first clone were freed above, so p is filled anew before it is used
   // again.
   ASSERT_EQ(DiskLib_CloneCreateParam(src, DISKLIB_CLONE_KIND_GIVEN, Path("copy.tqdk").c_str(),
                                      3, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, nullptr, &p),
             0u);
   ASSERT_EQ(DiskLib_Clone(src, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   ASSERT_EQ(DiskLib_Close(src), 0u);
   EXPECT_FALSE(filetest::Exists(Path("copy-ctk.tqdk")));
}

TEST_F(ChangeTrackerFileTest, ARenameMovesTheFileAndADeleteRemovesIt)
{
   BlockTrackChangeId id;
   MakeTrackedAndWritten("old.tqdk", &id);
   ASSERT_EQ(DiskLib_Rename(Path("old.tqdk").c_str(), Path("new.tqdk").c_str(), nullptr), 0u);
   EXPECT_FALSE(filetest::Exists(Path("old-ctk.tqdk")));
   EXPECT_TRUE(filetest::Exists(Path("new-ctk.tqdk")));
   EXPECT_TRUE(Names("new.tqdk", "new-ctk.tqdk"));
   EXPECT_EQ(Changes("new.tqdk", id), kWritten);

   ASSERT_EQ(DiskLib_Unlink(Path("new.tqdk").c_str(), nullptr), 0u);
   // An empty directory proves more than the missing tracking file: the disk is gone too, and no
   // temporary file stayed behind.
   EXPECT_TRUE(filetest::List(dir_).empty());
}

// Shared by the two callbacks of a chunked combine. Completions are counted, not flagged, so a
// second one would show. The error starts as DISKLIBERR_ASYNC, so a result that never arrives
// cannot pass for success.
struct ChunkWait {
   DiskHandle h = nullptr;
   uint32_t done = 0;
   DiskLibError err = DISKLIBERR_ASYNC;
};

TEST_F(ChangeTrackerFileTest, ACombinedDestinationGetsACleanCopyOfTheTrackingFile)
{
   for (bool chunked : {false, true}) {
      SCOPED_TRACE(chunked ? "chunked" : "in one go");
      // Both passes run in the same directory and therefore need names of their own.
      std::string base = chunked ? "cbase.tqdk" : "base.tqdk";
      std::string leaf = chunked ? "cleaf.tqdk" : "leaf.tqdk";
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, base, 65536), 0u);
      testsupport::CreateChildDisk(Path(base), Path(leaf));
      DiskHandle h = Open(leaf);
      // Tracking is turned on while the leaf is open alone; the parent is attached afterwards. The
      // base has no tracking of its own, so whatever it shows at the end came from the leaf.
      ASSERT_EQ(DiskLib_BlockTrackActivate(h, 0, true, 0), 0u);
      ASSERT_EQ(DiskLib_BlockTrackFlush(h), 0u);
      BlockTrackChangeId id;
      ASSERT_EQ(DiskLib_BlockTrackGetEpoch(h, &id), 0u);
      DiskHandle parent = Open(base);
      ASSERT_EQ(DiskLib_Attach(parent, h), 0u);
      Write(h, 0, 1);
      Write(h, 1000, 1);
      if (!chunked) {
         ASSERT_EQ(DiskLib_Combine(h, 0, 2, nullptr, nullptr), 0u);
      } else {
         ChunkWait w;
         w.h = h;
         // A library-wide option, put back to 1280 after the loop so that later combines are not
         // affected.
         DiskLib_GetOptions()->combineSize = 4096;
         // The call returns DISKLIBERR_ASYNC and the work goes on in pieces: the second callback
         // asks for the next chunk, the first one receives the final result.
         ASSERT_EQ(DiskLibCombine(
                      h, 0, 2, nullptr, nullptr,
                      [](void *d, DiskLibError err) {
                         static_cast<ChunkWait *>(d)->done++;
                         static_cast<ChunkWait *>(d)->err = err;
                      },
                      &w, [](void *d) { DiskLib_CombineNextChunk(static_cast<ChunkWait *>(d)->h); },
                      &w),
                   (DiskLibError)DISKLIBERR_ASYNC);
         // The limit on turns makes a completion that never comes a failed check below, not a
         // hang.
         for (int turn = 0; w.done == 0 && turn < 10000; turn++) {
            DiskLib_Wait(h);
            DiskChainPoll(h->chain);
         }
         DiskLib_GetOptions()->combineSize = 1280;
         EXPECT_EQ(w.done, 1u);
         EXPECT_EQ(w.err, 0u);
      }
      // The close has to come first, because the clean mark checked below is set in the file only
      // when the disk is closed.
      ASSERT_EQ(DiskLib_Close(h), 0u);
      std::string ctk = base.substr(0, base.rfind('.')) + "-ctk.tqdk";
      EXPECT_TRUE(Names(base, ctk));
      std::string file = filetest::ReadAll(Path(ctk));
      // Guards the read of byte 32 that follows.
      ASSERT_GE(file.size(), 512u);
      // The low two bits of this header field are 1 after a clean close and 0 while the file is in
      // use.
      EXPECT_EQ((uint8_t)file[32] & 3u, 1u);
      EXPECT_EQ(Uuid(base), id.uuid);
      EXPECT_EQ(Changes(base, id), kWritten);
      EXPECT_FALSE(filetest::Exists(Path(ctk + "-tmp")));
   }
}

TEST_F(ChangeTrackerFileTest, AChildOfATrackedDiskGoesOnWithItsHistory)
{
   BlockTrackChangeId id;
   MakeTrackedAndWritten("base.tqdk", &id);
   testsupport::CreateChildDisk(Path("base.tqdk"), Path("child.tqdk"));
   EXPECT_TRUE(Names("child.tqdk", "child-ctk.tqdk"));
   EXPECT_EQ(Uuid("child.tqdk"), id.uuid);
   // The child is opened together with its parent chain. Its write at sector 3000 falls in block
   // 23, which starts at 2944.
   DiskHandle h = Open("child.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT);
   Write(h, 3000, 1);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(Changes("child.tqdk", id, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY),
             (Extents{{0, 128}, {896, 128}, {2944, 128}}));
   // The child continues in a file of its own, so its writes must not appear in the base's
   // history.
   EXPECT_EQ(Changes("base.tqdk", id), kWritten);
   ASSERT_EQ(DiskLib_Unlink(Path("child.tqdk").c_str(), nullptr), 0u);
   EXPECT_FALSE(filetest::Exists(Path("child-ctk.tqdk")));
   EXPECT_TRUE(filetest::Exists(Path("base-ctk.tqdk")));
}

TEST_F(ChangeTrackerFileTest, ReblockingKeepsTheLatestEpochOfEveryMergedBlock)
{
   ChangeTracker *t = nullptr;
   ASSERT_EQ(ChangeTracker_Create(Path("d.tqdk").c_str(), 1048576, 0, 0, &t), 0u);
   ASSERT_EQ(t->blockSize, 128u);
   // Blocks 3 and 17 at one epoch, block 20 at a later one.
   ChangeTracker_UpdateWrite(t, 3 * 128, 1);
   ChangeTracker_UpdateWrite(t, 17 * 128, 1);
   // The forced flush ends the epoch, which gives the next write to block 20 a later one.
   ASSERT_EQ(ChangeTracker_FlushIfDue(t, true), 0u);
   uint32_t first = t->flushedEpoch;
   ChangeTracker_UpdateWrite(t, 20 * 128, 1);
   ASSERT_EQ(ChangeTracker_FlushIfDue(t, true), 0u);
   uint32_t second = t->flushedEpoch;
   ASSERT_LT(first, second);
   // From 128 to 2048 sectors a block, 16 old blocks fold into one: 3 / 16 = 0, while 17 and 20
   // both give 1. The old 8192 entries become 8192 / 16 = 512, so entry 512 is the first beyond
   // the old capacity.
   ASSERT_EQ(ChangeTracker_Resize(t, 4294967296ull), 0u);
   EXPECT_EQ(t->blockSize, 2048u);   // ratio 16
   EXPECT_EQ(t->blockCount, 2097152u);
   ASSERT_EQ(ChangeTracker_Close(t), 0u);
   std::string file = filetest::ReadAll(Path("d-ctk.tqdk"));
   ASSERT_EQ(file.size(), 512u + 4 * 2097152);
   // Reads the low 16 bits of a table entry, enough for the small epochs of this test. The table
   // follows the 512-byte header with four bytes a block.
   auto at = [&](size_t block) {
      size_t o = 512 + 4 * block;
      return (uint32_t)(uint8_t)file[o] | (uint32_t)(uint8_t)file[o + 1] << 8;
   };
   EXPECT_EQ(at(0), first);    // old blocks 0..15: block 3
   EXPECT_EQ(at(1), second);   // old blocks 16..31: 17 and the later 20
   EXPECT_EQ(at(2), 0u);
   EXPECT_EQ(at(512), 0u);     // old entries past the new table are cleared

   ChangeTracker *clone = nullptr;
   // A failed clone must leave neither an object nor a half-made file.
   EXPECT_EQ(ChangeTracker_CloneFile(Path("missing-ctk.tqdk").c_str(), 2048,
                                     Path("c.tqdk").c_str(), &clone),
             28u);
   EXPECT_EQ(clone, nullptr);
   EXPECT_FALSE(filetest::Exists(Path("c-ctk.tqdk")));
   EXPECT_EQ(ChangeTracker_Mirror(nullptr), (ChangeTrackerError)CHANGETRACKER_NOTRACKING);
}

}  // namespace
