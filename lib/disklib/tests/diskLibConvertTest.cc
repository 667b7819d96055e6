// Converting disks into other create types (base disks and children,
// commit and abort, leftovers, no room) and migrating old-generation disks
// (legacy plain and legacy sparse; current types left alone).
#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/convert/diskLibConvert.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/handle/diskLibSize.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

// Converts and migrates small disks in the test's own directory, then checks what a fresh open,
// the directory listing and the log show. A test makes a source with Make, marks sectors with
// letters through Write, and compares the string Read gives back, one character per sector.
// DiskLib_ConvertStart builds the new disk beside the source under a "-converttmp" name and hands
// out a token, which goes either to commit, where the new disk takes the source's name, or to
// abort. Files() taken before and after shows whether a refused or aborted run changed a byte. The
// free-space hook and the rename operations are set through free functions, so they outlive a test
// unless put back.
constexpr uint32_t kReadOpen = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY;

// Cuts an error down to its code, so a comparison holds whatever else the error value carries.
uint32_t Code(DiskLibError err)
{
   return DISKLIB_ERROR_CODE(err);
}

class DiskLibConvertTest : public disklibtest::DiskFilesTest {
protected:
   // The log is printed first, before the base class tears down what the test captured. Clearing
   // the free-space hook here matters because TooLittleRoomFailsBeforeAnythingIsMade sets it and
   // leaves it set.
   void TearDown() override
   {
      PrintLogIfFailed();
      DiskLibSizeTestSetFreeSpaceHook(nullptr);
      disklibtest::DiskFilesTest::TearDown();
   }

   // Fills count sectors from first with one letter. The parent flag lets the same helper write to
   // a child. A failed open ends this helper but not the calling test, which then shows the
   // missing data in its next Read. The write is checked with EXPECT, so the handle is closed even
   // when the write fails.
   void Write(const std::string &name, uint64_t first, uint64_t count, char fill)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr,
                             &h),
                0u);
      std::string data(count * 512, fill);
      EXPECT_EQ(DiskLib_Write(h, first, count, data.data(), nullptr, nullptr), 0u);
      EXPECT_EQ(DiskLib_Close(h), 0u);
   }

   /* One character per sector read: its fill, or '?' for mixed bytes. */
   std::string Read(const std::string &name, uint64_t first, uint64_t count)
   {
      DiskHandle h = nullptr;
      if (DiskLib_Open(Path(name).c_str(), kReadOpen, nullptr, &h) != 0) {
         return "(no open)";
      }
      // Filled with 0xff, so a read that reports success without touching the buffer cannot pass
      // for a run of zero sectors.
      std::string data(count * 512, '\xff');
      DiskLibError err = DiskLib_Read(h, first, count, data.data(), nullptr, nullptr);
      DiskLib_Close(h);
      if (err != 0) {
         return "(no read)";
      }
      std::string out;
      for (uint64_t s = 0; s < count; s++) {
         std::string sector = data.substr(s * 512, 512);
         char c = sector[0];
         // A sector of 512 equal bytes becomes that byte, with the zero byte shown as '0': a
         // sector of 'a', then an untouched one, gives "a0". A sector filled with the digit '0'
         // would look the same as an empty one, so the tests fill with letters.
         out += sector.find_first_not_of(c) == std::string::npos ? (c == 0 ? '0' : c) : '?';
      }
      return out;
   }

   // The handle is closed before the return while the info lives on; the caller gives it back with
   // DiskLib_FreeInfo. Returns nullptr when the disk does not open.
   DiskLibInfo *Info(const std::string &name)
   {
      DiskHandle h = nullptr;
      DiskLibInfo *info = nullptr;
      if (DiskLib_OpenWithInfo(Path(name).c_str(), DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY,
                               nullptr, &h, &info) != 0) {
         return nullptr;
      }
      DiskLib_Close(h);
      return info;
   }

   // A disk that does not open counts as UNKNOWN, so a missing file fails the caller's comparison
   // instead of crashing the test.
   DiskLibCreateType TypeOf(const std::string &name)
   {
      DiskLibInfo *info = Info(name);
      DiskLibCreateType t = info != nullptr ? info->createType : DISKLIB_CREATETYPE_UNKNOWN;
      DiskLib_FreeInfo(info);
      return t;
   }

   // The result has no file name and owns nothing on the heap, so the tests pass it to
   // DiskLib_ConvertStart and never free it. The source path goes in as a separate argument.
   static DiskLibCreateParam Target(DiskLibCreateType type, uint64_t capacity)
   {
      return ThinParam(type, capacity);
   }

   // The child is 2GB sparse, so a later conversion to monolithicSparse shows as a change of type.
   // Capacity 0 is enough, as a child gets its size from the parent, which has to be open while
   // the child is made.
   void MakeChild(const std::string &parent, const std::string &child)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path(parent).c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                             nullptr, &h),
                0u);
      DiskLibCreateParam p = Target(DISKLIB_CREATETYPE_2GB_SPARSE, 0);
      p.adapterType = 3;
      p.fileName = strdup(Path(child).c_str());
      EXPECT_EQ(DiskLib_CreateChild(h, &p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      EXPECT_EQ(DiskLib_Close(h), 0u);
   }

   // Matches any part of a file name: "tmp" finds "-converttmp", "-migratetmp" and the extents of
   // such disks alike.
   bool AnyNamed(const std::string &part)
   {
      for (const std::string &f : filetest::List(dir_)) {
         if (f.find(part) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
};

// Runs one full round per target type from the same sparse source. Each round ends with an unlink
// and an empty directory, because the next one makes "d.tqdk" again.
TEST_F(DiskLibConvertTest, ABaseDiskTakesEveryTargetTypeAndKeepsItsData)
{
   const DiskLibCreateType targets[] = {
      DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, DISKLIB_CREATETYPE_2GB_SPARSE,
      DISKLIB_CREATETYPE_MONOLITHIC_FLAT,   DISKLIB_CREATETYPE_2GB_FLAT,
      DISKLIB_CREATETYPE_STREAM_OPTIMIZED,
   };
   for (DiskLibCreateType t : targets) {
      SCOPED_TRACE(DiskLib_CreateTypeName(t));
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "d.tqdk", 4096), 0u);
      // Marks both ends of the disk, sectors 0 to 7 and 4088 to 4095, so a copy that starts late
      // or stops early is noticed.
      Write("d.tqdk", 0, 8, 'a');
      Write("d.tqdk", 4088, 8, 'z');
      DiskLibCreateParam p = Target(t, 4096);
      DiskLibConvertToken *token = nullptr;
      ASSERT_EQ(DiskLib_ConvertStart(Path("d.tqdk").c_str(), nullptr, &p, nullptr, nullptr,
                                     &token),
                0u);
      ASSERT_NE(token, nullptr);
      /* Nothing changes before the commit. */
      EXPECT_EQ(TypeOf("d.tqdk"), DISKLIB_CREATETYPE_MONOLITHIC_SPARSE);
      EXPECT_EQ(TypeOf("d.tqdk-converttmp"), t);
      ASSERT_EQ(DiskLib_ConvertCommit(token), 0u);
      EXPECT_EQ(TypeOf("d.tqdk"), t);
      // Nine sectors from 0 are the eight written ones and an untouched one; nine from 4087 are an
      // untouched one and the last eight. The zeros show that the marks did not spread.
      EXPECT_EQ(Read("d.tqdk", 0, 9), "aaaaaaaa0");
      EXPECT_EQ(Read("d.tqdk", 4087, 9), "0zzzzzzzz");
      EXPECT_FALSE(AnyNamed("tmp"));
      ASSERT_EQ(DiskLib_Unlink(Path("d.tqdk").c_str(), nullptr), 0u);
      // The unlink has to take the extents along with the descriptor: the flat targets leave more
      // than one file.
      EXPECT_EQ(filetest::List(dir_), std::vector<std::string>{});
   }
}

TEST_F(DiskLibConvertTest, ACustomTargetNamesItsExtentsAfterTheSource)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "d.tqdk", 4096), 0u);
   Write("d.tqdk", 2000, 2, 'k');
   ExtentCreateParam extents[2];
   memset(extents, 0, sizeof extents);
   // Two extents of 2048 sectors add up to the source's 4096.
   for (int i = 0; i < 2; i++) {
      extents[i].access = EXTENT_CREATE_ACCESS_RW;
      extents[i].length = 2048;
      extents[i].createBackingObject = true;
      extents[i].extentType = (int32_t)EXTENT_TYPE_FLAT;
      extents[i].allocateType = 1;
      ASSERT_EQ(DiskLib_CreateObjExtParams(Path("d.tqdk").c_str(), DISKLIB_CREATETYPE_2GB_FLAT,
                                           OBJLIB_TYPE_FILE, nullptr, nullptr,
                                           &extents[i].objParams),
                0u);
   }
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.createType = DISKLIB_CREATETYPE_CUSTOM;
   p.u.custom.numExtents = 2;
   p.u.custom.createType = DISKLIB_CREATETYPE_2GB_FLAT;
   // The extents sit in an array on the stack, so p is not handed to DiskLib_FreeCreateParam; the
   // loop after the start releases just the object parameters.
   p.u.custom.extentParams = extents;
   DiskLibConvertToken *token = nullptr;
   DiskLibError err =
      DiskLib_ConvertStart(Path("d.tqdk").c_str(), nullptr, &p, nullptr, nullptr, &token);
   // Freed before err is checked, so a failed start does not leak them. The commit then runs
   // without them, which means the token must not depend on the caller's copies.
   for (ExtentCreateParam &e : extents) {
      ObjLib_FreeExtParams(&e.objParams);
   }
   ASSERT_EQ(err, 0u);
   ASSERT_EQ(DiskLib_ConvertCommit(token), 0u);
   // The extents are called "d-c001" and "d-c002" after the source, with no trace of the temporary
   // name the target was built under.
   EXPECT_EQ(filetest::List(dir_),
             (std::vector<std::string>{"d-c001.tqdk", "d-c002.tqdk", "d.tqdk"}));
   EXPECT_EQ(Read("d.tqdk", 1999, 4), "0kk0");
}

TEST_F(DiskLibConvertTest, AbortAndALeftoverTemporaryLeaveTheSourceAsItWas)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_2GB_SPARSE, "d.tqdk", 4096), 0u);
   Write("d.tqdk", 100, 4, 'q');
   /* A temporary target from an earlier run that never ended. */
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "d.tqdk-converttmp", 2048), 0u);
   // The leftover is kept out of the snapshot: the start removes it and the abort removes its
   // replacement, so the source's own files are all that should remain.
   std::map<std::string, std::string> before;
   for (auto &f : Files()) {
      if (f.first.find("converttmp") == std::string::npos) {
         before.insert(f);
      }
   }
   DiskLibCreateParam p = Target(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 4096);
   DiskLibConvertToken *token = nullptr;
   ASSERT_EQ(DiskLib_ConvertStart(Path("d.tqdk").c_str(), nullptr, &p, nullptr, nullptr, &token),
             0u);
   EXPECT_TRUE(Logged("Convert: temporary target disk '" + Path("d.tqdk-converttmp") +
                      "' already exists. Removing."));
   // The leftover was monolithicFlat, so finding a sparse disk under that name proves it was
   // replaced and not reused.
   EXPECT_EQ(TypeOf("d.tqdk-converttmp"), DISKLIB_CREATETYPE_MONOLITHIC_SPARSE);
   EXPECT_EQ(DiskLib_ConvertAbort(token), 0u);
   EXPECT_EQ(Files(), before);
   EXPECT_EQ(Read("d.tqdk", 99, 6), "0qqqq0");
}

TEST_F(DiskLibConvertTest, TooLittleRoomFailsBeforeAnythingIsMade)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "p.tqdk", 4096), 0u);
   MakeChild("p.tqdk", "c.tqdk");
   std::map<std::string, std::string> before = Files();
   /* A flat target needs the whole capacity plus the margin, in sectors. */
   static uint64_t avail;
   // One byte less than needed: 4096 * 512 = 2097152 bytes for the data, plus the margin in bytes,
   // minus 1.
   avail = 4096 * 512 + DiskLib_GetOptions()->createSpaceSafetyMargin * 512 - 1;
   DiskLibSizeTestSetFreeSpaceHook([](const char *) { return avail; });
   // The child is tried as well as the base: it holds no data of its own, yet a flat copy of it
   // needs the full 4096 sectors.
   for (const char *name : {"p.tqdk", "c.tqdk"}) {
      SCOPED_TRACE(name);
      DiskLibCreateParam p = Target(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 4096);
      DiskLibConvertToken *token = nullptr;
      EXPECT_EQ(Code(DiskLib_ConvertStart(Path(name).c_str(), nullptr, &p, nullptr, nullptr,
                                          &token)),
                (uint32_t)DISKLIBERR_NOSPACE);
      EXPECT_EQ(token, nullptr);
      EXPECT_EQ(Files(), before);
   }
   EXPECT_TRUE(Logged("failed to convert (13) Not enough disk space for conversion"));
}

TEST_F(DiskLibConvertTest, AChildIsConvertedAsAChildOfTheSameParent)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "p.tqdk", 4096), 0u);
   Write("p.tqdk", 0, 16, 'p');
   MakeChild("p.tqdk", "c.tqdk");
   // Sectors 8 to 11 lie inside the parent's 0 to 15, so the child hides part of the parent's
   // data; sector 4000 is written in the child alone.
   Write("c.tqdk", 8, 4, 'c');
   Write("c.tqdk", 4000, 1, 'd');
   std::string parentBytes = filetest::ReadAll(Path("p.tqdk"));
   DiskLibInfo *was = Info("c.tqdk");
   ASSERT_NE(was, nullptr);
   // Copied into a string because the info that holds the hint is freed on the next line.
   std::string hint = was->parentFileNameHint != nullptr ? was->parentFileNameHint : "(none)";
   DiskLib_FreeInfo(was);

   DiskLibCreateParam p = Target(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0);
   DiskLibConvertToken *token = nullptr;
   ASSERT_EQ(DiskLib_ConvertStart(Path("c.tqdk").c_str(), nullptr, &p, nullptr, nullptr, &token),
             0u);
   EXPECT_FALSE(AnyNamed("parenttmp"));
   ASSERT_EQ(DiskLib_ConvertCommit(token), 0u);

   DiskLibInfo *now = Info("c.tqdk");
   ASSERT_NE(now, nullptr);
   EXPECT_EQ(now->createType, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE);
   EXPECT_STREQ(now->parentFileNameHint, hint.c_str());
   DiskLib_FreeInfo(now);
   // Sectors 0 to 7 come from the parent, 8 to 11 from the child, 12 to 15 from the parent again,
   // and 16 was never written. A conversion that lost the link to the parent would show zeros in
   // place of each 'p'.
   EXPECT_EQ(Read("c.tqdk", 0, 17), "ppppppppccccpppp0");
   EXPECT_EQ(Read("c.tqdk", 3999, 3), "0d0");
   EXPECT_EQ(filetest::ReadAll(Path("p.tqdk")), parentBytes);
   EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"c.tqdk", "p.tqdk"}));
}

TEST_F(DiskLibConvertTest, AConversionEncryptsUnderTheTargetsRing)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_2GB_SPARSE, "d.tqdk", 4096), 0u);
   Write("d.tqdk", 10, 2, 'e');
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "secret", "AES-256", nullptr), 0);
   DiskLibCryptoParam crypto = {};
   crypto.encrypt = true;
   crypto.keyRing = ring;
   DiskLibCreateParam p = Target(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 4096);
   p.cryptoParams = &crypto;
   DiskLibConvertToken *token = nullptr;
   ASSERT_EQ(DiskLib_ConvertStart(Path("d.tqdk").c_str(), nullptr, &p, nullptr, nullptr, &token),
             0u);
   /* The token holds its own copy of the ring. */
   KeySafeUserRing_Destroy(ring);
   ASSERT_EQ(DiskLib_ConvertCommit(token), 0u);
   DiskHandle h = nullptr;
   EXPECT_EQ(Code(DiskLib_Open(Path("d.tqdk").c_str(), kReadOpen, nullptr, &h)),
             (uint32_t)DISKLIBERR_NEEDKEY);
   // A new ring with the same passphrase opens the disk, so access hangs on the passphrase and not
   // on the ring object used for the conversion.
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "secret", "AES-256", nullptr), 0);
   ASSERT_EQ(DiskLib_Open(Path("d.tqdk").c_str(), kReadOpen, ring, &h), 0u);
   std::string data(512 * 3, '?');
   EXPECT_EQ(DiskLib_Read(h, 10, 3, data.data(), nullptr, nullptr), 0u);
   // Sectors 10 and 11 give 1024 bytes of 'e', and sector 12, never written, reads as 512 zero
   // bytes.
   EXPECT_EQ(data, std::string(1024, 'e') + std::string(512, '\0'));
   EXPECT_EQ(DiskLib_Close(h), 0u);
   KeySafeUserRing_Destroy(ring);
   // The source held two plain sectors of 'e'. The disk is a single file now, so one search covers
   // all of it.
   EXPECT_EQ(filetest::ReadAll(Path("d.tqdk")).find(std::string(512, 'e')), std::string::npos);
   EXPECT_EQ(filetest::List(dir_), std::vector<std::string>{"d.tqdk"});
}

// Here the commit has already removed the source when the rename fails, so the temporary disk must
// stay: it holds the data nowhere else on disk.
TEST_F(DiskLibConvertTest, ACommitWhoseRenameFailsKeepsTheOnlyCopy)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "d.tqdk", 4096), 0u);
   Write("d.tqdk", 0, 1, 's');
   DiskLibCreateParam p = Target(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 4096);
   DiskLibConvertToken *token = nullptr;
   ASSERT_EQ(DiskLib_ConvertStart(Path("d.tqdk").c_str(), nullptr, &p, nullptr, nullptr, &token),
             0u);
   // Behaves like a failing system call, with -1 returned and the reason in errno. It stands in
   // for both operations, so no second way of moving the file can succeed.
   auto refuse = [](const char *, const char *) {
      errno = EACCES;
      return -1;
   };
   DiskLibRenameTestSetFileOps(refuse, refuse);
   EXPECT_NE(Code(DiskLib_ConvertCommit(token)), 0u);
   // Put back at once, since TearDown does not reset these operations.
   DiskLibRenameTestSetFileOps(nullptr, nullptr);
   EXPECT_TRUE(Logged("DiskLib_ConvertCommit: Failed to rename temp file"));
   EXPECT_TRUE(Logged("the converted disk stays at '" + Path("d.tqdk-converttmp") + "'"));
   EXPECT_EQ(filetest::List(dir_), std::vector<std::string>{"d.tqdk-converttmp"});
   EXPECT_EQ(Read("d.tqdk-converttmp", 0, 2), "s0");
}

TEST_F(DiskLibConvertTest, MigrationLeavesCurrentTypesAloneAndRefusesOthers)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "m.tqdk", 2048), 0u);
   std::map<std::string, std::string> before = Files();
   // Nothing to do counts as success: the call returns 0 and leaves every byte alone, even though
   // the log line is worded as a failure with code 0.
   EXPECT_EQ(DiskLib_Migrate(Path("m.tqdk").c_str(), 0, nullptr, nullptr, nullptr), 0u);
   EXPECT_EQ(Files(), before);
   EXPECT_TRUE(Logged("DISKLIB-MIGRATE   : \"" + Path("m.tqdk") +
                      "\" : failed to migrate (0) No need to Migrate."));
   EXPECT_EQ(Code(DiskLib_Migrate(nullptr, 0, nullptr, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_INVAL);
   EXPECT_NE(Code(DiskLib_Migrate(Path("none.tqdk").c_str(), 0, nullptr, nullptr, nullptr)), 0u);
   EXPECT_TRUE(Logged("Couldn't open disk and get info"));
}

TEST_F(DiskLibConvertTest, ALegacyPlainDiskGetsACurrentDescriptorOverItsFiles)
{
   // The number of ACCESS lines decides the resulting type: one extent becomes monolithicFlat, two
   // become 2GB flat. The length of reads is also the disk's size in sectors, 8 and 8 + 4 = 12.
   struct Case {
      const char *descriptor;
      DiskLibCreateType want;
      const char *reads;
   } cases[] = {
      {"#vm|VERSION 3\nDRIVETYPE scsi\nCYLINDERS 2\nACCESS \"l-a.dsk\" 0 8\n",
       DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "aaaaaaaa"},
      {"#vm|VERSION 3\nDRIVETYPE scsi\nCYLINDERS 2\nACCESS \"l-a.dsk\" 0 8\n"
       "ACCESS l-b.dsk 8 4\n",
       DISKLIB_CREATETYPE_2GB_FLAT, "aaaaaaaabbbb"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.reads);
      filetest::WriteAll(Path("l.dsk"), c.descriptor);
      filetest::WriteAll(Path("l-a.dsk"), std::string(8 * 512, 'a'));
      // Written in both rounds although the first descriptor does not name it.
      filetest::WriteAll(Path("l-b.dsk"), std::string(4 * 512, 'b'));
      /* A leftover descriptor of an earlier run over the same files. */
      filetest::WriteAll(Path("l.dsk-migratetmp"), c.descriptor);
      ASSERT_EQ(TypeOf("l.dsk"), DISKLIB_CREATETYPE_LEGACY_PLAIN);
      EXPECT_EQ(Read("l.dsk", 0, strlen(c.reads)), c.reads);
      ASSERT_EQ(DiskLib_Migrate(Path("l.dsk").c_str(), 0, nullptr, nullptr, nullptr), 0u);
      EXPECT_TRUE(Logged("\"" + Path("l.dsk") + "\" : migrated successfully."));
      EXPECT_EQ(TypeOf("l.dsk"), c.want);
      EXPECT_EQ(Read("l.dsk", 0, strlen(c.reads)), c.reads);
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("l.dsk").c_str(), kReadOpen, nullptr, &h), 0u);
      char *value = nullptr;
      // The old descriptor's values carry over in current form: VERSION 3 stays as the hardware
      // version and the drive type "scsi" becomes "buslogic". Each value is freed before the
      // pointer is used again.
      EXPECT_EQ(DiskLib_DBGet(h, "virtualHWVersion", &value), 0u);
      EXPECT_STREQ(value, "3");
      free(value);
      EXPECT_EQ(DiskLib_DBGet(h, "adapterType", &value), 0u);
      EXPECT_STREQ(value, "buslogic");
      free(value);
      EXPECT_EQ(DiskLib_Close(h), 0u);
      EXPECT_FALSE(AnyNamed("migratetmp"));
      ASSERT_EQ(DiskLib_Unlink(Path("l.dsk").c_str(), nullptr), 0u);
      // Clears what the unlink leaves, such as "l-b.dsk" in the first round, which that disk never
      // named.
      for (const std::string &f : filetest::List(dir_)) {
         unlink(Path(f).c_str());
      }
   }
}

TEST_F(DiskLibConvertTest, ALegacySparseDiskIsConvertedInPlace)
{
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.createType = DISKLIB_CREATETYPE_LEGACY_SPARSE;
   // Four cylinders of 16 x 63 sectors, 4032 in all.
   p.u.legacySparse.capacity = 16 * 63 * 4;
   p.adapterType = 2;
   p.fileName = strdup(Path("old.tqdk").c_str());
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   Write("old.tqdk", 64, 2, 'o');
   /* Its redo log, a legacy sparse child, migrates as a child of it. */
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("old.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                          nullptr, &h),
             0u);
   memset(&p, 0, sizeof p);
   p.createType = DISKLIB_CREATETYPE_LEGACY_SPARSE;
   p.adapterType = 2;
   p.fileName = strdup(Path("redo.tqdk").c_str());
   ASSERT_EQ(DiskLib_CreateChild(h, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   // Overlaps the base's 'o' sectors 64 and 65 by one. From sector 63 the child therefore reads
   // empty, 'o' from the base, its own 'r' twice, then empty: "0orr0".
   Write("redo.tqdk", 65, 2, 'r');
   ASSERT_EQ(DiskLib_Migrate(Path("redo.tqdk").c_str(), 0, nullptr, nullptr, nullptr), 0u);
   EXPECT_EQ(TypeOf("redo.tqdk"), DISKLIB_CREATETYPE_2GB_SPARSE);
   EXPECT_EQ(Read("redo.tqdk", 63, 5), "0orr0");

   // With 1 as the second argument the result is monolithicSparse; the same call with 0 made the
   // redo log 2GB sparse.
   ASSERT_EQ(DiskLib_Migrate(Path("old.tqdk").c_str(), 1, nullptr, nullptr, nullptr), 0u);
   EXPECT_EQ(TypeOf("old.tqdk"), DISKLIB_CREATETYPE_MONOLITHIC_SPARSE);
   EXPECT_EQ(Read("old.tqdk", 63, 4), "0oo0");
   /* The child still reads through its migrated parent. */
   EXPECT_EQ(Read("redo.tqdk", 63, 5), "0orr0");
   EXPECT_FALSE(AnyNamed("tmp"));
}

}  // namespace
