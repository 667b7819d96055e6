// Progress, space accounting per file system and the file-creation policy.
#include "disklib/diskLibCreate.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "core/safeAlloc.h"

namespace {

// Without replace an existing file makes the create fail; with it the file is emptied. Failures
// are logged here, so callers just pass the error on.
ObjLibError PosixCreate(ObjLibCreateParams *object, uint32_t mode, bool replace)
{
   object->permissions = mode;
   object->chmod = true;
   object->openAction = replace ? FILEIO_ACTION_CREATE_OR_TRUNCATE : FILEIO_ACTION_CREATE_NEW;
   ObjLibError err = ObjLib_Create(object);
   if (err != OBJLIB_SUCCESS) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Cannot create the requested object: %s\n",
                        "DiskLibCreateObjPosix", ObjLib_Err2String(err));
   }
   return err;
}

/* What a creator hands back through the option's int: 0, or the errno
 * behind the failure (EIO when it had none). */
int ToRc(ObjLibError err)
{
   if (err == OBJLIB_SUCCESS) {
      return 0;
   }
   // The class sits in the low 16 bits and the sub-code above them: the errno class with sub-code
   // 13 gives 13, while another class or sub-code 0 gives EIO.
   int sub = static_cast<int>(err >> 16);
   return (err & 0xffff) == OBJLIB_CLASS_ERRNO && sub != 0 ? sub : EIO;
}

uint32_t UmaskMode()
{
   // umask cannot be read without setting it, so it is set to 0 and put back at once. A mask of
   // 022 gives 0644.
   mode_t mask = umask(0);
   umask(mask);
   return 0666 & ~mask;
}

uint32_t HintMode(const char *hintFile)
{
   struct stat st;
   if (hintFile != nullptr && stat(hintFile, &st) == 0) {
      // Execute and special bits are dropped: a hint file with mode 0755 gives 0644.
      return st.st_mode & 0666;
   }
   DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                     "%s: Cannot get file permission (hint '%s'), using default\n",
                     "DiskLibCreateObjPosixClone", hintFile != nullptr ? hintFile : "<none>");
   return 0600;
}

bool (*gSizeSupportHook)(const char *path, uint64_t bytes) = nullptr;

}  // namespace

extern "C" {

// Frees what p points to but not p itself, which may be an array element. The final clear leaves
// null pointers, so a second call does not free them again.
void DiskLibFreeExtentCreateParam(ExtentCreateParam *p)
{
   if (p == nullptr) {
      return;
   }
   free(p->fileName);
   free(p->createdName);
   ObjLib_FreeExtParams(&p->objParams);
   free(p->legacyHeader);
   memset(p, 0, sizeof *p);
}

void DiskLib_FreeCreateParam(DiskLibCreateParam *p)
{
   if (p == nullptr) {
      return;
   }
   // Which members of u hold owned pointers depends on createType, so it must still match what was
   // filled in, and the clear has to come after this switch.
   switch (p->createType) {
   case DISKLIB_CREATETYPE_CUSTOM:
      if (p->u.custom.extentParams != nullptr) {
         for (int32_t i = 0; i < p->u.custom.numExtents; i++) {
            DiskLibFreeExtentCreateParam(&p->u.custom.extentParams[i]);
         }
         free(p->u.custom.extentParams);
      }
      break;
   case DISKLIB_CREATETYPE_FULL_DEVICE:
      free(p->u.fullDevice.deviceName);
      break;
   case DISKLIB_CREATETYPE_DUNFS_RDM:
   case DISKLIB_CREATETYPE_DUNFS_PASSTHRU_RDM:
   case DISKLIB_CREATETYPE_DUNFS_RAW:
      free(p->u.rdm.devicePath);
      break;
   default:
      break;
   }
   ObjLib_FreeExtParams(&p->objParams);
   free(p->permHintFile);
   free(p->spifSpecList);
   free(p->fileName);
   memset(p, 0, sizeof *p);
}

ObjLibError DiskLibCreateObjPosix(ObjLibCreateParams *object, uint32_t mode, bool replace)
{
   return PosixCreate(object, mode, replace);
}

int DiskLibCreateObjPosixUmask(void *object, const char *, bool replace)
{
   return ToRc(PosixCreate(static_cast<ObjLibCreateParams *>(object), UmaskMode(), replace));
}

int DiskLibCreateObjPosixCloneMode(void *object, const char *hintFile, bool replace)
{
   return ToRc(
      PosixCreate(static_cast<ObjLibCreateParams *>(object), HintMode(hintFile), replace));
}

// With no creator set, mode 0600 applies. A custom creator's int is taken as an errno: 28 comes
// back as an errno-class error with sub-code 28, and 0 as success.
ObjLibError DiskLibCreateObjPosixClone(ObjLibCreateParams *object, const char *hintFile,
                                       bool replace)
{
   DiskLibOptions *options = DiskLib_GetOptions();
   DiskLibCreateObjFunc f = options != nullptr ? options->createObjFunc : nullptr;
   if (f == nullptr) {
      return PosixCreate(object, 0600, replace);
   }
   /* The built-in creators keep the object library's own error. */
   if (f == DiskLibCreateObjPosixUmask) {
      return PosixCreate(object, UmaskMode(), replace);
   }
   if (f == DiskLibCreateObjPosixCloneMode) {
      return PosixCreate(object, HintMode(hintFile), replace);
   }
   int rc = f(object, hintFile, replace);
   return rc == 0 ? OBJLIB_SUCCESS : OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ERRNO, rc);
}

// A null fn gives a null record, which DiskLibProgressRecordUpdate accepts, so callers need not
// ask whether progress is wanted. units counts 512-byte sectors, as the update does.
DiskLibProgressRecord *DiskLibProgressRecordNew(uint64_t units, DiskLibProgressFunc fn,
                                                void *data)
{
   if (fn == nullptr) {
      return nullptr;
   }
   DiskLibProgressRecord *r =
      static_cast<DiskLibProgressRecord *>(Util_SafeCalloc(1, sizeof *r));
   r->max = units != 0 ? units : 1;
   // Aims at about a thousand reports: max 10000 gives step 10, a max below 1000 gives step 1. As
   // max is at least 1, step is not 0.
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
   // Both flags are final: after the callback refuses or max has been reported, further bytes are
   // ignored, so the end is not reported twice.
   if (r->cancelled || r->maxReported) {
      return;
   }
   uint64_t added = bytes / 512;
   uint64_t next = r->cur + added;
   if (next > r->max) {
      // Surplus bytes are clamped so that cur stays within max, and this branch goes straight to
      // the callback.
      r->cur = r->max;
   } else {
      uint64_t old = r->cur;
      r->cur = next;
      // With step 10, going from 8 to 11 crosses 10 and reports, while 11 to 14 stays quiet.
      // Adding a full step or landing exactly on max reports too.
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

// Keeps one entry per file system id: 100 and then 50 sectors on the same one make a single entry
// of 150. A path whose id cannot be found is logged and left out of the sums. The id string passes
// to a new entry or is freed on a match.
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

void DiskLibSizeTestSetSizeSupportHook(bool (*hook)(const char *path, uint64_t bytes))
{
   gSizeSupportHook = hook;
}

// The return value tells whether a hook answered; without one, supported is not written.
bool DiskLibSizeSupportHooked(const char *path, uint64_t bytes, bool *supported)
{
   if (gSizeSupportHook == nullptr) {
      return false;
   }
   *supported = gSizeSupportHook(path, bytes);
   return true;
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
   // /a/disk asks about /a, /disk about / and a bare disk about the current directory.
   const char *slash = strrchr(path, '/');
   if (slash == nullptr || slash == path) {
      return ObjLib_SupportsSize(slash == nullptr ? "." : "/", bytes) == OBJLIB_SUCCESS;
   }
   std::string dir(path, static_cast<size_t>(slash - path));
   return ObjLib_SupportsSize(dir.c_str(), bytes) == OBJLIB_SUCCESS;
}

// The path copy and the extension parameters belong to this function and are freed after the
// create, whether it succeeded or not.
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
