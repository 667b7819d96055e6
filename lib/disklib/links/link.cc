/*
 * The disk link: open, close, information, the attach check and the
 * disk-database slots.  Operations of the table that other parts of the
 * library provide answer NOTSUPPORTED until they exist.
 *
 * A read-only link never writes its descriptor: its setters refuse with
 * RDONLY, and the attach check repairs a read-only child in memory only.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "disklib/links/chainCheck.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/diskLibInt.h"
#include "disklib/nas/diskLibPluginInt.h"
#include "disklib/links/linkData.h"
#include "disklib/links/link.h"
#include "disklib/links/linkCreate.h"
#include "disklib/links/linkNative.h"
#include "disklib/nbdClient.h"
#include "disklib/nbd/nbdExtent.h"
#include "core/safeAlloc.h"
#include "string/str.h"
#include "core/scopeGuard.h"

#define LINKLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LINK  : " fmt, ##__VA_ARGS__)

namespace {

bool gDdbDumped = false;

bool ReadOnly(const DiskLink *l)
{
   return (l->openFlags & DISKLIB_OPEN_RDONLY) != 0;
}

DiskExtent *NextExtent(DiskExtent *e)
{
   return e->node != nullptr && e->node->next != nullptr ? e->node->next->extent : nullptr;
}

void DumpLine(DiskLink *link)
{
   LINKLOG(DISKLIB_LOG_DEBUG1, " | %s\n", DiskLinkGetDescriptorPath(link));
}

uint64_t GetResumeSector(DiskLink *link)
{
   return link->resumeConsolidateSector;
}

void SetResumeSector(DiskLink *link, uint64_t sector)
{
   link->resumeConsolidateSector = sector;
}

/* Writes the descriptor back unless the link is read-only. */
DiskLibError WriteBack(DiskLink *l)
{
   if (ReadOnly(l)) {
      return DISKLIBERR_SUCCESS;
   }
   return DescriptorWrite(l->descriptor, l->extents);
}

void FreeExtParams(ObjLibExtParams *p)
{
   free(p->policy);
   memset(p, 0, sizeof *p);
}

uint32_t ClassOf(const ExtentInfo *info)
{
   return info->extParams != nullptr ? info->extParams->objClass : OBJLIB_OBJCLASS_VDISK;
}

/*
 * Writes the database after key changed from old (nullptr: it had no entry),
 * unless the write is delayed; takes old.
 */
DiskLibError WriteEntry(DiskLink *link, const char *key, char *old, bool delayWrite,
                        const char *fn)
{
   Descriptor *d = link->descriptor;
   bool wasChanged = d->changed;
   d->changed = true;
   if (delayWrite) {
      free(old);
      LINKLOG(DISKLIB_LOG_TRIVIA, "%s: Delaying DDB write.\n", fn);
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = DescriptorWrite(d, link->extents);
   if (DISKLIB_FAILED(err)) {
      /* The file keeps the old value, so the handle does too: a refused
       * entry left in memory would fail every later write of the database
       * and answer reads with a value the disk never held. */
      if (old != nullptr) {
         DDB_Set(d->ddb, key, "%s", old);
      } else {
         DDB_Unset(d->ddb, key);
      }
      d->changed = wasChanged;
   }
   free(old);
   return err;
}

}  // namespace

extern "C" {

const char *DiskLinkGetDescriptorPath(const DiskLink *link)
{
   return link->descriptor != nullptr && link->descriptor->fileName != nullptr
             ? link->descriptor->fileName
             : "";
}

void DiskLinkNoteFailedIO(const DiskLink *link, bool read, DiskLibError err)
{
   if (link == nullptr || DISKLIB_SUCCEEDED(err) ||
       DISKLIB_ERROR_CODE(err) == DISKLIBERR_CANCELLED) {
      return;
   }
   std::string cause = std::string(read ? "read failed: " : "write failed: ") +
                       DiskLib_Err2String(err);
   DiskLibNoteFailedCause(DiskLinkGetDescriptorPath(link), cause.c_str());
}

DiskLibError DiskLinkDDBGet(DiskLink *link, const char *key, char **value)
{
   *value = nullptr;
   if (link->descriptor->kind == DESC_KIND_NBD) {
      uint32_t code = NBD_Client()->DDBGet(link->remoteDdb, key, value);
      return code == NBD_ERR_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS
                                     : DiskLib_MakeErrorFromNBD(code);
   }
   *value = DDB_Get(link->descriptor->ddb, key);
   if (*value == nullptr && link->pluginSession != nullptr) {
      /* What the descriptor does not hold, the plug-in may. */
      return DiskLibPluginMetadataGet(static_cast<DiskLibPluginRef *>(link->pluginSession), key,
                                      value);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkDDBSet(DiskLink *link, const char *key, const char *value,
                            bool delayWrite)
{
   static const char fn[] = "DiskLinkDDBSet";
   if (ReadOnly(link)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot change DDB of read-only disk.\n", fn);
      return DISKLIBERR_RDONLY;
   }
   Descriptor *d = link->descriptor;
   if (d->kind == DESC_KIND_NBD) {
      /* A key-less set asks for no write of the remote database. */
      if (key == nullptr) {
         return DISKLIBERR_SUCCESS;
      }
      uint32_t code = NBD_Client()->DDBSet(link->remoteDdb, key, value);
      return code == NBD_ERR_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS
                                     : DiskLib_MakeErrorFromNBD(code);
   }
   if (key == nullptr) {
      return DescriptorWrite(d, link->extents);
   }
   char *old = DDB_Get(d->ddb, key);
   if (link->pluginSession != nullptr) {
      /* A key of the descriptor changes it and the plug-in is handed the
       * whole database; any other key is the plug-in's alone. */
      DiskLibPluginRef *ref = static_cast<DiskLibPluginRef *>(link->pluginSession);
      if (old == nullptr) {
         return DiskLibPluginMetadataSet(ref, key, value);
      }
      free(old);
      DDB_Set(d->ddb, key, "%s", value != nullptr ? value : "");
      return DiskLibPluginGeometrySet(ref, d->ddb);
   }
   if (old != nullptr && value != nullptr && strcmp(old, value) == 0) {
      free(old);
      LINKLOG(DISKLIB_LOG_TRIVIA, "%s: Not writing unchanged DDB value.\n", fn);
      return DISKLIBERR_SUCCESS;
   }
   DDB_Set(d->ddb, key, "%s", value != nullptr ? value : "");
   return WriteEntry(link, key, old, delayWrite, fn);
}

DiskLibError DiskLinkDDBRemove(DiskLink *link, const char *key, bool delayWrite)
{
   static const char fn[] = "DiskLinkDDBRemove";
   if (ReadOnly(link)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot change DDB of read-only disk.\n", fn);
      return DISKLIBERR_RDONLY;
   }
   Descriptor *d = link->descriptor;
   char *old = DDB_Get(d->ddb, key);
   if (old == nullptr) {
      LINKLOG(DISKLIB_LOG_TRIVIA, "%s: Not writing unchanged DDB value.\n", fn);
      return DISKLIBERR_SUCCESS;
   }
   DDB_Unset(d->ddb, key);
   return WriteEntry(link, key, old, delayWrite, fn);
}

DiskLibError DiskLinkOpen(const DiskLibOpenParams *params, size_t privateSize,
                          DiskLibKeyRing *dataKeys, DiskLink **out)
{
   static const char fn[] = "DiskLinkOpen";
   *out = nullptr;
   norvane::FreePtr<char> safe(DiskLibLogSafePath(params->path));
   LINKLOG(DISKLIB_LOG_VERBOSE, "%s Opening '%s': flags '0x%08x'\n", fn, safe.get(),
           params->openFlags);
   const char *reason = "";
   DiskLibError err = DISKLIBERR_SUCCESS;
   Descriptor *d = nullptr;
   DiskExtent *first = nullptr;
   DiskLink *l = nullptr;
   struct stat st;
   if (stat(params->path, &st) == 0 && S_ISCHR(st.st_mode)) {
      reason = " Target fileName is a character device.";
      err = DISKLIBERR_INVAL;
   }
   if (DISKLIB_SUCCEEDED(err)) {
      bool probe = (params->openFlags & 0x1000000u) != 0;
      err = DescriptorOpen(params, &d, dataKeys, probe ? nullptr : &first);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      if (probe) {
         bool bare = d->kind >= 2 && d->kind <= 6;
         DescriptorFree(d);
         if (bare) {
            LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s: %s\n", fn, safe.get(),
                    " Invalid descriptor file", DiskLib_Err2String(DISKLIBERR_INVALIDDISK));
            return DISKLIBERR_INVALIDDISK;
         }
         return DISKLIBERR_SUCCESS;
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      if (params->openFlags & 0x2000000u) {
         d->directWrite = true;
      }
      l = static_cast<DiskLink *>(Util_SafeCalloc(1, sizeof(DiskLink) + privateSize));
      l->interface = &DiskLinkInterfaceTable;
      l->privateArea = l + 1;
      if (privateSize >= sizeof(void *)) {
         *static_cast<DiskLink **>(l->privateArea) = l;
      }
      l->descriptor = d;
      l->extents = first;
      if (d->kind == DESC_KIND_NBD) {
         /* The export keeps its disk database on the device. */
         l->remoteDdb = NbdExtentConnection(first);
      }
      if (d->kind == DESC_KIND_PLUGIN) {
         /* The plug-in keeps the disk's metadata beside the descriptor's. */
         l->pluginSession = d->pluginMatch;
      }
      l->openFlags = params->openFlags;
      l->openOptions = (uint32_t)params->openOptions;
      l->changeTrackPath = d->changeTrackPath != nullptr ? Util_SafeStrdup(d->changeTrackPath)
                                                         : nullptr;
      char *resume = nullptr;
      err = DiskLinkDDBGet(l, "resumeConsolidateSector", &resume);
      if (DISKLIB_SUCCEEDED(err) && resume != nullptr) {
         unsigned long v = 0;
         if (sscanf(resume, "%lu", &v) == 1) {
            l->resumeConsolidateSector = v;
         }
      }
      free(resume);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      for (DiskExtent *e = first; e != nullptr; e = NextExtent(e)) {
         if (e->params.sectors == 0) {
            reason = " Extent of length 0";
            err = DISKLIBERR_INVALIDDISK;
            break;
         }
         l->capacity += e->params.sectors;
      }
   }
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s: %s\n", fn, safe.get(), reason,
              DiskLib_Err2String(err));
      DescriptorCloseExtents(first);
      DescriptorFree(d);
      if (l != nullptr) {
         free(l->changeTrackPath);
         free(l);
      }
      return err;
   }
   if (!gDdbDumped && Log_GetModuleLevel(LOG_MODULE_DISKLIB) >= 8) {
      gDdbDumped = true;
      LINKLOG(8, "%s: DDB for '%s':\n", fn, safe.get());
      /* Keys only where a value may be a secret. */
      for (const DDBNode *n = d->ddb->head; n != nullptr; n = n->next) {
         LINKLOG(8, "%s:   %s\n", fn, n->key);
      }
   }
   std::string size = std::to_string(l->capacity / 2048) + " MB";
   LINKLOG(DISKLIB_LOG_VERBOSE, "%s: Opened '%s' (%#x): %s, %lu sectors / %s.\n", fn, safe.get(),
           params->openFlags, DiskLib_CreateTypeNameChecked(d->createType),
           (unsigned long)l->capacity, size.c_str());
   *out = l;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkClose(DiskLink *l)
{
   static const char fn[] = "DiskLinkClose";
   DiskLibError written = WriteBack(l);
   DiskLibError closed = DescriptorCloseExtents(l->extents);
   DiskLibError result = written;
   if (DISKLIB_FAILED(closed)) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to close '%s': %s\n", fn,
              DiskLinkGetDescriptorPath(l), DiskLib_Err2String(closed));
      result = closed;
   }
   LINKLOG(DISKLIB_LOG_VERBOSE, "%s: Closed %s.\n", fn, DiskLinkGetDescriptorPath(l));
   DescriptorFree(l->descriptor);
   free(l->changeTrackPath);
   free(l);
   return result;
}

void DiskLinkFreeInfo(LinkInfo *info)
{
   if (info == nullptr) {
      return;
   }
   for (int32_t i = 0; i < info->extentCount; i++) {
      Extent_FreeInfo(info->extentInfo[i]);
   }
   free(info->extentInfo);
   free(info->descriptorFileName);
   free(info->changeTrackPath);
   free(info->parentFileNameHint);
   free(info->nativeParentHint);
   free(info->digestFilename);
   free(info->digestType);
   FreeExtParams(&info->objParams);
   CryptoSector_Release(info->sectorCrypto);
   free(info);
}

DiskLibError DiskLinkGetInfo(DiskLink *l, LinkInfo **out)
{
   static const char fn[] = "DiskLinkGetInfo";
   *out = nullptr;
   Descriptor *d = l->descriptor;
   LinkInfo *info = static_cast<LinkInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->createType = d->createType;
   info->descriptorVersion = (uint32_t)d->version;
   bool objSet = false;
   bool allZeroSoFar = true;
   uint32_t objClass = 0;
   bool classSet = false;
   for (DiskExtent *e = l->extents; e != nullptr; e = NextExtent(e)) {
      ExtentInfo *x = nullptr;
      DiskLibError err = e->iface->GetInfo != nullptr ? e->iface->GetInfo(e, &x)
                                                      : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get entent info: %s\n", fn,
                 DiskLib_Err2String(err));
         DiskLinkFreeInfo(info);
         return err;
      }
      if (x->grainSize == 0) {
         char *grain = DDB_Get(d->ddb, "grain");
         int g = 0;
         if (grain != nullptr && sscanf(grain, "%d", &g) == 1) {
            x->grainSize = (uint32_t)g;
         } else if (grain != nullptr) {
            LINKLOG(DISKLIB_LOG_WARNING, "%s: grainSize = '%s' (didn't parse!)\n", fn, grain);
         }
         free(grain);
      }
      x->sectors = e->params.sectors;
      x->access = e->params.access;
      info->extentInfo = static_cast<ExtentInfo **>(Util_SafeRealloc(
         info->extentInfo, sizeof(ExtentInfo *) * (size_t)(info->extentCount + 1)));
      info->extentInfo[info->extentCount++] = x;
      if (!objSet || allZeroSoFar) {
         FreeExtParams(&info->objParams);
         if (x->extParams != nullptr) {
            info->objParams = *x->extParams;
            info->objParams.policy = x->extParams->policy != nullptr
                                        ? Util_SafeStrdup(x->extParams->policy)
                                        : nullptr;
            info->objParams.backendKeys = nullptr;
            info->objParams.string8 = nullptr;
         } else {
            info->objParams.objClass = OBJLIB_OBJCLASS_VDISK;
         }
         objSet = true;
      }
      if (x->type != EXTENT_TYPE_ZERO) {
         allZeroSoFar = false;
         if (classSet && ClassOf(x) != objClass) {
            LINKLOG(DISKLIB_LOG_ERROR, "%s: Disk extents backed by different object types.\n",
                    fn);
            DiskLinkFreeInfo(info);
            return DISKLIBERR_INVALIDDISK;
         }
         objClass = ClassOf(x);
         classSet = true;
      }
   }
   info->capacity = l->capacity;
   info->descriptorFileName = Util_SafeStrdup(DiskLinkGetDescriptorPath(l));
   info->changeTrackPath =
      l->changeTrackPath != nullptr ? Util_SafeStrdup(l->changeTrackPath) : nullptr;
   if (d->parentHint != nullptr && *d->parentHint != '\0') {
      info->parentFileNameHint = Util_SafeStrdup(d->parentHint);
   }
   if (d->createType == DISKLIB_CREATETYPE_LEGACY_PLAIN) {
      info->contentId = 0;
   } else if (DiskLib_CreateTypeIsDunfsNative(d->createType) &&
              DiskLib_CreateTypeIsLegacy(d->createType) && info->extentCount > 0) {
      info->contentId = info->extentInfo[0]->contentId;
   } else {
      info->contentId = d->cid;
   }
   info->parentContentId = d->parentCid;
   info->keyId = d->keyId;
   if (d->dataKey != nullptr) {
      info->sectorCrypto = static_cast<CryptoSector *>(d->dataKey);
      CryptoSector_AddRef(info->sectorCrypto);
   }
   info->firstExtentObject = info->extentCount > 0 ? info->extentInfo[0]->extParams : nullptr;
   info->isEncryptedPackage = d->kind == DESC_KIND_ENCRYPTED;
   info->isEncrypted = d->dataKeySafe != nullptr;
   info->encodingSpecified = d->encodingInHeader;
   info->encoding = d->encoding;
   info->nativeParentHint = DDB_Get(d->ddb, "nativeParentHint");
   char *npc = DDB_Get(d->ddb, "nativeParentCID");
   if (npc != nullptr && sscanf(npc, "%08x", &info->nativeParentContentId) != 1) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: nativeParentCID = '%s' (didn't parse!)\n", fn, npc);
      info->nativeParentContentId = 0;
   }
   free(npc);
   char *imm = DDB_Get(d->ddb, "immutableLength");
   unsigned long long immutable = 0;
   if (imm != nullptr && sscanf(imm, "%llu", &immutable) == 1) {
      info->immutableLength = immutable;
   }
   free(imm);
   char *del = DDB_Get(d->ddb, "deletable");
   info->deletable = del == nullptr || strcasecmp(del, "true") == 0;
   free(del);
   info->digestFilename = DDB_Get(d->ddb, "digestFilename");
   info->digestType = DDB_Get(d->ddb, "digestType");
   *out = info;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkSetInfo(DiskLink *l, const LinkInfo *info)
{
   static const char fn[] = "DiskLinkSetInfo";
   if (ReadOnly(l)) {
      return DISKLIBERR_RDONLY;
   }
   Descriptor *d = l->descriptor;
   LINKLOG(DISKLIB_LOG_DEBUG1, "%s: descFileName = '%s'\n", fn, DiskLinkGetDescriptorPath(l));
   bool changed = false;
   /* An extent whose name the record changes (an object id set anew) gets
    * the name and its descriptor line the quoted text of it. */
   int32_t i = 0;
   for (DiskExtent *e = l->extents; e != nullptr && i < info->extentCount && i < d->numExtents;
        e = NextExtent(e), i++) {
      const ExtentInfo *want = info->extentInfo[i];
      ExtentInfo *now = nullptr;
      if (want == nullptr || want->fileName == nullptr || e->iface->GetInfo == nullptr ||
          e->iface->SetFileName == nullptr || DISKLIB_FAILED(e->iface->GetInfo(e, &now))) {
         continue;
      }
      bool renamed = now->fileName == nullptr || strcmp(now->fileName, want->fileName) != 0;
      Extent_FreeInfo(now);
      if (!renamed) {
         continue;
      }
      const char *const name = want->fileName;
      DiskLibError err = e->iface->SetFileName(e, &name);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      char *text = e->iface->ComposeExtentArgs != nullptr ? e->iface->ComposeExtentArgs(e)
                                                          : nullptr;
      if (text != nullptr &&
          (d->extents[i].text == nullptr || strcmp(text, d->extents[i].text) != 0)) {
         free(d->extents[i].text);
         d->extents[i].text = text;
         text = nullptr;
      }
      free(text);
      changed = true;
   }
   const char *hint = info->parentFileNameHint;
   if ((hint == nullptr) != (d->parentHint == nullptr) ||
       (hint != nullptr && strcmp(hint, d->parentHint) != 0)) {
      free(d->parentHint);
      d->parentHint = hint != nullptr ? Util_SafeStrdup(hint) : nullptr;
      changed = true;
   }
   char *old = DDB_Get(d->ddb, "nativeParentHint");
   if (info->nativeParentHint != nullptr &&
       (old == nullptr || strcmp(old, info->nativeParentHint) != 0)) {
      DDB_Set(d->ddb, "nativeParentHint", "%s", info->nativeParentHint);
      changed = true;
   }
   free(old);
   old = DDB_Get(d->ddb, "nativeParentCID");
   uint32_t oldCid = 0;
   if (old == nullptr || sscanf(old, "%08x", &oldCid) != 1) {
      oldCid = 0;
   }
   free(old);
   if (info->nativeParentContentId != 0 && info->nativeParentContentId != oldCid) {
      DDB_Set(d->ddb, "nativeParentCID", "%08x", info->nativeParentContentId);
      changed = true;
   }
   old = DDB_Get(d->ddb, "digestFilename");
   if (info->digestFilename != nullptr &&
       (old == nullptr || strcmp(old, info->digestFilename) != 0)) {
      DDB_Set(d->ddb, "digestFilename", "%s", info->digestFilename);
      changed = true;
   }
   free(old);
   if (d->createType != info->createType || d->cid != info->contentId ||
       d->parentCid != info->parentContentId || d->keyId != info->keyId) {
      d->createType = info->createType;
      d->cid = info->contentId;
      d->parentCid = info->parentContentId;
      d->keyId = info->keyId;
      changed = true;
   }
   LINKLOG(DISKLIB_LOG_DEBUG1, "%s: descFileName : %s changed : %s.\n", fn,
           DiskLinkGetDescriptorPath(l), changed ? "TRUE" : "FALSE");
   if (!changed) {
      return DISKLIBERR_SUCCESS;
   }
   d->changed = true;
   return DescriptorWrite(d, l->extents);
}

DiskLibError DiskLinkIsAttachPossible(DiskLink *parent, DiskLink *child)
{
   static const char fn[] = "DiskLinkIsAttachPossible";
   if (parent->capacity != child->capacity) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Capacities of the links differ (%lu != %lu).\n", fn,
              (unsigned long)parent->capacity, (unsigned long)child->capacity);
      return DISKLIBERR_CAPACITY_MISMATCH;
   }
   LinkInfo *pinfo = nullptr;
   DiskLibError err = DiskLinkGetInfo(parent, &pinfo);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get parent CID: %s\n", fn,
              DiskLib_Err2String(err));
      return err;
   }
   uint32_t parentCid = pinfo->contentId;
   uint32_t parentType = pinfo->createType;
   DiskLinkFreeInfo(pinfo);
   if (!DiskLib_CreateTypeIsParentCapable(parentType)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: base disk type %s not allowed as parent.\n", fn,
              DiskLib_CreateTypeNameChecked(parentType));
      return DISKLIBERR_PARENT_NOTALLOWED;
   }
   Descriptor *cd = child->descriptor;
   if (cd->parentCid == 0xffffffffu) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot attach 2 root links.\n", fn);
      return DISKLIBERR_ATTACH_ROOTLINK;
   }
   if (cd->parentCid == parentCid) {
      return DISKLIBERR_SUCCESS;
   }
   char *alt = DDB_Get(cd->ddb, "alternateParentCID");
   uint32_t altCid = 0;
   bool haveAlt = alt != nullptr && sscanf(alt, "%08x", &altCid) == 1;
   free(alt);
   if (haveAlt && altCid == parentCid) {
      uint32_t was = cd->parentCid;
      if (ReadOnly(child)) {
         /* Repaired for this open only: a read-only link writes nothing. */
         cd->parentCid = altCid;
         DDB_Unset(cd->ddb, "alternateParentCID");
      } else {
         LinkInfo *cinfo = nullptr;
         err = DiskLinkGetInfo(child, &cinfo);
         if (DISKLIB_FAILED(err)) {
            LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get child link info: %s\n", fn,
                    DiskLib_Err2String(err));
            return err;
         }
         cinfo->parentContentId = altCid;
         DDB_Unset(cd->ddb, "alternateParentCID");
         err = DiskLinkSetInfo(child, cinfo);
         DiskLinkFreeInfo(cinfo);
         if (DISKLIB_FAILED(err)) {
            LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to set child link info: %s\n", fn,
                    DiskLib_Err2String(err));
            return err;
         }
      }
      LINKLOG(DISKLIB_LOG_WARNING,
              "%s: Content ID mismatch (parentCID %08X != %08x) but parentCID == "
              "alternateParentCID -- parentCID has been set to %08x. Disk open should not "
              "fail.\n",
              fn, was, parentCid, altCid);
      return err;
   }
   LINKLOG(DISKLIB_LOG_ERROR, "%s: Content ID mismatch (parentCID %08x != %08x) '%s' '%s'.\n",
           fn, cd->parentCid, parentCid, DiskLinkGetDescriptorPath(parent),
           DiskLinkGetDescriptorPath(child));
   return DISKLIBERR_CID_MISMATCH;
}

char **DescriptorGetExtentNames(DiskLink *link, const char *dir, bool namesOnly,
                                uint32_t *count)
{
   *count = 0;
   uint32_t n = 0;
   for (DiskExtent *e = link->extents; e != nullptr; e = NextExtent(e)) {
      n++;
   }
   char **names = static_cast<char **>(Util_SafeCalloc(n + 1, sizeof(char *)));
   uint32_t i = 0;
   for (DiskExtent *e = link->extents; e != nullptr; e = NextExtent(e), i++) {
      char *line = nullptr;
      if (e->iface->ComposeExtentLine == nullptr ||
          DISKLIB_FAILED(e->iface->ComposeExtentLine(e, dir, &line)) || line == nullptr) {
         names[i] = Util_SafeStrdup("");
         continue;
      }
      if (!namesOnly) {
         const char *access = DescriptorAccessName(e->params.access);
         names[i] = Str_SafeAsprintf(nullptr, "%s %lu %s", access != nullptr ? access : "XXX",
                                     (unsigned long)e->params.sectors, line);
      } else {
         const char *q = strchr(line, '"');
         std::string t = q != nullptr ? q : "";
         size_t tab = t.find('\t');
         if (tab != std::string::npos) {
            t.resize(tab);
         } else if (!t.empty()) {
            t.pop_back();
         }
         names[i] = Util_SafeStrdup(t.c_str());
      }
      free(line);
   }
   *count = n;
   return names;
}

DiskLibError DiskLinkGetBlockSizes(DiskLink *link, uint32_t *minBytes, uint32_t *preferredBytes)
{
   DiskExtent *first = link->extents;
   if (first == nullptr || first->iface->GetBlockSizes == nullptr) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Getting block sizes not supported.\n",
              "DiskLinkGetBlockSizes");
      return DISKLIBERR_UNSUPPORTEDFEATURE;
   }
   return first->iface->GetBlockSizes(first, minBytes, preferredBytes);
}

DiskLibError DiskLinkFirstExtentProgress(DiskLink *link, uint64_t value,
                                         DiskLibProgressFunc progressFn, void *progressData)
{
   DiskExtent *first = link->extents;
   if (first == nullptr || first->iface->Progress == nullptr) {
      return DISKLIBERR_UNSUPPORTEDFEATURE;
   }
   norvane::FreePtr<DiskLibProgressRecord> progress{
      progressFn != nullptr
         ? DiskLibProgressRecordNew(link->capacity != 0 ? link->capacity : 1, progressFn,
                                    progressData)
         : nullptr};
   return first->iface->Progress(first, value, progress.get());
}

const DiskLinkInterface DiskLinkInterfaceTable = {
   .name = "link",
   .Open = DiskLinkOpen,
   .Close = DiskLinkClose,
   .ExtentToLink = DiskLinkExtentToLink,
   .RWv = DiskLinkRWv,
   .LinkToExtent = DiskLinkExtentIO,
   .IsCreateParamValid = DiskLinkIsCreateParamValid,
   .CreateSpaceCheck = DiskLinkCreateSpaceCheck,
   .Create = DiskLinkCreate,
   .Grow = DiskLinkGrow,
   .DumpLine = DumpLine,
   .IsAttachPossible = DiskLinkIsAttachPossible,
   .GetInfo = DiskLinkGetInfo,
   .SetInfo = DiskLinkSetInfo,
   .FreeInfo = DiskLinkFreeInfo,
   .DDBGet = DiskLinkDDBGet,
   .DDBSet = DiskLinkDDBSet,
   .DDBRemove = DiskLinkDDBRemove,
   .GetFragmentation = DiskLinkGetFragmentation,
   .Defragment = DiskLinkDefragment,
   .Shrink = DiskLinkShrink,
   .Rekey = DiskLinkRekey,
   .ReencryptDescriptor = DiskLinkReencryptDescriptor,
   .WorkEstimate = DiskLinkWorkEstimate,
   .DDBKeyList = DiskLinkDDBKeyList,
   .Check = DiskLinkCheck,
   .Repair = DiskLinkRepair,
   .FreeCheckResult = DiskLinkFreeCheckResult,
   .Wait = DiskLinkWait,
   .SetPerformanceHint = DiskLinkSetPerformanceHint,
   .Flush = DiskLinkFlush,
   .InvalidateSectorChunks = DiskLinkInvalidateSectorChunks,
   .GetAllocatedSectorChunks = DiskLinkGetAllocatedSectorChunks,
   .NativeDunfsClone = DiskLinkNativeDunfsClone,
   .SetChangeTrackFileName = DiskLinkSetChangeTrackFileName,
   .RefreshDescriptor = DiskLinkRefreshDescriptor,
   .SyncData = DiskLinkSyncData,
   .UpdateConsolidateInfo = DiskLinkUpdateConsolidateInfo,
   .GetResumeSector = GetResumeSector,
   .SetResumeSector = SetResumeSector,
   .GetSize = DiskLinkGetSize,
   .GetSpaceUsedInfo = DiskLinkGetSpaceUsedInfo,
   .FreeSpaceUsedInfo = DiskLinkFreeSpaceUsedInfo,
   .CloneFileCopy = DiskLinkCloneFileCopy,
   .ShrinkCancel = DiskLinkShrinkCancel,
   .Unmap = DiskLinkUnmap,
   .NativeClone = DiskLinkNativeClone,
   .NativeSnap = DiskLinkNativeSnap,
   .PrepareNativeSnap = DiskLinkPrepareNativeSnap,
   .Revert = DiskLinkRevert,
   .CopyDiffs = DiskLinkCopyDiffs,
   .GetExtendedInfo = DiskLinkGetExtendedInfo,
   .FinalizeCreateNativeChild = DiskLinkFinalizeCreateNativeChild,
   .GetKeySafe = DiskLinkGetKeySafe,
   .SetEncryptionKey = DiskLinkSetEncryptionKey,
   .GetBlockSizes = DiskLinkGetBlockSizes,
   .DDBEntriesSet = DiskLinkDDBEntriesSet,
   .DDBEntriesRemove = DiskLinkDDBEntriesRemove,
   .SetExtentCallback = DiskLinkSetExtentCallback,
   .MoveDescriptor = DiskLinkMoveDescriptor,
   .FirstExtentProgress = DiskLinkFirstExtentProgress,
};

}  // extern "C"
