// A stand-in object store for the tests: registered as "xvol" (2) and
// "kovas" (3) through the loadable back-end call, it keeps each object as a
// file below a root ("kovas://obj1" is <root>/obj1), keeps the objects'
// keys, answers capabilities by name, makes snapshots and prepared copies
// as new objects, turns an object back onto another, and records every
// request it gets ("verb argument", in order), reads and writes included.  A test can make any one
// request fail, once or always.
//
// Test code only: nothing outside the tests registers it.
#ifndef TESTSUPPORT_OBJECTSTORE_H
#define TESTSUPPORT_OBJECTSTORE_H

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "datastruct/kvdb.h"
#include "disklib/extent/extentInterface.h"
#include "objlib/objlib.h"

namespace objstore {

struct Failure {
   ObjLibError error = 0;
   bool once = true;
   unsigned skip = 0;   // requests of the verb that still pass first
};

struct Object;

struct State {
   std::string root;
   unsigned next = 1;
   std::vector<std::string> record;                            // every request, in order
   std::map<std::string, Failure> failures;                    // by verb
   std::map<std::string, bool> capabilities;                   // by name; absent: false
   std::map<std::string, std::map<std::string, bool>> objectCapabilities;   // per object first
   std::map<std::string, std::map<std::string, std::string>> keys;   // per object URI
   /* A store whose snapshots derive from the object they were taken of
    * answers the base's id for them (an empty map: none derives). */
   bool deriveSnapshots = false;
   std::map<std::string, std::string> derivedFrom;             // snapshot URI -> base URI
   bool forceLockFile = false;
   bool needsPrepare = false;                                  // the extents' prepare step
   bool asyncPrepare = false;                                  // a prepare completes later
   std::vector<std::pair<ExtentNativeDone, void *>> pending;   // prepares not completed yet
   Object *lastOpened = nullptr;
   std::map<const DiskExtent *, Object *> extentObjects;       // open extents on our objects
   std::map<std::string, uint32_t> unlinkFlags;                // the flags of each delete
};

inline State &S()
{
   static State s;
   return s;
}

// Starts over on an empty root: its files are removed.
inline void Reset(const std::string &root)
{
   S() = State();
   S().root = root;
   DIR *d = opendir(root.c_str());
   for (struct dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
      if (e->d_name[0] != '.') {
         unlink((root + "/" + e->d_name).c_str());
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
}

// The verb fails with error: once, or every time.
inline void Fail(const std::string &verb, ObjLibError error, bool once = true,
                 unsigned skip = 0)
{
   S().failures[verb] = Failure{error, once, skip};
}

inline std::string SchemeOf(const char *uri)
{
   const char *sep = uri != nullptr ? strstr(uri, "://") : nullptr;
   return sep != nullptr ? std::string(uri, sep - uri) : "";
}

// The file of an object URI, "" for a name that is none of ours.
inline std::string FileOf(const char *uri)
{
   std::string scheme = SchemeOf(uri);
   if (scheme != "kovas" && scheme != "xvol") {
      return "";
   }
   return S().root + "/" + (strstr(uri, "://") + 3);
}

inline std::string ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

inline bool WriteFile(const std::string &path, const std::string &data)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << data;
   return static_cast<bool>(out);
}

// Every object and its bytes, for a before-and-after comparison.
inline std::map<std::string, std::string> Objects()
{
   std::map<std::string, std::string> all;
   DIR *d = opendir(S().root.c_str());
   for (struct dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
      if (e->d_name[0] != '.') {
         all[e->d_name] = ReadFile(S().root + "/" + e->d_name);
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return all;
}

// A new object with these bytes; its URI.
inline std::string Make(const std::string &scheme, const std::string &data = "")
{
   std::string id = "obj" + std::to_string(S().next++);
   WriteFile(S().root + "/" + id, data);
   return scheme + "://" + id;
}

// Records the request; the error the test asked this verb to fail with.
inline ObjLibError Request(const std::string &verb, const std::string &arg = "")
{
   S().record.push_back(arg.empty() ? verb : verb + " " + arg);
   auto f = S().failures.find(verb);
   if (f == S().failures.end()) {
      return OBJLIB_SUCCESS;
   }
   if (f->second.skip > 0) {
      f->second.skip--;
      return OBJLIB_SUCCESS;
   }
   ObjLibError e = f->second.error;
   if (f->second.once) {
      S().failures.erase(f);
   }
   return e;
}

inline ObjLibError NoSuch()
{
   return ObjLib_MakeErrnoError(ENOENT);
}

inline const ObjLibBackend &XVolRecord();
inline const ObjLibBackend &KovasRecord();

struct Object {
   ObjLibObject head;
   std::string uri;
};

inline const std::string &UriOf(ObjLibObject *obj)
{
   return reinterpret_cast<Object *>(obj)->uri;
}

inline ObjLibError Create(ObjLibCreateParams *p)
{
   ObjLibError e = Request("create", p->path);
   if (e != OBJLIB_SUCCESS) {
      return e;
   }
   std::string scheme = SchemeOf(p->path);
   std::string uri = Make(scheme == "xvol" ? "xvol" : "kovas");
   free(p->path);
   p->path = strdup(uri.c_str());
   return OBJLIB_SUCCESS;
}

inline ObjLibError Open(const ObjLibObjParams *params, uint32_t areaSize, ObjLibObject **out)
{
   ObjLibError e = Request("open", params->path);
   if (e != OBJLIB_SUCCESS) {
      return e;
   }
   std::string f = FileOf(params->path);
   if (f.empty() || access(f.c_str(), F_OK) != 0) {
      return NoSuch();
   }
   size_t offset = (sizeof(Object) + alignof(max_align_t) - 1) / alignof(max_align_t) *
                   alignof(max_align_t);
   char *mem = static_cast<char *>(calloc(1, offset + areaSize));
   Object *o = new (mem) Object();
   o->uri = params->path;
   o->head.backend = SchemeOf(params->path) == "kovas" ? &KovasRecord() : &XVolRecord();
   o->head.entry = reinterpret_cast<ObjLibHandleEntry *>(mem + offset);
   *reinterpret_cast<void **>(mem + offset) = o;
   *out = &o->head;
   S().lastOpened = o;
   return OBJLIB_SUCCESS;
}

inline ObjLibError Close(ObjLibObject *obj)
{
   Request("close", UriOf(obj));
   Object *o = reinterpret_cast<Object *>(obj);
   if (S().lastOpened == o) {
      S().lastOpened = nullptr;
   }
   o->~Object();
   free(o);
   return OBJLIB_SUCCESS;
}

inline ObjLibError Unlink(const char *path, uint32_t flags, const char *)
{
   S().unlinkFlags[path] = flags;
   ObjLibError e = Request("unlink", path);
   if (e != OBJLIB_SUCCESS) {
      return e;
   }
   std::string f = FileOf(path);
   if (f.empty() || unlink(f.c_str()) != 0) {
      return ObjLib_MakeErrnoError(f.empty() ? EINVAL : errno);
   }
   S().keys.erase(path);
   return OBJLIB_SUCCESS;
}

// Reads and writes the object's file at once; nothing stays pending, so
// the caller completes the request itself.
inline ObjLibError Queue(ObjLibObject *obj, ObjLibIORequest *request)
{
   const std::string &uri = UriOf(obj);
   ObjLibError e = Request(request->write ? "write" : "read",
                           uri + " " + std::to_string(request->offset) + " " +
                              std::to_string(request->length));
   if (e != OBJLIB_SUCCESS) {
      return e;
   }
   FILE *f = fopen(FileOf(uri.c_str()).c_str(), "r+b");
   if (f == nullptr) {
      return ObjLib_MakeErrnoError(errno);
   }
   uint64_t at = request->offset;
   bool ok = true;
   for (uint32_t i = 0; ok && i < request->iovCount; i++) {
      size_t n = request->iov[i].iov_len;
      ok = fseek(f, (long)at, SEEK_SET) == 0;
      if (ok && request->write) {
         ok = fwrite(request->iov[i].iov_base, 1, n, f) == n;
      } else if (ok) {
         size_t got = fread(request->iov[i].iov_base, 1, n, f);
         // Past the object's end it reads as zeros.
         memset(static_cast<char *>(request->iov[i].iov_base) + got, 0, n - got);
      }
      at += n;
   }
   fclose(f);
   return ok ? OBJLIB_SUCCESS : ObjLib_MakeErrnoError(EIO);
}

inline ObjLibError Sync(ObjLibObject *obj)
{
   return Request("sync", UriOf(obj));
}

inline bool Exists(const char *path)
{
   std::string f = FileOf(path);
   return !f.empty() && access(f.c_str(), F_OK) == 0;
}

inline ObjLibError GetObjectIdByPath(const char *path, char **id)
{
   *id = strdup(path);
   return OBJLIB_SUCCESS;
}

// A derived object is known by its base's id, given with a non-zero
// answer; any other answers zero and leaves the id alone.
inline ObjLibError GetUniqueIdByType(const char *path, char **id)
{
   auto base = S().derivedFrom.find(path);
   if (base == S().derivedFrom.end()) {
      return OBJLIB_SUCCESS;
   }
   *id = strdup(base->second.c_str());
   return OBJLIB_CLASS_INVALID;
}

// Exact figures: the object's length and the bytes its file holds.
inline ObjLibError SizeOf(const std::string &uri, ObjLibSizeInfo *info)
{
   struct stat st;
   std::string f = FileOf(uri.c_str());
   if (f.empty() || stat(f.c_str(), &st) != 0) {
      return NoSuch();
   }
   info->logicalBytes = (uint64_t)st.st_size;
   info->allocatedBytes = (uint64_t)st.st_blocks * 512;
   return OBJLIB_SUCCESS;
}

inline ObjLibError GetAllocSize(ObjLibObject *obj, uint32_t, ObjLibSizeInfo *info)
{
   ObjLibError e = Request("getAllocSize", UriOf(obj));
   return e != OBJLIB_SUCCESS ? e : SizeOf(UriOf(obj), info);
}

inline ObjLibError GetAllocSizeByPath(const char *path, uint32_t, ObjLibSizeInfo *info)
{
   ObjLibError e = Request("getAllocSizeByPath", path);
   return e != OBJLIB_SUCCESS ? e : SizeOf(path, info);
}

inline ObjLibError GetExtParams(const char *path, const char *, ObjLibExtParams *params)
{
   ObjLibError e = Request("getExtParams", path);
   if (e != OBJLIB_SUCCESS) {
      return e;
   }
   if (!Exists(path)) {
      return NoSuch();
   }
   params->objType = SchemeOf(path) == "kovas" ? OBJLIB_TYPE_KOVAS : OBJLIB_TYPE_XVOL;
   if (params->backendKeys != nullptr) {
      for (const auto &kv : S().keys[path]) {
         DDB_Set(params->backendKeys, kv.first.c_str(), "%s", kv.second.c_str());
      }
   }
   if (params->objectId == nullptr) {
      params->objectId = strdup(path);
   }
   return OBJLIB_SUCCESS;
}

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

inline ObjLibError SetExtParams(const char *path, uint32_t, const ObjLibExtParams *params, void *,
                                void *, MsgList **)
{
   ObjLibError e = Request("setExtParams", path);
   if (e != OBJLIB_SUCCESS || params == nullptr || params->backendKeys == nullptr) {
      return e;
   }
   char **keys = DDB_ListKeys(params->backendKeys);
   for (size_t i = 0; keys != nullptr && keys[i] != nullptr; i++) {
      char *v = DDB_Get(params->backendKeys, keys[i]);
      S().keys[path][keys[i]] = v != nullptr ? v : "";
      free(v);
      free(keys[i]);
   }
   free(keys);
   return OBJLIB_SUCCESS;
}

// A snapshot made by a store whose snapshots derive keeps its base's id.
inline void Derive(const char *verb, const std::string &from, const std::string &uri)
{
   if (S().deriveSnapshots && strcmp(verb, "snapshot") == 0) {
      auto base = S().derivedFrom.find(from);
      S().derivedFrom[uri] = base != S().derivedFrom.end() ? base->second : from;
   }
}

// A new object holding the object's bytes as they are now; its URI in the
// request record.
inline ObjLibError CopyOf(const char *verb, ObjLibObject *obj, void *params)
{
   ObjLibError e = Request(verb, UriOf(obj));
   if (e != OBJLIB_SUCCESS) {
      return e;
   }
   ObjLibNativeSnapParams *p = static_cast<ObjLibNativeSnapParams *>(params);
   std::string uri = Make(SchemeOf(UriOf(obj).c_str()), ReadFile(FileOf(UriOf(obj).c_str())));
   S().record.back() += " -> " + uri;
   Derive(verb, UriOf(obj), uri);
   free(p->newId);
   p->newId = strdup(uri.c_str());
   p->forceLockFile = S().forceLockFile;
   return OBJLIB_SUCCESS;
}

inline ObjLibError PrepareSnapshot(ObjLibObject *obj, void *request, void *params)
{
   ObjLibError e = CopyOf("prepareSnapshot", obj, params);
   static_cast<ObjLibSnapshotRequest *>(request)->result = e;
   return e;
}

inline ObjLibError Snapshot(ObjLibObject *obj, void *params)
{
   return CopyOf("snapshot", obj, params);
}

// The object's bytes become the snapshot's.
inline ObjLibError RevertSnapshot(ObjLibObject *obj, ObjLibObject *snapshot, void *)
{
   ObjLibError e = Request("revertSnapshot", UriOf(obj) + " " + UriOf(snapshot));
   if (e != OBJLIB_SUCCESS) {
      return e;
   }
   return WriteFile(FileOf(UriOf(obj).c_str()), ReadFile(FileOf(UriOf(snapshot).c_str())))
             ? OBJLIB_SUCCESS
             : ObjLib_MakeErrnoError(EIO);
}

inline ObjLibError Clone(ObjLibObject *obj, void *request)
{
   return CopyOf("clone", obj, request);
}

inline ObjLibError Capable(const char *objectId, const ObjLibExtParams *, const char *capability,
                           bool *capable)
{
   ObjLibError e = Request("isCapabilitySupportedByObjID", capability);
   auto o = objectId != nullptr ? S().objectCapabilities.find(objectId)
                                : S().objectCapabilities.end();
   if (o != S().objectCapabilities.end() && o->second.count(capability) != 0) {
      *capable = o->second[capability];
      return e;
   }
   auto c = S().capabilities.find(capability);
   *capable = c != S().capabilities.end() && c->second;
   return e;
}

inline ObjLibError FinalizeCreate(const char *uri, const ObjLibExtParams *)
{
   return Request("finalizeCreate", uri);
}

inline ObjLibError SetObjectId(const ObjSetIdentityParams *identity)
{
   return Request("setObjectId", identity->sourceId);
}

inline ObjLibError NotifySnapshot(uint64_t)
{
   return Request("notifySnapshot");
}

inline ObjLibError SnapshotHint(uint32_t objectId, bool value, uint64_t)
{
   return Request("snapshotHint", std::to_string(objectId) + " " + (value ? "1" : "0"));
}


// The extents on the store's objects: flat extents whose table also fills
// the native slots, each a request of the store.  An open extent follows
// its object when the link renames it (after a snapshot the link goes on
// on the new object).
namespace extents {

inline std::string UriOf(const DiskExtent *e)
{
   auto o = S().extentObjects.find(e);
   return o != S().extentObjects.end() && o->second != nullptr ? o->second->uri : "";
}

inline DiskLibError FromObj(ObjLibError e)
{
   return DiskLib_MakeErrorFromObjLib(e);
}

// A new object copied from source, named in the record (with the extent
// name the caller gave, when it gave one).
inline DiskLibError CopyInto(const char *verb, const DiskExtent *source, ExtentCreateParam *param)
{
   std::string from = UriOf(source);
   ObjLibError e = Request(verb, from);
   if (e != OBJLIB_SUCCESS) {
      return FromObj(e);
   }
   std::string uri = Make(SchemeOf(from.c_str()), ReadFile(FileOf(from.c_str())));
   S().record.back() += " -> " + uri;
   Derive(verb, from, uri);
   if (param->fileName != nullptr) {
      const char *slash = strrchr(param->fileName, '/');
      S().record.back() += std::string(" as ") + (slash != nullptr ? slash + 1 : param->fileName);
   }
   free(param->createdName);
   param->createdName = strdup(uri.c_str());
   return DISKLIBERR_SUCCESS;
}

const ExtentInterface &Table();

inline DiskLibError Open(const ExtentOpenParams *params, const char *line, const char *descDir,
                         size_t nodeRoom, CryptoSector *cipher, DiskExtent **extent)
{
   S().lastOpened = nullptr;
   DiskLibError err = FlatExtentInterface.Open(params, line, descDir, nodeRoom, cipher, extent);
   if (DISKLIB_SUCCEEDED(err)) {
      (*extent)->iface = &Table();
      S().extentObjects[*extent] = S().lastOpened;
   }
   return err;
}

inline DiskLibError Close(DiskExtent *extent)
{
   S().extentObjects.erase(extent);
   return FlatExtentInterface.Close(extent);
}

inline DiskLibError SetFileName(DiskExtent *extent, const char *const *name)
{
   auto o = S().extentObjects.find(extent);
   if (o != S().extentObjects.end() && o->second != nullptr && name[0] != nullptr &&
       !FileOf(name[0]).empty()) {
      o->second->uri = name[0];
   }
   return FlatExtentInterface.SetFileName(extent, name);
}

inline DiskLibError NativeClone(DiskExtent *source, ExtentCreateParam *param,
                                DiskLibProgressRecord *)
{
   return CopyInto("clone", source, param);
}

// A prepared request becomes the snapshot as it is; otherwise a new one.
inline DiskLibError NativeSnapshot(DiskExtent *source, ExtentCreateParam *param,
                                   const char *prepareId, DiskLibProgressRecord *)
{
   if (prepareId == nullptr) {
      return CopyInto("snapshot", source, param);
   }
   ObjLibError e = Request("finalizeSnapshot", prepareId);
   if (e != OBJLIB_SUCCESS) {
      return FromObj(e);
   }
   if (!Exists(prepareId)) {
      return FromObj(NoSuch());
   }
   free(param->createdName);
   param->createdName = strdup(prepareId);
   return DISKLIBERR_SUCCESS;
}

inline DiskLibError PrepareNativeSnapshot(DiskExtent *source, ExtentCreateParam *param,
                                          uint32_t, ExtentNativeDone done, void *context,
                                          DiskLibProgressRecord *)
{
   DiskLibError err = CopyInto("prepareSnapshot", source, param);
   if (DISKLIB_SUCCEEDED(err) && S().asyncPrepare && done != nullptr) {
      S().pending.emplace_back(done, context);
      return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
   }
   return err;
}

inline DiskLibError Revert(DiskExtent *extent, DiskExtent *snapshot, DiskLibProgressRecord *)
{
   std::string to = UriOf(extent);
   std::string from = UriOf(snapshot);
   ObjLibError e = Request("revertSnapshot", to + " " + from);
   if (e != OBJLIB_SUCCESS) {
      return FromObj(e);
   }
   return WriteFile(FileOf(to.c_str()), ReadFile(FileOf(from.c_str())))
             ? (DiskLibError)DISKLIBERR_SUCCESS
             : FromObj(ObjLib_MakeErrnoError(EIO));
}

// The sectors where source differs from parent go to destination.
inline DiskLibError CopyDiffs(DiskExtent *destination, DiskExtent *parent, DiskExtent *source,
                              DiskLibProgressRecord *)
{
   std::string d = UriOf(destination);
   std::string p = UriOf(parent);
   std::string s = UriOf(source);
   ObjLibError e = Request("copyDiffs", d + " " + p + " " + s);
   if (e != OBJLIB_SUCCESS) {
      return FromObj(e);
   }
   std::string to = ReadFile(FileOf(d.c_str()));
   std::string base = ReadFile(FileOf(p.c_str()));
   std::string from = ReadFile(FileOf(s.c_str()));
   for (size_t at = 0; at < from.size(); at += 512) {
      std::string sector = from.substr(at, 512);
      if (base.compare(at, 512, sector) != 0) {
         if (to.size() < at + sector.size()) {
            to.resize(at + sector.size());
         }
         to.replace(at, sector.size(), sector);
      }
   }
   return WriteFile(FileOf(d.c_str()), to) ? (DiskLibError)DISKLIBERR_SUCCESS
                                           : FromObj(ObjLib_MakeErrnoError(EIO));
}

// Exact figures: the object's length, and the bytes its file holds.
inline DiskLibError GetSize(DiskExtent *extent, uint32_t, ExtentSizeInfo *size)
{
   std::string uri = UriOf(extent);
   ObjLibError e = Request("getSize", uri);
   ObjLibSizeInfo info = {};
   if (e == OBJLIB_SUCCESS) {
      e = SizeOf(uri, &info);
   }
   if (e != OBJLIB_SUCCESS) {
      return FromObj(e);
   }
   size->logicalBytes = info.logicalBytes;
   size->allocatedBytes = info.allocatedBytes;
   size->uniqueBytes = info.allocatedBytes;
   return DISKLIBERR_SUCCESS;
}

inline DiskLibError NeedsPrepare(const ExtentCreateParam *, bool *needed)
{
   *needed = S().needsPrepare;
   return DISKLIBERR_SUCCESS;
}

inline DiskLibError BlockSizes(DiskExtent *, uint32_t *minBytes, uint32_t *preferredBytes)
{
   *minBytes = 512;
   *preferredBytes = 4096;
   return DISKLIBERR_SUCCESS;
}

inline const ExtentInterface &Table()
{
   static const ExtentInterface table = [] {
      ExtentInterface t = FlatExtentInterface;
      t.Open = Open;
      t.Close = Close;
      t.SetFileName = SetFileName;
      t.GetSize = GetSize;
      t.NativeClone = NativeClone;
      t.NativeSnapshot = NativeSnapshot;
      t.PrepareNativeSnapshot = PrepareNativeSnapshot;
      t.Revert = Revert;
      t.CopyDiffs = CopyDiffs;
      t.NativeSnapshotNeedsPrepare = NeedsPrepare;
      t.GetBlockSizes = BlockSizes;
      return t;
   }();
   return table;
}

}  // namespace extents

// Completes the prepares the store held back, with result.
inline void CompletePending(DiskLibError result = DISKLIBERR_SUCCESS)
{
   std::vector<std::pair<ExtentNativeDone, void *>> all;
   all.swap(S().pending);
   for (auto &p : all) {
      p.first(p.second, result);
   }
}

// The storage policy of an object, by URI; an object without one has none
// to tell (the store does not support the question for it).
inline std::map<std::string, std::string> &Policies()
{
   static std::map<std::string, std::string> p;
   return p;
}

inline ObjLibError GetPolicy(const char *id, char **policy)
{
   ObjLibError e = Request("getPolicy", id != nullptr ? id : "");
   auto p = id != nullptr ? Policies().find(id) : Policies().end();
   if (e != OBJLIB_SUCCESS || p == Policies().end()) {
      return e != OBJLIB_SUCCESS ? e : OBJLIB_CLASS_UNSUPPORTED;
   }
   *policy = strdup(p->second.c_str());
   return OBJLIB_SUCCESS;
}

inline constexpr ObjLibBackendOps MakeOps()
{
   return ObjLibBackendOps{
      .create = Create,
      .open = Open,
      .close = Close,
      .getObjectIdByPath = GetObjectIdByPath,
      .unlink = Unlink,
      .queue = Queue,
      .getAllocSize = GetAllocSize,
      .getAllocSizeByPath = GetAllocSizeByPath,
      .sync = Sync,
      .exists = Exists,
      .getExtParams = GetExtParams,
      .copyExtParams = CopyExtParams,
      .setExtParams = SetExtParams,
      .prepareSnapshot = PrepareSnapshot,
      .snapshot = Snapshot,
      .revertSnapshot = RevertSnapshot,
      .clone = Clone,
      .finalizeCreate = FinalizeCreate,
      .snapshotHint = SnapshotHint,
      .setObjectId = SetObjectId,
      .getPolicy = GetPolicy,
      .isCapabilitySupportedByObjID = Capable,
      .notifySnapshot = NotifySnapshot,
      .getUniqueIdByType = GetUniqueIdByType,
   };
}

inline const ObjLibBackendOps kOps = MakeOps();
inline const char *const kCapabilities[] = {"uniqueIdFromPath", "snapshotPrepare", nullptr};
inline const char *const kClasses[] = {"vdisk", "vmswap", "generic", "tqem", "sidecar",
                                       "hbrpersist", nullptr};
inline const ObjLibBackend kXVol = {"xvol", &kOps, kCapabilities, kClasses};
inline const ObjLibBackend kKovas = {"kovas", &kOps, kCapabilities, kClasses};

inline const ObjLibBackend &XVolRecord()
{
   return kXVol;
}

inline const ObjLibBackend &KovasRecord()
{
   return kKovas;
}

// The same two for a store that keeps a namespace file with each disk: its
// back ends say so ("namespaceFileNeeded").
inline const char *const kNamespaceCapabilities[] = {"uniqueIdFromPath", "snapshotPrepare",
                                                     "namespaceFileNeeded", nullptr};
inline const ObjLibBackend kXVolNamespace = {"xvol", &kOps, kNamespaceCapabilities, kClasses};
inline const ObjLibBackend kKovasNamespace = {"kovas", &kOps, kNamespaceCapabilities, kClasses};

// Registers both, with the extent table that serves their objects; the
// object library must be running.  namespaceFile: as such a store.
inline bool Register(bool namespaceFile = false)
{
   if (!ObjLib_RegisterDynamicBE(namespaceFile ? &kXVolNamespace : &kXVol, nullptr) ||
       !ObjLib_RegisterDynamicBE(namespaceFile ? &kKovasNamespace : &kKovas, nullptr)) {
      return false;
   }
   for (const char *name : {"xvol", "kovas"}) {
      Extent_RegisterObjectTable((uint32_t)ObjLib_GetBackendIndex(name), &extents::Table());
   }
   return true;
}

// The record from the first request that starts with verb on; "" joins.
inline std::string Since(size_t from)
{
   std::string all;
   for (size_t i = from; i < S().record.size(); i++) {
      all += (all.empty() ? "" : "; ") + S().record[i];
   }
   return all;
}

}  // namespace objstore

#endif
