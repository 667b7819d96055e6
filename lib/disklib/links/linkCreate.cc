// A new link from a "custom" create record: the record's checks, its
// extents and descriptor with clean-up of what this call made; and growing
// an open link by extents.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"
#include "disklib/links/link.h"
#include "disklib/links/linkCreate.h"
#include "file/fileIO.h"
#include "core/safeAlloc.h"
#include "string/str.h"

#define LINKLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LINK  : " fmt, ##__VA_ARGS__)

namespace {

DiskLibError Exists() { return DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_EXISTS); }

/* Whether the extent's file is made by its create (and so is this call's
 * to delete). */
bool OwnsNewFile(const ExtentCreateParam *e)
{
   switch (e->extentType) {
   case EXTENT_TYPE_FLAT:
   case EXTENT_TYPE_DUNFS:
   case EXTENT_TYPE_LEGACYDUNFS:
   case EXTENT_TYPE_DUNFSSPARSE:
   case EXTENT_TYPE_DUNFSRDM:
   case EXTENT_TYPE_LEGACYDUNFSSPARSE:
   case EXTENT_TYPE_LEGACYDUNFSRDM:
   case EXTENT_TYPE_SESPARSE:
      return e->createBackingObject;
   case EXTENT_TYPE_DUNFSRAW:
   case EXTENT_TYPE_ZERO:
      return false;
   default:
      return true;
   }
}

std::string FullPath(const char *base, const char *name)
{
   if (name == nullptr) {
      return "";
   }
   if (name[0] == '/' || base == nullptr || base[0] == '\0') {
      return name;
   }
   std::string b = base;
   if (b.back() != '/') {
      b += '/';
   }
   return b + name;
}

/* The name as a descriptor in dir lists it. */
std::string ListedName(const char *name, const std::string &dir)
{
   std::string n = name != nullptr ? name : "";
   std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
   if (!prefix.empty() && n.compare(0, prefix.size(), prefix) == 0) {
      return n.substr(prefix.size());
   }
   return n;
}

std::string LineText(const ExtentCreateParam *e, const std::string &dir)
{
   std::string text = "\"" + ListedName(e->fileName, dir) + "\"";
   if (e->extentType == EXTENT_TYPE_FLAT) {
      text += " " + std::to_string((unsigned long long)e->backingFileOffset);
   }
   return text;
}

const ExtentInterface *TableFor(uint32_t type) { return DescriptorExtentTable(type); }

/* Deletes a file this call made. */
void UnlinkMade(const ExtentCreateParam *e, const char *fn)
{
   const char *name = e->fileName != nullptr ? e->fileName : e->createdName;
   if (name == nullptr) {
      return;
   }
   std::string path = FullPath(e->basePath, name);
   struct stat st;
   if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      LINKLOG(DISKLIB_LOG_DEBUG1, "%s: unlinking '%s'\n", fn, path.c_str());
      ObjLibError err = ObjLib_Unlink(path.c_str(), 0, nullptr);
      if (err != OBJLIB_SUCCESS) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to unlink '%s': %s\n", fn, path.c_str(),
                 ObjLib_Err2String(err));
      }
   }
}

/*
 * The descriptor lines of a new encrypted link: a fresh key ID, and the
 * data keys (the new cipher's among them) sealed for the caller's ring.
 */
DiskLibError EncryptionLines(const DiskLibCryptoParam *cp, CryptoSector *cipher,
                             std::string *lines)
{
   static const char fn[] = "DiskLinkCreate";
   if (cp->keyRing == nullptr) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Need cipher key.\n", fn);
      return DISKLIBERR_NEEDKEY;
   }
   uint32_t keyId = 0;
   while (keyId == 0) {
      if (CryptoRandom_GetBytes(&keyId, sizeof keyId) != CRYPTO_ERROR_SUCCESS) {
         return DISKLIBERR_CRYPTO;
      }
   }
   DiskLibDataKeyList *own = nullptr;
   DiskLibDataKeyList *list = static_cast<DiskLibDataKeyList *>(cp->dataKeys);
   if (list == nullptr) {
      list = own = DiskLibDataKeyListNew();
   }
   DiskLibDataKeyListAdd(list, keyId, cipher);
   KeySafe *safe = nullptr;
   DiskLibError err = DiskLibExportDataKeys(cp->keyRing, list, &safe);
   DiskLibDataKeyListFree(own);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   char *text = nullptr;
   size_t length = 0;
   err = DiskLibExportKeySafeText(safe, &text, &length);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   char id[16];
   snprintf(id, sizeof id, "%08x", keyId);
   *lines = std::string("keyID=") + id + "\nencryptionKeys=\"";
   lines->append(text, strnlen(text, length));
   *lines += "\"\n";
   Crypto_FreeSecret(text, length);
   return DISKLIBERR_SUCCESS;
}

/* A deep copy of a create record. */
DiskLibError CopyExtentRecord(const ExtentCreateParam *from, ExtentCreateParam *to)
{
   *to = *from;
   to->fileName = from->fileName != nullptr ? Util_SafeStrdup(from->fileName) : nullptr;
   to->createdName = from->createdName != nullptr ? Util_SafeStrdup(from->createdName) : nullptr;
   to->objParams = nullptr;
   to->legacyHeader = nullptr;
   to->basePath = nullptr;
   if (from->legacyHeader != nullptr) {
      to->legacyHeader = Util_SafeMalloc(sizeof(ExtentLegacySparseParams));
      memcpy(to->legacyHeader, from->legacyHeader, sizeof(ExtentLegacySparseParams));
   }
   if (from->objParams != nullptr) {
      ObjLibError oerr = ObjLib_CopyExtParams(from->objParams, &to->objParams);
      if (oerr != OBJLIB_SUCCESS) {
         return DiskLib_MakeErrorFromObjLib(oerr);
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskExtent *NextExtent(DiskExtent *e)
{
   return e->node != nullptr && e->node->next != nullptr ? e->node->next->extent : nullptr;
}

/* What a grow owns besides the create record: its crypto parameters. */
struct GrowRecord {
   DiskLibCreateParam param = {};
   DiskLibCryptoParam crypto = {};
   ~GrowRecord()
   {
      DiskLibDataKeyListFree(static_cast<DiskLibDataKeyList *>(crypto.dataKeys));
      param.cryptoParams = nullptr;
      DiskLib_FreeCreateParam(&param);
   }
};

/*
 * The whole grown link as one "custom" record: a line per existing extent
 * (all but the last with extendLast), then copies of the new records.
 */
DiskLibError GrowBuildCreateParam(DiskLink *link, void *cryptoInput,
                                  const ExtentCreateParam *newExtents, int32_t count,
                                  uint32_t adapterType, bool extendLast, GrowRecord *out)
{
   static const char fn[] = "DiskLinkGrowBuildCreateParam";
   const Descriptor *d = link->descriptor;
   DiskLibCreateParam *p = &out->param;
   p->createType = DISKLIB_CREATETYPE_CUSTOM;
   p->adapterType = adapterType;
   if (newExtents[0].objParams != nullptr) {
      ObjLibError oerr = ObjLib_CopyExtParams(newExtents[0].objParams, &p->objParams);
      if (oerr != OBJLIB_SUCCESS) {
         DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to copy object params: %s\n", fn,
                 DiskLib_Err2String(err));
         return err;
      }
   }
   p->permHintFile = Util_SafeStrdup(DiskLinkGetDescriptorPath(link));
   p->u.custom.encodingSpecified = d->encodingInHeader;
   p->u.custom.encoding = d->encoding;
   p->u.custom.createType = (DiskLibCreateType)d->createType;
   if (d->dataKey != nullptr) {
      out->crypto.encrypt = true;
      out->crypto.keyRing = static_cast<KeySafeUserRing *>(cryptoInput);
      out->crypto.dataKeys = DiskLibDataKeyListNew();
      p->cryptoParams = &out->crypto;
   }
   int32_t kept = d->numExtents - (extendLast ? 1 : 0);
   int32_t total = kept + count;
   p->u.custom.extentParams =
      static_cast<ExtentCreateParam *>(Util_SafeCalloc((size_t)total, sizeof(ExtentCreateParam)));
   p->u.custom.numExtents = total;
   uint64_t firstGrain = 0;
   DiskExtent *x = link->extents;
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (int32_t i = 0; i < kept && DISKLIB_SUCCEEDED(err); i++, x = x != nullptr ? NextExtent(x)
                                                                                 : nullptr) {
      ExtentCreateParam *r = &p->u.custom.extentParams[i];
      const DescriptorExtent &line = d->extents[i];
      ExtentInfo *info = nullptr;
      err = x != nullptr && x->iface->GetInfo != nullptr ? x->iface->GetInfo(x, &info)
                                                         : (DiskLibError)DISKLIBERR_INVAL;
      if (DISKLIB_FAILED(err)) {
         break;
      }
      if (i == 0) {
         firstGrain = info->grainSize;
      }
      r->extentType = (int32_t)line.kind;
      r->access = (int32_t)line.access;
      r->length = line.size;
      r->fileName = info->fileName != nullptr ? Util_SafeStrdup(info->fileName) : nullptr;
      if (info->extParams != nullptr) {
         ObjLibError oerr = ObjLib_CopyExtParams(info->extParams, &r->objParams);
         if (oerr != OBJLIB_SUCCESS) {
            err = DiskLib_MakeErrorFromObjLib(oerr);
            LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to copy extent object params: %s\n", fn,
                    DiskLib_Err2String(err));
         }
      }
      switch (line.kind) {
      case EXTENT_TYPE_SPARSE:
         r->grainSize = firstGrain;
         r->embeddedDescSize = 0;
         r->sparseLayout = EXTENT_SPARSE_LAYOUT_NEW;
         break;
      case EXTENT_TYPE_FLAT:
         r->backingFileOffset = 0;
         r->allocateType = newExtents[0].allocateType;
         break;
      case EXTENT_TYPE_DUNFS:
         r->dunfsAllocType = newExtents[0].allocateType;
         r->cowGranularity = (int32_t)info->grainSize;
         break;
      case EXTENT_TYPE_DUNFSSPARSE:
      case EXTENT_TYPE_SESPARSE:
         r->grainSize = firstGrain;
         break;
      default:
         /* No record describes such a line: refused, not a crash. */
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Cannot describe extent type %u.\n", fn,
                 (unsigned)line.kind);
         err = DISKLIBERR_NOTSUPPORTED;
         break;
      }
      Extent_FreeInfo(info);
   }
   for (int32_t i = 0; i < count && DISKLIB_SUCCEEDED(err); i++) {
      err = CopyExtentRecord(&newExtents[i], &p->u.custom.extentParams[kept + i]);
   }
   return err;
}

}  // namespace

extern "C" {

DiskLibError DiskLinkCreateCipherCtx(const DiskLibCryptoParam *cryptoParam,
                                     CryptoSector **outCtx)
{
   static const char fn[] = "DiskLinkCreateCipherCtx";
   *outCtx = nullptr;
   if (cryptoParam == nullptr || !cryptoParam->encrypt) {
      return DISKLIBERR_SUCCESS;
   }
   CryptoError cerr = CRYPTO_ERROR_SUCCESS;
   if (cryptoParam->cipher == nullptr) {
      cerr = CryptoSector_Generate(outCtx);
   } else {
      CryptoKey *key = nullptr;
      uint8_t iv[16];
      cerr = CryptoKey_Generate(cryptoParam->cipher, &key);
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         cerr = CryptoRandom_GetBytes(iv, sizeof iv);
      }
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         *outCtx = CryptoSector_Create(key, iv, sizeof iv);
         cerr = *outCtx != nullptr ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_NOMEM;
      }
      CryptoKey_Free(key);
      for (volatile uint8_t &b : iv) {
         b = 0;
      }
   }
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to generate cipher context: %s\n", fn,
              Crypto_Err2String(cerr));
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkIsCreateParamValid(const DiskLibCreateParam *param)
{
   static const char fn[] = "DiskLinkIsCreateParamValid";
   const DiskLibCustomCreateParam *c = &param->u.custom;
   if (c->numExtents <= 0) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Invalid # of custom extents <= 0.\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (c->extentParams == nullptr) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Invalid empty custom extent descriptor list.\n", fn);
      return DISKLIBERR_INVAL;
   }
   int legacy = -1;  // unknown, then 0 new-style, 1 legacy
   for (int32_t i = 0; i < c->numExtents; i++) {
      const ExtentCreateParam *e = &c->extentParams[i];
      if (e->objParams == nullptr) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Invalid object create parameters for extent %d.\n",
                 fn, i);
         return DISKLIBERR_INVAL;
      }
      /* A store that names its own objects may go without one. */
      uint32_t store = e->objParams->objType != 0 ? e->objParams->objType : OBJLIB_TYPE_FILE;
      if (e->fileName == nullptr && ObjLib_IsCapabilitySupported(store, "namespaceFileNeeded")) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Invalid backing file for extent %d.\n", fn, i);
         return DISKLIBERR_INVAL;
      }
      if (e->access < EXTENT_CREATE_ACCESS_RDONLY || e->access > EXTENT_CREATE_ACCESS_NOACCESS) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Invalid permission (%d) for extent %d.\n", fn,
                 e->access, i);
         return DISKLIBERR_INVAL;
      }
      if (e->length == 0) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Invalid length==0 for extent %d.\n", fn, i);
         return DISKLIBERR_INVAL;
      }
      const ExtentInterface *t = TableFor((uint32_t)e->extentType);
      if (t == nullptr) {
         return DISKLIBERR_INVAL;
      }
      if (t->IsCreateParamValid != nullptr) {
         DiskLibError err = t->IsCreateParamValid(e);
         if (DISKLIB_FAILED(err)) {
            return err;
         }
      }
      int cls;
      if (i == 0 && param->fileName == nullptr) {
         if (e->extentType == EXTENT_TYPE_LEGACYDUNFS) {
            cls = 0;
         } else if (e->extentType == EXTENT_TYPE_SPARSE && e->embeddedDescSize > 1) {
            cls = e->sparseLayout == EXTENT_SPARSE_LAYOUT_NEW ? 0 : 1;
         } else if (e->extentType == EXTENT_TYPE_SPARSE &&
                    e->sparseLayout == EXTENT_SPARSE_LAYOUT_LEGACY) {
            cls = 1;
         } else {
            LINKLOG(DISKLIB_LOG_WARNING, "%s: Incompatible descriptor types %d <> %d.\n", fn,
                    e->extentType, e->sparseLayout);
            return DISKLIBERR_INVAL;
         }
      } else if (e->extentType != EXTENT_TYPE_SPARSE) {
         cls = 0;
      } else {
         if (e->embeddedDescSize != 0) {
            LINKLOG(DISKLIB_LOG_WARNING, "%s: Invalid descriptor type %d.\n", fn,
                    (int)e->embeddedDescSize);
            return DISKLIBERR_INVAL;
         }
         cls = e->sparseLayout == EXTENT_SPARSE_LAYOUT_NEW ? 0 : 1;
      }
      if (legacy == 1 && cls == 0) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Inconsistent legacy usage %d <> %d.\n", fn,
                 e->extentType, e->sparseLayout);
         return DISKLIBERR_INVAL;
      }
      if (legacy == 0 && cls == 1) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Inconsistent legacy type %d.\n", fn, e->sparseLayout);
         return DISKLIBERR_INVAL;
      }
      legacy = cls;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkCreateSpaceCheck(const DiskLibCreateParam *param, DiskLibFSSpace **target,
                                      bool *enough)
{
   *enough = true;
   const DiskLibCustomCreateParam *c = &param->u.custom;
   for (int32_t i = 0; c->extentParams != nullptr && i < c->numExtents; i++) {
      const ExtentInterface *t = TableFor((uint32_t)c->extentParams[i].extentType);
      if (t == nullptr || t->GetCreateSpace == nullptr) {
         continue;
      }
      bool fits = true;
      DiskLibError err = t->GetCreateSpace(&c->extentParams[i], target, &fits);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      if (!fits) {
         *enough = false;
      }
   }
   return DISKLIBERR_SUCCESS;
}

ExtentCreateParam *DiskLinkCreateFirstExtent(const DiskLibCreateParam *param)
{
   if (param == nullptr) {
      return nullptr;
   }
   switch (param->createType) {
   case DISKLIB_CREATETYPE_CUSTOM:
   case DISKLIB_CREATETYPE_DUNFS:
   case DISKLIB_CREATETYPE_KOVAS_SPARSE:
      break;
   default:
      return nullptr;
   }
   const DiskLibCustomCreateParam *c = &param->u.custom;
   return c->extentParams != nullptr && c->numExtents > 0 ? &c->extentParams[0] : nullptr;
}

DiskLibError DiskLinkGetBasePath(const DiskLibCreateParam *param, char **outDir)
{
   static const char fn[] = "DiskLinkGetBasePath";
   const char *name = param->fileName;
   const ExtentCreateParam *first = DiskLinkCreateFirstExtent(param);
   if (name == nullptr && first != nullptr) {
      name = first->fileName;
   }
   if (name == nullptr) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to get the full path for '%s'.\n", fn, "(null)");
      return DISKLIBERR_INVAL;
   }
   std::string n = name;
   size_t slash = n.rfind('/');
   std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : n.substr(0, slash);
   char *real = realpath(dir.c_str(), nullptr);
   if (real == nullptr) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to get the full path for '%s'.\n", fn, name);
      return DISKLIBERR_INVAL;
   }
   *outDir = real;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkCreateFinalize(const DiskLibCreateParam *param)
{
   const DiskLibCustomCreateParam *c = &param->u.custom;
   for (int32_t i = 0; c->extentParams != nullptr && i < c->numExtents; i++) {
      const ExtentCreateParam *e = &c->extentParams[i];
      if (e->createdName == nullptr) {
         break;
      }
      ObjLibError err = ObjLib_CreateFinalize(e->createdName, e->objParams);
      if (err != OBJLIB_SUCCESS && ObjLib_GetErrorClass(err) != 11) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to finalize object create: %s\n",
                 "DiskLinkCreateFinalize", ObjLib_Err2String(err));
         return DiskLib_MakeErrorFromObjLib(err);
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkCreate(DiskLibCreateParam *param, DiskLibProgressFunc progressFn,
                            void *progressData)
{
   static const char fn[] = "DiskLinkCreate";
   DiskLibCustomCreateParam *c = &param->u.custom;
   if (c->extentParams == nullptr || c->numExtents <= 0) {
      return DISKLIBERR_INVAL;
   }
   /* Nothing is written while any target exists. */
   for (int32_t i = 0; i < c->numExtents; i++) {
      ExtentCreateParam *e = &c->extentParams[i];
      if (OwnsNewFile(e) && e->fileName != nullptr && ObjLib_Exists(e->fileName)) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Backing file '%s' already exists.\n", fn,
                 e->fileName);
         return Exists();
      }
   }
   if (param->fileName != nullptr && ObjLib_Exists(param->fileName)) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Descriptor file '%s' already exists.\n", fn,
              param->fileName);
      return Exists();
   }
   CryptoSector *cipher = nullptr;
   std::string encryption;
   DiskLibError cerr = DiskLinkCreateCipherCtx(param->cryptoParams, &cipher);
   if (DISKLIB_SUCCEEDED(cerr) && cipher != nullptr) {
      cerr = EncryptionLines(param->cryptoParams, cipher, &encryption);
   }
   if (DISKLIB_FAILED(cerr)) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to create cipher context: %s\n", fn,
              DiskLib_Err2String(cerr));
      if (cipher != nullptr) {
         CryptoSector_Release(cipher);
      }
      return cerr;
   }
   /* Released on every way out. */
   struct CipherRef {
      CryptoSector *c;
      ~CipherRef()
      {
         if (c != nullptr) {
            CryptoSector_Release(c);
         }
      }
   } cipherRef{cipher};
   uint64_t total = 0;
   for (int32_t i = 0; i < c->numExtents; i++) {
      total += c->extentParams[i].length;
   }
   DiskLibProgressRecord *progress = DiskLibProgressRecordNew(total, progressFn, progressData);
   char *base = nullptr;
   DiskLibError err = DiskLinkGetBasePath(param, &base);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to get base path: %s\n", fn,
              DiskLib_Err2String(err));
      free(progress);
      return err;
   }
   int32_t made = 0;
   bool descMade = false;
   std::string descPath;
   uint64_t start = 0;
   for (; made < c->numExtents; made++) {
      ExtentCreateParam *e = &c->extentParams[made];
      e->basePath = base;
      e->logicalSectorSize = param->logicalSectorSize;
      e->physicalSectorSize = param->physicalSectorSize;
      const ExtentInterface *t = TableFor((uint32_t)e->extentType);
      err = t != nullptr && t->Create != nullptr
               ? t->Create(e, cipher, start, progress, 0)
               : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to create extent: %s\n", fn,
                 DiskLib_Err2String(err));
         break;
      }
      start += e->length;
   }
   free(progress);
   if (DISKLIB_SUCCEEDED(err)) {
      /* The descriptor: its own file, or the first extent's embedded area. */
      std::string dir = base;
      std::vector<std::string> texts(c->numExtents);
      std::vector<DescriptorNewLinkExtent> lines(c->numExtents);
      for (int32_t i = 0; i < c->numExtents; i++) {
         const ExtentCreateParam *e = &c->extentParams[i];
         const char *kw = DescriptorExtentKindName((uint32_t)e->extentType);
         texts[i] = std::string(kw != nullptr ? kw : "") + " " + LineText(e, dir) + "\n";
         lines[i] = {(uint32_t)e->access, e->length, texts[i].c_str()};
      }
      DescriptorNewLink nl = {};
      nl.name = param->fileName != nullptr ? param->fileName : c->extentParams[0].fileName;
      nl.createType = c->createType;
      nl.encoding = c->encodingSpecified ? (StringEncoding)c->encoding : STRING_ENCODING_UTF8;
      nl.encodingInHeader = c->encodingSpecified;
      nl.numExtents = (uint32_t)c->numExtents;
      nl.extents = lines.data();
      nl.hasDataKey = cipher != nullptr;
      nl.encryptionLines = cipher != nullptr ? encryption.c_str() : nullptr;
      DynBuf buf;
      DynBuf_Init(&buf);
      err = DescriptorComposeNewLink(&nl, &buf, nullptr);
      if (DISKLIB_SUCCEEDED(err)) {
         if (param->fileName != nullptr) {
            descPath = param->fileName;
            ObjLibError oerr = DiskLib_CreateObjPosixClone(descPath.c_str(),
                                                           param->permHintFile, false);
            if (oerr != OBJLIB_SUCCESS) {
               err = DiskLib_MakeErrorFromObjLib(oerr);
            } else {
               descMade = true;
               err = c->descriptorRewritten
                        ? DescriptorWriteFirst(descPath.c_str(), 0, 0,
                                               static_cast<const char *>(buf.data), buf.length)
                        : DescriptorWriteFromBuffer(descPath.c_str(), 0, 0, false,
                                                    static_cast<const char *>(buf.data),
                                                    buf.length, false, false, false, true);
            }
         } else if (c->extentParams[0].extentType == EXTENT_TYPE_SPARSE &&
                    c->extentParams[0].embeddedDescSize == 0) {
            /* A legacy sparse disk has no text area: its identity lives in
             * the extent headers, written back once the disk is opened. */
         } else {
            const ExtentCreateParam *first = &c->extentParams[0];
            std::string path = FullPath(base, first->fileName);
            err = c->descriptorRewritten
                     ? DescriptorWriteFirst(path.c_str(), 512, first->embeddedDescSize * 512,
                                            static_cast<const char *>(buf.data), buf.length)
                     : DescriptorWriteFromBuffer(path.c_str(), 512,
                                                 first->embeddedDescSize * 512, false,
                                                 static_cast<const char *>(buf.data),
                                                 buf.length, false, false, false, true);
         }
      }
      DynBuf_Destroy(&buf);
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_DEBUG1, "%s: Create failed to write descriptor: %s\n", fn,
                 DiskLib_Err2String(err));
      } else {
         err = DiskLinkCreateFinalize(param);
         if (DISKLIB_FAILED(err)) {
            LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to finalize creation of disk: %s\n", fn,
                    DiskLib_Err2String(err));
         }
      }
      if (DISKLIB_FAILED(err)) {
         made = c->numExtents;
      }
   }
   if (DISKLIB_FAILED(err)) {
      if (descMade) {
         ObjLib_Unlink(descPath.c_str(), 0, nullptr);
      }
      LINKLOG(DISKLIB_LOG_DEBUG1, "%s: failed, cleaning up %d extents\n", fn, made);
      for (int32_t i = 0; i < made; i++) {
         if (OwnsNewFile(&c->extentParams[i])) {
            UnlinkMade(&c->extentParams[i], fn);
         }
      }
   }
   for (int32_t i = 0; i < c->numExtents; i++) {
      if (c->extentParams[i].basePath == base) {
         c->extentParams[i].basePath = nullptr;
      }
   }
   free(base);
   return err;
}

DiskLibError DiskLinkGrow(DiskLink *link, void *cryptoInput, ExtentCreateParam *newExtents,
                          int32_t newExtentCount, uint32_t adapterType, bool extendLast,
                          bool preGrow, DiskLibProgressFunc progressFn, void *progressData)
{
   static const char fn[] = "DiskLinkGrow";
   LINKLOG(DISKLIB_LOG_INFO, "%s: %s disk links.\n", fn, preGrow ? "Pre-growing" : "Growing");
   if (link == nullptr || link->descriptor == nullptr || newExtents == nullptr ||
       newExtentCount <= 0) {
      return DISKLIBERR_INVAL;
   }
   Descriptor *d = link->descriptor;
   if (d->numExtents <= 0) {
      return DISKLIBERR_INVAL;
   }
   /* New extents of an encrypted link take its sector cipher; the
    * descriptor keeps its key lines. */
   CryptoSector *cipher = static_cast<CryptoSector *>(d->dataKey);
   if (d->dataKeySafe != nullptr && cipher == nullptr) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Need cipher key.\n", fn);
      return DISKLIBERR_NEEDKEY;
   }
   for (int32_t i = 0; i < newExtentCount; i++) {
      const ExtentCreateParam *e = &newExtents[i];
      if (OwnsNewFile(e) && e->fileName != nullptr && ObjLib_Exists(e->fileName) &&
          !(extendLast && i == 0)) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: '%s' already exists.\n", fn, e->fileName);
         return Exists();
      }
   }
   uint64_t existing = 0;
   for (int32_t i = 0; i < d->numExtents; i++) {
      existing += d->extents[i].size;
   }
   uint64_t lastSize = d->extents[d->numExtents - 1].size;
   std::vector<uint64_t> contrib(newExtentCount);
   uint64_t total = 0;
   for (int32_t i = 0; i < newExtentCount; i++) {
      contrib[i] = newExtents[i].length;
      if (extendLast && i == 0) {
         if (newExtents[0].length < lastSize) {
            return DISKLIBERR_INVAL;
         }
         contrib[i] -= lastSize;
      }
      total += contrib[i];
   }
   DiskLibProgressRecord *progress = DiskLibProgressRecordNew(total, progressFn, progressData);
   std::string dir;
   if (d->fileName != nullptr) {
      std::string n = d->fileName;
      size_t slash = n.rfind('/');
      dir = slash == std::string::npos ? "." : n.substr(0, slash);
   }
   std::vector<bool> made(newExtentCount, false);
   uint64_t start = existing;
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (int32_t i = 0; i < newExtentCount; i++) {
      ExtentCreateParam *e = &newExtents[i];
      const ExtentInterface *t = TableFor((uint32_t)e->extentType);
      bool isNew = !(extendLast && i == 0) && OwnsNewFile(e);
      err = t != nullptr && t->Create != nullptr
               ? t->Create(e, cipher, extendLast && i == 0 ? existing - lastSize : start,
                           progress, 0)
               : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to create extent '%s': %s\n", fn,
                 e->fileName != nullptr ? e->fileName : "(null)", DiskLib_Err2String(err));
         for (int32_t j = 0; j < i; j++) {
            if (made[j]) {
               UnlinkMade(&newExtents[j], fn);
            }
         }
         free(progress);
         return err;
      }
      made[i] = isNew;
      start += contrib[i];
   }
   free(progress);

   GrowRecord grow;
   err = GrowBuildCreateParam(link, cryptoInput, newExtents, newExtentCount, adapterType,
                              extendLast, &grow);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to build create param: %s\n", fn,
              DiskLib_Err2String(err));
      /* No line lists the new files: left behind they would only block a
       * second attempt. */
      for (int32_t j = 0; j < newExtentCount; j++) {
         if (made[j]) {
            UnlinkMade(&newExtents[j], fn);
         }
      }
      return err;
   }

   int32_t firstAppended = 0;
   if (extendLast) {
      d->extents[d->numExtents - 1].size = newExtents[0].length;
      firstAppended = 1;
   }
   uint32_t kind = d->extents[0].kind;
   uint32_t access = d->extents[0].access;
   int32_t n = d->numExtents + (newExtentCount - firstAppended);
   DescriptorExtent *grown =
      static_cast<DescriptorExtent *>(Util_SafeCalloc((size_t)n, sizeof *grown));
   memcpy(grown, d->extents, (size_t)d->numExtents * sizeof *grown);
   for (int32_t i = firstAppended; i < newExtentCount; i++) {
      DescriptorExtent *x = &grown[d->numExtents + i - firstAppended];
      x->kind = kind;
      x->access = access;
      x->size = newExtents[i].length;
      x->text = Util_SafeStrdup(LineText(&newExtents[i], dir).c_str());
   }
   free(d->extents);
   d->extents = grown;
   d->numExtents = n;
   if (!preGrow) {
      d->changed = true;
      err = DescriptorWrite(d, link->extents);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      /* The open extents take their lengths from their lines. */
      int32_t i = 0;
      for (DiskExtent *x = link->extents; x != nullptr && i < d->numExtents; i++) {
         x->params.sectors = d->extents[i].size;
         x = x->node != nullptr && x->node->next != nullptr ? x->node->next->extent : nullptr;
      }
      /* The added lines are opened too, or I/O past the old end would
       * find no extent to serve it. */
      int32_t added = newExtentCount - firstAppended;
      if (added > 0 && link->extents != nullptr) {
         err = DescriptorOpenAddedExtents(d, link->openFlags, d->numExtents - added,
                                          link->extents);
         if (DISKLIB_FAILED(err)) {
            LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to open the new extents: %s\n", fn,
                    DiskLib_Err2String(err));
            return err;
         }
      }
      link->capacity = existing + total;
   }
   LINKLOG(DISKLIB_LOG_INFO, "%s: Completed %s disk links.\n", fn,
           preGrow ? "pre-growing" : "growing");
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"
