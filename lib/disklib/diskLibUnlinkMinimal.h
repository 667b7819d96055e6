/*
 * Deleting a virtual disk, until the disk library can open chains: the
 * least a powered-off VM needs, which is to report that the deletion was not
 * done (DISKLIBERR_NOTSUPPORTED; DiskLib_Err2String gives its text).
 */
#ifndef DISKLIB_DISKLIBUNLINKMINIMAL_H
#define DISKLIB_DISKLIBUNLINKMINIMAL_H

#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafeUserRing;

/* Never deletes anything. */
DiskLibError DiskLib_Unlink(const char *path, struct KeySafeUserRing *keyRing);

#ifdef __cplusplus
}
#endif

#endif
