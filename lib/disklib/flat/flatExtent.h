/*
 * Flat extents inside the disk library: the line parser, the shared object
 * open of every file-backed format, and the create the "dunfs" table shares.
 */
#ifndef DISKLIB_FLATEXTENT_H
#define DISKLIB_FLATEXTENT_H

#include "disklib/extent/extentInterface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FlatExtentLine {
   char *fileName;
   uint64_t offset;          /* sectors */
   char *partitionUUID;      /* NULL without one */
   const char *reason;       /* the failure's reason */
} FlatExtentLine;

DiskLibError FlatExtentParseExtentLine(const char *line, FlatExtentLine *out);
void FlatExtentFreeLine(FlatExtentLine *line);

/* The I/O manager an open uses: the requested one, else the unbuffered
 * setting for 0x8000, else the default. */
const char *FlatAioMgrName(const char *requested, uint32_t openFlags);
/* Opens path for an extent with the shared rule; prefix is the format's log
 * prefix for the retry with the default I/O manager. */
ObjLibError ExtentOpenObject(const char *prefix, const ExtentOpenParams *params,
                             const char *path, const char *descDir, ObjLibHandle *handle,
                             bool stopOnNoPermission);

DiskLibError FlatCommonExtentCreate(ExtentCreateParam *param, CryptoSector *cipher,
                                    uint64_t startSector, DiskLibProgressRecord *progress,
                                    ObjLibHandle openHandle);
/* Writes zeros over [from, to) bytes in chunks, through the cipher. */
DiskLibError FlatCreateZeroFill(ObjLibHandle handle, CryptoSector *cipher,
                                uint64_t startSector, uint64_t from, uint64_t to,
                                uint64_t chunk, uint32_t percent,
                                DiskLibProgressRecord *progress);

#ifdef __cplusplus
}
#endif

#endif
