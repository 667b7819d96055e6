// Deleting and renaming disks: what a delete removes and what it never
// touches, the renamed files and descriptor, the refusals and undo, and
// renames killed at every step leaving the disk whole under one name.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/maint/diskLibMaint.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "hostblock/hostBlock.h"
#include "testsupport/testFiles.h"

namespace {

// Creates disks in a temporary directory, deletes or renames them, and compares directory
// listings, raw files and disk contents before and after. Content reads a disk through the
// library, so a match shows that the disk still opens and holds its data, while Files and List
// show that nothing else changed. Failures come from replaced file operations, step hooks and
// child processes that are killed or hold a lock. The hooks are process-wide and have to be
// cleared again. Disks are closed before the call under test, except where a lock held elsewhere
// is the point.
class DiskLibUnlinkTest : public disklibtest::DiskFilesTest {
protected:
   // A failed ASSERT leaves a test early with its hooks still set, so they are cleared here,
   // before the base class tears down the library.
   void TearDown() override
   {
      DiskLibRenameTestSetFileOps(nullptr, nullptr);
      DiskLibRenameTestSetStepHook(nullptr);
      disklibtest::DiskFilesTest::TearDown();
   }

   // Opens the disk writable and closes it again, so that the key is stored and the lock released
   // before the next call. A failed ASSERT returns only from this helper, not from the test.
   void SetKey(const std::string &name, const char *key, const std::string &value)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
      ASSERT_EQ(DiskLib_DBSet(h, key, value.c_str()), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }

   /* The disk's bytes (sectors 0-63 and the last 64), or "" when it does
    * not open. */
   std::string Content(const std::string &name, KeySafeUserRing *ring = nullptr)
   {
      DiskHandle h = nullptr;
      DiskLibInfo *info = nullptr;
      // Names starting with a slash are used as they are, for the copies kept outside the
      // temporary directory.
      std::string path = name[0] == '/' ? name : Path(name);
      if (DiskLib_OpenWithInfo(path.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, ring, &h,
                               &info) != 0) {
         return "";
      }
      // Copied out because the info is released before the reads.
      uint64_t capacity = info->capacity;
      DiskLib_FreeInfo(info);
      std::string a(64 * 512, 'x'), b(64 * 512, 'x');
      // The last read starts at capacity - 64, so the disk must have at least 64 sectors; a
      // 4096-sector disk is read at 0 and at 4032.
      bool ok = DiskLib_Read(h, 0, 64, a.data(), nullptr, nullptr) == 0 &&
                DiskLib_Read(h, capacity - 64, 64, b.data(), nullptr, nullptr) == 0;
      DiskLib_Close(h);
      // The capacity goes in front, as in "4096:", so two disks of different size never compare
      // equal. Callers that want only the data skip past the colon.
      return ok ? std::to_string(capacity) + ":" + a + b : "";
   }

   /* A descriptor of the given kind over files made here, in place of the
    * one the library wrote. */
   void Describe(const std::string &name, const char *createType, const std::string &lines)
   {
      // The extent lines must bring their own line ends. The geometry covers 4 * 16 * 63 = 4032
      // sectors, but the size comes from the extents: Content reports 4096 for a disk described
      // this way.
      filetest::WriteAll(Path(name), std::string("# Disk DescriptorFile\nversion=1\nCID=fffffffe\n"
                                                 "parentCID=ffffffff\ncreateType=\"") +
                                        createType + "\"\n\n# Extent description\n" + lines +
                                        "\n#DDB\n\nddb.adapterType = \"lsilogic\"\n"
                                        "ddb.geometry.cylinders = \"4\"\nddb.geometry.heads = "
                                        "\"16\"\nddb.geometry.sectors = \"63\"\n");
   }
};

TEST_F(DiskLibUnlinkTest, DeletesTheDiskFilesAndNothingItMerelyNames)
{
   ASSERT_EQ(mkdir(Path("disk").c_str(), 0755), 0);
   ASSERT_EQ(mkdir(Path("other").c_str(), 0755), 0);
   filetest::WriteAll(Path("other/abandoned.tqdk"), "keep");
   filetest::WriteAll(Path("disk/parent.tqdk"), "keep");
   filetest::WriteAll(Path("disk/snapshot.tqdk"), "keep");
   // 4096 sectors in extents of at most 2048 give two extent files, d-s001 and d-s002, beside the
   // descriptor.
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_2GB_SPARSE, "disk/d.tqdk", 4096, 2048), 0u);
   // Each of these keys holds the name of a file that exists, one relative, one absolute and one
   // bare, so a delete that followed any of them would remove a file marked "keep".
   SetKey("disk/d.tqdk", "consolidateAbandonedFile", "../other/abandoned.tqdk");
   SetKey("disk/d.tqdk", "objectParentUri", Path("disk/parent.tqdk"));
   SetKey("disk/d.tqdk", "nativeCopyPrepareID", "snapshot.tqdk");
   /* An extent already gone is passed over. */
   ASSERT_EQ(unlink(Path("disk/d-s002.tqdk").c_str()), 0);
   EXPECT_EQ(DiskLib_Unlink(Path("disk/d.tqdk").c_str(), nullptr), 0u);
   // The exact list shows both that the descriptor and the remaining extent are gone and that the
   // two named files stayed.
   EXPECT_EQ(filetest::List(Path("disk")),
             (std::vector<std::string>{"parent.tqdk", "snapshot.tqdk"}));
   EXPECT_EQ(filetest::ReadAll(Path("other/abandoned.tqdk")), "keep");

   /* A disk marked not deletable stays whole. */
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "m.tqdk", 4096), 0u);
   SetKey("m.tqdk", "deletable", "false");
   // Holds names and contents, so a partial delete or a changed descriptor would both show.
   std::map<std::string, std::string> files = Files();
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Unlink(Path("m.tqdk").c_str(), nullptr)),
             (uint32_t)DISKLIBERR_MARKEDASNODELETE);
   EXPECT_EQ(Files(), files);
   // The mark blocks only the delete; the disk can still be opened for writing to lift it.
   SetKey("m.tqdk", "deletable", "true");
   EXPECT_EQ(DiskLib_Unlink(Path("m.tqdk").c_str(), nullptr), 0u);
   EXPECT_FALSE(filetest::Exists(Path("m.tqdk")));
}

TEST_F(DiskLibUnlinkTest, AnExtentThatIsNoRegularFileIsNeverRemoved)
{
   filetest::WriteAll(Path("target"), "target");
   ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
   ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
   // Making a device node usually needs privileges, so that case is run only where the call
   // succeeds.
   bool device = mknod(Path("node").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
   std::vector<std::string> names = {"link", "fifo"};
   if (device) {
      names.push_back("node");
   }
   for (const std::string &n : names) {
      SCOPED_TRACE(n);
      filetest::WriteAll(Path("d.tqdk"), "# Disk DescriptorFile\nversion=1\nCID=0000000a\n"
                                         "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
                                         "RW 16 FLAT \"" + n + "\" 0\n");
      /* A disk over a FIFO or a device node does not even open for the
       * delete; one over a link is deleted, the link left. */
      DiskLibError err = DiskLib_Unlink(Path("d.tqdk").c_str(), nullptr);
      // Success is expected for the link alone, and the descriptor disappears exactly when the
      // delete succeeds.
      EXPECT_EQ(err == 0, n == "link");
      EXPECT_EQ(filetest::Exists(Path("d.tqdk")), err != 0);
      struct stat st;
      // lstat does not follow links, so for "link" it proves that the link itself is still there
      // and not merely its target.
      EXPECT_EQ(lstat(Path(n).c_str(), &st), 0);
   }
   EXPECT_EQ(filetest::ReadAll(Path("target")), "target");
}

TEST_F(DiskLibUnlinkTest, RenamesEveryFileAndRewritesTheDescriptor)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_2GB_SPARSE, "disk.tqdk", 4096, 2048), 0u);
   Fill("disk.tqdk");
   std::string content = Content("disk.tqdk");
   ASSERT_FALSE(content.empty());
   ASSERT_EQ(DiskLib_Rename(Path("disk.tqdk").c_str(), Path("new.tqdk").c_str(), nullptr), 0u);
   // The descriptor takes the new name as it is, and each extent keeps its number behind the new
   // stem.
   EXPECT_EQ(filetest::List(dir_),
             (std::vector<std::string>{"new-s001.tqdk", "new-s002.tqdk", "new.tqdk"}));
   std::string desc = filetest::ReadAll(Path("new.tqdk"));
   // The descriptor has to name the new files too, in the old order and with the old sizes, or the
   // disk would open without its data.
   EXPECT_NE(desc.find("RW 2048 SPARSE \"new-s001.tqdk\"\nRW 2048 SPARSE \"new-s002.tqdk\"\n"),
             std::string::npos)
      << desc;
   EXPECT_EQ(Content("new.tqdk"), content);

   /* A single-file disk and a flat one. */
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "m.tqdk", 4096), 0u);
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "f.tqdk", 4096), 0u);
   Fill("m.tqdk");
   Fill("f.tqdk");
   std::string m = Content("m.tqdk"), f = Content("f.tqdk");
   ASSERT_EQ(DiskLib_Rename(Path("m.tqdk").c_str(), Path("m2.tqdk").c_str(), nullptr), 0u);
   ASSERT_EQ(DiskLib_Rename(Path("f.tqdk").c_str(), Path("f2.tqdk").c_str(), nullptr), 0u);
   EXPECT_EQ(Content("m2.tqdk"), m);
   EXPECT_EQ(Content("f2.tqdk"), f);
   EXPECT_FALSE(filetest::Exists(Path("m.tqdk")));
   EXPECT_FALSE(filetest::Exists(Path("f-flat.tqdk")));
   EXPECT_TRUE(filetest::Exists(Path("f2-flat.tqdk")));
   // The descriptor of a single-file disk lies inside the file, so the renamed file has to carry
   // its own new name in the extent line.
   EXPECT_NE(filetest::ReadAll(Path("m2.tqdk")).find("RW 4096 SPARSE \"m2.tqdk\""),
             std::string::npos);

   /* A legacy sparse disk: numbered files, no names inside. */
   for (const std::string &f : filetest::List(dir_)) {
      unlink(Path(f).c_str());
   }
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = 1;
   p.createType = DISKLIB_CREATETYPE_LEGACY_SPARSE;
   // Allocated with strdup because DiskLib_FreeCreateParam releases the parameter's name.
   p.fileName = strdup(Path("old.tqdk").c_str());
   // 4194304 sectors are 2 GiB, which this type spreads over two files, the second ending in
   // "-02".
   p.u.legacySparse.capacity = 4194304;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   std::map<std::string, std::string> before = Files();
   ASSERT_EQ(DiskLib_Rename(Path("old.tqdk").c_str(), Path("new.tqdk").c_str(), nullptr), 0u);
   std::map<std::string, std::string> after = Files();
   // Both files keep their bytes exactly; with no names inside there is nothing to rewrite.
   EXPECT_EQ(after, (std::map<std::string, std::string>{{"new.tqdk", before["old.tqdk"]},
                                                        {"new-02.tqdk", before["old-02.tqdk"]}}));
   EXPECT_EQ(DiskLib_Unlink(Path("new.tqdk").c_str(), nullptr), 0u);
   EXPECT_TRUE(filetest::List(dir_).empty());
}

TEST_F(DiskLibUnlinkTest, RefusedAndFailedRenamesLeaveEverythingAsItWas)
{
   /* The destination's existence is checked before the source is read. */
   filetest::WriteAll(Path("src.tqdk"), "not a disk");
   filetest::WriteAll(Path("dst.tqdk"), "there");
   EXPECT_EQ(DISKLIB_ERROR_CODE(
                DiskLib_Rename(Path("src.tqdk").c_str(), Path("dst.tqdk").c_str(), nullptr)),
             (uint32_t)DISKLIBERR_FILEEXISTS);
   EXPECT_TRUE(Logged("The destination disk " + Path("dst.tqdk") + " already exists."));
   ASSERT_EQ(unlink(Path("src.tqdk").c_str()), 0);
   ASSERT_EQ(unlink(Path("dst.tqdk").c_str()), 0);

   ASSERT_EQ(Make(DISKLIB_CREATETYPE_2GB_SPARSE, "disk.tqdk", 4096, 2048), 0u);
   std::map<std::string, std::string> files = Files();
   /* Each of the file operations in turn fails. */
   static int failAt, calls;
   // Both replacements share one counter, so failAt counts renames and links together in the order
   // they happen. Only the call with that number fails; the later ones, which undo the work, go
   // through to the real function.
   auto failing = [](const char *from, const char *to) {
      if (++calls == failAt) {
         errno = EACCES;
         return -1;
      }
      return link(from, to);
   };
   auto failingRename = [](const char *from, const char *to) {
      if (++calls == failAt) {
         errno = EACCES;
         return -1;
      }
      return rename(from, to);
   };
   // Rename has to make at least four such calls, because a failAt that was never reached would
   // let it succeed and fail the check below. With failAt at 3, calls 1 and 2 have taken effect
   // and must be undone.
   for (failAt = 1; failAt <= 4; failAt++) {
      SCOPED_TRACE(failAt);
      calls = 0;
      DiskLibRenameTestSetFileOps(failingRename, failing);
      EXPECT_NE(DiskLib_Rename(Path("disk.tqdk").c_str(), Path("new.tqdk").c_str(), nullptr),
                0u);
      EXPECT_EQ(Files(), files);
   }
   // The file-set calls below need the real operations.
   DiskLibRenameTestSetFileOps(nullptr, nullptr);

   /* The file-set rename undoes what it did when a later pair fails. */
   filetest::WriteAll(Path("a"), "a");
   filetest::WriteAll(Path("b"), "b");
   // The strings own the text that the pointer arrays refer to, so they have to outlive both
   // calls. The third source does not exist, so the first two pairs succeed before the failure.
   std::string olds[] = {Path("a"), Path("b"), Path("missing")};
   std::string news[] = {Path("a2"), Path("b2"), Path("c2")};
   const char *o[] = {olds[0].c_str(), olds[1].c_str(), olds[2].c_str()};
   const char *n[] = {news[0].c_str(), news[1].c_str(), news[2].c_str()};
   // With the last argument true, the two finished pairs are put back, and the caller gets the
   // error of the failing pair, not one from the undo.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLibRenameFileSet(o, n, 3, true)),
             DISKLIB_ERROR_CODE(DiskLib_MakeErrorFromErrno(ENOENT)));
   EXPECT_TRUE(filetest::Exists(Path("a")) && filetest::Exists(Path("b")));
   // With false the error is still returned, but the finished pairs stay under their new names.
   EXPECT_NE(DiskLibRenameFileSet(o, n, 3, false), 0u);
   EXPECT_TRUE(filetest::Exists(Path("a2")) && filetest::Exists(Path("b2")));
}

TEST_F(DiskLibUnlinkTest, AChildNamingItsParentRelativelyIsRenamedOnlyInItsDirectory)
{
   ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
   for (DiskLibCreateType type :
        {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, DISKLIB_CREATETYPE_2GB_SPARSE}) {
      SCOPED_TRACE(type);
      ASSERT_EQ(Make(type, "p.tqdk", 4096), 0u);
      Fill("p.tqdk");
      DiskHandle h = nullptr;
      // The parent is opened read-only; creating a child on it does not need write access to it.
      ASSERT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                             nullptr, &h),
                0u);
      DiskLibCreateParam c = ThinParam(type, 0);
      c.adapterType = 3;
      c.fileName = strdup(Path("c.tqdk").c_str());
      ASSERT_EQ(DiskLib_CreateChild(h, &c, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&c);
      ASSERT_EQ(DiskLib_Close(h), 0u);
      const std::map<std::string, std::string> files = Files();
      // The parent's name inside the child is relative to the child's directory, so from "sub" it
      // would point to a file that is not there. The rename has to be refused before anything
      // moves.
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Rename(Path("c.tqdk").c_str(),
                                                  Path("sub/c.tqdk").c_str(), nullptr)),
                (uint32_t)DISKLIBERR_INVAL);
      EXPECT_EQ(Files(), files);
      EXPECT_TRUE(filetest::List(Path("sub")).empty());
      ASSERT_EQ(DiskLib_Rename(Path("c.tqdk").c_str(), Path("c2.tqdk").c_str(), nullptr), 0u);
      // Opening with the parent shows that the name kept in the child still leads to it.
      ASSERT_EQ(DiskLib_Open(Path("c2.tqdk").c_str(),
                             DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr,
                             &h),
                0u);
      EXPECT_EQ(DiskLib_Close(h), 0u);
      // The directory is kept for the second type; everything else goes, so that both rounds start
      // alike.
      for (const std::string &f : filetest::List(dir_)) {
         if (f != "sub") {
            unlink(Path(f).c_str());
         }
      }
   }
}

TEST_F(DiskLibUnlinkTest, ADeleteRefusedForADiskInUseLeavesItsTrackingFile)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_2GB_SPARSE, "disk.tqdk", 4096, 4096), 0u);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("disk.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   // Switching tracking on creates the file disk-ctk.tqdk beside the disk, which is the file at
   // stake here.
   ASSERT_EQ(DiskLib_BlockTrackActivate(h, 0, true, 0), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   /* Another process holds the disk open until told to let go. */
   int opened[2], done[2];
   ASSERT_EQ(pipe(opened), 0);
   ASSERT_EQ(pipe(done), 0);
   pid_t pid = fork();
   if (pid == 0) {
      DiskHandle c = nullptr;
      // The lock belongs to the child from here on, and the child keeps the disk open by never
      // closing it before it exits.
      char ok = DiskLib_Open(Path("disk.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &c) == 0;
      // The read blocks until the parent writes its byte, so the disk stays in use during the
      // whole delete attempt.
      if (write(opened[1], &ok, 1) != 1 || read(done[0], &ok, 1) != 1) {
         _exit(1);
      }
      // Leaves without the exit handlers and test teardown inherited from the parent, which would
      // otherwise run a second time.
      _exit(0);
   }
   char ok = 0;
   // Waits for the child's report. Without it the delete could run before the disk is open and
   // succeed.
   ASSERT_EQ(read(opened[0], &ok, 1), 1);
   ASSERT_TRUE(ok);
   const std::vector<std::string> names = filetest::List(dir_);
   // The delete has to notice the lock before it removes anything; taking the tracking file away
   // first would leave a disk that lacks it.
   EXPECT_NE(DiskLib_Unlink(Path("disk.tqdk").c_str(), nullptr), 0u);
   EXPECT_EQ(filetest::List(dir_), names);
   ASSERT_EQ(write(done[1], &ok, 1), 1);
   int status = 0;
   // Collects the child, so no process is left over when the directory is removed.
   waitpid(pid, &status, 0);
   for (int fd : {opened[0], opened[1], done[0], done[1]}) {
      close(fd);
   }
   EXPECT_TRUE(filetest::Exists(Path("disk-ctk.tqdk")));
}

TEST_F(DiskLibUnlinkTest, ARenameOntoATakenExtentNameLeavesTheTrackingFileWithItsDisk)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_2GB_SPARSE, "disk.tqdk", 4096, 4096), 0u);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("disk.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   ASSERT_EQ(DiskLib_BlockTrackActivate(h, 0, true, 0), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   // The new descriptor name is free and only the first extent's name is taken, so the clash
   // appears past the check of the destination disk itself.
   filetest::WriteAll(Path("new-s001.tqdk"), "someone else's");
   const std::string descriptor = filetest::ReadAll(Path("disk.tqdk"));
   const std::vector<std::string> names = filetest::List(dir_);
   EXPECT_EQ(DISKLIB_ERROR_CODE(
                DiskLib_Rename(Path("disk.tqdk").c_str(), Path("new.tqdk").c_str(), nullptr)),
             (uint32_t)DISKLIBERR_FILEEXISTS);
   // The list shows that no file moved; the two reads after it show that neither the descriptor
   // nor the foreign file was rewritten.
   EXPECT_EQ(filetest::List(dir_), names);
   EXPECT_EQ(filetest::ReadAll(Path("disk.tqdk")), descriptor);
   EXPECT_EQ(filetest::ReadAll(Path("new-s001.tqdk")), "someone else's");
   ASSERT_EQ(DiskLib_Open(Path("disk.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   // A tracking file that had moved or lost its link to the disk would show here, as inactive
   // tracking or as another name.
   EXPECT_TRUE(DiskLib_BlockTrackIsActive(h));
   char *track = DiskLib_BlockTrackFileName(h);
   EXPECT_STREQ(track, Path("disk-ctk.tqdk").c_str());
   // The name is a separate string that the caller frees.
   free(track);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskLibUnlinkTest, ARenameKilledAnywhereLeavesTheDiskWholeUnderOneName)
{
   // The steps are the points at which a rename calls the step hook: six for the disk with two
   // extent files, three for the single-file one.
   struct Kind {
      DiskLibCreateType type;
      int steps;
   } kinds[] = {{DISKLIB_CREATETYPE_2GB_SPARSE, 6}, {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 3}};
   for (const Kind &k : kinds) {
      ASSERT_EQ(Make(k.type, "disk.tqdk", 4096, 2048), 0u);
      Fill("disk.tqdk");
      std::string content = Content("disk.tqdk");
      std::map<std::string, std::string> original = Files();
      for (int i = 0; i < 50; i++) {
         SCOPED_TRACE(std::to_string(k.type) + " kill " + std::to_string(i));
         for (const std::string &f : filetest::List(dir_)) {
            unlink(Path(f).c_str());
         }
         // Every round starts from the saved bytes, since the round before may have left the files
         // under either name.
         for (const auto &f : original) {
            filetest::WriteAll(Path(f.first), f.second);
         }
         static int killAt;
         // Runs from 1 to steps + 1. With six steps, i = 0 gives 1, i = 5 gives 6 and i = 6 gives
         // 7, a step that is never reached and selects the timed kill below.
         killAt = i % (k.steps + 1) + 1;
         pid_t pid = fork();
         if (pid == 0) {
            // Set after the fork, so only the child has the hook; killAt was set before it and is
            // inherited.
            DiskLibRenameTestSetStepHook([](int step) {
               if (step == killAt) {
                  // SIGKILL cannot be caught, so no cleanup of any kind runs and the files stay as
                  // the step left them.
                  raise(SIGKILL);
               }
            });
            DiskLib_Rename(Path("disk.tqdk").c_str(), Path("new.tqdk").c_str(), nullptr);
            _exit(0);
         }
         if (killAt > k.steps) {
            /* Past the last step boundary: a kill at some moment instead. */
            usleep((useconds_t)(i * 37 % 3000));
            kill(pid, SIGKILL);
         }
         int status = 0;
         // The child's locks end with it, so the disk is opened only after the child is gone.
         waitpid(pid, &status, 0);
         std::string oldSide = Content("disk.tqdk");
         std::string newSide = Content("new.tqdk");
         // Either name will do, but the disk behind it has to be complete. Both may match for a
         // single-file disk, which is linked under the new name before the old one goes.
         EXPECT_TRUE(oldSide == content || newSide == content);
         if (k.type == DISKLIB_CREATETYPE_2GB_SPARSE) {
            /* One descriptor, and every extent it names. */
            EXPECT_NE(filetest::Exists(Path("disk.tqdk")), filetest::Exists(Path("new.tqdk")));
         }
      }
      for (const std::string &f : filetest::List(dir_)) {
         unlink(Path(f).c_str());
      }
   }
}

// A single-file disk relabelled under its new name and then failing is
// labelled back under the old one; an encrypted one too, with its ring.
TEST_F(DiskLibUnlinkTest, AFailedSingleFileRenameIsUndoneForAnEncryptedDiskToo)
{
   // Shared by all rounds, and destroyed only after the last disk that needs it.
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "pass", "AES-256", nullptr), 0);
   for (DiskLibCreateType type :
        {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, DISKLIB_CREATETYPE_STREAM_OPTIMIZED}) {
      for (bool encrypted : {false, true}) {
         SCOPED_TRACE(std::to_string(type) + (encrypted ? " encrypted" : " plain"));
         for (const std::string &f : filetest::List(dir_)) {
            unlink(Path(f).c_str());
         }
         DiskLibCryptoParam crypto = {};
         crypto.encrypt = true;
         crypto.keyRing = ring;
         DiskLibCreateParam p = ThinParam(type, 4096);
         p.adapterType = 3;
         p.fileName = strdup(Path("disk.tqdk").c_str());
         p.cryptoParams = encrypted ? &crypto : nullptr;
         ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
         // The crypto parameters live on this stack frame, so they are detached before the
         // parameter's contents are released.
         p.cryptoParams = nullptr;
         DiskLib_FreeCreateParam(&p);
         KeySafeUserRing *key = encrypted ? ring : nullptr;
         std::string content = Content("disk.tqdk", key);
         ASSERT_FALSE(content.empty());
         /* The new name vanishing once linked makes its final sync fail,
          * after the relabel and the close. */
         static std::string linked;
         linked = Path("new.tqdk");
         DiskLibRenameTestSetStepHook([](int step) {
            // Step 1 comes once the new link exists; removing it there lets the rename go on and
            // fail later.
            if (step == 1) {
               unlink(linked.c_str());
            }
         });
         EXPECT_NE(DiskLib_Rename(Path("disk.tqdk").c_str(), Path("new.tqdk").c_str(), key), 0u);
         DiskLibRenameTestSetStepHook(nullptr);
         // Only the old name may remain, with no leftover link or temporary file.
         EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"disk.tqdk"}));
         // Read with the same ring as before, so an encrypted disk relabelled without its key
         // would show up here as "".
         EXPECT_EQ(Content("disk.tqdk", key), content);
         /* The embedded extent line names the file by its own name again. */
         std::string file = filetest::ReadAll(Path("disk.tqdk"));
         EXPECT_NE(file.find(" \"disk.tqdk\""), std::string::npos);
         EXPECT_EQ(file.find("\"new.tqdk\""), std::string::npos);
      }
   }
   KeySafeUserRing_Destroy(ring);
}

TEST_F(DiskLibUnlinkTest, AcrossFileSystemsARenameCopies)
{
   // Shared memory is a file system of its own, which the test needs to differ from that of the
   // temporary directory. The process number keeps parallel runs apart.
   std::string other = "/dev/shm/disklib-rename-" + std::to_string(getpid()) + ".tqdk";
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "m.tqdk", 4096), 0u);
   std::map<std::string, std::string> files = Files();
   // Files cannot be linked or renamed across file systems, so the plain rename reports that and
   // leaves the copying to the caller.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Rename(Path("m.tqdk").c_str(), other.c_str(), nullptr)),
             (uint32_t)DISKLIBERR_X_FS);
   EXPECT_EQ(Files(), files);
   EXPECT_FALSE(filetest::Exists(other));

   /* The copying rename clones, then deletes the source; killed before
    * the end it leaves the source whole. */
   Fill("m.tqdk");
   std::string content = Content("m.tqdk");
   files = Files();
   for (int i = 0; i < 3; i++) {
      pid_t pid = fork();
      if (pid == 0) {
         DiskLib_RenameWithCopy(Path("m.tqdk").c_str(), other.c_str(), nullptr, nullptr, nullptr);
         _exit(0);
      }
      // The kill comes after 0, 2000 and 4000 microseconds, to hit the copy at different stages.
      usleep((useconds_t)(i * 2000));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      // A missing source is accepted as well: the copy was then finished before the kill arrived.
      EXPECT_TRUE(Content("m.tqdk") == content || !filetest::Exists(Path("m.tqdk")));
      if (!filetest::Exists(Path("m.tqdk"))) {
         break;
      }
      EXPECT_EQ(Files(), files);
      // Removes what the killed copy left, so that the next attempt finds its destination free.
      unlink(other.c_str());
   }
   unlink(other.c_str());
   EXPECT_EQ(Content("m.tqdk"), content);
   ASSERT_EQ(DiskLib_RenameWithCopy(Path("m.tqdk").c_str(), other.c_str(), nullptr, nullptr,
                                    nullptr),
             0u);
   // Nothing stays behind, since a copying rename ends by deleting the source.
   EXPECT_TRUE(filetest::List(dir_).empty());
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(other.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr, &h),
             0u);
   std::string a(64 * 512, 'x');
   EXPECT_EQ(DiskLib_Read(h, 0, 64, a.data(), nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   // Skips the capacity and its colon, then takes the first 64 * 512 = 32768 bytes, the same
   // sectors that were just read from the copy.
   EXPECT_EQ(a, content.substr(content.find(':') + 1, 64 * 512));
   unlink(other.c_str());
}

// At file scope because the block device hook is a plain function pointer and cannot carry the
// path itself.
std::string gDevice;

TEST_F(DiskLibUnlinkTest, EveryKindOfDiskIsRenamedByItsOwnNames)
{
   /* A DUNFS disk (its extent opens as a plain file here): the "flat"
    * suffix of the new name. */
   filetest::WriteAll(Path("d-flat.tqdk"), std::string(4096 * 512, '\0'));
   Describe("d.tqdk", "dunfs", "RW 4096 DUNFS \"d-flat.tqdk\"\n");
   Fill("d.tqdk");
   std::string content = Content("d.tqdk");
   ASSERT_FALSE(content.empty());
   ASSERT_EQ(DiskLib_Rename(Path("d.tqdk").c_str(), Path("e.tqdk").c_str(), nullptr), 0u);
   EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"e-flat.tqdk", "e.tqdk"}));
   EXPECT_NE(filetest::ReadAll(Path("e.tqdk")).find("RW 4096 DUNFS \"e-flat.tqdk\"\n"),
             std::string::npos);
   EXPECT_EQ(Content("e.tqdk"), content);
   ASSERT_EQ(DiskLib_Unlink(Path("e.tqdk").c_str(), nullptr), 0u);

   /* A partitioned device: the table file follows the new name, and so
    * do the lines on it; the device's own lines stay. */
   std::string device = Path("dev.img");
   /* The device and the disk's table file hold the same table (one
    * partition after the first track), as the open of such a disk checks. */
   auto withTable = [](std::string sectors) {
      // 63 + 4033 = 4096, so the partition ends exactly with the device.
      uint32_t start = 63, count = 4033;
      sectors.replace(446, 64, 64, '\0');
      sectors[446 + 4] = (char)0x83;
      memcpy(&sectors[446 + 8], &start, 4);
      memcpy(&sectors[446 + 12], &count, 4);
      sectors[510] = '\x55';
      sectors[511] = '\xaa';
      return sectors;
   };
   // The device is filled with 'v' and the table file with 't', so a read shows which of the two a
   // sector came from.
   filetest::WriteAll(device, withTable(std::string(4096 * 512, 'v')));
   filetest::WriteAll(Path("p-pt.tqdk"), withTable(std::string(63 * 512, 't')));
   gDevice = device;
   // Makes the plain file dev.img pass as a block device, and only that path.
   HostBlk_SetIsBlockDeviceHook([](const char *path) { return gDevice == path; });
   // A block device is asked for its size through this request, in bytes: 4096 * 512 = 2097152.
   // Other requests fail.
   HostBlk_SetIoctlHook([](ObjLibHandle, uint32_t request, void *argument) -> ObjLibError {
      if (request == HOSTBLK_BLKGETSIZE64) {
         *static_cast<uint64_t *>(argument) = 4096 * 512;
         return OBJLIB_SUCCESS;
      }
      return OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ERRNO, 25);
   });
   Describe("p.tqdk", "partitionedDevice",
            "RW 63 FLAT \"p-pt.tqdk\" 0\nRW 4033 FLAT \"" + device + "\" 63\n");
   std::map<std::string, std::string> files = Files();
   ASSERT_EQ(DiskLib_Rename(Path("p.tqdk").c_str(), Path("q.tqdk").c_str(), nullptr), 0u);
   std::map<std::string, std::string> after = Files();
   // The descriptor, the table file and the device, with none left under an old name.
   EXPECT_EQ(after.size(), 3u);
   EXPECT_EQ(after["dev.img"], files["dev.img"]);
   EXPECT_EQ(after["q-pt.tqdk"], files["p-pt.tqdk"]);
   EXPECT_NE(after["q.tqdk"].find("RW 63 FLAT \"q-pt.tqdk\" 0\nRW 4033 FLAT \"" + device +
                                  "\" 63\n"),
             std::string::npos)
      << after["q.tqdk"];
   // The first 64 sectors are the 63 of the table file and one of the device, and the last 64 are
   // all device, which makes 1 + 64 = 65 sectors of 'v'.
   EXPECT_EQ(Content("q.tqdk"), "4096:" + withTable(std::string(63 * 512, 't')) +
                                   std::string(65 * 512, 'v'));
   HostBlk_SetIsBlockDeviceHook(nullptr);
   HostBlk_SetIoctlHook(nullptr);
   // The two files are removed directly, so the device image stays for the next part.
   unlink(Path("q.tqdk").c_str());
   unlink(Path("q-pt.tqdk").c_str());

   /* A whole device: only the descriptor moves, byte for byte; into
    * another directory a name relative to this one is refused. */
   Describe("w.tqdk", "fullDevice", "RW 4096 FLAT \"" + device + "\" 0\n");
   std::string text = filetest::ReadAll(Path("w.tqdk"));
   ASSERT_EQ(DiskLib_Rename(Path("w.tqdk").c_str(), Path("x.tqdk").c_str(), nullptr), 0u);
   EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"dev.img", "x.tqdk"}));
   // The extent line holds an absolute path, which is right from any directory, so the descriptor
   // needs no change.
   EXPECT_EQ(filetest::ReadAll(Path("x.tqdk")), text);
   ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
   Describe("x.tqdk", "fullDevice", "RW 4096 FLAT \"dev.img\" 0\n");
   files = Files();
   // "dev.img" read from inside "sub" would mean another file, so moving the descriptor there
   // would cut the disk off from its device.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Rename(Path("x.tqdk").c_str(), Path("sub/x.tqdk").c_str(),
                                               nullptr)),
             (uint32_t)DISKLIBERR_INVAL);
   EXPECT_EQ(Files(), files);
   rmdir(Path("sub").c_str());

   /* Extents this host cannot open refuse the rename and keep every file. */
   filetest::WriteAll(Path("s-sesparse.tqdk"), std::string(512, 's'));
   Describe("s.tqdk", "seSparse", "RW 4096 SESPARSE \"s-sesparse.tqdk\"\n");
   files = Files();
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Rename(Path("s.tqdk").c_str(), Path("t.tqdk").c_str(),
                                               nullptr)),
             (uint32_t)DISKLIBERR_NOTSUPPORTED);
   EXPECT_EQ(Files(), files);
}

// The caller owns the ring and destroys it. The helper returns a value, so its checks do not stop
// the test.
KeySafeUserRing *PassRing(const char *pass)
{
   KeySafeUserRing *ring = nullptr;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, pass, "AES-256", nullptr), 0);
   return ring;
}

TEST_F(DiskLibUnlinkTest, EncryptedDisksStaySealedWhenRenamedOrCopied)
{
   KeySafeUserRing *ring = PassRing("right");
   /* A descriptor sealed in a package is sealed again under the new name. */
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "c.tqdk", 4096), 0u);
   Fill("c.tqdk");
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("c.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   // Seals only the descriptor; the flat extent keeps its data as it was.
   ASSERT_EQ(DiskLib_ReencryptDescriptor(h, ring), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   std::string content = Content("c.tqdk", ring);
   ASSERT_FALSE(content.empty());
   // Without the ring the extent names cannot be read, so the rename stops with a request for the
   // key before it moves anything.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Rename(Path("c.tqdk").c_str(), Path("c2.tqdk").c_str(),
                                               nullptr)),
             (uint32_t)DISKLIBERR_NEEDKEY);
   ASSERT_EQ(DiskLib_Rename(Path("c.tqdk").c_str(), Path("c2.tqdk").c_str(), ring), 0u);
   EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"c2-flat.tqdk", "c2.tqdk"}));
   // The new extent name must not appear as plain text, which it would if the descriptor had been
   // written back unsealed.
   EXPECT_EQ(filetest::ReadAll(Path("c2.tqdk")).find("c2-flat"), std::string::npos);
   EXPECT_EQ(Content("c2.tqdk", ring), content);
   // Content returns "" for a disk that does not open, so this shows that the ring is still
   // required.
   EXPECT_EQ(Content("c2.tqdk"), "");
   // Deleting needs the ring too, because the extent to remove is named inside the sealed
   // descriptor.
   ASSERT_EQ(DiskLib_Unlink(Path("c2.tqdk").c_str(), ring), 0u);

   /* A copy of an encrypted disk holds its data encrypted too. */
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   DiskLibCryptoParam crypto = {};
   crypto.encrypt = true;
   crypto.keyRing = ring;
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.fileName = strdup(Path("m.tqdk").c_str());
   p.u.sparse.capacity = 4096;
   // Grains of 128 sectors, or 64 KiB, divide the 4096 sectors into 32.
   p.u.sparse.grainSize = 128;
   p.cryptoParams = &crypto;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
   p.cryptoParams = nullptr;
   DiskLib_FreeCreateParam(&p);
   Fill("m.tqdk", ring);
   content = Content("m.tqdk", ring);
   ASSERT_FALSE(content.empty());
   std::string other = "/dev/shm/disklib-rename-enc-" + std::to_string(getpid()) + ".tqdk";
   ASSERT_EQ(DiskLib_RenameWithCopy(Path("m.tqdk").c_str(), other.c_str(), ring, nullptr,
                                    nullptr),
             0u);
   EXPECT_TRUE(filetest::List(dir_).empty());
   EXPECT_EQ(Content(other, ring), content);
   EXPECT_EQ(Content(other), "");
   std::string raw = filetest::ReadAll(other);
   // Looks for the first 512 bytes of the disk's plain data in the raw copy, where they must not
   // appear.
   EXPECT_EQ(raw.find(content.substr(content.find(':') + 1, 512)), std::string::npos);
   DiskHandle copy = nullptr;
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_OpenWithInfo(other.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, ring,
                                  &copy, &info),
             0u);
   // The copy also has to describe itself as encrypted, not just hold unreadable data.
   EXPECT_TRUE(info->isEncrypted);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DiskLib_Close(copy), 0u);
   unlink(other.c_str());
   KeySafeUserRing_Destroy(ring);
}

}  // namespace
