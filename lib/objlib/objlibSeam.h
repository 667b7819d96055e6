/*
 * A seam for tests: the answer of ObjLib_GetBackingObjType.  In this system
 * every path is backed by plain files (type 1); a test that needs the
 * object-store branches of its callers puts its own answer here.  Reached
 * from no setting or preference.
 */
#ifndef OBJLIB_OBJLIBSEAM_H
#define OBJLIB_OBJLIBSEAM_H

#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef ObjLibError (*ObjLibBackingTypeFn)(const char *path, uint32_t *type);
/* NULL restores the built-in answer. */
void ObjLib_SetBackingObjTypeSeam(ObjLibBackingTypeFn fn);

#ifdef __cplusplus
}
#endif

#endif
