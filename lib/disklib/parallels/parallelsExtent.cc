// Parallels sparse image files as extents: a 64-byte header and a table of
// block start sectors, no allocation of new blocks.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/flat/flatExtent.h"
#include "disklib/extent/imageFormatUtil.h"
#include "disklib/parallels/parallelsExtent.h"
#include "file/file.h"
#include "core/safeAlloc.h"

// Serves a sparse image by translating disk sectors through a block table held in memory.
// ParallelsSparseExtentOpen reads and checks the header and the table once; the transfer, run and
// allocation methods then only look blocks up. Requests are cut at block borders, because
// neighbouring blocks may lie anywhere in the file, and each piece is handed on or finished
// separately. The ParallelsSparse_ functions at the end recognise image kinds from a handle or a
// file name and need no open extent.
#define PARLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-PARALLELSSPARSE: " fmt, ##__VA_ARGS__)

using diskimage::Finish;
using diskimage::NewInfo;
using diskimage::QueueData;
using diskimage::SpaceUsed;
using diskimage::Take;

namespace {

const uint32_t kHeaderBytes = 64;
// Exactly 16 characters; comparisons cover those and not the terminating zero, which the file
// doesn't hold.
const char kMagic[] = "WithoutFreeSpace";
/* Another tool's variant, recognised only to be refused. */
const char kExtMagic[] = "WithouFreSpacExt";
/* A table past 2^26 blocks is not one this format writes. */
const uint32_t kMaxEntries = 1u << 26;

// Assembles the value byte by byte, so neither alignment nor the host's byte order matters: 00 02
// 00 00 gives 512.
uint32_t Le32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

struct Header {
   bool magic = false;
   uint32_t heads = 0, cylinders = 0, sectorsPerBlock = 0, entries = 0, totalSectors = 0;
};

// Only decodes: the caller must supply at least 40 readable bytes and check magic before relying
// on the other fields.
Header ParseHeader(const uint8_t *p)
{
   Header h;
   h.magic = memcmp(p, kMagic, 16) == 0;
   h.heads = Le32(p + 20);
   h.cylinders = Le32(p + 24);
   h.sectorsPerBlock = Le32(p + 28);
   h.entries = Le32(p + 32);
   h.totalSectors = Le32(p + 36);
   return h;
}

ObjLibError ReadAt(ObjLibHandle h, void *buf, uint64_t size, uint64_t offset)
{
   ObjLibError err = ObjLib_ReadSync(h, buf, size, offset);
   if (err != OBJLIB_SUCCESS) {
      PARLOG(DISKLIB_LOG_WARNING, "ObjLib_Queue at offset=%lu, size=%lu failed with error %d.\n",
             (unsigned long)offset, (unsigned long)size, (int)err);
   }
   return err;
}

// stat follows symbolic links, so a link to a regular file passes too.
bool RegularFile(const char *name)
{
   struct stat st;
   return name != nullptr && stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

bool EndsWith(const char *name, const char *suffix)
{
   size_t n = strlen(name);
   size_t s = strlen(suffix);
   return n >= s && strcmp(name + n - s, suffix) == 0;
}

// head must come first for the cast in Of(). The strings and the vector need their destructors, so
// an extent is released through FreePar and not with free. table[i] is the file sector at which
// block i starts, 0 meaning that the block isn't in the file; sectorOffset is added to an extent
// sector before the lookup.
struct ParSparse {
   DiskExtent head;
   std::string fileName;
   std::string descDir;
   ObjLibHandle handle = 0;
   Header header;
   std::vector<uint32_t> table;
   uint32_t allocated = 0;
   uint64_t fileSectors = 0;
   uint64_t sectorOffset = 0;
   bool is3x = false;
   uint32_t memberCount = 1;
   uint32_t memberIndex = 0;
   std::string parentFileName;
   bool hasParent = false;
   uint32_t sectorsPerTrack = 63;
};

ParSparse *Of(DiskExtent *e)
{
   return reinterpret_cast<ParSparse *>(e);
}

void FreePar(ParSparse *p)
{
   diskimage::FreeExtent(p);
}

// With 128 sectors per block and a sectorOffset of 64, sector 100 is at 164 and so in block 1. The
// division relies on open having refused a block size of 0.
uint32_t BlockOf(const ParSparse *p, uint64_t sector)
{
   return (uint32_t)((sector + p->sectorOffset) / p->header.sectorsPerBlock);
}

// A block past the end of the table is treated like one that isn't allocated.
uint32_t Entry(const ParSparse *p, uint32_t block)
{
   return block < p->table.size() ? p->table[block] : 0;
}

/* Sectors of a piece starting at sector that stay in its block. */
uint64_t InBlock(const ParSparse *p, uint64_t sector, uint64_t count)
{
   uint64_t spb = p->header.sectorsPerBlock;
   // Continuing the example of block 1: 164 % 128 is 36, so 92 sectors remain in the block, and a
   // request for 200 is cut to 92.
   return std::min<uint64_t>(spb - (sector + p->sectorOffset) % spb, count);
}

DiskLibError ParallelsSparseExtentClose(DiskExtent *e)
{
   ParSparse *p = Of(e);
   DiskLibError result = DISKLIBERR_SUCCESS;
   if (p->handle != 0) {
      // Kept for the message, since ObjLib_Close is given the address of the handle itself.
      ObjLibHandle h = p->handle;
      ObjLibError oerr = ObjLib_Close(&p->handle);
      if (oerr != OBJLIB_SUCCESS) {
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING),
                   "DISKLIB-PARALLELSSPARSE:%s: Failed to close objhandle %d: %s (%d)\n",
                   "ParallelsSparseExtentClose", (int)h, ObjLib_Err2String(oerr),
                   (int)OBJLIB_ERROR_SUB(oerr));
         result = DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
      }
   }
   // Done even when the close failed, so the caller must not use the extent again after an error.
   FreePar(p);
   return result;
}

DiskLibError ParProcessBlock(DiskExtent *e, void *link, void *clientData, IOVector *v,
                             DiskLibAsyncToken *token, void *extra, uint32_t requestFlags)
{
   ParSparse *p = Of(e);
   while (v != nullptr && v->numSectors > 0) {
      // Looked up before Take, which splits the piece off the front and moves v on to the rest.
      uint32_t block = BlockOf(p, v->startSector);
      IOVector *piece = Take(&v, InBlock(p, v->startSector, v->numSectors));
      Extent_HandRun(link, clientData, e, piece, token,
                     Entry(p, block) != 0 ? EXTENT_DISPOSITION_PRESENT
                                          : EXTENT_DISPOSITION_ABSENT,
                     extra, requestFlags);
   }
   return DISKLIBERR_ASYNC;
}

DiskLibError ParDoRWv(DiskExtent *e, void *, IOVector *v, DiskLibAsyncToken *token)
{
   ParSparse *p = Of(e);
   uint64_t spb = p->header.sectorsPerBlock;
   while (v != nullptr && v->numSectors > 0) {
      // Saved because v no longer starts here after Take; both the lookup and the file offset
      // below need the piece's own start.
      uint64_t sector = v->startSector;
      uint32_t entry = Entry(p, BlockOf(p, sector));
      IOVector *piece = Take(&v, InBlock(p, sector, v->numSectors));
      // Applies to reads as well as writes. Only this piece fails; the loop goes on, so one
      // request can have pieces that succeed and pieces that don't.
      if (entry == 0) {
         /* No block to put it in: the format has no allocation. */
         Finish(piece, token, DISKLIBERR_NOTSUPPORTED);
         continue;
      }
      PARLOG(DISKLIB_LOG_DEBUG1, "DoBlockRWv Processing File %s %lu sectors %lu bytes(%s).\n",
             p->fileName.c_str(), (unsigned long)piece->numSectors,
             (unsigned long)piece->numBytes, piece->read ? "read" : "write");
      // Block start plus the position in the block, in bytes: entry 1000, 128 sectors per block,
      // no sectorOffset and sector 130 give (1000 + 2) * 512 = 513024. The cast makes the sum and
      // product 64 bits wide, as large images need.
      uint64_t at = ((uint64_t)entry + (sector + p->sectorOffset) % spb) * 512;
      QueueData(p->handle, piece, at, token);
   }
   return DISKLIBERR_ASYNC;
}

DiskLibError ParGetInfo(DiskExtent *e, ExtentInfo **out)
{
   ParSparse *p = Of(e);
   return NewInfo(p->fileName, p->descDir, p->header.totalSectors, EXTENT_TYPE_PARALLELSSPARSE,
                  out);
}

DiskLibError ParSetFileName(DiskExtent *e, const char *const *name)
{
   // A null name keeps the old one. The open handle isn't affected either way.
   if (*name != nullptr) {
      Of(e)->fileName = *name;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError ParGetNativeInfo(DiskExtent *e, ExtentNativeInfo **out)
{
   ParSparse *p = Of(e);
   ExtentNativeInfo *info = static_cast<ExtentNativeInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->capacity = p->header.totalSectors;
   // Only a 3.x bundle can have several members; any other image reports itself as the single
   // member 0.
   info->memberCount = p->is3x ? p->memberCount : 1;
   info->memberIndex = p->is3x ? p->memberIndex : 0;
   // A child reports its parent's name and leaves the geometry at zero; an image without a parent
   // reports geometry instead.
   if (p->is3x && p->hasParent) {
      info->isChild = 1;
      info->parentFileName = Util_SafeStrdup(p->parentFileName.c_str());
   } else {
      info->cylinders = p->header.cylinders;
      info->heads = p->header.heads;
      info->sectorsPerTrack = p->sectorsPerTrack;
   }
   *out = info;
   return DISKLIBERR_SUCCESS;
}

// record must point to a ParallelsNativeInfo, which the void pointer can't enforce. The parent's
// name is copied, and sectorsPerTrack is taken only without a parent, matching what
// ParGetNativeInfo reports.
DiskLibError ParSetNativeInfo(DiskExtent *e, const void *record)
{
   ParSparse *p = Of(e);
   const ParallelsNativeInfo *r = static_cast<const ParallelsNativeInfo *>(record);
   p->memberCount = r->memberCount;
   p->memberIndex = r->memberIndex;
   p->hasParent = r->parentFileName != nullptr;
   if (p->hasParent) {
      p->parentFileName = r->parentFileName;
   } else {
      p->sectorsPerTrack = r->sectorsPerTrack;
   }
   return DISKLIBERR_SUCCESS;
}

uint32_t ParWait(DiskExtent *e)
{
   ParSparse *p = Of(e);
   // Handle 0 means nothing is open, so there is nothing to wait for.
   return p->handle != 0 ? ObjLib_Wait(p->handle, 0, nullptr) : 0;
}

DiskLibError ParSyncData(DiskExtent *e)
{
   ParSparse *p = Of(e);
   return p->handle != 0 ? DiskLib_MakeErrorFromObjLib(ObjLib_Sync(p->handle))
                         : (DiskLibError)DISKLIBERR_SUCCESS;
}

DiskLibError ParGetAllocatedSectorChunks(DiskExtent *e, uint64_t chunkSize, uint64_t start,
                                         uint64_t count, uint64_t, uint64_t, BitVector *bits)
{
   ParSparse *p = Of(e);
   // The table is walked as a whole, so only a query for the full extent is answered.
   if (start != 0 || count != e->params.sectors) {
      return DISKLIBERR_NOTSUPPORTED;
   }
   // A block must cover a whole number of chunks. Zero is tested first because it would divide by
   // zero, and a chunk larger than a block leaves a remainder and is refused too.
   if (chunkSize == 0 || p->header.sectorsPerBlock % chunkSize != 0) {
      return DISKLIBERR_INVAL;
   }
   // Chunks per block: 128 sectors per block and chunks of 16 give 8, so block 3 sets bits 24 to
   // 31. Bits are only set here, never cleared, so the caller has to pass a cleared vector.
   uint64_t d = p->header.sectorsPerBlock / chunkSize;
   for (size_t i = 0; i < p->table.size(); i++) {
      if (p->table[i] != 0) {
         BitVector_SetRange(bits, i * d, d, true);
      }
   }
   return DISKLIBERR_SUCCESS;
}

uint64_t UsedBytes(const ParSparse *p)
{
   // Counts data blocks only, not the header or table: 10 blocks of 128 sectors are 655360 bytes.
   // The cast keeps the product from wrapping at 32 bits.
   return (uint64_t)p->header.sectorsPerBlock * p->allocated * 512;
}

DiskLibError ParGetSize(DiskExtent *e, uint32_t, ExtentSizeInfo *size)
{
   uint64_t bytes = UsedBytes(Of(e));
   // All three sizes are the same figure, from the number of blocks counted at open.
   size->logicalBytes = size->allocatedBytes = size->uniqueBytes = bytes;
   return DISKLIBERR_SUCCESS;
}

DiskLibError ParGetSpaceUsed(DiskExtent *e, ExtentSpaceUsed **out)
{
   ParSparse *p = Of(e);
   return SpaceUsed(p->fileName, UsedBytes(p), out);
}

}  // namespace

extern "C" {

DiskLibError ParallelsSparseExtentOpen(const ExtentOpenParams *params, const char *fileName,
                                       const char *descDir, size_t nodeRoom,
                                       uint64_t sectorOffset, DiskExtent **out)
{
   std::string name = diskimage::JoinDir(fileName != nullptr ? fileName : "", descDir);
   ParSparse *p =
      diskimage::NewExtent<ParSparse>(&ParallelsSparseExtentInterface, params, nodeRoom, name, descDir);
   p->sectorOffset = sectorOffset;
   p->is3x = ParallelsSparse_Is3xStorage(name.c_str());
   // The steps below form one chain that ends at the first failure, leaving its error in err and a
   // text in reason; a single block further down then logs and cleans up.
   DiskLibError err = DISKLIBERR_SUCCESS;
   const char *reason = nullptr;
   uint8_t raw[kHeaderBytes];
   uint64_t size = 0;
   ObjLibError oerr = ExtentOpenObject("DISKLIB-PARALLELSSPARSE:", params, name.c_str(),
                                       descDir, &p->handle, false);
   if (oerr != OBJLIB_SUCCESS) {
      err = DiskLib_MakeErrorFromObjLib(oerr);
      reason = "ObjLib_Open failed";
   } else if ((oerr = ReadAt(p->handle, raw, sizeof raw, 0)) != OBJLIB_SUCCESS) {
      err = DiskLib_MakeErrorFromObjLib(oerr);
      reason = "Failed to load header.";
   } else if (!(p->header = ParseHeader(raw)).magic || p->header.sectorsPerBlock == 0) {
      // A block size of 0 is refused here because the steps below and every later lookup divide by
      // it.
      err = DISKLIBERR_INVALIDDISK;
      reason = "Failed to load header.";
   } else if ((oerr = ObjLib_GetSize(p->handle, &size)) != OBJLIB_SUCCESS) {
      err = DiskLib_MakeErrorFromObjLib(oerr);
      reason = "Failed to determine file size.";
   } else {
      uint64_t entries = p->header.entries;
      // An extent that ends inside a block needs one more entry than the header counts: 1000
      // sectors in blocks of 128 leave a remainder of 104, so a count of 7 becomes 8.
      if ((params->sectors + sectorOffset) % p->header.sectorsPerBlock != 0) {
         entries++;
      }
      // Counts whole sectors, so a partial one at the end of the file can't hold block data.
      p->fileSectors = size / 512;
      // Checked before the resize, so a damaged count can't cause a huge allocation. The table has
      // to lie in the file: 100 entries need 64 + 400 bytes. entries is 64 bits wide, so the
      // product doesn't wrap.
      if (entries > kMaxEntries || kHeaderBytes + entries * 4 > size) {
         err = DISKLIBERR_INVALIDDISK;
         reason = "ParallelsSparseCacheBlockTable Failed.";
      } else {
         p->table.resize(entries);
         // Brings in the raw little-endian entries; they aren't usable as numbers until the loop
         // below has converted them.
         oerr = entries != 0 ? ReadAt(p->handle, p->table.data(), entries * 4, kHeaderBytes)
                             : OBJLIB_SUCCESS;
         if (oerr != OBJLIB_SUCCESS) {
            err = DiskLib_MakeErrorFromObjLib(oerr);
            reason = "ParallelsSparseCacheBlockTable Failed.";
         }
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      for (uint32_t &entry : p->table) {
         // Converts in place, reading the entry's own bytes before overwriting them.
         entry = Le32(reinterpret_cast<const uint8_t *>(&entry));
         if (entry == 0) {
            continue;
         }
         /* The whole block must lie in the file, whatever its size. */
         if ((uint64_t)entry + p->header.sectorsPerBlock > p->fileSectors) {
            // In a file of 10000 sectors with blocks of 128, entry 9872 still fits because it ends
            // exactly at 10000, while 9873 refuses the image.
            PARLOG(DISKLIB_LOG_WARNING, "blockTable pointing beyond EOF \n");
            err = DISKLIBERR_INVALIDDISK;
            reason = "Failed to load block table.";
            break;
         }
         p->allocated++;
      }
   }
   // *out isn't written on this path, and the handle is closed only if the object had been opened.
   if (DISKLIB_FAILED(err)) {
      PARLOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to open (%d): %s\n", name.c_str(), (int)err,
             reason);
      diskimage::RefusalCause("Parallels header", reason, err);
      if (p->handle != 0) {
         ObjLib_Close(&p->handle);
      }
      FreePar(p);
      return err;
   }
   // A caller that passes 0 doesn't give a size, so the header's total is used.
   if (params->sectors == 0) {
      p->head.params.sectors = p->header.totalSectors;
   }
   *out = &p->head;
   return DISKLIBERR_SUCCESS;
}

bool ParallelsSparse_Is3xStorage(const char *fileName)
{
   // Both the .hds suffix, compared with case, and a DiskDescriptor.xml in the same directory are
   // needed; the image's contents aren't read.
   if (!RegularFile(fileName) || !EndsWith(fileName, ".hds")) {
      return false;
   }
   char *dir = nullptr;
   File_GetPathName(fileName, &dir, nullptr);
   std::string xml = std::string(dir != nullptr ? dir : "") + "/DiskDescriptor.xml";
   free(dir);
   return RegularFile(xml.c_str());
}

bool ParallelsSparse_Is2xSparse(ObjLibHandle h)
{
   uint8_t raw[kHeaderBytes];
   uint64_t size = 0;
   if (ObjLib_GetSize(h, &size) != OBJLIB_SUCCESS || size < kHeaderBytes ||
       ObjLib_ReadSync(h, raw, sizeof raw, 0) != OBJLIB_SUCCESS) {
      return false;
   }
   Header hd = ParseHeader(raw);
   if (!hd.magic) {
      return false;
   }
   // The header must count one block for each head and cylinder: 16 heads and 100 cylinders need
   // 1600 entries. The product is formed in 64 bits so that it can't wrap into a false match.
   uint64_t expected = (uint64_t)hd.heads * hd.cylinders;
   if (expected != hd.entries) {
      PARLOG(DISKLIB_LOG_WARNING,
             "Parallels 2.x sparse disk seems to be split. Expected blocks =%u numBlocks=%u \n",
             (unsigned)expected, hd.entries);
      return false;
   }
   return true;
}

// Gives the reason as a constant string that must not be freed, or null when the file can't be
// read or carries neither magic.
const char *ParallelsSparse_HeaderRefusal(ObjLibHandle h)
{
   uint8_t raw[kHeaderBytes];
   uint64_t size = 0;
   // 16 bytes are enough to recognise the magic, so a short file is read as far as it goes.
   if (ObjLib_GetSize(h, &size) != OBJLIB_SUCCESS || size < 16 ||
       ObjLib_ReadSync(h, raw, std::min<uint64_t>(size, sizeof raw), 0) != OBJLIB_SUCCESS) {
      return nullptr;
   }
   if (memcmp(raw, kExtMagic, 16) == 0) {
      /* The layout that counts its table in clusters: not one this reads. */
      return "block table not in sectors";
   }
   if (memcmp(raw, kMagic, 16) != 0) {
      return nullptr;
   }
   // Must come before ParseHeader, which would otherwise read bytes of raw that were not filled.
   if (size < kHeaderBytes) {
      return "header cut short";
   }
   Header hd = ParseHeader(raw);
   if ((uint64_t)hd.heads * hd.cylinders != hd.entries) {
      return "block count does not match its geometry (a split image)";
   }
   return "header not accepted";
}

// Looks at the magic alone, so a split image that ParallelsSparse_Is2xSparse refuses for its
// geometry still passes here.
bool ParallelsSparse_HasSparseMagic(ObjLibHandle h)
{
   uint8_t raw[16];
   uint64_t size = 0;
   return ObjLib_GetSize(h, &size) == OBJLIB_SUCCESS && size >= sizeof raw &&
          ObjLib_ReadSync(h, raw, sizeof raw, 0) == OBJLIB_SUCCESS &&
          memcmp(raw, kMagic, sizeof raw) == 0;
}

// Decided by suffix and file type only; the contents aren't looked at.
bool ParallelsSparse_Is2xFlat(const char *fileName)
{
   return RegularFile(fileName) && EndsWith(fileName, ".hdd");
}

// The Open slot isn't the way in: opening needs a sectorOffset, which that signature has no room
// for, so callers use ParallelsSparseExtentOpen.
const ExtentInterface ParallelsSparseExtentInterface = {
   .name = "parallelsSprase",
   .Open = ExtentDefault_OpenNotReached,
   .Close = ParallelsSparseExtentClose,
   .ProcessBlock = ParProcessBlock,
   .DoRWv = ParDoRWv,
   .GetInfo = ParGetInfo,
   .SetFileName = ParSetFileName,
   .GetNativeInfo = ParGetNativeInfo,
   .SetNativeInfo = ParSetNativeInfo,
   .Wait = ParWait,
   .GetAllocatedSectorChunks = ParGetAllocatedSectorChunks,
   .SyncData = ParSyncData,
   .GetSize = ParGetSize,
   .GetSpaceUsed = ParGetSpaceUsed,
};

}  // extern "C"
