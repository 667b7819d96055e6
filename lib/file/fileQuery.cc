/*
 * Questions about the file system holding a path: free space and capacity,
 * network file systems, the mounted device (through bind mounts), whether
 * two paths are one file, and the largest file it can hold.  Queries that
 * cannot answer give -1, NULL or FALSE and log why; an unanswerable path
 * counts as remote.  The mount table is read through the host-path seam.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "log/log.h"
#include "core/err.h"
#include "system/hostPath.h"
#include "system/posix.h"
#include "core/safeAlloc.h"

namespace {

const long kNfsMagic = 0x6969;
const long kSmbMagic = 0x517B;
const unsigned long kCifsMagic = 0xFF534D42UL;
const uint64_t kMaxFileSizeCap = 0x400000000000ULL;   /* 64 TiB */
const int kMaxBindMounts = 10;

bool IsRemoteMagic(const struct statfs &sfs)
{
   unsigned long magic = static_cast<unsigned long>(sfs.f_type) & 0xFFFFFFFFUL;
   return magic == static_cast<unsigned long>(kNfsMagic) ||
          magic == static_cast<unsigned long>(kSmbMagic) || magic == kCifsMagic;
}

bool FileGetStats(const char *pathName, bool doNotAscend, struct statfs *sfs)
{
   std::string path = pathName;
   while (Posix_Statfs(path.c_str(), sfs) == -1) {
      if (errno != ENOENT || doNotAscend) {
         return false;
      }
      char *up = FileStripLastComponent(path.c_str());
      if (up == NULL) {
         errno = ENOENT;
         return false;
      }
      path = up;
      free(up);
   }
   return true;
}

struct MountEntry {
   std::string source;
   std::string dir;
   std::string options;
};

/* The mount table, grown-buffer reads; FALSE when it cannot be read. */
bool ReadMountTable(std::vector<MountEntry> &mounts)
{
   char *table = HostPath_Get("/etc/mtab");
   if (table == NULL) {
      return false;
   }
   int size = 16384;
   bool ok = false;
   while (true) {
      FILE *stream = Posix_Setmntent(table, "r");
      if (stream == NULL) {
         break;
      }
      std::vector<char> buffer(static_cast<size_t>(size));
      struct mntent entry;
      bool tooSmall = false;
      mounts.clear();
      while (true) {
         errno = 0;
         struct mntent *m = Posix_Getmntent_r(stream, &entry, buffer.data(), size);
         if (m == NULL) {
            tooSmall = errno == ERANGE;
            break;
         }
         mounts.push_back({m->mnt_fsname, m->mnt_dir, m->mnt_opts});
      }
      endmntent(stream);
      if (!tooSmall) {
         ok = true;
         break;
      }
      size += 16384;
   }
   free(table);
   return ok;
}

/* The last entry mounted on dir (later mounts hide earlier ones). */
const MountEntry *FindMount(const std::vector<MountEntry> &mounts,
                            const std::string &dir)
{
   const MountEntry *found = NULL;
   for (const auto &m : mounts) {
      if (m.dir == dir) {
         found = &m;
      }
   }
   return found;
}

bool HasBindOption(const std::string &options)
{
   return options.find("bind") != std::string::npos;
}

std::string ParentOf(const std::string &path)
{
   size_t slash = path.rfind(DIRSEPC);
   if (slash == std::string::npos || slash == 0) {
      return DIRSEPS;
   }
   return path.substr(0, slash);
}

bool FileProbeOpenFile(const char *path, uint64_t *fileSize, bool getMax, bool *done)
{
   *done = false;
   if (!File_IsFile(path)) {
      return false;
   }
   FileIODescriptor fd;
   if (FileIO_Open(&fd, path, FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING) !=
       FILEIO_SUCCESS) {
      return false;
   }
   *done = true;
   bool ok = FileIOProbeFileSize(&fd, fileSize, getMax);
   FileIO_Close(&fd);
   return ok;
}

bool FileProbeWithTempFile(const std::string &dir, uint64_t *fileSize, bool getMax)
{
   char *tempPath = NULL;
   std::string tag = dir + DIRSEPS ".tqBigFileTest";
   int posixFd = File_MakeTemp(tag.c_str(), &tempPath);
   if (posixFd == -1) {
      Log("FILE: %s: Failed to create temporary file in dir: %s\n",
          "FilePosixCreateTestGetMaxOrSupportsFileSize", dir.c_str());
      return false;
   }
   FileIODescriptor fd = FileIO_CreateFDPosix(posixFd, O_RDWR);
   bool ok = FileIOProbeFileSize(&fd, fileSize, getMax);
   FileIO_Close(&fd);
   File_Unlink(tempPath);
   free(tempPath);
   return ok;
}

} // namespace

extern "C" {

uint64_t File_GetFreeSpace(const char *pathName, bool doNotAscend)
{
   char *full = File_FullPath(pathName);
   if (full == NULL) {
      return (uint64_t)-1;
   }
   struct statfs sfs;
   uint64_t result = (uint64_t)-1;
   if (FileGetStats(full, doNotAscend, &sfs)) {
      result = static_cast<uint64_t>(sfs.f_bavail) * static_cast<uint64_t>(sfs.f_bsize);
   } else {
      Warning("%s: Couldn't statfs %s\n", "File_GetFreeSpace", full);
   }
   free(full);
   return result;
}

uint64_t File_GetCapacity(const char *pathName)
{
   char *full = File_FullPath(pathName);
   if (full == NULL) {
      return (uint64_t)-1;
   }
   struct statfs sfs;
   uint64_t result = (uint64_t)-1;
   if (FileGetStats(full, false, &sfs)) {
      result = static_cast<uint64_t>(sfs.f_blocks) * static_cast<uint64_t>(sfs.f_bsize);
   } else {
      Log("FILE: %s: Couldn't statfs\n", "File_GetCapacity");
   }
   free(full);
   return result;
}

bool File_IsRemote(const char *pathName)
{
   struct statfs sfs;
   if (Posix_Statfs(pathName, &sfs) == -1) {
      int error = errno;
      Log("FILE: %s: statfs(%s) failed: %s\n", "File_IsRemote",
          pathName != NULL ? pathName : "(null)", Err_Errno2String(error));
      return true;
   }
   return IsRemoteMagic(sfs);
}

char *File_GetUniqueFileSystemID(const char *pathName)
{
   char *id = FilePosixGetBlockDevice(pathName);
   if (id != NULL || pathName == NULL) {
      return id;
   }
   /* A host root without a mount table of its own (an isolated root made
    * for a test or a chroot) still tells file systems apart by the device
    * number of the nearest existing ancestor. */
   char *table = HostPath_Get("/etc/mtab");
   bool haveTable = table != NULL && access(table, F_OK) == 0;
   free(table);
   if (haveTable) {
      return NULL;
   }
   char *full = File_FullPath(pathName);
   if (full == NULL) {
      return NULL;
   }
   std::string candidate = full;
   free(full);
   struct stat st;
   while (Posix_Stat(candidate.c_str(), &st) != 0) {
      if (candidate == DIRSEPS) {
         return NULL;
      }
      candidate = ParentOf(candidate);
   }
   char buf[64];
   snprintf(buf, sizeof buf, "dev:%u:%u", major(st.st_dev), minor(st.st_dev));
   return FileStrdup(buf);
}

char *FilePosixGetBlockDevice(const char *path)
{
   if (path == NULL) {
      return NULL;
   }

   /* The nearest existing ancestor, resolved. */
   char *full = File_FullPath(path);
   if (full == NULL) {
      return NULL;
   }
   std::string candidate = full;
   free(full);
   char *resolved = NULL;
   while ((resolved = Posix_RealPath(candidate.c_str())) == NULL) {
      if (candidate == DIRSEPS) {
         return NULL;
      }
      candidate = ParentOf(candidate);
   }
   std::string current = resolved;
   free(resolved);
   if (current.size() > PATH_MAX - 1) {
      current.resize(PATH_MAX - 1);
   }

   std::vector<MountEntry> mounts;
   if (!ReadMountTable(mounts)) {
      return NULL;
   }

   for (int i = 0; i < kMaxBindMounts; i++) {
      std::string remembered = current;
      const MountEntry *mount = FindMount(mounts, current);
      while (mount == NULL) {
         if (current == DIRSEPS) {
            return NULL;
         }
         current = ParentOf(current);
         mount = FindMount(mounts, current);
      }
      if (!HasBindOption(mount->options)) {
         return FileStrdup(mount->source);
      }

      std::string below = remembered.substr(current == DIRSEPS ? 0 : current.size());
      if (below == DIRSEPS) {
         below.clear();
      }
      if (below.empty()) {
         current = mount->source;
      } else if (mount->source.size() == 1) {
         current = below;
      } else {
         current = mount->source + below;
      }
   }
   Warning("FILE: %s: The --[r]bind mount count exceeds %u. Giving up.\n",
           "FilePosixGetBlockDevice", (unsigned)kMaxBindMounts);
   return NULL;
}

bool File_IsSameFile(const char *path1, const char *path2)
{
   if (path1 == NULL || path2 == NULL) {
      return false;
   }
   if (strcmp(path1, path2) == 0) {
      return true;
   }
   struct stat st1;
   struct stat st2;
   if (Posix_Stat(path1, &st1) == -1 || Posix_Stat(path2, &st2) == -1) {
      return false;
   }
   if (st1.st_dev != st2.st_dev || st1.st_ino != st2.st_ino) {
      return false;
   }
   struct statfs sfs1;
   struct statfs sfs2;
   if (Posix_Statfs(path1, &sfs1) == -1 || Posix_Statfs(path2, &sfs2) == -1) {
      return false;
   }
   /* NFS may hand out one inode number for different files. */
   if ((sfs1.f_type & 0xFFFFFFFF) == kNfsMagic || (sfs2.f_type & 0xFFFFFFFF) == kNfsMagic) {
      return st1.st_mode == st2.st_mode && st1.st_nlink == st2.st_nlink &&
             st1.st_uid == st2.st_uid && st1.st_gid == st2.st_gid &&
             st1.st_rdev == st2.st_rdev && st1.st_size == st2.st_size &&
             st1.st_blksize == st2.st_blksize && st1.st_blocks == st2.st_blocks;
   }
   return true;
}

int File_GetMountInfo(const char *pathName, char **fsType, uint32_t *version,
                      char **remoteIP, char **remoteMountPoint, char **localMountPoint)
{
   (void)pathName;
   (void)fsType;
   (void)version;
   (void)remoteIP;
   (void)remoteMountPoint;
   (void)localMountPoint;
   return -1;
}

bool File_IsOnSpecialStorage(const char *pathName)
{
   (void)pathName;
   return false;
}

bool FileGetMaxOrSupportsFileSize(const char *pathName, uint64_t *fileSize,
                                  bool getMaxFileSize)
{
   char *full = File_FullPath(pathName);
   if (full == NULL) {
      Log("FILE: %s: Error acquiring full path for path: %s.\n",
          "FileGetMaxOrSupportsFileSize", pathName != NULL ? pathName : "(null)");
      return false;
   }
   std::string path = full;
   free(full);

   bool done = false;
   bool ok = FileProbeOpenFile(path.c_str(), fileSize, getMaxFileSize, &done);
   if (done) {
      return ok;
   }
   std::string dir = File_IsDirectory(path.c_str()) ? path : ParentOf(path);
   return FileProbeWithTempFile(dir, fileSize, getMaxFileSize);
}

bool File_GetMaxFileSize(const char *pathName, uint64_t *maxFileSize)
{
   if (maxFileSize == NULL) {
      Log("FILE: %s: maxFileSize passed as NULL.\n", "File_GetMaxFileSize");
      return false;
   }
   uint64_t size = 0;
   if (!FileGetMaxOrSupportsFileSize(pathName, &size, true)) {
      return false;
   }
   *maxFileSize = size > kMaxFileSizeCap ? kMaxFileSizeCap : size;
   return true;
}

bool File_SupportsFileSize(const char *pathName, uint64_t fileSize)
{
   if (fileSize < 0x80000000ULL) {
      return true;
   }
   if (fileSize > kMaxFileSizeCap) {
      return false;
   }
   return FileGetMaxOrSupportsFileSize(pathName, &fileSize, false);
}

bool File_SupportsLargeFiles(const char *pathName)
{
   return File_SupportsFileSize(pathName, 0x100000000ULL);
}

} // extern "C"
