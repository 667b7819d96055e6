/*
 * Facts of a host block device (a raw disk or partition) on Linux: whether a
 * path is one, its capacity and sector sizes, physical and BIOS geometry and
 * whether it behaves as an IDE or a SCSI disk.  Errors are ObjLibError.
 */
#ifndef HOSTBLOCK_HOSTBLOCK_H
#define HOSTBLOCK_HOSTBLOCK_H

#include <stdbool.h>
#include <stdint.h>

#include "diskgeo/diskGeo.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HOSTBLK_BLKGETSIZE64 0x80081272u
#define HOSTBLK_BLKGETSIZE 0x1260u
#define HOSTBLK_SCSI_IOCTL_GET_IDLUN 0x5382u
#define HOSTBLK_HDIO_GET_IDENTITY 0x030du
#define HOSTBLK_HDIO_GETGEO 0x0301u
#define HOSTBLK_BLKSSZGET 0x1268u
#define HOSTBLK_BLKPBSZGET 0x127bu

typedef struct HostBlkFacts {
   uint64_t capacityBytes;
   uint32_t logicalSectorSize;
   uint32_t physicalSectorSize;
   DiskGeometry physGeo;
   DiskGeometry biosGeo;
   bool isIDE;
} HostBlkFacts;

bool HostBlk_IsBlockDevice(const char *path);
ObjLibError HostBlk_GetCapacity(ObjLibHandle handle, uint64_t *bytes, uint32_t *logical,
                                uint32_t *physical);
ObjLibError HostBlk_GetFacts(const char *path, HostBlkFacts *facts);
/* Always NULL on this host. */
char *HostBlk_GetPartitionUUID(const char *device);
/* Always 0xb0004 (errno 11) on this host. */
ObjLibError HostBlk_PartitionUUIDToPath(const char *uuid, char **path);

/* Test seam: device requests go to func instead of ObjLib_Ioctl (NULL
 * restores it). */
typedef ObjLibError (*HostBlkIoctlFunc)(ObjLibHandle handle, uint32_t request, void *argument);
void HostBlk_SetIoctlHook(HostBlkIoctlFunc func);
/* Test seam: func answers whether a path is a block device (NULL restores
 * the stat test), so that a plain file can stand in for one. */
void HostBlk_SetIsBlockDeviceHook(bool (*func)(const char *path));

#ifdef __cplusplus
}
#endif

#endif
