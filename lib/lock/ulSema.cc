/*
 * Counting semaphores over a process-private POSIX semaphore starting at 0.
 * The active count (threads inside a down operation) is atomic so that a
 * destroy can tell, without a lock, that someone still waits.
 */
#include <errno.h>
#include <semaphore.h>

#include "lock/ulInt.h"
#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

// Hands out counts through a POSIX semaphore: up posts one, and the down calls take one by
// waiting, waiting until a deadline, or merely trying. Every down call holds an ActiveUser for its
// whole length, which is what lets destroy notice a thread still inside. Interrupted waits are
// resumed, and unexpected native errors end in a panic.
struct MXUserSemaphore {
   // Must remain first, as MXUserDumpSemaphore casts the header pointer back to the semaphore.
   MXUserHeader header;
   std::atomic<uint32_t> activeUserCount;
   sem_t nativeSemaphore;
};

namespace {

void
MXUserDumpSemaphore(MXUserHeader *header)
{
   MXUserSemaphore *sema = (MXUserSemaphore *)header;

   MXUserDumpHeader("MXUserDumpSemaphore", "semaphore", header);
   Warning("\tactive users %u\n", sema->activeUserCount.load());
}

MXUserSemaphore *
MXUserCreateSemaphoreAt(const char *name, MXUserLockRank rank, const void *creator)
{
   MXUserSemaphore *sema = (MXUserSemaphore *)Util_SafeCalloc(1, sizeof *sema);

   // The zeros mean not shared between processes and an initial value of 0, so a down waits until
   // somebody has called up.
   if (sem_init(&sema->nativeSemaphore, 0, 0) != 0) {
      Panic_Fatal("%s: native lock initialization routine failed\n",
                  "MXUser_CreateSemaphore");
   }
   sema->activeUserCount.store(0);
   MXUserInitHeader(&sema->header, name, "Sema", creator, MXUSER_TYPE_SEMA, rank,
                    MXUserDumpSemaphore);
   return sema;
}

/* Keeps the active count up for the length of one down operation. */
struct ActiveUser {
   // Being tied to scope, the count is lowered on each return path of a down call, the timeout
   // included.
   explicit ActiveUser(MXUserSemaphore *s) : sema(s) { sema->activeUserCount.fetch_add(1); }
   ~ActiveUser() { sema->activeUserCount.fetch_sub(1); }
   MXUserSemaphore *sema;
};

} // namespace

extern "C" {

MXUserSemaphore *
MXUser_CreateSemaphore(const char *name, MXUserLockRank rank)
{
   return MXUserCreateSemaphoreAt(name, rank, __builtin_return_address(0));
}

void
MXUser_DestroySemaphore(MXUserSemaphore *sema)
{
   if (sema == NULL) {
      return;
   }
   // Only threads inside a down call are counted. Counts posted but never taken do not prevent the
   // destroy.
   if (sema->activeUserCount.load() != 0) {
      MXUserDumpAndPanic(&sema->header,
                         "%s: Attempted destroy on semaphore while in use\n",
                         "MXUser_DestroySemaphore");
   }
   sema->header.signature = 0;
   if (sem_destroy(&sema->nativeSemaphore) != 0) {
      MXUserDumpAndPanic(&sema->header, "%s: Internal error (%d)\n",
                         "MXUser_DestroySemaphore", errno);
   }
   MXUserRemoveFromList(&sema->header);
   free(sema->header.name);
   free(sema);
}

void
MXUser_DownSemaphore(MXUserSemaphore *sema)
{
   ActiveUser active(sema);
   // A signal handler can interrupt the wait with EINTR although nothing was taken, so the wait
   // starts again.
   while (sem_wait(&sema->nativeSemaphore) != 0) {
      if (errno != EINTR) {
         MXUserDumpAndPanic(&sema->header, "%s: Internal error (%d)\n",
                            "MXUser_DownSemaphore", errno);
      }
   }
}

bool
MXUser_TimedDownSemaphoreNS(MXUserSemaphore *sema, uint64_t nsecWait)
{
   ActiveUser active(sema);
   // Computed once, before the loop: the deadline is absolute, so retries after EINTR do not
   // lengthen the total wait.
   struct timespec deadline = MXUserDeadline(nsecWait);

   while (sem_timedwait(&sema->nativeSemaphore, &deadline) != 0) {
      // An ordinary result, not misuse. sem_timedwait reports it only if no count can be taken at
      // once, so a wait of 0 still succeeds when one is available.
      if (errno == ETIMEDOUT) {
         return false;
      }
      if (errno != EINTR) {
         MXUserDumpAndPanic(&sema->header, "%s: Internal error (%d)\n",
                            "MXUser_TimedDownSemaphoreNS", errno);
      }
   }
   return true;
}

bool
MXUser_TimedDownSemaphore(MXUserSemaphore *sema, uint32_t msecWait)
{
   // Widened before multiplying: 5000 ms is 5,000,000,000 ns, which does not fit in 32 bits, while
   // the largest msecWait fits easily in 64.
   return MXUser_TimedDownSemaphoreNS(sema, (uint64_t)msecWait * 1000000);
}

bool
MXUser_TryDownSemaphore(MXUserSemaphore *sema)
{
   ActiveUser active(sema);
   if (sem_trywait(&sema->nativeSemaphore) == 0) {
      return true;
   }
   // Both errors mean that no count was taken, and the caller gets false for either; there is no
   // retry after EINTR.
   if (errno != EAGAIN && errno != EINTR) {
      MXUserDumpAndPanic(&sema->header, "%s: Internal error (%d)\n",
                         "MXUser_TryDownSemaphore", errno);
   }
   return false;
}

void
MXUser_UpSemaphore(MXUserSemaphore *sema)
{
   // Leaves activeUserCount alone, as it never waits. sem_post also fails when the value would
   // pass its maximum, and that panics too.
   if (sem_post(&sema->nativeSemaphore) != 0) {
      MXUserDumpAndPanic(&sema->header, "%s: Internal error (%d)\n",
                         "MXUser_UpSemaphore", errno);
   }
}

MXUserSemaphore *
MXUser_CreateSingletonSemaphore(MXUserSemaphore **location, const char *name,
                                MXUserLockRank rank)
{
   // Fetched before the lambda so that a default name refers to the code calling this function.
   const void *creator = __builtin_return_address(0);
   return MXUserSingleton(location,
                          [&] { return MXUserCreateSemaphoreAt(name, rank, creator); },
                          MXUser_DestroySemaphore);
}

} // extern "C"
