/*
 * The offline vocabulary as a whole: every entry point under its name with
 * its argument types, the sorted name table and its look-up, the registry
 * entries behind them, and the one call sequence they share (input checks,
 * the not-implemented answer, mutability, write-back, batches, long and
 * self-completing methods, queries and field records).
 *
 * Sequence tests borrow the back-end slots of objects that no back end
 * fills (ZestroSample, FaultTolerance, VmhsBridge, Sched) and restore every
 * slot they touch.
 */
#include <stddef.h>
#include <string.h>

#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/safeAlloc.h"
#include "zestroOffline/tests/zestroOfflineApiTestUtil.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineApiTestTable.h"

namespace {

using offlineapitest::Text;
using offlinetest::Completion;
using zestrotest::IdentityOf;
using zestrotest::ReadAll;

const char kNullHandle[] = "msg.zestro.method.client.null";
const char kNotImplemented[] = "msg.zestro.method.send";

/* Keeps a copy of the message list a callback was given. */
struct KeptList {
   MsgList *list = nullptr;
   ~KeptList() { MsgList_Free(list); }
   static void Callback(void *data, const ZestroResult *result)
   {
      KeptList *kept = static_cast<KeptList *>(data);
      MsgList_Free(kept->list);
      kept->list = MsgList_Copy(result->msgList);
   }
};

/* Each message of a list rendered on its own, oldest first. */
std::vector<std::string> Texts(const MsgList *list)
{
   std::vector<std::string> texts;
   for (const MsgList *m = list; m != nullptr; m = m->next) {
      MsgList *one = MsgList_Copy(m);
      MsgList_Free(one->next);
      one->next = nullptr;
      char *text = MsgList_ToString(one);
      std::string line = text != nullptr ? text : "";
      free(text);
      MsgList_Free(one);
      if (!line.empty() && line.back() == '\n') {
         line.pop_back();
      }
      texts.insert(texts.begin(), line);
   }
   return texts;
}

const ZestroOfflineApiTestEntry *FindTestEntry(const char *name)
{
   for (const ZestroOfflineApiTestEntry &e : kZestroOfflineApiTestTable) {
      if (strcmp(e.name, name) == 0) {
         return &e;
      }
   }
   return nullptr;
}

/* Puts a value into a back-end slot for one test and restores it after. */
template <typename Slot>
class SlotOverride {
public:
   SlotOverride(Slot &slot, Slot value) : slot_(slot), saved_(slot) { slot_ = value; }
   ~SlotOverride() { slot_ = saved_; }

private:
   Slot &slot_;
   Slot saved_;
};

/* ---- Signatures, written out here from the entry-point list ---- */

static_assert(std::is_same_v<decltype(ZestroOffline_QueryChipset),
                             void(ZestroOffline *, ZestroCompletionCb, void *,
                                  ChipsetFieldsShared **)>);
static_assert(std::is_same_v<decltype(ZestroOffline_AudioPurge),
                             bool(ZestroOffline *, ZestroCompletionCb, void *)>);
static_assert(std::is_same_v<decltype(ZestroOffline_ChipsetSetRegisterInfo),
                             bool(ZestroOffline *, ZestroCompletionCb, void *, int32_t, int32_t,
                                  const char *)>);
static_assert(std::is_same_v<decltype(ZestroOffline_DiskSetBackingInfo),
                             bool(ZestroOffline *, ZestroCompletionCb, void *, const char *,
                                  int32_t, const char *, bool)>);
static_assert(std::is_same_v<decltype(ZestroOffline_DiskExtend),
                             bool(ZestroOffline *, ZestroCompletionCb, void *, const char *,
                                  int64_t)>);
static_assert(std::is_same_v<decltype(ZestroOffline_SensorSetLocation),
                             bool(ZestroOffline *, ZestroCompletionCb, void *, double, double,
                                  double, double, double)>);
static_assert(std::is_same_v<decltype(ZestroOffline_SnapshotTake),
                             bool(ZestroOffline *, ZestroCompletionCb, void *, const char *,
                                  const char *, int32_t, int32_t, bool, bool, ZestroBlob)>);
static_assert(std::is_same_v<decltype(ZestroOffline_VTPMCloneVTPM),
                             bool(ZestroOffline *, ZestroCompletionCb, void *, ZestroBlob,
                                  ZestroBlob)>);
static_assert(std::is_same_v<decltype(ZestroOffline_HbrSetHBRVmConfig),
                             bool(ZestroOffline *, ZestroCompletionCb, void *, int64_t,
                                  const char *, const char *, int32_t, int64_t, bool, bool, bool,
                                  bool, bool, const char *, int32_t, const char *, bool)>);
static_assert(std::is_same_v<decltype(ZestroOfflineImplSnapshot.Take),
                             void (*)(ZestroOffline *, ZestroCompletionCb, void *, MsgList **,
                                      const char *, const char *, int32_t, int32_t, bool, bool,
                                      ZestroBlob)>);
static_assert(std::is_same_v<decltype(ZestroOfflineImplDisk.SetMode),
                             void (*)(ZestroOffline *, MsgList **, const char *, int32_t)>);
static_assert(offsetof(GuestOpsFieldsShared, destroy) == 0 &&
              sizeof(GuestOpsFieldsShared) == sizeof(ZestroFieldsDestroyFn));

/* ---- The name table ---- */

TEST(OfflineApiTableTest, HoldsEveryEntryPointOnceInByteOrder)
{
   EXPECT_EQ(ZESTRO_OFFLINE_NUM_OBJECTS, 70);
   EXPECT_EQ(ZESTRO_OFFLINE_NUM_METHODS, 461);
   ASSERT_EQ(ZestroOfflineApiTableCount, 531u);
   ASSERT_EQ(std::size(kZestroOfflineApiTestTable), 531u);
   EXPECT_STREQ(ZestroOfflineApiTable[0].name, "ZestroOffline_AudioPurge");
   EXPECT_STREQ(ZestroOfflineApiTable[530].name, "ZestroOffline_ZestroSampleStrArrayFill");
   EXPECT_EQ(ZestroOfflineApiTable[531].name, nullptr);
   EXPECT_EQ(ZestroOfflineApiTable[531].function, nullptr);

   std::set<std::string> listed;
   for (uint32_t i = 0; i < ZestroOfflineApiTableCount; i++) {
      const ZestroNameTableEntry &row = ZestroOfflineApiTable[i];
      if (i > 0) {
         EXPECT_LT(strcmp(ZestroOfflineApiTable[i - 1].name, row.name), 0) << row.name;
      }
      const ZestroOfflineApiTestEntry *entry = FindTestEntry(row.name);
      ASSERT_NE(entry, nullptr) << row.name;
      EXPECT_EQ(row.function, entry->function) << row.name;
      EXPECT_EQ(ZestroOffline_LookupApi(row.name), entry->function) << row.name;
      listed.insert(row.name);
   }
   EXPECT_EQ(listed.size(), 531u);
}

TEST(OfflineApiTableTest, LookupFindsOnlyExactNames)
{
   EXPECT_EQ(ZestroOffline_LookupApi("ZestroOffline_ChipsetSetMemSize"),
             reinterpret_cast<ZestroFunction>(&ZestroOffline_ChipsetSetMemSize));
   EXPECT_EQ(ZestroOffline_LookupApi("ZestroOffline_QueryDisk"),
             reinterpret_cast<ZestroFunction>(&ZestroOffline_QueryDisk));
   const char *missing[] = {
      "ZestroOffline_AudioPurg",          /* before the first row */
      "ZestroOffline_ZestroSampleZ",      /* after the last row */
      "ZestroOffline_ChipsetSetMemSizes", /* between two rows */
      "ZestroOffline_chipsetSetMemSize",  /* case differs */
      "",
   };
   for (const char *name : missing) {
      EXPECT_EQ(ZestroOffline_LookupApi(name), nullptr) << name;
   }
   EXPECT_EQ(ZestroOffline_LookupApi(nullptr), nullptr);
   EXPECT_EQ(Zestro_LookupNameTable(ZestroOfflineApiTable, 0, "ZestroOffline_AudioPurge"),
             nullptr);
   EXPECT_EQ(Zestro_LookupNameTable(nullptr, 5, "ZestroOffline_AudioPurge"), nullptr);
}

/* ---- The registry behind the entry points ---- */

TEST(OfflineApiRegistryTest, DescribesEveryMethodWithItsFlags)
{
   uint32_t count = 0;
   const ZestroInterfaceDesc *interfaces = Zestro_GetInterfaceTable(&count);
   ASSERT_EQ(count, 70u);
   uint32_t methods = 0, longs = 0, noMutable = 0, noWrite = 0, selfComplete = 0;
   for (uint32_t i = 0; i < count; i++) {
      if (i > 0) {
         EXPECT_LT(strcmp(interfaces[i - 1].name, interfaces[i].name), 0);
      }
      for (uint32_t m = 0; m < interfaces[i].methodCount; m++) {
         const ZestroMethodDesc *desc = interfaces[i].methods[m];
         EXPECT_EQ(Zestro_LookupMethod(interfaces[i].name, desc->name), desc);
         std::string entry = std::string("ZestroOffline_") + interfaces[i].name + desc->name;
         /* The full registry also holds the online-only methods. */
         EXPECT_EQ(ZestroOffline_LookupApi(entry.c_str()) != nullptr,
                   (desc->flags & ZESTRO_METHOD_OFFLINE) != 0) << entry;
         if (!(desc->flags & ZESTRO_METHOD_OFFLINE)) {
            continue;
         }
         methods++;
         longs += (desc->flags & ZESTRO_METHOD_LONG) != 0;
         noMutable += (desc->flags & ZESTRO_METHOD_NO_MUTABLE) != 0;
         noWrite += (desc->flags & ZESTRO_METHOD_NO_WRITE) != 0;
         selfComplete += (desc->flags & ZESTRO_METHOD_SELF_COMPLETE) != 0;
      }
   }
   EXPECT_EQ(methods, 461u);
   EXPECT_EQ(longs, 15u);
   EXPECT_EQ(noMutable, 3u);
   EXPECT_EQ(noWrite, 6u);
   EXPECT_EQ(selfComplete, 1u);

   const ZestroMethodDesc *branch = Zestro_LookupMethod("Disk", "Branch");
   ASSERT_NE(branch, nullptr);
   EXPECT_EQ(branch->flags, ZESTRO_METHOD_OFFLINE | ZESTRO_METHOD_ONLINE | ZESTRO_METHOD_LONG);
   ASSERT_EQ(branch->paramCount, 1u);
   EXPECT_STREQ(branch->params[0].name, "diskLabel");
   EXPECT_EQ(branch->params[0].type.kind, ZESTRO_KIND_STRING);
   EXPECT_EQ(Zestro_LookupMethod("Upgrade", "ChangeVirtualHardware")->flags, 0x25u);
   EXPECT_EQ(Zestro_LookupMethod("Snapshot", "TakeCancel")->flags, 0x53u);
   EXPECT_EQ(Zestro_LookupMethod("Disk", "RecryptByFQID")->flags, 0x87u);

   const ZestroMethodDesc *layout = Zestro_LookupMethod("Chipset", "SetMotherboardLayout");
   ASSERT_NE(layout, nullptr);
   const ZestroEnumDesc *values = Zestro_ParamEnum(&layout->params[0]);
   ASSERT_NE(values, nullptr);
   EXPECT_STREQ(values->enumName, "MotherboardLayout");
   EXPECT_EQ(values->valueCount, 2u);

   EXPECT_EQ(Zestro_LookupMethod("Disk", "NoSuchMethod"), nullptr);
   EXPECT_EQ(Zestro_LookupMethod("NoSuchObject", "Branch"), nullptr);
   EXPECT_EQ(Zestro_LookupMethod(nullptr, "Branch"), nullptr);
}

/* ---- Every entry point through the whole table ---- */

class OfflineApiTest : public offlinetest::OfflineTest {
protected:
   void SetUp() override
   {
      OfflineTest::SetUp();
      path_ = Fixture("vm.tqx");
      ASSERT_TRUE(Open(path_));
   }

   /* Runs one entry point; the completion it reported and its outcome. */
   static bool Call(const ZestroOfflineApiTestEntry &entry, ZestroOffline *handle,
                    Completion *done)
   {
      return entry.call(handle, Completion::Callback, done);
   }

   std::string path_;
};

TEST_F(OfflineApiTest, WithoutAHandleEveryEntryPointFailsThroughItsCallback)
{
   for (const ZestroOfflineApiTestEntry &entry : kZestroOfflineApiTestTable) {
      Completion done;
      EXPECT_FALSE(Call(entry, nullptr, &done)) << entry.name;
      EXPECT_EQ(done.calls, 1) << entry.name;
      EXPECT_EQ(done.status, ZESTRO_STATUS_ERROR) << entry.name;
      std::vector<std::string> expected = {kNullHandle};
      if (entry.method != nullptr && !entry.registered()) {
         expected.push_back(kNotImplemented);
      }
      EXPECT_EQ(done.ids, expected) << entry.name;
   }
}

TEST_F(OfflineApiTest, AnEmptySlotAnswersNotImplementedAndChangesNothing)
{
   std::string before = ReadAll(path_);
   zestrotest::FileIdentity identity = IdentityOf(path_);
   int empty = 0, alwaysEmpty = 0;
   for (const ZestroOfflineApiTestEntry &entry : kZestroOfflineApiTestTable) {
      if (!entry.implementable) {
         alwaysEmpty++;
         EXPECT_FALSE(entry.registered()) << entry.name;
      }
      if (entry.registered()) {
         continue;
      }
      empty++;
      Completion done;
      EXPECT_FALSE(Call(entry, handle_, &done)) << entry.name;
      EXPECT_EQ(done.calls, 1) << entry.name;
      EXPECT_EQ(done.ids, std::vector<std::string>{kNotImplemented}) << entry.name;
      EXPECT_EQ(Text(done), "Command not implemented.") << entry.name;
   }
   EXPECT_EQ(alwaysEmpty, 106);
   EXPECT_GE(empty, alwaysEmpty);
   EXPECT_EQ(ReadAll(path_), before);
   EXPECT_TRUE(IdentityOf(path_) == identity);
   EXPECT_FALSE(Dictionary_IsModified(handle_->dict));
}

TEST_F(OfflineApiTest, TheChipsetBackEndFillsEverySlot)
{
   ZestroOfflineRegisterChipset();
   int chipset = 0;
   for (const ZestroOfflineApiTestEntry &entry : kZestroOfflineApiTestTable) {
      if (strcmp(entry.object, "Chipset") == 0) {
         EXPECT_TRUE(entry.registered()) << entry.name;
         chipset++;
      }
   }
   EXPECT_EQ(chipset, 26);
}

/* ---- The call sequence, on borrowed slots ---- */

struct Recorder {
   static inline int calls = 0;
   static inline std::vector<std::string> texts;
   static inline const char *setKey = nullptr;
   static inline bool fail = false;

   static void Reset(const char *key = nullptr, bool failing = false)
   {
      calls = 0;
      texts.clear();
      setKey = key;
      fail = failing;
   }

   static void Act(ZestroOffline *handle, MsgList **messages)
   {
      calls++;
      if (setKey != nullptr) {
         ConfigOps *ops = ZestroOfflineGetConfigOps(handle);
         ops->SetString(ops, "set", setKey);
      }
      if (fail) {
         MsgList_Append(messages, MSGID(test.failed) "The implementation failed.");
      }
   }

   static void String(ZestroOffline *handle, MsgList **messages, const char *text)
   {
      texts.push_back(text != nullptr ? text : "(none)");
      Act(handle, messages);
   }

   static void Enum(ZestroOffline *handle, MsgList **messages, int32_t)
   {
      Act(handle, messages);
   }

   static void TwoStrings(ZestroOffline *handle, MsgList **messages, const char *,
                          const char *)
   {
      Act(handle, messages);
   }

   static void NoArgs(ZestroOffline *handle, MsgList **messages) { Act(handle, messages); }
};

TEST_F(OfflineApiTest, EnumArgumentsAreCheckedAgainstTheirValueCount)
{
   SlotOverride slot(ZestroOfflineImplZestroSample.SetEnumValue, &Recorder::Enum);
   struct Case {
      int32_t value;
      bool ok;
   } cases[] = {{0, true}, {2, true}, {3, false}, {-1, false}};
   for (const Case &c : cases) {
      Recorder::Reset();
      Completion done;
      EXPECT_EQ(ZestroOffline_ZestroSampleSetEnumValue(handle_, Completion::Callback, &done,
                                                        c.value),
                c.ok)
         << c.value;
      EXPECT_EQ(Recorder::calls, c.ok ? 1 : 0) << c.value;
      if (!c.ok) {
         EXPECT_EQ(done.ids, std::vector<std::string>{"msg.zestro.input.enum.range"});
         EXPECT_EQ(Text(done), "Enumerated input 'newEnumValue' (" + std::to_string(c.value) +
                                 ") is not within range 0-2.");
      }
   }
}

TEST_F(OfflineApiTest, EveryBadStringIsReportedInParameterOrder)
{
   SlotOverride slot(ZestroOfflineImplFaultTolerance.Register, &Recorder::TwoStrings);
   Recorder::Reset();
   KeptList kept;
   EXPECT_FALSE(ZestroOffline_FaultToleranceRegister(handle_, KeptList::Callback, &kept,
                                                     "bad\xff", "worse\xfe"));
   EXPECT_EQ(Recorder::calls, 0);
   std::vector<std::string> texts = Texts(kept.list);
   ASSERT_EQ(texts.size(), 2u);
   EXPECT_EQ(texts[0].rfind("String input 'uuid' is not encoded in UTF-8 ('bad", 0), 0u);
   EXPECT_EQ(texts[1].rfind("String input 'secondaryTqxFilePath' is not encoded", 0), 0u);

   /* Without a handle the null-handle message comes first, then the inputs. */
   Completion done;
   EXPECT_FALSE(ZestroOffline_FaultToleranceRegister(nullptr, Completion::Callback, &done,
                                                     "bad\xff", nullptr));
   EXPECT_EQ(done.ids, (std::vector<std::string>{kNullHandle,
                                                 "msg.zestro.input.string.encoding"}));
}

TEST_F(OfflineApiTest, ASuccessfulChangeIsWrittenBackOnceAndReported)
{
   SlotOverride slot(ZestroOfflineImplZestroSample.SetStringValue, &Recorder::String);
   Recorder::Reset("sample.value");
   Completion done;
   EXPECT_TRUE(ZestroOffline_ZestroSampleSetStringValue(handle_, Completion::Callback, &done,
                                                        "caf\xc3\xa9"));
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.status, ZESTRO_STATUS_DONE);
   EXPECT_EQ(Recorder::texts, std::vector<std::string>{"caf\xc3\xa9"});
   EXPECT_NE(ReadAll(path_).find("sample.value = \"set\""), std::string::npos);

   /* A string argument that is none passes its check. */
   EXPECT_TRUE(ZestroOffline_ZestroSampleSetStringValue(handle_, nullptr, nullptr, nullptr));
   EXPECT_EQ(Recorder::texts.back(), "(none)");
}

TEST_F(OfflineApiTest, AFailedImplementationKeepsItsChangeInMemoryOnly)
{
   SlotOverride slot(ZestroOfflineImplZestroSample.SetStringValue, &Recorder::String);
   std::string before = ReadAll(path_);
   Recorder::Reset("sample.value", true);
   Completion done;
   EXPECT_FALSE(ZestroOffline_ZestroSampleSetStringValue(handle_, Completion::Callback, &done,
                                                         "x"));
   EXPECT_EQ(done.ids, std::vector<std::string>{"msg.test.failed"});
   EXPECT_EQ(Text(done), "The implementation failed.");
   EXPECT_EQ(done.code, ZESTRO_RESULT_CODE_MESSAGE);
   EXPECT_EQ(ReadAll(path_), before);
   EXPECT_TRUE(Dictionary_IsModified(handle_->dict));
}

TEST_F(OfflineApiTest, ABatchDefersTheWrite)
{
   SlotOverride slot(ZestroOfflineImplZestroSample.SetStringValue, &Recorder::String);
   std::string before = ReadAll(path_);
   ASSERT_TRUE(ZestroOffline_BeginBatch(handle_, nullptr, nullptr));
   Recorder::Reset("sample.value");
   EXPECT_TRUE(ZestroOffline_ZestroSampleSetStringValue(handle_, nullptr, nullptr, "x"));
   EXPECT_EQ(ReadAll(path_), before);
   ASSERT_TRUE(ZestroOffline_EndBatch(handle_, nullptr, nullptr, ZESTRO_OFFLINE_BATCH_COMMIT));
   EXPECT_NE(ReadAll(path_).find("sample.value = \"set\""), std::string::npos);
}

TEST_F(OfflineApiTest, AReadOnlyHandleRefusesChangesUnlessTheMethodIsExempt)
{
   SlotOverride stringSlot(ZestroOfflineImplZestroSample.SetStringValue, &Recorder::String);
   SlotOverride bridgeSlot(ZestroOfflineImplVmhsBridge.SetCfgState, &Recorder::String);
   handle_->readOnly = true;
   Recorder::Reset();
   Completion done;
   EXPECT_FALSE(ZestroOffline_ZestroSampleSetStringValue(handle_, Completion::Callback, &done,
                                                         "x"));
   EXPECT_EQ(Recorder::calls, 0);
   EXPECT_EQ(Text(done), "Command 'ZestroSample.SetStringValue' cannot apply to a read-only copy.");

   EXPECT_TRUE(ZestroOffline_VmhsBridgeSetCfgState(handle_, Completion::Callback, &done, "p"));
   EXPECT_EQ(Recorder::calls, 1);
}

TEST_F(OfflineApiTest, AnInvalidConfigurationIsNotChanged)
{
   std::string empty = Fixture("empty.tqx");
   ASSERT_FALSE(Open(empty));
   SlotOverride slot(ZestroOfflineImplZestroSample.IncCounter, &Recorder::NoArgs);
   Recorder::Reset();
   Completion done;
   EXPECT_FALSE(ZestroOffline_ZestroSampleIncCounter(handle_, Completion::Callback, &done));
   EXPECT_EQ(Recorder::calls, 0);
   EXPECT_FALSE(done.ids.empty());
   EXPECT_EQ(done.ids.back(), "msg.zestro.method.invalidConfig");
}

TEST_F(OfflineApiTest, ANoWriteMethodNeverWritesBack)
{
   SlotOverride slot(ZestroOfflineImplSnapshot.TakeCancel, &Recorder::NoArgs);
   std::string before = ReadAll(path_);
   Recorder::Reset("sample.value");
   EXPECT_TRUE(ZestroOffline_SnapshotTakeCancel(handle_, nullptr, nullptr));
   EXPECT_EQ(Recorder::calls, 1);
   EXPECT_EQ(ReadAll(path_), before);
   EXPECT_TRUE(Dictionary_IsModified(handle_->dict));
}

struct Progress {
   static void Long(ZestroOffline *, ZestroCompletionCb callback, void *clientData,
                    MsgList **)
   {
      ZestroResult progress;
      Zestro_InitResult(&progress);
      progress.m_status = ZESTRO_STATUS_IN_PROGRESS;
      progress.code = 50;
      callback(clientData, &progress);
      Zestro_ClearResult(&progress);
   }

   static void SelfCompleting(ZestroOffline *, ZestroCompletionCb callback, void *clientData,
                              MsgList **, const char *, const char *, const char *,
                              const char *)
   {
      ZestroResult final;
      Zestro_InitResult(&final);
      callback(clientData, &final);
   }
};

struct Statuses {
   std::vector<uint32_t> seen;
   static void Callback(void *data, const ZestroResult *result)
   {
      static_cast<Statuses *>(data)->seen.push_back(result->m_status);
   }
};

TEST_F(OfflineApiTest, ALongMethodReportsProgressBeforeItsOneFinalResult)
{
   SlotOverride slot(ZestroOfflineImplZestroSample.CommandWithProgress, &Progress::Long);
   Statuses statuses;
   EXPECT_TRUE(ZestroOffline_ZestroSampleCommandWithProgress(handle_, Statuses::Callback,
                                                             &statuses));
   EXPECT_EQ(statuses.seen,
             (std::vector<uint32_t>{ZESTRO_STATUS_IN_PROGRESS, ZESTRO_STATUS_DONE}));
}

TEST_F(OfflineApiTest, ASelfCompletingMethodLeavesTheCallbackToItsImplementation)
{
   SlotOverride slot(ZestroOfflineImplDisk.RecryptByFQID, &Progress::SelfCompleting);
   Statuses statuses;
   EXPECT_TRUE(ZestroOffline_DiskRecryptByFQID(handle_, Statuses::Callback, &statuses, "scsi0:0",
                                               "p", "s", "k"));
   EXPECT_EQ(statuses.seen, std::vector<uint32_t>{ZESTRO_STATUS_DONE});
   /* The lock was given back: another call on the handle goes through. */
   Completion done;
   ZestroOffline_QueryGuestOps(handle_, Completion::Callback, &done, nullptr);
   EXPECT_EQ(done.calls, 1);
}

/* ---- Queries and field records ---- */

struct QueryFill {
   static inline bool fail = false;
   static void Sched(ZestroOffline *, MsgList **messages, SchedFieldsShared *fields)
   {
      EXPECT_EQ(fields->destroy, &ZestroOfflineDestroySchedFieldsShared);
      if (fail) {
         MsgList_Append(messages, MSGID(test.failed) "The query failed.");
      }
   }
};

TEST_F(OfflineApiTest, AQueryHandsOutItsRecordOnlyOnSuccess)
{
   SlotOverride slot(ZestroOfflineImplSched.Query, &QueryFill::Sched);
   SchedFieldsShared *const untouched = reinterpret_cast<SchedFieldsShared *>(0x1);

   QueryFill::fail = false;
   SchedFieldsShared *record = nullptr;
   Completion done;
   ZestroOffline_QuerySched(handle_, Completion::Callback, &done, &record);
   EXPECT_EQ(done.status, ZESTRO_STATUS_DONE);
   ASSERT_NE(record, nullptr);
   EXPECT_EQ(record->destroy, &ZestroOfflineDestroySchedFieldsShared);
   ZestroFields_Free(record);

   /* No out pointer: success all the same, and nothing leaks. */
   ZestroOffline_QuerySched(handle_, Completion::Callback, &done, nullptr);
   EXPECT_EQ(done.status, ZESTRO_STATUS_DONE);

   QueryFill::fail = true;
   record = untouched;
   ZestroOffline_QuerySched(handle_, Completion::Callback, &done, &record);
   EXPECT_EQ(done.ids, std::vector<std::string>{"msg.test.failed"});
   EXPECT_EQ(record, untouched);

   /* Without a handle only the null-handle message, implemented or not. */
   ZestroOffline_QuerySched(nullptr, Completion::Callback, &done, &record);
   EXPECT_EQ(done.ids, std::vector<std::string>{kNullHandle});
   ZestroOffline_QueryGuestOps(nullptr, Completion::Callback, &done, nullptr);
   EXPECT_EQ(done.ids, std::vector<std::string>{kNullHandle});
   EXPECT_EQ(record, untouched);
}

TEST_F(OfflineApiTest, AnUnimplementedQueryStoresNothing)
{
   GuestOpsFieldsShared *const untouched = reinterpret_cast<GuestOpsFieldsShared *>(0x1);
   GuestOpsFieldsShared *record = untouched;
   Completion done;
   ZestroOffline_QueryGuestOps(handle_, Completion::Callback, &done, &record);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(Text(done), "Command not implemented.");
   EXPECT_EQ(record, untouched);
}

TEST(OfflineFieldsTest, FreeingReleasesEveryOwnedMember)
{
   ZestroFields_Free(nullptr);
   ChipsetFieldsShared *record =
      static_cast<ChipsetFieldsShared *>(Util_SafeCalloc(1, sizeof *record));
   record->destroy = ZestroOfflineDestroyChipsetFieldsShared;
   record->lePubKeyHash = Util_SafeStrdup("hash");
   record->cpuID1.ecx = Util_SafeStrdup("0x1f");
   record->cpuID88.edx_amd = Util_SafeStrdup("--------------------------------");
   ZestroFields_Free(record);   /* the leak checker sees the rest */
}

}  // namespace
