/*
 * Names inside a folder through its handle: every operation on a name that
 * holds a link to an outside file, a dangling link, a FIFO or a folder is
 * refused or acts on the entry itself, never blocks, and leaves the outside
 * file as it was; regular files work as they would by path.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "file/fileDir.h"
#include "file/fileIO.h"
#include "testsupport/testFiles.h"

using filetest::ReadAll;
using filetest::WriteAll;

namespace {

// Sets up two sibling folders: "vm", reached through an open handle, holds the names under test,
// and "outside" holds a file that no operation may reach. Tests plant something in "vm", run an
// operation and then call ExpectOutsideUntouched.
class FileDirTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_EQ(mkdir(Path("vm").c_str(), 0755), 0);
      ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
      outside_ = Path("outside/notes.txt");
      WriteAll(outside_, "outside words\n");
      // Set explicitly so that the umask plays no part. 0600 also differs from the 0644 that the
      // operations ask for, so a chmod that went through a link would show.
      ASSERT_EQ(chmod(outside_.c_str(), 0600), 0);
      ASSERT_EQ(FileDir_Open(&vmDir_, Path("vm").c_str()), FILEIO_SUCCESS);
   }
   void TearDown() override
   {
      FileDir_Close(&vmDir_);
      filetest::TempDirTest::TearDown();
   }

   // Checks mode and content together, since a followed link could alter either one alone. An
   // ASSERT failing here leaves just this helper, not the test that called it.
   void ExpectOutsideUntouched()
   {
      struct stat st;
      ASSERT_EQ(stat(outside_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(ReadAll(outside_), "outside words\n");
   }

   std::string outside_;
   // Open from SetUp to TearDown, and closed before the base class removes the folder it refers
   // to.
   FileDir vmDir_;
};

enum class Plant { Link, Dangling, Fifo, Folder };

// Creates one kind of non-regular entry at path. The name must be free, since each of these calls
// fails on an existing entry.
void PlantAt(const std::string &path, Plant kind, const std::string &outside)
{
   switch (kind) {
   case Plant::Link:
      ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
      break;
   case Plant::Dangling:
      // A relative target is resolved from the folder holding the link, so from vm this means
      // outside/none. A create that followed the link would make that file, which the main loop
      // checks for.
      ASSERT_EQ(symlink("../outside/none", path.c_str()), 0);
      break;
   case Plant::Fifo:
      // A plain open of a FIFO waits for the other end, so an operation that lost its protection
      // would show up as a hang rather than a failed check.
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      break;
   case Plant::Folder:
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      break;
   }
}

// One row of the table below. run gets both the handle and the full path of the same entry,
// because some operations work by name inside the folder and others by path.
struct Operation {
   const char *what;
   std::function<FileIOResult(const FileDir *dir, const std::string &path)> run;
};

// Returns the result of the open alone. When the open succeeds it also tries to write "mine", so a
// link that was wrongly followed for writing leaves a trace in the outside file.
FileIOResult OpenAndClose(const FileDir *dir, uint32_t access, FileIOOpenAction action)
{
   FileIODescriptor fd;
   FileIOResult res = FileDir_OpenFile(dir, "own", access, action, 0644, &fd);
   if (res == FILEIO_SUCCESS) {
      size_t done;
      FileIO_Write(&fd, "mine", 4, &done);
      FileIO_Close(&fd);
   }
   return res;
}

TEST_F(FileDirTest, PlantedNamesAreNeverFollowedNorBlock)
{
   const Operation ops[] = {
      {"read", [](const FileDir *d, const std::string &) {
          return OpenAndClose(d, FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING);
       }},
      {"write", [](const FileDir *d, const std::string &) {
          return OpenAndClose(d, FILEIO_ACCESS_WRITE, FILEIO_ACTION_OPEN_EXISTING);
       }},
      {"truncate", [](const FileDir *d, const std::string &) {
          return OpenAndClose(d, FILEIO_ACCESS_WRITE, FILEIO_ACTION_TRUNCATE_EXISTING);
       }},
      {"open or create", [](const FileDir *d, const std::string &) {
          return OpenAndClose(d, FILEIO_ACCESS_WRITE, FILEIO_ACTION_OPEN_OR_CREATE);
       }},
      {"create or truncate", [](const FileDir *d, const std::string &) {
          return OpenAndClose(d, FILEIO_ACCESS_WRITE, FILEIO_ACTION_CREATE_OR_TRUNCATE);
       }},
      {"create new", [](const FileDir *d, const std::string &) {
          return OpenAndClose(d, FILEIO_ACCESS_WRITE, FILEIO_ACTION_CREATE_NEW);
       }},
      {"by path with the access bit", [](const FileDir *, const std::string &p) {
          FileIODescriptor fd;
          FileIOResult res = FileIO_Create(&fd, p.c_str(),
                                           FILEIO_ACCESS_WRITE | FILEIO_ACCESS_OWN_NAME,
                                           FILEIO_ACTION_CREATE_OR_TRUNCATE, 0644);
          if (res == FILEIO_SUCCESS) {
             FileIO_Close(&fd);
          }
          return res;
       }},
      {"read whole", [](const FileDir *d, const std::string &) {
          char *data;
          size_t size;
          FileIOResult res = FileDir_ReadFile(d, "own", 1 << 20, &data, &size);
          // The buffer is freed whatever the result, so FileDir_ReadFile must set the pointer even
          // when it refuses the name.
          free(data);
          return res;
       }},
      {"chmod", [](const FileDir *d, const std::string &) {
          return FileDir_Chmod(d, "own", 0644);
       }},
      {"chmod by path", [](const FileDir *, const std::string &p) {
          return FileDir_ChmodPath(p.c_str(), 0644);
       }},
      {"unlink", [](const FileDir *d, const std::string &) {
          return FileDir_Unlink(d, "own");
       }},
      {"unlink by path", [](const FileDir *, const std::string &p) {
          // A dangling link has no target but is still an entry, so the variant that forgives
          // missing files must refuse it and not report success.
          return FileDir_UnlinkPathIfExists(p.c_str());
       }},
      {"rename", [](const FileDir *d, const std::string &) {
          return FileDir_Rename(d, "own", d, "moved");
       }},
   };
   const Plant plants[] = {Plant::Link, Plant::Dangling, Plant::Fifo, Plant::Folder};
   // 13 operations on 4 kinds of entry, less the one skipped pair, make 51 cases, each starting
   // from a freshly planted entry.
   for (const Operation &op : ops) {
      for (Plant kind : plants) {
         if (kind == Plant::Folder && std::string(op.what) == "rename") {
            continue;  /* a staging folder is renamed into place */
         }
         // Failures are labelled with the operation and the enum value: 0 for a link, 1 for a
         // dangling link, 2 for a FIFO, 3 for a folder.
         SCOPED_TRACE(std::string(op.what) + " on plant " + std::to_string(int(kind)));
         std::string own = Path("vm/own");
         PlantAt(own, kind, outside_);
         FileIOResult res = op.run(&vmDir_, own);
         EXPECT_NE(res, FILEIO_SUCCESS);
         // Creating a new file may also fail simply because the name is taken, so for that
         // operation any failure will do.
         if (std::string(op.what) != "create new") {
            EXPECT_EQ(res, FILEIO_NOTREGULAR) << FileIO_ErrorEnglish(res);
         }
         ExpectOutsideUntouched();
         EXPECT_FALSE(filetest::Exists(Path("outside/none")));
         EXPECT_TRUE(filetest::Exists(own)) << "the planted entry stays";
         EXPECT_FALSE(filetest::Exists(Path("vm/moved")));
         // The next round plants at the same name and would fail if this entry stayed, so the test
         // stops here when it cannot be removed.
         ASSERT_TRUE(testsupport::RemoveTree(own));
      }
   }
}

TEST_F(FileDirTest, RegularFilesWorkThroughTheHandle)
{
   FileIODescriptor fd;
   ASSERT_EQ(FileDir_OpenFile(&vmDir_, "a", FILEIO_ACCESS_WRITE, FILEIO_ACTION_CREATE_NEW,
                              0640, &fd),
             FILEIO_SUCCESS);
   // The descriptor carries the folder's path joined with the name, though the file was opened
   // through the handle.
   EXPECT_EQ(std::string(FileIO_Filename(&fd)), Path("vm") + "/a");
   // Opening without blocking is how a FIFO can be turned away without waiting; a regular file
   // must not be handed over with that flag still set.
   EXPECT_EQ(fcntl(fd.fd, F_GETFL) & O_NONBLOCK, 0) << "blocking once checked";
   size_t done;
   ASSERT_EQ(FileIO_Write(&fd, "hello", 5, &done), FILEIO_SUCCESS);
   FileIO_Close(&fd);
   EXPECT_EQ(FileDir_OpenFile(&vmDir_, "a", FILEIO_ACCESS_WRITE, FILEIO_ACTION_CREATE_NEW,
                              0640, &fd),
             FILEIO_EXISTS);

   char *data;
   size_t size;
   // The limit is inclusive: 5 bytes fit a limit of 5, and a limit of 4 refuses the same file
   // below. On success the caller frees the buffer.
   ASSERT_EQ(FileDir_ReadFile(&vmDir_, "a", 5, &data, &size), FILEIO_SUCCESS);
   EXPECT_EQ(std::string(data, size), "hello");
   free(data);
   EXPECT_EQ(FileDir_ReadFile(&vmDir_, "a", 4, &data, &size), FILEIO_FBIG)
      << "refused by its size before reading";
   EXPECT_EQ(data, nullptr);

   ASSERT_EQ(FileDir_Chmod(&vmDir_, "a", 0600), FILEIO_SUCCESS);
   FileData info;
   ASSERT_EQ(FileDir_Stat(&vmDir_, "a", &info), FILEIO_SUCCESS);
   EXPECT_EQ(info.fileMode & 07777, 0600u);
   EXPECT_EQ(info.fileType, (uint32_t)FILE_TYPE_REGULAR);

   ASSERT_EQ(FileDir_Rename(&vmDir_, "a", &vmDir_, "b"), FILEIO_SUCCESS);
   EXPECT_FALSE(FileDir_Exists(&vmDir_, "a"));
   ASSERT_EQ(FileDir_Unlink(&vmDir_, "b"), FILEIO_SUCCESS);
   EXPECT_EQ(FileDir_Unlink(&vmDir_, "b"), FILEIO_NOTFOUND);
   // The name is already gone: the plain call reports that, while this variant counts it as
   // success.
   EXPECT_EQ(FileDir_UnlinkIfExists(&vmDir_, "b"), FILEIO_SUCCESS);
   // The file does exist, so the failure comes from the name itself: one that leads out of the
   // folder is rejected with EINVAL.
   EXPECT_EQ(FileDir_Unlink(&vmDir_, "../outside/notes.txt"), FILEIO_GENERIC);
   EXPECT_EQ(errno, EINVAL);
   ExpectOutsideUntouched();
}

TEST_F(FileDirTest, AtomicReplaceOfAnOwnNameNeverWritesThroughItsTemporary)
{
   std::string own = Path("vm/own.tqsd");
   WriteAll(own, "old");
   FileIODescriptor cur;
   ASSERT_EQ(FileIO_Create(&cur, own.c_str(),
                           FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_OWN_NAME,
                           FILEIO_ACTION_OPEN_EXISTING, 0644),
             FILEIO_SUCCESS);
   ASSERT_EQ(symlink(outside_.c_str(), (own + "~").c_str()), 0);
   FileIODescriptor temp;
   // A refused temporary leaves cur usable; the same descriptor serves for the second attempt.
   EXPECT_EQ(FileIO_AtomicTempFile(&cur, &temp), FILEIO_NOTREGULAR);
   ExpectOutsideUntouched();

   ASSERT_EQ(unlink((own + "~").c_str()), 0);
   // A regular leftover, unlike a link, is no obstacle. Its longer text must not survive into the
   // result, which is compared as exactly "new".
   WriteAll(own + "~", "left by a killed write");
   ASSERT_EQ(FileIO_AtomicTempFile(&cur, &temp), FILEIO_SUCCESS);
   size_t done;
   ASSERT_EQ(FileIO_Write(&temp, "new", 3, &done), FILEIO_SUCCESS);
   // The update uses up temp, so only cur is left to close, and the temporary's name is gone
   // afterwards.
   ASSERT_TRUE(FileIO_AtomicUpdate(&temp, &cur));
   FileIO_Close(&cur);
   EXPECT_EQ(ReadAll(own), "new");
   EXPECT_FALSE(filetest::Exists(own + "~"));
}

TEST_F(FileDirTest, TreesAndFoldersAreRemovedEntryByEntry)
{
   ASSERT_EQ(FileDir_Mkdir(&vmDir_, ".cloning-c.tqx", 0700), FILEIO_SUCCESS);
   std::string staging = Path("vm/.cloning-c.tqx");
   // Each entry tests a different danger: a link to a file, a link to a folder that a recursive
   // delete could descend into, a FIFO, and a real folder that does have to be emptied first.
   ASSERT_EQ(symlink(outside_.c_str(), (staging + "/c.tqx").c_str()), 0);
   ASSERT_EQ(symlink(Path("outside").c_str(), (staging + "/sub").c_str()), 0);
   ASSERT_EQ(mkfifo((staging + "/c-s001.tqdk").c_str(), 0644), 0);
   ASSERT_EQ(mkdir((staging + "/deeper").c_str(), 0700), 0);
   WriteAll(staging + "/deeper/part", "x");

   FileDir sub;
   ASSERT_EQ(FileDir_OpenSub(&sub, &vmDir_, ".cloning-c.tqx"), FILEIO_SUCCESS);
   char **names;
   // Counts the direct entries c.tqx, sub, c-s001.tqdk and deeper; the file inside deeper is not
   // among them. The array and each name in it are the caller's to free.
   EXPECT_EQ(FileDir_List(&sub, &names), 4);
   for (int i = 0; i < 4; i++) {
      free(names[i]);
   }
   free(names);
   FileDir_Close(&sub);

   ASSERT_EQ(FileDir_RemoveTree(&vmDir_, ".cloning-c.tqx"), FILEIO_SUCCESS);
   EXPECT_FALSE(filetest::Exists(staging));
   ExpectOutsideUntouched();
   EXPECT_TRUE(filetest::Exists(Path("outside/notes.txt")));
   // Removing a tree that is already gone is a success, so cleanup can be repeated.
   EXPECT_EQ(FileDir_RemoveTree(&vmDir_, ".cloning-c.tqx"), FILEIO_SUCCESS);

   // Now the top name itself is a link to a folder. Opening, removing the tree and removing the
   // folder must each refuse it, or the contents of outside would be at risk.
   ASSERT_EQ(symlink(Path("outside").c_str(), staging.c_str()), 0);
   EXPECT_EQ(FileDir_OpenSub(&sub, &vmDir_, ".cloning-c.tqx"), FILEIO_NOTREGULAR);
   EXPECT_EQ(FileDir_RemoveTree(&vmDir_, ".cloning-c.tqx"), FILEIO_NOTREGULAR);
   EXPECT_EQ(FileDir_Rmdir(&vmDir_, ".cloning-c.tqx"), FILEIO_NOTREGULAR);
   EXPECT_TRUE(filetest::Exists(Path("outside/notes.txt")));
   ExpectOutsideUntouched();
}

TEST_F(FileDirTest, ASocketIsRefusedToo)
{
   std::string own = Path("vm/own");
   int s = socket(AF_UNIX, SOCK_STREAM, 0);
   ASSERT_GE(s, 0);
   struct sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   // Strictly less leaves room for the terminating null that strcpy adds to the fixed-size address
   // field.
   ASSERT_LT(own.size(), sizeof addr.sun_path);
   strcpy(addr.sun_path, own.c_str());
   // Binding is what creates the socket entry in the folder; closing the descriptor later does not
   // remove it.
   ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
   EXPECT_EQ(OpenAndClose(&vmDir_, FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING),
             FILEIO_NOTREGULAR);
   // Linux fails an open of a socket with ENXIO, yet the caller must get the same result as for
   // the other non-regular entries.
   EXPECT_EQ(OpenAndClose(&vmDir_, FILEIO_ACCESS_WRITE, FILEIO_ACTION_CREATE_OR_TRUNCATE),
             FILEIO_NOTREGULAR);
   close(s);
}

} // namespace

namespace {

// The hook is a plain function without a context argument, so what it was told has to be kept in
// globals.
std::string gRefusedPath;
std::string gRefusedCause;

void NoteRefusal(const char *path, const char *cause)
{
   // Assigning to strings copies both texts, so they can be checked after the refusing call has
   // returned.
   gRefusedPath = path;
   gRefusedCause = cause;
}

TEST_F(FileDirTest, ARefusalNamesTheFileToItsHook)
{
   std::string own = Path("vm/own");
   ASSERT_EQ(symlink(outside_.c_str(), own.c_str()), 0);
   FileDir_SetRefusalHook(NoteRefusal);
   // EXPECT rather than ASSERT, so that a failure still reaches the line that takes the hook away;
   // it would otherwise stay set for later tests.
   EXPECT_EQ(FileDir_UnlinkPath(own.c_str()), FILEIO_NOTREGULAR);
   FileDir_SetRefusalHook(nullptr);
   EXPECT_EQ(gRefusedPath, own);
   EXPECT_NE(gRefusedCause.find("symbolic link"), std::string::npos) << gRefusedCause;
   ExpectOutsideUntouched();
}

}  // namespace
