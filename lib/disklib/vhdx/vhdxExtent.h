/*
 * Files in the published VHDX image format as read-only extents.  The
 * file's log is never replayed into the file: it is replayed into an
 * overlay that every metadata and block-table read goes through.
 */
#ifndef DISKLIB_VHDXEXTENT_H
#define DISKLIB_VHDXEXTENT_H

#include <stdbool.h>

#include "disklib/extent/extentInterface.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const ExtentInterface VhdxExtentInterface;

/* A non-empty file that starts with "vhdxfile". */
bool VhdxExtentIsVhdxExtent(ObjLibHandle handle);

#ifdef __cplusplus
}
#endif

#endif
