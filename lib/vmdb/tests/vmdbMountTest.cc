/*
 * The mounting half's calls: the commit observer hears each commit once,
 * with its changes and origin; a mount shows through the look-up, holds a
 * local write to its flags, and goes; a commit list reads back and applies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmdb/tests/vmdbTestUtil.h"
#include "vmdb/vmdbMount.h"

namespace {

// One commit as the observer heard it. The connection is kept only as an address to compare.
struct Heard {
   std::string what;                     /* "<kind> <path>=<value>;" per change */
   const void *cnx;
};

// Copies paths and values out of the views by their given lengths, so the record outlives the
// call. A change without a value gets no "=", which keeps a removal apart from an empty text: "2
// /vm/#1/name/;".
void Observe(void *data, VmdbDb *, const VmdbChangeList *changes, const VmdbOrigin *origin)
{
   Heard h{"", origin->cnx};
   for (size_t i = 0; i < VmdbChangeList_Count(changes); i++) {
      VmdbChangeView c;
      VmdbChangeList_Get(changes, i, &c);
      h.what += std::to_string(c.kind) + " " + std::string(c.path, c.pathLen) +
                (c.hasValue ? "=" + std::string(c.value, c.valueLen) : "") + ";";
   }
   static_cast<std::vector<Heard> *>(data)->push_back(h);
}

class VmdbMountTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      ASSERT_EQ(vmdbtest::DeclareTestTree(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
   }
   // The context belongs to the database and is freed first.
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx_);
      VmdbDb_Release(db_);
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
};

TEST_F(VmdbMountTest, TheObserverHearsEachCommitOnceWithItsOrigin)
{
   std::vector<Heard> heard;
   VmdbDbHold hold;
   // The observer is read and set under the database's hold, which is given up before the first
   // commit.
   VmdbDb_Lock(db_, &hold);
   EXPECT_EQ(VmdbDb_GetCommitObserver(db_), nullptr);
   VmdbDb_SetCommitObserver(db_, Observe, &heard);
   // An observer is identified by its data pointer; null means none is set.
   EXPECT_EQ(VmdbDb_GetCommitObserver(db_), &heard);
   VmdbDb_Unlock(&hold);

   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#1/name", "a"), 0);
   // Only the address of peer is used, as a mark that must come back in the origin.
   int peer = 0;
   VmdbUpdateList *list = VmdbUpdateList_Create();
   ASSERT_NE(list, nullptr);
   // The path length counts both outer slashes: "/vm/#1/count/" is 13 characters. Action 1 carries
   // a value and sets it; action 2 below carries none and removes the node.
   ASSERT_EQ(VmdbUpdateList_Add(list, 1, "/vm/#1/count/", 13, true, "7", 1), 0);
   ASSERT_EQ(VmdbUpdateList_Add(list, 2, "/vm/#1/name/", 12, false, "", 0), 0);
   ASSERT_EQ(VmdbUpdateList_Count(list), 2u);
   VmdbUpdateView u;
   VmdbUpdateList_Get(list, 1, &u);
   EXPECT_EQ(u.action, 2);
   EXPECT_STREQ(u.path, "/vm/#1/name/");
   VmdbOrigin origin{&peer, nullptr, false, false};
   EXPECT_EQ(VmdbDb_Commit(db_, list, &origin), 0);
   // The list stays the caller's after the commit and is freed here.
   VmdbUpdateList_Free(list);

   // Two commits give two calls, although the second commit holds two changes. The first came
   // through a context and has no connection.
   ASSERT_EQ(heard.size(), 2u);
   EXPECT_EQ(heard[0].what, "1 /vm/#1/name/=a;");
   EXPECT_EQ(heard[0].cnx, nullptr);
   EXPECT_EQ(heard[1].what, "1 /vm/#1/count/=7;2 /vm/#1/name/;");
   EXPECT_EQ(heard[1].cnx, &peer);

   VmdbDb_Lock(db_, &hold);
   VmdbNodeView n;
   ASSERT_EQ(VmdbDb_GetNode(db_, "/vm/#1/count/", &n), 0);
   EXPECT_EQ(std::string(n.value, n.valueLen), "7");
   EXPECT_EQ(VmdbDb_GetNode(db_, "/vm/#1/name/", &n), VMDB_E_NOTFOUND);
   std::vector<std::string> under;
   // The visit includes the starting node and goes parent before child. "name" is missing because
   // the second commit removed it.
   VmdbDb_ForEachUnder(
      db_, "/vm/",
      [](void *data, const VmdbNodeView *v) {
         static_cast<std::vector<std::string> *>(data)->emplace_back(v->path, v->pathLen);
      },
      &under);
   EXPECT_EQ(under, (std::vector<std::string>{"/vm/", "/vm/#1/", "/vm/#1/count/"}));
   // The observer must be taken off before heard goes out of scope, since the database lives on
   // until TearDown. The set that follows shows that nothing is recorded any more.
   VmdbDb_SetCommitObserver(db_, nullptr, nullptr);
   VmdbDb_Unlock(&hold);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#1/name", "b"), 0);
   EXPECT_EQ(heard.size(), 2u);
}

TEST_F(VmdbMountTest, AMountShowsHoldsLocalWritesToItsFlagsAndGoes)
{
   // Its address is the key under which the mount is added and later removed.
   int cnx = 0;
   VmdbDbHold hold;
   VmdbDb_Lock(db_, &hold);
   EXPECT_EQ(VmdbDb_AddMount(db_, "/vm/#1/", "/vm/#9/", "/db/cnx/#1/", "t", &cnx), 0);
   const VmdbSchemaDecl *decl = VmdbDb_FindSchema(db_, "/vm/#1/count/");
   ASSERT_NE(decl, nullptr);
   // This missing flag is what makes the local set below fail with VMDB_E_ACCESS, even though the
   // access check for the user passes.
   EXPECT_EQ(VmdbSchemaDecl_Flags(decl) & VMDB_FLAG_PUB_SET, 0u);
   EXPECT_LT(VmdbDb_CheckValue(db_, decl, "/vm/#1/count/", "x"), 0);
   EXPECT_EQ(VmdbDb_CheckValue(db_, decl, "/vm/#1/count/", "3"), 0);
   EXPECT_EQ(VmdbDb_CheckAccess(db_, "someone", "/vm/#1/count/", VMDB_ACCESS_WRITE), 0);
   VmdbDb_Unlock(&hold);

   char cnxPath[VMDB_PATH_SIZE];
   // A path below the mount point is enough, with or without its closing slash.
   EXPECT_EQ(VmdbDb_LookupMount(db_, "/vm/#1/count", cnxPath), 0);
   EXPECT_STREQ(cnxPath, "/db/cnx/#1/");
   EXPECT_EQ(VmdbDb_LookupMount(db_, "/vm/#2/count", cnxPath), VMDB_S_FALSE);
   // Written from here, it would travel up: the node must allow a set.
   EXPECT_EQ(Vmdb_Set(ctx_, "/vm/#1/count", "3"), VMDB_E_ACCESS);

   VmdbDb_Lock(db_, &hold);
   // A path that does not match leaves this connection's mount in place; a null path removes all
   // mounts of the connection.
   VmdbDb_RemoveMounts(db_, &cnx, "/vm/#2/");
   EXPECT_EQ(VmdbDb_LookupMount(db_, "/vm/#1/count", nullptr), 0);
   VmdbDb_RemoveMounts(db_, &cnx, nullptr);
   // Each call uses up a number, starting at 1.
   EXPECT_EQ(VmdbDb_NextCnxNumber(db_), 1u);
   EXPECT_EQ(VmdbDb_NextCnxNumber(db_), 2u);
   VmdbDb_Unlock(&hold);
   EXPECT_EQ(VmdbDb_LookupMount(db_, "/vm/#1/count", nullptr), VMDB_S_FALSE);
   // The same write that was refused under the mount now succeeds, so the refusal came from the
   // mount and not from the declaration.
   EXPECT_EQ(Vmdb_Set(ctx_, "/vm/#1/count", "3"), 0);
}

}  // namespace
