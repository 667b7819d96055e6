/*
 * The power state of a powered-off or suspended VM through its entry
 * points: the query, the power-type and reboot setters, and powering a
 * suspended VM off, which refuses soft and (until saved states can be
 * discarded) hard power-off, leaving every file as it was.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zestroOffline/tests/deviceTestUtil.h"

namespace {

using devicetest::Completion;
using devicetest::kMinimal;
using devicetest::kRemoved;
using devicetest::SetterCase;

// The refusal for a number that is not one of the known power types.
const char kEnumMsg[] = "msg.zestro.input.enum.range";

class PowerStateTest : public devicetest::DeviceTest {
protected:
   void SetUp() override
   {
      DeviceTest::SetUp();
      ZestroOfflineRegisterPowerState();
   }

   /* A suspended VM: its saved-state file beside the configuration. */
   std::string OpenSuspended()
   {
      // The configuration names the state file by its bare name, so it is looked for beside the
      // configuration. It is written before the VM is opened, and its path is returned so that a
      // test can check that its content survives.
      std::string state = Path("vm.tqss");
      zestrotest::WriteAll(state, "saved");
      OpenText(std::string(kMinimal) + "checkpoint.vmState = \"vm.tqss\"\n");
      return state;
   }
};

TEST_F(PowerStateTest, TheQueryReadsTheConfigurationAndNeverReportsDefault)
{
   // The keys cover each way a type can be given: "default", the unknown word "fast" and the
   // missing power-on key all read as 1, soft, and "hard" reads as 0. The reboot flag is expected
   // to be false even though its key says "TRUE".
   OpenText(std::string(kMinimal) + "powerType.reset = \"default\"\npowerType.powerOff = \"fast\"\n"
                                     "powerType.suspend = \"hard\"\ncleanShutdown = \"FALSE\"\n"
                                     "softPowerOff = \"TRUE\"\ntqx.reboot.powerOff = \"TRUE\"\n");
   PowerStateFieldsShared *f = Query(ZestroOffline_QueryPowerState);
   ASSERT_NE(f, nullptr) << done_.text;
   EXPECT_EQ(f->powerState, 0);
   EXPECT_EQ(f->powerTypeForReset, 1);
   EXPECT_EQ(f->powerTypeForPowerOff, 1);
   EXPECT_EQ(f->powerTypeForPowerOn, 1);
   EXPECT_EQ(f->powerTypeForSuspend, 0);
   EXPECT_FALSE(f->cleanShutdown);
   EXPECT_TRUE(f->softPowerOff);
   EXPECT_FALSE(f->rebootPowerOff);
   EXPECT_FALSE(f->suspendedMemXfer);
   EXPECT_EQ(f->powerOnTimeStamp, -1);
   ZestroFields_Free(f);

   // The saved state alone changes the power state from 0 to 1. There is no "cleanShutdown" key
   // this time, which reads as true.
   OpenSuspended();
   f = Query(ZestroOffline_QueryPowerState);
   ASSERT_NE(f, nullptr) << done_.text;
   EXPECT_EQ(f->powerState, 1);
   EXPECT_TRUE(f->cleanShutdown);
   ZestroFields_Free(f);
}

TEST_F(PowerStateTest, Setters)
{
   // The numbers are 0 for hard, 1 for soft and 2 for default; 3 is out of range. Soft is stored
   // by removing the key, while 2 writes the word "default", which the query then reads as soft.
   // The reboot flag is written out even when it is false.
   const std::vector<SetterCase> cases = {
      {"on soft", DEVICE_CALL(PowerStateSetPowerTypeForPowerOn, 1), "powerType.powerOn", kRemoved,
       {}},
      {"on default", DEVICE_CALL(PowerStateSetPowerTypeForPowerOn, 2), "powerType.powerOn",
       std::string("default"), {}},
      {"off hard", DEVICE_CALL(PowerStateSetPowerTypeForPowerOff, 0), "powerType.powerOff",
       std::string("hard"), {}},
      {"reset hard", DEVICE_CALL(PowerStateSetPowerTypeForReset, 0), "powerType.reset",
       std::string("hard"), {}},
      {"suspend 3", DEVICE_CALL(PowerStateSetPowerTypeForSuspend, 3), nullptr, kRemoved,
       {kEnumMsg}},
      {"reboot off", DEVICE_CALL(PowerStateSetRebootPowerOff, false), "tqx.reboot.powerOff",
       std::string("FALSE"), {}},
      {"override", DEVICE_CALL(PowerStateOverrideCleanShutdown), "cleanShutdown.overriden",
       std::string("TRUE"), {}},
   };
   // Starts with a "hard" power-on type, so the row for soft has a key to remove.
   RunCases(cases, [&] {
      OpenText(std::string(kMinimal) + "powerType.powerOn = \"hard\"\n");
   });

   // The purge must match the prefix up to and including the dot: "powerTypeX" begins with the
   // same letters but has to survive.
   OpenText(std::string(kMinimal) + "powerType.powerOn = \"hard\"\npowerType.reset = \"soft\"\n"
                                     "powerTypeX = \"kept\"\n");
   Completion done;
   EXPECT_TRUE(ZestroOffline_PowerStatePowerTypePurge(handle_, Completion::Callback, &done))
      << done.text;
   EXPECT_EQ(Stored("powerType.powerOn"), kRemoved);
   EXPECT_EQ(Stored("powerType.reset"), kRemoved);
   EXPECT_EQ(Stored("powerTypeX"), std::string("kept"));
}

TEST_F(PowerStateTest, PowerOffRefusesAndLeavesEveryFileAsItWas)
{
   struct Case {
      const char *name;
      bool suspended;
      int32_t opType;
      const char *id;
   } cases[] = {
      {"powered off", false, 2, "msg.suspend.powerOff.alreadyPoweredOff"},
      {"suspended, trySoft", true, 0, "msg.suspend.poweroff.softNotSupported"},
      {"suspended, configDefault", true, 3, "msg.suspend.poweroff.softNotSupported"},
   };
   for (const Case &c : cases) {
      std::string state;
      if (c.suspended) {
         state = OpenSuspended();
      } else {
         OpenText(kMinimal);
      }
      // Read after opening, so that anything opening does to the file is not blamed on the refused
      // call.
      std::string before = zestrotest::ReadAll(path_);
      Completion done;
      EXPECT_FALSE(ZestroOffline_PowerStateInitiatePowerOff(handle_, Completion::Callback, &done,
                                                            c.opType, false, -1))
         << c.name;
      // Compares the whole list, so a second message would fail the test as well.
      EXPECT_EQ(done.ids, std::vector<std::string>{c.id}) << c.name << ": " << done.text;
      EXPECT_EQ(zestrotest::ReadAll(path_), before) << c.name;
      if (c.suspended) {
         // A refused power-off must also leave the saved state intact, or the VM could no longer
         // be resumed.
         EXPECT_EQ(zestrotest::ReadAll(state), "saved") << c.name;
      }
      if (std::string(c.id) == "msg.suspend.poweroff.fail") {
         EXPECT_NE(done.text.find("The suspended virtual machine cannot be powered off: "),
                   std::string::npos)
            << done.text;
      }
   }
}

}  // namespace
