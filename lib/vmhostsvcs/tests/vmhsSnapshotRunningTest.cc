/*
 * The per-VM snapshot commands of a running VM, handed to the VM process
 * through its snapshot command array and to the host's own power
 * commands: stun and unstun, a consolidation the VM process carries out, and
 * a revert to a snapshot taken with the VM's state, which powers the VM
 * off, reverts it and powers it on again.
 */
#include <string>

#include <gtest/gtest.h>

#include "vmhostsvcs/tests/vmhsTestUtil.h"

namespace {

using vmhstest::Get;
using vmhstest::WaitFor;

class VmhsSnapshotRunningTest : public vmhstest::VmTest {
protected:
   void PowerOn()
   {
      ASSERT_EQ(Outcome(Command("powerOn", {{"keepStdio", "0"}})), "done");
      ASSERT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "online"; }));
   }

   uint32_t SubCommands()
   {
      uint32_t n = 0;
      return Vmdb_GetNumChildren(client_, (vmPath_ + "tqx/snapshot/cmd/##").c_str(), &n) >= 0
                ? n
                : 1000;
   }
};

TEST_F(VmhsSnapshotRunningTest, StunAndAConsolidationComeBackFromTheVmProcess)
{
   Manage();
   PowerOn();
   EXPECT_EQ(Outcome(Command("beginCreateSnapshot")), "done");
   EXPECT_EQ(Get(client_, vmPath_ + "tqx/snapshot/stunned"), "1");
   /* Already stunned: nothing to hand on. */
   EXPECT_EQ(Outcome(Command("beginCreateSnapshot")), "done");
   EXPECT_EQ(Outcome(Command("cancelCreateSnapshot")), "done");
   EXPECT_EQ(Get(client_, vmPath_ + "tqx/snapshot/stunned"), "0");

   /* The VM process merges its own disks. */
   EXPECT_EQ(Outcome(Command("snapshotConsolidate")), "done");
   EXPECT_NE(StandInLog().find("automation: snapshot tree command consolidate at "),
             std::string::npos)
      << StandInLog();
   EXPECT_NE(StandInLog().find("automation: snapshot consolidate\n"), std::string::npos);
   EXPECT_TRUE(WaitFor([&] { return SubCommands() == 0u; }));
   /* Shrinking needs the VM off. */
   EXPECT_EQ(Outcome(Command("snapshotShrinkDiskTree")),
             "error -44 @&!*@*@(msg.snapshot.shrinkDiskTree.poweringOn)Wait until the virtual "
             "machine is fully powered off to reclaim disk space.");
}

TEST_F(VmhsSnapshotRunningTest, ARevertToAStateOfTheRunningVmPowersItOnAgain)
{
   Manage();
   PowerOn();
   std::string take = Command("createSnapshot", {{"displayName", "r1"}});
   ASSERT_EQ(Outcome(take), "done");
   std::string uid = Get(client_, take + "op/createSnapshot/out/snapshotUID");
   ASSERT_TRUE(WaitFor([&] { return SubCommands() == 0u; }));

   std::string revert = Command("revertToSnapshot", {{"snapshotUID", uid}});
   EXPECT_EQ(Outcome(revert), "done");
   EXPECT_EQ(Get(client_, revert + "op/revertToSnapshot/out/snapshotType"), "poweredOn");
   EXPECT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "online"; }));
   EXPECT_EQ(Get(client_, vmPath_ + "tqx/execState/val"), "poweredOn");
   uint32_t busy = 1;
   EXPECT_GE(Vmdb_GetNumChildren(client_, (vmPath_ + "vmhsBusy/#").c_str(), &busy), 0);
   EXPECT_EQ(busy, 0u);
}

}  // namespace
