/*
 * Changing partition tables: moving the backup GPT to the end of a grown
 * disk, writing both GPT copies with fresh CRCs, inserting a GPT partition,
 * hiding a partition and extending the last NTFS partition to the disk's end.
 *
 * Nothing is written before what is read has been checked: the primary GPT
 * header passes the reader's checks and its entry array its CRC, and the
 * backup area a move would write lies above every partition and the primary
 * entries.  Where several sectors change, entries go before the header that
 * names them, so a crash between leaves the old header describing old data.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "log/log.h"
#include "partition/partition.h"
#include "partition/partitionInt.h"

using namespace partition;

namespace {

constexpr uint32_t kBootHeads = 26;
constexpr uint32_t kBootSectorsPerTrack = 24;

/* The stored form of 9198effc-31c0-11db-8f78-000c2911d1b8. */
const uint8_t kReservedGuid[16] = {0xfc, 0xef, 0x98, 0x91, 0xc0, 0x31, 0xdb, 0x11,
                                   0x8f, 0x78, 0x00, 0x0c, 0x29, 0x11, 0xd1, 0xb8};
/* ebd0a0a2-b9e5-4433-87c0-68b6b72699c7 */
const uint8_t kBasicDataGuid[16] = {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                                    0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};

uint8_t *GroupHeader(const PartitionGroup *g, uint32_t sectorSize)
{
   return g->gptPrimary ? g->bytes + sectorSize
                        : g->bytes + (size_t)(g->numSectors - 1) * sectorSize;
}

uint8_t *GroupEntries(const PartitionGroup *g, uint32_t sectorSize)
{
   return g->gptPrimary ? g->bytes + 2 * (size_t)sectorSize : g->bytes;
}

void RefreshCrcs(const PartitionGroup *g, uint32_t sectorSize)
{
   uint8_t *header = GroupHeader(g, sectorSize);
   size_t bytes = (size_t)Le32(header + kGptEntryCount) * Le32(header + kGptEntrySize);
   Put32(header + kGptEntryCrc, Partition_Crc32(GroupEntries(g, sectorSize), bytes));
   SetGptHeaderCrc(header);
}

bool BothGroups(const PartitionList *list)
{
   return PrimaryGroup(list) != nullptr && BackupGroup(list) != nullptr;
}

}  // namespace

namespace partition {

bool PartitionWriteGptTables(PartitionWriteFn write, void *context, const PartitionList *list,
                             uint32_t sectorSize)
{
   const PartitionGroup *primary = PrimaryGroup(list);
   const PartitionGroup *backup = BackupGroup(list);
   if (primary == nullptr || backup == nullptr || write == nullptr) {
      return false;
   }
   RefreshCrcs(primary, sectorSize);
   if (!write(context, primary->firstSector, primary->numSectors, primary->bytes)) {
      Log("Partition:Error writing updated primary GPT headers to disk.\n");
      return false;
   }
   const uint8_t *header = GroupHeader(primary, sectorSize);
   size_t bytes = (size_t)Le32(header + kGptEntryCount) * Le32(header + kGptEntrySize);
   uint8_t *backupHeader = GroupHeader(backup, sectorSize);
   size_t room = (size_t)(backup->numSectors - 1) * sectorSize;
   memcpy(GroupEntries(backup, sectorSize), GroupEntries(primary, sectorSize),
          std::min(bytes, room));
   Put32(backupHeader + kGptEntryCrc, Le32(header + kGptEntryCrc));
   SetGptHeaderCrc(backupHeader);
   if (!write(context, backup->firstSector, backup->numSectors, backup->bytes)) {
      Log("Partition:Error writing updated secondary GPT headers to disk.\n");
      return false;
   }
   return true;
}

}  // namespace partition

extern "C" {

bool Partition_UpdateBackupGpt(PartitionReadFn read, void *readContext, PartitionWriteFn write,
                               void *writeContext, uint32_t sectorSize, uint64_t capacity,
                               bool *moved)
{
   if (moved != nullptr) {
      *moved = false;
   }
   if (read == nullptr || write == nullptr || sectorSize < 512) {
      return false;
   }
   std::vector<uint8_t> header(sectorSize);
   if (!read(readContext, 1, 1, header.data())) {
      Log("Partition:Failed reading primary GPT header.\n");
      return false;
   }
   if (memcmp(header.data(), "EFI PART", 8) != 0) {
      return true;
   }
   if (!CheckGptHeader(header.data(), sectorSize, 1)) {
      Log("Partition:Primary GPT header corrupt; the backup GPT is left where it is.\n");
      return false;
   }
   uint64_t k = EntrySectors(header.data(), sectorSize);
   uint64_t entryLba = Le64(header.data() + kGptEntryLba);
   /* One copy of the array in memory is as much as the reader allows. */
   if (k > PARTITION_GROUP_SECTORS - 2 || entryLba < 2) {
      Log("Partition:Primary GPT header corrupt; the backup GPT is left where it is.\n");
      return false;
   }
   std::vector<uint8_t> entries(k * sectorSize);
   if (!read(readContext, entryLba, k, entries.data())) {
      Log("Partition:Failed reading primary partition table.\n");
      return false;
   }
   uint32_t count = Le32(header.data() + kGptEntryCount);
   uint32_t size = Le32(header.data() + kGptEntrySize);
   if (Partition_Crc32(entries.data(), (size_t)count * size) !=
       Le32(header.data() + kGptEntryCrc)) {
      Log("Partition:Primary partition table corrupt; the backup GPT is left where it is.\n");
      return false;
   }
   /* The new backup area must lie above the primary array and every
    * partition: a small or shrunk capacity would put it over data. */
   uint64_t highest = entryLba + k - 1;
   for (uint32_t i = 0; i < count; i++) {
      const uint8_t *e = entries.data() + (size_t)i * size;
      if (!IsZero(e, 16)) {
         highest = std::max(highest, Le64(e + kEntryLastLba));
      }
   }
   if (capacity < k + 2 || capacity - 1 - k <= highest) {
      Log("Partition:Backup GPT would not fit above the partitions (capacity %lu).\n",
          (unsigned long)capacity);
      return false;
   }
   uint64_t backupEntryLba = capacity - 1 - k;
   uint64_t lastUsable = capacity - k - 2;

   std::vector<uint8_t> backup(header);
   Put64(backup.data() + kGptAlternateLba, 1);
   Put64(backup.data() + kGptMyLba, capacity - 1);
   Put64(backup.data() + kGptEntryLba, backupEntryLba);
   Put64(backup.data() + kGptLastUsable, lastUsable);
   SetGptHeaderCrc(backup.data());
   if (!write(writeContext, backupEntryLba, k, entries.data())) {
      Log("Partition:Failed writing backup partition table.\n");
      return false;
   }
   if (!write(writeContext, capacity - 1, 1, backup.data())) {
      Log("Partition:Failed writing backup GPT header.\n");
      return false;
   }

   Put64(header.data() + kGptMyLba, 1);
   Put64(header.data() + kGptAlternateLba, capacity - 1);
   Put64(header.data() + kGptLastUsable, lastUsable);
   SetGptHeaderCrc(header.data());
   if (!write(writeContext, 1, 1, header.data())) {
      Log("Partition:Failed writing primary GPT header.\n");
      return false;
   }
   if (moved != nullptr) {
      *moved = true;
   }
   return true;
}

bool Partition_Insert(PartitionList **list, const Partition *partition, uint32_t sectorSize,
                      PartitionReadFn read, void *readContext, PartitionWriteFn write,
                      void *writeContext)
{
   if (list == nullptr || *list == nullptr || partition == nullptr) {
      return false;
   }
   PartitionList *l = *list;
   if (l->tableType != PARTITION_TABLE_GPT) {
      Log("Partition:partition table type not yet implemented for Insert\n");
      return false;
   }
   if (!BothGroups(l)) {
      Log("Partition:PartitionList does not contain both GPT headers\n");
      return false;
   }
   const PartitionGroup *primary = PrimaryGroup(l);
   uint8_t *header = GroupHeader(primary, sectorSize);
   uint64_t start = partition->startSector;
   uint64_t size = partition->numSectors;
   /* Below the first usable LBA it would lie over the table itself. */
   if (size == 0 || start + size < start || start < Le64(header + kGptFirstUsable) ||
       start + size >= Le64(header + kGptLastUsable)) {
      Log("Partition:proposed partition does not fit into the disk.\n");
      return false;
   }
   for (const Partition *p = l->partitions; p != nullptr; p = p->next) {
      if (start < p->startSector + p->numSectors && p->startSector < start + size) {
         Log("Partition:proposed partition would overlay an existing partition.\n");
         return false;
      }
   }
   uint32_t count = Le32(header + kGptEntryCount);
   uint32_t entrySize = Le32(header + kGptEntrySize);
   uint8_t *entries = GroupEntries(primary, sectorSize);
   uint8_t *e = nullptr;
   for (uint32_t i = 0; i < count && e == nullptr; i++) {
      if (IsZero(entries + (size_t)i * entrySize, 16)) {
         e = entries + (size_t)i * entrySize;
      }
   }
   if (e == nullptr) {
      Log("Partition:did not find an unused partition entry for new partition.\n");
      return false;
   }
   memcpy(e, partition->raw + PARTITION_GPT_RAW_TYPE, 32);
   Put64(e + kEntryFirstLba, start);
   Put64(e + kEntryLastLba, start + size - 1);
   memcpy(e + kEntryAttributes, partition->raw + PARTITION_GPT_RAW_ATTRIBUTES, 8);
   memcpy(e + kEntryName, partition->raw + PARTITION_GPT_RAW_NAME, PARTITION_GPT_NAME_SIZE);
   if (!PartitionWriteGptTables(write, writeContext, l, sectorSize)) {
      Log("Partition:Could not persist the header changes.\n");
      return false;
   }
   PartitionList *again =
      Partition_GetList(read, readContext, Le64(header + kGptAlternateLba) + 1, sectorSize);
   if (again == nullptr) {
      Log("Partition:Error: partition list fail after Partition_Insert, disk corrupted?\n");
      return false;
   }
   Partition_FreeList(l);
   *list = again;
   return true;
}

bool Partition_HidePartition(PartitionList *list, const Partition *partition,
                             uint32_t sectorSize)
{
   if (list == nullptr || partition == nullptr) {
      return false;
   }
   if (partition->scheme == PARTITION_SCHEME_BIOS) {
      /* A container's entry lives one record above its depth; hiding it
       * would cut the chain it heads. */
      if (partition->container || partition->depth >= list->numGroups || partition->slot >= 4) {
         return false;
      }
      uint8_t *e = list->groups[partition->depth].bytes + kMbrEntries +
                   kMbrEntrySize * partition->slot;
      e[4] = PARTITION_TYPE_HIDDEN;
      e[0] = 0;
      return true;
   }
   if (partition->scheme != PARTITION_SCHEME_GPT || list->tableType != PARTITION_TABLE_GPT ||
       list->numGroups == 0 || partition->number == 0) {
      return false;
   }
   for (uint32_t i = 0; i < list->numGroups; i++) {
      const PartitionGroup *g = &list->groups[i];
      const uint8_t *header = GroupHeader(g, sectorSize);
      if (partition->number > Le32(header + kGptEntryCount)) {
         return false;
      }
   }
   for (uint32_t i = 0; i < list->numGroups; i++) {
      const PartitionGroup *g = &list->groups[i];
      const uint8_t *header = GroupHeader(g, sectorSize);
      /* Entries are as large as their header says, not always 128 bytes. */
      size_t at = (size_t)(partition->number - 1) * Le32(header + kGptEntrySize);
      memcpy(GroupEntries(g, sectorSize) + at, kReservedGuid, 16);
      RefreshCrcs(g, sectorSize);
      if (!g->gptPrimary) {
         continue;
      }
      for (uint32_t slot = 0; slot < 4; slot++) {
         uint8_t *e = g->bytes + kMbrEntries + kMbrEntrySize * slot;
         if (Le32(e + 8) == partition->startSector && Le32(e + 12) == partition->numSectors) {
            e[4] = PARTITION_TYPE_HIDDEN;
            e[0] = 0;
            break;
         }
      }
   }
   return true;
}

}  // extern "C"

namespace {

struct Resize {
   PartitionReadFn read;
   void *readContext;
   PartitionWriteFn write;
   void *writeContext;
   uint32_t sectorSize;
   uint64_t capacity;
   const PartitionGeometry *geometry;
   bool dryRun;
   bool restore;
   uint8_t *saved;

   PartitionList *list = nullptr;
   uint32_t slot = 0;
   uint64_t start = 0;
   uint64_t newSize = 0;
   uint8_t *entry = nullptr;

   ~Resize() { Partition_FreeList(list); }

   int Prologue()
   {
      list = Partition_GetList(read, readContext, capacity, sectorSize);
      if (list == nullptr) {
         Log("Partition:Resize skipped; partition list not available.\n");
         return PARTITION_RESIZE_NO_TABLE;
      }
      if (list->tableType == PARTITION_TABLE_MBR) {
         return MbrPrologue();
      }
      if (list->tableType == PARTITION_TABLE_GPT) {
         return GptPrologue();
      }
      Log("Partition:Resize skipped; partition table not supported %u\n", list->tableType);
      return PARTITION_RESIZE_TABLE_UNSUPPORTED;
   }

   int MbrPrologue()
   {
      uint64_t chs = (uint64_t)geometry->cylinders * geometry->heads * geometry->sectors;
      if (chs > 0xffffffffull || capacity > 0xffffffffull) {
         Log("Partition:Resize skipped because capacity > 2TB\n");
         return PARTITION_RESIZE_TOO_LARGE;
      }
      uint8_t *sector = list->groups[0].bytes;
      if (!HasMbrSignature(sector)) {
         Log("Partition:Resize skipped because partition table unrecognized.\n");
         return PARTITION_RESIZE_NO_TABLE;
      }
      for (uint32_t i = 0; i < 4; i++) {
         uint8_t *e = sector + kMbrEntries + kMbrEntrySize * i;
         if (!IsZero(e, kMbrEntrySize) && (entry == nullptr || Le32(e + 8) > start)) {
            entry = e;
            slot = i;
            start = Le32(e + 8);
         }
      }
      if (entry == nullptr) {
         Log("Partition:Resize skipped because no partitions were found.\n");
         return PARTITION_RESIZE_NO_PARTITION;
      }
      if (entry[4] != PARTITION_TYPE_NTFS) {
         Log("Partition:Resize skipped; unsupported for partition type %u.\n", entry[4]);
         return PARTITION_RESIZE_UNSUPPORTED;
      }
      return PARTITION_RESIZE_DONE;
   }

   int GptPrologue()
   {
      if (!BothGroups(list)) {
         Log("Partition:Partition List does not contain both GPT headers.\n");
         return PARTITION_RESIZE_NO_TABLE;
      }
      const PartitionGroup *primary = PrimaryGroup(list);
      const uint8_t *header = GroupHeader(primary, sectorSize);
      uint32_t count = Le32(header + kGptEntryCount);
      uint32_t size = Le32(header + kGptEntrySize);
      uint8_t *entries = GroupEntries(primary, sectorSize);
      for (uint32_t i = 0; i < count; i++) {
         uint8_t *e = entries + (size_t)i * size;
         if (!IsZero(e, 16) && (entry == nullptr || Le64(e + kEntryFirstLba) > start)) {
            entry = e;
            slot = i;
            start = Le64(e + kEntryFirstLba);
         }
      }
      if (entry == nullptr) {
         Log("Partition:Unable to find any partition entry.\n");
         return PARTITION_RESIZE_NO_TABLE;
      }
      if (memcmp(entry, kBasicDataGuid, 16) != 0) {
         Log("Partition:Skipped; unsupported for partition type.\n");
         return PARTITION_RESIZE_UNSUPPORTED;
      }
      uint64_t lastUsable = Le64(header + kGptLastUsable);
      /* Never shrink a volume under its file system. */
      if (lastUsable < Le64(entry + kEntryLastLba)) {
         Log("Partition:Resize skipped; the partition ends beyond the last usable LBA.\n");
         return PARTITION_RESIZE_UNSUPPORTED;
      }
      newSize = lastUsable - start + 1;
      return PARTITION_RESIZE_DONE;
   }

   bool SaveOrRestore(const PartitionGroup *g)
   {
      if (saved == nullptr) {
         return false;
      }
      size_t bytes = (size_t)g->numSectors * sectorSize;
      if (restore) {
         memcpy(g->bytes, saved, bytes);
      } else {
         memcpy(saved, g->bytes, bytes);
      }
      return true;
   }

   int GptEpilogue()
   {
      const PartitionGroup *primary = PrimaryGroup(list);
      if (!SaveOrRestore(primary)) {
         Log("Partition:Resize skipped; failed to do epilogue.\n");
         return PARTITION_RESIZE_SAVE_FAILED;
      }
      if (!restore) {
         Put64(entry + kEntryLastLba, start + newSize - 1);
      }
      if (dryRun) {
         return PARTITION_RESIZE_DONE;
      }
      if (!BothGroups(list)) {
         Log("Partition:PartitionList does not contain both GPT headers.\n");
      }
      if (!PartitionWriteGptTables(write, writeContext, list, sectorSize)) {
         Log("Partition:Failed writing updated GPT headers during epilogue.\n");
         Log("Partition:Resize skipped; failed to do epilogue.\n");
         return PARTITION_RESIZE_WRITE_FAILED;
      }
      return PARTITION_RESIZE_DONE;
   }

   int MbrEpilogue(const uint8_t *boot)
   {
      const PartitionGroup *group = &list->groups[0];
      uint32_t heads = Le16(boot + kBootHeads);
      uint32_t perTrack = Le16(boot + kBootSectorsPerTrack);
      uint64_t cylinder = (uint64_t)heads * perTrack;
      /* A boot record without a geometry gives no cylinder to end on, and an
       * end at or below the current one would shrink the volume. */
      uint64_t cylinders = cylinder == 0 ? 0 : capacity / cylinder;
      if (!restore && (cylinders == 0 || cylinder * cylinders <= start ||
                       cylinder * cylinders - start < Le32(entry + 12))) {
         Log("Partition:Resize skipped; the boot record's geometry (%u heads, %u sectors) "
             "gives no larger partition.\n",
             heads, perTrack);
         return PARTITION_RESIZE_UNSUPPORTED;
      }
      if (!SaveOrRestore(group)) {
         Log("Partition:Resize skipped; failed to do epilogue.\n");
         return PARTITION_RESIZE_SAVE_FAILED;
      }
      if (restore) {
         newSize = 0;
      } else {
         newSize = cylinder * cylinders - start;
         uint64_t endCylinder = std::min<uint64_t>(cylinders - 1, 1023);
         Put32(entry + 12, (uint32_t)newSize);
         entry[5] = (uint8_t)(heads - 1);
         entry[6] = (uint8_t)((perTrack & 0x3f) | ((endCylinder >> 8) & 0x3) << 6);
         entry[7] = (uint8_t)endCylinder;
      }
      if (dryRun) {
         return PARTITION_RESIZE_DONE;
      }
      if (!write(writeContext, group->firstSector, group->numSectors, group->bytes)) {
         Log("Partition:Failed writing updated MBR during epilogue.\n");
         Log("Partition:Resize skipped; failed to do epilogue.\n");
         return PARTITION_RESIZE_WRITE_FAILED;
      }
      return PARTITION_RESIZE_DONE;
   }

   int Run(uint32_t *slotOut, uint64_t *newSizeBytes)
   {
      int result = Prologue();
      if (result != PARTITION_RESIZE_DONE) {
         Log("Partition:Resize skipped; failed to do prologue.\n");
         return result;
      }
      std::vector<uint8_t> boot(sectorSize);
      if (!read(readContext, start, 1, boot.data())) {
         Log("Partition:Resize skipped; can't read volume boot record at sector %lu.\n",
             (unsigned long)start);
         return PARTITION_RESIZE_WRITE_FAILED;
      }
      if (memcmp(boot.data() + 3, "NTFS", 4) != 0) {
         Log("Partition:Resize skipped because filesystem signature is not NTFS.\n");
         return PARTITION_RESIZE_UNSUPPORTED;
      }
      result = list->tableType == PARTITION_TABLE_GPT ? GptEpilogue() : MbrEpilogue(boot.data());
      if (result != PARTITION_RESIZE_DONE) {
         return result;
      }
      if (slotOut != nullptr) {
         *slotOut = slot;
      }
      if (newSizeBytes != nullptr) {
         *newSizeBytes = newSize * sectorSize;
      }
      return PARTITION_RESIZE_DONE;
   }
};

}  // namespace

extern "C" {

int Partition_ResizeLastPartition(PartitionReadFn read, void *readContext,
                                  PartitionWriteFn write, void *writeContext,
                                  uint32_t sectorSize, uint64_t capacity,
                                  const PartitionGeometry *geometry, bool dryRun, bool restore,
                                  uint8_t *savedTable, uint32_t *slot, uint64_t *newSizeBytes)
{
   if (read == nullptr || write == nullptr || geometry == nullptr || sectorSize < 512) {
      return PARTITION_RESIZE_NO_TABLE;
   }
   Resize r{read,    readContext, write,   writeContext, sectorSize,
            capacity, geometry,   dryRun, restore,      savedTable};
   return r.Run(slot, newSizeBytes);
}

}  // extern "C"
