/*
 * The host side of the Tarn API: the process-wide state set up by the
 * first connection, host handles and their back-end record, temporary
 * objects, the Halbren back end that serves the local host, host objects
 * (disks and floppies) and the search for VMs.
 *
 * Only the local back end is built: host types 3 and 4 connect, types 5,
 * 6, 10 and 11 (a remote server) and 2 fail with TARN_E_NOT_SUPPORTED.
 */
#ifndef CASTWELL_CASTWELLHOST_H
#define CASTWELL_CASTWELLHOST_H

#include <stdbool.h>
#include <stdint.h>

#include "tarn/handles/tarnHandle.h"
#include "tarn/handles/tarnJob.h"

#ifdef __cplusplus
extern "C" {
#endif

struct VmdbDb;
struct VmdbCtx;
struct VmdbPollOps;
struct VMHSInstance;

/* Connect options. */
#define TARN_HOSTOPTION_DONT_CREATE_POLL_THREAD      0x1u
#define TARN_HOSTOPTION_NEVER_MOUNT_VMS              0x2u
#define TARN_HOSTOPTION_START_AS_DAEMON              0x4u
#define TARN_HOSTOPTION_REFUSED                      0x8u
#define TARN_HOSTOPTION_DONT_INIT_LOGGING            0x40u
#define TARN_HOSTOPTION_DONT_INIT_COM                0x80u
#define TARN_HOSTOPTION_TOOL                         0x200u
#define TARN_HOSTOPTION_VMS_ALWAYS_OPEN_ONCE         0x400u
#define TARN_HOSTOPTION_NEVER_USE_SYMLINKS           0x800u
#define TARN_HOSTOPTION_HOT_DEVICE_OPS_DONT_UPDATE   0x1000u
#define TARN_HOSTOPTION_NO_UI_NOTIFY                 0x2000u
#define TARN_HOSTOPTION_SSL_CERT_CHECK               0x4000u
#define TARN_HOSTOPTION_ZESTRO                       0x10000u

/* Host types. */
#define TARN_SERVICEPROVIDER_DEFAULT        1
#define TARN_SERVICEPROVIDER_DORREL1        2
#define TARN_SERVICEPROVIDER_HALBREN        3
#define TARN_SERVICEPROVIDER_PAVLEN         4
#define TARN_SERVICEPROVIDER_BRAKK          5
#define TARN_SERVICEPROVIDER_SERVER         10
#define TARN_SERVICEPROVIDER_HALBREN_SHARED 11

/* Search types of TarnHost_FindItems. */
#define TARN_FIND_RUNNING_VMS    1
#define TARN_FIND_VMS_IN_DIRECTORY 2
#define TARN_FIND_REGISTERED_VMS 4

/* Event type of a found item. */
#define TARN_EVENTTYPE_FIND_ITEM 8

/* Host object types. */
#define TARN_HOSTOBJECT_DISK   1
#define TARN_HOSTOBJECT_FLOPPY 2

/* The record behind a host handle. */
typedef struct CastwellHostRecord {
   int32_t hostType;
   int32_t hostTypeCopy;
   TarnHandle hostHandle;
   CastwellHandleState *handleState;
   int32_t inUse;
   char *hostURL;
   int32_t port;
   uint32_t options;
   struct VmdbCtx *vmdbCtx;
   int32_t connectionKinds;
   int32_t reserved;
   char *fullName;
} CastwellHostRecord;

typedef TarnError (*CastwellHostOpenVMFn)(void *vm, TarnHandle propertyList);
typedef TarnError (*CastwellHostHookFn)(void *operation);

/* The host class record: the generic slots, then the back end's. */
typedef struct CastwellHostClassOps {
   CastwellHandleOps generic;                    /* 0-22 */
   CastwellHostOpenVMFn OpenVM;                  /* 23 */
   CastwellReleaseObjectFn ReleaseObject;        /* 24 */
   CastwellHostHookFn FindItems;                 /* 25 */
   CastwellHostHookFn QueryChildren;             /* 26 */
   CastwellHostHookFn RegisterVM;                /* 27 */
   CastwellHostHookFn UnregisterVM;              /* 28 */
   CastwellHostHookFn Disconnect;                /* 29 */
} CastwellHostClassOps;

/* Connecting. */
typedef struct TarnConnectionSetting {
   int32_t id;
   const char *value;
} TarnConnectionSetting;

TarnHandle TarnHost_Connect(int apiVersion, int hostType, const char *hostName, int hostPort,
                            const char *userName, const char *password, uint32_t options,
                            TarnHandle propertyList, TarnEventProc callback, void *clientData);
TarnHandle TarnHost_ConnectWithSettings(int apiVersion, int hostType, const char *hostName,
                                        int hostPort, const char *userName,
                                        const char *password, uint32_t options,
                                        const TarnConnectionSetting *settings,
                                        int32_t settingsCount, TarnEventProc callback,
                                        void *clientData);
TarnHandle TarnHost_ConnectEx(int apiVersion, int hostType, const char *hostName, int hostPort,
                              const char *userName, const char *password, uint32_t options,
                              TarnHandle propertyList, struct VmdbPollOps *pollObject,
                              struct VmdbDb *database, void *reserved,
                              struct VMHSInstance *hostServices,
                              const TarnConnectionSetting *settings, int32_t settingsCount,
                              TarnEventProc callback, void *clientData);
void TarnHost_Disconnect(TarnHandle host);
TarnError Tarn_CreateTemporaryObject(int type, TarnHandle *out);
TarnHandle TarnHost_RegisterVM(TarnHandle host, const char *path, TarnEventProc callback,
                               void *clientData);
TarnHandle TarnHost_UnregisterVM(TarnHandle host, const char *path, TarnEventProc callback,
                                 void *clientData);

/* Process-wide state for the other Parts; the global lock
 * "castwellSDKLock" (exclusive, not recursive). */
struct MXUserExclLock;
struct MXUserExclLock *CastwellGetSDKLock(void);
struct VmdbPollOps *CastwellGetPollObject(void);
struct VmdbDb *CastwellGetVmdb(void);
void CastwellSetVmdb(struct VmdbDb *db);
struct VMHSInstance *CastwellGetHostServices(void);
void CastwellSetHostServices(struct VMHSInstance *instance);
void Tarn_SetProgramDirectory(const char *directory);
const char *CastwellGetProgramDirectory(void);
char *CastwellGetLibraryDirectory(void);
int32_t CastwellGetConnectedHostCount(void);
/* The URL a remote host name is reached at (new string). */
char *CastwellHostURL(const char *hostName);
/* The host record of a live host handle, or NULL. */
CastwellHostRecord *CastwellGetHostRecord(TarnHandle host);
/* The generic host slots (properties and the record's free), for back ends. */
void CastwellHostInitClassOps(CastwellHostClassOps *ops);
/* Counters logged on a hang-up signal of a daemon connection. */
void CastwellCountUpdateDevice(void);
void CastwellCountCreateVMWorkingCopy(void);

/* The Halbren back end. */
/* Completes the connect job itself; the error it completed it with. */
TarnError TarnHalbrenHost_Initialize(CastwellHandleState *hostState, uint32_t options,
                                     TarnHandle job);
void TarnHalbrenHostReleaseObject(int handleType, void *block);
const CastwellHostClassOps *TarnHalbrenHostClassOps(void);
/* The VM (66 slots) and snapshot (26 slots) class records; empty slots are
 * NULL. */
#define CASTWELL_VM_CLASS_SLOT_COUNT 66
#define CASTWELL_SNAPSHOT_CLASS_SLOT_COUNT 26
void *const *TarnHalbrenVMClassOps(void);
void *const *TarnHalbrenSnapshotClassOps(void);

/* Host objects and searches. */
TarnHandle TarnHost_OpenObject(TarnHandle host, int objectType, const char *path,
                               TarnHandle propertyList, uint32_t options,
                               TarnEventProc callback, void *clientData);
TarnHandle TarnHost_FindItems(TarnHandle host, int searchType, TarnHandle criteria,
                              int32_t timeout, TarnEventProc callback, void *clientData);
TarnHandle TarnHost_QueryChildren(TarnHandle host, TarnHandle propertyList,
                                  TarnEventProc callback, void *clientData);

/* Writes a "createVM" command for the configuration and runs it on this
 * thread; out is not used yet. */
TarnError CastwellCreateNewVm(TarnHandle host, const char *configPath, int32_t configVersion,
                              int32_t hwVersion, void *out);

/* The older clone of the host services: snapshot uid of the VM at cfgPath
 * cloned (linked or full) to newCfgPath with the VM's own files; the
 * snapshot library's result in *snapshotError.  Non-zero on failure; a
 * failure with a snapshot error of 0 means those files were not copied. */
struct KeyLocatorState;
struct SnapshotError;
TarnError TarnVM_CloneObsolete(const char *cfgPath, struct KeyLocatorState *klState, int32_t uid,
                               bool linked, const char *newCfgPath, const char *displayName,
                               bool (*progress)(void *data, uint64_t done, uint64_t total),
                               void *data, struct SnapshotError *snapshotError);

/* Opening VMs and teams (tarnVMOpen.h, tarnTeam.h), as the host
 * half and its callers reach them. */
TarnError TarnVM_InitVMGlobalState(void);
TarnHandle TarnVM_OpenEx(TarnHandle host, const char *path, uint32_t options,
                         const char *preOpenedVmdbPath, int32_t reservedInt,
                         void *reservedPointer, TarnHandle propertyList,
                         TarnEventProc callback, void *clientData);
TarnError TarnVM_ConvertXMLToTQXPath(const char *xmlPath, char **configPath);
TarnHandle TarnTeam_Open(TarnHandle host, const char *path, uint32_t options,
                         TarnEventProc callback, void *clientData);

#ifdef __cplusplus
}
#endif

#endif
