// Digest disks of disks in an object store, over the test store: the
// digest child's create type, the digest's object type, its policy and the
// chain it follows; on plain files a digest child is simply deleted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "disklib/digest/diskLibDigestNative.h"
#include "disklib/links/link.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "testsupport/objectStore.h"

namespace {

// Gives each test its own store folder, with the store reset onto it and registered before the
// body runs. An ASSERT that fails in SetUp keeps the test body from running at all.
class DigestNativeTest : public disklibtest::DiskFilesTest {
protected:
   void SetUp() override
   {
      // The base fixture's setup comes first, before Path is used to name the store folder.
      disklibtest::DiskFilesTest::SetUp();
      store_ = Path("store");
      ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
      objstore::Reset(store_);
      ASSERT_TRUE(objstore::Register());
   }

   // Kept beyond SetUp because the table tests call Reset with it again before each row.
   std::string store_;
};

// Each row builds the parent's info and the child's create parameters on the stack. The call edits
// the parameters in place, so the checks read p and childObj afterwards. A flat request under a
// sparse parent, for example, comes back as sparse.
TEST_F(DigestNativeTest, TheDigestChildTakesItsTypeFromTheParentDigest)
{
   const DiskLibCreateType mono = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   const DiskLibCreateType flat = DISKLIB_CREATETYPE_MONOLITHIC_FLAT;
   const DiskLibCreateType kovas = DISKLIB_CREATETYPE_KOVAS_SPARSE;
   const DiskLibCreateType se = DISKLIB_CREATETYPE_SESPARSE;
   const DiskLibCreateType dunfs = DISKLIB_CREATETYPE_DUNFS_SPARSE;
   struct Case {
      const char *what;
      DiskLibCreateType parentType;
      uint32_t parentObject;   // 0: none
      bool capable;            // the store's "objectClassDigestCapable"
      DiskLibCreateType requested;
      uint32_t childObject;    // 0: none
      const char *fileName;
      uint32_t wantCode;
      // Checked on failure too: the row without a file name fails and must leave the requested
      // DUNFS type as it was.
      DiskLibCreateType want;
      // Compared only in rows that give the child an object; elsewhere the 0 is not looked at.
      uint32_t wantObject;
      // What the store must have been asked, in full. An empty string means the type was settled
      // without a query; only a DUNFS sparse request under a parent of object type 3 makes one.
      const char *record;
   } cases[] = {
      {"a sparse parent", mono, 0, false, flat, 0, "c.tqdk", 0, mono, 0, ""},
      {"a Kovas parent", kovas, 3, false, flat, 0, "c.tqdk", 0, kovas, 0, ""},
      {"DUNFS sparse on files", flat, 0, false, dunfs, 0, "c.tqdk", 0, se, 0, ""},
      {"DUNFS sparse on a capable Kovas parent", flat, 3, true, dunfs, 0, "c.tqdk", 0, kovas, 0,
       "isCapabilitySupportedByObjID objectClassDigestCapable"},
      {"DUNFS sparse on another Kovas parent", flat, 3, false, dunfs, 0, "c.tqdk", 0, se, 0,
       "isCapabilitySupportedByObjID objectClassDigestCapable"},
      {"DUNFS sparse without a name", flat, 0, false, dunfs, 0, nullptr, DISKLIBERR_INVAL, dunfs,
       0, ""},
      {"another type", flat, 0, false, mono, 0, "c.tqdk", 0, se, 0, ""},
      {"a Kovas digest of a file parent", mono, 1, false, flat, 3, "c.tqdk", 0, mono, 1, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Starts the store's record afresh. Two neighbouring rows each expect exactly one query, so
      // a record carried over would fail the second.
      objstore::Reset(store_);
      objstore::S().capabilities["objectClassDigestCapable"] = c.capable;
      ObjLibExtParams parentObj = {};
      parentObj.objType = c.parentObject;
      // The cast only satisfies the field's type. The literal must not be written to or freed, and
      // parentObj is not passed to a free call here.
      parentObj.objectId = const_cast<char *>("kovas://obj1");
      DiskLibInfo parent = {};
      parent.createType = c.parentType;
      // A row without a parent object passes a null pointer, not an object whose type is 0.
      parent.objParams = c.parentObject != 0 ? &parentObj : nullptr;
      ObjLibExtParams childObj = {};
      childObj.objType = c.childObject;
      DiskLibCreateParam p;
      // Zeroed first, so that the allocateType and cowGranularity of 1 checked below can only come
      // from the call.
      memset(&p, 0, sizeof p);
      p.createType = c.requested;
      std::string child = Path("c.tqdk");
      // Points into child's own buffer, so child has to outlive the call and must not be resized
      // before it.
      p.fileName = c.fileName != nullptr ? &child[0] : nullptr;
      p.objParams = c.childObject != 0 ? &childObj : nullptr;
      DiskLibError err = DiskLibAdjustDigestCreateType(&parent, &p, "c-digest.tqdk");
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), c.wantCode);
      EXPECT_EQ(p.createType, c.want) << DiskLib_CreateTypeName(p.createType);
      if (c.want == kovas) {
         EXPECT_EQ(p.u.dunfs.allocateType, 1);
         EXPECT_EQ(p.u.dunfs.cowGranularity, 1u);
      }
      // The one row with a child object asks for type 3 under a parent of type 1. The type must
      // become 1 in the caller's struct, and the change must be logged.
      if (c.childObject != 0) {
         EXPECT_EQ(childObj.objType, c.wantObject);
         EXPECT_TRUE(Logged("Overriding object create type of digest disk 'c-digest.tqdk' from "
                            "kovas to file."));
      }
      EXPECT_EQ(objstore::Since(0), c.record);
   }
   PrintLogIfFailed();
}

// When the store keeps no digests, a Kovas hint falls back to a plain file while an XVol hint is
// an error. For a child digest the parent's object type wins over the hint, in both directions.
TEST_F(DigestNativeTest, TheDigestLivesWhereTheStoreCanKeepADigest)
{
   struct Case {
      const char *what;
      uint32_t hint;
      bool capable;
      uint32_t parentObject;   // child digests only; 0: a base digest
      uint32_t wantCode;
      // Not read when wantCode is set; such a row leaves the loop body early.
      uint32_t want;
   } cases[] = {
      {"a plain file", 0, false, 0, 0, OBJLIB_TYPE_FILE},
      {"XVol", OBJLIB_TYPE_XVOL, true, 0, 0, OBJLIB_TYPE_XVOL},
      {"XVol that keeps no digest", OBJLIB_TYPE_XVOL, false, 0, DISKLIBERR_INVAL, 0},
      {"Kovas that keeps no digest", OBJLIB_TYPE_KOVAS, false, 0, 0, OBJLIB_TYPE_FILE},
      {"Kovas that keeps digests", OBJLIB_TYPE_KOVAS, true, 0, 0, OBJLIB_TYPE_KOVAS},
      {"the child of a Kovas digest", 0, true, OBJLIB_TYPE_KOVAS, 0, OBJLIB_TYPE_KOVAS},
      {"a Kovas child of a file digest", OBJLIB_TYPE_KOVAS, true, OBJLIB_TYPE_FILE, 0,
       OBJLIB_TYPE_FILE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      objstore::S().capabilities["objectClassDigestCapable"] = c.capable;
      std::string path = Path("d-digest.tqdk");
      ObjLibExtParams *out = nullptr;
      DiskLibError err;
      // 0 selects the base digest call, so a parent type used in this table must not be 0, or its
      // row would test the wrong function.
      if (c.parentObject == 0) {
         err = DiskLib_CreateDigestObjExtParams(path.c_str(), c.hint, nullptr, nullptr, &out);
      } else {
         ObjLibExtParams parent = {};
         parent.objType = c.parentObject;
         err = DiskLib_CreateChildDigestObjExtParams(path.c_str(),
                                                     DISKLIB_CREATETYPE_MONOLITHIC_SPARSE,
                                                     c.hint, nullptr, nullptr, &parent, &out);
      }
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), c.wantCode) << DiskLib_Err2String(err);
      // A failed call must leave no parameters behind, so there is nothing to free, and the checks
      // that dereference out are skipped.
      if (c.wantCode != 0) {
         EXPECT_EQ(out, nullptr);
         EXPECT_TRUE(Logged("Failed to get digest object create params:"));
         continue;
      }
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->objType, c.want);
      EXPECT_EQ(out->objClass, (uint32_t)OBJLIB_OBJCLASS_DIGEST);
      ObjLib_FreeExtParams(&out);
   }
   PrintLogIfFailed();
}

TEST_F(DigestNativeTest, APlainDiskIsNoNativeChainAndItsDigestChildIsDeleted)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "p.tqdk", 64), 0u);
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "c-digest.tqdk", 64), 0u);
   // The count of -1 and the true flag are deliberately wrong answers: the checks pass only if the
   // call writes both. Not being a native chain is reported through the flag, with a success code.
   int32_t count = -1;
   DiskLibDigestChainEntry *list = nullptr;
   bool native = true;
   ASSERT_EQ(DiskLibDigestGetChainList(Path("p.tqdk").c_str(), &count, &list, &native), 0u);
   EXPECT_FALSE(native);
   EXPECT_EQ(count, 0);
   EXPECT_EQ(list, nullptr);
   EXPECT_TRUE(Logged("DiskLibDigestGetChainList: " + Path("p.tqdk") + " not a native chain"));

   // The data disk's policy: a store without policies answers none.
   ObjLibExtParams data = {};
   data.objType = OBJLIB_TYPE_KOVAS;
   data.objectId = const_cast<char *>("kovas://obj1");
   LinkInfo one = {};
   one.extentCount = 1;
   // A marker that is not null, so the null expected below proves the call stored its answer. It
   // must never be dereferenced or freed.
   char *policy = reinterpret_cast<char *>(1);
   EXPECT_EQ(DiskLibDigestDeterminePolicy(&data, &one, &policy), 0u);
   EXPECT_EQ(policy, nullptr);
   LinkInfo two = {};
   two.extentCount = 2;
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLibDigestDeterminePolicy(&data, &two, &policy)),
             (uint32_t)DISKLIBERR_INVAL);
   EXPECT_TRUE(Logged("DiskLibDigestDeterminePolicy: Multi-extent disks not supported."));

   // The rollback is handed the error that caused it and must return that same error, not the
   // result of its own delete. No p-digest.tqdk was made here, so it also has to cope with a
   // parent digest path that names no file.
   DiskLibError childError = DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
   EXPECT_EQ(DiskLibDigestRollback(Path("p-digest.tqdk").c_str(), Path("c-digest.tqdk").c_str(),
                                   0, childError),
             childError);
   EXPECT_FALSE(filetest::Exists(Path("c-digest.tqdk")));
   EXPECT_TRUE(filetest::Exists(Path("p.tqdk")));
   PrintLogIfFailed();
}

// A disk on one object of the store, with its hints.
void OnObject(const std::string &path, const std::string &object, const std::string &ddb,
              const char *parentHint = nullptr)
{
   // The 64 sectors of the extent match the 64 * 512 bytes that the chain test puts in each
   // object. The ddb text is appended as it stands, so each entry in it must end with its own
   // newline.
   filetest::WriteAll(path, std::string("# Disk DescriptorFile\nversion=1\nCID=0000000a\n") +
                               "parentCID=" + (parentHint != nullptr ? "0000000b" : "ffffffff") +
                               "\n" +
                               (parentHint != nullptr
                                   ? std::string("parentFileNameHint=\"") + parentHint + "\"\n"
                                   : std::string()) +
                               "createType=\"monolithicFlat\"\n\n# Extent description\n"
                               "RW 64 FLAT \"" +
                               object + "\" 0\n\n# The Disk Data Base \n#DDB\n\n"
                                        "ddb.encoding = \"UTF-8\"\n" +
                               ddb);
}

// In the first row a names b as its native parent, b has only a file name hint to c, and c has
// neither, so the list is a, b, c. The XVol row stops at b because that plain hint is not
// followed.
TEST_F(DigestNativeTest, ANativeChainIsListedFromItsLeafUp)
{
   struct Case {
      const char *what;
      const char *scheme;
      // Decides the outcome for Kovas only: with false the Kovas row is no native chain, while the
      // XVol row still is.
      bool rpUriConst;
      const char *leafDdb;
      bool native;
      const char *list;   // "name flag", leaf first
   } cases[] = {
      {"Kovas volumes", "kovas", true, "ddb.nativeParentHint = \"b.tqdk\"\n", true,
       "a.tqdk 0, b.tqdk 1, c.tqdk 1"},
      {"XVol volumes", "xvol", false, "ddb.nativeParentHint = \"b.tqdk\"\n", true,
       "a.tqdk 0, b.tqdk 1"},
      {"a linked clone ends it", "kovas", true, "ddb.isNativeLinkedClone = \"true\"\n", true,
       "a.tqdk 1"},
      {"Kovas without a constant running point", "kovas", false,
       "ddb.nativeParentHint = \"b.tqdk\"\n", false, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      objstore::S().capabilities["nativeRpUriConst"] = c.rpUriConst;
      std::string a = objstore::Make(c.scheme, std::string(64 * 512, 'a'));
      std::string b = objstore::Make(c.scheme, std::string(64 * 512, 'b'));
      std::string x = objstore::Make(c.scheme, std::string(64 * 512, 'c'));
      OnObject(Path("a.tqdk"), a, c.leafDdb);
      // Kovas follows a volume's parent file name hint when it has no native parent.
      OnObject(Path("b.tqdk"), b, "", "c.tqdk");
      OnObject(Path("c.tqdk"), x, "");
      int32_t count = 0;
      DiskLibDigestChainEntry *list = nullptr;
      bool native = false;
      // An EXPECT is enough: count and list start as 0 and null, so a failed call that leaves them
      // alone just gives an empty list below.
      EXPECT_EQ(DiskLibDigestGetChainList(Path("a.tqdk").c_str(), &count, &list, &native), 0u);
      EXPECT_EQ(native, c.native);
      std::string got;
      for (int32_t i = 0; i < count; i++) {
         std::string name = list[i].path;
         // Drops the folder, so "/x/a.tqdk" with flag 0 reads "a.tqdk 0". Without a slash, rfind
         // gives npos, and adding 1 wraps to 0, which keeps the whole name.
         got += (got.empty() ? "" : ", ") + name.substr(name.rfind('/') + 1) + " " +
                std::to_string(list[i].flag);
      }
      EXPECT_EQ(got, c.list);
      // Runs for every row, including the one that is not native, and needs the count that came
      // with the list.
      DiskLibDigestFreeChainList(list, count);
   }
   PrintLogIfFailed();
}

}  // namespace
