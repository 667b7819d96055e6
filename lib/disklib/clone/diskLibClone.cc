/*
 * Cloning disks: a full clone flattens an open chain into one new disk of
 * any hosted create type (optionally larger: the grow path), a child clone
 * puts the source leaf's own data into a new child over a given parent or
 * over the source's parent.  Creation is the create library's, the data
 * path the chain copy's; this file decides the parameters, drives progress
 * and cleans up.
 *
 * A clone goes in steps: check the request, read the source, size the
 * destination, make its object parameters, count the work, try the store's
 * object clone, create the destination, open it, prepare it (size, seal,
 * hints), copy the keys, copy the data, close it; a dry run then removes
 * what it made, and a finished clone reports its whole work.
 *
 * Clean-up rule: once the destination exists, any later failure (a
 * cancelled copy included) closes it and removes the files this clone made,
 * by name, as creation does for its own half-made disks.  Nothing of the
 * source, of the destination's parent or of any other disk is among those
 * names: they are the new leaf's descriptor and extent files only.
 *
 * Object clones, native DUNFS clones and digest clones need storage this
 * system does not carry; they fail as the library does on every host that
 * lacks them, and the regular copy is used where the algorithm falls back.
 */
#include "disklib/clone/diskLibClone.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "disklib/chains/chain.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/handle/diskLibDigestHooks.h"
#include "disklib/diskLibInt.h"
#include "disklib/sidecars/diskLibSidecar.h"
#include "disklib/maint/diskLibMaint.h"
#include "disklib/handle/diskLibMisc.h"
#include "disklib/handle/diskLibSize.h"
#include "datastruct/bitvector.h"
#include "system/hostinfo.h"
#include "core/safeAlloc.h"
#include "core/scopeGuard.h"

// Turns a clone request into calls to the create, chain, key and sidecar code. The public clone
// calls check the handle, take the key ring from the create parameters and meet in
// DiskLibCloneGrow, which passes a source with a digest to the digest code and runs others through
// CloneGrowInt. There one CloneGrow object carries the state from step to step, and each step
// relies on what earlier ones stored in it. Creation and copy report into one progress state,
// which joins them into a single figure. The remaining functions estimate the space of a clone,
// fill in create parameters or answer smaller questions about clones.
#define CLONELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_CLONE   : " fmt, ##__VA_ARGS__)

namespace {

/* The destination is the disk the clone has just made: its own names. */
constexpr uint32_t kDestOpenFlags =
   DISKLIB_OPEN_DIRECT | DISKLIB_OPEN_KEEP_CID | DISKLIB_OPEN_LOCK | DISKLIB_OPEN_OWN_NAME;

// Checks down to the first link, because the steps below reach through chain->links without
// testing again.
bool ValidHandle(DiskHandle h)
{
   return h != nullptr && h->chain != nullptr && h->chain->links != nullptr;
}

const char *Msg(DiskLibError err)
{
   return DiskLib_Err2String(err);
}

// The bound is tested first, so that an out-of-range type counts as not grained and is never
// passed on.
bool IsGrained(DiskLibCreateType t)
{
   return t < DISKLIB_CREATETYPE_COUNT && DiskLib_CreateTypeIsGrained(t);
}

bool IsObjectStore(const ObjLibExtParams *p)
{
   return p != nullptr && (p->objType == OBJLIB_TYPE_XVOL || p->objType == OBJLIB_TYPE_KOVAS);
}

// The capacity is in sectors of 512 bytes. The request starts zeroed, so 0 comes back when nothing
// is filled in, and SizeDestination reads 0 as no size asked for.
uint64_t CapacityOf(DiskLibCreateParam *params)
{
   DiskLibCreateParamRequest r = {};
   r.flags = DISKLIB_CPGS_GET_CAPACITY;
   DiskLibCreateParamGetOrSet(params, &r);
   free(r.fileName);
   return r.capacity;
}

void SetCapacity(DiskLibCreateParam *params, uint64_t capacity)
{
   DiskLibCreateParamRequest r = {};
   r.flags = DISKLIB_CPGS_SET_CAPACITY;
   r.capacity = capacity;
   DiskLibCreateParamGetOrSet(params, &r);
}

// The name that the request returns belongs to the caller, so it is copied into the string and
// freed. No name becomes an empty string, which later steps test for.
std::string FileNameOf(DiskLibCreateParam *params)
{
   DiskLibCreateParamRequest r = {};
   r.flags = DISKLIB_CPGS_GET_FILENAME;
   DiskLibCreateParamGetOrSet(params, &r);
   std::string name = r.fileName != nullptr ? r.fileName : "";
   free(r.fileName);
   return name;
}

// A bare name gives "." and a file directly under the root gives "/", so the result is never empty
// and can be put before an extent name.
std::string DirOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

// Extent names are taken relative to the descriptor's directory: "disk-flat" beside "/vms/disk"
// becomes "/vms/disk-flat". A missing name stays empty and RemoveByName passes over it.
std::string Resolve(const std::string &dir, const char *name)
{
   if (name == nullptr || name[0] == '\0') {
      return "";
   }
   if (name[0] == '/') {
      return name;
   }
   return dir + "/" + name;
}

/* The new leaf's files, read from the open destination. */
void AddLeafFiles(DiskHandle dest, std::vector<std::string> *files)
{
   ChainInfo *info = nullptr;
   // A failure leaves the list as it was; OpenDestination then adds the destination's own name, so
   // at least that file can be removed.
   if (DISKLIB_FAILED(DiskChainGetInfo(dest->chain, &info))) {
      return;
   }
   // Only link 0, the newest, is read. The links behind it belong to the parents, and their files
   // must not get onto a list that is used for deletion.
   const LinkInfo *leaf = info->links[0];
   std::string descriptor = leaf->descriptorFileName != nullptr ? leaf->descriptorFileName : "";
   std::string dir = DirOf(descriptor);
   if (!descriptor.empty()) {
      files->push_back(descriptor);
   }
   for (int32_t i = 0; i < leaf->extentCount; i++) {
      files->push_back(Resolve(dir, leaf->extentInfo[i]->fileName));
   }
   DiskChainFreeInfo(info);
}

// The pair holds the descriptor's directory and the list to fill.
void CollectExtent(void *data, const char *fileName, int32_t, int32_t)
{
   auto *c = static_cast<std::pair<std::string, std::vector<std::string> *> *>(data);
   c->second->push_back(Resolve(c->first, fileName));
}

/* The same when the destination could not be opened with its parents: the
 * leaf alone, for information. */
void AddLeafFilesByPath(const std::string &path, KeySafeUserRing *ring,
                        std::vector<std::string> *files)
{
   files->push_back(path);
   std::pair<std::string, std::vector<std::string> *> c{DirOf(path), files};
   DiskLib_EnumExtents(path.c_str(), ring, CollectExtent, &c);
}

// Works by name after the disk is closed. A failed removal is logged and the rest are still tried,
// so the caller keeps the error that led here.
void RemoveByName(const char *fn, const std::vector<std::string> &files)
{
   for (size_t i = 0; i < files.size(); i++) {
      const std::string &path = files[i];
      // An earlier equal name means that the file was dealt with already, as when the descriptor
      // and the extent are one file. For a, a, b the second a is skipped.
      if (path.empty() || std::find(files.begin(), files.begin() + i, path) != files.begin() + i) {
         continue;
      }
      struct stat st;
      // lstat does not follow links, so a symbolic link, a device node or a missing file is left
      // alone and only regular files are unlinked.
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
         continue;
      }
      CLONELOG(DISKLIB_LOG_INFO, "%s: Removing '%s'\n", fn, path.c_str());
      if (unlink(path.c_str()) != 0) {
         CLONELOG(DISKLIB_LOG_WARNING, "%s: Failed to remove '%s': %s\n", fn, path.c_str(),
                  Msg(DiskLib_MakeErrorFromErrno(errno)));
      }
   }
}

// Lives on the stack of CloneChain, which therefore must not return while a copy can still call
// CopyDone.
struct CopyWait {
   bool done = false;
   DiskLibError err = DISKLIBERR_SUCCESS;
};

void CopyDone(void *data, DiskLibError err)
{
   CopyWait *w = static_cast<CopyWait *>(data);
   // The result is stored before done is raised, because done is what the waiting loop looks at.
   w->err = err;
   w->done = true;
}

// For hints that are only advice: the result is dropped. Where a refusal matters, the code calls
// SetPerformanceHint itself.
void Hint(DiskHandle h, uint32_t hint)
{
   h->chain->ops->SetPerformanceHint(h->chain, hint);
}

/* The work after the copy, in the caller's thread once the copy is done. */
DiskLibError CloneDone(DiskHandle source, DiskHandle dest, uint32_t sourceCID, DiskLibError err)
{
   static const char fn[] = "DiskLibCloneDone";
   // The hint is reset after a failed copy too. An error from the reset counts only when the copy
   // succeeded, so it never hides the copy's own error.
   DiskLibError hintErr = dest->chain->ops->SetPerformanceHint(dest->chain, 0);
   if (DISKLIB_FAILED(hintErr)) {
      CLONELOG(DISKLIB_LOG_WARNING, "%s: Failed to set performance hint: %s\n", fn,
               Msg(hintErr));
      if (DISKLIB_SUCCEEDED(err)) {
         err = hintErr;
      }
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Runs only after a successful copy, so a destination with partial data never gets the source's
   // content ID.
   err = DiskChainUpdateCIDOrParentCID(dest->chain->links, nullptr, false, sourceCID);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to set destination disk info: %s\n", fn, Msg(err));
      return err;
   }
   err = DiskLib_BlockTrackClone(source, nullptr, dest);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed change tracker clone or resize: %s\n", fn, Msg(err));
      return err;
   }
   // The key copy of a full clone has already brought over the source's entry. It is dropped
   // before the sidecars are cloned, so that the destination does not start out with the source's
   // list.
   err = DiskLibDBRemove(dest, "sidecars", false);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Cannot remove DDB sidecars on destination: %s\n", fn,
               Msg(err));
      return err;
   }
   err = DiskLibDBCopyEntry(source, dest, "iofilters.dirty", false, false);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Cannot copy DDB: %s\n", fn, Msg(err));
      return err;
   }
   err = DiskLibSidecarClone(source, dest, nullptr, nullptr, false);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Sidecar clone failed: %s\n", fn, Msg(err));
      return err;
   }
   // Comes after the sidecar clone, since it works on what that call gave the destination.
   err = DiskLibSidecarReInit(dest, false);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to reinitialize sidecars: %s\n", fn, Msg(err));
      return err;
   }
   char *filters = nullptr;
   // The value itself is not used and is freed at once; what counts is whether it can be read, and
   // a failure here fails the clone.
   err = DiskLib_DBGet(source, "iofilters", &filters);
   free(filters);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to read IO filters: %s.\n", fn, Msg(err));
   }
   return err;
}

DiskLibError CloneChain(DiskHandle source, DiskHandle dest, DiskLibCloneProgressState *state,
                        uint32_t sourceCID, bool wholeDisk)
{
   CopyWait wait;
   DiskLibError err = source->chain->ops->Copy(source->chain, dest->chain, DiskLibCloneProgress,
                                               state, CopyDone, &wait, wholeDisk);
   // The copy may finish in three ways: it fails or ends at once without a callback and err
   // stands, it calls CopyDone before returning, or it returns DISKLIBERR_ASYNC and finishes
   // later. In the last two cases the callback's error is the result.
   if (err == DISKLIBERR_ASYNC || wait.done) {
      // Both chains are drained because the pending reads are on the source and the writes on the
      // destination; draining is what lets the callback run.
      while (!wait.done) {
         DiskChainDrain(source->chain);
         DiskChainDrain(dest->chain);
      }
      err = wait.err;
   }
   return CloneDone(source, dest, sourceCID, err);
}

// Takes the grain of the first extent of the newest link. If that is unknown or 0, the redo grain
// of the options is used, and 128 if that is 0 as well, so the result is never 0.
uint64_t SourceGrain(DiskHandle source)
{
   uint64_t grain = 0;
   LinkInfo *li = nullptr;
   if (DISKLIB_SUCCEEDED(DiskLinkGetInfo(source->chain->links->link, &li))) {
      if (li->extentCount > 0) {
         grain = li->extentInfo[0]->grainSize;
      }
      DiskLinkFreeInfo(li);
   }
   if (grain == 0) {
      grain = DiskLib_GetOptions()->redoGrainSize != 0 ? DiskLib_GetOptions()->redoGrainSize
                                                        : 128;
   }
   return grain;
}

DiskLibError CreateNativeClone(const char *fn)
{
   if (!Hostinfo_OSIsBasalt()) {
      CLONELOG(DISKLIB_LOG_WARNING, "%s: Cannot do native clone on non-Brakk platform.\n", fn);
      return DISKLIBERR_UNSUPPORTEDFEATURE;
   }
   /* Even on that host the object store this needs is not part of this
    * system. */
   return DISKLIBERR_UNSUPPORTEDFEATURE;
}

/* The child-clone DDB keys, in their order. */
const char *const kChildKeys[] = {
   "grain",   "longContentID", "toolsVersion",        "logicalSectorSize", "physicalSectorSize",
   "KMFilters", "fcd.snap.Id", "fcd.snap.CreateTime", "fcd.snap.Desc",
};

// These keys describe the layout the child was created with. The source's values could contradict
// it, so they are copied only when the child's own value cannot be read.
bool KeepsOwnValue(const char *key)
{
   return strcmp(key, "grain") == 0 || strcmp(key, "logicalSectorSize") == 0 ||
          strcmp(key, "physicalSectorSize") == 0;
}

// Best effort on reading, strict on writing: a key that cannot be read from the source is logged
// and skipped, while one that cannot be stored in the child ends the clone. The value is freed on
// each path.
DiskLibError CopyChildKeys(const char *fn, DiskHandle source, DiskHandle dest)
{
   for (const char *key : kChildKeys) {
      char *value = nullptr;
      DiskLibError err = DiskLib_DBGet(source, key, &value);
      if (DISKLIB_FAILED(err)) {
         CLONELOG(DISKLIB_LOG_INFO, "%s: Ignored failure to get %s from DDB: %s\n", fn, key,
                  Msg(err));
         continue;
      }
      if (value == nullptr) {
         continue;
      }
      if (KeepsOwnValue(key)) {
         char *own = nullptr;
         DiskLibError ownErr = DiskLibDBGet(dest, key, false, &own);
         // Only the success of the read matters, so the child's value is freed before the result
         // is looked at.
         free(own);
         if (DISKLIB_SUCCEEDED(ownErr)) {
            free(value);
            continue;
         }
         CLONELOG(DISKLIB_LOG_INFO, "%s: Ignoring failure to get %s from DDB: %s\n", fn, key,
                  Msg(ownErr));
      }
      err = DiskLibDBSet(dest, key, value, false, false);
      free(value);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* One clone's state, handed from step to step.  The object parameters
 * the clone made are freed before the source's information. */
struct CloneGrow {
   // Stores plain pointers without copying what they point to. The source, the parameters, the
   // path and the key ring must outlive the object.
   CloneGrow(DiskHandle source_, const char *parentPath_, DiskLibCreateParam *params_,
             DiskLibProgressFunc progress_, void *progressData_, KeySafeUserRing *keyRing_,
             bool grow_, bool full_)
      : source(source_), parentPath(parentPath_), params(params_), progress(progress_),
        progressData(progressData_), keyRing(keyRing_), grow(grow_), full(full_)
   {
   }
   // Copying is ruled out because two objects would both free the object parameters in their
   // destructors.
   CloneGrow(const CloneGrow &) = delete;
   CloneGrow &operator=(const CloneGrow &) = delete;
   DiskHandle source;
   const char *parentPath;
   DiskLibCreateParam *params;
   DiskLibProgressFunc progress;
   void *progressData;
   KeySafeUserRing *keyRing;
   bool grow;
   bool full;
   norvane::OwnedDiskInfo info;
   std::string destName;
   uint64_t capacity = 0;
   // Set only when MakeObjParams filled params->objParams. Object parameters supplied by the
   // caller stay the caller's.
   bool madeObjParams = false;
   DiskLibCloneProgressState state = {};
   // The destructor does not close this. Once OpenDestination has succeeded, the way out has to go
   // through CloseDestination.
   DiskHandle dest = nullptr;
   std::vector<std::string> made;   // the destination's files, removed on a failure

   ~CloneGrow()
   {
      if (madeObjParams) {
         ObjLib_FreeExtParams(&params->objParams);
      }
   }
};

// Shared by the step functions, so that their log lines carry one name.
constexpr char kCloneGrowFn[] = "DiskLibCloneGrowInt";

DiskLibError CheckRequest(DiskHandle source, DiskLibCreateParam *params, bool full)
{
   static const char *const fn = kCloneGrowFn;
   DiskLibDumpCreateParam(params, !full);
   if (!ValidHandle(source) || params == nullptr) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Invalid handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   // Later steps use the type to choose layouts and union members, so a number outside 1 to 28 is
   // stopped before anything is read or created.
   if (params->createType < 1 || params->createType > 28) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Invalid type (%d)\n", fn, (int)params->createType);
      return DISKLIBERR_INVAL;
   }
   bool cryptoSet = params->cryptoParams != nullptr;
   CLONELOG(DISKLIB_LOG_INFO,
            "%s: Same IO filter config: %d crypto param set: %d encrypt data: %d can change "
            "config %d.\n",
            fn, 1, (int)cryptoSet, (int)(cryptoSet && params->cryptoParams->encrypt), 0);
   return DISKLIBERR_SUCCESS;
}

/* The source's facts, and the adapter type it gives a record without one. */
DiskLibError ReadSource(CloneGrow *c)
{
   static const char *const fn = kCloneGrowFn;
   DiskLibError err = DiskLib_GetInfo(c->source, norvane::Out(c->info));
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk info: %s\n", fn, Msg(err));
      return err;
   }
   const DiskLibInfo *info = c->info.get();
   DiskLibCreateParam *params = c->params;
   // A child clone needs a source that is a child itself: a single link without a native parent
   // hint is refused, even when a parent path was given.
   if (!c->full && info->numLinks == 1 && info->nativeParentHint == nullptr) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Cannot create a sibling for a base disk.\n", fn);
      return DISKLIBERR_INVAL;
   }
   // The whole chain must be open. A bottom link that still names a parent, that is, whose parent
   // content ID is not 0xffffffff, means that data is missing from the view, and a copy would be
   // incomplete.
   if (!c->source->chain->complete || info->parentContentId != 0xffffffffu) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Parent required.\n", fn);
      return DISKLIBERR_PARTIALCHAIN;
   }
   // The adapter type found here is written into the caller's parameters. A key that cannot be
   // read fails the clone, but an absent or unknown name only gives DISKLIB_ADAPTER_NONE.
   if (params->adapterType < 1 || params->adapterType > 5) {
      char *value = nullptr;
      if (DISKLIB_FAILED(DiskLib_DBGet(c->source, "adapterType", &value))) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to get DDB adapter type.\n", fn);
         return DISKLIBERR_INVAL;
      }
      uint32_t t = value != nullptr ? DiskLibAdapterTypeFromName(value) : DISKLIB_ADAPTER_NONE;
      free(value);
      params->adapterType = t >= 1 && t <= 5 ? t : DISKLIB_ADAPTER_NONE;
   }
   return DISKLIBERR_SUCCESS;
}

/* The destination's capacity (the source's unless a grow asks for more)
 * and what its type must support. */
DiskLibError SizeDestination(CloneGrow *c)
{
   static const char *const fn = kCloneGrowFn;
   const DiskLibInfo *info = c->info.get();
   DiskLibCreateParam *params = c->params;
   c->destName = FileNameOf(params);
   c->capacity = info->capacity;
   uint64_t asked = CapacityOf(params);
   // A custom layout has to match the source's capacity exactly; it is neither grown nor adjusted.
   if (params->createType == DISKLIB_CREATETYPE_CUSTOM) {
      if (asked != info->capacity) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: Destination disk capacity differs from source.\n", fn);
         return DISKLIBERR_INVAL;
      }
   } else if (c->grow && asked != 0) {
      c->capacity = asked;
   } else {
      // Without grow, a size in the request is overwritten rather than checked. For a source of
      // 2048 sectors and a request of 1024, a plain clone makes 2048 sectors, while a grow keeps
      // 1024 and is refused below.
      SetCapacity(params, c->capacity);
   }
   if (c->capacity < info->capacity) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: The destination disk is not large enough: %lu < %lu\n",
               fn, (unsigned long)c->capacity, (unsigned long)info->capacity);
      return DISKLIBERR_RAWTOOSMALL;
   }
   // A sector size of 0 means not given and is checked as 512.
   uint32_t logical = params->logicalSectorSize != 0 ? params->logicalSectorSize : 512;
   uint32_t physical = params->physicalSectorSize != 0 ? params->physicalSectorSize : 512;
   DiskLibError err =
      DiskLib_CheckSectorSizeSupport(params->createType, c->capacity, logical, physical, 0x1,
                                     c->destName.empty() ? nullptr : c->destName.c_str());
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Allocation type 4 is kept only with object store parameters; elsewhere it is replaced by 3
   // before the disk is created.
   if (params->createType == DISKLIB_CREATETYPE_DUNFS && params->u.dunfs.allocateType == 4 &&
       !IsObjectStore(params->objParams)) {
      params->u.dunfs.allocateType = 3;
   }
   // CloneDone clones the change tracker after the data. Refusing an unsuitable type here avoids
   // finding out only after a long copy.
   if (c->source->changeTracker != nullptr &&
       !DiskLib_CreateTypeIsChangeTrackable(params->createType)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Change tracking not supported for disk type %s.\n", fn,
               DiskLib_CreateTypeNameChecked(params->createType));
      return DISKLIBERR_INVAL;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError MakeObjParams(CloneGrow *c)
{
   static const char *const fn = kCloneGrowFn;
   DiskLibCreateParam *params = c->params;
   // Parameters that the caller brought are used as they are, and without a destination name there
   // is nothing to derive them from.
   if (params->objParams != nullptr || c->destName.empty()) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err =
      DiskLibCloneCreateObjExtParamsInt(c->info.get(), c->destName.c_str(), params->createType,
                                        0, nullptr, nullptr, 0, &params->objParams);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to clone object params: %s\n", fn, Msg(err));
      return err;
   }
   // Set after success only, so the destructor frees nothing that was not made here.
   c->madeObjParams = true;
   return DISKLIBERR_SUCCESS;
}

/* The work progress counts: a preallocated type's capacity twice, else
 * the space the copied links use. */
DiskLibError CountWork(CloneGrow *c)
{
   static const char *const fn = kCloneGrowFn;
   DiskLibCloneProgressState &state = c->state;
   DiskLibCreateType type = c->params->createType;
   state.progressFunc = c->progress;
   state.progressData = c->progressData;
   bool preallocated = DiskLib_CreateTypeIsPreallocated(type);
   // Two-phase means that creation takes a visible part of the time and gets its own share of the
   // progress figure.
   state.twoPhase = preallocated || type == DISKLIB_CREATETYPE_DUNFS ||
                    type == DISKLIB_CREATETYPE_SESPARSE;
   if (preallocated) {
      // In sectors, once for creating and once for copying: a disk of 1000 sectors counts as 2000.
      state.totalWork = c->capacity * 2;
      return DISKLIBERR_SUCCESS;
   }
   DiskLibSpaceList *list = nullptr;
   // A full clone flattens all links, so the space of each one counts; a child clone copies the
   // newest link alone.
   uint32_t links = c->full ? (uint32_t)c->info->numLinks : 1;
   DiskLibError err = DiskLib_LinksSpaceUsed(c->source, 0, links, true, &list);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk size: %s\n", fn, Msg(err));
      return err;
   }
   uint64_t used = 0;
   for (uint32_t i = 0; i < list->count; i++) {
      used += list->entries[i].bytes;
   }
   DiskLib_FreeSpaceList(list);
   // Bytes become sectors. With 10 MiB in use the total is 20,480, or 40,960 in two phases. A
   // result of 0 is allowed: DiskLibCloneProgress then takes the total from its first report.
   state.totalWork = used / 512 * (state.twoPhase ? 2 : 1);
   return DISKLIBERR_SUCCESS;
}

/* A full clone to a native type tries the store's object clone first:
 * true when that ended the clone (done, or cancelled), with its result. */
bool TryObjectClone(CloneGrow *c, DiskLibError *result)
{
   static const char *const fn = kCloneGrowFn;
   if (!c->full || !DiskLib_CreateTypeIsDunfsNative(c->params->createType)) {
      return false;
   }
   DiskLibError err = CreateNativeClone(fn);
   if (DISKLIB_SUCCEEDED(err)) {
      CLONELOG(DISKLIB_LOG_INFO, "%s: Successfully cloned disk using Object Cloning.\n", fn);
      *result = err;
      return true;
   }
   // A cancel must end the clone here; falling back to the regular copy would go on with work that
   // the user has stopped.
   if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_CANCELLED) {
      *result = err;
      return true;
   }
   CLONELOG(DISKLIB_LOG_INFO, "%s: Failed to clone disk using Object Cloning.\n", fn);
   // The regular copy starts counting from zero, so whatever the attempt reported must not stay in
   // the figure.
   c->state.workDone = 0;
   c->state.lastPos = 0;
   return false;
}

/* A child clone over the given parent, opened for the creation only. */
DiskLibError CreateChildOf(CloneGrow *c)
{
   static const char *const fn = kCloneGrowFn;
   DiskLibCreateParam *params = c->params;
   DiskHandle parent = nullptr;
   // Opened without I/O and read-only: the creation needs the parent's description, not its data,
   // and the parent must not change.
   DiskLibError err = DiskLib_Open(c->parentPath, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY,
                                   c->keyRing, &parent);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to open parent: %s\n", fn, Msg(err));
      return err;
   }
   bool isDigest = false;
   err = DiskLib_IsDigest(parent, &isDigest);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR,
               "%s: Failed to determine if the disk '%s' is a digest disk: %s\n", fn,
               c->parentPath, Msg(err));
   }
   // The policy is settled only for a parent that is known not to be a digest. A refusal becomes
   // DISKLIBERR_INVAL, whatever the policy code returned; the log line holds the real reason.
   if (DISKLIB_SUCCEEDED(err) && !isDigest && params->objParams != nullptr &&
       params->objParams->policy != nullptr) {
      DiskLibError policyErr = DiskLibHandlePolicyForCreate(params->objParams);
      if (DISKLIB_FAILED(policyErr)) {
         CLONELOG(DISKLIB_LOG_ERROR,
                  "%s: IO filter policy '%s' spifSpecList '%s' cannot be changed for cloned "
                  "child: %s\n",
                  fn, params->objParams->policy,
                  params->spifSpecList != nullptr ? params->spifSpecList : "",
                  Msg(policyErr));
         err = DISKLIBERR_INVAL;
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // The flags are set in the caller's parameters and stay there after the clone.
      params->createFlags |= DISKLIB_CREATEFLAG_NO_FILTERS | DISKLIB_CREATEFLAG_NO_DIGEST;
      if ((params->createFlags & DISKLIB_CREATEFLAG_NATIVE_CHILD) != 0) {
         /* The parent's native snapshot capability is a storage query
          * plain files never answer: clean up by plain unlink. */
         params->createFlags |= DISKLIB_CREATEFLAG_UNLINK_CLEANUP;
      }
      err = DiskLib_CreateChild(parent, params, DiskLibCloneProgress, &c->state);
      if (DISKLIB_FAILED(err)) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to create child without digest for '%s': %s\n",
                  fn, c->destName.c_str(), Msg(err));
      }
   }
   // Reached on each path once the parent is open, so it is closed also after a failed check. The
   // result of the close is not used, since nothing was written through this handle.
   DiskLib_Close(parent);
   return err;
}

/* A full clone, a child over the given parent or a sibling of the source. */
DiskLibError CreateDestination(CloneGrow *c, bool encodingSpecified, int32_t encoding)
{
   static const char *const fn = kCloneGrowFn;
   DiskLibCreateParam *params = c->params;
   // Tells DiskLibCloneProgress that the reports now come from creation. It must be cleared before
   // the copy starts, or the copy would be counted at the creation's small share.
   c->state.creating = 1;
   DiskLibError err;
   if (c->full) {
      params->createFlags |= DISKLIB_CREATEFLAG_NO_FILTERS;
      err = DiskLibCreateInt(params, true, encodingSpecified, encoding, DiskLibCloneProgress,
                             &c->state);
      if (DISKLIB_FAILED(err)) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to create clone: %s\n", fn, Msg(err));
      }
   } else if (c->parentPath != nullptr) {
      err = CreateChildOf(c);
   } else {
      params->createFlags |= DISKLIB_CREATEFLAG_NO_FILTERS;
      // Without a parent path the child is placed over the source's own parent, next to the
      // source.
      err = DiskLibCreateSiblingInt(c->source, params, DiskLibCloneProgress, &c->state, false);
      if (DISKLIB_FAILED(err)) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to create sibling: %s\n", fn, Msg(err));
      }
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   c->state.creating = 0;
   // Creation and copy both count from 0, so the copy's first report must not be compared with the
   // creation's last position.
   c->state.lastPos = 0;
   return DISKLIBERR_SUCCESS;
}

/* The destination opened, and the names of its files listed; one that
 * does not open is removed by the names its descriptor gives. */
DiskLibError OpenDestination(CloneGrow *c)
{
   static const char *const fn = kCloneGrowFn;
   // A child is opened together with its parents, a full clone stands alone.
   uint32_t openFlags = kDestOpenFlags | (c->full ? 0u : DISKLIB_OPEN_PARENT);
   DiskLibError err = DiskLib_Open(c->destName.c_str(), openFlags, c->keyRing, &c->dest);
   if (DISKLIB_FAILED(err)) {
      // Direct I/O may be refused where the file lives, so a second try goes without it. The error
      // reported is that of the second try.
      err = DiskLib_Open(c->destName.c_str(), openFlags & ~DISKLIB_OPEN_DIRECT, c->keyRing,
                         &c->dest);
   }
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to open: %s\n", fn, Msg(err));
      AddLeafFilesByPath(c->destName, c->keyRing, &c->made);
      // There is no open handle to close on this path, so the files are removed here and the
      // caller returns at once.
      RemoveByName(fn, c->made);
      return err;
   }
   AddLeafFiles(c->dest, &c->made);
   // The descriptor name that the open disk reports may differ from the requested one or be
   // missing. Adding the requested name may list a file twice, which does no harm because
   // RemoveByName skips what is already gone.
   if (c->made.empty() || c->made[0] != c->destName) {
      c->made.push_back(c->destName);
   }
   return DISKLIBERR_SUCCESS;
}

/* The destination's size checked, its descriptor sealed for the ring and
 * its hints set for a long copy. */
DiskLibError PrepareDestination(CloneGrow *c)
{
   static const char *const fn = kCloneGrowFn;
   DiskHandle dest = c->dest;
   const DiskLibInfo *info = c->info.get();
   /* A grained disk made just now reads zeros wherever nothing was written:
    * the whole-disk copy need not write the source's zeros into it. */
   dest->chain->readsZerosUnwritten = c->full && IsGrained(c->params->createType);
   // Checks what was really created, not what was asked for, since the copy will write the
   // source's whole capacity into it.
   if (dest->chain->capacity < info->capacity) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: The destination disk is not large enough: %lu < %lu\n",
               fn, (unsigned long)dest->chain->capacity, (unsigned long)info->capacity);
      return DISKLIBERR_RAWTOOSMALL;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Sealing needs both a ring and an encrypted source; in other cases the descriptor stays as
   // creation wrote it.
   if (c->keyRing != nullptr && info->isEncrypted) {
      /* Only the link made here is sealed for the ring: a child clone's
       * parents are opened read-only and are not the clone's to rewrite. */
      DiskLink *made = dest->chain->links->link;
      err = made->interface->ReencryptDescriptor(made, c->keyRing);
      if (DISKLIB_FAILED(err)) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to re-encrypt descriptor: %s\n", fn, Msg(err));
         return err;
      }
   }
   // Unlike the hint that follows, this one has to be accepted. CloneDone resets it after the
   // copy.
   err = dest->chain->ops->SetPerformanceHint(dest->chain, 1);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to set long op performance hint: %s\n", fn,
               Msg(err));
      return err;
   }
   /* Extents take hints 0-3 only: the expand hint is advice they may
    * refuse, never a reason to give up the clone. */
   DiskLibError hintErr = dest->chain->ops->SetPerformanceHint(dest->chain, 5);
   if (DISKLIB_FAILED(hintErr)) {
      CLONELOG(DISKLIB_LOG_WARNING, "%s: Failed to set expand performance hint: %s\n", fn,
               Msg(hintErr));
   }
   return DISKLIBERR_SUCCESS;
}

/* A full clone takes all the source's keys and is deletable; a child
 * takes the child keys only. */
DiskLibError CopyKeys(CloneGrow *c)
{
   static const char *const fn = kCloneGrowFn;
   DiskHandle dest = c->dest;
   if (!c->full) {
      return CopyChildKeys(fn, c->source, dest);
   }
   /* The copied keys reach the file with the flag set next, in one
    * write of the descriptor. */
   DiskLibError err = DiskLibDBCopy(c->source, dest, true, 0);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to copy DDB: %s\n", fn, Msg(err));
      return err;
   }
   // Set after the copy, so that a value the source carried cannot replace it.
   err = DiskLib_DBSet(dest, "deletable", "true");
   /* A flag the source's keys had set already writes nothing. */
   DiskLink *top = dest->chain->links->link;
   // Writes the descriptor only while changes are pending in memory; this is the write that brings
   // the copied keys to the file.
   if (DISKLIB_SUCCEEDED(err) && top->descriptor->changed) {
      err = DiskLinkDDBSet(top, nullptr, nullptr, false);
   }
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB deletable flag: %s\n", fn, Msg(err));
   }
   return err;
}

DiskLibError CopyData(CloneGrow *c)
{
   static const char *const fn = kCloneGrowFn;
   // Both disks get the copy hint before the first block moves. CloneDone resets the
   // destination's, CloseDestination changes the source's.
   Hint(c->source, 3);
   Hint(c->dest, 3);
   CLONELOG(DISKLIB_LOG_DEBUG1, "%s: Calling DiskLibCloneChain: fileName %s, wholeDisk %u.\n",
            fn, c->destName.c_str(), (unsigned)c->full);
   // contentId was read before the copy began, so the destination gets the ID that the source had
   // at that time.
   return CloneChain(c->source, c->dest, &c->state, c->info->contentId, c->full);
}

/* Closes the destination whatever happened before: the clone's result is
 * the first failure. */
DiskLibError CloseDestination(CloneGrow *c, DiskLibError err)
{
   /* Finalising a copied child is a native-storage step; plain files have
    * nothing to finalise. */
   Hint(c->source, 2);
   // A close can still fail to bring data to the file, so its error fails a clone that was good
   // until then; after an earlier failure it is dropped.
   DiskLibError closeErr = DiskLib_Close(c->dest);
   c->dest = nullptr;
   if (DISKLIB_SUCCEEDED(err) && DISKLIB_FAILED(closeErr)) {
      err = closeErr;
   }
   return err;
}

/* The total of a sparse clone is the space its source uses, the copy
 * counts capacity: a finished clone says so once, whatever was left. */
void ReportDone(CloneGrow *c)
{
   DiskLibCloneProgressState &state = c->state;
   if (state.workDone < state.totalWork && c->progress != nullptr) {
      state.workDone = state.totalWork;
      // The callback's answer is ignored: the copy is complete and the destination closed, so a
      // cancel can no longer take effect.
      c->progress(c->progressData, state.workDone, state.totalWork);
   }
}

// Runs the steps in order and owns the clean-up. Failures before the destination exists just
// return, and the CloneGrow destructor frees what the steps allocated. Once the destination is
// open, each failure goes through the close and the removal.
DiskLibError CloneGrowInt(DiskHandle source, const char *parentPath, DiskLibCreateParam *params,
                          DiskLibProgressFunc progress, void *progressData,
                          KeySafeUserRing *keyRing, bool grow, bool full,
                          bool encodingSpecified, int32_t encoding)
{
   static const char *const fn = kCloneGrowFn;
   DiskLibError err = CheckRequest(source, params, full);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   CloneGrow c(source, parentPath, params, progress, progressData, keyRing, grow, full);
   err = ReadSource(&c);
   if (DISKLIB_SUCCEEDED(err)) {
      err = SizeDestination(&c);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = MakeObjParams(&c);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = CountWork(&c);
   }
   // err is a success when TryObjectClone is called, which overwrites it only when it returns
   // true; so this return gives either the failed step's error or the object clone's result.
   if (DISKLIB_FAILED(err) || TryObjectClone(&c, &err)) {
      return err;
   }
   err = CreateDestination(&c, encodingSpecified, encoding);
   if (DISKLIB_SUCCEEDED(err)) {
      /* From here on the destination exists: every failure removes it. */
      err = OpenDestination(&c);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = PrepareDestination(&c);
   if (DISKLIB_SUCCEEDED(err)) {
      err = CopyKeys(&c);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = CopyData(&c);
   }
   // Called after success and failure alike, and before the removal, which works on names and
   // needs no open disk.
   err = CloseDestination(&c, err);
   if (DISKLIB_FAILED(err)) {
      RemoveByName(fn, c.made);
      return err;
   }
   // A dry run does the full work, copy included, and then removes the files; it still returns
   // success and reports its total.
   if ((params->createFlags & DISKLIB_CREATEFLAG_DRY_RUN) != 0) {
      RemoveByName(fn, c.made);
   }
   ReportDone(&c);
   return DISKLIBERR_SUCCESS;
}

}  // namespace

extern "C" {

bool DiskLibCloneProgress(void *data, uint64_t pos, uint64_t max)
{
   DiskLibCloneProgressState *s = static_cast<DiskLibCloneProgressState *>(data);
   CLONELOG(DISKLIB_LOG_DEBUG1,
            "%s: pos: %lu max: %lu workDone: %lu lastPos: %lu totalWork: %lu\n",
            "DiskLibCloneProgress", (unsigned long)pos, (unsigned long)max,
            (unsigned long)s->workDone, (unsigned long)s->lastPos, (unsigned long)s->totalWork);
   // An unknown total is taken from the first report and kept, so later reports are measured
   // against the same figure.
   if (s->totalWork == 0) {
      s->totalWork = max;
   }
   uint64_t p = std::min(pos, max);
   if (s->twoPhase) {
      // Creation gets a fifth of the capacity and the copy the other 1.8 times, which together
      // make the doubled total. With 1000 sectors, creation ends at 200, half the copy adds 900
      // for 1100, and the full copy ends at 2000.
      p = s->creating ? p / 5 : p + p * 4 / 5;
   } else if (s->creating) {
      /* Only a two-phase clone counts its creation. */
      p = 0;
   } else if (max != 0 && max != s->totalWork) {
      /* The copy counts the capacity, the total of a sparse clone is the
       * space its source uses: the copy's share is scaled to the total, so
       * that the figure rises with the copy instead of being full at its
       * first report. */
      p = (uint64_t)((unsigned __int128)p * s->totalWork / max);
   }
   // A position that does not pass the last one is taken as the start of a new run and counts in
   // full. After 300 a report of 50 adds 50; a report of 350 would have added 50 too, as the
   // difference.
   if (p <= s->lastPos) {
      s->lastPos = 0;
   }
   s->workDone += p - s->lastPos;
   if (pos < max) {
      s->lastPos = p;
   } else {
      s->lastPos = 0;
      // The divisions round down and can leave the sum a few units short at the end of a run, so a
      // gap of up to 5 is closed.
      if (s->totalWork >= s->workDone && s->totalWork - s->workDone <= 5) {
         s->workDone = s->totalWork;
      }
   }
   // The caller never sees more work done than the total, even if the copy counts more than was
   // estimated.
   s->workDone = std::min(s->workDone, s->totalWork);
   // Without a callback nobody can cancel, so the answer is to go on; otherwise the callback
   // decides.
   if (s->progressFunc == nullptr) {
      return true;
   }
   return s->progressFunc(s->progressData, s->workDone, s->totalWork);
}

DiskLibError DiskLibCloneChain(DiskHandle source, DiskHandle dest, DiskLibCloneProgressState *state,
                               uint32_t sourceCID, bool wholeDisk)
{
   return CloneChain(source, dest, state, sourceCID, wholeDisk);
}

DiskLibError DiskLibCloneGrow(DiskHandle source, const char *parentPath,
                              DiskLibCreateParam *params, DiskLibProgressFunc progress,
                              void *progressData, KeySafeUserRing *keyRing, bool grow, bool full,
                              bool encodingSpecified, int32_t encoding)
{
   static const char fn[] = "DiskLibCloneGrow";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (!ValidHandle(source) || params == nullptr) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Invalid handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   // A source with an attached digest takes the digest path unless the request excludes it.
   // CloneGrowInt is passed along so that the digest code can run the ordinary clone itself.
   if (source->digestHandle != nullptr &&
       (params->createFlags & DISKLIB_CREATEFLAG_NO_DIGEST) == 0) {
      return DiskLibDigestClone(source, parentPath, params, progress, progressData, keyRing,
                                grow, full, encodingSpecified, encoding, CloneGrowInt);
   }
   return CloneGrowInt(source, parentPath, params, progress, progressData, keyRing, grow, full,
                       encodingSpecified, encoding);
}

DiskLibError DiskLib_CloneWithWorldID(DiskHandle source, DiskLibCreateParam *params,
                                      DiskLibProgressFunc progress, void *progressData,
                                      uint32_t)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (!ValidHandle(source) || params == nullptr) {
      return DISKLIBERR_INVAL;
   }
   KeySafeUserRing *ring = params->cryptoParams != nullptr ? params->cryptoParams->keyRing
                                                           : nullptr;
   bool encodingSpecified = false;
   int32_t encoding = 0;
   // The encoding is read only for the custom type, because u is a union and its other members
   // hold different data.
   if (params->createType == DISKLIB_CREATETYPE_CUSTOM) {
      encodingSpecified = params->u.custom.encodingSpecified;
      encoding = params->u.custom.encoding;
   }
   // Fixed to a full clone without grow: a capacity in the parameters that differs from the
   // source's is overwritten, except for the custom type, which is refused.
   return DiskLibCloneGrow(source, nullptr, params, progress, progressData, ring, false, true,
                           encodingSpecified, encoding);
}

DiskLibError DiskLib_Clone(DiskHandle source, DiskLibCreateParam *params,
                           DiskLibProgressFunc progress, void *progressData)
{
   return DiskLib_CloneWithWorldID(source, params, progress, progressData, 0);
}

DiskLibError DiskLib_CloneChildWithDestParent(DiskHandle source, const char *destParentPath,
                                              DiskLibCreateParam *params,
                                              DiskLibProgressFunc progress, void *progressData,
                                              uint32_t)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (!ValidHandle(source) || params == nullptr) {
      return DISKLIBERR_INVAL;
   }
   // The extra flag goes into the caller's parameters and stays set there.
   if ((params->createFlags & DISKLIB_CREATEFLAG_NATIVE_CHILD) != 0) {
      params->createFlags |= DISKLIB_CREATEFLAG_FINALIZE_COPIED;
   }
   KeySafeUserRing *ring = params->cryptoParams != nullptr ? params->cryptoParams->keyRing
                                                           : nullptr;
   // A null destParentPath is allowed and makes the child a sibling of the source.
   return DiskLibCloneGrow(source, destParentPath, params, progress, progressData, ring, false,
                           false, false, 0);
}

DiskLibError DiskLib_CloneChildWithWorldID(DiskHandle source, DiskLibCreateParam *params,
                                           DiskLibProgressFunc progress, void *progressData,
                                           uint32_t worldId)
{
   return DiskLib_CloneChildWithDestParent(source, nullptr, params, progress, progressData,
                                           worldId);
}

DiskLibError DiskLib_CloneChild(DiskHandle source, DiskLibCreateParam *params,
                                DiskLibProgressFunc progress, void *progressData)
{
   return DiskLib_CloneChildWithWorldID(source, params, progress, progressData, 0);
}

DiskLibError DiskLibSpaceNeededForCloneInt(DiskHandle h, const DiskLibCreateType *destType,
                                           uint64_t *bytes)
{
   static const char fn[] = "DiskLibSpaceNeededForCloneInt";
   DiskChain *c = h->chain;
   DiskChainNode *base = c->links;
   uint32_t numLinks = 1;
   // The last link is the base. Its type decides how the space is estimated, and the count covers
   // the chain from the newest link down to it.
   while (base->next != nullptr) {
      base = base->next;
      numLinks++;
   }
   LinkInfo *bi = nullptr;
   DiskLibError err = DiskLinkGetInfo(base->link, &bi);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibCreateType b = bi->createType;
   bool baseObjectStore = IsObjectStore(bi->firstExtentObject);
   // The type and the object store answer are copied out first, because this frees the memory they
   // came from.
   DiskLinkFreeInfo(bi);
   uint64_t capacity = c->capacity;
   uint64_t full = capacity * 512;
   bool dunfsOnObject = b == DISKLIB_CREATETYPE_DUNFS && baseObjectStore;
   // When the base or the wanted type is not grained, the clone is taken to need each sector, so
   // the answer is the capacity in bytes.
   if ((!IsGrained(b) && !dunfsOnObject) || (destType != nullptr && !IsGrained(*destType))) {
      *bytes = full;
      return DISKLIBERR_SUCCESS;
   }
   // Here the sizes of the links are used instead of their allocated chunks, capped at the
   // capacity since a clone holds each sector once.
   if (b == DISKLIB_CREATETYPE_SESPARSE || (h->openFlags & DISKLIB_OPEN_NOIO) != 0) {
      DiskLinkSize size = {};
      err = DiskChainGetSize(c, 0, numLinks, 0, &size);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      *bytes = std::min(size.count[1], full);
      return DISKLIBERR_SUCCESS;
   }
   uint64_t chunk = 0;
   err = DiskLib_GetSectorChunkSize(h, 0, numLinks, &chunk);
   if (DISKLIB_FAILED(err) || chunk == 0) {
      err = DISKLIB_FAILED(err) ? err : (DiskLibError)DISKLIBERR_INVAL;
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to get sector chunk size: %s\n", fn, Msg(err));
      return err;
   }
   /* Windows of 2^25 chunks, each answered in one bitmap. */
   uint64_t window = chunk << 25;
   uint64_t set = 0;
   for (uint64_t at = 0; at < capacity; at += window) {
      uint64_t len = std::min(window, capacity - at);
      // Rounded up, so that a last chunk which the capacity cuts short gets its bit: 300 sectors
      // in chunks of 128 need 3.
      BitVector *bits = BitVector_Alloc((len + chunk - 1) / chunk);
      if (bits == nullptr) {
         return DISKLIBERR_INVAL;
      }
      err = DiskChainGetAllocatedSectorChunks(c, 0, numLinks, chunk, at, len, bits);
      if (DISKLIB_FAILED(err)) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to get allocated chunks in cloned disk: %s\n",
                  fn, Msg(err));
         BitVector_Free(bits);
         return err;
      }
      // The chain is asked as a whole, so a chunk present in several links counts once, as it will
      // exist once in the flattened clone.
      set += BitVector_Count(bits);
      BitVector_Free(bits);
   }
   // The margin option is in sectors. For 1000 chunks of 128 sectors and no margin this is
   // 65,536,000 bytes.
   uint64_t need = set * chunk * 512 + DiskLib_GetOptions()->createSpaceSafetyMargin * 512;
   bool grained = destType != nullptr ? IsGrained(*destType) : IsGrained(b);
   if (grained) {
      // A grained disk also stores tables, for which one percent is added: 65,536,000 grows by
      // 655,360 to 66,191,360.
      need += need / 100;
   }
   *bytes = need;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_SpaceNeededForClone(DiskHandle h, const DiskLibCreateType *destType,
                                         uint64_t *bytes)
{
   static const char fn[] = "DiskLib_SpaceNeededForClone";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (!ValidHandle(h) || bytes == nullptr) {
      return DISKLIBERR_INVAL;
   }
   *bytes = 0;
   // bytes is written only on success, so after a failure the caller finds the 0 set above.
   DiskLibError err = DiskLibSpaceNeededForCloneInt(h, destType, bytes);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to get space for clone operation: %s\n", fn,
               Msg(err));
   }
   /* A digest disk is never open here: its share is 0. */
   return err;
}

DiskLibError DiskLib_CloneCreateParam(DiskHandle source, uint32_t kind, const char *fileName,
                                      uint32_t adapterType, DiskLibCreateType createType,
                                      uint32_t allocType, const ObjLibExtParams *objParams,
                                      DiskLibCreateParam *out)
{
   static const char fn[] = "DiskLib_CloneCreateParam";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (!ValidHandle(source) || out == nullptr || kind < 1 || kind > 3) {
      return DISKLIBERR_INVAL;
   }
   // This kind is handled entirely by the create library; the adapter, type, allocation and object
   // arguments are not looked at.
   if (kind == DISKLIB_CLONE_KIND_OPTIMIZED) {
      return DiskLib_CreateCreateParam(source, fileName, out);
   }
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_GetInfo(source, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Frees the information on each return below, so the error paths need not do it.
   norvane::ScopeExit freeInfo([&] { DiskLib_FreeInfo(info); });
   // Old contents are overwritten, not released, so out must not own anything when it is passed
   // in.
   memset(out, 0, sizeof *out);
   if (kind == DISKLIB_CLONE_KIND_SAME_TYPE) {
      out->createType = info->createType;
      uint32_t t = 0;
      err = DiskLib_GetAdapterType(source, &t);
      if (DISKLIB_FAILED(err)) {
         CLONELOG(DISKLIB_LOG_WARNING, "%s: Failed to get adapter type: %s\n", fn, Msg(err));
         // Not fatal: with 0, ReadSource looks the adapter up again when the clone runs.
         t = 0;
      }
      out->adapterType = t;
   } else {
      // For this kind the caller's values are used, so they are checked. With
      // DISKLIB_CLONE_KIND_SAME_TYPE the arguments are ignored and may hold anything.
      if (createType < 1 || createType > 28) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: Invalid create type.\n", fn);
         return DISKLIBERR_INVAL;
      }
      if (adapterType < 1 || adapterType > 5) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: Invalid adapter type.\n", fn);
         return DISKLIBERR_INVAL;
      }
      if (allocType > 5) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: Invalid alloc type.\n", fn);
         return DISKLIBERR_INVAL;
      }
      out->createType = createType;
      out->adapterType = adapterType;
   }
   // Checked for both kinds, as the source itself may have one of these types. A refusal clears
   // out again, so that no half-filled parameters are left.
   switch (out->createType) {
   case DISKLIB_CREATETYPE_DUNFS_LEGACY:
   case DISKLIB_CREATETYPE_DUNFS_LEGACY_SPARSE:
   case 15:
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Unsupported legacy type.\n", fn);
      memset(out, 0, sizeof *out);
      return DISKLIBERR_INVAL;
   case DISKLIB_CREATETYPE_PLUGIN:
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Unsupported plugin create type.\n", fn);
      memset(out, 0, sizeof *out);
      return DISKLIBERR_INVAL;
   default:
      break;
   }
   if (objParams != nullptr) {
      err = DiskLib_CopyObjExtParams(objParams, &out->objParams);
      if (DISKLIB_FAILED(err)) {
         memset(out, 0, sizeof *out);
         return err;
      }
   }
   DiskLibCreateParamRequest r = {};
   // Without a file name only the capacity is set, and the caller has to supply the name before
   // cloning.
   r.flags = DISKLIB_CPGS_SET_CAPACITY | (fileName != nullptr ? DISKLIB_CPGS_SET_FILENAME : 0);
   r.capacity = info->capacity;
   r.fileName = const_cast<char *>(fileName);
   DiskLibCreateParamGetOrSet(out, &r);
   // Covers a type for which the request did not fill the general name field. The copy belongs to
   // out.
   if (fileName != nullptr && out->fileName == nullptr) {
      out->fileName = Util_SafeStrdup(fileName);
   }
   // The result of the query is not checked, so 1 stays as the allocation type when the source
   // cannot tell.
   uint32_t sourceAlloc = 1;
   DiskLib_GetFileAllocTypeAtOffset(source, 0, &sourceAlloc);
   if (sourceAlloc == 4 && !IsObjectStore(objParams)) {
      sourceAlloc = 3;
   }
   /* A sparse destination allocates in the source's grains (the library's
    * redo grain when the source has none). */
   DiskLibCreateParamRequest g = {};
   g.flags = DISKLIB_CPGS_SET_GRAINSIZE;
   g.grainSize = SourceGrain(source);
   if (DiskLib_IsSparseCreateType(out->createType) &&
       out->createType != DISKLIB_CREATETYPE_SESPARSE) {
      DiskLibCreateParamGetOrSet(out, &g);
   }
   switch (out->createType) {
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
      // A flat clone of the same type uses 1 whatever the source's allocation; only an explicit
      // type takes the caller's value.
      out->u.monoFlat.allocateType = kind == DISKLIB_CLONE_KIND_SAME_TYPE ? 1 : (int32_t)allocType;
      break;
   case DISKLIB_CREATETYPE_DUNFS:
   case DISKLIB_CREATETYPE_DUNFS_SPARSE:
   case DISKLIB_CREATETYPE_DUNFS_RDM:
   case DISKLIB_CREATETYPE_DUNFS_PASSTHRU_RDM:
   case DISKLIB_CREATETYPE_DUNFS_RAW:
   case DISKLIB_CREATETYPE_SESPARSE:
      // Here the source's own allocation is carried over, after 4 was turned into 3 for a
      // destination outside an object store.
      out->u.dunfs.allocateType =
         kind == DISKLIB_CLONE_KIND_SAME_TYPE ? (int32_t)sourceAlloc : (int32_t)allocType;
      break;
   default:
      break;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibCloneCreateObjExtParamsInt(const DiskLibInfo *info, const char *fileName,
                                               DiskLibCreateType createType, uint32_t objType,
                                               const char *policy, DDB *keys, uint32_t flags,
                                               ObjLibExtParams **out)
{
   static const char fn[] = "DiskLibCloneCreateObjExtParamsInt";
   if (info == nullptr || fileName == nullptr || out == nullptr) {
      return DISKLIBERR_INVAL;
   }
   // A given object type is used only if it names a real backend, and it must support the create
   // type. A 0 or unknown number makes the library choose from the file name and the type.
   if (objType != 0 && ObjLib_IsValidBackend(objType)) {
      if (!DiskLibIsCreateTypeSupportedOnObjType(createType, objType)) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: %s is not supported on %s.\n", fn,
                  DiskLib_CreateTypeNameChecked(createType), ObjLib_GetBackendName(objType));
         return DISKLIBERR_INVAL;
      }
   } else {
      DiskLibError err = DiskLibGetDefaultObjType(fileName, createType, &objType);
      if (DISKLIB_FAILED(err)) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: Could not get default Object Type for %s: %s\n", fn,
                  fileName, Msg(err));
         return err;
      }
   }
   const char *sourcePath =
      info->linkNames != nullptr && info->linkNames[0] != nullptr ? info->linkNames[0] : nullptr;
   // On success *out belongs to the caller, who frees it with ObjLib_FreeExtParams, as the
   // CloneGrow destructor does. The source path may be null when the information lists no links.
   ObjLibError oerr = ObjLib_CloneExtParams(info->objParams, sourcePath, fileName, objType,
                                            OBJLIB_OBJCLASS_VDISK, policy, keys, flags, out);
   if (OBJLIB_ERROR_CLASS(oerr) != OBJLIB_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to get clone params: %s\n", fn, Msg(err));
      return err;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibCloneCreateObjExtParams(const DiskLibInfo *info, const char *fileName,
                                            DiskLibCreateType createType, uint32_t objType,
                                            const char *policy, DDB *keys, uint32_t flags,
                                            ObjLibExtParams **out)
{
   return DiskLibCloneCreateObjExtParamsInt(info, fileName, createType, objType, policy, keys,
                                            flags, out);
}

DiskLibError DiskLib_CloneObjExtParams(const DiskLibInfo *info, const char *fileName,
                                       DiskLibCreateType createType, uint32_t objType,
                                       const char *policy, DDB *keys, uint32_t flags,
                                       ObjLibExtParams **out)
{
   return DiskLibCloneCreateObjExtParamsInt(info, fileName, createType, objType, policy, keys,
                                            flags, out);
}

// Brings a destination whose data was copied by other means in line with its source: first the
// listed keys, then the sidecars. Both disks are opened here without a key ring, and the progress
// arguments are not used.
DiskLibError DiskLib_PostCloneRDM(const char *sourcePath, const char *destPath,
                                  DiskLibProgressFunc, void *)
{
   static const char fn[] = "DiskLib_PostCloneRDM";
   static const char *const keys[] = {
      "uuid",          "fcd.uuid",  "fcd.name",       "fcd.createTime", "fcd.snap.Id",
      "fcd.snap.CreateTime", "fcd.snap.Desc", "KMFilters", "iofilters.dirty",
   };
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (sourcePath == nullptr || destPath == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskHandle source = nullptr, dest = nullptr;
   DiskLibError err = DiskLib_Open(sourcePath, DISKLIB_OPEN_NOIO, nullptr, &source);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to open source '%s': %s\n", fn, sourcePath,
               Msg(err));
      return err;
   }
   err = DiskLib_Open(destPath, DISKLIB_OPEN_LOCK, nullptr, &dest);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to open destination '%s': %s\n", fn, destPath,
               Msg(err));
      // The source is already open at this point and would stay open without this close.
      DiskLib_Close(source);
      return err;
   }
   for (const char *key : keys) {
      // The first key that fails ends the loop, and the steps after it are skipped; keys copied
      // before it stay in the destination.
      err = DiskLibDBCopyEntry(source, dest, key, false, false);
      if (DISKLIB_FAILED(err)) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to copy DDB entry %s to '%s': %s\n", fn, key,
                  destPath, Msg(err));
         break;
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibSidecarClone(source, dest, nullptr, nullptr, false);
      if (DISKLIB_FAILED(err)) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to clone sidecars to '%s': %s\n", fn, destPath,
                  Msg(err));
      } else {
         err = DiskLibSidecarReInit(dest, false);
         if (DISKLIB_FAILED(err)) {
            CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to reinitialize sidecars: %s\n", fn,
                     Msg(err));
         }
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      char *filters = nullptr;
      err = DiskLibDBGet(source, "iofilters", false, &filters);
      free(filters);
      if (DISKLIB_FAILED(err)) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to read DDB IO filters: %s\n", fn, Msg(err));
      }
   }
   // Reached after success and failure alike. The results of the two closes are not returned; err
   // is that of the steps above.
   DiskLib_Close(dest);
   DiskLib_Close(source);
   return err;
}

// Touches neither disk: once the library is initialised the answer is
// DISKLIBERR_UNSUPPORTEDFEATURE, whatever the arguments.
DiskLibError DiskLibNativeDunfsClone(DiskHandle, DiskHandle, const char *, uint32_t,
                                     DiskLibCreateParam *, DiskLibProgressFunc, void *)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   CLONELOG(DISKLIB_LOG_WARNING, "%s: Cannot native clone on non-Brakk platform.\n",
            "DiskLibNativeDunfsClone");
   return DISKLIBERR_UNSUPPORTEDFEATURE;
}

// Changes nothing in the disk. The information is read and dropped, and the caller learns whether
// it could be read.
DiskLibError DiskLib_NotifyClone(DiskHandle h)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (!ValidHandle(h)) {
      return DISKLIBERR_INVAL;
   }
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_GetInfo(h, &info);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk info: %s\n", "DiskLib_NotifyClone",
               Msg(err));
   }
   DiskLib_FreeInfo(info);
   return err;
}

DiskLibError DiskLibCloneDigestDisk(DiskHandle h, const char *)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (!ValidHandle(h)) {
      return DISKLIBERR_INVAL;
   }
   // A disk without a digest has nothing to copy, which counts as success; only a disk that has
   // one gets the refusal below.
   if (h->digestHandle == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   CLONELOG(DISKLIB_LOG_ERROR,
            "%s: Currently only supports a separate copy of the digest disk for type dunfs, "
            "dunfsSparse and sespase.\n",
            "DiskLibCloneDigestDisk");
   return DISKLIBERR_NOTSUPPORTED;
}

// Both outputs are written together and only on success, so after a failure they keep the caller's
// values.
DiskLibError DiskLibGetEncoding(DiskHandle h, bool *encodingSpecified, int32_t *encoding)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (!ValidHandle(h) || encodingSpecified == nullptr || encoding == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_GetInfo(h, &info);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to get lib info: %s\n", "DiskLibGetEncoding",
               Msg(err));
      return err;
   }
   *encodingSpecified = info->encodingSpecified;
   *encoding = info->encoding;
   DiskLib_FreeInfo(info);
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"
