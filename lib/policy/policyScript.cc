/*
 * Policy scripts run on the host (PolicyScriptHostRun, policy.h): "/bin/sh
 * -c <command>" in a child process with its standard output and error on
 * pipes, an optional deadline, and the output handed back only when the
 * script exits with status 0.
 *
 * The pipes are drained while the script runs, so a script that writes
 * more than a pipe holds does not stall until its deadline.  Everything
 * the child needs (its environment) is built before the fork: between
 * fork and exec the child calls only async-signal-safe functions, since
 * the parent may have other threads.
 */
#include "policy/policy.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log/log.h"
#include "core/err.h"

extern char **environ;

namespace {

const char kFn[] = "PolicyScriptHostRun";

struct Pipe {
   int fd[2] = {-1, -1};
   ~Pipe()
   {
      for (int f : fd) {
         if (f >= 0) {
            close(f);
         }
      }
   }
   void CloseWrite()
   {
      if (fd[1] >= 0) {
         close(fd[1]);
         fd[1] = -1;
      }
   }
};

/* The child's environment: the process's, with the pairs overriding. */
std::vector<std::string> BuildEnvironment(const char *const *env, size_t pairCount)
{
   std::vector<std::string> out;
   for (char **e = environ; e != nullptr && *e != nullptr; e++) {
      const char *eq = strchr(*e, '=');
      std::string name = eq != nullptr ? std::string(*e, eq - *e) : std::string(*e);
      bool overridden = false;
      for (size_t i = 0; i < pairCount && !overridden; i++) {
         overridden = env[2 * i] != nullptr && name == env[2 * i];
      }
      if (!overridden) {
         out.push_back(*e);
      }
   }
   for (size_t i = 0; i < pairCount; i++) {
      if (env[2 * i] != nullptr && env[2 * i][0] != '\0' && strchr(env[2 * i], '=') == nullptr) {
         out.push_back(std::string(env[2 * i]) + "=" + (env[2 * i + 1] != nullptr ? env[2 * i + 1] : ""));
      }
   }
   return out;
}

[[noreturn]] void RunChild(int outFd, int errFd, const char *workDir, const char *command,
                           char *const *envp)
{
   if (workDir != nullptr && chdir(workDir) != 0) {
      // Nothing that allocates here: the message goes to the script's stderr.
      static const char kMsg[] = "PolicyScriptHostRun: could not change working directory.\n";
      ssize_t ignored = write(errFd, kMsg, sizeof kMsg - 1);
      (void)ignored;
   }
   if (dup2(outFd, STDOUT_FILENO) < 0 || dup2(errFd, STDERR_FILENO) < 0) {
      _exit(1);
   }
   struct rlimit limit;
   int maxFd = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                     limit.rlim_cur < 65536
                  ? (int)limit.rlim_cur
                  : 65536;
   for (int fd = STDERR_FILENO + 1; fd < maxFd; fd++) {
      close(fd);
   }
   const char *argv[] = {"sh", "-c", command, nullptr};
   execve("/bin/sh", const_cast<char *const *>(argv), envp);
   static const char kMsg[] = "PolicyScriptHostRun: unable to execute shell command.\n";
   ssize_t ignored = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
   (void)ignored;
   _exit(127);
}

/* Reads what is there; false at the end of the stream. */
bool Drain(int fd, std::string *into)
{
   char buffer[4095];
   while (true) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
         into->append(buffer, (size_t)n);
         continue;
      }
      if (n < 0 && errno == EINTR) {
         continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
   }
}

int64_t NowMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

extern "C" {

int PolicyScriptHostRun(const char *command, int32_t timeoutMs, const char *const *env,
                        size_t pairCount, const char *workDir, char **output)
{
   if (output != nullptr) {
      *output = nullptr;
   }
   if (command == nullptr || output == nullptr || (env == nullptr && pairCount != 0)) {
      return POLICY_SCRIPT_ERROR;
   }
   if (geteuid() == 0 && getuid() != 0) {
      Warning("%s: scripts can not be run under elevated privileges.\n", kFn);
      return POLICY_SCRIPT_ERROR;
   }
   Pipe out;
   Pipe err;
   if (pipe2(out.fd, O_CLOEXEC) != 0) {
      Log("%s: could not create pipe: %s.\n", kFn, Err_Errno2String(errno));
      return POLICY_SCRIPT_ERROR;
   }
   if (pipe2(err.fd, O_CLOEXEC) != 0) {
      Log("%s: could not create pipe for stderr: %s.\n", kFn, Err_Errno2String(errno));
      return POLICY_SCRIPT_ERROR;
   }
   std::vector<std::string> environment = BuildEnvironment(env, pairCount);
   std::vector<char *> envp;
   for (std::string &e : environment) {
      envp.push_back(&e[0]);
   }
   envp.push_back(nullptr);

   pid_t child = fork();
   if (child < 0) {
      Log("%s: could not create child process: %s.\n", kFn, Err_Errno2String(errno));
      return POLICY_SCRIPT_ERROR;
   }
   if (child == 0) {
      RunChild(out.fd[1], err.fd[1], workDir, command, envp.data());
   }
   out.CloseWrite();
   err.CloseWrite();
   fcntl(out.fd[0], F_SETFL, O_NONBLOCK);
   fcntl(err.fd[0], F_SETFL, O_NONBLOCK);

   int64_t deadline = timeoutMs >= 0 ? NowMs() + timeoutMs : -1;
   std::string stdoutText;
   std::string stderrText;
   bool outOpen = true;
   bool errOpen = true;
   int status = 0;
   int result = POLICY_OK;
   while (true) {
      pid_t done = waitpid(child, &status, WNOHANG);
      if (done == child) {
         break;
      }
      if (done < 0 && errno != EINTR) {
         Log("%s: unable to wait for child process: %s.\n", kFn, Err_Errno2String(errno));
         kill(child, SIGKILL);
         waitpid(child, &status, 0);
         result = POLICY_SCRIPT_ERROR;
         break;
      }
      int64_t now = NowMs();
      if (deadline >= 0 && now >= deadline) {
         kill(child, SIGKILL);
         waitpid(child, &status, 0);
         result = POLICY_TIMEOUT;
         break;
      }
      int wait = deadline >= 0 ? (int)std::min<int64_t>(deadline - now, 1000) : 1000;
      struct pollfd fds[2];
      nfds_t n = 0;
      if (outOpen) {
         fds[n++] = {out.fd[0], POLLIN, 0};
      }
      if (errOpen) {
         fds[n++] = {err.fd[0], POLLIN, 0};
      }
      if (n == 0) {
         // Both streams ended: the script is about to exit.
         wait = std::min(wait, 10);
      }
      poll(n > 0 ? fds : nullptr, n, wait);
      if (outOpen) {
         outOpen = Drain(out.fd[0], &stdoutText);
      }
      if (errOpen) {
         errOpen = Drain(err.fd[0], &stderrText);
      }
   }
   if (result == POLICY_OK) {
      if (outOpen) {
         Drain(out.fd[0], &stdoutText);
      }
      if (errOpen) {
         Drain(err.fd[0], &stderrText);
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
         result = POLICY_SCRIPT_ERROR;
      }
   }
   if (!stderrText.empty()) {
      Log("%s: stderr from script: %s", kFn, stderrText.c_str());
   }
   if (result != POLICY_OK) {
      return result;
   }
   *output = strdup(stdoutText.c_str());
   return *output != nullptr ? POLICY_OK : POLICY_SCRIPT_ERROR;
}

}  // extern "C"
