/*
 * Snapshots of disks on Kovas and XVol objects, over the test object
 * store: what a disk needs before it snapshots natively (and what the
 * store is told), how its object is recognised, and the refusals and undo
 * of a revert, each compared with the store's own record of requests and
 * with the files and objects as they were.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datastruct/kvdb.h"
#include "disklib/diskLib.h"
#include "disklib/digest/diskLibDigest.h"
#include "objlib/objlib.h"
#include "snapshot/ops/snapshotConsolidateInt.h"
#include "snapshot/ops/snapshotObjectSnap.h"
#include "testsupport/objectStore.h"
#include "testsupport/testFiles.h"
#include "snapshotVmTest.h"

#ifdef TOLVIK_PATH

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

class SnapshotObjectSnapTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotObjectSnapTest() : SnapshotVmTest("objsnap") {}

   void SetUp() override
   {
      SnapshotVmTest::SetUp();
      store_ = Path("home/store");
      ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
      objstore::Reset(store_);
      ASSERT_TRUE(objstore::Register());
   }

   void TearDown() override
   {
      SnapshotConfigInfoFree(info_);
      SnapshotVmTest::TearDown();
   }

   /* A disk of the VM's directory on a store object. */
   void OnObject(const std::string &name, const std::string &object, const std::string &ddb = "")
   {
      WriteAll(Path(name), "# Disk DescriptorFile\nversion=1\nCID=0000000a\nparentCID=ffffffff\n"
                           "createType=\"monolithicFlat\"\n\n# Extent description\nRW 64 FLAT \"" +
                              object + "\" 0\n\n# The Disk Data Base \n#DDB\n\n"
                                       "ddb.encoding = \"UTF-8\"\n" +
                              ddb);
   }

   /* The VM: scsi0:0 on a.tqdk, scsi0:1 on b.tqdk, with snapshots (uid,
    * disk of scsi0:0) in the database. */
   void MakeVM(const std::string &snapshots = "")
   {
      /* The snapshots' disks on objects of their own; the VM's own where
       * the test made none. */
      for (const char *disk : {"a.tqdk", "b.tqdk", "a0.tqdk", "a1.tqdk"}) {
         if (disk[1] == '0' || disk[1] == '1' || !testsupport::Exists(Path(disk))) {
            OnObject(disk, objstore::Make("kovas", std::string(64 * 512, 's')));
         }
      }
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                     "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                     "scsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"a.tqdk\"\n"
                     "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"b.tqdk\"\n");
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n" + snapshots);
      SnapshotConfigInfoFree(info_);
      info_ = nullptr;
      ASSERT_EQ(SnapshotConfigInfoGetEx(tqx_.c_str(), nullptr, nullptr, false, false, 1, false,
                                        &info_)
                   .code,
                SNAPSHOT_SUCCESS);
   }

   SnapshotDiskInfo *Current(int i) { return &info_->currentState->disks[i]; }

   /* The store's requests since from that ask or change an object's
    * capabilities and parameters (the disk library's own opens and reads
    * left out). */
   std::string Since(size_t from)
   {
      std::string out;
      const std::vector<std::string> &r = objstore::S().record;
      for (size_t i = from; i < r.size(); i++) {
         if (r[i].rfind("isCapabilitySupportedByObjID", 0) == 0 ||
             r[i].rfind("setExtParams", 0) == 0) {
            out += (out.empty() ? "" : "; ") + r[i];
         }
      }
      return out;
   }

   static bool Has(const char *s) { return s != nullptr && s[0] != '\0'; }
   std::string store_;
   SnapshotConfigInfo *info_ = nullptr;
};

const char kOneSnapshot[] =
   "snapshot.lastUID = \"1\"\nsnapshot.numSnapshots = \"1\"\n"
   "snapshot0.uid = \"1\"\nsnapshot0.filename = \"vm-Snapshot1.tqsn\"\n"
   "snapshot0.displayName = \"s1\"\nsnapshot0.numDisks = \"1\"\n"
   "snapshot0.disk0.fileName = \"a0.tqdk\"\nsnapshot0.disk0.node = \"scsi0:0\"\n";

const char kTwoSnapshots[] =
   "snapshot.lastUID = \"2\"\nsnapshot.numSnapshots = \"2\"\n"
   "snapshot0.uid = \"1\"\nsnapshot0.filename = \"vm-Snapshot1.tqsn\"\n"
   "snapshot0.displayName = \"s1\"\nsnapshot0.numDisks = \"1\"\n"
   "snapshot0.disk0.fileName = \"a0.tqdk\"\nsnapshot0.disk0.node = \"scsi0:0\"\n"
   "snapshot1.uid = \"2\"\nsnapshot1.filename = \"vm-Snapshot2.tqsn\"\n"
   "snapshot1.parent = \"1\"\nsnapshot1.displayName = \"s2\"\n"
   "snapshot1.numDisks = \"1\"\nsnapshot1.disk0.fileName = \"a1.tqdk\"\n"
   "snapshot1.disk0.node = \"scsi0:0\"\n";

/* Whether a disk may snapshot natively, and what the store is asked: only
 * a disk whose object allows native children, with no digest of another
 * kind and exactly one snapshot of its device, switches its object's native
 * capability on; a failure of the disk's own switch takes its digest's back. */
TEST_F(SnapshotObjectSnapTest, ANativeSnapshotIsAllowedOnlyWhereTheObjectAndTheTreeAgree)
{
   struct Case {
      const char *what;
      const char *snapshots;
      bool nativePossible;
      bool allowNativeChild;
      const char *ddb;        // the disk's own entries
      const char *failVerb;   // a store request that fails once
      uint32_t code;
      bool allowed;
      const char *record;     // the store's requests after the open
      const char *objKeys;    // kovas://obj1's keys afterwards
      const char *digestKeys;
   } cases[] = {
      {"already native", kOneSnapshot, true, false, "", nullptr, SNAPSHOT_SUCCESS, true,
       "isCapabilitySupportedByObjID nativePossible", "", ""},
      {"no native child", kOneSnapshot, false, false, "", nullptr, SNAPSHOT_SUCCESS, false,
       "isCapabilitySupportedByObjID nativePossible; isCapabilitySupportedByObjID "
       "allowNativeChild",
       "", ""},
      {"a file digest", kOneSnapshot, false, true,
       "ddb.digestFilename = \"a-digest.tqdk\"\nddb.digestType = \"file\"\n", nullptr,
       SNAPSHOT_SUCCESS, false,
       "isCapabilitySupportedByObjID nativePossible; isCapabilitySupportedByObjID "
       "allowNativeChild",
       "", ""},
      {"two snapshots", kTwoSnapshots, false, true, "", nullptr, SNAPSHOT_SUCCESS, false,
       "isCapabilitySupportedByObjID nativePossible; isCapabilitySupportedByObjID "
       "allowNativeChild",
       "", ""},
      {"switched on", kOneSnapshot, false, true, "", nullptr, SNAPSHOT_SUCCESS, true,
       "isCapabilitySupportedByObjID nativePossible; isCapabilitySupportedByObjID "
       "allowNativeChild; setExtParams kovas://obj1",
       "kovas.EACapabilities=21 kovas.objPath=a.tqdk ", ""},
      {"digest first", kOneSnapshot, false, true,
       "ddb.digestFilename = \"a-digest.tqdk\"\nddb.digestType = \"kovas\"\n", nullptr,
       SNAPSHOT_SUCCESS, true,
       "isCapabilitySupportedByObjID nativePossible; isCapabilitySupportedByObjID "
       "allowNativeChild; setExtParams kovas://obj2; setExtParams kovas://obj1",
       "kovas.EACapabilities=21 kovas.objPath=a.tqdk ",
       "kovas.EACapabilities=21 kovas.objPath=a-digest.tqdk "},
      {"the store refuses", kOneSnapshot, false, true,
       "ddb.digestFilename = \"a-digest.tqdk\"\nddb.digestType = \"kovas\"\n", "setExtParams",
       SNAPSHOT_OBJLIB, false,
       "isCapabilitySupportedByObjID nativePossible; isCapabilitySupportedByObjID "
       "allowNativeChild; setExtParams kovas://obj2",
       "", ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      std::string obj = objstore::Make("kovas", std::string(64 * 512, 'a'));
      std::string digest = objstore::Make("kovas", std::string(64 * 512, 'd'));
      objstore::S().keys[obj]["kovas.EACapabilities"] = "5";
      objstore::S().capabilities["nativePossible"] = c.nativePossible;
      objstore::S().capabilities["allowNativeChild"] = c.allowNativeChild;
      OnObject("a.tqdk", obj, c.ddb);
      OnObject("a-digest.tqdk", digest);
      OnObject("b.tqdk", objstore::Make("kovas", std::string(64 * 512, 'b')));
      MakeVM(c.snapshots);
      ASSERT_NE(info_, nullptr);
      DiskHandle h = nullptr;
      DiskLibInfo *di = nullptr;
      ASSERT_EQ(DiskLib_OpenWithInfo(Path("a.tqdk").c_str(), DISKLIB_OPEN_NOIO, nullptr, &h, &di),
                0u);
      ASSERT_NE(di->objParams, nullptr);
      if (c.failVerb != nullptr) {
         objstore::Fail(c.failVerb, ObjLib_MakeErrnoError(EIO));
      }
      std::map<std::string, std::string> files = Files();
      size_t from = objstore::S().record.size();
      bool allowed = !c.allowed;
      SnapshotError e = SnapshotKovasTryNative(info_, Current(0), di, &allowed);
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(allowed, c.allowed);
      EXPECT_EQ(Since(from), c.record);
      auto keys = [&](const std::string &uri) {
         std::string out;
         for (const auto &[k, v] : objstore::S().keys[uri]) {
            if (k == "kovas.EACapabilities" && v == "5") {
               continue;   // as it was
            }
            out += k + "=" + (k == "kovas.objPath" ? v.substr(v.rfind('/') + 1) : v) + " ";
         }
         return out;
      };
      EXPECT_EQ(keys(obj), c.objKeys);
      EXPECT_EQ(keys(digest), c.digestKeys);
      if (std::string(c.objKeys).empty() == false) {
         int32_t now = 0;
         EXPECT_TRUE(DDB_GetInt(di->objParams->backendKeys, "kovas.EACapabilities", &now));
         EXPECT_EQ(now, 21);
      }
      EXPECT_EQ(Changed(files, Files()), "");
      DiskLib_FreeInfo(di);
      DiskLib_Close(h);
   }
}

/* Two descriptors of one object are one disk to the store; another
 * object differs; a plain file has no object and is refused without a
 * request. */
TEST_F(SnapshotObjectSnapTest, AnObjectIsKnownByItsIdentity)
{
   std::string one = objstore::Make("kovas", std::string(64 * 512, 'a'));
   std::string two = objstore::Make("kovas", std::string(64 * 512, 'b'));
   OnObject("a.tqdk", one);
   OnObject("a2.tqdk", one);
   OnObject("b.tqdk", two);
   MakeVM();
   char *uri = nullptr;
   char *id = nullptr;
   bool derived = true;
   ASSERT_EQ(SnapshotKovasGetDiskIDInfo(Path("a.tqdk").c_str(), nullptr, &uri, &id, &derived).code,
             SNAPSHOT_SUCCESS);
   EXPECT_STREQ(uri, one.c_str());
   EXPECT_STREQ(id, one.c_str());
   EXPECT_FALSE(derived);
   struct Row {
      const char *disk;
      bool differs;
   } rows[] = {{"a2.tqdk", false}, {"b.tqdk", true}};
   for (const Row &r : rows) {
      bool differs = !r.differs;
      bool enableRp = true;
      EXPECT_EQ(SnapshotKovasCompareDisk(nullptr, Path(r.disk).c_str(), id, &differs, nullptr,
                                         &enableRp)
                   .code,
                SNAPSHOT_SUCCESS)
         << r.disk;
      EXPECT_EQ(differs, r.differs) << r.disk;
      EXPECT_FALSE(enableRp) << r.disk;   // neither is derived
   }
   free(uri);
   free(id);

   CreateDisk("plain.tqdk");
   size_t from = objstore::S().record.size();
   EXPECT_EQ(SnapshotKovasGetDiskIDInfo(Path("plain.tqdk").c_str(), nullptr, nullptr, nullptr,
                                        nullptr)
                .code,
             SNAPSHOT_DISKLIB);
   EXPECT_EQ(SnapshotKovasSetObjNativeCapability(Path("plain.tqdk").c_str(), nullptr, 0, true,
                                                 nullptr)
                .code,
             SNAPSHOT_DISKLIB);
   EXPECT_TRUE(Logged("SnapshotKovasSetObjNativeCapability: Failed to get object id from disk"));
   EXPECT_EQ(Since(from).find("setExtParams"), std::string::npos);
}

/* A backing may be given up unless its disk says it is not deletable; a
 * disk that cannot be read is never given up. */
TEST_F(SnapshotObjectSnapTest, ABackingIsGivenUpOnlyWhenItsDiskAllows)
{
   struct Row {
      const char *ddb;
      bool allowed;
   } rows[] = {
      {"", true},
      {"ddb.deletable = \"true\"\n", true},
      {"ddb.deletable = \"FALSE\"\n", false},
   };
   std::string obj = objstore::Make("kovas", std::string(64 * 512, 'a'));
   for (const Row &r : rows) {
      OnObject("a.tqdk", obj, r.ddb);
      EXPECT_EQ(SnapshotKovasIsSwizzleBackingAllowed(nullptr, nullptr, Path("a.tqdk").c_str()),
                r.allowed)
         << r.ddb;
   }
   EXPECT_FALSE(SnapshotKovasIsSwizzleBackingAllowed(nullptr, nullptr, Path("no.tqdk").c_str()));
   EXPECT_TRUE(Logged("SnapshotKovasIsSwizzleBackingAllowed: Failed to open disk"));
}

/* After a combine, the file a split left behind goes with its key; a
 * missing file only drops the key. */
TEST_F(SnapshotObjectSnapTest, AConsolidatedDiskDropsTheFileItAbandoned)
{
   std::string obj = objstore::Make("kovas", std::string(64 * 512, 'a'));
   struct Row {
      bool fileExists;
      const char *logged;
   } rows[] = {
      {true, "Remove abandonded file"},
      {false, "does not exist."},
   };
   for (const Row &r : rows) {
      OnObject("a.tqdk", obj, "ddb.consolidateAbandonedFile = \"a.tqdk.abandoned\"\n");
      if (r.fileExists) {
         OnObject("a.tqdk.abandoned", obj);
      }
      ASSERT_EQ(SnapshotKovasFixConsolidatedDisk(nullptr, nullptr, Path("a.tqdk").c_str()).code,
                SNAPSHOT_SUCCESS);
      EXPECT_FALSE(testsupport::Exists(Path("a.tqdk.abandoned")));
      EXPECT_EQ(ReadAll(Path("a.tqdk")).find("consolidateAbandonedFile"), std::string::npos);
      EXPECT_TRUE(Logged(r.logged));
   }
   std::map<std::string, std::string> files = Files();
   EXPECT_EQ(SnapshotKovasFixConsolidatedDisk(nullptr, nullptr, Path("a.tqdk").c_str()).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(Changed(files, Files()), "");
}

/* A revert whose object's running point is elsewhere: another device's
 * disk, or a backing that may not be given up, is refused with
 * NOTSUPPORTED; a running point named by a file that is gone is INVAL; a
 * new running point the store cannot make fails; each leaves files and
 * objects as they were and makes nothing. */
TEST_F(SnapshotObjectSnapTest, ARunningPointElsewhereIsRecoveredOnlyWhenItIsFree)
{
   struct Case {
      const char *what;
      const char *objPath;   // kovas.objPath of a's object, relative to the VM
      const char *bDdb;
      uint32_t code;
      const char *logged;
   } cases[] = {
      {"another device's disk", "b.tqdk", "", SNAPSHOT_NOTSUPPORTED,
       "has been configured on another node scsi0:1"},
      {"kept backing", "c.tqdk", "ddb.deletable = \"false\"\n", SNAPSHOT_NOTSUPPORTED,
       "Cannot support the running point disk recovery of"},
      {"gone", "gone.tqdk", "", SNAPSHOT_INVAL, "does not exist"},
      /* No running point named: a new one is asked of the store as a
       * native child from elsewhere (0x2 | 0x800), which this store's disks
       * cannot make. */
      {"nowhere", nullptr, "", SNAPSHOT_DISKLIB, "with flag 2050."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      std::string a = objstore::Make("kovas", std::string(64 * 512, 'a'));
      std::string b = objstore::Make("kovas", std::string(64 * 512, 'b'));
      OnObject("a.tqdk", a);
      OnObject("b.tqdk", b);
      OnObject("c.tqdk", a, c.bDdb);
      if (c.objPath != nullptr) {
         objstore::S().keys[a]["kovas.objPath"] = Path(c.objPath);
      }
      MakeVM(kOneSnapshot);
      ASSERT_NE(info_, nullptr);
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("a.tqdk").c_str(), DISKLIB_OPEN_NOIO, nullptr, &h), 0u);
      std::map<std::string, std::string> files = Files();
      std::map<std::string, std::string> objects = objstore::Objects();
      SnapshotDiskInfo *d = Current(0);
      std::string before = d->fileName;
      SnapshotError e = SnapshotKovasRecoverRunningPoint(info_, d, d->fileName, h);
      DiskLib_Close(h);
      EXPECT_EQ(e.code, c.code);
      EXPECT_TRUE(Logged(c.logged));
      EXPECT_EQ(d->fileName, before);
      EXPECT_EQ(d->nativeSavedPath, nullptr);
      EXPECT_EQ(Changed(files, Files()), "");
      EXPECT_EQ(objstore::Objects(), objects);
   }
}

/* The finish of a revert removes the temporary snapshot the revert kept
 * for its undo, and a pending digest; the undo of a running point made for
 * the revert deletes that running point. */
TEST_F(SnapshotObjectSnapTest, ARevertsLeftoversGoWhenItEnds)
{
   std::string obj = objstore::Make("kovas", std::string(64 * 512, 'a'));
   OnObject("a.tqdk", obj);
   OnObject("b.tqdk", obj);
   MakeVM();
   OnObject("a-000001.tqdk", obj);
   OnObject("a-digest.tqdk", obj);
   SnapshotDiskInfo *d = Current(0);
   d->nativeKind = SNAPSHOT_NATIVE_KOVAS;
   d->nativeSameObject = true;
   d->nativeBasePath = strdup(Path("a-000001.tqdk").c_str());
   d->nativeSavedPath = strdup("a0.tqdk");
   d->pendingDigestFile = strdup(Path("a-digest.tqdk").c_str());
   SnapshotObjectNativeFinish(info_, info_->currentState, true);
   EXPECT_FALSE(testsupport::Exists(Path("a-000001.tqdk")));
   EXPECT_FALSE(testsupport::Exists(Path("a-digest.tqdk")));
   EXPECT_TRUE(testsupport::Exists(Path("a.tqdk")));
   EXPECT_EQ(d->nativeBasePath, nullptr);
   EXPECT_EQ(d->nativeSavedPath, nullptr);
   EXPECT_EQ(d->pendingDigestFile, nullptr);

   /* A cross-object revert's new running point is its own: its undo
    * deletes it, and the branch puts the snapshot's name back. */
   OnObject("a-000002.tqdk", obj);
   free(d->fileName);
   d->fileName = strdup(Path("a-000002.tqdk").c_str());
   d->nativeSameObject = false;
   d->nativeCrossObject = true;
   d->nativeBasePath = strdup(Path("b.tqdk").c_str());
   EXPECT_TRUE(SnapshotObjectNativeUndo(info_, d));
   EXPECT_FALSE(testsupport::Exists(Path("a-000002.tqdk")));
   EXPECT_TRUE(testsupport::Exists(Path("b.tqdk")));
   EXPECT_EQ(d->fileName, nullptr);
   d->nativeKind = 0;
   EXPECT_FALSE(SnapshotObjectNativeUndo(info_, d));
}

/* XVol building blocks: a descriptor's parent object, whether a running
 * point moved to another volume, and its native parent. */
TEST_F(SnapshotObjectSnapTest, AnXVolDiskKnowsItsParentVolume)
{
   std::string vol = objstore::Make("xvol", std::string(64 * 512, 'x'));
   std::string other = objstore::Make("xvol", std::string(64 * 512, 'y'));
   MakeVM();
   struct Row {
      const char *what;
      std::string ddb;
      uint32_t parentCode;
      bool swizzled;
   } rows[] = {
      {"no parent", "", SNAPSHOT_NOTFOUND, true},
      {"its own volume", "ddb.objectParentUri = \"" + vol + "\"\n", SNAPSHOT_SUCCESS, false},
      {"moved", "ddb.objectParentUri = \"" + other + "\"\n", SNAPSHOT_SUCCESS, true},
   };
   for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      OnObject("x.tqdk", vol, r.ddb);
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("x.tqdk").c_str(), DISKLIB_OPEN_NOIO, nullptr, &h), 0u);
      char *uri = nullptr;
      char *id = nullptr;
      EXPECT_EQ(SnapshotXVolGetObjectParentUUID(h, &uri, &id).code, r.parentCode);
      if (r.parentCode == SNAPSHOT_SUCCESS) {
         EXPECT_STREQ(id, uri);
      }
      free(uri);
      free(id);
      DiskLib_Close(h);
      bool swizzled = !r.swizzled;
      EXPECT_EQ(SnapshotXVolDidSwizzle(Path("x.tqdk").c_str(), info_, &swizzled).code,
                SNAPSHOT_SUCCESS);
      EXPECT_EQ(swizzled, r.swizzled);
   }

   struct Parent {
      const char *what;
      bool constUri;
      const char *ddb;
      uint32_t code;
      const char *parent;   // base name, or "" for none
   } parents[] = {
      {"no constant URI", false, "ddb.nativeParentHint = \"p.tqdk\"\n", SNAPSHOT_INVAL, ""},
      {"no hint", true, "", SNAPSHOT_SUCCESS, ""},
      {"linked clone", true,
       "ddb.nativeParentHint = \"elsewhere/p.tqdk\"\nddb.isNativeLinkedClone = \"TRUE\"\n",
       SNAPSHOT_SUCCESS, "elsewhere/p.tqdk"},
      {"a hint", true, "ddb.nativeParentHint = \"p.tqdk\"\n", SNAPSHOT_SUCCESS, "p.tqdk"},
   };
   OnObject("p.tqdk", other);
   for (const Parent &p : parents) {
      SCOPED_TRACE(p.what);
      objstore::S().capabilities["nativeRpUriConst"] = p.constUri;
      OnObject("x.tqdk", vol, p.ddb);
      char *parent = nullptr;
      bool clone = false;
      EXPECT_EQ(SnapshotXVolGetNativeParent(Path("x.tqdk").c_str(), info_, &parent, &clone).code,
                p.code);
      std::string got = parent != nullptr ? parent : "";
      if (got.size() > dir_.size() && got.compare(0, dir_.size() + 1, dir_ + "/") == 0) {
         got = got.substr(dir_.size() + 1);
      }
      EXPECT_EQ(got, p.parent);
      free(parent);
   }
}


/* A consolidate chain on Kovas objects is cut where its object changes:
 * one object throughout is one chain, a change after a run of one object
 * cuts the chain at the link below the change, and without the constant
 * running-point URI the chain is consolidated whole as redo logs. */
TEST_F(SnapshotObjectSnapTest, AConsolidateChainIsSplitAtObjectBoundaries)
{
   struct Case {
      const char *what;
      bool constUri;
      const char *objects;   // the objects of top, middle, bottom: "112" = top on obj1 ...
      bool bottomNative;
      const char *preferred;   // "bottom-top/native", or "" for none
      const char *remaining;
      const char *logged;
   } cases[] = {
      {"one object", true, "111", false, "b-t/0", "", "Obtain a full native diskChain"},
      {"no constant URI", false, "112", false, "b-t/0", "", "Obtain a full redo diskChain"},
      {"changes once", true, "211", false, "b-m/0", "",
       "Obtain the preferred sub native diskChain"},
      {"a native bottom", true, "211", true, "b-m/0", "b-t/1",
       "Obtain the preferred sub native diskChain"},
      {"every link its own", true, "123", false, "b-t/0", "", "Obtain a full redo diskChain"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      cap_.lines.clear();
      objstore::S().capabilities["nativeRpUriConst"] = c.constUri;
      for (int i = 1; i <= 3; i++) {
         objstore::Make("kovas", std::string(64 * 512, (char)('0' + i)));
      }
      const char *names[] = {"t.tqdk", "m.tqdk", "b.tqdk"};
      SnapshotDiskTreeNode nodes[3] = {};
      std::string paths[3];
      for (int i = 0; i < 3; i++) {
         paths[i] = Path(names[i]);
         OnObject(names[i], std::string("kovas://obj") + c.objects[i]);
         nodes[i].fileName = &paths[i][0];
         nodes[i].objectType = OBJLIB_TYPE_KOVAS;
         nodes[i].isNative = i > 0;
         if (i > 0) {
            nodes[i].parent = &nodes[i - 1];
            nodes[i - 1].firstChild = &nodes[i];
         }
      }
      nodes[2].isNative = c.bottomNative;
      MakeVM();
      ASSERT_NE(info_, nullptr);
      std::map<std::string, std::string> files = Files();
      SnapshotConsolidateChain chain{&nodes[2], &nodes[0], 0};
      SnapshotConsolidateChain preferred, remaining;
      ASSERT_EQ(SnapshotKovasSplitDiskChain(info_, &chain, false, &preferred, &remaining).code,
                SNAPSHOT_SUCCESS);
      auto show = [&](const SnapshotConsolidateChain &x) -> std::string {
         if (x.bottom == nullptr) {
            return "";
         }
         return std::string(1, x.bottom->fileName[paths[0].size() - 6]) + "-" +
                std::string(1, x.top->fileName[paths[0].size() - 6]) + "/" +
                std::to_string(x.native);
      };
      EXPECT_EQ(show(preferred), c.preferred);
      EXPECT_EQ(show(remaining), c.remaining);
      EXPECT_TRUE(Logged(c.logged));
      EXPECT_EQ(Changed(files, Files()), "");
   }
}


/* An in-place revert first keeps the running point's state in a temporary
 * snapshot; when the store cannot make that snapshot, the revert fails
 * before anything of the running point or the snapshot changed. */
TEST_F(SnapshotObjectSnapTest, AnInPlaceRevertWithoutItsTemporarySnapshotChangesNothing)
{
   std::string obj = objstore::Make("kovas", std::string(64 * 512, 'a'));
   OnObject("a.tqdk", obj);
   OnObject("s.tqdk", obj);
   MakeVM(kOneSnapshot);
   ASSERT_NE(info_, nullptr);
   std::map<std::string, std::string> files = Files();
   std::map<std::string, std::string> objects = objstore::Objects();
   DiskHandle rh = nullptr;
   DiskHandle sh = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("a.tqdk").c_str(), DISKLIB_OPEN_NOIO | DISKLIB_OPEN_LOCK, nullptr,
                          &rh),
             0u);
   ASSERT_EQ(DiskLib_Open(Path("s.tqdk").c_str(), DISKLIB_OPEN_NOIO, nullptr, &sh), 0u);
   SnapshotDiskInfo d = {};
   d.node = strdup("scsi0:0");
   d.fileName = strdup(Path("s.tqdk").c_str());
   SnapshotError e =
      SnapshotKovasNativeRevertDirect(info_, info_, rh, sh, Current(0), &d, nullptr);
   DiskLib_Close(rh);
   DiskLib_Close(sh);
   EXPECT_NE(e.code, SNAPSHOT_SUCCESS);
   EXPECT_TRUE(Logged("Failed to create a temp snapshot of the current running point"));
   EXPECT_STREQ(d.fileName, Path("s.tqdk").c_str());
   EXPECT_EQ(d.nativeBasePath, nullptr);
   EXPECT_EQ(Changed(files, Files()), "");
   EXPECT_EQ(objstore::Objects(), objects);
   free(d.node);
   free(d.fileName);
   free(d.nativeBasePath);
   free(d.nativeSavedPath);
   free(d.nativeDigestParentHint);
   free(d.pendingDigestFile);
}

/* A revert in place moves the running point's digest with its state: the
 * store turns the running point back through a temporary snapshot, and
 * once the revert is finished a running point reverted to a snapshot with
 * a digest has a digest of its own beside it (the snapshot keeps its one).
 * Digests on this test store are plain files, and a disk that snapshots
 * natively takes only a digest that can too: the store snapshots natively
 * while it reverts, and unless a row says otherwise it no longer offers
 * that when the digest is made.  For the same reason a running point that
 * carries a digest of its own cannot be reverted here at all. */
TEST_F(SnapshotObjectSnapTest, ARevertedRunningPointTakesTheDigestOfTheStateItGetsBack)
{
   struct Case {
      const char *what;
      const char *digestOf;   // the disk that has a digest before the revert
      bool enable;            // the revert asks for a digest afterwards
      bool runningDigest;     // the running point names a digest afterwards
      bool blocked;           // a directory holds the running point's digest name
      bool stillNative;       // the running point still snapshots natively afterwards
   } cases[] = {
      {"the snapshot has one", "s.tqdk", true, true, false, false},
      /* Its digest is a plain file, which cannot follow the temporary
       * snapshot: the revert is refused before the store is asked
       * anything, and the running point keeps its state and digest. */
      {"the running point has one", "a.tqdk", false, false, false, false},
      /* The revert stands; only the digest is missing, and nothing of it
       * is left. */
      {"its digest cannot be made", "s.tqdk", true, false, true, false},
      /* A plain file digest cannot follow the running point's native
       * snapshots: refused, and again the revert stands without it. */
      {"its digest could not snapshot natively", "s.tqdk", true, false, false, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      for (const char *n : {"a.tqdk", "b.tqdk", "s.tqdk", "a-digest.tqdk", "s-digest.tqdk"}) {
         unlink(Path(n).c_str());
      }
      rmdir(Path("a-digest.tqdk").c_str());
      cap_.lines.clear();
      std::string rp = objstore::Make("kovas", std::string(64 * 512, 'b'));
      std::string snap = objstore::Make("kovas", std::string(64 * 512, 'a'));
      /* Disks the store snapshots natively. */
      for (const auto &[n, obj] : {std::pair{"a.tqdk", rp}, std::pair{"s.tqdk", snap}}) {
         OnObject(n, obj);
         std::string d = ReadAll(Path(n));
         d.replace(d.find("\"monolithicFlat\""), 16, "\"dunfs\"");
         d.replace(d.find("FLAT \""), 4, "DUNFS");
         WriteAll(Path(n), d);
      }
      MakeVM(kOneSnapshot);
      ASSERT_NE(info_, nullptr);
      ASSERT_EQ(DiskLibDigestDiskCreateAndProcess(Path(c.digestOf).c_str(), nullptr, nullptr,
                                                  nullptr),
                0u);
      objstore::S().capabilities["nativePossible"] = true;
      std::string theirs = c.enable ? ReadAll(Path("s-digest.tqdk")) : "";
      if (c.blocked) {
         ASSERT_EQ(mkdir(Path("a-digest.tqdk").c_str(), 0700), 0);
      }
      size_t from = objstore::S().record.size();
      DiskHandle rh = nullptr;
      DiskHandle sh = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("a.tqdk").c_str(), DISKLIB_OPEN_NOIO | DISKLIB_OPEN_LOCK,
                             nullptr, &rh),
                0u);
      ASSERT_EQ(DiskLib_Open(Path("s.tqdk").c_str(), DISKLIB_OPEN_NOIO, nullptr, &sh), 0u);
      SnapshotDiskInfo d = {};
      d.node = strdup("scsi0:0");
      d.fileName = strdup(Path("s.tqdk").c_str());
      SnapshotError e =
         SnapshotKovasNativeRevertDirect(info_, info_, rh, sh, Current(0), &d, nullptr);
      DiskLib_Close(rh);
      DiskLib_Close(sh);
      if (std::string(c.digestOf) == "a.tqdk") {
         EXPECT_EQ(e.code, SNAPSHOT_DISKLIB);
         EXPECT_TRUE(Logged("Failed to create a temp snapshot of the current running point"));
         EXPECT_STREQ(d.fileName, Path("s.tqdk").c_str());
         for (size_t i = from; i < objstore::S().record.size(); i++) {
            const std::string &r = objstore::S().record[i];
            for (const char *verb : {"snapshot ", "revertSnapshot ", "unlink ", "create "}) {
               EXPECT_NE(r.rfind(verb, 0), 0u) << r;
            }
         }
         EXPECT_TRUE(objstore::Objects()["obj1"] == std::string(64 * 512, 'b'));
         EXPECT_NE(ReadAll(Path("a.tqdk")).find("ddb.digestFilename = \"a-digest.tqdk\""),
                   std::string::npos);
         struct stat st;
         EXPECT_EQ(stat(Path("a-digest.tqdk").c_str(), &st), 0);
         EXPECT_EQ(d.nativeBasePath, nullptr);
         free(d.node);
         free(d.fileName);
         free(d.nativeBasePath);
         free(d.nativeSavedPath);
         free(d.nativeDigestParentHint);
         free(d.pendingDigestFile);
         continue;
      }
      EXPECT_EQ(e.code, SNAPSHOT_SUCCESS);
      EXPECT_STREQ(d.fileName, Path("a.tqdk").c_str());
      EXPECT_EQ(d.nativeEnableDigest, c.enable);
      EXPECT_EQ(Has(d.pendingDigestFile), !c.enable);
      objstore::S().capabilities["nativePossible"] = c.stillNative;
      EXPECT_EQ(SnapshotKovasNativeRevertRecover(info_, &d, false).code, SNAPSHOT_SUCCESS);

      std::string asked;
      for (size_t i = from; i < objstore::S().record.size(); i++) {
         const std::string &r = objstore::S().record[i];
         for (const char *verb : {"snapshot ", "revertSnapshot ", "unlink ", "create "}) {
            if (r.rfind(verb, 0) == 0) {
               asked += (asked.empty() ? "" : "; ") + r;
            }
         }
      }
      /* The temporary snapshot is the store's next object. */
      EXPECT_EQ(asked, "snapshot kovas://obj1 -> kovas://obj6; revertSnapshot kovas://obj1 "
                       "kovas://obj2; unlink kovas://obj6");
      std::map<std::string, std::string> objects = objstore::Objects();
      EXPECT_TRUE(objects["obj1"] == std::string(64 * 512, 'a'));
      EXPECT_EQ(objects.count("obj6"), 0u);
      EXPECT_EQ(d.digest, c.runningDigest);
      EXPECT_EQ(Logged("Failed to enable digest on file"), c.blocked || c.stillNative);
      EXPECT_EQ(Logged("': The specified feature is not supported"), c.stillNative);
      EXPECT_EQ(d.pendingDigestFile, nullptr);
      EXPECT_EQ(d.nativeBasePath, nullptr);
      std::string a = ReadAll(Path("a.tqdk"));
      EXPECT_EQ(a.find("ddb.digestFilename = \"a-digest.tqdk\"") != std::string::npos,
                c.runningDigest)
         << a;
      struct stat st;
      bool digestFile = stat(Path("a-digest.tqdk").c_str(), &st) == 0 && S_ISREG(st.st_mode);
      EXPECT_EQ(digestFile, c.runningDigest);
      if (c.runningDigest) {
         EXPECT_NE(ReadAll(Path("a-digest.tqdk")).find("ddb.isDigest = \"true\""),
                   std::string::npos);
      }
      if (c.enable) {
         EXPECT_EQ(ReadAll(Path("s-digest.tqdk")), theirs);
         EXPECT_NE(ReadAll(Path("s.tqdk")).find("ddb.digestFilename = \"s-digest.tqdk\""),
                   std::string::npos);
      }
      free(d.node);
      free(d.fileName);
      free(d.nativeBasePath);
      free(d.nativeSavedPath);
      free(d.nativeDigestParentHint);
      free(d.pendingDigestFile);
   }
}

/* A combine of a Kovas chain whose bottom link's object goes on in a
 * native child: the range folded stops above the bottom while a snapshot
 * holds it (nothing at all when only the top is above it), and a bottom no
 * snapshot holds, with its one child, is folded too, its child re-pointed
 * at the top without its native parent; the files deleted, the descriptors
 * re-pointed and the database follow. */
TEST_F(SnapshotObjectSnapTest, ACombineStopsAboveALinkWhoseObjectGoesOnInANativeChild)
{
   struct Case {
      const char *what;
      bool middle;             // x.tqdk lies between the top and the bottom
      bool snapshotHoldsB;     // the snapshot's disk is b.tqdk (else t.tqdk)
      const char *gone;        // files deleted
      const char *adopted;     // the top's child afterwards
      const char *parentOf;    // that child's parent entry afterwards
      const char *objectsGone;
   } cases[] = {
      {"the bottom held, right below the top", false, true, "", "b.tqdk", "", ""},
      {"the bottom held", true, true, "x.tqdk", "b.tqdk", "parentFileNameHint=\"t.tqdk\"",
       "obj2"},
      /* b's object is k's: only b's descriptor goes. */
      {"the bottom free with one child", true, false, "x.tqdk b.tqdk", "k.tqdk",
       "parentFileNameHint=\"t.tqdk\"", "obj2"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      objstore::Reset(store_);
      for (const char *n : {"t.tqdk", "x.tqdk", "b.tqdk", "k.tqdk"}) {
         unlink(Path(n).c_str());
      }
      std::string t = objstore::Make("kovas", std::string(64 * 512, 't'));
      std::string x = objstore::Make("kovas", std::string(64 * 512, 'x'));
      std::string b = objstore::Make("kovas", std::string(64 * 512, 'b'));
      /* t <- [x <-] b, a redo-log child, <- k, a child of b's that is
       * also its native child, on b's object. */
      auto disk = [&](const char *name, const std::string &obj, const std::string &parent) {
         WriteAll(Path(name),
                  "# Disk DescriptorFile\nversion=1\nCID=0000000a\nparentCID=" +
                     std::string(parent.empty() ? "ffffffff" : "0000000a") +
                     "\ncreateType=\"dunfs\"\n" + parent +
                     "\n# Extent description\nRW 64 DUNFS \"" + obj +
                     "\" 0\n\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n" +
                     (std::string(name) == "k.tqdk"
                         ? "ddb.nativeParentCID = \"0000000a\"\nddb.nativeParentHint = \"b.tqdk\"\n"
                         : ""));
      };
      disk("t.tqdk", t, "");
      if (c.middle) {
         disk("x.tqdk", x, "parentFileNameHint=\"t.tqdk\"\n");
      }
      disk("b.tqdk", b, std::string("parentFileNameHint=\"") + (c.middle ? "x" : "t") +
                           ".tqdk\"\n");
      disk("k.tqdk", b, "parentFileNameHint=\"b.tqdk\"\n");
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                     "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                     "scsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"k.tqdk\"\n");
      WriteAll(Path("vm.tqsd"),
               std::string(".encoding = \"UTF-8\"\nsnapshot.lastUID = \"1\"\n"
                           "snapshot.numSnapshots = \"1\"\nsnapshot0.uid = \"1\"\n"
                           "snapshot0.filename = \"vm-Snapshot1.tqsn\"\n"
                           "snapshot0.displayName = \"s1\"\nsnapshot0.numDisks = \"1\"\n"
                           "snapshot0.disk0.fileName = \"") +
                  (c.snapshotHoldsB ? "b" : "t") +
                  ".tqdk\"\nsnapshot0.disk0.node = \"scsi0:0\"\n");
      SnapshotConfigInfoFree(info_);
      info_ = nullptr;
      ASSERT_EQ(SnapshotConfigInfoGetEx(tqx_.c_str(), nullptr, nullptr, false, false, 1, false,
                                        &info_)
                   .code,
                SNAPSHOT_SUCCESS);
      SnapshotDiskTreeNode *root = nullptr;
      ASSERT_EQ(SnapshotDiskTreeGet(info_, &root).code, SNAPSHOT_SUCCESS);
      SnapshotDiskTreeNode *top = SnapshotDiskTreeFind(root, Path("t.tqdk").c_str(), nullptr);
      SnapshotDiskTreeNode *bottom = SnapshotDiskTreeFind(root, Path("b.tqdk").c_str(), nullptr);
      ASSERT_NE(top, nullptr);
      ASSERT_NE(bottom, nullptr);
      ASSERT_EQ(bottom->createType, DISKLIB_CREATETYPE_DUNFS);
      ASSERT_EQ(bottom->objectType, (uint32_t)OBJLIB_TYPE_KOVAS);
      ASSERT_FALSE(bottom->isNative);
      std::map<std::string, std::string> files = Files();
      std::string db = ReadAll(Path("vm.tqsd"));
      std::map<std::string, std::string> objects = objstore::Objects();
      std::vector<std::string> there;
      for (const char *n : {"t.tqdk", "x.tqdk", "b.tqdk", "k.tqdk"}) {
         if (testsupport::Exists(Path(n))) {
            there.push_back(n);
         }
      }
      EXPECT_EQ(SnapshotFixDisksAfterCombine(info_, bottom, top, nullptr, nullptr, nullptr).code,
                SNAPSHOT_SUCCESS);
      std::string gone;
      for (const std::string &n : there) {
         if (!testsupport::Exists(Path(n))) {
            gone += (gone.empty() ? "" : " ") + n;
         }
      }
      EXPECT_EQ(gone, c.gone);
      ASSERT_NE(top->firstChild, nullptr);
      EXPECT_STREQ(top->firstChild->fileName, Path(c.adopted).c_str());
      EXPECT_EQ(top->firstChild->nextSibling, nullptr);
      std::string child = ReadAll(Path(c.adopted));
      if (c.parentOf[0] == '\0') {
         EXPECT_EQ(Changed(files, Files()), "");
         EXPECT_EQ(ReadAll(Path("vm.tqsd")), db);
      } else {
         EXPECT_NE(child.find(c.parentOf), std::string::npos) << child;
         EXPECT_EQ(child.find("nativeParentHint"), std::string::npos) << child;
      }
      /* The snapshot still names a disk that is there. */
      EXPECT_NE(ReadAll(Path("vm.tqsd")).find(c.snapshotHoldsB ? "\"b.tqdk\"" : "\"t.tqdk\""),
                std::string::npos);
      /* The folded links' own objects go; every object a link left uses
       * stays as it was. */
      std::string objectsGone;
      std::map<std::string, std::string> now = objstore::Objects();
      for (const auto &[name, bytes] : objects) {
         if (now.count(name) == 0) {
            objectsGone += (objectsGone.empty() ? "" : " ") + name;
         } else {
            EXPECT_TRUE(now[name] == bytes) << name;
         }
      }
      EXPECT_EQ(objectsGone, c.objectsGone);
      SnapshotDiskTreeFree(root, true);
   }
}

}  // namespace

#endif
