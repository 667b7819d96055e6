/*
 * Inside the object library: the registry and the handle table shared by
 * its modules, and the log line helpers.
 */
#ifndef OBJLIB_OBJLIBINT_H
#define OBJLIB_OBJLIBINT_H

#include "log/log.h"
#include "objlib/objlib.h"

#define OBJLIB_LOG_VERBOSE 11

#define OBJLIB_LOG(...) Log(__VA_ARGS__)
#define OBJLIB_VERBOSE(...) Log_Level(OBJLIB_LOG_VERBOSE, __VA_ARGS__)

#ifdef __cplusplus
extern "C" {
#endif

/* Running, or not. */
bool ObjLibIsRunning(void);
/* The registered record of an index, NULL when free or invalid. */
const ObjLibBackend *ObjLibBackendAt(uint32_t index);
/* The number of error classes in use (0 while stopped). */
uint32_t ObjLibClassesInUse(void);
/* The error class of a registered index. */
uint32_t ObjLibErrorClassAt(uint32_t index);
/* The claiming index of a path, 0 when nobody claims it. */
uint32_t ObjLibClaimingIndex(const char *path);
/* Built-in back ends. */
extern const ObjLibBackend gObjLibFileBE;
extern const ObjLibBackend gObjLibEncFileBE;
extern const ObjLibBackend gObjLibEncObjBE;
/* Handle table hooks of start and stop. */
bool ObjLibHandlesInit(void);
void ObjLibHandlesCloseAll(void);
void ObjLibHandlesExit(void);

/* The claiming index of a path, the file back end for a plain one. */
uint32_t ObjLibTypeOfPath(const char *path);
/* The operations of a registered type, or class 10 for a type nobody serves. */
ObjLibError ObjLibOpsOf(uint32_t type, const ObjLibBackendOps **ops);
/* A back end's name for log lines, "(none)" when the index has none. */
const char *ObjLibNameOf(uint32_t type);
/* Runs fn on the object of a handle with its in-flight count raised: 13
 * when stopped, 9 for an unknown id. */
ObjLibError ObjLibWithObject(ObjLibHandle handle,
                             ObjLibError (*fn)(ObjLibObject *obj, void *context),
                             void *context);
/* The handle's entry with its in-flight count raised, or NULL; and the
 * matching release. */
ObjLibHandleEntry *ObjLibEnterHandle(ObjLibHandle handle);
void ObjLibLeaveHandle(ObjLibHandleEntry *entry);
/* The completion the handle layer gives a back end for a request with a
 * callback; its client data is the layer's own node.  A back end may pass
 * it on as is (it needs no node of its own to reach the caller). */
void ObjLibCompletionWrapper(void *clientData, uint32_t tag, uint64_t bytes,
                             ObjLibError error);
/* What ObjLib_Queue hands the file back end: a request with a callback,
 * the handle layer's node already taken for it (queued from there as a
 * tail call, so that a read finished at once returns through one frame
 * fewer).  The same answer as its queue slot given the wrapper. */
ObjLibError ObjLibFileBEQueueWrapped(ObjLibObject *obj, const ObjLibIORequest *request,
                                     ObjLibCompletionNode *node);
/* The file back end's write whose range is on stable storage when it
 * returns; *done false: the back end cannot, and the caller writes and
 * syncs instead. */
ObjLibError ObjLibFileBEWriteDurable(ObjLibObject *obj, const void *buffer, uint64_t length,
                                     uint64_t offset, bool *done);
/* Gives back a node and its entry's count for a request the back end
 * refused (no completion will come). */
void ObjLibSettleRefused(ObjLibCompletionNode *node);
/* The FileIO access bits a file back end opens with for the library's open
 * flags: OBJ_OPEN_OWN_NAME becomes FILEIO_ACCESS_OWN_NAME. */
uint32_t ObjLibFileAccess(uint32_t openFlags);
/* The open flags a back end keeps given what its open reports in force:
 * FILEIO_ACCESS_OWN_NAME, added by ObjLibFileAccess, is OBJ_OPEN_OWN_NAME
 * again (its bit is OBJ_OPEN_SESSION_LOCK's here). */
uint32_t ObjLibFlagsInForce(uint32_t openFlags, uint32_t inForce);
/* Takes and releases "objLibLock" around a count change made elsewhere. */
void ObjLibLock(void);
void ObjLibUnlock(void);

#ifdef __cplusplus
}

#include <atomic>

/* Starts less stops (objlib.cc).  ObjLibIsRunning without a call, for the
 * entries every request passes. */
extern std::atomic<int> gObjLibStartCount __attribute__((visibility("hidden")));
inline bool ObjLibRunning()
{
   return gObjLibStartCount.load(std::memory_order_acquire) > 0;
}
#endif

#endif
