/*
 * Descriptor I/O with time-outs: wait for a descriptor to become readable or
 * writable, and read or write a whole buffer before a deadline.  Time-outs
 * are in milliseconds on the monotonic clock; only the calling thread
 * blocks.  A negative time-out does nothing and fails.
 */
#ifndef MISC_FDIO_H
#define MISC_FDIO_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* TRUE when the descriptor is ready (a hang-up counts as ready). */
bool FdIO_Wait(int fd, int timeoutMs, bool forWriting);
bool FdIO_WaitReadable(int fd, int timeoutMs);
bool FdIO_WaitWritable(int fd, int timeoutMs);

/* One read once readable; *lenOut gets read's result; TRUE when above 0. */
bool FdIO_ReadOnce(int fd, void *buf, size_t size, ssize_t *lenOut, int timeoutMs);
/* Reads size bytes before the deadline; *totalOut gets the bytes read; TRUE
 * exactly when all of them arrived. */
bool FdIO_ReadFully(int fd, void *buf, ssize_t size, ssize_t *totalOut, int timeoutMs);
/* One write once writable; FALSE when nothing was written. writtenOut may be
 * NULL. */
bool FdIO_WriteOnce(int fd, const void *buf, size_t len, ssize_t *writtenOut,
                    int timeoutMs);
/* Writes len bytes before the deadline; totalOut may be NULL. */
bool FdIO_WriteFully(int fd, const void *buf, ssize_t len, ssize_t *totalOut,
                     int timeoutMs);
bool FdIO_SetNonBlocking(int fd);

#ifdef __cplusplus
}
#endif

#endif
