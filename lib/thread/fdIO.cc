/*
 * Descriptor I/O with time-outs.  Deadlines are taken on the monotonic clock
 * so that a change of the wall clock neither shortens nor stretches a wait;
 * interrupted waits resume with the time that is left.
 */
#include "thread/fdIO.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <unistd.h>

#include "system/hostinfo.h"

namespace {

// Moves bytes through a descriptor within a time limit by polling before each read or write. The
// limit is turned into a deadline once, and each further wait gets just the time that is left, so
// many small transfers or signals cannot add up to a longer wait. The functions that move a whole
// buffer share FdIOFully and differ in the poll direction and in the system call they pass as op.
int64_t
NowMs(void)
{
   return (int64_t)(Hostinfo_SystemTimerNS() / 1000000);
}

/* Milliseconds left until the deadline, at least 0. */
int
MsLeft(int64_t deadline)
{
   // The floor of 0 matters because poll takes a negative time-out as "wait without limit".
   int64_t left = deadline - NowMs();
   return left > 0 ? (int)left : 0;
}

/* Transfers until done, a call fails or returns 0, or the deadline passes. */
template <typename Op>
bool
FdIOFully(int fd, ssize_t size, ssize_t *totalOut, int timeoutMs, bool forWriting, Op op)
{
   ssize_t total = 0;

   // Nothing to transfer counts as success without touching the descriptor; a negative size fails.
   if (size <= 0 || timeoutMs < 0) {
      if (totalOut != NULL) {
         *totalOut = 0;
      }
      return size == 0;
   }

   int64_t deadline = NowMs() + timeoutMs;
   while (total < size) {
      if (!FdIO_Wait(fd, MsLeft(deadline), forWriting)) {
         break;
      }
      // op gets the offset reached so far and the bytes still missing, so a short transfer resumes
      // where it stopped.
      ssize_t n = op(total, (size_t)(size - total));
      if (n > 0) {
         total += n;
         continue;
      }
      // These errors mean "not now" and are retried while time is left. Any other error, or a
      // result of 0 such as end of file, ends the loop: 4 of 10 bytes followed by end of file
      // reports 4 and returns false.
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) &&
          MsLeft(deadline) > 0) {
         continue;
      }
      break;
   }
   if (totalOut != NULL) {
      *totalOut = total;
   }
   return total == size;
}

} // namespace

extern "C" {

bool
FdIO_Wait(int fd, int timeoutMs, bool forWriting)
{
   if (timeoutMs < 0) {
      return false;
   }

   int64_t deadline = NowMs() + timeoutMs;
   struct pollfd pfd;
   pfd.fd = fd;
   pfd.events = forWriting ? POLLOUT : POLLIN;

   for (;;) {
      pfd.revents = 0;
      // With no time left this still checks the descriptor once, without blocking, so a time-out
      // of 0 works as a plain readiness test.
      int n = poll(&pfd, 1, MsLeft(deadline));
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return false;
      }
      if (n == 0) {
         return false;
      }
      // Checked first, so an error fails the wait even if data is reported as well.
      if (pfd.revents & (POLLERR | POLLNVAL)) {
         return false;
      }
      // A hang-up counts as ready, so a reader can fetch what is left and then see end of file.
      return (pfd.revents & (pfd.events | POLLHUP)) != 0;
   }
}

bool
FdIO_WaitReadable(int fd, int timeoutMs)
{
   return FdIO_Wait(fd, timeoutMs, false);
}

bool
FdIO_WaitWritable(int fd, int timeoutMs)
{
   return FdIO_Wait(fd, timeoutMs, true);
}

bool
FdIO_ReadOnce(int fd, void *buf, size_t size, ssize_t *lenOut, int timeoutMs)
{
   // Stays 0 when the wait fails, so the caller can tell that from a failed read, which gives -1.
   ssize_t n = 0;
   if (FdIO_Wait(fd, timeoutMs, false)) {
      n = read(fd, buf, size);
   }
   *lenOut = n;
   return n > 0;
}

bool
FdIO_ReadFully(int fd, void *buf, ssize_t size, ssize_t *totalOut, int timeoutMs)
{
   char *p = (char *)buf;
   return FdIOFully(fd, size, totalOut, timeoutMs, false,
                    [&](ssize_t done, size_t left) { return read(fd, p + done, left); });
}

bool
FdIO_WriteOnce(int fd, const void *buf, size_t len, ssize_t *writtenOut, int timeoutMs)
{
   ssize_t n = 0;
   if (FdIO_Wait(fd, timeoutMs, true)) {
      n = write(fd, buf, len);
   }
   if (writtenOut != NULL) {
      *writtenOut = n;
   }
   // A short write is a success too; the caller has to compare the count with len.
   return n > 0;
}

bool
FdIO_WriteFully(int fd, const void *buf, ssize_t len, ssize_t *totalOut, int timeoutMs)
{
   const char *p = (const char *)buf;
   return FdIOFully(fd, len, totalOut, timeoutMs, true,
                    [&](ssize_t done, size_t left) { return write(fd, p + done, left); });
}

bool
FdIO_SetNonBlocking(int fd)
{
   // The current flags are read first, since F_SETFL replaces the whole set and would drop others
   // such as O_APPEND.
   int flags = fcntl(fd, F_GETFL);
   return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // extern "C"
