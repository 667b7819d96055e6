/*
 * Small services the snapshot modules share: finding a VM's files, path
 * text, the mapping of lower layers' errors, the database file lock, string
 * lists, and the permission bits of every file the library creates.
 *
 * Permission bits follow the VM configuration's own: a class chosen from
 * its mode decides the bits of new files, and the result never grants a
 * read or write bit the configuration itself does not have (a configuration
 * that nobody else may read gets no world-readable database).
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "file/file.h"
#include "file/fileDir.h"
#include "file/fileIO.h"
#include "file/fileLock.h"
#include "log/log.h"
#include "core/err.h"
#include "core/panic.h"
#include "system/posix.h"
#include "objlib/objlib.h"
#include "snapshot/tree/snapshotInt.h"

namespace {

char *Dup(const char *s)
{
   return s != nullptr ? strdup(s) : nullptr;
}

bool EndsWithNoCase(const char *name, const char *suffix)
{
   size_t n = strlen(name);
   size_t m = strlen(suffix);
   return n >= m && strcasecmp(name + n - m, suffix) == 0;
}

struct FolderMemo {
   int holds = 0;
   std::unordered_map<std::string, std::string> real;
   /* Found disks: the VM's folder, its search path and the name asked, to
    * the full path the search gave. */
   std::unordered_map<std::string, std::string> disks;
   /* The full paths in disks: real paths of existing files. */
   std::unordered_set<std::string> found;
   /* The regular files of each folder a disk was looked for in, read once:
    * a disk listed there exists and is no link, as an lstat would say. */
   std::unordered_map<std::string, std::unordered_set<std::string>> plainFiles;
};

thread_local FolderMemo gFolderMemo;

/*
 * The real path of the file at candidate, with its folder's real path taken
 * from the memo. Only a full path to an existing file that is no link, named
 * by neither "." nor "..", is joined to its folder: for it the join is what a
 * whole resolution gives. Anything else answers false and is resolved whole.
 */
/* Whether the folder's listing shows base as a regular file (false when
 * it cannot tell: the caller then asks the file itself). */
bool ListedPlainFile(const std::string &folder, const std::string &base)
{
   auto it = gFolderMemo.plainFiles.find(folder);
   if (it == gFolderMemo.plainFiles.end()) {
      std::unordered_set<std::string> names;
      if (DIR *d = opendir(folder.c_str())) {
         while (struct dirent *e = readdir(d)) {
            if (e->d_type == DT_REG) {
               names.insert(e->d_name);
            }
         }
         closedir(d);
      }
      it = gFolderMemo.plainFiles.emplace(folder, std::move(names)).first;
   }
   return it->second.count(base) != 0;
}

bool ResolveThroughMemo(const std::string &candidate, char **fullPath, bool disk)
{
   size_t slash = candidate.rfind('/');
   if (candidate.empty() || candidate[0] != '/' || slash == std::string::npos ||
       slash + 1 == candidate.size()) {
      return false;
   }
   std::string base = candidate.substr(slash + 1);
   if (base == "." || base == "..") {
      return false;
   }
   std::string folder = slash == 0 ? std::string("/") : candidate.substr(0, slash);
   struct stat st;
   if (!(disk && ListedPlainFile(folder, base)) &&
       (Posix_Lstat(candidate.c_str(), &st) != 0 || S_ISLNK(st.st_mode))) {
      return false;
   }
   auto it = gFolderMemo.real.find(folder);
   if (it == gFolderMemo.real.end()) {
      char *real = Posix_RealPath(folder.c_str());
      if (real == nullptr) {
         return false;
      }
      it = gFolderMemo.real.emplace(folder, real).first;
      free(real);
   }
   const std::string &dir = it->second;
   std::string joined = dir == "/" ? dir + base : dir + "/" + base;
   *fullPath = strdup(joined.c_str());
   return *fullPath != nullptr;
}

/* joined, when given, tells whether the answer is a folder's real path
 * joined to the name of a file that is no link (a real path itself). */
bool FindFile(SnapshotConfigInfo *info, const char *name, char **fullPath, bool *joined,
              bool disk = false)
{
   if (joined != nullptr) {
      *joined = false;
   }
   if (fullPath != nullptr) {
      *fullPath = nullptr;
   }
   if (name == nullptr || name[0] == '\0') {
      Warning("SNAPSHOT: %s: file name is empty.\n", "SnapshotFindFile");
      return false;
   }
   if (strstr(name, "://") != nullptr) {
      /* An object of another back end: only its existence can be asked. */
      return ObjLib_Exists(name);
   }
   if (fullPath != nullptr && gFolderMemo.holds > 0) {
      /* The first place a search looks: the name itself, or beside the VM. */
      std::string candidate = File_IsFullPath(name) ? std::string(name)
                                             : std::string(info->vmPath != nullptr
                                                              ? info->vmPath : "") +
                                                  "/" + name;
      if (ResolveThroughMemo(candidate, fullPath, disk)) {
         if (joined != nullptr) {
            *joined = true;
         }
         return true;
      }
   }
   char *found = nullptr;
   if (!File_FindFileInSearchPath(name, info->fileSearchPath, info->vmPath, &found)) {
      return false;
   }
   if (fullPath != nullptr) {
      *fullPath = found;
   } else {
      free(found);
   }
   return true;
}

}  // namespace

extern "C" {

/* ---- Files and paths ---- */

void SnapshotFolderMemoHold(void)
{
   gFolderMemo.holds++;
}

void SnapshotFolderMemoRelease(void)
{
   if (gFolderMemo.holds > 0 && --gFolderMemo.holds == 0) {
      gFolderMemo.real.clear();
      gFolderMemo.disks.clear();
      gFolderMemo.found.clear();
      gFolderMemo.plainFiles.clear();
   }
}

void SnapshotFolderMemoForgetDisks(void)
{
   gFolderMemo.disks.clear();
   gFolderMemo.found.clear();
   gFolderMemo.plainFiles.clear();
}

bool SnapshotFolderMemoFoundDisk(const char *fullPath)
{
   return fullPath != nullptr && gFolderMemo.found.count(fullPath) != 0;
}

bool SnapshotFindDisk(SnapshotConfigInfo *info, const char *name, char **fullPath)
{
   if (fullPath == nullptr || gFolderMemo.holds == 0 || name == nullptr || name[0] == '\0' ||
       strstr(name, "://") != nullptr) {
      return SnapshotFindFile(info, name, fullPath);
   }
   std::string key = std::string(info->vmPath != nullptr ? info->vmPath : "") + '\0' +
                     (info->fileSearchPath != nullptr ? info->fileSearchPath : "") + '\0' +
                     name;
   auto it = gFolderMemo.disks.find(key);
   if (it != gFolderMemo.disks.end()) {
      *fullPath = strdup(it->second.c_str());
      return *fullPath != nullptr;
   }
   bool joined = false;
   if (!FindFile(info, name, fullPath, &joined, true)) {
      return false;
   }
   if (*fullPath != nullptr && gFolderMemo.disks.emplace(std::move(key), *fullPath).second &&
       joined) {
      gFolderMemo.found.insert(*fullPath);
   }
   return true;
}

bool SnapshotFindFile(SnapshotConfigInfo *info, const char *name, char **fullPath)
{
   return FindFile(info, name, fullPath, nullptr);
}

char *SnapshotJoinPath(const char *directory, const char *vmPath, const char *name)
{
   std::string joined;
   std::string vm = vmPath != nullptr ? vmPath : "";
   std::string base = name != nullptr ? name : "";
   if (directory == nullptr || directory[0] == '\0' || strcasecmp(directory, ".") == 0) {
      joined = vm + "/" + base;
   } else if (File_IsFullPath(directory)) {
      joined = std::string(directory) + "/" + base;
   } else {
      joined = vm + "/" + directory + "/" + base;
   }
   return strdup(joined.c_str());
}

char *Snapshot_MakeFullPath(const char *directory, const char *vmPath, const char *name)
{
   char *joined = SnapshotJoinPath(directory, vmPath, name);
   char *full = File_FullPath(joined);
   if (full == nullptr) {
      Log("SNAPSHOT: %s: File_FullPath failed on %s\n", __func__, joined);
   }
   free(joined);
   return full;
}

char *SnapshotStripConfigExtension(const char *name)
{
   static const char *const kExtensions[] = {".tqx", ".cfg", ".ruru", ".tqxa"};
   std::string text = name != nullptr ? name : "";
   size_t dot = text.rfind('.');
   if (dot != std::string::npos && text.find('/', dot) == std::string::npos) {
      for (const char *ext : kExtensions) {
         if (text.compare(dot, std::string::npos, ext) == 0) {
            text.erase(dot);
            break;
         }
      }
   }
   return strdup(text.c_str());
}

char *SnapshotSplitExtension(char *path)
{
   char *slash = strrchr(path, '/');
   char *dot = strrchr(path, '.');
   if (dot == nullptr || (slash != nullptr && dot < slash)) {
      return strdup("tqdk");
   }
   *dot = '\0';
   return strdup(dot + 1);
}

char *SnapshotMainMemFileName(const char *stateFile)
{
   return File_ReplaceExtension(stateFile, ".tqem", 2, ".tqsn", ".tqss");
}

/* ---- Error mapping ---- */

SnapshotError SnapshotMakeFileIOError(FileIOResult result)
{
   return result == FILEIO_SUCCESS ? SnapshotMakeError(SNAPSHOT_SUCCESS, 0)
                                   : SnapshotMakeError(SNAPSHOT_FILEIO, (uint64_t)result);
}

SnapshotError SnapshotMakeEncFileError(uint64_t encError)
{
   if (encError < 12) {
      return SnapshotMakeFileIOError((FileIOResult)encError);
   }
   return SnapshotMakeError(SNAPSHOT_ENCFILE, encError);
}

SnapshotError SnapshotMakeObjLibError(uint64_t objError)
{
   uint32_t cls = (uint32_t)(objError & 0xff);
   if (objError == OBJLIB_SUCCESS) {
      return SnapshotMakeError(SNAPSHOT_SUCCESS, 0);
   }
   if (cls == OBJLIB_CLASS_FILEIO || cls == OBJLIB_CLASS_ENCFILE) {
      return SnapshotMakeError(SNAPSHOT_FILEIO, objError >> 16);
   }
   return SnapshotMakeError(SNAPSHOT_OBJLIB, objError);
}

SnapshotError SnapshotMakeDiskLibError(uint64_t diskError)
{
   return diskError == 0 ? SnapshotMakeError(SNAPSHOT_SUCCESS, 0)
                         : SnapshotMakeError(SNAPSHOT_DISKLIB, diskError);
}

SnapshotError SnapshotMapErrno(int error)
{
   switch (error) {
   case EPERM:
   case EACCES:
   case EROFS:
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_NOPERM);
   case ENOENT:
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_NOTFOUND);
   case ENAMETOOLONG:
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_NAMELONG);
   default:
      Warning("%s: Unexpected error code: %d\n", __func__, error);
      return SnapshotMakeError(SNAPSHOT_NOPERM, 0);
   }
}

/* ---- Locks ---- */

SnapshotError SnapshotLockFile(const char *path, bool shared, FileLockToken **token)
{
   int error = 0;
   *token = FileLock_Lock(path, shared, SNAPSHOT_LOCK_WAIT_MSEC, &error, nullptr);
   if (*token != nullptr) {
      return SnapshotMakeError(SNAPSHOT_SUCCESS, 0);
   }
   if (error == 0) {
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_LOCK);
   }
   if (error == EAGAIN) {
      /* The wait ran out: another process holds the database. */
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_LOCK);
   }
   return SnapshotMapErrno(error);
}

void SnapshotUnlockFile(FileLockToken *token)
{
   if (token == nullptr) {
      return;
   }
   int error = 0;
   if (!FileLock_Unlock(token, &error, nullptr)) {
      Warning("SNAPSHOT: Failed to unlock file: %s.\n", Err_Errno2String(error));
   }
}

/* ---- String lists ---- */

void SnapshotStrListPrepend(SnapshotStringList **list, const char *str)
{
   SnapshotStringList *item = (SnapshotStringList *)calloc(1, sizeof *item);
   item->str = Dup(str);
   item->next = *list;
   *list = item;
}

void SnapshotStrListAppend(SnapshotStringList **list, const char *str)
{
   while (*list != nullptr) {
      list = &(*list)->next;
   }
   SnapshotStrListPrepend(list, str);
}

void SnapshotStrListAppendCopy(const SnapshotStringList *source, SnapshotStringList **destination)
{
   while (*destination != nullptr) {
      destination = &(*destination)->next;
   }
   for (; source != nullptr; source = source->next) {
      SnapshotStrListPrepend(destination, source->str);
      destination = &(*destination)->next;
   }
}

bool SnapshotStrListContains(const SnapshotStringList *list, const char *str)
{
   for (; list != nullptr; list = list->next) {
      if (list->str != nullptr && str != nullptr && strcmp(list->str, str) == 0) {
         return true;
      }
   }
   return false;
}

bool SnapshotStrListRemove(SnapshotStringList **list, const char *str)
{
   for (; *list != nullptr; list = &(*list)->next) {
      SnapshotStringList *item = *list;
      if (item->str != nullptr && str != nullptr && strcmp(item->str, str) == 0) {
         *list = item->next;
         free(item->str);
         free(item);
         return true;
      }
   }
   return false;
}

void SnapshotStrListFree(SnapshotStringList *list)
{
   while (list != nullptr) {
      SnapshotStringList *next = list->next;
      free(list->str);
      free(list);
      list = next;
   }
}

int32_t SnapshotStrListCount(const SnapshotStringList *list)
{
   int32_t n = 0;
   for (; list != nullptr; list = list->next) {
      n++;
   }
   return n;
}

void Snapshot_FreeString(SnapshotStringList *list)
{
   SnapshotStrListFree(list);
}

/* ---- Permissions ---- */

int32_t SnapshotPermissionClass(const char *cfgPath)
{
   struct stat st;
   if (cfgPath == nullptr || Posix_Stat(cfgPath, &st) != 0) {
      return 1;
   }
   mode_t bits = st.st_mode & 0066;
   if (bits == 0066) {
      return 4;
   }
   if ((st.st_mode & 0060) == 0060) {
      return 3;
   }
   if (bits == 0) {
      return 2;
   }
   return 1;
}

int SnapshotPermissionMode(int32_t permissionClass, const char *name)
{
   bool config = name != nullptr && EndsWithNoCase(name, "tqx");
   bool database = name != nullptr && EndsWithNoCase(name, "tqsd");
   switch (permissionClass) {
   case 1:
      return config ? 0755 : database ? 0644 : 0600;
   case 2:
      return config ? 0711 : 0600;
   case 3:
      return config ? 0771 : 0660;
   case 4:
      return config ? 0777 : 0666;
   default:
      /* Class 0 means "take the reference file's bits" and never gets here. */
      NOT_REACHED();
   }
}

int SnapshotCreateMode(int32_t permissionClass, const char *name, const char *referencePath)
{
   if (permissionClass != 0) {
      return SnapshotPermissionMode(permissionClass, name);
   }
   struct stat st;
   if (referencePath == nullptr || Posix_Stat(referencePath, &st) != 0) {
      return 0600;
   }
   return (int)(st.st_mode & 0666);
}

static int MaskedMode(int mode, const char *cfgPath);

/* Whether a hint path names a VM configuration. */
static bool IsConfigPath(const char *path)
{
   char *stem = SnapshotStripConfigExtension(path);
   bool config = strcmp(stem, path) != 0;
   free(stem);
   return config;
}

int SnapshotCreateObject(void *object, const char *hint, bool replace)
{
   ObjLibCreateParams *c = static_cast<ObjLibCreateParams *>(object);
   uintptr_t value = reinterpret_cast<uintptr_t>(hint);
   int32_t permissionClass = value < 5 ? (int32_t)value : 0;
   const char *reference = value < 5 ? nullptr : hint;
   if (reference != nullptr && IsConfigPath(reference)) {
      /* A VM's disks (a take's children, a clone's copies) name their
       * configuration: the VM's class decides their mode, as it does its
       * state files', never the configuration's own bits copied, so a
       * configuration readable by all leaves its disks private. */
      permissionClass = SnapshotPermissionClass(reference);
      c->permissions = (uint32_t)MaskedMode(SnapshotPermissionMode(permissionClass, c->path),
                                            reference);
   } else {
      c->permissions = (uint32_t)SnapshotCreateMode(permissionClass, c->path, reference);
   }
   /* The classes that grant the group or everyone access are set exactly,
    * whatever the process's umask. */
   c->chmod = permissionClass == 0 || permissionClass == 3 || permissionClass == 4;
   c->openAction = replace ? FILEIO_ACTION_CREATE_OR_TRUNCATE : FILEIO_ACTION_CREATE_NEW;
   c->access |= FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
   ObjLibError err = ObjLib_Create(c);
   if (err == OBJLIB_SUCCESS) {
      return 0;
   }
   int sub = (int)(err >> 16);
   Log("SNAPSHOT: %s: Cannot create '%s': %s\n", "SnapshotCreateObject",
       c->path != nullptr ? c->path : "", ObjLib_Err2String(err));
   return (err & 0xffff) == OBJLIB_CLASS_ERRNO && sub != 0 ? sub : EIO;
}

/* The class's bits limited to the configuration's own read and write bits;
 * execute bits only where the configuration has them. */
static int MaskedMode(int mode, const char *cfgPath)
{
   struct stat st;
   int cfgBits = 0666;
   int execBits = 0;
   if (cfgPath != nullptr && Posix_Stat(cfgPath, &st) == 0) {
      cfgBits = (int)(st.st_mode & 0666);
      execBits = (int)(st.st_mode & 0111);
   }
   return (mode & cfgBits) | (mode & execBits);
}

FileIOResult SnapshotFileIOCreate(FileIODescriptor *fd, FileIOOpenAction action, uint32_t access,
                                  const char *path, int32_t permissionClass,
                                  const char *referencePath)
{
   int mode = SnapshotCreateMode(permissionClass, path, referencePath);
   if (permissionClass != 0) {
      mode = MaskedMode(mode, referencePath);
   }
   /* A snapshot file is the VM's own: opened in its folder without
    * following a link or waiting on a FIFO, a regular file only. */
   FileIOResult res = FileIO_Create(fd, path, access | FILEIO_ACCESS_OWN_NAME, action, mode);
   if (res == FILEIO_SUCCESS &&
       (permissionClass == 0 || permissionClass == 3 || permissionClass == 4)) {
      /* The umask must not narrow what the class gives. */
      (void)fchmod(fd->fd, (mode_t)mode);
   }
   return res;
}

SnapshotError Snapshot_SetFilePermissions(const char *referencePath, const char *path)
{
   if (referencePath == nullptr || path == nullptr) {
      return SnapshotMakeError(SNAPSHOT_INVAL, 0);
   }
   int32_t cls = SnapshotPermissionClass(referencePath);
   if (cls == 3 || cls == 4) {
      int mode = MaskedMode(SnapshotPermissionMode(cls, path), referencePath);
      if (FileDir_ChmodPath(path, mode) != FILEIO_SUCCESS) {
         return SnapshotMapErrno(errno);
      }
   }
   return SnapshotMakeError(SNAPSHOT_SUCCESS, 0);
}

/* ---- Disks and nodes ---- */

bool SnapshotDiskIsShared(const SnapshotDiskInfo *disk)
{
   auto is = [](const char *v, const char *want) {
      return v != nullptr && strcasecmp(v, want) == 0;
   };
   return is(disk->sharedBus, "physical") || is(disk->sharedBus, "virtual") ||
          is(disk->sharing, "multi-writer");
}

bool SnapshotDiskIsNvdimm(const SnapshotDiskInfo *disk)
{
   return disk->node != nullptr && strncmp(disk->node, "nvdimm", 6) == 0;
}

SnapshotError SnapshotCountFileNodes(SnapshotTreeNode *node, void *data)
{
   if (node->fileName != nullptr) {
      (*(int32_t *)data)++;
   }
   return SnapshotMakeError(SNAPSHOT_SUCCESS, 0);
}

}  // extern "C"

namespace snapshotint {

std::string RealPath(const char *path)
{
   char buffer[PATH_MAX];
   if (path == nullptr || realpath(path, buffer) == nullptr) {
      return std::string();
   }
   return buffer;
}

std::string RealDirectory(const char *path)
{
   std::string p = Str(path);
   size_t slash = p.rfind('/');
   std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
   return RealPath(dir.c_str());
}

}  // namespace snapshotint
