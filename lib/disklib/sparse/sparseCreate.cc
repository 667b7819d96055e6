// Creating hosted sparse extent files in either layout: the request checks,
// the space a create needs, and the file itself.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"
#include "disklib/sparse/sparseCreate.h"
#include "disklib/sparse/sparseFormat.h"
#include "file/fileIO.h"
#include "core/safeAlloc.h"
#include "core/scopeGuard.h"

// Turns a create request into a laid-out sparse extent file. ComputeLayout derives the sector
// positions, and the request check, the space estimate and the create itself all go through it, so
// they agree on where the metadata ends. The create makes a new object, opens it by the name the
// creation gave it, then writes the header and the directory areas through a Writer and sets the
// file's size last. Once the object exists, an error is kept in one result, later steps are
// skipped, and the handle is closed before the file is unlinked.
#define SPARSELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-SPARSE: " fmt "\n", ##__VA_ARGS__)

namespace {

// Clearing the lowest set bit leaves zero just for a power of two: 128 & 127 is 0, while 96 & 95
// is 64. Zero would pass that test too, so it is excluded first.
bool IsPow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Adding the remainder test instead of b - 1 keeps a large a from overflowing: 129 over 128 gives
// 1 + 1 = 2. b must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// A layout value that is neither of the two known ones counts as current here;
// SparseExtentIsCreateParamValid is where it is refused.
bool Legacy(const ExtentCreateParam *p) { return p->sparseLayout == EXTENT_SPARSE_LAYOUT_LEGACY; }

/* The layout of a create request; false when it cannot have one. */
struct Layout {
   SparseGeometry geo;
   uint64_t areaSectors;     /* one directory area */
   uint64_t firstArea;
   uint64_t secondArea;      /* current layout only */
   uint64_t metadata;        /* sectors before the first grain */
};

bool ComputeLayout(const ExtentCreateParam *p, Layout *l)
{
   // Cleared so that secondArea stays zero for the legacy layout, which has a single area.
   memset(l, 0, sizeof *l);
   // The legacy table size is fixed by the format; the current layout takes 512 entries unless the
   // options give a nonzero count.
   uint32_t perGT = Legacy(p) ? COWDISK_GTES_PER_GT : 512;
   if (!Legacy(p)) {
      DiskLibOptions *o = DiskLib_GetOptions();
      if (o != nullptr && o->defaultGTEsPerGT != 0) {
         perGT = o->defaultGTEsPerGT;
      }
   }
   // The bounds stand ahead of the geometry call in one condition, so that it runs on a nonzero
   // power-of-two grain size and capped lengths. The caps also keep the sector sums below well
   // inside 64 bits.
   if (!IsPow2(p->grainSize) || p->grainSize > SPARSE_MAX_GRAINSIZE ||
       p->length > SPARSE_MAX_CAPACITY || p->embeddedDescSize > SPARSE_MAX_CAPACITY ||
       !SparseFormat_Geometry(p->length, p->grainSize, perGT, &l->geo)) {
      return false;
   }
   l->areaSectors = l->geo.gdSectors;
   // Tables allocated on demand take no room in the area, which is then the directory alone. The
   // cast widens the product before it is multiplied.
   if (!p->dynamicAllocGT) {
      l->areaSectors += (uint64_t)l->geo.numGTs * l->geo.gtSectors;
   }
   if (Legacy(p)) {
      // Header, then one area, and the first grain directly behind it: the legacy layout is not
      // rounded up to a grain boundary.
      l->firstArea = COWDISK_HEADER_SECTORS;
      l->metadata = COWDISK_HEADER_SECTORS + l->areaSectors;
   } else {
      // Sector 0 is the header and the embedded descriptor starts at sector 1. With 20 descriptor
      // sectors, areas of 260 sectors and grains of 128, the areas start at 21 and 281; 1 + 20 +
      // 520 = 541 sectors round up to 5 grains, so the metadata is 640.
      l->firstArea = 1 + p->embeddedDescSize;
      l->secondArea = l->firstArea + l->areaSectors;
      l->metadata = CeilDiv(1 + p->embeddedDescSize + 2 * l->areaSectors, p->grainSize) *
                    p->grainSize;
   }
   return true;
}

// A relative name is put behind basePath, with a slash added when the base does not end in one:
// "/vm" and "a" give "/vm/a". An absolute name is returned as it is, and a null name becomes the
// empty string.
std::string CreatePath(const ExtentCreateParam *p)
{
   std::string name = p->fileName != nullptr ? p->fileName : "";
   if (!name.empty() && name[0] != '/' && p->basePath != nullptr && p->basePath[0] != '\0') {
      std::string base = p->basePath;
      if (base.back() != '/') {
         base += '/';
      }
      name = base + name;
   }
   return name;
}

// Failure is judged by the error's class, so a code of class zero passes even where it differs
// from OBJLIB_SUCCESS.
bool Failed(ObjLibError err) { return ObjLib_GetErrorClass(err) != 0; }

// Remembers the outcome of the latest write, so that a caller told false, even by way of
// WriteArea, can still ask for the reason. The handle is borrowed: opening and closing it stay
// with SparseExtentCreateFile.
class Writer {
public:
   explicit Writer(ObjLibHandle handle) : handle_(handle) {}
   bool At(uint64_t byteOffset, const void *buf, size_t size)
   {
      res_ = ObjLib_WriteSync(handle_, buf, size, byteOffset);
      return !Failed(res_);
   }
   ObjLibError Result() const { return res_; }

private:
   ObjLibHandle handle_;
   ObjLibError res_ = OBJLIB_SUCCESS;
};

// Requires p->legacyHeader to be set, which SparseExtentIsCreateParamValid demands of a legacy
// request. The root and the child case fill different fields.
void FillLegacyHeader(const ExtentCreateParam *p, const Layout &l, COWDiskHeader *h)
{
   const ExtentLegacySparseParams *lp =
      static_cast<const ExtentLegacySparseParams *>(p->legacyHeader);
   // Fields that belong to the other case, such as the parent's name in a root, are thus encoded
   // as zeros.
   memset(h, 0, sizeof *h);
   h->magicNumber = COWDISK_MAGIC;
   h->version = 3;
   h->flags = COWDFLAG_CHECKCAPABLE | COWDFLAG_BIG | COWDFLAG_VERSIONED |
              (lp->isRoot ? COWDFLAG_ROOT : 0);
   h->numSectors = (uint32_t)(lp->isRoot ? p->length : (uint32_t)lp->totalCapacity);
   h->grainSize = (uint32_t)p->grainSize;
   // The same sector as the layout's firstArea, where WriteArea puts the directory.
   h->rootOffset = COWDISK_HEADER_SECTORS;
   h->numRootEntries = l.geo.numGTs;
   // Free space begins right behind the metadata. SparseExtentWriteHeader later refreshes this
   // field from the data end, except for a dunfsSparse extent.
   h->freeSector = (uint32_t)l.metadata;
   if (lp->isRoot) {
      // A root states its length as length x 1 x 1, so the product of the three fields is the
      // sector count; the caller's own geometry goes into the total fields.
      h->cylinders = (uint32_t)p->length;
      h->heads = 1;
      h->sectors = 1;
      h->totalCylinders = (uint32_t)lp->totalCylinders;
      h->totalHeads = (uint32_t)lp->totalHeads;
      h->totalSectors = (uint32_t)lp->totalSectors;
   } else {
      // A parent name longer than COWDISK_MAX_PARENT_FILELEN is cut there, and the terminator goes
      // behind the last byte copied.
      size_t n = strnlen(lp->parentFileName, COWDISK_MAX_PARENT_FILELEN);
      memcpy(h->parentFileName, lp->parentFileName, n);
      h->parentFileName[n] = '\0';
      h->parentGeneration = (uint32_t)lp->parentGeneration;
   }
   h->totalCapacity = (uint32_t)lp->totalCapacity;
   h->generation = (uint32_t)lp->generation;
   // Equal generations say that the file is consistent: a writable open rewrites the header when
   // the two differ.
   h->savedGeneration = (uint32_t)lp->generation;
   size_t dn = strnlen(lp->driveType, sizeof lp->driveType);
   memcpy(h->driveType, lp->driveType, dn);
   h->driveType[dn] = '\0';
   h->diskNum = (uint32_t)lp->diskNum;
   h->numDisks = (uint32_t)lp->numDisks;
   h->singleCOWDiskSize =
      lp->singleCOWDiskSize != 0 ? (uint32_t)lp->singleCOWDiskSize : COWDISK_DEFAULT_SPLIT_SIZE;
   h->virtualHWVersion = lp->virtualHWVersion != 0 ? (uint32_t)lp->virtualHWVersion : 2;
   h->toolsVersion = (uint32_t)lp->toolsVersion;
   h->sequenceNumber = 0;
}

/* One directory area at start: the directory pointing at the tables right
 * behind it.  The tables are zeros, as the new file reads where nothing was
 * written: the file's size, set once all areas are written, takes them in. */
bool WriteArea(Writer *w, const ExtentCreateParam *p, const Layout &l, uint64_t start)
{
   SPARSELOG(DISKLIB_LOG_VERBOSE, "Creating GD @%#lx", (unsigned long)start);
   // Without preallocated tables nothing is written: the directory reads as zeros, and a zero
   // entry means that there is no table.
   if (!p->dynamicAllocGT) {
      SPARSELOG(DISKLIB_LOG_VERBOSE, "Creating GT @%#lx",
                (unsigned long)(start + l.geo.gdSectors));
      /* The whole directory in one write: 128 entries per sector. */
      std::vector<uint8_t> dir((size_t)l.geo.gdSectors * SPARSE_SECTOR_SIZE, 0);
      for (uint32_t i = 0; i < l.geo.numGTs; i++) {
         // Table places are computed from this area's start, so the two areas of the current
         // layout each point at their own tables.
         uint32_t v = (uint32_t)SparseFormat_PreallocatedGT(&l.geo, start, i);
         // Stored low byte first whatever the host's byte order: 0x115 becomes 15 01 00 00.
         dir[4 * (size_t)i] = (uint8_t)v;
         dir[4 * (size_t)i + 1] = (uint8_t)(v >> 8);
         dir[4 * (size_t)i + 2] = (uint8_t)(v >> 16);
         dir[4 * (size_t)i + 3] = (uint8_t)(v >> 24);
      }
      // A geometry without directory sectors gives an empty buffer, which counts as written.
      if (!dir.empty() && !w->At(start * SPARSE_SECTOR_SIZE, dir.data(), dir.size())) {
         return false;
      }
   }
   return true;
}

}  // namespace

extern "C" {

DiskLibError SparseExtentIsCreateParamValid(const ExtentCreateParam *p)
{
   // The smallest grain is 8 sectors; 12 passes the first test and falls at the second.
   if (p->grainSize <= 7 || !IsPow2(p->grainSize)) {
      return DISKLIBERR_INVAL;
   }
   if (p->sparseLayout != EXTENT_SPARSE_LAYOUT_NEW && !Legacy(p)) {
      return DISKLIBERR_INVAL;
   }
   // Both sides must agree: a legacy request needs the parameters FillLegacyHeader reads, and a
   // current one must come without them.
   if ((p->legacyHeader != nullptr) != Legacy(p)) {
      return DISKLIBERR_INVAL;
   }
   // ComputeLayout puts the legacy directory straight behind the header, which leaves no place for
   // a descriptor.
   if (Legacy(p) && p->embeddedDescSize != 0) {
      return DISKLIBERR_INVAL;
   }
   if (!Legacy(p) && p->dynamicAllocGT) {
      return DISKLIBERR_INVAL;
   }
   // Tested ahead of ComputeLayout, which refuses the same length but records no cause.
   if (p->length > SPARSE_MAX_CAPACITY) {
      /* "Invalid parameter" alone does not say which one. */
      std::string cause = "capacity of " + std::to_string(p->length) +
                          " sectors above the 2 TiB - 1 sector limit (" +
                          std::to_string(SPARSE_MAX_CAPACITY) + " sectors)";
      DiskLibSetLastFailedCauseFor(CreatePath(p).c_str(), cause.c_str());
      return DISKLIBERR_INVAL;
   }
   Layout l;
   // Tables address grains by 32-bit sector numbers, so data and metadata must fit together. With
   // 640 metadata sectors the longest length accepted is 4294967295 - 640 = 4294966655.
   if (!ComputeLayout(p, &l) || p->length + l.metadata > 0xFFFFFFFFull) {
      return DISKLIBERR_INVAL;
   }
   return DISKLIBERR_SUCCESS;
}

// On failure *sectors is left as it was.
DiskLibError SparseExtentCreateMetadataSectors(const ExtentCreateParam *p, uint64_t *sectors)
{
   Layout l;
   if (!ComputeLayout(p, &l)) {
      return DISKLIBERR_INVAL;
   }
   *sectors = l.metadata;
   return DISKLIBERR_SUCCESS;
}

// Counts just the metadata as needed space, as a new file holds no grains yet, but asks about the
// size of the fully grown file. A file too large for its file system is reported through *fits,
// with a success return.
DiskLibError SparseExtentGetCreateSpace(const ExtentCreateParam *p, DiskLibFSSpace **space,
                                        bool *fits)
{
   Layout l;
   if (!ComputeLayout(p, &l)) {
      return DISKLIBERR_INVAL;
   }
   std::string path = CreatePath(p);
   DiskLibSpaceAddByFS(space, path.c_str(), l.metadata);
   *fits = DiskLib_IsSizeSupported(path.c_str(), (p->length + l.metadata) * SPARSE_SECTOR_SIZE,
                                   true);
   return DISKLIBERR_SUCCESS;
}

DiskLibError SparseExtentCreateFile(ExtentCreateParam *p)
{
   Layout l;
   if (!ComputeLayout(p, &l) || p->fileName == nullptr) {
      return DISKLIBERR_INVAL;
   }
   bool legacy = Legacy(p);
   if (!legacy && p->compressionAlgorithm != SPARSE_COMPRESSALGORITHM_NONE &&
       p->compressionAlgorithm != SPARSE_COMPRESSALGORITHM_DEFLATE) {
      /* Refused before any file exists: a create never leaves one behind. */
      SPARSELOG(DISKLIB_LOG_WARNING, "Unsupported compression algorithm %d.",
                p->compressionAlgorithm);
      SPARSELOG(DISKLIB_LOG_WARNING, "Failed to create sparse header: %d", DISKLIBERR_CMPUNSUP);
      return DISKLIBERR_CMPUNSUP;
   }
   std::string path = CreatePath(p);

   ObjLibExtParams *ext = nullptr;
   // Either way ext belongs to this function, which frees it right after the creation; the
   // caller's objParams are copied and stay the caller's.
   ObjLibError oerr = p->objParams != nullptr
                         ? ObjLib_CopyExtParams(p->objParams, &ext)
                         : ObjLib_CreateExtParams(nullptr, OBJLIB_TYPE_FILE,
                                                  OBJLIB_OBJCLASS_VDISK, OBJLIB_ALLOC_NONE,
                                                  nullptr, nullptr, &ext);
   if (oerr != OBJLIB_SUCCESS) {
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   ObjLibCreateParams cp = {};
   cp.path = Util_SafeStrdup(path.c_str());
   cp.access = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
   cp.extParams = ext;
   /* Created new: an existing file is never truncated. */
   oerr = DiskLibCreateObjPosixClone(&cp, p->permHintFile, false);
   // Taken over after the call, because the creation may have put another name into cp.path. The
   // early return below frees it as well.
   norvane::FreePtr<char> created(cp.path);
   ObjLib_FreeExtParams(&ext);
   if (oerr != OBJLIB_SUCCESS) {
      return DiskLib_MakeErrorFromObjLib(oerr);
   }

   /* The object just created, by the name its creation gave it, as its
    * plain bytes; never a link or FIFO swapped in since. */
   ObjLibObjParams op = {};
   op.path = created.get();
   op.openFlags = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | OBJ_OPEN_OWN_NAME;
   op.openAction = FILEIO_ACTION_OPEN_EXISTING;
   op.aioMgrName = "Simple";
   op.objClass = OBJLIB_OBJCLASS_VDISK;
   ObjLibHandle handle = 0;
   oerr = ObjLib_Open(&op, &handle);
   DiskLibError result = DISKLIBERR_SUCCESS;
   int line = 0;
   if (Failed(oerr)) {
      SPARSELOG(DISKLIB_LOG_WARNING, "failed to open backing file \"%s\" (%d)", path.c_str(),
                (int)oerr);
      // Zero tells the sync and the close further down that there is nothing to act on.
      handle = 0;
      result = DiskLib_MakeErrorFromObjLib(oerr);
      line = __LINE__;
   }
   Writer w(handle);
   // Takes its reason from the Writer, so it serves failed writes; grow reports the error of its
   // own call.
   auto fail = [&](const char *what, int at) {
      result = DiskLib_MakeErrorFromObjLib(w.Result());
      SPARSELOG(DISKLIB_LOG_WARNING, "%s: %d", what, (int)w.Result());
      line = at;
   };
   /* The file's size covers its metadata, the tables included. */
   auto grow = [&](uint64_t sectors, int at) {
      // This extends the file: the header and the areas written so far lie within the metadata, so
      // nothing is cut off.
      ObjLibError terr = ObjLib_Truncate(handle, sectors * SPARSE_SECTOR_SIZE, nullptr);
      if (Failed(terr)) {
         result = DiskLib_MakeErrorFromObjLib(terr);
         SPARSELOG(DISKLIB_LOG_WARNING, "%s: %d", "Failed to grow file", (int)terr);
         line = at;
      }
   };
   if (DISKLIB_SUCCEEDED(result)) {
      if (legacy) {
         SPARSELOG(DISKLIB_LOG_VERBOSE, "Creating legacy header @%#lx", 0ul);
         COWDiskHeader h;
         FillLegacyHeader(p, l, &h);
         uint8_t bytes[COWDISK_HEADER_BYTES];
         COWDiskHeader_Encode(&h, bytes);
         if (!w.At(0, bytes, sizeof bytes)) {
            fail("Failed to create legacy sparse header", __LINE__);
         } else if (!WriteArea(&w, p, l, l.firstArea)) {
            fail("Failed to create primary GD", __LINE__);
         } else {
            grow(l.metadata, __LINE__);
         }
      } else {
         SPARSELOG(DISKLIB_LOG_VERBOSE, "Creating Header @%#lx", 0ul);
         SparseExtentHeader h = {};
         h.magicNumber = SPARSE_MAGICNUMBER;
         h.flags = SPARSEFLAG_VALID_NEWLINE_DETECTOR;
         // A stream is compressed with markers and goes without the redundant flag; other files
         // keep two directories, compressed or not.
         if (p->streamMarkers) {
            h.flags |= SPARSEFLAG_COMPRESSED | SPARSEFLAG_COMPRESSED_MARKERS;
         } else {
            h.flags |= SPARSEFLAG_USE_REDUNDANT;
            if (p->compressionAlgorithm != 0) {
               h.flags |= SPARSEFLAG_COMPRESSED;
            }
         }
         // Derived from the flags, so it must follow the last change to them.
         h.version = SparseFormat_VersionForFlags(h.flags);
         h.capacity = p->length;
         h.grainSize = p->grainSize;
         h.numGTEsPerGT = l.geo.numGTEsPerGT;
         h.overHead = l.metadata;
         // A stream is recorded as deflate whatever algorithm the request names.
         h.compressAlgorithm = (uint16_t)(p->streamMarkers ? SPARSE_COMPRESSALGORITHM_DEFLATE
                                                           : p->compressionAlgorithm);
         if (p->embeddedDescSize != 0) {
            h.descriptorOffset = 1;
            h.descriptorSize = p->embeddedDescSize;
         }
         /* A stream keeps one directory, the first area's. */
         h.rgdOffset = p->streamMarkers ? 0 : l.firstArea;
         // With two directories the main one is the second area and the redundant one the first,
         // 281 and 21 in ComputeLayout's example.
         h.gdOffset = p->streamMarkers ? l.firstArea : l.secondArea;
         // Four bytes without the terminator. A transfer that translates line ends changes them,
         // which lets a reader notice the damage.
         memcpy(h.newlineTest, "\n \r\n", 4);
         uint8_t bytes[SPARSE_HEADER_BYTES];
         SparseExtentHeader_Encode(&h, bytes);
         if (!w.At(0, bytes, sizeof bytes)) {
            fail("Failed to create sparse header", __LINE__);
         }
         /* The embedded descriptor's area is left as the new file reads
          * it, zeros, for the descriptor's own write. */
         if (DISKLIB_SUCCEEDED(result) && !WriteArea(&w, p, l, l.firstArea)) {
            fail("Failed to create primary GD", __LINE__);
         }
         if (DISKLIB_SUCCEEDED(result) && !WriteArea(&w, p, l, l.secondArea)) {
            fail("Failed to create secondary GD", __LINE__);
         }
         if (DISKLIB_SUCCEEDED(result)) {
            uint64_t end = CeilDiv(l.metadata, p->grainSize) * p->grainSize;
            // The zero sector does two jobs: written at end, it stretches the file over the
            // metadata, and it is the end-of-stream marker that an open looks for. With 640
            // metadata sectors the file becomes 641 sectors long.
            if (p->streamMarkers) {
               uint8_t eos[SPARSE_SECTOR_SIZE] = {};
               if (!w.At(end * SPARSE_SECTOR_SIZE, eos, sizeof eos)) {
                  fail("Failed to grow file", __LINE__);
               }
            } else {
               grow(end, __LINE__);
            }
         }
      }
   }
   if (handle != 0 && DISKLIB_SUCCEEDED(result) && !p->syncLater) {
      /* A create that succeeds leaves its metadata on stable storage (or,
       * under syncLater, to the write that follows and syncs it). */
      ObjLibError serr = ObjLib_Sync(handle);
      if (Failed(serr)) {
         result = DiskLib_MakeErrorFromObjLib(serr);
         line = __LINE__;
      }
   }
   // Closed after a failure too, and before the unlink. A close error counts just when nothing
   // failed earlier, so that the first cause is the one returned.
   if (handle != 0) {
      ObjLibError cerr = ObjLib_Close(&handle);
      if (Failed(cerr) && DISKLIB_SUCCEEDED(result)) {
         SPARSELOG(DISKLIB_LOG_WARNING, "Error while closing descriptor for \"%s\": %s (%d)",
                   path.c_str(), "close failed", (int)cerr);
         result = DiskLib_MakeErrorFromObjLib(cerr);
         line = __LINE__;
      }
   }
   if (DISKLIB_FAILED(result)) {
      SPARSELOG(DISKLIB_LOG_WARNING, "line %d", line);
      // A failed unlink is logged, and the caller still gets the error that stopped the create.
      ObjLibError uerr = ObjLib_Unlink(path.c_str(), 0, nullptr);
      if (uerr != OBJLIB_SUCCESS) {
         SPARSELOG(DISKLIB_LOG_WARNING, "Failed to unlink '%s': %s", path.c_str(),
                   ObjLib_Err2String(uerr));
      }
      return result;
   }
   SPARSELOG(DISKLIB_LOG_INFO, "creation of sparse disk \"%s\" successful.", path.c_str());
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"
