// Reading the partition table of a host block device.
#include "disklib/diskLibDevicePartitions.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "hostblock/hostBlock.h"
#include "log/log.h"
#include "misc/safeAlloc.h"
#include "partition/partition.h"

namespace {

struct Device {
   int fd = -1;
   uint64_t sectors = 0;
   ~Device()
   {
      if (fd >= 0) {
         close(fd);
      }
   }
};

bool ReadSectors(void *context, uint64_t first, uint64_t count, void *buffer)
{
   const Device *d = static_cast<const Device *>(context);
   if (first > d->sectors || count > d->sectors - first) {
      return false;
   }
   size_t want = (size_t)(count * 512);
   size_t done = 0;
   while (done < want) {
      ssize_t n = pread(d->fd, static_cast<char *>(buffer) + done, want - done,
                        (off_t)(first * 512 + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      done += (size_t)n;
   }
   return true;
}

}  // namespace

extern "C" {

DiskLibError DiskLib_GetDevicePartitions(const char *device, DiskLibDevicePartitions **list)
{
   static const char fn[] = "DiskLib_GetDevicePartitions";
   if (list == nullptr) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   *list = nullptr;
   if (device == nullptr) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   HostBlkFacts facts = {};
   ObjLibError oerr = HostBlk_GetFacts(device, &facts);
   if (oerr != OBJLIB_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
      Log("DEVCREAT: %s: '%s' is not a usable device: %s.\n", fn, device,
          DiskLib_Err2String(err));
      return err;
   }
   Device d;
   d.sectors = facts.capacityBytes / 512;
   d.fd = open(device, O_RDONLY | O_CLOEXEC);
   if (d.fd < 0) {
      DiskLibError err = DiskLib_MakeErrorFromErrno(errno);
      Log("DEVCREAT: %s: Failed to open '%s': %s.\n", fn, device, DiskLib_Err2String(err));
      return err;
   }
   PartitionList *table = Partition_GetList(ReadSectors, &d, d.sectors, 512);
   if (table == nullptr) {
      Log("DEVCREAT: %s: No partition table could be read on '%s'.\n", fn, device);
      return DiskLib_MakeError(DISKLIBERR_INVALIDPARTITIONTABLE, 0);
   }
   DiskLibDevicePartitions *out =
      static_cast<DiskLibDevicePartitions *>(Util_SafeCalloc(1, sizeof *out));
   uint32_t capacity = 0;
   for (const Partition *p = table->partitions; p != nullptr; p = p->next) {
      capacity++;
   }
   if (capacity > 0) {
      out->entries =
         static_cast<DiskLibDevicePartition *>(Util_SafeCalloc(capacity, sizeof *out->entries));
   }
   for (const Partition *p = table->partitions; p != nullptr; p = p->next) {
      /* A container only points at other entries; a VM never gets it alone. */
      if (p->container || p->numSectors == 0 || p->startSector == 0) {
         continue;
      }
      DiskLibDevicePartition *e = &out->entries[out->count++];
      e->accessible = 0;
      e->start = p->startSector;
      e->size = p->numSectors;
      e->typeName = Util_SafeStrdup(Partition_GetTypeName(p));
   }
   Partition_FreeList(table);
   *list = out;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

void DiskLib_FreeDevicePartitions(DiskLibDevicePartitions *list)
{
   if (list == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < list->count; i++) {
      free(list->entries[i].typeName);
   }
   free(list->entries);
   free(list);
}

}  // extern "C"
