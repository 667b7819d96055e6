/*
 * The digest library's own record and helpers, shared by its file and hash
 * sources only.
 */
#ifndef DIGESTLIB_DIGESTLIBINT_H
#define DIGESTLIB_DIGESTLIBINT_H

#include <stddef.h>
#include <stdint.h>

#include "crypto/crypto.h"
#include "disklib/digest/digestLib.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "thread/freeList.h"

#define DIGESTLIB_LOG_ERROR 2
#define DIGESTLIB_LOG_WARNING 3
#define DIGESTLIB_LOG_INFO 5
#define DIGESTLIB_LOG_VERBOSE 6

#define DIGESTLOG(level, fmt, ...) \
   Log_Level(LOG_ROUTE(LOG_MODULE_DIGESTLIB, level), "DIGESTLIB-FILE : " fmt, ##__VA_ARGS__)

struct DigestLibFile {
   DigestHeader header;            /* first: the 4096-byte image of sectors 0..7 */
   DiskHandle dataDisk;            /* not owned */
   DiskHandle digestDisk;          /* owned */
   struct BitVector *hashBitmap;   /* in-memory copies, or NULL */
   struct BitVector *journalBitmap;
   uint64_t digestCapacity;
   char *path;
   uint8_t *zeroHash;              /* hashSize bytes, made on first use */
   const CryptoHashAlgorithm *sha1;
   const CryptoHashAlgorithm *sha256;
   uint32_t flags;                 /* open flags in force */
   uint32_t openFlags;             /* as given at open */
   uint64_t openOptions;
   struct KeySafeUserRing *keyRing;
   uint64_t arg1;
   uint64_t arg2;
   uint32_t digestType;
   bool hasParent;
   char *parentPath;
   bool asyncError;
   bool syncSuppressed;
   bool validAtSync;
   bool grown;
   bool journalMarked;             /* a chunk was marked since the open */
   bool cidAdopted;                /* the header follows the data disk's renewed CID */
   MXUserSemaphore *ioSema;        /* one up per finished chunk read */
   FreeList bufferPool;            /* hash output buffers, blockSize 0 until first use */
   uint8_t *chunkBuffers[2];       /* the two chunk reads of hashing, made on first use */
   uint64_t chunkBufferBytes;
};

namespace digestlib {

constexpr uint64_t kSector = 512;
constexpr uint64_t kHeaderSectors = 8;

inline uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }
inline uint64_t CeilTo(uint64_t a, uint64_t n) { return n == 0 ? a : CeilDiv(a, n) * n; }

/* 4096-aligned, zeroed; a failure stops the process. */
void *AlignedAlloc(size_t bytes);

bool ReadOnly(const DigestLibFile *f);
/* Sectors of the digest disk, synchronous. */
DiskLibError ReadDigest(DigestLibFile *f, uint64_t sector, uint64_t count, void *buffer);
DiskLibError WriteDigest(DigestLibFile *f, uint64_t sector, uint64_t count, const void *buffer);
/* Writes sectors 0..7 from the header image with the given valid byte. */
DigestLibError WriteHeader(DigestLibFile *f, uint8_t valid, const char *fn);
/* Loads both bitmaps from the digest disk into memory. */
DigestLibError InitBitmaps(DigestLibFile *f, const char *fn);
/* Writes the in-memory bitmaps back (pieces of at most 8192 sectors). */
DigestLibError FlushBitmaps(DigestLibFile *f, const char *fn);
/* Zeroes both bitmap areas on the digest disk. */
DigestLibError ZeroBitmaps(DigestLibFile *f, const char *fn);
/* The layout of the header's parameters for a capacity; hashOffset is the
 * layout's own. */
void ComputeLayout(DigestHeader *h, uint64_t capacity);
/* One record of hashSize bytes for len bytes of data. */
DigestLibError HashBlock(DigestLibFile *f, const uint8_t *data, size_t len, uint8_t *out);

}  // namespace digestlib

#endif
