/*
 * I/O vectors: one sector-addressed read or write described as a run of
 * sectors and the memory buffers that hold its bytes.  The disk layers pass
 * every request through an IOVector, cut it at extent and grain boundaries
 * (IOV_Split), zero-fill and zero-test it, and copy between vectors and flat
 * buffers.
 *
 * Invariants: numBytes is the sum of the lengths of the numEntries entries
 * starting at entries (a marker vector excepted, see below).  A vector made by
 * IOV_Allocate, IOV_Split or IOV_Duplicate is one heap block, the header
 * followed by room for its entries; allocEntries is NULL then.  A vector owns
 * its entry array, never the buffers the entries point at.
 *
 * A marker vector carries no buffers: its first entry has base
 * IOV_MARKER_BASE and length 0, and only its sector fields count.
 */
#ifndef MISC_IOVECTOR_H
#define MISC_IOVECTOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IOVector {
   uint64_t startSector;
   uint64_t numSectors;
   uint64_t numBytes;
   uint32_t numEntries;
   bool read;                    /* TRUE for a read, FALSE for a write */
   struct iovec *entries;        /* first entry in use */
   struct iovec *allocEntries;   /* separate entry array IOV_Free releases, or NULL */
} IOVector;

#define IOV_MARKER_BASE ((void *)(uintptr_t)0xF0F0)

/* A new vector with numEntries inline entries (set numEntries; the caller
 * fills the rest). */
IOVector *IOV_Allocate(uint32_t numEntries);

/* Fills a caller-owned vector with one caller-owned entry.  Such a vector is
 * not released with IOV_Free. */
void IOV_MakeSingle(IOVector *v, struct iovec *entry, uint64_t startSector,
                    uint64_t numSectors, uint32_t sectorSize, void *buffer, bool read);

/* A new vector with its own inline copy of the entries (buffers shared). */
IOVector *IOV_Duplicate(const IOVector *v);

/* Copies the header into dest and the entries into callerEntries when they
 * fit its capacity; otherwise into a new array recorded in dest->allocEntries,
 * which the caller then releases with free(). */
void IOV_Clone(const IOVector *v, uint32_t capacity, struct iovec *callerEntries,
               IOVector *dest);

/* Releases a vector made by IOV_Allocate, IOV_Split or IOV_Duplicate (a
 * single-entry one is kept for this thread's next IOV_Allocate). */
void IOV_Free(IOVector *v);

/* A new vector for the first numSectors sectors of v; v keeps the rest (its
 * entry array is rewritten where an entry is cut). */
IOVector *IOV_Split(IOVector *v, uint64_t numSectors, uint32_t sectorSize);

void IOV_Zero(IOVector *v);
bool IOV_IsZero(const IOVector *v);

/* Flat copies, in entry order, until size bytes are done or the entries end. */
void IOV_WriteIovToBuf(const struct iovec *entries, uint32_t numEntries, void *buffer,
                       size_t size);
void IOV_WriteBufToIov(const void *buffer, size_t size, const struct iovec *entries,
                       uint32_t numEntries);
/* The same from a byte offset into the entries; the bytes copied.  An offset
 * at or past the entries' total is logged and copies nothing. */
size_t IOV_WriteIovToBufAt(const struct iovec *entries, uint32_t numEntries, void *buffer,
                           size_t size, size_t offset);
size_t IOV_WriteBufToIovAt(const void *buffer, size_t size, const struct iovec *entries,
                           uint32_t numEntries, size_t offset);

/* Copies the bytes of the sector range both vectors cover (sector size
 * 1 << sectorShift); the bytes copied, 0 (logged) when they do not overlap. */
size_t IOV_WriteIovToIov(const IOVector *source, IOVector *destination,
                         uint32_t sectorShift);

void IOV_Log(const IOVector *v);

#ifdef __cplusplus
}
#endif

#endif
