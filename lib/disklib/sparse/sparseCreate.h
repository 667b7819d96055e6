/*
 * Creating hosted sparse extent files: the request checks, the space a
 * create needs, and the file in either layout.
 */
#ifndef DISKLIB_SPARSECREATE_H
#define DISKLIB_SPARSECREATE_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLibCreate.h"

#ifdef __cplusplus
extern "C" {
#endif

DiskLibError SparseExtentIsCreateParamValid(const ExtentCreateParam *param);
/* Sectors before the first grain of the file the request makes. */
DiskLibError SparseExtentCreateMetadataSectors(const ExtentCreateParam *param,
                                               uint64_t *sectors);
DiskLibError SparseExtentGetCreateSpace(const ExtentCreateParam *param, DiskLibFSSpace **space,
                                        bool *fits);
/* Synchronous; the file is created new and deleted again on failure. */
DiskLibError SparseExtentCreateFile(ExtentCreateParam *param);

#ifdef __cplusplus
}
#endif

#endif
