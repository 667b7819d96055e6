/*
 * Descriptor passing over Unix-domain sockets (SCM_RIGHTS), shared by the
 * asynchronous sockets and the local connections.  A receiver takes exactly
 * one descriptor, close-on-exec; any other descriptor that arrives is
 * closed, and a control message the kernel truncated is refused.
 */
#ifndef ASYNCSOCKET_FDPASS_H
#define ASYNCSOCKET_FDPASS_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Walks a control buffer and collects the SCM_RIGHTS descriptors in it, up
 * to maxFds of them into fds.  The number found (which may exceed maxFds),
 * or -1 when a header does not fit the buffer.  Closes nothing.
 */
int FdPass_ParseRights(const void *control, size_t controlLen, int *fds, size_t maxFds);

/*
 * recvmsg of up to len bytes.  A descriptor that comes with them is stored
 * in *passedFd when that is -1 and closed otherwise; extras are closed.
 * The byte count, 0 at the end of the stream, or -1 with errno (EBADMSG for
 * a truncated control message: whatever came with it is closed).
 */
ssize_t FdPass_Recv(int fd, void *buf, size_t len, int *passedFd);

/* sendmsg of the bytes with passFd attached (none when -1); MSG_NOSIGNAL. */
ssize_t FdPass_Send(int fd, const void *buf, size_t len, int passFd);

#ifdef __cplusplus
}
#endif

#endif
