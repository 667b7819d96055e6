/*
 * Digest disks of disks in an object store.  A digest follows its data
 * disk: a digest child on Kovas or XVol is made as the store's own
 * snapshot of the parent digest, so undoing a failed child means turning
 * that snapshot back, not just deleting a file.
 */
#include "disklib/digest/diskLibDigestNative.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/digest/diskLibDigest.h"
#include "disklib/chains/chain.h"
#include "disklib/links/link.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "core/safeAlloc.h"

// Decides which store and create type a new digest disk gets, lists the links of a native digest
// chain, and backs out a digest child whose creation failed. The store decisions run on object
// records: the type, keys and policy of the parent, source or data disk's record shape the record
// built for the new digest, and a missing record counts as a plain file. Facts about existing
// disks are read through short-lived handles, which are closed before the same disk is unlinked,
// reparented or renamed. The functions share no state and hand results back through their out
// parameters or the create parameters they adjust.
#define DIGESTLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_DIGEST   : " fmt "\n", ##__VA_ARGS__)
// Adds no newline, unlike DIGESTLOG, so a format that needs one must bring its own.
#define CREATELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_CREATE   : " fmt, ##__VA_ARGS__)

namespace {

const char *Msg(DiskLibError e)
{
   return DiskLib_Err2String(e);
}

const char *Str(const char *s)
{
   return s != nullptr ? s : "(null)";
}

// A null record reads as a plain file, so a caller that has seen another type here may dereference
// the record without a further null check.
uint32_t TypeOf(const ObjLibExtParams *p)
{
   return p != nullptr ? p->objType : OBJLIB_TYPE_FILE;
}

// A name without a slash gives ".", "/a.x" gives "/" and "/vol/d/a.x" gives "/vol/d". The root
// case is separate because substr(0, 0) would give an empty directory.
std::string DirOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// An absolute name is returned as it is; a relative one is placed in the directory of base, so
// "/vol/d/a.x" with "p.x" gives "/vol/d/p.x". An empty name yields the directory with a trailing
// slash, so callers test for an empty hint first.
std::string Resolve(const std::string &base, const std::string &name)
{
   return !name.empty() && name[0] == '/' ? name : DirOf(base) + "/" + name;
}

// The return value says whether the question could be answered, and *capable holds the answer. A
// false return must therefore not be read as a plain "no".
bool Capable(const ObjLibExtParams *p, const char *capability, bool *capable)
{
   *capable = false;
   return ObjLib_IsCapabilitySupportedByObjID(p != nullptr ? p->objectId : nullptr, p,
                                              capability, capable) == OBJLIB_SUCCESS;
}

// Closes the disk at the end of the enclosing block, on early returns too. The blocks around it
// are deliberate: they end the open before later steps work on the same path. Facts read from a
// handle are declared after it, so they are destroyed before the close. Copying a Handle would
// close the same disk twice.
struct Handle {
   DiskHandle h = nullptr;
   ~Handle()
   {
      if (h != nullptr) {
         DiskLib_Close(h);
      }
   }
};

}  // namespace

extern "C" {

// Rewrites param in place so that the digest child fits its parent digest. A grained parent passes
// on its own create type; otherwise the result is seSparse, or Kovas sparse where the parent's
// object is on Kovas and the store accepts the digest class. Independently of that, a Kovas object
// type is replaced when the parent digest is not on Kovas. Both parentDigest and param are
// dereferenced unchecked, so neither may be null.
DiskLibError DiskLibAdjustDigestCreateType(const DiskLibInfo *parentDigest,
                                           DiskLibCreateParam *param, const char *digestFileName)
{
   static const char fn[] = "DiskLibAdjustDigestCreateType";
   DiskLibCreateType parentType = parentDigest->createType;
   if (DiskLib_CreateTypeIsGrained(parentType)) {
      param->createType = parentType;
      if (parentType == DISKLIB_CREATETYPE_KOVAS_SPARSE) {
         param->u.dunfs.allocateType = 1;
         param->u.dunfs.cowGranularity = 1;
      }
   } else if (param->createType == DISKLIB_CREATETYPE_DUNFS_SPARSE) {
      char *full = DiskLibDigestFullPath(param->fileName, digestFileName);
      if (full == nullptr) {
         CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to get full digest path for '%s'.\n", fn,
                   Str(digestFileName));
         return DISKLIBERR_INVAL;
      }
      /* The storage's own sparse test reports no support on this host, so
       * every road leads to "seSparse" first. */
      param->createType = DISKLIB_CREATETYPE_SESPARSE;
      // p may be null here, but then TypeOf answers file and the branch that dereferences it is
      // not entered.
      const ObjLibExtParams *p = parentDigest->objParams;
      if (TypeOf(p) == OBJLIB_TYPE_KOVAS) {
         bool capable = false;
         // The parent's object id locates the store to ask; the digest's own full path stands in
         // where the record has no id.
         ObjLibError oerr = ObjLib_IsClassCapable(p->objectId != nullptr ? p->objectId : full,
                                                  p->backendKeys, OBJLIB_OBJCLASS_DIGEST,
                                                  OBJLIB_TYPE_KOVAS, &capable);
         // A failed query is logged and not returned: the create goes on with the seSparse type
         // set above.
         if (oerr != OBJLIB_SUCCESS) {
            CREATELOG(DISKLIB_LOG_ERROR,
                      "%s: Failed to check if digest can be backed by Kovas object: %s.\n", fn,
                      ObjLib_Err2String(oerr));
         } else if (capable) {
            param->createType = DISKLIB_CREATETYPE_KOVAS_SPARSE;
            param->u.dunfs.allocateType = 1;
            param->u.dunfs.cowGranularity = 1;
         }
      }
      free(full);
   } else if (param->createType != DISKLIB_CREATETYPE_SESPARSE) {
      param->createType = DISKLIB_CREATETYPE_SESPARSE;
   }
   // Works one way: a Kovas request under a file or XVol parent takes the parent's type, while a
   // file request under a Kovas parent is left alone. With no parent record the replacement is the
   // file type. Just objType changes, in the caller's own record; its other fields stay.
   if (param->objParams != nullptr && param->objParams->objType == OBJLIB_TYPE_KOVAS &&
       TypeOf(parentDigest->objParams) != OBJLIB_TYPE_KOVAS) {
      uint32_t replaced = TypeOf(parentDigest->objParams);
      CREATELOG(DISKLIB_LOG_INFO,
                ":%s: Overriding object create type of digest disk '%s' from %s to %s.\n", fn,
                Str(digestFileName), ObjLib_GetBackendName(OBJLIB_TYPE_KOVAS),
                Str(ObjLib_GetBackendName(replaced)));
      param->objParams->objType = replaced;
   }
   CREATELOG(DISKLIB_LOG_INFO, "%s: Create type of digest disk '%s' is chosen as %s.\n", fn,
             Str(digestFileName), DiskLib_CreateTypeName(param->createType));
   return DISKLIBERR_SUCCESS;
}

// Backs out digestChildPath after its creation failed with childError, and returns childError
// whatever happens here; a failure of the rollback itself is just logged. A plain child is
// unlinked. For a native snapshot the child is the disk that is kept: the parent digest is
// unlinked, the child is put on the grandparent and then renamed to the parent's name. For
// example, with base <- p and a failed child c, p is deleted, c is reparented to base, and c
// becomes p.
DiskLibError DiskLibDigestRollback(const char *parentDigestPath, const char *digestChildPath,
                                   uint32_t createFlags, DiskLibError childError)
{
   static const char fn[] = "DiskLibDigestRollback";
   uint32_t type = OBJLIB_TYPE_FILE;
   bool nativeSnap = false;
   std::string parentHint;
   std::string childObject;
   bool linkedClone = false;
   {
      // If the child cannot be opened or read, the defaults stand: file type and no native hint,
      // which leads to the plain unlink below. The block closes the child before any step changes
      // it on disk.
      Handle child;
      if (DISKLIB_SUCCEEDED(
             DiskLib_Open(digestChildPath, DISKLIB_OPEN_NOIO, nullptr, &child.h))) {
         DiskLibDigestTopFacts top;
         if (DISKLIB_SUCCEEDED(top.Read(child.h)) && top.Link() != nullptr) {
            type = TypeOf(top.Link()->firstExtentObject);
            if (top.Link()->extentCount > 0 && top.Link()->extentInfo[0]->fileName != nullptr) {
               childObject = top.Link()->extentInfo[0]->fileName;
            }
            nativeSnap = top.Link()->nativeParentHint != nullptr &&
                         top.Link()->nativeParentHint[0] != '\0';
         }
      }
   }
   // XVol takes the snapshot path whatever the flags say. Kovas needs both a native parent hint in
   // the child and bit 0x40 clear in createFlags; a Kovas child with a hint but with 0x40 set is
   // simply unlinked.
   bool undo = type == OBJLIB_TYPE_XVOL ||
               (type == OBJLIB_TYPE_KOVAS && nativeSnap && (createFlags & 0x40u) == 0);
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (!undo) {
      err = DiskLib_Unlink(digestChildPath, nullptr);
   } else {
      {
         Handle parent;
         // Everything needed from the parent digest is read in this block, since the parent is
         // unlinked right after it: the linked-clone mark and the hint to the grandparent.
         err = DiskLib_Open(parentDigestPath, DISKLIB_OPEN_NOIO, nullptr, &parent.h);
         if (DISKLIB_SUCCEEDED(err)) {
            char *v = nullptr;
            if (DISKLIB_SUCCEEDED(
                   DiskLinkDDBGet(parent.h->chain->links->link, "isNativeLinkedClone", &v)) &&
                v != nullptr) {
               // A missing key leaves linkedClone false. The value is passed on to the reparent
               // step, when there is a grandparent.
               linkedClone = strcasecmp(v, "true") == 0;
            }
            free(v);
            /* The snapshot left the digest's live object in the child, and
             * the parent digest names it as its object parent: deleting the
             * parent digest must not take that object with it. */
            v = nullptr;
            DiskLink *pl = parent.h->chain->links->link;
            if (!childObject.empty() &&
                DISKLIB_SUCCEEDED(DiskLinkDDBGet(pl, "objectParentUri", &v)) && v != nullptr &&
                childObject == v) {
               // The key is removed just when it names exactly the child's first extent. If the
               // removal fails, err keeps the unlink below from running, so the parent digest is
               // not deleted while it still claims that object.
               err = DiskLinkDDBRemove(pl, "objectParentUri", false);
            }
            free(v);
            DiskLibDigestTopFacts top;
            if (DISKLIB_SUCCEEDED(top.Read(parent.h)) && top.Link() != nullptr &&
                top.Link()->parentFileNameHint != nullptr) {
               parentHint = top.Link()->parentFileNameHint;
            }
         }
      }
      // From here each step runs only if the one before succeeded. The unlink has to precede the
      // rename, because the child takes over the parent's path.
      if (DISKLIB_SUCCEEDED(err)) {
         CREATELOG(DISKLIB_LOG_INFO, "%s: Unlink %s", fn, parentDigestPath);
         err = DiskLib_Unlink(parentDigestPath, nullptr);
         if (DISKLIB_FAILED(err)) {
            CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to unlink %s: %s\n", fn, parentDigestPath,
                      Msg(err));
         }
      }
      if (DISKLIB_SUCCEEDED(err) && !parentHint.empty()) {
         // The hint was stored in the parent digest, so a relative one is resolved against the
         // parent's directory. On Kovas the result is then resolved once more through the child
         // before it is used.
         std::string full = Resolve(parentDigestPath, parentHint);
         if (type == OBJLIB_TYPE_KOVAS) {
            char *resolved = nullptr;
            err = DiskLib_GetParentFullPath(digestChildPath, full.c_str(), &resolved);
            if (DISKLIB_FAILED(err)) {
               CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to get the full path of %s: %s\n", fn,
                         full.c_str(), Msg(err));
            } else {
               full = resolved;
            }
            free(resolved);
         }
         if (DISKLIB_SUCCEEDED(err)) {
            err = DiskLib_ReparentChild(digestChildPath, full.c_str(), nullptr, linkedClone);
            if (DISKLIB_FAILED(err)) {
               CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to reparent %s to %s: %s\n", fn,
                         digestChildPath, full.c_str(), Msg(err));
            }
         }
      } else if (DISKLIB_SUCCEEDED(err)) {
         // Without a hint the parent digest was the base of its chain, so the child has no
         // grandparent to stand on and its native parent link is dropped instead.
         err = DiskLib_RemoveNativeParent(digestChildPath, nullptr, false);
         if (DISKLIB_FAILED(err)) {
            CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to remove native parent of %s: %s\n", fn,
                      digestChildPath, Msg(err));
         }
      }
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLib_Rename(digestChildPath, parentDigestPath, nullptr);
         if (DISKLIB_FAILED(err)) {
            CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to rename %s to %s: %s\n", fn,
                      digestChildPath, parentDigestPath, Msg(err));
         }
      }
   }
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to roll back digest disk: %s\n", fn, Msg(err));
   }
   return childError;
}

// Frees the path texts and then the array, so both must come from malloc, as in a list returned by
// DiskLibDigestGetChainList. A null list is accepted with any count.
void DiskLibDigestFreeChainList(DiskLibDigestChainEntry *list, int32_t count)
{
   for (int32_t i = 0; list != nullptr && i < count; i++) {
      free(list[i].path);
   }
   free(list);
}

// Walks from path towards the base and returns one entry per link, leaf first. A chain that is not
// native is no error: the result is success with *native false, count 0 and a null list. On
// success with *native true the caller owns the list and releases it with
// DiskLibDigestFreeChainList.
DiskLibError DiskLibDigestGetChainList(const char *path, int32_t *count,
                                       DiskLibDigestChainEntry **list, bool *native)
{
   static const char fn[] = "DiskLibDigestGetChainList";
   *count = 0;
   *list = nullptr;
   *native = false;
   DIGESTLOG(DISKLIB_LOG_VERBOSE, ":%s: %s ", fn, Str(path));
   uint32_t type = OBJLIB_TYPE_FILE;
   const ObjLibExtParams *leafObject = nullptr;
   ObjLibExtParams *leafCopy = nullptr;
   {
      Handle h;
      DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_NOIO, nullptr, &h.h);
      if (DISKLIB_FAILED(err)) {
         DIGESTLOG(DISKLIB_LOG_ERROR, ":%s: '%s' failed to open with OPEN_RDONLY: %s", fn,
                   Str(path), Msg(err));
         return err;
      }
      DiskLibDigestTopFacts top;
      err = top.Read(h.h);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      leafObject = top.Link() != nullptr ? top.Link()->firstExtentObject : nullptr;
      type = TypeOf(leafObject);
      if (leafObject != nullptr) {
         // The record is reached through top, which goes away with this block, while the
         // capability question below still needs it; hence the copy.
         ObjLib_CopyExtParams(leafObject, &leafCopy);
      }
   }
   bool isNative = type == OBJLIB_TYPE_XVOL;
   // XVol counts as native by type alone, but a Kovas disk has to report the capability. A query
   // that fails is logged and does not end the call; the value in capable decides.
   if (type == OBJLIB_TYPE_KOVAS) {
      bool capable = false;
      if (!Capable(leafCopy, "nativeRpUriConst", &capable)) {
         DIGESTLOG(DISKLIB_LOG_ERROR, " %s: Failed to check if digest valid for Kovas: %s", fn,
                   Msg(DISKLIBERR_INVAL));
      }
      isNative = capable;
   }
   ObjLib_FreeExtParams(&leafCopy);
   if (!isNative) {
      DIGESTLOG(DISKLIB_LOG_INFO, ":%s: %s not a native chain", fn, Str(path));
      return DISKLIBERR_SUCCESS;
   }
   std::vector<DiskLibDigestChainEntry> entries;
   std::string current = path;
   for (;;) {
      Handle h;
      DiskLibError err = DiskLib_Open(current.c_str(), DISKLIB_OPEN_NOIO, nullptr, &h.h);
      if (DISKLIB_FAILED(err)) {
         DIGESTLOG(DISKLIB_LOG_ERROR, ":%s: '%s' failed to open with OPEN_NOIO: %s", fn,
                   current.c_str(), Msg(err));
         DiskLibDigestFreeChainList(entries.data(), (int32_t)entries.size());
         return err;
      }
      /* The volume's own key: a volume opened alone is a partial chain. */
      char *linked = nullptr;
      err = DiskLinkDDBGet(h.h->chain->links->link, "isNativeLinkedClone", &linked);
      if (DISKLIB_FAILED(err)) {
         DIGESTLOG(DISKLIB_LOG_ERROR, " %s: Failed to fetch linked clone property for disk '%s': %s",
                   fn, current.c_str(), Msg(err));
         for (auto &e : entries) {
            free(e.path);
         }
         return err;
      }
      // A link marked as a linked clone is still added to the list but ends the walk, as its
      // parent hints are not read.
      bool stop = linked != nullptr && strcasecmp(linked, "true") == 0;
      free(linked);
      DiskLibDigestTopFacts top;
      std::string next;
      // The flag tells how this link names its parent: 0 by a native parent hint, 1 by a file name
      // hint or not at all. The native hint wins where both exist, and the file name hint is
      // followed on Kovas only. A Kovas chain c, p, b where c has a native hint and p just a file
      // name hint gives (c, 0), (p, 1), (b, 1).
      int32_t flag = 1;
      if (!stop && DISKLIB_SUCCEEDED(top.Read(h.h)) && top.Link() != nullptr) {
         const LinkInfo *l = top.Link();
         if (l->nativeParentHint != nullptr && l->nativeParentHint[0] != '\0') {
            next = Resolve(path, l->nativeParentHint);
            flag = 0;
         } else if (type == OBJLIB_TYPE_KOVAS && l->parentFileNameHint != nullptr &&
                    l->parentFileNameHint[0] != '\0') {
            next = Resolve(path, l->parentFileNameHint);
            DIGESTLOG(DISKLIB_LOG_VERBOSE, ":%s: Get parent disk by parentFileNameHint: %s", fn,
                      next.c_str());
            flag = 1;
         }
      }
      // The entry is added before the end test, so the base is listed too and the vector is never
      // empty when it is copied out.
      entries.push_back({Util_SafeStrdup(current.c_str()), next.empty() ? 1 : flag});
      if (next.empty()) {
         break;
      }
      current = next;
   }
   *count = (int32_t)entries.size();
   *list = static_cast<DiskLibDigestChainEntry *>(
      Util_SafeMalloc(sizeof(DiskLibDigestChainEntry) * entries.size()));
   // A shallow copy: the path texts change owner from the vector's entries to the returned list,
   // so they must not be freed here.
   memcpy(*list, entries.data(), sizeof(DiskLibDigestChainEntry) * entries.size());
   *native = true;
   return DISKLIBERR_SUCCESS;
}

// Finds the storage policy that a digest should take from its data disk's object. Success does not
// promise a policy: *policy stays null when there is no object record or when the store has no
// support for policies. More than one extent is refused before the record is looked at, even when
// that record is null.
DiskLibError DiskLibDigestDeterminePolicy(const ObjLibExtParams *dataObject,
                                          const struct LinkInfo *info, char **policy)
{
   static const char fn[] = "DiskLibDigestDeterminePolicy";
   *policy = nullptr;
   if (info != nullptr && info->extentCount > 1) {
      DIGESTLOG(DISKLIB_LOG_ERROR, " %s: Multi-extent disks not supported.", fn);
      return DISKLIBERR_INVAL;
   }
   if (dataObject == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   /* A disk's extent names its object where the record has no id. */
   const char *id = dataObject->objectId;
   if (id == nullptr && info != nullptr && info->extentCount > 0) {
      id = info->extentInfo[0]->fileName;
   }
   ObjLibError oerr = ObjLib_GetPolicy(id, policy);
   if (oerr == OBJLIB_SUCCESS) {
      return DISKLIBERR_SUCCESS;
   }
   *policy = nullptr;
   DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
   // A store without policies must not stop a digest from being made, so this class of error
   // becomes success with a null policy; other errors are returned.
   if (ObjLib_GetErrorClass(oerr) == OBJLIB_CLASS_UNSUPPORTED) {
      DIGESTLOG(DISKLIB_LOG_INFO, " %s: Ignoring failure to got object policy: %s", fn,
                Msg(err));
      return DISKLIBERR_SUCCESS;
   }
   DIGESTLOG(DISKLIB_LOG_ERROR, " %s: Failed to got object policy: %s", fn, Msg(err));
   return err;
}

/* The create record of a digest object of type, its failure logged for fn. */
static DiskLibError DigestCreateParams(const char *fn, uint32_t type, const char *policy,
                                       DDB *keys, ObjLibExtParams **out)
{
   ObjLibError oerr = ObjLib_CreateExtParams(nullptr, type, OBJLIB_OBJCLASS_DIGEST,
                                             OBJLIB_ALLOC_NONE, policy, keys, out);
   if (oerr != OBJLIB_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
      DIGESTLOG(DISKLIB_LOG_ERROR, " %s: Failed to get digest object create params: %s", fn,
                Msg(err));
      return err;
   }
   return DISKLIBERR_SUCCESS;
}

// Picks the object type for a digest and builds its create record. A hint of 0 means the default
// type for digestPath is looked up. XVol is kept whatever the class query answers, Kovas is kept
// only if the store accepts the digest class, and the rest become files: a Kovas hint with valid
// false ends as a file object.
DiskLibError DiskLib_CreateDigestObjExtParams(const char *digestPath, uint32_t objTypeHint,
                                              const char *policy, DDB *ddb,
                                              ObjLibExtParams **out)
{
   static const char fn[] = "DiskLib_CreateDigestObjExtParams";
   *out = nullptr;
   uint32_t type = objTypeHint;
   if (type == 0) {
      DIGESTLOG(DISKLIB_LOG_VERBOSE,
                " %s: Figuring out the most suitable backing type for digest disk '%s'.", fn,
                Str(digestPath));
      DiskLibError err =
         DiskLibGetDefaultObjType(digestPath, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, &type);
      if (DISKLIB_FAILED(err)) {
         DIGESTLOG(DISKLIB_LOG_ERROR, " %s: Failed to determine digest object type: %s", fn,
                   Msg(err));
         return err;
      }
   }
   bool valid = false;
   // Asked for each type, so an error here ends the call even for XVol or file, where the answer
   // itself is not used.
   ObjLibError oerr = ObjLib_IsClassCapable(digestPath, ddb, OBJLIB_OBJCLASS_DIGEST, type, &valid);
   if (oerr != OBJLIB_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
      DIGESTLOG(DISKLIB_LOG_ERROR, " %s: Failed to check if digest class is valid: %s", fn,
                Msg(err));
      return err;
   }
   if (type == OBJLIB_TYPE_XVOL || (type == OBJLIB_TYPE_KOVAS && valid)) {
      DIGESTLOG(DISKLIB_LOG_INFO, " %s: Object create type of digest disk '%s' is chosen as %s.",
                fn, Str(digestPath), Str(ObjLib_GetBackendName(type)));
   } else {
      type = OBJLIB_TYPE_FILE;
   }
   return DigestCreateParams(fn, type, policy, ddb, out);
}

// Keeps a digest child in line with its parent digest's store. Under a Kovas parent the record is
// built as Kovas directly, without the class query. Under another parent a Kovas result is not
// accepted: the choice is repeated with the parent's type as the hint, and refused with
// NOTSUPPORTED if it is Kovas again. The create type argument is unused.
DiskLibError DiskLib_CreateChildDigestObjExtParams(const char *childDigestPath,
                                                   DiskLibCreateType, uint32_t objTypeHint,
                                                   const char *policy, DDB *ddb,
                                                   const ObjLibExtParams *parent,
                                                   ObjLibExtParams **out)
{
   static const char fn[] = "DiskLib_CreateChildDigestObjExtParams";
   uint32_t parentType = TypeOf(parent);
   if (parentType == OBJLIB_TYPE_KOVAS) {
      /* A digest of a Kovas disk's child stays beside its parent digest. */
      return DigestCreateParams(fn, OBJLIB_TYPE_KOVAS,
                                policy != nullptr ? policy : parent->policy,
                                parent->backendKeys != nullptr ? parent->backendKeys : ddb, out);
   }
   DiskLibError err = DiskLib_CreateDigestObjExtParams(childDigestPath, objTypeHint, policy, ddb,
                                                       out);
   // The error test must come first, since *out holds a record only after success.
   if (DISKLIB_FAILED(err) || (*out)->objType != OBJLIB_TYPE_KOVAS) {
      return err;
   }
   // The first record is freed before the retry because DiskLib_CreateDigestObjExtParams sets *out
   // to null on entry, which would lose it.
   ObjLib_FreeExtParams(out);
   err = DiskLib_CreateDigestObjExtParams(childDigestPath, parentType, policy, ddb, out);
   // A parentType of 0 makes the retry look up the default type once more, so Kovas can come back
   // a second time.
   if (DISKLIB_SUCCEEDED(err) && (*out)->objType == OBJLIB_TYPE_KOVAS) {
      ObjLib_FreeExtParams(out);
      DIGESTLOG(DISKLIB_LOG_ERROR,
                " %s: Cannot create delta disk '%s' of file type for obj-backend data disk.", fn,
                Str(childDigestPath));
      return DISKLIBERR_NOTSUPPORTED;
   }
   return err;
}

// Builds the create record for a digest clone from the source's record. For a Kovas target, keys
// and policy that the caller left null are filled in from the source, and values the caller gave
// are kept. For other targets they are passed on as given, null included. The create type argument
// is unused.
DiskLibError DiskLib_CloneDigestCreateObjExtParams(const DiskLibInfo *source,
                                                   const char *destPath, DiskLibCreateType,
                                                   uint32_t objType, const char *policy,
                                                   DDB *ddb, uint32_t flags,
                                                   ObjLibExtParams **out)
{
   static const char fn[] = "DiskLib_CloneDigestCreateObjExtParams";
   *out = nullptr;
   if (source == nullptr || destPath == nullptr) {
      return DISKLIBERR_INVAL;
   }
   const ObjLibExtParams *from = source->objParams;
   if (objType == OBJLIB_TYPE_KOVAS && from != nullptr) {
      /* A Kovas digest clone stays with its source's store settings. */
      ddb = ddb != nullptr ? ddb : from->backendKeys;
      policy = policy != nullptr ? policy : from->policy;
   }
   // The first link's name is the source path; it stays null if the info carries no link names.
   const char *sourcePath =
      source->numLinks > 0 && source->linkNames != nullptr ? source->linkNames[0] : nullptr;
   ObjLibError oerr = ObjLib_CloneExtParams(from, sourcePath, destPath, objType,
                                            OBJLIB_OBJCLASS_DIGEST, policy, ddb, flags, out);
   if (oerr != OBJLIB_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
      DIGESTLOG(DISKLIB_LOG_ERROR, " %s: Failed to clone digest object create params: %s", fn,
                Msg(err));
      *out = nullptr;
      return err;
   }
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"
