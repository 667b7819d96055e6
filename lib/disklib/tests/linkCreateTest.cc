// New links from custom create records: the checks, the files made, the
// clean-up after a failure, and growing an open link.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/links/linkCreate.h"
#include "disklib/tests/sparseTestUtil.h"

namespace {

// Drops the detail part of an error, so checks made through Code compare the main code only. Where
// the detail matters, the tests compare the whole value with DiskLib_MakeError instead.
uint32_t Code(DiskLibError err) { return DISKLIB_ERROR_CODE(err); }

const std::string kDescRef = std::string(NORVANE_TEST_DATA) + "/descriptorRef.py";

// Holds one create record, param_, that Custom rebuilds, Sparse fills through X and TearDown
// frees. The helpers are public because the captureless lambdas in CustomRecordChecks reach X
// through a LinkCreateTest pointer.
class LinkCreateTest : public filetest::TempDirTest {
public:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      // A fatal failure here skips the test body, but gtest still runs TearDown.
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      // The record goes first, while the library that handles its object parameters is still up.
      // The directory goes last, after the library has let go of its files.
      DiskLib_FreeCreateParam(&param_);
      DiskLib_Exit();
      filetest::TempDirTest::TearDown();
   }
   // Makes a fresh set of object parameters on each call, because each extent record frees its
   // own. A failure is reported with EXPECT, as ASSERT cannot be used in a function that returns a
   // value.
   ObjLibExtParams *Obj()
   {
      ObjLibExtParams *p = nullptr;
      EXPECT_EQ(ObjLib_CreateExtParams(nullptr, OBJLIB_TYPE_FILE, OBJLIB_OBJCLASS_VDISK,
                                       OBJLIB_ALLOC_NONE, nullptr, nullptr, &p),
                OBJLIB_SUCCESS);
      return p;
   }
   // Fills one extent record for a new sparse file. Lengths, grain size and embedded area are in
   // sectors of 512 bytes, so a grain of 128 is 64 KiB.
   void Sparse(ExtentCreateParam *e, const std::string &name, uint64_t length,
               uint64_t embedded = 0)
   {
      // Wipes the record without freeing what it pointed to, so e must be new, zeroed or already
      // freed storage.
      memset(e, 0, sizeof *e);
      // The name is a heap copy that belongs to the record and is released with it.
      e->fileName = strdup(Path(name).c_str());
      e->access = EXTENT_CREATE_ACCESS_RW;
      e->length = length;
      e->createBackingObject = true;
      // In these records 0 is a sparse extent, 1 a flat one and 2 a ZERO one.
      e->extentType = 0;
      e->objParams = Obj();
      e->grainSize = 128;
      e->embeddedDescSize = embedded;
      e->sparseLayout = EXTENT_SPARSE_LAYOUT_NEW;
   }
   /* A custom record of n extents, with or without a descriptor file. */
   void Custom(int32_t n, const char *descName)
   {
      // Releases the record of the previous call, so one test can build several in turn. Pointers
      // obtained from X before this are stale afterwards.
      DiskLib_FreeCreateParam(&param_);
      param_.createType = DISKLIB_CREATETYPE_CUSTOM;
      // A null name means no separate descriptor file, the form used when the descriptor sits
      // inside the extent.
      param_.fileName = descName != nullptr ? strdup(Path(descName).c_str()) : nullptr;
      param_.u.custom.numExtents = n;
      param_.u.custom.createType = DISKLIB_CREATETYPE_2GB_SPARSE;
      // Zeroed memory leaves every pointer null until a test fills the extent in. With n of 0
      // there is no element, and X must not be used.
      param_.u.custom.extentParams =
         static_cast<ExtentCreateParam *>(calloc(n, sizeof(ExtentCreateParam)));
   }
   ExtentCreateParam *X(int i) { return &param_.u.custom.extentParams[i]; }
   // Returns three 64 KiB pieces of the disk joined together, from its start, middle and end, and
   // stores its capacity in sectors. If the open fails it returns an empty string and leaves
   // capacity alone, which is why callers start it at 0.
   std::string ReadDisk(const std::string &path, uint64_t *capacity)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(Code(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)), 0u);
      if (h == nullptr) {
         return "";
      }
      DiskLibInfo *info = nullptr;
      EXPECT_EQ(Code(DiskLib_GetInfo(h, &info)), 0u);
      *capacity = info != nullptr ? info->capacity : 0;
      DiskLib_FreeInfo(info);
      std::string out;
      std::vector<char> buf(128 * 512);
      // The disk must have at least 128 sectors, or the last offset would wrap below zero. For
      // 61440 sectors the reads start at 0, 30720 and 61312, so in a disk of 40960 plus 20480
      // sectors both extents are touched.
      for (uint64_t at : {uint64_t(0), *capacity / 2, *capacity - 128}) {
         EXPECT_EQ(Code(DiskLib_Read(h, at, 128, buf.data(), nullptr, nullptr)), 0u);
         out.append(buf.begin(), buf.end());
      }
      EXPECT_EQ(Code(DiskLib_Close(h)), 0u);
      return out;
   }
   static bool AllZero(const std::string &s)
   {
      // An empty string does not count as zeros, so a failed open in ReadDisk cannot pass as a
      // blank disk.
      return !s.empty() && s.find_first_not_of('\0') == std::string::npos;
   }
   // Starts zeroed because the first Custom call frees it before filling it.
   DiskLibCreateParam param_ = {};
};

TEST_F(LinkCreateTest, CustomRecordChecks)
{
   // Each row starts from the same kind of plain sparse record, and edit then makes the one change
   // the row is about. A want of 0 means the record is accepted.
   struct Case {
      const char *what;
      int32_t n;
      bool descriptorFile;
      void (*edit)(LinkCreateTest *t);
      uint32_t want;
   } cases[] = {
      {"no extents", 0, true, nullptr, DISKLIBERR_INVAL},
      {"access 4", 1, true, [](LinkCreateTest *t) { t->X(0)->access = 4; }, DISKLIBERR_INVAL},
      {"length 0", 1, true, [](LinkCreateTest *t) { t->X(0)->length = 0; }, DISKLIBERR_INVAL},
      {"a plain file without a name", 1, true,
       [](LinkCreateTest *t) {
          // The pointer is cleared after the free, so releasing the record later does not free the
          // name twice.
          free(t->X(0)->fileName);
          t->X(0)->fileName = nullptr;
       },
       DISKLIBERR_INVAL},
      {"no object parameters", 1, true,
       [](LinkCreateTest *t) { ObjLib_FreeExtParams(&t->X(0)->objParams); }, DISKLIBERR_INVAL},
      {"second sparse with an area", 2, true,
       [](LinkCreateTest *t) { t->X(1)->embeddedDescSize = 20; }, DISKLIBERR_INVAL},
      {"legacy mixed with flat", 2, false,
       [](LinkCreateTest *t) {
          // Two changes are needed for this row: the first extent becomes legacy, the second flat.
          // The legacy layout alone is accepted further down.
          t->X(0)->sparseLayout = EXTENT_SPARSE_LAYOUT_LEGACY;
          t->X(0)->legacyHeader = calloc(1, sizeof(ExtentLegacySparseParams));
          t->X(1)->extentType = 1;
          t->X(1)->allocateType = EXTENT_ALLOC_ON_DEMAND;
       },
       DISKLIBERR_INVAL},
      {"monolithic sparse", 1, false,
       [](LinkCreateTest *t) { t->X(0)->embeddedDescSize = 20; }, 0},
      {"legacy without an area", 1, false,
       [](LinkCreateTest *t) {
          t->X(0)->sparseLayout = EXTENT_SPARSE_LAYOUT_LEGACY;
          t->X(0)->legacyHeader = calloc(1, sizeof(ExtentLegacySparseParams));
       },
       0},
      {"split sparse", 2, true, nullptr, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Rebuilt for every row, so an edit cannot carry over into the next one.
      Custom(c.n, c.descriptorFile ? "d.tqdk" : nullptr);
      for (int i = 0; i < c.n; i++) {
         // 20000 sectors are 156 grains of 128 plus 32 sectors, so the accepted rows also show
         // that a length need not be a whole number of grains.
         Sparse(X(i), "e" + std::to_string(i) + ".tqdk", 20000);
      }
      if (c.edit != nullptr) {
         // Runs after the extents are filled, otherwise Sparse would overwrite the change.
         c.edit(this);
      }
      // Only the check runs here; no file is created.
      EXPECT_EQ(Code(DiskLinkInterfaceTable.IsCreateParamValid(&param_)), c.want);
   }
}

TEST_F(LinkCreateTest, TwoExtentLinkOpensAndReadsZeros)
{
   Custom(2, "two.tqdk");
   // The sizes differ so that swapped extents would show in the descriptor text. Together they
   // give 40960 + 20480 = 61440 sectors.
   Sparse(X(0), "two-s001.tqdk", 40960);
   Sparse(X(1), "two-s002.tqdk", 20480);
   ASSERT_EQ(Code(DiskLinkIsCreateParamValid(&param_)), 0u);
   ASSERT_EQ(Code(DiskLinkCreate(&param_, nullptr, nullptr)), 0u);
   /* The new-link text as the reference composes it. */
   filetest::WriteAll(Path("link.json"),
                      "{\"createType\": \"twoGbMaxExtentSparse\", \"encoding\": \"UTF-8\", "
                      "\"inHeader\": false, \"dataKey\": false, \"objectStore\": false, "
                      "\"objType\": 0, \"extents\": ["
                      "{\"access\": \"RW\", \"size\": 40960, \"line\": \"SPARSE \\\"two-s001.tqdk\\\"\\n\"}, "
                      "{\"access\": \"RW\", \"size\": 20480, \"line\": \"SPARSE \\\"two-s002.tqdk\\\"\\n\"}]}");
   int status = 0;
   std::string want =
      testsupport::RunShell("python3 '" + kDescRef + "' newlink '" + Path("link.json") + "'", &status);
   EXPECT_EQ(status, 0);
   // The whole text is compared, so the order of lines, spacing and line ends count as well as the
   // values.
   EXPECT_EQ(filetest::ReadAll(Path("two.tqdk")), want);
   uint64_t cap = 0;
   // Nothing was written to the new disk, so each grain read has to come back as zeros.
   EXPECT_TRUE(AllZero(ReadDisk(Path("two.tqdk"), &cap)));
   EXPECT_EQ(cap, 61440u);
}

TEST_F(LinkCreateTest, MonolithicSparseCarriesItsDescriptor)
{
   Custom(1, nullptr);
   // Replaces the split type that Custom puts in the record.
   param_.u.custom.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   // 2097152 sectors are 1 GiB, and the 20 sectors kept for the descriptor are 10240 bytes.
   Sparse(X(0), "mono.tqdk", 2097152, 20);
   ASSERT_EQ(Code(DiskLinkCreate(&param_, nullptr, nullptr)), 0u);
   uint64_t cap = 0;
   // The extent file is itself the path that is opened, so this only works if the descriptor can
   // be read from inside it.
   EXPECT_TRUE(AllZero(ReadDisk(Path("mono.tqdk"), &cap)));
   EXPECT_EQ(cap, 2097152u);
   // The helper returns the header field as text, hence the comparison with a string.
   EXPECT_EQ(sparsetest::Read(Path("mono.tqdk"), "-", false, "d[\"header\"][\"descriptorSize\"]"),
             "20");
}

TEST_F(LinkCreateTest, ExistingTargetsAndCleanUp)
{
   /* An existing extent file or descriptor: nothing is written. */
   Custom(2, "d.tqdk");
   Sparse(X(0), "a.tqdk", 20000);
   Sparse(X(1), "b.tqdk", 20000);
   // The clash is on the second extent. A create that noticed it only on reaching b.tqdk would
   // already have made a.tqdk.
   filetest::WriteAll(Path("b.tqdk"), "old");
   EXPECT_EQ(DiskLinkCreate(&param_, nullptr, nullptr),
             DiskLib_MakeError(DISKLIBERR_FILEIO, 3));
   EXPECT_FALSE(filetest::Exists(Path("a.tqdk")));
   EXPECT_EQ(filetest::ReadAll(Path("b.tqdk")), "old");
   // Removed so that the descriptor is the only name in the way on the next try.
   unlink(Path("b.tqdk").c_str());
   filetest::WriteAll(Path("d.tqdk"), "desc");
   EXPECT_EQ(DiskLinkCreate(&param_, nullptr, nullptr),
             DiskLib_MakeError(DISKLIBERR_FILEIO, 3));
   EXPECT_FALSE(filetest::Exists(Path("a.tqdk")));
   EXPECT_EQ(filetest::ReadAll(Path("d.tqdk")), "desc");
   // With both clashes gone, the next failure can only come from the extent itself.
   unlink(Path("d.tqdk").c_str());

   /* The second extent fails: the first one's file goes, no descriptor. */
   X(1)->compressionAlgorithm = 2;
   // The record is otherwise the one used above, and the error is now the compression one, not the
   // file one.
   EXPECT_EQ(Code(DiskLinkCreate(&param_, nullptr, nullptr)), (uint32_t)DISKLIBERR_CMPUNSUP);
   EXPECT_FALSE(filetest::Exists(Path("a.tqdk")));
   EXPECT_FALSE(filetest::Exists(Path("b.tqdk")));
   EXPECT_FALSE(filetest::Exists(Path("d.tqdk")));

   /* A ZERO extent is neither checked nor deleted. */
   Custom(2, "z.tqdk");
   Sparse(X(0), "s.tqdk", 20000);
   memset(X(1), 0, sizeof *X(1));
   // The name points at a file that exists. Treated as a target, it would stop the create with a
   // file error or be removed in the clean-up.
   X(1)->fileName = strdup(Path("keep").c_str());
   X(1)->extentType = 2;
   X(1)->access = EXTENT_CREATE_ACCESS_RW;
   X(1)->length = 100;
   filetest::WriteAll(Path("keep"), "k");
   X(0)->compressionAlgorithm = 2;
   // The compression error of the first extent shows that the existing file did not stop the
   // create earlier, and the next line shows that the clean-up passed it by.
   EXPECT_EQ(Code(DiskLinkCreate(&param_, nullptr, nullptr)), (uint32_t)DISKLIBERR_CMPUNSUP);
   EXPECT_EQ(filetest::ReadAll(Path("keep")), "k");
}

TEST_F(LinkCreateTest, GrowAddsAnExtentAtTheOldCapacity)
{
   Custom(2, "g.tqdk");
   Sparse(X(0), "g-s001.tqdk", 20480);
   Sparse(X(1), "g-s002.tqdk", 20480);
   ASSERT_EQ(Code(DiskLinkCreate(&param_, nullptr, nullptr)), 0u);

   std::string path = Path("g.tqdk");
   DiskLibOpenParams op = {};
   // The parameters borrow the string's buffer, so path has to stay alive and unchanged while op
   // is in use.
   op.path = path.c_str();
   DiskLink *link = nullptr;
   ASSERT_EQ(Code(DiskLinkOpen(&op, 0, nullptr, &link)), 0u);
   ExtentCreateParam add;
   Sparse(&add, "g-s003.tqdk", 1000);
   // The new extent has a grain of 8 sectors beside extents of 128, so a grow does not need
   // matching grain sizes.
   add.grainSize = 8;
   /* A failing new extent leaves the link as it was. */
   add.compressionAlgorithm = 2;
   // The first number is the count of new records. The two flags are extendLast and the pre-grow,
   // and with both off the extent is created and added for good.
   EXPECT_NE(Code(DiskLinkGrow(link, nullptr, &add, 1, 1, false, false, nullptr, nullptr)), 0u);
   EXPECT_EQ(link->descriptor->numExtents, 2);
   add.compressionAlgorithm = 0;
   // The same record and file name are used again, so the failed try must not have left anything
   // that blocks them.
   ASSERT_EQ(Code(DiskLinkGrow(link, nullptr, &add, 1, 1, false, false, nullptr, nullptr)), 0u);
   // 20480 + 20480 + 1000 = 41960 sectors.
   EXPECT_EQ(link->capacity, 41960u);
   ASSERT_EQ(link->descriptor->numExtents, 3);
   EXPECT_EQ(link->descriptor->extents[2].kind, link->descriptor->extents[0].kind);
   EXPECT_EQ(link->descriptor->extents[2].access, link->descriptor->extents[0].access);
   // The record held a full path, but the line keeps only the quoted file name.
   EXPECT_STREQ(link->descriptor->extents[2].text, "\"g-s003.tqdk\"");
   EXPECT_EQ(Code(DiskLinkClose(link)), 0u);
   // The grow does not take over the record; its strings and object parameters still belong to the
   // caller.
   DiskLibFreeExtentCreateParam(&add);
   EXPECT_NE(filetest::ReadAll(path).find("RW 1000 SPARSE \"g-s003.tqdk\"\n"), std::string::npos);
   uint64_t cap = 0;
   // Opens the disk afresh from its files. The last 128 sectors start at 41832, which is sector
   // 872 of the new extent.
   EXPECT_TRUE(AllZero(ReadDisk(path, &cap)));
   EXPECT_EQ(cap, 41960u);
}

TEST_F(LinkCreateTest, AGrowThatCannotDescribeTheLinkLeavesItAsItWas)
{
   /* A ZERO line has no create record to describe it. */
   Custom(2, "zg.tqdk");
   Sparse(X(0), "zg-s001.tqdk", 20480);
   memset(X(1), 0, sizeof *X(1));
   X(1)->extentType = 2;
   X(1)->access = EXTENT_CREATE_ACCESS_RW;
   // The ZERO extent has a length but no file name, since no file stands behind it.
   X(1)->length = 1000;
   X(1)->objParams = Obj();
   ASSERT_EQ(Code(DiskLinkCreate(&param_, nullptr, nullptr)), 0u);
   std::string path = Path("zg.tqdk");
   // Kept to compare with the file after the close at the end.
   std::string text = filetest::ReadAll(path);
   DiskLibOpenParams op = {};
   op.path = path.c_str();
   DiskLink *link = nullptr;
   ASSERT_EQ(Code(DiskLinkOpen(&op, 0, nullptr, &link)), 0u);
   ExtentCreateParam add;
   Sparse(&add, "zg-s002.tqdk", 2048);
   // The refusal must come before any file is made, as the check for zg-s002.tqdk shows.
   EXPECT_EQ(Code(link->interface->Grow(link, nullptr, &add, 1, 1, false, false, nullptr,
                                        nullptr)),
             (uint32_t)DISKLIBERR_NOTSUPPORTED);
   EXPECT_FALSE(filetest::Exists(Path("zg-s002.tqdk")));
   EXPECT_EQ(link->descriptor->numExtents, 2);
   // 20480 + 1000 = 21480, the capacity before the attempt.
   EXPECT_EQ(link->capacity, 21480u);
   EXPECT_EQ(Code(DiskLinkClose(link)), 0u);
   DiskLibFreeExtentCreateParam(&add);
   // Compared after the close, so a late write of the descriptor would be caught too.
   EXPECT_EQ(filetest::ReadAll(path), text);
}

TEST_F(LinkCreateTest, GrowExtendsTheLastLineOrOnlyPlansIt)
{
   // The flat counterpart of Sparse. The create flag is separate because a record that extends the
   // last extent names a file that is already there.
   auto flat = [this](ExtentCreateParam *e, const std::string &name, uint64_t length,
                      bool create) {
      memset(e, 0, sizeof *e);
      e->fileName = strdup(Path(name).c_str());
      e->access = EXTENT_CREATE_ACCESS_RW;
      e->length = length;
      e->createBackingObject = create;
      e->extentType = 1;
      e->objParams = Obj();
      e->allocateType = EXTENT_ALLOC_ON_DEMAND;
   };
   Custom(2, "f.tqdk");
   param_.u.custom.createType = DISKLIB_CREATETYPE_2GB_FLAT;
   flat(X(0), "f-f001.tqdk", 4096, true);
   flat(X(1), "f-f002.tqdk", 2048, true);
   ASSERT_EQ(Code(DiskLinkCreate(&param_, nullptr, nullptr)), 0u);
   std::string path = Path("f.tqdk");
   DiskLibOpenParams op = {};
   op.path = path.c_str();
   DiskLink *link = nullptr;
   ASSERT_EQ(Code(DiskLinkOpen(&op, 0, nullptr, &link)), 0u);

   /* extendLast: the last line grows, no line is added. */
   ExtentCreateParam last;
   // The length is the new total of the last extent, not the amount added: it goes from 2048 to
   // 3048 sectors.
   flat(&last, "f-f002.tqdk", 3048, false);
   ASSERT_EQ(Code(link->interface->Grow(link, nullptr, &last, 1, 1, true, false, nullptr,
                                        nullptr)),
             0u);
   EXPECT_EQ(link->descriptor->numExtents, 2);
   EXPECT_EQ(link->descriptor->extents[1].size, 3048u);
   /* The open extent is as long as its line now. */
   ASSERT_NE(link->extents->node, nullptr);
   // Both nodes are checked with ASSERT because the next line follows the pointers. The list runs
   // in line order, so the second node is f-f002.tqdk.
   ASSERT_NE(link->extents->node->next, nullptr);
   EXPECT_EQ(link->extents->node->next->extent->params.sectors, 3048u);
   // 4096 from the first extent plus 3048 from the grown one.
   EXPECT_EQ(link->capacity, 7144u);
   EXPECT_NE(filetest::ReadAll(path).find("RW 3048 FLAT \"f-f002.tqdk\" 0\n"), std::string::npos);
   // A flat file holds the disk's bytes and nothing else, so its size is exactly the sector count
   // times 512.
   EXPECT_EQ(filetest::ReadAll(Path("f-f002.tqdk")).size(), 3048u * 512);
   DiskLibFreeExtentCreateParam(&last);

   /* A second new extent that fails takes the first new file with it. */
   ExtentCreateParam two[2];
   flat(&two[0], "f-f003.tqdk", 100, true);
   // The first record is sound and the second fails on its compression, so the failure comes when
   // f-f003.tqdk has its turn behind it.
   Sparse(&two[1], "f-s004.tqdk", 100);
   two[1].compressionAlgorithm = 2;
   EXPECT_NE(Code(DiskLinkGrow(link, nullptr, two, 2, 1, false, false, nullptr, nullptr)), 0u);
   EXPECT_FALSE(filetest::Exists(Path("f-f003.tqdk")));
   // The clean-up is limited to files of this grow; an extent the link already had keeps its file.
   EXPECT_TRUE(filetest::Exists(Path("f-f002.tqdk")));
   EXPECT_EQ(link->descriptor->numExtents, 2);

   /* A pre-grow plans the line in memory only. */
   std::string text = filetest::ReadAll(path);
   two[1].compressionAlgorithm = 0;
   // Only the second record is passed, now that its compression is valid, with the last flag
   // asking for a pre-grow.
   ASSERT_EQ(Code(DiskLinkGrow(link, nullptr, &two[1], 1, 1, false, true, nullptr, nullptr)), 0u);
   EXPECT_EQ(link->descriptor->numExtents, 3);
   // The planned line is counted among the extents, yet the capacity stays at 7144 instead of
   // rising by 100.
   EXPECT_EQ(link->capacity, 7144u);
   EXPECT_EQ(filetest::ReadAll(path), text);
   DiskLibFreeExtentCreateParam(&two[0]);
   DiskLibFreeExtentCreateParam(&two[1]);
   // Clears the mark so that the planned line is not taken for a pending change when the link
   // closes.
   link->descriptor->changed = false;
   EXPECT_EQ(Code(DiskLinkClose(link)), 0u);
}

// Returns a ring that opens with one passphrase. The caller destroys it.
KeySafeUserRing *PassRing(const char *pass)
{
   KeySafeUserRing *ring = nullptr;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, pass, "AES-256", nullptr), 0);
   return ring;
}

// Byte i is the low eight bits of i * 13 + seed, so byte 20 with seed 0 is 260 - 256 = 4. The
// sequence repeats every 256 bytes, which makes all sectors of one pattern alike, and different
// seeds from 0 to 2 give different sectors.
std::string Pattern(size_t bytes, int seed)
{
   std::string s(bytes, '\0');
   for (size_t i = 0; i < bytes; i++) {
      s[i] = (char)(i * 13 + seed);
   }
   return s;
}

TEST_F(LinkCreateTest, AnEncryptedLinkIsCreatedAndGrownSealed)
{
   KeySafeUserRing *ring = PassRing("right");
   Custom(2, "enc.tqdk");
   Sparse(X(0), "enc-s001.tqdk", 20480);
   Sparse(X(1), "enc-s002.tqdk", 20480);
   DiskLibCryptoParam crypto = {};
   crypto.encrypt = true;
   // The record only borrows this local, so the pointer is taken out again before TearDown frees
   // the record.
   param_.cryptoParams = &crypto;
   /* Without a ring to seal the key for, nothing is made. */
   EXPECT_EQ(Code(DiskLinkInterfaceTable.Create(&param_, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_NEEDKEY);
   EXPECT_FALSE(filetest::Exists(Path("enc-s001.tqdk")));
   EXPECT_FALSE(filetest::Exists(Path("enc.tqdk")));
   crypto.keyRing = ring;
   // The same record and names succeed once a ring is given, which also relies on the refused try
   // having left no files.
   ASSERT_EQ(Code(DiskLinkInterfaceTable.Create(&param_, nullptr, nullptr)), 0u);
   param_.cryptoParams = nullptr;
   std::string text = filetest::ReadAll(Path("enc.tqdk"));
   EXPECT_NE(text.find("version=2\n"), std::string::npos);
   EXPECT_NE(text.find("\nkeyID="), std::string::npos);
   EXPECT_NE(text.find("\nencryptionKeys=\""), std::string::npos);

   DiskHandle h = nullptr;
   // No ring at all gives a definite code. For the wrong passphrase below, the test asks only that
   // the open fails.
   EXPECT_EQ(Code(DiskLib_Open(Path("enc.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)),
             (uint32_t)DISKLIBERR_NEEDKEY);
   KeySafeUserRing *wrong = PassRing("wrong");
   EXPECT_NE(Code(DiskLib_Open(Path("enc.tqdk").c_str(), DISKLIB_OPEN_LOCK, wrong, &h)), 0u);
   KeySafeUserRing_Destroy(wrong);

   /* Grown through the open link: the new extent is sealed with the
    * link's key too. */
   std::string path = Path("enc.tqdk");
   DiskLibOpenParams op = {};
   op.path = path.c_str();
   // The ring is given at open so that the link has its data key at hand when the grow needs it.
   op.keyRing = ring;
   DiskLink *link = nullptr;
   ASSERT_EQ(Code(DiskLinkOpen(&op, 0, nullptr, &link)), 0u);
   ExtentCreateParam add;
   Sparse(&add, "enc-s003.tqdk", 2048);
   ASSERT_EQ(Code(link->interface->Grow(link, nullptr, &add, 1, 1, false, false, nullptr,
                                        nullptr)),
             0u);
   EXPECT_EQ(Code(DiskLinkClose(link)), 0u);
   DiskLibFreeExtentCreateParam(&add);
   // The grow rewrites the descriptor, and the sealed keys have to survive that or the disk could
   // not be opened again.
   EXPECT_NE(filetest::ReadAll(path).find("\nencryptionKeys=\""), std::string::npos);

   ASSERT_EQ(Code(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, ring, &h)), 0u);
   // Filled with x first, so a read that leaves the buffer untouched is not mistaken for zeros.
   std::string zeros(128 * 512, 'x');
   ASSERT_EQ(Code(DiskLib_Read(h, 0, 128, &zeros[0], nullptr, nullptr)), 0u);
   EXPECT_TRUE(AllZero(zeros));
   /* Whole grains: a new link has no content IDs yet, so a partial grain
    * would ask for a parent. */
   const uint64_t at[] = {128, 20480 + 256, 40960 + 1024};
   for (size_t i = 0; i < 3; i++) {
      std::string put = Pattern(128 * 512, (int)i);
      // One write goes to each extent: sector 128 of the first, 256 of the second and 1024 of the
      // grown one. All three are multiples of the 128-sector grain.
      ASSERT_EQ(Code(DiskLib_Write(h, at[i], 128, put.data(), nullptr, nullptr)), 0u) << i;
   }
   EXPECT_EQ(Code(DiskLib_Close(h)), 0u);
   // Reopened so that the patterns are read through a new handle and not from what the writing one
   // still held.
   ASSERT_EQ(Code(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, ring, &h)), 0u);
   for (size_t i = 0; i < 3; i++) {
      std::string put = Pattern(128 * 512, (int)i);
      std::string got(put.size(), 'x');
      ASSERT_EQ(Code(DiskLib_Read(h, at[i], 128, &got[0], nullptr, nullptr)), 0u);
      // Compared inside EXPECT_TRUE so that a mismatch does not print 64 KiB of binary data.
      EXPECT_TRUE(got == put) << i;
   }
   EXPECT_EQ(Code(DiskLib_Close(h)), 0u);
   /* Sealed on disk: the plain bytes are in no file. */
   for (const char *name : {"enc-s001.tqdk", "enc-s002.tqdk", "enc-s003.tqdk"}) {
      std::string bytes = filetest::ReadAll(Path(name));
      for (size_t i = 0; i < 3; i++) {
         // One sector is enough to search for, because every sector of a pattern is the same. Each
         // file is searched for all three patterns, whichever extent it belongs to.
         EXPECT_EQ(bytes.find(Pattern(128 * 512, (int)i).substr(0, 512)), std::string::npos)
            << name;
      }
   }
   KeySafeUserRing_Destroy(ring);
}

TEST_F(LinkCreateTest, DefaultParametersFollowTheSource)
{
   Custom(1, nullptr);
   param_.u.custom.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   Sparse(X(0), "mono.tqdk", 20480, 20);
   ASSERT_EQ(Code(DiskLinkCreate(&param_, nullptr, nullptr)), 0u);
   // The second source is a legacy sparse file of 20000 sectors, a size unlike the first so that
   // the two cannot be confused.
   ASSERT_TRUE(sparsetest::Make(R"({"kind":"cowd","capacity":20000})", Path("old.dsk")));
   struct Case {
      const char *source;
      DiskLibCreateType want;
   } cases[] = {
      {"mono.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE},
      {"old.dsk", DISKLIB_CREATETYPE_LEGACY_SPARSE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.source);
      DiskHandle h = nullptr;
      ASSERT_EQ(Code(DiskLib_Open(Path(c.source).c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)), 0u);
      DiskLibCreateParam p;
      std::string target = Path("copy.tqdk");
      // The target is only named here; the test never creates it.
      ASSERT_EQ(Code(DiskLib_CreateCreateParam(h, target.c_str(), &p)), 0u);
      EXPECT_EQ(p.createType, c.want);
      DiskLibCreateParamRequest r = {};
      // The flags pick which fields of the request are filled in.
      r.flags = DISKLIB_CPGS_GET_CAPACITY | DISKLIB_CPGS_GET_FILENAME;
      DiskLibCreateParamGetOrSet(&p, &r);
      EXPECT_EQ(r.capacity, c.want == DISKLIB_CREATETYPE_LEGACY_SPARSE ? 20000u : 20480u);
      EXPECT_STREQ(r.fileName, target.c_str());
      // The request hands out its own copy of the name, which the caller frees.
      free(r.fileName);
      // The sparse part of the union is read only when the type says it is in use. 128 is the
      // grain size the source was made with.
      if (c.want == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE) {
         EXPECT_EQ(p.u.sparse.grainSize, 128u);
      }
      DiskLib_FreeCreateParam(&p);
      EXPECT_EQ(Code(DiskLib_Close(h)), 0u);
   }
}

}  // namespace
