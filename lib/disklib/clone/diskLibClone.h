/*
 * What the clone keeps inside the library: its progress record, which
 * weighs the creation of a preallocated destination against the copy, and
 * the progress callback creation and copy report through.
 */
#ifndef DISKLIB_DISKLIBCLONE_H
#define DISKLIB_DISKLIBCLONE_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DiskLibCloneProgressState {
   DiskLibProgressFunc progressFunc;   /* the caller's, or NULL */
   void *progressData;
   uint64_t totalWork;
   uint64_t workDone;
   uint64_t lastPos;
   uint8_t creating;                   /* the destination is being made */
   uint8_t twoPhase;                   /* creation is counted too */
} DiskLibCloneProgressState;

/* Folds one report (pos of max) into the state; the caller's answer, TRUE
 * without a caller. */
bool DiskLibCloneProgress(void *state, uint64_t pos, uint64_t max);

/* The copy of a clone and its completion: the source's data (its whole
 * chain with wholeDisk, else its leaf link's) into the open destination,
 * whose leaf then takes sourceCID as its content ID. */
DiskLibError DiskLibCloneChain(DiskHandle source, DiskHandle dest, DiskLibCloneProgressState *state,
                               uint32_t sourceCID, bool wholeDisk);

/* DiskLib_SpaceNeededForClone without the digest disk's share. */
DiskLibError DiskLibSpaceNeededForCloneInt(DiskHandle source, const DiskLibCreateType *destType,
                                           uint64_t *bytes);

/*
 * Object parameters for a clone's files at fileName: objType (0: the
 * default for the path) must hold createType; the source's parameters in
 * info are cloned by the object library with policy, keys and flags.
 */
DiskLibError DiskLibCloneCreateObjExtParamsInt(const DiskLibInfo *info, const char *fileName,
                                               DiskLibCreateType createType, uint32_t objType,
                                               const char *policy, DDB *keys, uint32_t flags,
                                               ObjLibExtParams **out);
DiskLibError DiskLibCloneCreateObjExtParams(const DiskLibInfo *info, const char *fileName,
                                            DiskLibCreateType createType, uint32_t objType,
                                            const char *policy, DDB *keys, uint32_t flags,
                                            ObjLibExtParams **out);
DiskLibError DiskLib_CloneObjExtParams(const DiskLibInfo *info, const char *fileName,
                                       DiskLibCreateType createType, uint32_t objType,
                                       const char *policy, DDB *keys, uint32_t flags,
                                       ObjLibExtParams **out);

/* Carries the identity keys of sourcePath's disk to the raw-device-map copy
 * at destPath.  Sidecar files are not cloned by this library: a source that
 * names sidecars is NOTSUPPORTED after the keys. */
DiskLibError DiskLib_PostCloneRDM(const char *sourcePath, const char *destPath,
                                  DiskLibProgressFunc progress, void *progressData);

#ifdef __cplusplus
}
#endif

#endif
