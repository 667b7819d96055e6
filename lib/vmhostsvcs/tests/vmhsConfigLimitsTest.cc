// The configuration limits the host services publish under "cfgLimits":
// the guest-OS sets with their families and guests, and the memory limits
// of the host's size.
#include <string>

#include <gtest/gtest.h>

#include "hwversion/hwversion.h"
#include "vmdb/vmdbInt.h"
#include "vmhostsvcs/tests/vmhsTestUtil.h"

namespace {

using vmhstest::Get;
using vmhstest::Has;

class VmhsConfigLimitsTest : public vmhstest::HostTest {
protected:
   std::string Set(int id) { return Root() + "cfgLimits/gosinfos/#" + std::to_string(id) + "/"; }

   // The path of a guest ("" when no family of the set has it).
   std::string Guest(int id, const std::string &key)
   {
      std::string families = Set(id) + "families/#";
      char family[VMDB_PATH_SIZE];
      while (Vmdb_GetNextSibling(client_, families.c_str(), family) == 0) {
         families = family;
         std::string guests = families + "guests/#";
         char guest[VMDB_PATH_SIZE];
         while (Vmdb_GetNextSibling(client_, guests.c_str(), guest) == 0) {
            guests = guest;
            if (Get(client_, guests + "key") == key) {
               return guests;
            }
         }
      }
      return "";
   }

   // Publishes again as for a host of hostMb.
   void Republish(int32_t hostMb)
   {
      ASSERT_EQ(Vmdb_SetInt(client_, (Root() + "info/memory/sizeMb").c_str(), hostMb), 0);
      ASSERT_EQ(Vmdb_SetCurrentPath(client_, Root().c_str()), 0);
      ASSERT_EQ(VMHSPublishConfigLimits(client_), 0);
      char current[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_GetCurrentPath(client_, current), 0);
      EXPECT_EQ(std::string(current), Root());
   }

   // Every node of the limits in tree order, with its value.
   std::string Dump(const vmdb::DataNode *n = nullptr)
   {
      if (n == nullptr) {
         // This walk reads the nodes themselves, past the database's
         // look-ups: a client's read of each set comes first, as it would
         // before anything could see the set.
         for (int id : {7, 8}) {
            Has(client_, Set(id) + "defaultFamily");
         }
         std::string top = Root() + "cfgLimits/";
         n = &db_->data;
         while (n != nullptr && n->path != top) {
            n = n->first;
            while (n != nullptr && top.compare(0, n->path.size(), n->path) != 0) {
               n = n->next;
            }
         }
         if (n == nullptr) {
            return "<none>";
         }
      }
      std::string out = n->path + (n->hasValue ? "=" + n->value : "") + "\n";
      for (const vmdb::DataNode *c = n->first; c != nullptr; c = c->next) {
         out += Dump(c);
      }
      return out;
   }
};

TEST_F(VmhsConfigLimitsTest, InsideAndOutsideATransactionTheSameTree)
{
   ASSERT_EQ(Start(), 0);
   const std::string atStart = Dump();
   EXPECT_GT(atStart.size(), 100000u);
   ASSERT_EQ(Vmdb_SetCurrentPath(client_, Root().c_str()), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(client_), 0);
   ASSERT_EQ(VMHSPublishConfigLimits(client_), 0);
   ASSERT_EQ(Vmdb_EndTransaction(client_, true), 0);
   EXPECT_EQ(Dump(), atStart);
   ASSERT_EQ(VMHSPublishConfigLimits(client_), 0);
   EXPECT_EQ(Dump(), atStart);
}

TEST_F(VmhsConfigLimitsTest, StartPublishesTheGuestOsSets)
{
   ASSERT_EQ(Start(), 0);
   Republish(16384);
   EXPECT_EQ(Get(client_, Set(8) + "defaultFamily"), "windows");
   std::string windows = Set(8) + "families/#0/";
   EXPECT_EQ(Get(client_, windows + "key"), "windows");
   EXPECT_EQ(Get(client_, windows + "name"), "@&!*@*@(msg.gostable.family.windows)Windows");
   EXPECT_EQ(Get(client_, windows + "defaultGuest"), "windows11-64");
   EXPECT_EQ(Get(client_, Set(8) + "families/#4/key"), "other");
   EXPECT_EQ(Get(client_, Set(7) + "families/#3/key"), "solaris");

   std::string w11 = Guest(8, "windows11-64");
   ASSERT_NE(w11, "");
   struct {
      const char *node;
      const char *value;
   } expected[] = {
      {"name", "@&!*@*@(msg.gostable8.guest.windows11-64)Windows 11"},
      {"family", "windows"},
      {"supported", "1"},
      {"defaultDiskSize", "68719476736"},
      {"defaultColorDepth", "8"},
      {"maxVcpuNum", "32"},
      {"maxCPUSockets", "4"},
      {"preallocateSparseFrontMiBs", "8192"},
      {"defaultGraphicsMemoryMiBs", "1024"},
      {"defaultVcpuNum", "2"},
      {"tpmRequired", "1"},
      {"is64Bit", "1"},
      {"memory/minHostMb", "8192"},
      {"memory/minMb", "4096"},
      {"memory/defaultMb", "4096"},
      {"memory/warning", "0"},
   };
   for (const auto &e : expected) {
      EXPECT_EQ(Get(client_, w11 + e.node), e.value) << e.node;
   }
   EXPECT_FALSE(Has(client_, w11 + "rawKey"));

   // MS-DOS in both sets: supported with default audio only; the legacy
   // set keeps the key as the table writes it.
   for (int id : {8, 7}) {
      std::string dos = Guest(id, "dos");
      ASSERT_NE(dos, "") << id;
      EXPECT_EQ(Get(client_, dos + "defaultDiskSize"), std::to_string(2048ull << 20));
      EXPECT_EQ(Get(client_, dos + "defaultAudio"), "1");
      EXPECT_EQ(Get(client_, dos + "defaultUsb"), "0");
      EXPECT_EQ(Get(client_, dos + "defaultScsiType"), "buslogic");
      EXPECT_EQ(Get(client_, dos + "defaultVcpuNum"), "1");
   }
   EXPECT_EQ(Get(client_, Guest(7, "winxppro") + "rawKey"), "winXPPro");
}

TEST_F(VmhsConfigLimitsTest, MemoryLimitsFollowTheHostsSize)
{
   struct {
      uint32_t hostMb, minMb, maxMb;
   } cases[] = {
      {768, 64, 640}, {16384, 128, 14336}, {300, 32, 172}, {100, 32, 0}, {1024, 128, 896},
      {16u << 20, 128, 14u << 20},   // 16 TiB: counted without wrapping
   };
   for (const auto &c : cases) {
      uint32_t minMb = 0;
      uint32_t maxMb = 0;
      VMHSAllVMMemoryLimits(c.hostMb, &minMb, &maxMb);
      EXPECT_EQ(minMb, c.minMb) << c.hostMb;
      EXPECT_EQ(maxMb, c.maxMb) << c.hostMb;
   }

   ASSERT_EQ(Start(), 0);
   Republish(768);
   std::string all = Root() + "cfgLimits/allVMMemoryLimit/";
   EXPECT_EQ(Get(client_, all + "hostLimitMb"), "-1");
   EXPECT_EQ(Get(client_, all + "minMb"), "64");
   EXPECT_EQ(Get(client_, all + "maxMb"), "640");
   EXPECT_EQ(Get(client_, all + "defaultMb"), "640");
   EXPECT_EQ(Get(client_, Root() + "cfgLimits/perVMMemoryLimit/vmLimitMb"),
             std::to_string(HWVersion_GetMaxMemoryMB(21, 258)));

   // A small host: below the thresholds of every row, and warned of.
   std::string aurel = Guest(8, "norvane-aurel-64");
   EXPECT_EQ(Get(client_, aurel + "memory/minHostMb"), "1024");
   EXPECT_EQ(Get(client_, aurel + "memory/minMb"), "0");
   EXPECT_EQ(Get(client_, aurel + "memory/defaultMb"), "0");
   std::string w11 = Guest(8, "windows11-64");
   EXPECT_EQ(Get(client_, w11 + "memory/minMb"), "4096");
   EXPECT_EQ(Get(client_, w11 + "memory/warning"), "1");
}

}  // namespace
