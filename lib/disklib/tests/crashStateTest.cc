// What a power loss can leave of a disk command, every state opened with the
// library's own readers: a sparse disk made, new grains written and synced,
// and grains rewritten in place and synced.  A file rewritten in place
// without a sync shows that the states do tear.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLib.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/crashState.h"

namespace {

uint32_t Code(DiskLibError err) { return DISKLIB_ERROR_CODE(err); }

constexpr uint64_t kCapacity = 16384;   // 8 MB
constexpr uint64_t kGrain = 128;
constexpr size_t kStates = 24;          // the short form; more by hand

class CrashStateTest : public disklibtest::LoggedDiskLibTest {
protected:
   std::string Dir(const char *name)
   {
      std::string d = Path(name);
      mkdir(d.c_str(), 0755);
      return d;
   }
   void Create(const std::string &path)
   {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup(path.c_str());
      p.u.sparse.capacity = kCapacity;
      p.u.sparse.grainSize = kGrain;
      ASSERT_EQ(Code(DiskLib_Create(&p, nullptr, nullptr)), 0u);
      DiskLib_FreeCreateParam(&p);
   }
   // Opens a crash state for writing; one the open refuses is mended by the
   // check and repair first.
   DiskHandle OpenState(const std::string &path, size_t point)
   {
      DiskHandle h = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h);
      if (Code(err) == DISKLIBERR_NEEDSREPAIR) {
         err = DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_FORCE_REAPIR, nullptr,
                            &h);
      }
      EXPECT_EQ(Code(err), 0u) << "state after " << point << " operations";
      return DISKLIB_SUCCEEDED(err) ? h : nullptr;
   }
   std::string ReadGrain(DiskHandle h, uint64_t sector)
   {
      std::string back(kGrain * 512, 'x');
      EXPECT_EQ(Code(DiskLib_Read(h, sector, kGrain, &back[0], nullptr, nullptr)), 0u);
      return back;
   }
};

TEST_F(CrashStateTest, AFileRewrittenInPlaceWithoutASyncTears)
{
   std::string dir = Dir("control");
   std::string file = dir + "/f";
   std::string a(8192, 'A'), b(8192, 'B');
   int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(pwrite(fd, a.data(), a.size(), 0), (ssize_t)a.size());
   ASSERT_EQ(fsync(fd), 0);
   close(fd);
   crashstate::Start(dir);
   fd = open(file.c_str(), O_WRONLY);
   ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), (ssize_t)b.size());
   close(fd);
   crashstate::Record r = crashstate::Stop();
   ASSERT_EQ(r.ops.size(), 1u);
   EXPECT_TRUE(crashstate::Replay(r) == crashstate::Snapshot(dir));
   bool torn = false;
   for (const crashstate::CrashState &s : crashstate::States(r, 7, 16)) {
      const std::string &bytes = s.folder.at("f");
      torn |= bytes.find('A') != std::string::npos && bytes.find('B') != std::string::npos;
   }
   EXPECT_TRUE(torn);
   // Synced, the end state is the new content, whole.
   crashstate::Start(dir);
   fd = open(file.c_str(), O_WRONLY);
   ASSERT_EQ(pwrite(fd, a.data(), a.size(), 0), (ssize_t)a.size());
   ASSERT_EQ(fsync(fd), 0);
   close(fd);
   r = crashstate::Stop();
   EXPECT_TRUE(crashstate::States(r, 7, 1)[0].folder.at("f") == a);
}

// A write made with RWF_DSYNC is whole in every state after it returned, and
// carries none of the file's other pending writes with it.
TEST_F(CrashStateTest, ADurableWriteHoldsItsOwnRangeAlone)
{
   std::string dir = Dir("durable");
   std::string file = dir + "/f";
   std::string a(8192, 'A'), b(4096, 'B'), c(512, 'C');
   int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(pwrite(fd, a.data(), a.size(), 0), (ssize_t)a.size());
   ASSERT_EQ(fsync(fd), 0);
   crashstate::Start(dir);
   ASSERT_EQ(pwrite(fd, b.data(), b.size(), 4096), (ssize_t)b.size());
   struct iovec v = {&c[0], c.size()};
   ASSERT_EQ(pwritev2(fd, &v, 1, 0, RWF_DSYNC), (ssize_t)c.size());
   close(fd);
   crashstate::Record r = crashstate::Stop();
   ASSERT_EQ(r.ops.size(), 2u);
   EXPECT_EQ(r.ops[1].kind, crashstate::Op::kDurableWrite);
   EXPECT_TRUE(crashstate::Replay(r) == crashstate::Snapshot(dir));
   std::string saved = dir + "/../durable.rec";
   crashstate::Record back;
   ASSERT_TRUE(crashstate::Save(r, saved) && crashstate::Load(saved, &back));
   unlink(saved.c_str());
   ASSERT_EQ(back.ops.size(), 2u);
   EXPECT_EQ(back.ops[1].kind, crashstate::Op::kDurableWrite);
   bool oldKept = false;
   for (const crashstate::CrashState &s : crashstate::States(r, 3, 32)) {
      const std::string &bytes = s.folder.at("f");
      if (s.point == 2) {
         EXPECT_EQ(bytes.substr(0, 512), c);
         oldKept |= bytes.substr(4096, 512) == std::string(512, 'A');
      }
   }
   EXPECT_TRUE(oldKept);
}

TEST_F(CrashStateTest, EveryStateOfANewSparseDiskOpensOnceCreateReturned)
{
   std::string dir = Dir("made");
   crashstate::Start(dir);
   Create(dir + "/d.tqdk");
   crashstate::Record r = crashstate::Stop();
   ASSERT_FALSE(r.ops.empty());
   EXPECT_TRUE(crashstate::Replay(r) == crashstate::Snapshot(dir));
   std::string crash = Dir("crash");
   for (const crashstate::CrashState &s : crashstate::States(r, 11, kStates)) {
      crashstate::Materialize(crash, s.folder);
      if (s.point < r.ops.size()) {
         continue;   // a half-made disk is not a made one
      }
      DiskHandle h = OpenState(crash + "/d.tqdk", s.point);
      ASSERT_NE(h, nullptr);
      EXPECT_TRUE(ReadGrain(h, 0) == std::string(kGrain * 512, '\0'));
      EXPECT_EQ(Code(DiskLib_Close(h)), 0u);
   }
}

// The state a power loss left before the unclean mark was made durable: a
// table page kept, the mark and the grain lost, and the next write taking the
// grain the stale entry names.  Now every state opens (or is mended), every
// grain reads its old or its new data, and no two share a grain.
TEST_F(CrashStateTest, NewGrainsThenASyncLeaveNoTableAheadOfItsMark)
{
   std::string dir = Dir("grains");
   Create(dir + "/d.tqdk");
   const uint64_t sectors[] = {0, 2048, 4096};
   const char fills[] = {'a', 'b', 'c'};
   DiskHandle h = nullptr;
   ASSERT_EQ(Code(DiskLib_Open((dir + "/d.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)), 0u);
   crashstate::Start(dir);
   for (int i = 0; i < 3; i++) {
      std::string data(kGrain * 512, fills[i]);
      ASSERT_EQ(Code(DiskLib_Write(h, sectors[i], kGrain, data.data(), nullptr, nullptr)), 0u);
   }
   ASSERT_EQ(Code(DiskLib_Sync(h, nullptr, nullptr)), 0u);
   crashstate::Record r = crashstate::Stop();
   crashstate::Folder after = crashstate::Snapshot(dir);
   EXPECT_EQ(Code(DiskLib_Close(h)), 0u);
   EXPECT_TRUE(crashstate::Replay(r) == after);

   std::string crash = Dir("crash");
   for (const crashstate::CrashState &s : crashstate::States(r, 5, kStates)) {
      SCOPED_TRACE("state after " + std::to_string(s.point) + " of " +
                   std::to_string(r.ops.size()));
      crashstate::Materialize(crash, s.folder);
      DiskHandle c = OpenState(crash + "/d.tqdk", s.point);
      ASSERT_NE(c, nullptr);
      std::string fresh(kGrain * 512, 'n');
      ASSERT_EQ(Code(DiskLib_Write(c, 6144, kGrain, fresh.data(), nullptr, nullptr)), 0u);
      for (int i = 0; i < 3; i++) {
         std::string back = ReadGrain(c, sectors[i]);
         bool isNew = back == std::string(kGrain * 512, fills[i]);
         EXPECT_TRUE(isNew || back == std::string(kGrain * 512, '\0')) << "grain " << i;
         if (s.point == r.ops.size()) {
            EXPECT_TRUE(isNew) << "grain " << i << " after the sync returned";
         }
      }
      EXPECT_TRUE(ReadGrain(c, 6144) == fresh);
      EXPECT_EQ(Code(DiskLib_Close(c)), 0u);
   }
}

// A write session's first new grain raises the unclean mark with one write
// of the header made durable alone: no sync of the whole file follows it, so
// the data the session left dirty before is not waited for.  (The content id
// the first write changes is made durable before it.)
TEST_F(CrashStateTest, TheUncleanMarkIsMadeDurableWithoutASyncOfTheFile)
{
   std::string dir = Dir("mark");
   Create(dir + "/d.tqdk");
   DiskHandle h = nullptr;
   ASSERT_EQ(Code(DiskLib_Open((dir + "/d.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)), 0u);
   std::string data(kGrain * 512, 'a');
   crashstate::Start(dir);
   ASSERT_EQ(Code(DiskLib_Write(h, 0, kGrain, data.data(), nullptr, nullptr)), 0u);
   crashstate::Record r = crashstate::Stop();
   EXPECT_EQ(Code(DiskLib_Close(h)), 0u);
   size_t mark = r.ops.size();
   for (size_t i = 0; i < r.ops.size() && mark == r.ops.size(); i++) {
      if (r.ops[i].kind == crashstate::Op::kDurableWrite && r.ops[i].offset == 0) {
         mark = i;
      }
   }
   ASSERT_LT(mark, r.ops.size());
   ASSERT_LT(mark + 1, r.ops.size());   // the grain and its table follow
   for (size_t i = mark + 1; i < r.ops.size(); i++) {
      EXPECT_EQ(r.ops[i].kind, crashstate::Op::kWrite) << "operation " << i;
   }
}

// An open's first write gives the disk a new content id before its data
// moves, written into the embedded descriptor durably over that area alone:
// no sync of the whole file.  Every state opens with a whole descriptor
// naming the old id or the new one, never data of the write under the old
// id; once the id's write returned every state names the new one.
TEST_F(CrashStateTest, TheFirstWriteRenewsTheContentIdBeforeItsData)
{
   std::string dir = Dir("cid");
   std::string disk = dir + "/d.tqdk";
   Create(disk);
   DiskHandle h = nullptr;
   ASSERT_EQ(Code(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)), 0u);
   uint32_t oldId = 0;
   ASSERT_EQ(Code(DiskLib_GetContentID(h, &oldId)), 0u);
   std::string data(kGrain * 512, 'w');
   crashstate::Start(dir);
   ASSERT_EQ(Code(DiskLib_Write(h, 0, kGrain, data.data(), nullptr, nullptr)), 0u);
   crashstate::Record r = crashstate::Stop();
   uint32_t newId = 0;
   ASSERT_EQ(Code(DiskLib_GetContentID(h, &newId)), 0u);
   ASSERT_NE(newId, oldId);
   crashstate::Folder after = crashstate::Snapshot(dir);
   EXPECT_EQ(Code(DiskLib_Close(h)), 0u);
   EXPECT_TRUE(crashstate::Replay(r) == after);

   // The id goes out first, as one durable write past the header.
   ASSERT_FALSE(r.ops.empty());
   size_t idWrite = r.ops.size();
   for (size_t i = 0; i < r.ops.size(); i++) {
      EXPECT_NE(r.ops[i].kind, crashstate::Op::kSync) << "operation " << i;
      if (idWrite == r.ops.size() && r.ops[i].kind == crashstate::Op::kDurableWrite &&
          r.ops[i].offset != 0) {
         idWrite = i;
      }
   }
   ASSERT_LT(idWrite, r.ops.size());
   for (size_t i = 0; i < idWrite; i++) {
      EXPECT_NE(r.ops[i].kind, crashstate::Op::kWrite) << "operation " << i;
   }

   std::string crash = Dir("crash");
   for (const crashstate::CrashState &s : crashstate::States(r, 13, kStates)) {
      SCOPED_TRACE("state after " + std::to_string(s.point) + " of " +
                   std::to_string(r.ops.size()));
      crashstate::Materialize(crash, s.folder);
      DiskHandle c = OpenState(crash + "/d.tqdk", s.point);
      ASSERT_NE(c, nullptr);
      uint32_t id = 0;
      EXPECT_EQ(Code(DiskLib_GetContentID(c, &id)), 0u);
      EXPECT_TRUE(id == oldId || id == newId) << std::hex << id;
      if (s.point > idWrite) {
         EXPECT_EQ(id, newId);
      }
      std::string back = ReadGrain(c, 0);
      bool isNew = back == data;
      EXPECT_TRUE(isNew || back == std::string(kGrain * 512, '\0'));
      if (isNew) {
         EXPECT_EQ(id, newId) << "the write's data under the old id";
      }
      EXPECT_EQ(Code(DiskLib_Close(c)), 0u);
   }
}

// Grains rewritten in place, then a sync: every sector reads its old or its
// new data, a write after the crash takes a grain of its own, and once the
// sync returned every sector is new.
TEST_F(CrashStateTest, AnOverwriteThenASyncLeavesEverySectorOldOrNew)
{
   std::string dir = Dir("over");
   std::string disk = dir + "/d.tqdk";
   Create(disk);
   const uint64_t sectors[] = {0, 2048};
   DiskHandle h = nullptr;
   ASSERT_EQ(Code(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)), 0u);
   for (uint64_t at : sectors) {
      std::string data(kGrain * 512, 'o');
      ASSERT_EQ(Code(DiskLib_Write(h, at, kGrain, data.data(), nullptr, nullptr)), 0u);
   }
   ASSERT_EQ(Code(DiskLib_Close(h)), 0u);
   ASSERT_EQ(Code(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)), 0u);
   crashstate::Start(dir);
   for (uint64_t at : sectors) {
      std::string data(kGrain * 512, 'N');
      ASSERT_EQ(Code(DiskLib_Write(h, at, kGrain, data.data(), nullptr, nullptr)), 0u);
   }
   ASSERT_EQ(Code(DiskLib_Sync(h, nullptr, nullptr)), 0u);
   crashstate::Record r = crashstate::Stop();
   crashstate::Folder after = crashstate::Snapshot(dir);
   EXPECT_EQ(Code(DiskLib_Close(h)), 0u);
   EXPECT_TRUE(crashstate::Replay(r) == after);

   std::string crash = Dir("crash");
   for (const crashstate::CrashState &s : crashstate::States(r, 9, kStates)) {
      SCOPED_TRACE("state after " + std::to_string(s.point) + " of " +
                   std::to_string(r.ops.size()));
      crashstate::Materialize(crash, s.folder);
      DiskHandle c = OpenState(crash + "/d.tqdk", s.point);
      ASSERT_NE(c, nullptr);
      std::string fresh(kGrain * 512, 'n');
      ASSERT_EQ(Code(DiskLib_Write(c, 6144, kGrain, fresh.data(), nullptr, nullptr)), 0u);
      for (uint64_t at : sectors) {
         std::string back = ReadGrain(c, at);
         for (uint64_t i = 0; i < kGrain; i++) {
            std::string one = back.substr(i * 512, 512);
            bool isNew = one == std::string(512, 'N');
            EXPECT_TRUE(isNew || one == std::string(512, 'o')) << "sector " << at + i;
            if (s.point == r.ops.size()) {
               EXPECT_TRUE(isNew) << "sector " << at + i << " after the sync returned";
            }
         }
      }
      EXPECT_TRUE(ReadGrain(c, 6144) == fresh);
      EXPECT_EQ(Code(DiskLib_Close(c)), 0u);
   }
}

}  // namespace
