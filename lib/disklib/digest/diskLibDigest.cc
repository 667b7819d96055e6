/*
 * Content digest disks: names, keys, enabling, disabling, recomputing, the
 * queries and the hooks of the open, close, write and child-create paths.
 *
 * Digest disks are monolithic sparse disks of 128-sector grains sized by
 * the digest library; the digest of a child link is a child of the digest
 * of its parent link, so records of chunks the child never wrote read
 * through to the parent's digest.  Every digest-library failure becomes
 * DIGEST with the library's code as sub-error.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "disklib/digest/digestLib.h"
#include "disklib/digest/diskLibDigestNative.h"
#include "disklib/digest/digestLibInt.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/links/chain.h"
#include "disklib/links/link.h"
#include "disklib/handle/diskLibSnapshotNotify.h"
#include "disklib/create/diskLibCreateNative.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/handle/diskLibChainModify.h"
#include "disklib/handle/diskLibDigest.h"
#include "disklib/grow/diskLibGrow.h"
#include "disklib/diskLibInt.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"
#include "datastruct/bitvector.h"
#include "datastruct/iovector.h"
#include "core/scopeGuard.h"

#define DIGESTLIBLOG(level, fmt, ...)                                                         \
   (Log_LevelMayShow(DISKLIB_ROUTE(level))                                                    \
       ? Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_DIGEST   : " fmt, ##__VA_ARGS__)        \
       : (void)0)

namespace {

constexpr uint64_t kAllocChunk = 2048;

const char *Msg(DiskLibError e) { return DiskLib_Err2String(e); }

/* While a grow keeps a digest open apart from its disk, the opens the grow
 * makes of the disk (and of a replacing copy) leave the digest alone: it
 * is locked by the grow, and its header still describes the old size. */
thread_local int gGrowingWithDigest = 0;

DiskLibError DigestError(DigestLibError e) { return DiskLib_MakeError(DISKLIBERR_DIGEST, e); }

std::string BaseName(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

DigestLibFile *FileOf(DiskHandle h)
{
   return h != nullptr ? static_cast<DigestLibFile *>(h->digestHandle) : nullptr;
}

void ToCreateParams(const DigestOptions *o, DigestCreateParams *p)
{
   memset(p, 0, sizeof *p);
   p->journalCoverage = o->journalCoverage;
   p->blockSize = o->blockSize;
   p->hashAlgorithm = o->algorithm;
   p->dualHash = o->flags[0];
   p->createOption = o->flags[1];
}

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool HasDigestKey(DiskHandle h, std::string *name)
{
   char *value = nullptr;
   DiskLibError e = DiskLib_DBGet(h, "digestFilename", &value);
   bool has = DISKLIB_SUCCEEDED(e) && value != nullptr && value[0] != '\0';
   if (has && name != nullptr) {
      *name = value;
   }
   free(value);
   return has;
}

/* Removes both keys from the top link; failures are logged by the caller's words. */
void RemoveDigestKeys(DiskHandle h, const char *fn, const char *nameLine, const char *typeLine)
{
   DiskLibError e = DiskLib_DBRemove(h, "digestFilename");
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: %s: %s", fn, nameLine, Msg(e));
   }
   e = DiskLib_DBRemove(h, "digestType");
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: %s: %s", fn, typeLine, Msg(e));
   }
}

/* One link's digest disk: the base a new sparse disk, later links children
 * of the previous link's digest.  FILEEXISTS deletes the old file and
 * creates once more. */
DiskLibError CreateDigestDisk(const char *fn, const std::string &digestPath, bool base,
                              const std::string &previousDigest, uint64_t capacity,
                              const DigestOptions &options, uint32_t adapterType,
                              const DiskLibInfo *info, const ObjLibExtParams *object,
                              uint32_t childFlags)
{
   for (int attempt = 0; attempt < 2; attempt++) {
      DiskLibError e;
      if (base) {
         DigestCreateParams p;
         ToCreateParams(&options, &p);
         uint64_t size = 0;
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
         if (object != nullptr) {
            ObjLib_CopyExtParams(object, &cp.objParams);
         }
         e = DiskLib_Create(&cp, nullptr, nullptr);
         DiskLib_FreeCreateParam(&cp);
      } else {
         DiskHandle prev = nullptr;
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
               ObjLib_FreeExtParams(&cp.objParams);
               ObjLib_CopyExtParams(object, &cp.objParams);
            }
            e = DiskLib_CreateChild(prev, &cp, nullptr, nullptr);
            DiskLib_FreeCreateParam(&cp);
         }
         DiskLib_Close(prev);
      }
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

/*
 * A Kovas digest that is no native child keeps the running point's object
 * exactly when its data disk does (dataObj: the data disk's object, or
 * none); the capability call itself knows whether the conversion is on.
 */
DiskLibError AlignNativeCapability(DiskHandle digest, const std::string &digestPath,
                                   const ObjLibExtParams *dataObj)
{
   if (dataObj == nullptr || dataObj->objType != OBJLIB_TYPE_KOVAS) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibInfo *info = nullptr;
   ChainInfo *chain = nullptr;
   DiskLibError e = DiskLibGetInfo(digest, &info, false, false, &chain);
   const LinkInfo *top =
      DISKLIB_SUCCEEDED(e) && chain != nullptr && chain->numLinks > 0 ? chain->links[0] : nullptr;
   if (top != nullptr && top->firstExtentObject != nullptr &&
       top->firstExtentObject->objType == OBJLIB_TYPE_KOVAS &&
       (top->nativeParentHint == nullptr || top->nativeParentHint[0] == '\0')) {
      const char *extent = top->extentCount > 0 ? top->extentInfo[0]->fileName : nullptr;
      e = DiskLibDigestAdjustNativeCapability(dataObj, digestPath.c_str(), extent,
                                              top->firstExtentObject);
   }
   DiskChainFreeInfo(chain);
   DiskLib_FreeInfo(info);
   return e;
}

/* Post create: the new digest disk is marked a digest and takes its data
 * disk's native capability. */
DiskLibError PostCreate(const char *fn, const std::string &digestPath,
                        const ObjLibExtParams *dataObj)
{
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
   DiskLibError ce = DiskLib_Close(d);
   return DISKLIB_FAILED(e) ? e : ce;
}

DiskLibError Capability(const ObjLibExtParams *object, const char *name, bool *capable)
{
   *capable = false;
   ObjLibError oerr =
      ObjLib_IsCapabilitySupportedByObjID(object->objectId, object, name, capable);
   return oerr == OBJLIB_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS
                                 : DiskLib_MakeErrorFromObjLib(oerr);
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
   bool onStore = dataObj != nullptr && dataObj->objType != OBJLIB_TYPE_FILE;
   bool nativePossible = false;
   DiskLibError e = DISKLIBERR_SUCCESS;
   if (onStore) {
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
   e = DiskLib_CreateDigestObjExtParams(digestPath.c_str(), 0, policy,
                                        onKovas ? dataObj->backendKeys : nullptr, out);
   free(policy);
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   if (nativePossible && !NativeCapableType((*out)->objType)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR,
                   "%s: Cannot support non-native-capable digest disk of type '%s' for "
                   "native-capable disk '%s'",
                   fn, DiskLib_CreateTypeName(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE),
                   linkPath.c_str());
      ObjLib_FreeExtParams(out);
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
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
   const ObjLibExtParams *prevObj = info->objParams;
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
            e = DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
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
   uint64_t numChunks = (capacity + chunkSectors - 1) / chunkSectors;
   BitVector *bv = BitVector_Alloc(numChunks == 0 ? 1 : numChunks);
   if (bv == nullptr) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Cannot allocate bitvector.", fn);
      return nullptr;
   }
   uint64_t per = chunkSectors / kAllocChunk;
   uint64_t bits = alloc != nullptr ? alloc->numBits : 0;
   DIGESTLIBLOG(DISKLIB_LOG_TRIVIA,
                "%s: chunkSize %ld nbBits %ld bitsPerChunk %d numChunkBits %d bv %lu chunkBit %lu",
                fn, (long)chunkSectors, (long)bits, (int)per, (int)numChunks,
                (unsigned long)bits, (unsigned long)numChunks);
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
   if (DISKLIB_SUCCEEDED(e) && (flags & DISKLIB_DIGEST_NO_HASHES) == 0) {
      uint64_t chunk = DigestLib_GetChunkSectors(file);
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
      de = DigestLib_FileClose(file);
      if (de != DIGESTLIB_SUCCESS && DISKLIB_SUCCEEDED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to close digest disk '%s': %s", fn,
                      digestPath.c_str(), DigestLib_Err2String(de));
         e = DigestError(de);
      }
   }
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

DiskLibError RecomputeInt(const char *path, KeySafeUserRing *ring,
                          DiskLibDigestProgressFunc progress, void *data, bool full,
                          const DigestOptions *options)
{
   static const char fn[] = "DiskLibDigestRecomputeInt";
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

}  // namespace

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
   if (name[0] == '/' || slash == std::string::npos) {
      return strdup(name);
   }
   return strdup((d.substr(0, slash) + "/" + name).c_str());
}

void DiskLib_DigestGetDefaultConfigOptions(DigestOptions *o)
{
   DigestCreateParams p;
   DigestLib_InitCreateParams(&p);
   memset(o, 0, sizeof *o);
   o->journalCoverage = p.journalCoverage;
   o->blockSize = p.blockSize;
   o->algorithm = p.hashAlgorithm;
}

DiskLibError DiskLibVerifyDigestOptions(const char *path, const DigestOptions *o)
{
   static const char fn[] = "DiskLibVerifyDigestOptions";
   const char *p = path != nullptr ? path : "";
   bool ok = true;
   const uint32_t MiB = 1u << 20;
   if (o->algorithm != DIGESTLIB_HASH_SHA1 && o->algorithm != DIGESTLIB_HASH_SHA256) {
      DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: invalid algorithm (%d).", p, o->algorithm);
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
   return DiskLibDigestEnableInt(path, ring, progress, data, nullptr,
                                 DISKLIB_DIGEST_ACCEPT_EXISTING | DISKLIB_DIGEST_NO_HASHES);
}

DiskLibError DiskLibDigestEnableInt(const char *path, KeySafeUserRing *ring,
                                    DiskLibDigestProgressFunc progress, void *data,
                                    const DigestOptions *given, uint32_t flags)
{
   static const char fn[] = "DiskLibDigestEnableInt";
   if (path == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError e =
      DiskLib_OpenWithInfo(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT, ring, &h, &info);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open disk: %s", fn, Msg(e));
      return e;
   }
   auto closeDisk = [&]() {
      DiskLib_FreeInfo(info);
      info = nullptr;
      if (h != nullptr) {
         DiskLib_Close(h);
         h = nullptr;
      }
   };
   if (!DiskLib_CreateTypeIsDigestCapable(info->createType) ||
       !DiskLib_CreateTypeIsDigestCapable(info->topCreateType)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: cannot enable digest for disk of type '%s'.", fn,
                   DiskLib_CreateTypeNameChecked(info->createType));
      closeDisk();
      return DISKLIBERR_INVAL;
   }
   if (info->isEncrypted || info->isEncryptedPackage) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Cannot enable digest for an encrypted disk %s.", fn,
                   path);
      closeDisk();
      return DISKLIBERR_NOTSUPPORTED;
   }
   DigestOptions options;
   if (given != nullptr) {
      e = DiskLibVerifyDigestOptions(path, given);
      if (DISKLIB_FAILED(e)) {
         closeDisk();
         return e;
      }
      options = *given;
   } else {
      DiskLib_DigestGetDefaultConfigOptions(&options);
   }
   if (options.journalCoverage == 0) {
      /* A coverage of 0 asks for the default chunk. */
      DigestOptions d;
      DiskLib_DigestGetDefaultConfigOptions(&d);
      options.journalCoverage = d.journalCoverage;
   }
   std::string existing;
   bool hasDigest = info->digestFilename != nullptr && info->digestFilename[0] != '\0';
   if (hasDigest) {
      existing = info->digestFilename;
   }
   uint32_t adapterType = DISKLIB_ADAPTER_IDE;
   if (DISKLIB_FAILED(DiskLib_GetAdapterType(h, &adapterType))) {
      DIGESTLIBLOG(DISKLIB_LOG_WARNING, "%s: Ignoring failure to get adapter type: %s", fn,
                   "no adapter type");
      adapterType = DISKLIB_ADAPTER_IDE;
   }
   if (adapterType < 1 || adapterType > 5) {
      closeDisk();
      return DISKLIBERR_INVAL;
   }
   if (DigestLib_GetDefaultVersion() < 2 && info->logicalSectorSize == 4096) {
      closeDisk();
      return DISKLIBERR_NOTSUPPORTED;
   }
   DiskLibInfo infoCopy = *info;
   std::vector<std::string> links;
   for (int32_t i = 0; i < info->numLinks && info->linkNames != nullptr; i++) {
      links.push_back(info->linkNames[i]);
   }
   uint32_t logical = info->logicalSectorSize, physical = info->physicalSectorSize;
   (void)infoCopy;
   closeDisk();
   if (hasDigest && (flags & DISKLIB_DIGEST_ACCEPT_EXISTING) == 0) {
      char *full = DiskLibDigestFullPath(path, existing.c_str());
      bool exists = full != nullptr && File_Exists(full);
      free(full);
      if (exists) {
         DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: disk '%s' is associated with a digest disk '%s'.",
                      fn, path, existing.c_str());
         e = DisableInt(path, ring, false);
         if (DISKLIB_FAILED(e)) {
            DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: could not disable digest: %s", fn, Msg(e));
            return e;
         }
      } else {
         DiskHandle leaf = nullptr;
         if (DISKLIB_SUCCEEDED(DiskLib_Open(path, DISKLIB_OPEN_NOIO, ring, &leaf))) {
            RemoveDigestKeys(leaf, fn, "Ignoring failure to remove DDB_DIGEST",
                             "Ignoring failure to remove DDB_DIGEST_TYPE");
            DiskLib_Close(leaf);
         }
      }
   }
   /* A native chain's digests follow its volumes, not the links one open
    * finds. */
   std::vector<int32_t> entryFlags(links.size(), 0);
   bool nativeChain = false;
   {
      int32_t n = 0;
      DiskLibDigestChainEntry *list = nullptr;
      e = DiskLibDigestGetChainList(path, &n, &list, &nativeChain);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR,
                      "%s: Failed to get list of native snap volumes for '%s': %s", fn, path,
                      Msg(e));
         return e;
      }
      if (nativeChain) {
         links.clear();
         entryFlags.clear();
         for (int32_t j = 0; j < n; j++) {
            links.push_back(list[j].path);
            entryFlags.push_back(list[j].flag);
         }
      }
      DiskLibDigestFreeChainList(list, n);
   }
   /* What this enable made, leaf last: a later failure takes it away again,
    * so a refused enable leaves the chain as it found it. */
   std::vector<std::pair<std::string, std::string>> made;
   auto undoMade = [&]() {
      for (auto it = made.rbegin(); it != made.rend(); ++it) {
         DiskHandle dataLink = nullptr;
         if (DISKLIB_SUCCEEDED(
                DiskLib_Open(it->first.c_str(), DISKLIB_OPEN_NOIO, ring, &dataLink))) {
            RemoveDigestKeys(dataLink, fn, "Failed to remove DDB_DIGEST",
                             "Failed to remove DDB_DIGEST_TYPE");
            DiskLib_Close(dataLink);
         }
         DiskLib_Unlink(it->second.c_str(), nullptr);
      }
   };
   /* From the base (the last link) to the leaf. */
   std::string previousDigest;
   bool previousHadDigest = false;
   uint32_t count = (uint32_t)links.size();
   for (uint32_t k = 0; k < count; k++) {
      size_t i = count - 1 - k;
      const std::string &linkPath = links[i];
      bool base = k == 0;
      char *dp = DiskLib_DigestFileName(linkPath.c_str());
      std::string digestPath = dp;
      free(dp);
      BitVector *alloc = nullptr;
      DiskHandle link = nullptr;
      if ((flags & DISKLIB_DIGEST_NO_HASHES) == 0) {
         e = DiskLib_Open(linkPath.c_str(), DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK, ring, &link);
         if (DISKLIB_FAILED(e)) {
            DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: '%s' failed to open with OPEN_RDONLY: %s", fn,
                         linkPath.c_str(), Msg(e));
            undoMade();
            return e;
         }
         /* The first volume of a native chain, and a link over a native
          * parent, hash what they hold themselves: the parent's digest
          * answers for the rest. */
         bool ownOnly = nativeChain && base;
         DiskLibInfo *ai = nullptr;
         if (!ownOnly && DISKLIB_SUCCEEDED(DiskLib_GetInfo(link, &ai))) {
            ownOnly = ai->nativeParentHint != nullptr && ai->nativeParentHint[0] != '\0';
         }
         DiskLib_FreeInfo(ai);
         uint64_t numChunks = UINT64_MAX;
         e = DiskLib_GetAllocatedSectorChunksInRange(
            link, 0, 1, kAllocChunk, 0, ownOnly ? DISKLIB_CHUNKS_THIS_LINK_ONLY : 0, nullptr,
            nullptr, &numChunks, &alloc);
         DiskLib_Close(link);
         link = nullptr;
         if (DISKLIB_FAILED(e)) {
            DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: '%s' cannot retrieve bitmap %s (%d)", fn,
                         linkPath.c_str(), Msg(e), (int)e);
            undoMade();
            return e;
         }
      }
      e = DiskLib_Open(linkPath.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, ring, &link);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: '%s' fail to open with OPEN_LOCK | OPEN_PARENT: %s (%d)",
                      fn, linkPath.c_str(), Msg(e), (int)e);
         /* A link someone else holds may already have its digest: then it
          * is passed over, else the lock failure stands. */
         std::string held;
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
            link = nullptr;
         }
         BitVector_Free(alloc);
         if (has) {
            DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: '%s' already has digest disk", fn,
                         linkPath.c_str());
            char *full = DiskLibDigestFullPath(linkPath.c_str(), held.c_str());
            previousDigest = full;
            free(full);
            previousHadDigest = true;
            continue;
         }
         if (DISKLIB_SUCCEEDED(ne)) {
            DIGESTLIBLOG(DISKLIB_LOG_ERROR,
                         "%s: '%s' Failed to open with OPEN_LOCK | OPEN_PARENT, and also does "
                         "not have a digest disk.",
                         fn, linkPath.c_str());
         }
         undoMade();
         return DISKLIB_FAILED(ne) ? ne : e;
      }
      DIGESTLIBLOG(DISKLIB_LOG_VERBOSE, "%s: '%s' open with OPEN_LOCK | OPEN_PARENT", fn,
                   linkPath.c_str());
      std::string name;
      if (HasDigestKey(link, &name)) {
         DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: '%s' has already digest disk associated with it", fn,
                      linkPath.c_str());
         char *full = DiskLibDigestFullPath(linkPath.c_str(), name.c_str());
         previousDigest = full;
         free(full);
         previousHadDigest = true;
         DiskLib_Close(link);
         BitVector_Free(alloc);
         if (i == 0 && (flags & DISKLIB_DIGEST_ACCEPT_EXISTING) != 0) {
            DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: Accepting existing digest file.", fn);
         }
         continue;
      }
      DiskLibInfo linkInfo = {};
      linkInfo.logicalSectorSize = logical;
      linkInfo.physicalSectorSize = physical;
      ObjLibExtParams *digestObj = nullptr;
      uint32_t childFlags = 0;
      DiskLibDigestTopFacts facts;
      e = facts.Read(link);
      uint64_t capacity = DISKLIB_SUCCEEDED(e) ? facts.info->capacity : 0;
      const ObjLibExtParams *dataObj = DISKLIB_SUCCEEDED(e) ? facts.Object() : nullptr;
      bool onStore = dataObj != nullptr && dataObj->objType != OBJLIB_TYPE_FILE;
      bool onKovas = onStore && dataObj->objType == OBJLIB_TYPE_KOVAS;
      if (DISKLIB_SUCCEEDED(e) && base) {
         e = BaseDigestObject(fn, linkPath, digestPath, dataObj, facts.Link(), &digestObj);
      } else if (DISKLIB_SUCCEEDED(e)) {
         if (nativeChain && !(entryFlags[i] == 1 && onKovas)) {
            childFlags = facts.info->isNativeLinkedClone ? 0x22u : 0x2u;
         }
         e = ChildDigestObject(fn, digestPath, previousDigest, onKovas,
                               previousHadDigest || flags != 0, &childFlags, &digestObj);
      }
      if (DISKLIB_SUCCEEDED(e)) {
         e = CreateDigestDisk(fn, digestPath, base, previousDigest, capacity, options,
                              adapterType, &linkInfo, digestObj, childFlags);
      }
      uint32_t digestObjType = digestObj != nullptr ? digestObj->objType : OBJLIB_TYPE_FILE;
      ObjLib_FreeExtParams(&digestObj);
      if (DISKLIB_SUCCEEDED(e)) {
         e = PostCreate(fn, digestPath, onStore ? dataObj : nullptr);
         if (DISKLIB_FAILED(e)) {
            DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed post create processing: %s", fn, Msg(e));
            DiskLib_Unlink(digestPath.c_str(), nullptr);
         }
      }
      if (DISKLIB_SUCCEEDED(e)) {
         e = ProcessLink(fn, link, linkPath, digestPath, base, options, alloc, count - 1 - k,
                         count, progress, data, flags, digestObjType);
      }
      BitVector_Free(alloc);
      DiskLibError ce = DiskLib_Close(link);
      if (DISKLIB_SUCCEEDED(e)) {
         e = ce;
      }
      if (DISKLIB_SUCCEEDED(e)) {
         made.emplace_back(linkPath, digestPath);
      }
      /* A Kovas volume below one reached by its name hint is a copied child
       * of the store's: its digest is finished as one. */
      if (DISKLIB_SUCCEEDED(e) && nativeChain && onKovas && i > 0 && entryFlags[i - 1] == 1) {
         e = FinalizeDigest(fn, digestPath);
      }
      if (DISKLIB_FAILED(e)) {
         if (DISKLIB_ERROR_CODE(e) == DISKLIBERR_FILEEXISTS &&
             (flags & DISKLIB_DIGEST_ACCEPT_EXISTING) != 0) {
            DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: Accepting existing digest file.", fn);
            return DISKLIBERR_SUCCESS;
         }
         undoMade();
         return e;
      }
      DIGESTLIBLOG(DISKLIB_LOG_TRIVIA, "%s: Digest disk '%s' created successfully", fn,
                   digestPath.c_str());
      previousDigest = digestPath;
      previousHadDigest = false;
   }
   return DISKLIBERR_SUCCESS;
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
   return DiskLib_Close(h);
}

DiskLibError DiskLib_DigestDiskAttach(const char *path, const char *digestPath,
                                      KeySafeUserRing *ring, uint32_t options,
                                      DiskLibDigestProgressFunc progress, void *data)
{
   static const char fn[] = "DiskLib_DigestDiskAttach";
   const uint32_t create = DISKLIB_DIGEST_ATTACH_CREATE;
   if (path == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (digestPath != nullptr && (options & 0x7u) == 0) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid option 0x%x", fn, options);
      return DISKLIBERR_INVAL;
   }
   if (digestPath == nullptr) {
      if ((options & ~0xcu) != 0) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid arguments.", fn);
         return DISKLIBERR_INVAL;
      }
      if ((options & create) == 0) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid option 0x%x", fn, options);
         return DISKLIBERR_INVAL;
      }
   }
   DiskLibError e;
   if (digestPath != nullptr && (options & ~create) != 0) {
      DiskHandle g = nullptr;
      e = DiskLib_Open(digestPath, DISKLIB_OPEN_NOIO, ring, &g);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open digest disk '%s': %s", fn,
                      digestPath, Msg(e));
         return DISKLIBERR_INVAL;
      }
      e = DiskLibSetDigestDDBEntry(g);
      DiskLib_Close(g);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set digest DDB entry: %s", fn, Msg(e));
         return DISKLIBERR_INVAL;
      }
   }
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   e = DiskLib_OpenWithInfo(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT, ring, &h, &info);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s", fn, path, Msg(e));
      return e;
   }
   bool has = info->digestFilename != nullptr && info->digestFilename[0] != '\0';
   std::string name = has ? info->digestFilename : "";
   std::string leaf = info->linkNames != nullptr ? info->linkNames[0] : path;
   std::string parentLink =
      info->numLinks > 1 && info->linkNames != nullptr ? info->linkNames[1] : "";
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   if ((options & DISKLIB_DIGEST_ATTACH_REFUSE_EXISTING) && has) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: A digest disk '%s' is already attached.", fn,
                   name.c_str());
      return DISKLIBERR_INVAL;
   }
   char *x = DiskLib_DigestFileName(leaf.c_str());
   std::string X = BaseName(x);
   free(x);
   char *xp = DiskLibDigestFullPath(leaf.c_str(), X.c_str());
   std::string XP = xp;
   free(xp);
   bool E = File_Exists(XP.c_str());
   bool same = false;
   if (digestPath != nullptr) {
      char *a = File_FullPath(digestPath);
      same = a != nullptr && XP == a;
      free(a);
   }
   bool replace = false, doCreate = false, rename = false;
   if (same && E && has && options != create) {
      DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: The digest '%s' is already attached.", fn,
                   XP.c_str());
      return DISKLIBERR_SUCCESS;
   }
   if (same) {
      doCreate = (options & create) != 0;
      replace = doCreate && E;
   } else if ((options & DISKLIB_DIGEST_ATTACH_REPLACE) == 0) {
      doCreate = (options & create) != 0;
      replace = doCreate && E;
      rename = !doCreate;
   } else {
      replace = E;
      doCreate = (options & create) != 0;
      rename = !doCreate;
   }
   if (replace) {
      DiskLibError ue = DiskLib_Unlink(XP.c_str(), ring);
      if (DISKLIB_FAILED(ue)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to unlink '%s': %s", fn, XP.c_str(),
                      Msg(ue));
         return ue;
      }
      DiskHandle d = nullptr;
      if (DISKLIB_SUCCEEDED(DiskLib_Open(path, DISKLIB_OPEN_NOIO, ring, &d))) {
         RemoveDigestKeys(d, fn, "Failed to remove DDB digest.", "Failed to remove DDB digest type.");
         DiskLib_Close(d);
      }
   }
   if (doCreate) {
      e = DiskLibDigestEnableInt(path, ring, progress, data, nullptr,
                                 DISKLIB_DIGEST_NO_HASHES);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to create digest: %s", fn, Msg(e));
         return DISKLIB_ERROR_CODE(e) == DISKLIBERR_DIGEST ? e
                                                            : DiskLib_MakeError(DISKLIBERR_DIGEST, e);
      }
      return DISKLIBERR_SUCCESS;
   }
   if (rename) {
      e = DiskLib_Rename(digestPath, XP.c_str(), ring);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to rename digest to '%s': %s", fn,
                      XP.c_str(), Msg(e));
         return e;
      }
   }
   /* Attach: the disk names the digest; a digest of a child link stands on
    * the digest of the parent link. */
   DiskHandle g = nullptr;
   e = DiskLib_Open(XP.c_str(), DISKLIB_OPEN_NOIO, ring, &g);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to reopen digest disk '%s': %s", fn,
                   XP.c_str(), Msg(e));
      return e;
   }
   DiskHandle d = nullptr;
   e = DiskLib_Open(path, DISKLIB_OPEN_NOIO, ring, &d);
   if (DISKLIB_SUCCEEDED(e)) {
      e = DiskLib_DBSet(d, "digestFilename", X.c_str());
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB digest name: %s", fn, Msg(e));
         DiskLib_DBRemove(g, "isDigest");
      } else {
         e = DiskLib_DBSet(d, "digestType", "file");
         if (DISKLIB_FAILED(e)) {
            DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB digest type: %s", fn, Msg(e));
            DiskLib_DBRemove(d, "digestFilename");
            DiskLib_DBRemove(g, "isDigest");
         }
      }
      DiskLib_Close(d);
   }
   if (DISKLIB_SUCCEEDED(e) && !parentLink.empty()) {
      char *pd = DiskLib_DigestFileName(parentLink.c_str());
      DiskHandle p = nullptr;
      DiskLibInfo *pinfo = nullptr, *ginfo = nullptr;
      e = DiskLib_OpenWithInfo(pd, DISKLIB_OPEN_NOIO, ring, &p, &pinfo);
      if (DISKLIB_FAILED(e)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open digest parent '%s': %s", fn, pd,
                      Msg(e));
         e = DISKLIBERR_INVAL;
      } else {
         e = DiskLib_GetInfo(g, &ginfo);
         if (DISKLIB_SUCCEEDED(e)) {
            std::string hint = BaseName(pd);
            free(ginfo->parentFileNameHint);
            ginfo->parentFileNameHint = const_cast<char *>(hint.c_str());
            ginfo->parentContentId = pinfo->contentId;
            e = DiskLib_SetInfo(g, ginfo);
            ginfo->parentFileNameHint = nullptr;
         }
         if (DISKLIB_FAILED(e)) {
            DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set info on digest disk '%s: %s", fn,
                         XP.c_str(), Msg(e));
            e = DISKLIBERR_INVAL;
         }
         DiskLib_FreeInfo(ginfo);
         DiskLib_FreeInfo(pinfo);
         DiskLib_Close(p);
      }
      free(pd);
   }
   DiskLib_Close(g);
   return e;
}

DiskLibError DiskLib_DigestCheck(const char *path, KeySafeUserRing *ring, bool,
                                 DiskLibDigestProgressFunc progress, void *data,
                                 uint32_t *count, DigestMismatch **details)
{
   static const char fn[] = "DiskLib_DigestCheck";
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

DiskLibError DiskLib_DigestGetInfo(DiskHandle h, DiskLibInfo **diskInfo, DigestInfo **digestInfo)
{
   static const char fn[] = "DiskLib_DigestGetInfo";
   if (digestInfo == nullptr) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Output param required.", fn);
      return DISKLIBERR_INVAL;
   }
   *digestInfo = nullptr;
   if (diskInfo != nullptr) {
      *diskInfo = nullptr;
   }
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DigestLibFile *file = FileOf(h);
   if (diskInfo == nullptr && file == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibInfo *info = nullptr;
   DiskLibError e = DiskLib_GetInfo(h, &info);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get info: %s", fn, Msg(e));
      return e;
   }
   if (file != nullptr) {
      DigestLibError de = DigestLib_DigestGetInfo(file, info, digestInfo);
      if (de != DIGESTLIB_SUCCESS) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get digest info: %s", fn,
                      DigestLib_Err2String(de));
         DiskLib_FreeInfo(info);
         return DISKLIBERR_INVAL;
      }
   }
   if (diskInfo != nullptr) {
      *diskInfo = info;
   } else {
      DiskLib_FreeInfo(info);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_DigestGetHashByOffset(DiskHandle h, uint32_t count, uint64_t *offsets,
                                           BitVector *found, uint8_t *hashes,
                                           uint32_t bufferSize)
{
   static const char fn[] = "DiskLib_DigestGetHashByOffset";
   if (h == nullptr) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid disk handle.", fn);
      return DISKLIBERR_INVAL;
   }
   if (offsets == nullptr || found == nullptr || hashes == nullptr) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid parameter(s).", fn);
      return DISKLIBERR_INVAL;
   }
   DigestLibFile *file = FileOf(h);
   if (file == nullptr) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: no digest disk associated.", fn);
      return DISKLIBERR_INVAL;
   }
   const DigestHeader *hdr = DigestLib_GetHeader(file);
   /* The buffer must hold a record for every offset asked for. */
   if ((uint64_t)count * hdr->hashSize > bufferSize) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid parameter(s).", fn);
      return DISKLIBERR_INVAL;
   }
   DigestLibError de = DigestLib_FileGetHashByOffset(file, count, offsets, found, hashes, nullptr);
   if (de != DIGESTLIB_SUCCESS) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: could not retrieve crypto-hash codes: %s", fn,
                   DigestLib_Err2String(de));
      return DigestError(de);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_DigestGetFormatVersion(DiskHandle h, uint8_t *version)
{
   static const char fn[] = "DiskLib_DigestGetFormatVersion";
   if (DigestLib_GetFormatVersion(FileOf(h), version) != DIGESTLIB_SUCCESS) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid digest meta from disk handle.", fn);
      return DISKLIBERR_INVAL;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_HasDigestAndOpened(DiskHandle h, bool *opened)
{
   static const char fn[] = "DiskLib_HasDigestAndOpened";
   if (h == nullptr || opened == nullptr) {
      return DISKLIBERR_INVAL;
   }
   *opened = false;
   std::string name;
   if (!HasDigestKey(h, &name)) {
      return DISKLIBERR_SUCCESS;
   }
   if (h->digestHandle == nullptr) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to find digest '%s' for open disk.", fn,
                   name.c_str());
      return DISKLIBERR_INVAL;
   }
   *opened = true;
   return DISKLIBERR_SUCCESS;
}

static DiskHandle DiskLibHookGetDigestHandle(DiskHandle h)
{
   return DigestLib_GetDiskHandle(FileOf(h));
}

static DiskLibError DiskLibHookClearDigestDiskHandle(DiskHandle h)
{
   static const char fn[] = "DiskLib_ClearDigestDiskHandle";
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DigestLibFile *file = FileOf(h);
   if (file == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   /* A digest whose header cannot be brought up to date is not closed: it
    * stays with the handle, open, and its close can be tried again (the
    * disk's own close does).  Once the digest library closes, it has let
    * the digest go whatever it answers, and so does the handle. */
   DigestLibError de =
      (file->openFlags & (DISKLIB_OPEN_NOIO | DISKLIB_OPEN_NOFILTERS)) == 0
         ? DigestLib_FileSyncHeader(file)
         : (DigestLibError)DIGESTLIB_SUCCESS;
   if (de == DIGESTLIB_SUCCESS) {
      de = DigestLib_FileClose(file);
      h->digestHandle = nullptr;
   }
   if (de != DIGESTLIB_SUCCESS) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, ":%s: Failed to close digest handle %p: %s", fn,
                   (void *)file, DigestLib_Err2String(de));
      return DigestError(de);
   }
   return DISKLIBERR_SUCCESS;
}

/* A child of a digest disk is a digest of its own: it takes the create
 * type and the object parameters a digest child of that parent gets. */
static DiskLibError DiskLibHookDigestChildOfDigest(DiskHandle parent, DiskLibCreateParam *param,
                                                   ObjLibExtParams **madeObj)
{
   static const char fn[] = "DiskLib_CreateChild";
   DiskLibInfo *info = nullptr;
   DiskLibError e = DiskLib_GetInfo(parent, &info);
   if (DISKLIB_SUCCEEDED(e)) {
      e = DiskLibAdjustDigestCreateType(info, param, BaseName(param->fileName).c_str());
      if (DISKLIB_FAILED(e)) {
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                   "DISKLIB-LIB_CREATE   : %s: Failed to adjust parent digest create type: %s\n",
                   fn, Msg(e));
      }
   }
   if (DISKLIB_SUCCEEDED(e) && param->objParams == nullptr) {
      e = DiskLib_CreateChildDigestObjExtParams(param->fileName, param->createType, 0, nullptr,
                                                nullptr, info->objParams, madeObj);
      if (DISKLIB_FAILED(e)) {
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                   "DISKLIB-LIB_CREATE   : %s: Failed to create parent digest object params: "
                   "%s\n",
                   fn, Msg(e));
      } else {
         param->objParams = *madeObj;
      }
   }
   DiskLib_FreeInfo(info);
   return e;
}

static DiskLibError DiskLibHookDigestCreateAndProcess(const char *path, KeySafeUserRing *ring,
                                                      DiskLibDigestProgressFunc progress,
                                                      void *data)
{
   return DiskLibDigestEnableInt(path, ring, progress, data, nullptr, 0);
}

static void DiskLibHookDigestInvalidate(DiskHandle h)
{
   static const char fn[] = "DiskLib_InvalidateDigestHashes";
   DigestLibFile *file = FileOf(h);
   if (file == nullptr) {
      DIGESTLIBLOG(DISKLIB_LOG_WARNING, "%s: Digest handle not found.", fn);
      return;
   }
   DigestLib_InvalidateHashes(file);
}

static void DiskLibHookDigestOpen(DiskHandle h, const DiskLibOpenParams *params,
                                  const char *diskPath, const char *digestName,
                                  DiskLibCreateType createType)
{
   static const char fn[] = "DiskLibOpenInt";
   if (gGrowingWithDigest > 0) {
      return;
   }
   char *full = DiskLibDigestFullPath(diskPath, digestName);
   DiskLibOpenParams p = *params;
   p.path = full;
   DigestLibFile *file = nullptr;
   DigestLibError de = DigestLib_FileOpen(&p, h, createType, 128, &file);
   if (de != DIGESTLIB_SUCCESS) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: could not open digest disk: %s (%d).\n", fn,
                     DigestLib_Err2String(de), (int)de);
   }
   h->digestHandle = file;
   free(full);
}

static DiskLibError DiskLibHookDigestClose(DiskHandle h)
{
   DigestLibFile *file = FileOf(h);
   if (file == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   h->digestHandle = nullptr;
   DigestLibError de = DigestLib_FileClose(file);
   return de == DIGESTLIB_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS : DigestError(de);
}

static DiskLibError DiskLibHookDigestBeforeWrite(DiskHandle h, uint64_t first, uint64_t count)
{
   DigestLibFile *file = FileOf(h);
   if (file == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   DigestLibError de = DigestLib_FileMarkJournal(file, first, count);
   return de == DIGESTLIB_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS : DigestError(de);
}

static void DiskLibHookDigestAfterWrite(DiskHandle h)
{
   DigestLibFile *file = FileOf(h);
   if (file != nullptr) {
      DigestLib_FileAdoptContentID(file);
   }
}

static DiskLibError DiskLibHookDigestCreateChild(DiskHandle parent, DiskLibCreateParam *param,
                                                 DiskLibProgressFunc progress, void *data,
                                                 DiskLibDigestChildFunc run)
{
   static const char fn[] = "DiskLibCreateChild";
   bool opened = false;
   DiskLibError e = DiskLib_HasDigestAndOpened(parent, &opened);
   if (DISKLIB_FAILED(e)) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                "DISKLIB-LIB_CREATE   : %s: could not open digest for disk.\n", fn);
      return e;
   }
   DigestLibFile *parentDigest = FileOf(parent);
   if (!opened || parentDigest == nullptr) {
      return run(parent, param, progress, data);
   }
   if (param->cryptoParams != nullptr) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                "DISKLIB-LIB_CREATE   : %s: Cannot enable digest for an encrypted disk.\n", fn);
      return DISKLIBERR_NOTSUPPORTED;
   }
   char *name = DiskLib_DigestFileName(param->fileName);
   std::string digestPath = name;
   free(name);
   DiskHandle parentDigestDisk = DigestLib_GetDiskHandle(parentDigest);
   DiskLibInfo *parentDigestInfo = nullptr;
   std::string parentDigestPath;
   DiskLibCreateParam cp;
   memset(&cp, 0, sizeof cp);
   e = DiskLib_GetInfo(parentDigestDisk, &parentDigestInfo);
   if (DISKLIB_SUCCEEDED(e)) {
      if (parentDigestInfo->numLinks > 0 && parentDigestInfo->linkNames != nullptr) {
         parentDigestPath = parentDigestInfo->linkNames[0];
      }
      e = DiskLib_CreateCreateParam(parentDigestDisk, digestPath.c_str(), &cp);
   }
   const ObjLibExtParams *parentDigestObj =
      parentDigestInfo != nullptr ? parentDigestInfo->objParams : nullptr;
   bool nativeChild = (param->createFlags & DISKLIB_CREATEFLAG_NATIVE_CHILD) != 0;
   if (DISKLIB_SUCCEEDED(e)) {
      /* The digest lies where its parent digest lies; the child's policy
       * goes with it only where the store asks for that. */
      bool inherits = false;
      if (parentDigestObj != nullptr && parentDigestObj->objType != OBJLIB_TYPE_FILE &&
          DISKLIB_FAILED(Capability(parentDigestObj, "digestInheritsPolicy", &inherits))) {
         inherits = false;
      }
      const char *policy =
         inherits && param->objParams != nullptr ? param->objParams->policy : nullptr;
      ObjLibExtParams *obj = nullptr;
      e = DiskLib_CreateChildDigestObjExtParams(digestPath.c_str(), cp.createType, 0, policy,
                                                nullptr, parentDigestObj, &obj);
      if (DISKLIB_FAILED(e)) {
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                   "DISKLIB-LIB_CREATE   : %s: Failed to create digest object params: %s\n", fn,
                   Msg(e));
      } else {
         ObjLib_FreeExtParams(&cp.objParams);
         cp.objParams = obj;
      }
   }
   if (DISKLIB_SUCCEEDED(e) && !nativeChild) {
      e = DiskLibAdjustDigestCreateType(parentDigestInfo, &cp, BaseName(digestPath).c_str());
      if (DISKLIB_FAILED(e)) {
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                   "DISKLIB-LIB_CREATE   : %s: Failed to adjust digest create type: %s\n", fn,
                   Msg(e));
      }
   }
   if (DISKLIB_SUCCEEDED(e)) {
      cp.createFlags |= DISKLIB_CREATEFLAG_NO_DIGEST;
      if (nativeChild) {
         /* The store snapshots the parent digest as it snapshots the data:
          * the same native flags, without the data child's object hint. */
         cp.createFlags |= param->createFlags & ~0x80u;
         e = DiskLibCreateChildNativeSnap(parentDigestDisk, &cp, nullptr, nullptr);
      } else {
         e = DiskLib_CreateChild(parentDigestDisk, &cp, nullptr, nullptr);
      }
   }
   DiskLib_FreeInfo(parentDigestInfo);
   DiskLib_FreeCreateParam(&cp);
   if (DISKLIB_FAILED(e)) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                "DISKLIB-LIB_CREATE   : %s: failed to create digest child disk: %s\n", fn,
                Msg(e));
      return e;
   }
   e = run(parent, param, progress, data);
   if (DISKLIB_FAILED(e)) {
      return DiskLibDigestRollback(parentDigestPath.c_str(), digestPath.c_str(),
                                   param->createFlags, e);
   }
   DiskLibInfo *pinfo = nullptr;
   e = DiskLib_GetInfo(parent, &pinfo);
   uint64_t capacity = DISKLIB_SUCCEEDED(e) ? pinfo->capacity : 0;
   uint32_t cid = DISKLIB_SUCCEEDED(e) ? pinfo->contentId : 0;
   DiskLib_FreeInfo(pinfo);
   DiskHandle child = nullptr;
   if (DISKLIB_SUCCEEDED(e)) {
      e = DiskLib_Open(digestPath.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_KEEP_CID, nullptr,
                       &child);
      if (DISKLIB_FAILED(e)) {
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                   "DISKLIB-LIB_CREATE   : %s: Failed to open digest disk: %s\n", fn, Msg(e));
      }
   }
   uint32_t digestObjType = OBJLIB_TYPE_FILE;
   if (DISKLIB_SUCCEEDED(e)) {
      e = DiskLibSetDigestDDBEntry(child);
      if (DISKLIB_FAILED(e)) {
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                   "DISKLIB-LIB_CREATE   : %s: Failed to set digest DDB entry: %s\n", fn,
                   Msg(e));
      }
   }
   if (DISKLIB_SUCCEEDED(e)) {
      DiskLibInfo *ci = nullptr;
      if (DISKLIB_SUCCEEDED(DiskLibGetInfo(child, &ci, false, false, nullptr)) &&
          ci->objParams != nullptr) {
         digestObjType = ci->objParams->objType;
      }
      DiskLib_FreeInfo(ci);
      DiskLibInfo *dataInfo = nullptr;
      if (DISKLIB_SUCCEEDED(DiskLibGetInfo(parent, &dataInfo, false, false, nullptr))) {
         e = AlignNativeCapability(child, digestPath, dataInfo->objParams);
      }
      DiskLib_FreeInfo(dataInfo);
   }
   if (DISKLIB_SUCCEEDED(e)) {
      DigestLibError de = DigestLib_FlushMetaDataToDisk(cid, child, parentDigest, capacity);
      if (de != DIGESTLIB_SUCCESS) {
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                   "DISKLIB-LIB_CREATE   : %s: could not init child digest disk: %s\n", fn,
                   DigestLib_Err2String(de));
         e = DigestError(de);
      }
   }
   if (child != nullptr) {
      DiskLibError ce = DiskLib_Close(child);
      e = DISKLIB_SUCCEEDED(e) ? ce : e;
   }
   if (DISKLIB_SUCCEEDED(e)) {
      DiskHandle made = nullptr;
      e = DiskLib_Open(param->fileName, DISKLIB_OPEN_NOIO, nullptr, &made);
      if (DISKLIB_SUCCEEDED(e)) {
         e = DiskLib_DBSet(made, "digestFilename", BaseName(digestPath).c_str());
         if (DISKLIB_SUCCEEDED(e)) {
            e = DiskLib_DBSet(made, "digestType",
                              digestObjType == OBJLIB_TYPE_KOVAS ? "kovas" : "file");
         }
         DiskLibError ce = DiskLib_Close(made);
         e = DISKLIB_SUCCEEDED(e) ? ce : e;
      }
      if (DISKLIB_FAILED(e)) {
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                   "DISKLIB-LIB_CREATE   : %s: Failed to set DDB string '%s': %s\n", fn,
                   "digestFilename", Msg(e));
      }
   }
   if (DISKLIB_FAILED(e)) {
      /* A child without its digest would be a digest-carrying chain that
       * lost it: neither stays. */
      DiskLib_Unlink(param->fileName, nullptr);
      DiskLib_Unlink(digestPath.c_str(), nullptr);
   }
   return e;
}

DiskLibError DiskLib_DigestPostClone(DiskHandle destination, const DiskLibCreateParam *params,
                                     const DiskLibInfo *sourceInfo)
{
   static const char fn[] = "DiskLib_DigestPostClone";
   if (destination == nullptr || params == nullptr || sourceInfo == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (sourceInfo->digestFilename == nullptr || sourceInfo->digestFilename[0] == '\0' ||
       (params->createFlags & DISKLIB_CREATEFLAG_NO_DIGEST) != 0) {
      return DISKLIBERR_SUCCESS;
   }
   char *name = DiskLib_DigestFileName(params->fileName);
   DiskLibError e = DiskLib_DBSet(destination, "digestFilename", BaseName(name).c_str());
   free(name);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB digest name: %s", fn, Msg(e));
      return e;
   }
   e = DiskLib_DBSet(destination, "digestType", "file");
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB digest type: %s", fn, Msg(e));
   }
   return e;
}

static DiskLibError DiskLibHookDigestClone(DiskHandle source, const char *parentPath,
                                           DiskLibCreateParam *params,
                                           DiskLibProgressFunc progress, void *data,
                                           KeySafeUserRing *keyRing, bool grow, bool full,
                                           bool encodingSpecified, int32_t encoding,
                                           DiskLibDigestCloneFunc clone)
{
   static const char fn[] = "DiskLibCloneGrow";
#define CLONEDIGESTLOG(fmt, ...) \
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR), "DISKLIB-LIB_CLONE   : " fmt, ##__VA_ARGS__)
   DigestLibFile *file = FileOf(source);
   if (params->cryptoParams != nullptr) {
      CLONEDIGESTLOG("%s: Cannot encrypt digest disk.\n", fn);
      return DISKLIBERR_NOTSUPPORTED;
   }
   if (params->fileName == nullptr) {
      CLONEDIGESTLOG("%s: Failed to grow digest for clone: %s\n", fn, Msg(DISKLIBERR_INVAL));
      return DISKLIBERR_INVAL;
   }
   /* Over another parent, the digest clone becomes a child of that
    * parent's digest. */
   std::string parentDigest;
   if (parentPath != nullptr) {
      DiskHandle parent = nullptr;
      DiskLibError pe =
         DiskLib_Open(parentPath, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY, keyRing, &parent);
      if (DISKLIB_FAILED(pe)) {
         CLONEDIGESTLOG(":%s: Fail to open parent '%s': %s\n", fn, parentPath, Msg(pe));
         CLONEDIGESTLOG("%s: Failed to grow digest for clone: %s\n", fn, Msg(pe));
         return pe;
      }
      char *name = nullptr;
      pe = DiskLib_DBGet(parent, "digestFilename", &name);
      DiskLib_Close(parent);
      if (DISKLIB_FAILED(pe)) {
         CLONEDIGESTLOG(":%s: Fail to get DDB digest for parent '%s': %s\n", fn, parentPath,
                        Msg(pe));
         CLONEDIGESTLOG("%s: Failed to grow digest for clone: %s\n", fn, Msg(pe));
         return pe;
      }
      if (name == nullptr || name[0] == '\0') {
         free(name);
         CLONEDIGESTLOG(":%s: Cannot to clone if parent '%s' has no digest.\n", fn, parentPath);
         CLONEDIGESTLOG("%s: Failed to grow digest for clone: %s\n", fn, Msg(DISKLIBERR_INVAL));
         return DISKLIBERR_INVAL;
      }
      parentDigest = name;
      free(name);
      std::string dir = parentPath;
      size_t slash = dir.rfind('/');
      if (parentDigest[0] != '/' && slash != std::string::npos) {
         parentDigest = dir.substr(0, slash + 1) + parentDigest;
      }
   }
   DiskLibInfo *info = nullptr;
   DiskLibError e = DiskLib_GetInfo(source, &info);
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   uint64_t capacity = info->capacity;
   DiskLibCreateParamRequest req = {};
   req.flags = DISKLIB_CPGS_GET_CAPACITY;
   DiskLibCreateParamGetOrSet(params, &req);
   if (grow && (req.flags & DISKLIB_CPGS_GET_CAPACITY) && req.capacity != 0) {
      capacity = req.capacity;
   }
   DiskHandle digest = DigestLib_GetDiskHandle(file);
   DiskLibInfo *dinfo = nullptr;
   e = DiskLib_GetInfo(digest, &dinfo);
   if (DISKLIB_FAILED(e)) {
      DiskLib_FreeInfo(info);
      return e;
   }
   uint64_t digestCapacity = std::max(DigestLib_GetCreateSize(file, capacity), dinfo->capacity);
   DiskLib_FreeInfo(dinfo);
   char *dn = DiskLib_DigestFileName(params->fileName);
   std::string digestName = dn;
   free(dn);
   DiskLibCreateParam dp;
   memset(&dp, 0, sizeof dp);
   e = DiskLib_CloneCreateParam(digest, DISKLIB_CLONE_KIND_SAME_TYPE, digestName.c_str(), 0, 0, 0,
                                nullptr, &dp);
   if (DISKLIB_SUCCEEDED(e)) {
      DiskLibCreateParamRequest set = {};
      set.flags = DISKLIB_CPGS_SET_CAPACITY;
      set.capacity = digestCapacity;
      DiskLibCreateParamGetOrSet(&dp, &set);
      dp.createFlags |= DISKLIB_CREATEFLAG_NO_DIGEST;
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_INFO),
                "DISKLIB-LIB_CLONE   : %s: cloning digest with name='%s', grain=%u, "
                "capacity=%lu, digest=%lu.\n",
                fn, digestName.c_str(), 128u, (unsigned long)capacity,
                (unsigned long)digestCapacity);
      e = clone(digest, parentDigest.empty() ? nullptr : parentDigest.c_str(), &dp, nullptr,
                nullptr, nullptr, true, full, false, 0);
      DiskLib_FreeCreateParam(&dp);
   }
   if (DISKLIB_SUCCEEDED(e) && !parentDigest.empty()) {
      /* A child clone takes no database keys from its source. */
      DiskHandle made = nullptr;
      e = DiskLib_Open(digestName.c_str(), DISKLIB_OPEN_LOCK, nullptr, &made);
      if (DISKLIB_SUCCEEDED(e)) {
         e = DiskLibSetDigestDDBEntry(made);
         DiskLibError ce = DiskLib_Close(made);
         e = DISKLIB_SUCCEEDED(e) ? ce : e;
      }
      if (DISKLIB_FAILED(e)) {
         DiskLib_Unlink(digestName.c_str(), nullptr);
      }
   }
   if (DISKLIB_FAILED(e)) {
      CLONEDIGESTLOG("%s: Failed to clone digest: %s\n", fn, Msg(e));
      CLONEDIGESTLOG("%s: Failed to grow digest for clone: %s\n", fn, Msg(e));
      DiskLib_FreeInfo(info);
      return e;
   }
   /* A child clone over a given parent marks its params "no digest" for
    * its own creation: the digest metadata still belongs on it. */
   DiskLibCreateParam asGiven = *params;   /* shallow: nothing of it is freed */
   e = clone(source, parentPath, params, progress, data, keyRing, grow, full, encodingSpecified,
             encoding);
   if (DISKLIB_FAILED(e)) {
      CLONEDIGESTLOG("%s: Failed to complete growing digest: %s\n", fn, Msg(e));
      DiskLib_Unlink(digestName.c_str(), nullptr);
      DiskLib_FreeInfo(info);
      return e;
   }
   /* The clone names its digest, whose header then follows the clone's
    * content ID (the same content); a grown clone's digest starts over. */
   DiskHandle dest = nullptr;
   uint32_t cid = 0;
   uint64_t destCapacity = 0;
   e = DiskLib_Open(params->fileName, DISKLIB_OPEN_NOIO, keyRing, &dest);
   if (DISKLIB_SUCCEEDED(e)) {
      asGiven.createFlags = params->createFlags & ~DISKLIB_CREATEFLAG_NO_DIGEST;
      e = DiskLib_DigestPostClone(dest, &asGiven, info);
      DiskLibInfo *destInfo = nullptr;
      if (DISKLIB_SUCCEEDED(e) && DISKLIB_SUCCEEDED(e = DiskLib_GetInfo(dest, &destInfo))) {
         cid = destInfo->contentId;
         destCapacity = destInfo->capacity;
         DiskLib_FreeInfo(destInfo);
      }
      DiskLibError ce = DiskLib_Close(dest);
      e = DISKLIB_SUCCEEDED(e) ? ce : e;
   }
   if (DISKLIB_SUCCEEDED(e)) {
      if (destCapacity == info->capacity) {
         DiskHandle d = nullptr;
         e = DiskLib_Open(digestName.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_KEEP_CID, nullptr,
                          &d);
         if (DISKLIB_SUCCEEDED(e)) {
            DigestLibError de = DigestLib_UpdateContentID(d, cid);
            DiskLibError ce = DiskLib_Close(d);
            e = de == DIGESTLIB_SUCCESS ? ce : DigestError(de);
         }
      } else {
         DiskHandle data2 = nullptr;
         e = DiskLib_Open(params->fileName, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, keyRing,
                          &data2);
         /* The open found a digest of the old size and left it unused, or
          * re-initialised it for the new content ID: start it over either way. */
         if (DISKLIB_SUCCEEDED(e)) {
            DiskLibDigestClose(data2);
            DigestLibFile *fresh = nullptr;
            DigestLibError de = DigestLib_FileInit(digestName.c_str(), nullptr, nullptr,
                                                   destCapacity, true, cid, data2, &fresh);
            if (de == DIGESTLIB_SUCCESS) {
               de = DigestLib_FileClose(fresh);
            }
            e = de == DIGESTLIB_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS : DigestError(de);
            DiskLibError ce = DiskLib_Close(data2);
            e = DISKLIB_SUCCEEDED(e) ? ce : e;
         }
      }
   }
   DiskLib_FreeInfo(info);
   if (DISKLIB_FAILED(e)) {
      CLONEDIGESTLOG("%s: Cannot create digest metadata on destination: %s\n", fn, Msg(e));
      DiskLib_Unlink(params->fileName, keyRing);
      DiskLib_Unlink(digestName.c_str(), nullptr);
   }
   return e;
#undef CLONEDIGESTLOG
}

DiskLibError DiskLibDigestDiskRecover(const char *path, const char *parentDigestPath,
                                      KeySafeUserRing *ring, const char *typeText,
                                      bool setParentHint)
{
   static const char fn[] = "DiskLibDigestDiskRecover";
   DIGESTLIBLOG(DISKLIB_LOG_VERBOSE, "%s: Recovering digest disk from %s, parent digest %s", fn,
                path != nullptr ? path : "", parentDigestPath != nullptr ? parentDigestPath : "");
   if (path == nullptr) {
      return DISKLIBERR_INVAL;
   }
   char *name = DiskLib_DigestFileName(path);
   std::string digestPath = name;
   free(name);
   if (!File_Exists(digestPath.c_str())) {
      return DISKLIBERR_SUCCESS;
   }
   DiskHandle h = nullptr;
   DiskLibError e = DiskLib_Open(path, DISKLIB_OPEN_NOIO, ring, &h);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open %s: %s", fn, path, Msg(e));
      return e;
   }
   e = DiskLib_DBSet(h, "digestFilename", BaseName(digestPath).c_str());
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB digest entry: %s", fn, Msg(e));
      DiskLib_Close(h);
      return e;
   }
   DiskLibError te = DiskLib_DBSet(h, "digestType", typeText != nullptr ? typeText : "file");
   if (DISKLIB_FAILED(te)) {
      DIGESTLIBLOG(DISKLIB_LOG_WARNING, "%s: Failed to set DDB digest type: %s", fn, Msg(te));
   }
   DiskLib_Close(h);
   if (setParentHint && parentDigestPath != nullptr) {
      DiskHandle d = nullptr;
      DiskLibError he = DiskLib_Open(digestPath.c_str(), DISKLIB_OPEN_NOIO, nullptr, &d);
      if (DISKLIB_SUCCEEDED(he)) {
         he = DiskLib_DBSet(d, "nativeParentHint", BaseName(parentDigestPath).c_str());
         DiskLib_Close(d);
      }
      if (DISKLIB_FAILED(he)) {
         DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB_NATIVEPARENTHINT %s to %s: %s",
                      fn, digestPath.c_str(), parentDigestPath, Msg(he));
      }
   }
   e = RecomputeInt(path, ring, nullptr, nullptr, false, nullptr);
   if (DISKLIB_FAILED(e)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to recompute digest for %s: %s", fn, path,
                   Msg(e));
   }
   return e;
}

static DiskLibError DiskLibHookDigestInitAsMultiWriter(DiskHandle h)
{
   static const char fn[] = "DiskLibDigestInitAsMultiWriter";
   DigestLibFile *file = FileOf(h);
   if (file == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DigestLibError de = DigestLib_InitAsMultiWriter(h, file, h->openFlags);
   if (de != DIGESTLIB_SUCCESS) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, ":%s: Failed in digest lib: %s", fn,
                   DigestLib_Err2String(de));
      return DigestError(de);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_DigestSetMultiWriterFlag(DiskHandle digestDisk, uint8_t flag)
{
   DigestLib_SetOption(FileOf(digestDisk), flag);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_GetDigestAttachOptions(DiskHandle h, uint64_t digestFileId, char *text)
{
   static const char fn[] = "DiskLib_GetDigestAttachOptions";
   if (text == nullptr) {
      return DISKLIBERR_INVAL;
   }
   /* No disk on this host is a single-backing disk. */
   const bool singleBacking = false;
   snprintf(text, 128, "digestFid=%lx persistent=%x isSBD=%x base=%lx",
            (unsigned long)digestFileId, singleBacking ? 0u : 1u, singleBacking ? 1u : 0u, 0ul);
   DIGESTLIBLOG(DISKLIB_LOG_VERBOSE, "%s: returning attach options - %s", fn, text);
   (void)h;
   return DISKLIBERR_SUCCESS;
}

bool DiskLibTwoPhaseProgress(void *record, uint64_t done, uint64_t total)
{
   DiskLibTwoPhaseProgressRecord *r = static_cast<DiskLibTwoPhaseProgressRecord *>(record);
   if (r == nullptr || r->progress == nullptr) {
      return true;
   }
   uint64_t at = r->phase != r->swap ? done + total : done;
   return r->progress(r->clientData, at, 2 * total);
}

static DiskLibError DiskLibHookDigestGrow(DiskHandle h, KeySafeUserRing *keyRing,
                                          uint64_t newCapacity, bool recomputeGeometry,
                                          DiskLibProgressFunc progress, void *progressData,
                                          DiskHandle *newHandle, bool *handleClosed)
{
   static const char fn[] = "DiskLibGrowWithHandleInt";
   DigestLibFile *file = FileOf(h);
   if (file == nullptr) {
      return DiskLibGrowInt(h, keyRing, newCapacity, recomputeGeometry, false, progress,
                            progressData, newHandle, handleClosed);
   }
   if (newCapacity > DIGESTLIB_MAX_CAPACITY) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Capacity to grow is too large: %lu.\n", fn,
                     (unsigned long)newCapacity);
      return DigestError(DIGESTLIB_ERR_TOOLARGE);
   }
   DiskLibInfo *info = nullptr;
   DiskLibError e = DiskLib_GetInfo(h, &info);
   if (DISKLIB_FAILED(e)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get info on data disk: %s\n", fn, Msg(e));
      return e;
   }
   uint64_t oldCapacity = info->capacity;
   DiskLib_FreeInfo(info);
   uint64_t need = DigestLib_GetCreateSize(file, newCapacity);
   DiskHandle digest = DigestLib_GetDiskHandle(file);
   e = DiskLib_GetInfo(digest, &info);
   if (DISKLIB_FAILED(e)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get info on digest disk: %s\n", fn,
                     Msg(e));
      return e;
   }
   uint64_t oldDigestCapacity = info->capacity;
   std::string digestPath = info->linkNames != nullptr ? info->linkNames[0] : "";
   DiskLib_FreeInfo(info);
   /* The digest stays open across the grow but apart from the handle: a
    * grow that replaces the data disk reopens it without its digest. */
   h->digestHandle = nullptr;
   if (need > oldDigestCapacity) {
      DiskHandle grownDigest = nullptr;
      bool digestClosed = false;
      e = DiskLibGrowInt(digest, keyRing, need, false, false, nullptr, nullptr, &grownDigest,
                         &digestClosed);
      if (grownDigest != nullptr) {
         DigestLib_SetDiskHandle(file, grownDigest);
      } else if (digestClosed) {
         DigestLib_SetDiskHandle(file, nullptr);
      }
      if (DISKLIB_FAILED(e)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Could not grow digest disk: %s\n", fn, Msg(e));
         h->digestHandle = file;
         return e;
      }
   }
   gGrowingWithDigest++;
   e = DiskLibGrowInt(h, keyRing, newCapacity, recomputeGeometry, false, progress, progressData,
                      newHandle, handleClosed);
   gGrowingWithDigest--;
   DiskHandle current = *newHandle != nullptr ? *newHandle : (*handleClosed ? nullptr : h);
   if (current == nullptr) {
      DigestLib_FileClose(file);
      return e;
   }
   if (current->digestHandle != nullptr) {
      /* The reopened disk found its digest on its own: keep ours, the one
       * that knows the old size. */
      DigestLib_FileClose(static_cast<DigestLibFile *>(current->digestHandle));
   }
   current->digestHandle = file;
   DigestLib_FileSetDataDisk(file, current);
   if (DISKLIB_FAILED(e)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Could not grow tqdk: %s\n", fn, Msg(e));
      return e;
   }
   /* The grown disk may round the capacity asked for. */
   uint64_t grownCapacity = newCapacity;
   if (DISKLIB_SUCCEEDED(DiskLib_GetInfo(current, &info))) {
      grownCapacity = info->capacity;
      DiskLib_FreeInfo(info);
   }
   info = nullptr;
   e = DiskLib_GetInfo(DigestLib_GetDiskHandle(file), &info);
   uint64_t digestCapacity = DISKLIB_SUCCEEDED(e) ? info->capacity : oldDigestCapacity;
   DiskLib_FreeInfo(info);
   DigestLibError de = DigestLib_FileGrow(file, digestPath.c_str(), grownCapacity,
                                          digestCapacity, oldDigestCapacity);
   if (de != DIGESTLIB_SUCCESS) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: DigestLib_FileGrow failed: %s\n", fn,
                     DigestLib_Err2String(de));
      return DigestError(de);
   }
   (void)oldCapacity;
   return DISKLIBERR_SUCCESS;
}

static DiskLibError DiskLibHookDigestAttach(DiskHandle parent, DiskHandle child)
{
   static const char fn[] = "DiskLibAttachInt";
   DigestLibFile *pf = FileOf(parent);
   DigestLibFile *cf = FileOf(child);
   if (pf == nullptr || cf == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (DigestLib_FileSyncHeader(pf) != DIGESTLIB_SUCCESS) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING),
                "DISKLIB-LIB_CHAINMODIFY   : %s: could not sync header for parent digest disk.\n",
                fn);
   }
   if (DigestLib_FileSyncHeader(cf) != DIGESTLIB_SUCCESS) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING),
                "DISKLIB-LIB_CHAINMODIFY   : %s: could not sync header for child digest disk.\n",
                fn);
   }
   /* The attach takes the parent's digest disk whatever it answers: its
    * digest record goes without closing it. */
   DiskLibError e = DiskLib_Attach(DigestLib_GetDiskHandle(pf), DigestLib_GetDiskHandle(cf));
   DigestLib_SetDiskHandle(pf, nullptr);
   DigestLib_FileFree(pf);
   parent->digestHandle = nullptr;
   if (digestlib::ReadOnly(cf)) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_INFO),
                "DISKLIB-LIB_CHAINMODIFY   : %s: child digest %p is read only, skip resume sync",
                fn, (void *)cf);
   } else {
      DigestLib_FileResumeSync(cf);
   }
   if (DISKLIB_FAILED(e)) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                "DISKLIB-LIB_CHAINMODIFY   : %s: could not attach digest disks: %s (%d).\n", fn,
                Msg(e), (int)e);
   }
   return e;
}

static void DiskLibHookDigestHoldHeader(DiskHandle h)
{
   DigestLib_FileSyncHeader(FileOf(h));
}

static void DiskLibHookDigestReleaseHeader(DiskHandle h)
{
   DigestLibFile *f = FileOf(h);
   if (f != nullptr && !digestlib::ReadOnly(f)) {
      DigestLib_FileResumeSync(f);
   }
}

}  // extern "C"


/*
 * The stale marks of a combine (diskLibDigest.h says why).  The digest
 * chain's links are read and written each at its own level: a link's
 * sectors, with what it does not hold read from the links below it.
 */
namespace {

DiskLibError DigestLinkIO(DiskHandle digest, uint32_t index, bool write, uint64_t sector,
                          uint64_t count, void *buffer)
{
   DiskChain *chain = digest->chain;
   DiskChainNode *n = chain->links;
   for (uint32_t i = 0; i < index && n != nullptr; i++) {
      n = n->next;
   }
   if (n == nullptr || count == 0) {
      return DISKLIBERR_INVAL;
   }
   IOVector v;
   struct iovec e;
   IOV_MakeSingle(&v, &e, sector, count, 512, buffer, !write);
   struct Done {
      bool done = false;
      DiskLibError err = DISKLIBERR_SUCCESS;
   } done;
   DiskLibAsyncToken token = {};
   token.bytesRemaining = v.numBytes;
   token.completion = [](void *d, DiskLibError err) {
      static_cast<Done *>(d)->done = true;
      static_cast<Done *>(d)->err = err;
   };
   token.clientData = &done;
   DiskLinkRWv(n->link, chain, &v, &token, nullptr, 0);
   while (!done.done) {
      DiskChainDrain(chain);
   }
   if (DISKLIB_SUCCEEDED(done.err) && write) {
      DiskLinkFlush(n->link);
      DiskLinkWait(n->link);
      return DiskLinkSyncData(n->link);
   }
   return done.err;
}

uint32_t LinkCount(DiskHandle digest)
{
   uint32_t n = 0;
   for (DiskChainNode *l = digest->chain->links; l != nullptr; l = l->next) {
      n++;
   }
   return n;
}

DigestHeader ReadLinkHeader(DiskHandle digest, uint32_t index, DiskLibError *err)
{
   DigestHeader h;
   memset(&h, 0, sizeof h);
   static_assert(sizeof(DigestHeader) == 4096, "the header is 8 sectors");
   *err = DigestLinkIO(digest, index, false, 0, 8, &h);
   return h;
}

struct CombineMark {
   uint32_t top = 0;
   uint32_t receiving = 0;
   uint64_t firstSector = 0;        /* of the journal sectors the marks touch */
   std::string added;               /* the bits the marks set, as those sectors */
};

/* The journal sectors [first, first + added.size() / 512) of link index
 * with the added bits set (or cleared). */
DiskLibError ApplyMarks(DiskHandle digest, uint32_t index, const CombineMark &m, bool set)
{
   std::string bytes(m.added.size(), '\0');
   uint64_t n = bytes.size() / 512;
   DiskLibError err = DigestLinkIO(digest, index, false, m.firstSector, n, &bytes[0]);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = set ? (char)(bytes[i] | m.added[i]) : (char)(bytes[i] & ~m.added[i]);
   }
   return DigestLinkIO(digest, index, true, m.firstSector, n, &bytes[0]);
}

}  // namespace

extern "C" {

static DiskLibError DiskLibHookDigestMarkCombine(DiskHandle h, uint32_t linkOffset,
                                                 uint32_t numLinks, void **out)
{
   static const char fn[] = "DiskLibCombine";
   *out = nullptr;
   DiskHandle digest = DiskLib_GetDigestHandle(h);
   if (digest == nullptr || numLinks < 2) {
      return DISKLIBERR_SUCCESS;
   }
   uint32_t top = linkOffset;
   uint32_t receiving = linkOffset + numLinks - 1;
   if (LinkCount(digest) <= receiving) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: the digest has %u links, the combine needs %u.\n",
                   fn, (unsigned)LinkCount(digest), (unsigned)receiving + 1);
      return DISKLIBERR_INVAL;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   DigestHeader th = ReadLinkHeader(digest, top, &err);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (th.magic != DIGESTLIB_MAGIC || th.journalCoverage < 512 || th.numJournalBits == 0) {
      /* No digest in force: no hash of it counts. */
      return DISKLIBERR_SUCCESS;
   }
   uint64_t chunk = th.journalCoverage / 512;
   uint64_t numChunks = UINT64_MAX;
   BitVector *changed = nullptr;
   err = DiskLib_GetAllocatedSectorChunksInRange(h, linkOffset, numLinks - 1, chunk,
                                                 th.startSector, 0, nullptr, nullptr,
                                                 &numChunks, &changed);
   if (DISKLIB_FAILED(err)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: could not find the chunks the combine changes: %s\n",
                   fn, Msg(err));
      return err;
   }
   norvane::Owned<BitVector, BitVector_Free> changedRef(changed);
   uint64_t first = UINT64_MAX, last = 0;
   for (uint64_t c = 0; changed != nullptr && c < numChunks && c < th.numJournalBits; c++) {
      if (BitVector_Test(changed, c)) {
         first = std::min(first, c);
         last = c;
      }
   }
   if (first == UINT64_MAX) {
      return DISKLIBERR_SUCCESS;
   }
   CombineMark *m = new CombineMark;
   m->top = top;
   m->receiving = receiving;
   m->firstSector = th.journalBitmapOffset + first / 4096;
   uint64_t sectors = last / 4096 - first / 4096 + 1;
   /* Only the bits the top's journal does not hold already are the
    * combine's to clear again. */
   std::string before(sectors * 512, '\0');
   err = DigestLinkIO(digest, top, false, m->firstSector, sectors, &before[0]);
   if (DISKLIB_FAILED(err)) {
      delete m;
      return err;
   }
   m->added.assign(sectors * 512, '\0');
   uint64_t base = (first / 4096) * 4096;
   for (uint64_t c = first; c <= last; c++) {
      uint64_t bit = c - base;
      if (BitVector_Test(changed, c) && ((uint8_t)before[bit / 8] & (1u << (bit % 8))) == 0) {
         m->added[bit / 8] = (char)(m->added[bit / 8] | (1u << (bit % 8)));
      }
   }
   /* The deepest link first: its hashes are the ones the halves rewrite.
    * One whose journal lies elsewhere is marked not valid as a whole. */
   DigestHeader rh = ReadLinkHeader(digest, receiving, &err);
   if (DISKLIB_SUCCEEDED(err) && rh.magic == DIGESTLIB_MAGIC) {
      if (rh.journalCoverage == th.journalCoverage &&
          rh.journalBitmapOffset == th.journalBitmapOffset && rh.startSector == th.startSector) {
         err = ApplyMarks(digest, receiving, *m, true);
      } else if (rh.valid != 0) {
         rh.valid = 0;
         err = DigestLinkIO(digest, receiving, true, 0, 8, &rh);
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = ApplyMarks(digest, top, *m, true);
   }
   if (DISKLIB_FAILED(err)) {
      DIGESTLIBLOG(DISKLIB_LOG_ERROR, "%s: could not mark the combined chunks stale: %s\n", fn,
                   Msg(err));
      delete m;
      return err;
   }
   DIGESTLIBLOG(DISKLIB_LOG_INFO, "%s: chunks %lu to %lu marked stale for the combine.\n", fn,
                (unsigned long)first, (unsigned long)last);
   *out = m;
   return DISKLIBERR_SUCCESS;
}

static DiskLibError DiskLibHookDigestEndCombineMark(DiskHandle h, void *mark, bool clear)
{
   static const char fn[] = "DiskLibCombine";
   CombineMark *m = static_cast<CombineMark *>(mark);
   DiskLibError err = DISKLIBERR_SUCCESS;
   DiskHandle digest = DiskLib_GetDigestHandle(h);
   if (clear && digest != nullptr && LinkCount(digest) > m->receiving) {
      /* The deepest link holds the top's journal now: both lose the
       * combine's bits, the deepest first. */
      err = ApplyMarks(digest, m->receiving, *m, false);
      if (DISKLIB_SUCCEEDED(err)) {
         err = ApplyMarks(digest, m->top, *m, false);
      }
      if (DISKLIB_FAILED(err)) {
         DIGESTLIBLOG(DISKLIB_LOG_WARNING,
                      "%s: the combined chunks stay marked stale: %s\n", fn, Msg(err));
      }
   }
   delete m;
   return err;
}

}  // extern "C"

/* The digest's side of the open, close, write, create, clone and grow paths:
 * those paths stand below the digest (which opens, writes and creates disks
 * through them), so they reach it through the table installed here when the
 * library is loaded (diskLibOpen.cc forwards to it). */
namespace {

const DiskLibDigestHooks kDigestHooks = {
   DiskLibHookGetDigestHandle,   DiskLibHookDigestInitAsMultiWriter, DiskLibHookDigestOpen,
   DiskLibHookDigestClose,       DiskLibHookDigestBeforeWrite,       DiskLibHookDigestAfterWrite,
   DiskLibHookDigestCreateChild, DiskLibHookDigestClone,             DiskLibHookDigestGrow,
   DiskLibHookDigestAttach,      DiskLibHookDigestHoldHeader,        DiskLibHookDigestReleaseHeader,
   DiskLibHookDigestInvalidate,  DiskLibHookClearDigestDiskHandle,   DiskLibHookDigestCreateAndProcess,
   DiskLibHookDigestChildOfDigest, DiskLibHookDigestMarkCombine,    DiskLibHookDigestEndCombineMark};

struct DigestHooksInstaller {
   DigestHooksInstaller() { DiskLibSetDigestHooks(&kDigestHooks); }
} gDigestHooksInstaller;

}  // namespace
