// A child's life besides its creation, on plain files: the in-place revert
// (refused, leaving both disks as they were), the snapshot notifications,
// the native prepare and finish, and the create type of each link.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/create/diskLibCreateNative.h"
#include "disklib/create/diskLibImport.h"
#include "disklib/create/diskLibRevert.h"
#include "disklib/tracking/diskLibSnapshotNotify.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "datastruct/kvdb.h"

namespace {

// Each test works on a two-link chain made by SetUp: a sparse parent p.tqdk and a split sparse
// child c.tqdk. The tests call the revert, snapshot, prepare and import functions, which have
// little or nothing to do for plain files, and check the error code, the log line and often that
// the files are unchanged. Calls given a completion answer DISKLIBERR_ASYNC, and the real result
// is collected in Calls by Done before the call returns. The last test needs no disk and works on
// a hand-made extent record instead.
uint32_t Code(DiskLibError err)
{
   return DISKLIB_ERROR_CODE(err);
}

// The last result starts at a value that is not success, so a 0 read later must have come from the
// completion.
struct Calls {
   int count = 0;
   DiskLibError last = 0xffffffffu;
};

void Done(void *data, uint64_t, DiskLibError err)
{
   Calls *c = static_cast<Calls *>(data);
   c->count++;
   c->last = err;
}

// Packs each report into one number, cur * 1000 + max: 0 of 100 becomes 100, and 50 of 100 would
// become 50100. data must point to a vector of uint64_t. Returning true lets the operation go on.
bool Progress(void *data, uint64_t cur, uint64_t max)
{
   static_cast<std::vector<uint64_t> *>(data)->push_back(cur * 1000 + max);
   return true;
}

// The two links have different create types on purpose, so a test can tell from an answer which
// link it came from.
class DiskLibRevertTest : public disklibtest::DiskFilesTest {
protected:
   void SetUp() override
   {
      disklibtest::DiskFilesTest::SetUp();
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "p.tqdk", 4096), 0u);
      // Read-only access to the parent is enough to create a child from it.
      DiskHandle h = Open("p.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
      ASSERT_NE(h, nullptr);
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_2GB_SPARSE;
      p.fileName = strdup(Path("c.tqdk").c_str());
      ASSERT_EQ(DiskLib_CreateChild(h, &p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }

   // Gives null for any failure, so callers assert on the handle before using it.
   DiskHandle Open(const std::string &name, uint32_t flags)
   {
      DiskHandle h = nullptr;
      return DiskLib_Open(Path(name).c_str(), flags, nullptr, &h) == 0 ? h : nullptr;
   }
};

TEST_F(DiskLibRevertTest, ARevertOnPlainFilesIsRefusedAndChangesNothing)
{
   std::map<std::string, std::string> before = Files();
   DiskHandle parent = Open("p.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(parent, nullptr);
   // Each row gets one check further. A child opened together with its parent is refused for its
   // chain, a child opened alone is refused for unknown flags, and with valid arguments the
   // refusal comes from the disk type itself.
   struct Case {
      uint32_t childFlags;
      uint32_t revertFlags;
      uint32_t want;
      const char *logged;
   } cases[] = {
      {DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, 0, DISKLIBERR_INVAL,
       "DiskLib_RevertChild: Revert requires a singly-linked chain."},
      {DISKLIB_OPEN_LOCK, 3, DISKLIBERR_INVAL, "DiskLinkRevert: Invalid flags: 0x3"},
      {DISKLIB_OPEN_LOCK, 0, DISKLIBERR_UNSUPPORTEDDEVICE, "Revert not supported for type"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.logged);
      // Reopened for each row because the rows differ in open flags, and closed again before the
      // next one.
      DiskHandle child = Open("c.tqdk", c.childFlags);
      ASSERT_NE(child, nullptr);
      EXPECT_EQ(Code(DiskLib_RevertChild(child, parent, nullptr, nullptr, c.revertFlags)),
                c.want);
      EXPECT_TRUE(Logged(c.logged));
      EXPECT_EQ(DiskLib_Close(child), 0u);
   }
   EXPECT_EQ(Code(DiskLib_RevertChild(nullptr, parent, nullptr, nullptr, 0)),
             (uint32_t)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(parent), 0u);
   EXPECT_EQ(Files(), before);
}

TEST_F(DiskLibRevertTest, SnapshotNotificationsOnPlainFilesSucceed)
{
   DiskHandle h = Open("c.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(DiskLib_NotifySnapshotPrepare(h, nullptr, nullptr, nullptr, nullptr), 0u);
   // The type named is the child's own, not that of its monolithic parent.
   EXPECT_TRUE(Logged("no need to notify for type twoGbMaxExtentSparse"));
   Calls calls;
   // The same request with a completion: success now arrives in calls.last and the return value is
   // ASYNC.
   EXPECT_EQ(DiskLib_NotifySnapshotPrepare(h, Done, &calls, nullptr, nullptr),
             (uint32_t)DISKLIBERR_ASYNC);
   EXPECT_EQ(calls.count, 1);
   EXPECT_EQ(calls.last, 0u);
   EXPECT_EQ(DiskLib_NotifySnapshotFailure(h), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(Code(DiskLib_NotifySnapshotPrepare(nullptr, nullptr, nullptr, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_INVAL);
   EXPECT_EQ(Code(DiskLib_NotifySnapshotFailure(nullptr)), (uint32_t)DISKLIBERR_INVAL);
   EXPECT_TRUE(Logged("DiskLib_NotifySnapshotFailure: Invalid disk handle."));
}

TEST_F(DiskLibRevertTest, ANativePrepareAnswersThroughItsCompletion)
{
   std::map<std::string, std::string> before = Files();
   DiskHandle h = Open("p.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(h, nullptr);
   // Only createFlags is ever filled in; both refusals come without a file name being needed.
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   // The progress column uses the packing of Progress. Without the native flag a single report of
   // 0 of 100 is made, packed as 100; with the flag the refusal comes before any report.
   struct Case {
      uint32_t createFlags;
      const char *logged;
      std::vector<uint64_t> progress;
   } cases[] = {
      {0, "DiskLib_PrepareChild: only supported for native snapshots.", {100}},
      {DISKLIB_CREATEFLAG_NATIVE_CHILD, "Cannot prepare a file-based disk.", {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.logged);
      p.createFlags = c.createFlags;
      // Both collectors are made anew for each row, so the count and the reports belong to one
      // call.
      Calls calls;
      std::vector<uint64_t> progress;
      EXPECT_EQ(DiskLib_PrepareChild(h, &p, Done, &calls, Progress, &progress),
                (uint32_t)DISKLIBERR_ASYNC);
      EXPECT_EQ(calls.count, 1);
      EXPECT_EQ(Code(calls.last), (uint32_t)DISKLIBERR_NOTSUPPORTED);
      EXPECT_EQ(progress, c.progress);
      EXPECT_TRUE(Logged(c.logged));
   }
   // Unlike the snapshot notification, this call insists on a completion and rejects a request
   // without one.
   EXPECT_EQ(Code(DiskLib_PrepareChild(h, &p, nullptr, nullptr, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_INVAL);
   // Nothing was copied by a store: nothing to finish, nothing changes.
   EXPECT_EQ(Code(DiskLib_FinalizeCopiedChild(h, 0, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_SUCCESS);
   EXPECT_EQ(Code(DiskLib_FinalizeCopiedChild(nullptr, 0, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(Files(), before);
}

TEST_F(DiskLibRevertTest, EachLinkAnswersItsOwnCreateType)
{
   DiskHandle h = Open("c.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(h, nullptr);
   // Starts as unknown, so the first check proves that the call filled it in.
   DiskLibCreateType t = DISKLIB_CREATETYPE_UNKNOWN;
   EXPECT_EQ(DiskLib_GetDiskCreateTypeAtOffset(h, 0, &t), 0u);
   EXPECT_EQ(t, DISKLIB_CREATETYPE_2GB_SPARSE);
   EXPECT_EQ(DiskLib_GetDiskCreateTypeAtOffset(h, 1, &t), 0u);
   EXPECT_EQ(t, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE);
   // Offset 0 is the opened child and 1 its parent. The chain ends there, so 2 is out of range.
   EXPECT_EQ(Code(DiskLib_GetDiskCreateTypeAtOffset(h, 2, &t)), (uint32_t)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskLibRevertTest, ImportsNeedAnObjectStoreAndMakeNothingWithoutOne)
{
   filetest::WriteAll(Path("object"), std::string(8 * 512, 'o'));
   // Taken after the object is written, so the object counts as part of the state that must not
   // change.
   std::map<std::string, std::string> before = Files();
   for (uint32_t objType : {0u, (uint32_t)OBJLIB_TYPE_FILE}) {
      SCOPED_TRACE(objType);
      // Only the fact of a failure is checked, not which code it has.
      EXPECT_NE(Code(DiskLib_ImportUnmanagedObject(Path("i.tqdk").c_str(), objType, "object")),
                0u);
      EXPECT_EQ(Files(), before);
   }
   EXPECT_TRUE(Logged("DiskLib_ImportUnmanagedObject: Failed to generate object URI"));
   EXPECT_EQ(Code(DiskLib_ImportUnmanagedObject(nullptr, 1, "object")),
             (uint32_t)DISKLIBERR_INVAL);
}

TEST_F(DiskLibRevertTest, TheNativeCapabilityIsAKovasExtentsOwnBit)
{
   // The bit in question has the value 4: clearing it turns 7 into 3, and setting it turns 1 into
   // 5. A file extent succeeds with its key untouched. A Kovas extent without the key fails, and
   // no key is created for it.
   struct Case {
      uint32_t objType;
      const char *caps;   /* NULL: no key */
      bool enable;
      const char *after;
      bool succeeds;
   } cases[] = {
      {OBJLIB_TYPE_FILE, "7", false, "7", true},
      {OBJLIB_TYPE_KOVAS, nullptr, true, nullptr, false},
      /* Written either way; the push fails here, where no Kovas object is. */
      {OBJLIB_TYPE_KOVAS, "7", false, "3", false},
      {OBJLIB_TYPE_KOVAS, "1", true, "5", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.after != nullptr ? c.after : "none");
      DDB *keys = DDB_Create();
      if (c.caps != nullptr) {
         // Left out when caps is null, so that a missing key is tested rather than an empty one.
         DDB_Set(keys, "kovas.EACapabilities", "%s", c.caps);
      }
      /* A record as an object store would hand it out. */
      ObjLibExtParams *params = static_cast<ObjLibExtParams *>(calloc(1, sizeof *params));
      params->objType = c.objType;
      params->objClass = OBJLIB_OBJCLASS_VDISK;
      params->backendKeys = keys;
      DiskLibError err =
         DiskLibSetNativeCapability("d.tqdk", Path("extent").c_str(), params, c.enable);
      EXPECT_EQ(DISKLIB_SUCCEEDED(err), c.succeeds);
      // Read back even when the call failed, because the key may have been updated before the
      // failure. The value is a heap string, or null without the key, which both EXPECT_STREQ and
      // free accept.
      char *value = DDB_Get(params->backendKeys, "kovas.EACapabilities");
      EXPECT_STREQ(value, c.after);
      free(value);
      ObjLib_FreeExtParams(&params);
   }
   EXPECT_TRUE(Logged("Take away the ability to create native snapshots for"));
}

}  // namespace
