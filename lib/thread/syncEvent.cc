/*
 * The byte is written only by the signaller that turned the flag from 0 to
 * 1; a waiter that consumes the flag between that exchange and the write
 * leaves one stale byte, which the next try-wait reads and reports as not
 * set.  Both descriptors are close-on-exec so that children never keep the
 * pipe alive.
 */
#include "thread/syncEvent.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "log/log.h"

namespace {

uint32_t Exchange(uint32_t *flag, uint32_t value)
{
   return std::atomic_ref<uint32_t>(*flag).exchange(value, std::memory_order_acq_rel);
}

void CloseEnd(int32_t *fd)
{
   if (*fd >= 0) {
      close(*fd);
      *fd = -1;
   }
}

void SleepMs(int ms)
{
   struct timespec t = {0, (long)ms * 1000000L};
   while (nanosleep(&t, &t) != 0 && errno == EINTR) {
   }
}

}  // namespace

extern "C" {

bool SyncEvent_Init(SyncEvent *event)
{
   event->readFd = -1;
   event->writeFd = -1;
   event->initialized = 0;
   int fds[2];
   if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      SyncEvent_Destroy(event);
      return false;
   }
   event->readFd = fds[0];
   event->writeFd = fds[1];
   std::atomic_ref<uint32_t>(event->signaled).store(0, std::memory_order_release);
   event->initialized = 1;
   return true;
}

void SyncEvent_Destroy(SyncEvent *event)
{
   CloseEnd(&event->readFd);
   CloseEnd(&event->writeFd);
   event->initialized = 0;
}

int SyncEvent_Signal(SyncEvent *event)
{
   uint32_t old = Exchange(&event->signaled, 1);
   if (old != 0) {
      return (int)old;
   }
   char byte = 'A';
   return (int)write(event->writeFd, &byte, 1);
}

bool SyncEvent_TryWait(SyncEvent *event)
{
   char byte;
   while (read(event->readFd, &byte, 1) < 0 && errno == EINTR) {
   }
   return Exchange(&event->signaled, 0) == 1;
}

bool SyncEvent_Wait(SyncEvent *event)
{
   if (event->initialized != 1 || event->readFd < 0) {
      return false;
   }
   for (;;) {
      if (SyncEvent_TryWait(event)) {
         return true;
      }
      int attempts = 0;
      while (attempts < 5) {
         struct pollfd p = {event->readFd, POLLIN, 0};
         int status = poll(&p, 1, -1);
         if (status == 1) {
            if ((p.revents & POLLNVAL) != 0) {
               return false;   // the read end was closed under us
            }
            break;
         }
         if (status < 0 && errno == EAGAIN) {
            SleepMs(1);
            attempts++;
            continue;
         }
         if (status < 0 && (errno == EBADF || errno == EINVAL || errno == EFAULT)) {
            Log("%s. Hit an error. status = %d, errno = %d\n", "SyncEvent_Wait", status, errno);
            return false;   // lasting: waiting on would never end
         }
         if (status < 0) {
            Log("%s. Hit an error. status = %d, errno = %d\n", "SyncEvent_Wait", status, errno);
            SleepMs(10);
         }
      }
   }
}

int SyncEvent_GetHandle(const SyncEvent *event)
{
   return event->readFd;
}

}  // extern "C"
