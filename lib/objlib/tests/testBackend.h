// A loadable back end for the tests, registered as "xvol" (2), "kovas" (3)
// or under a name of its own (8 and up): objects are files below a temporary
// root ("<name>://<n>" is <root>/<n>), capabilities and classes come from the
// record, a few switches make chosen slots fail, and every call it gets is
// recorded.  Test code only: nothing outside the tests registers it.
#ifndef OBJLIB_TESTS_TESTBACKEND_H
#define OBJLIB_TESTS_TESTBACKEND_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <new>

#include "objlib/objlib.h"

namespace testbe {

// Declared ahead of the records because Open stores the address of one in each object's head,
// while the records need ops tables that already name Open.
inline const ObjLibBackend &kXVolRecord();
inline const ObjLibBackend &kKovasRecord();

struct State {
   std::string root;
   // Create and Clone draw from the same counter, and a number is used up even when making the
   // file then fails.
   unsigned next = 1;
   std::vector<std::string> calls;       // "slot arg" in call order
   // For the ObjLibError switches, zero means no forced failure; another value is handed back
   // unchanged by the slot concerned.
   ObjLibError failCreate = 0;
   ObjLibError failFinalize = 0;
   ObjLibError failSetObjectId = 0;
   ObjLibError notifyAnswer = 0;
   // -1 matches none of the indexes used below (2, 3 and 8), so by default each initAsync answers
   // true.
   int failInitAsyncOf = -1;             // the type index whose initAsync answers false
   bool capableAnswer = false;
};

inline State &S()
{
   static State s;
   return s;
}

// Clears the call log and switches and restarts numbering at obj1, but leaves files on disk.
// Reusing a root that still holds obj1 makes the next Create fail, since files are opened
// exclusively.
inline void Reset(const std::string &root)
{
   S() = State();
   S().root = root;
}

inline bool Called(const std::string &call)
{
   for (const std::string &c : S().calls) {
      if (c == call) {
         return true;
      }
   }
   return false;
}

// The file of an object URI, "" for a name without a scheme.
inline std::string FileOf(const char *uri)
{
   const char *sep = uri != nullptr ? strstr(uri, "://") : nullptr;
   return sep != nullptr ? S().root + "/" + (sep + 3) : "";
}

inline std::string SchemeOf(const char *uri)
{
   const char *sep = uri != nullptr ? strstr(uri, "://") : nullptr;
   return sep != nullptr ? std::string(uri, sep - uri) : "";
}

inline void Record(const std::string &slot, const std::string &arg = "")
{
   S().calls.push_back(arg.empty() ? slot : slot + " " + arg);
}

// On entry p->path says where to create; on success it holds the new object's URI. The call is
// recorded before failCreate is looked at, so a forced failure still shows in the log but makes no
// file and uses no number.
inline ObjLibError Create(ObjLibCreateParams *p)
{
   Record("create", p->path);
   if (S().failCreate != 0) {
      return S().failCreate;
   }
   // Must be worked out before p->path is freed below. Whatever is not recognised as kovas gets an
   // "xvol" URI, including creates that arrive through kOther.
   std::string scheme = ObjLib_IsKovasPath(p->path) || strstr(p->path, "kovas") != nullptr
                           ? "kovas"
                           : "xvol";
   std::string id = "obj" + std::to_string(S().next++);
   // The "x" mode refuses an existing file, so a reused number surfaces as an errno error instead
   // of emptying another object.
   FILE *f = fopen((S().root + "/" + id).c_str(), "wx");
   if (f == nullptr) {
      return ObjLib_MakeErrnoError(errno);
   }
   fclose(f);
   // The old string is released with free and replaced by a strdup copy, so the caller must pass a
   // malloc-family string and ends up owning the new one.
   free(p->path);
   p->path = strdup((scheme + "://" + id).c_str());
   return OBJLIB_SUCCESS;
}

struct Object {
   // Has to stay the first member: Close and Clone cast the ObjLibObject pointer straight back to
   // Object.
   ObjLibObject head;
   std::string id;
};

// Opens metadata only: the object must exist.
inline ObjLibError Open(const ObjLibObjParams *params, uint32_t areaSize, ObjLibObject **out)
{
   Record("open", params->path);
   std::string f = FileOf(params->path);
   if (f.empty() || access(f.c_str(), F_OK) != 0) {
      return ObjLib_MakeErrnoError(ENOENT);
   }
   // Rounds the object's size up so that the area behind it is aligned for any type: with size 40
   // and alignment 16, (40 + 15) / 16 * 16 = 48.
   size_t offset = (sizeof(Object) + alignof(max_align_t) - 1) / alignof(max_align_t) *
                   alignof(max_align_t);
   // One zeroed block holds the object and the caller's area, so Close can release both with a
   // single free.
   char *mem = static_cast<char *>(calloc(1, offset + areaSize));
   Object *o = new (mem) Object();
   o->id = params->path;
   int index = ObjLib_GetBackendIndex(SchemeOf(params->path).c_str());
   o->head.backend = ObjLib_GetBackendOps(index) != nullptr && index == OBJLIB_TYPE_KOVAS
                        ? &kKovasRecord()
                        : &kXVolRecord();
   // The entry area starts with a pointer back to the object, so areaSize must have room for at
   // least one pointer.
   o->head.entry = reinterpret_cast<ObjLibHandleEntry *>(mem + offset);
   *reinterpret_cast<void **>(mem + offset) = o;
   *out = &o->head;
   return OBJLIB_SUCCESS;
}

inline ObjLibError Close(ObjLibObject *obj)
{
   Object *o = reinterpret_cast<Object *>(obj);
   // The object was built by placement new, so its string needs an explicit destructor call before
   // the raw block is freed. The entry area goes with it.
   o->~Object();
   free(o);
   return OBJLIB_SUCCESS;
}

// A clone request starts with the type; the test's record is ObjDescCloneRequest-shaped:
// {u32 type, u32 flags, u64 args[5], params, char *newId}.
struct CloneRequest {
   // Clone writes only newId; the fields before it fix its offset, which is 4 + 4 + 40 + 8 = 56
   // with 8-byte pointers.
   uint32_t objType;
   uint32_t flags;
   uint64_t args[5];
   const void *params;
   char *newId;
};

inline ObjLibError Clone(ObjLibObject *obj, void *request)
{
   Object *o = reinterpret_cast<Object *>(obj);
   Record("clone", o->id);
   CloneRequest *r = static_cast<CloneRequest *>(request);
   std::string id = "obj" + std::to_string(S().next++);
   FILE *f = fopen((S().root + "/" + id).c_str(), "wx");
   if (f == nullptr) {
      return ObjLib_MakeErrnoError(errno);
   }
   fclose(f);
   r->newId = strdup((SchemeOf(o->id.c_str()) + "://" + id).c_str());
   return OBJLIB_SUCCESS;
}

inline ObjLibError Unlink(const char *path, uint32_t flags, const char *)
{
   Record("unlink", std::string(path) + " " + std::to_string(flags));
   std::string f = FileOf(path);
   if (f.empty() || unlink(f.c_str()) != 0) {
      // With an empty file name unlink was never called and errno would be stale, hence the
      // separate EINVAL.
      return ObjLib_MakeErrnoError(f.empty() ? EINVAL : errno);
   }
   return OBJLIB_SUCCESS;
}

inline ObjLibError GetAllocSizeByPath(const char *path, uint32_t flags, ObjLibSizeInfo *info)
{
   Record("getAllocSizeByPath", std::string(path) + " " + std::to_string(flags));
   std::string f = FileOf(path);
   if (f.empty() || access(f.c_str(), F_OK) != 0) {
      return ObjLib_MakeErrnoError(ENOENT);
   }
   // Fixed figures, whatever the file's real size; they differ, so a test can tell the two fields
   // apart.
   info->logicalBytes = 4096;
   info->allocatedBytes = 1024;
   return OBJLIB_SUCCESS;
}

inline ObjLibError GetObjectIdByPath(const char *path, char **id)
{
   *id = strdup(path);
   return OBJLIB_SUCCESS;
}

inline bool Exists(const char *path)
{
   std::string f = FileOf(path);
   return !f.empty() && access(f.c_str(), F_OK) == 0;
}

inline ObjLibError SetExtParams(const char *path, uint32_t flags, const ObjLibExtParams *,
                                void *, void *, MsgList **)
{
   Record("setExtParams", std::string(path) + " " + std::to_string(flags));
   return OBJLIB_SUCCESS;
}

// The source object of a VM id carries it in its keys.
inline ObjLibError GetExtParams(const char *path, const char *, ObjLibExtParams *params)
{
   if (strcmp(path, "xvol://withVmId") == 0) {
      DDB_Set(params->backendKeys, "xvol.NRV_VmID", "%s", "vm-1");
   }
   return OBJLIB_SUCCESS;
}

// Adds the source's keys to those already in the copy. Each value, each key and then the list
// itself is freed here; a null list copies nothing and still succeeds.
inline ObjLibError CopyExtParams(const ObjLibExtParams *source, ObjLibExtParams *copy)
{
   char **keys = DDB_ListKeys(source->backendKeys);
   for (size_t i = 0; keys != nullptr && keys[i] != nullptr; i++) {
      char *v = DDB_Get(source->backendKeys, keys[i]);
      DDB_Set(copy->backendKeys, keys[i], "%s", v);
      free(v);
      free(keys[i]);
   }
   free(keys);
   return OBJLIB_SUCCESS;
}

inline ObjLibError Capable(const char *, const ObjLibExtParams *, const char *capability,
                           bool *capable)
{
   // Only the capability name is logged, and capableAnswer is the reply for every capability and
   // object.
   Record("isCapabilitySupportedByObjID", capability);
   *capable = S().capableAnswer;
   return OBJLIB_SUCCESS;
}

inline ObjLibError FinalizeCreate(const char *uri, const ObjLibExtParams *)
{
   Record("finalizeCreate", uri);
   return S().failFinalize;
}

inline ObjLibError SetObjectId(const ObjSetIdentityParams *identity)
{
   Record("setObjectId", identity->sourceId);
   return S().failSetObjectId;
}

inline ObjLibError TramoveHintBegin(const char *const *, uint32_t count, const char *destination,
                                    uint64_t, void *)
{
   Record("tramoveHintBegin", std::to_string(count) + " " + destination);
   return OBJLIB_SUCCESS;
}

inline ObjLibError PlatformHintBegin(const char *const *, uint32_t count, uint32_t)
{
   Record("platformHintBegin", std::to_string(count));
   return OBJLIB_SUCCESS;
}

inline ObjLibError NotifySnapshot(uint64_t)
{
   Record("notifySnapshot");
   return S().notifyAnswer;
}

// The slot takes no arguments, so the index is baked in at compile time. With failInitAsyncOf at
// 3, InitAsync<3> answers false while 2 and 8 still answer true.
template <int Index>
bool InitAsync()
{
   Record("initAsync", std::to_string(Index));
   return S().failInitAsyncOf != Index;
}

template <int Index>
void ExitAsync()
{
   Record("exitAsync", std::to_string(Index));
}

// The tables differ only in their initAsync and exitAsync entries. Slots not named here are
// zero-initialised, and the designators must follow the declaration order of ObjLibBackendOps.
template <int Index>
constexpr ObjLibBackendOps MakeOps()
{
   return ObjLibBackendOps{
      .create = Create,
      .open = Open,
      .close = Close,
      .getObjectIdByPath = GetObjectIdByPath,
      .unlink = Unlink,
      .getAllocSizeByPath = GetAllocSizeByPath,
      .exists = Exists,
      .getExtParams = GetExtParams,
      .copyExtParams = CopyExtParams,
      .setExtParams = SetExtParams,
      .clone = Clone,
      .finalizeCreate = FinalizeCreate,
      .tramoveHintBegin = TramoveHintBegin,
      .setObjectId = SetObjectId,
      .initAsync = InitAsync<Index>,
      .exitAsync = ExitAsync<Index>,
      .isCapabilitySupportedByObjID = Capable,
      .platformHintBegin = PlatformHintBegin,
      .notifySnapshot = NotifySnapshot,
   };
}

inline const ObjLibBackendOps kOps2 = MakeOps<2>();
inline const ObjLibBackendOps kOps3 = MakeOps<3>();
inline const ObjLibBackendOps kOps8 = MakeOps<8>();

inline const char *const kCapabilities[] = {"uniqueIdFromPath", "snapshotPrepare", nullptr};
// No "digest": class 7 has to be asked of the back end.
inline const char *const kClasses[] = {"vdisk", "vmswap", "generic", "tqem", "sidecar",
                                       "hbrpersist", nullptr};

inline const ObjLibBackend kXVol = {"xvol", &kOps2, kCapabilities, kClasses};
inline const ObjLibBackend kKovas = {"kovas", &kOps3, kCapabilities, kClasses};

inline const ObjLibBackend &kXVolRecord()
{
   return kXVol;
}

inline const ObjLibBackend &kKovasRecord()
{
   return kKovas;
}
inline const ObjLibBackend kOther = {"tbe", &kOps8, kCapabilities, kClasses};

// Registers the three; the library must be running.
inline bool RegisterAll()
{
   // Stops at the first refusal: if kKovas is turned down, kOther is not tried and kXVol stays
   // registered.
   return ObjLib_RegisterDynamicBE(&kXVol, nullptr) &&
          ObjLib_RegisterDynamicBE(&kKovas, nullptr) &&
          ObjLib_RegisterDynamicBE(&kOther, nullptr);
}

}  // namespace testbe

#endif
