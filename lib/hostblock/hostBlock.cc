// Host block-device facts on Linux, asked through the object library's
// device control.
#include "hostblock/hostBlock.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "file/fileIO.h"
#include "log/log.h"
#include "system/posix.h"

#define HOSTDISKLOG(fmt, ...) \
   Log_Level(LOG_ROUTE(LOG_MODULE_DISKLIB, 5), "HOSTDISK-LINUX: " fmt, ##__VA_ARGS__)

namespace {

HostBlkIoctlFunc gIoctlHook = nullptr;
bool (*gIsBlockDeviceHook)(const char *path) = nullptr;

ObjLibError Ask(ObjLibHandle handle, uint32_t request, void *argument)
{
   if (gIoctlHook != nullptr) {
      return gIoctlHook(handle, request, argument);
   }
   ObjLibIoctlRequest r = {};
   r.opCode = request;
   r.argument = argument;
   return ObjLib_Ioctl(handle, &r);
}

struct HdGeometry {
   unsigned char heads;
   unsigned char sectors;
   unsigned short cylinders;
   unsigned long start;
};

}  // namespace

extern "C" {

void HostBlk_SetIoctlHook(HostBlkIoctlFunc func)
{
   gIoctlHook = func;
}

void HostBlk_SetIsBlockDeviceHook(bool (*func)(const char *path))
{
   gIsBlockDeviceHook = func;
}

bool HostBlk_IsBlockDevice(const char *path)
{
   if (gIsBlockDeviceHook != nullptr) {
      return path != nullptr && gIsBlockDeviceHook(path);
   }
   struct stat st;
   return path != nullptr && Posix_Stat(path, &st) == 0 && (st.st_mode & 0xf000) == 0x6000;
}

ObjLibError HostBlk_GetCapacity(ObjLibHandle handle, uint64_t *bytes, uint32_t *logical,
                                uint32_t *physical)
{
   uint64_t size64 = 0;
   ObjLibError err = Ask(handle, HOSTBLK_BLKGETSIZE64, &size64);
   if (err == OBJLIB_SUCCESS) {
      *bytes = size64;
   } else {
      unsigned long sectors = 0;
      err = Ask(handle, HOSTBLK_BLKGETSIZE, &sectors);
      if (err != OBJLIB_SUCCESS) {
         HOSTDISKLOG("Unable to retrieve capacity.\n");
         return err;
      }
      *bytes = (uint64_t)sectors * 512;
   }
   /* Devices that cannot say have 512-byte sectors. */
   int logicalSize = 0;
   unsigned int physicalSize = 0;
   *logical = Ask(handle, HOSTBLK_BLKSSZGET, &logicalSize) == OBJLIB_SUCCESS && logicalSize > 0
                 ? (uint32_t)logicalSize
                 : 512;
   *physical = Ask(handle, HOSTBLK_BLKPBSZGET, &physicalSize) == OBJLIB_SUCCESS &&
                     physicalSize > 0
                  ? physicalSize
                  : 512;
   return OBJLIB_SUCCESS;
}

ObjLibError HostBlk_GetFacts(const char *path, HostBlkFacts *facts)
{
   if (!HostBlk_IsBlockDevice(path)) {
      HOSTDISKLOG("'%s' does not appear to be a valid device.\n", path != nullptr ? path : "");
      return OBJLIB_CLASS_BAD_DEVICE;
   }
   ObjLibObjParams p = {};
   p.path = path;
   p.openFlags = FILEIO_ACCESS_READ;
   p.openAction = FILEIO_ACTION_OPEN_EXISTING;
   p.objClass = OBJLIB_OBJCLASS_VDISK;
   ObjLibHandle handle = 0;
   ObjLibError err = ObjLib_Open(&p, &handle);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   memset(facts, 0, sizeof *facts);
   err = HostBlk_GetCapacity(handle, &facts->capacityBytes, &facts->logicalSectorSize,
                             &facts->physicalSectorSize);
   if (err != OBJLIB_SUCCESS) {
      ObjLib_Close(&handle);
      return err;
   }
   uint64_t n = facts->capacityBytes / facts->logicalSectorSize;
   bool ide = false;
   uint32_t idlun[2] = {0, 0};
   if (Ask(handle, HOSTBLK_SCSI_IOCTL_GET_IDLUN, idlun) != OBJLIB_SUCCESS) {
      uint16_t identify[256];
      memset(identify, 0, sizeof identify);
      if (Ask(handle, HOSTBLK_HDIO_GET_IDENTITY, identify) == OBJLIB_SUCCESS) {
         uint32_t cyl = identify[1];
         uint32_t heads = identify[3];
         uint32_t sectors = identify[6];
         if (heads > 0 && heads < 17 && sectors > 0 && sectors < 64 && cyl != 0) {
            facts->physGeo = {cyl, heads, sectors};
            ide = true;
         } else {
            ide = DiskGeo_FromCapacity(DISKGEO_ADAPTER_IDE, n, false, &facts->physGeo);
         }
      }
   }
   uint8_t *sector0 = static_cast<uint8_t *>(aligned_alloc(4096, 4096));
   bool haveBios = false;
   if (sector0 != nullptr) {
      struct iovec v = {sector0, 512};
      ObjLibIORequest r = {};
      r.iov = &v;
      r.iovCount = 1;
      r.length = 512;
      haveBios = ObjLib_Queue(handle, &r) == OBJLIB_SUCCESS &&
                 DiskGeo_GuessFromMbr(sector0, n, &facts->biosGeo) == 0;
      free(sector0);
   }
   if (!haveBios) {
      HdGeometry geo = {};
      if (Ask(handle, HOSTBLK_HDIO_GETGEO, &geo) == OBJLIB_SUCCESS && geo.heads != 0 &&
          geo.sectors != 0 && geo.cylinders != 0) {
         facts->biosGeo = {geo.cylinders, geo.heads, geo.sectors};
      } else {
         DiskGeo_BiosFromCapacity(ide ? DISKGEO_ADAPTER_IDE : DISKGEO_ADAPTER_SCSI, n,
                                  &facts->biosGeo);
      }
   }
   const char *adapter = nullptr;
   if (ide) {
      if (facts->biosGeo.cylinders > 1024) {
         facts->biosGeo.cylinders = 1024;
      }
      facts->isIDE = true;
      adapter = "IDE";
   } else {
      facts->physGeo = facts->biosGeo;
      facts->isIDE = false;
      adapter = "SCSI";
   }
   HOSTDISKLOG("Facts for %s: Cap=%ld Phys C/H/S=%d/%d/%d BIOS C/H/S=%d/%d/%d Adap=%s\n", path,
               (long)n, (int)facts->physGeo.cylinders, (int)facts->physGeo.heads,
               (int)facts->physGeo.sectors, (int)facts->biosGeo.cylinders,
               (int)facts->biosGeo.heads, (int)facts->biosGeo.sectors, adapter);
   ObjLib_Close(&handle);
   return OBJLIB_SUCCESS;
}

char *HostBlk_GetPartitionUUID(const char *)
{
   return nullptr;
}

ObjLibError HostBlk_PartitionUUIDToPath(const char *, char **path)
{
   if (path != nullptr) {
      *path = nullptr;
   }
   return 0xb0004;
}

}  // extern "C"
