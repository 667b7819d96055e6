/*
 * The Dumper's fields and what its save and restore halves share: the
 * buffered positional I/O and little-endian helpers.
 */
#ifndef CHECKPOINTDUMPER_DUMPERINT_H
#define CHECKPOINTDUMPER_DUMPERINT_H

#include <string.h>

#include "checkpointdumper/dumper.h"

#define DUMPER_PAGE_BUFFER 0x40000u
#define DUMPER_SCRATCH     8192u
/* The longest page record: tag, u16 length, a raw page. */
#define DUMPER_RECORD_MAX  (3 + DUMPER_PAGE_SIZE)

typedef struct DumperGroupEntry {
   char name[64];
   uint64_t offset;
   uint64_t size;
} DumperGroupEntry;

typedef enum DumperBlockMode {
   DUMPER_BLOCK_NONE,
   DUMPER_BLOCK_READING,
   DUMPER_BLOCK_READING_CACHED,
   DUMPER_BLOCK_WRITING,
} DumperBlockMode;

struct Dumper {
   uint32_t magic;
   uint32_t version;
   uint32_t groupCount;
   uint32_t compressFlag;
   uint32_t compressMethod;
   uint32_t declaredGroups;    /* table room when saving */

   DumperGroupEntry *groups;
   DumperGroupEntry *current;

   DumperItemRecord *ringLast;  /* most recently added */
   DumperItemRecord *ringStart; /* where the next lookup begins */

   uint64_t pos;
   uint64_t blockRemaining;
   DumperBlockMode blockMode;
   DumperItemTag blockTag;
   uint64_t sizeFieldPos;
   uint64_t dataStart;
   uint64_t savedPos;
   uint64_t blockEnd;          /* reading: data position + stored length */

   void *handle;

   /* Paged compression.  Saving: page buffer output.  Restoring: page
    * buffer input [inPos, inLen), the held expanded page [heldPos,
    * heldLen), the stored bytes not yet read and logical bytes not yet
    * expanded. */
   uint8_t *pageBuf;
   uint8_t *scratch;
   uint32_t outUsed;
   uint32_t inPos;
   uint32_t inLen;
   uint8_t held[DUMPER_PAGE_SIZE];
   uint32_t heldPos;
   uint32_t heldLen;
   uint64_t storedLeft;
   uint64_t logicalLeft;

   bool sizes64;
   bool saveFinished;
   bool hasError;
   bool saveValid;
   bool noCompress;
   uint64_t errorCode;

   uint8_t *buf;
   uint32_t bufCap;
   uint64_t winStart;
   uint64_t winEnd;
   bool dirty;
   uint64_t objSize;

   void *storageArg;
   DumperStorageOps ops;
};

static inline uint32_t DumperHeaderSize(uint32_t version)
{
   return version > 10 ? 20 : 12;
}

static inline uint32_t DumperEntrySize(uint32_t version)
{
   return version == 7 ? 72 : 80;
}

static inline void DumperPut16(uint8_t *p, uint16_t v)
{
   p[0] = (uint8_t)v;
   p[1] = (uint8_t)(v >> 8);
}

static inline void DumperPut32(uint8_t *p, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

static inline void DumperPut64(uint8_t *p, uint64_t v)
{
   for (int i = 0; i < 8; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

static inline uint64_t DumperGetLE(const uint8_t *p, int n)
{
   uint64_t v = 0;
   for (int i = n - 1; i >= 0; i--) {
      v = (v << 8) | p[i];
   }
   return v;
}

void DumperFlush(Dumper *d);
void DumperFreeRing(Dumper *d);
void DumperFreePages(Dumper *d);
/* Closes the storage after a flush; false when close failed. */
bool DumperCloseStorage(Dumper *d);

#endif
