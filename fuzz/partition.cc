/*
 * Fuzzes partition-table reading and the backup GPT move: the input is a
 * disk, sector by sector; reads and writes past its end fail.  A move that
 * reports success leaves a disk whose GPT reads back whole at the new
 * capacity, and a dry-run resize writes nothing.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "partition/partition.h"

namespace {

constexpr uint64_t kSector = 512;

// The context behind both callbacks. While writable is false, a call to Write ends the run.
struct Disk {
   std::vector<uint8_t> bytes;
   bool writable = true;
};

bool Read(void *context, uint64_t first, uint64_t count, void *buffer)
{
   const Disk *d = static_cast<const Disk *>(context);
   uint64_t sectors = d->bytes.size() / kSector;
   // Written without first + count, which could wrap. On 10 sectors, first 8 with count 3 fails
   // because only 2 are left.
   if (first > sectors || count > sectors - first) {
      return false;
   }
   memcpy(buffer, d->bytes.data() + first * kSector, count * kSector);
   return true;
}

bool Write(void *context, uint64_t first, uint64_t count, const void *buffer)
{
   Disk *d = static_cast<Disk *>(context);
   // Returning false here would look like an ordinary I/O error and hide the write from the
   // fuzzer.
   if (!d->writable) {
      abort();
   }
   uint64_t sectors = d->bytes.size() / kSector;
   if (first > sectors || count > sectors - first) {
      return false;
   }
   memcpy(d->bytes.data() + first * kSector, buffer, count * kSector);
   return true;
}

// Prints the list to a sink opened once and kept for the whole process, then requires a type name
// for each entry and ascending start sectors; equal starts pass. A null list is accepted.
void Walk(const PartitionList *list)
{
   static FILE *sink = fopen("/dev/null", "w");
   if (list == nullptr) {
      return;
   }
   if (sink != nullptr) {
      Partition_PrintList(sink, false, list->partitions);
   }
   for (const Partition *p = list->partitions; p != nullptr; p = p->next) {
      if (Partition_GetTypeName(p) == nullptr || (p->next != nullptr &&
                                                  p->next->startSector < p->startSector)) {
         abort();
      }
      Partition_IsExtended(p);
   }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // Caps the input at 1 MiB, so the doubled disk stays within 2 MiB.
   if (size > (1u << 20)) {
      return 0;
   }
   Disk disk;
   // Drops a trailing partial sector: 1300 bytes become 1024, two sectors.
   disk.bytes.assign(data, data + size - size % kSector);
   uint64_t sectors = disk.bytes.size() / kSector;
   disk.writable = false;
   for (uint64_t capacity : {uint64_t{0}, sectors}) {
      PartitionList *list = Partition_GetList(Read, &disk, capacity, kSector);
      Walk(list);
      for (const Partition *p = list != nullptr ? list->partitions : nullptr; p != nullptr;
           p = p->next) {
         Partition_HidePartition(list, p, kSector);
      }
      Partition_FreeList(list);
      list = Partition_ReadMbrList(Read, &disk, capacity, kSector);
      Walk(list);
      Partition_FreeList(list);
      Partition_GetTableType(Read, &disk, capacity, kSector, false);
   }
   Partition_FreeTable(Partition_ReadTable(Read, &disk, 0, kSector));

   std::vector<uint8_t> saved(PARTITION_SAVED_TABLE_SIZE(kSector));
   // The first value is the count of whole 16 * 63 = 1008 sector cylinders: 2048 sectors give 2,
   // and fewer than 1008 give 0.
   PartitionGeometry geo{(uint32_t)(sectors / (16 * 63)), 16, 63};
   uint32_t slot = 0;
   uint64_t bytes = 0;
   // The disk is still not writable here, so a dry run that writes aborts in Write.
   Partition_ResizeLastPartition(Read, &disk, Write, &disk, kSector, sectors, &geo, true, false,
                                 saved.data(), &slot, &bytes);

   // The move, onto a disk twice as large.
   disk.writable = true;
   // The added half is zero-filled, and the old last sector now lies mid-disk, away from the new
   // end.
   disk.bytes.resize(disk.bytes.size() * 2);
   uint64_t grown = disk.bytes.size() / kSector;
   bool moved = false;
   // The result is checked only if the call succeeds, reports a move and the disk has a protective
   // MBR. Any other outcome is accepted.
   if (Partition_UpdateBackupGpt(Read, &disk, Write, &disk, kSector, grown, &moved) && moved &&
       Partition_IsProtectiveMbr(Read, &disk, kSector)) {
      PartitionList *list = Partition_GetList(Read, &disk, grown, kSector);
      if (list == nullptr || list->numGroups != 2) {
         abort();
      }
      Partition_FreeList(list);
   }
   return 0;
}
