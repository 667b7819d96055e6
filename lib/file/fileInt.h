/*
 * Private helpers shared by the file library's sources: errno mapping,
 * small string helpers, and the lock internals the tests look at.  Nothing
 * outside lib/file includes this.
 */
#ifndef FILE_FILEINT_H
#define FILE_FILEINT_H

#include <stdint.h>

#include <string>

#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileLock.h"
#include "text/msgList.h"
#include "core/scopeGuard.h"

/* errno -> FileIOResult (ENOENT, EACCES, EEXIST, EFBIG, ENOSPC, ENAMETOOLONG,
 * EDQUOT have their own results; everything else is FILEIO_GENERIC). */
FileIOResult FileIOErrno2Result(int error);
/* TRUE for the errno values FileIOErrno2Result maps to their own result. */
bool FileIOErrnoIsMapped(int error);
/* Lock-bit resolution of the access bits. */
uint32_t FileIOResolveLockBits(uint32_t access);
/* The open(2) flags of the access bits alone: the read/write mode and the
 * bits that map one to one (direct, non-blocking, append, no-follow, sync,
 * close-on-exec); the open action and exclusivity are the caller's. */
int FileIOAccessOpenFlags(uint32_t access);

/* A heap copy of a std::string (panics when memory runs out). */
char *FileStrdup(const std::string &s);
/* Milliseconds of the monotonic clock. */
uint64_t FileNowMsec(void);
/* Sleeps msec on the file clock. */
void FileSleepMsec(uint32_t msec);

/* Lock internals. */
char *FileLockCanonicalPath(const char *path);
/* The execution id of a process: "<pid>-<ticks><(comm)>" or "<pid>-0". */
std::string FileLockProcessExecutionID(int pid);
/* 0 when the wait goes on, EAGAIN when it ran out. */
int FileLockWaitStep(uint64_t startMsec, uint32_t maxWaitMsec);

/*
 * The clock the lock waits read and sleep on (the 3.5 s lock wait of a
 * descriptor open, the 8 s dearth of an entry directory).  Tests put a
 * simulated one in so that they need not sleep; NULL puts the real one back.
 */
typedef struct FileClock {
   uint64_t (*nowMsec)(void);
   void (*sleepMsec)(uint32_t msec);
} FileClock;
extern "C" void File_SetClock(const FileClock *clock);

/* A FileIODescriptor closed when the scope ends, if open. */
using FileIOGuard = norvane::HeldObject<FileIODescriptor, FileIO_Invalidate, FileIO_IsValid,
                                        FileIO_Close>;

#endif
