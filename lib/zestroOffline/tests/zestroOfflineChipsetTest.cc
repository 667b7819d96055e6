/*
 * The Chipset back end end to end, through its entry points on fixture VMs:
 * the query's fields and its checks, and every setter's check, key, default
 * and write-back, with refused values leaving the file as it was.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zestroOffline/tests/deviceTestUtil.h"

namespace {

using offlineapitest::Text;
using devicetest::Completion;
using devicetest::kMinimal;
using zestrotest::IdentityOf;
using zestrotest::ReadAll;
using zestrotest::WriteAll;

const char kMask32[] = "----:----:----:----:----:----:----:---1";

class ChipsetTest : public devicetest::DeviceTest {
protected:
   void SetUp() override
   {
      DeviceTest::SetUp();
      /* Filling the table again is harmless; it makes these tests independent
       * of which back ends the process-wide registration already lists. */
      ZestroOfflineRegisterChipset();
   }

   void OpenFixture() { DeviceTest::OpenFixture("chipsetVm.tqx"); }

   ChipsetFieldsShared *Query() { return DeviceTest::Query(ZestroOffline_QueryChipset); }
};

TEST_F(ChipsetTest, QueryReportsEveryFieldOfTheConfiguration)
{
   OpenFixture();
   ChipsetFieldsShared *f = Query();
   ASSERT_NE(f, nullptr) << done_.text;
   EXPECT_EQ(f->destroy, &ZestroOfflineDestroyChipsetFieldsShared);
   EXPECT_TRUE(f->ich7mPresent);
   EXPECT_TRUE(f->smcPresent);
   EXPECT_EQ(f->vcpuCount, 8);
   EXPECT_EQ(f->vcpuCoresPerSocket, 4);
   EXPECT_FALSE(f->vcpuAutoCoresPerSocket);
   EXPECT_TRUE(f->vcpuHotAdd);
   EXPECT_TRUE(f->vcpuHotRemove);
   EXPECT_TRUE(f->virtualizedPMC);
   EXPECT_TRUE(f->virtualizedHV);
   EXPECT_TRUE(f->onlineStandby);
   EXPECT_EQ(f->memorySize, 4096);
   EXPECT_TRUE(f->memoryHotAdd);
   EXPECT_TRUE(f->memoryHotRemove);
   EXPECT_EQ(f->memoryMaxSize, 8192);
   EXPECT_EQ(f->memoryMaxGrowMultiplier, 32);
   EXPECT_EQ(f->memoryGranuleSize, 64);
   EXPECT_EQ(f->epcSize, 128);
   EXPECT_EQ(f->flcMode, 1);
   EXPECT_STREQ(f->lePubKeyHash, "abc123");
   EXPECT_TRUE(f->sgxAttestationRequired);
   EXPECT_TRUE(f->sevEnabled);
   EXPECT_TRUE(f->sevSnpEnabled);
   EXPECT_TRUE(f->tdxEnabled);
   EXPECT_EQ(f->motherboardLayout, 1);
   EXPECT_EQ(f->simultaneousThreads, 2);
   EXPECT_EQ(f->cpuID0.eax, nullptr);   /* empty counts as absent */
   EXPECT_STREQ(f->cpuID1.ecx, "0x1f");
   EXPECT_STREQ(f->cpuID81.edx_amd, kMask32);
   EXPECT_STREQ(f->cpuID88.ebx, "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
   EXPECT_EQ(f->cpuID80.eax, nullptr);
   ZestroFields_Free(f);
}

TEST_F(ChipsetTest, QueryOfAMinimalConfigurationGivesTheDefaults)
{
   OpenText(kMinimal);
   ChipsetFieldsShared *f = Query();
   ASSERT_NE(f, nullptr) << done_.text;
   EXPECT_EQ(f->vcpuCount, 1);
   EXPECT_EQ(f->memorySize, 32);
   EXPECT_EQ(f->memoryMaxSize, 0);
   EXPECT_EQ(f->memoryMaxGrowMultiplier, 16);
   EXPECT_EQ(f->memoryGranuleSize, 0);
   EXPECT_EQ(f->flcMode, 2);
   EXPECT_EQ(f->simultaneousThreads, 1);
   EXPECT_EQ(f->motherboardLayout, 0);
   EXPECT_EQ(f->lePubKeyHash, nullptr);
   EXPECT_FALSE(f->sevEnabled);
   EXPECT_EQ(f->cpuID1.ecx, nullptr);
   /* Version 21 has automatic cores per socket. */
   EXPECT_TRUE(f->vcpuAutoCoresPerSocket);
   EXPECT_EQ(f->vcpuCoresPerSocket, 0);
   ZestroFields_Free(f);
}

TEST_F(ChipsetTest, CoresPerSocketFollowTheAutomaticFlag)
{
   struct Case {
      const char *extra;
      bool withState;
      int32_t cores;
      bool automatic;
   } cases[] = {
      {"cpuid.coresPerSocket.auto = \"FALSE\"\n", false, 1, false},
      {"cpuid.coresPerSocket.auto = \"FALSE\"\ncpuid.coresPerSocket = \"-3\"\n", false, 1, false},
      {"cpuid.coresPerSocket = \"2\"\n", false, 2, false},
      {"cpuid.coresPerSocket.cookie = \"6\"\n", false, 0, true},
      {"cpuid.coresPerSocket.cookie = \"6\"\n", true, 6, true},
      {"", true, 0, true},   /* the cookie is lost */
   };
   for (const Case &c : cases) {
      std::string text = std::string(kMinimal) + c.extra;
      if (c.withState) {
         WriteAll(Path("vm.tqss"), "state");
         text += "checkpoint.vmState = \"vm.tqss\"\n";
      }
      OpenText(text);
      ChipsetFieldsShared *f = Query();
      ASSERT_NE(f, nullptr) << c.extra;
      EXPECT_EQ(f->vcpuCoresPerSocket, c.cores) << c.extra << c.withState;
      EXPECT_EQ(f->vcpuAutoCoresPerSocket, c.automatic) << c.extra << c.withState;
      ZestroFields_Free(f);
   }
   /* Before version 20 the flag is off unless the file sets it. */
   OpenText("config.version = \"8\"\nvirtualHW.version = \"19\"\n");
   ChipsetFieldsShared *f = Query();
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->vcpuCoresPerSocket, 1);
   EXPECT_FALSE(f->vcpuAutoCoresPerSocket);
   ZestroFields_Free(f);
}

TEST_F(ChipsetTest, QueryOfInvalidValuesFailsWithEveryMessage)
{
   struct Case {
      const char *extra;
      std::vector<std::string> ids;
      std::string text;
   } cases[] = {
      {"numvcpus = \"4096\"\n", {"msg.pAndM.invalidNumVcpus"},
       "Number of virtual CPUs (4096) is invalid."},
      {"chipset.motherboardLayout = \"ACPI\"\n", {"msg.pAndM.invalidMotherboardLayout"},
       "Motherboard Layout (ACPI) is invalid."},
      {"cpuid.1.ecx.amd = \"0x1f\"\n", {"msg.pAndM.invalidRegisterValue"},
       "CPUID register value (0x1f) is invalid."},
      {"memory.gransize = \"6\"\n", {"msg.pAndM.invalidMemGranuleSize"},
       "Memory granule size (6) is invalid."},
      {"numvcpus = \"3000\"\nmemory.maxgrow = \"0\"\nmemory.gransize = \"8192\"\n",
       {"msg.pAndM.invalidNumVcpus", "msg.pAndM.invalidMemGrowMultiplier",
        "msg.pAndM.invalidMemGranuleSize"},
       ""},
   };
   for (const Case &c : cases) {
      OpenText(std::string(kMinimal) + c.extra);
      EXPECT_EQ(Query(), nullptr) << c.extra;
      EXPECT_EQ(done_.status, ZESTRO_STATUS_ERROR) << c.extra;
      EXPECT_EQ(done_.ids, c.ids) << c.extra;
      if (!c.text.empty()) {
         EXPECT_EQ(Text(done_), c.text) << c.extra;
      }
   }
}

/* ---- Setters ---- */

typedef bool (*Setter)(ZestroOffline *handle, Completion *done);

template <typename T, bool (*Fn)(ZestroOffline *, ZestroCompletionCb, void *, T), auto V>
bool Set(ZestroOffline *handle, Completion *done)
{
   return Fn(handle, Completion::Callback, done, V);
}

#define SET(method, value) (Set<decltype(value), ZestroOffline_Chipset##method, value>)

struct SetterCase {
   const char *name;
   Setter set;
   const char *key;
   std::optional<std::string> stored;   /* when accepted */
   const char *refusal;                 /* message id when refused, else nullptr */
};

const char kVcpuMsg[] = "msg.pAndM.invalidNumVcpus";
const char kMemMsg[] = "msg.pAndM.invalidMemSize";
const char kMaxMsg[] = "msg.pAndM.invalidMemMaxSize";
const char kGrowMsg[] = "msg.pAndM.invalidMemGrowMultiplier";
const char kGranMsg[] = "msg.pAndM.invalidMemGranuleSize";
const char kCoresMsg[] = "msg.pAndM.invalidCoresPerSocket";
const char kSmtMsg[] = "msg.smt.invalidNumSMT";
const char kPlatformMsg[] = "msg.zestro.notOnThisPlatform";
const char kEnumMsg[] = "msg.zestro.input.enum.range";

const std::optional<std::string> kRemoved;

const SetterCase kSetterCases[] = {
   {"vcpus 4", SET(SetVCpuCount, 4), "numvcpus", "4", nullptr},
   {"vcpus 2048", SET(SetVCpuCount, 2048), "numvcpus", "2048", nullptr},
   {"vcpus 1", SET(SetVCpuCount, 1), "numvcpus", kRemoved, nullptr},
   {"vcpus 0", SET(SetVCpuCount, 0), "numvcpus", kRemoved, kVcpuMsg},
   {"vcpus 2049", SET(SetVCpuCount, 2049), "numvcpus", kRemoved, kVcpuMsg},
   {"vcpus -1", SET(SetVCpuCount, -1), "numvcpus", kRemoved, kVcpuMsg},
   {"mem 36", SET(SetMemSize, 36), "memsize", "36", nullptr},
   {"mem 32", SET(SetMemSize, 32), "memsize", kRemoved, nullptr},
   {"mem 30", SET(SetMemSize, 30), "memsize", kRemoved, kMemMsg},
   {"mem 0", SET(SetMemSize, 0), "memsize", kRemoved, kMemMsg},
   {"mem -4", SET(SetMemSize, -4), "memsize", kRemoved, kMemMsg},
   {"max 16", SET(SetMemMaxSize, 16), "memory.maxsize", "16", nullptr},
   {"max 0", SET(SetMemMaxSize, 0), "memory.maxsize", kRemoved, kMaxMsg},
   {"max 6", SET(SetMemMaxSize, 6), "memory.maxsize", kRemoved, kMaxMsg},
   {"grow 16", SET(SetMemGrowMultiplier, 16), "memory.maxgrow", kRemoved, nullptr},
   {"grow 1000", SET(SetMemGrowMultiplier, 1000), "memory.maxgrow", "1000", nullptr},
   {"grow 1001", SET(SetMemGrowMultiplier, 1001), "memory.maxgrow", kRemoved, kGrowMsg},
   {"grow 0", SET(SetMemGrowMultiplier, 0), "memory.maxgrow", kRemoved, kGrowMsg},
   {"granule 0", SET(SetMemGranuleSize, 0), "memory.gransize", kRemoved, nullptr},
   {"granule 4096", SET(SetMemGranuleSize, 4096), "memory.gransize", "4096", nullptr},
   {"granule 4", SET(SetMemGranuleSize, 4), "memory.gransize", "4", nullptr},
   {"granule 6", SET(SetMemGranuleSize, 6), "memory.gransize", kRemoved, kGranMsg},
   {"granule 2", SET(SetMemGranuleSize, 2), "memory.gransize", kRemoved, kGranMsg},
   {"granule 8192", SET(SetMemGranuleSize, 8192), "memory.gransize", kRemoved, kGranMsg},
   {"cores 0", SET(SetCoresPerSocket, 0), "cpuid.coresPerSocket", kRemoved, nullptr},
   {"cores 2", SET(SetCoresPerSocket, 2), "cpuid.coresPerSocket", "2", nullptr},
   {"cores -1", SET(SetCoresPerSocket, -1), "cpuid.coresPerSocket", kRemoved, kCoresMsg},
   {"smt 1", SET(SetSimultaneousThreads, 1), "cpuid.numSMT", kRemoved, nullptr},
   {"smt 3", SET(SetSimultaneousThreads, 3), "cpuid.numSMT", kRemoved, kSmtMsg},
   {"smt 0", SET(SetSimultaneousThreads, 0), "cpuid.numSMT", kRemoved, kSmtMsg},
   {"layout i440bx", SET(SetMotherboardLayout, 0), "chipset.motherboardLayout", "i440bx",
    nullptr},
   {"layout 2", SET(SetMotherboardLayout, 2), "chipset.motherboardLayout", kRemoved, kEnumMsg},
   {"vcpu hot add off", SET(SetVCPUHotAdd, false), "vcpu.hotadd", kRemoved, nullptr},
   {"vcpu hot remove off", SET(SetVCPUHotRemove, false), "vcpu.hotremove", kRemoved, nullptr},
   {"mem hot add off", SET(SetMemHotAdd, false), "mem.hotadd", kRemoved, nullptr},
   {"mem hot remove off", SET(SetMemHotRemove, false), "mem.hotremove", kRemoved, nullptr},
   {"standby off", SET(SetOnlineStandby, false), "chipset.onlineStandby", kRemoved, nullptr},
   {"vhv off", SET(SetVirtualizedHV, false), "vhv.enable", kRemoved, nullptr},
   {"vpmc off", SET(SetVirtualizedPMC, false), "vpmc.enable", kRemoved, nullptr},
   {"ich7m off", SET(SetIch7mPresent, false), "ich7m.present", kRemoved, nullptr},
   {"smc off", SET(SetSmcPresent, false), "smc.present", kRemoved, nullptr},
   {"epc", SET(SetEPCSize, 64), "sgx.epcSize", kRemoved, kPlatformMsg},
   {"flc", SET(SetFLCMode, 0), "sgx.flc.mode", kRemoved, kPlatformMsg},
   {"attestation", SET(SetSGXAttestationRequired, false), "sgx.attestation.required", kRemoved,
    kPlatformMsg},
   {"sev", SET(SetSevEnabled, false), "sev.enable", kRemoved, kPlatformMsg},
   {"sev snp", SET(SetSevSnpEnabled, false), "sev.snp", kRemoved, kPlatformMsg},
   {"tdx", SET(SetTdxEnabled, false), "tdx.enable", kRemoved, kPlatformMsg},
};

TEST_F(ChipsetTest, EverySetterChecksWritesAndRefusesAsItShould)
{
   for (const SetterCase &c : kSetterCases) {
      OpenFixture();
      std::string before = ReadAll(path_);
      zestrotest::FileIdentity identity = IdentityOf(path_);
      Completion done;
      bool ok = c.set(handle_, &done);
      EXPECT_EQ(done.calls, 1) << c.name;
      if (c.refusal != nullptr) {
         EXPECT_FALSE(ok) << c.name;
         EXPECT_EQ(done.ids, std::vector<std::string>{c.refusal}) << c.name;
         EXPECT_EQ(ReadAll(path_), before) << c.name;
         EXPECT_TRUE(IdentityOf(path_) == identity) << c.name;
         EXPECT_FALSE(Dictionary_IsModified(handle_->dict)) << c.name;
         continue;
      }
      EXPECT_TRUE(ok) << c.name << ": " << done.text;
      EXPECT_EQ(Stored(c.key), c.stored) << c.name;
      EXPECT_FALSE(IdentityOf(path_) == identity) << c.name;
      /* Only that key changed. */
      EXPECT_EQ(Stored("displayName"), "Chipset VM") << c.name;
   }
}

TEST_F(ChipsetTest, ASetterOnAMinimalConfigurationAddsItsKey)
{
   OpenText(kMinimal);
   Completion done;
   ASSERT_TRUE(ZestroOffline_ChipsetSetMemSize(handle_, Completion::Callback, &done, 36));
   ASSERT_TRUE(ZestroOffline_ChipsetSetVCPUHotAdd(handle_, Completion::Callback, &done, true));
   EXPECT_EQ(Stored("memsize"), "36");
   EXPECT_EQ(Stored("vcpu.hotadd"), "TRUE");
   ChipsetFieldsShared *f = Query();
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->memorySize, 36);
   EXPECT_TRUE(f->vcpuHotAdd);
   ZestroFields_Free(f);
}

TEST_F(ChipsetTest, AnUnchangedValueDoesNotRewriteTheFile)
{
   OpenFixture();
   zestrotest::FileIdentity identity = IdentityOf(path_);
   Completion done;
   EXPECT_TRUE(ZestroOffline_ChipsetSetVCpuCount(handle_, Completion::Callback, &done, 8));
   EXPECT_TRUE(ZestroOffline_ChipsetSetMotherboardLayout(handle_, Completion::Callback, &done,
                                                         1));
   EXPECT_TRUE(IdentityOf(path_) == identity);
}

TEST_F(ChipsetTest, RegisterMasksAreCheckedAndStored)
{
   struct Case {
      const char *name;
      int32_t leaf;
      int32_t target;
      const char *value;
      const char *key;
      std::optional<std::string> stored;
      std::vector<std::string> ids;
   } cases[] = {
      {"hex ecx", 1, 2, "0x1e", "cpuid.1.ecx", "0x1e", {}},
      {"hex on amd", 1, 6, "0x1f", "cpuid.1.ecx.amd", kRemoved,
       {"msg.pAndM.invalidRegisterValue"}},
      {"mask on amd", 3, 7, "--------------------------------", "cpuid.80000001.edx.amd",
       "--------------------------------", {}},
      {"31 mask characters", 0, 0, "-------------------------------", "cpuid.0.eax", kRemoved,
       {"msg.pAndM.invalidRegisterValue"}},
      {"no value removes", 1, 2, nullptr, "cpuid.1.ecx", kRemoved, {}},
      {"leaf 88", 4, 1, kMask32, "cpuid.80000008.ebx", kMask32, {}},
      {"class out of range", 5, 0, "0x1", "cpuid.0.eax", kRemoved, {kEnumMsg}},
      {"target out of range", 0, 8, "0x1", "cpuid.0.eax", kRemoved, {kEnumMsg}},
   };
   for (const Case &c : cases) {
      OpenFixture();
      std::string before = ReadAll(path_);
      Completion done;
      bool ok = ZestroOffline_ChipsetSetRegisterInfo(handle_, Completion::Callback, &done,
                                                     c.leaf, c.target, c.value);
      EXPECT_EQ(ok, c.ids.empty()) << c.name;
      EXPECT_EQ(done.ids, c.ids) << c.name;
      if (c.ids.empty()) {
         EXPECT_EQ(Stored(c.key), c.stored) << c.name;
      } else {
         EXPECT_EQ(ReadAll(path_), before) << c.name;
      }
   }
}

TEST_F(ChipsetTest, TheDirectImplementationReportsUnknownClassesAndTargets)
{
   /* The entry point's range check keeps these away; the implementation
    * still answers them on its own. */
   OpenFixture();
   ZestroOfflineLock(handle_);
   struct Case {
      int32_t leaf, target;
      const char *value;
      std::vector<std::string> ids;
   } cases[] = {
      {9, 9, "0x1", {"msg.pAndM.invalidRegisterClass", "msg.pAndM.invalidRegisterTarget"}},
      {9, 1, "zz", {"msg.pAndM.invalidRegisterClass", "msg.pAndM.invalidRegisterValue"}},
      {9, 1, "0x1", {"msg.pAndM.invalidRegisterClass"}},
      {1, 9, "0x1", {"msg.pAndM.invalidRegisterTarget"}},
   };
   for (const Case &c : cases) {
      MsgList *messages = nullptr;
      ZestroOfflineImplChipset.SetRegisterInfo(handle_, &messages, c.leaf, c.target, c.value);
      EXPECT_EQ(zestrotest::Ids(messages), c.ids) << c.leaf << " " << c.target;
      MsgList_Free(messages);
   }
   EXPECT_FALSE(Dictionary_IsModified(handle_->dict));
   ZestroOfflineUnlock(handle_);
}

TEST_F(ChipsetTest, MessagesCarryTheirValues)
{
   OpenFixture();
   Completion done;
   EXPECT_FALSE(ZestroOffline_ChipsetSetSimultaneousThreads(handle_, Completion::Callback,
                                                            &done, 3));
   EXPECT_EQ(Text(done), "SMT (3) is invalid.");
   EXPECT_FALSE(ZestroOffline_ChipsetSetMemSize(handle_, Completion::Callback, &done, 30));
   EXPECT_EQ(Text(done), "Memory (RAM) size (30) is invalid.");
   EXPECT_FALSE(ZestroOffline_ChipsetSetCoresPerSocket(handle_, Completion::Callback, &done, -2));
   EXPECT_EQ(Text(done), "Cores-per-socket attribute (-2) is invalid.");
   EXPECT_FALSE(ZestroOffline_ChipsetSetSevEnabled(handle_, Completion::Callback, &done, true));
   EXPECT_EQ(Text(done), "This operation is not supported on this platform.");
   EXPECT_FALSE(ZestroOffline_ChipsetSetLePubKeyHash(handle_, Completion::Callback, &done, "x"));
   EXPECT_EQ(done.ids, std::vector<std::string>{kPlatformMsg});
   /* The query still reports the file's value. */
   ChipsetFieldsShared *f = Query();
   ASSERT_NE(f, nullptr);
   EXPECT_TRUE(f->sevEnabled);
   ZestroFields_Free(f);
}

}  // namespace
