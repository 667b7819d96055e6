/*
 * Named API threads, detached launch, command-line splitting, the done event
 * and the configuration lookups (see tarnThreads.h).
 *
 * The launch forks from a process that has poll threads running, so the
 * children may only make async-signal-safe calls: everything they need
 * (argument vector, environment, descriptors) is built before the first
 * fork, and an exec failure travels back through a close-on-exec status pipe.
 */
#include "tarn/handles/tarnThreads.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tarnMsg/tarnShared.h"
#include "log/log.h"
#include "thread/vthreadBase.h"
#include "preferences/preference.h"

extern char **environ;

namespace {

constexpr size_t kThreadStackSize = 0x80000;

void *ThreadBody(void *arg)
{
   CastwellThread *t = static_cast<CastwellThread *>(arg);
   char visible[64];
   snprintf(visible, sizeof visible, "%starn-%s", "", t->name);
   VThreadBase_SetName(visible);
   char saved[17] = {0};
   bool changed = false;
   if (prctl(PR_GET_NAME, saved, 0, 0, 0) != 0) {
      Log("%s prctl(PR_GET_NAME) failed = %s\n", "ProcNameChangeSet", strerror(errno));
   } else if (prctl(PR_SET_NAME, visible, 0, 0, 0) != 0) {
      Log("%s prctl(PR_SET_NAME, %s) failed = %s\n", "ProcNameChangeSet", visible,
          strerror(errno));
   } else {
      changed = true;
   }
   t->mainProc(t);
   /* The record may be gone now (a thread may free its own). */
   if (changed && prctl(PR_SET_NAME, saved, 0, 0, 0) != 0) {
      Log("%s prctl(PR_SET_NAME, %s) failed = %s\n", "ProcNameChangeRestore", saved,
          strerror(errno));
   }
   return nullptr;
}

}  // namespace

extern "C" {

CastwellThread *CastwellThreadsStartThreadInternal(CastwellThreadMainFn mainProc, void *data,
                                                   const char *name)
{
   CastwellThread *t = new CastwellThread();
   t->mainProc = mainProc;
   t->data = data;
   t->stopRequested.store(false);
   snprintf(t->name, sizeof t->name, "%s", name != nullptr ? name : "");
   pthread_attr_t attr;
   pthread_attr_init(&attr);
   pthread_attr_setstacksize(&attr, kThreadStackSize);
   /* pthread_create stores the id before the thread runs, so the record
    * holds it for the thread itself and for every reader. */
   t->joinable = true;
   int err = pthread_create(&t->threadId, &attr, ThreadBody, t);
   pthread_attr_destroy(&attr);
   if (err != 0) {
      Log("%s: thread creation failed with error %d.\n", "CastwellThreadsStartThreadInternal",
          err);
      delete t;
      return nullptr;
   }
   return t;
}

void CastwellThreadsStopThread(CastwellThread *thread)
{
   if (thread == nullptr) {
      return;
   }
   thread->stopRequested.store(true);
   if (thread->joinable) {
      pthread_join(thread->threadId, nullptr);
   }
   delete thread;
}

void CastwellThreadsFreeThread(CastwellThread *thread)
{
   if (thread == nullptr) {
      return;
   }
   if (thread->joinable && !pthread_equal(thread->threadId, pthread_self())) {
      pthread_join(thread->threadId, nullptr);
   } else if (thread->joinable) {
      pthread_detach(thread->threadId);
   }
   delete thread;
}

bool CastwellThreadsIsCurrentThread(pthread_t threadId)
{
   return pthread_equal(threadId, pthread_self()) != 0;
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Detached launch                                                     */

namespace {

void WriteAll(int fd, const char *bytes, size_t length)
{
   while (length > 0) {
      ssize_t n = write(fd, bytes, length);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return;
      }
      bytes += n;
      length -= (size_t)n;
   }
}

void ReportAndExit(int statusFd, int code)
{
   int e = errno;
   WriteAll(statusFd, reinterpret_cast<const char *>(&e), sizeof e);
   _exit(code);
}

bool Launch(const char *path, const std::vector<std::string> &args, bool quiet, int readFd,
            int writeFd, const char *text)
{
   if (path == nullptr) {
      return false;
   }
   std::vector<char *> argv;
   for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
   }
   argv.push_back(nullptr);
   std::vector<std::string> envCopy;
   for (char **e = environ; e != nullptr && *e != nullptr; e++) {
      if (strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) {
         envCopy.emplace_back(*e);
      }
   }
   std::vector<char *> envp;
   for (std::string &e : envCopy) {
      envp.push_back(e.data());
   }
   envp.push_back(nullptr);
   size_t textLength = text != nullptr ? strlen(text) : 0;

   int status[2];
   if (pipe2(status, O_CLOEXEC) != 0) {
      return false;
   }
   pid_t child = fork();
   if (child < 0) {
      close(status[0]);
      close(status[1]);
      return false;
   }
   if (child == 0) {
      close(status[0]);
      if (quiet) {
         int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
         if (devNull >= 0) {
            dup2(devNull, 1);
            dup2(devNull, 2);
         }
      }
      pid_t grandchild = fork();
      if (grandchild < 0) {
         ReportAndExit(status[1], 1);
      }
      if (grandchild == 0) {
         if (readFd >= 0) {
            close(writeFd);
            if (fcntl(readFd, F_SETFD, 0) != 0) {
               ReportAndExit(status[1], 127);
            }
         }
         execve(path, argv.data(), envp.data());
         ReportAndExit(status[1], 127);
      }
      if (writeFd >= 0) {
         /* The writer is a child of its own, so that a program slow to read
          * keeps nobody waiting. */
         close(readFd);
         pid_t writer = fork();
         if (writer == 0) {
            close(status[1]);
            WriteAll(writeFd, text, textLength);
            _exit(0);
         }
         close(writeFd);
         if (writer < 0) {
            ReportAndExit(status[1], 1);
         }
      }
      _exit(0);
   }
   close(status[1]);
   if (readFd >= 0) {
      close(readFd);
      close(writeFd);
   }
   bool ok = true;
   int wstatus = 0;
   pid_t r;
   do {
      r = waitpid(child, &wstatus, 0);
   } while (r < 0 && errno == EINTR);
   if (r == child) {
      ok = WIFSIGNALED(wstatus) || (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
   }
   /* EOF once the program has been executed (close-on-exec) or has failed. */
   int childErrno;
   ssize_t n;
   do {
      n = read(status[0], &childErrno, sizeof childErrno);
   } while (n < 0 && errno == EINTR);
   close(status[0]);
   if (n > 0) {
      ok = false;
   }
   return ok;
}

std::vector<std::string> Args(char *const argv[])
{
   std::vector<std::string> args;
   for (size_t i = 0; argv != nullptr && argv[i] != nullptr; i++) {
      args.emplace_back(argv[i]);
   }
   return args;
}

}  // namespace

extern "C" {

bool CastwellLaunchDetached(const char *path, char *const argv[], bool quiet)
{
   return Launch(path, Args(argv), quiet, -1, -1, nullptr);
}

bool CastwellLaunchDetachedWithFdPipe(const char *path, int argIndex, char *const argv[],
                                      const char *text, bool quiet)
{
   std::vector<std::string> args = Args(argv);
   if (argIndex < 1 || (size_t)argIndex > args.size()) {
      return false;
   }
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      Log("Unable to create pipe\n");
      return false;
   }
   /* A new vector: "--fd" N before the argument at argIndex - 1. */
   std::vector<std::string> withFd(args.begin(), args.begin() + (argIndex - 1));
   withFd.emplace_back("--fd");
   withFd.emplace_back(std::to_string(fds[0]));
   withFd.insert(withFd.end(), args.begin() + (argIndex - 1), args.end());
   return Launch(path, withFd, quiet, fds[0], fds[1], text != nullptr ? text : "");
}

int CastwellSplitCommandLine(char *line, int *count, char ***argv)
{
   if (count != nullptr) {
      *count = 0;
   }
   if (argv != nullptr) {
      *argv = nullptr;
   }
   if (line == nullptr || *line == '\0') {
      return 0;
   }
   auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                                      c == '\f' || c == '\v'; };
   char *p = line;
   while (isSpace(*p)) {
      p++;
   }
   size_t len = strlen(p);
   while (len > 0 && isSpace(p[len - 1])) {
      p[--len] = '\0';
   }
   if (*p == '\0') {
      return 0;
   }
   std::vector<char *> args;
   if (*p != '"') {
      args.push_back(p);
   }
   while (*p != '\0') {
      if (*p == '"') {
         char *start = p + 1;
         char *close = strchr(start, '"');
         if (close == nullptr) {
            return 0;
         }
         args.push_back(start);
         *close = '\0';
         p = close + 1;
      } else if (*p == ' ') {
         while (isSpace(*p)) {
            *p++ = '\0';
         }
         if (*p != '\0' && *p != '"') {
            args.push_back(p);
         }
      } else {
         p++;
      }
   }
   char **out = static_cast<char **>(malloc((args.size() + 1) * sizeof(char *)));
   if (out == nullptr) {
      return 0;
   }
   for (size_t i = 0; i < args.size(); i++) {
      out[i] = args[i];
   }
   out[args.size()] = nullptr;
   if (argv != nullptr) {
      *argv = out;
   } else {
      free(out);
   }
   if (count != nullptr) {
      *count = (int)args.size();
   }
   return (int)args.size();
}

/* ------------------------------------------------------------------ */
/* The done event                                                      */

bool TarnSyncEvent_Init(TarnSyncEvent *event)
{
   event->initialized = false;
   /* Every job's wait makes one: the setting is looked up again only
    * after a change. */
   static thread_local CastwellConfigKept usePthread = {};
   event->usePipe = !CastwellConfigGetBoolKept(&usePthread, true, "tarn.syncEvent.usePthread");
   if (event->usePipe) {
      if (!SyncEvent_Init(&event->pipeEvent)) {
         return false;
      }
   } else {
      int err = pthread_cond_init(&event->cond, nullptr);
      if (err != 0) {
         Log("%s: Error- could not initialize condition variable (%d).\n", "TarnSyncEvent_Init",
             err);
         return false;
      }
      err = pthread_mutex_init(&event->mutex, nullptr);
      if (err != 0) {
         Log("%s: Error- could not initialize mutex (%d).\n", "TarnSyncEvent_Init", err);
         pthread_cond_destroy(&event->cond);
         return false;
      }
      event->signalled = false;
   }
   event->initialized = true;
   return true;
}

void TarnSyncEvent_Destroy(TarnSyncEvent *event)
{
   if (!event->initialized) {
      return;
   }
   if (event->usePipe) {
      SyncEvent_Destroy(&event->pipeEvent);
   } else {
      pthread_cond_destroy(&event->cond);
      pthread_mutex_destroy(&event->mutex);
   }
   event->initialized = false;
}

void TarnSyncEvent_Signal(TarnSyncEvent *event)
{
   if (event->usePipe) {
      SyncEvent_Signal(&event->pipeEvent);
      return;
   }
   pthread_mutex_lock(&event->mutex);
   bool wake = !event->signalled;
   event->signalled = true;
   pthread_mutex_unlock(&event->mutex);
   /* Outside the mutex, so the woken waiter does not block on it at once;
    * the flag was set under it, so no wake-up is lost. */
   if (wake) {
      pthread_cond_signal(&event->cond);
   }
}

bool TarnSyncEvent_TryWait(TarnSyncEvent *event)
{
   if (event->usePipe) {
      return SyncEvent_TryWait(&event->pipeEvent);
   }
   pthread_mutex_lock(&event->mutex);
   bool was = event->signalled;
   event->signalled = false;
   pthread_mutex_unlock(&event->mutex);
   return was;
}

void TarnSyncEvent_Wait(TarnSyncEvent *event)
{
   if (event->usePipe) {
      SyncEvent_Wait(&event->pipeEvent);
      return;
   }
   pthread_mutex_lock(&event->mutex);
   while (!event->signalled) {
      pthread_cond_wait(&event->cond, &event->mutex);
   }
   event->signalled = false;
   pthread_mutex_unlock(&event->mutex);
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Configuration                                                       */

namespace {

std::mutex configMutex;
std::map<std::string, std::string> configOverrides;
/* Moves on after every change of the overrides. */
std::atomic<uint64_t> overrideChanges{0};

bool Override(const char *key, std::string *value)
{
   if (key == nullptr) {
      return false;
   }
   std::lock_guard<std::mutex> g(configMutex);
   auto it = configOverrides.find(key);
   if (it == configOverrides.end()) {
      return false;
   }
   *value = it->second;
   return true;
}

void SetOverride(const char *key, std::string value)
{
   if (key == nullptr) {
      return;
   }
   std::lock_guard<std::mutex> g(configMutex);
   configOverrides[key] = std::move(value);
   overrideChanges.fetch_add(1, std::memory_order_release);
}

/* The kept answer, or false when it must be read again; *stamps are then
 * the counts to keep it under, taken before the read. */
bool KeptStill(const CastwellConfigKept *kept, int32_t defaultValue, uint64_t stamps[2])
{
   stamps[0] = Preference_ChangeCount();
   stamps[1] = overrideChanges.load(std::memory_order_acquire);
   return stamps[0] != 0 && kept->preferences == stamps[0] && kept->overrides == stamps[1] &&
          kept->defaultValue == defaultValue;
}

int32_t Keep(CastwellConfigKept *kept, int32_t defaultValue, const uint64_t stamps[2],
             int32_t value)
{
   kept->preferences = stamps[0];
   kept->overrides = stamps[1];
   kept->defaultValue = defaultValue;
   kept->value = value;
   return value;
}

}  // namespace

extern "C" {

int32_t CastwellConfigGetInt(int32_t defaultValue, const char *key)
{
   std::string v;
   if (Override(key, &v)) {
      return (int32_t)strtol(v.c_str(), nullptr, 10);
   }
   return Preference_GetLong(defaultValue, key);
}

bool CastwellConfigGetBool(bool defaultValue, const char *key)
{
   std::string v;
   if (Override(key, &v)) {
      return v == "TRUE";
   }
   return Preference_GetBool(defaultValue, key);
}

int32_t CastwellConfigGetIntKept(CastwellConfigKept *kept, int32_t defaultValue,
                                 const char *key)
{
   uint64_t stamps[2];
   if (KeptStill(kept, defaultValue, stamps)) {
      return kept->value;
   }
   return Keep(kept, defaultValue, stamps, CastwellConfigGetInt(defaultValue, key));
}

bool CastwellConfigGetBoolKept(CastwellConfigKept *kept, bool defaultValue, const char *key)
{
   uint64_t stamps[2];
   if (KeptStill(kept, defaultValue, stamps)) {
      return kept->value != 0;
   }
   return Keep(kept, defaultValue, stamps, CastwellConfigGetBool(defaultValue, key)) != 0;
}

char *CastwellConfigGetString(const char *defaultValue, const char *key)
{
   std::string v;
   if (Override(key, &v)) {
      return strdup(v.c_str());
   }
   return Preference_GetString(defaultValue, key);
}

void Tarn_SetConfigInt(const char *key, int32_t value)
{
   SetOverride(key, std::to_string(value));
}

void Tarn_SetConfigBool(const char *key, bool value)
{
   SetOverride(key, value ? "TRUE" : "FALSE");
}

void Tarn_SetConfigString(const char *key, const char *value)
{
   SetOverride(key, value != nullptr ? value : "");
}

void CastwellConfigClearOverrides(void)
{
   std::lock_guard<std::mutex> g(configMutex);
   configOverrides.clear();
   overrideChanges.fetch_add(1, std::memory_order_release);
}

}  // extern "C"
