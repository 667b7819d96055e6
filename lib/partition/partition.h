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

/* Writes numSectors sectors from buffer; true on success. */
typedef bool (*PartitionWriteFn)(void *context, uint64_t firstSector, uint64_t numSectors,
                                 const void *buffer);

/* Moves the backup GPT to the end of a disk of capacity sectors and points
 * the primary header at it; *moved tells whether anything was written. */
bool Partition_UpdateBackupGpt(PartitionReadFn read, void *readContext, PartitionWriteFn write,
                               void *writeContext, uint32_t sectorSize, uint64_t capacity,
                               bool *moved);

/* NULL when there is no readable table. */
PartitionTable *Partition_ReadTable(PartitionReadFn read, void *context, uint64_t firstSector,
                                    uint32_t sectorSize);
void Partition_FreeTable(PartitionTable *table);

#ifdef __cplusplus
}
#endif

#endif
