// A disk's sidecars: the handle's registry kept in step with the top link's
// "sidecars" key.  A sidecar whose key cannot be written is not left
// behind: it is closed and deleted again.
#include "disklib/sidecars/diskLibSidecar.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "crypto/sha1.h"
#include "disklib/chains/chain.h"
#include "disklib/diskLibInt.h"
#include "disklib/handle/diskLibObject.h"
#include "disklib/links/link.h"
#include "file/file.h"
#include "file/filePathText.h"
#include "system/hostinfo.h"
#include "core/safeAlloc.h"

#define SIDECARLOG(level, fn, fmt, ...)                                             \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_SIDECAR : %s: " fmt "\n", fn, \
             ##__VA_ARGS__)

namespace {

const char kKey[] = "sidecars";

SidecarContext *Context(DiskHandle h)
{
   return static_cast<SidecarContext *>(h->sidecarContext);
}

DiskLibError FromObj(ObjLibError err)
{
   return err == OBJLIB_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS
                                : DiskLib_MakeErrorFromObjLib(err);
}

std::string Trim(const std::string &s)
{
   size_t a = 0;
   size_t b = s.size();
   while (a < b && isspace((unsigned char)s[a])) {
      a++;
   }
   while (b > a && isspace((unsigned char)s[b - 1])) {
      b--;
   }
   return s.substr(a, b - a);
}

/* The top link's descriptor path, or empty. */
DiskLibError TopPath(DiskHandle h, const char *fn, std::string *path, bool *encrypted = nullptr,
                     CryptoSector **cipher = nullptr)
{
   ChainInfo *info = nullptr;
   DiskLibError err = DiskChainGetInfo(h->chain, &info);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to get disk chain info : %s.",
                 DiskLib_Err2String(err));
      return err;
   }
   const LinkInfo *top = info->links[0];
   *path = top->descriptorFileName != nullptr ? top->descriptorFileName : "";
   if (encrypted != nullptr) {
      *encrypted = top->isEncrypted;
   }
   if (cipher != nullptr) {
      *cipher = top->sectorCrypto;
      if (*cipher != nullptr) {
         CryptoSector_AddRef(*cipher);
      }
   }
   DiskChainFreeInfo(info);
   return DISKLIBERR_SUCCESS;
}

}  // namespace

/* The key material a sidecar of an encrypted disk is opened with: the top
 * link's own data key, never a plain file beside an encrypted disk. */
extern "C" DiskLibError DiskLibSidecarGetUserRing(DiskHandle h, KeySafeUserRing **ring)
{
   *ring = nullptr;
   std::string top;
   bool encrypted = false;
   CryptoSector *cipher = nullptr;
   DiskLibError err = TopPath(h, "DiskLibSidecarGetUserRing", &top, &encrypted, &cipher);
   if (DISKLIB_FAILED(err) || !encrypted) {
      if (cipher != nullptr) {
         CryptoSector_Release(cipher);
      }
      return err;
   }
   if (cipher == nullptr) {
      return DISKLIBERR_NEEDKEY;
   }
   err = DiskLibCreateUserRingFromCipherCtx(cipher, ring);
   CryptoSector_Release(cipher);
   return err;
}

extern "C" DiskLibError DiskLibSidecarOpenInt(DiskHandle h, const char *key, uint64_t size,
                                              uint32_t action, ObjLibHandle *objectHandle)
{
   static const char fn[] = "DiskLibSidecarOpenInt";
   if (action > SIDECAR_CREATE_EAGER_ZERO) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to open sidecar '%s', invalid sidecar open action %d.",
                 key, (int)action);
      return DISKLIBERR_INVAL;
   }
   SidecarContext *context = Context(h);
   if (context == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                 "Failed to create/open sidecar file for '%s', no sidecarcontext exists for this "
                 "handle, %s.",
                 key, DiskLib_Err2String(DISKLIBERR_NOIO));
      return DISKLIBERR_NOIO;
   }
   std::string top;
   DiskLibError err = TopPath(h, fn, &top);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   uint32_t flags = h->openFlags;
   if ((flags & DISKLIB_OPEN_MULTIWRITER) && h->multiWriterHandoff == 1) {
      ChainInfo *info = nullptr;
      uint32_t highest = 0;
      if (DISKLIB_SUCCEEDED(DiskChainGetInfo(h->chain, &info))) {
         for (int32_t i = 0; i < info->numLinks; i++) {
            highest = std::max(highest, info->links[i]->descriptorVersion);
         }
         DiskChainFreeInfo(info);
      }
      if (highest == 7) {
         SIDECARLOG(DISKLIB_LOG_VERBOSE, fn, "Masking OPEN_MULTIWRITER for multi-writer hand-off: %s",
                    key);
         flags &= ~DISKLIB_OPEN_MULTIWRITER;
      }
   }
   uint32_t objectFlags = DiskLibSidecarOpenFlagsFromDiskFlags(flags);
   char *registered = nullptr;
   ObjLibHandle current = 0;
   bool known = Sidecar_Exists(context, key, &registered, &current);
   std::string path;
   if (known) {
      path = registered;
      free(registered);
      if (action == SIDECAR_CREATE_NEW || action == SIDECAR_CREATE_EAGER_ZERO) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to create file for '%s', %s.", key,
                    DiskLib_Err2String(DISKLIBERR_FILEEXISTS));
         return DISKLIBERR_FILEEXISTS;
      }
      if (current != 0) {
         SIDECARLOG(DISKLIB_LOG_DEBUG1, fn,
                    "Sidecar file '%s' is already open, returning existing object handle.",
                    path.c_str());
         *objectHandle = current;
         return DISKLIBERR_SUCCESS;
      }
   } else if (action == SIDECAR_OPEN_EXISTING) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to open sidecar file for '%s', %s.", key,
                 DiskLib_Err2String(DISKLIBERR_FILENOTFOUND));
      return DISKLIBERR_FILENOTFOUND;
   } else if (h->openFlags & DISKLIB_OPEN_RDONLY) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to create sidecar file for '%s', %s.", key,
                 DiskLib_Err2String(DISKLIBERR_RDONLY));
      return DISKLIBERR_RDONLY;
   } else {
      char *name = DiskLibSidecarMakeFileName(top.c_str(), key);
      if (name == nullptr) {
         return DISKLIBERR_INVAL;
      }
      path = name;
      free(name);
   }
   KeySafeUserRing *ring = nullptr;
   err = DiskLibSidecarGetUserRing(h, &ring);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to get user ring for sidecar '%s': %s.", key,
                 DiskLib_Err2String(err));
      return err;
   }
   ObjLibHandle opened = 0;
   ObjLibError oerr = Sidecar_Open(context, key, path.c_str(), size, objectFlags, action, ring,
                                   &opened);
   KeySafeUserRing_Destroy(ring);
   if (oerr != OBJLIB_SUCCESS) {
      err = FromObj(oerr);
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to open side car for filter '%s': %s.", key,
                 DiskLib_Err2String(err));
      return err;
   }
   if (!known) {
      err = DiskLibSidecarUpdateConfig(h, context);
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                    "Failed to update descriptor file after adding the sidecar '%s': %s.", key,
                    DiskLib_Err2String(err));
         Sidecar_Close(context, key, &opened);
         bool deleted = false;
         ObjLibError derr = Sidecar_Delete(context, key, &deleted);
         if (derr != OBJLIB_SUCCESS) {
            SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to delete the sidecar '%s' during cleanup: %s.",
                       key, ObjLib_Err2String(derr));
         }
         return err;
      }
   }
   char *objectId = nullptr;
   err = DiskLib_GetObjectId(h, &objectId);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_WARNING, fn, "Failed to get objID associated with disk: %s",
                 DiskLib_Err2String(err));
   } else {
      Sidecar_UpdateVmId(path.c_str(), objectId);
   }
   free(objectId);
   *objectHandle = opened;
   return DISKLIBERR_SUCCESS;
}

namespace {

bool CheckHandle(DiskHandle h, const char *fn, const char *text = "Invalid disklib handle.")
{
   if (h == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "%s", text);
      return false;
   }
   return true;
}

/* Whether h has a sidecar context for a call on all its sidecars; logs when not. */
bool HasContextForAll(DiskHandle h, const char *fn, const char *verb)
{
   if (Context(h) == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                 "Failed to %s sidecar file(s), no sidecar contextassociated with the disk "
                 "handle, %s.",
                 verb, DiskLib_Err2String(DISKLIBERR_NOIO));
      return false;
   }
   return true;
}

/*
 * Closing and changing an object handle check and report the same way; only
 * the verb of their texts and the call on the context differ.
 */
template <typename Call>
DiskLibError HandleCall(DiskHandle h, const char *fn, const char *verb, const char *key, Call call)
{
   if (!CheckHandle(h, fn)) {
      return DISKLIBERR_INVAL;
   }
   if (Context(h) == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                 "Failed to %s sidecar handle, there is no valid sidecar context associated "
                 "with this handle, %s.",
                 verb, DiskLib_Err2String(DISKLIBERR_NOIO));
      return DISKLIBERR_NOIO;
   }
   ObjLibError err = call(Context(h));
   if (err != OBJLIB_SUCCESS) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to %s sidecar handle for key '%s', %s (%lx).",
                 verb, key != nullptr ? key : "", ObjLib_Err2String(err), (unsigned long)err);
   }
   return FromObj(err);
}

/*
 * Reading and setting a sidecar's size check and report the same way; their
 * texts differ in what failed and, for the missing context, in the ending.
 */
template <typename Call>
DiskLibError SizeCall(DiskHandle h, const char *fn, const char *what, const char *ending,
                      const char *key, Call call)
{
   if (!CheckHandle(h, fn) || Context(h) == nullptr) {
      if (h != nullptr) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                    "Failed to %s, there is no valid sidecar context associated "
                    "with this handle, %s%s",
                    what, DiskLib_Err2String(DISKLIBERR_INVAL), ending);
      }
      return DISKLIBERR_INVAL;
   }
   ObjLibError err = call(Context(h));
   if (err != OBJLIB_SUCCESS) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to %s for key '%s', %s(%lx).", what,
                 key != nullptr ? key : "", ObjLib_Err2String(err), (unsigned long)err);
   }
   return FromObj(err);
}

}  // namespace

extern "C" {

uint32_t DiskLibSidecarOpenFlagsFromDiskFlags(uint32_t diskOpenFlags)
{
   uint32_t flags;
   if (diskOpenFlags & DISKLIB_OPEN_RDONLY) {
      flags = 0x0011;
   } else if (diskOpenFlags & DISKLIB_OPEN_MULTIWRITER) {
      flags = 0x4013;
   } else {
      flags = 0x0013;
   }
   if (Hostinfo_OSIsBasalt() && !(flags & 0x4000u)) {
      flags |= 0x2000u;
   }
   SIDECARLOG(DISKLIB_LOG_DEBUG1, "DiskLibSidecarOpenFlagsFromDiskFlags",
              "Disk open flags: 0x%x sidecar obj open flags: 0x%x.", diskOpenFlags, flags);
   return flags;
}

char *DiskLibSidecarMakeFileName(const char *diskPath, const char *key)
{
   if (diskPath == nullptr || key == nullptr) {
      return nullptr;
   }
   char *full = File_FullPath(diskPath);
   if (full == nullptr) {
      return nullptr;
   }
   std::string dir = filepath::DirOf(full);
   std::string base = filepath::BaseOf(full);
   free(full);
   size_t dot = base.rfind('.');
   if (dot != std::string::npos) {
      base.resize(dot);
   }
   for (char &c : base) {
      if (c == ',' || c == ';') {
         c = '_';
      }
   }
   SHA1_CTX sha;
   SHA1_Init(&sha);
   SHA1_Update(&sha, base.data(), base.size());
   SHA1_Update(&sha, key, strlen(key));
   uint8_t digest[SHA1_HASH_LEN];
   SHA1_Final(digest, &sha);
   uint64_t n = 0;
   for (int i = 7; i >= 0; i--) {
      n = n << 8 | digest[i];
   }
   std::vector<char> out(dir.size() + base.size() + 32);
   snprintf(out.data(), out.size(), "%s%c%s-%016lx.%s", dir.c_str(), '/', base.c_str(),
            (unsigned long)n, "tqfd");
   return Util_SafeStrdup(out.data());
}

char *DiskLibSidecarMakeFileNameRandom(const char *diskPath, const char *key)
{
   static const char fn[] = "DiskLibSidecarMakeFileNameRandom";
   for (int attempt = 0; attempt < 11; attempt++) {
      std::string text = key;
      uint8_t bytes[16];
      if (CryptoRandom_GetBytes(bytes, sizeof bytes) != 0) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Random_Crypto failure!");
      } else {
         char hex[33];
         for (int i = 0; i < 16; i++) {
            snprintf(hex + 2 * i, 3, "%02X", bytes[i]);
         }
         text += hex;
      }
      char *name = DiskLibSidecarMakeFileName(diskPath, text.c_str());
      if (name == nullptr || !File_Exists(name)) {
         return name;
      }
      SIDECARLOG(DISKLIB_LOG_INFO, fn, "File %s exists, retrying new file name.", name);
      free(name);
   }
   return nullptr;
}

DiskLibError DiskLibSidecarAddFromDDB(DiskHandle h, bool force)
{
   static const char fn[] = "DiskLibSidecarInit";
   if (h->sidecarContext != nullptr || ((h->openFlags & DISKLIB_OPEN_NOIO) && !force)) {
      return DISKLIBERR_SUCCESS;
   }
   SidecarContext *context = Sidecar_CreateContext();
   h->sidecarContext = context;
   char *value = nullptr;
   DiskLibError err = DiskLibDBGet(h, kKey, false, &value);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to get value for DDB '%s':%s.", kKey,
                 DiskLib_Err2String(err));
   }
   std::string top;
   if (DISKLIB_SUCCEEDED(err) && value != nullptr) {
      err = TopPath(h, fn, &top);
   }
   if (DISKLIB_SUCCEEDED(err) && value != nullptr) {
      std::string dir = filepath::DirOf(top);
      std::string all = value;
      size_t at = 0;
      while (at <= all.size() && DISKLIB_SUCCEEDED(err)) {
         size_t end = all.find(';', at);
         std::string entry = all.substr(at, end == std::string::npos ? std::string::npos
                                                                     : end - at);
         at = end == std::string::npos ? all.size() + 1 : end + 1;
         if (Trim(entry).empty()) {
            continue;   /* runs of ";" are one separator */
         }
         size_t comma = entry.find(',');
         size_t nameEnd = comma == std::string::npos ? comma : entry.find(',', comma + 1);
         std::string key = Trim(entry.substr(0, comma));
         std::string name = comma == std::string::npos
                               ? std::string()
                               : Trim(entry.substr(comma + 1, nameEnd == std::string::npos
                                                                 ? std::string::npos
                                                                 : nameEnd - comma - 1));
         if (key.empty() || comma == std::string::npos || name.empty()) {
            SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Malformed sidecar DDB entry \"%s\".",
                       entry.c_str());
            err = DISKLIBERR_INVAL;
            break;
         }
         if (name.find('/') != std::string::npos && filepath::DirOf(name) != dir) {
            SIDECARLOG(DISKLIB_LOG_WARNING, fn,
                       "Sidecar name '%s' for key '%s' has path component, truncating it.",
                       name.c_str(), key.c_str());
         }
         std::string path = dir + "/" + filepath::BaseOf(name);
         ObjLibError oerr = Sidecar_Add(context, key.c_str(), path.c_str());
         if (oerr != OBJLIB_SUCCESS) {
            err = FromObj(oerr);
            SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to add sidecar entry for filter '%s': %s.",
                       key.c_str(), DiskLib_Err2String(err));
            Sidecar_DestroyContext(context);
            h->sidecarContext = nullptr;
         }
      }
   }
   free(value);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to load sidecar information: %s.",
                 DiskLib_Err2String(err));
   }
   return err;
}

DiskLibError DiskLib_SidecarLoad(DiskHandle h)
{
   return DiskLibSidecarAddFromDDB(h, true);
}

void DiskLibSidecarExit(DiskHandle h)
{
   Sidecar_DestroyContext(Context(h));
   h->sidecarContext = nullptr;
}

DiskLibError DiskLibSidecarReInit(DiskHandle h, bool force)
{
   DiskLibSidecarExit(h);
   return DiskLibSidecarAddFromDDB(h, force);
}

DiskLibError DiskLibSidecarUpdateConfig(DiskHandle h, SidecarContext *context)
{
   static const char fn[] = "DiskLibSidecarUpdateConfig";
   SidecarInfo **records = nullptr;
   uint32_t count = 0;
   Sidecar_GetAll(context, &records, &count);
   std::string text;
   for (uint32_t i = 0; i < count; i++) {
      if (i > 0) {
         text += ";";
      }
      text += std::string(records[i]->key) + "," + filepath::BaseOf(records[i]->path);
   }
   free(records);
   DiskLibError err;
   if (count == 0) {
      err = DiskLibDBRemove(h, kKey, false);
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to remove DDB '%s': %s.", kKey,
                    DiskLib_Err2String(err));
      }
   } else {
      err = DiskLibDBSet(h, kKey, text.c_str(), false, false);
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to set value for DDB '%s': %s.", kKey,
                    DiskLib_Err2String(err));
      }
   }
   return err;
}

DiskLibError DiskLib_SidecarCreate(DiskHandle h, const char *key, uint64_t size, uint32_t action,
                                   ObjLibHandle *objectHandle)
{
   static const char fn[] = "DiskLib_SidecarCreate";
   if (!CheckHandle(h, fn) || key == nullptr || objectHandle == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (action != SIDECAR_CREATE_NEW && action != SIDECAR_OPEN_ALWAYS &&
       action != SIDECAR_CREATE_EAGER_ZERO) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Invalid open action %d.", (int)action);
      return DISKLIBERR_INVAL;
   }
   return DiskLibSidecarOpenInt(h, key, size, action, objectHandle);
}

DiskLibError DiskLib_SidecarOpen(DiskHandle h, const char *key, uint32_t action,
                                 ObjLibHandle *objectHandle)
{
   static const char fn[] = "DiskLib_SidecarOpen";
   if (!CheckHandle(h, fn) || key == nullptr || objectHandle == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (action != SIDECAR_OPEN_EXISTING && action != SIDECAR_OPEN_ALWAYS) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Invalid open action %d.", (int)action);
      return DISKLIBERR_INVAL;
   }
   return DiskLibSidecarOpenInt(h, key, 0, action, objectHandle);
}

DiskLibError DiskLib_SidecarOpenAll(DiskHandle h, uint32_t action)
{
   static const char fn[] = "DiskLib_SidecarOpenAll";
   if (!CheckHandle(h, fn)) {
      return DISKLIBERR_INVAL;
   }
   if (!HasContextForAll(h, fn, "open")) {
      return DISKLIBERR_NOIO;
   }
   SidecarInfo **records = nullptr;
   uint32_t count = 0;
   Sidecar_GetAll(Context(h), &records, &count);
   if (count == 0) {
      SIDECARLOG(DISKLIB_LOG_DEBUG1, fn, "There is no sidecar configured on the source.");
      free(records);
      return DISKLIBERR_SUCCESS;
   }
   SIDECARLOG(DISKLIB_LOG_INFO, fn, "Opening all sidecars");
   std::vector<std::string> keys;
   for (uint32_t i = 0; i < count; i++) {
      keys.emplace_back(records[i]->key);
   }
   free(records);
   for (const std::string &key : keys) {
      ObjLibHandle handle = 0;
      DiskLibError err = DiskLibSidecarOpenInt(h, key.c_str(), 0, action, &handle);
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to open sidecar '%s', %s.", key.c_str(),
                    DiskLib_Err2String(err));
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_SidecarClose(DiskHandle h, const char *key, ObjLibHandle *objectHandle)
{
   return HandleCall(h, "DiskLib_SidecarClose", "close", key, [&](SidecarContext *context) {
      return Sidecar_Close(context, key, objectHandle);
   });
}

DiskLibError DiskLib_SidecarDelete(DiskHandle h, const char *key)
{
   static const char fn[] = "DiskLib_SidecarDelete";
   if (!CheckHandle(h, fn) || key == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (Context(h) == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                 "Failed to delete the sidecar file for '%s', no sidecar context associated "
                 "with the disk handle, %s.",
                 key, DiskLib_Err2String(DISKLIBERR_NOIO));
      return DISKLIBERR_NOIO;
   }
   if (h->openFlags & DISKLIB_OPEN_RDONLY) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to delete sidecar file for '%s', %s.", key,
                 DiskLib_Err2String(DISKLIBERR_RDONLY));
      return DISKLIBERR_RDONLY;
   }
   bool deleted = false;
   ObjLibError oerr = Sidecar_Delete(Context(h), key, &deleted);
   if (oerr != OBJLIB_SUCCESS) {
      DiskLibError err = FromObj(oerr);
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to delete side car for '%s': %s.", key,
                 DiskLib_Err2String(err));
      return err;
   }
   if (deleted) {
      DiskLibError err = DiskLibSidecarUpdateConfig(h, Context(h));
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                    "Failed to update descriptor file after deleting the sidecar '%s': %s.", key,
                    DiskLib_Err2String(err));
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_SidecarDeleteAll(DiskHandle h)
{
   static const char fn[] = "DiskLib_SidecarDeleteAll";
   if (!CheckHandle(h, fn)) {
      return DISKLIBERR_INVAL;
   }
   if (!HasContextForAll(h, fn, "delete")) {
      return DISKLIBERR_NOIO;
   }
   if (h->openFlags & DISKLIB_OPEN_RDONLY) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to delete sidecar files, %s.",
                 DiskLib_Err2String(DISKLIBERR_RDONLY));
      return DISKLIBERR_RDONLY;
   }
   if (!Sidecar_HasEntries(Context(h))) {
      return DISKLIBERR_SUCCESS;
   }
   bool all = false;
   ObjLibError oerr = Sidecar_DeleteAll(Context(h), &all);
   if (oerr != OBJLIB_SUCCESS) {
      DiskLibError err = FromObj(oerr);
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to delete all sidecar files, %s.",
                 DiskLib_Err2String(err));
      return err;
   }
   if (all) {
      DiskLibError err = DiskLibSidecarUpdateConfig(h, Context(h));
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                    "Failed to update descriptor file after deleting all sidecars: %s.",
                    DiskLib_Err2String(err));
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_SidecarGetSize(DiskHandle h, const char *key, uint64_t *size)
{
   return SizeCall(h, "DiskLib_SidecarGetSize", "get sidecar size", "", key,
                   [&](SidecarContext *context) { return Sidecar_GetSize(context, key, size); });
}

DiskLibError DiskLib_SidecarTruncate(DiskHandle h, const char *key, uint64_t size)
{
   return SizeCall(h, "DiskLib_SidecarTruncate", "truncate sidecar", ".", key,
                   [&](SidecarContext *context) { return Sidecar_Truncate(context, key, size); });
}

DiskLibError DiskLib_SidecarEnum(DiskHandle h, DiskLibSidecarEnumCallback callback,
                                 void *clientData)
{
   static const char fn[] = "DiskLib_SidecarEnum";
   if (h == nullptr || callback == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Inavlid disk handle or enumeration callback.");
      return DISKLIBERR_INVAL;
   }
   bool loaded = false;
   if (Context(h) == nullptr) {
      DiskLibError err = DiskLibSidecarAddFromDDB(h, true);
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to create sidecar context: %s (%d).",
                    DiskLib_Err2String(err), (int)err);
         DiskLibSidecarExit(h);
         return err;
      }
      loaded = true;
   }
   SidecarInfo **records = nullptr;
   uint32_t count = 0;
   Sidecar_GetAll(Context(h), &records, &count);
   if (count == 0) {
      SIDECARLOG(DISKLIB_LOG_INFO, fn, "There is no sidecar configured on the source.");
   }
   for (uint32_t i = 0; i < count; i++) {
      callback(clientData, records[i]->key, records[i]->path, count, i);
   }
   free(records);
   if (loaded) {
      DiskLibSidecarExit(h);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_SidecarUpdateDDB(DiskHandle h)
{
   static const char fn[] = "DiskLib_SidecarUpdateDDB";
   if (!CheckHandle(h, fn, "Inavlid disk handle.")) {
      return DISKLIBERR_INVAL;
   }
   DiskLibError err = DiskLibSidecarReInit(h, true);
   if (DISKLIB_FAILED(err)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to reinitialize sidecars: %s",
                 DiskLib_Err2String(err));
      return err;
   }
   if (!Sidecar_HasEntries(Context(h))) {
      SIDECARLOG(DISKLIB_LOG_INFO, fn, "There is no sidecar configured on the disk.");
      return DISKLIBERR_SUCCESS;
   }
   std::string top;
   err = TopPath(h, fn, &top);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   SidecarInfo **records = nullptr;
   uint32_t count = 0;
   Sidecar_GetAll(Context(h), &records, &count);
   for (uint32_t i = 0; i < count && DISKLIB_SUCCEEDED(err); i++) {
      char *name = DiskLibSidecarMakeFileName(top.c_str(), records[i]->key);
      ObjLibError oerr = name != nullptr ? Sidecar_UpdatePath(Context(h), records[i]->key, name)
                                         : (ObjLibError)OBJLIB_CLASS_INVALID;
      free(name);
      if (oerr != OBJLIB_SUCCESS) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to update path for '%s', %s(%lx).",
                    records[i]->key, ObjLib_Err2String(oerr), (unsigned long)oerr);
         err = FromObj(oerr);
      }
   }
   free(records);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibSidecarUpdateConfig(h, Context(h));
      if (DISKLIB_FAILED(err)) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                    "Failed to update descriptor file after updating sidecar names for disk "
                    "'%s', %s.",
                    top.c_str(), DiskLib_Err2String(err));
      }
   }
   return err;
}

DiskLibError DiskLib_SidecarChangeHandle(DiskHandle h, const char *key,
                                         ObjLibHandle objectHandle)
{
   return HandleCall(h, "DiskLib_SidecarChangeHandle", "update", key,
                     [&](SidecarContext *context) {
                        return Sidecar_ChangeHandle(context, key, objectHandle);
                     });
}

DiskLibError DiskLib_SidecarGetObjOpenFlags(DiskHandle h, uint32_t *flags)
{
   static const char fn[] = "DiskLib_SidecarGetObjOpenFlags";
   if (!CheckHandle(h, fn) || flags == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (Context(h) == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                 "Failed to get open flags for sidecars, there is no valid sidecar context "
                 "associated with this handle, %s.",
                 DiskLib_Err2String(DISKLIBERR_NOIO));
      return DISKLIBERR_NOIO;
   }
   *flags = DiskLibSidecarOpenFlagsFromDiskFlags(h->openFlags);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_SidecarSetOpenFlags(DiskHandle h, uint32_t diskOpenFlags, bool extra)
{
   static const char fn[] = "DiskLib_SidecarSetOpenFlags";
   if (!CheckHandle(h, fn, "Invalid disk handle.")) {
      return DISKLIBERR_INVAL;
   }
   if (Context(h) == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed , no sidecar context exists for this handle %s.",
                 DiskLib_Err2String(DISKLIBERR_NOIO));
      return DISKLIBERR_NOIO;
   }
   SidecarInfo **records = nullptr;
   uint32_t count = 0;
   Sidecar_GetAll(Context(h), &records, &count);
   if (count == 0) {
      SIDECARLOG(DISKLIB_LOG_INFO, fn, "There is no sidecar configured on the disk.");
      free(records);
      return DISKLIBERR_SUCCESS;
   }
   uint32_t oldFlags = DiskLibSidecarOpenFlagsFromDiskFlags(h->openFlags);
   uint32_t newFlags = DiskLibSidecarOpenFlagsFromDiskFlags(diskOpenFlags);
   bool onlyMultiWriter = (diskOpenFlags ^ h->openFlags) == DISKLIB_OPEN_MULTIWRITER;
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint32_t changed = 0;
   for (; changed < count; changed++) {
      ObjLibError oerr = Sidecar_SetOpenFlags(Context(h), records[changed]->key, newFlags, extra);
      if (oerr == OBJLIB_SUCCESS) {
         continue;
      }
      if (OBJLIB_ERROR_CLASS(oerr) == OBJLIB_CLASS_UNSUPPORTED && onlyMultiWriter) {
         SIDECARLOG(DISKLIB_LOG_INFO, fn,
                    "Ignoring Unsupported error while toggling multiwriter for sidecar: %s",
                    records[changed]->key);
         continue;
      }
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to set open flags for sidecar '%s', %s.",
                 records[changed]->key, ObjLib_Err2String(oerr));
      err = FromObj(oerr);
      break;
   }
   if (DISKLIB_FAILED(err)) {
      for (uint32_t i = 0; i < changed; i++) {
         ObjLibError rerr = Sidecar_SetOpenFlags(Context(h), records[i]->key, oldFlags, extra);
         if (rerr != OBJLIB_SUCCESS) {
            SIDECARLOG(DISKLIB_LOG_WARNING, fn,
                       "Attempt to restore open flags failed for sidecar '%s', %s.",
                       records[i]->key, ObjLib_Err2String(rerr));
         }
      }
   }
   free(records);
   return err;
}

DiskLibError DiskLib_SidecarOpenWithoutDisk(const char *sidecarPath, uint32_t action,
                                            uint64_t size, uint32_t objectOpenFlags,
                                            ObjLibHandle *outHandle)
{
   static const char fn[] = "DiskLib_SidecarOpenWithoutDisk";
   if (sidecarPath == nullptr || outHandle == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Input argument (%s) is NULL",
                 sidecarPath == nullptr ? "sidecarPath" : "outHandle");
      return DISKLIBERR_INVAL;
   }
   ObjLibError err = Sidecar_Open(nullptr, nullptr, sidecarPath, size, objectOpenFlags, action,
                                  nullptr, outHandle);
   if (err != OBJLIB_SUCCESS) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to create and open sidecar file: %s (%lx).",
                 ObjLib_Err2String(err), (unsigned long)err);
   }
   return FromObj(err);
}

DiskLibError DiskLib_SidecarExists(DiskHandle h, const char *key, char **path)
{
   if (path != nullptr) {
      *path = nullptr;
   }
   if (h == nullptr || Context(h) == nullptr || key == nullptr) {
      return DISKLIBERR_FILENOTFOUND;
   }
   return Sidecar_Exists(Context(h), key, path, nullptr) ? (DiskLibError)DISKLIBERR_SUCCESS
                                                        : (DiskLibError)DISKLIBERR_FILENOTFOUND;
}

}  // extern "C"
