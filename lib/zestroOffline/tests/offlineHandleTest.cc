/*
 * The offline handle's life: loading a configuration, its on-disk lock
 * against a second process, the validity rules of a load, reloads and the
 * connection states the online core reports.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/configOpsDict.h"
#include "system/hostinfo.h"
#include "zestroOffline/tests/offlineTestUtil.h"

namespace {

using offlinetest::Completion;
using zestrotest::ReadAll;
using zestrotest::WriteAll;

// Each test opens a configuration through the handle kept by the base fixture and then checks
// three things together: the handle's flags, the reported message ids and the bytes on disk. A
// lock cannot be judged from inside the process that holds it, so OpenInOtherProcess repeats the
// open in a child and turns the outcome into an exit code. The reload and connection-state tests
// change or delete the file behind the handle's back, then check what the handle makes of it.
// Calls into the handle's internals, such as ZestroOfflineReload, are made between
// ZestroOfflineLock and ZestroOfflineUnlock.
class OfflineHandleTest : public offlinetest::OfflineTest {
protected:
   /*
    * Opens path for writing in a child process; the child exits 0 when the
    * open succeeded, 1 when it was refused through the file lock, 2 else.
    */
   int OpenInOtherProcess(const std::string &path)
   {
      return zestrotest::RunChild([&path] {
         ZestroOffline *other = ZestroOffline_New();
         Completion done;
         bool ok = ZestroOffline_Init(other, Completion::Callback, &done, path.c_str(), true,
                                      nullptr, nullptr, nullptr);
         // The ids are read only after a failed open, because a successful one may leave the list
         // empty and back() needs an element. Both the last id and the text with the path must
         // match for the failure to count as a lock refusal.
         bool refused = !ok && done.ids.back() == "msg.zestro.tqx.lock.filename" &&
                        done.text.find("Unable to lock configuration file '" + path + "'.") !=
                           std::string::npos;
         ZestroOffline_Release(other);
         // Code 2 keeps a failure for some other reason apart from a refusal, so a test that
         // expects 1 cannot pass merely because the open failed.
         return ok ? 0 : refused ? 1 : 2;
      });
   }
};

TEST_F(OfflineHandleTest, OpensAFixtureAndHoldsItsLockUntilReleased)
{
   std::string path = Fixture("vm.tqx");
   ASSERT_TRUE(Open(path, true));
   EXPECT_EQ(init_.calls, 1);
   EXPECT_EQ(init_.status, ZESTRO_STATUS_DONE);
   char *loaded = ZestroOffline_GetTqxPath(handle_);
   EXPECT_EQ(std::string(loaded), path);
   free(loaded);
   char *name = Ops()->GetString(Ops(), nullptr, "displayName");
   EXPECT_STREQ(name, "Fixture VM");
   free(name);
   EXPECT_FALSE(handle_->readOnly);

   // The parent's handle is still open for writing here, so the child must be refused. After the
   // release below the same open must succeed, which shows that the handle alone held the lock.
   EXPECT_EQ(OpenInOtherProcess(path), 1);

   ZestroOffline_Release(handle_);
   handle_ = nullptr;
   EXPECT_EQ(OpenInOtherProcess(path), 0);
}

// A null path still has to reach the completion, exactly once and with an error status, and it
// must leave no path recorded in the handle.
TEST_F(OfflineHandleTest, InitWithoutPathFails)
{
   handle_ = ZestroOffline_New();
   Completion done;
   EXPECT_FALSE(ZestroOffline_Init(handle_, Completion::Callback, &done, nullptr, false,
                                   nullptr, nullptr, nullptr));
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.status, ZESTRO_STATUS_ERROR);
   EXPECT_EQ(done.code, -44);
   EXPECT_EQ(done.text, "Invalid TQX path.\n");
   EXPECT_EQ(ZestroOffline_GetTqxPath(handle_), nullptr);
}

TEST_F(OfflineHandleTest, ConfigurationsThatDoNotLoad)
{
   struct Row {
      const char *fixture;
      std::vector<std::string> ids;
      const char *text;
   } rows[] = {
      {"empty.tqx", {"msg.zestro.offline.corruptTqxFile"},
       "The configuration file of the virtual machine is corrupted."},
      {"noversion.tqx", {"msg.zestro.offline.corruptTqxFile"},
       "The configuration file of the virtual machine is corrupted."},
      {nullptr, {"msg.dictionary.load.openFailed"}, "Cannot open file \""},
   };
   for (const Row &row : rows) {
      // A null fixture selects missing.tqx, the row that expects the failed open instead of the
      // corruption message.
      std::string path = row.fixture != nullptr ? Fixture(row.fixture) : Path("missing.tqx");
      EXPECT_FALSE(Open(path)) << path;
      EXPECT_EQ(init_.ids, row.ids) << path;
      // The text is searched for a part rather than compared whole, since the row for the missing
      // file gives only the beginning of its message, up to the quote before the file name.
      EXPECT_NE(init_.text.find(row.text), std::string::npos) << init_.text;
      EXPECT_TRUE(handle_->readOnly);
   }
}

TEST_F(OfflineHandleTest, LegacyConfigurationLoadsReadOnly)
{
   ASSERT_TRUE(Open(Fixture("legacy.tqx")));
   EXPECT_TRUE(handle_->readOnly);
   EXPECT_TRUE(ZestroOfflineIsLegacy(handle_));
   // Opening a current configuration afterwards shows that the read-only and legacy flags follow
   // the file loaded last.
   ASSERT_TRUE(Open(Fixture("vm.tqx")));
   EXPECT_FALSE(handle_->readOnly);
   EXPECT_FALSE(ZestroOfflineIsLegacy(handle_));
}

TEST_F(OfflineHandleTest, EncryptedConfigurationFailsClearly)
{
   std::string path = Fixture("encrypted.tqx");
   std::string before = ReadAll(path);
   EXPECT_FALSE(Open(path));
   EXPECT_EQ(init_.ids.back(), "msg.zestro.tqx.encrypted.missing");
   EXPECT_NE(init_.text.find("Missing decryption key for configuration file '" + path + "'."),
             std::string::npos);
   EXPECT_TRUE(handle_->locked);
   EXPECT_TRUE(ZestroOffline_IsLocked(handle_));

   // Open takes no password, so the second attempt builds its handle by hand. With a password the
   // failure is a different one: a single msg.zestro.crypto.error instead of the missing-key
   // message.
   ZestroOffline_Release(handle_);
   handle_ = ZestroOffline_New();
   Completion done;
   EXPECT_FALSE(ZestroOffline_Init(handle_, Completion::Callback, &done, path.c_str(), false,
                                   "secret", nullptr, nullptr));
   EXPECT_EQ(done.ids, (std::vector<std::string>{"msg.zestro.crypto.error"}));
   EXPECT_EQ(ReadAll(path), before);
}

TEST_F(OfflineHandleTest, ReloadOfADeletedFileLeavesAnEmptyReadOnlyConfiguration)
{
   std::string path = Fixture("vm.tqx");
   ASSERT_TRUE(Open(path));
   ASSERT_EQ(unlink(path.c_str()), 0);
   MsgList *messages = nullptr;
   ZestroOfflineLock(handle_);
   EXPECT_FALSE(ZestroOfflineReload(handle_, &messages));
   EXPECT_EQ(zestrotest::Ids(messages).back(), "msg.zestro.tqx.load.error");
   EXPECT_EQ(Dictionary_NumEntries(handle_->dict), 0);
   EXPECT_TRUE(handle_->readOnly);
   // fileLoaded stays true although the reload failed, so it does not tell whether the
   // configuration is usable. ZestroOfflineIsConfigValid answers that, and is false for the
   // emptied dictionary.
   EXPECT_TRUE(handle_->fileLoaded);
   EXPECT_FALSE(ZestroOfflineIsConfigValid(handle_));
   ZestroOfflineUnlock(handle_);
   MsgList_Free(messages);
}

TEST_F(OfflineHandleTest, VMLeavingKeepsOnlyTheVersionsAndNeverWritesThem)
{
   std::string path = Fixture("vm.tqx");
   ASSERT_TRUE(Open(path));
   std::string before = ReadAll(path);
   ZestroResult result;
   Zestro_InitResult(&result);
   EXPECT_TRUE(ZestroOfflineSetConnectionState(handle_, ZESTRO_OFFLINE_STATE_OFFLINE, true,
                                               &result));
   Zestro_ClearResult(&result);
   // Just the two version entries are left. The lookups below default to 0, so a dropped key would
   // read as 0 and fail against 21 or 1.
   EXPECT_EQ(Dictionary_NumEntries(handle_->dict), 2);
   EXPECT_EQ(Dictionary_GetInt(handle_->dict, 0, "virtualHW.version"), 21);
   EXPECT_EQ(Dictionary_GetInt(handle_->dict, 0, "config.version"), 1);
   EXPECT_TRUE(handle_->readOnly);

   Completion done;
   // The reduced dictionary must not replace the full configuration on disk, so the write has to
   // fail and leave the file byte for byte as it was.
   EXPECT_FALSE(ZestroOffline_WriteTqx(handle_, Completion::Callback, &done));
   EXPECT_EQ(done.ids, (std::vector<std::string>{"msg.zestro.tqx.write.error"}));
   EXPECT_EQ(ReadAll(path), before);
}

TEST_F(OfflineHandleTest, OnlineAndBackReloadsTheFile)
{
   std::string path = Fixture("vm.tqx");
   ASSERT_TRUE(Open(path));
   ZestroResult result;
   Zestro_InitResult(&result);
   EXPECT_TRUE(ZestroOfflineSetConnectionState(handle_, ZESTRO_OFFLINE_STATE_ONLINE, false,
                                               &result));
   EXPECT_FALSE(handle_->fileLoaded);

   /* The running VM changed its configuration. */
   WriteAll(path, ReadAll(path) + "sched.mem.min = \"4096\"\n");
   EXPECT_TRUE(ZestroOfflineSetConnectionState(handle_, ZESTRO_OFFLINE_STATE_OFFLINE, false,
                                               &result));
   EXPECT_TRUE(handle_->fileLoaded);
   // The default is 0, so 4096 can only come from the line appended while the handle was online,
   // which proves that the file was read again.
   EXPECT_EQ(Ops()->GetInt(Ops(), 0, "sched.mem.min"), 4096);

   // The handle is already offline at this point. Setting the same state again must still notice
   // that the file is gone and report it in the result.
   ASSERT_EQ(unlink(path.c_str()), 0);
   EXPECT_FALSE(ZestroOfflineSetConnectionState(handle_, ZESTRO_OFFLINE_STATE_OFFLINE, false,
                                                &result));
   EXPECT_EQ(result.m_status, ZESTRO_STATUS_ERROR);
   Zestro_ClearResult(&result);
}

TEST_F(OfflineHandleTest, PlatformHooksHearStateChanges)
{
   struct Heard {
      int32_t state = -1;
      bool vmLeft = false;
   } heard;
   ZestroOfflinePlatform platform = {};
   platform.clientData = &heard;
   // The lambda captures nothing, so it converts to a plain function pointer. It reaches heard
   // through clientData.
   platform.stateCallback = [](void *data, int32_t state, bool vmLeft, ZestroResult *) {
      static_cast<Heard *>(data)->state = state;
      static_cast<Heard *>(data)->vmLeft = vmLeft;
   };
   ASSERT_TRUE(Open(Fixture("vm.tqx")));
   ZestroOffline_SetPlatformCallbacks(handle_, &platform);
   ZestroResult result;
   Zestro_InitResult(&result);
   ZestroOfflineSetConnectionState(handle_, ZESTRO_OFFLINE_STATE_CONNECTING, false, &result);
   EXPECT_EQ(heard.state, ZESTRO_OFFLINE_STATE_CONNECTING);
   Zestro_ClearResult(&result);
}

TEST_F(OfflineHandleTest, MockupInitRecordsThePowerState)
{
   std::string path = Fixture("vm.tqx");
   handle_ = ZestroOffline_New();
   ASSERT_TRUE(ZestroOffline_InitMockup(handle_, nullptr, nullptr, path.c_str(), false));
   // The fixture is opened without a recorded state, and the init itself writes state 0 into the
   // file.
   EXPECT_NE(ReadAll(path).find("zestro.mockup.powerState = \"0\""), std::string::npos);
   EXPECT_EQ(handle_->mockupState, 0);

   char *host = Hostinfo_HostName();
   ASSERT_NE(host, nullptr);
   // The text starts from the fixture again, so the state 0 written by the first init does not
   // stand beside the new 2. The state is recorded along with this machine's own host name, and
   // the next init must take over the 2.
   WriteAll(path, ReadAll(Fixture("vm.tqx")) + "zestro.mockup.powerState = \"2\"\n" +
                     "zestro.mockup.hostName = \"" + host + "\"\n");
   free(host);
   ZestroOffline_Release(handle_);
   handle_ = ZestroOffline_New();
   ASSERT_TRUE(ZestroOffline_InitMockup(handle_, nullptr, nullptr, path.c_str(), false));
   EXPECT_EQ(handle_->mockupState, 2);
}

TEST_F(OfflineHandleTest, EmbeddedAccessorTableWorksOnTheDictionary)
{
   Dictionary *dict = Dictionary_Create();
   ConfigOps ops;
   ConfigOps_InitDict(&ops, dict);
   ops.SetInt(&ops, 7, "config.version");
   EXPECT_EQ(Dictionary_GetInt(dict, 0, "config.version"), 7);
   // The table refers to the caller's dictionary and holds no copy, which is why the value set
   // through ops is visible in dict and one Dictionary_Free ends the test.
   EXPECT_EQ(ops.dict, dict);
   Dictionary_Free(dict);
}

}  // namespace
