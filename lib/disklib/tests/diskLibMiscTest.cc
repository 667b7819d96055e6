// The small disk queries: the extent files of a disk, a disk's identity
// (UUID, content ID), parent and relative paths, and the fixed answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "disklib/handle/diskLibMisc.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

// Builds a descriptor by joining text, with the arguments pasted in unchecked. cid and parentCid
// therefore have to arrive as eight hex digits, and each line in extents has to bring its own
// newline. An empty hint leaves out the parentFileNameHint line altogether instead of writing an
// empty one, which is how a base disk is made.
std::string Descriptor(const char *cid, const char *parentCid, const char *type,
                       const std::string &extents, const std::string &hint = "")
{
   std::string parent = hint.empty() ? "" : "parentFileNameHint=\"" + hint + "\"\n";
   return std::string("# Disk DescriptorFile\nversion=1\nCID=") + cid + "\nparentCID=" +
          parentCid + "\ncreateType=\"" + type + "\"\n" + parent +
          "\n# Extent description\n" + extents +
          "\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n";
}

// Three parallel lists: entry i of each one comes from the same callback call, so the tests can
// check the order of the calls as well as their arguments.
struct Seen {
   std::vector<std::string> names;
   std::vector<int32_t> counts;
   std::vector<int32_t> indexes;
};

// Extent callback for the enumeration calls. data must point to a Seen, since the cast is
// unchecked. A null name is stored as "(null)" because building a std::string from a null pointer
// is undefined.
void Collect(void *data, const char *fileName, int32_t numExtents, int32_t index)
{
   Seen *s = static_cast<Seen *>(data);
   s->names.push_back(fileName != nullptr ? fileName : "(null)");
   s->counts.push_back(numExtents);
   s->indexes.push_back(index);
}

class DiskLibMiscTest : public disklibtest::LoggedDiskLibTest {
protected:
   // Joins the captured messages with no separator. The result covers everything since cap_.lines
   // was last cleared, so a test clears it first when a message must come from one particular
   // call.
   std::string Logged()
   {
      std::string all;
      for (const std::string &t : cap_.Texts()) {
         all += t;
      }
      return all;
   }

   /* A split flat base (two extent files) and a flat child over it. */
   void MakeSplitChain()
   {
      // File sizes have to agree with the extent lines, which count 512-byte sectors: "RW 64" goes
      // with 64 * 512 = 32768 bytes and "RW 32" with 16384. The child's single extent has 96
      // sectors, the sum of the two, so both links have the same capacity.
      filetest::WriteAll(Path("split-f001.tqdk"), std::string(64 * 512, 'a'));
      filetest::WriteAll(Path("split-f002.tqdk"), std::string(32 * 512, 'b'));
      filetest::WriteAll(Path("split.tqdk"),
                         Descriptor("0000000a", "ffffffff", "twoGbMaxExtentFlat",
                                    "RW 64 FLAT \"split-f001.tqdk\" 0\n"
                                    "RW 32 FLAT \"split-f002.tqdk\" 0\n"));
      filetest::WriteAll(Path("child-flat.tqdk"), std::string(96 * 512, '\0'));
      // Two things tie the child to its base: its parentCID repeats the base's CID, 0000000a, and
      // its hint names the base's descriptor. Changing the base's CID here means changing this
      // value too.
      filetest::WriteAll(Path("child.tqdk"),
                         Descriptor("0000000b", "0000000a", "monolithicFlat",
                                    "RW 96 FLAT \"child-flat.tqdk\" 0\n", "split.tqdk"));
   }
};

TEST_F(DiskLibMiscTest, EnumExtentsOfASplitDisk)
{
   MakeSplitChain();
   std::string before = filetest::ReadAll(Path("split.tqdk"));
   // Both entry points must give the same answer here, as both extents are plain files. Seen is
   // created inside the loop, so the second pass does not add to the results of the first.
   for (bool fileBacked : {false, true}) {
      Seen seen;
      DiskLibError err =
         fileBacked ? DiskLib_EnumFileBackedExtents(Path("split.tqdk").c_str(), nullptr,
                                                    Collect, &seen)
                    : DiskLib_EnumExtents(Path("split.tqdk").c_str(), nullptr, Collect, &seen);
      ASSERT_EQ(err, 0u);
      ASSERT_EQ(seen.names.size(), 2u);
      EXPECT_NE(seen.names[0].find("split-f001.tqdk"), std::string::npos);
      EXPECT_NE(seen.names[1].find("split-f002.tqdk"), std::string::npos);
      // The count is the total and is repeated on every call, while the index runs from zero: the
      // calls carry (2, 0) and then (2, 1).
      EXPECT_EQ(seen.counts, (std::vector<int32_t>{2, 2}));
      EXPECT_EQ(seen.indexes, (std::vector<int32_t>{0, 1}));
   }
   // Opened for information only: nothing written, nothing left locked.
   EXPECT_EQ(filetest::ReadAll(Path("split.tqdk")), before);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("split.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);

   // Two extents in the top link: no single object to name.
   ASSERT_EQ(DiskLib_Open(Path("split.tqdk").c_str(), DISKLIB_OPEN_NOIO, nullptr, &h), 0u);
   char *id = nullptr;
   uint32_t kind = 0;
   // Offset 0 lies within the first extent, yet the call still refuses, so the offset does not
   // serve to pick one extent out of several. The id stays null and there is nothing to free.
   EXPECT_EQ(DiskLib_GetDiskFHIDAtOffset(h, 0, &id, &kind),
             (DiskLibError)DISKLIBERR_NOTSUPPORTED);
   EXPECT_EQ(id, nullptr);
   EXPECT_EQ(DiskLib_Close(h), 0u);

   // The child path alone opens one link: its own extent.
   Seen child;
   ASSERT_EQ(DiskLib_EnumExtents(Path("child.tqdk").c_str(), nullptr, Collect, &child), 0u);
   ASSERT_EQ(child.names.size(), 1u);
   EXPECT_NE(child.names[0].find("child-flat.tqdk"), std::string::npos);
}

TEST_F(DiskLibMiscTest, EnumExtentsRefusesTwoLinksAndBadArguments)
{
   MakeSplitChain();
   DiskHandle h = nullptr;
   // DISKLIB_OPEN_PARENT brings the base into the chain, so this handle has two links, where
   // opening the same child by path for enumeration gives one.
   ASSERT_EQ(DiskLib_Open(Path("child.tqdk").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr,
                          &h),
             0u);
   Seen seen;
   cap_.lines.clear();
   EXPECT_EQ(DiskLib_EnumExtentsFromHandle(h, false, Collect, &seen),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_NE(Logged().find("expecting 1 link; got 2"), std::string::npos);
   ChainInfo *info = nullptr;
   // The lower-level function is given the same chain directly, to show that it refuses two links
   // by itself and does not rely on its caller's check. The info belongs to the test and is freed
   // while the handle is still open.
   ASSERT_EQ(DiskChainGetInfo(h->chain, &info), 0u);
   EXPECT_EQ(DiskLibEnumExtentsFromInfo(info, true, Collect, &seen),
             (DiskLibError)DISKLIBERR_INVAL);
   DiskChainFreeInfo(info);
   // Both refusals come before the first callback, so a caller never receives part of a list.
   EXPECT_TRUE(seen.names.empty());
   EXPECT_EQ(DiskLib_Close(h), 0u);

   EXPECT_EQ(DiskLib_EnumExtents(nullptr, nullptr, Collect, &seen),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_EnumExtents(Path("split.tqdk").c_str(), nullptr, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_NE(Logged().find("Called with invalid parameters."), std::string::npos);
   cap_.lines.clear();
   // Only a non-zero code is required, not a particular one; the log line below shows that it was
   // the open that failed.
   EXPECT_NE(DISKLIB_ERROR_CODE(DiskLib_EnumExtents(Path("missing.tqdk").c_str(), nullptr,
                                                    Collect, &seen)),
             0u);
   EXPECT_NE(Logged().find("Failed to open '"), std::string::npos);
   EXPECT_TRUE(seen.names.empty());

   // The path is valid, so the error can come only from the library being shut down. DiskLib_Init
   // has to run again before the test ends, or whatever follows would find the library
   // uninitialised.
   DiskLib_Exit();
   EXPECT_EQ(DiskLib_EnumExtents(Path("split.tqdk").c_str(), nullptr, Collect, &seen),
             (DiskLibError)DISKLIBERR_NOINIT);
   EXPECT_TRUE(DiskLib_Init());
}

TEST_F(DiskLibMiscTest, UuidsOfBaseDisksOnly)
{
   MakeSplitChain();
   std::string childText = filetest::ReadAll(Path("child.tqdk"));
   cap_.lines.clear();
   // Forcing does not get round the base-only rule, and the descriptor is compared afterwards to
   // show that the refusal wrote nothing.
   EXPECT_EQ(DiskLib_SetUUID(Path("child.tqdk").c_str(), nullptr, true),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_NE(Logged().find("UUID can be added to base disks only."), std::string::npos);
   EXPECT_EQ(filetest::ReadAll(Path("child.tqdk")), childText);

   const char given[] = "60 00 00 00 00 00 00 01-00 00 00 00 00 00 00 02";
   ASSERT_EQ(DiskLib_SetUUID(Path("split.tqdk").c_str(), given, false), 0u);
   std::string withUuid = filetest::ReadAll(Path("split.tqdk"));
   EXPECT_NE(withUuid.find(std::string("ddb.uuid = \"") + given + "\""), std::string::npos);
   // A valid stored uuid stays unless forced.
   ASSERT_EQ(DiskLib_SetUUID(Path("split.tqdk").c_str(), nullptr, false), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("split.tqdk")), withUuid);
   // With no uuid given and force set, the stored value is replaced by a generated one, which is
   // read back below.
   ASSERT_EQ(DiskLib_SetUUID(Path("split.tqdk").c_str(), nullptr, true), 0u);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("split.tqdk").c_str(), DISKLIB_OPEN_NOIO, nullptr, &h), 0u);
   char *stored = nullptr;
   // The database key is passed without its prefix: "uuid" here is the "ddb.uuid" entry in the
   // descriptor.
   ASSERT_EQ(DiskLib_DBGet(h, "uuid", &stored), 0u);
   std::string fresh = testsupport::Take(stored);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_TRUE(DiskLibUUIDIsValid(fresh.c_str())) << fresh;
   // rfind with position 0 can match only at the very start, so this is a prefix test; a prefix
   // found further on would give npos.
   EXPECT_EQ(fresh.rfind(DISKLIB_UUID_PREFIX, 0), 0u) << fresh;
   EXPECT_EQ(DiskLib_SetUUID(Path("split.tqdk").c_str(), "60 00", true),
             (DiskLibError)DISKLIBERR_INVAL);

   std::set<std::string> seen;
   for (int i = 0; i < 20; i++) {
      std::string u = testsupport::Take(DiskLib_GenerateUUID());
      // Sixteen bytes as two hex digits each make 32 characters, and the 15 separators between
      // them bring the text to 47.
      EXPECT_EQ(u.size(), 47u);
      EXPECT_TRUE(DiskLibUUIDIsValid(u.c_str())) << u;
      EXPECT_EQ(u.substr(0, 10), "64 E5 25 6");
      seen.insert(u);
   }
   // The set drops duplicates, so a size of 20 means that all twenty generated values differ.
   EXPECT_EQ(seen.size(), 20u);
   std::string text = given;
   EXPECT_TRUE(DiskLibUUIDIsValid(text.c_str()));
   // One character fewer (46) and one more (48) are both refused, so the length must be exact and
   // trailing text is not ignored.
   EXPECT_FALSE(DiskLibUUIDIsValid(text.substr(0, 46).c_str()));
   EXPECT_FALSE(DiskLibUUIDIsValid((text + "0").c_str()));
   EXPECT_FALSE(DiskLibUUIDIsValid(nullptr));
}

TEST_F(DiskLibMiscTest, ContentIds)
{
   MakeSplitChain();
   DiskHandle h = nullptr;
   // With DISKLIB_OPEN_KEEP_CID, asking for a new content ID reports success but leaves the old
   // one: 0000000a in the descriptor reads as 0xa before and after. Callers cannot take the return
   // code as proof of a change.
   ASSERT_EQ(DiskLib_Open(Path("split.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_KEEP_CID,
                          nullptr, &h),
             0u);
   uint32_t cid = 0;
   EXPECT_EQ(DiskLib_GetContentID(h, nullptr), (DiskLibError)DISKLIBERR_INVAL);
   ASSERT_EQ(DiskLib_GetContentID(h, &cid), 0u);
   EXPECT_EQ(cid, 0xau);
   EXPECT_EQ(DiskLib_NewContentID(h), 0u);
   ASSERT_EQ(DiskLib_GetContentID(h, &cid), 0u);
   EXPECT_EQ(cid, 0xau);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   ASSERT_EQ(DiskLib_Open(Path("split.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   EXPECT_EQ(DiskLib_UpdateContentID(h, 0x1234), 0u);
   ASSERT_EQ(DiskLib_GetContentID(h, &cid), 0u);
   EXPECT_EQ(cid, 0x1234u);
   EXPECT_EQ(DiskLib_NewContentID(h), 0u);
   ASSERT_EQ(DiskLib_GetContentID(h, &cid), 0u);
   // The new value is not predictable, so the test only rules out the previous one and ffffffff,
   // which the base descriptor carries as its parentCID.
   EXPECT_NE(cid, 0x1234u);
   EXPECT_NE(cid, 0xffffffffu);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   // The file is read after the close and must hold the ID as eight lower-case digits with leading
   // zeros, so 0x1234 would appear as 00001234; the buffer has one more byte for the terminator.
   // The search text also occurs inside "parentCID=", but that line holds ffffffff, which was
   // ruled out above.
   EXPECT_NE(filetest::ReadAll(Path("split.tqdk")).find("CID=" + [&] {
      char hex[9];
      snprintf(hex, sizeof hex, "%08x", cid);
      return std::string(hex);
   }()),
             std::string::npos);
   EXPECT_EQ(DiskLib_UpdateContentID(nullptr, 1), (DiskLibError)DISKLIBERR_INVAL);
}

TEST_F(DiskLibMiscTest, PathsAndFixedAnswers)
{
   MakeSplitChain();
   // Each row gives a child path, a hint and the expected result. An absolute hint is returned as
   // it is; a relative one replaces the last component of the child path, so /a/b/c.tqdk with
   // p.tqdk gives /a/b/p.tqdk. A child directly under the root keeps its single slash. A relative
   // or null child path is refused, as there is no full path to build on.
   struct Parent {
      const char *child, *hint;
      DiskLibError want;
      const char *path;
   } parents[] = {
      {"/a/b/c.tqdk", "p.tqdk", DISKLIBERR_SUCCESS, "/a/b/p.tqdk"},
      {"/a/b/c.tqdk", "/x/p.tqdk", DISKLIBERR_SUCCESS, "/x/p.tqdk"},
      {"b/c.tqdk", "p.tqdk", DISKLIBERR_INVAL, nullptr},
      {"/c.tqdk", "p.tqdk", DISKLIBERR_SUCCESS, "/p.tqdk"},
      {nullptr, "p.tqdk", DISKLIBERR_INVAL, nullptr},
   };
   for (const Parent &p : parents) {
      // Reset for each row, so a refused call leaves null, which Take turns into the text
      // "(null)".
      char *path = nullptr;
      EXPECT_EQ(DiskLib_GetParentFullPath(p.child, p.hint, &path), p.want) << p.hint;
      EXPECT_EQ(testsupport::Take(path), p.path != nullptr ? p.path : "(null)");
   }
   char *path = nullptr;
   // An empty first name is passed over in favour of the second. When both are null, the call
   // succeeds with a null path, and it must write that null itself because the variable still
   // holds the earlier pointer.
   EXPECT_EQ(DiskLibGetParentPath("/a/c.tqdk", "", "n.tqdk", &path), 0u);
   EXPECT_EQ(testsupport::Take(path), "/a/n.tqdk");
   EXPECT_EQ(DiskLibGetParentPath("/a/c.tqdk", nullptr, nullptr, &path), 0u);
   EXPECT_EQ(path, nullptr);
   // A parent in the child's own directory is shortened to its bare name, while one elsewhere
   // keeps its full path and gets no "../" steps.
   EXPECT_EQ(DiskLibGetRelativeFilePath(Path("child.tqdk").c_str(), Path("split.tqdk").c_str(),
                                        &path),
             0u);
   EXPECT_EQ(testsupport::Take(path), "split.tqdk");
   EXPECT_EQ(DiskLibGetRelativeFilePath(Path("child.tqdk").c_str(), "/etc/p.tqdk", &path), 0u);
   EXPECT_EQ(testsupport::Take(path), "/etc/p.tqdk");

   EXPECT_TRUE(DiskLib_IsDescriptorFile(Path("split.tqdk").c_str()));
   EXPECT_FALSE(DiskLib_IsDescriptorFile(Path("split-f001.tqdk").c_str()));
   EXPECT_FALSE(DiskLib_IsDescriptorFile(Path("missing.tqdk").c_str()));
   // The arrays below borrow the characters of these strings, so both strings have to outlive
   // them. In the second array the existing file comes last, which shows that the check goes on
   // past a missing first entry.
   std::string present = Path("split.tqdk"), absent = Path("none.tqdk");
   const char *none[] = {absent.c_str()};
   const char *some[] = {absent.c_str(), present.c_str()};
   EXPECT_EQ(DiskLibFilesExist(1, none), 0u);
   EXPECT_EQ(DiskLibFilesExist(2, some), (DiskLibError)DISKLIBERR_FILEEXISTS);

   uint32_t objType = 0;
   EXPECT_EQ(DiskLibGetDefaultObjType(Path("new.tqdk").c_str(), DISKLIB_CREATETYPE_MONOLITHIC_FLAT,
                                      &objType),
             0u);
   EXPECT_EQ(objType, 1u);
   EXPECT_EQ(DiskLibGetDefaultObjType("", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, &objType),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLibGetDefaultObjType(Path("new.tqdk").c_str(), 29, &objType),
             (DiskLibError)DISKLIBERR_INVAL);
   // The same path gave type 1 for a flat disk and gives 3 here, so the create type affects the
   // answer and not the location alone.
   EXPECT_EQ(DiskLibGetDefaultObjType(Path("new.tqdk").c_str(), DISKLIB_CREATETYPE_KOVAS_SPARSE,
                                      &objType),
             0u);
   EXPECT_EQ(objType, 3u);
   EXPECT_TRUE(DiskLibIsCreateTypeSupportedOnObjType(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 1));
   EXPECT_FALSE(DiskLibIsCreateTypeSupportedOnObjType(DISKLIB_CREATETYPE_KOVAS_SPARSE, 1));
   EXPECT_FALSE(DiskLibIsCreateTypeSupportedOnObjType(0, 1));
   EXPECT_FALSE(DiskLibIsCreateTypeSupportedOnObjType(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 0));

   char *id = nullptr;
   EXPECT_EQ(DiskLib_GetUniqueID(present.c_str(), &id), (DiskLibError)DISKLIBERR_NOTSUPPORTED);
   EXPECT_EQ(id, nullptr);
   // Starts as true so that the false seen below must have been written by the call.
   bool flag = true;
   EXPECT_EQ(DiskLib_QueryFalse(nullptr, &flag), 0u);
   EXPECT_FALSE(flag);
   EXPECT_EQ(DiskLib_NoOpSuccess(), 0u);
   EXPECT_FALSE(DiskLibDigestTypeHook());
   EXPECT_EQ(testsupport::Take(DiskLib_ListTransportModes()), "file:nbdssl:nbd");
   // The opposite case: both flags are still true after the failure, so callers must check the
   // return code before they read them.
   bool supported = true, extended = true;
   EXPECT_NE(DiskLib_GetNASPEXILSupportStatus(present.c_str(), &supported, &extended), 0u);
   EXPECT_TRUE(supported && extended);
}

TEST_F(DiskLibMiscTest, PluginsAreNeverLoadedFromUntrustedPlaces)
{
   EXPECT_EQ(DiskLib_PluginLoadFromPath(nullptr), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_PluginLoadFromPath(Path("absent-dir").c_str()),
             (DiskLibError)DISKLIBERR_INVAL);  // not a directory, no ".so"
   filetest::WriteAll(Path("p.txt"), "x");
   EXPECT_EQ(DiskLib_PluginLoadFromPath(Path("p.txt").c_str()), (DiskLibError)DISKLIBERR_INVAL);
   ASSERT_EQ(mkdir(Path("open").c_str(), 0777), 0);
   // mkdir applies the process umask, and with a common 022 the directory would end up as 0755.
   // The explicit chmod makes it writable by everyone, which the test depends on.
   ASSERT_EQ(chmod(Path("open").c_str(), 0777), 0);
   filetest::WriteAll(Path("open/p.so"), "x");
   cap_.lines.clear();
   EXPECT_EQ(DiskLib_PluginLoadFromPath(Path("open/p.so").c_str()),
             (DiskLibError)DISKLIBERR_PERMISSIONS);
   // Naming a refused file returns an error, but scanning its directory skips the file and still
   // succeeds. The log is the only sign of the skip.
   EXPECT_EQ(DiskLib_PluginLoadFromPath(Path("open").c_str()), 0u);
   EXPECT_NE(Logged().find("may be written by others"), std::string::npos);
   ASSERT_EQ(mkdir(Path("mine").c_str(), 0755), 0);
   filetest::WriteAll(Path("mine/p.so"), "x");
   // Mode 0644 leaves only the owner able to write, so the file's own permissions cannot be the
   // ground for refusal.
   ASSERT_EQ(chmod(Path("mine/p.so").c_str(), 0644), 0);
   // Well kept but outside the library's plug-in directory: not loaded either.
   cap_.lines.clear();
   EXPECT_EQ(DiskLib_PluginLoadFromPath(Path("mine/p.so").c_str()),
             (DiskLibError)DISKLIBERR_PERMISSIONS);
   EXPECT_EQ(DiskLib_PluginLoadFromPath(Path("mine").c_str()), 0u);
   EXPECT_NE(Logged().find("Not loading plugin " + Path("mine/p.so")), std::string::npos);
   // The list equals the one in the previous test, so the refused files added no transport mode.
   EXPECT_EQ(testsupport::Take(DiskLib_ListTransportModes()), "file:nbdssl:nbd");
}

}  // namespace
