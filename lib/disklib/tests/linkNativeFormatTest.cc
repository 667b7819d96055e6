// The native roads that run through an extent format's own slots, over the
// test store, whose extent table serves its objects: snapshots (plain,
// prepared first, linked clones), prepares, clones, reverts and the copy of
// differences.  Each asks the store what it should, in order; a failure of
// any request leaves the store's objects and the directory as they were.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "datastruct/kvdb.h"
#include "featureState/featureState.h"
#include "disklib/create/diskLibRevert.h"
#include "disklib/create/diskLibCreateNative.h"
#include "disklib/digest/diskLibDigestNative.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/digest/diskLibDigest.h"
#include "disklib/links/link.h"
#include "disklib/links/linkNative.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "testsupport/objectStore.h"

namespace {

uint32_t Code(DiskLibError err)
{
   return DISKLIB_ERROR_CODE(err);
}

const std::string kA(64 * 512, 'a');

// One sector written through an open link.
DiskLibError WriteSector(DiskLink *l, uint64_t sector, std::string data)
{
   IOVector v;
   struct iovec e;
   IOV_MakeSingle(&v, &e, sector, 1, 512, &data[0], false);
   struct Done {
      bool done = false;
      DiskLibError err = 0;
   } done;
   DiskLibAsyncToken token = {};
   token.bytesRemaining = v.numBytes;
   token.completion = [](void *d, DiskLibError err) {
      static_cast<Done *>(d)->done = true;
      static_cast<Done *>(d)->err = err;
   };
   token.clientData = &done;
   DiskLinkRWv(l, nullptr, &v, &token, nullptr, 0);
   for (int i = 0; i < 1000 && !done.done; i++) {
      DiskLinkWait(l);
   }
   return done.done ? done.err : (DiskLibError)DISKLIBERR_ASYNC;
}

class LinkNativeFormatTest : public disklibtest::DiskFilesTest {
protected:
   void SetUp() override
   {
      disklibtest::DiskFilesTest::SetUp();
      store_ = Path("store");
      ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
      objstore::Reset(store_);
      ASSERT_TRUE(objstore::Register(namespaceFile_));
   }

   // A disk of the store named by its object.
   void OnObject(const std::string &name, const std::string &object, const char *cid,
                 const std::string &ddb = "")
   {
      filetest::WriteAll(Path(name), std::string("# Disk DescriptorFile\nversion=1\nCID=") + cid +
                                        "\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n"
                                        "# Extent description\nRW 64 FLAT \"" +
                                        object + "\" 0\n\n# The Disk Data Base \n#DDB\n\n"
                                                 "ddb.encoding = \"UTF-8\"\n" +
                                        ddb);
   }

   DiskLink *OpenLink(const std::string &name, uint32_t flags)
   {
      DiskLibOpenParams p = {};
      std::string path = Path(name);
      p.path = path.c_str();
      p.openFlags = flags;
      DiskLink *l = nullptr;
      EXPECT_EQ(DiskLinkOpen(&p, 104, nullptr, &l), 0u) << name;
      return l;
   }

   // A create record for a new disk on the store's objects.
   struct Create {
      DiskLibCreateParam p;
      ExtentCreateParam e;
      ObjLibExtParams obj;
      std::string path;
      Create(const std::string &full, uint32_t flags, uint32_t objType)
      {
         memset(&p, 0, sizeof p);
         memset(&e, 0, sizeof e);
         memset(&obj, 0, sizeof obj);
         path = full;
         p.createType = DISKLIB_CREATETYPE_CUSTOM;
         p.u.custom.createType = DISKLIB_CREATETYPE_MONOLITHIC_FLAT;
         p.createFlags = flags;
         p.fileName = &path[0];
         e.fileName = nullptr;   // the store names the new object
         e.extentType = DESC_EXTENT_FLAT;
         obj.objType = objType;
         e.objParams = &obj;
         p.u.custom.numExtents = 1;
         p.u.custom.extentParams = &e;
      }
      ~Create() { free(e.createdName); }
   };

   std::string Text(const std::string &name) { return filetest::ReadAll(Path(name)); }

   std::string store_;
   bool namespaceFile_ = false;   // the store keeps a namespace file with each disk
};

// The store's record from a point on, without the reads of sizes and keys
// that every open and information request makes.
std::string Record(size_t from)
{
   std::string all;
   const std::vector<std::string> &r = objstore::S().record;
   for (size_t i = from; i < r.size(); i++) {
      if (r[i].rfind("getExtParams", 0) == 0 || r[i].rfind("getAllocSize", 0) == 0 ||
          r[i].rfind("getSize", 0) == 0) {
         continue;
      }
      all += (all.empty() ? "" : "; ") + r[i];
   }
   return all;
}

bool Has(const std::string &text, const std::string &what)
{
   return text.find(what) != std::string::npos;
}

TEST_F(LinkNativeFormatTest, ASnapshotByTheFormatSwapsTheLinesAndUndoesWhatItMade)
{
   struct Case {
      const char *what;
      uint32_t flags;
      bool prepare;           // the store's extents need a prepare step
      const char *failVerb;   // nullptr: nothing fails
      unsigned skip;          // requests of failVerb that pass first
      const char *record;     // obj1 the source's object, obj2 the new one
   } cases[] = {
      {"snapshot", 0, false, nullptr, 0,
       "snapshot kovas://obj1 -> kovas://obj2; open kovas://obj2; close kovas://obj1"},
      {"prepared first", 0, true, nullptr, 0,
       "prepareSnapshot kovas://obj1 -> kovas://obj2; open kovas://obj1; finalizeSnapshot "
       "kovas://obj2; close kovas://obj2; open kovas://obj2; close kovas://obj1"},
      {"linked clone", DISKLINK_NATIVE_LINKED_CLONE, false, nullptr, 0,
       "clone kovas://obj1 -> kovas://obj2; open kovas://obj2; close kovas://obj2; open "
       "kovas://obj2; close kovas://obj1"},
      {"the store refuses the snapshot", 0, false, "snapshot", 0, "snapshot kovas://obj1"},
      {"the store refuses the prepare", 0, true, "prepareSnapshot", 0,
       "prepareSnapshot kovas://obj1"},
      {"the store refuses the finish", 0, true, "finalizeSnapshot", 0,
       "prepareSnapshot kovas://obj1 -> kovas://obj2; open kovas://obj1; finalizeSnapshot "
       "kovas://obj2; close kovas://obj1; unlink kovas://obj2"},
      {"the store refuses the clone", DISKLINK_NATIVE_LINKED_CLONE, false, "clone", 0,
       "clone kovas://obj1"},
      {"the snapshot cannot be opened", 0, false, "open", 0,
       "snapshot kovas://obj1 -> kovas://obj2; open kovas://obj2; unlink kovas://obj2"},
      {"the source's size is not to be had after the swap", 0, false, "getSize", 1,
       "snapshot kovas://obj1 -> kovas://obj2; open kovas://obj2; close kovas://obj1; unlink "
       "kovas://obj2"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      objstore::S().needsPrepare = c.prepare;
      objstore::Make("kovas", kA);
      unlink(Path("n.tqdk").c_str());
      OnObject("r.tqdk", "kovas://obj1", "0000002a", "ddb.longContentID = \"abc\"\n");
      std::map<std::string, std::string> files = Files();
      std::map<std::string, std::string> objects = objstore::Objects();
      DiskLink *src = OpenLink("r.tqdk", DISKLIB_OPEN_LOCK);
      ASSERT_NE(src, nullptr);
      if (c.failVerb != nullptr) {
         objstore::Fail(c.failVerb, ObjLib_MakeErrnoError(EIO), true, c.skip);
      }
      Create create(Path("n.tqdk"), c.flags, OBJLIB_TYPE_KOVAS);
      size_t from = objstore::S().record.size();
      DiskLibError err = DiskLinkNativeSnap(src, &create.p, nullptr, nullptr);
      EXPECT_EQ(Record(from), c.record);
      if (c.failVerb != nullptr) {
         EXPECT_NE(Code(err), 0u);
         EXPECT_EQ(DiskLinkClose(src), 0u);
         EXPECT_EQ(objstore::Objects(), objects);
         EXPECT_EQ(Files(), files);
         continue;
      }
      if (err != 0u) {
         ADD_FAILURE() << DiskLib_Err2String(err);
         DiskLinkClose(src);
         continue;
      }
      // The open source goes on on the new object; the snapshot keeps what
      // the source held.
      ASSERT_EQ(WriteSector(src, 0, std::string(512, 'w')), 0u);
      EXPECT_EQ(DiskLinkClose(src), 0u);
      std::string source = Text("r.tqdk");
      std::string snap = Text("n.tqdk");
      EXPECT_TRUE(Has(source, "\"kovas://obj2\"")) << source;
      EXPECT_TRUE(Has(source, "objectParentUri = \"kovas://obj1\"")) << source;
      EXPECT_TRUE(Has(source, "nativeDeltaBytes = \"")) << source;
      EXPECT_TRUE(Has(snap, "\"kovas://obj1\"")) << snap;
      EXPECT_FALSE(Has(snap, "objectParentUri")) << snap;
      EXPECT_FALSE(Has(snap, "nativeSnapPrepareID")) << snap;
      EXPECT_TRUE(Has(snap, "nativeParentHint = \"r.tqdk\"")) << snap;
      EXPECT_TRUE(Has(snap, "CID=0000002a")) << snap;
      EXPECT_EQ(Has(snap, "isNativeLinkedClone = \"true\""), c.flags != 0) << snap;
      std::map<std::string, std::string> after = objstore::Objects();
      EXPECT_EQ(after["obj1"], kA);
      EXPECT_EQ(after["obj2"], std::string(512, 'w') + kA.substr(512));
   }
   PrintLogIfFailed();
}

// Without the swap, the new descriptor names the new object and the source
// stays on its own.
TEST_F(LinkNativeFormatTest, ASnapshotThatIsNotSwappedNamesTheNewObject)
{
   objstore::Make("kovas", kA);
   OnObject("r.tqdk", "kovas://obj1", "0000002a");
   DiskLink *src = OpenLink("r.tqdk", DISKLIB_OPEN_LOCK);
   ASSERT_NE(src, nullptr);
   Create create(Path("n.tqdk"), DISKLINK_NATIVE_NO_SWIZZLE, OBJLIB_TYPE_KOVAS);
   ASSERT_EQ(DiskLinkNativeSnap(src, &create.p, nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLinkClose(src), 0u);
   EXPECT_TRUE(Has(Text("r.tqdk"), "\"kovas://obj1\""));
   EXPECT_TRUE(Has(Text("n.tqdk"), "\"kovas://obj2\""));
   EXPECT_TRUE(Has(Text("n.tqdk"), "objectParentUri = \"kovas://obj1\""));
   EXPECT_TRUE(Logged("DiskLinkNativeSnap: Caller requests to not swizzle descriptors."));
   PrintLogIfFailed();
}

TEST_F(LinkNativeFormatTest, APrepareRecordsThePreparedRequestOrTakesItsDescriptorAway)
{
   struct Case {
      const char *what;
      uint32_t flags;
      bool async;
      DiskLibError completeWith;
      const char *failVerb;
   } cases[] = {
      {"prepared", 0, false, 0, nullptr},
      {"kept without its ID", DISKLINK_NATIVE_NO_FINISH, false, 0, nullptr},
      {"completed later", 0, true, 0, nullptr},
      {"the store refuses", 0, false, 0, "prepareSnapshot"},
      {"completed later with a failure", 0, true, DISKLIBERR_SYSTEM, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      objstore::S().asyncPrepare = c.async;
      objstore::Make("xvol", kA);
      unlink(Path("n.tqdk").c_str());
      OnObject("r.tqdk", "xvol://obj1", "0000002a");
      std::map<std::string, std::string> files = Files();
      DiskLink *src = OpenLink("r.tqdk", DISKLIB_OPEN_LOCK);
      ASSERT_NE(src, nullptr);
      if (c.failVerb != nullptr) {
         objstore::Fail(c.failVerb, ObjLib_MakeErrnoError(EIO));
      }
      Create create(Path("n.tqdk"), c.flags, OBJLIB_TYPE_XVOL);
      size_t from = objstore::S().record.size();
      DiskLibError done = DISKLIBERR_ASYNC;
      DiskLibError err = DiskLinkPrepareNativeSnap(
         src, &create.p,
         [](void *data, DiskLibError e) { *static_cast<DiskLibError *>(data) = e; }, &done,
         nullptr, nullptr);
      EXPECT_EQ(Record(from),
                std::string("prepareSnapshot xvol://obj1") +
                   (c.failVerb != nullptr ? "" : " -> xvol://obj2"));
      if (c.async) {
         EXPECT_EQ(Code(err), (uint32_t)DISKLIBERR_ASYNC);
         EXPECT_TRUE(Logged("DiskLinkPrepareNativeSnap: Prepare snap for queued :"));
         EXPECT_EQ(Code(done), (uint32_t)DISKLIBERR_ASYNC);
         objstore::CompletePending(c.completeWith);
         err = done;
      }
      EXPECT_EQ(DiskLinkClose(src), 0u);
      if (c.failVerb != nullptr || c.completeWith != 0) {
         EXPECT_NE(Code(err), 0u);
         EXPECT_TRUE(Logged("DiskLinkPrepareNativeSnap: Failed to prepare native snapshot of"));
         EXPECT_EQ(Files(), files);
         continue;
      }
      ASSERT_EQ(err, 0u) << DiskLib_Err2String(err);
      std::string text = Text("n.tqdk");
      EXPECT_EQ(Has(text, "nativeSnapPrepareID = \"xvol://obj2\""), c.flags == 0) << text;
      EXPECT_TRUE(Has(text, "objectParentUri = \"xvol://obj1\"")) << text;
      EXPECT_EQ(objstore::Objects()["obj2"], kA);
   }
   PrintLogIfFailed();
}

TEST_F(LinkNativeFormatTest, AStoreCloneIsANewDiskOnANewObject)
{
   struct Case {
      const char *failVerb;
      const char *record;
   } cases[] = {
      {nullptr, "clone kovas://obj1 -> kovas://obj2; open kovas://obj2; close kovas://obj2"},
      {"clone", "clone kovas://obj1"},
      {"open", "clone kovas://obj1 -> kovas://obj2; open kovas://obj2; unlink kovas://obj2"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.failVerb != nullptr ? c.failVerb : "-");
      objstore::Reset(store_);
      objstore::Make("kovas", kA);
      unlink(Path("c.tqdk").c_str());
      OnObject("r.tqdk", "kovas://obj1", "0000002a");
      DiskLink *src = OpenLink("r.tqdk", DISKLIB_OPEN_RDONLY);
      ASSERT_NE(src, nullptr);
      std::map<std::string, std::string> files = Files();
      std::map<std::string, std::string> objects = objstore::Objects();
      if (c.failVerb != nullptr) {
         objstore::Fail(c.failVerb, ObjLib_MakeErrnoError(EIO));
      }
      Create create(Path("c.tqdk"), 0, OBJLIB_TYPE_KOVAS);
      size_t from = objstore::S().record.size();
      DiskLibError err = DiskLinkNativeClone(src, &create.p, nullptr, nullptr);
      EXPECT_EQ(Record(from), c.record);
      EXPECT_EQ(DiskLinkClose(src), 0u);
      if (c.failVerb != nullptr) {
         EXPECT_NE(Code(err), 0u);
         EXPECT_EQ(objstore::Objects(), objects);
         EXPECT_EQ(Files(), files);
         continue;
      }
      ASSERT_EQ(err, 0u) << DiskLib_Err2String(err);
      std::string text = Text("c.tqdk");
      EXPECT_TRUE(Has(text, "\"kovas://obj2\"")) << text;
      EXPECT_TRUE(Has(text, "nativeParentHint = \"r.tqdk\"")) << text;
      EXPECT_EQ(objstore::Objects()["obj2"], kA);
   }
   PrintLogIfFailed();
}

TEST_F(LinkNativeFormatTest, ARevertTurnsTheObjectBackAndTakesTheSnapshotsIds)
{
   struct Case {
      const char *what;
      uint32_t flags;
      const char *failVerb;
      const char *hint;   // the link's "nativeParentHint" afterwards; nullptr: none
   } cases[] = {
      {"plain", 0, nullptr, "n.tqdk"},
      {"the snapshot's own hint", DISKLIB_REVERT_NATIVE_HINT, nullptr, "base.tqdk"},
      {"ids kept", DISKLIB_REVERT_KEEP_IDS, nullptr, "old.tqdk"},
      {"the store refuses", 0, "revertSnapshot", "old.tqdk"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      objstore::Make("kovas", kA);
      objstore::Make("kovas", std::string(64 * 512, 'b'));
      OnObject("n.tqdk", "kovas://obj1", "00000011",
               "ddb.nativeParentHint = \"base.tqdk\"\nddb.longContentID = \"snap\"\n");
      OnObject("r.tqdk", "kovas://obj2", "00000022", "ddb.nativeParentHint = \"old.tqdk\"\n");
      std::map<std::string, std::string> files = Files();
      std::map<std::string, std::string> objects = objstore::Objects();
      if (c.failVerb != nullptr) {
         objstore::Fail(c.failVerb, ObjLib_MakeErrnoError(EIO));
      }
      DiskLink *link = OpenLink("r.tqdk", DISKLIB_OPEN_LOCK);
      DiskLink *snap = OpenLink("n.tqdk", DISKLIB_OPEN_RDONLY);
      ASSERT_NE(link, nullptr);
      ASSERT_NE(snap, nullptr);
      size_t from = objstore::S().record.size();
      DiskLibError err = DiskLinkRevert(link, snap, nullptr, nullptr, c.flags);
      EXPECT_EQ(Record(from), "revertSnapshot kovas://obj2 kovas://obj1");
      EXPECT_EQ(DiskLinkClose(snap), 0u);
      EXPECT_EQ(DiskLinkClose(link), 0u);
      std::string text = Text("r.tqdk");
      EXPECT_TRUE(Has(text, std::string("nativeParentHint = \"") + c.hint + "\"")) << text;
      if (c.failVerb != nullptr) {
         EXPECT_NE(Code(err), 0u);
         EXPECT_TRUE(Logged("DiskLinkRevert: Failed to revert:"));
         EXPECT_EQ(objstore::Objects(), objects);
         EXPECT_EQ(Files(), files);
         continue;
      }
      ASSERT_EQ(err, 0u) << DiskLib_Err2String(err);
      EXPECT_EQ(objstore::Objects()["obj2"], kA);
      bool ids = (c.flags & DISKLIB_REVERT_KEEP_IDS) == 0;
      EXPECT_EQ(Has(text, "CID=00000011"), ids) << text;
      EXPECT_EQ(Has(text, "nativeParentCID = \"00000011\""), ids) << text;
      EXPECT_EQ(Has(text, "longContentID = \"snap\""), ids) << text;
   }
   PrintLogIfFailed();
}

TEST_F(LinkNativeFormatTest, TheDifferencesFromTheNativeParentAreCopied)
{
   std::string parent = kA;
   std::string child = kA;
   child.replace(512 * 3, 512, std::string(512, 'c'));
   child.replace(512 * 9, 512, std::string(512, 'd'));
   objstore::Make("kovas", parent);
   objstore::Make("kovas", child);
   objstore::Make("kovas", std::string(64 * 512, 'z'));
   OnObject("p.tqdk", "kovas://obj1", "00000001");
   OnObject("s.tqdk", "kovas://obj2", "00000002", "ddb.nativeParentHint = \"p.tqdk\"\n");
   OnObject("d.tqdk", "kovas://obj3", "00000003");
   DiskLink *source = OpenLink("s.tqdk", DISKLIB_OPEN_RDONLY);
   DiskLink *dest = OpenLink("d.tqdk", DISKLIB_OPEN_LOCK);
   ASSERT_NE(source, nullptr);
   ASSERT_NE(dest, nullptr);
   size_t from = objstore::S().record.size();
   ASSERT_EQ(DiskLinkCopyDiffs(source, dest, nullptr, nullptr), 0u);
   std::string record = Record(from);
   EXPECT_TRUE(Has(record, "copyDiffs kovas://obj3 kovas://obj1 kovas://obj2")) << record;
   std::string expected(64 * 512, 'z');
   expected.replace(512 * 3, 512, std::string(512, 'c'));
   expected.replace(512 * 9, 512, std::string(512, 'd'));
   EXPECT_EQ(objstore::Objects()["obj3"], expected);
   // A store that cannot: the destination stays as it was.
   std::map<std::string, std::string> objects = objstore::Objects();
   objstore::Fail("copyDiffs", ObjLib_MakeErrnoError(EIO));
   EXPECT_NE(Code(DiskLinkCopyDiffs(source, dest, nullptr, nullptr)), 0u);
   EXPECT_TRUE(Logged("DiskLinkCopyDiffs: Failed to copy diffs:"));
   EXPECT_EQ(objstore::Objects(), objects);
   EXPECT_EQ(DiskLinkClose(source), 0u);
   EXPECT_EQ(DiskLinkClose(dest), 0u);
   PrintLogIfFailed();
}

}  // namespace

namespace {

class CreateNativeChildTest : public LinkNativeFormatTest {
protected:
   // A dunfs disk of the store on obj1.
   void Parent(const char *scheme, const char *type, const std::string &parent)
   {
      objstore::Make(scheme, kA);
      filetest::WriteAll(Path("p.tqdk"),
                         std::string("# Disk DescriptorFile\nversion=1\nCID=0000002a\n") +
                            (parent.empty() ? "parentCID=ffffffff\n" : parent) + "createType=\"" +
                            type + "\"\n\n# Extent description\nRW 64 " +
                            (std::string(type) == "dunfs" ? "DUNFS" : "FLAT") + " \"" + scheme +
                            "://obj1\"" + (std::string(type) == "dunfs" ? "" : " 0") +
                            "\n\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n");
   }

   DiskLibError CreateChild(uint32_t flags, DiskLibCreateType type = DISKLIB_CREATETYPE_DUNFS)
   {
      DiskHandle parent = nullptr;
      DiskLibError err = DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &parent);
      if (DISKLIB_FAILED(err)) {
         ADD_FAILURE() << DiskLib_Err2String(err);
         return err;
      }
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.createType = type;
      p.createFlags = flags;
      std::string child = Path("c.tqdk");
      p.fileName = &child[0];
      err = DiskLib_CreateChild(parent, &p, nullptr, nullptr);
      EXPECT_EQ(DiskLib_Close(parent), 0u);
      return err;
   }
};

TEST_F(CreateNativeChildTest, ANativeChildIsTheStoresSnapshotOrNothingAtAll)
{
   struct Case {
      const char *what;
      const char *scheme;
      const char *type;
      const char *parent;   // the parent's own parent lines; "": none
      bool nativePossible;
      const char *failVerb;
      unsigned skip;
      uint32_t code;          // 0: made
      const char *logged;
   } cases[] = {
      {"xvol", "xvol", "dunfs", "", false, nullptr, 0, 0, nullptr},
      {"kovas", "kovas", "dunfs", "", true, nullptr, 0, 0, nullptr},
      {"a kovas object without native snapshots", "kovas", "dunfs", "", false, nullptr, 0,
       DISKLIBERR_INVAL, "does not have native capability."},
      {"a parent that has a parent", "xvol", "dunfs",
       "parentCID=0000000b\nparentFileNameHint=\"g.tqdk\"\n",
       false, nullptr, 0, DISKLIBERR_INVAL, "Cannot natively snap non-native snapshot."},
      {"a flat disk on the store", "xvol", "monolithicFlat", "", false, nullptr, 0,
       DISKLIBERR_INVAL,
       "DiskLibPrepareOrCreateChildNativeSnap: Unsupported disk type 'monolithicFlat'."},
      {"the store refuses", "xvol", "dunfs", "", false, "snapshot", 0, DISKLIBERR_SYSTEM,
       "DiskLibPrepareOrCreateChildNativeSnap:Failed to do native snapshot:"},
      // The parent's object was snapshotted: the parent gets it back.
      {"the child does not open", "xvol", "dunfs", "", false, "open", 2, DISKLIBERR_SYSTEM,
       "DiskLibPrepareOrCreateChildNativeSnap:Failed to complete native child create:"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      objstore::S().capabilities["nativePossible"] = c.nativePossible;
      unlink(Path("c.tqdk").c_str());
      Parent(c.scheme, c.type, c.parent);
      std::map<std::string, std::string> files = Files();
      std::map<std::string, std::string> objects = objstore::Objects();
      if (c.failVerb != nullptr) {
         objstore::Fail(c.failVerb, ObjLib_MakeErrnoError(EIO), true, c.skip);
      }
      DiskLibError err = CreateChild(0x2u);
      if (c.code != 0) {
         EXPECT_NE(Code(err), 0u);
         EXPECT_TRUE(Logged(c.logged)) << c.logged;
         EXPECT_EQ(objstore::Objects(), objects);
         if (c.skip == 0) {
            EXPECT_EQ(Files(), files);
            continue;
         }
         std::string parent = Text("p.tqdk");
         EXPECT_FALSE(filetest::Exists(Path("c.tqdk")));
         EXPECT_TRUE(Has(parent, "\"xvol://obj1\"")) << parent;
         EXPECT_FALSE(Has(parent, "objectParentUri")) << parent;
         continue;
      }
      ASSERT_EQ(err, 0u) << DiskLib_Err2String(err);
      std::string scheme = c.scheme;
      EXPECT_TRUE(Has(objstore::Since(0), "snapshot " + scheme + "://obj1 -> " + scheme +
                                             "://obj2"))
         << objstore::Since(0);
      // The child holds the live object, the parent the frozen copy.
      std::string child = Text("c.tqdk");
      std::string parent = Text("p.tqdk");
      EXPECT_TRUE(Has(child, "\"" + scheme + "://obj1\"")) << child;
      EXPECT_TRUE(Has(child, "nativeParentHint = \"p.tqdk\"")) << child;
      EXPECT_TRUE(Has(parent, "\"" + scheme + "://obj2\"")) << parent;
      EXPECT_EQ(objstore::Objects()["obj2"], kA);
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("c.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
      std::string buf(512, '?');
      ASSERT_EQ(DiskLib_Read(h, 5, 1, &buf[0], nullptr, nullptr), 0u);
      EXPECT_EQ(buf, std::string(512, 'a'));
      EXPECT_EQ(DiskLib_Close(h), 0u);
   }
   PrintLogIfFailed();
}

// A write through a native child of either store's disk stays in the child:
// the parent reads as before and the child reads the write back.
TEST_F(CreateNativeChildTest, AWriteThroughAStoresNativeChildLeavesTheParent)
{
   for (const char *scheme : {"xvol", "kovas"}) {
      SCOPED_TRACE(scheme);
      objstore::Reset(store_);
      objstore::S().capabilities["nativePossible"] = true;
      unlink(Path("c.tqdk").c_str());
      Parent(scheme, "dunfs", "");
      ASSERT_EQ(CreateChild(0x2u), 0u);
      std::string mine(32 * 512, 'c');
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("c.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
      ASSERT_EQ(DiskLib_Write(h, 0, 32, mine.data(), nullptr, nullptr), 0u);
      std::string back(32 * 512, '?');
      ASSERT_EQ(DiskLib_Read(h, 0, 32, &back[0], nullptr, nullptr), 0u);
      EXPECT_TRUE(back == mine);
      EXPECT_EQ(DiskLib_Close(h), 0u);
      ASSERT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                             nullptr, &h),
                0u);
      std::string parent(64 * 512, '?');
      ASSERT_EQ(DiskLib_Read(h, 0, 64, &parent[0], nullptr, nullptr), 0u);
      EXPECT_TRUE(parent == kA);
      EXPECT_EQ(DiskLib_Close(h), 0u);
   }
   PrintLogIfFailed();
}

// What the create flags make of a native child: a linked clone is the
// store's clone and carries no identity; the change tracker and the
// filters are handed on unless the caller says not to; a store's failure
// at either step leaves nothing made.
TEST_F(CreateNativeChildTest, ANativeChildFollowsItsCreateFlags)
{
   struct Case {
      const char *what;
      uint32_t flags;
      bool tracked;           // the parent tracks changed blocks
      const char *request;    // the store's request that makes the object
      bool childId;           // the child carries the zero "fcd.uuid"
      bool ownTracker;        // the child has a change-tracking file of its own
   } cases[] = {
      {"a snapshot", 0x2u, false, "snapshot xvol://obj1 -> xvol://obj2", false, false},
      {"a linked clone", 0x22u, false, "clone xvol://obj1 -> xvol://obj2", true, false},
      {"a tracked parent", 0x2u, true, "snapshot xvol://obj1 -> xvol://obj2", false, true},
      {"a tracked parent, filters left alone", 0x102u, true,
       "snapshot xvol://obj1 -> xvol://obj2", false, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      for (const char *f : {"c.tqdk", "c-ctk.tqdk", "p-ctk.tqdk"}) {
         unlink(Path(f).c_str());
      }
      Parent("xvol", "dunfs", "");
      if (c.tracked) {
         DiskHandle h = nullptr;
         ASSERT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
         ASSERT_EQ(DiskLib_BlockTrackActivate(h, 0, true, 0), 0u);
         ASSERT_EQ(DiskLib_Close(h), 0u);
      }
      size_t from = objstore::S().record.size();
      ASSERT_EQ(CreateChild(c.flags), 0u);
      EXPECT_TRUE(Has(Record(from), c.request)) << Record(from);
      std::string child = Text("c.tqdk");
      EXPECT_EQ(Has(child, "ddb.fcd.uuid = \"00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00\""),
                c.childId)
         << child;
      EXPECT_EQ(filetest::Exists(Path("c-ctk.tqdk")), c.ownTracker);
   }
   PrintLogIfFailed();
}

// A store that keeps a namespace file with each disk has the child's
// extent named after the child by its create type; a type without a name
// makes nothing.
class NamespaceNativeChildTest : public CreateNativeChildTest {
protected:
   NamespaceNativeChildTest() { namespaceFile_ = true; }
};

TEST_F(NamespaceNativeChildTest, TheChildsExtentIsNamedAfterTheChild)
{
   struct Case {
      DiskLibCreateType type;
      const char *name;   // nullptr: refused
   } cases[] = {
      {DISKLIB_CREATETYPE_DUNFS, "c-flat.tqdk"},
      {DISKLIB_CREATETYPE_DUNFS_SPARSE, "c-delta.tqdk"},
      {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(DiskLib_CreateTypeNameChecked(c.type));
      objstore::Reset(store_);
      unlink(Path("c.tqdk").c_str());
      Parent("xvol", "dunfs", "");
      std::map<std::string, std::string> files = Files();
      std::map<std::string, std::string> objects = objstore::Objects();
      size_t from = objstore::S().record.size();
      DiskLibError err = CreateChild(0x2u, c.type);
      if (c.name == nullptr) {
         EXPECT_EQ(Code(err), (uint32_t)DISKLIBERR_INVAL);
         EXPECT_TRUE(Logged("No extent name for a native child of type 'monolithicSparse'."));
         EXPECT_EQ(Files(), files);
         EXPECT_EQ(objstore::Objects(), objects);
         continue;
      }
      ASSERT_EQ(err, 0u) << DiskLib_Err2String(err);
      EXPECT_EQ(Record(from), std::string("open xvol://obj1; snapshot xvol://obj1 -> xvol://obj2 as ") +
                                 c.name +
                                 "; open xvol://obj2; close xvol://obj1; open xvol://obj1; "
                                 "close xvol://obj1; close xvol://obj2");
      EXPECT_TRUE(Has(Text("c.tqdk"), "RW 64 DUNFS \"xvol://obj1\"")) << Text("c.tqdk");
   }
   PrintLogIfFailed();
}

// A native child prepared ahead of its snapshot: the store prepares a copy
// of the parent's object, the child's descriptor names the prepared request,
// and the caller hears the result once, now or when the store completes.
// Storage that cannot prepare, or a store that refuses, leaves every file
// and object as it was.
TEST_F(CreateNativeChildTest, APreparedChildNamesTheStoresRequestOrNothingAtAll)
{
   struct Case {
      const char *what;
      const char *scheme;
      const char *type;
      const char *parent;          // the parent's own parent lines; "": none
      bool async;
      DiskLibError completeWith;   // the store's late answer
      const char *failVerb;
      const char *record;          // the store's requests
      uint32_t code;               // 0: prepared
      const char *logged;
   } cases[] = {
      {"prepared", "xvol", "dunfs", "", false, 0, nullptr,
       "open xvol://obj1; prepareSnapshot xvol://obj1 -> xvol://obj2; close xvol://obj1", 0,
       nullptr},
      {"completed later", "xvol", "dunfs", "", true, 0, nullptr,
       "open xvol://obj1; prepareSnapshot xvol://obj1 -> xvol://obj2; close xvol://obj1", 0,
       "DiskLinkPrepareNativeSnap: Prepare snap for queued :"},
      {"completed later with a failure", "xvol", "dunfs", "", true, DISKLIBERR_SYSTEM, nullptr,
       "open xvol://obj1; prepareSnapshot xvol://obj1 -> xvol://obj2; close xvol://obj1",
       DISKLIBERR_SYSTEM, "DiskLibPrepareOrCreateChildNativeSnap:Failed to prepare snapshot:"},
      {"the store refuses", "xvol", "dunfs", "", false, 0, "prepareSnapshot",
       "open xvol://obj1; prepareSnapshot xvol://obj1; close xvol://obj1", DISKLIBERR_SYSTEM,
       "DiskLibPrepareOrCreateChildNativeSnap:Failed to prepare snapshot:"},
      {"kovas", "kovas", "dunfs", "", false, 0, nullptr, "open kovas://obj1; close kovas://obj1",
       DISKLIBERR_NOTSUPPORTED, "DiskLibPrepareOrCreateChildNativeSnap: Cannot prepare disk on Kovas."},
      {"a parent that has a parent", "xvol", "dunfs",
       "parentCID=0000000b\nparentFileNameHint=\"g.tqdk\"\n", false, 0, nullptr,
       "open xvol://obj1; close xvol://obj1", DISKLIBERR_INVAL,
       "Cannot natively snap non-native snapshot."},
      {"a flat disk on the store", "xvol", "monolithicFlat", "", false, 0, nullptr,
       "open xvol://obj1; close xvol://obj1", DISKLIBERR_INVAL,
       "DiskLibPrepareOrCreateChildNativeSnap: Unsupported disk type 'monolithicFlat'."},
   };
   struct Calls {
      int count = 0;
      DiskLibError last = DISKLIBERR_ASYNC;
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      objstore::S().asyncPrepare = c.async;
      objstore::S().capabilities["nativePossible"] = true;
      unlink(Path("c.tqdk").c_str());
      Parent(c.scheme, c.type, c.parent);
      std::map<std::string, std::string> files = Files();
      std::map<std::string, std::string> objects = objstore::Objects();
      size_t from = objstore::S().record.size();
      DiskHandle parent = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &parent), 0u);
      if (c.failVerb != nullptr) {
         objstore::Fail(c.failVerb, ObjLib_MakeErrnoError(EIO));
      }
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.createType = DISKLIB_CREATETYPE_DUNFS;
      p.createFlags = DISKLIB_CREATEFLAG_NATIVE_CHILD;
      std::string child = Path("c.tqdk");
      p.fileName = &child[0];
      Calls calls;
      EXPECT_EQ(DiskLib_PrepareChild(
                   parent, &p,
                   [](void *data, uint64_t, DiskLibError e) {
                      static_cast<Calls *>(data)->count++;
                      static_cast<Calls *>(data)->last = e;
                   },
                   &calls, nullptr, nullptr),
                (uint32_t)DISKLIBERR_ASYNC);
      // The request the store holds outlives the caller's record.
      memset(&p, 0, sizeof p);
      child.assign(child.size(), 'x');
      EXPECT_EQ(calls.count, c.async ? 0 : 1);
      if (c.async) {
         objstore::CompletePending(c.completeWith);
         EXPECT_EQ(calls.count, 1);
      }
      EXPECT_EQ(DiskLib_Close(parent), 0u);
      EXPECT_EQ(Record(from), c.record);
      if (c.logged != nullptr) {
         EXPECT_TRUE(Logged(c.logged)) << c.logged;
      }
      if (c.code != 0) {
         EXPECT_EQ(Code(calls.last), c.code) << DiskLib_Err2String(calls.last);
         EXPECT_EQ(Files(), files);
         // A store that fails late has made its copy already; ours make nothing.
         if (c.completeWith == 0) {
            EXPECT_EQ(objstore::Objects(), objects);
         }
         continue;
      }
      ASSERT_EQ(calls.last, 0u) << DiskLib_Err2String(calls.last);
      std::string text = Text("c.tqdk");
      EXPECT_TRUE(Has(text, "nativeSnapPrepareID = \"xvol://obj2\"")) << text;
      EXPECT_TRUE(Has(text, "objectParentUri = \"xvol://obj1\"")) << text;
      EXPECT_EQ(Text("p.tqdk"), files["p.tqdk"]);
      EXPECT_EQ(objstore::Objects()["obj2"], kA);
   }
   PrintLogIfFailed();
}

// A plain file has no native children: the refusal, and nothing made.
TEST_F(CreateNativeChildTest, APlainDiskHasNoNativeChild)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "p.tqdk", 64), 0u);
   std::map<std::string, std::string> files = Files();
   EXPECT_NE(Code(CreateChild(0x2u)), 0u);
   EXPECT_TRUE(Logged("DiskLibPrepareOrCreateChildNativeSnap: Failed native DUNFS clone:"));
   EXPECT_EQ(Files(), files);
   PrintLogIfFailed();
}

}  // namespace

namespace {

// A disk on an object of the store: a delete deletes its object through the
// store, a rename moves its descriptor and leaves the object as it is.
TEST_F(LinkNativeFormatTest, ADiskOnTheStoreIsDeletedAndRenamedThroughTheStore)
{
   for (const char *scheme : {"xvol", "kovas"}) {
      SCOPED_TRACE(scheme);
      objstore::Reset(store_);
      std::string object = objstore::Make(scheme, kA);
      OnObject("r.tqdk", object, "0000002a");
      ASSERT_EQ(DiskLib_Rename(Path("r.tqdk").c_str(), Path("s.tqdk").c_str(), nullptr), 0u);
      EXPECT_FALSE(filetest::Exists(Path("r.tqdk")));
      EXPECT_TRUE(Has(Text("s.tqdk"), "\"" + object + "\"")) << Text("s.tqdk");
      EXPECT_EQ(objstore::Objects()["obj1"], kA);
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("s.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
      std::string buf(512, '?');
      ASSERT_EQ(DiskLib_Read(h, 7, 1, &buf[0], nullptr, nullptr), 0u);
      EXPECT_EQ(buf, std::string(512, 'a'));
      EXPECT_EQ(DiskLib_Close(h), 0u);

      size_t from = objstore::S().record.size();
      ASSERT_EQ(DiskLib_Unlink(Path("s.tqdk").c_str(), nullptr), 0u);
      EXPECT_TRUE(Has(Record(from), "unlink " + object)) << Record(from);
      EXPECT_FALSE(filetest::Exists(Path("s.tqdk")));
      EXPECT_TRUE(objstore::Objects().empty());
   }
   PrintLogIfFailed();
}

// The parent object a native snapshot left named in a disk is the live data
// of its child: a delete of the disk leaves it, unless the store asks for it.
TEST_F(LinkNativeFormatTest, ADeletedDiskTakesItsParentObjectOnlyWhenTheStoreAsks)
{
   for (bool asks : {false, true}) {
      SCOPED_TRACE(asks);
      objstore::Reset(store_);
      objstore::Make("xvol", kA);   // obj1: the child's live data
      objstore::Make("xvol", kA);   // obj2: the snapshot's copy
      objstore::S().objectCapabilities["xvol://obj1"]["needParentObjectUnlink"] = asks;
      OnObject("p.tqdk", "xvol://obj2", "0000002a", "ddb.objectParentUri = \"xvol://obj1\"\n");
      size_t from = objstore::S().record.size();
      ASSERT_EQ(DiskLib_Unlink(Path("p.tqdk").c_str(), nullptr), 0u);
      EXPECT_TRUE(Has(Record(from), "isCapabilitySupportedByObjID needParentObjectUnlink"))
         << Record(from);
      EXPECT_FALSE(filetest::Exists(Path("p.tqdk")));
      std::map<std::string, std::string> objects = objstore::Objects();
      EXPECT_EQ(objects.count("obj2"), 0u);
      EXPECT_EQ(objects.count("obj1"), asks ? 0u : 1u);
   }
   PrintLogIfFailed();
}

// A store whose running point keeps its id: a delete asks the disk's object
// for that, then takes the abandoned disk a consolidation left (as a disk,
// with its object) and puts the abandoned native parent in the place of the
// parent's object, which is the child's live data; the store's deletes get
// the flags the disk's keys ask for.  Nothing else goes.
TEST_F(LinkNativeFormatTest, AStoreDeleteTakesTheAbandonedDiskWithIt)
{
   const struct {
      const char *what;
      bool constant;
      const char *keys;
      uint32_t unlinkFlags;
      uint32_t wantFlags;
   } cases[] = {
      {"a store whose ids change", false, "", 0, 0x100},
      {"constant ids", true, "", 0, 0x100},
      {"an identified disk", true, "ddb.fcd.uuid = \"01 02 03 04 05 06 07 08-09 0a 0b 0c 0d 0e 0f 10\"\n",
       0x1, 0x501},
      {"a backing that stays", true, "ddb.backingDeletable = \"false\"\n", 0, 0x900},
   };
   // The disks of the directory, not the store's objects.
   auto disks = [&] {
      std::map<std::string, std::string> all = Files();
      for (auto it = all.begin(); it != all.end();) {
         it = it->first.find('/') != std::string::npos ? all.erase(it) : std::next(it);
      }
      return all;
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      for (const std::string &f : filetest::List(dir_)) {
         if (f.size() > 5 && f.compare(f.size() - 5, 5, ".tqdk") == 0) {
            unlink(Path(f).c_str());
         }
      }
      objstore::S().capabilities["nativeRpUriConst"] = c.constant;
      objstore::Make("xvol", kA);   // obj1: the parent's object, now the child's data
      objstore::Make("xvol", kA);   // obj2: the abandoned disk's object
      objstore::Make("xvol", kA);   // obj3: the abandoned native parent
      objstore::Make("xvol", kA);   // obj4: another disk's, never touched
      OnObject("par.tqdk", "xvol://obj1", "00000011");
      OnObject("ab.tqdk", "xvol://obj2", "00000012");
      OnObject("other.tqdk", "xvol://obj4", "00000013");
      OnObject("c.tqdk", "xvol://obj1", "00000014",
               std::string("ddb.nativeParentHint = \"par.tqdk\"\n"
                           "ddb.abandonedNativeParentUri = \"xvol://obj3\"\n"
                           "ddb.consolidateAbandonedFile = \"ab.tqdk\"\n") +
                  c.keys);
      std::map<std::string, std::string> files = disks();
      size_t from = objstore::S().record.size();
      ASSERT_EQ(DiskLib_UnlinkWithFlags(Path("c.tqdk").c_str(), nullptr, c.unlinkFlags), 0u);
      EXPECT_TRUE(Has(Record(from), "isCapabilitySupportedByObjID nativeRpUriConst"))
         << Record(from);
      std::map<std::string, std::string> objects = objstore::Objects();
      files.erase("c.tqdk");
      EXPECT_EQ(objects.count("obj4"), 1u);
      EXPECT_TRUE(filetest::Exists(Path("other.tqdk")));
      EXPECT_TRUE(filetest::Exists(Path("par.tqdk")));
      if (!c.constant) {
         // Without the capability the keys mean nothing: the disk's own
         // object goes, the abandoned ones stay.
         EXPECT_EQ(disks(), files);
         EXPECT_EQ(objects.count("obj1"), 0u);
         EXPECT_EQ(objects.count("obj2"), 1u);
         EXPECT_EQ(objects.count("obj3"), 1u);
         EXPECT_EQ(objstore::S().unlinkFlags["xvol://obj1"], c.wantFlags);
         continue;
      }
      files.erase("ab.tqdk");
      EXPECT_EQ(disks(), files);
      EXPECT_EQ(objects.count("obj1"), 1u);   // the parent's object lives on
      EXPECT_EQ(objects.count("obj2"), 0u);
      EXPECT_EQ(objects.count("obj3"), 0u);
      EXPECT_EQ(objstore::S().unlinkFlags["xvol://obj3"], c.wantFlags);
      EXPECT_EQ(objstore::S().unlinkFlags["xvol://obj2"], 0x100u | (c.unlinkFlags & 1u));
      EXPECT_EQ(objstore::S().unlinkFlags.count("xvol://obj1"), 0u);
   }
   PrintLogIfFailed();
}

// A store that will not delete the object: the disk stays whole.
TEST_F(LinkNativeFormatTest, AnObjectTheStoreKeepsKeepsItsDisk)
{
   objstore::Make("xvol", kA);
   OnObject("r.tqdk", "xvol://obj1", "0000002a");
   std::map<std::string, std::string> files = Files();
   objstore::Fail("unlink", ObjLib_MakeErrnoError(EIO));
   EXPECT_NE(Code(DiskLib_Unlink(Path("r.tqdk").c_str(), nullptr)), 0u);
   EXPECT_EQ(Files(), files);
   EXPECT_EQ(objstore::Objects()["obj1"], kA);
   PrintLogIfFailed();
}

}  // namespace

namespace {

// After a child whose digest was snapshotted natively on XVol fails, the
// parent digest's path names the digest's live object again, and nothing
// else of the digest is left.
TEST_F(LinkNativeFormatTest, AFailedChildPutsTheXVolDigestBack)
{
   objstore::Make("xvol", kA);                          // obj1: the digest's live data
   objstore::Make("xvol", kA);                          // obj2: the snapshot's copy
   OnObject("pd.tqdk", "xvol://obj2", "0000002a", "ddb.objectParentUri = \"xvol://obj1\"\n");
   OnObject("cd.tqdk", "xvol://obj1", "0000002a",
            "ddb.nativeParentHint = \"pd.tqdk\"\nddb.nativeParentCID = \"0000002a\"\n");
   DiskLibError childError = DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
   EXPECT_EQ(DiskLibDigestRollback(Path("pd.tqdk").c_str(), Path("cd.tqdk").c_str(), 0,
                                   childError),
             childError);
   EXPECT_FALSE(filetest::Exists(Path("cd.tqdk")));
   std::string text = Text("pd.tqdk");
   EXPECT_TRUE(Has(text, "\"xvol://obj1\"")) << text;
   EXPECT_FALSE(Has(text, "nativeParentHint")) << text;
   std::map<std::string, std::string> objects = objstore::Objects();
   EXPECT_EQ(objects.size(), 1u);
   EXPECT_EQ(objects["obj1"], kA);
   EXPECT_FALSE(Logged("DiskLibDigestRollback: Failed to roll back digest disk:"));
   PrintLogIfFailed();
}

}  // namespace

namespace {

// The keys of a native descriptor: none without a crypto record; a new key
// under a new ID, sealed for the caller's ring; an ID already chosen stays.
TEST_F(LinkNativeFormatTest, ANativeDescriptorGetsItsKeysFromTheCryptoRecord)
{
   uint32_t keyId = 0;
   KeySafe *safe = nullptr;
   EXPECT_EQ(DiskLinkNativeUpdateCrypto(nullptr, &keyId, &safe), 0u);
   EXPECT_EQ(keyId, 0u);
   EXPECT_EQ(safe, nullptr);

   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "pw", "AES-256", nullptr), 0);
   DiskLibCryptoParam crypto = {};
   crypto.encrypt = true;
   crypto.keyRing = ring;
   ASSERT_EQ(DiskLinkNativeUpdateCrypto(&crypto, &keyId, &safe), 0u);
   EXPECT_NE(keyId, 0u);
   EXPECT_NE(safe, nullptr);
   uint32_t first = keyId;
   ASSERT_EQ(DiskLinkNativeUpdateCrypto(&crypto, &keyId, &safe), 0u);
   EXPECT_EQ(keyId, first);
   KeySafe_Destroy(safe);
   safe = nullptr;

   // A snapshot written with the record carries its key lines.
   objstore::Make("kovas", kA);
   OnObject("r.tqdk", "kovas://obj1", "0000002a");
   DiskLink *src = OpenLink("r.tqdk", DISKLIB_OPEN_LOCK);
   ASSERT_NE(src, nullptr);
   Create create(Path("n.tqdk"), DISKLINK_NATIVE_NO_SWIZZLE, OBJLIB_TYPE_KOVAS);
   create.p.cryptoParams = &crypto;
   ASSERT_EQ(DiskLinkNativeSnap(src, &create.p, nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLinkClose(src), 0u);
   std::string text = Text("n.tqdk");
   EXPECT_TRUE(Has(text, "keyID=")) << text;
   EXPECT_TRUE(Has(text, "encryptionKeys=\"")) << text;

   // Without a ring the keys cannot be sealed: refused, logged.
   crypto.keyRing = nullptr;
   keyId = 0;
   EXPECT_NE(Code(DiskLinkNativeUpdateCrypto(&crypto, &keyId, &safe)), 0u);
   EXPECT_EQ(safe, nullptr);
   EXPECT_TRUE(Logged("DiskLinkNativeUpdateCrypto: Failed to export encryption keys:"));
   KeySafeUserRing_Destroy(ring);
   PrintLogIfFailed();
}

}  // namespace

namespace {

// The object-store conversion is off in this product: a Kovas digest keeps
// its native capability whatever its data disk answers, and the store is
// not asked.
TEST_F(LinkNativeFormatTest, AKovasDigestKeepsItsCapabilityWhileTheConversionIsOff)
{
   ASSERT_FALSE(FeatureState_IsOn(FEATURE_ObjectStore2Conversion));
   std::string data = objstore::Make("kovas", "");
   std::string digest = objstore::Make("kovas", "");
   objstore::S().objectCapabilities[data]["nativeRpUriConst"] = true;
   ObjLibExtParams *dataObj = nullptr;
   ObjLibExtParams *digestObj = nullptr;
   ASSERT_EQ(ObjLib_GetExtParams(data.c_str(), nullptr, &dataObj), 0u);
   ASSERT_EQ(ObjLib_GetExtParams(digest.c_str(), nullptr, &digestObj), 0u);
   DDB_Set(digestObj->backendKeys, "kovas.EACapabilities", "%s", "5");
   size_t from = objstore::S().record.size();
   EXPECT_EQ(DiskLibDigestAdjustNativeCapability(dataObj, "d-digest.tqdk", digest.c_str(),
                                                 digestObj),
             0u);
   EXPECT_EQ(objstore::Since(from), "");
   char *caps = DDB_Get(digestObj->backendKeys, "kovas.EACapabilities");
   EXPECT_STREQ(caps, "5");
   free(caps);
   ObjLib_FreeExtParams(&dataObj);
   ObjLib_FreeExtParams(&digestObj);
   PrintLogIfFailed();
}

}  // namespace

namespace {

// The store's requests a digest enable makes: capabilities, creations and
// deletions, without the reads and opens of the hashing.
std::string DigestRecord(size_t from)
{
   std::string all;
   const std::vector<std::string> &r = objstore::S().record;
   for (size_t i = from; i < r.size(); i++) {
      for (const char *verb :
           {"isCapabilitySupportedByObjID", "getPolicy", "create", "unlink", "snapshot"}) {
         if (r[i].rfind(std::string(verb) + " ", 0) == 0) {
            all += (all.empty() ? "" : "; ") + r[i];
         }
      }
   }
   return all;
}

// The names of the files, for a message (digests are binary).
std::string Names(const std::map<std::string, std::string> &files)
{
   std::string all;
   for (const auto &f : files) {
      all += f.first + " ";
   }
   return all;
}

// A digest on a disk of the store: the volumes of a native chain each get
// one, made where and as the store says; whatever the store refuses, the
// disk, its descriptors and the store's objects are left as they were.
TEST_F(LinkNativeFormatTest, ADigestOnTheStoresDiskIsMadeAsTheStoreSaysOrNotAtAll)
{
   const std::string caps = "isCapabilitySupportedByObjID ";
   struct Case {
      const char *what;
      const char *scheme;
      const char *capability;   // the store answers yes to it; nullptr: none
      bool twoVolumes;          // d.tqdk a native snapshot of p.tqdk
      const char *failVerb;
      uint32_t code;            // 0: enabled
      const char *record;       // the store's requests, "caps " a capability query
      const char *logged;
   } cases[] = {
      {"an XVol volume", "xvol", nullptr, false, nullptr, 0,
       "nativePossible; digestInheritsPolicy", nullptr},
      {"a Kovas object that keeps the running point", "kovas", "nativeRpUriConst", false,
       nullptr, 0, "nativeRpUriConst; nativePossible; digestInheritsPolicy", nullptr},
      {"a Kovas object that does not", "kovas", nullptr, false, nullptr, 0,
       "nativeRpUriConst; nativePossible; digestInheritsPolicy",
       "not a native chain"},
      {"the store's policy", "xvol", "digestInheritsPolicy", false, nullptr, 0,
       "nativePossible; digestInheritsPolicy; getPolicy xvol://obj1", "policy='gold'"},
      {"no policy to tell", "kovas", "digestInheritsPolicy", false, nullptr, 0,
       "nativeRpUriConst; nativePossible; digestInheritsPolicy; getPolicy kovas://obj1",
       "Ignoring failure to got object policy"},
      {"a volume that snapshots natively", "xvol", "nativePossible", false, nullptr,
       DISKLIBERR_NOTSUPPORTED, "nativePossible; digestInheritsPolicy",
       "Cannot support non-native-capable digest disk of type 'monolithicSparse' for "
       "native-capable disk"},
      {"the store cannot answer", "xvol", nullptr, false, "isCapabilitySupportedByObjID",
       DISKLIBERR_SYSTEM, "nativePossible", "Failed to obtain native snapshot capability for"},
      {"the store fails a read of the hashing", "xvol", nullptr, false, "read",
       DISKLIBERR_DIGEST, "nativePossible; digestInheritsPolicy",
       "cannot process the digestfile"},
      // The digest of the snapshot would be the store's snapshot of the
      // parent's digest, which lies on a plain file here: refused, and the
      // parent's digest made on the way goes again.
      {"a native chain of two volumes", "xvol", nullptr, true, nullptr,
       DISKLIBERR_NOTSUPPORTED, "nativePossible; digestInheritsPolicy",
       "DiskLibPrepareOrCreateChildNativeSnap: Failed native DUNFS clone:"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      for (const char *f : {"d.tqdk", "d-digest.tqdk", "p.tqdk", "p-digest.tqdk"}) {
         unlink(Path(f).c_str());
      }
      if (c.capability != nullptr) {
         objstore::S().capabilities[c.capability] = true;
      }
      std::string scheme = c.scheme;
      std::string data = objstore::Make(scheme, kA);
      objstore::Policies().clear();
      if (scheme == "xvol") {
         objstore::Policies()[data] = "gold";
      }
      if (c.twoVolumes) {
         std::string frozen = objstore::Make(scheme, kA);
         OnObject("p.tqdk", frozen, "0000002a");
         OnObject("d.tqdk", data, "0000002b",
                  "ddb.nativeParentHint = \"p.tqdk\"\nddb.nativeParentCID = \"0000002a\"\n");
      } else {
         OnObject("d.tqdk", data, "0000002a");
      }
      std::map<std::string, std::string> files = Files();
      std::map<std::string, std::string> objects = objstore::Objects();
      if (c.failVerb != nullptr) {
         objstore::Fail(c.failVerb, ObjLib_MakeErrnoError(EIO));
      }
      size_t from = objstore::S().record.size();
      DiskLibError err = DiskLib_DigestEnable(Path("d.tqdk").c_str(), nullptr, nullptr, nullptr);
      std::string expected;
      for (std::string rest = c.record; !rest.empty();) {
         size_t semi = rest.find("; ");
         std::string one = rest.substr(0, semi);
         expected += (expected.empty() ? "" : "; ") +
                     (one.find(' ') == std::string::npos ? caps : "") + one;
         rest = semi == std::string::npos ? "" : rest.substr(semi + 2);
      }
      EXPECT_EQ(DigestRecord(from), expected);
      if (c.logged != nullptr) {
         EXPECT_TRUE(Logged(c.logged)) << c.logged;
      }
      EXPECT_EQ(objstore::Objects(), objects);
      if (c.code != 0) {
         EXPECT_EQ(Code(err), c.code) << DiskLib_Err2String(err);
         EXPECT_TRUE(Files() == files) << Names(Files());
         continue;
      }
      ASSERT_EQ(err, 0u) << DiskLib_Err2String(err);
      std::string text = Text("d.tqdk");
      EXPECT_TRUE(Has(text, "ddb.digestFilename = \"d-digest.tqdk\"")) << text;
      EXPECT_TRUE(Has(text, "ddb.digestType = \"file\"")) << text;
      EXPECT_TRUE(Has(Text("d-digest.tqdk"), "ddb.isDigest = \"true\""));
      // The digest holds the hashes of what the data reads as.
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("d.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
      bool opened = false;
      EXPECT_EQ(DiskLib_HasDigestAndOpened(h, &opened), 0u);
      EXPECT_TRUE(opened);
      EXPECT_EQ(DiskLib_Close(h), 0u);
      bool need = true;
      EXPECT_EQ(DiskLib_DigestNeedRecompute(Path("d.tqdk").c_str(), nullptr, &need), 0u);
      EXPECT_FALSE(need);
   }
   PrintLogIfFailed();
}

// A native child of a disk that carries a digest: the digest's child is
// the store's snapshot of the parent's digest, which a plain file cannot
// give; the child is refused before the store snapshots anything.
TEST_F(LinkNativeFormatTest, ANativeChildWhoseDigestCannotFollowIsNotMade)
{
   objstore::S().capabilities["nativePossible"] = false;
   std::string data = objstore::Make("xvol", kA);
   filetest::WriteAll(Path("p.tqdk"),
                      "# Disk DescriptorFile\nversion=1\nCID=0000002a\nparentCID=ffffffff\n"
                      "createType=\"dunfs\"\n\n# Extent description\nRW 64 DUNFS \"" + data +
                         "\"\n\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n");
   ASSERT_EQ(DiskLib_DigestEnable(Path("p.tqdk").c_str(), nullptr, nullptr, nullptr), 0u);
   std::map<std::string, std::string> files = Files();
   std::map<std::string, std::string> objects = objstore::Objects();
   DiskHandle parent = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &parent), 0u);
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.createType = DISKLIB_CREATETYPE_DUNFS;
   p.createFlags = DISKLIB_CREATEFLAG_NATIVE_CHILD;
   std::string child = Path("c.tqdk");
   p.fileName = &child[0];
   size_t from = objstore::S().record.size();
   EXPECT_EQ(Code(DiskLib_CreateChild(parent, &p, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_NOTSUPPORTED);
   EXPECT_EQ(DiskLib_Close(parent), 0u);
   EXPECT_EQ(DigestRecord(from), "");
   EXPECT_TRUE(Logged("DiskLibPrepareOrCreateChildNativeSnap: Failed native DUNFS clone:"));
   EXPECT_TRUE(Logged("failed to create digest child disk:"));
   EXPECT_TRUE(Files() == files) << Names(Files());
   EXPECT_EQ(objstore::Objects(), objects);
   PrintLogIfFailed();
}

}  // namespace

namespace {

// A cloned digest's object: on Kovas it keeps the source's policy unless
// another is given (and is asked about with the source's keys); a store
// that keeps no digests refuses it.
TEST_F(LinkNativeFormatTest, ACloneOfAKovasDigestKeepsItsStoreSettings)
{
   struct Case {
      const char *what;
      bool capable;
      const char *policy;   // given
      const char *want;     // the clone's policy; nullptr: refused
   } cases[] = {
      {"the source's policy", true, nullptr, "gold"},
      {"a policy given", true, "silver", "silver"},
      {"a store that keeps no digests", false, nullptr, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      objstore::S().capabilities["objectClassDigestCapable"] = c.capable;
      ObjLibExtParams obj = {};
      obj.objType = OBJLIB_TYPE_KOVAS;
      obj.objClass = OBJLIB_OBJCLASS_DIGEST;
      obj.policy = const_cast<char *>("gold");
      obj.backendKeys = DDB_Create();
      DDB_Set(obj.backendKeys, "kovas.namespace", "%s", "vm1");
      std::string sourcePath = Path("s-digest.tqdk");
      char *names[] = {&sourcePath[0]};
      DiskLibInfo source = {};
      source.objParams = &obj;
      source.numLinks = 1;
      source.linkNames = names;
      ObjLibExtParams *out = nullptr;
      DiskLibError err = DiskLib_CloneDigestCreateObjExtParams(
         &source, Path("d-digest.tqdk").c_str(), DISKLIB_CREATETYPE_MONOLITHIC_SPARSE,
         OBJLIB_TYPE_KOVAS, c.policy, nullptr, 0, &out);
      if (c.want == nullptr) {
         EXPECT_NE(Code(err), 0u);
         EXPECT_EQ(out, nullptr);
         EXPECT_TRUE(Logged("Failed to clone digest object create params:"));
      } else {
         ASSERT_EQ(err, 0u) << DiskLib_Err2String(err);
         ASSERT_NE(out, nullptr);
         EXPECT_EQ(out->objType, (uint32_t)OBJLIB_TYPE_KOVAS);
         EXPECT_EQ(out->objClass, (uint32_t)OBJLIB_OBJCLASS_DIGEST);
         EXPECT_STREQ(out->policy, c.want);
      }
      ObjLib_FreeExtParams(&out);
      DDB_Destroy(obj.backendKeys);
   }
   PrintLogIfFailed();
}

}  // namespace
