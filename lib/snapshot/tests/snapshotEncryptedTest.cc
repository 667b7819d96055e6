/*
 * A VM encrypted for a password: snapshots taken before and after it was
 * sealed, its clones, and what lands on disk in the clear.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "keySafe/keySafe.h"
#include "snapshot/snapshot.h"
#include "snapshotVmTest.h"
#include "testsupport/testFiles.h"
#include "vmreencrypt/vmEncryptorReencrypt.h"

#ifdef TOLVIK_PATH

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

const char kPassword[] = "a long enough password";

KeySafeUserRing *PasswordRing(const char *password)
{
   KeySafeUserRing *ring = nullptr;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, password, "AES-256", nullptr), 0);
   return ring;
}

class SnapshotEncryptedTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotEncryptedTest() : SnapshotVmTest("encrypted") {}

   void TearDown() override
   {
      KeySafeUserRing_Destroy(ring_);
      SnapshotVmTest::TearDown();
   }

   void MakeVM()
   {
      MakeDisks();
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                     "displayName = \"vm\"\nmemsize = \"256\"\nnvram = \"vm.nvram\"\n"
                     "scsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                     "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n");
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
      WriteAll(Path("vm.nvram"), "nvram of the vm");
   }

   void Encrypt()
   {
      ASSERT_EQ(VMEncryptor_SetVMCryptoState(tqx_.c_str(), 1, nullptr, true, nullptr, ring_,
                                             nullptr, nullptr),
                VMENCRYPTOR_SUCCESS);
   }

   SnapshotError Take(const char *name, int32_t *uid)
   {
      return Snapshot_Take(tqx_.c_str(), nullptr, ring_, name, "", 0, 0, nullptr, 0, nullptr,
                           nullptr, uid, nullptr);
   }

   KeySafeUserRing *ring_ = PasswordRing(kPassword);
};

TEST_F(SnapshotEncryptedTest, AnEncryptedVMTakesSnapshots)
{
   MakeVM();
   Encrypt();
   int32_t uid = 0;
   ASSERT_EQ(Take("one", &uid).code, SNAPSHOT_SUCCESS);
   ASSERT_EQ(Take("two", &uid).code, SNAPSHOT_SUCCESS);
}

TEST_F(SnapshotEncryptedTest, AVMWithSnapshotsCanBeEncrypted)
{
   MakeVM();
   int32_t uid = 0;
   ASSERT_EQ(Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "one", "", 0, 0, nullptr, 0, nullptr,
                           nullptr, &uid, nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   WriteSector(snapshottest::Key(Cfg(), "scsi0:0.fileName"), 7, 'c');
   ASSERT_EQ(Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "two", "", 0, 0, nullptr, 0, nullptr,
                           nullptr, &uid, nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   Encrypt();
   ASSERT_EQ(Take("three", &uid).code, SNAPSHOT_SUCCESS);
}

}  // namespace

#endif
