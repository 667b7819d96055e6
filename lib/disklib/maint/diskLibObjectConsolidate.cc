// The last step of consolidating a native snapshot into its parent on an
// object store: the parent record takes over the child's object, its content
// id and the object parent the child kept, and the child records the object
// it abandoned.  Nothing is written unless both disks (and their digest
// disks alike) are native-snapshot capable objects.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "disklib/handle/diskLibDigestHooks.h"
#include "disklib/diskLibInt.h"
#include "disklib/handle/diskLibObject.h"
#include "core/safeAlloc.h"
#include "objlib/objlib.h"

// Merges a child disk's identity into its parent by rewriting descriptor entries, with no data
// copied. DiskLib_ConsolidateXVolDisks opens the parent, then the child, gathers ids and digest
// information into Disk records, and finishes its checks before the first write. UpdateChild then
// writes the child side and also changes the parent's DiskLibInfo in memory; UpdateParent later
// stores that same record, so the two must run in this order. The child is closed between them, so
// whatever the parent needs from it is copied out beforehand. A digest pair, when present, goes
// through the same two steps after its data disk.
#define OBJLOG(level, fn, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_MISC   : %s: " fmt "\n", fn, ##__VA_ARGS__)

namespace {

const char kCapability[] = "nativeRpUriConst";

// Lets a C string that may be NULL go into a std::string, whose constructor must not be given
// NULL.
std::string Text(const char *s)
{
   return s != nullptr ? s : "";
}

/* A DDB value, empty when absent or unreadable. */
std::string DBValue(DiskHandle h, const char *key)
{
   // Starts as NULL so that the free below is harmless when the lookup sets nothing. The text is
   // copied into the result before it is freed.
   char *v = nullptr;
   DiskLibError err = DiskLib_DBGet(h, key, &v);
   std::string out = DISKLIB_SUCCEEDED(err) && v != nullptr ? v : "";
   free(v);
   return out;
}

/* Whether the disk's object parameters carry constant running-point URIs. */
DiskLibError IsCapable(DiskHandle h, const DiskLibInfo *info, bool *capable)
{
   *capable = false;
   // The query gets either the object id or the parameters, not both. The id is fetched only when
   // the disk information has no parameters; otherwise it stays NULL and the free does nothing.
   char *id = nullptr;
   if (info->objParams == nullptr) {
      DiskLibError err = DiskLib_GetObjectId(h, &id);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   ObjLibError oerr = ObjLib_IsCapabilitySupportedByObjID(
      info->objParams == nullptr ? id : nullptr, info->objParams, kCapability, capable);
   free(id);
   // Turned into success with *capable false, so the caller reports the disk as not capable
   // (INVALIDDISK) instead of passing on a store error. Other failures are converted and returned.
   if (OBJLIB_ERROR_CLASS(oerr) == OBJLIB_CLASS_UNSUPPORTED) {
      *capable = false;   /* a store without the query has no such capability */
      return DISKLIBERR_SUCCESS;
   }
   return oerr == OBJLIB_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS
                                 : DiskLib_MakeErrorFromObjLib(oerr);
}

// One opened disk, or the digest of one. The destructor frees the information but does not close
// the handle: data disks are closed explicitly and digest handles go with their data disk. Pass it
// by reference, since a copy would free info twice.
struct Disk {
   DiskHandle handle = nullptr;
   DiskLibInfo *info = nullptr;
   std::string objectId;
   // The disk's abandonedNativeParentUri entry as read before any update; UpdateChild gets the
   // parent's value so that it can be carried on to the child.
   std::string abandoned;
   ~Disk() { DiskLib_FreeInfo(info); }
};

/* A digest disk belongs to its data disk's handle: only its information is ours. */
DiskLibError DigestOf(DiskHandle disk, const char *path, Disk *digest)
{
   DiskHandle dh = nullptr;
   DiskLibInfo *info = nullptr;
   char *id = nullptr;
   DiskLibError err = DiskLibGetDigestHandleInfoAndObjId(disk, path, &dh, &info, &id);
   // A disk without a digest answers success with a NULL handle, and *digest then stays empty.
   // Callers therefore test digest->handle, not the result, to learn whether there is one.
   if (DISKLIB_SUCCEEDED(err) && dh != nullptr) {
      digest->handle = dh;
      digest->info = info;
      digest->objectId = Text(id);
      digest->abandoned = DBValue(dh, "abandonedNativeParentUri");
   } else {
      // Reached on failure as well as for a missing digest. The information may already be filled
      // when only the object id lookup failed, so it has to be freed here.
      DiskLib_FreeInfo(info);
   }
   free(id);
   return err;
}

/* Steps on the child (or the child digest): abandoned object and content ids. */
DiskLibError UpdateChild(Disk &child, Disk &parent, const char *parentPath, const char *abandoned,
                         KeySafeUserRing *keyRing, const char *fn, const char *abandonedText,
                         const char *cidText, const char *childPath)
{
   // Equal ids mean that both disks already name the same object, so none is being abandoned and
   // the entry is left alone.
   if (child.objectId != parent.objectId) {
      DiskLibError err = DiskLibSetAbandonedObject(
         child.handle, parentPath, abandoned, Text(parent.info->nativeParentHint).c_str(),
         parent.objectId.c_str(), keyRing);
      if (DISKLIB_FAILED(err)) {
         OBJLOG(DISKLIB_LOG_ERROR, fn, "%s '%s': %s", abandonedText, childPath,
                DiskLib_Err2String(err));
         return err;
      }
   }
   // Changes the parent's record in memory only; UpdateParent writes it. With a child content id
   // of 0x1234, the parent takes 0x1234 and the child records 0x1234 as its native parent's id, so
   // the two still match after the merge.
   parent.info->contentId = child.info->contentId;
   child.info->nativeParentContentId = child.info->contentId;
   DiskLibError err = DiskLib_SetInfo(child.handle, child.info);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "%s '%s': %s", cidText, childPath, DiskLib_Err2String(err));
   }
   // A failure here makes the caller skip UpdateParent, so the parent's descriptor keeps its old
   // object and content id.
   return err;
}

/* Steps on the parent (or the parent digest): the child's object and ids. */
DiskLibError UpdateParent(Disk &parent, const std::string &objectId, const char *objectParent,
                          const std::string &longCid, const char *fn, const char *what,
                          const char *parentPath)
{
   // The object id comes first: if it cannot be set, the parent's content ids are not touched.
   DiskLibError err = DiskLib_SetObjectId(parent.handle, objectId.c_str(), false);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to update XVol/KOVAS URI on %s'%s': %s", what,
             parentPath, DiskLib_Err2String(err));
      return err;
   }
   // NULL means that no object parent was found, so the entry is removed; an old value would
   // otherwise describe the object the parent has just given up.
   if (objectParent != nullptr) {
      DiskLib_DBSetDelayed(parent.handle, "objectParentUri", objectParent);
   } else {
      DiskLib_DBRemoveDelayed(parent.handle, "objectParentUri");
   }
   // Stores the content id that UpdateChild placed in parent.info, which is why UpdateChild has to
   // run before this.
   err = DiskLib_SetInfo(parent.handle, parent.info);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to update CIDs on %s'%s': %s", what, parentPath,
             DiskLib_Err2String(err));
      return err;
   }
   // Empty when the child's entry was absent or unreadable; the parent's entry is then not
   // written.
   if (!longCid.empty()) {
      err = DiskLib_DBSet(parent.handle, "longContentID", longCid.c_str());
      if (DISKLIB_FAILED(err)) {
         OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to update long CID on %s'%s': %s", what,
                parentPath, DiskLib_Err2String(err));
      }
   }
   return err;
}

}  // namespace

extern "C" {

// Finds the object behind a disk's parent in two steps: the hint is resolved to a full path
// relative to the given disk, then that file's object id is read. A NULL or empty hint is no error
// and leaves *uri NULL. The caller frees *uri.
DiskLibError DiskLibGetParentObjectUri(const char *path, const char *parentHint,
                                       KeySafeUserRing *keyRing, char **uri)
{
   static const char fn[] = "DiskLibGetParentObjectUri";
   *uri = nullptr;
   if (parentHint == nullptr || parentHint[0] == '\0') {
      return DISKLIBERR_SUCCESS;
   }
   char *parent = nullptr;
   DiskLibError err = DiskLib_GetParentFullPath(path, parentHint, &parent);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to get parent full path for '%s': %s", path,
             DiskLib_Err2String(err));
      return err;
   }
   err = DiskLib_GetObjectIdByFilename(parent, keyRing, uri);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to get parent object URI for '%s': %s", path,
             DiskLib_Err2String(err));
   } else {
      OBJLOG(DISKLIB_LOG_DEBUG1, fn, "parentObjectUri for parentFile %s is: %s.", parent,
             *uri != nullptr ? *uri : "NULL");
   }
   // Freed only here because the debug message above still prints it.
   free(parent);
   return err;
}

// Collects handle, information and object id of a disk's digest. Without a digest it answers
// success with all three NULL. The caller frees the information and the id, also after a failure,
// since the information may be set when the id lookup fails; the handle stays the data disk's.
DiskLibError DiskLibGetDigestHandleInfoAndObjId(DiskHandle h, const char *path,
                                                DiskHandle *digestHandle,
                                                DiskLibInfo **digestInfo, char **digestObjectId)
{
   static const char fn[] = "DiskLibGetDigestHandleInfoAndObjId";
   *digestHandle = DiskLib_GetDigestHandle(h);
   *digestInfo = nullptr;
   *digestObjectId = nullptr;
   if (*digestHandle == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = DiskLib_GetInfo(*digestHandle, digestInfo);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to get disk digest info %s: %s", path,
             DiskLib_Err2String(err));
      return err;
   }
   err = DiskLib_GetObjectId(*digestHandle, digestObjectId);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "failed to get parent digest object URI for '%s': %s", path,
             DiskLib_Err2String(err));
   }
   return err;
}

// Chooses the object parent that the merged parent disk will record. The child's own
// objectParentUri wins. Without one, a parent marked as a native linked clone has its native
// parent's object looked up. In the remaining cases *uri stays NULL, which UpdateParent takes as a
// request to remove the entry. The caller frees *uri.
DiskLibError DiskLibConsolidateGetObjectParent(DiskHandle child, DiskHandle parent,
                                               const char *parentPath,
                                               const char *parentNativeParent,
                                               KeySafeUserRing *keyRing, char **uri)
{
   static const char fn[] = "DiskLibConsolidateGetObjectParent";
   *uri = nullptr;
   std::string own = DBValue(child, "objectParentUri");
   if (!own.empty() || parentNativeParent == nullptr || parentNativeParent[0] == '\0') {
      *uri = own.empty() ? nullptr : Util_SafeStrdup(own.c_str());
      return DISKLIBERR_SUCCESS;
   }
   // The comparison ignores case, so "TRUE" counts as well. A missing entry reads as empty text
   // and does not match.
   if (strcasecmp(DBValue(parent, "isNativeLinkedClone").c_str(), "true") == 0) {
      // A failed lookup is logged at INFO level and does not stop the consolidation; the function
      // still answers success.
      DiskLibError err = DiskLibGetParentObjectUri(parentPath, parentNativeParent, keyRing, uri);
      if (DISKLIB_FAILED(err)) {
         OBJLOG(DISKLIB_LOG_INFO, fn, "Failed to get parent object URI: %s",
                DiskLib_Err2String(err));
      }
   }
   return DISKLIBERR_SUCCESS;
}

// Records on the child which object its parent leaves behind. Normally that is the parent's
// current object. If the parent still shares its object with its own native parent, the URI the
// parent had itself recorded as abandoned is passed on instead.
DiskLibError DiskLibSetAbandonedObject(DiskHandle h, const char *parentPath,
                                       const char *abandonedUri, const char *parentNativeParent,
                                       const char *parentUri, KeySafeUserRing *keyRing)
{
   static const char fn[] = "DiskLibSetAbandonedObject";
   std::string value = Text(parentUri);
   if (abandonedUri != nullptr && abandonedUri[0] != '\0') {
      char *grand = nullptr;
      DiskLibError err = DiskLibGetParentObjectUri(parentPath, parentNativeParent, keyRing,
                                                   &grand);
      if (DISKLIB_FAILED(err)) {
         OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to get parent object URI for '%s': %s",
                parentPath, DiskLib_Err2String(err));
         return err;
      }
      // For example, with parent object A, native parent object A and earlier abandoned object B,
      // the entry becomes B. If the native parent has object C instead, the entry stays A.
      if (grand != nullptr && value == grand) {
         value = abandonedUri;
      }
      free(grand);
   }
   DiskLibError err = DiskLib_DBSet(h, "abandonedNativeParentUri", value.c_str());
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to set DDB entry '%s': %s",
             "abandonedNativeParentUri", DiskLib_Err2String(err));
   }
   return err;
}

// Both disks must be closed when this is called from the outside, as it opens and closes them
// itself. Up to the first UpdateChild call it only reads, so a failed check leaves both
// descriptors unchanged. The writes after that are separate steps, and a later failure does not
// undo the earlier ones.
DiskLibError DiskLib_ConsolidateXVolDisks(const char *childPath, const char *parentPath,
                                          KeySafeUserRing *keyRing)
{
   static const char fn[] = "DiskLib_ConsolidateXVolDisks";
   if (childPath == nullptr || parentPath == nullptr) {
      return DISKLIBERR_INVAL;
   }
   Disk parent;
   DiskLibError err = DiskLib_OpenWithInfo(parentPath, DISKLIB_OPEN_NOIO, keyRing,
                                           &parent.handle, &parent.info);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "failed to open parent disk '%s': %s", parentPath,
             DiskLib_Err2String(err));
      return err;
   }
   // Every return after the parent is open has to go through this, because Disk does not close its
   // handle. An earlier error takes precedence over an error from the close.
   auto closeParent = [&](DiskLibError result) {
      DiskLibError closeErr = DiskLib_Close(parent.handle);
      if (DISKLIB_FAILED(closeErr)) {
         OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to close parent after updating '%s': %s",
                parentPath, DiskLib_Err2String(closeErr));
      }
      return DISKLIB_FAILED(result) ? result : closeErr;
   };
   bool capable = false;
   err = IsCapable(parent.handle, parent.info, &capable);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn,
             "Failed to obtain native running point constant URI capability for parent disk "
             "'%s': %s",
             parentPath, DiskLib_Err2String(err));
      return closeParent(err);
   }
   if (!capable) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "parent disk '%s' is not XVol/KOVAS native snapshot capable.",
             parentPath);
      return closeParent(DISKLIBERR_INVALIDDISK);
   }
   char *id = nullptr;
   err = DiskLib_GetObjectId(parent.handle, &id);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "failed to get parent object URI '%s': %s", parentPath,
             DiskLib_Err2String(err));
      return closeParent(err);
   }
   // Copied so that id can be freed and used again for the child.
   parent.objectId = Text(id);
   free(id);
   parent.abandoned = DBValue(parent.handle, "abandonedNativeParentUri");
   Disk parentDigest;
   err = DigestOf(parent.handle, parentPath, &parentDigest);
   if (DISKLIB_FAILED(err)) {
      return closeParent(err);
   }

   Disk child;
   err = DiskLib_OpenWithInfo(childPath, DISKLIB_OPEN_NOIO, keyRing, &child.handle, &child.info);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to open disk '%s': %s", childPath,
             DiskLib_Err2String(err));
      return closeParent(err);
   }
   std::string childLongCid, digestLongCid;
   char *objectParent = nullptr, *digestObjectParent = nullptr;
   Disk childDigest;
   // From here on failures are kept in err instead of returned, so that all paths reach the single
   // close of the child below.
   err = IsCapable(child.handle, child.info, &capable);
   if (DISKLIB_FAILED(err)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn,
             "Failed to obtain native running point constant URI capability for disk '%s'",
             childPath);
   } else if (!capable) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "disk '%s' is not XVOL/KOVAS native snapshot capable.",
             childPath);
      err = DISKLIBERR_INVALIDDISK;
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_GetObjectId(child.handle, &id);
      if (DISKLIB_FAILED(err)) {
         OBJLOG(DISKLIB_LOG_ERROR, fn, "failed to get disk object URI '%s': %s", childPath,
                DiskLib_Err2String(err));
      } else {
         child.objectId = Text(id);
         free(id);
         err = DiskLibConsolidateGetObjectParent(child.handle, parent.handle, parentPath,
                                                 parent.info->nativeParentHint, keyRing,
                                                 &objectParent);
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DigestOf(child.handle, childPath, &childDigest);
   }
   // Both sides must have a digest or neither: one NULL handle against one set handle is a
   // mismatch. Later code relies on this when it tests childDigest alone and then uses
   // parentDigest.info.
   if (DISKLIB_SUCCEEDED(err) && (parentDigest.handle == nullptr) !=
                                    (childDigest.handle == nullptr)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Mismatched digest properties prevent consolidating '%s' and '%s'",
             childPath, parentPath);
      err = DISKLIBERR_INVALIDDISK;
   }
   // The digest's native parent hint is resolved relative to the digest file, not to the data
   // disk's path.
   std::string parentDigestPath = Text(parent.info->digestFilename);
   if (DISKLIB_SUCCEEDED(err) && childDigest.handle != nullptr) {
      err = DiskLibConsolidateGetObjectParent(childDigest.handle, parentDigest.handle,
                                              parentDigestPath.c_str(),
                                              parentDigest.info->nativeParentHint, keyRing,
                                              &digestObjectParent);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // First write of the whole operation. The parent's earlier abandoned URI is handed in
      // because the child may have to inherit it.
      err = UpdateChild(child, parent, parentPath, parent.abandoned.c_str(), keyRing, fn,
                        "Failed to update abandoned URI on", "Failed to update parent CID on",
                        childPath);
      // Read now because the child's handle is closed before UpdateParent needs the value.
      childLongCid = DBValue(child.handle, "longContentID");
   }
   if (DISKLIB_SUCCEEDED(err) && childDigest.handle != nullptr) {
      err = UpdateChild(childDigest, parentDigest, parentDigestPath.c_str(),
                        parentDigest.abandoned.c_str(), keyRing, fn,
                        "Failed to update abandoned URI on digest for",
                        "Failed to update parent CID on digest for", childPath);
      digestLongCid = DBValue(childDigest.handle, "longContentID");
   }
   // Remembered because the handle is cleared next, while the digest's object id and long content
   // id remain available as copies.
   bool hadDigests = childDigest.handle != nullptr;
   /* The digest handles belong to the disks' handles: forget them before
    * the child closes. */
   childDigest.handle = nullptr;
   DiskLibError closeErr = DiskLib_Close(child.handle);
   if (DISKLIB_FAILED(closeErr)) {
      OBJLOG(DISKLIB_LOG_ERROR, fn, "Failed to close disk after consolidating '%s': %s",
             childPath, DiskLib_Err2String(closeErr));
      // The first error is kept. A failed close on its own also counts, and then the parent is not
      // updated.
      if (DISKLIB_SUCCEEDED(err)) {
         err = closeErr;
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = UpdateParent(parent, child.objectId, objectParent, childLongCid, fn, "", parentPath);
   }
   if (DISKLIB_SUCCEEDED(err) && hadDigests) {
      // The parent digest's handle is still valid here because the parent is closed only at the
      // end.
      err = UpdateParent(parentDigest, childDigest.objectId, digestObjectParent, digestLongCid,
                         fn, "digest for ", parentPath);
   }
   free(objectParent);
   free(digestObjectParent);
   return closeParent(err);
}

}  // extern "C"
