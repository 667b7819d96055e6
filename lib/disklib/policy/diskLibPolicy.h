/*
 * Storage policies and I/O filters as the disk library offers them: a
 * policy is an opaque document for the object store behind a disk, handed
 * on unchanged; a policy in the I/O-filter namespace (first non-blank
 * character "<" and an element "<namespace>IOFILTERS</namespace>") asks
 * for filters, which this build has no library for and refuses with
 * FILTLIB 28.  Every other filter request succeeds without effect.
 *
 * Calls given a completion return ASYNC and finish through it exactly once
 * with (clientData, messages, result); without one they return the result
 * and move their messages to *msgList.
 */
#ifndef DISKLIB_DISKLIBPOLICY_H
#define DISKLIB_DISKLIBPOLICY_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "text/msgList.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ChainInfo;

typedef void (*DiskLibPolicyCompletionFn)(void *clientData, MsgList *messages,
                                          DiskLibError result);
/* done and total in bytes; the answer is not read (the work continues). */
typedef bool (*DiskLibPolicyProgressFn)(void *clientData, uint64_t done, uint64_t total);

bool DiskLibIsIOFilterPolicy(const char *policy);

/* *filterConfig is always NULL here; *scrubbedPolicy (when asked for) a
 * heap copy of the policy. */
DiskLibError DiskLibValidateFilterConfig(DiskHandle handle, const DiskLibInfo *info,
                                         int32_t numLinks, const char *policy,
                                         void **filterConfig, char **scrubbedPolicy,
                                         MsgList **msgList);
DiskLibError DiskLib_SetSpifFilters(DiskHandle handle, const char *spifList,
                                    DiskLibPolicyProgressFn progress, void *progressData,
                                    DiskLibPolicyCompletionFn completion, void *clientData,
                                    MsgList **msgList);
DiskLibError DiskLib_ChangeFilterPolicy(DiskHandle handle, const char *policy);
DiskLibError DiskLib_MatchFilterConfigWithHandle(DiskHandle handle, const char *policy,
                                                 void *reserved1, char **scrubbedPolicy,
                                                 void *reserved2, bool *matches);
DiskLibError DiskLib_MatchFilterConfig(const char *path, const char *policy, bool *matches);
/* A private request to one filter: opName and its argument bytes. */
DiskLibError DiskLib_DoFilterPrivateOp(DiskHandle handle, const char *filterName,
                                       const char *opName, const void *args, uint32_t argsSize,
                                       DiskLibPolicyCompletionFn completion, void *clientData,
                                       MsgList **msgList);
DiskLibError DiskLib_FlushFilters(DiskHandle handle);
DiskLibError DiskLib_EnumIOFilters(const char *path);
DiskLibError DiskLib_EnumIOFiltersWithHandle(DiskHandle handle);
DiskLibError DiskLib_CheckIOFilters(DiskHandle handle);
DiskLibError DiskLib_FiltersNoOp(void);
void DiskLib_FilterVoidNoOp(void);

/* info and chainInfo may be NULL (then they are read here). */
DiskLibError DiskLibChangePolicy(DiskHandle handle, const DiskLibInfo *info,
                                 const struct ChainInfo *chainInfo, const char *policy,
                                 DiskLibPolicyProgressFn progress, void *progressData,
                                 DiskLibPolicyCompletionFn completion, void *clientData,
                                 MsgList **msgList);
DiskLibError DiskLibChangePolicyWithOpen(const char *path, uint32_t openFlags,
                                         const char *policy, DiskLibPolicyProgressFn progress,
                                         void *progressData, MsgList **msgList);
DiskLibError DiskLib_ChangePolicy(const char *path, const char *policy,
                                  DiskLibPolicyProgressFn progress, void *progressData,
                                  MsgList **msgList);
DiskLibError DiskLib_ChangePolicyWithHandle(DiskHandle handle, const char *policy,
                                            DiskLibPolicyProgressFn progress,
                                            void *progressData,
                                            DiskLibPolicyCompletionFn completion,
                                            void *clientData, MsgList **msgList);

#ifdef __cplusplus
}
#endif

#endif
