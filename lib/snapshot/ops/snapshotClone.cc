/*
 * Cloning a VM that is not running, from its running state (uid 0) or from
 * one of its snapshots, into a new configuration path.
 *
 * A full clone copies every disk into a new file next to the new
 * configuration; a linked clone gives every disk a child there, keeping the
 * source's snapshot disks as parents, and records the relation in both
 * databases.  The new VM's files (configuration, NVRAM, database, disks or
 * children) are removed again when the clone fails at any point, and the
 * source's database is written only once the clone itself is complete, so
 * a failure leaves the source as it was.
 *
 * A clone, in steps: a stale temporary of the source's database is removed
 * (a recorded linked clone); the new VM's names are made and its staging
 * folder cleared; the targets are checked (a writable folder, names free
 * or replaced, room for a full clone's disks); the configuration and NVRAM
 * are staged and read back, then shaped as the new VM's (names, logo, clone
 * record, saved state), its settings copied and its identities forgotten;
 * the disks are branched (linked) or copied (full) and the new database
 * committed; the clone is placed and the source's snapshot records it.  A
 * failure from the staging on removes the clone; a success settles the
 * staging folder unless the caller holds it.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/maint/diskLibMaint.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "dictionary/dictionary.h"

using snapshotint::kOk;
using snapshotint::Err;
using snapshotint::Has;
using snapshotint::Str;

namespace {

const uint32_t kOpenForCopy = DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK;

void Replace(char **field, const char *value)
{
   char *copy = value != nullptr ? strdup(value) : nullptr;
   free(*field);
   *field = copy;
}

SnapshotError Fail(const char *fn, SnapshotError err)
{
   Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
   return err;
}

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

std::string BaseName(const char *path)
{
   const char *slash = strrchr(Str(path), '/');
   return slash != nullptr ? slash + 1 : Str(path);
}

/* The disk copies' progress: every disk counts 512 units. */
struct CloneProgress {
   SnapshotProgressFn fn;
   void *data;
   int32_t count;
   int32_t index;
};

bool ReportDisk(void *state, uint64_t pos, uint64_t max)
{
   CloneProgress *p = static_cast<CloneProgress *>(state);
   if (p->fn == nullptr) {
      return true;
   }
   uint64_t within = max != 0 ? pos * 512u / max : 0;
   return p->fn(p->data, (uint64_t)p->index * 512u + within, (uint64_t)p->count * 512u);
}

/* The clone method for a disk: its own type, or its own create parameters
 * for the kinds that are cloned as they are. */
DiskLibError CloneDiskParam(DiskHandle disk, const char *name, DiskLibCreateParam *param)
{
   static const char fn[] = "SnapshotCloneDiskParam";
   DiskLibInfo *info = nullptr;
   DiskLibError derr = DiskLib_GetInfo(disk, &info);
   if (DISKLIB_FAILED(derr)) {
      return derr;
   }
   uint32_t kind = DISKLIB_CLONE_KIND_SAME_TYPE;
   switch (info->createType) {
   case DISKLIB_CREATETYPE_LEGACY_PLAIN:
   case DISKLIB_CREATETYPE_LEGACY_SAFERAW:
   case DISKLIB_CREATETYPE_DUNFS_LEGACY_SPARSE:
   case DISKLIB_CREATETYPE_VPC_FLAT:
   case DISKLIB_CREATETYPE_VPC_SPARSE:
   case DISKLIB_CREATETYPE_PARALLELS:
      Log("SNAPSHOT: %s: forcing optimized clone method for \"%s\"\n", fn, name);
      kind = DISKLIB_CLONE_KIND_OPTIMIZED;
      break;
   default:
      break;
   }
   DiskLib_FreeInfo(info);
   return DiskLib_CloneCreateParam(disk, kind, name, 0, 0, 0, nullptr, param);
}

/* A clean-up: a disk already gone is what it wants, and what it runs into
 * is never the cause of the failure it follows. */
void UnlinkDisk(const char *fn, const std::string &path)
{
   Log("SNAPSHOT: %s: Unlinking '%s'.\n", fn, path.c_str());
   DiskLibSavedCause *cause = DiskLib_SaveFailedCause();
   DiskLibError derr = DiskLib_Unlink(path.c_str(), nullptr);
   DiskLib_RestoreFailedCause(cause);
   if (DISKLIB_FAILED(derr) && DISKLIB_ERROR_CODE(derr) != DISKLIBERR_FILENOTFOUND) {
      Log("SNAPSHOT: %s: Failed to unlink '%s': %s (%u).\n", fn, path.c_str(),
          DiskLib_Err2String(derr), derr);
   }
}

/* The clone's descriptor sealed under the new VM's data keys. */
DiskLibError SealCloneDescriptor(const char *fn, SnapshotConfigInfo *n, const std::string &target)
{
   DiskHandle h = nullptr;
   DiskLibError derr = DiskLib_Open(target.c_str(), DISKLIB_OPEN_LOCK, n->allDataKeys, &h);
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: %s: Failed to open clone disk for descriptor encryption '%s' : %s (%u)\n",
          fn, target.c_str(), DiskLib_Err2String(derr), derr);
      return derr;
   }
   derr = DiskLib_ReencryptDescriptor(h, n->databaseKeys);
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: %s: Failed to encrypt descriptor on clone disk '%s' : %s (%u)\n", fn,
          target.c_str(), DiskLib_Err2String(derr), derr);
   }
   DiskLibError cerr = DiskLib_Close(h);
   if (DISKLIB_SUCCEEDED(derr) && DISKLIB_FAILED(cerr)) {
      Log("SNAPSHOT: %s: Failed to close '%s': %s (%u).\n", fn, target.c_str(),
          DiskLib_Err2String(cerr), cerr);
      derr = cerr;
   }
   return derr;
}

/*
 * The NVRAM file read under the source's data keys and written again,
 * through a temporary beside it, under the clone's.  A missing file is
 * left missing.
 */
SnapshotError RekeyFile(SnapshotConfigInfo *c, SnapshotConfigInfo *n, const std::string &path)
{
   static const char fn[] = "SnapshotRekeyFile";
   if (!File_Exists(path.c_str())) {
      return kOk;
   }
   std::string dir = path.substr(0, path.rfind('/'));
   char *temp = nullptr;
   int fd = File_MakeTempInDir(dir.c_str(), (BaseName(path.c_str()) + ".rekey").c_str(), &temp);
   if (fd < 0 || temp == nullptr) {
      Log("SNAPSHOT: %s: unable to create a temporary file.\n", fn);
      free(temp);
      return SnapshotMakeFileIOError(FILEIO_GENERIC);
   }
   close(fd);
   std::string tempPath = temp;
   free(temp);
   void *data = nullptr;
   int64_t size = -1;
   SnapshotError err = SnapshotGetFileData(path.c_str(), c->databaseKeys, false, 0, &data, &size);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: failed to open %s: %s.\n", fn, path.c_str(), Snapshot_Err2String(err));
   } else {
      err = SnapshotSetFileData(n, tempPath.c_str(), false, data, size, nullptr);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s: failed to copy into %s: %s.\n", fn, tempPath.c_str(),
             Snapshot_Err2String(err));
      }
   }
   if (data != nullptr) {
      explicit_bzero(data, size > 0 ? (size_t)size : 0);
      free(data);
   }
   if (SnapshotIsSuccess(err) && File_Rename(tempPath.c_str(), path.c_str()) != 0) {
      Log("SNAPSHOT: %s: failed to move %s into %s.\n", fn, tempPath.c_str(), path.c_str());
      err = SnapshotMakeFileIOError(FILEIO_GENERIC);
   }
   if (!SnapshotIsSuccess(err)) {
      (void)FileDir_UnlinkPathIfExists(tempPath.c_str());
      Log("SNAPSHOT:%s failed to rekey %s: %s.\n", fn, path.c_str(), Snapshot_Err2String(err));
   }
   return err;
}

/* Copies every current disk of the new VM (still naming the source's
 * files) into a new file in the new VM's directory.  A failure removes the
 * copies made, newest first. */
SnapshotError CloneDisks(SnapshotConfigInfo *n, const std::string &directory,
                         const std::string &stage, SnapshotProgressFn progress,
                         void *progressData, std::vector<std::string> *made)
{
   static const char fn[] = "SnapshotCloneDisks";
   SnapshotTreeNode *cs = n->currentState;
   int32_t count = cs != nullptr ? cs->numDisks : 0;
   Log("SNAPSHOT: %s: cloning %s:%s (%d)\n", fn, Str(n->cfgPath), Str(n->tqsdPath), count);
   CloneProgress record = {progress, progressData, count, 0};
   SnapshotError err = kOk;
   for (int32_t i = 0; i < count && SnapshotIsSuccess(err); i++) {
      SnapshotDiskInfo *disk = &cs->disks[i];
      if (disk->fileName == nullptr) {
         continue;
      }
      record.index = i;
      DiskHandle handle = nullptr;
      DiskLibInfo *diskInfo = nullptr;
      DiskLibError derr =
         DiskLib_OpenWithInfo(disk->fileName, kOpenForCopy, n->allDataKeys, &handle, &diskInfo);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s: Failed to open and get info for disk '%s': %s (%u).\n", fn,
             disk->fileName, DiskLib_Err2String(derr), derr);
         err = SnapshotMakeDiskLibError(derr);
         break;
      }
      bool encrypted = diskInfo->isEncrypted;
      DiskLib_FreeInfo(diskInfo);
      DiskLibCryptoParam crypto = {};
      if (encrypted) {
         /* The copy is sealed under the clone's own data key alone: it
          * holds every sector of the chain, so it needs no other. */
         KeySafeError kerr =
            n->databaseKeys != nullptr
               ? KeySafeUserRing_GetAppropriateCipher(n->databaseKeys, &crypto.cipher)
               : KEYSAFE_ERROR_SUCCESS;
         if (n->databaseKeys == nullptr || kerr != KEYSAFE_ERROR_SUCCESS) {
            Log("SNAPSHOT: %s: Failed to determine cipher type for '%s': %s.\n", fn,
                disk->fileName, KeySafe_Err2String(kerr));
            DiskLib_Close(handle);
            err = SnapshotMakeDiskLibError(DiskLib_MakeError(DISKLIBERR_NOKEY, 0));
            break;
         }
         crypto.encrypt = true;
         crypto.keyRing = n->databaseKeys;
      }
      /* The name is free in the place, where the copy goes in the end. */
      char *name = SnapshotNewDiskName(disk->fileName, directory.c_str(), n->fileSearchPath,
                                       directory.c_str(), false, true, false, 0);
      if (name == nullptr) {
         Log("SNAPSHOT: %s: Failed to generate clone disk's name.\n", fn);
         DiskLib_Close(handle);
         err = SnapshotMakeFileIOError(FILEIO_GENERIC);
         break;
      }
      /* Named for the place, made in the staging folder. */
      std::string target = stage + "/" + BaseName(name);
      free(name);
      DiskLibCreateParam param;
      memset(&param, 0, sizeof param);
      derr = CloneDiskParam(handle, target.c_str(), &param);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s: Failed to get createParam for '%s': %s (%u).", fn, target.c_str(),
             DiskLib_Err2String(derr), derr);
         DiskLib_Close(handle);
         err = SnapshotMakeDiskLibError(derr);
         break;
      }
      Log("SNAPSHOT: %s: Cloning: '%s' -> '%s'\n", fn, disk->fileName, target.c_str());
      if (encrypted) {
         param.cryptoParams = &crypto;
      }
      /* The copy's mode bits follow the new configuration file's. */
      free(param.permHintFile);
      param.permHintFile = n->cfgPath != nullptr ? strdup(n->cfgPath) : nullptr;
      derr = DiskLib_Clone(handle, &param, ReportDisk, &record);
      param.cryptoParams = nullptr;
      DiskLib_FreeCreateParam(&param);
      DiskLib_Close(handle);
      if (DISKLIB_SUCCEEDED(derr) && encrypted) {
         derr = SealCloneDescriptor(fn, n, target);
      }
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s failed: %s.\n", fn, DiskLib_Err2String(derr));
         UnlinkDisk(fn, target);
         err = DISKLIB_ERROR_CODE(derr) == DISKLIBERR_CANCELLED
                  ? Err(SNAPSHOT_CANCELLED)
                  : SnapshotMakeDiskLibError(derr);
         break;
      }
      made->push_back(target);
      Replace(&disk->fileName, target.c_str());
      SnapshotDiskTreeCacheInvalidate();
   }
   if (!SnapshotIsSuccess(err)) {
      for (auto it = made->rbegin(); it != made->rend(); ++it) {
         UnlinkDisk(fn, *it);
      }
      made->clear();
      return Fail(fn, err);
   }
   Replace(&n->fileSearchPath, ".");
   return kOk;
}

/* The source's search path as seen from the new VM's directory: "." first,
 * then every source entry made absolute. */
std::string CloneSearchPath(const SnapshotConfigInfo *c)
{
   std::string out = ".";
   std::string path = Str(c->fileSearchPath);
   size_t start = 0;
   while (start <= path.size()) {
      size_t end = path.find(';', start);
      if (end == std::string::npos) {
         end = path.size();
      }
      std::string entry = path.substr(start, end - start);
      start = end + 1;
      if (entry.empty()) {
         continue;
      }
      if (entry[0] == '/') {
         out += ";" + entry;
      } else if (entry == ".") {
         out += ";" + std::string(Str(c->vmPath));
      } else {
         out += ";" + std::string(Str(c->vmPath)) + "/" + entry;
      }
   }
   return out;
}

/* The new VM's current disks take the snapshot's files, matched by device
 * name. */
void MatchDisks(SnapshotConfigInfo *n, const SnapshotTreeNode *node)
{
   SnapshotTreeNode *cs = n->currentState;
   for (int32_t j = 0; cs != nullptr && j < cs->numDisks; j++) {
      SnapshotDiskInfo *d = &cs->disks[j];
      for (int32_t k = 0; k < node->numDisks; k++) {
         const SnapshotDiskInfo *s = &node->disks[k];
         if (d->node != nullptr && s->node != nullptr && strcasecmp(d->node, s->node) == 0) {
            Replace(&d->fileName, s->fileName);
         }
      }
   }
}

/* The new VM's configuration and NVRAM from the running state or from the
 * snapshot's state file. */
SnapshotError WriteNewConfig(SnapshotConfigInfo *c, int32_t uid, const std::string &newCfg,
                             const std::string &newNvram, SnapshotTreeNode **nodeOut)
{
   static const char fn[] = "SnapshotClone";
   *nodeOut = nullptr;
   if (uid == 0) {
      if (FileDir_CopyFilePath(c->cfgPath, newCfg.c_str(), false) != FILEIO_SUCCESS) {
         Log("SNAPSHOT: %s: couldn't copy '%s' to '%s'.\n", fn, c->cfgPath, newCfg.c_str());
         return Err(SNAPSHOT_NOPERM);
      }
      if (c->nvramPath != nullptr && File_Exists(c->nvramPath) &&
          FileDir_CopyFilePath(c->nvramPath, newNvram.c_str(), false) != FILEIO_SUCCESS) {
         Log("SNAPSHOT: %s: couldn't copy '%s' to '%s'.\n", fn, c->nvramPath, newNvram.c_str());
         return Err(SNAPSHOT_NOPERM);
      }
      return kOk;
   }
   SnapshotTreeNode *node = SnapshotTreeFindUID(c->root, uid);
   if (node == nullptr || node == c->root || node->type > 2) {
      Log("SNAPSHOT: %s: Couldn't find snapshot with UID %d.\n", fn, uid);
      return Err(SNAPSHOT_UNKNOWNUID);
   }
   char *statePath = nullptr;
   if (!SnapshotFindFile(c, node->fileName, &statePath)) {
      Log("SNAPSHOT: %s: Couldn't find snapshot file '%s'.\n", fn, Str(node->fileName));
      free(statePath);
      return Err(SNAPSHOT_NOTFOUND);
   }
   SnapshotConfigData *data = static_cast<SnapshotConfigData *>(calloc(1, sizeof *data));
   data->extLength = -1;
   data->nvramLength = -1;
   data->dataSetsLength = -1;
   SnapshotError err = SnapshotDumperData(c, statePath, nullptr, data, false, false, false);
   free(statePath);
   if (SnapshotIsSuccess(err) && data->cfg == nullptr) {
      err = Err(SNAPSHOT_DUMPER);
   }
   if (SnapshotIsSuccess(err) && data->nvramLength >= 0) {
      err = SnapshotSetFileData(c, newNvram.c_str(), false, data->nvram, data->nvramLength,
                                nullptr);
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotSetDictData(c, newCfg.c_str(), data->cfg, (int64_t)data->cfgLength);
   }
   SnapshotConfigDataFree(data);
   if (SnapshotIsSuccess(err)) {
      *nodeOut = node;
   }
   return err;
}

/* One clone: the request, the names it makes and what it has made so far. */
struct Clone {
   static constexpr const char *fn = "SnapshotClone";

   SnapshotConfigInfo *c = nullptr;
   int32_t uid = 0;
   bool linked = false;
   uint32_t flags = 0;
   const char *displayName = nullptr;
   SnapshotProgressFn progress = nullptr;
   void *progressData = nullptr;

   std::string newCfg;
   std::string directory;
   std::string base;
   std::string newNvram;
   std::string newDb;
   std::string cfgName;
   std::string stage;
   std::string stagedCfg;
   std::string stagedNvram;
   std::string stagedDb;
   std::string newLogo;
   std::vector<std::string> replaced;

   std::vector<std::string> disksMade;
   bool logoMade = false;
   SnapshotConfigInfo *n = nullptr;
   SnapshotTreeNode *node = nullptr;
};

/* The source's database is held locked for the clone list: a database's
 * temporary beside it is what a writer killed before its rename left. */
void RemoveStaleDatabaseTemp(const Clone &k)
{
   char *temp = FileIO_AtomicTempPath(k.c->tqsdPath);
   struct stat st;
   if (temp != nullptr && lstat(temp, &st) == 0 && S_ISREG(st.st_mode) &&
       FileDir_UnlinkPathIfExists(temp) == FILEIO_SUCCESS) {
      Log("SNAPSHOT: %s: removed '%s', left by a write that did not finish.\n", Clone::fn, temp);
   }
   free(temp);
}

/* The new VM's names, and its staging folder cleared of an earlier try.  A
 * clone, full or linked, is made in a staging folder and linked into place,
 * its configuration last. */
SnapshotError NameClone(Clone *k, const char *newConfigPath)
{
   char *full = File_FullPath(newConfigPath);
   if (full == nullptr) {
      Log("SNAPSHOT: %s: Unable to get full path name for '%s'.\n", Clone::fn, newConfigPath);
      return SnapshotMakeFileIOError(FILEIO_GENERIC);
   }
   k->newCfg = full;
   free(full);
   char *dirPart = nullptr;
   char *basePart = nullptr;
   File_GetPathName(k->newCfg.c_str(), &dirPart, &basePart);
   k->directory = Has(dirPart) ? dirPart : ".";
   char *stem = SnapshotStripConfigExtension(Str(basePart));
   k->base = Str(stem);
   free(stem);
   free(dirPart);
   free(basePart);
   k->newNvram = k->directory + "/" + k->base + ".nvram";
   k->newDb = k->directory + "/" + k->base + ".tqsd";
   k->cfgName = BaseName(k->newCfg.c_str());
   k->stage = k->directory + "/.cloning-" + k->cfgName;
   if (SnapshotStageClear(k->stage.c_str(), k->directory.c_str(), k->cfgName.c_str()) &&
       k->linked) {
      /* The clone that was removed may have been recorded already. */
      auto forget = [](SnapshotTreeNode *node, void *data) -> SnapshotError {
         while (SnapshotStrListRemove(&node->clones, static_cast<const char *>(data))) {
         }
         return kOk;
      };
      (void)SnapshotTreeIntIterate(k->c->root, forget, (void *)k->newCfg.c_str());
   }
   k->stagedCfg = k->stage + "/" + k->cfgName;
   k->stagedNvram = k->stage + "/" + k->base + ".nvram";
   k->stagedDb = k->stage + "/" + k->base + ".tqsd";
   return kOk;
}

/* The folder is writable and the new names are free, or (replacing) noted
 * for removal; the source is never its own clone's target. */
SnapshotError CheckTargets(Clone *k)
{
   const char *fn = Clone::fn;
   if (access(k->directory.c_str(), W_OK) != 0) {
      int error = errno;
      Log("SNAPSHOT: SnapshotClone: can't write to directory '%s': %s\n", k->directory.c_str(),
          strerror(error));
      if (error == ENOENT) {
         /* The error's text names no file: the cause line does. */
         DiskLibSetLastFailedCauseFor(k->directory.c_str(), "not found");
      }
      return SnapshotMapErrno(error);
   }
   for (const std::string *p : {&k->newCfg, &k->newNvram, &k->newDb}) {
      SnapshotError probe = kOk;
      bool exists = Exists(*p, &probe);
      if (!SnapshotIsSuccess(probe)) {
         return probe;
      }
      if (!exists) {
         continue;
      }
      if (!(k->flags & SNAPSHOT_CLONE_REPLACE)) {
         Log("SNAPSHOT: %s: won't overwrite existing file '%s'.\n", fn, p->c_str());
         return Err(SNAPSHOT_EXISTS);
      }
      k->replaced.push_back(*p);
   }
   if (k->newCfg == Str(k->c->cfgPath)) {
      /* Replacing the source with its own clone would destroy it. */
      Log("SNAPSHOT: %s: won't overwrite existing file '%s'.\n", fn, k->newCfg.c_str());
      return Err(SNAPSHOT_EXISTS);
   }
   if (k->c->applianceEnabled && Has(k->c->applianceLogo)) {
      k->newLogo = k->directory + "/" + BaseName(k->c->applianceLogo);
      SnapshotError probe = kOk;
      if (Exists(k->newLogo, &probe)) {
         Log("SNAPSHOT: %s: won't overwrite existing file '%s'.\n", fn, k->newLogo.c_str());
         return Err(SNAPSHOT_EXISTS);
      }
      if (!SnapshotIsSuccess(probe)) {
         return probe;
      }
   }
   return kOk;
}

/* A full clone copies every disk: the folder must hold them all. */
SnapshotError CheckSpace(const Clone &k)
{
   SnapshotConfigInfo *c = k.c;
   SnapshotTreeNode *node = k.uid == 0 ? c->currentState : SnapshotTreeFindUID(c->root, k.uid);
   if (node == nullptr || (k.uid != 0 && node == c->root)) {
      return Err(SNAPSHOT_UNKNOWNUID);
   }
   uint64_t needed = 0;
   SnapshotError err = SnapshotGetSpaceNeededForDisk(c, k.uid, &needed);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   uint64_t available = File_GetFreeSpace(k.directory.c_str(), false);
   if (available == (uint64_t)-1) {
      return Err(SNAPSHOT_NOTPATH);
   }
   if (available < needed) {
      Log("SNAPSHOT: %s: not enough space for the clone: %llu bytes needed, %llu free.\n",
          Clone::fn, (unsigned long long)needed, (unsigned long long)available);
      return SnapshotMakeDiskLibError(
         DiskLib_MakeError(DISKLIBERR_NOSPACE, (needed + 65535u) / 65536u));
   }
   return kOk;
}

/* The new configuration and NVRAM in the staging folder, read back as the
 * new VM's records (sealed under keys of its own). */
SnapshotError StageConfig(Clone *k)
{
   SnapshotConfigInfo *c = k->c;
   SnapshotError err = kOk;
   if (mkdir(k->stage.c_str(), 0700) != 0) {
      err = SnapshotMapErrno(errno);
   }
   if (SnapshotIsSuccess(err)) {
      err = WriteNewConfig(c, k->uid, k->stagedCfg, k->stagedNvram, &k->node);
   }
   if (SnapshotIsSuccess(err) && !File_MakeExecutable(k->stagedCfg.c_str())) {
      Log("SNAPSHOT: %s: Failed to set the mode for the new config file: %d\n", Clone::fn, errno);
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigInfoRead(k->stagedCfg.c_str(), c->keyLocator, c->authKeys, false, 2,
                                   &k->n);
   }
   if (SnapshotIsSuccess(err) && c->dataKey != nullptr) {
      /* The clone's files are sealed under data keys of its own; the
       * source's stay among its ancestors' for the disks it shares. */
      err = SnapshotConfigGenNewDataKeys(k->n);
      if (SnapshotIsSuccess(err)) {
         err = RekeyFile(c, k->n, k->newNvram);
      }
   }
   return err;
}

/* The new VM's own names, logo, clone record and saved state; its disks
 * are the source's until they are copied or branched. */
SnapshotError ShapeNewConfig(Clone *k)
{
   SnapshotConfigInfo *c = k->c;
   SnapshotConfigInfo *n = k->n;
   Replace(&n->nvram, (k->base + ".nvram").c_str());
   Replace(&n->nvramPath, k->stagedNvram.c_str());
   Replace(&n->workingDir, nullptr);
   if (k->displayName != nullptr) {
      Replace(&n->displayName, k->displayName);
   }
   n->templateVM = false;
   Replace(&n->fileSearchPath, CloneSearchPath(c).c_str());
   if (!k->newLogo.empty()) {
      std::string from = c->applianceLogo[0] == '/'
                            ? std::string(c->applianceLogo)
                            : std::string(Str(c->vmPath)) + "/" + c->applianceLogo;
      if (FileDir_CopyFilePath(from.c_str(), k->newLogo.c_str(), false) == FILEIO_SUCCESS) {
         k->logoMade = true;
         Replace(&n->applianceLogo, BaseName(k->newLogo.c_str()).c_str());
      } else {
         Log("Copy of appliance logo image %s failed.", from.c_str());
         Replace(&n->applianceLogo, "");
      }
   }
   if (k->flags & SNAPSHOT_CLONE_RECORD) {
      SnapshotStrListFree(n->cloneOf);
      n->cloneOf = nullptr;
      if (k->linked) {
         SnapshotStrListAppend(&n->cloneOf, c->cfgPath);
      }
   }
   free(n->vmState);
   n->vmState = nullptr;
   n->vmStateReadOnly = false;
   if (k->node != nullptr && k->node->type != 0) {
      n->vmState = strdup(Str(k->node->fileName));
      n->vmStateReadOnly = true;
   }
   if (k->node != nullptr) {
      MatchDisks(n, k->node);
   }
   /* The disks and the saved state are the source's, found from its
    * directory. */
   char *ownPath = n->vmPath;
   n->vmPath = c->vmPath;
   SnapshotError err = SnapshotConfigInfoExpand(n, false, false);
   n->vmPath = ownPath;
   return err;
}

/* The clone gets identities of its own when it first runs: the keys stay,
 * empty (the accessors would drop an empty value). */
void ForgetIdentities(SnapshotConfigInfo *n)
{
   for (const char *key : {"uuid.bios", "uuid.location", "halm.uuid"}) {
      Dictionary_SetString(n->config.dict, "", "%s", key);
   }
   n->config.modified = true;
   if (SnapshotConfigGetBool(&n->config, false, "inVMTeam")) {
      SnapshotConfigSetBool(&n->config, false, false, "inVMTeam");
   }
}

/* A linked clone's disks: a child of each in the staging folder, under
 * names free in the place they are linked into. */
SnapshotError BranchLinkedDisks(Clone *k)
{
   SnapshotConfigInfo *n = k->n;
   int32_t count = n->currentState != nullptr ? n->currentState->numDisks : 0;
   SnapshotBranchProgress record = {k->progress, k->progressData, count, 0};
   std::vector<std::string> before;
   for (int32_t i = 0; i < count; i++) {
      before.push_back(Str(n->currentState->disks[i].fileName));
   }
   char *ownSearch = n->fileSearchPath;
   n->fileSearchPath = File_PrependToPath(Str(ownSearch), k->directory.c_str());
   SnapshotError err =
      SnapshotBranch(n, nullptr, (k->flags & ~SNAPSHOT_CLONE_HOLD) | SNAPSHOT_BRANCH_LINKED_CLONE,
                     nullptr, k->progress != nullptr ? &record : nullptr, 0, nullptr);
   free(n->fileSearchPath);
   n->fileSearchPath = ownSearch;
   for (int32_t i = 0; SnapshotIsSuccess(err) && i < count; i++) {
      if (before[(size_t)i] != Str(n->currentState->disks[i].fileName)) {
         k->disksMade.push_back(Str(n->currentState->disks[i].fileName));
      }
   }
   return err;
}

/* The new VM, complete in the staging folder, with the caller's own files
 * of it, is linked into the place. */
SnapshotError PlaceClone(Clone *k, SnapshotCloneStagedFn staged, void *stagedData)
{
   SnapshotError err = kOk;
   if (staged != nullptr) {
      /* The caller's own files of the clone join it before any name of it
       * appears in the place. */
      err = staged(stagedData, k->stagedCfg.c_str());
   }
   if (SnapshotIsSuccess(err) &&
       !SnapshotStageCommit(k->stage.c_str(), k->directory.c_str(), k->cfgName.c_str())) {
      Log("SNAPSHOT: %s: a file of the clone appeared in '%s' meanwhile.\n", Clone::fn,
          k->directory.c_str());
      err = Err(SNAPSHOT_EXISTS);
   }
   return err;
}

/* The source's snapshot lists its linked clone. */
SnapshotError RecordInSource(Clone *k)
{
   SnapshotStrListAppend(&k->node->clones, k->newCfg.c_str());
   SnapshotError err = SnapshotConfigInfoCommit(k->c);
   if (!SnapshotIsSuccess(err)) {
      SnapshotStrListRemove(&k->node->clones, k->newCfg.c_str());
   }
   return err;
}

/* First what a commit had linked into the place, while the staged
 * configuration still proves those names the clone's. */
void RemoveClone(const Clone &k)
{
   SnapshotStageClear(k.stage.c_str(), k.directory.c_str(), k.cfgName.c_str());
   for (auto it = k.disksMade.rbegin(); it != k.disksMade.rend(); ++it) {
      UnlinkDisk(Clone::fn, *it);
   }
   if (k.logoMade) {
      (void)FileDir_UnlinkPathIfExists(k.newLogo.c_str());
   }
   for (const std::string *p : {&k.stagedNvram, &k.stagedDb, &k.stagedCfg}) {
      SnapshotDeleteFileAndLocks(p->c_str());
   }
   SnapshotDiskTreeCacheInvalidate();
}
}  // namespace

extern "C" {

SnapshotError SnapshotGetSpaceNeededForDisk(SnapshotConfigInfo *info, int32_t uid,
                                            uint64_t *bytes)
{
   static const char fn[] = "SnapshotGetSpaceRequiredForClone";
   *bytes = 0;
   SnapshotTreeNode *node = uid == 0 ? info->currentState : SnapshotTreeFindUID(info->root, uid);
   if (node == nullptr || (uid != 0 && node == info->root)) {
      return Fail(fn, Err(SNAPSHOT_UNKNOWNUID));
   }
   uint64_t total = 0;
   for (int32_t i = 0; i < node->numDisks; i++) {
      const SnapshotDiskInfo *disk = &node->disks[i];
      if (disk->fileName == nullptr) {
         continue;
      }
      DiskHandle handle = nullptr;
      DiskLibError derr = DiskLib_Open(disk->fileName, kOpenForCopy, info->allDataKeys, &handle);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s Failed to open disk '%s': %s (%u).\n", fn, disk->fileName,
             DiskLib_Err2String(derr), derr);
         Log("SNAPSHOT: %s failed: %s (%u).\n", fn, DiskLib_Err2String(derr), derr);
         return Fail(fn, SnapshotMakeDiskLibError(derr));
      }
      uint64_t size = 0;
      derr = DiskLib_SpaceNeededForClone(handle, nullptr, &size);
      DiskLib_Close(handle);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s Failed to get clonedSize for '%s': %s (%u).", fn, disk->fileName,
             DiskLib_Err2String(derr), derr);
         Log("SNAPSHOT: %s failed: %s (%u).\n", fn, DiskLib_Err2String(derr), derr);
         return Fail(fn, SnapshotMakeDiskLibError(derr));
      }
      total += size;
   }
   *bytes = total;
   return kOk;
}

SnapshotError SnapshotClone(SnapshotConfigInfo *c, int32_t uid, uint32_t cloneType,
                            uint32_t flags, const char *newConfigPath, const char *displayName,
                            SnapshotProgressFn progress, void *progressData,
                            SnapshotCloneStagedFn staged, void *stagedData)
{
   static const char fn[] = "SnapshotClone";
   Clone k;
   k.c = c;
   k.uid = uid;
   k.linked = cloneType == SNAPSHOT_CLONE_LINKED;
   k.flags = flags;
   k.displayName = displayName;
   k.progress = progress;
   k.progressData = progressData;
   if ((flags & SNAPSHOT_CLONE_REPLACE) && !k.linked) {
      return Err(SNAPSHOT_INVAL);
   }
   if (k.linked && (flags & SNAPSHOT_CLONE_RECORD) && !c->templateVM && Has(c->tqsdPath)) {
      RemoveStaleDatabaseTemp(k);
   }
   SnapshotError err = NameClone(&k, newConfigPath);
   if (SnapshotIsSuccess(err)) {
      err = CheckTargets(&k);
   }
   if (SnapshotIsSuccess(err) && !k.linked) {
      err = CheckSpace(k);
   }
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   for (const std::string &p : k.replaced) {
      (void)FileDir_UnlinkPathIfExists(p.c_str());
   }

   /* From here every failure removes what the clone made. */
   err = StageConfig(&k);
   if (SnapshotIsSuccess(err)) {
      err = ShapeNewConfig(&k);
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigInfoWriteToDict(k.n, &k.n->config, &k.n->database);
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigCopySettings(c, k.n);
   }
   if (SnapshotIsSuccess(err)) {
      ForgetIdentities(k.n);
   }
   if (SnapshotIsSuccess(err)) {
      err = k.linked ? BranchLinkedDisks(&k)
                     : CloneDisks(k.n, k.directory, k.stage, progress, progressData,
                                  &k.disksMade);
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigInfoCommit(k.n);
   }
   SnapshotConfigInfoFree(k.n);
   k.n = nullptr;
   if (SnapshotIsSuccess(err)) {
      err = PlaceClone(&k, staged, stagedData);
   }
   if (SnapshotIsSuccess(err) && k.linked && (flags & SNAPSHOT_CLONE_RECORD) && !c->templateVM) {
      err = RecordInSource(&k);
   }
   if (!SnapshotIsSuccess(err)) {
      RemoveClone(k);
      return Fail(fn, err);
   }
   if (!(flags & SNAPSHOT_CLONE_HOLD)) {
      SnapshotStageSettle(k.stage.c_str(), k.cfgName.c_str());
   }
   return kOk;
}

SnapshotError Snapshot_CloneWithFlags(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, int32_t uid, uint32_t cloneType,
                                      uint32_t flags, const char *newConfigPath,
                                      const char *displayName, SnapshotProgressFn progress,
                                      void *progressData)
{
   return Snapshot_CloneWithFlagsEx(cfgPath, klState, ring, uid, cloneType, flags, newConfigPath,
                                    displayName, progress, progressData, nullptr, nullptr);
}

SnapshotError Snapshot_CloneWithFlagsEx(const char *cfgPath, KeyLocatorState *klState,
                                        KeySafeUserRing *ring, int32_t uid, uint32_t cloneType,
                                        uint32_t flags, const char *newConfigPath,
                                        const char *displayName, SnapshotProgressFn progress,
                                        void *progressData, SnapshotCloneStagedFn staged,
                                        void *stagedData)
{
   static const char fn[] = "Snapshot_CloneWithFlags";
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   if (cfgPath == nullptr || cloneType > SNAPSHOT_CLONE_LINKED || !Has(newConfigPath) ||
       progress == nullptr || (cloneType == SNAPSHOT_CLONE_LINKED && uid == 0)) {
      return Err(SNAPSHOT_INVAL);
   }
   Log("SNAPSHOT: %s: '%s' : %d -> '%s'\n", fn, cfgPath, uid, newConfigPath);
   SnapshotConfigInfo *c = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, klState, ring, false, false, 1, false, &c);
   if (SnapshotIsSuccess(err) && cloneType == SNAPSHOT_CLONE_LINKED &&
       (flags & SNAPSHOT_CLONE_RECORD) && !c->templateVM) {
      /* The source snapshot's clone list changes. */
      SnapshotConfigInfoFree(c);
      c = nullptr;
      err = SnapshotConfigInfoGetEx(cfgPath, klState, ring, false, false, 2, false, &c);
   }
   if (!SnapshotIsSuccess(err)) {
      return Fail(fn, err);
   }
   err = SnapshotClone(c, uid, cloneType, flags, newConfigPath, displayName, progress,
                       progressData, staged, stagedData);
   SnapshotConfigInfoFree(c);
   if (!SnapshotIsSuccess(err)) {
      return Fail(fn, err);
   }
   return kOk;
}

void Snapshot_CloneSettle(const char *newConfigPath, bool keep)
{
   char *full = newConfigPath != nullptr ? File_FullPath(newConfigPath) : nullptr;
   if (full == nullptr) {
      return;
   }
   char *dirPart = nullptr;
   char *basePart = nullptr;
   File_GetPathName(full, &dirPart, &basePart);
   std::string directory = Has(dirPart) ? dirPart : ".";
   std::string cfgName = BaseName(full);
   std::string stage = directory + "/.cloning-" + cfgName;
   free(dirPart);
   free(basePart);
   free(full);
   if (keep) {
      SnapshotStageSettle(stage.c_str(), cfgName.c_str());
   } else {
      SnapshotStageClear(stage.c_str(), directory.c_str(), cfgName.c_str());
   }
}

SnapshotError Snapshot_Clone(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                             int32_t uid, uint32_t cloneType, const char *newConfigPath,
                             const char *displayName, SnapshotProgressFn progress,
                             void *progressData)
{
   if (cloneType > SNAPSHOT_CLONE_LINKED) {
      return Err(SNAPSHOT_INVAL);
   }
   return Snapshot_CloneWithFlags(cfgPath, klState, ring, uid, cloneType, SNAPSHOT_CLONE_RECORD,
                                  newConfigPath, displayName, progress, progressData);
}

SnapshotError Snapshot_GetSpaceRequiredForClone(const char *cfgPath, KeyLocatorState *klState,
                                                KeySafeUserRing *ring, int32_t uid,
                                                uint64_t *bytes)
{
   static const char fn[] = "Snapshot_GetSpaceRequiredForClone";
   if (cfgPath == nullptr || bytes == nullptr) {
      SnapshotError err = Err(SNAPSHOT_INVAL);
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
      return err;
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoGetEx(cfgPath, klState, ring, false, false, 0, false, &info);
   if (!SnapshotIsSuccess(err)) {
      return Fail(fn, err);
   }
   err = SnapshotGetSpaceNeededForDisk(info, uid, bytes);
   SnapshotConfigInfoFree(info);
   return err;
}

}  // extern "C"
