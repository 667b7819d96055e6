// The information record of an open disk and its disk database: which link
// answers a key, what a chain opened without its base refuses, delayed and
// multi-key writes, the typed readers and the copies.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "disklib/handle/diskLibMisc.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "disklib/tests/sparseTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

// Disks here list kernel filters ("KMFilters"), which no open with I/O can
// attach: such opens leave the filters out.
constexpr uint32_t kNoKernelFilters = DISKLIB_OPEN_NOFILTERS;

// Joins the parts of a text descriptor as given. CIDs are eight hex digits, and "ffffffff" as the
// parent CID marks a disk without a parent. `extents` and `ddb` must end each of their lines with
// a newline themselves. An empty hint leaves the hint line out altogether, while "base.tqdk" gives
// parentFileNameHint="base.tqdk".
std::string Descriptor(const char *cid, const char *parentCid, const char *type,
                       const std::string &extents, const std::string &hint,
                       const std::string &ddb)
{
   std::string parent = hint.empty() ? "" : "parentFileNameHint=\"" + hint + "\"\n";
   return std::string("# Disk DescriptorFile\nversion=1\nCID=") + cid + "\nparentCID=" +
          parentCid + "\ncreateType=\"" + type + "\"\n" + parent +
          "\n# Extent description\n" + extents +
          "\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n" + ddb;
}

/* The reference reader's value of a key of a descriptor file ("" when
 * absent). */
std::string RefKey(const std::string &path, const std::string &key)
{
   // Reads the file through a separate script rather than the library, so a check sees what is
   // really on disk and not what an open handle holds in memory. The sed part prints only the text
   // between the quotes of the line ddb.<key> = "...", and nothing when there is no such line.
   int status = 0;
   std::string out = testsupport::RunShell(
      "python3 '" + std::string(NORVANE_TEST_DATA) + "/descriptorRef.py' normal '" + path +
         "' | sed -n 's/^ddb\\." + key + " = \"\\(.*\\)\"$/\\1/p'",
      &status);
   // The printed line ends in a newline, which has to go before callers can compare the result
   // with a bare value such as "256".
   while (!out.empty() && out.back() == '\n') {
      out.pop_back();
   }
   return status == 0 ? out : "ERROR";
}

// Turns a string handed out by the library into a std::string. Checks below rely on a null pointer
// coming back as "(null)", which keeps an absent key apart from an empty value.
std::string Take(char *s)
{
   return testsupport::Take(s);
}

// The error that the write hook below returns. The hook is a plain function that gets nothing but
// the link, so a test passes its chosen error through this variable and sets it before installing
// the hook.
DiskLibError gFault = DISKLIBERR_SUCCESS;
DiskLibError Fault(DiskLink *)
{
   return gFault;
}

class DiskLibDBTest : public disklibtest::LoggedDiskLibTest {
protected:
   // The write hook is set without a handle and so is not tied to one disk. Clearing it here keeps
   // a fault from reaching the next test, even if a test returns before its own reset.
   void TearDown() override
   {
      DiskLinkTestSetWriteFault(nullptr);
      disklibtest::LoggedDiskLibTest::TearDown();
   }

   // Joins the captured messages without separators, for searching and for failure output. A test
   // that wants the messages of one step only clears cap_.lines before that step.
   std::string Logged()
   {
      std::string all;
      for (const std::string &t : cap_.Texts()) {
         all += t;
      }
      return all;
   }

   // Writes the zero-filled data file of a flat extent. The sector count must agree with the
   // descriptor's extent line: "RW 64 FLAT" goes with 64 * 512 = 32768 bytes.
   void Flat(const std::string &name, uint64_t sectors)
   {
      filetest::WriteAll(Path(name), std::string(sectors * 512, '\0'));
   }

   /* base (flat) <- mid (flat) <- leaf (monolithic sparse by the reference
    * writer, content ID equal to its parent's: unchanged). */
   void MakeChain(const std::string &baseDdb = "", const std::string &leafDdb = "")
   {
      // The links are tied by content ID as well as by hint: mid names 0000000a, which is base's
      // CID, and leaf names 0000000b, which is mid's. Changing one CID means changing the child's
      // parent CID with it.
      Flat("base-flat.tqdk", 64);
      // The keys are spread over the links on purpose. Base alone holds virtualHWVersion, uuid,
      // grain and the geometry, and mid alone holds toolsVersion, so a lookup that starts at the
      // leaf has to walk one or two links down to find them.
      filetest::WriteAll(
         Path("base.tqdk"),
         Descriptor("0000000a", "ffffffff", "monolithicFlat", "RW 64 FLAT \"base-flat.tqdk\" 0\n",
                    "",
                    "ddb.adapterType = \"lsilogic\"\nddb.grain = \"128\"\n"
                    "ddb.geometry.cylinders = \"2147483648\"\nddb.geometry.heads = \"16\"\n"
                    "ddb.geometry.sectors = \"63\"\nddb.KMFilters = \"base-km\"\n"
                    "ddb.virtualHWVersion = \"21\"\nddb.uuid = \"60 00 00 00 00 00 00 01-00 00 "
                    "00 00 00 00 00 02\"\n" +
                       baseDdb));
      Flat("mid-flat.tqdk", 64);
      filetest::WriteAll(Path("mid.tqdk"),
                         Descriptor("0000000b", "0000000a", "monolithicFlat",
                                    "RW 64 FLAT \"mid-flat.tqdk\" 0\n", "base.tqdk",
                                    "ddb.toolsVersion = \"12\"\n"
                                    "ddb.nativeParentHint = \"native-base\"\n"));
      std::string leafText =
         Descriptor("0000000b", "0000000b", "monolithicSparse", "RW 64 SPARSE \"leaf.tqdk\"\n",
                    Path("mid.tqdk"), leafDdb);
      // The descriptor travels inside a JSON string, so its quotes and newlines must be escaped.
      // No other character is handled; a `leafDdb` with a backslash in it would need a case of its
      // own here.
      std::string quoted;
      for (char ch : leafText) {
         quoted += ch == '"' ? std::string("\\\"") : ch == '\n' ? std::string("\\n")
                                                               : std::string(1, ch);
      }
      // The capacity of 64 matches the "RW 64" line of the leaf's descriptor, and the empty grain
      // list means the leaf holds no data of its own. A failing ASSERT returns from this helper
      // only; the calling test carries on.
      ASSERT_TRUE(sparsetest::Make("{\"capacity\": 64, \"grainSize\": 16, \"grains\": [], "
                                   "\"descriptorSize\": 20, \"descriptor\": \"" +
                                      quoted + "\"}",
                                   Path("leaf.tqdk")));
   }

   // Uses EXPECT because ASSERT needs a function that returns void. On failure the name and the
   // captured log are printed and the handle may be null, so callers check it before use. The
   // caller closes the handle.
   DiskHandle Open(const std::string &name, uint32_t flags)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path(name).c_str(), flags, nullptr, &h), 0u) << name << Logged();
      return h;
   }
};

TEST_F(DiskLibDBTest, InformationOfChains)
{
   MakeChain();
   // Opens all three links. The no-filters flag can be left out here, since only the base lists
   // "KMFilters" and the opened leaf does not.
   DiskHandle h = Open("leaf.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT);
   ASSERT_NE(h, nullptr);
   std::string block(512, 'q');
   // This one read is what numIOs counts below; another read before DiskLib_GetInfo would change
   // the expected 1.
   ASSERT_EQ(DiskLib_Read(h, 0, 1, &block[0], nullptr, nullptr), 0u);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->capacity, 64u);
   // createType comes from the last link, the flat base, and topCreateType from the opened leaf,
   // which is sparse.
   EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_MONOLITHIC_FLAT);
   EXPECT_EQ(info->topCreateType, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE);
   ASSERT_EQ(info->numLinks, 3);
   EXPECT_EQ(std::string(info->linkNames[0]), Path("leaf.tqdk"));
   EXPECT_EQ(std::string(info->linkNames[1]), Path("mid.tqdk"));
   EXPECT_EQ(std::string(info->linkNames[2]), Path("base.tqdk"));
   // The name list runs from the leaf to the base and ends with a null entry after its numLinks
   // names.
   EXPECT_EQ(info->linkNames[3], nullptr);
   // The content ID is the leaf's, but the parent fields describe what lies below the last open
   // link. With the base open that is nothing, hence ffffffff and no hint. contentUnchanged holds
   // because the leaf's CID equals its parent's, both 0000000b.
   EXPECT_EQ(info->contentId, 0xbu);
   EXPECT_EQ(info->parentContentId, 0xffffffffu);
   EXPECT_EQ(info->parentFileNameHint, nullptr);
   EXPECT_TRUE(info->contentUnchanged);
   EXPECT_EQ(info->logicalSectorSize, 512u);
   EXPECT_EQ(info->physicalSectorSize, 512u);
   EXPECT_EQ(info->maxDescriptorVersion, 1);
   EXPECT_EQ(info->numIOs, 1u);
   EXPECT_EQ(info->allocParam4, -1);
   EXPECT_NE(info->objParams, nullptr);
   EXPECT_EQ(info->openFlags, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT);
   DiskLib_FreeInfo(info);
   EXPECT_TRUE(DiskLib_IsShrinkable(h) == false);  // the last link is flat

   // Geometry: the cylinder count with its top bit set is clamped.
   DiskLibGeometry g = {};
   EXPECT_EQ(DiskLib_GetGeometry(h, &g, false), 0u);
   // The base stores 2147483648, which is 0x80000000, and 0x7fffffff is what comes back.
   EXPECT_EQ(g.cylinders, 0x7fffffffu);
   EXPECT_EQ(g.heads, 16u);
   EXPECT_EQ(g.sectors, 63u);
   // With true the call reads the geometry.bios* keys, which this chain lacks. It still succeeds,
   // and it overwrites the values left in g by the call above with zeros.
   EXPECT_EQ(DiskLib_GetGeometry(h, &g, true), 0u);
   EXPECT_EQ(g.cylinders + g.heads + g.sectors, 0u);

   // Link-offset queries.
   char *path = nullptr;
   // Offsets count from the opened leaf: 0 is the leaf and 2 the base. With three links, -1 and 3
   // are the first values out of range on either side.
   EXPECT_EQ(DiskLib_GetDiskPathAtOffset(h, 2, &path), 0u);
   EXPECT_EQ(Take(path), Path("base.tqdk"));
   EXPECT_EQ(DiskLib_GetDiskPathAtOffset(h, -1, &path), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_GetDiskPathAtOffset(h, 3, &path), (DiskLibError)DISKLIBERR_INVAL);
   char *id = nullptr;
   uint32_t kind = 0;
   EXPECT_EQ(DiskLib_GetDiskFHIDAtOffset(h, 0, &id, &kind), 0u);
   EXPECT_EQ(kind, 1u);
   free(id);
   // A range has to fit into the chain: offset 2 with count 2 would end at 4, past the 3 links,
   // and gives INVAL. A range that fits can still be turned down, as offset 1 with count 2 shows:
   // the call succeeds and answers false.
   struct Promote {
      int32_t offset, count;
      DiskLibError want;
      bool allowed;
   } promotes[] = {{2, 2, DISKLIBERR_INVAL, false},
                   {1, 1, DISKLIBERR_SUCCESS, true},
                   {1, 2, DISKLIBERR_SUCCESS, false},
                   {2, 1, DISKLIBERR_SUCCESS, true},
                   {0, 3, DISKLIBERR_SUCCESS, true},
                   {-1, 1, DISKLIBERR_INVAL, false},
                   {0, -1, DISKLIBERR_INVAL, false}};
   for (const Promote &p : promotes) {
      // Starts as the opposite of the expected answer, so a call that succeeds without storing a
      // result fails the check.
      bool allowed = !p.allowed;
      EXPECT_EQ(DiskLib_IsPromoteAllowed(h, p.offset, p.count, &allowed), p.want) << p.offset;
      if (p.want == DISKLIBERR_SUCCESS) {
         EXPECT_EQ(allowed, p.allowed) << p.offset;
      }
   }
   EXPECT_EQ(DiskLib_Close(h), 0u);

   // A leaf opened without its parents: the hint and the parent's CID.
   h = Open("leaf.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->numLinks, 1);
   // Now the leaf is the last open link too, so the parent ID is the one from its own descriptor,
   // 0000000b, instead of the base's ffffffff.
   EXPECT_EQ(info->parentContentId, 0xbu);
   ASSERT_NE(info->parentFileNameHint, nullptr);
   EXPECT_EQ(std::string(info->parentFileNameHint), Path("mid.tqdk"));
   // For the same reason createType is sparse this time, and the disk counts as shrinkable, which
   // it did not with the flat base as last link.
   EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE);
   DiskLib_FreeInfo(info);
   EXPECT_TRUE(DiskLib_IsShrinkable(h));
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskLibDBTest, GeometryTableAndSectorSizes)
{
   // One value out of range voids the whole geometry: all three fields become 0 and the call still
   // succeeds. The rows sit on the limits: 256 heads pass but 0 and 257 do not, 63 sectors pass
   // but 64 do not, and 0 cylinders are refused.
   struct Case {
      const char *c, *h, *s;
      DiskLibGeometry want;
   } cases[] = {
      {"100", "16", "63", {100, 16, 63}}, {"100", "0", "63", {0, 0, 0}},
      {"100", "257", "63", {0, 0, 0}},    {"100", "16", "64", {0, 0, 0}},
      {"0", "16", "63", {0, 0, 0}},       {"100", "256", "1", {100, 256, 1}},
   };
   Flat("g-flat.tqdk", 8);
   for (const Case &c : cases) {
      // Each round rewrites the same descriptor, which is possible because the handle of the round
      // before has been closed.
      filetest::WriteAll(Path("g.tqdk"),
                         Descriptor("00000001", "ffffffff", "monolithicFlat",
                                    "RW 8 FLAT \"g-flat.tqdk\" 0\n", "",
                                    std::string("ddb.geometry.biosCylinders = \"") + c.c +
                                       "\"\nddb.geometry.biosHeads = \"" + c.h +
                                       "\"\nddb.geometry.biosSectors = \"" + c.s +
                                       "\"\nddb.logicalSectorSize = \"4096\"\n"
                                       "ddb.physicalSectorSize = \"4096\"\n"));
      DiskHandle h = Open("g.tqdk", DISKLIB_OPEN_LOCK);
      // Nines are in no expected result, so the zeros of a refused geometry must have been stored
      // by the call.
      DiskLibGeometry g = {9, 9, 9};
      EXPECT_EQ(DiskLib_GetGeometry(h, &g, true), 0u);
      EXPECT_EQ(g.cylinders, c.want.cylinders) << c.c << " " << c.h << " " << c.s;
      EXPECT_EQ(g.heads, c.want.heads) << c.h;
      EXPECT_EQ(g.sectors, c.want.sectors) << c.s;
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
      EXPECT_EQ(info->logicalSectorSize, 4096u);
      EXPECT_EQ(info->physicalSectorSize, 4096u);
      // This disk has no parent, and its CID 00000001 differs from its parent CID ffffffff.
      EXPECT_FALSE(info->contentUnchanged);
      DiskLib_FreeInfo(info);
      EXPECT_EQ(DiskLib_Close(h), 0u);
   }
}

TEST_F(DiskLibDBTest, ChainReadAndWriteRules)
{
   // The leaf gets a filter list of its own, so the top link lists filters and the open with I/O
   // needs the no-filters flag. It also shows which link wins: "leaf-km" is returned, not the
   // base's "base-km".
   MakeChain("", "ddb.KMFilters = \"leaf-km\"\n");
   DiskHandle whole = Open("leaf.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | kNoKernelFilters);
   // Without the parent flag only mid is open. A key that mid lacks might still be in the base,
   // and that is the situation the PARTIALCHAIN rows below test.
   DiskHandle partial = Open("mid.tqdk", DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(whole, nullptr);
   ASSERT_NE(partial, nullptr);
   enum Op { GET, SET };
   // On the whole chain a missing key is a success with a null value. On the partial one the same
   // key gives PARTIALCHAIN, since the base could hold it. "fcd.name", "deletable", "isDigest" and
   // "longContentID" are answered without the base. A write through the read-only handle fails
   // with RDONLY.
   struct Case {
      DiskHandle h;
      Op op;
      const char *key;
      DiskLibError want;
      const char *value;
   } cases[] = {
      {whole, GET, "virtualHWVersion", DISKLIBERR_SUCCESS, "21"},
      {whole, GET, "toolsVersion", DISKLIBERR_SUCCESS, "12"},
      {whole, GET, "KMFilters", DISKLIBERR_SUCCESS, "leaf-km"},
      {partial, GET, "KMFilters", DISKLIBERR_PARTIALCHAIN, nullptr},
      {whole, GET, "digestFilename", DISKLIBERR_SUCCESS, nullptr},
      {whole, GET, "noSuchKey", DISKLIBERR_SUCCESS, nullptr},
      {partial, GET, "noSuchKey", DISKLIBERR_PARTIALCHAIN, nullptr},
      {partial, GET, "fcd.name", DISKLIBERR_SUCCESS, nullptr},
      {partial, GET, "deletable", DISKLIBERR_SUCCESS, nullptr},
      {partial, GET, "isDigest", DISKLIBERR_SUCCESS, nullptr},
      {partial, GET, "longContentID", DISKLIBERR_SUCCESS, nullptr},
      {partial, SET, "grain", DISKLIBERR_RDONLY, "256"},
   };
   auto run = [&](const Case &c) {
      if (c.op == GET) {
         // Starts as null, so absent and refused keys both turn into "(null)", the text expected
         // for rows without a value.
         char *v = nullptr;
         EXPECT_EQ(DiskLib_DBGet(c.h, c.key, &v), c.want) << c.key;
         EXPECT_EQ(Take(v), c.value != nullptr ? c.value : "(null)") << c.key;
      } else {
         EXPECT_EQ(DiskLib_DBSet(c.h, c.key, c.value), c.want) << c.key;
      }
   };
   for (const Case &c : cases) {
      run(c);
   }
   EXPECT_EQ(DiskLib_Close(partial), 0u);
   EXPECT_EQ(DiskLib_Close(whole), 0u);
   // Writable, still without its base.
   partial = Open("mid.tqdk", DISKLIB_OPEN_LOCK);
   ASSERT_NE(partial, nullptr);
   // A new table is needed because the rows above carry handles that are now closed. Without the
   // base, "virtualHWVersion" is refused, while "grain", "fcd.name" and "KMFilters" can be written
   // to mid.
   const Case writes[] = {
      {partial, SET, "virtualHWVersion", DISKLIBERR_PARTIALCHAIN, "22"},
      {partial, SET, "grain", DISKLIBERR_SUCCESS, "256"},
      {partial, SET, "fcd.name", DISKLIBERR_SUCCESS, "mine"},
      {partial, SET, "KMFilters", DISKLIBERR_SUCCESS, "mid-km"},
   };
   for (const Case &c : writes) {
      run(c);
   }
   // The handle is still open here: an accepted write is in the file at once, and the refused one
   // has left nothing behind.
   EXPECT_EQ(RefKey(Path("mid.tqdk"), "grain"), "256");
   EXPECT_EQ(RefKey(Path("mid.tqdk"), "virtualHWVersion"), "");
   // A write of the link alone passes on the partial chain.
   EXPECT_EQ(DiskLibDBSet(partial, "virtualHWVersion", "22", false, false), 0u);
   EXPECT_EQ(RefKey(Path("mid.tqdk"), "virtualHWVersion"), "22");

   EXPECT_EQ(DiskLib_Close(partial), 0u);
   // The key list: every link's keys, link-local keys of parents left out.
   whole = Open("leaf.tqdk", DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT);
   // The caller owns the result, a null-terminated array: each string is freed first and then the
   // array itself.
   char **keys = DiskLib_DBEnum(whole);
   ASSERT_NE(keys, nullptr);
   int km = 0, uuid = 0;
   for (char **k = keys; *k != nullptr; k++) {
      km += std::string(*k) == "KMFilters";
      uuid += std::string(*k) == "uuid";
      free(*k);
   }
   free(keys);
   // By now all three links hold "KMFilters" (leaf-km, mid-km, base-km), yet it is listed once.
   // "uuid" exists only in the base and is found from the leaf all the same.
   EXPECT_EQ(km, 1);
   EXPECT_EQ(uuid, 1);
   EXPECT_EQ(DiskLib_DBEnum(nullptr), nullptr);
   EXPECT_EQ(DiskLib_Close(whole), 0u);
}

TEST_F(DiskLibDBTest, UnchangedDelayedAndFailedWrites)
{
   MakeChain();
   DiskHandle h = Open("base.tqdk", DISKLIB_OPEN_LOCK | kNoKernelFilters);
   ASSERT_NE(h, nullptr);
   struct stat before, after;
   ASSERT_EQ(stat(Path("base.tqdk").c_str(), &before), 0);
   cap_.lines.clear();
   // The base already holds "128". An equal inode shows that the file was not replaced by a new
   // one, and an equal modification time that it was not written in place.
   EXPECT_EQ(DiskLib_DBSet(h, "grain", "128"), 0u);
   EXPECT_NE(Logged().find("Not writing unchanged DDB value."), std::string::npos);
   ASSERT_EQ(stat(Path("base.tqdk").c_str(), &after), 0);
   EXPECT_EQ(before.st_ino, after.st_ino);
   EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
   EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

   // A delayed write reaches the file at close.
   EXPECT_EQ(DiskLib_DBSetDelayed(h, "toolsVersion", "99"), 0u);
   EXPECT_EQ(RefKey(Path("base.tqdk"), "toolsVersion"), "");

   // A failed multi-key write restores every old value.
   std::string text = filetest::ReadAll(Path("base.tqdk"));
   // The entries cover both kinds of undo: "grain" and "adapterType" must return to their old
   // values, while "newKey" did not exist and must vanish again.
   DiskLibDBEntry entries[] = {{"grain", "512"}, {"newKey", "1"}, {"adapterType", "ide"}};
   gFault = DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
   DiskLinkTestSetWriteFault(Fault);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLibDBEntriesSet(h, entries, 3)), DISKLIBERR_NOSPACE);
   DiskLinkTestSetWriteFault(nullptr);
   char *v = nullptr;
   EXPECT_EQ(DiskLib_DBGet(h, "grain", &v), 0u);
   EXPECT_EQ(Take(v), "128");
   EXPECT_EQ(DiskLib_DBGet(h, "newKey", &v), 0u);
   // v still holds the pointer from the call before, so a null here was stored by this call.
   EXPECT_EQ(v, nullptr);
   EXPECT_EQ(DiskLib_DBGet(h, "adapterType", &v), 0u);
   EXPECT_EQ(Take(v), "lsilogic");
   // The delayed "toolsVersion" is still pending, and the equal text shows that the failed write
   // did not bring it to the file either.
   EXPECT_EQ(filetest::ReadAll(Path("base.tqdk")), text);
   // One entry without a value is enough for the whole array to be refused, even though the first
   // entry is valid.
   DiskLibDBEntry bad[] = {{"grain", "512"}, {"x", nullptr}};
   EXPECT_EQ(DiskLibDBEntriesSet(h, bad, 2), (DiskLibError)DISKLIBERR_INVAL);
   // The same entries go through once the fault is removed, so the earlier failure came from the
   // hook and not from the entries.
   EXPECT_EQ(DiskLibDBEntriesSet(h, entries, 3), 0u);
   EXPECT_EQ(RefKey(Path("base.tqdk"), "newKey"), "1");
   // A refused entry does not stay behind in the handle: it reads as
   // absent and the next write goes through.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_DBSet(h, "iofilters", "filterA")), DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_DBGet(h, "iofilters", &v), 0u);
   EXPECT_EQ(v, nullptr);
   EXPECT_EQ(DiskLib_DBSet(h, "otherKey", "2"), 0u);
   EXPECT_EQ(RefKey(Path("base.tqdk"), "otherKey"), "2");
   const char *gone[] = {"newKey", "absent"};
   // Removing a key that does not exist is no error: "absent" was never set and the call still
   // succeeds.
   EXPECT_EQ(DiskLib_DBEntriesRemove(h, gone, 2), 0u);
   EXPECT_EQ(RefKey(Path("base.tqdk"), "newKey"), "");
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(RefKey(Path("base.tqdk"), "toolsVersion"), "99");
}

TEST_F(DiskLibDBTest, ReadersAndDelimitedLists)
{
   MakeChain();
   DiskHandle h = Open("base.tqdk", DISKLIB_OPEN_LOCK | kNoKernelFilters);
   ASSERT_NE(h, nullptr);
   // The whole text has to be a number: "12abc" fails, but a leading space or plus sign is
   // accepted. Large values are cut to 32 bits, so 4294967297, which is 2^32 + 1, reads as 1. A
   // refused text leaves the caller's variable alone, hence the 777.
   struct UintCase {
      const char *text;
      bool ok;
      uint32_t value;
   } uints[] = {{"12abc", false, 0}, {"", false, 0},          {"-", false, 0},
                {"4294967297", true, 1}, {" 42", true, 42}, {"+7", true, 7}};
   for (const UintCase &c : uints) {
      ASSERT_EQ(DiskLib_DBSet(h, "n", c.text), 0u);
      uint32_t n = 777;
      EXPECT_EQ(DiskLib_DBGetUint(h, "n", &n), c.ok) << c.text;
      EXPECT_EQ(n, c.ok ? c.value : 777u) << c.text;
   }
   uint32_t type = 0;
   EXPECT_EQ(DiskLib_GetAdapterType(h, &type), 0u);
   EXPECT_EQ(type, 3u);  // "lsilogic"
   // Names are matched without regard to case. An unknown name is an error, but a missing key is
   // not: it gives type 5, for which DiskLib_AdapterTypeName has no name.
   ASSERT_EQ(DiskLib_DBSet(h, "adapterType", "LSILOGIC"), 0u);
   EXPECT_EQ(DiskLib_GetAdapterType(h, &type), 0u);
   EXPECT_EQ(type, 3u);
   ASSERT_EQ(DiskLib_DBSet(h, "adapterType", "floppy"), 0u);
   EXPECT_EQ(DiskLib_GetAdapterType(h, &type), (DiskLibError)DISKLIBERR_INVAL);
   ASSERT_EQ(DiskLib_DBRemove(h, "adapterType"), 0u);
   EXPECT_EQ(DiskLib_GetAdapterType(h, &type), 0u);
   EXPECT_EQ(type, 5u);
   EXPECT_EQ(Take(DiskLib_AdapterTypeName(2)), "buslogic");
   EXPECT_EQ(DiskLib_AdapterTypeName(5), nullptr);

   bool flag = false;
   // INVAL here is about the key, as "grain" is not one this reader accepts. An unreadable value
   // under the right key gives INVALIDDISK instead, as "maybe" does below.
   EXPECT_EQ(DiskLibIsDeletable(h, "grain", true, &flag), (DiskLibError)DISKLIBERR_INVAL);
   // The key has not been written yet: a disk without "deletable" counts as deletable.
   EXPECT_EQ(DiskLib_IsDeletable(h, &flag), 0u);
   EXPECT_TRUE(flag);
   ASSERT_EQ(DiskLib_DBSet(h, "deletable", "FALSE"), 0u);
   EXPECT_EQ(DiskLib_IsDeletable(h, &flag), 0u);
   EXPECT_FALSE(flag);
   ASSERT_EQ(DiskLib_DBSet(h, "deletable", "maybe"), 0u);
   EXPECT_EQ(DiskLib_IsDeletable(h, &flag), (DiskLibError)DISKLIBERR_INVALIDDISK);
   ASSERT_EQ(DiskLib_DBSet(h, "isDigest", "TRUE"), 0u);
   EXPECT_EQ(DiskLib_IsDigest(h, &flag), 0u);
   EXPECT_TRUE(flag);
   // A disk is dirty as soon as filters are listed. The query for one filter compares whole names
   // and ignores case, so "ALPHA" is found and "gamma" is not.
   ASSERT_EQ(DiskLib_DBSet(h, "iofilters.dirty", "spif:alpha,beta"), 0u);
   EXPECT_EQ(DiskLib_IsDirty(h, &flag), 0u);
   EXPECT_TRUE(flag);
   EXPECT_EQ(DiskLibIsDirtyByFilter(h, "ALPHA", &flag), 0u);
   EXPECT_TRUE(flag);
   EXPECT_EQ(DiskLibIsDirtyByFilter(h, "gamma", &flag), 0u);
   EXPECT_FALSE(flag);

   // Adding "b" again makes no duplicate, but the list is written back without its spaces: "a, b
   // ,c" becomes "a,b,c". Removal ignores case, so "B" takes out "b" and leaves "a,c".
   ASSERT_EQ(DiskLib_DBSet(h, "list", "a, b ,c"), 0u);
   EXPECT_EQ(DiskLib_DBSetDelimited(h, true, "list", ',', "b"), 0u);
   char *v = nullptr;
   EXPECT_EQ(DiskLib_DBGet(h, "list", &v), 0u);
   EXPECT_EQ(Take(v), "a,b,c");
   EXPECT_EQ(DiskLib_DBSetDelimited(h, false, "list", ',', "B"), 0u);
   EXPECT_EQ(DiskLib_DBGet(h, "list", &v), 0u);
   EXPECT_EQ(Take(v), "a,c");
   // Taking out the last item removes the key itself instead of leaving an empty value.
   ASSERT_EQ(DiskLib_DBSet(h, "one", "only"), 0u);
   EXPECT_EQ(DiskLib_DBSetDelimited(h, false, "one", ',', "only"), 0u);
   EXPECT_EQ(DiskLib_DBGet(h, "one", &v), 0u);
   EXPECT_EQ(v, nullptr);
   EXPECT_EQ(DiskLib_DBSetDelimited(nullptr, true, "one", ',', "x"),
             (DiskLibError)DISKLIBERR_INVAL);

   // The delta-bytes keys: all ones writes only the estimate flag.
   EXPECT_EQ(DiskLibSetDeltaBytes(h, UINT64_MAX, true), 0u);
   EXPECT_EQ(RefKey(Path("base.tqdk"), "nativeDeltaBytesIsEstimate"), "yes");
   EXPECT_EQ(RefKey(Path("base.tqdk"), "nativeDeltaBytes"), "");
   EXPECT_EQ(DiskLibSetDeltaBytes(h, 4096, false), 0u);
   EXPECT_EQ(RefKey(Path("base.tqdk"), "nativeDeltaBytes"), "4096");
   EXPECT_EQ(DiskLib_Close(h), 0u);
   h = Open("leaf.tqdk", DISKLIB_OPEN_LOCK);
   EXPECT_EQ(DiskLibSetDeltaBytes(h, 1, false), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskLibDBTest, CopiesAndChainWrites)
{
   // The destination made next has its own "grain" and "adapterType". These show that a copy adds
   // missing keys and does not replace existing ones: 64 and "ide" survive the base's 128 and
   // "lsilogic".
   MakeChain("ddb.digestFilename = \"base-digest.tqdk\"\n");
   Flat("dest-flat.tqdk", 64);
   filetest::WriteAll(Path("dest.tqdk"),
                      Descriptor("0000000e", "ffffffff", "monolithicFlat",
                                 "RW 64 FLAT \"dest-flat.tqdk\" 0\n", "",
                                 "ddb.grain = \"64\"\nddb.adapterType = \"ide\"\n"));
   std::string baseText = filetest::ReadAll(Path("base.tqdk"));
   DiskHandle src = Open("base.tqdk", DISKLIB_OPEN_NOIO);
   DiskHandle dst = Open("dest.tqdk", DISKLIB_OPEN_LOCK);
   // Descriptor texts never hold these two: in memory only.
   ASSERT_EQ(DiskLibDBSet(src, "sidecars", "k1,base-side.tqfd", true, true), 0u);
   ASSERT_EQ(DiskLibDBSet(src, "iofilters", "f1", true, true), 0u);
   // With no flags, "uuid", "digestFilename" and "sidecars" stay behind. The first two have a flag
   // each and are copied further down; "sidecars" is left out even then.
   ASSERT_EQ(DiskLib_DBCopy(src, dst, 0), 0u);
   // Written before the copy returns, although keys after the last written
   // one were left out.
   EXPECT_EQ(RefKey(Path("dest.tqdk"), "virtualHWVersion"), "21");
   EXPECT_EQ(DiskLib_Close(dst), 0u);
   EXPECT_EQ(RefKey(Path("dest.tqdk"), "uuid"), "");
   EXPECT_EQ(RefKey(Path("dest.tqdk"), "sidecars"), "");
   EXPECT_EQ(RefKey(Path("dest.tqdk"), "digestFilename"), "");
   EXPECT_EQ(RefKey(Path("dest.tqdk"), "grain"), "64");
   EXPECT_EQ(RefKey(Path("dest.tqdk"), "adapterType"), "ide");
   EXPECT_EQ(RefKey(Path("dest.tqdk"), "virtualHWVersion"), "21");
   dst = Open("dest.tqdk", DISKLIB_OPEN_LOCK | kNoKernelFilters);  // it took "KMFilters"
   ASSERT_EQ(DiskLib_DBCopy(src, dst, DISKLIB_DBCOPY_UUID | DISKLIB_DBCOPY_DIGEST), 0u);
   char *v = nullptr;
   EXPECT_EQ(DiskLib_DBGet(dst, "sidecars", &v), 0u);
   EXPECT_EQ(v, nullptr);
   EXPECT_EQ(DiskLib_Close(dst), 0u);
   EXPECT_EQ(RefKey(Path("dest.tqdk"), "digestFilename"), "base-digest.tqdk");
   // Sixteen bytes of two digits each and 15 separators make 32 + 15 = 47 characters.
   EXPECT_EQ(RefKey(Path("dest.tqdk"), "uuid").size(), 47u);
   // Leave the source's file as it was: its in-memory keys are not written.
   DiskLibDBRemove(src, "sidecars", true);
   DiskLibDBRemove(src, "iofilters", true);
   // Closing writes what is still pending, so both keys had to be removed before this point.
   EXPECT_EQ(DiskLib_Close(src), 0u);

   // Chain writes by path: only "fcd." keys, nothing opened for others.
   cap_.lines.clear();
   EXPECT_EQ(DiskLib_ChainDBSet(Path("leaf.tqdk").c_str(), "uuid", "x"),
             (DiskLibError)DISKLIBERR_NOTSUPPORTED);
   EXPECT_EQ(Logged().find("Opening"), std::string::npos);
   EXPECT_EQ(DiskLib_ChainDBSet(Path("leaf.tqdk").c_str(), "fcd.name", "disk one"), 0u);
   EXPECT_EQ(RefKey(Path("mid.tqdk"), "fcd.name"), "disk one");
   EXPECT_EQ(RefKey(Path("base.tqdk"), "fcd.name"), "disk one");
   // The leaf's descriptor sits inside its sparse file, so it is checked through a handle. It is
   // opened without parents, which means the value can only come from the leaf itself.
   DiskHandle leaf = Open("leaf.tqdk", DISKLIB_OPEN_NOIO);
   EXPECT_EQ(DiskLibDBGet(leaf, "fcd.name", false, &v), 0u);
   EXPECT_EQ(Take(v), "disk one");
   EXPECT_EQ(DiskLib_Close(leaf), 0u);
   // This variant walks the same chain but writes the last link only, so mid must stay without the
   // key.
   EXPECT_EQ(DiskLib_ChainDBSetBase(Path("leaf.tqdk").c_str(), "fcd.uuid", "u-1"), 0u);
   EXPECT_EQ(RefKey(Path("base.tqdk"), "fcd.uuid"), "u-1");
   EXPECT_EQ(RefKey(Path("mid.tqdk"), "fcd.uuid"), "");

   // A loop of hints ends the walk.
   Flat("a-flat.tqdk", 8);
   Flat("b-flat.tqdk", 8);
   // The content IDs agree in both directions: a names 00000003, which is b's CID, and b names
   // 00000002, which is a's. An ID mismatch therefore cannot be what stops the walk.
   filetest::WriteAll(Path("a.tqdk"), Descriptor("00000002", "00000003", "monolithicFlat",
                                                  "RW 8 FLAT \"a-flat.tqdk\" 0\n", "b.tqdk", ""));
   filetest::WriteAll(Path("b.tqdk"), Descriptor("00000003", "00000002", "monolithicFlat",
                                                  "RW 8 FLAT \"b-flat.tqdk\" 0\n", "a.tqdk", ""));
   EXPECT_EQ(DiskLib_ChainDBSet(Path("a.tqdk").c_str(), "fcd.name", "n"),
             (DiskLibError)DISKLIBERR_INVALIDDISK);
}

}  // namespace
