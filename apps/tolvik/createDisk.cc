/*
 * The disk library is started and stopped around each creation, so the
 * routine serves the standalone Disk Create as well as VM creation.
 */
#include "tolvik/createDisk.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "disklib/create/diskLibCreateDisk.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "string/strutil.h"
#include "tolvik/commandParser.h"

namespace {

constexpr uint64_t kMinSectors = 2048;
constexpr uint64_t kMaxSectors = 17179869184ull;         /* 8192 GB */
constexpr uint64_t kMaxBuslogicSectors = 4278190080ull;  /* 2040 GB */

struct LibraryRun {
   LibraryRun()
   {
      if (!DiskLib_Init()) {
         Log("Failed to initialize diskLib.\n");
         throw TolvikError<ErrorKind::Failure>(
            "Something went wrong, Unable to initialize diskLib library.\n");
      }
   }
   ~LibraryRun() { DiskLib_Exit(); }
   LibraryRun(const LibraryRun &) = delete;
   LibraryRun &operator=(const LibraryRun &) = delete;
};

/* Percentages after the first are printed at multiples of five only. */
bool Progress(void *data, uint64_t position, uint64_t total)
{
   uint32_t *last = static_cast<uint32_t *>(data);
   uint32_t percent = total != 0 ? (uint32_t)(position * 100 / total) : 100;
   if (percent > *last && (*last == 0 || percent % 5 == 0)) {
      printf("%s: %u%% \n", "Create-Disk", percent);
      fflush(stdout);
      *last = percent;
   }
   return true;
}

uint32_t AdapterOf(const std::string &name)
{
   static const char *const names[] = {"ide", "buslogic", "lsilogic"};
   for (uint32_t i = 0; i < 3; i++) {
      if (strcasecmp(name.c_str(), names[i]) == 0) {
         return i + 1;
      }
   }
   return 0;
}

std::string DirectoryOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

/*
 * A disk is made in a folder of its own beside its place and its files are
 * then linked into the place, its descriptor last: the descriptor's link is
 * the commit, so a create killed at any point leaves either the whole disk
 * or no name of it in the place.  What a killed create left is known by the
 * staging folder's name and, in the place, by being the same file (the
 * same inode) as one in that folder.
 */
struct Staging {
   std::string place;   // the folder the disk goes to
   std::string dir;     // the staging folder
   std::string base;    // the descriptor's name

   Staging(const std::string &path)
      : place(DirectoryOf(path)), dir(place + "/.creating-" + BaseOf(path)), base(BaseOf(path))
   {
   }

   std::vector<std::string> Names() const
   {
      std::vector<std::string> out;
      DIR *d = opendir(dir.c_str());
      while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
         std::string name = e->d_name;
         struct stat st;
         if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out.push_back(name);
         }
      }
      if (d != nullptr) {
         closedir(d);
      }
      return out;
   }

   static bool SameFile(const std::string &a, const std::string &b)
   {
      struct stat sa, sb;
      return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 &&
             sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
   }

   /* Removes what an earlier create of this disk left: the staging folder,
    * and the extents it had linked into the place when its descriptor was
    * not (a committed disk keeps every file). */
   void Clear() const
   {
      struct stat st;
      if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
         return;
      }
      std::vector<std::string> names = Names();
      bool committed = SameFile(dir + "/" + base, place + "/" + base);
      for (const std::string &name : names) {
         if (!committed && SameFile(dir + "/" + name, place + "/" + name)) {
            Log("%s: removing '%s', left by a create that did not finish.\n", "CreateDiskUtil",
                (place + "/" + name).c_str());
            unlink((place + "/" + name).c_str());
         }
         unlink((dir + "/" + name).c_str());
      }
      rmdir(dir.c_str());
   }

   /* Links the made files into the place, the descriptor last; false, with
    * nothing linked, when a name is taken there.  The library synced each
    * file before it returned; one sync of the place after the last link
    * makes them all durable: names survive a power loss in the order they
    * were made, so no state holds the descriptor's link without the
    * extents' before it. */
   bool Commit() const
   {
      std::vector<std::string> names = Names();
      std::vector<std::string> linked;
      bool ok = true;
      auto add = [&](const std::string &name) {
         if (ok && link((dir + "/" + name).c_str(), (place + "/" + name).c_str()) == 0) {
            linked.push_back(name);
         } else {
            ok = false;
         }
      };
      for (const std::string &name : names) {
         if (name != base) {
            add(name);
         }
      }
      add(base);
      if (!ok) {
         for (const std::string &name : linked) {
            unlink((place + "/" + name).c_str());
         }
      }
      FileIO_SyncDirectoryOf((place + "/" + base).c_str());
      return ok;
   }
};

}  // namespace

void CreateDiskUtil(const std::string &path, const std::string &size,
                    const std::string &adapter, unsigned int diskType)
{
   LibraryRun library;
   Log("%s: filepath:<%s>, size <%s>, adapter: <%s>, disktype: <%d>\n", "CreateDiskUtil",
       path.c_str(), size.c_str(), adapter.c_str(), (int)diskType);
   if (path.empty() || size.empty() || adapter.empty() || diskType > 3) {
      Log("Incorrect parameter passed to %s\n", "CreateDiskUtil");
      throw TolvikError<ErrorKind::BadInput>(
         "Disk Create: One of the arguments passed is invalid.\n");
   }
   uint64_t sectors = 0;
   if (!StrUtil_CapacityToSectors(&sectors, size.c_str(), 512) || sectors == 0) {
      Log("%s: illegal disk size\n", size.c_str());
      throw TolvikError<ErrorKind::BadInput>(
         "Disk Create: Invalid input parameter disk size(-s) : " + size + ".\n");
   }
   uint32_t adapterType = AdapterOf(adapter);
   if (adapterType == 0) {
      throw TolvikError<ErrorKind::BadInput>("Disk Create: Invalid input Adapter type.\n");
   }
   uint64_t max = adapterType == 2 ? kMaxBuslogicSectors : kMaxSectors;
   if (sectors < kMinSectors || sectors > max) {
      Log("The specified disk size, %ld, does not fall within acceptable range.\nThe "
          "acceptable ranges:\n                      ide/scsi adapter : [1MB, %u.0GB]\n      "
          "                buslogic adapter : [1MB, %u.0GB]\n",
          (long)sectors, 8192u, 2040u);
      throw TolvikError<ErrorKind::BadInput>(
         "Disk Create: Input Disk Size is not within acceptable limits.\n");
   }
   static const DiskLibCreateType kTypes[] = {
      DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, DISKLIB_CREATETYPE_2GB_SPARSE,
      DISKLIB_CREATETYPE_MONOLITHIC_FLAT, DISKLIB_CREATETYPE_2GB_FLAT};
   std::string dir = DirectoryOf(path);
   if (!File_Exists(dir.c_str())) {
      Log("Creating path %s, as it does not exist.", dir.c_str());
      if (!File_CreateDirectoryHierarchy(dir.c_str(), nullptr)) {
         throw TolvikError<ErrorKind::Failure>(
            "Disk Create: Failed to create directory " + dir + ".\n");
      }
   }
   Staging staging(path);
   staging.Clear();
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (File_Exists(path.c_str())) {
      err = DiskLib_MakeError(DISKLIBERR_FILEEXISTS, 0);
   } else if (mkdir(staging.dir.c_str(), 0700) != 0) {
      err = DiskLib_MakeError(errno == EEXIST    ? DISKLIBERR_FILEEXISTS
                              : errno == EACCES ? DISKLIBERR_FILENOPERMISSION
                                                : DISKLIBERR_SYSTEM,
                              0);
   }
   DiskLibCreateParam param;
   DiskLibError filled = DiskLib_FillCreateParam(kTypes[diskType], sectors, adapterType,
                                                 (staging.dir + "/" + staging.base).c_str(),
                                                 &param);
   if (DISKLIB_SUCCEEDED(err)) {
      err = filled;
   }
   uint32_t last = 0;
   if (DISKLIB_SUCCEEDED(err)) {
      DiskLibSetLastFailedCause(nullptr);
      err = DiskLib_Create(&param, Progress, &last);
      if (DISKLIB_SUCCEEDED(err) && !staging.Commit()) {
         err = DiskLib_MakeError(DISKLIBERR_FILEEXISTS, 0);
      }
      staging.Clear();
   }
   DiskLib_FreeCreateParam(&param);
   if (DISKLIB_FAILED(err)) {
      Log("%s: DiskLib_Create Failed to create disk %s:  %s (%d)\n", "CreateDiskBackend",
          path.c_str(), DiskLib_Err2String(err), (int)err);
      Log("%s: Failed to Create Disk File.\n", "CreateDiskUtil");
      /* The library's text may say only that a parameter is invalid: its
       * cause, when it gives one, says which. */
      std::string cause = path + ": " + DiskLib_Err2String(err);
      char *libCause = DiskLib_GetLastFailedCause();
      if (libCause != nullptr) {
         /* A limit of the disk's kind is named by the type asked for. */
         cause = path + ": " + libCause +
                 (strncmp(libCause, "capacity of ", 12) == 0
                     ? " of type " + std::to_string(diskType)
                     : std::string());
         free(libCause);
      }
      throw TolvikError<ErrorKind::Failure>(
         "Disk Create: Failed to create virtual disk " + path + ".\n", cause);
   }
   printf("Virtual disk file creation is successful, filepath: %s\n", path.c_str());
   fflush(stdout);
}
