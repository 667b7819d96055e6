/*
 * Names inside a folder a command owns (a VM's folder, a clone's
 * destination): the one way to create, open, read, change and remove them.
 *
 * Someone who can write in the folder may put a link, a FIFO, a socket or a
 * device where a command's own file belongs, or swap one in between a check
 * and a use.  So every name is reached relative to an open handle of its
 * folder (openat, unlinkat, renameat, mkdirat), a link is never followed, an
 * open never blocks (O_NONBLOCK until the descriptor is checked), the
 * regular-file check is made on the open descriptor with fstat, and that
 * descriptor is the one the command goes on to use (read, write, fchmod,
 * ftruncate).  A link or special file where a regular file is expected is
 * refused with FILEIO_NOTREGULAR, and a message naming it is logged and put
 * in the calling thread's pending messages; nothing it points at is touched.
 *
 * The folder's own path was named by the caller (the VM's configuration, a
 * destination on the command line), so FileDir_Open follows a link there;
 * a folder inside one (FileDir_OpenSub) is refused when it is a link.
 *
 * The "Path" forms take a full path, open the folder holding it for the one
 * call and act on its last component: for callers that keep paths.  An open
 * with the access bit FILEIO_ACCESS_OWN_NAME through FileIO_Create goes the
 * same road.  Results are FileIOResult; failures leave errno set.  Names are
 * single components (no "/"); a name with a separator is refused (EINVAL).
 */
#ifndef FILE_FILEDIR_H
#define FILE_FILEDIR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "file/file.h"
#include "file/fileIO.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FileDir {
   int32_t fd;    /* -1 when invalid; opened O_DIRECTORY */
   char *path;    /* owned: the folder as named, for joins and messages */
} FileDir;

void FileDir_Invalidate(FileDir *dir);
bool FileDir_IsValid(const FileDir *dir);
/* Opens the folder at path (a link naming the folder itself is followed). */
FileIOResult FileDir_Open(FileDir *dir, const char *path);
/* Opens the folder holding path ("." for a bare name) and gives the last
 * component of path in *name (the caller frees it). */
FileIOResult FileDir_OpenParent(FileDir *dir, const char *path, char **name);
/* Opens the folder name inside parent; a link or non-folder is refused. */
FileIOResult FileDir_OpenSub(FileDir *sub, const FileDir *parent, const char *name);
void FileDir_Close(FileDir *dir);
/* The folder's path joined with name (the caller frees it). */
char *FileDir_PathOf(const FileDir *dir, const char *name);
/* fsync of the folder: a rename or create in it survives a crash. */
FileIOResult FileDir_Sync(const FileDir *dir);

/*
 * Opens name inside dir as FileIO_Create would (access bits, open action,
 * mode for a new file), never following a link and never blocking: the open
 * is made with O_NOFOLLOW and O_NONBLOCK, a truncation waits until fstat has
 * shown a regular file, and O_NONBLOCK is dropped afterwards unless the
 * access bits ask for it.  The descriptor's fileName is the joined path; a
 * lock bit takes the on-disk lock as FileIO_Create does.  A link, FIFO,
 * socket, device or folder at name gives FILEIO_NOTREGULAR; with
 * FILEIO_ACTION_CREATE_NEW any entry at name gives FILEIO_EXISTS, or
 * FILEIO_NOTREGULAR when it is not a regular file.
 */
FileIOResult FileDir_OpenFile(const FileDir *dir, const char *name, uint32_t access,
                              FileIOOpenAction action, int mode, FileIODescriptor *file);
/* The same for a descriptor opened elsewhere: FILEIO_NOTREGULAR (with the
 * message naming path) unless it is a regular file. */
FileIOResult FileDir_CheckRegular(int fd, const char *path);

/*
 * Reads the whole regular file name into a new NUL-terminated buffer
 * (*data, freed by the caller; *size without the NUL).  A file larger than
 * maxBytes is refused with FILEIO_FBIG before anything is read, and so is
 * one that grows past it while being read.
 */
FileIOResult FileDir_ReadFile(const FileDir *dir, const char *name, uint64_t maxBytes,
                              char **data, size_t *size);

/* Attributes of the entry name itself (a link is described, not followed):
 * fileType is FILE_TYPE_SYMLINK, _FIFO, _SOCKET, ... as it is. */
FileIOResult FileDir_Stat(const FileDir *dir, const char *name, FileData *data);
/* TRUE when there is an entry name (of any kind, a dangling link too). */
bool FileDir_Exists(const FileDir *dir, const char *name);

/* Sets the mode of the regular file name (a link is refused, not
 * followed); the check and the change are made on one descriptor. */
FileIOResult FileDir_Chmod(const FileDir *dir, const char *name, int mode);
/* Removes the regular file name; a link or special file is refused and
 * stays.  FILEIO_NOTFOUND when there is none. */
FileIOResult FileDir_Unlink(const FileDir *dir, const char *name);
/* FileDir_Unlink that counts a missing name as success. */
FileIOResult FileDir_UnlinkIfExists(const FileDir *dir, const char *name);
/* renameat of a regular file or folder; a link or special file at oldName
 * is refused.  Whatever entry is at newName is replaced, never followed. */
FileIOResult FileDir_Rename(const FileDir *oldDir, const char *oldName,
                            const FileDir *newDir, const char *newName);
FileIOResult FileDir_Mkdir(const FileDir *dir, const char *name, int mode);
/* Removes the empty folder name; a link is refused. */
FileIOResult FileDir_Rmdir(const FileDir *dir, const char *name);
/* Removes the folder name and what it holds, one handle at a time: links
 * and special files inside are removed as entries, never followed.  A link
 * at name itself is refused.  Missing: success. */
FileIOResult FileDir_RemoveTree(const FileDir *dir, const char *name);
/* The entries of the folder (without "." and ".."), in *names (the caller
 * frees each and the array); their number, or -1 with errno. */
int FileDir_List(const FileDir *dir, char ***names);

/*
 * Where a refusal's cause goes besides the log and the pending messages:
 * the library that shows a failing command's cause line fills it in (the
 * disk library's "<file>: <cause>" line).  NULL: none, the default.
 */
typedef void (*FileDirRefusalFn)(const char *path, const char *cause);
void FileDir_SetRefusalHook(FileDirRefusalFn fn);

/* ---- The same on a full path (the folder holding it, its last name) ---- */

FileIOResult FileDir_OpenFilePath(const char *path, uint32_t access,
                                  FileIOOpenAction action, int mode,
                                  FileIODescriptor *file);
FileIOResult FileDir_ReadFilePath(const char *path, uint64_t maxBytes, char **data,
                                  size_t *size);
FileIOResult FileDir_StatPath(const char *path, FileData *data);
FileIOResult FileDir_ChmodPath(const char *path, int mode);
FileIOResult FileDir_UnlinkPath(const char *path);
FileIOResult FileDir_UnlinkPathIfExists(const char *path);
FileIOResult FileDir_RenamePath(const char *oldPath, const char *newPath);
FileIOResult FileDir_MkdirPath(const char *path, int mode);
FileIOResult FileDir_RmdirPath(const char *path);
FileIOResult FileDir_RemoveTreePath(const char *path);
/* File_Copy between names a command owns: the source is opened as
 * FileDir_OpenFile opens it, the copy created as a new file (mode 0600), or,
 * with overwrite, an existing regular copy replaced through its temporary
 * "~" and a rename; a link or special file at either name is refused.  A
 * copy that fails leaves no new file behind. */
FileIOResult FileDir_CopyFilePath(const char *srcPath, const char *dstPath, bool overwrite);

#ifdef __cplusplus
}

/* A FileDir closed when the scope ends. */
class FileDirGuard {
public:
   FileDirGuard() { FileDir_Invalidate(&dir_); }
   FileDirGuard(const FileDirGuard &) = delete;
   FileDirGuard &operator=(const FileDirGuard &) = delete;
   ~FileDirGuard() { FileDir_Close(&dir_); }
   FileDir *Get() { return &dir_; }
   const FileDir *Get() const { return &dir_; }

private:
   FileDir dir_;
};
#endif

#endif
