/*
 * VMEncryptor helpers: the code table, data-file keys kept in the encrypted
 * part of a configuration, ancestor rings, the crypto state, checking a
 * password against a VM, and changing it.
 */
#include <string.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/testFiles.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "vmencryptor/vmencryptor.h"

namespace {

// The ring holds a single passphrase locator and belongs to the caller, who must destroy it. A
// failed step is recorded with EXPECT and the ring is returned all the same, since ASSERT cannot
// be used in a function that returns a value.
KeySafeUserRing *PasswordRing(const char *password)
{
   KeySafeUserRing *ring = NULL;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, password, "AES-256", NULL),
             KEYSAFE_ERROR_SUCCESS);
   return ring;
}

// Copies the raw key into a string so that two keys can be compared by value and put in a set. The
// length is passed on explicitly because key bytes may contain zeros.
std::string KeyBytes(CryptoKey *key)
{
   const uint8_t *bytes = NULL;
   size_t length = 0;
   CryptoKey_GetKeyData(key, &bytes, &length);
   return std::string(reinterpret_cast<const char *>(bytes), length);
}

// The fixture owns ring_, the ring for the first password, from SetUp to TearDown. Tests lend it
// to calls and must not destroy it. Nothing exists at path_ until a test writes it.
class VMEncryptorTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      // The base set-up has to run before Path() is asked for a name in the temporary directory.
      filetest::TempDirTest::SetUp();
      ring_ = PasswordRing("old secret");
      path_ = Path("vm.tqx");
   }
   void TearDown() override
   {
      KeySafeUserRing_Destroy(ring_);
      filetest::TempDirTest::TearDown();
   }

   /* An encrypted configuration, unlocked, with a data-file key stored. */
   Dictionary *NewEncryptedConfig(CryptoKey **dataFileKey)
   {
      // Rekey comes before the key is stored, because VMEncryptor_StoreDataFileKey refuses a
      // dictionary that is not encrypted. Both the returned dictionary and *dataFileKey pass to
      // the caller, and nothing is written to disk here.
      Dictionary *config = Dictionary_Create();
      EXPECT_TRUE(Dictionary_Rekey(config, ring_));
      Dictionary_SetStringPlain(config, "my vm", "displayName");
      KeySafeUserRing *ring = NULL;
      EXPECT_EQ(VMEncryptor_CreateDataFileKey(NULL, dataFileKey, &ring), VMENCRYPTOR_SUCCESS);
      // The ring is of no use here, but VMEncryptor_CreateDataFileKey requires a place for it and
      // hands over ownership, so it is destroyed at once.
      KeySafeUserRing_Destroy(ring);
      EXPECT_EQ(VMEncryptor_StoreDataFileKey(config, VMENCRYPTOR_DATA_FILE_KEY, *dataFileKey),
                VMENCRYPTOR_SUCCESS);
      EXPECT_EQ(VMEncryptor_SetCryptoState(config, VMENCRYPTOR_CRYPTO_STATE_ENCRYPTED),
                VMENCRYPTOR_SUCCESS);
      return config;
   }

   // Reads path_ back into a fresh dictionary, so a test must have written the file first. A
   // failed unlock is only recorded, and the caller frees the dictionary either way.
   Dictionary *Reload(KeySafeUserRing *ring)
   {
      Dictionary *config = Dictionary_Create();
      EXPECT_TRUE(Dictionary_LoadAndUnlock(config, path_.c_str(), NULL, ring, NULL));
      return config;
   }

   KeySafeUserRing *ring_ = NULL;
   std::string path_;
};

TEST(VMEncryptorCodes, MessageIdsAndTexts)
{
   std::set<std::string> ids;
   for (int code = 0; code < VMENCRYPTOR_ERROR_COUNT; code++) {
      std::string msg = VMEncryptor_MsgError(code);
      // A search backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      ASSERT_EQ(msg.rfind("@&!*@*@(msg.vmencryptor.error-", 0), 0u) << code;
      // The id is what stands before the first closing bracket, and the text is what follows it.
      // Two codes that share an id collapse into one set entry, and the size check after the loop
      // then fails.
      ids.insert(msg.substr(0, msg.find(')')));
      EXPECT_EQ(std::string(VMEncryptor_Err2String(code)), msg.substr(msg.find(')') + 1));
   }
   EXPECT_EQ(ids.size(), (size_t)VMENCRYPTOR_ERROR_COUNT);
   // Ties numbers to names, so that renumbering a row of the table fails here even when its ids
   // stay unique.
   struct {
      int code;
      const char *name;
   } named[] = {{0, "SUCCESS"},       {1, "NOMEM"},        {3, "DICTIONARY"},
                {5, "KEYSAFE"},       {6, "FILEIO"},       {9, "BAD_PARAMETER"},
                {10, "CRYPTO"},       {11, "DISKLIB"},     {13, "CANCELLED"},
                {18, "UNLOCK_FAILED"}, {19, "SNAPSHOTLIB"}, {20, "HASCLONE"},
                {21, "DISKSPACE"},    {23, "FILE_LOCKED"}, {24, "NEEDSREPAIR"}};
   for (auto &n : named) {
      EXPECT_EQ(std::string(VMEncryptor_MsgError(n.code))
                   .rfind(std::string("@&!*@*@(msg.vmencryptor.error-") + n.name + ")", 0),
                0u)
         << n.code;
   }
   // 25 and -1 both lie outside the table and must reach the same fallback text.
   EXPECT_STREQ(VMEncryptor_MsgError(25),
                "@&!*@*@(msg.vmencryptor.error-INVALID)Invalid VM encryptor error");
   EXPECT_STREQ(VMEncryptor_MsgError(-1), VMEncryptor_MsgError(25));
}

TEST(VMEncryptorNames, DiskFilesAndStates)
{
   EXPECT_TRUE(VMEncryptor_IsDiskFile("disk.tqdk"));
   // Only the ending counts, so a name made of nothing but the suffix is still a disk file.
   EXPECT_TRUE(VMEncryptor_IsDiskFile("/a/b/.tqdk"));
   EXPECT_FALSE(VMEncryptor_IsDiskFile("disk.tqdk.lck"));
   EXPECT_FALSE(VMEncryptor_IsDiskFile("vm.tqx"));
   // Four characters are fewer than the five of the suffix, so the length check turns this down
   // before any comparison.
   EXPECT_FALSE(VMEncryptor_IsDiskFile("tqdk"));
   EXPECT_FALSE(VMEncryptor_IsDiskFile(NULL));
   EXPECT_TRUE(VMEncryptor_IsEncryptedState("encrypted"));
   EXPECT_FALSE(VMEncryptor_IsEncryptedState("none"));
   EXPECT_FALSE(VMEncryptor_IsEncryptedState(NULL));

   Dictionary *config = Dictionary_Create();
   // A missing entry reads as not encrypted, whereas a NULL dictionary, tested at the end, reads
   // as unknown.
   EXPECT_EQ(VMEncryptor_GetCryptoState(config), VMENCRYPTOR_CRYPTO_STATE_NONE);
   EXPECT_EQ(VMEncryptor_SetCryptoState(config, 1), VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(VMEncryptor_GetCryptoState(config), VMENCRYPTOR_CRYPTO_STATE_ENCRYPTED);
   EXPECT_STREQ(Dictionary_GetAsStringEncrypted(config, "cryptoState"), "encrypted");
   EXPECT_EQ(VMEncryptor_SetCryptoState(config, 0), VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(VMEncryptor_GetCryptoState(config), VMENCRYPTOR_CRYPTO_STATE_NONE);
   // Unknown can be read but not set: the setter takes 0 and 1 only.
   EXPECT_EQ(VMEncryptor_SetCryptoState(config, 2), VMENCRYPTOR_BAD_PARAMETER);
   // Goes round the setter to plant a value it would never write, which the getter must report as
   // unknown rather than as either valid state.
   Dictionary_SetStringEncrypted(config, "half", "cryptoState");
   EXPECT_EQ(VMEncryptor_GetCryptoState(config), VMENCRYPTOR_CRYPTO_STATE_UNKNOWN);
   Dictionary_Free(config);
   EXPECT_EQ(VMEncryptor_GetCryptoState(NULL), VMENCRYPTOR_CRYPTO_STATE_UNKNOWN);

}

TEST_F(VMEncryptorTest, DiskSizeFromTheDiskLibrary)
{
   // The flat file is 40 sectors of 512 bytes, 20480 in all, to agree with the extent of 40 in the
   // descriptor below.
   filetest::WriteAll(Path("disk-flat.tqdk"), std::string(40 * 512, '\0'));
   filetest::WriteAll(Path("disk.tqdk"),
                      "# Disk DescriptorFile\nversion=1\nCID=00000001\nparentCID=ffffffff\n"
                      "createType=\"monolithicFlat\"\n\n# Extent description\n"
                      "RW 40 FLAT \"disk-flat.tqdk\" 0\n\n# The Disk Data Base \n#DDB\n\n"
                      "ddb.encoding = \"UTF-8\"\n");
   // The 7 is neither the right size nor zero, so the checks show that the call really wrote the
   // value.
   uint64_t size = 7;
   EXPECT_EQ(VMEncryptor_GetDiskInfo(Path("disk.tqdk").c_str(), NULL, NULL, NULL, NULL, NULL,
                                     &size),
             VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(size, 40u * 512);
   // Set again so that the failing call has to clear it: the size is zeroed before the disk is
   // opened.
   size = 7;
   EXPECT_EQ(VMEncryptor_GetDiskInfo(Path("missing.tqdk").c_str(), NULL, NULL, NULL, NULL,
                                     NULL, &size),
             VMENCRYPTOR_DISKLIB);
   EXPECT_EQ(size, 0u);
}

TEST_F(VMEncryptorTest, DataFileKeysStoredImportedRemoved)
{
   CryptoKey *key = NULL;
   Dictionary *config = NewEncryptedConfig(&key);
   // No cipher was named when this key was made, so this checks the default.
   EXPECT_STREQ(CryptoCipher_GetName(CryptoKey_GetCipher(key)), "XTS-AES-256");
   CryptoKey *second = NULL;
   KeySafeUserRing *secondRing = NULL;
   ASSERT_EQ(VMEncryptor_CreateDataFileKey("AES-256", &second, &secondRing),
             VMENCRYPTOR_SUCCESS);
   // A new key comes with a ring that holds just that key.
   EXPECT_EQ(KeySafeUserRing_GetNumLocators(secondRing), 1u);
   EXPECT_EQ(VMEncryptor_StoreDataFileKey(config, VMENCRYPTOR_OLD_NEW_DATA_FILE_KEY, second),
             VMENCRYPTOR_SUCCESS);
   ASSERT_TRUE(Dictionary_Write(config, path_.c_str()));
   Dictionary_Free(config);

   /* Neither key is in the file in clear. */
   std::string file = filetest::ReadAll(path_);
   // The entry names are sealed along with their values, so neither the name nor the start of the
   // key text may show up.
   EXPECT_EQ(file.find("dataFileKey"), std::string::npos);
   EXPECT_EQ(file.find("type=key"), std::string::npos);
   // The plain entry must be readable, which shows that the two searches above looked at a file
   // with real content.
   EXPECT_NE(file.find("my vm"), std::string::npos);

   config = Reload(ring_);
   CryptoKey *back = NULL;
   KeySafeUserRing *backRing = NULL;
   EXPECT_EQ(VMEncryptor_ImportDataFileKey(config, VMENCRYPTOR_DATA_FILE_KEY, &back, &backRing),
             VMENCRYPTOR_SUCCESS);
   ASSERT_NE(back, nullptr);
   EXPECT_EQ(KeyBytes(back), KeyBytes(key));
   // The key taken out of the ring is an object of its own and is freed separately from back.
   CryptoKey *fromRing = NULL;
   EXPECT_EQ(KeySafeUserRing_GetKey(backRing, 0, &fromRing), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(KeyBytes(fromRing), KeyBytes(key));
   CryptoKey_Free(fromRing);
   CryptoKey_Free(back);
   KeySafeUserRing_Destroy(backRing);
   // Passing no ring is allowed, and then only the key is given.
   EXPECT_EQ(VMEncryptor_ImportDataFileKey(config, VMENCRYPTOR_OLD_NEW_DATA_FILE_KEY, &back,
                                           NULL),
             VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(KeyBytes(back), KeyBytes(second));
   CryptoKey_Free(back);
   EXPECT_EQ(VMEncryptor_GetCryptoState(config), VMENCRYPTOR_CRYPTO_STATE_ENCRYPTED);

   /* Removed: absent again, which is no error. */
   EXPECT_EQ(VMEncryptor_StoreDataFileKey(config, VMENCRYPTOR_OLD_NEW_DATA_FILE_KEY, NULL),
             VMENCRYPTOR_SUCCESS);
   // Live pointers are put in so that the checks show both outputs being cleared. Nothing leaks:
   // back and backRing were released above, and second and secondRing still own these objects.
   back = second;
   backRing = secondRing;
   EXPECT_EQ(VMEncryptor_ImportDataFileKey(config, VMENCRYPTOR_OLD_NEW_DATA_FILE_KEY, &back,
                                           &backRing),
             VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(back, nullptr);
   EXPECT_EQ(backRing, nullptr);
   /* A damaged key text. */
   Dictionary_SetStringEncrypted(config, "type=key;cipher=AES-256;key=AAAA", "dataFileKey");
   // Four characters cannot hold the 32 bytes of an AES-256 key, so the import fails. It leaves
   // back NULL, and there is nothing to free.
   EXPECT_EQ(VMEncryptor_ImportDataFileKey(config, VMENCRYPTOR_DATA_FILE_KEY, &back, NULL),
             VMENCRYPTOR_CRYPTO);
   // 5 names neither key entry, so it is refused before the key is looked at.
   EXPECT_EQ(VMEncryptor_StoreDataFileKey(config, 5, key), VMENCRYPTOR_BAD_PARAMETER);
   Dictionary_Free(config);

   /* A plain configuration never takes a key: it would be written in clear. */
   Dictionary *plain = Dictionary_Create();
   EXPECT_EQ(VMEncryptor_StoreDataFileKey(plain, VMENCRYPTOR_DATA_FILE_KEY, key),
             VMENCRYPTOR_BAD_PARAMETER);
   // The refusal must come before anything is set, not merely be reported afterwards.
   EXPECT_FALSE(Dictionary_IsDefined(plain, "dataFileKey"));
   Dictionary_Free(plain);

   CryptoKey_Free(key);
   CryptoKey_Free(second);
   KeySafeUserRing_Destroy(secondRing);
}

TEST_F(VMEncryptorTest, AncestorAndAllRings)
{
   Dictionary *config = Dictionary_Create();
   // These values are not real rings. They are never followed and only show that the call sets
   // both outputs to NULL when the configuration holds no keys.
   KeySafeUserRing *ancestors = (KeySafeUserRing *)1, *all = (KeySafeUserRing *)1;
   EXPECT_EQ(VMEncryptor_GetAllDataFileRings(config, &ancestors, &all), VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(ancestors, nullptr);
   EXPECT_EQ(all, nullptr);
   Dictionary_Free(config);

   CryptoKey *key = NULL;
   config = NewEncryptedConfig(&key);
   /* Two ancestor keys, kept as a ring text. */
   KeySafeUserRing *parents = NULL;
   ASSERT_EQ(KeySafeUserRing_Create(&parents), KEYSAFE_ERROR_SUCCESS);
   CryptoKey *p[2];
   KeySafeUserRing *scratch = NULL;
   // Each pass makes one key and adds it to parents. The ring that comes with the key is dropped,
   // while the key stays in p for the comparison further down and is freed at the end.
   for (auto &k : p) {
      ASSERT_EQ(VMEncryptor_CreateDataFileKey(NULL, &k, &scratch), VMENCRYPTOR_SUCCESS);
      KeySafeUserRing_Destroy(scratch);
      ASSERT_EQ(KeySafeUserRing_AddKey(parents, k), KEYSAFE_ERROR_SUCCESS);
   }
   char *text = NULL;
   size_t length = 0;
   ASSERT_EQ(KeySafeUserRing_Export(parents, 0, &text, &length), KEYSAFE_ERROR_SUCCESS);
   // The ring text is put straight into the entry that VMEncryptor_GetAllDataFileRings reads, in
   // the encrypted part.
   Dictionary_SetStringEncrypted(config, text, "ancestorDataFileKeys");
   Crypto_FreeSecret(text, length);
   KeySafeUserRing_Destroy(parents);

   EXPECT_EQ(VMEncryptor_GetAllDataFileRings(config, &ancestors, &all), VMENCRYPTOR_SUCCESS);
   ASSERT_NE(ancestors, nullptr);
   ASSERT_NE(all, nullptr);
   EXPECT_EQ(KeySafeUserRing_GetNumLocators(ancestors), 2u);
   // One data-file key plus two ancestors makes three. The second key entry was never stored and
   // adds nothing.
   EXPECT_EQ(KeySafeUserRing_GetNumLocators(all), 3u);
   std::set<std::string> keys;
   for (uint32_t i = 0; i < 3; i++) {
      CryptoKey *k = NULL;
      ASSERT_EQ(KeySafeUserRing_GetKey(all, i, &k), KEYSAFE_ERROR_SUCCESS);
      keys.insert(KeyBytes(k));
      CryptoKey_Free(k);
   }
   // Comparing sets leaves the order of the locators open, yet a repeated or missing key would
   // still make them differ.
   EXPECT_EQ(keys, (std::set<std::string>{KeyBytes(key), KeyBytes(p[0]), KeyBytes(p[1])}));
   KeySafeUserRing_Destroy(ancestors);
   KeySafeUserRing_Destroy(all);

   Dictionary_SetStringEncrypted(config, "not a ring", "ancestorDataFileKeys");
   // Both variables still hold the rings destroyed above, so the call must overwrite them without
   // reading them. A bad ancestor text fails the whole call, although the data-file key itself is
   // good.
   EXPECT_EQ(VMEncryptor_GetAllDataFileRings(config, &ancestors, &all), VMENCRYPTOR_KEYSAFE);
   EXPECT_EQ(ancestors, nullptr);
   EXPECT_EQ(all, nullptr);
   Dictionary_Free(config);
   CryptoKey_Free(key);
   CryptoKey_Free(p[0]);
   CryptoKey_Free(p[1]);
}

TEST_F(VMEncryptorTest, ValidateAndChangePassword)
{
   CryptoKey *key = NULL;
   Dictionary *config = NewEncryptedConfig(&key);
   ASSERT_TRUE(Dictionary_Write(config, path_.c_str()));
   Dictionary_Free(config);

   KeySafeUserRing *wrong = PasswordRing("guess");
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(path_.c_str(), ring_, NULL),
             VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(path_.c_str(), wrong, NULL),
             VMENCRYPTOR_BAD_PASSWORD);
   // A file that cannot be loaded is told apart from a password that does not fit.
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Path("absent.tqx").c_str(), ring_, NULL),
             VMENCRYPTOR_DICTIONARY);

   /* A wrong old password changes nothing. */
   std::string before = filetest::ReadAll(path_);
   // The same wrong ring gives BAD_PASSWORD when validating but UNLOCK_FAILED here.
   EXPECT_EQ(VMEncryptor_ChangeDictPassword(path_.c_str(), NULL, wrong, "new secret", NULL),
             VMENCRYPTOR_UNLOCK_FAILED);
   EXPECT_EQ(filetest::ReadAll(path_), before);

   EXPECT_EQ(VMEncryptor_ChangeDictPassword(path_.c_str(), NULL, ring_, "new secret", NULL),
             VMENCRYPTOR_SUCCESS);
   KeySafeUserRing *newRing = PasswordRing("new secret");
   // The old passphrase must be replaced, not joined by the new one, so ring_ no longer opens the
   // file.
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(path_.c_str(), ring_, NULL),
             VMENCRYPTOR_BAD_PASSWORD);
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(path_.c_str(), newRing, NULL),
             VMENCRYPTOR_SUCCESS);
   // No side file may be left next to the configuration after a successful write.
   EXPECT_FALSE(filetest::Exists(path_ + "~"));

   /* Everything else came through. */
   config = Reload(newRing);
   // Changing the password swaps the passphrase locators only, so the data-file key must come back
   // byte for byte.
   CryptoKey *back = NULL;
   EXPECT_EQ(VMEncryptor_ImportDataFileKey(config, VMENCRYPTOR_DATA_FILE_KEY, &back, NULL),
             VMENCRYPTOR_SUCCESS);
   ASSERT_NE(back, nullptr);
   EXPECT_EQ(KeyBytes(back), KeyBytes(key));
   EXPECT_STREQ(Dictionary_GetAsStringPlain(config, "displayName"), "my vm");
   Dictionary_Free(config);
   CryptoKey_Free(back);

   /* A plain configuration has no password to change. */
   Dictionary *plain = Dictionary_Create();
   Dictionary_SetString(plain, "x", "displayName");
   ASSERT_TRUE(Dictionary_Write(plain, Path("plain.tqx").c_str()));
   Dictionary_Free(plain);
   // The check for encryption comes before the unlock, so neither the ring nor the new password
   // plays a part in this result.
   EXPECT_EQ(VMEncryptor_ChangeDictPassword(Path("plain.tqx").c_str(), NULL, ring_, "p", NULL),
             VMENCRYPTOR_BAD_PARAMETER);

   KeySafeUserRing_Destroy(wrong);
   KeySafeUserRing_Destroy(newRing);
   CryptoKey_Free(key);
}

}  // namespace
