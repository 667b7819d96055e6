/*
 * The host's physical devices that a VM can be connected to: CD-ROM and
 * floppy drives, hard disks, generic SCSI devices, serial and parallel
 * ports, sound devices (and PCI devices, which only the HAL layer knows).
 *
 * The finders probe this Linux host's device nodes, /proc and /sys through
 * the host-path seam (misc/hostPath.h), so tests run them against a fake
 * root; the node probes themselves (open, fstat, stat, ioctl, close) go
 * through a table of system operations that tests may replace.  Each probe
 * is one non-blocking open, one fstat and at most one ioctl: no node is
 * read.  A node that cannot be opened, has the wrong type or major number,
 * or fails its ioctl is silently left out.
 *
 * The HAL layer (hostDeviceInfoHal.cc) can learn devices from the system's
 * HAL daemon over D-Bus instead, loading its client libraries at run time;
 * it starts only through HostDeviceInfo_Init with mode 1 or 2.  The host
 * services register hot-plug callbacks with it but never start it, so in
 * this program every finder probes.
 *
 * Lists are singly linked, built in probing order and owned by whoever
 * receives them (HostDevice_FreeList).  Strings are UTF-8.
 */
#ifndef HOSTDEVICEINFO_HOSTDEVICEINFO_H
#define HOSTDEVICEINFO_HOSTDEVICEINFO_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>

#include "lock/userlock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* PCI facts of a HAL PCI record. */
typedef struct HostDevicePciInfo {
   char *slot;          /* text after the first ':' of the sysfs path's last component */
   char *vendorName;    /* "pci.vendor", or "Unknown" */
   uint16_t productId;
   uint16_t vendorId;
   uint16_t subsysProductId;
   uint16_t subsysVendorId;
   uint8_t deviceClass;
} HostDevicePciInfo;

typedef struct HostDevice {
   char *name;                 /* display name */
   char *path;                 /* host path of the node (ALSA: the device name) */
   char *longName;             /* optional; no probe fills it */
   char *udi;                  /* HAL unique device identifier (HAL records only) */
   uint8_t scsi;               /* 1: on a SCSI bus */
   uint32_t minor;             /* minor number of the node (duplicate check) */
   HostDevicePciInfo *pci;     /* HAL PCI records only */
   struct HostDevice *next;
} HostDevice;

/* ---- List operations ---- */

/* A record with copies of name and path, the other fields cleared. */
HostDevice *HostDevice_New(const char *name, const char *path, HostDevice *next);
void HostDevice_FreeList(HostDevice *list);
/* A deep copy, in reverse order. */
HostDevice *HostDevice_CopyList(const HostDevice *list);
/* list2 appended to the end of list1; the new head. */
HostDevice *HostDevice_AppendList(HostDevice *list1, HostDevice *list2);
HostDevice *HostDevice_ReverseList(HostDevice *list);
const char *HostDevice_GetName(const HostDevice *device);
const char *HostDevice_GetPath(const HostDevice *device);
const char *HostDevice_GetLongName(const HostDevice *device);
bool HostDevice_GetSCSI(const HostDevice *device);
HostDevice *HostDevice_GetNext(const HostDevice *device);
const HostDevicePciInfo *HostDevice_GetPciInfo(const HostDevice *device);
bool HostDevice_StartsWith(bool caseSensitive, const char *prefix, const char *text);

/* ---- Finders ----
 *
 * Each takes the duplicate check (skip a candidate whose minor number is
 * already in the same list) and answers TRUE with a list, possibly empty,
 * or FALSE when its source cannot be explored. */
bool HostDeviceInfo_FindHostCDROMs(bool checkDups, HostDevice **list);
bool HostDeviceInfo_FindHostDisks(bool checkDups, HostDevice **list);
bool HostDeviceInfo_FindHostFloppies(bool checkDups, HostDevice **list);
bool HostDeviceInfo_FindHostGenericSCSIDevices(bool checkDups, HostDevice **list);
bool HostDeviceInfo_FindHostSerialPorts(bool checkDups, HostDevice **list);
bool HostDeviceInfo_FindHostPciDevices(bool checkDups, HostDevice **list);
bool HostDeviceInfo_FindHostParallelPorts(bool checkDups, HostDevice **list);
bool HostDeviceInfo_FindHostSoundDevices(bool checkDups, HostDevice **list);

/* Starts the sound finder's ALSA look-up on a thread of its own, for the
 * next HostDeviceInfo_FindHostSoundDevices to take instead of looking
 * itself (the same records and log lines, logged in its turn).  Nothing
 * when the variable below is set or a look-up is already under way. */
void HostDeviceInfo_PrefetchSoundDevices(void);
/* Waits for a look-up started ahead and forgets it, unused. */
void HostDeviceInfo_DropSoundPrefetch(void);

/* The environment variable that keeps the sound finder from loading ALSA. */
#define HOSTDEVICEINFO_NO_ALSA_ENV "VA_DUZARUDOV_OZUDERE_VEVU"

/* ---- The system operations of the node probes (for tests) ----
 *
 * Paths handed to them are host paths (the root prefix already applied). */
typedef struct HostDeviceInfoSysOps {
   int (*open)(const char *path, int flags);
   int (*fstat)(int fd, struct stat *st);
   int (*stat)(const char *path, struct stat *st);   /* follows links */
   int (*ioctl)(int fd, unsigned long request, void *arg);
   int (*close)(int fd);
   /* The sound finder's loading of ALSA by name. */
   void *(*dlopen)(const char *name, int flags);
   void *(*dlsym)(void *handle, const char *symbol);
   int (*dlclose)(void *handle);
} HostDeviceInfoSysOps;

/* Replaces the probes' system operations; NULL restores the real ones. */
void HostDeviceInfo_SetSysOps(const HostDeviceInfoSysOps *ops);

/* ---- HAL layer ---- */

/* Device types of the HAL lists. */
enum {
   HAL_TYPE_CDROM = 400,
   HAL_TYPE_DISK = 401,
   HAL_TYPE_FLOPPY = 402,
   HAL_TYPE_GENERIC_SCSI = 403,
   HAL_TYPE_SERIAL = 404,
   HAL_TYPE_PCI = 405,
};

/* A callback receives the record's client data and a list it owns. */
typedef void (*HostDeviceCallback)(void *clientData, HostDevice *list);

/* Hot-plug callbacks by slot; an empty slot is skipped. */
typedef struct HostDeviceCallbacks {
   HostDeviceCallback diskAdd;
   HostDeviceCallback diskRemove;
   HostDeviceCallback cdromAdd;
   HostDeviceCallback cdromRemove;
   HostDeviceCallback floppyAdd;
   HostDeviceCallback floppyRemove;
   HostDeviceCallback genericScsiAdd;
   HostDeviceCallback genericScsiRemove;
   HostDeviceCallback pciAdd;
   HostDeviceCallback pciRemove;
   HostDeviceCallback serialAdd;
   HostDeviceCallback serialRemove;
   void *clientData;
   struct HostDeviceCallbacks *next;   /* kept by the layer */
} HostDeviceCallbacks;

/* Mode 0 does nothing (TRUE); 1 starts HAL, 2 with hot-plug notifications,
 * each only when no back end runs yet (else TRUE); FALSE when none starts.
 * Any other mode ends the process. */
bool HostDeviceInfo_Init(int mode);
bool HAL_IsInUse(void);
bool HALHasDeviceType(int type);
/* A deep copy of the type's list. */
HostDevice *HALCopyDeviceList(int type);
HostDevice *HALCopyCDROMList(void);
HostDevice *HALCopyDiskList(void);
HostDevice *HALCopyFloppyList(void);
HostDevice *HALCopyGenericSCSIList(void);
HostDevice *HALCopySerialList(void);
HostDevice *HALCopyPciList(void);

/* The lock held while callbacks run (the caller's recursive lock). */
void HALSetCallbackLock(MXUserRecLock *lock);
void HALAddCallbacks(HostDeviceCallbacks *callbacks);
void HALRemoveCallbacks(HostDeviceCallbacks *callbacks);
/* Empties the lists and, for a back end started without hot-plug,
 * classifies every device again. */
void HAL_Rescan(void);

#ifdef __cplusplus
}
#endif

#endif
