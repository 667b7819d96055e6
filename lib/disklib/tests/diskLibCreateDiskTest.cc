// Making new disks by create type: the files, the descriptor after the
// post-processing, the refusals that leave nothing behind.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/handle/diskLibSize.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "disklib/tests/sparseTestUtil.h"
#include "hostblock/hostBlock.h"
#include "testsupport/testFiles.h"

namespace {

// Makes disks of each kind through the library and checks them three ways: raw header bytes,
// descriptor text, and reads through a newly opened handle. The base fixture fills in create
// parameters and creates disks; the child fixture builds on it with a written parent, children of
// it and a way to get at a descriptor wherever it is stored. Refusals are checked by comparing
// directory listings, so a stray extent counts as much as a stray descriptor. The hooks that force
// failures are set through free functions and must be cleared before the next test. The last tests
// create encrypted chains and compare the key IDs sealed in each link with those of the links
// above.
uint32_t U32(const std::string &b, size_t at)
{
   uint32_t v;
   memcpy(&v, b.data() + at, 4);
   return v;
}

// Copies the bytes because header fields need not be aligned: the capacity is read at offset 12.
// The value is taken in the host's byte order, and at + 8 must not pass the end of b.
uint64_t U64(const std::string &b, size_t at)
{
   uint64_t v;
   memcpy(&v, b.data() + at, 8);
   return v;
}

// Looks up a descriptor key in either of its two spellings. The form key = "value" returns the
// bare value, so ddb.adapterType gives lsilogic. The form key=value returns the rest of the line
// with any quotes kept, so createType gives "monolithicSparse" in quotes. The leading line break
// in the search keeps CID from matching inside parentCID, and also means a key on the very first
// line is not found. A missing key gives "(none)".
std::string Value(const std::string &text, const std::string &key)
{
   size_t at = text.find("\n" + key + " = \"");
   if (at == std::string::npos) {
      at = text.find("\n" + key + "=");
      if (at == std::string::npos) {
         return "(none)";
      }
      // Skips the line break, the key and the equals sign: for CID that is 3 + 2 = 5 characters.
      size_t start = at + key.size() + 2;
      return text.substr(start, text.find('\n', start) - start);
   }
   // Skips the line break, the key and the four characters between the key and the value: space,
   // equals sign, space, quote.
   size_t start = at + key.size() + 5;
   return text.substr(start, text.find('"', start) - start);
}

class DiskLibCreateDiskTest : public disklibtest::LoggedDiskLibTest {
protected:
   // Clears the four hooks of this fixture, whether or not the test set them, so a test that ends
   // early on a failed ASSERT cannot affect the next one.
   void TearDown() override
   {
      DiskLibCreateTestSetEncodingHook(nullptr);
      DiskLibCreateTestSetPostCreateFault(nullptr);
      DiskLibSizeTestSetFreeSpaceHook(nullptr);
      DiskLibSizeTestSetSizeSupportHook(nullptr);
      disklibtest::LoggedDiskLibTest::TearDown();
   }

   // Sets just the members that belong to the create type. Types without a case of their own go to
   // the sparse branch, which also serves the refusal table with its invalid types 0 and 29. The
   // name is a heap copy, to be released with DiskLib_FreeCreateParam.
   DiskLibCreateParam Param(DiskLibCreateType type, const std::string &name, uint64_t capacity,
                            uint32_t adapter = 3)
   {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = adapter;
      p.createType = type;
      p.fileName = strdup(name.c_str());
      switch (type) {
      case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
         p.u.monoFlat.capacity = capacity;
         // FlatNamesAndSplits replaces this with 1 when it wants a thin disk.
         p.u.monoFlat.allocateType = 5;
         break;
      case DISKLIB_CREATETYPE_2GB_FLAT:
         p.u.splitFlat.capacity = capacity;
         break;
      case DISKLIB_CREATETYPE_LEGACY_SPARSE:
         p.u.legacySparse.capacity = capacity;
         break;
      case DISKLIB_CREATETYPE_PARTITIONED_DEVICE:
         break;   /* no device described */
      default:
         p.u.sparse.capacity = capacity;
         p.u.sparse.grainSize = 128;
         break;
      }
      return p;
   }

   // Uses up the parameters: they are freed whether the create succeeds or not, so p must be
   // filled again before another create.
   DiskLibError Create(DiskLibCreateParam *p)
   {
      DiskLibError err = DiskLib_Create(p, nullptr, nullptr);
      DiskLib_FreeCreateParam(p);
      return err;
   }

   // Finds text inside a single log entry; a phrase spread over two entries does not match.
   bool Logged(const std::string &text)
   {
      for (const std::string &t : cap_.Texts()) {
         if (t.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   // Reads eight sectors, so sector + 8 must stay within the disk. The buffer starts as 'x', which
   // makes a read that fills nothing count as a failure, just like a disk that does not open.
   bool ReadsZeros(const std::string &path, uint64_t sector)
   {
      DiskHandle h = nullptr;
      if (DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr, &h) != 0) {
         return false;
      }
      std::string buf(512 * 8, 'x');
      bool ok = DiskLib_Read(h, sector, 8, buf.data(), nullptr, nullptr) == 0 &&
                buf == std::string(512 * 8, '\0');
      DiskLib_Close(h);
      return ok;
   }
};

TEST_F(DiskLibCreateDiskTest, MonolithicSparseOpensReadsZerosAndCarriesItsIdentity)
{
   DiskLibCreateParam p = Param(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("d.tqdk"), 409600);
   ASSERT_EQ(Create(&p), 0u);
   EXPECT_EQ(filetest::List(dir_), std::vector<std::string>{"d.tqdk"});
   std::string file = filetest::ReadAll(Path("d.tqdk"));
   EXPECT_EQ(U32(file, 4), 1u);
   // The header holds the capacity in sectors, the same number the parameters asked for.
   EXPECT_EQ(U64(file, 12), 409600u);
   // In a monolithic sparse file the descriptor is embedded from the second sector on, and 20
   // sectors are taken as text.
   std::string desc = file.substr(512, 20 * 512);
   EXPECT_EQ(Value(desc, "CID"), "fffffffe");
   EXPECT_EQ(Value(desc, "parentCID"), "ffffffff");
   EXPECT_EQ(Value(desc, "createType"), "\"monolithicSparse\"");
   EXPECT_EQ(Value(desc, "ddb.adapterType"), "lsilogic");
   EXPECT_EQ(Value(desc, "ddb.virtualHWVersion"), "14");
   EXPECT_EQ(Value(desc, "ddb.geometry.heads"), "64");
   // 409600 sectors over 64 heads and 200 cylinders leave 32 sectors to a track: 64 * 32 * 200 =
   // 409600.
   EXPECT_EQ(Value(desc, "ddb.geometry.cylinders"), "200");
   std::string longId = Value(desc, "ddb.longContentID");
   ASSERT_EQ(longId.size(), 32u);
   // The long content ID is 32 hex digits, and its last eight repeat the CID.
   EXPECT_EQ(longId.substr(24), "fffffffe");
   EXPECT_TRUE(DiskLibUUIDIsValid(Value(desc, "ddb.uuid").c_str())) << desc;
   // The last eight sectors, 409592 to 409599, so the disk can be read right up to its end.
   EXPECT_TRUE(ReadsZeros(Path("d.tqdk"), 409592));
}

TEST_F(DiskLibCreateDiskTest, StreamOptimizedHeader)
{
   DiskLibCreateParam p = Param(DISKLIB_CREATETYPE_STREAM_OPTIMIZED, Path("s.tqdk"), 204800);
   ASSERT_EQ(Create(&p), 0u);
   std::string file = filetest::ReadAll(Path("s.tqdk"));
   EXPECT_EQ(U32(file, 8), 0x30001u);
   EXPECT_EQ(U32(file, 4), 3u);
   EXPECT_EQ(U64(file, 48), 0u);   // no redundant directory
   EXPECT_NE(U64(file, 56), ~0ull);  // the header, not a footer, holds the directory
   // The field at offset 64 counts the sectors before the last one; the file ends one sector
   // later, and that final sector is all zeros.
   EXPECT_EQ(file.size(), (U64(file, 64) + 1) * 512);
   ASSERT_EQ(file.size() % 512, 0u);
   EXPECT_EQ(file.substr(file.size() - 512), std::string(512, '\0'));
   EXPECT_NE(file.find("createType=\"streamOptimized\""), std::string::npos);
}

TEST_F(DiskLibCreateDiskTest, FlatNamesAndSplits)
{
   // A subdirectory shows that the descriptor names its extent without a path. The disk name has
   // no extension either, so "-flat" simply goes on the end.
   ASSERT_EQ(mkdir(Path("a").c_str(), 0755), 0);
   DiskLibCreateParam p = Param(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, Path("a/disk"), 4096);
   p.u.monoFlat.allocateType = 1;
   ASSERT_EQ(Create(&p), 0u);
   EXPECT_EQ(filetest::List(Path("a")), (std::vector<std::string>{"disk", "disk-flat"}));
   std::string desc = filetest::ReadAll(Path("a/disk"));
   EXPECT_NE(desc.find("RW 4096 FLAT \"disk-flat\" 0"), std::string::npos) << desc;
   EXPECT_EQ(Value(desc, "ddb.thinProvisioned"), "1");
   EXPECT_TRUE(ReadsZeros(Path("a/disk"), 0));

   DiskLibCreateParam s = Param(DISKLIB_CREATETYPE_2GB_FLAT, Path("split.tqdk"), 8388608);
   // 8388608 sectors are two full extents of 4192256 and a rest of 4096, which is why the third
   // line of the descriptor is shorter.
   s.u.splitFlat.splitSize = 4192256;
   ASSERT_EQ(Create(&s), 0u);
   desc = filetest::ReadAll(Path("split.tqdk"));
   EXPECT_NE(desc.find("RW 4192256 FLAT \"split-f001.tqdk\" 0\n"
                       "RW 4192256 FLAT \"split-f002.tqdk\" 0\n"
                       "RW 4096 FLAT \"split-f003.tqdk\" 0\n"),
             std::string::npos)
      << desc;
   struct stat st;
   ASSERT_EQ(stat(Path("split-f003.tqdk").c_str(), &st), 0);
   // The extent file has its full size straight after the create: 4096 * 512 = 2097152 bytes.
   EXPECT_EQ(st.st_size, 4096 * 512);
   // The thin flag is written for the thin disk above and left out here, rather than set to 0.
   EXPECT_EQ(Value(desc, "ddb.thinProvisioned"), "(none)");
}

TEST_F(DiskLibCreateDiskTest, RefusalsLeaveNoFile)
{
   // Each row is wrong in one respect: capacity, create type, adapter or a missing device. The
   // legacy sparse row is one sector over 2^28 = 268435456. The expected codes tell types that are
   // not supported from parameters that are not valid.
   struct Case {
      DiskLibCreateType type;
      uint64_t capacity;
      uint32_t adapter;
      DiskLibError expected;
   } cases[] = {
      {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, 3, DISKLIBERR_INVAL},
      {DISKLIB_CREATETYPE_LEGACY_PLAIN, 2048, 3, DISKLIBERR_INVAL},
      {DISKLIB_CREATETYPE_LEGACY_SAFERAW, 2048, 3, DISKLIBERR_INVAL},
      {DISKLIB_CREATETYPE_DUNFS_LEGACY, 2048, 3, DISKLIBERR_NOTSUPPORTED},
      {DISKLIB_CREATETYPE_DUNFS_LEGACY_SPARSE, 2048, 3, DISKLIBERR_NOTSUPPORTED},
      {DISKLIB_CREATETYPE_PLUGIN, 2048, 3, DISKLIBERR_INVAL},
      {DISKLIB_CREATETYPE_PARTITIONED_DEVICE, 2048, 3, DISKLIBERR_INVAL},
      {DISKLIB_CREATETYPE_LEGACY_SPARSE, 268435457, 1, DISKLIBERR_INVAL},
      {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 2048, 6, DISKLIBERR_INVAL},
      {0, 2048, 3, DISKLIBERR_INVAL},
      {29, 2048, 3, DISKLIBERR_INVAL},
   };
   for (const Case &c : cases) {
      DiskLibCreateParam p = Param(c.type, Path("x.tqdk"), c.capacity, c.adapter);
      EXPECT_EQ(DISKLIB_ERROR_CODE(Create(&p)), (uint32_t)c.expected) << c.type;
      // Checked after each row, so a file left by one refusal is not blamed on a later one.
      EXPECT_TRUE(filetest::List(dir_).empty()) << c.type;
   }
   EXPECT_TRUE(Logged("Too big a disk for legacy use (268435457)"));
   EXPECT_TRUE(Logged("Invalid disk size of 0 sectors specified"));

   // Left set at the end of the test; TearDown clears it.
   DiskLibCreateTestSetEncodingHook([] { return (StringEncoding)STRING_ENCODING_UNKNOWN; });
   DiskLibCreateParam p = Param(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("x.tqdk"), 2048);
   EXPECT_EQ(Create(&p), (DiskLibError)DISKLIBERR_ENCODING);
   EXPECT_TRUE(filetest::List(dir_).empty());
}

TEST_F(DiskLibCreateDiskTest, AnExistingFileIsKeptAndReportedAsExisting)
{
   filetest::WriteAll(Path("e.tqdk"), "keep");
   // The inode is compared as well as the contents: a file deleted and written again with the same
   // bytes would pass the second check but not the first.
   struct stat before;
   ASSERT_EQ(stat(Path("e.tqdk").c_str(), &before), 0);
   DiskLibCreateParam p = Param(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("e.tqdk"), 2048);
   EXPECT_EQ(DISKLIB_ERROR_CODE(Create(&p)), (uint32_t)DISKLIBERR_FILEEXISTS);
   struct stat after;
   ASSERT_EQ(stat(Path("e.tqdk").c_str(), &after), 0);
   EXPECT_EQ(after.st_ino, before.st_ino);
   EXPECT_EQ(filetest::ReadAll(Path("e.tqdk")), "keep");
}

TEST_F(DiskLibCreateDiskTest, APostProcessingFailureLeavesNoFile)
{
   for (DiskLibCreateType type : {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE,
                                  DISKLIB_CREATETYPE_2GB_SPARSE, DISKLIB_CREATETYPE_2GB_FLAT}) {
      // Fails at one chosen descriptor key and lets the others through, so the create breaks off
      // in the middle of post-processing, with files already on disk that have to be removed
      // again.
      DiskLibCreateTestSetPostCreateFault([](const char *key) -> DiskLibError {
         return strcmp(key, "adapterType") == 0 ? DiskLib_MakeError(DISKLIBERR_NOSPACE, 0)
                                                : (DiskLibError)DISKLIBERR_SUCCESS;
      });
      // A file that is not part of the disk. It must survive, so the clean-up may remove no more
      // than what this create made.
      filetest::WriteAll(Path("other.tqdk"), "x");
      DiskLibCreateParam p = Param(type, Path("f.tqdk"), 8192);
      EXPECT_EQ(DISKLIB_ERROR_CODE(Create(&p)), (uint32_t)DISKLIBERR_NOSPACE) << type;
      EXPECT_EQ(filetest::List(dir_), std::vector<std::string>{"other.tqdk"}) << type;
   }
}

TEST_F(DiskLibCreateDiskTest, FreeSpaceAndSplitSizeSeams)
{
   // Room for 1024 sectors against a disk of 4096.
   DiskLibSizeTestSetFreeSpaceHook([](const char *) -> uint64_t { return 1024 * 512; });
   DiskLibCreateParam p = Param(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, Path("big.tqdk"), 4096);
   EXPECT_EQ(DISKLIB_ERROR_CODE(Create(&p)), (uint32_t)DISKLIBERR_NOSPACE);
   EXPECT_TRUE(filetest::List(dir_).empty());
   DiskLibSizeTestSetFreeSpaceHook(nullptr);

   // Claims that the file system takes no file of the size asked for. The flat create and the
   // split size lookup must both report the same code.
   DiskLibSizeTestSetSizeSupportHook([](const char *, uint64_t) { return false; });
   DiskLibCreateParam q = Param(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, Path("big.tqdk"), 4096);
   EXPECT_EQ(DISKLIB_ERROR_CODE(Create(&q)), (uint32_t)DISKLIBERR_TOOBIGFORFS);
   uint64_t split = 0;
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLibMaxSplitExtentSize(Path("x.tqdk").c_str(), 100, &split)),
             (uint32_t)DISKLIBERR_TOOBIGFORFS);
   // Cleared before the table, whose rows expect a split size to be found.
   DiskLibSizeTestSetSizeSupportHook(nullptr);
   EXPECT_TRUE(filetest::List(dir_).empty());

   struct {
      uint64_t capacity, split;
   } table[] = {{0xfc00000, 0x7f0000}, {0xfc00001, 0x7f0000}, {0xfe000000, 0xfe000000}};
   for (const auto &c : table) {
      ASSERT_EQ(DiskLibMaxSplitExtentSize(nullptr, c.capacity, &split), 0u);
      EXPECT_EQ(split, c.split);
   }
   uint64_t bytes = 0;
   EXPECT_EQ(DiskLib_GetMaxCapacityBytes(&bytes), 0u);
   // 0x3e is 62 and ten hex zeros are 2^40, so the limit is 62 TiB.
   EXPECT_EQ(bytes, 0x3e0000000000ull);
   EXPECT_EQ(DiskLib_GetMaxCapacityBytes(nullptr), (DiskLibError)DISKLIBERR_INVAL);
}

TEST_F(DiskLibCreateDiskTest, SectorSizeChecks)
{
   // Capacities count 512-byte sectors. Nine of them are 4608 bytes, not a whole number of
   // 4096-byte sectors, so the first row is refused; sixteen are 8192 bytes, exactly two, and
   // pass. The other rows show that the answer also depends on the create type and on the pair of
   // logical and physical sizes.
   struct {
      DiskLibCreateType type;
      uint64_t capacity;
      uint32_t logical, physical;
      bool ok;
   } table[] = {{2, 9, 4096, 4096, false}, {2, 16, 4096, 4096, true}, {2, 16, 512, 4096, false},
                {16, 16, 512, 512, true},  {16, 16, 4096, 4096, false}, {2, 16, 1024, 1024, false}};
   for (const auto &c : table) {
      EXPECT_EQ(DiskLib_CheckSectorSizeSupport(c.type, c.capacity, c.logical, c.physical, 0x5,
                                               nullptr) == 0,
                c.ok)
         << c.type << " " << c.capacity << " " << c.logical;
   }
}

}  // namespace

namespace {

// Adds what the child tests share. MakeParent and Child work with an open parent handle that the
// test itself has to close, and the parent must stay open while a child of it is being made.
class DiskLibCreateChildTest : public DiskLibCreateDiskTest {
protected:
   // Clears the one hook this class adds, then lets the base fixture clear its own.
   void TearDown() override
   {
      DiskLibCreateTestSetChildPostFault(nullptr);
      DiskLibCreateDiskTest::TearDown();
   }

   /* A monolithicSparse parent with sector 100 written. */
   DiskHandle MakeParent(const std::string &path, uint32_t sectorSize = 0)
   {
      DiskLibCreateParam p = Param(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, path, 8192);
      p.logicalSectorSize = p.physicalSectorSize = sectorSize;
      EXPECT_EQ(Create(&p), 0u);
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
      std::string data(4096, 'p');
      // Covers sectors 96 to 103. Eight sectors starting at a multiple of eight are one whole
      // 4096-byte sector, so the same write also suits a parent made with that sector size.
      EXPECT_EQ(DiskLib_Write(h, 96, 8, data.data(), nullptr, nullptr), 0u);
      EXPECT_EQ(DiskLib_Close(h), 0u);
      // Opened again read-only, because children are made below a parent that is not being
      // written.
      EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr, &h),
                0u);
      return h;
   }

   // Capacity 0 leaves the size to the parent, and sector size 0 does the same for the sector
   // sizes. The parent handle remains the caller's.
   DiskLibError Child(DiskHandle parent, DiskLibCreateType type, const std::string &path,
                      uint32_t sectorSize = 0)
   {
      DiskLibCreateParam p = Param(type, path, 0);
      p.logicalSectorSize = p.physicalSectorSize = sectorSize;
      DiskLibError err = DiskLib_CreateChild(parent, &p, nullptr, nullptr);
      DiskLib_FreeCreateParam(&p);
      return err;
   }

   // A file that begins with the sparse magic carries its descriptor inside, from the second
   // sector; any other file is taken to be descriptor text as a whole. Callers can therefore ask
   // for it without knowing the create type.
   std::string Descriptor(const std::string &path)
   {
      std::string file = filetest::ReadAll(path);
      if (file.compare(0, 4, "KDMV") == 0) {
         return file.substr(512, 20 * 512);
      }
      return file;
   }
};

TEST_F(DiskLibCreateChildTest, ChildrenReadThroughAndRecordTheirParent)
{
   ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
   ASSERT_EQ(mkdir(Path("a").c_str(), 0755), 0);
   ASSERT_EQ(mkdir(Path("ab").c_str(), 0755), 0);
   // Three positions of parent and child. In the same directory the hint is the bare name; with
   // the parent further down it is a relative path; in a neighbouring directory it is the full
   // path. The names "a" and "ab" are chosen so that comparing paths as plain text, without regard
   // to the separator, would wrongly put the parent below the child's directory.
   struct Case {
      std::string parent, child, hint;
      DiskLibCreateType type;
   } cases[] = {
      {Path("p.tqdk"), Path("c.tqdk"), "p.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE},
      {Path("sub/p.tqdk"), Path("c2.tqdk"), "sub/p.tqdk", DISKLIB_CREATETYPE_2GB_SPARSE},
      {Path("ab/p.tqdk"), Path("a/c.tqdk"), Path("ab/p.tqdk"),
       DISKLIB_CREATETYPE_MONOLITHIC_SPARSE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.child);
      DiskHandle parent = MakeParent(c.parent);
      ASSERT_NE(parent, nullptr);
      uint32_t cid = 0;
      ASSERT_EQ(DiskLib_GetContentID(parent, &cid), 0u);
      ASSERT_EQ(Child(parent, c.type, c.child), 0u);
      ASSERT_EQ(DiskLib_Close(parent), 0u);
      // Taken after the parent is closed, so whatever the close writes is already in and the later
      // comparison sees just what the child did.
      std::string parentBytes = filetest::ReadAll(c.parent);
      std::string desc = Descriptor(c.child);
      // Eight hex digits and the terminating zero.
      char cidText[9];
      snprintf(cidText, sizeof cidText, "%08x", cid);
      // A new child starts with its parent's content ID as its own, besides recording it as
      // parentCID.
      EXPECT_EQ(Value(desc, "CID"), cidText);
      EXPECT_EQ(Value(desc, "parentCID"), cidText);
      EXPECT_EQ(Value(desc, "parentFileNameHint"), "\"" + c.hint + "\"") << desc;

      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(c.child.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr,
                             &h),
                0u);
      std::string buf(4096, 'x');
      ASSERT_EQ(DiskLib_Read(h, 96, 8, buf.data(), nullptr, nullptr), 0u);
      EXPECT_TRUE(buf == std::string(4096, 'p'));
      std::string mine(512, 'c');
      ASSERT_EQ(DiskLib_Write(h, 97, 1, mine.data(), nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_Read(h, 96, 8, buf.data(), nullptr, nullptr), 0u);
      // Sector 97 now comes from the child and the other seven still from the parent: 512 + 512 +
      // 3072 = 4096 bytes.
      EXPECT_TRUE(buf == std::string(512, 'p') + mine + std::string(3072, 'p'));
      ASSERT_EQ(DiskLib_Close(h), 0u);
      EXPECT_EQ(filetest::ReadAll(c.parent), parentBytes);
   }
}

TEST_F(DiskLibCreateChildTest, RefusalsLeaveNoFile)
{
   DiskHandle parent = MakeParent(Path("p.tqdk"));
   DiskHandle big = MakeParent(Path("big.tqdk"), 4096);
   ASSERT_NE(parent, nullptr);
   ASSERT_NE(big, nullptr);
   // Contains "big.tqdk", so the final comparison also shows that the refused create over that
   // name did not delete it.
   std::vector<std::string> before = filetest::List(dir_);
   EXPECT_EQ(Child(parent, DISKLIB_CREATETYPE_MONOLITHIC_FLAT, Path("c.tqdk")),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_TRUE(Logged("Disk type 'monolithicFlat' not allowed as child."));
   EXPECT_EQ(Child(parent, DISKLIB_CREATETYPE_SESPARSE, Path("c.tqdk")),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_TRUE(Logged("seSparse cannot be a child of monolithicSparse."));
   // A child that asks for 512-byte sectors below a parent with 4096-byte ones.
   EXPECT_EQ(Child(big, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("c.tqdk"), 512),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DISKLIB_ERROR_CODE(Child(parent, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("big.tqdk"))),
             (uint32_t)DISKLIBERR_FILEEXISTS);
   DiskLibCreateTestSetChildPostFault(
      [] { return DiskLib_MakeError(DISKLIBERR_TOOMANYOPENFILES, 0); });
   DiskLibCreateParam split = Param(DISKLIB_CREATETYPE_2GB_SPARSE, Path("s.tqdk"), 0);
   // The child takes over 8192 sectors, which at 2048 each make four extents, so the failure
   // leaves several files to clean up.
   split.u.sparse.splitSize = 2048;
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_CreateChild(parent, &split, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_TOOMANYOPENFILES);
   DiskLib_FreeCreateParam(&split);
   // Has to go before the next child, which is expected to succeed.
   DiskLibCreateTestSetChildPostFault(nullptr);
   EXPECT_EQ(filetest::List(dir_), before);

   /* A child of a 4096-byte disk given no sizes takes the parent's. */
   EXPECT_EQ(Child(big, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("c4.tqdk")), 0u);
   DiskHandle c4 = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("c4.tqdk").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr,
                          &c4),
             0u);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(c4, &info), 0u);
   EXPECT_EQ(info->logicalSectorSize, 4096u);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DiskLib_Close(c4), 0u);
   EXPECT_EQ(DiskLib_Close(big), 0u);

   /* A dirty parent. */
   EXPECT_EQ(DiskLib_Close(parent), 0u);
   // Opened for writing this time, as the dirty mark is about to be set through this handle.
   ASSERT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &parent), 0u);
   ASSERT_EQ(DiskLib_DBSet(parent, "iofilters.dirty", "1"), 0u);
   // Listed anew: "c4.tqdk" has been added since the first snapshot, and the parent is now open
   // for writing.
   before = filetest::List(dir_);
   EXPECT_EQ(Child(parent, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("d.tqdk")),
             (DiskLibError)DISKLIBERR_DIRTY);
   EXPECT_EQ(filetest::List(dir_), before);
   EXPECT_EQ(DiskLib_Close(parent), 0u);
}

}  // namespace

namespace {

// Global because the hooks are plain function pointers, so their lambdas cannot capture the path
// from the test.
std::string gDevice;

// An ordinary file plays the device. One hook declares its path a block device, the other answers
// the size request, and the rest of the create runs as it would on real hardware.
TEST_F(DiskLibCreateDiskTest, FullDeviceIsOneFlatExtentOverTheDevice)
{
   gDevice = Path("dev");
   filetest::WriteAll(gDevice, std::string(2048 * 512, 'd'));
   HostBlk_SetIsBlockDeviceHook([](const char *path) { return gDevice == path; });
   // Reports 2048 * 512 bytes, which is where the 2048 sectors of the extent line come from: the
   // parameters give a capacity of 0. Any other request fails.
   HostBlk_SetIoctlHook([](ObjLibHandle, uint32_t request, void *argument) -> ObjLibError {
      if (request == HOSTBLK_BLKGETSIZE64) {
         *static_cast<uint64_t *>(argument) = 2048 * 512;
         return OBJLIB_SUCCESS;
      }
      return OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ERRNO, 25);
   });
   DiskLibCreateParam p = Param(DISKLIB_CREATETYPE_FULL_DEVICE, Path("raw.tqdk"), 0);
   p.u.fullDevice.deviceName = strdup(gDevice.c_str());
   DiskLibError err = Create(&p);
   // Both are cleared before err is looked at, because the fixture does not reset them and a
   // failed ASSERT would leave the test at that point.
   HostBlk_SetIsBlockDeviceHook(nullptr);
   HostBlk_SetIoctlHook(nullptr);
   ASSERT_EQ(err, 0u);
   std::string desc = filetest::ReadAll(Path("raw.tqdk"));
   EXPECT_NE(desc.find("createType=\"fullDevice\""), std::string::npos) << desc;
   EXPECT_NE(desc.find("RW 2048 FLAT \"dev\" 0\n"), std::string::npos) << desc;
   // Searches on from just past the first extent line, so a second extent of any size would be
   // found.
   EXPECT_EQ(desc.find("RW", desc.find("RW 2048") + 1), std::string::npos) << desc;
   // Creating the disk must not write to the device it describes.
   EXPECT_EQ(filetest::ReadAll(gDevice), std::string(2048 * 512, 'd'));
   EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"dev", "raw.tqdk"}));
}

}  // namespace

namespace {

TEST_F(DiskLibCreateDiskTest, SplitSparseAndCustomCreators)
{
   DiskLibCreateParam split = Param(DISKLIB_CREATETYPE_2GB_SPARSE, Path("s.tqdk"), 10000);
   // 10000 sectors cut at 4096 give 4096, 4096 and 1808; the last extent simply takes the rest.
   split.u.sparse.splitSize = 4096;
   ASSERT_EQ(Create(&split), 0u);
   std::string desc = filetest::ReadAll(Path("s.tqdk"));
   EXPECT_NE(desc.find("RW 4096 SPARSE \"s-s001.tqdk\"\nRW 4096 SPARSE \"s-s002.tqdk\"\n"
                       "RW 1808 SPARSE \"s-s003.tqdk\"\n"),
             std::string::npos)
      << desc;
   EXPECT_TRUE(ReadsZeros(Path("s.tqdk"), 9992));

   DiskLibCreateParam custom;
   memset(&custom, 0, sizeof custom);
   custom.adapterType = 1;
   custom.createType = DISKLIB_CREATETYPE_CUSTOM;
   custom.fileName = strdup(Path("c.tqdk").c_str());
   custom.u.custom.numExtents = 1;
   // Allocated on the heap, unlike a local array, because Create passes the whole parameter block
   // to DiskLib_FreeCreateParam.
   custom.u.custom.extentParams =
      static_cast<ExtentCreateParam *>(calloc(1, sizeof(ExtentCreateParam)));
   ASSERT_EQ(DiskLibCreateMonoFlatCreateParam(Path("c-x.tqdk").c_str(), nullptr, 1, nullptr, true,
                                              false, 2048, 0, &custom.u.custom.extentParams[0]),
             0u);
   ObjLibExtParams *obj = nullptr;
   ASSERT_EQ(DiskLib_CreateObjExtParams(Path("c.tqdk").c_str(), 1, 1, nullptr, nullptr, &obj), 0u);
   // From here the object parameters go with the extent and are released along with it, so the
   // test does not free obj.
   custom.u.custom.extentParams[0].objParams = obj;
   ASSERT_EQ(Create(&custom), 0u);
   desc = filetest::ReadAll(Path("c.tqdk"));
   EXPECT_NE(desc.find("createType=\"custom\""), std::string::npos) << desc;
   // The extent file is named after "c-x.tqdk", the name given for the extent, and not after the
   // disk.
   EXPECT_NE(desc.find("RW 2048 FLAT \"c-x-flat.tqdk\" 0"), std::string::npos) << desc;
   EXPECT_NE(desc.find("encoding=\"UTF-8\""), std::string::npos) << desc;
   EXPECT_TRUE(ReadsZeros(Path("c.tqdk"), 2040));
}

}  // namespace

namespace {

// The handle passed in is the child's, yet the new disk must name "p.tqdk" as its parent. A hint
// of "c.tqdk" would mean a grandchild had been made.
TEST_F(DiskLibCreateChildTest, ASiblingIsAChildOfTheSameParent)
{
   DiskHandle parent = MakeParent(Path("p.tqdk"));
   ASSERT_NE(parent, nullptr);
   ASSERT_EQ(Child(parent, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("c.tqdk")), 0u);
   ASSERT_EQ(DiskLib_Close(parent), 0u);
   DiskHandle child = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("c.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr,
                          &child),
             0u);
   DiskLibCreateParam p = Param(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("s.tqdk"), 0);
   EXPECT_EQ(DiskLib_CreateSibling(child, &p, nullptr, nullptr), 0u);
   // The caller's parameters come back with their flags as they were.
   EXPECT_EQ(p.createFlags, 0u);
   DiskLib_FreeCreateParam(&p);
   ASSERT_EQ(DiskLib_Close(child), 0u);
   EXPECT_EQ(Value(Descriptor(Path("s.tqdk")), "parentFileNameHint"), "\"p.tqdk\"");
   // Sectors 0 to 7 were written neither in the parent, which has data at 96 to 103, nor in the
   // sibling.
   EXPECT_TRUE(ReadsZeros(Path("s.tqdk"), 0));
}

}  // namespace

namespace {

TEST_F(DiskLibCreateDiskTest, LegacySparseIsOldHeadersWithoutTextAndOpens)
{
   /* 4194304 sectors round to 4161 cylinders of 16 x 63: one full legacy
    * extent and the rest. */
   DiskLibCreateParam p =
      Param(DISKLIB_CREATETYPE_LEGACY_SPARSE, Path("old.tqdk"), 4194304, 1);
   ASSERT_EQ(Create(&p), 0u);
   EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"old-02.tqdk", "old.tqdk"}));
   // The pieces join into one expression, evaluated over each file's parsed header. The order of
   // the keys is the order of the numbers in the expected summaries.
   const char *q = R"(d["format"], d["header"]["numSectors"], d["grains"], )"
                   R"([d["header"][k] for k in ("flags", "diskNum", "numDisks", )"
                   R"("totalCapacity", "totalCylinders", "totalHeads", "totalSectors", )"
                   R"("virtualHWVersion")])";
   struct Want {
      const char *name, *summary;
   } wants[] = {
      {"old.tqdk", "COWD 4192256 {} [27, 0, 2, 4194288, 4161, 16, 63, 14]"},
      {"old-02.tqdk", "COWD 2032 {} [27, 1, 2, 4194288, 4161, 16, 63, 14]"},
   };
   for (const Want &w : wants) {
      /* No descriptor text anywhere in an old-style file. */
      std::string file = filetest::ReadAll(Path(w.name));
      EXPECT_EQ(file.find("createType"), std::string::npos) << w.name;
      EXPECT_EQ(sparsetest::Read(Path(w.name), "-", false, q), w.summary) << w.name;
   }
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("old.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                          nullptr, &h),
             0u);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   // The capacity is the rounded one, 16 sectors less than was asked for.
   EXPECT_EQ(info->capacity, 4161u * 16 * 63);
   EXPECT_EQ(info->createType, (uint32_t)DISKLIB_CREATETYPE_LEGACY_SPARSE);
   DiskLib_FreeInfo(info);
   uint32_t cid = 0;
   ASSERT_EQ(DiskLib_GetContentID(h, &cid), 0u);
   EXPECT_EQ(cid, 0xfffffffeu);
   char *hw = nullptr;
   ASSERT_EQ(DiskLib_DBGet(h, "virtualHWVersion", &hw), 0u);
   EXPECT_STREQ(hw, "14");
   free(hw);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_TRUE(ReadsZeros(Path("old.tqdk"), 0));
   // Starts four sectors before the end of the first file, so the read needs both extents.
   EXPECT_TRUE(ReadsZeros(Path("old.tqdk"), 4192256 - 4));
   EXPECT_TRUE(ReadsZeros(Path("old.tqdk"), 4161u * 16 * 63 - 8));

   /* A legacy child: the parent's capacity unrounded, cut the same way,
    * reading through to the parent and taking writes. */
   ASSERT_EQ(DiskLib_Open(Path("old.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   std::string data(4096, 'p');
   // The write crosses the same boundary and leaves four sectors of data in each file of the
   // parent.
   ASSERT_EQ(DiskLib_Write(h, 4192256 - 4, 8, data.data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   ASSERT_EQ(DiskLib_Open(Path("old.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                          nullptr, &h),
             0u);
   DiskLibCreateParam c = Param(DISKLIB_CREATETYPE_LEGACY_SPARSE, Path("redo.tqdk"), 0, 1);
   ASSERT_EQ(DiskLib_CreateChild(h, &c, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&c);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   EXPECT_TRUE(filetest::Exists(Path("redo-02.tqdk")));
   std::string parentBytes = filetest::ReadAll(Path("old.tqdk"));
   ASSERT_EQ(DiskLib_Open(Path("redo.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   std::string buf(4096, 'x');
   ASSERT_EQ(DiskLib_Read(h, 4192256 - 4, 8, buf.data(), nullptr, nullptr), 0u);
   EXPECT_TRUE(buf == data);
   std::string mine(512, 'c');
   ASSERT_EQ(DiskLib_Write(h, 4192256, 1, mine.data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Read(h, 4192256 - 4, 8, buf.data(), nullptr, nullptr), 0u);
   // Sector 4192256 is the first one of the second extent and the fifth of the eight read: 2048
   // bytes of parent data before it and 1536 after it.
   EXPECT_TRUE(buf == std::string(2048, 'p') + mine + std::string(1536, 'p'));
   ASSERT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("old.tqdk")), parentBytes);
}

}  // namespace

namespace {

// The caller owns the ring and ends it with KeySafeUserRing_Destroy. Rings made from the same
// phrase are interchangeable for opening a disk, but here one ring serves the whole test.
KeySafeUserRing *PassRing(const char *pass)
{
   KeySafeUserRing *ring = nullptr;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, pass, "AES-256", nullptr), 0);
   return ring;
}

/* The key IDs sealed in a descriptor's key safe, opened with the ring. */
std::vector<uint32_t> SealedKeyIds(const std::string &desc, KeySafeUserRing *ring)
{
   std::vector<uint32_t> ids;
   std::string text = Value(desc, "encryptionKeys");
   if (text.size() < 2) {
      return ids;
   }
   // Removes the quotes that Value leaves around a key=value entry.
   text = text.substr(1, text.size() - 2);
   KeySafe *safe = nullptr;
   if (KeySafe_Import(text.c_str(), text.size(), &safe) != 0) {
      return ids;
   }
   DiskLibDataKeyList *list = DiskLibDataKeyListNew();
   // If the ring does not open the key safe the list stays out of the result, and the empty vector
   // fails the caller's comparison. The list and the key safe are released either way.
   if (DiskLibUnlockKeySafe(safe, ring, list) == 0) {
      for (DiskLibDataKey *k = list->head; k != nullptr; k = k->next) {
         ids.push_back(k->keyId);
      }
   }
   DiskLibDataKeyListFree(list);
   KeySafe_Destroy(safe);
   // Sorted, so the order of the keys inside the key safe does not matter; the expected lists are
   // sorted too.
   std::sort(ids.begin(), ids.end());
   return ids;
}

// Parses the ID as hex. Without a keyID entry the text is "(none)", which has no leading digits
// and gives 0.
uint32_t KeyId(const std::string &desc)
{
   return (uint32_t)strtoul(Value(desc, "keyID").c_str(), nullptr, 16);
}

TEST_F(DiskLibCreateChildTest, AnEncryptedChildCarriesEveryParentDataKey)
{
   KeySafeUserRing *ring = PassRing("right");
   DiskLibCryptoParam crypto = {};
   crypto.encrypt = true;
   crypto.keyRing = ring;
   DiskLibCreateParam p = Param(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("p.tqdk"), 8192);
   p.cryptoParams = &crypto;
   ASSERT_EQ(Create(&p), 0u);
   DiskHandle h = nullptr;
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr,
                                             &h)),
             (uint32_t)DISKLIBERR_NEEDKEY);
   ASSERT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK, ring, &h), 0u);
   std::string data(4096, 'p');
   ASSERT_EQ(DiskLib_Write(h, 96, 8, data.data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);

   /* Each generation below the encrypted base: its own new key and the
    * keys of every link above. */
   std::vector<uint32_t> keys = {KeyId(Descriptor(Path("p.tqdk")))};
   // Path of the link the next disk is created under; it moves down one generation at the end of
   // each round.
   std::string above = Path("p.tqdk");
   for (const char *name : {"c.tqdk", "g.tqdk"}) {
      SCOPED_TRACE(name);
      // Opened together with its parents, so that the keys of the whole chain are at hand for the
      // new child.
      ASSERT_EQ(DiskLib_Open(above.c_str(),
                             DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_PARENT, ring,
                             &h),
                0u);
      DiskLibCreateParam c = Param(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path(name), 0);
      c.cryptoParams = &crypto;
      ASSERT_EQ(DiskLib_CreateChild(h, &c, nullptr, nullptr), 0u);
      c.cryptoParams = nullptr;
      DiskLib_FreeCreateParam(&c);
      ASSERT_EQ(DiskLib_Close(h), 0u);
      // The library must not leave its working keys or cipher in the caller's structure, which is
      // used again for the next link.
      EXPECT_EQ(crypto.dataKeys, nullptr);
      EXPECT_EQ(crypto.cipher, nullptr);
      std::string desc = Descriptor(Path(name));
      uint32_t own = KeyId(desc);
      // The new key is looked for among the older ones first, since a child must not reuse the key
      // of a link above it.
      EXPECT_EQ(std::find(keys.begin(), keys.end(), own), keys.end());
      keys.push_back(own);
      std::sort(keys.begin(), keys.end());
      // Grows by one per round: two IDs for the child, three for the grandchild.
      EXPECT_EQ(SealedKeyIds(desc, ring), keys) << desc;
      above = Path(name);
   }

   /* The grandchild reads the base's data through its chain and takes
    * writes of its own; the base is unchanged. */
   std::string base = filetest::ReadAll(Path("p.tqdk"));
   ASSERT_EQ(DiskLib_Open(Path("g.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, ring,
                          &h),
             0u);
   std::string buf(4096, 'x');
   ASSERT_EQ(DiskLib_Read(h, 96, 8, buf.data(), nullptr, nullptr), 0u);
   EXPECT_TRUE(buf == data);
   std::string mine(512, 'g');
   ASSERT_EQ(DiskLib_Write(h, 97, 1, mine.data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Read(h, 96, 8, buf.data(), nullptr, nullptr), 0u);
   EXPECT_TRUE(buf == std::string(512, 'p') + mine + std::string(3072, 'p'));
   ASSERT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("p.tqdk")), base);
   /* Sealed: the child's plain sector is in no file. */
   EXPECT_EQ(filetest::ReadAll(Path("g.tqdk")).find(mine), std::string::npos);

   /* No ring: NOKEY, no file. */
   ASSERT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, ring,
                          &h),
             0u);
   std::vector<std::string> before = filetest::List(dir_);
   // The encrypt bit is still set, so encryption is asked for with nothing to seal the keys under.
   crypto.keyRing = nullptr;
   DiskLibCreateParam c = Param(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("n.tqdk"), 0);
   c.cryptoParams = &crypto;
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_CreateChild(h, &c, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_NOKEY);
   c.cryptoParams = nullptr;
   DiskLib_FreeCreateParam(&c);
   EXPECT_TRUE(Logged("No user ring."));
   EXPECT_EQ(filetest::List(dir_), before);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   KeySafeUserRing_Destroy(ring);

   /* A ring whose key server cannot be reached, and an empty one. */
   KeySafeUserRing *unreachable = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&unreachable), 0);
   ASSERT_EQ(KeySafeUserRing_AddFQID(unreachable, "kms1", "key-7", nullptr), 0);
   KeySafeUserRing *empty = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&empty), 0);
   // Both rings exist but neither yields a key, and the codes differ: KEYSAFE when a locator
   // cannot be followed, NOKEY when there is none to follow. These are base disks, so no parent
   // plays a part in the refusal.
   struct Refusal {
      KeySafeUserRing *ring;
      uint32_t code;
   } refusals[] = {{unreachable, DISKLIBERR_KEYSAFE}, {empty, DISKLIBERR_NOKEY}};
   before = filetest::List(dir_);
   for (const Refusal &r : refusals) {
      crypto.keyRing = r.ring;
      DiskLibCreateParam n = Param(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("n.tqdk"), 8192);
      n.cryptoParams = &crypto;
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Create(&n, nullptr, nullptr)), r.code);
      n.cryptoParams = nullptr;
      DiskLib_FreeCreateParam(&n);
      EXPECT_EQ(crypto.dataKeys, nullptr);
      EXPECT_EQ(filetest::List(dir_), before);
   }
   EXPECT_TRUE(Logged("Failed to follow key locators"));
   KeySafeUserRing_Destroy(unreachable);
   KeySafeUserRing_Destroy(empty);
}

TEST_F(DiskLibCreateChildTest, AChildOfAnEncryptedParentIsNeverWrittenInTheClear)
{
   KeySafeUserRing *ring = PassRing("right");
   DiskLibCryptoParam crypto = {};
   crypto.encrypt = true;
   crypto.keyRing = ring;
   DiskLibCreateParam p = Param(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("p.tqdk"), 8192);
   p.cryptoParams = &crypto;
   ASSERT_EQ(Create(&p), 0u);
   p.cryptoParams = nullptr;
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK, ring, &h), 0u);
   std::string data(4096, 'p');
   ASSERT_EQ(DiskLib_Write(h, 96, 8, data.data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   ASSERT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, ring,
                          &h),
             0u);

   /* No parameters at all: nothing can seal the child. */
   std::vector<std::string> before = filetest::List(dir_);
   // Child passes no encryption parameters. Creation has to fail here, as the alternative would be
   // a plain child below an encrypted parent.
   EXPECT_EQ(DISKLIB_ERROR_CODE(Child(h, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("n.tqdk"))),
             (uint32_t)DISKLIBERR_NOKEY);
   EXPECT_EQ(filetest::List(dir_), before);

   /* A ring without the encrypt bit: the parent's cipher, keys for the
    * whole chain. */
   DiskLibCryptoParam ringOnly = {};
   ringOnly.keyRing = ring;
   DiskLibCreateParam c = Param(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, Path("c.tqdk"), 0);
   c.cryptoParams = &ringOnly;
   ASSERT_EQ(DiskLib_CreateChild(h, &c, nullptr, nullptr), 0u);
   c.cryptoParams = nullptr;
   DiskLib_FreeCreateParam(&c);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   // The child is encrypted because of its parent, and that decision does not show up in the
   // caller's structure.
   EXPECT_FALSE(ringOnly.encrypt);
   EXPECT_EQ(ringOnly.dataKeys, nullptr);
   // The child's key safe must hold the parent's key beside its own, or the ring could not open
   // the chain through the child.
   std::vector<uint32_t> keys = {KeyId(Descriptor(Path("p.tqdk"))),
                                 KeyId(Descriptor(Path("c.tqdk")))};
   std::sort(keys.begin(), keys.end());
   EXPECT_EQ(SealedKeyIds(Descriptor(Path("c.tqdk")), ring), keys);

   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path("c.tqdk").c_str(),
                                             DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr,
                                             &h)),
             (uint32_t)DISKLIBERR_NEEDKEY);
   ASSERT_EQ(DiskLib_Open(Path("c.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, ring,
                          &h),
             0u);
   std::string block(4096, '\0');
   for (size_t i = 0; i < block.size(); i++) {
      // Repeats every 53 bytes: byte 0 is 'A', byte 1 is 'H', byte 8 is 'D' (56 % 53 = 3). As 512
      // is no multiple of 53, the eight sectors start at different points of the pattern and
      // differ from one another.
      block[i] = (char)('A' + (i * 7) % 53);
   }
   ASSERT_EQ(DiskLib_Write(h, 200, 8, block.data(), nullptr, nullptr), 0u);
   std::string buf(4096, 'x');
   ASSERT_EQ(DiskLib_Read(h, 96, 8, buf.data(), nullptr, nullptr), 0u);
   EXPECT_TRUE(buf == data);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   std::string child = filetest::ReadAll(Path("c.tqdk"));
   // Each sector is searched for by itself, so a single one written in the clear is found even if
   // the other seven are sealed.
   for (size_t at = 0; at < block.size(); at += 512) {
      EXPECT_EQ(child.find(block.substr(at, 512)), std::string::npos) << at;
   }
   // The parent's data has just been read through the child, and it must not have ended up there
   // as plain text either.
   EXPECT_EQ(child.find(std::string(512, 'p')), std::string::npos);
   KeySafeUserRing_Destroy(ring);
}

}  // namespace
