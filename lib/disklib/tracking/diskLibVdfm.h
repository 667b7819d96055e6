/*
 * The kernel-module filters of a disk ("KMFilters", names separated by ",")
 * as the filter manager library drives them, and that library's entry
 * points.  The manager library of this build attaches nothing: every name
 * fails its check, every entry that would act answers the object library's
 * "unsupported" class (11), so a disk that lists such filters cannot be
 * opened for I/O unless OPEN_NOFILTERS asks for it.
 */
#ifndef DISKLIB_DISKLIBVDFM_H
#define DISKLIB_DISKLIBVDFM_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ChainInfo;

/* The filter manager library (status values are object-library errors). */
typedef struct VDFMlibContext VDFMlibContext;
typedef void (*VDFMlibFilterFunc)(void *data, const char *filterName);
VDFMlibContext *VDFMlib_CreateContext(void);
void VDFMlib_DestroyContext(VDFMlibContext *context);
bool VDFMlib_IsValidFilterName(const char *name);
bool VDFMlib_FindFilter(VDFMlibContext *context, const char *name);
void VDFMlib_IterateFilters(VDFMlibContext *context, VDFMlibFilterFunc func, void *data);
uint64_t VDFMlib_StartFiltering(VDFMlibContext *context, const void *backing,
                                const char *aioMgrName, uint64_t *answer1, uint64_t *answer2);
uint64_t VDFMlib_StopFiltering(VDFMlibContext *context);
uint64_t VDFMlib_FilterAttach(VDFMlibContext *context, const char *name);
uint64_t VDFMlib_FilterDetach(VDFMlibContext *context, const char *name);
uint64_t VDFMlib_FilterDetachAll(VDFMlibContext *context);
uint64_t VDFMlib_FilterControl(VDFMlibContext *context, const char *name, const char *request);
uint64_t VDFMlib_NotifyStun(VDFMlibContext *context);
uint64_t VDFMlib_NotifyUnstun(VDFMlibContext *context);
uint64_t VDFMlib_UpdateFileSize(VDFMlibContext *context, uint64_t bytes);
uint64_t VDFMlib_SetUnfilteredHandles(VDFMlibContext *context, uint32_t metaHandle,
                                      uint64_t metaFileId);

/* A handle's filter state (its vdfmState), only for handles with I/O. */
typedef struct DiskLibVDFMState {
   VDFMlibContext *context;
   bool filteringStarted;
   ObjLibExtParams *backing;      /* the top link's backing object */
   uint64_t backingAnswer1;       /* what starting the filtering gave back */
   uint64_t backingAnswer2;
   DiskLibCreateType createType;  /* the top link's */
   uint64_t vdfmParam;
} DiskLibVDFMState;

/* At open: builds the state and attaches what "KMFilters" lists (unless
 * OPEN_NOFILTERS); chainInfo may be NULL. */
DiskLibError DiskLibVDFMInit(DiskHandle handle, const struct ChainInfo *chainInfo,
                             uint64_t vdfmParam);
void DiskLibVDFMShutdown(DiskHandle handle);
DiskLibError DiskLibVDFMAttachAllFromDDB(DiskHandle handle);
DiskLibError DiskLibVDFMAttachMultiple(DiskHandle handle, const char *list, bool persist);

DiskLibError DiskLib_VDFMFilterAttach(DiskHandle handle, const char *list, bool persist);
DiskLibError DiskLib_VDFMFilterAttachAll(DiskHandle handle, DiskLibInfo *info);
DiskLibError DiskLib_VDFMFilterDetach(DiskHandle handle, const char *list, bool persist);
DiskLibError DiskLib_VDFMFilterDetachAll(DiskHandle handle, bool permanent);
DiskLibError DiskLib_VDFMFilterControl(DiskHandle handle, const char *filterName,
                                       const char *request);
DiskLibError DiskLib_VDFMNotifyStun(DiskHandle handle);
DiskLibError DiskLib_VDFMNotifyUnstun(DiskHandle handle);
/* An unstun that fails ends the process. */
void DiskLib_VDFMVerifyUnstun(DiskHandle handle);
DiskLibError DiskLib_VDFMIterateFilters(DiskHandle handle, VDFMlibFilterFunc func, void *data);
bool DiskLibVDFMFiltersActive(DiskHandle handle);
bool DiskLib_VDFMIsFilterAttached(DiskHandle handle, const char *filterName);
bool DiskLib_VDFMHasFilters(DiskHandle handle);
DiskLibError DiskLibVDFMSetNewMetaHandles(DiskLibVDFMState *state, uint32_t metaHandle,
                                          uint64_t metaFileId);
DiskLibError DiskLibVDFMUpdateFileSize(DiskHandle handle, uint64_t bytes);

#ifdef __cplusplus
}
#endif

#endif
