/*
 * Inside the disk library: the result most of its functions return without
 * a sub-error.  A code without a sub-error is its own DiskLibError
 * (DiskLib_MakeError(code, 0) == code for every code it packs rather than
 * converts), so this is a constant, not a call; a failure without a
 * sub-error is spelled as its code alone (DISKLIBERR_INVAL).
 */
#ifndef DISKLIB_DISKLIBRESULTINT_H
#define DISKLIB_DISKLIBRESULTINT_H

#include "disklib/diskLib.h"

constexpr DiskLibError Ok() { return DISKLIBERR_SUCCESS; }

#endif  // DISKLIB_DISKLIBRESULTINT_H
