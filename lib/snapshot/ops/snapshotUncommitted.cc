/*
 * The uncommitted snapshot: a take whose tree went to the mirror database
 * ("<database>.usd") while the database only names its uid.  A commit
 * makes the mirror the database; a rollback deletes the snapshot and the
 * mirror.  Until either, every operation that changes the tree refuses.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "file/fileDir.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "core/scopeGuard.h"

using snapshotint::kOk;
using snapshotint::Err;

namespace {

// All three operations below read through here, so they work on the same view: the returned info
// has tqsdPath and databaseFile set to the mirror, and a later write of it goes there unless the
// caller redirects it, as the commit does.
SnapshotError ReadMirror(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                         SnapshotConfigInfo **info)
{
   return SnapshotConfigInfoGetEx(cfgPath, klState, ring, SnapshotConfigMode(), true, 2, true,
                                  info);
}

}  // namespace

extern "C" {

SnapshotError Snapshot_CommitSnapshot(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, int32_t uid)
{
   static const char fn[] = "Snapshot_CommitSnapshot";
   if (cfgPath == nullptr || uid == 0) {
      return Err(SNAPSHOT_INVAL);
   }
   norvane::OwnedSnapshotInfo info;
   SnapshotError err = ReadMirror(cfgPath, klState, ring, norvane::Out(info));
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   // The info still holds the mirror open. A failed close is just logged, and the descriptor is
   // invalidated either way because the same field is reused for the database below.
   if (FileIO_IsValid(&info->databaseFile) && FileIO_Close(&info->databaseFile) != FILEIO_SUCCESS) {
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 3), "SNAPSHOT: %s: failed to close mirror database cleanly.\n", fn);
   }
   FileIO_Invalidate(&info->databaseFile);
   std::string mirror = info->tqsdPath != nullptr ? info->tqsdPath : "";
   std::string database = mirror;
   // The database path is the mirror path without its last suffix: "/vm/a.vmsd.usd" gives
   // "/vm/a.vmsd". A dot followed by a slash belongs to a directory, so "/vm.d/a" is left whole.
   size_t dot = database.rfind('.');
   if (dot != std::string::npos && database.find('/', dot) == std::string::npos) {
      database.resize(dot);
   }
   // Replacing tqsdPath and databaseFile is what turns the write below from the mirror to the
   // database; the tree in memory stays as it was read.
   free(info->tqsdPath);
   info->tqsdPath = strdup(database.c_str());
   FileIOResult res = SnapshotFileIOCreate(&info->databaseFile, FILEIO_ACTION_OPEN_OR_CREATE,
                                           FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                                           database.c_str(), info->permissionClass, info->cfgPath);
   if (res != FILEIO_SUCCESS) {
      Log("SNAPSHOT: %s: Couldn't open snapshot database: %s.\n", fn, FileIO_MsgError(res));
      return SnapshotMakeFileIOError(res);
   }
   // The written database must no longer name an uncommitted uid.
   info->uncommittedUID = 0;
   info->database.modified = true;
   err = SnapshotConfigInfoWrite(info.get(), false);
   // Releases the info before the error check, so it is gone on both paths and before the mirror
   // is unlinked.
   info.reset();
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Couldn't write snapshot database: %s.\n", fn, Snapshot_Err2String(err));
      return err;
   }
   // Cleared only once the database is written. After an earlier failure the uid stays pending and
   // the mirror stays on disk.
   SnapshotSetPendingUncommittedUID(0);
   // The database is complete by now, so a mirror that cannot be removed is logged and the commit
   // still succeeds.
   if (FileDir_UnlinkPath(mirror.c_str()) != FILEIO_SUCCESS) {
      Log("SNAPSHOT: %s: failed to remove mirror snapshot database (%d).\n", fn, uid);
   }
   return kOk;
}

SnapshotError Snapshot_RollbackSnapshot(const char *cfgPath, KeyLocatorState *klState,
                                        KeySafeUserRing *ring, int32_t uid)
{
   static const char fn[] = "Snapshot_RollbackSnapshot";
   if (cfgPath == nullptr || uid == 0 || SnapshotPendingUncommittedUID() == 0) {
      SnapshotSetPendingUncommittedUID(0);
      return Err(SNAPSHOT_INVAL);
   }
   // Must come before the delete, which changes the tree and would be refused while a uid is
   // pending. It stays cleared even if a later step fails.
   SnapshotSetPendingUncommittedUID(0);
   norvane::OwnedSnapshotInfo info;
   SnapshotError err = ReadMirror(cfgPath, klState, ring, norvane::Out(info));
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   // The uid to delete is the one the mirror records; the argument is compared with the database's
   // record further down.
   int32_t pending = info->uncommittedUID;
   err = SnapshotDeleteWork(info.get(), &pending, 1, true, false, false);
   bool deleted = SnapshotIsSuccess(err);
   if (!deleted) {
      Log("SNAPSHOT: %s: failed to delete uncommitted snapshot: %s\n", fn,
          Snapshot_Err2String(err));
   }
   // The path is copied out because the reset frees it. The mirror is unlinked only after a
   // successful delete, since a retry needs it.
   std::string mirror = info->tqsdPath != nullptr ? info->tqsdPath : "";
   info.reset();
   if (deleted && FileDir_UnlinkPath(mirror.c_str()) != FILEIO_SUCCESS) {
      Log("SNAPSHOT: %s: failed to remove mirror snapshot database (%d).\n", fn, uid);
   }
   err = SnapshotConfigInfoGet(cfgPath, klState, ring, 2, norvane::Out(info));
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   /* A snapshot whose files could not be deleted keeps its uid named, so
    * that the next cleanup retries it through the mirror. */
   if (!deleted) {
      return kOk;
   }
   // Clears the record only if it names the snapshot just rolled back. On a mismatch the database
   // is left untouched and the call still reports success.
   if (info->uncommittedUID == uid) {
      info->uncommittedUID = 0;
      err = SnapshotConfigInfoCommit(info.get());
   } else {
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 3), "SNAPSHOT: %s: inconsistent snapshot database: uncommitted id mismatch.\n", fn);
      err = kOk;
   }
   return err;
}

// Records a manifest for the pending snapshot, in the mirror only; the database gets it with the
// commit. The path must be relative and must name a file that SnapshotFindFile already finds.
SnapshotError Snapshot_SetBackupManifest(const char *cfgPath, KeyLocatorState *klState,
                                         KeySafeUserRing *ring, int32_t uid,
                                         const char *manifest)
{
   static const char fn[] = "Snapshot_SetBackupManifest";
   if (cfgPath == nullptr || uid == 0 || uid != SnapshotPendingUncommittedUID() ||
       manifest == nullptr || Util_IsAbsolutePath(manifest)) {
      return Err(SNAPSHOT_INVAL);
   }
   norvane::OwnedSnapshotInfo info;
   SnapshotError err = ReadMirror(cfgPath, klState, ring, norvane::Out(info));
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   SnapshotTreeNode *node = SnapshotTreeFindUID(info->root, uid);
   if (node == nullptr || node->fileName == nullptr) {
      Log("SNAPSHOT: %s: snapshot UID %d not found.\n", fn, uid);
      return Err(SNAPSHOT_NOTFOUND);
   }
   if (!SnapshotFindFile(info.get(), manifest, nullptr)) {
      Log("SNAPSHOT: %s: backup manifest '%s' not found.\n", fn, manifest);
      return Err(SNAPSHOT_NOTFOUND);
   }
   free(node->backupManifest);
   node->backupManifest = strdup(manifest);
   err = SnapshotConfigInfoWrite(info.get(), false);
   return err;
}

}  // extern "C"
