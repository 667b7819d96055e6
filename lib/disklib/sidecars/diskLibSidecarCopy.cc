// Sidecars that follow their disk: copied to a clone, moved with a renamed
// disk and copied under new key material for a re-encrypted one.  A copy
// that fails part-way deletes every file it made, so that the destination
// never lists a sidecar with half its content.
#include "disklib/sidecars/diskLibSidecar.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/chains/chain.h"
#include "disklib/diskLibInt.h"
#include "disklib/handle/diskLibObject.h"
#include "file/filePathText.h"
#include "core/safeAlloc.h"
#include "objdesc/objDescLib.h"

// The format is joined to the prefix and the newline at compile time, so fmt has to be a string
// literal and should not end in its own newline. A message without arguments also works, because
// ## drops the comma before an empty argument list.
#define SIDECARLOG(level, fn, fmt, ...)                                             \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_SIDECAR : %s: " fmt "\n", fn, \
             ##__VA_ARGS__)

namespace {

// Used directly by the rename, which writes the key's text itself; the clone goes through
// DiskLibSidecarUpdateConfig instead.
const char kKey[] = "sidecars";
// Keys that begin with this text are the ones an independent clone carries, and the ones a full
// clone may add to a destination that does not list them yet.
const char kIndependentPrefix[] = "fcdmdsidecar";
// Bytes moved per read and write, and so also the interval between two progress reports or chances
// to cancel.
const uint64_t kPiece = 1048576;

// The handle stores its registry untyped. The result is null while no registry is loaded, which
// rename and recrypt answer with DISKLIBERR_NOIO and which the clone answers by loading one.
SidecarContext *Context(DiskHandle h)
{
   return static_cast<SidecarContext *>(h->sidecarContext);
}

// Success is mapped by hand; other object errors go through the library's own conversion, so that
// callers can test the result with DISKLIB_FAILED.
DiskLibError FromObj(ObjLibError err)
{
   return err == OBJLIB_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS
                                : DiskLib_MakeErrorFromObjLib(err);
}

// A prefix match: sizeof counts the terminating NUL, and the - 1 leaves it out of the comparison.
// The 12 characters "fcdmdsidecar" match by themselves and so does "fcdmdsidecar7", while
// "fcdmdside" does not.
bool IsIndependentKey(const char *key)
{
   return strncmp(key, kIndependentPrefix, sizeof kIndependentPrefix - 1) == 0;
}

using Ring = norvane::OwnedUserRing;

/* The records of a registry, in its own order. */
std::vector<SidecarInfo *> Records(SidecarContext *context)
{
   // Both start out empty, so a registry that yields nothing gives an empty vector and a harmless
   // free of null.
   SidecarInfo **all = nullptr;
   uint32_t count = 0;
   Sidecar_GetAll(context, &all, &count);
   std::vector<SidecarInfo *> out(all, all + count);
   // Frees the array alone. The records it pointed to are not copied, so the returned pointers are
   // of use only as long as the registry keeps those records.
   free(all);
   return out;
}

// Fetches the descriptor name of link 0 of the chain, from which the names of new sidecars are
// built. On failure path is left untouched.
DiskLibError TopFileName(DiskHandle h, std::string *path)
{
   ChainInfo *info = nullptr;
   DiskLibError err = DiskChainGetInfo(h->chain, &info);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, "DiskLibSidecarTopFileName", "Failed to get disk chain info : %s.",
                 DiskLib_Err2String(err));
      return err;
   }
   // The name belongs to info, so it is copied into the string before DiskChainFreeInfo releases
   // it. A link without a name gives an empty string.
   const char *name = info->links[0]->descriptorFileName;
   *path = name != nullptr ? name : "";
   DiskChainFreeInfo(info);
   return DISKLIBERR_SUCCESS;
}

/* Progress over all the sidecars of one call: each weighs 512 units. */
struct CopyProgress {
   // May be null, in which case nothing is reported. A false result from the function stops the
   // copy with DISKLIBERR_CANCELLED.
   DiskLibProgressFunc progress;
   void *clientData;
   // Counts the records of the whole call, including those that turn out to need no copy, so the
   // maximum stays the same from the first report to the last.
   uint32_t count;
   uint32_t index;   /* 1-based, the sidecar being copied */
};

// Copies size bytes from offset 0 in pieces through one buffer and reports after each piece. It
// neither closes the handles nor removes a partial destination; both are left to the caller. With
// size 0 the loop does not run, so the result is success without a progress report.
DiskLibError DiskLibSidecarCopy(ObjLibHandle source, ObjLibHandle destination, uint64_t size,
                                CopyProgress *progress)
{
   static const char fn[] = "DiskLibSidecarCloneProgress";
   // The buffer is owned by a unique_ptr with free as its deleter, so the early returns for read
   // errors, write errors and cancellation release it too.
   std::unique_ptr<void, decltype(&free)> buffer(DiskChainAlignedBuffer(kPiece), &free);
   for (uint64_t offset = 0; offset < size;) {
      // The last piece is cut to what is left: 2621440 bytes are copied as 1048576, 1048576 and
      // 524288.
      uint64_t length = std::min(kPiece, size - offset);
      ObjLibError err = ObjLib_ReadSync(source, buffer.get(), length, offset);
      if (err != OBJLIB_SUCCESS) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to read source sidecar @%lu, %lu bytes: %s (%lx)",
                    (unsigned long)offset, (unsigned long)length, ObjLib_Err2String(err),
                    (unsigned long)err);
         return FromObj(err);
      }
      err = ObjLib_WriteSync(destination, buffer.get(), length, offset);
      if (err != OBJLIB_SUCCESS) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                    "Failed to write to destination sidecar @%lu, %lu bytes: %s (%lx)",
                    (unsigned long)offset, (unsigned long)length, ObjLib_Err2String(err),
                    (unsigned long)err);
         return FromObj(err);
      }
      offset += length;
      if (progress != nullptr && progress->progress != nullptr) {
         uint64_t max = (uint64_t)progress->count * 512;
         // Finished sidecars count 512 each and the current one adds its own share, whatever its
         // size in bytes. For the second of two sidecars, with 1 MiB of 4 MiB copied, this is 512
         // + 128 = 640 of 1024, logged as 62 percent. The index must already be at least 1, since
         // index - 1 would wrap at 0. Dividing by size is possible because the loop is entered
         // only when size is above 0.
         uint64_t current = 512 * (uint64_t)(progress->index - 1) + 512 * offset / size;
         SIDECARLOG(DISKLIB_LOG_DEBUG1, fn, "Current %lu Max %lu Percent %lu ",
                    (unsigned long)current, (unsigned long)max,
                    (unsigned long)(max != 0 ? current * 100 / max : 100));
         // Asked after the piece is written, so a cancel leaves a partial destination for the
         // caller to delete. Even a cancel on the last piece makes the whole copy count as
         // cancelled.
         if (!progress->progress(progress->clientData, current, max)) {
            SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Sidecar clone operation cancelled.");
            return DISKLIBERR_CANCELLED;
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

/*
 * Copies one sidecar to a new file at destinationPath; with a context the
 * new file is registered there under the source's key.  The source is
 * opened read-only for the copy unless it is open already.
 */
DiskLibError DiskLibSidecarOpenAndCopyInt(const SidecarInfo *source, KeySafeUserRing *sourceRing,
                                          const char *destinationPath,
                                          KeySafeUserRing *destinationRing,
                                          uint32_t destinationDiskFlags,
                                          SidecarContext *destinationContext,
                                          CopyProgress *progress)
{
   static const char fn[] = "DiskLibSidecarOpenAndCopyInt";
   // A handle already held in the record is reused, and then the source is not opened a second
   // time.
   ObjLibHandle src = source->handle;
   bool opened = false;
   ObjLibError oerr = OBJLIB_SUCCESS;
   if (src == 0) {
      // Opened with neither context nor key, so this temporary handle is not entered in the
      // source's registry and has to be closed here.
      oerr = Sidecar_Open(nullptr, nullptr, source->path, 0,
                          DiskLibSidecarOpenFlagsFromDiskFlags(DISKLIB_OPEN_RDONLY),
                          SIDECAR_OPEN_EXISTING, sourceRing, &src);
      if (oerr != OBJLIB_SUCCESS) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to open source disk's sidecar '%s': %s (%lx).",
                    source->path, ObjLib_Err2String(oerr), (unsigned long)oerr);
         return FromObj(oerr);
      }
      opened = true;
   }
   // Closes the source only if this call opened it. A handle taken from the record is still in use
   // by its owner and must stay open.
   auto closeSource = [&]() {
      if (opened) {
         ObjLib_Close(&src);
      }
   };
   uint64_t size = 0;
   oerr = ObjLib_GetSize(src, &size);
   if (oerr != OBJLIB_SUCCESS) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to get size of source sidecar file '%s' : %s (%lx).",
                 source->path, ObjLib_Err2String(oerr), (unsigned long)oerr);
      closeSource();
      return FromObj(oerr);
   }
   ObjLibHandle dst = 0;
   // The destination is created with the source's size. Context and key go together: with a
   // context the new file is registered under the source's key, without one it is just a file
   // whose path the caller has to remember.
   oerr = Sidecar_Open(destinationContext, destinationContext != nullptr ? source->key : nullptr,
                       destinationPath, size,
                       DiskLibSidecarOpenFlagsFromDiskFlags(destinationDiskFlags),
                       SIDECAR_CREATE_NEW, destinationRing, &dst);
   if (oerr != OBJLIB_SUCCESS) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to open new temp destination sidecar '%s': %s (%lx).",
                 destinationPath, ObjLib_Err2String(oerr), (unsigned long)oerr);
      closeSource();
      return FromObj(oerr);
   }
   DiskLibError err = DiskLibSidecarCopy(src, dst, size, progress);
   // The destination is closed the same way it was opened, through the registry or directly, and
   // before the failure branch deletes it. The result of the copy is kept in err and is not
   // replaced by that of the close.
   if (destinationContext != nullptr) {
      Sidecar_Close(destinationContext, source->key, &dst);
   } else {
      ObjLib_Close(&dst);
   }
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to copy source disk's sidecar '%s': %s (%d).",
                 source->path, DiskLib_Err2String(err), (int)err);
      bool deleted = false;
      // A registered copy is deleted by key, so that its record goes with the file; an
      // unregistered one has only its path. An error here is logged, and the caller still gets the
      // error of the copy.
      ObjLibError derr = destinationContext != nullptr
                            ? Sidecar_Delete(destinationContext, source->key, &deleted)
                            : SidecarDeleteFile(destinationPath);
      if (derr != OBJLIB_SUCCESS) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to delete path for '%s', %s(%lx).",
                    destinationPath, ObjLib_Err2String(derr), (unsigned long)derr);
      }
   }
   closeSource();
   return err;
}

/* A file made by a copy that did not finish: away with it, and with its
 * record when the destination registered it. */
void DeleteMade(SidecarContext *context, const std::string &key, const std::string &path,
                const char *fn)
{
   char *registered = nullptr;
   ObjLibError err;
   // The record is removed only if it names this very file. When the registry still points the key
   // at another file, as after a full clone that stopped before its path updates, the record is
   // left alone and just the new file is deleted.
   if (context != nullptr && Sidecar_Exists(context, key.c_str(), &registered, nullptr) &&
       path == registered) {
      bool deleted = false;
      err = Sidecar_Delete(context, key.c_str(), &deleted);
   } else {
      err = SidecarDeleteFile(path.c_str());
   }
   free(registered);
   if (err != OBJLIB_SUCCESS) {
      SIDECARLOG(DISKLIB_LOG_WARNING, fn, "Failed to delete sidecar %s during cleanup, %s",
                 path.c_str(), ObjLib_Err2String(err));
   }
}

// A finished copy: the key it belongs to and the file made for it. Copies that failed are not
// listed, because DiskLibSidecarOpenAndCopyInt deletes its own partial file.
struct Made {
   std::string key;
   std::string path;
};

// Copies the records whose key has the independent prefix and registers each directly in the
// destination's registry. It stops at the first failure and leaves the earlier copies in made for
// the caller to remove.
DiskLibError CloneIndependent(DiskHandle source, DiskHandle destination, CopyProgress *progress,
                              KeySafeUserRing *sourceRing, KeySafeUserRing *destinationRing,
                              const std::string &destinationTop, std::vector<Made> *made)
{
   static const char fn[] = "DisklibSidecarIndependentOpenAndCopy";
   SidecarContext *dstContext = Context(destination);
   std::vector<SidecarInfo *> records = Records(Context(source));
   for (SidecarInfo *record : records) {
      // Raised before the key is tested, so skipped sidecars use up their share of the progress.
      // If only the third of three records is copied, its reports start from 1024 of 1536.
      progress->index++;
      if (!IsIndependentKey(record->key)) {
         SIDECARLOG(DISKLIB_LOG_VERBOSE, fn, "Skip copying sidecar. { key=%s, srcPath=%s }",
                    record->key, record->path);
         continue;
      }
      // A null name means that no free name was found, which is reported as DISKLIBERR_FILEEXISTS.
      // The random part keeps the copy away from files already beside the destination.
      char *name = DiskLibSidecarMakeFileNameRandom(destinationTop.c_str(), record->key);
      if (name == nullptr) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                    "Failed to copy sidecar. { key='%s', srcPath='%s', srcDiskPath='%s', "
                    "errMsg='%s', errCode=%d }",
                    record->key, record->path, destinationTop.c_str(),
                    "Failed to generate destination file name", (int)DISKLIBERR_FILEEXISTS);
         return DISKLIBERR_FILEEXISTS;
      }
      std::string path = name;
      free(name);
      DiskLibError err = DiskLibSidecarOpenAndCopyInt(record, sourceRing, path.c_str(),
                                                      destinationRing, destination->openFlags,
                                                      dstContext, progress);
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                    "Failed to copy sidecar. { key='%s', srcPath='%s', dstPath='%s', "
                    "errMsg='%s', errCode=%d }",
                    record->key, record->path, path.c_str(), DiskLib_Err2String(err), (int)err);
         return err;
      }
      made->push_back({record->key, path});
      SIDECARLOG(DISKLIB_LOG_INFO, fn, "Copied sidecar. { key=%s, srcPath=%s, dstPath=%s }",
                 record->key, record->path, path.c_str());
   }
   return DISKLIBERR_SUCCESS;
}

// Copies all of the source's sidecars in two phases: first the files, then the destination's
// records. On failure made lists the finished copies, which the caller removes.
DiskLibError CloneAll(DiskHandle source, DiskHandle destination, CopyProgress *progress,
                      KeySafeUserRing *sourceRing, KeySafeUserRing *destinationRing,
                      const std::string &destinationTop, std::vector<Made> *made)
{
   static const char fn[] = "DisklibSidecarOpenAndCopy";
   SidecarContext *dstContext = Context(destination);
   // Read once before the loop, since copies registered in an empty registry would change the
   // answer for the records that follow.
   bool destinationHad = Sidecar_HasEntries(dstContext);
   std::vector<SidecarInfo *> records = Records(Context(source));
   for (SidecarInfo *record : records) {
      progress->index++;
      char *name = DiskLibSidecarMakeFileNameRandom(destinationTop.c_str(), record->key);
      if (name == nullptr) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to generate sidecar file name for %s : %s",
                    record->key, DiskLib_Err2String(DISKLIBERR_FILEEXISTS));
         return DISKLIBERR_FILEEXISTS;
      }
      std::string path = name;
      free(name);
      // If the destination already had sidecars, the copies are made unregistered and its records
      // keep naming the old files until every copy has succeeded. An empty registry has nothing to
      // preserve, so there each copy is registered at once.
      DiskLibError err = DiskLibSidecarOpenAndCopyInt(
         record, sourceRing, path.c_str(), destinationRing, destination->openFlags,
         destinationHad ? nullptr : dstContext, progress);
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to copy source disk's sidecar '%s': %s (%d).",
                    record->path, DiskLib_Err2String(err), (int)err);
         return err;
      }
      made->push_back({record->key, path});
   }
   for (const Made &m : *made) {
      // Points the destination's record at the new file. For copies that were registered on
      // creation this sets the path they already have.
      ObjLibError oerr = Sidecar_UpdatePath(dstContext, m.key.c_str(), m.path.c_str());
      if (oerr == OBJLIB_SUCCESS) {
         continue;
      }
      // When the path cannot be updated, an independent key is added as a new record. Any other
      // key ends the clone with the error, so a destination that already has sidecars must also
      // list the source's ordinary keys.
      if (IsIndependentKey(m.key.c_str())) {
         oerr = Sidecar_Add(dstContext, m.key.c_str(), m.path.c_str());
         if (oerr != OBJLIB_SUCCESS) {
            SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                       "Failed to add sidecar: { sidecarKey='%s', objErr='%s', objErrCode=0x%lx }.",
                       m.key.c_str(), ObjLib_Err2String(oerr), (unsigned long)oerr);
            return FromObj(oerr);
         }
         continue;
      }
      SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                 "Failed to update path: { sidecarKey='%s', objErr='%s', objErrCode=0x%lx }.",
                 m.key.c_str(), ObjLib_Err2String(oerr), (unsigned long)oerr);
      return FromObj(oerr);
   }
   return DISKLIBERR_SUCCESS;
}

/* Loads a registry for the call when the handle has none; the destructor
 * drops only what it loaded. */
struct LoadedContext {
   // Set only when Load created the registry; while it is null the destructor does nothing, and a
   // registry the handle already had outlives the call.
   DiskHandle handle = nullptr;
   ~LoadedContext()
   {
      if (handle != nullptr) {
         DiskLibSidecarExit(handle);
      }
   }
   DiskLibError Load(DiskHandle h, const char *fn)
   {
      if (h->sidecarContext != nullptr) {
         return DISKLIBERR_SUCCESS;
      }
      // Forced, because a handle opened without I/O would otherwise load nothing.
      // DiskLib_SidecarClone opens its destination in just that way.
      DiskLibError err = DiskLibSidecarAddFromDDB(h, true);
      // Checked before the error, so that a registry left behind by a failed load is dropped as
      // well.
      if (h->sidecarContext != nullptr) {
         handle = h;
      }
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to create sidecar context: %s (%d).",
                    DiskLib_Err2String(err), (int)err);
      }
      return err;
   }
};

}  // namespace

extern "C" {

// Loads missing registries, gets both key rings, copies the files, then writes the destination's
// key, and only after that deletes the files the copies replaced. In this order the old files
// still exist whenever a step up to the key update fails.
DiskLibError DiskLibSidecarClone(DiskHandle source, DiskHandle destination,
                                 DiskLibProgressFunc progress, void *clientData, bool independent)
{
   static const char fn[] = "DiskLibSidecarClone";
   // These stay in scope until the function returns, because the records and contexts used below
   // belong to the registries they may have loaded.
   LoadedContext loadedSource, loadedDestination;
   DiskLibError err = loadedSource.Load(source, fn);
   if (DISKLIB_SUCCEEDED(err)) {
      err = loadedDestination.Load(destination, fn);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   SidecarContext *dstContext = Context(destination);
   std::vector<SidecarInfo *> sourceRecords = Records(Context(source));
   if (sourceRecords.empty()) {
      SIDECARLOG(DISKLIB_LOG_INFO, fn, "There is no sidecar configured on the source.");
      return DISKLIBERR_SUCCESS;
   }
   // The destination's paths by key as they were before the copy. Both the cleanup after a failure
   // and the removal of replaced files need them, and by then the registry may name the new files.
   std::map<std::string, std::string> former;
   for (SidecarInfo *record : Records(dstContext)) {
      former[record->key] = record->path;
   }
   KeySafeUserRing *raw = nullptr;
   err = DiskLibSidecarGetUserRing(source, &raw);
   // Wrapped before the error check, so the early return also releases whatever ring was handed
   // out.
   Ring sourceRing(raw);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to get source user ring for sidecar, %s.",
                 DiskLib_Err2String(err));
      return err;
   }
   // Cleared so that a failing second call cannot leave the source's ring in raw and give it a
   // second owner.
   raw = nullptr;
   err = DiskLibSidecarGetUserRing(destination, &raw);
   Ring destinationRing(raw);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to get destination user ring for sidecar, %s.",
                 DiskLib_Err2String(err));
      return err;
   }
   std::string destinationTop;
   err = TopFileName(destination, &destinationTop);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // The index starts at 0 and is raised before each record, so the first copy sees 1.
   CopyProgress copyProgress = {progress, clientData, (uint32_t)sourceRecords.size(), 0};
   std::vector<Made> made;
   err = independent ? CloneIndependent(source, destination, &copyProgress, sourceRing.get(),
                                        destinationRing.get(), destinationTop, &made)
                     : CloneAll(source, destination, &copyProgress, sourceRing.get(),
                                destinationRing.get(), destinationTop, &made);
   if (DISKLIB_SUCCEEDED(err)) {
      // The key is written once, after the copies, and a failure to write it leads to the same
      // cleanup as a failed copy.
      err = DiskLibSidecarUpdateConfig(destination, dstContext);
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                    "Failed to update descriptor file while updating sidecar          path.%s.",
                    DiskLib_Err2String(err));
      }
   }
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to open and copy sidecars, %s.",
                 DiskLib_Err2String(err));
      /* The destination's records go back to the files it had. */
      for (const Made &m : made) {
         DeleteMade(dstContext, m.key, m.path, fn);
         auto old = former.find(m.key);
         if (old != former.end()) {
            Sidecar_UpdatePath(dstContext, m.key.c_str(), old->second.c_str());
         }
      }
      return err;
   }
   // Success is settled by now, so old files can go. A file is deleted only if its key is still
   // registered with a different path: if the destination had a and b and the source has only a,
   // the old file of a goes and b keeps its own. A failed delete is logged and does not fail the
   // clone.
   for (const auto &[key, path] : former) {
      char *now = nullptr;
      if (Sidecar_Exists(dstContext, key.c_str(), &now, nullptr) && path != now) {
         ObjLibError derr = SidecarDeleteFile(path.c_str());
         if (derr != OBJLIB_SUCCESS) {
            SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to delete path, %s(%lx).",
                       ObjLib_Err2String(derr), (unsigned long)derr);
         }
      }
      free(now);
   }
   return DISKLIBERR_SUCCESS;
}

// Opens the destination without I/O just for this call and runs a full, not independent, clone
// into it. The handle is closed whether or not the clone succeeded.
DiskLibError DiskLib_SidecarClone(DiskHandle source, const char *destinationPath,
                                  KeySafeUserRing *keyRing, DiskLibProgressFunc progress,
                                  void *clientData)
{
   static const char fn[] = "DiskLib_SidecarClone";
   if (source == nullptr || destinationPath == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Invalid disklib handle.");
      return DISKLIBERR_INVAL;
   }
   DiskHandle destination = nullptr;
   DiskLibError err = DiskLib_Open(destinationPath, DISKLIB_OPEN_NOIO, keyRing, &destination);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to open '%s': %s (%d)", destinationPath,
                 DiskLib_Err2String(err), (int)err);
      return err;
   }
   err = DiskLibSidecarClone(source, destination, progress, clientData, false);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to clone to destination disk '%s': %s",
                 destinationPath, DiskLib_Err2String(err));
   }
   DiskLibError closeErr = DiskLib_Close(destination);
   // The clone's error takes precedence; the result of the close is returned only when the clone
   // itself went well.
   return DISKLIB_FAILED(err) ? err : closeErr;
}

// The same full clone for a destination the caller already has open; that handle stays open and
// remains the caller's.
DiskLibError DiskLib_SidecarCloneWithDstHandle(DiskHandle source, DiskHandle destination,
                                               DiskLibProgressFunc progress, void *clientData)
{
   static const char fn[] = "DiskLib_SidecarCloneWithDstHandle";
   if (source == nullptr || destination == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Invalid disklib handle.");
      return DISKLIBERR_INVAL;
   }
   DiskLibError err = DiskLibSidecarClone(source, destination, progress, clientData, false);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to clone sidecars to destination disk: %s",
                 DiskLib_Err2String(err));
   }
   return err;
}

// Copies the sidecars to their new names, writes the key, deletes the old files and reloads the
// registry, in that order. Until the key is written the old files and the old key are both intact,
// so an earlier failure only has to delete the new files. It needs a loaded registry and does not
// load one itself.
DiskLibError DiskLibSidecarRename(DiskHandle h, const char *newDiskPath,
                                  DiskLibProgressFunc progress, void *clientData)
{
   static const char fn[] = "DiskLibSidecarRename";
   SidecarContext *context = Context(h);
   if (context == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                 "Failed to rename sidecar(s) no sidecar contextassociated with the disk handle, "
                 "%s.",
                 DiskLib_Err2String(DISKLIBERR_NOIO));
      return DISKLIBERR_NOIO;
   }
   std::vector<SidecarInfo *> records = Records(context);
   if (records.empty()) {
      SIDECARLOG(DISKLIB_LOG_INFO, fn, "There is no sidecar configured on the source.");
      return DISKLIBERR_SUCCESS;
   }
   KeySafeUserRing *raw = nullptr;
   DiskLibError err = DiskLibSidecarGetUserRing(h, &raw);
   Ring ring(raw);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to get user ring for sidecar, %s.",
                 DiskLib_Err2String(err));
      return err;
   }
   CopyProgress copyProgress = {progress, clientData, (uint32_t)records.size(), 0};
   // Paths of the files created here, which are deleted again if a later step fails.
   std::vector<std::string> made;
   std::vector<std::string> moved;   /* old paths whose sidecar got a new file */
   std::string text;
   for (SidecarInfo *record : records) {
      copyProgress.index++;
      std::string key = record->key;
      std::string oldPath = record->path;
      // The name without a random part, so the same disk path and key lead to the same file name.
      // That is what makes the comparison with the old path below meaningful.
      char *name = DiskLibSidecarMakeFileName(newDiskPath, key.c_str());
      if (name == nullptr) {
         err = DISKLIBERR_INVAL;
         break;
      }
      std::string newPath = name;
      free(name);
      if (!text.empty()) {
         text += ";";
      }
      // Added before the check for an unchanged name, because the key is rewritten as a whole: a
      // sidecar that stays in place must still be listed. Only the base name is stored, as in
      // "k1,name1;k2,name2".
      text += key + "," + filepath::BaseOf(newPath);
      if (newPath == oldPath) {
         /* A new disk name that gives the same sidecar name: the file is
          * already where it belongs, and copying it onto itself would
          * lose it. */
         continue;
      }
      ObjLibHandle src = 0;
      // Opened through the registry under its key, and therefore closed below with Sidecar_Close
      // rather than ObjLib_Close.
      err = DiskLibSidecarOpenInt(h, key.c_str(), 0, SIDECAR_OPEN_EXISTING, &src);
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to open source disk's sidecar '%s': %s (%d).",
                    oldPath.c_str(), DiskLib_Err2String(err), (int)err);
         break;
      }
      uint64_t size = 0;
      ObjLibError oerr = ObjLib_GetSize(src, &size);
      if (oerr != OBJLIB_SUCCESS) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to get size of source sidecar file: %s (%lx).",
                    ObjLib_Err2String(oerr), (unsigned long)oerr);
         err = FromObj(oerr);
         break;
      }
      ObjLibHandle dst = 0;
      // Created without a context, so the registry goes on naming the old file. The deletion by
      // key at the end depends on that, as it would otherwise hit the new file.
      oerr = Sidecar_Open(nullptr, nullptr, newPath.c_str(), size, 0x3, SIDECAR_CREATE_NEW,
                          ring.get(), &dst);
      if (oerr != OBJLIB_SUCCESS) {
         err = FromObj(oerr);
         SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                    "Failed to create and open destination disk's sidecar '%s': %s.",
                    newPath.c_str(), DiskLib_Err2String(err));
         break;
      }
      // Listed before the copy starts, so that the cleanup also removes a file that was only
      // partly written.
      made.push_back(newPath);
      err = DiskLibSidecarCopy(src, dst, size, &copyProgress);
      // Both ends are closed before the result of the copy is examined, so a failed copy leaves
      // neither open when the cleanup deletes the new file.
      ObjLib_Close(&dst);
      Sidecar_Close(context, key.c_str(), &src);
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to copy source disk's sidecar '%s': %s (%d).",
                    oldPath.c_str(), DiskLib_Err2String(err), (int)err);
         break;
      }
      // Keeps the key, which is what the final loop passes to Sidecar_Delete.
      moved.push_back(key);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // The turning point of the rename: before it a failure removes the new files, after it the
      // disk names the new files and the old ones can go.
      err = DiskLibDBSet(h, kKey, text.c_str(), false, false);
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to set value for DDB '%s': %s.", kKey,
                    DiskLib_Err2String(err));
      }
   }
   if (DISKLIB_FAILED(err)) {
      for (const std::string &path : made) {
         ObjLibError derr = SidecarDeleteFile(path.c_str());
         if (derr != OBJLIB_SUCCESS) {
            SIDECARLOG(DISKLIB_LOG_WARNING, fn, "Failed to delete sidecar %s during cleanup, %s",
                       path.c_str(), ObjLib_Err2String(derr));
         }
      }
      return err;
   }
   /* The old files of the moved sidecars go; one whose name did not change
    * stays. */
   for (const std::string &key : moved) {
      bool deleted = false;
      // Removes the old file through its record. A failure leaves a stray file and a warning, but
      // the rename goes on, since the key no longer names that file.
      ObjLibError derr = Sidecar_Delete(context, key.c_str(), &deleted);
      if (derr != OBJLIB_SUCCESS) {
         SIDECARLOG(DISKLIB_LOG_WARNING, fn, "Failed to delete sidecar %s during cleanup, %s",
                    key.c_str(), ObjLib_Err2String(derr));
      }
   }
   // The registry still reflects the old names, so it is rebuilt from the key just written. An
   // error here is returned although the files and the key have already changed.
   err = DiskLibSidecarReInit(h, false);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to reinit sidecar context after rename %s.",
                 DiskLib_Err2String(err));
   }
   return err;
}

// Releases the result of DiskLibSidecarRecrypt, including the one for a disk without sidecars,
// whose count is 0 and whose pointers are null. Null itself is accepted.
void DiskLibSidecarRecryptInfoFree(DiskLibSidecarRecryptInfo *info)
{
   if (info == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < info->count; i++) {
      free(info->oldPaths[i]);
      free(info->newPaths[i]);
   }
   free(info->oldPaths);
   free(info->newPaths);
   free(info->sidecarsValue);
   free(info);
}

// Copies the sidecars from the disk's present ring to newUserRing and hands back what the caller
// needs to complete the switch: old paths, new paths and the new text of the key. The caller owns
// the result and frees it with DiskLibSidecarRecryptInfoFree; on failure it is null.
DiskLibError DiskLibSidecarRecrypt(DiskHandle h, const char *newDiskPath,
                                   KeySafeUserRing *newUserRing, DiskLibProgressFunc progress,
                                   void *clientData, DiskLibSidecarRecryptInfo **recryptInfo)
{
   static const char fn[] = "DiskLibSidecarRecrypt";
   *recryptInfo = nullptr;
   SidecarContext *context = Context(h);
   if (context == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                 "Failed to recrypt sidecar(s) no sidecar context associated with the disk "
                 "handle, %s.",
                 DiskLib_Err2String(DISKLIBERR_NOIO));
      return DISKLIBERR_NOIO;
   }
   // Zero-filled, so without sidecars it can be returned as it is, and the error paths below need
   // only a plain free because its arrays are not allocated until the copies are done.
   auto *info = static_cast<DiskLibSidecarRecryptInfo *>(
      Util_SafeCalloc(1, sizeof(DiskLibSidecarRecryptInfo)));
   std::vector<SidecarInfo *> records = Records(context);
   if (records.empty()) {
      SIDECARLOG(DISKLIB_LOG_VERBOSE, fn, "There is no sidecar configured on the source.");
      *recryptInfo = info;
      return DISKLIBERR_SUCCESS;
   }
   KeySafeUserRing *raw = nullptr;
   DiskLibError err = DiskLibSidecarGetUserRing(h, &raw);
   Ring ring(raw);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to get source user ring for sidecar, %s.",
                 DiskLib_Err2String(err));
      free(info);
      return err;
   }
   CopyProgress copyProgress = {progress, clientData, (uint32_t)records.size(), 0};
   std::vector<std::string> oldPaths, newPaths;
   std::string text;
   for (SidecarInfo *record : records) {
      copyProgress.index++;
      // Random names let the new files stand beside the old ones even when newDiskPath is the
      // disk's present path.
      char *name = DiskLibSidecarMakeFileNameRandom(newDiskPath, record->key);
      if (name == nullptr) {
         err = DISKLIBERR_FILEEXISTS;
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to generate sidecar file name for %s : %s",
                    record->key, DiskLib_Err2String(err));
         break;
      }
      std::string path = name;
      free(name);
      // Passing no context leaves the registry with its old records, so the disk can go on using
      // the old files.
      err = DiskLibSidecarOpenAndCopyInt(record, ring.get(), path.c_str(), newUserRing,
                                         h->openFlags, nullptr, &copyProgress);
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to open and copy sidecar, %s.",
                    DiskLib_Err2String(err));
         break;
      }
      // Both lists grow together and only after a finished copy, so entry i of one belongs to
      // entry i of the other, and the cleanup does not meet a file the copy already deleted.
      oldPaths.push_back(record->path);
      newPaths.push_back(path);
      if (!text.empty()) {
         text += ";";
      }
      text += std::string(record->key) + "," + filepath::BaseOf(path);
   }
   if (DISKLIB_FAILED(err)) {
      for (const std::string &path : newPaths) {
         SidecarDeleteFile(path.c_str());
      }
      free(info);
      return err;
   }
   info->count = (uint32_t)newPaths.size();
   info->oldPaths = static_cast<char **>(Util_SafeCalloc(info->count, sizeof(char *)));
   info->newPaths = static_cast<char **>(Util_SafeCalloc(info->count, sizeof(char *)));
   for (uint32_t i = 0; i < info->count; i++) {
      info->oldPaths[i] = Util_SafeStrdup(oldPaths[i].c_str());
      info->newPaths[i] = Util_SafeStrdup(newPaths[i].c_str());
   }
   info->sidecarsValue = Util_SafeStrdup(text.c_str());
   *recryptInfo = info;
   return DISKLIBERR_SUCCESS;
}

// The results are set to none before the first check, so they are defined on every return. Success
// with a count of 0 also covers a disk whose object id cannot be obtained. Otherwise the array and
// its strings are heap memory that passes to the caller.
DiskLibError DiskLib_SidecarGetAllObjURIs(DiskHandle h, char ***ids, uint32_t *count)
{
   static const char fn[] = "DiskLib_SidecarGetAllObjURIs";
   *count = 0;
   *ids = nullptr;
   if (h == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Invalid disklib handle.");
      return DISKLIBERR_INVAL;
   }
   if (!Sidecar_HasEntries(Context(h))) {
      return DISKLIBERR_SUCCESS;
   }
   char *objectId = nullptr;
   DiskLibError err = DiskLib_GetObjectId(h, &objectId);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to get objID associated with disk: %s",
                 DiskLib_Err2String(err));
      return DISKLIBERR_SUCCESS;
   }
   // Decided from the disk's own object id, before any sidecar's descriptor is read.
   bool xvol = ObjLib_IsXVolPath(objectId);
   free(objectId);
   if (!xvol) {
      SIDECARLOG(DISKLIB_LOG_INFO, fn, "Disk is not a xVol ");
      return DISKLIBERR_SUCCESS;
   }
   std::vector<char *> found;
   for (SidecarInfo *record : Records(Context(h))) {
      // A sidecar whose path is not an object descriptor has no id to report and is passed over,
      // so count may be lower than the number of sidecars.
      if (!ObjDescLib_IsDescriptor(record->path)) {
         continue;
      }
      char *id = nullptr;
      ObjLibError oerr = ObjDescLib_ReadDescriptor(record->path, &id);
      if (oerr != OBJLIB_SUCCESS) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to get object-id for sidecar: %s ",
                    ObjLib_Err2String(oerr));
         // The list is given out whole or not at all: one failed read drops the ids gathered so
         // far, and the caller sees success with a count of 0.
         for (char *f : found) {
            free(f);
         }
         return DISKLIBERR_SUCCESS;
      }
      found.push_back(id);
   }
   if (!found.empty()) {
      *ids = static_cast<char **>(Util_SafeCalloc(found.size(), sizeof(char *)));
      // Moves the pointers, not the texts, so the strings in found now belong to the caller and
      // must not be freed here.
      std::copy(found.begin(), found.end(), *ids);
      *count = (uint32_t)found.size();
   }
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"
