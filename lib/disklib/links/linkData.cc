/*
 * A link's descriptor data beyond the single-key calls: the key list,
 * several keys in one write with every old value restored when the write
 * fails, the change-tracking file name, the consolidation resume point, the
 * size and space-used records, the key safe and its renewals.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/nas/diskLibPluginInt.h"
#include "disklib/links/linkData.h"
#include "disklib/nbdClient.h"
#include "file/file.h"
#include "keySafe/keySafe.h"
#include "core/safeAlloc.h"

#define LINKLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LINK  : " fmt, ##__VA_ARGS__)

namespace {

DiskLibError (*gWriteFault)(DiskLink *) = nullptr;

bool ReadOnly(const DiskLink *l)
{
   return (l->openFlags & DISKLIB_OPEN_RDONLY) != 0;
}

DiskLibError Write(DiskLink *l)
{
   if (gWriteFault != nullptr) {
      DiskLibError err = gWriteFault(l);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DescriptorWrite(l->descriptor, l->extents);
}

using Saved = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::optional<std::string> Current(const DDB *db, const char *key)
{
   char *v = DDB_Get(db, key);
   if (v == nullptr) {
      return std::nullopt;
   }
   std::string s = v;
   free(v);
   return s;
}

void Restore(DDB *db, const Saved &saved)
{
   for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
         DDB_Set(db, it->first.c_str(), "%s", it->second->c_str());
      } else {
         DDB_Unset(db, it->first.c_str());
      }
   }
}

/* The last path component: the only part of a change-tracking name the
 * descriptor records. */
std::string LastComponent(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

/* Writes the changed database; when that fails the saved values are put back. */
DiskLibError WriteOrRestore(DiskLink *link, DDB *db, const Saved &saved, const char *fn)
{
   bool wasChanged = link->descriptor->changed;
   link->descriptor->changed = true;
   DiskLibError err = Write(link);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to write DDB to descriptor: %s\n", fn,
              DiskLib_Err2String(err));
      Restore(db, saved);
      link->descriptor->changed = wasChanged;
   }
   return err;
}

}  // namespace

extern "C" {

void DiskLinkTestSetWriteFault(DiskLibError (*fault)(DiskLink *link))
{
   gWriteFault = fault;
}

char **DiskLinkDDBKeyList(DiskLink *link)
{
   if (link->descriptor->kind == DESC_KIND_NBD) {
      char **keys = nullptr;
      return NBD_Client()->DDBList(link->remoteDdb, &keys) == NBD_ERR_SUCCESS ? keys : nullptr;
   }
   char **keys = DDB_ListKeys(link->descriptor->ddb);
   if (link->pluginSession == nullptr) {
      return keys;
   }
   char **more = DiskLibPluginMetadataKeys(static_cast<DiskLibPluginRef *>(link->pluginSession));
   size_t n = 0, m = 0;
   while (keys != nullptr && keys[n] != nullptr) {
      n++;
   }
   while (more != nullptr && more[m] != nullptr) {
      m++;
   }
   char **all = static_cast<char **>(Util_SafeCalloc(n + m + 1, sizeof(char *)));
   for (size_t i = 0; i < n; i++) {
      all[i] = keys[i];
   }
   for (size_t i = 0; i < m; i++) {
      all[n + i] = more[i];
   }
   free(keys);
   free(more);
   return all;
}

DiskLibError DiskLinkDDBEntriesSet(DiskLink *link, const DiskLibDBEntry *entries,
                                   uint32_t count)
{
   static const char fn[] = "DiskLinkDDBEntriesSet";
   if (ReadOnly(link)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot change DDB of read-only disk.\n", fn);
      return DISKLIBERR_RDONLY;
   }
   if (link->descriptor->kind == DESC_KIND_NBD) {
      for (uint32_t i = 0; i < count; i++) {
         uint32_t code =
            NBD_Client()->DDBSet(link->remoteDdb, entries[i].key, entries[i].value);
         if (code != NBD_ERR_SUCCESS) {
            return DiskLib_MakeErrorFromNBD(code);
         }
      }
      return DISKLIBERR_SUCCESS;
   }
   DDB *db = link->descriptor->ddb;
   Saved saved;
   bool changes = false;
   for (uint32_t i = 0; i < count; i++) {
      std::optional<std::string> old = Current(db, entries[i].key);
      changes = changes || !old || *old != entries[i].value;
      saved.emplace_back(entries[i].key, old);
   }
   if (!changes) {
      LINKLOG(DISKLIB_LOG_TRIVIA, "%s: Not writing unchanged DDB values.\n", fn);
      return DISKLIBERR_SUCCESS;
   }
   for (uint32_t i = 0; i < count; i++) {
      DDB_Set(db, entries[i].key, "%s", entries[i].value);
   }
   return WriteOrRestore(link, db, saved, fn);
}

DiskLibError DiskLinkDDBEntriesRemove(DiskLink *link, const char *const *keys, uint32_t count)
{
   static const char fn[] = "DiskLinkDDBEntriesRemove";
   if (ReadOnly(link)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot change DDB of read-only disk.\n", fn);
      return DISKLIBERR_RDONLY;
   }
   DDB *db = link->descriptor->ddb;
   Saved saved;
   bool present = false;
   for (uint32_t i = 0; i < count; i++) {
      std::optional<std::string> old = Current(db, keys[i]);
      present = present || old.has_value();
      saved.emplace_back(keys[i], old);
   }
   if (!present) {
      LINKLOG(DISKLIB_LOG_TRIVIA, "%s: Not writing unchanged DDB values.\n", fn);
      return DISKLIBERR_SUCCESS;
   }
   for (uint32_t i = 0; i < count; i++) {
      DDB_Unset(db, keys[i]);
   }
   return WriteOrRestore(link, db, saved, fn);
}

DiskLibError DiskLinkSetChangeTrackFileName(DiskLink *link, const char *path)
{
   Descriptor *d = link->descriptor;
   free(link->changeTrackPath);
   link->changeTrackPath = path != nullptr ? Util_SafeStrdup(path) : nullptr;
   if (path != nullptr) {
      std::string name = LastComponent(path);
      if (name.empty() || name == "." || name == "..") {
         return DISKLIBERR_INVAL;
      }
      if (d->changeTrackPath == nullptr || strcmp(d->changeTrackPath, path) != 0) {
         free(d->changeTrackPath);
         d->changeTrackPath = Util_SafeStrdup(name.c_str());
         d->changed = true;
      }
   } else if (d->changeTrackPath != nullptr) {
      free(d->changeTrackPath);
      d->changeTrackPath = nullptr;
      d->changed = true;
   }
   return Write(link);
}

DiskLibError DiskLinkUpdateConsolidateInfo(DiskLink *link, const char *destFileName)
{
   static const char fn[] = "DiskLinkUpdateConsolidateInfo";
   link->resumeConsolidateSector = 0;
   char *value = nullptr;
   DiskLibError err = DiskLinkDDBGet(link, "resumeConsolidateSector", &value);
   unsigned long sector = 0;
   if (DISKLIB_SUCCEEDED(err) && value != nullptr && sscanf(value, "%lu", &sector) != 1) {
      sector = 0;
   }
   free(value);
   if (DISKLIB_FAILED(err) || sector == 0) {
      return err;
   }
   char *dest = nullptr;
   err = DiskLinkDDBGet(link, "consolidateDestFileName", &dest);
   bool keep = DISKLIB_SUCCEEDED(err) && dest != nullptr && destFileName != nullptr &&
               strcmp(dest, destFileName) == 0;
   free(dest);
   if (keep) {
      link->resumeConsolidateSector = sector;
      return err;
   }
   err = DiskLinkDDBSet(link, "resumeConsolidateSector", "0", false);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to clear DDB resume consolidate sector: %s\n", fn,
              DiskLib_Err2String(err));
   } else {
      LINKLOG(DISKLIB_LOG_DEBUG1, "%s: set %s=0\n", fn, "resumeConsolidateSector");
   }
   return err;
}

DiskLibError DiskLinkGetSize(DiskLink *link, uint32_t mode, DiskLinkSize *size)
{
   static const char fn[] = "DiskLinkGetSize";
   memset(size, 0, sizeof *size);
   size->flags = 0xffffffffu;
   for (DiskExtent *e = link->extents; e != nullptr;
        e = e->node != nullptr && e->node->next != nullptr ? e->node->next->extent : nullptr) {
      if (e->iface->GetSize == nullptr) {
         continue;
      }
      ExtentSizeInfo one = {};
      DiskLibError err = e->iface->GetSize(e, mode, &one);
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get extent size: %s\n", fn,
                 DiskLib_Err2String(err));
         return err;
      }
      size->count[0] += one.logicalBytes;
      size->count[1] += one.allocatedBytes;
      size->count[2] += one.uniqueBytes;
      size->count[3] += one.counter4;
      size->flags &= one.flags;
   }
   size->low32 = (uint32_t)size->count[2];
   uint64_t delta = 0;
   char *value = DDB_Get(link->descriptor->ddb, "nativeDeltaBytes");
   if (value != nullptr) {
      unsigned long long d = 0;
      if (sscanf(value, "%llu", &d) == 1) {
         delta = d;
      }
      free(value);
   }
   uint64_t sum = size->count[2] + delta < size->count[2] ? UINT64_MAX : size->count[2] + delta;
   size->count[2] = sum < size->count[1] ? sum : size->count[1];
   return DISKLIBERR_SUCCESS;
}

void DiskLinkFreeSpaceUsedInfo(DiskLinkSpaceUsed *used)
{
   if (used == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < used->numExtents; i++) {
      Extent_FreeSpaceUsed(used->extents[i]);
   }
   free(used->extents);
   for (uint32_t i = 0; i < used->numNodes; i++) {
      free(used->nodes[i].id);
   }
   free(used->nodes);
   free(used);
}

DiskLibError DiskLinkGetSpaceUsedInfo(DiskLink *link, DiskLinkSpaceUsed **out)
{
   static const char fn[] = "DiskLinkGetSpaceUsedInfo";
   *out = nullptr;
   DiskLinkSpaceUsed *used =
      static_cast<DiskLinkSpaceUsed *>(Util_SafeCalloc(1, sizeof(DiskLinkSpaceUsed)));
   uint32_t type = link->descriptor->createType;
   for (DiskExtent *e = link->extents; e != nullptr;
        e = e->node != nullptr && e->node->next != nullptr ? e->node->next->extent : nullptr) {
      ExtentSpaceUsed *one = nullptr;
      DiskLibError err = e->iface->GetSpaceUsed != nullptr ? e->iface->GetSpaceUsed(e, &one)
                                                           : (DiskLibError)DISKLIBERR_SUCCESS;
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get extent space used: %s\n", fn,
                 DiskLib_Err2String(err));
         DiskLinkFreeSpaceUsedInfo(used);
         return err;
      }
      if (one == nullptr) {
         continue;
      }
      used->extents = static_cast<ExtentSpaceUsed **>(
         Util_SafeRealloc(used->extents, sizeof(ExtentSpaceUsed *) * (used->numExtents + 1)));
      used->extents[used->numExtents++] = one;
      if (one->bytesUsed == 0 || one->fileName == nullptr) {
         continue;
      }
      std::string id;
      if (DiskLib_CreateTypeIsRawDevice(type)) {
         if (type == DISKLIB_CREATETYPE_PARTITIONED_DEVICE) {
            struct stat st;
            if (stat(one->fileName, &st) != 0 || !S_ISBLK(st.st_mode)) {
               continue;
            }
         }
         id = one->fileName;
      } else {
         char *fs = File_GetUniqueFileSystemID(one->fileName);
         if (fs == nullptr) {
            LINKLOG(DISKLIB_LOG_INFO,
                    "%s: Failed to get filesystem unique ID for %s. Using ID 'remote'.\n", fn,
                    one->fileName);
            id = "remote";
         } else {
            id = fs;
            free(fs);
         }
      }
      uint32_t i = 0;
      while (i < used->numNodes && id != used->nodes[i].id) {
         i++;
      }
      if (i == used->numNodes) {
         used->nodes = static_cast<DiskLinkSpaceNode *>(
            Util_SafeRealloc(used->nodes, sizeof(DiskLinkSpaceNode) * (used->numNodes + 1)));
         used->nodes[i].id = Util_SafeStrdup(id.c_str());
         used->nodes[i].bytes = 0;
         used->numNodes++;
      }
      used->nodes[i].bytes += one->bytesUsed;
   }
   *out = used;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkGetKeySafe(DiskLink *link, KeySafe **out)
{
   static const char fn[] = "DiskLinkGetKeySafe";
   *out = nullptr;
   if (link->descriptor->dataKeySafe == nullptr) {
      LINKLOG(DISKLIB_LOG_DEBUG1, "%s: Disk is not encrypted.\n", fn);
      return DISKLIBERR_SUCCESS;
   }
   KeySafeError kerr = KeySafe_Clone(link->descriptor->dataKeySafe, out);
   if (kerr != 0) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to clone keysafe: %s\n", fn,
              KeySafe_Err2String(kerr));
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kerr);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkRefreshDescriptor(DiskLink *link, KeySafeUserRing *keyRing)
{
   static const char fn[] = "DiskLinkRefreshDescriptor";
   if (!(link->openFlags & DISKLIB_OPEN_MULTIWRITER)) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibOpenParams p = {};
   std::string path = DiskLinkGetDescriptorPath(link);
   p.path = path.c_str();
   p.openFlags = (link->openFlags & ~DISKLIB_OPEN_LOCK) | DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY;
   p.keyRing = keyRing;
   Descriptor *fresh = nullptr;
   DiskLibError err = DescriptorOpen(&p, &fresh, nullptr, nullptr);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to refresh descriptor CID: %s\n", fn,
              DiskLib_Err2String(err));
      return err;
   }
   /* The fresh text replaces what the link knows; its extents stay open. */
   Descriptor *old = link->descriptor;
   std::swap(old->ddb, fresh->ddb);
   std::swap(old->cid, fresh->cid);
   std::swap(old->parentCid, fresh->parentCid);
   std::swap(old->parentHint, fresh->parentHint);
   std::swap(old->changeTrackPath, fresh->changeTrackPath);
   std::swap(old->version, fresh->version);
   DescriptorFree(fresh);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkSetEncryptionKey(DiskLink *link, const char *keySafeText, uint32_t keyId)
{
   static const char fn[] = "DiskLinkSetEncryptionKey";
   if (ReadOnly(link)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot apply to read-only disk.\n", fn);
      return DISKLIBERR_RDONLY;
   }
   KeySafe *safe = nullptr;
   KeySafeError kerr = KeySafe_Import(keySafeText, keySafeText != nullptr ? strlen(keySafeText) : 0,
                                      &safe);
   if (kerr != 0) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to import key safe: %s\n", fn,
              KeySafe_Err2String(kerr));
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kerr);
   }
   Descriptor *d = link->descriptor;
   if (d->dataKeySafe != nullptr) {
      KeySafe_Destroy(d->dataKeySafe);
   }
   d->dataKeySafe = safe;
   d->keyId = keyId;
   d->changed = true;
   return Write(link);
}

DiskLibError DiskLinkRekey(DiskLink *link, DiskLibDataKeyList *dataKeys,
                           KeySafeUserRing *keyMaterial)
{
   static const char fn[] = "DiskLinkRekey";
   const char *name = DiskLinkGetDescriptorPath(link);
   if (ReadOnly(link)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot rekey a read-only disk.\n", fn);
      return DISKLIBERR_RDONLY;
   }
   Descriptor *d = link->descriptor;
   if (d->dataKeySafe == nullptr) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                "DISKLIB-LINK  :%s: Cannot rekey unencrypted disk '%s'.\n", fn, name);
      return DISKLIBERR_NOTENCRYPTED;
   }
   if (d->dataKey == nullptr) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR), "DISKLIB-LINK  :%s: Have no key for disk '%s'.\n",
                fn, name);
      return DISKLIBERR_NEEDKEY;
   }
   DiskLibDataKeyListAdd(dataKeys, d->keyId, static_cast<CryptoSector *>(d->dataKey));
   KeySafe *fresh = nullptr;
   DiskLibError err = DiskLibExportDataKeys(keyMaterial, dataKeys, &fresh);
   if (DISKLIB_FAILED(err)) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                "DISKLIB-LINK  :%s: Failed to export encryption keys for disk '%s': %s\n", fn,
                name, DiskLib_Err2String(err));
      return err;
   }
   KeySafe_Destroy(d->dataKeySafe);
   d->dataKeySafe = fresh;
   d->changed = true;
   return Write(link);
}

DiskLibError DiskLinkReencryptDescriptor(DiskLink *link, KeySafeUserRing *userRing)
{
   static const char fn[] = "DiskLinkReencryptDescriptor";
   Descriptor *d = link->descriptor;
   if (d->kind != DESC_KIND_NORMAL && d->kind != DESC_KIND_ENCRYPTED) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                "DISKLIB-LINK  :%s: can only reencrypt normal and encrypted descriptors.\n", fn);
      return DISKLIBERR_NOTNORMAL;
   }
   if (ReadOnly(link)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot apply to read-only disk.\n", fn);
      return DISKLIBERR_RDONLY;
   }
   KeySafe *safe = nullptr;
   if (userRing != nullptr) {
      DiskLibError err = DiskLibNewKeySafeFromUserRing(userRing, &safe);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   if (d->descKeySafe != nullptr) {
      KeySafe_Destroy(d->descKeySafe);
   }
   d->descKeySafe = safe;
   d->kind = safe != nullptr ? DESC_KIND_ENCRYPTED : DESC_KIND_NORMAL;
   d->changed = true;
   return Write(link);
}

DiskLibError DiskLinkMoveDescriptor(DiskLink *link, void *moveArg, const char *newPath)
{
   static const char fn[] = "DiskLinkMoveDescriptor";
   (void)moveArg;
   (void)link;
   /* Moving a descriptor is a storage-side operation this host does not
    * offer: refused before any extent is told of a new path, so every
    * extent keeps the old one. */
   DiskLibError err = DescriptorMove();
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to move descriptor %s: %s\n", fn,
              newPath != nullptr ? newPath : "NULL", DiskLib_Err2String(err));
   }
   return err;
}

}  // extern "C"
