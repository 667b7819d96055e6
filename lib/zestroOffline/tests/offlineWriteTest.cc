/*
 * When changes reach the configuration file: the write-back, batches, and
 * the validity, mutability and input checks with their messages.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zestroOffline/tests/offlineTestUtil.h"

namespace {

using offlinetest::Completion;
using zestrotest::IdentityOf;
using zestrotest::Ids;
using zestrotest::ReadAll;

// Follows a change from the in-memory configuration to the file. SetAndWrite plays the part of an
// entry point: under the handle's lock it changes a key and then writes back, unless a batch is
// open, in which case the change waits for the batch to end. The listener counts notifications, so
// the tests can tell one write from several or none. Further down, the checks that precede a
// change are run on valid, damaged, legacy and encrypted files, and on plain input values.
class OfflineWriteTest : public offlinetest::OfflineTest {
protected:
   void SetUp() override
   {
      OfflineTest::SetUp();
      path_ = Fixture("vm.tqx");
      ASSERT_TRUE(Open(path_));
      ZestroOffline_SetChangeListener(handle_, Listener, &changes_);
   }

   static void Listener(void *data, const ZestroResult *result)
   {
      // A notification must carry a successful result. The tests of failed or skipped writes rely
      // on the counter staying at zero.
      EXPECT_EQ(result->m_status, ZESTRO_STATUS_DONE);
      ++*static_cast<int *>(data);
   }

   /* A change the way a back end makes it, then the entry point's write-back. */
   bool SetAndWrite(const char *key, int32_t value, MsgList **messages = nullptr)
   {
      ZestroOfflineLock(handle_);
      ConfigOps_SetIntOrRemove(Ops(), nullptr, key, 0, value);
      // An open batch short-circuits the write, so the call counts as successful while the change
      // exists in memory only.
      bool ok = handle_->batchOpen || ZestroOfflineWrite(handle_, messages);
      ZestroOfflineUnlock(handle_);
      return ok;
   }

   std::string path_;
   int changes_ = 0;
};

TEST_F(OfflineWriteTest, AChangeReplacesTheFileAtomically)
{
   zestrotest::FileIdentity before = IdentityOf(path_);
   std::string oldText = ReadAll(path_);
   ASSERT_TRUE(SetAndWrite("memsize", 4096));
   EXPECT_EQ(changes_, 1);
   /* A new file was renamed over the old one: another inode, no temporary left. */
   EXPECT_NE(IdentityOf(path_).inode, before.inode);
   // The temporary file carries the configuration's name with a tilde added.
   EXPECT_FALSE(File_Exists((path_ + "~").c_str()));
   std::string newText = ReadAll(path_);
   EXPECT_NE(newText.find("memsize = \"4096\""), std::string::npos);
   // The old value must be gone, which rules out a second "memsize" line added beside the first.
   EXPECT_EQ(newText.find("memsize = \"2048\""), std::string::npos);
   EXPECT_NE(newText.find("displayName = \"Fixture VM\""), std::string::npos);
   // A successful write clears the modified mark; without that, the next write-back would rewrite
   // an unchanged file.
   EXPECT_FALSE(Dictionary_IsModified(handle_->dict));
}

TEST_F(OfflineWriteTest, NoChangeMeansNoRewrite)
{
   zestrotest::FileIdentity before = IdentityOf(path_);
   // Lets 20 ms pass, so that an unwanted rewrite would give the file a later modification time.
   usleep(20000);
   ASSERT_TRUE(SetAndWrite("memsize", 2048));   /* the stored value */
   ASSERT_TRUE(SetAndWrite("cpuid.coresPerSocket", 0));   /* removes an absent key */
   Completion done;
   // An explicit write with nothing to save still succeeds, but it leaves the file alone and does
   // not notify the listener.
   EXPECT_TRUE(ZestroOffline_WriteTqx(handle_, Completion::Callback, &done));
   EXPECT_EQ(done.status, ZESTRO_STATUS_DONE);
   EXPECT_TRUE(IdentityOf(path_) == before);
   EXPECT_EQ(changes_, 0);
}

TEST_F(OfflineWriteTest, ABatchWritesOnceAtItsEnd)
{
   std::string before = ReadAll(path_);
   zestrotest::FileIdentity identity = IdentityOf(path_);
   Completion begun;
   ASSERT_TRUE(ZestroOffline_BeginBatch(handle_, Completion::Callback, &begun));
   EXPECT_EQ(begun.calls, 1);
   ASSERT_TRUE(SetAndWrite("memsize", 4096));
   ASSERT_TRUE(SetAndWrite("numvcpus", 4));
   // Both changes are in memory by now, while the file's bytes and identity are those from before
   // the batch.
   EXPECT_EQ(ReadAll(path_), before);
   EXPECT_TRUE(IdentityOf(path_) == identity);
   EXPECT_EQ(changes_, 0);

   Completion ended;
   ASSERT_TRUE(ZestroOffline_EndBatch(handle_, Completion::Callback, &ended,
                                      ZESTRO_OFFLINE_BATCH_COMMIT));
   EXPECT_EQ(ended.status, ZESTRO_STATUS_DONE);
   // Two changes in the batch give a single write and therefore a single notification.
   EXPECT_EQ(changes_, 1);
   std::string after = ReadAll(path_);
   EXPECT_NE(after.find("memsize = \"4096\""), std::string::npos);
   EXPECT_NE(after.find("numvcpus = \"4\""), std::string::npos);
   EXPECT_FALSE(handle_->batchOpen);
}

TEST_F(OfflineWriteTest, ADiscardedBatchLeavesTheFileAndReloadsIt)
{
   std::string before = ReadAll(path_);
   ASSERT_TRUE(ZestroOffline_BeginBatch(handle_, nullptr, nullptr));
   ASSERT_TRUE(SetAndWrite("memsize", 4096));
   ASSERT_TRUE(SetAndWrite("numvcpus", 4));
   ASSERT_TRUE(ZestroOffline_EndBatch(handle_, nullptr, nullptr, ZESTRO_OFFLINE_BATCH_DISCARD));
   EXPECT_EQ(ReadAll(path_), before);
   // Discarding rereads the file, so memory returns from 4096 to the stored 2048. The file itself
   // never changed, and the listener hears nothing.
   EXPECT_EQ(Ops()->GetInt(Ops(), 0, "memsize"), 2048);
   EXPECT_EQ(changes_, 0);
}

TEST_F(OfflineWriteTest, BatchesDoNotNest)
{
   Completion done;
   EXPECT_FALSE(ZestroOffline_EndBatch(handle_, Completion::Callback, &done,
                                       ZESTRO_OFFLINE_BATCH_COMMIT));
   EXPECT_EQ(done.ids, (std::vector<std::string>{"msg.zestroOffline.noBatch"}));
   EXPECT_EQ(done.text, "An offline batch is not in progress.\n");

   ASSERT_TRUE(ZestroOffline_BeginBatch(handle_, nullptr, nullptr));
   done = Completion();
   // The refused second begin must not disturb the batch already open, which the flag below
   // confirms.
   EXPECT_FALSE(ZestroOffline_BeginBatch(handle_, Completion::Callback, &done));
   EXPECT_EQ(done.text, "An offline batch is already in progress.\n");
   EXPECT_TRUE(handle_->batchOpen);

   done = Completion();
   // Five is neither commit nor discard. The argument is refused and the batch stays open, so the
   // caller can still end it properly, as happens next.
   EXPECT_FALSE(ZestroOffline_EndBatch(handle_, Completion::Callback, &done, 5));
   EXPECT_EQ(done.ids, (std::vector<std::string>{"msg.zestro.invalidArgument"}));
   EXPECT_TRUE(handle_->batchOpen);
   EXPECT_TRUE(ZestroOffline_EndBatch(handle_, nullptr, nullptr, ZESTRO_OFFLINE_BATCH_COMMIT));

   EXPECT_FALSE(ZestroOffline_BeginBatch(nullptr, Completion::Callback, &done));
}

TEST_F(OfflineWriteTest, AWriteToARemovedFileKeepsTheChange)
{
   // The file vanishes behind the handle's back. The write-back must then fail and not create it
   // anew.
   ASSERT_EQ(unlink(path_.c_str()), 0);
   MsgList *messages = nullptr;
   EXPECT_FALSE(SetAndWrite("memsize", 4096, &messages));
   std::vector<std::string> ids = Ids(messages);
   ASSERT_EQ(ids.size(), 2u);
   // Only the prefix is compared, because the exact file error depends on the cause. The general
   // write error follows it.
   EXPECT_EQ(ids[0].rfind("msg.fileio.", 0), 0u) << ids[0];
   EXPECT_EQ(ids[1], "msg.zestro.tqx.write.error");
   MsgList_Free(messages);
   // The change stays marked as unsaved, so it is not lost and a later write can still pick it up.
   EXPECT_TRUE(Dictionary_IsModified(handle_->dict));
   EXPECT_FALSE(File_Exists(path_.c_str()));
   EXPECT_EQ(changes_, 0);
}

/* The checks an entry point runs before a change, on each kind of file. */
struct CheckRow {
   const char *fixture;
   // What Open must return, which is separate from validity: the encrypted fixture does not load,
   // yet it passes the validity check.
   bool loads;
   std::vector<std::string> validIds;     /* empty: the configuration is valid */
   std::vector<std::string> mutableIds;   /* empty: the change may proceed */
   // Part of the expected message; null skips the text comparison and leaves only the ids to be
   // checked.
   const char *mutableText;
};

class OfflineCheckTest : public offlinetest::OfflineTest,
                         public ::testing::WithParamInterface<CheckRow> {};

TEST_P(OfflineCheckTest, ChecksGiveTheirMessages)
{
   const CheckRow &row = GetParam();
   // A failed load still leaves a handle behind, and the checks below run on that handle.
   EXPECT_EQ(Open(Fixture(row.fixture)), row.loads);

   ZestroOfflineLock(handle_);
   ZestroResult result;
   Zestro_InitResult(&result);
   EXPECT_EQ(ZestroOfflineCheckConfigValid(handle_, &result), row.validIds.empty());
   EXPECT_EQ(Ids(result.msgList), row.validIds);
   if (!row.validIds.empty()) {
      std::string text = result.errMsg;
      EXPECT_NE(text.find("The configuration file of the virtual machine is corrupted."),
                std::string::npos);
      EXPECT_NE(text.find("The virtual machine configuration is invalid."), std::string::npos);
   }
   // Empties the result before it is used again, so the next list holds the mutability messages
   // alone.
   Zestro_ClearResult(&result);

   // Returns true when the change is refused, the opposite sense of the validity check above. A
   // caller that mixes them up would go ahead on a read-only copy.
   EXPECT_EQ(ZestroOfflineCheckMutable(handle_, "Disk", "SetMode", &result),
             !row.mutableIds.empty());
   EXPECT_EQ(Ids(result.msgList), row.mutableIds);
   if (row.mutableText != nullptr) {
      EXPECT_NE(std::string(result.errMsg).find(row.mutableText), std::string::npos)
         << result.errMsg;
   }
   Zestro_ClearResult(&result);
   ZestroOfflineUnlock(handle_);
}

const char kCorrupt[] = "msg.zestro.offline.corruptTqxFile";
const char kInvalid[] = "msg.zestro.method.invalidConfig";
const char kReadOnlyCopy[] = "msg.zestro.method.mutable";
const char kLegacy[] = "msg.zestro.method.mutableLegacy";

// In each refused row the specific reason, legacy or locked, comes before the read-only message.
// The legacy file loads and is valid but still may not be changed.
INSTANTIATE_TEST_SUITE_P(
   Files, OfflineCheckTest,
   ::testing::Values(
      CheckRow{"vm.tqx", true, {}, {}, nullptr},
      /* Without "config.version" a configuration counts as legacy (version 1). */
      CheckRow{"empty.tqx", false, {kCorrupt, kInvalid}, {kLegacy, kReadOnlyCopy},
               "Command 'Disk.SetMode' cannot apply to a read-only copy."},
      CheckRow{"noversion.tqx", false, {kCorrupt, kInvalid}, {kLegacy, kReadOnlyCopy}, nullptr},
      CheckRow{"legacy.tqx",
               true,
               {},
               {kLegacy, kReadOnlyCopy},
               "The operation failed because the legacy configuration is no longer supported. "
               "Upgrade the virtual machine or retry the operation on a compatible product."},
      CheckRow{"encrypted.tqx",
               false,
               {},
               {"msg.zestro.method.mutableLocked", kReadOnlyCopy},
               "The operation failed because the virtual machine is encrypted and must be "
               "unlocked in order to allow modification."}),
   [](const ::testing::TestParamInfo<CheckRow> &info) {
      // Test names may not contain a dot, so "vm.tqx" becomes "vm". Fixtures therefore need
      // distinct names before the dot.
      std::string name = info.param.fixture;
      return name.substr(0, name.find('.'));
   });

TEST_F(OfflineWriteTest, MutabilityCheckWithoutNames)
{
   ZestroOfflineLock(handle_);
   // Set by hand on a normally loaded handle, so being read-only is the sole reason for the
   // refusal.
   handle_->readOnly = true;
   ZestroResult result;
   Zestro_InitResult(&result);
   // Without the first name no command such as 'Disk.SetMode' can be put together, so the message
   // is the general one.
   EXPECT_TRUE(ZestroOfflineCheckMutable(handle_, nullptr, "SetMode", &result));
   EXPECT_EQ(std::string(result.errMsg),
             "The virtual machine configuration may not be modified.\n");
   Zestro_ClearResult(&result);
   handle_->readOnly = false;
   ZestroOfflineUnlock(handle_);
}

TEST(OfflineInputTest, EnumeratedInputRange)
{
   for (int32_t value : {0, 1, 2, 3, -1}) {
      ZestroResult result;
      Zestro_InitResult(&result);
      // The limit 3 is a count and not the highest value: 0, 1 and 2 pass, 3 and -1 fail. The
      // message shows the inclusive range 0-2.
      bool inRange = value >= 0 && value < 3;
      EXPECT_EQ(ZestroOfflineCheckEnumInput(&result, "mode", 3, value), inRange) << value;
      if (!inRange) {
         EXPECT_EQ(std::string(result.errMsg), "Enumerated input 'mode' (" +
                                                  std::to_string(value) +
                                                  ") is not within range 0-2.\n");
      }
      Zestro_ClearResult(&result);
   }
}

TEST(OfflineInputTest, StringInputMustBeUtf8)
{
   ZestroResult result;
   Zestro_InitResult(&result);
   EXPECT_TRUE(ZestroOfflineCheckStringInput(&result, "label", "ethernet0"));
   // The byte 0xFF cannot occur in UTF-8. The message spells it out as a backslash escape, so the
   // text shown stays readable. It is the only line there, as the accepted string before it added
   // none.
   EXPECT_FALSE(ZestroOfflineCheckStringInput(&result, "label", "eth\xff"));
   EXPECT_EQ(std::string(result.errMsg),
             "String input 'label' is not encoded in UTF-8 ('eth\\xFF').\n");
   Zestro_ClearResult(&result);
}

}  // namespace
