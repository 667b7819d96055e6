/*
 * Copying and moving files and directory trees, replacing a file by another
 * keeping its permissions, and file and tree sizes.
 *
 * A copy never leaves a partial destination behind.  Overwriting an existing
 * regular file goes through a temporary file beside it and an atomic rename,
 * so a failed copy leaves the old destination as it was; copying a file onto
 * itself is refused before anything is truncated.  Failures meant for the
 * user go to the calling thread's pending messages.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "log/log.h"
#include "core/err.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "unicode/unicode.h"
#include "msg/msg.h"

namespace {

// One pass of the copy loop moves at most this many bytes, and the buffer lives on the stack. With
// full reads, a 20000-byte file goes through as 8192, 8192 and 3616 bytes.
#define COPY_BUFFER_SIZE 8192

/* TRUE when dstName names the file src is open on. */
bool FileIsOpenFile(const char *dstName, const FileIODescriptor &src)
{
   // Device and inode together identify a file, so a second hard link or a path through a symbolic
   // link is recognised where comparing names would miss it. When either look fails, as for a
   // destination that does not exist yet, the answer is FALSE and the copy goes on.
   struct stat srcSt;
   struct stat dstSt;
   return fstat(src.fd, &srcSt) == 0 && Posix_Stat(dstName, &dstSt) == 0 &&
          srcSt.st_dev == dstSt.st_dev && srcSt.st_ino == dstSt.st_ino;
}

/*
 * Overwrites an existing regular file through a temporary beside it.  FALSE
 * with *attempted FALSE when the temporary cannot be made (the caller then
 * writes in place); otherwise the copy's result.
 */
bool FileCopyAtomically(const char *dstName, FileIODescriptor src, bool *attempted)
{
   *attempted = false;
   struct stat st;
   // A rename over a symbolic link would replace the link instead of the file behind it, and a
   // rename over one of several hard links would leave the other names with the old data. Such
   // destinations are left to the caller's in-place route.
   if (Posix_Lstat(dstName, &st) == -1 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      return false;
   }

   FileIODescriptor target;
   if (FileIO_Open(&target, dstName, FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING) !=
       FILEIO_SUCCESS) {
      return false;
   }
   FileIODescriptor temp;
   // Nothing has been read from src at this or any earlier return, so the caller can still copy it
   // from where it stood.
   if (FileIO_AtomicTempFile(&target, &temp) != FILEIO_SUCCESS) {
      FileIO_Close(&target);
      return false;
   }
   *attempted = true;

   bool ok = File_CopyFromFdToFd(src, temp);
   // Saved at once, because the message, unlink and close calls below may change errno before it
   // is handed back.
   int error = errno;
   /* FileIO_AtomicUpdate syncs the copy before the rename and the directory after. */
   if (ok && !FileIO_AtomicUpdate(&temp, &target)) {
      ok = false;
      error = errno;
      Msg_Append(MSGID(File.CopyFromFdToName.close.failure)
                 "Unable to close the '%s' file: %s.\n\n",
                 dstName, Err_Errno2String(error));
   }
   if (!ok) {
      FileIO_CloseAndUnlink(&temp);
   }
   FileIO_Close(&target);
   errno = ok ? 0 : error;
   return ok;
}

// Copies the entries of src into dst, calling itself for each subdirectory. With followSymlinks a
// link is copied as what it points to; without it a new link with the same target is made. The
// first failure stops further copying, and what has been copied by then stays in dst.
bool FileCopyTree(const std::string &src, const std::string &dst, bool overwrite,
                  bool followSymlinks)
{
   char **names = NULL;
   int count = File_ListDirectory(src.c_str(), &names);
   if (count < 0) {
      Msg_Append(MSGID(File.CopyTree.walk.failure)
                 "Unable to access '%s' when copying files.\n\n",
                 src.c_str());
      return false;
   }

   // File_CopyTree has already checked that the top dst exists; for the levels below, this makes
   // the matching subdirectory before entries are written into it.
   File_CreateDirectoryIfMissing(dst.c_str());

   bool ok = true;
   for (int i = 0; i < count; i++) {
      std::string from = src + DIRSEPS + names[i];
      std::string to = dst + DIRSEPS + names[i];
      free(names[i]);
      // After a failure the loop runs on only to free the remaining names.
      if (!ok) {
         continue;
      }

      struct stat st;
      // This choice settles the branches below: when links are followed, S_ISLNK cannot hold, and
      // a dangling link ends in the failure branch.
      int rc = followSymlinks ? Posix_Stat(from.c_str(), &st)
                              : Posix_Lstat(from.c_str(), &st);
      if (rc == -1) {
         Msg_Append(MSGID(File.CopyTree.stat.failure)
                    "Unable to get information on '%s' when copying files.\n\n",
                    from.c_str());
         ok = false;
      } else if (S_ISDIR(st.st_mode)) {
         ok = FileCopyTree(from, to, overwrite, followSymlinks);
      } else if (S_ISLNK(st.st_mode)) {
         char *target = Posix_ReadLink(from.c_str());
         // target is NULL when the link could not be read; the message then shows from instead,
         // and free takes the NULL.
         if (target == NULL || Posix_Symlink(target, to.c_str()) == -1) {
            int error = errno;
            Msg_Append(MSGID(File.CopyTree.symlink.failure)
                       "Unable to symlink '%s' to '%s': %s\n\n",
                       target != NULL ? target : from.c_str(), to.c_str(),
                       Err_Errno2String(error));
            ok = false;
         }
         free(target);
      } else if (!File_Copy(from.c_str(), to.c_str(), overwrite)) {
         Msg_Append(MSGID(File.CopyTree.copy.failure)
                    "Unable to copy '%s' to '%s': %s\n\n",
                    from.c_str(), to.c_str(), Err_ErrString());
         ok = false;
      }
   }
   free(names);
   return ok;
}

/* Sum over a tree; links are not followed below the top (a link can loop). */
int64_t FileTreeSize(const std::string &path)
{
   char **names = NULL;
   int count = File_ListDirectory(path.c_str(), &names);
   if (count < 0) {
      return -1;
   }
   int64_t total = 0;
   for (int i = 0; i < count; i++) {
      std::string entry = path + DIRSEPS + names[i];
      free(names[i]);
      struct stat st;
      // An entry that has gone since the listing is skipped in the same way as a link, and neither
      // makes the sum fail.
      if (Posix_Lstat(entry.c_str(), &st) == -1 || S_ISLNK(st.st_mode)) {
         continue;
      }
      int64_t size = S_ISDIR(st.st_mode) ? FileTreeSize(entry)
                                         : File_GetSize(entry.c_str());
      // A file that cannot be opened or a subdirectory that cannot be listed gives -1 and is left
      // out. Entries of 100 and 50 bytes beside an unreadable subdirectory give 150, so the total
      // can be lower than the real size.
      if (size != -1) {
         total += size;
      }
   }
   free(names);
   return total;
}

} // namespace

extern "C" {

// Copies from the current position of src to its end, writing at the current position of dst;
// neither is rewound or closed here. On FALSE dst keeps what was written so far, and removing it
// is the caller's task.
bool File_CopyFromFdToFd(FileIODescriptor src, FileIODescriptor dst)
{
   char buffer[COPY_BUFFER_SIZE];
   while (true) {
      size_t got = 0;
      FileIOResult res = FileIO_Read(&src, buffer, sizeof buffer, &got);
      if (res != FILEIO_SUCCESS && res != FILEIO_EOF) {
         int error = errno;
         Msg_Append(MSGID(File.CopyFromFdToFd.read.failure) "Read error: %s.\n\n",
                    FileIO_MsgError(res));
         errno = error;
         return false;
      }
      // Data is written before the end is tested, since a read may bring its last bytes together
      // with FILEIO_EOF. If 10000 bytes arrive as 8192 and then 1808 with FILEIO_EOF, testing
      // first would lose the 1808.
      if (got > 0) {
         FileIOResult wres = FileIO_Write(&dst, buffer, got, NULL);
         if (wres != FILEIO_SUCCESS) {
            int error = errno;
            Msg_Append(MSGID(File.CopyFromFdToFd.write.failure)
                       "Write error: %s.\n\n",
                       FileIO_MsgError(wres));
            errno = error;
            return false;
         }
      }
      if (res == FILEIO_EOF) {
         return true;
      }
   }
}

// Tries the temporary file first when overwriting, and opens dstName directly when that route is
// not available. src stays open and belongs to the caller. The errno of the first failure is kept
// across the clean-up, so the caller can report the real cause.
bool File_CopyFromFdToName(const char *dstName, bool overwriteExisting,
                           FileIODescriptor src)
{
   if (dstName == NULL) {
      errno = EFAULT;
      return false;
   }
   // This must come before any truncating open, which would empty src when both lead to one file.
   // It also applies without overwriteExisting, and the error is then the same as for any name
   // already taken.
   if (FileIsOpenFile(dstName, src)) {
      Msg_Append(MSGID(File.CopyFromFdToName.create.failure)
                 "Unable to create a new '%s' file: %s.\n\n",
                 dstName, FileIO_MsgError(FILEIO_EXISTS));
      errno = EEXIST;
      return false;
   }

   if (overwriteExisting) {
      bool attempted = false;
      bool ok = FileCopyAtomically(dstName, src, &attempted);
      // attempted decides here, not ok: once the temporary was made, a failure is final. Falling
      // through would truncate the destination that the failed attempt had left alone.
      if (attempted) {
         return ok;
      }
   }

   FileIODescriptor dst;
   // FILEIO_ACTION_CREATE_NEW leaves the refusal of an existing name to the open itself, so no
   // file can slip in between a check and the creation.
   FileIOResult res = FileIO_Open(&dst, dstName, FILEIO_ACCESS_WRITE,
                                  overwriteExisting ? FILEIO_ACTION_CREATE_OR_TRUNCATE
                                                    : FILEIO_ACTION_CREATE_NEW);
   if (res != FILEIO_SUCCESS) {
      int error = errno;
      Msg_Append(MSGID(File.CopyFromFdToName.create.failure)
                 "Unable to create a new '%s' file: %s.\n\n",
                 dstName, FileIO_MsgError(res));
      errno = error;
      return false;
   }

   bool ok = File_CopyFromFdToFd(src, dst);
   int error = ok ? 0 : errno;
   // Some write errors show up only at close, so a failed close makes the whole copy fail. If the
   // copy had already failed, its errno is kept.
   if (FileIO_Close(&dst) != FILEIO_SUCCESS) {
      if (ok) {
         error = errno;
      }
      Msg_Append(MSGID(File.CopyFromFdToName.close.failure)
                 "Unable to close the '%s' file: %s.\n\n",
                 dstName, Err_ErrString());
      ok = false;
   }
   if (!ok) {
      // The incomplete destination is removed first and errno set afterwards, as the removal may
      // change it.
      File_UnlinkNoFollow(dstName);
      errno = error;
   }
   return ok;
}

// The source is opened before the destination is touched, so a missing or unreadable source
// changes nothing at dstName.
bool File_Copy(const char *srcName, const char *dstName, bool overwriteExisting)
{
   if (srcName == NULL || dstName == NULL) {
      errno = EFAULT;
      return false;
   }
   FileIODescriptor src;
   FileIOResult res = FileIO_Open(&src, srcName, FILEIO_ACCESS_READ,
                                  FILEIO_ACTION_OPEN_EXISTING);
   if (res != FILEIO_SUCCESS) {
      int error = errno;
      Msg_Append(MSGID(File.Copy.open.failure)
                 "Unable to open the '%s' file for read access: %s.\n\n",
                 srcName, FileIO_MsgError(res));
      errno = error;
      return false;
   }

   bool ok = File_CopyFromFdToName(dstName, overwriteExisting, src);
   int error = errno;
   if (FileIO_Close(&src) != FILEIO_SUCCESS) {
      Msg_Append(MSGID(File.Copy.close.failure)
                 "Unable to close the '%s' file: %s.\n\n",
                 srcName, Err_ErrString());
      return false;
   }
   errno = error;
   return ok;
}

// Tries a rename and, when that fails for whatever reason, copies the file and unlinks the old
// one. The copy overwrites newFile, as a rename would. *asRename is TRUE only after a rename;
// asRename may be NULL.
bool File_Move(const char *oldFile, const char *newFile, bool *asRename)
{
   if (asRename != NULL) {
      *asRename = false;
   }
   if (File_Rename(oldFile, newFile) == 0) {
      if (asRename != NULL) {
         *asRename = true;
      }
      errno = 0;
      return true;
   }
   if (!File_Copy(oldFile, newFile, true)) {
      return false;
   }
   // The old file goes only after the copy has succeeded, so an earlier failure leaves it in
   // place.
   File_Unlink(oldFile);
   errno = 0;
   return true;
}

// The order is meant to survive a crash: contents first, then the move, then the directories
// holding the names. FALSE can also mean that the move was done and a later sync failed, so a
// caller must not assume that oldFile is still there.
bool File_MoveDurable(const char *oldFile, const char *newFile)
{
   int error = FileIO_SyncPath(oldFile);
   if (error != 0) {
      Log("%s: sync of '%s' failed %d.\n", "File_MoveDurable", oldFile, error);
      errno = error;
      return false;
   }
   bool asRename = false;
   if (!File_Move(oldFile, newFile, &asRename)) {
      return false;
   }
   // After a rename newFile is the very file synced above; a copy is a new file, which that sync
   // did not cover.
   if (!asRename) {
      error = FileIO_SyncPath(newFile);   /* a copy across file systems */
   }
   if (error == 0) {
      error = FileIO_SyncDirectoryOf(newFile);
   }
   if (error == 0) {
      std::string from = filepath::DirectoryOf(oldFile), to = filepath::DirectoryOf(newFile);
      // Moving /a/x to /b/x changes two directories, and each needs its own sync. The comparison
      // is by text, so two spellings of one directory merely cost a second sync.
      if (from != to) {
         error = FileIO_SyncDirectoryOf(oldFile);
      }
   }
   if (error != 0) {
      Log("%s: sync after moving '%s' to '%s' failed %d.\n", "File_MoveDurable", oldFile,
          newFile, error);
      errno = error;
      return false;
   }
   errno = 0;
   return true;
}

// The contents of srcName go straight into dstName, without a new directory named after the
// source: /a/f copied with /a and /b becomes /b/f. Both directories must exist beforehand.
bool File_CopyTree(const char *srcName, const char *dstName, bool overwriteExisting,
                   bool followSymlinks)
{
   if (!File_IsDirectory(srcName)) {
      Msg_Append(MSGID(File.CopyTree.source.notDirectory)
                 "Source path '%s' is not a directory.",
                 srcName);
      return false;
   }
   if (!File_IsDirectory(dstName)) {
      Msg_Append(MSGID(File.CopyTree.dest.notDirectory)
                 "Destination path '%s' is not a directory.",
                 dstName);
      return false;
   }
   return FileCopyTree(srcName, dstName, overwriteExisting, followSymlinks);
}

// Renames the tree if it can, otherwise copies it and deletes the source. A dstName created here
// is deleted again on failure, while one that existed before is kept with whatever was copied into
// it. When only the removal of the source fails, the result is still TRUE and a message is
// pending.
bool File_MoveTree(const char *srcName, const char *dstName, bool overwriteExisting,
                   bool *asMove)
{
   if (asMove != NULL) {
      *asMove = false;
   }
   if (!File_IsDirectory(srcName)) {
      Msg_Append(MSGID(File.MoveTree.source.notDirectory)
                 "Source path '%s' is not a directory.",
                 srcName);
      return false;
   }
   if (File_Rename(srcName, dstName) == 0) {
      if (asMove != NULL) {
         *asMove = true;
      }
      return true;
   }

   bool created = false;
   struct stat st;
   if (Posix_Stat(dstName, &st) == -1) {
      int error = errno;
      // Only a missing destination is created; after any other error it is not known what stands
      // there, so the move stops.
      if (error != ENOENT) {
         Msg_Append(MSGID(File.MoveTree.statFailed)
                    "%d:Failed to stat destination '%s'.\n\n",
                    error, dstName);
         return false;
      }
      if (!File_CreateDirectoryHierarchy(dstName, NULL)) {
         Msg_Append(MSGID(File.MoveTree.dst.couldntCreate)
                    "Could not create '%s'.\n\n",
                    dstName);
         return false;
      }
      created = true;

      int64_t treeSize = File_GetTreeSize(srcName);
      // Asked after the directory was created, so that the query has an existing path on the
      // target file system.
      uint64_t freeSpace = File_GetFreeSpace(dstName, true);
      // The test for a positive size comes first because an unknown size of -1 would turn into a
      // huge number when made unsigned.
      if (treeSize > 0 && static_cast<uint64_t>(treeSize) > freeSpace) {
         char *sizeText = Msg_FormatSizeInBytes(static_cast<uint64_t>(treeSize));
         Msg_Append(MSGID(File.MoveTree.dst.insufficientSpace)
                    "There is not enough space in the file system to move the "
                    "directory tree. Free %s and try again.",
                    sizeText);
         free(sizeText);
         File_DeleteDirectoryTree(dstName);
         return false;
      }
   } else if (!S_ISDIR(st.st_mode)) {
      Msg_Append(MSGID(File.MoveTree.dest.notDirectory)
                 "The destination path '%s' is not a directory.\n\n",
                 dstName);
      return false;
   }

   // Links are copied as links, so the tree arrives as a rename would have left it.
   if (!File_CopyTree(srcName, dstName, overwriteExisting, false)) {
      Msg_Append(MSGID(File.MoveTree.copyFailed)
                 "Could not rename and failed to copy source directory '%s'.\n\n",
                 srcName);
      if (created) {
         File_DeleteDirectoryTree(dstName);
      }
      return false;
   }

   if (!File_DeleteDirectoryTree(srcName)) {
      Msg_Append(MSGID(File.MoveTree.cleanupFailed)
                 "Forced to copy '%s' into '%s' but unable to remove source "
                 "directory.\n\n",
                 srcName, dstName);
   }
   return true;
}

// Gives newFile the permissions of oldFile and then its name. The mode is set before the rename,
// so the new contents never appear under the old name with other permissions. If the rename fails,
// newFile stays under its own name with the changed mode.
bool File_Replace(const char *oldFile, const char *newFile)
{
   if (oldFile == NULL || newFile == NULL) {
      errno = EFAULT;
      return false;
   }
   char *oldLocal =
      static_cast<char *>(Unicode_GetAllocBytes(oldFile, STRING_ENCODING_DEFAULT));
   char *newLocal =
      static_cast<char *>(Unicode_GetAllocBytes(newFile, STRING_ENCODING_DEFAULT));
   if (oldLocal == NULL || newLocal == NULL) {
      Msg_Append(MSGID(filePosix.replaceConversionFailed)
                 "Failed to convert file path \"%s\" to current encoding\n",
                 oldLocal == NULL ? oldFile : newFile);
      free(oldLocal);
      free(newLocal);
      errno = ERANGE;
      return false;
   }

   bool ok = false;
   struct stat st;
   // When oldFile cannot be looked up, for instance because it does not exist, the chmod is
   // skipped and the rename still goes ahead. The mask drops the file type bits: 0100644 becomes
   // 0644.
   if (stat(oldLocal, &st) == 0 && chmod(newLocal, st.st_mode & 07777) == -1) {
      int error = errno;
      Msg_Append(MSGID(filePosix.replaceChmodFailed)
                 "Failed to duplicate file permissions from \"%s\" to \"%s\": %s\n",
                 oldFile, newFile, Err_Errno2String(error));
      errno = error;
   } else if (rename(newLocal, oldLocal) == -1) {
      int error = errno;
      Msg_Append(MSGID(filePosix.replaceRenameFailed)
                 "Failed to rename \"%s\" to \"%s\": %s\n",
                 newFile, oldFile, Err_Errno2String(error));
      errno = error;
   } else {
      ok = true;
      errno = 0;
   }
   // Each branch above leaves its outcome in errno, zero for success, and the two frees must not
   // disturb it.
   int error = errno;
   free(oldLocal);
   free(newLocal);
   errno = error;
   return ok;
}

// Opens the file to learn its size, so the caller needs read permission; -1 stands for every
// failure.
int64_t File_GetSize(const char *pathName)
{
   if (pathName == NULL) {
      return -1;
   }
   FileIODescriptor fd;
   if (FileIO_Open(&fd, pathName, FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING) !=
       FILEIO_SUCCESS) {
      return -1;
   }
   int64_t size = FileIO_GetSize(&fd);
   FileIO_Close(&fd);
   return size;
}

// Asks by name without opening the file, so read permission on the file itself is not needed.
int64_t File_GetSizeByPath(const char *pathName)
{
   if (pathName == NULL) {
      return -1;
   }
   struct stat st;
   if (Posix_Stat(pathName, &st) == -1) {
      return -1;
   }
   return st.st_size;
}

// A directory gives the sum over its tree, anything else its own size. Only a failure at the top
// gives -1; failures further down just lower the sum.
int64_t File_GetTreeSize(const char *pathName)
{
   if (pathName == NULL) {
      return -1;
   }
   if (!File_IsDirectory(pathName)) {
      return File_GetSize(pathName);
   }
   return FileTreeSize(pathName);
}

} // extern "C"
