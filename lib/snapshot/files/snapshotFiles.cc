/*
 * Which files make up a VM: its configuration and database, the state,
 * memory and manifest files of its snapshots, its disks with their
 * extents, logs, statistics, dumps and stores, found by name and by
 * scanning its directory.  Only reading the information can fail a query;
 * every other problem leaves the files concerned out, logged.
 *
 * The scan of the VM's directory never follows a symbolic link: what a
 * link points at may live anywhere, and callers copy or delete the list.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "core/checksum.h"
#include "objdesc/objDescLib.h"
#include "objlib/objlib.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "core/scopeGuard.h"

using snapshotint::kOk;

namespace {

/* A configuration must not drive a billion lookups. */
constexpr int32_t kMaxKeptLogs = 1000;

SnapshotError Inval()
{
   return SnapshotMakeError(SNAPSHOT_INVAL, 0);
}

SnapshotError Logged(const char *fn, SnapshotError err)
{
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
   }
   return err;
}

bool IsLink(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsRealDirectory(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

std::string CutAtFirstDot(const char *name)
{
   std::string s = name != nullptr ? name : "";
   size_t dot = s.find('.');
   return dot == std::string::npos ? s : s.substr(0, dot);
}

std::string CutAtLastDot(const char *name)
{
   std::string s = name != nullptr ? name : "";
   size_t dot = s.rfind('.');
   return dot == std::string::npos ? s : s.substr(0, dot);
}

bool EndsWith(const std::string &s, const char *suffix, bool ignoreCase)
{
   size_t m = strlen(suffix);
   if (s.size() < m) {
      return false;
   }
   return ignoreCase ? strcasecmp(s.c_str() + s.size() - m, suffix) == 0
                     : strcmp(s.c_str() + s.size() - m, suffix) == 0;
}

bool StartsWith(const std::string &s, const std::string &prefix)
{
   return s.compare(0, prefix.size(), prefix) == 0;
}

/* A name pattern: pieces matched from the start of the name. */
enum class Piece { Text, Digits, Dash, Any, End };
struct Step {
   Piece kind;
   std::string text;
};

bool Match(const std::string &name, const std::vector<Step> &pattern)
{
   size_t at = 0;
   for (const Step &s : pattern) {
      switch (s.kind) {
      case Piece::Text:
         if (name.compare(at, s.text.size(), s.text) != 0) {
            return false;
         }
         at += s.text.size();
         break;
      case Piece::Digits: {
         size_t start = at;
         while (at < name.size() && name[at] >= '0' && name[at] <= '9') {
            at++;
         }
         if (at == start) {
            return false;
         }
         break;
      }
      case Piece::Dash:
         if (at >= name.size() || (name[at] != '-' && name[at] != '_')) {
            return false;
         }
         at++;
         break;
      case Piece::Any:
         return true;
      case Piece::End:
         return at == name.size();
      }
   }
   return true;
}

Step T(const std::string &text)
{
   return Step{Piece::Text, text};
}
const Step kDigits{Piece::Digits, ""};
const Step kEnd{Piece::End, ""};

struct ScanPattern {
   std::vector<Step> steps;
   bool directory;
};

void AddMainMem(SnapshotVMFiles *files, const char *stateFile)
{
   char *mem = SnapshotMainMemFileName(stateFile);
   if (mem == nullptr) {
      return;
   }
   std::string full = File_IsFullPath(mem) ? std::string(mem)
                                           : std::string(files->info->vmPath) + "/" + mem;
   if (ObjDescLib_IsDescriptor(full.c_str())) {
      SnapshotVMFilesAdd(files, mem, true, &files->objects);
   } else {
      SnapshotVMFilesAdd(files, mem, true, &files->files);
   }
   SnapshotVMFilesAdd(files, mem, false, &files->lockTargets);
   free(mem);
}

}  // namespace

extern "C" void SnapshotVMFilesGetSnapshots(SnapshotVMFiles *files)
{
   SnapshotConfigInfo *info = files->info;
   const char *slash = strrchr(info->cfgPath, '/');
   const char *cfgName = slash != nullptr ? slash + 1 : info->cfgPath;
   std::vector<SnapshotTreeNode *> stack{info->root};
   while (!stack.empty()) {
      SnapshotTreeNode *n = stack.back();
      stack.pop_back();
      char *found = nullptr;
      if (n->fileName != nullptr && SnapshotFindFile(info, n->fileName, &found)) {
         SnapshotVMFilesAdd(files, found, true, &files->files);
         AddMainMem(files, found);
         free(found);
      }
      std::string manifest = n->backupManifest != nullptr
                                ? std::string(n->backupManifest)
                                : std::string(cfgName) + "-vss_manifests" +
                                     std::to_string(n->uid) + ".zip";
      found = nullptr;
      if (SnapshotFindFile(info, manifest.c_str(), &found)) {
         SnapshotVMFilesAdd(files, found, true, &files->files);
         free(found);
      }
      if (n->child != nullptr) {
         stack.push_back(n->child);
      }
      if (n->sibling != nullptr) {
         stack.push_back(n->sibling);
      }
   }
}

namespace {

}  // namespace

extern "C" void SnapshotVMFilesGetNonPersistentDisks(SnapshotVMFiles *files)
{
   static const char fn[] = "SnapshotVMFilesGetNonPersistentDisks";
   SnapshotConfigInfo *info = files->info;
   for (int32_t k = 0; k < info->currentState->numDisks; k++) {
      SnapshotDiskInfo *d = &info->currentState->disks[k];
      if (d->redo == nullptr || d->redo[0] == '\0') {
         continue;
      }
      char *full = Snapshot_MakeFullPath(info->workingDir, info->vmPath, d->redo);
      if (full == nullptr) {
         Log("SNAPSHOT: %s: Could not build full path for '%s'\n", fn, d->redo);
         continue;
      }
      SnapshotVMFilesAdd(files, full, true, &files->disks);
      free(full);
   }
}

namespace {

void ScanDirectory(SnapshotVMFiles *files)
{
   SnapshotConfigInfo *info = files->info;
   bool ft = info->ftUuid == nullptr || info->ftUuid[0] == '\0';
   std::vector<ScanPattern> patterns;
   if (info->scoreboardFile != nullptr) {
      std::string base = CutAtLastDot(info->scoreboardFile);
      patterns.push_back({{T(base), T("-"), kDigits, T(".scoreboard"), kEnd}, false});
      patterns.push_back({{T(base), T("-"), kDigits, T(".scoreboardData"), kEnd}, false});
   }
   std::string logBase = CutAtFirstDot(info->logFile);
   if (!logBase.empty()) {
      patterns.push_back({{T(logBase), T("-"), kDigits, T(".log"), kEnd}, false});
   }
   std::string guestBase = CutAtFirstDot(info->guestLog);
   if (!guestBase.empty()) {
      patterns.push_back({{T(guestBase), T("-"), kDigits, T(".log"), kEnd}, false});
   }
   patterns.push_back({{T("vprintproxy"), T("-"), kDigits, T(".log"), kEnd}, false});
   patterns.push_back({{T("hbrtmp"), T("."), kDigits, T("."), kDigits, kEnd}, false});
   patterns.push_back({{T("stats"), T("-"), kDigits, kEnd}, true});
   patterns.push_back({{T("stats32"), T("-"), kDigits, kEnd}, false});
   if (!logBase.empty()) {
      patterns.push_back({{T(logBase), T("-"), T("stats"), T("-"), kDigits, T(".log"), kEnd},
                          false});
   }
   patterns.push_back({{T("mksSandbox"), T("-"), kDigits, T(".log"), kEnd}, false});
   patterns.push_back({{T("mksSandbox"), T(".log"), kEnd}, false});
   patterns.push_back({{T("mksSandbox"), kEnd}, true});
   for (const char *p : {"callstacks.vcpu", "samples.vcpu"}) {
      patterns.push_back(
         {{T(p), kDigits, T("."), kDigits, T("."), kDigits, kEnd}, false});
   }
   if (ft) {
      patterns.push_back({{T(".ft-generation"), kEnd}, false});
      patterns.push_back({{T(".ft-generation"), kDigits, kEnd}, false});
      patterns.push_back({{T("shared.tqft"), kEnd}, false});
   }
   char **names = nullptr;
   int n = File_ListDirectory(info->vmPath, &names);
   for (int i = 0; i < n; i++) {
      std::string name = names[i];
      free(names[i]);
      const ScanPattern *hit = nullptr;
      for (const ScanPattern &p : patterns) {
         if (Match(name, p.steps)) {
            hit = &p;
            break;
         }
      }
      bool file = false;
      if (hit == nullptr && info->vmName != nullptr) {
         std::string vmName = info->vmName;
         static const char *const kDumpPrefixes[] = {"norvane-core", "norvane64-core", "core.",
                                                    "gmmcore",      "vmmcores",       "tqx-zdump",
                                                    "tqx-debug-zdump"};
         file = Match(name, {T(vmName), T("-"), kDigits, T(".png"), kEnd}) || name == "core" ||
                EndsWith(name, ".dmp", false) ||
                (StartsWith(name, "tqx-" + vmName.substr(0, 20)) &&
                 EndsWith(name, ".vswp", false));
         for (const char *prefix : kDumpPrefixes) {
            file = file || StartsWith(name, prefix);
         }
      }
      if (hit != nullptr && hit->directory) {
         SnapshotVMFilesAdd(files, name.c_str(), true, &files->directories);
      } else if (hit != nullptr || file) {
         SnapshotVMFilesAdd(files, name.c_str(), true, &files->files);
      }
   }
   free(names);
}

void GetFTLockFiles(SnapshotVMFiles *files)
{
   static const char fn[] = "SnapshotVMFilesGetFTLockFile";
   SnapshotConfigInfo *info = files->info;
   if (info->ftLockFile == nullptr || info->ftLockFile[0] == '\0') {
      return;
   }
   std::string given = File_IsFullPath(info->ftLockFile)
                          ? std::string(info->ftLockFile)
                          : std::string(info->vmPath) + "/" + info->ftLockFile;
   char *full = File_FullPath(given.c_str());
   if (full == nullptr) {
      Log("SNAPSHOT: %s Error getting full path: %s\n", fn, info->ftLockFile);
      return;
   }
   char *dir = nullptr, *base = nullptr;
   File_GetPathName(full, &dir, &base);
   free(full);
   if (dir == nullptr || base == nullptr || base[0] == '\0') {
      Log("SNAPSHOT: %s Error getting path: %s\n", fn, info->ftLockFile);
      free(dir);
      free(base);
      return;
   }
   char **names = nullptr;
   int n = File_ListDirectory(dir, &names);
   if (n < 0) {
      Log("SNAPSHOT: %s Error listing: %s\n", fn, dir);
   }
   for (int i = 0; i < n; i++) {
      if (Match(names[i], {T(base), kEnd}) || Match(names[i], {T(base), kDigits, kEnd})) {
         SnapshotVMFilesAdd(files, (std::string(dir) + "/" + names[i]).c_str(), true,
                            &files->files);
      }
      free(names[i]);
   }
   free(names);
   free(dir);
   free(base);
}

}  // namespace

extern "C" void SnapshotVMFilesGetMisc(SnapshotVMFiles *files)
{
   SnapshotConfigInfo *info = files->info;
   auto add = [files](const char *name) {
      if (name != nullptr && name[0] != '\0') {
         SnapshotVMFilesAdd(files, name, true, &files->files);
      }
   };
   /* 1. The suspend state. */
   if (info->vmState != nullptr && info->vmState[0] != '\0') {
      add(info->vmState);
      AddMainMem(files, info->vmState);
   } else if (info->vmName != nullptr) {
      char *dir = SnapshotConfigGetWorkingDir(info);
      char hash[16];
      snprintf(hash, sizeof hash, "%08x", Util_HashString(info->vmPath));
      std::string state = std::string(dir) + "/" + info->vmName + "-" + hash + ".tqss";
      free(dir);
      add(state.c_str());
      AddMainMem(files, state.c_str());
   }
   /* 2. The memory file named by the VM's UUID location. */
   if (info->uuidLocation != nullptr) {
      unsigned b[16];
      const char *p = info->uuidLocation;
      int got = 0;
      while (*p != '\0' && got < 16) {
         unsigned v;
         int used = 0;
         if (sscanf(p, "%2x%n", &v, &used) == 1 && used == 2) {
            b[got++] = v;
            p += 2;
         } else {
            p++;
         }
      }
      if (got == 16) {
         char text[64];
         snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x.tqem",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                  b[12], b[13], b[14], b[15]);
         add(text);
         SnapshotVMFilesAdd(files, text, false, &files->lockTargets);
      }
   }
   /* 3. Fixed names. */
   for (const char *name :
        {"gmon.kstats", "gmon.kstats32", "gmon.kstats64", "gmon.monitor", "gmon.monitor32",
         "gmon.monitor32.1", "gmon.monitor64", "gmon.monitor64.1", "gmon.perf",
         "gmon.perf_kstats", "gmon.monitor32.0", "gmon.monitor64.0", "status",
         "vprintproxy.log", "autoinst.flp", "autoinst.iso", "moltra.out", "moltra.err"}) {
      add(name);
   }
   /* 4. Swap, host log, deploy package. */
   if (info->swapPath != nullptr && info->swapPath[0] != '\0') {
      if (ObjDescLib_IsDescriptor(info->swapPath)) {
         SnapshotVMFilesAdd(files, info->swapPath, true, &files->objects);
      } else {
         add(info->swapPath);
      }
   }
   add(info->hostLog);
   add(info->deployPkgFile);
   /* 5. Logs. */
   std::string statsLog = CutAtFirstDot(info->logFile) + "-stats.log";
   add(statsLog.c_str());
   add(info->logFile);
   add(info->guestLog);
   if (info->scoreboardFile != nullptr) {
      add(info->scoreboardFile);
      add((std::string(info->scoreboardFile) + "Data").c_str());
   }
   SnapshotVMFilesAdd(files, "stats", true, &files->directories);
   /* 6. The directory scan. */
   ScanDirectory(files);
   /* 7-9. Extended configuration, scripts, NVRAM and stores. */
   add(info->extendedConfigPath);
   std::string scripts = std::string(info->vmPath) + "/scripts";
   if (IsRealDirectory(scripts)) {
      char **names = nullptr;
      int n = File_ListDirectory(scripts.c_str(), &names);
      for (int i = 0; i < n; i++) {
         std::string name = names[i];
         if (EndsWith(name, ".xml", true) || EndsWith(name, ".vmac", true)) {
            add((scripts + "/" + name).c_str());
         }
         free(names[i]);
      }
      free(names);
   }
   add(info->nvramPath);
   add(info->namespaceStorePath);
   add(info->namespaceStoreJournal);
   add(info->diskStorePath);
   add(info->diskStoreJournal);
   add(info->vmStorePath);
   add(info->vmStoreJournal);
   /* 10. Fault tolerance. */
   if (info->ftUuid == nullptr || info->ftUuid[0] == '\0') {
      add(info->ftMetadataFile);
      GetFTLockFiles(files);
   }
}

namespace {

/* Every regular file below dir, symbolic links neither listed nor
 * followed. */
void FlattenDirectory(const std::string &dir, SnapshotStringList **out)
{
   static const char fn[] = "SnapshotVMFilesFlattenDirectory";
   std::vector<std::string> pending{dir};
   while (!pending.empty()) {
      std::string d = pending.back();
      pending.pop_back();
      char **names = nullptr;
      int n = File_ListDirectory(d.c_str(), &names);
      if (n < 0) {
         Log("SNAPSHOT: %s Error listing directory: %s\n", fn, d.c_str());
         continue;
      }
      for (int i = 0; i < n; i++) {
         std::string path = d + "/" + names[i];
         free(names[i]);
         struct stat st;
         if (lstat(path.c_str(), &st) != 0) {
            continue;
         }
         if (S_ISDIR(st.st_mode)) {
            pending.push_back(path);
         } else if (S_ISREG(st.st_mode)) {
            SnapshotStrListPrepend(out, path.c_str());
         }
      }
      free(names);
   }
}

struct ExtentVisit {
   const char *disk;
   SnapshotStringList *list = nullptr;
   bool sawDisk = false;
};

void AddExtent(void *data, const char *fileName, int32_t, int32_t)
{
   static const char fn[] = "SnapshotVMFilesAddExtent";
   ExtentVisit *v = static_cast<ExtentVisit *>(data);
   if (fileName == nullptr) {
      return;
   }
   if (!ObjLib_IsFilePath(fileName)) {
      Log("SNAPSHOT: %s Ignoring non-file object %s\n", fn, fileName);
      return;
   }
   std::string path = fileName;
   if (!File_IsFullPath(fileName)) {
      /* Extents are named beside their descriptor. */
      const char *slash = strrchr(v->disk, '/');
      path = (slash != nullptr ? std::string(v->disk, slash - v->disk) : std::string(".")) +
             "/" + fileName;
   }
   if (path == v->disk) {
      v->sawDisk = true;
   }
   SnapshotStrListPrepend(&v->list, path.c_str());
}

void FlattenDisk(SnapshotConfigInfo *info, const char *disk, SnapshotStringList **out)
{
   static const char fn[] = "SnapshotVMFilesFlattenDisk";
   ExtentVisit v;
   v.disk = disk;
   DiskLibError err = DiskLib_EnumExtents(disk, info->authKeys, AddExtent, &v);
   if (DISKLIB_FAILED(err)) {
      Log("SNAPSHOT: %s Error enumerating disk %s: %s (%d).\n", fn, disk,
          DiskLib_Err2String(err), (int)err);
   }
   if (!v.sawDisk) {
      SnapshotStrListPrepend(&v.list, disk);
   }
   SnapshotStrListAppendCopy(v.list, out);
   SnapshotStrListFree(v.list);
}

SnapshotError ReadForList(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                          SnapshotConfigInfo **info)
{
   return SnapshotConfigInfoGetEx(cfgPath, klState, ring, SnapshotConfigMode(), true, 1, false,
                                  info);
}

void AppendList(SnapshotStringList *list, SnapshotStringList **out, int32_t *count)
{
   if (count != nullptr) {
      *count = SnapshotStrListCount(list);
   }
   SnapshotStringList **tail = out;
   while (*tail != nullptr) {
      tail = &(*tail)->next;
   }
   *tail = list;
}

SnapshotError FilesOfSnapshot(SnapshotConfigInfo *info, int32_t uid, SnapshotStringList **list,
                              int32_t *count)
{
   SnapshotStringList *found = nullptr;
   int32_t n = 0;
   SnapshotError err = SnapshotGetSnapshotFiles(info, uid, &found, &n);
   if (SnapshotIsSuccess(err)) {
      AppendList(found, list, nullptr);
      *count = n;
   }
   return err;
}

}  // namespace

extern "C" {

void SnapshotVMFilesAdd(SnapshotVMFiles *files, const char *name, bool mustExist,
                        SnapshotStringList **list)
{
   if (name == nullptr || name[0] == '\0') {
      return;
   }
   std::string path = File_IsFullPath(name) ? std::string(name)
                                            : std::string(files->info->vmPath) + "/" + name;
   if (!mustExist || Exists(path)) {
      SnapshotStrListPrepend(list, path.c_str());
   }
}

void SnapshotVMFilesFree(SnapshotVMFiles *files)
{
   SnapshotStrListFree(files->files);
   SnapshotStrListFree(files->directories);
   SnapshotStrListFree(files->disks);
   SnapshotStrListFree(files->objects);
   SnapshotStrListFree(files->lockTargets);
   files->files = files->directories = files->disks = files->objects = files->lockTargets =
      nullptr;
}

SnapshotError SnapshotDiskTreeListFiles(SnapshotVMFiles *files, bool skipSentinels,
                                        bool tolerateErrors)
{
   SnapshotDiskTreeOptions options = {false, skipSentinels, false, tolerateErrors, nullptr};
   SnapshotDiskTreeNode *root = nullptr;
   SnapshotError err = SnapshotDiskTreeGetEx(files->info, &options, &root);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   std::vector<SnapshotDiskTreeNode *> stack{root};
   while (!stack.empty()) {
      SnapshotDiskTreeNode *n = stack.back();
      stack.pop_back();
      if (n->fileName != nullptr && n->exists) {
         SnapshotVMFilesAdd(files, n->fileName, true, &files->disks);
      }
      if (n->firstChild != nullptr) {
         stack.push_back(n->firstChild);
      }
      if (n->nextSibling != nullptr) {
         stack.push_back(n->nextSibling);
      }
   }
   SnapshotDiskTreeFree(root, true);
   return kOk;
}

SnapshotError Snapshot_GetVMFiles(const char *cfgPath, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, SnapshotStringList **list)
{
   static const char fn[] = "Snapshot_GetVMFiles";
   if (cfgPath == nullptr || list == nullptr) {
      return Inval();
   }
   norvane::FreePtr<char> full(File_FullPath(cfgPath));
   if (full == nullptr) {
      Log("SNAPSHOT: %s: File_FullPath failed on %s\n", fn, cfgPath);
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_GENERIC);
   }
   norvane::OwnedSnapshotInfo info;
   SnapshotError err = ReadForList(full.get(), klState, ring, norvane::Out(info));
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   /* The file lists point into the information: they go first. */
   SnapshotVMFiles files = {};
   files.info = info.get();
   norvane::ScopeExit freeFiles([&files] { SnapshotVMFilesFree(&files); });
   err = SnapshotDiskTreeListFiles(&files, true, true);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   SnapshotVMFilesAdd(&files, full.get(), true, &files.files);
   char *temp = FileIO_AtomicTempPath(full.get());
   SnapshotVMFilesAdd(&files, temp, true, &files.files);
   free(temp);
   SnapshotVMFilesAdd(&files, info->tqsdPath, true, &files.files);
   full.reset();
   SnapshotVMFilesGetSnapshots(&files);
   SnapshotVMFilesGetNonPersistentDisks(&files);
   SnapshotVMFilesGetMisc(&files);

   SnapshotStringList *result = nullptr;
   SnapshotStrListAppendCopy(files.files, &result);
   for (SnapshotStringList *d = files.directories; d != nullptr; d = d->next) {
      if (!IsLink(d->str) && IsRealDirectory(d->str)) {
         FlattenDirectory(d->str, &result);
      }
   }
   for (SnapshotStringList *d = files.disks; d != nullptr; d = d->next) {
      FlattenDisk(info.get(), d->str, &result);
   }
   AppendList(result, list, nullptr);
   return kOk;
}

SnapshotError Snapshot_GetDiskFiles(const char *cfgPath, KeyLocatorState *klState,
                                    KeySafeUserRing *ring, bool tolerateErrors,
                                    SnapshotStringList **disks)
{
   static const char fn[] = "Snapshot_GetDiskFiles";
   if (cfgPath == nullptr || disks == nullptr) {
      return Inval();
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = ReadForList(cfgPath, klState, ring, &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   SnapshotVMFiles files = {};
   files.info = info;
   err = SnapshotDiskTreeListFiles(&files, false, tolerateErrors);
   if (SnapshotIsSuccess(err)) {
      AppendList(files.disks, disks, nullptr);
      files.disks = nullptr;
   }
   SnapshotVMFilesFree(&files);
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

SnapshotError Snapshot_GetConfigFiles(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, SnapshotStringList **list,
                                      int32_t *count)
{
   static const char fn[] = "Snapshot_GetConfigFiles";
   if (cfgPath == nullptr || list == nullptr || count == nullptr) {
      return Inval();
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 1,
                                              &info);
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigInfoExpandVM(info);
   }
   if (!SnapshotIsSuccess(err)) {
      SnapshotConfigInfoFree(info);
      return Logged(fn, err);
   }
   SnapshotVMFiles files = {};
   files.info = info;
   SnapshotVMFilesAdd(&files, info->tqsdPath, true, &files.files);
   SnapshotVMFilesAdd(&files, info->nvramPath, true, &files.files);
   AppendList(files.files, list, count);
   files.files = nullptr;
   SnapshotConfigInfoFree(info);
   return kOk;
}

SnapshotError Snapshot_GetLogFiles(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, SnapshotStringList **list,
                                   int32_t *count)
{
   static const char fn[] = "Snapshot_GetLogFiles";
   if (cfgPath == nullptr || list == nullptr || count == nullptr) {
      return Inval();
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 1,
                                              &info);
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigInfoExpandVM(info);
   }
   if (!SnapshotIsSuccess(err)) {
      SnapshotConfigInfoFree(info);
      return Logged(fn, err);
   }
   SnapshotConfigDict *c = &info->config;
   char *defined = SnapshotConfigGetString(c, nullptr, "tqx.log.filename");
   char *name = defined != nullptr ? SnapshotConfigGetString(c, nullptr, "tqx.log.fileName")
                                   : SnapshotConfigGetString(c, "norvane.log", "log.filename");
   free(defined);
   char *keepDefined = SnapshotConfigGetString(c, nullptr, "tqx.log.keepold");
   int32_t keep = keepDefined != nullptr ? SnapshotConfigGetInt(c, 3, "tqx.log.keepold")
                                         : SnapshotConfigGetInt(c, 3, "log.keepold");
   free(keepDefined);
   if (keep < 0 || keep > kMaxKeptLogs) {
      int32_t clamped = keep < 0 ? 0 : kMaxKeptLogs;
      Log("SNAPSHOT: %s: %d kept logs taken as %d.\n", fn, keep, clamped);
      keep = clamped;
   }
   SnapshotVMFiles files = {};
   files.info = info;
   if (name != nullptr && name[0] != '\0') {
      std::string path = File_IsFullPath(name) ? std::string(name)
                                               : std::string(info->vmPath) + "/" + name;
      SnapshotVMFilesAdd(&files, path.c_str(), true, &files.files);
      size_t dot = path.rfind('.');
      size_t slash = path.rfind('/');
      std::string stem = path, ext;
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
         stem = path.substr(0, dot);
         ext = path.substr(dot + 1);
      }
      for (int32_t i = 0; i < keep; i++) {
         std::string old = stem + "-" + std::to_string(i) + "." + ext;
         SnapshotVMFilesAdd(&files, old.c_str(), true, &files.files);
      }
   }
   free(name);
   AppendList(files.files, list, count);
   files.files = nullptr;
   SnapshotConfigInfoFree(info);
   return kOk;
}

SnapshotError Snapshot_GetSuspendFiles(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, Dictionary *dict,
                                       SnapshotStringList **list, int32_t *count)
{
   static const char fn[] = "Snapshot_GetSuspendFiles";
   if (cfgPath == nullptr || list == nullptr || count == nullptr) {
      return Inval();
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      dict != nullptr
         ? SnapshotConfigInfoReadFromCfgDict(cfgPath, dict, 1, &info)
         : SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 1, &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   SnapshotStringList *found = nullptr;
   char *state = nullptr;
   if (info->vmState != nullptr && info->vmState[0] != '\0' &&
       SnapshotFindFile(info, info->vmState, &state)) {
      SnapshotStrListPrepend(&found, state);
      char *mem = SnapshotMainMemFileName(state);
      if (mem != nullptr && File_Exists(mem)) {
         SnapshotStrListPrepend(&found, mem);
      }
      free(mem);
      free(state);
   }
   AppendList(found, list, count);
   if (dict != nullptr) {
      /* The dictionary stays the caller's. */
      info->config.dict = nullptr;
   }
   SnapshotConfigInfoFree(info);
   return kOk;
}

SnapshotError Snapshot_GetFilesOfSnapshot(const char *cfgPath, KeyLocatorState *klState,
                                          KeySafeUserRing *ring, int32_t uid,
                                          SnapshotStringList **list, int32_t *count)
{
   static const char fn[] = "Snapshot_GetFilesOfSnapshot";
   if (cfgPath == nullptr || list == nullptr || count == nullptr || uid == 0) {
      return Inval();
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 1,
                                              &info);
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigInfoExpandVM(info);
   }
   if (SnapshotIsSuccess(err)) {
      err = FilesOfSnapshot(info, uid, list, count);
   }
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

SnapshotError Snapshot_GetFilesOfSnapshotFromBuffers(const char *configText,
                                                     const char *databaseText, int32_t uid,
                                                     SnapshotStringList **list, int32_t *count)
{
   static const char fn[] = "Snapshot_GetFilesOfSnapshotFromBuffers";
   if (configText == nullptr || databaseText == nullptr || list == nullptr ||
       count == nullptr) {
      return Inval();
   }
   SnapshotConfigInfo *info = SnapshotConfigInfoReadFromBuffers(configText, databaseText);
   if (info == nullptr) {
      return Logged(fn, SnapshotMakeError(SNAPSHOT_CONFIG, 0));
   }
   SnapshotError err = FilesOfSnapshot(info, uid, list, count);
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

}  // extern "C"
