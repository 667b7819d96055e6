// Joining, combining, reparenting and re-prefixing disk chains.
#include "disklib/maint/diskLibChainModify.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "disklib/chains/chain.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/handle/diskLibDigestHooks.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"
#include "disklib/sidecars/diskLibSidecar.h"
#include "disklib/tracking/diskLibVdfm.h"
#include "disklib/handle/diskLibMisc.h"
#include "disklib/maint/diskLibMaint.h"
#include "disklib/handle/diskLibSize.h"
#include "file/file.h"
#include "datastruct/bitvector.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

// Changes how the disks of a chain relate: it attaches one open chain to another, combines a range
// of links into the last of them, and rewrites the parent hints and content IDs that disks store.
// Attach and combine work on open handles, while reparenting, prefix changes and native parent
// removal take paths, open each disk, edit its stored info and close it again. Where a disk has a
// digest, the digest is changed along with it: combined before its data, but reparented after its
// disk. Each combine is bracketed by a Before and an After call for block tracking.
#define MODLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_CHAINMODIFY   : " fmt, ##__VA_ARGS__)

namespace {

// Content ID that stands for "no parent": a parent hint stored beside it is not followed or
// rewritten as a parent.
constexpr uint32_t kNoParentCID = 0xffffffffu;
// One set of open flags serves all the disks that are opened here by path, both those whose info
// is only read and those that are changed through DiskLib_SetInfo or the database calls.
constexpr uint32_t kInfoOpen = 0x100001u;

// Requires at least one link as well as a chain, because callers go on to dereference
// chain->links->link without another test. It can only detect null pointers, so a handle that
// DiskLib_Attach has consumed must not be passed in.
bool Valid(DiskHandle h)
{
   return h != nullptr && h->chain != nullptr && h->chain->links != nullptr;
}

// Shared between a blocking DiskLibCombine and its completion. The waiting loop watches done, and
// err is the combine's result only after done has become true; until then it holds
// DISKLIBERR_ASYNC.
struct SyncCombine {
   bool done = false;
   DiskLibError err = DISKLIBERR_ASYNC;
   void (*userDone)(void *, DiskLibError) = nullptr;
   void *userData = nullptr;
};

void SyncCombineDone(void *data, DiskLibError err)
{
   SyncCombine *s = static_cast<SyncCombine *>(data);
   s->done = true;
   s->err = err;
   if (s->userDone != nullptr) {
      s->userDone(s->userData, err);
   }
}

/* A chunked combine ends on a completion: the tracking file is carried to
 * the destination before the caller hears of the end. */
struct ChunkedCombine {
   DiskHandle handle;
   DiskLibBlockTrackCombine ctk;
   void (*userDone)(void *, DiskLibError);
   void *userData;
};

// Completion of a chunked combine. DiskLibBlockTrackAfterCombine may replace the error, so the
// caller gets the result of both steps. The record is deleted here, which makes this the owner
// once the chain has accepted the combine; it must run once only.
void ChunkedCombineDone(void *data, DiskLibError err)
{
   ChunkedCombine *c = static_cast<ChunkedCombine *>(data);
   err = DiskLibBlockTrackAfterCombine(c->handle, &c->ctk, err);
   if (c->userDone != nullptr) {
      c->userDone(c->userData, err);
   }
   delete c;
}

// Fills the chunk callback slot of a blocking combine, which is started with its last argument
// false and so has no chunks to hand out. Being called at all means the chain took the wrong mode,
// hence the panic.
void NoChunks(void *)
{
   Panic_Fatal("NOT_REACHED %s:%d\n", "lib/disklib/handle/diskLibChainModify", 274);
}

// Tells whether a combine into a disk of this type can make its file grow. The flat types and the
// custom type answer no at once; other values are left to DiskLib_IsSparseCreateType.
bool Grained(uint32_t createType)
{
   switch (createType) {
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
   case DISKLIB_CREATETYPE_2GB_FLAT:
   case DISKLIB_CREATETYPE_CUSTOM:
      return false;
   default:
      return DiskLib_IsSparseCreateType((DiskLibCreateType)createType);
   }
}

/* The first old prefix that begins name, replaced by its new one. */
bool MapPrefix(char **name, const char *const *oldPrefixes, const char *const *newPrefixes,
               uint32_t count, const char *path)
{
   // A disk may lack this name altogether; null counts as unchanged, so callers can pass optional
   // fields directly.
   if (*name == nullptr) {
      return false;
   }
   for (uint32_t i = 0; i < count; i++) {
      size_t n = strlen(oldPrefixes[i]);
      // Compares bytes, not path components, and the first match wins, so the order of the
      // prefixes matters. With old prefixes "/vol/a" then "/vol/ab", the name "/vol/ab/x" matches
      // the first and becomes its new prefix plus "b/x"; the longer prefix has to come first. An
      // empty old prefix is skipped, since it would match every name.
      if (n > 0 && strncmp(*name, oldPrefixes[i], n) == 0) {
         std::string mapped = std::string(newPrefixes[i]) + (*name + n);
         MODLOG(DISKLIB_LOG_DEBUG1, "%s: %s --> %s\n", "DiskLibApplyMapPathPrefix", *name,
                mapped.c_str());
         (void)path;
         // The old string is released with free, so *name must come from malloc or strdup. The
         // mapped text was built beforehand because it reads the tail of the old string.
         free(*name);
         *name = Util_SafeStrdup(mapped.c_str());
         return true;
      }
   }
   return false;
}


/* A link's "nativeDeltaBytes", 0 when absent or unreadable. */
uint64_t OwnDeltaBytes(DiskHandle h)
{
   DiskLink *l = h->chain->links->link;
   char *v = nullptr;
   uint64_t bytes = 0;
   if (DISKLIB_SUCCEEDED(l->interface->DDBGet(l, "nativeDeltaBytes", &v)) && v != nullptr) {
      // Text without a leading number gives 0, and a number too large for 64 bits gives the
      // largest value, as strtoull defines it.
      bytes = strtoull(v, nullptr, 10);
   }
   free(v);
   return bytes;
}

// An info that cannot be read gives the same empty string as a disk without a native parent, so a
// walk over native parents ends there without an error. The text is copied because the info is
// freed before returning.
std::string NativeHint(DiskHandle h)
{
   DiskLibInfo *info = nullptr;
   std::string hint;
   if (DISKLIB_SUCCEEDED(DiskLib_GetInfo(h, &info)) && info->nativeParentHint != nullptr) {
      hint = info->nativeParentHint;
   }
   DiskLib_FreeInfo(info);
   return hint;
}

// Purely textual, with no file access: "/v/d" gives "/v", "/d" gives "/", and "d" gives ".".
std::string DirOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

/* The digest disk a disk names, as a path; empty when it names none. */
std::string DigestPathOf(const std::string &diskPath, const char *digestName)
{
   if (digestName == nullptr || digestName[0] == '\0') {
      return "";
   }
   // A relative digest name is taken from the directory of the disk that names it, not from the
   // working directory: disk "/v/d" with digest "e" gives "/v/e".
   return digestName[0] == '/' ? std::string(digestName) : DirOf(diskPath) + "/" + digestName;
}

/* The child's digest follows its disk to the new parent: it names the
 * digest of newParentPath, and takes that digest's CID when the disk took
 * its parent's. */
DiskLibError ReparentDigest(const char *childPath, const char *digestName,
                            const char *newParentPath, KeySafeUserRing *crypto, bool native,
                            bool takeCID)
{
   std::string digestPath = DigestPathOf(childPath, digestName);
   DiskHandle digest = nullptr;
   DiskLibInfo *info = nullptr;
   // Digests are opened without a key ring here, unlike the disks they belong to, which get the
   // caller's.
   DiskLibError err = DiskLib_Open(digestPath.c_str(), kInfoOpen, nullptr, &digest);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_GetInfo(digest, &info);
   }
   // In native mode a hint that is not empty is enough, whereas an ordinary parent must also have
   // a real content ID. A digest with no parent is refused instead of being given one.
   bool hasParent = DISKLIB_SUCCEEDED(err) &&
                    (native ? info->nativeParentHint != nullptr && info->nativeParentHint[0]
                            : info->parentFileNameHint != nullptr &&
                                 info->parentFileNameHint[0] != '\0' &&
                                 info->parentContentId != kNoParentCID);
   if (DISKLIB_SUCCEEDED(err) && !hasParent) {
      err = DISKLIBERR_INVAL;
      MODLOG(DISKLIB_LOG_ERROR, "Cannot reparent digest for '%s' - no parent detected: %s (%d).\n",
             childPath, DiskLib_Err2String(err), (int)err);
   }
   char *parentDigest = DiskLibSuffixExtentName(newParentPath, "digest");
   char *relative = nullptr;
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibGetRelativeFilePath(digestPath.c_str(), parentDigest, &relative);
   }
   if (DISKLIB_SUCCEEDED(err) && takeCID) {
      DiskHandle parent = nullptr;
      DiskLibInfo *pi = nullptr;
      std::string parentDigestPath;
      // Opens the new parent disk only to learn which digest it names. If that fails or it names
      // none, parentDigestPath stays empty and the digest keeps the parent content ID it had; this
      // is not treated as an error.
      if (DISKLIB_SUCCEEDED(DiskLib_Open(newParentPath, kInfoOpen, crypto, &parent)) &&
          DISKLIB_SUCCEEDED(DiskLib_GetInfo(parent, &pi))) {
         parentDigestPath = DigestPathOf(newParentPath, pi->digestFilename);
      }
      DiskLib_FreeInfo(pi);
      pi = nullptr;
      // Closed and cleared before reuse, as the same variable next holds the parent's digest.
      // Without the reset, a failed second open could lead to a second close of the disk.
      if (parent != nullptr) {
         DiskLib_Close(parent);
         parent = nullptr;
      }
      if (!parentDigestPath.empty()) {
         err = DiskLib_Open(parentDigestPath.c_str(), kInfoOpen, nullptr, &parent);
         if (DISKLIB_SUCCEEDED(err)) {
            err = DiskLib_GetInfo(parent, &pi);
         }
         if (DISKLIB_SUCCEEDED(err)) {
            (native ? info->nativeParentContentId : info->parentContentId) = pi->contentId;
         }
         DiskLib_FreeInfo(pi);
         if (parent != nullptr) {
            DiskLib_Close(parent);
         }
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // The info takes over the new hint string, and relative is nulled so that the free further
      // down does not release it a second time. Hint and content ID are then stored by one
      // DiskLib_SetInfo call.
      char **hint = native ? &info->nativeParentHint : &info->parentFileNameHint;
      free(*hint);
      *hint = relative;
      relative = nullptr;
      MODLOG(DISKLIB_LOG_INFO, "%s: reparent digest to hint '%s'.\n", "DiskLibReparentInt",
             *hint);
      err = DiskLib_SetInfo(digest, info);
   }
   free(relative);
   free(parentDigest);
   DiskLib_FreeInfo(info);
   if (digest != nullptr) {
      DiskLibError closeErr = DiskLib_Close(digest);
      // An earlier error wins over the close error, so the caller sees the first cause.
      err = DISKLIB_SUCCEEDED(err) ? closeErr : err;
   }
   return err;
}

}  // namespace

extern "C" {

// A check that changes neither chain and consumes no handle. It does not compare digests, so
// DiskLib_Attach can still refuse a pair accepted here when just one of them has a digest.
DiskLibError DiskLib_IsAttachPossible(DiskHandle parent, DiskHandle child)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (!Valid(parent) || !Valid(child)) {
      return DISKLIBERR_INVAL;
   }
   return DiskChainIsAttachPossible(parent->chain, child->chain);
}

// Puts the child's chain on top of the parent's. Once the library is initialized, the parent
// handle is used up whatever the result: failures close it and success frees it with its chain
// record. The child stays open and stays the caller's. Only DISKLIBERR_NOINIT leaves the parent as
// it was.
DiskLibError DiskLib_Attach(DiskHandle parent, DiskHandle child)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (!Valid(parent) || !Valid(child)) {
      MODLOG(DISKLIB_LOG_ERROR, "Failed to attach %p to %p: %s.\n", (void *)child,
             (void *)parent, "One of the handles passed in is invalid");
      if (Valid(parent)) {
         DiskLib_Close(parent);
      }
      return DISKLIBERR_INVAL;
   }
   // Both sides need a digest or neither may have one, because a digest chain has to match its
   // data chain link for link; combine later uses the same link offsets for both.
   if ((parent->digestHandle == nullptr) != (child->digestHandle == nullptr)) {
      MODLOG(DISKLIB_LOG_ERROR, "%s: digest disks absent on one of the chain.\n",
             "DiskLibAttachInt");
      DiskLib_Close(parent);
      return DISKLIBERR_INVAL;
   }
   if (parent->digestHandle != nullptr) {
      // Digests are joined while the data chains are still separate, so a failure here ends the
      // attach before the parent's tracking, pools or sidecars have been touched.
      DiskLibError err = DiskLibDigestAttach(parent, child);
      if (DISKLIB_FAILED(err)) {
         DiskLib_Close(parent);
         return err;
      }
   }
   // Everything tied to the parent's handle is taken down before the chains are joined, since a
   // successful attach frees that handle. Doing any of this afterwards would read freed memory.
   DiskLibBlockTrackShutdown(parent, DISKLIB_BLOCKTRACK_SHUTDOWN_SUSPEND);
   DiskLibHandleIOContextPoolPurge(parent);
   DiskLibHandleIOContextPoolPurge(child);
   DiskLibHandleListRemove(parent);
   /* The parent's handle goes with the attach; its sidecars stay the
    * child's business. */
   DiskLibSidecarExit(parent);
   DiskLibVDFMShutdown(parent);
   DiskLibError err = DiskChainAttach(parent->chain, child->chain);
   // The child's pool was purged above and the child remains in use on both outcomes, so it is set
   // up again before the result is looked at.
   DiskLibHandleIOContextPoolInit(child, (uint32_t)DiskLibIOContextSize());
   if (DISKLIB_FAILED(err)) {
      MODLOG(DISKLIB_LOG_ERROR, "Failed to attach %p to %p: %s.\n", (void *)child,
             (void *)parent, "Chain->attach failed");
      // Undoes the earlier removal, so that the handle is back on the list when DiskLib_Close runs
      // on it.
      DiskLibHandleListAdd(parent);
      DiskLibError closeErr = DiskLib_Close(parent);
      if (DISKLIB_FAILED(closeErr)) {
         MODLOG(DISKLIB_LOG_ERROR, "%s: failed to close parent: %s (%d)\n", "DiskLib_Attach",
                DiskLib_Err2String(closeErr), (int)closeErr);
      }
      return err;
   }
   /* The parent's handle lived in its chain record, which the attach freed. */
   return DISKLIBERR_SUCCESS;
}

/* Every link's pending tables out and its files synced: what the combine
 * wrote is on the disk. */
static void SyncLinks(DiskHandle h)
{
   for (DiskChainNode *n = h->chain->links; n != nullptr; n = n->next) {
      // The order matters: pending tables are sent out, then waited for, and only then are the
      // files synced. A sync issued before the wait could miss writes still under way.
      DiskLinkFlush(n->link);
      DiskLinkWait(n->link);
      DiskLinkSyncData(n->link);
   }
}

// Combines numLinks links from linkOffset. With a chunkFunc it starts a chunked combine and
// returns DISKLIBERR_ASYNC; the result arrives through doneFunc. Without one it blocks until the
// combine has ended, calls doneFunc if given, and returns the result. Disks with a digest combine
// that first, by a blocking call to this same function on the digest handle, and cannot be used
// with both callbacks set.
DiskLibError DiskLibCombine(DiskHandle h, uint32_t linkOffset, uint32_t numLinks,
                            DiskLibProgressFunc progress, void *progressData,
                            void (*doneFunc)(void *, DiskLibError), void *doneData,
                            void (*chunkFunc)(void *), void *chunkData)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (!Valid(h)) {
      err = DISKLIBERR_INVAL;
   } else if (h->digestHandle != nullptr && doneFunc != nullptr && chunkFunc != nullptr) {
      MODLOG(DISKLIB_LOG_ERROR, "%s: async mode is not supported with digest disks.\n",
             "DiskLibCombine");
      err = DISKLIBERR_NOTSUPPORTED;
   }
   /* The digest chain is combined first: a digest combined ahead of its
    * data reads the same from the top as before, so a combine stopped in
    * between leaves both halves agreeing at the top, and running it again
    * completes both. */
   bool digestCombined = false;
   // Stays null for a disk without a digest and is handed to DiskLibDigestEndCombineMark on each
   // way out once the library check has passed, so that call has to cope with null. Only a
   // blocking combine that fully succeeds passes true with it.
   void *staleMark = nullptr;
   if (DISKLIB_SUCCEEDED(err) && h->digestHandle != nullptr) {
      DiskHandle digest = DiskLib_GetDigestHandle(h);
      if (digest == nullptr) {
         err = DISKLIBERR_INVAL;
      } else if (DISKLIB_FAILED(err = DiskLibDigestMarkCombine(h, linkOffset, numLinks,
                                                               &staleMark))) {
         /* Nothing written yet: the combine does not start. */
      } else {
         // The header is held just for the nested digest combine and released on success and
         // failure alike, before err is examined.
         DiskLibDigestHoldHeader(h);
         err = DiskLibCombine(digest, linkOffset, numLinks, progress, progressData, nullptr,
                              nullptr, nullptr, nullptr);
         DiskLibDigestReleaseHeader(h);
      }
      if (DISKLIB_FAILED(err)) {
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR), " %s: combine failed : %s (%d).\n",
                   "DiskLibCombine", DiskLib_Err2String(err), (int)err);
      }
      digestCombined = DISKLIB_SUCCEEDED(err);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // Checked after the digest has been combined, so a refusal here still has to pass through
      // the invalidation of the digest hashes near the end.
      err = DiskLib_IsCombinePossible(h, linkOffset, numLinks, progress, progressData);
   }
   if (DISKLIB_SUCCEEDED(err) && chunkFunc != nullptr) {
      // This record outlives the call, as the combine goes on after the return. Until the chain
      // accepts the combine it belongs to this function; from then on it belongs to
      // ChunkedCombineDone, which may already have deleted it when Combine returns, so the success
      // path does not touch it.
      ChunkedCombine *c = new ChunkedCombine{h, {}, doneFunc, doneData};
      err = DiskLibBlockTrackBeforeCombine(h, linkOffset, numLinks, &c->ctk);
      if (DISKLIB_SUCCEEDED(err)) {
         err = h->chain->ops->Combine(h->chain, linkOffset, numLinks, nullptr, progress,
                                      progressData, ChunkedCombineDone, c, chunkFunc, chunkData,
                                      true);
      }
      if (DISKLIB_SUCCEEDED(err)) {
         /* A combine that ends later keeps its chunks marked stale. */
         DiskLibDigestEndCombineMark(h, staleMark, false);
         return DISKLIBERR_ASYNC;
      }
      // The combine did not start, so no completion will arrive. The tracking step is closed with
      // the error and the record is deleted here.
      DiskLibBlockTrackAfterCombine(h, &c->ctk, err);
      delete c;
   } else if (DISKLIB_SUCCEEDED(err)) {
      // Hints set for the duration of a blocking combine; both ways out of this branch put the
      // hint back to 0.
      h->chain->ops->SetPerformanceHint(h->chain, 1);
      h->chain->ops->SetPerformanceHint(h->chain, 3);
      SyncCombine *sync = new SyncCombine{};
      DiskLibBlockTrackCombine ctk = {};
      err = DiskLibBlockTrackBeforeCombine(h, linkOffset, numLinks, &ctk);
      if (DISKLIB_SUCCEEDED(err)) {
         err = h->chain->ops->Combine(h->chain, linkOffset, numLinks, nullptr, progress,
                                      progressData, SyncCombineDone, sync, NoChunks, nullptr,
                                      false);
      }
      if (DISKLIB_SUCCEEDED(err)) {
         // Draining the chain is what lets the completion run and set done. The sync record must
         // not be freed before this loop ends, because SyncCombineDone writes to it.
         while (!sync->done) {
            DiskChainDrain(h->chain);
         }
         // The final result combines two things: the completion's error goes in, and what the
         // tracking step makes of it comes out. The digest and stale mark handling below depends
         // on that final value.
         err = DiskLibBlockTrackAfterCombine(h, &ctk, sync->err);
         if (DISKLIB_FAILED(err) && digestCombined) {
            /* The digest holds the combined hashes; its disk does not hold
             * the combined data. */
            DiskLib_InvalidateDigestHashes(h);
         }
         /* The stale marks go once both halves are on the disk; a failed
          * half keeps them. */
         if (DISKLIB_SUCCEEDED(err) && staleMark != nullptr) {
            SyncLinks(h);
         }
         DiskLibDigestEndCombineMark(h, staleMark, DISKLIB_SUCCEEDED(err));
         if (doneFunc != nullptr) {
            doneFunc(doneData, err);
         }
         delete sync;
         h->chain->ops->SetPerformanceHint(h->chain, 0);
         if (DISKLIB_FAILED(err)) {
            MODLOG(DISKLIB_LOG_ERROR, "Failed to combine : %s (%d).\n", DiskLib_Err2String(err),
                   (int)err);
         }
         return err;
      }
      // Reached when tracking or the chain refused to start. Nothing is pending, so sync can be
      // deleted without waiting.
      DiskLibBlockTrackAfterCombine(h, &ctk, err);
      delete sync;
      h->chain->ops->SetPerformanceHint(h->chain, 0);
   }
   // The digest was combined but its disk was not, so its hashes describe data the disk does not
   // hold in that form and must not be used.
   if (digestCombined) {
      DiskLib_InvalidateDigestHashes(h);
   }
   DiskLibDigestEndCombineMark(h, staleMark, false);
   MODLOG(DISKLIB_LOG_ERROR, "Failed to combine : %s (%d).\n", DiskLib_Err2String(err),
          (int)err);
   // With a doneFunc, failures found before the combine starts are reported through it, and the
   // return value is DISKLIBERR_ASYNC rather than the error. A caller must therefore take the
   // result from the callback and must not also handle a returned error. Only the missing
   // initialization skips the callback.
   if (doneFunc != nullptr) {
      doneFunc(doneData, err);
      return DISKLIBERR_ASYNC;
   }
   return err;
}

// The plain blocking form: with no callbacks given, the returned error is the outcome of the whole
// combine, digest included.
DiskLibError DiskLib_Combine(DiskHandle h, uint32_t linkOffset, uint32_t numLinks,
                             DiskLibProgressFunc progress, void *progressData)
{
   return DiskLibCombine(h, linkOffset, numLinks, progress, progressData, nullptr, nullptr,
                         nullptr, nullptr);
}

// Meant for a combine started with a chunkFunc. The handle has to stay open until that combine
// completes, because its record keeps the handle for the tracking step.
DiskLibError DiskLib_CombineNextChunk(DiskHandle h)
{
   if (!Valid(h)) {
      return DISKLIBERR_INVAL;
   }
   return h->chain->ops->CombineNextChunk(h->chain);
}

DiskLibError DiskLib_CombineCancel(DiskHandle h)
{
   if (!Valid(h)) {
      return DISKLIBERR_INVAL;
   }
   return h->chain->ops->CombineCancel(h->chain);
}

namespace {

// Works out by how many bytes the destination may grow, for one chain without regard to its
// digest. The precise way counts chunks that the sources have and the destination lacks; the other
// way bounds the growth by file sizes and capacity. A range of one link, or a destination that
// does not grow, needs 0 bytes.
DiskLibError SpaceNeededForCombineInt(DiskHandle h, uint32_t linkOffset, uint32_t numLinks,
                                      bool precise, DiskLibProgressFunc progress,
                                      void *progressData, uint64_t *bytes)
{
   static const char fn[] = "DiskLib_SpaceNeededForCombine";
   if (bytes == nullptr || !Valid(h)) {
      return DISKLIBERR_INVAL;
   }
   DiskChain *c = h->chain;
   uint32_t length = DiskChainLength(c);
   // Zero means "all links from linkOffset on": with 5 links and offset 2 it becomes 3. An offset
   // at or past the end leaves 0 and is refused by the next test.
   if (numLinks == 0) {
      numLinks = length > linkOffset ? length - linkOffset : 0;
   }
   if (numLinks == 0 || linkOffset + numLinks > length) {
      MODLOG(DISKLIB_LOG_ERROR, "bogus numLinks, linkOffset or their sum:%d %d, chainLen = %d\n",
             (int)numLinks, (int)linkOffset, (int)length);
      return DISKLIBERR_INVAL;
   }
   *bytes = 0;
   // The last link of the range receives the data: offset 2 with 3 links makes link 4 the
   // destination and links 2 and 3 the sources. Both ways of counting below split the range like
   // this.
   DiskChainNode *destination = DiskChainNodeAt(c, linkOffset + numLinks - 1);
   LinkInfo *di = nullptr;
   DiskLibError err = DiskLinkGetInfo(destination->link, &di);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   bool grained = Grained(di->createType);
   DiskLinkFreeInfo(di);
   if (!grained || numLinks == 1) {
      return DISKLIBERR_SUCCESS;
   }
   // A handle opened with DISKLIB_OPEN_NOIO falls through to the estimate by size, even when a
   // precise answer was asked for.
   if (precise && !(h->openFlags & DISKLIB_OPEN_NOIO)) {
      uint64_t chunk = 0;
      err = DiskLib_GetSectorChunkSize(h, linkOffset, numLinks, &chunk);
      if (DISKLIB_FAILED(err) || chunk == 0) {
         return DISKLIB_FAILED(err) ? err : (DiskLibError)DISKLIBERR_INVAL;
      }
      // The margin is set in sectors and turned into bytes. It is added once to the precise result
      // and not at all to the estimate by size.
      uint64_t reserve = DiskLib_GetOptions()->createSpaceSafetyMargin * 512;
      DiskLibNotify(0x800020);
      // The capacity is scanned in windows of 2^25 chunks to bound memory: one bit per chunk makes
      // each bit vector at most 4 MiB. With chunks of 128 sectors, a window spans 2^32 sectors, or
      // 2 TiB.
      uint64_t window = chunk << 25;
      uint64_t total = 0;
      for (uint64_t at = 0; at < c->capacity && DISKLIB_SUCCEEDED(err); at += window) {
         uint64_t len = std::min(window, c->capacity - at);
         // Rounds up so that a partial chunk at the end of the disk gets its own bit: 1000 sectors
         // in chunks of 128 need 8 bits, not 7.
         uint64_t bitsNeeded = (len + chunk - 1) / chunk;
         BitVector *src = BitVector_Alloc(bitsNeeded);
         BitVector *dst = BitVector_Alloc(bitsNeeded);
         if (src == nullptr || dst == nullptr) {
            err = DISKLIBERR_INVAL;
         }
         if (DISKLIB_SUCCEEDED(err)) {
            err = DiskChainGetAllocatedSectorChunks(c, linkOffset, numLinks - 1, chunk, at, len,
                                                    src);
         }
         if (DISKLIB_SUCCEEDED(err)) {
            err = DiskChainGetAllocatedSectorChunks(c, linkOffset + numLinks - 1, 1, chunk, at,
                                                    len, dst);
         }
         if (DISKLIB_FAILED(err)) {
            MODLOG(DISKLIB_LOG_ERROR, "%s: Failed to get allocated chunks for source disk(s).\n",
                   fn);
         } else {
            for (uint64_t i = 0; i < bitsNeeded; i++) {
               // Adds 1 for a chunk found in some source but not in the destination. Chunks the
               // destination already has are overwritten in place and cost nothing, and a chunk
               // present in several sources counts once.
               total += BitVector_Test(src, i) && !BitVector_Test(dst, i);
            }
         }
         BitVector_Free(src);
         BitVector_Free(dst);
         // Called after each window with the same figures, so it serves as a chance to cancel
         // rather than as a measure of progress. A false return ends the scan and leaves *bytes at
         // 0.
         if (DISKLIB_SUCCEEDED(err) && progress != nullptr && !progress(progressData, 0, 100)) {
            MODLOG(DISKLIB_LOG_INFO, ":%s: Cancelling space needed for combine calculation\n",
                   fn);
            err = DISKLIBERR_CANCELLED;
         }
      }
      // Balances the notification sent before the scan. The loop records errors in err instead of
      // returning, so that this line is reached on failure and cancel too.
      DiskLibNotify(-(int64_t)0x800020);
      if (DISKLIB_SUCCEEDED(err)) {
         *bytes = total * chunk * 512 + reserve;
      }
      return err;
   }
   DiskLinkSize s = {}, d = {};
   err = DiskChainGetSize(c, linkOffset, numLinks - 1, 0, &s);
   if (DISKLIB_FAILED(err)) {
      MODLOG(DISKLIB_LOG_ERROR, "%s: Failed to get the size of disks to be combined, %s.\n", fn,
             DiskLib_Err2String(err));
      return err;
   }
   err = DiskChainGetSize(c, linkOffset + numLinks - 1, 1, 0, &d);
   if (DISKLIB_FAILED(err)) {
      MODLOG(DISKLIB_LOG_ERROR, "%s: Failed to get the size of the destination disk, %s.\n", fn,
             DiskLib_Err2String(err));
      return err;
   }
   // The destination can gain no more than its unused capacity and no more than the sources hold.
   // For a capacity of 2048 sectors (1048576 bytes), a destination of 786432 and sources of
   // 524288, the result is min(262144, 524288) = 262144. A destination file larger than the
   // capacity gives a room of 0, since the unsigned subtraction would otherwise wrap.
   uint64_t whole = c->capacity * 512;
   uint64_t room = d.count[1] > whole ? 0 : whole - d.count[1];
   *bytes = std::min(room, s.count[1]);
   return DISKLIBERR_SUCCESS;
}

}  // namespace

// Adds the needs of the disk and of its digest, using the same link range for both chains. A
// failure on the digest side is only logged and counts as 0 bytes, so the sum can then be too low;
// a failure on the disk itself is returned.
DiskLibError DiskLib_SpaceNeededForCombine(DiskHandle h, uint32_t linkOffset,
                                           uint32_t numLinks, bool precise,
                                           DiskLibProgressFunc progress, void *progressData,
                                           uint64_t *bytes)
{
   static const char fn[] = "DiskLib_SpaceNeededForCombine";
   if (bytes == nullptr || !Valid(h)) {
      return DISKLIBERR_INVAL;
   }
   uint64_t digestBytes = 0;
   if (h->digestHandle != nullptr) {
      DiskHandle digest = DiskLib_GetDigestHandle(h);
      if (digest == nullptr) {
         MODLOG(DISKLIB_LOG_ERROR, "%s: invalid digest handle.\n", fn);
         return DISKLIBERR_INVAL;
      }
      DiskLibError err = SpaceNeededForCombineInt(digest, linkOffset, numLinks, precise,
                                                  progress, progressData, &digestBytes);
      if (DISKLIB_FAILED(err)) {
         MODLOG(DISKLIB_LOG_WARNING,
                "%s: failed to get space for digest combine operation: %s (%d).\n", fn,
                DiskLib_Err2String(err), (int)err);
         digestBytes = 0;
      }
   }
   DiskLibError err =
      SpaceNeededForCombineInt(h, linkOffset, numLinks, precise, progress, progressData, bytes);
   if (DISKLIB_FAILED(err)) {
      MODLOG(DISKLIB_LOG_ERROR, "%s: failed to get space for combine operation: %s (%d).\n", fn,
             DiskLib_Err2String(err), (int)err);
      return err;
   }
   *bytes += digestBytes;
   return DISKLIBERR_SUCCESS;
}

// Makes the child name newParentPath as its parent, by a path relative to the child. The native
// parent is rewritten if the caller allows it and the child has one; otherwise the ordinary parent
// is. A child with neither is refused. The digest follows afterwards, and the child stays open
// until the end because the delta bytes are written through it last.
DiskLibError DiskLibReparentInt(const char *childPath, const char *newParentPath,
                                KeySafeUserRing *crypto, bool estimateDeltaBytes, bool,
                                bool useNativeParent, bool updateParentCID)
{
   if (childPath == nullptr || newParentPath == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskHandle child = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_Open(childPath, kInfoOpen, crypto, &child);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_GetInfo(child, &info);
   }
   if (DISKLIB_FAILED(err)) {
      MODLOG(DISKLIB_LOG_ERROR, "Failed to reparent '%s' : %s (%d).\n", childPath,
             DiskLib_Err2String(err), (int)err);
      if (child != nullptr) {
         DiskLib_Close(child);
      }
      return err;
   }
   // Needs a hint and a real content ID together. Should any part be missing, the ordinary parent
   // is tried in its place, so useNativeParent is a preference and not a demand.
   bool native = useNativeParent && info->nativeParentHint != nullptr &&
                 info->nativeParentHint[0] != '\0' &&
                 info->nativeParentContentId != kNoParentCID;
   bool plain = !native && info->parentFileNameHint != nullptr &&
                info->parentFileNameHint[0] != '\0' && info->parentContentId != kNoParentCID;
   DiskHandle parent = nullptr;
   bool haveEstimate = false;
   uint64_t estimate = ~0ull;
   // Has to run before the child is changed: the estimate walks from the child along its present
   // native hints up to the new parent, and those hints are about to be replaced. It is skipped if
   // the present parent's file is gone, as the walk could not get past it.
   if (native && estimateDeltaBytes) {
      char *current = nullptr;
      if (DISKLIB_SUCCEEDED(DiskLib_GetParentFullPath(childPath, info->nativeParentHint,
                                                      &current)) &&
          File_Exists(current)) {
         DiskLibError estErr = DiskLibGetEstimateDeltaBytes(child, newParentPath, crypto,
                                                            &estimate);
         if (DISKLIB_FAILED(estErr)) {
            MODLOG(DISKLIB_LOG_WARNING, "%s: Failed to estimate delta bytes '%s': %s (%d)\n",
                   "DiskLibReparentInt", childPath, DiskLib_Err2String(estErr), (int)estErr);
            estimate = ~0ull;
         }
         // Set even if the estimate failed. The all-ones value is then stored, so that the old
         // figure, which belonged to the old parent, does not remain.
         haveEstimate = true;
      }
      free(current);
   }
   if (!native && !plain) {
      err = DISKLIBERR_INVAL;
      MODLOG(DISKLIB_LOG_ERROR, "Cannot reparent '%s' - no parent detected: %s (%d).\n",
             childPath, DiskLib_Err2String(err), (int)err);
   } else {
      char *relative = nullptr;
      err = DiskLibGetRelativeFilePath(childPath, newParentPath, &relative);
      // A native child takes over the new parent's content ID in any case, an ordinary one only on
      // request. Without the request the new parent is not opened here and the child keeps the
      // parent content ID it had recorded.
      if (DISKLIB_SUCCEEDED(err) && (native || updateParentCID)) {
         err = DiskLib_Open(newParentPath, kInfoOpen, crypto, &parent);
         DiskLibInfo *pi = nullptr;
         if (DISKLIB_SUCCEEDED(err)) {
            err = DiskLib_GetInfo(parent, &pi);
         }
         if (DISKLIB_SUCCEEDED(err)) {
            (native ? info->nativeParentContentId : info->parentContentId) = pi->contentId;
         } else if (native) {
            MODLOG(DISKLIB_LOG_ERROR, "Failed to open native parent '%s' : %s (%d).\n",
                   newParentPath, DiskLib_Err2String(err), (int)err);
         }
         DiskLib_FreeInfo(pi);
      }
      if (DISKLIB_SUCCEEDED(err)) {
         // Ownership of the relative path moves into info, and the pointer is nulled to keep the
         // free below harmless. The content ID set above is stored together with the hint.
         char **hint = native ? &info->nativeParentHint : &info->parentFileNameHint;
         free(*hint);
         *hint = relative;
         relative = nullptr;
         err = DiskLib_SetInfo(child, info);
      }
      free(relative);
      // By now the child's own info has been written, so an error from the digest step is returned
      // while the disk already names its new parent.
      if (DISKLIB_SUCCEEDED(err) && info->digestFilename != nullptr &&
          info->digestFilename[0] != '\0') {
         err = ReparentDigest(childPath, info->digestFilename, newParentPath, crypto, native,
                              native || updateParentCID);
      }
      if (DISKLIB_SUCCEEDED(err) && haveEstimate) {
         /* The estimate never fails the reparent. */
         DiskLibError setErr = DiskLibSetDeltaBytes(child, estimate, true);
         if (DISKLIB_FAILED(setErr)) {
            MODLOG(DISKLIB_LOG_WARNING, "%s: Failed to set delta bytes %lu for '%s': %s (%d)\n",
                   "DiskLibReparentInt", (unsigned long)estimate, childPath,
                   DiskLib_Err2String(setErr), (int)setErr);
         }
      }
   }
   if (parent != nullptr) {
      DiskLibError closeErr = DiskLib_Close(parent);
      if (DISKLIB_FAILED(closeErr)) {
         MODLOG(DISKLIB_LOG_ERROR, "%s: failed to close parent '%s': %s (%d)\n",
                "DiskLibReparentInt", newParentPath, DiskLib_Err2String(closeErr),
                (int)closeErr);
         // A close error is reported only if nothing failed before it, here and for the child
         // below.
         if (DISKLIB_SUCCEEDED(err)) {
            err = closeErr;
         }
      }
   }
   DiskLib_FreeInfo(info);
   DiskLibError closeErr = DiskLib_Close(child);
   if (DISKLIB_FAILED(closeErr)) {
      MODLOG(DISKLIB_LOG_ERROR, "%s: failed to close '%s': %s (%d)\n", "DiskLibReparentInt",
             childPath, DiskLib_Err2String(closeErr), (int)closeErr);
      if (DISKLIB_SUCCEEDED(err)) {
         err = closeErr;
      }
   }
   if (DISKLIB_FAILED(err)) {
      MODLOG(DISKLIB_LOG_ERROR, "Failed to reparent '%s'\n", childPath);
   }
   return err;
}

// Prefers the native parent and brings the stored delta bytes up to date, which is what sets it
// apart from DiskLib_Reparent. An ordinary child keeps its recorded parent content ID in both.
DiskLibError DiskLib_ReparentChild(const char *childPath, const char *newParentPath,
                                   KeySafeUserRing *crypto, bool setObjectParent)
{
   return DiskLibReparentInt(childPath, newParentPath, crypto, true, setObjectParent, true,
                             false);
}

DiskLibError DiskLib_Reparent(const char *childPath, const char *newParentPath,
                              KeySafeUserRing *crypto)
{
   return DiskLibReparentInt(childPath, newParentPath, crypto, false, false, true, false);
}

// Replaces path prefixes in the parent hint, native parent hint and digest name of a disk and,
// with followChain, of its parents in turn. On failure *lastPath names the disk it stopped at, as
// a string the caller frees; disks handled before it keep their changes. On success *lastPath is
// null.
DiskLibError DiskLib_PathPrefixChange(const char *path, KeySafeUserRing *crypto,
                                      const char *const *oldPrefixes,
                                      const char *const *newPrefixes, uint32_t count,
                                      bool followChain, char **lastPath)
{
   if (path == nullptr || oldPrefixes == nullptr || newPrefixes == nullptr) {
      if (lastPath != nullptr) {
         *lastPath = path != nullptr ? Util_SafeStrdup(path) : nullptr;
      }
      return DISKLIBERR_INVAL;
   }
   std::string current = path;
   DiskLibError err = DISKLIBERR_SUCCESS;
   // The bound also ends a walk over hints that lead back to a disk already visited.
   for (uint32_t depth = 0; depth < DISKCHAIN_MAX_LINKS; depth++) {
      DiskHandle h = nullptr;
      DiskLibInfo *info = nullptr;
      err = DiskLib_Open(current.c_str(), kInfoOpen, crypto, &h);
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLib_GetInfo(h, &info);
      }
      std::string next;
      if (DISKLIB_SUCCEEDED(err)) {
         bool changed = MapPrefix(&info->parentFileNameHint, oldPrefixes, newPrefixes, count,
                                  current.c_str());
         // The |= form always makes the call. Written with ||, a change to the first hint would
         // leave the native one unmapped.
         changed |= MapPrefix(&info->nativeParentHint, oldPrefixes, newPrefixes, count,
                              current.c_str());
         // Mapped on a copy, because the digest name is stored by its own database write and not
         // through DiskLib_SetInfo; either write is left out if its part did not change.
         char *digest = info->digestFilename != nullptr ? Util_SafeStrdup(info->digestFilename)
                                                        : nullptr;
         bool digestChanged =
            MapPrefix(&digest, oldPrefixes, newPrefixes, count, current.c_str());
         if (changed) {
            err = DiskLib_SetInfo(h, info);
         }
         if (DISKLIB_SUCCEEDED(err) && digestChanged) {
            err = h->chain->ops->DBSet(h->chain, "digestFilename", digest, false, false);
         }
         free(digest);
         // The next disk is found through the hint after mapping, so with followChain the parents
         // must already be at their new places. Only the ordinary parent is followed, not the
         // native one. If no full path can be formed, next stays empty and the walk ends as a
         // success.
         if (info->parentFileNameHint != nullptr && info->parentFileNameHint[0] != '\0' &&
             info->parentContentId != kNoParentCID) {
            char *full = nullptr;
            if (DISKLIB_SUCCEEDED(DiskLib_GetParentFullPath(current.c_str(),
                                                            info->parentFileNameHint, &full))) {
               next = full;
            }
            free(full);
         }
      }
      DiskLib_FreeInfo(info);
      if (h != nullptr) {
         DiskLibError closeErr = DiskLib_Close(h);
         if (DISKLIB_SUCCEEDED(err)) {
            err = closeErr;
         }
      }
      if (DISKLIB_FAILED(err)) {
         MODLOG(DISKLIB_LOG_ERROR, "%s failed on file '%s': %s (%d).\n",
                "DiskLib_PathPrefixChange", current.c_str(), DiskLib_Err2String(err), (int)err);
         if (lastPath != nullptr) {
            *lastPath = Util_SafeStrdup(current.c_str());
         }
         return err;
      }
      if (!followChain || next.empty()) {
         break;
      }
      current = next;
   }
   if (lastPath != nullptr) {
      *lastPath = nullptr;
   }
   return err;
}

// Sums the delta bytes of a disk and its native parents up to, but not including, stopPath; a null
// stopPath sums the whole native chain. If the child has 100, its parent A 40 and A's parent is B,
// stopping at B gives 140. A stopPath that is never met gives DISKLIBERR_INVAL and leaves *bytes
// alone.
DiskLibError DiskLibGetEstimateDeltaBytes(DiskHandle h, const char *stopPath,
                                          KeySafeUserRing *crypto, uint64_t *bytes)
{
   static const char fn[] = "DiskLibGetEstimateDeltaBytes";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (!Valid(h) || bytes == nullptr) {
      return DISKLIBERR_INVAL;
   }
   uint64_t sum = OwnDeltaBytes(h);
   std::string previous = DiskChainGetLeafDescriptorPath(h->chain);
   std::string hint = NativeHint(h);
   /* A native chain never holds more links than a chain may: a longer
    * walk is a loop of hints. */
   for (uint32_t depth = 0; !hint.empty() && depth < DISKCHAIN_MAX_LINKS; depth++) {
      std::string parentPath = hint;
      // The hint is first tried as it stands and then resolved against the disk that recorded it.
      // That is why previous has to move up with every step: a relative hint has meaning only next
      // to its own disk.
      if (!File_Exists(hint.c_str())) {
         char *full = nullptr;
         DiskLibError err = DiskLib_GetParentFullPath(previous.c_str(), hint.c_str(), &full);
         if (DISKLIB_FAILED(err)) {
            MODLOG(DISKLIB_LOG_ERROR, "%s: Failed to get full path '%s' '%s': %s (%d)\n", fn,
                   previous.c_str(), hint.c_str(), DiskLib_Err2String(err), (int)err);
            free(full);
            return err;
         }
         parentPath = full;
         free(full);
      }
      // Tested before the parent is opened, so the stop disk's own bytes are left out and it need
      // not be openable. The files are compared, not the path strings, so two spellings of one
      // path still match.
      if (stopPath != nullptr && File_IsSameFile(parentPath.c_str(), stopPath)) {
         MODLOG(DISKLIB_LOG_INFO, "%s: Estimate of delta bytes %lu\n", fn, (unsigned long)sum);
         *bytes = sum;
         return DISKLIBERR_SUCCESS;
      }
      DiskHandle parent = nullptr;
      DiskLibError err = DiskLib_Open(parentPath.c_str(), kInfoOpen, crypto, &parent);
      if (DISKLIB_FAILED(err)) {
         MODLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s (%d)\n", fn, parentPath.c_str(),
                DiskLib_Err2String(err), (int)err);
         return err;
      }
      sum += OwnDeltaBytes(parent);
      // Read while the parent is open; the string is a copy and outlives the close that follows.
      hint = NativeHint(parent);
      err = DiskLib_Close(parent);
      if (DISKLIB_FAILED(err)) {
         MODLOG(DISKLIB_LOG_ERROR, "%s: Failed to close '%s': %s (%d)\n", fn, parentPath.c_str(),
                DiskLib_Err2String(err), (int)err);
         return err;
      }
      previous = parentPath;
   }
   if (stopPath != nullptr) {
      MODLOG(DISKLIB_LOG_ERROR, "%s: Cannot find '%s' in disk chain\n", fn, stopPath);
      return DISKLIBERR_INVAL;
   }
   MODLOG(DISKLIB_LOG_INFO, "%s: Estimate of delta bytes %lu\n", fn, (unsigned long)sum);
   *bytes = sum;
   return DISKLIBERR_SUCCESS;
}

// Turns a native child into a disk without a native parent by removing the stored content ID and
// hint, first on the disk and then on its digest. With updateDeltaBytes the disk takes over the
// delta bytes of the native chain it leaves.
DiskLibError DiskLib_RemoveNativeParent(const char *path, KeySafeUserRing *crypto,
                                        bool updateDeltaBytes)
{
   static const char fn[] = "DiskLib_RemoveNativeParent";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (path == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskHandle h = nullptr;
   DiskLibError err = DiskLib_Open(path, kInfoOpen, crypto, &h);
   if (DISKLIB_FAILED(err)) {
      MODLOG(DISKLIB_LOG_ERROR, "%s: failed to open '%s': %s (%d)\n", fn, path,
             DiskLib_Err2String(err), (int)err);
      return err;
   }
   // Taken before the entries are removed, since the walk needs the hint to find the parents. A
   // failed walk does not stop the removal; the all-ones value is stored instead.
   uint64_t estimate = ~0ull;
   if (updateDeltaBytes &&
       DISKLIB_FAILED(DiskLibGetEstimateDeltaBytes(h, nullptr, crypto, &estimate))) {
      estimate = ~0ull;
   }
   DiskLibInfo *info = nullptr;
   err = DiskLib_GetInfo(h, &info);
   if (DISKLIB_SUCCEEDED(err) &&
       (info->nativeParentHint == nullptr || info->nativeParentHint[0] == '\0' ||
        info->nativeParentContentId == 0)) {
      MODLOG(DISKLIB_LOG_ERROR, "%s: '%s' is not a native snapshot child disk\n", fn, path);
      err = DISKLIBERR_INVAL;
   }
   DiskLib_FreeInfo(info);
   DiskLink *l = h->chain->links->link;
   if (DISKLIB_SUCCEEDED(err)) {
      err = l->interface->DDBRemove(l, "nativeParentCID", false);
      if (DISKLIB_FAILED(err)) {
         MODLOG(DISKLIB_LOG_ERROR, "%s: failed to remove nativeParentCID for '%s': %s (%d)\n",
                fn, path, DiskLib_Err2String(err), (int)err);
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = l->interface->DDBRemove(l, "nativeParentHint", false);
      if (DISKLIB_FAILED(err)) {
         MODLOG(DISKLIB_LOG_ERROR, "%s: failed to remove nativeParentHint for '%s': %s (%d)\n",
                fn, path, DiskLib_Err2String(err), (int)err);
      }
   }
   if (DISKLIB_SUCCEEDED(err) && updateDeltaBytes) {
      // For the disk itself a failure to store the figure is only logged, because the parent
      // entries are already gone. For the digest below the same failure is returned.
      DiskLibError setErr = DiskLibSetDeltaBytes(h, estimate, true);
      if (DISKLIB_FAILED(setErr)) {
         MODLOG(DISKLIB_LOG_WARNING, "%s: Failed to set delta bytes %lu for '%s': %s (%d)\n", fn,
                (unsigned long)estimate, path, DiskLib_Err2String(setErr), (int)setErr);
      }
   }
   // Stays empty if any removal on the disk failed, which keeps the digest untouched in that case.
   std::string digestPath;
   if (DISKLIB_SUCCEEDED(err)) {
      char *name = nullptr;
      if (DISKLIB_SUCCEEDED(DiskLib_DBGet(h, "digestFilename", &name))) {
         digestPath = DigestPathOf(path, name);
      }
      free(name);
   }
   DiskHandle digest = nullptr;
   DiskLibInfo *di = nullptr;
   // A digest that cannot be opened or read, or has no native hint, is passed over without an
   // error. Otherwise it receives the same figure as its disk rather than one of its own.
   if (!digestPath.empty() &&
       DISKLIB_SUCCEEDED(DiskLib_Open(digestPath.c_str(), kInfoOpen, nullptr, &digest)) &&
       DISKLIB_SUCCEEDED(DiskLib_GetInfo(digest, &di)) && di->nativeParentHint != nullptr &&
       di->nativeParentHint[0] != '\0') {
      DiskLink *dl = digest->chain->links->link;
      err = dl->interface->DDBRemove(dl, "nativeParentCID", false);
      if (DISKLIB_SUCCEEDED(err)) {
         err = dl->interface->DDBRemove(dl, "nativeParentHint", false);
      }
      if (DISKLIB_SUCCEEDED(err) && updateDeltaBytes) {
         err = DiskLibSetDeltaBytes(digest, estimate, true);
      }
   }
   DiskLib_FreeInfo(di);
   if (digest != nullptr) {
      DiskLibError digestClose = DiskLib_Close(digest);
      err = DISKLIB_SUCCEEDED(err) ? digestClose : err;
   }
   DiskLibError closeErr = DiskLib_Close(h);
   return DISKLIB_SUCCEEDED(err) ? closeErr : err;
}

// Packs the arguments of DiskLibReparentInt so that they can be run later. The paths are copied,
// but the key ring is kept as a plain pointer, so the caller must keep it alive until the run is
// over. Null paths are accepted here and refused by the run.
DiskLibReparentRequest *DiskLibReparentRequestCreate(const char *childPath,
                                                     const char *newParentPath,
                                                     KeySafeUserRing *crypto,
                                                     bool estimateDeltaBytes,
                                                     bool setObjectParent, bool useNativeParent,
                                                     bool updateParentCID)
{
   DiskLibReparentRequest *r =
      static_cast<DiskLibReparentRequest *>(Util_SafeCalloc(1, sizeof *r));
   r->childPath = childPath != nullptr ? Util_SafeStrdup(childPath) : nullptr;
   r->newParentPath = newParentPath != nullptr ? Util_SafeStrdup(newParentPath) : nullptr;
   r->crypto = crypto;
   r->estimateDeltaBytes = estimateDeltaBytes;
   r->setObjectParent = setObjectParent;
   r->useNativeParent = useNativeParent;
   r->updateParentCID = updateParentCID;
   return r;
}

// Releases the copied paths and the request but not the key ring, which still belongs to the
// caller. Null is allowed.
void DiskLibReparentRequestFree(DiskLibReparentRequest *request)
{
   if (request != nullptr) {
      free(request->childPath);
      free(request->newParentPath);
      free(request);
   }
}

// Only reads the request, so it does not free it; the creator still has to call
// DiskLibReparentRequestFree afterwards.
DiskLibError DiskLibReparentRun(const DiskLibReparentRequest *r)
{
   if (r == nullptr) {
      return DISKLIBERR_INVAL;
   }
   return DiskLibReparentInt(r->childPath, r->newParentPath, r->crypto, r->estimateDeltaBytes,
                             r->setObjectParent, r->useNativeParent, r->updateParentCID);
}

}  // extern "C"
