/*
 * The VM-level facets on a mockup handle: which slots of their mockup
 * tables run something (the offline model's method of the same name, or a
 * simulated power operation) and which stay empty, and what each does to
 * the configuration: an empty slot succeeds and writes nothing, a refused
 * value writes nothing, the power simulations keep their side files.
 */
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/testFiles.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineMethod.h"
#include "zestroOnline/zestroOnlineMockup.h"
#include "zestroOnline/zestroOnlineMockupTables.h"
#include "zestroOnline/zestroOnlineRPC.h"
#include "zestroOnline/tests/mockupFixture.h"

namespace {

using mockuptest::Calls;
using mockuptest::OnCall;

/* The facets of this group and, per facet, the methods whose mockup slot
 * runs something; every other method's slot is empty. */
const struct Facet {
   const char *name;
   // Kept as a set, so the order in which a facet's method table lists its methods does not matter
   // to the comparison.
   std::set<std::string> filled;
} kFacets[] = {
   {"Sched", {}},
   {"ZestroSample", {}},
   {"VmhsBridge", {}},
   {"PowerState",
    {"InitiatePowerOff", "InitiateReset", "InitiateSuspend", "InitiateSuspendMemXfer",
     "SetPowerTypeForPowerOff", "SetPowerTypeForPowerOn", "SetPowerTypeForReset",
     "SetPowerTypeForSuspend", "SetRebootPowerOff"}},
   {"VMAutomation", {}},
   {"OverheadMem", {}},
   {"Monitor", {}},
   {"OpNotificationMgr", {}},
   {"PolicyState", {}},
   {"UUIDTQX", {"SetHalmUUID"}},
   {"Upgrade", {"SetScheduledUpgradeState", "SetScheduledUpgradeVersion",
                "SetScheduledUpgradeWhen"}},
   {"VNUMA", {}},
   {"Moltra", {}},
};

// Its Run hides the fixture's version, which returns rendered text. Comparing message ids keeps
// the expectations independent of the wording of the messages.
class FacetMockupTest : public mockuptest::MockupFixture {
protected:
   /* One call's outcome: "" for success, else its message ids. */
   template <typename Fn>
   std::string Run(Fn fn)
   {
      Calls c = Call(fn);
      std::string ids;
      for (const std::string &id : c.ids) {
         // Ids are joined with one space in the order of the message list, so an expected value
         // such as "msg.bootstrap.notOn" also proves that no second message came with it.
         ids += (ids.empty() ? "" : " ") + id;
      }
      return c.status == ZESTRO_STATUS_DONE ? "" : ids;
   }
};

TEST_F(FacetMockupTest, EachSlotIsFilledOrEmptyAsItsFacetSays)
{
   Open();
   for (const Facet &f : kFacets) {
      const ZestroOnlineObject *object = ZestroOnlineLookupObject(f.name);
      ASSERT_NE(object, nullptr) << f.name;
      EXPECT_NE(object->mockupQuery, nullptr) << f.name;
      std::set<std::string> filled;
      for (uint32_t i = 0; i < object->numMethods; i++) {
         const ZestroOnlineMethod *m = object->methods[i];
         // The slot is called without a handle or arguments, and its return value alone tells
         // whether it is filled. A mockup function therefore has to accept null for all five
         // parameters and answer without using them.
         if (m->mockup(nullptr, nullptr, nullptr, nullptr, nullptr)) {
            filled.insert(m->method);
         }
      }
      // Comparing whole sets catches both directions: a slot that lost its function and one that
      // gained a function without being listed in kFacets.
      EXPECT_EQ(filled, f.filled) << f.name;
   }
   EXPECT_NE(ZestroOnlineMockupPowerState.destroy, nullptr);
   EXPECT_NE(ZestroOnlineMockupPowerState.query, nullptr);
   // Sched and Moltra have no filled method slot, yet their tables must still carry their own
   // query function.
   EXPECT_EQ(ZestroOnlineMockupSched.query, ZestroMockupQuerySched);
   EXPECT_EQ(ZestroOnlineMockupMoltra.query, ZestroMockupQueryMoltra);
}

TEST_F(FacetMockupTest, AnEmptySlotSucceedsAndWritesNothing)
{
   Open();
   std::string before = File();
   const char *const facets[] = {"Sched", "ZestroSample", "VmhsBridge", "Moltra"};
   std::vector<const ZestroOnlineMethod *> methods;
   // These four facets have nothing but empty slots, so all their methods are taken. The list
   // after it adds single methods, among them two from PowerState, whose other slots are partly
   // filled.
   for (const char *name : facets) {
      const ZestroOnlineObject *object = ZestroOnlineLookupObject(name);
      for (uint32_t i = 0; i < object->numMethods; i++) {
         methods.push_back(object->methods[i]);
      }
   }
   for (const char *name : {"PowerState/InitiateSuspendAndResume", "PowerState/SuspendCancel",
                            "VMAutomation/PauseVM", "VMAutomation/UnpauseVM",
                            "VNUMA/GetCoresPerNumaNode", "OverheadMem/OverheadMemStatsLog"}) {
      // Splits "facet/method" at the slash: for "PowerState/SuspendCancel" the slash is at 10,
      // giving characters 0 to 9 as the facet and everything from 11 on as the method.
      std::string n = name;
      size_t slash = n.find('/');
      methods.push_back(ZestroOnlineLookupMethod(
         ZestroOnlineLookupObject(n.substr(0, slash).c_str()), n.substr(slash + 1).c_str()));
   }
   // Guards against a hollow pass: with empty method tables the loop below would have almost
   // nothing to check.
   EXPECT_GT(methods.size(), 30u);
   for (const ZestroOnlineMethod *m : methods) {
      // A misspelt name in the list gives a null method, which has to stop the test before
      // m->request is read.
      ASSERT_NE(m, nullptr);
      // One zeroed array serves all methods, whatever their parameter types: texts are null and
      // numbers are 0. It has room for eight arguments, so a method with more parameters would
      // need a larger array.
      ZestroOnlineArg args[8];
      memset(args, 0, sizeof args);
      EXPECT_EQ(Run([&](Calls *c) { ZestroOnlineMethodRun(online_, OnCall, c, m, args); }), "")
         << m->request;
   }
   EXPECT_EQ(File(), before);
}

TEST_F(FacetMockupTest, OfflineImplementationsRunAndRefusalsWriteNothing)
{
   // The configuration starts with a UUID so that a refused change can be told from an accepted
   // removal at the end.
   Open("halm.uuid = \"56 4d 12 34 56 78 9a bc-de f0 12 34 56 78 9a bc\"\n");
   std::string before = File();
   // The VM was never powered on in this test, so power-off and suspend are refused because of the
   // state, not because of their arguments.
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_PowerStateInitiatePowerOff(online_, OnCall, c, 2, false, -1);
             }),
             "msg.bootstrap.notOn");
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_PowerStateInitiateSuspend(online_, OnCall, c, 0);
             }),
             "msg.bootstrap.notOn");
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_PowerStateSetPowerTypeForReset(online_, OnCall, c, 3);
             }),
             "msg.zestro.input.enum.range");
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_PowerStateSetPowerTypeForPowerOn(online_, OnCall, c, -1);
             }),
             "msg.zestro.input.enum.range");
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_UUIDTQXSetHalmUUID(online_, OnCall, c, "no uuid");
             }),
             "msg.UUIDTQX.invalidUUIDTQXHalmUUID");
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_UpgradeSetScheduledUpgradeVersion(online_, OnCall, c, 255);
             }),
             "msg.upgrade.invalidUpgradeVersion");
   // One comparison covers all six refused calls above: if one of them had written anything, the
   // file would differ.
   EXPECT_EQ(File(), before);

   // The same setter that refused 3 now accepts 0 and stores it as the word "hard", which shows
   // that the earlier refusal came from the value.
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_PowerStateSetPowerTypeForReset(online_, OnCall, c, 0);
             }),
             "");
   EXPECT_NE(File().find("powerType.reset = \"hard\""), std::string::npos) << File();
   // A null UUID removes the entry, while the text "no uuid" was refused above. Absent and
   // malformed input are different cases.
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_UUIDTQXSetHalmUUID(online_, OnCall, c, nullptr);
             }),
             "");
   EXPECT_EQ(File().find("halm.uuid"), std::string::npos) << File();
}

TEST_F(FacetMockupTest, ThePowerSimulations)
{
   Open();
   auto query = [&]() {
      ZestroClientFieldsPowerState *fields = nullptr;
      Calls c;
      ZestroOnlineQuery_PowerState(online_, OnCall, &c, &fields);
      EXPECT_EQ(c.status, (uint32_t)ZESTRO_STATUS_DONE) << c.text;
      // -1 stands for a query that delivered no fields, so it cannot be mistaken for the states 0,
      // 1 and 2 expected below.
      int32_t state = fields != nullptr ? fields->powerState : -1;
      ZestroFields_Free(fields);
      return state;
   };
   // Kept in a variable because the same call is used twice: first from the powered-off state,
   // later to resume from the suspend.
   auto powerOn = [&](Calls *c) {
      ZestroOnlineRPC_BootstrapPowerOn(online_, OnCall, c, false, false);
   };
   EXPECT_EQ(Run(powerOn), "");
   EXPECT_EQ(query(), 2);
   EXPECT_EQ(Run([&](Calls *c) { ZestroOnlineRPC_PowerStateInitiateReset(online_, OnCall, c, 0); }),
             "");
   // A reset leaves the VM running, so the state is the same 2 as after power-on.
   EXPECT_EQ(query(), 2);
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_PowerStateInitiateSuspend(online_, OnCall, c, 2);
             }),
             "");
   // Suspending creates a side file next to vm.tqx and moves the state to 1. The next power-on
   // consumes that file, which is why its absence is checked right after resuming; the steps of
   // this test depend on their order.
   EXPECT_TRUE(filetest::Exists(Path("vm.tqss")));
   EXPECT_EQ(query(), 1);
   EXPECT_EQ(Run(powerOn), "");
   EXPECT_FALSE(filetest::Exists(Path("vm.tqss")));
   EXPECT_EQ(query(), 2);
   EXPECT_EQ(Run([&](Calls *c) {
                ZestroOnlineRPC_PowerStateInitiatePowerOff(online_, OnCall, c, 0, true, 7);
             }),
             "");
   EXPECT_EQ(query(), 0);
   // Power-off changes the configuration as well as the state: the clean shutdown is recorded in
   // vm.tqx.
   EXPECT_NE(File().find("cleanShutdown = \"TRUE\""), std::string::npos) << File();
}

}  // namespace
