/*
 * Whole-disk jobs handed to the chain (shrink, unmap, defragment), the key
 * operations on an open disk, and the checks before a combine.  A job
 * given a completion answers the chain's answer (normally ASYNC); without
 * one it waits for the handle and answers the result.
 */
#ifndef DISKLIB_DISKLIBMAINT_H
#define DISKLIB_DISKLIBMAINT_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibAsync.h"
#include "disklib/diskLibCreate.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafeUserRing;
struct KeyLocatorState;

DiskLibError DiskLib_Shrink(DiskHandle handle, DiskLibProgressFunc progress, void *progressData,
                            DiskLibAsyncCompletion completion, void *completionData,
                            uint32_t arg1, uint32_t arg2);
DiskLibError DiskLib_ShrinkCancel(DiskHandle handle, DiskLibAsyncCompletion completion,
                                  void *completionData);
/* RDONLY for a handle opened without I/O or read-only. */
DiskLibError DiskLib_Unmap(DiskHandle handle, uint64_t start, uint64_t count,
                           DiskLibProgressFunc progress, void *progressData,
                           DiskLibAsyncCompletion completion, void *completionData);
/* Synchronous only. */
DiskLibError DiskLib_Defragment(DiskHandle handle, DiskLibProgressFunc progress,
                                void *progressData, uint32_t arg);
/* NOKEY for a missing or empty ring. */
DiskLibError DiskLib_Rekey(DiskHandle handle, struct KeySafeUserRing *ring);
DiskLibError DiskLib_RekeyWithFQID(DiskHandle handle, const char *keyId,
                                   struct KeyLocatorState *state);
DiskLibError DiskLib_ReencryptDescriptor(DiskHandle handle, struct KeySafeUserRing *ring);
/* Whether the destination's file system has room to combine numLinks
 * links from linkOffset; INVAL for fewer than two links or a range outside
 * the chain. */
DiskLibError DiskLib_IsCombinePossible(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                                       DiskLibProgressFunc progress, void *progressData);
DiskLibError DiskLib_FixDescriptorAfterCombine(DiskHandle handle, uint32_t linkOffset,
                                               uint32_t numLinks);
/* A done-bytes / total-bytes report as sectors into the record; "continue"
 * without one. */
bool DiskLibProgressBytes(DiskLibProgressRecord *record, uint64_t doneBytes,
                          uint64_t totalBytes);
bool DiskLibFileSizeSupported(const char *path, uint64_t bytes, bool useDirectory);

#ifdef __cplusplus
}
#endif

#endif
