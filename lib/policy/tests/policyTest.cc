// The managed-VM test, its cache, and the host product look-ups.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include "system/hostPath.h"
#include "policy/tarnPolicy.h"
#include "preferences/preference.h"
#include "testsupport/testFiles.h"

namespace {

// Every path a test touches lies below the fixture's temporary directory, including HOME and the
// host root, so results do not depend on the machine's own files.
class PolicyTest : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      const char *home = getenv("HOME");
      // Copied into a string because the setenv below may invalidate the pointer that getenv
      // returned.
      savedHome_ = home != nullptr ? home : "";
      mkdir(Path("home").c_str(), 0755);
      mkdir(Path("root").c_str(), 0755);
      setenv("HOME", Path("home").c_str(), 1);
      HostPath_SetRoot(Path("root").c_str());
      // Preferences are restarted only once HOME and the host root point at the new directories.
      Preference_Exit();
      Preference_Init();
   }
   void TearDown() override
   {
      TarnPolicy_ClearCurrentVM();
      Preference_Exit();
      HostPath_SetRoot(nullptr);
      setenv("HOME", savedHome_.c_str(), 1);
      TempDirTest::TearDown();
   }
   std::string savedHome_;
};

TEST_F(PolicyTest, ManagedVmTable)
{
   // With a policy file beside the configuration, only an explicit false in either case turns
   // management off: a missing key or "UNKNOWN" still counts as managed. Without the policy file
   // even "TRUE" is not enough, and neither is a policy file without a configuration.
   struct Case {
      const char *name;
      const char *config;   // nullptr: no configuration file
      bool policyFile;
      bool managed;
   } cases[] = {
      {"noPolicyFile", "policy.vm.managedVM = \"TRUE\"\n", false, false},
      {"policyFileNoKey", "memsize = \"512\"\n", true, true},
      {"false", "policy.vm.managedVM = \"false\"\n", true, false},
      {"FALSE", "policy.vm.managedVM = \"FALSE\"\n", true, false},
      {"true", "policy.vm.managedVM = \"TRUE\"\n", true, true},
      {"unknown", "policy.vm.managedVM = \"UNKNOWN\"\n", true, true},
      {"noConfig", nullptr, true, false},
   };
   for (const Case &c : cases) {
      std::string cfg = Path(std::string(c.name) + ".tqx");
      if (c.config != nullptr) {
         filetest::WriteAll(cfg, c.config);
      }
      // The policy file shares the configuration's stem, so "true.tqx" pairs with "true.tqpl" and
      // no row sees another row's files.
      if (c.policyFile) {
         filetest::WriteAll(Path(std::string(c.name) + ".tqpl"), "policy");
      }
      EXPECT_EQ(WendleIsManagedVMInternal(cfg.c_str()), c.managed) << c.name;
      EXPECT_EQ(TarnPolicy_IsManagedVM(cfg.c_str()), c.managed) << c.name;
   }
   EXPECT_FALSE(WendleIsManagedVMInternal(nullptr));
}

TEST_F(PolicyTest, TheCurrentVmCache)
{
   // A null path asks about the current VM; before one is set the answer is false.
   EXPECT_FALSE(TarnPolicy_IsManagedVM(nullptr));
   std::string cfg = Path("a.tqx");
   filetest::WriteAll(cfg, "memsize = \"512\"\n");
   filetest::WriteAll(Path("a.tqpl"), "policy");
   EXPECT_TRUE(TarnPolicy_SetCurrentVM(cfg.c_str()));
   EXPECT_TRUE(TarnPolicy_IsManagedVM(nullptr));
   TarnPolicy_ClearCurrentVM();
   EXPECT_FALSE(TarnPolicy_IsManagedVM(nullptr));
   std::string plain = Path("b.tqx");
   filetest::WriteAll(plain, "memsize = \"512\"\n");
   // Setting succeeds for an unmanaged VM too, so the return value does not tell whether the VM is
   // managed.
   EXPECT_TRUE(TarnPolicy_SetCurrentVM(plain.c_str()));
   EXPECT_FALSE(TarnPolicy_IsManagedVM(nullptr));
   EXPECT_FALSE(TarnPolicy_SetCurrentVM(Path("gone/c.tqx").c_str()));
   EXPECT_FALSE(TarnPolicy_IsManagedVM(nullptr));
}

TEST_F(PolicyTest, HostTypeAndInstallDirectory)
{
   // This product name alone yields TARN_HOST_TYPE_FREE, as the table below shows, so the SERVER
   // result must come from the host name.
   Preference_SetNonPersistent("product.name=Norvane Pavlen", true);
   EXPECT_EQ(TarnHost_DetectLocalHostType("server.example"), TARN_HOST_TYPE_SERVER);
   struct Case {
      const char *product;
      int32_t type;
   } cases[] = {
      {"Norvane Dorrel", TARN_HOST_TYPE_SERVER},
      {"Norvane Halbren", TARN_HOST_TYPE_LOCAL},
      {"Norvane Pavlen", TARN_HOST_TYPE_FREE},
      {"Something Else", TARN_HOST_TYPE_LOCAL},
   };
   for (const Case &c : cases) {
      Preference_SetNonPersistent((std::string("product.name=") + c.product).c_str(), true);
      EXPECT_EQ(TarnHost_DetectLocalHostType(nullptr), c.type) << c.product;
      EXPECT_EQ(TarnHost_DetectLocalHostType(""), c.type) << c.product;
   }
   // With no path preference set there is no directory, and the result is null.
   EXPECT_EQ(CastwellGetProductInstallDir(), nullptr);
   Preference_SetNonPersistent("norvane.fullpath=/opt/norvane/bin/brennet", true);
   char *dir = CastwellGetProductInstallDir();
   ASSERT_NE(dir, nullptr);
   // The file name is cut off but the trailing slash stays. The caller owns the string and frees
   // it.
   EXPECT_STREQ(dir, "/opt/norvane/bin/");
   free(dir);
}

}  // namespace
