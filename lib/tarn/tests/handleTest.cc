/*
 * The handle table: ids and generations, lookups by expected type, the
 * deferred final release, and paths.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tarn/host/tarnHost.h"
#include "tarn/tests/tarnTestUtil.h"

namespace {

constexpr uint32_t Id(uint32_t index, uint32_t generation)
{
   return index | (generation << 20);
}

TarnHandle Allocate(uint32_t type, CastwellHandleState **state = nullptr)
{
   CastwellHandleState *s = CastwellAllocateHandle(type, nullptr, nullptr, nullptr);
   EXPECT_NE(s, nullptr);
   if (state != nullptr) {
      *state = s;
   }
   return s != nullptr ? s->id.load() : 0;
}

/* The tests release handles and run the final releases themselves. */
class TarnHandles : public ::testing::Test {
protected:
   tarntest::WithoutWorker worker_;
};

TEST_F(TarnHandles, IdsCarryTheGenerationOfTheirSlot)
{
   if (!tarntest::Init()) {
      GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";
   }
   Tarn_SetDebugLevels(1, 0, false);
   logtest::Capture log("tarn");
   tarntest::Attach(log);

   TarnHandle first = Allocate(TARN_HANDLETYPE_VM);
   EXPECT_EQ(first, 1048639u);
   EXPECT_EQ(first, Id(63, 1));
   tarntest::ReleaseAndDrain(first);
   EXPECT_EQ(CastwellSDKGetHandleState(first, 0, nullptr), nullptr);
   EXPECT_TRUE(tarntest::Logged(log, "Tried to open a deleted handle. handleId = 1048639"));
   EXPECT_EQ(Tarn_GetHandleType(first), 0u);

   TarnHandle second = Allocate(TARN_HANDLETYPE_JOB);
   EXPECT_EQ(second, Id(63, 2));
   log.lines.clear();
   EXPECT_EQ(CastwellSDKGetHandleState(first, 0, nullptr), nullptr);
   EXPECT_TRUE(tarntest::Logged(log, "handle mismatch in use, paramId=1048639, objectId=2097215"));
   EXPECT_TRUE(tarntest::Logged(log, "paramGenNo=1, objectGenNo=2, index=63"));
   tarntest::ReleaseAndDrain(second);
   log.lines.clear();
   EXPECT_EQ(CastwellSDKGetHandleState(first, 0, nullptr), nullptr);
   EXPECT_TRUE(tarntest::Logged(log, "handle mismatch destroyed, paramId=1048639"));

   // Allocations 3 to 16 of the slot: the 16th has generation 0.
   TarnHandle h = 0;
   for (uint32_t n = 3; n <= 16; n++) {
      h = Allocate(TARN_HANDLETYPE_JOB);
      EXPECT_EQ(h, Id(63, n & 0xf));
      if (n < 16) {
         tarntest::ReleaseAndDrain(h);
      }
   }
   EXPECT_EQ(h, 63u);
   // The first block hands out 62 next, then the second block its highest.
   std::vector<TarnHandle> more;
   for (int i = 0; i < 63; i++) {
      more.push_back(Allocate(TARN_HANDLETYPE_JOB));
   }
   EXPECT_EQ(more[0], Id(62, 1));
   EXPECT_EQ(more[61], Id(1, 1));
   EXPECT_EQ(more[62], Id(127, 1));
   for (TarnHandle m : more) {
      Tarn_ReleaseHandle(m);
   }
   tarntest::ReleaseAndDrain(h);
   EXPECT_EQ(CastwellGetLiveHandleCount(), 0u);
}

TEST_F(TarnHandles, LookupsFollowTheExpectedType)
{
   tarntest::Init();
   Tarn_SetDebugLevels(1, 0, false);
   logtest::Capture log("tarn");
   tarntest::Attach(log);
   TarnHandle job = Allocate(TARN_HANDLETYPE_JOB);
   struct Case {
      bool zombie;
      TarnHandle handle;
      uint32_t expected;
      bool found;
      const char *line;
   };
   const Case cases[] = {
      {false, job, TARN_HANDLETYPE_VM, false, "Tried to open a handle with the wrong type. Expected 3, actual = 6"},
      {false, job, 0, true, nullptr},
      {false, job, TARN_HANDLETYPE_ANY, true, nullptr},
      {false, job, TARN_HANDLETYPE_JOB, true, nullptr},
      {false, job | (1u << 24), 0, false, "Invalid handle id."},
      {false, 0, 0, false, "Invalid handle id. handleId = 0"},
      {true, job, TARN_HANDLETYPE_JOB, false, "Tried to open a zombie handle."},
      {true, job, 0, false, "Tried to open a zombie handle."},
      {true, job, TARN_HANDLETYPE_ANY, true, nullptr},
      {true, job, TARN_HANDLETYPE_JOB | CASTWELL_HANDLE_ALLOW_DELETED, true, nullptr},
      {true, job, CASTWELL_HANDLE_ALLOW_DELETED, true, nullptr},
   };
   for (const Case &c : cases) {
      if (c.zombie) {
         CastwellMarkHandleDeleted(job);
      }
      log.lines.clear();
      CastwellHandleState *s = CastwellSDKGetHandleState(c.handle, c.expected, nullptr);
      EXPECT_EQ(s != nullptr, c.found) << c.handle << " as " << c.expected;
      if (c.line != nullptr) {
         EXPECT_TRUE(tarntest::Logged(log, c.line)) << c.line;
      }
   }
   EXPECT_TRUE(CastwellIsHandleDeleted(job));
   EXPECT_TRUE(CastwellIsValidHandle(job));
   EXPECT_EQ(Tarn_ReleaseHandleImpl(0, "f", 1), TARN_OK);
   EXPECT_EQ(Tarn_AddRefHandle(0), TARN_OK);
   tarntest::ReleaseAndDrain(job);
   log.lines.clear();
   EXPECT_EQ(Tarn_ReleaseHandleImpl(job, "caller.cc", 12), TARN_E_FAIL);
   EXPECT_TRUE(tarntest::Logged(log, "Releasing a recycled or destroyed handle="));
   EXPECT_EQ(Tarn_AddRefHandle(job), TARN_E_FAIL);
   EXPECT_TRUE(tarntest::Logged(log, "Add ref a destroyed/recycled handle="));
   EXPECT_EQ(CastwellGetHandleRefCount(job), 0);
}

TEST_F(TarnHandles, FinalReleaseWaitsForTheLockHolder)
{
   tarntest::Init();
   CastwellHandleState *s = nullptr;
   TarnHandle h = Allocate(TARN_HANDLETYPE_SNAPSHOT, &s);
   CastwellSDKLockHandleState(s);
   std::thread releaser([h] { Tarn_ReleaseHandle(h); });
   ASSERT_TRUE(tarntest::WaitFor([h] { return CastwellGetHandleRefCount(h) == 0; }));
   CastwellRunPendingFinalReleases();
   EXPECT_EQ(Tarn_GetHandleType(h), (uint32_t)TARN_HANDLETYPE_SNAPSHOT);
   CastwellSDKUnlockHandleState(s);
   releaser.join();
   CastwellRunPendingFinalReleases();
   EXPECT_EQ(Tarn_GetHandleType(h), 0u);
}

TEST_F(TarnHandles, ReleaseInsideTheLockFreesAtTheLastUnlock)
{
   tarntest::Init();
   CastwellHandleState *s = nullptr;
   TarnHandle h = Allocate(TARN_HANDLETYPE_JOB, &s);
   CastwellSDKLockHandleState(s);
   CastwellSDKLockHandleState(s);
   Tarn_ReleaseHandle(h);
   CastwellRunPendingFinalReleases();
   CastwellSDKUnlockHandleState(s);
   CastwellRunPendingFinalReleases();
   EXPECT_EQ(Tarn_GetHandleType(h), (uint32_t)TARN_HANDLETYPE_JOB);
   CastwellSDKUnlockHandleState(s);
   CastwellRunPendingFinalReleases();
   EXPECT_EQ(Tarn_GetHandleType(h), 0u);
}

// The last reference goes on one thread while another holds the handle's
// lock.  The wake hook frees on the queuing thread at once, so a dropper
// that touched the handle after the other had queued it would touch freed
// memory.  Even rounds unlock only once the reference is gone; odd rounds
// race the two freely.
TEST_F(TarnHandles, ALastReleaseRacingTheLastUnlockQueuesOnce)
{
   tarntest::Init();
   CastwellFinalReleaseWakeFn previous =
      CastwellSetFinalReleaseWakeHook([] { CastwellRunPendingFinalReleases(); });
   uint32_t live = CastwellGetLiveHandleCount();
   for (int round = 0; round < 200; round++) {
      CastwellHandleState *s = nullptr;
      TarnHandle h = Allocate(TARN_HANDLETYPE_JOB, &s);
      ASSERT_NE(s, nullptr);
      CastwellSDKLockHandleState(s);
      std::thread releaser([h] { Tarn_ReleaseHandle(h); });
      bool dropped =
         round % 2 != 0 || tarntest::WaitFor([h] { return CastwellGetHandleRefCount(h) == 0; });
      CastwellSDKUnlockHandleState(s);
      releaser.join();
      ASSERT_TRUE(dropped) << "round " << round;
      ASSERT_TRUE(tarntest::WaitFor([h] { return Tarn_GetHandleType(h) == 0u; }))
         << "round " << round;
   }
   EXPECT_TRUE(tarntest::WaitFor([live] { return CastwellGetLiveHandleCount() == live; }));
   CastwellSetFinalReleaseWakeHook(previous);
}

TEST_F(TarnHandles, AHandleOfAGoneHostIsStillReleased)
{
   tarntest::Init();
   CastwellHandleState *host = nullptr;
   TarnHandle hostId = Allocate(TARN_HANDLETYPE_HOST, &host);
   CastwellHandleState *vm = nullptr;
   TarnHandle vmId = Allocate(TARN_HANDLETYPE_VM, &vm);
   ASSERT_EQ(Tarn_AddRefHandle(hostId), TARN_OK);
   vm->hostHandle = hostId;
   CastwellMarkHandleDeleted(hostId);
   tarntest::ReleaseAndDrain(vmId);
   EXPECT_EQ(Tarn_GetHandleType(vmId), 0u);
   EXPECT_EQ(CastwellGetHandleRefCount(hostId), 1);
   tarntest::ReleaseAndDrain(hostId);
   EXPECT_EQ(Tarn_GetHandleType(hostId), 0u);
}

TEST_F(TarnHandles, ChildrenShareTheirParentsLock)
{
   tarntest::Init();
   CastwellHandleState *vm = nullptr;
   TarnHandle vmId = Allocate(TARN_HANDLETYPE_VM, &vm);
   TarnHandle deviceId = 0;
   CastwellHandleState *device =
      CastwellAllocateHandle(TARN_HANDLETYPE_VM_DEVICE, nullptr, vm, &deviceId);
   ASSERT_NE(device, nullptr);
   EXPECT_EQ(device->id, deviceId);
   EXPECT_EQ(device->lock, vm->lock);
   EXPECT_EQ(device->lock->users.load(), 2);
   EXPECT_EQ(device->flags & CASTWELL_HANDLE_OWNS_LOCK, 0u);
   EXPECT_NE(vm->flags & CASTWELL_HANDLE_OWNS_LOCK, 0u);
   EXPECT_EQ(vm->cachedStorageTypes, 0x30u);
   tarntest::ReleaseAndDrain(vmId);
   EXPECT_EQ(device->lock->users.load(), 1);
   tarntest::ReleaseAndDrain(deviceId);
   EXPECT_EQ(Tarn_GetHandleType(deviceId), 0u);
}

TEST_F(TarnHandles, PathSlashesAreNormalised)
{
   const struct {
      const char *in;
      const char *out;
   } cases[] = {
      {"/a//b/", "/a/b"}, {"a///b", "a//b"}, {"/", "/"}, {"", ""}, {"/vm/x", "/vm/x"},
   };
   for (const auto &c : cases) {
      std::string path = c.in;
      CastwellSDKNormalizePathSlashes(path.data());
      EXPECT_STREQ(path.c_str(), c.out) << c.in;
   }
}

TEST_F(TarnHandles, HandlesAreFoundByPath)
{
   tarntest::Init();
   CastwellHandleState *vm = nullptr;
   TarnHandle vmId = Allocate(TARN_HANDLETYPE_VM, &vm);
   vm->vmdbPath = strdup("/vm/#q/");
   vm->configPath = strdup("/nowhere/q.tqx");
   TarnHandle found = 0;
   EXPECT_TRUE(Tarn_GetExistingHandleForPathName(0, "/vm/#q/", CASTWELL_PATH_VMDB,
                                                 TARN_HANDLETYPE_VM, &found));
   EXPECT_EQ(found, vmId);
   EXPECT_EQ(CastwellGetHandleRefCount(vmId), 2);
   Tarn_ReleaseHandle(found);
   EXPECT_FALSE(Tarn_GetExistingHandleForPathName(0, "/vm/#q/", CASTWELL_PATH_VMDB,
                                                  TARN_HANDLETYPE_JOB, nullptr));
   EXPECT_TRUE(Tarn_GetExistingHandleForPathName(0, "/nowhere/q.tqx", CASTWELL_PATH_CONFIG,
                                                 TARN_HANDLETYPE_VM, nullptr));
   EXPECT_FALSE(Tarn_GetExistingHandleForPathName(0, "\xff", CASTWELL_PATH_VMDB,
                                                  TARN_HANDLETYPE_VM, nullptr));
   vm->isWorkingCopy = 1;
   EXPECT_FALSE(Tarn_GetExistingHandleForPathName(0, "/vm/#q/", CASTWELL_PATH_VMDB,
                                                  TARN_HANDLETYPE_VM, nullptr));
   vm->isWorkingCopy = 0;
   tarntest::ReleaseAndDrain(vmId);
}

/* A walk of the table by path reads each handle's path while another
 * thread replaces it: the table's lock covers both, so the walk never reads
 * a path being freed (under the thread checker, a race report otherwise). */
TEST_F(TarnHandles, AWalkByPathHoldsThePathsItReadsWhileTheyChange)
{
   tarntest::Init();
   CastwellHandleState *vm = nullptr;
   TarnHandle vmId = Allocate(TARN_HANDLETYPE_VM, &vm);
   free(CastwellSwapConfigPath(vm, strdup("/nowhere/a.tqx")));
   constexpr int kRounds = 2000;
   std::atomic<bool> done{false};
   std::thread writer([&] {
      for (int i = 0; i < kRounds; i++) {
         const char *next = i % 2 == 0 ? "/nowhere/b.tqx" : "/nowhere/a.tqx";
         free(CastwellSwapConfigPath(vm, strdup(next)));
      }
      done = true;
   });
   int walks = 0;
   while (!done.load() || walks < 10) {
      TarnHandle found = 0;
      if (Tarn_GetExistingHandleForPathName(0, "/nowhere/a.tqx", CASTWELL_PATH_CONFIG,
                                            TARN_HANDLETYPE_VM, &found)) {
         EXPECT_EQ(found, vmId);
         Tarn_ReleaseHandle(found);
      }
      walks++;
   }
   writer.join();
   /* The writer's last path is "a": found again once it stopped. */
   EXPECT_TRUE(Tarn_GetExistingHandleForPathName(0, "/nowhere/a.tqx", CASTWELL_PATH_CONFIG,
                                                 TARN_HANDLETYPE_VM, nullptr));
   tarntest::ReleaseAndDrain(vmId);
}

/* On the local hosts a configuration path names a handle only while it
 * names a file, whether paths are compared as bytes (connect option
 * 0x800) or as files. */
TEST_F(TarnHandles, ALocalHostsHandleIsFoundOnlyByAPathOnDisk)
{
   tarntest::Init();
   CastwellHostRecord record{};
   CastwellHandleState *host = nullptr;
   TarnHandle hostId = Allocate(TARN_HANDLETYPE_HOST, &host);
   host->typeObject = &record;
   char dir[] = "/tmp/handleTestXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string onDisk = std::string(dir) + "/d.tqx";
   FILE *f = fopen(onDisk.c_str(), "w");
   ASSERT_NE(f, nullptr);
   fclose(f);
   std::string gone = std::string(dir) + "/gone.tqx";
   CastwellHandleState *a = nullptr, *b = nullptr;
   TarnHandle aId = Allocate(TARN_HANDLETYPE_VM, &a);
   TarnHandle bId = Allocate(TARN_HANDLETYPE_VM, &b);
   /* Each VM holds a reference on its host, as an open takes one. */
   a->hostHandle = b->hostHandle = hostId;
   Tarn_AddRefHandle(hostId);
   Tarn_AddRefHandle(hostId);
   a->configPath = strdup(onDisk.c_str());
   b->configPath = strdup(gone.c_str());
   struct Case {
      int32_t hostType;
      const std::string &path;
      bool found;
   };
   uint32_t savedOptions = CastwellGetConnectOptions();
   for (uint32_t options : {0u, 0x800u}) {
      CastwellSetConnectOptions(options);
      for (const Case &c : {Case{3, onDisk, true}, Case{3, gone, false}, Case{4, gone, false},
                            Case{1, gone, true}}) {
         record.hostType = c.hostType;
         EXPECT_EQ(Tarn_GetExistingHandleForPathName(hostId, c.path.c_str(),
                                                     CASTWELL_PATH_CONFIG, TARN_HANDLETYPE_VM,
                                                     nullptr),
                   c.found)
            << c.hostType << " " << c.path << " options " << options;
      }
   }
   CastwellSetConnectOptions(savedOptions);
   tarntest::ReleaseAndDrain(aId);
   tarntest::ReleaseAndDrain(bId);
   host->typeObject = nullptr;
   tarntest::ReleaseAndDrain(hostId);
   unlink(onDisk.c_str());
   rmdir(dir);
}

}  // namespace
