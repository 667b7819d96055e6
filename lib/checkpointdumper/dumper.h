/*
 * Checkpoint files: the suspend and snapshot state of a VM as named groups
 * of tagged value items and block items.  One Dumper writes one file
 * (Dumper_BeginSave ... Dumper_EndSave) or reads one (Dumper_BeginRestoreEx
 * ... Dumper_EndRestore), through a pluggable storage: the default one over
 * the object library, or a caller's own installed with
 * Dumper_SetStorageOps from its open operation.  A Dumper belongs to one
 * thread.
 *
 * The file, all integers little-endian, no checksum:
 *
 *    header      0 u32 magic       4 u32 version (7..11)   8 u32 group count
 *                version 11 only: 12 u32 compression flag (0/1)
 *                                 16 u32 method (0 none, 1 paged FastLZ,
 *                                        2 paged, zero pages elided only)
 *    table       declared groups x entry, written last; entries past the
 *                group count stay unwritten
 *       entry    0 char[64] name, NUL-padded, byte 63 always NUL
 *                64 u64 offset, 72 u64 size        (80 bytes)
 *                version 7: 64 u32 offset, 68 u32 size (72 bytes)
 *    groups      each an item stream ending in a u16 zero; size counts
 *                from the first item up to and including that marker
 *    trailer     u16 zero after the last group
 *
 *    magic       0xbed3bed3 in progress, 0xbed2bed2 done (version 8+),
 *                0xbed0bed0 done (version 7), 0xbad2bad2 abandoned,
 *                0xbad1bad1 consumed by a reader
 *    group limit 96 below version 8, 192 for 8, 1200 for 9, else 0xffffffff
 *
 * Item: u16 tag, bits 0-5 value size 1..8 (0x3f stored block, 0x3e
 * compressed block), bits 6-7 index count 0..2, bits 8-15 name length
 * 1..63; then the name (no NUL), the indices (i32 each, first first), then
 *    value       the value bytes
 *    block v8+   u64 stored length, u64 logical length, u16 padding count,
 *                padding, the stored bytes; the data starts at the first
 *                multiple of the alignment at or after the padding count
 *    block v7    u32 length, u32 absolute data offset (the end of that
 *                field rounded up to the alignment), the data there
 *
 * A compressed block (version 11 with flag 1, blocks above 10000 bytes) is
 * a run of page records, each expanding to at most one 4096-byte page:
 *    0x10                 4096 zero bytes
 *    0x11 u16 n (1..4096) n raw bytes
 *    0x21 u16 n (1..4095) n bytes of FastLZ expanding to exactly 4096
 * Each write is cut into pages (a shorter last page is always 0x11).
 */
#ifndef CHECKPOINTDUMPER_DUMPER_H
#define CHECKPOINTDUMPER_DUMPER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Dumper Dumper;

#define DUMPER_MAGIC_IN_PROGRESS 0xbed3bed3u
#define DUMPER_MAGIC_COMPLETE    0xbed2bed2u
#define DUMPER_MAGIC_COMPLETE_V7 0xbed0bed0u
#define DUMPER_MAGIC_ABANDONED   0xbad2bad2u
#define DUMPER_MAGIC_CONSUMED    0xbad1bad1u

#define DUMPER_MIN_VERSION 7
#define DUMPER_MAX_VERSION 11

#define DUMPER_NAME_MAX 63
#define DUMPER_TAG_STORED_BLOCK     0x3f
#define DUMPER_TAG_COMPRESSED_BLOCK 0x3e

#define DUMPER_PAGE_SIZE 4096
#define DUMPER_REC_ZERO  0x10
#define DUMPER_REC_RAW   0x11
#define DUMPER_REC_FASTLZ 0x21
/* Blocks of this size or less are never compressed. */
#define DUMPER_COMPRESS_MIN 10000

/* Recorded error codes of the Dumper itself; others are the storage's. */
#define DUMPER_ERR_COMPRESS ((uint64_t)-1)
#define DUMPER_ERR_CORRUPT  ((uint64_t)-2)

/* Storage access modes. */
#define DUMPER_ACCESS_READ  1
#define DUMPER_ACCESS_WRITE 2
#define DUMPER_ACCESS_RW    3

typedef enum DumperError {
#define DUMPER_ERROR(name, value, text) DUMPER_##name = value,
#include "checkpointdumper/dumperErrors.def"
} DumperError;

typedef uint16_t DumperItemTag;

#define DUMPER_TAG_SIZE(tag) ((tag) & 0x3f)
#define DUMPER_TAG_INDICES(tag) (((tag) >> 6) & 3)
#define DUMPER_TAG_NAMELEN(tag) ((tag) >> 8)
#define DUMPER_TAG_IS_BLOCK(tag) (((tag) & 0x3e) == 0x3e)

/*
 * Storage.  Every operation works at the Dumper's position
 * (Dumper_GetPos) and never moves it; read and write answer the bytes
 * moved or all ones on failure, get size the size or all ones.
 */
typedef void *(*DumperOpenFn)(Dumper *d, const char *path, bool create, int accessMode,
                              void *storageArg);
typedef bool (*DumperCloseFn)(Dumper *d);
typedef uint64_t (*DumperReadFn)(Dumper *d, void *buffer, uint64_t length);
typedef uint64_t (*DumperWriteFn)(Dumper *d, const void *buffer, uint64_t length);
typedef void (*DumperSeekFn)(Dumper *d, uint64_t position);
typedef bool (*DumperTruncateFn)(Dumper *d, uint64_t size);
typedef uint64_t (*DumperGetSizeFn)(Dumper *d);
typedef const char *(*DumperErrorTextFn)(uint64_t code);

typedef struct DumperStorageOps {
   DumperOpenFn open;
   DumperCloseFn close;
   DumperReadFn read;
   DumperWriteFn write;
   DumperSeekFn seek;
   DumperTruncateFn truncate;
   DumperGetSizeFn getSize;
   DumperErrorTextFn errorText;
} DumperStorageOps;

/* One item as read from a group; kept on the heap while cached. */
typedef struct DumperItemRecord {
   DumperItemTag tag;
   char name[DUMPER_NAME_MAX + 1];
   int32_t index1;
   int32_t index2;
   uint8_t value[8];
   uint64_t storedLength;
   uint64_t logicalLength;
   uint64_t dataPosition;
   struct DumperItemRecord *prev;
   struct DumperItemRecord *next;
} DumperItemRecord;

/* Results. */
bool Dumper_IsSuccess(DumperError err);
const char *Dumper_ErrToString(DumperError err);
uint32_t Dumper_MaxGroups(uint32_t version);
/* The version for these needs, or 0 when none holds the count. */
uint32_t Dumper_ChooseVersion(bool sizes64, bool compress, uint32_t groups);
/* Where a save's first group begins: past the header and the room kept for
 * the table of the groups it declared.  Until the save ends nothing before
 * it is written. */
uint64_t Dumper_FirstGroupOffset(uint32_t version, uint32_t groups);

/* Object and storage.  open NULL: the object library, storageArg being the
 * KeySafeUserRing of an encrypted file or NULL. */
Dumper *Dumper_Create(DumperOpenFn open, void *storageArg, uint32_t bufferSize);
void Dumper_Destroy(Dumper *d);
void Dumper_SetStorageOps(Dumper *d, DumperCloseFn close, DumperReadFn read,
                          DumperWriteFn write, DumperSeekFn seek, DumperTruncateFn truncate,
                          DumperGetSizeFn getSize, DumperErrorTextFn errorText);
void Dumper_Seek(Dumper *d, uint64_t position);
uint64_t Dumper_GetPos(const Dumper *d);
bool Dumper_Truncate(Dumper *d, uint64_t size);
void *Dumper_GetStorageHandle(const Dumper *d);
bool Dumper_HasError(const Dumper *d);
uint64_t Dumper_GetError(const Dumper *d);
void Dumper_SetError(Dumper *d, uint64_t code);
const char *Dumper_GetErrorMsg(const Dumper *d);
uint32_t Dumper_GetVersion(const Dumper *d);
/* The group table: the header's count, an entry's name and size. */
uint32_t Dumper_GetGroupCount(const Dumper *d);
const char *Dumper_GetGroupName(const Dumper *d, uint32_t i);
uint64_t Dumper_GetGroupSize(const Dumper *d, uint32_t i);
bool Dumper_Write(Dumper *d, const void *bytes, uint64_t length);
/* Reads at the position through the I/O buffer; true when all came. */
bool Dumper_Read(Dumper *d, void *bytes, uint64_t length);

/* Saving. */
bool Dumper_BeginSave(Dumper *d, uint32_t groups, const char *path, uint32_t version,
                      uint32_t compressFlag, uint32_t method);
bool Dumper_BeginSaveDefault(Dumper *d, uint32_t groups, const char *path);
bool Dumper_BeginSaveCompressed(Dumper *d, uint32_t groups, const char *path,
                                uint32_t version, uint32_t method);
void Dumper_SetSaveValid(Dumper *d, bool valid);
void Dumper_SetNoCompress(Dumper *d, bool noCompress);
bool Dumper_BeginGroup(Dumper *d, const char *name);
/* *size (may be NULL) receives the group's size. */
bool Dumper_EndGroup(Dumper *d, const char *name, uint64_t *size);
bool Dumper_SaveItem(Dumper *d, const char *name, int32_t index1, int32_t index2,
                     const void *value, uint32_t size);
bool Dumper_BeginWriteBlock(Dumper *d, const char *name, int32_t index1, int32_t index2,
                            uint64_t size, uint64_t alignMask);
uint64_t Dumper_WriteBlock(Dumper *d, const void *bytes, uint64_t length);
bool Dumper_EndWriteBlock(Dumper *d);
bool Dumper_ReserveBlock(Dumper *d, const char *name, int32_t index1, int32_t index2,
                         uint64_t size, uint64_t alignMask);
bool Dumper_SkipBlockData(Dumper *d, uint64_t length);
bool Dumper_EndSave(Dumper *d, uint32_t groupsWritten);
bool Dumper_CopyFile(const char *srcPath, Dumper *src, const char *dstPath, Dumper *dst);

/* Restoring. */
DumperError Dumper_BeginRestoreEx(Dumper *d, const char *path, bool modify,
                                  bool acceptInProgress);
DumperError Dumper_BeginRestore(Dumper *d, const char *path, bool modify);
bool Dumper_RestoreGroup(Dumper *d, const char *name);
bool Dumper_ReadItem(Dumper *d, DumperItemRecord *record);
void Dumper_CacheItem(Dumper *d, const DumperItemRecord *record);
DumperItemRecord *Dumper_FindCachedItem(Dumper *d, const char *name, int32_t index1,
                                        int32_t index2);
/* Unlinks the match; the caller frees it with free(). */
DumperItemRecord *Dumper_TakeCachedItem(Dumper *d, const char *name, int32_t index1,
                                        int32_t index2);
/* False when the item is missing or its value does not fit size bytes; the
 * destination is then untouched. */
bool Dumper_GetItem(Dumper *d, const char *name, int32_t index1, int32_t index2,
                    void *destination, uint32_t size);
bool Dumper_HasItem(Dumper *d, const char *name, int32_t index1, int32_t index2);
/* *length: the size wanted (all ones: whatever it holds); receives the
 * size that will be delivered. */
bool Dumper_BeginReadBlock(Dumper *d, const char *name, int32_t index1, int32_t index2,
                           uint64_t *length);
uint64_t Dumper_ReadBlock(Dumper *d, void *destination, uint64_t length);
uint64_t Dumper_WriteBlockInPlace(Dumper *d, const void *bytes, uint64_t length);
bool Dumper_EndReadBlock(Dumper *d);
bool Dumper_EndRestoreGroup(Dumper *d, const char *name);
bool Dumper_EndRestore(Dumper *d, bool rewriteMagic);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/scopeGuard.h"

namespace norvane {

/* A dumper destroyed with Dumper_Destroy. */
using OwnedDumper = Owned<Dumper, Dumper_Destroy>;

} // namespace norvane
#endif

#endif
