/*
 * Firmware and boot options, the configuration's state, the device swap,
 * feature masks, migration and guest isolation end to end, through their
 * entry points on fixture VMs.
 */
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpointdumper/dumper.h"
#include "cpuidInfo/cpuidInfo.h"
#include "guestOS/guestOS.h"
#include "vmFeature/vmFeature.h"
#include "zestroOffline/zestroOfflineCpuState.h"
#include "zestroOffline/tests/deviceTestUtil.h"

namespace {

using devicetest::Completion;
using devicetest::kMinimal;
using devicetest::kRemoved;
using devicetest::SetterCase;
using offlineapitest::Text;

const char kEnumMsg[] = "msg.zestro.input.enum.range";
const char kCheckpointWriter[] = NORVANE_TEST_DATA "/../../snapshot/tests/vmFilesFixture.py";

class PlatformTest : public devicetest::DeviceTest {
protected:
   void SetUp() override
   {
      DeviceTest::SetUp();
      ZestroOfflineRegisterBios();
      ZestroOfflineRegisterBootstrap();
      ZestroOfflineRegisterDeviceSwap();
      ZestroOfflineRegisterFeatureCompat();
      ZestroOfflineRegisterMigrate();
      ZestroOfflineRegisterGuestIsolation();
   }

   void OpenPlatform() { OpenFixture("platformVm.tqx"); }
};

template <typename Entry>
std::map<std::string, std::string> Entries(const Entry *entries, uint64_t count)
{
   std::map<std::string, std::string> map;
   for (uint64_t i = 0; i < count; i++) {
      map[entries[i].name] = entries[i].value != nullptr ? entries[i].value : "";
   }
   return map;
}

TEST_F(PlatformTest, BiosQuery)
{
   OpenPlatform();
   BiosFieldsShared *b = Query(ZestroOffline_QueryBios);
   ASSERT_NE(b, nullptr) << done_.text;
   EXPECT_EQ(b->firmware, 1);
   EXPECT_EQ(b->networkBootProtocol, 1);
   EXPECT_EQ(b->biosBootDelay, 500);
   EXPECT_EQ(b->biosBootRetryDelay, 10000);
   EXPECT_STREQ(b->biosBootOrder, "hdd,cdrom");
   EXPECT_EQ(b->biosHddOrder, nullptr);
   EXPECT_TRUE(b->biosBootRetryEnabled);
   EXPECT_FALSE(b->biosForceSetupOnce);
   EXPECT_TRUE(b->efiSecureBootEnabled);
   ZestroFields_Free(b);
}

TEST_F(PlatformTest, BiosSetters)
{
   const std::vector<SetterCase> cases = {
      {"bios", DEVICE_CALL(BiosSetFirmware, 0), "firmware", kRemoved, {}},
      {"firmware 2", DEVICE_CALL(BiosSetFirmware, 2), nullptr, kRemoved, {kEnumMsg}},
      {"ipv4", DEVICE_CALL(BiosSetNetworkBootProtocol, 0), "networkBootProtocol", kRemoved, {}},
      {"delay -1", DEVICE_CALL(BiosSetBiosBootDelay, -1), nullptr, kRemoved,
       {"msg.bios.invalidDelay"}},
      {"delay 0", DEVICE_CALL(BiosSetBiosBootDelay, 0), "bios.bootDelay", kRemoved, {}},
      {"retry 10000", DEVICE_CALL(BiosSetBiosBootRetryDelay, 10000), "bios.bootRetry.delay",
       kRemoved, {}},
      {"retry 5", DEVICE_CALL(BiosSetBiosBootRetryDelay, 5), "bios.bootRetry.delay", "5", {}},
      {"retry off", DEVICE_CALL(BiosSetBiosBootRetryEnabled, false), "bios.bootRetry.enabled",
       kRemoved, {}},
      {"setup once", DEVICE_CALL(BiosSetBiosForceSetupOnce, true), "bios.forceSetupOnce", "TRUE",
       {}},
      {"legacy", DEVICE_CALL(BiosSetEFILegacyBootEnabled, true), "efi.legacyBoot.enabled",
       "TRUE", {}},
      {"secure off", DEVICE_CALL(BiosSetEFISecureBootEnabled, false), "uefi.secureBoot.enabled",
       kRemoved, {}},
      {"order", DEVICE_CALL(BiosSetBiosBootOrder, nullptr), "bios.bootOrder", kRemoved, {}},
      {"hdd order", DEVICE_CALL(BiosSetBiosHddOrder, "scsi0:0"), "bios.hddOrder", "scsi0:0", {}},
   };
   RunCases(cases, [this] { OpenPlatform(); });

   OpenText(kMinimal);
   Completion done;
   ASSERT_TRUE(ZestroOffline_BiosSetFirmware(handle_, Completion::Callback, &done, 1));
   EXPECT_EQ(Stored("firmware"), "efi");
   EXPECT_FALSE(ZestroOffline_BiosSetBiosBootDelay(handle_, Completion::Callback, &done, -1));
   EXPECT_EQ(Text(done), "The specified delay of -1 is not in the range 0-2147483647.");
}

TEST_F(PlatformTest, BootstrapQuery)
{
   OpenPlatform();
   BootstrapFieldsShared *b = Query(ZestroOffline_QueryBootstrap);
   ASSERT_NE(b, nullptr);
   EXPECT_TRUE(b->valid);
   EXPECT_EQ(b->tqxState, 0);
   ZestroFields_Free(b);

   zestrotest::WriteAll(Path("vm.tqss"), "state");
   OpenText(std::string(kMinimal) + "checkpoint.vmState = \"vm.tqss\"\n");
   b = Query(ZestroOffline_QueryBootstrap);
   ASSERT_NE(b, nullptr);
   EXPECT_EQ(b->tqxState, 1);
   ZestroFields_Free(b);
}

TEST_F(PlatformTest, DeviceSwapApplicability)
{
   ASSERT_EQ(GuestOS_GetId("windows9-64"), 20501u);
   struct Case {
      const char *text;
      bool enabled, applicable;
      int32_t status;
   } cases[] = {
      {"guestOS = \"windows9-64\"\nscsi2.virtualDev = \"lsisas1068\"\n", true, true, 0},
      {"hint.guestOS = \"windows9-64\"\nscsi3.virtualDev = \"LsiSas1068\"\n", true, true, 0},
      {"guestOS = \"windows9-64\"\nscsi0.virtualDev = \"lsilogic\"\n", true, false, 0},
      {"guestOS = \"ubuntu-64\"\nscsi0.virtualDev = \"lsisas1068\"\n", true, false, 0},
      {"scsi0.virtualDev = \"lsisas1068\"\n", true, false, 0},
      {"guestOS = \"windows9-64\"\nscsi0.virtualDev = \"lsisas1068\"\n"
       "deviceSwap.enableLsiToPvscsi = \"FALSE\"\ndeviceSwap.lsiToPvscsi = \"failed\"\n",
       false, false, 3},
   };
   for (const Case &c : cases) {
      OpenText(std::string(kMinimal) + c.text);
      DeviceSwapFieldsShared *s = Query(ZestroOffline_QueryDeviceSwap);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->lsiToPvscsi.enabled, c.enabled) << c.text;
      EXPECT_EQ(s->lsiToPvscsi.applicable, c.applicable) << c.text;
      EXPECT_EQ(s->lsiToPvscsi.status, c.status) << c.text;
      ZestroFields_Free(s);
   }
}

TEST_F(PlatformTest, DeviceSwapSetters)
{
   const std::vector<SetterCase> cases = {
      {"clear scheduled", DEVICE_CALL(DeviceSwapClearScheduledLSIToPVSCSI),
       "deviceSwap.lsiToPvscsi", kRemoved, {}},
      {"disable", DEVICE_CALL(DeviceSwapSetLSIToPVSCSI, false), "deviceSwap.lsiToPvscsi",
       kRemoved, {}},
      {"disable flag", DEVICE_CALL(DeviceSwapSetLSIToPVSCSI, false),
       "deviceSwap.enableLsiToPvscsi", "FALSE", {}},
      {"enable keeps status", DEVICE_CALL(DeviceSwapSetLSIToPVSCSI, true),
       "deviceSwap.lsiToPvscsi", "scheduled", {}},
   };
   RunCases(cases, [this] { OpenPlatform(); });

   OpenText(std::string(kMinimal) + "deviceSwap.lsiToPvscsi = \"failed\"\n");
   Completion done;
   ASSERT_TRUE(ZestroOffline_DeviceSwapClearScheduledLSIToPVSCSI(handle_, Completion::Callback,
                                                                 &done));
   EXPECT_EQ(Stored("deviceSwap.lsiToPvscsi"), "failed");
}

TEST_F(PlatformTest, FeatureCompatQueryReportsMasksAndColdRequirements)
{
   OpenPlatform();
   FeatureCompatFieldsShared *f = Query(ZestroOffline_QueryFeatureCompat);
   ASSERT_NE(f, nullptr) << done_.text;
   std::map<std::string, std::string> masks = Entries(f->masks, f->masksCount);
   ASSERT_EQ(masks.size(), 2u);
   EXPECT_EQ(masks.begin()->second, "Val:0");
   EXPECT_EQ(masks.rbegin()->second, "Max:0xd");
   std::map<std::string, std::string> evc = Entries(f->evcMasks, f->evcMasksCount);
   ASSERT_EQ(evc.size(), 1u);
   EXPECT_EQ(evc.begin()->second, "Val:1");
   /* A known guest gets its requirements; the saved state's stay empty. */
   EXPECT_GT(f->coldMigrateReqsCount, 0u);
   for (uint64_t i = 0; i < f->coldMigrateReqsCount; i++) {
      EXPECT_NE(f->coldMigrateReqs[i].name, nullptr);
      EXPECT_NE(f->coldMigrateReqs[i].value, nullptr);
   }
   EXPECT_EQ(f->hotMigrateReqsCount, 0u);
   ZestroFields_Free(f);

   OpenText(kMinimal);   /* no guest: no requirements */
   f = Query(ZestroOffline_QueryFeatureCompat);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->masksCount, 0u);
   EXPECT_EQ(f->coldMigrateReqsCount, 0u);
   ZestroFields_Free(f);
}

TEST_F(PlatformTest, FeatureCompatSetters)
{
   const std::vector<SetterCase> cases = {
      {"set", DEVICE_CALL(FeatureCompatSetMask, "cpuid.SSE41", "Val:0"),
       "featMask.vm.cpuid.SSE41", "Val:0", {}},
      {"set bad value", DEVICE_CALL(FeatureCompatSetMask, "cpuid.SSE41", "Foo:1"), nullptr,
       kRemoved, {"msg.featureCompat.parseError"}},
      {"set not ascii", DEVICE_CALL(FeatureCompatSetMask, "cpuid.\xc3\xa9", "Val:0"), nullptr,
       kRemoved, {"msg.featureCompat.notAscii"}},
      {"set line break", DEVICE_CALL(FeatureCompatSetMask, "a\nb", "Val:0"), nullptr, kRemoved,
       {"msg.zestro.invalidArgument"}},
      {"set equals", DEVICE_CALL(FeatureCompatSetMask, "a = b", "Val:0"), nullptr, kRemoved,
       {"msg.zestro.invalidArgument"}},
      {"set hash", DEVICE_CALL(FeatureCompatSetMask, "a#b", "Val:0"), nullptr, kRemoved,
       {"msg.zestro.invalidArgument"}},
      {"delete", DEVICE_CALL(FeatureCompatDeleteMask, "cpuid.AES"), "featMask.vm.cpuid.AES",
       kRemoved, {}},
      {"delete missing", DEVICE_CALL(FeatureCompatDeleteMask, "cpuid.XYZ"), nullptr, kRemoved,
       {"msg.featureCompat.notfound"}},
      {"delete all", DEVICE_CALL(FeatureCompatDeleteMasks), "featMask.vm.cpuid.NUMLEVELS",
       kRemoved, {}},
      {"delete all keeps evc", DEVICE_CALL(FeatureCompatDeleteMasks),
       "featMask.evc.cpuid.SSE3", "Val:1", {}},
      {"complete off", DEVICE_CALL(FeatureCompatSetCompleteMasks, false),
       "featureCompat.vm.completeMasks", "FALSE", {}},
   };
   RunCases(cases, [this] { OpenPlatform(); });

   OpenPlatform();
   Completion done;
   EXPECT_FALSE(ZestroOffline_FeatureCompatSetMask(handle_, Completion::Callback, &done,
                                                   "x\xc3\xa9", "Val:0"));
   EXPECT_EQ(Text(done), "The virtual machine feature name 'x\\xC3\\xA9' is not ascii.");
   EXPECT_FALSE(ZestroOffline_FeatureCompatSetMask(handle_, Completion::Callback, &done, "n",
                                                   "bad"));
   EXPECT_EQ(Text(done), "Could not parse the virtual machine feature mask 'n' = 'bad'.");
   EXPECT_FALSE(ZestroOffline_FeatureCompatDeleteMask(handle_, Completion::Callback, &done,
                                                      "n"));
   EXPECT_EQ(Text(done), "The virtual machine feature mask 'n' was not found.");
}

TEST_F(PlatformTest, MigrateAndIsolation)
{
   OpenPlatform();
   MigrateFieldsShared *m = Query(ZestroOffline_QueryMigrate);
   ASSERT_NE(m, nullptr);
   EXPECT_STREQ(m->hostlog, "vm-1.hlog");
   EXPECT_STREQ(m->migrateEncryption, "required");
   EXPECT_EQ(m->hostLogData.migrateType, 9);
   EXPECT_EQ(m->hostLogData.migrationId, 0);
   EXPECT_FALSE(m->hostLogData.source);
   EXPECT_EQ(m->hostLogData.hlState, 5);
   ZestroFields_Free(m);

   GuestIsolationFieldsShared *g = Query(ZestroOffline_QueryGuestIsolation);
   ASSERT_NE(g, nullptr);
   EXPECT_TRUE(g->copyDisabled);
   EXPECT_FALSE(g->sharefsDisabled);
   ZestroFields_Free(g);
   OpenText(kMinimal);
   g = Query(ZestroOffline_QueryGuestIsolation);
   ASSERT_NE(g, nullptr);
   EXPECT_FALSE(g->copyDisabled);
   EXPECT_FALSE(g->dndDisabled);
   EXPECT_TRUE(g->sharefsDisabled);
   EXPECT_FALSE(g->pasteDisabled);
   EXPECT_FALSE(g->statusMsgsDisabled);
   ZestroFields_Free(g);

   const std::vector<SetterCase> cases = {
      {"opportunistic", DEVICE_CALL(MigrateSetMigrateEncryption, "opportunistic"),
       "migrate.encryptionMode", "opportunistic", {}},
      {"absent", DEVICE_CALL(MigrateSetMigrateEncryption, nullptr), "migrate.encryptionMode",
       kRemoved, {}},
      {"wrong case", DEVICE_CALL(MigrateSetMigrateEncryption, "Required"), nullptr, kRemoved,
       {"msg.zestro.invalidEncryptionMode"}},
   };
   RunCases(cases, [this] { OpenPlatform(); });
}

}  // namespace

TEST_F(PlatformTest, FeatureCompatHotRequirementsOfASavedState)
{
   auto feature = [](int i, const char *name, int op, int value, int type) {
      std::string n = std::to_string(i);
      return std::string("[\"feature\", [") + n + "], \"block\", \"text:" + name +
             "\"], [\"operation\", [" + n + "], \"u8\", " + std::to_string(op) +
             "], [\"val\", [" + n + "], \"u64\", " + std::to_string(value) +
             "], [\"type\", [" + n + "], \"u8\", " + std::to_string(type) + "]";
   };
   auto write = [&](const std::string &items) {
      std::string dir = path_.substr(0, path_.rfind('/'));
      zestrotest::WriteAll(dir + "/cpt.json", "[[\"FeatureCompat\", [" + items + "]]]");
      int status = 0;
      testsupport::RunShell(std::string("python3 ") + kCheckpointWriter + " checkpoint '" + dir +
                               "/vm.tqss' '" + dir + "/cpt.json'",
                            &status);
      ASSERT_EQ(status, 0);
   };
   OpenText(std::string(kMinimal) + "checkpoint.vmState = \"vm.tqss\"\n");
   write(feature(0, "cpuid.SSE3", 0, 1, 0) + ", " + feature(1, "cpuid.NUMLEVELS", 1, 13, 1));
   FeatureCompatFieldsShared *f = Query(ZestroOffline_QueryFeatureCompat);
   ASSERT_NE(f, nullptr) << done_.text;
   std::map<std::string, std::string> hot = Entries(f->hotMigrateReqs, f->hotMigrateReqsCount);
   EXPECT_EQ(hot.size(), 2u);
   std::string names;
   for (auto &[name, value] : hot) {
      names += name + "=" + value + ";";
   }
   EXPECT_NE(names.find("SSE3"), std::string::npos) << names;
   EXPECT_NE(names.find("NUMLEVELS"), std::string::npos) << names;
   ZestroFields_Free(f);

   /* An operation beyond the two known ones spoils the saved state. */
   write(feature(0, "cpuid.SSE3", 2, 1, 0));
   f = Query(ZestroOffline_QueryFeatureCompat);
   EXPECT_NE(done_.text.find("Unable to parse saved state"), std::string::npos) << done_.text;
   ZestroFields_Free(f);

   /* A file that is no checkpoint names itself and the reader's error. */
   zestrotest::WriteAll(path_.substr(0, path_.rfind('/')) + "/vm.tqss", "not a checkpoint");
   f = Query(ZestroOffline_QueryFeatureCompat);
   EXPECT_NE(done_.text.find("An error occurred while reading"), std::string::npos) << done_.text;
   ZestroFields_Free(f);
}

/* Without a FeatureCompat group the saved CPU state tells what a host must
 * offer: the guest's CPUID leaves in either of their forms. */
TEST_F(PlatformTest, FeatureCompatHotRequirementsFromTheSavedCpu)
{
   auto write = [&](const std::string &groups) {
      std::string dir = path_.substr(0, path_.rfind('/'));
      zestrotest::WriteAll(dir + "/cpt.json", "[" + groups + "]");
      int status = 0;
      testsupport::RunShell(std::string("python3 ") + kCheckpointWriter + " checkpoint '" + dir +
                               "/vm.tqss' '" + dir + "/cpt.json'",
                            &status);
      ASSERT_EQ(status, 0);
   };
   auto hot = [&]() {
      FeatureCompatFieldsShared *f = Query(ZestroOffline_QueryFeatureCompat);
      std::map<std::string, std::string> reqs;
      if (f != nullptr) {
         reqs = Entries(f->hotMigrateReqs, f->hotMigrateReqsCount);
      }
      ZestroFields_Free(f);
      return reqs;
   };
   /* Leaf 1 with ECX bit 0 (SSE3), and leaf 0. */
   const std::string perLeaf =
      "[\"cpu\", [[\"guestCpuid1:ecx\", [], \"u32\", 1], [\"guestCpuid0:eax\", [], \"u32\", 13],"
      " [\"cpuid1:ecx\", [], \"u32\", 3]]]";
   const std::string entryList =
      "[\"cpu\", [[\"guestCpuid:numEntries\", [], \"u32\", 2],"
      " [\"guestCpuid:eaxIn\", [0], \"u32\", 0], [\"guestCpuid:ecxIn\", [0], \"u32\", 0],"
      " [\"guestCpuid:eaxIn\", [1], \"u32\", 1], [\"guestCpuid:ecxIn\", [1], \"u32\", 0],"
      " [\"guestCpuid:data\", [], \"block\", \"hex:"
      "00000000" "00000000" "0d000000" "00000000" "00000000" "00000000"
      "01000000" "00000000" "00000000" "00000000" "01000000" "00000000\"]]]";
   OpenText(std::string(kMinimal) + "checkpoint.vmState = \"vm.tqss\"\n");
   for (const std::string &cpu : {perLeaf, entryList}) {
      SCOPED_TRACE(cpu);
      write(cpu);
      std::map<std::string, std::string> reqs = hot();
      EXPECT_EQ(done_.ids.size(), 0u) << done_.text;
      EXPECT_EQ(reqs["cpuid.SSE3"], "Bool:Min:1");
      EXPECT_EQ(reqs.count("cpuid.SSSE3"), 0u);
      /* No VMX or SVM in the guest: no hypervisor requirement. */
      EXPECT_EQ(reqs.count("hv.capable"), 0u);
   }

   /* A FeatureCompat group is used instead of the CPU state. */
   write("[\"FeatureCompat\", [[\"feature\", [0], \"block\", \"text:cpuid.AES\"],"
         " [\"operation\", [0], \"u8\", 0], [\"val\", [0], \"u64\", 1],"
         " [\"type\", [0], \"u8\", 0]]], " + perLeaf);
   std::map<std::string, std::string> reqs = hot();
   EXPECT_EQ(reqs.size(), 1u);
   EXPECT_EQ(reqs.count("cpuid.AES"), 1u);

   /* No CPU state: the list stays empty and the query succeeds. */
   write("[\"Bootstrap\", [[\"counter\", [], \"u32\", 1]]]");
   EXPECT_TRUE(hot().empty());
   EXPECT_EQ(done_.ids.size(), 0u) << done_.text;

   /* A count the data does not hold, or inputs that contradict it. */
   for (const char *damaged :
        {"[\"cpu\", [[\"guestCpuid:numEntries\", [], \"u32\", 2], [\"guestCpuid:data\", [],"
         " \"block\", \"hex:010000000000000000000000000000000100000000000000\"]]]",
         "[\"cpu\", [[\"guestCpuid:numEntries\", [], \"u32\", 1],"
         " [\"guestCpuid:eaxIn\", [0], \"u32\", 7], [\"guestCpuid:data\", [],"
         " \"block\", \"hex:010000000000000000000000000000000100000000000000\"]]]",
         "[\"cpu\", [[\"guestCpuid:numEntries\", [], \"u32\", 4096]]]"}) {
      SCOPED_TRACE(damaged);
      write(damaged);
      EXPECT_TRUE(hot().empty());
      EXPECT_EQ(done_.ids, (std::vector<std::string>{"msg.zestro.featureCompat.cpt"}))
         << done_.text;
   }
}

/* The CPU state as the VM process saves it on suspend (this host's own
 * CPUID) reads back as the requirements of the leaves it saved. */
TEST_F(PlatformTest, FeatureCompatReadsTheCpuAVmProcessSaved)
{
   OpenText(std::string(kMinimal) + "checkpoint.vmState = \"vm.tqss\"\n");
   std::string cpt = path_.substr(0, path_.rfind('/')) + "/vm.tqss";
   CpuidInfo *rec = CpuidInfo_Alloc();
   ASSERT_TRUE(CpuidInfo_CollectOne(rec, CpuidInfo_ReadCurrentCpu));
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   ASSERT_TRUE(Dumper_BeginSaveDefault(d, 1, cpt.c_str()));
   ASSERT_TRUE(Dumper_BeginGroup(d, ZESTRO_CPU_STATE_GROUP));
   ASSERT_TRUE(ZestroOfflineSaveCpuidRecord(d, "guestCpuid", rec));
   ASSERT_TRUE(Dumper_EndGroup(d, ZESTRO_CPU_STATE_GROUP, nullptr));
   ASSERT_TRUE(Dumper_EndSave(d, 1));
   Dumper_Destroy(d);

   VMFeatureNames names;
   VMFeatureNames_Init(&names);
   VMFeatureReqs expected;
   VMFeatureReqs_Init(&expected, &names);
   VMFeature_ReqsFromState(rec, nullptr, nullptr, nullptr, 21, &expected);
   std::map<std::string, std::string> want;
   VMFeatureReqs_ForEach(
      &expected,
      [](const VMFeatureReq *req, void *data) {
         char *name = VMFeatureReq_FullName(req);
         char *text = VMFeatureReq_Text(req);
         (*static_cast<std::map<std::string, std::string> *>(data))[name] = text;
         free(name);
         free(text);
         return 0;
      },
      &want);
   VMFeatureReqs_Destroy(&expected);
   VMFeatureNames_Destroy(&names);
   CpuidInfo_Free(rec);

   FeatureCompatFieldsShared *f = Query(ZestroOffline_QueryFeatureCompat);
   ASSERT_NE(f, nullptr) << done_.text;
   std::map<std::string, std::string> got = Entries(f->hotMigrateReqs, f->hotMigrateReqsCount);
   ZestroFields_Free(f);
   ASSERT_FALSE(want.empty());
   /* Every CPUID requirement of the saved leaves; the MSR side adds its own. */
   for (const auto &[name, text] : want) {
      EXPECT_EQ(got[name], text) << name;
   }
}
