/*
 * The guest-facing facets on a mockup handle: GuestOps does nothing and
 * succeeds, GuestOS, SHAREFS, MKS and Tools run the offline model, the
 * query-only facets without an offline query answer "Command not
 * implemented.", and the tools follow the simulated power state and a
 * mockup installation.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "testsupport/testFiles.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineMethod.h"
#include "zestroOnline/zestroOnlineMockup.h"
#include "zestroOnline/zestroOnlineRPC.h"
#include "zestroOnline/tests/mockupFixture.h"

namespace {

using mockuptest::Calls;
using mockuptest::OnCall;

class GuestMockupTest : public mockuptest::MockupFixture {
protected:
   void SetUp() override
   {
      mockuptest::MockupFixture::SetUp();
      Open("sharedFolder.maxNum = \"2\"\n");
   }
};

TEST_F(GuestMockupTest, EveryGuestOperationSucceedsAndWritesNothing)
{
   const ZestroOnlineObject *ops = ZestroOnlineLookupObject("GuestOps");
   ASSERT_NE(ops, nullptr);
   ASSERT_EQ(ops->numMethods, 30u);
   std::string before = File();
   for (uint32_t i = 0; i < ops->numMethods; i++) {
      ZestroOnlineArg args[16] = {};
      EXPECT_EQ(Run([&](Calls *c) {
                   ZestroOnlineMethodRun(online_, OnCall, c, ops->methods[i], args);
                }),
                "")
         << ops->methods[i]->method;
   }
   EXPECT_EQ(File(), before);
}

TEST_F(GuestMockupTest, GuestOsSharedFoldersAndConsoleRunTheOfflineModel)
{
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_GuestOSSetAnnotation(online_, OnCall, c, "noted");
             }),
             "");
   EXPECT_NE(File().find("annotation = \"noted\""), std::string::npos) << File();

   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_SHAREFSSetHostPath(online_, OnCall, c, "sharedFolder5", "/srv");
             }),
             "");
   EXPECT_NE(File().find("sharedFolder.maxNum = \"6\""), std::string::npos) << File();
   EXPECT_NE(File().find("sharedFolder5.hostPath = \"/srv\""), std::string::npos) << File();
   std::string before = File();
   EXPECT_NE(Run([&](Calls *c) {
                ZestroOnlineRPC_SHAREFSSetHostPath(online_, OnCall, c, "folder5", "/srv");
             }).find("Shared folder label (folder5) is invalid."),
             std::string::npos);
   /* An expiration without a configuration name is refused before the
    * offline model sees it. */
   EXPECT_NE(Run([&](Calls *c) {
                ZestroOnlineRPC_SHAREFSSetExpiration(online_, OnCall, c, "sharedFolder5", 2);
             }).find("is not within range 0-1."),
             std::string::npos);
   EXPECT_EQ(File(), before);
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_SHAREFSSetExpiration(online_, OnCall, c, "sharedFolder5", 1);
             }),
             "");
   EXPECT_NE(File().find("sharedFolder5.expiration = \"session\""), std::string::npos);

   EXPECT_EQ(Run([&](Calls *c) { ZestroOnlineRPC_MKSSetSVGAAutoDetect(online_, OnCall, c, false); }),
             "");
   EXPECT_NE(File().find("svga.autodetect = \"FALSE\""), std::string::npos) << File();
   before = File();
   EXPECT_EQ(Run([&](Calls *c) { ZestroOnlineRPC_MKSRefreshScreenshot(online_, OnCall, c); }),
             "");
   EXPECT_EQ(File(), before);
}

TEST_F(GuestMockupTest, FacetsWithoutAnOfflineQueryAreNotImplemented)
{
   Calls q;
   ZestroClientFieldsNamespaceMgr *ns = nullptr;
   ZestroOnlineQuery_NamespaceMgr(online_, OnCall, &q, &ns);
   EXPECT_EQ(q.count, 1);
   EXPECT_EQ(q.text, "Command not implemented.\n");
   EXPECT_EQ(ns, nullptr);
   Calls v;
   ZestroClientFieldsVMVariable *var = nullptr;
   ZestroOnlineQuery_VMVariable(online_, OnCall, &v, &var);
   EXPECT_EQ(v.count, 1);
   EXPECT_EQ(v.text, "Command not implemented.\n");
   EXPECT_EQ(var, nullptr);
}

TEST_F(GuestMockupTest, ToolsFollowThePowerStateAndAMockupInstallation)
{
   EXPECT_EQ(Run([&](Calls *c) { ZestroOnlineRPC_ToolsSetUpgradePolicy(online_, OnCall, c, 2); }),
             "");
   EXPECT_NE(File().find("tools.upgrade.policy = \"upgradeAtPowerCycle\""), std::string::npos)
      << File();
   EXPECT_EQ(Run([&](Calls *c) { ZestroOnlineRPC_ToolsSetUpgradePolicy(online_, OnCall, c, 7); }),
             "");
   EXPECT_EQ(File().find("tools.upgrade.policy"), std::string::npos) << File();

   struct Seen {
      bool running;
      int32_t version;
      int32_t versionStatus;
      uint64_t apps;
   };
   auto tools = [&] {
      ZestroClientFieldsTools *t = nullptr;
      Calls q;
      ZestroOnlineQuery_Tools(online_, OnCall, &q, &t);
      EXPECT_NE(t, nullptr) << q.text;
      Seen seen = t != nullptr ? Seen{t->running, t->version, t->versionStatus, t->toolsAppsCount}
                               : Seen{false, 0, 0, 99};
      ZestroFields_Free(t);
      return seen;
   };
   Seen off = tools();
   EXPECT_FALSE(off.running);
   EXPECT_EQ(off.version, -1);
   EXPECT_EQ(off.versionStatus, 9);
   ASSERT_EQ(Run([&](Calls *c) { ZestroOnlineRPC_BootstrapPowerOn(online_, OnCall, c, false, false); }),
             "");
   Seen on = tools();
   EXPECT_FALSE(on.running);
   EXPECT_EQ(on.versionStatus, 7);
   EXPECT_EQ(on.apps, 0u);
   ASSERT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_ToolsInstallManagerInitiateInstall(online_, OnCall, c, false,
                                                                   nullptr, 0, nullptr);
             }),
             "");
   Seen installed = tools();
   EXPECT_TRUE(installed.running);
   EXPECT_EQ(installed.version, 7201);
   EXPECT_EQ(installed.versionStatus, 3);
   EXPECT_EQ(installed.apps, 2u);
}

}  // namespace
