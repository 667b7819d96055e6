/*
 * Fixing a VM's paths after its disks or snapshot state files were copied
 * or moved: the database records, the configuration and the configuration
 * copies stored inside the state files are rewritten from maps of old to
 * new places.
 *
 * Everything that can be checked is checked before the first byte is
 * written: a map naming a snapshot or a disk the VM does not have fails
 * with nothing changed, so that a failed fix rarely needs undoing.  The
 * database and the configuration are written once, at the end.
 *
 * A fix, in steps: the maps are checked, the configuration (and with
 * snapshot maps the database) found; the VM is read and the maps checked
 * against it, its suspend file found (where it was, or moved with the
 * snapshots' files) and every path checked (a read-only test ends here);
 * then the paths are rewritten (the database records, the running disks,
 * the search path, the state files' stored configurations), the suspend
 * file fixed and the VM committed; last the configuration is read back
 * and every map entry must have been used.
 */
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "file/file.h"
#include "log/log.h"
#include "text/msgList.h"
#include "system/posix.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "core/scopeGuard.h"

using snapshotint::Err;
using snapshotint::Has;
using snapshotint::kOk;
using snapshotint::Str;

namespace {

#define FIX_VERBOSE LOG_ROUTE(LOG_MODULE_SNAPSHOT, 8)

/* The state of one fix. */
struct SnapshotFixPathsData {
   // The map arrays belong to the caller. The steps set the fixed flag of each entry in place, and
   // CheckAllFixed reads those flags at the end.
   SnapshotFixPathsDiskMap *diskMaps;
   uint32_t numDiskMaps;
   SnapshotFixPathsSnapMap *snapMaps;
   uint32_t numSnapMaps;
   SnapshotConfigInfo *info;
   // Set only while SnapshotFixCheckpoint iterates over a dictionary, and null otherwise.
   Dictionary *dict;          /* the stored configuration being rewritten */
   KeyLocatorState *klState;
   KeySafeUserRing *ring;
   // 0 stands for the running state, as in the disk maps; SnapshotFixCheckpoint gets it for the
   // suspend file.
   int32_t uid;               /* whose stored configuration is rewritten */
   // Cleared for each state file. While it stays false, that file is not written back.
   bool changed;              /* a key of dict was set */
   const char *fn;
   // Set just before a write is tried, so a write that fails halfway counts too.
   // Snapshot_FixPathsAlt decides by it whether old paths have to be put back.
   bool wrote;                /* a file was written */
};

// "/vm/a.tqsn" gives "a.tqsn", a path without a slash comes back whole, and one ending in a slash
// gives an empty string. The path must not be null.
std::string BaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

bool IsSnapshotNode(const SnapshotTreeNode *node)
{
   return node->type <= 2 && Has(node->fileName) && node->uid != 0;
}

// The first match wins, so a uid needs a single map: the entries of a second one would stay
// unfixed and fail CheckAllFixed. uid 0 finds the map of the running state.
SnapshotFixPathsDiskMap *DiskMapOf(SnapshotFixPathsData *d, int32_t uid)
{
   for (uint32_t i = 0; i < d->numDiskMaps; i++) {
      if (d->diskMaps[i].uid == uid) {
         return &d->diskMaps[i];
      }
   }
   return nullptr;
}

// As with DiskMapOf the first match wins. uid 0 finds nothing here, because CheckMaps refuses a
// snapshot map with that uid.
SnapshotFixPathsSnapMap *SnapMapOf(SnapshotFixPathsData *d, int32_t uid)
{
   for (uint32_t i = 0; i < d->numSnapMaps; i++) {
      if (d->snapMaps[i].uid == uid) {
         return &d->snapMaps[i];
      }
   }
   return nullptr;
}

/* ---- Building the maps of the convenience form ---- */

struct MapBuilder {
   SnapshotConfigInfo *info;
   const SnapshotFixPathsMoveList *moves;
   const char *fn;
   // The old and new vectors grow in pairs, so index i is the same snapshot in both. The entries
   // are plain structs that own their strings: destroying a vector frees none of them,
   // FreeMapContents must run first.
   std::vector<SnapshotFixPathsDiskMap> oldDisks;
   std::vector<SnapshotFixPathsDiskMap> newDisks;
   std::vector<SnapshotFixPathsSnapMap> oldSnaps;
   std::vector<SnapshotFixPathsSnapMap> newSnaps;
};

// Falls back to the path as given when File_FullPath yields null, so callers have a string to
// compare in either case.
std::string Normal(const char *path)
{
   char *full = File_FullPath(path);
   std::string out = full != nullptr ? full : path;
   free(full);
   return out;
}

// Turns the caller's list of moved disks into one map for one node. The node's disks are indexed
// by full path, each old path is looked up there, and the hit supplies the device node that the
// later steps match on. It runs once for each snapshot and once with uid 0 for the running state.
// A node none of whose disks moved gets no map.
SnapshotError SnapshotGenerateFixPathsDiskMap(MapBuilder *b, int32_t uid,
                                              const SnapshotTreeNode *node)
{
   std::map<std::string, std::string> byPath;   /* full path -> device node */
   for (int32_t k = 0; k < node->numDisks; k++) {
      const SnapshotDiskInfo *disk = &node->disks[k];
      // Without a file name there is nothing to match against an old path, and without a device
      // node nothing to put in the map.
      if (!Has(disk->fileName) || disk->node == nullptr) {
         continue;
      }
      std::string full;
      if (File_IsFullPath(disk->fileName)) {
         full = Normal(disk->fileName);
      } else {
         char *found = nullptr;
         // A relative name is resolved through the search path. One that is not found fails the
         // whole build, even if no move mentions that disk.
         if (!SnapshotFindFile(b->info, disk->fileName, &found)) {
            Log("SNAPSHOT: %s: Couldn't find disk '%s' in searchPath '%s'.\n", b->fn,
                disk->fileName, Str(b->info->fileSearchPath));
            return Err(SNAPSHOT_NOTFOUND);
         }
         full = Normal(found);
         free(found);
      }
      // emplace keeps the first entry. When two devices share a file, the second is logged and
      // gets no map entry.
      if (!byPath.emplace(full, disk->node).second) {
         Log("SNAPSHOT: %s: Duplicate disk names detected, '%s'.\n", b->fn, full.c_str());
      }
   }
   struct Move {
      std::string node;
      const char *oldPath;
      const char *newPath;
   };
   std::vector<Move> found;
   const SnapshotFixPathsMoveList *l = b->moves;
   for (uint32_t i = 0; i < l->numDisks; i++) {
      std::string from = Normal(l->oldDiskPaths[i]);
      // A disk that stays in place makes no entry. If this holds for the entire list, the maps
      // stay empty and Snapshot_FixPathsAlt returns success early.
      if (from == Normal(l->newDiskPaths[i])) {
         continue;
      }
      auto it = byPath.find(from);
      // Not an error, since the list covers the whole VM and the disk may belong to another node.
      if (it == byPath.end()) {
         Log_Level(FIX_VERBOSE, "SNAPSHOT: %s: Disk '%s' is not a part of snapshot node uid=%d.\n",
                   b->fn, l->oldDiskPaths[i], uid);
         continue;
      }
      found.push_back({it->second, l->oldDiskPaths[i], l->newDiskPaths[i]});
      // This can only happen when the list names an old path more than once. With one disk in the
      // node and its path listed twice, the second hit makes found 2 against 1 in byPath, and the
      // build fails.
      if (found.size() > byPath.size()) {
         Log("SNAPSHOT: %s: Number of path map entries doesn't match the number of disks.\n",
             b->fn);
         return Err(SNAPSHOT_INVAL);
      }
   }
   if (found.empty()) {
      return kOk;
   }
   // Called once for the old and once for the new paths. Each map gets its own copies of the
   // strings, so the two can be freed independently, and calloc leaves the fixed flags false.
   auto make = [&](bool isNew) {
      SnapshotFixPathsDiskMap m;
      m.uid = uid;
      m.numDesc = (uint32_t)found.size();
      m.desc = (SnapshotFixPathsDiskDesc *)calloc(found.size(), sizeof *m.desc);
      for (size_t i = 0; i < found.size(); i++) {
         m.desc[i].node = strdup(found[i].node.c_str());
         m.desc[i].fullPath = strdup(isNew ? found[i].newPath : found[i].oldPath);
      }
      return m;
   };
   b->oldDisks.push_back(make(false));
   b->newDisks.push_back(make(true));
   return kOk;
}

// Tree callback of Snapshot_FixPathsAlt: adds the node's disk maps, then its state file map if the
// file is among the moved ones.
SnapshotError SnapshotGenerateFixPathsMap(SnapshotTreeNode *node, void *data)
{
   MapBuilder *b = static_cast<MapBuilder *>(data);
   if (!IsSnapshotNode(node)) {
      return kOk;
   }
   if (b->moves->numDisks > 0) {
      SnapshotError err = SnapshotGenerateFixPathsDiskMap(b, node->uid, node);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT:%s : Generating fix paths map failed for snapshot UID %d : %s (%d).\n",
             b->fn, node->uid, Snapshot_Err2String(err), (int)err.code);
         return err;
      }
   }
   // The old paths in the list are full, so a relative state file name has to be made full before
   // the two can be compared.
   char *state = File_IsFullPath(node->fileName)
                    ? File_FullPath(node->fileName)
                    : Snapshot_MakeFullPath(b->info->workingDir, b->info->vmPath, node->fileName);
   if (state == nullptr) {
      return Err(SNAPSHOT_FILEIO);
   }
   const SnapshotFixPathsMoveList *l = b->moves;
   for (uint32_t i = 0; i < l->numSnaps; i++) {
      std::string from = Normal(l->oldSnapPaths[i]);
      // Skips a file that stays where it is as well as one that belongs to another snapshot.
      if (from == Normal(l->newSnapPaths[i]) || from != state) {
         continue;
      }
      b->oldSnaps.push_back({node->uid, strdup(l->oldSnapPaths[i]), nullptr, false});
      // Only the new map carries the old base name. FindSuspendFile compares it with the VM's
      // suspend file to notice that the file moved along with a snapshot's.
      b->newSnaps.push_back({node->uid, strdup(l->newSnapPaths[i]),
                             strdup(BaseName(l->oldSnapPaths[i]).c_str()), false});
      // One state file per snapshot, so the first match ends the search and a uid gets at most one
      // map.
      break;
   }
   free(state);
   return kOk;
}

/* ---- The fix steps ---- */

void SnapshotFixDisksPathNode(SnapshotFixPathsData *d, SnapshotFixPathsDiskMap *map,
                              SnapshotTreeNode *node)
{
   // Disks are matched by device node, such as "scsi0:1", and not by their old path, so the result
   // does not depend on how the old name was written. The record takes the map's full path as it
   // is. Only memory changes here; the commit in FixPaths writes it.
   for (uint32_t i = 0; i < map->numDesc; i++) {
      SnapshotFixPathsDiskDesc *desc = &map->desc[i];
      for (int32_t k = 0; k < node->numDisks; k++) {
         SnapshotDiskInfo *disk = &node->disks[k];
         if (disk->node != nullptr && strcmp(disk->node, desc->node) == 0) {
            Log("SNAPSHOT: %s: Fixing disk path '%s' -> '%s' inside config & tqsd.\n", d->fn,
                Str(disk->fileName), desc->fullPath);
            free(disk->fileName);
            disk->fileName = strdup(desc->fullPath);
            desc->fixed = true;
            break;
         }
      }
   }
}

/* A map that names a disk the node does not have would only be found
 * unfixed after everything was written. */
SnapshotError CheckDiskMapMatches(SnapshotFixPathsData *d, SnapshotFixPathsDiskMap *map,
                                  const SnapshotTreeNode *node)
{
   // A null node, meaning that the map's uid names no snapshot, matches nothing and so fails for
   // any map that has entries.
   for (uint32_t i = 0; i < map->numDesc; i++) {
      bool match = false;
      for (int32_t k = 0; node != nullptr && k < node->numDisks && !match; k++) {
         match = node->disks[k].node != nullptr &&
                 strcmp(node->disks[k].node, map->desc[i].node) == 0;
      }
      if (!match) {
         Log("SNAPSHOT: %s: Snapshot %d has no disk '%s'.\n", d->fn, map->uid,
             map->desc[i].node);
         return Err(SNAPSHOT_INVAL);
      }
   }
   return kOk;
}

// Looks after the snapshots without a map: their state files must still be found through the
// search path. For a mapped one, CheckMaps has already seen the new file.
SnapshotError SnapshotCheckPathsNode(SnapshotTreeNode *node, void *data)
{
   SnapshotFixPathsData *d = static_cast<SnapshotFixPathsData *>(data);
   if (!IsSnapshotNode(node) || SnapMapOf(d, node->uid) != nullptr) {
      return kOk;
   }
   if (!SnapshotFindFile(d->info, node->fileName, nullptr)) {
      Log("SNAPSHOT: %s: '%s' does not exist in fileSearchPath.\n", d->fn, node->fileName);
      return Err(SNAPSHOT_NOTFOUND);
   }
   return kOk;
}

// Tree callback that updates one snapshot's record in memory, its disks first and then its state
// file. It runs while the search path is still the one read from the configuration, before
// SnapshotPruneSearchPath.
SnapshotError SnapshotFixPathsNode(SnapshotTreeNode *node, void *data)
{
   SnapshotFixPathsData *d = static_cast<SnapshotFixPathsData *>(data);
   if (!IsSnapshotNode(node)) {
      return kOk;
   }
   SnapshotFixPathsDiskMap *disks = DiskMapOf(d, node->uid);
   if (disks != nullptr) {
      SnapshotFixDisksPathNode(d, disks, node);
   }
   SnapshotFixPathsSnapMap *snap = SnapMapOf(d, node->uid);
   if (snap == nullptr) {
      return kOk;
   }
   std::string base = BaseName(snap->fullPath);
   char *found = nullptr;
   // The record will hold the base name only, so the search path has to lead to this very file. If
   // "/vm/new/a.tqsn" is mapped but the search finds a different "a.tqsn" first, the two are not
   // the same file and the fix ends with NOTFOUND, before anything is written.
   bool same = SnapshotFindFile(d->info, base.c_str(), &found) && found != nullptr &&
               File_IsSameFile(found, snap->fullPath);
   free(found);
   if (!same) {
      Log("SNAPSHOT: %s: '%s' doesn't exists in fileSearchPath.\n", d->fn, snap->fullPath);
      return Err(SNAPSHOT_NOTFOUND);
   }
   free(node->fileName);
   node->fileName = strdup(base.c_str());
   Log("SNAPSHOT: %s: Fixed & storing path '%s'\n", d->fn, node->fileName);
   snap->fixed = true;
   return kOk;
}

// Called for each key of a stored configuration, with the state of the fix in clientData. It
// handles disk file names, the search path and the working directory; other keys stay as they are.
void SnapshotFixSnapshotConfigDictIter(const char *name, const char *value, bool encrypted,
                                       int index, void *clientData)
{
   (void)value;
   (void)encrypted;
   (void)index;
   SnapshotFixPathsData *d = static_cast<SnapshotFixPathsData *>(clientData);
   static const char kSuffix[] = "fileName";
   size_t n = strlen(name);
   // The length test keeps the suffix pointer from landing before the start of a name shorter than
   // the eight characters of "fileName". "scsi0:1.fileName" passes all the tests.
   bool disk = (strncmp(name, "ide", 3) == 0 || strncmp(name, "scsi", 4) == 0) &&
               n >= sizeof kSuffix - 1 && strcmp(name + n - (sizeof kSuffix - 1), kSuffix) == 0;
   if (disk) {
      // A snapshot without a disk map gives null here; the loop then does not run and the disk key
      // stays untouched.
      SnapshotFixPathsDiskMap *map = DiskMapOf(d, d->uid);
      for (uint32_t i = 0; map != nullptr && i < map->numDesc; i++) {
         SnapshotFixPathsDiskDesc *desc = &map->desc[i];
         /* The whole device name: "scsi0:1" must not take "scsi0:10.fileName". */
         std::string key = std::string(desc->node) + "." + kSuffix;
         if (key != name) {
            continue;
         }
         std::string base = BaseName(desc->fullPath);
         char *found = nullptr;
         // The short name is stored only when the search path leads to the same file, otherwise
         // the full path is. The search path has been pruned by now, so the lookup uses the value
         // that this fix also stores.
         bool same = SnapshotFindFile(d->info, base.c_str(), &found) && found != nullptr &&
                     File_IsSameFile(found, desc->fullPath);
         free(found);
         Dictionary_SetString(d->dict, same ? base.c_str() : desc->fullPath, "%s", name);
         d->changed = true;
         Log("SNAPSHOT: %s: Fixed path for '%s' inside snapshot %d.\n", d->fn, name, d->uid);
         desc->fixed = true;
         break;
      }
      return;
   }
   bool searchPath = strcmp(name, "fileSearchPath") == 0;
   bool workingDir = strcmp(name, "workingDir") == 0;
   // Both directory settings are replaced only when this snapshot's state file moved. The suspend
   // file is handled with uid 0, which has no snapshot map, so its stored directories stay
   // unchanged.
   if ((!searchPath && !workingDir) || SnapMapOf(d, d->uid) == nullptr) {
      return;
   }
   // The value comes from the VM's current configuration, so a moved snapshot takes over the VM's
   // own settings, the pruned search path among them.
   const char *to = searchPath ? d->info->fileSearchPath : d->info->workingDir;
   Dictionary_SetString(d->dict, Str(to), "%s", name);
   d->changed = true;
   Log(searchPath ? "SNAPSHOT: %s: Setting fileSearchPath for snapshot %d to %s.\n"
                  : "SNAPSHOT: %s: Setting workingDir for snapshot %d to %s.\n",
       d->fn, d->uid, Str(to));
}

// Rewrites the configuration stored inside one state file: it is read out, parsed and unlocked,
// run through SnapshotFixSnapshotConfigDictIter, and written back if a key was set. The uid
// selects the maps that apply, with 0 for the suspend file.
SnapshotError SnapshotFixCheckpoint(SnapshotFixPathsData *d, const char *checkpoint, int32_t uid)
{
   SnapshotConfigData data;
   memset(&data, 0, sizeof data);
   data.extLength = -1;
   data.nvramLength = -1;
   data.dataSetsLength = -1;
   // Frees the buffers on every way out, the error returns below included.
   norvane::ScopeExit freeData([&data] {
      free(data.cfg);
      free(data.ext);
      free(data.nvram);
   });
   SnapshotError err = SnapshotDumperData(d->info, checkpoint, nullptr, &data, false, true, false);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to extract config from checkpoint file %s.\n", d->fn,
          checkpoint);
      return err;
   }
   // Copied by length, so stored text that has no NUL within its cfgLength bytes is not read past
   // its end. A null configuration gives an empty string.
   std::string text(data.cfg != nullptr ? data.cfg : "", data.cfg != nullptr ? data.cfgLength : 0);
   text = text.c_str();   /* the stored text ends at its first NUL */

   norvane::OwnedDictionary dict(Dictionary_Create());
   if (!SnapshotLoadDictQuietly(dict.get(), text.c_str())) {
      Log("SNAPSHOT: %s: unable to load dictionary from buffer.\n", d->fn);
      return Err(SNAPSHOT_DICTIONARY);
   }
   norvane::OwnedMsgList messages;
   // Uses the caller's key locator state and ring. If unlocking fails, the function returns before
   // the state file is touched.
   if (!Dictionary_Unlock(dict.get(), d->klState, d->ring, norvane::Out(messages))) {
      Log("SNAPSHOT: %s: unable to unlock dictionary.\n", d->fn);
      return Err(SNAPSHOT_DICTIONARY);
   }
   d->dict = dict.get();
   d->uid = uid;
   // d is shared by all the state files of a fix. Without this reset, a change in one of them
   // would cause every later one to be rewritten as well.
   d->changed = false;
   Dictionary_Iterate(dict.get(), SnapshotFixSnapshotConfigDictIter, d, false);
   // The dictionary dies with this function while d lives on, so the pointer must not stay behind.
   d->dict = nullptr;
   if (!d->changed) {
      /* Nothing of this snapshot moved: the file is left as it is. */
      return kOk;
   }
   char *out = nullptr;
   size_t length = 0;
   if (!Dictionary_WriteToBuffer(dict.get(), true, &out, &length)) {
      Log("SNAPSHOT: %s: unable to generate dictionary buffer.\n", d->fn);
      return Err(SNAPSHOT_DICTIONARY);
   }
   dict.reset();
   // Set ahead of the call, because a failure inside it may leave the file partly written.
   d->wrote = true;
   err = SnapshotSetConfig(d->info, checkpoint, nullptr, false, out);
   // The buffer holds the written-out configuration text. explicit_bzero is not optimised away
   // ahead of free as a plain memset could be, so the text does not linger in freed memory.
   explicit_bzero(out, length);
   free(out);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: failed to update checkpoint for checkpoint %s: %s (%d).\n", d->fn,
          checkpoint, Snapshot_Err2String(err), (int)err.code);
   }
   return err;
}

// Tree callback for the stored configurations. SnapshotFixPathsNode must have run over the whole
// tree first: node->fileName then already has its new name and the lookup finds the moved file.
SnapshotError SnapshotFixPathsInsideSnapshot(SnapshotTreeNode *node, void *data)
{
   SnapshotFixPathsData *d = static_cast<SnapshotFixPathsData *>(data);
   if (node->type > 2 || !Has(node->fileName)) {
      return kOk;
   }
   char *found = nullptr;
   if (!SnapshotFindFile(d->info, node->fileName, &found)) {
      Log("SNAPSHOT: %s: can't find checkpoint file %s.\n", d->fn, node->fileName);
      return Err(SNAPSHOT_NOTFOUND);
   }
   SnapshotError err = SnapshotFixCheckpoint(d, found, node->uid);
   free(found);
   return err;
}

/* Keeps "." and every entry that is not an empty directory. */
void SnapshotPruneSearchPath(SnapshotFixPathsData *d)
{
   // "." is put in first and skipped in the loop, so it appears once even if the old path listed
   // it or was empty.
   char *pruned = strdup(".");
   std::string all = Str(d->info->fileSearchPath);
   size_t start = 0;
   // The bound includes the size itself, which ends the loop properly for an empty string. For
   // "a;b" the entries are [0,1) and [2,3); start then becomes 4, past the size of 3.
   while (start <= all.size()) {
      size_t end = all.find(';', start);
      if (end == std::string::npos) {
         end = all.size();
      }
      std::string entry = all.substr(start, end - start);
      start = end + 1;
      if (entry.empty() || entry == ".") {
         continue;
      }
      // Relative entries count from the VM's folder: with "/vm", the entry "old" is tested as
      // "/vm/old". The entry is kept in its original form, not the expanded one.
      std::string dir = File_IsFullPath(entry.c_str()) ? entry
                                                       : std::string(Str(d->info->vmPath)) +
                                                            "/" + entry;
      if (File_IsEmptyDirectory(dir.c_str())) {
         continue;
      }
      char *joined = File_PrependToPath(pruned, entry.c_str());
      free(pruned);
      pruned = joined;
   }
   Log("SNAPSHOT: %s: Old fileSearchPath = '%s', new fileSearchPath = '%s'.\n", d->fn,
       Str(d->info->fileSearchPath), pruned);
   // Replaced in memory only. The iteration over the stored configurations and the commit pick up
   // the new value from here.
   free(d->info->fileSearchPath);
   d->info->fileSearchPath = pruned;
}

// Compares the directories as files and not as text, so the two need not be spelled alike. A path
// without a parent directory gives false.
bool InDirectory(const std::string &dir, const char *path)
{
   char *parent = File_DirectoryOf(path);
   bool same = parent != nullptr && File_IsSameFile(parent, dir.c_str());
   free(parent);
   return same;
}

/* Every map entry is whole and names a file that exists (a nvdimm's need
 * not); the entries start unfixed. */
SnapshotError CheckMaps(const char *fn, SnapshotFixPathsDiskMap *diskMaps, uint32_t numDiskMaps,
                        SnapshotFixPathsSnapMap *snapMaps, uint32_t numSnapMaps)
{
   if (numDiskMaps > 0 && diskMaps == nullptr) {
      Log("SNAPSHOT: %s: Invalid disk map.\n", fn);
      return Err(SNAPSHOT_INVAL);
   }
   if (numSnapMaps > 0 && snapMaps == nullptr) {
      Log("SNAPSHOT: %s: Invalid snapshot map.\n", fn);
      return Err(SNAPSHOT_INVAL);
   }
   for (uint32_t i = 0; i < numDiskMaps; i++) {
      // A map with no entries may have a null desc; the loop below does not touch it.
      if (diskMaps[i].numDesc > 0 && diskMaps[i].desc == nullptr) {
         Log("SNAPSHOT: %s: Invalid disk map.\n", fn);
         return Err(SNAPSHOT_INVAL);
      }
      for (uint32_t k = 0; k < diskMaps[i].numDesc; k++) {
         SnapshotFixPathsDiskDesc *desc = &diskMaps[i].desc[k];
         if (desc->fullPath == nullptr || desc->node == nullptr) {
            Log("SNAPSHOT: %s: Invalid entry in disk map.\n", fn);
            return Err(SNAPSHOT_INVAL);
         }
         if (!File_IsFullPath(desc->fullPath)) {
            Log("SNAPSHOT: %s: Invalid entry in disk map: %s\n", fn, desc->fullPath);
            return Err(SNAPSHOT_INVAL);
         }
         if (strncmp(desc->node, "nvdimm", 6) != 0 && !File_Exists(desc->fullPath)) {
            Log("SNAPSHOT: %s: Missing entry in disk map: %s\n", fn, desc->fullPath);
            return Err(SNAPSHOT_INVAL);
         }
         // Maps may arrive with flags left from an earlier use. A stale true would let
         // CheckAllFixed pass an entry this run never handled.
         desc->fixed = false;
      }
   }
   for (uint32_t i = 0; i < numSnapMaps; i++) {
      SnapshotFixPathsSnapMap *snap = &snapMaps[i];
      // uid 0 is the running state, which has no snapshot state file of its own to map.
      if (snap->uid == 0 || snap->fullPath == nullptr) {
         Log("SNAPSHOT: %s: Invalid entry in snapshot map.\n", fn);
         return Err(SNAPSHOT_INVAL);
      }
      if (!File_IsFullPath(snap->fullPath)) {
         Log("SNAPSHOT: %s: Invalid entry in snapshot map: %s\n", fn, snap->fullPath);
         return Err(SNAPSHOT_INVAL);
      }
      if (!File_Exists(snap->fullPath)) {
         Log("SNAPSHOT: %s: Missing entry in snapshot map: %s\n", fn, snap->fullPath);
         return Err(SNAPSHOT_INVAL);
      }
      snap->fixed = false;
   }
   return kOk;
}

/* The configuration's full path; it exists, and so does the database when
 * snapshots are mapped. */
SnapshotError FindConfig(const char *fn, const char *cfgPath, uint32_t numSnapMaps,
                         std::string *cfg)
{
   char *full = File_FullPath(cfgPath);
   if (full == nullptr) {
      Log("SNAPSHOT: %s: Unable to get full path name for '%s'.\n", fn, cfgPath);
      return Err(SNAPSHOT_FILEIO);
   }
   *cfg = full;
   free(full);
   if (!File_Exists(cfg->c_str())) {
      Log("SNAPSHOT: %s %s doesn't exist.\n", fn, cfg->c_str());
      return Err(SNAPSHOT_INVAL);
   }
   // Only snapshot maps need the database beforehand; a VM without snapshots can still have its
   // running disks fixed. For a stem of "/vm/a" the file looked for is "/vm/a.tqsd".
   if (numSnapMaps > 0) {
      char *stem = SnapshotStripConfigExtension(cfg->c_str());
      std::string tqsd = std::string(stem) + ".tqsd";
      free(stem);
      if (!File_Exists(tqsd.c_str())) {
         Log("SNAPSHOT: %s %s doesn't exist or invalid snapshot map.\n", fn, tqsd.c_str());
         return Err(SNAPSHOT_FILEIO);
      }
   }
   return kOk;
}

/* The maps name the VM's own snapshots and disks, its state files moved
 * to the VM's folder or its working directory. */
SnapshotError CheckMapsAgainstVm(SnapshotFixPathsData *d)
{
   SnapshotConfigInfo *info = d->info;
   SnapshotError err = kOk;
   // Without a setting the working directory is the VM's folder. An absolute one is taken as it is
   // and a relative one is joined on: "/vm" and "snaps" give "/vm/snaps".
   std::string workingDir = Str(info->vmPath);
   if (Has(info->workingDir)) {
      workingDir = File_IsFullPath(info->workingDir)
                      ? std::string(info->workingDir)
                      : std::string(Str(info->vmPath)) + "/" + info->workingDir;
   }
   // Both loops test err in their condition, so the first bad map ends the check and its error is
   // the one returned.
   for (uint32_t i = 0; SnapshotIsSuccess(err) && i < d->numSnapMaps; i++) {
      const char *path = d->snapMaps[i].fullPath;
      // The directory matters because the snapshot's record keeps only the base name, and the file
      // must be found again from that.
      if (!InDirectory(Str(info->vmPath), path) && !InDirectory(workingDir, path)) {
         Log("SNAPSHOT: %s: Snapshot file should be moved to VM dir or working dir.\n", d->fn);
         err = Err(SNAPSHOT_INVAL);
      } else if (SnapshotTreeFindUID(info->root, d->snapMaps[i].uid) == nullptr) {
         Log("SNAPSHOT: %s: There is no snapshot with UID %d.\n", d->fn, d->snapMaps[i].uid);
         err = Err(SNAPSHOT_INVAL);
      }
   }
   for (uint32_t i = 0; SnapshotIsSuccess(err) && i < d->numDiskMaps; i++) {
      // Disk maps may use uid 0 for the running disks. An unknown uid gives a null node, which
      // CheckDiskMapMatches refuses.
      SnapshotTreeNode *node = d->diskMaps[i].uid == 0
                                  ? info->currentState
                                  : SnapshotTreeFindUID(info->root, d->diskMaps[i].uid);
      err = CheckDiskMapMatches(d, &d->diskMaps[i], node);
   }
   return err;
}

/* A suspended VM's state file: found where it was, or moved along with the
 * snapshots' state files (its new place in *relocated). */
SnapshotError FindSuspendFile(SnapshotFixPathsData *d, bool *found, char **relocated)
{
   SnapshotConfigInfo *info = d->info;
   *found = SnapshotFindFile(info, info->vmState, nullptr);
   // More than five characters means that something stands before ".tqsn". A missing suspend file
   // with another ending is no error: *found stays false, *relocated stays null, and
   // FixSuspendFile then does nothing.
   size_t n = strlen(info->vmState);
   if (!*found && n > 5 && strcmp(info->vmState + n - 5, ".tqsn") == 0) {
      std::string name = BaseName(info->vmState);
      for (uint32_t i = 0; i < d->numSnapMaps && *relocated == nullptr; i++) {
         // Matched by base name. If vmState is "a.tqsn" and a map says that "a.tqsn" is now
         // "/vm/new/a.tqsn", *relocated becomes a copy of that full path, which the caller has to
         // free. Maps without an old file name cannot match.
         if (d->snapMaps[i].oldFileName != nullptr && name == d->snapMaps[i].oldFileName) {
            *relocated = strdup(d->snapMaps[i].fullPath);
         }
      }
      if (*relocated == nullptr) {
         Log("SNAPSHOT: %s: Can't find suspend file %s.\n", d->fn, info->vmState);
         return Err(SNAPSHOT_NOTFOUND);
      }
   }
   return kOk;
}

/* The database's records, the running disks, the search path and the
 * configurations stored in the snapshots' state files. */
SnapshotError RewritePaths(SnapshotFixPathsData *d)
{
   // The order matters. The records are checked and changed first, while the search path is
   // complete; then it is pruned; only then are the state files rewritten, since their
   // configurations store the pruned path. The first step changes memory only, so a failure there
   // leaves the files as they were.
   SnapshotError err = SnapshotTreeIntIterate(d->info->root, SnapshotFixPathsNode, d);
   if (SnapshotIsSuccess(err)) {
      // The running state is not treated as a snapshot by SnapshotFixPathsNode, so its disks are
      // done separately here.
      SnapshotFixPathsDiskMap *running = DiskMapOf(d, 0);
      if (running != nullptr) {
         SnapshotFixDisksPathNode(d, running, d->info->currentState);
      }
      SnapshotPruneSearchPath(d);
      err = SnapshotTreeIntIterate(d->info->root, SnapshotFixPathsInsideSnapshot, d);
   }
   return err;
}

/* The suspended VM's state file: its new name, or the paths inside it. */
SnapshotError FixSuspendFile(SnapshotFixPathsData *d, bool found, char **relocated)
{
   SnapshotConfigInfo *info = d->info;
   SnapshotError err = kOk;
   // A relocated suspend file is also a mapped snapshot's state file, whose contents RewritePaths
   // deals with, so only the name changes. The string passes to info, and clearing *relocated
   // keeps FixPaths from freeing it a second time.
   if (*relocated != nullptr) {
      free(info->vmState);
      info->vmState = *relocated;
      *relocated = nullptr;
   } else if (found) {
      char *path = nullptr;
      // Looked up again because the search path was pruned after FindSuspendFile ran. If the
      // lookup yields no path, the stored name is used.
      SnapshotFindFile(info, info->vmState, &path);
      err = SnapshotFixCheckpoint(d, path != nullptr ? path : info->vmState, 0);
      free(path);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s: Failed to fix paths in suspend checkpoint: %s (%d).\n", d->fn,
             Snapshot_Err2String(err), (int)err.code);
      }
   }
   return err;
}

/* The configuration reads back, and every map entry was used. */
SnapshotError CheckAllFixed(const std::string &cfg, KeyLocatorState *klState,
                            KeySafeUserRing *ring, SnapshotFixPathsDiskMap *diskMaps,
                            uint32_t numDiskMaps, SnapshotFixPathsSnapMap *snapMaps,
                            uint32_t numSnapMaps)
{
   // The record is read only to prove that the written configuration loads, and is dropped at
   // once.
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(cfg.c_str(), klState, ring, false, 1, &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   SnapshotConfigInfoFree(info);
   // Goes on after an unfixed entry so that each of them is logged. One is enough for the result
   // to be INVAL.
   for (uint32_t i = 0; i < numDiskMaps; i++) {
      for (uint32_t k = 0; k < diskMaps[i].numDesc; k++) {
         if (!diskMaps[i].desc[k].fixed) {
            err = Err(SNAPSHOT_INVAL);
            Log("SNAPSHOT: Failed to fix path for '%s' : %s (%d).\n",
                diskMaps[i].desc[k].fullPath, Snapshot_Err2String(err), (int)err.code);
         }
      }
   }
   for (uint32_t i = 0; i < numSnapMaps; i++) {
      if (!snapMaps[i].fixed) {
         err = Err(SNAPSHOT_INVAL);
         Log("SNAPSHOT: Failed to fix path for '%s' : %s (%d).\n", snapMaps[i].fullPath,
             Snapshot_Err2String(err), (int)err.code);
      }
   }
   return err;
}

// Runs the whole fix. Each step is guarded by the success of the one before, so after a failure
// control falls through to the common cleanup. *wrote is filled in on every path and tells whether
// files may have changed, even when an error is returned.
SnapshotError FixPaths(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                       SnapshotFixPathsDiskMap *diskMaps, uint32_t numDiskMaps,
                       SnapshotFixPathsSnapMap *snapMaps, uint32_t numSnapMaps,
                       bool readOnlyTest, bool *wrote)
{
   static const char fn[] = "SnapshotFixPathsInt";
   *wrote = false;
   // Refused while a snapshot operation is still uncommitted, before the maps are even looked at.
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   // Having no maps at all is an error here, so Snapshot_FixPathsAlt returns its own success
   // before calling when nothing moved.
   if (cfgPath == nullptr || (numDiskMaps == 0 && numSnapMaps == 0)) {
      Log("SNAPSHOT: %s: Invalid input: numDiskMapEntries = %u, numSnapMapEntries = %u or null "
          "config file.\n",
          fn, numDiskMaps, numSnapMaps);
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotError err = CheckMaps(fn, diskMaps, numDiskMaps, snapMaps, numSnapMaps);
   std::string cfg;
   if (SnapshotIsSuccess(err)) {
      err = FindConfig(fn, cfgPath, numSnapMaps, &cfg);
   }
   if (!SnapshotIsSuccess(err)) {
      return err;
   }

   SnapshotConfigInfo *info = nullptr;
   err = SnapshotConfigInfoRead(cfg.c_str(), klState, ring, false, 2, &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   SnapshotFixPathsData d;
   memset(&d, 0, sizeof d);
   d.diskMaps = diskMaps;
   d.numDiskMaps = numDiskMaps;
   d.snapMaps = snapMaps;
   d.numSnapMaps = numSnapMaps;
   d.info = info;
   d.klState = klState;
   d.ring = ring;
   d.fn = fn;

   char *relocatedSuspend = nullptr;
   bool suspendFound = false;
   // From here to the read-only exit the VM is only looked at. A new check that can fail belongs
   // in this stretch, ahead of RewritePaths.
   err = CheckMapsAgainstVm(&d);
   if (SnapshotIsSuccess(err) && Has(info->vmState)) {
      err = FindSuspendFile(&d, &suspendFound, &relocatedSuspend);
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotTreeIntIterate(info->root, SnapshotCheckPathsNode, &d);
   }
   // Only a test that succeeded leaves here, with its own cleanup. A failed one skips the steps
   // below, since they need success too, and frees everything further down.
   if (SnapshotIsSuccess(err) && readOnlyTest) {
      Log("SNAPSHOT: %s: Read-only test completed successfully.\n", fn);
      free(relocatedSuspend);
      SnapshotConfigInfoFree(info);
      return kOk;
   }
   if (SnapshotIsSuccess(err)) {
      err = RewritePaths(&d);
   }
   if (SnapshotIsSuccess(err)) {
      err = FixSuspendFile(&d, suspendFound, &relocatedSuspend);
   }
   // Null if FixSuspendFile took the string over; otherwise, after an earlier failure, it is still
   // owned here.
   free(relocatedSuspend);
   if (SnapshotIsSuccess(err)) {
      // Set first, so that a commit that fails partway counts as a write. The changed records and
      // settings held in info reach the disk through this call.
      d.wrote = true;
      err = SnapshotConfigInfoCommit(info);
   }
   *wrote = d.wrote;
   SnapshotConfigInfoFree(info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   // By now the VM is committed. A failure reported here comes with *wrote true, which makes
   // Snapshot_FixPathsAlt put the old paths back.
   return CheckAllFixed(cfg, klState, ring, diskMaps, numDiskMaps, snapMaps, numSnapMaps);
}

void LogMaps(const std::vector<SnapshotFixPathsDiskMap> &disks,
             const std::vector<SnapshotFixPathsSnapMap> &snaps)
{
   for (size_t i = 0; i < disks.size(); i++) {
      Log_Level(FIX_VERBOSE, "SNAPSHOT: diskMap[%d] UID = %d\n", (int)i, disks[i].uid);
      for (uint32_t k = 0; k < disks[i].numDesc; k++) {
         Log_Level(FIX_VERBOSE, "SNAPSHOT: desc[%d].node = '%s' fullPath = '%s'.\n", (int)k,
                   disks[i].desc[k].node, disks[i].desc[k].fullPath);
      }
   }
   for (size_t i = 0; i < snaps.size(); i++) {
      Log_Level(FIX_VERBOSE, "SNAPSHOT: snapMap[%d] UID = %d fullPath = '%s'.\n", (int)i,
                snaps[i].uid, snaps[i].fullPath);
   }
}

// Frees what the entries own but not the arrays, because the arrays may be the storage of a
// vector. The pointers and counts are cleared, so a second call on the same maps does nothing.
void FreeMapContents(SnapshotFixPathsDiskMap *diskMaps, uint32_t numDiskMaps,
                     SnapshotFixPathsSnapMap *snapMaps, uint32_t numSnapMaps)
{
   for (uint32_t i = 0; diskMaps != nullptr && i < numDiskMaps; i++) {
      for (uint32_t k = 0; diskMaps[i].desc != nullptr && k < diskMaps[i].numDesc; k++) {
         free(diskMaps[i].desc[k].node);
         free(diskMaps[i].desc[k].fullPath);
      }
      free(diskMaps[i].desc);
      diskMaps[i].desc = nullptr;
      diskMaps[i].numDesc = 0;
   }
   for (uint32_t i = 0; snapMaps != nullptr && i < numSnapMaps; i++) {
      free(snapMaps[i].fullPath);
      free(snapMaps[i].oldFileName);
      snapMaps[i].fullPath = nullptr;
      snapMaps[i].oldFileName = nullptr;
   }
}

void FreeDiskMaps(std::vector<SnapshotFixPathsDiskMap> &maps)
{
   // Indexing an empty vector is undefined, hence the null for that case.
   FreeMapContents(maps.empty() ? nullptr : &maps[0], (uint32_t)maps.size(), nullptr, 0);
   maps.clear();
}

}  // namespace

extern "C" {

SnapshotError SnapshotFixPathsInt(const char *cfgPath, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, SnapshotFixPathsDiskMap *diskMaps,
                                  uint32_t numDiskMaps, SnapshotFixPathsSnapMap *snapMaps,
                                  uint32_t numSnapMaps, bool readOnlyTest)
{
   // Needed only for the call. Callers of this form do not learn whether a failed fix wrote
   // anything, and no old paths are restored for them.
   bool wrote = false;
   return FixPaths(cfgPath, klState, ring, diskMaps, numDiskMaps, snapMaps, numSnapMaps,
                   readOnlyTest, &wrote);
}

SnapshotError Snapshot_FixPaths(const char *cfgPath, KeyLocatorState *klState,
                                KeySafeUserRing *ring, SnapshotFixPathsDiskMap *diskMaps,
                                uint32_t numDiskMaps, SnapshotFixPathsSnapMap *snapMaps,
                                uint32_t numSnapMaps)
{
   return SnapshotFixPathsInt(cfgPath, klState, ring, diskMaps, numDiskMaps, snapMaps,
                              numSnapMaps, false);
}

// Also frees the two arrays, so they and their strings must come from malloc or its relatives.
void Snapshot_FreeFixPathsMaps(SnapshotFixPathsDiskMap *diskMaps, uint32_t numDiskMaps,
                               SnapshotFixPathsSnapMap *snapMaps, uint32_t numSnapMaps)
{
   FreeMapContents(diskMaps, numDiskMaps, snapMaps, numSnapMaps);
   free(diskMaps);
   free(snapMaps);
}

// The convenience form: the caller gives pairs of old and new paths, without uids or device nodes.
// The VM is read to build two sets of maps, one with the new paths for the fix and one with the
// old paths for undoing it if it fails after writing.
SnapshotError Snapshot_FixPathsAlt(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, const SnapshotFixPathsMoveList *moves,
                                   bool readOnlyTest)
{
   static const char fn[] = "Snapshot_FixPathsAlt";
   if (cfgPath == nullptr || moves == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   // A count above zero needs both of its arrays. An empty list is invalid, whereas a list of
   // identical pairs is accepted and ends in success further down.
   if ((moves->numDisks > 0 && (moves->oldDiskPaths == nullptr || moves->newDiskPaths == nullptr)) ||
       (moves->numSnaps > 0 && (moves->oldSnapPaths == nullptr || moves->newSnapPaths == nullptr)) ||
       (moves->numDisks == 0 && moves->numSnaps == 0)) {
      return Err(SNAPSHOT_INVAL);
   }
   for (uint32_t i = 0; i < moves->numDisks; i++) {
      const char *from = moves->oldDiskPaths[i];
      // Only the old path must be full at this point. The new one goes into the map as given, and
      // CheckMaps later refuses it if it is relative or, apart from nvdimm entries, missing.
      if (from == nullptr || moves->newDiskPaths[i] == nullptr || !File_IsFullPath(from)) {
         Log("SNAPSHOT: %s: Invalid entry in disk map.\n", fn);
         return Err(SNAPSHOT_INVAL);
      }
   }
   for (uint32_t i = 0; i < moves->numSnaps; i++) {
      const char *from = moves->oldSnapPaths[i];
      if (from == nullptr || moves->newSnapPaths[i] == nullptr || !File_IsFullPath(from)) {
         Log("SNAPSHOT: %s: Invalid entry in snapshot map.\n", fn);
         return Err(SNAPSHOT_INVAL);
      }
   }

   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, klState, ring, false, 1, &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   MapBuilder b;
   b.info = info;
   b.moves = moves;
   b.fn = fn;
   err = SnapshotTreeIntIterate(info->root, SnapshotGenerateFixPathsMap, &b);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to generate pathMap for snapshot nodes: %s (%d)\n", fn,
          Snapshot_Err2String(err), (int)err.code);
   } else if (moves->numDisks > 0) {
      // The running state is handled on its own, with uid 0, because SnapshotGenerateFixPathsMap
      // skips nodes that are not snapshots.
      err = SnapshotGenerateFixPathsDiskMap(&b, 0, info->currentState);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s: Failed to generate pathMap of current disks: %s (%d)\n", fn,
             Snapshot_Err2String(err), (int)err.code);
      }
   }
   // The maps hold copies of their strings, so they outlive this record. FixPaths reads the VM
   // again for itself.
   SnapshotConfigInfoFree(info);
   // Every return from here on must call this, as the vectors do not free the strings in their
   // entries.
   auto freeAll = [&b]() {
      FreeDiskMaps(b.oldDisks);
      FreeDiskMaps(b.newDisks);
      FreeMapContents(nullptr, 0, b.oldSnaps.empty() ? nullptr : &b.oldSnaps[0],
                                (uint32_t)b.oldSnaps.size());
      FreeMapContents(nullptr, 0, b.newSnaps.empty() ? nullptr : &b.newSnaps[0],
                                (uint32_t)b.newSnaps.size());
   };
   if (!SnapshotIsSuccess(err)) {
      freeAll();
      return err;
   }
   LogMaps(b.oldDisks, b.oldSnaps);
   LogMaps(b.newDisks, b.newSnaps);
   if (b.newDisks.empty() && b.newSnaps.empty()) {
      Log("SNAPSHOT: %s: All identical disks and snapshot paths were passed. Returning "
          "success.\n",
          fn);
      freeAll();
      return kOk;
   }
   bool wrote = false;
   // The vectors must not grow or be cleared during the call, since FixPaths works directly on
   // their storage.
   err = FixPaths(cfgPath, klState, ring, b.newDisks.empty() ? nullptr : &b.newDisks[0],
                  (uint32_t)b.newDisks.size(), b.newSnaps.empty() ? nullptr : &b.newSnaps[0],
                  (uint32_t)b.newSnaps.size(), readOnlyTest, &wrote);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to fix paths: %s (%d)\n", fn, Snapshot_Err2String(err),
          (int)err.code);
      if (!readOnlyTest && !wrote) {
         /* Putting the old paths back would rewrite files the failed fix
          * never touched. */
         Log("SNAPSHOT: %s: Nothing was written, old paths kept.\n", fn);
      } else if (!readOnlyTest) {
         Log("SNAPSHOT: %s: Restoring old paths...\n", fn);
         // The same fix run with the old paths as its target. It has to pass the same checks, so
         // the old files must still exist. Its own failure is only logged, and the caller gets the
         // error of the first fix.
         SnapshotError again =
            SnapshotFixPathsInt(cfgPath, klState, ring,
                                b.oldDisks.empty() ? nullptr : &b.oldDisks[0],
                                (uint32_t)b.oldDisks.size(),
                                b.oldSnaps.empty() ? nullptr : &b.oldSnaps[0],
                                (uint32_t)b.oldSnaps.size(), false);
         if (!SnapshotIsSuccess(again)) {
            Log("SNAPSHOT: %s: Failed to restore paths: %s (%d)\n", fn,
                Snapshot_Err2String(again), (int)again.code);
         }
      }
   }
   freeAll();
   return err;
}

}  // extern "C"
