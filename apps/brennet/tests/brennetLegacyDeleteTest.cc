// brennet deleteVM of a powered-off VM of configuration version 7: its
// disks go with their redo logs, then what such a VM leaves beside its
// configuration, then the directory when nothing else is in it; a disk that
// cannot be deleted stops the delete before any file is touched.
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "brennetRun.h"
#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"

namespace {

using brennettest::Result;

class BrennetLegacyDelete : public brennettest::World {
protected:
   void SetUp() override
   {
      World::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      MakeOldVm();
   }

   void TearDown() override
   {
      DiskLib_Exit();
      World::TearDown();
   }

   /* The version 7 VM in work/old, with its disks and side files. */
   void MakeOldVm()
   {
      ASSERT_EQ(mkdir(Path("work/old").c_str(), 0700), 0);
      MakeDisk("work/old/d0.tqdk");
      MakeDisk("work/old/d1.tqdk");
      WriteSector("work/old/d0.tqdk", 2, 'a');
      // The running point of the undoable disk: a redo log beside it.
      MakeChild("work/old/d0.tqdk", "work/old/d0.tqdk.REDO_a01");
      testsupport::WriteAll(Path("work/old/old.tqx"),
                            ".encoding = \"UTF-8\"\nconfig.version = \"7\"\n"
                            "virtualHW.version = \"4\"\nnvram = \"old.nvram\"\n"
                            "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                            "scsi0:0.fileName = \"d0.tqdk\"\nscsi0:0.mode = \"undoable\"\n"
                            "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"d1.tqdk\"\n");
      for (const char *f : {"old.tqx.sav", "old.nvram", "old.nvram.sav", "old.tqsn", "old.png",
                            "norvane.log", "norvane-0.log", "core", "core.4711", "old.dmp"}) {
         testsupport::WriteAll(Path(std::string("work/old/") + f), f);
      }
      ASSERT_EQ(mkdir(Path("work/old/stats").c_str(), 0700), 0);
      testsupport::WriteAll(Path("work/old/stats/s"), "stats");
   }

   void MakeDisk(const std::string &name)
   {
      testsupport::CreateSparseDisk(Path(name));
   }

   void MakeChild(const std::string &parent, const std::string &child)
   {
      testsupport::CreateChildDisk(Path(parent), Path(child));
   }

   void WriteSector(const std::string &disk, uint64_t sector, char fill)
   {
      testsupport::WriteDiskSector(Path(disk), sector, fill);
   }

   std::map<std::string, std::string> Files() { return testsupport::FilesBelow(Path("work")); }
   std::string Names() { return testsupport::NamesOf(Files()); }
};

TEST_F(BrennetLegacyDelete, TheToolsVersionComesFromTheRunningPoint)
{
   // Only the redo log the undoable disk runs on knows the tools.
   DiskHandle disk = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("work/old/d0.tqdk.REDO_a01").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr,
                          &disk) & 0xffu,
             0u);
   ASSERT_EQ(DiskLib_DBSet(disk, "toolsVersion", "12352") & 0xffu, 0u);
   DiskLib_Close(disk);
   Result r = Run({"-T", "halbr", "checkToolsState", "old/old.tqx"});
   EXPECT_EQ(r.out, "installed\n") << r.err;
   EXPECT_EQ(r.status, 0);
}

TEST_F(BrennetLegacyDelete, TheVMAndItsRedoLogsGoOtherFilesStay)
{
   testsupport::WriteAll(Path("work/old/core1"), "not a core file");
   testsupport::WriteAll(Path("work/old/notes.txt"), "the user's");
   Result r = Run({"deleteVM", "old/old.tqx"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(Names(), "./old/core1 ./old/notes.txt ") << r.out << r.err;

   // Without foreign files the directory goes too.
   testsupport::RemoveTree(Path("work/old"));
   MakeOldVm();
   r = Run({"deleteVM", "old/old.tqx"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(Names(), "");
   EXPECT_FALSE(testsupport::Exists(Path("work/old")));
}

TEST_F(BrennetLegacyDelete, ADiskThatCannotBeDeletedStopsBeforeAnyFile)
{
   testsupport::WriteAll(Path("work/old/d1.tqdk"), "# Disk DescriptorFile\nbroken\n");
   /* The open before every command writes the VM's back-link file; what
    * the refused delete leaves is judged against a VM opened once. */
   Run({"checkToolsState", "old/old.tqx"});
   std::map<std::string, std::string> before = Files();
   Result r = Run({"deleteVM", "old/old.tqx"});
   EXPECT_NE(r.status, 0) << r.out << r.err;
   std::map<std::string, std::string> after = Files();
   /* A run's mount may still hold the configuration's lock when brennet
    * exits; a lock entry of a gone process is reclaimed by the next lock
    * and is no file of the VM. */
   for (auto *files : {&before, &after}) {
      for (auto it = files->begin(); it != files->end();) {
         it = it->first.rfind("./old/old.tqx.lck/", 0) == 0 ? files->erase(it) : std::next(it);
      }
   }
   for (const auto &[name, bytes] : before) {
      EXPECT_EQ(after[name], bytes) << name;
   }
   EXPECT_EQ(after.size(), before.size()) << Names();
}

}  // namespace
