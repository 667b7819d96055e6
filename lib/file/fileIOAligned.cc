/*
 * The aligned pool: page-aligned 1 MiB bounce buffers for direct I/O.
 *
 * Invariants (under "alignedPoolLock"): buffers[0 .. busy-1] are lent out,
 * buffers[busy .. allocated-1] are free, the free buffer at the highest
 * index is the one idle longest; 0 <= busy <= allocated <= 30.  A cleared
 * record (lock NULL) is a pool that is not set up; buffers still lent when
 * the pool is torn down are freed by their borrowers.
 */
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <initializer_list>

#include "file/fileIOVectored.h"
#include "file/fileIOVectoredInt.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "system/hostinfo.h"

namespace {

constexpr uint32_t kRank = 0xff000000;
constexpr uint64_t kIdleNS = 1000000000ull;

struct FileIOAlignedPool {
   MXUserExclLock *lock;
   void *buffers[FILEIO_ALIGNED_POOL_MAX];
   uint64_t freeTimes[FILEIO_ALIGNED_POOL_MAX];
   uint32_t allocated;
   uint32_t busy;
};

FileIOAlignedPool gPool;
std::atomic<uint64_t (*)(void)> gClock{nullptr};
std::atomic<bool> gWarnedMalloc{false}, gWarnedFree{false}, gWarnedExit{false},
   gWarnedBusy{false};

MXUserExclLock *PoolLock()
{
   return __atomic_load_n(&gPool.lock, __ATOMIC_ACQUIRE);
}

uint64_t Now()
{
   uint64_t (*clock)(void) = gClock.load();
   return clock != nullptr ? clock() : Hostinfo_SystemTimerNS();
}

void WarnNoLock(std::atomic<bool> &warned, const char *function)
{
   if (!warned.exchange(true)) {
      Log("%s called without FileIOAligned_Pool lock\n", function);
   }
}

}  // namespace

void FileIOAlignedPoolInit(void)
{
   MXUser_CreateSingletonExclLock(&gPool.lock, "alignedPoolLock", kRank);
}

void FileIOAlignedPoolCounts(uint32_t *allocated, uint32_t *busy)
{
   MXUserExclLock *lock = PoolLock();
   if (lock == nullptr) {
      *allocated = *busy = 0;
      return;
   }
   MXUser_AcquireExclLock(lock);
   *allocated = gPool.allocated;
   *busy = gPool.busy;
   MXUser_ReleaseExclLock(lock);
}

void FileIOAlignedPoolForgetWarnings(void)
{
   for (std::atomic<bool> *w : {&gWarnedMalloc, &gWarnedFree, &gWarnedExit, &gWarnedBusy}) {
      w->store(false);
   }
}

void FileIOAlignedPoolSetClock(uint64_t (*now)(void))
{
   gClock.store(now);
}

extern "C" {

void *FileIOAligned_PoolMalloc(size_t size)
{
   MXUserExclLock *lock = PoolLock();
   if (lock == nullptr) {
      WarnNoLock(gWarnedMalloc, "FileIOAligned_PoolMalloc");
      return nullptr;
   }
   if (size > FILEIO_ALIGNED_BUF_SIZE) {
      return nullptr;
   }
   void *buffer = nullptr;
   MXUser_AcquireExclLock(lock);
   if (gPool.busy < FILEIO_ALIGNED_POOL_MAX) {
      if (gPool.busy == gPool.allocated) {
         if (posix_memalign(&buffer, FILEIO_ALIGNMENT, FILEIO_ALIGNED_BUF_SIZE) != 0) {
            buffer = nullptr;
         } else {
            gPool.buffers[gPool.allocated++] = buffer;
         }
      } else {
         buffer = gPool.buffers[gPool.busy];
      }
      if (buffer != nullptr) {
         gPool.busy++;
      }
   }
   MXUser_ReleaseExclLock(lock);
   return buffer;
}

bool FileIOAligned_PoolFree(void *buffer)
{
   MXUserExclLock *lock = PoolLock();
   if (lock == nullptr) {
      WarnNoLock(gWarnedFree, "FileIOAligned_PoolFree");
      return false;
   }
   MXUser_AcquireExclLock(lock);
   uint32_t i = 0;
   while (i < gPool.busy && gPool.buffers[i] != buffer) {
      i++;
   }
   if (i == gPool.busy) {
      MXUser_ReleaseExclLock(lock);
      return false;
   }
   uint32_t last = gPool.busy - 1;
   gPool.buffers[i] = gPool.buffers[last];
   gPool.buffers[last] = buffer;
   gPool.busy = last;
   uint64_t now = Now();
   gPool.freeTimes[last] = now;

   while (gPool.allocated > gPool.busy &&
          now - gPool.freeTimes[gPool.allocated - 1] > kIdleNS) {
      gPool.allocated--;
      free(gPool.buffers[gPool.allocated]);
      gPool.buffers[gPool.allocated] = nullptr;
   }
   MXUser_ReleaseExclLock(lock);
   return true;
}

void FileIOAligned_PoolExit(void)
{
   MXUserExclLock *lock = PoolLock();
   if (lock == nullptr) {
      WarnNoLock(gWarnedExit, "FileIOAligned_PoolExit");
      return;
   }
   MXUser_AcquireExclLock(lock);
   if (gPool.busy > 0 && !gWarnedBusy.exchange(true)) {
      Warning("%s: %d busy buffers!  Proceeding with trepidation.\n",
              "FileIOAligned_PoolExit", (int)gPool.busy);
   }
   // Lent buffers are still in their borrowers' hands: freeing them here would
   // pull memory from under a transfer and free it twice when it comes back.
   // They are left to the borrowers, whose return is refused from now on and
   // who then free them themselves.
   for (uint32_t i = gPool.busy; i < gPool.allocated; i++) {
      free(gPool.buffers[i]);
   }
   MXUser_ReleaseExclLock(lock);
   MXUser_DestroyExclLock(lock);
   __atomic_store_n(&gPool.lock, nullptr, __ATOMIC_RELEASE);
   memset(gPool.buffers, 0, sizeof gPool.buffers);
   memset(gPool.freeTimes, 0, sizeof gPool.freeTimes);
   gPool.allocated = 0;
   gPool.busy = 0;
}

}  // extern "C"
