// The host files of a VM: getVMFiles as a client writes it, the whole
// enumeration of a configuration file's files, and a list deletion that
// spares what the VM does not own.
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/safeAlloc.h"
#include "testsupport/testDisks.h"
#include "vmhsTestUtil.h"

namespace {

using vmhstest::Get;

// MakeFixture lays out one VM whose files differ in kind and place, and both tests list it: one by
// calling the enumeration directly and checking flags, the other through the command a client
// writes.
class VmhsFileListTest : public vmhstest::StartedHostTest {
protected:
   /* vms/a with a disk, a CD image elsewhere, a floppy image and log files. */
   std::string MakeFixture()
   {
      std::string cfg = MakeVm("a", "scsi0.present = \"TRUE\"\n"
                                    "scsi0:0.present = \"TRUE\"\n"
                                    "scsi0:0.fileName = \"d.tqdk\"\n"
                                    "ide1:0.present = \"TRUE\"\n"
                                    "ide1:0.deviceType = \"cdrom-image\"\n"
                                    "ide1:0.fileName = \"" + Path("iso/os.iso") + "\"\n"
                                    "floppy0.present = \"TRUE\"\n"
                                    "floppy0.fileType = \"file\"\n"
                                    "floppy0.fileName = \"f.flp\"\n"
                                    "nvram = \"a.nvram\"\n");
      testsupport::CreateSparseDisk(Path("vms/a/d.tqdk"));
      mkdir(Path("iso").c_str(), 0755);
      filetest::WriteAll(Path("iso/os.iso"), "iso");
      // norvane-x.log is the odd one out: it looks like the numbered log norvane-3.log but has no
      // number, and must be neither listed nor deleted.
      for (const char *f : {"f.flp", "a.nvram", "norvane.log", "norvane-3.log", "norvane-x.log",
                            "core.12", "stats64-2"}) {
         filetest::WriteAll(Path(std::string("vms/a/") + f), "x");
      }
      return cfg;
   }

   /* Flags by base name, or-ed over the entries of one name. */
   static std::map<std::string, uint32_t> ByName(const VMHSFileList *list)
   {
      std::map<std::string, uint32_t> out;
      for (int32_t i = 0; i < list->count; i++) {
         std::string p = list->entries[i].path;
         // A first use of a name starts at 0, so or-ing is enough. For "/t/vms/a/d.tqdk" the key
         // is "d.tqdk"; a path without a slash is kept whole, as npos + 1 wraps to 0.
         out[p.substr(p.rfind('/') + 1)] |= list->entries[i].flags;
      }
      return out;
   }
};

TEST_F(VmhsFileListTest, EnumeratesEveryHostFileOfAConfigurationWithItsFlags)
{
   std::string cfg = MakeFixture();
   VMHSFileList *list = nullptr;
   ASSERT_EQ(VMHS_EnumVmFilesForCfgFile(cfg.c_str(), &list), 0);
   std::map<std::string, uint32_t> files = ByName(list);
   std::map<std::string, uint32_t> want = {
      {"a.tqx", 0},       {"d.tqdk", 0x10},     {"os.iso", 0x6},     {"f.flp", 0x46},
      {"norvane.log", 0}, {"norvane-3.log", 0}, {"core.12", 0},      {"stats64-2", 0},
      {"a.nvram", 0},
   };
   for (const auto &w : want) {
      // The presence check comes first because files[...] would insert a missing name with flags
      // 0, which would then pass for the entries that expect 0.
      ASSERT_TRUE(files.count(w.first) != 0) << w.first << " " << ::testing::PrintToString(files);
      // Bit 0x20 is masked out and may be set or not: 0x30 and 0x10 both satisfy d.tqdk. The
      // remaining bits must match exactly.
      EXPECT_EQ(files[w.first] & ~0x20u, w.second) << w.first;
   }
   EXPECT_EQ(files.count("norvane-x.log"), 0u);
   /* Paths are canonical. */
   char *canonical = Util_GetCanonicalPath(cfg.c_str());
   // The configuration file itself is expected as the first entry.
   EXPECT_STREQ(list->entries[0].path, canonical);
   free(canonical);

   /* Deleting the list spares the image the VM does not own. */
   EXPECT_EQ(VMHSDeleteFileList(list, nullptr), 0);
   EXPECT_TRUE(filetest::Exists(Path("iso/os.iso")));
   EXPECT_FALSE(filetest::Exists(cfg));
   EXPECT_FALSE(filetest::Exists(Path("vms/a/norvane-3.log")));
   EXPECT_TRUE(filetest::Exists(Path("vms/a/norvane-x.log")));
   // VMHSDeleteFileList removes the files on disk, not the list, which still has to be destroyed.
   VMHSFileListDestroy(list);

   EXPECT_EQ(VMHS_EnumVmFilesForCfgFile(Path("vms/none.tqx").c_str(), &list), -1);
   // list still held the address of the destroyed list before this call, so NULL here shows that a
   // failed enumeration resets the output.
   EXPECT_EQ(list, nullptr);
}

TEST_F(VmhsFileListTest, GetVMFilesListsWhatTheSnapshotLibraryNames)
{
   std::string cfg = MakeFixture();
   std::string entry = vmhstest::BeginEntry(client_, Root() + "util/vm/cmd/", "getVMFiles",
                                            {{"cfgPath", cfg}});
   vmhstest::EndEntry(client_);
   // The results under out are read only once the command has ended as "done".
   ASSERT_EQ(vmhstest::CommandOutcome(client_, entry), "done");
   std::vector<std::string> paths;
   char at[VMDB_PATH_SIZE];
   std::string cur = entry + "op/getVMFiles/out/#";
   // The walk starts from the "#" placeholder, and each path found is copied to cur, so input and
   // output buffers stay apart on the next call. It ends at the first nonzero return.
   while (Vmdb_GetNextSibling(client_, cur.c_str(), at) == 0) {
      cur = at;
      paths.push_back(Get(client_, cur + "path"));
   }
   ASSERT_FALSE(paths.empty());
   EXPECT_NE(std::find(paths.begin(), paths.end(), Path("vms/a/d.tqdk")), paths.end())
      << ::testing::PrintToString(paths);

   std::string none = vmhstest::BeginEntry(client_, Root() + "util/vm/cmd/", "getVMFiles",
                                           {{"cfgPath", Path("vms/none.tqx")}});
   vmhstest::EndEntry(client_);
   std::string outcome = vmhstest::CommandOutcome(client_, none);
   // Only the "error " prefix and a part of the message are fixed; the error number is left open.
   EXPECT_EQ(outcome.substr(0, 6), "error ") << outcome;
   EXPECT_NE(outcome.find("Cannot enumerate VM files"), std::string::npos) << outcome;
}

}  // namespace
