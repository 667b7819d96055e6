// Progress, space accounting per file system and the file-creation policy.
#include "disklib/diskLibCreate.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibSize.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "core/safeAlloc.h"

extern "C" {

DiskLibProgressRecord *DiskLibProgressRecordNew(uint64_t units, DiskLibProgressFunc fn,
                                                void *data)
{
   if (fn == nullptr) {
      return nullptr;
   }
   DiskLibProgressRecord *r =
      static_cast<DiskLibProgressRecord *>(Util_SafeCalloc(1, sizeof *r));
   r->max = units != 0 ? units : 1;
   r->step = r->max < 1000 ? 1 : r->max / 1000;
   r->callback = fn;
   r->callbackData = data;
   return r;
}

void DiskLibProgressRecordUpdate(DiskLibProgressRecord *r, uint64_t bytes)
{
   if (r == nullptr) {
      return;
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1 + 1,
                  "%s: cancel %u maxReported %u numBytes 0x%lx step 0x%lx max 0x%lx cur "
                  "0x%lx\n",
                  "DiskLibProgressRecordUpdate", r->cancelled, r->maxReported,
                  (unsigned long)bytes, (unsigned long)r->step, (unsigned long)r->max,
                  (unsigned long)r->cur);
   if (r->cancelled || r->maxReported) {
      return;
   }
   uint64_t added = bytes / 512;
   uint64_t next = r->cur + added;
   if (next > r->max) {
      r->cur = r->max;
   } else {
      uint64_t old = r->cur;
      r->cur = next;
      bool crossed = r->step != 0 && old / r->step != next / r->step;
      if ((r->step == 0 || added < r->step) && !crossed && next != r->max) {
         return;
      }
   }
   if (r->callback != nullptr && !r->callback(r->callbackData, r->cur, r->max)) {
      r->cancelled = 1;
   }
   if (r->cur == r->max) {
      r->maxReported = 1;
   }
}

void DiskLibSpaceAddByFS(DiskLibFSSpace **list, const char *path, uint64_t sectors)
{
   char *id = File_GetUniqueFileSystemID(path);
   if (id == nullptr) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING),
                "DISKLIB-LIB_SIZE   : Unable to get file system ID for filename \"%s\"\n",
                path);
      return;
   }
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1 + 1),
             "DISKLIB-LIB_SIZE   : UniqueFileSystemID(%s)=%s\n", path, id);
   for (DiskLibFSSpace *e = *list; e != nullptr; e = e->next) {
      if (strcmp(e->fsId, id) == 0) {
         e->sectors += sectors;
         free(id);
         return;
      }
   }
   DiskLibFSSpace *e = static_cast<DiskLibFSSpace *>(Util_SafeCalloc(1, sizeof *e));
   e->fsId = id;
   e->samplePath = Util_SafeStrdup(path);
   e->sectors = sectors;
   e->next = *list;
   *list = e;
}

void DiskLibSpaceFreeFSList(DiskLibFSSpace *list)
{
   while (list != nullptr) {
      DiskLibFSSpace *next = list->next;
      free(list->fsId);
      free(list->samplePath);
      free(list);
      list = next;
   }
}

bool DiskLib_IsSizeSupported(const char *path, uint64_t bytes, bool useDirectory)
{
   bool hooked = false;
   if (DiskLibSizeSupportHooked(path, bytes, &hooked)) {
      return hooked;
   }
   if (!useDirectory) {
      return ObjLib_SupportsSize(path, bytes) == OBJLIB_SUCCESS;
   }
   const char *slash = strrchr(path, '/');
   if (slash == nullptr || slash == path) {
      return ObjLib_SupportsSize(slash == nullptr ? "." : "/", bytes) == OBJLIB_SUCCESS;
   }
   std::string dir(path, static_cast<size_t>(slash - path));
   return ObjLib_SupportsSize(dir.c_str(), bytes) == OBJLIB_SUCCESS;
}

ObjLibError DiskLib_CreateObjPosixClone(const char *path, const char *hintFile, bool replace)
{
   ObjLibExtParams *ext = nullptr;
   ObjLibError err = ObjLib_CreateExtParams(nullptr, OBJLIB_TYPE_FILE,
                                            OBJLIB_OBJCLASS_VDISK, OBJLIB_ALLOC_NONE,
                                            nullptr, nullptr, &ext);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   ObjLibCreateParams p = {};
   p.path = Util_SafeStrdup(path);
   p.access = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
   p.extParams = ext;
   err = DiskLibCreateObjPosixClone(&p, hintFile, replace);
   free(p.path);
   ObjLib_FreeExtParams(&ext);
   return err;
}

}  // extern "C"
