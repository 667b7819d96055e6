/*
 * DDB: a small ordered map from key strings to value strings.  The disk layers
 * keep a disk's descriptor keys (adapter type, geometry, identifiers, ...) in
 * one, read it from and write it to the descriptor, and compare two to tell
 * whether a descriptor changed.  Values are text; the typed getters parse it.
 *
 * Invariants: the nodes form a singly linked list sorted by key in strcmp
 * order, each key at most once; the database owns every key and value and
 * hands out copies.  Not synchronised: callers serialise access.
 */
#ifndef MISC_KVDB_H
#define MISC_KVDB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define DDB_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define DDB_PRINTF(fmt, args)
#endif

typedef struct DDBNode {
   char *key;
   char *value;
   struct DDBNode *next;
   /* strlen(key) and strlen(value), kept by the database so that composing
    * and comparing a large one does not measure every string again. */
   size_t keyLength;
   size_t valueLength;
} DDBNode;

struct DDBBlock;

typedef struct DDB {
   DDBNode *head;
   uint32_t count;
   /* Where appended nodes live: a database read from a large text would
    * otherwise make and free one allocation per key. */
   struct DDBBlock *blocks;
   /* How many nodes hold a key or value allocated on their own (a set's);
    * a destroy walks only until it has freed them all. */
   uint32_t separateNodes;
   /* The sum of every key's and value's length, so a writer sizes its text
    * without a walk. */
   size_t textLength;
} DDB;

DDB *DDB_Create(void);
/* NULL is allowed. */
void DDB_Destroy(DDB *db);
/* Stores the formatted value under key; a changed value is logged. */
void DDB_Set(DDB *db, const char *key, const char *format, ...) DDB_PRINTF(3, 4);
/* Builds a database in key order without a search: appends key (keyLength
 * bytes, no NUL) with its value after last, which must be the last node
 * (NULL while db is empty), and returns the new last node; node, key and
 * value lie together in a block the database frees when it is destroyed
 * (an appended node unset before then keeps its room until that).  A key
 * that does not sort after last's changes nothing and gives NULL. */
DDBNode *DDB_Append(DDB *db, DDBNode *last, const char *key, size_t keyLength,
                    const char *value, size_t valueLength);
/* A new copy of the value (caller frees), or NULL when absent or db is NULL. */
char *DDB_Get(const DDB *db, const char *key);
/* TRUE when the key is present and its value starts with a decimal number
 * (as one "%d" / "%lu" conversion reads it) that fits the type. */
bool DDB_GetInt(const DDB *db, const char *key, int32_t *value);
bool DDB_GetUint64(const DDB *db, const char *key, uint64_t *value);
void DDB_Unset(DDB *db, const char *key);
/* A new NULL-terminated array of key copies in order (caller frees the
 * strings and the array); NULL for a NULL database. */
char **DDB_ListKeys(const DDB *db);
/* TRUE when both exist and hold the same keys with the same values. */
bool DDB_Equal(const DDB *a, const DDB *b);
void DDB_Dump(const DDB *db);

#ifdef __cplusplus
}
#endif

#endif
