/*
 * Inside the disk library: the two results most of its functions return
 * without a sub-error.  A code without a sub-error is its own DiskLibError
 * (DiskLib_MakeError(DISKLIBERR_SUCCESS, 0) == DISKLIBERR_SUCCESS), so these
 * are constants, not calls.
 */
#ifndef DISKLIB_DISKLIBRESULTINT_H
#define DISKLIB_DISKLIBRESULTINT_H

#include "disklib/diskLib.h"

constexpr DiskLibError Ok() { return DISKLIBERR_SUCCESS; }
constexpr DiskLibError Inval() { return DISKLIBERR_INVAL; }

#endif  // DISKLIB_DISKLIBRESULTINT_H
