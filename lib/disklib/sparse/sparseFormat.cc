/*
 * The hosted sparse extent file format: header coding, the rules an open
 * applies to a header, the table shape and the header peeks.
 */
#include "disklib/sparse/sparseFormat.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "disklib/diskLibInt.h"

// Converts the sparse header and the larger legacy header between little-endian file bytes and
// structs, and decides whether a decoded header describes tables that fit the file. Decoding
// judges nothing; the check functions test version, flags and grain size, and the bound functions
// then compute the table shape and hold the offsets against the file's size. That shape, a
// SparseGeometry, is what Locate and PreallocatedGT need to turn a disk sector or table number
// into a position. No state is kept between calls. The peeks read just a header from an object,
// and the dumps write headers and tables to the log.
#define SPUTIL_LOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-SPUTIL: " fmt, ##__VA_ARGS__)
#define SPARSE_LOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-SPARSE: " fmt, ##__VA_ARGS__)

namespace {

const char kFailedCheckHeader[] = "Failed to check header.";

// Assembled byte by byte, so it works on any host byte order and at odd offsets such as 77 in the
// header: bytes 34 12 (hex) give 0x1234.
uint16_t Get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t *p)
{
   // Each byte is widened before the shift; a plain int would overflow for a top byte of 0x80 or
   // more.
   return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
          ((uint32_t)p[3] << 24);
}
uint64_t Get64(const uint8_t *p) { return Get32(p) | ((uint64_t)Get32(p + 4) << 32); }
void Put16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
void Put32(uint8_t *p, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}
void Put64(uint8_t *p, uint64_t v) { Put32(p, (uint32_t)v); Put32(p + 4, (uint32_t)(v >> 32)); }

// Writes size + 1 bytes, so dst needs room for one more than the field. The file's field may be
// full and carry no terminator.
void GetText(char *dst, const uint8_t *src, size_t size)
{
   memcpy(dst, src, size);
   dst[size] = '\0';
}

// Text that fills the field is stored without a terminator, and longer text is cut. The bytes
// after shorter text are not touched; they are zero because the encoder clears its buffer first.
void PutText(uint8_t *dst, const char *src, size_t size)
{
   size_t len = strnlen(src, size);
   memcpy(dst, src, len);
}

// Zero needs its own test, since 0 & (0 - 1) is 0 as well.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Rounds up without forming a + b - 1, which could wrap for a large a. 1025 over 512 gives 2 + 1 =
// 3; b must not be 0.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

} // namespace

extern "C" {

// The file's fields are packed: the 64-bit capacity starts at byte 12, so the struct cannot simply
// be laid over the bytes. The magic number is not tested here; that is left to the caller.
void
SparseExtentHeader_Decode(const uint8_t bytes[SPARSE_HEADER_BYTES], SparseExtentHeader *h)
{
   h->magicNumber = Get32(bytes + 0);
   h->version = Get32(bytes + 4);
   h->flags = Get32(bytes + 8);
   h->capacity = Get64(bytes + 12);
   h->grainSize = Get64(bytes + 20);
   h->descriptorOffset = Get64(bytes + 28);
   h->descriptorSize = Get64(bytes + 36);
   h->numGTEsPerGT = Get32(bytes + 44);
   h->rgdOffset = Get64(bytes + 48);
   h->gdOffset = Get64(bytes + 56);
   h->overHead = Get64(bytes + 64);
   h->uncleanShutdown = bytes[72];
   memcpy(h->newlineTest, bytes + 73, 4);
   h->compressAlgorithm = Get16(bytes + 77);
}

void
SparseExtentHeader_Encode(const SparseExtentHeader *h, uint8_t bytes[SPARSE_HEADER_BYTES])
{
   // The last field ends at byte 79; clearing first makes the rest of the header zero instead of
   // whatever the buffer held.
   memset(bytes, 0, SPARSE_HEADER_BYTES);
   Put32(bytes + 0, h->magicNumber);
   Put32(bytes + 4, h->version);
   Put32(bytes + 8, h->flags);
   Put64(bytes + 12, h->capacity);
   Put64(bytes + 20, h->grainSize);
   Put64(bytes + 28, h->descriptorOffset);
   Put64(bytes + 36, h->descriptorSize);
   Put32(bytes + 44, h->numGTEsPerGT);
   Put64(bytes + 48, h->rgdOffset);
   Put64(bytes + 56, h->gdOffset);
   Put64(bytes + 64, h->overHead);
   bytes[72] = h->uncleanShutdown;
   memcpy(bytes + 73, h->newlineTest, 4);
   Put16(bytes + 77, h->compressAlgorithm);
}

void
COWDiskHeader_Decode(const uint8_t bytes[COWDISK_HEADER_BYTES], COWDiskHeader *h)
{
   // Only one of the two layouts at byte 32 is read below. Clearing first leaves the fields of the
   // other one zero or empty.
   memset(h, 0, sizeof *h);
   h->magicNumber = Get32(bytes + 0);
   h->version = Get32(bytes + 4);
   h->flags = Get32(bytes + 8);
   h->numSectors = Get32(bytes + 12);
   h->grainSize = Get32(bytes + 16);
   h->rootOffset = Get32(bytes + 20);
   h->numRootEntries = Get32(bytes + 24);
   h->freeSector = Get32(bytes + 28);
   // The area from byte 32 up to 1056 has two meanings, chosen by the root flag: a disk shape for
   // a root, the parent's file name otherwise. Flags must therefore be decoded before it.
   if (h->flags & COWDFLAG_ROOT) {
      h->cylinders = Get32(bytes + 32);
      h->heads = Get32(bytes + 36);
      h->sectors = Get32(bytes + 40);
   } else {
      GetText(h->parentFileName, bytes + 32, COWDISK_MAX_PARENT_FILELEN);
   }
   h->parentGeneration = Get32(bytes + 1056);
   h->generation = Get32(bytes + 1060);
   // The text fields lie end to end in the file: 1064 + 60 = 1124 and 1124 + 512 = 1636. The
   // terminator GetText adds exists only in the struct.
   GetText(h->name, bytes + 1064, 60);
   GetText(h->description, bytes + 1124, 512);
   h->savedGeneration = Get32(bytes + 1636);
   GetText(h->driveType, bytes + 1640, 8);
   h->diskNum = Get32(bytes + 1648);
   h->numDisks = Get32(bytes + 1652);
   h->totalCylinders = Get32(bytes + 1656);
   h->totalHeads = Get32(bytes + 1660);
   h->totalSectors = Get32(bytes + 1664);
   h->totalCapacity = Get32(bytes + 1668);
   h->sequenceNumber = Get32(bytes + 1672);
   h->singleCOWDiskSize = Get32(bytes + 1676);
   h->virtualHWVersion = Get32(bytes + 1680);
   h->toolsVersion = Get32(bytes + 1684);
}

void
COWDiskHeader_Encode(const COWDiskHeader *h, uint8_t bytes[COWDISK_HEADER_BYTES])
{
   memset(bytes, 0, COWDISK_HEADER_BYTES);
   Put32(bytes + 0, h->magicNumber);
   Put32(bytes + 4, h->version);
   Put32(bytes + 8, h->flags);
   Put32(bytes + 12, h->numSectors);
   Put32(bytes + 16, h->grainSize);
   Put32(bytes + 20, h->rootOffset);
   Put32(bytes + 24, h->numRootEntries);
   Put32(bytes + 28, h->freeSector);
   // Takes the same branch as the decoder. Changing the root flag in h without filling the
   // matching fields would store the wrong kind of data here.
   if (h->flags & COWDFLAG_ROOT) {
      Put32(bytes + 32, h->cylinders);
      Put32(bytes + 36, h->heads);
      Put32(bytes + 40, h->sectors);
   } else {
      PutText(bytes + 32, h->parentFileName, COWDISK_MAX_PARENT_FILELEN);
   }
   Put32(bytes + 1056, h->parentGeneration);
   Put32(bytes + 1060, h->generation);
   PutText(bytes + 1064, h->name, 60);
   PutText(bytes + 1124, h->description, 512);
   Put32(bytes + 1636, h->savedGeneration);
   PutText(bytes + 1640, h->driveType, 8);
   Put32(bytes + 1648, h->diskNum);
   Put32(bytes + 1652, h->numDisks);
   Put32(bytes + 1656, h->totalCylinders);
   Put32(bytes + 1660, h->totalHeads);
   Put32(bytes + 1664, h->totalSectors);
   Put32(bytes + 1668, h->totalCapacity);
   Put32(bytes + 1672, h->sequenceNumber);
   Put32(bytes + 1676, h->singleCOWDiskSize);
   Put32(bytes + 1680, h->virtualHWVersion);
   Put32(bytes + 1684, h->toolsVersion);
}

// Gives the lowest version that can carry the flags. A flag outside the compatible mask is tested
// first, so it gives 3 even when the magic-entry flag is set too.
uint32_t
SparseFormat_VersionForFlags(uint32_t flags)
{
   if (flags & ~SPARSEFLAG_COMPAT_MASK) {
      return 3;
   }
   return (flags & SPARSEFLAG_MAGIC_GTE) ? 2 : 1;
}

// Expects the magic number to have been checked already. *reason is written only on failure, and
// *rewrite is only ever set to true, so the caller must initialise both.
DiskLibError
SparseFormat_CheckHeader(SparseExtentHeader *h, bool *rewrite, const char **reason)
{
   if (h->version > SPARSE_VERSION_MAX) {
      *reason = "Unsupported file header version.";
      return DISKLIBERR_UNSUPPORTEDDISKVERSION;
   }
   if (h->version == SPARSE_VERSION_MAX && h->flags > SPARSEFLAG_INCOMPAT_KNOWN) {
      *reason = "Unsupported incompatible flags.";
      return DISKLIBERR_UNSUPPORTEDFEATURE;
   }
   if (h->version < SPARSE_VERSION_MAX && (h->flags & ~SPARSEFLAG_COMPAT_MASK)) {
      // An older header is not refused for such flags; they are cleared in the struct alone. The
      // file still holds them until the caller acts on *rewrite.
      h->flags &= SPARSEFLAG_COMPAT_MASK;
      *rewrite = true;
      SPARSE_LOG(DISKLIB_LOG_WARNING, "Dropping incompatible flags from disk whose version "
                 "pre-dates incompatible flags.\n");
   }
   // A grain of 128 sectors passes; 96 is no power of two, and 4 is below the minimum of 8 sectors
   // (4096 bytes).
   if (!IsPowerOfTwo(h->grainSize) || h->grainSize < 8) {
      *reason = kFailedCheckHeader;
      return DISKLIBERR_NEEDSREPAIR;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
SparseFormat_CheckLegacyHeader(const COWDiskHeader *h, bool dunfsSparse, const char **reason)
{
   // With dunfsSparse the minimum does not apply, so grains of 1, 2 or 4 sectors are accepted too.
   if (!IsPowerOfTwo(h->grainSize) || (!dunfsSparse && h->grainSize < 8)) {
      *reason = kFailedCheckHeader;
      return DISKLIBERR_NEEDSREPAIR;
   }
   return DISKLIBERR_SUCCESS;
}

// Returns false with geo untouched when a value is out of range. With a capacity of 4194304
// sectors, grains of 128 and 512 entries, a table covers 65536 sectors, so there are 64 tables of
// 2048 bytes (4 sectors), and their 256-byte directory takes 1 sector. Zero capacity is accepted
// and gives no tables.
bool
SparseFormat_Geometry(uint64_t capacity, uint64_t grainSize, uint32_t numGTEsPerGT,
                      SparseGeometry *geo)
{
   if (!IsPowerOfTwo(grainSize) || grainSize > SPARSE_MAX_GRAINSIZE ||
       !IsPowerOfTwo(numGTEsPerGT) || numGTEsPerGT > SPARSE_MAX_GTES_PER_GT ||
       capacity > SPARSE_MAX_CAPACITY) {
      return false;
   }
   /* Both factors are bounded above, so neither product can overflow. */
   uint64_t gtCoverage = grainSize * numGTEsPerGT;
   // A partly used last table counts in full: when a table covers 65536 sectors, a capacity of
   // 65537 needs two.
   uint64_t numGTs = CeilDiv(capacity, gtCoverage);
   geo->grainSize = grainSize;
   geo->numGTEsPerGT = numGTEsPerGT;
   geo->gtBytes = numGTEsPerGT * 4;
   geo->gtSectors = (uint32_t)CeilDiv(geo->gtBytes, SPARSE_SECTOR_SIZE);
   geo->numGTs = (uint32_t)numGTs;
   geo->gdSectors = (uint32_t)CeilDiv(numGTs * 4, SPARSE_SECTOR_SIZE);
   return true;
}

// The failure reason is set before the first test and cleared only at the end, so each early
// return carries it. geo may already be filled when a later test fails, so use it only after
// success.
DiskLibError
SparseFormat_BoundHeader(const SparseExtentHeader *h, uint64_t fileSectors,
                         SparseGeometry *geo, const char **reason)
{
   *reason = kFailedCheckHeader;
   DiskLibError bad = DISKLIBERR_NEEDSREPAIR;
   if (!SparseFormat_Geometry(h->capacity, h->grainSize, h->numGTEsPerGT, geo)) {
      return bad;
   }
   /* Offsets are checked against the file without adding them blindly. */
   auto inside = [fileSectors](uint64_t start, uint64_t len) {
      // The first test guards the subtraction from wrapping. In a file of 1000 sectors, start 990
      // with length 20 fails because 20 is more than the 10 left.
      return start <= fileSectors && len <= fileSectors - start;
   };
   // The main directory is required, so offset 0 is an error here. For the redundant directory and
   // the descriptor, 0 means there is none and skips the range test.
   if (h->gdOffset == 0 || !inside(h->gdOffset, geo->gdSectors)) {
      return bad;
   }
   if (h->rgdOffset != 0 && !inside(h->rgdOffset, geo->gdSectors)) {
      return bad;
   }
   /* A stream with markers reads no redundant copy (other tools set the
    * flag on such files without one); elsewhere the flag needs the copy. */
   if ((h->flags & SPARSEFLAG_USE_REDUNDANT) && h->rgdOffset == 0 &&
       !(h->flags & SPARSEFLAG_COMPRESSED_MARKERS)) {
      return bad;
   }
   if (h->descriptorOffset != 0 && !inside(h->descriptorOffset, h->descriptorSize)) {
      return bad;
   }
   *reason = NULL;
   return DISKLIBERR_SUCCESS;
}

// For a disk split over several files, startSector is where this file begins within the whole; it
// matters only with the big flag.
uint64_t
SparseFormat_LegacyCapacity(const COWDiskHeader *h, uint64_t startSector)
{
   bool root = (h->flags & COWDFLAG_ROOT) != 0;
   if (!(h->flags & COWDFLAG_BIG)) {
      // The cast makes the product 64-bit: 16383 * 16 * 63 gives 16514064.
      return root ? (uint64_t)h->cylinders * h->heads * h->sectors : h->numSectors;
   }
   // A child's total is the larger of its two size fields.
   uint64_t total = root ? h->totalCapacity
                         : (h->numSectors > h->totalCapacity ? h->numSectors : h->totalCapacity);
   // What remains after startSector is capped at one file's share. With a total of 10000000 and a
   // share of 4000000, a start of 0 gives 4000000 and a start of 8000000 gives 2000000; a start
   // past the total gives 0 instead of wrapping.
   uint64_t rest = total > startSector ? total - startSector : 0;
   return rest < h->singleCOWDiskSize ? rest : h->singleCOWDiskSize;
}

uint64_t
SparseFormat_LegacyMetadataSectors(const SparseGeometry *geo)
{
   // After SparseFormat_BoundLegacyHeader, numGTs is the header's directory length, so tables for
   // spare entries are counted too. The cast keeps the product from wrapping at 32 bits.
   return COWDISK_HEADER_SECTORS + geo->gdSectors + (uint64_t)geo->numGTs * geo->gtSectors;
}

DiskLibError
SparseFormat_BoundLegacyHeader(const COWDiskHeader *h, bool dunfsSparse, uint64_t startSector,
                               uint64_t fileSectors, SparseGeometry *geo, uint64_t *capacity,
                               const char **reason)
{
   *reason = kFailedCheckHeader;
   DiskLibError bad = DISKLIBERR_NEEDSREPAIR;
   // The legacy header has no field for the entries per table, so the count follows from the kind
   // of file.
   uint32_t perGT = dunfsSparse ? COWDISK_DUNFS_GTES_PER_GT : COWDISK_GTES_PER_GT;
   uint64_t cap = SparseFormat_LegacyCapacity(h, startSector);
   if (!SparseFormat_Geometry(cap, h->grainSize, perGT, geo)) {
      return bad;
   }
   /* The directory size is the header's, not the computed one. */
   if (h->numRootEntries < geo->numGTs) {
      return bad;
   }
   // Widened before the multiplication: 2^30 entries times 4 would be 0 in 32 bits and pass the
   // size test below.
   uint64_t gdSectors = CeilDiv((uint64_t)h->numRootEntries * 4, SPARSE_SECTOR_SIZE);
   // The directory may not start inside the header, and its end is tested by subtraction, which is
   // valid once rootOffset is known to lie within the file.
   if (h->rootOffset < COWDISK_HEADER_SECTORS || h->rootOffset > fileSectors ||
       gdSectors > fileSectors - h->rootOffset) {
      return bad;
   }
   // Replaces the computed shape only now that the directory is known to fit. If the capacity
   // needs 64 tables and the header has 128 entries, geo says 128 tables and 1 directory sector.
   geo->numGTs = h->numRootEntries;
   geo->gdSectors = (uint32_t)gdSectors;
   *capacity = cap;
   *reason = NULL;
   return DISKLIBERR_SUCCESS;
}

// With grains of 128 and 512 entries per table, sector 70000 is grain 546 at sector 112 within it,
// found in table 1, entry 34. The sector is not checked against the capacity; the caller must do
// that.
void
SparseFormat_Locate(const SparseGeometry *geo, uint64_t sector, SparseLocation *loc)
{
   loc->grain = sector / geo->grainSize;
   loc->sectorInGrain = sector % geo->grainSize;
   loc->gdIndex = (uint32_t)(loc->grain / geo->numGTEsPerGT);
   loc->gtIndex = (uint32_t)(loc->grain % geo->numGTEsPerGT);
}

// Counts on the tables lying in order right behind their directory; dirSector chooses the main or
// the redundant set. Directory at 21, 1 directory sector and 4-sector tables put table 3 at 21 + 1
// + 12 = 34.
uint64_t
SparseFormat_PreallocatedGT(const SparseGeometry *geo, uint64_t dirSector, uint32_t i)
{
   return dirSector + geo->gdSectors + (uint64_t)i * geo->gtSectors;
}

bool
SparseExtent_PeekHeader(ObjLibHandle handle, uint64_t offset, const void *buffer,
                        uint64_t *descriptorOffsetBytes, uint64_t *descriptorSizeBytes,
                        uint64_t *capacity)
{
   uint8_t bytes[SPARSE_HEADER_BYTES];
   // A given buffer must hold a whole header; handle and offset are then not used.
   if (buffer != NULL) {
      memcpy(bytes, buffer, sizeof bytes);
   } else if (ObjLib_GetErrorClass(ObjLib_ReadSync(handle, bytes, sizeof bytes, offset)) != 0) {
      return false;
   }
   SparseExtentHeader h;
   SparseExtentHeader_Decode(bytes, &h);
   // Only the magic number is tested, not version or shape, so the capacity handed out is the
   // header's claim. The outputs are untouched when the result is false.
   if (h.magicNumber != SPARSE_MAGICNUMBER) {
      return false;
   }
   /* A descriptor area that would overflow a byte count is no descriptor. */
   if (h.descriptorOffset > UINT64_MAX / SPARSE_SECTOR_SIZE ||
       h.descriptorSize > UINT64_MAX / SPARSE_SECTOR_SIZE) {
      return false;
   }
   *descriptorOffsetBytes = h.descriptorOffset * SPARSE_SECTOR_SIZE;
   *descriptorSizeBytes = h.descriptorSize * SPARSE_SECTOR_SIZE;
   *capacity = h.capacity;
   return true;
}

// Both outputs are written only when the read succeeded and the magic number matches.
bool
SparseExtent_PeekLegacyHeader(ObjLibHandle handle, uint32_t *diskNum, uint32_t *numDisks)
{
   uint8_t *bytes = new uint8_t[COWDISK_HEADER_BYTES];
   bool ok = ObjLib_GetErrorClass(ObjLib_ReadSync(handle, bytes, COWDISK_HEADER_BYTES, 0)) == 0;
   if (ok) {
      COWDiskHeader h;
      COWDiskHeader_Decode(bytes, &h);
      ok = h.magicNumber == COWDISK_MAGIC;
      if (ok) {
         *diskNum = h.diskNum;
         *numDisks = h.numDisks;
      }
   }
   // Reached on failure as well as success, since neither test above returns early.
   delete[] bytes;
   return ok;
}

void
SparseFormat_DumpHeader(const char *fileName, const SparseExtentHeader *h)
{
   const int lv = DISKLIB_LOG_INFO;
   // The 64-bit values below are cast because uint64_t is unsigned long on some platforms, which
   // %llu does not match.
   SPUTIL_LOG(lv, "****** Dumping sparse header of \"%s\" ******\n", fileName);
   SPUTIL_LOG(lv, "\tmagicNumber:       0x%x\n", h->magicNumber);
   SPUTIL_LOG(lv, "\tversion:           0x%x\n", h->version);
   SPUTIL_LOG(lv, "\tflags:             0x%x\n", h->flags);
   SPUTIL_LOG(lv, "\tcapacity:          %llu\n", (unsigned long long)h->capacity);
   SPUTIL_LOG(lv, "\tgrainSize:         %llu\n", (unsigned long long)h->grainSize);
   SPUTIL_LOG(lv, "\tdescriptorOffset:  %llu\n", (unsigned long long)h->descriptorOffset);
   SPUTIL_LOG(lv, "\tdescriptorSize:    %llu\n", (unsigned long long)h->descriptorSize);
   SPUTIL_LOG(lv, "\tnumGTEsPerGT:      %u\n", h->numGTEsPerGT);
   SPUTIL_LOG(lv, "\trgdOffset:         %llu\n", (unsigned long long)h->rgdOffset);
   SPUTIL_LOG(lv, "\tgdOffset:          %llu\n", (unsigned long long)h->gdOffset);
   SPUTIL_LOG(lv, "\toverHead:          %llu\n", (unsigned long long)h->overHead);
   SPUTIL_LOG(lv, "****** end of sparse header dump ******\n");
}

void
SparseFormat_DumpLegacyHeader(const char *fileName, const COWDiskHeader *h)
{
   const int lv = DISKLIB_LOG_INFO;
   char magic[5];
   for (int i = 0; i < 4; i++) {
      // Lowest byte first, which is the order the characters have in the file.
      magic[i] = (char)(h->magicNumber >> (8 * i));
   }
   magic[4] = '\0';
   SPUTIL_LOG(lv, "****** Dumping sparse header of \"%s\" ******\n", fileName);
   SPUTIL_LOG(lv, "\tmagicNumber:       %s\n", magic);
   SPUTIL_LOG(lv, "\tversion:           %u\n", h->version);
   SPUTIL_LOG(lv, "\tflags:             %s%s%s%s%s\n", (h->flags & COWDFLAG_ROOT) ? "ROOT " : "",
              (h->flags & COWDFLAG_BIG) ? "BIG " : "",
              (h->flags & COWDFLAG_VERSIONED) ? "VERSIONED " : "",
              (h->flags & COWDFLAG_CHECKCAPABLE) ? "CHECKCAPABLE " : "",
              (h->flags & COWDFLAG_INCONSISTENT) ? "INCONSISTENT" : "");
   SPUTIL_LOG(lv, "\tnumSectors:        %u\n", h->numSectors);
   SPUTIL_LOG(lv, "\tgrainSize:         %u\n", h->grainSize);
   SPUTIL_LOG(lv, "\trootOffset:        %u\n", h->rootOffset);
   SPUTIL_LOG(lv, "\tnumRootEntries:    %u\n", h->numRootEntries);
   SPUTIL_LOG(lv, "\tfreeSector:        %u\n", h->freeSector);
   // Follows the decoder's choice: for a root the parent name was not read, so the shape is shown
   // instead.
   if (h->flags & COWDFLAG_ROOT) {
      SPUTIL_LOG(lv, "\tcylinders:         %u\n", h->cylinders);
      SPUTIL_LOG(lv, "\theads:             %u\n", h->heads);
      SPUTIL_LOG(lv, "\tsectors:           %u\n", h->sectors);
   } else {
      SPUTIL_LOG(lv, "\tparentFileName:    %s\n", h->parentFileName);
      SPUTIL_LOG(lv, "\tparentGeneration:  %u\n", h->parentGeneration);
   }
   SPUTIL_LOG(lv, "\tgeneration:        %u\n", h->generation);
   SPUTIL_LOG(lv, "\tname:              %s\n", h->name);
   SPUTIL_LOG(lv, "\tdescription:       %s\n", h->description);
   SPUTIL_LOG(lv, "\tsavedGeneration:   %u\n", h->savedGeneration);
   SPUTIL_LOG(lv, "\tdriveType:         %s\n", h->driveType);
   SPUTIL_LOG(lv, "\tdiskNum:           %u\n", h->diskNum);
   SPUTIL_LOG(lv, "\tnumDisks:          %u\n", h->numDisks);
   SPUTIL_LOG(lv, "\ttotalCylinders:    %u\n", h->totalCylinders);
   SPUTIL_LOG(lv, "\ttotalHeads:        %u\n", h->totalHeads);
   SPUTIL_LOG(lv, "\ttotalSectors:      %u\n", h->totalSectors);
   SPUTIL_LOG(lv, "\ttotalCapacity:     %u\n", h->totalCapacity);
   SPUTIL_LOG(lv, "\tsequenceNumber:    %u\n", h->sequenceNumber);
   SPUTIL_LOG(lv, "\tsingleCOWDiskSize: %u\n", h->singleCOWDiskSize);
   SPUTIL_LOG(lv, "\tvirtualHWVersion:  %u\n", h->virtualHWVersion);
   SPUTIL_LOG(lv, "\ttoolsVersion:      %u\n", h->toolsVersion);
   SPUTIL_LOG(lv, "****** end of sparse header dump ******\n");
}

// Collects the table in one string and logs it with a single call. With no entries, only the title
// is logged.
void
SparseFormat_DumpTable(const char *title, const uint32_t *entries, uint32_t count)
{
   std::string text(title);
   char item[32];
   for (uint32_t i = 0; i < count; i++) {
      // Starts a row with the index of its first entry: 10 entries make rows labelled 0 and 8.
      if (i % 8 == 0) {
         snprintf(item, sizeof item, "\n%4d: ", (int)i);
         text += item;
      }
      snprintf(item, sizeof item, " %8u", entries[i]);
      text += item;
   }
   SPUTIL_LOG(DISKLIB_LOG_INFO, "%s\n", text.c_str());
}

} // extern "C"
