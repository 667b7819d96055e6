/*
 * SCM_RIGHTS send and receive with the one-descriptor rule.
 */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "asyncsocket/fdPass.h"

namespace {

/* Room for a few descriptors, so that extras arrive and can be closed
 * rather than be lost in a truncation. */
constexpr size_t RECV_MAX_FDS = 8;

} // namespace

extern "C" {

// Walks the messages one after another. A step is taken only when it fits in what is left, so
// controlLen - off never wraps below zero.
int
FdPass_ParseRights(const void *control, size_t controlLen, int *fds, size_t maxFds)
{
   const unsigned char *p = (const unsigned char *)control;
   size_t off = 0;
   int found = 0;
   while (controlLen - off >= sizeof(struct cmsghdr)) {
      // Copied out because the caller's buffer need not be aligned for a cmsghdr.
      struct cmsghdr h;
      memcpy(&h, p + off, sizeof h);
      // A length below the header size could stall the walk; one beyond the rest would read past
      // the buffer.
      if (h.cmsg_len < sizeof(struct cmsghdr) || h.cmsg_len > controlLen - off) {
         return -1;
      }
      if (h.cmsg_level == SOL_SOCKET && h.cmsg_type == SCM_RIGHTS) {
         size_t n = (h.cmsg_len - CMSG_LEN(0)) / sizeof(int);
         for (size_t i = 0; i < n; i++) {
            if ((size_t)found < maxFds) {
               memcpy(&fds[found], p + off + CMSG_LEN(0) + i * sizeof(int), sizeof(int));
            }
            // Counts past maxFds too, so the caller can tell that some did not fit.
            found++;
         }
      }
      // The last message may lack its padding: on 64-bit Linux one descriptor has length 20 and
      // step 24, so a 20-byte buffer ends here, without error.
      size_t step = CMSG_ALIGN(h.cmsg_len);
      if (step > controlLen - off) {
         break;
      }
      off += step;
   }
   return found;
}

ssize_t
FdPass_Recv(int fd, void *buf, size_t len, int *passedFd)
{
   union {
      char buf[CMSG_SPACE(RECV_MAX_FDS * sizeof(int))];
      struct cmsghdr align;
   } control;
   struct iovec iov = {buf, len};
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.buf;
   msg.msg_controllen = sizeof control.buf;
   ssize_t n;
   do {
      // Close-on-exec is set as the descriptors arrive, leaving no gap in which another thread's
      // fork and exec could inherit them.
      n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
   } while (n < 0 && errno == EINTR);
   if (n < 0) {
      return -1;
   }
   int fds[RECV_MAX_FDS];
   int found = FdPass_ParseRights(msg.msg_control, msg.msg_controllen, fds, RECV_MAX_FDS);
   int kept = found > (int)RECV_MAX_FDS ? (int)RECV_MAX_FDS : found;
   bool truncated = (msg.msg_flags & MSG_CTRUNC) != 0 || found < 0;
   for (int i = 0; i < kept; i++) {
      if (!truncated && i == 0 && *passedFd < 0) {
         *passedFd = fds[i];
      } else {
         close(fds[i]);
      }
   }
   // errno is set after the closes, which could change it.
   if (truncated) {
      errno = EBADMSG;
      return -1;
   }
   return n;
}

ssize_t
FdPass_Send(int fd, const void *buf, size_t len, int passFd)
{
   union {
      char buf[CMSG_SPACE(sizeof(int))];
      struct cmsghdr align;
   } control;
   struct iovec iov = {const_cast<void *>(buf), len};
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   if (passFd >= 0) {
      memset(&control, 0, sizeof control);
      msg.msg_control = control.buf;
      msg.msg_controllen = sizeof control.buf;
      struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(c), &passFd, sizeof(int));
   }
   ssize_t n;
   do {
      // A vanished peer gives EPIPE instead of a SIGPIPE. The count may be short of len.
      n = sendmsg(fd, &msg, MSG_NOSIGNAL);
   } while (n < 0 && errno == EINTR);
   return n;
}

} // extern "C"
