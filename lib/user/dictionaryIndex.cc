/*
 * The dictionary's name index: open addressing with linear probing over an
 * array of slots, each holding an entry and its name's hash, so that a probe
 * reads no entry whose hash differs and a new name touches one cache line.
 *
 * Names are hashed with the keyed hash of the growing hash tables (a secret
 * per-process key): names chosen to collide cannot be made, and a file of any
 * size loads in linear time.  The slots double once the entries fill three
 * quarters of them; a load sizes them from the file at once, so that it never
 * moves them.  Each entry keeps its own hash, so a removal needs no second
 * hash of the name.  Nothing depends on the slots' order.
 */
#include "user/dictionaryInt.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "misc/hashTable.h"
#include "misc/safeAlloc.h"

struct DictIndexSlot {
   DictionaryEntry *entry;   /* NULL: empty */
   uint32_t hash;
};

namespace {

DictIndexSlot *AllocSlots(uint32_t count)
{
   return (DictIndexSlot *)Util_SlotsAlloc((size_t)count * sizeof(DictIndexSlot));
}

void FreeSlots(DictIndexSlot *slots, uint32_t count)
{
   Util_SlotsFree(slots, (size_t)count * sizeof(DictIndexSlot));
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
   for (uint32_t i = hash & index->mask;; i = (i + 1) & index->mask) {
      DictIndexSlot *s = &index->slots[i];
      if (s->entry == NULL || (s->hash == hash && SameName(index, s->entry->name, name, length))) {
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
      if (old[i].entry == NULL) {
         continue;
      }
      uint32_t j = old[i].hash & index->mask;
      while (index->slots[j].entry != NULL) {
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
   if (index->count > 0) {
      memset((void *)index->slots, 0, ((size_t)index->mask + 1) * sizeof(DictIndexSlot));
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
   return Probe(index, name, length, hash)->entry;
}

DictionaryEntry *DictIndexInsert(DictIndex *index, DictionaryEntry *entry, size_t nameLength,
                                 uint32_t hash)
{
   DictIndexSlot *s = Probe(index, entry->name, nameLength, hash);
   if (s->entry != NULL) {
      return s->entry;
   }
   s->entry = entry;
   s->hash = hash;
   entry->hash = hash;
   index->count++;
   if ((uint64_t)index->count * 4 > ((uint64_t)index->mask + 1) * 3 && index->mask < (1u << 30)) {
      Rehash(index, (index->mask + 1) * 2);
   }
   return NULL;
}

void DictIndexRemove(DictIndex *index, DictionaryEntry *entry)
{
   uint32_t i = entry->hash & index->mask;
   while (index->slots[i].entry != entry) {
      if (index->slots[i].entry == NULL) {
         return;   /* not indexed */
      }
      i = (i + 1) & index->mask;
   }
   /* Backward shift: every later entry of the run that may stand in the
    * freed slot moves into it, so probes never meet a hole too early. */
   uint32_t hole = i;
   for (uint32_t j = (hole + 1) & index->mask; index->slots[j].entry != NULL;
        j = (j + 1) & index->mask) {
      uint32_t home = index->slots[j].hash & index->mask;
      bool staysPut = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!staysPut) {
         index->slots[hole] = index->slots[j];
         hole = j;
      }
   }
   index->slots[hole].entry = NULL;
   index->count--;
}

}  // extern "C"
