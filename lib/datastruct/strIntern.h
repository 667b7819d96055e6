/*
 * String interning: tables that map strings to small dense indexes, so that
 * callers store and compare an index instead of a string.
 *
 * PStrIntern is the persistent form: entries are never removed, indexes run
 * 0 to count - 1 in order of addition, and lookups take no lock (a reader
 * works on a complete bucket set; additions are serialised by the table's
 * exclusive lock, publish a grown set only when it is complete, and keep
 * every older set until the table is destroyed).
 *
 * StrIntern is the reference-counted form: each index carries a count,
 * strings whose count dropped to 0 are collected once they make up more than
 * half of the table, and all access is under the table's read-write lock
 * (counts change atomically, so references and lookups need only the read
 * lock).  An index whose count reached 0 may be collected by any later
 * release and then handed out again.
 *
 * Both hash with h = h * 37 + c over the bytes taken as signed characters
 * (folded to lower case first in a case-insensitive table), modulo 2^32; the
 * bucket is h & (bucket count - 1).
 */
#ifndef MISC_STRINTERN_H
#define MISC_STRINTERN_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MXUserExclLock MXUserExclLock;
typedef struct MXUserRWLock MXUserRWLock;

typedef struct PStrInternBuckets PStrInternBuckets;

typedef struct PStrIntern {
   bool caseInsensitive;
   bool copyStrings;            /* the table stores (and frees) folded copies */
   uint32_t count;
   PStrInternBuckets *current;  /* published with release order */
   MXUserExclLock *lock;        /* NULL for an unlocked table */
} PStrIntern;

/* The capacity is numBuckets raised to a power of two; unlocked tables are
 * for callers that serialise additions themselves. */
void PStrIntern_Init(PStrIntern *table, uint32_t numBuckets, bool caseInsensitive,
                     bool copyStrings, bool unlocked);
int32_t PStrIntern_Add(PStrIntern *table, const char *string);
/* The index, or -1. */
int32_t PStrIntern_Lookup(const PStrIntern *table, const char *string);
/* The stored string of an index below count (not checked). */
const char *PStrIntern_GetString(const PStrIntern *table, int32_t index);
void PStrIntern_Destroy(PStrIntern *table);

typedef struct StrInternEntry StrInternEntry;

/* A slot: an entry, or for a free slot the number n of the next free one
 * stored as 2n + 1 (odd, so never an entry pointer; -1 ends the list). */
typedef union StrInternSlot {
   StrInternEntry *entry;
   intptr_t nextFree;
} StrInternSlot;

typedef struct StrIntern {
   int32_t caseInsensitive;
   uint32_t numStrings;
   uint32_t numUnreferenced;   /* changed atomically */
   uint32_t capacity;
   uint32_t mask;
   int32_t *buckets;           /* slot numbers, -1 empty */
   StrInternSlot *slots;
   int32_t freeHead;           /* -1 when no slot is free */
   MXUserRWLock *lock;
} StrIntern;

void StrIntern_Init(StrIntern *table, bool caseInsensitive);
/* The index with its count raised by one (a new string starts at 1). */
int32_t StrIntern_Add(StrIntern *table, const char *string);
/* The index, or -1; the count is unchanged. */
int32_t StrIntern_Lookup(StrIntern *table, const char *string);
void StrIntern_AddRef(StrIntern *table, int32_t index);
void StrIntern_Release(StrIntern *table, int32_t index);
/* Valid while the caller holds a reference to the index. */
const char *StrIntern_GetString(StrIntern *table, int32_t index);
void StrIntern_Destroy(StrIntern *table);

#ifdef __cplusplus
}
#endif

#endif
