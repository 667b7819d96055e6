/*
 * Safe allocation and memory pools.  The Util_Safe* family ends the process
 * through Panic_Fatal when the C library's allocator fails a non-zero request,
 * so callers never test the result.  The arena keeps its bookkeeping in the
 * buffer itself (layout in safeAlloc.h); its words are read and written with
 * memcpy because blocks are only 4-byte aligned.
 */
#include "core/safeAlloc.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "lock/userlock.h"
#include "core/panic.h"
#include "system/posix.h"

namespace {

// Takes no arguments to format, so Util_PanicOutOfMemory can pass it through "%s" as it stands.
const char kOutOfMemory[] = "Unrecoverable memory allocation failure\n";

// Shared tail of the Util_SafeInternal* calls. requested is false for a zero-byte request, for
// which the allocator may return NULL without having failed, so that NULL goes back to the caller
// instead of ending the process.
inline void *CheckResult(void *p, bool requested, int bugNumber, const char *file, int line)
{
   if (p == nullptr && requested) {
      Util_PanicOutOfMemoryAt(bugNumber, file, line);
   }
   return p;
}

// Copies at most n bytes and always terminates the copy. memchr is bounded by n, so a buffer
// without a NUL is not read past its end: "abcdef" with n = 3 gives "abc", and "ab" with n = 10
// gives "ab". Returns NULL only when malloc fails; the callers decide how to report that.
char *Strndup(const char *buffer, size_t n)
{
   const void *nul = memchr(buffer, '\0', n);
   size_t len = nul != nullptr ? (size_t)((const char *)nul - buffer) : n;
   char *copy = (char *)malloc(len + 1);
   if (copy == nullptr) {
      return nullptr;
   }
   memcpy(copy, buffer, len);
   copy[len] = '\0';
   return copy;
}

// --- arena ---------------------------------------------------------------

constexpr int64_t kNone = -1;
constexpr int64_t kHeader = MEMPOOL_BLOCK_HEADER;

// Index of each 8-byte word in a block header. kSize counts the header as well as the payload.
// kFront is the size of the block directly before this one in memory, 0 for the first block. kNext
// and kPrev are arena offsets of free-list neighbours, with kNone at either end of the list, and
// both are 0 while the block is handed out.
enum BlockField { kSize = 0, kFront = 1, kNext = 2, kPrev = 3 };

// A view over the buffer that holds no state besides the base pointer, so it can be built afresh
// in every call. Links are stored as offsets from base, not as pointers.
struct Arena {
   char *base;

   int64_t Word(int64_t offset) const
   {
      int64_t v;
      memcpy(&v, base + offset, sizeof v);
      return v;
   }
   void SetWord(int64_t offset, int64_t v) { memcpy(base + offset, &v, sizeof v); }

   int64_t Total() const { return Word(0); }
   int64_t Head() const { return Word(8); }
   void SetHead(int64_t o) { SetWord(8, o); }

   int64_t Get(int64_t block, BlockField f) const { return Word(block + 8 * f); }
   void Set(int64_t block, BlockField f, int64_t v) { SetWord(block + 8 * f, v); }

   // Offset Total() is one past the last block, so this is how a walk to the following block
   // learns that there is none.
   bool Inside(int64_t block) const { return block > 0 && block < Total(); }
   // Works because 0 is never a block offset (the arena header sits there). A free block that is
   // alone on the list has kNone, not 0, in both links and so still counts as free.
   bool IsFree(int64_t block) const { return Get(block, kNext) != 0 || Get(block, kPrev) != 0; }

   // Takes a block off the doubly linked free list. The block's own link words keep their old
   // values, so a caller that hands the block out must set them to 0 or it would still look free.
   void Unlink(int64_t block)
   {
      int64_t next = Get(block, kNext);
      int64_t prev = Get(block, kPrev);
      if (prev == kNone) {
         SetHead(next);
      } else {
         Set(prev, kNext, next);
      }
      if (next != kNone) {
         Set(next, kPrev, prev);
      }
   }

   // The block after keeper learns keeper's (new) size.
   void FixFront(int64_t keeper)
   {
      int64_t after = keeper + Get(keeper, kSize);
      if (Inside(after)) {
         Set(after, kFront, Get(keeper, kSize));
      }
   }

   // Both blocks must be on the free list and absorbed must start exactly where keeper ends.
   // Keeper stays at its place in the list and only grows. FixFront has to come after the new size
   // is stored, since it copies that size into the following block.
   void Merge(int64_t keeper, int64_t absorbed)
   {
      Unlink(absorbed);
      Set(keeper, kSize, Get(keeper, kSize) + Get(absorbed, kSize));
      FixFront(keeper);
   }
};

Arena ArenaOf(void *arena)
{
   return Arena{static_cast<char *>(arena)};
}

// Runs one arena operation under the pool's lock, or without locking when the pool has none. The
// unused arguments let a single signature serve allocate, reallocate and free.
void *LockedCall(MemPool *pool, void *(*fn)(MemPool *, void *, size_t, size_t), void *block,
                 size_t a, size_t b)
{
   bool locked = pool->lock != nullptr;
   if (locked) {
      MXUser_AcquireExclLock(pool->lock);
   }
   void *result = fn(pool, block, a, b);
   if (locked) {
      MXUser_ReleaseExclLock(pool->lock);
   }
   return result;
}

// The unlocked arena operations return NULL when the arena is exhausted, whereas the locked and
// standard heap ones end the process. Code that may be given any kind of pool has to test the
// result.
void *ArenaAllocOp(MemPool *pool, size_t size)
{
   return MemPoolArenaAlloc(pool->arena, size);
}

// Zero-fill allocation; overflowing products are refused (NULL).
void *ArenaCallocOp(MemPool *pool, size_t count, size_t size)
{
   size_t total;
   if (__builtin_mul_overflow(count, size, &total)) {
      return nullptr;
   }
   void *p = MemPoolArenaAlloc(pool->arena, total);
   if (p != nullptr) {
      memset(p, 0, total);
   }
   return p;
}

void *ArenaReallocOp(MemPool *pool, void *block, size_t size)
{
   return MemPoolArenaRealloc(pool->arena, block, size);
}

void ArenaFreeOp(MemPool *pool, void *block)
{
   MemPoolArenaFree(pool->arena, block);
}

void PanicOutOfMemoryBytes(size_t size) SAFEALLOC_NORETURN;
void PanicOutOfMemoryBytes(size_t size)
{
   Panic_Fatal("Out of memory trying to allocate %zu bytes.", size);
}

// The result is tested after LockedCall has released the lock, so the out-of-memory panic and its
// hooks do not run with the pool lock held.
void *LockedArenaAlloc(MemPool *pool, size_t size)
{
   void *p = LockedCall(
      pool, [](MemPool *p, void *, size_t n, size_t) { return MemPoolArenaAlloc(p->arena, n); },
      nullptr, size, 0);
   if (p == nullptr) {
      PanicOutOfMemoryBytes(size);
   }
   return p;
}

// Unlike ArenaCallocOp, an overflowing product is fatal here. The block already belongs to the
// caller once it is allocated, so it can be cleared outside the lock.
void *LockedArenaCalloc(MemPool *pool, size_t count, size_t size)
{
   size_t total;
   if (size != 0 && __builtin_mul_overflow(count, size, &total)) {
      Panic_Fatal("%s: integer overflow (%zu, %zu", "MemPoolLockedArenaCalloc", count, size);
   }
   // Computed again because the check above is skipped when size is 0, which leaves total unset.
   total = count * size;
   void *p = LockedArenaAlloc(pool, total);
   memset(p, 0, total);
   return p;
}

void *LockedArenaRealloc(MemPool *pool, void *block, size_t size)
{
   void *p = LockedCall(
      pool,
      [](MemPool *p, void *b, size_t n, size_t) { return MemPoolArenaRealloc(p->arena, b, n); },
      block, size, 0);
   // NULL with size 0 means the block was freed as asked, not that memory ran out.
   if (p == nullptr && size != 0) {
      PanicOutOfMemoryBytes(size);
   }
   return p;
}

void LockedArenaFree(MemPool *pool, void *block)
{
   LockedCall(
      pool,
      [](MemPool *p, void *b, size_t, size_t) -> void * {
         MemPoolArenaFree(p->arena, b);
         return nullptr;
      },
      block, 0, 0);
}

}  // namespace

extern "C" {

void Util_PanicOutOfMemory(void)
{
   Panic_Fatal("%s", kOutOfMemory);
}

// A bugNumber of -1 means there is no bug to name; 0 would be printed as a number.
void Util_PanicOutOfMemoryAt(int bugNumber, const char *file, int line)
{
   if (bugNumber == -1) {
      Panic_Fatal("Unrecoverable memory allocation failure at %s:%d\n", file, line);
   }
   Panic_Fatal("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n", file,
               line, bugNumber);
}

void *Util_SafeMalloc(size_t size)
{
   void *p = malloc(size);
   if (p == nullptr && size != 0) {
      Util_PanicOutOfMemory();
   }
   return p;
}

// calloc also returns NULL when count * size overflows, so that case ends in the same panic.
void *Util_SafeCalloc(size_t count, size_t size)
{
   void *p = calloc(count, size);
   if (p == nullptr && count != 0 && size != 0) {
      Util_PanicOutOfMemory();
   }
   return p;
}

// Returns zero-filled pages straight from the kernel. The huge page advice is only a hint and its
// failure is ignored. A size of 0 makes mmap fail and therefore panics. Release the block with
// Util_HugeFree, not free.
void *Util_HugeAlloc(size_t size)
{
   void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   // mmap reports failure as MAP_FAILED, which is not NULL.
   if (p == MAP_FAILED) {
      Util_PanicOutOfMemory();
   }
   (void)madvise(p, size, MADV_HUGEPAGE);
   return p;
}

// Besides marking the range, the first call makes the whole process non-dumpable, even when start
// is NULL or length is 0. The atomic exchange lets just one caller make that prctl call.
void Util_KeepOutOfCores(const void *start, size_t length)
{
   static bool nonDumpable = false;
   if (!__atomic_exchange_n(&nonDumpable, true, __ATOMIC_ACQ_REL)) {
      (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
   }
   if (start == nullptr || length == 0) {
      return;
   }
   static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
   // madvise works on whole pages, so the range is widened to page bounds. With 4096-byte pages,
   // start 0x1ff0 and length 0x20 give 0x1000 to 0x3000, and neighbouring data on those two pages
   // is left out of cores too.
   uintptr_t first = (uintptr_t)start & ~(page - 1);
   uintptr_t end = ((uintptr_t)start + length + page - 1) & ~(page - 1);
   /* A failure leaves the pages in a core the kernel no longer writes. */
   (void)madvise((void *)first, end - first, MADV_DONTDUMP);
}

// size must be the size given to Util_HugeAlloc, since munmap releases only the range it is told.
void Util_HugeFree(void *block, size_t size)
{
   if (block != nullptr) {
      munmap(block, size);
   }
}

/* The size from which slot arrays live in huge pages. */
static const size_t kHugeSlots = (size_t)8 << 20;

// Both branches return zeroed memory and neither returns on failure. The size alone picks the
// source: 8388607 bytes come from the heap, 8388608 from mmap.
void *Util_SlotsAlloc(size_t size)
{
   return size < kHugeSlots ? Util_SafeCalloc(1, size) : Util_HugeAlloc(size);
}

// Needs the same size that was passed to Util_SlotsAlloc. A size on the other side of the
// threshold would give a mapping to free, or a heap block to munmap.
void Util_SlotsFree(void *block, size_t size)
{
   if (size < kHugeSlots) {
      free(block);
   } else {
      Util_HugeFree(block, size);
   }
}

// Size 0 may free the block and return NULL, which is not treated as a failure.
void *Util_SafeRealloc(void *block, size_t size)
{
   void *p = realloc(block, size);
   if (p == nullptr && size != 0) {
      Util_PanicOutOfMemory();
   }
   return p;
}

// NULL in gives NULL out, so a NULL result never stands for a failed allocation. The caller frees
// the copy.
char *Util_SafeStrdup(const char *string)
{
   if (string == nullptr) {
      return nullptr;
   }
   char *copy = strdup(string);
   if (copy == nullptr) {
      Util_PanicOutOfMemory();
   }
   return copy;
}

char *Util_SafeStrndup(const char *buffer, size_t n)
{
   if (buffer == nullptr) {
      return nullptr;
   }
   char *copy = Strndup(buffer, n);
   if (copy == nullptr) {
      Util_PanicOutOfMemory();
   }
   return copy;
}

void *Util_SafeInternalMalloc(int bugNumber, size_t size, const char *file, int line)
{
   return CheckResult(malloc(size), size != 0, bugNumber, file, line);
}

void *Util_SafeInternalCalloc(int bugNumber, size_t count, size_t size, const char *file,
                              int line)
{
   return CheckResult(calloc(count, size), count != 0 && size != 0, bugNumber, file, line);
}

void *Util_SafeInternalRealloc(int bugNumber, void *block, size_t size, const char *file,
                               int line)
{
   return CheckResult(realloc(block, size), size != 0, bugNumber, file, line);
}

char *Util_SafeInternalStrdup(int bugNumber, const char *string, const char *file, int line)
{
   if (string == nullptr) {
      return nullptr;
   }
   return (char *)CheckResult(strdup(string), true, bugNumber, file, line);
}

char *Util_SafeInternalStrndup(int bugNumber, const char *buffer, size_t n, const char *file,
                               int line)
{
   if (buffer == nullptr) {
      return nullptr;
   }
   return (char *)CheckResult(Strndup(buffer, n), true, bugNumber, file, line);
}

// Does not panic. NULL means either that size was 0 or that malloc failed, so the caller must test
// it.
void *Util_Memdup(const void *source, size_t size)
{
   if (size == 0) {
      return nullptr;
   }
   void *p = malloc(size);
   if (p == nullptr) {
      return nullptr;
   }
   return Util_Memcpy(p, source, size);
}

void *Util_Memcpy(void *destination, const void *source, size_t n)
{
   // ORing both addresses and the length shows in the low bits whether any of them is misaligned.
   // For 0x1008, 0x2004 and 16 the result is 0x301c: its low three bits are not all zero but its
   // low two are, so the copy goes in 4-byte steps. The length takes part so that no tail is left
   // over.
   uintptr_t all = (uintptr_t)destination | (uintptr_t)source | n;
   char *d = static_cast<char *>(destination);
   const char *s = static_cast<const char *>(source);
   if ((all & 7) == 0) {
      for (size_t i = 0; i < n; i += 8) {
         uint64_t w;
         memcpy(&w, s + i, 8);
         memcpy(d + i, &w, 8);
      }
   } else if ((all & 3) == 0) {
      for (size_t i = 0; i < n; i += 4) {
         uint32_t w;
         memcpy(&w, s + i, 4);
         memcpy(d + i, &w, 4);
      }
   } else {
      for (size_t i = 0; i < n; i++) {
         d[i] = s[i];
      }
   }
   return destination;
}

void Util_Free(void *block)
{
   free(block);
}

// Returns true when the buffers differ. It reads all n bytes whatever it finds, and the volatile
// pointers keep the compiler from dropping or shortening those reads, so the number of steps does
// not show where the first difference lies. countOut may be NULL; otherwise it receives the number
// of differing bytes.
bool Util_ConstantTimeMemDiff(const void *a, const void *b, size_t n, size_t *countOut)
{
   const volatile unsigned char *pa = static_cast<const volatile unsigned char *>(a);
   const volatile unsigned char *pb = static_cast<const volatile unsigned char *>(b);
   size_t count = 0;
   for (size_t i = 0; i < n; i++) {
      unsigned diff = pa[i] ^ pb[i];
      // A diff of 0 gives 255 >> 8 = 0, a diff of 1 gives 256 >> 8 = 1 and a diff of 255 gives 510
      // >> 8 = 1.
      count += (diff + 0xFF) >> 8;  // 1 when diff is non-zero, without a branch
   }
   if (countOut != nullptr) {
      *countOut = count;
   }
   return count != 0;
}

// Returns true when the strings differ. The loop runs once per candidate byte including its NUL,
// so its length depends on the candidate and not on the secret. Candidate "abc" against "ab"
// compares 'c' with the secret's NUL and counts 1; candidate "ab" against "abc" compares its own
// NUL with 'c' and also counts 1. Neither pointer may be NULL.
bool Util_ConstantTimeStrDiff(const char *candidate, const char *secret, size_t *countOut)
{
   const volatile unsigned char *c = reinterpret_cast<const volatile unsigned char *>(candidate);
   const volatile unsigned char *s = reinterpret_cast<const volatile unsigned char *>(secret);
   size_t count = 0;
   size_t j = 0;
   for (size_t i = 0;; i++) {
      unsigned cc = c[i];
      unsigned sc = s[j];
      count += ((cc ^ sc) + 0xFF) >> 8;
      j += (sc + 0xFF) >> 8;  // the secret stops at its NUL
      if (cc == 0) {
         break;
      }
   }
   if (countOut != nullptr) {
      *countOut = count;
   }
   return count != 0;
}

bool Util_StrEqual(const char *a, const char *b)
{
   return strcmp(a, b) == 0;
}

char *Util_GetCanonicalPath(const char *path)
{
   if (path == nullptr) {
      return nullptr;
   }
   return Posix_RealPath(path);
}

bool Util_IsAbsolutePath(const char *path)
{
   return path != nullptr && path[0] == '/';
}

// --- memory pools --------------------------------------------------------

bool MemPool_InitStdHeap(MemPool *pool)
{
   pool->alloc = MemPoolStdHeapAlloc;
   pool->calloc = MemPoolStdHeapCalloc;
   pool->realloc = MemPoolStdHeapRealloc;
   pool->free = MemPoolStdHeapFree;
   pool->arena = nullptr;
   pool->lock = nullptr;
   return true;
}

// Size 0 skips the layout and leaves the buffer's contents alone, which attaches the pool to an
// arena that has already been initialised. The pool does not take ownership of the buffer.
bool MemPool_InitArena(MemPool *pool, void *buffer, size_t size)
{
   if (size != 0) {
      MemPoolArenaInit(buffer, size);
   }
   pool->alloc = ArenaAllocOp;
   pool->calloc = ArenaCallocOp;
   pool->realloc = ArenaReallocOp;
   pool->free = ArenaFreeOp;
   pool->arena = buffer;
   pool->lock = nullptr;
   return true;
}

// The locked operations use the lock on every call, and a NULL lock means no locking. Laying out
// the arena here happens without taking it, so no other thread may be using the buffer yet.
bool MemPool_InitLockedArena(MemPool *pool, void *buffer, size_t size, MXUserExclLock *lock)
{
   if (size != 0) {
      MemPoolArenaInit(buffer, size);
   }
   pool->alloc = LockedArenaAlloc;
   pool->calloc = LockedArenaCalloc;
   pool->realloc = LockedArenaRealloc;
   pool->free = LockedArenaFree;
   pool->arena = buffer;
   pool->lock = lock;
   return true;
}

// Lays out the arena header followed by one free block that covers the rest. Sizes of 64 bytes or
// less are refused with -1 and the buffer is left untouched. So are sizes above INT64_MAX, because
// offsets are signed to make room for kNone.
int MemPoolArenaInit(void *buffer, size_t size)
{
   if (size <= 64 || size > (size_t)INT64_MAX) {
      return -1;
   }
   Arena a = ArenaOf(buffer);
   a.SetWord(0, (int64_t)size);
   a.SetWord(8, MEMPOOL_ARENA_HEADER);
   a.SetWord(16, 0);
   a.SetWord(24, 0);
   int64_t first = MEMPOOL_ARENA_HEADER;
   a.Set(first, kSize, (int64_t)size - MEMPOOL_ARENA_HEADER);
   a.Set(first, kFront, 0);
   a.Set(first, kNext, kNone);
   a.Set(first, kPrev, kNone);
   return 0;
}

// Looks for the first two free blocks that fit and takes the one at the lower address, which is
// cheaper than searching the whole list. Returns NULL when nothing fits. A size of 0 still yields
// a distinct block with an empty payload.
void *MemPoolArenaAlloc(void *arena, size_t size)
{
   Arena a = ArenaOf(arena);
   if (size > (size_t)a.Total()) {
      return nullptr;
   }
   // Rounds up to a multiple of 4, which keeps block offsets 4-byte aligned: 10 becomes 12, and 12
   // stays 12.
   int64_t need = (int64_t)((size + 3) & ~(size_t)3);
   int64_t first = kNone;
   int64_t second = kNone;
   for (int64_t b = a.Head(); b != kNone; b = a.Get(b, kNext)) {
      if (a.Get(b, kSize) - kHeader >= need) {
         if (first == kNone) {
            first = b;
         } else {
            second = b;
            break;
         }
      }
   }
   if (first == kNone) {
      return nullptr;
   }
   int64_t taken = (second != kNone && second < first) ? second : first;
   int64_t size0 = a.Get(taken, kSize);

   // Splits only when the remainder would hold its own header and at least one byte of payload.
   // Otherwise the block is handed out whole, and the caller gets a little more than it asked for.
   if (size0 - kHeader > need + kHeader) {
      int64_t rest = taken + need + kHeader;
      int64_t next = a.Get(taken, kNext);
      int64_t prev = a.Get(taken, kPrev);
      // The remainder takes over the old block's place in the free list, so both neighbours only
      // need to be pointed at its new offset.
      a.Set(rest, kSize, size0 - (need + kHeader));
      a.Set(rest, kFront, need + kHeader);
      a.Set(rest, kNext, next);
      a.Set(rest, kPrev, prev);
      if (prev == kNone) {
         a.SetHead(rest);
      } else {
         a.Set(prev, kNext, rest);
      }
      if (next != kNone) {
         a.Set(next, kPrev, rest);
      }
      a.FixFront(rest);
      a.Set(taken, kSize, need + kHeader);
   } else {
      a.Unlink(taken);
   }
   // Zero links mark the block as in use; MemPoolArenaFree relies on this to detect a block that
   // is already free.
   a.Set(taken, kNext, 0);
   a.Set(taken, kPrev, 0);
   return a.base + taken + kHeader;
}

// Puts the block at the head of the free list, then joins it with a free block on either side.
// Because this happens on every free, two free blocks never stay next to each other. NULL is
// ignored.
void MemPoolArenaFree(void *arena, void *block)
{
   if (block == nullptr) {
      return;
   }
   Arena a = ArenaOf(arena);
   int64_t b = (int64_t)(static_cast<char *>(block) - a.base) - kHeader;
   // The range is tested first, so that IsFree does not read a header outside the arena. A failed
   // check ends the process.
   VERIFY(b >= MEMPOOL_ARENA_HEADER && b < a.Total() && !a.IsFree(b));

   int64_t head = a.Head();
   a.Set(b, kPrev, kNone);
   a.Set(b, kNext, head);
   if (head != kNone) {
      a.Set(head, kPrev, b);
   }
   a.SetHead(b);

   int64_t after = b + a.Get(b, kSize);
   if (a.Inside(after) && a.IsFree(after)) {
      a.Merge(b, after);
   }
   // kFront is 0 only for the first block, which has nothing before it. When the block before is
   // free it absorbs b, including whatever b absorbed above.
   int64_t front = a.Get(b, kFront);
   if (front != 0) {
      int64_t before = b - front;
      if (a.IsFree(before)) {
         a.Merge(before, b);
      }
   }
}

// Any size other than the exact payload size moves the data, even a smaller one. A block allocated
// for 10 bytes and holding 12 stays put for 12 but moves for 10. Old and new blocks exist side by
// side during the copy, so shrinking can fail too; on failure NULL is returned and the old block
// stays valid.
void *MemPoolArenaRealloc(void *arena, void *block, size_t size)
{
   if (block == nullptr) {
      return MemPoolArenaAlloc(arena, size);
   }
   if (size == 0) {
      MemPoolArenaFree(arena, block);
      return nullptr;
   }
   Arena a = ArenaOf(arena);
   int64_t b = (int64_t)(static_cast<char *>(block) - a.base) - kHeader;
   size_t usable = (size_t)(a.Get(b, kSize) - kHeader);
   if (size == usable) {
      return block;
   }
   void *p = MemPoolArenaAlloc(arena, size);
   if (p == nullptr) {
      return nullptr;
   }
   memcpy(p, block, usable < size ? usable : size);
   MemPoolArenaFree(arena, block);
   return p;
}

void *MemPoolStdHeapAlloc(MemPool *, size_t size)
{
   void *p = malloc(size);
   if (p == nullptr) {
      PanicOutOfMemoryBytes(size);
   }
   return p;
}

void *MemPoolStdHeapCalloc(MemPool *, size_t count, size_t size)
{
   size_t total;
   // Checked ahead of calloc so that overflow gets its own message and the product reported below
   // is exact.
   if (size != 0 && __builtin_mul_overflow(count, size, &total)) {
      Panic_Fatal("%s: integer overflow (%zu, %zu", "MemPoolStdHeapCalloc", count, size);
   }
   void *p = calloc(count, size);
   if (p == nullptr) {
      PanicOutOfMemoryBytes(count * size);
   }
   return p;
}

void *MemPoolStdHeapRealloc(MemPool *, void *block, size_t size)
{
   void *p = realloc(block, size);
   // As with the arena, NULL for size 0 is the result of a release and not a failure.
   if (p == nullptr && size != 0) {
      PanicOutOfMemoryBytes(size);
   }
   return p;
}

void MemPoolStdHeapFree(MemPool *, void *block)
{
   free(block);
}

}  // extern "C"
