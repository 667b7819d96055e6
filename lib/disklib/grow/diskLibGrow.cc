// Growing a disk: the public grow calls, the worker and the grow of each
// disk kind (diskLibGrow.h says how the monolithic replacement stays safe).
#include "disklib/grow/diskLibGrow.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "diskgeo/diskGeo.h"
#include "file/fileDir.h"
#include "disklib/chains/chain.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/handle/diskLibDigestHooks.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "disklib/diskLibInt.h"
#include "disklib/handle/diskLibSize.h"
#include "core/safeAlloc.h"
#include "string/strutil.h"

namespace {

// Called with "cloned", "relabelled" and "replaced" as a monolithic sparse grow passes these
// points; NULL, the default, means no calls.
void (*gPointHook)(const char *point) = nullptr;

const char *OrNull(const char *text) { return text != nullptr ? text : "NULL"; }

// "/a/b" gives "/a", "b" gives "." and "/b" gives "/", so the result is never empty and can be
// joined or asked for its free space.
std::string DirOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Joined(const std::string &dir, const std::string &name)
{
   return !name.empty() && name[0] == '/' ? name : dir + "/" + name;
}

// Sectors are 512 bytes here, so 2048 sectors are formatted as 1048576 bytes. The formatter's
// string is freed once copied.
std::string HumanSize(uint64_t sectors)
{
   char *text = StrUtil_FormatSizeInBytes(sectors * 512);
   std::string out = text != nullptr ? text : "";
   free(text);
   return out;
}

// Borrowed from the chain: valid only while h is open, so it must not be called on h once
// GrowMonoSparse has closed it.
DiskLink *TopLink(DiskHandle h) { return h->chain->links->link; }

/* The path of the top link's descriptor. */
std::string TopPath(DiskHandle h)
{
   // Returned as a copy, since GrowMonoSparse goes on using the path after it has closed the
   // handle.
   const char *p = DiskLinkGetDescriptorPath(TopLink(h));
   return p != nullptr ? p : "";
}

/* The file an extent line names, resolved against the descriptor's
 * directory; empty when the line names none. */
std::string ExtentPath(const Descriptor *d, int32_t i)
{
   char *name = nullptr;
   if (d->extents[i].text == nullptr ||
       DISKLIB_FAILED(DescriptorExtractExtentName(d->extents[i].text, &name)) ||
       name == nullptr) {
      free(name);
      return "";
   }
   std::string out = Joined(DirOf(d->fileName != nullptr ? d->fileName : ""), name);
   free(name);
   return out;
}

/* Every disk-database key of the chain with its value, read before the
 * grow so that all of them can be written back. */
struct SavedKeys {
   std::vector<std::pair<std::string, std::string>> entries;
};

// Walks a list that ends in a NULL pointer and frees each string and the list itself. A key whose
// value cannot be read is left out without an error; no list at all leaves saved empty.
void SaveKeys(DiskHandle h, SavedKeys *saved)
{
   char **keys = DiskLib_DBEnum(h);
   if (keys == nullptr) {
      return;
   }
   for (char **k = keys; *k != nullptr; k++) {
      char *value = nullptr;
      if (DISKLIB_SUCCEEDED(DiskLib_DBGet(h, *k, &value)) && value != nullptr) {
         saved->entries.emplace_back(*k, value);
      }
      free(value);
      free(*k);
   }
   free(keys);
}

/* delayAll: the caller writes the descriptor itself after more changes. */
DiskLibError RestoreKeys(DiskHandle h, const SavedKeys &saved, bool delayAll = false)
{
   // A key that fails does not stop the others; the last failure is what the caller gets.
   DiskLibError result = DISKLIBERR_SUCCESS;
   for (size_t i = 0; i < saved.entries.size(); i++) {
      const auto &e = saved.entries[i];
      // Only the last key asks for the descriptor to be written: of three keys the first two are
      // delayed and the third writes them all. With delayAll none does.
      DiskLibError err = DiskLibDBSet(h, e.first.c_str(), e.second.c_str(), true,
                                      delayAll || i + 1 < saved.entries.size());
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "Failed to set DDB %s (%d).\n", e.first.c_str(),
                        (int)err);
         result = err;
      }
   }
   return result;
}

/* The allocation the disk has now: a thin disk stays thin, a preallocated
 * one gets its new space preallocated too. */
int32_t OwnAllocation(DiskHandle h, const std::string &lastExtent)
{
   char *thin = nullptr;
   DiskLib_DBGet(h, "thinProvisioned", &thin);
   bool isThin = thin != nullptr && strcmp(thin, "1") == 0;
   free(thin);
   if (isThin) {
      return EXTENT_ALLOC_ON_DEMAND;
   }
   struct stat st;
   // A regular file with fewer bytes allocated than its size has holes: st_blocks 1024 is 524288
   // bytes, so a file of 1 MiB counts as thin. st_blocks is in 512-byte units whatever the file
   // system's block size.
   if (!lastExtent.empty() && stat(lastExtent.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
       (uint64_t)st.st_blocks * 512 < (uint64_t)st.st_size) {
      return EXTENT_ALLOC_ON_DEMAND;
   }
   return EXTENT_ALLOC_ZERO_PRE_ALLOCATE;
}

void FreeRecords(std::vector<ExtentCreateParam> *records)
{
   for (ExtentCreateParam &r : *records) {
      DiskLibFreeExtentCreateParam(&r);
   }
   records->clear();
}

// Describes one flat extent in sectors. To extend a file, length is its size after the grow and
// offset its size before, with create false; a new file has offset 0 and create true.
ExtentCreateParam FlatRecord(const std::string &file, uint64_t length, bool create,
                             uint64_t offset, int32_t allocation)
{
   ExtentCreateParam r;
   // Zeroing first matters: every field not set below reaches the library as 0 or NULL.
   memset(&r, 0, sizeof r);
   r.fileName = Util_SafeStrdup(file.c_str());
   r.access = EXTENT_CREATE_ACCESS_RW;
   r.length = length;
   r.createBackingObject = create;
   r.extentType = 1;
   r.backingFileOffset = offset;
   r.allocateType = allocation;
   return r;
}

/* The caller's progress around a chain grow, whose extents do not all
 * report: the start and the end are always told, in between whatever the
 * extents report, scaled to the growth. */
struct GrowProgress {
   DiskLibProgressFunc callback;
   void *data;
   uint64_t total;
   // Highest value told so far; a lower report from a later extent is raised to it, so the caller
   // never sees progress run back.
   uint64_t last = 0;
   bool stop = false;

   // False means the grow is to stop. Once the callback has returned false it is not called again,
   // and every later report is answered with false.
   bool Tell(uint64_t cur)
   {
      if (callback == nullptr || stop) {
         return !stop;
      }
      last = cur > last ? cur : last;
      stop = !callback(data, last, total);
      return !stop;
   }
   static bool Inner(void *self, uint64_t cur, uint64_t max)
   {
      GrowProgress *p = static_cast<GrowProgress *>(self);
      // The product can pass 64 bits, hence the wider type. At 50 of 200 with a total of 4096 the
      // caller is told 1024. A max of 0 counts as no progress, and a result over total is cut to
      // total.
      uint64_t scaled = max == 0 ? 0 : (uint64_t)((unsigned __int128)cur * p->total / max);
      return p->Tell(scaled > p->total ? p->total : scaled);
   }
};

// Grows a disk in place, or pre-grows it: turns the new space into extent records by create type,
// checks the free space, lets the chain's Grow carry them out, and then, for a real grow, writes
// the disk-database keys back. After the switch every path runs through FreeRecords.
DiskLibError GrowOther(DiskHandle h, struct KeySafeUserRing *keyRing, uint64_t oldCapacity,
                       uint64_t newCapacity, DiskLibCreateType type, uint32_t adapterType,
                       bool preGrow, DiskLibProgressFunc progress, void *progressData)
{
   static const char fn[] = "DiskLibGrowNonMonoSparseDisks";
   std::string path = TopPath(h);
   const Descriptor *d = TopLink(h)->descriptor;
   if (path.empty() || d == nullptr || d->numExtents <= 0) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Could not get the base path for '%s': %s.\n", fn,
                     path.c_str(), DiskLib_Err2String(DISKLIBERR_INVAL));
      return DISKLIBERR_INVAL;
   }
   SavedKeys saved;
   if (!preGrow) {
      SaveKeys(h, &saved);
   }
   std::vector<ExtentCreateParam> records;
   bool extendLast = false;
   int32_t n = d->numExtents;
   std::string last = ExtentPath(d, n - 1);
   uint64_t growth = newCapacity - oldCapacity;
   DiskLibError err = DISKLIBERR_SUCCESS;
   switch (type) {
   // The last extent is extended: its length becomes newCapacity, and the new space starts at
   // oldCapacity.
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
      records.push_back(FlatRecord(last, newCapacity, false, oldCapacity,
                                   OwnAllocation(h, last)));
      extendLast = true;
      break;
   // The existing extents stay as they are: new ones, counted on from n, take the space between
   // the old and the new capacity, so extendLast stays false.
   case DISKLIB_CREATETYPE_2GB_SPARSE: {
      if (growth == 0) {
         break;
      }
      ExtentCreateParam *arr = nullptr;
      int32_t count = 0;
      const ExtentInfo *first = nullptr;
      LinkInfo *info = nullptr;
      err = DiskLinkGetInfo(TopLink(h), &info);
      if (DISKLIB_SUCCEEDED(err) && info->extentCount > 0) {
         first = info->extentInfo[0];
      }
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLibCreateSplitSparseExtCreateParam(
            newCapacity, oldCapacity, path.c_str(), nullptr, n,
            first != nullptr && first->grainSize != 0 ? first->grainSize : 128, 0, false, 0,
            nullptr, &arr, &count);
      }
      // first points into info, so info is freed only after the parameters are made.
      DiskLinkFreeInfo(info);
      // The records are copied with the pointers they hold, so only the array is freed here; their
      // contents now belong to records and go in FreeRecords.
      for (int32_t i = 0; i < count; i++) {
         records.push_back(arr[i]);
      }
      free(arr);
      break;
   }
   // Fills the last extent up to the largest size allowed and puts the rest in new files. With max
   // 1000, a last extent of 600 and a growth of 1700, the last extent takes 400, and new extents
   // of 1000 and 300 follow.
   case DISKLIB_CREATETYPE_2GB_FLAT: {
      uint64_t max = 0;
      err = DiskLibMaxSplitExtentSize(path.c_str(), newCapacity, &max);
      // A max of 0 has to be refused: the loop below would add extents of length 0 and never end.
      if (DISKLIB_FAILED(err) || max == 0) {
         err = DISKLIB_FAILED(err) ? err : (DiskLibError)DISKLIBERR_TOOBIGFORFS;
         break;
      }
      int32_t allocation = OwnAllocation(h, last);
      uint64_t lastSize = d->extents[n - 1].size;
      uint64_t left = growth;
      if (left != 0 && lastSize < max) {
         uint64_t fits = max - lastSize < left ? max - lastSize : left;
         records.push_back(FlatRecord(last, lastSize + fits, false, lastSize, allocation));
         extendLast = true;
         left -= fits;
      }
      for (int32_t i = n; left != 0; i++) {
         uint64_t len = left < max ? left : max;
         char *name = DiskLibNumberedExtentName(path.c_str(), i, "f");
         records.push_back(FlatRecord(name, len, true, 0, allocation));
         free(name);
         left -= len;
      }
      break;
   }
   case DISKLIB_CREATETYPE_DUNFS: {
      ExtentCreateParam r;
      err = DiskLibCreateGrowableDunfsCreateParam(last.c_str(), OwnAllocation(h, last), false,
                                                  newCapacity, oldCapacity, nullptr, &r);
      // r holds a valid record only on success; pushing it otherwise could have FreeRecords
      // release uninitialised pointers.
      if (DISKLIB_SUCCEEDED(err)) {
         records.push_back(r);
         extendLast = true;
      }
      break;
   }
   default:
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Grow operation not implemented for createType = %s\n",
                     fn, DiskLib_CreateTypeNameChecked(type));
      err = DISKLIBERR_INVAL;
      break;
   }
   if (DISKLIB_SUCCEEDED(err) && !records.empty()) {
      DiskLibCreateParam check;
      memset(&check, 0, sizeof check);
      check.createType = DISKLIB_CREATETYPE_CUSTOM;
      check.u.custom.numExtents = (int32_t)records.size();
      check.u.custom.extentParams = records.data();
      err = DiskLibCheckFreeSpace(&check);
   }
   // A total of 1 for a grow by nothing keeps a non-zero end to report.
   GrowProgress told{progress, progressData, growth != 0 ? growth : 1};
   // A cancel on this first report stops the grow before any extent is touched.
   if (DISKLIB_SUCCEEDED(err) && !told.Tell(0)) {
      err = DISKLIBERR_CANCELLED;
   }
   if (DISKLIB_SUCCEEDED(err) && !records.empty()) {
      err = h->chain->ops->Grow(h->chain, keyRing, records.data(), (int32_t)records.size(),
                                adapterType, extendLast, preGrow,
                                progress != nullptr ? GrowProgress::Inner : nullptr, &told);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Unable to grow disk '%s' : %s (%d).\n", path.c_str(),
                        DiskLib_Err2String(err), (int)err);
      }
   }
   FreeRecords(&records);
   if (DISKLIB_SUCCEEDED(err) && !preGrow) {
      err = RestoreKeys(h, saved);
   }
   // The end is told unless the extents already reached it. The answer is ignored, as the grow can
   // no longer be cancelled.
   if (DISKLIB_SUCCEEDED(err) && told.last < told.total) {
      told.Tell(told.total);
   }
   return err;
}

// Fits the geometry to capacity. Unless recompute is set, known heads and sectors are kept and
// only the cylinders change; with delay the descriptor is changed but left for a later write.
DiskLibError UpdateGeometry(DiskHandle h, uint64_t capacity, uint32_t adapterType,
                            bool recompute, bool delay = false)
{
   static const char fn[] = "DiskLibGrowInt";
   std::string path = TopPath(h);
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "%s: Updating geometry for disk '%s' after growing.\n", fn,
                  path.c_str());
   DiskLibGeometry g = {};
   DiskLib_GetGeometry(h, &g, false);
   // Also guards the divisions below against zero heads or sectors.
   if (recompute || g.heads == 0 || g.sectors == 0) {
      DiskGeometry computed = {};
      if (!DiskGeo_FromCapacity(adapterType, capacity, false, &computed)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Invalid disk size of %lu sectors specified\n",
                        (unsigned long)capacity);
         return DISKLIBERR_INVAL;
      }
      g.cylinders = computed.cylinders;
      g.heads = computed.heads;
      g.sectors = computed.sectors;
   } else {
      // Whole cylinders only: 2065000 sectors at 16 heads and 63 sectors give 2048, and the odd
      // 616 sectors are not counted. The count is capped at 0x7fffffff.
      uint64_t cylinders = capacity / g.heads / g.sectors;
      g.cylinders = cylinders > 0x7fffffffu ? 0x7fffffffu : (uint32_t)cylinders;
   }
   DiskLibError err = DiskLib_SetGeometry(h, &g, false, true, delay);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Unable to set geometry '%s' : %s\n", fn,
                     path.c_str(), DiskLib_Err2String(err));
   }
   return err;
}

/*
 * Replaces the monolithic sparse disk at path by its grown temporary.  The
 * grown disk is the same disk: the temporary takes every key of the source
 * and the geometry of the new capacity, and its extent line the disk's base
 * name (the file is then what the disk will be), all in one descriptor
 * write of one open.  The temporary is synced, and rename(2) puts it over
 * the disk.  Nothing is deleted first, so a failure or a kill leaves the
 * old disk or the new one at path.
 */
DiskLibError ReplaceWithTemporary(const std::string &path, const std::string &temp,
                                  struct KeySafeUserRing *keyRing, const SavedKeys &saved,
                                  uint64_t newCapacity, uint32_t adapterType,
                                  bool recomputeGeometry)
{
   static const char fn[] = "DiskLibGrowMonoSparseDisks";
   DiskHandle t = nullptr;
   /* An encrypted temporary opens, and its sealed descriptor is written
    * again, only with the ring it was made with.  It is this grow's own
    * file: whatever is swapped in under its name is refused, not written. */
   DiskLibError err =
      DiskLib_Open(temp.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_OWN_NAME, keyRing, &t);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Unable to open disk '%s' : %s\n", temp.c_str(),
                     DiskLib_Err2String(err));
      return err;
   }
   err = RestoreKeys(t, saved, true);
   if (DISKLIB_SUCCEEDED(err)) {
      err = UpdateGeometry(t, newCapacity, adapterType, recomputeGeometry, true);
   }
   if (DISKLIB_FAILED(err)) {
      DiskLib_Close(t);
      return err;
   }
   err = DiskLibRelabelSingleFile(t, path.c_str());
   // Closed whether or not the relabel worked, and before the rename; a close error counts as a
   // failure, but the relabel's own error comes first.
   DiskLibError closeErr = DiskLib_Close(t);
   if (DISKLIB_SUCCEEDED(err)) {
      err = closeErr;
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to rename temporary disk: %s\n",
                     DiskLib_Err2String(err));
      return err;
   }
   if (gPointHook != nullptr) {
      gPointHook("relabelled");
   }
   /* The grown disk keeps the disk's own permissions, not the clone's; set
    * on the temporary itself, never through a link put in its place. */
   struct stat st;
   // The mode is read from the old file, so this must come before the rename, after which path
   // names the new one.
   if (stat(path.c_str(), &st) == 0) {
      (void)FileDir_ChmodPath(temp.c_str(), (int)(st.st_mode & 07777));
   }
   // Synced before the rename, otherwise a crash could leave the disk's name on a file whose data
   // never reached the storage.
   err = DiskLibSyncPath(temp.c_str());
   /* Only the temporary itself goes over the disk, never a link put in
    * its place. */
   if (DISKLIB_SUCCEEDED(err) && FileDir_RenamePath(temp.c_str(), path.c_str()) != FILEIO_SUCCESS) {
      err = DiskLib_MakeErrorFromErrno(errno);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // The rename itself is sure to last through a crash only once the directory is synced. If
      // this fails, path already names the grown disk, though the call returns an error.
      err = DiskLibSyncParentDirectory(path.c_str());
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to rename temporary disk: %s\n", fn,
                     DiskLib_Err2String(err));
   }
   return err;
}

// Clones the disk at its new size into a temporary beside it, closes h, puts the temporary over
// the disk and opens the path again. h is closed on every path through here, so the caller must go
// on with *newHandle, or with no handle at all when *handleClosed is true.
DiskLibError GrowMonoSparse(DiskHandle h, struct KeySafeUserRing *keyRing, uint64_t newCapacity,
                            uint32_t adapterType, bool recomputeGeometry,
                            DiskLibProgressFunc progress, void *progressData,
                            DiskHandle *newHandle, bool *handleClosed)
{
   static const char fn[] = "DiskLibGrowMonoSparseDisks";
   std::string path = TopPath(h);
   uint64_t used = 0;
   // An error from here on does not return at once: the later steps are skipped, but h is still
   // closed and the disk opened again, so the caller gets a handle back whenever that open works.
   DiskLibError err = DiskLib_BottomLinkSpaceUsed(h, 0, &used);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get the disk space used info: %s\n", fn,
                     DiskLib_Err2String(err));
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "%s: started to grow disk: %s\n", fn, path.c_str());
   const char *ext = DiskLib_GetOptions()->tmpShrinkDefragExtension;
   // The suffix keeps the temporary in the disk's own folder; rename cannot cross file systems.
   std::string temp = path + (ext != nullptr ? ext : "-dfgshkgrw-tmp");
   if (DISKLIB_SUCCEEDED(err)) {
      /* The disk is open, so whatever lies at the temporary's name is a
       * leftover of an interrupted grow, never the only copy of the disk. */
      if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
         DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "Failed to unlink '%s': %s\n", temp.c_str(),
                        strerror(errno));
      }
      uint64_t free = DiskLibFreeBytes(DirOf(temp).c_str());
      uint64_t margin = DiskLib_GetOptions()->createSpaceSafetyMargin * 512;
      // ~0ull marks a failed query and has to be tested first, or it would pass for plenty of
      // space.
      if (free == ~0ull) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: free space check failed on %s.\n", fn,
                        temp.c_str());
         err = DISKLIBERR_INVAL;
      } else if (free < margin + used) {
         err = DISKLIBERR_NOSPACE;
      }
   }
   SavedKeys saved;
   if (DISKLIB_SUCCEEDED(err)) {
      // Read while h is open; the keys are written into the temporary after h has been closed.
      SaveKeys(h, &saved);
      err = DiskLibGrowClone(h, keyRing, temp.c_str(), newCapacity, adapterType, progress, progressData);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "DiskLibCloneGrow failed for '%s': %s\n",
                        path.c_str(), DiskLib_Err2String(err));
      }
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "%s: End of growing disk: %s\n", fn, path.c_str());
   if (gPointHook != nullptr && DISKLIB_SUCCEEDED(err)) {
      gPointHook("cloned");
   }
   // A close failure is only logged and does not stop the replacement, since the clone has been
   // made by then.
   DiskLibError closeErr = DiskLib_Close(h);
   if (DISKLIB_FAILED(closeErr)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "Close failed for '%s': %s\n", path.c_str(),
                     DiskLib_Err2String(closeErr));
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = ReplaceWithTemporary(path, temp, keyRing, saved, newCapacity, adapterType,
                                 recomputeGeometry);
   }
   if (DISKLIB_FAILED(err)) {
      // Removes the temporary and discards the block tracking that goes with it. If the failure
      // came after the rename, temp no longer exists and unlink has nothing to remove.
      unlink(temp.c_str());
      DiskLibBlockTrackDiscardFileOf(temp.c_str());
   } else if (gPointHook != nullptr) {
      gPointHook("replaced");
   }
   DiskHandle reopened = nullptr;
   // Opens whatever path now names: the grown disk after success, the old one after a failure
   // before the rename.
   DiskLibError openErr = DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, keyRing, &reopened);
   if (DISKLIB_FAILED(openErr)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Unable to open disk '%s' : %s\n", path.c_str(),
                     DiskLib_Err2String(openErr));
      *handleClosed = true;
      return DISKLIB_SUCCEEDED(err) ? openErr : err;
   }
   *newHandle = reopened;
   return err;
}

}  // namespace

extern "C" {

void DiskLibGrowTestSetPointHook(void (*hook)(const char *point)) { gPointHook = hook; }

// Common path of grow and pre-grow: refuses child disks, unsupported types, smaller or misaligned
// capacities and extents outside the folder, all before the disk is changed, then hands over to
// GrowMonoSparse or GrowOther. On an error from a monolithic sparse disk h may already be closed,
// so the out parameters count even then.
DiskLibError DiskLibGrowInt(DiskHandle h, struct KeySafeUserRing *keyRing, uint64_t newCapacity,
                            bool recomputeGeometry, bool preGrow, DiskLibProgressFunc progress,
                            void *progressData, DiskHandle *newHandle, bool *handleClosed)
{
   static const char fn[] = "DiskLibGrowInt";
   if (h == nullptr || h->chain == nullptr) {
      return DISKLIBERR_INVAL;
   }
   // DiskLib_PreGrow passes NULL for both, and a pre-grow does not replace h, so only a real grow
   // needs them.
   if (!preGrow) {
      if (newHandle == nullptr || handleClosed == nullptr) {
         return DISKLIBERR_INVAL;
      }
      *newHandle = nullptr;
      *handleClosed = false;
   }
   std::string path = TopPath(h);
   DiskLibInfo *info = nullptr;
   ChainInfo *chainInfo = nullptr;
   DiskLibError err = DiskLibGetInfo(h, &info, false, true, &chainInfo);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Frees both infos on every return. top points into chainInfo and is read up to the last log
   // lines, so neither may be freed earlier.
   struct Release {
      DiskLibInfo *info;
      ChainInfo *chain;
      ~Release()
      {
         DiskLib_FreeInfo(info);
         DiskChainFreeInfo(chain);
      }
   } release{info, chainInfo};
   // Only a disk without a parent may grow: an ID other than 0xffffffff or a non-empty hint marks
   // a child.
   if (info->parentContentId != 0xffffffffu ||
       (info->nativeParentHint != nullptr && info->nativeParentHint[0] != '\0')) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Cannot grow child disk.\n", fn);
      return DISKLIBERR_PARTIALCHAIN;
   }
   uint32_t adapterType = 0;
   err = DiskLib_GetAdapterType(h, &adapterType);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Unable to get adaptertype for '%s': %s\n", fn,
                     path.c_str(), DiskLib_Err2String(err));
      return err;
   }
   const LinkInfo *top = chainInfo->links[0];
   DiskLibCreateType type = top->createType;
   if (!DiskLib_CreateTypeIsGrowable(type) || type == DISKLIB_CREATETYPE_CUSTOM) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Grow operation not implemented for createType = %s\n",
                     fn, DiskLib_CreateTypeNameChecked(type));
      return DISKLIBERR_INVAL;
   }
   if (preGrow && !DiskLib_CreateTypeIsDunfsNative(type)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                     "%s: Pre-grow operation not implemented for createType = %s\n", fn,
                     DiskLib_CreateTypeNameChecked(type));
      return DISKLIBERR_INVAL;
   }
   const char *verb = preGrow ? "Pre-growing" : "Growing";
   uint64_t oldCapacity = info->capacity;
   DISKLIB_LIBLOG(DISKLIB_LOG_VERBOSE, "%s disk '%s': createType = %s\n", verb, path.c_str(),
                  DiskLib_CreateTypeNameChecked(type));
   DISKLIB_LIBLOG(DISKLIB_LOG_VERBOSE, "%s disk '%s': capacity = %lu sectors - %s\n", verb,
                  path.c_str(), (unsigned long)oldCapacity, HumanSize(oldCapacity).c_str());
   DISKLIB_LIBLOG(DISKLIB_LOG_INFO, "%s disk '%s': new capacity = %lu sectors - %s\n", verb,
                  path.c_str(), (unsigned long)newCapacity, HumanSize(newCapacity).c_str());
   if (newCapacity < oldCapacity) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Capacity cannot be smaller than %lu (%lu)\n", fn,
                     (unsigned long)oldCapacity, (unsigned long)newCapacity);
      return DISKLIBERR_INVAL;
   }
   // Grained extents are sized in whole grains: with a grain of 128, 1000 becomes 1024, while 1024
   // stays. Rounding comes before the checks below, so they judge the capacity really used.
   if (DiskLib_CreateTypeIsGrained(type) && top->extentCount > 0 &&
       top->extentInfo[0]->grainSize != 0) {
      uint64_t grain = top->extentInfo[0]->grainSize;
      uint64_t rounded = (newCapacity + grain - 1) / grain * grain;
      if (rounded != newCapacity) {
         newCapacity = rounded;
         DISKLIB_LIBLOG(DISKLIB_LOG_TRIVIA, "%s: Capacity rounded up to grain size: %lu.\n", fn,
                        (unsigned long)newCapacity);
      }
   }
   uint32_t logical = info->logicalSectorSize != 0 ? info->logicalSectorSize : 512;
   // The first test keeps newCapacity * 512 from wrapping. With 4096-byte logical sectors the
   // capacity must be a multiple of 8: 1000 passes, 1001 is refused.
   if (newCapacity > UINT64_MAX / 512 || (newCapacity * 512) % logical != 0) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Capacity %lu is not a multiple of logicalSectorSize %u.\n",
                     fn, (unsigned long)newCapacity, logical);
      return DISKLIBERR_INVAL;
   }
   err = DiskLibIsCapacitySupported(newCapacity, type, 0, path.c_str());
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Capacity is not supported: %lu.\n", fn,
                     (unsigned long)newCapacity);
      return err;
   }
   /* A disk naming a file outside its folder (allowed to open by the host)
    * still never grows it: the file is not the disk's. */
   char *outside = DescriptorFindOutsideExtent(TopLink(h)->descriptor);
   if (outside != nullptr) {
      std::string cause = std::string("The extent \"") + outside +
                          "\" lies outside the folder of its disk; a grow never changes it.";
      free(outside);
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: %s\n", fn, cause.c_str());
      DiskLibSetLastFailedCause(cause.c_str());
      DiskLibSetLastFailedPath(path.c_str());
      return DISKLIBERR_PERMISSIONS;
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "%s: Start to grow disk %s to capacity %lu\n", fn,
                  path.c_str(), (unsigned long)newCapacity);
   DiskLibGeometry oldGeometry = {};
   // An in-place grow keeps h open and sets the geometry through it. A monolithic sparse disk gets
   // its geometry on the temporary instead, and a pre-grow does not update it.
   const bool inPlace = type != DISKLIB_CREATETYPE_MONOLITHIC_SPARSE && !preGrow;
   if (inPlace) {
      /* The new geometry goes out with the grow's own descriptor write, so
       * that the grown disk is written once. */
      DiskLib_GetGeometry(h, &oldGeometry, false);
      err = UpdateGeometry(h, newCapacity, adapterType, recomputeGeometry, true);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   if (type == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE) {
      err = GrowMonoSparse(h, keyRing, newCapacity, adapterType, recomputeGeometry, progress,
                           progressData, newHandle, handleClosed);
   } else {
      err = GrowOther(h, keyRing, oldCapacity, newCapacity, type, adapterType, preGrow,
                      progress, progressData);
   }
   // The new geometry was set before the grow, so a failed one puts the old back, again without
   // asking for a descriptor write.
   if (inPlace && DISKLIB_FAILED(err)) {
      DiskLib_SetGeometry(h, &oldGeometry, false, true, true);
   }
   // inPlace has to be tested first: after a monolithic sparse grow h is closed, and TopLink(h)
   // would go through a dead handle.
   Descriptor *d = inPlace && DISKLIB_SUCCEEDED(err) ? TopLink(h)->descriptor : nullptr;
   if (d != nullptr && d->changed) {
      err = DescriptorWrite(d, TopLink(h)->extents);
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Unable to grow disk '%s': %s\n", fn, path.c_str(),
                     DiskLib_Err2String(err));
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to grow disk '%s' : %s (%d).\n", path.c_str(),
                     DiskLib_Err2String(err), (int)err);
      return err;
   }
   // After a successful monolithic sparse grow *newHandle is set, since a failed reopen returns an
   // error; h itself is gone by then.
   if (!preGrow) {
      DiskLibBlockTrackGrown(type == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE ? *newHandle : h,
                             path.c_str(), newCapacity);
   }
   if (type == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE || preGrow) {
      DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "%s: End of growing disk %s to capacity %lu\n", fn,
                     path.c_str(), (unsigned long)newCapacity);
      return err;
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "%s: Set track file for disk '%s' after growing: %s.\n", fn,
                  path.c_str(), OrNull(top->changeTrackPath));
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "%s: End of growing disk %s to capacity %lu\n", fn,
                  path.c_str(), (unsigned long)newCapacity);
   return err;
}

// Shared by DiskLib_GrowWithHandle and DiskLib_Grow, which check initialisation and arguments
// first; nothing is checked here.
DiskLibError DiskLibGrowWithHandleInt(DiskHandle h, struct KeySafeUserRing *keyRing,
                                      uint64_t newCapacity, bool recomputeGeometry,
                                      DiskLibProgressFunc progress, void *progressData,
                                      DiskHandle *newHandle, bool *handleClosed)
{
   DISKLIB_LIBLOG(DISKLIB_LOG_TRIVIA, "%s: Growing disk to capacity: %lu.\n",
                  "DiskLibGrowWithHandleInt", (unsigned long)newCapacity);
   /* I/O filters are not attached on this host; a content digest grows
    * with its disk. */
   return DiskLibDigestGrow(h, keyRing, newCapacity, recomputeGeometry, progress, progressData,
                            newHandle, handleClosed);
}

// Callers read the two results as DiskLib_Grow does: a non-NULL *newHandle takes the place of h,
// *handleClosed true without a new handle means that none is open, and otherwise h is still the
// one to close.
DiskLibError DiskLib_GrowWithHandle(DiskHandle h, struct KeySafeUserRing *keyRing,
                                    uint64_t newCapacity, bool recomputeGeometry,
                                    DiskLibProgressFunc progress, void *progressData,
                                    DiskHandle *newHandle, bool *handleClosed)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (h == nullptr || newHandle == nullptr || handleClosed == nullptr) {
      return DISKLIBERR_INVAL;
   }
   return DiskLibGrowWithHandleInt(h, keyRing, newCapacity, recomputeGeometry, progress,
                                   progressData, newHandle, handleClosed);
}

// Passes no key ring and no place for a new handle: h stays the caller's to use and close. The
// geometry is not recomputed either.
DiskLibError DiskLib_PreGrow(DiskHandle h, uint64_t newCapacity, DiskLibProgressFunc progress,
                             void *progressData)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   return DiskLibGrowInt(h, nullptr, newCapacity, false, true, progress, progressData, nullptr,
                         nullptr);
}

DiskLibError DiskLib_Grow(const char *path, struct KeySafeUserRing *keyRing,
                          uint64_t newCapacity, bool recomputeGeometry,
                          DiskLibProgressFunc progress, void *progressData)
{
   static const char fn[] = "DiskLib_Grow";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (path == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskHandle h = nullptr;
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_LOCK, keyRing, &h);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open disk '%s': %s\n", fn, path,
                     DiskLib_Err2String(err));
      return err;
   }
   DiskHandle grown = nullptr;
   bool closed = false;
   err = DiskLibGrowWithHandleInt(h, keyRing, newCapacity, recomputeGeometry, progress,
                                  progressData, &grown, &closed);
   // At most one handle is left to close: the grown one if there is one, for h is then already
   // closed; none if closed is set; h otherwise.
   if (grown != nullptr) {
      h = grown;
      closed = false;
   }
   if (!closed && h != nullptr) {
      DiskLibError closeErr = DiskLib_Close(h);
      if (DISKLIB_FAILED(closeErr)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Close failed for '%s': %s\n", fn, path,
                        DiskLib_Err2String(closeErr));
         // The grow's error is kept; a close error is returned only when the grow went well.
         if (DISKLIB_SUCCEEDED(err)) {
            err = closeErr;
         }
      }
   }
   return err;
}

}  // extern "C"
