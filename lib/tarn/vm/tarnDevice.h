/*
 * Devices of a VM: the static model (device and controller types, their
 * records, unique ids and device names), the device handles a VM keeps
 * (handle type 13, rebuilt from "tqx/cfgState/val/dev/" of the VM's tree),
 * adding and removing devices in a VM working copy, and the backing handles
 * (handle type 12) behind devices.
 *
 * A device handle's node path is the device's node in the tree: the real
 * path of ".../dev/#<n>/class/<class>/subclass/<subclass>/" for the
 * disk-like classes and of ".../dev/#<n>/class/<class>/" for the others.
 * Its handle state shares the VM handle's lock and tree contexts; only a
 * device added to a working copy, or a working copy of a device, carries
 * the VM working copy's request path, so only those take writes.
 *
 * Every function takes the VM handle's lock (recursive, shared by the VM's
 * devices and backings) for what it reads or changes.
 */
#ifndef CASTWELL_CASTWELLDEVICE_H
#define CASTWELL_CASTWELLDEVICE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarn/handles/tarnHandle.h"
#include "tarn/handles/tarnProperty.h"
#include "tarnMsg/tarnShared.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CastwellVM;

/* Device types. */
#define TARN_DEVICE_TYPE_SCSI_CONTROLLER  20
#define TARN_DEVICE_TYPE_IDE_CONTROLLER   21
#define TARN_DEVICE_TYPE_USB_CONTROLLER   22
#define TARN_DEVICE_TYPE_XHCI_CONTROLLER  23
#define TARN_DEVICE_TYPE_SATA_CONTROLLER  24
#define TARN_DEVICE_TYPE_NVME_CONTROLLER  25
#define TARN_DEVICE_TYPE_DISK             50
#define TARN_DEVICE_TYPE_CDROM            51
#define TARN_DEVICE_TYPE_FLOPPY           52
#define TARN_DEVICE_TYPE_SCSI_GENERIC     53
#define TARN_DEVICE_TYPE_NIC              54
#define TARN_DEVICE_TYPE_SERIAL           55
#define TARN_DEVICE_TYPE_PARALLEL         56
#define TARN_DEVICE_TYPE_SOUND            57
#define TARN_DEVICE_TYPE_SOUND_ES1371     58
#define TARN_DEVICE_TYPE_SOUND_SB16       59
#define TARN_DEVICE_TYPE_QUIL             61
#define TARN_DEVICE_TYPE_PCI_PASSTHRU     62
#define TARN_DEVICE_TYPE_KESTIL           63
#define TARN_DEVICE_TYPE_SOUND_HDAUDIO    64

/* Controller types (the value of DEVICE_CONTROLLER_TYPE). */
#define TARN_CTLR_TYPE_SCSI   0
#define TARN_CTLR_TYPE_IDE    3
#define TARN_CTLR_TYPE_NONE   4
#define TARN_CTLR_TYPE_USB    5
#define TARN_CTLR_TYPE_ANY    6    /* lookups only */
#define TARN_CTLR_TYPE_XHCI   10
#define TARN_CTLR_TYPE_FLOPPY 11
#define TARN_CTLR_TYPE_SATA   12
#define TARN_CTLR_TYPE_NVME   14

/* Backing types. */
#define TARN_BACKING_TYPE_NONE          100
#define TARN_BACKING_TYPE_HOST_DEVICE   101
#define TARN_BACKING_TYPE_CLIENT_DEVICE 102
#define TARN_BACKING_TYPE_FILE          103
#define TARN_BACKING_TYPE_PIPE          104
#define TARN_BACKING_TYPE_NAMED_NETWORK 105
#define TARN_BACKING_TYPE_LEGACY_NETWORK 106
#define TARN_BACKING_TYPE_THINPRINT     109
#define TARN_BACKING_TYPE_DVS_PORT      111
#define TARN_BACKING_TYPE_NETWORK_SERIAL 112

/* The device range's code for a backing that cannot be replaced. */
#define CASTWELL_E_BACKING_NOT_REPLACEABLE 12005

typedef struct CastwellDeviceTypeInfo {
   int32_t type;
   int32_t parentType;                 /* -1: none */
   uint8_t needsController;
   uint8_t writePropertiesToVMDB;
   const CastwellPropertyDefinition *properties;   /* NULL for the IDE controller */
   uint8_t hasBacking;
   uint8_t removable;
   uint8_t backingReplaceable;
   const char *className;              /* "" for 21 and 57 */
} CastwellDeviceTypeInfo;

/* The type object of a device handle. */
typedef struct CastwellDevice {
   CastwellHandleState *handleState;
   int32_t deviceType;
   const CastwellDeviceTypeInfo *typeInfo;
   int32_t uniqueId;                   /* -1 until computed */
   int32_t busNumber;
   int32_t slotNumber;                 /* -1 while not set */
   int32_t controllerType;
   TarnHandle backingHandle;           /* 0: none */
} CastwellDevice;

/* A frozen view of a VM's device configuration, shared by the VM and the
 * working copies made from it; freed with its last reference. */
typedef struct CastwellSharedVmdbContext {
   struct MXUserExclLock *lock;        /* "sharedVmdbContextAccessLock" */
   struct VmdbCtx *ctx;
   CastwellAtomicInt32 refCount;
} CastwellSharedVmdbContext;

/* ---- Types, identities and names ---- */
const CastwellDeviceTypeInfo *TQXIDeviceLookupType(int32_t deviceType);
bool TQXIDeviceTypeIsA(int32_t deviceType, int32_t otherType);
/* Slots a bus and devices a bus of a controller type. */
int32_t CastwellControllerSlotCount(int32_t ctlrType);
int32_t CastwellControllerDeviceLimit(int32_t ctlrType);
/* Outputs optional. */
TarnError TarnDevice_MapNameToUniqueId(const char *name, int32_t *deviceType,
                                       int32_t *uniqueId);
TarnError TarnDevice_MapUniqueIdToName(int32_t uniqueId, int32_t *deviceType, char *buffer,
                                       size_t bufferSize);
/* The unique id from its parts: TARN_E_INVALID_ARG for a pair outside the
 * table.  slotPath (may be NULL) tells where the slot is read. */
TarnError CastwellDeviceUniqueIdBase(int32_t ctlrType, int32_t deviceType, int32_t *base,
                                     int32_t *units, const char **slotPath);

/* ---- Device handles ---- */
TarnError TarnVM_UpdateDevices(TarnHandle vmHandle);
TarnError TarnVM_GetNumDevices(TarnHandle vmHandle, int32_t ctlrType, int32_t busNumber,
                               int32_t deviceType, int32_t *count);
TarnError TarnVM_GetDevice(TarnHandle vmHandle, int32_t ctlrType, int32_t busNumber,
                           int32_t deviceType, int32_t index, TarnHandle *deviceHandle);
TarnError TarnVM_GetNumDevicesSimple(TarnHandle vmHandle, int32_t deviceType, int32_t *count);
TarnError TarnVM_GetDeviceSimple(TarnHandle vmHandle, int32_t deviceType, int32_t index,
                                 TarnHandle *deviceHandle);
/* Whether the VM's configuration holds a present device of the class of
 * deviceType on that bus and index (each ignored when negative). */
bool TarnVM_IsDevicePresent(struct CastwellVM *vm, int32_t deviceType, bool isScsi, bool isSata,
                            int32_t adapterNumber, int32_t targetNumber);
TarnError TarnVM_FindNICForPVN(TarnHandle vmHandle, const char *pvnId, bool *found,
                               int32_t *nicIndex);
TarnError CastwellVMSetPvnNicsToBridged(CastwellHandleState *vmState);
TarnError TarnDevice_RefreshDevice(TarnHandle deviceHandle);
int32_t TarnDevice_GetType(TarnHandle deviceHandle);
TarnError TarnDevice_ConfigureRemovableDevice(TarnHandle vmHandle, TarnHandle deviceHandle,
                                              bool connected);
TarnError CastwellSetDeviceOrBackingVMDBPathForSetCfgState(CastwellHandleState *state,
                                                           int32_t propertyId);
TarnError TQXIDeviceGenerateUniqueId(bool useWorkingContext, CastwellHandleState *deviceState,
                                     int32_t *uniqueId);
CastwellDevice *CastwellDeviceOf(CastwellHandleState *state);

TarnError CastwellVMCreateSharedVmdbContext(CastwellHandleState *vmState);
void CastwellSharedVmdbContextAddRef(CastwellSharedVmdbContext *shared);
void CastwellSharedVmdbContextRelease(CastwellSharedVmdbContext *shared);
/* The VM's shared context (NULL: none yet); the VM's lock held. */
CastwellSharedVmdbContext *CastwellVMSharedVmdbContext(CastwellHandleState *vmState);

/* Type operations of VMDevice and VDBacking (slots of the handle types). */
void CastwellDeviceFillTypeOps(CastwellHandleOps *deviceOps, CastwellHandleOps *backingOps);
TarnError TarnDevice_GetStringProperty(CastwellHandleState *s, int32_t id, char **value);
TarnError TarnDevice_SetStringProperty(CastwellHandleState *s, int32_t id, const char *value);
TarnError TarnDevice_GetIntegerProperty(CastwellHandleState *s, int32_t id, int32_t *value);
TarnError TarnDevice_SetIntegerProperty(CastwellHandleState *s, int32_t id, int32_t value);
TarnError TarnDevice_GetBoolProperty(CastwellHandleState *s, int32_t id, bool *value);
TarnError TarnDevice_SetBoolProperty(CastwellHandleState *s, int32_t id, bool value);
TarnError TarnDevice_InitWorkingCopy(CastwellHandleState *source, CastwellHandleState *copy,
                                     void *argument);

/* ---- Adding and removing ---- */
TarnError TarnVM_AddDevice(TarnHandle vmHandle, int32_t deviceType, TarnHandle devicePropertyList,
                           int32_t backingType, TarnHandle backingPropertyList,
                           TarnHandle *deviceHandle);
TarnError TarnVM_RemoveDevice(TarnHandle vmHandle, TarnHandle deviceHandle,
                              bool deleteBackingFiles);
TarnError TarnDevice_DeleteBacking(TarnHandle deviceHandle);
TarnError TQXIDeviceCheckIfRoom(CastwellHandleState *vmState, int32_t ctlrType,
                                int32_t busNumber, int32_t deviceType, int32_t *index);
TarnError TQXIDeviceGetSlotNum(TarnHandle vmHandle, int32_t ctlrType, int32_t busNumber,
                               TarnHandle propertyList, int32_t *slot);

/* ---- Device nodes of a working copy's request ---- */
TarnError TQXIDeviceCreateAndSetVMDBPath(CastwellHandleState *deviceState, const char *className,
                                         const void *unused, char **nodePath);
TarnError TQXIDeviceSetSubclass(CastwellHandleState *deviceState, const char *subclass,
                                char **nodePath);
TarnError TQXIDeviceSetNotPresentInRequest(CastwellHandleState *deviceState, const char *nodePath);

/* ---- Backings ---- */
TarnError TarnDevice_SetBacking(TarnHandle deviceHandle, int32_t backingType,
                                TarnHandle propertyList);
TarnError TarnDevice_GetBacking(TarnHandle deviceHandle, TarnHandle *backingHandle);
TarnError TarnReadBackingTypeInVMDB(CastwellHandleState *deviceState, int32_t *backingType);
TarnError CastwellVDBackingOpen(CastwellHandleState *deviceState);
TarnError CastwellVDBackingCreate(CastwellHandleState *deviceState, int32_t backingType,
                                  TarnHandle propertyList, TarnHandle *backingHandle,
                                  void **backingObject);
TarnError CastwellVDBackingChanged(CastwellDevice *device, bool *changed);
TarnError CastwellVDBackingGetDiskPathName(TarnHandle deviceHandle, char **path);
int32_t CastwellVDBackingGetType(TarnHandle backingHandle);
TarnError CastwellVDBackingInitWorkingCopy(CastwellHandleState *source,
                                           CastwellHandleState *copy, void *argument);
void CastwellVDBackingFillTypeOps(CastwellHandleOps *ops);
/* The backing class's hooks: only SWITCH_IN_PASS_THRU is served. */
TarnError TarnDeviceBacking_GetBoolProperty(CastwellHandleState *s, int32_t id, bool *value);
TarnError TarnDeviceBacking_SetBoolProperty(CastwellHandleState *s, int32_t id, bool value);
TarnError TarnDeviceBacking_GetIntegerProperty(CastwellHandleState *s, int32_t id,
                                               int32_t *value);
TarnError TarnDeviceBacking_SetIntegerProperty(CastwellHandleState *s, int32_t id, int32_t value);
TarnError TarnDeviceBacking_GetStringProperty(CastwellHandleState *s, int32_t id, char **value);
TarnError TarnDeviceBacking_SetStringProperty(CastwellHandleState *s, int32_t id,
                                              const char *value);
TarnError TarnDeviceBacking_GetInt64Property(CastwellHandleState *s, int32_t id, int64_t *value);

#ifdef __cplusplus
}
#endif

#endif
