// brennet deleteVM of powered-off VMs: a VM in work/vm with a snapshot,
// and a linked clone of that snapshot in work/clone.  Deleting the parent
// takes its files but keeps the snapshot's disk the clone runs on (and
// the state files of a snapshot of a running VM, which it resumes from);
// deleting the clone takes its directory and leaves the parent's files
// alone; a refused delete changes no byte.
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brennetRun.h"
#include "checkpointdumper/dumper.h"
#include "connect/connect.h"
#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "snapshot/snapshot.h"
#include "testsupport/eventWait.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"

namespace {

using brennettest::Result;

const uint64_t kSectors = 2048;

class BrennetDeleteVM : public brennettest::World {
protected:
   void SetUp() override
   {
      World::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      Snapshot_Init(false);
      ASSERT_EQ(mkdir(Path("work/vm").c_str(), 0700), 0);
      ASSERT_EQ(mkdir(Path("work/clone").c_str(), 0700), 0);
      MakeDisk("work/vm/d0.tqdk");
      WriteSector("work/vm/d0.tqdk", 3, 'a');
      testsupport::WriteAll(Path("work/vm/vm.tqx"), Config("vm.nvram", "d0.tqdk"));
      testsupport::WriteAll(Path("work/vm/vm.nvram"), "nvram");
      testsupport::WriteAll(Path("work/vm/norvane.log"), "log");
      int32_t uid = 0;
      ASSERT_EQ(Snapshot_Take(Path("work/vm/vm.tqx").c_str(), nullptr, nullptr, "s1", "", 0, 0,
                              nullptr, 0, nullptr, nullptr, &uid, nullptr)
                   .code,
                SNAPSHOT_SUCCESS);

      /* The linked clone: a child of the snapshot's disk, the relation
       * recorded on both sides. */
      MakeChild("work/vm/d0.tqdk", "work/clone/d0-cl1.tqdk");
      WriteSector("work/clone/d0-cl1.tqdk", 4, 'c');
      testsupport::WriteAll(Path("work/clone/clone.tqx"), Config("clone.nvram", "d0-cl1.tqdk"));
      testsupport::WriteAll(Path("work/clone/clone.tqsd"),
                            ".encoding = \"UTF-8\"\nnumCloneOf = \"1\"\ncloneOf0 = \"" +
                               Path("work/vm/vm.tqx") +
                               "\"\nnumSentinels = \"1\"\nsentinel0 = \"d0-cl1.tqdk\"\n");
      testsupport::WriteAll(Path("work/clone/clone.nvram"), "nvram");
      std::string db = testsupport::ReadAll(Path("work/vm/vm.tqsd"));
      testsupport::WriteAll(Path("work/vm/vm.tqsd"),
                            db + "snapshot0.numClones = \"1\"\nsnapshot0.clone0 = \"" +
                               Path("work/clone/clone.tqx") + "\"\n");
   }

   /* A powered-off VM's configuration with one disk. */
   static std::string Config(const std::string &nvram, const std::string &disk)
   {
      return ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"19\"\n"
             "nvram = \"" + nvram + "\"\nscsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
             "scsi0:0.fileName = \"" + disk + "\"\n";
   }

   void TearDown() override
   {
      Snapshot_Exit();
      DiskLib_Exit();
      World::TearDown();
   }

   void MakeDisk(const std::string &name)
   {
      testsupport::CreateSparseDisk(Path(name), kSectors);
   }

   void MakeChild(const std::string &parent, const std::string &child)
   {
      testsupport::CreateChildDisk(Path(parent), Path(child));
   }

   void WriteSector(const std::string &disk, uint64_t sector, char fill)
   {
      testsupport::WriteDiskSector(Path(disk), sector, fill);
   }

   std::string ReadSector(const std::string &disk, uint64_t sector)
   {
      return testsupport::ReadDiskSector(Path(disk), sector);
   }

   /* Every file below work/ with its bytes. */
   std::map<std::string, std::string> Files() { return testsupport::FilesBelow(Path("work")); }

   std::string Names() { return testsupport::NamesOf(Files()); }

   bool IsDir(const std::string &name) { return testsupport::IsDirectory(Path(name)); }
};

/* The snapshot of a powered-off VM: its state file serves no clone and
 * goes; one of a running VM (type 1 or 2) keeps its state and memory files,
 * which the clone resumes from. */
TEST_F(BrennetDeleteVM, TheParentGoesAndKeepsWhatItsCloneRunsOnThenTheCloneGoes)
{
   struct Case {
      const char *type;
      bool keepsState;
   } cases[] = {{nullptr, false}, {"1", true}, {"2", true}};
   std::string state = "./vm/vm-Snapshot1.tqsn";
   std::string memory = "./vm/vm-Snapshot1.tqem";
   std::map<std::string, std::string> start = Files();
   ASSERT_EQ(start.count(state), 1u) << Names();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.type != nullptr ? c.type : "0");
      for (const auto &file : start) {
         testsupport::WriteAll(Path("work/" + file.first.substr(2)), file.second);
      }
      std::string extra;
      if (c.type != nullptr) {
         testsupport::WriteAll(Path("work/vm/vm.tqsd"),
                               start["./vm/vm.tqsd"] + "snapshot0.type = \"" + c.type + "\"\n");
         testsupport::WriteAll(Path("work/vm/vm-Snapshot1.tqem"), "memory");
         extra = memory + " " + state + " ";
      }
      Result r = Run({"deleteVM", "vm/vm.tqx"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(Names(), "./clone/clone.nvram ./clone/clone.tqsd ./clone/clone.tqx "
                         "./clone/d0-cl1.tqdk ./vm/d0.tqdk " + extra);
      EXPECT_EQ(ReadSector("work/clone/d0-cl1.tqdk", 3), std::string(512, 'a'));
      EXPECT_EQ(ReadSector("work/clone/d0-cl1.tqdk", 4), std::string(512, 'c'));

      std::map<std::string, std::string> parent = Files();
      r = Run({"deleteVM", "clone/clone.tqx"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_FALSE(IsDir("work/clone"));
      EXPECT_EQ(Files()["./vm/d0.tqdk"], parent["./vm/d0.tqdk"]);
      EXPECT_EQ(Names(), "./vm/d0.tqdk " + extra);
      if (c.keepsState) {
         unlink(Path("work/vm/vm-Snapshot1.tqsn").c_str());
         unlink(Path("work/vm/vm-Snapshot1.tqem").c_str());
      }
      ASSERT_EQ(mkdir(Path("work/clone").c_str(), 0700), 0);
   }
}

TEST_F(BrennetDeleteVM, TheCloneGoesFirstAndItsParentForgetsIt)
{
   Result r = Run({"deleteVM", "clone/clone.tqx"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_FALSE(IsDir("work/clone"));
   EXPECT_EQ(testsupport::ReadAll(Path("work/vm/vm.tqsd")).find("clone"), std::string::npos)
      << testsupport::ReadAll(Path("work/vm/vm.tqsd"));
   r = Run({"deleteVM", "vm/vm.tqx"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(Names(), "");
   EXPECT_FALSE(IsDir("work/vm"));
}

/* What a killed take left (its state file with the dumper's mark, a child
 * of the VM's current disk) goes with the VM; a user's file of a like name
 * stays, and with it the folder. */
TEST_F(BrennetDeleteVM, WhatAKilledTakeLeftGoesWithTheVM)
{
   ASSERT_EQ(Run({"deleteVM", "clone/clone.tqx"}).status, 0);
   std::string cfg = testsupport::ReadAll(Path("work/vm/vm.tqx"));
   ASSERT_NE(cfg.find("d0-000001.tqdk"), std::string::npos) << cfg;
   const uint32_t mark = DUMPER_MAGIC_IN_PROGRESS;
   testsupport::WriteAll(Path("work/vm/vm-Snapshot2.tqsn"),
                         std::string(reinterpret_cast<const char *>(&mark), sizeof mark) +
                            std::string(60, 'x'));
   testsupport::WriteAll(Path("work/vm/vm-Snapshot2.tqem"), "memory");
   MakeChild("work/vm/d0-000001.tqdk", "work/vm/d0-000002.tqdk");
   testsupport::WriteAll(Path("work/vm/vm-Snapshot3.tqsn"), "the user's own notes");
   Result r = Run({"deleteVM", "vm/vm.tqx"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(Names(), "./vm/vm-Snapshot3.tqsn ");
   EXPECT_EQ(testsupport::ReadAll(Path("work/vm/vm-Snapshot3.tqsn")), "the user's own notes");
}

/* What a disk create killed before its end left beside the VM (its
 * staging folder, with the disk uncommitted or committed) and what a grow
 * of one of the VM's disks killed before its rename left (the temporary
 * and its lock folder) go with the VM; a committed disk the VM does not
 * name, and a file of the user's under a temporary's ending, stay. */
TEST_F(BrennetDeleteVM, WhatKilledCreatesAndGrowsLeftGoesWithTheVM)
{
   ASSERT_EQ(Run({"deleteVM", "clone/clone.tqx"}).status, 0);
   std::string cfg = testsupport::ReadAll(Path("work/vm/vm.tqx"));
   ASSERT_NE(cfg.find("d0-000001.tqdk"), std::string::npos) << cfg;
   ASSERT_EQ(mkdir(Path("work/vm/.creating-new.tqdk").c_str(), 0700), 0);
   MakeDisk("work/vm/.creating-new.tqdk/new.tqdk");
   ASSERT_EQ(mkdir(Path("work/vm/.creating-kept.tqdk").c_str(), 0700), 0);
   MakeDisk("work/vm/kept.tqdk");
   ASSERT_EQ(link(Path("work/vm/kept.tqdk").c_str(),
                  Path("work/vm/.creating-kept.tqdk/kept.tqdk").c_str()),
             0);
   MakeDisk("work/vm/d0-000001.tqdk-dfgshkgrw-tmp");
   ASSERT_EQ(mkdir(Path("work/vm/d0-000001.tqdk-dfgshkgrw-tmp.lck").c_str(), 0700), 0);
   testsupport::WriteAll(Path("work/vm/notes-dfgshkgrw-tmp"), "the user's own notes");
   Result r = Run({"deleteVM", "vm/vm.tqx"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(Names(), "./vm/kept.tqdk ./vm/notes-dfgshkgrw-tmp ");
   std::vector<std::string> left;
   for (const auto &entry : std::filesystem::directory_iterator(Path("work/vm"))) {
      left.push_back(entry.path().filename().string());
   }
   std::sort(left.begin(), left.end());
   EXPECT_EQ(left, (std::vector<std::string>{"kept.tqdk", "notes-dfgshkgrw-tmp"}));
}

/* A take killed while it wrote its state file: the save has no header
 * yet, and it goes with the VM; a file of the user's under such a name,
 * a letter away from it, stays. */
TEST_F(BrennetDeleteVM, AStateFileAKilledTakeLeftHalfWrittenGoesWithTheVM)
{
   ASSERT_EQ(Run({"deleteVM", "clone/clone.tqx"}).status, 0);
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   ASSERT_TRUE(Dumper_BeginSaveDefault(d, 1, Path("work/vm/vm-Snapshot2.tqsn").c_str()));
   ASSERT_TRUE(Dumper_BeginGroup(d, "Snapshot"));
   const std::string cfg(10000, 'c');
   ASSERT_TRUE(Dumper_BeginWriteBlock(d, "cfgFile", -1, -1, cfg.size(), 0));
   Dumper_WriteBlock(d, cfg.data(), cfg.size());
   /* The kill: nothing after this reaches the file. */
   Dumper_SetError(d, 1);
   Dumper_EndSave(d, 0);
   Dumper_Destroy(d);
   std::string look = testsupport::ReadAll(Path("work/vm/vm-Snapshot2.tqsn"));
   const uint64_t start = Dumper_FirstGroupOffset(Dumper_ChooseVersion(true, false, 1), 1);
   ASSERT_EQ(look.substr(start + 2, 7), "cfgFile");
   look[start + 8] = 'X';
   testsupport::WriteAll(Path("work/vm/vm-Snapshot3.tqsn"), look);
   Result r = Run({"deleteVM", "vm/vm.tqx"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(Names(), "./vm/vm-Snapshot3.tqsn ");
   EXPECT_EQ(testsupport::ReadAll(Path("work/vm/vm-Snapshot3.tqsn")), look);
}

/* A VM whose disk names an extent outside its folder (by name or by a
 * link) or a FIFO in it: the delete never blocks and never touches the
 * outside file; the VM's other files still go. */
TEST_F(BrennetDeleteVM, ADiskLeadingOutOrAFifoIsNeverFollowed)
{
   ASSERT_EQ(mkdir(Path("work/docs").c_str(), 0700), 0);
   const std::string thesis(16 * 512, 't');
   testsupport::WriteAll(Path("work/docs/thesis.odt"), thesis);
   struct Case {
      const char *what, *extent;
      bool link, fifo;
   } cases[] = {
      {"an extent named out of the folder", "../docs/thesis.odt", false, false},
      {"an extent by its full name", nullptr, false, false},
      {"an extent linked out of the folder", "link.tqdk", true, false},
      {"a FIFO as the extent", "fifo.tqdk", false, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(mkdir(Path("work/h").c_str(), 0700), 0);
      std::string extent = c.extent != nullptr ? c.extent : Path("work/docs/thesis.odt");
      if (c.link) {
         ASSERT_EQ(symlink(Path("work/docs/thesis.odt").c_str(), Path("work/h/link.tqdk").c_str()),
                   0);
      }
      if (c.fifo) {
         ASSERT_EQ(mkfifo(Path("work/h/fifo.tqdk").c_str(), 0600), 0);
      }
      testsupport::WriteAll(
         Path("work/h/d.tqdk"),
         "# Disk DescriptorFile\nversion=1\nCID=0000000a\nparentCID=ffffffff\n"
         "createType=\"monolithicFlat\"\n\n# Extent description\nRW 16 FLAT \"" + extent +
            "\" 0\n\n#DDB\n\nddb.adapterType = \"lsilogic\"\n");
      testsupport::WriteAll(Path("work/h/h.tqx"), Config("h.nvram", "d.tqdk"));
      testsupport::WriteAll(Path("work/h/h.nvram"), "nvram");
      pid_t pid = Start({"deleteVM", "h/h.tqx"});
      bool ended = testsupport::WaitUntil(
         [&] {
            int status = 0;
            return waitpid(pid, &status, WNOHANG) == pid;
         },
         std::chrono::seconds(20));
      if (!ended) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
      EXPECT_TRUE(ended) << "deleteVM blocked";
      EXPECT_EQ(testsupport::ReadAll(Path("work/docs/thesis.odt")), thesis);
      EXPECT_FALSE(testsupport::IsDirectory(Path("work/h")) &&
                   testsupport::ReadAll(Path("work/h/h.nvram")) == "nvram")
         << "the VM's own files stayed";
      if (c.fifo && testsupport::IsDirectory(Path("work/h"))) {
         struct stat st;
         EXPECT_TRUE(lstat(Path("work/h/fifo.tqdk").c_str(), &st) != 0 || S_ISFIFO(st.st_mode));
      }
      ASSERT_TRUE(testsupport::RemoveTree(Path("work/h")));
   }
}

TEST_F(BrennetDeleteVM, ARefusedDeleteChangesNothing)
{
   std::string cfg = testsupport::ReadAll(Path("work/vm/vm.tqx"));
   testsupport::WriteAll(Path("work/vm/vm.tqx"), cfg + "templateVM = \"TRUE\"\n");
   /* The open before every command writes the VM's back-link file; what
    * the refused delete leaves is judged against a VM opened once. */
   Run({"checkToolsState", "vm/vm.tqx"});
   std::map<std::string, std::string> before = Files();
   ASSERT_EQ(before.count("./vm/vm.tqxf"), 1u) << Names();
   Result r = Run({"deleteVM", "vm/vm.tqx"});
   EXPECT_EQ(r.status, 255) << r.out << r.err;
   EXPECT_EQ(r.out, "Error: Cannot perform this operation on a template virtual machine\n");
   std::map<std::string, std::string> after = Files();
   for (const auto &[name, bytes] : before) {
      EXPECT_EQ(after[name], bytes) << name;
   }
   EXPECT_EQ(after.size(), before.size()) << Names();
}

/* What a killed VM process leaves in the run folder: its socket folder
 * (a socket nobody listens on, the "configFile" link) and the VM's link.
 * The folder, under its name. */
std::string LeaveEndedFolder(const std::string &run, const std::string &config,
                             const std::string &name)
{
   std::string dir = run + "/" + name;
   EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
   std::string real = testsupport::Take(realpath(config.c_str(), nullptr));
   EXPECT_EQ(symlink(real.c_str(), (dir + "/configFile").c_str()), 0);
   int s = socket(AF_UNIX, SOCK_STREAM, 0);
   struct sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   std::string sock = dir + "/tqx-live-fd";
   EXPECT_LT(sock.size(), sizeof addr.sun_path);
   strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
   EXPECT_EQ(bind(s, (struct sockaddr *)&addr, sizeof addr), 0);
   close(s);
   std::string link = run + "/" + testsupport::Take(CnxUnix_RunLinkName(config.c_str()));
   EXPECT_EQ(symlink(dir.c_str(), link.c_str()), 0);
   return dir;
}

/* The VM's run-folder entries go with it; another VM's stay. */
TEST_F(BrennetDeleteVM, TheFolderAKilledVMProcessLeftGoesWithTheVM)
{
   std::string ended = LeaveEndedFolder(RunDir(), Path("work/vm/vm.tqx"), "tqx-ended1");
   std::string other = LeaveEndedFolder(RunDir(), Path("work/clone/clone.tqx"), "tqx-other1");
   Result r = Run({"deleteVM", "vm/vm.tqx"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_FALSE(testsupport::IsDirectory(ended));
   std::string otherLink =
      testsupport::Take(CnxUnix_RunLinkName(Path("work/clone/clone.tqx").c_str()));
   std::vector<std::string> left = testsupport::List(RunDir());
   std::sort(left.begin(), left.end());
   EXPECT_EQ(left, (std::vector<std::string>{otherLink, "tqx-other1"}));
   EXPECT_TRUE(testsupport::IsDirectory(other));
}

}  // namespace
