/*
 * The descriptor layer: opens with access bits and actions, results and
 * their messages, reads and writes at the edges, atomic replacement keeping
 * mode and owner, and size probing.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "file/file.h"
#include "file/fileIO.h"
#include "testsupport/testFiles.h"

using filetest::ReadAll;
using filetest::WriteAll;

namespace {

class FileIOTest : public filetest::TempDirTest {};

// The state a descriptor must have after a failed open and after a close: no number, no flags, no
// name and no lock. Callers can then test it without remembering what happened.
void ExpectInvalid(const FileIODescriptor &fd)
{
   EXPECT_EQ(fd.fd, -1);
   EXPECT_EQ(fd.flags, 0u);
   EXPECT_EQ(fd.fileName, nullptr);
   EXPECT_EQ(fd.lockToken, nullptr);
}

TEST_F(FileIOTest, OpenActionsAndErrors)
{
   FileIODescriptor fd;
   std::string missing = Path("missing");

   EXPECT_EQ(FileIO_Open(&fd, missing.c_str(), FILEIO_ACCESS_READ,
                         FILEIO_ACTION_OPEN_EXISTING),
             FILEIO_NOTFOUND);
   ExpectInvalid(fd);

   // A null path is reported as a generic failure with EFAULT in errno, not as a missing file.
   EXPECT_EQ(FileIO_Open(&fd, NULL, FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING),
             FILEIO_GENERIC);
   EXPECT_EQ(errno, EFAULT);

   std::string path = Path("new");
   ASSERT_EQ(FileIO_Create(&fd, path.c_str(), FILEIO_ACCESS_WRITE,
                           FILEIO_ACTION_CREATE_NEW, 0640),
             FILEIO_SUCCESS);
   EXPECT_TRUE(FileIO_IsValid(&fd));
   EXPECT_STREQ(FileIO_Filename(&fd), path.c_str());
   EXPECT_EQ(FileIO_AccessFlags(&fd), FILEIO_ACCESS_WRITE);
   EXPECT_EQ(FileIO_Close(&fd), FILEIO_SUCCESS);
   ExpectInvalid(fd);

   // With the umask cleared, the mode given to the create must arrive unchanged as 0640. The umask
   // belongs to the whole process, so it is put back straight afterwards.
   mode_t old = umask(0);
   ASSERT_EQ(FileIO_Create(&fd, Path("m").c_str(), FILEIO_ACCESS_WRITE,
                           FILEIO_ACTION_CREATE_NEW, 0640),
             FILEIO_SUCCESS);
   umask(old);
   FileIO_Close(&fd);
   EXPECT_EQ(filetest::ModeOf(Path("m")), 0640u);

   EXPECT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_WRITE, FILEIO_ACTION_CREATE_NEW),
             FILEIO_EXISTS);
   ExpectInvalid(fd);

   // The file was empty until now; it needs content for the truncation to show.
   WriteAll(path, "content");
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_WRITE,
                         FILEIO_ACTION_TRUNCATE_EXISTING),
             FILEIO_SUCCESS);
   FileIO_Close(&fd);
   EXPECT_EQ(ReadAll(path), "");

   /* Both exclusive bits give O_EXCL; one alone does nothing. */
   EXPECT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_WRITE | FILEIO_ACCESS_EXCLUSIVE,
                         FILEIO_ACTION_OPEN_OR_CREATE),
             FILEIO_EXISTS);
   // Same existing file and same action as before, but with just the read half of the exclusive
   // bits, so the open succeeds.
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(),
                         FILEIO_ACCESS_WRITE | FILEIO_ACCESS_EXCLUSIVE_READ,
                         FILEIO_ACTION_OPEN_OR_CREATE),
             FILEIO_SUCCESS);
   FileIO_Close(&fd);

   /* A directory in the way: an unmapped error is a generic result. */
   EXPECT_EQ(FileIO_Open(&fd, dir_.c_str(), FILEIO_ACCESS_WRITE,
                         FILEIO_ACTION_OPEN_EXISTING),
             FILEIO_GENERIC);
   // The generic result hides the cause, so errno must still hold the system's own error for the
   // caller.
   EXPECT_EQ(errno, EISDIR);
}

TEST_F(FileIOTest, ReadWriteEdges)
{
   std::string path = Path("data");
   WriteAll(path, std::string(60, 'x'));

   FileIODescriptor fd;
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                         FILEIO_ACTION_OPEN_EXISTING),
             FILEIO_SUCCESS);
   char buf[100];
   // A value no read here could return, so the 60 below must have been stored by the call.
   size_t actual = 1234;
   // 100 bytes are asked for and 60 are there. That is reported as end of file, but the bytes read
   // are delivered and counted, so callers must look at the count as well.
   EXPECT_EQ(FileIO_Read(&fd, buf, sizeof buf, &actual), FILEIO_EOF);
   EXPECT_EQ(actual, 60u);

   EXPECT_EQ(FileIO_Write(&fd, buf, 0, &actual), FILEIO_SUCCESS);
   EXPECT_EQ(actual, 0u);
   // The position is at the end of the file, yet asking for nothing is a success and not an end of
   // file.
   EXPECT_EQ(FileIO_Read(&fd, buf, 0, &actual), FILEIO_SUCCESS);

   // Seeking returns the new offset: 60 from the end of 60 bytes. The 4 bytes written there make
   // the size 64.
   EXPECT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_END), 60);
   EXPECT_EQ(FileIO_Write(&fd, "tail", 4, &actual), FILEIO_SUCCESS);
   EXPECT_EQ(actual, 4u);
   EXPECT_EQ(FileIO_GetSize(&fd), 64);
   EXPECT_EQ(FileIO_GetSizeByPath(path.c_str()), 64);
   EXPECT_TRUE(FileIO_Truncate(&fd, 10));
   EXPECT_EQ(FileIO_GetSize(&fd), 10);
   EXPECT_EQ(FileIO_Sync(&fd), FILEIO_SUCCESS);

   uint64_t logical = 0;
   uint64_t alloced = 0;
   EXPECT_EQ(FileIO_GetAllocSize(&fd, &logical, &alloced), FILEIO_SUCCESS);
   EXPECT_EQ(logical, 10u);
   // Asks for 64 KiB beyond what is already allocated. Only the reserved space may grow; the size
   // must stay at the 10 bytes left by the truncation.
   EXPECT_TRUE(FileIO_ExtendAllocation(&fd, alloced + 65536));
   EXPECT_EQ(FileIO_GetSize(&fd), 10);
   // An allocation of zero is an invalid argument and does not count as nothing to do.
   EXPECT_FALSE(FileIO_ExtendAllocation(&fd, 0));
   EXPECT_EQ(errno, EINVAL);
   EXPECT_GT(FileIO_ModificationTime(&fd), 0);
   FileIO_Close(&fd);

   EXPECT_EQ(FileIO_GetAllocSizeByPath(Path("nope").c_str(), NULL, NULL), FILEIO_NOTFOUND);
   EXPECT_EQ(FileIO_GetSizeByPath(Path("nope").c_str()), -1);
}

TEST_F(FileIOTest, DeleteAfterOpenAndCloseAndUnlink)
{
   std::string path = Path("gone");
   WriteAll(path, "abc");
   FileIODescriptor fd;
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(),
                         FILEIO_ACCESS_READ | FILEIO_ACCESS_DELETE_AFTER_OPEN,
                         FILEIO_ACTION_OPEN_EXISTING),
             FILEIO_SUCCESS);
   // The name disappears as part of the open, but the data lives as long as the descriptor, so the
   // read below still gets its three bytes.
   EXPECT_FALSE(filetest::Exists(path));
   char buf[3];
   // Exactly the three bytes present are asked for, so this is a success and not an end of file.
   // The count may be left out by passing null.
   EXPECT_EQ(FileIO_Read(&fd, buf, 3, NULL), FILEIO_SUCCESS);
   FileIO_Close(&fd);

   // Creating a new file under the same name works only because the name was really freed above.
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_WRITE,
                         FILEIO_ACTION_CREATE_NEW),
             FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_CloseAndUnlink(&fd), FILEIO_SUCCESS);
   EXPECT_FALSE(filetest::Exists(path));
   ExpectInvalid(fd);
}

TEST_F(FileIOTest, MessagesAndEnglish)
{
   // The message form is a marker, an identifier in parentheses and then the English text;
   // FileIO_ErrorEnglish returns the last part alone.
   EXPECT_STREQ(FileIO_MsgError(FILEIO_SUCCESS), "@&!*@*@(msg.fileio.success)Success");
   EXPECT_STREQ(FileIO_MsgError(FILEIO_NOSPC),
                "@&!*@*@(msg.fileio.noSpc)There is no space left on the device");
   // Shares its English text with the full device above but has its own identifier, so the two can
   // still be translated differently.
   EXPECT_STREQ(FileIO_MsgError(FILEIO_DQUOT),
                "@&!*@*@(msg.fileio.dQuot)There is no space left on the device");
   EXPECT_STREQ(FileIO_ErrorEnglish(FILEIO_NOPERM),
                "Insufficient permission to access the file");
   EXPECT_STREQ(FileIO_ErrorEnglish(FILEIO_LOCK), "Failed to lock the file");
   // Values outside the enum, too large or negative, must fall back to the unknown text and not
   // index past a table.
   EXPECT_STREQ(FileIO_MsgError(static_cast<FileIOResult>(42)),
                "@&!*@*@(msg.fileio.unknown)Unknown error");
   EXPECT_STREQ(FileIO_ErrorEnglish(static_cast<FileIOResult>(-1)), "Unknown error");
}

TEST_F(FileIOTest, CreateFDPosixAndStreams)
{
   std::string path = Path("posix");
   int raw = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
   ASSERT_GE(raw, 0);
   // The flags are translated from the second argument into access bits. No path is known here, so
   // the name stays null.
   FileIODescriptor fd = FileIO_CreateFDPosix(raw, O_RDWR | O_APPEND | O_CLOEXEC);
   EXPECT_EQ(fd.flags, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_APPEND |
                          FILEIO_ACCESS_CLOEXEC);
   EXPECT_EQ(fd.fileName, nullptr);
   // The 3 is only a number to wrap: nothing is read or closed through it, and only the translated
   // flags matter.
   EXPECT_EQ(FileIO_CreateFDPosix(3, O_WRONLY | O_DSYNC).flags,
             FILEIO_ACCESS_WRITE | FILEIO_ACCESS_SYNC);
   // O_RDONLY is zero on Linux, so reading cannot be found by testing a bit; it has to come from
   // the access mode as a whole.
   EXPECT_EQ(FileIO_CreateFDPosix(3, O_RDONLY).flags, FILEIO_ACCESS_READ);

   // The stream must have a descriptor of its own, because fclose closes the one it holds and fd
   // has to stay valid after that.
   FILE *stream = FileIO_DescriptorToStream(&fd);
   ASSERT_NE(stream, nullptr);
   fputs("via stream", stream);
   // The text may sit in the stream's buffer until this close flushes it, so the content is
   // checked only afterwards.
   fclose(stream);
   EXPECT_TRUE(FileIO_IsValid(&fd));
   FileIO_Close(&fd);
   EXPECT_EQ(ReadAll(path), "via stream");
}

TEST_F(FileIOTest, AccessAndPrivilegedOpen)
{
   std::string path = Path("acc");
   WriteAll(path, "x");
   EXPECT_EQ(FileIO_Access(path.c_str(), FILEIO_ACCESS_EXISTS), FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_Access(path.c_str(), 1 | 2), FILEIO_SUCCESS);
   // Unlike FileIO_Open, the access check reports a missing file as a generic failure.
   EXPECT_EQ(FileIO_Access(Path("no").c_str(), FILEIO_ACCESS_EXISTS), FILEIO_GENERIC);
   EXPECT_EQ(FileIO_Access(NULL, 1), FILEIO_GENERIC);
   EXPECT_EQ(errno, EFAULT);

   // Returns a bare system descriptor and not a FileIODescriptor, so the caller closes it with
   // close.
   int raw = FileIO_PrivilegedPosixOpen(path.c_str(), O_RDONLY);
   EXPECT_GE(raw, 0);
   close(raw);
   EXPECT_EQ(FileIO_PrivilegedPosixOpen(NULL, O_RDONLY), -1);
   EXPECT_EQ(errno, EFAULT);
}

TEST_F(FileIOTest, AtomicReplaceKeepsModeAndLeavesNoTemporary)
{
   std::string path = Path("a.tqx");
   // Longer than the replacement, so an update written over the old bytes would leave a visible
   // tail.
   WriteAll(path, "old content that is longer");
   chmod(path.c_str(), 0640);

   FileIODescriptor target;
   // Read access is enough: the new content goes into the temporary, and the target is replaced as
   // a whole.
   ASSERT_EQ(FileIO_Open(&target, path.c_str(), FILEIO_ACCESS_READ,
                         FILEIO_ACTION_OPEN_EXISTING),
             FILEIO_SUCCESS);
   FileIODescriptor temp;
   ASSERT_EQ(FileIO_AtomicTempFile(&target, &temp), FILEIO_SUCCESS);
   EXPECT_STREQ(FileIO_Filename(&temp), (path + "~").c_str());
   EXPECT_EQ(FileIO_Write(&temp, "new", 3, NULL), FILEIO_SUCCESS);
   // Until the update the old content stays complete under its name, so an interruption before
   // that point loses nothing.
   EXPECT_EQ(ReadAll(path), "old content that is longer");
   // On success temp is used up and becomes invalid, while target stays open under its old name
   // but now refers to the new content, as the read below confirms.
   ASSERT_TRUE(FileIO_AtomicUpdate(&temp, &target));
   EXPECT_EQ(errno, 0);
   EXPECT_FALSE(FileIO_IsValid(&temp));

   EXPECT_EQ(ReadAll(path), "new");
   EXPECT_EQ(filetest::ModeOf(path), 0640u);
   EXPECT_FALSE(filetest::Exists(path + "~"));
   EXPECT_STREQ(FileIO_Filename(&target), path.c_str());
   // Zeroed so that the three bytes read end in a null for the string comparison.
   char buf[8] = {0};
   EXPECT_EQ(FileIO_Seek(&target, 0, FILEIO_SEEK_BEGIN), 0);
   EXPECT_EQ(FileIO_Read(&target, buf, 3, NULL), FILEIO_SUCCESS);
   EXPECT_STREQ(buf, "new");
   FileIO_Close(&target);

   /* A leftover temporary is replaced, not an obstacle. */
   WriteAll(path + "~", "stale");
   ASSERT_EQ(FileIO_Open(&target, path.c_str(), FILEIO_ACCESS_READ,
                         FILEIO_ACTION_OPEN_EXISTING),
             FILEIO_SUCCESS);
   ASSERT_EQ(FileIO_AtomicTempFile(&target, &temp), FILEIO_SUCCESS);
   // Zero shows that the five stale bytes were dropped and not kept under the new writer's data.
   EXPECT_EQ(FileIO_GetSize(&temp), 0);
   // Closing and unlinking is the way to give up a temporary without touching the target.
   FileIO_CloseAndUnlink(&temp);
   FileIO_Close(&target);
}

TEST_F(FileIOTest, AtomicTempPathIsAbsolute)
{
   // With a null buffer, getcwd allocates the string, so it is freed below. The working directory
   // is shared by the whole process and is restored first.
   char *old = getcwd(NULL, 0);
   ASSERT_EQ(chdir(dir_.c_str()), 0);
   // No such file exists; the path is only worked out, from the working directory plus the name
   // and "~".
   char *temp = FileIO_AtomicTempPath("a.tqx");
   EXPECT_EQ(std::string(temp), dir_ + "/a.tqx~");
   free(temp);
   EXPECT_EQ(chdir(old), 0);
   free(old);
}

TEST_F(FileIOTest, ProbeSizes)
{
   FileIODescriptor fd;
   ASSERT_EQ(FileIO_Open(&fd, Path("probe").c_str(),
                         FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                         FILEIO_ACTION_CREATE_NEW),
             FILEIO_SUCCESS);
   EXPECT_TRUE(FileIO_CanSeekTo(&fd, 1ULL << 32));
   // 2^63 is one more than a signed 64-bit offset can hold, so it must be refused and not wrap to
   // a negative position.
   EXPECT_FALSE(FileIO_CanSeekTo(&fd, 1ULL << 63));
   // The probes move the file position to find their answer, so this checks that they put it back
   // to 0.
   EXPECT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_CURRENT), 0);
   uint64_t size = 0;
   EXPECT_TRUE(FileIOProbeFileSize(&fd, &size, true));
   EXPECT_GE(size, 1ULL << 32);
   // The probed size must be the exact limit: reachable itself, while one byte more is not.
   EXPECT_TRUE(FileIO_CanSeekTo(&fd, size));
   EXPECT_FALSE(FileIO_CanSeekTo(&fd, size + 1));
   FileIO_Close(&fd);
}

TEST_F(FileIOTest, PreallocationOnCurrentKernels)
{
   /* Every kernel since 2.6.23 can preallocate. */
   EXPECT_TRUE(FileIO_SupportsPrealloc(NULL, false));
   EXPECT_FALSE(FileIO_SupportsPrealloc(NULL, true));
}

TEST_F(FileIOTest, MandatoryLockOnlyOnTheHypervisorKernel)
{
   /* The open goes ahead (the bit matters only there); locking refuses. */
   FileIODescriptor fd;
   WriteAll(Path("m"), "x");
   ASSERT_EQ(FileIO_Open(&fd, Path("m").c_str(),
                         FILEIO_ACCESS_READ | FILEIO_ACCESS_MANDATORY_LOCK,
                         FILEIO_ACTION_OPEN_EXISTING),
             FILEIO_SUCCESS);
   // The requested bit stays in the flags even though nothing was locked, which the null token
   // shows.
   EXPECT_EQ(fd.flags, FILEIO_ACCESS_READ | FILEIO_LOCK_MANDATORY);
   EXPECT_EQ(fd.lockToken, nullptr);
   // FILEIO_LOCK is here the result code for a failed lock.
   EXPECT_EQ(FileIO_Lock(&fd, FILEIO_ACCESS_MANDATORY_LOCK), FILEIO_LOCK);
   // An ordinary lock request succeeds but leaves no token, so a null token does not by itself
   // mean failure.
   EXPECT_EQ(FileIO_Lock(&fd, FILEIO_ACCESS_READ), FILEIO_SUCCESS);
   EXPECT_EQ(fd.lockToken, nullptr);
   FileIO_Close(&fd);
}

} // namespace
