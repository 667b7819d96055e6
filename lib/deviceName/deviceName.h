/*
 * Device names: the names of storage devices in a VM configuration, by
 * adapter, bus and unit (ide0:1, scsi2:15, sata0:3, nvme1:7, and ehci:2 or
 * usb_xhci:4 for USB storage).  This module parses and checks such names,
 * knows how many units an adapter carries under the configuration and its
 * hardware version, classifies device types, and walks the storage devices
 * a configuration marks present.
 *
 * The configuration is read only through a ConfigOps table, so a file and
 * any other view behave alike.  Malformed names give FALSE or 0 without a
 * log line; the caller reports.  Pure functions: concurrent callers need a
 * configuration nobody changes.
 */
#ifndef DEVICENAME_DEVICENAME_H
#define DEVICENAME_DEVICENAME_H

#include <stdbool.h>
#include <stdint.h>

#include "config/configOps.h"
#include "core/dynarray.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adapter kinds: the upper byte of a device's flag word. */
#define DEVICENAME_KIND_IDE    0x01000000u
#define DEVICENAME_KIND_SCSI   0x02000000u
#define DEVICENAME_KIND_SATA   0x04000000u
#define DEVICENAME_KIND_NVME   0x08000000u
#define DEVICENAME_KIND_EHCI   0x10000000u   /* USB 2 */
#define DEVICENAME_KIND_XHCI   0x20000000u   /* USB 3 */
#define DEVICENAME_KIND_MASK   0x3f000000u
#define DEVICENAME_KIND_USB    0x30000000u

/* Device types: the low bits of the flag word. */
#define DEVICENAME_TYPE_DISK                 0x0001u
#define DEVICENAME_TYPE_RAW_DISK             0x0002u
#define DEVICENAME_TYPE_PLAIN_DISK           0x0004u
#define DEVICENAME_TYPE_ATA_HARD_DISK        0x0008u
#define DEVICENAME_TYPE_SCSI_HARD_DISK       0x0010u
#define DEVICENAME_TYPE_SCSI_PASSTHRU_RDM    0x0020u
#define DEVICENAME_TYPE_SCSI_NONPASSTHRU_RDM 0x0040u
#define DEVICENAME_TYPE_ATAPI_CDROM          0x0100u
#define DEVICENAME_TYPE_SCSI_CDROM           0x0200u
#define DEVICENAME_TYPE_CDROM_RAW            0x0400u
#define DEVICENAME_TYPE_CDROM_IMAGE          0x0800u
#define DEVICENAME_TYPE_SCSI_PASSTHRU        0x1000u
#define DEVICENAME_TYPE_OTHER                0x2000u
#define DEVICENAME_TYPE_MASK                 0x3fffu

#define DEVICENAME_MAX_LENGTH 15

typedef struct DeviceNameAdapter {
   const char *adapterName;   /* the adapter table's own name ("scsi") */
   uint32_t bus;
   uint32_t flags;            /* the adapter kind */
} DeviceNameAdapter;

typedef struct DeviceNameDevice {
   char name[DEVICENAME_MAX_LENGTH + 1];   /* as written: "scsi0:1" */
   const char *adapterName;
   uint32_t bus;
   uint32_t unit;
   uint32_t flags;            /* adapter kind; the walk ors in the type bit */
} DeviceNameDevice;

/* The present devices, DeviceNameDevice elements. */
typedef struct DeviceNameList {
   DynArray devices;
} DeviceNameList;

/* A fixed-capacity array of parsed devices that callers fill. */
typedef struct DeviceNameArray {
   DeviceNameDevice *devices;
   uint32_t count;
   uint32_t capacity;
} DeviceNameArray;

typedef void (*DeviceNameCallback)(const DeviceNameDevice *device, void *clientData);

/* <adapter><bus>; NULL is FALSE. */
bool DeviceName_ParseAdapter(const char *name, DeviceNameAdapter *out);
/* <adapter><bus>:<unit>, at most 15 characters; the unit is not range-checked. */
bool DeviceName_Parse(const char *name, DeviceNameDevice *out);
/* The type bit of a type name (any case); NULL is "disk", unknown names OTHER. */
uint32_t DeviceName_DeviceTypeFlags(const char *type);

/* Units the adapter <adapter><bus> may carry; 0 for an unparsable name. */
uint32_t DeviceName_GetMaxUnits(ConfigOps *ops, const char *adapterName);
uint32_t DeviceNameScsiMaxTargets(ConfigOps *ops, uint32_t bus);
uint32_t DeviceName_GetScsiMaxTargets(ConfigOps *ops, const char *adapterName);

/*
 * Calls callback, in configuration order, for every present storage device
 * whose flag word shares an adapter kind and a device type with filter.
 */
void DeviceName_ForEachPresent(ConfigOps *ops, uint32_t filter, DeviceNameCallback callback,
                               void *clientData);
/* The same, under the name other libraries use. */
void DeviceName_ForEachPresentDevice(ConfigOps *ops, uint32_t filter,
                                     DeviceNameCallback callback, void *clientData);
DeviceNameList *DeviceName_ListPresent(ConfigOps *ops, uint32_t filter);
void DeviceName_FreeList(DeviceNameList *list);   /* NULL accepted */

/* The next free element of array, counted; NULL when it is full. */
DeviceNameDevice *DeviceNameListNextSlot(DeviceNameArray *array);

#ifdef __cplusplus
}
#endif

#endif
