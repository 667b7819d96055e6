/*
 * Moving a VM's storage under new path prefixes: the configuration, the
 * database and the configuration inside a snapshot's state file take the
 * new prefixes, whole path components only; what cannot be updated comes
 * back in the error list.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "keySafe/keySafe.h"
#include "snapshot/snapshot.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "testsupport/testFiles.h"
#include "snapshotVmTest.h"

#ifdef TOLVIK_PATH

namespace {

using snapshottest::Key;
using testsupport::Exists;
using testsupport::WriteAll;

// The two arrays are read in parallel: a path under entry i of kOld moves under entry i of kNew.
// Both must keep the same length, which the calls pass as 2.
const char *kOld[] = {"/old", "/first"};
const char *kNew[] = {"/new", "/second"};

class SnapshotPathPrefixTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotPathPrefixTest() : SnapshotVmTest("prefix") {}

   void MakeVM(const std::string &disk0 = "d0.tqdk")
   {
      MakeDisks();
      WriteConfig(disk0);
   }

   void WriteConfig(const std::string &disk0)
   {
      // Each path entry tests one way of matching: "/old/console" has the prefix as a whole
      // component, "/oldish/console" shares only its letters, "/first" is a prefix with nothing
      // after it, and fileSearchPath packs two paths into one value.
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                     "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                     "scsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"" +
                        disk0 +
                        "\"\n"
                        "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n"
                        "serial0.fileName = \"/old/console\"\n"
                        "serial1.fileName = \"/oldish/console\"\n"
                        "sound.fileName = \"/first\"\n"
                        "fileSearchPath = \"/old/1;/old/2\"\n");
      // Starts the database again without snapshots, which also brings the file back after a case
      // has unlinked it.
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
   }

   // Clears both results first, so that what a test finds in them was set by the call. Of the
   // three flags, the first is disks and the second, which allows a locked configuration, stays
   // false here. The caller frees the list.
   SnapshotError Change(bool disks, SnapshotPathPrefixChangeError **errors, int32_t *count)
   {
      *errors = nullptr;
      *count = 0;
      return Snapshot_PathPrefixChange(tqx_.c_str(), nullptr, nullptr, kOld, kNew, 2, disks,
                                       false, false, errors, count);
   }
};

TEST_F(SnapshotPathPrefixTest, EveryCopyOfTheConfigurationTakesTheNewPrefixes)
{
   MakeVM();
   int32_t uid = 0;
   // The take puts a second copy of the configuration into vm-Snapshot1.tqsn and moves scsi0:0 on
   // to d0-000001.tqdk. Without it there would be no state file to rewrite.
   ASSERT_EQ(Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "one", "", 0, 0, nullptr, 0, nullptr,
                           nullptr, &uid, nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   // Appended by hand, to give the database a path under "/old" while keeping the entries the take
   // wrote.
   WriteAll(Path("vm.tqsd"), Db() + "snapshot0.note = \"/old/in/db\"\n");

   SnapshotPathPrefixChangeError *errors = nullptr;
   int32_t count = 0;
   ASSERT_EQ(Change(true, &errors, &count).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(errors, nullptr);
   EXPECT_EQ(count, 0);

   std::string cfg = Cfg();
   EXPECT_EQ(Key(cfg, "serial0.fileName"), "/new/console");
   EXPECT_EQ(Key(cfg, "serial1.fileName"), "/oldish/console");   /* not a whole component */
   EXPECT_EQ(Key(cfg, "sound.fileName"), "/second");
   EXPECT_EQ(Key(cfg, "fileSearchPath"), "/new/2;/new/1");        /* reversed */
   // A relative name has no prefix to replace, so it stays as the take left it although disks is
   // true.
   EXPECT_EQ(Key(cfg, "scsi0:0.fileName"), "d0-000001.tqdk");
   EXPECT_EQ(Key(Db(), "snapshot0.note"), "/new/in/db");

   char *text = nullptr;
   // The copy inside the state file must show the same results, the reversed search path included.
   // The returned text is freed here with free().
   ASSERT_EQ(Snapshot_GetConfigFromFile(Path("vm-Snapshot1.tqsn").c_str(), nullptr, &text).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(Key(text, "serial0.fileName"), "/new/console");
   EXPECT_EQ(Key(text, "fileSearchPath"), "/new/2;/new/1");
   free(text);
}

TEST_F(SnapshotPathPrefixTest, WhatCannotBeUpdatedIsListed)
{
   struct Case {
      const char *what;
      bool withDatabase;
      const char *disk0;
      bool changeDisks;
      uint32_t want;
      int32_t records;
      uint64_t recordCode;
      const char *recordPath;   /* relative to the VM directory, or a bare name */
   };
   // A disk that is not found does not fail the call: gone.tqdk gives SNAPSHOT_SUCCESS with one
   // record, whose code is 0 and whose path is the bare name from the configuration.
   const Case cases[] = {
      {"no database", false, "d0.tqdk", false, SNAPSHOT_SUCCESS, 0, 0, ""},
      {"disk not found", true, "gone.tqdk", true, SNAPSHOT_SUCCESS, 1, 0, "gone.tqdk"},
      {"disks found", true, "d0.tqdk", true, SNAPSHOT_SUCCESS, 0, 0, ""},
   };
   MakeDisks();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      WriteConfig(c.disk0);
      if (!c.withDatabase) {
         ASSERT_EQ(unlink(Path("vm.tqsd").c_str()), 0);
      }
      SnapshotPathPrefixChangeError *errors = nullptr;
      int32_t count = 0;
      EXPECT_EQ(Change(c.changeDisks, &errors, &count).code, c.want);
      // Fatal on a mismatch, because errors[0] below can be read only when the list really has a
      // record.
      ASSERT_EQ(count, c.records);
      if (c.records > 0) {
         EXPECT_EQ(errors[0].code, c.recordCode);
         EXPECT_STREQ(errors[0].path, c.recordPath);
      }
      EXPECT_EQ(Key(Cfg(), "serial0.fileName"), "/new/console");
      // Works in both directions: an existing database is kept, and a missing one is not created
      // by the call.
      EXPECT_EQ(Exists(Path("vm.tqsd")), c.withDatabase);
      Snapshot_FreePathPrefixChangeErrors(errors, count);
   }

   /* A configuration that is not there: FILEIO, and its path listed. */
   SnapshotPathPrefixChangeError *errors = nullptr;
   int32_t count = 0;
   std::string gone = Path("none.tqx");
   EXPECT_EQ(Snapshot_PathPrefixChange(gone.c_str(), nullptr, nullptr, kOld, kNew, 2, false,
                                       false, false, &errors, &count)
                .code,
             SNAPSHOT_FILEIO);
   ASSERT_EQ(count, 1);
   EXPECT_EQ(std::string(errors[0].path), gone);
   Snapshot_FreePathPrefixChangeErrors(errors, count);
   // With a prefix count of 0 there is nothing to change, and the call is refused as invalid
   // although the configuration exists.
   EXPECT_EQ(Snapshot_PathPrefixChange(tqx_.c_str(), nullptr, nullptr, kOld, kNew, 0, false,
                                       false, false, &errors, &count)
                .code,
             SNAPSHOT_INVAL);
}

/* A configuration sealed with a key this call does not have: refused
 * without allow-locked; with it, the entries in the clear are rewritten
 * and the state files are not touched. */
TEST_F(SnapshotPathPrefixTest, ALockedConfigurationIsRewrittenOnlyWhenAllowed)
{
   MakeVM();
   int32_t uid = 0;
   ASSERT_EQ(Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "one", "", 0, 0, nullptr, 0, nullptr,
                           nullptr, &uid, nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "secret words", "AES-256", nullptr), 0);
   Dictionary *cfg = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadNoMsgs(cfg, tqx_.c_str()));
   ASSERT_TRUE(Dictionary_Rekey(cfg, ring));
   // Both entries are set after the rekey and in plain form, so they can be read without the key.
   // The path in serial2.fileName is the one the second call below can rewrite.
   Dictionary_SetStringPlain(cfg, "8", "config.version");
   Dictionary_SetStringPlain(cfg, "/old/clear", "serial2.fileName");
   ASSERT_TRUE(Dictionary_Write(cfg, tqx_.c_str()));
   Dictionary_Free(cfg);
   KeySafeUserRing_Destroy(ring);
   // Kept until the end of the test, to show that even the allowed rewrite leaves the state file
   // byte for byte the same.
   std::string state = testsupport::ReadAll(Path("vm-Snapshot1.tqsn"));

   std::string before = Cfg();
   SnapshotPathPrefixChangeError *errors = nullptr;
   int32_t count = 0;
   EXPECT_EQ(Snapshot_PathPrefixChange(tqx_.c_str(), nullptr, nullptr, kOld, kNew, 2, false,
                                       false, false, &errors, &count)
                .code,
             SNAPSHOT_DICTIONARY);
   // The refusal also lists one record, and the comparison below shows that it came before
   // anything was written.
   ASSERT_EQ(count, 1);
   Snapshot_FreePathPrefixChangeErrors(errors, count);
   EXPECT_EQ(Cfg(), before);

   count = 0;
   errors = nullptr;
   // Differs from the refused call only in the second flag, which is now true.
   EXPECT_EQ(Snapshot_PathPrefixChange(tqx_.c_str(), nullptr, nullptr, kOld, kNew, 2, false,
                                       true, false, &errors, &count)
                .code,
             SNAPSHOT_SUCCESS);
   Snapshot_FreePathPrefixChangeErrors(errors, count);
   EXPECT_EQ(Key(Cfg(), "serial2.fileName"), "/new/clear");
   EXPECT_TRUE(Logged("Attempting to read locked VM."));
   EXPECT_EQ(testsupport::ReadAll(Path("vm-Snapshot1.tqsn")), state);
}

}  // namespace

#endif
