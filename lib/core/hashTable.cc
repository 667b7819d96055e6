/*
 * HashTable: chained buckets, a power of two of them, fixed for the table's
 * life.  New entries are linked at the head of their chain; in an atomic table
 * the head is published by compare-and-swap and an entry, once published, is
 * never moved, so readers need no lock.
 *
 * A growing table (HASHTABLE_GROW, plain string tables only) keeps no
 * chains: its entries stand in an array of slots (open addressing, linear
 * probing), each slot holding the entry's hash beside its pointer, so that a
 * probe reads no entry whose hash differs and an insert of a new key touches
 * one cache line of the array.  The slots double whenever the entries fill
 * three quarters of them, and keys are hashed with SipHash-1-3 under a key
 * drawn once per process, so probes stay short however many entries there
 * are and whoever chose the keys.
 */
#include "core/hashTable.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <sys/mman.h>

#include <atomic>
#include <new>

#include "core/checksum.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

struct Entry {
   std::atomic<Entry *> next;
   const void *key;
   std::atomic<void *> value;
   /* The key's hash (its bucket in a fixed table): a growing table compares
    * it before the key and moves entries without touching their keys. */
   uint32_t hash;
};

/* A block of entries of a growing table, handed out in insertion order so
 * that a walk or a load touches memory in sequence. */
struct EntryBlock {
   EntryBlock *next;
   uint32_t used;
   uint32_t capacity;
   /* capacity entries follow */

   Entry *At(uint32_t i) { return reinterpret_cast<Entry *>(this + 1) + i; }
};

/* A slot of a growing table: empty when entry is NULL. */
struct Slot {
   Entry *entry;
   uint32_t hash;
};

}  // namespace

struct HashTable {
   uint32_t numEntries;
   int32_t numBits;
   int32_t keyType;
   bool atomic;
   bool copyKey;
   bool grow;
   HashTableFreeEntryFn freeEntryFn;
   std::atomic<Entry *> *buckets;
   // Atomic so that concurrent inserts into an atomic table keep it exact.
   std::atomic<uint64_t> numElements;
   // Growing tables only: entry blocks (newest first), deleted entries and
   // the slots (numEntries of them; buckets is NULL).
   EntryBlock *blocks;
   Entry *spare;
   Slot *slots;
};

namespace {

Entry *NewEntry(HashTable *t)
{
   if (!t->grow) {
      return new (Util_SafeMalloc(sizeof(Entry))) Entry;
   }
   if (t->spare != nullptr) {
      Entry *e = t->spare;
      t->spare = e->next.load(std::memory_order_relaxed);
      return new (e) Entry;
   }
   EntryBlock *block = t->blocks;
   if (block == nullptr || block->used == block->capacity) {
      uint32_t capacity = block == nullptr ? 64 : block->capacity * 2;
      capacity = capacity > 65536 ? 65536 : capacity;
      block = static_cast<EntryBlock *>(
         Util_SafeMalloc(sizeof(EntryBlock) + capacity * sizeof(Entry)));
      block->next = t->blocks;
      block->used = 0;
      block->capacity = capacity;
      t->blocks = block;
   }
   return new (block->At(block->used++)) Entry;
}

void DeleteEntry(HashTable *t, Entry *e)
{
   e->~Entry();
   if (!t->grow) {
      free(e);
      return;
   }
   new (e) Entry;
   e->key = nullptr;
   e->next.store(t->spare, std::memory_order_relaxed);
   t->spare = e;
}

Slot *AllocSlots(uint32_t count)
{
   return static_cast<Slot *>(Util_SlotsAlloc((size_t)count * sizeof(Slot)));
}

void FreeSlots(Slot *slots, uint32_t count)
{
   Util_SlotsFree(slots, (size_t)count * sizeof(Slot));
}

void FreeBlocks(HashTable *t)
{
   while (t->blocks != nullptr) {
      EntryBlock *next = t->blocks->next;
      free(t->blocks);
      t->blocks = next;
   }
   t->spare = nullptr;
}

}  // namespace

namespace {

inline uint32_t RotateLeft5(uint32_t h)
{
   return (h << 5) | (h >> 27);
}

bool KeysEqual(int keyType, const void *a, const void *b)
{
   switch (keyType) {
   case HASHTABLE_KEY_STRING:
      return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
   case HASHTABLE_KEY_CASELESS:
      return strcasecmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
   default:
      return a == b;
   }
}

std::memory_order LoadOrder(const HashTable *t)
{
   return t->atomic ? std::memory_order_acquire : std::memory_order_relaxed;
}

/* The process's SipHash key: random, drawn once; unknown outside it. */
struct SipKey {
   uint64_t k0;
   uint64_t k1;
};

const SipKey &ProcessSipKey()
{
   static const SipKey key = [] {
      SipKey k = {0, 0};
      if (!Random_Bytes(sizeof k, &k)) {
         /* No generator: still different in every process and table run. */
         uint64_t seed = (uint64_t)(uintptr_t)&k ^ (uint64_t)time(nullptr) << 20;
         k.k0 = Random_Quick64(&seed);
         k.k1 = Random_Quick64(&seed);
      }
      return k;
   }();
   return key;
}

inline uint64_t Rotl64(uint64_t x, int b)
{
   return (x << b) | (x >> (64 - b));
}

struct SipState {
   uint64_t v0, v1, v2, v3;

   void Round()
   {
      v0 += v1;
      v1 = Rotl64(v1, 13);
      v1 ^= v0;
      v0 = Rotl64(v0, 32);
      v2 += v3;
      v3 = Rotl64(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = Rotl64(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = Rotl64(v1, 17);
      v1 ^= v2;
      v2 = Rotl64(v2, 32);
   }

   void Compress(uint64_t m)
   {
      v3 ^= m;
      Round();
      v0 ^= m;
   }
};

/* A word of eight key bytes lowered for a caseless table: ASCII letters by
 * bit arithmetic, any other byte (a word with a byte above 0x7f) one by one
 * with tolower, as strcasecmp lowers them. */
inline uint64_t LowerWord(uint64_t word)
{
   constexpr uint64_t kHigh = 0x8080808080808080ull;
   constexpr uint64_t kOnes = 0x0101010101010101ull;
   if ((word & kHigh) == 0) {
      uint64_t aboveZ = word + kOnes * (0x7f - 'Z');
      uint64_t atLeastA = word + kOnes * (0x80 - 'A');
      return word | ((atLeastA & ~aboveZ & kHigh) >> 2);
   }
   uint64_t lowered = 0;
   for (int i = 0; i < 8; i++) {
      uint64_t c = (unsigned char)tolower((int)(word >> (8 * i) & 0xff));
      lowered |= c << (8 * i);
   }
   return lowered;
}

/* SipHash-1-3 of length key bytes, lowered for a caseless table, taken a
 * word at a time (bytes in little-endian order). */
uint64_t SipHashBytes(const unsigned char *p, size_t length, bool caseless)
{
   const SipKey &k = ProcessSipKey();
   SipState s = {k.k0 ^ 0x736f6d6570736575ull, k.k1 ^ 0x646f72616e646f6dull,
                 k.k0 ^ 0x6c7967656e657261ull, k.k1 ^ 0x7465646279746573ull};
   const unsigned char *end = p + (length & ~(size_t)7);
   for (; p < end; p += 8) {
      uint64_t word;
      memcpy(&word, p, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      word = __builtin_bswap64(word);
#endif
      s.Compress(caseless ? LowerWord(word) : word);
   }
   uint64_t word = 0;
   for (size_t i = 0; i < (length & 7); i++) {
      word |= (uint64_t)p[i] << (8 * i);
   }
   if (caseless) {
      word = LowerWord(word);   /* the padding bytes are 0 and stay 0 */
   }
   s.Compress(word | (uint64_t)length << 56);
   s.v2 ^= 0xff;
   s.Round();
   s.Round();
   s.Round();
   return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t SipHashKey(const unsigned char *p, bool caseless)
{
   return SipHashBytes(p, strlen(reinterpret_cast<const char *>(p)), caseless);
}

uint32_t HashOf(const HashTable *t, const void *key)
{
   if (t->grow) {
      return (uint32_t)SipHashKey(static_cast<const unsigned char *>(key),
                                  t->keyType == HASHTABLE_KEY_CASELESS);
   }
   return HashTable_ComputeHash((uint32_t)t->numBits, t->keyType, key);
}

uint32_t BucketOfHash(const HashTable *t, uint32_t hash)
{
   return hash & (t->numEntries - 1);
}


/* The slot of a growing table holding key, or the empty slot where it
 * would go (the slots are never full). */
Slot *Probe(const HashTable *t, const void *key, uint32_t hash)
{
   uint32_t mask = t->numEntries - 1;
   for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
      Slot *s = &t->slots[i];
      if (s->entry == nullptr || (s->hash == hash && KeysEqual(t->keyType, s->entry->key, key))) {
         return s;
      }
   }
}

/* Doubles the slots of a growing table once its entries fill three quarters
 * of them; every entry moves to its place in the new array. */
void MaybeGrow(HashTable *t)
{
   if ((uint64_t)t->numElements.load(std::memory_order_relaxed) * 4 <=
          (uint64_t)t->numEntries * 3 ||
       t->numEntries >= (1u << 31)) {
      return;
   }
   Slot *old = t->slots;
   uint32_t oldCount = t->numEntries;
   t->numEntries *= 2;
   t->numBits++;
   t->slots = AllocSlots(t->numEntries);
   uint32_t mask = t->numEntries - 1;
   for (uint32_t i = 0; i < oldCount; i++) {
      if (old[i].entry == nullptr) {
         continue;
      }
      uint32_t j = old[i].hash & mask;
      while (t->slots[j].entry != nullptr) {
         j = (j + 1) & mask;
      }
      t->slots[j] = old[i];
   }
   FreeSlots(old, oldCount);
}

Entry *Find(const HashTable *t, const void *key)
{
   uint32_t hash = HashOf(t, key);
   if (t->grow) {
      return Probe(t, key, hash)->entry;
   }
   Entry *e = t->buckets[BucketOfHash(t, hash)].load(LoadOrder(t));
   for (; e != nullptr; e = e->next.load(LoadOrder(t))) {
      if (e->hash == hash && KeysEqual(t->keyType, e->key, key)) {
         return e;
      }
   }
   return nullptr;
}

void FreeEntry(HashTable *t, Entry *e, bool freeValue)
{
   if (t->copyKey) {
      free(const_cast<void *>(e->key));
   }
   if (freeValue && t->freeEntryFn != nullptr) {
      t->freeEntryFn(e->value.load(std::memory_order_relaxed));
   }
   DeleteEntry(t, e);
}

// The entry already holding key, or NULL after inserting a new one.
Entry *LookupOrInsert(HashTable *t, const void *key, void *value)
{
   uint32_t hash = HashOf(t, key);
   if (t->grow) {
      Slot *s = Probe(t, key, hash);
      if (s->entry != nullptr) {
         return s->entry;
      }
      Entry *e = NewEntry(t);
      e->key = t->copyKey ? Util_SafeStrdup(static_cast<const char *>(key)) : key;
      e->value.store(value, std::memory_order_relaxed);
      e->next.store(nullptr, std::memory_order_relaxed);
      e->hash = hash;
      s->entry = e;
      s->hash = hash;
      t->numElements.fetch_add(1, std::memory_order_relaxed);
      MaybeGrow(t);
      return nullptr;
   }
   std::atomic<Entry *> &bucket = t->buckets[BucketOfHash(t, hash)];
   Entry *prepared = nullptr;
   for (;;) {
      Entry *head = bucket.load(LoadOrder(t));
      for (Entry *e = head; e != nullptr; e = e->next.load(LoadOrder(t))) {
         if (e->hash == hash && KeysEqual(t->keyType, e->key, key)) {
            if (prepared != nullptr) {
               if (t->copyKey) {
                  free(const_cast<void *>(prepared->key));
               }
               DeleteEntry(t, prepared);
            }
            return e;
         }
      }
      if (prepared == nullptr) {
         prepared = NewEntry(t);
         prepared->key = t->copyKey ? Util_SafeStrdup(static_cast<const char *>(key)) : key;
         prepared->value.store(value, std::memory_order_relaxed);
         prepared->hash = hash;
      }
      prepared->next.store(head, std::memory_order_relaxed);
      if (!t->atomic) {
         bucket.store(prepared, std::memory_order_relaxed);
         break;
      }
      if (bucket.compare_exchange_strong(head, prepared, std::memory_order_release,
                                         std::memory_order_relaxed)) {
         break;
      }
   }
   t->numElements.fetch_add(1, std::memory_order_relaxed);
   return nullptr;
}

// Entries as a walk meets them (an atomic table may have grown since the
// count was read, so walks are bounded by what the caller sized for).
uint64_t CountEntries(const HashTable *t)
{
   uint64_t n = 0;
   if (t->grow) {
      for (uint32_t i = 0; i < t->numEntries; i++) {
         n += t->slots[i].entry != nullptr;
      }
      return n;
   }
   for (uint32_t i = 0; i < t->numEntries; i++) {
      for (Entry *e = t->buckets[i].load(LoadOrder(t)); e != nullptr; e = e->next.load(LoadOrder(t))) {
         n++;
      }
   }
   return n;
}

template <typename Store>
uint64_t Collect(const HashTable *t, uint64_t max, Store store)
{
   uint64_t n = 0;
   if (t->grow) {
      for (uint32_t i = 0; i < t->numEntries && n < max; i++) {
         if (t->slots[i].entry != nullptr) {
            store(n++, t->slots[i].entry);
         }
      }
      return n;
   }
   for (uint32_t i = 0; i < t->numEntries; i++) {
      for (Entry *e = t->buckets[i].load(LoadOrder(t)); e != nullptr && n < max;
           e = e->next.load(LoadOrder(t))) {
         store(n++, e);
      }
   }
   return n;
}

}  // namespace

extern "C" {

uint32_t HashTable_ComputeHash(uint32_t numBits, int keyType, const void *key)
{
   uint32_t h = 0;
   switch (keyType) {
   case HASHTABLE_KEY_STRING:
      for (const unsigned char *p = static_cast<const unsigned char *>(key); *p != '\0'; p++) {
         h = RotateLeft5(h ^ *p);
      }
      break;
   case HASHTABLE_KEY_CASELESS:
      for (const unsigned char *p = static_cast<const unsigned char *>(key); *p != '\0'; p++) {
         h = RotateLeft5(h ^ (uint32_t)(unsigned char)tolower(*p));
      }
      break;
   case HASHTABLE_KEY_INTEGER: {
      uint64_t k = (uint64_t)(uintptr_t)key;
      h = ((uint32_t)k ^ (uint32_t)(k >> 32)) * 48271u;
      break;
   }
   default:
      NOT_REACHED();
   }
   uint32_t mask = numBits >= 32 ? 0xFFFFFFFFu : (1u << numBits) - 1;
   while (h > mask) {
      h = (h & mask) ^ (h >> numBits);
   }
   return h;
}

uint64_t HashTable_KeyedHash(const void *key, size_t length, bool caseless)
{
   return SipHashBytes(static_cast<const unsigned char *>(key), length, caseless);
}

HashTable *HashTable_Alloc(uint32_t numEntries, int flags, HashTableFreeEntryFn freeEntryFn)
{
   // Counts of 0 and 1 pass the power-of-two test but leave no bits to fold
   // into; refuse them with the same text.
   if (numEntries < 2 || (numEntries & (numEntries - 1)) != 0 || numEntries > (1u << 31)) {
      Panic_Fatal("%s only takes powers of 2 \n", "HashTable_Alloc");
   }
   int keyType = flags & HASHTABLE_KEY_TYPE_MASK;
   if (keyType > HASHTABLE_KEY_INTEGER) {
      NOT_REACHED();
   }
   HashTable *t = new (Util_SafeMalloc(sizeof(HashTable))) HashTable;
   t->numEntries = numEntries;
   t->numBits = __builtin_ctz(numEntries);
   t->keyType = keyType;
   t->atomic = (flags & HASHTABLE_ATOMIC) != 0;
   t->copyKey = (flags & HASHTABLE_COPY_KEY) != 0 && keyType != HASHTABLE_KEY_INTEGER;
   t->grow = (flags & HASHTABLE_GROW) != 0;
   if (t->grow && (t->atomic || keyType == HASHTABLE_KEY_INTEGER)) {
      NOT_REACHED();
   }
   t->freeEntryFn = freeEntryFn;
   t->buckets = nullptr;
   t->slots = nullptr;
   if (t->grow) {
      t->slots = AllocSlots(numEntries);
   } else {
      /* Zeroed memory already holds empty buckets; constructing them again
       * would write, and so fault in, every page of a large array the
       * allocator had just taken fresh from the kernel. */
      static_assert(sizeof(std::atomic<Entry *>) == sizeof(Entry *) &&
                       std::atomic<Entry *>::is_always_lock_free,
                    "an empty bucket is a null pointer's bytes");
      t->buckets = static_cast<std::atomic<Entry *> *>(
         Util_SafeCalloc(numEntries, sizeof(std::atomic<Entry *>)));
   }
   t->numElements.store(0, std::memory_order_relaxed);
   t->blocks = nullptr;
   t->spare = nullptr;
   return t;
}

HashTable *HashTable_AllocOnce(HashTable **location, uint32_t numEntries, int flags,
                               HashTableFreeEntryFn freeEntryFn)
{
   std::atomic_ref<HashTable *> slot(*location);
   HashTable *t = slot.load(std::memory_order_acquire);
   if (t != nullptr) {
      return t;
   }
   HashTable *fresh = HashTable_Alloc(numEntries, flags, freeEntryFn);
   HashTable *expected = nullptr;
   if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      return fresh;
   }
   HashTable_Free(fresh);
   return expected;
}

void HashTable_Free(HashTable *table)
{
   if (table == nullptr) {
      return;
   }
   HashTable_Clear(table);
   if (table->grow) {
      FreeSlots(table->slots, table->numEntries);
   }
   free(table->buckets);  // atomics of pointers need no destructor
   table->~HashTable();
   free(table);
}

void HashTable_Clear(HashTable *table)
{
   table->numElements.store(0, std::memory_order_relaxed);
   if (table->grow) {
      /* With nothing to free per entry the blocks go whole. */
      if (table->copyKey || table->freeEntryFn != nullptr) {
         for (uint32_t i = 0; i < table->numEntries; i++) {
            if (table->slots[i].entry != nullptr) {
               FreeEntry(table, table->slots[i].entry, true);
            }
         }
      }
      if (table->blocks != nullptr) {   /* else no slot was ever filled */
         memset(static_cast<void *>(table->slots), 0, table->numEntries * sizeof(Slot));
      }
      FreeBlocks(table);
      return;
   }
   for (uint32_t i = 0; i < table->numEntries; i++) {
      Entry *e = table->buckets[i].load(std::memory_order_relaxed);
      table->buckets[i].store(nullptr, std::memory_order_relaxed);
      while (e != nullptr) {
         Entry *next = e->next.load(std::memory_order_relaxed);
         FreeEntry(table, e, true);
         e = next;
      }
   }
   FreeBlocks(table);
}

bool HashTable_Lookup(const HashTable *table, const void *key, void **value)
{
   Entry *e = Find(table, key);
   if (e == nullptr) {
      return false;
   }
   if (value != nullptr) {
      *value = e->value.load(LoadOrder(table));
   }
   return true;
}

bool HashTable_Insert(HashTable *table, const void *key, void *value)
{
   return LookupOrInsert(table, key, value) == nullptr;
}

void *HashTable_LookupOrInsert(HashTable *table, const void *key, void *value)
{
   Entry *e = LookupOrInsert(table, key, value);
   return e == nullptr ? value : e->value.load(LoadOrder(table));
}

bool HashTable_ReplaceOrInsert(HashTable *table, const void *key, void *value)
{
   Entry *e = LookupOrInsert(table, key, value);
   if (e == nullptr) {
      return false;
   }
   if (table->atomic && table->freeEntryFn != nullptr) {
      void *old = e->value.exchange(value, std::memory_order_acq_rel);
      table->freeEntryFn(old);
   } else {
      if (table->freeEntryFn != nullptr) {
         table->freeEntryFn(e->value.load(std::memory_order_relaxed));
      }
      e->value.store(value, table->atomic ? std::memory_order_release
                                          : std::memory_order_relaxed);
   }
   return true;
}

bool HashTable_ReplaceIfEqual(HashTable *table, const void *key, void *oldValue,
                              void *newValue)
{
   Entry *e = Find(table, key);
   if (e == nullptr) {
      return false;
   }
   if (table->atomic) {
      void *expected = oldValue;
      if (!e->value.compare_exchange_strong(expected, newValue, std::memory_order_acq_rel)) {
         return false;
      }
      if (table->freeEntryFn != nullptr) {
         table->freeEntryFn(oldValue);
      }
      return true;
   }
   if (e->value.load(std::memory_order_relaxed) != oldValue) {
      return false;
   }
   if (table->freeEntryFn != nullptr) {
      table->freeEntryFn(oldValue);
   }
   e->value.store(newValue, std::memory_order_relaxed);
   return true;
}

bool HashTable_LookupAndDelete(HashTable *table, const void *key, void **value)
{
   uint32_t hash = HashOf(table, key);
   if (table->grow) {
      Slot *s = Probe(table, key, hash);
      Entry *e = s->entry;
      if (e == nullptr) {
         return false;
      }
      /* Backward shift: every later entry of the run that may stand in the
       * freed slot moves into it, so probes never meet a hole too early. */
      uint32_t mask = table->numEntries - 1;
      uint32_t hole = (uint32_t)(s - table->slots);
      for (uint32_t j = (hole + 1) & mask; table->slots[j].entry != nullptr; j = (j + 1) & mask) {
         uint32_t home = table->slots[j].hash & mask;
         bool staysPut = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
         if (!staysPut) {
            table->slots[hole] = table->slots[j];
            hole = j;
         }
      }
      table->slots[hole].entry = nullptr;
      table->numElements.fetch_sub(1, std::memory_order_relaxed);
      if (value != nullptr) {
         *value = e->value.load(std::memory_order_relaxed);
      }
      FreeEntry(table, e, value == nullptr);
      return true;
   }
   std::atomic<Entry *> *link = &table->buckets[BucketOfHash(table, hash)];
   for (Entry *e = link->load(); e != nullptr; e = link->load()) {
      if (e->hash == hash && KeysEqual(table->keyType, e->key, key)) {
         link->store(e->next.load());
         table->numElements.fetch_sub(1, std::memory_order_relaxed);
         if (value != nullptr) {
            *value = e->value.load();
         }
         FreeEntry(table, e, value == nullptr);
         return true;
      }
      link = &e->next;
   }
   return false;
}

bool HashTable_Delete(HashTable *table, const void *key)
{
   return HashTable_LookupAndDelete(table, key, nullptr);
}

uint64_t HashTable_GetNumElements(const HashTable *table)
{
   return table->numElements.load(std::memory_order_relaxed);
}

uint32_t HashTable_GetNumBits(const HashTable *table)
{
   return (uint32_t)table->numBits;
}

int HashTable_ForEach(const HashTable *table, HashTableForEachCallback callback,
                      void *clientData)
{
   if (table->grow) {
      for (uint32_t i = 0; i < table->numEntries; i++) {
         Entry *e = table->slots[i].entry;
         if (e != nullptr) {
            int rc = callback(e->key, e->value.load(std::memory_order_relaxed), clientData);
            if (rc != 0) {
               return rc;
            }
         }
      }
      return 0;
   }
   for (uint32_t i = 0; i < table->numEntries; i++) {
      for (Entry *e = table->buckets[i].load(LoadOrder(table)); e != nullptr;
           e = e->next.load(LoadOrder(table))) {
         int rc = callback(e->key, e->value.load(LoadOrder(table)), clientData);
         if (rc != 0) {
            return rc;
         }
      }
   }
   return 0;
}

void HashTable_KeyArray(const HashTable *table, const void ***keys, uint64_t *count)
{
   *keys = nullptr;
   *count = 0;
   uint64_t n = CountEntries(table);
   if (n == 0) {
      return;
   }
   const void **out = static_cast<const void **>(Util_SafeCalloc((size_t)n, sizeof *out));
   *count = Collect(table, n, [&](uint64_t i, const Entry *e) { out[i] = e->key; });
   *keys = out;
}

void HashTable_ToArray(const HashTable *table, void ***values, uint64_t *count)
{
   *values = nullptr;
   *count = 0;
   uint64_t n = CountEntries(table);
   if (n == 0) {
      return;
   }
   void **out = static_cast<void **>(Util_SafeCalloc((size_t)n, sizeof *out));
   *count = Collect(table, n, [&](uint64_t i, const Entry *e) {
      out[i] = e->value.load(LoadOrder(table));
   });
   *values = out;
}

}  // extern "C"
