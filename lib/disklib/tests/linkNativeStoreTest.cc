// The native roads that run through the object store, over the test store:
// the nested snapshot of a disk that is itself a native child, and the
// finish of a child whose data the store copied.  Each makes the requests
// it should, in order; a failure of any request leaves the store's objects
// and the directory as they were.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "disklib/links/link.h"
#include "disklib/links/linkNative.h"
#include "datastruct/kvdb.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "testsupport/objectStore.h"

namespace {

// Strips a result down to its bare error code, so a failed call can be checked as non-zero without
// tying the test to what else the value carries.
uint32_t Code(DiskLibError err)
{
   return DISKLIB_ERROR_CODE(err);
}

class LinkNativeStoreTest : public disklibtest::DiskFilesTest {
protected:
   void SetUp() override
   {
      disklibtest::DiskFilesTest::SetUp();
      store_ = Path("store");
      // mkdir fails if the directory is already there, so this also asserts that the test begins
      // without a store left from another one.
      ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
      objstore::Reset(store_);
      ASSERT_TRUE(objstore::Register());
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "p.tqdk", 64), 0u);
   }

   // Opens a disk of the test directory as a link. The caller owns the result and must give it to
   // DiskLinkClose. A failed open is reported here but does not stop the test, so callers check
   // for null before they use the link.
   DiskLink *OpenLink(const std::string &name, uint32_t flags)
   {
      DiskLibOpenParams p = {};
      // The parameters hold only a pointer into this string, so it has to stay alive until
      // DiskLinkOpen returns.
      std::string path = Path(name);
      p.path = path.c_str();
      p.openFlags = flags;
      DiskLink *l = nullptr;
      EXPECT_EQ(DiskLinkOpen(&p, 104, nullptr, &l), 0u) << name;
      return l;
   }

   // Writes one key into a disk's descriptor through a locked link, which is closed again so that
   // later opens are not held off. An ASSERT in here leaves only this helper; the calling test
   // records the failure and runs on.
   void SetKey(const std::string &name, const char *key, const char *value)
   {
      DiskLink *l = OpenLink(name, DISKLIB_OPEN_LOCK);
      ASSERT_NE(l, nullptr);
      ASSERT_EQ(DiskLinkDDBSet(l, key, value, false), 0u);
      ASSERT_EQ(DiskLinkClose(l), 0u);
   }

   // Takes a native snapshot of p.tqdk into n.tqdk, as a custom create with one flat extent. The
   // caller's flags choose the nested road. The source is opened read-only, and is closed whether
   // or not the snapshot succeeds.
   DiskLibError Snap(uint32_t flags)
   {
      DiskLink *src = OpenLink("p.tqdk", DISKLIB_OPEN_RDONLY);
      if (src == nullptr) {
         return DISKLIBERR_INVAL;
      }
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.createType = DISKLIB_CREATETYPE_CUSTOM;
      p.u.custom.createType = DISKLIB_CREATETYPE_MONOLITHIC_FLAT;
      p.createFlags = flags;
      std::string child = Path("n.tqdk");
      p.fileName = strdup(child.c_str());
      ExtentCreateParam e;
      memset(&e, 0, sizeof e);
      // The extent shares the disk's name string, so the string is freed once, and only after the
      // snapshot call has returned.
      e.fileName = p.fileName;
      e.extentType = DESC_EXTENT_FLAT;
      p.u.custom.numExtents = 1;
      p.u.custom.extentParams = &e;
      DiskLibError err = DiskLinkNativeSnap(src, &p, nullptr, nullptr);
      free(p.fileName);
      EXPECT_EQ(DiskLinkClose(src), 0u);
      return err;
   }

   std::string store_;
};

// Runs the nested snapshot once per row and compares the complete list of store requests, so an
// extra, lost or reordered request fails the row. In the failing rows the refused request is
// itself in the list, followed only by what undoes the earlier steps: after a refused
// revertSnapshot, obj2 is closed and unlinked, then obj1 is closed.
TEST_F(LinkNativeStoreTest, ANestedSnapshotAsksTheStoreInOrderAndUndoesWhatItMade)
{
   struct Case {
      const char *scheme;
      uint32_t flags;
      const char *failVerb;   // nullptr: nothing fails
      // A prepareSnapshot that succeeds is recorded with "->" and the new object; one that fails
      // has no such part, because nothing was made.
      const char *record;     // obj1 is the parent object, obj2 what the store makes
   } cases[] = {
      {"kovas", DISKLINK_NATIVE_NESTED, nullptr,
       "open kovas://obj1; getExtParams kovas://obj1; prepareSnapshot kovas://obj1 -> "
       "kovas://obj2; open kovas://obj2; revertSnapshot kovas://obj2 kovas://obj1; close "
       "kovas://obj2; close kovas://obj1"},
      {"xvol", DISKLINK_NATIVE_NESTED_LOOKUP, nullptr,
       "open xvol://obj1; getExtParams xvol://obj1; prepareSnapshot xvol://obj1 -> xvol://obj2; "
       "open xvol://obj2; revertSnapshot xvol://obj2 xvol://obj1; close xvol://obj2; "
       "setExtParams xvol://obj1; close xvol://obj1"},
      {"kovas", DISKLINK_NATIVE_NESTED, "open", "open kovas://obj1"},
      {"kovas", DISKLINK_NATIVE_NESTED, "getExtParams",
       "open kovas://obj1; getExtParams kovas://obj1; close kovas://obj1"},
      {"kovas", DISKLINK_NATIVE_NESTED, "prepareSnapshot",
       "open kovas://obj1; getExtParams kovas://obj1; prepareSnapshot kovas://obj1; close "
       "kovas://obj1"},
      {"xvol", DISKLINK_NATIVE_NESTED_LOOKUP, "revertSnapshot",
       "open xvol://obj1; getExtParams xvol://obj1; prepareSnapshot xvol://obj1 -> xvol://obj2; "
       "open xvol://obj2; revertSnapshot xvol://obj2 xvol://obj1; close xvol://obj2; unlink "
       "xvol://obj2; close xvol://obj1"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.scheme) + " " + (c.failVerb != nullptr ? c.failVerb : "-"));
      // Object numbers start over with each reset, which is why every row can call the parent obj1
      // and the prepared object obj2.
      objstore::Reset(store_);
      std::string parent = objstore::Make(c.scheme, std::string(4096, 'p'));
      objstore::S().keys[parent]["xvol.Descriptor"] = Path("p.tqdk");
      SetKey("p.tqdk", "objectParentUri", parent.c_str());
      // A row that succeeded leaves n.tqdk behind. It must go before the directory is recorded
      // below, or the failing rows could not show that no child remains. On the first pass there
      // is nothing to remove and the result is ignored.
      unlink(Path("n.tqdk").c_str());
      std::map<std::string, std::string> files = Files();
      std::map<std::string, std::string> objects = objstore::Objects();
      if (c.failVerb != nullptr) {
         // Armed only after the objects and keys are in place, so that the failure falls on the
         // snapshot and not on the preparation.
         objstore::Fail(c.failVerb, ObjLib_MakeErrnoError(EIO));
      }
      // Marks the end of the record so far; the comparison then covers only the requests made from
      // here on.
      size_t from = objstore::S().record.size();
      DiskLibError err = Snap(c.flags);
      EXPECT_EQ(objstore::Since(from), c.record);
      if (c.failVerb != nullptr) {
         EXPECT_NE(Code(err), 0u);
         EXPECT_FALSE(filetest::Exists(Path("n.tqdk")));
         EXPECT_TRUE(Logged("DiskLinkNestedNativeSnap: Nested snapshot failed:"));
         EXPECT_EQ(objstore::Objects(), objects);
         EXPECT_EQ(Files(), files);
         continue;
      }
      ASSERT_EQ(err, 0u) << DiskLib_Err2String(err);
      std::string made = std::string(c.scheme) + "://obj2";
      // The prepared object starts out with the parent's bytes.
      EXPECT_EQ(objstore::Objects()["obj2"], std::string(4096, 'p'));
      std::string text = filetest::ReadAll(Path("n.tqdk"));
      EXPECT_NE(text.find("nativeParentHint = \"p.tqdk\""), std::string::npos) << text;
      // The child names the source's extent file as its object parent, not the store object that
      // the source itself came from.
      EXPECT_NE(text.find("objectParentUri = \"p-flat.tqdk\""), std::string::npos) << text;
      // The two flags leave the child in different states. With kovas the descriptor names the new
      // object directly. With xvol the object is only noted under nativeCopyPrepareID, the key
      // that DiskLinkFinalizeCreateNativeChild works from in the next test.
      if (std::string(c.scheme) == "kovas") {
         EXPECT_NE(text.find("\"" + made + "\""), std::string::npos) << text;
      } else {
         EXPECT_NE(text.find("nativeCopyPrepareID = \"" + made + "\""), std::string::npos)
            << text;
         // This is the effect of the setExtParams request that only the xvol row makes: the parent
         // object now records the directory of the disk.
         EXPECT_EQ(objstore::S().keys[parent]["xvol.descriptorPath"], dir_);
      }
   }
   PrintLogIfFailed();
}

// The finish prepares a fresh snapshot of the parent, reverts it to the prepared object so that it
// takes on those bytes, and unlinks the prepared object last. Until that final step the copied
// data still exists in obj2, so the earlier failures tried here lose nothing.
TEST_F(LinkNativeStoreTest, FinishingACopiedChildTurnsThePreparedObjectOntoANewOne)
{
   struct Case {
      const char *failVerb;
      const char *record;   // obj1 the parent object, obj2 the prepared one, obj3 the new one
   } cases[] = {
      {nullptr,
       "getExtParams xvol://obj1; open xvol://obj1; prepareSnapshot xvol://obj1 -> xvol://obj3; "
       "close xvol://obj1; open xvol://obj2; open xvol://obj3; revertSnapshot xvol://obj3 "
       "xvol://obj2; close xvol://obj3; close xvol://obj2; unlink xvol://obj2"},
      {"getExtParams", "getExtParams xvol://obj1"},
      {"prepareSnapshot",
       "getExtParams xvol://obj1; open xvol://obj1; prepareSnapshot xvol://obj1; close "
       "xvol://obj1"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.failVerb != nullptr ? c.failVerb : "-");
      objstore::Reset(store_);
      std::string parent = objstore::Make("xvol", std::string(4096, 'p'));
      // The prepared object is filled differently from the parent, so the bytes of obj3 tell which
      // one it ended up with: 'p' would mean a bare snapshot of obj1, 'c' means the revert took
      // place.
      std::string prepared = objstore::Make("xvol", std::string(4096, 'c'));
      // A finish that succeeds rewrites the descriptor, so each pass builds the disk anew. The
      // first pass removes the one from SetUp.
      unlink(Path("p.tqdk").c_str());
      unlink(Path("p-flat.tqdk").c_str());
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "p.tqdk", 64), 0u);
      SetKey("p.tqdk", "objectParentUri", parent.c_str());
      SetKey("p.tqdk", "nativeCopyPrepareID", prepared.c_str());
      std::map<std::string, std::string> files = Files();
      std::map<std::string, std::string> objects = objstore::Objects();
      if (c.failVerb != nullptr) {
         objstore::Fail(c.failVerb, ObjLib_MakeErrnoError(EIO));
      }
      DiskLink *l = OpenLink("p.tqdk", DISKLIB_OPEN_LOCK);
      ASSERT_NE(l, nullptr);
      // Taken after the open, so requests made by opening the link do not count as part of the
      // finish.
      size_t from = objstore::S().record.size();
      DiskLibError err = DiskLinkFinalizeCreateNativeChild(l, 0, nullptr, nullptr);
      EXPECT_EQ(objstore::Since(from), c.record);
      // Closed before the directory is compared, so the descriptor is read from disk with no link
      // still holding it.
      DiskLinkClose(l);
      if (c.failVerb != nullptr) {
         EXPECT_NE(Code(err), 0u);
         EXPECT_TRUE(Logged("DiskLinkFinalizeCreateNativeChild: Failed to create new snapshot:"));
         EXPECT_EQ(objstore::Objects(), objects);
         EXPECT_EQ(Files(), files);
         continue;
      }
      ASSERT_EQ(err, 0u) << DiskLib_Err2String(err);
      std::map<std::string, std::string> after = objstore::Objects();
      EXPECT_EQ(after.count("obj2"), 0u);
      EXPECT_EQ(after["obj3"], std::string(4096, 'c'));
      std::string text = filetest::ReadAll(Path("p.tqdk"));
      EXPECT_NE(text.find("\"xvol://obj3\""), std::string::npos) << text;
      // The key has to disappear once the child names obj3, because the object it pointed to has
      // been unlinked.
      EXPECT_EQ(text.find("nativeCopyPrepareID"), std::string::npos) << text;
   }
   PrintLogIfFailed();
}

// A disk whose extent is an object of the store: its bytes are the
// object's, and a nested snapshot of it names the object it came from.
TEST_F(LinkNativeStoreTest, ADiskOnAStoreObjectIsTheObjectsBytes)
{
   // The size matches the extent line below: 64 sectors of 512 bytes, starting at offset 0.
   std::string object = objstore::Make("kovas", std::string(64 * 512, 'k'));
   filetest::WriteAll(Path("o.tqdk"),
                      "# Disk DescriptorFile\nversion=1\nCID=0000000a\nparentCID=ffffffff\n"
                      "createType=\"monolithicFlat\"\n\n# Extent description\nRW 64 FLAT \"" +
                         object + "\" 0\n\n# The Disk Data Base \n#DDB\n\n"
                                  "ddb.encoding = \"UTF-8\"\n");
   DiskHandle h = nullptr;
   // The message is built only if the open fails; it then joins all captured log lines to show
   // why.
   ASSERT_EQ(DiskLib_Open(Path("o.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u) << [&] {
      std::string all;
      for (const std::string &t : cap_.Texts()) {
         all += t;
      }
      return all;
   }();
   // Filled with a byte the object does not contain, so a read that reports success but delivers
   // nothing is caught.
   std::string buf(512, '?');
   ASSERT_EQ(DiskLib_Read(h, 3, 1, &buf[0], nullptr, nullptr), 0u);
   EXPECT_EQ(buf, std::string(512, 'k'));
   // Sector 1 covers bytes 512 to 1023 of the object, which gives the recorded write its offset of
   // 512 and length of 512. Sector 0 is checked afterwards to show that the neighbouring bytes
   // were left alone.
   ASSERT_EQ(DiskLib_Write(h, 1, 1, std::string(512, 'w').data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   std::string bytes = objstore::Objects()["obj1"];
   ASSERT_EQ(bytes.size(), 64u * 512);
   EXPECT_EQ(bytes.substr(0, 512), std::string(512, 'k'));
   EXPECT_EQ(bytes.substr(512, 512), std::string(512, 'w'));
   EXPECT_NE(objstore::Since(0).find("write kovas://obj1 512 512"), std::string::npos)
      << objstore::Since(0);

   // A native child of it names its object, and refuses to be taken again
   // without a nested request.
   DiskLink *src = OpenLink("o.tqdk", DISKLIB_OPEN_RDONLY);
   ASSERT_NE(src, nullptr);
   LinkInfo *info = nullptr;
   ASSERT_EQ(DiskLinkGetInfo(src, &info), 0u);
   Descriptor *d = nullptr;
   ASSERT_EQ(DiskLinkCreateNativeDesc(src, info, Path("n.tqdk").c_str(), nullptr, false, &d), 0u);
   // With a store object as extent, the child's parent URI is the full object URI, where a file
   // extent gave a plain file name. The returned string belongs to the caller and is freed
   // separately from the descriptor.
   char *uri = DDB_Get(d->ddb, "objectParentUri");
   EXPECT_STREQ(uri, object.c_str());
   free(uri);
   DescriptorFree(d);
   DiskLinkFreeInfo(info);
   EXPECT_EQ(DiskLinkClose(src), 0u);
   PrintLogIfFailed();
}

// A disk of the store named by its object.
void OnObject(const std::string &path, const std::string &object, const char *cid,
              const std::string &ddb)
{
   // Writes the descriptor by hand, so no request reaches the store. The extent is fixed at 64
   // sectors, so the object should hold 32768 bytes. Lines passed in ddb go at the very end and
   // must each carry their own newline and "ddb." prefix.
   filetest::WriteAll(path, std::string("# Disk DescriptorFile\nversion=1\nCID=") + cid +
                               "\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n"
                               "# Extent description\nRW 64 FLAT \"" +
                               object + "\" 0\n\n# The Disk Data Base \n#DDB\n\n"
                                        "ddb.encoding = \"UTF-8\"\n" +
                               ddb);
}

// A resume is possible when the existing snapshot's extent is the object that the source names as
// its parent, here obj1. The store then turns that object onto the source's running point, and the
// snapshot's descriptor is brought up to date instead of a new child being made.
TEST_F(LinkNativeStoreTest, ASnapshotTakenAgainIsTurnedBackOntoItsSource)
{
   struct Case {
      const char *what;
      const char *destObject;   // the existing snapshot's extent
      const char *failVerb;
      const char *logged;
   } cases[] = {
      {"resumed", "kovas://obj1", nullptr, "DiskLinkNativeSnap: Updated snapshot descriptor "},
      {"the store refuses", "kovas://obj1", "revertSnapshot",
       "DiskLinkNativeSnap: Failed to resume native snapshot:"},
      {"another object's snapshot", "kovas://obj3", nullptr,
       "DiskLinkNativeSnap: dest disk is not a child of source."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      // Without this, a message logged by an earlier row could satisfy the check of a later one.
      cap_.lines.clear();
      objstore::Make("kovas", std::string(64 * 512, 'o'));   // the object the source came from
      objstore::Make("kovas", std::string(64 * 512, 'r'));   // the source's running point
      objstore::Make("kovas", std::string(64 * 512, 'x'));
      OnObject(Path("r.tqdk"), "kovas://obj2", "0000002a",
               "ddb.objectParentUri = \"kovas://obj1\"\nddb.longContentID = \"abc\"\n");
      // The snapshot starts with a content ID of 7, unlike the source's 2a, so the later check
      // shows that it was rewritten.
      OnObject(Path("n.tqdk"), c.destObject, "00000007", "");
      std::map<std::string, std::string> files = Files();
      std::map<std::string, std::string> objects = objstore::Objects();
      if (c.failVerb != nullptr) {
         objstore::Fail(c.failVerb, ObjLib_MakeErrnoError(EIO));
      }
      DiskLink *src = OpenLink("r.tqdk", DISKLIB_OPEN_LOCK);
      ASSERT_NE(src, nullptr);
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      // Only resuming is asked for, with no nested flag, so when the resume does not work out the
      // call falls back to an ordinary first snapshot.
      p.createFlags = DISKLINK_NATIVE_RESUME;
      std::string child = Path("n.tqdk");
      // The parameters point straight into this string, which lives until the end of the pass, so
      // nothing has to be freed.
      p.fileName = &child[0];
      ExtentCreateParam e;
      memset(&e, 0, sizeof e);
      e.fileName = p.fileName;
      e.extentType = DESC_EXTENT_FLAT;
      p.createType = DISKLIB_CREATETYPE_CUSTOM;
      p.u.custom.numExtents = 1;
      p.u.custom.extentParams = &e;
      DiskLibError err = DiskLinkNativeSnap(src, &p, nullptr, nullptr);
      EXPECT_EQ(DiskLinkClose(src), 0u);
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
      // Both rows end with the same code: the injected EIO shows up in the log as the failed
      // resume, while the caller gets the refusal of the fallback. Neither the objects nor the
      // descriptors may have changed.
      if (c.failVerb != nullptr || std::string(c.destObject) != "kovas://obj1") {
         // The snapshot goes on as a first one would, and is refused.
         EXPECT_EQ(DISKLIB_ERROR_CODE(err), (uint32_t)DISKLIBERR_INVAL);
         EXPECT_EQ(objstore::Objects(), objects);
         EXPECT_EQ(Files(), files);
         continue;
      }
      ASSERT_EQ(err, 0u) << DiskLib_Err2String(err);
      // The snapshot's object held 'o' before; it now holds the bytes of obj2, the source's
      // running point.
      EXPECT_EQ(objstore::Objects()["obj1"], std::string(64 * 512, 'r'));
      std::string snap = filetest::ReadAll(Path("n.tqdk"));
      EXPECT_NE(snap.find("CID=0000002a"), std::string::npos) << snap;
      EXPECT_NE(snap.find("nativeParentCID = \"0000002a\""), std::string::npos) << snap;
      EXPECT_NE(snap.find("longContentID = \"abc\""), std::string::npos) << snap;
      std::string source = filetest::ReadAll(Path("r.tqdk"));
      // The source's descriptor is updated as well. Only the presence of the key is checked, not
      // its value.
      EXPECT_NE(source.find("nativeDeltaBytes = \""), std::string::npos) << source;
   }
   PrintLogIfFailed();
}

// The descriptor begins with a size of 1 marked as an estimate, both of which must be replaced, so
// a refresh that does nothing cannot pass.
TEST_F(LinkNativeStoreTest, ADiskOnTheStoreRefreshesToTheBytesItsObjectHolds)
{
   objstore::Make("kovas", std::string(64 * 512, 'r'));
   OnObject(Path("r.tqdk"), "kovas://obj1", "0000002a",
            "ddb.nativeDeltaBytes = \"1\"\nddb.nativeDeltaBytesIsEstimate = \"yes\"\n");
   ASSERT_EQ(DiskLib_RefreshDeltaBytes(Path("r.tqdk").c_str(), nullptr, nullptr, nullptr), 0u);
   struct stat st;
   // The test store keeps each object as a file of the same name. Its allocated size is up to the
   // file system, so the expected value is read from the file instead of being assumed to be
   // 32768; st_blocks is multiplied by 512 to get bytes.
   ASSERT_EQ(stat((store_ + "/obj1").c_str(), &st), 0);
   std::string text = filetest::ReadAll(Path("r.tqdk"));
   EXPECT_NE(text.find("nativeDeltaBytes = \"" + std::to_string((uint64_t)st.st_blocks * 512) +
                       "\""),
             std::string::npos)
      << text;
   EXPECT_NE(text.find("nativeDeltaBytesIsEstimate = \"no\""), std::string::npos) << text;
   EXPECT_NE(objstore::Since(0).find("getAllocSize kovas://obj1"), std::string::npos)
      << objstore::Since(0);
   PrintLogIfFailed();
}

// The two objects differ in every byte, so reading one sector through the disk is enough to tell
// which of them it now uses.
TEST_F(LinkNativeStoreTest, ADiskIsPointedAtAnotherObjectOfTheStore)
{
   objstore::Make("kovas", std::string(64 * 512, 'a'));
   objstore::Make("kovas", std::string(64 * 512, 'b'));
   OnObject(Path("r.tqdk"), "kovas://obj1", "0000002a", "");
   ASSERT_EQ(DiskLinkUpdateBackendInfo(nullptr, Path("r.tqdk").c_str(), "kovas://obj2",
                                       Path("r.tqdk").c_str()),
             0u);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("r.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr,
                          &h),
             0u);
   std::string buf(512, '?');
   ASSERT_EQ(DiskLib_Read(h, 0, 1, &buf[0], nullptr, nullptr), 0u);
   EXPECT_EQ(buf, std::string(512, 'b'));
   EXPECT_EQ(DiskLib_Close(h), 0u);
   // A path with no disk: nothing is written anywhere.
   std::map<std::string, std::string> files = Files();
   // The object named here does exist, so it is the missing disk that makes the call fail.
   EXPECT_NE(DiskLinkUpdateBackendInfo(nullptr, Path("none.tqdk").c_str(), "kovas://obj1",
                                       Path("none.tqdk").c_str()),
             0u);
   EXPECT_TRUE(Logged("DiskLinkUpdateBackendInfo: Cannot open link '"));
   EXPECT_EQ(Files(), files);
   PrintLogIfFailed();
}

}  // namespace
