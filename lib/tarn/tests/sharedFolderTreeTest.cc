// A VM's shared folders in its configuration state of the tree database:
// present elements counted, read and found by guest name; a change posted
// as a configuration-state request; a removal that closes the gap.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "tarn/vm/tarnVMOps.h"
#include "tarnTestUtil.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbSchema.h"

namespace {

const char kVm[] = "/vm/#1/";
const std::string kVal = std::string(kVm) + "tqx/cfgState/val/sharedFolder/";

class SharedFolderTree : public testing::Test {
protected:
   void SetUp() override
   {
      tarntest::Init();
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      VmdbDeclCtx decl;
      memset(&decl, 0, sizeof decl);
      strcpy(decl.path, "/");
      decl.db = db_;
      decl.flags[0] = 1;
      ASSERT_EQ(VmdbSchema_DeclVM(&decl), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
   }

   void TearDown() override
   {
      Vmdb_FreeCtx(ctx_);
      VmdbDb_Release(db_);
   }

   void Folder(int index, bool present, const char *name, const char *host, bool writable)
   {
      std::string e = kVal + "#" + std::to_string(index) + "/";
      Vmdb_SetCurrentPath(ctx_, "/");
      ASSERT_EQ(Vmdb_SetBool(ctx_, (e + "present").c_str(), present), 0);
      ASSERT_EQ(Vmdb_Set(ctx_, (e + "guestName").c_str(), name), 0);
      ASSERT_EQ(Vmdb_Set(ctx_, (e + "hostPath").c_str(), host), 0);
      ASSERT_EQ(Vmdb_SetBool(ctx_, (e + "writeAccess").c_str(), writable), 0);
   }

   std::string Get(const std::string &path)
   {
      char value[VMDB_PATH_SIZE] = "";
      Vmdb_SetCurrentPath(ctx_, "/");
      return Vmdb_Get(ctx_, path.c_str(), value, sizeof value) >= 0 ? value : "<none>";
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
};

TEST_F(SharedFolderTree, PresentFoldersAreCountedReadAndFound)
{
   int32_t count = -1;
   EXPECT_EQ(CastwellVmdbGetNumSharedFolders(ctx_, kVm, &count), TARN_OK);
   EXPECT_EQ(count, 0);
   Folder(0, false, "gone", "/old", true);
   char host[VMDB_PATH_SIZE], name[VMDB_PATH_SIZE];
   int32_t flags = -1;
   EXPECT_EQ(CastwellVmdbGetSharedFolderState(ctx_, kVm, 0, host, name, &flags),
             TARN_E_NOT_FOUND);
   Folder(1, true, "data", "/srv/data", true);
   Folder(2, true, "Music", "/srv/music", false);
   EXPECT_EQ(CastwellVmdbGetNumSharedFolders(ctx_, kVm, &count), TARN_OK);
   EXPECT_EQ(count, 2);
   EXPECT_EQ(CastwellVmdbGetSharedFolderState(ctx_, kVm, 1, host, name, &flags), TARN_OK);
   EXPECT_STREQ(name, "Music");
   EXPECT_STREQ(host, "/srv/music");
   EXPECT_EQ(flags, 0);
   EXPECT_EQ(CastwellVmdbGetSharedFolderState(ctx_, kVm, 0, host, name, &flags), TARN_OK);
   EXPECT_STREQ(name, "data");
   EXPECT_EQ(flags, 4);
   EXPECT_EQ(CastwellVmdbGetSharedFolderState(ctx_, kVm, -1, host, name, &flags),
             TARN_E_INVALID_ARG);
   char path[VMDB_PATH_SIZE] = "";
   EXPECT_TRUE(CastwellVmdbFindSharedFolder(ctx_, kVm, "music", path));
   EXPECT_STREQ(path, "val/sharedFolder/#2/");
   EXPECT_FALSE(CastwellVmdbFindSharedFolder(ctx_, kVm, "gone", path));
}

TEST_F(SharedFolderTree, ChangesArePostedAsARequest)
{
   Folder(0, true, "data", "/srv/data", true);
   VmdbCtx *request = nullptr;
   char *requestPath = nullptr;
   ASSERT_EQ(CastwellVmdbBeginCfgStateRequest(ctx_, kVm, &request, &requestPath), TARN_OK);
   ASSERT_EQ(std::string(requestPath).rfind(std::string(kVm) + "tqx/cfgState/req/#", 0), 0u)
      << requestPath;
   EXPECT_EQ(CastwellVmdbSetSharedFolder(request, requestPath, nullptr, "/srv/films", "films",
                                         false, false),
             TARN_OK);
   std::string added = std::string(requestPath) + "val/sharedFolder/#0/";
   EXPECT_EQ(Get(added + "guestName"), "films");
   EXPECT_EQ(Get(added + "hostPath"), "/srv/films");
   EXPECT_EQ(Get(added + "writeAccess"), "0");
   EXPECT_EQ(Get(added + "expiration"), "never");
   EXPECT_EQ(Get(std::string(kVm) + "tqx/cfgState/new"), requestPath);
   Vmdb_FreeCtx(request);
   free(requestPath);
}

TEST_F(SharedFolderTree, RemovingTheFirstOfThreeClosesTheGap)
{
   Folder(0, true, "a", "/a", true);
   Folder(1, true, "b", "/b", true);
   Folder(2, true, "c", "/c", false);
   VmdbCtx *request = nullptr;
   char *requestPath = nullptr;
   ASSERT_EQ(CastwellVmdbBeginCfgStateRequest(ctx_, kVm, &request, &requestPath), TARN_OK);
   EXPECT_EQ(CastwellVmdbRemoveSharedFolder(request, requestPath, "val/sharedFolder/#0/"),
             TARN_OK);
   EXPECT_EQ(Get(kVal + "#0/guestName"), "b");
   EXPECT_EQ(Get(kVal + "#1/guestName"), "c");
   EXPECT_EQ(Get(kVal + "#1/writeAccess"), "0");
   EXPECT_EQ(Get(kVal + "#2/guestName"), "<none>");
   int32_t count = 0;
   EXPECT_EQ(CastwellVmdbGetNumSharedFolders(ctx_, kVm, &count), TARN_OK);
   EXPECT_EQ(count, 2);
   EXPECT_EQ(Get(std::string(kVm) + "tqx/cfgState/new"), requestPath);
   Vmdb_FreeCtx(request);
   free(requestPath);
}

}  // namespace
