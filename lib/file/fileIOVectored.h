/*
 * Vectored file I/O: reads and writes of lists of memory segments over a
 * FileIODescriptor, at the current position or at an explicit offset, with
 * the FileIOResult codes of file/fileIO.h; single-buffer positional reads
 * and writes are the one-segment case.  Long lists of small segments can be
 * coalesced into one bounce buffer; descriptors opened with direct I/O take
 * their bounce buffers from a small pool of page-aligned 1 MiB buffers.
 *
 * Segments are struct iovec; the caller passes their count and the total of
 * their lengths (at most FILEIO_MAX_IO_SIZE; trusted).  The optional out
 * counts are always written when given, also on failure, with the bytes that
 * reached the caller's segments or the file.  A transfer that stops inside a
 * segment is reported as FILEIO_EOF (read) or FILEIO_NOSPC (write).
 *
 * Settings, read once per process on the first vectored call through the
 * configuration getters:
 *    "filePosix.coalesce.enable"  (TRUE)   coalesce on the plain vectored paths
 *    "filePosix.coalesce.aligned" (FALSE)  bounce buffers from the aligned pool
 *                                          also without direct I/O
 *    "filePosix.coalesce.count"   (5)      only lists of more segments
 *    "filePosix.coalesce.size"    (16384)  only when the average segment is
 *                                          smaller
 *
 * Any thread may call these functions.
 */
#ifndef FILE_FILEIOVECTORED_H
#define FILE_FILEIOVECTORED_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "file/fileIO.h"

#ifdef __cplusplus
extern "C" {
#endif

FileIOResult FileIO_Readv(FileIODescriptor *fd, const struct iovec *entries, int numEntries,
                          size_t totalSize, size_t *actual);
FileIOResult FileIO_Writev(FileIODescriptor *fd, const struct iovec *entries,
                           int numEntries, size_t totalSize, size_t *actual);
FileIOResult FileIO_Preadv(FileIODescriptor *fd, const struct iovec *entries,
                           int numEntries, uint64_t offset, size_t totalSize, size_t *actual);
FileIOResult FileIO_Pwritev(FileIODescriptor *fd, const struct iovec *entries,
                            int numEntries, uint64_t offset, size_t totalSize,
                            size_t *actual);
FileIOResult FileIO_Pread(FileIODescriptor *fd, void *buffer, size_t length, uint64_t offset);
FileIOResult FileIO_Pwrite(FileIODescriptor *fd, const void *buffer, size_t length,
                           uint64_t offset);

/* Writes the whole buffer at offset and returns once that range is on
 * stable storage (what was written elsewhere in the file is not carried
 * with it).  Needs a descriptor that takes the buffer as it is (no direct
 * I/O alignment is made here). */
FileIOResult FileIO_PwriteDurable(FileIODescriptor *fd, const void *buffer, size_t length,
                                  uint64_t offset);

/* TRUE while the positional loop makes the system's own calls (no test table
 * set): only then may a caller read around the loop and answer as it would. */
bool FileIOVectoredUsesSystemCalls(void);

/*
 * The aligned pool: at most FILEIO_ALIGNED_POOL_MAX buffers of
 * FILEIO_ALIGNED_BUF_SIZE bytes aligned to FILEIO_ALIGNMENT, created on
 * demand and freed when a buffer returned more than a second ago is still
 * idle at the next return.  The pool is set up by the first vectored call.
 */
#define FILEIO_ALIGNMENT         4096
#define FILEIO_ALIGNED_BUF_SIZE  (1024 * 1024)
#define FILEIO_ALIGNED_POOL_MAX  30

/* A pool buffer, or NULL (too large, pool exhausted or not set up). */
void *FileIOAligned_PoolMalloc(size_t size);
/* FALSE when buffer is not a lent pool buffer: the caller frees it itself. */
bool FileIOAligned_PoolFree(void *buffer);
void FileIOAligned_PoolExit(void);

#ifdef __cplusplus
}
#endif

#endif
