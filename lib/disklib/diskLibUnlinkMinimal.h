/*
 * Deleting a virtual disk, until the disk library is built: the least a
 * powered-off VM needs, which is to report that the deletion was not done.
 * Callers test a result by its low byte (0 is success) and print the text
 * of DiskLibUnlinkMinimal_Text for a failure.
 */
#ifndef DISKLIB_DISKLIBUNLINKMINIMAL_H
#define DISKLIB_DISKLIBUNLINKMINIMAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DiskLibError;
struct KeySafeUserRing;

/* The disk library's code for a feature this build lacks. */
#define DISKLIB_UNLINK_MINIMAL_NOTSUPPORTED 24u

/* Never deletes anything: always the NOTSUPPORTED error. */
DiskLibError DiskLib_Unlink(const char *path, struct KeySafeUserRing *keyRing);
/* The English text of an error DiskLib_Unlink returned. */
const char *DiskLibUnlinkMinimal_Text(DiskLibError error);

#ifdef __cplusplus
}
#endif

#endif
