/*
 * Paths against the file system: absolute paths and the current directory,
 * search paths, attributes and times, deleting files and trees, creating,
 * listing and walking directories.  Every system call on a path goes through
 * the UTF-8 POSIX wrappers; results are booleans, error numbers or NULL, and
 * failures leave errno set.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file/file.h"
#include "file/fileInt.h"
#include "log/log.h"
#include "core/err.h"
#include "core/hashTable.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "util/timeutil.h"
#include "unicode/unicode.h"
#include "msg/msg.h"

struct WalkDirContextImpl {
   char *dirName;
   DIR *dir;
   HashTable *hash;
};

namespace {

FileType FileTypeOf(mode_t mode)
{
   if (S_ISREG(mode)) {
      return FILE_TYPE_REGULAR;
   }
   if (S_ISDIR(mode)) {
      return FILE_TYPE_DIRECTORY;
   }
   if (S_ISBLK(mode)) {
      return FILE_TYPE_BLOCKDEVICE;
   }
   if (S_ISCHR(mode)) {
      return FILE_TYPE_CHARDEVICE;
   }
   if (S_ISLNK(mode)) {
      return FILE_TYPE_SYMLINK;
   }
   return FILE_TYPE_UNCERTAIN;
}

bool FileHasType(const char *pathName, FileType type)
{
   FileData data;
   return FileAttributes(pathName, &data) == 0 && data.fileType == (uint32_t)type;
}

/* Existence through access(2), falling back to stat where access is missing. */
bool FileExistsForTree(const char *pathName, int *error)
{
   if (Posix_Access(pathName, F_OK) == 0) {
      return true;
   }
   *error = errno;
   if (*error == ENOSYS) {
      *error = FileAttributes(pathName, NULL);
      return *error == 0;
   }
   return false;
}

/* The candidate exists, tested with the effective ids. */
bool FileCandidateExists(const std::string &candidate)
{
   if (Posix_EuidAccess(candidate.c_str(), F_OK) == 0) {
      return true;
   }
   if (errno == ENOSYS) {
      return FileAttributes(candidate.c_str(), NULL) == 0;
   }
   return false;
}

std::string CollapseSlashes(const std::string &path)
{
   std::string out;
   for (char c : path) {
      if (c == DIRSEPC && !out.empty() && out.back() == DIRSEPC) {
         continue;
      }
      out += c;
   }
   return out;
}

bool FileDeleteDirectoryTree(const char *pathName, bool contentOnly)
{
   static const char fn[] = "FileDeleteDirectoryTree";
   int error = 0;

   if (!FileExistsForTree(pathName, &error)) {
      if (error == ENOENT || error == ENOTDIR) {
         errno = 0;
         return true;
      }
   }

   char **names = NULL;
   int count = File_ListDirectory(pathName, &names);
   if (count < 0) {
      return false;
   }

   int lastError = 0;
   for (int i = 0; i < count; i++) {
      std::string entry = std::string(pathName) + DIRSEPS + names[i];
      struct stat st;
      if (Posix_Lstat(entry.c_str(), &st) == -1) {
         int err = errno;
         if (err != ENOENT) {
            Log("FILE: %s: Lstat of '%s' failed, errno = %d\n", fn, entry.c_str(), err);
            lastError = err;
         }
      } else if (S_ISDIR(st.st_mode)) {
         if (!FileDeleteDirectoryTree(entry.c_str(), false)) {
            lastError = errno;
         }
      } else {
         int err = FileDeletion(entry.c_str(), false);
         if (err != 0 && err != ENOENT) {
            lastError = err;
         }
      }
      free(names[i]);
   }
   free(names);

   if (!contentOnly && lastError == 0) {
      if (Posix_Rmdir(pathName) == -1) {
         lastError = errno;
      }
   }
   errno = lastError;
   return lastError == 0;
}

/* getgroups(2), grown until two calls agree. */
bool FileIsGroupsMember(gid_t gid)
{
   static const char fn[] = "FileIsGroupsMember";
   std::vector<gid_t> groups;
   int n = 0;

   while (true) {
      int count = getgroups(0, NULL);
      if (count < 0) {
         Warning("FILE: %s: Couldn't getgroups\n", fn);
         return false;
      }
      try {
         groups.resize(static_cast<size_t>(count) + 1);
      } catch (...) {
         Warning("FILE: %s: Couldn't realloc\n", fn);
         return false;
      }
      n = getgroups(count, groups.data());
      if (n >= 0 && n == count) {
         break;
      }
      if (n < 0 && errno != EINVAL) {
         Warning("FILE: %s: Couldn't getgroups\n", fn);
         return false;
      }
   }
   for (int i = 0; i < n; i++) {
      if (groups[i] == gid) {
         return true;
      }
   }
   return false;
}

} // namespace

namespace {

/*
 * The next entry whose (converted) name starts with prefix.  Every entry is
 * read and converted, so an unconvertible one is warned about whatever the
 * prefix; only the names kept go into the table of names returned.
 */
bool FileWalkDirectoryNext(WalkDirContext context, char **fileName, const char *prefix)
{
   static const char fn[] = "File_WalkDirectoryNext";
   size_t prefixLength = strlen(prefix);
   while (true) {
      errno = 0;
      struct dirent *entry = readdir(context->dir);
      if (entry == NULL) {
         return false;
      }
      const char *raw = entry->d_name;
      if (strcmp(raw, ".") == 0 || strcmp(raw, "..") == 0) {
         continue;
      }

      char *name;
      StringEncoding encoding = Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT);
      if (Unicode_IsBufferValid(raw, -1, encoding)) {
         /* A valid name in UTF-8 or ASCII is its own UTF-8 form. */
         if (encoding == STRING_ENCODING_UTF8 || encoding == STRING_ENCODING_US_ASCII) {
            if (strncmp(raw, prefix, prefixLength) != 0) {
               continue;
            }
            name = Util_SafeStrdup(raw);
         } else {
            name = Unicode_AllocWithLength(raw, -1, encoding);
         }
      } else {
         char *escaped = Unicode_EscapeBuffer(raw, -1, STRING_ENCODING_DEFAULT);
         Warning("%s: file '%s' in directory '%s' cannot be converted to UTF8\n", fn,
                 context->dirName, escaped);
         free(escaped);
         name = Util_SafeStrdup("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
      }
      if (strncmp(name, prefix, prefixLength) != 0) {
         free(name);
         continue;
      }

      if (!HashTable_Insert(context->hash, name, NULL)) {
         free(name);
         continue;
      }
      if (fileName != NULL) {
         *fileName = name;
      } else {
         free(name);
      }
      errno = 0;
      return true;
   }
}

}  // namespace

extern "C" {

char *File_Cwd(const char *drive)
{
   static const char fn[] = "File_Cwd";
   if (drive != NULL && *drive != '\0') {
      Warning("FILE: %s: Drive letter %s on Linux?\n", fn, drive);
   }

   std::vector<char> buffer(1024);
   while (getcwd(buffer.data(), buffer.size()) == NULL) {
      int error = errno;
      if (error == ERANGE) {
         buffer.resize(buffer.size() + 1024);
         continue;
      }
      Msg_Append(MSGID(filePosix.getcwd)
                 "Unable to retrieve the current working directory: %s. "
                 "Check if the directory has been deleted or unmounted.\n",
                 Err_Errno2String(error));
      Warning("FILE: %s: getcwd() failed: %s\n", fn, Err_Errno2String(error));
      errno = error;
      return NULL;
   }
   return Unicode_AllocWithLength(buffer.data(), -1, STRING_ENCODING_DEFAULT);
}

char *File_FullPath(const char *pathName)
{
   if (pathName == NULL || *pathName == '\0') {
      return File_Cwd(NULL);
   }

   std::string abs;
   if (File_IsFullPath(pathName)) {
      abs = pathName;
   } else {
      char *cwd = File_Cwd(NULL);
      if (cwd == NULL) {
         return NULL;
      }
      abs = std::string(cwd) + DIRSEPS + pathName;
      free(cwd);
   }

   char *real = Posix_RealPath(abs.c_str());
   if (real != NULL) {
      return real;
   }

   /* Resolve the nearest existing ancestor and keep the rest as written. */
   char *dir = NULL;
   File_GetPathName(abs.c_str(), &dir, NULL);
   std::string ancestor = dir;
   free(dir);
   while (!ancestor.empty()) {
      struct stat st;
      if (Posix_Stat(ancestor.c_str(), &st) == 0) {
         break;
      }
      size_t slash = ancestor.rfind(DIRSEPC);
      ancestor = slash == std::string::npos ? "" : ancestor.substr(0, slash);
   }
   if (ancestor.empty()) {
      ancestor = DIRSEPS;
   }

   real = Posix_RealPath(ancestor.c_str());
   if (real != NULL) {
      char *joined = File_PathJoin(real, abs.c_str() + ancestor.size());
      free(real);
      return joined;
   }
   return FileStrdup(CollapseSlashes(abs));
}

bool File_FindFileInSearchPath(const char *file, const char *searchPath,
                               const char *cwd, char **result)
{
   std::string dir = cwd != NULL ? cwd : "";
   std::string candidate = File_IsFullPath(file) ? std::string(file)
                                                 : dir + DIRSEPS + file;
   bool found = FileCandidateExists(candidate);

   if (!found && !File_IsFullPath(file) && strchr(file, DIRSEPC) == NULL &&
       searchPath != NULL) {
      std::string path = searchPath;
      size_t start = 0;
      while (!found && start <= path.size()) {
         size_t semi = path.find(';', start);
         std::string elem = path.substr(start, semi == std::string::npos
                                                  ? std::string::npos
                                                  : semi - start);
         start = semi == std::string::npos ? path.size() + 1 : semi + 1;
         if (elem.empty()) {
            continue;
         }
         if (File_IsFullPath(elem.c_str())) {
            candidate = elem + DIRSEPS + file;
         } else if (strcasecmp(elem.c_str(), ".") == 0) {
            candidate = dir + DIRSEPS + file;
         } else {
            candidate = dir + DIRSEPS + elem + DIRSEPS + file;
         }
         found = FileCandidateExists(candidate);
      }
   }

   if (!found) {
      return false;
   }
   if (result != NULL) {
      *result = File_FullPath(candidate.c_str());
      return *result != NULL;
   }
   return true;
}

bool File_Exists(const char *pathName)
{
   return FileIO_Access(pathName, FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS;
}

/*
 * Callers take 0 for success and then read fileData, so a failure must never
 * come back as 0: no path is EFAULT before any system call (stat has no
 * defined behaviour for it), and a failure that left no errno of its own is
 * EIO rather than whatever errno held before.
 */
int FileAttributes(const char *pathName, FileData *fileData)
{
   if (pathName == NULL) {
      errno = EFAULT;
      return EFAULT;
   }
   struct stat st;
   int saved = errno;
   errno = 0;
   if (Posix_Stat(pathName, &st) == -1) {
      int error = errno != 0 ? errno : EIO;
      errno = error;
      return error;
   }
   errno = saved;
   if (fileData != NULL) {
      fileData->fileAccessTime = st.st_atime;
      fileData->fileStatusChangeTime = st.st_ctime;
      fileData->fileModificationTime = st.st_mtime;
      fileData->fileSize = static_cast<uint64_t>(st.st_size);
      fileData->fileType = FileTypeOf(st.st_mode);
      fileData->fileMode = st.st_mode;
      fileData->fileOwner = st.st_uid;
      fileData->fileGroup = st.st_gid;
   }
   return 0;
}

bool File_IsDirectory(const char *pathName)
{
   return FileHasType(pathName, FILE_TYPE_DIRECTORY);
}

bool File_IsFile(const char *pathName)
{
   return FileHasType(pathName, FILE_TYPE_REGULAR);
}

bool File_IsCharDevice(const char *pathName)
{
   return FileHasType(pathName, FILE_TYPE_CHARDEVICE);
}

bool File_IsSymLink(const char *pathName)
{
   if (pathName == NULL) {
      errno = EFAULT;
      return false;
   }
   struct stat st;
   return Posix_Lstat(pathName, &st) == 0 && S_ISLNK(st.st_mode);
}

bool File_ContainsSymLink(const char *pathName)
{
   if (pathName == NULL) {
      return false;
   }
   std::string path = pathName;
   while (true) {
      if (File_IsSymLink(path.c_str())) {
         return true;
      }
      char *dir = NULL;
      char *base = NULL;
      File_GetPathName(path.c_str(), &dir, &base);
      bool goOn = *dir != '\0' && *base != '\0';
      path = dir;
      free(dir);
      free(base);
      if (!goOn) {
         return false;
      }
   }
}

char *File_ResolveLink(const char *pathName, bool resolveFully)
{
   if (pathName == NULL) {
      return NULL;
   }
   if (resolveFully) {
      return Posix_RealPath(pathName);
   }
   if (File_IsSymLink(pathName)) {
      return Posix_ReadLink(pathName);
   }
   return File_Exists(pathName) ? Util_SafeStrdup(pathName) : NULL;
}

bool File_GetFilePermissions(const char *pathName, int *mode)
{
   FileData data;
   if (FileAttributes(pathName, &data) != 0) {
      return false;
   }
   *mode = static_cast<int>(data.fileMode);
   return true;
}

bool File_SetFilePermissions(const char *pathName, int mode)
{
   if (Posix_Chmod(pathName, static_cast<mode_t>(mode)) == -1) {
      int error = errno;
      Log("FILE: %s: failed to change permissions on file \"%s\": %s\n",
          "File_SetFilePermissions", pathName, Err_Errno2String(error));
      errno = error;
      return false;
   }
   return true;
}

bool File_GetTimes(const char *pathName, int64_t *createTime, int64_t *accessTime,
                   int64_t *writeTime, int64_t *attrChangeTime)
{
   *createTime = -1;
   *accessTime = -1;
   *writeTime = -1;
   *attrChangeTime = -1;

   if (pathName == NULL) {
      errno = EFAULT;
      return false;
   }
   struct stat st;
   if (Posix_Lstat(pathName, &st) == -1) {
      int error = errno;
      Log("FILE: %s: error stating file \"%s\": %s\n", "File_GetTimes", pathName,
          Err_Errno2String(error));
      errno = error;
      return false;
   }
   *accessTime = static_cast<int64_t>(TimeUtil_UnixTimeToNtTime(st.st_atim));
   *writeTime = static_cast<int64_t>(TimeUtil_UnixTimeToNtTime(st.st_mtim));
   *attrChangeTime = static_cast<int64_t>(TimeUtil_UnixTimeToNtTime(st.st_ctim));
   return true;
}

bool File_SetTimes(const char *pathName, int64_t createTime, int64_t accessTime,
                   int64_t writeTime, int64_t attrChangeTime)
{
   static const char fn[] = "File_SetTimes";
   (void)createTime;
   (void)attrChangeTime;

   if (pathName == NULL) {
      errno = EINVAL;
      return false;
   }
   if (accessTime == 0 && writeTime == 0) {
      return true;
   }

   char *full = File_FullPath(pathName);
   char *local = NULL;
   if (full != NULL) {
      local = static_cast<char *>(Unicode_GetAllocBytes(full, STRING_ENCODING_DEFAULT));
   }
   if (local == NULL) {
      Log("FILE: %s: failed to convert \"%s\" to current encoding\n", fn, pathName);
      free(full);
      return false;
   }

   struct timespec times[2];
   times[0].tv_sec = 0;
   times[0].tv_nsec = UTIME_OMIT;
   times[1] = times[0];
   if (accessTime > 0) {
      TimeUtil_NtTimeToUnixTime(&times[0], static_cast<uint64_t>(accessTime));
   }
   if (writeTime > 0) {
      TimeUtil_NtTimeToUnixTime(&times[1], static_cast<uint64_t>(writeTime));
   }
   bool ok = utimensat(AT_FDCWD, local, times, 0) == 0;
   int error = errno;
   free(local);
   free(full);
   errno = error;
   return ok;
}

int64_t File_GetModTime(const char *pathName)
{
   FileData data;
   if (FileAttributes(pathName, &data) != 0) {
      return -1;
   }
   return data.fileModificationTime;
}

char *File_GetModTimeString(const char *pathName)
{
   int64_t modTime = File_GetModTime(pathName);
   if (modTime == -1) {
      return NULL;
   }
   return TimeUtil_GetTimeFormat(modTime, true, true);
}

/*
 * Following a link deletes what the link names.  A relative link text is
 * relative to the directory holding the link, not to the current directory:
 * taking it from the current directory would delete an unrelated file.
 */
int FileDeletion(const char *pathName, bool handleLink)
{
   if (pathName == NULL) {
      errno = EFAULT;
      return EFAULT;
   }

   if (handleLink) {
      char *linkText = Posix_ReadLink(pathName);
      if (linkText != NULL) {
         std::string target = linkText;
         free(linkText);
         if (!File_IsFullPath(target.c_str())) {
            char *dir = NULL;
            File_SplitName(pathName, NULL, &dir, NULL);
            target = std::string(dir) + target;
            free(dir);
         }
         if (Posix_Unlink(target.c_str()) == 0) {
            return 0;
         }
         if (errno != ENOENT) {
            return errno;
         }
      } else if (errno != EINVAL) {
         return errno;
      }
   }

   return Posix_Unlink(pathName) == 0 ? 0 : errno;
}

int File_Unlink(const char *pathName)
{
   int err = FileDeletion(pathName, true);
   errno = err;
   return err;
}

int File_UnlinkDelayed(const char *pathName, uint32_t waitMsec)
{
   (void)waitMsec;
   return File_Unlink(pathName);
}

int File_UnlinkNoFollow(const char *pathName)
{
   int err = FileDeletion(pathName, false);
   errno = err;
   return err;
}

int File_UnlinkIfExists(const char *pathName)
{
   int err = File_Unlink(pathName);
   if (err == ENOENT) {
      err = 0;
      errno = 0;
   }
   return err;
}

int File_UnlinkRetry(const char *pathName)
{
   return File_Unlink(pathName) == 0 ? 0 : -1;
}

int File_Rename(const char *oldName, const char *newName)
{
   if (Posix_Rename(oldName, newName) == -1) {
      return errno;
   }
   return 0;
}

int File_RenameRetry(const char *oldName, const char *newName, uint32_t waitMsec)
{
   (void)waitMsec;
   return File_Rename(oldName, newName);
}

bool File_DeleteEmptyDirectory(const char *pathName)
{
   return Posix_Rmdir(pathName) == 0;
}

bool File_DeleteDirectoryTree(const char *pathName)
{
   return FileDeleteDirectoryTree(pathName, false);
}

bool File_DeleteDirectoryContent(const char *pathName)
{
   return FileDeleteDirectoryTree(pathName, true);
}

bool File_CreateDirectory(const char *pathName)
{
   return Posix_Mkdir(pathName, 0777) == 0;
}

bool File_CreateDirectoryEx(const char *pathName, int mode)
{
   return Posix_Mkdir(pathName, static_cast<mode_t>(mode)) == 0;
}

bool File_CreateDirectoryIfMissingEx(const char *pathName, int mode)
{
   if (Posix_Mkdir(pathName, static_cast<mode_t>(mode)) == 0) {
      return true;
   }
   if (errno != EEXIST) {
      return false;
   }
   if (File_IsDirectory(pathName)) {
      return true;
   }
   errno = ENOTDIR;
   return false;
}

bool File_CreateDirectoryIfMissing(const char *pathName)
{
   return File_CreateDirectoryIfMissingEx(pathName, 0777);
}

bool File_CreateDirectoryHierarchyEx(const char *pathName, int mode,
                                     char **topmostCreated)
{
   static const char fn[] = "File_CreateDirectoryHierarchyEx";
   if (topmostCreated != NULL) {
      *topmostCreated = NULL;
   }
   if (pathName == NULL || *pathName == '\0') {
      return true;
   }

   std::string path = pathName;
   std::vector<std::string> prefixes;
   for (size_t i = 1; i < path.size(); i++) {
      if (path[i] == DIRSEPC) {
         prefixes.push_back(path.substr(0, i));
      }
   }
   prefixes.push_back(path);

   for (const auto &prefix : prefixes) {
      if (Posix_Mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) {
         if (topmostCreated != NULL && *topmostCreated == NULL) {
            *topmostCreated = FileStrdup(prefix);
         }
         continue;
      }
      int err = errno;
      struct stat st;
      bool exists = Posix_Stat(prefix.c_str(), &st) == 0;
      if (err == EEXIST || (err == EACCES && exists)) {
         if (!exists) {
            err = errno;
         } else if (S_ISDIR(st.st_mode)) {
            continue;
         } else {
            err = ENOTDIR;
         }
      }
      Log("FILE: %s: Failure on '%s'. Error = %d\n", fn, prefix.c_str(), err);
      errno = err;
      return false;
   }
   return true;
}

bool File_CreateDirectoryHierarchy(const char *pathName, char **topmostCreated)
{
   return File_CreateDirectoryHierarchyEx(pathName, 0777, topmostCreated);
}

bool File_IsEmptyDirectory(const char *pathName)
{
   if (!File_IsDirectory(pathName)) {
      return false;
   }
   return File_ListDirectory(pathName, NULL) == 0;
}

bool File_HasOnlySfEntries(const char *pathName)
{
   char **names = NULL;
   int count = File_ListDirectory(pathName, &names);
   if (count < 0) {
      return false;
   }
   bool onlySf = true;
   for (int i = 0; i < count; i++) {
      size_t len = strlen(names[i]);
      if (len < 3 || strcmp(names[i] + len - 3, ".sf") != 0) {
         onlySf = false;
      }
      free(names[i]);
   }
   free(names);
   return onlySf;
}

int File_ListDirectory(const char *pathName, char ***ids)
{
   return File_ListDirectoryWithPrefix(pathName, "", ids);
}

int File_ListDirectoryWithPrefix(const char *pathName, const char *prefix, char ***ids)
{
   if (ids != NULL) {
      *ids = NULL;
   }
   WalkDirContext context = File_WalkDirectoryStart(pathName);
   if (context == NULL) {
      return -1;
   }

   std::vector<char *> names;
   char *name = NULL;
   while (FileWalkDirectoryNext(context, ids != NULL ? &name : NULL, prefix)) {
      if (ids != NULL) {
         names.push_back(name);
      } else {
         names.push_back(NULL);
      }
   }
   int error = errno;
   File_WalkDirectoryEnd(context);

   if (error != 0) {
      for (char *n : names) {
         free(n);
      }
      errno = error;
      return -1;
   }
   if (ids != NULL && !names.empty()) {
      char **array = static_cast<char **>(Util_SafeMalloc(names.size() * sizeof *array));
      for (size_t i = 0; i < names.size(); i++) {
         array[i] = names[i];
      }
      *ids = array;
   }
   return static_cast<int>(names.size());
}

WalkDirContext File_WalkDirectoryStart(const char *dirName)
{
   DIR *dir = Posix_OpenDir(dirName);
   if (dir == NULL) {
      return NULL;
   }
   WalkDirContext context =
      static_cast<WalkDirContext>(Util_SafeMalloc(sizeof *context));
   context->dirName = Util_SafeStrdup(dirName);
   context->dir = dir;
   context->hash = HashTable_Alloc(2048, HASHTABLE_KEY_STRING | HASHTABLE_COPY_KEY,
                                   NULL);
   return context;
}

bool File_WalkDirectoryNext(WalkDirContext context, char **fileName)
{
   return FileWalkDirectoryNext(context, fileName, "");
}

void File_WalkDirectoryEnd(WalkDirContext context)
{
   if (context == NULL) {
      return;
   }
   int error = errno;
   closedir(context->dir);
   HashTable_Free(context->hash);
   free(context->dirName);
   free(context);
   errno = error;
}

bool File_DirIsWritable(const char *dirName)
{
   struct stat st;
   if (Posix_Stat(dirName, &st) == -1 || !S_ISDIR(st.st_mode)) {
      return false;
   }
   if (geteuid() == 0) {
      return true;
   }
   const mode_t wx = S_IWUSR | S_IXUSR;
   if (st.st_uid == geteuid()) {
      return (st.st_mode & wx) == wx;
   }
   if (FileIsGroupsMember(st.st_gid)) {
      return (st.st_mode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
   }
   return (st.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
}

} // extern "C"
