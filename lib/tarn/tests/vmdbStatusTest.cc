// The status of a command node in the tree database decides how its op ends.
#include <gtest/gtest.h>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnTestUtil.h"
#include "vmdb/vmdb.h"

namespace {

TEST(CastwellVmdbStatus, StatusNodesTable)
{
   tarntest::Init();
   VmdbDb *db = nullptr;
   ASSERT_EQ(VmdbDb_Alloc(&db), 0);
   VmdbCtx *writer = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
   struct Case {
      const char *status;   // the branch chosen
      const char *set;      // then a node under the command, set to value
      const char *value;
      bool final;
      TarnError err;
   } cases[] = {
      {"inProgress", "status/inProgress/percentDone/", "10", false, 0},
      {"done", "status/done/warningsPosted/", "0", true, TARN_OK},
      {"error", "status/error/errCode/", "-16", true, Tarn_TranslateVmdbError(-16)},
   };
   int n = 1;
   for (const Case &c : cases) {
      std::string node = "/db/info/cmd/##" + std::to_string(n++) + "/";
      ASSERT_EQ(Vmdb_Set(writer, (node + "status/").c_str(), c.status), 0) << c.status;
      if (c.set != nullptr) {
         ASSERT_EQ(Vmdb_Set(writer, (node + c.set).c_str(), c.value), 0) << c.set;
      }
      CastwellAsyncOp op{};
      ASSERT_EQ(Vmdb_AllocCtx(db, &op.vmdbCtx), 0);
      std::string statusPath = node + "status/";
      VmdbChange change{nullptr, 1, statusPath.c_str(), nullptr};
      TarnError err = 77;
      EXPECT_EQ(CastwellAsyncOpVMDBCheckStatus(&op, &change, &err), c.final) << c.status;
      if (c.final) {
         EXPECT_EQ(err, c.err) << c.status;
      }
      Vmdb_FreeCtx(op.vmdbCtx);
   }
   Vmdb_FreeCtx(writer);
   VmdbDb_Release(db);
}

}  // namespace
