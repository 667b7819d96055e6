// The follow callback of the host services' key-locator states, and the
// key-locator cache kept in a VM's subtree.
#include <gtest/gtest.h>

#include <string.h>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keyLocatorCache.h"
#include "vmdbschema/vmhsSchema.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

TEST(VmhsKeyLocatorCallback, AnswersByLocatorType)
{
   struct Case {
      const char *text;
      bool answer;
   } cases[] = {
      {"type=script;path=/bin/key", true},
      {"type=ldap;url=ldap://keys", false},
      {"type=passphrase;derivation=PBKDF2-HMAC-SHA-1;rounds=10;salt=AAAAAAAAAAAAAAAAAAAAAA==;"
       "cipher=AES-256",
       false},
      {"type=role;role=3", false},
      {"type=role;role=7", false},
      {"type=role;role=0", false},   // no configuration path to look beside
      {"type=fqid;keyServerId=s;keyId=k", false},
   };
   for (const Case &c : cases) {
      KeyLocator *locator = nullptr;
      ASSERT_EQ(KeyLocator_Import(c.text, strlen(c.text), &locator), 0) << c.text;
      uint8_t *data = nullptr;
      size_t length = 0;
      EXPECT_EQ(VMHSKeyLocatorCallback(nullptr, nullptr, locator, &data, &length, nullptr),
                c.answer)
         << c.text;
      EXPECT_EQ(data, nullptr) << c.text;
      EXPECT_EQ(length, 0u) << c.text;
      KeyLocator_Destroy(locator);
   }
}

TEST(VmhsKeyLocatorCache, LoadsWhatTheTreeHolds)
{
   VmdbDb *db = nullptr;
   ASSERT_EQ(VmdbDb_Alloc(&db), 0);
   ASSERT_EQ(VMHSDeclareSchema(db), 0);
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   const char *vmPath = "/vm/#0123456789abcdef/";
   // No such VM: the read's failure.
   KeyLocatorState *state = nullptr;
   EXPECT_EQ(VMHSLoadKeyLocatorState(ctx, vmPath, &state), VMDB_E_NOVALUE);
   EXPECT_EQ(state, nullptr);
   // Nothing published: an empty state.
   ASSERT_EQ(Vmdb_Set(ctx, "/vm/#0123456789abcdef/cfgPath", "/vms/a.tqx"), 0);
   ASSERT_EQ(VMHSLoadKeyLocatorState(ctx, vmPath, &state), 0);
   ASSERT_NE(state, nullptr);
   char *text = nullptr;
   size_t length = 0;
   ASSERT_EQ(KeyLocatorState_ExportCache(state, &text, &length), 0);
   EXPECT_STREQ(text, "size=0");
   free(text);
   KeyLocatorState_Destroy(state);
   // A malformed cache is refused and the current path kept.
   ASSERT_EQ(Vmdb_Set(ctx, "/vm/#0123456789abcdef/keyLocatorCache", "size=x"), 0);
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/host2/"), 0);
   EXPECT_EQ(VMHSLoadKeyLocatorState(ctx, vmPath, &state), VMDB_E_FAIL);
   EXPECT_EQ(state, nullptr);
   char current[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_GetCurrentPath(ctx, current), 0);
   EXPECT_STREQ(current, "/host2/");
   Vmdb_FreeCtx(ctx);
   VmdbDb_Release(db);
}

TEST(VmhsDiskKeys, FollowTheCryptoStateAndTheDataFileKey)
{
   VmdbDb *db = nullptr;
   ASSERT_EQ(VmdbDb_Alloc(&db), 0);
   ASSERT_EQ(VMHSDeclareSchema(db), 0);
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   const char *vmPath = "/vm/#0123456789abcdef/";
   ASSERT_EQ(Vmdb_Set(ctx, "/vm/#0123456789abcdef/cfgPath", "/vms/a.tqx"), 0);

   // No "cryptoState": no ring, both flags false.
   bool encrypted = true;
   bool hasKey = true;
   DiskLibKeyRing *diskRing = nullptr;
   CryptoKey *key = nullptr;
   KeySafeUserRing *userRing = nullptr;
   ASSERT_EQ(VMHSGetVMDiskKeys(ctx, vmPath, &encrypted, &hasKey, &diskRing, &key, &userRing), 0);
   EXPECT_FALSE(encrypted);
   EXPECT_FALSE(hasKey);
   EXPECT_EQ(diskRing, nullptr);
   EXPECT_EQ(key, nullptr);
   EXPECT_EQ(userRing, nullptr);

   // A plain VM with a data-file key: a disk ring over a ring holding it.
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-256", &cipher), CRYPTO_ERROR_SUCCESS);
   CryptoKey *made = nullptr;
   ASSERT_EQ(CryptoKey_Generate(cipher, &made), CRYPTO_ERROR_SUCCESS);
   char *text = nullptr;
   size_t length = 0;
   ASSERT_EQ(CryptoKey_Export(made, nullptr, &text, &length), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(Vmdb_Set(ctx, "/vm/#0123456789abcdef/tqx/cfgState/val/dataFileKey", text), 0);
   Crypto_FreeSecret(text, length);
   ASSERT_EQ(Vmdb_Set(ctx, "/vm/#0123456789abcdef/tqx/cfgState/val/cryptoState", "none"), 0);
   ASSERT_EQ(VMHSGetVMDiskKeys(ctx, vmPath, &encrypted, &hasKey, &diskRing, &key, &userRing), 0);
   EXPECT_FALSE(encrypted);
   EXPECT_TRUE(hasKey);
   ASSERT_NE(diskRing, nullptr);
   EXPECT_EQ(diskRing->userRing, userRing);
   ASSERT_NE(key, nullptr);
   DiskLibKeyRingFree(diskRing);
   KeySafeUserRing_Destroy(userRing);
   CryptoKey_Free(key);

   // Without parent keys the combined ring is the VM's own.
   KeySafeUserRing *parents = nullptr;
   KeySafeUserRing *combined = nullptr;
   ASSERT_EQ(VMHSGetDataFileRings(ctx, vmPath, &parents, &combined), 0);
   EXPECT_EQ(parents, nullptr);
   EXPECT_NE(combined, nullptr);
   KeySafeUserRing_Destroy(combined);

   // A key text that does not import is -1.
   ASSERT_EQ(Vmdb_Set(ctx, "/vm/#0123456789abcdef/tqx/cfgState/val/dataFileKey", "junk"), 0);
   EXPECT_EQ(VMHSGetDataFileKey(ctx, vmPath, &key, nullptr), VMDB_E_FAIL);
   EXPECT_EQ(key, nullptr);
   EXPECT_EQ(VMHSGetDataFileKey(ctx, vmPath, nullptr, nullptr), VMDB_E_FAIL);
   CryptoKey_Free(made);
   Vmdb_FreeCtx(ctx);
   VmdbDb_Release(db);
}

}  // namespace
