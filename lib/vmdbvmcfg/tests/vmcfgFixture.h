// A tree database with the VM tree declared, a context, a dictionary and
// its mapping table, and a private directory: what every test of the
// mapping starts from.
#ifndef VMDBVMCFG_TESTS_VMCFGFIXTURE_H
#define VMDBVMCFG_TESTS_VMCFGFIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "log/tests/logCapture.h"
#include "testsupport/testFiles.h"
#include "vmdbschema/vmdbSchema.h"
#include "vmdbvmcfg/vmdbvmcfg.h"

namespace vmcfgtest {

class Fixture : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      VmdbDeclCtx decl;
      memset(&decl, 0, sizeof decl);
      strcpy(decl.path, "/");
      decl.db = db_;
      decl.flags[0] = 1;
      ASSERT_EQ(VmdbSchema_DeclVM(&decl), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, kVal), 0);
      dict_ = Dictionary_Create();
      VmdbVmCfgOps(&ops_, dict_);
   }
   void TearDown() override
   {
      Dictionary_Free(dict_);
      Vmdb_FreeCtx(ctx_);
      VmdbDb_Release(db_);
      TempDirTest::TearDown();
   }

   // A node's text, or "<code>" for a failing read.
   std::string Node(const std::string &path)
   {
      char buf[1024];
      int ret = Vmdb_Get(ctx_, path.c_str(), buf, sizeof buf);
      return ret < 0 ? "<" + std::to_string(ret) + ">" : buf;
   }
   // A key's text, "<absent>" when the dictionary has none.
   std::string Key(const std::string &key)
   {
      if (Dictionary_IsUnset(dict_, key.c_str())) {
         return "<absent>";
      }
      const char *v = Dictionary_GetAsString(dict_, key.c_str());
      return v != nullptr ? v : "<null>";
   }
   void Load(const std::string &text)
   {
      ASSERT_TRUE(Dictionary_LoadFromBufferNoMsgs(dict_, text.c_str(), false));
   }
   std::string CurrentPath()
   {
      char buf[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_GetCurrentPath(ctx_, buf), 0);
      return buf;
   }
   std::vector<std::string> Devices()
   {
      std::vector<std::string> out;
      char elem[VMDB_PATH_SIZE];
      int ret = Vmdb_GetNextSibling(ctx_, "dev/#", elem);
      while (ret == 0) {
         out.push_back(elem);
         ret = Vmdb_GetNextSibling(ctx_, elem, elem);
      }
      return out;
   }

   static constexpr const char *kVm = "/vm/#a/";
   static constexpr const char *kVal = "/vm/#a/tqx/cfgState/val/";
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
   Dictionary *dict_ = nullptr;
   ConfigOps ops_;
};

// Log lines captured for the length of a scope.
struct LogLines {
   logtest::Capture out{"vmdbvmcfg"};
   LogLines()
   {
      Log_DiscardPending();
      Log_AddOutput(&out.base);
   }
   bool Has(const std::string &text) const
   {
      for (const std::string &l : out.Texts()) {
         if (l.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   size_t Count(const std::string &text) const
   {
      size_t n = 0;
      for (const std::string &l : out.Texts()) {
         n += l.find(text) != std::string::npos;
      }
      return n;
   }
};

}  // namespace vmcfgtest

#endif
