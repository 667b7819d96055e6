// The database's query command as a client of the host services uses it:
// managed VMs found under "/vm" by their values.
#include "vmdb/vmdbCmdMod.h"
#include "vmhsTestUtil.h"

namespace {

using vmhstest::Get;
using vmhstest::WaitFor;

class VmhsQueryTest : public vmhstest::HostTest {
protected:
   void SetUp() override
   {
      HostTest::SetUp();
      UserConfig("hostId = \"host-one\"\n");
      ASSERT_EQ(Start(), 0);
      for (const char *name : {"first", "with blank"}) {
         std::string cfg = MakeVm(name);
         char vmPath[VMDB_PATH_SIZE];
         ASSERT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                                 vmPath, nullptr),
                   0);
         cfgs_.push_back(cfg);
         vms_.push_back(vmPath);
      }
   }

   /* A query entry written in one transaction; its path. */
   std::string Query(const std::string &op, const std::string &filter,
                     const std::vector<std::string> &tuples = {})
   {
      std::string entry = vmhstest::BeginEntry(client_, "/db/info/cmd/", op);
      std::string in = entry + "op/query/in/";
      EXPECT_EQ(Vmdb_Set(client_, (in + "searchPath").c_str(), "/vm"), 0);
      EXPECT_EQ(Vmdb_Set(client_, (in + "filter").c_str(), filter.c_str()), 0);
      for (size_t k = 0; k < tuples.size(); k++) {
         EXPECT_EQ(Vmdb_Set(client_, (in + "tuplePath/#" + std::to_string(k)).c_str(),
                            tuples[k].c_str()),
                   0);
      }
      vmhstest::EndEntry(client_);
      return entry;
   }

   std::string Outcome(const std::string &entry)
   {
      std::string s;
      WaitFor([&] {
         s = Get(client_, entry + "status");
         return s == "done" || s == "error";
      });
      return s == "error" ? s + " " + Get(client_, entry + "status/error/errCode") : s;
   }

   std::vector<std::string> Matches(const std::string &entry)
   {
      std::vector<std::string> out;
      for (int m = 1;; m++) {
         std::string path = entry + "op/query/out/match/#" + std::to_string(m) + "/path";
         if (!vmhstest::Has(client_, path)) {
            return out;
         }
         out.push_back(Get(client_, path));
      }
   }

   std::vector<std::string> cfgs_;
   std::vector<std::string> vms_;
};

TEST_F(VmhsQueryTest, FindsManagedVmsByTheirValues)
{
   std::string all = Query("query", "", {"cfgPath", "status"});
   ASSERT_EQ(Outcome(all), "done");
   EXPECT_EQ(Matches(all), vms_);
   EXPECT_EQ(Get(client_, all + "op/query/out/match/#2/tupleValue/#0"), cfgs_[1]);
   EXPECT_EQ(Get(client_, all + "op/query/out/match/#1/tupleValue/#1"), "stopped");

   // A quoted literal holding a blank compares with the text between the
   // quotes.
   std::string one = Query("query", "$cfgPath = \"" + cfgs_[1] + "\"");
   ASSERT_EQ(Outcome(one), "done");
   EXPECT_EQ(Matches(one), std::vector<std::string>{vms_[1]});

   std::string none = Query("query", "$status = stopped and not $present = 1");
   ASSERT_EQ(Outcome(none), "done");
   EXPECT_TRUE(Matches(none).empty());

   std::string bad = Query("query", "$status = \"stopped");
   EXPECT_EQ(Outcome(bad), "error -1");
   EXPECT_TRUE(Matches(bad).empty());
   EXPECT_EQ(Outcome(Query("find", "")), "error -6");
}

TEST_F(VmhsQueryTest, ASecondInstanceLeavesTheFirstServing)
{
   VMHSInstance *second = nullptr;
   ASSERT_EQ(VMHS_Init(db_, ops_, nullptr, 0, &second, nullptr), 0);
   EXPECT_EQ(second->queryModule, nullptr);
   VmdbCmdMod *other = nullptr;
   EXPECT_EQ(VmdbCmdMod_Init(second->mainCtx, ops_, &other), VMDB_E_EXISTS);
   EXPECT_EQ(other, nullptr);
   std::string entry = Query("query", "$status = stopped");
   ASSERT_EQ(Outcome(entry), "done");
   EXPECT_EQ(Matches(entry), vms_);
   Exit(second);
   entry = Query("query", "$status != stopped");
   EXPECT_EQ(Outcome(entry), "done");
}

}  // namespace
