/*
 * What the reading and the changing halves of the partition library share:
 * little-endian fields, the GPT header's offsets and its checks.
 */
#ifndef PARTITION_PARTITIONINT_H
#define PARTITION_PARTITIONINT_H

#include <stdint.h>
#include <string.h>

#include "partition/partition.h"

namespace partition {

constexpr uint32_t kMbrEntries = 446;
constexpr uint32_t kMbrEntrySize = 16;
constexpr uint32_t kMbrSignature = 510;

constexpr uint32_t kGptHeaderSize = 12;
constexpr uint32_t kGptHeaderCrc = 16;
constexpr uint32_t kGptMyLba = 24;
constexpr uint32_t kGptAlternateLba = 32;
constexpr uint32_t kGptFirstUsable = 40;
constexpr uint32_t kGptLastUsable = 48;
constexpr uint32_t kGptDiskGuid = 56;
constexpr uint32_t kGptEntryLba = 72;
constexpr uint32_t kGptEntryCount = 80;
constexpr uint32_t kGptEntrySize = 84;
constexpr uint32_t kGptEntryCrc = 88;
constexpr uint32_t kGptMinHeaderSize = 92;

constexpr uint32_t kEntryFirstLba = 32;
constexpr uint32_t kEntryLastLba = 40;
constexpr uint32_t kEntryAttributes = 48;
constexpr uint32_t kEntryName = 56;

inline uint16_t Le16(const uint8_t *p)
{
   return (uint16_t)(p[0] | p[1] << 8);
}

inline uint32_t Le32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline uint64_t Le64(const uint8_t *p)
{
   return (uint64_t)Le32(p) | (uint64_t)Le32(p + 4) << 32;
}

inline void Put32(uint8_t *p, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

inline void Put64(uint8_t *p, uint64_t v)
{
   Put32(p, (uint32_t)v);
   Put32(p + 4, (uint32_t)(v >> 32));
}

inline bool IsZero(const uint8_t *p, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      if (p[i] != 0) {
         return false;
      }
   }
   return true;
}

inline bool HasMbrSignature(const uint8_t *sector)
{
   return sector[kMbrSignature] == 0x55 && sector[kMbrSignature + 1] == 0xAA;
}

/* The entry array's length in whole sectors, or 0 when it overflows. */
inline uint64_t EntrySectors(const uint8_t *header, uint32_t sectorSize)
{
   uint64_t bytes = (uint64_t)Le32(header + kGptEntryCount) * Le32(header + kGptEntrySize);
   return (bytes + sectorSize - 1) / sectorSize;
}

/* The header's CRC over its header-size bytes with the CRC field as zero. */
uint32_t GptHeaderCrc(const uint8_t *header);
void SetGptHeaderCrc(uint8_t *header);

/* The checks every GPT header passes before its entries are read: signature,
 * header size, header CRC, my LBA, entry count and size.  Logs the first
 * failing one. */
bool CheckGptHeader(const uint8_t *header, uint32_t sectorSize, uint64_t myLba);

/* Writes both GPT copies of a list with fresh CRCs. */
bool PartitionWriteGptTables(PartitionWriteFn write, void *context, const PartitionList *list,
                             uint32_t sectorSize);

const PartitionGroup *PrimaryGroup(const PartitionList *list);
const PartitionGroup *BackupGroup(const PartitionList *list);

}  // namespace partition

#endif
