/*
 * Start and stop of the disk library, its options, the list of open
 * handles and the small process-wide stores (zero buffer, I/O counters, last
 * failed path).
 *
 * "diskLibLock" (recursive) guards the count and the list; it is made once
 * and survives stops so the library can start again.  Everything else made
 * by the first start is undone by the matching last stop.  The steps of the
 * plug-ins, NAS mappings and chain polling are the open's (start hooks,
 * below).
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "disklib/diskLib.h"
#include "disklib/chunkBitmap.h"
#include "disklib/diskLibInt.h"
#include "featureState/featureState.h"
#include "file/fileDir.h"
#include "lock/userlock.h"
#include "core/err.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "objlib/objlib.h"

namespace {

/* The start and stop steps of the plug-ins, NAS mappings and chain polling
 * are installed by the open (DiskLibSetStartHooks); until then, and after a
 * reset, every step is skipped. */
const DiskLibStartHooks kNoStartHooks = {};
// Only the pointer is kept, so an installed table has to stay alive until another one replaces it.
const DiskLibStartHooks *gStartHooks = &kNoStartHooks;

// The lock of the last failed path ranks one above this, 0xf0005002, because DiskLib_Exit clears
// that path while it still holds diskLibLock.
constexpr MXUserLockRank kDiskLibLockRank = 0xf0005001;
constexpr MXUserLockRank kShrinkLockRank = 0xff000000;

// The values are matched to the fields of DiskLibOptions by position, so a field added, removed or
// moved there needs the same change here.
const DiskLibOptions kDefaultOptions = {
   128,               /* flatAllocWriteSize */
   8192,              /* createSpaceSafetyMargin */
   20,                /* defaultEmbeddedDescSize */
   512,               /* defaultGTEsPerGT */
   1024,              /* gtCacheSizeKB */
   "Simple",          /* aioMgrName */
   nullptr,           /* altAioMgrName */
   "-dfgshkgrw-tmp",  /* tmpShrinkDefragExtension */
   1,                 /* diskLocking */
   1,                 /* redundantGrainMetadata */
   0,                 /* disableSparseChecker */
   0,                 /* ignorePermissions */
   0,                 /* traceLevel */
   0,                 /* gtWritePolicy */
   0,                 /* rgtWritePolicy */
   1,                 /* bigJobGTWritePolicy */
   1,                 /* bigJobRGTWritePolicy */
   1,                 /* grainCoalescing */
   10,                /* maxNumGrainsCoalesced */
   32,                /* sparseRFPWriteSizeThreshold */
   16384,             /* chunkSectors */
   65536,             /* reservedSize */
   "XTS-AES-256",     /* dataCipherName */
   "HMAC-SHA-256",    /* macName */
   0,                 /* sparseSplitStress */
   1,                 /* legacyCheckerTolerateHoles */
   128,               /* redoGrainSize */
   0,                 /* sparseOpenForceCheck */
   1,                 /* sparseMaxFileSizeCheck */
   1280,              /* combineSize */
   102400,            /* sparsePreallocSectors */
   "auto",            /* sparsePreallocMode */
   0,                 /* sparseDoSyncPrealloc */
   nullptr,           /* createObjFunc */
   0x80000000u,       /* reservedLimit */
   2,                 /* reservedCount */
   5,                 /* openRetries */
   1,                 /* compressionLevel */
   nullptr,           /* notifyCallback */
   0,                 /* reservedPointer */
};

MXUserRecLock *gDiskLibLock = nullptr;
// Starts not yet matched by a stop. It is read and changed only under diskLibLock, and a failed
// first start puts it back to 0.
int32_t gRefCount = 0;
/* Read without the lock: true from a finished first start to the last stop. */
bool gUp = false;
DiskLibOptions gOptions;
MXUserExclLock *gShrinkLock = nullptr;
void *gZeroBuffer = nullptr;
DiskHandle gHandles = nullptr;
// Neither counter is touched by start or stop, so both run on across a restart of the library.
std::atomic<uint32_t> gLastIOId{0};
std::atomic<uint32_t> gCompletedIOs{0};

MXUserExclLock *gLastFailedPathLock = nullptr;
char *gLastFailedPath = nullptr;
/* Per thread: the open that failed and the caller that reports it share one.
 * The file is the one the cause is about; empty names the last failed path. */
thread_local std::string gLastFailedCause;
thread_local std::string gLastFailedCauseFile;

/* A name in a VM's folder refused by the file layer (a link, a FIFO) is the
 * cause a failing command shows under its error, as an open's cause is. */
void NoteRefusedName(const char *path, const char *cause)
{
   // Besides the thread's cause this also records the path as the process-wide last failed path.
   DiskLibSetLastFailedCauseFor(path, cause);
}
// The constructor of this static object installs the hook while the program or library is being
// loaded, so refusals are noted even before DiskLib_Init.
const struct RefusalHookSetter {
   RefusalHookSetter() { FileDir_SetRefusalHook(NoteRefusedName); }
} gRefusalHookSetter;

bool (*gObjLibInit)(void) = ObjLib_Init;
void *(*gMapZero)(size_t) = nullptr;

MXUserRecLock *DiskLibLock()
{
   // The pointer is null until the first call, so the functions here get the lock through this
   // accessor and never read gDiskLibLock directly.
   return MXUser_CreateSingletonRecLock(&gDiskLibLock, "diskLibLock", kDiskLibLockRank);
}

void *MapZeroBuffer(size_t size)
{
   // Memory from a test mapper stays the mapper's: DiskLib_Exit skips munmap while one is set. The
   // mapper must therefore not be switched between a start and its stop.
   if (gMapZero != nullptr) {
      return gMapZero(size);
   }
   // Anonymous pages read as zeros, and without PROT_WRITE a stray write faults instead of
   // spoiling the zeros shared by all readers. MAP_FAILED is not null, hence the translation for
   // the caller's null test.
   void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   return p == MAP_FAILED ? nullptr : p;
}

void PluginUnloadAll()
{
   if (gStartHooks->pluginUnloadAll != nullptr) {
      gStartHooks->pluginUnloadAll();
   }
}

void DestroyShrinkLock()
{
   MXUser_DestroyExclLock(gShrinkLock);
   gShrinkLock = nullptr;
}

// Runs only in the last stop, with diskLibLock held.
void CloseLeftHandles()
{
   int count = 0;
   while (gHandles != nullptr) {
      DiskHandle h = gHandles;
      // The handle is unlinked before its chain is closed, and not touched afterwards, since the
      // close may free it. The loop restarts from the head each time, so it needs no saved
      // position.
      gHandles = h->next;
      h->next = nullptr;
      count++;
      if (h->closeChain == nullptr) {
         continue;
      }
      DiskLibError err = h->closeChain(h->chain);
      // A failed close is only logged; the remaining handles are still closed and the stop goes
      // on.
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_INFO, "Failed to close a disk: %s (%d).\n",
                        DiskLib_Err2String(err), (int)err);
      }
   }
   if (count > 0) {
      DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "%d DiskHandle%s not closed.\n", count,
                     count > 1 ? "s" : "");
   }
}

}  // namespace

extern "C" {

void DiskLibSetStartHooks(const DiskLibStartHooks *hooks)
{
   gStartHooks = hooks != nullptr ? hooks : &kNoStartHooks;
}

/* Seams for the tests of the start path (diskLibTest.h). */
void DiskLibTestSetObjLibInit(bool (*func)(void))
{
   gObjLibInit = func != nullptr ? func : ObjLib_Init;
}

void DiskLibTestSetZeroMapper(void *(*func)(size_t))
{
   gMapZero = func;
}

// The lock is held for the whole start, so a second thread waits for the outcome. If the first
// start fails, the count is 0 again and the waiting thread makes a full attempt of its own.
bool DiskLib_Init(void)
{
   MXUserRecLock *lock = DiskLibLock();
   MXUser_AcquireRecLock(lock);
   // The old value decides: the first call sees 0 and goes on with the count at 1, a second sees
   // 1, leaves 2 and returns at once. A nested call from a start step on the same thread also
   // returns here.
   if (gRefCount++ > 0) {
      MXUser_ReleaseRecLock(lock);
      return true;
   }
   FeatureState_Init();
   // Every start from nothing discards what clients wrote into the options during an earlier run.
   memcpy(&gOptions, &kDefaultOptions, sizeof gOptions);
   gOptions.reservedPointer = 0;
   gOptions.notifyCallback = nullptr;
   gShrinkLock = MXUser_CreateExclLock("diskLibShrinkLock", kShrinkLockRank);
   if (gStartHooks->pluginInit != nullptr) {
      gStartHooks->pluginInit();
   }
   if (!gObjLibInit()) {
      // The object library did not start, so only the plug-in step is undone here; the fail label
      // handles the shrink lock and the count.
      PluginUnloadAll();
      goto fail;
   }
   gZeroBuffer = MapZeroBuffer(DISKLIB_ZERO_BUFFER_SIZE);
   if (gZeroBuffer == nullptr) {
      // Logged before the undo steps, which could change the last system error.
      DISKLIB_LIBLOG(DISKLIB_LOG_INFO, "Failed to allocate zero buffer: %s\n", Err_ErrString());
      ObjLib_Exit();
      PluginUnloadAll();
      goto fail;
   }
   DiskLibCreateTypeTableInit();
   ChunkBitmap_SetAllocator(nullptr);
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "init done.\n");
   // Pairs with the acquire load in DiskLib_IsInitialized: a thread that reads true also sees the
   // options, locks and zero buffer set up above. It comes before the plug-ins are loaded, so they
   // already find the library started.
   __atomic_store_n(&gUp, true, __ATOMIC_RELEASE);
   if (gStartHooks->pluginLoadAtStart != nullptr) {
      gStartHooks->pluginLoadAtStart();
   }
   MXUser_ReleaseRecLock(lock);
   return true;

fail:
   DestroyShrinkLock();
   // Back to 0, so the next DiskLib_Init tries the whole start again.
   gRefCount--;
   MXUser_ReleaseRecLock(lock);
   return false;
}

void DiskLib_Exit(void)
{
   MXUserRecLock *lock = DiskLibLock();
   MXUser_AcquireRecLock(lock);
   // A stop without a start is only warned about; decrementing would make the count negative and
   // the next start would no longer be seen as the first.
   if (gRefCount == 0) {
      Warning("DiskLib_Exit called on uninitialized DiskLib\n");
      MXUser_ReleaseRecLock(lock);
      return;
   }
   // With two starts, the first stop takes the count from 2 to 1 and leaves everything running;
   // the second reaches 0 and tears down.
   if (--gRefCount > 0) {
      MXUser_ReleaseRecLock(lock);
      return;
   }
   __atomic_store_n(&gUp, false, __ATOMIC_RELEASE);
   // Chains are closed while the plug-ins, the object library and the zero buffer still exist,
   // since a close may need them.
   CloseLeftHandles();
   if (gStartHooks->nasCleanup != nullptr) {
      gStartHooks->nasCleanup();
   }
   PluginUnloadAll();
   ObjLib_Exit();
   // Frees the stored string; its lock stays for later starts.
   DiskLibSetLastFailedPath(nullptr);
   if (gMapZero == nullptr) {
      munmap(gZeroBuffer, DISKLIB_ZERO_BUFFER_SIZE);
   }
   gZeroBuffer = nullptr;
   DestroyShrinkLock();
   ChunkBitmap_ResetAllocator();
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "cleanup done.\n");
   MXUser_ReleaseRecLock(lock);
}

bool DiskLib_IsInitialized(void)
{
   return __atomic_load_n(&gUp, __ATOMIC_ACQUIRE);
}

DiskLibOptions *DiskLib_GetOptions(void)
{
   // This is the live record, handed out without a lock; the next first start overwrites it in
   // place.
   return &gOptions;
}

void DiskLibHandleListAdd(DiskHandle handle)
{
   MXUserRecLock *lock = DiskLibLock();
   MXUser_AcquireRecLock(lock);
   // The handle must not be listed already: adding the head again would make its next pointer
   // refer to itself, and DiskLib_PollAll would never finish.
   handle->next = gHandles;
   gHandles = handle;
   MXUser_ReleaseRecLock(lock);
}

void DiskLibHandleListRemove(DiskHandle handle)
{
   MXUserRecLock *lock = DiskLibLock();
   MXUser_AcquireRecLock(lock);
   // The walk holds the address of the link that leads to each handle, so the head needs no
   // special case. With C, B, A listed, removing B stops at the next field of C and stores A
   // there.
   for (DiskHandle *p = &gHandles; *p != nullptr; p = &(*p)->next) {
      if (*p == handle) {
         *p = handle->next;
         handle->next = nullptr;
         MXUser_ReleaseRecLock(lock);
         return;
      }
   }
   MXUser_ReleaseRecLock(lock);
   Panic_NotReached("lib/disklib/diskLib", 348);
}

void DiskLibHandleIOContextPoolInit(DiskHandle handle, uint32_t contextSize)
{
   FreeList_Init(&handle->ioContextPool, contextSize);
}

void DiskLibHandleIOContextPoolPurge(DiskHandle handle)
{
   FreeList_Purge(&handle->ioContextPool);
}

void DiskLibNotify(int64_t amount)
{
   // The first start clears the callback, so a client has to set it after DiskLib_Init.
   if (gOptions.notifyCallback != nullptr) {
      gOptions.notifyCallback(amount);
   }
}

void DiskLib_PollAll(void)
{
   MXUserRecLock *lock = DiskLibLock();
   MXUser_AcquireRecLock(lock);
   // The list is locked during the polls, and the next pointer is read after each one, so a poll
   // must not free or unlink its own handle.
   for (DiskHandle h = gHandles; h != nullptr; h = h->next) {
      if (h->chain != nullptr) {
         if (gStartHooks->pollChain != nullptr) {
            gStartHooks->pollChain(h->chain);
         }
      }
   }
   MXUser_ReleaseRecLock(lock);
}

const void *DiskLib_GetZeroBuffer(void)
{
   // Valid until the last stop unmaps it, so no transfer may still be reading from it then.
   return gZeroBuffer;
}

MXUserExclLock *DiskLib_GetShrinkLock(void)
{
   return gShrinkLock;
}

uint32_t DiskLibNextIOId(void)
{
   // fetch_add returns the old value, so the first ID is 1. After 0xffffffff the sum wraps to 0.
   return gLastIOId.fetch_add(1) + 1;
}

void DiskLibCountCompletedIO(void)
{
   gCompletedIOs.fetch_add(1);
}

uint32_t DiskLib_GetNumCompletedIOs(void)
{
   return gCompletedIOs.load();
}

// Flags without a counterpart below are dropped. For example, DISKLIB_OPEN_LOCK alone (0x8) gives
// 0x22 while diskLocking is set and 0x2 when it is off.
uint32_t DiskLib_OpenFlagsToObjLib(uint32_t flags)
{
   uint32_t obj = 0;
   if (flags & DISKLIB_OPEN_OBJ_PASS) {
      obj |= 0x4;
   }
   if (flags & DISKLIB_OPEN_DIRECT) {
      obj |= 0x10;
   }
   // The sense is inverted: this bit is set unless the disk is opened read-only, so flags of 0
   // give 0x2.
   if (!(flags & DISKLIB_OPEN_RDONLY)) {
      obj |= 0x2;
   }
   if ((flags & DISKLIB_OPEN_LOCK) && gOptions.diskLocking) {
      obj |= 0x20;
   }
   if (flags & DISKLIB_OPEN_NOIO) {
      obj |= 0x20000;
   }
   if (flags & DISKLIB_OPEN_SESSION_LOCK) {
      obj |= 0x1000000;
   }
   if (flags & DISKLIB_OPEN_OWN_NAME) {
      obj |= OBJ_OPEN_OWN_NAME;
   }
   return obj;
}

void DiskLibSetLastFailedPath(const char *path)
{
   MXUserExclLock *lock =
      MXUser_CreateSingletonExclLock(&gLastFailedPathLock, "diskLibLastFailedPathLock",
                                     kDiskLibLockRank + 1);
   // The copy is made before the lock is taken and the old string freed after its release, which
   // keeps the locked part to a pointer swap.
   char *copy = path != nullptr ? Util_SafeStrdup(path) : nullptr;
   MXUser_AcquireExclLock(lock);
   char *old = gLastFailedPath;
   gLastFailedPath = copy;
   MXUser_ReleaseExclLock(lock);
   free(old);
}

char *DiskLib_GetLastFailedPath(void)
{
   MXUserExclLock *lock =
      MXUser_CreateSingletonExclLock(&gLastFailedPathLock, "diskLibLastFailedPathLock",
                                     kDiskLibLockRank + 1);
   MXUser_AcquireExclLock(lock);
   // Copied under the lock, because another thread may replace and free the stored string at any
   // moment. The caller frees the copy.
   char *copy = gLastFailedPath != nullptr ? Util_SafeStrdup(gLastFailedPath) : nullptr;
   MXUser_ReleaseExclLock(lock);
   return copy;
}

void DiskLibSetLastFailedCause(const char *cause)
{
   gLastFailedCause = cause != nullptr ? cause : "";
   // With no file of its own, the cause line falls back to the last failed path.
   gLastFailedCauseFile.clear();
}

void DiskLibSetLastFailedCauseFor(const char *file, const char *cause)
{
   gLastFailedCause = cause != nullptr ? cause : "";
   // A file is kept only together with a cause. A null cause clears both strings but leaves the
   // last failed path as it was.
   gLastFailedCauseFile = cause != nullptr && file != nullptr ? file : "";
   if (cause != nullptr && file != nullptr) {
      DiskLibSetLastFailedPath(file);
   }
}

bool DiskLibNoteMissingFile(const char *file)
{
   struct stat st;
   // The order matters: errno is read only after lstat has failed. Since lstat does not follow
   // links, a dangling link counts as present, and errors other than ENOENT are not reported as a
   // missing file.
   if (file == nullptr || gLastFailedCause.size() != 0 || lstat(file, &st) == 0 ||
       errno != ENOENT) {
      return false;
   }
   DiskLibSetLastFailedCauseFor(file, "not found");
   return true;
}

const char *DiskLibLastFailedCauseFile(void)
{
   return gLastFailedCauseFile.empty() ? nullptr : gLastFailedCauseFile.c_str();
}

char *DiskLib_GetLastFailedCause(void)
{
   return gLastFailedCause.empty() ? nullptr : Util_SafeStrdup(gLastFailedCause.c_str());
}

// Owns its path, a heap copy or null, which DiskLib_RestoreFailedCause frees along with the
// record.
struct DiskLibSavedCause {
   std::string cause;
   std::string file;
   char *path;
};

DiskLibSavedCause *DiskLib_SaveFailedCause(void)
{
   // The current cause is copied, not cleared, so it stays in force until the clean-up overwrites
   // it.
   return new DiskLibSavedCause{gLastFailedCause, gLastFailedCauseFile,
                                DiskLib_GetLastFailedPath()};
}

void DiskLib_RestoreFailedCause(DiskLibSavedCause *saved)
{
   if (saved == nullptr) {
      return;
   }
   // Cause and file belong to the calling thread, so the restore has to run on the thread that
   // saved them; the path is process-wide.
   gLastFailedCause = saved->cause;
   gLastFailedCauseFile = saved->file;
   DiskLibSetLastFailedPath(saved->path);
   // DiskLibSetLastFailedPath stored its own copy, so the record's string is freed here.
   free(saved->path);
   delete saved;
}

void DiskLibNoteFailedCause(const char *file, const char *cause)
{
   // The first cause wins: one already set is usually closer to the failure than what a caller
   // adds later.
   if (gLastFailedCause.empty() && file != nullptr && file[0] != '\0' && cause != nullptr) {
      DiskLibSetLastFailedCauseFor(file, cause);
   }
}

char *DiskLib_GetLastFailedCauseLine(void)
{
   if (gLastFailedCause.empty()) {
      return nullptr;
   }
   // Both branches give a heap string or null, so a single free serves either. File "a.img" with
   // cause "not found" yields "a.img: not found"; with no path known, the line starts at the
   // colon.
   char *path = gLastFailedCauseFile.empty() ? DiskLib_GetLastFailedPath()
                                             : Util_SafeStrdup(gLastFailedCauseFile.c_str());
   std::string line = std::string(path != nullptr ? path : "") + ": " + gLastFailedCause;
   free(path);
   return Util_SafeStrdup(line.c_str());
}

}  // extern "C"
