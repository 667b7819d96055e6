/*
 * Moving old-generation disks onto current create types.  A legacy sparse
 * disk is converted (its data copied into a new disk that then takes its
 * place); a legacy plain disk keeps its flat files and gets only a new
 * descriptor, built beside the old one as "<path>-migratetmp" and renamed
 * over it once it holds every key of the old disk.
 */
#include "disklib/convert/diskLibConvert.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "disklib/chains/chain.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"
#include "core/scopeGuard.h"
#include "core/safeAlloc.h"

#define MIGRATELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-MIGRATE   : " fmt, ##__VA_ARGS__)

extern "C" {
uint64_t DiskLibSpaceReserve = 0;
}

namespace {

/* An extent name of a descriptor, as a path: relative names are the
 * descriptor's directory's. */
std::string ExtentPath(const std::string &descriptor, const char *name)
{
   if (name[0] == '/') {
      return name;
   }
   // The directory part keeps its slash. For "/vm/a.vmdk" the last slash is at 3, substr(0, 4)
   // gives "/vm/", and "a-flat.vmdk" becomes "/vm/a-flat.vmdk". A descriptor path without a slash
   // leaves the name relative to the working directory.
   size_t slash = descriptor.rfind('/');
   return slash == std::string::npos ? std::string(name)
                                     : descriptor.substr(0, slash + 1) + name;
}

bool IsBlockDevice(const std::string &path)
{
   // stat follows symbolic links, so a link to a partition counts as a block device too. A path
   // that cannot be examined, such as a missing file, gives false: a false result does not prove
   // that the file exists.
   struct stat st;
   return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// Runs the general converter: it reads the adapter type from the source, describes a sparse target
// of the same capacity, lets DiskLibConvert build the copy and DiskLib_ConvertCommit swap it in.
// info stays the caller's and is only read. On failure *reason points at a constant text that must
// not be freed.
DiskLibError MigrateLegacySparse(const char *path, uint32_t toMonolithic, KeySafeUserRing *ring,
                                 DiskLibProgressFunc progress, void *progressData,
                                 const DiskLibInfo *info, const char **reason)
{
   DiskHandle h = nullptr;
   DiskLibError err = DiskLib_Open(
      path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, ring, &h);
   if (DISKLIB_FAILED(err)) {
      *reason = "Failed to open file";
      return err;
   }
   uint32_t adapterType = 0;
   err = DiskLib_GetAdapterType(h, &adapterType);
   // Closed before the result is tested, so both outcomes release the handle, and before
   // DiskLibConvert, which works from the path and not from this handle.
   DiskLib_Close(h);
   if (DISKLIB_FAILED(err)) {
      *reason = "Failed to get adapter type";
      return err;
   }
   DiskLibCreateParam p;
   // No file name is set after the zeroing, because the conversion puts its temporary name there.
   memset(&p, 0, sizeof p);
   p.adapterType = adapterType;
   p.createType =
      toMonolithic != 0 ? DISKLIB_CREATETYPE_MONOLITHIC_SPARSE : DISKLIB_CREATETYPE_2GB_SPARSE;
   p.u.sparse.grainSize = 128;
   p.u.sparse.capacity = info->capacity;
   p.permHintFile = Util_SafeStrdup(path);
   DiskLibConvertToken *token = nullptr;
   err = DiskLibConvert(path, ring, &p, progress, progressData, &token);
   DiskLib_FreeCreateParam(&p);
   if (DISKLIB_FAILED(err)) {
      *reason = "Failed to convert disk";
   } else {
      // The commit consumes the token even when it fails, so no abort follows it. After a failed
      // conversion the token is NULL and there is nothing to release either.
      err = DiskLib_ConvertCommit(token);
      if (DISKLIB_FAILED(err)) {
         *reason = "Failed to commit converted disk";
      }
   }
   // The exact cause is logged here, then *reason is replaced by a general text that
   // DiskLib_Migrate puts in its own log line. One failure therefore appears twice in the log.
   if (DISKLIB_FAILED(err)) {
      MIGRATELOG(DISKLIB_LOG_ERROR, "\"%s\" : failed to migrateLegacySparse (%d) %s.\n", path,
                 (int)err, *reason);
      *reason = "Couldn't MigrateLegacySparse";
   }
   return err;
}

/* The new descriptor over the old flat files; *made when it exists. */
DiskLibError CreateDescriptor(const std::string &tmp, const char *path, DiskHandle old,
                              const ChainInfo *chain, bool *made, const char **reason)
{
   LinkInfo *link = chain->links[0];
   // All extents are checked before anything is created, so a refusal leaves *made false and no
   // file to clean up. Names go through ExtentPath because stat would otherwise resolve a relative
   // one against the working directory.
   for (int32_t i = 0; i < link->extentCount; i++) {
      if (IsBlockDevice(ExtentPath(path, link->extentInfo[i]->fileName))) {
         *reason = "Partition based extent migration not Implemented";
         return DISKLIBERR_INVAL;
      }
   }
   uint32_t adapterType = 0;
   DiskLibError err = DiskLib_GetAdapterType(old, &adapterType);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't read old disk adapterType";
      return err;
   }
   ObjLibExtParams *objParams = nullptr;
   err = DiskLib_CreateObjExtParams(path, DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 1, nullptr, nullptr,
                                    &objParams);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't make object parameters";
      return err;
   }
   DiskLibCreateParam custom;
   memset(&custom, 0, sizeof custom);
   custom.adapterType = adapterType;
   custom.createType = DISKLIB_CREATETYPE_CUSTOM;
   custom.fileName = Util_SafeStrdup(tmp.c_str());
   custom.permHintFile = Util_SafeStrdup(path);
   custom.u.custom.numExtents = link->extentCount;
   custom.u.custom.createType = DISKLIB_CREATETYPE_CUSTOM;
   // A disk without extents still gets one zeroed element, which avoids a zero-sized allocation.
   custom.u.custom.extentParams = static_cast<ExtentCreateParam *>(
      Util_SafeCalloc(link->extentCount > 0 ? link->extentCount : 1, sizeof(ExtentCreateParam)));
   for (int32_t i = 0; i < link->extentCount; i++) {
      // Inside this loop old is an extent of the old disk and hides the disk handle of the same
      // name, which DiskLib_DBCopy needs further down.
      const ExtentInfo *old = link->extentInfo[i];
      ExtentCreateParam *e = &custom.u.custom.extentParams[i];
      // The name is copied as it stands, not resolved. The new descriptor lies in the same
      // directory as the old one, so a relative name means the same flat file before and after the
      // rename.
      e->fileName = Util_SafeStrdup(old->fileName);
      e->access = (int32_t)old->access;
      e->permHintFile = custom.permHintFile;
      e->length = old->sectors;
      e->createBackingObject = false;
      e->extentType = (int32_t)EXTENT_TYPE_FLAT;
      e->backingFileOffset = 0;
      e->allocateType = 1;
      /* The files exist and hold the disk's data: nothing is written. */
      e->skipZeroing = true;
      if (objParams != nullptr) {
         (void)ObjLib_CopyExtParams(objParams, &e->objParams);
      }
   }
   // Each extent was given a copy of its own, so the original can go here whether or not the
   // descriptor gets created.
   ObjLib_FreeExtParams(&objParams);
   err = DiskLibCreateCustom(&custom, nullptr, nullptr);
   DiskLib_FreeCreateParam(&custom);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't create new descriptor file";
      return err;
   }
   *made = true;

   /* A bare custom descriptor names no content IDs: it takes the old
    * disk's and says that it has no parent, and only then (a complete chain
    * at its next open) takes the old disk's keys. */
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   // Opened without DISKLIB_OPEN_RDONLY, because DiskLib_SetInfo has to write the descriptor.
   err = DiskLib_OpenWithInfo(tmp.c_str(), DISKLIB_OPEN_NOIO, nullptr, &h, &info);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't open the new chain";
      return err;
   }
   // The custom type served to list existing files one by one; now the descriptor gets its lasting
   // type. One extent gives monolithic flat, three give the 2GB flat type.
   info->createType =
      link->extentCount == 1 ? DISKLIB_CREATETYPE_MONOLITHIC_FLAT : DISKLIB_CREATETYPE_2GB_FLAT;
   info->contentId = link->contentId;
   info->parentContentId = 0xffffffffu;
   err = DiskLib_SetInfo(h, info);
   DiskLib_FreeInfo(info);
   // Closed whatever DiskLib_SetInfo returned. A failed close also ends the work, since the next
   // step reads the descriptor again from its path; if both fail, the first error is returned.
   DiskLibError closeErr = DiskLib_Close(h);
   if (DISKLIB_FAILED(err) || DISKLIB_FAILED(closeErr)) {
      *reason = "Couldn't set info";
      return DISKLIB_FAILED(err) ? err : closeErr;
   }
   err = DiskLib_Open(tmp.c_str(), DISKLIB_OPEN_NOIO, nullptr, &h);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't open the new chain";
      return err;
   }
   // The source handle is still open in DiskLibMigrateLegacyPlain, which must not close it before
   // this copy is done.
   err = DiskLib_DBCopy(old, h, 0xffffffffu);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't DBSet";
   }
   closeErr = DiskLib_Close(h);
   // A close error counts only when the key copy succeeded, so it never hides the earlier failure
   // and its reason.
   if (DISKLIB_SUCCEEDED(err) && DISKLIB_FAILED(closeErr)) {
      *reason = "Couldn't close the new chain";
      err = closeErr;
   }
   return err;
}

}  // namespace

extern "C" {

// The old disk stays open and locked while CreateDescriptor builds the replacement and copies the
// keys; only after it is closed are the two descriptors swapped. The progress arguments are
// unused, as no disk data is copied.
DiskLibError DiskLibMigrateLegacyPlain(const char *path, DiskLibProgressFunc, void *,
                                       const DiskLibInfo *)
{
   const char *reason = "";
   std::string tmp = std::string(path) + "-migratetmp";
   if (File_Exists(tmp.c_str())) {
      MIGRATELOG(DISKLIB_LOG_INFO, "%s: destination file '%s' already exists. Removing.\n", path,
                 tmp.c_str());
      /* A leftover of an earlier run names this disk's own flat files:
       * only its descriptor goes, never the data it points at. */
      (void)unlink(tmp.c_str());
   }
   // True while the temporary descriptor is this run's to delete after a failure. It is cleared
   // again wherever that descriptor has to be kept.
   bool made = false;
   DiskHandle old = nullptr;
   DiskLibInfo *info = nullptr;
   ChainInfo *chain = nullptr;
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_LOCK, nullptr, &old);
   if (DISKLIB_FAILED(err)) {
      old = nullptr;
      reason = "Couldn't open file";
   } else {
      err = DiskLibGetInfo(old, &info, false, true, &chain);
      if (DISKLIB_FAILED(err)) {
         reason = "Couldn't get Info for parent";
      } else {
         err = CreateDescriptor(tmp, path, old, chain, &made, &reason);
      }
      DiskLib_FreeInfo(info);
      DiskChainFreeInfo(chain);
      DiskLib_Close(old);
   }
   // Plain unlink removes the descriptor alone and leaves the flat files, which the new descriptor
   // now names. Deleting the old disk through the library would be wrong here for that reason.
   // errno is read at once, before another call can change it.
   if (DISKLIB_SUCCEEDED(err) && unlink(path) != 0) {
      err = DiskLib_MakeErrorFromErrno(errno);
      reason = "Couldn't Unlink old disk";
   } else if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_Rename(tmp.c_str(), path, nullptr);
      if (DISKLIB_FAILED(err)) {
         /* The old descriptor is gone: the new one is the only way to the
          * data and stays. */
         made = false;
         reason = "Couldn't rename tmpFileName";
      }
   }
   if (DISKLIB_FAILED(err)) {
      // If the old descriptor is gone although its unlink reported an error, for example ENOENT
      // because it had already vanished, the temporary one is the last description of the flat
      // files and is kept.
      if (made && !File_Exists(path)) {
         made = false;
      }
      if (made) {
         /* Only the new descriptor goes: the flat files are the old disk's. */
         (void)unlink(tmp.c_str());
      }
      MIGRATELOG(DISKLIB_LOG_ERROR, "\"%s\" : failed to migrateLegacyPlain (%d) %s.\n", path,
                 (int)err, reason);
   }
   return err;
}

DiskLibError DiskLib_Migrate(const char *path, uint32_t toMonolithic, KeySafeUserRing *ring,
                             DiskLibProgressFunc progress, void *progressData)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (path == nullptr) {
      return DISKLIBERR_INVAL;
   }
   const char *reason = "";
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err =
      DiskLib_OpenWithInfo(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY, ring, &h, &info);
   bool migrated = false;
   if (DISKLIB_FAILED(err)) {
      reason = "Couldn't open disk and get info";
   } else {
      // Closed before the dispatch, because both migrations open the path again themselves, the
      // plain one with a lock. info outlives the handle and is freed after the switch.
      DiskLib_Close(h);
      switch (info->createType) {
      case DISKLIB_CREATETYPE_LEGACY_SPARSE:
         err = MigrateLegacySparse(path, toMonolithic, ring, progress, progressData, info,
                                   &reason);
         migrated = DISKLIB_SUCCEEDED(err);
         break;
      case DISKLIB_CREATETYPE_LEGACY_PLAIN:
         err = DiskLibMigrateLegacyPlain(path, progress, progressData, info);
         migrated = DISKLIB_SUCCEEDED(err);
         // Set on success as well, but the text is logged only when migrated is false.
         reason = "Couldn't MigrateLegacyPlain";
         break;
      case DISKLIB_CREATETYPE_LEGACY_SAFERAW:
         err = DISKLIBERR_INVAL;
         reason = "Not Implemented yet...";
         break;
      case DISKLIB_CREATETYPE_DUNFS_LEGACY:
      case 15:
      case DISKLIB_CREATETYPE_DUNFS_LEGACY_SPARSE:
         err = DISKLIBERR_NOTSUPPORTED;
         reason = "Couldn't MigrateLegacyDunfs";
         break;
      case DISKLIB_CREATETYPE_NONE:
      case 18:
      case DISKLIB_CREATETYPE_VPC_FLAT:
      case DISKLIB_CREATETYPE_VPC_SPARSE:
      case DISKLIB_CREATETYPE_PARALLELS:
      case DISKLIB_CREATETYPE_PLUGIN:
      case 25:
         /* Kinds no migration rule covers: refused, never guessed at. */
         err = DISKLIBERR_NOTSUPPORTED;
         reason = "No migration rule for this disk type";
         break;
      // err still holds the success of the open, so these types return success with the disk
      // untouched.
      default:
         reason = "No need to Migrate";
         break;
      }
      DiskLib_FreeInfo(info);
   }
   if (migrated) {
      MIGRATELOG(DISKLIB_LOG_INFO, "\"%s\" : migrated successfully.\n", path);
   } else {
      MIGRATELOG(DISKLIB_LOG_INFO, "\"%s\" : failed to migrate (%d) %s.\n", path, (int)err,
                 reason);
   }
   return err;
}

}  // extern "C"
