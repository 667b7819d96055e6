/*
 * An open hosted sparse extent ("KDMV" monolithic, split and stream-optimised
 * files, legacy "COWD" files): open, close, header upkeep and synchronous
 * grain I/O.  Sectors are relative to the extent.
 */
#ifndef DISKLIB_SPARSEEXTENT_H
#define DISKLIB_SPARSEEXTENT_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/sparse/sparseFormat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SparseExtent SparseExtent;

/* What a grain holds: its table entry classified. */
typedef enum SparseGrainState {
   SPARSE_GRAIN_ALLOCATED = 0,
   SPARSE_GRAIN_UNALLOCATED = 1,
   SPARSE_GRAIN_ZERO = 2,
} SparseGrainState;

/*
 * Opens the extent named by extentLine (text from the quoted file name on;
 * a relative name is joined to dirName).  openFlags are the disk library's
 * DISKLIB_OPEN_* flags; startSector is the extent's place in its disk.
 */
DiskLibError SparseExtent_OpenFile(const char *extentLine, const char *dirName,
                                   uint32_t openFlags, uint64_t startSector,
                                   SparseExtent **extent);
/* The same through the object library backend aioMgrName (NULL: the library's choice). */
DiskLibError SparseExtent_OpenFileWithBackend(const char *extentLine, const char *dirName,
                                              uint32_t openFlags, uint64_t startSector,
                                              const char *aioMgrName, SparseExtent **extent);
/* Writes what is pending, syncs, then marks the file clean; always frees. */
DiskLibError SparseExtent_CloseFile(SparseExtent *extent);

uint64_t SparseExtent_Capacity(const SparseExtent *extent);
uint64_t SparseExtent_GrainSize(const SparseExtent *extent);
/* Where the next grain goes, in file sectors. */
uint64_t SparseExtent_DataEnd(const SparseExtent *extent);

/* The state of the grain holding sector, from the cached table or the file. */
DiskLibError SparseExtent_GetGrainState(SparseExtent *extent, uint64_t sector,
                                        SparseGrainState *state);

/*
 * Reads count sectors through the asynchronous path and waits for it;
 * unallocated and zero grains read as zeros.
 */
DiskLibError SparseExtent_ReadSync(SparseExtent *extent, uint64_t sector, uint64_t count,
                                   void *buffer);
/*
 * Writes count sectors through the asynchronous path and waits for it.  A
 * new grain is padded with zeros, written at the data end, and only then
 * entered in its table (and the redundant table), by the write policies.
 */
DiskLibError SparseExtent_WriteSync(SparseExtent *extent, uint64_t sector, uint64_t count,
                                    const void *buffer);
/* Syncs the file's data to stable storage. */
DiskLibError SparseExtent_SyncData(SparseExtent *extent);

#ifdef __cplusplus
}
#endif

#endif
