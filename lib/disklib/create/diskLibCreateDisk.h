/*
 * Making new disks: a parentless disk from a create request, and a child
 * disk over an open disk.
 */
#ifndef DISKLIB_DISKLIBCREATEDISK_H
#define DISKLIB_DISKLIBCREATEDISK_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibCreateParam.h"
#include "unicode/unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ENCODING when the locale's encoding is not a known one. */
DiskLibError DiskLib_Create(DiskLibCreateParam *param, DiskLibProgressFunc progress,
                            void *progressData);
/* The worker; clone is handed to the flat extents' creator. */
DiskLibError DiskLibCreateInt(DiskLibCreateParam *param, bool clone, bool encodingSpecified,
                              int32_t encoding, DiskLibProgressFunc progress,
                              void *progressData);
/* The last step of every create type: checks, free space, the link layer. */
DiskLibError DiskLibCreateCustom(DiskLibCreateParam *custom, DiskLibProgressFunc progress,
                                 void *progressData);
/* Index 0 is the name itself, then "%s-%02d%s" (".REDO" kept last). */
char *DiskLibLegacyExtentName(const char *name, int32_t index);
/* A policy that asks for I/O filters is refused (FILTLIB 28). */
DiskLibError DiskLibHandlePolicyForCreate(struct ObjLibExtParams *objParams);

/*
 * A child of the open parent: its capacity is the parent's, its content
 * IDs the parent's, its parent hint relative when the parent lies in the
 * child's directory or below.  A failure leaves no file of the child.
 */
DiskLibError DiskLib_CreateChild(DiskHandle parent, DiskLibCreateParam *param,
                                 DiskLibProgressFunc progress, void *progressData);
DiskLibError DiskLibCreateChildSparse(DiskHandle parent, DiskLibCreateParam *param,
                                      DiskLibProgressFunc progress, void *progressData);
/* A second child of the disk's parent (its link at offset 1). */
DiskLibError DiskLibCreateSiblingInt(DiskHandle disk, DiskLibCreateParam *param,
                                     DiskLibProgressFunc progress, void *progressData,
                                     bool withDigest);
DiskLibError DiskLib_CreateSibling(DiskHandle disk, DiskLibCreateParam *param,
                                   DiskLibProgressFunc progress, void *progressData);
/* Kernel-module filters attached to disk are detached for a child's creation
 * or a revert (logged in fn's name) and attached again after it. */
DiskLibError DiskLibCreateDetachVdfm(DiskHandle disk, const char *fn, bool *detached);
void DiskLibCreateReattachVdfm(DiskHandle disk, const char *fn, bool detached, const char *what);
/* Hands the parent's filter state to a new (or reverted) child: its change
 * tracking, copies of its sidecars, its "KMFilters"; stores childInfo (may
 * be NULL) on the child. */
DiskLibError DiskLibCloneFiltersInt(const char *childName, DiskHandle parent, DiskHandle child,
                                    DiskLibInfo *childInfo, DiskLibProgressFunc progress,
                                    void *progressData);
/* The parent hint a child at childPath records for parentPath (heap). */
char *DiskLibChildParentHint(const char *childPath, const char *parentPath);

/* Tests: the locale's encoding; a failure for the post-create key writes
 * (key "geometry" for the geometry); NULL restores. */
void DiskLibCreateTestSetEncodingHook(StringEncoding (*hook)(void));
void DiskLibCreateTestSetPostCreateFault(DiskLibError (*fault)(const char *key));
/* Tests: an error the child's post-processing fails with (NULL: none). */
void DiskLibCreateTestSetChildPostFault(DiskLibError (*fault)(void));

#ifdef __cplusplus
}
#endif

#endif
