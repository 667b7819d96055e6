// Changed-block tracking end to end: a disk made by the library, tracked
// through the block-tracking API, written through the disk library, closed
// and reopened; the tracking file beside it read back byte by byte; and the
// change queries compared with what was written.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "disklib/changeTracker.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/clone/diskLibClone.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/grow/diskLibGrow.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

using Extents = std::vector<std::pair<uint64_t, uint64_t>>;

// Reads a little-endian value. The cast to uint8_t comes first because char may be signed: 0xf6
// would otherwise widen to 0xfffffff6 and spoil the upper bytes. The four bytes must lie within
// the string, as the index is not checked.
uint32_t U32(const std::string &b, size_t at)
{
   return (uint32_t)(uint8_t)b[at] | (uint32_t)(uint8_t)b[at + 1] << 8 |
          (uint32_t)(uint8_t)b[at + 2] << 16 | (uint32_t)(uint8_t)b[at + 3] << 24;
}

// Overwrites four bytes in place, low byte first, and does not lengthen the string: 0x12345678 is
// stored as 78 56 34 12.
void PutU32(std::string *b, size_t at, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      (*b)[at + i] = (char)(v >> (8 * i));
   }
}

// Takes the tracker's own error number out of a library error, where it sits above the low eight
// bits. An error of another kind, or success, gives 0xffffffff, which matches none of the numbers
// the tests expect.
uint32_t Sub(DiskLibError err)
{
   return DISKLIB_ERROR_CODE(err) == DISKLIBERR_CHANGETRACK ? err >> 8 : 0xffffffffu;
}

class ChangeTrackerTest : public disklibtest::DiskFilesTest {
protected:
   static constexpr uint64_t kCapacity = 1048576;   // 512 MiB: 8192 blocks of 128 sectors

   DiskHandle Open(const std::string &name, uint32_t flags = DISKLIB_OPEN_LOCK)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path(name).c_str(), flags, nullptr, &h), 0u) << name;
      return h;
   }

   /* A new sparse disk, tracked, with its tracking file flushed once so
    * that its epoch can be queried from; *id is that epoch. */
   void MakeTracked(const std::string &name, BlockTrackChangeId *id,
                    uint64_t capacity = kCapacity)
   {
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, name, capacity), 0u);
      DiskHandle h = Open(name);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(DiskLib_BlockTrackActivate(h, 0, true, 0), 0u);
      ASSERT_EQ(DiskLib_BlockTrackFlush(h), 0u);
      ASSERT_EQ(DiskLib_BlockTrackGetEpoch(h, id), 0u);
      // Closing leaves a clean file on disk, the starting point for tests that reopen, spoil or
      // compare it.
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }

   void Write(DiskHandle h, uint64_t start, uint64_t count)
   {
      std::string data(count * 512, 'w');
      ASSERT_EQ(DiskLib_Write(h, start, count, data.data(), nullptr, nullptr), 0u);
   }

   /* The changed areas since id, as (first sector, length). */
   Extents Changes(DiskHandle h, const BlockTrackChangeId &id, DiskLibError *result = nullptr)
   {
      Extents out;
      BlockTrackChangeInfo *info = nullptr;
      DiskLibError err = DiskLib_BlockTrackComputeChanges(h, &id, &info);
      // Without a result pointer the query has to succeed; with one the caller expects an error
      // and checks it, so nothing is recorded here.
      if (result != nullptr) {
         *result = err;
      } else {
         EXPECT_EQ(err, 0u) << DiskLib_Err2String(err);
      }
      // A refused query yields no change info, hence nothing to list or free.
      if (info == nullptr) {
         return out;
      }
      out = Areas(info);
      DiskLib_BlockTrackFreeChangeInfo(info);
      return out;
   }

   // Walks the whole capacity in several calls, each continuing where the last one said its cover
   // ended. An area that starts before the end of the last stored one is taken as a repeat and
   // skipped. Touching areas are kept apart, so a query that split a run would show up as a
   // mismatch.
   Extents Areas(const BlockTrackChangeInfo *info)
   {
      Extents out;
      uint64_t at = 0, capacity = info->changeSet->capacity;
      while (at < capacity) {
         // Room for just three areas forces longer change lists through the continuation.
         BlockTrackExtent ext[3];
         uint32_t n = 0;
         uint64_t covered = 0;
         EXPECT_EQ(DiskLib_BlockTrackGetChangedAreas(info, at, 3, ext, &n, &covered), 0u);
         for (uint32_t i = 0; i < n; i++) {
            if (out.empty() || ext[i].start >= out.back().first + out.back().second) {
               out.push_back({ext[i].start, ext[i].length});
            }
         }
         // Without progress the loop would never end, so it stops and leaves the comparison to
         // fail.
         if (covered == 0) {
            break;
         }
         at += covered;
      }
      return out;
   }

   std::string Ctk(const std::string &disk) { return disk.substr(0, disk.rfind('.')) + "-ctk.tqdk"; }
};

TEST_F(ChangeTrackerTest, ATrackedDiskWritesItsFileBesideItAndNamesItInTheDescriptor)
{
   BlockTrackChangeId id;
   MakeTracked("d.tqdk", &id);
   // The first flush closes epoch 1, and that is the epoch a new file reports.
   EXPECT_EQ(id.epoch, 1u);
   EXPECT_EQ(strlen(id.uuid), 47u);
   std::string file = filetest::ReadAll(Path("d-ctk.tqdk"));
   // A 512-byte header and one 32-bit epoch for each block.
   ASSERT_EQ(file.size(), 512u + 4 * 8192);   // 33,280 bytes
   EXPECT_EQ(U32(file, 0), 0xf61972a2u);
   EXPECT_EQ(U32(file, 4), 1u);                // major version 1: at most 0x400000 blocks
   EXPECT_EQ(U32(file, 12), 512u);
   EXPECT_EQ(U32(file, 16), (uint32_t)kCapacity);
   EXPECT_EQ(U32(file, 32) & 3u, 1u);          // closed cleanly
   EXPECT_EQ(U32(file, 36), 128u);
   EXPECT_EQ(U32(file, 40), 8192u);
   EXPECT_NE(filetest::ReadAll(Path("d.tqdk")).find("changeTrackPath=\"d-ctk.tqdk\""),
             std::string::npos);

   DiskHandle h = Open("d.tqdk");
   EXPECT_TRUE(DiskLib_BlockTrackIsActive(h));
   char *name = DiskLib_BlockTrackFileName(h);
   EXPECT_EQ(std::string(name), Path("d-ctk.tqdk"));
   // The name is allocated for the caller, who releases it with free.
   free(name);
   // While open for writing the file is marked in use.
   EXPECT_EQ(U32(filetest::ReadAll(Path("d-ctk.tqdk")), 32) & 3u, 0u);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_BlockTrackActivate(h, 0, true, 0)),
             (uint32_t)DISKLIBERR_CHANGETRACK);
   // Activating twice is an error of the tracker itself, so both the library code and the number
   // within it are checked.
   EXPECT_EQ(Sub(DiskLib_BlockTrackActivate(h, 0, true, 0)), 1u);
   EXPECT_EQ(DiskLib_Close(h), 0u);

   h = Open("d.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
   // On a read-only handle the refusal is DISKLIBERR_RDONLY, although tracking is already active
   // here as well.
   EXPECT_EQ(DiskLib_BlockTrackActivate(h, 0, true, 0), (DiskLibError)DISKLIBERR_RDONLY);
   BlockTrackChangeId again;
   EXPECT_EQ(DiskLib_BlockTrackGetEpoch(h, &again), 0u);
   // The uuid names the history and has to survive every clean close and reopen.
   EXPECT_STREQ(again.uuid, id.uuid);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   // The descriptor-only open of a tracked disk reads the file's epoch.
   h = Open("d.tqdk", DISKLIB_OPEN_NOIO);
   EXPECT_EQ(DiskLib_BlockTrackGetEpoch(h, &again), 0u);
   EXPECT_STREQ(again.uuid, id.uuid);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(ChangeTrackerTest, ChangesSinceAnEpochAreExactlyTheWrittenBlocks)
{
   struct Case {
      const char *name;
      Extents beforeClose, afterReopen;   // writes: first sector, count
      Extents expect;                     // areas: first sector, length
   };
   // Areas are whole blocks. Sectors 250 to 269 touch blocks 1 and 2 and give 128 with length 256.
   // The bitmap chunk case writes the last sector of block 4095 and the first of 4096, and must
   // still come out as one area although a bitmap chunk ends between them.
   const std::vector<Case> cases = {
      {"nothing written", {}, {}, {}},
      {"one aligned block", {{128, 128}}, {}, {{128, 128}}},
      {"unaligned inside a block", {{130, 4}}, {}, {{128, 128}}},
      {"across two blocks", {{250, 20}}, {}, {{128, 256}}},
      {"apart", {{0, 1}}, {{1000, 1}}, {{0, 128}, {896, 128}}},
      {"across a bitmap chunk", {{4095 * 128 + 127, 2}}, {}, {{4095 * 128, 256}}},
      {"last sector of the disk", {}, {{kCapacity - 1, 1}}, {{kCapacity - 128, 128}}},
      {"before and after a reopen, adjacent", {{0, 128}}, {{128, 100}}, {{0, 256}}},
   };
   int i = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A disk for each case keeps one case's history out of the next.
      std::string name = "c" + std::to_string(i++) + ".tqdk";
      BlockTrackChangeId id;
      MakeTracked(name, &id);
      DiskHandle h = Open(name);
      for (auto [s, n] : c.beforeClose) {
         Write(h, s, n);
      }
      ASSERT_EQ(DiskLib_Close(h), 0u);
      h = Open(name);
      for (auto [s, n] : c.afterReopen) {
         Write(h, s, n);
      }
      // Here the query has to join the changes stored before the close with those made since the
      // reopen.
      EXPECT_EQ(Changes(h, id), c.expect);
      ASSERT_EQ(DiskLib_Close(h), 0u);
      // Read-only, from the file alone.
      h = Open(name, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
      EXPECT_EQ(Changes(h, id), c.expect);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }
}

TEST_F(ChangeTrackerTest, QueriesRefuseEpochsOfNoUseAndOtherHistories)
{
   BlockTrackChangeId id, other;
   MakeTracked("a.tqdk", &id);
   MakeTracked("b.tqdk", &other);
   DiskHandle h = Open("a.tqdk");
   DiskLibError err = 0;
   // The id is valid in itself but carries the uuid of the other disk.
   Changes(h, other, &err);
   EXPECT_EQ(Sub(err), 5u);   // another file's history
   BlockTrackChangeId future = id;
   // The uuid matches, so the epoch alone is the reason for the refusal.
   future.epoch = 1000;
   Changes(h, future, &err);
   EXPECT_EQ(Sub(err), 11u);  // past the flushed epoch
   BlockTrackChangeId zero = id;
   zero.epoch = 0;
   Changes(h, zero, &err);
   EXPECT_EQ(Sub(err), 6u);   // epoch 0 means "everything": not a valid query
   BlockTrackChangeInfo *info = nullptr;
   EXPECT_EQ(DiskLib_BlockTrackMapAllChanges(h, &info), (DiskLibError)DISKLIBERR_UNSUPPORTEDFEATURE);
   EXPECT_EQ(info, nullptr);
   // Number 11 again, the range error, here for an epoch that cannot be advanced to.
   EXPECT_EQ(DiskLib_BlockTrackAdvanceEpoch(h, 0xffffffffu), DiskLib_MakeError(60, 11));
   EXPECT_EQ(DiskLib_Close(h), 0u);
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "plain.tqdk", 2048), 0u);
   h = Open("plain.tqdk");
   EXPECT_FALSE(DiskLib_BlockTrackIsActive(h));
   // Number 2 is the answer for a disk without tracking. The queries must not create a tracking
   // file either, as the last check shows.
   EXPECT_EQ(DiskLib_BlockTrackGetEpoch(h, &other), DiskLib_MakeError(60, 2));
   EXPECT_EQ(DiskLib_BlockTrackReset(h), DiskLib_MakeError(60, 2));
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_FALSE(filetest::Exists(Path("plain-ctk.tqdk")));
}

TEST_F(ChangeTrackerTest, AnUncleanFileStartsANewHistoryAndAReaderRefusesQueries)
{
   BlockTrackChangeId id;
   MakeTracked("d.tqdk", &id);
   DiskHandle h = Open("d.tqdk");
   Write(h, 0, 8);
   // What a crash leaves: the file as the open marked it, in use.
   std::string inUse = filetest::ReadAll(Path("d-ctk.tqdk"));
   ASSERT_EQ(DiskLib_Close(h), 0u);
   ASSERT_EQ(U32(inUse, 32) & 3u, 0u);
   // Has to follow the close, which would otherwise overwrite the snapshot with a cleanly closed
   // file.
   filetest::WriteAll(Path("d-ctk.tqdk"), inUse);
   std::string disk = filetest::ReadAll(Path("d.tqdk"));

   h = Open("d.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
   BlockTrackChangeId now;
   // The disk itself still opens; it is the history that a reader may not use, since writes after
   // the last flush could be missing from it.
   EXPECT_EQ(DiskLib_BlockTrackGetEpoch(h, &now), DiskLib_MakeError(60, 14));
   DiskLibError err = 0;
   Changes(h, id, &err);
   EXPECT_EQ(Sub(err), 14u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   // A read-only open must not repair or mark the file, so it is compared byte for byte.
   EXPECT_EQ(filetest::ReadAll(Path("d-ctk.tqdk")), inUse);

   h = Open("d.tqdk");
   ASSERT_EQ(DiskLib_BlockTrackGetEpoch(h, &now), 0u);
   // A writable open starts over with a new uuid. That is why the old id is then refused as
   // another history instead of giving an incomplete answer.
   EXPECT_STRNE(now.uuid, id.uuid);
   Changes(h, id, &err);
   EXPECT_EQ(Sub(err), 5u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(U32(filetest::ReadAll(Path("d-ctk.tqdk")), 32) & 3u, 1u);
}

TEST_F(ChangeTrackerTest, ACorruptOrShortTrackingFileIsRefusedAndTheDiskUntouched)
{
   struct Case {
      const char *name;
      void (*spoil)(std::string *file);
      uint32_t readOnlySub;   // GetEpoch on a read-only open
      bool writableOpens;     // a writable open starts the file over
   };
   // Two outcomes are told apart. A whole header with bad contents, or a table that is too short,
   // lets a writable open start the file over. An unknown version, or a file shorter than its
   // 512-byte header, makes the open fail. The table case keeps 4096 of 33,280 bytes, so its
   // header is intact.
   const std::vector<Case> cases = {
      {"bad signature", [](std::string *f) { PutU32(f, 0, 0x12345678u); }, 14, true},
      {"unknown version", [](std::string *f) { PutU32(f, 4, 3); }, 13, false},
      {"table cut short", [](std::string *f) { f->resize(4096); }, 14, true},
      {"block size zero", [](std::string *f) { PutU32(f, 36, 0); }, 14, true},
      {"header cut short", [](std::string *f) { f->resize(100); }, 9, false},
      {"empty file", [](std::string *f) { f->clear(); }, 9, false},
   };
   int i = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string name = "s" + std::to_string(i++) + ".tqdk";
      BlockTrackChangeId id;
      MakeTracked(name, &id);
      std::string file = filetest::ReadAll(Path(Ctk(name)));
      c.spoil(&file);
      filetest::WriteAll(Path(Ctk(name)), file);
      // Taken after the disk was made and closed, to prove later that a refused open changed
      // nothing in it.
      std::string disk = filetest::ReadAll(Path(name));

      DiskHandle h = nullptr;
      DiskLibError err = DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                                      nullptr, &h);
      BlockTrackChangeId now;
      // The refusal may come from the open or from the epoch query; err ends up holding whichever
      // it was.
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLib_BlockTrackGetEpoch(h, &now);
         DiskLib_Close(h);
      }
      EXPECT_EQ(Sub(err), c.readOnlySub) << DiskLib_Err2String(err);
      // Reading must leave the spoilt file as it is, also because the writable open below needs
      // the same input.
      EXPECT_EQ(filetest::ReadAll(Path(Ctk(name))), file);

      h = nullptr;
      err = DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_LOCK, nullptr, &h);
      if (c.writableOpens) {
         ASSERT_EQ(err, 0u);
         ASSERT_EQ(DiskLib_BlockTrackGetEpoch(h, &now), 0u);
         EXPECT_STRNE(now.uuid, id.uuid);
         EXPECT_EQ(DiskLib_Close(h), 0u);
         // Started over means rebuilt at full length, even where the table had been cut short.
         EXPECT_EQ(filetest::ReadAll(Path(Ctk(name))).size(), 512u + 4 * 8192);
      } else {
         EXPECT_EQ(DISKLIB_ERROR_CODE(err), (uint32_t)DISKLIBERR_CHANGETRACK);
         // The two refused kinds differ in their text: number 13 is the version, 9 an input error.
         EXPECT_STREQ(DiskLib_Err2String(err), c.readOnlySub == 13
                                                  ? "Unknown change tracking version"
                                                  : "I/O error accessing change tracking file");
         EXPECT_EQ(h, nullptr);
         EXPECT_EQ(filetest::ReadAll(Path(Ctk(name))), file);
         EXPECT_EQ(filetest::ReadAll(Path(name)), disk);
      }
   }
}

TEST_F(ChangeTrackerTest, ATrackingFileNamedOutsideTheDisksDirectoryIsKeptBesideIt)
{
   // This type keeps its descriptor as a separate text file, so a line can be inserted without
   // moving disk data.
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_2GB_SPARSE, "d.tqdk", 2048), 0u);
   std::string text = filetest::ReadAll(Path("d.tqdk"));
   // If the heading were not found, insert would throw and the test would fail instead of going on
   // with an unchanged descriptor.
   text.insert(text.find("\n# Extent description"), "changeTrackPath=\"../up-ctk.tqdk\"\n");
   filetest::WriteAll(Path("d.tqdk"), text);
   DiskHandle h = Open("d.tqdk");
   ASSERT_NE(h, nullptr);
   char *name = DiskLib_BlockTrackFileName(h);
   // Of the stored path just the last component counts; the directory is the disk's own.
   EXPECT_EQ(std::string(name), Path("up-ctk.tqdk"));
   free(name);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_TRUE(filetest::Exists(Path("up-ctk.tqdk")));
   // The parent directory must not have been touched.
   EXPECT_FALSE(filetest::Exists(dir_ + "/../up-ctk.tqdk"));
}

TEST_F(ChangeTrackerTest, TakingChangesTwiceGivesTheChangesInBetween)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "d.tqdk", kCapacity), 0u);
   DiskHandle h = Open("d.tqdk");
   ASSERT_EQ(DiskLib_BlockTrackActivate(h, 0, true, 0), 0u);
   BlockTrackChangeId *id = nullptr;
   ASSERT_EQ(DiskLib_BlockTrackNewChangeId(h, &id), 0u);
   Write(h, 0, 1);
   BlockTrackChangeInfo *info = nullptr;
   // Returns the changes since *id and moves *id forward to the end of what it returned, so the
   // next call starts from there. The check of info->to against id->epoch relies on this.
   ASSERT_EQ(DiskLib_BlockTrackTakeChanges(h, id, &info), 0u);
   EXPECT_EQ(Areas(info), (Extents{{0, 128}}));
   EXPECT_EQ(info->changedSectors, 128u);
   EXPECT_EQ(info->to.epoch, id->epoch);
   DiskLib_BlockTrackFreeChangeInfo(info);
   Write(h, 512, 1);
   ASSERT_EQ(DiskLib_BlockTrackTakeChanges(h, id, &info), 0u);
   // Sector 512 opens block 4. Block 0 belongs to the first taking and must not be reported again.
   EXPECT_EQ(Areas(info), (Extents{{512, 128}}));
   DiskLib_BlockTrackFreeChangeInfo(info);
   EXPECT_EQ(DiskLib_BlockTrackFreeChangeId(h, id), 0u);
   // Taking changes out of memory left the file knowing them all.
   BlockTrackChangeId start = {};
   ASSERT_EQ(DiskLib_BlockTrackGetEpoch(h, &start), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   std::string file = filetest::ReadAll(Path("d-ctk.tqdk"));
   // Entries of the epoch table for blocks 0, 4 and 2: the two written blocks have an epoch, the
   // untouched one stays 0.
   EXPECT_GT(U32(file, 512), 0u);
   EXPECT_GT(U32(file, 512 + 4 * 4), 0u);
   EXPECT_EQ(U32(file, 512 + 4 * 2), 0u);
}

TEST_F(ChangeTrackerTest, InMemoryTrackingResetAndDeactivation)
{
   BlockTrackChangeId id;
   MakeTracked("d.tqdk", &id);
   DiskHandle h = Open("d.tqdk");
   // A reset keeps tracking and the file but begins a new history, so the uuid changes.
   ASSERT_EQ(DiskLib_BlockTrackReset(h), 0u);
   BlockTrackChangeId now;
   ASSERT_EQ(DiskLib_BlockTrackGetEpoch(h, &now), 0u);
   EXPECT_STRNE(now.uuid, id.uuid);
   EXPECT_TRUE(filetest::Exists(Path("d-ctk.tqdk")));
   ASSERT_EQ(DiskLib_BlockTrackDeactivate(h), 0u);
   EXPECT_FALSE(DiskLib_BlockTrackIsActive(h));
   // Deactivation removes the file and, as the end of the test shows, its entry in the descriptor.
   EXPECT_FALSE(filetest::Exists(Path("d-ctk.tqdk")));
   // With false as the third argument the changes are kept in memory alone, so there is no file
   // name to report.
   ASSERT_EQ(DiskLib_BlockTrackActivate(h, 0, false, 1), 0u);
   EXPECT_TRUE(DiskLib_BlockTrackIsActive(h));
   EXPECT_EQ(DiskLib_BlockTrackFileName(h), nullptr);
   BlockTrackChangeId *mark = nullptr;
   ASSERT_EQ(DiskLib_BlockTrackNewChangeId(h, &mark), 0u);
   Write(h, 300, 1);
   BlockTrackChangeInfo *info = nullptr;
   ASSERT_EQ(DiskLib_BlockTrackTakeChanges(h, mark, &info), 0u);
   // Sector 300 is in block 2, sectors 256 to 383.
   EXPECT_EQ(Areas(info), (Extents{{256, 128}}));
   DiskLib_BlockTrackFreeChangeInfo(info);
   EXPECT_EQ(DiskLib_BlockTrackFreeChangeId(h, mark), 0u);
   DiskLibCreateParam p;
   ASSERT_EQ(DiskLib_CloneCreateParam(h, DISKLIB_CLONE_KIND_GIVEN, Path("copy.tqdk").c_str(), 3,
                                      DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, nullptr, &p),
             0u);
   // Cloning a disk tracked in memory must not give the copy a tracking file.
   EXPECT_EQ(DiskLib_Clone(h, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_FALSE(filetest::Exists(Path("copy-ctk.tqdk")));
   EXPECT_FALSE(filetest::Exists(Path("d-ctk.tqdk")));
   EXPECT_EQ(filetest::ReadAll(Path("d.tqdk")).find("changeTrackPath"), std::string::npos);
}

TEST_F(ChangeTrackerTest, BlockSizesFollowTheCapacityAndTheType)
{
   struct Case {
      uint64_t capacity, requested;
      uint32_t type;
      uint64_t blockSize;
      uint32_t blocks;
      uint32_t error;
   };
   // Block counts round up: 1000 sectors need 8 blocks of 128. A requested size of 64 is raised to
   // 128. For 4294967296 sectors type 0 picks blocks of 2048 and type 1 blocks of 512; asking for
   // 128 there would take 33,554,432 blocks and is refused.
   const std::vector<Case> cases = {
      {1048576, 0, 0, 128, 8192, 0},
      {4294967296ull, 0, 0, 2048, 2097152, 0},
      {4294967296ull, 0, 1, 512, 8388608, 0},
      {1048576, 64, 0, 128, 8192, 0},
      {1000, 0, 0, 128, 8, 0},
      {4294967296ull, 128, 0, 0, 0, CHANGETRACKER_MAPTOOBIG},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.capacity);
      ChangeTracker *t = nullptr;
      // A null name makes a tracker without a file, so the largest capacities cost no disk space.
      ASSERT_EQ(ChangeTracker_Create(nullptr, c.capacity, c.requested, c.type, &t), c.error);
      if (t == nullptr) {
         continue;
      }
      EXPECT_EQ(t->blockSize, c.blockSize);
      EXPECT_EQ(t->blockCount, c.blocks);
      EXPECT_EQ(t->currentEpoch, 1u);
      EXPECT_EQ(ChangeTracker_Close(t), 0u);
   }
   // The suffix goes before the last dot, so "disk.v1" keeps its own; a name without an extension
   // gets it at the end.
   char *n = ChangeTracker_FileName("dir/disk.v1.tqdk");
   EXPECT_STREQ(n, "dir/disk.v1-ctk.tqdk");
   free(n);
   n = ChangeTracker_FileName("disk");
   EXPECT_STREQ(n, "disk-ctk");
   free(n);
   n = ChangeTrackerSuffixedName("/d-ctk.tqdk", "mirror");
   EXPECT_STREQ(n, "/d-ctk-mirror.tqdk");
   free(n);
   // The trailing space is part of the expected text.
   EXPECT_STREQ(ChangeTracker_Err2String(11), "Invalid change tracking range ");
   EXPECT_STREQ(ChangeTracker_ErrToMsg(12),
                "@&!*@*@(msg.changetracker.INVSIGNATURE)Invalid signature in change tracking file");
   EXPECT_STREQ(ChangeTracker_Err2String(28), "Invalid change tracker error code");
}

TEST_F(ChangeTrackerTest, RandomWritesFlushesAndReopensMatchAModel)
{
   const uint64_t capacity = 65536;   // 512 blocks
   BlockTrackChangeId id;
   MakeTracked("m.tqdk", &id, capacity);
   std::mt19937 rng(11);
   std::set<uint64_t> blocks;
   DiskHandle h = Open("m.tqdk");
   for (int i = 0; i < 120; i++) {
      // About one write in four may span up to 700 sectors, several blocks; the rest have at most
      // nine.
      uint64_t n = 1 + rng() % (rng() % 4 == 0 ? 700 : 9);
      // Keeps s + n below the capacity, so no write runs off the disk.
      uint64_t s = rng() % (capacity - n);
      Write(h, s, n);
      // The last block comes from the last sector written, s + n - 1: 20 sectors from 120 end at
      // 139 and touch blocks 0 and 1.
      for (uint64_t b = s / 128; b <= (s + n - 1) / 128; b++) {
         blocks.insert(b);
      }
      // Flushes and reopens at random spread the writes over several epochs and sessions; a query
      // from the first id has to find them all.
      if (rng() % 15 == 0) {
         ASSERT_EQ(DiskLib_BlockTrackFlush(h), 0u);
      }
      if (rng() % 40 == 0) {
         ASSERT_EQ(DiskLib_Close(h), 0u);
         h = Open("m.tqdk");
      }
   }
   Extents expect;
   // The set is ordered and free of duplicates, which the joining of neighbouring blocks depends
   // on.
   for (uint64_t b : blocks) {
      if (!expect.empty() && expect.back().first + expect.back().second == b * 128) {
         expect.back().second += 128;
      } else {
         expect.push_back({b * 128, 128});
      }
   }
   EXPECT_EQ(Changes(h, id), expect);
   ASSERT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(ChangeTrackerTest, GrowingATrackedDiskKeepsItsHistoryAndTracksTheNewSectors)
{
   struct Case {
      DiskLibCreateType type;
      const char *name;
   };
   for (const Case &c : {Case{DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "sparse.tqdk"},
                         Case{DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "flat.tqdk"}}) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(Make(c.type, c.name, 4096), 0u);
      DiskHandle h = Open(c.name);
      ASSERT_EQ(DiskLib_BlockTrackActivate(h, 0, true, 0), 0u);
      ASSERT_EQ(DiskLib_BlockTrackFlush(h), 0u);
      BlockTrackChangeId id;
      ASSERT_EQ(DiskLib_BlockTrackGetEpoch(h, &id), 0u);
      Write(h, 0, 1);
      DiskHandle grown = nullptr;
      bool closed = false;
      ASSERT_EQ(DiskLib_GrowWithHandle(h, nullptr, 8192, false, nullptr, nullptr, &grown, &closed),
                0u);
      // If the grow had closed the old handle, h could not be used further.
      ASSERT_FALSE(closed);
      // The grow may hand back a new handle, and then the test goes on with that one.
      if (grown != nullptr) {
         h = grown;
      }
      // Past the old end of 4096 sectors, in block 62, which starts at 7936. The write to sector 0
      // was made before the grow and must be kept.
      Write(h, 8000, 2);
      EXPECT_EQ(Changes(h, id), (Extents{{0, 128}, {7936, 128}}));
      ASSERT_EQ(DiskLib_Close(h), 0u);
      std::string file = filetest::ReadAll(Path(Ctk(c.name)));
      // The table has grown with the disk: 8192 / 128 = 64 entries.
      EXPECT_EQ(file.size(), 512u + 4 * 64);
      EXPECT_EQ(U32(file, 16), 8192u);
      // Growing must not leave temporary files next to the disk.
      for (const std::string &f : filetest::List(dir_)) {
         EXPECT_EQ(f.find("tmp"), std::string::npos) << f;
      }
      h = Open(c.name, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
      EXPECT_EQ(Changes(h, id), (Extents{{0, 128}, {7936, 128}}));
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }
}

}  // namespace
