// Space accounting of open disks and the limits of creates and grows.
#include "disklib/handle/diskLibSize.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "disklib/chains/chain.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/handle/diskLibDigestHooks.h"
#include "disklib/diskLibInt.h"
#include "disklib/links/linkCreate.h"
#include "file/file.h"
#include "core/safeAlloc.h"

// Answers how much space an open disk's links take and whether a new or grown disk fits its
// storage. Size queries go through the chain's operation table and add the digest disk's figures
// when there is one. Per-file accounting walks the chain's nodes instead and gathers bytes in a
// DiskLibSpaceList, which the caller owns after success. The create checks work from parameters
// alone and read free space through one replaceable hook, the file's only mutable global state.
#define SIZELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_SIZE   : " fmt, ##__VA_ARGS__)

extern "C" {

// The digest disk is asked first, by calling this same function on its handle. A digest failure
// therefore returns before size has been written.
DiskLibError DiskLib_GetSize(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                             uint32_t flags, DiskLinkSize *size)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (handle == nullptr || size == nullptr || handle->chain == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskChain *chain = handle->chain;
   DiskLinkSize digest = {};
   DiskHandle digestHandle = DiskLib_GetDigestHandle(handle);
   if (digestHandle != nullptr) {
      DiskLibError err = DiskLib_GetSize(digestHandle, linkOffset, numLinks, flags, &digest);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   DiskLibError err = chain->ops->GetSize(chain, linkOffset, numLinks, flags, size);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Only the counts are merged, slot by slot: 100 for the disk and 20 for its digest give 120.
   // The other fields of size stay as the disk's own chain set them.
   for (int k = 0; k < 4; k++) {
      size->count[k] += digest.count[k];
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_GetSizeAll(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                                DiskLinkSize *size)
{
   return DiskLib_GetSize(handle, linkOffset, numLinks, 0, size);
}

// The counts go through a local record, so figures keeps its old contents on failure. It must have
// room for four 64-bit values.
DiskLibError DiskLib_GetLinkSpaceUsed(DiskHandle handle, uint32_t linkOffset,
                                      uint32_t numLinks, uint64_t figures[4])
{
   if (figures == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskLinkSize size = {};
   DiskLibError err = DiskLib_GetSizeAll(handle, linkOffset, numLinks, &size);
   if (DISKLIB_SUCCEEDED(err)) {
      memcpy(figures, size.count, sizeof size.count);
   }
   return err;
}

}  // extern "C"

namespace {

uint64_t (*gFreeSpaceHook)(const char *path) = nullptr;

// Free-space lookups in this file come through here, so a hook set by a test replaces the real
// query everywhere at once.
uint64_t FreeBytes(const char *path)
{
   return gFreeSpaceHook != nullptr ? gFreeSpaceHook(path) : File_GetFreeSpace(path, false);
}

// Works on the text alone: "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".". The root
// case needs its own branch because cutting at position 0 would leave an empty string.
std::string DirectoryOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

// For a custom create the first extent's object type decides for the whole request. Without one
// the request's own object parameters are used, and without those it counts as a plain file.
uint32_t ObjectTypeOf(const DiskLibCreateParam *p)
{
   if (p->createType == DISKLIB_CREATETYPE_CUSTOM && p->u.custom.extentParams != nullptr &&
       p->u.custom.numExtents > 0 && p->u.custom.extentParams[0].objParams != nullptr) {
      return p->u.custom.extentParams[0].objParams->objType;
   }
   return p->objParams != nullptr ? p->objParams->objType : OBJLIB_TYPE_FILE;
}

}  // namespace

extern "C" {

uint64_t DiskLibFreeBytes(const char *path)
{
   return FreeBytes(path);
}

void DiskLibSizeTestSetFreeSpaceHook(uint64_t (*hook)(const char *path))
{
   gFreeSpaceHook = hook;
}

DiskLibError DiskLibIsCapacitySupported(uint64_t, DiskLibCreateType, uint32_t, const char *)
{
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibCheckFreeSpace(const DiskLibCreateParam *param)
{
   static const char fn[] = "DiskLibCheckFreeSpace";
   if (param == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (ObjectTypeOf(param) != OBJLIB_TYPE_FILE) {
      return DISKLIBERR_SUCCESS;
   }
   // The list belongs to this function once the call below fills it, so the failure path has to
   // free it as well.
   DiskLibFSSpace *list = nullptr;
   bool fits = true;
   DiskLibError err = DiskLinkCreateSpaceCheck(param, &list, &fits);
   if (DISKLIB_FAILED(err)) {
      DiskLibSpaceFreeFSList(list);
      return err;
   }
   if (list == nullptr) {
      /* Nothing of the request lies on a file system that could be told. */
      return fits ? (DiskLibError)DISKLIBERR_SUCCESS : DiskLib_MakeErrorFromErrno(errno);
   }
   // The margin is in 512-byte sectors, like e->sectors. With 2048 sectors needed and a margin of
   // 1000, 1560576 free bytes (3048 sectors) pass, and one byte less rounds down to 3047 and gives
   // NOSPACE.
   uint64_t margin = DiskLib_GetOptions()->createSpaceSafetyMargin;
   // The first file system that fails ends the loop and decides the error.
   for (DiskLibFSSpace *e = list; e != nullptr && DISKLIB_SUCCEEDED(err); e = e->next) {
      if (fits) {
         uint64_t bytes = FreeBytes(e->samplePath);
         // The unknown marker must be caught before the comparison, where it would look like an
         // enormous amount of free space.
         if (bytes == UINT64_MAX) {
            SIZELOG(DISKLIB_LOG_WARNING, "%s: free space check failed on %s.\n", fn,
                    e->samplePath);
            err = DISKLIBERR_INVAL;
            break;
         }
         SIZELOG(DISKLIB_LOG_DEBUG1 + 3, "Disk space check \"%s\" needed: %lu avail: %lu\n",
                 e->samplePath, (unsigned long)e->sectors, (unsigned long)(bytes / 512));
         if (bytes / 512 < e->sectors + margin) {
            err = DISKLIBERR_NOSPACE;
         }
      } else {
         // Some file is too big for its file system, so free space no longer matters. The loop now
         // only looks for missing directories, whose error is more specific than TOOBIGFORFS.
         std::string dir = DirectoryOf(e->samplePath);
         SIZELOG(DISKLIB_LOG_DEBUG1 + 3, "Existence check: \"%s\" maps to \"%s\".\n",
                 e->samplePath, dir.c_str());
         struct stat st;
         if (stat(dir.c_str(), &st) != 0) {
            err = DiskLib_MakeErrorFromErrno(errno);
         }
      }
   }
   // Reached with success only when each listed directory could be examined, which leaves the file
   // size as the reason.
   if (!fits && DISKLIB_SUCCEEDED(err)) {
      err = DISKLIBERR_TOOBIGFORFS;
   }
   DiskLibSpaceFreeFSList(list);
   return err;
}

// Reports both sizes, 0x1 | 0x4 = 0x5, whatever the path; path is used just for the log and may be
// null. mask must point to valid storage.
DiskLibError DiskLib_GetStorageSectorSizeSupport(const char *path, uint32_t *mask)
{
   *mask = 0x5u;
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1),
             "DISKLIB-LIB_MISC   : Sector-size support mask for path \"%s\" is 0x%x.\n",
             path != nullptr ? path : "", *mask);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_CheckSectorSizeSupport(DiskLibCreateType type, uint64_t capacity,
                                            uint32_t logical, uint32_t physical, uint32_t mask,
                                            const char *path)
{
   // Differing logical and physical sizes, such as 512 on 4096, are refused for every type.
   bool ok = logical == physical;
   // These four types take 512 only, and neither mask nor capacity is consulted for them.
   if (ok && (type == 15 || type == 16 || type == 17 || type == 19)) {
      ok = logical == 512;
   } else if (ok) {
      // The answer for the path overwrites the caller's mask, so the warning below prints the mask
      // that was really applied.
      if (path != nullptr) {
         DiskLibError err = DiskLib_GetStorageSectorSizeSupport(path, &mask);
         if (DISKLIB_FAILED(err)) {
            return err;
         }
      }
      // Capacity counts 512-byte sectors and must fill whole logical sectors. For 4096, 1000
      // sectors (512000 bytes) divide evenly into 125, while 1001 leave 512 bytes over and are
      // refused.
      if (logical == 512 || logical == 4096) {
         ok = (mask & (logical == 512 ? 0x1u : 0x4u)) != 0 && (capacity * 512) % logical == 0;
      } else {
         // The one other accepted value is 1 for both sizes, without a look at mask or capacity.
         ok = logical == 1;
      }
   }
   if (!ok) {
      const char *name = DiskLib_CreateTypeName(type);
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING),
                "DISKLIB-LIB_MISC   : Unsupported virtual disk sector sizes. Path is \"%s\", "
                "create type is %s, logical sector size is %u, physical sector size is %u, "
                "supported flags are 0x%x.\n",
                path != nullptr ? path : "", name != nullptr ? name : "", logical, physical,
                mask);
      return DISKLIBERR_INVAL;
   }
   return DISKLIBERR_SUCCESS;
}

// The limit is in bytes, not sectors: 0x3e is 62, times 2^40, so 62 TiB.
DiskLibError DiskLib_GetMaxCapacityBytes(uint64_t *bytes)
{
   if (bytes == nullptr) {
      return DISKLIBERR_INVAL;
   }
   *bytes = 0x3e0000000000ull;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_GetFileSystemSpace(const char *path, bool useDirectory, uint64_t *maxSize,
                                        uint64_t *maxFileSize)
{
   if (path == nullptr || maxSize == nullptr || maxFileSize == nullptr) {
      return DISKLIBERR_INVAL;
   }
   // With useDirectory the question is put to the containing directory, so the path itself need
   // not name an existing file.
   std::string target = useDirectory ? DirectoryOf(path) : std::string(path);
   return DiskLib_MakeErrorFromObjLib(ObjLib_GetMaxSizeInfo(target.c_str(), maxSize, maxFileSize));
}

// Paths are compared as exact text, so two spellings of one file get two entries. Adding 100 and
// then 50 under the same path leaves a single entry of 150.
DiskLibError DiskLibSpaceListAdd(DiskLibSpaceList *list, const char *path, uint64_t bytes)
{
   if (list == nullptr || path == nullptr) {
      return DISKLIBERR_INVAL;
   }
   for (uint32_t i = 0; i < list->count; i++) {
      if (strcmp(list->entries[i].path, path) == 0) {
         list->entries[i].bytes += bytes;
         return DISKLIBERR_SUCCESS;
      }
   }
   // Growing may move the array, so a pointer to an entry must not be kept across an add.
   list->entries = static_cast<DiskLibSpaceEntry *>(
      Util_SafeRealloc(list->entries, (list->count + 1) * sizeof *list->entries));
   // The list holds its own copy of the path, since AddLinksSpace frees the record the name came
   // from right after adding.
   list->entries[list->count].path = Util_SafeStrdup(path);
   list->entries[list->count].bytes = bytes;
   list->count++;
   return DISKLIBERR_SUCCESS;
}

// Frees the list record too, so it must come from the heap, as in DiskLib_LinksSpaceUsed. Null is
// accepted.
void DiskLib_FreeSpaceList(DiskLibSpaceList *list)
{
   if (list == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < list->count; i++) {
      free(list->entries[i].path);
   }
   free(list->entries);
   free(list);
}

}  // extern "C"

namespace {

/* The links' per-extent space into list; a range outside the chain is
 * logged and INVAL. */
DiskLibError AddLinksSpace(DiskChain *chain, uint32_t offset, uint32_t numLinks,
                           DiskLibSpaceList *list)
{
   uint32_t count = 0;
   for (DiskChainNode *n = chain->links; n != nullptr; n = n->next) {
      count++;
   }
   // An offset at the end is refused even when no links are asked for.
   if (offset >= count) {
      SIZELOG(DISKLIB_LOG_WARNING, "Bogus linkOffset: %d. Total number of links: %d\n",
              (int)offset, (int)count);
      return DISKLIBERR_INVAL;
   }
   // Subtracting cannot wrap because offset is below count here, whereas offset + numLinks could
   // overflow. With 3 links and offset 1, at most 2 links may be asked for.
   if (numLinks > count - offset) {
      SIZELOG(DISKLIB_LOG_WARNING, "Bogus numLinks:%d\n", (int)numLinks);
      return DISKLIBERR_INVAL;
   }
   DiskChainNode *n = chain->links;
   for (uint32_t i = 0; i < offset; i++) {
      n = n->next;
   }
   for (uint32_t i = 0; i < numLinks; i++, n = n->next) {
      DiskLinkSpaceUsed *used = nullptr;
      DiskLibError err = DiskLinkGetSpaceUsedInfo(n->link, &used);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      for (uint32_t k = 0; k < used->numExtents && DISKLIB_SUCCEEDED(err); k++) {
         ExtentSpaceUsed *e = used->extents[k];
         if (e != nullptr && e->fileName != nullptr) {
            err = DiskLibSpaceListAdd(list, e->fileName, e->bytesUsed);
         }
      }
      // Released before the error test so that a failed add frees it as well. Entries already
      // added stay in list for the caller to discard.
      DiskLinkFreeSpaceUsedInfo(used);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

extern "C" {

DiskLibError DiskLib_LinksSpaceUsed(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                                    bool excludeDigest, DiskLibSpaceList **out)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (handle == nullptr || out == nullptr || handle->chain == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskLibSpaceList *list =
      static_cast<DiskLibSpaceList *>(Util_SafeCalloc(1, sizeof *list));
   DiskLibError err = AddLinksSpace(handle->chain, linkOffset, numLinks, list);
   DiskHandle digest = DiskLib_GetDigestHandle(handle);
   // The same link range is applied to the digest's chain, so a digest chain too short for it
   // fails the whole call.
   if (DISKLIB_SUCCEEDED(err) && !excludeDigest && digest != nullptr) {
      err = AddLinksSpace(digest->chain, linkOffset, numLinks, list);
   }
   // A partly filled list is never handed out; the caller's pointer changes only on success.
   if (DISKLIB_FAILED(err)) {
      DiskLib_FreeSpaceList(list);
      return err;
   }
   *out = list;
   return DISKLIBERR_SUCCESS;
}

// Asks for offset 0 and one link, the first node of the chain. The result is zeroed before the
// query, so a failed query leaves 0 there. Files of 100 and 28 bytes give 128.
DiskLibError DiskLib_BottomLinkSpaceUsed(DiskHandle handle, uint32_t excludeDigest,
                                         uint64_t *bytes)
{
   static const char fn[] = "DiskLib_BottomLinkSpaceUsed";
   if (bytes == nullptr) {
      return DISKLIBERR_INVAL;
   }
   *bytes = 0;
   DiskLibSpaceList *list = nullptr;
   DiskLibError err = DiskLib_LinksSpaceUsed(handle, 0, 1, excludeDigest != 0, &list);
   if (DISKLIB_FAILED(err)) {
      SIZELOG(DISKLIB_LOG_WARNING, "%s: Failed to get the space used: %s (%d).\n", fn,
              DiskLib_Err2String(err), (int)err);
      return err;
   }
   /* A link in several files answers the sum of its files. */
   for (uint32_t i = 0; i < list->count; i++) {
      *bytes += list->entries[i].bytes;
   }
   DiskLib_FreeSpaceList(list);
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"
