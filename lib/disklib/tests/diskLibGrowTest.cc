// Growing disks of each growable kind: the new capacity and its rounding,
// the data kept and the new sectors zero, every disk-database key kept with
// the geometry rewritten, and the refusals that leave the files as they were.
#include <gtest/gtest.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/extent/diskLibCheck.h"
#include "disklib/grow/diskLibGrow.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

// Fills a small disk with known data, grows it and compares what a new open reads with a State
// taken beforehand. The usual path is Make, Pattern, Read, a grow, then Read and ExpectGrown;
// Pattern has to come first because ExpectGrown looks for its blocks of 'a' and 'z'. Flat and
// split disks are extended where they are, while a monolithic sparse disk is cloned into a
// temporary that replaces it. For that path a hook called at named points lets tests kill the
// process or swap files midway.
class DiskLibGrowTest : public disklibtest::DiskFilesTest {
protected:
   void TearDown() override
   {
      // The hook is not tied to the fixture object, so one left behind by a test that ended early
      // would fire during the next test's grow.
      DiskLibGrowTestSetPointHook(nullptr);
      disklibtest::LoggedDiskLibTest::TearDown();
   }

   /* Writes a pattern at sector 0 and over the last 8 sectors. */
   void Pattern(const std::string &name, uint64_t capacity, KeySafeUserRing *ring = nullptr)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_LOCK, ring, &h), 0u);
      // 4096 bytes are 8 sectors of 512. On a disk of 4096 sectors the 'z' block covers 4088 to
      // 4095, right against the old end, where a grow is most likely to do damage.
      std::string a(4096, 'a'), z(4096, 'z');
      ASSERT_EQ(DiskLib_Write(h, 0, 8, a.data(), nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_Write(h, capacity - 8, 8, z.data(), nullptr, nullptr), 0u);
      // The two keys give the before and after comparison values that the library would not
      // produce by itself.
      ASSERT_EQ(DiskLib_DBSet(h, "uuid", "60 00 c2 9a 11 22 33 44-55 66 77 88 99 aa bb cc"), 0u);
      ASSERT_EQ(DiskLib_DBSet(h, "deletable", "true"), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }

   // What one open of a disk showed: first is sectors 0 to 7, last the final 8 sectors of the old
   // capacity, and tail up to 64 sectors at the new end. The tail stays empty when the disk has
   // not grown.
   struct State {
      uint64_t capacity = 0;
      std::map<std::string, std::string> keys;
      std::string first, last, tail;
   };

   // Takes the capacity from before the grow in both calls, since last and tail are placed by it.
   // Failures are recorded but do not stop the caller.
   State Read(const std::string &name, uint64_t oldCapacity, KeySafeUserRing *ring = nullptr)
   {
      State s;
      DiskHandle h = nullptr;
      DiskLibInfo *info = nullptr;
      EXPECT_EQ(DiskLib_OpenWithInfo(Path(name).c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                                     ring, &h, &info),
                0u);
      // The default State has capacity 0 and no data, so the caller's comparisons fail without a
      // null handle being used.
      if (h == nullptr) {
         return s;
      }
      s.capacity = info->capacity;
      DiskLib_FreeInfo(info);
      // The key list ends with a null pointer. The list, each key and each value are separate
      // allocations freed here, after their text has been copied into the map.
      char **keys = DiskLib_DBEnum(h);
      for (char **k = keys; k != nullptr && *k != nullptr; k++) {
         char *v = nullptr;
         DiskLib_DBGet(h, *k, &v);
         s.keys[*k] = v != nullptr ? v : "";
         free(v);
         free(*k);
      }
      free(keys);
      // Buffers start as 'x', which no expected result contains, so a read that fills nothing
      // cannot pass for data or zeros.
      s.first.assign(4096, 'x');
      s.last.assign(4096, 'x');
      EXPECT_EQ(DiskLib_Read(h, 0, 8, s.first.data(), nullptr, nullptr), 0u);
      EXPECT_EQ(DiskLib_Read(h, oldCapacity - 8, 8, s.last.data(), nullptr, nullptr), 0u);
      if (s.capacity > oldCapacity) {
         // Growing 4096 to 8192 gives n = 64 and reads 8128 to 8191. A growth of fewer than 64
         // sectors is read whole, so n does not reach back into the old data.
         uint64_t n = s.capacity - oldCapacity < 64 ? s.capacity - oldCapacity : 64;
         s.tail.assign(n * 512, 'x');
         EXPECT_EQ(DiskLib_Read(h, s.capacity - n, n, s.tail.data(), nullptr, nullptr), 0u);
      }
      EXPECT_EQ(DiskLib_Close(h), 0u);
      return s;
   }

   void ExpectGrown(const State &before, const State &after, uint64_t capacity)
   {
      EXPECT_EQ(after.capacity, capacity);
      EXPECT_EQ(after.first, std::string(4096, 'a'));
      EXPECT_EQ(after.last, std::string(4096, 'z'));
      // Compared with zeros of the tail's own length, so an empty tail passes.
      EXPECT_EQ(after.tail, std::string(after.tail.size(), '\0'));
      // Each old key must be found again with its old value. Keys starting with "geometry." are
      // skipped because a grow recalculates them; keys that are new afterwards are not looked at.
      for (const auto &kv : before.keys) {
         if (kv.first.rfind("geometry.", 0) == 0) {
            continue;
         }
         auto it = after.keys.find(kv.first);
         ASSERT_NE(it, after.keys.end()) << kv.first;
         EXPECT_EQ(it->second, kv.second) << kv.first;
      }
      uint64_t heads = std::stoull(after.keys.at("geometry.heads"));
      uint64_t sectors = std::stoull(after.keys.at("geometry.sectors"));
      // Both divisions round down: with 16 heads and 63 sectors, a capacity of 10000 gives 625 and
      // then 9 cylinders.
      EXPECT_EQ(after.keys.at("geometry.cylinders"), std::to_string(capacity / heads / sectors));
   }

};

bool CountProgress(void *data, uint64_t cur, uint64_t max)
{
   // The opaque pointer is the test's own vector, so the reports are kept in order and the last
   // pair can be checked for having reached its maximum.
   auto *seen = static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(data);
   seen->emplace_back(cur, max);
   return true;
}

TEST_F(DiskLibGrowTest, FlatAndSplitDisksGrowInPlace)
{
   // The grown field is what is asked for, expected what the disk ends up with. 9000 sectors are
   // 70.3 grains of 128, so 71 grains or 9088 sectors result; flat disks have no grain and keep
   // the exact number.
   struct Case {
      DiskLibCreateType type;
      const char *name;
      uint64_t capacity, split, grown, expected;
   } cases[] = {
      {DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "flat.tqdk", 4096, 0, 10000, 10000},
      /* Rounded up to the grain of 128 sectors. */
      {DISKLIB_CREATETYPE_2GB_SPARSE, "split.tqdk", 4096, 2048, 9000, 9088},
      {DISKLIB_CREATETYPE_2GB_FLAT, "sflat.tqdk", 3000, 2048, 7000, 7000},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(Make(c.type, c.name, c.capacity, c.split), 0u);
      Pattern(c.name, c.capacity);
      State before = Read(c.name, c.capacity);
      std::vector<std::pair<uint64_t, uint64_t>> seen;
      ASSERT_EQ(DiskLib_Grow(Path(c.name).c_str(), nullptr, c.grown, false, CountProgress, &seen),
                0u);
      ExpectGrown(before, Read(c.name, c.capacity), c.expected);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().first, seen.back().second);
   }
   /* A thin flat disk stays thin. */
   std::string desc = filetest::ReadAll(Path("flat.tqdk"));
   EXPECT_NE(desc.find("RW 10000 FLAT \"flat-flat.tqdk\" 0\n"), std::string::npos) << desc;
   EXPECT_NE(desc.find("ddb.thinProvisioned = \"1\""), std::string::npos) << desc;
   struct stat st;
   ASSERT_EQ(stat(Path("flat-flat.tqdk").c_str(), &st), 0);
   // The file has its full length of 10000 sectors, yet st_blocks, counted in units of 512 bytes,
   // shows less than half of that allocated. The new part is therefore a hole and not written
   // zeros.
   EXPECT_EQ(st.st_size, 10000 * 512);
   EXPECT_LT(st.st_blocks * 512, 5000 * 512);
   desc = filetest::ReadAll(Path("split.tqdk"));
   // The first two extents hold 2 * 2048 = 4096 sectors, so the third takes the other 9088 - 4096
   // = 4992.
   EXPECT_NE(desc.find("RW 4992 SPARSE \"split-s003.tqdk\"\n"), std::string::npos) << desc;
}

TEST_F(DiskLibGrowTest, SplitFlatLengthensItsLastExtentThenAddsExtents)
{
   // The longest extent this grow makes, in sectors: 0x7f0000 * 512 bytes is a little under 4 GiB.
   const uint64_t max = 0x7f0000;
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_2GB_FLAT, "s.tqdk", 3000, 2048), 0u);
   Pattern("s.tqdk", 3000);
   State before = Read("s.tqdk", 3000);
   // The disk starts as extents of 2048 and 952 sectors. This size lets the second grow from 952
   // to the maximum and leaves 500 sectors over, which need a third extent.
   uint64_t grown = 2048 + max + 500;
   ASSERT_EQ(DiskLib_Grow(Path("s.tqdk").c_str(), nullptr, grown, false, nullptr, nullptr), 0u);
   std::string desc = filetest::ReadAll(Path("s.tqdk"));
   EXPECT_NE(desc.find("RW 2048 FLAT \"s-f001.tqdk\" 0\n"
                       "RW " + std::to_string(max) + " FLAT \"s-f002.tqdk\" 0\n"
                       "RW 500 FLAT \"s-f003.tqdk\" 0\n"),
             std::string::npos)
      << desc;
   ExpectGrown(before, Read("s.tqdk", 3000), grown);
}

TEST_F(DiskLibGrowTest, SizesAndKindsThatAreRefused)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "f.tqdk", 4096), 0u);
   // 1000 sectors of 512 bytes are 125 logical sectors of 4096, so the disk itself is valid while
   // 1001 cannot be divided evenly.
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "big.tqdk", 1000, 0, 4096), 0u);
   Pattern("f.tqdk", 4096);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("f.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   // A wrong cylinder count is planted, so that the grow to the same capacity has something
   // visible to correct.
   ASSERT_EQ(DiskLib_DBSet(h, "geometry.cylinders", "1"), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);

   /* The same capacity is a grow that rewrites only the geometry. */
   EXPECT_EQ(DiskLib_Grow(Path("f.tqdk").c_str(), nullptr, 4096, false, nullptr, nullptr), 0u);
   State same = Read("f.tqdk", 4096);
   EXPECT_EQ(same.capacity, 4096u);
   EXPECT_EQ(same.keys["geometry.cylinders"],
             std::to_string(4096 / std::stoul(same.keys["geometry.heads"]) /
                            std::stoul(same.keys["geometry.sectors"])));
   // Taken after the grow that is allowed, so the comparison at the end covers just the refused
   // calls.
   std::map<std::string, std::string> files = Files();
   EXPECT_EQ(DiskLib_Grow(Path("f.tqdk").c_str(), nullptr, 4095, false, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_TRUE(Logged("Capacity cannot be smaller than 4096 (4095)"));
   EXPECT_EQ(DiskLib_Grow(Path("big.tqdk").c_str(), nullptr, 1001, false, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_TRUE(Logged("Capacity 1001 is not a multiple of logicalSectorSize 4096."));
   ASSERT_EQ(DiskLib_Open(Path("f.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   EXPECT_EQ(DiskLib_PreGrow(h, 8192, nullptr, nullptr), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_TRUE(Logged("Pre-grow operation not implemented for createType = monolithicFlat"));
   ASSERT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(Files(), files);
}

TEST_F(DiskLibGrowTest, AChildDiskIsNotGrown)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_2GB_SPARSE, "p.tqdk", 4096, 0), 0u);
   DiskHandle parent = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr,
                          &parent),
             0u);
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_2GB_SPARSE;
   // The name is a heap copy because the parameter block is later handed to
   // DiskLib_FreeCreateParam.
   p.fileName = strdup(Path("c.tqdk").c_str());
   ASSERT_EQ(DiskLib_CreateChild(parent, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   ASSERT_EQ(DiskLib_Close(parent), 0u);
   std::map<std::string, std::string> files = Files();
   // The grow opens the child by name without its parent, so the refusal is the partial-chain
   // code; any sub-code is masked off before the comparison.
   EXPECT_EQ(DISKLIB_ERROR_CODE(
                DiskLib_Grow(Path("c.tqdk").c_str(), nullptr, 8192, false, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_PARTIALCHAIN);
   EXPECT_TRUE(Logged("Cannot grow child disk."));
   EXPECT_EQ(Files(), files);
}

}  // namespace

namespace {

TEST_F(DiskLibGrowTest, MonolithicSparseGrowsThroughAReplacingClone)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "m.tqdk", 512), 0u);
   Pattern("m.tqdk", 512);
   // The grown disk is a different file under the old name, so its mode has to be carried over.
   // 0640 is set here to be recognised at the end of the test.
   ASSERT_EQ(chmod(Path("m.tqdk").c_str(), 0640), 0);
   State before = Read("m.tqdk", 512);
   std::vector<std::pair<uint64_t, uint64_t>> seen;
   /* Rounded up to the grain of 128 sectors. */
   ASSERT_EQ(DiskLib_Grow(Path("m.tqdk").c_str(), nullptr, 1000, false, CountProgress, &seen), 0u);
   ExpectGrown(before, Read("m.tqdk", 512), 1024);
   // With only m.tqdk left in the directory, the temporary clone is gone.
   EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"m.tqdk"}));
   ASSERT_FALSE(seen.empty());
   EXPECT_EQ(seen.back().first, seen.back().second);
   std::string file = filetest::ReadAll(Path("m.tqdk"));
   // The descriptor sits inside the disk file, so the whole file is searched. The extent must
   // carry the final name and not the temporary's, under which the clone was made. 1000 sectors
   // were rounded up to 8 grains, 1024.
   EXPECT_NE(file.find("RW 1024 SPARSE \"m.tqdk\""), std::string::npos);
   EXPECT_EQ(filetest::ModeOf(Path("m.tqdk")) & 0777, 0640u);
}

TEST_F(DiskLibGrowTest, AGrownSparseDiskHoldsOnlyWhatWasWritten)
{
   /* An empty disk, and one with data at its start and in its middle: the
    * grown disk reads that data and zeros everywhere else, allocates no
    * grain the old one did not, and its checker finds nothing. */
   constexpr uint64_t kOld = 8192, kNew = 16384, kGrainBytes = 128 * 512;
   auto sizeOf = [this](const char *name) {
      struct stat st = {};
      EXPECT_EQ(stat(Path(name).c_str(), &st), 0);
      return st.st_size;
   };
   // An empty disk created directly at the new capacity gives the file size that metadata alone
   // needs; what a grown disk has beyond it is data grains.
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "fresh.tqdk", kNew), 0u);
   off_t freshSize = sizeOf("fresh.tqdk");
   const struct {
      const char *name;
      std::vector<uint64_t> written;   /* 8-sector runs of 'd' */
   } cases[] = {{"empty", {}}, {"partly written", {0, 4096, 4200}}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Each round builds its disk under the same name, so the grown one from the round before has
      // to go first.
      unlink(Path("m.tqdk").c_str());
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "m.tqdk", kOld), 0u);
      std::string expected(kNew * 512, '\0');
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("m.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
      for (uint64_t at : c.written) {
         std::string d(4096, 'd');
         ASSERT_EQ(DiskLib_Write(h, at, 8, d.data(), nullptr, nullptr), 0u);
         // The expected content is built alongside the writes: zeros for the full new capacity
         // with each 4096-byte run laid over them.
         expected.replace(at * 512, d.size(), d);
      }
      ASSERT_EQ(DiskLib_Close(h), 0u);
      ASSERT_EQ(DiskLib_Grow(Path("m.tqdk").c_str(), nullptr, kNew, false, nullptr, nullptr), 0u);

      /* Sectors 4096 and 4200 share a grain. */
      uint64_t grains = c.written.empty() ? 0 : 2;
      EXPECT_EQ(sizeOf("m.tqdk"), freshSize + (off_t)(grains * kGrainBytes));
      std::string got(kNew * 512, 'x');
      ASSERT_EQ(DiskLib_Open(Path("m.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                             nullptr, &h),
                0u);
      EXPECT_EQ(DiskLib_Read(h, 0, kNew, got.data(), nullptr, nullptr), 0u);
      EXPECT_EQ(DiskLib_Close(h), 0u);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB strings on a failure.
      EXPECT_TRUE(got == expected) << "the grown disk does not read what was written";
      DiskLibCheckResult *r = nullptr;
      ASSERT_EQ(DiskLib_Check(Path("m.tqdk").c_str(), nullptr, &r), 0u);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->errorsFound + r->unrepairable + r->dataLoss + r->stop, 0);
      EXPECT_EQ(r->sectorsLost, 0u);
      DiskLib_FreeCheckResult(r);
   }
}

TEST_F(DiskLibGrowTest, AnEncryptedDiskGrowsWithItsRingAndStaysEncrypted)
{
   KeySafeUserRing *ring = nullptr;
   // One ring serves all four disk kinds, for creating, opening and growing, and is destroyed
   // after the loop.
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "pass", "AES-256", nullptr), 0);
   /* The replacing clone and the in-place grow; sectors never written, on
    * the fresh disk and in the grown part, read as zeros. */
   for (DiskLibCreateType type :
        {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, DISKLIB_CREATETYPE_2GB_SPARSE,
         DISKLIB_CREATETYPE_MONOLITHIC_FLAT, DISKLIB_CREATETYPE_2GB_FLAT}) {
      SCOPED_TRACE(type);
      // The split kinds leave extent files besides e.tqdk, and every round uses that name again,
      // so the directory is emptied first.
      for (const std::string &f : filetest::List(dir_)) {
         unlink(Path(f).c_str());
      }
      DiskLibCryptoParam crypto = {};
      crypto.encrypt = true;
      crypto.keyRing = ring;
      DiskLibCreateParam p = ThinParam(type, 4096);
      p.adapterType = 3;
      p.fileName = strdup(Path("e.tqdk").c_str());
      p.cryptoParams = &crypto;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      // The crypto parameters live on this stack frame and point to a ring still in use, so they
      // are detached before the block is freed.
      p.cryptoParams = nullptr;
      DiskLib_FreeCreateParam(&p);
      {
         DiskHandle h = nullptr;
         ASSERT_EQ(DiskLib_Open(Path("e.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                                ring, &h),
                   0u);
         std::string fresh(4096, 'x');
         // The fill of 'x' must be replaced by zeros: a sector that was not written has to be
         // answered as empty, not as the decryption of whatever the file holds there.
         EXPECT_EQ(DiskLib_Read(h, 2048, 8, &fresh[0], nullptr, nullptr), 0u);
         EXPECT_TRUE(fresh == std::string(4096, '\0')) << "unwritten sectors are not zeros";
         EXPECT_EQ(DiskLib_Close(h), 0u);
      }
      Pattern("e.tqdk", 4096, ring);
      State before = Read("e.tqdk", 4096, ring);
      ASSERT_EQ(DiskLib_Grow(Path("e.tqdk").c_str(), ring, 8192, false, nullptr, nullptr), 0u);
      ExpectGrown(before, Read("e.tqdk", 4096, ring), 8192);
      // Without the ring the grown disk must not open, which shows that growing did not turn it
      // into a plain one.
      DiskHandle h = nullptr;
      EXPECT_EQ(DISKLIB_ERROR_CODE(
                   DiskLib_Open(Path("e.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)),
                (uint32_t)DISKLIBERR_NEEDKEY);
      EXPECT_EQ(filetest::ReadAll(Path("e.tqdk")).find("aaaaaaaa"), std::string::npos);
   }
   KeySafeUserRing_Destroy(ring);
}

TEST_F(DiskLibGrowTest, AHandleGrownInPlaceReadsAndWritesItsNewExtent)
{
   // With the split equal to the capacity the disk starts as one full extent, so growing to 12288
   // has to add a second.
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_2GB_SPARSE, "g.tqdk", 4096, 4096), 0u);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("g.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   DiskHandle grown = nullptr;
   bool closed = false;
   ASSERT_EQ(DiskLib_GrowWithHandle(h, nullptr, 12288, false, nullptr, nullptr, &grown, &closed),
             0u);
   // A null grown and an unset closed mean that h itself was extended and is still the caller's to
   // close. The replacing path would have to hand back another handle.
   ASSERT_EQ(grown, nullptr);
   ASSERT_FALSE(closed);
   /* Across the old end into the new extent, through the handle that grew. */
   std::string data(8 * 512, 'n');
   // Sectors 4092 to 4099: four at the end of the old extent and four at the start of the new one,
   // in one request.
   EXPECT_EQ(DiskLib_Write(h, 4092, 8, data.data(), nullptr, nullptr), 0u);
   std::string back(8 * 512, 'x');
   EXPECT_EQ(DiskLib_Read(h, 4092, 8, &back[0], nullptr, nullptr), 0u);
   EXPECT_EQ(back, data);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(filetest::List(dir_),
             (std::vector<std::string>{"g-s001.tqdk", "g-s002.tqdk", "g.tqdk"}));
   // Read again through a new handle, so the data is shown to be in the files and the descriptor
   // to name both extents.
   ASSERT_EQ(DiskLib_Open(Path("g.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                          nullptr, &h),
             0u);
   back.assign(8 * 512, 'x');
   EXPECT_EQ(DiskLib_Read(h, 4092, 8, &back[0], nullptr, nullptr), 0u);
   EXPECT_EQ(back, data);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskLibGrowTest, AMonolithicGrowKilledAnywhereLeavesTheDiskWhole)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "m.tqdk", 4096), 0u);
   Pattern("m.tqdk", 4096);
   // The raw bytes of the ungrown disk, used to put m.tqdk back after each round.
   const std::string original = filetest::ReadAll(Path("m.tqdk"));
   const State before = Read("m.tqdk", 4096);
   static const char *const kPoints[] = {"cloned", "relabelled", "replaced"};
   for (int i = 0; i < 50; i++) {
      SCOPED_TRACE(i);
      // Static because the hook lambda captures nothing and can reach only variables with static
      // storage. It is assigned before the fork so that the child has this round's value. Values 0
      // to 2 pick a named point; 3 and 4 mean a kill by time.
      static int point;
      point = i % 5;
      pid_t pid = fork();
      if (pid == 0) {
         DiskLibGrowTestSetPointHook([](const char *at) {
            if (point < 3 && strcmp(at, kPoints[point]) == 0) {
               raise(SIGKILL);
            }
         });
         DiskLib_Grow(Path("m.tqdk").c_str(), nullptr, 8192, false, nullptr, nullptr);
         // The child leaves without running the parent's exit handlers or the rest of the test,
         // which it inherited with the fork.
         _exit(0);
      }
      if (point >= 3) {
         // The delay varies with the round, so the kills land at different places between the
         // named points: round 13 waits 13 * 131 = 1703 microseconds. A child that is already done
         // remains until waitpid, so its pid still belongs to it when the signal is sent.
         usleep((useconds_t)(i * 131 % 20000));
         kill(pid, SIGKILL);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      State after = Read("m.tqdk", 4096);
      // Either capacity is right, depending on whether the clone had already taken the disk's
      // place; the data at both ends of the old size must be there in both cases.
      EXPECT_TRUE(after.capacity == 4096 || after.capacity == 8192) << after.capacity;
      EXPECT_EQ(after.first, before.first);
      EXPECT_EQ(after.last, before.last);
      // Every tenth round grows the disk without interruption. The directory then holds m.tqdk
      // alone, although the rounds before may have left a temporary.
      if (i % 10 == 9) {
         /* The next grow clears what an interrupted one left. */
         ASSERT_EQ(DiskLib_Grow(Path("m.tqdk").c_str(), nullptr, 8192, false, nullptr, nullptr),
                   0u);
         EXPECT_EQ(Read("m.tqdk", 4096).capacity, 8192u);
         EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"m.tqdk"}));
      }
      // Only the disk is restored. A leftover temporary stays, so later grows also have to cope
      // with one.
      filetest::WriteAll(Path("m.tqdk"), original);
   }
}

/* The temporary is the grow's own file: a link or FIFO put in its place
 * after it is made is refused, and neither what the link names (another
 * disk, which would open) nor the disk is changed. */
TEST_F(DiskLibGrowTest, ALinkOrFifoSwappedInForTheTemporaryIsRefused)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "m.tqdk", 4096), 0u);
   Pattern("m.tqdk", 4096);
   const std::string original = filetest::ReadAll(Path("m.tqdk"));
   // The target is a valid disk with the same content, so a grow that followed the link would find
   // nothing odd about it; only a comparison with the original reveals a change.
   filetest::WriteAll(Path("other.tqdk"), original);
   // Static so that the hook, which captures nothing, can use the paths.
   static std::string temp, notes;
   // This must be the name the grow gives its temporary. If that name changes, the unlink in the
   // hook fails and says so.
   temp = Path("m.tqdk-dfgshkgrw-tmp");
   notes = Path("other.tqdk");
   for (int fifo = 0; fifo < 2; fifo++) {
      SCOPED_TRACE(fifo ? "a FIFO" : "a link");
      static bool asFifo;
      // Assigned apart from its declaration, because a static's initialiser would run in the first
      // round only and the FIFO case would repeat the link.
      asFifo = fifo != 0;
      DiskLibGrowTestSetPointHook([](const char *at) {
         // At this point the temporary has been written but has not yet replaced the disk, so the
         // swap hits the steps that come after the clone.
         if (strcmp(at, "cloned") == 0) {
            ASSERT_EQ(unlink(temp.c_str()), 0);
            ASSERT_EQ(asFifo ? mkfifo(temp.c_str(), 0644) : symlink(notes.c_str(), temp.c_str()),
                      0);
         }
      });
      EXPECT_NE(DiskLib_Grow(Path("m.tqdk").c_str(), nullptr, 8192, false, nullptr, nullptr),
                0u);
      DiskLibGrowTestSetPointHook(nullptr);
      EXPECT_TRUE(filetest::ReadAll(Path("other.tqdk")) == original);
      EXPECT_TRUE(filetest::ReadAll(Path("m.tqdk")) == original);
      // The swapped-in link or FIFO is cleared from the directory too, and removing the link
      // leaves the file it names.
      EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"m.tqdk", "other.tqdk"}));
   }
}

}  // namespace
