/*
 * The default poll engine, over poll(2).
 *
 * One process-wide state holds three queues (timers sorted by deadline,
 * descriptors newest first, main-loop callbacks sorted by order key), a free
 * list of recycled entries, a descriptor table per class from which the
 * poll(2) array is built without allocation, and one wake-up pipe for
 * classes 0-4 and one for class 5.  Everything is guarded by one lock, which
 * is released while a thread sits in poll(2) and while a callback runs, so
 * callbacks may register and remove callbacks and several threads may run
 * loops at once.
 *
 * Invariants (under the lock):
 *  - an entry is on at most one queue; the queue holds one reference and each
 *    firing in progress or collected batch one more; an entry whose count
 *    drops to 0 goes to the free list and is reused only then;
 *  - a removed entry never fires again;
 *  - every change of a class's descriptor table advances its pipe family's
 *    change generation, and a thread that polled with a table of an older
 *    generation does not dispatch from it (slot indices may have moved);
 *  - a pipe holds at most one unread byte (the notified flag);
 *  - a timer fires at most once per walk of the timer queue, so a periodic
 *    timer whose period is shorter than the early-firing window cannot keep a
 *    walk going for ever.
 */
#include <alloca.h>
#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <exception>

#include "log/log.h"
#include "system/hostinfo.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "pollDefault/poll.h"
#include "pollDefault/pollDefaultInt.h"

namespace {

constexpr PollClassSet VALID_CLASSES = POLL_CLASS_SET(POLL_NUM_CLASSES) - 1;
/* Classes 0-4 share the first pipe family; class 5 has its own. */
constexpr PollClassSet FAMILY_CLASSES[2] = {0x1F, 0x20};
constexpr MXUserLockRank POLL_LOCK_RANK = 0xf0007050;
/* A periodic timer may fire this much early. */
constexpr int64_t EARLY_FIRE_US = 2000;
/* The check that poll(2) found no bad descriptor. */
constexpr int POLL_BAD_FD_BUG = 5;

struct PollEntry {
   PollEntry *next;
   uint32_t refCount;
   PollClassSet classSet;
   uint32_t flags;
   bool onQueue;
   PollerFunction f;
   void *clientData;
   int64_t deadline;        // timer: monotonic deadline (us); main loop: order key
   MXUserRecLock *lock;
   bool removed;
   uint32_t skipCount;
   intptr_t info;           // timer: period (0 one-shot); device: fd; main loop: -1
   int64_t backoffTime;
   PollEventType type;
   uint64_t armedWalk;      // timer walk during which it was (re-)armed
};

struct PollFamily {
   uint64_t changeGen;
   uint32_t waiting;        // threads inside poll(2) for the family
   bool notified;           // a byte is in the pipe
   int readFd;
   int writeFd;
};

struct PollSlot {
   PollEntry *reader;
   PollEntry *writer;
   int fd;
   short events;
};

struct PollTable {
   uint32_t count;
   PollSlot slots[POLL_MAX_ENTRIES];
};

struct PollDefaultState {
   PollEntry *timerQueue;
   PollEntry *deviceQueue;
   PollEntry *mainQueue;
   PollEntry *freeEntries;
   PollFamily families[2];
   MXUserExclLock *lock;
   PollCallbackInvoker invoker;
   void *invokerData;
   int64_t orderTotal;
   uint32_t mainCount;
   uint64_t mainRegistrations;   // main-loop registrations so far
   uint64_t timerWalk;
   PollTable *tables;   // POLL_NUM_CLASSES of them
};

PollDefaultState *pollState;
PollOptions pollOptions;

PollDefaultState *
State(void)
{
   PollDefaultState *s = __atomic_load_n(&pollState, __ATOMIC_ACQUIRE);
   VERIFY(s != NULL);
   return s;
}

int64_t
NowUS(void)
{
   return (int64_t)(Hostinfo_SystemTimerNS() / 1000);
}

bool
ExitRequested(const bool *exitFlag)
{
   return exitFlag != NULL && __atomic_load_n(exitFlag, __ATOMIC_ACQUIRE);
}

int
FamilyIndex(PollClass cls)
{
   return cls == 5 ? 1 : 0;
}

int
LowestClass(PollClassSet classSet)
{
   return __builtin_ctzll(classSet);
}

void
WriteWakeByte(int fd)
{
   ssize_t n = write(fd, "X", 1);
   (void)n;   // a full pipe already wakes its readers
}

/* Holds the poll lock for a scope; Unlock/Lock hand it out and back. */
class PollLock {
public:
   explicit PollLock(PollDefaultState *s) : s_(s) { Lock(); }
   ~PollLock()
   {
      if (held_) {
         Unlock();
      }
   }
   PollLock(const PollLock &) = delete;
   PollLock &operator=(const PollLock &) = delete;

   void Lock()
   {
      MXUser_AcquireExclLock(s_->lock);
      held_ = true;
   }
   void Unlock()
   {
      held_ = false;
      MXUser_ReleaseExclLock(s_->lock);
   }

private:
   PollDefaultState *s_;
   bool held_ = false;
};

/* Releases the poll lock for a scope and takes it back, also on unwinding. */
class PollUnlocked {
public:
   explicit PollUnlocked(PollDefaultState *s) : s_(s) { MXUser_ReleaseExclLock(s_->lock); }
   ~PollUnlocked() { MXUser_AcquireExclLock(s_->lock); }
   PollUnlocked(const PollUnlocked &) = delete;
   PollUnlocked &operator=(const PollUnlocked &) = delete;

private:
   PollDefaultState *s_;
};

/* ---- entries and queues ---- */

PollEntry *
EntryGet(PollDefaultState *s)
{
   PollEntry *e = s->freeEntries;
   if (e != NULL) {
      s->freeEntries = e->next;
   } else {
      e = (PollEntry *)Util_SafeMalloc(sizeof *e);
   }
   *e = PollEntry{};
   return e;
}

void
EntryRelease(PollDefaultState *s, PollEntry *e)
{
   VERIFY(e->refCount > 0);
   if (--e->refCount == 0) {
      e->next = s->freeEntries;
      s->freeEntries = e;
   }
}

PollEntry **
QueueOf(PollDefaultState *s, PollEventType type)
{
   switch (type) {
   case POLL_REALTIME:
      return &s->timerQueue;
   case POLL_DEVICE:
      return &s->deviceQueue;
   case POLL_MAIN_LOOP:
      return &s->mainQueue;
   }
   NOT_REACHED();
}

/* Before the first entry whose key is equal or greater. */
void
InsertSorted(PollEntry **head, PollEntry *e)
{
   PollEntry **link = head;
   while (*link != NULL && (*link)->deadline < e->deadline) {
      link = &(*link)->next;
   }
   e->next = *link;
   *link = e;
}

void
ListRemove(PollEntry **head, PollEntry *e)
{
   for (PollEntry **link = head; *link != NULL; link = &(*link)->next) {
      if (*link == e) {
         *link = e->next;
         e->next = NULL;
         return;
      }
   }
   NOT_REACHED();
}

/* ---- descriptor tables ---- */

int
FindSlot(const PollTable *t, int fd)
{
   for (uint32_t i = 0; i < t->count; i++) {
      if (t->slots[i].fd == fd) {
         return (int)i;
      }
   }
   return -1;
}

void
MarkChanged(PollDefaultState *s, PollClassSet classSet)
{
   for (int i = 0; i < 2; i++) {
      if (classSet & FAMILY_CLASSES[i]) {
         s->families[i].changeGen++;
      }
   }
}

/* Calls fn(class, table) for every class of the set. */
template <typename Fn>
void
ForEachTable(PollDefaultState *s, PollClassSet classSet, Fn fn)
{
   for (int c = 0; c < POLL_NUM_CLASSES; c++) {
      if (classSet & POLL_CLASS_SET(c)) {
         fn(c, &s->tables[c]);
      }
   }
}

/* Room for the descriptor in every class of the set; checked before any
 * table changes, so a refused registration leaves no trace. */
bool
TablesHaveRoom(PollDefaultState *s, PollClassSet classSet, int fd)
{
   bool room = true;
   ForEachTable(s, classSet, [&](int c, const PollTable *t) {
      if (room && t->count >= POLL_MAX_ENTRIES && FindSlot(t, fd) < 0) {
         Warning("POLL: reached limit of %d events in class %d\n", POLL_MAX_ENTRIES, c);
         room = false;
      }
   });
   return room;
}

void
TablesAdd(PollDefaultState *s, PollEntry *e)
{
   if ((e->flags & (POLL_FLAG_READ | POLL_FLAG_WRITE)) == 0) {
      return;
   }
   int fd = (int)e->info;
   ForEachTable(s, e->classSet, [&](int, PollTable *t) {
      int i = FindSlot(t, fd);
      if (i < 0) {
         i = (int)t->count++;
         t->slots[i] = PollSlot{NULL, NULL, fd, 0};
      }
      PollSlot *slot = &t->slots[i];
      if (e->flags & POLL_FLAG_WRITE) {
         slot->writer = e;
         slot->events |= POLLOUT;
      }
      if (e->flags & POLL_FLAG_READ) {
         slot->reader = e;
         slot->events |= POLLIN;
      }
   });
   MarkChanged(s, e->classSet);
}

void
TablesRemove(PollDefaultState *s, PollEntry *e)
{
   int fd = (int)e->info;
   ForEachTable(s, e->classSet, [&](int c, PollTable *t) {
      int i = FindSlot(t, fd);
      if (i < 0) {
         return;
      }
      PollSlot *slot = &t->slots[i];
      if (slot->reader == e) {
         slot->reader = NULL;
         slot->events &= ~POLLIN;
      }
      if (slot->writer == e) {
         slot->writer = NULL;
         slot->events &= ~POLLOUT;
      }
      if (slot->reader == NULL && slot->writer == NULL) {
         *slot = t->slots[--t->count];
      }
      MarkChanged(s, POLL_CLASS_SET(c));
   });
}

/* ---- linking ---- */

void
Link(PollDefaultState *s, PollEntry *e)
{
   e->refCount++;
   e->onQueue = true;
   switch (e->type) {
   case POLL_REALTIME:
      InsertSorted(&s->timerQueue, e);
      break;
   case POLL_DEVICE:
      TablesAdd(s, e);
      e->next = s->deviceQueue;
      s->deviceQueue = e;
      break;
   case POLL_MAIN_LOOP:
      InsertSorted(&s->mainQueue, e);
      s->mainCount++;
      break;
   }
}

/* Takes the entry off its queue and drops the queue's reference. */
void
Unlink(PollDefaultState *s, PollEntry *e)
{
   ListRemove(QueueOf(s, e->type), e);
   e->onQueue = false;
   if (e->type == POLL_DEVICE) {
      TablesRemove(s, e);
   } else if (e->type == POLL_MAIN_LOOP) {
      s->mainCount--;
   }
   EntryRelease(s, e);
}

/* ---- waking ---- */

void
Notify(PollFamily *fam)
{
   if (!fam->notified) {
      WriteWakeByte(fam->writeFd);
      fam->notified = true;
   }
}

/* Wakes the threads inside poll(2) for any class of the set. */
void
WakeWaiters(PollDefaultState *s, PollClassSet classSet)
{
   for (int i = 0; i < 2; i++) {
      if ((classSet & FAMILY_CLASSES[i]) && s->families[i].waiting > 0) {
         Notify(&s->families[i]);
      }
   }
}

bool
IsEarliestTimer(PollDefaultState *s, PollEntry *e)
{
   PollClassSet lowest = POLL_CLASS_SET(LowestClass(e->classSet));
   for (PollEntry *t = s->timerQueue; t != NULL; t = t->next) {
      if (t->classSet & lowest) {
         return t == e;
      }
   }
   return false;
}

PollStatus
Register(PollDefaultState *s, PollClassSet classSet, uint32_t flags, PollerFunction f,
         void *clientData, PollEventType type, intptr_t info, MXUserRecLock *lock,
         uint32_t skipCount)
{
   if (type == POLL_DEVICE && !TablesHaveRoom(s, classSet, (int)info)) {
      return POLL_LIMIT;
   }
   if (type == POLL_MAIN_LOOP && s->mainCount >= POLL_MAX_ENTRIES) {
      return POLL_LIMIT;
   }

   PollEntry *e = EntryGet(s);
   e->classSet = classSet;
   e->flags = flags;
   e->f = f;
   e->clientData = clientData;
   e->lock = lock;
   e->type = type;
   e->skipCount = skipCount;
   e->armedWalk = s->timerWalk;

   switch (type) {
   case POLL_REALTIME:
      e->info = (flags & POLL_FLAG_PERIODIC) ? info : 0;
      e->deadline = NowUS() + info;
      e->backoffTime = 0;
      Link(s, e);
      if (IsEarliestTimer(s, e)) {
         WakeWaiters(s, classSet);
      }
      break;
   case POLL_DEVICE:
      e->info = info;
      Link(s, e);
      WakeWaiters(s, classSet);
      break;
   case POLL_MAIN_LOOP:
      s->mainRegistrations++;
      e->info = -1;
      if (info == 0) {
         e->deadline = 0;
      } else {
         s->orderTotal += info;
         e->deadline = s->orderTotal;
      }
      Link(s, e);
      /* A thread asleep in poll(2) would otherwise run it only after its
       * time-out. */
      WakeWaiters(s, classSet);
      break;
   }
   return POLL_SUCCESS;
}

/* ---- firing ---- */

void
Invoke(PollCallbackInvoker invoker, void *invokerData, PollerFunction f, void *clientData)
{
   try {
      if (invoker != NULL) {
         invoker(f, clientData, invokerData);
      } else {
         f(clientData);
      }
   } catch (abi::__forced_unwind &) {
      throw;   // thread cancellation must unwind
   } catch (const std::exception &ex) {
      Warning("POLL: callback %p(%p) threw an exception: %s\n", (void *)f, clientData,
              ex.what());
   } catch (...) {
      Warning("POLL: callback %p(%p) threw an exception\n", (void *)f, clientData);
   }
}

/* Releases an entry's own lock at the end of a firing, also on unwinding. */
struct EntryLockRelease {
   MXUserRecLock *lock;
   ~EntryLockRelease()
   {
      if (lock != NULL) {
         MXUser_ReleaseRecLock(lock);
      }
   }
};

/* TRUE when the callback ran; FALSE when the entry is removed or its lock is
 * busy (then the poll lock was held throughout). */
bool
Fire(PollDefaultState *s, PollEntry *e)
{
   if (e->removed) {
      return false;
   }
   if (e->lock != NULL && !MXUser_TryAcquireRecLock(e->lock)) {
      e->skipCount++;
      return false;
   }
   PollCallbackInvoker invoker = s->invoker;
   void *invokerData = s->invokerData;
   PollerFunction f = e->f;
   void *clientData = e->clientData;
   {
      PollUnlocked unlocked(s);
      EntryLockRelease entryLock{e->lock};
      Invoke(invoker, invokerData, f, clientData);
   }
   e->skipCount = 0;
   return true;
}

/* A device or main-loop entry, from the loop; TRUE when a one-shot entry
 * ran. */
bool
FireFromLoop(PollDefaultState *s, PollEntry *e)
{
   bool periodic = (e->flags & POLL_FLAG_PERIODIC) != 0;

   e->refCount++;
   if (!periodic) {
      Unlink(s, e);
   }
   bool fired = Fire(s, e);
   if (!periodic) {
      if (fired) {
         e->removed = true;
      } else if (!e->removed) {
         if (e->type == POLL_MAIN_LOOP) {
            Link(s, e);
         } else {
            PollStatus st = Register(s, e->classSet, e->flags, e->f, e->clientData,
                                     POLL_DEVICE, e->info, e->lock, e->skipCount);
            VERIFY(st == POLL_SUCCESS);
            e->removed = true;
         }
      }
   }
   EntryRelease(s, e);
   return fired && !periodic;
}

/* TRUE when a one-shot callback ran. */
__attribute__((noinline)) bool
RunMainLoop(PollDefaultState *s, PollClass cls)
{
   if (s->mainQueue == NULL) {
      return false;
   }
   uint32_t max = s->mainCount;
   PollEntry **batch = (PollEntry **)alloca(max * sizeof *batch);
   uint32_t n = 0;
   PollClassSet bit = POLL_CLASS_SET(cls);

   for (PollEntry *e = s->mainQueue; e != NULL; e = e->next) {
      if (e->classSet & bit) {
         VERIFY(n < max);
         e->refCount++;
         batch[n++] = e;
      }
   }
   bool fired = false;
   for (uint32_t i = 0; i < n; i++) {
      if (batch[i]->onQueue) {
         fired = FireFromLoop(s, batch[i]) || fired;
      }
      EntryRelease(s, batch[i]);
   }
   return fired;
}

/* TRUE when a one-shot timer fired. */
bool
FireTimers(PollDefaultState *s, PollClass cls)
{
   if (s->timerQueue == NULL) {
      return false;   /* no clock read for a loop without timers */
   }
   bool fired = false;
   PollClassSet bit = POLL_CLASS_SET(cls);
   int64_t now = NowUS();
   uint64_t walk = ++s->timerWalk;

restart:
   PollEntry **link = &s->timerQueue;
   while (*link != NULL) {
      PollEntry *e = *link;
      if (e->deadline > now + EARLY_FIRE_US) {
         break;
      }
      bool periodic = (e->flags & POLL_FLAG_PERIODIC) != 0;
      if (!(e->classSet & bit) || e->armedWalk == walk ||
          (!periodic && now < e->deadline)) {
         link = &e->next;
         continue;
      }

      e->refCount++;
      int64_t oldDeadline = e->deadline;
      uint64_t oldWalk = e->armedWalk;
      *link = e->next;
      e->next = NULL;
      if (periodic) {
         e->deadline = now + e->info;
         e->armedWalk = walk;
         InsertSorted(&s->timerQueue, e);
      } else {
         e->onQueue = false;   // the queue's reference is dropped once it fired
      }

      if (Fire(s, e)) {
         fired = fired || !periodic;
         if (!periodic) {
            e->removed = true;
            EntryRelease(s, e);
         }
         EntryRelease(s, e);
         goto restart;
      }

      /* Its lock was busy; the poll lock was held throughout, so the queue
       * is as it was: put the entry back where it stood. */
      if (periodic) {
         ListRemove(&s->timerQueue, e);
         e->deadline = oldDeadline;
         e->armedWalk = oldWalk;
      } else {
         e->onQueue = true;
      }
      e->next = *link;
      *link = e;
      EntryRelease(s, e);
      if (now - e->deadline > 1000000 && e->skipCount > 10) {
         link = &e->next;
         continue;
      }
      break;
   }
   return fired;
}

/* Microseconds to wait in poll(2); negative: no limit. */
int64_t
ComputeWait(PollDefaultState *s, PollClass cls, int timeoutUs)
{
   if (timeoutUs == 0) {
      return 0;
   }
   PollEntry *e = s->timerQueue;
   while (e != NULL && !(e->classSet & POLL_CLASS_SET(cls))) {
      e = e->next;
   }
   if (e == NULL) {
      return timeoutUs;
   }

   int64_t now = NowUS();
   int64_t wait = e->deadline > now ? e->deadline - now : 0;
   if (now - e->deadline > 1000 && e->skipCount > 100) {
      /* A chronically skipped, late timer: pace the retries. */
      if (e->skipCount % 10 == 0 && now >= e->backoffTime + 300) {
         e->backoffTime = now + 1000;
         wait = 1000;
      } else if (e->backoffTime > now + 299) {
         VERIFY(e->backoffTime - now <= 1000);
         wait = e->backoffTime - now;
      } else {
         wait = 0;
      }
   }
   if (timeoutUs > 0 && wait > timeoutUs) {
      wait = timeoutUs;
   }
   return wait;
}

void
DumpBadDescriptors(PollDefaultState *s, PollClass cls, const struct pollfd *pfds,
                   uint32_t n)
{
   for (uint32_t i = 0; i < n; i++) {
      Log("POLL fds %d: %c%c\n", pfds[i].fd, (pfds[i].events & POLLIN) ? 'r' : '-',
          (pfds[i].events & POLLOUT) ? 'w' : '-');
   }
   Log("POLL class %d\n", (int)cls);
   for (PollEntry *e = s->deviceQueue; e != NULL; e = e->next) {
      bool good = fcntl((int)e->info, F_GETFD) >= 0;
      Log("POLL func %p(%p) flags %#x count %d onQueue %d handle %ld %s\n", (void *)e->f,
          e->clientData, e->flags, (int)e->refCount, (int)e->onQueue, (long)e->info,
          good ? "good" : "bad");
   }
   VERIFY_BUG(POLL_BAD_FD_BUG, false);
}

/*
 * Fires what poll(2) found ready, in slot order, reader before writer.
 * Everything is collected (with a reference) before anything fires or is
 * deleted, because both change the table the results are indexed by.
 * Ready entries fill the batch from the front, entries of invalid
 * descriptors from the back; a slot adds at most two entries.  Arrays live on
 * the stack, sized to the table, so a callback that itself steps the loop
 * does not pile up large frames.
 */
__attribute__((noinline)) void
Dispatch(PollDefaultState *s, PollTable *t, const struct pollfd *pfds, uint32_t n)
{
   const uint32_t max = 2 * n;
   PollEntry **batch = (PollEntry **)alloca(max * sizeof *batch);
   uint32_t nReady = 0;
   uint32_t dead = max;
   auto take = [&](PollEntry *e, bool ready) {
      VERIFY_BUG(POLL_BAD_FD_BUG, nReady < dead);
      e->refCount++;
      if (ready) {
         batch[nReady++] = e;
      } else {
         batch[--dead] = e;
      }
   };

   for (uint32_t i = 0; i < n; i++) {
      short rev = pfds[i].revents;
      if (rev == 0) {
         continue;
      }
      PollSlot *slot = &t->slots[i];
      if (rev & POLLNVAL) {
         PollEntry *first = slot->reader != NULL ? slot->reader : slot->writer;
         if (first == NULL || !(first->flags & POLL_FLAG_QUIET_BADFD)) {
            Log("POLL invalid fd %d events %#x revents %#x reader cbFn %p writer cbFn %p\n",
                slot->fd, (unsigned)(unsigned short)slot->events,
                (unsigned)(unsigned short)rev,
                slot->reader != NULL ? (void *)slot->reader->f : NULL,
                slot->writer != NULL ? (void *)slot->writer->f : NULL);
         }
         if (slot->reader != NULL) {
            take(slot->reader, false);
         }
         if (slot->writer != NULL && slot->writer != slot->reader) {
            take(slot->writer, false);
         }
         continue;
      }
      bool readerTaken = false;
      if (slot->reader != NULL && (rev & (POLLIN | POLLERR | POLLHUP))) {
         take(slot->reader, true);
         readerTaken = true;
      }
      if (slot->writer != NULL && (rev & (POLLOUT | POLLERR | POLLHUP)) &&
          !(readerTaken && slot->writer == slot->reader)) {
         take(slot->writer, true);
      }
   }

   for (uint32_t i = max; i > dead; i--) {
      PollEntry *e = batch[i - 1];
      Log("POLL: deleting entry %p for invalid fd %d\n", (void *)e, (int)e->info);
      e->removed = true;
      if (e->onQueue) {
         Unlink(s, e);
      }
      EntryRelease(s, e);
   }
   for (uint32_t i = 0; i < nReady; i++) {
      if (batch[i]->onQueue) {
         FireFromLoop(s, batch[i]);
      }
      EntryRelease(s, batch[i]);
   }
}

__attribute__((noinline)) void
PollClassOnce(PollDefaultState *s, PollClass cls, int64_t waitUs)
{
   PollTable *t = &s->tables[cls];
   PollFamily *fam = &s->families[FamilyIndex(cls)];

   if (waitUs == 0 && t->count == 0) {
      return;
   }

   uint32_t n = t->count;
   struct pollfd *pfds = (struct pollfd *)alloca((n + 1) * sizeof *pfds);
   for (uint32_t i = 0; i < n; i++) {
      pfds[i].fd = t->slots[i].fd;
      pfds[i].events = t->slots[i].events;
      pfds[i].revents = 0;
   }
   pfds[n].fd = fam->readFd;
   pfds[n].events = POLLIN;
   pfds[n].revents = 0;

   /* A turn that must not wait looks at what is ready without the wake
    * pipe (nobody needs to wake a poll that does not wait), the lock kept.
    * A turn that may wait goes straight to the waiting poll, which returns
    * at once when something is ready already: one poll(2) per wait. */
   if (waitUs == 0) {
      if (poll(pfds, n, 0) > 0) {
         Dispatch(s, t, pfds, n);
      }
      return;
   }

   uint64_t gen = fam->changeGen;
   int timeoutMs = waitUs < 0 ? -1 : (int)((waitUs + 999) / 1000);
   int ready;
   int err;
   fam->waiting++;
   {
      PollUnlocked unlocked(s);
      ready = poll(pfds, n + 1, timeoutMs);
      err = errno;
   }
   fam->waiting--;

   if (fam->notified && fam->waiting == 0) {
      char buf[64];
      while (read(fam->readFd, buf, sizeof buf) > 0) {
      }
      fam->notified = false;
   }
   if (ready < 0) {
      if (err == EBADF) {
         DumpBadDescriptors(s, cls, pfds, n + 1);
      }
      return;
   }
   if (fam->changeGen != gen) {
      return;   // the table changed meanwhile; poll again on the next turn
   }
   if (pfds[n].revents != 0) {
      ready--;
   }
   if (ready > 0) {
      Dispatch(s, t, pfds, n);
   }
}

/* ---- the implementation table ---- */

void
PollDefaultInit(void)
{
   PollDefaultState *s = (PollDefaultState *)Util_SafeCalloc(1, sizeof *s);
   /* Straight from the kernel: the slot tables are over half a megabyte,
    * and a process only ever touches the few pages its descriptors use;
    * zeroed on the heap, every page was faulted in at start-up. */
   s->tables = (PollTable *)Util_HugeAlloc(POLL_NUM_CLASSES * sizeof *s->tables);

   s->lock = MXUser_CreateExclLock("pollDefaultLock", POLL_LOCK_RANK);
   for (PollFamily &fam : s->families) {
      int pair[2];
      if (pipe(pair) != 0) {
         NOT_IMPLEMENTED();
      }
      if (fcntl(pair[0], F_SETFL, O_NONBLOCK) < 0 || fcntl(pair[1], F_SETFL, O_NONBLOCK) < 0) {
         NOT_IMPLEMENTED();
      }
      fam.readFd = pair[0];
      fam.writeFd = pair[1];
   }
   s->invoker = pollOptions.invoker;
   s->invokerData = pollOptions.invokerData;
   __atomic_store_n(&pollState, s, __ATOMIC_RELEASE);
}

void
FreeChain(PollEntry *e)
{
   while (e != NULL) {
      PollEntry *next = e->next;
      free(e);
      e = next;
   }
}

void
PollDefaultExit(void)
{
   PollDefaultState *s = State();
   {
      PollLock guard(s);
      for (PollFamily &fam : s->families) {
         close(fam.readFd);
         close(fam.writeFd);
         fam.readFd = fam.writeFd = -1;
      }
      FreeChain(s->timerQueue);
      FreeChain(s->deviceQueue);
      FreeChain(s->mainQueue);
      FreeChain(s->freeEntries);
      s->timerQueue = s->deviceQueue = s->mainQueue = s->freeEntries = NULL;
      /* The slot tables go back to the kernel below untouched: a store
       * into a class never used would fault its page in on the way out. */
      s->mainCount = 0;
      __atomic_store_n(&pollState, (PollDefaultState *)NULL, __ATOMIC_RELEASE);
   }
   MXUser_DestroyExclLock(s->lock);
   Util_HugeFree(s->tables, POLL_NUM_CLASSES * sizeof *s->tables);
   free(s);
}

void
PollDefaultLoopTimeout(bool loop, bool *exitFlag, PollClass cls, int timeoutUs)
{
   if (ExitRequested(exitFlag)) {
      Log("Poll: Asked to return before even starting!\n");
      return;
   }
   VERIFY(cls < POLL_NUM_CLASSES);

   PollDefaultState *s = State();
   PollTurnHook hook = PollDefaultTurnHook();
   PollLock guard(s);
   for (;;) {
      uint64_t mainSeen = s->mainRegistrations;
      bool ran = RunMainLoop(s, cls);
      if (ExitRequested(exitFlag)) {
         break;
      }
      guard.Unlock();   // other threads get a turn
      guard.Lock();

      ran = FireTimers(s, cls) || ran;
      if (ExitRequested(exitFlag)) {
         break;
      }
      bool hookRan = hook != NULL && hook(false);
      if (hookRan) {
         guard.Unlock();
         hook(true);
         guard.Lock();
         if (ExitRequested(exitFlag)) {
            break;
         }
      }

      /* A main-loop callback registered after this turn's main-loop phase
       * (while the lock was out for a callback) woke nobody: it runs on the
       * next turn, without a wait.  So does a turn that did the hook's work
       * of this thread: that work may have queued more.  A single turn
       * that already ran a one-shot callback (a queued completion) does not
       * wait either: its caller steps the loop to look at what that did,
       * and a wait would only delay it by up to the whole time-out.
       * Periodic callbacks run every turn and do not count. */
      bool ready = s->mainRegistrations != mainSeen || hookRan ||
                   (hook != NULL && hook(false)) || (!loop && ran);
      int64_t wait = ready ? 0 : ComputeWait(s, cls, timeoutUs);
      PollClassOnce(s, cls, wait);
      if (ExitRequested(exitFlag) || !loop) {
         break;
      }
   }
}

void
CheckArguments(PollClassSet classSet, PollEventType type)
{
   VERIFY((int)type != 0 && (int)type != -1);
   VERIFY(classSet != 0 && LowestClass(classSet) < POLL_NUM_CLASSES);
   if ((int)type > POLL_MAIN_LOOP) {
      NOT_REACHED();
   }
}

PollStatus
PollDefaultCallback(PollClassSet classSet, uint32_t flags, PollerFunction f,
                    void *clientData, PollEventType type, intptr_t info,
                    MXUserRecLock *lock)
{
   CheckArguments(classSet, type);
   PollDefaultState *s = State();
   PollLock guard(s);
   return Register(s, classSet & VALID_CLASSES, flags, f, clientData, type, info, lock, 0);
}

PollEntry *
FindEntry(PollDefaultState *s, PollClassSet classSet, uint32_t flags, PollerFunction f,
          const void *clientData, bool anyClientData, PollEventType type)
{
   for (PollEntry *e = *QueueOf(s, type); e != NULL; e = e->next) {
      if (e->f == f && e->classSet == classSet && e->flags == flags &&
          (anyClientData || e->clientData == clientData)) {
         return e;
      }
   }
   return NULL;
}

bool
PollDefaultCallbackRemove(PollClassSet classSet, uint32_t flags, PollerFunction f,
                          void *clientData, PollEventType type)
{
   CheckArguments(classSet, type);
   PollDefaultState *s = State();
   PollLock guard(s);
   PollEntry *e = FindEntry(s, classSet & VALID_CLASSES, flags, f, clientData, false, type);
   if (e == NULL) {
      return false;
   }
   e->removed = true;
   Unlink(s, e);
   return true;
}

bool
PollDefaultCallbackRemoveOneByCB(PollClassSet classSet, uint32_t flags, PollerFunction f,
                                 PollEventType type, void **clientData)
{
   CheckArguments(classSet, type);
   PollDefaultState *s = State();
   PollLock guard(s);
   PollEntry *e = FindEntry(s, classSet & VALID_CLASSES, flags, f, NULL, true, type);
   if (e == NULL) {
      return false;
   }
   if (clientData != NULL) {
      *clientData = e->clientData;
   }
   e->removed = true;
   Unlink(s, e);
   return true;
}

bool
PollDefaultLockingEnabled(void)
{
   return true;
}

void
PollDefaultNotifyChange(PollClassSet classSet)
{
   PollDefaultState *s = State();
   PollLock guard(s);
   for (int i = 0; i < 2; i++) {
      if (classSet & FAMILY_CLASSES[i]) {
         Notify(&s->families[i]);
      }
   }
}

} // namespace

bool
PollDefaultQueueIdle(PollClassSet classSet)
{
   PollDefaultState *s = __atomic_load_n(&pollState, __ATOMIC_ACQUIRE);
   if (s == NULL) {
      return false;
   }
   classSet &= VALID_CLASSES;
   PollTurnHook hook = PollDefaultTurnHook();
   if (hook != NULL && hook(false)) {
      return false;
   }
   PollLock guard(s);
   for (PollEntry *e = s->mainQueue; e != NULL; e = e->next) {
      if (e->classSet & classSet) {
         return false;
      }
   }
   /* The queue is sorted by deadline: the first timer of the set decides,
    * with the early firing a periodic one may take. */
   for (PollEntry *e = s->timerQueue; e != NULL; e = e->next) {
      if (e->classSet & classSet) {
         return e->deadline > NowUS() + EARLY_FIRE_US;
      }
   }
   return true;
}

namespace {

const PollImpl defaultImpl = {
   PollDefaultInit,
   PollDefaultExit,
   PollDefaultLoopTimeout,
   PollDefaultCallback,
   PollDefaultCallbackRemove,
   PollDefaultCallbackRemoveOneByCB,
   PollDefaultLockingEnabled,
   PollDefaultNotifyChange,
};

} // namespace

void
PollDefaultSetOptions(const PollOptions *options)
{
   pollOptions = options != NULL ? *options : PollOptions{};
}

extern "C" const PollImpl *
Poll_DefaultImpl(void)
{
   return &defaultImpl;
}
