/*
 * The registry of back ends, the object classes, start and stop, and the
 * choice of back end by path.  The registry changes only during start, stop
 * and registration, which callers finish before using the library from
 * several threads; everything else reads it without a lock.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "lock/userlock.h"
#include "core/safeAlloc.h"
#include "objlib/objlibInt.h"
#include "objlib/objlibSeam.h"
#include "string/str.h"

namespace {

// Keeps the back ends by type index and maps paths, names, error classes and object classes onto
// them. ObjLib_Init counts nested starts under a lock; the first one fills the tables through
// StartLocked, and the ObjLib_Exit that brings the count back to zero tears them down. A path
// belongs to the back end whose name and "://" it begins with, otherwise to the file back end.
// Most lookups go through EntryAt, which answers null for gaps. Registration can move the entries,
// so it must not run alongside readers.
const uint32_t kInitLockRank = 0xf0005085;
const uint32_t kInitialCapacity = 8;

// A slot with a null backend is a gap. Gaps are normal, since back ends sit at fixed type indices
// rather than being packed.
struct RegEntry {
   const ObjLibBackend *backend = nullptr;
   void *library = nullptr;
   // The strings are not copied: these point at the back end's own names, which must stay alive
   // until the registry is cleared.
   std::vector<const char *> capabilities;   /* sorted, case-insensitive */
   std::vector<const char *> classNames;     /* sorted, case-insensitive */
   uint32_t errorClass = 0;
};

// The position is the class index, so the order must not change. Index 0 is also the "not found"
// answer of ObjLib_GetObjClassIndex.
const char *const kInitialClasses[] = {
   "Invalid", "vdisk", "snapshot", "vmnamespace", "vmswap", "generic", "tqem", "digest",
   "sidecar", "hbrpersist", "coredump", "consistencygroup", "vdfs", "zdom_meta",
   "zdom_cap", "dedup",
};

MXUserExclLock *gInitLock;
std::vector<RegEntry> gRegistry;
std::vector<std::string> gClasses;
// Bounds the index scans. It can lie below the last slot, as the table starts with eight slots
// whether they are filled or not.
uint32_t gHighest;
// The next error class to hand out. It starts at OBJLIB_CLASS_FIRST_DYNAMIC, so it is not a count
// of back ends.
uint32_t gClassesInUse;
ObjLibBackingTypeFn gBackingSeam;

bool CaseLess(const char *a, const char *b)
{
   return strcasecmp(a, b) < 0;
}

// A null list gives an empty result, just as a list holding only the closing null does.
std::vector<const char *> SortedNames(const char *const *names)
{
   std::vector<const char *> out;
   for (; names != nullptr && *names != nullptr; names++) {
      out.push_back(*names);
   }
   std::sort(out.begin(), out.end(), CaseLess);
   return out;
}

// The binary search is valid only because SortedNames sorted with the same CaseLess; changing one
// order without the other would miss names.
bool HasName(const std::vector<const char *> &sorted, const char *name)
{
   return std::binary_search(sorted.begin(), sorted.end(), name, CaseLess);
}

// Null for index 0, for anything above the highest registered index and for gaps. The pointer goes
// stale when a registration grows the vector, so it must not be kept.
const RegEntry *EntryAt(uint32_t index)
{
   if (index == 0 || index > gHighest || index >= gRegistry.size() ||
       gRegistry[index].backend == nullptr) {
      return nullptr;
   }
   return &gRegistry[index];
}

// The unknown class means "no fixed class" here, and ObjLib_RegisterBE then hands out the next
// dynamic one. The file back end takes this way; being registered first, it gets
// OBJLIB_CLASS_FIRST_DYNAMIC.
uint32_t FixedErrorClass(uint32_t index)
{
   switch (index) {
   case OBJLIB_TYPE_XVOL:
      return OBJLIB_CLASS_XVOL;
   case OBJLIB_TYPE_KOVAS:
      return OBJLIB_CLASS_KOVAS;
   case OBJLIB_TYPE_ENCFILE:
      return OBJLIB_CLASS_ENCFILE;
   case OBJLIB_TYPE_TESMAR:
      return OBJLIB_CLASS_TESMAR;
   case OBJLIB_TYPE_ENCOBJ:
      return OBJLIB_CLASS_ENCOBJ;
   default:
      return OBJLIB_CLASS_UNKNOWN;
   }
}

// Names for types that may have no back end registered, so that ObjLibClaimingIndex can still
// recognise their paths.
const char *FixedName(uint32_t index)
{
   switch (index) {
   case OBJLIB_TYPE_XVOL:
      return "xvol";
   case OBJLIB_TYPE_KOVAS:
      return "kovas";
   case OBJLIB_TYPE_TESMAR:
      return "tesmar";
   case OBJLIB_TYPE_PMEM:
      return "pmem";
   default:
      return nullptr;
   }
}

// An empty gRegistry is what makes both registration functions refuse outside a start.
// gBackingSeam is not reset here, so it outlasts a stop.
void ClearRegistry()
{
   gRegistry.clear();
   gRegistry.shrink_to_fit();
   gClasses.clear();
   gHighest = 0;
   gClassesInUse = 0;
}

/* The exit slot of every registered back end from index `from` down to 1. */
void ExitBackendsDown(uint32_t from)
{
   // The index is unsigned, so the loop has to end on reaching 0 rather than below it. Starting
   // from 0 runs nothing.
   for (uint32_t i = from; i >= 1; i--) {
      const RegEntry *e = EntryAt(i);
      if (e != nullptr && e->backend->ops->exit != nullptr) {
         e->backend->ops->exit();
      }
   }
}

// The caller holds the init lock. Each failure after the handle layer is up undoes it and empties
// the registry, so a later ObjLib_Init starts afresh.
bool StartLocked()
{
   if (!ObjLibHandlesInit()) {
      return false;
   }
   try {
      gClasses.assign(std::begin(kInitialClasses), std::end(kInitialClasses));
      gRegistry.assign(kInitialCapacity, RegEntry());
   } catch (const std::bad_alloc &) {
      ClearRegistry();
      ObjLibHandlesExit();
      return false;
   }
   // Set before the registrations below, which draw their error classes from it.
   gClassesInUse = OBJLIB_CLASS_FIRST_DYNAMIC;
   gHighest = 0;

   const struct {
      const ObjLibBackend *backend;
      uint32_t index;
   } builtIn[] = {
      {&gObjLibFileBE, OBJLIB_TYPE_FILE},
      {&gObjLibEncFileBE, OBJLIB_TYPE_ENCFILE},
      {&gObjLibEncObjBE, OBJLIB_TYPE_ENCOBJ},
   };
   // Registration checks only that gRegistry has slots, not that the library is running, so it
   // works here although the start count is still zero.
   for (const auto &b : builtIn) {
      if (!ObjLib_RegisterBE(b.backend, b.index)) {
         OBJLIB_LOG("OBJLIB-LIB: %s: Error registering '%s' backend.\n", "ObjLib_Init",
                    b.backend->name);
         ClearRegistry();
         ObjLibHandlesExit();
         return false;
      }
   }
   // The init slots run only after all built-in back ends are registered, in ascending index
   // order.
   for (uint32_t i = 1; i <= gHighest; i++) {
      const RegEntry *e = EntryAt(i);
      if (e != nullptr && e->backend->ops->init != nullptr && !e->backend->ops->init()) {
         // The back end that failed is left out: if index 6 fails, the exit slots run from 5 down
         // to 1.
         ExitBackendsDown(i - 1);
         ClearRegistry();
         ObjLibHandlesExit();
         return false;
      }
   }
   return true;
}

}  // namespace

// The number of ObjLib_Init calls not yet matched by ObjLib_Exit.
std::atomic<int> gObjLibStartCount;

extern "C" {

bool ObjLibIsRunning(void)
{
   return ObjLibRunning();
}

const ObjLibBackend *ObjLibBackendAt(uint32_t index)
{
   const RegEntry *e = EntryAt(index);
   return e != nullptr ? e->backend : nullptr;
}

uint32_t ObjLibClassesInUse(void)
{
   return gClassesInUse;
}

uint32_t ObjLibErrorClassAt(uint32_t index)
{
   const RegEntry *e = EntryAt(index);
   return e != nullptr ? e->errorClass : OBJLIB_CLASS_UNKNOWN;
}

uint32_t ObjLibClaimingIndex(const char *path)
{
   if (path == nullptr) {
      return 0;
   }
   for (uint32_t i = 2; i <= gHighest; i++) {
      // This can be the fixed name of a type with no back end. Such a path keeps its own type and
      // fails in ObjLibOpsOf rather than being opened as a plain file.
      const char *name = ObjLib_GetBackendName(i);
      if (name == nullptr) {
         continue;
      }
      size_t n = strlen(name);
      if (strncmp(path, name, n) == 0 && strncmp(path + n, "://", 3) == 0) {
         return i;
      }
   }
   return 0;
}

bool ObjLib_Init(void)
{
   // ObjLib_Exit makes the same call with the same pointer, so both share one lock whichever runs
   // first.
   MXUserExclLock *lock =
      MXUser_CreateSingletonExclLock(&gInitLock, "objLibInitLock", kInitLockRank);
   MXUser_AcquireExclLock(lock);
   // A nested start only raises the count; the tables are not touched.
   if (gObjLibStartCount.load() > 0) {
      gObjLibStartCount++;
      MXUser_ReleaseExclLock(lock);
      return true;
   }
   if (!StartLocked()) {
      MXUser_ReleaseExclLock(lock);
      return false;
   }
   OBJLIB_LOG("OBJLIB-LIB: Objlib initialized.\n");
   // Stored last and with release order, so a thread that reads the count with acquire order also
   // sees the finished tables.
   gObjLibStartCount.store(1, std::memory_order_release);
   MXUser_ReleaseExclLock(lock);
   return true;
}

ObjLibError ObjLib_Exit(void)
{
   MXUserExclLock *lock =
      MXUser_CreateSingletonExclLock(&gInitLock, "objLibInitLock", kInitLockRank);
   MXUser_AcquireExclLock(lock);
   if (gObjLibStartCount.load() == 0) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Called without first initializing objLib.\n", "ObjLib_Exit");
      MXUser_ReleaseExclLock(lock);
      return OBJLIB_CLASS_UNINIT;
   }
   // fetch_sub returns the value before the change: with two starts outstanding it gives 2 and the
   // tables stay, with one it gives 1 and the teardown below runs.
   if (gObjLibStartCount.fetch_sub(1) > 1) {
      MXUser_ReleaseExclLock(lock);
      return OBJLIB_SUCCESS;
   }
   // Handles are closed while the back ends are still registered and before their exit slots run,
   // since closing an object needs its back end.
   ObjLibHandlesCloseAll();
   // Ascending order, whereas a failed start runs the exit slots downwards.
   for (uint32_t i = 1; i <= gHighest; i++) {
      const RegEntry *e = EntryAt(i);
      if (e != nullptr && e->backend->ops->exit != nullptr) {
         e->backend->ops->exit();
      }
   }
   ClearRegistry();
   ObjLibHandlesExit();
   OBJLIB_LOG("OBJLIB-LIB: ObjLib cleanup done.\n");
   MXUser_ReleaseExclLock(lock);
   return OBJLIB_SUCCESS;
}

// Puts a back end at a given index, growing the table if needed. It takes no lock, so the caller
// has to keep other threads out. An index already taken is refused, even for the same back end.
bool ObjLib_RegisterBE(const ObjLibBackend *backend, uint32_t index)
{
   static const char fn[] = "ObjLib_RegisterBE";
   if (backend == nullptr || backend->name == nullptr || backend->ops == nullptr ||
       index == 0 || gRegistry.empty()) {
      return false;
   }
   if (index >= gRegistry.size()) {
      try {
         gRegistry.resize(index + 1);
      } catch (const std::bad_alloc &) {
         OBJLIB_LOG("OBJLIB-LIB: %s: Out of memory, cannot register back-end '%s'\n", fn,
                    backend->name);
         return false;
      }
   }
   // Taken only after the resize, which can move the entries and would leave an earlier reference
   // dangling.
   RegEntry &e = gRegistry[index];
   if (index <= gHighest && e.backend != nullptr) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Back-end '%s' already registered\n", fn, backend->name);
      return false;
   }
   if (gClassesInUse >= OBJLIB_CLASS_LIMIT) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Too many error types registered.\n", fn);
      return false;
   }
   // Both lists are built in locals and swapped in later, so running out of memory here leaves the
   // slot a gap.
   std::vector<const char *> capabilities, classNames;
   try {
      capabilities = SortedNames(backend->capabilities);
      classNames = SortedNames(backend->classNames);
   } catch (const std::bad_alloc &) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Out of memory, cannot register back-end '%s'\n", fn,
                 backend->name);
      return false;
   }
   e.errorClass = FixedErrorClass(index);
   if (e.errorClass == OBJLIB_CLASS_UNKNOWN) {
      e.errorClass = gClassesInUse++;
   }
   e.backend = backend;
   e.capabilities.swap(capabilities);
   e.classNames.swap(classNames);
   gHighest = std::max(gHighest, index);
   // A class name that is already known keeps its index, so several back ends can share a class.
   // The starting table fills 0 to 15, so the first new name gets 16.
   for (const char *const *c = backend->classNames; c != nullptr && *c != nullptr; c++) {
      if (ObjLib_GetObjClassIndex(*c) != 0) {
         continue;
      }
      try {
         gClasses.emplace_back(*c);
      } catch (const std::bad_alloc &) {
         OBJLIB_LOG("OBJLIB-LIB: %s: Failed to register class %s: %s.\n", fn, *c,
                    ObjLib_Err2String(OBJLIB_NOMEM));
         return false;
      }
   }
   return true;
}

// Picks the index for a back end whose type is not known beforehand, then registers it the usual
// way.
bool ObjLib_RegisterDynamicBE(const ObjLibBackend *backend, void *libraryHandle)
{
   if (backend == nullptr || backend->name == nullptr || gRegistry.empty()) {
      return false;
   }
   uint32_t index = 0;
   // A back end with one of these names must land on its fixed index, since error classes and the
   // path checks rely on it.
   for (uint32_t fixed : {OBJLIB_TYPE_XVOL, OBJLIB_TYPE_KOVAS, OBJLIB_TYPE_TESMAR}) {
      if (strcasecmp(backend->name, FixedName(fixed)) == 0) {
         index = fixed;
      }
   }
   // Stops at the first free slot or just past the end; with only the eight starting slots in
   // place that is 8, and ObjLib_RegisterBE grows the table. A slot with the same name also stops
   // the search, and registration then refuses the duplicate.
   for (uint32_t i = 8; index == 0; i++) {
      if (i >= gRegistry.size() || gRegistry[i].backend == nullptr ||
          strcasecmp(gRegistry[i].backend->name, backend->name) == 0) {
         index = i;
      }
   }
   if (!ObjLib_RegisterBE(backend, index)) {
      return false;
   }
   OBJLIB_LOG("OBJLIB-LIB: %s: Back-end '%s' found and registered as type %d\n",
              "ObjLib_RegisterDynamicBE", backend->name, index);
   // Recorded on success only; after a false return the registry holds no reference to the library
   // handle.
   gRegistry[index].library = libraryHandle;
   return true;
}

const char *ObjLib_GetBackendName(uint32_t index)
{
   if (index == 0 || index > gHighest) {
      return nullptr;
   }
   // A gap may still have a fixed name; if not, the answer is null. The string belongs to the back
   // end or is a constant, so it must not be freed.
   const RegEntry *e = EntryAt(index);
   return e != nullptr ? e->backend->name : FixedName(index);
}

// Finds registered back ends only: "xvol" gives -1 while that slot is a gap, even though
// ObjLib_GetBackendName may know the name.
int32_t ObjLib_GetBackendIndex(const char *name)
{
   for (uint32_t i = 1; name != nullptr && i <= gHighest; i++) {
      const RegEntry *e = EntryAt(i);
      if (e != nullptr && strcasecmp(e->backend->name, name) == 0) {
         return static_cast<int32_t>(i);
      }
   }
   return -1;
}

bool ObjLib_IsBackendNamed(uint32_t index, const char *name)
{
   const char *own = ObjLib_GetBackendName(index);
   return own != nullptr && name != nullptr && strcasecmp(own, name) == 0;
}

// A range test only: it is also true for a gap below the highest index, for which
// ObjLib_GetBackendOps answers null.
bool ObjLib_IsValidBackend(uint32_t index)
{
   return index >= 1 && index <= gHighest;
}

const ObjLibBackendOps *ObjLib_GetBackendOps(uint32_t index)
{
   const RegEntry *e = EntryAt(index);
   return e != nullptr ? e->backend->ops : nullptr;
}

ObjLibError ObjLib_ListBackends(ObjLibBackendList **list)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (list == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibBackendList *out =
      static_cast<ObjLibBackendList *>(Util_SafeCalloc(1, sizeof *out));
   // At most gHighest names are stored, so the zeroed array ends with at least one null pointer.
   // Each name is a copy, and the list outlives the registry until ObjLib_FreeBackendList.
   out->names = static_cast<char **>(Util_SafeCalloc(gHighest + 1, sizeof(char *)));
   for (uint32_t i = 1; i <= gHighest; i++) {
      const char *name = ObjLib_GetBackendName(i);
      if (name != nullptr) {
         out->names[out->count++] = Util_SafeStrdup(name);
      }
   }
   *list = out;
   return OBJLIB_SUCCESS;
}

void ObjLib_FreeBackendList(ObjLibBackendList **list)
{
   if (list == nullptr || *list == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < (*list)->count; i++) {
      free((*list)->names[i]);
   }
   free((*list)->names);
   free(*list);
   *list = nullptr;
}

uint32_t ObjLib_GetBEErrorType(const char *name)
{
   int32_t index = ObjLib_GetBackendIndex(name);
   if (index < 0) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Invalid backend name '%s'.\n", "ObjLib_GetBEErrorType",
                 name != nullptr ? name : "(null)");
      return OBJLIB_CLASS_UNKNOWN;
   }
   return ObjLibErrorClassAt(static_cast<uint32_t>(index));
}

bool ObjLib_IsBEError(ObjLibError error, const char *name)
{
   if (!ObjLibIsRunning()) {
      return false;
   }
   uint32_t cls = ObjLib_GetBEErrorType(name);
   // The unknown class is ruled out first; otherwise an error of that class would be credited to
   // any name that is not registered.
   return cls != OBJLIB_CLASS_UNKNOWN && OBJLIB_ERROR_CLASS(error) == cls;
}

// Three classes have their own constructors; the rest combine class and code directly. A name that
// is not registered yields an error of the unknown class that still carries the code.
ObjLibError ObjLib_MakeBEError(const char *name, uint64_t code)
{
   uint32_t cls = ObjLib_GetBEErrorType(name);
   switch (cls) {
   case OBJLIB_CLASS_FILEIO:
      return ObjLib_MakeFileIOError(static_cast<uint32_t>(code));
   case OBJLIB_CLASS_ERRNO:
      return ObjLib_MakeErrnoError(static_cast<int>(code));
   case OBJLIB_CLASS_AIOMGR:
      return ObjLib_MakeAIOMgrError(code);
   default:
      return OBJLIB_MAKE_ERROR(cls, code);
   }
}

// An index past the end reads as "Invalid", the same name as index 0.
const char *ObjLib_GetObjClassName(uint32_t objClass)
{
   return objClass < gClasses.size() ? gClasses[objClass].c_str() : "Invalid";
}

// Starts at 1, so "Invalid" itself yields 0 like any unknown name. The comparison is
// case-sensitive, unlike the one in ObjLib_IsClassSupportedByBackend.
uint32_t ObjLib_GetObjClassIndex(const char *name)
{
   for (size_t i = 1; name != nullptr && i < gClasses.size(); i++) {
      if (gClasses[i] == name) {
         return static_cast<uint32_t>(i);
      }
   }
   return 0;
}

bool ObjLib_IsValidObjClass(uint32_t objClass)
{
   return ObjLibIsRunning() && objClass >= 1 && objClass < gClasses.size();
}

bool ObjLib_IsClassSupportedByBackend(uint32_t objClass, uint32_t index)
{
   const RegEntry *e = EntryAt(index);
   if (e == nullptr) {
      return false;
   }
   // An empty list means no restriction. Otherwise the class index is turned into its name and
   // looked up without regard to case.
   return e->classNames.empty() || HasName(e->classNames, ObjLib_GetObjClassName(objClass));
}

bool ObjLib_IsCapabilitySupported(uint32_t index, const char *capability)
{
   static const char fn[] = "ObjLib_IsCapabilitySupported";
   if (!ObjLibIsRunning()) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Querying capability '%s' without initializing objLib.\n",
                 fn, capability != nullptr ? capability : "(null)");
      return false;
   }
   const RegEntry *e = EntryAt(index);
   if (e == nullptr) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Querying capability '%s' on invalid object type %u.\n", fn,
                 capability != nullptr ? capability : "(null)", index);
      return false;
   }
   return capability != nullptr && HasName(e->capabilities, capability);
}

char *ObjLibGetURIPrefix(uint32_t index)
{
   const char *name = ObjLib_GetBackendName(index);
   return name != nullptr ? Str_SafeAsprintf(nullptr, "%s%s", name, "://") : nullptr;
}

ObjLibError ObjLib_GetObjType(const char *path, uint32_t *type)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr || type == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   uint32_t c = ObjLibClaimingIndex(path);
   *type = c != 0 ? c : OBJLIB_TYPE_FILE;
   return OBJLIB_SUCCESS;
}

// Asks only whether another scheme claims the path, not whether a file exists there. A null path
// also answers true, because its claiming index is 0.
bool ObjLib_IsFilePath(const char *path)
{
   return ObjLibClaimingIndex(path) == 0;
}

bool ObjLib_IsXVolPath(const char *path)
{
   return ObjLibClaimingIndex(path) == OBJLIB_TYPE_XVOL;
}

bool ObjLib_IsKovasPath(const char *path)
{
   return ObjLibClaimingIndex(path) == OBJLIB_TYPE_KOVAS;
}

ObjLibError ObjLib_GetBackingObjType(const char *path, uint32_t *type)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr || type == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   // When a seam is set, its answer replaces the default entirely, error included; without one the
   // backing type is the file type.
   if (gBackingSeam != nullptr) {
      return gBackingSeam(path, type);
   }
   *type = OBJLIB_TYPE_FILE;
   return OBJLIB_SUCCESS;
}

// Null brings back the default answer.
void ObjLib_SetBackingObjTypeSeam(ObjLibBackingTypeFn fn)
{
   gBackingSeam = fn;
}

// Like ObjLib_GetObjType, but without the check for a running library; with an empty registry
// every path is of the file type.
uint32_t ObjLibTypeOfPath(const char *path)
{
   uint32_t c = ObjLibClaimingIndex(path);
   return c != 0 ? c : OBJLIB_TYPE_FILE;
}

// On failure ops is left as it was, so the caller must check the result before using it. A type
// claimed only by its fixed name ends here.
ObjLibError ObjLibOpsOf(uint32_t type, const ObjLibBackendOps **ops)
{
   const ObjLibBackend *be = ObjLibBackendAt(type);
   if (be == nullptr) {
      return OBJLIB_CLASS_INVALID_BE;
   }
   *ops = be->ops;
   return OBJLIB_SUCCESS;
}

// Gives a printable text in every case, so it can go straight into a log format.
const char *ObjLibNameOf(uint32_t type)
{
   const char *name = ObjLib_GetBackendName(type);
   return name != nullptr ? name : "(none)";
}

}  // extern "C"
