/*
 * Asynchronous file I/O manager: files opened through a named manager, with
 * reads, writes, device controls and space reservations that either finish
 * before the call returns (no completion given) or are queued and finish
 * later on the thread that queued them.  The manager starts no thread of
 * its own; a queued request is carried out and completed on its thread by
 * AIOMgr_Wait, the thread's next turn of the poll loop (pollDefault/poll.h),
 * Close of its handle on that thread, or the thread's end; never by another
 * thread that turns the loop.
 *
 * Completion contract: a call given a completion function either answers
 * AIOMGR_ASYNC and later calls the function exactly once with (completion
 * data, tag, bytes, result), or refuses the request at once and never calls
 * it.  The function is never called inside the call that queued it.
 * AIOMgr_Close completes every request still in flight (its result) before
 * it returns (another thread's requests of the handle: once that thread
 * drains them); after Close no completion of that handle runs.
 *
 * Results (AIOMgrError): the class in the low byte, bits 8-15 zero, the
 * sub-error from bit 16:
 *    0  success (sub-error 0)
 *    1  asynchronous: the request was queued (AIOMGR_ASYNC, sub-error 1)
 *    2  system error, the errno as sub-error
 *    3  FileIO error, the FileIOResult as sub-error
 *    5  unknown manager name
 *    6  sector size of a direct-I/O file not known
 *    9  end of file (a read that found fewer bytes than asked)
 *    14 unsupported (NULL handle, closed handle, unknown wait mode)
 *
 * Managers: "Simple" (the default, also for NULL), "Generic" and
 * "TqxSimple"; on this host they behave alike.  Access bits and open
 * actions are FileIO's (file/fileIO.h).  A direct-I/O open on a file system
 * that refuses O_DIRECT is retried without it; AIOMgr_GetOpenFlags tells the
 * flags in force.  Direct-I/O requests must align offset and length to the
 * file's sector size (else errno EINVAL); memory that is not aligned goes
 * through an aligned copy.
 */
#ifndef AIOMGR_AIOMGR_H
#define AIOMGR_AIOMGR_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>

#include "file/fileIO.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t AIOMgrError;

typedef enum AIOMgrErrorClass {
#define AIOMGR_ERROR(name, value, id, text) AIOMGR_CLASS_##name = value,
#define AIOMGR_ERROR_BELOW(name, value) AIOMGR_CLASS_##name = value,
#include "aiomgr/aiomgrErrors.def"
} AIOMgrErrorClass;

#define AIOMGR_MAKE_ERROR(cls, sub) (((uint64_t)(sub) << 16) | (uint64_t)(cls))
#define AIOMGR_ERROR_CLASS(err) ((uint32_t)((err) & 0xff))
#define AIOMGR_ERROR_SUB(err) ((uint64_t)(err) >> 16)
#define AIOMGR_SUCCESS ((AIOMgrError)0)
#define AIOMGR_ASYNC ((AIOMgrError)0x10001)

typedef struct AIOHandle AIOHandle;

/* Called once per queued request, on the thread that queued it. */
typedef void (*AIOMgrCompletion)(void *clientData, uint32_t tag, uint64_t bytes,
                                 AIOMgrError result);

/* Start references; the first starts the default poll loop when none runs,
 * the last stops what the first started. */
bool AIOMgr_Init(void);
void AIOMgr_Cleanup(void);

AIOMgrError AIOMgr_Open(AIOHandle **handle, const char *path, uint32_t access,
                        FileIOOpenAction action, const char *managerName);
/* Opens again up to retries more times while the file is locked (each open
 * waits for the on-disk lock as FileIO does). */
AIOMgrError AIOMgr_OpenWithRetry(AIOHandle **handle, const char *path, uint32_t access,
                                 FileIOOpenAction action, const char *managerName,
                                 uint32_t retries);
AIOMgrError AIOMgr_Close(AIOHandle *handle);

/* length bytes at offset, scattered over the vectors (which must hold at
 * least length bytes).  The vectors are copied; the buffers must live until
 * the completion. */
AIOMgrError AIOMgr_Queue(AIOHandle *handle, const struct iovec *vectors, uint32_t count,
                         bool isWrite, uint64_t offset, uint64_t length, uint32_t tag,
                         AIOMgrCompletion completion, void *clientData);
/* ioctl(2) on the file's descriptor; bytes is its return value. */
AIOMgrError AIOMgr_Ioctl(AIOHandle *handle, unsigned long request, void *argument,
                         uint32_t tag, AIOMgrCompletion completion, void *clientData);
/* Reserves size bytes from the start without changing the length. */
AIOMgrError AIOMgr_SetAllocSize(AIOHandle *handle, uint64_t size,
                                AIOMgrCompletion completion, void *clientData);

AIOMgrError AIOMgr_GetAllocSize(AIOHandle *handle, uint64_t *logicalBytes,
                                uint64_t *allocatedBytes);
AIOMgrError AIOMgr_GetOpenFlags(AIOHandle *handle, uint32_t *flags);
AIOMgrError AIOMgr_GetPosixFD(AIOHandle *handle, int *fd);
AIOMgrError AIOMgr_Sync(AIOHandle *handle);
/* Writes length bytes at offset and returns once they are on stable
 * storage, without carrying the rest of the file's unwritten data as
 * AIOMgr_Sync does (a handle of direct I/O writes and syncs). */
AIOMgrError AIOMgr_WriteDurable(AIOHandle *handle, const void *buffer, uint64_t length,
                                uint64_t offset);
AIOMgrError AIOMgr_Truncate(AIOHandle *handle, uint64_t size);
/* False for NULL and for a handle forced into synchronous mode. */
bool AIOMgr_IsHandleAsync(AIOHandle *handle);
/* In synchronous mode queued requests are carried out inside the call; their
 * completions still run later, on the queueing thread. */
void AIOMgr_ForceSyncMode(AIOHandle *handle, bool forceSync);
/* The manager's name ("Simple", "Generic", "TqxSimple"). */
const char *AIOMgr_GetManagerName(AIOHandle *handle);

/* Steps the poll loop (main class) until the condition of the mode holds:
 * AIOMGR_WAIT_ALL: no request of the handle is in flight (pointer unused);
 * AIOMGR_WAIT_FLAG: the bool at pointer is true, or nothing is in flight.
 * Requests whose completion is running on the calling thread are not
 * waited for. */
#define AIOMGR_WAIT_ALL 0
#define AIOMGR_WAIT_FLAG 1
AIOMgrError AIOMgr_Wait(AIOHandle *handle, int mode, void *pointer);

/*
 * Messages, "@&!*@*@(msg.aiomgr.<id>)<text>" (AIOMgr_Err2String: the text):
 *    0 success "Success", 1 async "Command completes asynchronously",
 *    2 errno: the system's text of the errno, 3: FileIO_MsgError of the
 *    sub-error, 5 unknownMgr "Unknown AIO manager", 6 sectorSize "Sector
 *    size not known", 9 eof "End of file", 14 unsupported "Operation not
 *    supported", others unknown "Unknown AIO manager error".
 * The text stays valid until the thread's next call.
 */
const char *AIOMgr_MsgError(AIOMgrError error);
const char *AIOMgr_Err2String(AIOMgrError error);

#ifdef __cplusplus
}
#endif

#endif
