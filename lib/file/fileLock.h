/*
 * On-disk file lock: a reader-writer lock kept entirely in the file system
 * beside the locked file, so that processes on several hosts sharing a file
 * system can coordinate without a lock service and survive a holder's crash.
 *
 * Layout beside a locked file P (P made canonical first):
 *    P.lck/               the lock directory
 *    P.lck/Dnnnnn.lck     entry directory: a locker choosing its number
 *    P.lck/Ennnnn.lck     member file being written (not yet a member)
 *    P.lck/Mnnnnn.lck     member file, exactly 512 bytes: one holder or waiter
 * nnnnn is one random number (five decimal digits) shared by the three names
 * of one attempt.  Nothing else may live in the lock directory; whatever else
 * is found there is logged and left alone.  The lock directory is used only
 * when it is a real directory (a link there fails the lock with ELOOP), and
 * every entry is handled relative to it, opened without blocking and without
 * following a link: only regular member files are read or removed.
 *
 * Member file: the text
 *    "<machine id> <execution id> <number> <S|X> <start time> lc=<location>"
 * followed by NUL bytes up to 512 bytes.  The machine id is 16 characters of
 * base64 (with "-" for "/") of the host-name hash and hardware id, each little
 * endian; the execution id is "<pid>-<start ticks><(comm)>" or "<pid>-0"; the
 * number is the holder's place in the bakery order; the location is the djb2
 * hash ("%u") of the lock directory path.  Readers accept 5 to 16 fields,
 * fields 6 on being name=value pairs.  Every process that touches the same
 * files relies on this layout byte for byte.
 *
 * Waiting is ordered by a variant of Lamport's bakery algorithm; members of
 * dead local processes and abandoned entry directories are removed by
 * whoever scans next.  The lock coordinates processes, not threads, and is
 * not reentrant within a process.
 */
#ifndef FILE_FILELOCK_H
#define FILE_FILELOCK_H

#include <stdbool.h>
#include <stdint.h>

#include "text/msgList.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Wait for ever. */
#define FILELOCK_INFINITE_WAIT 0xFFFFFFFFU
/* Exact size of a member file. */
#define FILELOCK_DATA_SIZE 512
/* Suffix of the lock directory and of every entry in it. */
#define FILELOCK_SUFFIX ".lck"

typedef struct FileLockToken FileLockToken;

/* The entry directories seen while waiting (scanner bookkeeping). */
typedef struct FileLockActiveList FileLockActiveList;

/* One member as the lock algorithm sees it. */
typedef struct FileLockValues {
   char *machineID;
   char *executionID;
   char *lockType;            /* "S" or "X" */
   char *locationChecksum;    /* NULL when the member carries none */
   char *memberName;          /* "Mnnnnn.lck" */
   uint32_t lamportNumber;
   bool exclusivity;
   uint64_t startTimeMsec;    /* start of this attempt */
   uint32_t maxWaitTimeMsec;  /* 0: do not wait; FILELOCK_INFINITE_WAIT */
   FileLockActiveList *lockList;  /* NULL when entries are not tracked */
   int lockDirFd;             /* the lock directory, opened without following a link */
} FileLockValues;

/* Callback of the lock scanner: 0 lets the scan go on. */
typedef int (*FileLockScannerFunc)(const char *lockDir, const char *fileName,
                                   FileLockValues *memberValues,
                                   FileLockValues *myValues);

/*
 * Takes a shared lock (readOnly) or an exclusive one on path, waiting at most
 * maxWaitMsec.  NULL on failure: *err (optional) receives the error number
 * (EAGAIN when the wait ran out), and a message is appended to msgs
 * (optional).
 */
FileLockToken *FileLock_Lock(const char *path, bool readOnly, uint32_t maxWaitMsec,
                             int *err, MsgList **msgs);
/* Releases and frees the token. */
bool FileLock_Unlock(FileLockToken *token, int *err, MsgList **msgs);
/* TRUE when the lock directory of path holds at least one member. */
bool FileLock_IsLocked(const char *path, int *err, MsgList **msgs);
/* Deletes the lock directory of path with everything in it. */
bool FileLock_RemoveLockFiles(const char *path, int *err, MsgList **msgs);
/* Removes members of dead local processes and of other hosts' holders. */
bool FileLock_CleanupStaleLocks(const char *path, int *err, MsgList **msgs);
/* A copy of the token's canonical path. */
char *FileLock_LockedPath(const FileLockToken *token);

/* This host's machine id (computed once; never freed). */
const char *FileLockGetMachineID(void);
/* Whether the process an execution id names still runs. */
bool FileLockValidExecutionID(const char *executionID);
/* Whether a member with machine id otherID was written on this host. */
bool OldMachineIDMatch(const char *hostID, const char *otherID);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/scopeGuard.h"

namespace norvane {

/* Unlocks a token for a holder, dropping what the unlock says: a path that
 * reports an unlock's failure unlocks with FileLock_Unlock itself. */
inline void FileLockUnlockQuietly(FileLockToken *token)
{
   (void)FileLock_Unlock(token, nullptr, nullptr);
}

/* A lock taken with FileLock_Lock, unlocked when its holder ends. */
using OwnedFileLock = Owned<FileLockToken, FileLockUnlockQuietly>;

} // namespace norvane
#endif

#endif
