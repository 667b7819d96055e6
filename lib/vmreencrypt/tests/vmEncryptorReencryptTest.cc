/*
 * The re-encryption engine on a small VM (configuration, NVRAM, snapshot
 * database, one sparse disk): encrypted under one password, moved to a new
 * key and password, decrypted again; each step is judged by opening the
 * files the way their readers do, with the right keys and with the wrong
 * ones.
 */
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "encFile/encFile.h"
#include "log/tests/logCapture.h"
#include "snapshot/snapshot.h"
#include "testsupport/testFiles.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "vmreencrypt/vmEncryptorReencrypt.h"

namespace {

// Without its terminating zero this is 29 bytes, the length the size test adds to the disk's
// capacity.
const char kNvram[] = "nvram bytes of the fixture VM";

// The caller owns the ring and destroys it. The checks are EXPECT, not ASSERT, because ASSERT
// returns without a value and so does not compile in a function that returns one.
KeySafeUserRing *PasswordRing(const char *password)
{
   KeySafeUserRing *ring = nullptr;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, password, "AES-256", nullptr), 0);
   return ring;
}

// googletest builds a new fixture for each test, so each starts from its own plain VM and its own
// pair of password rings. A test moves the VM between states through the public calls, then looks
// at it with the helpers Config, DataFileKey, Disk, Nvram and Files.
class VMEncryptorReencryptTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      // The capture is attached before the disk library starts, so messages from its start-up can
      // also be printed when a test fails.
      ASSERT_TRUE(Log_AddOutput(&cap_.base));
      ASSERT_TRUE(DiskLib_Init());
      cfg_ = Path("vm.tqx");
      // The configuration names the NVRAM and the disk without a directory; the engine has to find
      // both beside the configuration file.
      filetest::WriteAll(cfg_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                               "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                               "nvram = \"vm.nvram\"\nscsi0.present = \"TRUE\"\n"
                               "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"disk.tqdk\"\n");
      filetest::WriteAll(Path("vm.nvram"), kNvram);
      filetest::WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
      DiskLibCreateParam p;
      // Every creation parameter that is not set below is zero.
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      // strdup because the string Path returns is gone at the end of this statement, while the
      // parameter block is still read by DiskLib_Create.
      p.fileName = strdup(Path("disk.tqdk").c_str());
      // Counted in sectors: 4096 * 512 bytes make a disk of 2 MiB, and a grain of 128 sectors is
      // 64 KiB.
      p.u.sparse.capacity = 4096;
      p.u.sparse.grainSize = 128;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("disk.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
      data_.assign(128 * 512, 's');
      // Every 11th byte gets a letter from a cycle of 19: offset 0 gives 'a', 11 gives 'l', 22
      // gives 'd'. The pattern repeats after 11 * 19 = 209 bytes, which shares no factor with 512,
      // so no two of the 128 sectors are alike and a misplaced sector shows up in a comparison.
      for (size_t i = 0; i < data_.size(); i += 11) {
         data_[i] = (char)('a' + i % 19);
      }
      // Sectors 1000 to 1127 straddle a grain boundary: 1000 lies inside grain 7 (896 to 1023) and
      // 1127 inside grain 8 (1024 to 1151), so two partly written grains have to survive each
      // copy.
      ASSERT_EQ(DiskLib_Write(h, 1000, 128, data_.data(), nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }

   void TearDown() override
   {
      // The log is printed for failed tests only, without the lines of the disk and object
      // libraries, which would bury the engine's own.
      if (HasFailure()) {
         for (const std::string &t : cap_.Texts()) {
            if (t.find("DISKLIB") == std::string::npos && t.find("OBJLIB") == std::string::npos) {
               fprintf(stderr, "%s", t.c_str());
            }
         }
      }
      KeySafeUserRing_Destroy(ringA_);
      KeySafeUserRing_Destroy(ringB_);
      DiskLib_Exit();
      filetest::TempDirTest::TearDown();
   }

   /* The configuration opened with ring (NULL: none), or NULL. */
   Dictionary *Config(KeySafeUserRing *ring)
   {
      // The caller frees the dictionary. A NULL result is an answer the tests rely on: it shows
      // that a ring does not open the configuration.
      Dictionary *dict = Dictionary_Create();
      if (!Dictionary_LoadAndUnlock(dict, cfg_.c_str(), nullptr, ring, nullptr)) {
         Dictionary_Free(dict);
         return nullptr;
      }
      return dict;
   }

   /* The data-file key and its ring of the configuration opened with ring. */
   void DataFileKey(KeySafeUserRing *ring, CryptoKey **key, KeySafeUserRing **keyRing)
   {
      // The caller owns both the key and its ring. The ASSERT below leaves just this helper, not
      // the test, so a caller that goes on to use the key checks it itself or starts from NULL.
      Dictionary *dict = Config(ring);
      ASSERT_NE(dict, nullptr);
      EXPECT_EQ(VMEncryptor_ImportDataFileKey(dict, VMENCRYPTOR_DATA_FILE_KEY, key, keyRing),
                VMENCRYPTOR_SUCCESS);
      Dictionary_Free(dict);
   }

   /* "<enc|plain>:<sectors 1000 to 1127>", or "" when the ring does not open
    * the disk. */
   std::string Disk(KeySafeUserRing *ring, const char *name = "disk.tqdk")
   {
      DiskHandle h = nullptr;
      DiskLibInfo *info = nullptr;
      if (DiskLib_OpenWithInfo(Path(name).c_str(),
                               DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_PARENT, ring,
                               &h, &info) != 0) {
         return "";
      }
      // The state goes in front of the data, so one string comparison checks both whether the disk
      // is encrypted and what it holds.
      std::string out = info->isEncrypted ? "enc:" : "plain:";
      DiskLib_FreeInfo(info);
      // The data uses letters from 'a' to 's', so a buffer still full of 'x' cannot pass for a
      // successful read.
      std::string buffer(128 * 512, 'x');
      bool ok = DiskLib_Read(h, 1000, 128, buffer.data(), nullptr, nullptr) == 0;
      DiskLib_Close(h);
      return ok ? out + buffer : "";
   }

   /* The NVRAM's plaintext under key (NULL: the raw bytes), "" when the key
    * does not open it. */
   std::string Nvram(CryptoKey *key)
   {
      EncFileHandle *f = nullptr;
      if (EncFile_Open(&f, Path("vm.nvram").c_str(), 1, FILEIO_ACTION_OPEN_EXISTING, key) != 0) {
         return "";
      }
      // 4096 bytes are asked for although the file holds 29, so a single read takes it whole; the
      // count n, not the buffer size, says how much is real.
      std::string out(4096, '\0');
      size_t n = 0;
      EncFileError err = EncFile_Read(f, out.data(), out.size(), &n);
      EncFile_Close(f);
      // A read that reports an error but did deliver bytes still counts, because asking for more
      // than the file holds may end that way. An error with no bytes gives "".
      return err == 0 || n > 0 ? out.substr(0, n) : "";
   }

   // Taken before and after a call and compared: a changed, added or vanished file makes the maps
   // differ.
   std::map<std::string, std::string> Files() { return filetest::FilesBelow(dir_, ""); }

   logtest::Capture cap_{"cap", LOG_OUTPUT_KIND_3, 20};
   std::string cfg_;
   std::string data_;
   KeySafeUserRing *ringA_ = PasswordRing("first password");
   KeySafeUserRing *ringB_ = PasswordRing("second password");
};

// What Record saw, and through cancel what it answers.
struct Percents {
   std::vector<uint32_t> seen;
   bool sawNoCancel = false;
   bool cancel = false;
};

// Returning false asks the engine to stop. sawNoCancel stays set once a call has carried the flag,
// whatever later calls say.
bool Record(void *data, uint32_t percent, bool noCancel)
{
   Percents *p = static_cast<Percents *>(data);
   p->seen.push_back(percent);
   p->sawNoCancel |= noCancel;
   return !p->cancel;
}

TEST_F(VMEncryptorReencryptTest, EncryptReencryptAndDecryptAWholeVM)
{
   // The directory listing before the first step; the later steps may change contents but must end
   // with the same names.
   std::vector<std::string> names = filetest::List(dir_);

   /* Encrypt: the configuration needs the password, the NVRAM and the disk
    * the new data-file key. */
   Percents progress;
   ASSERT_EQ(VMEncryptor_SetVMCryptoState(cfg_.c_str(), 1, nullptr, true, nullptr, ringA_,
                                          Record, &progress),
             VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(filetest::List(dir_), names);   /* no temporary left behind */
   // The engine raises this flag at the start of its commit, so seeing it proves that the commit
   // reported progress too.
   EXPECT_TRUE(progress.sawNoCancel);
   ASSERT_FALSE(progress.seen.empty());
   // The last value can stay just under 100: the engine counts the configuration and the snapshot
   // database in full in its total, but reports a tenth of their size once they are written.
   EXPECT_LE(progress.seen.back(), 100u);
   EXPECT_GE(progress.seen.back(), 90u);
   EXPECT_EQ(Config(nullptr), nullptr);
   Dictionary *dict = Config(ringA_);
   ASSERT_NE(dict, nullptr);
   EXPECT_EQ(VMEncryptor_GetCryptoState(dict), VMENCRYPTOR_CRYPTO_STATE_ENCRYPTED);
   // This entry holds the second key while a re-encryption is under way; a finished run must have
   // dropped it.
   EXPECT_FALSE(Dictionary_IsDefined(dict, "oldNewDataFileKey"));
   EXPECT_EQ(std::string(Dictionary_GetAsString(dict, "displayName")), "vm");
   Dictionary_Free(dict);
   CryptoKey *keyA = nullptr;
   KeySafeUserRing *dataA = nullptr;
   DataFileKey(ringA_, &keyA, &dataA);
   ASSERT_NE(keyA, nullptr);
   EXPECT_EQ(Disk(dataA), "enc:" + data_);
   EXPECT_EQ(Disk(nullptr), "");
   EXPECT_EQ(Nvram(keyA), kNvram);
   // Opened without a key the file yields its raw bytes, which must no longer be the plaintext.
   EXPECT_NE(Nvram(nullptr), kNvram);

   /* Re-encrypt under a new data-file key and a new password. */
   ASSERT_EQ(VMEncryptor_ReencryptVM(cfg_.c_str(), nullptr, true, nullptr, ringA_, ringB_,
                                     nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(filetest::List(dir_), names);
   EXPECT_EQ(Config(ringA_), nullptr);
   CryptoKey *keyB = nullptr;
   KeySafeUserRing *dataB = nullptr;
   DataFileKey(ringB_, &keyB, &dataB);
   ASSERT_NE(keyB, nullptr);
   EXPECT_EQ(Disk(dataB), "enc:" + data_);
   // The old data-file ring must fail on the disk, and the old key on the NVRAM below: otherwise
   // the new key would have been added rather than put in place of the old one.
   EXPECT_EQ(Disk(dataA), "");
   EXPECT_EQ(Nvram(keyB), kNvram);
   EXPECT_EQ(Nvram(keyA), "");

   /* Decrypt: everything plain again, the encryption entries gone. */
   ASSERT_EQ(VMEncryptor_SetVMCryptoState(cfg_.c_str(), 0, nullptr, true, ringB_, nullptr,
                                          nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   // No ring is given, so this succeeds only if the configuration itself is plain again.
   dict = Config(nullptr);
   ASSERT_NE(dict, nullptr);
   EXPECT_FALSE(Dictionary_IsEncrypted(dict));
   EXPECT_EQ(VMEncryptor_GetCryptoState(dict), VMENCRYPTOR_CRYPTO_STATE_NONE);
   EXPECT_FALSE(Dictionary_IsDefined(dict, "dataFileKey"));
   EXPECT_FALSE(Dictionary_IsDefined(dict, "encryption.diskEncrypted"));
   Dictionary_Free(dict);
   EXPECT_EQ(Disk(nullptr), "plain:" + data_);
   EXPECT_EQ(Nvram(nullptr), kNvram);

   /* Asking for the state it is in touches nothing. */
   std::map<std::string, std::string> files = Files();
   EXPECT_EQ(VMEncryptor_SetVMCryptoState(cfg_.c_str(), 0, nullptr, true, nullptr, nullptr,
                                          nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(Files(), files);

   CryptoKey_Free(keyA);
   CryptoKey_Free(keyB);
   KeySafeUserRing_Destroy(dataA);
   KeySafeUserRing_Destroy(dataB);
}

// Each refused or cancelled call is followed by a comparison of all files with the copy taken
// before it.
TEST_F(VMEncryptorReencryptTest, CancelAndBadInputLeaveEveryFileAsItWas)
{
   std::map<std::string, std::string> files = Files();
   Percents cancel;
   // Record now answers false on its first call, which comes in the start phase, while the results
   // are still temporaries.
   cancel.cancel = true;
   EXPECT_EQ(VMEncryptor_SetVMCryptoState(cfg_.c_str(), 1, nullptr, true, nullptr, ringA_,
                                          Record, &cancel),
             VMENCRYPTOR_CANCELLED);
   EXPECT_EQ(Files(), files);
   // Encrypting without a new ring is refused before the configuration is even read.
   EXPECT_EQ(VMEncryptor_SetVMCryptoState(cfg_.c_str(), 1, nullptr, true, nullptr, nullptr,
                                          nullptr, nullptr),
             VMENCRYPTOR_BAD_PARAMETER);
   EXPECT_EQ(VMEncryptor_SetVMCryptoState(Path("none.tqx").c_str(), 1, nullptr, true, nullptr,
                                          ringA_, nullptr, nullptr),
             VMENCRYPTOR_DICTIONARY);
   /* A plain VM needs no re-encryption. */
   EXPECT_EQ(VMEncryptor_ReencryptVM(cfg_.c_str(), nullptr, true, nullptr, ringA_, ringB_,
                                     nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(Files(), files);

   uint64_t total = 0;
   // Asking for the size walks the same files as an encryption would and must write none of them.
   EXPECT_EQ(VMEncryptor_GetReencryptSize(cfg_.c_str(), 1, nullptr, nullptr, ringA_, &total),
             VMENCRYPTOR_SUCCESS);
   // A lower bound: 2,097,152 bytes of disk and 29 of NVRAM make 2,097,181, and the configuration
   // and the snapshot database come on top.
   EXPECT_GE(total, 4096u * 512 + sizeof kNvram - 1);
   EXPECT_EQ(Files(), files);

   /* Encrypted now: the wrong password opens nothing and changes nothing. */
   ASSERT_EQ(VMEncryptor_SetVMCryptoState(cfg_.c_str(), 1, nullptr, true, nullptr, ringA_,
                                          nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   // The encryption above changed the files, so the reference copy is taken again.
   files = Files();
   EXPECT_EQ(VMEncryptor_ReencryptVM(cfg_.c_str(), nullptr, true, nullptr, ringB_, ringB_,
                                     nullptr, nullptr),
             VMENCRYPTOR_UNLOCK_FAILED);
   EXPECT_EQ(VMEncryptor_SetVMCryptoState(cfg_.c_str(), 0, nullptr, true, ringB_, nullptr,
                                          nullptr, nullptr),
             VMENCRYPTOR_UNLOCK_FAILED);
   EXPECT_EQ(Files(), files);
}

// Covers the two meanings of leaving the disk data out: when encrypting, the disk stays plain;
// when re-encrypting an encrypted disk, its key is re-wrapped and its data is not copied.
TEST_F(VMEncryptorReencryptTest, DiskDataLeftOutKeepsTheDisksReadable)
{
   /* Encrypting without the disk data: the disk stays as it is. */
   std::string disk = filetest::ReadAll(Path("disk.tqdk"));
   ASSERT_EQ(VMEncryptor_SetVMCryptoState(cfg_.c_str(), 1, nullptr, false, nullptr, ringA_,
                                          nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(filetest::ReadAll(Path("disk.tqdk")), disk);
   Dictionary *dict = Config(ringA_);
   ASSERT_NE(dict, nullptr);
   // The configuration records that the disks are plain; re-encryption reads this entry to decide
   // whether to touch them.
   EXPECT_STREQ(Dictionary_GetAsStringEncrypted(dict, "encryption.diskEncrypted"), "FALSE");
   Dictionary_Free(dict);
   // With no new configuration ring the password stays the same and just the data-file key
   // changes.
   ASSERT_EQ(VMEncryptor_ReencryptVM(cfg_.c_str(), nullptr, false, nullptr, ringA_, nullptr,
                                     nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(Disk(nullptr), "plain:" + data_);
   // The disk flag is set here although the disk was left plain, so decryption has to cope with a
   // disk that has nothing to decrypt.
   ASSERT_EQ(VMEncryptor_SetVMCryptoState(cfg_.c_str(), 0, nullptr, true, ringA_, nullptr,
                                          nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);

   /* An encrypted disk re-keyed without copying its data opens under the
    * new key only. */
   ASSERT_EQ(VMEncryptor_SetVMCryptoState(cfg_.c_str(), 1, nullptr, true, nullptr, ringA_,
                                          nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   CryptoKey *keyA = nullptr, *keyB = nullptr;
   KeySafeUserRing *dataA = nullptr, *dataB = nullptr;
   DataFileKey(ringA_, &keyA, &dataA);
   ASSERT_EQ(VMEncryptor_ReencryptVM(cfg_.c_str(), nullptr, false, nullptr, ringA_, nullptr,
                                     nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   // Read through the same password ring as keyA, but after the re-encryption, so this is the new
   // key.
   DataFileKey(ringA_, &keyB, &dataB);
   EXPECT_EQ(Disk(dataB), "enc:" + data_);
   EXPECT_EQ(Disk(dataA), "");
   EXPECT_EQ(Nvram(keyB), kNvram);
   CryptoKey_Free(keyA);
   CryptoKey_Free(keyB);
   KeySafeUserRing_Destroy(dataA);
   KeySafeUserRing_Destroy(dataB);
}

TEST_F(VMEncryptorReencryptTest, ASnapshotsDiskChainStaysWhole)
{
   /* After a snapshot the VM runs on a child of the disk, which holds the
    * sectors written since. */
   int32_t uid = 0;
   ASSERT_EQ(Snapshot_Take(cfg_.c_str(), nullptr, nullptr, "one", "", 0, 0, nullptr, 0, nullptr,
                           nullptr, &uid, nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   ASSERT_TRUE(filetest::Exists(Path("disk-000001.tqdk")));
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("disk-000001.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   // Sector 1001 is the second sector of the range Disk reads, so in the child the bytes 512 to
   // 1023 of the expected text become 'L' and the rest still comes from the parent.
   std::string later(512, 'L');
   ASSERT_EQ(DiskLib_Write(h, 1001, 1, later.data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   std::string expected = "plain:" + data_.substr(0, 512) + later + data_.substr(1024);
   ASSERT_EQ(Disk(nullptr, "disk-000001.tqdk"), expected);

   ASSERT_EQ(VMEncryptor_SetVMCryptoState(cfg_.c_str(), 1, nullptr, true, nullptr, ringA_,
                                          nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   CryptoKey *keyA = nullptr, *keyB = nullptr;
   KeySafeUserRing *dataA = nullptr, *dataB = nullptr;
   DataFileKey(ringA_, &keyA, &dataA);
   // substr(6) drops the six characters of "plain:", leaving the data to be joined to the new
   // prefix.
   EXPECT_EQ(Disk(dataA, "disk-000001.tqdk"), "enc:" + expected.substr(6));
   ASSERT_EQ(VMEncryptor_ReencryptVM(cfg_.c_str(), nullptr, true, nullptr, ringA_, ringB_,
                                     nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   DataFileKey(ringB_, &keyB, &dataB);
   EXPECT_EQ(Disk(dataB, "disk-000001.tqdk"), "enc:" + expected.substr(6));
   // Neither link of the chain may still open under the old ring, the parent included.
   EXPECT_EQ(Disk(dataA, "disk-000001.tqdk"), "");
   EXPECT_EQ(Disk(dataA, "disk.tqdk"), "");
   ASSERT_EQ(VMEncryptor_SetVMCryptoState(cfg_.c_str(), 0, nullptr, true, ringB_, nullptr,
                                          nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(Disk(nullptr, "disk-000001.tqdk"), expected);
   // The parent lacks the sector written after the snapshot, which shows that the chain was
   // converted link by link and not merged.
   EXPECT_EQ(Disk(nullptr, "disk.tqdk"), "plain:" + data_);
   CryptoKey_Free(keyA);
   CryptoKey_Free(keyB);
   KeySafeUserRing_Destroy(dataA);
   KeySafeUserRing_Destroy(dataB);
}

}  // namespace
