// Disks opened as chains of links: reads through to the parents, writes into
// the leaf only, the content ID renewal, the open flags and path forms, and
// the chain errors.  Sparse members are made and read back by the independent
// reference writer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/chains/chain.h"
#include "disklib/diskLibChangeTracker.h"
#include "disklib/diskLibInt.h"
#include "disklib/links/link.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "disklib/tests/sparseTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

// These tests build small disks on the file system, open them through the library and compare what
// it returns, writes or logs with data worked out independently of it. MakeChain lays down a
// three-disk chain and returns the bytes a reader of the top disk should see. The tests then read,
// write, copy, trace or kill a writer on that chain. ChainTest supplies the chain and the content
// ID lookup, and ChainCopyTest adds a destination disk and a loop that drives an asynchronous copy
// to its end. Files are mostly inspected after the handles on them are closed.
constexpr uint64_t kSectors = 2048;
// With 512-byte sectors the usual test disk is 1 MiB, and at 16 sectors a grain it has 128 grains,
// numbered 0 to 127.
constexpr uint64_t kBytes = kSectors * 512;

// Builds descriptor text with the two content IDs given as eight hex digits; ffffffff as the
// parent ID marks a disk without a parent. An empty hint leaves the parentFileNameHint line out
// altogether. Two tests search the result for "createType" and for the extent heading to insert
// lines of their own, so those markers have to stay.
std::string Text(const char *cid, const char *parentCid, const char *type,
                 const std::string &extents, const std::string &hint = "")
{
   std::string parent = hint.empty() ? "" : "parentFileNameHint=\"" + hint + "\"\n";
   return std::string("# Disk DescriptorFile\nversion=1\nCID=") + cid + "\nparentCID=" +
          parentCid + "\ncreateType=\"" + type + "\"\n" + parent +
          "\n# Extent description\n" + extents +
          "\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n";
}

// Builds the request for the reference writer. Each grain is a pair of grain number and data seed,
// so "[5, 9]" fills sectors 80 to 95 with the pattern of seed 9. A descriptor is embedded with its
// quotes and newlines escaped for JSON; other characters, backslashes included, pass through
// unchanged, so the text must not need more.
std::string Json(const std::string &grains, const std::string &descriptor = "")
{
   std::string j = "{\"capacity\": " + std::to_string(kSectors) +
                   ", \"grainSize\": 16, \"grains\": [" + grains + "]";
   if (!descriptor.empty()) {
      std::string quoted;
      for (char ch : descriptor) {
         if (ch == '"') {
            quoted += "\\\"";
         } else if (ch == '\n') {
            quoted += "\\n";
         } else {
            quoted += ch;
         }
      }
      j += ", \"descriptorSize\": 20, \"descriptor\": \"" + quoted + "\"";
   } else {
      j += ", \"descriptorSize\": 0";
   }
   return j + "}";
}

// Tells whether a sector is all zeros, which the flattening loops take to mean that this file does
// not supply the sector. The caller must pass at least (sector + 1) * 512 bytes, as there is no
// bounds check.
bool ZeroSector(const std::string &s, uint64_t sector)
{
   for (uint64_t i = 0; i < 512; i++) {
      if (s[sector * 512 + i] != 0) {
         return false;
      }
   }
   return true;
}

// Completion callback that appends each result to the caller's vector, so the vector's size counts
// the completions and a request that completes twice shows up.
void Done(void *data, DiskLibError err)
{
   std::vector<DiskLibError> *results = static_cast<std::vector<DiskLibError> *>(data);
   results->push_back(err);
}

// Fixture shared by the chain tests; the helpers use EXPECT rather than ASSERT because they return
// values, and a fatal assertion can only be used in a function returning void.
class ChainTest : public disklibtest::LoggedDiskLibTest {
protected:
   // Joins the captured log texts without a separator, for substring searches over everything
   // logged since cap_ was last cleared.
   std::string Logged()
   {
      std::string all;
      for (const std::string &t : cap_.Texts()) {
         all += t;
      }
      return all;
   }

   /* monolithicFlat base <- twoGbMaxExtentSparse child (relative hint) <-
    * monolithicSparse leaf (absolute hint); returns the flattening. */
   std::string MakeChain(uint64_t baseDataSectors = kSectors)
   {
      // Sectors past baseDataSectors stay zero, which gives the copy tests grains that hold no
      // data anywhere in the chain.
      std::string base(kBytes, '\0');
      for (uint64_t i = 0; i < baseDataSectors * 512; i++) {
         // The i / 512 term makes neighbouring sectors differ. Without it the pattern would repeat
         // every 256 bytes and all sectors would be alike, so data read from the wrong place could
         // pass. With it, sectors repeat only at a distance of 256.
         base[i] = (char)(i * 131 + 7 + i / 512);
      }
      filetest::WriteAll(Path("base-flat.tqdk"), base);
      filetest::WriteAll(Path("base.tqdk"), Text("0000000a", "ffffffff", "monolithicFlat",
                                                 "RW 2048 FLAT \"base-flat.tqdk\" 0\n"));
      // The child holds grains 0, 5 and 70, and the leaf holds 5 and 100. Grain 5 is in both on
      // purpose: the leaf's seed 9 has to hide the child's seed 4. The content IDs link up as c to
      // b to a, each parentCID naming the CID of the disk below.
      EXPECT_TRUE(sparsetest::Make(Json("[0, 3], [5, 4], [70, 5]"), Path("child-s001.tqdk")));
      filetest::WriteAll(Path("child.tqdk"),
                         Text("0000000b", "0000000a", "twoGbMaxExtentSparse",
                              "RW 2048 SPARSE \"child-s001.tqdk\"\n", "base.tqdk"));
      EXPECT_TRUE(sparsetest::Make(
         Json("[5, 9], [100, 2]", Text("0000000c", "0000000b", "monolithicSparse",
                                       "RW 2048 SPARSE \"leaf.tqdk\"\n", Path("child.tqdk"))),
         Path("leaf.tqdk")));
      std::string flat = base;
      // Child before leaf, so that the disk nearer the top overwrites the one under it, as a read
      // through the chain must resolve them.
      for (const char *name : {"child-s001.tqdk", "leaf.tqdk"}) {
         // The reference reader reports failure in text that begins with "ERROR". Here rfind with
         // position 0 tests just that prefix, and npos means the read went well.
         EXPECT_EQ(sparsetest::Read(Path(name), Path("raw")).rfind("ERROR", 0),
                   std::string::npos);
         std::string raw = filetest::ReadAll(Path("raw"));
         for (uint64_t s = 0; s < kSectors; s++) {
            if (!ZeroSector(raw, s)) {
               flat.replace(s * 512, 512, raw, s * 512, 512);
            }
         }
      }
      return flat;
   }

   std::string ReadWhole(DiskHandle h)
   {
      // Prefilled with 'x' so that bytes a read leaves untouched do not pass for zeros.
      std::string out(kBytes, 'x');
      EXPECT_EQ(DiskLib_Read(h, 0, kSectors, &out[0], nullptr, nullptr), 0u);
      return out;
   }

   // Reads the content ID and the longContentID entry of a single link, opened read-only and
   // without I/O, so that looking does not change them. If the open fails it returns 0 and leaves
   // longId as it was; a null entry gives an empty string. The string from DiskLinkDDBGet belongs
   // to the caller and is released with free.
   uint32_t LeafCID(const std::string &path, std::string *longId)
   {
      DiskLibOpenParams p = {};
      p.path = path.c_str();
      p.openFlags = DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY;
      DiskLink *l = nullptr;
      EXPECT_EQ(DiskLinkOpen(&p, 0, nullptr, &l), 0u);
      if (l == nullptr) {
         return 0;
      }
      LinkInfo *info = nullptr;
      EXPECT_EQ(DiskLinkGetInfo(l, &info), 0u);
      uint32_t cid = info != nullptr ? info->contentId : 0;
      DiskLinkFreeInfo(info);
      char *v = nullptr;
      EXPECT_EQ(DiskLinkDDBGet(l, "longContentID", &v), 0u);
      *longId = v != nullptr ? v : "";
      free(v);
      DiskLinkClose(l);
      return cid;
   }
};

TEST_F(ChainTest, ReadsFallThroughAndWritesLandInTheLeafOnly)
{
   std::string flat = MakeChain();
   std::string baseBefore = filetest::ReadAll(Path("base-flat.tqdk"));
   std::string childBefore = filetest::ReadAll(Path("child-s001.tqdk"));
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   // The list runs from the opened disk down to the base, so a null after three entries means
   // leaf, child and base are all there and nothing follows.
   EXPECT_EQ(h->chain->links->next->next->next, nullptr);
   EXPECT_TRUE(h->chain->complete);
   EXPECT_EQ(ReadWhole(h), flat);

   // The fixed seed repeats the same requests on every run. Lengths of 1 to 24 sectors against
   // grains of 16 give partial grains and writes that cross a grain border, for which the leaf has
   // to take the rest of a new grain from its parents.
   std::mt19937 rng(49);
   std::vector<DiskLibError> results;
   uint32_t async = 0;
   for (int i = 0; i < 400; i++) {
      uint64_t n = 1 + rng() % 24;
      // The modulus keeps at + n at or below kSectors - 1, so each request stays inside the disk
      // and the last sector is not touched.
      uint64_t at = rng() % (kSectors - n);
      std::string data(n * 512, '\0');
      for (char &c : data) {
         // Setting the low bit makes every byte nonzero. A written sector can then not look like a
         // hole when the leaf alone is examined further down.
         c = (char)(rng() | 1);
      }
      flat.replace(at * 512, data.size(), data);
      if (i % 2 == 0) {
         ASSERT_EQ(DiskLib_Write(h, at, n, data.data(), nullptr, nullptr), 0u) << i;
      } else {
         /* The buffer must live until the completion: keep it in flat's
          * copy and wait at once. */
         async++;
         ASSERT_EQ(DiskLib_Write(h, at, n, data.data(), Done, &results),
                   (DiskLibError)DISKLIBERR_ASYNC);
         ASSERT_EQ(DiskLib_Wait(h), 0u);
         // One completion per asynchronous write, already delivered when the wait returns; data
         // goes out of scope at the end of this turn.
         ASSERT_EQ(results.size(), async);
      }
   }
   for (DiskLibError e : results) {
      EXPECT_EQ(e, 0u);
   }
   EXPECT_EQ(ReadWhole(h), flat);
   EXPECT_EQ(DiskLib_Close(h), 0u);

   EXPECT_EQ(filetest::ReadAll(Path("base-flat.tqdk")), baseBefore);
   EXPECT_EQ(filetest::ReadAll(Path("child-s001.tqdk")), childBefore);
   std::string longId;
   uint32_t cid = LeafCID(Path("leaf.tqdk"), &longId);
   // The leaf started as 0000000c, so a different value shows that the writes renewed it. ffffffff
   // must not come out, since in a parentCID it stands for no parent.
   EXPECT_NE(cid, 0xcu);
   EXPECT_NE(cid, 0xffffffffu);
   EXPECT_NE(cid, 0xfffffffeu);
   char tail[9];
   snprintf(tail, sizeof tail, "%08x", cid);
   ASSERT_EQ(longId.size(), 32u);
   // The long ID is 32 hex digits whose last eight repeat the short one: a content ID of 0x1a2b
   // has to end it as "00001a2b".
   EXPECT_EQ(longId.substr(24), tail);

   ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr,
                          &h),
             0u);
   EXPECT_EQ(ReadWhole(h), flat);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   // The reference reader finds every written sector in the leaf.
   ASSERT_EQ(sparsetest::Read(Path("leaf.tqdk"), Path("raw")).rfind("ERROR", 0),
             std::string::npos);
   std::string raw = filetest::ReadAll(Path("raw"));
   for (uint64_t s = 0; s < kSectors; s++) {
      // Sectors the leaf holds may be written data or filler taken from a parent for a partly
      // written grain. Both equal the flattened image, so one comparison covers them.
      if (!ZeroSector(raw, s)) {
         ASSERT_EQ(raw.compare(s * 512, 512, flat, s * 512, 512), 0) << s;
      }
   }

   // Flag 0x200 keeps the content ID through a write.
   ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_KEEP_CID,
                          nullptr, &h),
             0u);
   std::string one(512, 'k');
   EXPECT_EQ(DiskLib_Write(h, 3, 1, one.data(), nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   std::string again;
   EXPECT_EQ(LeafCID(Path("leaf.tqdk"), &again), cid);
   EXPECT_EQ(again, longId);
}

TEST_F(ChainTest, FlagsAndPaths)
{
   MakeChain();
   std::string leaf = Path("leaf.tqdk");
   // Each row gives the raw flags, the expected result and a piece of text that the open has to
   // log.
   struct Case {
      uint32_t flags;
      DiskLibError want;
      const char *line;
   } cases[] = {
      {0x8010, DISKLIBERR_INVAL, "OPEN_DIRECT and OPEN_BUFFERED are mutually exclusive."},
      {0x10, DISKLIBERR_INVAL, "Removing obsolete flag OPEN_BUFFERED."},
      {0x4, DISKLIBERR_INVAL, "OPEN_LOCK required unless OPEN_NOIO!"},
      {0x3000008, DISKLIBERR_INVAL, "Special flags overlap"},
      {0x1000008, DISKLIBERR_INVAL, "Special flags overlap"},
      // The session lock implies OPEN_LOCK; plain files then refuse the
      // object library's session lock.
      {0x400004, DISKLIBERR_UNSUPPORTEDFEATURE, "with flags 0x40000c"},
      {0x2000008, DISKLIBERR_SUCCESS, "Ignoring externally specified OPEN_SPECIAL_FASTUPDATE"},
   };
   for (const Case &c : cases) {
      // Cleared per case, so that the text found was logged by this open and not by an earlier
      // one.
      cap_.lines.clear();
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(leaf.c_str(), c.flags, nullptr, &h), c.want) << std::hex << c.flags;
      EXPECT_NE(Logged().find(c.line), std::string::npos) << std::hex << c.flags;
      // A handle comes back exactly when the open succeeds. It is closed here at once, before the
      // same disk is opened with the next flags.
      EXPECT_EQ(h != nullptr, c.want == DISKLIBERR_SUCCESS);
      if (h != nullptr) {
         EXPECT_EQ(DiskLib_Close(h), 0u);
      }
   }
   DiskHandle h = nullptr;
   std::string full = "fullpath://" + leaf;
   ASSERT_EQ(DiskLib_Open(full.c_str(), DISKLIB_OPEN_NOIO, nullptr, &h), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   // A user@host:path form is handed on whole, not made absolute.
   cap_.lines.clear();
   EXPECT_NE(DiskLib_Open("u@h:path.tqdk", DISKLIB_OPEN_NOIO, nullptr, &h), 0u);
   EXPECT_NE(Logged().find("\"u@h:path.tqdk\""), std::string::npos);
   // Closing a null handle is an error that is reported, not ignored.
   EXPECT_EQ(DiskLib_Close(nullptr), (DiskLibError)DISKLIBERR_INVAL);
}

TEST_F(ChainTest, ChainErrors)
{
   MakeChain();
   // The disk names itself as its parent. Its parentCID does not match its own CID either, yet the
   // expected answer is INVALIDDISK, so the loop is what has to be reported.
   filetest::WriteAll(Path("self.tqdk"),
                      Text("00000001", "00000002", "twoGbMaxExtentSparse",
                           "RW 2048 SPARSE \"child-s001.tqdk\"\n", "self.tqdk"));
   filetest::WriteAll(Path("a.tqdk"), Text("00000001", "00000002", "twoGbMaxExtentSparse",
                                           "RW 2048 SPARSE \"child-s001.tqdk\"\n", "b.tqdk"));
   filetest::WriteAll(Path("b.tqdk"), Text("00000002", "00000001", "twoGbMaxExtentSparse",
                                           "RW 2048 SPARSE \"child-s001.tqdk\"\n", "sub/a.tqdk"));
   // The link "sub" points back at the test directory. The chain a, b, sub/a therefore returns to
   // its first file under another spelling, and comparing path texts alone would not reveal the
   // loop.
   ASSERT_EQ(symlink(dir_.c_str(), Path("sub").c_str()), 0);
   filetest::WriteAll(Path("orphan.tqdk"),
                      Text("00000003", "0000000a", "twoGbMaxExtentSparse",
                           "RW 2048 SPARSE \"child-s001.tqdk\"\n", "missing.tqdk"));
   // The parent file exists, but base.tqdk has content ID 0000000a and not 00000099, so the two do
   // not belong together.
   filetest::WriteAll(Path("stale.tqdk"),
                      Text("00000004", "00000099", "twoGbMaxExtentSparse",
                           "RW 2048 SPARSE \"child-s001.tqdk\"\n", "base.tqdk"));
   // 256 links over one flat base.
   std::string prev = "base.tqdk";
   std::string prevCid = "0000000a";
   for (int i = 0; i < 256; i++) {
      char cid[9];
      // Gives 00000100 for the first disk and 000001ff for the last. Each disk names the one
      // before it by file and by ID, so the depth is the only thing wrong with the longest chain.
      snprintf(cid, sizeof cid, "%08x", 0x100 + i);
      std::string name = "deep" + std::to_string(i) + ".tqdk";
      filetest::WriteAll(Path(name), Text(cid, prevCid.c_str(), "monolithicFlat",
                                          "RW 2048 FLAT \"base-flat.tqdk\" 0\n", prev));
      prev = name;
      prevCid = cid;
   }
   // The depth rows sit on both sides of the limit: deep255 makes 256 disks plus the base, 257
   // links, and is refused, while deep253 makes 255 links and opens. The last row uses a disk that
   // opens with LOCK and PARENT further down, so its added flags are what is refused.
   struct Case {
      std::string name;
      uint32_t flags;
      DiskLibError want;
   } cases[] = {
      {"self.tqdk", DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT, DISKLIBERR_INVALIDDISK},
      {"a.tqdk", DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT, DISKLIBERR_INVALIDDISK},
      {"deep255.tqdk", DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT, DISKLIBERR_TOOMANYREDO},
      {"deep253.tqdk", DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT, DISKLIBERR_SUCCESS},
      {"orphan.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, DISKLIBERR_OPENPARENT},
      {"stale.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, DISKLIBERR_CID_MISMATCH},
      {"child.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_LOCKFORNS |
                        DISKLIB_OPEN_RDONLY,
       DISKLIBERR_INVAL},
   };
   for (const Case &c : cases) {
      DiskHandle h = nullptr;
      DiskLibError err = DiskLib_Open(Path(c.name).c_str(), c.flags, nullptr, &h);
      // Just the code part of the error is compared.
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), c.want) << c.name;
      if (h != nullptr) {
         EXPECT_EQ(DiskLib_Close(h), 0u);
      }
   }
   // Nothing stays locked: the chain opens writable afterwards.
   DiskHandle h = nullptr;
   // A failed open has to release the locks it took on links already opened, or this writable open
   // of the same files would be refused.
   ASSERT_EQ(DiskLib_Open(Path("child.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);

   // Without OPEN_PARENT: a partial chain whose holes read zeros; a write
   // that would pad a grain from the unopened parent is refused.
   ASSERT_EQ(DiskLib_Open(Path("child.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   EXPECT_FALSE(h->chain->complete);
   std::string sector(512, 'x');
   // Sector 16 is the start of grain 1, which the child does not hold. The base has data there,
   // but the parent was not opened, so the hole reads as zeros.
   ASSERT_EQ(DiskLib_Read(h, 16, 1, &sector[0], nullptr, nullptr), 0u);
   EXPECT_EQ(sector, std::string(512, '\0'));
   std::string childBefore = filetest::ReadAll(Path("child-s001.tqdk"));
   // One sector of grain 1, sectors 16 to 31, would need the other 15 from the parent. Storing
   // zeros for them would hide the parent's data for good, hence the error and the unchanged file.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Write(h, 17, 1, sector.data(), nullptr, nullptr)),
             (uint32_t)DISKLIBERR_PARTIALCHAIN);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("child-s001.tqdk")), childBefore);
}

TEST_F(ChainTest, ZerosMaskParentsAndHolesStayHoles)
{
   std::string flat = MakeChain();
   std::string baseBefore = filetest::ReadAll(Path("base-flat.tqdk"));
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("child.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   std::string zeros(32 * 512, '\0');
   // Grains 2 and 3 are holes in the child while the base has data there. The zeros must be
   // recorded in the child; dropping them as nothing to store would let the old base data show
   // through.
   ASSERT_EQ(DiskLib_Write(h, 32, 32, zeros.data(), nullptr, nullptr), 0u);
   std::string back(32 * 512, 'x');
   ASSERT_EQ(DiskLib_Read(h, 32, 32, &back[0], nullptr, nullptr), 0u);
   EXPECT_EQ(back, zeros);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("base-flat.tqdk")), baseBefore);

   // A zero grain of the child reads as zeros over the parent's data.
   ASSERT_TRUE(sparsetest::Make(
      "{\"capacity\": 2048, \"grainSize\": 16, \"magicGTE\": true, \"descriptorSize\": 0, "
      "\"grains\": [[2, \"zero\"]]}",
      Path("child-s001.tqdk")));
   ASSERT_EQ(DiskLib_Open(Path("child.tqdk").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr,
                          &h),
             0u);
   // The read covers two grains: grain 1 is absent from the new child file and comes from the
   // base, and grain 2 is marked zero and hides the base.
   ASSERT_EQ(DiskLib_Read(h, 16, 32, &back[0], nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(back.substr(0, 16 * 512), baseBefore.substr(16 * 512, 16 * 512));
   EXPECT_EQ(back.substr(16 * 512, 16 * 512), std::string(16 * 512, '\0'));

   // Zeros into a hole of a parent-less sparse disk write nothing.
   ASSERT_TRUE(sparsetest::Make(
      Json("[1, 3]", Text("00000001", "ffffffff", "monolithicSparse",
                          "RW 2048 SPARSE \"alone.tqdk\"\n")),
      Path("alone.tqdk")));
   // KEEP_CID below leaves the content ID alone, so growth of the file could only come from the
   // data written.
   std::string before = filetest::ReadAll(Path("alone.tqdk"));
   ASSERT_EQ(DiskLib_Open(Path("alone.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_KEEP_CID,
                          nullptr, &h),
             0u);
   // Sectors 512 to 543 are grains 32 and 33, holes with nothing beneath them. They read as zeros
   // already, so allocating them would only make the file larger.
   ASSERT_EQ(DiskLib_Write(h, 512, 32, zeros.data(), nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("alone.tqdk")).size(), before.size());
}

TEST_F(ChainTest, TransferEdges)
{
   MakeChain();
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   std::string leafBefore = filetest::ReadAll(Path("leaf.tqdk"));
   std::vector<DiskLibError> results;
   std::string buf(1024, 'b');
   // A write of no sectors succeeds.
   EXPECT_EQ(DiskLib_Write(h, 0, 0, buf.data(), nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Read(h, 0, 1, nullptr, nullptr, nullptr), (DiskLibError)DISKLIBERR_INVAL);
   // The same bad argument arrives in two ways. Without a callback the error is the return value;
   // with one the call returns ASYNC and the error goes to the callback. No wait comes before the
   // size check, so the callback has run by the time the call returns.
   EXPECT_EQ(DiskLib_Read(h, 0, 1, nullptr, Done, &results), (DiskLibError)DISKLIBERR_ASYNC);
   ASSERT_EQ(results.size(), 1u);
   EXPECT_EQ(results[0], (DiskLibError)DISKLIBERR_INVAL);
   // Sector 2047 is the last one: two sectors from there run past the end, one still fits.
   EXPECT_EQ(DiskLib_Read(h, kSectors - 1, 2, &buf[0], nullptr, nullptr),
             (DiskLibError)DISKLIBERR_OUTOFRANGE);
   EXPECT_EQ(DiskLib_Read(h, kSectors - 1, 1, &buf[0], nullptr, nullptr), 0u);
   // 2^56 sectors are 2^65 bytes, which does not fit in 64 bits. The request is refused as invalid
   // before it can be judged by range, where a wrapped size might look small.
   EXPECT_EQ(DiskLib_Read(h, 0, 1ull << 56, &buf[0], nullptr, nullptr),
             (DiskLibError)DISKLIBERR_INVAL);
   // Sync works synchronously only and refuses a completion callback.
   EXPECT_EQ(DiskLib_Sync(h, Done, &results), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Sync(h, nullptr, nullptr), 0u);
   // A disk without a GPT has no backup header to move: nothing is written.
   bool changed = true;
   EXPECT_EQ(DiskLib_UpdateGptHeader(nullptr, &changed), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_UpdateGptHeader(h, &changed), 0u);
   EXPECT_FALSE(changed);
   // Closing without a successful write must leave the leaf byte for byte as it was; a renewed
   // content ID would show up in the comparison that follows.
   EXPECT_EQ(DiskLib_Close(h), 0u);
   // Nothing was written: no new content ID either.
   EXPECT_EQ(filetest::ReadAll(Path("leaf.tqdk")), leafBefore);
}

// A read-only extent refuses its piece of a write and everything after it;
// reads of it proceed.
TEST_F(ChainTest, AReadOnlyExtentRefusesWritesFromItsPieceOn)
{
   filetest::WriteAll(Path("p-1.tqdk"), std::string(16 * 512, 'a'));
   filetest::WriteAll(Path("p-2.tqdk"), std::string(16 * 512, 'b'));
   filetest::WriteAll(Path("p-3.tqdk"), std::string(16 * 512, 'c'));
   // Three flat extents of 16 sectors each: p-1 covers sectors 0 to 15, the read-only p-2 covers
   // 16 to 31 and p-3 covers 32 to 47.
   filetest::WriteAll(Path("p.tqdk"),
                      Text("00000001", "ffffffff", "twoGbMaxExtentFlat",
                           "RW 16 FLAT \"p-1.tqdk\" 0\nRDONLY 16 FLAT \"p-2.tqdk\" 0\n"
                           "RW 16 FLAT \"p-3.tqdk\" 0\n"));
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   std::string data(40 * 512, 'w');
   // The write covers sectors 4 to 43 and splits into 12, 16 and 12 sectors. The first piece is
   // stored, the second is refused, and the third is not attempted. An error here thus does not
   // mean that nothing was written.
   EXPECT_EQ(DiskLib_Write(h, 4, 40, data.data(), nullptr, nullptr),
             (DiskLibError)DISKLIBERR_PERMISSIONS);
   // Lies wholly in p-3, at its sectors 8 and 9. It shows that the disk still takes writes after
   // the refusal.
   EXPECT_EQ(DiskLib_Write(h, 40, 2, data.data(), nullptr, nullptr), 0u);
   std::string back(48 * 512, 'x');
   EXPECT_EQ(DiskLib_Read(h, 0, 48, &back[0], nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(back.substr(0, 4 * 512), std::string(4 * 512, 'a'));
   EXPECT_EQ(back.substr(4 * 512, 12 * 512), std::string(12 * 512, 'w'));
   EXPECT_EQ(back.substr(16 * 512, 16 * 512), std::string(16 * 512, 'b'));
   // Disk sectors 32 to 39 still hold 'c'. The first write would have covered them, so this proves
   // that it stopped at the read-only piece.
   EXPECT_EQ(filetest::ReadAll(Path("p-3.tqdk")),
             std::string(8 * 512, 'c') + std::string(2 * 512, 'w') + std::string(6 * 512, 'c'));
}

// State shared by the two copy callbacks. It has to outlive the copy, since the library holds a
// pointer to it until the completion. The initial error is ASYNC, so a copy that does not finish
// cannot be taken for a success.
struct CopyWait {
   bool done = false;
   DiskLibError err = DISKLIBERR_ASYNC;
   uint32_t reports = 0;
   uint32_t stopAfter = 0;   /* 0: never ask to stop */
};

// The check comes before the flag is set, so that a second completion of the same copy fails the
// test.
void CopyFinished(void *data, DiskLibError err)
{
   CopyWait *w = static_cast<CopyWait *>(data);
   EXPECT_FALSE(w->done);
   w->done = true;
   w->err = err;
}

// Returning false asks the copy to stop. With stopAfter = 2 the first report returns true (1 < 2)
// and the second returns false (2 < 2 does not hold).
bool CopyProgress(void *data, uint64_t, uint64_t)
{
   CopyWait *w = static_cast<CopyWait *>(data);
   w->reports++;
   return w->stopAfter == 0 || w->reports < w->stopAfter;
}

// Counts the grains with at least one nonzero byte, which is the number a sparse copy should
// allocate. It expects a full image of kBytes.
uint32_t NonZeroGrains(const std::string &disk)
{
   uint32_t n = 0;
   for (uint64_t g = 0; g < kSectors / 16; g++) {
      if (disk.compare(g * 16 * 512, 16 * 512, std::string(16 * 512, '\0')) != 0) {
         n++;
      }
   }
   return n;
}

// Adds to the chain fixture what a copy needs: an empty destination, and a loop that runs the copy
// to its completion.
class ChainCopyTest : public ChainTest {
protected:
   /* An empty parent-less sparse disk to copy into. */
   void MakeDestination(const std::string &name)
   {
      // A fatal assertion in a helper returns from the helper alone. The calling test goes on and
      // fails at its own open of the disk.
      ASSERT_TRUE(sparsetest::Make(
         Json("", Text("00000001", "ffffffff", "monolithicSparse",
                       "RW 2048 SPARSE \"" + name + "\"\n")),
         Path(name)));
   }

   DiskLibError Copy(DiskHandle from, DiskHandle to, CopyWait *w, bool wholeDisk)
   {
      // Works on the chains owned by the two handles, so both must stay open until the completion
      // has run. The returned value is the start result; the outcome is in w->err.
      DiskLibError err = DiskChainCopy(from->chain, to->chain, CopyProgress, w, CopyFinished, w,
                                       wholeDisk);
      // Waits on both disks in turn, because finishing a read on one side can give rise to a write
      // on the other. The limit of 1000 turns ends the loop if the copy makes no progress, and the
      // check after it then fails.
      for (int turn = 0; !w->done && turn < 1000; turn++) {
         DiskLib_Wait(from);
         DiskLib_Wait(to);
      }
      EXPECT_TRUE(w->done);
      return err;
   }
};

TEST_F(ChainCopyTest, AWholeDiskCopyFlattensAndAllocatesOnlyDataGrains)
{
   // Only the first 1024 sectors of the base hold data, so grains 0 to 63 are nonzero and just
   // grains 70 and 100, from the child and the leaf, can add to them. The rest must stay holes in
   // the destination.
   std::string flat = MakeChain(1024);
   DiskHandle src = nullptr, dst = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr,
                          &src),
             0u);
   MakeDestination("dest.tqdk");
   ASSERT_EQ(DiskLib_Open(Path("dest.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &dst), 0u);
   CopyWait w;
   EXPECT_EQ(Copy(src, dst, &w, true), (DiskLibError)DISKLIBERR_ASYNC);
   EXPECT_EQ(w.err, 0u);
   EXPECT_GT(w.reports, 0u);
   EXPECT_EQ(DiskLib_Close(dst), 0u);
   EXPECT_EQ(DiskLib_Close(src), 0u);

   ASSERT_EQ(sparsetest::Read(Path("dest.tqdk"), Path("raw")).rfind("ERROR", 0),
             std::string::npos);
   // The destination has no parent, so reading it alone has to give the whole flattened content.
   EXPECT_EQ(filetest::ReadAll(Path("raw")), flat);
   // The last argument is an expression the reference evaluates on the parsed disk, here its
   // number of grains. Content alone would not show zero grains that were needlessly allocated.
   EXPECT_EQ(sparsetest::Read(Path("dest.tqdk"), Path("raw"), false, "len(d[\"grains\"])"),
             std::to_string(NonZeroGrains(flat)));
}

TEST_F(ChainCopyTest, WithoutWholeDiskOnlyTheLeafsGrainsAreCopied)
{
   MakeChain();
   DiskHandle src = nullptr, dst = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr,
                          &src),
             0u);
   MakeDestination("dest.tqdk");
   ASSERT_EQ(DiskLib_Open(Path("dest.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &dst), 0u);
   CopyWait w;
   Copy(src, dst, &w, false);
   EXPECT_EQ(w.err, 0u);
   EXPECT_EQ(DiskLib_Close(dst), 0u);
   EXPECT_EQ(DiskLib_Close(src), 0u);
   ASSERT_EQ(sparsetest::Read(Path("leaf.tqdk"), Path("leafRaw")).rfind("ERROR", 0),
             std::string::npos);
   ASSERT_EQ(sparsetest::Read(Path("dest.tqdk"), Path("raw")).rfind("ERROR", 0),
             std::string::npos);
   // Without the whole-disk flag the result matches the leaf read by itself, with grains 5 and 100
   // and zeros elsewhere. Data that the source chain would take from its parents is left out.
   EXPECT_EQ(filetest::ReadAll(Path("raw")), filetest::ReadAll(Path("leafRaw")));
}

TEST_F(ChainCopyTest, AProgressCallbackThatAsksToStopCancels)
{
   MakeChain();
   // At 16 sectors a chunk the disk makes 128 chunks, which leaves room for a second progress
   // report before the copy is done. The options are not tied to a handle.
   DiskLib_GetOptions()->chunkSectors = 16;
   DiskHandle src = nullptr, dst = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr,
                          &src),
             0u);
   MakeDestination("dest.tqdk");
   ASSERT_EQ(DiskLib_Open(Path("dest.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &dst), 0u);
   CopyWait w;
   w.stopAfter = 2;
   Copy(src, dst, &w, true);
   // Cancelling still runs the completion callback, with CANCELLED as the outcome. Copy() relies
   // on that, as it waits for the done flag.
   EXPECT_EQ(DISKLIB_ERROR_CODE(w.err), (uint32_t)DISKLIBERR_CANCELLED);
   EXPECT_EQ(DiskLib_Close(dst), 0u);
   EXPECT_EQ(DiskLib_Close(src), 0u);
}

/* Whatever the window, a copy of more data than it holds has no more bytes
 * in flight than the window, makes a handful of buffers and copies every
 * byte. */
TEST_F(ChainCopyTest, ACopyKeepsItsPiecesInFlightWithinTheWindow)
{
   struct Case {
      uint64_t window;
      uint64_t limit;   /* the peak allowed */
   };
   // The windows are in bytes: 4096 is half a grain, so grains must be copied in parts, and 32768
   // is four grains. A setting of 0 selects the default, whose peak may go up to 16 MiB.
   const Case cases[] = {{4096, 4096}, {32768, 32768}, {0, 16ull << 20}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.window);
      std::string flat = MakeChain(1024);
      DiskChainSetCopyWindow(c.window);
      DiskHandle src = nullptr, dst = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(),
                             DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY,
                             nullptr, &src),
                0u);
      MakeDestination("dest.tqdk");
      ASSERT_EQ(DiskLib_Open(Path("dest.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &dst), 0u);
      CopyWait w;
      EXPECT_EQ(Copy(src, dst, &w, true), (DiskLibError)DISKLIBERR_ASYNC);
      // The window is a setting outside any chain, so it is put back right after the copy and does
      // not carry over into other tests.
      DiskChainSetCopyWindow(0);
      EXPECT_EQ(w.err, 0u);
      uint64_t peak = 0, buffers = 0;
      // Reports on the most recent copy, so it has to be read before another one starts. The peak
      // must be above zero, otherwise the upper bound would hold without anything having been
      // measured.
      DiskChainCopyLastStats(&peak, &buffers);
      EXPECT_GT(peak, 0u);
      EXPECT_LE(peak, c.limit);
      EXPECT_LE(buffers, 4u);
      EXPECT_EQ(DiskLib_Close(dst), 0u);
      EXPECT_EQ(DiskLib_Close(src), 0u);
      ASSERT_EQ(sparsetest::Read(Path("dest.tqdk"), Path("raw")).rfind("ERROR", 0),
                std::string::npos);
      EXPECT_EQ(filetest::ReadAll(Path("raw")), flat);
      EXPECT_EQ(sparsetest::Read(Path("dest.tqdk"), Path("raw"), false, "len(d[\"grains\"])"),
                std::to_string(NonZeroGrains(flat)));
      // The next turn makes a new destination under the same name and must start from an empty
      // disk.
      unlink(Path("dest.tqdk").c_str());
   }
}

/* Chains opened directly, with no handle in their private area. */
DiskChain *OpenChain(const std::string &path, uint32_t flags)
{
   // Zeroed, so everything but the path and the flags stays unset. The path is borrowed from the
   // caller's string, which lives through the call. If the open fails, the caller gets null and a
   // failed expectation.
   DiskLibOpenParams p = {};
   p.path = path.c_str();
   p.openFlags = flags;
   DiskChain *c = nullptr;
   EXPECT_EQ(DiskChainOpen(&p, 0, &c), 0u) << path;
   return c;
}

TEST_F(ChainTest, AttachJoinsAPartialChainOntoItsParent)
{
   MakeChain();
   filetest::WriteAll(Path("stale.tqdk"),
                      Text("00000004", "00000099", "twoGbMaxExtentSparse",
                           "RW 2048 SPARSE \"child-s001.tqdk\"\n", "base.tqdk"));
   DiskChain *base = OpenChain(Path("base.tqdk"), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
   DiskChain *stale = OpenChain(Path("stale.tqdk"), DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(base, nullptr);
   ASSERT_NE(stale, nullptr);
   // The stale disk expects parent 00000099 while the base is 0000000a. A refused attach leaves
   // both chains as they were, and each still belongs to the caller: stale is closed below and
   // base is used again.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskChainAttach(base, stale)),
             (uint32_t)DISKLIBERR_CID_MISMATCH);
   EXPECT_EQ(base->links->next, nullptr);
   EXPECT_FALSE(stale->complete);
   EXPECT_EQ(DiskChainClose(stale), 0u);

   DiskChain *child = OpenChain(Path("child.tqdk"), DISKLIB_OPEN_LOCK);
   ASSERT_NE(child, nullptr);
   EXPECT_FALSE(child->complete);
   // Saved before the attach, because the base chain object must not be used once it has been
   // joined to the child.
   DiskLink *baseLink = base->links->link;
   ASSERT_EQ(DiskChainAttach(base, child), 0u);
   EXPECT_TRUE(child->complete);
   ASSERT_NE(child->links->next, nullptr);
   // The link object itself moves over instead of being opened again. Its entry has to point back
   // to the child's entry and name the child as its chain, since the child now owns it.
   EXPECT_EQ(child->links->next->link, baseLink);
   EXPECT_EQ(child->links->next->previous, child->links);
   EXPECT_EQ(child->links->next->chain, child);
   ChainInfo *info = nullptr;
   ASSERT_EQ(DiskChainGetInfo(child, &info), 0u);
   EXPECT_EQ(info->numLinks, 2);
   DiskChainFreeInfo(info);
   // Closes both links. The base chain was taken over by the attach, so it gets no close of its
   // own.
   EXPECT_EQ(DiskChainClose(child), 0u);
}

TEST_F(ChainTest, UpdateContentIDRenewsTheLeafAndResetsTheResumePoint)
{
   ASSERT_TRUE(sparsetest::Make(
      Json("[1, 3]", Text("00000001", "ffffffff", "monolithicSparse",
                          "RW 2048 SPARSE \"alone.tqdk\"\n")),
      Path("alone.tqdk")));
   DiskChain *c = OpenChain(Path("alone.tqdk"), DISKLIB_OPEN_LOCK);
   ASSERT_NE(c, nullptr);
   // Sets a resume point, so that the zero found after the update is known to be a reset.
   ASSERT_EQ(DiskChainDBSet(c, "resumeConsolidateSector", "4096", true, false), 0u);
   ASSERT_EQ(DiskChainUpdateContentID(c, 0x1234), 0u);
   EXPECT_EQ(c->links->link->resumeConsolidateSector, 0u);
   // An ID of 0 asks for a freshly generated one, so the file must end up with neither 0x1234 nor
   // one of the two excluded values.
   ASSERT_EQ(DiskChainUpdateContentID(c, 0), 0u);
   EXPECT_EQ(DiskChainClose(c), 0u);
   std::string longId;
   uint32_t cid = LeafCID(Path("alone.tqdk"), &longId);
   EXPECT_NE(cid, 0x1234u);
   EXPECT_NE(cid, 0xffffffffu);
   EXPECT_NE(cid, 0xfffffffeu);
   char tail[9];
   snprintf(tail, sizeof tail, "%08x", cid);
   ASSERT_EQ(longId.size(), 32u);
   EXPECT_EQ(longId.substr(24), tail);
   DiskLibOpenParams p = {};
   std::string path = Path("alone.tqdk");
   p.path = path.c_str();
   p.openFlags = DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY;
   DiskLink *l = nullptr;
   ASSERT_EQ(DiskLinkOpen(&p, 0, nullptr, &l), 0u);
   char *resume = nullptr;
   EXPECT_EQ(DiskLinkDDBGet(l, "resumeConsolidateSector", &resume), 0u);
   // Read back from the file after the close: the entry is still present with the value 0, so the
   // reset reached the disk and not just the open link.
   EXPECT_STREQ(resume, "0");
   free(resume);
   DiskLinkClose(l);
}

TEST_F(ChainTest, UnmapRefusesOrCompletesOnce)
{
   MakeChain();
   std::vector<DiskLibError> results;
   DiskChain *ro = OpenChain(Path("leaf.tqdk"), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(ro, nullptr);
   // The rule for this call: an immediate error means the callback is not run, and ASYNC means it
   // runs exactly once. A read-only chain gives the immediate kind.
   EXPECT_EQ(DiskChainUnmap(ro, 0, 16, nullptr, nullptr, Done, &results),
             (DiskLibError)DISKLIBERR_RDONLY);
   EXPECT_TRUE(results.empty());
   EXPECT_EQ(DiskChainClose(ro), 0u);

   DiskChain *c = OpenChain(Path("leaf.tqdk"), DISKLIB_OPEN_LOCK);
   ASSERT_NE(c, nullptr);
   // An empty range is valid and completes with success through the callback, which has already
   // run when the call returns.
   EXPECT_EQ(DiskChainUnmap(c, 0, 0, nullptr, nullptr, Done, &results),
             (DiskLibError)DISKLIBERR_ASYNC);
   ASSERT_EQ(results.size(), 1u);
   EXPECT_EQ(results[0], 0u);
   // Starts 8 sectors before the end and asks for 16, so it runs 8 past it. The refusal is
   // immediate and the number of completions stays at one.
   EXPECT_EQ(DiskChainUnmap(c, kSectors - 8, 16, nullptr, nullptr, Done, &results),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(results.size(), 1u);
   // The sparse format has no unmap: the refusal arrives once, through the
   // completion.
   EXPECT_EQ(DiskChainUnmap(c, 0, 64, nullptr, nullptr, Done, &results),
             (DiskLibError)DISKLIBERR_ASYNC);
   ASSERT_EQ(results.size(), 2u);
   EXPECT_EQ(DISKLIB_ERROR_CODE(results[1]), (uint32_t)DISKLIBERR_NOTSUPPORTED);
   // Starts at -1, so that the 0 below must come from the call.
   int32_t percent = -1;
   EXPECT_EQ(DiskChainGetFragmentation(c, &percent), 0u);
   EXPECT_EQ(percent, 0);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskChainGetBlockSizes(c, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_UNSUPPORTEDFEATURE);
   // The leaf was opened without its parents, so this chain has a single link, index 0, and index
   // 3 names none.
   EXPECT_EQ(DiskChainSetTrackFileName(c, 3, "x.tqtk"), (DiskLibError)DISKLIBERR_INVAL);
   // The link itself records the name, by its last component.
   EXPECT_EQ(DiskChainSetTrackFileName(c, 0, ".."), (DiskLibError)DISKLIBERR_INVAL);
   // The directory part is dropped and "x.tqtk" is what gets recorded. A name whose last component
   // is "..", as just above, cannot serve as a file name and is refused.
   EXPECT_EQ(DiskChainSetTrackFileName(c, 0, "/elsewhere/x.tqtk"), 0u);
   EXPECT_STREQ(c->links->link->descriptor->changeTrackPath, "x.tqtk");
   EXPECT_EQ(DiskChainClose(c), 0u);
}

uint32_t CountLines(const std::vector<logtest::Line> &lines, const std::string &part)
{
   uint32_t n = 0;
   for (const logtest::Line &l : lines) {
      // Adds one for a line that contains the text, however often the text occurs in it.
      n += l.text.find(part) != std::string::npos;
   }
   return n;
}

TEST_F(ChainTest, TraceLevelsLogTheTransferTheChecksumsAndTheSectors)
{
   MakeChain();
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   std::string one(512, 'q');
   // The levels add up: 1 logs one trace line per write and 2 logs two, 3 adds one checksum line
   // and 4 a second, and 5 adds the hex dump. A 512-byte sector at 16 bytes a line makes 32 dump
   // lines.
   struct Case {
      int32_t level;
      uint32_t trace, checksum, hex;
   } cases[] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 2, 0, 0}, {3, 2, 1, 0}, {4, 2, 2, 0},
                {5, 2, 2, 32}};
   for (const Case &c : cases) {
      DiskLib_GetOptions()->traceLevel = c.level;
      cap_.lines.clear();
      ASSERT_EQ(DiskLib_Write(h, 7, 1, one.data(), nullptr, nullptr), 0u);
      EXPECT_EQ(CountLines(cap_.lines, "DISKLIB-LIB   : TRACE: "), c.trace) << c.level;
      EXPECT_EQ(CountLines(cap_.lines, "DISKLIB-LIB   : CHECKSUM: "), c.checksum) << c.level;
      // The letter q is byte 0x71, so each dump line of this sector looks the same and can be
      // counted by one text.
      EXPECT_EQ(CountLines(cap_.lines, "71 71 71 71 71 71 71 71 71 71 71 71 71 71 71 71 "
                                       "qqqqqqqqqqqqqqqq"),
                c.hex)
         << c.level;
   }
   // The trace level lives in the options and not in the handle, so it would otherwise stay in
   // force after the close.
   DiskLib_GetOptions()->traceLevel = 0;
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

// One per request: the number of completions and the last failure seen.
struct Counted {
   uint32_t calls = 0;
   DiskLibError err = 0;
};

void CountDone(void *data, DiskLibError err)
{
   Counted *c = static_cast<Counted *>(data);
   c->calls++;
   // A success does not overwrite the field, so a failure stays visible even if another completion
   // follows.
   if (DISKLIB_FAILED(err)) {
      c->err = err;
   }
}

TEST_F(ChainTest, TenThousandAsynchronousRequestsCompleteOnceEach)
{
   MakeChain();
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   Log_SetModuleLevel(LOG_MODULE_DISKLIB, DISKLIB_LOG_INFO);
   constexpr uint32_t kRequests = 10000;
   // Both vectors get their full size up front. The library holds pointers into them while
   // requests are in flight, and growing a vector would move its elements.
   std::vector<Counted> done(kRequests);
   std::vector<std::string> buffers(kRequests);
   std::mt19937 rng(10000);
   for (uint32_t i = 0; i < kRequests; i++) {
      uint64_t n = 1 + rng() % 8;
      uint64_t at = rng() % (kSectors - n);
      buffers[i].assign(n * 512, (char)('a' + i % 26));
      // Requests may overlap one another, so the test checks how they complete and not what the
      // reads return.
      DiskLibError err = rng() % 2 == 0 ? DiskLib_Write(h, at, n, buffers[i].data(), CountDone,
                                                        &done[i])
                                        : DiskLib_Read(h, at, n, &buffers[i][0], CountDone,
                                                       &done[i]);
      ASSERT_EQ(err, (DiskLibError)DISKLIBERR_ASYNC) << i;
      // Waits after every 500 requests, first at i = 499 and last at i = 9999, so at most 500 are
      // outstanding at a time.
      if (i % 500 == 499) {
         ASSERT_EQ(DiskLib_Wait(h), 0u);
      }
   }
   ASSERT_EQ(DiskLib_Wait(h), 0u);
   for (uint32_t i = 0; i < kRequests; i++) {
      ASSERT_EQ(done[i].calls, 1u) << i;
      ASSERT_EQ(done[i].err, 0u) << i;
   }
   EXPECT_EQ(h->inFlight, 0u);
   // The handle counts a request once, even when it crosses a grain border or is served by more
   // than one link.
   EXPECT_EQ(h->numIOs, kRequests);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(sparsetest::Read(Path("leaf.tqdk"), Path("raw")).rfind("ERROR", 0),
             std::string::npos);
}

TEST_F(ChainTest, TheNumbersLineComesEveryFiftyThousandTransfers)
{
   MakeChain();
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("base.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                          nullptr, &h),
             0u);
   Log_SetModuleLevel(LOG_MODULE_DISKLIB, DISKLIB_LOG_INFO);
   cap_.lines.clear();
   char sector[512];
   for (uint32_t i = 0; i < 100000; i++) {
      // The sector number wraps at 2048, so 100000 one-sector reads stay inside the disk.
      ASSERT_EQ(DiskLib_Read(h, i % kSectors, 1, sector, nullptr, nullptr), 0u);
   }
   EXPECT_EQ(CountLines(cap_.lines, "numIOs = 50000 numMergedIOs = 0 numSplitIOs = 0"), 1u);
   // The trailing space keeps a longer number that begins with the same digits from matching.
   EXPECT_EQ(CountLines(cap_.lines, "numIOs = 100000 "), 1u);
   // Two lines in all, so nothing is logged between the two marks.
   EXPECT_EQ(CountLines(cap_.lines, "numIOs = "), 2u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

/* A tracker that keeps what it is told. */
struct FakeTracker {
   // The handle is given just the address of this object, and the operations are found through it,
   // so this pointer has to stay the first member.
   const DiskLibChangeTrackerOps *ops;
   std::vector<std::pair<uint64_t, uint64_t>> ranges;
   uint32_t flushes = 0;
   uint32_t shutdownMode = 0;
};

// The functions are matched by position: record a written range, flush, shut down. Each receives
// the tracker's own address.
const DiskLibChangeTrackerOps kFakeTrackerOps = {
   [](void *t, uint64_t start, uint64_t n) {
      static_cast<FakeTracker *>(t)->ranges.push_back({start, n});
   },
   [](void *t) { static_cast<FakeTracker *>(t)->flushes++; },
   [](void *t, uint32_t mode) -> uint32_t {
      static_cast<FakeTracker *>(t)->shutdownMode = mode;
      return 0;
   },
};

TEST_F(ChainTest, TheChangeTrackerHearsOfEveryWriteThatMayHaveChangedTheDisk)
{
   MakeChain();
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   FakeTracker t;
   t.ops = &kFakeTrackerOps;
   // The tracker is a local object that the handle uses until the close, so it must outlive the
   // handle.
   h->changeTracker = &t;
   std::string data(4 * 512, 'c');
   EXPECT_EQ(DiskLib_Write(h, 10, 4, data.data(), nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Read(h, 10, 4, &data[0], nullptr, nullptr), 0u);
   // Starts two sectors before the end and is refused as a whole. Nothing can have changed, so the
   // tracker is not told, and neither is it told of the read above.
   EXPECT_EQ(DiskLib_Write(h, kSectors - 2, 4, data.data(), nullptr, nullptr),
             (DiskLibError)DISKLIBERR_OUTOFRANGE);
   EXPECT_EQ(DiskLib_Wait(h), 0u);
   ASSERT_EQ(t.ranges.size(), 1u);
   EXPECT_EQ(t.ranges[0], (std::pair<uint64_t, uint64_t>{10, 4}));
   EXPECT_GE(t.flushes, 1u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   // The close shuts the tracker down with mode 1, the value the fake keeps.
   EXPECT_EQ(t.shutdownMode, 1u);

   // A disk whose descriptor names a missing tracking file: a read-only
   // open keeps it missing (queries refused), a writable one starts it anew.
   std::string text = filetest::ReadAll(Path("child.tqdk"));
   // Inserted at the newline that ends the header part, so the new entry is a full line of its own
   // before the extent section.
   text.insert(text.find("\n# Extent description"), "changeTrackPath=\"child-ctk.tqtk\"\n");
   filetest::WriteAll(Path("child.tqdk"), text);
   ASSERT_EQ(DiskLib_Open(Path("child.tqdk").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr,
                          &h),
             0u);
   // A tracker is attached even though its file is absent; the read-only open must not create that
   // file, which is checked after the close.
   EXPECT_NE(h->changeTracker, nullptr);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_FALSE(filetest::Exists(Path("child-ctk.tqtk")));
   ASSERT_EQ(DiskLib_Open(Path("child.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   EXPECT_NE(h->changeTracker, nullptr);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_TRUE(filetest::Exists(Path("child-ctk.tqtk")));
}

// Escapes newlines and quotes for a JSON string, as Json() does, for requests that are put
// together by hand.
std::string Quote(const std::string &text)
{
   std::string quoted;
   for (char ch : text) {
      if (ch == '\n') {
         quoted += "\\n";
      } else {
         quoted += ch == '"' ? "\\\"" : std::string(1, ch);
      }
   }
   return quoted;
}

// A base of two COWD members under a sparse child: reads are the
// flattening of what the reference finds in each file.
TEST_F(ChainTest, ACowdBaseOfTwoMembersReadsThroughAChild)
{
   // Two members of 4096 sectors form one disk of 8192. The generation 77 is 0x4d, which is the
   // parentCID the child names below. The child's hint gives just the first member, so the second
   // has to be found from it.
   ASSERT_TRUE(sparsetest::Make(
      "{\"kind\": \"cowd\", \"capacity\": 4096, \"grains\": [[0, 1], [100, 2]], \"cowd\": "
      "{\"numDisks\": 2, \"diskNum\": 0, \"totalCapacity\": 8192, \"singleCOWDiskSize\": 4096, "
      "\"generation\": 77}}",
      Path("c.tqdk")));
   ASSERT_TRUE(sparsetest::Make(
      "{\"kind\": \"cowd\", \"capacity\": 4096, \"grains\": [[3, 3], [255, 4]], \"cowd\": "
      "{\"numDisks\": 2, \"diskNum\": 1, \"totalCapacity\": 8192, \"singleCOWDiskSize\": 4096, "
      "\"generation\": 77}}",
      Path("c-02.tqdk")));
   ASSERT_TRUE(sparsetest::Make("{\"capacity\": 8192, \"grainSize\": 16, \"descriptorSize\": 0, "
                                "\"grains\": [[1, 9], [300, 8]]}",
                                Path("k-s001.tqdk")));
   filetest::WriteAll(Path("k.tqdk"), Text("00000005", "0000004d", "twoGbMaxExtentSparse",
                                           "RW 8192 SPARSE \"k-s001.tqdk\"\n", "c.tqdk"));
   std::string flat;
   // The members follow each other in disk order, so the second one's sector 0 is disk sector
   // 4096.
   for (const char *name : {"c.tqdk", "c-02.tqdk"}) {
      ASSERT_EQ(sparsetest::Read(Path(name), Path("raw")).rfind("ERROR", 0), std::string::npos);
      flat += filetest::ReadAll(Path("raw"));
   }
   ASSERT_EQ(flat.size(), 8192u * 512);
   ASSERT_EQ(sparsetest::Read(Path("k-s001.tqdk"), Path("raw")).rfind("ERROR", 0),
             std::string::npos);
   std::string raw = filetest::ReadAll(Path("raw"));
   for (uint64_t sct = 0; sct < 8192; sct++) {
      if (!ZeroSector(raw, sct)) {
         flat.replace(sct * 512, 512, raw, sct * 512, 512);
      }
   }
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("k.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   EXPECT_TRUE(h->chain->complete);
   std::string got(flat.size(), 'x');
   ASSERT_EQ(DiskLib_Read(h, 0, 8192, &got[0], nullptr, nullptr), 0u);
   // Compared with == inside EXPECT_TRUE, so that a failure does not print two images of 4 MiB.
   EXPECT_TRUE(got == flat);
   std::string before = filetest::ReadAll(Path("c-02.tqdk"));
   std::string put(8 * 512, 'p');
   // Sector 4136 is the middle of the child's grain 258, so the child must fill the first half
   // from the second member. The new data lands in the child and that member keeps its bytes.
   ASSERT_EQ(DiskLib_Write(h, 4096 + 40, 8, put.data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Read(h, 4096 + 40, 8, &put[0], nullptr, nullptr), 0u);
   EXPECT_EQ(put, std::string(8 * 512, 'p'));
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_TRUE(filetest::ReadAll(Path("c-02.tqdk")) == before);
}

// Sparse links sealed with one XTS key: the chain reads what the reference
// sealed, and what it writes the reference opens; a parent without its
// ring answers NEEDKEY, not OPENPARENT.
TEST_F(ChainTest, AnEncryptedChainReadsAndWritesSealedGrains)
{
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "right", "AES-256", nullptr), 0);
   const CryptoCipher *xts = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("XTS-AES-256", &xts), 0);
   // XTS with AES-256 takes two 256-bit keys, 64 bytes together. The hex form carries the same
   // bytes to the reference, so both sides work with one key.
   uint8_t rawKey[64];
   std::string keyHex;
   for (size_t i = 0; i < sizeof rawKey; i++) {
      rawKey[i] = (uint8_t)(i * 5 + 3);
      char two[3];
      snprintf(two, sizeof two, "%02x", rawKey[i]);
      keyHex += two;
   }
   CryptoKey *k = nullptr;
   ASSERT_EQ(CryptoKey_Create(xts, rawKey, sizeof rawKey, &k), 0);
   uint8_t iv[16] = {};
   CryptoSector *key = CryptoSector_Create(k, iv, sizeof iv);
   // The sector object stays in use after this, so it does not depend on the caller's hold on the
   // key.
   CryptoKey_Free(k);
   DiskLibDataKeyList *list = DiskLibDataKeyListNew();
   // The number 0x77 has to agree with the keyID line put into the descriptor, as that is how the
   // disk names its data key.
   DiskLibDataKeyListAdd(list, 0x77, key);
   KeySafe *safe = nullptr;
   // Puts the data keys into a safe that the ring can open. Its exported text goes into the
   // descriptor, so whoever opens the disk has to bring the ring.
   ASSERT_EQ(DiskLibExportDataKeys(ring, list, &safe), 0u);
   char *keys = nullptr;
   size_t keysLen = 0;
   ASSERT_EQ(KeySafe_Export(safe, &keys, &keysLen), 0);
   std::string header = "keyID=00000077\nencryptionKeys=\"" + std::string(keys) + "\"\n";
   Crypto_FreeSecret(keys, keysLen);
   std::string baseText = Text("0000000a", "ffffffff", "monolithicSparse",
                               "RW 2048 SPARSE \"eb.tqdk\"\n");
   baseText.insert(baseText.find("createType"), header);
   ASSERT_TRUE(sparsetest::Make("{\"capacity\": 2048, \"grainSize\": 16, \"descriptorSize\": 20, "
                                "\"grains\": [[2, 5], [40, 6]], \"descriptor\": \"" +
                                   Quote(baseText) + "\", \"cipher\": {\"kind\": \"xts\", "
                                   "\"key\": \"" + keyHex + "\"}}",
                                Path("eb.tqdk")));
   // A plain child over the sealed base.
   ASSERT_TRUE(sparsetest::Make(
      Json("[3, 7]", Text("0000000b", "0000000a", "monolithicSparse",
                          "RW 2048 SPARSE \"ec.tqdk\"\n", "eb.tqdk")),
      Path("ec.tqdk")));
   DiskHandle h = nullptr;
   // The child is plain and opens by itself; the error comes from its parent and must keep its own
   // code, so that the caller knows to ask for a key.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path("ec.tqdk").c_str(),
                                             DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr, &h)),
             (uint32_t)DISKLIBERR_NEEDKEY);
   ASSERT_EQ(DiskLib_Open(Path("ec.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, ring,
                          &h),
             0u);
   std::string got(16 * 512, 'x');
   // Three sources in turn: grains 2 and 40 are unsealed from the base, and grain 3 comes from the
   // plain child. RefGrain takes the seed, the grain number and the length in sectors.
   ASSERT_EQ(DiskLib_Read(h, 2 * 16, 16, &got[0], nullptr, nullptr), 0u);
   EXPECT_TRUE(got == sparsetest::RefGrain(5, 2, 16));
   ASSERT_EQ(DiskLib_Read(h, 40 * 16, 16, &got[0], nullptr, nullptr), 0u);
   EXPECT_TRUE(got == sparsetest::RefGrain(6, 40, 16));
   ASSERT_EQ(DiskLib_Read(h, 3 * 16, 16, &got[0], nullptr, nullptr), 0u);
   EXPECT_TRUE(got == sparsetest::RefGrain(7, 3, 16));
   EXPECT_EQ(DiskLib_Close(h), 0u);

   // Writes into the sealed base: the reference opens them with the key.
   ASSERT_EQ(DiskLib_Open(Path("eb.tqdk").c_str(), DISKLIB_OPEN_LOCK, ring, &h), 0u);
   std::string put(20 * 512, '\0');
   for (size_t i = 0; i < put.size(); i++) {
      put[i] = (char)(i * 7 + 1);
   }
   // Sectors 100 to 119 cover the end of grain 6 and the start of grain 7. Both are new and only
   // partly written, so whole grains must be filled up before they are sealed.
   ASSERT_EQ(DiskLib_Write(h, 100, 20, put.data(), nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   filetest::WriteAll(Path("cipher.json"), "{\"kind\": \"xts\", \"key\": \"" + keyHex + "\"}");
   int status = 0;
   testsupport::RunShell("python3 '" + sparsetest::RefScript() + "' read '" + Path("eb.tqdk") +
                            "' '" + Path("raw") + "' - '" + Path("cipher.json") + "'",
                         &status);
   ASSERT_EQ(status, 0);
   std::string raw = filetest::ReadAll(Path("raw"));
   EXPECT_TRUE(raw.substr(100 * 512, put.size()) == put);
   // The grain sealed earlier by the reference still opens after the library's writes.
   EXPECT_TRUE(raw.substr(2 * 16 * 512, 16 * 512) == sparsetest::RefGrain(5, 2, 16));
   // Sealed on disk: the plain bytes are nowhere in the file.
   EXPECT_EQ(filetest::ReadAll(Path("eb.tqdk")).find(put.substr(0, 64)), std::string::npos);

   KeySafe_Destroy(safe);
   DiskLibDataKeyListFree(list);
   CryptoSector_Release(key);
   KeySafeUserRing_Destroy(ring);
}

// A writer killed at random points: the parents stay byte-identical, the
// leaf parses, what the writer had synced is in it, and a reopen asks for
// the repair.
TEST_F(ChainTest, AKilledChainWriterLeavesParentsAloneAndALeafThatParses)
{
   MakeChain();
   std::string baseBefore = filetest::ReadAll(Path("base-flat.tqdk"));
   std::string childBefore = filetest::ReadAll(Path("child-s001.tqdk"));
   std::string leafBefore = filetest::ReadAll(Path("leaf.tqdk"));
   Log_SetModuleLevel(LOG_MODULE_DISKLIB, DISKLIB_LOG_WARNING);
   constexpr uint32_t kRuns = 50;
   /* Per run, the sectors of the last synced write and what each may hold:
    * that write's fill or the fill of a later write, not yet synced, that
    * covered it before the kill. */
   std::vector<std::vector<std::pair<uint64_t, std::string>>> expect(kRuns);
   std::mt19937 rng(8);
   for (uint32_t run = 0; run < kRuns; run++) {
      SCOPED_TRACE(run);
      // Each run starts from the same unharmed leaf, as the run before has left a broken one.
      filetest::WriteAll(Path("leaf.tqdk"), leafBefore);
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         close(fds[0]);
         DiskHandle h = nullptr;
         if (DISKLIB_FAILED(DiskLib_Open(Path("leaf.tqdk").c_str(),
                                         DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr, &h))) {
            _exit(1);
         }
         // Seeded with the run number, so that the parent can work out the same writes later. The
         // draws must stay in this order, length first and then position, in both loops.
         std::mt19937 wr(run);
         for (uint32_t j = 0; j < 400; j++) {
            uint64_t n = 1 + wr() % 24;
            uint64_t at = wr() % (kSectors - n);
            // Each write uses a single nonzero byte, from 1 to 250, so a sector tells which write
            // it came from and cannot look like a hole.
            std::string data(n * 512, (char)(1 + j % 250));
            if (DISKLIB_FAILED(DiskLib_Write(h, at, n, data.data(), nullptr, nullptr))) {
               _exit(2);
            }
            if (j % 2 == 1 && DISKLIB_SUCCEEDED(DiskLib_Sync(h, nullptr, nullptr))) {
               // Sent after the sync has succeeded. It is the number of writes covered so far:
               // after j = 5 it is 6, and the last synced write is number 5.
               uint32_t acked = j + 1;
               if (write(fds[1], &acked, sizeof acked) != sizeof acked) {
                  _exit(3);
               }
            }
         }
         // Even a writer that gets through all its writes leaves without closing the disk, so the
         // leaf is left as after a kill.
         _exit(0);
      }
      // The parent must give up its own write end. Otherwise read() would not see the end of the
      // pipe if the writer died early, and would block.
      close(fds[1]);
      // Kills after one to six reports. The writer may be further on by then, which is why later
      // writes are allowed for below.
      uint32_t want = 1 + rng() % 6, acked = 0, got = 0;
      while (got < want && read(fds[0], &acked, sizeof acked) == sizeof acked) {
         got++;
      }
      kill(pid, SIGKILL);
      int status = 0;
      // Waits until the process is gone, so that the files no longer change while they are
      // compared and copied.
      waitpid(pid, &status, 0);
      close(fds[0]);
      ASSERT_GT(acked, 0u);
      ASSERT_TRUE(filetest::ReadAll(Path("base-flat.tqdk")) == baseBefore);
      ASSERT_TRUE(filetest::ReadAll(Path("child-s001.tqdk")) == childBefore);
      std::mt19937 wr(run);
      std::vector<std::pair<uint64_t, uint64_t>> writes;
      for (uint32_t j = 0; j < 400; j++) {
         uint64_t n = 1 + wr() % 24;
         writes.push_back({wr() % (kSectors - n), n});
      }
      // Write number acked - 1 is the last one known to be synced. Its sectors must hold its fill
      // or that of a later write over them; anything older means that synced data was lost.
      auto [at, n] = writes[acked - 1];
      for (uint64_t sct = at; sct < at + n; sct++) {
         std::string allowed(1, (char)(1 + (acked - 1) % 250));
         for (uint32_t j = acked; j < writes.size(); j++) {
            if (writes[j].first <= sct && sct < writes[j].first + writes[j].second) {
               allowed += (char)(1 + j % 250);
            }
         }
         expect[run].push_back({sct, allowed});
      }
      // Kept under its own name, because the next run overwrites the leaf.
      filetest::WriteAll(Path("killed" + std::to_string(run) + ".tqdk"),
                         filetest::ReadAll(Path("leaf.tqdk")));
      // Every fifth run also checks that a normal open notices the unclean leaf and reports
      // NEEDSREPAIR.
      if (run % 5 == 0) {
         DiskHandle h = nullptr;
         DiskLibError err = DiskLib_Open(Path("leaf.tqdk").c_str(),
                                         DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr, &h);
         EXPECT_EQ(DISKLIB_ERROR_CODE(err), (uint32_t)DISKLIBERR_NEEDSREPAIR);
         if (h != nullptr) {
            DiskLib_Close(h);
         }
         // An open without I/O runs no check, so the checker can reach it.
         ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(),
                                DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY,
                                nullptr, &h),
                   0u);
         EXPECT_EQ(DiskLib_Close(h), 0u);
      }
   }
   // One run of the reference reader over every leaf left behind.
   int status = 0;
   std::string out = testsupport::RunShell(
      "cd '" + dir_ + "' && python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); "
      "import sparseRef; [sparseRef.read_kdmv(open(\"killed%d.tqdk\" % i, \"rb\").read(), "
      "\"raw%d\" % i, None) for i in range(int(sys.argv[2]))]; print(\"parsed\")' '" +
         std::string(NORVANE_TEST_DATA) + "' " + std::to_string(kRuns),
      &status);
   ASSERT_EQ(status, 0) << out;
   // A leaf that fails to parse raises an exception, which ends the script before this word is
   // printed and gives a nonzero status.
   EXPECT_EQ(out, "parsed\n");
   for (uint32_t run = 0; run < kRuns; run++) {
      std::string raw = filetest::ReadAll(Path("raw" + std::to_string(run)));
      for (const auto &[sct, allowed] : expect[run]) {
         char fill = raw[sct * 512];
         ASSERT_NE(allowed.find(fill), std::string::npos) << run << " " << sct;
         // The whole sector must carry one fill. Two different bytes in it would mean that a write
         // was left half done within a sector.
         ASSERT_TRUE(raw.compare(sct * 512, 512, std::string(512, fill)) == 0) << run << " " << sct;
      }
   }
}

}  // namespace
