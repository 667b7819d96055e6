// The follow callback of the host services' key-locator states, and the
// key-locator cache kept in a VM's subtree.
#include <gtest/gtest.h>

#include <string.h>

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

}  // namespace
