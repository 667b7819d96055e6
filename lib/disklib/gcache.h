/*
 * Metadata block caches of the sparse formats: GCache, a reference-counted
 * LRU of fixed-size zeroed buffers (4096-byte aligned) keyed by a u32, and
 * GTCache on top of it, which adds a "loaded" bit per key and the requests
 * waiting for a key to finish loading.  Neither takes a lock.
 */
#ifndef DISKLIB_GCACHE_H
#define DISKLIB_GCACHE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GCache GCache;
typedef struct GTCache GTCache;

GCache *GCache_Init(uint32_t maxEntries, uint32_t entrySize);
void GCache_Exit(GCache *cache);
/* The key must be absent: a new entry with reference count 1. */
void *GCache_Add(GCache *cache, uint32_t key);
/* The key must be present; moves it to the LRU tail. */
void *GCache_Get(GCache *cache, uint32_t key);
void GCache_Ref(GCache *cache, uint32_t key);
void GCache_Unref(GCache *cache, uint32_t key);
bool GCache_Contains(GCache *cache, uint32_t key);
bool GCache_IsReffed(GCache *cache, uint32_t key);
uint32_t GCache_GetEntryCount(GCache *cache);
uint32_t GCache_GetMaxEntries(GCache *cache);

typedef void (*GTCacheWaiterFunc)(void *clientData, uint32_t key);

/* Sized from the disk library's grain-table cache budget. */
GTCache *GTCache_Create(uint32_t numKeys, uint32_t entrySize);
void GTCache_Destroy(GTCache *cache);
bool GTCache_IsLoaded(GTCache *cache, uint32_t key);
void GTCache_SetLoaded(GTCache *cache, uint32_t key);
void GTCache_ClearLoaded(GTCache *cache, uint32_t key);
void *GTCache_Add(GTCache *cache, uint32_t key);
void *GTCache_Get(GTCache *cache, uint32_t key);
/* The key's buffer when it is cached and loaded (moved to the LRU tail as
 * GTCache_Get moves it), else NULL: a reader's one look-up of a table.
 * mayLog FALSE: the caller just found the disk library's debug lines off,
 * so the retrieval's line is not looked at again. */
void *GTCache_GetLoaded(GTCache *cache, uint32_t key, bool mayLog);
uint32_t GTCache_GetValue(GTCache *cache, uint32_t key, uint32_t index);
void GTCache_SetValue(GTCache *cache, uint32_t key, uint32_t index, uint32_t value);
bool GTCache_Contains(GTCache *cache, uint32_t key);
void GTCache_Ref(GTCache *cache, uint32_t key);
void GTCache_Unref(GTCache *cache, uint32_t key);
void GTCache_AddWaiter(GTCache *cache, uint32_t key, GTCacheWaiterFunc callback,
                       void *clientData);
bool GTCache_HasWaiters(GTCache *cache, uint32_t key);
/* Only once the key is loaded: its waiters, oldest first. */
void GTCache_FireWaiters(GTCache *cache, uint32_t key);
GCache *GTCache_GetGCache(GTCache *cache);

#ifdef __cplusplus
}
#endif

#endif
