/*
 * A storage configuration as the host services handle it: mounted into the
 * tree, changed through a request, written back, judged by an independent
 * reader of the configuration text (tqxRef.py) rather than by this code.
 */
#include <algorithm>
#include <sstream>

#include "vmdbvmcfg/tests/vmcfgFixture.h"

namespace {

using testsupport::ReadAll;
using testsupport::RunShell;
using testsupport::WriteAll;

const char kFixture[] =
   "# A VM with a disk on every bus\n"
   ".encoding = \"UTF-8\"\n"
   "config.version = \"8\"\n"
   "virtualHW.version = \"14\"\n"
   "virtualHW.productCompatibility = \"hosted\"\n"
   "displayName = \"storage  fixture\"\n"
   "memsize=\"1024\"   # set by hand\n"
   "ide0:0.present = \"TRUE\"\n"
   "ide0:0.fileName = \"boot.tqdk\"\n"
   "ide1:0.present = \"TRUE\"\n"
   "ide1:0.deviceType = \"cdrom-image\"\n"
   "ide1:0.fileName = \"install.iso\"\n"
   "scsi0.present = \"TRUE\"\n"
   "scsi0.virtualDev = \"lsilogic\"\n"
   "scsi0:0.present = \"TRUE\"\n"
   "scsi0:0.fileName = \"data.tqdk\"\n"
   "scsi0:0.mode = \"persistent\"\n"
   "sched.scsi0:0.bandwidthCap = \"1M\"\n"
   "scsi0:1.present = \"TRUE\"\n"
   "scsi0:1.deviceType = \"scsi-passthru\"\n"
   "scsi0:1.fileName = \"/dev/sg1\"\n"
   "scsi0:2.present = \"TRUE\"\n"
   "scsi0:2.deviceType = \"scsi-passthru-rdm\"\n"
   "scsi0:2.fileName = \"rdm.tqdk\"\n"
   "sata0.present = \"TRUE\"\n"
   "sata0:1.present = \"TRUE\"\n"
   "sata0:1.fileName = \"sata.tqdk\"\n"
   "sata0:1.writeThrough = \"TRUE\"\n"
   "nvme0.present = \"TRUE\"\n"
   "nvme0:0.present = \"TRUE\"\n"
   "nvme0:0.fileName = \"fast.tqdk\"\n"
   "sched.nvme0:0.throughputCap = \"3k\"\n"
   "ethernet0.present = \"TRUE\"\n"
   "ethernet0.virtualDev = \"e1000\"\n";

struct FileState {
   std::string bytes;
   ino_t inode;
   struct timespec mtime;
   bool operator==(const FileState &o) const
   {
      return bytes == o.bytes && inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
   }
};

FileState StateOf(const std::string &path)
{
   struct stat st;
   EXPECT_EQ(stat(path.c_str(), &st), 0);
   return {ReadAll(path), st.st_ino, st.st_mtim};
}

std::string Ref(const std::string &args)
{
   int status = 0;
   std::string out = RunShell(std::string(VMDBVMCFG_TEST_PYTHON) + " " + VMDBVMCFG_TEST_REF +
                                 " " + args,
                              &status);
   EXPECT_EQ(status, 0) << out;
   return out;
}

class EndToEndTest : public vmcfgtest::Fixture {
protected:
   void SetUp() override
   {
      Fixture::SetUp();
      path_ = Path("vm.tqx");
      WriteAll(path_, kFixture);
      ASSERT_EQ(VmdbVmCfg_GetVMPath(path_.c_str(), nullptr, vm_), 0);
      ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/access/"), 0);
   }
   std::string V(const char *rel) { return std::string(vm_) + rel; }

   int Mount(VmdbCtx *ctx)
   {
      char *err = nullptr;
      int ret = VmdbVmCfg_ReadConfig(ctx, vm_, path_.c_str(), nullptr, nullptr, nullptr, &err);
      EXPECT_EQ(err, nullptr) << err;
      free(err);
      return ret;
   }

   // A request holding a copy of the mounted tree, reached through "new".
   std::string NewRequest(VmdbCtx *ctx)
   {
      char elem[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_NewArrayIndex(ctx, V("tqx/cfgState/req/#").c_str(), elem), 0);
      char abs[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_GetRealPath(ctx, elem, abs), 0);
      std::string req = abs;
      EXPECT_EQ(Vmdb_CopyTree(ctx, ctx, V("tqx/cfgState/val/").c_str(), (req + "val").c_str()),
                0);
      EXPECT_EQ(Vmdb_Set(ctx, V("tqx/cfgState/new").c_str(), req.c_str()), 0);
      return req + "val/";
   }

   int Submit(VmdbCtx *ctx)
   {
      char *err = nullptr;
      int ret = VmdbVmCfg_WriteCfgStateRequest(ctx, vm_, path_.c_str(), true, nullptr, nullptr,
                                               V("tqx/cfgState/new").c_str(), &err);
      EXPECT_EQ(err, nullptr) << err;
      free(err);
      return ret;
   }

   std::string path_;
   char vm_[VMDB_PATH_SIZE];
};

TEST_F(EndToEndTest, MountedValuesAreThePartsValues)
{
   ASSERT_EQ(Mount(ctx_), 0);
   EXPECT_EQ(CurrentPath(), "/access/");
   EXPECT_EQ(Node(V("tqx/cfgVersion")), "8");
   EXPECT_EQ(Node(V("tqx/hwVersion")), "14");
   std::istringstream expected(Ref("expect " + path_));
   std::string line;
   int checked = 0;
   while (std::getline(expected, line)) {
      size_t eq = line.find('=');
      ASSERT_NE(eq, std::string::npos) << line;
      EXPECT_EQ(Node(V("tqx/cfgState/val/") + line.substr(0, eq)), line.substr(eq + 1))
         << line.substr(0, eq);
      checked++;
   }
   EXPECT_GT(checked, 80);
   // The raw list holds every key.
   uint32_t n = 0;
   ASSERT_EQ(Vmdb_GetNumChildren(ctx_, V("tqx/rawCfgState/val/all/#").c_str(), &n), 0);
   EXPECT_EQ(n, 32u);
}

TEST_F(EndToEndTest, RequestsChangeExactlyTheirKeys)
{
   ASSERT_EQ(Mount(ctx_), 0);
   FileState before = StateOf(path_);
   std::string old = Path("old.tqx");
   WriteAll(old, before.bytes);

   // Unchanged: the file is not touched at all.
   NewRequest(ctx_);
   ASSERT_EQ(Submit(ctx_), 0);
   EXPECT_TRUE(StateOf(path_) == before);

   // A mode and a cap.
   std::string val = NewRequest(ctx_);
   std::string disk = val + "dev/#_scsiDev0:0/class/scsiDev/subclass/disk/";
   ASSERT_EQ(Vmdb_Set(ctx_, (disk + "mode").c_str(), "undoable"), 0);
   ASSERT_EQ(Vmdb_SetInt64(ctx_, (disk + "sched/limit").c_str(), 2048), 0);
   ASSERT_EQ(Submit(ctx_), 0);
   EXPECT_EQ(CurrentPath(), "/access/");
   EXPECT_EQ(Ref("diff " + old + " " + path_),
             "changed scsi0:0.mode persistent -> undoable\n"
             "added sched.scsi0:0.throughputCap 2k\n"
             "other lines identical\n");

   // A removed disk element: its present key FALSE, its other keys gone.
   ASSERT_EQ(Mount(ctx_), 0);
   WriteAll(old, ReadAll(path_));
   val = NewRequest(ctx_);
   ASSERT_EQ(Vmdb_Unset(ctx_, (val + "dev/#_sataDev0:1/").c_str()), 0);
   ASSERT_EQ(Submit(ctx_), 0);
   EXPECT_EQ(Ref("diff " + old + " " + path_),
             "changed sata0:1.present TRUE -> FALSE\n"
             "removed sata0:1.fileName\n"
             "removed sata0:1.writeThrough\n"
             "other lines identical\n");
   ASSERT_EQ(Mount(ctx_), 0);
   EXPECT_EQ(Vmdb_Exists(ctx_, V("tqx/cfgState/val/dev/#_sataDev0:1/").c_str()), 1);
}

TEST_F(EndToEndTest, TheSameInsideOneTransactionOnAClone)
{
   ASSERT_EQ(Mount(ctx_), 0);
   std::string old = Path("old.tqx");
   WriteAll(old, ReadAll(path_));
   VmdbCtx *clone = nullptr;
   ASSERT_EQ(Vmdb_CloneCtx(ctx_, VMDB_CLONE_ROOT, &clone), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(clone), 0);
   std::string val = NewRequest(clone);
   ASSERT_EQ(Vmdb_Set(clone, (val + "dev/#_nvmeDev0:0/class/nvmeDev/subclass/disk/mode").c_str(),
                      "independent-nonpersistent"),
             0);
   ASSERT_EQ(Submit(clone), 0);
   ASSERT_EQ(Mount(clone), 0);
   // Nothing is visible outside before the commit.
   std::string mode = V("tqx/cfgState/val/dev/#_nvmeDev0:0/class/nvmeDev/subclass/disk/mode");
   EXPECT_EQ(Node(mode), "persistent");
   ASSERT_EQ(Vmdb_EndTransaction(clone, true), 0);
   Vmdb_FreeCtx(clone);
   EXPECT_EQ(Node(mode), "independent-nonpersistent");
   EXPECT_EQ(Ref("diff " + old + " " + path_),
             "added nvme0:0.mode independent-nonpersistent\n"
             "other lines identical\n");
}

// Every device class and option group at once.
class KitchenSinkTest : public EndToEndTest {
protected:
   void SetUp() override
   {
      EndToEndTest::SetUp();
      WriteAll(path_, ReadAll(VMDBVMCFG_TEST_SINK));
   }
   // Every node value the independent reader derives from the file.
   void ExpectReferenceValues()
   {
      std::istringstream expected(Ref("expect " + path_));
      std::string line;
      int checked = 0;
      while (std::getline(expected, line)) {
         size_t eq = line.find('=');
         ASSERT_NE(eq, std::string::npos) << line;
         EXPECT_EQ(Node(V("tqx/cfgState/val/") + line.substr(0, eq)), line.substr(eq + 1))
            << line.substr(0, eq);
         checked++;
      }
      EXPECT_GT(checked, 250);
   }
};

TEST_F(KitchenSinkTest, ReadsWritesBackAndChangesOnlyTheNamedKeys)
{
   ASSERT_EQ(Mount(ctx_), 0);
   ExpectReferenceValues();
   EXPECT_EQ(Node(V("tqx/cfgState/val/dev/#_nic0/class/nic/emulation")), "e1000");
   EXPECT_EQ(Node(V("tqx/cfgState/val/readme/#1/fileName")), "<-19>");

   // Unchanged: not even the mtime moves.
   FileState before = StateOf(path_);
   NewRequest(ctx_);
   ASSERT_EQ(Submit(ctx_), 0);
   EXPECT_TRUE(StateOf(path_) == before);

   struct Change {
      const char *node;
      const char *value;
      const char *diff;
   };
   const Change changes[] = {
      {"dev/#_memory/class/memory/sizeMb", "2048", "changed memsize 4096 -> 2048\n"},
      {"dev/#_nic3/class/nic/hostif", "nat", "changed ethernet3.connectionType custom -> nat\n"},
      {"dev/#_serial2/class/serial/hostif/pipe/endPoint", "server",
       "changed serial2.pipe.endPoint client -> server\n"},
      {"guestIsolation/getMhzDisable", "0",
       "changed isolation.tools.getMhz.disable TRUE -> FALSE\n"},
      {"cpuid/cpuid_1_ecx", "----:----:----:----:----:----:----:----",
       "changed cpuid.1.ecx ----:----:----:----:----:----:--h-:---- -> "
       "----:----:----:----:----:----:----:----\n"},
      {"sharedFolder/#1/writeAccess", "1", "added sharedFolder1.writeAccess TRUE\n"},
      {"powerType/reset", "hard", "changed powerType.reset soft -> hard\n"},
      {"snapshot/rollingTier/#1/interval", "60", "changed rollingTier1.interval 86400 -> 60\n"},
   };
   std::string old = Path("old.tqx");
   for (const Change &c : changes) {
      SCOPED_TRACE(c.node);
      ASSERT_EQ(Mount(ctx_), 0);
      WriteAll(old, ReadAll(path_));
      std::string val = NewRequest(ctx_);
      ASSERT_EQ(Vmdb_Set(ctx_, (val + c.node).c_str(), c.value), 0);
      ASSERT_EQ(Submit(ctx_), 0);
      EXPECT_EQ(Ref("diff " + old + " " + path_), std::string(c.diff) + "other lines identical\n");
   }

   // A second read of an unchanged file leaves every value as it was.
   ASSERT_EQ(Mount(ctx_), 0);
   ASSERT_EQ(Mount(ctx_), 0);
   ExpectReferenceValues();
}

TEST_F(KitchenSinkTest, APartialTreeIsRefused)
{
   ASSERT_EQ(Mount(ctx_), 0);
   FileState before = StateOf(path_);
   std::string val = NewRequest(ctx_);
   ASSERT_EQ(Vmdb_Unset(ctx_, (val + "dev/#_vcpu/").c_str()), 0);
   char *err = nullptr;
   EXPECT_EQ(VmdbVmCfg_WriteCfgStateRequest(ctx_, vm_, path_.c_str(), true, nullptr, nullptr,
                                            V("tqx/cfgState/new").c_str(), &err),
             VMDB_E_INVALIDARG);
   free(err);
   EXPECT_TRUE(StateOf(path_) == before);
}

}  // namespace
