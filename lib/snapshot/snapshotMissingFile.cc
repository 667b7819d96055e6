/*
 * The search for files the snapshot tree names and cannot find: linked
 * clones' parents, state files, then every disk chain of the tree; and the
 * repair that names a moved file in the database.
 */
#include "snapshot/snapshotMissingFile.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/diskLib.h"
#include "file/file.h"
#include "log/log.h"
#include "snapshot/snapshotInt.h"

using snapshotint::Has;
using snapshotint::Str;

namespace {

const int32_t kKindDisk = 0, kKindState = 1, kKindConfig = 2;

struct StateSearch {
   SnapshotConfigInfo *info;
   std::string missing;
};

SnapshotError FindMissingState(SnapshotTreeNode *node, void *data)
{
   StateSearch *s = static_cast<StateSearch *>(data);
   if (node->uid == 0 || node->type >= 3 || !Has(node->fileName)) {
      return SnapshotMakeError(SNAPSHOT_SUCCESS, 0);
   }
   char *full = nullptr;
   bool found = SnapshotFindFile(s->info, node->fileName, &full);
   free(full);
   if (!found) {
      s->missing = node->fileName;
      return SnapshotMakeError(SNAPSHOT_NOTFOUND, 0);
   }
   return SnapshotMakeError(SNAPSHOT_SUCCESS, 0);
}

bool ReportsAFile(SnapshotError err)
{
   if (err.code == SNAPSHOT_NOTFOUND || err.code == SNAPSHOT_NOPERM ||
       err.code == SNAPSHOT_DUPLICATEDISK) {
      return true;
   }
   uint32_t disk = (uint32_t)(err.subError & 0xff);
   return err.code == SNAPSHOT_DISKLIB &&
          (disk == DISKLIBERR_FILENOTFOUND || disk == DISKLIBERR_FILENOPERMISSION);
}

struct Rename {
   const char *from, *to;
   bool states;
   std::string vmDir;

   std::string Full(const char *name) const
   {
      return name[0] == '/' || vmDir.empty() ? std::string(name) : vmDir + "/" + name;
   }
   /* The record may hold the name as stored or as the report gave it. */
   bool Names(const char *name) const
   {
      return name != nullptr && (strcmp(name, from) == 0 || Full(name) == Full(from));
   }
};

SnapshotError RenameInNode(SnapshotTreeNode *node, void *data)
{
   const Rename *r = static_cast<const Rename *>(data);
   for (int32_t i = 0; i < node->numDisks; i++) {
      SnapshotDiskInfo &d = node->disks[i];
      if (r->Names(d.fileName)) {
         free(d.fileName);
         d.fileName = strdup(r->to);
      }
   }
   if (r->states && r->Names(node->fileName)) {
      free(node->fileName);
      node->fileName = strdup(r->to);
   }
   return SnapshotMakeError(SNAPSHOT_SUCCESS, 0);
}

}  // namespace

extern "C" SnapshotError Snapshot_FindMissingFile(const char *cfgPath, KeyLocatorState *klState,
                                                  KeySafeUserRing *ring, int32_t writable,
                                                  int32_t *type, char **path)
{
   static const char fn[] = "Snapshot_FindMissingFile";
   if (cfgPath == nullptr || type == nullptr || path == nullptr) {
      return SnapshotMakeError(SNAPSHOT_INVAL, 0);
   }
   *type = kKindDisk;
   *path = nullptr;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, klState, ring, false, true, 1, false,
                                               &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   std::string missing;
   int32_t kind = kKindDisk;
   for (SnapshotStringList *c = info->cloneOf; c != nullptr; c = c->next) {
      if (Has(c->str) && !File_Exists(c->str)) {
         missing = c->str;
         kind = kKindConfig;
         err = SnapshotMakeError(SNAPSHOT_NOTFOUND, 0);
         break;
      }
   }
   if (SnapshotIsSuccess(err) && info->root != nullptr) {
      StateSearch search{info, {}};
      err = SnapshotTreeIntIterate(info->root, FindMissingState, &search);
      if (err.code == SNAPSHOT_NOTFOUND && !search.missing.empty()) {
         missing = search.missing;
         kind = kKindState;
         Log("SNAPSHOT: %s: Cannot find snapshot file '%s'.\n", fn, missing.c_str());
      }
   }
   if (SnapshotIsSuccess(err)) {
      SnapshotMissingFile report = {kKindDisk, nullptr};
      SnapshotDiskTreeOptions options = {};
      options.writableCurrent = writable != 0;
      options.missingFile = &report;
      SnapshotDiskTreeNode *root = nullptr;
      err = SnapshotDiskTreeGetEx(info, &options, &root);
      if (root != nullptr) {
         SnapshotDiskTreeFree(root, true);
      }
      if (report.path != nullptr) {
         missing = report.path;
         kind = report.type;
      }
      free(report.path);
   }
   SnapshotConfigInfoFree(info);
   if (!SnapshotIsSuccess(err) && ReportsAFile(err) && !missing.empty()) {
      *type = kind;
      *path = strdup(missing.c_str());
   }
   return err;
}

extern "C" SnapshotError Snapshot_ReplaceMissingFile(const char *cfgPath,
                                                     KeyLocatorState *klState,
                                                     KeySafeUserRing *ring, int32_t type,
                                                     const char *missingPath,
                                                     const char *replacement)
{
   if (cfgPath == nullptr || missingPath == nullptr) {
      return SnapshotMakeError(SNAPSHOT_INVAL, 0);
   }
   if (replacement == nullptr || !File_IsFullPath(replacement) || !File_IsFile(replacement)) {
      return SnapshotMakeError(SNAPSHOT_NOTPATH, 0);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, klState, ring, false, true, 2, false,
                                               &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   if (type == kKindConfig) {
      for (SnapshotStringList *c = info->cloneOf; c != nullptr; c = c->next) {
         if (c->str != nullptr && strcmp(c->str, missingPath) == 0) {
            free(c->str);
            c->str = strdup(replacement);
         }
      }
   } else {
      Rename rename{missingPath, replacement, type == kKindState, Str(info->vmPath)};
      if (info->root != nullptr) {
         SnapshotTreeIntIterate(info->root, RenameInNode, &rename);
      }
      if (info->currentState != nullptr) {
         RenameInNode(info->currentState, &rename);
      }
   }
   char *dir = nullptr;
   File_GetPathName(replacement, &dir, nullptr);
   char *searchPath = File_PrependToPath(Str(info->fileSearchPath), Str(dir));
   free(dir);
   free(info->fileSearchPath);
   info->fileSearchPath = searchPath;
   err = SnapshotConfigInfoWrite(info, false);
   SnapshotConfigInfoFree(info);
   return err;
}
