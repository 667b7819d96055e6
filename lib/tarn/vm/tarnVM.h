/*
 * The object behind a VM handle (CastwellVM), its shared power and
 * connection state (CastwellVMLiveState), and the VM's life after the open:
 * the tree-database mount with its watches, the power-state word, events of
 * the VM process, and the automation connection with its first requests.
 *
 * A CastwellVM begins with the engine's view of it (tarnAsyncOp.h), so
 * that an operation's vm pointer is both.  The live state is shared by a VM
 * handle and its working copies (liveState points at the inline block of
 * the handle the copy was made from).  Every field is read and written
 * under the VM handle's lock, except powerState, which the connection
 * thread reads without it and is therefore atomic.
 *
 * Who calls what: the open (the host back end) attaches the VM's tree node
 * and runs the mount completion; the completion starts the automation
 * connection; the connection's end completes the open (CastwellVMFinishOpen).
 */
#ifndef CASTWELL_CASTWELLVM_H
#define CASTWELL_CASTWELLVM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnHandle.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/vm/tarnReply.h"
#include "tarnMsg/tarnShared.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The power-state word. */
#define TARN_POWERSTATE_POWERING_OFF     0x1
#define TARN_POWERSTATE_POWERED_OFF      0x2
#define TARN_POWERSTATE_POWERING_ON      0x4
#define TARN_POWERSTATE_POWERED_ON       0x8
#define TARN_POWERSTATE_SUSPENDING       0x10
#define TARN_POWERSTATE_SUSPENDED        0x20
#define TARN_POWERSTATE_TOOLS_RUNNING    0x40
#define TARN_POWERSTATE_RESETTING        0x80
#define TARN_POWERSTATE_QUESTION_PENDING 0x100
#define TARN_POWERSTATE_PAUSED           0x200
#define TARN_POWERSTATE_CONNECTED        0x400
#define TARN_POWERSTATE_RESUMING         0x800

/* The tools-state command (from the guest floor's command list). */
#define TARN_COMMAND_WAIT_FOR_TOOLS                38

/* Open options. */
#define TARN_VMOPEN_DONT_MOUNT_IN_VMDB          0x1u
#define TARN_VMOPEN_HEADLESS                    0x2u
#define TARN_VMOPEN_ENABLE_MSG_AUTOANSWER       0x8u
#define TARN_VMOPEN_CONNECT_EXISTING_VMDB       0x10u
#define TARN_VMOPEN_ADD_XML_FILE_TO_EXISTING_VM 0x40u
#define TARN_VMOPEN_FAIL_ON_EXISTING_VM         0x80u
#define TARN_VMOPEN_DISABLE_MSG_AUTOANSWER      0x200u
#define TARN_VMOPEN_MOUNT_VM_IN_VMDB            0x400u
#define TARN_VMOPEN_TEMP_VMDB_MOUNT             0x800u
#define TARN_VMOPEN_DONT_CHECK_LOCKS            0x1000u
#define TARN_VMOPEN_REQUIRES_VMDB               0x2000u
/* Internal bits of openOptions. */
#define CASTWELL_VMOPEN_WRITE_BACKLINK          0x40u
#define CASTWELL_VMOPEN_CREATED                 0x100u

/* vmFlags. */
#define CASTWELL_VM_DELETED_TREE        0x4u
#define CASTWELL_VM_NO_WATCHES          0x8u
#define CASTWELL_VM_WATCHES_REGISTERED  0x40u
#define CASTWELL_VM_SESSION_ESTABLISHED 0x80u
#define CASTWELL_VM_ZESTRO_REFRESHED    0x100u
#define CASTWELL_VM_SHARED_FOLDER_IN_FLIGHT 0x200u

/* Handle-state flag: the tree mount was supplied by the caller. */
#define CASTWELL_HANDLE_CALLER_MOUNT 0x20u

/* Opcodes of the first requests. */
#define TARN_COMMAND_GET_HANDLE_STATE     50
#define TARN_COMMAND_GET_TOOLS_STATE      62
#define TARN_CREATE_SESSION_KEY_COMMAND   83
#define TARN_COMMAND_GET_TQX_DEVICE_STATE 151
#define TARN_COMMAND_GENERATE_NONCE       174

/* Handle events reported on a VM handle. */
#define TARN_EVENTTYPE_PROPERTIES_CHANGED 1
#define TARN_EVENTTYPE_POWER_STATE        5
#define TARN_EVENTTYPE_TOOLS_STATE        9
#define TARN_EVENTTYPE_DEBUGSTUB          23
#define TARN_EVENTTYPE_PAUSE_STATE        24
#define TARN_EVENTTYPE_SNAPSHOT_DATA      25
#define TARN_EVENTTYPE_TQX_CONNECTED      26

struct CryptoKey;
struct KeySafeUserRing;
struct ZestroOffline;
struct ZestroOnline;
typedef struct TarnVMConnectState TarnVMConnectState;

/* One pending connection attempt; the live state's pendingConnect while it
 * lasts, then on the finished list until the poll thread takes it. */
struct TarnVMConnectState {
   struct CastwellVM *vm;           /* a reference to its handle is held */
   bool openingVM;
   CastwellThread *thread;
   TarnError result;
   bool skipConnect;
   int fd;                          /* -1: none */
   void *tlsSocket;                 /* never set: no daemon road here */
   bool isTLS;
   TarnVMConnectState *next;
   /* Copied for the thread, which touches nothing else of the VM. */
   char *configPath;
   uint32_t openOptions;
   int32_t connectionKinds;
};

typedef struct CastwellVMLiveState {
   CastwellAtomicInt32 powerState;
   /* The automation connection: socket (NULL: none), "castwellCnxLock",
    * currentHeader and currentMessage. */
   CastwellVMConnection connection;
   int32_t requestCredentialType;
   char *requestCredentials;        /* encrypted under sessionKey once one exists */
   TarnVMConnectState *pendingConnect;
   struct CastwellVMMessageList *messages;   /* open VM questions, newest first */
   char *lastUIMessageId;
   char *lastUIMessageText;
   bool sslError;
   char *sslPeerThumbprint;
   char *extraStrings[2];
   uint32_t sessionKeyInUse;
   struct CryptoKey *sessionKey;
   TarnError lastToolsStateError;
   uint32_t guestLoginOptions;      /* of the last guest login */
   bool guestToolsQuerySent;        /* a tools-state query is on its way */
} CastwellVMLiveState;

/* The VM's Zestro handles, one reference each (tarnZestro.h). */
typedef struct CastwellZestroPair {
   struct ZestroOffline *offline;
   struct ZestroOnline *online;
} CastwellZestroPair;

typedef struct CastwellVM {
   /* handleState, delayedOps, dataFileKey, nonce, signedRequestCount and
    * the connection (&liveState->connection) as the engine reads them. */
   CastwellVMEngineView engine;
   char *path;
   int32_t supportedFeatures;
   uint32_t vmFlags;
   int32_t encryptionType;
   CastwellVMLiveState *liveState;
   CastwellVMLiveState ownLiveState;
   TarnHandle openJob;
   uint32_t openOptions;
   int32_t configGeneration;        /* tqx/cfgState/val/generationNo */
   char *preOpenedVmdbPath;
   void *hostBackend;
   CastwellIntArray deviceHandles;
   CastwellIntArray extraHandles[2];
   char *resourceGroup;
   /* The frozen device view of the last device refresh (tarnDevice.h). */
   void *sharedVmdbContext;
   int32_t snapshotCacheMode;
   void *snapshotTree;
   char *configDictText;
   char *snapshotDictText;
   int64_t snapshotTreeModTime; /* of the database the cached tree came from, or -1 */
   TarnHandle reserved3;
   struct KeySafeUserRing *keyRing;
   TarnPropertyList runtimeProperties;
   uint8_t unmounted;
   uint8_t remountComplete;
   TarnHandle remountJob;
   void *zestro;                    /* the CastwellZestroPair in use */
   int64_t hotPlugBatchId;
   /* The options and property list (one reference held, 0: none) of the
    * last power-on or graphical attach. */
   int32_t powerOnOptions;
   TarnHandle powerOnPropertyList;
   CastwellZestroPair ownZestro;
   /* The hot device operations waiting for the tree (tarnHotPlug.h). */
   void *hotDeviceOps;
   /* The repair search (tarnTeam.h): searches that examined the VM
    * since the last reset, and whether it needs a repair. */
   int32_t repairSearchCount;
   uint8_t repairNeeded;
   /* tqx/cfgState/val/configUpdateNo at the last device refresh. */
   int32_t configUpdateNo;
} CastwellVM;

/* The handle state of a VM object. */
static inline CastwellHandleState *CastwellVMHandleState(const CastwellVM *vm)
{
   return vm != NULL ? vm->engine.handleState : NULL;
}

/* The VM object of a handle state (NULL when the state is not a VM's). */
static inline CastwellVM *CastwellVMOfHandleState(CastwellHandleState *s)
{
   return s != NULL && s->handleType == TARN_HANDLETYPE_VM ? (CastwellVM *)s->typeObject : NULL;
}

/* Power state, read and written atomically. */
int32_t CastwellVMGetPowerState(const CastwellVM *vm);
void CastwellVMSetPowerState(CastwellVM *vm, int32_t state);

/* ---- Mount, power state and events ---- */
TarnError CastwellVMAttachVmdbPath(CastwellHandleState *handleState, CastwellVM *vm,
                                   const char *vmdbPath);
TarnError CastwellVMFinishVMDBMount(CastwellHandleState *handleState, CastwellVM *vm,
                                    bool *asyncStarted);
TarnHandle TarnVM_UseVMDBMount(TarnHandle vmHandle, const char *vmdbPath,
                               TarnEventProc callbackProc, void *clientData);
TarnError TarnVM_ReadVMPowerState(CastwellVM *vm);
TarnError TarnVMResetToolState(CastwellVM *vm);
void TarnVM_UpdatePowerStateAfterPowerOP(CastwellVM *vm, int32_t op, const uint8_t *reply,
                                         bool *closeSocket);
void TarnVMProcessTQXEvent(CastwellVM *vm);
void CastwellVMCopyToolsProperties(CastwellVM *vm);
/* Watch callbacks: (VM, change list of struct VmdbChange). */
void CastwellVMRemovedCallback(void *vm, void *changes);
void CastwellVMMountStateChangeCallback(void *vm, void *changes);
void CastwellVMCfgStateDeviceChangeCallback(void *vm, void *changes);
void CastwellVMHotAddMemoryCallback(void *vm, void *changes);
/* The completion of the back-link save (client data: the VM). */
void CastwellVMBackLinkSaved(TarnHandle jobHandle, int eventType, TarnHandle moreEventInfo,
                             void *clientData);

/* ---- The automation connection ---- */
TarnError TarnVM_AsyncOpenMessagePipeToVM(CastwellVM *vm, bool openingVM, bool skipConnect);
TarnError TarnVMUpdatePropertyCache(CastwellVM *vm, const char *data, size_t length);
void TarnVMMarkAndReportAsPoweredOn(CastwellVM *vm);
void TarnVMUpdatePausedState(CastwellVM *vm, bool paused);
/* A copy of the reply being handled (only while a finish step runs), cut
 * to what its header vouches for; the caller frees it.  FALSE: none. */
bool CastwellVMCopyCurrentReply(CastwellVM *vm, uint8_t **bytes, size_t *length);
void TarnVMOnTqxInitFinished(CastwellVM *vm);
void CastwellVMFinishConnectingToTQX(CastwellVM *vm);
void TarnVMSetConnectResultAndFinish(CastwellVM *vm, TarnError error);
void TarnVMCloseAutomationSocket(CastwellVM *vm);
/* Attaches a connected descriptor as the VM's automation socket and starts
 * receiving on it; the socket owns fd from then on (also on failure). */
TarnError CastwellVMAttachAutomationSocket(CastwellVM *vm, int fd);
/* The socket's error handler (client data: the VM handle id). */
void CastwellOnSocketError(int error, struct AsyncSocket *socket, void *vmHandle);
/* The poll callback of the finished-attempts event. */
void CastwellVMOnAsyncSocketOpened(void *clientData);

/* ---- Power operations ---- */
/* The VM was seen powered off (2) or suspended (32): power state, tool
 * state, event 5 and the VM's pending operations. */
void TarnVMOnPowerOffOrSuspend(CastwellVM *vm, int32_t newState);
void TarnFinishJobsOnPowerOff(CastwellVM *vm, TarnError error);
/* The tree-database watch on the execution state and the tools' status. */
void CastwellVMPowerStateChangeCallback(void *vm, void *changes);

/* ---- Provided by the open ---- */
/* Completes the VM's open job (openJob) with the error, once. */
void CastwellVMFinishOpen(CastwellVM *vm, TarnError error);

/* Sends a tools-state query (event 9 follows its reply). */
void CastwellVMGetToolsProperties(CastwellVM *vm);
bool CastwellVMToolsQueryOnItsWay(CastwellVM *vm);

#ifdef __cplusplus
}
#endif

#endif
