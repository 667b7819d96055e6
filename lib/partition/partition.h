/*
 * Partition tables: MBRs with their chains of extended boot records, BSD
 * disklabels inside BSD slices, and GPTs behind a protective MBR; reading
 * them into a PartitionList and changing GPT and MBR entries.
 *
 * The library never opens anything: every read and write goes through a
 * caller-supplied sector callback (context, first sector, sector count,
 * buffer) that answers true on success, with a caller-supplied sector size.
 * The disk library moves the backup GPT after growing a disk and hides
 * partitions; the NTFS free-space scan reads tables through the older
 * PartitionTable form kept at the end of this header.
 *
 * On-disk structures (all little-endian):
 *   MBR and extended boot record: disk signature (32 bits) at byte 440, four
 *     16-byte entries from byte 446 {boot indicator, start CHS (3), type,
 *     end CHS (3), start LBA (32), sector count (32)}, 0xAA55 at byte 510.
 *   BSD disklabel (the sector after the slice's first): magic 0x82564557 at
 *     bytes 0 and 132, partition count (16 bits) at 138, 16-byte entries from
 *     148 {size (32), offset (32), fragment size (32), file-system type (8),
 *     ...}.
 *   GPT header: "EFI PART", revision, header size (12), header CRC (16), my
 *     LBA (24), alternate LBA (32), first usable (40), last usable (48), disk
 *     GUID (56), partition entry LBA (72), entry count (80), entry size (84),
 *     entry array CRC (88).  Entries of 128 bytes or more: type GUID (0),
 *     unique GUID (16), first LBA (32), last LBA (40), attributes (48), name
 *     (56, 72 bytes of UTF-16LE).
 *   CRCs are CRC-32 (IEEE 802.3).
 */
#ifndef PARTITION_PARTITION_H
#define PARTITION_PARTITION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PARTITION_TYPE_NTFS 0x07
#define PARTITION_TYPE_HIDDEN 0x2d
#define PARTITION_TYPE_GPT 0xEE

/* Sectors read at an MBR or extended boot record, and the size of a GPT
 * group's buffer. */
#define PARTITION_GROUP_SECTORS 63u

typedef bool (*PartitionReadFn)(void *context, uint64_t firstSector, uint64_t numSectors,
                                void *buffer);
typedef bool (*PartitionWriteFn)(void *context, uint64_t firstSector, uint64_t numSectors,
                                 const void *buffer);

typedef enum PartitionScheme {
   PARTITION_SCHEME_BIOS = 0,
   PARTITION_SCHEME_BSD = 1,
   PARTITION_SCHEME_GPT = 2,
} PartitionScheme;

typedef enum PartitionTableType {
   PARTITION_TABLE_MBR = 0,
   PARTITION_TABLE_GPT = 1,
   PARTITION_TABLE_NONE = 2,
} PartitionTableType;

/* The GPT part of a record's raw copy: type GUID, unique GUID, attributes,
 * name, as they are stored. */
#define PARTITION_GPT_RAW_SIZE 112u
#define PARTITION_GPT_RAW_TYPE 0u
#define PARTITION_GPT_RAW_UNIQUE 16u
#define PARTITION_GPT_RAW_ATTRIBUTES 32u
#define PARTITION_GPT_RAW_NAME 40u
#define PARTITION_GPT_NAME_SIZE 72u

typedef struct Partition {
   uint32_t number;     /* MBR primaries 1-4 by slot; EBR entries and BSD
                         * partitions from 5 in reading order; GPT index + 1 */
   uint32_t container;  /* 1: extended entry or BSD slice */
   uint32_t active;     /* MBR boot indicator; GPT: the EFI System type */
   uint32_t scheme;     /* PartitionScheme */
   uint32_t typeId;     /* MBR type byte, BSD file-system type, 0xEE for GPT */
   uint64_t startSector;
   uint64_t numSectors;
   uint8_t depth;       /* extended-chain depth of the entry's record */
   uint8_t slot;        /* entry index in its table sector (GPT: its index) */
   uint8_t raw[PARTITION_GPT_RAW_SIZE]; /* MBR/BSD: raw[0] the type byte */
   struct Partition *next;
} Partition;

/* Raw sectors as read.  MBR: the MBR and every extended boot record, in
 * reading order (group i is the record at depth i).  GPT: the primary group
 * (sector 0, the header at sector 1, the entry array) and the backup group
 * (the entry array, then the backup header in its last sector, ending at the
 * last sector of the disk), each present only when valid; the primary, when
 * present, comes first. */
typedef struct PartitionGroup {
   uint64_t firstSector;
   uint32_t numSectors;   /* sectors of bytes that belong to the group */
   bool gptPrimary;       /* GPT only: the primary group */
   uint8_t *bytes;        /* PARTITION_GROUP_SECTORS sectors */
} PartitionGroup;

typedef struct PartitionList {
   PartitionGroup *groups;
   uint32_t numGroups;
   uint32_t sectorSize;
   Partition *partitions;  /* by start ascending, then size descending */
   uint32_t tableType;     /* PartitionTableType */
} PartitionList;

uint32_t Partition_Crc32(const void *data, size_t length);

/* capacity 0: not known (no backup GPT is read). */
PartitionList *Partition_GetList(PartitionReadFn read, void *context, uint64_t capacity,
                                 uint32_t sectorSize);
PartitionList *Partition_ReadMbrList(PartitionReadFn read, void *context, uint64_t capacity,
                                     uint32_t sectorSize);
PartitionList *Partition_ReadList(PartitionReadFn read, void *context, uint64_t capacity,
                                  uint32_t sectorSize, bool ignoreGpt);
void Partition_FreeList(PartitionList *list);

bool Partition_IsGpt(PartitionReadFn read, void *context, uint64_t capacity,
                     uint32_t sectorSize, uint8_t diskGuid[16]);
bool Partition_GetDiskGuid(PartitionReadFn read, void *context, uint32_t sectorSize,
                           uint8_t diskGuid[16]);
bool Partition_IsMbr(PartitionReadFn read, void *context, uint32_t sectorSize,
                     bool acceptProtective);
bool Partition_IsProtectiveMbr(PartitionReadFn read, void *context, uint32_t sectorSize);
uint32_t Partition_GetTableType(PartitionReadFn read, void *context, uint64_t capacity,
                                uint32_t sectorSize, bool ignoreGpt);
bool Partition_GetMbrSignature(PartitionReadFn read, void *context, uint32_t sectorSize,
                               uint32_t *signature);

const char *Partition_GetTypeName(const Partition *partition);
const char *Partition_GetSchemeName(uint32_t scheme);
bool Partition_IsExtended(const Partition *partition);
bool Partition_GetGptTypeGuid(const Partition *partition, uint8_t guid[16]);
void Partition_PrintList(FILE *stream, bool skipContainers, const Partition *first);

/* Moves the backup GPT to the end of a disk of capacity sectors and points
 * the primary header at it; *moved tells whether anything was written.  A
 * disk without a GPT succeeds with nothing done. */
bool Partition_UpdateBackupGpt(PartitionReadFn read, void *readContext, PartitionWriteFn write,
                               void *writeContext, uint32_t sectorSize, uint64_t capacity,
                               bool *moved);

/* Adds a GPT partition (start, size and the GPT raw copy of partition) and
 * replaces *list with the table read again. */
bool Partition_Insert(PartitionList **list, const Partition *partition, uint32_t sectorSize,
                      PartitionReadFn read, void *readContext, PartitionWriteFn write,
                      void *writeContext);

/* Changes the list's buffers only; the caller writes the changed groups. */
bool Partition_HidePartition(PartitionList *list, const Partition *partition,
                             uint32_t sectorSize);

typedef struct PartitionGeometry {
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
} PartitionGeometry;

/* Results of Partition_ResizeLastPartition. */
#define PARTITION_RESIZE_DONE 0
#define PARTITION_RESIZE_WRITE_FAILED 1
#define PARTITION_RESIZE_NO_TABLE 2
#define PARTITION_RESIZE_NO_PARTITION 3
#define PARTITION_RESIZE_TABLE_UNSUPPORTED 4
#define PARTITION_RESIZE_UNSUPPORTED 5
#define PARTITION_RESIZE_TOO_LARGE 6
#define PARTITION_RESIZE_SAVE_FAILED 7

/* Bytes of the table a resize saves for its undo. */
#define PARTITION_SAVED_TABLE_SIZE(sectorSize) ((size_t)PARTITION_GROUP_SECTORS * (sectorSize))

/* Extends the last partition (MBR type 7, GPT Basic Data) holding NTFS to
 * the end of the disk.  savedTable holds PARTITION_SAVED_TABLE_SIZE bytes:
 * filled with the table it replaces, or, with restore, put back. */
int Partition_ResizeLastPartition(PartitionReadFn read, void *readContext,
                                  PartitionWriteFn write, void *writeContext,
                                  uint32_t sectorSize, uint64_t capacity,
                                  const PartitionGeometry *geometry, bool dryRun, bool restore,
                                  uint8_t *savedTable, uint32_t *slot, uint64_t *newSizeBytes);

/* The older table form: the partitions (containers left out) of
 * Partition_GetList with an unknown capacity, each with its record's type
 * id, starts counted from firstSector. */
typedef struct PartitionEntry {
   uint8_t type;
   uint64_t startSector;
   uint64_t numSectors;
   struct PartitionEntry *next;
} PartitionEntry;

typedef struct PartitionTable {
   PartitionEntry *partitions;     /* by start sector */
   PartitionList *list;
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
