/*
 * Descriptor helpers and Posix_SpawnWithFds, which starts a program with
 * exactly the descriptors the caller names.
 *
 * The child reports a failure before its exec (a missing program among them)
 * as a 4-byte errno through a close-on-exec status pipe: end of file there
 * means the exec happened.  Everything the child needs (converted vectors,
 * the descriptor map, the keep list) is prepared before the fork, so the
 * child itself only makes system calls.
 */
#include "system/posix.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "system/hostinfo.h"
#include "system/posixInt.h"

extern char **environ;

extern "C" int
Posix_SetCloseOnExec(int fd, bool inherit)
{
   int flags = fcntl(fd, F_GETFD);
   if (flags < 0) {
      return flags;
   }
   int wanted = inherit ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
   if (wanted == flags) {
      return 0;
   }
   return fcntl(fd, F_SETFD, wanted);
}

extern "C" int
Posix_Pipe2CloExec(int fds[2])
{
   return pipe2(fds, O_CLOEXEC);
}

namespace {

/* Reports errno through the status pipe and ends the child. */
[[noreturn]] void ChildFail(int statusFd)
{
   int32_t err = errno != 0 ? errno : EINVAL;
   ssize_t ignored = write(statusFd, &err, sizeof err);
   (void)ignored;
   close(statusFd);
   _exit(1);
}

[[noreturn]] void RunChild(char **argv, char **envp, int cwdFd, std::vector<int> &map,
                           const std::vector<int> &keep, uid_t uid, gid_t gid,
                           bool newSession, bool detach, int readEnd)
{
   size_t n = map.size();
   int statusFd = map[n - 1];
   close(readEnd);
   if (cwdFd >= 0 && fchdir(cwdFd) != 0) {
      ChildFail(statusFd);
   }
   if (detach) {
      pid_t pid = fork();
      if (pid < 0) {
         ChildFail(statusFd);
      }
      if (pid > 0) {
         close(statusFd);
         _exit(0);
      }
   }

   /* A descriptor numbered below its slot would be overwritten by an earlier
    * dup2: move it out of the way first. */
   for (size_t i = 0; i < n; i++) {
      if (map[i] >= 0 && (size_t)map[i] < i) {
         int moved = fcntl(map[i], F_DUPFD_CLOEXEC, (int)i);
         if (moved < 0) {
            ChildFail(statusFd);
         }
         map[i] = moved;
         if (i == n - 1) {
            statusFd = moved;
         }
      }
   }
   for (size_t i = 0; i < n; i++) {
      if ((size_t)map[i] != i) {
         if (dup2(map[i], (int)i) < 0) {
            ChildFail(statusFd);
         }
      } else if (Posix_SetCloseOnExec((int)i, true) < 0) {
         ChildFail(statusFd);
      }
      if (i == n - 1) {
         statusFd = (int)i;
      }
   }
   if (Posix_SetCloseOnExec(statusFd, false) < 0) {
      ChildFail(statusFd);
   }

   Hostinfo_ResetProcessState(keep.data(), keep.size());

   /* Running as another user means all three ids, and no supplementary
    * groups of the caller. */
   if (gid != (gid_t)-1) {
      if (geteuid() == 0 && setgroups(1, &gid) != 0) {
         ChildFail(statusFd);
      }
      if (setresgid(gid, gid, gid) != 0) {
         ChildFail(statusFd);
      }
   }
   if (uid != (uid_t)-1 && setresuid(uid, uid, uid) != 0) {
      ChildFail(statusFd);
   }
   if (newSession && setsid() < 0) {
      ChildFail(statusFd);
   }
   execve(argv[0], argv, envp);
   ChildFail(statusFd);
}

void WaitFor(pid_t pid)
{
   while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
   }
}

} // namespace

extern "C" int
Posix_SpawnWithFds(char *const argv[], char *const envp[], int cwdFd, const int *fdMap,
                   size_t numFds, uid_t uid, gid_t gid, bool newSession, pid_t *pid)
{
   if (argv == nullptr || argv[0] == nullptr || (numFds > 0 && fdMap == nullptr)) {
      errno = EINVAL;
      return -1;
   }
   PosixArgList args(argv);
   PosixArgList env(envp);
   if (!args.ok() || !env.ok()) {
      errno = EILSEQ;
      return -1;
   }

   int status[2];
   if (Posix_Pipe2CloExec(status) != 0) {
      return -1;
   }
   std::vector<int> map(fdMap, fdMap + numFds);
   map.push_back(status[1]);
   std::vector<int> keep;
   for (size_t i = 0; i < map.size(); i++) {
      keep.push_back((int)i);
   }
   char **childEnv = envp != nullptr ? env.get() : environ;

   pid_t child = fork();
   if (child < 0) {
      int saved = errno;
      close(status[0]);
      close(status[1]);
      errno = saved;
      return -1;
   }
   if (child == 0) {
      RunChild(args.get(), childEnv, cwdFd, map, keep, uid, gid, newSession, pid == nullptr,
               status[0]);
   }

   close(status[1]);
   int32_t childErr = 0;
   ssize_t got;
   do {
      got = read(status[0], &childErr, sizeof childErr);
   } while (got < 0 && errno == EINTR);
   int err = 0;
   if (got < 0) {
      err = errno;
   } else if (got > 0 && (got != (ssize_t)sizeof childErr || childErr == 0)) {
      err = EBADMSG;
   } else if (got > 0) {
      err = childErr;
   }
   close(status[0]);
   if (pid == nullptr || err != 0) {
      WaitFor(child);
   }
   if (err != 0) {
      errno = err;
      return -1;
   }
   if (pid != nullptr) {
      *pid = child;
   }
   return 0;
}
