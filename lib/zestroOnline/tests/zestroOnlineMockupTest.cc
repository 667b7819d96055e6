/*
 * The mockup client over a VM configuration: the simulated power states
 * with their side files, the slots it fills by name, the write-back rules
 * and its queries.
 */
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/tests/logCapture.h"
#include "system/hostinfo.h"
#include "testsupport/testFiles.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineGuestMockup.h"
#include "zestroOnline/zestroOnlineMockup.h"
#include "zestroOnline/zestroOnlineRPC.h"
#include "zestroOnline/tests/mockupFixture.h"

namespace {

using mockuptest::Calls;
using mockuptest::OnCall;

using MockupTest = mockuptest::MockupFixture;

// Walks the simulated power state through on, a refused second power-on, off and a refused second
// kill. The state lives in two places that must move together: the powerState key in the
// configuration file, "2" for on and "0" for off, and the file vm.vswp, which appears with the
// power-on and goes with the kill.
TEST_F(MockupTest, PowerOnAndKillSimulateTheRunningVm)
{
   Open();
   EXPECT_EQ(ZestroOnline_GetConnectionState(online_), ZESTRO_ONLINE_STATE_OFFLINE);
   auto powerOn = [&](Calls *c) { ZestroOnlineRPC_BootstrapPowerOn(online_, OnCall, c, false, false); };
   auto kill = [&](Calls *c) { ZestroOnlineRPC_BootstrapKill(online_, OnCall, c); };
   EXPECT_EQ(Run(powerOn), "");
   EXPECT_EQ(ZestroOnline_GetConnectionState(online_), ZESTRO_ONLINE_STATE_ONLINE);
   EXPECT_TRUE(ZestroOnline_IsConnected(online_));
   EXPECT_NE(File().find("zestro.mockup.powerState = \"2\""), std::string::npos);
   EXPECT_TRUE(filetest::Exists(Path("vm.vswp")));
   // A second power-on is refused with a message instead of passing as already done. The newline
   // at the end is part of the compared text.
   EXPECT_EQ(Run(powerOn), "The virtual machine is already running.\n");
   EXPECT_EQ(Run(kill), "");
   EXPECT_FALSE(filetest::Exists(Path("vm.vswp")));
   EXPECT_EQ(Run(kill), "The virtual machine is not running.\n");
   // Read after the refused kill, so it also shows that the refusal left the stored state at "0".
   EXPECT_NE(File().find("zestro.mockup.powerState = \"0\""), std::string::npos);
}

TEST_F(MockupTest, SlotsRunTheOfflineModelAndWriteBackUnlessReadOnly)
{
   Open();
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_ConfigParamsSetVolatileEntry(online_, OnCall, c, "foo", "bar");
             }),
             "");
   // The entry was set as a volatile one, yet through the mockup it reaches the file as well.
   EXPECT_NE(File().find("foo = \"bar\""), std::string::npos);
   /* Empty slots do nothing and succeed, and say so with the bare name. */
   Log_DiscardPending();
   // The log holds the capture by address while it is a local of this test, so it has to be taken
   // out again with Log_ReplaceOutput before the scope ends. The texts are read only after that,
   // when no more lines can arrive.
   logtest::Capture cap("cap");
   ASSERT_TRUE(Log_AddOutput(&cap.base));
   EXPECT_EQ(Run([&](Calls *c) { ZestroOnlineRPC_LogTQXLog(online_, OnCall, c, "hello"); }), "");
   Log_ReplaceOutput(&cap.base, nullptr, false);
   std::vector<std::string> said = cap.Texts();
   // Looks for the line among all captured texts, since other code may log meanwhile. The name in
   // it is "Log", without the object prefix that the called function carries.
   EXPECT_NE(std::find(said.begin(), said.end(), "Log not implemented - default nop\n"),
             said.end());
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_MiscOptsCryptographySwapControl(online_, OnCall, c, 1);
             }),
             "");
   EXPECT_EQ(Run([&](Calls *c) { ZestroOnlineRPC_MigratePrepareSource(online_, OnCall, c, "u", ZestroBlob{nullptr, 0}); }), "");
   EXPECT_EQ(Run([&](Calls *c) { ZestroOnlineRPC_MigrateMigrateSource(online_, OnCall, c, 1, 2); }), "");
   // Sampled after the two migration calls. The entry set next must leave the file exactly as it
   // is here, although the same kind of call wrote foo into it earlier: from the migration on, the
   // mockup no longer writes its changes back.
   std::string before = File();
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_ConfigParamsSetEntry(online_, OnCall, c, "after", "x");
             }),
             "");
   EXPECT_EQ(File(), before);
}

// A stored power state counts only together with the host name stored beside it. The file says
// "2", but for another host, so both the connection state and the power query report the VM as
// off.
TEST_F(MockupTest, APowerStateOfAnotherHostReadsAsOff)
{
   Open("zestro.mockup.powerState = \"2\"\nzestro.mockup.hostName = \"elsewhere.invalid\"\n");
   EXPECT_EQ(ZestroOnline_GetConnectionState(online_), ZESTRO_ONLINE_STATE_OFFLINE);
   ZestroClientFieldsPowerState *power = nullptr;
   Calls q;
   // The query is answered before it returns, which is why its status can be checked without
   // waiting. The record it hands out belongs to the caller, who frees it with ZestroFields_Free.
   ZestroOnlineQuery_PowerState(online_, OnCall, &q, &power);
   ASSERT_EQ(q.status, ZESTRO_STATUS_DONE) << q.text;
   ASSERT_NE(power, nullptr);
   EXPECT_EQ(power->powerState, 0);
   ZestroFields_Free(power);
   // The power-on is not refused as already running, because the stale "2" is judged by its host
   // name first. It then stores this host's name in place of the old one, which the next check
   // reads from the file.
   EXPECT_EQ(Run([&](Calls *c) { ZestroOnlineRPC_BootstrapPowerOn(online_, OnCall, c, false, false); }), "");
   char *host = Hostinfo_HostName();
   EXPECT_NE(File().find(std::string("zestro.mockup.hostName = \"") + host + "\""),
             std::string::npos);
   free(host);
}

// Follows one VM through on, suspended and on again. The suspend leaves a state file and a key
// naming it, and the next power-on has to remove both, or the VM would still look suspended while
// it runs.
TEST_F(MockupTest, PoweringOnASuspendedVmDeletesItsStateFile)
{
   Open("ethernet0.present = \"TRUE\"\n");
   auto powerOn = [&](Calls *c) { ZestroOnlineRPC_BootstrapPowerOn(online_, OnCall, c, false, false); };
   ASSERT_EQ(Run(powerOn), "");
   // The argument 1 ends up in the file as connection status "3", as the last check shows. In the
   // test after this one the argument 0 is stored as "1", so the stored value is not the argument
   // itself.
   ASSERT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_EthernetConnectionControl(online_, OnCall, c, "ethernet0", 1);
             }),
             "");
   ASSERT_EQ(Run([&](Calls *c) { ZestroOnlineRPC_PowerStateInitiateSuspend(online_, OnCall, c, 0); }), "");
   EXPECT_TRUE(filetest::Exists(Path("vm.tqss")));
   /* Named relative to the VM's folder, which may move while it sleeps. */
   EXPECT_NE(File().find("checkpoint.vmState = \"vm.tqss\""), std::string::npos) << File();
   EXPECT_FALSE(ZestroOnline_IsConnected(online_));
   ASSERT_EQ(Run(powerOn), "");
   EXPECT_FALSE(filetest::Exists(Path("vm.tqss")));
   // The search includes the equals sign, so the key has to be gone altogether; an entry with an
   // empty value would still be found.
   EXPECT_EQ(File().find("checkpoint.vmState ="), std::string::npos);
   /* The status set before the suspend stays. */
   EXPECT_NE(File().find("ethernet0.mockupConnectionStatus = \"3\""), std::string::npos);
}

TEST_F(MockupTest, DevicesAndBatchesFollowTheirRules)
{
   Open();
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_FloppyConnectionControl(online_, OnCall, c, "floppy0", 0);
             }),
             "");
   EXPECT_NE(File().find("floppy0.mockupConnectionStatus = \"1\""), std::string::npos);
   // Unlike floppy0, this device is unknown to the configuration, so the call fails with its name
   // instead of adding a status for it.
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_SerialConnectionControl(online_, OnCall, c, "serial0", 0);
             }),
             "Device 'serial0' does not exist.\n");
   // One batch can be open at a time. The first begin opens it, the second is refused, and the
   // query in between shows the identifier that the end call must pass.
   auto begin = [&](Calls *c) { ZestroOnlineRPC_HotPlugManagerBeginBatch(online_, OnCall, c, 10); };
   auto end = [&](Calls *c) { ZestroOnlineRPC_HotPlugManagerEndBatch(online_, OnCall, c, 1, true); };
   EXPECT_EQ(Run(begin), "");
   EXPECT_EQ(Run(begin),
             "Unable to start a new hot-plug batch; another batch is already active.\n");
   ZestroClientFieldsHotPlugManager *hp = nullptr;
   Calls q;
   ZestroOnlineQuery_HotPlugManager(online_, OnCall, &q, &hp);
   ASSERT_NE(hp, nullptr);
   // The identifier 1 is what the end call passes as its first argument. Ending works once; the
   // same identifier is invalid afterwards because its batch is closed.
   EXPECT_EQ(hp->batchID, 1);
   ZestroFields_Free(hp);
   EXPECT_EQ(Run(end), "");
   EXPECT_EQ(Run(end), "Hot-plug batch identifier is invalid.\n");
}

TEST_F(MockupTest, QueriesAnswerFromTheConfiguration)
{
   Open("displayName = \"mock\"\n");
   ZestroClientFieldsConfigParams *params = nullptr;
   Calls q;
   // The shared query is declared for ConfigParamsFieldsShared, while the test reads the result as
   // the client record. The cast holds only as long as both types lay out the values array and its
   // count alike.
   ZestroOnlineQueryShared_ConfigParams(online_, OnCall, &q, (ConfigParamsFieldsShared **)&params);
   ASSERT_EQ(q.status, ZESTRO_STATUS_DONE) << q.text;
   ASSERT_NE(params, nullptr);
   bool found = false;
   // Scans all values instead of relying on a position, since the configuration holds other
   // entries besides displayName.
   for (uint64_t i = 0; i < params->valuesCount; i++) {
      found |= strcmp(params->values[i].name, "displayName") == 0 &&
               strcmp(params->values[i].value, "mock") == 0;
   }
   EXPECT_TRUE(found);
   ZestroFields_Free(params);
   /* A registration is never answered on a mockup handle. */
   Calls reg;
   ZestroOnlineQuery_ConfigParams(online_, OnCall, &reg, nullptr);
   EXPECT_EQ(reg.count, 0);
   ZestroClientFieldsBootstrap *boot = nullptr;
   ZestroOnlineQuery_Bootstrap(online_, OnCall, &q, &boot);
   ASSERT_NE(boot, nullptr);
   // The VM was opened but not powered on, so this state is reported for a VM that is off.
   EXPECT_EQ(boot->tqxState, 2);
   ZestroFields_Free(boot);
}

TEST_F(MockupTest, ARunningVmReportsItsDevicesAndGuestTools)
{
   Open("ethernet0.present = \"TRUE\"\nguestOS = \"other\"\n");
   ASSERT_EQ(Run([&](Calls *c) { ZestroOnlineRPC_BootstrapPowerOn(online_, OnCall, c, false, false); }), "");
   ZestroClientFieldsEthernet *eth = nullptr;
   Calls q;
   ZestroOnlineQuery_Ethernet(online_, OnCall, &q, &eth);
   ASSERT_NE(eth, nullptr) << q.text;
   ASSERT_EQ(eth->perDeviceCount, 1u);
   // No connection control was called here, so 1 is what a present adapter of a running VM reports
   // by default.
   EXPECT_EQ(eth->perDevice[0].connectionStatus, 1);
   ZestroFields_Free(eth);
   ZestroClientFieldsGuestInfo *guest = nullptr;
   ZestroOnlineQuery_GuestInfo(online_, OnCall, &q, &guest);
   ASSERT_NE(guest, nullptr);
   EXPECT_STREQ(guest->osName, "other");
   EXPECT_EQ(guest->virtualScreen.width, 100);
   ZestroFields_Free(guest);
   // Gives the running flag and version as a pair, copied out before the record is freed. It uses
   // EXPECT and its own null check because a fatal ASSERT cannot be used in a function that
   // returns a value.
   auto tools = [&] {
      ZestroClientFieldsTools *t = nullptr;
      ZestroOnlineQuery_Tools(online_, OnCall, &q, &t);
      EXPECT_NE(t, nullptr) << q.text;
      std::pair<bool, int32_t> out = t != nullptr ? std::make_pair(t->running, t->version)
                                                  : std::make_pair(false, 0);
      ZestroFields_Free(t);
      return out;
   };
   // Before the install the tools are not running and the version is -1. The simulated install
   // takes effect at once, so the same query then gives true and 7201.
   EXPECT_EQ(tools(), std::make_pair(false, -1));
   ASSERT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_ToolsInstallManagerInitiateInstall(online_, OnCall, c, false,
                                                                   nullptr, 0, nullptr);
             }),
             "");
   EXPECT_EQ(tools(), std::make_pair(true, 7201));
}

TEST_F(MockupTest, TheGuestFacetsAnswerFromTheMockupKeysOrTheirDefaults)
{
   // The first row sets only guestOS and so pins the defaults; the second sets each mockup key and
   // expects exactly those values back, for example screenWidth "640" as width 640. Changing a
   // default in the mockup means changing the first row.
   const struct {
      const char *config;
      const char *ip;
      const char *dns;
      const char *build;
      int32_t width;
      int64_t uptime;
   } kCases[] = {
      {"guestOS = \"other\"\n", "192.0.2.10", "mockup-guest.invalid", "7201", 100, 2592000},
      {"guestOS = \"other\"\nzestro.mockup.ipAddress = \"10.0.0.9\"\n"
       "zestro.mockup.hostName = \"h1\"\nzestro.mockup.toolsBuildNumber = \"42\"\n"
       "zestro.mockup.screenWidth = \"640\"\nzestro.mockup.guestUptime = \"7\"\n",
       "10.0.0.9", "h1", "42", 640, 7},
   };
   for (const auto &c : kCases) {
      Open(c.config);
      Calls q;
      ZestroClientFieldsGuestInfo *info = nullptr;
      ZestroOnlineQuery_GuestInfo(online_, OnCall, &q, &info);
      ASSERT_NE(info, nullptr) << q.text;
      EXPECT_EQ(q.status, ZESTRO_STATUS_DONE);
      EXPECT_STREQ(info->ip, c.ip);
      EXPECT_STREQ(info->dnsName, c.dns);
      EXPECT_STREQ(info->osNameFull, "other");
      EXPECT_STREQ(info->buildNumber, c.build);
      EXPECT_EQ(info->virtualScreen.width, c.width);
      // Neither row sets a height, so both expect the default 100, even where the width is
      // overridden.
      EXPECT_EQ(info->virtualScreen.height, 100);
      ZestroFields_Free(info);
      ZestroClientFieldsGuestPeriodic *periodic = nullptr;
      ZestroOnlineQuery_GuestPeriodic(online_, OnCall, &q, &periodic);
      ASSERT_NE(periodic, nullptr) << q.text;
      EXPECT_EQ(periodic->uptime, c.uptime);
      EXPECT_EQ(periodic->diskInfoCount, 0u);
      ZestroFields_Free(periodic);
      ZestroClientFieldsGuestAppMonitor *monitor = nullptr;
      ZestroMockupQuery_GuestAppMonitor(online_, OnCall, &q, &monitor);
      ASSERT_NE(monitor, nullptr) << q.text;
      EXPECT_EQ(monitor->appMonitorStatus, 0);
      EXPECT_EQ(monitor->appState, 0);
      ZestroFields_Free(monitor);
      /* Registrations are never answered. */
      Calls reg;
      // A null output pointer turns the query into a registration. The callback must not be called
      // for it, hence the separate counter that stays at 0 after all three.
      ZestroMockupQuery_GuestInfo(online_, OnCall, &reg, nullptr);
      ZestroMockupQuery_GuestPeriodic(online_, OnCall, &reg, nullptr);
      ZestroMockupQuery_GuestAppMonitor(online_, OnCall, &reg, nullptr);
      EXPECT_EQ(reg.count, 0);
   }
}

TEST_F(MockupTest, FeatureCompatAddsTheMasksOfARunningVm)
{
   // Each row lists the masks expected at the end of the result. The 64-bit guests get cpuid.lm
   // and then cpuid.lahf64; a 32-bit, unknown or absent guest gets cpuid.lahf64 alone. The second
   // row shows that hint.guestOS serves when guestOS is not set.
   const struct {
      const char *guest;
      std::vector<std::string> added;
   } cases[] = {
      {"guestOS = \"ubuntu-64\"\n", {"cpuid.lm=Bool:Min:1", "cpuid.lahf64=Bool:Min:1"}},
      {"hint.guestOS = \"windows11-64\"\n", {"cpuid.lm=Bool:Min:1", "cpuid.lahf64=Bool:Min:1"}},
      {"guestOS = \"ubuntu\"\n", {"cpuid.lahf64=Bool:Min:1"}},
      {"guestOS = \"no-such-guest\"\n", {"cpuid.lahf64=Bool:Min:1"}},
      {"", {"cpuid.lahf64=Bool:Min:1"}},
   };
   for (const auto &c : cases) {
      Open(c.guest);
      ZestroClientFieldsFeatureCompat *f = nullptr;
      Calls q;
      ZestroOnlineQuery_FeatureCompat(online_, OnCall, &q, &f);
      ASSERT_NE(f, nullptr) << q.text;
      std::vector<std::string> masks;
      for (uint64_t i = 0; i < f->masksCount; i++) {
         masks.push_back(std::string(f->masks[i].name) + "=" + f->masks[i].value);
      }
      // Has to stop the test when there are too few masks, because the next check steps back from
      // the end by that many entries.
      ASSERT_GE(masks.size(), c.added.size()) << c.guest;
      EXPECT_EQ(std::vector<std::string>(masks.end() - c.added.size(), masks.end()), c.added)
         << c.guest;
      // cpuid.lm may appear once for a row with two added masks (2 - 1 = 1) and not at all for a
      // row with one (1 - 1 = 0). Counting the whole list also catches one that stands ahead of
      // the compared tail.
      EXPECT_EQ(std::count(masks.begin(), masks.end(), "cpuid.lm=Bool:Min:1"),
                (long)(c.added.size() - 1))
         << c.guest;
      ZestroFields_Free(f);
   }
}

/* The offline snapshot back end as the mockup sees it: what one Take got
 * and the uid its query reports afterwards. */
struct OfflineTake {
   int calls = 0;
   // Starts as true so that finding false after a take proves the value was passed in.
   bool saveDeviceState = true;
   std::string fileAtTake;
   std::string tqsd;
   int32_t uid = 0;
};
// The replacement functions capture nothing, so they reach the running test's record through this
// pointer. It is valid only between SetUp and TearDown.
OfflineTake *gTake = nullptr;

class MockupSnapshotTest : public MockupTest {
protected:
   void SetUp() override
   {
      MockupTest::SetUp();
      // The table is global to the process. The copy is put back in TearDown before the base class
      // cleans up, so neither that cleanup nor a later test meets the replaced functions.
      saved_ = ZestroOfflineImplSnapshot;
      gTake = &take_;
   }
   void TearDown() override
   {
      ZestroOfflineImplSnapshot = saved_;
      gTake = nullptr;
      MockupTest::TearDown();
   }
   /* Stands in for the offline Take: two snapshots in the database, the
    * second one new. */
   void InstallOfflineTake()
   {
      ZestroOfflineImplSnapshot.Take = [](ZestroOffline *, ZestroCallback, void *, MsgList **,
                                          const char *, const char *, int32_t, int32_t,
                                          bool saveDeviceState, bool, ZestroBlob) {
         gTake->calls++;
         gTake->saveDeviceState = saveDeviceState;
         // Cuts the five characters of ".tqsd" off and adds ".tqx", so "vm.tqsd" leads to
         // "vm.tqx". The test must therefore set a database path with that ending before it takes
         // a snapshot. The file is read here to catch its content during the take.
         gTake->fileAtTake = filetest::ReadAll(gTake->tqsd.substr(0, gTake->tqsd.size() - 5) +
                                               ".tqx");
         // Each take writes the whole database anew, with type "0" for both snapshots. A change
         // made to it after an earlier take is lost, which the take without memory relies on.
         filetest::WriteAll(gTake->tqsd, ".encoding = \"UTF-8\"\nsnapshot.numSnapshots = \"2\"\n"
                                         "snapshot0.uid = \"1\"\nsnapshot0.type = \"0\"\n"
                                         "snapshot1.uid = \"7\"\nsnapshot1.type = \"0\"\n");
         // The uid of snapshot1 in the database just written. The Query below reports it as the
         // last one, which marks that entry as the new snapshot.
         gTake->uid = 7;
      };
      ZestroOfflineImplSnapshot.Query = [](ZestroOffline *, MsgList **,
                                           SnapshotFieldsShared *fields) {
         fields->lastUID = gTake->uid;
      };
   }
   std::string Take(bool memory, const std::string &quiesce)
   {
      return Run([&](Calls *c) {
         ZestroOnlineRPC_SnapshotTake(online_, OnCall, c, "snap", "", 0, 0, memory, false,
                                      ZestroBlob{quiesce.data(), quiesce.size()});
      });
   }

   ZestroOfflineImplSnapshotTable saved_;
   OfflineTake take_;
};

// The offline model can only take a snapshot of a VM that is off. So the mockup stores "0" for the
// take, restores "2" afterwards and marks the new snapshot's type as "1" in the database itself.
TEST_F(MockupSnapshotTest, ASnapshotWithMemoryIsTakenPoweredOffAndMarkedPoweredOn)
{
   Open();
   take_.tqsd = Path("vm.tqsd");
   InstallOfflineTake();
   ASSERT_EQ(Run([&](Calls *c) { ZestroOnlineRPC_BootstrapPowerOn(online_, OnCall, c, false, false); }), "");
   EXPECT_EQ(Take(true, ""), "");
   EXPECT_EQ(take_.calls, 1);
   // Memory was asked for, but the offline take is told not to save device state; the powered-on
   // mark is added after it.
   EXPECT_FALSE(take_.saveDeviceState);
   EXPECT_NE(take_.fileAtTake.find("zestro.mockup.powerState = \"0\""), std::string::npos);
   EXPECT_NE(File().find("zestro.mockup.powerState = \"2\""), std::string::npos);
   std::string db = filetest::ReadAll(take_.tqsd);
   EXPECT_NE(db.find("snapshot1.type = \"1\""), std::string::npos) << db;
   EXPECT_NE(db.find("snapshot0.type = \"0\""), std::string::npos) << db;
   /* Without memory the database stays as the offline model left it. */
   EXPECT_EQ(Take(false, ""), "");
   EXPECT_NE(filetest::ReadAll(take_.tqsd).find("snapshot1.type = \"0\""), std::string::npos);
}

TEST_F(MockupSnapshotTest, ARefusedOrUnavailableTakeLeavesThePowerStateAsItWas)
{
   Open();
   take_.tqsd = Path("vm.tqsd");
   ASSERT_EQ(Run([&](Calls *c) { ZestroOnlineRPC_BootstrapPowerOn(online_, OnCall, c, false, false); }), "");
   std::string before = File();
   // A quiesce argument of "q" is refused, and the configuration must come out unchanged, with no
   // trace of the switch to "0" and back.
   EXPECT_EQ(Take(true, "q"),
             "An error occurred while taking a snapshot: One of the parameters is invalid.\n");
   EXPECT_EQ(File(), before);
   /* No offline snapshot back end: said so, and the file still says running. */
   ZestroOfflineImplSnapshot.Take = nullptr;
   EXPECT_EQ(Take(true, ""), "Command not implemented.\n");
   EXPECT_NE(File().find("zestro.mockup.powerState = \"2\""), std::string::npos);
   /* A database that is not there fails a take with memory. */
   InstallOfflineTake();
   // The folder does not exist, so no database can be written or read. The take fails, yet the
   // power state must return to "2".
   take_.tqsd = Path("nowhere/vm.tqsd");
   EXPECT_NE(Take(true, "").find("An error occurred while taking a snapshot: the snapshot "
                                 "database could not be read."),
             std::string::npos);
   EXPECT_NE(File().find("zestro.mockup.powerState = \"2\""), std::string::npos);
}

}  // namespace

namespace {

class UpdateDictTest : public filetest::TempDirTest {
};

// Runs the same update against an offline and an online handle. Offline, the file's configuration
// stays; online, the values from the VM replace it as a whole.
TEST_F(UpdateDictTest, ARunningVmsEntriesReplaceAnUnloadedConfigurationOnly)
{
   std::string path = Path("vm.tqx");
   filetest::WriteAll(path, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                            "virtualHW.version = \"19\"\nmemsize = \"1024\"\n");
   ConfigParams_Entry runtime[] = {{(char *)"rt", (char *)"1"}};
   ConfigParams_Entry values[] = {{(char *)"memsize", (char *)"4096"},
                                  {(char *)"displayName", (char *)"from the VM"}};
   ConfigParamsFieldsShared fields = {};
   fields.runtimeValues = runtime;
   fields.runtimeValuesCount = 1;
   fields.values = values;
   fields.valuesCount = 2;
   for (bool running : {false, true}) {
      ZestroOffline *offline = ZestroOffline_New();
      Calls init;
      ASSERT_TRUE(ZestroOffline_Init(offline, OnCall, &init, path.c_str(), false, nullptr,
                                     nullptr, nullptr));
      if (running) {
         ZestroResult r;
         Zestro_InitResult(&r);
         ZestroOfflineSetConnectionState(offline, ZESTRO_OFFLINE_STATE_ONLINE, false, &r);
         Zestro_ClearResult(&r);
      }
      ZestroOffline_UpdateDict(offline, &fields);
      // Calls with no fields or no handle must do nothing. They come after the real update, so the
      // checks below would also notice if one of them undid it.
      ZestroOffline_UpdateDict(offline, nullptr);
      ZestroOffline_UpdateDict(nullptr, &fields);
      ZestroOfflineLock(offline);
      ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
      EXPECT_EQ(ops->GetInt(ops, 0, "memsize"), running ? 4096 : 1024);
      EXPECT_EQ(ops->IsDefined(ops, "displayName"), running);
      EXPECT_EQ(ops->IsDefined(ops, "rt"), false);
      // The key is in the file but not among the VM's values. It disappears when running, which
      // shows a replacement and not a merge; runtimeValues such as rt are left out in both cases.
      EXPECT_EQ(ops->IsDefined(ops, "config.version"), !running);
      ZestroOfflineUnlock(offline);
      ZestroOffline_Release(offline);
   }
}

}  // namespace
