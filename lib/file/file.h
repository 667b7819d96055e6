/*
 * Paths, directories and whole files: splitting and joining UTF-8 paths,
 * absolute paths, search paths, attributes and times, deleting files and
 * trees, creating and walking directories, rotating numbered files, safe
 * per-user temporary directories and temporary files, copying and moving
 * files and trees, sizes, and questions about the file system holding a
 * path.  The separator is "/"; there are no volume names on this host.
 *
 * Every system call goes through the UTF-8 POSIX wrappers.  Results are
 * booleans, error numbers or NULL as documented; failures also leave errno
 * set.  New strings belong to the caller (free()).  Messages meant for the
 * user go to the calling thread's pending messages; diagnostics to the log.
 */
#ifndef FILE_FILE_H
#define FILE_FILE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "file/fileIO.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIRSEPS "/"
#define DIRSEPC '/'

typedef enum FileType {
   FILE_TYPE_REGULAR = 0,
   FILE_TYPE_DIRECTORY = 1,
   FILE_TYPE_BLOCKDEVICE = 2,
   FILE_TYPE_CHARDEVICE = 3,
   FILE_TYPE_SYMLINK = 4,
   FILE_TYPE_FIFO = 5,        /* not produced */
   FILE_TYPE_SOCKET = 6,      /* not produced */
   FILE_TYPE_UNCERTAIN = 7,
} FileType;

/* Attributes filled by FileAttributes (stat, following links). */
typedef struct FileData {
   int64_t fileAccessTime;        /* seconds since 1970 */
   int64_t fileStatusChangeTime;
   int64_t fileModificationTime;
   uint64_t fileSize;
   uint32_t fileType;             /* FileType */
   uint32_t fileMode;             /* the stat mode word */
   uint32_t fileOwner;
   uint32_t fileGroup;
} FileData;

typedef struct WalkDirContextImpl *WalkDirContext;

/* ---- Path text (no file-system access) ---- */

void File_SplitName(const char *pathName, char **volume, char **directory,
                    char **base);
void File_GetPathName(const char *fullPath, char **pathName, char **base);
char *File_StripSlashes(const char *path);
/* Replaces *path (a heap text) by its parent directory: "/a/b" and "/a/b/"
 * become "/a", "/a" becomes "/", "/" stays, "a" becomes ".". */
void File_ToParentDirectory(char **path);
char *File_PathJoin(const char *dirName, const char *baseName);
/* The directory part of pathName, "." when it has none. */
char *File_DirectoryOf(const char *pathName);
/* name itself when it is a full path, else name joined to dirName. */
char *File_ResolveIn(const char *dirName, const char *name);
char *File_RemoveExtension(const char *pathName);
char *File_ReplaceExtension(const char *pathName, const char *newExtension,
                            uint32_t numExtensions, ...);
char *File_MapPathPrefix(const char *oldPath, const char **oldPrefixes,
                         const char **newPrefixes, size_t numPrefixes);
char *File_PrependToPath(const char *searchPath, const char *elem);
bool File_IsFullPath(const char *pathName);
/* TRUE when path lies at or below base (whole components compared). */
bool File_IsSubPathOf(const char *base, const char *path);
/* path with its last component dropped (nothing to drop: NULL). */
char *FileStripLastComponent(const char *path);

/* ---- Paths against the file system ---- */

char *File_Cwd(const char *drive);
char *File_FullPath(const char *pathName);
bool File_FindFileInSearchPath(const char *file, const char *searchPath,
                               const char *cwd, char **result);
bool File_Exists(const char *pathName);
int FileAttributes(const char *pathName, FileData *fileData);
bool File_IsDirectory(const char *pathName);
bool File_IsFile(const char *pathName);
bool File_IsCharDevice(const char *pathName);
bool File_IsSymLink(const char *pathName);
bool File_ContainsSymLink(const char *pathName);
char *File_ResolveLink(const char *pathName, bool resolveFully);
bool File_GetFilePermissions(const char *pathName, int *mode);
bool File_SetFilePermissions(const char *pathName, int mode);
/* Adds the execute bits the read bits allow; the file is a VM's own, so a
 * link or special file is refused, never followed (file/fileDir.h). */
bool File_MakeExecutable(const char *pathName);
/* Times in 100-ns units since 1601; creation is always -1 here. */
bool File_GetTimes(const char *pathName, int64_t *createTime, int64_t *accessTime,
                   int64_t *writeTime, int64_t *attrChangeTime);
bool File_SetTimes(const char *pathName, int64_t createTime, int64_t accessTime,
                   int64_t writeTime, int64_t attrChangeTime);
int64_t File_GetModTime(const char *pathName);
char *File_GetModTimeString(const char *pathName);

/* ---- Deleting ---- */

int FileDeletion(const char *pathName, bool handleLink);
int File_Unlink(const char *pathName);
int File_UnlinkDelayed(const char *pathName, uint32_t waitMsec);
int File_UnlinkNoFollow(const char *pathName);
int File_UnlinkIfExists(const char *pathName);
/* -1 on failure, 0 on success (links followed). */
int File_UnlinkRetry(const char *pathName);
int File_Rename(const char *oldName, const char *newName);
int File_RenameRetry(const char *oldName, const char *newName, uint32_t waitMsec);
bool File_DeleteEmptyDirectory(const char *pathName);
bool File_DeleteDirectoryTree(const char *pathName);
bool File_DeleteDirectoryContent(const char *pathName);

/* ---- Directories ---- */

bool File_CreateDirectory(const char *pathName);
bool File_CreateDirectoryEx(const char *pathName, int mode);
bool File_CreateDirectoryIfMissing(const char *pathName);
bool File_CreateDirectoryIfMissingEx(const char *pathName, int mode);
bool File_CreateDirectoryHierarchy(const char *pathName, char **topmostCreated);
bool File_CreateDirectoryHierarchyEx(const char *pathName, int mode,
                                     char **topmostCreated);
bool File_IsEmptyDirectory(const char *pathName);
bool File_HasOnlySfEntries(const char *pathName);
/* Number of entries (without "." and ".."), -1 on failure. */
int File_ListDirectory(const char *pathName, char ***ids);
/* The entries File_ListDirectory gives whose names start with prefix, and
 * their number; the others are read (and an unconvertible name warned
 * about) but not kept. */
int File_ListDirectoryWithPrefix(const char *pathName, const char *prefix, char ***ids);
WalkDirContext File_WalkDirectoryStart(const char *dirName);
bool File_WalkDirectoryNext(WalkDirContext context, char **fileName);
void File_WalkDirectoryEnd(WalkDirContext context);
bool File_DirIsWritable(const char *dirName);

/* ---- Rotation and temporary files ---- */

void File_Rotate(const char *fileName, int n, bool noRename, char **newFileName);
char *File_GetSafeTmpDir(bool useConf);
char *File_GetSafeProcessTmpDir(bool useConf);

/* Builds a candidate name from a counter (the caller frees it). */
typedef char *(*File_MakeTempCreateNameFunc)(uint32_t num, void *data);

int File_MakeTemp(const char *tag, char **presult);
int File_MakeTempInDir(const char *dir, const char *fileName, char **presult);
int File_MakeTempWithNameFunc(const char *dir, bool createTempFile,
                              File_MakeTempCreateNameFunc createNameFunc,
                              void *createNameFuncData, char **presult);
char *File_MakeSafeTempSubdir(const char *subdirName);
uint32_t FileRandomNumber(void);
uint32_t FileRandomSleep(uint32_t msecMinSleepTime, uint32_t msecMaxSleepTime);

/*
 * The "tmpDirectory" preference is read through this hook once the
 * preference store fills it in; until then there is none.  The function
 * returns a new string or NULL.
 */
typedef char *(*FileTmpDirPreferenceFn)(void);
void File_SetTmpDirPreferenceHook(FileTmpDirPreferenceFn fn);

/* ---- Copying and moving ---- */

bool File_CopyFromFdToFd(FileIODescriptor src, FileIODescriptor dst);
bool File_CopyFromFdToName(const char *dstName, bool overwriteExisting,
                           FileIODescriptor src);
bool File_Copy(const char *srcName, const char *dstName, bool overwriteExisting);
bool File_Move(const char *oldFile, const char *newFile, bool *asRename);
/*
 * File_Move as a commit point: the file is on disk before the new name points
 * at it, and the folder (both folders) after, so that once it returns true a
 * power loss brings back neither the old file nor an empty one.  A failed
 * sync after the move gives false with the move already done.
 */
bool File_MoveDurable(const char *oldFile, const char *newFile);
bool File_CopyTree(const char *srcName, const char *dstName, bool overwriteExisting,
                   bool followSymlinks);
bool File_MoveTree(const char *srcName, const char *dstName, bool overwriteExisting,
                   bool *asMove);
bool File_Replace(const char *oldFile, const char *newFile);

/* ---- Sizes ---- */

int64_t File_GetSize(const char *pathName);
int64_t File_GetSizeByPath(const char *pathName);
int64_t File_GetTreeSize(const char *pathName);

/* ---- File-system queries ---- */

uint64_t File_GetFreeSpace(const char *pathName, bool doNotAscend);
uint64_t File_GetCapacity(const char *pathName);
bool File_IsRemote(const char *pathName);
char *File_GetUniqueFileSystemID(const char *pathName);
char *FilePosixGetBlockDevice(const char *path);
bool File_IsSameFile(const char *path1, const char *path2);
int File_GetMountInfo(const char *pathName, char **fsType, uint32_t *version,
                      char **remoteIP, char **remoteMountPoint,
                      char **localMountPoint);
bool File_IsOnSpecialStorage(const char *pathName);
bool FileGetMaxOrSupportsFileSize(const char *pathName, uint64_t *fileSize,
                                  bool getMaxFileSize);
bool File_GetMaxFileSize(const char *pathName, uint64_t *maxFileSize);
bool File_SupportsFileSize(const char *pathName, uint64_t fileSize);
bool File_SupportsLargeFiles(const char *pathName);

#ifdef __cplusplus
}

#include <cstdlib>
#include <string>

/* The two path helpers C++ callers keep as strings. */
namespace filepath {

inline std::string DirectoryOf(const char *pathName)
{
   char *dir = File_DirectoryOf(pathName);
   std::string out = dir;
   free(dir);
   return out;
}

inline std::string ResolveIn(const std::string &dirName, const std::string &name)
{
   char *path = File_ResolveIn(dirName.c_str(), name.c_str());
   std::string out = path;
   free(path);
   return out;
}

}  // namespace filepath
#endif

#endif
