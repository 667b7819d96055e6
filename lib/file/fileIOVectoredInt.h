/*
 * Internals of vectored file I/O shared between its sources and its tests:
 * the coalescing settings, the coalescing decision and the coalesced
 * positional paths, views into the aligned pool, and the system calls of
 * the positional loop.  Nothing outside lib/file includes this but the
 * tests of the libraries that transfer through it.
 */
#ifndef FILE_FILEIOVECTOREDINT_H
#define FILE_FILEIOVECTOREDINT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "file/fileIOVectored.h"

typedef struct FileIOCoalesceSettings {
   bool enable;
   bool aligned;
   int32_t count;
   int32_t size;
   int64_t iovMax;   /* segments per system call */
} FileIOCoalesceSettings;

/* Reads the settings and sets up the pool lock once; with reload TRUE the
 * settings are read again (tests change them through the configuration
 * hook). */
void FileIOVectoredLoadSettings(bool reload);
FileIOCoalesceSettings FileIOVectoredGetSettings(void);

/* The system calls the positional vectored loop makes; a NULL table or slot
 * restores the system's. */
typedef struct FileIOVectoredCalls {
   ssize_t (*preadv)(int fd, const struct iovec *segments, int count, off_t offset);
   ssize_t (*pwritev)(int fd, const struct iovec *segments, int count, off_t offset);
} FileIOVectoredCalls;
void FileIOVectoredSetCalls(const FileIOVectoredCalls *calls);

/* One coalescing: the single segment the call then works on. */
typedef struct FileIOCoalesce {
   bool active;
   bool aligned;       /* taken under the aligned rule */
   struct iovec one;
} FileIOCoalesce;

bool FileIOCoalesceBegin(const struct iovec *entries, int numEntries, size_t totalSize,
                         bool isWrite, bool forced, uint32_t descriptorFlags,
                         FileIOCoalesce *state);
/* Scatters actual bytes back for a read; releases the bounce buffer. */
void FileIOCoalesceEnd(FileIOCoalesce *state, const struct iovec *entries, int numEntries,
                       size_t actual, bool isWrite);

FileIOResult FileIOPreadvCoalesced(FileIODescriptor *fd, const struct iovec *entries,
                                   int numEntries, uint64_t offset, size_t totalSize,
                                   size_t *actual);
FileIOResult FileIOPwritevCoalesced(FileIODescriptor *fd, const struct iovec *entries,
                                    int numEntries, uint64_t offset, size_t totalSize,
                                    size_t *actual);

/* The pool as it stands, for tests. */
void FileIOAlignedPoolCounts(uint32_t *allocated, uint32_t *busy);
/* Sets up the pool lock (once; again after FileIOAligned_PoolExit only
 * through this call). */
void FileIOAlignedPoolInit(void);
/* Replaces the monotonic nanosecond clock of the idle trim (NULL: the host's). */
void FileIOAlignedPoolSetClock(uint64_t (*now)(void));
/* Lets the once-per-process warnings of the pool be given again, so that a
 * test that looks for them sees them however often it runs. */
void FileIOAlignedPoolForgetWarnings(void);

#endif
