// Object ids of object-backed disks and the accessors of a disk's keys.  An
// object id is the file name of a link's only extent: an object-store URI
// for an object-backed disk, a plain file name otherwise.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "keySafe/keySafe.h"
#include "disklib/chains/chain.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/diskLibInt.h"
#include "disklib/handle/diskLibObject.h"
#include "disklib/links/link.h"
#include "file/filePathText.h"
#include "system/hostinfo.h"
#include "core/safeAlloc.h"

#define OBJLOG(level, fn, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_MISC   : %s: " fmt "\n", fn, ##__VA_ARGS__)

namespace {

/* The top link's link object. */
DiskLink *TopLink(DiskHandle h)
{
   return h != nullptr && h->chain != nullptr && h->chain->links != nullptr
             ? h->chain->links->link
             : nullptr;
}

DiskLibError ExtentName(const LinkInfo *link, const char *fn, const char *expect,
                        char **objectId)
{
   if (link->extentCount != 1) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "%s%d", expect, (int)link->extentCount);
      return DISKLIBERR_INVAL;
   }
   const char *name = link->extentInfo[0]->fileName;
   *objectId = Util_SafeStrdup(name != nullptr ? name : "");
   return DISKLIBERR_SUCCESS;
}

/* One field of the disk's information record. */
template <typename T, typename F>
DiskLibError InfoField(DiskHandle h, const char *fn, T *out, F field)
{
   if (out == nullptr) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Output parameter required.");
      return DISKLIBERR_INVAL;
   }
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_GetInfo(h, &info);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to get disk info: %s", DiskLib_Err2String(err));
      *out = T();
      return err;
   }
   *out = field(info);
   DiskLib_FreeInfo(info);
   return DISKLIBERR_SUCCESS;
}

}  // namespace

extern "C" {

DiskLibError DiskLib_GetObjectId(DiskHandle h, char **objectId)
{
   static const char fn[] = "DiskLib_GetObjectId";
   *objectId = nullptr;
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   norvane::OwnedChainInfo c;
   DiskLibError err = DiskChainGetInfo(h->chain, norvane::Out(c));
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to get chain info: %s", DiskLib_Err2String(err));
      return err;
   }
   if (c->numLinks != 1) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "expecting 1 link; got %d", (int)c->numLinks);
      return DISKLIBERR_INVAL;
   }
   return ExtentName(c->links[0], fn, "expecting 1 extent; got ", objectId);
}

DiskLibError DiskLib_GetObjectIdByLinkOffset(DiskHandle h, uint32_t linkOffset,
                                             char **objectId)
{
   static const char fn[] = "DiskLib_GetObjectIdByLinkOffset";
   *objectId = nullptr;
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   norvane::OwnedChainInfo c;
   DiskLibError err = DiskChainGetInfo(h->chain, norvane::Out(c));
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "error getting ChainInfo: %s", DiskLib_Err2String(err));
      return err;
   }
   if (linkOffset >= (uint32_t)c->numLinks) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Link number %d is less than required offset %u",
             (int)c->numLinks, linkOffset);
      return DISKLIBERR_INVAL;
   }
   const LinkInfo *link = c->links[linkOffset];
   if (link->extentCount != 1) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Link %s expecting 1 extent; got %d",
             link->descriptorFileName != nullptr ? link->descriptorFileName : "",
             (int)link->extentCount);
      return DISKLIBERR_INVAL;
   }
   return ExtentName(link, fn, "", objectId);
}

DiskLibError DiskLib_GetObjectIdByFilename(const char *path, KeySafeUserRing *keyRing,
                                           char **objectId)
{
   static const char fn[] = "DiskLib_GetObjectIdByFilename";
   *objectId = nullptr;
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_OpenWithInfo(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY,
                                           keyRing, &h, &info);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to open '%s': %s", path, DiskLib_Err2String(err));
      return err;
   }
   uint32_t type = info->objParams != nullptr ? info->objParams->objType : 0;
   if (type != OBJLIB_TYPE_XVOL && type != OBJLIB_TYPE_KOVAS) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "disk '%s' is not XVol or Kovas.", path);
      err = DISKLIBERR_INVALIDDISK;
   } else {
      err = DiskLib_GetObjectId(h, objectId);
   }
   DiskLib_FreeInfo(info);
   DiskLibError closeErr = DiskLib_Close(h);
   if (DISKLIB_FAILED(closeErr)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to close '%s': %s", path,
             DiskLib_Err2String(closeErr));
      if (DISKLIB_SUCCEEDED(err)) {
         err = closeErr;
      }
   }
   if (DISKLIB_FAILED(err)) {
      free(*objectId);
      *objectId = nullptr;
   }
   return err;
}

DiskLibError DiskLib_SetObjectId(DiskHandle h, const char *objectId, bool moveBacking)
{
   static const char fn[] = "DiskLib_SetObjectId";
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   norvane::OwnedChainInfo c;
   DiskLibError err = DiskChainGetInfo(h->chain, norvane::Out(c));
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to get chain info: %s", DiskLib_Err2String(err));
      return err;
   }
   if (c->numLinks != 1) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Expecting 1 link, got %d", (int)c->numLinks);
      return DISKLIBERR_INVAL;
   }
   LinkInfo *link = c->links[0];
   if (link->extentCount != 1) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Expecting 1 extent, got %d", (int)link->extentCount);
      return DISKLIBERR_INVAL;
   }
   char *&name = link->extentInfo[0]->fileName;
   std::string old = name != nullptr ? name : "";
   free(name);
   name = Util_SafeStrdup(objectId != nullptr ? objectId : "");
   err = DiskChainSetInfo(h->chain, c.get());
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to update chain info: %s", DiskLib_Err2String(err));
      return err;
   }
   if (!moveBacking) {
      return DISKLIBERR_SUCCESS;
   }
   const char *descriptor = link->descriptorFileName;
   std::string dir = descriptor != nullptr ? filepath::DirOf(descriptor) : std::string();
   if (dir.empty()) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to get base path for '%s'.",
             descriptor != nullptr ? descriptor : "");
      err = DISKLIBERR_INVAL;
   } else {
      ObjSetIdentityParams identity = {old.c_str(), name, dir.c_str()};
      ObjLibError oerr = ObjLib_SetObjectId(&identity);
      if (oerr == OBJLIB_SUCCESS || OBJLIB_ERROR_CLASS(oerr) == OBJLIB_CLASS_UNSUPPORTED) {
         return DISKLIBERR_SUCCESS;
      }
      err = DiskLib_MakeErrorFromObjLib(oerr);
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to set ID for backing object '%s': %s", old.c_str(),
             DiskLib_Err2String(err));
   }
   free(name);
   name = Util_SafeStrdup(old.c_str());
   DiskLibError undo = DiskChainSetInfo(h->chain, c.get());
   if (DISKLIB_FAILED(undo)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to revert object ID after failure: %s",
             DiskLib_Err2String(undo));
   }
   return err;
}

DiskLibError DiskLibReleaseKeyRing(DiskLibKeyRing **ring)
{
   if (ring != nullptr && *ring != nullptr) {
      KeySafeUserRing_Destroy((*ring)->userRing);
      (*ring)->userRing = nullptr;
      DiskLibKeyRingFree(*ring);
      *ring = nullptr;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_GetNativeParent(const char *path, KeySafeUserRing *keyRing,
                                     char **nativeParent)
{
   static const char fn[] = "DiskLib_GetNativeParent";
   *nativeParent = nullptr;
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_OpenWithInfo(path, DISKLIB_OPEN_INFOONLY | DISKLIB_OPEN_RDONLY, keyRing,
                                           &h, &info);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to open disk '%s': %s", path,
             DiskLib_Err2String(err));
      return err;
   }
   if (info->nativeParentHint != nullptr && info->nativeParentHint[0] != '\0') {
      *nativeParent = Util_SafeStrdup(info->nativeParentHint);
   }
   DiskLib_FreeInfo(info);
   err = DiskLib_Close(h);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to close disk '%s': %s", path,
             DiskLib_Err2String(err));
   }
   return err;
}

bool DiskLibTopLinkIsKovasObject(DiskHandle h)
{
   char *id = nullptr;
   bool kovas = DISKLIB_SUCCEEDED(DiskLib_GetObjectIdByLinkOffset(h, 0, &id)) &&
                ObjLib_IsKovasPath(id) && strstr(id, "::") != nullptr;
   free(id);
   return kovas;
}

DiskLibError DiskLib_GetKeySafe(DiskHandle h, KeySafe **keySafe)
{
   static const char fn[] = "DiskLib_GetKeySafe";
   *keySafe = nullptr;
   DiskLink *link = TopLink(h);
   if (link == nullptr) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Invalid handle.");
      return DISKLIBERR_INVAL;
   }
   DiskLibError err = link->interface->GetKeySafe(link, keySafe);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to get keysafe: %s", DiskLib_Err2String(err));
   }
   return err;
}

DiskLibError DiskLib_GetEncryptionKey(DiskHandle h, char **keySafeText, uint32_t *keyId)
{
   static const char fn[] = "DiskLib_GetEncryptionKey";
   *keySafeText = nullptr;
   if (keyId != nullptr) {
      *keyId = 0;
   }
   if (TopLink(h) == nullptr) {
      return DISKLIBERR_INVAL;
   }
   KeySafe *safe = nullptr;
   DiskLibError err = DiskLib_GetKeySafe(h, &safe);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to get keySafe %s", DiskLib_Err2String(err));
      return err;
   }
   if (safe == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   char *text = nullptr;
   size_t length = 0;
   err = DiskLibExportKeySafeText(safe, &text, &length);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (keyId != nullptr) {
      norvane::OwnedChainInfo c;
      if (DISKLIB_SUCCEEDED(DiskChainGetInfo(h->chain, norvane::Out(c)))) {
         *keyId = c->links[0]->keyId;
      }
   }
   *keySafeText = text;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_SetEncryptionKey(DiskHandle h, const char *keySafeText, uint32_t keyId)
{
   static const char fn[] = "DiskLib_SetEncryptionKey";
   DiskLink *link = TopLink(h);
   if (link == nullptr) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Invalid handle.");
      return DISKLIBERR_INVAL;
   }
   if (keySafeText == nullptr || keySafeText[0] == '\0') {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Invalid keySafe.");
      return DISKLIBERR_INVAL;
   }
   if (keyId == 0) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Invalid keyId %u.", keyId);
      return DISKLIBERR_INVAL;
   }
   DiskLibError err = link->interface->SetEncryptionKey(link, keySafeText, keyId);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to set keySafe and keyId: %s",
             DiskLib_Err2String(err));
   }
   return err;
}

DiskLibError DiskLib_GetCipher(DiskHandle h, const CryptoCipher **cipher)
{
   return InfoField(h, "DiskLib_GetCipher", cipher,
                    [](const DiskLibInfo *i) { return i->cipher; });
}

DiskLibError DiskLib_GetKeyID(DiskHandle h, uint32_t *keyId)
{
   return InfoField(h, "DiskLib_GetKeyID", keyId, [](const DiskLibInfo *i) { return i->keyId; });
}

DiskLibError DiskLib_GetCompressAlgorithm(DiskHandle h, uint32_t *algorithm)
{
   return InfoField(h, "DiskLib_GetCompressAlgorithm", algorithm,
                    [](const DiskLibInfo *i) { return i->compressAlgorithm; });
}

DiskLibError DiskLibGetUserRingCipher(const KeySafeUserRing *userRing,
                                      const CryptoCipher **cipher)
{
   KeySafeError kerr = KeySafeUserRing_GetAppropriateCipher(userRing, cipher);
   return kerr == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                    : DiskLib_MakeError(DISKLIBERR_KEYSAFE, kerr);
}

DiskLibError DiskLibCreateUserRingFromCipherCtx(CryptoSector *cipherContext,
                                                KeySafeUserRing **userRing)
{
   *userRing = nullptr;
   KeySafeUserRing *ring = nullptr;
   KeySafeError kerr = KeySafeUserRing_Create(&ring);
   if (kerr != 0) {
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kerr);
   }
   kerr = KeySafeUserRing_AddKey(ring, CryptoSector_GetKey(cipherContext));
   if (kerr != 0) {
      OBJLOG(DISKLIB_LOG_ERROR, "DiskLibCreateUserRingFromCipherCtx",
             "Failed to add key to new user ring: %s", KeySafe_Err2String(kerr));
      KeySafeUserRing_Destroy(ring);
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kerr);
   }
   *userRing = ring;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_DemoteWritableSnapshot(const char *path)
{
   static const char fn[] = "DiskLib_DemoteWritableSnapshot";
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_OpenWithInfo(path, DISKLIB_OPEN_NOIO, nullptr, &h, &info);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "failed to open '%s': %s (%d)", path,
             DiskLib_Err2String(err), (int)err);
      return err;
   }
   bool kovas = info->objParams != nullptr && info->objParams->objType == OBJLIB_TYPE_KOVAS;
   DiskLib_FreeInfo(info);
   if (!kovas) {
      OBJLOG(DISKLIB_LOG_VERBOSE, fn, "disk '%s' is not a disk on Kovas, skip demote", path);
   } else {
      /* No object store of this host demotes an object. */
      err = DISKLIBERR_NOTSUPPORTED;
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to demote disk %s, backing object '%s': %s", path,
             path, DiskLib_Err2String(err));
   }
   DiskLibError closeErr = DiskLib_Close(h);
   if (DISKLIB_FAILED(closeErr)) {
      OBJLOG(DISKLIB_LOG_WARNING, fn, "Failed to close '%s': %s (%d)", path,
             DiskLib_Err2String(closeErr), (int)closeErr);
      if (DISKLIB_SUCCEEDED(err)) {
         err = closeErr;
      }
   }
   return err;
}

DiskLibError DiskLib_TramoveHintBegin(const char *path, const char *first, uint64_t second)
{
   (void)first;
   (void)second;
   if (!Hostinfo_OSIsBasalt()) {
      return DISKLIBERR_SUCCESS;
   }
   OBJLOG(DISKLIB_LOG_ERROR, "DiskLib_TramoveHintBegin", "Failed to send begin hint on file '%s': %s",
          path, DiskLib_Err2String(DISKLIBERR_NOTSUPPORTED));
   return DISKLIBERR_NOTSUPPORTED;
}

DiskLibError DiskLib_TramoveHintComplete(const char *path)
{
   if (!Hostinfo_OSIsBasalt()) {
      return DISKLIBERR_SUCCESS;
   }
   OBJLOG(DISKLIB_LOG_ERROR, "DiskLib_TramoveHintComplete",
          "Failed to send complete hint on file '%s': %s", path,
          DiskLib_Err2String(DISKLIBERR_NOTSUPPORTED));
   return DISKLIBERR_NOTSUPPORTED;
}

}  // extern "C"
