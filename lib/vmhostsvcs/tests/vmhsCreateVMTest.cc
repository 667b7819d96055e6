// Creating a VM with its disks as the automation API does it: the
// configuration file and each disk of a "createVM" element, and nothing
// left behind when one of them fails.
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "vmhsTestUtil.h"

namespace {

class VmhsCreateVMTest : public vmhstest::HostTest {
protected:
   void SetUp() override
   {
      HostTest::SetUp();
      UserConfig("hostId = \"host-one\"\n");
      ASSERT_EQ(Start(), 0);
      mkdir(Path("vms").c_str(), 0755);
   }
   void TearDown() override
   {
      Stop();
      HostTest::TearDown();
   }

   /* A createVM element with the given inputs and disk records (each a
    * map of create-record nodes); its op path. */
   std::string Element(const std::map<std::string, std::string> &in,
                       const std::vector<std::map<std::string, std::string>> &disks)
   {
      std::string entry = vmhstest::BeginEntry(client_, Root() + "util/vm/cmd/", "createVM", in);
      std::string op = entry + "op/createVM/";
      for (const auto &disk : disks) {
         char element[VMDB_PATH_SIZE];
         EXPECT_EQ(Vmdb_SetCurrentPath(client_, op.c_str()), 0);
         EXPECT_EQ(Vmdb_NewArrayIndex(client_, "in/disks/#", element), 0);
         std::string e = op + element;
         for (const auto &node : disk) {
            EXPECT_EQ(Vmdb_Set(client_, (e + node.first).c_str(), node.second.c_str()), 0)
               << node.first;
         }
      }
      vmhstest::EndEntry(client_);
      return op;
   }

   std::map<std::string, std::string> Disk(const std::string &file, const std::string &size)
   {
      return {{"hostif", "file"},
              {"file", file},
              {"adapterType", "lsilogic"},
              {"hostif/file/mono", "1"},
              {"hostif/file/size", size}};
   }

   static void Progress(void *data, int32_t percent)
   {
      static_cast<std::vector<int32_t> *>(data)->push_back(percent);
   }
};

TEST_F(VmhsCreateVMTest, CreatesTheConfigurationAndEachDiskWithProgressOverAll)
{
   std::string cfg = Path("vms/a.tqx");
   std::map<std::string, std::string> filled = Disk(Path("vms/b.tqdk"), "2097152");
   filled["hostif/file/preallocateSparseFrontSectors"] = "4096";
   std::string op = Element({{"file", cfg}, {"flags", "2"}, {"createDir", "0"}},
                            {Disk(Path("vms/a.tqdk"), "1048576"), filled});
   std::vector<int32_t> percents;
   ASSERT_EQ(VMHSCreateVMWithDisks(client_, op.c_str(), Progress, &percents), 0);
   std::string text = filetest::ReadAll(cfg);
   EXPECT_NE(text.find("virtualHW.version = \"21\""), std::string::npos) << text;
   EXPECT_NE(text.find("nvram = \"a.nvram\""), std::string::npos) << text;
   EXPECT_NE(filetest::ReadAll(Path("vms/a.tqdk")).find("createType=\"monolithicSparse\""),
             std::string::npos);
   /* Progress over both disks: the second disk's fill reports from half way. */
   ASSERT_FALSE(percents.empty());
   EXPECT_GE(percents.front(), 50);
   EXPECT_EQ(percents.back(), 100);
   /* The element is its writer's: nobody ended it meanwhile. */
   EXPECT_EQ(vmhstest::Get(client_, op + "../../status"), "");

   /* A second creation of the same file is refused and changes nothing. */
   std::string again = Element({{"file", cfg}, {"flags", "0"}}, {});
   EXPECT_EQ(VMHSCreateVMWithDisks(client_, again.c_str(), nullptr, nullptr), VMDB_E_EXISTS);
   EXPECT_EQ(filetest::ReadAll(cfg), text);
}

TEST_F(VmhsCreateVMTest, AFailingDiskTakesTheConfigurationAndTheEarlierDisksWithIt)
{
   std::string cfg = Path("vms/c.tqx");
   std::string op = Element({{"file", cfg}, {"flags", "2"}},
                            {Disk(Path("vms/c.tqdk"), "1048576"),
                             Disk(Path("vms/d.tqdk"), "1000")});
   EXPECT_EQ(VMHSCreateVMWithDisks(client_, op.c_str(), nullptr, nullptr), VMDB_E_INVALIDARG);
   EXPECT_EQ(filetest::List(Path("vms")), std::vector<std::string>{});

   /* Without flag 2 only the configuration is made. */
   std::string only = Element({{"file", cfg}, {"flags", "0"}}, {Disk(Path("vms/e.tqdk"), "1048576")});
   EXPECT_EQ(VMHSCreateVMWithDisks(client_, only.c_str(), nullptr, nullptr), 0);
   EXPECT_EQ(filetest::List(Path("vms")), std::vector<std::string>{"c.tqx"});

   struct Case {
      std::map<std::string, std::string> in;
      int want;
   } refusals[] = {
      {{{"file", "vms/rel.tqx"}}, VMDB_E_INVALIDARG},
      {{{"flags", "2"}}, VMDB_E_INVALIDARG},
   };
   for (const Case &c : refusals) {
      EXPECT_EQ(VMHSCreateVMWithDisks(client_, Element(c.in, {}).c_str(), nullptr, nullptr),
                c.want);
   }
   EXPECT_EQ(filetest::List(Path("vms")), std::vector<std::string>{"c.tqx"});
}

}  // namespace
