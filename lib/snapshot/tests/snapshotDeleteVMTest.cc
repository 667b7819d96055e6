/*
 * Deleting a whole VM: a VM in vm/ with two disks, a snapshot, NVRAM, logs
 * and statistics, and a linked clone in clone/ made from the snapshot.
 * What goes and what stays is judged by the directory listing; a refused
 * delete leaves every byte as it was.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "file/fileLock.h"
#include "snapshot/ops/snapshotDeleteVM.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "snapshotVmTest.h"

namespace {

using snapshottest::Key;

// Each test gets a fresh VM from SetUp, runs one of the delete or unclone calls on it, and then
// compares Names() or Files() with what should be left. SetUp ends with snapshot 1 taken, so each
// of the two disks is already a chain of two files: d0.tqdk and d1.tqdk belong to the snapshot,
// and the VM itself runs on d0-000001.tqdk and d1-000001.tqdk.
class SnapshotDeleteVMTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotDeleteVMTest() : SnapshotVmTest("snapshotDeleteVM") {}

   void SetUp() override
   {
      SnapshotVmTest::SetUp();
      ASSERT_EQ(mkdir(Path("vm").c_str(), 0700), 0);
      ASSERT_EQ(mkdir(Path("vm/stats").c_str(), 0700), 0);
      ASSERT_EQ(mkdir(Path("outside").c_str(), 0700), 0);
      tqx_ = Path("vm/vm.tqx");
      CreateDisk("vm/d0.tqdk");
      CreateDisk("vm/d1.tqdk");
      // This goes into the base disk before the snapshot. A later read of sector 3 through
      // d0-000001.tqdk or through the clone's disk finds 'a' only while d0.tqdk is still there and
      // whole, so it serves as the proof that a kept chain still works.
      WriteSector("vm/d0.tqdk", 3, 'a');
      /* The host log lies outside: the configuration names it, the VM
       * does not own its directory. */
      testsupport::WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                  "virtualHW.version = \"19\"\nnvram = \"vm.nvram\"\n"
                                  "displayName = \"vm\"\n"
                                  "migrate.hostlog = \"" + Path("outside/host.log") + "\"\n"
                                  "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                                  "scsi0:0.fileName = \"d0.tqdk\"\n"
                                  "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n");
      // Each file holds its own relative path, so the contents differ from file to file and a swap
      // or overwrite shows up in a byte comparison.
      for (const char *f : {"vm/vm.nvram", "vm/norvane.log", "vm/norvane-1.log",
                            "vm/stats/cpu", "outside/host.log"}) {
         testsupport::WriteAll(Path(f), f);
      }
      // Taken last, because the configuration and both disks have to exist first. It moves the VM
      // to the new -000001 deltas and writes vm.tqsd, which Db() and MakeClone() depend on.
      int32_t uid = 0;
      ASSERT_EQ(Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "s1", "", 0, 0, nullptr, 0,
                              nullptr, nullptr, &uid, nullptr)
                   .code,
                SNAPSHOT_SUCCESS);
      ASSERT_EQ(uid, 1);
      // The name of the state file is read back from the database instead of being spelled out. It
      // is relative to vm/, which is why the running-state test puts "./vm/" in front of it.
      state_ = Key(Db(), "snapshot0.filename");
   }

   // Reads the file anew on each call, so a check after an operation sees the database as that
   // operation left it.
   std::string Db() { return testsupport::ReadAll(Path("vm/vm.tqsd")); }

   /* A linked clone of snapshot 1 in clone/: its disk a child of the
    * snapshot's d0.tqdk, listed both ways as the clone records them. */
   void MakeClone()
   {
      ASSERT_EQ(mkdir(Path("clone").c_str(), 0700), 0);
      // The parent is d0.tqdk, the disk frozen by snapshot 1, and not the running delta
      // d0-000001.tqdk. That is why the delta can go while the clone lives on.
      CreateChild("vm/d0.tqdk", "clone/d0-cl1.tqdk");
      // Sector 4 is the clone's own data and sector 3 is left to the parent, so reading both tells
      // a broken parent link from a damaged clone disk.
      WriteSector("clone/d0-cl1.tqdk", 4, 'c');
      clone_ = Path("clone/clone.tqx");
      testsupport::WriteAll(clone_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                    "virtualHW.version = \"19\"\nnvram = \"clone.nvram\"\n"
                                    "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                                    "scsi0:0.fileName = \"d0-cl1.tqdk\"\n");
      testsupport::WriteAll(Path("clone/clone.tqsd"),
                            ".encoding = \"UTF-8\"\nnumCloneOf = \"1\"\ncloneOf0 = \"" + tqx_ +
                               "\"\nnumSentinels = \"1\"\nsentinel0 = \"d0-cl1.tqdk\"\n");
      testsupport::WriteAll(Path("clone/clone.nvram"), "nvram");
      // Db() is evaluated before WriteAll starts, so the old text is complete when the file is
      // rewritten with the two keys added. It needs the snapshot0 entry from SetUp and a clone_
      // that is already set.
      testsupport::WriteAll(Path("vm/vm.tqsd"), Db() + "snapshot0.numClones = \"1\"\n"
                                                       "snapshot0.clone0 = \"" + clone_ + "\"\n");
   }

   /* The file names of the listing, sorted, space separated. */
   std::string Names() { return testsupport::NamesOf(Files()); }

   bool IsDir(const std::string &name) { return testsupport::IsDirectory(Path(name)); }

   std::string state_;
   std::string clone_;
};

TEST_F(SnapshotDeleteVMTest, EveryFileOfTheVmGoesAndTheDirectoryWithThem)
{
   // The null list pointer means no selection was made, and then the disks go too.
   ASSERT_EQ(Snapshot_DeleteVM(tqx_.c_str(), nullptr, nullptr, 0, nullptr).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(Names(), "./outside/host.log ");
   EXPECT_FALSE(IsDir("vm"));
   EXPECT_TRUE(Logged("outside vmPath or workingDir"));
}

TEST_F(SnapshotDeleteVMTest, ASelectionListChoosesTheDisksThatGo)
{
   /* An empty list keeps every disk, and so the directory. */
   SnapshotDiskList none = {nullptr, 0};
   // A list that exists but has count 0 is a selection of nothing, unlike the null pointer in the
   // test above. The configuration, NVRAM, logs and statistics still go.
   ASSERT_EQ(Snapshot_DeleteVM(tqx_.c_str(), nullptr, nullptr, 0, &none).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(Names(), "./outside/host.log ./vm/d0-000001.tqdk ./vm/d0.tqdk "
                      "./vm/d1-000001.tqdk ./vm/d1.tqdk ");
}

TEST_F(SnapshotDeleteVMTest, OnlyTheSelectedDeviceLosesItsDisks)
{
   // The list takes non-const char pointers, hence the local array. This list lives on the stack
   // and must not be handed to Snapshot_FreeDiskList.
   char device[] = "scsi0:1";
   char *names[] = {device};
   SnapshotDiskList one = {names, 1};
   ASSERT_EQ(Snapshot_DeleteVM(tqx_.c_str(), nullptr, nullptr, 0, &one).code, SNAPSHOT_SUCCESS);
   // Selecting scsi0:1 removes its whole chain, the delta d1-000001.tqdk as well as d1.tqdk below
   // it, and leaves both links of scsi0:0.
   EXPECT_EQ(Names(), "./outside/host.log ./vm/d0-000001.tqdk ./vm/d0.tqdk ");
   EXPECT_EQ(ReadSector("vm/d0-000001.tqdk", 3), std::string(512, 'a'));
}

TEST_F(SnapshotDeleteVMTest, KeepDisksLeavesEveryDiskAndTheDirectory)
{
   // The output starts as a non-null pointer, so the null check below proves that the call sets it
   // even for a VM that is no clone.
   char stale[] = "stale";
   char *parent = stale;
   ASSERT_EQ(Snapshot_DeleteVMEx(tqx_.c_str(), true, nullptr, nullptr, &parent).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(parent, nullptr);
   EXPECT_EQ(Names(), "./outside/host.log ./vm/d0-000001.tqdk ./vm/d0.tqdk "
                      "./vm/d1-000001.tqdk ./vm/d1.tqdk ");
}

/* The snapshot's disks stay (a clone branches every disk of the snapshot);
 * the current deltas go with the rest.  The state file stays only for a
 * snapshot of a running VM (type 1 or 2), which the clone resumes from; a
 * powered-off snapshot's goes with the VM. */
TEST_F(SnapshotDeleteVMTest, TheParentKeepsWhatItsLinkedCloneRunsOn)
{
   MakeClone();
   ASSERT_EQ(Snapshot_DeleteVM(tqx_.c_str(), nullptr, nullptr, 0, nullptr).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(Names(), "./clone/clone.nvram ./clone/clone.tqsd ./clone/clone.tqx "
                      "./clone/d0-cl1.tqdk ./outside/host.log ./vm/d0.tqdk ./vm/d1.tqdk ");
   // Sector 3 is answered by the kept vm/d0.tqdk and sector 4 by the clone's own disk.
   EXPECT_EQ(ReadSector("clone/d0-cl1.tqdk", 3), std::string(512, 'a'));
   EXPECT_EQ(ReadSector("clone/d0-cl1.tqdk", 4), std::string(512, 'c'));
}

TEST_F(SnapshotDeleteVMTest, TheParentKeepsTheRunningStateItsLinkedCloneResumesFrom)
{
   MakeClone();
   testsupport::WriteAll(Path("vm/vm.tqsd"), Db() + "snapshot0.type = \"1\"\n");
   ASSERT_EQ(Snapshot_DeleteVM(tqx_.c_str(), nullptr, nullptr, 0, nullptr).code,
             SNAPSHOT_SUCCESS);
   // The listing is sorted and this string puts the state file last, so the comparison relies on
   // its name sorting after d1.tqdk.
   EXPECT_EQ(Names(), "./clone/clone.nvram ./clone/clone.tqsd ./clone/clone.tqx "
                      "./clone/d0-cl1.tqdk ./outside/host.log ./vm/d0.tqdk ./vm/d1.tqdk ./vm/" +
                         state_ + " ");
}

TEST_F(SnapshotDeleteVMTest, ALinkedCloneGoesAndItsParentForgetsIt)
{
   MakeClone();
   std::map<std::string, std::string> before = Files();
   char *parent = nullptr;
   ASSERT_EQ(Snapshot_DeleteVMEx(clone_.c_str(), false, nullptr, nullptr, &parent).code,
             SNAPSHOT_SUCCESS);
   // This has to stop the test, since building a std::string from a null pointer is undefined.
   ASSERT_NE(parent, nullptr);
   EXPECT_EQ(std::string(parent), tqx_);
   // The returned path belongs to the caller and is released with free().
   free(parent);
   EXPECT_FALSE(IsDir("clone"));
   // When the last clone is taken off, the count key disappears altogether and is not left as "0".
   EXPECT_EQ(Key(Db(), "snapshot0.numClones"), "<absent>");
   EXPECT_EQ(Key(Db(), "snapshot0.clone0"), "<absent>");
   /* The parent's files are as they were but for its database. */
   std::map<std::string, std::string> after = Files();
   for (const auto &[name, bytes] : before) {
      // rfind with position 0 matches only at the start of the name, so this skips the clone's
      // files, which are meant to be gone, and the database, which is meant to change.
      if (name.rfind("./clone/", 0) != 0 && name != "./vm/vm.tqsd") {
         // Indexing a map with a name it lacks yields an empty string, so a parent file that
         // vanished fails here as well, provided it had contents.
         EXPECT_EQ(after[name], bytes) << name;
      }
   }
   EXPECT_EQ(ReadSector("vm/d0.tqdk", 3), std::string(512, 'a'));
}

TEST_F(SnapshotDeleteVMTest, UncloneTakesTheCloneOffItsParentOnly)
{
   MakeClone();
   std::map<std::string, std::string> before = Files();
   ASSERT_EQ(Snapshot_UncloneVM(clone_.c_str()).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(Key(Db(), "snapshot0.numClones"), "<absent>");
   // The database is the sole difference, so the clone's own files, its cloneOf0 entry included,
   // are untouched.
   EXPECT_EQ(Changed(before, Files()), "./vm/vm.tqsd ");
   /* A second time finds no reference and still succeeds. */
   EXPECT_EQ(Snapshot_UncloneVM(clone_.c_str()).code, SNAPSHOT_SUCCESS);
   EXPECT_TRUE(Logged("Couldn't find a reference"));
}

TEST_F(SnapshotDeleteVMTest, RefusedDeletesChangeNothing)
{
   struct Case {
      const char *name;
      uint32_t code;
      std::function<void()> prepare;
   };
   std::string cfg = testsupport::ReadAll(tqx_);
   const Case cases[] = {
      {"template", SNAPSHOT_TEMPLATE,
       [&] { testsupport::WriteAll(tqx_, cfg + "templateVM = \"TRUE\"\n"); }},
      {"missing configuration", SNAPSHOT_INCONSISTENT, [&] { tqx_ = Path("vm/gone.tqx"); }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The second case points tqx_ at a path that does not exist, so the real path is kept for
      // the next round.
      std::string saved = tqx_;
      c.prepare();
      // Taken after prepare(), so that the case's own edit of the configuration does not count as
      // a change made by the delete.
      std::map<std::string, std::string> before = Files();
      EXPECT_EQ(Snapshot_DeleteVM(tqx_.c_str(), nullptr, nullptr, 0, nullptr).code, c.code);
      EXPECT_EQ(Changed(before, Files()), "");
      EXPECT_FALSE(IsDir("vm/gone.tqx.lck"));
      // The path is restored before the write; the other way round, the text would land in
      // vm/gone.tqx and create it.
      tqx_ = saved;
      testsupport::WriteAll(tqx_, cfg);
   }
   EXPECT_EQ(Snapshot_DeleteVM(nullptr, nullptr, nullptr, 0, nullptr).code, SNAPSHOT_INVAL);
   SnapshotDiskList none = {nullptr, 0};
   // Keeping all disks and passing a selection contradict each other, and even an empty list
   // counts as a selection.
   EXPECT_EQ(SnapshotDeleteVMInt(tqx_.c_str(), true, nullptr, nullptr, 0, &none, nullptr).code,
             SNAPSHOT_INVAL);
}

/* Another process holds a disk: the delete fails before it removes
 * anything. */
TEST_F(SnapshotDeleteVMTest, ADiskAnotherProcessHoldsFailsTheDelete)
{
   // Two pipes keep the processes in step: over ready the child reports that it has the lock, over
   // release the parent lets it finish.
   int ready[2];
   int release[2];
   ASSERT_EQ(pipe(ready), 0);
   ASSERT_EQ(pipe(release), 0);
   // The held disk belongs to the second device, so a delete that worked disk by disk would
   // already have removed files of the first when it met the lock.
   std::string disk = Path("vm/d1-000001.tqdk");
   pid_t child = fork();
   if (child == 0) {
      FileLockToken *t = FileLock_Lock(disk.c_str(), false, 1000, nullptr, nullptr);
      // The child cannot report through the test's assertions, so it sends the result as one byte.
      // It then blocks in read(), which keeps the process alive as holder of the lock while the
      // parent tries the delete.
      char c = t != nullptr ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(release[0], &c, 1);
      // Ends the child at once, without running the exit handlers or the fixture's teardown that
      // it inherited from the fork.
      _exit(0);
   }
   char c = 0;
   // Blocks until the child has tried for the lock; without this the delete could run first and
   // succeed.
   ASSERT_EQ(read(ready[0], &c, 1), 1);
   ASSERT_EQ(c, 'y');
   // Taken once the lock is held, so whatever locking leaves on disk is part of the starting
   // state.
   std::map<std::string, std::string> before = Files();
   SnapshotError err = Snapshot_DeleteVM(tqx_.c_str(), nullptr, nullptr, 0, nullptr);
   EXPECT_NE(err.code, SNAPSHOT_SUCCESS);
   EXPECT_TRUE(Logged("lock failure"));
   EXPECT_EQ(Changed(before, Files()), "");
   ASSERT_EQ(write(release[1], "x", 1), 1);
   int status = 0;
   waitpid(child, &status, 0);
   for (int fd : {ready[0], ready[1], release[0], release[1]}) {
      close(fd);
   }
}

TEST_F(SnapshotDeleteVMTest, FreeDiskListTakesNoneAndAFullList)
{
   Snapshot_FreeDiskList(nullptr);
   // The list, its array and each string are separate heap blocks, and the call takes over all of
   // them; none may be used afterwards.
   SnapshotDiskList *list = static_cast<SnapshotDiskList *>(calloc(1, sizeof *list));
   list->disks = static_cast<char **>(calloc(2, sizeof(char *)));
   list->disks[0] = strdup("scsi0:0");
   list->disks[1] = strdup("scsi0:1");
   list->count = 2;
   Snapshot_FreeDiskList(list);
}

}  // namespace
