// The option groups and the remote display settings, read into the tree
// and written back, from small configurations.
#include "productState/productState.h"
#include "vmdbvmcfg/tests/vmcfgFixture.h"
#include "vmdbvmcfg/vmdbvmcfgInt.h"

namespace {

using testsupport::RunShell;

const char kBase[] = "displayName = \"d\"\nvirtualHW.productCompatibility = \"hosted\"\n";

class OptionTest : public vmcfgtest::Fixture {
protected:
   void LoadCase(const std::string &text, bool base = true)
   {
      Dictionary_Clear(dict_);
      Load((base ? std::string(kBase) : std::string()) + text);
   }
   int Read(int32_t cfgVersion = 8, const char *cfgPath = "vm.tqx")
   {
      return VmdbVmCfg_CfgRead(ctx_, cfgPath, &ops_, cfgVersion, 14);
   }
   int Write(bool *changed, int32_t cfgVersion = 8)
   {
      *changed = false;
      return VmdbVmCfg_CfgWrite(ctx_, "vm.tqx", &ops_, cfgVersion, 14, changed);
   }
   bool Changes(int32_t cfgVersion = 8)
   {
      bool changed = false;
      EXPECT_EQ(Write(&changed, cfgVersion), 0);
      return changed;
   }
};

TEST_F(OptionTest, AbsentKeysReadTheirDefaultsAndWriteNothing)
{
   LoadCase("");
   ASSERT_EQ(Read(), 0);
   bool product4 = ProductState_GetProduct() == 4;
   const std::pair<const char *, const char *> want[] = {
      {"firmware", "bios"}, {"buslogicNeeded", "1"}, {"debugStubAllow", "1"},
      {"keyboardFilter", "off"}, {"sensorCompass", "disabled"}, {"encryptionType", "none"},
      {"toolsInfoSizeLimit", "1048576"}, {"maxRemoteDisplayConnections", "40"},
      {"nvramFileName", "nvram"}, {"bios/bootRetryDelay", "10000"},
      {"hostLocalSwap", "inherit"}, {"dataCacheMaxRAIOSize", "-1"},
      {"deploymentPlatform", "windows"}, {"productCompatibility", "hosted"},
      {"vassert/logFile", "vlog.txt"}, {"printers/matchDefault", "1"},
      {"printers/updateIntervalSecs", "60"}, {"opt/fileSearchPath", "."},
      {"opt/suspendDirectory", "."}, {"opt/memTrimRate", "30"},
      {"opt/viewModeAtPowerOn", "windowed"}, {"opt/stretchGuestMode", "aspect"},
      {"opt/proxyApps/publishToHost", "1"}, {"opt/exitOnCliHlt", product4 ? "1" : "0"},
      {"priority/grabbed", "default"}, {"priority/ungrabbed", "default"},
      {"toolScripts/afterPowerOn", "1"}, {"toolScripts/beforePowerOff", "1"},
      {"toolPolicies/upgrade", "useGlobal"}, {"toolsDeployPkg/pendingPackage", ""},
      {"powerType/powerOff", "soft"}, {"powerType/reset", "soft"},
      {"applianceView/port", "80"}, {"applianceView/coverPage/name", ""},
      {"panemo/customColor", "#c0c0c0"}, {"panemo/showTaskbar", "0"},
      {"panemo/showBorders", "1"}, {"notificationArea/enabled", "1"},
      {"undopoint/action", "default"}, {"snapshot/numRollingTiers", "0"},
      {"vnc/enabled", "0"}, {"vnc/port", "5900"}, {"vnc/ip", ""}, {"vnc/key", ""},
      {"cpuid/cpuid_0_eax", ""}, {"guestIsolation/getMhzDisable", "0"},
   };
   for (const auto &w : want) {
      EXPECT_EQ(Node(w.first), w.second) << w.first;
   }
   EXPECT_FALSE(Changes());
   EXPECT_EQ(CurrentPath(), kVal);
}

struct ReadCase {
   const char *config;
   int32_t cfgVersion;
   std::vector<std::pair<const char *, const char *>> nodes;
};

TEST_F(OptionTest, KeysReadAsThePartsSay)
{
   const ReadCase cases[] = {
      {"guestOS = \"NT4\"\n", 8, {{"guestOS", "winnt"}}},
      {"guestOS = \"win2000\"\n", 8, {{"guestOS", "win2000pro"}}},
      {"guestOS = \"winXP\"\n", 8, {{"guestOS", "winxphome"}}},
      {"guestOS = \"whistler\"\n", 8, {{"guestOS", "winxphome"}}},
      {"guestOS = \"win2000pro\"\n", 8, {{"guestOS", "win2000pro"}}},
      {"castwellFile = \"ext.tqxf\"\n", 8, {{"extendedConfigFile", "ext.tqxf"}}},
      {"castwellFile = \"a\"\nextendedConfigFile = \"b\"\n", 8, {{"extendedConfigFile", "b"}}},
      {"buslogic.noDriver = \"FALSE\"\nsched.swap.hostLocal = \"bogus\"\n", 8,
       {{"buslogicNeeded", "0"}, {"hostLocalSwap", "inherit"}}},
      {"redoLogDir = \"r\"\nworkingDir = \"w\"\n", 7, {{"opt/redoLogDir", "r"}}},
      {"redoLogDir = \"r\"\nworkingDir = \"w\"\n", 8, {{"opt/redoLogDir", "w"}}},
      {"gui.viewModeAtPowerOn = \"panemo\"\ngui.stretchGuestMode = \"HOSTDPI\"\n", 8,
       {{"opt/viewModeAtPowerOn", "panemo"}, {"opt/stretchGuestMode", "hostdpi"}}},
      {"priority.grabbed = \"HIGH\"\npriority.ungrabbed = \"\"\n", 8,
       {{"priority/grabbed", "high"}, {"priority/ungrabbed", "default"}}},
      {"undopoint.action = \"keep\"\nsnapshot.action = \"prompt\"\n", 7,
       {{"undopoint/action", "keep"}}},
      {"undopoint.action = \"keep\"\nsnapshot.action = \"prompt\"\n", 8,
       {{"undopoint/action", "prompt"}}},
      {"powerType.suspend = \"hard\"\npowerType.powerOn = \"default\"\n", 8,
       {{"powerType/suspend", "hard"}, {"powerType/powerOn", "soft"}}},
      {"tools.upgrade.policy = \"manual\"\n", 8, {{"toolPolicies/upgrade", "manual"}}},
      {"cpuid.1.ecx = \"----:----:----:----:----:----:--h-:----\"\n"
       "cpuid.80000008.edx.amd = \"0000\"\ncpuid.7.eax = \"x\"\n",
       8,
       {{"cpuid/cpuid_1_ecx", "----:----:----:----:----:----:--h-:----"},
        {"cpuid/cpuid_88_edx_amd", "0000"}, {"cpuid/cpuid_0_eax", ""}}},
      {"sharedFolder.maxNum = \"2\"\nsharedFolder0.present = \"FALSE\"\n"
       "sharedFolder1.present = \"TRUE\"\nsharedFolder1.hostPath = \"/srv\"\n"
       "sharedFolder1.expiration = \"session\"\n",
       8,
       {{"sharedFolder/#1/hostPath", "/srv"}, {"sharedFolder/#1/readAccess", "0"},
        {"sharedFolder/#1/expiration", "session"}, {"sharedFolder/#0/hostPath", "<-19>"}}},
      {"sharefs.redirectShellFolder.maxNum = \"3\"\n"
       "sharefs.redirectShellFolder0.name = \"Desktop\"\n",
       8,
       {{"sharefsUsability/redirectShellFolder/#0/name", "Desktop"},
        {"sharefsUsability/redirectShellFolder/#2/enabled", "0"}}},
      {"notificationArea.numItems = \"2\"\nnotificationArea.item1.id = \"net\"\n", 8,
       {{"notificationArea/item/#1/id", "net"}, {"notificationArea/item/#0/visible", "1"}}},
      {"readme.numFiles = \"3\"\nreadme0.fileName = \"a.txt\"\nreadme1.fileName = \"b.exe\"\n"
       "readme2.fileName = \"c.HTML\"\n",
       8,
       {{"readme/#0/fileName", "a.txt"}, {"readme/#1/fileName", "<-19>"},
        {"readme/#2/fileName", "c.HTML"}}},
   };
   for (const ReadCase &c : cases) {
      SCOPED_TRACE(c.config);
      LoadCase(c.config);
      for (const char *array : {"readme", "notificationArea/item"}) {
         ASSERT_GE(Vmdb_Unset(ctx_, array), 0);
      }
      ASSERT_EQ(Read(c.cfgVersion), 0);
      for (const auto &n : c.nodes) {
         EXPECT_EQ(Node(n.first), n.second) << n.first;
      }
   }
}

TEST_F(OptionTest, TheNameComesFromTheFileWhenTheConfigurationHasNone)
{
   LoadCase("displayName = \"\"\n", false);
   ASSERT_EQ(Read(8, "/vms/a.tqx"), 0);
   EXPECT_EQ(Node("name"), "/vms/a.tqx");
   ASSERT_EQ(Vmdb_Set(ctx_, "name", "kept"), 0);
   ASSERT_EQ(Read(8, nullptr), 0);
   EXPECT_EQ(Node("name"), "kept");
   EXPECT_TRUE(Changes());
   EXPECT_EQ(Key("displayName"), "kept");
}

struct WriteCase {
   const char *config;
   std::vector<std::pair<const char *, const char *>> sets;
   std::vector<std::pair<const char *, const char *>> keys;
   bool changed;
};

TEST_F(OptionTest, TreeChangesWriteExactlyTheirKeys)
{
   const WriteCase cases[] = {
      {"inVMTeam = \"TRUE\"\n", {{"inVMTeam", "0"}}, {{"inVMTeam", "<absent>"}}, true},
      {"", {{"useToe", "1"}, {"vmi/present", "1"}, {"stdinfile", "x"}, {"cryptoState", "c"}},
       {{"net.toe", "<absent>"}, {"vmi.present", "<absent>"}, {"tqx.stdin", "<absent>"},
        {"cryptoState", "<absent>"}},
       false},
      {"guestOS = \"nt4\"\n", {}, {{"guestOS", "winnt"}}, true},
      {"", {{"opt/kvmDirectKey", "k"}}, {{"fullScreenSwitch.directKey", "<absent>"}}, false},
      {"redoLogDir = \"r\"\n", {{"opt/redoLogDir", "s"}}, {{"workingDir", "s"}, {"redoLogDir", "r"}},
       true},
      {"priority.grabbed = \"default\"\n", {}, {{"priority.grabbed", ""}}, true},
      {"", {{"guestIsolation/getMhzDisable", "1"}},
       {{"isolation.tools.getMhz.disable", "TRUE"}}, true},
      {"", {{"guestIsolation/vmdebugDisable", "1"}},
       {{"isolation.tools.vmdebug.disable", "TRUE"}}, true},
      {"", {{"isolationToolsVMdebugDisable", "1"}},
       {{"isolation.tools.vmdebug.disable", "TRUE"}}, true},
      {"isolation.tools.vmdebug.disable = \"TRUE\"\n",
       {{"isolationToolsVMdebugDisable", "0"}, {"guestIsolation/vmdebugDisable", "1"}},
       {{"isolation.tools.vmdebug.disable", "FALSE"}}, true},
      {"", {{"cpuid/cpuid_0_ebx", "1111"}}, {{"cpuid.0.ebx", "1111"}}, true},
      {"sharedFolder.maxNum = \"1\"\nsharedFolder0.present = \"TRUE\"\n",
       {{"sharedFolder/#0/writeAccess", "1"}}, {{"sharedFolder0.writeAccess", "TRUE"}}, true},
      {"sharedFolder.maxNum = \"1\"\nsharedFolder0.present = \"TRUE\"\n",
       {{"sharedFolder/#4/hostPath", "/x"}, {"sharedFolder/#4/expiration", "never"}},
       {{"sharedFolder.maxNum", "5"}, {"sharedFolder4.present", "TRUE"}}, true},
      {"", {{"powerType/reset", "hard"}}, {{"powerType.reset", "hard"}}, true},
      {"", {{"powerType/reset", "default"}}, {{"powerType.reset", "default"}}, true},
      {"snapshot.numRollingTiers = \"1\"\n", {{"snapshot/rollingTier/#0/interval", "3600"}},
       {{"rollingTier0.interval", "3600"}, {"snapshot.numRollingTiers", "1"}}, true},
      {"notificationArea.numItems = \"2\"\n", {{"notificationArea/item/#1", nullptr}},
       {{"notificationArea.numItems", "1"}}, true},
      {"undopoint.action = \"keep\"\n", {{"undopoint/action", "default"}},
       {{"snapshot.action", "<absent>"}}, false},
   };
   for (const WriteCase &c : cases) {
      SCOPED_TRACE(c.config);
      LoadCase(c.config);
      ASSERT_GE(Vmdb_Unset(ctx_, "sharedFolder"), 0);
      ASSERT_GE(Vmdb_Unset(ctx_, "notificationArea/item"), 0);
      ASSERT_EQ(Read(), 0);
      for (const auto &s : c.sets) {
         if (s.second == nullptr) {
            ASSERT_GE(Vmdb_Unset(ctx_, s.first), 0) << s.first;
         } else {
            ASSERT_EQ(Vmdb_Set(ctx_, s.first, s.second), 0) << s.first;
         }
      }
      bool changed = false;
      ASSERT_EQ(Write(&changed), 0);
      EXPECT_EQ(changed, c.changed);
      for (const auto &k : c.keys) {
         EXPECT_EQ(Key(k.first), k.second) << k.first;
      }
   }
}

TEST_F(OptionTest, GuestIsolationWalksEverySwitch)
{
   LoadCase("");
   bool changed = false;
   EXPECT_EQ(VmdbVmCfgRWGuestIsolation(ctx_, &ops_, true, nullptr), 1);
   EXPECT_EQ(VmdbVmCfgRWGuestIsolation(ctx_, &ops_, false, &changed), 1);
   EXPECT_FALSE(changed);
   // Every child is walked: its default read and its key derived.
   std::vector<std::string> ones;
   int children = 0;
   char child[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "guestIsolation/"), 0);
   int ret = Vmdb_GetNextChild(ctx_, "", child);
   while (ret == 0) {
      children++;
      if (Node(child) == "1") {
         ones.push_back(std::string(child, strlen(child) - 1));
      }
      ret = Vmdb_GetNextSibling(ctx_, child, child);
   }
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, kVal), 0);
   EXPECT_EQ(children, 175);
   std::sort(ones.begin(), ones.end());
   std::vector<std::string> want = {"deviceConnectableDisable", "getCStResDisable",
                                    "getEntropyDisable",        "guestInitiatedUpgradeDisable",
                                    "guestlibIoctlDisable",     "memSchedFakeSampleStatsDisable",
                                    "monitorControlDisable",    "sharefsDisable",
                                    "vassertDisable",           "vmforkBeginDisable"};
   EXPECT_EQ(ones, want);
   // Each switch set in the tree writes its own key, exceptions included.
   const std::pair<const char *, const char *> keys[] = {
      {"biosIsGOSDarwin", "isolation.bios.IsGOS.Darwin"},
      {"launchMenuChangeDisable", "isolation.tools.ghi.launchmenu.change"},
      {"autologonDisable", "isolation.tools.ghi.autologon.disable"},
      {"PatchSMBIOS", "isolation.tools.PatchSMBIOS.disable"},
      {"Int13Disable", "isolation.tools.Int13.disable"},
      {"xpModeDisable", "isolation.bios.xpmode.disable"},
      {"panemoTaskbarDisable", "isolation.tools.panemo.taskbar.disable"},
   };
   // The 23 exceptions, each under its node with or without "Disable".
   const std::pair<const char *, const char *> exceptions[] = {
      {"autologon", "isolation.tools.ghi.autologon.disable"},
      {"biosBBS", "isolation.bios.bbs.disable"},
      {"biosIsGOSDarwin", "isolation.bios.IsGOS.Darwin"},
      {"checkForceBIOSSetup", "isolation.bios.forceBIOSSetup.disable"},
      {"colorDepthSet", "isolation.tools.set_color_depth.disable"},
      {"deviceConnectable", "isolation.device.connectable.disable"},
      {"firmwareACPIServices", "isolation.firmware.ACPIServices.disable"},
      {"firmwareInit", "isolation.firmware.init.disable"},
      {"getVCPUInfo", "isolation.monitor.getVCPUInfo.disable"},
      {"guestFeatures", "isolation.tools.features.disable"},
      {"launchMenuChange", "isolation.tools.ghi.launchmenu.change"},
      {"monitorControl", "isolation.monitor.control.disable"},
      {"nestingControl", "isolation.nesting.control.disable"},
      {"setHostShellAction", "isolation.ghi.host.shellAction.disable"},
      {"setProtocolHandlerInfo", "isolation.tools.ghi.protocolhandler.info.disable"},
      {"showWirelessConfig", "isolation.tools.wirelessConfig.disable"},
      {"toolsAutoInstall", "isolation.tools.autoInstall.disable"},
      {"toolsSupportStatus", "isolation.tools.supportStatus.disable"},
      {"trayIcon", "isolation.tools.ghi.trayicon.disable"},
      {"panemoPushUpdate", "isolation.tools.panemo.push.update.disable"},
      {"panemoTaskbar", "isolation.tools.panemo.taskbar.disable"},
      {"panemoWindowContents", "isolation.tools.panemo.windowContents.disable"},
      {"xpMode", "isolation.bios.xpmode.disable"},
   };
   for (const auto &e : exceptions) {
      SCOPED_TRACE(e.first);
      std::string node = std::string("guestIsolation/") + e.first + "Disable";
      if (Vmdb_NotInSchema(ctx_, node.c_str()) != 0) {
         node = std::string("guestIsolation/") + e.first;
      }
      std::string before = Node(node);
      ASSERT_EQ(Vmdb_Set(ctx_, node.c_str(), before == "1" ? "0" : "1"), 0) << node;
      EXPECT_EQ(VmdbVmCfgRWGuestIsolation(ctx_, &ops_, false, &changed), 1);
      EXPECT_EQ(Key(e.second), before == "1" ? "FALSE" : "TRUE");
   }
   for (const auto &k : keys) {
      SCOPED_TRACE(k.first);
      ASSERT_EQ(Vmdb_SetBool(ctx_, (std::string("guestIsolation/") + k.first).c_str(), true), 0);
      EXPECT_EQ(VmdbVmCfgRWGuestIsolation(ctx_, &ops_, false, &changed), 1);
      EXPECT_EQ(Key(k.second), "TRUE");
   }
}

TEST_F(OptionTest, RollingTiersAreSweptAndEndAtTheCount)
{
   std::string text = "snapshot.numRollingTiers = \"12\"\n";
   for (int i = 0; i < 12; i++) {
      text += "rollingTier" + std::to_string(i) + ".uid = \"" + std::to_string(100 + i) + "\"\n";
   }
   LoadCase(text);
   ASSERT_EQ(Read(), 0);
   EXPECT_EQ(Node("snapshot/rollingTier/#b/uid"), "111");
   EXPECT_EQ(Node("snapshot/rollingTier/#b/index"), "11");
   EXPECT_FALSE(Changes());
   LoadCase("snapshot.numRollingTiers = \"2\"\n");
   ASSERT_EQ(Read(), 0);
   EXPECT_EQ(Node("snapshot/rollingTier/#1/index"), "1");
   EXPECT_EQ(Node("snapshot/rollingTier/#2/index"), "<-19>");
}

// A folder removed from the tree stays removed: neither the next read nor a
// folder added later above it may bring it back from the keys it left.
TEST_F(OptionTest, ARemovedSharedFolderStaysGone)
{
   std::string text = "sharedFolder.maxNum = \"3\"\n";
   for (int i = 0; i < 3; i++) {
      std::string n = std::to_string(i);
      text += "sharedFolder" + n + ".present = \"TRUE\"\nsharedFolder" + n +
              ".hostPath = \"/srv/" + n + "\"\n";
   }
   struct Case {
      std::vector<const char *> removed;
      const char *added;
      std::vector<std::pair<const char *, const char *>> want;
   };
   const Case cases[] = {
      {{"sharedFolder/#0"}, nullptr,
       {{"sharedFolder/#0/hostPath", "<-19>"}, {"sharedFolder/#1/hostPath", "/srv/1"},
        {"sharedFolder/#2/hostPath", "/srv/2"}}},
      {{"sharedFolder/#1"}, nullptr,
       {{"sharedFolder/#0/hostPath", "/srv/0"}, {"sharedFolder/#1/hostPath", "<-19>"},
        {"sharedFolder/#2/hostPath", "/srv/2"}}},
      {{"sharedFolder/#1", "sharedFolder/#2"}, "sharedFolder/#3/hostPath",
       {{"sharedFolder/#0/hostPath", "/srv/0"}, {"sharedFolder/#1/hostPath", "<-19>"},
        {"sharedFolder/#2/hostPath", "<-19>"}, {"sharedFolder/#3/hostPath", "/new"}}},
      {{"sharedFolder/#0", "sharedFolder/#1", "sharedFolder/#2"}, "sharedFolder/#1/hostPath",
       {{"sharedFolder/#0/hostPath", "<-19>"}, {"sharedFolder/#1/hostPath", "/new"},
        {"sharedFolder/#2/hostPath", "<-19>"}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.removed.front() + std::string(c.added ? " then an add" : ""));
      LoadCase(text);
      ASSERT_EQ(Read(), 0);
      for (const char *path : c.removed) {
         ASSERT_GE(Vmdb_Unset(ctx_, path), 0) << path;
      }
      EXPECT_TRUE(Changes());
      ASSERT_EQ(Read(), 0);
      if (c.added != nullptr) {
         std::string folder(c.added, strrchr(c.added, '/') + 1);
         ASSERT_EQ(Vmdb_Set(ctx_, c.added, "/new"), 0);
         ASSERT_EQ(Vmdb_Set(ctx_, (folder + "expiration").c_str(), "never"), 0);
         EXPECT_TRUE(Changes());
         ASSERT_EQ(Read(), 0);
      }
      for (const auto &w : c.want) {
         EXPECT_EQ(Node(w.first), w.second) << w.first;
      }
   }
}

// The folder bound is the file's word: one as high as an int goes reads the
// folders the file really holds, and asks after no number it lacks.
TEST_F(OptionTest, AHugeSharedFolderBoundReadsOnlyTheFoldersThere)
{
   LoadCase("sharedFolder.maxNum = \"2147483647\"\n"
            "sharedFolder0.present = \"TRUE\"\nsharedFolder0.hostPath = \"/srv/0\"\n"
            "sharedFolder5.present = \"FALSE\"\nsharedFolder5.hostPath = \"/srv/5\"\n"
            "sharedFolder2147483646.present = \"TRUE\"\n"
            "sharedFolder2147483646.hostPath = \"/srv/top\"\n");
   static ConfigOps inner;
   static int asked;
   inner = ops_;
   asked = 0;
   ConfigOps counting = ops_;
   counting.GetBool = [](ConfigOps *, bool defaultValue, const char *k) {
      asked += strncmp(k, "sharedFolder", 12) == 0;
      return inner.GetBool(&inner, defaultValue, k);
   };
   ASSERT_EQ(VmdbVmCfg_CfgRead(ctx_, "vm.tqx", &counting, 8, 14), 0);
   EXPECT_EQ(Node("sharedFolder/#0/hostPath"), "/srv/0");
   EXPECT_EQ(Node("sharedFolder/#5/hostPath"), "<-19>");
   EXPECT_EQ(Node("sharedFolder/#7ffffffe/hostPath"), "/srv/top");
   // Three present keys, and each read folder's boolean rows.
   EXPECT_LT(asked, 20);
   // A folder at or above the bound stays out of view, as before.
   LoadCase("sharedFolder.maxNum = \"2\"\nsharedFolder1.present = \"TRUE\"\n"
            "sharedFolder2.present = \"TRUE\"\nsharedFolder2.hostPath = \"/srv/2\"\n");
   ASSERT_EQ(Read(), 0);
   EXPECT_EQ(Node("sharedFolder/#1/present"), "1");
   EXPECT_EQ(Node("sharedFolder/#2/hostPath"), "<-19>");
}

std::string DesRef(const std::string &password)
{
   int status = 0;
   std::string out = RunShell(std::string(VMDBVMCFG_TEST_PYTHON) + " " +
                                 VMDBVMCFG_TEST_DESREF + " '" + password + "'",
                              &status);
   EXPECT_EQ(status, 0) << out;
   while (!out.empty() && out.back() == '\n') {
      out.pop_back();
   }
   return out;
}

TEST_F(OptionTest, TheVncPasswordBecomesItsKeySchedule)
{
   vmcfgtest::LogLines log;
   LoadCase("RemoteDisplay.vnc.enabled = \"TRUE\"\nRemoteDisplay.vnc.port = \"5901\"\n"
            "RemoteDisplay.vnc.password = \"secretpassword\"\n");
   ASSERT_EQ(Read(), 0);
   std::string key = Node("vnc/key");
   EXPECT_EQ(key.size(), 172u);
   EXPECT_EQ(key, DesRef("secretpa"));
   EXPECT_EQ(Key("RemoteDisplay.vnc.key"), key);
   EXPECT_EQ(Node("vnc/port"), "5901");
   // A second read of the same password does not touch the configuration.
   static ConfigOps inner;
   static int sets;
   inner = ops_;
   sets = 0;
   ConfigOps counting = ops_;
   counting.SetString = [](ConfigOps *, const char *text, const char *k) {
      sets++;
      inner.SetString(&inner, text, k);
   };
   ASSERT_EQ(VmdbVmCfg_CfgRead(ctx_, "vm.tqx", &counting, 8, 14), 0);
   EXPECT_EQ(sets, 0);
   // The same as its first eight characters; a short one is zero-padded.
   LoadCase("RemoteDisplay.vnc.password = \"secretpa\"\n");
   ASSERT_EQ(Read(), 0);
   EXPECT_EQ(Node("vnc/key"), key);
   LoadCase("RemoteDisplay.vnc.password = \"abc\"\n");
   ASSERT_EQ(Read(), 0);
   EXPECT_EQ(Node("vnc/key"), DesRef("abc"));
   std::string shortKey = Node("vnc/key");
   // Without a password the key is copied.
   LoadCase("RemoteDisplay.vnc.key = \"" + key + "\"\n");
   ASSERT_EQ(Read(), 0);
   EXPECT_EQ(Node("vnc/key"), key);
   for (const std::string &secret : {std::string("secretpa"), key, shortKey}) {
      EXPECT_FALSE(log.Has(secret));
   }
}

}  // namespace
