/*
 * Small read-only questions management layers ask of a VM's snapshot
 * tree: who uses a disk file, the running state's disks, the database as
 * text, and screen images read from the texts a
 * running VM process hands out.  None of them writes anything.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/diskLib.h"
#include "disklib/handle/diskLibObject.h"
#include "file/file.h"
#include "log/log.h"
#include "objlib/objlib.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"

using snapshotint::Err;
using snapshotint::kOk;

namespace {

// Hands the error back unchanged and logs on failure alone, so "return Logged(fn, err)" can end a
// function whether or not it succeeded.
SnapshotError Logged(const char *fn, SnapshotError err)
{
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
   }
   return err;
}

// Shared by both current-disk queries, which differ only in how they obtain info. The two nullptr
// arguments decline outputs that neither query passes on.
SnapshotError CurrentDisks(SnapshotConfigInfo *info, SnapshotStringList **deviceNames,
                           SnapshotStringList **fileNames, int32_t *count)
{
   return SnapshotGetDisksWork(info, -1, true, false, false, deviceNames, fileNames, nullptr,
                               count, nullptr);
}

// Travels through the tree walk as its void pointer. The id and the ring are borrowed from the
// caller, and found points into a node's disks array, so nothing here is to be freed.
struct ObjectIdSearch {
   const char *objectId;
   KeySafeUserRing *ring;
   SnapshotDiskInfo *found;
};

}  // namespace

extern "C" {

/* Only object-backed disks (XVol, Kovas) have an id: any other disk ends
 * the walk with the disk library's answer. */
SnapshotError SnapshotFindObjectIdHelper(SnapshotTreeNode *node, void *data)
{
   static const char fn[] = "SnapshotFindObjectIdHelper";
   auto *search = static_cast<ObjectIdSearch *>(data);
   // A node without disks skips the loop and returns kOk, which counts as "no match here" and not
   // as an error.
   for (int32_t i = 0; i < node->numDisks; i++) {
      SnapshotDiskInfo *disk = &node->disks[i];
      char *uri = nullptr;
      DiskLibError derr =
         DiskLib_GetObjectIdByFilename(snapshotint::Str(disk->fileName), search->ring, &uri);
      // A failed lookup is returned at once, leaving the node's remaining disks unexamined. With
      // three disks and a failure on the second, the third is never compared.
      if (DISKLIB_FAILED(derr)) {
         SnapshotError err = SnapshotMakeDiskLibError(derr);
         Log("SNAPSHOT: %s failed: %s (%u).\n", fn, Snapshot_Err2String(err), err.code);
         return err;
      }
      char *id = nullptr;
      ObjLibError oerr = ObjLib_GetObjectIdByPath(uri, &id);
      // A success code with a null id is refused too, because the strcmp below needs a real
      // string. Both pointers can be freed whatever was filled in, since they start as null and
      // free accepts null.
      if (oerr != OBJLIB_SUCCESS || id == nullptr) {
         Log("SNAPSHOT: '%s' : Failed to read parent uuid from uri: %s\n",
             snapshotint::Str(disk->fileName), snapshotint::Str(uri));
         free(uri);
         free(id);
         return Err(SNAPSHOT_INVAL);
      }
      // The match is exact and case-sensitive. It is kept in a bool so that both strings can be
      // released once, before the branch, on the matching and the non-matching path alike.
      bool same = strcmp(id, search->objectId) == 0;
      free(uri);
      free(id);
      if (same) {
         search->found = disk;   /* a later node's match replaces it */
         break;
      }
   }
   return kOk;
}

// Walks the tree with the helper above and passes back a pointer to the matching record. That
// record still belongs to the tree, so it must not be freed or used after the tree is gone.
SnapshotError SnapshotFindObjectId(SnapshotTreeNode *tree, KeySafeUserRing *ring,
                                   const char *objectId, SnapshotDiskInfo **found)
{
   static const char fn[] = "SnapshotFindObjectId";
   *found = nullptr;
   if (tree == nullptr || objectId == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   ObjectIdSearch search{objectId, ring, nullptr};
   SnapshotError err = SnapshotTreeIntIterate(tree, SnapshotFindObjectIdHelper, &search);
   // The outcome is judged by search.found, not by err. A walk that ends well without a match
   // returns success with *found null, so callers must test the pointer as well as the error.
   // Conversely, a match in one node followed by a lookup failure in a later one sets *found and
   // still returns the failure.
   if (search.found == nullptr) {
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 8),
                "SNAPSHOT: %s: Failed to find snapshot with objectId %s in tree (%s).\n", fn,
                objectId, Snapshot_Err2String(err));
      return err;
   }
   *found = search.found;
   return err;
}

// Reports whether diskPath has an owner in the VM's snapshot tree or running state. A null
// required argument returns before the outputs are touched; a configuration that cannot be read
// leaves them at false, false and 0.
SnapshotError Snapshot_FindDiskInTree(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, const char *diskPath, bool *used,
                                      bool *usedByRunningState, int32_t *nodeCount)
{
   static const char fn[] = "Snapshot_FindDiskInTree";
   if (cfgPath == nullptr || diskPath == nullptr || used == nullptr ||
       usedByRunningState == nullptr || nodeCount == nullptr) {
      return Logged(fn, Err(SNAPSHOT_INVAL));
   }
   *used = false;
   *usedByRunningState = false;
   *nodeCount = 0;
   SnapshotConfigInfo *info = nullptr;
   /* Found, not enumerated: the records then hold the disks' full paths. */
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, klState, ring, SnapshotConfigMode(), true,
                                               1, false, &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   SnapshotDiskOwnerVisit visit = {};
   visit.path = diskPath;
   // One visit record serves both calls, so owner and visited carry over from the tree walk to the
   // running state, which is visited last. The answers are taken from that record; the walk's own
   // return value is not used.
   SnapshotTreeIntIterate(info->root, SnapshotFindDiskOwner, &visit);
   SnapshotFindDiskOwner(info->currentState, &visit);
   *used = visit.owner != nullptr;
   *usedByRunningState = visit.owner == info->currentState;
   *nodeCount = visit.visited - 1;
   // Freed only after the outputs are set: the owner is compared with info->currentState, and
   // neither may be used once info is gone. The outputs are plain values, so they outlive it.
   SnapshotConfigInfoFree(info);
   return kOk;
}

// Loads the VM's snapshot information and writes it out as two texts, configuration and database,
// each with its length. The four outputs are cleared before the read, so a failed read leaves null
// texts and zero lengths.
SnapshotError Snapshot_GetInfoAsText(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, char **configText,
                                     size_t *configLength, char **databaseText,
                                     size_t *databaseLength)
{
   static const char fn[] = "Snapshot_GetInfoAsText";
   if (cfgPath == nullptr || configText == nullptr || configLength == nullptr ||
       databaseText == nullptr || databaseLength == nullptr) {
      return Logged(fn, Err(SNAPSHOT_INVAL));
   }
   *configText = nullptr;
   *databaseText = nullptr;
   *configLength = 0;
   *databaseLength = 0;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 1, &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   err = SnapshotConfigInfoWriteToBuffers(info, configText, configLength, databaseText,
                                          databaseLength);
   // Released before the result is tested, so the success and failure paths share one free.
   SnapshotConfigInfoFree(info);
   if (!SnapshotIsSuccess(err)) {
      *configLength = 0;
      *databaseLength = 0;
      // Whatever error the writer gave, the caller sees SNAPSHOT_DICTIONARY; the writer's own code
      // is neither returned nor logged.
      return Logged(fn, Err(SNAPSHOT_DICTIONARY));
   }
   return kOk;
}

// Reads the configuration from cfgPath and lists the running state's disks as device names, file
// names and a count. The outputs are reset first, so a failed read yields null lists and a count
// of 0.
SnapshotError Snapshot_GetCurrentDisks(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, SnapshotStringList **deviceNames,
                                       SnapshotStringList **fileNames, int32_t *count)
{
   static const char fn[] = "Snapshot_GetCurrentDisks";
   if (cfgPath == nullptr || deviceNames == nullptr || fileNames == nullptr ||
       count == nullptr) {
      return Logged(fn, Err(SNAPSHOT_INVAL));
   }
   *deviceNames = nullptr;
   *fileNames = nullptr;
   *count = 0;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 1, &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   err = CurrentDisks(info, deviceNames, fileNames, count);
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

// Same answer as Snapshot_GetCurrentDisks, but built from a dictionary the caller has already
// loaded. cfgPath is still required, as it is passed to the reader along with the dictionary.
SnapshotError Snapshot_GetCurrentDisksFromDict(const char *cfgPath, Dictionary *dict,
                                               SnapshotStringList **deviceNames,
                                               SnapshotStringList **fileNames,
                                               int32_t *count)
{
   static const char fn[] = "Snapshot_GetCurrentDisksFromDict";
   if (cfgPath == nullptr || dict == nullptr || deviceNames == nullptr ||
       fileNames == nullptr || count == nullptr) {
      return Logged(fn, Err(SNAPSHOT_INVAL));
   }
   *deviceNames = nullptr;
   *fileNames = nullptr;
   *count = 0;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoReadFromCfgDict(cfgPath, dict, 1, &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   err = CurrentDisks(info, deviceNames, fileNames, count);
   info->config.dict = nullptr;   /* the caller's */
   // The order matters: the dictionary is detached after its last use and before this call, so
   // that freeing info cannot take the caller's dictionary with it.
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

// Rebuilds the snapshot information from the two texts and extracts one snapshot's image. A uid of
// 0 is rejected along with null arguments, before the outputs are touched.
SnapshotError Snapshot_GetScreenshotFromBuffers(const char *configText, const char *databaseText,
                                                int32_t uid, uint8_t **image,
                                                uint64_t *length)
{
   static const char fn[] = "Snapshot_GetScreenshotFromBuffers";
   if (configText == nullptr || databaseText == nullptr || uid == 0 || image == nullptr ||
       length == nullptr) {
      return Logged(fn, Err(SNAPSHOT_INVAL));
   }
   *image = nullptr;
   *length = 0;
   SnapshotConfigInfo *info = SnapshotConfigInfoReadFromBuffers(configText, databaseText);
   // The reader reports failure by a null pointer without an error code, so whatever went wrong
   // with the texts becomes SNAPSHOT_CONFIG.
   if (info == nullptr) {
      return Logged(fn, Err(SNAPSHOT_CONFIG));
   }
   SnapshotError err = SnapshotGetSnapshotScreenshot(info, uid, image, length);
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

// The list counterpart of Snapshot_GetScreenshotFromBuffers, with the same checks and the same
// temporary info, but filling a SnapshotScreenshotList.
SnapshotError Snapshot_GetScreenshotsFromBuffers(const char *configText,
                                                 const char *databaseText, int32_t uid,
                                                 SnapshotScreenshotList *list)
{
   static const char fn[] = "Snapshot_GetScreenshotsFromBuffers";
   if (configText == nullptr || databaseText == nullptr || uid == 0 || list == nullptr) {
      return Logged(fn, Err(SNAPSHOT_INVAL));
   }
   // The old entries pointer is overwritten, not freed, so a list that still owns entries must be
   // released by the caller beforehand.
   list->entries = nullptr;
   list->count = 0;
   SnapshotConfigInfo *info = SnapshotConfigInfoReadFromBuffers(configText, databaseText);
   if (info == nullptr) {
      return Logged(fn, Err(SNAPSHOT_CONFIG));
   }
   SnapshotError err = SnapshotGetSnapshotScreenshotEx(info, uid, list);
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

// Makes a list of one placeholder: calloc zeroes the entry, then isPrimary is set to 1, giving a
// count of 1 with the other fields zero. Earlier entries are overwritten without being freed, and
// a null list is refused without a log line.
SnapshotError Snapshot_SetSingleEmptyScreenshot(SnapshotScreenshotList *list)
{
   if (list == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   list->entries = (SnapshotScreenshot *)calloc(1, sizeof *list->entries);
   list->count = 1;
   list->entries[0].isPrimary = 1;
   return kOk;
}

}  // extern "C"
