/*
 * Native snapshots of a link: a prepare made ahead (finished later, or
 * at once when no one waits), a nested snapshot of a native child through
 * the object store, a snapshot taken again by turning the existing one's
 * object back, and the snapshot by the new record's format.  Each takes
 * away what it made when a later step fails.
 */
#include "disklib/links/linkNative.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "disklib/diskLibInt.h"
#include "disklib/links/linkData.h"
#include "disklib/links/linkCreate.h"
#include "disklib/links/linkNativeInt.h"
#include "disklib/descriptors/descriptor.h"
#include "objlib/objlib.h"
#include "core/scopeGuard.h"

using namespace linknative;

namespace {

/* ObjLib_SetExtParams: the object's keys. */
constexpr uint32_t kSetKeys = 0x2u;

// Opens the link at path without IO and hands it to the caller, who must close it; both callers
// put it straight into an owning holder. On failure the result is null and *err holds the reason,
// so a null result can be reported with *err as it stands.
DiskLink *OpenNoIO(const char *path, DiskLibError *err)
{
   DiskLibOpenParams op = {};
   op.path = path;
   op.openFlags = DISKLIB_OPEN_NOIO;
   DiskLink *l = nullptr;
   *err = DiskLinkOpen(&op, 0, nullptr, &l);
   return DISKLIB_SUCCEEDED(*err) ? l : nullptr;
}

/* Tells a link's first extent its new name, so the descriptor writes it. */
void RenameFirstExtent(DiskLink *link, const std::string &name)
{
   // A link without extents, or whose extent type has no SetFileName slot, is left as it is and
   // nothing is reported. A caller that needs the new name on disk must still write the descriptor
   // afterwards.
   DiskExtent *first = link->extents;
   if (first != nullptr && first->iface->SetFileName != nullptr) {
      const char *names[2] = {name.c_str(), link->descriptor->fileName};
      first->iface->SetFileName(first, names);
   }
}

}  // namespace

extern "C" {

namespace {

/* What the end of a prepare needs, kept across an asynchronous slot. */
struct PrepareContext {
   // Owned by the context from the moment it is built: FinishPrepare frees it on success and on
   // failure alike, so nobody may touch it after that call.
   Descriptor *desc;
   // Borrowed from the caller's create record. FinishPrepare reads createdName through it, so with
   // an asynchronous prepare the record must stay alive until the completion has run.
   ExtentCreateParam *first;
   uint32_t createFlags;
   std::string sourcePath;
   // Null for a caller that waits. PrepareDone is then not handed to the storage at all, and the
   // result travels back as a return value.
   DiskLibAsyncCompletion completion;
   void *completionData;
};

/*
 * The end of a prepare: a failure takes the new descriptor away (and what
 * the storage prepared), a success records the prepared request's ID.
 */
DiskLibError FinishPrepare(PrepareContext *ctx, DiskLibError result)
{
   static const char fn[] = "DiskLinkPrepareNativeSnap";
   std::string path = Str(ctx->desc->fileName);
   // The slot leaves the ID of the prepared request in createdName. It is copied here because it
   // is needed twice: as the value stored in the descriptor, and as the object to remove if that
   // store fails.
   std::string prepared = ctx->first->createdName != nullptr ? ctx->first->createdName : "";
   DiskLibError err = result;
   // With DISKLINK_NATIVE_NO_FINISH no ID is written to the descriptor. FinishPreparedSnap refuses
   // a descriptor without nativeSnapPrepareID, so such a prepare cannot be completed by that road.
   if (DISKLIB_SUCCEEDED(err) && (ctx->createFlags & DISKLINK_NATIVE_NO_FINISH) == 0) {
      DDB_Set(ctx->desc->ddb, "nativeSnapPrepareID", "%s", prepared.c_str());
      ctx->desc->changed = true;
      err = DescriptorWriteInt(ctx->desc, nullptr, false, false);
   }
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to prepare native snapshot of '%s': %s\n", fn,
              ctx->sourcePath.c_str(), Msg(err));
      unlink(path.c_str());
      // The object is removed here just when the slot succeeded and the descriptor write after it
      // failed. When the slot itself reported the failure, result is already bad and there is no
      // prepared object of this call to take back.
      if (DISKLIB_SUCCEEDED(result)) {
         UnlinkObject(fn, prepared);
      }
   } else {
      LINKLOG(DISKLIB_LOG_TRIVIA, "%s: Native snap '%s' prepared successfully.\n", fn,
              path.c_str());
   }
   DescriptorFree(ctx->desc);
   return err;
}

// The callback of a queued prepare. The caller's completion gets the outcome of FinishPrepare, not
// the raw result, since a prepare that succeeded in storage can still fail while its ID is
// written. The context is deleted last because the completion and its data are read from it.
void PrepareDone(void *context, DiskLibError result)
{
   PrepareContext *ctx = static_cast<PrepareContext *>(context);
   DiskLibError err = FinishPrepare(ctx, result);
   if (ctx->completion != nullptr) {
      ctx->completion(ctx->completionData, err);
   }
   delete ctx;
}

}  // namespace

// Writes a child descriptor first, then asks the extent type to prepare the snapshot, and lets
// FinishPrepare record the ID or clean up. It returns DISKLIBERR_ASYNC when the request was
// queued, and the completion then brings the real outcome. In the other cases the return value is
// final and this function does not call the completion.
DiskLibError DiskLinkPrepareNativeSnap(DiskLink *source, DiskLibCreateParam *createParam,
                                       DiskLibAsyncCompletion completion, void *completionData,
                                       DiskLibProgressFunc progressFn, void *progressData)
{
   static const char fn[] = "DiskLinkPrepareNativeSnap";
   Info info;
   DiskLibError err = DiskLinkGetInfo(source, norvane::Out(info));
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get source info: %s\n", fn, Msg(err));
      return err;
   }
   // The rest of the function works on the first extent alone: it takes the length from
   // extentInfo[0] and passes source->extents to the slot as one extent.
   if (!SingleExtent(info.get(), fn, kMultiple)) {
      return DISKLIBERR_INVAL;
   }
   // This has to come before anything is written. The failure roads below unlink
   // createParam->fileName, so going on with an existing file would end in deleting a file that
   // this call did not make.
   if (PathExists(createParam->fileName)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: File '%s' already exists.\n", fn, createParam->fileName);
      return Exists();
   }
   Descriptor *desc = nullptr;
   err = DiskLinkCreateNativeDesc(source, info.get(), createParam->fileName, createParam, false,
                                  &desc);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to create native descriptor: %s\n", fn, Msg(err));
      return err;
   }
   // Frees the descriptor on the early returns below, until the context takes it over just before
   // the slot is called.
   norvane::Owned<Descriptor, DescriptorFree> descRef(desc);
   DiskLinkNativeUpdateDigest(desc);
   Progress progress{NewProgress(info.get(), progressFn, progressData)};
   norvane::FreePtr<char> base;
   err = DiskLinkGetBasePath(createParam, norvane::Out(base));
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get base path: %s\n", fn, Msg(err));
      return err;
   }
   ExtentCreateParam *first = FirstRecord(createParam);
   const ExtentInterface *table = TableOf(first);
   // Both slots are required although only the prepare is called here: a prepared request is of
   // use only if the same extent type can finish it through NativeSnapshot.
   if (table == nullptr || table->NativeSnapshot == nullptr ||
       table->PrepareNativeSnapshot == nullptr) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: No native snap extent for '%s' type %d.\n", fn,
              Str(createParam->fileName), first != nullptr ? first->extentType : 0);
      return DISKLIBERR_INVAL;
   }
   // The record borrows the base path string, which belongs to this function. BaseRef below sets
   // the pointer back to null on the way out, and being declared after base it runs before the
   // string is freed.
   first->basePath = base.get();
   first->permHintFile = createParam->fileName;
   first->length = info->extentInfo[0]->sectors;
   struct BaseRef {
      ExtentCreateParam *f;
      ~BaseRef() { f->basePath = nullptr; }
   } baseRef{first};
   // With false as the last argument the descriptor stays with this function, which goes on to
   // hand it to the context. The roads that pass true do not use or free their descriptor
   // afterwards.
   err = DiskLinkWriteNativeDesc(createParam, desc, false);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to write descritor '%s': %s\n", fn,
              Str(createParam->fileName), Msg(err));
      unlink(createParam->fileName);
      return err;
   }
   // A name left from an earlier use of the record would otherwise be taken by FinishPrepare for
   // the ID of this request.
   ClearCreated(first);
   PrepareContext *ctx = new PrepareContext{desc, first, createParam->createFlags,
                                            Str(DiskLinkGetDescriptorPath(source)), completion,
                                            completionData};
   (void)descRef.release();   /* the context owns it now */
   // The slot must either answer DISKLIBERR_ASYNC and call PrepareDone later, or answer with a
   // final result and not call it. Doing both would finish and delete the context twice.
   err = table->PrepareNativeSnapshot(source->extents, first, createParam->createFlags,
                                      completion != nullptr ? PrepareDone : nullptr, ctx,
                                      progress.get());
   // From here the context belongs to PrepareDone and may already be gone, so nothing in this
   // branch reads it.
   if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_ASYNC && completion != nullptr) {
      LINKLOG(DISKLIB_LOG_INFO, "%s: Prepare snap for queued :%s.\n", fn,
              Str(createParam->fileName));
      return err;
   }
   // The request ended within the call, so the same ending runs here directly. FinishPrepare frees
   // the descriptor but not the context, which is why the delete follows.
   err = FinishPrepare(ctx, err);
   delete ctx;
   return err;
}

/*
 * A snapshot of a source that is itself a native child: the object store
 * prepares (XVol) or temporarily snapshots (Kovas) the object the source
 * was made from, the child descriptor names the new object, and the store
 * turns the new object back onto the source's.  What this road made is
 * taken away again when a later step fails.
 */
static DiskLibError NestedNativeSnap(DiskLink *source, const LinkInfo *info,
                                     DiskLibCreateParam *createParam, const char *parentUri)
{
   // The log lines use this name, which differs from the function's own, so searching a log for
   // NestedNativeSnap alone finds it as part of the longer word.
   static const char fn[] = "DiskLinkNestedNativeSnap";
   uint32_t flags = createParam->createFlags;
   const char *newPath = createParam->fileName;
   // The file must not exist, because a failed revert further down unlinks newPath. The check
   // comes before the store is asked for anything, so a refusal leaves nothing to clean up.
   if (PathExists(newPath)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Nested snapshots not supported on hot-snapshots.\n", fn);
      return DISKLIBERR_INVAL;
   }
   Descriptor *desc = nullptr;
   DiskLibError err = DiskLinkCreateNativeDesc(source, info, newPath, createParam, false, &desc);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to create native descriptor: %s\n", fn, Msg(err));
      return err;
   }
   // The descriptor is freed by this holder on every return from here on; the write below does not
   // take it over.
   norvane::Owned<Descriptor, DescriptorFree> descRef(desc);
   ObjLibHandle object = 0;
   ObjLibError oerr = OpenObject(parentUri, &object);
   if (oerr != OBJLIB_SUCCESS) {
      err = FromObj(oerr);
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to open object '%s': %s\n", fn, parentUri, Msg(err));
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Nested snapshot failed: %s\n", fn, Msg(err));
      return err;
   }
   // Closes the parent object's handle on each of the many returns below. The handle must stay
   // open until the revert, which needs both the new object and this one.
   struct HandleRef {
      ObjLibHandle h;
      ~HandleRef()
      {
         if (h != 0) {
            ObjLib_Close(&h);
         }
      }
   } handleRef{object};
   ObjLibExtParams *params = nullptr;
   oerr = ObjLib_GetExtParams(parentUri, nullptr, &params);
   if (oerr != OBJLIB_SUCCESS) {
      err = FromObj(oerr);
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get ext params for object '%s': %s\n", fn,
              parentUri, Msg(err));
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Nested snapshot failed: %s\n", fn, Msg(err));
      return err;
   }
   norvane::OwnedObjExtParams paramsRef(params);
   uint32_t type = params->objType;
   std::string lookedUp;
   // The lookup comes before the snapshot so that a missing key fails while there is still nothing
   // to remove. The value is used later for XVol alone; for another type the key merely has to be
   // present.
   if ((flags & DISKLINK_NATIVE_NESTED_LOOKUP) != 0) {
      char *v = DDB_Get(params->backendKeys,
                        type == OBJLIB_TYPE_XVOL ? "xvol.Descriptor" : "kovas.objPath");
      if (v == nullptr) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to reverse-lookup descriptor for object '%s'.\n",
                 fn, parentUri);
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Nested snapshot failed: %s\n", fn, Msg(DISKLIBERR_INVAL));
         return DISKLIBERR_INVAL;
      }
      lookedUp = v;
      free(v);
   }
   // Zeroed so that newId is null unless the store fills it in; the destructor frees it on every
   // return.
   NativeRequest req{};
   req.params.objType = type;
   ObjLibSnapshotRequest request = {};
   request.params = &req.params;
   oerr = ObjLib_TemporarySnapshot(object, &request);
   // A success without an ID counts as a failure and is reported as DISKLIBERR_INVAL, since
   // without the ID the new object could be neither named in the descriptor nor removed later.
   if (oerr != OBJLIB_SUCCESS || req.params.newId == nullptr) {
      err = oerr != OBJLIB_SUCCESS ? FromObj(oerr) : (DiskLibError)DISKLIBERR_INVAL;
      if (type == OBJLIB_TYPE_KOVAS) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to do temp snapshot for object %s: %s (%d)\n",
                 fn, parentUri, Msg(err), (int)err);
      } else {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to do an inline prepare for object %s: %s (%d)\n",
                 fn, parentUri, Msg(err), (int)err);
      }
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Nested snapshot failed: %s\n", fn, Msg(err));
      return err;
   }
   std::string newId = req.params.newId;
   /* From here on the store holds an object of ours. */
   if (type == OBJLIB_TYPE_KOVAS) {
      // The two kinds differ in where the child keeps the new ID. A Kovas child names the
      // temporary snapshot as its first extent, while for other types the extent line stays as it
      // was built and the ID goes into the descriptor's database as a prepared request.
      SetFirstLine(desc, newId);
   } else {
      DDB_Set(desc->ddb, "nativeCopyPrepareID", "%s", newId.c_str());
   }
   if (req.params.forceLockFile) {
      DDB_Set(desc->ddb, "forceCreatedLockFile", "%s", "TRUE");
   }
   // Runs after the extent line and database entries are in place and before the write, so that
   // the file gets whatever it changes in the descriptor.
   DiskLinkNativeUpdateDigest(desc);
   // The third argument is true here, where the file is written for the first time, and false in
   // FinishPrepare, which rewrites a file that is already there.
   err = DescriptorWriteInt(desc, nullptr, true, false);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to write child descriptor '%s': %s\n", fn, newPath,
              Msg(err));
      UnlinkObject(fn, newId);
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Nested snapshot failed: %s\n", fn, Msg(err));
      return err;
   }
   // The new object is opened just for the revert and closed before the result is looked at, so
   // the removal on the failure road does not run against a handle of our own that is still open.
   ObjLibHandle made = 0;
   oerr = OpenObject(newId.c_str(), &made);
   if (oerr == OBJLIB_SUCCESS) {
      oerr = ObjLib_RevertObject(made, object, nullptr);
      ObjLib_Close(&made);
   }
   if (oerr != OBJLIB_SUCCESS) {
      err = FromObj(oerr);
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to revert object '%s' to '%s': %s\n", fn,
              newId.c_str(), parentUri, Msg(err));
      // The descriptor file goes first and the object second, so no file is left naming an object
      // that has been removed.
      unlink(newPath);
      UnlinkObject(fn, newId);
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Nested snapshot failed: %s\n", fn, Msg(err));
      return err;
   }
   // Reached with a non-empty path only if the lookup flag was set. The changed key is sent back
   // with kSetKeys, and a failure is logged without changing the result, because the snapshot is
   // complete by now.
   if (type == OBJLIB_TYPE_XVOL && !lookedUp.empty()) {
      DDB_Set(params->backendKeys, "xvol.descriptorPath", "%s", DirOf(lookedUp).c_str());
      oerr = ObjLib_SetExtParams(parentUri, kSetKeys, params, nullptr, nullptr, nullptr);
      if (oerr != OBJLIB_SUCCESS) {
         /* The snapshot stands; the store only misses where its descriptor lives. */
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to update the extent info of %s: %s (%d)\n", fn,
                 parentUri, ObjLib_Err2String(oerr), (int)oerr);
      }
   }
   LINKLOG(DISKLIB_LOG_TRIVIA, "%s: Native snapshot '%s' created successfully.\n", fn, newPath);
   (void)info;
   return DISKLIBERR_SUCCESS;
}

/*
 * The end of every native snapshot: the snapshot reads as the source did
 * (its content ID and long content ID), and the source records what it now
 * holds of its own.
 */
static DiskLibError FinishNativeSnap(DiskLink *source, DiskLink *snap, uint32_t flags,
                                     bool swizzled, const DiskLibCryptoParam *crypto)
{
   static const char fn[] = "DiskLinkNativeSnap";
   Descriptor *sd = snap->descriptor;
   Descriptor *src = source->descriptor;
   // The snapshot must carry the content ID of the source, or it would read as different content.
   // The database entry is padded to eight hex digits: a source CID of 0x1a2b is stored as
   // 00001a2b, although the log line above shows 1a2b. If the source has no long content ID, the
   // snapshot's own entry is left alone.
   if (sd->cid != src->cid) {
      LINKLOG(DISKLIB_LOG_INFO, "%s: Destination CID %x is not same as source CID %x\n", fn,
              sd->cid, src->cid);
      sd->cid = src->cid;
      DDB_Set(sd->ddb, "nativeParentCID", "%08x", src->cid);
      char *longId = DDB_Get(src->ddb, "longContentID");
      if (longId != nullptr) {
         DDB_Set(sd->ddb, "longContentID", "%s", longId);
      }
      free(longId);
      sd->changed = true;
   }
   // Resumed snapshots pass a null crypto here; a format snapshot passes the create record's
   // parameters. The key fields are handed over by address so that they can be replaced in the
   // snapshot's descriptor before it is written.
   DiskLibError err = DiskLinkNativeUpdateCrypto(crypto, &sd->keyId, &sd->dataKeySafe);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to set encryption keys for '%s': %s\n", fn,
              Str(sd->fileName), Msg(err));
      return err;
   }
   // In a format snapshot this clears the mark on the descriptor that names the new object: the
   // source's after a swap, the snapshot's without one. When it is the source's, the change
   // reaches the disk with the second write below.
   DDB_Unset(swizzled ? src->ddb : sd->ddb, "nativeUnmanagedLinkedClone");
   // The snapshot is written before the source. SwapFirstLines writes neither descriptor, so if
   // this write fails the source's file has not yet been rewritten by this function.
   err = DescriptorWrite(sd, snap->extents);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to update snap descriptor '%s': %s\n", fn,
              Str(sd->fileName), Msg(err));
      return err;
   }
   LINKLOG(DISKLIB_LOG_INFO, "%s: Updated snapshot descriptor %s.\n", fn, Str(sd->fileName));
   // This sets no changed mark of its own. It relies on the mark set with the delta size below, so
   // the two entries are written together.
   if ((flags & DISKLINK_NATIVE_NOT_DELETABLE) != 0) {
      DDB_Set(src->ddb, "deletable", "%s", "false");
   }
   DiskLinkSize size = {};
   err = DiskLinkGetSize(source, 0, &size);
   if (DISKLIB_SUCCEEDED(err)) {
      // Stored as a plain decimal number: a count of 1048576 becomes the text 1048576. UndoSwap
      // removes this entry again if the finish fails after it was set.
      DDB_Set(src->ddb, "nativeDeltaBytes", "%lu", (unsigned long)size.count[2]);
      src->changed = true;
      err = DescriptorWrite(src, source->extents);
   }
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to write native delta to '%s': %s\n", fn,
              Str(src->fileName), Msg(err));
      return err;
   }
   LINKLOG(DISKLIB_LOG_INFO, "%s: Wrote native delta to '%s' value %lu.\n", fn,
           Str(src->fileName), (unsigned long)size.count[2]);
   return DISKLIBERR_SUCCESS;
}

/* A snapshot that was made before and is taken again: the store turns the
 * existing snapshot's object back onto the source's. */
static DiskLibError ResumeNativeSnap(DiskLink *source, const char *newPath,
                                     const char *parentUri, uint32_t flags)
{
   static const char fn[] = "DiskLinkNativeSnap";
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1), "DISKLIB-LINK  : %s: Checking for %s\n", fn,
             newPath);
   DiskLibOpenParams op = {};
   op.path = newPath;
   // Only the descriptor and extent names of the existing snapshot are needed, so it is opened
   // without IO, the same way OpenNoIO does it.
   op.openFlags = DISKLIB_OPEN_NOIO;
   DiskLink *dest = nullptr;
   DiskLibError err = DiskLinkOpen(&op, 0, nullptr, &dest);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to open dest disk: %s\n", fn, Msg(err));
      return err;
   }
   norvane::OwnedLink destRef(dest);
   Info sinfo;
   Info dinfo;
   err = DiskLinkGetInfo(source, norvane::Out(sinfo));
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLinkGetInfo(dest, norvane::Out(dinfo));
   }
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get dest link info: %s\n", fn, Msg(err));
      return err;
   }
   // Both sides are checked because the steps below compare and revert just the first extent line
   // of each; further extents would be silently left behind.
   if (sinfo->extentCount != 1 || dinfo->extentCount != 1) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Multiple extents are not supported: src %d, dst %d\n", fn,
              sinfo->extentCount, dinfo->extentCount);
      return DISKLIBERR_INVAL;
   }
   std::string destObject;
   std::string sourceObject;
   IsFirstLineObject(dest->descriptor, &destObject);
   IsFirstLineObject(source->descriptor, &sourceObject);
   // An existing snapshot is accepted if its first extent is the very object the source records as
   // its parent. That is the pair SwapFirstLines leaves behind: with the source on B and B's
   // parent A, the snapshot must name A. The comparison is of the exact text, so another spelling
   // of the same object is refused.
   if (destObject != parentUri) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: dest disk is not a child of source.\n", fn);
      return DISKLIBERR_INVAL;
   }
   // Both handles start at zero so that the cleanup below can tell which were opened. If the first
   // open fails, the second open and the revert are skipped and neither close runs.
   ObjLibHandle d = 0;
   ObjLibHandle s = 0;
   ObjLibError oerr = OpenObject(destObject.c_str(), &d);
   if (oerr == OBJLIB_SUCCESS) {
      oerr = OpenObject(sourceObject.c_str(), &s);
   }
   if (oerr == OBJLIB_SUCCESS) {
      oerr = ObjLib_RevertObject(d, s, nullptr);
   }
   if (s != 0) {
      ObjLib_Close(&s);
   }
   if (d != 0) {
      ObjLib_Close(&d);
   }
   if (oerr != OBJLIB_SUCCESS) {
      err = FromObj(oerr);
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to revert object '%s' to '%s': %s\n", fn,
              destObject.c_str(), sourceObject.c_str(), Msg(err));
      return err;
   }
   // No lines were swapped on this road, hence false, and there is no create record at hand to
   // take keys from, hence the null. destRef still owns the link and closes it after the finish.
   return FinishNativeSnap(source, dest, flags, false, nullptr);
}

/*
 * A snapshot made by the new record's format, in steps: set up the new
 * record (its base path, length and the store's descriptor keys), ask
 * whether the format wants a prepared request, make the new object by one
 * of three roads (a linked clone, a finished prepared request, or a
 * snapshot), open the new link, swap the two descriptors' first extent
 * lines so that the open source link goes on on the new object, and finish.
 * A failure after the new descriptor exists undoes all of it: the swap is
 * turned back, and what the holders below name is taken away.
 */
struct FormatSnap {
   // Takes borrowed pointers only. The source, its info, the create record and the progress holder
   // must outlive this object, which FormatNativeSnap ensures by keeping it on its own stack.
   FormatSnap(DiskLink *source_, const LinkInfo *info_, DiskLibCreateParam *createParam_,
              const ExtentInterface *table_, bool linked_, bool swizzle_, Progress *progress_)
      : source(source_), info(info_), createParam(createParam_), table(table_), linked(linked_),
        swizzle(swizzle_), progress(progress_), flags(createParam_->createFlags),
        newPath(createParam_->fileName), srcPath(DiskLinkGetDescriptorPath(source_)),
        first(FirstRecord(createParam_))
   {
   }
   // A copy would hold the same file and object names in its holders and remove them a second
   // time, so copying is ruled out.
   FormatSnap(const FormatSnap &) = delete;
   FormatSnap &operator=(const FormatSnap &) = delete;

   DiskLink *source;
   const LinkInfo *info;
   DiskLibCreateParam *createParam;
   const ExtentInterface *table;
   bool linked;
   // May be turned off by SetUpSnapRecord, so later steps have to read this field and not the
   // argument the caller passed.
   bool swizzle;
   Progress *progress;
   uint32_t flags;
   const char *newPath;
   const char *srcPath;
   ExtentCreateParam *first;
   // Whether the new path was there before this call made anything. It decides between finishing
   // an earlier prepare and starting one, and whether a failed MakeSnapshot may remove the file.
   bool exists = false;
   /* Released in the reverse order: the new link closed, the new
    * descriptor file and object taken away unless kept, the record's base
    * path cleared and freed. */
   norvane::FreePtr<char> base;
   // Holds null until the record really borrows the base path, so a failure to get that path does
   // not touch the record.
   struct BaseRef {
      ExtentCreateParam *f = nullptr;
      ~BaseRef()
      {
         if (f != nullptr) {
            f->basePath = nullptr;
         }
      }
   } baseRef;
   MadeObject made{"DiskLinkNativeSnap", ""};
   MadeFile file;
   norvane::OwnedLink snap;
   // The object names both descriptors had before the swap. UndoSwap needs the first to put the
   // source back, and the failure road in FormatNativeSnap needs the second to know which object
   // to remove.
   std::string sourceLine;
   std::string snapLine;
   // Null when the source had no parent, in which case UndoSwap removes the entry in place of
   // restoring it.
   norvane::FreePtr<char> oldParent;
};

// Fills the create record before any slot is called and settles whether the descriptors will be
// swapped. It makes no file or object, so its failure needs no undoing.
static DiskLibError SetUpSnapRecord(FormatSnap *s)
{
   static const char fn[] = "DiskLinkNativeSnap";
   ExtentCreateParam *first = s->first;
   DiskLibError err = DiskLinkGetBasePath(s->createParam, norvane::Out(s->base));
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get base path: %s\n", fn, Msg(err));
      return err;
   }
   first->basePath = s->base.get();
   first->length = s->info->extentInfo[0]->sectors;
   s->baseRef.f = first;
   // A record for the pmem backend turns the swap off, even for a linked clone. The sign is tested
   // first because the index is then cast to unsigned, where a negative value would become a large
   // type number.
   int32_t pmem = ObjLib_GetBackendIndex("pmem");
   if (pmem >= 0 && first->objParams != nullptr && first->objParams->objType == (uint32_t)pmem) {
      s->swizzle = false;
   }
   // Tested after the pmem case, which may just have cleared swizzle. The keys tell the store
   // which descriptors belong to the parent and the new snapshot; xvol.Descriptor is the same key
   // NestedNativeSnap reads when it looks a descriptor up from its object.
   if ((s->flags & (DISKLINK_NATIVE_NESTED | DISKLINK_NATIVE_NESTED_LOOKUP)) != 0 &&
       !s->linked && s->swizzle && first->objParams != nullptr &&
       first->objParams->objType == OBJLIB_TYPE_XVOL &&
       first->objParams->backendKeys != nullptr) {
      DDB_Set(first->objParams->backendKeys, "xvol.ParentDescriptor", "%s", Str(s->srcPath));
      DDB_Set(first->objParams->backendKeys, "xvol.Descriptor", "%s", Str(s->newPath));
   }
   return DISKLIBERR_SUCCESS;
}

static DiskLibError AskNeedsPrepare(FormatSnap *s, bool *needsPrepare)
{
   *needsPrepare = false;
   // An extent type without this slot needs no prepare, so its snapshots go through MakeSnapshot.
   if (s->table->NativeSnapshotNeedsPrepare == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   return s->table->NativeSnapshotNeedsPrepare(s->first, needsPrepare);
}

/* A linked clone: no prepare, the new descriptor written and finished. */
static DiskLibError MakeLinkedClone(FormatSnap *s)
{
   static const char fn[] = "DiskLinkNativeSnap";
   const char *newPath = s->newPath;
   // Unlike the two other roads, a linked clone has no use for an existing file of any object
   // type, so it stops before the storage is asked.
   if (s->exists) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: '%s' already exists.\n", fn, Str(newPath));
      return DISKLIBERR_INVAL;
   }
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1),
             "DISKLIB-LINK  : %s: Linked clone requested, omitting prepare call.\n", fn);
   Descriptor *desc = nullptr;
   DiskLibError err =
      DiskLinkCreateNativeDesc(s->source, s->info, newPath, s->createParam, true, &desc);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to create descriptor for '%s': %s\n", fn,
              Str(newPath), Msg(err));
      return err;
   }
   // The clone comes before the descriptor is written because the new object's name is known only
   // afterwards. Until then there is no file, and the descriptor has to be freed by hand on
   // failure.
   err = s->table->NativeClone(s->source->extents, s->first, s->progress->get());
   if (DISKLIB_FAILED(err)) {
      DescriptorFree(desc);
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to clone extent for '%s': %s\n", fn, Str(newPath),
              Msg(err));
      return err;
   }
   // From here a failure is cleaned up by the holders. The file's path is set before the write,
   // not after it, so that a partly written descriptor is removed as well.
   s->made.uri = NewName(s->first);
   DiskLinkNativeUpdateDigest(desc);
   s->file.path = newPath;
   err = DiskLinkWriteNativeDesc(s->createParam, desc, true);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to write descriptor for '%s': %s\n", fn,
              Str(newPath), Msg(err));
      return err;
   }
   norvane::OwnedLink clone;
   DiskLibOpenParams op = {};
   op.path = newPath;
   // Finishing the child works on a link opened with the lock flag. This link is closed when the
   // function returns, before OpenNewSnap opens the same file without IO.
   op.openFlags = DISKLIB_OPEN_LOCK;
   err = DiskLinkOpen(&op, 0, nullptr, norvane::Out(clone));
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLinkFinalizeCreateNativeChild(clone.get(), s->flags, nullptr, nullptr);
   }
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to finalize creation of disk '%s': %s\n", fn,
              Str(newPath), Msg(err));
   }
   return err;
}

/* A prepared request is finished; one not made yet is made first. */
static DiskLibError FinishPreparedSnap(FormatSnap *s)
{
   static const char fn[] = "DiskLinkNativeSnap";
   const char *newPath = s->newPath;
   ExtentCreateParam *first = s->first;
   DiskLibError err = DISKLIBERR_SUCCESS;
   // An existing file is taken to be the descriptor of an earlier prepare. Whether it really is
   // one shows below, where it must open and hold a prepare ID.
   if (s->exists) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1),
                "DISKLIB-LINK  : %s: Temporary Snap '%s' already exists.\n", fn, newPath);
   } else {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1),
                "DISKLIB-LINK  : %s: Prepare Snap '%s' not done yet, starting.\n", fn,
                Str(newPath));
      // With no completion the prepare runs to its end inside this call, so its file and ID can be
      // used right after it.
      err = DiskLinkPrepareNativeSnap(s->source, s->createParam, nullptr, nullptr, nullptr,
                                      nullptr);
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Native PrepareSnap failed for '%s': %s\n", fn,
                 Str(newPath), Msg(err));
         return err;
      }
      // The prepare cleaned up after itself only for its own failures; from now on the file and
      // the prepared object are this call's to remove. The base path is set again because the
      // prepare cleared the pointer in the shared record when it returned.
      s->file.path = newPath;
      s->made.uri = first->createdName != nullptr ? first->createdName : "";
      first->basePath = s->base.get();
   }
   norvane::OwnedLink prepared;
   prepared.reset(OpenNoIO(newPath, &err));
   if (prepared.get() == nullptr) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot open snapfile '%s': %s\n", fn, Str(newPath),
              Msg(err));
      return err;
   }
   // The ID is read back from the descriptor and not from the record, so a prepare made in this
   // call and one made long before take the same road.
   norvane::FreePtr<char> id{DDB_Get(prepared->descriptor->ddb, "nativeSnapPrepareID")};
   if (id.get() == nullptr) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot get prepare snap ID from '%s'.\n", fn,
              Str(newPath));
      return DISKLIBERR_INVAL;
   }
   // The record may still hold the prepared request's ID from the step above. Without clearing it,
   // NewName could return that ID as the name of the finished object.
   ClearCreated(first);
   err = s->table->NativeSnapshot(s->source->extents, first, id.get(), s->progress->get());
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot finalize snapshot request for '%s': %s\n", fn,
              Str(newPath), Msg(err));
      return err;
   }
   // The holder moves from the prepared request to the finished object. The descriptor line and
   // the open extent both get that name, since DescriptorWrite is given the two together.
   s->made.uri = NewName(first);
   SetFirstLine(prepared->descriptor, s->made.uri);
   RenameFirstExtent(prepared.get(), s->made.uri);
   err = DescriptorWrite(prepared->descriptor, prepared->extents);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to write descritor '%s': %s\n", fn, Str(newPath),
              Msg(err));
      return err;
   }
   // A descriptor that existed before becomes this call's to remove at this point, because it now
   // names the new object, which would go too if a later step failed. Before this, a failed finish
   // leaves an earlier prepare's file in place.
   s->file.path = newPath;
   return DISKLIBERR_SUCCESS;
}

/* A snapshot in one call, under a new descriptor (or the existing one's
 * name, which then stays). */
static DiskLibError MakeSnapshot(FormatSnap *s)
{
   static const char fn[] = "DiskLinkNativeSnap";
   const char *newPath = s->newPath;
   // An existing file is refused here if the source's object is Kovas; for other types the
   // snapshot goes on under the existing name.
   if (s->exists && ObjTypeOf(s->info->firstExtentObject) == OBJLIB_TYPE_KOVAS) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: File '%s' already exists.\n", fn, Str(newPath));
      return Exists();
   }
   Descriptor *desc = nullptr;
   DiskLibError err =
      DiskLinkCreateNativeDesc(s->source, s->info, newPath, s->createParam, false, &desc);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to create descriptor '%s': %s\n", fn, Str(newPath),
              Msg(err));
      return err;
   }
   DiskLinkNativeUpdateDigest(desc);
   // The null stands where FinishPreparedSnap passes the prepare ID: the slot is to make the
   // snapshot in one go.
   err = s->table->NativeSnapshot(s->source->extents, s->first, nullptr, s->progress->get());
   if (DISKLIB_FAILED(err)) {
      DescriptorFree(desc);
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to create snapshot '%s': %s\n", fn, Str(newPath),
              Msg(err));
      return err;
   }
   s->made.uri = NewName(s->first);
   // An empty path means the holder removes nothing, so a file that was there before survives a
   // failure at this step.
   s->file.path = s->exists ? "" : newPath;
   err = DiskLinkWriteNativeDesc(s->createParam, desc, true);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to write descritor '%s': %s\n", fn, Str(newPath),
              Msg(err));
   }
   return err;
}

// The three roads meet here. The link is opened afresh from the file they wrote, so the swap works
// on what is on disk whichever road was taken.
static DiskLibError OpenNewSnap(FormatSnap *s)
{
   static const char fn[] = "DiskLinkNativeSnap";
   DiskLibError err = DISKLIBERR_SUCCESS;
   s->snap.reset(OpenNoIO(s->newPath, &err));
   if (s->snap.get() == nullptr) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot open snapfile '%s': %s\n", fn, Str(s->newPath),
              Msg(err));
   }
   return err;
}

/* The source goes on on the new object, the new link names the old one
 * and takes the parent the source had. */
static DiskLibError SwapFirstLines(FormatSnap *s)
{
   static const char fn[] = "DiskLinkNativeSnap";
   Descriptor *sd = s->snap->descriptor;
   Descriptor *src = s->source->descriptor;
   // These names and the old parent are read even when no swap follows, and they must be read
   // before the lines change, or UndoSwap would have nothing to go back to.
   IsFirstLineObject(src, &s->sourceLine);
   IsFirstLineObject(sd, &s->snapLine);
   s->oldParent.reset(DDB_Get(src->ddb, "objectParentUri"));
   if (!s->swizzle) {
      return DISKLIBERR_SUCCESS;
   }
   norvane::FreePtr<char> parentUri{DDB_Get(sd->ddb, "objectParentUri")};
   // Checked before the first change to either descriptor, so this failure needs no UndoSwap and
   // FormatNativeSnap does not call it.
   if (parentUri.get() == nullptr) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Temporary snapshot '%s' does not contain parent URI.\n",
              fn, Str(s->newPath));
      return DISKLIBERR_INVAL;
   }
   // Say the source runs on A and the new link names B with parent A. Afterwards the source names
   // B with parent A, and the new link names A with no parent entry and no prepare ID. The open
   // source extent is renamed as well, so new writes to its descriptor carry B.
   SetFirstLine(src, s->snapLine);
   SetFirstLine(sd, s->sourceLine);
   RenameFirstExtent(s->source, s->snapLine);
   RenameFirstExtent(s->snap.get(), s->sourceLine);
   DDB_Set(src->ddb, "objectParentUri", "%s", parentUri.get());
   DDB_Unset(sd->ddb, "objectParentUri");
   DDB_Unset(sd->ddb, "nativeSnapPrepareID");
   // Both descriptors are only marked here. FinishNativeSnap writes the new link's first and then
   // the source's.
   src->changed = true;
   sd->changed = true;
   return DISKLIBERR_SUCCESS;
}

/* The source back on the object it ran on, with its old parent. */
static void UndoSwap(FormatSnap *s)
{
   // Puts back the line, the extent name and the parent entry, then drops the delta size that
   // FinishNativeSnap may have stored. The entry is removed without asking whether the finish got
   // that far.
   Descriptor *src = s->source->descriptor;
   SetFirstLine(src, s->sourceLine);
   RenameFirstExtent(s->source, s->sourceLine);
   if (s->oldParent.get() != nullptr) {
      DDB_Set(src->ddb, "objectParentUri", "%s", s->oldParent.get());
   } else {
      DDB_Unset(src->ddb, "objectParentUri");
   }
   DDB_Unset(src->ddb, "nativeDeltaBytes");
   src->changed = true;
   // A Kovas source is updated through its backend info, other types by writing the descriptor.
   // Neither result is passed on: FormatNativeSnap returns the error that made the undo necessary.
   if (ObjTypeOf(s->info->firstExtentObject) == OBJLIB_TYPE_KOVAS) {
      DiskLinkUpdateBackendInfo(s->source, s->srcPath, s->sourceLine.c_str(), s->srcPath);
   } else {
      DescriptorWrite(src, s->source->extents);
   }
}

static DiskLibError FormatNativeSnap(DiskLink *source, const LinkInfo *info,
                                     DiskLibCreateParam *createParam,
                                     const ExtentInterface *table, bool linked, bool swizzle,
                                     Progress *progress)
{
   static const char fn[] = "DiskLinkNativeSnap";
   FormatSnap s(source, info, createParam, table, linked, swizzle, progress);
   DiskLibError err = SetUpSnapRecord(&s);
   bool needsPrepare = false;
   if (DISKLIB_SUCCEEDED(err)) {
      err = AskNeedsPrepare(&s, &needsPrepare);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Looked at before any of the three roads runs, because afterwards the file would exist in
   // every successful case.
   s.exists = PathExists(s.newPath);
   ClearCreated(s.first);
   if (s.linked) {
      err = MakeLinkedClone(&s);
   } else if (needsPrepare) {
      err = FinishPreparedSnap(&s);
   } else {
      err = MakeSnapshot(&s);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = OpenNewSnap(&s);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = SwapFirstLines(&s);
   }
   // No undo is called here: SwapFirstLines fails before it changes anything. What the chosen road
   // made is removed when s goes out of scope, through the names it left in the holders.
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Passes s.swizzle and not the swizzle argument, since the setup may have turned the swap off
   // for this record.
   err = FinishNativeSnap(source, s.snap.get(), s.flags, s.swizzle, createParam->cryptoParams);
   if (DISKLIB_FAILED(err)) {
      // The source must be back on its old object before the new one is removed, which happens
      // when s is destroyed. With the source on A and the new object B, the undo names A again and
      // the holder then removes B.
      if (s.swizzle) {
         UndoSwap(&s);
      }
      /* The object the source ran on before stays; the new one goes. */
      s.made.uri = s.swizzle ? s.snapLine : s.made.uri;
      s.file.path = s.newPath;
      return err;
   }
   // The holders let go only after both descriptors are written. After a swap the source itself
   // runs on the new object, so removing it from here on would take away the source's own data.
   // The new link is still closed when s ends.
   s.made.Keep();
   s.file.Keep();
   LINKLOG(DISKLIB_LOG_TRIVIA, "%s: Native snapshot '%s' created successfully.\n", fn,
           Str(s.newPath));
   return DISKLIBERR_SUCCESS;
}

// Chooses between resuming an earlier snapshot, a nested one through the object store, and one by
// the new record's format. The first two are considered just for a source that has a parent
// object, is not a linked clone, and is not being linked-cloned now.
DiskLibError DiskLinkNativeSnap(DiskLink *source, DiskLibCreateParam *createParam,
                                DiskLibProgressFunc progressFn, void *progressData)
{
   static const char fn[] = "DiskLinkNativeSnap";
   uint32_t flags = createParam->createFlags;
   bool linked = (flags & DISKLINK_NATIVE_LINKED_CLONE) != 0;
   // The no-swizzle flag counts only without the linked-clone flag. With both set swizzle is true,
   // with no-swizzle alone it is false, and with neither it is true.
   bool swizzle = !((flags & DISKLINK_NATIVE_NO_SWIZZLE) != 0 && !linked);
   if (!swizzle) {
      LINKLOG(DISKLIB_LOG_VERBOSE, "%s: Caller requests to not swizzle descriptors.\n", fn);
   }
   Info info;
   DiskLibError err = DiskLinkGetInfo(source, norvane::Out(info));
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get info of source: %s\n", fn, Msg(err));
      return err;
   }
   if (!SingleExtent(info.get(), fn, "DISKLIB-LINK  :%s: Multiple extents (%d) are not supported.\n")) {
      return DISKLIBERR_INVAL;
   }
   DiskLinkSize size = {};
   err = DiskLinkGetSize(source, 0, &size);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get size of '%s': %s\n", fn,
              DiskLinkGetDescriptorPath(source), Msg(err));
      return err;
   }
   norvane::FreePtr<char> base;
   err = DiskLinkGetBasePath(createParam, norvane::Out(base));
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get base path: %s\n", fn, Msg(err));
      return err;
   }
   Progress progress{NewProgress(info.get(), progressFn, progressData)};
   // This entry marks a source that is already a native child. SwapFirstLines sets it on the
   // source, so a second snapshot of the same link takes the checks below.
   char *parentUri = DDB_Get(source->descriptor->ddb, "objectParentUri");
   norvane::FreePtr<char> parentRef{parentUri};
   bool sourceLinked = false;
   {
      char *v = DDB_Get(source->descriptor->ddb, "isNativeLinkedClone");
      sourceLinked = v != nullptr && strcasecmp(v, "true") == 0;
      free(v);
   }
   // A failed resume does not end the call. It is logged, and the source then goes through the
   // same checks as if the resume flag had not been given.
   if (parentUri != nullptr && !sourceLinked && !linked &&
       (flags & DISKLINK_NATIVE_RESUME) != 0) {
      err = ResumeNativeSnap(source, createParam->fileName, parentUri, flags);
      if (DISKLIB_SUCCEEDED(err)) {
         LINKLOG(DISKLIB_LOG_TRIVIA, "%s: Native snapshot '%s' created successfully.\n", fn,
                 Str(createParam->fileName));
         return err;
      }
      LINKLOG(DISKLIB_LOG_INFO, "%s: Failed to resume native snapshot: %s\n", fn, Msg(err));
   }
   if (parentUri != nullptr && !sourceLinked && !linked) {
      // For a native child the flags decide as follows. Without a nested flag the call is refused,
      // unless the Kovas temporary flag lets it go on by the format. With a nested flag it goes to
      // NestedNativeSnap, except for a Kovas object with the temporary flag and no stored object
      // path, which also goes on by the format.
      bool nested = (flags & (DISKLINK_NATIVE_NESTED | DISKLINK_NATIVE_NESTED_LOOKUP)) != 0;
      bool kovasTemp = (flags & DISKLINK_NATIVE_KOVAS_TEMP) != 0;
      bool kovas = ObjTypeOf(info->firstExtentObject) == OBJLIB_TYPE_KOVAS;
      // Starts as true so that an object without backend keys counts as having no path, the same
      // as one whose keys lack the entry.
      bool noObjPath = true;
      if (kovas && info->firstExtentObject->backendKeys != nullptr) {
         char *p = DDB_Get(info->firstExtentObject->backendKeys, "kovas.objPath");
         noObjPath = p == nullptr;
         free(p);
      }
      if (kovas && kovasTemp && nested && noObjPath) {
         /* a temporary snapshot of the object goes on by the format */
      } else if (!nested) {
         if (!kovasTemp) {
            LINKLOG(DISKLIB_LOG_ERROR,
                    "%s: Attempting to take a snapshot of '%s' which is already a snapshot of "
                    "'%s'.\n",
                    fn, DiskLinkGetDescriptorPath(source), parentUri);
            return DISKLIBERR_INVAL;
         }
      } else {
         return NestedNativeSnap(source, info.get(), createParam, parentUri);
      }
   }
   ExtentCreateParam *first = FirstRecord(createParam);
   uint32_t kind = first != nullptr ? (uint32_t)first->extentType : 0;
   const ExtentInterface *table = TableOf(first);
   // The later steps call NativeSnapshot, and NativeClone for a linked clone, without testing the
   // slots again, so both are settled here. A missing record is caught too, and logs type 0.
   if (table == nullptr || table->NativeSnapshot == nullptr ||
       (linked && table->NativeClone == nullptr)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: No Native SnapExtent for '%s' type %d.\n", fn,
              Str(createParam->fileName), (int)kind);
      return DISKLIBERR_INVAL;
   }
   return FormatNativeSnap(source, info.get(), createParam, table, linked, swizzle, &progress);
}

}  // extern "C"
