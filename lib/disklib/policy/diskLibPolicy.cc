/*
 * Storage policies and the I/O-filter requests of a disk.  A policy change
 * goes to the object store of the top link's backing object (and first to
 * the digest disk's object when that inherits the policy, so that a later
 * failure can put the digest's former policy back); the filter side of
 * every request is the fixed answer of a build without a filter library.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/chains/chain.h"
#include "disklib/handle/diskLibDigestHooks.h"
#include "disklib/tracking/diskLibFilter.h"
#include "disklib/diskLibInt.h"
#include "disklib/handle/diskLibMisc.h"
#include "disklib/handle/diskLibObject.h"
#include "disklib/policy/diskLibPolicy.h"
#include "disklib/tracking/diskLibVdfm.h"
#include "disklib/links/link.h"
#include "core/safeAlloc.h"
#include "objlib/objlib.h"
#include "core/scopeGuard.h"

// Format and prefix are joined by literal pasting, so fmt has to be a string literal. The ##
// before __VA_ARGS__ drops the comma when a message has no further arguments.
#define POLICYLOG(level, fn, fmt, ...) \
   DISKLIB_MISCLOG(level, "%s: " fmt "\n", fn, ##__VA_ARGS__)

namespace {

constexpr int kDebug = 8;
// The object type whose policy DiskLibChangePolicy tries out on the store before it sets anything,
// provided the disk has a digest.
constexpr uint32_t kKovasObject = 3;
/* The filter library's "systemError". */
constexpr uint32_t kFiltLibSystemError = 28;

const char *Text(DiskLibError err)
{
   return DiskLib_Err2String(err);
}

// Checks only that the library is up and the pointer is not null. A handle that was already closed
// still passes, so callers must keep theirs open.
bool ValidHandle(DiskHandle h)
{
   return DiskLib_IsInitialized() && h != nullptr;
}

struct PolicyOwner;

/* Progress and completion of one change (the data model's record). */
struct PolicyProgress {
   PolicyOwner *owner;
   uint64_t step;
   // Starts at 0 and is reported to the client against total.
   uint64_t done;
   uint64_t total;
   bool (*forward)(PolicyProgress *record);
   // Kept inside the record because the store is given its address: it then lives exactly as long
   // as the records do.
   ObjLibSetExtParamsCompletion objCompletion;
   DiskLibPolicyProgressFn progress;
   void *progressData;
   DiskLibPolicyCompletionFn completion;
   void *clientData;
};

// Everything one change needs after the starting call has returned. It has one holder at a time:
// the starting function until ASYNC comes back, then the completion path, which ends in
// FinishOwner.
struct PolicyOwner {
   DiskHandle handle;
   void *filterConfig;
   PolicyProgress *record;
   // Set together with digestOldPolicy, and only once the digest object has really taken the new
   // policy. While either is null there is nothing to put back.
   char *digestObjectId;
   char *digestOldPolicy;
};

// The client's answer is dropped and true is returned regardless, so a progress function cannot
// stop the change through its return value.
bool ForwardProgress(PolicyProgress *r)
{
   if (r->progress != nullptr) {
      (void)r->progress(r->progressData, r->done, r->total);
   }
   return true;
}

/* The records of one change; total is the top link's capacity in bytes. */
PolicyOwner *NewOwner(DiskHandle h, void *filterConfig, uint64_t capacitySectors,
                      DiskLibPolicyProgressFn progress, void *progressData,
                      DiskLibPolicyCompletionFn completion, void *clientData)
{
   PolicyOwner *o = static_cast<PolicyOwner *>(Util_SafeCalloc(1, sizeof *o));
   PolicyProgress *r = static_cast<PolicyProgress *>(Util_SafeCalloc(1, sizeof *r));
   o->handle = h;
   o->filterConfig = filterConfig;
   o->record = r;
   r->owner = o;
   // Without a progress function total, step and forward keep the zeros from calloc.
   if (progress != nullptr) {
      // Neither total nor step may end up 0. A capacity of 0 gives total 1 and step 1; 2048
      // sectors give total 1048576 and step 1048, about a thousandth of the work.
      r->total = capacitySectors * 512 != 0 ? capacitySectors * 512 : 1;
      r->step = r->total < 1024 ? 1 : r->total / 1000;
      r->forward = ForwardProgress;
   }
   r->progress = progress;
   r->progressData = progressData;
   r->completion = completion;
   r->clientData = clientData;
   return o;
}

// Frees the records and both digest strings, but neither the handle nor filterConfig. Null is
// accepted because DiskLibChangePolicy clears its pointer once the records have passed to the
// completion path and still calls this at its end.
void FreeOwner(PolicyOwner *o)
{
   if (o == nullptr) {
      return;
   }
   free(o->digestObjectId);
   free(o->digestOldPolicy);
   free(o->record);
   free(o);
}

/* Hands the result to the client's completion and frees the records. */
void FinishOwner(void *data, MsgList *messages, DiskLibError result)
{
   PolicyOwner *o = static_cast<PolicyOwner *>(data);
   PolicyProgress *r = o->record;
   // The client is called first, since its function and data sit in the record freed below. The
   // message list is freed right afterwards, so a client that wants to keep any of it must copy it
   // during the call.
   if (r->completion != nullptr) {
      r->completion(r->clientData, messages, result);
   }
   MsgList_Free(messages);
   FreeOwner(o);
}

// The function called takes over both the owner and the message list and has to free them, as
// FinishOwner does.
typedef void (*OwnerDoneFn)(void *owner, MsgList *messages, DiskLibError result);

/*
 * The disk's filters after a policy was applied: with no configuration and
 * no filters there is nothing to do; otherwise the filter manager hears that
 * the disk runs again.  With done the answer goes there and ASYNC returns.
 */
DiskLibError ApplyFilterConfig(DiskHandle h, void *filterConfig, OwnerDoneFn done, void *owner)
{
   static const char fn[] = "DiskLibApplyFilterConfig";
   char *filters = nullptr;
   DiskLibError err = DiskLib_DBGet(h, "iofilters", &filters);
   // A failed read is not the end here: the error stays in err, the filter manager is not told
   // anything, and the error reaches the caller or done below.
   if (DISKLIB_FAILED(err)) {
      POLICYLOG(DISKLIB_LOG_VERBOSE, fn, "Failed to get I/O filters: %s", Text(err));
   }
   bool none = filters == nullptr || filters[0] == '\0';
   free(filters);
   // Two reasons lead to the call: a configuration was given, or the disk database lists filters.
   // With the list "a" and no configuration none is false, so the call is made; with neither it is
   // skipped.
   if (DISKLIB_SUCCEEDED(err) && !(filterConfig == nullptr && none)) {
      DiskLib_VDFMVerifyUnstun(h);
   }
   // By the time ASYNC is returned, done has already run and FinishOwner has freed the owner, so
   // the caller must not touch it again. Failures go the same way, and ASYNC therefore says
   // nothing about success.
   if (done != nullptr) {
      done(owner, nullptr, err);
      return DISKLIBERR_ASYNC;
   }
   return err;
}

// Restores the digest's former policy with a call that has no completion. A failure here is only
// logged at the given level, so the caller still reports the error that made the step back
// necessary.
void PutDigestPolicyBack(PolicyOwner *o, int level)
{
   static const char fn[] = "DiskLibChangePolicy";
   if (o->digestObjectId == nullptr || o->digestOldPolicy == nullptr) {
      return;
   }
   ObjLibError oe = ObjLib_SetPolicy(o->digestObjectId, o->digestOldPolicy, nullptr, nullptr,
                                     nullptr);
   if (oe != OBJLIB_SUCCESS) {
      POLICYLOG(level, fn, "Failed to revert digest object policy: %s",
                Text(DiskLib_MakeErrorFromObjLib(oe)));
   }
}

/* The completion of the object store's change. */
void ChangeObjConfigCB(void *clientData, uint32_t, uint64_t, MsgList *messages,
                       ObjLibError result)
{
   PolicyOwner *o = static_cast<PolicyOwner *>(clientData);
   // FinishOwner frees the list it is given, while this one came from the store, so a copy is
   // passed on.
   MsgList *own = MsgList_Copy(messages);
   if (result != OBJLIB_SUCCESS) {
      // Must come before FinishOwner, which frees the object ID and the old policy needed for it.
      PutDigestPolicyBack(o, DISKLIB_LOG_WARNING);
      FinishOwner(o, own, DiskLib_MakeErrorFromObjLib(result));
      return;
   }
   // After a successful change the client's answer comes from the filter step, which passes a null
   // list, so the copy is not needed any more.
   MsgList_Free(own);
   (void)ApplyFilterConfig(o->handle, o->filterConfig, FinishOwner, o);
}

/* Moves list onto *to (or frees it). */
void HandOver(MsgList *list, MsgList **to)
{
   if (to != nullptr) {
      MsgList_AppendMsgList(to, list);
   } else {
      MsgList_Free(list);
   }
}

// Prefers the object ID in the extent's parameters and falls back to the file name; null when the
// top link has no extent. The string belongs to chainInfo and is valid only as long as that is.
const char *TopObjectId(const ChainInfo *chainInfo)
{
   const LinkInfo *top = chainInfo->links[0];
   if (top->extentCount < 1 || top->extentInfo == nullptr || top->extentInfo[0] == nullptr) {
      return nullptr;
   }
   const ExtentInfo *e = top->extentInfo[0];
   if (e->extParams != nullptr && e->extParams->objectId != nullptr) {
      return e->extParams->objectId;
   }
   return e->fileName;
}

/* The digest disk takes the new policy first when its store says so. */
DiskLibError ChangeDigestPolicy(DiskHandle h, const DiskLibInfo *info, const char *scrubbed,
                                PolicyOwner *o)
{
   static const char fn[] = "DiskLibChangePolicy";
   DiskHandle digest = DiskLib_GetDigestHandle(h);
   // Success here means that nothing had to be done: there is no digest, the disk has no object
   // parameters, or its store lacks the capability. The owner's digest fields then stay null.
   if (digest == nullptr || info->objParams == nullptr ||
       !ObjLib_IsCapabilitySupported(info->objParams->objType, "digestInheritsPolicy")) {
      return DISKLIBERR_SUCCESS;
   }
   norvane::FreePtr<char> id;
   DiskLibError err = DiskLib_GetObjectId(digest, norvane::Out(id));
   if (DISKLIB_FAILED(err)) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to get digest object ID: %s", Text(err));
      return err;
   }
   // The former policy has to be read before the new one is set, as it is what PutDigestPolicyBack
   // writes after a later failure.
   norvane::FreePtr<char> old;
   ObjLibError oe = ObjLib_GetPolicy(id.get(), norvane::Out(old));
   // A store class without policies is no obstacle: the digest is left as it is and the change
   // goes on with the top link's object.
   if (oe == OBJLIB_CLASS_UNSUPPORTED) {
      return DISKLIBERR_SUCCESS;
   }
   if (oe != OBJLIB_SUCCESS) {
      err = DiskLib_MakeErrorFromObjLib(oe);
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to acquire current digest policy: %s", Text(err));
      return err;
   }
   oe = ObjLib_SetPolicy(id.get(), scrubbed, nullptr, nullptr, nullptr);
   if (oe != OBJLIB_SUCCESS) {
      err = DiskLib_MakeErrorFromObjLib(oe);
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to update digest policy: %s", Text(err));
      return err;
   }
   POLICYLOG(kDebug, fn, "%s: digest disk objId=%s; old policy='%s'; new policy='%s'", fn,
             id.get(), old != nullptr ? old.get() : "", scrubbed);
   // Recorded only after the set has succeeded, so an error above leaves nothing to undo. From
   // here the owner holds both strings and FreeOwner frees them.
   o->digestObjectId = id.release();
   o->digestOldPolicy = old.release();
   return DISKLIBERR_SUCCESS;
}

}  // namespace

extern "C" {

// True when the first character after leading white space is '<' and the exact namespace element
// follows somewhere. " <p><namespace>IOFILTERS</namespace></p>" matches, while the same text with
// lower-case "iofilters" or with blanks inside the element does not. Null is not a filter policy.
bool DiskLibIsIOFilterPolicy(const char *policy)
{
   if (policy == nullptr) {
      return false;
   }
   const char *t = policy;
   // The test for the terminator is needed because strchr also finds '\0' in its set. Without it a
   // policy made up of white space alone would be read past its end.
   while (*t != '\0' && strchr(" \t\r\n\v\f", *t) != nullptr) {
      t++;
   }
   return *t == '<' && strstr(t, "<namespace>IOFILTERS</namespace>") != nullptr;
}

// Accepts any policy that is not a filter policy and returns an unchanged copy of it in
// scrubbedPolicy, which the caller frees. Both outputs are cleared first, so they are null after a
// failure. No configuration is ever produced, and info only decides whether a line is logged.
DiskLibError DiskLibValidateFilterConfig(DiskHandle h, const DiskLibInfo *info, int32_t,
                                         const char *policy, void **filterConfig,
                                         char **scrubbedPolicy, MsgList **)
{
   static const char fn[] = "DiskLibValidateFilterConfig";
   if (filterConfig != nullptr) {
      *filterConfig = nullptr;
   }
   if (scrubbedPolicy != nullptr) {
      *scrubbedPolicy = nullptr;
   }
   if (DiskLibIsIOFilterPolicy(policy)) {
      DiskLibError err = DiskLib_MakeErrorFromFiltLib(kFiltLibSystemError);
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to get filter config: %s", Text(err));
      return err;
   }
   if (info != nullptr && info->numIOFilters > 0) {
      POLICYLOG(kDebug, fn, "IO filter config is not changing.");
   }
   (void)h;
   if (scrubbedPolicy != nullptr) {
      *scrubbedPolicy = Util_SafeStrdup(policy != nullptr ? policy : "");
   }
   return DISKLIBERR_SUCCESS;
}

// Runs the filter step of a policy change without any call to the object store. With a completion
// the caller always gets ASYNC and the completion hears the result, early failures such as an
// invalid handle included; without one the result is the return value.
DiskLibError DiskLib_SetSpifFilters(DiskHandle h, const char *spifList,
                                    DiskLibPolicyProgressFn progress, void *progressData,
                                    DiskLibPolicyCompletionFn completion, void *clientData,
                                    MsgList **msgList)
{
   static const char fn[] = "DiskLibSetSpifFilters";
   MsgList *messages = nullptr;
   DiskLibError err = DISKLIBERR_SUCCESS;
   DiskLibInfo *info = nullptr;
   ChainInfo *chainInfo = nullptr;
   // Each step runs only if the ones before it succeeded. Both info pointers start as null, and
   // every branch meets at the single cleanup below the chain.
   if (!ValidHandle(h)) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Invalid handle.");
      err = DISKLIBERR_INVAL;
   } else if (DISKLIB_FAILED(err = DiskLibGetInfo(h, &info, false, true, nullptr))) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to get disk info: %s", Text(err));
   } else if (DISKLIB_FAILED(err = DiskChainGetInfo(h->chain, &chainInfo))) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to get chain info: %s", Text(err));
   } else if (chainInfo->links[0]->extentCount > 1) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Multi-extent disks not supported.");
      err = DISKLIBERR_INVAL;
   } else {
      void *config = nullptr;
      err = DiskLibValidateFilterConfig(h, info, chainInfo->numLinks, nullptr, &config,
                                        nullptr, &messages);
      if (DISKLIB_FAILED(err)) {
         POLICYLOG(DISKLIB_LOG_ERROR, fn, "Invalid SPIF spec list '%s': %s",
                   spifList != nullptr ? spifList : "", Text(err));
      } else {
         PolicyOwner *o = NewOwner(h, config, info->capacity, progress, progressData,
                                   completion, clientData);
         err = ApplyFilterConfig(h, config, completion != nullptr ? FinishOwner : nullptr, o);
         // ASYNC means FinishOwner has already freed the owner, so freeing it here too would be a
         // double free. Any other result leaves it with this function.
         if (err != DISKLIBERR_ASYNC) {
            FreeOwner(o);
         }
      }
   }
   DiskChainFreeInfo(chainInfo);
   DiskLib_FreeInfo(info);
   // The client has already had its answer with a null list, so it must not be called again and
   // the messages gathered here are dropped.
   if (err == DISKLIBERR_ASYNC) {
      MsgList_Free(messages);
      return err;
   }
   if (DISKLIB_FAILED(err)) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to set SPIFs: %s", Text(err));
   }
   // Reached with a completion only when an error came up before the filter step. The client is
   // told here, and ASYNC keeps the caller from handling the error a second time.
   if (completion != nullptr) {
      completion(clientData, messages, err);
      MsgList_Free(messages);
      return DISKLIBERR_ASYNC;
   }
   HandOver(messages, msgList);
   return err;
}

// Handles the filter side alone and stores no policy. A filter policy gets the fixed filter
// library error; anything else, null included, only makes the filter manager hear that the disk
// runs.
DiskLibError DiskLib_ChangeFilterPolicy(DiskHandle h, const char *policy)
{
   static const char fn[] = "DiskLib_ChangeFilterPolicy";
   if (!ValidHandle(h)) {
      return DISKLIBERR_INVAL;
   }
   if (h->openFlags & DISKLIB_OPEN_MULTIWRITER) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Cannot change filter policy when disk is opened shared.");
      return DISKLIBERR_UNSUPPORTEDFEATURE;
   }
   if (DiskLibIsIOFilterPolicy(policy)) {
      DiskLibError err = DiskLib_MakeErrorFromFiltLib(kFiltLibSystemError);
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to get filter config: %s", Text(err));
      return err;
   }
   DiskLib_VDFMVerifyUnstun(h);
   return DISKLIBERR_SUCCESS;
}

// On failure *matches keeps whatever the caller put there, so it is meaningful only after success.
// Null is allowed for both outputs.
DiskLibError DiskLib_MatchFilterConfigWithHandle(DiskHandle h, const char *policy, void *,
                                                 char **scrubbedPolicy, void *, bool *matches)
{
   static const char fn[] = "DiskLib_MatchFilterConfigWithHandle";
   if (!ValidHandle(h)) {
      return DISKLIBERR_INVAL;
   }
   if (scrubbedPolicy != nullptr) {
      *scrubbedPolicy = nullptr;
   }
   /* No handle keeps a filter context here: one is made for the call. */
   DiskLibError err = DiskLibFilterAndSidecarInit(h, nullptr, true);
   if (DISKLIB_FAILED(err)) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to init sidecar and filter context: %s",
                Text(err));
      return err;
   }
   if (DiskLibIsIOFilterPolicy(policy)) {
      err = DiskLib_MakeErrorFromFiltLib(kFiltLibSystemError);
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to get IO filter config: %s", Text(err));
   } else {
      if (scrubbedPolicy != nullptr) {
         *scrubbedPolicy = Util_SafeStrdup(policy != nullptr ? policy : "");
      }
      if (matches != nullptr) {
         *matches = true;
      }
   }
   // Has to run after either outcome above, because the context was made for this call only. The
   // earlier error takes precedence. If only this step fails, a policy copy already handed out
   // still belongs to the caller.
   DiskLibError exitErr = DiskLibFilterAndSidecarExit(h);
   if (DISKLIB_FAILED(exitErr)) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to destroy filter and sidecar context: %s",
                Text(exitErr));
      if (DISKLIB_SUCCEEDED(err)) {
         err = exitErr;
      }
   }
   return err;
}

DiskLibError DiskLib_MatchFilterConfig(const char *, const char *, bool *)
{
   DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Unsupported.", "DiskLib_MatchFilterConfig");
   return DISKLIBERR_UNSUPPORTEDFEATURE;
}

// Only the handle and the filter name are checked. With a completion the result is delivered
// before this returns, for bad parameters too, and the return value is ASYNC.
DiskLibError DiskLib_DoFilterPrivateOp(DiskHandle h, const char *filterName, const char *,
                                       const void *, uint32_t,
                                       DiskLibPolicyCompletionFn completion, void *clientData,
                                       MsgList **)
{
   static const char fn[] = "DiskLib_DoFilterPrivateOp";
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (!ValidHandle(h) || filterName == nullptr || filterName[0] == '\0') {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Invalid parameter.");
      err = DISKLIBERR_INVAL;
   }
   if (DISKLIB_FAILED(err)) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to do private operation on filter '%s': %s",
                filterName != nullptr ? filterName : "", Text(err));
   }
   if (completion != nullptr) {
      completion(clientData, nullptr, err);
      return DISKLIBERR_ASYNC;
   }
   return err;
}

// Tells the filter manager that the disk runs, without first looking up whether it has filters as
// ApplyFilterConfig does.
DiskLibError DiskLib_FlushFilters(DiskHandle h)
{
   if (!ValidHandle(h)) {
      POLICYLOG(DISKLIB_LOG_ERROR, "DiskLib_FlushFilters", "Invalid handle.");
      return DISKLIBERR_INVAL;
   }
   DiskLib_VDFMVerifyUnstun(h);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_EnumIOFilters(const char *path)
{
   static const char fn[] = "DiskLib_EnumIOFilters";
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_OpenWithInfo(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY,
                                           nullptr, &h, &info);
   if (DISKLIB_FAILED(err)) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to open disk '%s': %s",
                path != nullptr ? path : "", Text(err));
      return err;
   }
   // A failure here does not return at once, since the disk opened above still has to be closed.
   // Its error then wins over one from closing.
   err = DiskLibFilterAndSidecarReInit(h, info, true);
   if (DISKLIB_FAILED(err)) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to initialize filters and sidecars for disk '%s': %s",
                path, Text(err));
   }
   DiskLib_FreeInfo(info);
   DiskLibError closeErr = DiskLib_Close(h);
   return DISKLIB_FAILED(err) ? err : closeErr;
}

DiskLibError DiskLib_EnumIOFiltersWithHandle(DiskHandle h)
{
   static const char fn[] = "DiskLib_EnumIOFiltersWithHandle";
   if (!ValidHandle(h)) {
      return DISKLIBERR_INVAL;
   }
   const uint32_t both = DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY;
   // Both flags are required. A handle opened with DISKLIB_OPEN_RDONLY alone leaves just that bit
   // after the mask, which differs from both, so the call succeeds without touching the contexts.
   if ((h->openFlags & both) != both) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = DiskLibFilterAndSidecarReInit(h, nullptr, true);
   if (DISKLIB_FAILED(err)) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to init filters and sidecars: %s", Text(err));
      return err;
   }
   // The caller's handle stays open, so the contexts set up above are taken down explicitly here.
   err = DiskLibFilterAndSidecarExit(h);
   if (DISKLIB_FAILED(err)) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to exit filters and sidecars: %s", Text(err));
   }
   return err;
}

// Tests only that the "iofilters" entry can be read; its content is dropped without being looked
// at.
DiskLibError DiskLib_CheckIOFilters(DiskHandle h)
{
   if (!ValidHandle(h)) {
      return DISKLIBERR_INVAL;
   }
   char *filters = nullptr;
   DiskLibError err = DiskLib_DBGet(h, "iofilters", &filters);
   free(filters);
   return DISKLIB_FAILED(err) ? err : (DiskLibError)DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_FiltersNoOp(void)
{
   return DISKLIBERR_SUCCESS;
}

void DiskLib_FilterVoidNoOp(void) {}

// Checks everything first, then changes the digest, the top link's object and the filters in that
// order. Failures are returned without calling completion, which is left to the caller. ASYNC
// means the completion path has the result, and it may already have run. Either info may be null
// and is then fetched and released here.
DiskLibError DiskLibChangePolicy(DiskHandle h, const DiskLibInfo *givenInfo,
                                 const ChainInfo *givenChainInfo, const char *policy,
                                 DiskLibPolicyProgressFn progress, void *progressData,
                                 DiskLibPolicyCompletionFn completion, void *clientData,
                                 MsgList **msgList)
{
   static const char fn[] = "DiskLibChangePolicy";
   // Null is replaced rather than refused, so the change still takes place and the later calls and
   // log formats get a real string.
   if (policy == nullptr) {
      POLICYLOG(kDebug, fn, "No policy specified.");
      policy = "";
   }
   norvane::OwnedDiskInfo ownInfo;
   norvane::OwnedChainInfo ownChainInfo;
   const DiskLibInfo *info = givenInfo;
   const ChainInfo *chainInfo = givenChainInfo;
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (info == nullptr) {
      err = DiskLibGetInfo(h, norvane::Out(ownInfo), false, false, nullptr);
      if (DISKLIB_FAILED(err)) {
         POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to get disk info: %s", Text(err));
         return err;
      }
      info = ownInfo.get();
   }
   if (chainInfo == nullptr) {
      err = DiskChainGetInfo(h->chain, norvane::Out(ownChainInfo));
      if (DISKLIB_FAILED(err)) {
         POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to get chain info: %s", Text(err));
         return err;
      }
      chainInfo = ownChainInfo.get();
   }
   // TopObjectId looks at the first extent only, so with more of them the others would keep their
   // former policy.
   if (chainInfo->links[0]->extentCount > 1) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Multi-extent disks not supported.");
      return DISKLIBERR_INVAL;
   }
   void *config = nullptr;
   norvane::FreePtr<char> scrubbed;
   err = DiskLibValidateFilterConfig(h, info, chainInfo->numLinks, policy, &config,
                                     norvane::Out(scrubbed), msgList);
   if (DISKLIB_FAILED(err)) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Invalid policy '%s': %s", policy, Text(err));
      return err;
   }
   // Without object parameters the type is 0, which differs from kKovasObject, so the trial below
   // is skipped.
   uint32_t objType = info->objParams != nullptr ? info->objParams->objType : 0;
   if (objType == kKovasObject && DiskLibHasDigestHandle(h)) {
      ObjLibExtParams *probe = nullptr;
      // A dry run: the parameters are built only to learn whether the store accepts this policy
      // and are freed at once. It comes before the records exist and before the digest changes, so
      // a refusal can return with nothing to undo.
      ObjLibError oe = ObjLib_CreateExtParams(TopObjectId(chainInfo), kKovasObject, 1, 4,
                                              scrubbed.get(), nullptr, &probe);
      ObjLib_FreeExtParams(&probe);
      if (oe != OBJLIB_SUCCESS) {
         err = DiskLib_MakeErrorFromObjLib(oe);
         POLICYLOG(DISKLIB_LOG_ERROR, "DiskLibValidateKovasPolicy",
                   "Failed to get object create params: %s", Text(err));
         POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to validate Kovas policy '%s': %s", policy,
                   Text(err));
         return err;
      }
   }
   PolicyOwner *o = NewOwner(h, config, chainInfo->links[0]->capacity, progress, progressData,
                             completion, clientData);
   // The digest goes first: if the top object then refuses, the recorded old policy allows a step
   // back.
   err = ChangeDigestPolicy(h, info, scrubbed.get(), o);
   if (DISKLIB_SUCCEEDED(err)) {
      const char *object = TopObjectId(chainInfo);
      PolicyProgress *r = o->record;
      r->objCompletion.callback = ChangeObjConfigCB;
      r->objCompletion.clientData = o;
      // Without a client completion the store gets no callback either, and its result is dealt
      // with in the lines below.
      ObjLibSetExtParamsCompletion *objCompletion =
         completion != nullptr ? &r->objCompletion : nullptr;
      ObjLibError oe;
      if (DiskLib_CreateTypeIsGrained((DiskLibCreateType)chainInfo->links[0]->createType)) {
         // Only policy and objType are filled in, the rest is zero, and the string is borrowed
         // from scrubbed.
         ObjLibExtParams p = {};
         p.policy = scrubbed.get();
         p.objType = objType;
         oe = ObjLib_SetExtParams(object, OBJLIB_SET_POLICY, &p, r, objCompletion, msgList);
      } else {
         oe = ObjLib_SetPolicy(object, scrubbed.get(), r, objCompletion, msgList);
      }
      err = DiskLib_MakeErrorFromObjLib(oe);
      if (err == DISKLIBERR_ASYNC) {
         /* The completion owns the records now. */
         o = nullptr;
      } else if (DISKLIB_SUCCEEDED(err)) {
         // The store finished at once, so ChangeObjConfigCB is not relied on and the filter step
         // is run here. With a completion it delivers the result and frees the records, hence the
         // cleared pointer below.
         err = ApplyFilterConfig(h, config, completion != nullptr ? FinishOwner : nullptr, o);
         if (err == DISKLIBERR_ASYNC) {
            o = nullptr;
         }
      }
   }
   // ASYNC is tested separately so that a change handed to the completion path is neither logged
   // as failed nor undone, whatever DISKLIB_FAILED makes of that code.
   if (DISKLIB_FAILED(err) && err != DISKLIBERR_ASYNC) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to set policy: %s", Text(err));
      if (o != nullptr) {
         // Covers failures of the store and of the filter step. If the digest change itself
         // failed, its fields are still null and this does nothing.
         PutDigestPolicyBack(o, DISKLIB_LOG_INFO);
      }
   }
   FreeOwner(o);
   return err;
}

// Opens the disk, changes the policy without a completion and closes it again, so the result comes
// back as the return value. A null path is left to the open call to judge.
DiskLibError DiskLibChangePolicyWithOpen(const char *path, uint32_t openFlags,
                                         const char *policy, DiskLibPolicyProgressFn progress,
                                         void *progressData, MsgList **msgList)
{
   static const char fn[] = "DiskLibChangePolicyWithOpen";
   if (!DiskLib_IsInitialized()) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "DiskLib not initialized.");
      return DISKLIBERR_NOINIT;
   }
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_OpenWithInfo(path, openFlags, nullptr, &h, &info);
   if (DISKLIB_FAILED(err)) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to open disk '%s': %s",
                path != nullptr ? path : "", Text(err));
      return err;
   }
   ChainInfo *chainInfo = nullptr;
   err = DiskChainGetInfo(h->chain, &chainInfo);
   if (DISKLIB_SUCCEEDED(err)) {
      // A failure to set up the contexts is only logged, and the policy change is still tried.
      if (h->openFlags & DISKLIB_OPEN_NOIO) {
         DiskLibError e = DiskLibFilterAndSidecarInit(h, info, true);
         if (DISKLIB_FAILED(e)) {
            POLICYLOG(DISKLIB_LOG_INFO, fn, "Failed to init FiltLib and Sidecar on '%s': %s",
                      path, Text(e));
         }
      }
      // Passing both infos spares a second lookup. They remain this function's property and are
      // freed at its end.
      err = DiskLibChangePolicy(h, info, chainInfo, policy, progress, progressData, nullptr,
                                nullptr, msgList);
      if (DISKLIB_FAILED(err)) {
         POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to change policy: %s", Text(err));
      }
   }
   // The disk is closed whatever happened before, and a close error is returned only if nothing
   // failed earlier.
   DiskLibError closeErr = DiskLib_Close(h);
   if (DISKLIB_FAILED(closeErr)) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to close '%s': %s", path, Text(closeErr));
      if (DISKLIB_SUCCEEDED(err)) {
         err = closeErr;
      }
   }
   DiskChainFreeInfo(chainInfo);
   DiskLib_FreeInfo(info);
   return err;
}

// Tries twice: first with DISKLIB_OPEN_NOIO, then, after any failure, with DISKLIB_OPEN_LOCK and
// DISKLIB_OPEN_PARENT. The second attempt's result is the one returned. If msgList is given,
// *msgList must be initialised, because the retry frees it.
DiskLibError DiskLib_ChangePolicy(const char *path, const char *policy,
                                  DiskLibPolicyProgressFn progress, void *progressData,
                                  MsgList **msgList)
{
   static const char fn[] = "DiskLib_ChangePolicy";
   DiskLibError err =
      DiskLibChangePolicyWithOpen(path, DISKLIB_OPEN_NOIO, policy, progress, progressData,
                                  msgList);
   if (DISKLIB_SUCCEEDED(err)) {
      return err;
   }
   // Drops the first attempt's messages so that the caller sees only those of the attempt whose
   // result it gets.
   if (msgList != nullptr) {
      MsgList_Free(*msgList);
      *msgList = nullptr;
   }
   err = DiskLibChangePolicyWithOpen(path, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, policy,
                                     progress, progressData, msgList);
   if (DISKLIB_FAILED(err) && err != DISKLIBERR_ASYNC) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to change policy: %s", Text(err));
   }
   return err;
}

DiskLibError DiskLib_ChangePolicyWithHandle(DiskHandle h, const char *policy,
                                            DiskLibPolicyProgressFn progress,
                                            void *progressData,
                                            DiskLibPolicyCompletionFn completion,
                                            void *clientData, MsgList **msgList)
{
   static const char fn[] = "DiskLib_ChangePolicyWithHandle";
   // An invalid handle is reported by the return value alone; the completion is not called.
   if (!ValidHandle(h)) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Invalid handle.");
      return DISKLIBERR_INVAL;
   }
   MsgList *messages = nullptr;
   DiskLibError err = DiskLibChangePolicy(h, nullptr, nullptr, policy, progress, progressData,
                                          completion, clientData, &messages);
   if (DISKLIB_FAILED(err) && err != DISKLIBERR_ASYNC) {
      POLICYLOG(DISKLIB_LOG_ERROR, fn, "Failed to change policy: %s", Text(err));
   }
   // The change ended without passing through the completion path, so the client is told here and
   // the caller gets ASYNC. When ASYNC came back from the change, calling the completion here
   // would report the result twice.
   if (completion != nullptr && err != DISKLIBERR_ASYNC) {
      completion(clientData, messages, err);
      MsgList_Free(messages);
      return DISKLIBERR_ASYNC;
   }
   HandOver(messages, msgList);
   return err;
}

}  // extern "C"
