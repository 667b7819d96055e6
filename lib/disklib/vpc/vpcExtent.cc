// Virtual Hard Disk image files as extents.  Every structure of the format
// is big-endian; the extent converts what it reads and writes the block
// table and bitmaps back in the file's own order.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/flat/flatExtent.h"
#include "disklib/gcache.h"
#include "disklib/extent/imageFormatUtil.h"
#include "disklib/vpc/vpcExtent.h"
#include "file/file.h"
#include "core/safeAlloc.h"

// The format is joined to the prefix by literal concatenation, so fmt must be a string literal,
// not a variable.
#define VPCLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-VPCSPARSE: " fmt, ##__VA_ARGS__)
// Same prefix without the blank after the colon, for messages that start with a function name.
#define VPCLOG_TIGHT(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-VPCSPARSE:" fmt, ##__VA_ARGS__)
#define VPCFLATLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-VPCFLAT: " fmt, ##__VA_ARGS__)

using diskimage::Finish;
using diskimage::NewInfo;
using diskimage::QueueData;
using diskimage::SpaceUsed;
using diskimage::Take;

namespace {

const uint32_t kSector = 512;
// A 512-byte footer copy followed by the 1024-byte dynamic header.
const uint32_t kHeadBytes = 1536;
const uint32_t kFooterBytes = 512;
// Being all ones, this value has the same bytes in either byte order, so a table filled with 0xff
// reads as unallocated throughout.
const uint32_t kUnallocated = 0xFFFFFFFFu;
const uint32_t kTypeFixed = 2;
const uint32_t kTypeDynamic = 3;
const uint32_t kTypeDifferencing = 4;
/* The largest block table read into memory (2^22 entries: 8 PiB in
 * 2 MiB blocks); a header asking for more is not believed. */
const uint32_t kMaxTableEntries = 1u << 22;
const uint32_t kMaxLocatorData = 4096;

// The cast comes before the shift because a uint8_t promotes to int, and a top byte of 0x80 or
// more shifted by 24 does not fit one. Bytes 00 20 00 00 give 0x00200000, which is 2097152.
uint32_t Be32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint64_t Be64(const uint8_t *p)
{
   return (uint64_t)Be32(p) << 32 | Be32(p + 4);
}

void PutBe32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 24);
   p[1] = (uint8_t)(v >> 16);
   p[2] = (uint8_t)(v >> 8);
   p[3] = (uint8_t)v;
}

/* The fields of a footer the extent uses. */
struct Footer {
   // False by default, so a Footer that was never parsed is refused by the same test as one with a
   // wrong cookie. The probes rely on this when the read of the footer fails.
   bool valid = false;   /* cookie "conectix" */
   uint64_t currentSize = 0;
   uint32_t diskType = 0;
};

// Needs 64 readable bytes at p. The numbers are filled in even when the cookie does not match, so
// a caller must look at valid before it believes them.
Footer ParseFooter(const uint8_t *p)
{
   Footer f;
   f.valid = memcmp(p, "conectix", 8) == 0;
   f.currentSize = Be64(p + 48);
   f.diskType = Be32(p + 60);
   return f;
}

// tableOffset is a byte offset in the file, while the entries of the table it leads to are sector
// numbers.
struct DynamicHeader {
   bool valid = false;   /* cookie "cxsparse" */
   uint64_t tableOffset = 0;
   uint32_t maxTableEntries = 0;
   uint32_t blockSize = 0;
};

// Takes a pointer to the header itself, which is kFooterBytes into the file's head, and reads its
// first 36 bytes. As with the footer, the other fields mean nothing unless valid is set.
DynamicHeader ParseDynamicHeader(const uint8_t *p)
{
   DynamicHeader h;
   h.valid = memcmp(p, "cxsparse", 8) == 0;
   h.tableOffset = Be64(p + 16);
   h.maxTableEntries = Be32(p + 28);
   h.blockSize = Be32(p + 32);
   return h;
}

DiskLibError FromObj(ObjLibError err)
{
   return err == OBJLIB_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS
                                : DiskLib_MakeErrorFromObjLib(err);
}

/* The last 512 bytes, or the last 511 of a file whose size is not a whole
 * number of sectors (images written with 511-byte footers). */
DiskLibError ReadTrailingFooter(ObjLibHandle h, uint64_t size, uint8_t *out)
{
   // Cleared first so that the 512th byte is defined when only 511 are read.
   memset(out, 0, kFooterBytes);
   if (size < kFooterBytes) {
      return DISKLIBERR_INVAL;
   }
   // A 2048-byte file is read from 1536 for 512 bytes; a 2047-byte file is also read from 1536,
   // but for 511. Both footers thus start on a sector boundary, and the fields the extent parses
   // lie well before the last byte.
   uint64_t n = size % kSector == 0 ? kFooterBytes : kFooterBytes - 1;
   return FromObj(ObjLib_ReadSync(h, out, n, size - n));
}

/* The head of a dynamic or differencing file: footer copy and dynamic
 * header, both sound, with a block size the extent serves. */
DiskLibError ReadHead(ObjLibHandle h, uint64_t size, uint8_t *head, bool *recognised)
{
   *recognised = false;
   // The return value and recognised answer different questions: an error means the head could not
   // be read, while success with recognised still false means it was read and is not a head this
   // extent serves. Callers have to test both.
   if (size < kHeadBytes) {
      return DISKLIBERR_INVAL;
   }
   DiskLibError err = FromObj(ObjLib_ReadSync(h, head, kHeadBytes, 0));
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   Footer f = ParseFooter(head);
   DynamicHeader d = ParseDynamicHeader(head + kFooterBytes);
   if (!f.valid || (f.diskType != kTypeDynamic && f.diskType != kTypeDifferencing) ||
       !d.valid) {
      return DISKLIBERR_SUCCESS;
   }
   // Blocks of 2 MiB or 512 KiB, which are 4096 or 1024 sectors. The arithmetic on blocks and
   // bitmaps further down divides by these sizes and so depends on a zero never getting past here.
   if (d.blockSize != 2097152 && d.blockSize != 524288) {
      VPCLOG(DISKLIB_LOG_WARNING, "%x (%u) is not a valid block size \n", d.blockSize,
             d.blockSize);
      return DISKLIBERR_SUCCESS;
   }
   *recognised = true;
   return DISKLIBERR_SUCCESS;
}



}  // namespace

// Finds cylinders, heads and sectors per track for a capacity by trying 17, 31 and then 63 sectors
// per track until the cylinders fit in 1024, with 255 for the largest disks. It sets only those
// three fields. Divisions round down, so the geometry may cover slightly less than the capacity,
// which stays the figure to trust for the disk's size.
extern "C" void VpcGeometryFromCapacity(uint64_t sectors, ExtentNativeInfo *info)
{
   // The cap is 267382800 sectors; at that size 255 sectors and 16 heads give exactly 65535
   // cylinders. Larger disks get this same geometry.
   const uint64_t kMax = 65535ull * 16 * 255;
   if (sectors > kMax) {
      sectors = kMax;
   }
   uint64_t spt, heads, cylTimesHeads;
   if (sectors >= 65535ull * 16 * 63) {
      spt = 255;
      heads = 16;
      cylTimesHeads = sectors / spt;
   } else {
      // For 40960 sectors: 40960 / 17 is 2409, which asks for 3 heads and is raised to 4. As 2409
      // is below 4 * 1024, the result stands with 2409 / 4 = 602 cylinders.
      spt = 17;
      cylTimesHeads = sectors / spt;
      heads = (cylTimesHeads + 1023) / 1024;
      if (heads < 4) {
         heads = 4;
      }
      // For 2097152 sectors (1 GiB) the first try wants 121 heads, so 31 sectors and 16 heads are
      // tried. That gives 67650 tracks, still not below 16384, so the next step settles on 63
      // sectors: 33288 tracks and 2080 cylinders.
      if (cylTimesHeads >= heads * 1024 || heads > 16) {
         spt = 31;
         heads = 16;
         cylTimesHeads = sectors / spt;
      }
      if (cylTimesHeads >= heads * 1024) {
         spt = 63;
         heads = 16;
         cylTimesHeads = sectors / spt;
      }
   }
   info->cylinders = (uint32_t)(cylTimesHeads / heads);
   info->heads = (uint32_t)heads;
   info->sectorsPerTrack = (uint32_t)spt;
}

namespace {


/* ---- dynamic and differencing files ---- */

struct VpcSparse {
   // Must stay the first member: the extent is handed out as a pointer to head, and Sparse() casts
   // that pointer back to the whole struct.
   DiskExtent head;
   std::string fileName;
   std::string descDir;
   ObjLibHandle handle = 0;
   // Kept for the life of the extent, because its first 512 bytes are written again as the
   // trailing footer each time the file grows, and the rest holds the parent's names.
   uint8_t fileHead[kHeadBytes] = {};
   Footer footer;
   DynamicHeader dyn;
   uint64_t endSector = 0;     /* where the trailing footer lies now */
   uint64_t capacity = 0;
   uint32_t sectorsPerBlock = 0;
   uint32_t bitmapBytes = 0;
   // Held in the file's byte order so that it can be written back as it is. Read entries through
   // BlockEntry and store them with PutBe32. Stays null when the extent is opened with
   // EXTENT_OPEN_NOIO, as does bitmaps, so block access needs an open without that flag.
   uint32_t *bat = nullptr;    /* big-endian, 4096-aligned */
   uint32_t batCount = 0;
   GTCache *bitmaps = nullptr;
};

VpcSparse *Sparse(DiskExtent *e)
{
   return reinterpret_cast<VpcSparse *>(e);
}

// Does not close the file: the handle has to be closed before this call, since it is lost with the
// struct. The cache and the table may still be null, as they are after an open that failed early.
void FreeSparse(VpcSparse *s)
{
   if (s->bitmaps != nullptr) {
      GTCache_Destroy(s->bitmaps);
   }
   free(s->bat);
   diskimage::FreeExtent(s);
}

uint32_t BitmapSectors(const VpcSparse *s)
{
   return s->bitmapBytes / kSector;
}

// The file sector where the block's bitmap starts, with the block's data right behind the bitmap.
// A block past the table's end counts as unallocated instead of being read out of bounds.
uint32_t BlockEntry(const VpcSparse *s, uint64_t block)
{
   if (block >= s->batCount) {
      return kUnallocated;
   }
   return Be32(reinterpret_cast<const uint8_t *>(&s->bat[block]));
}

// Sector 0 of a block is the top bit of byte 0. Sector 10 is in byte 1, shifted down by 7 - 2 = 5,
// so its mask is 0x20. SetBit uses the same order, and the two must agree.
bool BitSet(const uint8_t *bitmap, uint32_t i)
{
   return (bitmap[i >> 3] >> (7 - (i & 7))) & 1;
}

void SetBit(uint8_t *bitmap, uint32_t i)
{
   bitmap[i >> 3] |= (uint8_t)(0x80 >> (i & 7));
}

/* The block's sector bitmap, read into the cache when absent. */
DiskLibError LoadBitmap(VpcSparse *s, uint32_t block, uint8_t **bitmap)
{
   // An entry can be in the cache without holding its bitmap yet, so being present is not enough;
   // it must also be marked loaded.
   if (GTCache_Contains(s->bitmaps, block) && GTCache_IsLoaded(s->bitmaps, block)) {
      *bitmap = static_cast<uint8_t *>(GTCache_Get(s->bitmaps, block));
      return DISKLIBERR_SUCCESS;
   }
   // The block must be allocated. This is not tested here, and the unallocated mark would be taken
   // for a sector number, so callers look at BlockEntry first.
   uint32_t at = BlockEntry(s, block);
   VPCLOG(DISKLIB_LOG_DEBUG1, "\"%s\" : loading CM #%d located at offset %d\n",
          s->fileName.c_str(), (int)block, (int)at);
   uint8_t *buf = static_cast<uint8_t *>(GTCache_Add(s->bitmaps, block));
   // Widened before the multiplication: in 32 bits the byte offset would wrap from sector 8388608
   // on, which is 4 GiB into the file.
   ObjLibError oerr = ObjLib_ReadSync(s->handle, buf, s->bitmapBytes, (uint64_t)at * kSector);
   if (oerr != OBJLIB_SUCCESS) {
      VPCLOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to load CM cache entry %d.\n",
             s->fileName.c_str(), (int)block);
      // The reference is dropped without marking the entry loaded, so whatever the failed read
      // left in the buffer is not taken for a bitmap.
      GTCache_Unref(s->bitmaps, block);
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   GTCache_SetLoaded(s->bitmaps, block);
   GTCache_Unref(s->bitmaps, block);
   VPCLOG(DISKLIB_LOG_DEBUG1, "\"%s\" : CM #%d loaded (%lu bytes) \n", s->fileName.c_str(),
          (int)block, (unsigned long)s->bitmapBytes);
   *bitmap = buf;
   return DISKLIBERR_SUCCESS;
}

// How many of the vector's sectors lie in the block it starts in. With 4096-sector blocks, a
// request for 200 sectors at 4000 gives 96; the remaining 104 then start at sector 0 of the next
// block.
uint64_t InBlock(const VpcSparse *s, const IOVector *v)
{
   uint64_t left = s->sectorsPerBlock - v->startSector % s->sectorsPerBlock;
   return std::min<uint64_t>(left, v->numSectors);
}

// Opens the file, checks its head, then loads the block table and creates an empty bitmap cache.
// Each stage runs only if those before it succeeded, and a failure leaves its error in err and its
// text in reason for the single cleanup path at the end. *out is set on success only.
DiskLibError VpcSparseOpen(const ExtentOpenParams *params, const char *line,
                           const char *descDir, size_t nodeRoom, CryptoSector *,
                           DiskExtent **out)
{
   std::string name;
   const char *reason = nullptr;
   DiskLibError err = DISKLIBERR_SUCCESS;
   const char *step = "parse";
   if (!diskimage::QuotedName(line, &name, &reason)) {
      VPCLOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to %s (%d): %s\n", "", step,
             (int)DISKLIBERR_INVALIDDISK, reason);
      return DISKLIBERR_INVALIDDISK;
   }
   name = diskimage::JoinDir(name, descDir);
   step = "open";
   VpcSparse *s =
      diskimage::NewExtent<VpcSparse>(&VpcSparseExtentInterface, params, nodeRoom, name, descDir);
   uint64_t size = 0;
   bool recognised = false;
   ObjLibError oerr = ExtentOpenObject("DISKLIB-VPCSPARSE:", params, name.c_str(), descDir,
                                       &s->handle, false);
   if (oerr != OBJLIB_SUCCESS) {
      err = DiskLib_MakeErrorFromObjLib(oerr);
      reason = "ObjLib_Open failed";
   } else if ((oerr = ObjLib_GetSize(s->handle, &size)) != OBJLIB_SUCCESS) {
      err = DiskLib_MakeErrorFromObjLib(oerr);
      reason = "Failed to determine file size.";
   } else if (DISKLIB_FAILED(err = ReadHead(s->handle, size, s->fileHead, &recognised)) ||
              !recognised) {
      // A head that was read but not recognised carries no error of its own, so it is given one
      // here; otherwise the open would go on with fields that mean nothing.
      err = DISKLIB_FAILED(err) ? err : (DiskLibError)DISKLIBERR_INVALIDDISK;
      reason = "Failed to load header.";
   }
   if (DISKLIB_SUCCEEDED(err)) {
      s->footer = ParseFooter(s->fileHead);
      s->dyn = ParseDynamicHeader(s->fileHead + kFooterBytes);
      // Adding 1 makes both footer lengths come out alike: sizes 2048 and 2047 both give 4 - 1 =
      // 3, the sector where the footer starts and where the next block will be put.
      s->endSector = (size + 1) / kSector - 1;
      // Rounds down, so a size that is not a whole number of sectors loses its tail.
      s->capacity = s->footer.currentSize / kSector;
      s->sectorsPerBlock = s->dyn.blockSize / kSector;
      // One bit for each sector, in whole sectors of bitmap. A 2 MiB block has 4096 sectors and
      // fills 512 bytes exactly; a 512 KiB block needs only 128 bytes but still occupies 512.
      s->bitmapBytes = kSector * ((s->dyn.blockSize + 2097151) / 2097152);
      s->batCount = s->dyn.maxTableEntries;
      /* Every sector of the disk needs a block entry, and a table past the
       * file's end cannot be the one that was written. */
      uint64_t blocksNeeded = (s->capacity + s->sectorsPerBlock - 1) / s->sectorsPerBlock;
      // The offset is compared with the size before it is subtracted from it, as the unsigned
      // difference would otherwise wrap and let a table far outside the file pass. A 10 GiB disk
      // in 2 MiB blocks needs 5120 entries, so 20480 bytes must follow the offset.
      if (s->batCount > kMaxTableEntries || s->batCount < blocksNeeded ||
          s->dyn.tableOffset > size || (uint64_t)s->batCount * 4 > size - s->dyn.tableOffset) {
         err = DISKLIBERR_INVALIDDISK;
         reason = "Failed to load header.";
      }
   }
   if (DISKLIB_SUCCEEDED(err) && !(params->openFlags & EXTENT_OPEN_NOIO)) {
      uint64_t bytes = (uint64_t)s->batCount * 4;
      // Rounded up to whole 4096-byte units: 1000 entries take 4000 bytes and get 4096. An empty
      // table still gets one unit, so bat is not null once this succeeds.
      uint64_t alloc = (bytes + 4095) & ~4095ull;
      if (posix_memalign(reinterpret_cast<void **>(&s->bat), 4096, alloc != 0 ? alloc : 4096) !=
          0) {
         s->bat = nullptr;
         err = DISKLIBERR_INVAL;
         reason = "Reading VpcSparseCacheClumpTable Failed.";
      } else {
         // The padding behind the table, and the whole buffer when the table is empty, then reads
         // as unallocated.
         memset(s->bat, 0xff, alloc != 0 ? alloc : 4096);
         oerr = bytes != 0 ? ObjLib_ReadSync(s->handle, s->bat, bytes, s->dyn.tableOffset)
                           : OBJLIB_SUCCESS;
         if (oerr != OBJLIB_SUCCESS) {
            err = DiskLib_MakeErrorFromObjLib(oerr);
            reason = "Reading VpcSparseCacheClumpTable Failed.";
         } else {
            // At least one entry, so that the cache is not created with a count of zero when the
            // disk has no blocks.
            s->bitmaps = GTCache_Create(std::max<uint32_t>(s->batCount, 1), s->bitmapBytes);
         }
      }
   }
   if (DISKLIB_FAILED(err)) {
      VPCLOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to %s (%d): %s\n", name.c_str(), step,
             (int)err, reason);
      diskimage::RefusalCause("VHD footer", reason, err);
      // The handle may be open or not, depending on how far the open got. It is closed before the
      // struct that holds it is freed.
      if (s->handle != 0) {
         ObjLib_Close(&s->handle);
      }
      FreeSparse(s);
      return err;
   }
   // A caller that gives no size gets the one from the footer; a size it does give is kept.
   if (params->sectors == 0) {
      s->head.params.sectors = s->capacity;
   }
   *out = &s->head;
   return DISKLIBERR_SUCCESS;
}

DiskLibError VpcSparseExtentClose(DiskExtent *e)
{
   VpcSparse *s = Sparse(e);
   DiskLibError result = DISKLIBERR_SUCCESS;
   if (s->handle != 0) {
      // Copied because ObjLib_Close is given the address of the field, and the message below still
      // needs the number.
      ObjLibHandle h = s->handle;
      ObjLibError oerr = ObjLib_Close(&s->handle);
      if (oerr != OBJLIB_SUCCESS) {
         VPCLOG_TIGHT(DISKLIB_LOG_WARNING, "%s: Failed to close objhandle %d: %s (%lx)\n",
                      "VpcSparseExtentClose", (int)h, ObjLib_Err2String(oerr),
                      (unsigned long)oerr);
         result = DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
      }
   }
   // Freed even when the close failed, so the extent must not be used again whatever is returned.
   FreeSparse(s);
   return result;
}

// Cuts the request into runs of sectors that have the same state and hands each to the link with
// that state; no data is read here. Results go through Extent_HandRun and the token, not the
// return value, which is the same in all cases.
DiskLibError VpcSparseProcessBlock(DiskExtent *e, void *link, void *clientData, IOVector *v,
                                   DiskLibAsyncToken *token, void *extra,
                                   uint32_t requestFlags)
{
   VpcSparse *s = Sparse(e);
   bool differencing = s->footer.diskType == kTypeDifferencing;
   while (v != nullptr && v->numSectors > 0) {
      uint32_t block = (uint32_t)(v->startSector / s->sectorsPerBlock);
      IOVector *piece = Take(&v, InBlock(s, v));
      // A block without an entry is reported absent as a whole, in dynamic and differencing files
      // alike, and no bitmap is loaded for it.
      if (BlockEntry(s, block) == kUnallocated) {
         Extent_HandRun(link, clientData, e, piece, token, EXTENT_DISPOSITION_ABSENT, extra,
                        requestFlags);
         continue;
      }
      uint8_t *bitmap = nullptr;
      DiskLibError err = LoadBitmap(s, block, &bitmap);
      if (DISKLIB_FAILED(err)) {
         Finish(piece, token, err);
         // Take has already separated piece from the rest, so both must be finished here or the
         // remaining sectors would never be accounted for. The rest is null when piece was the end
         // of the request.
         if (v != nullptr) {
            Finish(v, token, err);
         }
         break;
      }
      /* Runs of sectors whose bits agree. */
      while (piece != nullptr && piece->numSectors > 0) {
         uint32_t first = (uint32_t)(piece->startSector % s->sectorsPerBlock);
         bool present = BitSet(bitmap, first);
         uint64_t n = 1;
         // Bits 1, 1, 0, 1 give three runs of 2, 1 and 1 sectors. The index cannot leave the
         // bitmap, because piece was cut at the block's end.
         while (n < piece->numSectors && BitSet(bitmap, first + (uint32_t)n) == present) {
            n++;
         }
         IOVector *run = Take(&piece, n);
         // A clear bit in an allocated block depends on the kind of file: in a differencing file
         // the sector is left to the parent, in a dynamic file it reads as zeros.
         ExtentDisposition kind = present        ? EXTENT_DISPOSITION_PRESENT
                                  : differencing ? EXTENT_DISPOSITION_ABSENT
                                                 : EXTENT_DISPOSITION_ZERO;
         Extent_HandRun(link, clientData, e, run, token, kind, extra, requestFlags);
      }
   }
   return DISKLIBERR_ASYNC;
}

// Writes all the buffers as one contiguous range at byte offset at. The request has no callback,
// and its outcome is what this function returns.
DiskLibError WriteSync(ObjLibHandle h, std::vector<struct iovec> &iov, uint64_t at)
{
   uint64_t bytes = 0;
   for (const struct iovec &x : iov) {
      bytes += x.iov_len;
   }
   ObjLibIORequest q = {iov.data(), (uint32_t)iov.size(), 1, at, bytes, 0, 0, nullptr, nullptr};
   return FromObj(ObjLib_Queue(h, &q));
}

// Adds the same shared buffer as often as needed, so a long gap costs vector entries and not
// memory. The buffer is only ever a source for writes: the const is cast away because iovec has no
// const form. Zero bytes add nothing, as when the caller's sectors start the block.
void AddZeros(std::vector<struct iovec> &iov, uint64_t bytes)
{
   const void *zeros = DiskLib_GetZeroBuffer();
   while (bytes > 0) {
      uint64_t n = std::min<uint64_t>(bytes, DISKLIB_ZERO_BUFFER_SIZE);
      iov.push_back({const_cast<void *>(zeros), n});
      bytes -= n;
   }
}

/*
 * A new block at the file's end: its bitmap, the block with the caller's
 * sectors in place and zeros around them, and the footer after it; then the
 * block table.  The table entry is taken only once the block is written, so
 * a failed growth leaves the extent as it was.
 */
DiskLibError AllocateBlock(VpcSparse *s, uint32_t block, IOVector *piece)
{
   uint32_t first = (uint32_t)(piece->startSector % s->sectorsPerBlock);
   VPCLOG(DISKLIB_LOG_DEBUG1, "File %s Creating CM #%d.\n", s->fileName.c_str(), (int)block);
   std::vector<uint8_t> bitmap(s->bitmapBytes, 0);
   // Only the sectors the caller wrote are marked, not the zeros around them. In a differencing
   // file those others must go on showing the parent's data.
   for (uint64_t i = 0; i < piece->numSectors; i++) {
      SetBit(bitmap.data(), first + (uint32_t)i);
   }
   std::vector<struct iovec> iov;
   iov.push_back({bitmap.data(), bitmap.size()});
   AddZeros(iov, (uint64_t)first * kSector);
   for (uint32_t i = 0; i < piece->numEntries; i++) {
      iov.push_back(piece->entries[i]);
   }
   // For 8 sectors written at sector 8 of a 4096-sector block, 8 sectors of zeros come before them
   // and 4080 after, so the block has its full length in the file.
   AddZeros(iov, (uint64_t)(s->sectorsPerBlock - first - piece->numSectors) * kSector);
   iov.push_back({s->fileHead, kFooterBytes});
   // Bitmap and data only. The footer is not counted, because it moves along with the end: with
   // endSector 3 and 2 MiB blocks this is 4097, and the footer then lies at sector 4100.
   uint64_t growBy = BitmapSectors(s) + s->sectorsPerBlock;
   VPCLOG(DISKLIB_LOG_DEBUG1, "\"%s\" : Growing disk by %lu sectors.\n", s->fileName.c_str(),
          (unsigned long)growBy);
   uint64_t at = s->endSector;
   // A table entry has 32 bits, and its highest value means unallocated, so a block can only start
   // below it.
   if (at >= kUnallocated) {
      return DISKLIBERR_INVALIDDISK;
   }
   // Starts on the sector of the present footer: the new bitmap takes that place, and a new copy
   // of the footer closes the file behind the block.
   DiskLibError err = WriteSync(s->handle, iov, at * kSector);
   if (DISKLIB_FAILED(err)) {
      VPCLOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to grow disk: %s (%lx).\n",
             s->fileName.c_str(), DiskLib_Err2String(err), (unsigned long)err);
      return err;
   }
   /* The block durable before the table names it: a table entry kept by a
    * power loss that lost its block would name space the next growth takes
    * again. */
   ObjLibError synced = ObjLib_Sync(s->handle);
   if (synced != OBJLIB_SUCCESS) {
      return DiskLib_MakeErrorFromObjLib(synced);
   }
   s->endSector += growBy;
   PutBe32(reinterpret_cast<uint8_t *>(&s->bat[block]), (uint32_t)at);
   // The bitmap is put straight into the cache, so the next access to this block finds it loaded
   // and need not read back what was just written.
   uint8_t *cached = static_cast<uint8_t *>(GTCache_Contains(s->bitmaps, block)
                                               ? GTCache_Get(s->bitmaps, block)
                                               : GTCache_Add(s->bitmaps, block));
   memcpy(cached, bitmap.data(), s->bitmapBytes);
   GTCache_SetLoaded(s->bitmaps, block);
   GTCache_Unref(s->bitmaps, block);
   uint64_t tableBytes = (uint64_t)s->batCount * 4;
   // The whole table is written, not just the changed entry. It needs no conversion, as it is held
   // in the file's order.
   ObjLibError oerr = ObjLib_WriteSync(s->handle, s->bat, tableBytes, s->dyn.tableOffset);
   if (oerr != OBJLIB_SUCCESS) {
      VPCLOG(DISKLIB_LOG_WARNING,
             "\"%s\" : failed to write BAT to VHD disk. %lu byte(s) processed. %s (%lx).\n",
             s->fileName.c_str(), 0ul, ObjLib_Err2String(oerr), (unsigned long)oerr);
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   return DISKLIBERR_SUCCESS;
}

// Serves a request block by block. Each piece is finished with its own result, so an error in one
// block does not stop the others. Allocating a block or setting new bits is done synchronously;
// other transfers to allocated blocks are queued on the file.
DiskLibError VpcSparseDoRWv(DiskExtent *e, void *, IOVector *v, DiskLibAsyncToken *token)
{
   VpcSparse *s = Sparse(e);
   while (v != nullptr && v->numSectors > 0) {
      uint32_t block = (uint32_t)(v->startSector / s->sectorsPerBlock);
      IOVector *piece = Take(&v, InBlock(s, v));
      uint32_t at = BlockEntry(s, block);
      if (at == kUnallocated) {
         // Nothing is stored for this block, so a read is answered with zeros from memory. Only a
         // write makes the file grow.
         if (piece->read) {
            IOV_Zero(piece);
            Finish(piece, token, DISKLIBERR_SUCCESS);
         } else {
            Finish(piece, token, AllocateBlock(s, block, piece));
         }
         continue;
      }
      uint8_t *bitmap = nullptr;
      DiskLibError err = LoadBitmap(s, block, &bitmap);
      if (DISKLIB_FAILED(err)) {
         Finish(piece, token, err);
         continue;
      }
      uint32_t first = (uint32_t)(piece->startSector % s->sectorsPerBlock);
      // With the block entry at 3, one bitmap sector and first at 8, the data lies at sector 12,
      // byte 6144.
      uint64_t dataAt = ((uint64_t)at + BitmapSectors(s) + first) * kSector;
      bool newBits = false;
      if (!piece->read) {
         // Stops at the first clear bit, since one is enough to make the bitmap change. For a read
         // the flag stays false, and the sectors are read from the file whatever their bits say;
         // telling apart present and missing ones is the work of VpcSparseProcessBlock.
         for (uint64_t i = 0; i < piece->numSectors && !newBits; i++) {
            newBits = !BitSet(bitmap, first + (uint32_t)i);
         }
      }
      if (!newBits) {
         VPCLOG(DISKLIB_LOG_DEBUG1, "%s Processing File %s %lu sectors %lu bytes(%s).\n",
                "VpcSparseExtentDoClumpRWv", s->fileName.c_str(),
                (unsigned long)piece->numSectors, (unsigned long)piece->numBytes,
                piece->read ? "read" : "write");
         // The bitmap already covers these sectors, so no order has to be kept and the transfer
         // can finish later through the token.
         QueueData(s->handle, piece, dataAt, token);
         continue;
      }
      /* The data first: a bit set before its sector is written would show
       * zeros in place of what the parent holds. */
      std::vector<struct iovec> data(piece->entries, piece->entries + piece->numEntries);
      err = WriteSync(s->handle, data, dataAt);
      /* A differencing file's bit kept without its sector would read the
       * zeros of the allocation where the parent's data was; a dynamic
       * file's zeros are the old data, so it needs no flush. */
      if (DISKLIB_SUCCEEDED(err) && s->footer.diskType == kTypeDifferencing) {
         err = FromObj(ObjLib_Sync(s->handle));
      }
      if (DISKLIB_SUCCEEDED(err)) {
         // The bits are set in a copy, which replaces the cached bitmap only after the file has
         // taken it. Changing the cache first would leave it claiming sectors that the file does
         // not have if the write failed.
         std::vector<uint8_t> updated(bitmap, bitmap + s->bitmapBytes);
         for (uint64_t i = 0; i < piece->numSectors; i++) {
            SetBit(updated.data(), first + (uint32_t)i);
         }
         ObjLibError oerr =
            ObjLib_WriteSync(s->handle, updated.data(), s->bitmapBytes, (uint64_t)at * kSector);
         if (oerr != OBJLIB_SUCCESS) {
            VPCLOG(DISKLIB_LOG_WARNING,
                   "\"%s\" : Failed to write CM %d. Requested %lu byte(s), returned %lu "
                   "byte(s). %s (%lx).\n",
                   s->fileName.c_str(), (int)block, (unsigned long)s->bitmapBytes, 0ul,
                   ObjLib_Err2String(oerr), (unsigned long)oerr);
            err = DiskLib_MakeErrorFromObjLib(oerr);
         } else {
            memcpy(bitmap, updated.data(), s->bitmapBytes);
            VPCLOG(DISKLIB_LOG_DEBUG1, "CM #%d written to disk.\n", (int)block);
         }
      }
      Finish(piece, token, err);
   }
   return DISKLIBERR_ASYNC;
}

DiskLibError VpcSparseGetInfo(DiskExtent *e, ExtentInfo **out)
{
   VpcSparse *s = Sparse(e);
   // The capacity reported is the footer's, not a size the caller may have given at open.
   DiskLibError err = NewInfo(s->fileName, s->descDir, s->capacity, EXTENT_TYPE_VPCSPARSE, out);
   if (DISKLIB_SUCCEEDED(err)) {
      (*out)->grainSize = std::min<uint32_t>(s->sectorsPerBlock, 128);
   }
   return err;
}

// Changes only the remembered name; the open handle is untouched. The name appears in messages and
// in GetInfo, and its directory is where ParentName places a relative parent. A null name leaves
// the old one.
DiskLibError VpcSparseSetFileName(DiskExtent *e, const char *const *name)
{
   if (*name != nullptr) {
      Sparse(e)->fileName = *name;
   }
   return DISKLIBERR_SUCCESS;
}

/* The parent of a differencing file: a relative locator beside this file
 * wins; else the last absolute one; else the name in the header. */
std::string ParentName(VpcSparse *s)
{
   // The header's own name takes bytes 64 to 575, and eight locators of 24 bytes follow up to byte
   // 768, all inside the 1024 header bytes held in memory. Only the text a locator points to is
   // read from the file.
   const uint8_t *h = s->fileHead + kFooterBytes;
   std::string name;
   (void)diskimage::Utf16ToUtf8(h + 64, 512, STRING_ENCODING_UTF16_BE, &name);
   std::string absolute;
   char *dir = nullptr;
   File_GetPathName(s->fileName.c_str(), &dir, nullptr);
   // A file name without a directory means the current one, so the joined path never starts with a
   // bare slash.
   std::string here = dir != nullptr && dir[0] != '\0' ? dir : ".";
   free(dir);
   for (int i = 0; i < 8; i++) {
      const uint8_t *loc = h + 576 + 24 * i;
      uint32_t code = Be32(loc);
      bool relative = code == 0x57327275u;   /* "W2ru" */
      bool abs = code == 0x57326b75u;        /* "W2ku" */
      if (!relative && !abs) {
         continue;
      }
      uint32_t length = Be32(loc + 8);
      uint64_t offset = Be64(loc + 16);
      /* The length is the file's claim: tested against the cap before it
       * sizes anything, so a hostile locator costs at most 4 KiB. */
      bool ok = length <= kMaxLocatorData && length % 2 == 0 && length != 0;
      std::vector<uint8_t> data(ok ? length : 0);
      std::string text;
      // The text behind a locator is little-endian UTF-16, unlike the big-endian name in the
      // header. The tests run from left to right, so nothing is read unless the length was
      // accepted.
      ok = ok && ObjLib_ReadSync(s->handle, data.data(), length, offset) == OBJLIB_SUCCESS &&
           diskimage::Utf16ToUtf8(data.data(), length, STRING_ENCODING_UTF16_LE, &text);
      if (relative) {
         if (ok) {
            return here + "/" + text;
         }
         return !absolute.empty() ? absolute : name;
      }
      if (!ok) {
         return name;
      }
      // Kept while the search goes on, because a relative locator may still follow and is
      // preferred.
      absolute = text;
   }
   return !absolute.empty() ? absolute : name;
}

// The structure starts zeroed, so a differencing file reports no geometry, only that it is a child
// and, if a name was found, its parent. The name is a separate allocation that belongs to the
// structure handed out.
DiskLibError VpcSparseGetNativeInfo(DiskExtent *e, ExtentNativeInfo **out)
{
   VpcSparse *s = Sparse(e);
   ExtentNativeInfo *info = static_cast<ExtentNativeInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->memberCount = 1;
   info->capacity = s->capacity;
   if (s->footer.diskType == kTypeDifferencing) {
      info->isChild = 1;
      std::string parent = ParentName(s);
      if (!parent.empty()) {
         info->parentFileName = Util_SafeStrdup(parent.c_str());
      }
   } else {
      VpcGeometryFromCapacity(s->capacity, info);
   }
   *out = info;
   return DISKLIBERR_SUCCESS;
}

uint32_t VpcSparseWait(DiskExtent *e)
{
   VpcSparse *s = Sparse(e);
   return s->handle != 0 ? ObjLib_Wait(s->handle, 0, nullptr) : 0;
}

// Hint 3 turns forced sync on and hint 2 turns it off. Other values are accepted without effect;
// only a missing handle is an error.
DiskLibError SetHint(ObjLibHandle h, uint32_t hint)
{
   if (h == 0) {
      return DISKLIBERR_INVAL;
   }
   if (hint == 2 || hint == 3) {
      ObjLib_ForceSyncMode(h, hint == 3);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError VpcSparseSetPerformanceHint(DiskExtent *e, uint32_t hint)
{
   return SetHint(Sparse(e)->handle, hint);
}

// Sets a bit for each chunk that has at least one sector marked in a block's bitmap. Bits are
// never cleared, so the other chunks keep what the caller's vector held. An error may leave the
// vector partly filled.
DiskLibError VpcSparseGetAllocatedSectorChunks(DiskExtent *e, uint64_t chunkSize,
                                               uint64_t start, uint64_t count, uint64_t,
                                               uint64_t, BitVector *bits)
{
   VpcSparse *s = Sparse(e);
   if (chunkSize == 0) {
      return DISKLIBERR_INVAL;
   }
   uint64_t end = start + count;
   uint64_t firstChunk = start / chunkSize;
   // end is exclusive, so when it falls on a block boundary the last pass has nothing to scan:
   // with 4096-sector blocks, start 0 and count 4096, block 1 gives lo = hi = 4096.
   for (uint64_t b = start / s->sectorsPerBlock;
        b <= end / s->sectorsPerBlock && b < s->batCount; b++) {
      if (BlockEntry(s, b) == kUnallocated) {
         continue;
      }
      uint8_t *bitmap = nullptr;
      DiskLibError err = LoadBitmap(s, (uint32_t)b, &bitmap);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      uint64_t lo = std::max<uint64_t>(start, b * s->sectorsPerBlock);
      uint64_t hi = std::min<uint64_t>(end, (b + 1) * s->sectorsPerBlock);
      for (uint64_t sector = lo; sector < hi; sector++) {
         if (BitSet(bitmap, (uint32_t)(sector - b * s->sectorsPerBlock))) {
            // Bit 0 stands for the chunk that contains start. With 128-sector chunks and start
            // 256, firstChunk is 2, and sector 300 sets bit 0.
            BitVector_SetRange(bits, sector / chunkSize - firstChunk, 1, true);
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

// The format is used as it stands, so it must take a string and then an unsigned long in hex, as
// the two messages below do.
DiskLibError FileSizeOf(ObjLibHandle h, const char *prefixFmt, uint64_t *bytes)
{
   ObjLibError oerr = ObjLib_GetSize(h, bytes);
   if (oerr != OBJLIB_SUCCESS) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING), prefixFmt, ObjLib_Err2String(oerr),
                (unsigned long)oerr);
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   return DISKLIBERR_SUCCESS;
}

const char kSparseSizeFail[] =
   "DISKLIB-VPCSPARSE: Failed to calculate extent size : %s (%lx)\n";
const char kFlatSizeFail[] = "DISKLIB-VPCFLAT: Failed to calculate extent size : %s (%lx)\n";

DiskLibError VpcSparseGetSize(DiskExtent *e, uint32_t, ExtentSizeInfo *size)
{
   uint64_t bytes = 0;
   DiskLibError err = FileSizeOf(Sparse(e)->handle, kSparseSizeFail, &bytes);
   if (DISKLIB_SUCCEEDED(err)) {
      // All three figures are the length of the file, not the size of the disk it describes.
      size->logicalBytes = size->allocatedBytes = size->uniqueBytes = bytes;
   }
   return err;
}

DiskLibError VpcSparseGetSpaceUsed(DiskExtent *e, ExtentSpaceUsed **out)
{
   VpcSparse *s = Sparse(e);
   uint64_t bytes = 0;
   DiskLibError err = FileSizeOf(s->handle, kSparseSizeFail, &bytes);
   return DISKLIB_FAILED(err) ? err : SpaceUsed(s->fileName, bytes, out);
}

/* ---- fixed files ---- */

struct VpcFlat {
   // First member for the same reason as in VpcSparse: Fixed() casts a pointer to it back to the
   // whole struct.
   DiskExtent head;
   std::string fileName;
   std::string descDir;
   ObjLibHandle handle = 0;
   Footer footer;
   uint64_t capacity = 0;
};

VpcFlat *Fixed(DiskExtent *e)
{
   return reinterpret_cast<VpcFlat *>(e);
}

void FreeFixed(VpcFlat *f)
{
   diskimage::FreeExtent(f);
}

// The footer at the end is the only structure read. There is no table or bitmap to load, so once
// the footer is accepted the extent is ready.
DiskLibError VpcFlatOpen(const ExtentOpenParams *params, const char *line, const char *descDir,
                         size_t nodeRoom, CryptoSector *, DiskExtent **out)
{
   std::string name;
   const char *reason = nullptr;
   if (!diskimage::QuotedName(line, &name, &reason)) {
      VPCFLATLOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to %s (%d): %s\n", "", "parse",
                 (int)DISKLIBERR_INVALIDDISK, reason);
      return DISKLIBERR_INVALIDDISK;
   }
   name = diskimage::JoinDir(name, descDir);
   VpcFlat *f =
      diskimage::NewExtent<VpcFlat>(&VpcFlatExtentInterface, params, nodeRoom, name, descDir);
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint64_t size = 0;
   uint8_t foot[kFooterBytes];
   ObjLibError oerr = ExtentOpenObject("DISKLIB-VPCFLAT:", params, name.c_str(), descDir,
                                       &f->handle, false);
   if (oerr != OBJLIB_SUCCESS) {
      err = DiskLib_MakeErrorFromObjLib(oerr);
      reason = "ObjLib_Open failed";
   } else if ((oerr = ObjLib_GetSize(f->handle, &size)) != OBJLIB_SUCCESS) {
      err = DiskLib_MakeErrorFromObjLib(oerr);
      reason = "Failed to determine file size.";
   } else if (DISKLIB_FAILED(err = ReadTrailingFooter(f->handle, size, foot))) {
      reason = "Failed to load footer.";
   } else {
      f->footer = ParseFooter(foot);
      // Rounding down to sectors also keeps the product in the test below from exceeding the
      // footer's own 64-bit figure. A file of 1049088 bytes has 1048576 in front of its footer, so
      // it can hold at most 2048 sectors. The subtraction cannot wrap, as a file shorter than 512
      // bytes has already failed.
      f->capacity = f->footer.currentSize / kSector;
      /* The data lies in front of the footer. */
      if (!f->footer.valid || f->footer.diskType != kTypeFixed ||
          f->capacity * kSector > size - (size % kSector == 0 ? kFooterBytes : 511)) {
         err = DISKLIBERR_INVALIDDISK;
         reason = "Failed to load footer.";
      }
   }
   if (DISKLIB_FAILED(err)) {
      VPCFLATLOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to %s (%d): %s\n", name.c_str(), "open",
                 (int)err, reason);
      diskimage::RefusalCause("VHD footer", reason, err);
      if (f->handle != 0) {
         ObjLib_Close(&f->handle);
      }
      FreeFixed(f);
      return err;
   }
   if (params->sectors == 0) {
      f->head.params.sectors = f->capacity;
   }
   *out = &f->head;
   return DISKLIBERR_SUCCESS;
}

DiskLibError VpcFlatExtentClose(DiskExtent *e)
{
   VpcFlat *f = Fixed(e);
   DiskLibError result = DISKLIBERR_SUCCESS;
   if (f->handle != 0) {
      ObjLibHandle h = f->handle;
      ObjLibError oerr = ObjLib_Close(&f->handle);
      if (oerr != OBJLIB_SUCCESS) {
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING),
                   "DISKLIB-VPCFLAT:%s: Failed to close objhandle %d: %s (%lx)\n",
                   "VpcFlatExtentClose", (int)h, ObjLib_Err2String(oerr), (unsigned long)oerr);
         result = DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
      }
   }
   VPCFLATLOG(DISKLIB_LOG_INFO, "\"%s\" : closed.\n", f->fileName.c_str());
   // Comes after the message above, which still uses the extent's name.
   FreeFixed(f);
   return result;
}

// A fixed file stores all of its sectors, so the request is passed on in one run without being
// split.
DiskLibError VpcFlatProcessBlock(DiskExtent *e, void *link, void *clientData, IOVector *v,
                                 DiskLibAsyncToken *token, void *extra, uint32_t requestFlags)
{
   VPCFLATLOG(DISKLIB_LOG_DEBUG1, "\"%s\" : processing %lu sectors.\n",
              Fixed(e)->fileName.c_str(), (unsigned long)v->numSectors);
   Extent_HandRun(link, clientData, e, v, token, EXTENT_DISPOSITION_PRESENT, extra,
                  requestFlags);
   return DISKLIBERR_ASYNC;
}

DiskLibError VpcFlatDoRWv(DiskExtent *e, void *, IOVector *v, DiskLibAsyncToken *token)
{
   VPCFLATLOG(DISKLIB_LOG_DEBUG1, "DoRWv Processing %lu sectors (%s).\n",
              (unsigned long)v->numSectors, v->read ? "read" : "write");
   // The data starts at byte 0, so sector numbers of the disk and of the file are the same.
   QueueData(Fixed(e)->handle, v, v->startSector * kSector, token);
   return DISKLIBERR_ASYNC;
}

DiskLibError VpcFlatGetInfo(DiskExtent *e, ExtentInfo **out)
{
   VpcFlat *f = Fixed(e);
   uint64_t bytes = 0;
   DiskLibError err = FileSizeOf(f->handle, kFlatSizeFail, &bytes);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   return NewInfo(f->fileName, f->descDir, f->capacity, EXTENT_TYPE_VPCFLAT, out);
}

DiskLibError VpcFlatSetFileName(DiskExtent *e, const char *const *name)
{
   if (*name != nullptr) {
      Fixed(e)->fileName = *name;
   }
   return DISKLIBERR_SUCCESS;
}

uint32_t VpcFlatWait(DiskExtent *e)
{
   VpcFlat *f = Fixed(e);
   return f->handle != 0 ? ObjLib_Wait(f->handle, 0, nullptr) : 0;
}

DiskLibError VpcFlatSyncData(DiskExtent *e)
{
   VpcFlat *f = Fixed(e);
   return f->handle != 0 ? FromObj(ObjLib_Sync(f->handle)) : (DiskLibError)DISKLIBERR_SUCCESS;
}

DiskLibError VpcFlatGetNativeInfo(DiskExtent *e, ExtentNativeInfo **out)
{
   ExtentNativeInfo *info = static_cast<ExtentNativeInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->memberCount = 1;
   info->capacity = Fixed(e)->capacity;
   VpcGeometryFromCapacity(info->capacity, info);
   *out = info;
   return DISKLIBERR_SUCCESS;
}

DiskLibError VpcFlatGetSize(DiskExtent *e, uint32_t, ExtentSizeInfo *size)
{
   VpcFlat *f = Fixed(e);
   uint64_t bytes = 0;
   DiskLibError err = FileSizeOf(f->handle, kFlatSizeFail, &bytes);
   if (DISKLIB_SUCCEEDED(err)) {
      // Here the disk's size and the file's length are told apart: the file is longer by at least
      // its footer.
      size->logicalBytes = f->capacity * kSector;
      size->allocatedBytes = size->uniqueBytes = bytes;
   }
   return err;
}

DiskLibError VpcFlatGetSpaceUsed(DiskExtent *e, ExtentSpaceUsed **out)
{
   VpcFlat *f = Fixed(e);
   uint64_t bytes = 0;
   DiskLibError err = FileSizeOf(f->handle, kFlatSizeFail, &bytes);
   return DISKLIB_FAILED(err) ? err : SpaceUsed(f->fileName, bytes, out);
}

}  // namespace

extern "C" {

// Asks for a sound head and a sound footer at the end. It does not look at the block table, so a
// file accepted here can still be refused by VpcSparseOpen.
bool VpcSparseExtent_Probe(ObjLibHandle h)
{
   uint64_t size = 0;
   if (ObjLib_GetSize(h, &size) != OBJLIB_SUCCESS) {
      return false;
   }
   uint8_t head[kHeadBytes];
   bool recognised = false;
   if (DISKLIB_FAILED(ReadHead(h, size, head, &recognised)) || !recognised) {
      return false;
   }
   uint8_t foot[kFooterBytes];
   // Stays invalid if the read fails, so an unreadable end is reported in the same way as a
   // missing footer.
   Footer f;
   if (DISKLIB_SUCCEEDED(ReadTrailingFooter(h, size, foot))) {
      f = ParseFooter(foot);
   }
   if (!f.valid || (f.diskType != kTypeDynamic && f.diskType != kTypeDifferencing)) {
      VPCLOG(DISKLIB_LOG_WARNING, "ERROR The VHD specified is a split file. Not supported\n");
      return false;
   }
   return true;
}

// Names the first reason a file with a VHD footer is not accepted, testing from the trailing
// footer to the dynamic header. Null means that the file could not be read or that neither end has
// a footer, so it gives no sign of being a VHD. The texts are literals and are not to be freed.
const char *VpcExtent_HeaderRefusal(ObjLibHandle h)
{
   uint64_t size = 0;
   if (ObjLib_GetSize(h, &size) != OBJLIB_SUCCESS || size < 8) {
      return nullptr;
   }
   // Cleared because a short file fills only part of it; the rest then fails the cookie tests
   // instead of holding stray bytes.
   uint8_t head[kHeadBytes] = {};
   if (ObjLib_ReadSync(h, head, std::min<uint64_t>(size, sizeof head), 0) != OBJLIB_SUCCESS) {
      return nullptr;
   }
   uint8_t foot[kFooterBytes];
   Footer tail;
   if (DISKLIB_SUCCEEDED(ReadTrailingFooter(h, size, foot))) {
      tail = ParseFooter(foot);
   }
   Footer copy = ParseFooter(head);
   if (!tail.valid && !copy.valid) {
      return nullptr;
   }
   if (!tail.valid) {
      return "no footer at the file's end (a split file)";
   }
   if (tail.diskType != kTypeFixed && tail.diskType != kTypeDynamic &&
       tail.diskType != kTypeDifferencing) {
      return "disk type not known";
   }
   // The footer itself is in order here, so the refusal has another ground, such as a disk size
   // larger than the data in front of the footer.
   if (tail.diskType == kTypeFixed) {
      return "footer not accepted";
   }
   if (size < kHeadBytes || !copy.valid) {
      return "no footer copy at the file's start";
   }
   DynamicHeader d = ParseDynamicHeader(head + kFooterBytes);
   if (!d.valid) {
      return "no dynamic disk header";
   }
   if (d.blockSize != 2097152 && d.blockSize != 524288) {
      return "block size not valid";
   }
   // Reached when all the tests above pass; the cause then lies in something not tested here, such
   // as the place or length of the block table.
   return "header not accepted";
}

// Looks only at the cookie and the type. Whether the data really fits in front of the footer is
// tested in VpcFlatOpen.
bool VpcFlatExtent_Probe(ObjLibHandle h)
{
   uint64_t size = 0;
   uint8_t foot[kFooterBytes];
   if (ObjLib_GetSize(h, &size) != OBJLIB_SUCCESS ||
       DISKLIB_FAILED(ReadTrailingFooter(h, size, foot))) {
      return false;
   }
   Footer f = ParseFooter(foot);
   return f.valid && f.diskType == kTypeFixed;
}

// Operations that are not named in this table are null, as the language zero-fills members left
// out of an initializer.
const ExtentInterface VpcSparseExtentInterface = {
   .name = "vpcSparse",
   .Open = VpcSparseOpen,
   .Close = VpcSparseExtentClose,
   .ProcessBlock = VpcSparseProcessBlock,
   .DoRWv = VpcSparseDoRWv,
   .GetInfo = VpcSparseGetInfo,
   .SetFileName = VpcSparseSetFileName,
   .GetNativeInfo = VpcSparseGetNativeInfo,
   .Wait = VpcSparseWait,
   .SetPerformanceHint = VpcSparseSetPerformanceHint,
   .GetAllocatedSectorChunks = VpcSparseGetAllocatedSectorChunks,
   .GetSize = VpcSparseGetSize,
   .GetSpaceUsed = VpcSparseGetSpaceUsed,
};

const ExtentInterface VpcFlatExtentInterface = {
   .name = "vpcFlat",
   .Open = VpcFlatOpen,
   .Close = VpcFlatExtentClose,
   .ProcessBlock = VpcFlatProcessBlock,
   .DoRWv = VpcFlatDoRWv,
   .GetInfo = VpcFlatGetInfo,
   .SetFileName = VpcFlatSetFileName,
   .GetNativeInfo = VpcFlatGetNativeInfo,
   .Wait = VpcFlatWait,
   .SyncData = VpcFlatSyncData,
   .GetSize = VpcFlatGetSize,
   .GetSpaceUsed = VpcFlatGetSpaceUsed,
};

}  // extern "C"
