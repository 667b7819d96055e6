/*
 * The "sparse" extent operations table: hosted sparse extents.
 */
#ifndef DISKLIB_SPARSEEXTENTTABLE_H
#define DISKLIB_SPARSEEXTENTTABLE_H

#include "disklib/extent/extentInterface.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const ExtentInterface SparseExtentInterface;

#ifdef __cplusplus
}
#endif

#endif
