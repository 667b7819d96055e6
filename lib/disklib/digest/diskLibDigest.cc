/*
 * Content digest disks: names, keys and options, enabling, disabling,
 * recomputing and checking a disk's digest.  Attaching a digest disk made
 * elsewhere is in diskLibDigestAttach.cc, the digest of an open disk (its
 * queries and the hooks of the disk library's own paths) in
 * diskLibDigestUpkeep.cc.
 *
 * Digest disks are monolithic sparse disks of 128-sector grains sized by
 * the digest library; the digest of a child link is a child of the digest
 * of its parent link, so records of chunks the child never wrote read
 * through to the parent's digest.  Every digest-library failure becomes
 * DIGEST with the library's code as sub-error.
 *
 * Enabling a digest runs in steps: open the disk; check that it can carry
 * one (a digest-capable type at every link, no encryption); choose the
 * options; check the adapter type and the sector size; keep the chain's
 * links and close the disk; clear a stale digest the disk names; follow a
 * native chain's volumes instead of its links; then make the digests from
 * the base to the leaf, each link's in turn: read its allocated chunks,
 * open it locked (a link held elsewhere that has a digest, or one that has
 * one already, is passed over), and create its digest disk on the object
 * its data disk asks for, mark it a digest, initialise and hash it and name
 * it in the link.  A failure takes away every digest the enable made.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "disklib/digest/digestLib.h"
#include "disklib/digest/diskLibDigestNative.h"
#include "disklib/digest/diskLibDigestInt.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/chains/chain.h"
#include "disklib/links/link.h"
#include "disklib/tracking/diskLibSnapshotNotify.h"
#include "disklib/create/diskLibCreateNative.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/digest/diskLibDigest.h"
#include "disklib/grow/diskLibGrow.h"
#include "disklib/diskLibInt.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"
#include "datastruct/bitvector.h"
#include "core/scopeGuard.h"

namespace disklibdigest {

// Keeps what follows the last slash, so "/vol/a/disk-digest.img" gives "disk-digest.img"; a path
// without a slash comes back whole. ProcessLink stores this short form in the link, and
// DiskLibDigestFullPath puts the directory of the data disk in front of it again.
std::string BaseName(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Tells whether the link names a digest. A failed lookup, a null value and an empty string all
// count as no digest, so callers need not tell them apart. When name is given it is filled only on
// a true result and otherwise left as it was.
bool HasDigestKey(DiskHandle h, std::string *name)
{
   char *value = nullptr;
   DiskLibError e = DiskLib_DBGet(h, "digestFilename", &value);
   bool has = DISKLIB_SUCCEEDED(e) && value != nullptr && value[0] != '\0';
   // The value is copied into the string here because the buffer is freed just below.
   if (has && name != nullptr) {
      *name = value;
   }
   free(value);
   return has;
}

/* Removes both keys from the top link; failures are logged by the caller's words. */
void RemoveDigestKeys(DiskHandle h, const char *fn, const char *nameLine, const char *typeLine)
{
   // The two removals are independent: digestType is still removed when digestFilename could not
   // be. Nothing is returned, so the callers carry on after a failure, and the two line texts let
   // each of them word its own log entry.
   DiskLibError e = DiskLib_DBRemove(h, "digestFilename");
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: %s: %s", fn, nameLine, Msg(e));
   }
   e = DiskLib_DBRemove(h, "digestType");
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: %s: %s", fn, typeLine, Msg(e));
   }
}

// Asks the object library for one named capability of an object. The answer starts as false, and
// an object library failure is turned into a DiskLibError, so a caller must look at the result
// before it reads false as "not supported".
DiskLibError Capability(const ObjLibExtParams *object, const char *name, bool *capable)
{
   *capable = false;
   ObjLibError oerr =
      ObjLib_IsCapabilitySupportedByObjID(object->objectId, object, name, capable);
   return oerr == OBJLIB_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS
                                 : DiskLib_MakeErrorFromObjLib(oerr);
}

/*
 * A Kovas digest that is no native child keeps the running point's object
 * exactly when its data disk does (dataObj: the data disk's object, or
 * none); the capability call itself knows whether the conversion is on.
 */
DiskLibError AlignNativeCapability(DiskHandle digest, const std::string &digestPath,
                                   const ObjLibExtParams *dataObj)
{
   // Only a Kovas data disk has a capability to pass on. PostCreate hands in null for a data disk
   // on a plain file, and this returns success for it without querying the digest.
   if (dataObj == nullptr || dataObj->objType != OBJLIB_TYPE_KOVAS) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibInfo *info = nullptr;
   ChainInfo *chain = nullptr;
   DiskLibError e = DiskLibGetInfo(digest, &info, false, false, &chain);
   // The top link is looked at only when the query succeeded and the chain holds at least one
   // link; otherwise top stays null, the adjustment is skipped and the query's own result is
   // returned.
   const LinkInfo *top =
      DISKLIB_SUCCEEDED(e) && chain != nullptr && chain->numLinks > 0 ? chain->links[0] : nullptr;
   // Three things must hold before the digest is adjusted: its first extent has an object, that
   // object is a Kovas one, and the link has no native parent hint. A digest that is a native
   // child is left as it is.
   if (top != nullptr && top->firstExtentObject != nullptr &&
       top->firstExtentObject->objType == OBJLIB_TYPE_KOVAS &&
       (top->nativeParentHint == nullptr || top->nativeParentHint[0] == '\0')) {
      const char *extent = top->extentCount > 0 ? top->extentInfo[0]->fileName : nullptr;
      e = DiskLibDigestAdjustNativeCapability(dataObj, digestPath.c_str(), extent,
                                              top->firstExtentObject);
   }
   // The extent name and the extent object passed above point into the chain info, so both records
   // are freed only after the adjusting call has returned.
   DiskChainFreeInfo(chain);
   DiskLib_FreeInfo(info);
   return e;
}

}  // namespace disklibdigest

using disklibdigest::AlignNativeCapability;
using disklibdigest::BaseName;
using disklibdigest::Capability;
using disklibdigest::DigestError;
using disklibdigest::FileOf;
using disklibdigest::HasDigestKey;
using disklibdigest::Msg;
using disklibdigest::RecomputeInt;
using disklibdigest::RemoveDigestKeys;

namespace {

// Allocation is read in pieces of 2048 sectors, which is 1 MiB at 512 bytes a sector. A digest
// chunk must be a whole multiple of this, which ProcessLink checks before DigestChunks divides by
// it.
constexpr uint64_t kAllocChunk = 2048;

// Maps the disk library's options onto the digest library's creation parameters. CreateDigestDisk
// uses it to size the base digest and ProcessLink to initialise each one, so both see the same
// values. The record is zeroed first, so a parameter not set here is 0.
void ToCreateParams(const DigestOptions *o, DigestCreateParams *p)
{
   memset(p, 0, sizeof *p);
   p->journalCoverage = o->journalCoverage;
   p->blockSize = o->blockSize;
   p->hashAlgorithm = o->algorithm;
   p->dualHash = o->flags[0];
   p->createOption = o->flags[1];
}

// A power of two has a single bit set, so clearing the lowest set bit leaves nothing: 8 & 7 is 0,
// while 6 & 5 is 4. Zero would pass that test too and is therefore excluded by itself.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

/* One link's digest disk: the base a new sparse disk, later links children
 * of the previous link's digest.  FILEEXISTS deletes the old file and
 * creates once more. */
DiskLibError CreateDigestDisk(const char *fn, const std::string &digestPath, bool base,
                              const std::string &previousDigest, uint64_t capacity,
                              const DigestOptions &options, uint32_t adapterType,
                              const DiskLibInfo *info, const ObjLibExtParams *object,
                              uint32_t childFlags)
{
   // There are at most two rounds. The second is reached only when the first ended in FILEEXISTS
   // and the old disk could be deleted; every other outcome returns from inside the loop.
   for (int attempt = 0; attempt < 2; attempt++) {
      DiskLibError e;
      if (base) {
         DigestCreateParams p;
         ToCreateParams(&options, &p);
         uint64_t size = 0;
         // The digest disk is not as large as the data disk: the digest library works out from the
         // data capacity and the options how much room it needs, and that size becomes the
         // capacity of the sparse disk. Child digests skip this, as their parameters are taken
         // from the previous digest.
         DigestLibError de = DigestLib_FileGetCreateSize(capacity, &p, nullptr, &size);
         if (de != DIGESTLIB_SUCCESS) {
            return DigestError(de);
         }
         DiskLibCreateParam cp;
         memset(&cp, 0, sizeof cp);
         cp.adapterType = adapterType;
         cp.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
         cp.logicalSectorSize = info->logicalSectorSize;
         cp.physicalSectorSize = info->physicalSectorSize;
         DiskLibCreateParamRequest req = {};
         req.flags = DISKLIB_CPGS_SET_CAPACITY | DISKLIB_CPGS_SET_FILENAME |
                     DISKLIB_CPGS_SET_GRAINSIZE;
         req.capacity = size;
         req.fileName = const_cast<char *>(digestPath.c_str());
         req.grainSize = 128;
         DiskLibCreateParamGetOrSet(&cp, &req);
         // The parameter record was zeroed above, so there are no object parameters to release
         // before the copy. The child branch has to free first, because DiskLib_CreateCreateParam
         // has filled its record. With no object given, the record's own parameters stand.
         if (object != nullptr) {
            ObjLib_CopyExtParams(object, &cp.objParams);
         }
         e = DiskLib_Create(&cp, nullptr, nullptr);
         DiskLib_FreeCreateParam(&cp);
      } else {
         DiskHandle prev = nullptr;
         // The previous digest is opened with its own parents and read only. The handle serves
         // both to derive the child's parameters and to create the child, so it stays open until
         // after DiskLib_CreateChild and is closed on the failing path as well.
         e = DiskLib_Open(previousDigest.c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr,
                          &prev);
         if (DISKLIB_FAILED(e)) {
            DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s", fn,
                         previousDigest.c_str(), Msg(e));
            return e;
         }
         DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: creating child '%s'.", fn, digestPath.c_str());
         DiskLibCreateParam cp;
         memset(&cp, 0, sizeof cp);
         e = DiskLib_CreateCreateParam(prev, digestPath.c_str(), &cp);
         if (DISKLIB_FAILED(e)) {
            DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get child create param: %s", fn,
                         Msg(e));
         } else {
            /* A digest's own child carries no digest of its own. */
            cp.createFlags |= DISKLIB_CREATEFLAG_NO_DIGEST | childFlags;
            if (object != nullptr) {
               // The parameters derived from the previous digest carry an object description of
               // their own. It is released before the one chosen by ChildDigestObject takes its
               // place, or the derived one would leak.
               ObjLib_FreeExtParams(&cp.objParams);
               ObjLib_CopyExtParams(object, &cp.objParams);
            }
            e = DiskLib_CreateChild(prev, &cp, nullptr, nullptr);
            DiskLib_FreeCreateParam(&cp);
         }
         DiskLib_Close(prev);
      }
      // A second FILEEXISTS is handed back to the caller, not retried. MakeLinkDigest gives that
      // code a meaning of its own when DISKLIB_DIGEST_ACCEPT_EXISTING is set.
      if (DISKLIB_ERROR_CODE(e) != DISKLIBERR_FILEEXISTS || attempt == 1) {
         return e;
      }
      if (!base) {
         DIGESTLIBLOG(DISKLIB_LOG_WARNING, "%s: disk already exists '%s'.", fn,
                      digestPath.c_str());
      }
      DiskLibError ue = DiskLib_Unlink(digestPath.c_str(), nullptr);
      if (DISKLIB_FAILED(ue)) {
         if (base) {
            DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: could not delete pre-existing disk '%s': %s", fn,
                         digestPath.c_str(), Msg(ue));
         } else {
            DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to delete pre-existing disk '%s': %s", fn,
                         digestPath.c_str(), Msg(ue));
         }
         return ue;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* Post create: the new digest disk is marked a digest and takes its data
 * disk's native capability. */
DiskLibError PostCreate(const char *fn, const std::string &digestPath,
                        const ObjLibExtParams *dataObj)
{
   // The create call leaves no open handle behind, so the new disk is opened again, under lock, to
   // write its entries.
   DiskHandle d = nullptr;
   DiskLibError e = DiskLib_Open(digestPath.c_str(), DISKLIB_OPEN_LOCK, nullptr, &d);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: cannot open newly created digest disk: %s", fn,
                   Msg(e));
      return e;
   }
   e = DiskLibSetDigestDDBEntry(d);
   if (DISKLIB_SUCCEEDED(e)) {
      e = AlignNativeCapability(d, digestPath, dataObj);
   }
   // The disk is closed whatever happened before. The first failure wins: the result of the close
   // is reported only when marking and aligning both succeeded. FinalizeDigest follows the same
   // pattern.
   DiskLibError ce = DiskLib_Close(d);
   return DISKLIB_FAILED(e) ? e : ce;
}

/* Only the stores' own objects snapshot natively. */
bool NativeCapableType(uint32_t type)
{
   return type == OBJLIB_TYPE_XVOL || type == OBJLIB_TYPE_KOVAS;
}

/*
 * The object parameters of a base digest: on the data disk's store
 * policy when the store asks for it, and on an object that can snapshot
 * natively whenever the data disk can, or its native children would have
 * no digest children.
 */
DiskLibError BaseDigestObject(const char *fn, const std::string &linkPath,
                              const std::string &digestPath, const ObjLibExtParams *dataObj,
                              const LinkInfo *top, ObjLibExtParams **out)
{
   *out = nullptr;
   // A data disk without an object, or on a plain file, asks for nothing: no capability is
   // queried, policy stays null, and the object parameters are built from the digest path alone.
   bool onStore = dataObj != nullptr && dataObj->objType != OBJLIB_TYPE_FILE;
   bool nativePossible = false;
   DiskLibError e = DISKLIBERR_SUCCESS;
   if (onStore) {
      // A failure here ends the enable, because the check at the end depends on a definite answer.
      // The policy query below is treated more mildly: if it fails, the digest is simply made
      // without an inherited policy.
      e = Capability(dataObj, "nativePossible", &nativePossible);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR,
                      "%s: Failed to obtain native snapshot capability for '%s': %s", fn,
                      linkPath.c_str(), Msg(e));
         return e;
      }
   }
   char *policy = nullptr;
   bool inherits = false;
   if (onStore && DISKLIB_SUCCEEDED(Capability(dataObj, "digestInheritsPolicy", &inherits)) &&
       inherits) {
      e = DiskLibDigestDeterminePolicy(dataObj, top, &policy);
      if (DISKLIB_FAILED(e)) {
         return e;
      }
   }
   DIGESTLIBLOG(DISKLIB_LOG_INFO, ":%s: creating base disk %s", fn, digestPath.c_str());
   bool onKovas = onStore && dataObj->objType == OBJLIB_TYPE_KOVAS;
   // The backend keys are passed on only for a Kovas data disk. The policy string belongs to this
   // function and is freed straight after the call, on success and on failure alike.
   e = DiskLib_CreateDigestObjExtParams(digestPath.c_str(), 0, policy,
                                        onKovas ? dataObj->backendKeys : nullptr, out);
   free(policy);
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   // The type is known only once the parameters exist, so the check comes after they are made. For
   // example, a data disk that can snapshot natively whose digest would land on a plain file
   // object is refused with NOTSUPPORTED, and the parameters are freed so the caller receives
   // null.
   if (nativePossible && !NativeCapableType((*out)->objType)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR,
                   "%s: Cannot support non-native-capable digest disk of type '%s' for "
                   "native-capable disk '%s'",
                   fn, DiskLib_CreateTypeName(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE),
                   linkPath.c_str());
      ObjLib_FreeExtParams(out);
      return DISKLIBERR_NOTSUPPORTED;
   }
   return DISKLIBERR_SUCCESS;
}

/*
 * The object parameters of a later link's digest, a child of the previous
 * link's digest.  A Kovas digest child snapshotted on a parent that cannot
 * snapshot natively itself is made nested when the store keeps the running
 * point's object, and refused when it does not.
 */
DiskLibError ChildDigestObject(const char *fn, const std::string &digestPath,
                               const std::string &previousDigest, bool onKovas, bool nested,
                               uint32_t *childFlags, ObjLibExtParams **out)
{
   *out = nullptr;
   DiskHandle prev = nullptr;
   // The previous digest is opened only to learn its create type and object. The info record is
   // used after the handle is closed, so the handle need not be held while the capabilities are
   // queried.
   DiskLibError e = DiskLib_Open(previousDigest.c_str(), DISKLIB_OPEN_NOIO, nullptr, &prev);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s", fn, previousDigest.c_str(),
                   Msg(e));
      return e;
   }
   DiskLibInfo *info = nullptr;
   e = DiskLib_GetInfo(prev, &info);
   DiskLib_Close(prev);
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   // This points into info, so info must outlive both the capability queries and the building of
   // the child's parameters; it is freed at the very end.
   const ObjLibExtParams *prevObj = info->objParams;
   // The special case needs all of: a data disk on Kovas, a nested request, and a previous digest
   // on a Kovas object. If the previous digest can snapshot natively nothing is changed. If it
   // cannot, nativeRpUriConst decides: true adds the clone flags, false gives NOTSUPPORTED. A
   // failed query is returned as it is.
   if (onKovas && nested && prevObj != nullptr && prevObj->objType == OBJLIB_TYPE_KOVAS) {
      bool possible = false;
      bool rpConst = false;
      e = Capability(prevObj, "nativePossible", &possible);
      if (DISKLIB_SUCCEEDED(e) && !possible) {
         e = Capability(prevObj, "nativeRpUriConst", &rpConst);
         if (DISKLIB_SUCCEEDED(e) && rpConst) {
            DIGESTLIBLOG(DISKLIB_LOG_INFO,
                         "%s: Adjust clone flags for nested native snapshot creation, parent: "
                         "'%s'.",
                         fn, previousDigest.c_str());
            *childFlags |= 0x10840u;
         } else if (DISKLIB_SUCCEEDED(e)) {
            DIGESTLIBLOG(DISKLIB_LOG_ERROR,
                         "%s: Nested approach is not supported on disks that do not support "
                         "native snapshot.",
                         fn);
            e = DISKLIBERR_NOTSUPPORTED;
         }
      }
   }
   if (DISKLIB_SUCCEEDED(e)) {
      e = DiskLib_CreateChildDigestObjExtParams(digestPath.c_str(), info->createType, 0, nullptr,
                                                nullptr, prevObj, out);
   }
   DiskLib_FreeInfo(info);
   return e;
}

/* A digest the store made as a copied child is finished as one. */
DiskLibError FinalizeDigest(const char *fn, const std::string &digestPath)
{
   // Runs after the digest has been hashed, closed and named in its link, so it opens the digest
   // by path under a lock of its own. CreateLinkDigest calls it for certain links of a native
   // chain only.
   DiskHandle d = nullptr;
   DiskLibError e = DiskLib_Open(digestPath.c_str(), DISKLIB_OPEN_LOCK, nullptr, &d);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: cannot open digest disk %s: %s", fn,
                   digestPath.c_str(), Msg(e));
      return e;
   }
   e = DiskLib_FinalizeCopiedChild(d, 0x40000u, nullptr, nullptr);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to finalize '%s': %s", fn, digestPath.c_str(),
                   Msg(e));
   }
   DiskLibError ce = DiskLib_Close(d);
   return DISKLIB_FAILED(e) ? e : ce;
}

/* The chunks (of the digest's chunk size) holding any allocated 2048-sector piece. */
BitVector *DigestChunks(const char *fn, const BitVector *alloc, uint64_t chunkSectors,
                        uint64_t capacity)
{
   // Rounds up so that a short last chunk gets a bit. With a capacity of 20000 sectors and chunks
   // of 8192, (20000 + 8191) / 8192 gives 3 chunks, the last one only partly filled. A capacity of
   // 0 still allocates one bit, which stays clear.
   uint64_t numChunks = (capacity + chunkSectors - 1) / chunkSectors;
   BitVector *bv = BitVector_Alloc(numChunks == 0 ? 1 : numChunks);
   if (bv == nullptr) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Cannot allocate bitvector.", fn);
      return nullptr;
   }
   // The number of allocation pieces in one digest chunk. The caller has made sure that the chunk
   // size is a non-zero multiple of 2048, so this is at least 1 and the divisions below cannot be
   // by zero.
   uint64_t per = chunkSectors / kAllocChunk;
   uint64_t bits = alloc != nullptr ? alloc->numBits : 0;
   DIGESTLIBLOG(DISKLIB_LOG_TRIVIA,
                "%s: chunkSize %ld nbBits %ld bitsPerChunk %d numChunkBits %d bv %lu chunkBit %lu",
                fn, (long)chunkSectors, (long)bits, (int)per, (int)numChunks,
                (unsigned long)bits, (unsigned long)numChunks);
   // With chunks of 8192 sectors per is 4, so pieces 0 to 3 fall into chunk 0 and piece 9 into
   // chunk 2. One allocated piece is enough to mark the whole chunk, and setting a bit again does
   // no harm. Pieces beyond the last chunk are ignored, and a null alloc marks nothing.
   for (uint64_t i = 0; i < bits; i++) {
      if (BitVector_Test(alloc, i) && i / per < numChunks) {
         BitVector_SetRange(bv, i / per, 1, true);
      }
   }
   return bv;
}

/* Initialises a link's digest and hashes the chunks the link holds, then
 * names the digest in the link.  A failure deletes the digest disk. */
DiskLibError ProcessLink(const char *fn, DiskHandle link, const std::string &linkPath,
                         const std::string &digestPath, bool base, const DigestOptions &options,
                         const BitVector *alloc, uint32_t linksToGo, uint32_t linkCount,
                         DiskLibDigestProgressFunc progress, void *data, uint32_t flags,
                         uint32_t digestObjType)
{
   DiskLibInfo *info = nullptr;
   DiskLibError e = DiskLib_GetInfo(link, &info);
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   // Capacity and content ID are taken from the data link, not the digest: they tell the digest
   // library what the digest describes and which content it belongs to.
   uint64_t capacity = info->capacity;
   uint32_t cid = info->contentId;
   DiskLib_FreeInfo(info);
   DigestCreateParams p;
   ToCreateParams(&options, &p);
   DigestFormatParams fmt;
   DigestLib_DefaultConfig(&fmt);
   DigestLibFile *file = nullptr;
   DigestLibError de =
      DigestLib_FileInit(digestPath.c_str(), &p, &fmt, capacity, base, cid, link, &file);
   if (de != DIGESTLIB_SUCCESS) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Cannot initialize digest meta-data: %s", fn,
                   DigestLib_Err2String(de));
      e = DigestError(de);
   }
   // With DISKLIB_DIGEST_NO_HASHES the digest is initialised but no data is read for it.
   // MakeLinkDigest skips reading the allocation under the same flag, so alloc is null in that
   // case and must not be used for hashing.
   if (DISKLIB_SUCCEEDED(e) && (flags & DISKLIB_DIGEST_NO_HASHES) == 0) {
      uint64_t chunk = DigestLib_GetChunkSectors(file);
      // DigestChunks divides by chunk / 2048, so a chunk size of 0 or one that is no multiple of
      // 2048 sectors has to be turned away before it is called.
      if (chunk == 0 || chunk % kAllocChunk != 0) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Chunk size %ld is either 0 or not multiple of MB",
                      fn, (long)chunk);
         e = DigestError(DIGESTLIB_ERR_INVALID);
      } else {
         BitVector *bv = DigestChunks(fn, alloc, chunk, capacity);
         if (bv == nullptr) {
            e = DigestError(DIGESTLIB_ERR_MEM);
         } else {
            de = DigestLib_FileProcessLink(file, progress, data, base, linksToGo, linkCount, bv);
            BitVector_Free(bv);
            if (de != DIGESTLIB_SUCCESS) {
               DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to compute hashes for '%s': %s", fn,
                            linkPath.c_str(), DigestLib_Err2String(de));
               e = DigestError(de);
            }
         }
      }
   }
   if (file != nullptr) {
      // The close can fail as well, and such a failure counts as a failed digest, but it does not
      // replace an earlier error. It has to come before the link is given the digest's name.
      de = DigestLib_FileClose(file);
      if (de != DIGESTLIB_SUCCESS && DISKLIB_SUCCEEDED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to close digest disk '%s': %s", fn,
                      digestPath.c_str(), DigestLib_Err2String(de));
         e = DigestError(de);
      }
   }
   // The link is named last, once the digest has been hashed and closed without error, so a digest
   // that failed on the way is never entered. Only the base name is stored, which keeps the entry
   // good when data disk and digest move to another directory together.
   if (DISKLIB_SUCCEEDED(e)) {
      e = DiskLib_DBSet(link, "digestFilename", BaseName(digestPath).c_str());
      if (DISKLIB_SUCCEEDED(e)) {
         e = DiskLib_DBSet(link, "digestType",
                           digestObjType == OBJLIB_TYPE_KOVAS ? "kovas" : "file");
      }
   }
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: cannot process the digestfile: '%s' tqdk '%s': %s",
                   fn, digestPath.c_str(), linkPath.c_str(), Msg(e));
      DiskLib_Unlink(digestPath.c_str(), nullptr);
   }
   return e;
}

// Takes digests away again: each link's keys are removed first and its digest disk is unlinked
// after. With allLinks the walk covers the whole chain and links without a digest are passed over;
// without it only the top link is handled, and a disk that names no digest gives INVAL.
DiskLibError DisableInt(const char *path, KeySafeUserRing *ring, bool allLinks)
{
   static const char fn[] = "DiskLibDigestDisableInt";
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   uint32_t flags = allLinks ? DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT : DISKLIB_OPEN_NOIO;
   DiskLibError e = DiskLib_OpenWithInfo(path, flags, ring, &h, &info);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, ":%s: Failed to open '%s': %s", fn, path, Msg(e));
      return e;
   }
   bool has = info->digestFilename != nullptr && info->digestFilename[0] != '\0';
   std::vector<std::string> links;
   // The names are copied because info is freed and the disk closed before the walk, which opens
   // each link by itself.
   for (int32_t i = 0; i < info->numLinks && info->linkNames != nullptr; i++) {
      links.push_back(info->linkNames[i]);
   }
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   if (!allLinks && !has) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: No digest disk associated.", fn);
      return DISKLIBERR_INVAL;
   }
   e = DISKLIBERR_SUCCESS;
   size_t walk = allLinks ? links.size() : 1;
   for (size_t i = 0; i < walk && i < links.size(); i++) {
      DiskHandle link = nullptr;
      if (DISKLIB_FAILED(DiskLib_Open(links[i].c_str(), DISKLIB_OPEN_NOIO, ring, &link))) {
         continue;
      }
      std::string name;
      if (!HasDigestKey(link, &name)) {
         DiskLib_Close(link);
         continue;
      }
      // Only the top link is asked whether it may be deleted, and this happens before any key is
      // removed. When the answer is no, or cannot be had, the function returns with all links as
      // they were.
      if (i == 0) {
         bool deletable = true;
         DiskLibError de = DiskLib_IsDeletable(link, &deletable);
         if (DISKLIB_FAILED(de)) {
            DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get deletable flag: %s", fn, Msg(de));
            DiskLib_Close(link);
            return de;
         }
         if (!deletable) {
            DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Disk '%s' is not deletable!", fn,
                         links[i].c_str());
            DiskLib_Close(link);
            return DISKLIBERR_INVAL;
         }
      }
      // The keys go before the file, so if the unlink fails the link no longer points at the
      // digest. The walk goes on to the next link after such a failure, and the last unlink error
      // is what the caller gets.
      RemoveDigestKeys(link, fn, "Failed to remove DDB digest entry",
                       "Failed to remove DDB digest type");
      DiskLib_Close(link);
      char *full = DiskLibDigestFullPath(links[i].c_str(), name.c_str());
      DiskLibError ue = DiskLib_Unlink(full, ring);
      if (DISKLIB_FAILED(ue)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to unlink '%s': %s", fn, full, Msg(ue));
         e = ue;
      }
      free(full);
   }
   return e;
}

/*
 * Opens the disk at path with its parents, locked, for a call on its digest
 * file; a disk without one is closed again and gives noDigest.
 */
DiskLibError OpenWithDigest(const char *fn, const char *path, KeySafeUserRing *ring,
                            DiskLibError noDigest, DiskHandle *handle, DigestLibFile **file)
{
   // On success the caller owns the disk handle and must close it; the digest file is reached
   // through that handle and is not closed separately by the callers here. On failure nothing is
   // left open.
   DiskHandle h = nullptr;
   DiskLibError e = DiskLib_Open(path, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, ring, &h);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open disk: %s", fn, Msg(e));
      return e;
   }
   *file = FileOf(h);
   if (*file == nullptr) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: No digest disk associated.", fn);
      DiskLib_Close(h);
      return noDigest;
   }
   *handle = h;
   return DISKLIBERR_SUCCESS;
}

/*
 * One enable, passed from step to step: what the disk said of itself, the
 * links to give a digest (leaf first) and what the enable has made so far.
 */
struct DigestEnable {
   static constexpr const char *fn = "DiskLibDigestEnableInt";

   // The path, ring and data pointers are borrowed, not copied, so they must stay valid for the
   // whole run. DiskLibDigestEnableInt keeps the record on its own stack, which guarantees this.
   const char *path;
   KeySafeUserRing *ring;
   DiskLibDigestProgressFunc progress;
   void *data;
   uint32_t flags;

   /* Open for the checks only. */
   norvane::OwnedDiskHandle disk;
   norvane::OwnedDiskInfo info;

   DigestOptions options = {};
   uint32_t adapterType = DISKLIB_ADAPTER_IDE;
   uint32_t logical = 0;
   uint32_t physical = 0;
   bool hasDigest = false;
   std::string existing;
   std::vector<std::string> links;
   // Runs parallel to links: both always have the same length, since CreateLinkDigest indexes them
   // with the same i. A chain that is not native has 0 in every place.
   std::vector<int32_t> entryFlags;
   bool nativeChain = false;

   /* What this enable made, leaf last: a later failure takes it away again,
    * so a refused enable leaves the chain as it found it. */
   std::vector<std::pair<std::string, std::string>> made;
   // The digest of the link handled last, whether just made or found in place. The next link
   // towards the leaf gets its digest as a child of this one, so each path that passes over a link
   // has to set it too.
   std::string previousDigest;
   // True when the previous link's digest was there already and was not made by this run. It is
   // one of the two reasons for CreateLinkDigest to ask for the nested treatment.
   bool previousHadDigest = false;
   // Set when an existing digest file is accepted in place of a new one; MakeDigests then stops
   // its walk and counts it as success.
   bool acceptedExisting = false;

   DigestEnable(const char *p, KeySafeUserRing *r, DiskLibDigestProgressFunc pr, void *d,
                uint32_t f)
      : path(p), ring(r), progress(pr), data(d), flags(f)
   {
   }

   DiskLibError OpenDisk();
   DiskLibError CheckDisk();
   DiskLibError ChooseOptions(const DigestOptions *given);
   DiskLibError CheckAdapterAndSectors();
   void KeepChainAndClose();
   DiskLibError ClearStaleDigest();
   DiskLibError FollowNativeVolumes();
   DiskLibError MakeDigests();

   DiskLibError MakeLinkDigest(uint32_t k);
   DiskLibError ReadAllocation(const std::string &linkPath, bool base, BitVector **alloc);
   DiskLibError PassHeldLink(const std::string &linkPath, DiskLibError lockError);
   void PassExistingDigest(const std::string &linkPath, const std::string &name);
   DiskLibError CreateLinkDigest(size_t i, bool base, const std::string &linkPath,
                                 const std::string &digestPath, norvane::OwnedDiskHandle &link,
                                 norvane::Owned<BitVector, BitVector_Free> &alloc);
   void UndoMade();
};

DiskLibError DigestEnable::OpenDisk()
{
   // Opened with parents so that the info covers the whole chain, and without I/O because only its
   // description is needed. Both results go into owning members, so a failure in any later check
   // releases them with the record.
   DiskLibError e = DiskLib_OpenWithInfo(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT, ring,
                                         norvane::Out(disk), norvane::Out(info));
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open disk: %s", fn, Msg(e));
   }
   return e;
}

/* Only an unencrypted disk of a digest-capable type, at every link, takes one. */
DiskLibError DigestEnable::CheckDisk()
{
   if (!DiskLib_CreateTypeIsDigestCapable(info->createType) ||
       !DiskLib_CreateTypeIsDigestCapable(info->topCreateType)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: cannot enable digest for disk of type '%s'.", fn,
                   DiskLib_CreateTypeNameChecked(info->createType));
      return DISKLIBERR_INVAL;
   }
   if (info->isEncrypted || info->isEncryptedPackage) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Cannot enable digest for an encrypted disk %s.", fn,
                   path);
      return DISKLIBERR_NOTSUPPORTED;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DigestEnable::ChooseOptions(const DigestOptions *given)
{
   if (given != nullptr) {
      DiskLibError e = DiskLibVerifyDigestOptions(path, given);
      if (DISKLIB_FAILED(e)) {
         return e;
      }
      // The given options are copied only after they passed the check, so an invalid set never
      // reaches the later steps.
      options = *given;
   } else {
      DiskLib_DigestGetDefaultConfigOptions(&options);
   }
   // DiskLibVerifyDigestOptions lets a coverage of 0 through, so it is replaced here, after the
   // check. Only the coverage comes from the defaults; the caller's block size and algorithm are
   // kept.
   if (options.journalCoverage == 0) {
      /* A coverage of 0 asks for the default chunk. */
      DigestOptions d;
      DiskLib_DigestGetDefaultConfigOptions(&d);
      options.journalCoverage = d.journalCoverage;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DigestEnable::CheckAdapterAndSectors()
{
   // An unreadable adapter type is not fatal: a warning is logged and the IDE type is used. It is
   // assigned again because the failed call was given the address of the member.
   if (DISKLIB_FAILED(DiskLib_GetAdapterType(disk.get(), &adapterType))) {
      DIGESTLIBLOG(DISKLIB_LOG_WARNING, "%s: Ignoring failure to get adapter type: %s", fn,
                   "no adapter type");
      adapterType = DISKLIB_ADAPTER_IDE;
   }
   if (adapterType < 1 || adapterType > 5) {
      return DISKLIBERR_INVAL;
   }
   // A digest format below version 2 is refused for disks with 4096-byte logical sectors. The
   // version is that of the library's default, not one the caller can choose.
   if (DigestLib_GetDefaultVersion() < 2 && info->logicalSectorSize == 4096) {
      return DISKLIBERR_NOTSUPPORTED;
   }
   return DISKLIBERR_SUCCESS;
}

/* The later steps open the links themselves: the disk is closed first. */
void DigestEnable::KeepChainAndClose()
{
   // Everything the later steps need is copied out before info and then the disk are released.
   // After this, disk and info are empty and must not be used any more.
   hasDigest = info->digestFilename != nullptr && info->digestFilename[0] != '\0';
   if (hasDigest) {
      existing = info->digestFilename;
   }
   for (int32_t i = 0; i < info->numLinks && info->linkNames != nullptr; i++) {
      links.push_back(info->linkNames[i]);
   }
   logical = info->logicalSectorSize;
   physical = info->physicalSectorSize;
   info.reset();
   disk.reset();
}

/* A digest the disk names is disabled, or its keys dropped when its file is gone. */
DiskLibError DigestEnable::ClearStaleDigest()
{
   // With DISKLIB_DIGEST_ACCEPT_EXISTING a named digest is what the caller wants to keep, so it is
   // not touched.
   if (!hasDigest || (flags & DISKLIB_DIGEST_ACCEPT_EXISTING) != 0) {
      return DISKLIBERR_SUCCESS;
   }
   char *full = DiskLibDigestFullPath(path, existing.c_str());
   bool exists = full != nullptr && File_Exists(full);
   free(full);
   if (exists) {
      DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: disk '%s' is associated with a digest disk '%s'.", fn,
                   path, existing.c_str());
      // Only the top link is disabled. Digests of the parent links stay in place, and
      // MakeLinkDigest later finds them and builds on them.
      DiskLibError e = DisableInt(path, ring, false);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: could not disable digest: %s", fn, Msg(e));
         return e;
      }
   } else {
      DiskHandle leaf = nullptr;
      // With the file gone only the keys are left to clear. Were they to stay, MakeLinkDigest
      // would find the link named and pass it over without making a digest. Failures are tolerated
      // here: the open is skipped silently and the removals are only logged.
      if (DISKLIB_SUCCEEDED(DiskLib_Open(path, DISKLIB_OPEN_NOIO, ring, &leaf))) {
         RemoveDigestKeys(leaf, fn, "Ignoring failure to remove DDB_DIGEST",
                          "Ignoring failure to remove DDB_DIGEST_TYPE");
         DiskLib_Close(leaf);
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* A native chain's digests follow its volumes, not the links one open
 * finds. */
DiskLibError DigestEnable::FollowNativeVolumes()
{
   // Filled with zeros first so that entryFlags has an entry for each link even when the chain is
   // not native and the list below is not used.
   entryFlags.assign(links.size(), 0);
   int32_t n = 0;
   DiskLibDigestChainEntry *list = nullptr;
   DiskLibError e = DiskLibDigestGetChainList(path, &n, &list, &nativeChain);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get list of native snap volumes for '%s': %s",
                   fn, path, Msg(e));
      return e;
   }
   // For a native chain both vectors are rebuilt together from the list. Its order must be leaf
   // first, like that of the links it replaces, because MakeLinkDigest takes the last entry as the
   // base.
   if (nativeChain) {
      links.clear();
      entryFlags.clear();
      for (int32_t j = 0; j < n; j++) {
         links.push_back(list[j].path);
         entryFlags.push_back(list[j].flag);
      }
   }
   DiskLibDigestFreeChainList(list, n);
   return DISKLIBERR_SUCCESS;
}

/* From the base (the last link) to the leaf; a failure undoes what was made. */
DiskLibError DigestEnable::MakeDigests()
{
   // The guard runs UndoMade on every way out until it is dismissed. Leaving the loop because an
   // existing digest was accepted also reaches the dismissal, so the digests made up to that point
   // are kept.
   norvane::ScopeExit undo([this]() { UndoMade(); });
   for (uint32_t k = 0; k < (uint32_t)links.size(); k++) {
      DiskLibError e = MakeLinkDigest(k);
      if (DISKLIB_FAILED(e)) {
         return e;
      }
      if (acceptedExisting) {
         break;
      }
   }
   undo.Dismiss();
   return DISKLIBERR_SUCCESS;
}

void DigestEnable::UndoMade()
{
   // Works from the leaf back to the base, so a digest is deleted before the one it is a child of.
   // As in DisableInt, the keys go before the file. Each step is tried even if an earlier one
   // failed, since this already runs on a failing path.
   for (auto it = made.rbegin(); it != made.rend(); ++it) {
      DiskHandle dataLink = nullptr;
      if (DISKLIB_SUCCEEDED(DiskLib_Open(it->first.c_str(), DISKLIB_OPEN_NOIO, ring, &dataLink))) {
         RemoveDigestKeys(dataLink, fn, "Failed to remove DDB_DIGEST",
                          "Failed to remove DDB_DIGEST_TYPE");
         DiskLib_Close(dataLink);
      }
      DiskLib_Unlink(it->second.c_str(), nullptr);
   }
}

/*
 * The digest of the k-th link from the base: a link held elsewhere that has
 * one, or one that has one already, is passed over; else its digest disk is
 * made over the previous link's.
 */
DiskLibError DigestEnable::MakeLinkDigest(uint32_t k)
{
   uint32_t count = (uint32_t)links.size();
   // Turns the count from the base into an index into links, which is leaf first. With three
   // links, k = 0 gives i = 2, the base, and k = 2 gives i = 0, the leaf.
   size_t i = count - 1 - k;
   const std::string &linkPath = links[i];
   bool base = k == 0;
   char *dp = DiskLib_DigestFileName(linkPath.c_str());
   std::string digestPath = dp;
   free(dp);
   norvane::Owned<BitVector, BitVector_Free> alloc;
   // The allocation is read through a handle of its own, which ReadAllocation closes again before
   // the link is opened here with its parents for the actual work.
   if ((flags & DISKLIB_DIGEST_NO_HASHES) == 0) {
      DiskLibError e = ReadAllocation(linkPath, base, norvane::Out(alloc));
      if (DISKLIB_FAILED(e)) {
         return e;
      }
   }
   norvane::OwnedDiskHandle link;
   DiskLibError e = DiskLib_Open(linkPath.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, ring,
                                 norvane::Out(link));
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: '%s' fail to open with OPEN_LOCK | OPEN_PARENT: %s (%d)",
                   fn, linkPath.c_str(), Msg(e), (int)e);
      alloc.reset();
      return PassHeldLink(linkPath, e);
   }
   DIGESTLIBLOG(DISKLIB_LOG_VERBOSE, "%s: '%s' open with OPEN_LOCK | OPEN_PARENT", fn,
                linkPath.c_str());
   std::string name;
   // Asked only once the link is locked, through the handle that is later used to write the key. A
   // link that has a digest is not hashed again; its digest becomes the parent for the next one.
   if (HasDigestKey(link.get(), &name)) {
      DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: '%s' has already digest disk associated with it", fn,
                   linkPath.c_str());
      PassExistingDigest(linkPath, name);
      link.reset();
      alloc.reset();
      if (i == 0 && (flags & DISKLIB_DIGEST_ACCEPT_EXISTING) != 0) {
         DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: Accepting existing digest file.", fn);
      }
      return DISKLIBERR_SUCCESS;
   }
   e = CreateLinkDigest(i, base, linkPath, digestPath, link, alloc);
   if (DISKLIB_FAILED(e)) {
      // Under DISKLIB_DIGEST_ACCEPT_EXISTING a FILEEXISTS is an answer, not a failure. It is
      // matched by its error code, and MakeDigests learns of it through acceptedExisting, as
      // success alone would make the walk continue.
      if (DISKLIB_ERROR_CODE(e) == DISKLIBERR_FILEEXISTS &&
          (flags & DISKLIB_DIGEST_ACCEPT_EXISTING) != 0) {
         DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: Accepting existing digest file.", fn);
         acceptedExisting = true;
         return DISKLIBERR_SUCCESS;
      }
      return e;
   }
   DIGESTLIBLOG(DISKLIB_LOG_TRIVIA, "%s: Digest disk '%s' created successfully", fn,
                digestPath.c_str());
   // From here on the new digest is the parent for the next link. Resetting previousHadDigest
   // matters after a passed-over link, whose true value would otherwise carry on to all later
   // links.
   previousDigest = digestPath;
   previousHadDigest = false;
   return DISKLIBERR_SUCCESS;
}

/* The allocated 2048-sector pieces of the link, for its hashes. */
DiskLibError DigestEnable::ReadAllocation(const std::string &linkPath, bool base,
                                          BitVector **alloc)
{
   DiskHandle link = nullptr;
   DiskLibError e =
      DiskLib_Open(linkPath.c_str(), DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK, ring, &link);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: '%s' failed to open with OPEN_RDONLY: %s", fn,
                   linkPath.c_str(), Msg(e));
      return e;
   }
   /* The first volume of a native chain, and a link over a native
    * parent, hash what they hold themselves: the parent's digest
    * answers for the rest. */
   bool ownOnly = nativeChain && base;
   DiskLibInfo *ai = nullptr;
   // The info is fetched only when it can still change the answer. If it cannot be had, ownOnly
   // stays false and the allocation is read without the this-link-only flag.
   if (!ownOnly && DISKLIB_SUCCEEDED(DiskLib_GetInfo(link, &ai))) {
      ownOnly = ai->nativeParentHint != nullptr && ai->nativeParentHint[0] != '\0';
   }
   DiskLib_FreeInfo(ai);
   uint64_t numChunks = UINT64_MAX;
   e = DiskLib_GetAllocatedSectorChunksInRange(
      link, 0, 1, kAllocChunk, 0, ownOnly ? DISKLIB_CHUNKS_THIS_LINK_ONLY : 0, nullptr, nullptr,
      &numChunks, alloc);
   DiskLib_Close(link);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: '%s' cannot retrieve bitmap %s (%d)", fn,
                   linkPath.c_str(), Msg(e), (int)e);
   }
   return e;
}

/* A link someone else holds may already have its digest: then it is
 * passed over, else the lock failure stands. */
DiskLibError DigestEnable::PassHeldLink(const std::string &linkPath, DiskLibError lockError)
{
   std::string held;
   DiskHandle link = nullptr;
   // Opening without I/O is tried where the locked open failed, just to read the link's keys.
   DiskLibError ne = DiskLib_Open(linkPath.c_str(), DISKLIB_OPEN_NOIO, ring, &link);
   if (DISKLIB_FAILED(ne)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: '%s' Failed to open with OPEN_NOIO: %s", fn,
                   linkPath.c_str(), Msg(ne));
   } else {
      DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: '%s' open with OPEN_NOIO", fn, linkPath.c_str());
   }
   bool has = DISKLIB_SUCCEEDED(ne) && HasDigestKey(link, &held);
   if (link != nullptr) {
      DiskLib_Close(link);
   }
   if (has) {
      DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: '%s' already has digest disk", fn, linkPath.c_str());
      PassExistingDigest(linkPath, held);
      return DISKLIBERR_SUCCESS;
   }
   if (DISKLIB_SUCCEEDED(ne)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR,
                   "%s: '%s' Failed to open with OPEN_LOCK | OPEN_PARENT, and also does "
                   "not have a digest disk.",
                   fn, linkPath.c_str());
   }
   // When not even the second open worked, its error is the one reported. When it worked but the
   // link has no digest, the original lock failure is returned, since that is what kept the digest
   // from being made.
   return DISKLIB_FAILED(ne) ? ne : lockError;
}

/* The next link's digest stands on this link's own. */
void DigestEnable::PassExistingDigest(const std::string &linkPath, const std::string &name)
{
   // The key holds a name relative to the link's directory, so it is resolved against this link's
   // path and not against the path the enable was called with.
   char *full = DiskLibDigestFullPath(linkPath.c_str(), name.c_str());
   previousDigest = full;
   free(full);
   previousHadDigest = true;
}

/*
 * The link's digest disk: on the object its data disk asks for, created,
 * marked, initialised and hashed, then named in the link (which is closed
 * here); a Kovas volume below one reached by its name hint is a copied
 * child of the store's, whose digest is finished as one.
 */
DiskLibError DigestEnable::CreateLinkDigest(size_t i, bool base, const std::string &linkPath,
                                            const std::string &digestPath,
                                            norvane::OwnedDiskHandle &link,
                                            norvane::Owned<BitVector, BitVector_Free> &alloc)
{
   uint32_t count = (uint32_t)links.size();
   // CreateDigestDisk reads only the two sector sizes from this record, so the rest stays zero.
   // They are those of the disk as first opened and are the same for every link.
   DiskLibInfo linkInfo = {};
   linkInfo.logicalSectorSize = logical;
   linkInfo.physicalSectorSize = physical;
   ObjLibExtParams *digestObj = nullptr;
   uint32_t childFlags = 0;
   DiskLibDigestTopFacts facts;
   DiskLibError e = facts.Read(link.get());
   uint64_t capacity = DISKLIB_SUCCEEDED(e) ? facts.info->capacity : 0;
   const ObjLibExtParams *dataObj = DISKLIB_SUCCEEDED(e) ? facts.Object() : nullptr;
   bool onStore = dataObj != nullptr && dataObj->objType != OBJLIB_TYPE_FILE;
   bool onKovas = onStore && dataObj->objType == OBJLIB_TYPE_KOVAS;
   if (DISKLIB_SUCCEEDED(e) && base) {
      // The two branches differ in what the digest's object follows: the base digest takes after
      // its data disk, a later one after the previous link's digest.
      e = BaseDigestObject(fn, linkPath, digestPath, dataObj, facts.Link(), &digestObj);
   } else if (DISKLIB_SUCCEEDED(e)) {
      // In a native chain the child digest gets extra create flags, except for a Kovas link whose
      // list entry has flag 1. Which set is used depends on whether the link is a native linked
      // clone. ChildDigestObject may add further flags to them.
      if (nativeChain && !(entryFlags[i] == 1 && onKovas)) {
         childFlags = facts.info->isNativeLinkedClone ? 0x22u : 0x2u;
      }
      e = ChildDigestObject(fn, digestPath, previousDigest, onKovas,
                            previousHadDigest || flags != 0, &childFlags, &digestObj);
   }
   if (DISKLIB_SUCCEEDED(e)) {
      e = CreateDigestDisk(fn, digestPath, base, previousDigest, capacity, options, adapterType,
                           &linkInfo, digestObj, childFlags);
   }
   // The type is noted before the parameters are freed, because ProcessLink records it in the link
   // as digestType. Without parameters the digest counts as a plain file.
   uint32_t digestObjType = digestObj != nullptr ? digestObj->objType : OBJLIB_TYPE_FILE;
   ObjLib_FreeExtParams(&digestObj);
   if (DISKLIB_SUCCEEDED(e)) {
      e = PostCreate(fn, digestPath, onStore ? dataObj : nullptr);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed post create processing: %s", fn, Msg(e));
         // The digest disk exists but is not yet in made, so UndoMade would not find it; it is
         // deleted on the spot. ProcessLink does the same for its own failures.
         DiskLib_Unlink(digestPath.c_str(), nullptr);
      }
   }
   if (DISKLIB_SUCCEEDED(e)) {
      e = ProcessLink(fn, link.get(), linkPath, digestPath, base, options, alloc.get(),
                      (uint32_t)i, count, progress, data, flags, digestObjType);
   }
   alloc.reset();
   // The link is closed explicitly so that a failure to close it can be reported. An earlier error
   // takes precedence over it.
   DiskLibError ce = link.Close();
   if (DISKLIB_SUCCEEDED(e)) {
      e = ce;
   }
   if (DISKLIB_SUCCEEDED(e)) {
      // Recorded before the finalizing step below, so that a failure there is undone with the
      // others. By now the link is closed, which lets UndoMade open it by path.
      made.emplace_back(linkPath, digestPath);
   }
   // Looks at the neighbour on the leaf side: entry i - 1 is the link that stands on this one. The
   // test for i > 0 comes first because i is unsigned and the leaf has no such neighbour.
   if (DISKLIB_SUCCEEDED(e) && nativeChain && onKovas && i > 0 && entryFlags[i - 1] == 1) {
      e = FinalizeDigest(fn, digestPath);
   }
   return e;
}

}  // namespace

DiskLibError disklibdigest::RecomputeInt(const char *path, KeySafeUserRing *ring,
                                         DiskLibDigestProgressFunc progress, void *data, bool full,
                                         const DigestOptions *options)
{
   static const char fn[] = "DiskLibDigestRecomputeInt";
   // A full recompute is a disable followed by a fresh enable, so the disk must have a digest to
   // begin with. This is also the only way to change the options; null options give the defaults.
   if (full) {
      DiskLibError e = DisableInt(path, ring, false);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to disable digest: %s", fn, Msg(e));
         return e;
      }
      e = DiskLibDigestEnableInt(path, ring, progress, data, options, 0);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to enable digest: %s", fn, Msg(e));
      }
      return e;
   }
   // Without full the hashes are computed again inside the existing digest, whose block size,
   // coverage and algorithm are already fixed, so new options are refused.
   if (options != nullptr) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: No digest params unless full recompute.", fn);
      return DISKLIBERR_INVAL;
   }
   DiskHandle h = nullptr;
   DigestLibFile *file = nullptr;
   DiskLibError e = OpenWithDigest(fn, path, ring, DigestError(DIGESTLIB_ERR_NOTFOUND), &h, &file);
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   DigestLibError de = DigestLib_FileHashRecompute(file, progress, data);
   if (de != DIGESTLIB_SUCCESS) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to recompute hashes for digest disk '%s': %s",
                   fn, path, DigestLib_Err2String(de));
      DiskLib_Close(h);
      return DigestError(de);
   }
   e = DiskLib_Close(h);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to close disk '%s': %s", fn, path, Msg(e));
   }
   return e;
}

extern "C" {

char *DiskLib_DigestFileName(const char *path)
{
   if (path == nullptr) {
      return nullptr;
   }
   std::string p = path;
   size_t slash = p.rfind('/');
   size_t dot = p.rfind('.');
   std::string stem = p, ext;
   // The dot counts as an extension only when it lies in the last component and does not start it.
   // "/vol/disk.img" becomes "/vol/disk-digest.img", "/v.1/disk" becomes "/v.1/disk-digest", and
   // "/vol/.hidden" becomes "/vol/.hidden-digest". The result is allocated and the caller frees
   // it.
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
      stem = p.substr(0, dot);
      ext = p.substr(dot);
   }
   std::string out = stem + "-" + "digest" + ext;
   return strdup(out.c_str());
}

char *DiskLibDigestFullPath(const char *dataPath, const char *name)
{
   if (dataPath == nullptr || name == nullptr) {
      return nullptr;
   }
   std::string d = dataPath;
   size_t slash = d.rfind('/');
   // An absolute name is used as it is, and so is any name when the data path has no directory
   // part. Otherwise "/vol/a/disk.img" with "disk-digest.img" gives "/vol/a/disk-digest.img". The
   // caller frees the copy.
   if (name[0] == '/' || slash == std::string::npos) {
      return strdup(name);
   }
   return strdup((d.substr(0, slash) + "/" + name).c_str());
}

void DiskLib_DigestGetDefaultConfigOptions(DigestOptions *o)
{
   DigestCreateParams p;
   DigestLib_InitCreateParams(&p);
   // Coverage, block size and algorithm come from the digest library's own defaults. The zeroing
   // leaves both flags at 0, so dualHash and createOption are off unless a caller sets them.
   memset(o, 0, sizeof *o);
   o->journalCoverage = p.journalCoverage;
   o->blockSize = p.blockSize;
   o->algorithm = p.hashAlgorithm;
}

// The tests form one chain, so the first that fails is the one logged. Their order matters: the
// block size is known to be non-zero before the last test divides by it.
DiskLibError DiskLibVerifyDigestOptions(const char *path, const DigestOptions *o)
{
   static const char fn[] = "DiskLibVerifyDigestOptions";
   const char *p = path != nullptr ? path : "";
   bool ok = true;
   const uint32_t MiB = 1u << 20;
   if (o->algorithm != DIGESTLIB_HASH_SHA1 && o->algorithm != DIGESTLIB_HASH_SHA256) {
      DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: invalid algorithm (%d).", p, o->algorithm);
      // The coverage must be a power of two in whole MiB: 4 MiB passes, 3 MiB does not. Zero
      // passes as well and is replaced by the default in ChooseOptions.
      ok = false;
   } else if (o->journalCoverage % MiB != 0 ||
              (o->journalCoverage != 0 && !IsPowerOfTwo(o->journalCoverage / MiB))) {
      DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: invalid journal coverage (%d).", p,
                   (int)o->journalCoverage);
      ok = false;
   } else if (o->blockSize == 0 || o->blockSize % 4096 != 0 ||
              !IsPowerOfTwo(o->blockSize / 4096) || o->journalCoverage % o->blockSize != 0) {
      DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: invalid block size (%d).", p, (int)o->blockSize);
      ok = false;
   } else if (o->algorithm == DIGESTLIB_HASH_SHA1 &&
              ((uint64_t)(o->journalCoverage / o->blockSize) * 20) % 512 != 0) {
      DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: invalid block size (%d) with journal (%d).", p,
                   (int)o->blockSize, (int)o->journalCoverage);
      ok = false;
   }
   (void)fn;
   if (!ok) {
      DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: invalid configuration found.", p);
      return DISKLIBERR_INVAL;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibSetDigestDDBEntry(DiskHandle digest)
{
   static const char fn[] = "DiskLibSetDigestDDBEntry";
   DiskLibError e = DiskLib_DBSet(digest, "isDigest", "true");
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB digest flag: %s", fn, Msg(e));
      return e;
   }
   /* digestVersion "3" belongs to the version-3 format, off on this system. */
   if (DigestLib_GetDefaultVersion() >= 3) {
      e = DiskLib_DBSet(digest, "digestVersion", "3");
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: failed to set DDB digest version: %s", fn, Msg(e));
      }
   }
   return e;
}

DiskLibError DiskLib_DigestEnable(const char *path, KeySafeUserRing *ring,
                                  DiskLibDigestProgressFunc progress, void *data)
{
   return DiskLibDigestEnableInt(path, ring, progress, data, nullptr, 0);
}

DiskLibError DiskLib_DigestEnableWithOptions(const char *path, KeySafeUserRing *ring,
                                             DiskLibDigestProgressFunc progress, void *data,
                                             const DigestOptions *options)
{
   return DiskLibDigestEnableInt(path, ring, progress, data, options, 0);
}

DiskLibError DiskLib_DigestEnableAcceptExisting(const char *path, KeySafeUserRing *ring,
                                                DiskLibDigestProgressFunc progress, void *data)
{
   // The two flags work together: a digest the disk already names is left alone, and any digest
   // made for a link is only initialised, so no data is read for hashes.
   return DiskLibDigestEnableInt(path, ring, progress, data, nullptr,
                                 DISKLIB_DIGEST_ACCEPT_EXISTING | DISKLIB_DIGEST_NO_HASHES);
}

DiskLibError DiskLibDigestEnableInt(const char *path, KeySafeUserRing *ring,
                                    DiskLibDigestProgressFunc progress, void *data,
                                    const DigestOptions *given, uint32_t flags)
{
   if (path == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DigestEnable run(path, ring, progress, data, flags);
   DiskLibError e = run.OpenDisk();
   // Each step runs only if the one before it succeeded. The checks come first because
   // ClearStaleDigest is the first step that changes anything on disk: a wrong type, a bad option
   // or an unsupported sector size is refused before an existing digest is touched.
   if (DISKLIB_SUCCEEDED(e)) {
      e = run.CheckDisk();
   }
   if (DISKLIB_SUCCEEDED(e)) {
      e = run.ChooseOptions(given);
   }
   if (DISKLIB_SUCCEEDED(e)) {
      e = run.CheckAdapterAndSectors();
   }
   if (DISKLIB_SUCCEEDED(e)) {
      run.KeepChainAndClose();
      e = run.ClearStaleDigest();
   }
   if (DISKLIB_SUCCEEDED(e)) {
      e = run.FollowNativeVolumes();
   }
   if (DISKLIB_SUCCEEDED(e)) {
      e = run.MakeDigests();
   }
   return e;
}

DiskLibError DiskLib_DigestDisable(const char *path, KeySafeUserRing *ring, bool allLinks)
{
   static const char fn[] = "DiskLib_DigestDisable";
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError e =
      DiskLib_OpenWithInfo(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT, ring, &h, &info);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s", fn, path, Msg(e));
      return e;
   }
   // Both facts are read before the info and the handle go, as the disk must be closed again
   // before DisableInt opens it for itself.
   bool has = h->digestHandle != nullptr;
   int32_t links = info->numLinks;
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   if (!has) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: No digest disk associated.", fn);
      return DISKLIBERR_INVAL;
   }
   if (links == 1 || allLinks) {
      return DisableInt(path, ring, allLinks);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_DigestRecompute(const char *path, KeySafeUserRing *ring,
                                     DiskLibDigestProgressFunc progress, void *data, bool full)
{
   return RecomputeInt(path, ring, progress, data, full, nullptr);
}

DiskLibError DiskLib_DigestRecomputeWithOptions(const char *path, KeySafeUserRing *ring,
                                                DiskLibDigestProgressFunc progress, void *data,
                                                const DigestOptions *options)
{
   // Passing options is what selects the full recompute here; with null the hashes are recomputed
   // in place.
   return RecomputeInt(path, ring, progress, data, options != nullptr, options);
}

DiskLibError DiskLib_DigestNeedRecompute(const char *path, KeySafeUserRing *ring, bool *need)
{
   static const char fn[] = "DiskLib_DigestNeedRecompute";
   if (need == nullptr) {
      return DISKLIBERR_INVAL;
   }
   *need = false;
   DiskHandle h = nullptr;
   DiskLibError e = DiskLib_Open(path, DISKLIB_OPEN_LOCK, ring, &h);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s", fn, path, Msg(e));
      return e;
   }
   DigestLibFile *file = FileOf(h);
   if (file == nullptr) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: No digest handle associated.", fn);
      DiskLib_Close(h);
      return DISKLIBERR_INVAL;
   }
   *need = DigestLib_FileNeedRecompute(file);
   // The answer has already been stored at this point, so it is set even when the close fails and
   // an error is returned.
   return DiskLib_Close(h);
}

DiskLibError DiskLib_DigestCheck(const char *path, KeySafeUserRing *ring, bool,
                                 DiskLibDigestProgressFunc progress, void *data,
                                 uint32_t *count, DigestMismatch **details)
{
   static const char fn[] = "DiskLib_DigestCheck";
   // The outputs are cleared before the open, so a caller finds a count of 0 and no details if the
   // disk cannot be opened. Either pointer may be null at this stage.
   if (count != nullptr) {
      *count = 0;
   }
   if (details != nullptr) {
      *details = nullptr;
   }
   DiskHandle h = nullptr;
   DigestLibFile *file = nullptr;
   DiskLibError e = OpenWithDigest(fn, path, ring, DISKLIBERR_INVAL, &h, &file);
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   DigestLibError de = DigestLib_DiskCheck(file, nullptr, progress, data, count, details);
   DiskLib_Close(h);
   if (de != DIGESTLIB_SUCCESS) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to check digest disk: %s", fn,
                   DigestLib_Err2String(de));
      return DigestError(de);
   }
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"
