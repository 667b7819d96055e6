/*
 * File I/O descriptors: how every library opens, reads, writes, syncs and
 * closes a file.  A caller holds a FileIODescriptor (usually inside its own
 * record), opens it with access bits and an open action, and gets a
 * FileIOResult from every operation instead of an errno.  The layer takes
 * the on-disk lock (file/fileLock.h) when the access bits ask for it, and
 * replaces a file atomically through a temporary file beside it (the name
 * with "~" appended) so that a rewritten file is never seen half written.
 *
 * Invariant: a valid descriptor has fd >= 0 (and a fileName unless it wraps
 * a bare POSIX descriptor); an invalid one has fd -1, flags 0, fileName and
 * lockToken NULL.  Every failed open and every close leaves the descriptor
 * invalid; the lock token lives exactly as long as the open file.  Every
 * failure keeps the errno of the failing system call.  Paths are UTF-8.
 */
#ifndef FILE_FILEIO_H
#define FILE_FILEIO_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "file/fileLock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FileIODescriptor {
   int32_t fd;                  /* -1 when invalid */
   uint32_t flags;              /* access bits after lock-bit resolution */
   char *fileName;              /* owned; NULL when invalid */
   FileLockToken *lockToken;    /* owned; NULL when no lock was taken */
} FileIODescriptor;

/* Of a fixed width: a result word from outside (a reply, a file) that holds
 * no result is still a value of the type, which the text lookups refuse. */
typedef enum FileIOResult : int {
#define FILEIO_ERROR(name, value, id, text) FILEIO_##name = value,
#include "file/fileIOErrors.def"
} FileIOResult;

typedef enum FileIOOpenAction {
   FILEIO_ACTION_OPEN_EXISTING = 0,
   FILEIO_ACTION_TRUNCATE_EXISTING = 1,
   FILEIO_ACTION_OPEN_OR_CREATE = 2,
   FILEIO_ACTION_CREATE_NEW = 3,
   FILEIO_ACTION_CREATE_OR_TRUNCATE = 4,
} FileIOOpenAction;

typedef enum FileIOSeekOrigin {
   FILEIO_SEEK_BEGIN = 0,
   FILEIO_SEEK_CURRENT = 1,
   FILEIO_SEEK_END = 2,
} FileIOSeekOrigin;

/* Access bits. */
#define FILEIO_ACCESS_READ              0x00000001U
#define FILEIO_ACCESS_WRITE             0x00000002U  /* also: exclusive lock */
#define FILEIO_ACCESS_SYNC              0x00000004U
#define FILEIO_ACCESS_DELETE_AFTER_OPEN 0x00000008U
#define FILEIO_ACCESS_DIRECT            0x00000010U
#define FILEIO_ACCESS_LOCK              0x00000020U  /* the host's preferred lock */
#define FILEIO_ACCESS_NONBLOCK          0x00000080U
#define FILEIO_ACCESS_PRIVILEGED        0x00000100U
#define FILEIO_ACCESS_EXCLUSIVE_READ    0x00000200U
#define FILEIO_ACCESS_EXCLUSIVE_WRITE   0x00000400U
#define FILEIO_ACCESS_EXCLUSIVE         0x00000600U  /* both bits: O_EXCL */
#define FILEIO_ACCESS_MANDATORY_LOCK    0x00002000U
/* Bits only the hypervisor kernel honours; ignored on this host. */
#define FILEIO_ACCESS_KERNEL_MULTIWRITER 0x00004000U
#define FILEIO_ACCESS_KERNEL_SWMR       0x00008000U
#define FILEIO_ACCESS_KERNEL_LOCK_ANY   0x00400000U
#define FILEIO_ACCESS_APPEND            0x00020000U
#define FILEIO_ACCESS_NOFOLLOW          0x00040000U
#define FILEIO_LOCK_ADVISORY            0x00100000U  /* resolved: on-disk lock */
#define FILEIO_LOCK_MANDATORY           0x00200000U  /* resolved: mandatory lock */
#define FILEIO_ACCESS_CLOEXEC           0x00800000U
/* The name is a command's own file in a folder it owns: opened relative to
 * the folder without following a link or blocking, a regular file only
 * (file/fileDir.h). */
#define FILEIO_ACCESS_OWN_NAME          0x01000000U

/* How long an open with a lock bit waits for the on-disk lock. */
#define FILEIO_LOCK_WAIT_MSEC 3500U

/* Largest single read or write. */
#define FILEIO_MAX_IO_SIZE 2147483647U

void FileIO_Invalidate(FileIODescriptor *fd);
bool FileIO_IsValid(const FileIODescriptor *fd);
/* Wraps an open POSIX descriptor (no name, no lock) given its open flags. */
FileIODescriptor FileIO_CreateFDPosix(int posixFd, int openFlags);

FileIOResult FileIO_Create(FileIODescriptor *fd, const char *path, uint32_t access,
                           FileIOOpenAction action, int mode);
/* FileIO_Create for callers that pass a retry wait (it has no effect here). */
FileIOResult FileIO_CreateRetry(FileIODescriptor *fd, const char *path,
                                uint32_t access, FileIOOpenAction action, int mode,
                                uint32_t retryWaitMsec);
/* FileIO_Create with mode 0600. */
FileIOResult FileIO_Open(FileIODescriptor *fd, const char *path, uint32_t access,
                         FileIOOpenAction action);
FileIOResult FileIO_OpenRetry(FileIODescriptor *fd, const char *path, uint32_t access,
                              FileIOOpenAction action, uint32_t retryWaitMsec);
/* Up to four creates while the file appears and vanishes. */
FileIOResult FileIO_CreateOrOpen(FileIODescriptor *fd, const char *path,
                                 uint32_t access, FileIOOpenAction action, int mode);

FileIOResult FileIO_Close(FileIODescriptor *fd);
FileIOResult FileIO_CloseAndUnlink(FileIODescriptor *fd);

FileIOResult FileIO_Read(FileIODescriptor *fd, void *buf, size_t size,
                         size_t *actual);
FileIOResult FileIO_Write(FileIODescriptor *fd, const void *buf, size_t size,
                          size_t *actual);
int64_t FileIO_Seek(const FileIODescriptor *fd, int64_t distance,
                    FileIOSeekOrigin origin);
bool FileIO_Truncate(FileIODescriptor *fd, uint64_t newSize);
FileIOResult FileIO_Sync(const FileIODescriptor *fd);

FileIOResult FileIO_GetAllocSize(const FileIODescriptor *fd, uint64_t *logicalBytes,
                                 uint64_t *allocedBytes);
FileIOResult FileIO_GetAllocSizeByPath(const char *path, uint64_t *logicalBytes,
                                       uint64_t *allocedBytes);
int64_t FileIO_GetSize(const FileIODescriptor *fd);
int64_t FileIO_GetSizeByPath(const char *path);
bool FileIO_ExtendAllocation(const FileIODescriptor *fd, uint64_t size);
int64_t FileIO_ModificationTime(const FileIODescriptor *fd);

/* access(2) with the real ids: bit 1 read, 2 write, 4 execute, 8 exists. */
#define FILEIO_ACCESS_EXISTS 8
FileIOResult FileIO_Access(const char *path, int accessMode);
int FileIO_PrivilegedPosixOpen(const char *path, int flags);
FILE *FileIO_DescriptorToStream(FileIODescriptor *fd);
bool FileIO_SupportsPrealloc(const char *path, bool checkFS);

uint32_t FileIO_AccessFlags(const FileIODescriptor *fd);
const char *FileIO_Filename(const FileIODescriptor *fd);

FileIOResult FileIO_Lock(FileIODescriptor *fd, uint32_t access);
FileIOResult FileIO_Unlock(FileIODescriptor *fd);

bool FileIO_CanSeekTo(const FileIODescriptor *fd, uint64_t offset);
bool FileIOProbeFileSize(const FileIODescriptor *fd, uint64_t *size, bool findLargest);

/*
 * Atomic replacement.  The write-back sequence: FileIO_AtomicTempFile, write
 * the whole new content into the temporary, FileIO_AtomicUpdate; on failure
 * close the temporary and delete it.  Afterwards the target descriptor is
 * open on the new content and the temporary is invalid.  The update syncs the
 * temporary once before the rename and the directory after it, so callers do
 * not sync the temporary themselves; a failed directory sync gives 0 with the
 * replacement already done (the temporary invalid, its name gone).
 */
char *FileIO_AtomicTempPath(const char *path);
/* 0, or the errno of the failing open or fsync of the folder holding path. */
int FileIO_SyncDirectoryOf(const char *path);
/* 0, or the errno of the failing open or fsync of the file at path. */
int FileIO_SyncPath(const char *path);
FileIOResult FileIO_AtomicTempFile(FileIODescriptor *fileFD, FileIODescriptor *tempFD);
int FileIO_AtomicUpdateEx(FileIODescriptor *newFD, FileIODescriptor *currFD,
                          bool renameOnly);
bool FileIO_AtomicUpdate(FileIODescriptor *newFD, FileIODescriptor *currFD);

/* The static message of a result, and its English text alone. */
const char *FileIO_MsgError(FileIOResult status);
const char *FileIO_ErrorEnglish(FileIOResult status);

#ifdef __cplusplus
}
#endif

#endif
