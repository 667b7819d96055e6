/*
 * The security policy hooks: installed once, asked under its own lock
 * before the database lock, for every read, write and unset of a context
 * with an identity.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "log/tests/logCapture.h"
#include "vmdb/tests/vmdbTestUtil.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbInt.h"

namespace {

/* Refuses "bob" everything under "/vm/#a/name/" and unsets under
 * "/vm/#a/"; refuses "carol" writes anywhere. */
struct TestPolicy {
   VmdbSecPolicy ops;
   VmdbDb *db = nullptr;
   std::recursive_mutex mu;
   int refs = 0;
   int depth = 0;
   bool takenUnderDbLock = false;
   std::vector<std::string> asked;

   // The hooks get only a pointer to ops, and the cast turns it into the whole policy. This works
   // only while ops is the first member, so a field put in front of it would break every hook.
   static TestPolicy *Of(VmdbSecPolicy *p) { return reinterpret_cast<TestPolicy *>(p); }
   TestPolicy()
   {
      ops.AddRef = [](VmdbSecPolicy *p) { Of(p)->refs++; };
      ops.Release = [](VmdbSecPolicy *p) { Of(p)->refs--; };
      // The take flag selects both halves of the pairing. The policy lock has to come before the
      // database lock, so the check for a held database lock runs before blocking on the mutex.
      ops.Lock = [](VmdbSecPolicy *p, int take) {
         TestPolicy *t = Of(p);
         if (take) {
            // A policy that was never given a database, such as the second one in the install
            // test, has a null pointer here and skips the check.
            if (t->db != nullptr && MXUser_IsCurThreadHoldingRecLock(t->db->lock)) {
               t->takenUnderDbLock = true;
            }
            t->mu.lock();
            // The counter changes only while the mutex is held: raised after locking, lowered
            // before unlocking.
            t->depth++;
         } else {
            t->depth--;
            t->mu.unlock();
         }
      };
      ops.GetSecAccess = [](VmdbSecPolicy *p, const char *user, const char *path, int access,
                            void *, uint64_t *, uint64_t *) {
         TestPolicy *t = Of(p);
         // A question asked outside a Lock pair would find the depth at 0 and fail the test.
         EXPECT_GT(t->depth, 0);
         // Recorded before any decision, so refused requests count as asked too.
         t->asked.push_back(std::string(user) + " " + std::to_string(access) + " " + path);
         std::string u = user;
         std::string at = path;
         // Searching backwards from position 0 can match only at the start, which makes this a
         // prefix test. The path "/vm/#a/name/" itself matches.
         if (u == "bob" && at.rfind("/vm/#a/name/", 0) == 0) {
            return VMDB_E_ACCESS;
         }
         // Bob may read and set "/vm/#a/count/" but not unset it, because this wider prefix
         // applies to unsets alone.
         if (u == "bob" && access == VMDB_ACCESS_UNSET && at.rfind("/vm/#a/", 0) == 0) {
            return VMDB_E_ACCESS;
         }
         if (u == "carol" && access != VMDB_ACCESS_READ) {
            return VMDB_E_ACCESS;
         }
         return 0;
      };
      ops.reserved = nullptr;
   }
};

class VmdbSecurityTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      ASSERT_EQ(vmdbtest::DeclareTestTree(db_), 0);
      // Set before the policy is installed, so that the Lock hook can check the database lock from
      // its first call.
      policy_.db = db_;
      ASSERT_EQ(Vmdb_AllocCtx(db_, &admin_), 0);
      // Both values are stored before the policy goes in; later tests compare against them to
      // prove that a refused write changed nothing.
      ASSERT_EQ(Vmdb_Set(admin_, "/vm/#a/name/", "secret name"), 0);
      ASSERT_EQ(Vmdb_Set(admin_, "/vm/#a/count/", "3"), 0);
      ASSERT_EQ(VmdbDb_SetSecPolicy(db_, &policy_.ops), 0);
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(admin_);
      // Releasing the database has to give back its reference on the policy, which the count below
      // confirms. The policy is a fixture member, so it is still alive at this point.
      VmdbDb_Release(db_);
      EXPECT_EQ(policy_.refs, 0);
   }

   TestPolicy policy_;
   VmdbDb *db_ = nullptr;
   VmdbCtx *admin_ = nullptr;
};

TEST_F(VmdbSecurityTest, InstalledOnceAndLockedBeforeTheDatabase)
{
   EXPECT_EQ(policy_.refs, 1);
   TestPolicy other;
   // The refused policy is a local that dies before the fixture releases the database, so the
   // failed install must not leave the database pointing at it.
   EXPECT_EQ(VmdbDb_SetSecPolicy(db_, &other.ops), VMDB_E_EXISTS);
   VmdbCtx *bob;
   ASSERT_EQ(Vmdb_AllocCtxEx(db_, 0, "bob", &bob), 0);
   char buf[64];
   ASSERT_EQ(Vmdb_Get(bob, "/vm/#a/count/", buf, sizeof buf), 0);
   ASSERT_EQ(Vmdb_Set(bob, "/vm/#a/count/", "4"), 0);
   // The flag is never reset, so it covers the allocation, the read and the write above together.
   EXPECT_FALSE(policy_.takenUnderDbLock);
   // Zero shows that every take was matched by a release.
   EXPECT_EQ(policy_.depth, 0);
   Vmdb_FreeCtx(bob);
}

TEST_F(VmdbSecurityTest, IdentityContextsAreJudgedPerReadWriteAndUnset)
{
   VmdbCtx *bob;
   ASSERT_EQ(Vmdb_AllocCtxEx(db_, 0, "bob", &bob), 0);
   char buf[64];
   char *text = nullptr;
   EXPECT_EQ(Vmdb_Get(bob, "/vm/#a/name/", buf, sizeof buf), VMDB_E_ACCESS);
   EXPECT_EQ(Vmdb_AllocGet(bob, nullptr, "/vm/#a/name/", &text), VMDB_E_ACCESS);
   // Exists and TestEqual also reveal something about the node, so they need read access and
   // return the access error rather than an answer.
   EXPECT_EQ(Vmdb_Exists(bob, "/vm/#a/name/"), VMDB_E_ACCESS);
   EXPECT_EQ(Vmdb_TestEqual(bob, "/vm/#a/name/", "x"), VMDB_E_ACCESS);
   EXPECT_EQ(Vmdb_Set(bob, "/vm/#a/name/", "mine"), VMDB_E_ACCESS);
   EXPECT_EQ(Vmdb_Unset(bob, "/vm/#a/count/"), VMDB_E_ACCESS);
   ASSERT_EQ(Vmdb_Get(bob, "/vm/#a/count/", buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "3");
   // One refused write refuses the commit.
   ASSERT_EQ(Vmdb_BeginTransaction(bob), 0);
   // This write alone would be allowed. Finding "3" after the failed commit therefore shows that
   // the whole transaction was dropped, not just the refused part.
   ASSERT_EQ(Vmdb_Set(bob, "/vm/#a/count/", "5"), 0);
   ASSERT_EQ(Vmdb_Set(bob, "/vm/#a/name/", "mine"), 0);   // queued, judged at the commit
   EXPECT_EQ(Vmdb_EndTransaction(bob, true), VMDB_E_ACCESS);
   ASSERT_EQ(Vmdb_Get(admin_, "/vm/#a/count/", buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "3");
   ASSERT_EQ(Vmdb_Get(admin_, "/vm/#a/name/", buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "secret name");
   // A context without an identity is not asked about.
   size_t asked = policy_.asked.size();
   ASSERT_EQ(Vmdb_Set(admin_, "/vm/#a/name/", "again"), 0);
   EXPECT_EQ(policy_.asked.size(), asked);
   // Clones act for the same identity.
   VmdbCtx *clone;
   ASSERT_EQ(Vmdb_CloneCtx(bob, 0, &clone), 0);
   EXPECT_EQ(Vmdb_Get(clone, "/vm/#a/name/", buf, sizeof buf), VMDB_E_ACCESS);
   Vmdb_FreeCtx(clone);
   Vmdb_FreeCtx(bob);
}

TEST_F(VmdbSecurityTest, TheWriterOfAnOpIsNamed)
{
   VmdbCtx *bob, *carol;
   ASSERT_EQ(Vmdb_AllocCtxEx(db_, 0, "bob", &bob), 0);
   ASSERT_EQ(Vmdb_AllocCtxEx(db_, 0, "carol", &carol), 0);
   char *who = nullptr;
   // No op has been written for this command yet, which is reported as a missing value rather than
   // as a null name.
   EXPECT_EQ(Vmdb_GetCmdAuthInfo(admin_, nullptr, "/db/info/cmd/##1/", &who), VMDB_E_NOVALUE);
   ASSERT_EQ(Vmdb_Set(bob, "/db/info/cmd/##1/op/", "query"), 0);
   ASSERT_EQ(Vmdb_Set(admin_, "/db/info/cmd/##2/op/", "query"), 0);
   // The refused write leaves no op behind, so asking for the writer of "##3" later gives
   // VMDB_E_NOVALUE.
   EXPECT_EQ(Vmdb_Set(carol, "/db/info/cmd/##3/op/", "query"), VMDB_E_ACCESS);
   ASSERT_EQ(Vmdb_GetCmdAuthInfo(admin_, nullptr, "/db/info/cmd/##1/", &who), 0);
   ASSERT_NE(who, nullptr);
   EXPECT_STREQ(who, "bob");
   // The name is handed over as heap memory, and the caller frees it.
   free(who);
   ASSERT_EQ(Vmdb_SetCurrentPath(admin_, "/db/info/cmd/"), 0);
   // Here the path is relative to the current path set above. The pointer still holds the freed
   // address, so the null seen next was stored by the call: the op exists, but its writer has no
   // identity.
   ASSERT_EQ(Vmdb_GetCmdAuthInfo(admin_, nullptr, "##2", &who), 0);
   EXPECT_EQ(who, nullptr);
   EXPECT_EQ(Vmdb_GetCmdAuthInfo(admin_, nullptr, "##3", &who), VMDB_E_NOVALUE);
   // Unsetting the command element removes the record of its writer along with the op.
   ASSERT_EQ(Vmdb_Unset(admin_, "/db/info/cmd/##1/"), 0);
   EXPECT_EQ(Vmdb_GetCmdAuthInfo(admin_, nullptr, "/db/info/cmd/##1/", &who), VMDB_E_NOVALUE);
   Vmdb_FreeCtx(bob);
   Vmdb_FreeCtx(carol);
}

TEST_F(VmdbSecurityTest, RefusedValuesOfUnpublishedNodesAreNotLogged)
{
   logtest::Capture out("vmdb");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));
   // "lastError" is kept local (flags 0); "count" is published (flags 1).
   EXPECT_EQ(Vmdb_Set(admin_, "/db/cnx/#1/lastError/", "unpublished-text"), VMDB_E_TYPEMISMATCH);
   // Both sets fail in the same way on plain words, so the difference in the log comes from the
   // node's flags and not from the kind of error.
   EXPECT_EQ(Vmdb_Set(admin_, "/vm/#a/count/", "published-text"), VMDB_E_TYPEMISMATCH);
   std::string all;
   for (const std::string &t : out.Texts()) {
      all += t;
   }
   EXPECT_EQ(all.find("unpublished-text"), std::string::npos) << all;
   // The path is still logged, with a marker standing in for the value.
   EXPECT_NE(all.find("path=/db/cnx/#1/lastError/ and value=<not logged>"), std::string::npos)
      << all;
   EXPECT_NE(all.find("published-text"), std::string::npos) << all;
}

}  // namespace
