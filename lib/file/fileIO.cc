/*
 * File I/O descriptors on POSIX: open with access bits and an open action,
 * read, write, seek, sync, sizes, the on-disk lock taken at open, and the
 * atomic replacement of a file through a temporary beside it.
 *
 * Every failure path leaves the errno of the failing system call in place;
 * a descriptor is either fully valid or in the invalid state of
 * FileIO_Invalidate, never in between.
 */
#include "file/fileIO.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "file/file.h"
#include "file/fileDir.h"
#include "file/fileInt.h"
#include "log/log.h"
#include "core/err.h"
#include "system/hostinfo.h"
#include "system/idLinux.h"
#include "text/msgList.h"
#include "core/panic.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "core/scopeGuard.h"

namespace {

using norvane::ErrnoKeeper;

// The table is indexed by FileIOResult, but the macro drops the value and uses position alone, so
// the entries of fileIOErrors.def must stay in value order, starting at 0 and without gaps. A
// misplaced entry would shift the messages after it.
const char *const kMessages[] = {
#define FILEIO_ERROR(name, value, id, text) "@&!*@*@(" id ")" text,
#include "file/fileIOErrors.def"
};
// Returned by FileIO_MsgError for a code outside kMessages, so its callers get a printable string
// for a bad status too.
const char kUnknownMessage[] = MSGID(fileio.unknown) "Unknown error";

/* open(2) flags of each open action, indexed by FileIOOpenAction. */
const int kActionFlags[] = {
   0,
   O_TRUNC,
   O_CREAT,
   O_CREAT | O_EXCL,
   O_CREAT | O_TRUNC,
};

/* Access bits that map one to one onto open(2) flags. */
const struct {
   // A bit of the caller's access word; FileIOAccessOpenFlags adds the flag beside it when this
   // bit is set.
   uint32_t access;
   int flag;
} kAccessFlags[] = {
   {FILEIO_ACCESS_DIRECT, O_DIRECT},
   {FILEIO_ACCESS_NONBLOCK, O_NONBLOCK},
   {FILEIO_ACCESS_APPEND, O_APPEND},
   {FILEIO_ACCESS_NOFOLLOW, O_NOFOLLOW},
   {FILEIO_ACCESS_SYNC, O_DSYNC},
   {FILEIO_ACCESS_CLOEXEC, O_CLOEXEC},
};

} // namespace

// Translates only the read/write choice and the bits of kAccessFlags. Lock bits, the exclusive bit
// and the open action are left to the caller; FileIO_Create adds the last two itself. An access
// word with neither read nor write gives O_RDONLY.
int FileIOAccessOpenFlags(uint32_t access)
{
   int flags;
   // Both bits are tested first because O_RDWR is a value of its own, not O_RDONLY | O_WRONLY.
   // Testing write alone first would open a read-write request as write-only.
   if ((access & (FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE)) ==
       (FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE)) {
      flags = O_RDWR;
   } else if (access & FILEIO_ACCESS_WRITE) {
      flags = O_WRONLY;
   } else {
      flags = O_RDONLY;
   }
   for (const auto &entry : kAccessFlags) {
      if (access & entry.access) {
         flags |= entry.flag;
      }
   }
   return flags;
}

namespace {

/* Drops the lock, the name and the fd number; errno is kept. */
void FileIOCleanupFailedOpen(FileIODescriptor *file)
{
   // Unlocking and freeing may change errno, and callers still need the errno of the failure that
   // brought them here. The fd is not closed here: a caller that already has one open must close
   // it first, as the unlink failure in FileIO_Create does.
   ErrnoKeeper keep;
   // Unlocking comes before the free because a failed unlock prints fileName in its warning.
   FileIO_Unlock(file);
   free(file->fileName);
   FileIO_Invalidate(file);
}

/* Logical size and allocated bytes (blocks of 512) of a stat record. */
void FileIOReportSizes(const struct stat &st, uint64_t *logicalBytes,
                       uint64_t *allocedBytes)
{
   // Either output may be NULL when the caller wants one size only. The two differ for sparse or
   // preallocated files: st_size 1048576 with st_blocks 8 reports 1048576 logical and 4096
   // allocated bytes.
   if (logicalBytes != NULL) {
      *logicalBytes = static_cast<uint64_t>(st.st_size);
   }
   if (allocedBytes != NULL) {
      *allocedBytes = static_cast<uint64_t>(st.st_blocks) * 512;
   }
}

} // namespace

// Maps the errno values that have a result of their own; anything else, EIO for example, becomes
// FILEIO_GENERIC, and errno is then the only record of the cause.
FileIOResult FileIOErrno2Result(int error)
{
   switch (error) {
   case ENOENT:
      return FILEIO_NOTFOUND;
   case EACCES:
      return FILEIO_NOPERM;
   case EEXIST:
      return FILEIO_EXISTS;
   case EFBIG:
      return FILEIO_FBIG;
   case ENOSPC:
      return FILEIO_NOSPC;
   case ENAMETOOLONG:
      return FILEIO_NAMELONG;
   case EDQUOT:
      return FILEIO_DQUOT;
   default:
      return FILEIO_GENERIC;
   }
}

// Tells whether the result code alone names the cause. FileIO_Create logs only the unmapped
// errors, so an ordinary ENOENT stays out of the log while an EIO is written there.
bool FileIOErrnoIsMapped(int error)
{
   return FileIOErrno2Result(error) != FILEIO_GENERIC;
}

// Replaces the two general lock requests with the concrete lock bits that the rest of the code
// tests. Other bits pass through unchanged, so FileIO_Lock can apply it again to an access word
// FileIO_Create has already resolved.
uint32_t FileIOResolveLockBits(uint32_t access)
{
   if (access & FILEIO_ACCESS_MANDATORY_LOCK) {
      access &= ~FILEIO_ACCESS_MANDATORY_LOCK;
      access |= FILEIO_LOCK_MANDATORY;
   }
   /* This host is never the hypervisor kernel: the preferred lock is ours. */
   if (access & FILEIO_ACCESS_LOCK) {
      access &= ~FILEIO_ACCESS_LOCK;
      access |= FILEIO_LOCK_ADVISORY;
   }
   return access;
}

extern "C" {

// Overwrites the fields without releasing anything, so an open fd, a name or a lock token must be
// disposed of beforehand. The fd marker is -1 because 0 is a usable descriptor number.
void FileIO_Invalidate(FileIODescriptor *file)
{
   file->fd = -1;
   file->flags = 0;
   file->fileName = NULL;
   file->lockToken = NULL;
}

bool FileIO_IsValid(const FileIODescriptor *file)
{
   return file->fd != -1;
}

// Wraps an fd that is already open, deriving the access bits from its open flags. The result has
// no name and no lock, so FileIO_Close only closes the fd and FileIO_CloseAndUnlink removes
// nothing.
FileIODescriptor FileIO_CreateFDPosix(int posixFd, int openFlags)
{
   FileIODescriptor file;
   FileIO_Invalidate(&file);

   // The access mode is a small number under O_ACCMODE, not a set of bits, and O_RDONLY is 0. It
   // has to be compared as a value, with read-only as the default.
   switch (openFlags & O_ACCMODE) {
   case O_WRONLY:
      file.flags |= FILEIO_ACCESS_WRITE;
      break;
   case O_RDWR:
      file.flags |= FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
      break;
   default:
      file.flags |= FILEIO_ACCESS_READ;
      break;
   }
   // On Linux O_SYNC includes the O_DSYNC bit, so a descriptor opened with either one is marked as
   // synchronous.
   if ((openFlags & O_DSYNC) == O_DSYNC) {
      file.flags |= FILEIO_ACCESS_SYNC;
   }
   if (openFlags & O_APPEND) {
      file.flags |= FILEIO_ACCESS_APPEND;
   }
   if (openFlags & O_CLOEXEC) {
      file.flags |= FILEIO_ACCESS_CLOEXEC;
   }
   file.fd = posixFd;
   return file;
}

// The steps are: take the lock, open, optionally unlink, and store the fd last. Locking first
// means that a truncating or creating action touches the file only once an advisory lock asked for
// is held. On failure the descriptor is back in the invalid state and errno holds the cause.
FileIOResult FileIO_Create(FileIODescriptor *file, const char *path, uint32_t access,
                           FileIOOpenAction action, int mode)
{
   FileIO_Invalidate(file);
   if (path == NULL) {
      errno = EFAULT;
      return FILEIO_GENERIC;
   }
   // The cast to unsigned makes a negative action fail this check too, which keeps the index into
   // kActionFlags in range.
   VERIFY((unsigned)action < sizeof kActionFlags / sizeof kActionFlags[0]);
   // Handed over before a name is stored or a lock taken, so nothing has to be undone here when
   // that call fails.
   if (access & FILEIO_ACCESS_OWN_NAME) {
      return FileDir_OpenFilePath(path, access, action, mode, file);
   }

   access = FileIOResolveLockBits(access);
   // The name must be set before FileIO_Lock, which locks by file->fileName rather than by fd.
   file->fileName = Util_SafeStrdup(path);

   if (access & FILEIO_LOCK_ADVISORY) {
      FileIOResult res = FileIO_Lock(file, access);
      if (res != FILEIO_SUCCESS) {
         FileIOCleanupFailedOpen(file);
         return res;
      }
   }

   int flags = FileIOAccessOpenFlags(access);
   // The comparison asks for the complete mask, unlike the loop over kAccessFlags, where one
   // matching bit is enough.
   if ((access & FILEIO_ACCESS_EXCLUSIVE) == FILEIO_ACCESS_EXCLUSIVE) {
      flags |= O_EXCL;
   }
   flags |= kActionFlags[action];
   // The resolved access word is kept because later calls depend on it: FileIO_DescriptorToStream
   // picks its mode from it, and the atomic replace looks there for FILEIO_ACCESS_OWN_NAME.
   file->flags = access;

   int fd;
   if (access & FILEIO_ACCESS_PRIVILEGED) {
      // Raised privileges cover the open alone. errno is saved across Id_EndSuperUser, since
      // dropping them may overwrite the error of the open.
      uid_t uid = Id_BeginSuperUser();
      fd = Posix_Open(path, flags, mode);
      int error = errno;
      Id_EndSuperUser(uid);
      errno = error;
   } else {
      fd = Posix_Open(path, flags, mode);
   }

   if (fd == -1) {
      int error = errno;
      if (!FileIOErrnoIsMapped(error)) {
         Log("FILE:open error on %s: %s\n", path, Err_Errno2String(error));
      }
      FileIOCleanupFailedOpen(file);
      errno = error;
      return FileIOErrno2Result(error);
   }

   // On POSIX an unlinked file lives on while a descriptor refers to it, so the data stays usable
   // through fd and disappears with the last close. If the unlink fails the whole open fails, and
   // fd is closed here because the cleanup does not do it.
   if (access & FILEIO_ACCESS_DELETE_AFTER_OPEN) {
      if (Posix_Unlink(path) == -1) {
         int error = errno;
         if (!FileIOErrnoIsMapped(error)) {
            Log("FILE:unlink error on %s: %s\n", path, Err_Errno2String(error));
         }
         close(fd);
         FileIOCleanupFailedOpen(file);
         errno = error;
         return FileIOErrno2Result(error);
      }
   }

   file->fd = fd;
   return FILEIO_SUCCESS;
}

FileIOResult FileIO_CreateRetry(FileIODescriptor *file, const char *path,
                                uint32_t access, FileIOOpenAction action, int mode,
                                uint32_t retryWaitMsec)
{
   (void)retryWaitMsec;
   return FileIO_Create(file, path, access, action, mode);
}

FileIOResult FileIO_Open(FileIODescriptor *file, const char *path, uint32_t access,
                         FileIOOpenAction action)
{
   // The mode 0600 matters only when the action creates the file; an existing file keeps its own
   // mode.
   return FileIO_Create(file, path, access, action, 0600);
}

FileIOResult FileIO_OpenRetry(FileIODescriptor *file, const char *path, uint32_t access,
                              FileIOOpenAction action, uint32_t retryWaitMsec)
{
   (void)retryWaitMsec;
   return FileIO_Create(file, path, access, action, 0600);
}

FileIOResult FileIO_CreateOrOpen(FileIODescriptor *file, const char *path,
                                 uint32_t access, FileIOOpenAction action, int mode)
{
   // Starting with FILEIO_EXISTS lets the loop run its first attempt. With
   // FILEIO_ACTION_CREATE_NEW on an existing file, pass 0 returns FILEIO_EXISTS, the action
   // becomes open-or-create, and pass 1 opens the file with its content kept. Any other result
   // ends the loop at once, and four attempts are the limit.
   FileIOResult res = FILEIO_EXISTS;
   for (int i = 0; i < 4 && res == FILEIO_EXISTS; i++) {
      res = FileIO_Create(file, path, access, action, mode);
      if (res == FILEIO_EXISTS) {
         action = FILEIO_ACTION_OPEN_OR_CREATE;
      }
   }
   return res;
}

// The descriptor ends up invalid even when close reports an error, so the call must not be
// repeated. On Linux the fd number is released anyway and may already belong to another open.
FileIOResult FileIO_Close(FileIODescriptor *file)
{
   int error = 0;
   if (close(file->fd) == -1) {
      error = errno;
   }
   /* Unlock problems are logged there and do not change the result. */
   FileIO_Unlock(file);
   // Freed only after the unlock, whose warning prints the name.
   free(file->fileName);
   FileIO_Invalidate(file);
   // errno is set again because the unlock and the free may have changed it since the close.
   if (error != 0) {
      errno = error;
      return FILEIO_GENERIC;
   }
   return FILEIO_SUCCESS;
}

FileIOResult FileIO_CloseAndUnlink(FileIODescriptor *file)
{
   // FileIO_Close frees fileName, so the path is copied before the call.
   std::string path = file->fileName != NULL ? file->fileName : "";
   FileIOResult res = FileIO_Close(file);
   if (path.empty()) {
      return res;
   }
   // Holds the errno left by the close. It is replaced only when the unlink fails for a reason
   // other than a missing name, so a name already gone counts as removed.
   ErrnoKeeper keep;
   if (Posix_Unlink(path.c_str()) == -1 && errno != ENOENT) {
      keep.Update();
      if (res == FILEIO_SUCCESS) {
         res = FILEIO_GENERIC;
      }
   }
   return res;
}

// Loops until size bytes are read, since one read may return fewer. Reaching the end first gives
// FILEIO_EOF together with the bytes obtained: asking for 16 bytes of a 10-byte file sets *actual
// to 10. A caller that accepts short data must therefore look at *actual and not only at the
// result. A size of 0 succeeds without a system call.
FileIOResult FileIO_Read(FileIODescriptor *file, void *buf, size_t size, size_t *actual)
{
   VERIFY(size <= FILEIO_MAX_IO_SIZE);
   size_t done = 0;
   FileIOResult res = FILEIO_SUCCESS;
   char *p = static_cast<char *>(buf);

   while (done < size) {
      ssize_t n = read(file->fd, p + done, size - done);
      if (n == -1) {
         // A signal interrupted the call before any data was moved; the same range is tried again.
         if (errno == EINTR) {
            continue;
         }
         res = FileIOErrno2Result(errno);
         break;
      }
      if (n == 0) {
         res = FILEIO_EOF;
         break;
      }
      done += static_cast<size_t>(n);
   }
   if (actual != NULL) {
      *actual = done;
   }
   return res;
}

// Continues after partial writes until the full size is accepted. On an error *actual tells how
// much was written before it: if the disk fills after 4096 of 8192 bytes, the result is
// FILEIO_NOSPC with 4096.
FileIOResult FileIO_Write(FileIODescriptor *file, const void *buf, size_t size,
                          size_t *actual)
{
   VERIFY(size <= FILEIO_MAX_IO_SIZE);
   size_t done = 0;
   FileIOResult res = FILEIO_SUCCESS;
   const char *p = static_cast<const char *>(buf);

   while (done < size) {
      ssize_t n = write(file->fd, p + done, size - done);
      if (n == -1) {
         if (errno == EINTR) {
            continue;
         }
         res = FileIOErrno2Result(errno);
         break;
      }
      done += static_cast<size_t>(n);
   }
   if (actual != NULL) {
      *actual = done;
   }
   return res;
}

// Returns the new offset from the start of the file, or -1 with errno. It moves the position that
// FileIO_Read and FileIO_Write continue from.
int64_t FileIO_Seek(const FileIODescriptor *file, int64_t distance,
                    FileIOSeekOrigin origin)
{
   int whence;
   switch (origin) {
   case FILEIO_SEEK_BEGIN:
      whence = SEEK_SET;
      break;
   case FILEIO_SEEK_CURRENT:
      whence = SEEK_CUR;
      break;
   case FILEIO_SEEK_END:
      whence = SEEK_END;
      break;
   default:
      errno = EINVAL;
      return -1;
   }
   return lseek(file->fd, distance, whence);
}

bool FileIO_Truncate(FileIODescriptor *file, uint64_t newSize)
{
   // A newSize beyond the present end extends the file, and the added range reads as zeros. The
   // file position does not move.
   return ftruncate(file->fd, static_cast<off_t>(newSize)) == 0;
}

FileIOResult FileIO_Sync(const FileIODescriptor *file)
{
   return fsync(file->fd) == 0 ? FILEIO_SUCCESS : FILEIO_GENERIC;
}

FileIOResult FileIO_GetAllocSize(const FileIODescriptor *file, uint64_t *logicalBytes,
                                 uint64_t *allocedBytes)
{
   struct stat st;
   if (fstat(file->fd, &st) == -1) {
      return FileIOErrno2Result(errno);
   }
   FileIOReportSizes(st, logicalBytes, allocedBytes);
   return FILEIO_SUCCESS;
}

FileIOResult FileIO_GetAllocSizeByPath(const char *path, uint64_t *logicalBytes,
                                       uint64_t *allocedBytes)
{
   struct stat st;
   if (Posix_Stat(path, &st) == -1) {
      return FileIOErrno2Result(errno);
   }
   FileIOReportSizes(st, logicalBytes, allocedBytes);
   return FILEIO_SUCCESS;
}

int64_t FileIO_GetSize(const FileIODescriptor *file)
{
   struct stat st;
   if (fstat(file->fd, &st) == -1) {
      return -1;
   }
   return st.st_size;
}

int64_t FileIO_GetSizeByPath(const char *path)
{
   struct stat st;
   if (path == NULL) {
      errno = EFAULT;
      return -1;
   }
   if (Posix_Stat(path, &st) == -1) {
      return -1;
   }
   return st.st_size;
}

// Reserves disk blocks without changing the file's logical size. A request below what is already
// allocated is refused with EINVAL, and an equal one succeeds with nothing to do.
bool FileIO_ExtendAllocation(const FileIODescriptor *file, uint64_t size)
{
   struct stat st;
   if (fstat(file->fd, &st) == -1) {
      return false;
   }
   uint64_t alloced = static_cast<uint64_t>(st.st_blocks) * 512;
   if (size < alloced) {
      errno = EINVAL;
      return false;
   }
   if (size == alloced) {
      return true;
   }
   // Only the difference is requested: with 8192 bytes allocated and size 12288, the call covers
   // 4096 bytes from offset 8192. FALLOC_FL_KEEP_SIZE leaves st_size as it was.
   return fallocate(file->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(alloced),
                    static_cast<off_t>(size - alloced)) == 0;
}

int64_t FileIO_ModificationTime(const FileIODescriptor *file)
{
   struct stat st;
   if (fstat(file->fd, &st) == -1) {
      return -1;
   }
   return st.st_mtime;
}

FileIOResult FileIO_Access(const char *path, int accessMode)
{
   if (path == NULL) {
      errno = EFAULT;
      return FILEIO_GENERIC;
   }
   // F_OK is 0, so an accessMode with no permission bit turns into a plain test for existence. A
   // failure gives FILEIO_GENERIC whatever the cause; errno tells a missing file from a denied
   // one.
   int mode = 0;
   if (accessMode & 1) {
      mode |= R_OK;
   }
   if (accessMode & 2) {
      mode |= W_OK;
   }
   if (accessMode & 4) {
      mode |= X_OK;
   }
   if (accessMode & FILEIO_ACCESS_EXISTS) {
      mode |= F_OK;
   }
   return Posix_Access(path, mode) == 0 ? FILEIO_SUCCESS : FILEIO_GENERIC;
}

int FileIO_PrivilegedPosixOpen(const char *path, int flags)
{
   if (path == NULL) {
      errno = EFAULT;
      return -1;
   }
   // A process whose effective user is already root opens directly and skips the identity switch.
   if (geteuid() == 0) {
      return Posix_Open(path, flags, 0600);
   }
   uid_t uid = Id_BeginSuperUser();
   int fd = Posix_Open(path, flags, 0600);
   int error = errno;
   Id_EndSuperUser(uid);
   errno = error;
   return fd;
}

// The stream gets a duplicate of the fd, so fclose on it leaves the descriptor open and both must
// be closed. The two share one file position, and buffered stream data reaches the file only on a
// flush or fclose. fdopen with "w" does not truncate, unlike fopen.
FILE *FileIO_DescriptorToStream(FileIODescriptor *file)
{
   const char *mode;
   uint32_t rw = file->flags & (FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE);
   if (rw == (FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE)) {
      mode = "r+";
   } else if (rw == FILEIO_ACCESS_WRITE) {
      mode = "w";
   } else {
      mode = "r";
   }
   int dupFd = dup(file->fd);
   if (dupFd == -1) {
      return NULL;
   }
   FILE *stream = fdopen(dupFd, mode);
   if (stream == NULL) {
      ErrnoKeeper keep;
      close(dupFd);
   }
   return stream;
}

/*
 * Preallocation came with kernel 2.6.23.  The release numbers are compared
 * as one version, not each by itself: every later kernel qualifies.
 */
bool FileIO_SupportsPrealloc(const char *path, bool checkFS)
{
   const int major = Hostinfo_OSVersion(0);
   const int minor = Hostinfo_OSVersion(1);
   const int patch = Hostinfo_OSVersion(2);
   // Lower numbers count only when the higher ones are equal: 3.0.0 qualifies on its major number
   // although its minor is below 6, while 2.6.22 fails on the patch number.
   bool newEnough = major != 2 ? major > 2
                  : minor != 6 ? minor > 6
                  : patch >= 23;
   if (!newEnough) {
      return false;
   }
   if (!checkFS) {
      return true;
   }
   if (path == NULL) {
      return false;
   }
   char *full = File_FullPath(path);
   if (full == NULL) {
      return false;
   }
   struct statfs sfs;
   bool ok = Posix_Statfs(full, &sfs) == 0 && sfs.f_type == 0xEF53;
   free(full);
   return ok;
}

uint32_t FileIO_AccessFlags(const FileIODescriptor *file)
{
   return file->flags;
}

// The string belongs to the descriptor and is freed by FileIO_Close, so callers must copy it to
// keep it longer. It is NULL for a descriptor made by FileIO_CreateFDPosix.
const char *FileIO_Filename(const FileIODescriptor *file)
{
   return file->fileName;
}

// Takes the on-disk lock for file->fileName and keeps its token for FileIO_Unlock. An access word
// without lock bits succeeds with no lock taken, so success alone does not prove that one is held.
FileIOResult FileIO_Lock(FileIODescriptor *file, uint32_t access)
{
   access = FileIOResolveLockBits(access);
   if (access & FILEIO_LOCK_MANDATORY) {
      /* Mandatory locks exist only as an open flag of the hypervisor kernel. */
      return FILEIO_LOCK;
   }
   if (!(access & FILEIO_LOCK_ADVISORY)) {
      return FILEIO_SUCCESS;
   }

   int err = 0;
   // The second argument is true when the access word has no write bit, so a reader's request is
   // told apart from a writer's.
   file->lockToken = FileLock_Lock(file->fileName, !(access & FILEIO_ACCESS_WRITE),
                                   FILEIO_LOCK_WAIT_MSEC, &err, NULL);
   if (file->lockToken != NULL) {
      return FILEIO_SUCCESS;
   }

   const char *reason = err == EAGAIN ? "Lock timed out" : Err_Errno2String(err);
   Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", file->fileName, reason);
   // Set after the warning, because logging may change errno.
   errno = err;
   switch (err) {
   case EAGAIN:
   case EROFS:
      return FILEIO_LOCK;
   case ENAMETOOLONG:
      return FILEIO_NAMELONG;
   case ENOENT:
      return FILEIO_NOTFOUND;
   case EACCES:
      return FILEIO_NOPERM;
   default:
      return FILEIO_GENERIC;
   }
}

FileIOResult FileIO_Unlock(FileIODescriptor *file)
{
   // Having no lock counts as success, which lets the close and cleanup paths call this
   // unconditionally.
   if (file->lockToken == NULL) {
      return FILEIO_SUCCESS;
   }
   int err = 0;
   bool ok = FileLock_Unlock(file->lockToken, &err, NULL);
   // The token is dropped even if the unlock failed, so it cannot be released a second time.
   file->lockToken = NULL;
   if (!ok) {
      Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock",
              file->fileName != NULL ? file->fileName : "", Err_Errno2String(err));
      errno = err;
      return FILEIO_GENERIC;
   }
   return FILEIO_SUCCESS;
}

// Asks whether the system accepts the offset, not whether the file has data there, since lseek may
// go past the end. The original position is restored afterwards, but it moves in between, so
// nothing else may use the same open file meanwhile.
bool FileIO_CanSeekTo(const FileIODescriptor *file, uint64_t offset)
{
   off_t current = lseek(file->fd, 0, SEEK_CUR);
   if (current == -1) {
      return false;
   }
   off_t reached = -1;
   // A larger value would turn negative as off_t, so it is reported as unreachable without trying
   // it.
   if (offset <= static_cast<uint64_t>(INT64_MAX)) {
      reached = lseek(file->fd, static_cast<off_t>(offset), SEEK_SET);
   }
   lseek(file->fd, current, SEEK_SET);
   return reached != -1 && static_cast<uint64_t>(reached) == offset;
}

// With findLargest false, *size is an input and that one offset is tested. Otherwise it is an
// output: the largest offset that can be reached.
bool FileIOProbeFileSize(const FileIODescriptor *file, uint64_t *size, bool findLargest)
{
   if (!findLargest) {
      return FileIO_CanSeekTo(file, *size);
   }
   uint64_t value = 0;
   // Builds the answer from the highest bit down, keeping a bit when the seek succeeds. It relies
   // on each offset below a reachable one being reachable too. With a limit of 10 the last steps
   // try 8 (kept), 12 (refused), 10 (kept) and 11 (refused), leaving 10. Bit 63 is left out
   // because it lies beyond INT64_MAX.
   for (int bit = 62; bit >= 0; bit--) {
      uint64_t candidate = value | (UINT64_C(1) << bit);
      if (FileIO_CanSeekTo(file, candidate)) {
         value = candidate;
      }
   }
   *size = value;
   return true;
}

/*
 * The file an atomic replace lands on: the target of a symbolic link rather
 * than the link, so that replacing a linked file updates what the link names
 * and leaves the link in place.
 */
static char *AtomicTargetPath(const char *path, uint32_t flags = 0)
{
   struct stat st;
   // A name opened with FILEIO_ACCESS_OWN_NAME is taken as it stands and never resolved. For other
   // names a link that cannot be resolved, such as a dangling one, falls through to the path
   // itself.
   if (path != NULL && !(flags & FILEIO_ACCESS_OWN_NAME) && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
      char *target = Posix_RealPath(path);
      if (target != NULL) {
         return target;
      }
   }
   return path != NULL ? FileStrdup(path) : NULL;
}

/* The temporary beside a command's own file: the name with "~", never
 * through a link. */
static char *OwnTempPath(const char *path)
{
   return path != NULL ? FileStrdup(std::string(path) + "~") : NULL;
}

// Resolving the link first puts the temporary in the folder of the real file, so the later rename
// stays within one directory. If /a/x links to /b/y, the result is "/b/y~". The caller frees it;
// NULL means that no full path could be formed.
char *FileIO_AtomicTempPath(const char *path)
{
   char *target = AtomicTargetPath(path);
   char *full = target != NULL ? File_FullPath(target) : NULL;
   free(target);
   if (full == NULL) {
      Log("%s: File_FullPath of '%s' failed.\n", "FileIO_AtomicTempPath",
          path != NULL ? path : "(null)");
      return NULL;
   }
   std::string temp = std::string(full) + "~";
   free(full);
   return FileStrdup(temp);
}

// Creates an empty temporary with the mode and owner of the open file, ready for new content and
// then FileIO_AtomicUpdate. On failure tempFD is invalid.
FileIOResult FileIO_AtomicTempFile(FileIODescriptor *fileFD, FileIODescriptor *tempFD)
{
   static const char fn[] = "FileIO_AtomicTempFile";

   FileIO_Invalidate(tempFD);
   bool own = (fileFD->flags & FILEIO_ACCESS_OWN_NAME) != 0;
   char *tempPath = own ? OwnTempPath(fileFD->fileName) : FileIO_AtomicTempPath(fileFD->fileName);
   if (tempPath == NULL) {
      return FILEIO_GENERIC;
   }

   struct stat st;
   if (fstat(fileFD->fd, &st) == -1) {
      Log("%s: Failed to fstat '%s', errno: %d.\n", fn, fileFD->fileName, errno);
      free(tempPath);
      return FILEIO_GENERIC;
   }

   if (own) {
      /* A killed write's temporary goes; a link or special file there is
       * refused rather than removed or written through. */
      FileIOResult res = FileDir_UnlinkPathIfExists(tempPath);
      if (res != FILEIO_SUCCESS) {
         int error = errno;
         free(tempPath);
         errno = error;
         return res;
      }
   } else if (Posix_Unlink(tempPath) == -1 && errno != ENOENT) {
      // Only logged: if the old temporary is still there, the create below fails, because
      // FILEIO_ACTION_CREATE_NEW does not accept an existing name.
      Log("%s: Failed to unlink temporary file, errno: %d\n", fn, errno);
   }

   FileIOResult res = FileIO_Create(tempFD, tempPath,
                                    FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE |
                                       (own ? FILEIO_ACCESS_OWN_NAME : 0),
                                    FILEIO_ACTION_CREATE_NEW, st.st_mode & 07777);
   if (res != FILEIO_SUCCESS) {
      int error = errno;
      Log("%s: Failed to create temporary file, %s (%d). errno: %d\n", fn,
          FileIO_ErrorEnglish(res), res, error);
      free(tempPath);
      errno = error;
      return res;
   }

   int error = 0;
   // The mode is set again because the umask may have removed bits at creation. With umask 022, a
   // file of mode 0664 would otherwise come back from the replace as 0644.
   if (fchmod(tempFD->fd, st.st_mode & 07777) == -1) {
      error = errno;
      Log("%s: Failed to chmod temporary file, errno: %d\n", fn, error);
   } else if (fchown(tempFD->fd, st.st_uid, st.st_gid) == -1) {
      error = errno;
      Log("%s: Failed to chown temporary file, errno: %d\n", fn, error);
   }
   if (error != 0) {
      FileIO_Close(tempFD);
      // FileIO_Close leaves the name in place, so the half-prepared temporary is removed
      // separately.
      if (Posix_Unlink(tempPath) == -1) {
         Log("%s: Failed to clean up temporary file, errno: %d\n", fn, errno);
      }
      free(tempPath);
      errno = error;
      return FILEIO_GENERIC;
   }

   free(tempPath);
   return FILEIO_SUCCESS;
}

// Returns 0 or an errno value instead of setting errno for the caller to read.
int FileIO_SyncDirectoryOf(const char *path)
{
   char *dir = NULL;
   File_GetPathName(path, &dir, NULL);
   // An empty directory part means the root when the path begins with a separator, and the current
   // directory for a bare name.
   const char *name = dir[0] != '\0' ? dir : path[0] == DIRSEPC ? "/" : ".";
   int dirFd = Posix_Open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   int error = dirFd < 0 ? errno : 0;
   free(dir);
   if (dirFd >= 0) {
      if (fsync(dirFd) != 0) {
         error = errno;
      }
      close(dirFd);
   }
   return error;
}

int FileIO_SyncPath(const char *path)
{
   /* Without waiting: a FIFO swapped in under the name fails the sync at
    * once instead of blocking it. */
   int fd = Posix_Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
   if (fd < 0) {
      return errno;
   }
   int error = fsync(fd) != 0 ? errno : 0;
   close(fd);
   return error;
}

// Returns 1 on success and 0 on failure with errno set. Until the rename succeeds, a failure
// leaves both descriptors open and unchanged, and the caller still has the temporary to dispose
// of. After it newFD is closed and invalid, even when the result is 0 because the directory sync
// failed; currFD then already holds the new content.
int FileIO_AtomicUpdateEx(FileIODescriptor *newFD, FileIODescriptor *currFD,
                          bool renameOnly)
{
   (void)renameOnly;
   /*
    * The new content must be on disk before the name points at it; otherwise a
    * power failure right after the rename can leave an empty file where the old
    * one stood.
    */
   if (newFD->fd >= 0 && fsync(newFD->fd) != 0) {
      int error = errno;
      Log("%s: sync of '%s' failed %d.\n", "FileIO_AtomicUpdateEx", newFD->fileName, error);
      errno = error;
      return 0;
   }
   /* The name renamed must still be the temporary written: a link or
    * another file swapped in under it never becomes the file. */
   struct stat written;
   struct stat named;
   // Device and inode together identify a file. lstat describes the entry itself, so a link under
   // the temporary's name does not match even when it points at the right file.
   if (newFD->fd >= 0 && newFD->fileName != NULL &&
       (fstat(newFD->fd, &written) != 0 || lstat(newFD->fileName, &named) != 0 ||
        written.st_dev != named.st_dev || written.st_ino != named.st_ino)) {
      Log("%s: '%s' is no longer the temporary written; not renamed.\n",
          "FileIO_AtomicUpdateEx", newFD->fileName);
      errno = EBUSY;
      return 0;
   }
   char *target = AtomicTargetPath(currFD->fileName, currFD->flags);
   if (target == NULL || File_Rename(newFD->fileName, target) != 0) {
      int error = target == NULL ? ENOMEM : errno;
      Log("%s: rename of '%s' to '%s' failed %d.\n", "FileIO_AtomicUpdateEx",
          newFD->fileName, currFD->fileName, error);
      free(target);
      errno = error;
      return 0;
   }
   free(target);

   /*
    * The rename lives in the directory: until the directory is on disk too, a
    * crash can bring the old name back.  Its failure is reported after the swap
    * so that the target descriptor still holds the new content.
    */
   int dirError = FileIO_SyncDirectoryOf(newFD->fileName);

   // Only the fd numbers change places; names, flags and lock tokens stay, so currFD keeps its
   // lock and its name. With newFD on 7 and currFD on 5, currFD continues on 7 with the new
   // content, and closing newFD closes 5, the replaced file.
   int32_t fd = newFD->fd;
   newFD->fd = currFD->fd;
   currFD->fd = fd;

   FileIO_Close(newFD);
   if (dirError != 0) {
      Log("%s: sync of the directory of '%s' failed %d.\n", "FileIO_AtomicUpdateEx",
          currFD->fileName, dirError);
      errno = dirError;
      return 0;
   }
   errno = 0;
   return 1;
}

bool FileIO_AtomicUpdate(FileIODescriptor *newFD, FileIODescriptor *currFD)
{
   return FileIO_AtomicUpdateEx(newFD, currFD, true) == 1;
}

const char *FileIO_MsgError(FileIOResult status)
{
   // The cast to unsigned sends negative codes to the unknown message as well. The strings are
   // static and must not be freed.
   if ((unsigned)status < sizeof kMessages / sizeof kMessages[0]) {
      return kMessages[status];
   }
   Warning("%s: bad code %d\n", "FileIO_MsgError", (int)status);
   return kUnknownMessage;
}

// The same message without its leading message id, for logs and other text that is not translated.
const char *FileIO_ErrorEnglish(FileIOResult status)
{
   return MsgList_StripId(FileIO_MsgError(status));
}

} // extern "C"
