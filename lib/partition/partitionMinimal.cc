/*
 * Minimal partition reader: the four primary entries of an MBR.  Extended
 * partitions and GPT entries behind a protective entry are not followed.
 * The backup GPT is never moved: that update fails plainly, writing nothing.
 */
#include "partition/partition.h"

#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "misc/safeAlloc.h"

namespace {

uint32_t LE32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

}  // namespace

extern "C" {

PartitionTable *Partition_ReadTable(PartitionReadFn read, void *context, uint64_t firstSector,
                                    uint32_t sectorSize)
{
   if (sectorSize == 0) {
      Log("Partition:Invalid sector size (0)\n");
      return NULL;
   }
   if (read == NULL || sectorSize != 512) {
      return NULL;
   }
   uint8_t *sector = (uint8_t *)Util_SafeMalloc(sectorSize);
   if (!read(context, firstSector, 1, sector) || sector[510] != 0x55 || sector[511] != 0xAA) {
      free(sector);
      return NULL;
   }
   PartitionTable *table = (PartitionTable *)Util_SafeCalloc(1, sizeof *table);
   table->sectors = sector;
   table->sectorSize = sectorSize;
   PartitionEntry **tail = &table->partitions;
   for (int i = 0; i < 4; i++) {
      const uint8_t *e = sector + 0x1BE + 16 * i;
      if (e[4] == 0) {
         continue;
      }
      PartitionEntry *p = (PartitionEntry *)Util_SafeCalloc(1, sizeof *p);
      p->type = e[4];
      p->startSector = firstSector + LE32(e + 8);
      p->numSectors = LE32(e + 12);
      *tail = p;
      tail = &p->next;
   }
   return table;
}

void Partition_FreeTable(PartitionTable *table)
{
   if (table == NULL) {
      return;
   }
   while (table->partitions != NULL) {
      PartitionEntry *next = table->partitions->next;
      free(table->partitions);
      table->partitions = next;
   }
   free(table->sectors);
   free(table);
}

bool Partition_UpdateBackupGpt(PartitionReadFn, void *, PartitionWriteFn, void *, uint32_t,
                               uint64_t, bool *moved)
{
   if (moved != NULL) {
      *moved = false;
   }
   Log("Partition:Moving the backup GPT is not supported.\n");
   return false;
}

}  // extern "C"
