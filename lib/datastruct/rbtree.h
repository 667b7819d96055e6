/*
 * Ordered maps: red-black trees with string keys (RbTreeStr, several entries
 * may share a key, kept in insertion order) and with 64-bit integer keys
 * (RbTreeInt, one entry per key).
 *
 * Every entry is allocated on its own and keeps its address for as long as
 * it is in its tree, whatever is inserted or removed around it, so callers
 * may hold entry pointers.  An entry begins with its key and its value; the
 * links behind them are private.  A string tree stores its own copy of each
 * key.  The value destructor, when set, runs once for each entry removed and
 * for each entry left at destruction.
 *
 * No locking: a tree is guarded by its owner.
 */
#ifndef MISC_RBTREE_H
#define MISC_RBTREE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*RbTreeValueFree)(void *value);

typedef struct RbTreeStrNode {
   const char *key;
   void *value;
} RbTreeStrNode;

typedef struct RbTreeIntNode {
   uint64_t key;
   void *value;
} RbTreeIntNode;

typedef struct RbTreeStr RbTreeStr;
typedef struct RbTreeInt RbTreeInt;

/* NULL when memory runs out. */
RbTreeStr *RbTreeStr_Create(void);
void RbTreeStr_SetValueFree(RbTreeStr *tree, RbTreeValueFree valueFree);
/* A new entry after any others with the same key; NULL when memory runs out
 * (the value then stays the caller's). */
RbTreeStrNode *RbTreeStr_Insert(RbTreeStr *tree, const char *key, void *value);
/* The first entry with exactly that key, or NULL. */
RbTreeStrNode *RbTreeStr_Find(RbTreeStr *tree, const char *key);
/* The first entry whose key is not below key, or NULL. */
RbTreeStrNode *RbTreeStr_LowerBound(RbTreeStr *tree, const char *key);
RbTreeStrNode *RbTreeStr_First(RbTreeStr *tree);
RbTreeStrNode *RbTreeStr_Next(RbTreeStr *tree, RbTreeStrNode *node);
/* Unlinks and frees the entry (its value through the destructor). */
void RbTreeStr_Remove(RbTreeStr *tree, RbTreeStrNode *node);
size_t RbTreeStr_Count(const RbTreeStr *tree);
/* NULL allowed. */
void RbTreeStr_Destroy(RbTreeStr *tree);

RbTreeInt *RbTreeInt_Create(void);
void RbTreeInt_SetValueFree(RbTreeInt *tree, RbTreeValueFree valueFree);
/* NULL when the key is taken or memory runs out (the value stays the
 * caller's). */
RbTreeIntNode *RbTreeInt_Insert(RbTreeInt *tree, uint64_t key, void *value);
RbTreeIntNode *RbTreeInt_Find(RbTreeInt *tree, uint64_t key);
RbTreeIntNode *RbTreeInt_LowerBound(RbTreeInt *tree, uint64_t key);
RbTreeIntNode *RbTreeInt_First(RbTreeInt *tree);
RbTreeIntNode *RbTreeInt_Next(RbTreeInt *tree, RbTreeIntNode *node);
void RbTreeInt_Remove(RbTreeInt *tree, RbTreeIntNode *node);
size_t RbTreeInt_Count(const RbTreeInt *tree);
void RbTreeInt_Destroy(RbTreeInt *tree);

#ifdef __cplusplus
}
#endif

#endif
