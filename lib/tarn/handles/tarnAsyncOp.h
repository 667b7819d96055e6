/*
 * The asynchronous-operation engine and its poll threads.
 *
 * Every piece of asynchronous work is a CastwellAsyncOp: started ops wait on
 * the pending list (FIFO); the worker, a poll callback on the read end of the
 * engine's work event, moves them to the active list and runs their start
 * procedure; CastwellAsyncOp_FinishAsyncOp is the single exit of every op
 * (error rewrite, timing, completion, delayed follow-ups, delete).  Poll
 * threads ("tarn-poll") run the process's poll loop; in caller-driven mode
 * (connect option 0x1) there are none and work runs on the caller's thread.
 */
#ifndef CASTWELL_CASTWELLASYNCOP_H
#define CASTWELL_CASTWELLASYNCOP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarn/handles/tarnHandle.h"
#include "tarn/handles/tarnThreads.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CASTWELL_ASYNCOP_SIGNATURE 0x504F5341u
#define CASTWELL_ASYNCOP_MAX_OPCODE 208

/* CastwellAsyncOp.flags */
#define CASTWELL_ASYNCOP_ACTIVE            0x1u
#define CASTWELL_ASYNCOP_SURVIVES_ABORT    0x2u
#define CASTWELL_ASYNCOP_WAITS_POWER_ON    0x4u
#define CASTWELL_ASYNCOP_DETACHED          0x10u
#define CASTWELL_ASYNCOP_UNMOUNT_VMDB      0x20u
#define CASTWELL_ASYNCOP_RUN_DELAYED       0x40u
#define CASTWELL_ASYNCOP_ALERT_UI          0x80u
#define CASTWELL_ASYNCOP_FAKE_PROGRESS     0x100u
#define CASTWELL_ASYNCOP_VM_SEEN_OFF       0x200u
/* Answered by the VM class record with a remount of the VM to follow. */
#define CASTWELL_ASYNCOP_REMOUNT_FOLLOWS   0x400u

typedef struct CastwellAsyncOp CastwellAsyncOp;
typedef void (*CastwellAsyncOpStartFn)(CastwellAsyncOp *op);
typedef void (*CastwellAsyncOpCompletionFn)(TarnError err, CastwellAsyncOp *op,
                                            TarnHandle jobHandle);
/* Releases an op's payload; a payload holding a credential wipes it. */
typedef void (*CastwellAsyncOpPayloadFreeFn)(void *payload);

struct CastwellAsyncOp {
   int32_t opCode;
   CastwellAsyncOpStartFn startProc;
   CastwellAsyncOpCompletionFn completionProc;
   uint32_t flags;
   uint32_t signature;
   bool vmdbTracked;
   struct VmdbCtx *vmdbCtx;
   char *vmdbCmdPath;
   int32_t deferredError;
   bool replyReceived;
   TarnHandle vmHandle;
   void *vm;
   void *clientData;
   TarnHandle auxHandle;
   TarnHandle jobHandle;
   TarnHandle auxHandle2;
   uint8_t *requestMsg;
   size_t requestLength;
   uint64_t cookie;
   char *auxText;
   bool vmdbCmdIsPlainNode;
   uint32_t delayWaitFlags;
   uint32_t delayReleaseFlags;
   bool delayRunAll;
   bool isLongOp;
   CastwellThread *longOpThread;
   int32_t estimatedTicks;
   int32_t ticksSoFar;
   float percentPerTick;
   int64_t startTimeUs;
   char *extraErrorInfo;
   void *payload;
   CastwellAsyncOpPayloadFreeFn payloadFree;
   CastwellAsyncOp *next;
   /* One reference until the finish, one more while a thread executes the
    * op; the op is deleted with the last.  finished is set under the list
    * lock by the one finish that completes the op. */
   CastwellAtomicInt32 refs;
   bool finished;
};

/* A VM's delayed ops, in arrival order. */
typedef struct TarnDelayedOpList {
   CastwellAsyncOp *tail;
   CastwellAsyncOp *head;
} TarnDelayedOpList;

/* The object behind a VM handle, as far as the engine needs it: it begins
 * with its handle state (see tarnHandle.h) and keeps its delayed ops. */
struct CryptoKey;
struct CastwellVMConnection;
typedef struct CastwellVMEngineView {
   CastwellHandleState *handleState;
   TarnDelayedOpList delayedOps;
   const struct CryptoKey *dataFileKey;      /* an encrypted VM's key, or NULL */
   uint64_t nonce;                           /* of the automation connection */
   uint32_t signedRequestCount;
   struct CastwellVMConnection *connection;  /* NULL: not connected */
} CastwellVMEngineView;

CastwellAsyncOp *CastwellAsyncOp_AllocAsyncOp(int32_t opCode, CastwellAsyncOpStartFn startProc,
                                              CastwellAsyncOpCompletionFn completionProc,
                                              void *clientData, void *vm, TarnHandle jobHandle);
void CastwellAsyncOp_StartAsyncOp(CastwellAsyncOp *op);
void CastwellAsyncOp_FinishAsyncOp(TarnError err, CastwellAsyncOp *op);
void CastwellAsyncOp_GenericCompletion(TarnError err, CastwellAsyncOp *op, TarnHandle jobHandle);
CastwellAsyncOp *CastwellAsyncOp_FindAsyncOpByCookie(uint64_t cookie);
/* The same with a reference that keeps the op's memory until
 * CastwellAsyncOpRelease, even when another thread finishes it meanwhile. */
CastwellAsyncOp *CastwellAsyncOpFindByCookieRef(uint64_t cookie);
void CastwellAsyncOpRelease(CastwellAsyncOp *op);
CastwellAsyncOp *CastwellAsyncOp_FindAsyncOpForVM(void *vm, int32_t opCode);
void TarnAsyncOp_DelayOp(TarnDelayedOpList *list, CastwellAsyncOp *op, uint32_t waitFlags);
void TarnAsyncOp_RunDelayedOps(TarnDelayedOpList *list, uint32_t flags, bool runAll);
void CastwellAsyncOp_AbortAllAsyncOpsForVM(void *vm, TarnError err, bool detach);
void CastwellAsyncOp_FinishAllForStoppedVM(void *vm);
void CastwellAsyncOp_FinishAsyncOpsWaitingOnPowerOn(void *vm, TarnError err);
void CastwellAsyncOp_FlushAsyncOps(bool cancelToolsWaits);
/* Ops whose clientData is the host object. */
void CastwellAsyncOp_AbortAllCommandsOnHost(TarnHandle hostHandle, TarnError err);
void CastwellAsyncOp_FlushHostOps(CastwellHandleState *hostHandleState);
/* Appends every active op of the VM with that op code. */
void CastwellAsyncOp_GetAsyncOpsForVM(void *vm, int32_t opCode, CastwellAsyncOp ***array,
                                      size_t *count);
/* Start procedures: sign (encrypted VM) and send requestMsg to the VM
 * process; the back-end form has no back-end methods yet and sends. */
void CastwellAsyncOp_SendMsgToTQX(CastwellAsyncOp *op);
void CastwellAsyncOp_SendViaBackend(CastwellAsyncOp *op);
/* The API's tree database and the poll operations its contexts use, set
 * when the host connection attaches it (NULL: none; commands go untracked). */
struct VmdbDb;
void CastwellAsyncOp_SetVmdb(struct VmdbDb *db, struct VmdbPollOps *ops);
/* Command tracking under the VM's "tqx/tarn/cmds/##<cookie>/". */
bool TarnVMTrackCommandInVmdb(CastwellAsyncOp *op);
bool TarnAsyncOpIsCommandFinishedInVmdb(CastwellAsyncOp *op);
/* For ops whose command is a node in the tree database: the changes of
 * their "status" watch.  TRUE when the status is final, with *err. */
struct VmdbChange;
bool CastwellAsyncOpVMDBCheckStatus(CastwellAsyncOp *op, const struct VmdbChange *changes,
                                    TarnError *err);
/* Tree database callbacks (client data: the op). */
void CastwellAsyncOp_PerAsyncOpVMDBCallback(CastwellAsyncOp *op,
                                            const struct VmdbChange *changes);
void CastwellAsyncOp_PerAsyncOpVMDBCallbackForUpgradeVirtualHW(
   CastwellAsyncOp *op, const struct VmdbChange *changes);
void CastwellAsyncOp_WakeWorker(void);
bool CastwellAsyncOp_IsPollThread(void);
TarnError CastwellAsyncOp_StartWorkerThread(uint32_t options, int32_t numPollThreads);
void CastwellAsyncOp_ShutdownWorkerThread(void);
void CastwellAsyncOp_WorkerPollCallback(void *clientData);
void CastwellAsyncOp_ThreadMainLoop(CastwellThread *thread);
TarnError TarnAsyncOpSetTarnError(CastwellAsyncOp *op, TarnError error,
                                  TarnError additionalError);
/* Signs request (its total length at offset 6) with the 44-byte trailer:
 * nonce, count (little-endian) and HMAC-SHA-256 over everything before
 * the hash.  *signedRequest is the caller's (free()). */
struct CryptoKey;
TarnError CastwellAsyncOp_AddAuthDataToRequest(const struct CryptoKey *key, uint64_t nonce,
                                               uint32_t signedRequestCount,
                                               const uint8_t *request,
                                               uint8_t **signedRequest);
/* The same signature, with the key's HMAC set up once and kept in *signer
 * for the next request under the same key (a signer kept for another key
 * is set up again).  *signer starts NULL; CastwellRequestSigner_Free wipes
 * and frees it. */
struct CastwellRequestSigner;
TarnError CastwellAsyncOpSignRequest(struct CastwellRequestSigner **signer,
                                     const struct CryptoKey *key, uint64_t nonce,
                                     uint32_t signedRequestCount, const uint8_t *request,
                                     uint8_t **signedRequest);
void CastwellRequestSigner_Free(struct CastwellRequestSigner *signer);
/* The poll operations the tree database registers its callbacks through. */
struct VmdbPollOps;
struct VmdbPollOps *CastwellPollOps_Create(void);

/* For tests: the interval of fake progress, in milliseconds (read at start). */
int32_t CastwellAsyncOp_FakeProgressIntervalMs(void);

#ifdef __cplusplus
}
#endif

#endif
