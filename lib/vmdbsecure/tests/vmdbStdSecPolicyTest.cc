/*
 * The standard security policy: rules from a policy file into the tree,
 * the access they give, reloads when the tree changes, and the cached
 * group ids that every change invalidates.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "log/tests/logCapture.h"
#include "vmdb/vmdb.h"
#include "vmdbsecure/vmdbStdSecPolicy.h"

namespace {

// Asks a standard security policy for access decisions and compares them with what its rules
// should give. DeclareTree builds the nodes the policy reads, the fixture puts one sub-policy
// "/access/" with the mount "/" onto a fresh database, and the tests change the rules through the
// administrator's context and ask again. Questions go either straight to the policy through Check,
// or through a client context for "bob", whose calls the database has checked by the installed
// policy. The order in SetUp and TearDown matters, because the test and the database each hold a
// reference to the same policy.
int DeclareTree(VmdbDb *db)
{
   static const char *access[] = {"R", "W", "N", nullptr};
   VmdbDeclCtx c;
   memset(&c, 0, sizeof c);
   strcpy(c.path, "/");
   c.db = db;
   c.flags[0] = 1;
   const char *f = "secTest";
   auto N = [&](const char *name, uintptr_t type, const char *dflt = nullptr) {
      VmdbDecl_Node(&c, name, type, dflt, f, 1);
   };
   auto Push = [&]() { VmdbDecl_Push(&c, f, 2); };
   auto Pop = [&]() { VmdbDecl_Pop(&c, f, 3); };
   N("access", VMDB_KIND_NODE);
   Push();
   N("secgroups", VMDB_KIND_NODE);
   Push();
   N("#", VMDB_KIND_NODE);
   Push();
   N("rule", VMDB_KIND_STRING);
   N("group", VMDB_KIND_STRING);
   Pop();
   Pop();
   N("rules", VMDB_KIND_NODE);
   Push();
   N("#", VMDB_KIND_NODE);
   Push();
   N("#", VMDB_KIND_NODE);
   Push();
   N("group", VMDB_KIND_STRING);
   N("access", reinterpret_cast<uintptr_t>(access), "N");
   Pop();
   N("group", VMDB_KIND_STRING);
   Pop();
   Pop();
   Pop();
   for (const char *top : {"vm", "host2"}) {
      N(top, VMDB_KIND_NODE);
      Push();
      N("#", VMDB_KIND_NODE);
      Push();
      N("name", VMDB_KIND_STRING);
      Pop();
      Pop();
   }
   return c.status;
}

class StdSecPolicyTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      ASSERT_EQ(DeclareTree(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &admin_), 0);
      policy_ = VmdbStdSecPolicy_Create(db_, "/");
      ASSERT_NE(policy_, nullptr);
      ops_ = VmdbStdSecPolicy_Ops(policy_);
      // A new policy has no references. This one is the test's own and is given back in TearDown;
      // without it that release would drop the database's reference.
      VmdbSPAddRef(ops_);
      ASSERT_EQ(VmdbStdSecPolicy_AddSubPolicy(policy_, "/access/"), 0);
      ASSERT_EQ(VmdbStdSecPolicy_AddSubPolicy(policy_, "/access/"), 0);   // once
      ASSERT_EQ(VmdbStdSecPolicy_AddMount(policy_, "/access/", "/", "/"), 0);
      // Installed last, because a check that finds no mount for its path fails with
      // VMDB_E_NOTFOUND.
      ASSERT_EQ(VmdbDb_SetSecPolicy(db_, ops_), 0);
   }
   void TearDown() override
   {
      VmdbSPRelease(ops_);   // the database keeps its own
      Vmdb_FreeCtx(admin_);
      VmdbDb_Release(db_);   // frees the policy too (ASan sees a leak or a double free)
   }

   /* The file parsed into "/access/" in one transaction. */
   void Parse(const std::string &text)
   {
      // The stream is opened for reading only, so the constant text is not written through the
      // cast.
      FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(Vmdb_BeginTransaction(admin_), 0);
      // The parser returns 0 even when the tree refuses a line, so this does not show that the
      // rules arrived; the access checks after it do.
      EXPECT_EQ(VmdbStdSecPolicyFile_ParseSecPolicyFile(admin_, f, "/access/"), 0);
      ASSERT_EQ(Vmdb_EndTransaction(admin_, true), 0);
      fclose(f);
   }

   // Asks as the database does, with the policy's lock held around the call. The check takes the
   // same lock again inside, which works because it is recursive. The caches are optional, and a
   // null one is neither read nor filled.
   int Check(const char *user, const char *path, int access, uint64_t *u = nullptr,
             uint64_t *p = nullptr)
   {
      VmdbSPLock(ops_, 1);
      int ret = VmdbSPGetSecAccess(ops_, user, path, access, nullptr, u, p);
      VmdbSPLock(ops_, 0);
      return ret;
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *admin_ = nullptr;
   VmdbStdSecPolicy *policy_ = nullptr;
   VmdbSecPolicy *ops_ = nullptr;
};

// Two path groups overlap on purpose: "vms" covers every element and "named" just "#a", so the
// order of the path rules shows. The allow lines also vary in form: a space or a comma between the
// groups, no access word, and "RW".
const char kFile[] =
   "# groups, then the access cells\n"
   "admins = \"admin\"\n"
   "users = bob\n"
   "vms = \"/vm/#/\"\n"
   "named = \"/vm/#a/\"\n"
   "allow = \"users vms R\"\n"
   "allow = \"users,named W\"\n"
   "allow = \"admins vms W\"\n"
   "allow = \"users admins\"\n"
   "allow = \"admins named RW\"\n";

// With no groups loaded the table has one cell, default user group on default path group. A group
// has full rights on itself, so any user may write and unset anywhere under the mount.
TEST_F(StdSecPolicyTest, WithoutRulesEveryoneSharesTheDefaultGroup)
{
   EXPECT_EQ(Check("anyone", "/vm/#a/name/", VMDB_ACCESS_WRITE), 0);
   EXPECT_EQ(Check("anyone", "/host2/#h/", VMDB_ACCESS_UNSET), 0);
   VmdbCtx *bob = nullptr;
   ASSERT_EQ(Vmdb_AllocCtxEx(db_, 0, "bob", &bob), 0);
   EXPECT_EQ(Vmdb_Set(bob, "/vm/#a/name", "mine"), 0);
   Vmdb_FreeCtx(bob);
}

TEST_F(StdSecPolicyTest, GroupsAndRulesFromThePolicyFile)
{
   // Sorted by name the groups are admins 0, named 1, users 2, vms 3 and the default 4, which
   // makes a table of 5 by 5. "users vms R" sets cell 2 * 5 + 3 = 13 to read, hence bob may read
   // "/vm/#b/name/" but not write it.
   Parse(kFile);
   struct Case {
      const char *user;
      const char *path;
      int access;
      int expect;
   } cases[] = {
      {"bob", "/vm/#b/name/", VMDB_ACCESS_READ, 0},                 // users/vms R
      {"bob", "/vm/#b/name/", VMDB_ACCESS_WRITE, VMDB_E_ACCESS},
      {"bob", "/vm/#b/", VMDB_ACCESS_UNSET, VMDB_E_ACCESS},
      {"bob", "/vm/#a/name/", VMDB_ACCESS_WRITE, 0},                // the named one first
      {"admin", "/vm/#b/name/", VMDB_ACCESS_UNSET, 0},
      {"admin", "/vm/#a/name/", VMDB_ACCESS_READ, VMDB_E_ACCESS},   // "RW" is no access
      {"administrator", "/vm/#b/name/", VMDB_ACCESS_READ, 0},       // default group: read
      {"administrator", "/vm/#b/name/", VMDB_ACCESS_WRITE, VMDB_E_ACCESS},
      {"bob", "/host2/#h/name/", VMDB_ACCESS_READ, 0},              // default path group
      {"bob", "/host2/#h/name/", VMDB_ACCESS_WRITE, VMDB_E_ACCESS},
      {"zed", "/host2/#h/name/", VMDB_ACCESS_WRITE, 0},             // default on default
      {"bob", "/vm/", VMDB_ACCESS_WRITE, VMDB_E_ACCESS},            // not below "#/"
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Check(c.user, c.path, c.access), c.expect) << c.user << " " << c.path;
   }
   // Through a client context; each denial one warning and one system-log line.
   logtest::Capture capture("secpolicy");
   // The table above has already logged this same denial for bob, so pending lines go before the
   // capture is attached; the count below expects exactly one.
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&capture.base));
   VmdbCtx *bob = nullptr;
   ASSERT_EQ(Vmdb_AllocCtxEx(db_, 0, "bob", &bob), 0);
   EXPECT_EQ(Vmdb_Set(bob, "/vm/#b/name", "mine"), VMDB_E_ACCESS);
   EXPECT_EQ(Vmdb_Set(bob, "/vm/#a/name", "mine"), 0);
   char buf[64];
   EXPECT_EQ(Vmdb_Get(bob, "/vm/#a/name", buf, sizeof buf), 0);
   Vmdb_FreeCtx(bob);
   int denials = 0;
   for (const logtest::Line &l : capture.Lines()) {
      // This text is put together in Report, so a change of wording there has to be made here too.
      denials += l.text.find("VmdbSPGetSecAccess: VMDB: denied (write) user=bob "
                             "path=/vm/#b/name/") != std::string::npos;
   }
   EXPECT_EQ(denials, 1);
}

TEST_F(StdSecPolicyTest, TreeChangesReloadAndInvalidateCaches)
{
   Parse(kFile);
   uint64_t u = 0;
   uint64_t p = 0;
   // A denial fills the caches as well, which gives the test real pairs to compare after the
   // reload.
   EXPECT_EQ(Check("bob", "/vm/#b/name/", VMDB_ACCESS_WRITE, &u, &p), VMDB_E_ACCESS);
   uint64_t oldU = u;
   uint64_t oldP = p;
   ASSERT_EQ(Vmdb_Set(admin_, "/access/rules/#users/#vms/access", "W"), 0);
   EXPECT_EQ(Check("bob", "/vm/#b/name/", VMDB_ACCESS_WRITE, &u, &p), 0);
   EXPECT_NE(p, oldP);
   EXPECT_NE(u, oldU);
   // A cache from before the reload is ignored.
   EXPECT_EQ(Check("bob", "/vm/#b/name/", VMDB_ACCESS_WRITE, &oldU, &oldP), 0);

   EXPECT_EQ(VmdbStdSecPolicy_AddMount(policy_, "/access/", "/", "/"), VMDB_E_NOMEM);
   EXPECT_EQ(VmdbStdSecPolicy_AddMount(policy_, "/elsewhere/", "/x/", "/"), VMDB_E_NOTFOUND);
   EXPECT_EQ(VmdbStdSecPolicy_RemoveMount(policy_, "/access/", "/x/"), VMDB_E_NOTFOUND);
   u = p = 0;
   EXPECT_EQ(Check("bob", "/vm/#b/name/", VMDB_ACCESS_READ, &u, &p), 0);
   ASSERT_EQ(VmdbStdSecPolicy_RemoveMount(policy_, "/access/", "/"), 0);
   // The caches filled two calls earlier must not help here: a pair still accepted would skip the
   // mount lookup and grant the read. Removing the mount raises the id base, so the pair is
   // refused.
   EXPECT_EQ(Check("bob", "/vm/#b/name/", VMDB_ACCESS_READ, &u, &p), VMDB_E_NOTFOUND);
   // Mounted again under another prefix, translated to the rules' paths.
   ASSERT_EQ(VmdbStdSecPolicy_AddMount(policy_, "/access/", "/mirror/", "/vm/"), 0);
   // "/mirror/" is replaced by "/vm/", so the rules see "/vm/#b/name/", where users now have "W".
   EXPECT_EQ(Check("bob", "/mirror/#b/name/", VMDB_ACCESS_WRITE), 0);
   EXPECT_EQ(Check("bob", "/vm/#b/name/", VMDB_ACCESS_READ), VMDB_E_NOTFOUND);
   EXPECT_EQ(VmdbStdSecPolicy_RemoveSubPolicy(policy_, "/nothere/"), VMDB_E_NOTFOUND);
   ASSERT_EQ(VmdbStdSecPolicy_RemoveSubPolicy(policy_, "/access/"), 0);
   // Removing the sub-policy took the "/mirror/" mount with it, so no path finds a mount any more.
   EXPECT_EQ(Check("bob", "/vm/#b/name/", VMDB_ACCESS_READ, &u, &p), VMDB_E_NOTFOUND);
   EXPECT_EQ(VmdbStdSecPolicy_AddSubPolicy(policy_, nullptr), -9);
   EXPECT_EQ(VmdbStdSecPolicy_AddSubPolicy(nullptr, "/access/"), VMDB_E_INVALIDARG);
}

}  // namespace
