/*
 * The information slots of the "sparse" table (names, lines, counts, the
 * legacy facts), its check slots, and the synchronous metadata edits that
 * the open and the checker's repair make: one table entry, the redundant
 * copies switched on or off.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/sparse/sparseCheck.h"
#include "disklib/sparse/sparseExtentInt.h"
#include "file/file.h"
#include "core/safeAlloc.h"

namespace {

DiskLibError Err(uint32_t code) { return DiskLib_MakeError(code, 0); }

/* Bare inside the descriptor's directory, else the whole name. */
std::string LineName(const SparseExtent *e, const char *descDir)
{
   // With no directory to compare against, a bare name would be ambiguous, so the stored name is
   // used as it stands. SparseExtentComposeLine turns a null descDir into the extent's own
   // directory beforehand, so only an empty string passed there asks for the whole name.
   if (descDir == nullptr || descDir[0] == '\0') {
      return e->fileName;
   }
   char *dir = nullptr;
   char *base = nullptr;
   File_GetPathName(e->fileName.c_str(), &dir, &base);
   // The match is textual: another spelling of the same directory keeps the whole name. The base
   // is copied into a std::string here because both buffers are freed next.
   std::string name = dir != nullptr && strcmp(dir, descDir) == 0 ? std::string(base)
                                                                   : e->fileName;
   free(dir);
   free(base);
   return name;
}

std::string Quoted(const SparseExtent *e, const char *descDir)
{
   return "\"" + LineName(e, descDir) + "\"";
}

/* The length captured at open where the file may not be asked again. */
DiskLibError CurrentSize(SparseExtent *e, uint64_t *size)
{
   // The size is in bytes. A zero handle also takes this path, so ObjLib_GetSize is only called on
   // an open handle.
   if (SparseExtentReadOnly(e) || (e->openFlags & DISKLIB_OPEN_NOIO) || e->handle == 0) {
      *size = e->fileSize;
      return DISKLIBERR_SUCCESS;
   }
   ObjLibError oerr = ObjLib_GetSize(e->handle, size);
   return ObjLib_GetErrorClass(oerr) == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                          : DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
}

// Subtraction that stops at zero: Above(10, 4) is 6, while Above(4, 10) is 0 instead of wrapping
// to a huge unsigned value. A file shorter than its metadata thus counts as holding no data.
uint64_t Above(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Maps an adapter number to the text kept in the legacy header. Type 3 is stored as "scsi", so
// SparseExtentGetLegacyInfo later reports it as 2. Other numbers give null, which
// SparseExtentSetLegacyInfo avoids by checking the range 1 to 3 first.
const char *LegacyDriveType(uint32_t adapter)
{
   switch (adapter) {
   case 1:
      return "ide";
   case 2:
      return "scsi";
   case 3:
      SPARSE_LOG(DISKLIB_LOG_WARNING, "Using an lsilogic adapter with a legacy disk.\n");
      return "scsi";
   default:
      return nullptr;
   }
}

} // namespace

// Changes one entry by reading a whole table, replacing the entry and writing the table back,
// first in the primary copy and then, with redundancy on, in the second. Each copy is read
// separately, so differences between their other entries survive the edit.
DiskLibError
SparseExtentSetGTE(SparseExtent *e, uint32_t gt, uint32_t gte, uint32_t value)
{
   // gte indexes the in-memory table and gt selects a place on disk, so both must be in range
   // before either is used.
   if (e->legacy || gt >= e->geo.numGTs || gte >= e->geo.numGTEsPerGT) {
      return Err(DISKLIBERR_INVAL);
   }
   const char *name = e->fileName.c_str();
   std::vector<uint32_t> table(e->geo.numGTEsPerGT);
   /* Both copies at their pre-allocated places, not through the directory. */
   const uint64_t copies[] = {SparseFormat_PreallocatedGT(&e->geo, e->header.gdOffset, gt),
                              SparseFormat_PreallocatedGT(&e->geo, e->header.rgdOffset, gt)};
   size_t count = SparseExtentRedundant(e) ? 2 : 1;
   for (size_t c = 0; c < count; c++) {
      DiskLibError err = SparseExtentReadAt(e, table.data(), e->geo.gtBytes, copies[c]);
      if (DISKLIB_FAILED(err)) {
         SPUTIL_LOG(DISKLIB_LOG_WARNING, "[%s] Unable to read in %s.\n", name, c ? "RGT" : "GT");
         return err;
      }
      table[gte] = value;
      err = SparseExtentWriteAt(e, table.data(), e->geo.gtBytes, copies[c]);
      if (DISKLIB_FAILED(err)) {
         SPUTIL_LOG(DISKLIB_LOG_WARNING, "[%s] Unable to write out %s.\n", name,
                    c ? "RGT" : "GT");
         return err;
      }
   }
   /* A cached copy would otherwise bring the old entry back. */
   SparseExtentSetCachedGTE(e, gt, gte, value);
   return DISKLIBERR_SUCCESS;
}

// Brings the redundant tables to the state that the new flag implies, then writes the flag. When
// enabling, a failure while copying returns before the flag is set, so the header does not
// announce an incomplete set of copies.
DiskLibError
SparseExtentToggleRedundant(SparseExtent *e, bool enable)
{
   const char *name = e->fileName.c_str();
   SPARSE_LOG(DISKLIB_LOG_INFO, "\"%s\" : %s redundant metadata\n", name,
              enable ? "Enabling" : "Disabling");
   // The file is marked unclean before the first table is touched; if that fails, no table or flag
   // has been changed.
   DiskLibError err = SparseExtentMarkUnclean(e);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // When disabling, this table is never read into, so zeros overwrite each redundant table. When
   // enabling, every pass refills it from the file.
   std::vector<uint32_t> table(e->geo.numGTEsPerGT, 0);
   for (uint32_t t = 0; t < e->gd.size(); t++) {
      // A zero directory entry means there is no table, and adding the offsets to it would yield a
      // meaningless place to write.
      if (e->gd[t] == 0) {
         continue;
      }
      if (enable) {
         err = SparseExtentReadGTSync(e, t, table.data());
         if (DISKLIB_FAILED(err)) {
            SPARSE_LOG(DISKLIB_LOG_WARNING, "\"%s\" : toggle grain MD failed to read GT #%d (%d)\n",
                       name, (int)t, (int)err);
            return err;
         }
      }
      // The redundant table lies as far from its primary as the two directories lie from each
      // other. With gd[t] = 30, gdOffset = 26 and rgdOffset = 1, the copy is at sector 5. Adding
      // before subtracting, in 64 bits, keeps the intermediate value from going below zero.
      uint64_t redundant = (uint64_t)e->gd[t] + e->header.rgdOffset - e->header.gdOffset;
      err = SparseExtentWriteAt(e, table.data(), e->geo.gtBytes, redundant);
      if (DISKLIB_FAILED(err)) {
         SPARSE_LOG(DISKLIB_LOG_WARNING, "\"%s\" : toggle grain MD failed to write RGT #%d (%d)\n",
                    name, (int)t, (int)err);
         return err;
      }
   }
   uint32_t oldFlags = e->header.flags;
   if (enable) {
      e->header.flags |= SPARSEFLAG_USE_REDUNDANT;
   } else {
      e->header.flags &= ~SPARSEFLAG_USE_REDUNDANT;
   }
   e->headerModified = true;
   err = SparseExtentWriteHeader(e);
   if (DISKLIB_FAILED(err)) {
      SPARSE_LOG(DISKLIB_LOG_WARNING, "\"%s\" : ToggleRedundant failed to write header\n", name);
      // The flags in memory go back to their old value, so later table writes do not follow a
      // switch that was reported as failed.
      e->header.flags = oldFlags;
   }
   return err;
}

// Runs the checker that fits the format and hands back its result untyped, even when the checker
// returns an error. The quick option has no effect on legacy extents.
DiskLibError
SparseExtentCheckInternal(SparseExtent *e, bool quick, DiskLibCheckResult *summary,
                          void **result)
{
   *result = nullptr;
   auto start = std::chrono::steady_clock::now();
   DiskLibError err;
   if (e->legacy) {
      LegacyCheckResult *r = nullptr;
      err = LegacyChecker_Check(e, summary, &r);
      *result = r;
   } else {
      SparseCheckResult *r = nullptr;
      err = SparseChecker_Check(e, quick, summary, &r);
      *result = r;
   }
   auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start).count();
   SPARSE_LOG(DISKLIB_LOG_VERBOSE, "%s: %s %sChecker_Check took %lu ms to complete\n",
              "SparseExtentCheckInternal", e->fileName.c_str(), e->legacy ? "Legacy" : "Sparse",
              (unsigned long)ms);
   return err;
}

// Both result structures must begin with a 32-bit kind, since that word alone decides which repair
// gets the pointer. A null result means there is nothing to repair and succeeds; an unknown kind
// is refused.
DiskLibError
SparseExtentRepairInternal(SparseExtent *e, void *result)
{
   if (result == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   uint32_t kind;
   memcpy(&kind, result, sizeof kind);
   if (kind == LEGACY_CHECK_RESULT_KIND) {
      return LegacyChecker_Repair(e, static_cast<LegacyCheckResult *>(result));
   }
   if (kind == SPARSE_CHECK_RESULT_KIND) {
      return SparseChecker_Repair(e, static_cast<SparseCheckResult *>(result));
   }
   return Err(DISKLIBERR_INVAL);
}

/* The slots. */

DiskLibError
SparseExtentComposeLine(const void *extent, const char *descDir, char **line)
{
   const SparseExtent *e = SparseExtentOf(static_cast<const DiskExtent *>(extent));
   std::string text = "SPARSE " + Quoted(e, descDir != nullptr ? descDir : e->dirName.c_str());
   *line = Util_SafeStrdup((text + "\n").c_str());
   return DISKLIBERR_SUCCESS;
}

char *
SparseExtentQuotedFileName(DiskExtent *extent)
{
   const SparseExtent *e = SparseExtentOf(extent);
   return Util_SafeStrdup(Quoted(e, e->dirName.c_str()).c_str());
}

DiskLibError
SparseExtentHeaderSectors(const ExtentCreateParam *param, uint64_t *sectors)
{
   *sectors = param->sparseLayout == EXTENT_SPARSE_LAYOUT_LEGACY ? 5 : 1;
   return DISKLIBERR_SUCCESS;
}

// The parameters are fetched before info is allocated, so the error return has nothing to free. On
// success, ext belongs to the returned structure.
DiskLibError
SparseExtentGetInfo(DiskExtent *extent, ExtentInfo **out)
{
   SparseExtent *e = SparseExtentOf(extent);
   ObjLibExtParams *ext = nullptr;
   ObjLibError oerr = ObjLib_GetExtParams(e->fileName.c_str(), e->dirName.c_str(), &ext);
   if (ObjLib_GetErrorClass(oerr) != 0) {
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   ExtentInfo *info = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->fileName = Util_SafeStrdup(e->fileName.c_str());
   info->sectors = e->capacity;
   info->type = EXTENT_TYPE_SPARSE;
   info->extParams = ext;
   // The computed geometry is preferred; while it is still zero, the grain size comes from the
   // header of the matching format.
   info->grainSize = (uint32_t)(e->geo.grainSize != 0 ? e->geo.grainSize
                                : e->legacy          ? e->cowd.grainSize
                                                     : e->header.grainSize);
   info->compressionAlgorithm = e->legacy ? 0 : e->header.compressAlgorithm;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

// Changes only the name held in memory; nothing on disk is renamed, and dirName stays as it was. A
// null pointer at either level leaves the name alone.
DiskLibError
SparseExtentSetFileName(DiskExtent *extent, const char *const *fileName)
{
   SparseExtent *e = SparseExtentOf(extent);
   if (fileName != nullptr && *fileName != nullptr && e->fileName != *fileName) {
      e->fileName = *fileName;
   }
   return DISKLIBERR_SUCCESS;
}

// Estimates the sectors taken by grain data in the whole extent; the unnamed arguments are
// ignored. On false, *sectors is left unset.
bool
SparseExtentDataSectors(uint32_t, DiskExtent *extent, uint64_t, uint64_t, uint64_t *sectors)
{
   SparseExtent *e = SparseExtentOf(extent);
   uint64_t size = 0;
   if (DISKLIB_FAILED(CurrentSize(e, &size))) {
      return false;
   }
   uint64_t fileSectors = size / SPARSE_SECTOR_SIZE;
   // File length says little about compressed grains, so nonzero table entries are counted
   // instead. Two tables of 512 entries with 500 and 510 zeros give 12 + 2 = 14 grains, or 1792
   // sectors at 128 sectors per grain.
   if (SparseExtentCompressed(e)) {
      std::vector<uint32_t> table(e->geo.numGTEsPerGT);
      uint64_t allocated = 0;
      for (uint32_t t = 0; t < e->gd.size(); t++) {
         if (e->gd[t] == 0) {
            continue;
         }
         if (DISKLIB_FAILED(SparseExtentReadGTSync(e, t, table.data()))) {
            return false;
         }
         allocated += table.size() - std::count(table.begin(), table.end(), 0u);
      }
      *sectors = allocated * e->geo.grainSize;
   } else if (!e->legacy) {
      *sectors = Above(fileSectors, e->header.overHead);
   } else {
      // Only tables that exist take up space in a legacy file, so the deduction grows with the
      // nonzero directory entries: a directory of 9, 0, 40 counts two tables.
      uint64_t tables = e->gd.size() - std::count(e->gd.begin(), e->gd.end(), 0u);
      *sectors = Above(fileSectors, COWDISK_HEADER_SECTORS + e->geo.gdSectors +
                                       tables * e->geo.gtSectors);
   }
   return true;
}

// Reports the full file length in bytes, metadata included, unlike SparseExtentDataSectors, which
// deducts it.
DiskLibError
SparseExtentGetSpaceUsed(DiskExtent *extent, ExtentSpaceUsed **out)
{
   SparseExtent *e = SparseExtentOf(extent);
   uint64_t size = 0;
   DiskLibError err = CurrentSize(e, &size);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   ExtentSpaceUsed *used = static_cast<ExtentSpaceUsed *>(Util_SafeCalloc(1, sizeof *used));
   used->fileName = Util_SafeStrdup(e->fileName.c_str());
   used->bytesUsed = size;
   *out = used;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
SparseExtentCheck(DiskExtent *extent, bool quick, DiskLibCheckResult *summary, void **result)
{
   // Gives the checker somewhere to write when the caller wants no summary; it is discarded on
   // return.
   DiskLibCheckResult local = {};
   return SparseExtentCheckInternal(SparseExtentOf(extent), quick,
                                    summary != nullptr ? summary : &local, result);
}

DiskLibError
SparseExtentRepair(DiskExtent *extent, void *result)
{
   return SparseExtentRepairInternal(SparseExtentOf(extent), result);
}

void
SparseExtentFreeCheckResult(void *result)
{
   SparseChecker_FreeResult(result);
}

// Translates the legacy header into the general form. The structure is built on the stack and
// copied to the heap only once nothing more can fail, so the error returns leave nothing to free.
DiskLibError
SparseExtentGetLegacyInfo(DiskExtent *extent, ExtentNativeInfo **out)
{
   SparseExtent *e = SparseExtentOf(extent);
   if (!e->legacy) {
      return Err(DISKLIBERR_NOTSUPPORTED);
   }
   const COWDiskHeader &h = e->cowd;
   bool big = (h.flags & COWDFLAG_BIG) != 0;
   bool root = (h.flags & COWDFLAG_ROOT) != 0;
   ExtentNativeInfo info = {};
   info.generation = h.generation;
   info.toolsVersion = h.toolsVersion;
   info.virtualHWVersion = h.virtualHWVersion;
   // Any drive type other than exactly "scsi" is reported as 1, including an empty one.
   info.adapterType = strcmp(h.driveType, "scsi") == 0 ? 2 : 1;
   if (big) {
      info.memberCount = h.numDisks;
      info.memberIndex = h.diskNum;
      info.capacity2 = h.singleCOWDiskSize != 0 ? h.singleCOWDiskSize
                                                : COWDISK_DEFAULT_SPLIT_SIZE;
   } else {
      info.memberCount = 1;
      info.memberIndex = 0;
   }
   info.isChild = !root;
   if (root) {
      info.cylinders = big ? h.totalCylinders : h.cylinders;
      info.heads = big ? h.totalHeads : h.heads;
      info.sectorsPerTrack = big ? h.totalSectors : h.sectors;
      // The cast makes the product 64-bit: 300000 x 255 x 63 is 4819500000, which does not fit in
      // 32 bits.
      uint64_t geometry = (uint64_t)info.cylinders * info.heads * info.sectorsPerTrack;
      info.capacity = big ? h.totalCapacity : geometry;
      // This can only trigger for big extents, because otherwise capacity is the geometry itself.
      // A geometry of 100 x 16 x 63 = 100800 sectors with a recorded total of 100000 is reported
      // as needing repair.
      if (info.capacity < geometry) {
         SPARSE_LOG(DISKLIB_LOG_WARNING, "\"%s\" : capacity %lu below its geometry %lu.\n",
                    e->fileName.c_str(), (unsigned long)info.capacity,
                    (unsigned long)geometry);
         return Err(DISKLIBERR_NEEDSREPAIR);
      }
   } else {
      info.parentGeneration = h.parentGeneration;
      // A big child records two sizes, and the larger one is taken.
      info.capacity = big ? std::max(h.totalCapacity, h.numSectors) : h.numSectors;
   }
   // Must follow both branches above, since it copies the capacity they compute.
   if (!big) {
      info.capacity2 = info.capacity;
   }
   ExtentNativeInfo *r = static_cast<ExtentNativeInfo *>(Util_SafeMalloc(sizeof *r));
   *r = info;
   r->parentFileName = root ? nullptr : Util_SafeStrdup(h.parentFileName);
   *out = r;
   return DISKLIBERR_SUCCESS;
}

// Edits a copy of the header and installs it only after all checks pass. A child takes parent
// details from the caller and a root takes geometry; the other group is ignored.
DiskLibError
SparseExtentSetLegacyInfo(DiskExtent *extent, const void *diskInfo)
{
   SparseExtent *e = SparseExtentOf(extent);
   const ExtentNativeInfo *info = static_cast<const ExtentNativeInfo *>(diskInfo);
   if (!e->legacy) {
      return Err(DISKLIBERR_NOTSUPPORTED);
   }
   if (info == nullptr || info->adapterType < 1 || info->adapterType > 3) {
      return Err(DISKLIBERR_INVAL);
   }
   if (SparseExtentReadOnly(e)) {
      return Err(DISKLIBERR_RDONLY);
   }
   COWDiskHeader h = e->cowd;
   bool root = (h.flags & COWDFLAG_ROOT) != 0;
   if (!root) {
      const char *parent = info->parentFileName != nullptr ? info->parentFileName : "";
      /* The field must keep its terminating NUL for the next open. */
      if (strlen(parent) >= COWDISK_MAX_PARENT_FILELEN) {
         return Err(DISKLIBERR_INVAL);
      }
      h.parentGeneration = info->parentGeneration;
      // Clearing the whole field first removes the tail of a longer old name and supplies the
      // terminating NUL that the memcpy does not copy.
      memset(h.parentFileName, 0, sizeof h.parentFileName);
      memcpy(h.parentFileName, parent, strlen(parent));
   } else if (h.flags & COWDFLAG_BIG) {
      h.totalCylinders = info->cylinders;
      h.totalHeads = info->heads;
      h.totalSectors = info->sectorsPerTrack;
   } else {
      h.cylinders = info->cylinders;
      h.heads = info->heads;
      h.sectors = info->sectorsPerTrack;
   }
   if (info->generation != h.generation) {
      // The saved generation follows only if it matched the current one, so the comparison must
      // precede the assignment below. Going from 7 to 8, a saved 7 becomes 8 but a saved 5 stays
      // 5.
      if (h.savedGeneration == h.generation) {
         h.savedGeneration = info->generation;
      }
      h.generation = info->generation;
   }
   memset(h.driveType, 0, sizeof h.driveType);
   strcpy(h.driveType, LegacyDriveType(info->adapterType));
   h.toolsVersion = info->toolsVersion;
   h.virtualHWVersion = info->virtualHWVersion;
   // The writer takes only the extent, so the new header must be in place before the call; the old
   // one is kept to restore if the write fails.
   COWDiskHeader old = e->cowd;
   e->cowd = h;
   DiskLibError err = SparseExtentWriteHeader(e);
   if (DISKLIB_FAILED(err)) {
      e->cowd = old;
   }
   return err;
}
