/*
 * Content digest files: one cryptographic hash per block of a data disk,
 * kept on a companion "digest disk" that is an ordinary virtual disk opened
 * and written through the disk library.  This library never touches files
 * itself; it reads and writes sectors of the digest disk and of the data
 * disk with DiskLib_Read and DiskLib_Write.
 *
 * Layout of a digest disk (sectors of 512 bytes, integers little-endian):
 *
 *   sector 0..7              DigestHeader (4096 bytes, below)
 *   journalBitmapOffset (8)  journal bitmap: one bit per chunk of the data
 *                            disk (journalCoverage bytes); a set bit means
 *                            the hashes of that chunk are stale
 *   hashBitmapOffset         hash bitmap: one bit per block (blockSize
 *                            bytes); a set bit means the record of that
 *                            block was computed from its current content
 *   hashOffset (x 128)       hash records, back to back: block b at byte
 *                            hashOffset * 512 + b * hashSize
 *
 * Bit i of a bitmap is bit (i mod 8) of byte i / 8 of its area.
 *
 * Layout rules (S = blockSize/512, C = journalCoverage/512, A =
 * alignment/512): each bitmap's disk size is its byte count in sectors
 * rounded up to a multiple of A.  Version 2 and below place the hash bitmap
 * right behind the journal bitmap and the records at the next multiple of
 * 128 behind both; version 3 reserves both bitmap areas for the largest
 * capacity the library accepts (0x40000000 sectors), so growth never moves
 * the records.
 *
 * The header's valid byte is 1 while header, bitmaps and hashes agree and 0
 * while hashes are being rewritten.  A digest is used only while its
 * contentID equals the data disk's; any other state on open re-initialises
 * it (every hash invalid).
 *
 * Every operation answers a DigestLibError (codes 0..10 below); log lines
 * begin "DIGESTLIB-FILE : " and the operation's name.  Callers serialise the
 * operations on one digest file.
 */
#ifndef DIGESTLIB_DIGESTLIB_H
#define DIGESTLIB_DIGESTLIB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DigestLibError;

#define DIGESTLIB_SUCCESS       0u
#define DIGESTLIB_ERR_MEM       1u
#define DIGESTLIB_ERR_IO        2u
#define DIGESTLIB_ERR_CRYPTO    3u
#define DIGESTLIB_ERR_FAILED    4u
#define DIGESTLIB_ERR_CANCELLED 5u
#define DIGESTLIB_ERR_NOTFOUND  6u
#define DIGESTLIB_ERR_DISKLIB   7u
#define DIGESTLIB_ERR_INVALID   8u
#define DIGESTLIB_ERR_TOOLARGE  9u
#define DIGESTLIB_ERR_UNKNOWN   10u

#define DIGESTLIB_MAGIC 0xdcc0dedcu
/* The largest data capacity a digest covers, in sectors. */
#define DIGESTLIB_MAX_CAPACITY 0x40000000ull
#define DIGESTLIB_HASH_SHA1   1u
#define DIGESTLIB_HASH_SHA256 2u

/* Sectors 0..7 of a digest disk; bytes not named are zero. */
#pragma pack(push, 1)
typedef struct DigestHeader {
   uint32_t magic;                  /*   0: DIGESTLIB_MAGIC */
   uint32_t blockSize;              /*   4: bytes per hash record */
   uint32_t numBlocks;              /*   8: ceil(capacity / S) */
   uint32_t capacity;               /*  12: data sectors covered */
   uint32_t contentID;              /*  16: data disk's CID the hashes belong to */
   uint8_t hashAlgorithm;           /*  20: 1 SHA-1, 2 SHA-256 */
   uint8_t version;                 /*  21: 1 or 3 */
   uint8_t hashSize;                /*  22: 20, 32 or 52 (dual) */
   uint8_t valid;                   /*  23 */
   uint8_t hasSector0;              /*  24 */
   uint8_t dualHash;                /*  25 */
   uint8_t reserved1[2];            /*  26 */
   uint32_t numJournalBits;         /*  28: ceil(capacity * 512 / coverage) */
   uint32_t journalCoverage;        /*  32: bytes per journal bit */
   uint64_t startSector;            /*  36: always 0 */
   uint64_t journalBitmapOffset;    /*  44: 8 */
   uint64_t hashBitmapOffset;       /*  52 */
   uint64_t hashOffset;             /*  60 */
   uint64_t hashBitmapDiskSize;     /*  68 */
   uint64_t journalBitmapDiskSize;  /*  76 */
   uint32_t hashBitmapBytes;        /*  84 */
   uint32_t journalBitmapBytes;     /*  88 */
   uint64_t hashBufferSectors;      /*  92: 1280, or 8320 for dual hashes */
   uint64_t hashSectorsPerChunk;    /* 100 */
   uint8_t sector0Copy[512];        /* 108: data sector 0 (version 1) */
   uint8_t reserved2[17];           /* 620 */
   uint8_t createOption;            /* 637 */
   uint32_t alignment;              /* 638: bytes */
   uint8_t reserved3[3454];         /* 642 */
} DigestHeader;
#pragma pack(pop)

/* Input of creation and of the size computation. */
typedef struct DigestCreateParams {
   uint32_t journalCoverage;  /* bytes */
   uint32_t blockSize;        /* bytes */
   uint8_t hashAlgorithm;     /* 1 or 2 */
   uint8_t dualHash;
   uint8_t createOption;
   uint8_t reservedOption;
} DigestCreateParams;

typedef struct DigestFormatParams {
   uint8_t version;
   uint32_t alignment;        /* bytes */
} DigestFormatParams;

/* The open digest (its first 4096 bytes are the header image). */
typedef struct DigestLibFile DigestLibFile;

/* Summary of a digest (DigestLib_DigestGetInfo); freed by DigestLib_FreeInfo. */
typedef struct DigestInfo {
   uint32_t blockSize;
   uint32_t journalCoverage;
   uint32_t numBlocks;
   uint32_t validHashes;
   uint8_t hashSize;
   uint32_t contentID;
   char *digestFileName;
   char *dataFileName;
   uint8_t version;
   uint8_t dualHash;
   uint8_t incomplete;
   uint8_t startSector;
   uint64_t journalBitmapOffset;
   uint64_t hashBitmapOffset;
   uint64_t hashOffset;
} DigestInfo;

/* One block whose stored record disagrees with its content. */
typedef struct DigestMismatch {
   uint64_t sector;
   char *storedHash;     /* spaced hexadecimal */
   char *computedHash;
} DigestMismatch;

/* false cancels. */
typedef bool (*DigestLibProgressFunc)(void *data, uint64_t done, uint64_t total);

/* Defaults and format. */
void DigestLib_InitCreateParams(DigestCreateParams *params);
void DigestLib_DefaultConfig(DigestFormatParams *format);
uint8_t DigestLib_GetDefaultVersion(void);

/* Sizes of a digest disk in sectors. */
DigestLibError DigestLib_FileGetCreateSize(uint64_t capacity, const DigestCreateParams *params,
                                           const DigestFormatParams *format, uint64_t *size);
uint64_t DigestLib_GetCreateSize(const DigestLibFile *file, uint64_t capacity);
uint64_t DigestLib_GetCreateSizeV1(uint64_t capacity, DigestCreateParams *params);
uint64_t DigestLib_GetCreateSizeDefault(uint64_t capacity, const DigestCreateParams *params);

/* Lifecycle. */
DigestLibError DigestLib_FileInit(const char *path, const DigestCreateParams *params,
                                  const DigestFormatParams *format, uint64_t capacity,
                                  bool initialise, uint32_t contentID, DiskHandle dataDisk,
                                  DigestLibFile **out);
DigestLibError DigestLib_FileOpen(const DiskLibOpenParams *params, DiskHandle dataDisk,
                                  uint64_t arg1, uint64_t arg2, DigestLibFile **out);
DigestLibError DigestLib_InitAsMultiWriter(DiskHandle dataDisk, DigestLibFile *file,
                                           uint32_t openFlags);
DigestLibError DigestLib_FileClose(DigestLibFile *file);
void DigestLib_FileFree(DigestLibFile *file);
DigestLibError DigestLib_FileSyncHeader(DigestLibFile *file);
void DigestLib_FileResumeSync(DigestLibFile *file);
DigestLibError DigestLib_FlushMetaDataToDisk(uint32_t contentID, DiskHandle childDigest,
                                             DigestLibFile *parent, uint64_t capacity);
DigestLibError DigestLib_UpdateContentID(DiskHandle digestDisk, uint32_t contentID);
DigestLibError DigestLib_FileUnlink(const char *path);

/*
 * Marks the chunks that sectors [first, first + count) of the data disk
 * touch as stale in the journal bitmap on the digest disk (written before
 * the caller writes the data, so a crash in between leaves the chunk
 * marked) and in memory.  Read-only and headerless files: nothing.
 */
DigestLibError DigestLib_FileMarkJournal(DigestLibFile *file, uint64_t first, uint64_t count);
/* Sets the header's contentID to the data disk's current one (after the
 * journal recorded every chunk that changed) and writes the header. */
DigestLibError DigestLib_FileAdoptContentID(DigestLibFile *file);

/* Messages. */
const char *DigestLib_ErrToMsg(DigestLibError err);
const char *DigestLib_Err2String(DigestLibError err);

/* Accessors. */
DiskHandle DigestLib_GetDiskHandle(const DigestLibFile *file);
/* The data disk whose content is hashed (after a grow replaced it). */
void DigestLib_FileSetDataDisk(DigestLibFile *file, DiskHandle dataDisk);
void DigestLib_SetDiskHandle(DigestLibFile *file, DiskHandle digestDisk);
uint64_t DigestLib_GetChunkSectors(const DigestLibFile *file);
uint32_t DigestLib_GetDigestType(const DigestLibFile *file);
DigestLibError DigestLib_GetFormatVersion(const DigestLibFile *file, uint8_t *version);
DigestLibError DigestLib_SetOption(DigestLibFile *file, uint8_t flag);
/* The header image (for tests and the disk library's queries). */
const DigestHeader *DigestLib_GetHeader(const DigestLibFile *file);

/* Hashing, queries and growth. */
struct BitVector;
DigestLibError DigestLib_FileProcessLink(DigestLibFile *file, DigestLibProgressFunc progress,
                                         void *data, bool zeroChunks, uint32_t linkIndex,
                                         uint32_t linkCount, struct BitVector *chunks);
DigestLibError DigestLib_FileHashRecompute(DigestLibFile *file, DigestLibProgressFunc progress,
                                           void *data);
bool DigestLib_FileNeedRecompute(DigestLibFile *file);
DigestLibError DigestLib_FileGetHashByOffset(DigestLibFile *file, size_t count,
                                             uint64_t *offsets, struct BitVector *found,
                                             uint8_t *hashes, void *ignored);
DigestLibError DigestLib_DiskCheck(DigestLibFile *file, void *ignored,
                                   DigestLibProgressFunc progress, void *data,
                                   uint32_t *count, DigestMismatch **mismatches);
void DigestLib_FreeMismatches(DigestMismatch *mismatches, uint32_t count);
DigestLibError DigestLib_DigestGetInfo(DigestLibFile *file, const DiskLibInfo *dataInfo,
                                       DigestInfo **info);
void DigestLib_FreeInfo(DigestInfo *info);
void DigestLib_InvalidateHashes(DigestLibFile *file);
DigestLibError DigestLib_FileGrow(DigestLibFile *file, const char *path, uint64_t capacity,
                                  uint64_t newDigestCapacity, uint64_t oldDigestCapacity);

#ifdef __cplusplus
}
#endif

#endif
