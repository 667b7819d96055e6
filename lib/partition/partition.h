/*
 * Partition tables read through a sector-read callback.
 */
#ifndef PARTITION_PARTITION_H
#define PARTITION_PARTITION_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PARTITION_TYPE_NTFS 0x07
#define PARTITION_TYPE_GPT 0xEE

typedef bool (*PartitionReadFn)(void *context, uint64_t firstSector, uint64_t numSectors,
                                void *buffer);

typedef struct PartitionEntry {
   uint8_t type;
   uint64_t startSector;
   uint64_t numSectors;
   struct PartitionEntry *next;
} PartitionEntry;

typedef struct PartitionTable {
   PartitionEntry *partitions;     /* in table order */
   uint8_t *sectors;               /* the table's sectors as read */
   uint32_t sectorSize;
} PartitionTable;

/* NULL when there is no readable table. */
PartitionTable *Partition_ReadTable(PartitionReadFn read, void *context, uint64_t firstSector,
                                    uint32_t sectorSize);
void Partition_FreeTable(PartitionTable *table);

#ifdef __cplusplus
}
#endif

#endif
