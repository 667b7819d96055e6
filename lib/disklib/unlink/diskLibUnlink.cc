/*
 * Deleting a disk by path (diskLibUnlink.h says what a delete never
 * removes), in steps: check the request, open the disk for its information,
 * read the keys that name its objects in a store and whether it may go,
 * lock its descriptor, stop its tracking and load its filters, list its
 * files, close it; then remove the digest, the extents (each after the
 * abandoned disk a consolidation left), the sidecars, the partition
 * descriptor, the descriptor and the store's objects; finish by unlocking
 * and logging the result.  A step that fails ends the delete there.
 */
#include "disklib/unlink/diskLibUnlink.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disklib/chains/chain.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"
#include "disklib/handle/diskLibObject.h"
#include "disklib/sidecars/diskLibSidecar.h"
#include "file/fileLock.h"
#include "objlib/objlib.h"

namespace {

const char kNoUuid[] = "00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00";

std::string DirOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Joined(const std::string &dir, const std::string &name)
{
   return !name.empty() && name[0] == '/' ? name : dir + "/" + name;
}

/* The directory holding path, with its symbolic links resolved; empty when
 * it cannot be resolved. */
std::string RealDir(const std::string &path)
{
   char *real = realpath(DirOf(path).c_str(), nullptr);
   std::string out = real != nullptr ? real : "";
   free(real);
   return out;
}

/* Whether a file the disk names lies in the disk's own directory; one
 * elsewhere is no file of the disk's and is left. */
bool InDir(const std::string &file, const std::string &diskDir, const char *what)
{
   if (!diskDir.empty() && RealDir(file) == diskDir) {
      return true;
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: The %s '%s' is not in the disk's directory; it is left.\n",
                  "DiskLibUnlinkInt", what, file.c_str());
   return false;
}

std::string Key(DiskHandle h, const char *key)
{
   char *value = nullptr;
   DiskLib_DBGet(h, key, &value);
   std::string out = value != nullptr ? value : "";
   free(value);
   return out;
}

/*
 * Removes one file the disk owns.  Only a regular file is removed: a name
 * that is a symbolic link, a device node or a FIFO stays as it is, so a
 * descriptor can never aim the delete at something it does not own.
 */
DiskLibError RemoveOwnedFile(const std::string &path, const char *what)
{
   struct stat st;
   if (lstat(path.c_str(), &st) != 0) {
      return errno == ENOENT ? (DiskLibError)DISKLIBERR_FILENOTFOUND
                             : DiskLib_MakeErrorFromErrno(errno);
   }
   if (!S_ISREG(st.st_mode)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: '%s' is not a regular file; the %s is left.\n",
                     "DiskLibUnlinkInt", path.c_str(), what);
      return DISKLIBERR_SUCCESS;
   }
   if (unlink(path.c_str()) != 0) {
      return errno == ENOENT ? (DiskLibError)DISKLIBERR_FILENOTFOUND
                             : DiskLib_MakeErrorFromErrno(errno);
   }
   return DISKLIBERR_SUCCESS;
}

/* An object-store id: something the object library routes to a back end
 * other than plain files.  Names of plain files are never such ids. */
bool IsObjectStoreId(const std::string &id)
{
   uint32_t type = 0;
   return !id.empty() && ObjLib_GetObjType(id.c_str(), &type) == OBJLIB_SUCCESS &&
          type != OBJLIB_TYPE_FILE;
}

struct Extent {
   std::string path;
   std::string object;   // an object-store id instead of a file
   bool zero;
};

struct Plan {
   std::vector<Extent> extents;
   DiskLibCreateType createType = DISKLIB_CREATETYPE_NONE;
   std::string abandonedFile;          // a disk of its own, deleted as one
   std::string abandonedParentUri;     // what replaces the parent's object
   std::string parentUri;              // the native parent's object, when resolved
   std::string objectParentUri;
   std::string nativeCopyPrepareID;
   std::string digestFile;
   std::vector<std::string> sidecars;
   bool fcdUuidSet = false;
   bool backingDeletable = true;
};

void CollectSidecar(void *data, const char *, const char *path, uint32_t, uint32_t)
{
   if (path != nullptr && path[0] != '\0') {
      static_cast<std::vector<std::string> *>(data)->push_back(path);
   }
}

DiskLibError Finish(const std::string &path, FileLockToken *lock, DiskLibError result)
{
   if (lock != nullptr) {
      int err = 0;
      FileLock_Unlock(lock, &err, nullptr);
   }
   if (DISKLIB_SUCCEEDED(result)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_INFO,
                     "%s: Disk delete successfully completed { result:%d, Msg: '%s', "
                     "fileName:'%s'} ",
                     "DiskLibUnlinkInt", (int)result, DiskLib_Err2String(result), path.c_str());
   } else {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                     "%s: Disk delete failed to complete { result:%d, errMsg:'%s', "
                     "fileName:'%s'} ",
                     "DiskLibUnlinkInt", (int)result, DiskLib_Err2String(result), path.c_str());
   }
   return result;
}

/* The name of the top link's first extent when it is not a ZERO extent: an
 * object-store id or a path beside the descriptor. */
std::string FirstObject(DiskHandle h, const std::string &dir)
{
   const Descriptor *d = h->chain->links->link->descriptor;
   if (d == nullptr || d->numExtents < 1 || d->extents[0].kind == DESC_EXTENT_ZERO ||
       d->extents[0].text == nullptr) {
      return "";
   }
   char *name = nullptr;
   std::string out;
   if (DISKLIB_SUCCEEDED(DescriptorExtractExtentName(d->extents[0].text, &name)) &&
       name != nullptr) {
      out = IsObjectStoreId(name) ? std::string(name) : Joined(dir, name);
   }
   free(name);
   return out;
}

/*
 * A store whose running point keeps a constant id leaves an abandoned disk
 * and an abandoned native parent behind a consolidation: the keys that name
 * them are read only when the disk's object says it is of such a store.
 */
DiskLibError ReadAbandoned(DiskHandle h, const std::string &path, KeySafeUserRing *keyRing,
                           Plan *plan)
{
   static const char fn[] = "DiskLibUnlinkInt";
   const Descriptor *d = h->chain->links->link->descriptor;
   std::string dir = DirOf(d != nullptr && d->fileName != nullptr ? d->fileName : path);
   std::string object = FirstObject(h, dir);
   if (object.empty() && (d == nullptr || d->numExtents < 1 ||
                          d->extents[0].kind == DESC_EXTENT_ZERO)) {
      return DISKLIBERR_SUCCESS;
   }
   bool constant = false;
   if (!object.empty()) {
      ObjLibError oerr =
         ObjLib_IsCapabilitySupportedByObjID(object.c_str(), nullptr, "nativeRpUriConst", &constant);
      if (oerr != OBJLIB_SUCCESS) {
         DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
         DISKLIB_LIBLOG(DISKLIB_LOG_WARNING,
                        "%s: Failed to obtain native running point constant URI capability for "
                        "disk '%s': %s\n",
                        fn, path.c_str(), DiskLib_Err2String(err));
         return err;
      }
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG2, "%s: Native Capability for object %s is: %d.\n", fn,
                  object.empty() ? "NULL" : object.c_str(), constant ? 1 : 0);
   if (!constant) {
      return DISKLIBERR_SUCCESS;
   }
   char *value = nullptr;
   DiskLibError err = DiskLib_DBGet(h, "abandonedNativeParentUri", &value);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                     "%s : Failed to get abandoned native parent URI for %s : %s\n", fn,
                     path.c_str(), DiskLib_Err2String(err));
      return err;
   }
   plan->abandonedParentUri = value != nullptr ? value : "";
   free(value);
   std::string hint = Key(h, "nativeParentHint");
   if (!plan->abandonedParentUri.empty() && !hint.empty()) {
      char *uri = nullptr;
      err = DiskLibGetParentObjectUri(path.c_str(), hint.c_str(), keyRing, &uri);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s : Failed to get parent's URI for %s : %s\n", fn,
                        path.c_str(), DiskLib_Err2String(err));
         return err;
      }
      plan->parentUri = uri != nullptr ? uri : "";
      free(uri);
   }
   value = nullptr;
   err = DiskLib_DBGet(h, "consolidateAbandonedFile", &value);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                     "%s : Failed to get DDB entry for abandoned file '%s' : %s\n", fn,
                     path.c_str(), DiskLib_Err2String(err));
      return err;
   }
   plan->abandonedFile = value != nullptr ? value : "";
   free(value);
   return DISKLIBERR_SUCCESS;
}

/* The flags the store's deletes of the disk's objects take. */
uint32_t ObjectUnlinkFlags(const Plan &plan, uint32_t unlinkFlags)
{
   /* 0x4 would add 0x800 only under a feature switch this system keeps off. */
   uint32_t flags = 0x100u | (unlinkFlags & 0x1u);
   if (plan.fcdUuidSet) {
      flags |= 0x400u;
   }
   if (!plan.backingDeletable) {
      flags |= 0x800u;
   }
   return flags;
}

/* One delete's state, handed from step to step. */
struct Unlink {
   explicit Unlink(const DiskLibUnlinkParams *p) : params(p), path(p->path) {}
   const DiskLibUnlinkParams *params;
   std::string path;
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   FileLockToken *lock = nullptr;
   Plan plan;
   std::string dir;       // the descriptor's folder, for the names it holds
   std::string diskDir;   // the same with its links resolved
};

DiskLibError CheckRequest(const DiskLibUnlinkParams *params)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (params == nullptr || params->path == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if ((params->unlinkFlags & 0x4u) && params->reserved != 0) {
      return DISKLIBERR_INVAL;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError OpenForInfo(Unlink *u)
{
   static const char fn[] = "DiskLibUnlinkInt";
   uint32_t objType = 0;
   ObjLibError oerr = ObjLib_GetObjType(u->path.c_str(), &objType);
   if (oerr != OBJLIB_SUCCESS) {
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   DiskLibOpenParams open = {};
   open.path = u->path.c_str();
   open.openFlags = DISKLIB_OPEN_INFOONLY | DISKLIB_OPEN_NOPARTITIONS;
   if (objType != 2 && objType != 3) {
      open.openFlags |= DISKLIB_OPEN_FILLERS;
   }
   open.keyRing = u->params->keyRing;
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "%s: unlinking file: %s, objType is: %d.\n", fn,
                  u->path.c_str(), (int)objType);
   DiskLibError err = DiskLib_OpenWithParams(&open, &u->h, &u->info);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Unlink() : Failed to open '%s' : %s\n",
                     u->path.c_str(), DiskLib_Err2String(err));
   }
   return err;
}

/* What names the disk's objects in a store, and whether it may go. */
DiskLibError ReadKeys(Unlink *u)
{
   DiskLibError err = ReadAbandoned(u->h, u->path, u->params->keyRing, &u->plan);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   u->plan.objectParentUri = Key(u->h, "objectParentUri");
   u->plan.nativeCopyPrepareID = Key(u->h, "nativeCopyPrepareID");
   bool deletable = true;
   err = DiskLib_IsDeletable(u->h, &deletable);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Unlink() : Failed to DBGet deletable flag : %s\n",
                     DiskLib_Err2String(err));
   } else if (!deletable) {
      err = DISKLIBERR_MARKEDASNODELETE;
   } else if (u->info->numLinks > 1) {
      err = DISKLIBERR_INVAL;
   }
   return err;
}

/* A full store (ENOSPC) lets the delete go on without the lock. */
DiskLibError LockDescriptor(Unlink *u)
{
   int lockErr = 0;
   u->lock = FileLock_Lock(u->path.c_str(), false, 3500, &lockErr, nullptr);
   if (u->lock == nullptr && lockErr != ENOSPC) {
      return DiskLib_MakeErrorFromFileIO(FILEIO_LOCK);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError StopTrackingLoadFilters(Unlink *u)
{
   static const char fn[] = "DiskLibUnlinkInt";
   /* Only a disk nobody else holds loses its tracking file: a delete
    * refused for the lock leaves the tracking of the disk in use whole. */
   DiskLibBlockTrackShutdown(u->h, DISKLIB_BLOCKTRACK_SHUTDOWN_STOP);
   if (u->params->unlinkFlags & 0x2u) {
      u->info->unlinkMark = true;
   }
   DiskLibError err = DiskLibSidecarReInit(u->h, false);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                     "%s: Failed to initialize filters and their sidecars, failingdelete "
                     "operation for '%s': %s.\n",
                     fn, u->path.c_str(), DiskLib_Err2String(err));
   }
   return err;
}

/* The files and flags the removal needs, read while the disk is open. */
void ListFiles(Unlink *u)
{
   DiskHandle h = u->h;
   Plan &plan = u->plan;
   DiskLib_SidecarEnum(h, CollectSidecar, &plan.sidecars);
   std::string fcd = Key(h, "fcd.uuid");
   plan.fcdUuidSet = !fcd.empty() && fcd != kNoUuid;
   DiskLibIsDeletable(h, "backingDeletable", true, &plan.backingDeletable);
   plan.createType = u->info->createType;
   const Descriptor *d = h->chain->links->link->descriptor;
   u->dir = DirOf(d != nullptr && d->fileName != nullptr ? d->fileName : u->path);
   std::string digestName = Key(h, "digestFilename");
   if (!digestName.empty()) {
      plan.digestFile = Joined(u->dir, digestName);
   }
   for (int32_t i = 0; d != nullptr && i < d->numExtents; i++) {
      Extent e;
      e.zero = d->extents[i].kind == DESC_EXTENT_ZERO;
      char *name = nullptr;
      if (!e.zero && d->extents[i].text != nullptr &&
          DISKLIB_SUCCEEDED(DescriptorExtractExtentName(d->extents[i].text, &name)) &&
          name != nullptr) {
         if (IsObjectStoreId(name)) {
            e.object = name;
         } else {
            e.path = Joined(u->dir, name);
         }
      }
      free(name);
      plan.extents.push_back(e);
   }
}

/* A failed close is reported only where the delete goes on after it. */
void CloseDisk(Unlink *u, bool reportFailure)
{
   static const char fn[] = "DiskLibUnlinkInt";
   DiskLib_FreeInfo(u->info);
   u->info = nullptr;
   DiskLibError closeErr = DiskLib_Close(u->h);
   u->h = nullptr;
   if (reportFailure && DISKLIB_FAILED(closeErr)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: failed to close '%s': %s (%d)\n", fn,
                     u->path.c_str(), DiskLib_Err2String(closeErr), (int)closeErr);
   }
}

/* The digest goes before any file of the disk: a delete that stops on
 * it leaves the disk whole with its digest, never a digest without its
 * disk nor a disk naming a digest half gone.  The digest was closed with
 * the disk, so nothing holds its lock. */
DiskLibError RemoveDigest(Unlink *u)
{
   static const char fn[] = "DiskLibUnlinkInt";
   std::string &digestFile = u->plan.digestFile;
   struct stat digestStat;
   if (!digestFile.empty() && lstat(digestFile.c_str(), &digestStat) == 0 &&
       !InDir(digestFile, u->diskDir, "digest disk")) {
      digestFile.clear();
   }
   if (!digestFile.empty() && lstat(digestFile.c_str(), &digestStat) == 0) {
      DiskLibUnlinkParams inner = *u->params;
      inner.path = digestFile.c_str();
      DiskLibError err = DiskLibUnlinkInt(&inner);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: failed to unlink digest disk '%s'.\n", fn,
                        digestFile.c_str());
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* The abandoned disk a consolidation left: a disk of its own, deleted as
 * one, with this delete's flags; its failure is only logged. */
void RemoveAbandonedDisk(Unlink *u)
{
   static const char fn[] = "DiskLibUnlinkInt";
   std::string abandoned = Joined(u->dir, u->plan.abandonedFile);
   if (u->diskDir.empty() || RealDir(abandoned) != u->diskDir) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING,
                     "%s: The abandoned file '%s' is not in the disk's directory; "
                     "it is left.\n",
                     fn, abandoned.c_str());
   } else if (ObjLib_Exists(abandoned.c_str())) {
      DiskLibUnlinkParams inner = *u->params;
      inner.path = abandoned.c_str();
      DiskLibError aerr = DiskLibUnlinkInt(&inner);
      if (DISKLIB_FAILED(aerr)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                        "%s: Failed to unlink abandoned disk %s: %s (%d).\n", fn,
                        abandoned.c_str(), DiskLib_Err2String(aerr), (int)aerr);
      }
   } else {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING,
                     "%s: The abandoned file '%s' has already been deleted.\n", fn,
                     abandoned.c_str());
   }
}

/* An extent that is an object of a store is the disk's own, whatever the
 * disk's type: the store deletes it, except the native parent's object,
 * which lives on as the child's data and in whose place the abandoned
 * parent goes. */
DiskLibError RemoveExtentObject(Unlink *u, const Extent &e)
{
   const Plan &plan = u->plan;
   std::string id = e.object;
   if (!plan.parentUri.empty() && plan.parentUri == id) {
      id = plan.abandonedParentUri;
      if (id.empty() || !IsObjectStoreId(id)) {
         return DISKLIBERR_SUCCESS;
      }
   }
   ObjLibError uerr =
      ObjLib_Unlink(id.c_str(), ObjectUnlinkFlags(plan, u->params->unlinkFlags), nullptr);
   DiskLibError err = uerr == OBJLIB_SUCCESS || !ObjLib_Exists(id.c_str())
                         ? (DiskLibError)DISKLIBERR_SUCCESS
                         : DiskLib_MakeErrorFromObjLib(uerr);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Cannot remove extent '%s': %s\n", id.c_str(),
                     DiskLib_Err2String(err));
   }
   return err;
}

DiskLibError RemoveExtentFile(Unlink *u, const Extent &e)
{
   static const char fn[] = "DiskLibUnlinkInt";
   /* A name leading out of the disk's folder (absolute, "..", or a
    * link) names a file the disk does not own, whatever opened it. */
   if (DescriptorIsOutsideFolder(u->path.c_str(), e.path.c_str())) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING,
                     "%s: The extent '%s' lies outside the disk's folder; it is left.\n", fn,
                     e.path.c_str());
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = RemoveOwnedFile(e.path, "extent");
   if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_FILENOTFOUND) {
      err = DISKLIBERR_SUCCESS;
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Cannot remove extent '%s': %s\n", e.path.c_str(),
                     DiskLib_Err2String(err));
   }
   return err;
}

/* Every extent in order, each after the abandoned disk. */
DiskLibError RemoveExtents(Unlink *u)
{
   bool owns = DiskLib_CreateTypeOwnsExtentFiles(u->plan.createType);
   for (const Extent &e : u->plan.extents) {
      if (e.zero) {
         continue;
      }
      if (owns && !u->plan.abandonedFile.empty()) {
         RemoveAbandonedDisk(u);
      }
      DiskLibError err = DISKLIBERR_SUCCESS;
      if (!e.object.empty()) {
         err = RemoveExtentObject(u, e);
      } else if (owns && !e.path.empty()) {
         err = RemoveExtentFile(u, e);
      }
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError RemoveSidecars(Unlink *u)
{
   for (const std::string &sidecar : u->plan.sidecars) {
      if (!InDir(sidecar, u->diskDir, "sidecar")) {
         continue;
      }
      DiskLibError err = RemoveOwnedFile(sidecar, "sidecar");
      if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_FILENOTFOUND) {
         err = DISKLIBERR_SUCCESS;
      }
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Cannot remove sidecar '%s': %s\n", sidecar.c_str(),
                        DiskLib_Err2String(err));
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError RemovePartitionDescriptor(Unlink *u)
{
   if (u->plan.createType != DISKLIB_CREATETYPE_PARTITIONED_DEVICE) {
      return DISKLIBERR_SUCCESS;
   }
   char *pt = DiskLibSuffixExtentName(u->path.c_str(), "pt");
   DiskLibError err = RemoveOwnedFile(pt, "partition descriptor");
   if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_FILENOTFOUND) {
      err = DISKLIBERR_SUCCESS;
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Cannot remove partition descriptor `%s': %s\n", pt,
                     DiskLib_Err2String(err));
   }
   free(pt);
   return err;
}

DiskLibError RemoveDescriptor(Unlink *u)
{
   static const char fn[] = "DiskLibUnlinkInt";
   DiskLibError err = RemoveOwnedFile(u->path, "descriptor");
   if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_FILENOTFOUND) {
      err = DISKLIBERR_SUCCESS;
   }
   if (DISKLIB_FAILED(err)) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                "DISKLIB-LIB   :%s: Cannot remove disk descriptor `%s': %s\n",
                "DiskLibUnlinkDescriptor", u->path.c_str(), DiskLib_Err2String(err));
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: DiskLibUnlinkDescriptor for '%s' failed: %s.\n", fn,
                     u->path.c_str(), DiskLib_Err2String(err));
   }
   return err;
}

/*
 * The parent object and the temporary snapshot are objects of a store; a
 * key naming anything else (a plain file) names nothing the disk owns.
 * Each is tried: the delete's result is the last failure, if any.
 */
DiskLibError RemoveStoreObjects(Unlink *u)
{
   static const char fn[] = "DiskLibUnlinkInt";
   DiskLibError err = DISKLIBERR_SUCCESS;
   const std::string *objects[] = {&u->plan.objectParentUri, &u->plan.nativeCopyPrepareID};
   for (const std::string *id : objects) {
      if (id->empty()) {
         continue;
      }
      if (!IsObjectStoreId(*id)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: '%s' is no object-store id; it is left.\n", fn,
                        id->c_str());
         continue;
      }
      bool parent = id == &u->plan.objectParentUri;
      if (parent) {
         /* After a native snapshot the parent object is usually the live
          * data of the child; only a store that says so wants it deleted. */
         bool needed = false;
         ObjLibError cerr = ObjLib_IsCapabilitySupportedByObjID(
            id->c_str(), nullptr, "needParentObjectUnlink", &needed);
         if (cerr != OBJLIB_SUCCESS) {
            err = DiskLib_MakeErrorFromObjLib(cerr);
            DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                           "%s: Failed to determine OBJ_CAP_NEED_PARENT_OBJECT_UNLINK capability "
                           "for objectParentUri '%s' : %s\n",
                           fn, id->c_str(), DiskLib_Err2String(err));
            continue;
         }
         if (!needed) {
            continue;
         }
      }
      ObjLibError uerr = ObjLib_Unlink(id->c_str(), 0x104u, nullptr);
      if (uerr == OBJLIB_SUCCESS) {
         continue;
      }
      DiskLibError uerrDl = DiskLib_MakeErrorFromObjLib(uerr);
      if (parent && DISKLIB_ERROR_CODE(uerrDl) == DISKLIBERR_FILENOTFOUND) {
         continue;
      }
      err = uerrDl;
      if (parent) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to delete objectParentUri '%s' : %s\n", fn,
                        id->c_str(), DiskLib_Err2String(err));
      } else {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to delete temporary snapshot '%s' : %s\n",
                        fn, id->c_str(), DiskLib_Err2String(err));
      }
   }
   return err;
}

}  // namespace

extern "C" {

DiskLibError DiskLibUnlinkInt(const DiskLibUnlinkParams *params)
{
   DiskLibError err = CheckRequest(params);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   Unlink u(params);
   err = OpenForInfo(&u);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = ReadKeys(&u);
   if (DISKLIB_SUCCEEDED(err)) {
      err = LockDescriptor(&u);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = StopTrackingLoadFilters(&u);
   }
   if (DISKLIB_FAILED(err)) {
      CloseDisk(&u, false);
      return Finish(u.path, u.lock, err);
   }
   ListFiles(&u);
   CloseDisk(&u, true);
   u.diskDir = RealDir(u.path);

   err = RemoveDigest(&u);
   if (DISKLIB_SUCCEEDED(err)) {
      err = RemoveExtents(&u);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = RemoveSidecars(&u);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = RemovePartitionDescriptor(&u);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = RemoveDescriptor(&u);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = RemoveStoreObjects(&u);
   }
   return Finish(u.path, u.lock, err);
}

bool DiskLibIsObjectStoreId(const char *name)
{
   return name != nullptr && IsObjectStoreId(name);
}

DiskLibError DiskLib_UnlinkWithParams(const DiskLibUnlinkParams *params)
{
   return DiskLibUnlinkInt(params);
}

DiskLibError DiskLib_UnlinkWithFlags(const char *path, struct KeySafeUserRing *keyRing,
                                     uint32_t unlinkFlags)
{
   DiskLibUnlinkParams p = {path, keyRing, unlinkFlags, 0};
   return DiskLibUnlinkInt(&p);
}

DiskLibError DiskLib_Unlink(const char *path, struct KeySafeUserRing *keyRing)
{
   return DiskLib_UnlinkWithFlags(path, keyRing, 0);
}

}  // extern "C"
