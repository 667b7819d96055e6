/*
 * Thread identity kept in thread-local storage.  The record is plain data
 * with constant initialisation, so it is usable from signal handlers and from
 * the earliest static constructors.  Names are cut at a UTF-8 character
 * boundary so a log line never carries half a character.
 */
#include "thread/vthreadBase.h"

#include <stdio.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "core/panic.h"

namespace {

struct VThreadBaseRecord {
   uint32_t tid;
   char name[VTHREADBASE_MAX_NAME + 1];
   int32_t signalDepth;
};

thread_local VThreadBaseRecord threadRecord;

/* Copies at most VTHREADBASE_MAX_NAME bytes, not splitting a character. */
void
VThreadBaseStoreName(const char *name)
{
   size_t len = strnlen(name, VTHREADBASE_MAX_NAME + 1);
   if (len > VTHREADBASE_MAX_NAME) {
      len = VTHREADBASE_MAX_NAME;
      while (len > 0 && ((unsigned char)name[len] & 0xC0) == 0x80) {
         len--;
      }
   }
   memcpy(threadRecord.name, name, len);
   threadRecord.name[len] = '\0';
}

/* The forking thread is the child's only one; its id changed with the fork. */
void
VThreadBaseForgetIdInChild(void)
{
   threadRecord.tid = 0;
}

const char *
VThreadBasePanicThreadName(void)
{
   return VThreadBase_CurName();
}

/* The panic names the panicking thread through this hook. */
struct VThreadBaseHookInstaller {
   VThreadBaseHookInstaller()
   {
      pthread_atfork(NULL, NULL, VThreadBaseForgetIdInChild);
      PanicHooks hooks = {};
      hooks.threadName = VThreadBasePanicThreadName;
      Panic_SetHooks(&hooks);
   }
} vthreadBaseHookInstaller;

} // namespace

extern "C" {

pthread_t
VThreadBase_CurPthread(void)
{
   return pthread_self();
}

uint32_t
VThreadBase_CurID(void)
{
   /* No getpid() per call: it is a system call on every lookup. */
   if (threadRecord.tid == 0) {
      threadRecord.tid = (uint32_t)syscall(SYS_gettid);
   }
   return threadRecord.tid;
}

const char *
VThreadBase_CurName(void)
{
   if (threadRecord.name[0] == '\0') {
      char buf[VTHREADBASE_MAX_NAME + 1];
      snprintf(buf, sizeof buf, "host-%lu", (unsigned long)VThreadBase_CurID());
      VThreadBaseStoreName(buf);
   }
   return threadRecord.name;
}

void
VThreadBase_SetName(const char *name)
{
   VERIFY(name != NULL);
   VThreadBaseStoreName(name);
}

void
VThreadBase_SetNamePrefix(const char *prefix)
{
   VERIFY(prefix != NULL);
   std::string name = prefix;
   name += "-" + std::to_string(VThreadBase_CurID());
   VThreadBaseStoreName(name.c_str());
}

void
VThreadBase_ForgetName(void)
{
   threadRecord.name[0] = '\0';
}

bool
VThreadBase_IsInSignal(void)
{
   return threadRecord.signalDepth > 0;
}

void
VThreadBase_SetIsInSignal(bool entering)
{
   threadRecord.signalDepth += entering ? 1 : -1;
   VERIFY(threadRecord.signalDepth >= 0);
}

void
VThreadBase_KeepOffCurrentProcessor(pthread_t thread)
{
   int here = sched_getcpu();
   cpu_set_t allowed;
   if (here < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
       CPU_COUNT(&allowed) < 2 || !CPU_ISSET(here, &allowed)) {
      return;
   }
   CPU_CLR(here, &allowed);
   (void)pthread_setaffinity_np(thread, sizeof allowed, &allowed);
}

} // extern "C"
