// The host settings of the host configuration file in a host tree of the
// test's own: the host services declare the real "settingsState" later,
// with the node names and kinds this mapping relies on.
#include <sys/wait.h>
#include <unistd.h>

#include "file/fileLock.h"
#include "system/hostPath.h"
#include "vmdbschema/vmhsSchema.h"
#include "vmdbvmcfg/tests/vmcfgFixture.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

const char kFile[] = "hostSettingsTest";

void N(VmdbDeclCtx *d, const char *name, uintptr_t kind, const char *dflt = nullptr)
{
   VmdbDecl_Node(d, name, kind, dflt, kFile, __LINE__);
}
void In(VmdbDeclCtx *d)
{
   VmdbDecl_Push(d, kFile, __LINE__);
}
void Out(VmdbDeclCtx *d)
{
   VmdbDecl_Pop(d, kFile, __LINE__);
}

int DeclSettingsState(VmdbDb *db)
{
   VmdbDeclCtx d;
   memset(&d, 0, sizeof d);
   strcpy(d.path, "/");
   d.db = db;
   d.flags[0] = 7;
   static const char *const policies[] = {"manual", "upgradeAtPowerCycle", "useGlobal",
                                          nullptr};
   static const char *const priorities[] = {"default", "high", "normal", "low", nullptr};
   N(&d, "host", VMDB_KIND_NODE);
   In(&d);
   N(&d, "settingsState", VMDB_KIND_NODE);
   In(&d);
   N(&d, "val", VMDB_KIND_NODE);
   In(&d);
   N(&d, "allVMMemoryLimit", VMDB_KIND_ONEOF);
   In(&d);
   N(&d, "useDefault", VMDB_KIND_NODE);
   N(&d, "sizeMb", VMDB_KIND_INT, "0");
   Out(&d);
   N(&d, "minVmMemPct", VMDB_KIND_INT, "0");
   N(&d, "autoStartEnabled", VMDB_KIND_BOOL, "0");
   N(&d, "autoStartDefaultStartDelay", VMDB_KIND_INT, "0");
   N(&d, "autoStartDefaultStopDelay", VMDB_KIND_INT, "0");
   N(&d, "autoStartDefaultContinueWhenToolsRun", VMDB_KIND_BOOL, "0");
   N(&d, "defaultVMPath", VMDB_KIND_STRING);
   N(&d, "generationNo", VMDB_KIND_INT, "0");
   N(&d, "toolPolicies", VMDB_KIND_NODE);
   In(&d);
   N(&d, "upgrade", reinterpret_cast<uintptr_t>(policies), "manual");
   Out(&d);
   N(&d, "componentDownloadServer", VMDB_KIND_STRING);
   N(&d, "componentDownloadPermission", VMDB_KIND_STRING);
   N(&d, "componentDownloadExactMatch", VMDB_KIND_BOOL, "0");
   N(&d, "installerDefaults", VMDB_KIND_NODE);
   In(&d);
   for (const char *b : {"autoSoftwareUpdateEnabled", "componentDownloadEnabled",
                         "dataCollectionEnabled", "simplifiedUI"}) {
      N(&d, b, VMDB_KIND_BOOL, "0");
   }
   for (const char *s : {"autoSoftwareUpdateEnabledEpoch", "componentDownloadEnabledEpoch",
                         "dataCollectionEnabledEpoch", "rVMDownloadPath", "supportURL"}) {
      N(&d, s, VMDB_KIND_STRING);
   }
   Out(&d);
   N(&d, "tqx", VMDB_KIND_NODE);
   In(&d);
   N(&d, "snapshot", VMDB_KIND_NODE);
   In(&d);
   N(&d, "lazySave", VMDB_KIND_BOOL, "0");
   N(&d, "lazyRestore", VMDB_KIND_BOOL, "0");
   Out(&d);
   N(&d, "priority", VMDB_KIND_NODE);
   In(&d);
   N(&d, "grabbed", reinterpret_cast<uintptr_t>(priorities), "default");
   N(&d, "ungrabbed", reinterpret_cast<uintptr_t>(priorities), "default");
   Out(&d);
   Out(&d);
   Out(&d);
   VmdbSchema_DeclReqVal(&d);
   Out(&d);
   Out(&d);
   return d.status;
}

class HostSettingsTest : public vmcfgtest::Fixture {
protected:
   void SetUp() override
   {
      Fixture::SetUp();
      ASSERT_EQ(DeclSettingsState(db_), 0);
      HostPath_SetRoot(dir_.c_str());
      ASSERT_EQ(mkdir((dir_ + "/etc").c_str(), 0755), 0);
      ASSERT_EQ(mkdir((dir_ + "/etc/norvane").c_str(), 0755), 0);
      config_ = dir_ + "/etc/norvane/config";
   }
   void TearDown() override
   {
      HostPath_SetRoot(nullptr);
      Fixture::TearDown();
   }
   int ReadImage(char **err = nullptr)
   {
      return VmdbVmCfg_SetSettingsState(ctx_, "/host/", nullptr, nullptr, err);
   }
   // A request copied from the image, changed by edit, written back.
   int Request(const std::vector<std::pair<const char *, const char *>> &edit,
               char **err = nullptr)
   {
      EXPECT_EQ(Vmdb_Unset(ctx_, "/host/settingsState/req"), 0);
      EXPECT_EQ(Vmdb_CopyTree(ctx_, ctx_, "/host/settingsState/val/",
                              "/host/settingsState/req/#1/val"),
                0);
      EXPECT_EQ(Vmdb_Set(ctx_, "/host/settingsState/new", "/host/settingsState/req/#1/"), 0);
      for (const auto &e : edit) {
         EXPECT_EQ(
            Vmdb_Set(ctx_, (std::string("/host/settingsState/req/#1/val/") + e.first).c_str(),
                     e.second),
            0);
      }
      return VmdbVmCfg_WriteSettings(ctx_, "/host/", nullptr, nullptr, err);
   }
   std::string Image(const char *node)
   {
      return Node(std::string("/host/settingsState/val/") + node);
   }
   std::string config_;
};

TEST_F(HostSettingsTest, AnEmptyFileReadsTheDefaults)
{
   ASSERT_EQ(ReadImage(), 0);
   const std::pair<const char *, const char *> want[] = {
      {"allVMMemoryLimit", "useDefault"},
      {"minVmMemPct", "50"},
      {"autoStartEnabled", "1"},
      {"autoStartDefaultStartDelay", "180"},
      {"autoStartDefaultStopDelay", "180"},
      {"autoStartDefaultContinueWhenToolsRun", "1"},
      {"defaultVMPath", ""},
      {"tqx/snapshot/lazySave", "1"},
      {"tqx/snapshot/lazyRestore", "1"},
      {"toolPolicies/upgrade", "manual"},
      {"componentDownloadServer", ""},
      {"componentDownloadPermission", "allow"},
      {"componentDownloadExactMatch", "1"},
      {"installerDefaults/simplifiedUI", "0"},
      {"installerDefaults/dataCollectionEnabled", "0"},
      {"installerDefaults/supportURL", ""},
      {"tqx/priority/grabbed", "default"},
      {"generationNo", "1"},
   };
   for (const auto &w : want) {
      EXPECT_EQ(Image(w.first), w.second) << w.first;
   }
   EXPECT_EQ(CurrentPath(), kVal);
   // Writing the unchanged image back makes no file.
   EXPECT_EQ(Request({}), 0);
   EXPECT_FALSE(testsupport::Exists(config_));
   // Two reads raise the generation by two.
   ASSERT_EQ(ReadImage(), 0);
   ASSERT_EQ(ReadImage(), 0);
   EXPECT_EQ(Image("generationNo"), "3");
}

TEST_F(HostSettingsTest, ChangesStaleRequestsAndTheMemoryLimit)
{
   WriteAll(config_,
            "preftqx.useRecommendedLockedMemSize = \"FALSE\"\n"
            "autoStart.DefaultContinueWhenToolsRun = \"TRUE\"\n"
            "tools.upgrade.policy = \"useGlobal\"\n");
   ASSERT_EQ(ReadImage(), 0);
   EXPECT_EQ(Image("allVMMemoryLimit"), "sizeMb");
   EXPECT_EQ(Image("allVMMemoryLimit/sizeMb"), "32");
   EXPECT_EQ(Image("toolPolicies/upgrade"), "useGlobal");
   // One generation behind: refused, file untouched.
   std::string before = ReadAll(config_);
   EXPECT_EQ(Request({{"generationNo", "0"}, {"minVmMemPct", "70"}}), VMDB_E_STALE);
   EXPECT_EQ(ReadAll(config_), before);
   // The same key, whatever its case, and only the changed keys.
   ASSERT_EQ(Request({{"autoStartDefaultContinueWhenToolsRun", "0"},
                      {"allVMMemoryLimit/sizeMb", "2048"}}),
             0);
   std::string text = ReadAll(config_);
   EXPECT_NE(text.find("autoStart.DefaultContinueWhenToolsRun = \"FALSE\""), std::string::npos)
      << text;
   EXPECT_NE(text.find("preftqx.allVMMemoryLimit = \"2048\""), std::string::npos) << text;
   // The request is written, the image read again: the old one is stale.
   ASSERT_EQ(ReadImage(), 0);
   ASSERT_EQ(Request({{"allVMMemoryLimit", "useDefault"}}), 0);
   text = ReadAll(config_);
   EXPECT_NE(text.find("preftqx.useRecommendedLockedMemSize = \"TRUE\""), std::string::npos);
   EXPECT_NE(text.find("preftqx.allVMMemoryLimit = \"2048\""), std::string::npos);
   // A request of generation -1 is not checked.
   EXPECT_EQ(Request({{"generationNo", "-1"}, {"minVmMemPct", "60"}}), 0);
   EXPECT_NE(ReadAll(config_).find("preftqx.minVmMemPct = \"60\""), std::string::npos);
}

// The host services' own tree has no "useGlobal" upgrade policy, a word a
// host configuration may still hold: it reads as the default with the
// refused-value warning, and the rest of the image is read, so the host
// services still start.
TEST_F(HostSettingsTest, AnUpgradePolicyTheHostTreeRefusesReadsAsTheDefault)
{
   WriteAll(config_, "tools.upgrade.policy = \"useGlobal\"\npreftqx.minVmMemPct = \"70\"\n"
                     "priority.grabbed = \"high\"\n");
   VmdbDb *db = nullptr;
   ASSERT_EQ(VmdbDb_Alloc(&db), 0);
   ASSERT_EQ(VMHSDeclareSchema(db), 0);
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   const std::string image = "/host2/#_client/settingsState/val/";
   {
      vmcfgtest::LogLines log;
      EXPECT_EQ(VmdbVmCfg_SetSettingsState(ctx, "/host2/#_client/", nullptr, nullptr, nullptr),
                0);
      EXPECT_EQ(log.Count("Value `useGlobal' for variable `tools.upgrade.policy' is not valid."),
                1u);
   }
   char buf[64];
   ASSERT_EQ(Vmdb_Get(ctx, (image + "toolPolicies/upgrade").c_str(), buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "manual");
   ASSERT_EQ(Vmdb_Get(ctx, (image + "minVmMemPct").c_str(), buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "70");
   ASSERT_EQ(Vmdb_Get(ctx, (image + "tqx/priority/grabbed").c_str(), buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "high");
   Vmdb_FreeCtx(ctx);
   VmdbDb_Release(db);
}

TEST_F(HostSettingsTest, ALockHeldElsewhereFailsTheWrite)
{
   WriteAll(config_, "preftqx.minVmMemPct = \"50\"\n");
   ASSERT_EQ(ReadImage(), 0);
   std::string before = ReadAll(config_);
   int status = testsupport::RunChild([&]() {
      FileLockToken *t = FileLock_Lock(config_.c_str(), false, 0, nullptr, nullptr);
      if (t == nullptr) {
         return 2;
      }
      pid_t pid = fork();
      if (pid == 0) {
         char *text = nullptr;
         int ret = Request({{"minVmMemPct", "10"}}, &text);
         bool ok = ret == VMDB_E_MESSAGE && text != nullptr &&
                   strstr(text, "Failed to obtain write lock on file") != nullptr;
         _exit(ok ? 0 : 1);
      }
      int st = 0;
      waitpid(pid, &st, 0);
      FileLock_Unlock(t, nullptr, nullptr);
      return WIFEXITED(st) ? WEXITSTATUS(st) : 3;
   });
   EXPECT_EQ(status, 0);
   EXPECT_EQ(ReadAll(config_), before);
}

}  // namespace
