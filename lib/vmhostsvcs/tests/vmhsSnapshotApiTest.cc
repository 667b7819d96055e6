/*
 * The snapshot commands of a VM a client of the Tarn API has open: the
 * removal, the information change and the most-recently-used list go to
 * the API's handle and end when its job does; a snapshot's images come
 * through the handle; the clone goes through the API's clone call.  The
 * API here is a recording stand-in whose jobs end when the test says so,
 * on a thread of their own as the API's poll thread would.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot/snapshot.h"
#include "testsupport/testFiles.h"
#include "vmhostsvcs/tests/vmhsTestUtil.h"

namespace {

using vmhstest::Get;
using vmhstest::Has;
using vmhstest::WaitFor;

constexpr uint32_t kVmHandle = 7;
constexpr uint32_t kSnapshotHandle = 9;
constexpr uint32_t kJob = 100;

/* What the stand-in API was asked, and how it answers. */
struct FakeApi {
   std::mutex m;
   std::string cfgPath;
   int refs = 0;                    /* references handed out, not yet released */
   bool snapshotFound = true;
   bool jobReadable = true;
   uint64_t jobError = 0;
   std::vector<uint32_t> uids;
   int32_t options = -1;
   std::string name = "<none>";
   std::string description;
   int32_t clientFlags = -1;
   uint32_t mruUid = 0;
   uint32_t mruMaximum = 0;
   bool cloneCalled = false;
   VMHSTarnJobProc proc = nullptr;
   void *data = nullptr;
   bool jobReleased = false;

   bool Pending()
   {
      std::lock_guard<std::mutex> l(m);
      return proc != nullptr;
   }
   /* Ends the pending job, after a progress event its procedure ignores. */
   void Complete()
   {
      VMHSTarnJobProc p;
      void *d;
      {
         std::lock_guard<std::mutex> l(m);
         p = proc;
         d = data;
         proc = nullptr;
      }
      std::thread poll([&] {
         p(kJob, 3, 0, d);
         p(kJob, 2, 0, d);
      });
      poll.join();
   }
};

FakeApi *gApi = nullptr;

uint32_t StartJob(VMHSTarnJobProc proc, void *data)
{
   std::lock_guard<std::mutex> l(gApi->m);
   gApi->proc = proc;
   gApi->data = data;
   return kJob;
}

const VMHSTarnOps kFakeOps = {
   [](const char *cfgPath) -> uint32_t {
      std::lock_guard<std::mutex> l(gApi->m);
      if (gApi->cfgPath != cfgPath) {
         return 0;
      }
      gApi->refs++;
      return kVmHandle;
   },
   [](uint32_t) {
      std::lock_guard<std::mutex> l(gApi->m);
      gApi->refs++;
   },
   [](uint32_t handle) {
      std::lock_guard<std::mutex> l(gApi->m);
      if (handle == kJob) {
         gApi->jobReleased = true;
      } else {
         gApi->refs--;
      }
   },
   [](uint32_t, uint64_t *error) {
      *error = gApi->jobError;
      return gApi->jobReadable;
   },
   [](uint64_t) -> const char * { return "The stand-in failed"; },
   [](uint32_t, const uint32_t *uids, uint32_t count, int32_t options, VMHSTarnJobProc proc,
      void *data) {
      gApi->uids.assign(uids, uids + count);
      gApi->options = options;
      return StartJob(proc, data);
   },
   [](uint32_t, const char *name, const char *description, bool, int32_t flags, int32_t,
      const uint32_t *, VMHSTarnJobProc proc, void *data) {
      gApi->name = name != nullptr ? name : "<none>";
      gApi->description = description != nullptr ? description : "<none>";
      gApi->clientFlags = flags;
      return StartJob(proc, data);
   },
   [](uint32_t, uint32_t uid, uint32_t maximum, VMHSTarnJobProc proc, void *data) {
      gApi->mruUid = uid;
      gApi->mruMaximum = maximum;
      return StartJob(proc, data);
   },
   [](uint32_t, uint32_t, uint32_t *snapshot) -> uint64_t {
      std::lock_guard<std::mutex> l(gApi->m);
      if (!gApi->snapshotFound) {
         *snapshot = 0;
         return 13003;
      }
      gApi->refs++;
      *snapshot = kSnapshotHandle;
      return 0;
   },
   [](uint32_t, SnapshotScreenshotList *list) -> uint64_t {
      list->entries = static_cast<SnapshotScreenshot *>(calloc(1, sizeof(SnapshotScreenshot)));
      list->count = 1;
      list->entries[0].image = static_cast<uint8_t *>(malloc(3));
      memcpy(list->entries[0].image, "img", 3);
      list->entries[0].imageLength = 3;
      list->entries[0].displayId = 2;
      list->entries[0].positionX = 640;
      return 0;
   },
   /* The snapshot library's part succeeds; the VM's own files are not
    * copied. */
   [](const char *, KeyLocatorState *, int32_t, bool, const char *, const char *,
      VMHSTarnProgressFn, void *, SnapshotError *se) -> uint64_t {
      gApi->cloneCalled = true;
      *se = SnapshotError{0, 0};
      return 1;
   },
};

class VmhsSnapshotApiTest : public vmhstest::VmTest {
protected:
   void SetUp() override
   {
      VmTest::SetUp();
      gApi = &api_;
      saved_ = VMHS_SetTarnOps(&kFakeOps);
   }
   void TearDown() override
   {
      VMHS_SetTarnOps(saved_);
      gApi = nullptr;
      VmTest::TearDown();
   }

   /* A managed VM with two snapshots, which the API "has open". */
   void ManageOpenVm()
   {
      Manage();
      api_.cfgPath = cfg_;
      /* The stand-in has no snapshots: the files are taken offline. */
      for (const char *name : {"s1", "s2"}) {
         ASSERT_EQ(Outcome(Command("createSnapshot", {{"displayName", name}})), "done");
      }
   }

   /* The tree says the VM runs (no VM process is needed for the API road). */
   void MarkRunning()
   {
      ASSERT_EQ(Vmdb_Set(client_, (vmPath_ + "tqx/execState/val").c_str(), "poweredOn"), 0);
   }

   void AddElement(const std::string &array, const std::map<std::string, int> &fields)
   {
      char rel[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_SetCurrentPath(client_, "/"), 0);
      ASSERT_EQ(Vmdb_NewArrayIndex(client_, array.c_str(), rel), 0);
      std::string element = "/" + std::string(rel);
      if (element.back() != '/') {
         element += "/";
      }
      for (const auto &f : fields) {
         ASSERT_EQ(Vmdb_SetInt(client_, (element + f.first).c_str(), f.second), 0);
      }
   }

   /* Neither done nor failed yet. */
   bool Open(const std::string &entry)
   {
      std::string status = Get(client_, entry + "status");
      return status != "done" && status != "error";
   }

   std::string FirstElement(const std::string &array)
   {
      char child[VMDB_PATH_SIZE];
      Vmdb_SetCurrentPath(client_, "/");
      if (Vmdb_GetNextSibling(client_, array.c_str(), child) != 0) {
         return "";
      }
      std::string at = child[0] == '/' ? child : std::string("/") + child;
      return at.back() == '/' ? at : at + "/";
   }

   FakeApi api_;
   const VMHSTarnOps *saved_ = nullptr;
};

TEST_F(VmhsSnapshotApiTest, ARemovalOfARunningVmEndsWithItsJob)
{
   ManageOpenVm();
   MarkRunning();
   const struct {
      bool readable;
      uint64_t error;
      std::string outcome;
   } cases[] = {
      {true, 0, "done"},
      /* Already gone counts as removed. */
      {true, 13003, "done"},
      {true, 3006,
       "error -44 Error deleting: \nThe stand-in failed."},
      {false, 0, "error -44 Error deleting: \nThe stand-in failed."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.outcome + " " + std::to_string(c.error));
      api_.jobReadable = c.readable;
      api_.jobError = c.error;
      api_.jobReleased = false;
      std::string cmd = Command("removeSnapshot", {}, [&](const std::string &op) {
         AddElement(op + "in/list/#", {{"snapshotUID", 2}});
         AddElement(op + "in/list/#", {{"snapshotUID", 1}});
      });
      ASSERT_TRUE(WaitFor([&] { return api_.Pending(); }));
      EXPECT_TRUE(Open(cmd));
      api_.Complete();
      EXPECT_EQ(Outcome(cmd), c.outcome);
      EXPECT_EQ(api_.uids, (std::vector<uint32_t>{2, 1}));
      EXPECT_EQ(api_.options, 2);
      EXPECT_TRUE(api_.jobReleased);
      EXPECT_EQ(api_.refs, 0);
   }
   /* The files were left to the API. */
   EXPECT_TRUE(testsupport::Exists(cfg_.substr(0, cfg_.rfind('/')) + "/a-Snapshot2.tqsn"));
   uint32_t busy = 1;
   EXPECT_GE(Vmdb_GetNumChildren(client_, (vmPath_ + "vmhsBusy/#").c_str(), &busy), 0);
   EXPECT_EQ(busy, 0u);
}

TEST_F(VmhsSnapshotApiTest, ASecondCommandWhileOneIsPendingIsRefused)
{
   ManageOpenVm();
   std::string change = Command("snapshotSetInfo", {{"snapshotUID", "1"}, {"clientFlags", "3"}});
   ASSERT_TRUE(WaitFor([&] { return api_.Pending(); }));
   EXPECT_EQ(Outcome(Command("createSnapshot", {{"displayName", "s3"}})),
             "error -44 An operation is already in progress.\n");
   EXPECT_TRUE(Open(change));
   api_.Complete();
   EXPECT_EQ(Outcome(change), "done");
   /* No name given: the snapshot keeps its own. */
   EXPECT_EQ(api_.name, "<none>");
   EXPECT_EQ(api_.description, "");
   EXPECT_EQ(api_.clientFlags, 3);
   EXPECT_EQ(api_.refs, 0);

   /* A snapshot the API does not know is changed in the files. */
   api_.snapshotFound = false;
   EXPECT_EQ(Outcome(Command("snapshotSetInfo", {{"snapshotUID", "2"}, {"displayName", "x"}})),
             "done");
   std::string db = testsupport::ReadAll(cfg_.substr(0, cfg_.rfind('/')) + "/a.tqsd");
   EXPECT_NE(db.find("\"x\""), std::string::npos) << db;
   EXPECT_EQ(api_.refs, 0);
}

TEST_F(VmhsSnapshotApiTest, TheListAndTheImagesGoThroughTheHandle)
{
   ManageOpenVm();
   std::string cmd = Command("snapshotSetMRU", {{"maxItems", "3"}}, [&](const std::string &op) {
      AddElement(op + "in/item/#", {{"index", 0}, {"snapshotUID", 2}});
   });
   ASSERT_TRUE(WaitFor([&] { return api_.Pending(); }));
   EXPECT_EQ(api_.mruUid, 2u);
   EXPECT_EQ(api_.mruMaximum, 3u);
   api_.jobError = 3006;
   api_.Complete();
   EXPECT_EQ(Outcome(cmd), "error -44 Error setting MRU: \nThe stand-in failed.");
   EXPECT_EQ(api_.refs, 0);

   cmd = Command("getScreenshot", {{"type", "snapshot"}, {"type/snapshot/snapshotUID", "1"}});
   EXPECT_EQ(Outcome(cmd), "done");
   std::string image = FirstElement(cmd + "op/getScreenshot/out/#");
   ASSERT_FALSE(image.empty());
   EXPECT_TRUE(Has(client_, image + "screenshotData")) << image;
   EXPECT_EQ(Get(client_, image + "displayID"), "2");
   EXPECT_EQ(Get(client_, image + "positionX"), "640");
   api_.snapshotFound = false;
   cmd = Command("getScreenshot", {{"type", "snapshot"}, {"type/snapshot/snapshotUID", "1"}});
   EXPECT_EQ(Outcome(cmd).substr(0, 9), "error -55");
   EXPECT_EQ(api_.refs, 0);
}

TEST_F(VmhsSnapshotApiTest, ACloneWhoseFilesWereNotCopiedFailsAndLeavesNoDirectory)
{
   /* The API installed its own table when it was loaded. */
   ASSERT_NE(saved_, nullptr);
   EXPECT_NE(saved_->cloneObsolete, nullptr);
   ManageOpenVm();
   std::string vms = cfg_.substr(0, cfg_.rfind('/'));
   vms = vms.substr(0, vms.rfind('/'));
   std::string cmd = Command("snapshotClone", {{"newCfgFilename", vms + "/c/c.tqx"},
                                               {"snapshotUID", "1"}});
   std::string outcome = Outcome(cmd);
   EXPECT_TRUE(api_.cloneCalled);
   SnapshotError notCopied{18, 0};
   EXPECT_EQ(outcome, std::string("error -44 Cloning failed: \n") +
                         Snapshot_Err2String(notCopied))
      << outcome;
   EXPECT_FALSE(testsupport::Exists(vms + "/c"));
   /* An empty directory of the client's own stays. */
   ASSERT_EQ(mkdir((vms + "/mine").c_str(), 0755), 0);
   cmd = Command("snapshotClone", {{"newCfgFilename", vms + "/mine/m.tqx"}, {"snapshotUID", "1"}});
   EXPECT_EQ(Outcome(cmd).substr(0, 9), "error -44");
   EXPECT_TRUE(testsupport::Exists(vms + "/mine"));
   uint32_t busy = 1;
   EXPECT_GE(Vmdb_GetNumChildren(client_, (vmPath_ + "vmhsBusy/#").c_str(), &busy), 0);
   EXPECT_EQ(busy, 0u);
}

}  // namespace
