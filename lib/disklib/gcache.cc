// Reference-counted LRU of metadata blocks, and the loaded bits and waiters
// of the grain-table cache.
#include "disklib/gcache.h"

#include <stdlib.h>
#include <string.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibInt.h"
#include "datastruct/bitvector.h"
#include "core/hashTable.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

/* Every grain-table look-up passes here: the lock-free test first. */
#define GCLOG(fmt, ...)                                                                   \
   do {                                                                                   \
      if (Log_LevelMayShow(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1))) {                          \
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1), "DISKLIB-GCACHE : " fmt, ##__VA_ARGS__); \
      }                                                                                   \
   } while (0)

namespace {

// The hash table owns the entry and its buffer; the list only orders entries by use. prev and next
// form a ring, so a sole entry points at itself.
struct Entry {
   uint32_t key;
   void *buffer;
   uint16_t refCount;
   Entry *prev;
   Entry *next;
};

const void *Key(uint32_t key)
{
   return reinterpret_cast<const void *>(static_cast<uintptr_t>(key));
}

// Given to the hash table as its free function, so Evict and GCache_Exit drop entries through the
// table and do not free them themselves.
void FreeEntry(void *value)
{
   Entry *e = static_cast<Entry *>(value);
   free(e->buffer);
   free(e);
}

struct Waiter {
   uint32_t key;
   GTCacheWaiterFunc callback;
   void *clientData;
   Waiter *next;
};

}  // namespace

// An entry can be reached through table, byKey, last and the list. Whoever removes one must clear
// all of these, as Evict does, or a later look-up reads freed memory.
struct GCache {
   uint32_t maxEntries;
   uint32_t entrySize;
   HashTable *table;
   Entry *head;   /* least recently used; the list is circular */
   uint32_t lruLen;
   uint32_t evictions;
   Entry *last;   /* the entry found last: a request asks for one table several times */
   /* The grain-table cache knows its keys (0 to numKeys - 1): the entries
    * by key, beside the hash table, so that a look-up is an index. */
   Entry **byKey;
   // Stays 0 in a cache made by GCache_Init alone, so no key counts as indexed and look-ups use
   // last and the table.
   uint32_t byKeyCount;
};

struct GTCache {
   GCache *cache;
   uint32_t numKeys;
   // Kept apart from presence: a block is added before it is loaded, and Evict leaves the bit as
   // it is, so a set bit does not prove that the block is still cached.
   BitVector *loaded;
   Waiter *waiters;   /* newest first */
};

namespace {

// Takes the entry off the ring only; lruLen is left to the caller, since Use links the entry again
// at once.
void Unlink(GCache *c, Entry *e)
{
   if (e->next == e) {
      c->head = nullptr;
   } else {
      e->prev->next = e->next;
      e->next->prev = e->prev;
      if (c->head == e) {
         c->head = e->next;
      }
   }
   e->prev = e->next = nullptr;
}

// The entry must be off the ring. The tail is head->prev, so adding there takes no walk and leaves
// a non-empty ring's head, the next candidate for eviction, unchanged.
void AppendTail(GCache *c, Entry *e)
{
   if (c->head == nullptr) {
      e->prev = e->next = e;
      c->head = e;
      return;
   }
   Entry *tail = c->head->prev;
   e->prev = tail;
   e->next = c->head;
   tail->next = e;
   c->head->prev = e;
}

/* Grain tables of disks up to a few TiB (8 bytes a key): a directory that
 * large already costs the extent four bytes a key. */
const uint32_t kMaxIndexedKeys = 1u << 18;

/* Key's entry, NULL when absent. */
Entry *Lookup(GCache *c, uint32_t key)
{
   if (key < c->byKeyCount) {
      return c->byKey[key];
   }
   if (c->last != nullptr && c->last->key == key) {
      return c->last;
   }
   void *v = nullptr;
   if (!HashTable_Lookup(c->table, Key(key), &v)) {
      return nullptr;
   }
   /* A key asked about is mostly read next. */
   c->last = static_cast<Entry *>(v);
   return c->last;
}

// Look-up for keys that must be present: the same steps as Lookup, but absence trips VERIFY
// instead of giving NULL.
Entry *Find(GCache *c, uint32_t key)
{
   if (key < c->byKeyCount) {
      Entry *e = c->byKey[key];
      VERIFY(e != nullptr);
      return e;
   }
   if (c->last != nullptr && c->last->key == key) {
      return c->last;
   }
   void *v = nullptr;
   VERIFY(HashTable_Lookup(c->table, Key(key), &v));
   c->last = static_cast<Entry *>(v);
   return c->last;
}

void Evict(GCache *c)
{
   while (c->lruLen > c->maxEntries) {
      GCLOG("GCache 0x%p: lruLen is %u, which is > maxCacheEntries %u. Attempting to evict "
            "head.\n",
            (void *)c, c->lruLen, c->maxEntries);
      Entry *h = c->head;
      // A referenced head ends the pass even if entries behind it are free to go, so the cache can
      // stay above its limit; GCache_Unref tries again when a count drops to 0.
      if (h->refCount > 0) {
         GCLOG("GCache 0x%p: NOT evicting cache entry 0x%p (0x%p), key %u, because refCount "
               "is still positive (%u).\n",
               (void *)c, (void *)h, h->buffer, h->key, h->refCount);
         return;
      }
      GCLOG("GCache 0x%p: Evicting unreffed cache entry 0x%p (0x%p), key %u.\n", (void *)c,
            (void *)h, h->buffer, h->key);
      Unlink(c, h);
      // Both shortcuts to h must be cleared before HashTable_Delete, which is the last use of h.
      if (c->last == h) {
         c->last = nullptr;
      }
      if (h->key < c->byKeyCount) {
         c->byKey[h->key] = nullptr;
      }
      HashTable_Delete(c->table, Key(h->key));
      c->evictions++;
      c->lruLen--;
   }
}

/* A retrieval: the entry moves to the LRU tail; its buffer. */
void *Use(GCache *c, Entry *e, bool mayLog = true)
{
   if (c->head->prev != e) {
      Unlink(c, e);
      AppendTail(c, e);
   }
   if (!mayLog) {
      return e->buffer;
   }
   GCLOG("GCache 0x%p: Retrieved entry 0x%p (0x%p), using key %u. Moved it to the tail of the "
         "LRU list.\n",
         (void *)c, (void *)e, e->buffer, e->key);
   return e->buffer;
}

}  // namespace

extern "C" {

GCache *GCache_Init(uint32_t maxEntries, uint32_t entrySize)
{
   GCache *c = static_cast<GCache *>(Util_SafeCalloc(1, sizeof *c));
   c->maxEntries = maxEntries;
   c->entrySize = entrySize;
   // Doubles up to at least half of maxEntries, rounded up: 1000 entries need 500, so 512 buckets.
   // Halving before adding the remainder keeps the largest maxEntries from overflowing.
   uint32_t buckets = 64;
   while (buckets < maxEntries / 2 + maxEntries % 2) {
      buckets <<= 1;
   }
   c->table = HashTable_Alloc(buckets, HASHTABLE_KEY_INTEGER, FreeEntry);
   VERIFY(c->table != nullptr);
   GCLOG("GCache 0x%p: Init.\n", (void *)c);
   return c;
}

void GCache_Exit(GCache *c)
{
   if (c == nullptr) {
      return;
   }
   GCLOG("GCache 0x%p: Exit. Number of evictions was %u\n", (void *)c, c->evictions);
   HashTable_Free(c->table);
   free(c->byKey);
   free(c);
}

void *GCache_Add(GCache *c, uint32_t key)
{
   Entry *e = static_cast<Entry *>(Util_SafeCalloc(1, sizeof *e));
   // aligned_alloc wants a size that is a multiple of the alignment: 2048 becomes 4096, 4097
   // becomes 8192. A zero size still gets one 4096-byte block.
   size_t size = (c->entrySize + 4095u) & ~4095u;
   e->buffer = aligned_alloc(4096, size != 0 ? size : 4096);
   VERIFY_MEM_ALLOC(e->buffer != nullptr);
   memset(e->buffer, 0, c->entrySize);
   e->key = key;
   // The caller holds this first reference and gives it back with GCache_Unref. It also stops the
   // Evict below from freeing the new entry, even when maxEntries is 0.
   e->refCount = 1;
   VERIFY(HashTable_Insert(c->table, Key(key), e));
   if (key < c->byKeyCount) {
      c->byKey[key] = e;
   }
   AppendTail(c, e);
   c->lruLen++;
   GCLOG("GCache 0x%p: Added entry 0x%p (0x%p), key %u, LRU list size is now at %u.\n",
         (void *)c, (void *)e, e->buffer, key, c->lruLen);
   void *buffer = e->buffer;
   Evict(c);
   return buffer;
}

// Takes no reference: a later GCache_Add, or a GCache_Unref that reaches 0, can evict the block
// and free the buffer unless the caller holds one.
void *GCache_Get(GCache *c, uint32_t key)
{
   return Use(c, Find(c, key));
}

void GCache_Ref(GCache *c, uint32_t key)
{
   Entry *e = Find(c, key);
   e->refCount++;
   GCLOG("GCache 0x%p: Reffed entry 0x%p (0x%p), using key %u. New refcount is %u.\n",
         (void *)c, (void *)e, e->buffer, key, e->refCount);
}

void GCache_Unref(GCache *c, uint32_t key)
{
   Entry *e = Find(c, key);
   VERIFY(e->refCount > 0);
   e->refCount--;
   GCLOG("GCache 0x%p: Unreffed entry 0x%p (0x%p), using key %u. New refcount is %u.\n",
         (void *)c, (void *)e, e->buffer, key, e->refCount);
   if (e->refCount == 0) {
      Evict(c);
   }
}

bool GCache_Contains(GCache *c, uint32_t key)
{
   return Lookup(c, key) != nullptr;
}

bool GCache_IsReffed(GCache *c, uint32_t key)
{
   return Find(c, key)->refCount != 0;
}

uint32_t GCache_GetEntryCount(GCache *c)
{
   return c->lruLen;
}

uint32_t GCache_GetMaxEntries(GCache *c)
{
   return c->maxEntries;
}

GTCache *GTCache_Create(uint32_t numKeys, uint32_t entrySize)
{
   DiskLibOptions *o = DiskLib_GetOptions();
   uint64_t budgetKB = o != nullptr && o->gtCacheSizeKB != 0 ? o->gtCacheSizeKB : 1024;
   // The budget in bytes over the block size: 1024 KB with 2048-byte blocks gives 512 entries. A
   // result below 4 is raised to 4 in the call to GCache_Init.
   uint64_t max = entrySize != 0 ? budgetKB * 1024 / entrySize : 4;
   GTCache *g = static_cast<GTCache *>(Util_SafeCalloc(1, sizeof *g));
   g->cache = GCache_Init(max < 4 ? 4 : static_cast<uint32_t>(max), entrySize);
   // The index must be in place before the first GCache_Add, because an entry added earlier would
   // have an empty slot and read as absent.
   if (numKeys <= kMaxIndexedKeys) {
      g->cache->byKey = static_cast<Entry **>(Util_SafeCalloc(numKeys != 0 ? numKeys : 1,
                                                              sizeof(Entry *)));
      g->cache->byKeyCount = numKeys;
   }
   g->numKeys = numKeys;
   g->loaded = BitVector_SafeAlloc(numKeys != 0 ? numKeys : 1);
   return g;
}

void GTCache_Destroy(GTCache *g)
{
   if (g == nullptr) {
      return;
   }
   // Requests still waiting are dropped without a callback, and their clientData is not freed.
   while (g->waiters != nullptr) {
      Waiter *w = g->waiters;
      g->waiters = w->next;
      free(w);
   }
   GCache_Exit(g->cache);
   BitVector_Free(g->loaded);
   free(g);
}

bool GTCache_IsLoaded(GTCache *g, uint32_t key)
{
   return BitVector_Test(g->loaded, key);
}

void GTCache_SetLoaded(GTCache *g, uint32_t key)
{
   BitVector_SetRange(g->loaded, key, 1, true);
}

void GTCache_ClearLoaded(GTCache *g, uint32_t key)
{
   BitVector_SetRange(g->loaded, key, 1, false);
}

void *GTCache_Add(GTCache *g, uint32_t key)
{
   return GCache_Add(g->cache, key);
}

void *GTCache_Get(GTCache *g, uint32_t key)
{
   return GCache_Get(g->cache, key);
}

void *GTCache_GetLoaded(GTCache *g, uint32_t key, bool mayLog)
{
   GCache *c = g->cache;
   Entry *e = Lookup(c, key);
   // An entry may still be a zeroed block waiting for its data, and a set bit may belong to an
   // evicted block, so both are asked.
   if (e == nullptr || !BitVector_Test(g->loaded, key)) {
      return nullptr;
   }
   return Use(c, e, mayLog);
}

uint32_t GTCache_GetValue(GTCache *g, uint32_t key, uint32_t index)
{
   VERIFY((uint64_t)(index + 1) * 4 <= g->cache->entrySize);
   uint32_t v;
   memcpy(&v, static_cast<uint8_t *>(GCache_Get(g->cache, key)) + (size_t)index * 4, 4);
   return v;
}

void GTCache_SetValue(GTCache *g, uint32_t key, uint32_t index, uint32_t value)
{
   VERIFY((uint64_t)(index + 1) * 4 <= g->cache->entrySize);
   // Changes the cached buffer only; nothing here marks it as changed or writes it out.
   memcpy(static_cast<uint8_t *>(GCache_Get(g->cache, key)) + (size_t)index * 4, &value, 4);
}

bool GTCache_Contains(GTCache *g, uint32_t key)
{
   return GCache_Contains(g->cache, key);
}

void GTCache_Ref(GTCache *g, uint32_t key)
{
   GCache_Ref(g->cache, key);
}

void GTCache_Unref(GTCache *g, uint32_t key)
{
   GCache_Unref(g->cache, key);
}

void GTCache_AddWaiter(GTCache *g, uint32_t key, GTCacheWaiterFunc callback, void *clientData)
{
   Waiter *w = static_cast<Waiter *>(Util_SafeMalloc(sizeof *w));
   w->key = key;
   w->callback = callback;
   w->clientData = clientData;
   w->next = g->waiters;
   g->waiters = w;
}

bool GTCache_HasWaiters(GTCache *g, uint32_t key)
{
   for (Waiter *w = g->waiters; w != nullptr; w = w->next) {
      if (w->key == key) {
         return true;
      }
   }
   return false;
}

void GTCache_FireWaiters(GTCache *g, uint32_t key)
{
   if (!GTCache_IsLoaded(g, key)) {
      return;
   }
   for (;;) {
      // The oldest waiter of the key is the last one of the list.
      Waiter **oldest = nullptr;
      // p is the address of the link that leads to each waiter, so the first and a middle one are
      // removed by the same store. With A then B queued for key 7 the list is B, A, and A is the
      // last match.
      for (Waiter **p = &g->waiters; *p != nullptr; p = &(*p)->next) {
         if ((*p)->key == key) {
            oldest = p;
         }
      }
      if (oldest == nullptr) {
         return;
      }
      Waiter *w = *oldest;
      *oldest = w->next;
      GTCacheWaiterFunc cb = w->callback;
      void *data = w->clientData;
      // The waiter is off the list and freed before its callback, and the next round searches from
      // the start, so a callback may add waiters. One added for the same key is called by this
      // same loop.
      free(w);
      cb(data, key);
   }
}

GCache *GTCache_GetGCache(GTCache *g)
{
   return g->cache;
}

}  // extern "C"
