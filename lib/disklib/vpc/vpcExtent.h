/*
 * Files in the published Virtual Hard Disk image format as extents:
 * "vpcSparse" serves dynamic and differencing images, "vpcFlat" fixed ones.
 * Both read and write existing files; neither creates one.  The probes let
 * the descriptor layer recognise such a file by its own structures.
 */
#ifndef DISKLIB_VPCEXTENT_H
#define DISKLIB_VPCEXTENT_H

#include <stdbool.h>

#include "disklib/extent/extentInterface.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const ExtentInterface VpcSparseExtentInterface;
extern const ExtentInterface VpcFlatExtentInterface;

/* A dynamic or differencing image with its footer at the end. */
bool VpcSparseExtent_Probe(ObjLibHandle handle);
/* A fixed image: a footer of type 2 at the end. */
bool VpcFlatExtent_Probe(ObjLibHandle handle);

/* Why a file with a VHD footer at its start or end failed both probes
 * (NULL when it carries none): such a file is never raw data. */
const char *VpcExtent_HeaderRefusal(ObjLibHandle handle);

/* Cylinders, heads and sectors per track of a capacity in sectors, as the
 * image formats' documentation computes them (VHDX uses the same). */
void VpcGeometryFromCapacity(uint64_t sectors, ExtentNativeInfo *info);

#ifdef __cplusplus
}
#endif

#endif
