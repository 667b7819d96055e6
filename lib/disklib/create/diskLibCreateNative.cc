/*
 * The create road of a native child.  The storage snapshots the parent's
 * object; the child's descriptor then names the object that holds the live
 * data and the parent's names the frozen copy (the link layer exchanges
 * them).  Undoing a child that failed after that gives the parent its
 * object back and deletes only what the snapshot made.
 */
#include "disklib/create/diskLibCreateNative.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/create/diskLibImport.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/tracking/diskLibSnapshotNotify.h"
#include "core/panic.h"
#include "disklib/diskLibInt.h"
#include "featureState/featureState.h"
#include "disklib/chains/chain.h"
#include "disklib/links/link.h"
#include "disklib/links/linkNative.h"
#include "disklib/descriptors/descriptor.h"
#include "objlib/objlib.h"
#include "core/scopeGuard.h"

// The prefix is joined to fmt by literal concatenation, so fmt must be a string literal. The ##
// before __VA_ARGS__ drops the comma when a message has no arguments.
#define CREATELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_CREATE   : " fmt, ##__VA_ARGS__)

namespace {

// Ends the create right after a successful snapshot: the child is not opened, gets no sector sizes
// or filter state, and the undo cannot run. The same bit is passed on to a file clone.
constexpr uint32_t kFlagNoPost = 0x4u;
// Changes two steps: the extent's object parameters come from ObjLib_CloneExtParams instead of a
// plain copy, and the finish overwrites the child's "fcd.uuid".
constexpr uint32_t kFlagLinkedClone = 0x20u;
constexpr uint32_t kFlagNoFilters = 0x100u;
constexpr char kNoChildId[] = "00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00";
constexpr uint32_t kFlagKovasTemp = 0x10000u;
// Contains kFlagKovasTemp: 0x10800 is 0x10000 | 0x800. A request with the temp bit therefore
// counts as capable without the object being asked, while one with only 0x800 is still asked but
// passes whatever the answer.
constexpr uint32_t kFlagsNativeCapable = 0x10800u;

const char *Msg(DiskLibError err)
{
   return DiskLib_Err2String(err);
}

// Returns the text between the first pair of double quotes. For x "ab" the quotes are at 2 and 5,
// so 5 - 2 - 1 = 2 characters are taken. Text without a quote comes back whole, a missing closing
// quote takes the rest, and null gives an empty string.
std::string Unquoted(const char *text)
{
   std::string t = text != nullptr ? text : "";
   size_t open = t.find('"');
   if (open == std::string::npos) {
      return t;
   }
   size_t close = t.find('"', open + 1);
   return t.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

// Looks at the first extent only. A missing descriptor or one without extents gives an empty name,
// which the undo tests for before it uses a name.
std::string FirstLineName(const Descriptor *d)
{
   return d != nullptr && d->numExtents > 0 ? Unquoted(d->extents[0].text) : "";
}

/* The word a store that keeps a namespace file names a child's extent
 * with; nullptr for a type that has none. */
const char *SuffixWord(DiskLibCreateType type)
{
   // The words are literals, so the caller must not free them. The default case matters to the
   // caller: where the store needs a namespace file, nullptr makes the whole create fail before
   // anything is made.
   switch (type) {
   case DISKLIB_CREATETYPE_DUNFS:
      return "flat";
   case DISKLIB_CREATETYPE_DUNFS_SPARSE:
      return "delta";
   case DISKLIB_CREATETYPE_DUNFS_RDM:
      return "rdm";
   case DISKLIB_CREATETYPE_DUNFS_PASSTHRU_RDM:
      return "rdmp";
   case DISKLIB_CREATETYPE_SESPARSE:
      return "sesparse";
   case DISKLIB_CREATETYPE_KOVAS_SPARSE:
      return "kovassparse";
   default:
      return nullptr;
   }
}

// A failed query counts as "not capable"; its error code is dropped, so callers cannot tell the
// two apart.
bool NativePossible(const ObjLibExtParams *p)
{
   bool capable = false;
   return ObjLib_IsCapabilitySupportedByObjID(p->objectId, p, "nativePossible", &capable) ==
             OBJLIB_SUCCESS &&
          capable;
}

/*
 * After a failed finish: the parent's link names its own object again,
 * the child's descriptor goes, and so does the object the snapshot made.
 */
void UndoNativeChild(DiskLink *parentLink, const char *childPath)
{
   static const char fn[] = "DiskLibCreateChildUnlinkNative";
   DiskLibOpenParams op = {};
   op.path = childPath;
   // Only the descriptor is wanted, to learn the live object's name, so the link is opened without
   // I/O.
   op.openFlags = DISKLIB_OPEN_NOIO;
   DiskLink *child = nullptr;
   if (DISKLIB_FAILED(DiskLinkOpen(&op, 0, nullptr, &child))) {
      unlink(childPath);
      return;
   }
   // The name is copied into a string before the close, because the descriptor belongs to the link
   // being closed.
   std::string live = FirstLineName(child->descriptor);
   DiskLinkClose(child);
   // Must be read before the parent is updated below; afterwards its descriptor is meant to name
   // the live object, and the name of the object to delete would be lost.
   std::string made = FirstLineName(parentLink->descriptor);
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (!live.empty() && live != made && !ObjLib_IsFilePath(live.c_str())) {
      DDB_Unset(parentLink->descriptor->ddb, "objectParentUri");
      DDB_Unset(parentLink->descriptor->ddb, "nativeDeltaBytes");
      err = DiskLinkUpdateBackendInfo(parentLink, DiskLinkGetDescriptorPath(parentLink),
                                      live.c_str(), DiskLinkGetDescriptorPath(parentLink));
   }
   // If the parent could not be pointed back, the undo stops with both the child's descriptor and
   // the made object kept. The parent still names the made object, and the child's descriptor
   // still records where the live data is.
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to clean up native child: %s\n", fn, Msg(err));
      return;
   }
   unlink(childPath);
   // The comparison with live keeps the undo from deleting an object that both descriptors name.
   // Names that are file paths are not unlinked through the object layer here.
   if (!made.empty() && made != live && !ObjLib_IsFilePath(made.c_str())) {
      ObjLib_Unlink(made.c_str(), 0, nullptr);
   }
}

/*
 * What a native child is made from: the record handed to the chain, with
 * its own copies of the names and object parameters it points to, and the
 * caller's completion of a prepare.  A prepare the storage finishes later
 * owns it until then.
 */
struct NativeRequest {
   // Points into this same request: its file name and hint at the strings below, its one extent at
   // ext, its objParams at childObj. It is usable only while the request lives. Its cryptoParams
   // and objStoreHint are the caller's pointers, which the destructor leaves alone.
   DiskLibCreateParam child;
   ExtentCreateParam ext;
   // A second copy of the parent's object parameters, apart from the one in ext, because the
   // destructor frees each of them. The caller's policy and allocation type are applied to ext's
   // copy only.
   ObjLibExtParams *childObj = nullptr;
   std::string fileName;
   std::string permHint;
   DiskLibNotifyCompletionFn completion = nullptr;
   void *completionData = nullptr;

   explicit NativeRequest(const DiskLibCreateParam *param)
      : fileName(param->fileName != nullptr ? param->fileName : ""),
        permHint(param->permHintFile != nullptr ? param->permHintFile : "")
   {
      // Zeroing comes before the pointers are set, or it would wipe them. It also lets a request
      // dropped early be destroyed, since the destructor then finds null in the ext members not
      // filled yet.
      memset(&child, 0, sizeof child);
      memset(&ext, 0, sizeof ext);
      child.fileName = &fileName[0];
      // A hint the caller left null stays null rather than becoming a pointer to an empty string,
      // so the chain can tell "none" from "empty".
      child.permHintFile = param->permHintFile != nullptr ? &permHint[0] : nullptr;
      child.u.custom.numExtents = 1;
      child.u.custom.extentParams = &ext;
   }
   // A copy would have a child record pointing into the original's strings and ext, and both
   // destructors would free the same pointers.
   NativeRequest(const NativeRequest &) = delete;
   NativeRequest &operator=(const NativeRequest &) = delete;
   ~NativeRequest()
   {
      free(ext.fileName);
      free(ext.createdName);
      ObjLib_FreeExtParams(&ext.objParams);
      ObjLib_FreeExtParams(&childObj);
   }
};

// Handed to the chain only when the caller gave a completion, so it calls it without a null test.
// It runs for a prepare that answered ASYNC and is then the request's last user.
void PrepareDone(void *data, DiskLibError result)
{
   NativeRequest *req = static_cast<NativeRequest *>(data);
   // Both values are copied out because the request is deleted before the completion runs; nothing
   // of the request is left by the time the caller's code gets control.
   DiskLibNotifyCompletionFn completion = req->completion;
   void *completionData = req->completionData;
   if (DISKLIB_FAILED(result)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s:Failed to prepare snapshot: %s\n",
                "DiskLibPrepareOrCreateChildNativeSnap", Msg(result));
   }
   delete req;
   completion(completionData, 0, result);
}

}  // namespace

extern "C" {

// Works in four stages: refuse parents that cannot be snapped, build a NativeRequest from the
// parent's info and the caller's param, hand it to the chain's PrepareNativeSnap or NativeSnap,
// and for a real snapshot finish the child. File-based parents leave early through the clone
// operation. ASYNC is passed up as "still running", not as a failure. For a prepare, immediate
// results are only returned; telling the completion is left to DiskLib_PrepareChild.
DiskLibError DiskLibPrepareOrCreateChildNativeSnap(DiskHandle parent, DiskLibCreateParam *param,
                                                   DiskLibNotifyCompletionFn completion,
                                                   void *completionData,
                                                   DiskLibProgressFunc progress,
                                                   void *progressData, bool prepareOnly)
{
   static const char fn[] = "DiskLibPrepareOrCreateChildNativeSnap";
   // A precondition, not an error path: param must be non-null and carry the native flag.
   // DiskLib_PrepareChild tests both before it calls.
   VERIFY((param->createFlags & DISKLIB_CREATEFLAG_NATIVE_CHILD) != 0);
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLibGetInfo(parent, &info, false, false, nullptr);
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to get lib info: %s\n", fn, Msg(err));
      // Whatever made the query fail, the caller sees INVAL; the real error is only in the log.
      return DISKLIBERR_INVAL;
   }
   norvane::OwnedDiskInfo infoRef(info);
   uint32_t flags = param->createFlags;
   // Points into info, which is released when this function returns. A prepare can outlast that,
   // which is why the request gets its own copies.
   const ObjLibExtParams *pobj = info->objParams;
   // A parent without object parameters is treated as a file. Since both file branches below
   // return, the code after them can use pobj without a null test.
   uint32_t objType = pobj != nullptr ? pobj->objType : OBJLIB_TYPE_FILE;
   // Either sign is enough: a parent content ID other than 0xffffffff, or a recorded parent file
   // name.
   bool hasParent = info->parentContentId != 0xffffffffu || info->parentFileNameHint != nullptr;
   bool capable = false;
   if (objType == OBJLIB_TYPE_FILE && prepareOnly) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Cannot prepare a file-based disk.\n", fn);
      return DISKLIBERR_NOTSUPPORTED;
   }
   // The clone's flags are built from three parts: bit 0x4 is kept, bit 0x80 moves down to 0x10,
   // and 1 is always set. For example 0x84 gives 0x4 | 0x10 | 0x1 = 0x15.
   if (objType == OBJLIB_TYPE_FILE) {
      /* A file clone through the NAS layer; none is loaded on this host. */
      err = parent->chain->ops->NativeDunfsClone != nullptr
               ? parent->chain->ops->NativeDunfsClone(parent->chain, nullptr, param->fileName,
                                                      (flags & 0x4u) | ((flags >> 3) & 0x10u) | 1u,
                                                      param->cryptoParams, progress,
                                                      progressData)
               : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
      if (DISKLIB_FAILED(err) && DISKLIB_ERROR_CODE(err) != DISKLIBERR_ASYNC) {
         CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed native DUNFS clone: %s\n", fn, Msg(err));
      }
      return err;
   }
   if (objType == OBJLIB_TYPE_KOVAS && prepareOnly) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Cannot prepare disk on Kovas.\n", fn);
      return DISKLIBERR_NOTSUPPORTED;
   }
   if (objType == OBJLIB_TYPE_KOVAS) {
      capable = (flags & kFlagsNativeCapable) != 0;
      // With the temp bit set, capable is already true and the object is not queried. Otherwise
      // either the object's own answer or bit 0x800 suffices.
      if ((flags & kFlagKovasTemp) == 0) {
         bool possible = NativePossible(pobj);
         if (!possible && !capable) {
            CREATELOG(DISKLIB_LOG_ERROR, "%s: Parent tqdk %s does not have native capability.\n",
                      fn, DiskLinkGetDescriptorPath(parent->chain->links->link));
            return DISKLIBERR_INVAL;
         }
         capable = capable || possible;
         if (hasParent && !capable) {
            CREATELOG(DISKLIB_LOG_ERROR, "%s: Cannot natively snap non-native snapshot.\n", fn);
            return DISKLIBERR_INVAL;
         }
      }
   } else if (hasParent) {
      // For object types other than file and Kovas the parent must itself be parentless; no flag
      // lifts this.
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Cannot natively snap non-native snapshot.\n", fn);
      return DISKLIBERR_INVAL;
   }
   NativeRequest *req = new NativeRequest(param);
   // Deletes the request on each return below. The prepare path clears r when ownership passes to
   // PrepareDone, and deleting null does nothing.
   struct RequestRef {
      NativeRequest *r;
      ~RequestRef() { delete r; }
   } reqRef{req};
   ExtentCreateParam &ext = req->ext;
   DiskLibCreateParam &child = req->child;
   if (info->createType == DISKLIB_CREATETYPE_DUNFS) {
      ext.extentType = DESC_EXTENT_DUNFS;
      if (ObjLib_IsCapabilitySupported(objType, "namespaceFileNeeded")) {
         /* Such a store names the extent after the child; a child type
          * without a word has no name, and nothing is made for it. */
         const char *word = SuffixWord(param->createType);
         if (word == nullptr) {
            CREATELOG(DISKLIB_LOG_ERROR, "%s: No extent name for a native child of type '%s'.\n",
                      fn, DiskLib_CreateTypeNameChecked(param->createType));
            return DISKLIBERR_INVAL;
         }
         ext.fileName = DiskLibSuffixExtentName(param->fileName, word);
      }
   } else if (info->createType == DISKLIB_CREATETYPE_KOVAS_SPARSE && capable) {
      // capable is set only in the Kovas object branch, so a parent of this create type on another
      // object type falls through to the unsupported error.
      ext.extentType = DESC_EXTENT_KOVASSPARSE;
   } else {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Unsupported disk type '%s'.\n", fn,
                DiskLib_CreateTypeNameChecked(info->createType));
      return DISKLIBERR_INVAL;
   }
   // The parent's create type is used, not param's: the snapshot continues the parent's kind of
   // extent. The adapter type and flags do come from the caller.
   child.createType = info->createType;
   child.adapterType = param->adapterType;
   child.cryptoParams = param->cryptoParams;
   child.createFlags = flags;
   // Needs the type and flags just filled in, and runs before the snapshot so that a refusal
   // leaves the disk as it was.
   err = DiskLib_BlockTrackCheckCreateType(parent, &child);
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed Block Tracker pre-child creation: %s\n", fn,
                Msg(err));
      return err;
   }
   ObjLibError oerr = ObjLib_CopyExtParams(pobj, &req->childObj);
   if (oerr != OBJLIB_SUCCESS) {
      err = DiskLib_MakeErrorFromObjLib(oerr);
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to copy custom object params: %s\n", fn,
                Msg(err));
      return err;
   }
   /* The caller's policy and allocation go with the new object. */
   const ObjLibExtParams *given = param->objParams;
   // The caller's policy wins if there is one; otherwise the parent's is used. The pointer is
   // borrowed from either and is duplicated before it is stored.
   const char *policy = given != nullptr && given->policy != nullptr ? given->policy : pobj->policy;
   if ((flags & kFlagLinkedClone) != 0) {
      const char *parentPath = DiskLinkGetDescriptorPath(parent->chain->links->link);
      oerr = ObjLib_CloneExtParams(pobj, parentPath, param->fileName, objType, pobj->objClass,
                                   policy, pobj->backendKeys, 0, &ext.objParams);
      if (oerr != OBJLIB_SUCCESS) {
         err = DiskLib_MakeErrorFromObjLib(oerr);
         CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to get clone create params: %s\n", fn,
                   Msg(err));
         return err;
      }
   } else {
      oerr = ObjLib_CopyExtParams(pobj, &ext.objParams);
      if (oerr != OBJLIB_SUCCESS) {
         err = DiskLib_MakeErrorFromObjLib(oerr);
         CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to copy object params: %s\n", fn, Msg(err));
         return err;
      }
   }
   // Equal pointers, including two nulls, need no work, and strcmp runs only when both are
   // non-null. A parent policy "A" with a caller's "B" frees the copied "A" and stores a duplicate
   // of "B". This matters most after the plain copy, which carries the parent's policy.
   if (policy != ext.objParams->policy &&
       (ext.objParams->policy == nullptr || policy == nullptr ||
        strcmp(policy, ext.objParams->policy) != 0)) {
      free(ext.objParams->policy);
      ext.objParams->policy = policy != nullptr ? strdup(policy) : nullptr;
   }
   // An allocation type of 0 means the caller did not choose, so the value already in the copy
   // stays.
   if (given != nullptr && given->allocType != 0) {
      ext.objParams->allocType = given->allocType;
   }
   ext.length = info->capacity;
   child.objParams = req->childObj;
   child.objStoreHint = param->objStoreHint;
   if (prepareOnly) {
      /* A prepare the storage finishes later keeps the request until its
       * completion; any other answer is the caller's at once. */
      req->completion = completion;
      req->completionData = completionData;
      err = parent->chain->ops->PrepareNativeSnap(parent->chain, &child,
                                                  completion != nullptr ? PrepareDone : nullptr,
                                                  req, progress, progressData);
      if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_ASYNC) {
         // After ASYNC with a completion the request belongs to PrepareDone, which may already
         // have deleted it. Hence the test uses the local completion and not the request's field.
         reqRef.r = completion != nullptr ? nullptr : req;
         return err;
      }
      if (DISKLIB_FAILED(err)) {
         CREATELOG(DISKLIB_LOG_ERROR, "%s:Failed to prepare snapshot: %s\n", fn, Msg(err));
      }
      return err;
   }
   // A failure here returns without the undo, which is reserved for failures after the snapshot
   // succeeded. ASYNC also returns here, unlogged, and skips the finish below.
   err = parent->chain->ops->NativeSnap(parent->chain, &child, progress, progressData);
   if (DISKLIB_FAILED(err)) {
      if (DISKLIB_ERROR_CODE(err) != DISKLIBERR_ASYNC) {
         CREATELOG(DISKLIB_LOG_ERROR, "%s:Failed to do native snapshot: %s\n", fn, Msg(err));
      }
      return err;
   }
   if ((flags & kFlagNoPost) != 0) {
      return err;
   }
   /* The finish: the child opens and takes the parent's sector sizes. */
   DiskHandle h = nullptr;
   err = DiskLib_Open(param->fileName, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_OWN_NAME, nullptr, &h);
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to open child '%s': %s\n", fn, param->fileName,
                Msg(err));
   } else {
      // Sizes are stored as decimal text, so 512 becomes "512". From here each step runs only if
      // the ones before it succeeded, which keeps the first error.
      err = DiskLib_DBSet(h, "logicalSectorSize",
                          std::to_string(info->logicalSectorSize).c_str());
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLib_DBSet(h, "physicalSectorSize",
                             std::to_string(info->physicalSectorSize).c_str());
      }
      if (DISKLIB_FAILED(err)) {
         CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to copy sector size: %s\n", fn, Msg(err));
      }
      /* A linked clone is a disk of its own: no identity is carried over. */
      if (DISKLIB_SUCCEEDED(err) && (flags & kFlagLinkedClone) != 0) {
         err = DiskLib_DBSet(h, "fcd.uuid", kNoChildId);
         if (DISKLIB_FAILED(err)) {
            CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB child ID '%s': %s\n", fn,
                      param->fileName, Msg(err));
         }
      }
      if (DISKLIB_SUCCEEDED(err) && (flags & kFlagNoFilters) == 0) {
         err = DiskLibCloneFiltersInt(param->fileName, parent, h, nullptr, progress,
                                      progressData);
         if (DISKLIB_FAILED(err)) {
            CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to initialize filters on '%s': %s.\n", fn,
                      param->fileName, Msg(err));
         }
      }
      // The close comes before the undo, which opens the child again and unlinks it. A close error
      // is reported only if the steps before it succeeded, but on its own it is enough to undo the
      // child.
      DiskLibError closeErr = DiskLib_Close(h);
      err = DISKLIB_SUCCEEDED(err) ? closeErr : err;
   }
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s:Failed to complete native child create: %s\n", fn,
                Msg(err));
      UndoNativeChild(parent->chain->links->link, param->fileName);
   }
   return err;
}

DiskLibError DiskLibCreateChildNativeSnap(DiskHandle parent, DiskLibCreateParam *param,
                                          DiskLibProgressFunc progress, void *progressData)
{
   return DiskLibPrepareOrCreateChildNativeSnap(parent, param, nullptr, nullptr, progress,
                                                progressData, false);
}

// Apart from a null completion, which returns INVAL at once, the return value is ASYNC and the
// result arrives through the completion. Results known immediately, success included, are
// delivered from here, so the completion may run before this function returns; later ones come
// through PrepareDone.
DiskLibError DiskLib_PrepareChild(DiskHandle parent, DiskLibCreateParam *param,
                                  DiskLibNotifyCompletionFn completion, void *completionData,
                                  DiskLibNotifyProgressFn progress, void *progressData)
{
   static const char fn[] = "DiskLib_PrepareChild";
   if (completion == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskLibError err;
   if (param == nullptr || (param->createFlags & DISKLIB_CREATEFLAG_NATIVE_CHILD) == 0) {
      Log_Level(DISKLIB_ROUTE(8), "DISKLIB-LIB_CREATE   : %s: only supported for native snapshots.\n",
                fn);
      // Progress is taken to 100 although nothing was done, before the completion reports
      // NOTSUPPORTED.
      if (progress != nullptr) {
         progress(progressData, 0, 100);
      }
      err = DISKLIBERR_NOTSUPPORTED;
   } else if (parent == nullptr || parent->chain == nullptr || parent->chain->links == nullptr) {
      // The worker follows parent->chain->links without testing it, so a disk lacking any of these
      // is refused here.
      err = DISKLIBERR_INVAL;
   } else {
      err = DiskLibPrepareOrCreateChildNativeSnap(parent, param, completion, completionData,
                                                  progress, progressData, true);
   }
   // Skipped for ASYNC because PrepareDone then makes the call; calling here as well would
   // complete the request twice.
   if (DISKLIB_ERROR_CODE(err) != DISKLIBERR_ASYNC) {
      completion(completionData, 0, err);
   }
   return DISKLIBERR_ASYNC;
}

// Brings the digest object's "nativeRpUriConst" in line with the data object's. It acts only for a
// data object on Kovas with the feature switched on; otherwise it succeeds without a query. The
// data object is asked first, so a failure there is returned even when there is no digest object.
DiskLibError DiskLibDigestAdjustNativeCapability(const ObjLibExtParams *dataObj,
                                                 const char *digestName,
                                                 const char *digestExtent,
                                                 ObjLibExtParams *digestObj)
{
   static const char fn[] = "DiskLibDigestAdjustNativeCapability";
   if (dataObj == nullptr || dataObj->objType != OBJLIB_TYPE_KOVAS ||
       !FeatureState_IsOn(FEATURE_ObjectStore2Conversion)) {
      return DISKLIBERR_SUCCESS;
   }
   bool dataConst = false;
   ObjLibError oerr = ObjLib_IsCapabilitySupportedByObjID(dataObj->objectId, dataObj,
                                                          "nativeRpUriConst", &dataConst);
   if (oerr != OBJLIB_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                "DISKLIB-LIB_DIGEST   : %s: Failed to obtain native snapshot capability : %s\n",
                fn, Msg(err));
      return err;
   }
   // Stays false for a digest object that is not on Kovas, which is not queried.
   bool digestConst = false;
   if (digestObj != nullptr && digestObj->objType == OBJLIB_TYPE_KOVAS) {
      oerr = ObjLib_IsCapabilitySupportedByObjID(digestObj->objectId, digestObj,
                                                 "nativeRpUriConst", &digestConst);
      if (oerr != OBJLIB_SUCCESS) {
         DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                   "DISKLIB-LIB_DIGEST   : %s: Failed to obtain native snapshot cap of %d: %s\n",
                   fn, (int)digestObj->objType, Msg(err));
         return err;
      }
   }
   if (dataConst == digestConst || digestObj == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   // The data object's value is the one applied: data true and digest false sets true, data false
   // and digest true sets false. Equal values have already returned above.
   return DiskLibSetNativeCapability(digestName, digestExtent, digestObj, dataConst);
}

}  // extern "C"
