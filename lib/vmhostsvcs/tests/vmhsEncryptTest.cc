/*
 * The encryption commands of a managed VM, as a client writes them into the
 * VM's command array: a plain VM with an NVRAM file and a sparse disk is
 * encrypted, moved to a new data-file key, given a new password and
 * decrypted; each step is judged by opening its files with the right and
 * the wrong keys.
 */
#include <string.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "keySafe/keySafe.h"
#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "vmencryptor/vmencryptor.h"
#include "vmhostsvcs/tests/vmhsTestUtil.h"

namespace {

using vmhstest::Get;

// The tests look at the VM through the helpers: Config opens the configuration with a password,
// DataRing and Disk take the data-file key out of it, and Disk reads back the sectors SetUp wrote.
// A VM that does not open comes back as NULL or an empty string rather than as a test failure, so
// a test can assert a refusal as easily as a success.
class VmhsEncryptTest : public vmhstest::VmTest {
protected:
   void SetUp() override
   {
      VmTest::SetUp();
      dir_ = Path("vms/a");
      mkdir(dir_.c_str(), 0755);
      filetest::WriteAll(dir_ + "/a.nvram", "nvram of a");
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup((dir_ + "/a.tqdk").c_str());
      // With a grain of 128 sectors, the 64 sectors written from 100 on straddle two grains: 100
      // to 127 lie in the first, 128 to 163 in the second.
      p.u.sparse.capacity = 2048;
      p.u.sparse.grainSize = 128;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open((dir_ + "/a.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
      data_.assign(64 * 512, 'q');
      // Every 13th byte becomes a letter from A to Q, the rest stay 'q': offset 0 gets 'A', 13
      // gets 'N', 26 gets 'J' (26 % 17 = 9). Sectors that come back shifted or swapped therefore
      // do not compare equal as a uniform fill would.
      for (size_t i = 0; i < data_.size(); i += 13) {
         data_[i] = (char)('A' + i % 17);
      }
      ASSERT_EQ(DiskLib_Write(h, 100, 64, data_.data(), nullptr, nullptr), 0u);
      // Disk later opens the same file with the lock flag too, so this handle must not outlive
      // SetUp.
      ASSERT_EQ(DiskLib_Close(h), 0u);
      Manage("nvram = \"a.nvram\"\nscsi0.present = \"TRUE\"\n"
             "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"a.tqdk\"\n");
   }

   // The caller owns the ring and must destroy it. Failures are EXPECTs because gtest's ASSERT
   // macros return without a value and do not compile in a function that returns one.
   static KeySafeUserRing *Ring(const char *password)
   {
      KeySafeUserRing *ring = nullptr;
      EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
      EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, password, "AES-256", nullptr), 0);
      return ring;
   }

   /* The exported text of a ring holding the password. */
   static std::string RingText(const char *password)
   {
      KeySafeUserRing *ring = Ring(password);
      char *text = nullptr;
      size_t length = 0;
      EXPECT_EQ(KeySafeUserRing_Export(ring, 0, &text, &length), 0);
      std::string out(text, length);
      // The string has its own copy by now; the size handed over counts the terminating zero
      // besides the text.
      Crypto_FreeSecret(text, length + 1);
      KeySafeUserRing_Destroy(ring);
      return out;
   }

   /* The ring text a client holds once the password opened the VM: the
    * keys its configuration's locators yield. */
   std::string VmRingText(const char *password)
   {
      Dictionary *dict = Config(password);
      if (dict == nullptr) {
         return "";
      }
      KeySafeUserRing *ring = nullptr;
      EXPECT_EQ(KeySafe_GetUserRing(Dictionary_GetKeySafe(dict), nullptr, &ring), 0);
      // The ring is exported after its dictionary is gone, so it has to be independent of the
      // dictionary and is destroyed separately below.
      Dictionary_Free(dict);
      char *text = nullptr;
      size_t length = 0;
      EXPECT_EQ(KeySafeUserRing_Export(ring, 0, &text, &length), 0);
      std::string out(text, length);
      Crypto_FreeSecret(text, length + 1);
      KeySafeUserRing_Destroy(ring);
      return out;
   }

   /* The configuration opened with the password (NULL: none); NULL when it
    * does not open. */
   Dictionary *Config(const char *password)
   {
      // Without a password the load gets a NULL ring, which succeeds only while the configuration
      // is plain; that is how the tests tell an encrypted VM from a decrypted one.
      KeySafeUserRing *ring = password != nullptr ? Ring(password) : nullptr;
      Dictionary *dict = Dictionary_Create();
      bool ok = Dictionary_LoadAndUnlock(dict, cfg_.c_str(), nullptr, ring, nullptr);
      KeySafeUserRing_Destroy(ring);
      if (!ok) {
         Dictionary_Free(dict);
         return nullptr;
      }
      return dict;
   }

   /* The disk's sectors 100 to 163 read with the data-file key the
    * configuration holds under password (NULL: no key), "" when it does
    * not open. */
   std::string Disk(const char *password, KeySafeUserRing *dataRing = nullptr)
   {
      // There are three ways in: a password fetches the key from the configuration and replaces
      // dataRing, a NULL password with dataRing tries exactly that ring, and a NULL password alone
      // opens the disk with no key.
      KeySafeUserRing *ring = dataRing;
      if (password != nullptr) {
         Dictionary *dict = Config(password);
         if (dict == nullptr) {
            return "";
         }
         VMEncryptor_ImportDataFileKey(dict, VMENCRYPTOR_DATA_FILE_KEY, nullptr, &ring);
         Dictionary_Free(dict);
      }
      DiskHandle h = nullptr;
      std::string out;
      if (DiskLib_Open((dir_ + "/a.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, ring,
                       &h) == 0) {
         // The filler 'x' occurs nowhere in data_, so a read that reports success without filling
         // the buffer cannot pass for the right contents.
         out.assign(64 * 512, 'x');
         if (DiskLib_Read(h, 100, 64, out.data(), nullptr, nullptr) != 0) {
            out.clear();
         }
         DiskLib_Close(h);
      }
      // Only a ring imported here is destroyed; one passed in stays with the caller.
      if (ring != dataRing) {
         KeySafeUserRing_Destroy(ring);
      }
      return out;
   }

   /* A copy of the data-file ring the configuration holds under password. */
   KeySafeUserRing *DataRing(const char *password)
   {
      // NULL when the configuration does not open. The caller destroys the ring, which stays
      // usable after the configuration has moved to another key.
      Dictionary *dict = Config(password);
      KeySafeUserRing *ring = nullptr;
      if (dict != nullptr) {
         VMEncryptor_ImportDataFileKey(dict, VMENCRYPTOR_DATA_FILE_KEY, nullptr, &ring);
         Dictionary_Free(dict);
      }
      return ring;
   }

   // Snapshot of the VM's directory as a map; comparing two of them shows whether a command
   // touched anything there.
   std::map<std::string, std::string> Files() { return filetest::FilesBelow(dir_, ""); }

   void TearDown() override
   {
      if (HasFailure()) {
         for (const logtest::Line &l : log_.capture.Lines()) {
            fprintf(stderr, "%s", l.text.c_str());
         }
      }
      VmTest::TearDown();
   }

   // A member, so it exists before SetUp runs; TearDown prints what it captured only if the test
   // failed.
   vmhstest::LogLines log_;
   std::string dir_;
   std::string data_;
};

// The steps form a chain, each starting from the state the one before left: plain, password
// "first", the same password with a new data-file key, password "second", plain again. The disk
// must read as data_ after each of them.
TEST_F(VmhsEncryptTest, EncryptReencryptChangePasswordAndDecrypt)
{
   std::string nvram = filetest::ReadAll(dir_ + "/a.nvram");
   std::string cmd = Command("encryptVM", {{"password", "first"}, {"cipherName", "AES-256"}});
   ASSERT_EQ(Outcome(cmd), "done");
   EXPECT_EQ(Config(nullptr), nullptr);
   Dictionary *dict = Config("first");
   ASSERT_NE(dict, nullptr);
   EXPECT_STREQ(Dictionary_GetAsStringPlain(dict, "displayName"), "a");
   EXPECT_EQ(VMEncryptor_GetCryptoState(dict), VMENCRYPTOR_CRYPTO_STATE_ENCRYPTED);
   Dictionary_Free(dict);
   EXPECT_EQ(Disk("first"), data_);
   EXPECT_EQ(Disk(nullptr), "");
   EXPECT_NE(filetest::ReadAll(dir_ + "/a.nvram"), nvram);
   /* The tree's key cache holds what opens the VM now. */
   EXPECT_NE(Get(client_, vmPath_ + "keyLocatorCache"), "");

   /* A new data-file key: the disk opens under it, not under the old one. */
   KeySafeUserRing *oldData = DataRing("first");
   // This copy has to be taken before reencryptVM, since afterwards the configuration yields only
   // the new key.
   ASSERT_NE(oldData, nullptr);
   // The command gets the keys the configuration yields, not the password. The text is exported at
   // the moment the command is built, so it fits the VM's current state; changePassword below
   // exports it afresh for the same reason.
   cmd = Command("reencryptVM", {{"oldUserRing", VmRingText("first")},
                                 {"cipherName", "AES-256"},
                                 {"reencryptDiskData", "1"}});
   ASSERT_EQ(Outcome(cmd), "done");
   EXPECT_EQ(Get(client_, cmd + "allowCancel"), "0");
   EXPECT_EQ(Disk("first"), data_);
   // The old ring failing is the real proof of a new key: the read above would also succeed if the
   // disk had been left as it was.
   EXPECT_EQ(Disk(nullptr, oldData), "");
   KeySafeUserRing_Destroy(oldData);

   cmd = Command("changePassword",
                 {{"oldUserRing", VmRingText("first")}, {"newPassword", "second"}});
   ASSERT_EQ(Outcome(cmd), "done");
   EXPECT_EQ(Config("first"), nullptr);
   EXPECT_EQ(Disk("second"), data_);

   cmd = Command("decryptVM", {{"password", "second"}});
   ASSERT_EQ(Outcome(cmd), "done");
   dict = Config(nullptr);
   ASSERT_NE(dict, nullptr);
   EXPECT_FALSE(Dictionary_IsEncrypted(dict));
   Dictionary_Free(dict);
   // The same call returned an empty string while the VM was encrypted.
   EXPECT_EQ(Disk(nullptr), data_);
   EXPECT_EQ(filetest::ReadAll(dir_ + "/a.nvram"), nvram);
}

// Refused commands are run first on the plain VM, then on an encrypted one, and the directory is
// compared with a snapshot after each, so a half-done change is pinned on the command that made
// it.
TEST_F(VmhsEncryptTest, RefusalsLeaveTheVmAsItWas)
{
   std::map<std::string, std::string> files = Files();
   struct Case {
      const char *op;
      std::map<std::string, std::string> in;
      const char *outcome;
   };
   // Each entry leaves out one required input, and the whole outcome is compared, down to the
   // newline that only the changePassword message ends with.
   const Case plain[] = {
      {"encryptVM", {{"cipherName", "AES-256"}},
       "error -6 @&!*@*@(msg.vmhsvm.encryptVM.needPassword)You must specify a password."},
      {"decryptVM", {},
       "error -6 @&!*@*@(msg.vmhsvm.decryptVM.needPassword)You must specify the current "
       "password for this virtual machine."},
      {"changePassword", {{"oldUserRing", RingText("first")}},
       "error -6 @&!*@*@(msg.vmhsvm.changePassword.noNewPassword)You must specify the new "
       "password.\n"},
   };
   for (const Case &c : plain) {
      EXPECT_EQ(Outcome(Command(c.op, c.in)), c.outcome) << c.op;
      EXPECT_EQ(Files(), files) << c.op;
   }

   /* A cancel asked for before the copy starts ends it with nothing changed. */
   std::string cancelled = Command("encryptVM", {{"password", "first"}, {"cipherName", "AES-256"}},
                                   [&](const std::string &op) {
                                      EXPECT_EQ(Vmdb_SetBool(client_, (op + "../../cancel").c_str(),
                                                             true),
                                                0);
                                   });
   // Nine characters cover "error -48" exactly; the message after the number is left open.
   EXPECT_EQ(Outcome(cancelled).substr(0, 9), "error -48");
   EXPECT_EQ(Files(), files);

   /* With the plain-configuration option only the key entries are sealed. */
   ASSERT_EQ(Outcome(Command("encryptVM", {{"password", "first"},
                                           {"cipherName", "AES-256"},
                                           {"plainCfg", "1"}})),
             "done");
   Dictionary *dict = Config("first");
   ASSERT_NE(dict, nullptr);
   EXPECT_STREQ(Dictionary_GetAsStringPlain(dict, "memsize"), "1024");
   EXPECT_EQ(Dictionary_GetAsStringPlain(dict, "dataFileKey"), nullptr);
   // The same name is looked up both ways: NULL as a plain entry but present as an encrypted one
   // shows that the key is not stored in the clear, while memsize is readable as plain.
   EXPECT_NE(Dictionary_GetAsStringEncrypted(dict, "dataFileKey"), nullptr);
   EXPECT_STREQ(Dictionary_GetAsStringEncrypted(dict, "encryption.unspecified.default"), "plain");
   Dictionary_Free(dict);
   // The encryption just done changed the files, so the snapshot is renewed before the next round
   // of refusals.
   files = Files();
   // VmRingText opens the configuration with "first" while this array is built, so the VM must
   // already be encrypted here. The reencryptVM case has the right keys and fails for want of a
   // cipherName; its message carries the encryptVM id.
   const Case encrypted[] = {
      {"decryptVM", {{"password", "wrong"}},
       "error -1 @&!*@*@(msg.vmhsvm.decryptVM.failedInternal)There was an internal error while "
       "attempting to remove encryption on this virtual machine."},
      {"changePassword", {{"oldUserRing", RingText("wrong")}, {"newPassword", "second"}},
       "error -1 @&!*@*@(msg.vmhsvm.changePassword.badOldPassword)The password could not be "
       "changed because the old password is incorrect. Try again with the correct password."},
      {"reencryptVM", {{"oldUserRing", VmRingText("first")}},
       "error -1 @&!*@*@(msg.vmhsvm.encryptVM.failedInternal)There was an internal error while "
       "attempting to encrypt this virtual machine."},
   };
   for (const Case &c : encrypted) {
      EXPECT_EQ(Outcome(Command(c.op, c.in)), c.outcome) << c.op;
      EXPECT_EQ(Files(), files) << c.op;
   }
   // Beyond unchanged files, the VM must still open with the password it had before the refusals.
   EXPECT_EQ(Disk("first"), data_);
}

}  // namespace
