/*
 * The digest of an open disk: the queries on a handle's digest, and the
 * digest's side of the disk library's own paths (open, close, write, child
 * create, clone, grow, attach and combine), which reach it through the hook
 * table installed at the end of this file.
 *
 * A child create of a digest-carrying parent runs in steps: make the digest
 * child from the parent's digest; make the child itself (a failure turns
 * the digest child back); initialise the digest child from the parent's
 * digest; name it in the child.  A clone: check the parameters; find the
 * digest of the parent the clone goes over; size and clone the digest
 * disk; clone the disk itself; name the digest in the clone; let the
 * digest's header follow the clone's content.  A failure once the digest
 * was made leaves neither.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "disklib/digest/digestLib.h"
#include "disklib/digest/diskLibDigestNative.h"
#include "disklib/digest/digestLibInt.h"
#include "disklib/digest/diskLibDigestInt.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/chains/chain.h"
#include "disklib/links/link.h"
#include "disklib/create/diskLibCreateNative.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/digest/diskLibDigest.h"
#include "disklib/grow/diskLibGrow.h"
#include "disklib/diskLibInt.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "datastruct/bitvector.h"
#include "datastruct/iovector.h"
#include "core/scopeGuard.h"

using disklibdigest::AlignNativeCapability;
using disklibdigest::BaseName;
using disklibdigest::Capability;
using disklibdigest::DigestError;
using disklibdigest::FileOf;
using disklibdigest::HasDigestKey;
using disklibdigest::Msg;

namespace {

/* While a grow keeps a digest open apart from its disk, the opens the grow
 * makes of the disk (and of a replacing copy) leave the digest alone: it
 * is locked by the grow, and its header still describes the old size. */
thread_local int gGrowingWithDigest = 0;

/*
 * One child create of a digest-carrying parent, passed from step to step:
 * the digest child is made from the parent's digest before the child
 * itself, then initialised from the parent's digest and named in the child.
 */
struct DigestChildCreate {
   static constexpr const char *fn = "DiskLibCreateChild";

   DiskHandle parent;
   DiskLibCreateParam *param;
   DigestLibFile *parentDigest;
   std::string digestPath;
   std::string parentDigestPath;
   uint32_t digestObjType = OBJLIB_TYPE_FILE;

   DigestChildCreate(DiskHandle p, DiskLibCreateParam *cp, DigestLibFile *pd)
      : parent(p), param(cp), parentDigest(pd)
   {
      char *name = DiskLib_DigestFileName(param->fileName);
      digestPath = name;
      free(name);
   }

   DiskLibError MakeDigestChild();
   DiskLibError ChooseDigestObject(const ObjLibExtParams *parentDigestObj,
                                   DiskLibCreateParam *cp) const;
   DiskLibError InitDigestChild();
   DiskLibError NameDigestInChild() const;
};

/* The digest child, of the parent's digest disk, made as the store
 * snapshots the data when the child is a native one. */
DiskLibError DigestChildCreate::MakeDigestChild()
{
   DiskHandle parentDigestDisk = DigestLib_GetDiskHandle(parentDigest);
   DiskLibInfo *parentDigestInfo = nullptr;
   DiskLibCreateParam cp;
   memset(&cp, 0, sizeof cp);
   DiskLibError e = DiskLib_GetInfo(parentDigestDisk, &parentDigestInfo);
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
      e = ChooseDigestObject(parentDigestObj, &cp);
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
   }
   return e;
}

/* The digest lies where its parent digest lies; the child's policy goes
 * with it only where the store asks for that. */
DiskLibError DigestChildCreate::ChooseDigestObject(const ObjLibExtParams *parentDigestObj,
                                                   DiskLibCreateParam *cp) const
{
   bool inherits = false;
   if (parentDigestObj != nullptr && parentDigestObj->objType != OBJLIB_TYPE_FILE &&
       DISKLIB_FAILED(Capability(parentDigestObj, "digestInheritsPolicy", &inherits))) {
      inherits = false;
   }
   const char *policy =
      inherits && param->objParams != nullptr ? param->objParams->policy : nullptr;
   ObjLibExtParams *obj = nullptr;
   DiskLibError e = DiskLib_CreateChildDigestObjExtParams(digestPath.c_str(), cp->createType, 0,
                                                          policy, nullptr, parentDigestObj, &obj);
   if (DISKLIB_FAILED(e)) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                "DISKLIB-LIB_CREATE   : %s: Failed to create digest object params: %s\n", fn,
                Msg(e));
   } else {
      ObjLib_FreeExtParams(&cp->objParams);
      cp->objParams = obj;
   }
   return e;
}

/* The made child's digest: marked a digest, of its data disk's native
 * capability, and its metadata copied from the parent's digest for the
 * child's content ID. */
DiskLibError DigestChildCreate::InitDigestChild()
{
   DiskLibInfo *pinfo = nullptr;
   DiskLibError e = DiskLib_GetInfo(parent, &pinfo);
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
   return e;
}

DiskLibError DigestChildCreate::NameDigestInChild() const
{
   DiskHandle made = nullptr;
   DiskLibError e = DiskLib_Open(param->fileName, DISKLIB_OPEN_NOIO, nullptr, &made);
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
   return e;
}

#define CLONEDIGESTLOG(fmt, ...) \
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR), "DISKLIB-LIB_CLONE   : " fmt, ##__VA_ARGS__)

/*
 * One clone of a digest-carrying disk, passed from step to step: the
 * digest disk is cloned beside the clone first, then the disk itself; then
 * the clone names its digest, whose header follows the clone's content.
 */
struct DigestClone {
   static constexpr const char *fn = "DiskLibCloneGrow";

   DiskHandle source;
   const char *parentPath;
   DiskLibCreateParam *params;
   KeySafeUserRing *keyRing;
   bool grow;
   bool full;
   DigestLibFile *file;

   std::string parentDigest;
   norvane::OwnedDiskInfo info;   /* the source's */
   uint64_t capacity = 0;         /* the clone's */
   uint64_t digestCapacity = 0;
   std::string digestName;
   uint32_t cid = 0;
   uint64_t destCapacity = 0;

   DigestClone(DiskHandle s, const char *pp, DiskLibCreateParam *p, KeySafeUserRing *r, bool g,
               bool f)
      : source(s), parentPath(pp), params(p), keyRing(r), grow(g), full(f), file(FileOf(s))
   {
   }

   DiskLibError CheckParams() const;
   DiskLibError FindParentDigest();
   DiskLibError ReadSizes();
   DiskLibError CloneDigest(DiskLibDigestCloneFunc clone);
   DiskLibError NameDigest(DiskLibCreateParam asGiven);
   DiskLibError FollowContent() const;
};

DiskLibError DigestClone::CheckParams() const
{
   if (params->cryptoParams != nullptr) {
      CLONEDIGESTLOG("%s: Cannot encrypt digest disk.\n", fn);
      return DISKLIBERR_NOTSUPPORTED;
   }
   if (params->fileName == nullptr) {
      CLONEDIGESTLOG("%s: Failed to grow digest for clone: %s\n", fn, Msg(DISKLIBERR_INVAL));
      return DISKLIBERR_INVAL;
   }
   return DISKLIBERR_SUCCESS;
}

/* Over another parent, the digest clone becomes a child of that parent's
 * digest. */
DiskLibError DigestClone::FindParentDigest()
{
   if (parentPath == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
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
   return DISKLIBERR_SUCCESS;
}

/* The clone's capacity (a grow's new one) and the digest disk it needs. */
DiskLibError DigestClone::ReadSizes()
{
   DiskLibError e = DiskLib_GetInfo(source, norvane::Out(info));
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   capacity = info->capacity;
   DiskLibCreateParamRequest req = {};
   req.flags = DISKLIB_CPGS_GET_CAPACITY;
   DiskLibCreateParamGetOrSet(params, &req);
   if (grow && (req.flags & DISKLIB_CPGS_GET_CAPACITY) && req.capacity != 0) {
      capacity = req.capacity;
   }
   DiskLibInfo *dinfo = nullptr;
   e = DiskLib_GetInfo(DigestLib_GetDiskHandle(file), &dinfo);
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   digestCapacity = std::max(DigestLib_GetCreateSize(file, capacity), dinfo->capacity);
   DiskLib_FreeInfo(dinfo);
   return DISKLIBERR_SUCCESS;
}

/* The digest disk cloned under the clone's digest name; a child clone's is
 * marked a digest again. */
DiskLibError DigestClone::CloneDigest(DiskLibDigestCloneFunc clone)
{
   DiskHandle digest = DigestLib_GetDiskHandle(file);
   char *dn = DiskLib_DigestFileName(params->fileName);
   digestName = dn;
   free(dn);
   DiskLibCreateParam dp;
   memset(&dp, 0, sizeof dp);
   DiskLibError e = DiskLib_CloneCreateParam(digest, DISKLIB_CLONE_KIND_SAME_TYPE,
                                             digestName.c_str(), 0, 0, 0, nullptr, &dp);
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
   }
   return e;
}

/* The clone names its digest (asGiven: the params as the caller gave
 * them, before the clone marked them "no digest" for its own creation). */
DiskLibError DigestClone::NameDigest(DiskLibCreateParam asGiven)
{
   DiskHandle dest = nullptr;
   DiskLibError e = DiskLib_Open(params->fileName, DISKLIB_OPEN_NOIO, keyRing, &dest);
   if (DISKLIB_SUCCEEDED(e)) {
      asGiven.createFlags = params->createFlags & ~DISKLIB_CREATEFLAG_NO_DIGEST;
      e = DiskLib_DigestPostClone(dest, &asGiven, info.get());
      DiskLibInfo *destInfo = nullptr;
      if (DISKLIB_SUCCEEDED(e) && DISKLIB_SUCCEEDED(e = DiskLib_GetInfo(dest, &destInfo))) {
         cid = destInfo->contentId;
         destCapacity = destInfo->capacity;
         DiskLib_FreeInfo(destInfo);
      }
      DiskLibError ce = DiskLib_Close(dest);
      e = DISKLIB_SUCCEEDED(e) ? ce : e;
   }
   return e;
}

/* The digest's header follows the clone's content ID (the same content);
 * a grown clone's digest starts over. */
DiskLibError DigestClone::FollowContent() const
{
   DiskLibError e;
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
   return e;
}

}  // namespace

extern "C" {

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
   DigestChildCreate child(parent, param, parentDigest);
   e = child.MakeDigestChild();
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   e = run(parent, param, progress, data);
   if (DISKLIB_FAILED(e)) {
      return DiskLibDigestRollback(child.parentDigestPath.c_str(), child.digestPath.c_str(),
                                   param->createFlags, e);
   }
   e = child.InitDigestChild();
   if (DISKLIB_SUCCEEDED(e)) {
      e = child.NameDigestInChild();
   }
   if (DISKLIB_FAILED(e)) {
      /* A child without its digest would be a digest-carrying chain that
       * lost it: neither stays. */
      DiskLib_Unlink(param->fileName, nullptr);
      DiskLib_Unlink(child.digestPath.c_str(), nullptr);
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
   DigestClone run(source, parentPath, params, keyRing, grow, full);
   DiskLibError e = run.CheckParams();
   if (DISKLIB_SUCCEEDED(e)) {
      e = run.FindParentDigest();
   }
   if (DISKLIB_SUCCEEDED(e)) {
      e = run.ReadSizes();
   }
   if (DISKLIB_SUCCEEDED(e)) {
      e = run.CloneDigest(clone);
   }
   if (DISKLIB_FAILED(e)) {
      return e;
   }
   /* A child clone over a given parent marks its params "no digest" for
    * its own creation: the digest metadata still belongs on it. */
   DiskLibCreateParam asGiven = *params;   /* shallow: nothing of it is freed */
   e = clone(source, parentPath, params, progress, data, keyRing, grow, full, encodingSpecified,
             encoding);
   if (DISKLIB_FAILED(e)) {
      CLONEDIGESTLOG("%s: Failed to complete growing digest: %s\n", fn, Msg(e));
      DiskLib_Unlink(run.digestName.c_str(), nullptr);
      return e;
   }
   e = run.NameDigest(asGiven);
   if (DISKLIB_SUCCEEDED(e)) {
      e = run.FollowContent();
   }
   if (DISKLIB_FAILED(e)) {
      CLONEDIGESTLOG("%s: Cannot create digest metadata on destination: %s\n", fn, Msg(e));
      DiskLib_Unlink(params->fileName, keyRing);
      DiskLib_Unlink(run.digestName.c_str(), nullptr);
   }
   return e;
}

#undef CLONEDIGESTLOG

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
   DiskChainNode *n = DiskChainNodeAt(chain, index);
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
   return DiskChainLength(digest->chain);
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
