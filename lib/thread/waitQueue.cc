/*
 * Wait queues.  A waiter holds a duplicate of the queue's current eventfd (or
 * pipe read end, or an open FIFO of the current sequence number); a wake-up
 * swaps in a fresh descriptor first, advances the sequence number, and only
 * then makes the old one readable and closes it.  A waiter that read the
 * sequence number before a wake-up and finds it changed afterwards cannot
 * trust its descriptor and is handed one that is readable at once.
 *
 * A named queue's waiters hold their FIFO open for reading and writing, so
 * that a waiter that finds it raced with a wake-up can make the FIFO readable
 * for the others before deleting it.
 *
 * A waiter announces itself (the waiters flag) only after it holds a
 * descriptor of an unchanged sequence number, so that a wake-up racing with
 * it either reaches that descriptor or leaves the flag set for the next one.
 *
 * Waiters must poll their descriptor, not read it: the waiters of one
 * wake-up share the one readable object.
 */
#include "thread/waitQueue.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>

#include "log/log.h"
#include "core/err.h"
#include "core/panic.h"
#include "system/posix.h"
#include "core/safeAlloc.h"

namespace {

uint64_t
PackPipe(const int pair[2])
{
   return (uint64_t)(uint32_t)pair[0] | ((uint64_t)(uint32_t)pair[1] << 32);
}

int
LowFd(uint64_t word)
{
   return (int)(uint32_t)word;
}

int
HighFd(uint64_t word)
{
   return (int)(uint32_t)(word >> 32);
}

uint64_t
LoadSeq(SyncWaitQ *q)
{
   return __atomic_load_n(&q->seq, __ATOMIC_SEQ_CST);
}

std::string
FifoPath(const SyncWaitQ *q, uint64_t seq)
{
   char suffix[32];
   snprintf(suffix, sizeof suffix, ".%lx", (unsigned long)seq);
   return std::string(q->pathName) + suffix;
}

bool
EventFdUnsupported(int err)
{
   return err == EINVAL || err == ENOSYS;
}

/* A descriptor that is readable right away, or -1. */
int
SyncWaitQReadableFd(void)
{
   int fd = eventfd(1, EFD_NONBLOCK);
   if (fd >= 0) {
      return fd;
   }
   if (!EventFdUnsupported(errno)) {
      SyncWaitQPanicOnFdLimit(errno);
      return -1;
   }
   int pair[2];
   if (SyncWaitQCreateNonBlockingPipe(pair)) {
      return -1;
   }
   ssize_t n = write(pair[1], "X", 1);
   close(pair[1]);
   if (n != 1) {
      close(pair[0]);
      return -1;
   }
   return pair[0];
}

/*
 * A write to a FIFO whose last reader went away raises SIGPIPE, which would
 * end the process; the wake-up only needs the EPIPE.  The signal is blocked
 * for the write and a SIGPIPE it raised is taken off the thread again.
 */
ssize_t
WriteWithoutSigpipe(int fd, const void *buf, size_t len)
{
   sigset_t pipeSet;
   sigset_t oldMask;
   sigset_t pending;
   sigemptyset(&pipeSet);
   sigaddset(&pipeSet, SIGPIPE);
   pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
   sigpending(&pending);
   bool wasPending = sigismember(&pending, SIGPIPE);

   ssize_t n = write(fd, buf, len);
   int err = errno;
   if (n < 0 && err == EPIPE && !wasPending) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipeSet, NULL, &zero) < 0 && errno == EINTR) {
      }
   }
   pthread_sigmask(SIG_SETMASK, &oldMask, NULL);
   errno = err;
   return n;
}

bool
SyncWaitQWakeUpNamed(SyncWaitQ *q)
{
   static const char *const fn = "SyncWaitQWakeUpNamed";
   uint64_t seq = __atomic_fetch_add(&q->seq, 1, __ATOMIC_SEQ_CST);
   std::string path = FifoPath(q, seq);

   int fd = Posix_Open(path.c_str(), O_WRONLY | O_NONBLOCK);
   int openErr = errno;
   Posix_Unlink(path.c_str());
   if (fd < 0) {
      SyncWaitQPanicOnFdLimit(openErr);
      if (openErr == ENOENT || openErr == ENXIO) {
         return true;   // nobody is waiting on this sequence number
      }
      Warning("%s: open failed, %s (%d)\n", fn, Err_Errno2String(openErr), openErr);
      return false;
   }

   ssize_t n = WriteWithoutSigpipe(fd, "X", 1);
   int writeErr = errno;
   close(fd);
   if (n == 1) {
      return true;
   }
   if (n >= 0) {
      Warning("%s: write failed, %zd bytes written\n", fn, n);
      return false;
   }
   if (writeErr == EPIPE) {
      return true;
   }
   Warning("%s: write failed, %s (%d)\n", fn, Err_Errno2String(writeErr), writeErr);
   return false;
}

/*
 * Once this returns, no add still holds the old word without having
 * duplicated its descriptor, so the caller may close it.  Without the lock
 * an add could read the word, lose the processor, and duplicate the number
 * after the close, when it may name a file another thread has just opened;
 * closing that duplicate would drop the process's record locks on the file.
 */
uint64_t
ExchangeFds(SyncWaitQ *q, uint64_t fresh)
{
   pthread_mutex_lock(&q->fdsLock);
   uint64_t old = __atomic_exchange_n(&q->fds, fresh, __ATOMIC_SEQ_CST);
   pthread_mutex_unlock(&q->fdsLock);
   return old;
}

bool
SyncWaitQWakeUpAnon(SyncWaitQ *q)
{
   static const char *const fn = "SyncWaitQWakeUpAnon";

   if (q->usesEventFd) {
      int fresh = eventfd(0, EFD_NONBLOCK);
      if (fresh < 0) {
         SyncWaitQPanicOnFdLimit(errno);
         return false;
      }
      uint64_t old = ExchangeFds(q, (uint64_t)(uint32_t)fresh);
      __atomic_fetch_add(&q->seq, 1, __ATOMIC_SEQ_CST);
      int oldFd = LowFd(old);
      bool ok = eventfd_write(oldFd, 1) == 0;
      int err = errno;
      close(oldFd);
      if (!ok) {
         Warning("%s: eventfd_write failed, %s (%d)\n", fn, Err_Errno2String(err), err);
      }
      return ok;
   }

   int pair[2];
   if (SyncWaitQCreateNonBlockingPipe(pair)) {
      return false;
   }
   uint64_t old = ExchangeFds(q, PackPipe(pair));
   __atomic_fetch_add(&q->seq, 1, __ATOMIC_SEQ_CST);
   ssize_t n = write(HighFd(old), "X", 1);
   int err = errno;
   close(LowFd(old));
   close(HighFd(old));
   if (n == 1) {
      return true;
   }
   if (n >= 0) {
      Warning("%s: write to pipe failed, %zd bytes written\n", fn, n);
   } else {
      Warning("%s: write to pipe failed, %s (%d)\n", fn, Err_Errno2String(err), err);
   }
   return false;
}

} // namespace

extern "C" {

void
SyncWaitQPanicOnFdLimit(int error)
{
   static const char *const fn = "SyncWaitQPanicOnFdLimit";
   if (error == ENFILE) {
      Panic_Fatal("%s: The system limit on the total number of open files has been "
                  "reached.\n", fn);
   }
   if (error == EMFILE) {
      Panic_Fatal("%s: Too many file descriptors are in use by the process.\n", fn);
   }
}

bool
SyncWaitQCreateNonBlockingPipe(int pair[2])
{
   if (pipe(pair) != 0) {
      SyncWaitQPanicOnFdLimit(errno);
      return true;
   }
   if (fcntl(pair[0], F_SETFL, O_NONBLOCK) < 0 || fcntl(pair[1], F_SETFL, O_NONBLOCK) < 0) {
      int err = errno;
      Warning("%s: fcntl failed, %s (%d)\n", "SyncWaitQCreateNonBlockingPipe",
              Err_Errno2String(err), err);
      close(pair[0]);
      close(pair[1]);
      return true;
   }
   return false;
}

bool
SyncWaitQ_Init(SyncWaitQ *q, const char *pathName)
{
   *q = SyncWaitQ{};

   if (pathName != NULL) {
      q->pathName = Util_SafeStrdup(pathName);
   } else {
      pthread_mutex_init(&q->fdsLock, NULL);
      int fd = eventfd(0, EFD_NONBLOCK);
      if (fd >= 0) {
         q->usesEventFd = true;
         q->fds = (uint64_t)(uint32_t)fd;
      } else if (EventFdUnsupported(errno)) {
         int pair[2];
         if (SyncWaitQCreateNonBlockingPipe(pair)) {
            pthread_mutex_destroy(&q->fdsLock);
            return false;
         }
         q->fds = PackPipe(pair);
      } else {
         SyncWaitQPanicOnFdLimit(errno);
         pthread_mutex_destroy(&q->fdsLock);
         return false;
      }
   }
   q->initialized = true;
   return true;
}

void
SyncWaitQ_Destroy(SyncWaitQ *q)
{
   if (!q->initialized) {
      return;
   }
   if (q->pathName != NULL) {
      Posix_Unlink(FifoPath(q, LoadSeq(q)).c_str());
      free(q->pathName);
      q->pathName = NULL;
   } else {
      close(LowFd(q->fds));
      if (!q->usesEventFd) {
         close(HighFd(q->fds));
      }
      pthread_mutex_destroy(&q->fdsLock);
   }
   q->initialized = false;
}

int
SyncWaitQ_Add(SyncWaitQ *q)
{
   uint64_t seq = LoadSeq(q);
   std::string path;
   int fd;

   if (q->pathName != NULL) {
      path = FifoPath(q, seq);
      fd = -1;
      if (Posix_Mkfifo(path.c_str(), 0600) == 0 || errno == EEXIST) {
         /* Read-write, so that a waiter can wake its FIFO itself (below). */
         fd = Posix_Open(path.c_str(), O_RDWR | O_NONBLOCK);
      }
   } else {
      pthread_mutex_lock(&q->fdsLock);
      fd = dup(LowFd(__atomic_load_n(&q->fds, __ATOMIC_SEQ_CST)));
      pthread_mutex_unlock(&q->fdsLock);
   }
   if (fd < 0) {
      SyncWaitQPanicOnFdLimit(errno);
   }

   if (LoadSeq(q) == seq) {
      /* Announced only now: a wake-up that took the flag earlier may have
       * swapped in the very descriptor this waiter holds, and must not leave
       * it without a flag for the next wake-up. */
      __atomic_store_n(&q->waiters, 1, __ATOMIC_SEQ_CST);
      return fd;
   }

   /* A wake-up came in between: the descriptor may belong to a sequence
    * number that has been woken already.  A FIFO is deleted here only after
    * it was made readable: other waiters may hold it and the waker may not
    * have opened it yet, and once the path is gone it never will. */
   if (fd >= 0) {
      if (q->pathName != NULL) {
         ssize_t n = write(fd, "X", 1);
         (void)n;   // a full FIFO is readable already
         Posix_Unlink(path.c_str());
      }
      close(fd);
   }
   return SyncWaitQReadableFd();
}

bool
SyncWaitQ_Remove(SyncWaitQ *q, int fd)
{
   return q->initialized && close(fd) == 0;
}

bool
SyncWaitQ_WakeUp(SyncWaitQ *q)
{
   if (__atomic_exchange_n(&q->waiters, 0, __ATOMIC_SEQ_CST) == 0) {
      return true;
   }
   return q->pathName != NULL ? SyncWaitQWakeUpNamed(q) : SyncWaitQWakeUpAnon(q);
}

} // extern "C"
