/*
 * NTFS free-space detection.  Every offset, length and count read from the
 * volume is checked against the buffer or volume it points into before use;
 * a volume that does not fit keeps no bitmap and counts as fully used.
 */
#include "disklib/fsutil/fsUtil.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "partition/partition.h"
#include "unicode/unicodeBase.h"
#include "unicode/unicodeOperations.h"
#include "core/scopeGuard.h"

namespace {

const uint64_t kMaxClusters = 1ull << 32;          // the format's own limit
// The volume bitmap is the largest read this has to allow: at the limit of 2^32 clusters it takes
// 2^29 bytes, 512 MiB, which fits under this 1 GiB cap.
const uint64_t kMaxReadBytes = 1ull << 30;         // one attribute's data
const uint64_t kMaxAttrListBytes = 256 * 1024;

// Assembling the value byte by byte gives the same result on either host byte order and lets p sit
// at an odd address, as fields in run lists and attribute records may.
uint16_t LE16(const uint8_t *p)
{
   return (uint16_t)(p[0] | p[1] << 8);
}

uint32_t LE32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t LE64(const uint8_t *p)
{
   return (uint64_t)LE32(p) | (uint64_t)LE32(p + 4) << 32;
}

void PutLE16(uint8_t *p, uint16_t v)
{
   p[0] = (uint8_t)v;
   p[1] = (uint8_t)(v >> 8);
}

// bootOffset counts from the start of the boot sector, while bootParams holds just the slice
// beginning at FSUTIL_BOOT_PARAMS_OFFSET. The offset must fall inside that slice; nothing here
// checks it.
const uint8_t *Boot(const FsUtilPartition *p, uint32_t bootOffset)
{
   return p->bootParams + (bootOffset - FSUTIL_BOOT_PARAMS_OFFSET);
}

bool IsPowerOfTwo(uint64_t v)
{
   return v != 0 && (v & (v - 1)) == 0;
}

/* The geometry every read is bounded by. */
struct Volume {
   uint64_t spc = 0;
   uint64_t clusterBytes = 0;
   uint64_t totalSectors = 0;
   uint64_t totalClusters = 0;
};

// Fills v from the saved boot parameters and reports whether the figures can be used as divisors
// and bounds. A partition whose boot sector was not copied still has zeroed parameters from its
// allocation, so it fails here on zero sectors per cluster.
bool GetVolume(const FsUtilPartition *p, Volume *v)
{
   v->spc = FsUtilSectorsPerCluster(p);
   v->clusterBytes = v->spc * FSUTIL_SECTOR_SIZE;
   v->totalSectors = FsUtilTotalSectors(p);
   // Division rounds down, so a trailing partial cluster is not counted: 1003 sectors at 8 per
   // cluster give 125 clusters, and sectors 1000 to 1002 belong to none. ClusterInUse then reports
   // them as used.
   v->totalClusters = v->spc != 0 ? v->totalSectors / v->spc : 0;
   return IsPowerOfTwo(v->spc) && v->spc <= 128 && v->totalClusters != 0 &&
          v->totalClusters <= kMaxClusters;
}

FsUtilDataRuns *NewRuns()
{
   return static_cast<FsUtilDataRuns *>(Util_SafeCalloc(1, sizeof(FsUtilDataRuns)));
}

// Appends at the tail and keeps totalClusters equal to the sum of the run lengths. RunsFit and the
// buffer sizes depend on that sum, so a run linked in by other means would break them. Runs are
// neither sorted nor merged.
void AppendRun(FsUtilDataRuns *runs, int64_t vcn, int64_t lcn, uint32_t length)
{
   FsUtilDataRun *r = static_cast<FsUtilDataRun *>(Util_SafeCalloc(1, sizeof *r));
   r->vcn = vcn;
   r->lcn = lcn;
   r->length = length;
   if (runs->last != nullptr) {
      runs->last->next = r;
   } else {
      runs->first = r;
   }
   runs->last = r;
   runs->totalClusters += length;
}

/* Runs inside the volume, their clusters at VCNs within the total. */
bool RunsFit(const FsUtilDataRuns *runs, const Volume &v)
{
   // A list longer than the volume must repeat clusters, so it is refused before the runs are
   // walked.
   if (runs->totalClusters > v.totalClusters) {
      return false;
   }
   for (const FsUtilDataRun *r = runs->first; r != nullptr; r = r->next) {
      // The length is compared with what remains after lcn instead of adding the two, so the test
      // cannot wrap. The VCN bound is relative to the first run, because a list may start at a VCN
      // other than zero; the end of a run may not pass the first VCN plus the total.
      if (r->lcn < 0 || (uint64_t)r->lcn > v.totalClusters ||
          r->length > v.totalClusters - (uint64_t)r->lcn || r->vcn < 0 ||
          (uint64_t)r->vcn + r->length > runs->totalClusters + (uint64_t)runs->first->vcn) {
         return false;
      }
   }
   return true;
}

/* An attribute of the type inside a record of size bytes, with its length. */
const uint8_t *FindAttribute(const uint8_t *record, uint32_t size, uint32_t type,
                             uint32_t *length)
{
   // The offset of the first attribute is the 16-bit field at 0x14, so a shorter record cannot
   // even be entered.
   if (size < 0x18) {
      return nullptr;
   }
   uint64_t off = LE16(record + 0x14);
   while (off + 8 <= size) {
      uint32_t t = LE32(record + off);
      uint32_t len = LE32(record + off + 4);
      // The type 0xFFFFFFFF ends the attribute list. A zero length would keep the loop on the same
      // spot, and the 0x10 minimum lets callers read the resident flag at byte 8 without a check
      // of their own.
      if (t == 0xFFFFFFFFu || len == 0 || len < 0x10 || len > size - off) {
         break;
      }
      // The first match wins, whatever its name. Further attributes of the same type in this
      // record stay unseen, which FsUtilGetDataRunsForAttribute allows for when it skips repeated
      // records.
      if (t == type) {
         *length = len;
         return record + off;
      }
      off += len;
   }
   return nullptr;
}

/* The value of a resident attribute, when it lies inside the attribute. */
const uint8_t *ResidentValue(const uint8_t *attr, uint32_t attrLength, uint32_t *valueLength)
{
   // Byte 8 is the non-resident flag. When it is set, the fields at 0x10 and 0x14 mean something
   // else and must not be read as a value length and offset.
   if (attrLength < 0x18 || attr[8] != 0) {
      return nullptr;
   }
   uint32_t len = LE32(attr + 0x10);
   uint32_t off = LE16(attr + 0x14);
   if (off > attrLength || len > attrLength - off) {
      return nullptr;
   }
   *valueLength = len;
   return attr + off;
}

// Turns the packed run list of a non-resident attribute into a linked list that the caller frees.
// Null means a resident attribute or a malformed list. A list whose first header is zero comes
// back non-null with no runs, so callers test first as well. Whether the runs lie inside the
// volume is left to RunsFit.
FsUtilDataRuns *DecodeRuns(const uint8_t *attr, uint32_t attrLength)
{
   static const char fn[] = "FsUtilGetDataRuns";
   if (attrLength < 0x40 || attr[8] == 0) {
      return nullptr;
   }
   int64_t vcn = (int64_t)LE64(attr + 0x10);
   if (vcn < 0) {
      Log("%s: Negative start VCN found.\n", fn);
      return nullptr;
   }
   FsUtilDataRuns *runs = NewRuns();
   // Cluster positions are stored as signed differences from the previous run, starting from zero.
   // Bytes 21 08 00 01 give 8 clusters at 256; a following 11 04 F0 gives 4 clusters at 256 - 16 =
   // 240, with its VCN 8 after the first.
   int64_t lcn = 0;
   uint32_t pos = LE16(attr + 0x20);
   while (pos < attrLength) {
      uint8_t header = attr[pos];
      if (header == 0) {
         break;
      }
      // The low half of the header is the size of the length field and the high half the size of
      // the position field: 0x21 means one length byte followed by two position bytes.
      uint32_t lenBytes = header & 0x0F;
      uint32_t lcnBytes = header >> 4;
      if (lenBytes < 1 || lenBytes > 8) {
         Log("%s: lenBytes = %u\n", fn, lenBytes);
         FsUtilFreeDataRuns(runs);
         return nullptr;
      }
      // A run with no position bytes describes a hole with no clusters on disk. It has no place in
      // these lists, so the whole attribute is refused.
      if (lcnBytes < 1 || lcnBytes > 8) {
         Log("%s: lcnBytes = %u\n", fn, lcnBytes);
         FsUtilFreeDataRuns(runs);
         return nullptr;
      }
      // This must come before the fields are read, since the header alone can announce up to 16
      // more bytes than the attribute has left.
      if (1 + lenBytes + lcnBytes > attrLength - pos) {
         FsUtilFreeDataRuns(runs);
         return nullptr;
      }
      uint64_t length = 0;
      for (uint32_t i = lenBytes; i > 0; i--) {
         length = length << 8 | attr[pos + i];
      }
      int64_t delta = FsUtilReadSignedLittleEndian(attr + pos + 1 + lenBytes, lcnBytes);
      int64_t nextVcn = 0;
      // The length has to fit the 32-bit field of a run, and a zero length would add a run that
      // covers nothing. The additions are checked because the position and VCN are built up from
      // values on the volume and signed overflow is undefined.
      if (length == 0 || length > UINT32_MAX || __builtin_add_overflow(lcn, delta, &lcn) ||
          __builtin_add_overflow(vcn, (int64_t)length, &nextVcn)) {
         FsUtilFreeDataRuns(runs);
         return nullptr;
      }
      AppendRun(runs, vcn, lcn, (uint32_t)length);
      vcn = nextVcn;
      pos += 1 + lenBytes + lcnBytes;
   }
   return runs;
}

// Converts a cluster range to sectors on the disk, adding the partition's start. The range test
// subtracts instead of adding, so a huge count cannot wrap past it, and a range outside the volume
// fails without calling read.
bool ReadClusters(FsUtilReadFn read, void *context, const FsUtilPartition *p, const Volume &v,
                  uint64_t lcn, uint64_t count, uint8_t *buffer)
{
   return lcn <= v.totalClusters && count <= v.totalClusters - lcn &&
          read(context, p->startSector + lcn * v.spc, count * v.spc, buffer);
}

/* Applies an update sequence to size bytes that start offset bytes into their data. */
bool ApplyFixup(uint32_t arrayOffset, uint32_t count, uint64_t offset, uint32_t size,
                uint8_t *buffer)
{
   static const char fn[] = "FsUtilApplyReadFixup";
   // Sector ends are found from the position within the data, not within the buffer. A 256-byte
   // record with an odd number begins 256 bytes into a sector, so its sector end is at byte 254;
   // one with an even number holds no sector end and is accepted unchanged just below.
   uint32_t into = (uint32_t)(offset % FSUTIL_SECTOR_SIZE);
   uint32_t firstEnd = 510 - into;
   if ((uint64_t)firstEnd + 2 > size) {
      Log("%s: Data doesn't reach end of sector. Exiting.\n", fn);
      return true;
   }
   // Counts the sector ends inside the buffer. For 1024 bytes at offset 0 this is (1024 - 512) /
   // 512 + 1 = 2, so count may be at most 3: the sequence number itself plus one saved pair of
   // bytes per sector. Fewer entries are accepted.
   uint32_t ends = (size + into - FSUTIL_SECTOR_SIZE) / FSUTIL_SECTOR_SIZE + 1;
   if (count - 1 > ends) {
      Log("%s: Update sequence array contains more entries than it should.\n", fn);
      return false;
   }
   if ((uint64_t)arrayOffset + 2ull * count > size) {
      Log("%s: Update sequence array lies outside the record.\n", fn);
      return false;
   }
   uint16_t usn = LE16(buffer + arrayOffset);
   for (uint32_t i = 1; i < count; i++) {
      uint64_t at = firstEnd + (uint64_t)(i - 1) * FSUTIL_SECTOR_SIZE;
      // On disk the last two bytes of a protected sector hold the sequence number. A different
      // value there means the sectors were not written together, and the buffer is then left
      // partly restored, so callers must discard it on false.
      if (at + 2 > size || LE16(buffer + at) != usn) {
         Log("%s: Data does not match update sequence number.\n", fn);
         return false;
      }
      PutLE16(buffer + at, LE16(buffer + arrayOffset + 2 * i));
   }
   return true;
}

// Checks the boot sector, then finds where the master file table lies by reading its record 0
// directly. It has to run first for a partition: it stores the boot parameters, record size and
// mftRuns that FsUtilGetMftEntry needs. mftRuns is set just on full success, and without it that
// method refuses to work.
bool GetMftDataRuns(FsUtilReadFn read, void *context, FsUtilPartition *p)
{
   static const char fn[] = "FsUtilGetMftDataRuns";
   if (p->type != PARTITION_TYPE_NTFS) {
      Log("%s: not an NTFS partition.\n", fn);
      return false;
   }
   uint8_t sector[FSUTIL_SECTOR_SIZE];
   if (!read(context, p->startSector, 1, sector)) {
      Log("%s: failed to read the bootsector.\n", fn);
      return false;
   }
   // The copy must precede GetVolume and Boot below, which read from bootParams and not from the
   // local sector.
   memcpy(p->bootParams, sector + FSUTIL_BOOT_PARAMS_OFFSET, FSUTIL_BOOT_PARAMS_SIZE);
   if (memcmp(sector + 3, "NTFS    ", 8) != 0) {
      Log("%s: Volume has an invalid OEM ID.  Volume not NTFS or is corrupted.\n", fn);
      return false;
   }
   if (LE16(sector + 0x0B) != FSUTIL_SECTOR_SIZE) {
      Log("%s: Invalid bytes per sector (must be 512, was %u.\n", fn, LE16(sector + 0x0B));
      return false;
   }
   if (LE16(sector + 510) != 0xAA55) {
      Log("%s: sector marker is wrong, got 0x%04x.\n", fn, LE16(sector + 510));
      return false;
   }
   if (sector[0x15] != 0xF8) {
      Log("%s: NTFS on non-fixed disk probably isn't actually NTFS.\n", fn);
      return false;
   }
   if (sector[0x10] != 0 || LE16(sector + 0x11) != 0 || LE16(sector + 0x16) != 0) {
      Log("%s: Fields that should be zero aren't.  Possible corruption.\n", fn);
      return false;
   }
   Volume v;
   if (!GetVolume(p, &v)) {
      Log("%s: Volume geometry is out of range.\n", fn);
      return false;
   }
   // The size byte is signed. A positive value counts clusters, so 2 with 4096-byte clusters gives
   // 8192 bytes; a negative one is a power of two, so -10 gives 1 << 10 = 1024. Zero, and shifts
   // of 32 or more, yield size 0 and fail the next test.
   int8_t perRecord = (int8_t)*Boot(p, 0x40);
   uint64_t recordSize = perRecord < 0 ? (-perRecord < 32 ? 1ull << -perRecord : 0)
                                       : (uint64_t)perRecord * v.clusterBytes;
   // The upper bound of 65536 also keeps the offset computed in FsUtilGetMftEntry within 64 bits.
   if (!IsPowerOfTwo(recordSize) || recordSize < 256 || recordSize > 65536) {
      Log("%s: MFT record size %lu is out of range.\n", fn, (unsigned long)recordSize);
      return false;
   }
   p->mftRecordSize = (uint32_t)recordSize;
   p->mftCluster = (int64_t)LE64(Boot(p, 0x30));
   // Rounds up to whole sectors, since a 256-byte record still needs one full sector read.
   uint64_t sectors = (recordSize + FSUTIL_SECTOR_SIZE - 1) / FSUTIL_SECTOR_SIZE;
   if (p->mftCluster < 0 || (uint64_t)p->mftCluster >= v.totalClusters ||
       (uint64_t)p->mftCluster * v.spc + sectors > v.totalSectors) {
      Log("%s: Could not read MFT0.\n", fn);
      return false;
   }
   std::vector<uint8_t> record(sectors * FSUTIL_SECTOR_SIZE);
   if (!read(context, p->startSector + (uint64_t)p->mftCluster * v.spc, sectors,
             record.data())) {
      Log("%s: Could not read MFT0.\n", fn);
      return false;
   }
   uint32_t attrLength = 0;
   const uint8_t *attr =
      FindAttribute(record.data(), p->mftRecordSize, FSUTIL_ATTR_DATA, &attrLength);
   FsUtilDataRuns *runs = attr != nullptr ? DecodeRuns(attr, attrLength) : nullptr;
   if (runs == nullptr || runs->first == nullptr || !RunsFit(runs, v)) {
      Log("%s: failed to get data runs for attribute.\n", fn);
      FsUtilFreeDataRuns(runs);
      return false;
   }
   p->mftRuns = runs;
   return true;
}

// Moves the record into a vector and frees the allocated copy, so callers can return early without
// cleaning up. On failure out is left as it was.
uint32_t GetRecord(FsUtilReadFn read, void *context, const FsUtilPartition *p, uint64_t n,
                   std::vector<uint8_t> *out)
{
   uint8_t *record = nullptr;
   uint32_t res = FsUtilGetMftEntry(read, context, p, n, &record);
   if (res == FSUTIL_OK) {
      out->assign(record, record + p->mftRecordSize);
      free(record);
   }
   return res;
}

bool CheckVersion(FsUtilReadFn read, void *context, const FsUtilPartition *p)
{
   static const char fn[] = "FsUtilCheckVersion";
   std::vector<uint8_t> record;
   uint32_t res = GetRecord(read, context, p, FSUTIL_MFT_VOLUME, &record);
   bool ok = false;
   if (res != FSUTIL_OK) {
      Log("%s: Could not get MFT for $Volume (0x%x).\n", fn, res);
   } else {
      uint32_t attrLength = 0, valueLength = 0;
      const uint8_t *attr = FindAttribute(record.data(), p->mftRecordSize,
                                          FSUTIL_ATTR_VOLUME_INFO, &attrLength);
      const uint8_t *value =
         attr != nullptr ? ResidentValue(attr, attrLength, &valueLength) : nullptr;
      // Ten bytes are the least that cover the version numbers at bytes 8 and 9.
      if (value == nullptr || valueLength < 10) {
         Log("%s: Could not get VOLUME_INFORMATION attribute.\n", fn);
      } else if (value[8] != 3 && value[9] != 1) {
         Log("%s: Version = %d.%d is not supported.\n", fn, value[8], value[9]);
      } else {
         ok = true;
      }
   }
   if (!ok) {
      Log("%s: Unsupported NTFS version for partition with startSector = %lu\n", fn,
          (unsigned long)p->startSector);
   }
   return ok;
}

// Loads the cluster bitmap, one bit per cluster, through the file record that describes it. On
// success the buffer belongs to the partition and is released by RemovePageFile or
// FsUtilFreePartitions; on failure bitmap stays null and the partition counts as fully used.
bool GetVolumeBitmap(FsUtilReadFn read, void *context, FsUtilPartition *p)
{
   static const char fn[] = "FsUtilGetNtfsVolumeBitmap";
   std::vector<uint8_t> record;
   uint32_t res = GetRecord(read, context, p, FSUTIL_MFT_BITMAP, &record);
   if (res != FSUTIL_OK) {
      Log("%s: failed to get MFT entry for %d (0x%x).\n", fn, FSUTIL_MFT_BITMAP, res);
      return false;
   }
   FsUtilDataRuns *runs =
      FsUtilGetDataRunsForAttribute(read, context, p, record.data(), FSUTIL_ATTR_DATA);
   if (runs == nullptr) {
      Log("%s: failed to get data runs from attribute.\n", fn);
      return false;
   }
   uint8_t *data = FsUtilReadDataFromDataRuns(read, context, p, runs);
   // The count has to be saved before the runs are freed, as it gives the buffer's size below.
   uint64_t clusters = runs->totalClusters;
   FsUtilFreeDataRuns(runs);
   if (data == nullptr) {
      Log("%s: failed to read bitmap from data runs.\n", fn);
      return false;
   }
   p->bitmap = data;
   // This is the allocated size in whole clusters, so it can cover more bits than the volume has
   // clusters. That is why ClusterInUse tests totalClusters separately.
   p->bitmapBytes = FsUtilSectorsPerCluster(p) * clusters * FSUTIL_SECTOR_SIZE;
   return true;
}

/* A cluster is free only when its bit lies inside the bitmap and is clear. */
bool ClusterInUse(const FsUtilPartition *p, const Volume &v, uint64_t cluster)
{
   if (p->bitmap == nullptr || cluster >= v.totalClusters || cluster / 8 >= p->bitmapBytes) {
      return true;
   }
   // Bits are numbered from the lowest in each byte: cluster 19 is bit 3 of byte 2.
   return (p->bitmap[cluster / 8] >> (cluster % 8)) & 1;
}

/* A whole-name match without regard to case. */
bool EntryMatches(const uint8_t *entry, uint32_t length, const char *wanted)
{
   uint32_t keyLength = LE16(entry + 10);
   // The subtraction cannot wrap because SearchEntries has already made sure that length is at
   // least 0x10. The 0x42 bytes are the fixed part of the key before its name.
   if (keyLength < 0x42 || keyLength > length - 0x10) {
      return false;
   }
   const uint8_t *key = entry + 0x10;
   uint32_t nameLength = key[0x40];
   // The name length counts UTF-16 units, two bytes apiece. A 12-character name needs a key of at
   // least 66 + 24 = 90 bytes.
   if (0x42 + 2 * nameLength > keyLength || nameLength == 0) {
      return false;
   }
   char *name = Unicode_AllocWithLength(key + 0x42, 2 * nameLength, STRING_ENCODING_UTF16_LE);
   bool match = name != nullptr && Unicode_CompareIgnoreCase(name, wanted) == 0;
   free(name);
   return match;
}

// Walks the entries one after another without following links to child nodes. FindInDirectory
// makes up for that by going through the index blocks itself, so sort order plays no part.
bool SearchEntries(const uint8_t *begin, const uint8_t *end, const char *wanted, uint64_t *ref)
{
   const uint8_t *e = begin;
   while (end - e >= 0x10) {
      uint32_t length = LE16(e + 8);
      uint32_t flags = LE16(e + 0x0C);
      // Flag 2 marks the closing entry of a node, which carries no name. The minimum length also
      // guarantees that the walk moves forward.
      if (length < 0x10 || length > (uint64_t)(end - e) || (flags & 2) != 0) {
         break;
      }
      if (EntryMatches(e, length, wanted)) {
         *ref = LE64(e) & 0xFFFFFFFFFFFFull;
         return true;
      }
      e += length;
   }
   return false;
}

/* The entries of a node header at node, inside limit bytes from it. */
bool SearchNode(const uint8_t *node, uint64_t limit, const char *wanted, uint64_t *ref)
{
   if (limit < 16) {
      return false;
   }
   // Both offsets count from the node header itself, not from the start of the block or attribute.
   // The total is cut down to limit, so a size read from the volume cannot carry the walk out of
   // the buffer.
   uint64_t first = LE32(node);
   uint64_t total = std::min<uint64_t>(LE32(node + 4), limit);
   return first < total && SearchEntries(node + first, node + total, wanted, ref);
}

// Looks a name up in one directory, first in the root node inside the file record and then in the
// index blocks. The kind of failure matters: RemovePageFile keeps the bitmap on FSUTIL_NOT_FOUND
// and drops it on other errors.
uint32_t FindInDirectory(FsUtilReadFn read, void *context, const FsUtilPartition *p,
                         const std::vector<uint8_t> &dir, const char *wanted, uint64_t *ref)
{
   static const char fn[] = "FsUtilGetMftEntryForFile";
   uint32_t attrLength = 0, valueLength = 0;
   const uint8_t *root =
      FindAttribute(dir.data(), p->mftRecordSize, FSUTIL_ATTR_INDEX_ROOT, &attrLength);
   const uint8_t *value =
      root != nullptr ? ResidentValue(root, attrLength, &valueLength) : nullptr;
   if (value == nullptr || valueLength < 0x20) {
      Log("%s: failed to get attribute from file record for file '%s'.\n", fn, wanted);
      return FSUTIL_NOT_FOUND;
   }
   // The node header follows 16 bytes of index root fields, so the 0x20 minimum above covers both
   // parts.
   if (SearchNode(value + 16, valueLength - 16, wanted, ref)) {
      return FSUTIL_OK;
   }
   // A small directory fits in its root node and has no index blocks, which makes a miss there
   // final.
   if (FindAttribute(dir.data(), p->mftRecordSize, FSUTIL_ATTR_INDEX_ALLOC, &attrLength) ==
       nullptr) {
      return FSUTIL_NOT_FOUND;
   }
   uint32_t blockSize = LE32(value + 8);
   if (!IsPowerOfTwo(blockSize) || blockSize < FSUTIL_SECTOR_SIZE || blockSize > 65536) {
      return FSUTIL_BAD_VOLUME;
   }
   FsUtilDataRuns *runs =
      FsUtilGetDataRunsForAttribute(read, context, p, dir.data(), FSUTIL_ATTR_INDEX_ALLOC);
   if (runs == nullptr) {
      Log("%s: failed to get data runs for attribute.\n", fn);
      return FSUTIL_BAD_VOLUME;
   }
   uint8_t *data = FsUtilReadDataFromDataRuns(read, context, p, runs);
   // Computed before the runs are freed; it equals the size of the buffer that
   // FsUtilReadDataFromDataRuns allocated.
   uint64_t size = runs->totalClusters * FsUtilSectorsPerCluster(p) * FSUTIL_SECTOR_SIZE;
   FsUtilFreeDataRuns(runs);
   if (data == nullptr) {
      Log("%s: failed to read data from data runs.\n", fn);
      return FSUTIL_BAD_VOLUME;
   }
   uint32_t res = FSUTIL_NOT_FOUND;
   for (uint64_t off = 0; off + blockSize <= size && res == FSUTIL_NOT_FOUND; off += blockSize) {
      uint8_t *block = data + off;
      if (memcmp(block, "INDX", 4) != 0) {
         Log("%s: magic number is not correct.\n", fn);
         res = FSUTIL_BAD_VOLUME;
         break;
      }
      uint32_t count = LE16(block + 6);
      if (count < 2) {
         Log("%s: No update sequence array found. Exiting.\n",
             "FsUtilApplyReadFixupToIndexBlock");
      } else if (!ApplyFixup(LE16(block + 4), count, off, blockSize, block)) {
         Log("%s: ApplyReadFixup failed.\n", "FsUtilApplyReadFixupToIndexBlock");
         Log("%s: failed to apply fixup to index block.\n", fn);
         res = FSUTIL_FIXUP_FAILED;
         break;
      }
      if (SearchNode(block + 0x18, blockSize - 0x18, wanted, ref)) {
         res = FSUTIL_OK;
      }
   }
   free(data);
   return res;
}

// Clears the bits of the file's clusters, so later queries see them as free. The runs are cluster
// positions on the volume, and those past the end of the bitmap are skipped.
void ClearPageFile(FsUtilPartition *p, const FsUtilDataRuns *runs)
{
   uint64_t bits = p->bitmapBytes * 8;
   for (const FsUtilDataRun *r = runs->first; r != nullptr; r = r->next) {
      for (uint64_t c = (uint64_t)r->lcn; c < (uint64_t)r->lcn + r->length && c < bits; c++) {
         p->bitmap[c / 8] &= (uint8_t)~(1u << (c % 8));
      }
   }
}

// Drops the page file from the used clusters. A missing file leaves the bitmap as it is. Other
// errors cast doubt on what was read, so the bitmap is thrown away and the whole partition counts
// as used.
void RemovePageFile(FsUtilReadFn read, void *context, FsUtilPartition *p)
{
   static const char fn[] = "FsUtilPerformNTFSOptimizationOnPartition";
   uint32_t serial = FsUtilVolumeSerial(p);
   FsUtilDataRuns *runs = nullptr;
   uint32_t res = FsUtil_GetFileBlocks(read, context, p, "pagefile.sys", &runs);
   if (res == FSUTIL_OK) {
      ClearPageFile(p, runs);
      FsUtilFreeDataRuns(runs);
      Log("%s: Page file is removed for volume %08x.\n", fn, serial);
      Log("%s: NTFS Optimization is active for volume %08x.\n", fn, serial);
   } else if (res == FSUTIL_NOT_FOUND) {
      Log("%s: GetFileBlocks returned (0x%x).\n", fn, res);
      Log("%s: NTFS Optimization is active for volume %08x.\n", fn, serial);
   } else {
      Log("%s: GetFileBlocks returned (0x%x).\n", fn, res);
      free(p->bitmap);
      // Clearing the pointer is what makes the partition count as used, and it keeps
      // FsUtilFreePartitions from freeing the buffer twice.
      p->bitmap = nullptr;
      p->bitmapBytes = 0;
      Log("%s: NTFS Optimization is not active for volume %08x (error 0x%x).\n", fn, serial,
          res);
   }
}

// The GPT type does not settle which file system is inside, so the OEM ID in the boot sector
// decides.
bool MayContainNTFS(FsUtilReadFn read, void *context, FsUtilPartition *p)
{
   if (p->type == PARTITION_TYPE_NTFS) {
      return true;
   }
   if (p->type != PARTITION_TYPE_GPT) {
      return false;
   }
   uint8_t sector[FSUTIL_SECTOR_SIZE];
   if (!read(context, p->startSector, 1, sector)) {
      Log("%s: failed to read volume boot sector at %lu\n", "FsUtilPartitionMayContainNTFS",
          (unsigned long)p->startSector);
      return false;
   }
   if (memcmp(sector + 3, "NTFS    ", 8) != 0) {
      return false;
   }
   // The type is rewritten because GetMftDataRuns and FsUtilGetMftEntry refuse partitions that are
   // not marked as NTFS.
   p->type = PARTITION_TYPE_NTFS;
   return true;
}

/* Clears (keeps) every chunk holding a sector of [from, to). */
void KeepRange(BitVector *chunks, uint64_t chunkSectors, uint64_t from, uint64_t to)
{
   // Steps from chunk to chunk, not sector to sector. With 128-sector chunks and the range [100,
   // 300), s takes the values 100, 128 and 256, which clears chunks 0, 1 and 2. A range with from
   // at or past to clears nothing.
   for (uint64_t s = from; s < to; s = (s / chunkSectors + 1) * chunkSectors) {
      uint64_t c = s / chunkSectors;
      if (c >= chunks->numBits) {
         break;
      }
      BitVector_SetRange(chunks, c, 1, false);
   }
}

// Adapts a disk handle to the FsUtilReadFn signature; context must be the DiskHandle itself.
bool FsUtilDiskRead(void *context, uint64_t first, uint64_t count, void *buffer)
{
   return DiskLib_Read(static_cast<DiskHandle>(context), first, count, buffer, nullptr,
                       nullptr) == DISKLIBERR_SUCCESS;
}

}  // namespace

extern "C" {

uint32_t FsUtilSectorsPerCluster(const FsUtilPartition *p)
{
   return *Boot(p, 0x0D);
}

uint64_t FsUtilTotalSectors(const FsUtilPartition *p)
{
   return LE64(Boot(p, 0x28));
}

uint32_t FsUtilVolumeSerial(const FsUtilPartition *p)
{
   return LE32(Boot(p, 0x48));
}

// Reads a two's complement number of 1 to 8 bytes. A count outside 2 to 8 takes the first byte
// alone, so at least one byte must be readable.
int64_t FsUtilReadSignedLittleEndian(const uint8_t *bytes, uint32_t count)
{
   if (count < 2 || count > 8) {
      return (int8_t)bytes[0];
   }
   uint64_t v = 0;
   for (uint32_t i = count; i > 0; i--) {
      v = v << 8 | bytes[i - 1];
   }
   // Fills the upper bytes with the sign: F0 FF reads as 0xFFF0 and becomes -16. Eight bytes need
   // no filling, and the shift by 64 they would cause is undefined.
   if (count < 8 && (bytes[count - 1] & 0x80) != 0) {
      v |= ~0ull << (8 * count);
   }
   return (int64_t)v;
}

void FsUtilFreeDataRuns(FsUtilDataRuns *runs)
{
   if (runs == nullptr) {
      return;
   }
   while (runs->first != nullptr) {
      FsUtilDataRun *next = runs->first->next;
      free(runs->first);
      runs->first = next;
   }
   free(runs);
}

// Relies on the length stored in the attribute itself, so the caller must have that many bytes in
// memory. The result may be an empty list and has not been compared with the volume.
FsUtilDataRuns *FsUtilGetDataRuns(const uint8_t *attribute)
{
   return attribute != nullptr ? DecodeRuns(attribute, LE32(attribute + 4)) : nullptr;
}

// Reads one file record by number, mapping its position through mftRuns, and hands back a buffer
// the caller releases with free. GetMftDataRuns must have succeeded before.
uint32_t FsUtilGetMftEntry(FsUtilReadFn read, void *context, const FsUtilPartition *p,
                           uint64_t number, uint8_t **record)
{
   static const char fn[] = "FsUtilGetMftEntry";
   if (read == nullptr || p == nullptr || record == nullptr || p->mftRuns == nullptr ||
       number >= (1ull << 48)) {
      return FSUTIL_BAD_ARGS;
   }
   *record = nullptr;
   if (p->type != PARTITION_TYPE_NTFS) {
      Log("%s: could not get MFT entry %lu because partition is not an NTFS partition.\n", fn,
          (unsigned long)number);
      return FSUTIL_BAD_VOLUME;
   }
   Volume v;
   if (!GetVolume(p, &v)) {
      return FSUTIL_BAD_VOLUME;
   }
   uint32_t size = p->mftRecordSize;
   uint64_t offset = number * size;
   std::vector<uint8_t> cluster(v.clusterBytes);
   uint8_t *out = static_cast<uint8_t *>(Util_SafeCalloc(1, size));
   // A record may share a cluster or span several, and neighbouring clusters may lie in different
   // runs, so each piece is mapped anew. Record 5 of 1024 bytes with 4096-byte clusters starts at
   // byte 5120: VCN 1, 1024 bytes in, done in one round.
   for (uint64_t done = 0; done < size;) {
      uint64_t at = offset + done;
      uint64_t vcn = at / v.clusterBytes;
      uint64_t inCluster = at % v.clusterBytes;
      uint64_t take = std::min<uint64_t>(v.clusterBytes - inCluster, size - done);
      const FsUtilDataRun *r = p->mftRuns->first;
      while (r != nullptr && !((uint64_t)r->vcn <= vcn && vcn < (uint64_t)r->vcn + r->length)) {
         r = r->next;
      }
      if (r == nullptr ||
          !ReadClusters(read, context, p, v, (uint64_t)r->lcn + (vcn - (uint64_t)r->vcn), 1,
                        cluster.data())) {
         Log("%s: Could not read block for MFT entry %lu (offset = %lu, length = %u).\n", fn,
             (unsigned long)number, (unsigned long)at, (unsigned)v.clusterBytes);
         free(out);
         return FSUTIL_BAD_VOLUME;
      }
      memcpy(out + done, cluster.data() + inCluster, take);
      done += take;
   }
   if (strncasecmp(reinterpret_cast<const char *>(out), "FILE", 4) != 0) {
      Log("%s: Bad magic while reading MFT entry %lu.\n", fn, (unsigned long)number);
      free(out);
      return FSUTIL_BAD_VOLUME;
   }
   uint32_t count = LE16(out + 6);
   // A record without an update sequence is accepted as it stands. The sequence has to be applied
   // before the record is returned, since callers parse attributes that may cross a sector end.
   if (count < 2) {
      Log("%s: No update sequence array found. Exiting.\n", "FsUtilApplyReadFixupToMft");
   } else if (!ApplyFixup(LE16(out + 4), count, offset, size, out)) {
      Log("%s: ApplyReadFixup failed.\n", "FsUtilApplyReadFixupToMft");
      Log("%s: Fixup failed for MFT entry %lu.\n", fn, (unsigned long)number);
      free(out);
      return FSUTIL_FIXUP_FAILED;
   }
   *record = out;
   return FSUTIL_OK;
}

// Reads the clusters of a run list into one zeroed buffer that the caller frees. Runs are placed
// by VCN relative to the first one, so a list that starts at VCN 100 still begins at byte 0.
uint8_t *FsUtilReadDataFromDataRuns(FsUtilReadFn read, void *context, const FsUtilPartition *p,
                                    const FsUtilDataRuns *runs)
{
   static const char fn[] = "FsUtilReadDataFromDataRuns";
   Volume v;
   if (read == nullptr || p == nullptr || runs == nullptr || !GetVolume(p, &v) ||
       !RunsFit(runs, v) || runs->totalClusters == 0 ||
       runs->totalClusters > kMaxReadBytes / v.clusterBytes) {
      return nullptr;
   }
   uint64_t base = (uint64_t)runs->first->vcn;
   // Plain calloc is used so that a large request that cannot be met gives null, which callers
   // treat like a failed read.
   uint8_t *buffer =
      static_cast<uint8_t *>(calloc(runs->totalClusters, v.clusterBytes));
   if (buffer == nullptr) {
      return nullptr;
   }
   for (const FsUtilDataRun *r = runs->first; r != nullptr; r = r->next) {
      uint64_t at = ((uint64_t)r->vcn - base) * v.clusterBytes;
      if (!ReadClusters(read, context, p, v, (uint64_t)r->lcn, r->length, buffer + at)) {
         Log("%s: failed to read from disk (offset = %lu, length = %lu).\n", fn,
             (unsigned long)(p->startSector + (uint64_t)r->lcn * v.spc),
             (unsigned long)((uint64_t)r->length * v.spc));
         free(buffer);
         return nullptr;
      }
   }
   return buffer;
}

// Collects the runs of one attribute type for a file. Without an attribute list they come from the
// record itself. With one, the list names the other records that hold pieces, and their runs are
// joined in list order. The caller frees the result, which has at least one run and has passed
// RunsFit.
FsUtilDataRuns *FsUtilGetDataRunsForAttribute(FsUtilReadFn read, void *context,
                                              const FsUtilPartition *p, const uint8_t *record,
                                              uint32_t type)
{
   static const char fn[] = "FsUtilGetDataRunsForAttribute";
   Volume v;
   if (read == nullptr || p == nullptr || record == nullptr || !GetVolume(p, &v)) {
      return nullptr;
   }
   uint32_t size = p->mftRecordSize;
   uint32_t attrLength = 0;
   const uint8_t *list = FindAttribute(record, size, FSUTIL_ATTR_LIST, &attrLength);
   if (list == nullptr) {
      const uint8_t *attr = FindAttribute(record, size, type, &attrLength);
      if (attr == nullptr) {
         Log("%s: no attribute in file record.\n", fn);
         return nullptr;
      }
      FsUtilDataRuns *runs = DecodeRuns(attr, attrLength);
      if (runs != nullptr && (runs->first == nullptr || !RunsFit(runs, v))) {
         FsUtilFreeDataRuns(runs);
         runs = nullptr;
      }
      return runs;
   }

   std::vector<uint8_t> entries;
   uint32_t valueLength = 0;
   if (const uint8_t *value = ResidentValue(list, attrLength, &valueLength)) {
      entries.assign(value, value + valueLength);
   } else {
      FsUtilDataRuns *listRuns = DecodeRuns(list, attrLength);
      uint8_t *data = nullptr;
      // The list is measured in whole clusters, so its allocated size, not the bytes in use, must
      // stay within the limit.
      if (listRuns != nullptr && listRuns->first != nullptr &&
          listRuns->totalClusters * v.clusterBytes <= kMaxAttrListBytes) {
         data = FsUtilReadDataFromDataRuns(read, context, p, listRuns);
      }
      if (data != nullptr) {
         uint64_t have = listRuns->totalClusters * v.clusterBytes;
         // The field at 0x30 is the real size of the list in bytes. The rest of the last cluster
         // is left out, because its bytes are not entries.
         uint64_t used = attrLength >= 0x38 ? std::min<uint64_t>(LE64(list + 0x30), have) : have;
         entries.assign(data, data + used);
         free(data);
      }
      FsUtilFreeDataRuns(listRuns);
      if (data == nullptr) {
         return nullptr;
      }
   }

   FsUtilDataRuns *result = NewRuns();
   // Record numbers have 48 bits, so this start value cannot match a real one.
   uint64_t lastRecord = UINT64_MAX;
   // pos never passes the end, since an entry longer than the remainder stops the loop; the
   // subtraction therefore cannot wrap.
   for (size_t pos = 0; entries.size() - pos >= 0x18;) {
      const uint8_t *e = entries.data() + pos;
      uint32_t t = LE32(e);
      uint32_t length = LE16(e + 4);
      if (length == 0 || (t & 0xFFFF) == 0xFFFF || length < 0x18 ||
          length > entries.size() - pos) {
         break;
      }
      uint64_t ref = LE64(e + 0x10) & 0xFFFFFFFFFFFFull;
      // Adjacent entries may name the same record. FindAttribute would return the same first
      // attribute again, and its runs would be counted twice.
      if (t == type && ref != lastRecord) {
         lastRecord = ref;
         std::vector<uint8_t> other;
         uint32_t res = GetRecord(read, context, p, ref, &other);
         if (res != FSUTIL_OK) {
            Log("%s: failed to get MFT entry for %lu (0x%x).\n", fn, (unsigned long)ref, res);
            FsUtilFreeDataRuns(result);
            return nullptr;
         }
         const uint8_t *attr = FindAttribute(other.data(), size, type, &attrLength);
         if (attr == nullptr) {
            Log("%s: failed to get attribute from file record.\n", fn);
            FsUtilFreeDataRuns(result);
            return nullptr;
         }
         FsUtilDataRuns *runs = DecodeRuns(attr, attrLength);
         if (runs == nullptr || runs->first == nullptr) {
            Log("%s: no data runs for this attribute.\n", fn);
            FsUtilFreeDataRuns(runs);
            FsUtilFreeDataRuns(result);
            return nullptr;
         }
         for (FsUtilDataRun *r = runs->first; r != nullptr; r = r->next) {
            AppendRun(result, r->vcn, r->lcn, r->length);
         }
         FsUtilFreeDataRuns(runs);
         // Once the total exceeds the volume, RunsFit below is bound to refuse the list, so
         // reading further records is pointless.
         if (result->totalClusters > v.totalClusters) {
            break;
         }
      }
      pos += length;
   }
   if (result->first == nullptr || !RunsFit(result, v)) {
      FsUtilFreeDataRuns(result);
      return nullptr;
   }
   return result;
}

// Follows a path from the root directory, one backslash-separated name at a time, and returns the
// data runs of the last one for the caller to free. A file whose data sits inside its record has
// no runs and gives FSUTIL_BAD_VOLUME.
uint32_t FsUtil_GetFileBlocks(FsUtilReadFn read, void *context, FsUtilPartition *p,
                              const char *path, FsUtilDataRuns **runs)
{
   static const char fn[] = "FsUtil_GetFileBlocks";
   if (read == nullptr || p == nullptr || runs == nullptr) {
      return FSUTIL_BAD_ARGS;
   }
   *runs = nullptr;
   std::vector<uint8_t> current;
   uint32_t res = GetRecord(read, context, p, FSUTIL_MFT_ROOT, &current);
   if (res != FSUTIL_OK) {
      Log("%s: Could not get MFT entry for root folder (0x%x).\n", fn, res);
      return res;
   }
   if (path == nullptr || path[0] == '\0') {
      Log("%s: Filename is invalid.\n", fn);
      return FSUTIL_BAD_ARGS;
   }
   std::string rest = path;
   // The limit includes rest.size(), so a path ending in a backslash produces one more, empty name
   // and is refused. After a normal last name, start becomes size + 1 and the loop ends.
   for (size_t start = 0; start <= rest.size();) {
      size_t end = rest.find('\\', start);
      if (end == std::string::npos) {
         end = rest.size();
      }
      std::string name = rest.substr(start, end - start);
      if (name.empty()) {
         Log("%s: Filename is invalid.\n", fn);
         return FSUTIL_BAD_ARGS;
      }
      uint64_t ref = 0;
      res = FindInDirectory(read, context, p, current, name.c_str(), &ref);
      if (res == FSUTIL_OK) {
         std::vector<uint8_t> next;
         res = GetRecord(read, context, p, ref, &next);
         // The record just found becomes the directory in which the next name is searched, or the
         // file itself after the last name.
         current.swap(next);
      }
      if (res != FSUTIL_OK) {
         Log("%s: Could not get MFT entry for \"%s\" (0x%x).\n", "FsUtilGetMftEntryForFile",
             name.c_str(), res);
         return res;
      }
      start = end + 1;
   }
   *runs = FsUtilGetDataRunsForAttribute(read, context, p, current.data(), FSUTIL_ATTR_DATA);
   return *runs != nullptr ? FSUTIL_OK : FSUTIL_BAD_VOLUME;
}

// Builds the partition list, sorted by start sector, for the caller to free with
// FsUtilFreePartitions. A partition that is not NTFS or could not be examined stays in the list
// without a bitmap, so its sectors count as used.
bool FsUtilGetPartitions(FsUtilReadFn read, void *context, bool removePageFile,
                         FsUtilPartition **list)
{
   if (read == nullptr || list == nullptr) {
      return false;
   }
   *list = nullptr;
   PartitionTable *table = Partition_ReadTable(read, context, 0, FSUTIL_SECTOR_SIZE);
   // A disk without a readable table is still a success, with an empty list; queries on that list
   // then report sectors as used.
   if (table == nullptr) {
      return true;
   }
   for (const PartitionEntry *e = table->partitions; e != nullptr; e = e->next) {
      FsUtilPartition *p = static_cast<FsUtilPartition *>(Util_SafeCalloc(1, sizeof *p));
      p->type = e->type;
      p->startSector = e->startSector;
      p->numSectors = e->numSectors;
      if (MayContainNTFS(read, context, p)) {
         if (!GetMftDataRuns(read, context, p)) {
            // A failed version check skips the bitmap, which leaves the partition counted as fully
            // used.
            Log("%s: Could not get the layout for the master file table.\n",
                "FsUtilPerformNTFSOptimizationOnPartition");
         } else if (CheckVersion(read, context, p) && !GetVolumeBitmap(read, context, p)) {
            Log("%s: Could not get bitmap for partition.\n", "FsUtilGetNtfsVolumeBitmap");
         }
         if (removePageFile && p->bitmap != nullptr) {
            RemovePageFile(read, context, p);
         }
      }
      if (p->numSectors == 0) {
         // next is still null from the zeroed allocation, so this frees the one entry and nothing
         // already in the list.
         FsUtilFreePartitions(p);
         continue;
      }
      FsUtilPartition **at = list;
      // Partitions with equal starts keep the table's order. FsUtilKeepUsedChunks needs the
      // sorting to find the gaps between partitions.
      while (*at != nullptr && (*at)->startSector <= p->startSector) {
         at = &(*at)->next;
      }
      p->next = *at;
      *at = p;
   }
   Partition_FreeTable(table);
   return true;
}

void FsUtilFreePartitions(FsUtilPartition *list)
{
   while (list != nullptr) {
      FsUtilPartition *next = list->next;
      free(list->bitmap);
      FsUtilFreeDataRuns(list->mftRuns);
      free(list);
      list = next;
   }
}

// Answers true whenever there is doubt: in the first two sectors, outside the listed partitions,
// and in a partition without a usable bitmap.
bool FsUtilIsSectorInUse(const FsUtilPartition *list, uint64_t sector)
{
   if (sector < 2) {
      return true;
   }
   for (const FsUtilPartition *p = list; p != nullptr; p = p->next) {
      if (sector >= p->startSector && sector - p->startSector < p->numSectors) {
         Volume v;
         if (p->bitmap == nullptr || !GetVolume(p, &v)) {
            return true;
         }
         return ClusterInUse(p, v, (sector - p->startSector) / v.spc);
      }
   }
   return true;
}

// Returns a vector of count bits, where bit i stands for sector first + i, and leaves it to the
// caller to free. An empty list, a zero count or a range that wraps gives null.
BitVector *FsUtil_GetUsedSectors(const FsUtilPartition *list, uint64_t first, uint64_t count)
{
   if (list == nullptr || count == 0 || first + count < first) {
      return nullptr;
   }
   BitVector *used = BitVector_Alloc(count);
   uint64_t last = first + count - 1;
   const FsUtilPartition *p = list;
   while (p != nullptr && !(first >= p->startSector && first - p->startSector < p->numSectors)) {
      p = p->next;
   }
   Volume v;
   // When the whole range lies in one partition it can be marked cluster by cluster. Ranges that
   // cross a border or touch the first two sectors take the slower loop below, which asks about
   // one sector at a time.
   if (p != nullptr && last - p->startSector < p->numSectors && first >= 2) {
      if (p->bitmap == nullptr || !GetVolume(p, &v)) {
         BitVector_SetRange(used, 0, count, true);
         return used;
      }
      uint64_t firstCluster = (first - p->startSector) / v.spc;
      uint64_t lastCluster = (last - p->startSector) / v.spc;
      for (uint64_t c = firstCluster; c <= lastCluster; c++) {
         if (ClusterInUse(p, v, c)) {
            // Clusters at the ends are trimmed to the range. With a partition at sector 63, 8
            // sectors per cluster and the range 70 to 79, cluster 0 gives just sector 70, cluster
            // 1 gives 71 to 78 and cluster 2 gives 79.
            uint64_t from = std::max(first, p->startSector + c * v.spc);
            uint64_t to = std::min(last + 1, p->startSector + (c + 1) * v.spc);
            BitVector_SetRange(used, from - first, to - from, true);
         }
      }
      return used;
   }
   for (uint64_t s = 0; s < count; s++) {
      if (FsUtilIsSectorInUse(list, first + s)) {
         BitVector_SetRange(used, s, 1, true);
      }
   }
   return used;
}

// Writes one line per bit, "a" for set and "-" for clear. The bitmap must hold bitCount bits,
// rounded up to whole bytes.
bool FsUtil_DumpBitmap(const uint8_t *bitmap, uint64_t bitCount, const char *path)
{
   FILE *f = fopen(path, "w+");
   if (f == nullptr) {
      Log("%s: Could not open output file for dumping bitmap info.\n", "FsUtil_DumpBitmap");
      return false;
   }
   for (uint64_t i = 0; i < bitCount; i++) {
      fputs(((bitmap[i / 8] >> (i % 8)) & 1) ? "a\n" : "-\n", f);
   }
   // Output is buffered, so a write that fails late, as on a full disk, may show up first when the
   // file is closed.
   return fclose(f) == 0;
}

// Clears the bit of a chunk that holds at least one sector to keep and sets none, so a bit still
// set at the end was set on entry and covers free clusters. The list must be sorted by start
// sector, as FsUtilGetPartitions leaves it.
void FsUtilKeepUsedChunks(const FsUtilPartition *list, uint64_t capacity, uint64_t chunkSectors,
                          BitVector *chunks)
{
   if (chunkSectors == 0) {
      BitVector_SetRange(chunks, 0, chunks->numBits, false);
      return;
   }
   uint64_t gapStart = 0;
   for (const FsUtilPartition *p = list; p != nullptr; p = p->next) {
      KeepRange(chunks, chunkSectors, gapStart, std::min(p->startSector, capacity));
      // Taking the larger value keeps gapStart from moving back when a partition lies inside an
      // earlier one.
      gapStart = std::max(gapStart, p->startSector + p->numSectors);
   }
   KeepRange(chunks, chunkSectors, gapStart, capacity);
   for (const FsUtilPartition *p = list; p != nullptr; p = p->next) {
      Volume v;
      uint64_t partEnd = std::min(p->startSector + p->numSectors, capacity);
      if (p->bitmap == nullptr || !GetVolume(p, &v)) {
         KeepRange(chunks, chunkSectors, p->startSector, partEnd);
         continue;
      }
      uint64_t end = std::min(p->startSector + v.totalSectors, capacity);
      for (uint64_t s = p->startSector; s < end;) {
         uint64_t cluster = (s - p->startSector) / v.spc;
         // Skips eight free clusters at once when their bitmap byte is zero: cluster 8 at 8
         // sectors apiece moves s on to cluster 16. The last condition keeps the skip inside the
         // volume, because bits past its last cluster must count as used.
         if (cluster % 8 == 0 && cluster / 8 < p->bitmapBytes && p->bitmap[cluster / 8] == 0 &&
             cluster + 8 <= v.totalClusters) {
            s = p->startSector + (cluster + 8) * v.spc;
         } else if (ClusterInUse(p, v, cluster)) {
            KeepRange(chunks, chunkSectors, s, s + 1);
            // One used sector settles the whole chunk, so the walk goes on at the next chunk,
            // which may begin in the middle of a cluster.
            s = (s / chunkSectors + 1) * chunkSectors;
         } else {
            s = p->startSector + (cluster + 1) * v.spc;
         }
      }
      /* Sectors of the partition past the volume (its backup boot sector) are kept. */
      KeepRange(chunks, chunkSectors, end, partEnd);
   }
}

// Opens a disk and returns its allocated chunks minus those that hold used data, with page file
// clusters treated as free. The caller frees the vector. Failures give null and leave chunkKb
// untouched.
BitVector *FsUtil_GetUnusedChunks(const char *diskPath, void *crypto, uint32_t *chunkKb)
{
   static const char fn[] = "FsUtil_GetUnusedChunks";
   norvane::OwnedDiskHandle disk;
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_OpenWithInfo(diskPath, 10, static_cast<KeySafeUserRing *>(crypto),
                                           norvane::Out(disk), &info);
   if (err != DISKLIBERR_SUCCESS) {
      Log("%s: Cannot open %s: %s\n", fn, diskPath, DiskLib_Err2String(err));
      return nullptr;
   }
   uint64_t capacity = info != nullptr ? info->capacity : 0;
   // The capacity is copied out first, because info is gone after this call.
   DiskLib_FreeInfo(info);
   uint64_t chunkSectors = 0;
   norvane::Owned<BitVector, BitVector_Free> chunks;
   err = DiskLib_GetAllocatedChunksAll(disk.get(), 0, 1, &chunkSectors, norvane::Out(chunks));
   if (err != DISKLIBERR_SUCCESS || chunks == nullptr || chunkSectors == 0) {
      Log("%s: Failed getting allocated chunks for %s: %s\n", fn, diskPath,
          DiskLib_Err2String(err));
      return nullptr;
   }
   FsUtilPartition *list = nullptr;
   if (!FsUtilGetPartitions(FsUtilDiskRead, disk.get(), true, &list)) {
      Log("%s: partition info unavailable\n", fn);
      return nullptr;
   }
   FsUtilKeepUsedChunks(list, capacity, chunkSectors, chunks.get());
   *chunkKb = (uint32_t)(chunkSectors / 2);
   FsUtilFreePartitions(list);
   return chunks.release();
}

}  // extern "C"
