/*
 * Reading partition tables into a PartitionList.  Everything read from the
 * disk is bounded before use: GPT header and entry sizes, the entry array
 * against its 63-sector buffer, extended chains by depth and by a strictly
 * rising offset (so a looping chain ends), BSD entry counts by the sector.
 */
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "log/log.h"
#include "core/safeAlloc.h"
#include "partition/partition.h"
#include "partition/partitionInt.h"

using namespace partition;

namespace {

// Limits the recursion in Parse. Each level also keeps a 63-sector buffer in the list, so 128
// levels below the MBR mean at most 129 such buffers; the depth still fits the 8-bit depth field.
constexpr uint32_t kMaxDepth = 128;
constexpr uint32_t kBsdMagic = 0x82564557;
// A byte offset into the disklabel sector, where the first entry starts, not a number of entries.
constexpr uint32_t kBsdEntries = 148;

const char kGptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};

/* The EFI System type GUID as stored. */
const uint8_t kEfiSystemGuid[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                    0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};

struct Buffer {
   std::unique_ptr<uint8_t, decltype(&free)> bytes{nullptr, &free};
   explicit Buffer(size_t n) : bytes(static_cast<uint8_t *>(Util_SafeCalloc(1, n)), &free) {}
   uint8_t *get() const { return bytes.get(); }
};

// A null callback counts as a failed read, so the probing functions answer false for it without a
// check of their own.
bool ReadSectors(PartitionReadFn read, void *context, uint64_t first, uint64_t count,
                 void *buffer)
{
   return read != nullptr && read(context, first, count, buffer);
}

// The list takes ownership of bytes and Partition_FreeList frees it. The returned pointer holds
// only until the next AddGroup, since the array may move when it grows; the sector buffers
// themselves stay put, which lets Parse keep reading a record's sector while deeper records add
// groups.
PartitionGroup *AddGroup(PartitionList *list, uint64_t first, uint32_t sectors, uint8_t *bytes)
{
   list->groups = static_cast<PartitionGroup *>(
      Util_SafeRealloc(list->groups, (list->numGroups + 1) * sizeof *list->groups));
   PartitionGroup *g = &list->groups[list->numGroups++];
   g->firstSector = first;
   g->numSectors = sectors;
   g->gptPrimary = false;
   g->bytes = bytes;
   return g;
}

Partition *NewPartition()
{
   return static_cast<Partition *>(Util_SafeCalloc(1, sizeof(Partition)));
}

/* Inserts by start ascending, then size descending (a container before what
 * it holds); equal keys keep reading order. */
void Link(PartitionList *list, Partition *p)
{
   Partition **at = &list->partitions;
   // Stepping past equal keys as well is what keeps reading order. With an extended entry of 1000
   // sectors at 63 already linked, a 500-sector partition at 63 goes after it.
   while (*at != nullptr &&
          ((*at)->startSector < p->startSector ||
           ((*at)->startSector == p->startSector && (*at)->numSectors >= p->numSectors))) {
      at = &(*at)->next;
   }
   p->next = *at;
   *at = p;
}

// Tests the signature alone, with no CRC or size check, so a disk with a damaged header still
// counts as GPT here and ReadGptTable decides whether the copy is usable. guid is written only
// when the signature matches.
bool SectorIsGptHeader(PartitionReadFn read, void *context, uint64_t lba, uint32_t sectorSize,
                       uint8_t guid[16])
{
   Buffer b(sectorSize);
   if (!ReadSectors(read, context, lba, 1, b.get()) ||
       memcmp(b.get(), kGptSignature, sizeof kGptSignature) != 0) {
      return false;
   }
   if (guid != nullptr) {
      memcpy(guid, b.get() + kGptDiskGuid, 16);
   }
   return true;
}

// One entry of the protective type in any of the four slots is enough, so an MBR that mixes it
// with ordinary entries counts as protective too.
bool IsProtective(const uint8_t *sector)
{
   if (!HasMbrSignature(sector)) {
      return false;
   }
   for (uint32_t i = 0; i < 4; i++) {
      if (sector[kMbrEntries + kMbrEntrySize * i + 4] == PARTITION_TYPE_GPT) {
         return true;
      }
   }
   return false;
}

/* One GPT copy into a 63-sector buffer: the primary as sectors 0, 1 and the
 * entries; the backup as the entries followed by its header.  Answers the
 * group's length in sectors, 0 when the copy is not valid. */
uint32_t ReadGptTable(PartitionReadFn read, void *context, uint64_t capacity,
                      uint32_t sectorSize, bool primary, uint8_t *group)
{
   // The backup case needs a known, nonzero capacity; ReadGpt asks for it only when capacity is
   // above 2.
   uint64_t lba = primary ? 1 : capacity - 1;
   Buffer single(sectorSize);
   // The backup header belongs after its entries, at a place that depends on the entry count it
   // holds itself, so it is read into a separate sector first and copied into the group later.
   uint8_t *header = primary ? group + sectorSize : single.get();
   bool ok = primary ? ReadSectors(read, context, 0, 2, group)
                     : ReadSectors(read, context, lba, 1, header);
   uint32_t length = 0;
   // This has to pass before the count and size are used: it bounds both, so the products below
   // cannot overflow and each entry is long enough for the fields ReadGpt takes from it.
   if (ok && CheckGptHeader(header, sectorSize, lba)) {
      uint32_t count = Le32(header + kGptEntryCount);
      uint32_t size = Le32(header + kGptEntrySize);
      // This is a log message only; a smaller array is still accepted.
      if ((uint64_t)count * size < 16384) {
         Log("Partition:GPT entry array size (%u*%u) is less than minimum EFI size (%u)\n",
             count, size, 16384u);
      }
      uint64_t sectors = EntrySectors(header, sectorSize);
      // The primary shares its buffer with sector 0 and the header, leaving 61 sectors for
      // entries; the backup gives up one for its header, leaving 62. With 512-byte sectors, 128
      // entries of 128 bytes take 32 sectors, so the lengths come out as 34 and 33.
      uint64_t room = PARTITION_GROUP_SECTORS - (primary ? 2 : 1);
      uint8_t *entries = primary ? group + 2 * sectorSize : group;
      if (sectors > room) {
         Log("Partition:Insufficient memory to read the gpt partition table\n");
      } else if (!ReadSectors(read, context, Le64(header + kGptEntryLba), sectors, entries)) {
         Log("Partition:Failed to read gpt partition table\n");
      } else {
         // The CRC covers exactly count * size bytes, not the unused tail of the last sector read.
         uint32_t crc = Partition_Crc32(entries, (size_t)count * size);
         if (crc != Le32(header + kGptEntryCrc)) {
            Log("Partition:partition entry crc invalid. origCrc=0x%x calculated=0x%x\n",
                Le32(header + kGptEntryCrc), crc);
         } else if (primary) {
            length = (uint32_t)(2 + sectors);
         } else {
            memcpy(group + sectors * sectorSize, header, sectorSize);
            length = (uint32_t)(sectors + 1);
         }
      }
   }
   if (length == 0) {
      Log("Partition:%s GPT partition table corrupt or unreadable\n",
          primary ? "Primary" : "Secondary");
   }
   return length;
}

// Tries both copies and keeps each valid one as a group, the primary first; one valid copy is
// enough. A buffer passes to the list when its copy is valid and is freed here otherwise.
bool ReadGpt(PartitionReadFn read, void *context, uint64_t capacity, uint32_t sectorSize,
             PartitionList *list)
{
   size_t bytes = (size_t)PARTITION_GROUP_SECTORS * sectorSize;
   uint8_t *primary = static_cast<uint8_t *>(Util_SafeCalloc(1, bytes));
   uint32_t primaryLength = ReadGptTable(read, context, capacity, sectorSize, true, primary);
   if (primaryLength != 0) {
      AddGroup(list, 0, primaryLength, primary)->gptPrimary = true;
   } else {
      free(primary);
   }
   uint32_t backupLength = 0;
   // An unknown capacity of 0 also ends up here, and then the primary alone counts.
   if (capacity > 2) {
      uint8_t *backup = static_cast<uint8_t *>(Util_SafeCalloc(1, bytes));
      backupLength = ReadGptTable(read, context, capacity, sectorSize, false, backup);
      // Keeps the subtraction for the group's first sector from wrapping below zero on a very
      // small disk.
      if (backupLength != 0 && backupLength <= capacity) {
         AddGroup(list, capacity - backupLength, backupLength, backup);
      } else {
         backupLength = 0;
         free(backup);
      }
   }
   if (primaryLength == 0 && backupLength == 0) {
      Log("Partition:Both Primary and Secondary GPT tables are corrupt\n");
      return false;
   }
   // The entries come from the last group added: the backup if it was valid, otherwise the
   // primary. The header sits in sector 1 of a primary group and in the last sector of a backup
   // group.
   const PartitionGroup *g = &list->groups[list->numGroups - 1];
   const uint8_t *header = g->gptPrimary ? g->bytes + sectorSize
                                         : g->bytes + (g->numSectors - 1) * (size_t)sectorSize;
   const uint8_t *entries = g->gptPrimary ? g->bytes + 2 * sectorSize : g->bytes;
   uint32_t count = Le32(header + kGptEntryCount);
   uint32_t size = Le32(header + kGptEntrySize);
   for (uint32_t i = 0; i < count; i++) {
      const uint8_t *e = entries + (size_t)i * size;
      // A zero type GUID marks an unused entry. It is skipped but still uses up its index, so with
      // entries 0 and 2 in use the partition numbers are 1 and 3.
      if (IsZero(e, 16)) {
         continue;
      }
      uint64_t first = Le64(e + kEntryFirstLba);
      uint64_t last = Le64(e + kEntryLastLba);
      // The last LBA is inclusive, so this check must come before the size is computed, or the
      // subtraction would wrap. First 2048 and last 4095 give 2048 sectors.
      if (last < first) {
         Log("Partition: Ignoring GPT partition with invalid ending LBA.\n");
         continue;
      }
      Partition *p = NewPartition();
      p->number = i + 1;
      p->active = memcmp(e, kEfiSystemGuid, 16) == 0;
      p->scheme = PARTITION_SCHEME_GPT;
      p->typeId = PARTITION_TYPE_GPT;
      p->startSector = first;
      p->numSectors = last - first + 1;
      p->slot = (uint8_t)i;
      // One copy of 32 bytes takes the type GUID and the unique GUID together, as they are
      // adjacent both on disk and in raw.
      memcpy(p->raw + PARTITION_GPT_RAW_TYPE, e, 32);
      memcpy(p->raw + PARTITION_GPT_RAW_ATTRIBUTES, e + kEntryAttributes, 8);
      memcpy(p->raw + PARTITION_GPT_RAW_NAME, e + kEntryName, PARTITION_GPT_NAME_SIZE);
      Link(list, p);
   }
   list->tableType = PARTITION_TABLE_GPT;
   return true;
}

// Carries the state shared by one recursive walk over the MBR, its extended chain and its BSD
// slices. It borrows the list and adds partitions and groups to it as it goes, so a failed walk
// leaves a partly filled list for the caller to free.
struct MbrReader {
   PartitionReadFn read;
   void *context;
   uint64_t capacity;
   uint32_t sectorSize;
   PartitionList *list;
   // Shared by chain entries and BSD partitions, so numbers follow the order of the walk. If the
   // first extended record holds a logical partition and then a link, they get 5 and 6, and the
   // logical partition in the next record gets 7.
   uint32_t counter = 5;

   // The partition belongs to the list as soon as it is linked; the returned pointer lets the
   // caller fill in active, which BSD partitions leave unset.
   Partition *Record(uint32_t number, uint32_t scheme, uint32_t type, uint64_t start,
                     uint64_t size, uint32_t depth, uint32_t slot, bool container)
   {
      Partition *p = NewPartition();
      p->number = number;
      p->container = container;
      p->scheme = scheme;
      p->typeId = type;
      p->startSector = start;
      p->numSectors = size;
      p->depth = (uint8_t)depth;
      p->slot = (uint8_t)slot;
      p->raw[0] = (uint8_t)type;
      Link(list, p);
      return p;
   }

   /* A record's group: 63 sectors, fewer where the disk ends sooner (a known
    * capacity, or a read of 63 failing where one sector reads). */
   uint8_t *ReadGroup(uint64_t at)
   {
      uint64_t sectors = PARTITION_GROUP_SECTORS;
      // With a capacity of 1000, a record at 980 is read as 20 sectors. A position at or past the
      // capacity is not shortened, and the outcome is left to the callback.
      if (capacity != 0 && at < capacity && capacity - at < sectors) {
         sectors = capacity - at;
      }
      // The buffer has the full 63 sectors however few are read, as PartitionGroup promises for
      // bytes.
      uint8_t *bytes =
         static_cast<uint8_t *>(Util_SafeCalloc(PARTITION_GROUP_SECTORS, sectorSize));
      if (!ReadSectors(read, context, at, sectors, bytes)) {
         sectors = 1;
         if (!ReadSectors(read, context, at, 1, bytes)) {
            free(bytes);
            return nullptr;
         }
      }
      // The group joins the list before Parse checks the signature, so a rejected record needs no
      // cleanup of its own, and the caller must not free the returned pointer.
      AddGroup(list, at, (uint32_t)sectors, bytes);
      return bytes;
   }

   // Reads the label in the sector after the slice's first and records its partitions. A label
   // that cannot be read or fails its checks makes the whole MBR parse fail, while a single bad
   // entry is just skipped.
   bool BsdSlice(uint64_t sliceStart)
   {
      Buffer b(sectorSize);
      if (!ReadSectors(read, context, sliceStart + 1, 1, b.get()) ||
          Le32(b.get()) != kBsdMagic || Le32(b.get() + 132) != kBsdMagic) {
         Log("Partition:Invalid slice magic number.\n");
         return false;
      }
      uint32_t count = Le16(b.get() + 138);
      // Keeps every entry inside the one sector read. With 512 bytes, 22 entries end at byte 500
      // and pass, while 23 would need 516. The count has 16 bits, so the product cannot overflow.
      if (kBsdEntries + 16 * count > sectorSize) {
         Log("Partition: Too many BSD partitions (%u)\n", count);
         return false;
      }
      for (uint32_t i = 0; i < count; i++) {
         const uint8_t *e = b.get() + kBsdEntries + 16 * i;
         uint8_t fsType = e[12];
         if (fsType == 0) {
            continue;
         }
         uint32_t size = Le32(e);
         uint32_t offset = Le32(e + 4);
         // Offsets are taken as counted from the start of the disk, not of the slice, so one below
         // sliceStart lies outside it, and the value is recorded below without adding sliceStart.
         if (offset < sliceStart) {
            Log("Partition: Ignoring BSD partition with invalid offset.\n");
            continue;
         }
         if (size == 0) {
            Log("Partition: Ignoring BSD partition with size 0.\n");
            continue;
         }
         Record(counter++, PARTITION_SCHEME_BSD, fsType, offset, size, 0, i, false);
      }
      return true;
   }

   /* The record at base + offset, depth levels down the extended chain. */
   bool Parse(uint64_t base, uint64_t offset, uint32_t depth)
   {
      // base is the start of the outermost extended partition, 0 for the MBR, and offset is this
      // record's distance from it. Links count from base, logical partitions from their own
      // record. With an extended partition at 10000, a link of 5000 leads to the record at 15000,
      // and a logical start of 63 there means sector 15063.
      const uint8_t *sector = ReadGroup(base + offset);
      if (sector == nullptr || !HasMbrSignature(sector)) {
         Log("Partition:Invalid sector magic number.\n");
         return false;
      }
      bool mbr = depth == 0;
      bool sawExtended = false;
      bool sawLogical = false;
      for (uint32_t slot = 0; slot < 4; slot++) {
         const uint8_t *e = sector + kMbrEntries + kMbrEntrySize * slot;
         uint8_t type = e[4];
         uint64_t start = Le32(e + 8);
         uint64_t size = Le32(e + 12);
         if (type == 0) {
            continue;
         }
         if (start == 0) {
            Log("Partition: Ignoring partition with starting sector 0.\n");
            continue;
         }
         if (size == 0) {
            Log("Partition: Ignoring partition with size 0.\n");
            continue;
         }
         if (type == 0x05 || type == 0x0f || type == 0x85) {
            // A second link in the same record is ignored rather than failing the parse, so each
            // record leads to at most one further record.
            if (sawExtended) {
               Log("Partition:Partition table has a bad format.  "
                   "Ignoring additional extended partition.\n");
               continue;
            }
            // Each link must lie beyond the current record, so the chain cannot loop: from offset
            // 5000, a link to 5000 or 3000 is ignored. In the MBR the offset is 0 and any nonzero
            // start passes.
            if (start <= offset) {
               Log("Partition: Ignoring extended partition with invalid starting sector.\n");
               continue;
            }
            // A record at depth 128 is still read and its logical partition kept; just its further
            // link is dropped.
            if (depth + 1 > kMaxDepth) {
               Log("Partition: Too many partitions. Ignoring additional extended partition.\n");
               continue;
            }
            sawExtended = true;
            if (mbr) {
               // The extended entry gets the depth of the record it points to, so the one in the
               // MBR has depth 1. active takes the raw boot indicator byte, not a 0 or 1.
               Record(slot + 1, PARTITION_SCHEME_BIOS, type, start, size, depth + 1, slot, true)
                  ->active = e[0];
               // The new base is this partition's start, and the first record lies at offset 0
               // from it. A record that fails anywhere down the chain fails the whole parse,
               // including the MBR partitions already recorded.
               if (!Parse(start, 0, depth + 1)) {
                  return false;
               }
            } else {
               Record(counter++, PARTITION_SCHEME_BIOS, type, base + start, size, depth + 1,
                      slot, true)
                  ->active = e[0];
               // base stays the same along the chain and only the offset changes, because links
               // are not relative to the record that holds them.
               if (!Parse(base, start, depth + 1)) {
                  return false;
               }
            }
            continue;
         }
         if (type == 0xa5 || type == 0xa6 || type == 0xa9 || type == 0xb7) {
            if (!mbr) {
               Log("Partition: Invalid entry (BSD slice in non-MBR desc. sector)\n");
               continue;
            }
            // The slice is recorded as a container under its slot number; the partitions inside it
            // take numbers from counter.
            Record(slot + 1, PARTITION_SCHEME_BIOS, type, start, size, depth, slot, true)
               ->active = e[0];
            if (!BsdSlice(start)) {
               return false;
            }
            continue;
         }
         if (mbr) {
            Record(slot + 1, PARTITION_SCHEME_BIOS, type, start, size, depth, slot, false)
               ->active = e[0];
            continue;
         }
         // An extended record may describe one logical partition. Unlike a second link, a second
         // logical entry makes the table invalid.
         if (sawLogical) {
            Log("Partition: Bad table format(multiple entries in non-MBR desc. sector)\n");
            return false;
         }
         sawLogical = true;
         Record(counter++, PARTITION_SCHEME_BIOS, type, base + offset + start, size, depth,
                slot, false)
            ->active = e[0];
      }
      return true;
   }
};

// tableType is set explicitly because PARTITION_TABLE_MBR is 0, so a zeroed list would otherwise
// claim to hold an MBR.
PartitionList *NewList(uint32_t sectorSize)
{
   PartitionList *list = static_cast<PartitionList *>(Util_SafeCalloc(1, sizeof *list));
   list->sectorSize = sectorSize;
   list->tableType = PARTITION_TABLE_NONE;
   return list;
}

bool ReadSector0(PartitionReadFn read, void *context, Buffer *b)
{
   return ReadSectors(read, context, 0, 1, b->get());
}

}  // namespace

namespace partition {

// The CRC is defined with its own field as zero, so it is computed on a copy and the caller's
// header stays unchanged. The length comes from the header itself: the caller must know that it
// covers the CRC field and fits the buffer.
uint32_t GptHeaderCrc(const uint8_t *header)
{
   uint32_t size = Le32(header + kGptHeaderSize);
   std::vector<uint8_t> copy(header, header + size);
   Put32(copy.data() + kGptHeaderCrc, 0);
   return Partition_Crc32(copy.data(), size);
}

// Call this after every other change to the header, including the entry array CRC, since all of
// those bytes are covered. The old CRC value does not affect the result.
void SetGptHeaderCrc(uint8_t *header)
{
   Put32(header + kGptHeaderCrc, GptHeaderCrc(header));
}

// Checks the header alone; the entry array's CRC is left to the code that reads the array.
bool CheckGptHeader(const uint8_t *header, uint32_t sectorSize, uint64_t myLba)
{
   if (memcmp(header, kGptSignature, sizeof kGptSignature) != 0) {
      return false;
   }
   // The size must be bounded before GptHeaderCrc, which copies that many bytes from the
   // one-sector header.
   uint32_t size = Le32(header + kGptHeaderSize);
   if (size < kGptMinHeaderSize || size > sectorSize) {
      Log("Partition:invalid GPT header size (%u)\n", size);
      return false;
   }
   uint32_t crc = GptHeaderCrc(header);
   if (crc != Le32(header + kGptHeaderCrc)) {
      Log("Partition:gpt header crc invalid origCrc=0x%x calculatedCrc=0x%x\n",
          Le32(header + kGptHeaderCrc), crc);
      return false;
   }
   // A header must name the sector it was read from. A primary header copied to the last sector
   // still says 1 and is refused there.
   if (Le64(header + kGptMyLba) != myLba) {
      Log("Partition:invalid myLba 0x%lx in gpt hdr\n", (unsigned long)Le64(header + kGptMyLba));
      return false;
   }
   uint32_t count = Le32(header + kGptEntryCount);
   if (count < 1 || count > 65536) {
      Log("Partition: invalid number of GPT partition entries (%u)\n", count);
      return false;
   }
   uint32_t entrySize = Le32(header + kGptEntrySize);
   // 128 bytes is just enough for the name field, which starts at 56 and is 72 long. With both
   // upper limits, the array size is at most 65536 * 4096 = 268435456 bytes, which fits 32 bits.
   if (entrySize < 128 || entrySize > 4096) {
      Log("Partition:invalid GPT partition entry size (%u)\n", entrySize);
      return false;
   }
   return true;
}

const PartitionGroup *PrimaryGroup(const PartitionList *list)
{
   for (uint32_t i = 0; i < list->numGroups; i++) {
      if (list->groups[i].gptPrimary) {
         return &list->groups[i];
      }
   }
   return nullptr;
}

// Takes the first group not marked primary, so the answer has meaning for GPT lists only: in an
// MBR list the MBR's own group would match.
const PartitionGroup *BackupGroup(const PartitionList *list)
{
   for (uint32_t i = 0; i < list->numGroups; i++) {
      if (!list->groups[i].gptPrimary) {
         return &list->groups[i];
      }
   }
   return nullptr;
}

}  // namespace partition

extern "C" {

uint32_t Partition_Crc32(const void *data, size_t length)
{
   uLong crc = crc32(0L, Z_NULL, 0);
   const Bytef *p = static_cast<const Bytef *>(data);
   while (length > 0) {
      // zlib takes the length as uInt, which can be narrower than size_t, so long input goes in
      // pieces of at most 1 GiB with the CRC carried on. Empty input gives zlib's starting value,
      // 0.
      uInt chunk = length > (1u << 30) ? (1u << 30) : (uInt)length;
      crc = crc32(crc, p, chunk);
      p += chunk;
      length -= chunk;
   }
   return (uint32_t)crc;
}

bool Partition_IsProtectiveMbr(PartitionReadFn read, void *context, uint32_t sectorSize)
{
   // The boot signature lies in bytes 510 and 511, so smaller sectors cannot hold an MBR.
   if (sectorSize < 512) {
      return false;
   }
   Buffer b(sectorSize);
   return ReadSector0(read, context, &b) && IsProtective(b.get());
}

// Accepts a header signature in sector 1 or, with a known capacity, in the last sector, and
// requires a protective MBR as well. diskGuid, if given, comes from the header that matched and
// may already be filled when the MBR check makes the answer false.
bool Partition_IsGpt(PartitionReadFn read, void *context, uint64_t capacity,
                     uint32_t sectorSize, uint8_t diskGuid[16])
{
   if (sectorSize < 512) {
      return false;
   }
   if (!SectorIsGptHeader(read, context, 1, sectorSize, diskGuid) &&
       (capacity < 2 || !SectorIsGptHeader(read, context, capacity - 1, sectorSize, diskGuid))) {
      return false;
   }
   if (!Partition_IsProtectiveMbr(read, context, sectorSize)) {
      Log("Partition:Warning: Disk has a valid GPT signature but the Protective MBR is not "
          "valid\n");
      return false;
   }
   return true;
}

// Looks at sector 1 alone: neither the backup header nor the protective MBR is consulted.
bool Partition_GetDiskGuid(PartitionReadFn read, void *context, uint32_t sectorSize,
                           uint8_t diskGuid[16])
{
   return sectorSize >= 512 && SectorIsGptHeader(read, context, 1, sectorSize, diskGuid);
}

bool Partition_IsMbr(PartitionReadFn read, void *context, uint32_t sectorSize,
                     bool acceptProtective)
{
   if (sectorSize < 512) {
      return false;
   }
   Buffer b(sectorSize);
   if (!ReadSector0(read, context, &b) || !HasMbrSignature(b.get())) {
      return false;
   }
   return acceptProtective || !IsProtective(b.get());
}

uint32_t Partition_GetTableType(PartitionReadFn read, void *context, uint64_t capacity,
                                uint32_t sectorSize, bool ignoreGpt)
{
   if (sectorSize == 0) {
      Log("Partition:Invalid sector size (0)\n");
      return PARTITION_TABLE_NONE;
   }
   if (!ignoreGpt && Partition_IsGpt(read, context, capacity, sectorSize, nullptr)) {
      return PARTITION_TABLE_GPT;
   }
   // ignoreGpt doubles as acceptProtective: when GPT is ignored, a protective MBR is reported as a
   // plain MBR. Otherwise a protective MBR without a GPT signature gives PARTITION_TABLE_NONE.
   if (Partition_IsMbr(read, context, sectorSize, ignoreGpt)) {
      return PARTITION_TABLE_MBR;
   }
   return PARTITION_TABLE_NONE;
}

bool Partition_GetMbrSignature(PartitionReadFn read, void *context, uint32_t sectorSize,
                               uint32_t *signature)
{
   if (sectorSize == 0) {
      Log("Partition:Invalid sector size (0)\n");
      return false;
   }
   if (sectorSize < 512 || signature == nullptr) {
      return false;
   }
   Buffer b(sectorSize);
   if (!ReadSector0(read, context, &b) || !HasMbrSignature(b.get())) {
      Log("Partition:Invalid sector magic number.\n");
      return false;
   }
   *signature = Le32(b.get() + 440);
   return true;
}

// The caller owns the returned list and releases it with Partition_FreeList; NULL covers bad
// arguments, failed reads and the absence of a usable table alike.
PartitionList *Partition_ReadList(PartitionReadFn read, void *context, uint64_t capacity,
                                  uint32_t sectorSize, bool ignoreGpt)
{
   if (sectorSize == 0) {
      Log("Partition:Invalid sector size (0)\n");
      return nullptr;
   }
   if (sectorSize < 512 || read == nullptr) {
      return nullptr;
   }
   PartitionList *list = NewList(sectorSize);
   // Once the disk is taken for GPT there is no fallback: if both copies turn out invalid, the
   // result is NULL and the MBR is not tried.
   if (!ignoreGpt && Partition_IsGpt(read, context, capacity, sectorSize, nullptr)) {
      if (ReadGpt(read, context, capacity, sectorSize, list)) {
         return list;
      }
   } else if (Partition_IsMbr(read, context, sectorSize, ignoreGpt)) {
      // The initializer leaves out counter, which keeps its default of 5.
      MbrReader reader{read, context, capacity, sectorSize, list};
      if (reader.Parse(0, 0, 0)) {
         list->tableType = PARTITION_TABLE_MBR;
         return list;
      }
   }
   Partition_FreeList(list);
   return nullptr;
}

PartitionList *Partition_GetList(PartitionReadFn read, void *context, uint64_t capacity,
                                 uint32_t sectorSize)
{
   return Partition_ReadList(read, context, capacity, sectorSize, false);
}

PartitionList *Partition_ReadMbrList(PartitionReadFn read, void *context, uint64_t capacity,
                                     uint32_t sectorSize)
{
   return Partition_ReadList(read, context, capacity, sectorSize, true);
}

// Also handles lists left partly built by a failed read. Any Partition or group pointer taken from
// the list is invalid afterwards.
void Partition_FreeList(PartitionList *list)
{
   if (list == nullptr) {
      return;
   }
   while (list->partitions != nullptr) {
      Partition *next = list->partitions->next;
      free(list->partitions);
      list->partitions = next;
   }
   for (uint32_t i = 0; i < list->numGroups; i++) {
      free(list->groups[i].bytes);
   }
   free(list->groups);
   free(list);
}

bool Partition_IsExtended(const Partition *partition)
{
   // The mask makes 0x05 and 0x85 compare equal, so this matches the same three types Parse
   // follows as links. The scheme test matters because a BSD file-system type could have the same
   // value.
   return partition != nullptr && partition->scheme == PARTITION_SCHEME_BIOS &&
          ((partition->typeId & 0x7f) == 5 || partition->typeId == 0x0f);
}

bool Partition_GetGptTypeGuid(const Partition *partition, uint8_t guid[16])
{
   if (partition == nullptr || partition->scheme != PARTITION_SCHEME_GPT) {
      return false;
   }
   memcpy(guid, partition->raw + PARTITION_GPT_RAW_TYPE, 16);
   return true;
}

}  // extern "C"

namespace {

/* The older table form reads through an offset. */
struct Shifted {
   PartitionReadFn read;
   void *context;
   uint64_t first;
   static bool Read(void *c, uint64_t first, uint64_t count, void *buffer)
   {
      const Shifted *s = static_cast<const Shifted *>(c);
      // If adding the shift wraps around 64 bits, the sum is smaller than first and the read fails
      // instead of reaching a wrong sector.
      return first + s->first >= first && s->read(s->context, first + s->first, count, buffer);
   }
};

}  // namespace

extern "C" {

PartitionTable *Partition_ReadTable(PartitionReadFn read, void *context, uint64_t firstSector,
                                    uint32_t sectorSize)
{
   if (sectorSize == 0) {
      Log("Partition:Invalid sector size (0)\n");
      return nullptr;
   }
   if (read == nullptr) {
      return nullptr;
   }
   // A local is enough here, as the callback and its context are used during the read and not
   // stored in the list.
   Shifted shifted{read, context, firstSector};
   // Capacity 0 means neither the backup GPT nor the end of the disk is known, so a record near
   // the end relies on ReadGroup's one-sector retry.
   PartitionList *list = Partition_GetList(Shifted::Read, &shifted, 0, sectorSize);
   if (list == nullptr) {
      return nullptr;
   }
   PartitionTable *table = static_cast<PartitionTable *>(Util_SafeCalloc(1, sizeof *table));
   table->list = list;
   table->sectorSize = sectorSize;
   // Appending through the tail keeps the list's order by start sector.
   PartitionEntry **tail = &table->partitions;
   for (const Partition *p = list->partitions; p != nullptr; p = p->next) {
      if (p->container) {
         continue;
      }
      PartitionEntry *e = static_cast<PartitionEntry *>(Util_SafeCalloc(1, sizeof *e));
      e->type = (uint8_t)p->typeId;
      // The list counts sectors from the shifted sector 0, so the shift is added back: with
      // firstSector 1000, a partition at 63 becomes 1063.
      e->startSector = firstSector + p->startSector;
      e->numSectors = p->numSectors;
      *tail = e;
      tail = &e->next;
   }
   return table;
}

// The table owns the underlying list, so both go together and the list must not be freed
// separately.
void Partition_FreeTable(PartitionTable *table)
{
   if (table == nullptr) {
      return;
   }
   while (table->partitions != nullptr) {
      PartitionEntry *next = table->partitions->next;
      free(table->partitions);
      table->partitions = next;
   }
   Partition_FreeList(table->list);
   free(table);
}

}  // extern "C"
