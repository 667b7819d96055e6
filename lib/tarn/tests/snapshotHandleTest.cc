// Snapshot handles of a powered-off VM: the tree a(1) -> b(2) -> c(3),
// then c(4) under a and "x/y"(5) under that, made with the snapshot
// library; the look-ups by name and by path of names, the roots, the
// current snapshot, the walks over children and parents, the properties,
// the most-recently-used list, a remove through a job and clones of a
// snapshot handle.
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include <gtest/gtest.h>

#include "tarn/snapshot/tarnClone.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "text/msgList.h"
#include "snapshot/snapshot.h"
#include "tarnHostSetup.h"
#include "testsupport/testFiles.h"

namespace {

class SnapshotHandles : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      tarntest::UsePrivateDirs(dir_, {"home", "tmp", "root", "vms"});
      Snapshot_Init(false);
      config_ = Path("vms/a.tqx");
      tarntest::WriteSmallVM(config_);
      Take("a", "first");
      Take("b", "");
      Take("c", "");
      Revert(1);
      Take("c", "");
      Take("x/y", "");
      ASSERT_EQ(tarntest::ConnectLocalHost(&host_), TARN_OK);
      ASSERT_EQ(tarntest::OpenVM(host_, config_, &vm_), TARN_OK);
   }

   void TearDown() override
   {
      Tarn_ReleaseHandle(vm_);
      TarnHost_Disconnect(host_);
      Snapshot_Exit();
      TempDirTest::TearDown();
   }

   void Take(const char *name, const char *description)
   {
      int32_t uid = 0;
      ASSERT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, name, description, 0, 0, nullptr,
                              0, nullptr, nullptr, &uid, nullptr)
                   .code,
                SNAPSHOT_SUCCESS);
   }

   void Revert(int32_t uid)
   {
      int32_t type = 0;
      MsgList *messages = nullptr;
      ASSERT_EQ(Snapshot_Revert(config_.c_str(), nullptr, nullptr, uid, 0, nullptr, nullptr,
                                &type, &messages)
                   .code,
                SNAPSHOT_SUCCESS);
      MsgList_Free(messages);
   }

   /* The uid of the handle the look-up gives (released), or the error's
    * code negated. */
   template <typename LookUp>
   int32_t Uid(LookUp lookUp)
   {
      TarnHandle snapshot = 0;
      TarnError err = lookUp(&snapshot);
      if (err != TARN_OK) {
         EXPECT_EQ(snapshot, 0u);
         return -(int32_t)TARN_ERROR_CODE(err);
      }
      int32_t uid = 0;
      EXPECT_EQ(Tarn_GetProperties(snapshot, TARN_PROPERTY_SNAPSHOT_UID, &uid, 0), TARN_OK);
      Tarn_ReleaseHandle(snapshot);
      return uid;
   }

   int32_t Named(const char *name)
   {
      return Uid([&](TarnHandle *s) { return TarnVM_GetNamedSnapshot(vm_, name, s); });
   }

   TarnHandle host_ = 0;
   TarnHandle vm_ = 0;
   std::string config_;
   tarntest::SavedHome savedHome_;
};

TEST_F(SnapshotHandles, NamesAndPathsOfNames)
{
   const struct {
      const char *name;
      int32_t uid;
   } kCases[] = {
      {"A", 1},
      {"b", 2},
      {"c", -TARN_E_SNAPSHOT_NONUNIQUE_NAME},
      {"a/b/c", 3},
      {"//a//B\\c", 3},
      {"a\\c", 4},
      {"/a/c/", 4},
      {"x/y", 5},
      {"a/c/x/y", -TARN_E_SNAPSHOT_NOTFOUND},
      {"a/d", -TARN_E_SNAPSHOT_NOTFOUND},
      {"", -TARN_E_SNAPSHOT_NOTFOUND},
      {"/\\/", -TARN_E_SNAPSHOT_NOTFOUND},
   };
   for (const auto &c : kCases) {
      EXPECT_EQ(Named(c.name), c.uid) << c.name;
   }
   TarnHandle s = 7;
   EXPECT_EQ(TarnVM_GetNamedSnapshot(vm_, nullptr, &s), TARN_E_INVALID_ARG);
   EXPECT_EQ(s, 0u);
   EXPECT_EQ(TarnVM_GetNamedSnapshot(vm_, "a\xff", &s), TARN_E_INVALID_UTF8_STRING);
   EXPECT_EQ(TarnVM_GetNamedSnapshot(0, "a", &s), TARN_E_INVALID_ARG);
}

TEST_F(SnapshotHandles, CacheModeThreeKeepsTheTreeWhileTheDatabaseIsUnchanged)
{
   ASSERT_EQ(Tarn_SetProperties(vm_, TARN_PROPERTY_VM_USE_SNAPSHOT_CACHE, 3, 0), TARN_OK);
   EXPECT_EQ(Named("x/y"), 5);
   /* A snapshot taken behind the API's back, its database's time put back:
    * the cached tree stands. */
   std::string db = Path("vms/a.tqsd");
   struct stat before;
   ASSERT_EQ(stat(db.c_str(), &before), 0);
   Take("z", "");
   struct utimbuf times = {before.st_atime, before.st_mtime};
   ASSERT_EQ(utime(db.c_str(), &times), 0);
   EXPECT_EQ(Named("z"), -TARN_E_SNAPSHOT_NOTFOUND);
   /* A new time: read again. */
   times.modtime += 10;
   ASSERT_EQ(utime(db.c_str(), &times), 0);
   EXPECT_EQ(Named("z"), 6);
}

TEST_F(SnapshotHandles, TreeWalksAndProperties)
{
   int32_t roots = 0;
   ASSERT_EQ(TarnVM_GetNumRootSnapshots(vm_, &roots), TARN_OK);
   EXPECT_EQ(roots, 1);
   TarnHandle root = 0;
   ASSERT_EQ(TarnVM_GetRootSnapshot(vm_, 0, &root), TARN_OK);
   TarnHandle again = 0;
   EXPECT_EQ(TarnVM_GetSnapshotByUid(vm_, 1, &again), TARN_OK);
   EXPECT_EQ(again, root);   /* one handle per VM and uid */
   Tarn_ReleaseHandle(again);
   TarnHandle none = 7;
   EXPECT_EQ(TarnVM_GetRootSnapshot(vm_, 1, &none), TARN_E_SNAPSHOT_NOTFOUND);
   EXPECT_EQ(TarnVM_GetRootSnapshot(vm_, -1, &none), TARN_E_INVALID_ARG);
   EXPECT_EQ(none, 0u);

   char *name = nullptr;
   char *description = nullptr;
   int32_t parent = 0, state = 0;
   bool current = true;
   ASSERT_EQ(Tarn_GetProperties(root, TARN_PROPERTY_SNAPSHOT_DISPLAYNAME, &name,
                                TARN_PROPERTY_SNAPSHOT_DESCRIPTION, &description,
                                TARN_PROPERTY_SNAPSHOT_PARENT_UID, &parent,
                                TARN_PROPERTY_SNAPSHOT_POWERSTATE, &state,
                                TARN_PROPERTY_SNAPSHOT_IS_CURRENT, &current, 0),
             TARN_OK);
   EXPECT_STREQ(name, "a");
   EXPECT_STREQ(description, "first");
   EXPECT_EQ(parent, -1);
   EXPECT_EQ(state, TARN_POWERSTATE_POWERED_OFF);
   EXPECT_FALSE(current);
   free(name);
   free(description);

   int32_t children = 0;
   ASSERT_EQ(TarnSnapshot_GetNumChildren(root, &children), TARN_OK);
   EXPECT_EQ(children, 2);
   EXPECT_EQ(Uid([&](TarnHandle *h) { return TarnSnapshot_GetChild(root, 1, h); }), 4);
   EXPECT_EQ(Uid([&](TarnHandle *h) { return TarnSnapshot_GetChild(root, 2, h); }),
             -TARN_E_SNAPSHOT_NOTFOUND);
   TarnHandle up = 7;
   EXPECT_EQ(TarnSnapshot_GetParent(root, &up), TARN_OK);
   EXPECT_EQ(up, 0u);
   Tarn_ReleaseHandle(root);

   TarnHandle c = 0;
   ASSERT_EQ(TarnVM_GetNamedSnapshot(vm_, "a/b/c", &c), TARN_OK);
   EXPECT_EQ(Uid([&](TarnHandle *h) { return TarnSnapshot_GetParent(c, h); }), 2);
   Tarn_ReleaseHandle(c);
   EXPECT_EQ(Uid([&](TarnHandle *h) { return TarnVM_GetCurrentSnapshot(vm_, h); }), 5);
}

TEST_F(SnapshotHandles, MostRecentListAndRemoveThroughJobs)
{
   for (uint32_t uid : {3u, 2u, 3u}) {
      TarnHandle job = TarnVM_SetMostRecentSnapshotUID(vm_, uid, 4, nullptr, nullptr);
      ASSERT_NE(job, 0u);
      EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
   }
   std::string db = testsupport::ReadAll(Path("vms/a.tqsd"));
   EXPECT_NE(db.find("snapshot.mru0.uid = \"3\"\nsnapshot.mru1.uid = \"2\"\n"), std::string::npos)
      << db;

   TarnHandle s = 0;
   ASSERT_EQ(TarnVM_GetNamedSnapshot(vm_, "x/y", &s), TARN_OK);
   TarnHandle job = TarnVM_RemoveSnapshot(vm_, s, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_TRUE(CastwellIsHandleDeleted(s));
   Tarn_ReleaseHandle(s);
   EXPECT_EQ(Named("x/y"), -TARN_E_SNAPSHOT_NOTFOUND);
   EXPECT_EQ(testsupport::Exists(Path("vms/a-Snapshot5.tqsn")), false);

   /* A handle of no snapshot: the remove and the revert fail at once. */
   job = TarnVM_RemoveSnapshot(vm_, 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_SNAPSHOT_NOTFOUND);
   Tarn_ReleaseHandle(job);
   job = TarnVMRevertToSnapshotImpl(vm_, 0, 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_SNAPSHOT_NOTFOUND);
   Tarn_ReleaseHandle(job);
}

TEST_F(SnapshotHandles, InformationAndScreenImageThroughJobs)
{
   TarnHandle b = 0;
   ASSERT_EQ(TarnVM_GetNamedSnapshot(vm_, "a/b", &b), TARN_OK);
   TarnHandle job = TarnSnapshot_InternalOnlyChangePropertiesAsync(b, "bee", nullptr, true, 9, 0,
                                                                  nullptr, nullptr, nullptr);
   ASSERT_NE(job, 0u);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   char *name = nullptr;
   int32_t flags = 0;
   ASSERT_EQ(Tarn_GetProperties(b, TARN_PROPERTY_SNAPSHOT_DISPLAYNAME, &name,
                                TARN_PROPERTY_SNAPSHOT_CLIENT_FLAGS, &flags, 0),
             TARN_OK);
   EXPECT_STREQ(name, "bee");
   EXPECT_EQ(flags, 9);
   free(name);
   EXPECT_EQ(Named("a/bee/c"), 3);

   job = TarnSnapshot_InternalOnlyChangePropertiesAsync(b, "\xc3", nullptr, false, 0, 0, nullptr,
                                                        nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_INVALID_UTF8_STRING);
   Tarn_ReleaseHandle(job);

   /* Taken powered off: no memory state, so an empty image. */
   job = TarnSnapshot_GetScreenshot(b, nullptr, nullptr);
   int32_t size = -1;
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_SCREEN_IMAGE_SIZE, &size, 0), TARN_OK);
   EXPECT_EQ(size, 0);
   Tarn_ReleaseHandle(job);
   Tarn_ReleaseHandle(b);
}

TEST_F(SnapshotHandles, ClonesTakeOnlyTheVmsOwnSnapshots)
{
   /* Another VM's handle is refused before anything is written. */
   std::string other = Path("vms/o.tqx");
   testsupport::WriteAll(other, "config.version = \"8\"\nvirtualHW.version = \"19\"\n");
   TarnHandle job = TarnVM_OpenEx(host_, other.c_str(), 0, nullptr, 0, nullptr, 0, nullptr,
                                  nullptr);
   TarnHandle o = 0;
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &o, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   TarnHandle s = 0;
   ASSERT_EQ(TarnVM_GetNamedSnapshot(vm_, "a/b", &s), TARN_OK);
   std::string dest = Path("vms/c/c.tqx");
   job = TarnVM_Clone(o, s, TARN_CLONETYPE_FULL, dest.c_str(), 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_E_SNAPSHOT_NOTFOUND);
   Tarn_ReleaseHandle(job);
   EXPECT_FALSE(testsupport::Exists(Path("vms/c")));

   /* Its own VM clones it, and the result is the opened clone. */
   job = TarnVM_Clone(vm_, s, TARN_CLONETYPE_FULL, dest.c_str(), 0, 0, nullptr, nullptr);
   TarnHandle clone = 0;
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &clone, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_NE(clone, 0u);
   char *name = nullptr;
   EXPECT_EQ(Tarn_GetProperties(clone, TARN_PROPERTY_VM_NAME, &name, 0), TARN_OK);
   EXPECT_STREQ(name, "Clone of A");
   free(name);
   Tarn_ReleaseHandle(clone);
   Tarn_ReleaseHandle(s);
   Tarn_ReleaseHandle(o);

   /* The older entry takes the uid and leaves the clone unopened. */
   std::string linked = Path("vms/l/l.tqx");
   ASSERT_EQ(mkdir(Path("vms/l").c_str(), 0700), 0);
   job = TarnVM_CreateLinkedClone(vm_, 2, 0, nullptr, linked.c_str(), "L", nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_NE(testsupport::ReadAll(linked).find("displayName = \"L\""), std::string::npos);
}

/* Only a linked clone may replace files standing at its destination: a
 * full clone told to is refused as not supported and leaves the file in
 * the way as it was; a linked one replaces it. */
TEST_F(SnapshotHandles, OnlyALinkedCloneReplacesItsTarget)
{
   TarnHandle s = 0;
   ASSERT_EQ(TarnVM_GetNamedSnapshot(vm_, "a/b", &s), TARN_OK);
   ASSERT_EQ(mkdir(Path("vms/r").c_str(), 0700), 0);
   std::string dest = Path("vms/r/r.tqx");
   testsupport::WriteAll(dest, "in the way\n");
   struct Row {
      int32_t type;
      TarnError expected;
   } rows[] = {
      {TARN_CLONETYPE_FULL, TARN_E_NOT_SUPPORTED},
      {TARN_CLONETYPE_LINKED, TARN_OK},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.type);
      TarnHandle job = TarnVM_Clone(vm_, s, row.type, dest.c_str(), TARN_CLONE_OPTION_REPLACE,
                                    0, nullptr, nullptr);
      TarnHandle clone = 0;
      EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &clone, 0), row.expected);
      Tarn_ReleaseHandle(job);
      if (row.expected != TARN_OK) {
         EXPECT_EQ(clone, 0u);
         EXPECT_EQ(testsupport::ReadAll(dest), "in the way\n");
      } else {
         EXPECT_NE(clone, 0u);
         EXPECT_NE(testsupport::ReadAll(dest).find("displayName = \"Clone of A\""),
                   std::string::npos);
         Tarn_ReleaseHandle(clone);
      }
   }
   Tarn_ReleaseHandle(s);
}

}  // namespace
