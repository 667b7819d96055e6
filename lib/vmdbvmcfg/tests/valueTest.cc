/*
 * Value transfer between one configuration key and one tree node.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "log/tests/logCapture.h"
#include "vmdbschema/vmdbSchema.h"
#include "vmdbvmcfg/vmdbvmcfg.h"

namespace {

class ValueTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      VmdbDeclCtx decl;
      memset(&decl, 0, sizeof decl);
      strcpy(decl.path, "/");
      decl.db = db_;
      decl.flags[0] = 1;
      ASSERT_EQ(VmdbSchema_DeclVM(&decl), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/vm/#a/tqx/cfgState/val/"), 0);
      dict_ = Dictionary_Create();
      VmdbVmCfgOps(&ops_, dict_);
   }
   void TearDown() override
   {
      Dictionary_Free(dict_);
      Vmdb_FreeCtx(ctx_);
      VmdbDb_Release(db_);
   }
   std::string Node(const char *path)
   {
      char buf[VMDB_PATH_SIZE];
      int ret = Vmdb_Get(ctx_, path, buf, sizeof buf);
      return ret < 0 ? "<" + std::to_string(ret) + ">" : buf;
   }
   std::string Key(const char *key)
   {
      const char *v = Dictionary_GetAsString(dict_, key);
      return v != nullptr ? v : "<absent>";
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
   Dictionary *dict_ = nullptr;
   ConfigOps ops_;
};

TEST_F(ValueTest, Smoke)
{
   Dictionary_SetString(dict_, "scsi0", "x.y");
   EXPECT_EQ(VmdbVmCfgReadStr(ctx_, "dev/#_a/name", &ops_, "x.y", nullptr), 0);
   EXPECT_EQ(Node("dev/#_a/name"), "scsi0");
}

}  // namespace
