/*
 * A snapshot's configuration as a handle of its own: read-only, so every
 * method on it is refused while queries read the configuration the VM had
 * when the snapshot was taken, each disk naming the snapshot's file.  It
 * shares nothing with its parent: path, ring and key cache are copies.
 */
#include <stdlib.h>
#include <string.h>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "keyLocator/keyLocatorCache.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "zestroOffline/zestroOfflineInt.h"

namespace {

const char kFn[] = "ZestroOffline_SelectSnapshot";

/* The parent's key cache in the child's key-locator state. */
bool CopyKeyCache(ZestroOffline *parent, ZestroOffline *child)
{
   if (parent->keyLocatorState == nullptr) {
      return true;
   }
   char *cache = nullptr;
   size_t length = 0;
   bool ok = KeyLocatorState_ExportCache(parent->keyLocatorState, &cache, &length) ==
                KEYLOCATOR_ERROR_SUCCESS &&
             KeyLocatorState_ImportCache(child->keyLocatorState, cache, length) ==
                KEYLOCATOR_ERROR_SUCCESS;
   Crypto_FreeSecret(cache, length);
   return ok;
}

/* Loads snapshot uid's configuration, its disks named by their snapshot
 * files, into the child. */
bool LoadSnapshot(ZestroOffline *child, int32_t uid)
{
   child->snapshotUid = uid;
   char *text = nullptr;
   SnapshotError err = Snapshot_GetConfigData(child->path, child->keyLocatorState,
                                              child->userRing, uid, &text);
   if (err.code != SNAPSHOT_SUCCESS) {
      Warning("%s: unable to read snapshot: %s\n", kFn, Snapshot_Err2String(err));
      return false;
   }
   bool loaded = Dictionary_LoadFromBufferNoMsgs(child->dict, text, false);
   free(text);
   if (!loaded) {
      Warning("%s: unable to load dictionary\n", kFn);
      return false;
   }
   if (!Dictionary_Rekey(child->dict, child->userRing)) {
      Warning("%s: unable to set user ring.\n", kFn);
      return false;
   }
   SnapshotStringList *labels = nullptr;
   SnapshotStringList *files = nullptr;
   int32_t count = 0;
   err = Snapshot_GetDiskFileNames(child->path, child->keyLocatorState, child->userRing, uid, 0,
                                   &labels, &files, &count);
   if (err.code != SNAPSHOT_SUCCESS) {
      Warning("%s: unable to read snapshot: %s\n", kFn, Snapshot_Err2String(err));
      return false;
   }
   for (SnapshotStringList *l = labels, *f = files; l != nullptr && f != nullptr;
        l = l->next, f = f->next) {
      Dictionary_SetString(child->dict, f->str, "%s.fileName", l->str);
   }
   Snapshot_FreeString(labels);
   Snapshot_FreeString(files);
   return true;
}

/* Everything but the lock: the caller holds the parent's. */
ZestroOffline *Select(ZestroOffline *parent, int32_t uid)
{
   if (parent->locked) {
      Warning("%s: unable to select snapshot; parent is locked\n", kFn);
      return nullptr;
   }
   ZestroOffline *child = ZestroOffline_New();
   if (child == nullptr) {
      Warning("%s: unable to allocate memory\n", kFn);
      return nullptr;
   }
   child->path = parent->path != nullptr ? strdup(parent->path) : nullptr;
   child->snapshotView = true;
   if (parent->userRing != nullptr &&
       KeySafeUserRing_Clone(parent->userRing, &child->userRing) != KEYSAFE_ERROR_SUCCESS) {
      Warning("%s: unable to derive user ring\n", kFn);
      ZestroOffline_Release(child);
      return nullptr;
   }
   if (!CopyKeyCache(parent, child)) {
      Warning("%s: unable to clone key locator state\n", kFn);
      ZestroOffline_Release(child);
      return nullptr;
   }
   child->mockupState = parent->mockupState;
   if (uid > 0 && !LoadSnapshot(child, uid)) {
      ZestroOffline_Release(child);
      return nullptr;
   }
   child->readOnly = true;
   child->fileLoaded = true;
   return child;
}

}  // namespace

extern "C" ZestroOffline *ZestroOffline_SelectSnapshot(ZestroOffline *handle, int32_t uid)
{
   if (handle == nullptr) {
      return nullptr;
   }
   ZestroOfflineLockGuard guard(handle);
   return Select(handle, uid);
}
