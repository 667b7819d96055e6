/*
 * Storage objects seen by the disk library: a descriptor made for an
 * existing object that no disk manages yet, the native-snapshot capability
 * of an object-backed extent, and the capability questions a child create
 * asks of an object type.
 *
 * These need an object store that names its objects by id; plain files are
 * not one, so on this host an import fails with the object library's answer
 * (and makes no descriptor), and the capability switch leaves every extent
 * that is not a Kovas object alone.
 */
#ifndef DISKLIB_DISKLIBIMPORT_H
#define DISKLIB_DISKLIBIMPORT_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A "dunfs" descriptor at descriptorPath over the object objectId of
 * objType (0: the default type for the path); FILENOTFOUND when the object
 * does not exist. */
DiskLibError DiskLib_ImportUnmanagedObject(const char *descriptorPath, uint32_t objType,
                                           const char *objectId);
/* Sets or clears the native-snapshot bit (0x4) of "kovas.EACapabilities"
 * in the parameters' keys and pushes them to the extent's object. */
DiskLibError DiskLibSetNativeCapability(const char *diskName, const char *extentName,
                                        ObjLibExtParams *params, bool enable);
/* The object library's answer; false when it cannot tell. */
bool DiskLibObjCapability(uint32_t objType, const ObjLibExtParams *params,
                          const char *capability);

#ifdef __cplusplus
}
#endif

#endif
