/*
 * Reverting a VM that is not running to one of its snapshots.
 *
 * The snapshot's configuration, NVRAM, extended configuration and data-set
 * store are staged in ".tmpRevert" files next to the configuration, and
 * every persistent disk of the snapshot gets a new child, before anything
 * of the present VM changes.  The rename of the staged configuration over
 * the VM's is the commit point: a failure (or a kill) before it leaves the
 * VM as it was, apart from unreferenced staged files and children, which a
 * failure removes; after it the revert goes forward.  The other staged
 * files replace theirs only after the commit, each by one rename, and the
 * files the reverted VM no longer uses are deleted after the database names
 * the snapshot as current, which is written last.
 *
 * Nothing outside the VM's directory or its working directory is deleted:
 * the configuration may name any path.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"
#include "file/fileDir.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

using snapshotint::kOk;
using snapshotint::Err;
using snapshotint::Str;

namespace {

char *Dup(const char *s)
{
   return s != nullptr ? strdup(s) : nullptr;
}

void Replace(char **field, const char *value)
{
   char *copy = Dup(value);
   free(*field);
   *field = copy;
}

/* The staged files of one revert. */
struct Staged {
   std::string cfg;
   std::string nvram;
   std::string ext;
   std::string dsd;

   /* Removes what a killed revert staged; a link or special file under a
    * staged name is refused (and stays), never followed. */
   FileIOResult RemoveAll() const
   {
      FileIOResult out = FILEIO_SUCCESS;
      for (const std::string &p : {cfg, nvram, ext, dsd, cfg + ".tqsd"}) {
         FileIOResult res = FileDir_UnlinkPathIfExists(p.c_str());
         if (out == FILEIO_SUCCESS) {
            out = res;
         }
      }
      return out;
   }
};

/* Whether path exists; an answer other than "no such file" is an error. */
bool Exists(const std::string &path, SnapshotError *err)
{
   if (access(path.c_str(), F_OK) == 0) {
      return true;
   }
   if (errno != ENOENT) {
      *err = SnapshotMapErrno(errno);
   }
   return false;
}

/* Deletes a file the configuration named, only inside the VM's
 * directories. */
void UnlinkContained(SnapshotConfigInfo *info, const char *fn, const char *path, bool memory)
{
   if (!SnapshotUnlinkContained(info, fn, path, memory)) {
      Warning("SNAPSHOT: %s: Failed to unlink '%s'.\n", fn, path);
   }
}

SnapshotError EnsureDataKeys(SnapshotConfigInfo *current, SnapshotConfigInfo *restored)
{
   static const char fn[] = "SnapshotExtractEnsureDataKeys";
   struct Ring {
      KeySafeUserRing *from;
      KeySafeUserRing **to;
      const char *message;
   } rings[] = {
      {current->allDataKeys, &restored->allDataKeys,
       "SNAPSHOT: %s: Failed to clone all data keys: %s.\n"},
      {current->databaseKeys, &restored->databaseKeys,
       "SNAPSHOT: %s: Failed to clone data key ring: %s.\n"},
   };
   for (Ring &r : rings) {
      if (*r.to != nullptr || r.from == nullptr) {
         continue;
      }
      KeySafeError kerr = KeySafeUserRing_Clone(r.from, r.to);
      if (kerr != 0) {
         *r.to = nullptr;
         Log(r.message, fn, KeySafe_Err2String(kerr));
         return Err(SNAPSHOT_CRYPTO);
      }
   }
   if (restored->dataKey == nullptr && current->dataKey != nullptr) {
      restored->dataKey = CryptoKey_Clone(current->dataKey);
      if (restored->dataKey == nullptr) {
         Log("SNAPSHOT: %s: Failed to clone data key: %s.\n", fn, "out of memory");
         return Err(SNAPSHOT_CRYPTO);
      }
   }
   if (restored->ancestorKeys == nullptr && current->ancestorKeys != nullptr) {
      KeySafeError kerr = KeySafeUserRing_Clone(current->ancestorKeys, &restored->ancestorKeys);
      if (kerr != 0) {
         restored->ancestorKeys = nullptr;
         Log("SNAPSHOT: %s: Failed to clone parent data keys: %s.\n", fn,
             KeySafe_Err2String(kerr));
         return Err(SNAPSHOT_CRYPTO);
      }
   }
   return kOk;
}

/* The restored configuration's disks take the snapshot's files, matched by
 * device name, and know whether their digests must be checked. */
void MatchDisks(SnapshotConfigInfo *current, SnapshotConfigInfo *restored, SnapshotTreeNode *node)
{
   SnapshotTreeNode *rs = restored->currentState;
   SnapshotTreeNode *cs = current->currentState;
   int32_t currentCount = cs != nullptr ? cs->numDisks : 0;
   for (int32_t j = 0; rs != nullptr && j < rs->numDisks; j++) {
      SnapshotDiskInfo *r = &rs->disks[j];
      for (int32_t k = 0; k < node->numDisks; k++) {
         SnapshotDiskInfo *n = &node->disks[k];
         if (r->node == nullptr || n->node == nullptr || strcasecmp(r->node, n->node) != 0) {
            continue;
         }
         Replace(&r->fileName, n->fileName);
         r->checkConsistency =
            r->digest != n->digest || (k < currentCount && r->digest != cs->disks[k].digest);
      }
      if (j >= currentCount) {
         r->checkConsistency = r->digest;
      }
   }
}

/* The children a branch gave the restored disks (for their removal when
 * the revert fails before its commit). */
/* A running point the present VM uses (a native revert turned it back in
 * place): it is no child of the revert's, and is never removed. */
bool InUse(SnapshotConfigInfo *present, const char *file)
{
   SnapshotTreeNode *cs = present != nullptr ? present->currentState : nullptr;
   for (int32_t i = 0; cs != nullptr && i < cs->numDisks; i++) {
      if (cs->disks[i].fileName != nullptr && strcmp(cs->disks[i].fileName, file) == 0) {
         return true;
      }
   }
   return false;
}

std::vector<std::string> NewChildren(SnapshotConfigInfo *present, SnapshotConfigInfo *restored,
                                     const std::vector<std::string> &before)
{
   std::vector<std::string> out;
   SnapshotTreeNode *rs = restored->currentState;
   for (int32_t j = 0; rs != nullptr && j < rs->numDisks && (size_t)j < before.size(); j++) {
      const char *now = rs->disks[j].fileName;
      if (rs->disks[j].mode == 0 && now != nullptr && before[(size_t)j] != now &&
          !InUse(present, now)) {
         out.push_back(now);
      }
   }
   return out;
}

struct ExtractResult {
   int32_t type = 0;
   std::vector<std::string> children;
};

SnapshotError Extract(SnapshotConfigInfo *c, int32_t uid, uint32_t options, const Staged &staged,
                      SnapshotProgressFn progress, void *progressData, ExtractResult *out)
{
   static const char fn[] = "SnapshotExtract";
   SnapshotError err = kOk;
   std::string directory = Str(c->vmPath);
   if (access(directory.c_str(), W_OK) != 0) {
      int error = errno;
      Log("SNAPSHOT: %s: can't write to directory '%s': %s\n", fn, directory.c_str(),
          strerror(error));
      err = SnapshotMapErrno(error);
   }
   for (const std::string *p : {&staged.cfg, &staged.nvram, &staged.ext, &staged.dsd}) {
      if (!SnapshotIsSuccess(err)) {
         break;
      }
      if (access(p->c_str(), F_OK) == 0 && access(p->c_str(), W_OK) != 0) {
         int error = errno;
         Log("SNAPSHOT: %s: can't write to file '%s': %s\n", fn, p->c_str(), strerror(error));
         err = SnapshotMapErrno(error);
      }
   }
   if (SnapshotIsSuccess(err)) {
      /* What a killed revert staged must not be taken for this one's. */
      FileIOResult res = staged.RemoveAll();
      if (res != FILEIO_SUCCESS) {
         Log("SNAPSHOT: %s: can't clear the staged files: %s\n", fn, FileIO_ErrorEnglish(res));
         err = SnapshotMakeError(SNAPSHOT_FILEIO, res);
      }
   }
   SnapshotTreeNode *node = nullptr;
   char *statePath = nullptr;
   if (SnapshotIsSuccess(err)) {
      node = SnapshotTreeFindUID(c->root, uid);
      if (node == nullptr || node == c->root || node->type > 2) {
         Log("SNAPSHOT: %s: Failed to find snapshot with UID %d.\n", fn, uid);
         err = Err(SNAPSHOT_UNKNOWNUID);
      } else if (!SnapshotFindFile(c, node->fileName, &statePath)) {
         Log("SNAPSHOT: %s: Failed to find snapshot file, '%s'.\n", fn, Str(node->fileName));
         err = Err(SNAPSHOT_NOTFOUND);
      }
   }
   SnapshotConfigData *data = nullptr;
   if (SnapshotIsSuccess(err)) {
      data = static_cast<SnapshotConfigData *>(calloc(1, sizeof *data));
      data->extLength = -1;
      data->nvramLength = -1;
      data->dataSetsLength = -1;
      c->revertDataSetsPath = staged.dsd.c_str();
      err = SnapshotDumperData(c, statePath, nullptr, data, false, false, false);
      c->revertDataSetsPath = nullptr;
      if (SnapshotIsSuccess(err) && data->cfg == nullptr) {
         err = Err(SNAPSHOT_DUMPER);
      }
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotSetFileData(c, staged.nvram.c_str(), false, data->nvram, data->nvramLength,
                                nullptr);
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotSetFileData(c, staged.ext.c_str(), true, data->ext, data->extLength, nullptr);
   }
   if (SnapshotIsSuccess(err)) {
      /* Staged: the install's durable move syncs it, once. */
      err = SnapshotStageDictData(c, staged.cfg.c_str(), data->cfg, (int64_t)data->cfgLength);
   }
   if (SnapshotIsSuccess(err)) {
      /* The new configuration keeps the access of the one it replaces. */
      struct stat st;
      if (stat(c->cfgPath, &st) != 0 ||
          FileDir_ChmodPath(staged.cfg.c_str(), (int)(st.st_mode & 07777)) != FILEIO_SUCCESS) {
         Log("SNAPSHOT: %s: Failed to set the mode for the new config file: %d\n", fn, errno);
      }
   }
   SnapshotConfigInfo *r = nullptr;
   std::string restoredDb;
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigInfoRead(staged.cfg.c_str(), c->keyLocator, c->authKeys, false, 2, &r);
      if (r != nullptr) {
         restoredDb = Str(r->tqsdPath);
      } else {
         /* The read may have made its database before failing. */
         restoredDb = staged.cfg + ".tqsd";
      }
   }
   if (SnapshotIsSuccess(err)) {
      err = EnsureDataKeys(c, r);
   }
   if (SnapshotIsSuccess(err)) {
      Replace(&r->displayName, c->displayName);
      Replace(&r->fileSearchPath, c->fileSearchPath);
      Replace(&r->workingDir, c->workingDir);
      Replace(&r->nvram, c->nvram);
      Replace(&r->extendedConfigFile, c->extendedConfigFile);
      free(r->nvramPath);
      r->nvramPath = nullptr;
      free(r->extendedConfigPath);
      r->extendedConfigPath = nullptr;
      Replace(&r->hostLog, c->hostLog);
      r->hostLogChanged = true;
      r->templateVM = c->templateVM;
      r->redoNotWithParent = c->redoNotWithParent;
      MatchDisks(c, r, node);
      /* The snapshot's disks were expanded in full when c was read, and
       * the database lock c holds has kept them since. */
      err = SnapshotConfigInfoExpandKnown(r, node);
   }
   std::vector<std::string> before;
   if (SnapshotIsSuccess(err)) {
      free(r->vmState);
      r->vmState = nullptr;
      r->vmStateReadOnly = false;
      if (node->type != 0) {
         r->vmState = strdup(statePath);
         r->vmStateReadOnly = true;
      }
      uint32_t flags = SNAPSHOT_BRANCH_REVERT;
      if (options & SNAPSHOT_REVERT_NATIVE_REQUIRED) {
         flags |= SNAPSHOT_BRANCH_NATIVE_REQ;
      }
      if (options & SNAPSHOT_REVERT_NATIVE_PREFERRED) {
         flags |= SNAPSHOT_BRANCH_NATIVE_PREF;
      }
      SnapshotTreeNode *rs = r->currentState;
      for (int32_t j = 0; rs != nullptr && j < rs->numDisks; j++) {
         before.push_back(Str(rs->disks[j].fileName));
      }
      SnapshotBranchProgress record = {progress, progressData, rs != nullptr ? rs->numDisks : 0,
                                       0};
      r->branchDestination = c;
      err = SnapshotBranch(r, nullptr, flags, nullptr, progress != nullptr ? &record : nullptr, 0,
                           nullptr);
      r->branchDestination = nullptr;
   }
   if (SnapshotIsSuccess(err)) {
      out->children = NewChildren(c, r, before);
      /* The settings kept from the present VM join the restored info in
       * its dictionaries, so that the staged configuration is written
       * once more; the install's durable move syncs it. */
      err = SnapshotConfigInfoWriteToDict(r, &r->config, &r->database);
      if (SnapshotIsSuccess(err)) {
         r->hostLogChanged = false;
         SnapshotConfigCopySettingsToDict(c, r);
         err = SnapshotConfigWriteStaged(r);
      }
      if (!SnapshotIsSuccess(err)) {
         for (const std::string &child : out->children) {
            (void)DiskLib_Unlink(child.c_str(), r->allDataKeys);
         }
         out->children.clear();
      }
   }
   if (SnapshotIsSuccess(err)) {
      out->type = node->type;
   }
   SnapshotConfigInfoFree(r);
   if (!restoredDb.empty()) {
      (void)FileDir_UnlinkPathIfExists(restoredDb.c_str());
   }
   SnapshotConfigDataFree(data);
   free(statePath);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
   }
   return err;
}

/* A staged file replaces its target by one rename (a copy across file
 * systems), durable before the revert reports success: a power loss must not
 * bring back the state from before it. */
SnapshotError Install(const std::string &from, const char *to)
{
   if (!File_MoveDurable(from.c_str(), to)) {
      Log("SNAPSHOT: %s: Failed to rename '%s' to '%s'.\n", "Snapshot_Revert", from.c_str(), to);
      return Err(SNAPSHOT_NOPERM);
   }
   return kOk;
}

/* The disk files of the abandoned current state that nothing else needs.
 * They are chosen before the commit point, so that a disk tree that cannot
 * be built (a database naming one disk for two owners, say) refuses the
 * revert while the VM is still as it was; they are deleted after it. */
struct DeletePlan {
   SnapshotStringList *list = nullptr;
   SnapshotDiskTreeNode *tree = nullptr;

   SnapshotError Choose(SnapshotConfigInfo *c)
   {
      return SnapshotGenerateDeleteDisks(c, c->currentState, &tree, &list);
   }
   void Free()
   {
      SnapshotStrListFree(list);
      list = nullptr;
      if (tree != nullptr) {
         SnapshotDiskTreeFree(tree, true);
         tree = nullptr;
      }
      SnapshotDiskTreeCacheInvalidate();
   }
};

SnapshotError DeleteDisks(SnapshotConfigInfo *c, DeletePlan *plan)
{
   static const char fn[] = "SnapshotDeleteDisks";
   SnapshotError err = kOk;
   /* The list is newest first: leaves before their parents. */
   for (SnapshotStringList *l = plan->list; SnapshotIsSuccess(err) && l != nullptr;
        l = l->next) {
      if (!SnapshotPathIsContained(c, l->str)) {
         Log("SNAPSHOT: %s: Not deleting disk '%s' because it's outside vmPath or workingDir.\n",
             fn, l->str);
         continue;
      }
      Log("SNAPSHOT: %s '%s'.\n", fn, l->str);
      DiskLibError derr = DiskLib_Unlink(l->str, c->databaseKeys);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s failed to unlink %s, %s: %u\n", fn, l->str, DiskLib_Err2String(derr),
             derr);
         err = SnapshotMakeDiskLibError(derr);
      }
   }
   plan->Free();
   return err;
}

/* The VM's own suspend state and stores, which the reverted VM does not
 * use; failures are only logged. */
void DeleteOwnState(SnapshotConfigInfo *c)
{
   static const char fn[] = "Snapshot_Revert";
   if (c->vmStateReadOnly) {
      return;
   }
   if (c->vmState != nullptr) {
      UnlinkContained(c, fn, c->vmState, false);
      char *mem = SnapshotMainMemFileName(c->vmState);
      UnlinkContained(c, fn, mem, true);
      free(mem);
   }
   if (c->namespaceStore != nullptr) {
      UnlinkContained(c, fn, c->namespaceStorePath, false);
      UnlinkContained(c, fn, c->namespaceStoreJournal, false);
   }
   UnlinkContained(c, fn, c->diskStoreJournal, false);
   UnlinkContained(c, fn, c->vmStorePath, false);
   UnlinkContained(c, fn, c->vmStoreJournal, false);
}

}  // namespace

extern "C" {

SnapshotError SnapshotEraseNvdimms(SnapshotConfigInfo *info)
{
   static const char fn[] = "SnapshotEraseNvdimms";
   SnapshotTreeNode *cs = info->currentState;
   for (int32_t k = 0; cs != nullptr && k < cs->numDisks; k++) {
      SnapshotDiskInfo *disk = &cs->disks[k];
      if (disk->node == nullptr || strncmp(disk->node, "nvdimm", 6) != 0 ||
          disk->fileName == nullptr) {
         continue;
      }
      Log("SNAPSHOT: %s: Erasing nvdimm (by recreating it), device %s, pathname %s\n", fn,
          disk->node, disk->fileName);
      if (disk->nvdimmSize <= 0) {
         Log("SNAPSHOT: %s: Invalid size for %s: %u MB", fn, disk->node,
             (unsigned)disk->nvdimmSize);
         return Err(SNAPSHOT_INVAL);
      }
      if (!SnapshotPathIsContained(info, disk->fileName)) {
         Log("SNAPSHOT: %s: Not deleting disk '%s' because it's outside vmPath or workingDir.\n",
             fn, disk->fileName);
         continue;
      }
      DiskLibError derr = DiskLib_Unlink(disk->fileName, nullptr);
      if (DISKLIB_FAILED(derr) && DISKLIB_ERROR_CODE(derr) != DISKLIBERR_FILENOTFOUND) {
         Log("SNAPSHOT: %s: Failed to unlink nvdimm: pathName='%s', errMsg='%s', errCode=%u.\n",
             fn, disk->fileName, DiskLib_Err2String(derr), derr);
         return SnapshotMakeDiskLibError(derr);
      }
      /* Without persistent-memory objects the backing is a flat file of
       * the size. */
      DiskLibCreateParam param;
      memset(&param, 0, sizeof param);
      param.adapterType = 1;
      param.createType = DISKLIB_CREATETYPE_MONOLITHIC_FLAT;
      param.fileName = strdup(disk->fileName);
      param.u.monoFlat.capacity = (uint64_t)disk->nvdimmSize * 2048u;
      param.u.monoFlat.allocateType = 1;
      derr = DiskLib_Create(&param, nullptr, nullptr);
      DiskLib_FreeCreateParam(&param);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s: Failed to (re)create nvdimm: pathName='%s', errMsg='%s', "
             "errCode=%u.\n",
             fn, disk->fileName, DiskLib_Err2String(derr), derr);
         return SnapshotMakeDiskLibError(derr);
      }
   }
   return kOk;
}

SnapshotError Snapshot_Revert(const char *cfgPath, KeyLocatorState *klState,
                              KeySafeUserRing *ring, int32_t uid, uint32_t options,
                              SnapshotProgressFn progress, void *progressData, int32_t *type,
                              MsgList **messages)
{
   static const char fn[] = "Snapshot_Revert";
   (void)messages;
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   Log("SNAPSHOT: %s: '%s' : %d\n", fn, Str(cfgPath), uid);
   if (uid == 0 || type == nullptr || cfgPath == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   if ((options & SNAPSHOT_REVERT_NATIVE_REQUIRED) &&
       (options & SNAPSHOT_REVERT_NATIVE_PREFERRED)) {
      Log("SNAPSHOT: %s: Invalid snapshot branch flags, %u.\n", fn, options);
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *c = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, klState, ring, false, false, 2, false, &c);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   SnapshotRemoveStrays(c);
   std::string stem = std::string(Str(c->vmPath)) + "/" + Str(c->vmName) + ".tmpRevert";
   Staged staged = {stem, stem + ".nvram", stem + ".tqxf", stem + ".dsd"};
   ExtractResult extracted;
   err = Extract(c, uid, options, staged, progress, progressData, &extracted);

   /* The commit point: the VM's configuration becomes the snapshot's. */
   DeletePlan plan;
   if (SnapshotIsSuccess(err)) {
      err = plan.Choose(c);
      if (SnapshotIsSuccess(err)) {
         err = Install(staged.cfg, c->cfgPath);
      }
      if (!SnapshotIsSuccess(err)) {
         for (const std::string &child : extracted.children) {
            Log("SNAPSHOT: %s: Unlinking '%s'.\n", fn, child.c_str());
            (void)DiskLib_Unlink(child.c_str(), c->allDataKeys);
         }
      }
   }
   if (!SnapshotIsSuccess(err)) {
      plan.Free();
      staged.RemoveAll();
      SnapshotConfigInfoFree(c);
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
      return err;
   }

   /* From here the revert goes forward; the first error is reported. */
   std::vector<std::string> obsolete;
   auto note = [&err](SnapshotError e) {
      if (SnapshotIsSuccess(err) && !SnapshotIsSuccess(e)) {
         err = e;
      }
   };
   SnapshotError probe = kOk;
   if (Exists(staged.nvram, &probe)) {
      if (c->nvramPath != nullptr) {
         note(Install(staged.nvram, c->nvramPath));
      }
   } else if (SnapshotIsSuccess(probe) && c->nvramPath != nullptr) {
      obsolete.push_back(c->nvramPath);
   }
   note(probe);
   probe = kOk;
   if (Exists(staged.ext, &probe)) {
      if (c->extendedConfigPath != nullptr) {
         note(Install(staged.ext, c->extendedConfigPath));
      }
   } else if (SnapshotIsSuccess(probe) && c->extendedConfigPath != nullptr) {
      obsolete.push_back(c->extendedConfigPath);
   }
   note(probe);
   probe = kOk;
   if (Exists(staged.dsd, &probe)) {
      std::string store;
      if (c->diskStorePath != nullptr) {
         store = c->diskStorePath;
      } else {
         store = std::string(Str(c->vmPath)) + "/" + Str(c->vmName) + ".dsd";
         Log("SNAPSHOT: %s: Datasets store file does not exist in current cfg, generate one: "
             "'%s'.\n",
             fn, store.c_str());
      }
      note(Install(staged.dsd, store.c_str()));
   } else if (SnapshotIsSuccess(probe) && c->diskStorePath != nullptr) {
      Log("SNAPSHOT: %s: Datasets store does not exist in snapshot, unlink the existing store "
          "file: '%s'.\n",
          fn, c->diskStorePath);
      obsolete.push_back(c->diskStorePath);
   }
   note(probe);
   if (c->nvdimmMode == 2) {
      note(SnapshotEraseNvdimms(c));
   }
   note(DeleteDisks(c, &plan));
   DeleteOwnState(c);

   /* Last, the database names the snapshot as current; the files only the
    * old configuration used go after it. */
   SnapshotConfigInfoFree(c);
   c = nullptr;
   SnapshotConfigInfo *reread = nullptr;
   /* The disks were checked before the commit and the children made since:
    * after the commit point only their names matter, and a missing extent
    * must not keep the revert from being recorded. */
   SnapshotError readErr =
      SnapshotConfigInfoGetEx(cfgPath, klState, ring, false, true, 2, false, &reread);
   if (SnapshotIsSuccess(readErr)) {
      SnapshotTreeNode *node = SnapshotTreeFindUID(reread->root, uid);
      if (node != nullptr) {
         reread->current = node;
      }
      SnapshotError written = SnapshotConfigInfoCommit(reread);
      note(written);
      for (const std::string &path : obsolete) {
         if (SnapshotIsSuccess(written)) {
            UnlinkContained(reread, fn, path.c_str(), false);
         }
      }
   }
   SnapshotConfigInfoFree(reread);
   staged.RemoveAll();
   if (!SnapshotIsSuccess(readErr)) {
      return readErr;
   }
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
      return err;
   }
   *type = extracted.type;
   return kOk;
}

}  // extern "C"
