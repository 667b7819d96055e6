/*
 * The interning tables.  PStrIntern readers walk bucket chains without a lock,
 * so every field a reader follows (the current set, bucket heads, chain links,
 * string pointers) is written before it is published with release order and
 * read with acquire order.  StrIntern's structure changes only under the
 * write lock; its reference counts and numUnreferenced are atomic.
 */
#include "datastruct/strIntern.h"

#include <stdlib.h>
#include <string.h>

#include "lock/userlock.h"
#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "string/strChar.h"

// One generation of a PStrIntern table. The capacity is both the number of buckets and the number
// of strings that fit, and it is a power of two so that mask can pick a bucket. Older generations
// hang off previous because a reader may still be walking one.
struct PStrInternBuckets {
   uint32_t capacity;
   uint32_t mask;
   PStrInternBuckets *previous;
   const char **strings;  // by index
   int32_t *next;         // chain links by index
   int32_t *heads;        // -1 empty
};

struct StrInternEntry {
   int32_t refCount;  // atomic
   int32_t next;      // next slot in the bucket chain, -1 ends
   char string[];
};

namespace {

constexpr uint32_t kRank = 0xff000000;
// Must be a power of two, since the first mask is this number minus one.
constexpr uint32_t kInitialSlots = 128;

// A free slot holds the next free slot's number tagged odd, which no entry
// pointer can be.
inline intptr_t FreeLink(int32_t next) { return (intptr_t)next * 2 + 1; }
// Undoes FreeLink: 5 is stored as 11 and comes back as 5, while the end mark -1 is stored as -1
// and comes back as -1.
inline int32_t FreeNext(const StrInternSlot &slot) { return (int32_t)((slot.nextFree - 1) / 2); }
inline bool IsFree(const StrInternSlot &slot) { return (slot.nextFree & 1) != 0; }

inline char Fold(char c)
{
   return Str_AsciiToLower(c);
}

// "ab" gives 97 * 37 + 98 = 3687, which is bucket 103 of 128. In a caseless table "AB" gives the
// same, so a string hashes alike before and after folding, and rehashing stored strings agrees
// with hashing the callers' input.
uint32_t Hash(const char *s, bool caseless)
{
   uint32_t h = 0;
   for (; *s != '\0'; s++) {
      signed char c = (signed char)(caseless ? Fold(*s) : *s);
      h = h * 37u + (uint32_t)(int32_t)c;
   }
   return h;
}

bool Matches(const char *stored, const char *input, bool caseless)
{
   if (!caseless) {
      return strcmp(stored, input) == 0;
   }
   // Both sides folded: a table that keeps the callers' pointers stores them
   // as given.
   for (;; stored++, input++) {
      if (Fold(*stored) != Fold(*input)) {
         return false;
      }
      // Both strings end here, because the folded characters were just found equal. A shorter
      // string fails the comparison above at its terminator, so neither is read past its end.
      if (*stored == '\0') {
         return true;
      }
   }
}

char *FoldedCopy(const char *s, bool caseless)
{
   char *copy = Util_SafeStrdup(s);
   if (caseless) {
      for (char *p = copy; *p != '\0'; p++) {
         *p = Fold(*p);
      }
   }
   return copy;
}

// 100 becomes 128, and 0 or 1 becomes 1. The check stops the shift from overflowing to 0, which
// would loop forever.
uint32_t RoundUpPow2(uint32_t n)
{
   uint32_t cap = 1;
   while (cap < n) {
      VERIFY(cap < 0x80000000u);
      cap <<= 1;
   }
   return cap;
}

PStrInternBuckets *NewBucketSet(uint32_t capacity)
{
   PStrInternBuckets *b =
      static_cast<PStrInternBuckets *>(Util_SafeCalloc(1, sizeof(PStrInternBuckets)));
   b->capacity = capacity;
   b->mask = capacity - 1;
   b->strings = static_cast<const char **>(Util_SafeCalloc(capacity, sizeof(char *)));
   b->next = static_cast<int32_t *>(Util_SafeMalloc(capacity * sizeof(int32_t)));
   b->heads = static_cast<int32_t *>(Util_SafeMalloc(capacity * sizeof(int32_t)));
   // Links must be filled with -1 explicitly, because 0 is a valid index.
   for (uint32_t i = 0; i < capacity; i++) {
      b->next[i] = -1;
      b->heads[i] = -1;
   }
   return b;
}

// Needs no lock: each acquire load pairs with a release store in PStrIntern_Add, so an index
// reached through a head or a link has its string and its own link in place.
int32_t PLookupIn(const PStrInternBuckets *b, const char *s, uint32_t hash, bool caseless)
{
   int32_t i = __atomic_load_n(&b->heads[hash & b->mask], __ATOMIC_ACQUIRE);
   while (i >= 0) {
      const char *stored = __atomic_load_n(&b->strings[i], __ATOMIC_ACQUIRE);
      if (Matches(stored, s, caseless)) {
         return i;
      }
      i = __atomic_load_n(&b->next[i], __ATOMIC_ACQUIRE);
   }
   return -1;
}

PStrInternBuckets *Current(const PStrIntern *t)
{
   return __atomic_load_n(&t->current, __ATOMIC_ACQUIRE);
}

// StrIntern helpers; the caller holds the lock (read or write).
int32_t SLookup(const StrIntern *t, const char *s)
{
   int32_t i = t->buckets[Hash(s, t->caseInsensitive) & t->mask];
   while (i >= 0) {
      const StrInternEntry *e = t->slots[i].entry;
      if (Matches(e->string, s, t->caseInsensitive)) {
         return i;
      }
      i = e->next;
   }
   return -1;
}

// Turns a caller's index into its entry and stops on one that is out of range or whose slot is
// free. It can't tell that a collected slot has since been given to another string, so callers
// must hold a reference.
StrInternEntry *SEntry(const StrIntern *t, int32_t index)
{
   VERIFY(index >= 0 && (uint32_t)index < t->capacity);
   VERIFY(!IsFree(t->slots[index]) && t->slots[index].entry != nullptr);
   return t->slots[index].entry;
}

// Raises a count; a string that was unreferenced no longer is.
void SRef(StrIntern *t, StrInternEntry *e)
{
   if (__atomic_fetch_add(&e->refCount, 1, __ATOMIC_ACQ_REL) == 0) {
      __atomic_fetch_sub(&t->numUnreferenced, 1, __ATOMIC_ACQ_REL);
   }
}

// Doubles the table under the write lock. Strings keep their slot numbers, so indexes already
// handed out stay valid; entries themselves don't move, so string pointers do too.
void SGrow(StrIntern *t)
{
   uint32_t oldCap = t->capacity;
   uint32_t newCap = oldCap * 2;
   VERIFY(newCap > oldCap && newCap <= 0x80000000u);
   int32_t *buckets = static_cast<int32_t *>(Util_SafeMalloc(newCap * sizeof(int32_t)));
   for (uint32_t i = 0; i < newCap; i++) {
      buckets[i] = -1;
   }
   Log("StrIntern expansion: nBkts=%d", (int)newCap);
   uint32_t newMask = newCap - 1;
   for (uint32_t b = 0; b <= t->mask; b++) {
      int32_t i = t->buckets[b];
      while (i >= 0) {
         StrInternEntry *e = t->slots[i].entry;
         // Saved first, because the entry's link is reused for its new chain.
         int32_t next = e->next;
         uint32_t nb = Hash(e->string, t->caseInsensitive) & newMask;
         e->next = buckets[nb];
         buckets[nb] = i;
         i = next;
      }
   }
   free(t->buckets);
   t->buckets = buckets;
   t->mask = newMask;

   t->slots = static_cast<StrInternSlot *>(
      Util_SafeRealloc(t->slots, newCap * sizeof(StrInternSlot)));
   for (uint32_t i = oldCap; i < newCap; i++) {
      // Chains the new slots in order, the last one leading to the old free list. Growing from 128
      // links 128 to 129 and so on up to 255, and allocation resumes at 128.
      t->slots[i].nextFree = FreeLink(i + 1 < newCap ? (int32_t)(i + 1) : t->freeHead);
   }
   t->freeHead = (int32_t)oldCap;
   t->capacity = newCap;
}

// Frees each entry with a zero count and pushes its slot on the free list. The write lock keeps
// the counts still, since they change only under the read or write lock.
void SCollect(StrIntern *t)
{
   uint32_t before = t->numStrings;
   uint64_t refs = 0;
   for (uint32_t b = 0; b <= t->mask; b++) {
      // Points at the link that leads to the current entry, so unlinking is the same for a bucket
      // head and for a later entry. After a removal it stays put, as it already leads to the next
      // entry.
      int32_t *link = &t->buckets[b];
      while (*link >= 0) {
         int32_t i = *link;
         StrInternEntry *e = t->slots[i].entry;
         int32_t count = __atomic_load_n(&e->refCount, __ATOMIC_ACQUIRE);
         if (count != 0) {
            refs += (uint32_t)count;
            link = &e->next;
            continue;
         }
         *link = e->next;
         free(e);
         t->slots[i].nextFree = FreeLink(t->freeHead);
         t->freeHead = i;
         t->numStrings--;
      }
   }
   __atomic_store_n(&t->numUnreferenced, 0, __ATOMIC_RELEASE);
   Log("StrIntern GC: numStrings: %d->%d, numRefs=%d", (int)before, (int)t->numStrings,
       (int)refs);
}

// With 10 strings, 5 unreferenced are not enough (10 < 10 fails) but 6 are (10 < 12). The 64-bit
// operands keep the doubling from overflowing.
bool SWantsCollection(const StrIntern *t)
{
   uint64_t strings = __atomic_load_n(&t->numStrings, __ATOMIC_ACQUIRE);
   uint64_t unreferenced = __atomic_load_n(&t->numUnreferenced, __ATOMIC_ACQUIRE);
   return strings < 2 * unreferenced;
}

}  // namespace

extern "C" {

// Without copyStrings the table keeps the callers' pointers, so those strings must stay unchanged
// and allocated as long as the table uses them.
void PStrIntern_Init(PStrIntern *t, uint32_t numBuckets, bool caseInsensitive,
                     bool copyStrings, bool unlocked)
{
   t->caseInsensitive = caseInsensitive;
   t->copyStrings = copyStrings;
   t->count = 0;
   t->current = NewBucketSet(RoundUpPow2(numBuckets));
   t->lock = unlocked ? nullptr : MXUser_CreateExclLock("PStrIntern", kRank);
}

// Known strings are found without the lock. Otherwise the search is repeated under it, because
// another thread may have added the string, or replaced the bucket set, in between.
int32_t PStrIntern_Add(PStrIntern *t, const char *s)
{
   uint32_t hash = Hash(s, t->caseInsensitive);
   int32_t found = PLookupIn(Current(t), s, hash, t->caseInsensitive);
   if (found >= 0) {
      return found;
   }

   if (t->lock != nullptr) {
      MXUser_AcquireExclLock(t->lock);
   }
   PStrInternBuckets *b = t->current;
   found = PLookupIn(b, s, hash, t->caseInsensitive);
   if (found < 0) {
      if (t->count == b->capacity) {
         VERIFY(b->capacity <= 0x40000000u);
         PStrInternBuckets *grown = NewBucketSet(b->capacity * 2);
         Log("PStrIntern expansion: nBkts=%d", (int)grown->capacity);
         // Plain stores suffice here, since no reader can reach the grown set until it is
         // published below. The string pointers are shared with the old set, not duplicated.
         for (uint32_t i = 0; i < t->count; i++) {
            uint32_t bucket = Hash(b->strings[i], t->caseInsensitive) & grown->mask;
            grown->strings[i] = b->strings[i];
            grown->next[i] = grown->heads[bucket];
            grown->heads[bucket] = (int32_t)i;
         }
         grown->previous = b;
         __atomic_store_n(&t->current, grown, __ATOMIC_RELEASE);
         b = grown;
      }
      found = (int32_t)t->count;
      const char *stored = t->copyStrings ? FoldedCopy(s, t->caseInsensitive) : s;
      uint32_t bucket = hash & b->mask;
      __atomic_store_n(&b->strings[found], stored, __ATOMIC_RELEASE);
      __atomic_store_n(&b->next[found], b->heads[bucket], __ATOMIC_RELEASE);
      // The head is stored last: from then on readers can reach the entry, so its string and link
      // must already be set.
      __atomic_store_n(&b->heads[bucket], found, __ATOMIC_RELEASE);
      __atomic_store_n(&t->count, t->count + 1, __ATOMIC_RELEASE);
   }
   if (t->lock != nullptr) {
      MXUser_ReleaseExclLock(t->lock);
   }
   return found;
}

// A string being added at the same moment may still be reported as -1.
int32_t PStrIntern_Lookup(const PStrIntern *t, const char *s)
{
   return PLookupIn(Current(t), s, Hash(s, t->caseInsensitive), t->caseInsensitive);
}

const char *PStrIntern_GetString(const PStrIntern *t, int32_t index)
{
   return __atomic_load_n(&Current(t)->strings[index], __ATOMIC_ACQUIRE);
}

void PStrIntern_Destroy(PStrIntern *t)
{
   PStrInternBuckets *b = t->current;
   // The current set holds every string, and older sets hold the same pointers, so strings are
   // freed from this set alone.
   if (b != nullptr && t->copyStrings) {
      for (uint32_t i = 0; i < t->count; i++) {
         free(const_cast<char *>(b->strings[i]));
      }
   }
   while (b != nullptr) {
      PStrInternBuckets *previous = b->previous;
      free(b->strings);
      free(b->next);
      free(b->heads);
      free(b);
      b = previous;
   }
   if (t->lock != nullptr) {
      MXUser_DestroyExclLock(t->lock);
   }
   memset(t, 0, sizeof *t);
}

void StrIntern_Init(StrIntern *t, bool caseInsensitive)
{
   t->caseInsensitive = caseInsensitive ? 1 : 0;
   t->numStrings = 0;
   t->numUnreferenced = 0;
   t->capacity = kInitialSlots;
   t->mask = kInitialSlots - 1;
   t->buckets = static_cast<int32_t *>(Util_SafeMalloc(kInitialSlots * sizeof(int32_t)));
   t->slots = static_cast<StrInternSlot *>(
      Util_SafeMalloc(kInitialSlots * sizeof(StrInternSlot)));
   for (uint32_t i = 0; i < kInitialSlots; i++) {
      t->buckets[i] = -1;
      t->slots[i].nextFree = FreeLink(i + 1 < kInitialSlots ? (int32_t)(i + 1) : -1);
   }
   t->freeHead = 0;
   t->lock = MXUser_CreateRWLock("StrIntern", kRank);
}

// Takes the write lock only for a string not found under the read lock, then looks again, since
// another thread may have added it between the two locks. Finding a string whose count is 0
// revives it.
int32_t StrIntern_Add(StrIntern *t, const char *s)
{
   MXUser_AcquireForRead(t->lock);
   int32_t i = SLookup(t, s);
   if (i >= 0) {
      SRef(t, t->slots[i].entry);
   }
   MXUser_ReleaseRWLock(t->lock);
   if (i >= 0) {
      return i;
   }

   MXUser_AcquireForWrite(t->lock);
   i = SLookup(t, s);
   if (i >= 0) {
      SRef(t, t->slots[i].entry);
   } else {
      // Growth comes before the bucket is chosen, because it changes the mask.
      if (t->numStrings == t->capacity) {
         SGrow(t);
      }
      VERIFY(t->freeHead >= 0);
      i = t->freeHead;
      // The next free number must be read before the entry pointer overwrites it in the same
      // union.
      t->freeHead = FreeNext(t->slots[i]);
      size_t len = strlen(s);
      StrInternEntry *e =
         static_cast<StrInternEntry *>(Util_SafeMalloc(sizeof(StrInternEntry) + len + 1));
      e->refCount = 1;
      for (size_t k = 0; k <= len; k++) {
         e->string[k] = t->caseInsensitive ? Fold(s[k]) : s[k];
      }
      uint32_t bucket = Hash(s, t->caseInsensitive) & t->mask;
      e->next = t->buckets[bucket];
      t->buckets[bucket] = i;
      t->slots[i].entry = e;
      __atomic_store_n(&t->numStrings, t->numStrings + 1, __ATOMIC_RELEASE);
   }
   MXUser_ReleaseRWLock(t->lock);
   return i;
}

int32_t StrIntern_Lookup(StrIntern *t, const char *s)
{
   MXUser_AcquireForRead(t->lock);
   int32_t i = SLookup(t, s);
   MXUser_ReleaseRWLock(t->lock);
   return i;
}

void StrIntern_AddRef(StrIntern *t, int32_t index)
{
   MXUser_AcquireForRead(t->lock);
   SRef(t, SEntry(t, index));
   MXUser_ReleaseRWLock(t->lock);
}

// The count drops under the read lock, which must be given up before the write lock is taken for a
// collection. A table whose only string reaches 0 has 1 < 2 and is collected within this call. The
// entry must not be touched once the read lock is released.
void StrIntern_Release(StrIntern *t, int32_t index)
{
   MXUser_AcquireForRead(t->lock);
   StrInternEntry *e = SEntry(t, index);
   int32_t before = __atomic_fetch_sub(&e->refCount, 1, __ATOMIC_ACQ_REL);
   VERIFY(before > 0);
   if (before == 1) {
      __atomic_fetch_add(&t->numUnreferenced, 1, __ATOMIC_ACQ_REL);
   }
   MXUser_ReleaseRWLock(t->lock);

   if (!SWantsCollection(t)) {
      return;
   }
   MXUser_AcquireForWrite(t->lock);
   if (SWantsCollection(t)) {  // another release may have collected meanwhile
      SCollect(t);
   }
   MXUser_ReleaseRWLock(t->lock);
}

const char *StrIntern_GetString(StrIntern *t, int32_t index)
{
   MXUser_AcquireForRead(t->lock);
   // The pointer outlives the lock because entries are allocated singly and growth moves only the
   // slot array.
   const char *s = SEntry(t, index)->string;
   MXUser_ReleaseRWLock(t->lock);
   return s;
}

// Frees entries whatever their counts. No other thread may still use the table, since its lock is
// destroyed too.
void StrIntern_Destroy(StrIntern *t)
{
   MXUser_AcquireForWrite(t->lock);
   for (uint32_t b = 0; b <= t->mask; b++) {
      int32_t i = t->buckets[b];
      while (i >= 0) {
         StrInternEntry *e = t->slots[i].entry;
         i = e->next;
         free(e);
      }
   }
   free(t->buckets);
   free(t->slots);
   t->buckets = nullptr;
   t->slots = nullptr;
   MXUser_ReleaseRWLock(t->lock);
   MXUser_DestroyRWLock(t->lock);
   t->lock = nullptr;
}

}  // extern "C"
