/*
 * What every lock kind shares: signatures, serial numbers, the process-wide
 * list of locks, default names, the misuse panic, the hooks of a host
 * environment and the in-panic flag.
 *
 * The list of locks is circular and doubly linked through the headers and is
 * changed only under its own mutex.  Serial numbers, the signature stamp and
 * the in-panic flag are atomics; the hooks are written once, before any
 * concurrent use.
 */
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "lock/ulInt.h"
#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "string/str.h"

namespace {

std::atomic<uint32_t> signatureStamp{0};
std::atomic<uint64_t> serialCounter{1};
std::atomic<bool> inPanicFlag{false};
std::atomic<uint32_t> dumpCounter{0};

/* The list of locks and its mutex.  A statically initialised mutex cannot
 * fail, so the list is always kept. */
pthread_mutex_t listMutex = PTHREAD_MUTEX_INITIALIZER;
MXUserHeader *listHead = NULL;

/* Statistics are never enabled in this system. */
const int statsMode = 0;

/* Kept for the host environment; the library itself does not read them. */
void *hookContext;
uintptr_t hookContextValue;

/* Every panic first tells the lock library. */
struct MXUserPanicHookInstaller {
   MXUserPanicHookInstaller()
   {
      PanicHooks hooks = {};
      hooks.lockEnterPanic = MXUser_SetInPanic;
      Panic_SetHooks(&hooks);
   }
} mxUserPanicHookInstaller;

} // namespace

MXUserHooks MXUserHookTable;
__thread pthread_t MXUserCurThread = 0;

uint32_t
MXUserGetSignature(uint32_t type)
{
   uint32_t stamp = signatureStamp.load(std::memory_order_acquire);
   if (stamp == 0) {
      uint32_t now = (uint32_t)time(NULL);
      uint32_t expected = 0;
      stamp = now == 0 ? 1 : now;
      if (!signatureStamp.compare_exchange_strong(expected, stamp)) {
         stamp = expected;
      }
   }
   return (type << 28) | (stamp & 0x0FFFFFFF);
}

uint64_t
MXUserAllocSerialNumber(void)
{
   uint64_t serial = serialCounter.fetch_add(1);
   if (serial == 0) {
      Panic_Fatal("%s: too many locks!\n", "MXUserAllocSerialNumber");
   }
   return serial;
}

void
MXUserAddToList(MXUserHeader *header)
{
   pthread_mutex_lock(&listMutex);
   if (listHead == NULL) {
      header->next = header->prev = header;
      listHead = header;
   } else {
      MXUserHeader *last = listHead->prev;
      header->next = listHead;
      header->prev = last;
      last->next = header;
      listHead->prev = header;
   }
   pthread_mutex_unlock(&listMutex);
}

void
MXUserRemoveFromList(MXUserHeader *header)
{
   pthread_mutex_lock(&listMutex);
   if (header->next != NULL) {
      if (header->next == header) {
         listHead = NULL;
      } else {
         header->prev->next = header->next;
         header->next->prev = header->prev;
         if (listHead == header) {
            listHead = header->next;
         }
      }
      header->next = header->prev = NULL;
   }
   pthread_mutex_unlock(&listMutex);
}

char *
MXUserDefaultName(const char *prefix, const void *address)
{
   return Str_SafeAsprintf(NULL, "%s-%p", prefix, address);
}

/* Statistics mode 0 creates no statistics and leaves statsFunc NULL. */
void
MXUserSetUpStats(MXUserHeader *header)
{
   switch (statsMode) {
   case 0:
      header->statsFunc = NULL;
      return;
   default:
      Panic_Fatal("%s: unknown stats mode: %d!\n", "MXUserSetUpStats", statsMode);
   }
}

void
MXUserInitHeader(MXUserHeader *header, const char *name, const char *prefix,
                 const void *creator, uint32_t type, MXUserLockRank rank,
                 MXUserDumpFunc dumpFunc)
{
   header->name = name != NULL ? Util_SafeStrdup(name)
                               : MXUserDefaultName(prefix, creator);
   header->signature = MXUserGetSignature(type);
   header->rank = rank;
   header->serialNumber = MXUserAllocSerialNumber();
   header->dumpFunc = dumpFunc;
   header->badHeader = false;
   MXUserSetUpStats(header);
   MXUserAddToList(header);
}

void
MXUserDumpHeader(const char *function, const char *kind, MXUserHeader *header)
{
   Warning("%s: %s @ %p\n", function, kind, (void *)header);
   Warning("\tsignature 0x%X\n", header->signature);
   Warning("\tname %s\n", header->name);
   Warning("\trank 0x%X\n", header->rank);
   Warning("\tserial number %lu\n", (unsigned long)header->serialNumber);
}

struct timespec
MXUserDeadline(uint64_t nsec)
{
   struct timeval now;
   struct timespec deadline;
   gettimeofday(&now, NULL);
   uint64_t total = (uint64_t)now.tv_usec * 1000 + nsec;
   deadline.tv_sec = now.tv_sec + (time_t)(total / 1000000000);
   deadline.tv_nsec = (long)(total % 1000000000);
   return deadline;
}

void
MXUserDumpAndPanic(MXUserHeader *header, const char *format, ...)
{
   va_list args;
   char msg[1024];

   if (dumpCounter.fetch_add(1) + 1 > 5) {
      va_start(args, format);
      MXUser_SetInPanic(format, args);
      va_end(args);
   }

   if (header->badHeader) {
      Warning("%s: Corrupt lock @ %p\n", "MXUserDumpAndPanic", (void *)header);
      Warning("\tname %p\n", (void *)header->name);
      Warning("\tsignature 0x%X\n", header->signature);
      Warning("\trank 0x%X\n", header->rank);
      Warning("\tdumpFunc %p\n", (void *)header->dumpFunc);
      Warning("\tstatsFunc %p\n", (void *)header->statsFunc);
      Warning("\titem.next %p\n", (void *)header->next);
      Warning("\titem.prev %p\n", (void *)header->prev);
      Warning("\tserial number %lu\n", (unsigned long)header->serialNumber);
   } else {
      header->dumpFunc(header);
   }

   va_start(args, format);
   Str_Vsnprintf(msg, sizeof msg, format, args);
   va_end(args);
   Panic_Fatal("%s", msg);
}

extern "C" {

void
MXUser_InstallHooks(void *context, uintptr_t contextValue,
                    MXUserAcquireHook acquire, MXUserReleaseHook release,
                    MXUserTryAcquireHook tryAcquire, MXUserIsHeldHook isHeld,
                    MXUserNameHook name, MXUserPanicHook panic,
                    MXUserInPanicHook inPanic)
{
   MXUserHooks *h = &MXUserHookTable;
   pthread_mutex_lock(&listMutex);
   if (h->acquire != NULL || h->release != NULL || h->tryAcquire != NULL ||
       h->isHeld != NULL || h->name != NULL || h->panic != NULL ||
       h->inPanic != NULL) {
      pthread_mutex_unlock(&listMutex);
      return;
   }
   hookContext = context;
   hookContextValue = contextValue;
   MXUserHookTable.acquire = acquire;
   MXUserHookTable.release = release;
   MXUserHookTable.tryAcquire = tryAcquire;
   MXUserHookTable.isHeld = isHeld;
   MXUserHookTable.name = name;
   MXUserHookTable.panic = panic;
   MXUserHookTable.inPanic = inPanic;
   pthread_mutex_unlock(&listMutex);
}

bool
MXUser_InPanic(void)
{
   if (inPanicFlag.load()) {
      return true;
   }
   return MXUserHookTable.inPanic != NULL && MXUserHookTable.inPanic();
}

void
MXUser_SetInPanic(const char *format, va_list args)
{
   inPanicFlag.store(true);
   if (MXUserHookTable.panic != NULL) {
      va_list copy;
      va_copy(copy, args);
      MXUserHookTable.panic(format, copy);
      va_end(copy);
   }
}

} // extern "C"
