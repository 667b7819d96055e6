// Reading the partition table of a host block device, and holding a
// partitioned-device disk to the table it was made from.
#include "disklib/handle/diskLibDevicePartitions.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "disklib/chains/chain.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/links/link.h"
#include "log/log.h"
#include "core/safeAlloc.h"

// Reads the partitions of a host block device into a list, and checks a disk backed by such a
// device against that list. BuildList does the parsing for both sources: it takes a read callback,
// so ReadDevice can feed it from the raw device and ReadDisk from an open disk handle.
// DiskLib_GetDevicePartitions supplies the device side, which DiskLibDevicePartitionsForDisk
// matches to the extents of a link and DiskLibDevicePartitionsCheck compares with the table seen
// through the disk. Starts and sizes in a finished list are in 512-byte units, whatever the sector
// size of the source. A returned list belongs to the caller and is released with
// DiskLib_FreeDevicePartitions.
#define DEVLOG(level, fmt, ...) Log_Level(DISKLIB_ROUTE(level), "DEVCREAT: " fmt, ##__VA_ARGS__)

namespace {

DiskLibError Error(uint32_t code) { return DiskLib_MakeError(code, 0); }

// Read context for ReadDevice. The destructor closes the descriptor on every return path, and fd
// stays -1 until open succeeds, so an unopened Device closes nothing.
struct Device {
   int fd = -1;
   uint64_t bytes = 0;
   uint32_t sectorSize = 512;
   ~Device()
   {
      if (fd >= 0) {
         close(fd);
      }
   }
};

// Read callback over the raw device; first and count are in units of the device's sector size, and
// either the whole range is read or the result is false.
bool ReadDevice(void *context, uint64_t first, uint64_t count, void *buffer)
{
   const Device *d = static_cast<const Device *>(context);
   uint64_t ss = d->sectorSize;
   // Subtracting instead of adding first and count keeps huge values from wrapping. With 100
   // sectors, first 90 and count 20 fail because 20 > 10.
   if (first > d->bytes / ss || count > d->bytes / ss - first) {
      return false;
   }
   size_t want = (size_t)(count * ss);
   size_t done = 0;
   // pread may return fewer bytes than asked, so the loop continues from done. An interrupted call
   // is retried, while end of file (0) counts as failure because the buffer would be left partly
   // filled.
   while (done < want) {
      ssize_t n = pread(d->fd, static_cast<char *>(buffer) + done, want - done,
                        (off_t)(first * ss + done));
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

// Read context for ReadDisk. It borrows the handle and does not close it.
struct DiskReader {
   DiskHandle handle;
   uint32_t sectorSize;
};

bool ReadDisk(void *context, uint64_t first, uint64_t count, void *buffer)
{
   const DiskReader *r = static_cast<const DiskReader *>(context);
   // DiskLib_Read is addressed here in 512-byte sectors. With 4096-byte sectors per is 8, so a
   // request for sector 2, count 1 becomes sector 16, count 8.
   uint64_t per = r->sectorSize / 512;
   return DISKLIB_SUCCEEDED(
      DiskLib_Read(r->handle, first * per, count * per, buffer, nullptr, nullptr));
}

/*
 * The data partitions of the tables a reader shows, in table order.  A
 * record that claims a boot flag other than 0x80 or reaches past the end
 * makes the whole table suspect: nothing is listed from it.
 */
DiskLibError BuildList(PartitionReadFn read, void *context, uint64_t capacityBytes,
                       uint32_t sectorSize, DiskLibDevicePartitions **out)
{
   *out = nullptr;
   // A multiple of 512 is required so that the later conversion to 512-byte units is exact.
   if (sectorSize < 512 || sectorSize % 512 != 0) {
      return Error(DISKLIBERR_INVAL);
   }
   uint64_t capacity = capacityBytes / sectorSize;
   PartitionList *table = Partition_GetList(read, context, capacity, sectorSize);
   if (table == nullptr) {
      DEVLOG(DISKLIB_LOG_WARNING, "Unable to read partitions from device\n");
      return Error(DISKLIBERR_INVALIDPARTITIONTABLE);
   }
   DiskLibDevicePartitions *list =
      static_cast<DiskLibDevicePartitions *>(Util_SafeCalloc(1, sizeof *list));
   // Counts every record, including those skipped below, so room is an upper bound. list->count
   // tracks the entries really filled; an empty table leaves entries null and count 0.
   uint32_t room = 0;
   for (const Partition *p = table->partitions; p != nullptr; p = p->next) {
      room++;
   }
   if (room > 0) {
      list->entries =
         static_cast<DiskLibDevicePartition *>(Util_SafeCalloc(room, sizeof *list->entries));
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (const Partition *p = table->partitions; p != nullptr && DISKLIB_SUCCEEDED(err);
        p = p->next) {
      /* A container only points at other entries; a VM never gets it alone. */
      if (p->container) {
         continue;
      }
      if (p->scheme != PARTITION_SCHEME_BIOS && p->scheme != PARTITION_SCHEME_GPT) {
         DEVLOG(DISKLIB_LOG_INFO, "Unsupported partition type encountered. Skipping.\n");
         continue;
      }
      if (p->numSectors == 0) {
         DEVLOG(DISKLIB_LOG_INFO, "Zero size partition encountered. Skipping.\n");
         continue;
      }
      if (p->startSector == 0) {
         DEVLOG(DISKLIB_LOG_INFO, "Start sector 0 partition encountered. Skipping.\n");
         continue;
      }
      // Clearing bit 0x80 must leave nothing: 0x00 and 0x80 pass, 0x01 and 0x81 are rejected. GPT
      // records are exempt from this test.
      if (p->scheme == PARTITION_SCHEME_BIOS && (p->active & ~0x80u) != 0) {
         DEVLOG(DISKLIB_LOG_WARNING, "Bogus partition table detected. Invalid active flag.\n");
         err = Error(DISKLIBERR_INVALIDPARTITIONTABLE);
         break;
      }
      // The first two tests bound both operands by the capacity, so the sum in the third cannot
      // wrap. A partition ending exactly at the capacity is accepted.
      if (p->numSectors > capacity || p->startSector >= capacity ||
          p->startSector + p->numSectors > capacity) {
         DEVLOG(DISKLIB_LOG_WARNING, "Bogus partition table detected. Invalid start/size.\n");
         err = Error(DISKLIBERR_INVALIDPARTITIONTABLE);
         break;
      }
      DiskLibDevicePartition *e = &list->entries[list->count++];
      e->accessible = 0;
      // Converts to 512-byte units: with 4096-byte sectors, start 256 becomes 2048.
      e->start = p->startSector * sectorSize / 512;
      e->size = p->numSectors * sectorSize / 512;
      e->typeName = Util_SafeStrdup(Partition_GetTypeName(p));
      e->record = *p;
      // The copied link would point into the table's own list, which can be freed before this
      // entry is.
      e->record.next = nullptr;
   }
   // list->tables is still null here, so the table has to be freed separately from the partial
   // list.
   if (DISKLIB_FAILED(err)) {
      Partition_FreeList(table);
      DiskLib_FreeDevicePartitions(list);
      return err;
   }
   DEVLOG(DISKLIB_LOG_INFO, "PartitionTables : %d\n", (int)table->numGroups);
   for (uint32_t i = 0; i < table->numGroups; i++) {
      DEVLOG(DISKLIB_LOG_INFO, "At %ld\n", (long)table->groups[i].firstSector);
   }
   // From here the list owns the table, and freeing the list frees both.
   list->tables = table;
   *out = list;
   return DISKLIBERR_SUCCESS;
}

/* The first extent of a link whose file is a block device. */
const ExtentInfo *DeviceExtent(const LinkInfo *link)
{
   for (int32_t i = 0; link != nullptr && i < link->extentCount; i++) {
      const ExtentInfo *e = link->extentInfo[i];
      if (e != nullptr && e->fileName != nullptr && HostBlk_IsBlockDevice(e->fileName)) {
         DEVLOG(DISKLIB_LOG_VERBOSE, "Found a device: %s\n", e->fileName);
         return e;
      }
   }
   DEVLOG(DISKLIB_LOG_WARNING,
          "Your disk doesn't have a single partition selected.  Please regenerate.\n");
   return nullptr;
}

// Case-insensitive match; a null name is not hidden. DiskLibDevicePartitionsCheck uses it to
// tolerate a type name that differs from the device's.
bool IsHiddenName(const char *name)
{
   return name != nullptr &&
          (strcasecmp(name, "Norvane Hidden") == 0 || strcasecmp(name, "Norvane Reserved") == 0);
}

}  // namespace

extern "C" {

// On failure *list stays null, since BuildList stores a list only when it succeeds. The device
// path and facts are filled in after that, so they are present in every list returned from here.
DiskLibError DiskLib_GetDevicePartitions(const char *device, DiskLibDevicePartitions **list)
{
   if (list == nullptr) {
      return Error(DISKLIBERR_INVAL);
   }
   *list = nullptr;
   if (device == nullptr) {
      return Error(DISKLIBERR_INVAL);
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   HostBlkFacts facts = {};
   Device d;
   if (!HostBlk_IsBlockDevice(device)) {
      DEVLOG(DISKLIB_LOG_WARNING, "'%s' does not appear to be a device\n", device);
      err = Error(DISKLIBERR_INVALIDDEVICE);
   } else {
      d.fd = open(device, O_RDONLY | O_CLOEXEC);
      if (d.fd < 0) {
         err = Error(DISKLIBERR_OBJLIB);
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      ObjLibError oerr = HostBlk_GetFacts(device, &facts);
      if (oerr != OBJLIB_SUCCESS) {
         err = DiskLib_MakeErrorFromObjLib(oerr);
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      d.bytes = facts.capacityBytes;
      // A reported sector size of 0 is taken as 512, and that corrected value is also what the
      // returned facts carry.
      d.sectorSize = facts.logicalSectorSize != 0 ? facts.logicalSectorSize : 512;
      err = BuildList(ReadDevice, &d, d.bytes, d.sectorSize, list);
   }
   if (DISKLIB_FAILED(err)) {
      DEVLOG(DISKLIB_LOG_WARNING, "Failed to get partition list of '%s': %s (%d).\n", device,
             DiskLib_Err2String(err), (int)err);
      return err;
   }
   (*list)->devicePath = Util_SafeStrdup(device);
   (*list)->facts = facts;
   (*list)->facts.logicalSectorSize = d.sectorSize;
   return err;
}

// Accepts null, which lets callers release a list that was never built.
void DiskLib_FreeDevicePartitions(DiskLibDevicePartitions *list)
{
   if (list == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < list->count; i++) {
      free(list->entries[i].typeName);
   }
   free(list->entries);
   free(list->devicePath);
   Partition_FreeList(list->tables);
   free(list);
}

// Lists the device's partitions and marks which ones the link maps with a flat extent. The caller
// receives a list without the table sectors.
DiskLibError DiskLibDevicePartitionsForDisk(const LinkInfo *base, DiskLibDevicePartitions **out)
{
   *out = nullptr;
   const ExtentInfo *device = DeviceExtent(base);
   if (device == nullptr) {
      return Error(DISKLIBERR_PARTMISMATCH);
   }
   DiskLibDevicePartitions *list = nullptr;
   DiskLibError err = DiskLib_GetDevicePartitions(device->fileName, &list);
   if (DISKLIB_FAILED(err)) {
      DEVLOG(DISKLIB_LOG_WARNING, "GetPartitionList failed: %s (%d).\n", DiskLib_Err2String(err),
             (int)err);
      return err;
   }
   /* The table sectors belong to the device's list, not to a disk's. */
   Partition_FreeList(list->tables);
   // Clearing the pointer keeps the later DiskLib_FreeDevicePartitions from releasing the table a
   // second time.
   list->tables = nullptr;
   int32_t next = 0;
   uint64_t sum = 0;
   for (uint32_t i = 0; i < list->count; i++) {
      DiskLibDevicePartition *p = &list->entries[i];
      // sum is the disk offset where extent number next begins. With extents of 2048 and 10000
      // sectors and a partition at 2048, the first extent is consumed, sum becomes 2048 and next
      // is 1, the extent holding the partition. Neither value is reset between partitions, so
      // starts must ascend.
      while (sum < p->start && next < base->extentCount) {
         sum += base->extentInfo[next++]->sectors;
      }
      // The partition must begin exactly on an extent boundary, with an extent left to hold it.
      // Only the start is compared, not the size.
      if (sum != p->start || next >= base->extentCount) {
         DEVLOG(DISKLIB_LOG_WARNING, "Partition mismatch!\n");
         DiskLib_FreeDevicePartitions(list);
         return Error(DISKLIBERR_PARTMISMATCH);
      }
      p->accessible = base->extentInfo[next]->type == EXTENT_TYPE_FLAT ? 1 : 0;
   }
   *out = list;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibDevicePartitionsCheck(DiskHandle handle, const ChainInfo *chainInfo)
{
   // The base is the last link of the chain, so numLinks must be at least 1. Other create types
   // pass without the device being opened.
   const LinkInfo *base = chainInfo->links[chainInfo->numLinks - 1];
   if (base->createType != DISKLIB_CREATETYPE_PARTITIONED_DEVICE) {
      return DISKLIBERR_SUCCESS;
   }
   const ExtentInfo *extent = DeviceExtent(base);
   if (extent == nullptr) {
      return Error(DISKLIBERR_PARTMISMATCH);
   }
   DiskLibDevicePartitions *device = nullptr;
   DiskLibError err = DiskLib_GetDevicePartitions(extent->fileName, &device);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibInfo *info = nullptr;
   err = DiskLibGetInfo(handle, &info, false, true, nullptr);
   DiskLibDevicePartitions *shown = nullptr;
   if (DISKLIB_SUCCEEDED(err)) {
      DiskReader reader = {handle, info->logicalSectorSize != 0 ? info->logicalSectorSize : 512};
      // Building this list with the same function applies the same skipping rules to both tables,
      // which is what makes comparison by index meaningful.
      err = BuildList(ReadDisk, &reader, info->capacity * 512, reader.sectorSize, &shown);
      DiskLib_FreeInfo(info);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      if (shown->count != device->count) {
         DEVLOG(DISKLIB_LOG_WARNING, "num Partition mismatch!\n");
         err = Error(DISKLIBERR_PARTMISMATCH);
      }
      for (uint32_t i = 0; DISKLIB_SUCCEEDED(err) && i < shown->count; i++) {
         const DiskLibDevicePartition &a = device->entries[i];
         const DiskLibDevicePartition &b = shown->entries[i];
         if (a.start != b.start || a.size != b.size) {
            DEVLOG(DISKLIB_LOG_WARNING, "Partition start or size mismatch\n");
            err = Error(DISKLIBERR_PARTMISMATCH);
         } else if (strcmp(a.typeName, b.typeName) != 0 && !IsHiddenName(b.typeName)) {
            DEVLOG(DISKLIB_LOG_WARNING, "Partition type mismatch\n");
            err = Error(DISKLIBERR_PARTMISMATCH);
         }
      }
   }
   // shown is still null when the disk's info or table could not be read.
   DiskLib_FreeDevicePartitions(shown);
   DiskLib_FreeDevicePartitions(device);
   return err;
}

}  // extern "C"
