/*
 * Deleting a whole VM: its disks (children before parents), the state,
 * memory and manifest files of its snapshots, every other file the VM file
 * list knows of, its database and its configuration, then its directory
 * when that is left empty.  A linked clone is first taken off its parent's
 * clone list.
 *
 * Only reading and checking can fail a delete (no lock, no readable
 * information, a template, a disk another process holds): then nothing has
 * been removed.  From the first removal on, failures are logged and the
 * delete goes on.
 *
 * What is never removed:
 * - a disk whose directory is not the VM's own, and a disk that a disk
 *   that stays depends on (not deletable, not selected, or kept for a
 *   clone), so no kept disk ever names a missing parent;
 * - the disks of a snapshot that linked clones were made from, with their
 *   ancestors, and, when that snapshot saved a running VM, its state and
 *   memory files: the clones run and resume on them;
 * - any other file outside the VM's directory or its working directory
 *   (symbolic links resolved): the configuration names those paths, and a
 *   delete must not reach files the VM does not own.
 *
 * The configuration's file lock is held from before the information is
 * read until the configuration and database files are removed.
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileLock.h"
#include "log/log.h"
#include "util/util.h"
#include "objdesc/objDescLib.h"
#include "snapshot/ops/snapshotDeleteVM.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

using snapshotint::Err;
using snapshotint::RealDirectory;
using snapshotint::RealPath;
using snapshotint::kOk;
using snapshotint::Str;

namespace {

bool IsRealDirectory(const char *path)
{
   struct stat st;
   return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const char *path)
{
   struct stat st;
   return lstat(path, &st) == 0;
}

std::string InVmPath(const SnapshotConfigInfo *info, const char *name)
{
   return File_IsFullPath(name) ? std::string(name) : std::string(info->vmPath) + "/" + name;
}

void LogOutside(const char *fn, const std::string &path)
{
   Log("SNAPSHOT: %s: Not deleting file '%s' because it's outside vmPath or workingDir.\n", fn,
       path.c_str());
}

bool Selected(const SnapshotDiskList *selection, const char *deviceName)
{
   if (selection == nullptr) {
      return true;
   }
   for (uint32_t i = 0; i < selection->count; i++) {
      if (selection->disks[i] != nullptr && deviceName != nullptr &&
          strcmp(selection->disks[i], deviceName) == 0) {
         return true;
      }
   }
   return false;
}

/* A node's children in order. */
std::vector<SnapshotDiskTreeNode *> Children(SnapshotDiskTreeNode *node)
{
   std::vector<SnapshotDiskTreeNode *> out;
   for (SnapshotDiskTreeNode *c = node->firstChild; c != nullptr; c = c->nextSibling) {
      out.push_back(c);
   }
   return out;
}

/* Every node of the tree below root, each after all of its children. */
std::vector<SnapshotDiskTreeNode *> ChildrenFirst(SnapshotDiskTreeNode *root)
{
   std::vector<SnapshotDiskTreeNode *> out;
   std::vector<std::pair<SnapshotDiskTreeNode *, bool>> stack{{root, false}};
   while (!stack.empty()) {
      auto [node, expanded] = stack.back();
      stack.pop_back();
      if (expanded) {
         if (node != root) {
            out.push_back(node);
         }
         continue;
      }
      stack.push_back({node, true});
      for (SnapshotDiskTreeNode *c : Children(node)) {
         stack.push_back({c, false});
      }
   }
   return out;
}

bool Candidate(const SnapshotDiskTreeNode *n, const SnapshotDiskList *selection)
{
   return n->fileName != nullptr && n->exists && n->isDeletable &&
          Selected(selection, n->deviceName);
}

/* The disks that linked clones run on: every disk of a snapshot with
 * clones (their ancestors follow through the children-first pass). */
void KeepClonedDisks(SnapshotConfigInfo *info)
{
   static const char fn[] = "SnapshotDeleteVMInt";
   std::vector<SnapshotTreeNode *> stack{info->root};
   while (!stack.empty()) {
      SnapshotTreeNode *n = stack.back();
      stack.pop_back();
      if (n->clones != nullptr) {
         for (int32_t k = 0; k < n->numDisks; k++) {
            SnapshotDiskTreeNode *x = n->disks[k].treeNode;
            if (x != nullptr && x->isDeletable) {
               Log("SNAPSHOT: %s: Keeping disk '%s': linked clones depend on it.\n", fn,
                   Str(x->fileName));
               x->isDeletable = false;
            }
         }
      }
      if (n->child != nullptr) {
         stack.push_back(n->child);
      }
      if (n->sibling != nullptr) {
         stack.push_back(n->sibling);
      }
   }
}

/* A disk that stays keeps every disk it depends on: a node with a child
 * that is not deletable, or that is not selected, is not deletable. */
void PropagateKept(SnapshotDiskTreeNode *root, const SnapshotDiskList *selection)
{
   for (SnapshotDiskTreeNode *n : ChildrenFirst(root)) {
      if (!n->isDeletable) {
         continue;
      }
      for (SnapshotDiskTreeNode *c : Children(n)) {
         if (!c->isDeletable || (c->fileName != nullptr && !Selected(selection, c->deviceName))) {
            n->isDeletable = false;
            break;
         }
      }
   }
}

/* A disk is deleted only from the VM's own directory. */
bool InVmDirectory(const SnapshotConfigInfo *info, const SnapshotDiskTreeNode *n)
{
   std::string vmDir = RealPath(info->vmPath);
   return !vmDir.empty() && RealDirectory(n->fileName) == vmDir;
}

/* Every disk that will be deleted must be free: one another process holds
 * fails the delete before anything is removed.  A disk that stays (another
 * VM's parent disk, say, which that VM may have open) is not asked. */
SnapshotError CheckDisksLockable(const SnapshotConfigInfo *info, SnapshotDiskTreeNode *root,
                                 const SnapshotDiskList *selection)
{
   static const char fn[] = "SnapshotDeleteVMInt";
   for (SnapshotDiskTreeNode *n : ChildrenFirst(root)) {
      if (!Candidate(n, selection) || !InVmDirectory(info, n)) {
         continue;
      }
      FileLockToken *token = nullptr;
      SnapshotError err = SnapshotLockFile(n->fileName, false, &token);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s Disk '%s' lock failure: %s.\n", fn, n->fileName,
             Snapshot_Err2String(err));
         return err;
      }
      SnapshotUnlockFile(token);
   }
   return kOk;
}

void DeleteDisks(SnapshotConfigInfo *info, SnapshotDiskTreeNode *root,
                 const SnapshotDiskList *selection)
{
   static const char fn[] = "SnapshotDeleteVMInt";
   for (SnapshotDiskTreeNode *n : ChildrenFirst(root)) {
      if (!Candidate(n, selection)) {
         continue;
      }
      if (!InVmDirectory(info, n)) {
         Log("SNAPSHOT: %s: Not deleting disk '%s' because it's outside '%s'.\n", fn,
             n->fileName, info->vmPath);
         continue;
      }
      DiskLibError err = DiskLib_Unlink(n->fileName, info->allDataKeys);
      if (DISKLIB_FAILED(err)) {
         Log("SNAPSHOT: %s: Couldn't delete disk '%s'.\n", fn, n->fileName);
      }
   }
}

/* The state and memory files of a snapshot linked clones were made from
 * stay only when the snapshot saved a running VM: a clone of it resumes
 * from them (its vmState names the file).  A powered-off snapshot's state
 * file serves no clone and goes with the VM. */
void KeepClonedStateFiles(SnapshotVMFiles *files)
{
   SnapshotConfigInfo *info = files->info;
   std::vector<SnapshotTreeNode *> stack{info->root};
   while (!stack.empty()) {
      SnapshotTreeNode *n = stack.back();
      stack.pop_back();
      char *state = nullptr;
      if (n->clones != nullptr && n->type != 0 && n->fileName != nullptr &&
          SnapshotFindFile(info, n->fileName, &state)) {
         char *mem = SnapshotMainMemFileName(state);
         for (const char *path : {(const char *)state, (const char *)mem}) {
            if (path == nullptr) {
               continue;
            }
            std::string full = InVmPath(info, path);
            while (SnapshotStrListRemove(&files->files, full.c_str())) {
            }
            while (SnapshotStrListRemove(&files->objects, full.c_str())) {
            }
            while (SnapshotStrListRemove(&files->lockTargets, full.c_str())) {
            }
         }
         free(mem);
      }
      free(state);
      if (n->child != nullptr) {
         stack.push_back(n->child);
      }
      if (n->sibling != nullptr) {
         stack.push_back(n->sibling);
      }
   }
}

void RemoveEmptyDirectory(const char *fn, const std::string &dir)
{
   if (!IsRealDirectory(dir.c_str())) {
      return;
   }
   char **names = nullptr;
   int n = File_ListDirectory(dir.c_str(), &names);
   for (int i = 0; i < n; i++) {
      free(names[i]);
   }
   free(names);
   if (n != 0) {
      return;
   }
   if (!File_DeleteEmptyDirectory(dir.c_str())) {
      Log("SNAPSHOT: %s: Couldn't remove directory '%s'.\n", fn, dir.c_str());
   }
}

/* What a grow, shrink or defragment of one of the VM's disks killed before
 * its rename left: the temporary beside the disk, named after it. */
void RemoveKilledTemporaries(const SnapshotConfigInfo *info, SnapshotDiskTreeNode *tree)
{
   const DiskLibOptions *options = DiskLib_GetOptions();
   const std::string ext = options != nullptr && options->tmpShrinkDefragExtension != nullptr
                              ? options->tmpShrinkDefragExtension
                              : "";
   if (ext.empty() || tree == nullptr) {
      return;
   }
   const std::string dir = Str(info->vmPath);
   char **names = nullptr;
   int n = File_ListDirectory(dir.c_str(), &names);
   for (int i = 0; i < n; i++) {
      std::string name = names[i];
      free(names[i]);
      if (name.size() <= ext.size() ||
          name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
         continue;
      }
      std::string disk = dir + "/" + name.substr(0, name.size() - ext.size());
      struct stat st;
      if (SnapshotDiskTreeFind(tree, disk.c_str(), nullptr) != nullptr &&
          lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
         Log("SNAPSHOT: Removing '%s', left by a disk operation that did not finish.\n",
             (dir + "/" + name).c_str());
         SnapshotDeleteFileAndLocks((dir + "/" + name).c_str());
      }
   }
   free(names);
}

struct UncloneVisit {
   const char *clone;
   bool removed;
};

/* Takes the clone off the first snapshot's list that holds it. */
SnapshotError RemoveCloneReference(SnapshotTreeNode *node, void *data)
{
   UncloneVisit *v = static_cast<UncloneVisit *>(data);
   if (!v->removed && SnapshotStrListRemove(&node->clones, v->clone)) {
      v->removed = true;
   }
   return kOk;
}

SnapshotError Failed(const char *fn, SnapshotError err)
{
   Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
   if (err.code == SNAPSHOT_NOTFOUND) {
      return Err(SNAPSHOT_INCONSISTENT);
   }
   return err;
}

}  // namespace

extern "C" {

void SnapshotDeleteFile(SnapshotConfigInfo *info, const char *name)
{
   static const char fn[] = "SnapshotDeleteFile";
   if (name == nullptr || name[0] == '\0') {
      return;
   }
   std::string path = info != nullptr ? InVmPath(info, name) : std::string(name);
   if (!Exists(path.c_str())) {
      return;
   }
   if (info != nullptr && !SnapshotPathIsContained(info, path.c_str())) {
      LogOutside(fn, path);
      return;
   }
   if (FileDir_UnlinkPathIfExists(path.c_str()) == FILEIO_SUCCESS) {
      Log("SNAPSHOT: %s deleted '%s'.\n", fn, path.c_str());
   } else {
      Log("SNAPSHOT: %s Couldn't delete file '%s'.\n", fn, path.c_str());
   }
}

void SnapshotDeleteFileAndLocks(const char *path)
{
   if (path == nullptr) {
      return;
   }
   char *temp = FileIO_AtomicTempPath(path);
   SnapshotDeleteFile(nullptr, temp);
   free(temp);
   /* The lock directory holds only lock entries, which the lock module
    * alone removes safely. */
   int error = 0;
   if (!FileLock_RemoveLockFiles(path, &error, nullptr) && error != ENOENT) {
      Log("SNAPSHOT: %s Couldn't delete file '%s.lck'.\n", "SnapshotDeleteFile", path);
   }
   SnapshotDeleteFile(nullptr, path);
}

void SnapshotVMFilesGetAppFiles(SnapshotVMFiles *files)
{
   SnapshotConfigInfo *info = files->info;
   SnapshotVMFilesAdd(files, "caches", true, &files->directories);
   if (info->applianceLogo != nullptr && info->applianceLogo[0] != '\0') {
      const char *slash = strrchr(info->applianceLogo, '/');
      SnapshotVMFilesAdd(files, slash != nullptr ? slash + 1 : info->applianceLogo, true,
                         &files->files);
   }
   SnapshotVMFilesAdd(files, "quicklook-cache.png", true, &files->files);
   for (const char *dir : {"Applications", "appListCache", "screenshotsCache"}) {
      SnapshotVMFilesAdd(files, dir, true, &files->directories);
   }
   SnapshotVMFilesAdd(files, "startMenu.plist", true, &files->files);
   char *plist = Util_SiblingPath(info->cfgPath, nullptr, "plist");
   SnapshotVMFilesAdd(files, plist, true, &files->files);
   free(plist);
}

void SnapshotVMFilesDelete(SnapshotVMFiles *files)
{
   static const char fn[] = "SnapshotVMFilesDelete";
   SnapshotConfigInfo *info = files->info;
   Log("SNAPSHOT: %s: Started to delete snapshot files.\n", fn);
   for (SnapshotStringList *l = files->files; l != nullptr; l = l->next) {
      SnapshotDeleteFile(info, l->str);
   }
   for (SnapshotStringList *l = files->directories; l != nullptr; l = l->next) {
      /* A link in a directory's place is not the VM's directory. */
      if (!IsRealDirectory(l->str)) {
         continue;
      }
      if (!SnapshotPathIsContained(info, l->str)) {
         LogOutside(fn, l->str);
      } else if (FileDir_RemoveTreePath(l->str) == FILEIO_SUCCESS) {
         Log("SNAPSHOT: %s Deleted directory: `%s'\n", fn, l->str);
      } else {
         Log("SNAPSHOT: %s Couldn't delete directory `%s'.\n", fn, l->str);
      }
   }
   /* Disks and objects go through their own libraries (a disk's extents,
    * an object's backing), each logged alike. */
   auto unlinkEach = [&](SnapshotStringList *list, auto unlinked) {
      for (SnapshotStringList *l = list; l != nullptr; l = l->next) {
         if (!SnapshotPathIsContained(info, l->str)) {
            LogOutside(fn, l->str);
         } else if (!unlinked(l->str)) {
            Log("SNAPSHOT: %s: Could not delete '%s'.\n", fn, l->str);
         } else {
            Log("SNAPSHOT: %s: Deleted '%s'.\n", fn, l->str);
         }
      }
   };
   unlinkEach(files->disks, [&](const char *path) {
      return !DISKLIB_FAILED(DiskLib_Unlink(path, info->allDataKeys));
   });
   unlinkEach(files->objects, [](const char *path) { return ObjDescLib_Unlink(path, false) == 0; });
   for (SnapshotStringList *l = files->lockTargets; l != nullptr; l = l->next) {
      std::string writeLock = std::string(l->str) + ".WRITELOCK";
      SnapshotDeleteFile(info, writeLock.c_str());
      if (SnapshotPathIsContained(info, l->str)) {
         (void)FileLock_RemoveLockFiles(l->str, nullptr, nullptr);
      }
   }
   Log("SNAPSHOT: %s: Completed deleting snapshot files.\n", fn);
}

SnapshotError SnapshotUnclone(const char *parentPath, KeyLocatorState *klState,
                              KeySafeUserRing *ring, const char *clonePath)
{
   static const char fn[] = "SnapshotUnclone";
   auto couldNotOpen = [&] {
      Log("SNAPSHOT: %s: Couldn't open the parent virtual machine when deleting '%s'. Error "
          "ignored, but the linked clone will still be listed in the snapshot.\n",
          fn, Str(clonePath));
   };
   SnapshotConfigInfo *info = nullptr;
   if (!SnapshotIsSuccess(SnapshotConfigInfoGet(parentPath, klState, ring, 1, &info))) {
      couldNotOpen();
      return kOk;
   }
   bool isTemplate = info->templateVM;
   SnapshotConfigInfoFree(info);
   if (isTemplate) {
      return kOk;
   }
   info = nullptr;
   if (!SnapshotIsSuccess(SnapshotConfigInfoGet(parentPath, klState, ring, 2, &info))) {
      couldNotOpen();
      return kOk;
   }
   UncloneVisit visit = {clonePath, false};
   SnapshotTreeIntIterate(info->root, RemoveCloneReference, &visit);
   if (visit.removed) {
      SnapshotError err = SnapshotConfigInfoCommit(info);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s: Couldn't write '%s': %s.\n", fn, Str(parentPath),
             Snapshot_Err2String(err));
      }
   } else {
      Log("SNAPSHOT: %s: Couldn't find a reference to '%s' in the snapshots of '%s'.\n", fn,
          Str(clonePath), Str(parentPath));
   }
   SnapshotConfigInfoFree(info);
   return kOk;
}

SnapshotError SnapshotDeleteVMInt(const char *cfgPath, bool keepDisks, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, uint32_t flags,
                                  const SnapshotDiskList *selection, char **parentPath)
{
   static const char fn[] = "SnapshotDeleteVMInt";
   if (parentPath != nullptr) {
      *parentPath = nullptr;
   }
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   if (cfgPath == nullptr || (keepDisks && selection != nullptr)) {
      return Err(SNAPSHOT_INVAL);
   }
   char *full = File_FullPath(cfgPath);
   if (full == nullptr) {
      Log("SNAPSHOT: %s: File_FullPath failed on %s\n", fn, cfgPath);
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_GENERIC);
   }
   std::string cfg = full;
   free(full);

   int lockError = 0;
   FileLockToken *cfgLock =
      FileLock_Lock(cfg.c_str(), false, SNAPSHOT_LOCK_WAIT_MSEC, &lockError, nullptr);
   if (cfgLock == nullptr) {
      SnapshotError err = lockError != 0 && lockError != EAGAIN
                             ? SnapshotMapErrno(lockError)
                             : SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_LOCK);
      return Failed(fn, err);
   }

   SnapshotConfigInfo *info = nullptr;
   SnapshotDiskTreeNode *tree = nullptr;
   auto fail = [&](SnapshotError err) {
      if (tree != nullptr) {
         SnapshotDiskTreeFree(tree, true);
      }
      SnapshotConfigInfoFree(info);
      SnapshotUnlockFile(cfgLock);
      return Failed(fn, err);
   };

   SnapshotError err = SnapshotConfigInfoReadEx(cfg.c_str(), klState, ring, SnapshotConfigMode(),
                                                2, false, (flags & 0x1u) != 0, &info);
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigInfoExpandVM(info);
   }
   if (!SnapshotIsSuccess(err)) {
      return fail(err);
   }
   if (info->templateVM) {
      return fail(Err(SNAPSHOT_TEMPLATE));
   }
   if (!keepDisks) {
      err = SnapshotConfigInfoExpandDisks(info, true, false);
      if (!SnapshotIsSuccess(err)) {
         return fail(err);
      }
      SnapshotDiskTreeOptions options = {false, true, true, true, nullptr};
      err = SnapshotDiskTreeGetEx(info, &options, &tree);
      if (!SnapshotIsSuccess(err)) {
         tree = nullptr;
         return fail(err);
      }
      KeepClonedDisks(info);
      PropagateKept(tree, selection);
      err = CheckDisksLockable(info, tree, selection);
      if (!SnapshotIsSuccess(err)) {
         return fail(err);
      }
   }

   /* From here on nothing fails the delete. */
   if (!keepDisks) {
      /* A take, revert, disk create or grow killed half-way left files no
       * record names; they go first, so the folder can go with the VM. */
      SnapshotRemoveStrays(info);
      SnapshotRemoveKilledCreates(Str(info->vmPath));
      RemoveKilledTemporaries(info, tree);
   }
   if (info->cloneOf != nullptr && info->cloneOf->str != nullptr) {
      std::string parent = info->cloneOf->str;
      (void)SnapshotUnclone(parent.c_str(), info->keyLocator, info->authKeys, cfg.c_str());
      if (parentPath != nullptr) {
         *parentPath = strdup(parent.c_str());
      }
   }
   SnapshotVMFiles files = {};
   files.info = info;
   SnapshotVMFilesGetSnapshots(&files);
   if (!keepDisks) {
      DeleteDisks(info, tree, selection);
   }
   SnapshotVMFilesGetNonPersistentDisks(&files);
   SnapshotVMFilesGetMisc(&files);
   SnapshotVMFilesGetAppFiles(&files);
   KeepClonedStateFiles(&files);
   SnapshotVMFilesDelete(&files);
   SnapshotVMFilesFree(&files);

   std::string vmPath = Str(info->vmPath);
   std::string tqsd = Str(info->tqsdPath);
   RemoveEmptyDirectory(fn, vmPath + "/scripts");
   if (tree != nullptr) {
      SnapshotDiskTreeFree(tree, true);
   }
   SnapshotConfigInfoFree(info);
   SnapshotUnlockFile(cfgLock);
   if (!tqsd.empty()) {
      SnapshotDeleteFileAndLocks(tqsd.c_str());
   }
   SnapshotDeleteFileAndLocks(cfg.c_str());
   if (!keepDisks) {
      RemoveEmptyDirectory(fn, vmPath);
   }
   return kOk;
}

SnapshotError Snapshot_DeleteVM(const char *cfgPath, KeyLocatorState *klState,
                                KeySafeUserRing *ring, uint32_t flags,
                                const SnapshotDiskList *disks)
{
   return SnapshotDeleteVMInt(cfgPath, false, klState, ring, flags, disks, nullptr);
}

SnapshotError Snapshot_DeleteVMEx(const char *cfgPath, bool keepDisks, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, char **parentPath)
{
   return SnapshotDeleteVMInt(cfgPath, keepDisks, klState, ring, 0, nullptr, parentPath);
}

SnapshotError Snapshot_UncloneVM(const char *cfgPath)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoReadEx(cfgPath, nullptr, nullptr, false, 1, false, false, &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   if (!info->templateVM && info->cloneOf != nullptr && info->cloneOf->str != nullptr) {
      std::string parent = info->cloneOf->str;
      err = SnapshotUnclone(parent.c_str(), info->keyLocator, info->authKeys, info->cfgPath);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

void Snapshot_FreeDiskList(SnapshotDiskList *list)
{
   if (list == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < list->count; i++) {
      free(list->disks[i]);
   }
   free(list->disks);
   free(list);
}

}  // extern "C"
