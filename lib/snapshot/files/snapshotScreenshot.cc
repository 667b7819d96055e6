/*
 * The screen images a state file carries in its "MKSTQX" group: the single
 * legacy image, or one image per display with the display's place.
 *
 * Sizes read from the file bound what is allocated: an image above 64 MiB
 * or more than 64 screenshots is refused as a bad file (DUMPER) before
 * anything is allocated for it.
 */
#include <stdlib.h>
#include <string.h>

#include "checkpointdumper/dumper.h"
#include "log/log.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"

using snapshotint::kOk;
using snapshotint::Err;

namespace {

// Reads the screen images of a state file into heap memory, either the single image or a list with
// one entry per display. Both readers work through an Opened, which opens the file and enters the
// group in Begin, leaves both in End, and ends an unfinished restore in its destructor when a
// reader returns early. The snapshot functions find the state file through the snapshot tree and
// the suspend functions through info->vmState; both pass info->databaseKeys to the reader. A
// result of kOk without an image is normal: the snapshot has no memory state, or the VM is not
// suspended.
constexpr uint64_t kMaxImage = 64ull * 1024 * 1024;
constexpr uint32_t kMaxScreenshots = 64;
// The value a size holds before the dumper fills it in. Should it be left as it is, it exceeds
// kMaxImage and the block is refused.
constexpr uint64_t kAllOnes = ~(uint64_t)0;

// Hands the error back unchanged, so that a return statement can wrap its result.
SnapshotError Logged(const char *fn, SnapshotError err)
{
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
   }
   return err;
}

// Reads one image block whole. The outputs are set after a complete read and are null and 0
// otherwise; false covers a missing, an oversized and a short block alike. The caller frees the
// image.
bool ReadImage(Dumper *d, const char *name, int32_t index, uint8_t **image, uint64_t *length)
{
   *image = nullptr;
   *length = 0;
   uint64_t size = kAllOnes;
   if (!Dumper_BeginReadBlock(d, name, index, -1, &size)) {
      return false;
   }
   if (size > kMaxImage) {
      Log("SNAPSHOT: %s: Screen image of %lu bytes refused.\n", "SnapshotReadScreenImage",
          (unsigned long)size);
      // The block was opened, so it is ended on refusal too and not left open in the dumper the
      // caller goes on using.
      Dumper_EndReadBlock(d);
      return false;
   }
   // malloc(0) may return null, so an empty image gets one byte: it comes back as a non-null
   // pointer with length 0.
   uint8_t *data = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
   bool ok = Dumper_ReadBlock(d, data, size) == size;
   // The call stands before && so that the block is ended after a short read as well.
   ok = Dumper_EndReadBlock(d) && ok;
   if (!ok) {
      free(data);
      return false;
   }
   *image = data;
   *length = size;
   return true;
}

// Owns the dumper for one read. The flag open is true from a successful start of the restore until
// End, and tells the destructor whether a restore still has to be ended before the dumper is
// destroyed.
struct Opened {
   Dumper *d;
   bool open = false;
   explicit Opened(KeySafeUserRing *ring) : d(Dumper_Create(nullptr, ring, 8192)) {}
   ~Opened()
   {
      if (open) {
         Dumper_EndRestore(d, false);
      }
      Dumper_Destroy(d);
   }
   // A copy would destroy the same dumper twice.
   Opened(const Opened &) = delete;
   Opened &operator=(const Opened &) = delete;

   bool Begin(const char *path)
   {
      // The flag is set before the group is tried: when the file opens but has no such group,
      // Begin returns false and the destructor still ends the restore.
      open = Dumper_BeginRestoreEx(d, path, false, true) == DUMPER_SUCCESS;
      return open && Dumper_RestoreGroup(d, "MKSTQX");
   }
   bool End()
   {
      Dumper_EndRestoreGroup(d, "MKSTQX");
      // Cleared before the restore is ended, so the destructor does not end it again even when
      // that call fails.
      open = false;
      return Dumper_EndRestore(d, false);
   }
};

}  // namespace

extern "C" {

// Delivers the image once the restore has ended without error; until then the outputs stay null
// and 0. The caller frees the image.
SnapshotError SnapshotReadScreenImage(const char *path, KeySafeUserRing *ring, uint8_t **image,
                                      uint64_t *length)
{
   *image = nullptr;
   *length = 0;
   Opened o(ring);
   if (!o.Begin(path)) {
      return Err(SNAPSHOT_DUMPER);
   }
   uint8_t *data = nullptr;
   uint64_t size = 0;
   if (!ReadImage(o.d, "imageData", -1, &data, &size)) {
      return Err(SNAPSHOT_DUMPER);
   }
   // An error can still show up at the end of the restore, and an image already read is then
   // dropped.
   if (!o.End()) {
      free(data);
      return Err(SNAPSHOT_DUMPER);
   }
   *image = data;
   *length = size;
   return kOk;
}

// Fills the list from either layout. On failure the list is empty again; on success the caller
// releases it with SnapshotScreenshotFree.
SnapshotError SnapshotReadScreenshots(const char *path, KeySafeUserRing *ring,
                                      SnapshotScreenshotList *list)
{
   *list = SnapshotScreenshotList{};
   Opened o(ring);
   if (!o.Begin(path)) {
      return Err(SNAPSHOT_DUMPER);
   }
   Dumper *d = o.d;
   Dumper_SetNoCompress(d, true);
   uint32_t count = 0;
   SnapshotError result = kOk;
   // The presence of this item picks the layout: with it there is one image per display, without
   // it the single image is looked for.
   if (Dumper_GetItem(d, "checkpoint.mks.numScreenshots", -1, -1, &count, sizeof count)) {
      if (count > kMaxScreenshots) {
         Log("SNAPSHOT: %s: %u screenshots refused.\n", "SnapshotReadScreenshots", count);
         // Returning here is enough: the destructor of o ends the restore and destroys the dumper.
         return Err(SNAPSHOT_DUMPER);
      }
      // Zeroed, so entries not read yet have a null image and SnapshotScreenshotFree can walk the
      // full count after a failure midway. A count of 0 still gets an array and succeeds with an
      // empty list.
      list->entries =
         static_cast<SnapshotScreenshot *>(calloc(count > 0 ? count : 1,
                                                  sizeof(SnapshotScreenshot)));
      list->count = count;
      uint32_t done = 0;
      for (uint32_t i = 0; i < count; i++) {
         SnapshotScreenshot *e = &list->entries[i];
         // Display 0 has its image in the item the single layout uses; the others are indexed from
         // 1. For a count of 3 that is "imageData", then screenshots 1 and 2, while the place
         // items below run from 0 to 2.
         bool ok = i == 0 ? ReadImage(d, "imageData", -1, &e->image, &e->imageLength)
                          : ReadImage(d, "checkpoint.mks.screenshot", (int32_t)i, &e->image,
                                      &e->imageLength);
         // Each further read is skipped once one has failed, so ok means that the image and all
         // four place values are there.
         ok = ok && Dumper_GetItem(d, "checkpoint.mks.displayTopology.displayId", (int32_t)i, -1,
                                   &e->displayId, sizeof e->displayId);
         ok = ok && Dumper_GetItem(d, "checkpoint.mks.displayTopology.isPrimary", (int32_t)i, -1,
                                   &e->isPrimary, sizeof e->isPrimary);
         ok = ok && Dumper_GetItem(d, "checkpoint.mks.displayTopology.positionX", (int32_t)i, -1,
                                   &e->positionX, sizeof e->positionX);
         ok = ok && Dumper_GetItem(d, "checkpoint.mks.displayTopology.positionY", (int32_t)i, -1,
                                   &e->positionY, sizeof e->positionY);
         if (!ok) {
            break;
         }
         done++;
      }
      // One incomplete display discards the whole list: with a count of 3 and a failure at index
      // 1, done is 1 and the image of display 0 is freed too.
      if (done < count) {
         SnapshotScreenshotFree(list);
         result = Err(SNAPSHOT_DUMPER);
      }
   } else {
      uint8_t *image = nullptr;
      uint64_t length = 0;
      if (ReadImage(d, "imageData", -1, &image, &length)) {
         // A single image has no place stored with it. The zeroed entry puts it at position 0, 0
         // with display id 0, and it is marked primary.
         list->entries = static_cast<SnapshotScreenshot *>(calloc(1, sizeof(SnapshotScreenshot)));
         list->count = 1;
         list->entries[0].image = image;
         list->entries[0].imageLength = length;
         list->entries[0].isPrimary = 1;
      } else {
         result = Err(SNAPSHOT_DUMPER);
      }
   }
   // End stands first so that it runs whatever the result is. A list is freed here just if it was
   // complete; after an earlier failure it is already empty.
   if (!o.End() && SnapshotIsSuccess(result)) {
      SnapshotScreenshotFree(list);
      result = Err(SNAPSHOT_DUMPER);
   }
   return result;
}

}  // extern "C"

namespace {

/* The state file of snapshot uid, or none for one without memory state. */
SnapshotError SnapshotStateFile(SnapshotConfigInfo *info, int32_t uid, char **state)
{
   *state = nullptr;
   SnapshotTreeNode *node = SnapshotTreeFindUID(info->root, uid);
   // A node without a file name is reported just like a UID that is not in the tree.
   if (node == nullptr || node->fileName == nullptr) {
      return Err(SNAPSHOT_UNKNOWNUID);
   }
   // Success with *state still null: callers have to test state before they read from it.
   if (node->type == 0) {
      return kOk;
   }
   if (!SnapshotFindFile(info, node->fileName, state)) {
      return Err(SNAPSHOT_NOTFOUND);
   }
   return kOk;
}

}  // namespace

extern "C" {

// When the snapshot has no memory state the result is kOk, with a null image and length 0.
SnapshotError SnapshotGetSnapshotScreenshot(SnapshotConfigInfo *info, int32_t uid,
                                            uint8_t **image, uint64_t *length)
{
   *image = nullptr;
   *length = 0;
   char *state = nullptr;
   SnapshotError err = SnapshotStateFile(info, uid, &state);
   if (SnapshotIsSuccess(err) && state != nullptr) {
      err = SnapshotReadScreenImage(state, info->databaseKeys, image, length);
   }
   free(state);
   return Logged("SnapshotGetSnapshotScreenshot", err);
}

SnapshotError SnapshotGetSnapshotScreenshotEx(SnapshotConfigInfo *info, int32_t uid,
                                              SnapshotScreenshotList *list)
{
   *list = SnapshotScreenshotList{};
   char *state = nullptr;
   SnapshotError err = SnapshotStateFile(info, uid, &state);
   if (SnapshotIsSuccess(err) && state != nullptr) {
      err = SnapshotReadScreenshots(state, info->databaseKeys, list);
   }
   free(state);
   return Logged("SnapshotGetSnapshotScreenshotEx", err);
}

// Releases the images and the array and resets the list, so a second call finds nothing to free.
// The list struct itself stays with the caller.
void SnapshotScreenshotFree(SnapshotScreenshotList *list)
{
   if (list == nullptr) {
      return;
   }
   for (uint64_t i = 0; i < list->count; i++) {
      free(list->entries[i].image);
   }
   free(list->entries);
   *list = SnapshotScreenshotList{};
}

// The form that starts from a configuration path and loads the tree for one call. Bad arguments
// return before the outputs are touched; afterwards they are null and 0 until an image has been
// read.
SnapshotError Snapshot_GetSnapshotScreenshot(const char *cfgPath, KeyLocatorState *klState,
                                             KeySafeUserRing *ring, int32_t uid,
                                             uint8_t **image, uint64_t *length)
{
   if (cfgPath == nullptr || uid == 0 || image == nullptr || length == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   *image = nullptr;
   *length = 0;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, klState, ring, 1, &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   err = SnapshotGetSnapshotScreenshot(info, uid, image, length);
   SnapshotConfigInfoFree(info);
   return err;
}

// Like Snapshot_GetSnapshotScreenshot but with a list, which the caller releases with
// SnapshotScreenshotFree.
SnapshotError Snapshot_GetScreenshot(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, int32_t uid,
                                     SnapshotScreenshotList *list)
{
   if (cfgPath == nullptr || list == nullptr || uid == 0) {
      return Err(SNAPSHOT_INVAL);
   }
   *list = SnapshotScreenshotList{};
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 1, &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   err = SnapshotGetSnapshotScreenshotEx(info, uid, list);
   SnapshotConfigInfoFree(info);
   return err;
}

// A VM without a vmState is not suspended and gives kOk with a null image, so callers test the
// image and not just the result.
SnapshotError Snapshot_GetSuspendedScreenshot(const char *cfgPath, KeyLocatorState *klState,
                                              KeySafeUserRing *ring, uint8_t **image,
                                              uint64_t *length)
{
   static const char fn[] = "Snapshot_GetSuspendedScreenshot";
   if (cfgPath == nullptr || image == nullptr || length == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   *image = nullptr;
   *length = 0;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, klState, ring, 1, &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   char *state = nullptr;
   if (info->vmState != nullptr && info->vmState[0] != '\0') {
      if (SnapshotFindFile(info, info->vmState, &state)) {
         err = SnapshotReadScreenImage(state, info->databaseKeys, image, length);
      } else {
         err = Err(SNAPSHOT_NOTFOUND);
      }
   }
   free(state);
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

// An empty list with kOk means that no suspend file was read: none is named, or the named one was
// not found.
SnapshotError Snapshot_GetSuspendedScreenshotEx(const char *cfgPath, KeyLocatorState *klState,
                                                KeySafeUserRing *ring,
                                                SnapshotScreenshotList *list)
{
   static const char fn[] = "Snapshot_GetSuspendedScreenshotEx";
   if (cfgPath == nullptr || list == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   *list = SnapshotScreenshotList{};
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 1, &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   char *state = nullptr;
   if (info->vmState != nullptr && info->vmState[0] != '\0' &&
       SnapshotFindFile(info, info->vmState, &state)) {
      err = Logged(fn, SnapshotReadScreenshots(state, info->databaseKeys, list));
   }
   free(state);
   SnapshotConfigInfoFree(info);
   return err;
}

}  // extern "C"
