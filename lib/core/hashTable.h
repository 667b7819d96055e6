/*
 * HashTable: the chained hash table of the libraries.  Keys are strings
 * (compared exactly or without regard to case) or integers/pointers (the key
 * argument's own 64-bit value); values are opaque pointers.  The bucket count
 * is a power of two from 2 to 2^31, fixed for the table's life; chains grow
 * without rehashing and new entries stand at the head of their chain.
 *
 * HASHTABLE_GROW trades the fixed bucket count for one that grows (below).
 *
 * A plain table has no lock: callers serialise all access.  An atomic table
 * (HASHTABLE_ATOMIC) lets many threads look up, insert and replace values at
 * once without a lock; deleting, clearing and freeing are not safe against
 * concurrent users, so atomic tables serve as caches whose entries live until
 * the process ends.
 *
 * Walks (Clear, KeyArray, ToArray, ForEach) go through buckets in index order,
 * each chain from its head.
 */
#ifndef MISC_HASHTABLE_H
#define MISC_HASHTABLE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HASHTABLE_KEY_STRING   0
#define HASHTABLE_KEY_CASELESS 1
#define HASHTABLE_KEY_INTEGER  2
#define HASHTABLE_KEY_TYPE_MASK 0x07
#define HASHTABLE_ATOMIC       0x08
#define HASHTABLE_COPY_KEY     0x10
/*
 * A plain string table whose look-ups stay short whatever its keys: its
 * entries stand in slots (no chains) whose count doubles once the entries
 * fill three quarters of them, and keys are hashed
 * with a keyed hash (SipHash-1-3) under a random per-process key, so keys
 * crafted to share a bucket cannot be made.  Walk order is then unspecified.
 * Not for atomic or integer-keyed tables.
 */
#define HASHTABLE_GROW         0x20

typedef struct HashTable HashTable;
typedef void (*HashTableFreeEntryFn)(void *value);
typedef int (*HashTableForEachCallback)(const void *key, void *value, void *clientData);

/*
 * numEntries must be a power of two and at least 2; anything else panics.
 * freeEntryFn (may be NULL) is called on every value the table drops.
 */
HashTable *HashTable_Alloc(uint32_t numEntries, int flags, HashTableFreeEntryFn freeEntryFn);
/* The table at *location, created on first use; safe against racing callers. */
HashTable *HashTable_AllocOnce(HashTable **location, uint32_t numEntries, int flags,
                               HashTableFreeEntryFn freeEntryFn);
void HashTable_Free(HashTable *table);
void HashTable_Clear(HashTable *table);

bool HashTable_Lookup(const HashTable *table, const void *key, void **value);
/* FALSE, changing nothing, when the key is already present. */
bool HashTable_Insert(HashTable *table, const void *key, void *value);
/* The value already stored under key, or value after inserting it. */
void *HashTable_LookupOrInsert(HashTable *table, const void *key, void *value);
/* TRUE when a stored value was replaced (and passed to freeEntryFn). */
bool HashTable_ReplaceOrInsert(HashTable *table, const void *key, void *value);
bool HashTable_ReplaceIfEqual(HashTable *table, const void *key, void *oldValue,
                              void *newValue);
/* With value non-NULL the removed value goes to the caller, not freeEntryFn. */
bool HashTable_LookupAndDelete(HashTable *table, const void *key, void **value);
bool HashTable_Delete(HashTable *table, const void *key);

uint64_t HashTable_GetNumElements(const HashTable *table);
/* New arrays (caller frees with free()); NULL and 0 for an empty table.  The
 * keys and values in them still belong to the table. */
void HashTable_KeyArray(const HashTable *table, const void ***keys, uint64_t *count);
void HashTable_ToArray(const HashTable *table, void ***values, uint64_t *count);
/* A non-zero result of the callback stops the walk and is returned. */
int HashTable_ForEach(const HashTable *table, HashTableForEachCallback callback,
                      void *clientData);

/* The bucket index of a key, exposed for tests and diagnostics. */
uint32_t HashTable_ComputeHash(uint32_t numBits, int keyType, const void *key);
uint32_t HashTable_GetNumBits(const HashTable *table);

/*
 * The keyed hash of a growing table (the same process key) over length
 * bytes, lowered as a caseless table compares them: for a caller that keeps
 * its own index of names and must not let crafted names collide.
 */
uint64_t HashTable_KeyedHash(const void *key, size_t length, bool caseless);

/* Integer keys are the pointer-sized value itself. */
#define HASHTABLE_INT_KEY(i) ((const void *)(uintptr_t)(i))

#ifdef __cplusplus
}
#endif

#endif
