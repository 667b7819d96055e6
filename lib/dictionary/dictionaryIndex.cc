/*
 * The dictionary's name index: open addressing with linear probing over an
 * array of slots, each holding an entry and bits of its name's hash, so that
 * a probe reads hardly any entry whose hash differs and a new name touches
 * one cache line.  A slot is one 64-bit word (eight to a cache line, so that
 * a large index is half the memory a pointer and a hash apart would take):
 * the entry's address, which is 8-byte aligned and below 2^48 like every
 * address a process is given, in the high 45 bits, and the top 19 bits of
 * the hash in the low ones; 0 is an empty slot.  Where the whole hash is
 * needed (a move, a removal) the entry's name is hashed again: a large load
 * holds a million entries, and a hash kept in each would weigh 8 MB, for
 * moves that a load sized from its file never makes.
 *
 * Names are hashed with the keyed hash of the growing hash tables (a secret
 * per-process key): names chosen to collide cannot be made, and a file of any
 * size loads in linear time.  The slots double once the entries fill three
 * quarters of them; a load sizes them from the file at once, so that it never
 * moves them.  Nothing depends on the slots' order.
 *
 * The slot arrays of large loads are kept for the next index of the same
 * size instead of going back to the kernel: a process that loads a large
 * configuration over and over then zeroes the array once per load, where a
 * fresh mapping costs a page fault and a kernel zeroing of every page (and
 * the old code zeroed it once more on the way out).
 */
#include "dictionary/dictionaryInt.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>

#include "core/hashTable.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

struct DictIndexSlot {
   uint64_t bits;   /* 0: empty */
};

namespace {

const int kTagBits = 19;
const uint64_t kTagMask = ((uint64_t)1 << kTagBits) - 1;

uint64_t TagOf(uint32_t hash)
{
   return hash >> (32 - kTagBits);
}

DictIndexSlot Pack(DictionaryEntry *entry, uint32_t hash)
{
   uintptr_t at = (uintptr_t)entry;
   VERIFY((at & 7) == 0 && (uint64_t)at >> 48 == 0);
   return DictIndexSlot{((uint64_t)at << (kTagBits - 3)) | TagOf(hash)};
}

DictionaryEntry *EntryOf(DictIndexSlot s)
{
   return (DictionaryEntry *)(uintptr_t)((s.bits >> kTagBits) << 3);
}

/* The slot a held entry's probe starts at. */
uint32_t HomeOf(const DictIndex *index, const DictionaryEntry *entry)
{
   return DictIndexHash(index, entry->name, strlen(entry->name)) & index->mask;
}

/* Arrays from this size on are kept; at most kKeptBytes of them, the
 * oldest going first. */
const size_t kKeptFrom = (size_t)256 << 10;
const size_t kKeptBytes = (size_t)64 << 20;
const int kKeptArrays = 4;
const uint32_t kLeastSlots = DICT_INDEX_FIRST_SLOTS;

struct SlotPool {
   std::mutex lock;
   DictIndexSlot *slots[kKeptArrays] = {};
   uint32_t counts[kKeptArrays] = {};
   int kept = 0;
   size_t bytes = 0;
};

/* Zero bytes from the start: no code runs at load to write its page. */
constinit SlotPool gSlotPool;

size_t SlotBytes(uint32_t count)
{
   return (size_t)count * sizeof(DictIndexSlot);
}

/* A kept array of count slots, or NULL. */
DictIndexSlot *TakeKept(uint32_t count)
{
   std::lock_guard<std::mutex> hold(gSlotPool.lock);
   for (int i = gSlotPool.kept - 1; i >= 0; i--) {
      if (gSlotPool.counts[i] == count) {
         DictIndexSlot *slots = gSlotPool.slots[i];
         gSlotPool.kept--;
         gSlotPool.slots[i] = gSlotPool.slots[gSlotPool.kept];
         gSlotPool.counts[i] = gSlotPool.counts[gSlotPool.kept];
         gSlotPool.bytes -= SlotBytes(count);
         return slots;
      }
   }
   return NULL;
}

/* Zeroed slots. */
DictIndexSlot *AllocSlots(uint32_t count)
{
   size_t bytes = SlotBytes(count);
   if (bytes >= kKeptFrom) {
      DictIndexSlot *slots = TakeKept(count);
      if (slots != NULL) {
         memset((void *)slots, 0, bytes);
         return slots;
      }
   }
   return (DictIndexSlot *)Util_SlotsAlloc(bytes);
}

/* The slots need not be empty: a kept array is zeroed when it is taken. */
void FreeSlots(DictIndexSlot *slots, uint32_t count)
{
   size_t bytes = SlotBytes(count);
   if (slots == NULL || bytes < kKeptFrom || bytes > kKeptBytes) {
      Util_SlotsFree(slots, bytes);
      return;
   }
   DictIndexSlot *dropped[kKeptArrays];
   uint32_t droppedCounts[kKeptArrays];
   int drops = 0;
   {
      std::lock_guard<std::mutex> hold(gSlotPool.lock);
      while (gSlotPool.kept == kKeptArrays || gSlotPool.bytes + bytes > kKeptBytes) {
         /* The oldest goes. */
         dropped[drops] = gSlotPool.slots[0];
         droppedCounts[drops++] = gSlotPool.counts[0];
         gSlotPool.bytes -= SlotBytes(gSlotPool.counts[0]);
         gSlotPool.kept--;
         memmove(&gSlotPool.slots[0], &gSlotPool.slots[1], gSlotPool.kept * sizeof slots);
         memmove(&gSlotPool.counts[0], &gSlotPool.counts[1],
                 gSlotPool.kept * sizeof gSlotPool.counts[0]);
      }
      gSlotPool.slots[gSlotPool.kept] = slots;
      gSlotPool.counts[gSlotPool.kept++] = count;
      gSlotPool.bytes += bytes;
   }
   for (int i = 0; i < drops; i++) {
      Util_SlotsFree(dropped[i], SlotBytes(droppedCounts[i]));
   }
}

bool SameName(const DictIndex *index, const char *held, const char *name, size_t length)
{
   int differ = index->caseless ? strncasecmp(held, name, length) : strncmp(held, name, length);
   return differ == 0 && held[length] == '\0';
}

/* The slot holding name, or the empty slot where it would go (the slots are
 * never full). */
DictIndexSlot *Probe(const DictIndex *index, const char *name, size_t length, uint32_t hash)
{
   uint64_t tag = TagOf(hash);
   for (uint32_t i = hash & index->mask;; i = (i + 1) & index->mask) {
      DictIndexSlot *s = &index->slots[i];
      if (s->bits == 0 ||
          ((s->bits & kTagMask) == tag && SameName(index, EntryOf(*s)->name, name, length))) {
         return s;
      }
   }
}

/* Moves every entry into an array of count slots. */
void Rehash(DictIndex *index, uint32_t count)
{
   DictIndexSlot *old = index->slots;
   uint32_t oldCount = index->mask + 1;
   index->slots = AllocSlots(count);
   index->mask = count - 1;
   for (uint32_t i = 0; i < oldCount; i++) {
      if (old[i].bits == 0) {
         continue;
      }
      uint32_t j = HomeOf(index, EntryOf(old[i]));
      while (index->slots[j].bits != 0) {
         j = (j + 1) & index->mask;
      }
      index->slots[j] = old[i];
   }
   FreeSlots(old, oldCount);
}

/* The slot count that holds entries below three quarters full. */
uint32_t SlotsFor(uint64_t entries, uint32_t least)
{
   uint64_t count = least;
   while (count < (1u << 31) && entries * 4 > count * 3) {
      count *= 2;
   }
   return (uint32_t)count;
}

}  // namespace

extern "C" {

void DictIndexInit(DictIndex *index, uint32_t slots, bool caseless)
{
   index->slots = AllocSlots(slots);
   index->mask = slots - 1;
   index->count = 0;
   index->caseless = caseless;
}

void DictIndexDestroy(DictIndex *index)
{
   FreeSlots(index->slots, index->mask + 1);
   index->slots = NULL;
}

void DictIndexClear(DictIndex *index)
{
   uint32_t count = index->mask + 1;
   if (SlotBytes(count) >= kKeptFrom) {
      /* Kept as it is for a later load; this index starts small again. */
      FreeSlots(index->slots, count);
      index->slots = AllocSlots(kLeastSlots);
      index->mask = kLeastSlots - 1;
   } else if (index->count > 0) {
      memset((void *)index->slots, 0, SlotBytes(count));
   }
   index->count = 0;
}

void DictIndexReserve(DictIndex *index, uint64_t entries)
{
   uint32_t count = SlotsFor(entries, index->mask + 1);
   if (count > index->mask + 1) {
      Rehash(index, count);
   }
}

uint32_t DictIndexHash(const DictIndex *index, const char *name, size_t length)
{
   return (uint32_t)HashTable_KeyedHash(name, length, index->caseless);
}

void DictIndexPrefetch(const DictIndex *index, uint32_t hash)
{
   __builtin_prefetch(&index->slots[hash & index->mask]);
}

DictionaryEntry *DictIndexFind(const DictIndex *index, const char *name, size_t length,
                               uint32_t hash)
{
   DictIndexSlot *s = Probe(index, name, length, hash);
   return s->bits != 0 ? EntryOf(*s) : NULL;
}

DictionaryEntry *DictIndexInsert(DictIndex *index, DictionaryEntry *entry, size_t nameLength,
                                 uint32_t hash)
{
   DictIndexSlot *s = Probe(index, entry->name, nameLength, hash);
   if (s->bits != 0) {
      return EntryOf(*s);
   }
   *s = Pack(entry, hash);
   index->count++;
   if ((uint64_t)index->count * 4 > ((uint64_t)index->mask + 1) * 3 && index->mask < (1u << 30)) {
      Rehash(index, (index->mask + 1) * 2);
   }
   return NULL;
}

void DictIndexRemove(DictIndex *index, DictionaryEntry *entry)
{
   uint32_t i = HomeOf(index, entry);
   while (index->slots[i].bits == 0 || EntryOf(index->slots[i]) != entry) {
      if (index->slots[i].bits == 0) {
         return;   /* not indexed */
      }
      i = (i + 1) & index->mask;
   }
   /* Backward shift: every later entry of the run that may stand in the
    * freed slot moves into it, so probes never meet a hole too early. */
   uint32_t hole = i;
   for (uint32_t j = (hole + 1) & index->mask; index->slots[j].bits != 0;
        j = (j + 1) & index->mask) {
      uint32_t home = HomeOf(index, EntryOf(index->slots[j]));
      bool staysPut = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!staysPut) {
         index->slots[hole] = index->slots[j];
         hole = j;
      }
   }
   index->slots[hole].bits = 0;
   index->count--;
}

}  // extern "C"
