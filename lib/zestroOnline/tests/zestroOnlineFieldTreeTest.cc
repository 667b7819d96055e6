/*
 * Field queries over the VM's tree: on a private tree (the value forms, the
 * unattached object, registrations, the snapshot tree's demand query, the
 * path limit, the element bound) and against the stand-in, whose field
 * subtrees must answer exactly what its QUERY answers over the transport.
 */
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "text/msgList.h"
#include "vmdbcnx/vmdbcnx.h"
#include "vmdbschema/vmdbSchema.h"
#include "zestro/zestroFields.h"
#include "zestroOnline/tests/zestroOnlineTestUtil.h"
#include "zestroOnline/zestroOnlineFieldTree.h"
#include "zestroOnline/zestroOnlineMethod.h"
#include "zestroOnline/zestroOnlineRPC.h"

namespace {

using namespace onlinetest;

struct Fired {
   int calls = 0;
   bool failed = false;
   std::string text;
};

// The last call overwrites failed and text, while calls keeps counting, so a registration that
// fires twice shows up in the count.
void OnFired(void *data, const ZestroResult *result)
{
   auto *f = static_cast<Fired *>(data);
   f->calls++;
   f->failed = result->m_status == ZESTRO_STATUS_ERROR;
   f->text = Rendered(result);
}

/* The packed field message of a record: equal bytes, equal members. */
std::string Packed(const char *object, const void *record)
{
   // Records contain pointers, so two of them cannot be compared byte by byte. Packing through the
   // object's layout gives a flat form that can; the buffer is copied into the string with its
   // explicit length, because it may contain zero bytes, and then freed.
   size_t length = 0;
   uint8_t *bytes = ZestroOnlinePackFields(ZestroOnlineLookupObject(object)->layout, record,
                                           &length);
   std::string out(reinterpret_cast<char *>(bytes), length);
   free(bytes);
   return out;
}

// The test itself plays the VM here: it writes field values through vm_, and handle_ reads them
// from the same database without any connection.
class PrivateTreeTest : public OnlineStartTest {
protected:
   void SetUp() override
   {
      OnlineStartTest::SetUp();
      db_ = ZestroOnlineNewVmdbDb();
      ASSERT_NE(db_, nullptr);
      ops_ = VmdbPollOps_CreateDefault();
      ASSERT_EQ(Vmdb_AllocCtx(db_, &vm_), 0);
      // Changes reach registrations through the poll loop, so the writing context has to be
      // attached to the same ops that the handle is given below.
      ASSERT_GE(Vmdb_AttachOps(vm_, ops_), 0);
      handle_ = ZestroOnline_NewOnDb(db_, ops_, kVm, nullptr);
      ASSERT_NE(handle_, nullptr);
   }
   void TearDown() override
   {
      // The handle goes first because it works on db_ and ops_, which the fixture owns and
      // releases afterwards.
      ZestroOnline_Release(handle_);
      Vmdb_FreeCtx(vm_);
      VmdbDb_Release(db_);
      ops_->Release(ops_);
      OnlineStartTest::TearDown();
   }

   // The node is relative to the VM's field subtree: "Disk/_attached" becomes
   // "/vm/#_t/tqx/zestro/fields/Disk/_attached". The assertion ends just this helper, not the
   // calling test.
   void Set(const std::string &node, const std::string &value)
   {
      ASSERT_GE(Vmdb_Set(vm_, (std::string(kVm) + "tqx/zestro/fields/" + node).c_str(),
                         value.c_str()),
                0)
         << node;
   }

   static constexpr const char *kVm = "/vm/#_t/";
   VmdbDb *db_ = nullptr;
   VmdbPollOps *ops_ = nullptr;
   VmdbCtx *vm_ = nullptr;
   ZestroOnline *handle_ = nullptr;
};

TEST_F(PrivateTreeTest, AnUnattachedObjectIsNotAvailableAndLeavesNothingRegistered)
{
   // A value is present but "Disk/_attached" is not, so the refusal has to come from the missing
   // mark and not from an empty subtree.
   Set("Disk/hardDiskHostBuffer", "1");
   Outcome once;
   // A marker that is never dereferenced. Finding it unchanged afterwards shows that a failed
   // query leaves the caller's pointer alone, which a null start value could not prove.
   auto *kept = reinterpret_cast<ZestroClientFieldsDisk *>(0x1);
   ZestroOnlineQuery_Disk(handle_, OnOutcome, &once, &kept);
   EXPECT_EQ(once.calls, 1);
   EXPECT_EQ(once.text, "Device 'Disk' is not available.\n");
   EXPECT_EQ(kept, reinterpret_cast<ZestroClientFieldsDisk *>(0x1));
   Outcome watch;
   // A null record pointer turns the query into a registration for the next change. On an
   // unattached object it has to fail at once and must not stay registered.
   ZestroOnlineQuery_Disk(handle_, OnOutcome, &watch, nullptr);
   EXPECT_EQ(watch.calls, 1);
   EXPECT_EQ(watch.text, "Device 'Disk' is not available.\n");
   EXPECT_EQ(ZestroOnlineFieldRegistrationCount(handle_), 0u);
}

TEST_F(PrivateTreeTest, ValuesReadInTheirTextForms)
{
   Set("ZestroSample/_attached", "1");
   // Doubles are stored as the decimal form of their bits: 4607182418800017408 is
   // 0x3FF0000000000000, which is 1.0.
   Set("ZestroSample/doubleValue", "4607182418800017408");
   Set("ZestroSample/trueValue", "1");
   // Chosen to lie outside the 32-bit range, so a copy through a 32-bit integer would show.
   Set("ZestroSample/int64Value", "-9000000000");
   Set("ZestroSample/blobValue", "AAEC");
   Set("ZestroSample/sampleSet/modTime", "");
   // Eleven elements are needed to reach a two-digit index. Sorted as text, "#10" would come
   // between "#1" and "#2"; the check of strArray[10] shows that the order is numeric.
   for (int i = 0; i <= 10; i++) {
      Set("ZestroSample/strArray/#" + std::to_string(i) + "/val", "s" + std::to_string(i));
   }
   // Only this deep leaf of the element is written. That is enough for the element to exist, and
   // its other members then read as their unset values.
   Set("ZestroSample/sampleSet/items/#0/val/option/specOpt/weight", "4294967295");
   Outcome done;
   ZestroClientFieldsZestroSample *s = nullptr;
   ZestroOnlineQuery_ZestroSample(handle_, OnOutcome, &done, &s);
   ASSERT_EQ(done.calls, 1);
   ASSERT_FALSE(done.failed) << done.text;
   ASSERT_NE(s, nullptr);
   EXPECT_EQ(s->doubleValue, 1.0);
   EXPECT_TRUE(s->trueValue);
   EXPECT_EQ(s->int64Value, -9000000000);
   EXPECT_EQ(s->counter, -1);             // unset int
   EXPECT_EQ(s->enumValue, -1);
   EXPECT_EQ(s->stringValue, nullptr);    // unset string: absent
   ASSERT_NE(s->sampleSet.modTime, nullptr);
   EXPECT_STREQ(s->sampleSet.modTime, "");   // set empty: an empty string
   // The four characters written for the blob come back as three bytes, the last of them 2.
   ASSERT_EQ(s->blobValueLength, 3u);
   EXPECT_EQ(s->blobValue[2], 2);
   ASSERT_EQ(s->strArrayCount, 11u);
   EXPECT_STREQ(s->strArray[10], "s10");   // "#10", the eleventh
   // An array without elements in the tree reads as count 0 with a null pointer, so a reader has
   // to go by the count.
   EXPECT_EQ(s->int64ArrayCount, 0u);
   EXPECT_EQ(s->int64Array, nullptr);
   ASSERT_EQ(s->sampleSet.itemsCount, 1u);
   // 4294967295 is the largest unsigned 32-bit value, and the same 32 bits read as signed are -1.
   EXPECT_EQ(s->sampleSet.items[0].option.specOpt.weight, -1);
   EXPECT_EQ(s->sampleSet.items[0].size, -1);
   EXPECT_EQ(s->sampleSet.items[0].name, nullptr);
   ZestroFields_Free(s);
}

TEST_F(PrivateTreeTest, IntegerTextOutOfRangeFailsOrNeverLands)
{
   /* The tree checks integer text as it is written: a 40-digit number or
    * no number never lands, and the copy reads the default. */
   Set("ZestroSample/_attached", "1");
   // Both texts are refused by Vmdb_Set itself, with a negative return, so the query further down
   // finds the counter unset.
   for (const char *text : {"1234567890123456789012345678901234567890", "abc"}) {
      EXPECT_LT(Vmdb_Set(vm_, (std::string(kVm) + "tqx/zestro/fields/ZestroSample/counter").c_str(),
                         text),
                0)
         << text;
   }
   // The largest value that still fits into 32 bits: it is accepted and wraps to -1.
   Set("ZestroSample/sampleSet/items/#0/val/size", "4294967295");
   Outcome done;
   ZestroClientFieldsZestroSample *s = nullptr;
   ZestroOnlineQuery_ZestroSample(handle_, OnOutcome, &done, &s);
   ASSERT_FALSE(done.failed) << done.text;
   ASSERT_NE(s, nullptr);
   EXPECT_EQ(s->counter, -1);
   ASSERT_EQ(s->sampleSet.itemsCount, 1u);
   EXPECT_EQ(s->sampleSet.items[0].size, -1);   // 4294967295 is -1 in 32 bits
   ZestroFields_Free(s);

   /* Beyond 32 bits in the third element: the whole copy fails. */
   Set("ZestroSample/sampleSet/items/#1/val/name", "b");
   // 4294967296 is 2 to the 32nd, one more than the value accepted above. The first two elements
   // are sound, so the error is met when part of the array has already been copied.
   Set("ZestroSample/sampleSet/items/#2/val/size", "4294967296");
   Outcome failed;
   auto *kept = reinterpret_cast<ZestroClientFieldsZestroSample *>(0x1);
   ZestroOnlineQuery_ZestroSample(handle_, OnOutcome, &failed, &kept);
   EXPECT_EQ(failed.text, "Transport (VMDB) error -11: Type mismatch.\n");
   // The caller gets no partial record: the elements copied before the error are not handed out.
   EXPECT_EQ(kept, reinterpret_cast<ZestroClientFieldsZestroSample *>(0x1));
}

TEST_F(PrivateTreeTest, ARegistrationFiresOnceAtTheFirstChangeBelow)
{
   Set("Disk/_attached", "1");
   // The element exists before the registration, so the later change is to a value deep inside an
   // existing element and not the arrival of a new one.
   Set("Disk/perDisk/#0/val/label", "scsi0:0");
   Fired fired;
   ZestroOnlineQuery_Disk(handle_, OnFired, &fired, nullptr);
   ZestroOnlineQuery_Disk(handle_, nullptr, nullptr, nullptr);   // no callback: frees itself
   // Registering does not report the current state; the callback waits for a change.
   EXPECT_EQ(fired.calls, 0);
   EXPECT_EQ(ZestroOnlineFieldRegistrationCount(handle_), 2u);
   // Changes a leaf several levels below the object, which has to wake both registrations made on
   // the object as a whole.
   Set("Disk/perDisk/#0/val/cryptoInfo/cryptoOp", "1");
   ASSERT_TRUE(RunUntil([&] { return fired.calls == 1; }));
   EXPECT_FALSE(fired.failed) << fired.text;
   // The count has to fall to zero, which includes the registration without a callback: it leaves
   // no other trace that it has fired.
   EXPECT_TRUE(RunUntil([&] { return ZestroOnlineFieldRegistrationCount(handle_) == 0; }));
   /* A second change reaches nobody: a reader registered after it sees it. */
   Set("Disk/perDisk/#0/val/cryptoInfo/cryptoOp", "0");
   // Registered after the second change, so it fires for the third one below. Its firing also
   // shows that the loop has run past the second change, which makes the final check on the first
   // registration meaningful.
   Fired later;
   ZestroOnlineQuery_Disk(handle_, OnFired, &later, nullptr);
   Set("Disk/hardDiskHostBuffer", "3");
   ASSERT_TRUE(RunUntil([&] { return later.calls == 1; }));
   EXPECT_EQ(fired.calls, 1);
}

TEST_F(PrivateTreeTest, TheSnapshotTreeAsksTheVmOnlyOverALiveConnection)
{
   // The object is marked as attached, so the refusal below comes from the missing connection and
   // not from availability.
   Set("SnapshotTree/_attached", "1");
   Outcome done;
   ZestroClientFieldsSnapshotTree *tree = nullptr;
   ZestroOnlineQuery_SnapshotTree(handle_, OnOutcome, &done, &tree);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.text, "Transport (VMDB) error -14: Pipe connection has been broken.\n");
   EXPECT_EQ(tree, nullptr);
   // Starts at a value other than zero, so the 0 expected below must have been stored by the call.
   // No children under the command node means that the query gave up before it wrote a request to
   // the tree.
   uint32_t commands = 7;
   ASSERT_GE(Vmdb_GetNumChildren(vm_, (std::string(kVm) + "tqx/zestro/cmd/##").c_str(),
                                 &commands),
             0);
   EXPECT_EQ(commands, 0u);
}

TEST_F(PrivateTreeTest, ATooLongFieldPathIsAnInvalidPath)
{
   // The prefix has 6 characters and the closing slash 1, so the VM path is VMDB_PATH_MAX - 5
   // long. It fits by itself and the handle can be created, but appending the path of the fields
   // exceeds the limit.
   std::string vmPath = "/vm/#_" + std::string(VMDB_PATH_MAX - 12, 'x') + "/";
   ZestroOnline *h = ZestroOnline_NewOnDb(db_, ops_, vmPath.c_str(), nullptr);
   ASSERT_NE(h, nullptr);
   Outcome done;
   ZestroClientFieldsDisk *disk = nullptr;
   ZestroOnlineQuery_Disk(h, OnOutcome, &done, &disk);
   EXPECT_EQ(done.text, "Transport (VMDB) error -16: Invalid path.\n");
   EXPECT_EQ(disk, nullptr);
   // This handle belongs to the test, since TearDown releases just handle_. It has to go while db_
   // and ops_ still exist.
   ZestroOnline_Release(h);
}

TEST_F(PrivateTreeTest, AnArrayBeyondItsBoundIsRefusedAndNothingStored)
{
   Set("ZestroSample/_attached", "1");
   // With the object as the current path, the loop can use short relative names, and the
   // 64-character buffer holds them for any int index.
   ASSERT_GE(Vmdb_SetCurrentPath(vm_, (std::string(kVm) + "tqx/zestro/fields/ZestroSample/")
                                          .c_str()),
             0);
   ASSERT_GE(Vmdb_BeginTransaction(vm_), 0);
   char node[64];
   // The condition is "less than or equal", so one element more than the bound is written: indices
   // 0 to ZESTRO_ONLINE_VMDB_MAX_ELEMENTS.
   for (int i = 0; i <= ZESTRO_ONLINE_VMDB_MAX_ELEMENTS; i++) {
      snprintf(node, sizeof node, "int64Array/#%d/val", i);
      ASSERT_GE(Vmdb_SetInt64(vm_, node, i), 0);
   }
   // All elements land in one commit, so the query sees the complete array.
   ASSERT_GE(Vmdb_EndTransaction(vm_, true), 0);
   Outcome done;
   ZestroClientFieldsZestroSample *s = nullptr;
   ZestroOnlineQuery_ZestroSample(handle_, OnOutcome, &done, &s);
   EXPECT_EQ(done.text, "Transport (VMDB) error -7: Not enough memory.\n");
   EXPECT_EQ(s, nullptr);
}

/* ---- Against the stand-in ---- */

class FieldRoadsTest : public TreePollTest {
protected:
   /* The VM started on the transport (t_), the tree handle beside it (h_). */
   void Start(const std::string &name)
   {
      ZestroOffline *offline = Vm(name, "", &vm_);
      // The extra settings are added to the configuration that the helper wrote, and the offline
      // handle is initialised again below so that it reads them. Later tests rely on the values:
      // the disk scsi0:0 and the Sched and NVDimm settings.
      std::string cfg = filetest::ReadAll(vm_);
      cfg += "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
             "scsi0:0.fileName = \"disk.tqdk\"\nsata0.present = \"TRUE\"\n"
             "sched.cpu.min = \"250\"\nsched.group = \"batch\"\n"
             "nvdimm.mode = \"independent-persistent\"\n";
      filetest::WriteAll(vm_, cfg);
      Outcome reloaded;
      ASSERT_TRUE(ZestroOffline_Init(offline, OnOutcome, &reloaded, vm_.c_str(), false, nullptr,
                                     nullptr, nullptr));
      t_ = ZestroOnline_New(nullptr, offline);
      Outcome started;
      ZestroOnline_StartAndConnect(t_, OnOutcome, &started, nullptr, true, true, nullptr);
      // The tree handle can attach only to a running VM, so the start has to be finished before h_
      // is created.
      ASSERT_TRUE(RunUntil([&] { return started.calls == 1; }));
      ASSERT_FALSE(started.failed) << started.text;
      h_ = ZestroOnline_NewLocal(&pair_, offline);
      Outcome attached;
      // Finds the running VM by the path of its configuration file, so both handles end up at the
      // same VM by different roads.
      ZestroOnline_ConnectOnlineLocal(h_, OnOutcome, &attached, vm_.c_str());
      ASSERT_TRUE(RunUntil([&] { return attached.calls == 1; }));
      ASSERT_FALSE(attached.failed) << attached.text;
   }

   void Stop()
   {
      Outcome down;
      // A test may have released the tree handle already and set it to null; then this part is
      // skipped.
      if (h_ != nullptr) {
         ZestroOnline_Disconnect(h_);
         // Disconnecting completes in the poll loop, so the loop runs until the state is 0 and the
         // handle is released after that.
         RunUntil([&] { return ZestroOnline_GetConnectionState(h_) == 0; });
         ZestroOnline_Release(h_);
      }
      // Killing the VM needs the transport handle, which is why t_ outlives h_ and is released
      // last.
      ZestroOnlineRPC_BootstrapKill(t_, OnOutcome, &down);
      RunUntil([&] { return down.calls == 1; });
      End(vm_);
      /* The VM's end may not have reached t_'s socket yet: releasing it then
       * queues its disconnect, which has to run before the loop goes. */
      ReleaseOnline(t_);
   }

   std::string vm_;
   ZestroOnline *t_ = nullptr, *h_ = nullptr;
};

TEST_F(FieldRoadsTest, EveryObjectReadsTheSameOnBothRoads)
{
   Start("roads");
   ZestroOnlineTablesFilled();  /* the object table is read directly below */
   int answered = 0;
   // Objects without an answer are collected instead of ending the loop, so that one run names all
   // of them.
   std::vector<std::string> unanswered;
   for (uint32_t i = 0; i < ZestroOnlineObjectCount; i++) {
      const ZestroOnlineObject &o = ZestroOnlineObjects[i];
      Outcome overTransport;
      void *viaTransport = nullptr;
      ZestroOnlineQueryRun(t_, OnOutcome, &overTransport, &viaTransport, &o);
      ASSERT_TRUE(RunUntil([&] { return overTransport.calls == 1; })) << o.name;
      Outcome overTree;
      void *viaTree = nullptr;
      ZestroOnlineQueryRun(h_, OnOutcome, &overTree, &viaTree, &o);
      ASSERT_TRUE(RunUntil([&] { return overTree.calls == 1; })) << o.name;
      if (overTransport.failed) {
         /* A running VM answers for every object, on both roads. */
         unanswered.push_back(std::string(o.name) + ": " + overTransport.text);
         /* What the VM does not answer it does not publish either. */
         EXPECT_TRUE(overTree.failed) << o.name;
         EXPECT_EQ(overTree.text, std::string("Device '") + o.name + "' is not available.\n");
         continue;
      }
      answered++;
      ASSERT_FALSE(overTree.failed) << o.name << ": " << overTree.text;
      // Compares every member at once, whatever the object's type; the failure message shows which
      // object differs.
      EXPECT_EQ(Packed(o.name, viaTree), Packed(o.name, viaTransport)) << o.name;
      if (strcmp(o.name, "Sched") == 0) {
         /* What the configuration sets, and unset (as the tree's own
          * default reads) what it does not. */
         auto *sched = static_cast<ZestroClientFieldsSched *>(viaTree);
         // Agreement alone would not notice both roads being wrong in the same way, so a few
         // values are checked against the settings from Start.
         EXPECT_EQ(sched->cpuMin, 250);
         EXPECT_STREQ(sched->group, "batch");
         EXPECT_EQ(sched->memMax, -1);
         EXPECT_EQ(sched->cpuLatencySensitivity, -1);
         EXPECT_EQ(sched->cpuAffinity, nullptr);
         EXPECT_FALSE(sched->swapEnabled);
      } else if (strcmp(o.name, "NVDimm") == 0) {
         EXPECT_EQ(static_cast<ZestroClientFieldsNVDimm *>(viaTree)->mode, 1);
      }
      // Each query hands over its own record, so both have to be freed here.
      ZestroFields_Free(viaTree);
      ZestroFields_Free(viaTransport);
   }
   EXPECT_EQ(unanswered, std::vector<std::string>{});
   EXPECT_EQ(answered, (int)ZestroOnlineObjectCount);
   // Pins the size of the table: without it, a shrunken or empty table would pass the loop. Adding
   // an object means changing this number.
   EXPECT_EQ(ZestroOnlineObjectCount, 70u);

   /* A registration over the tree hears of the first change, and only it. */
   Fired fired;
   // The registration is on the tree handle while the change is made through the transport handle,
   // so the news has to pass through the VM to get here.
   ZestroOnlineQuery_Disk(h_, OnFired, &fired, nullptr);
   Outcome first;
   ZestroOnlineRPC_DiskSetWriteThrough(t_, OnOutcome, &first, "scsi0:0", true);
   ASSERT_TRUE(RunUntil([&] { return first.calls == 1 && fired.calls == 1; }));
   EXPECT_FALSE(first.failed) << first.text;
   EXPECT_FALSE(fired.failed) << fired.text;
   Fired later;
   // Registered once the first change has been reported, so it waits for the next one. The setting
   // is then switched back to false, because that again is a real change.
   ZestroOnlineQuery_Disk(h_, OnFired, &later, nullptr);
   Outcome second;
   ZestroOnlineRPC_DiskSetWriteThrough(t_, OnOutcome, &second, "scsi0:0", false);
   ASSERT_TRUE(RunUntil([&] { return second.calls == 1 && later.calls == 1; }));
   EXPECT_EQ(fired.calls, 1);

   /* The snapshot tree is refreshed on demand and read when the VM is done. */
   Outcome snap;
   ZestroClientFieldsSnapshotTree *tree = nullptr;
   ZestroOnlineQuery_SnapshotTree(h_, OnOutcome, &snap, &tree);
   // Unlike the objects read above, this query cannot be answered from the tree right away: the VM
   // is asked first, so no outcome exists yet when the call returns.
   EXPECT_EQ(snap.calls, 0);
   ASSERT_TRUE(RunUntil([&] { return snap.calls == 1; }));
   EXPECT_FALSE(snap.failed) << snap.text;
   EXPECT_NE(tree, nullptr);
   ZestroFields_Free(tree);
   Stop();
}

/* The VM rewrites only what a change moved: after every change each road
 * still reads the object as the other does. */
TEST_F(FieldRoadsTest, AfterEveryChangeBothRoadsReadTheObjectAlike)
{
   Start("changes");
   struct Step {
      const char *name;
      // The value the counter must have after this step, not an increment; it stays at 2 during
      // the three steps that touch other objects.
      int32_t counter;   // the sample's count after the step
      std::function<void(ZestroOnline *, Outcome *)> call;
   };
   auto inc = [](ZestroOnline *h, Outcome *o) {
      ZestroOnlineRPC_ZestroSampleIncCounter(h, OnOutcome, o);
   };
   auto writeThrough = [](bool on) {
      // The inner function takes "on" by value, because the outer parameter no longer exists when
      // the step is run.
      return [on](ZestroOnline *h, Outcome *o) {
         ZestroOnlineRPC_DiskSetWriteThrough(h, OnOutcome, o, "scsi0:0", on);
      };
   };
   const Step steps[] = {
      {"a count", 1, inc},
      {"another count", 2, inc},
      {"a boot delay", 2,
       [](ZestroOnline *h, Outcome *o) {
          ZestroOnlineRPC_BiosSetBiosBootDelay(h, OnOutcome, o, 1500);
       }},
      {"write-through on", 2, writeThrough(true)},
      {"write-through off", 2, writeThrough(false)},
      {"a count after the others", 3, inc},
   };
   for (const Step &step : steps) {
      SCOPED_TRACE(step.name);
      Outcome changed;
      step.call(t_, &changed);
      ASSERT_TRUE(RunUntil([&] { return changed.calls == 1; }));
      ASSERT_FALSE(changed.failed) << changed.text;
      // All three objects are read after each step, not just the one that was changed, so a change
      // that spoils a neighbour is noticed.
      for (const char *name : {"ZestroSample", "Bios", "Disk"}) {
         const ZestroOnlineObject *o = ZestroOnlineLookupObject(name);
         Outcome overTransport;
         void *viaTransport = nullptr;
         ZestroOnlineQueryRun(t_, OnOutcome, &overTransport, &viaTransport, o);
         ASSERT_TRUE(RunUntil([&] { return overTransport.calls == 1; }));
         ASSERT_FALSE(overTransport.failed) << name << ": " << overTransport.text;
         // The packed copy is taken before the record is freed and is the reference for the
         // repeated tree reads below.
         std::string want = Packed(name, viaTransport);
         if (strcmp(name, "ZestroSample") == 0) {
            EXPECT_EQ(static_cast<ZestroClientFieldsZestroSample *>(viaTransport)->counter,
                      step.counter);
         }
         ZestroFields_Free(viaTransport);
         /* The tree's copy follows the VM's over the connection: asked
          * again until it has come (or never does). */
         std::string got;
         Outcome overTree;
         void *viaTree = nullptr;
         bool asked = false;
         // The loop calls this function again and again, and at most one query is open at a time.
         // An answer is collected in a later round than the one that asked, so outcome and record
         // are reset only when no query can still write to them.
         bool caughtUp = RunUntil([&] {
            if (asked && overTree.calls == 1) {
               // A failure is kept as its text, so if the tree never catches up, got holds the
               // reason.
               got = overTree.failed ? overTree.text : Packed(name, viaTree);
               ZestroFields_Free(viaTree);
               viaTree = nullptr;
               asked = false;
               if (got == want) {
                  return true;
               }
            }
            if (!asked) {
               overTree = Outcome();
               ZestroOnlineQueryRun(h_, OnOutcome, &overTree, &viaTree, o);
               asked = true;
            }
            return false;
         });
         // On a timeout a query may still be open, and it points to variables of this loop round.
         // It has to be finished before they go out of scope, and the assertion that may leave the
         // test comes after that.
         if (asked) {
            RunUntil([&] { return overTree.calls == 1; });
            ZestroFields_Free(viaTree);
         }
         ASSERT_TRUE(caughtUp) << name;
         EXPECT_EQ(got, want) << name;
      }
   }
   Stop();
}

/* One setting shows in several objects (memsize in Chipset and in
 * ConfigParams), and the guest's reports move with the VM: after every
 * setter each object of the VM reads the same on both roads. */
TEST_F(FieldRoadsTest, AfterEverySetterEveryObjectReadsAlikeOnBothRoads)
{
   Start("setters");
   ZestroOnlineTablesFilled();  /* the object table is read directly below */
   /* One object on one road: its packed record, or its failure's text. */
   auto read = [&](ZestroOnline *h, const ZestroOnlineObject *o) {
      Outcome done;
      void *record = nullptr;
      ZestroOnlineQueryRun(h, OnOutcome, &done, &record, o);
      // A local outcome and record are used per read, so each call starts from a null record and a
      // count of zero.
      if (!RunUntil([&] { return done.calls == 1; })) {
         return std::string("no answer");
      }
      // A failure's text counts as the reading, so an object that answers on one road and fails on
      // the other is seen as a difference.
      std::string out = done.failed ? done.text : Packed(o->name, record);
      ZestroFields_Free(record);
      return out;
   };
   struct Step {
      const char *name;
      std::function<void(ZestroOnline *, Outcome *)> call;
   };
   // Power-on comes first so that the guest's reports exist during the remaining steps. The steps
   // build on each other; the VM is not reset between them.
   const Step steps[] = {
      {"power on",
       [](ZestroOnline *h, Outcome *o) {
          ZestroOnlineRPC_BootstrapPowerOn(h, OnOutcome, o, false, false);
       }},
      {"memory size",
       [](ZestroOnline *h, Outcome *o) { ZestroOnlineRPC_ChipsetSetMemSize(h, OnOutcome, o, 4096); }},
      {"an entry",
       [](ZestroOnline *h, Outcome *o) {
          ZestroOnlineRPC_ConfigParamsSetEntry(h, OnOutcome, o, "answer", "42");
       }},
      {"a guest variable",
       [](ZestroOnline *h, Outcome *o) {
          ZestroOnlineRPC_VMVariableWriteGuestVariable(h, OnOutcome, o, "colour", "blue");
       }},
      {"write-through",
       [](ZestroOnline *h, Outcome *o) {
          ZestroOnlineRPC_DiskSetWriteThrough(h, OnOutcome, o, "scsi0:0", true);
       }},
      /* These move the simulated VM's own state, which one object shows. */
      {"a count",
       [](ZestroOnline *h, Outcome *o) { ZestroOnlineRPC_ZestroSampleIncCounter(h, OnOutcome, o); }},
      {"a probe script",
       [](ZestroOnline *h, Outcome *o) { ZestroOnlineRPC_MoltraLoad(h, OnOutcome, o, "probe.stp"); }},
   };
   for (const Step &step : steps) {
      SCOPED_TRACE(step.name);
      Outcome changed;
      step.call(t_, &changed);
      ASSERT_TRUE(RunUntil([&] { return changed.calls == 1; }));
      ASSERT_FALSE(changed.failed) << changed.text;
      for (uint32_t i = 0; i < ZestroOnlineObjectCount; i++) {
         const ZestroOnlineObject *o = &ZestroOnlineObjects[i];
         /* The tree follows over the connection, and a clock tick may fall
          * between two reads: both are read again until they agree. */
         std::string overTransport, overTree;
         // Each round reads the object anew on both roads, and these reads run the poll loop
         // themselves. Keeping an earlier transport reading would fail for values that move with
         // the clock.
         bool agree = RunUntil([&] {
            overTransport = read(t_, o);
            overTree = read(h_, o);
            return overTransport == overTree;
         }, 3000);
         EXPECT_TRUE(agree) << o->name;
         // ConfigParams carries the setting as text, so its digits can be searched for in the
         // packed bytes. This shows that the new value arrived and that the roads do not merely
         // agree on an old one.
         if (strcmp(o->name, "ConfigParams") == 0 && strcmp(step.name, "memory size") == 0) {
            EXPECT_NE(overTree.find("4096"), std::string::npos);
         } else if (strcmp(o->name, "GuestInfo") == 0) {
            // Checked after every step, so the guest's address has to survive the later changes
            // too.
            EXPECT_NE(overTree.find("192.0.2.20"), std::string::npos);
         } else if (strcmp(o->name, "Moltra") == 0 && strcmp(step.name, "a probe script") == 0) {
            EXPECT_NE(overTree.find("probe.stp"), std::string::npos);
         }
      }
   }
   Stop();
}

TEST_F(FieldRoadsTest, RegistrationsStillWaitingAtADisconnectFireOnceAndGo)
{
   Start("watchers");
   // Created at full size, because each registration keeps a pointer to its element; a vector that
   // grew later would move them.
   std::vector<Fired> fired(1000);
   for (Fired &f : fired) {
      ZestroOnlineQuery_Disk(h_, OnFired, &f, nullptr);
   }
   // Nothing has changed yet, so all of them must still be waiting when the disconnect begins.
   EXPECT_EQ(ZestroOnlineFieldRegistrationCount(h_), 1000u);
   ASSERT_TRUE(ZestroOnline_Disconnect(h_));
   ASSERT_TRUE(RunUntil([&] { return ZestroOnline_GetConnectionState(h_) == 0; }));
   // By the time the state has reached 0 no registration is left, so none can fire later into
   // memory that the test has given up.
   EXPECT_EQ(ZestroOnlineFieldRegistrationCount(h_), 0u);
   for (const Fired &f : fired) {
      EXPECT_EQ(f.calls, 1);
      // The end of the connection is reported as an ordinary firing, not as an error.
      EXPECT_FALSE(f.failed) << f.text;
   }
   ZestroOnline_Release(h_);
   // Stop goes by this pointer: null makes it skip the disconnect and release that were done here.
   h_ = nullptr;
   Stop();
}

}  // namespace
