/*
 * Names inside a folder a command owns, reached through a handle of the
 * folder: see file/fileDir.h for the rules.
 */
#include "file/fileDir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/err.h"
#include "core/safeAlloc.h"
#include "core/scopeGuard.h"
#include "file/fileInt.h"
#include "log/log.h"
#include "msg/msg.h"

namespace {

/* Flags of every open of a name: never follow, never block, never a tty. */
const int kNameOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The mode must come from a look that does not follow links, or a link would be described as its
// target.
const char *KindOf(mode_t mode)
{
   if (S_ISLNK(mode)) {
      return "a symbolic link";
   }
   if (S_ISFIFO(mode)) {
      return "a FIFO";
   }
   if (S_ISSOCK(mode)) {
      return "a socket";
   }
   if (S_ISBLK(mode) || S_ISCHR(mode)) {
      return "a device";
   }
   if (S_ISDIR(mode)) {
      return "a folder";
   }
   return "not a regular file";
}

// Adds a slash only where one is missing: "/tmp" and "a" give "/tmp/a", "/" and "a" give "/a", and
// a NULL dir gives "./a".
std::string Join(const char *dir, const char *name)
{
   std::string out = dir != NULL ? dir : ".";
   if (out.empty() || out.back() != '/') {
      out += '/';
   }
   return out + name;
}

// One hook for the whole process, atomic so that it can be set while other threads are opening
// files; null means none.
std::atomic<FileDirRefusalFn> gRefusalHook{nullptr};

/* The refusal of a name that is not what the command's own file must be. */
FileIOResult Refuse(const std::string &path, mode_t mode)
{
   const char *kind = KindOf(mode);
   // Loaded once into a local, so a concurrent reset to null cannot come between the test and the
   // call.
   if (FileDirRefusalFn hook = gRefusalHook.load()) {
      std::string cause = std::string(kind) + " where the VM's own file belongs, not followed";
      hook(path.c_str(), cause.c_str());
   }
   Log("FILE: '%s' is %s; it is not followed or used.\n", path.c_str(), kind);
   Msg_Append(MSGID(File.notRegular) "'%s' is %s, not a regular file; it is not followed or used.\n",
              path.c_str(), kind);
   // Set last, because the hook, the log and the message may change errno. It tells a link (ELOOP)
   // and a folder (EISDIR) from the rest (EINVAL), while the result is the same for all.
   errno = S_ISLNK(mode) ? ELOOP : S_ISDIR(mode) ? EISDIR : EINVAL;
   return FILEIO_NOTREGULAR;
}

// Sets errno and the result from one error number, so a caller can rely on either.
FileIOResult Fail(int error)
{
   errno = error;
   return FileIOErrno2Result(error);
}

// This rule keeps the calls relative to a handle inside that folder: a slash or ".." would lead
// out of it, and "." is the folder itself. "a" passes; "a/b", "..", an empty name and NULL do not.
bool IsSingleName(const char *name)
{
   return name != NULL && name[0] != '\0' && strchr(name, '/') == NULL &&
          strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

/* What is at name, without following it: 0 or an errno. */
int EntryMode(const FileDir *dir, const char *name, mode_t *mode)
{
   struct stat st;
   // A failing look overwrites errno, so callers that still need an earlier error save it before
   // coming here.
   if (fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
      return errno;
   }
   *mode = st.st_mode;
   return 0;
}

/* Runs fn on the folder holding path and its last component. */
template <typename Fn>
FileIOResult OnParent(const char *path, Fn fn)
{
   // The guard closes the folder and the name is freed when this returns, so fn must not keep
   // either pointer.
   FileDirGuard dir;
   char *name = NULL;
   FileIOResult res = FileDir_OpenParent(dir.Get(), path, &name);
   if (res != FILEIO_SUCCESS) {
      return res;
   }
   res = fn(dir.Get(), name);
   int error = errno;
   free(name);
   errno = error;
   return res;
}

// Expects the result of a stat call. Times are taken in whole seconds, and fileMode gets the whole
// st_mode, type bits included.
void FillData(const struct stat &st, FileData *data)
{
   data->fileAccessTime = st.st_atime;
   data->fileStatusChangeTime = st.st_ctime;
   data->fileModificationTime = st.st_mtime;
   data->fileSize = static_cast<uint64_t>(st.st_size);
   data->fileMode = st.st_mode;
   data->fileOwner = st.st_uid;
   data->fileGroup = st.st_gid;
   if (S_ISREG(st.st_mode)) {
      data->fileType = FILE_TYPE_REGULAR;
   } else if (S_ISDIR(st.st_mode)) {
      data->fileType = FILE_TYPE_DIRECTORY;
   } else if (S_ISLNK(st.st_mode)) {
      data->fileType = FILE_TYPE_SYMLINK;
   } else if (S_ISFIFO(st.st_mode)) {
      data->fileType = FILE_TYPE_FIFO;
   } else if (S_ISSOCK(st.st_mode)) {
      data->fileType = FILE_TYPE_SOCKET;
   } else if (S_ISBLK(st.st_mode)) {
      data->fileType = FILE_TYPE_BLOCKDEVICE;
   } else if (S_ISCHR(st.st_mode)) {
      data->fileType = FILE_TYPE_CHARDEVICE;
   } else {
      data->fileType = FILE_TYPE_UNCERTAIN;
   }
}

/* Removes what folder fd holds, entry by entry through handles. */
bool RemoveContent(int fd, const std::string &path)
{
   // closedir closes the descriptor it works on, so it gets a duplicate and fd stays usable for
   // the removals. Both share one read position; fd has just been opened by the caller, so the
   // listing starts at the first entry.
   int listFd = dup(fd);
   DIR *d = listFd >= 0 ? fdopendir(listFd) : NULL;
   if (d == NULL) {
      if (listFd >= 0) {
         close(listFd);
      }
      return false;
   }
   // The names are collected before anything is removed, because changing a folder during a
   // readdir walk can affect what the walk returns.
   std::vector<std::string> names;
   while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         names.push_back(e->d_name);
      }
   }
   closedir(d);
   bool ok = true;
   for (const std::string &name : names) {
      struct stat st;
      if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == -1) {
         // An entry that vanished since the listing counts as removed. Any other error is
         // remembered, and the loop goes on to remove what it can.
         ok = ok && errno == ENOENT;
         continue;
      }
      if (S_ISDIR(st.st_mode)) {
         // Should the folder be swapped for a link after the look above, this open fails instead
         // of leading into the link's target.
         norvane::FdGuard sub(openat(fd, name.c_str(),
                                     O_RDONLY | O_DIRECTORY | kNameOpenFlags));
         if (sub.Get() < 0) {
            ok = false;
            continue;
         }
         // The call stands to the left of && so that it runs even when an earlier entry has
         // failed.
         ok = RemoveContent(sub.Get(), Join(path.c_str(), name.c_str())) && ok;
         if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) == -1 && errno != ENOENT) {
            ok = false;
         }
      } else if (unlinkat(fd, name.c_str(), 0) == -1 && errno != ENOENT) {
         ok = false;
      }
   }
   return ok;
}

} // namespace

extern "C" {

// Passing null turns the hook off. The strings given to fn are valid only during its call.
void FileDir_SetRefusalHook(FileDirRefusalFn fn)
{
   gRefusalHook.store(fn);
}

// Closes and frees nothing: used on an open handle, it would leak the descriptor and the path.
void FileDir_Invalidate(FileDir *dir)
{
   dir->fd = -1;
   dir->path = NULL;
}

bool FileDir_IsValid(const FileDir *dir)
{
   return dir->fd >= 0;
}

// A link in path is followed here, even as the last component; the no-follow rule begins with
// names inside the folder. On success dir owns the descriptor and its copy of the path until
// FileDir_Close; on failure it is invalid.
FileIOResult FileDir_Open(FileDir *dir, const char *path)
{
   FileDir_Invalidate(dir);
   if (path == NULL || path[0] == '\0') {
      return Fail(EINVAL);
   }
   int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd == -1) {
      return Fail(errno);
   }
   dir->fd = fd;
   dir->path = Util_SafeStrdup(path);
   return FILEIO_SUCCESS;
}

// Splits path and opens the folder part: "/a/b//" gives "/a" and "b", "/b" gives "/" and "b", and
// "b" gives "." and "b". A path such as "/" or one ending in ".." has no usable last name and
// fails with EINVAL. The caller frees *name, which is NULL on failure.
FileIOResult FileDir_OpenParent(FileDir *dir, const char *path, char **name)
{
   FileDir_Invalidate(dir);
   *name = NULL;
   if (path == NULL || path[0] == '\0') {
      return Fail(EINVAL);
   }
   std::string p = path;
   // Stops at one character, so that "/" is not emptied.
   while (p.size() > 1 && p.back() == '/') {
      p.pop_back();
   }
   size_t slash = p.rfind('/');
   std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
   std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
   if (!IsSingleName(leaf.c_str())) {
      return Fail(EINVAL);
   }
   FileIOResult res = FileDir_Open(dir, folder.c_str());
   if (res == FILEIO_SUCCESS) {
      *name = FileStrdup(leaf);
   }
   return res;
}

FileIOResult FileDir_OpenSub(FileDir *sub, const FileDir *parent, const char *name)
{
   FileDir_Invalidate(sub);
   if (!IsSingleName(name)) {
      return Fail(EINVAL);
   }
   int fd = openat(parent->fd, name, O_RDONLY | O_DIRECTORY | kNameOpenFlags);
   if (fd == -1) {
      int error = errno;
      mode_t mode = 0;
      // The error alone does not say what stands at name, so the entry is looked at again. If that
      // look fails, or finds a folder by now, the error of the open is returned instead of a
      // refusal.
      if ((error == ELOOP || error == ENOTDIR) && EntryMode(parent, name, &mode) == 0 &&
          !S_ISDIR(mode)) {
         return Refuse(Join(parent->path, name), mode);
      }
      return Fail(error);
   }
   sub->fd = fd;
   sub->path = FileStrdup(Join(parent->path, name));
   return FILEIO_SUCCESS;
}

// May be called on an invalid handle or twice: the first call leaves fd at -1 and path NULL, and
// the second then does nothing.
void FileDir_Close(FileDir *dir)
{
   if (dir->fd >= 0) {
      close(dir->fd);
   }
   free(dir->path);
   FileDir_Invalidate(dir);
}

// The caller frees the string. name is not checked and need not exist.
char *FileDir_PathOf(const FileDir *dir, const char *name)
{
   return FileStrdup(Join(dir->path, name));
}

// Needed after creating, renaming or removing names that must survive a crash, as syncing a file
// does not cover its entry in the folder.
FileIOResult FileDir_Sync(const FileDir *dir)
{
   return fsync(dir->fd) == 0 ? FILEIO_SUCCESS : Fail(errno);
}

// Looks at the open descriptor and not at a name, so the answer holds for the very file about to
// be used, whatever happens to the name meanwhile. path serves only the refusal and may be NULL.
FileIOResult FileDir_CheckRegular(int fd, const char *path)
{
   struct stat st;
   if (fstat(fd, &st) == -1) {
      return Fail(errno);
   }
   if (!S_ISREG(st.st_mode)) {
      return Refuse(path != NULL ? path : "(unnamed)", st.st_mode);
   }
   return FILEIO_SUCCESS;
}

// The order matters: check the name, take the lock, open without following or blocking, confirm a
// regular file, and only then truncate. On failure nothing stays open or locked and file is
// invalid. mode counts only when the open creates the file.
FileIOResult FileDir_OpenFile(const FileDir *dir, const char *name, uint32_t access,
                              FileIOOpenAction action, int mode, FileIODescriptor *file)
{
   FileIO_Invalidate(file);
   if (!IsSingleName(name)) {
      return Fail(EINVAL);
   }
   // FILEIO_ACCESS_OWN_NAME is not the caller's to request: it is dropped here and set in
   // file->flags once the open has succeeded.
   access = FileIOResolveLockBits(access & ~FILEIO_ACCESS_OWN_NAME);
   std::string path = Join(dir->path, name);
   file->fileName = FileStrdup(path);
   // The shared way out for failures once fileName is set. It keeps errno across the unlock and
   // the free, and passes on the result it was given.
   auto failOpen = [file](FileIOResult res) {
      int error = errno;
      FileIO_Unlock(file);
      free(file->fileName);
      FileIO_Invalidate(file);
      errno = error;
      return res;
   };

   // Taken before the open, so that creating or truncating waits for the lock as well.
   if (access & FILEIO_LOCK_ADVISORY) {
      FileIOResult res = FileIO_Lock(file, access);
      if (res != FILEIO_SUCCESS) {
         return failOpen(res);
      }
   }

   /* The no-follow, non-blocking and close-on-exec bits the shared mapping
    * may add are in kNameOpenFlags anyway. */
   int flags = FileIOAccessOpenFlags(access);
   // Truncation is only noted here and done after the kind check; with O_TRUNC the open would act
   // before the file is known to be regular.
   bool truncate = false;
   switch (action) {
   case FILEIO_ACTION_OPEN_EXISTING:
      break;
   case FILEIO_ACTION_TRUNCATE_EXISTING:
      truncate = true;
      break;
   case FILEIO_ACTION_OPEN_OR_CREATE:
      flags |= O_CREAT;
      break;
   case FILEIO_ACTION_CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
   case FILEIO_ACTION_CREATE_OR_TRUNCATE:
      flags |= O_CREAT;
      truncate = true;
      break;
   default:
      return failOpen(Fail(EINVAL));
   }
   // All bits of the mask must be set, not just one of them. O_EXCL then makes the open fail if
   // anything already has the name.
   if ((access & FILEIO_ACCESS_EXCLUSIVE) == FILEIO_ACCESS_EXCLUSIVE) {
      flags |= O_CREAT | O_EXCL;
   }

   // The guard closes the descriptor on every failure below, until Release hands it over.
   norvane::FdGuard fd(openat(dir->fd, name, flags | kNameOpenFlags, mode));
   if (fd.Get() == -1) {
      // Saved before EntryMode, which may overwrite errno. Only an entry that is not a regular
      // file is refused; EEXIST for a regular file remains an ordinary error.
      int error = errno;
      mode_t found = 0;
      /* ELOOP: a link; ENXIO: a FIFO without reader or a socket; EEXIST
       * with O_EXCL: anything, a link included. */
      if ((error == ELOOP || error == ENXIO || error == EEXIST || error == EISDIR ||
           error == EWOULDBLOCK) &&
          EntryMode(dir, name, &found) == 0 && !S_ISREG(found)) {
         return failOpen(Refuse(path, found));
      }
      if (!FileIOErrnoIsMapped(error)) {
         Log("FILE: open of '%s' failed: %s\n", path.c_str(), Err_Errno2String(error));
      }
      return failOpen(Fail(error));
   }
   // A non-blocking open can succeed on a FIFO or a device, so success alone does not prove that
   // this is a regular file.
   FileIOResult res = FileDir_CheckRegular(fd.Get(), path.c_str());
   if (res != FILEIO_SUCCESS) {
      return failOpen(res);
   }
   if (truncate && ftruncate(fd.Get(), 0) == -1) {
      return failOpen(Fail(errno));
   }
   // O_NONBLOCK was there for the open; it is cleared unless the caller asked for it, so the
   // descriptor is handed out in blocking mode.
   if (!(access & FILEIO_ACCESS_NONBLOCK)) {
      int fl = fcntl(fd.Get(), F_GETFL);
      if (fl == -1 || fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK) == -1) {
         return failOpen(Fail(errno));
      }
   }
   // The name goes but the open file remains, and its space is released when the last descriptor
   // is closed.
   if (access & FILEIO_ACCESS_DELETE_AFTER_OPEN) {
      if (unlinkat(dir->fd, name, 0) == -1) {
         return failOpen(Fail(errno));
      }
   }
   file->flags = access | FILEIO_ACCESS_OWN_NAME;
   file->fd = fd.Release();
   return FILEIO_SUCCESS;
}

// Returns the contents in a buffer the caller frees. A zero byte follows the data and is not
// counted in *size, so an empty file gives a one-byte buffer and size 0. On failure *data is NULL
// and *size is 0.
FileIOResult FileDir_ReadFile(const FileDir *dir, const char *name, uint64_t maxBytes,
                              char **data, size_t *size)
{
   *data = NULL;
   *size = 0;
   FileIODescriptor file;
   FileIOResult res = FileDir_OpenFile(dir, name, FILEIO_ACCESS_READ,
                                       FILEIO_ACTION_OPEN_EXISTING, 0, &file);
   if (res != FILEIO_SUCCESS) {
      return res;
   }
   // From here the guard closes the file on every return; file is a plain copy that must not be
   // closed as well.
   FileIOGuard guard;
   *guard.Get() = file;
   struct stat st;
   if (fstat(file.fd, &st) == -1) {
      return Fail(errno);
   }
   // Refuses by the recorded size before reading anything. With maxBytes 100, a file of 100 bytes
   // is read and one of 101 gives EFBIG.
   if (static_cast<uint64_t>(st.st_size) > maxBytes) {
      Log("FILE: '%s' holds %lld bytes, more than the %llu read here.\n", file.fileName,
          static_cast<long long>(st.st_size), static_cast<unsigned long long>(maxBytes));
      return Fail(EFBIG);
   }
   std::string out;
   out.reserve(static_cast<size_t>(st.st_size));
   char buf[65536];
   for (;;) {
      ssize_t n = read(file.fd, buf, sizeof buf);
      if (n < 0) {
         // A signal interrupted the call before any data came, so the read is simply repeated.
         if (errno == EINTR) {
            continue;
         }
         return Fail(errno);
      }
      if (n == 0) {
         break;
      }
      // The file may have grown since fstat, so the limit is also applied to the bytes actually
      // read.
      if (out.size() + static_cast<size_t>(n) > maxBytes) {
         return Fail(EFBIG);
      }
      out.append(buf, static_cast<size_t>(n));
   }
   *size = out.size();
   *data = static_cast<char *>(Util_SafeMalloc(out.size() + 1));
   memcpy(*data, out.data(), out.size());
   (*data)[out.size()] = '\0';
   return FILEIO_SUCCESS;
}

// A link is reported as a link, not as its target. On failure data is left unwritten.
FileIOResult FileDir_Stat(const FileDir *dir, const char *name, FileData *data)
{
   if (!IsSingleName(name)) {
      return Fail(EINVAL);
   }
   struct stat st;
   if (fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
      return Fail(errno);
   }
   FillData(st, data);
   return FILEIO_SUCCESS;
}

// TRUE for whatever stands at name, even a dangling link. FALSE also covers a look that failed for
// other reasons, so it does not prove that the name is free.
bool FileDir_Exists(const FileDir *dir, const char *name)
{
   mode_t mode;
   return IsSingleName(name) && EntryMode(dir, name, &mode) == 0;
}

FileIOResult FileDir_Chmod(const FileDir *dir, const char *name, int mode)
{
   if (!IsSingleName(name)) {
      return Fail(EINVAL);
   }
   /* O_PATH opens a file whatever its mode; the change goes through the
    * descriptor's own /proc entry, which is the file, never a link. */
   norvane::FdGuard fd(openat(dir->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
   if (fd.Get() == -1) {
      return Fail(errno);
   }
   // With O_PATH and O_NOFOLLOW a link is opened itself instead of failing, so it is this check
   // that refuses one.
   FileIOResult res = FileDir_CheckRegular(fd.Get(), Join(dir->path, name).c_str());
   if (res != FILEIO_SUCCESS) {
      return res;
   }
   char self[64];
   // fchmod does not accept an O_PATH descriptor, hence the path under /proc. The buffer has ample
   // room for the 14-character prefix and any int.
   snprintf(self, sizeof self, "/proc/self/fd/%d", fd.Get());
   if (chmod(self, static_cast<mode_t>(mode)) == -1) {
      return Fail(errno);
   }
   return FILEIO_SUCCESS;
}

/* Adds the execute bits its read bits allow to the regular file name; the
 * look and the change are made on one descriptor. */
static FileIOResult MakeExecutable(const FileDir *dir, const char *name)
{
   norvane::FdGuard fd(openat(dir->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
   if (fd.Get() == -1) {
      return Fail(errno);
   }
   FileIOResult res = FileDir_CheckRegular(fd.Get(), Join(dir->path, name).c_str());
   struct stat st;
   if (res != FILEIO_SUCCESS || fstat(fd.Get(), &st) == -1) {
      return res != FILEIO_SUCCESS ? res : Fail(errno);
   }
   // The owner gets read, write and execute whatever was set before; group and others get execute
   // only where they can read. So 0640 becomes 0750, 0604 becomes 0705 and 0400 becomes 0700.
   mode_t mode = st.st_mode | S_IRUSR | S_IWUSR | S_IXUSR;
   if (st.st_mode & S_IRGRP) {
      mode |= S_IXGRP;
   }
   if (st.st_mode & S_IROTH) {
      mode |= S_IXOTH;
   }
   // With nothing to add the chmod is skipped, so a file that already has the bits succeeds even
   // for a user who may not change it.
   if (mode == st.st_mode) {
      return FILEIO_SUCCESS;
   }
   char self[64];
   snprintf(self, sizeof self, "/proc/self/fd/%d", fd.Get());
   return chmod(self, mode & 07777) == 0 ? FILEIO_SUCCESS : Fail(errno);
}

namespace {

/* The look before a removal or a rename: a single name whose entry is of a
 * kind the call takes; anything else is refused before the entry changes. */
FileIOResult CheckEntry(const FileDir *dir, const char *name, bool (*takes)(mode_t))
{
   if (!IsSingleName(name)) {
      return Fail(EINVAL);
   }
   mode_t mode = 0;
   // A missing entry is reported through Fail like any other error, which lets
   // FileDir_UnlinkIfExists tell absence from a refusal.
   int error = EntryMode(dir, name, &mode);
   if (error != 0) {
      return Fail(error);
   }
   return takes(mode) ? FILEIO_SUCCESS : Refuse(Join(dir->path, name), mode);
}

bool IsRegular(mode_t mode) { return S_ISREG(mode); }
bool IsFolder(mode_t mode) { return S_ISDIR(mode); }
bool IsRegularOrFolder(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

} // namespace

FileIOResult FileDir_Unlink(const FileDir *dir, const char *name)
{
   FileIOResult res = CheckEntry(dir, name, IsRegular);
   if (res != FILEIO_SUCCESS) {
      return res;
   }
   /* Should a swap come between the look and the removal, unlinkat removes
    * the entry swapped in, never what it points at. */
   return unlinkat(dir->fd, name, 0) == 0 ? FILEIO_SUCCESS : Fail(errno);
}

// Only absence is turned into success; a link or a folder at name is still refused.
FileIOResult FileDir_UnlinkIfExists(const FileDir *dir, const char *name)
{
   FileIOResult res = FileDir_Unlink(dir, name);
   return res == FILEIO_NOTFOUND ? FILEIO_SUCCESS : res;
}

// The old entry must be a regular file or a folder. For newName only the form is checked, since
// renameat replaces a link there instead of following it. Both folders must be on one file system,
// otherwise the call fails with EXDEV.
FileIOResult FileDir_Rename(const FileDir *oldDir, const char *oldName,
                            const FileDir *newDir, const char *newName)
{
   if (!IsSingleName(newName)) {
      return Fail(EINVAL);
   }
   FileIOResult res = CheckEntry(oldDir, oldName, IsRegularOrFolder);
   if (res != FILEIO_SUCCESS) {
      return res;
   }
   return renameat(oldDir->fd, oldName, newDir->fd, newName) == 0 ? FILEIO_SUCCESS
                                                                 : Fail(errno);
}

// The umask still takes bits away: 0777 under a umask of 022 gives 0755. A name already taken
// fails, even when it is a folder.
FileIOResult FileDir_Mkdir(const FileDir *dir, const char *name, int mode)
{
   if (!IsSingleName(name)) {
      return Fail(EINVAL);
   }
   return mkdirat(dir->fd, name, static_cast<mode_t>(mode)) == 0 ? FILEIO_SUCCESS
                                                                 : Fail(errno);
}

// Removes an empty folder only; one with entries is left as it is and the error returned.
FileIOResult FileDir_Rmdir(const FileDir *dir, const char *name)
{
   FileIOResult res = CheckEntry(dir, name, IsFolder);
   if (res != FILEIO_SUCCESS) {
      return res;
   }
   return unlinkat(dir->fd, name, AT_REMOVEDIR) == 0 ? FILEIO_SUCCESS : Fail(errno);
}

// Empties the folder through its own handle and then removes its name from dir. A link at name is
// refused when the folder is opened, so the tree behind it stays. A missing name is a success,
// both at the start and at the last step.
FileIOResult FileDir_RemoveTree(const FileDir *dir, const char *name)
{
   FileDirGuard sub;
   FileIOResult res = FileDir_OpenSub(sub.Get(), dir, name);
   if (res == FILEIO_NOTFOUND) {
      return FILEIO_SUCCESS;
   }
   if (res != FILEIO_SUCCESS) {
      return res;
   }
   if (!RemoveContent(sub.Get()->fd, sub.Get()->path)) {
      return Fail(errno != 0 ? errno : EIO);
   }
   if (unlinkat(dir->fd, name, AT_REMOVEDIR) == -1 && errno != ENOENT) {
      return Fail(errno);
   }
   return FILEIO_SUCCESS;
}

// Returns the number of entries without "." and "..", or -1 with errno set. The caller frees each
// name and the array. One extra NULL ends the array, so an empty folder gives 0 and an array
// holding just that NULL.
int FileDir_List(const FileDir *dir, char ***names)
{
   *names = NULL;
   int listFd = dup(dir->fd);
   DIR *d = listFd >= 0 ? fdopendir(listFd) : NULL;
   if (d == NULL) {
      int error = errno;
      if (listFd >= 0) {
         close(listFd);
      }
      errno = error;
      return -1;
   }
   // The duplicate shares its read position with dir->fd, so without this a second listing through
   // the same handle would start at the end and find nothing.
   rewinddir(d);
   std::vector<std::string> found;
   while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         found.push_back(e->d_name);
      }
   }
   closedir(d);
   char **out = static_cast<char **>(Util_SafeCalloc(found.size() + 1, sizeof *out));
   for (size_t i = 0; i < found.size(); i++) {
      out[i] = FileStrdup(found[i]);
   }
   *names = out;
   return static_cast<int>(found.size());
}

FileIOResult FileDir_OpenFilePath(const char *path, uint32_t access,
                                  FileIOOpenAction action, int mode,
                                  FileIODescriptor *file)
{
   // OnParent can fail before FileDir_OpenFile runs, so file is made invalid here to be well
   // defined on that path too.
   FileIO_Invalidate(file);
   return OnParent(path, [&](const FileDir *dir, const char *name) {
      FileIOResult res = FileDir_OpenFile(dir, name, access, action, mode, file);
      // FileDir_OpenFile has stored the joined form, in which a plain "x" would read "./x".
      if (res == FILEIO_SUCCESS) {
         /* The name the caller gave, for its messages and its renames. */
         free(file->fileName);
         file->fileName = Util_SafeStrdup(path);
      }
      return res;
   });
}

FileIOResult FileDir_ReadFilePath(const char *path, uint64_t maxBytes, char **data,
                                  size_t *size)
{
   *data = NULL;
   *size = 0;
   return OnParent(path, [&](const FileDir *dir, const char *name) {
      return FileDir_ReadFile(dir, name, maxBytes, data, size);
   });
}

FileIOResult FileDir_StatPath(const char *path, FileData *data)
{
   return OnParent(path, [&](const FileDir *dir, const char *name) {
      return FileDir_Stat(dir, name, data);
   });
}

FileIOResult FileDir_ChmodPath(const char *path, int mode)
{
   return OnParent(path, [&](const FileDir *dir, const char *name) {
      return FileDir_Chmod(dir, name, mode);
   });
}

FileIOResult FileDir_UnlinkPath(const char *path)
{
   return OnParent(path, [](const FileDir *dir, const char *name) {
      return FileDir_Unlink(dir, name);
   });
}

// A missing parent folder yields the same result as a missing name, so it counts as success too.
FileIOResult FileDir_UnlinkPathIfExists(const char *path)
{
   FileIOResult res = FileDir_UnlinkPath(path);
   return res == FILEIO_NOTFOUND ? FILEIO_SUCCESS : res;
}

// The calls are nested so that both folders are held open until the rename is done. The folder of
// oldPath is opened first, so its error is the one reported when both are missing.
FileIOResult FileDir_RenamePath(const char *oldPath, const char *newPath)
{
   return OnParent(oldPath, [&](const FileDir *oldDir, const char *oldName) {
      return OnParent(newPath, [&](const FileDir *newDir, const char *newName) {
         return FileDir_Rename(oldDir, oldName, newDir, newName);
      });
   });
}

FileIOResult FileDir_MkdirPath(const char *path, int mode)
{
   return OnParent(path, [&](const FileDir *dir, const char *name) {
      return FileDir_Mkdir(dir, name, mode);
   });
}

FileIOResult FileDir_RmdirPath(const char *path)
{
   return OnParent(path, [](const FileDir *dir, const char *name) {
      return FileDir_Rmdir(dir, name);
   });
}

// With overwrite, an existing destination is replaced through a temporary file; otherwise a new
// file is created with mode 0600. Without overwrite, an existing dstPath makes that creation fail.
FileIOResult FileDir_CopyFilePath(const char *srcPath, const char *dstPath, bool overwrite)
{
   FileIODescriptor src;
   FileIOResult res = FileDir_OpenFilePath(srcPath, FILEIO_ACCESS_READ,
                                           FILEIO_ACTION_OPEN_EXISTING, 0, &src);
   if (res != FILEIO_SUCCESS) {
      return res;
   }
   FileIOGuard srcGuard;
   *srcGuard.Get() = src;

   FileIODescriptor dst;
   FileData there;
   // The look does not follow links, so a link at dstPath also leads into this branch, where the
   // open refuses it.
   if (overwrite && FileDir_StatPath(dstPath, &there) == FILEIO_SUCCESS) {
      res = FileDir_OpenFilePath(dstPath, FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING, 0,
                                 &dst);
      if (res != FILEIO_SUCCESS) {
         return res;
      }
      FileIOGuard dstGuard;
      *dstGuard.Get() = dst;
      FileIODescriptor temp;
      res = FileIO_AtomicTempFile(dstGuard.Get(), &temp);
      if (res != FILEIO_SUCCESS) {
         return res;
      }
      // A failed copy skips the update, so the existing destination is not replaced by partial
      // data.
      if (!File_CopyFromFdToFd(src, temp) || !FileIO_AtomicUpdate(&temp, dstGuard.Get())) {
         // EIO stands in when errno is zero, so that a failure is never passed on as error 0.
         int error = errno != 0 ? errno : EIO;
         if (FileIO_IsValid(&temp)) {
            FileIO_CloseAndUnlink(&temp);
         }
         return Fail(error);
      }
      return FILEIO_SUCCESS;
   }
   res = FileDir_OpenFilePath(dstPath, FILEIO_ACCESS_WRITE, FILEIO_ACTION_CREATE_NEW, 0600,
                              &dst);
   if (res != FILEIO_SUCCESS) {
      return res;
   }
   bool ok = File_CopyFromFdToFd(src, dst);
   int error = errno != 0 ? errno : EIO;
   // A failed close counts as a failed copy, but its errno is taken only when the copy itself had
   // succeeded, so the first cause is kept.
   if (FileIO_Close(&dst) != FILEIO_SUCCESS && ok) {
      ok = false;
      error = errno;
   }
   // The file at dstPath was created by this call, so removing the partial copy does not cost an
   // older file.
   if (!ok) {
      (void)FileDir_UnlinkPath(dstPath);
      return Fail(error);
   }
   return FILEIO_SUCCESS;
}

// Reports through errno and a plain bool instead of a FileIOResult. The last component of pathName
// must be a regular file; a link there is refused.
bool File_MakeExecutable(const char *pathName)
{
   if (pathName == NULL) {
      errno = EFAULT;
      return false;
   }
   return OnParent(pathName, [](const FileDir *dir, const char *name) {
             return MakeExecutable(dir, name);
          }) == FILEIO_SUCCESS;
}

// Links on the way to the folder are followed, but the last component must itself be a folder and
// not a link to one.
FileIOResult FileDir_RemoveTreePath(const char *path)
{
   return OnParent(path, [](const FileDir *dir, const char *name) {
      return FileDir_RemoveTree(dir, name);
   });
}

} // extern "C"
