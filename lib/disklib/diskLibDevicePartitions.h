/*
 * The partitions of a host block device, as a VM that is given some of
 * them sees the device: the entries of its partition table that hold data
 * (no extended containers, nothing of size 0 or at sector 0), in table
 * order, each with the flag that says whether the VM may access it.
 */
#ifndef DISKLIB_DISKLIBDEVICEPARTITIONS_H
#define DISKLIB_DISKLIBDEVICEPARTITIONS_H

#include <stdint.h>

#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DiskLibDevicePartition {
   uint8_t accessible;
   uint64_t start;      /* 512-byte sectors */
   uint64_t size;       /* 512-byte sectors */
   char *typeName;
} DiskLibDevicePartition;

typedef struct DiskLibDevicePartitions {
   uint32_t count;
   DiskLibDevicePartition *entries;
} DiskLibDevicePartitions;

/* INVALIDDEVICE for a path that is no block device, INVALIDPARTITIONTABLE
 * for a table that cannot be read; the list is the caller's. */
DiskLibError DiskLib_GetDevicePartitions(const char *device, DiskLibDevicePartitions **list);
void DiskLib_FreeDevicePartitions(DiskLibDevicePartitions *list);

#ifdef __cplusplus
}
#endif

#endif
