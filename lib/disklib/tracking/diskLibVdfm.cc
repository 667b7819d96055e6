/*
 * Kernel-module filters: the handle's filter state and the filter manager
 * library under it.  The manager library here is the one of a host without
 * kernel filters: it knows no filter name and acts on nothing, so the layer
 * above refuses every attach and reports that nothing is attached.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "disklib/chains/chain.h"
#include "disklib/tracking/diskLibFilter.h"
#include "disklib/diskLibInt.h"
#include "disklib/tracking/diskLibVdfm.h"
#include "system/hostinfo.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "objlib/objlib.h"

#define VDFMLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_VDFM   : " fmt, ##__VA_ARGS__)

namespace {

constexpr int kDebug = 8;
/* The object library's "unsupported" class. */
constexpr uint64_t kUnsupported = OBJLIB_CLASS_UNSUPPORTED;
const char kKMFilters[] = "KMFilters";

DiskLibVDFMState *StateOf(DiskHandle h)
{
   return h != nullptr ? static_cast<DiskLibVDFMState *>(h->vdfmState) : nullptr;
}

/* NOINIT before initialisation, INVAL without a handle or a state. */
DiskLibError CheckCall(DiskHandle h)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (h == nullptr || h->vdfmState == nullptr) {
      return DISKLIBERR_INVAL;
   }
   return DISKLIBERR_SUCCESS;
}

std::vector<std::string> SplitList(const char *list)
{
   std::vector<std::string> names;
   std::string current;
   for (const char *p = list != nullptr ? list : ""; ; p++) {
      if (*p == ',' || *p == '\0') {
         if (!current.empty()) {
            names.push_back(current);
         }
         current.clear();
         if (*p == '\0') {
            break;
         }
      } else {
         current += *p;
      }
   }
   return names;
}

void FreeState(DiskLibVDFMState *s)
{
   VDFMlib_DestroyContext(s->context);
   if (s->backing != nullptr) {
      ObjLib_FreeExtParams(&s->backing);
   }
   free(s);
}

DiskLibError IsAttachAllowed(DiskHandle h, DiskLibVDFMState *s)
{
   static const char fn[] = "DiskLibVDFMIsAttachAllowed";
   if (!Hostinfo_OSIsBasalt()) {
      VDFMLOG(DISKLIB_LOG_ERROR,
              "%s: Failing attempt to attach VDFM filters on a non-Brakk host.\n", fn);
      return DISKLIBERR_NOTSUPPORTED;
   }
   if (h->openFlags & DISKLIB_OPEN_HOSTEDIO) {
      VDFMLOG(DISKLIB_LOG_ERROR,
              "%s: Failing attempt to attach VDFM filters on a disk opened with "
              "OPEN_HOSTED_IO.\n",
              fn);
      return DISKLIBERR_NOTSUPPORTED;
   }
   if (!DiskLib_CreateTypeIsFilterCapable(s->createType)) {
      VDFMLOG(DISKLIB_LOG_ERROR,
              "%s: Failing attempt to attach VDFM filters on a disk with incompatible create "
              "type %s.\n",
              fn, DiskLib_CreateTypeNameChecked(s->createType));
      return DISKLIBERR_NOTSUPPORTED;
   }
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_GetInfo(h, &info);
   if (DISKLIB_FAILED(err)) {
      VDFMLOG(DISKLIB_LOG_ERROR, ":%s: Failed to get disk info: \"%s\" (%d).\n", fn,
              DiskLib_Err2String(err), (int)err);
      return DISKLIBERR_NOTSUPPORTED;
   }
   /* No disk of this host lives on persistent memory. */
   DiskLib_FreeInfo(info);
   return DISKLIBERR_SUCCESS;
}

DiskLibError AttachOne(DiskHandle h, const std::string &name, bool persist)
{
   static const char fn[] = "DiskLibVDFMFilterAttachOne";
   DiskLibVDFMState *s = StateOf(h);
   if (!VDFMlib_IsValidFilterName(name.c_str())) {
      VDFMLOG(DISKLIB_LOG_ERROR, "%s: Filter name %s is invalid.\n", fn, name.c_str());
      return DISKLIBERR_INVAL;
   }
   if (!s->filteringStarted) {
      DiskLibError err = IsAttachAllowed(h, s);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      const DiskLibOptions *o = DiskLib_GetOptions();
      const char *aio = (h->openFlags & DISKLIB_OPEN_DIRECT) && o->altAioMgrName != nullptr
                           ? o->altAioMgrName
                           : o->aioMgrName;
      uint64_t st = VDFMlib_StartFiltering(s->context, s->backing, aio, &s->backingAnswer1,
                                           &s->backingAnswer2);
      if (st != OBJLIB_SUCCESS) {
         err = DiskLib_MakeErrorFromObjLib(st);
         VDFMLOG(DISKLIB_LOG_ERROR, "%s: VDFMlib_StartFiltering failed: %s (0x%lx).\n", fn,
                 DiskLib_Err2String(err), (unsigned long)st);
         return err;
      }
      s->filteringStarted = true;
   }
   if (VDFMlib_FindFilter(s->context, name.c_str())) {
      VDFMLOG(DISKLIB_LOG_ERROR, "%s: Filter %s is already attached.\n", fn, name.c_str());
      return DISKLIBERR_INVAL;
   }
   uint64_t st = VDFMlib_FilterAttach(s->context, name.c_str());
   if (st != OBJLIB_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromObjLib(st);
      VDFMLOG(DISKLIB_LOG_ERROR, "%s: VDFMlib_FilterAttach failed for filter name %s: %s (0x%lx).\n",
              fn, name.c_str(), DiskLib_Err2String(err), (unsigned long)st);
      return err;
   }
   if (persist) {
      DiskLibError err = DiskLib_DBSetDelimited(h, true, kKMFilters, ',', name.c_str());
      if (DISKLIB_FAILED(err)) {
         VDFMLOG(DISKLIB_LOG_ERROR, "%s: DiskLib_DBSetDelimited failed: %s (0x%x).\n", fn,
                 DiskLib_Err2String(err), (unsigned)err);
         (void)VDFMlib_FilterDetach(s->context, name.c_str());
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DetachOne(DiskHandle h, const std::string &name, bool persist)
{
   static const char fn[] = "DiskLibVDFMFilterDetach";
   DiskLibVDFMState *s = StateOf(h);
   if (!VDFMlib_FindFilter(s->context, name.c_str())) {
      VDFMLOG(DISKLIB_LOG_ERROR, "%s: Filter %s is not attached.\n", fn, name.c_str());
      return DISKLIBERR_INVAL;
   }
   uint64_t st = VDFMlib_FilterDetach(s->context, name.c_str());
   if (st != OBJLIB_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromObjLib(st);
      VDFMLOG(DISKLIB_LOG_ERROR, "%s: VDFMlib_FilterDetach failed for filter %s: %s (0x%lx).\n",
              fn, name.c_str(), DiskLib_Err2String(err), (unsigned long)st);
      return err;
   }
   if (persist) {
      DiskLibError err = DiskLib_DBSetDelimited(h, false, kKMFilters, ',', name.c_str());
      if (DISKLIB_FAILED(err)) {
         VDFMLOG(DISKLIB_LOG_ERROR, "%s: DiskLlib_DBSetDelimited for filter %s failed: %s (0x%x).\n",
                 fn, name.c_str(), DiskLib_Err2String(err), (unsigned)err);
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

void CountFilter(void *data, const char *)
{
   (*static_cast<uint32_t *>(data))++;
}

}  // namespace

extern "C" {

/* The filter manager library of a host without kernel filters. */
struct VDFMlibContext {
   int unused;
};

VDFMlibContext *VDFMlib_CreateContext(void)
{
   return nullptr;
}

void VDFMlib_DestroyContext(VDFMlibContext *) {}

bool VDFMlib_IsValidFilterName(const char *)
{
   return false;
}

bool VDFMlib_FindFilter(VDFMlibContext *, const char *)
{
   return false;
}

void VDFMlib_IterateFilters(VDFMlibContext *, VDFMlibFilterFunc, void *) {}

uint64_t VDFMlib_StartFiltering(VDFMlibContext *, const void *, const char *, uint64_t *,
                                uint64_t *)
{
   return kUnsupported;
}

uint64_t VDFMlib_StopFiltering(VDFMlibContext *)
{
   return kUnsupported;
}

uint64_t VDFMlib_FilterAttach(VDFMlibContext *, const char *)
{
   return kUnsupported;
}

uint64_t VDFMlib_FilterDetach(VDFMlibContext *, const char *)
{
   return kUnsupported;
}

uint64_t VDFMlib_FilterDetachAll(VDFMlibContext *)
{
   return kUnsupported;
}

uint64_t VDFMlib_FilterControl(VDFMlibContext *, const char *, const char *)
{
   return kUnsupported;
}

uint64_t VDFMlib_NotifyStun(VDFMlibContext *)
{
   return kUnsupported;
}

uint64_t VDFMlib_NotifyUnstun(VDFMlibContext *)
{
   return kUnsupported;
}

uint64_t VDFMlib_UpdateFileSize(VDFMlibContext *, uint64_t)
{
   return kUnsupported;
}

uint64_t VDFMlib_SetUnfilteredHandles(VDFMlibContext *, uint32_t, uint64_t)
{
   return kUnsupported;
}

DiskLibError DiskLibVDFMInit(DiskHandle h, const ChainInfo *chainInfo, uint64_t vdfmParam)
{
   static const char fn[] = "DiskLibVDFMInit";
   if (h->vdfmState != nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   if (h->openFlags & DISKLIB_OPEN_NOIO) {
      VDFMLOG(DISKLIB_LOG_DEBUG1,
              "%s: VDFM not being inited because it's an OPEN_NOIO open.\n", fn);
      return DISKLIBERR_SUCCESS;
   }
   DiskLibVDFMState *s = static_cast<DiskLibVDFMState *>(Util_SafeCalloc(1, sizeof *s));
   s->context = VDFMlib_CreateContext();
   ChainInfo *own = nullptr;
   if (chainInfo == nullptr) {
      DiskLibError err = DiskChainGetInfo(h->chain, &own);
      if (DISKLIB_FAILED(err)) {
         VDFMLOG(DISKLIB_LOG_ERROR, "%s: CHAIN_IF()->GetInfo failed: %s (0x%x).\n", fn,
                 DiskLib_Err2String(err), (unsigned)err);
         FreeState(s);
         return err;
      }
      chainInfo = own;
   }
   const LinkInfo *top = chainInfo->links[0];
   s->createType = (DiskLibCreateType)top->createType;
   (void)ObjLib_CopyExtParams(&top->objParams, &s->backing);
   s->vdfmParam = vdfmParam;
   DiskChainFreeInfo(own);
   h->vdfmState = s;
   if (h->openFlags & DISKLIB_OPEN_NOFILTERS) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = DiskLibVDFMAttachAllFromDDB(h);
   if (DISKLIB_FAILED(err)) {
      VDFMLOG(DISKLIB_LOG_ERROR, "%s: DiskLibVDFMAttachAllFromDDB failed : %s (0x%x).\n", fn,
              DiskLib_Err2String(err), (unsigned)err);
      h->vdfmState = nullptr;
      FreeState(s);
      return err;
   }
   VDFMLOG(kDebug, "%s: VDFM successfully inited.\n", fn);
   return DISKLIBERR_SUCCESS;
}

void DiskLibVDFMShutdown(DiskHandle h)
{
   static const char fn[] = "DiskLibVDFMShutdown";
   DiskLibVDFMState *s = StateOf(h);
   if (s == nullptr) {
      return;
   }
   if (s->filteringStarted) {
      uint64_t st = VDFMlib_StopFiltering(s->context);
      if (st != OBJLIB_SUCCESS) {
         VDFMLOG(DISKLIB_LOG_WARNING, "%s: VDFMlib_StopFiltering failed: %s (0x%lx).\n", fn,
                 DiskLib_Err2String(DiskLib_MakeErrorFromObjLib(st)), (unsigned long)st);
      }
   }
   h->vdfmState = nullptr;
   FreeState(s);
   VDFMLOG(kDebug, "%s: VDFM successfully shutdown.\n", fn);
}

DiskLibError DiskLibVDFMAttachAllFromDDB(DiskHandle h)
{
   static const char fn[] = "DiskLibVDFMAttachAllFromDDB";
   char *value = nullptr;
   DiskLibError err = DiskLibDBGet(h, kKMFilters, false, &value);
   if (DISKLIB_FAILED(err)) {
      VDFMLOG(DISKLIB_LOG_ERROR, "%s: DiskLibDBGet failed : %s (0x%x).\n", fn,
              DiskLib_Err2String(err), (unsigned)err);
      return err;
   }
   if (value != nullptr && value[0] != '\0') {
      VDFMLOG(DISKLIB_LOG_DEBUG1,
              "%s: Attaching all filters in existing VDFM DDB entry \"%s\".\n", fn, value);
      err = DiskLibVDFMAttachMultiple(h, value, false);
      if (DISKLIB_FAILED(err)) {
         VDFMLOG(DISKLIB_LOG_ERROR,
                 "%s: DiskLibVDFMAttachMultiple failed for filters %s: %s (0x%x).\n", fn, value,
                 DiskLib_Err2String(err), (unsigned)err);
      }
   }
   free(value);
   return err;
}

DiskLibError DiskLibVDFMAttachMultiple(DiskHandle h, const char *list, bool persist)
{
   static const char fn[] = "DiskLibVDFMAttachMultiple";
   for (const std::string &name : SplitList(list)) {
      DiskLibError err = AttachOne(h, name, persist);
      if (DISKLIB_FAILED(err)) {
         VDFMLOG(DISKLIB_LOG_ERROR, "%s: DiskLibVDFMFilterAttach failed for filter %s: %s (0x%x).\n",
                 fn, name.c_str(), DiskLib_Err2String(err), (unsigned)err);
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_VDFMFilterAttach(DiskHandle h, const char *list, bool persist)
{
   static const char fn[] = "DiskLib_VDFMFilterAttach";
   DiskLibError err = CheckCall(h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   VDFMLOG(kDebug, "%s: Attaching all filters in specified string %s, %s.\n", fn,
           list != nullptr ? list : "", persist ? "permanently" : "temporarily");
   err = DiskLibVDFMAttachMultiple(h, list, persist);
   if (DISKLIB_FAILED(err)) {
      VDFMLOG(DISKLIB_LOG_ERROR,
              "%s: DiskLibVDFMAttachMultiple failed for some filter in string %s: %s (0x%x).\n",
              fn, list != nullptr ? list : "", DiskLib_Err2String(err), (unsigned)err);
   }
   return err;
}

DiskLibError DiskLib_VDFMFilterAttachAll(DiskHandle h, DiskLibInfo *info)
{
   static const char fn[] = "DiskLib_VDFMFilterAttachAll";
   DiskLibError err = CheckCall(h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   VDFMLOG(kDebug, "%s: Reloading all filters from DDB.\n", fn);
   err = DiskLibVDFMAttachAllFromDDB(h);
   if (DISKLIB_FAILED(err)) {
      VDFMLOG(DISKLIB_LOG_ERROR, "%s: DiskLibVDFMAttachAllFromDDB failed : %s (0x%x).\n", fn,
              DiskLib_Err2String(err), (unsigned)err);
      return err;
   }
   err = DiskLibFiltLibInit(h, info);
   if (DISKLIB_FAILED(err)) {
      VDFMLOG(DISKLIB_LOG_ERROR, "%s: DiskLibFiltLibInit failed: %s (0x%x).\n", fn,
              DiskLib_Err2String(err), (unsigned)err);
   }
   return err;
}

DiskLibError DiskLib_VDFMFilterDetach(DiskHandle h, const char *list, bool persist)
{
   static const char fn[] = "DiskLib_VDFMFilterDetach";
   DiskLibError err = CheckCall(h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const char *text = list != nullptr ? list : "";
   VDFMLOG(kDebug, "%s: Detaching all filters in specified string %s, %s.\n", fn, text,
           persist ? "permanently" : "temporarily");
   DiskLibError first = DISKLIBERR_SUCCESS;
   for (const std::string &name : SplitList(list)) {
      DiskLibError e = DetachOne(h, name, persist);
      if (DISKLIB_FAILED(e)) {
         VDFMLOG(DISKLIB_LOG_WARNING,
                 "%s: DiskLibVDFMFilterDetach failed for filter %s: %s (0x%x).\n",
                 "DiskLibVDFMDetachMultiple", name.c_str(), DiskLib_Err2String(e), (unsigned)e);
         if (DISKLIB_SUCCEEDED(first)) {
            first = e;
         }
      }
   }
   if (DISKLIB_FAILED(first)) {
      VDFMLOG(DISKLIB_LOG_ERROR,
              "%s: DiskLibVDFMFilterDetachMultiple failed for filters %s: %s (0x%x).\n", fn,
              text, DiskLib_Err2String(first), (unsigned)first);
   }
   return first;
}

DiskLibError DiskLib_VDFMFilterDetachAll(DiskHandle h, bool permanent)
{
   static const char fn[] = "DiskLib_VDFMFilterDetachAll";
   DiskLibError err = CheckCall(h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   VDFMLOG(kDebug, "%s: Detaching all filters %s.\n", fn,
           permanent ? "permanently" : "temporarily");
   DiskLibError first = DiskLibFiltLibExit(h);
   uint64_t st = VDFMlib_FilterDetachAll(StateOf(h)->context);
   if (st != OBJLIB_SUCCESS) {
      DiskLibError e = DiskLib_MakeErrorFromObjLib(st);
      VDFMLOG(DISKLIB_LOG_ERROR, "%s: VDFMlib_FilterDetachAll failed for some filter: %s (0x%lx).\n",
              fn, DiskLib_Err2String(e), (unsigned long)st);
      if (DISKLIB_SUCCEEDED(first)) {
         first = e;
      }
   }
   if (permanent) {
      DiskLibError e = DiskLibDBRemove(h, kKMFilters, false);
      if (DISKLIB_FAILED(e)) {
         VDFMLOG(DISKLIB_LOG_ERROR, "%s: DiskLibDBRemove on %s failed: %s (0x%x).\n", fn,
                 kKMFilters, DiskLib_Err2String(e), (unsigned)e);
         if (DISKLIB_SUCCEEDED(first)) {
            first = e;
         }
      }
   }
   return first;
}

DiskLibError DiskLib_VDFMFilterControl(DiskHandle h, const char *filterName,
                                       const char *request)
{
   static const char fn[] = "DiskLib_VDFMFilterControl";
   DiskLibError err = CheckCall(h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const char *name = filterName != nullptr ? filterName : "";
   if (!DiskLib_VDFMIsFilterAttached(h, name)) {
      VDFMLOG(DISKLIB_LOG_ERROR, "%s: Filter %s not found.\n", fn, name);
      return DISKLIBERR_INVAL;
   }
   uint64_t st = VDFMlib_FilterControl(StateOf(h)->context, name, request);
   if (st != OBJLIB_SUCCESS) {
      err = DiskLib_MakeErrorFromObjLib(st);
      VDFMLOG(DISKLIB_LOG_ERROR, "%s: VDFMlib_FilterControl failed for filter %s: %s (0x%lx).\n",
              fn, name, DiskLib_Err2String(err), (unsigned long)st);
   }
   return err;
}

DiskLibError DiskLib_VDFMNotifyStun(DiskHandle h)
{
   static const char fn[] = "DiskLib_VDFMNotifyStun";
   if (!DiskLibVDFMFiltersActive(h)) {
      return DISKLIBERR_SUCCESS;
   }
   uint64_t st = VDFMlib_NotifyStun(StateOf(h)->context);
   if (st == OBJLIB_SUCCESS) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = DiskLib_MakeErrorFromObjLib(st);
   VDFMLOG(DISKLIB_LOG_ERROR, "%s: VDFMlib_NotifyStun failed: %s (0x%lx).\n", fn,
           DiskLib_Err2String(err), (unsigned long)st);
   return err;
}

DiskLibError DiskLib_VDFMNotifyUnstun(DiskHandle h)
{
   static const char fn[] = "DiskLib_VDFMNotifyUnstun";
   if (!DiskLibVDFMFiltersActive(h)) {
      return DISKLIBERR_SUCCESS;
   }
   uint64_t st = VDFMlib_NotifyUnstun(StateOf(h)->context);
   if (st == OBJLIB_SUCCESS) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = DiskLib_MakeErrorFromObjLib(st);
   VDFMLOG(DISKLIB_LOG_ERROR, "%s: VDFMlib_NotifyUnstun failed: %s (0x%lx).\n", fn,
           DiskLib_Err2String(err), (unsigned long)st);
   return err;
}

void DiskLib_VDFMVerifyUnstun(DiskHandle h)
{
   if (DISKLIB_FAILED(DiskLib_VDFMNotifyUnstun(h))) {
      Panic_VerifyFailed("lib/disklib/diskLib", 8603);
   }
}

DiskLibError DiskLib_VDFMIterateFilters(DiskHandle h, VDFMlibFilterFunc func, void *data)
{
   DiskLibError err = CheckCall(h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (StateOf(h)->filteringStarted && func != nullptr) {
      VDFMlib_IterateFilters(StateOf(h)->context, func, data);
   }
   return DISKLIBERR_SUCCESS;
}

bool DiskLibVDFMFiltersActive(DiskHandle h)
{
   if (!DiskLib_IsInitialized()) {
      return false;
   }
   DiskLibVDFMState *s = StateOf(h);
   return s != nullptr && s->filteringStarted;
}

bool DiskLib_VDFMIsFilterAttached(DiskHandle h, const char *filterName)
{
   return DiskLibVDFMFiltersActive(h) && filterName != nullptr &&
          VDFMlib_FindFilter(StateOf(h)->context, filterName);
}

bool DiskLib_VDFMHasFilters(DiskHandle h)
{
   if (!DiskLibVDFMFiltersActive(h)) {
      return false;
   }
   uint32_t count = 0;
   VDFMlib_IterateFilters(StateOf(h)->context, CountFilter, &count);
   return count > 0;
}

DiskLibError DiskLibVDFMSetNewMetaHandles(DiskLibVDFMState *s, uint32_t metaHandle,
                                          uint64_t metaFileId)
{
   static const char fn[] = "DiskLibVDFMSetNewMetaHandles";
   if (s == nullptr) {
      return DISKLIBERR_INVAL;
   }
   VDFMLOG(kDebug, "%s: Setting newMetaOH %u and newMetaFid %ld...\n", fn, metaHandle,
           (long)metaFileId);
   uint64_t st = VDFMlib_SetUnfilteredHandles(s->context, metaHandle, metaFileId);
   if (st == OBJLIB_SUCCESS) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = DiskLib_MakeErrorFromObjLib(st);
   VDFMLOG(DISKLIB_LOG_ERROR, "%s: VDFMlib_SetUnfilteredHandles failed: %s (0x%lx).\n", fn,
           DiskLib_Err2String(err), (unsigned long)st);
   return err;
}

DiskLibError DiskLibVDFMUpdateFileSize(DiskHandle h, uint64_t bytes)
{
   static const char fn[] = "DiskLibVDFMUpdateFileSize";
   DiskLibError err = CheckCall(h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   VDFMLOG(kDebug, "%s: Setting newFileSize %ld...\n", fn, (long)bytes);
   uint64_t st = VDFMlib_UpdateFileSize(StateOf(h)->context, bytes);
   if (st == OBJLIB_SUCCESS) {
      return DISKLIBERR_SUCCESS;
   }
   err = DiskLib_MakeErrorFromObjLib(st);
   VDFMLOG(DISKLIB_LOG_ERROR, "%s: VDFMlib_UpdateFileSize failed: %s (0x%lx).\n", fn,
           DiskLib_Err2String(err), (unsigned long)st);
   return err;
}

}  // extern "C"
