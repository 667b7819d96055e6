/*
 * The handle's services for the back ends: option test, device move, NUMA
 * node, working directory and saved-state file.
 */
#include <string>

#include <gtest/gtest.h>

#include "hwversion/hwversion.h"
#include "zestroOffline/tests/offlineTestUtil.h"

namespace {

using zestrotest::Ids;

// Exercises the calls a back end makes on a handle it has already locked, and reads the outcome
// back from the in-memory configuration. Each test gets its own copy of the fixture, so keys may
// be changed freely. The lock is taken once the file is open and dropped before the base class
// releases the handle. Nothing here writes the configuration back.
class OfflineServicesTest : public offlinetest::OfflineTest {
protected:
   void SetUp() override
   {
      OfflineTest::SetUp();
      ASSERT_TRUE(Open(Fixture("vm.tqx")));
      ZestroOfflineLock(handle_);
   }
   void TearDown() override
   {
      ZestroOfflineUnlock(handle_);
      OfflineTest::TearDown();
   }
   std::string Get(const char *key)
   {
      char *value = Ops()->GetString(Ops(), nullptr, key);
      // A missing key comes back as null, which a std::string cannot be built from. The marker
      // also tells it apart from a key set to the empty string.
      std::string s = value != nullptr ? value : "<unset>";
      free(value);
      return s;
   }
};

TEST_F(OfflineServicesTest, OptionFollowsTheHardwareVersionUnlessSet)
{
   const char *option = "usb_xhci.default8RootPorts";
   bool byVersion = HWVersion_OptionSupportedEx(21, 0x102, option);
   EXPECT_EQ(ZestroOffline_IsOptionEnabled(handle_, option), byVersion);
   // Storing the opposite of the version's answer proves that the explicit setting decides,
   // whichever way the version goes.
   Ops()->SetBool(Ops(), !byVersion, option);
   EXPECT_EQ(ZestroOffline_IsOptionEnabled(handle_, option), !byVersion);
}

void PurgeLabel(ZestroOffline *handle, MsgList **, const char *label)
{
   ConfigOps_RemoveGroup(ZestroOfflineGetConfigOps(handle), label);
}

TEST_F(OfflineServicesTest, MovesOnlyTheDevicesOwnKeys)
{
   // A leftover key at the destination, which the purge has to remove before the move fills that
   // label.
   Ops()->SetBool(Ops(), true, "ethernet1.stale");
   MsgList *messages = nullptr;
   ASSERT_TRUE(ZestroOfflineMoveDevice(handle_, "ethernet0", "ethernet1", PurgeLabel,
                                       &messages));
   EXPECT_EQ(messages, nullptr);
   EXPECT_EQ(Get("ethernet1.present"), "TRUE");
   EXPECT_EQ(Get("ethernet1.virtualDev"), "e1000e");
   EXPECT_EQ(Get("ethernet1.stale"), "<unset>");
   EXPECT_EQ(Get("ethernet0.present"), "<unset>");
   // "ethernet00" begins with the text "ethernet0", so matching by bare prefix would have moved it
   // as well.
   EXPECT_EQ(Get("ethernet00.present"), "TRUE");
}

TEST_F(OfflineServicesTest, AFailingPurgeStopsTheMove)
{
   MsgList *messages = nullptr;
   // The callback returns nothing; a message in its list is how it reports failure, and that alone
   // must stop the move.
   auto refuse = [](ZestroOffline *, MsgList **own, const char *label) {
      Zestro_ErrorDoesNotExist(own, label);
   };
   EXPECT_FALSE(ZestroOfflineMoveDevice(handle_, "ethernet0", "ethernet1", refuse, &messages));
   EXPECT_EQ(Ids(messages), (std::vector<std::string>{"msg.zestro.doesNotExist"}));
   MsgList_Free(messages);
   EXPECT_EQ(Get("ethernet0.present"), "TRUE");
}

TEST_F(OfflineServicesTest, NumaNodeOfADevice)
{
   MsgList *messages = nullptr;
   ASSERT_TRUE(ZestroOfflineSetNumaNode(handle_, &messages, "ethernet0", 1, true));
   EXPECT_EQ(Get("ethernet0.pxm"), "1");
   ASSERT_TRUE(ZestroOfflineSetNumaNode(handle_, &messages, "ethernet0", 0, false));
   // With the last argument false, the stored 1 is kept and the new 0 is ignored.
   EXPECT_EQ(Get("ethernet0.pxm"), "1");
   ASSERT_TRUE(ZestroOfflineSetNumaNode(handle_, &messages, "ethernet0", -1, true));
   EXPECT_EQ(Get("ethernet0.pxm"), "<unset>");
   // Minus one removed the key, but minus two is refused. The text below holds one line, so the
   // successful calls added no messages.
   EXPECT_FALSE(ZestroOfflineSetNumaNode(handle_, &messages, "ethernet0", -2, true));
   char *text = MsgList_ToString(messages);
   EXPECT_STREQ(text, "Numa node -2 is invalid for device 'ethernet0'.\n");
   free(text);
   MsgList_Free(messages);
}

TEST_F(OfflineServicesTest, WorkingDirectoryAndSavedState)
{
   EXPECT_EQ(ZestroOfflineFindSuspendState(handle_, Ops()), nullptr);
   ASSERT_TRUE(File_CreateDirectory(Path("work").c_str()));
   zestrotest::WriteAll(Path("work/vm.tqss"), "state");
   Ops()->SetString(Ops(), "/nonexistent-dir", "workingDir");
   Ops()->SetString(Ops(), Path("work").c_str(), "redoLogDir");
   char *dir = ZestroOfflineGetWorkingDir(Ops());
   EXPECT_EQ(std::string(dir), Path("work"));
   free(dir);

   // A relative name is looked up in the working directory found above, giving work/vm.tqss.
   Ops()->SetString(Ops(), "vm.tqss", "checkpoint.vmState");
   char *found = ZestroOfflineFindSuspendState(handle_, Ops());
   ASSERT_NE(found, nullptr);
   EXPECT_EQ(std::string(found), Path("work/vm.tqss"));
   free(found);

   Ops()->SetString(Ops(), "gone.tqss", "checkpoint.vmState");
   // A named file that does not exist gives null, just as the unset key did at the start.
   EXPECT_EQ(ZestroOfflineFindSuspendState(handle_, Ops()), nullptr);
   EXPECT_TRUE(ZestroOfflinePathPolicy(Path("vm.tqx").c_str()));
}

}  // namespace
