/*
 * The disk library is started and stopped around each creation, so the
 * routine serves the standalone Disk Create as well as VM creation.
 */
#include "tolvik/createDisk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <stdexcept>
#include <string>

#include "disklib/create/diskLibCreateDisk.h"
#include "file/file.h"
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
         throw std::runtime_error("Something went wrong, Unable to initialize diskLib library.\n");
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

}  // namespace

void CreateDiskUtil(const std::string &path, const std::string &size,
                    const std::string &adapter, unsigned int diskType)
{
   LibraryRun library;
   Log("%s: filepath:<%s>, size <%s>, adapter: <%s>, disktype: <%d>\n", "CreateDiskUtil",
       path.c_str(), size.c_str(), adapter.c_str(), (int)diskType);
   if (path.empty() || size.empty() || adapter.empty() || diskType > 3) {
      Log("Incorrect parameter passed to %s\n", "CreateDiskUtil");
      throw std::invalid_argument("Disk Create: One of the arguments passed is invalid.\n");
   }
   uint64_t sectors = 0;
   if (!StrUtil_CapacityToSectors(&sectors, size.c_str(), 512) || sectors == 0) {
      Log("%s: illegal disk size\n", size.c_str());
      throw std::invalid_argument("Disk Create: Invalid input parameter disk size(-s) : " + size +
                                  ".\n");
   }
   uint32_t adapterType = AdapterOf(adapter);
   if (adapterType == 0) {
      throw std::invalid_argument("Disk Create: Invalid input Adapter type.\n");
   }
   uint64_t max = adapterType == 2 ? kMaxBuslogicSectors : kMaxSectors;
   if (sectors < kMinSectors || sectors > max) {
      Log("The specified disk size, %ld, does not fall within acceptable range.\nThe "
          "acceptable ranges:\n                      ide/scsi adapter : [1MB, %u.0GB]\n      "
          "                buslogic adapter : [1MB, %u.0GB]\n",
          (long)sectors, 8192u, 2040u);
      throw std::invalid_argument("Disk Create: Input Disk Size is not within acceptable limits.\n");
   }
   static const DiskLibCreateType kTypes[] = {
      DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, DISKLIB_CREATETYPE_2GB_SPARSE,
      DISKLIB_CREATETYPE_MONOLITHIC_FLAT, DISKLIB_CREATETYPE_2GB_FLAT};
   std::string dir = DirectoryOf(path);
   if (!File_Exists(dir.c_str())) {
      Log("Creating path %s, as it does not exist.", dir.c_str());
      if (!File_CreateDirectoryHierarchy(dir.c_str(), nullptr)) {
         throw std::runtime_error("Disk Create: Failed to create directory " + dir + ".\n");
      }
   }
   DiskLibCreateParam param;
   memset(&param, 0, sizeof param);
   param.adapterType = adapterType;
   param.createType = kTypes[diskType];
   param.fileName = strdup(path.c_str());
   switch (diskType) {
   case 0:
   case 1:
      param.u.sparse.capacity = sectors;
      param.u.sparse.grainSize = 128;
      break;
   case 2:
      param.u.monoFlat.capacity = sectors;
      param.u.monoFlat.allocateType = 5;
      break;
   default:
      param.u.splitFlat.capacity = sectors;
      param.u.splitFlat.preallocate = true;
      break;
   }
   uint32_t last = 0;
   DiskLibSetLastFailedCause(nullptr);
   DiskLibError err = DiskLib_Create(&param, Progress, &last);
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
      throw CausedError("Disk Create: Failed to create virtual disk " + path + ".\n", cause);
   }
   printf("Virtual disk file creation is successful, filepath: %s\n", path.c_str());
   fflush(stdout);
}
