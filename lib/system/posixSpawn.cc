/*
 * Descriptor helpers and Posix_SpawnWithFds, which starts a program with
 * exactly the descriptors the caller names.
 *
 * The child reports a failure before its exec (a missing program among them)
 * as a 4-byte errno through a close-on-exec status pipe: end of file there
 * means the exec happened.  Everything the child needs (converted vectors,
 * the descriptor map, the keep list) is prepared before the fork, so the
 * child itself only makes system calls.
 *
 * The children share the caller's memory (clone with CLONE_VM and
 * CLONE_VFORK, on a stack of their own) instead of copying it: a fork of a
 * process with large libraries mapped costs its page tables and a fault per
 * page either side writes afterwards, and the child only runs until its exec.
 * Sharing is safe because the caller is suspended until each child has
 * exec'd or ended, every signal is blocked until the child's actions are
 * back to their defaults (a handler of the caller must never run on the
 * caller's memory from another process), and the child changes its ids with
 * the bare system calls (the C library's wrappers would broadcast the change
 * to the caller's threads).  Builds whose sanitizer runtime keeps state of
 * its own behind the wrapped calls fork as before.
 */
#include "system/posix.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShareMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
   __has_feature(memory_sanitizer)
constexpr bool kShareMemory = false;
#else
constexpr bool kShareMemory = true;
#endif
#else
constexpr bool kShareMemory = true;
#endif

/* Each child's stack; the child runs only until its exec. */
constexpr size_t kChildStack = 64 * 1024;

/* Reports errno through the status pipe and ends the child. */
[[noreturn]] void ChildFail(int statusFd)
{
   int32_t err = errno != 0 ? errno : EINVAL;
   ssize_t ignored = write(statusFd, &err, sizeof err);
   (void)ignored;
   close(statusFd);
   _exit(1);
}

/* What a child needs; filled before the first child starts. */
struct SpawnChild {
   char **argv;
   char **envp;
   int cwdFd;
   std::vector<int> *map;
   const std::vector<int> *keep;
   uid_t uid;
   gid_t gid;
   bool newSession;
   bool detach;
   int readEnd;
   bool shared;          // the children run on the caller's memory
   sigset_t callerMask;  // restored just before the exec
   char *grandchildStack; // top of the detached program's stack
};

/* A child of the calling process sharing its memory until the child execs
 * or exits (the caller waits that long), or a plain fork when not shared;
 * the pid, 0 in a forked child, or -1 with errno. */
pid_t StartChild(const SpawnChild *c, char *stackTop, int (*fn)(void *))
{
   if (!c->shared) {
      return fork();
   }
   return clone(fn, stackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<SpawnChild *>(c));
}

[[noreturn]] void RunProgram(const SpawnChild *c)
{
   std::vector<int> &map = *c->map;
   size_t n = map.size();
   int statusFd = map[n - 1];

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

   Hostinfo_ResetProcessState(c->keep->data(), c->keep->size());

   /* Running as another user means all three ids, and no supplementary
    * groups of the caller.  Bare system calls: they change this process
    * alone. */
   gid_t gid = c->gid;
   if (gid != (gid_t)-1) {
      if (geteuid() == 0 && syscall(SYS_setgroups, 1, &gid) != 0) {
         ChildFail(statusFd);
      }
      if (syscall(SYS_setresgid, gid, gid, gid) != 0) {
         ChildFail(statusFd);
      }
   }
   uid_t uid = c->uid;
   if (uid != (uid_t)-1 && syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ChildFail(statusFd);
   }
   if (c->newSession && setsid() < 0) {
      ChildFail(statusFd);
   }
   if (c->shared) {
      sigprocmask(SIG_SETMASK, &c->callerMask, nullptr);
   }
   execve(c->argv[0], c->argv, c->envp);
   ChildFail(statusFd);
}

int RunDetachedProgram(void *arg)
{
   RunProgram(static_cast<const SpawnChild *>(arg));
}

/* The first child: the program itself, or with detach the intermediate one
 * that starts the program and ends at once, so the program is not the
 * caller's child. */
int RunChild(void *arg)
{
   const SpawnChild *c = static_cast<const SpawnChild *>(arg);
   int statusFd = c->map->back();
   close(c->readEnd);
   if (c->cwdFd >= 0 && fchdir(c->cwdFd) != 0) {
      ChildFail(statusFd);
   }
   if (c->detach) {
      pid_t pid = StartChild(c, c->grandchildStack, RunDetachedProgram);
      if (pid < 0) {
         ChildFail(statusFd);
      }
      if (pid > 0) {
         close(statusFd);
         _exit(0);
      }
   }
   RunProgram(c);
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
   SpawnChild c;
   c.argv = args.get();
   c.envp = envp != nullptr ? env.get() : environ;
   c.cwdFd = cwdFd;
   c.map = &map;
   c.keep = &keep;
   c.uid = uid;
   c.gid = gid;
   c.newSession = newSession;
   c.detach = pid == nullptr;
   c.readEnd = status[0];
   c.shared = kShareMemory;
   c.grandchildStack = nullptr;

   /* Two stacks (the second for a detached program), each above a guard. */
   size_t page = (size_t)sysconf(_SC_PAGESIZE);
   size_t stacksSize = 2 * (page + kChildStack);
   char *stacks = nullptr;
   if (c.shared) {
      void *m = mmap(nullptr, stacksSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (m == MAP_FAILED) {
         int saved = errno;
         close(status[0]);
         close(status[1]);
         errno = saved;
         return -1;
      }
      stacks = static_cast<char *>(m);
      mprotect(stacks, page, PROT_NONE);
      mprotect(stacks + page + kChildStack, page, PROT_NONE);
      c.grandchildStack = stacks + page + kChildStack;
   }

   sigset_t all;
   sigfillset(&all);
   if (c.shared) {
      pthread_sigmask(SIG_BLOCK, &all, &c.callerMask);
   }
   pid_t child = StartChild(&c, stacks != nullptr ? stacks + stacksSize : nullptr, RunChild);
   int startErr = errno;
   if (c.shared) {
      pthread_sigmask(SIG_SETMASK, &c.callerMask, nullptr);
      munmap(stacks, stacksSize);
   }
   if (child < 0) {
      close(status[0]);
      close(status[1]);
      errno = startErr;
      return -1;
   }
   if (child == 0) {
      RunChild(&c);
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
