/*
 * Running a host program that must not hang a command: its standard output
 * comes back on a pipe, chunk by chunk, to an optional callback, and the
 * program is killed when it stays silent for the time-out or when the
 * callback asks for it.
 *
 * Only output restarts the time-out: a callback is called on every pass,
 * also when the pass read nothing, and restarting on every call would let a
 * silent program run for ever.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/log.h"
#include "core/err.h"
#include "system/hostinfo.h"
#include "system/posix.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

constexpr size_t kChunk = 100;

uint64_t NowMs()
{
   return Hostinfo_SystemTimerNS() / 1000000u;
}

/* A killed child is reaped at once: the host services live long, and every
 * timed-out tool would otherwise stay in the process table until they end. */
void Kill(pid_t pid)
{
   kill(pid, SIGKILL);
   while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
   }
}

}  // namespace

extern "C" {

int VMHSHostExecWithTimeout(const char *path, char *const argv[], char *const envp[],
                            int timeoutSec, VMHSHostExecCallback callback, void *clientData,
                            int *resultKind, int *exitCode)
{
   static const char fn[] = "VMHSHostExecWithTimeout";
   int fds[2];
   if (pipe(fds) != 0) {
      int e = errno;
      Log("%s: pipe creation failed with errno %d (%s).\n", fn, e, Err_Errno2String(e));
      return -1;
   }
   pid_t pid = fork();
   if (pid < 0) {
      int e = errno;
      Log("%s: fork failed with errno %d (%s).\n", fn, e, Err_Errno2String(e));
      close(fds[0]);
      close(fds[1]);
      return -1;
   }
   if (pid == 0) {
      Hostinfo_ResetProcessState(fds, 2);
      while (dup2(fds[1], STDOUT_FILENO) < 0 && errno == EINTR) {
      }
      close(fds[0]);
      close(fds[1]);
      if (envp != nullptr) {
         Posix_Execve(path, argv, envp);
      } else {
         Posix_Execv(path, argv);
      }
      int e = errno;
      Warning("%s: unable to exec child process %s, errno %d (%s)\n", fn, path, e,
              Err_Errno2String(e));
      _exit(1);
   }
   close(fds[1]);
   int rd = fds[0];
   fcntl(rd, F_SETFL, fcntl(rd, F_GETFL) | O_NONBLOCK);
   uint64_t since = NowMs();
   bool goOn = true;
   for (;;) {
      int status = 0;
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done != 0) {
         close(rd);
         if (done < 0) {
            return -1;
         }
         if (WIFSIGNALED(status)) {
            *resultKind = VMHS_EXEC_SIGNALLED;
            return 0;
         }
         *exitCode = WEXITSTATUS(status);
         *resultKind = VMHS_EXEC_EXITED;
         return 0;
      }
      char buffer[kChunk];
      ssize_t n;
      do {
         n = read(rd, buffer, sizeof buffer);
         if (callback != nullptr) {
            goOn = callback(buffer, n, clientData);
         }
         if (n > 0) {
            since = NowMs();
         }
      } while (n > 0);
      sleep(1);
      if (NowMs() - since >= (uint64_t)timeoutSec * 1000u) {
         close(rd);
         if (goOn) {
            Warning("%s: killing process %s because %d second timeout expired.\n", fn, path,
                    timeoutSec);
            *resultKind = VMHS_EXEC_TIMED_OUT;
         } else {
            Warning("%s: killing process %s at request of callback.\n", fn, path);
            *resultKind = VMHS_EXEC_CALLBACK_KILL;
         }
         Kill(pid);
         return 0;
      }
      if (!goOn) {
         close(rd);
         Warning("%s: killing process %s at request of callback.\n", fn, path);
         Kill(pid);
         *resultKind = VMHS_EXEC_CALLBACK_KILL;
         return 0;
      }
   }
}

}  // extern "C"
