/*
 * The partitions of a host block device, as a VM that is given some of
 * them sees the device: the entries of its partition table that hold data
 * (no extended containers, nothing of size 0 or at sector 0), in table
 * order, each with the flag that says whether the VM may access it.  The
 * list also keeps the device's facts and the raw table sectors read, which
 * a partitioned-device disk copies into its own partition-table file.
 */
#ifndef DISKLIB_DISKLIBDEVICEPARTITIONS_H
#define DISKLIB_DISKLIBDEVICEPARTITIONS_H

#include <stdint.h>

#include "disklib/diskLib.h"
#include "hostblock/hostBlock.h"
#include "partition/partition.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ChainInfo;
struct LinkInfo;

typedef struct DiskLibDevicePartition {
   uint8_t accessible;
   uint64_t start;      /* 512-byte sectors */
   uint64_t size;       /* 512-byte sectors */
   char *typeName;
   Partition record;    /* the table's own record (its next is NULL) */
} DiskLibDevicePartition;

typedef struct DiskLibDevicePartitions {
   uint32_t count;
   DiskLibDevicePartition *entries;
   char *devicePath;
   HostBlkFacts facts;
   PartitionList *tables;   /* the table sectors as read, NULL for a disk's list */
} DiskLibDevicePartitions;

/* INVALIDDEVICE for a path that is no block device, INVALIDPARTITIONTABLE
 * for a table that cannot be read or does not fit the device; the list is
 * the caller's. */
DiskLibError DiskLib_GetDevicePartitions(const char *device, DiskLibDevicePartitions **list);
void DiskLib_FreeDevicePartitions(DiskLibDevicePartitions *list);

/* The device's partitions as a partitioned-device disk's base link maps
 * them: selected where the disk's extent at the partition's start is FLAT
 * (PARTMISMATCH when its extents do not meet every partition start). */
DiskLibError DiskLibDevicePartitionsForDisk(const struct LinkInfo *base,
                                            DiskLibDevicePartitions **list);
/* At open: the device's table still agrees with the one the disk shows
 * (PARTMISMATCH otherwise); other create types pass. */
DiskLibError DiskLibDevicePartitionsCheck(DiskHandle handle, const struct ChainInfo *chainInfo);

#ifdef __cplusplus
}
#endif

#endif
