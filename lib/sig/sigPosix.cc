/*
 * POSIX signal handling: the slot table, the one installed handler, the
 * self-pipe that carries queued signals to the poll loop, the crash handler,
 * fault recovery and core dumps through a cloned child.
 *
 * Invariants: a slot changes only with all signals blocked in the changing
 * thread, its type stored last with release order so that a handler that
 * reads the type sees the callback that goes with it; a queued signal's slot
 * is busy from its callback's start until Sig_Continue, and instances that
 * arrive meanwhile circulate through the pipe; core files are written only
 * when allowed (the process may hold passwords and keys).
 */
#include "sig/sig.h"
#include "sig/sigInt.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "lock/userlock.h"
#include "log/log.h"
#include "core/err.h"
#include "core/hashTable.h"
#include "system/hostPath.h"
#include "system/hostinfo.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "thread/vthreadBase.h"
#include "pollDefault/poll.h"
#include "string/str.h"

namespace {

// The address masks built from this, such as ~(kPage - 1), work because it is a power of two.
constexpr uintptr_t kPage = 4096;
constexpr uint32_t kRegionRank = 0xff000000;
constexpr uint32_t kRegionBuckets = 4096;
constexpr int kWrongTypeChangeBug = 5516;
// Bits 0 to 3, one for each of the poll classes 0-3 (1 + 2 + 4 + 8). Sig_Exit must remove the
// callback with the same classes and flags that Sig_Init registered.
constexpr PollClassSet kPollClasses = 15;
constexpr uint32_t kPollFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;
// Where the pipe carries a bare signal number, SigDispatch rebuilds the siginfo and puts this in
// si_code.
constexpr int kBasaltCode = -128;
constexpr int kWaitTickUs = 100000;
// 1000000 / 100000 gives 10 waits of a tenth of a second per second.
constexpr int kTicksPerSecond = 1000000 / kWaitTickUs;

// The handler may read a slot on one thread while another changes it, and it can take no lock, so
// the fields are atomics.
struct Slot {
   std::atomic<uint32_t> type{SIG_TYPE_NOT_MANAGED};
   std::atomic<bool> busy{false};
   std::atomic<bool> chain{false};
   // True when the earlier handler was installed with SA_SIGINFO. SigCallPrevious passes three
   // arguments, so Sig_SetCallback refuses to chain to a one-argument handler.
   std::atomic<bool> previousTakesInfo{false};
   std::atomic<SigCallback> callback{nullptr};
   std::atomic<void *> clientData{nullptr};
   std::atomic<uintptr_t> previous{0};  // SIG_DFL 0, SIG_IGN 1, or a function
};

// Indexed by the signal number itself, 1 to 64; entry 0 is not used.
Slot gSlots[SIG_NUM_SLOTS];
std::atomic<bool> gInitialized{false};
std::atomic<bool> gBasalt{false};
std::atomic<int> gPipeRead{-1};
std::atomic<int> gPipeWrite{-1};
std::atomic<bool> gPollRegistered{false};
// Shared by all threads, so a crash in a second thread counts as nesting too.
std::atomic<int> gCrashNesting{0};
ucontext_t gCrashContext;
std::atomic<HashTable *> gRegions{nullptr};
// Null also tells Sig_CoreDumpRegion that no region table was made.
std::atomic<MXUserExclLock *> gRegionLock{nullptr};
std::atomic<bool> gDumpableAfterSetid{false};
std::atomic<bool> gCoreDumpAllowed{false};
// Kept per thread because a long jump is valid only on the stack of the thread that called setjmp.
thread_local jmp_buf *tFaultRecovery = nullptr;

bool IsFault(int s)
{
   return s == SIGILL || s == SIGABRT || s == SIGBUS || s == SIGSEGV;
}

bool IsTermination(int s)
{
   // SIGQUIT is not in this group, so in a default slot it is treated as a crash and panics.
   return s == SIGHUP || s == SIGINT || s == SIGTERM || s == SIGTSTP;
}

// The three mask helpers; a failing pthread_sigmask ends the process.
void MaskOrDie(int how, const sigset_t *set, sigset_t *old)
{
   // pthread_sigmask returns its error number and leaves errno alone, so the result itself is
   // turned into text.
   int error = pthread_sigmask(how, set, old);
   if (error != 0) {
      Log("SIG pthread_sigmask failed: %s\n", Err_Errno2String(error));
      NOT_IMPLEMENTED();
   }
}

void UnblockOne(int s, sigset_t *old)
{
   sigset_t one;
   sigemptyset(&one);
   sigaddset(&one, s);
   MaskOrDie(SIG_UNBLOCK, &one, old);
}

void BlockAll(sigset_t *old)
{
   sigset_t all;
   sigfillset(&all);
   MaskOrDie(SIG_BLOCK, &all, old);
}

void SetMask(const sigset_t *mask)
{
   MaskOrDie(SIG_SETMASK, mask, nullptr);
}

void SigactionOrDie(int s, const struct sigaction *action, struct sigaction *old)
{
   if (sigaction(s, action, old) != 0) {
      Log("SIG sigaction failed on signal %d: %s\n", s, Err_ErrString());
      NOT_IMPLEMENTED();
   }
}

/*
 * Credential changes of the calling thread alone.  The C library's forms
 * broadcast to every thread it knows of, which is neither safe in a signal
 * handler nor possible in the core-dump child (a bare clone: the library's
 * thread list is the parent's).
 */
int ThreadSetEffectiveUid(uid_t uid)
{
   // An argument of -1 leaves that id unchanged. The real and saved ids survive, and a process
   // whose saved id is 0 can take root back later.
   return (int)syscall(SYS_setresuid, (uid_t)-1, uid, (uid_t)-1);
}

int ThreadSetAllUids(uid_t uid)
{
   // Replacing the saved id as well gives up the way back to the former user.
   return (int)syscall(SYS_setresuid, uid, uid, uid);
}

// A siginfo record is far smaller than PIPE_BUF, so the kernel writes it whole or not at all.
// Handlers on several threads therefore cannot mix their records, and SigDispatch can read fixed
// sizes.
void SigQueue(int s, const siginfo_t *info)
{
   ssize_t n;
   size_t want;
   if (gBasalt.load(std::memory_order_relaxed)) {
      int32_t signo = s;
      want = sizeof signo;
      n = write(gPipeWrite.load(std::memory_order_acquire), &signo, want);
   } else {
      want = sizeof *info;
      n = write(gPipeWrite.load(std::memory_order_acquire), info, want);
   }
   if (n == (ssize_t)want) {
      return;
   }
   // The pipe does not block, so a full one loses this instance with a log line; a blocking write
   // could hang the very thread that has to empty it.
   if (n < 0 && errno == EAGAIN) {
      Log("Too many signals queued, this shouldn't happen\n");
   } else {
      Log("Could not queue signal %d (error %d)\n", s, n < 0 ? errno : 0);
   }
}

void SigCallPrevious(int s, siginfo_t *info, void *context)
{
   uintptr_t previous = gSlots[s].previous.load(std::memory_order_acquire);
   // The two system dispositions are small constants and not functions, so there is nothing to
   // call.
   if (previous == (uintptr_t)SIG_DFL || previous == (uintptr_t)SIG_IGN) {
      return;
   }
   reinterpret_cast<void (*)(int, siginfo_t *, void *)>(previous)(s, info, context);
}

// Reads a stack word of the interrupted code, whatever the sanitizer thinks of it.
__attribute__((no_sanitize_address)) unsigned long StackWord(const unsigned long *p)
{
   return *(const volatile unsigned long *)p;
}

void LogRegisters(const ucontext_t *uc)
{
#if defined(__x86_64__)
   const greg_t *g = uc->uc_mcontext.gregs;
   auto r = [g](int i) { return (unsigned long)g[i]; };
   Log("SIGNAL: rip 0x%lx rsp 0x%lx rbp 0x%lx\n", r(REG_RIP), r(REG_RSP), r(REG_RBP));
   Log("SIGNAL: rax 0x%lx rbx 0x%lx rcx 0x%lx rdx 0x%lx rsi 0x%lx rdi 0x%lx\n", r(REG_RAX),
       r(REG_RBX), r(REG_RCX), r(REG_RDX), r(REG_RSI), r(REG_RDI));
   Log("        r8 0x%lx r9 0x%lx r10 0x%lx r11 0x%lx r12 0x%lx r13 0x%lx r14 0x%lx "
       "r15 0x%lx\n",
       r(REG_R8), r(REG_R9), r(REG_R10), r(REG_R11), r(REG_R12), r(REG_R13), r(REG_R14),
       r(REG_R15));
   const unsigned long *sp = reinterpret_cast<const unsigned long *>(r(REG_RSP));
   // Eight rows of two words show the 16 words from the stack pointer upward. If that pointer is
   // bad, the read faults again, and SigCrashHandler meets the second entry through its nesting
   // count.
   for (int i = 0; i < 8; i++) {
      Log("SIGNAL: stack %p : 0x%016lx 0x%016lx\n", (const void *)(sp + 2 * i),
          StackWord(sp + 2 * i), StackWord(sp + 2 * i + 1));
   }
#else
   (void)uc;
#endif
}

unsigned long InstructionPointer(const ucontext_t *uc)
{
#if defined(__x86_64__)
   return uc != nullptr ? (unsigned long)uc->uc_mcontext.gregs[REG_RIP] : 0;
#else
   (void)uc;
   return 0;
#endif
}

void SigCrashHandler(int s, siginfo_t *info, void *context)
{
   bool wasRoot = geteuid() == 0;
   // A set-uid root process logs and panics as its real user. With effective id 0 and real id 1000
   // the effective id becomes 1000, while the saved id allows the switch back at the end.
   if (wasRoot && ThreadSetEffectiveUid(getuid()) != 0) {
      wasRoot = false;  // still root; nothing to switch back
   }

   // fetch_add returns the old value, so the first entry gives 1. A crash during crash handling
   // gives 2 and panics straight away; one during that panic gives 3 and leaves by _exit, which
   // breaks the loop.
   int nesting = gCrashNesting.fetch_add(1) + 1;
   if (nesting == 2) {
      Panic_Fatal("Loop on signal %d.\n", s);
   }
   if (nesting > 2) {
      _exit(1);
   }

   unsigned long tid = VThreadBase_CurID();
   const ucontext_t *uc = static_cast<const ucontext_t *>(context);
   if (uc != nullptr) {
      memcpy(&gCrashContext, uc, sizeof gCrashContext);
   }

   if (IsTermination(s)) {
      Log("Caught signal %d -- tid %lu (eip 0x%08lx)\n", s, tid, InstructionPointer(uc));
   } else {
      // The register and backtrace lines come in a burst, which throttling could cut short.
      Log_DisableThrottling();
      if (IsFault(s)) {
         Log("Caught signal %d -- tid %lu (addr %p)\n", s, tid,
             info != nullptr ? info->si_addr : nullptr);
      } else {
         Log("Caught signal %d -- tid %lu\n", s, tid);
      }
      if (uc != nullptr) {
         LogRegisters(uc);
      }
      Util_LogBacktrace(0);
   }

   if (!IsTermination(s)) {
      // This replaces the handler's nearly full mask: just the two profiling timers stay blocked
      // during the panic. A further fault can then reach the handler and its nesting count.
      sigset_t keep;
      sigemptyset(&keep);
      sigaddset(&keep, SIGPROF);
      sigaddset(&keep, SIGVTALRM);
      SetMask(&keep);
      Panic_Fatal("Unexpected signal: %d.\n", s);
   }

   // The default action happens now: the process ends, or stops until
   // continued and then carries on here.
   struct sigaction dfl, current;
   memset(&dfl, 0, sizeof dfl);
   dfl.sa_handler = SIG_DFL;
   sigemptyset(&dfl.sa_mask);
   // The order matters. The signal is blocked while its handler runs, so pthread_kill merely
   // leaves it pending; it takes effect when UnblockOne opens it, by which time the default action
   // is installed. After a stopped SIGTSTP is continued, the mask and then our handler are put
   // back.
   SigactionOrDie(s, &dfl, &current);
   pthread_kill(pthread_self(), s);
   sigset_t old;
   UnblockOne(s, &old);
   SetMask(&old);
   SigactionOrDie(s, &current, nullptr);
   if (wasRoot && ThreadSetEffectiveUid(0) != 0) {
      Log("SIG: could not become root again: %s\n", Err_ErrString());
   }
   // Reached just for signals whose default action let the process go on, so that a later signal
   // counts as a first entry again.
   gCrashNesting.store(0);
}

void SigHandler(int s, siginfo_t *info, void *context)
{
   // The interrupted code may be about to read errno after a failed call, so the handler must
   // leave it as it was.
   int savedErrno = errno;
   VThreadBase_SetIsInSignal(true);

   if (IsFault(s) && tFaultRecovery != nullptr) {
      jmp_buf *target = tFaultRecovery;
      // Disarmed before the jump, so a fault in the recovery code gets normal handling and cannot
      // jump again to the same place.
      tFaultRecovery = nullptr;
      // longjmp need not restore the signal mask, and the handler's mask blocks almost everything.
      // The mask of the interrupted code is put back first, along with the in-signal flag and
      // errno, because the end of this function is never reached.
      SetMask(&static_cast<ucontext_t *>(context)->uc_sigmask);
      VThreadBase_SetIsInSignal(false);
      errno = savedErrno;
      longjmp(*target, s);
   }

   Slot &slot = gSlots[s];
   switch (slot.type.load(std::memory_order_acquire)) {
   case SIG_TYPE_DEFAULT:
      // For a default slot the earlier handler takes the place of the crash handler, whereas an
      // immediate slot runs the earlier handler and then its own callback.
      if (slot.chain.load(std::memory_order_acquire)) {
         SigCallPrevious(s, info, context);
      } else {
         SigCrashHandler(s, info, context);
      }
      break;
   case SIG_TYPE_QUEUED:
      SigQueue(s, info);
      break;
   case SIG_TYPE_IMMEDIATE: {
      if (slot.chain.load(std::memory_order_acquire)) {
         SigCallPrevious(s, info, context);
      }
      SigCallback callback = slot.callback.load(std::memory_order_acquire);
      if (callback != nullptr) {
         callback(s, info, context, slot.clientData.load(std::memory_order_acquire));
      }
      break;
   }
   case SIG_TYPE_IGNORED:
      break;
   default:
      NOT_REACHED();
   }

   VThreadBase_SetIsInSignal(false);
   errno = savedErrno;
}

// Each call takes at most one record from the pipe; further records wait for the next turn of the
// poll loop.
void SigDispatch(void *)
{
   siginfo_t record;
   memset(&record, 0, sizeof record);
   int fd = gPipeRead.load(std::memory_order_acquire);
   ssize_t n;
   size_t want;
   if (gBasalt.load(std::memory_order_relaxed)) {
      int32_t signo = 0;
      want = sizeof signo;
      n = read(fd, &signo, want);
      record.si_signo = signo;
      record.si_errno = 0;
      record.si_code = kBasaltCode;
   } else {
      want = sizeof record;
      n = read(fd, &record, want);
   }
   // Nothing to read or an interrupted read is harmless, as the callback is periodic. Any other
   // short result means the record boundaries are lost, and the process ends.
   if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
   }
   if (n != (ssize_t)want) {
      Log("Could not read siginfo: %d\n", n < 0 ? errno : (int)n);
      NOT_IMPLEMENTED();
   }

   int s = record.si_signo;
   // The number came through a pipe and is about to be an array index.
   VERIFY(s > 0 && s < SIG_NUM_SLOTS);
   Slot &slot = gSlots[s];
   // Only a queued slot has a callback for ordinary context.
   if (slot.type.load(std::memory_order_acquire) != SIG_TYPE_QUEUED) {
      Log("Dropping unhandled signal %d.\n", s);
      return;
   }
   if (slot.busy.load(std::memory_order_acquire)) {
      SigQueue(s, &record);  // comes back on a later turn of the loop
      return;
   }
   // Set before the call, because the callback may call Sig_Continue itself; setting it afterwards
   // would undo that and leave the slot busy.
   slot.busy.store(true, std::memory_order_release);
   SigCallback callback = slot.callback.load(std::memory_order_acquire);
   if (callback != nullptr) {
      callback(s, &record, nullptr, slot.clientData.load(std::memory_order_acquire));
   }
}

// The core-dump child's view of the region table: whole pages.
void RegionPages(const void *key, const void *value, uintptr_t *start, uintptr_t *end,
                 bool *copy)
{
   // The value is a length in whole pages with the copy flag in bit 0. Key 0x10000800 with value
   // 0x2001 means copy: start rounds down to 0x10000000, and 0x10002800 rounds up to 0x10003000.
   // An unaligned two-page region thus covers three pages.
   uintptr_t v = (uintptr_t)value;
   uintptr_t s = (uintptr_t)key;
   *copy = (v & 1) != 0;
   *start = s & ~(kPage - 1);
   *end = (s + (v & ~(uintptr_t)1) + kPage - 1) & ~(kPage - 1);
}

__attribute__((no_sanitize_address)) void CopyPage(volatile unsigned long *to,
                                                   const volatile unsigned long *from)
{
   // The volatile accesses keep this a plain word loop, so it does not become a memcpy call that a
   // sanitizer would check.
   for (size_t i = 0; i < kPage / sizeof(unsigned long); i++) {
      to[i] = from[i];
   }
}

// Runs in the cloned child, whose address space is a copy, so unmapping and remapping here do not
// touch the parent's mappings.
int ChildRegion(const void *key, void *value, void *)
{
   uintptr_t start, end;
   bool copy;
   RegionPages(key, value, &start, &end, &copy);
   if (!copy) {
      munmap((void *)start, end - start);
      return 0;
   }
   // Each page is saved on the stack, replaced at the same address by a fresh private page, and
   // filled again. The core then holds it as ordinary memory, whatever kind of mapping it was. The
   // stack buffer avoids the heap, whose locks may have been held by a thread that does not exist
   // in the child.
   for (uintptr_t p = start; p < end; p += kPage) {
      unsigned long saved[kPage / sizeof(unsigned long)];
      CopyPage(saved, (const unsigned long *)p);
      if (mmap((void *)p, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
               -1, 0) != MAP_FAILED) {
         CopyPage((unsigned long *)p, saved);
      }
   }
   return 0;
}

__attribute__((noreturn)) void ChildDumpCore()
{
   HashTable *regions = gRegions.load();
   if (regions != nullptr) {
      HashTable_ForEach(regions, ChildRegion, nullptr);
   }
   // The core is to be dumped as the real user. If the switch fails, the effective id still in
   // force is what the steps below work with.
   uid_t effective = getuid();
   if (ThreadSetEffectiveUid(effective) != 0) {
      effective = geteuid();
   }
   // Only a process that can no longer become root may be made dumpable.
   if (gDumpableAfterSetid.load() && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0) {
      // Three tests in a row: root can be taken back, all three ids can then be set to the plain
      // user, and root can no longer be regained. With a real id of 0 the last test fails and the
      // dumpable flag stays as it was. The prctl comes last because changing ids can reset that
      // flag.
      if (ThreadSetEffectiveUid(0) == 0 && ThreadSetAllUids(effective) == 0 &&
          ThreadSetEffectiveUid(0) != 0) {
         prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      }
   }
   struct sigaction dfl;
   memset(&dfl, 0, sizeof dfl);
   dfl.sa_handler = SIG_DFL;
   sigemptyset(&dfl.sa_mask);
   // With our own handler still installed, the SIGABRT below would start crash handling in the
   // child and not dump core.
   SigactionOrDie(SIGABRT, &dfl, nullptr);
   sigset_t old;
   // The clone inherits the caller's mask, and a panic raised in a handler may have SIGABRT
   // blocked; it would then stay pending.
   UnblockOne(SIGABRT, &old);
   // A bare clone leaves the thread library's idea of the thread id behind;
   // ask the kernel.
   syscall(SYS_tgkill, (pid_t)syscall(SYS_getpid), (pid_t)syscall(SYS_gettid), SIGABRT);
   NOT_REACHED();
}

void MarkNotDumped(void *start, size_t length)
{
   uintptr_t s, e;
   bool copy;
   // The length is already a multiple of the page size, so its low bit is clear and the copy flag
   // comes out false. RegionPages also aligns the start, which madvise requires.
   RegionPages(start, (const void *)(uintptr_t)length, &s, &e, &copy);
   if (madvise((void *)s, e - s, MADV_DONTDUMP) != 0) {
      Log("SIG: cannot keep %p (%zu bytes) out of core files: %s\n", start, length,
          Err_ErrString());
   }
}

void RegisterPanicHook()
{
   PanicHooks hooks = {};
   hooks.coreDump = Sig_CoreDump;
   Panic_SetHooks(&hooks);
}

// The constructor runs during static initialization, so the panic hook is in place before
// Sig_Init. Until core files are allowed, Sig_CoreDump just logs its refusal.
struct HookRegistration {
   HookRegistration() { RegisterPanicHook(); }
} gHookRegistration;

}  // namespace

extern "C" {

bool Sig_Init(void)
{
   // The exchange lets a single caller through, even when two threads arrive together.
   if (gInitialized.exchange(true)) {
      Log("Sig_Init already initialized \n");
      return true;
   }
   gBasalt.store(Hostinfo_OSIsBasalt());

   sigset_t old;
   // This thread takes no signal until the pipe exists; what arrives meanwhile stays pending until
   // SetMask below.
   BlockAll(&old);
   // sigaction fails for SIGKILL and SIGSTOP, and SigactionOrDie would end the process. The
   // skipped signals, those ignored through SIG_IGN and all from 30 up keep the not-managed type,
   // so Sig_SetCallback rejects them.
   for (int s = 1; s <= 29; s++) {
      if (s == SIGTRAP || s == SIGKILL || s == SIGCONT || s == SIGSTOP || s == SIGPROF) {
         continue;
      }
      struct sigaction action, previous;
      memset(&action, 0, sizeof action);
      // With SIGPIPE ignored, writing to a closed pipe or socket returns EPIPE and does not kill
      // the process.
      if (s == SIGPIPE || s == SIGTTIN || s == SIGTTOU) {
         action.sa_handler = SIG_IGN;
         sigemptyset(&action.sa_mask);
      } else {
         action.sa_sigaction = SigHandler;
         action.sa_flags = SA_SIGINFO | SA_RESTART;
         // SA_NODEFER and the three sigdelset calls keep these faults open while a handler runs.
         // The kernel kills a process outright for a blocked fault, so the nesting count in
         // SigCrashHandler would never see it.
         if (s == SIGILL || s == SIGBUS || s == SIGSEGV) {
            action.sa_flags |= SA_NODEFER;
         }
         sigfillset(&action.sa_mask);
         sigdelset(&action.sa_mask, SIGBUS);
         sigdelset(&action.sa_mask, SIGSEGV);
         sigdelset(&action.sa_mask, SIGILL);
         uint32_t type = (s == SIGCHLD || s == SIGWINCH) ? SIG_TYPE_IGNORED : SIG_TYPE_DEFAULT;
         // Stored before sigaction, since another thread may take the signal at once and
         // SigHandler does not accept a not-managed slot.
         gSlots[s].type.store(type, std::memory_order_release);
      }
      SigactionOrDie(s, &action, &previous);
      // The two handler members may share storage, and the flag tells which one is valid.
      bool takesInfo = (previous.sa_flags & SA_SIGINFO) != 0;
      gSlots[s].previous.store(takesInfo ? (uintptr_t)previous.sa_sigaction
                                         : (uintptr_t)previous.sa_handler,
                               std::memory_order_release);
      gSlots[s].previousTakesInfo.store(takesInfo, std::memory_order_release);
   }

   int fds[2];
   // Non-blocking keeps a handler from hanging on a full pipe and the poll loop on an empty one.
   // Close-on-exec keeps the ends out of programs started later.
   if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      NOT_IMPLEMENTED();
   }
   gPipeRead.store(fds[0], std::memory_order_release);
   gPipeWrite.store(fds[1], std::memory_order_release);
   SetMask(&old);

   if (Poll_IsInitialized()) {
      Poll_Callback(kPollClasses, kPollFlags, SigDispatch, nullptr, POLL_DEVICE, fds[0],
                    nullptr);
      gPollRegistered.store(true);
   } else {
      Log("SIG: no poll loop is set up; queued signals wait in the pipe\n");
   }

   PanicHooks hooks;
   Panic_GetHooks(&hooks);
   if (!hooks.configGetBool("signal.dontUnmap", false)) {
      MXUserExclLock *lock = MXUser_CreateExclLock("coreDumpRegions", kRegionRank);
      gRegionLock.store(lock);
      gRegions.store(HashTable_Alloc(kRegionBuckets, HASHTABLE_KEY_INTEGER, nullptr));
   }
   // The setting can allow core files but does not withdraw an earlier Sig_AllowCoreDump(true).
   if (hooks.configGetBool("coreDumpOnPanic", false)) {
      gCoreDumpAllowed.store(true);
   }
   return true;
}

void Sig_Exit(void)
{
   // The callback goes before the pipe is closed, or the loop would watch a descriptor number that
   // may soon belong to another file.
   if (gPollRegistered.exchange(false)) {
      Poll_CallbackRemove(kPollClasses, kPollFlags, SigDispatch, nullptr, POLL_DEVICE);
   }
   int fd = gPipeRead.exchange(-1);
   if (fd >= 0) {
      close(fd);
   }
   // The handlers stay installed, and a queued signal arriving later writes to -1, which fails and
   // is logged.
   fd = gPipeWrite.exchange(-1);
   if (fd >= 0) {
      close(fd);
   }
   MXUserExclLock *lock = gRegionLock.load();
   if (lock != nullptr) {
      MXUser_AcquireExclLock(lock);
      // The table is detached under the lock, so Sig_CoreDumpRegion sees either the whole table or
      // none.
      HashTable *regions = gRegions.exchange(nullptr);
      MXUser_ReleaseExclLock(lock);
      HashTable_Free(regions);
      gRegionLock.store(nullptr);
      MXUser_DestroyExclLock(lock);
   }
}

void Sig_SetCallback(int s, uint32_t value, SigCallback callback, void *clientData)
{
   VERIFY(s > 0 && s < SIG_NUM_SLOTS);
   Slot &slot = gSlots[s];
   uint32_t type = value & SIG_TYPE_MASK;
   bool chain = (value & SIG_FLAG_CHAIN) != 0;

   // Chaining is only possible to three-argument handlers.
   uintptr_t previous = slot.previous.load(std::memory_order_acquire);
   VERIFY(!(chain && previous != (uintptr_t)SIG_DFL && previous != (uintptr_t)SIG_IGN &&
            !slot.previousTakesInfo.load(std::memory_order_acquire)));

   uint32_t current = slot.type.load(std::memory_order_acquire);
   if (type == SIG_TYPE_DEFAULT) {
      if (current != SIG_TYPE_QUEUED && current != SIG_TYPE_IMMEDIATE) {
         NOT_REACHED();
      }
      callback = nullptr;
      clientData = nullptr;
   } else {
      // A slot cannot go straight from queued to immediate: a caller sets it to default first and
      // then to immediate.
      VERIFY_BUG(kWrongTypeChangeBug, current == SIG_TYPE_DEFAULT || current == SIG_TYPE_IGNORED);
      VERIFY(type == SIG_TYPE_QUEUED || type == SIG_TYPE_IMMEDIATE || type == SIG_TYPE_IGNORED);
   }

   sigset_t old;
   BlockAll(&old);
   // The busy mark is not touched here, so a slot given a new callback while busy still waits for
   // Sig_Continue.
   slot.callback.store(callback, std::memory_order_release);
   slot.clientData.store(clientData, std::memory_order_release);
   slot.chain.store(chain, std::memory_order_release);
   slot.type.store(type, std::memory_order_release);
   SetMask(&old);
}

void Sig_Continue(int s)
{
   VERIFY(s > 0 && s < SIG_NUM_SLOTS);
   gSlots[s].busy.store(false, std::memory_order_release);
}

void Sig_IgnoredCallback(int s, siginfo_t *, void *, void *clientData)
{
   const char *text = static_cast<const char *>(clientData);
   unsigned long tid = VThreadBase_CurID();
   if (text != nullptr) {
      Log("Ignored signal %d -- tid %lu (%s).\n", s, tid, text);
   } else {
      Log("Ignored signal %d -- tid %lu.\n", s, tid);
   }
   // Without this the slot would stay busy, and later instances would go round the pipe without
   // end.
   Sig_Continue(s);
}

void Sig_ThreadBlockSignals(void)
{
   // Before Sig_Init the call does nothing, so a thread that ran earlier has to call it again.
   if (!gInitialized.load()) {
      return;
   }
   static const int kAsync[] = {SIGHUP, SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,
                                SIGALRM, SIGTSTP, SIGURG, SIGIO,   SIGTERM};
   sigset_t set;
   sigemptyset(&set);
   for (int s : kAsync) {
      sigaddset(&set, s);
   }
   // Adds to the calling thread's mask without clearing anything; threads it creates later inherit
   // the result.
   MaskOrDie(SIG_BLOCK, &set, nullptr);
}

void Sig_SetFaultRecovery(jmp_buf *buffer)
{
   // The function that called setjmp must still be running while the buffer is armed, so callers
   // disarm before returning from it.
   tFaultRecovery = buffer;
}

void Sig_SetDumpableAfterSetid(void)
{
   gDumpableAfterSetid.store(true);
}

void Sig_CoreDumpRegion(bool add, bool exclude, void *start, size_t length)
{
   MXUserExclLock *lock = gRegionLock.load();
   if (lock == nullptr) {
      return;
   }
   MXUser_AcquireExclLock(lock);
   HashTable *regions = gRegions.load();
   if (regions != nullptr) {
      if (add) {
         // Guards the rounding below against wrapping around to a tiny length.
         VERIFY(length <= SIZE_MAX - kPage);
         uintptr_t pages = (length + kPage - 1) & ~(kPage - 1);
         // Whole pages leave the low bits free for the flag: a length of 5000 rounds up to 8192,
         // stored as 8192 when excluded and 8193 when copied.
         uintptr_t value = pages | (exclude ? 0 : 1);
         // Pages are marked only when the entry is new; for an address already present the first
         // entry's choice stands.
         if (HashTable_Insert(regions, start, (void *)value) && exclude) {
            MarkNotDumped(start, pages);
         }
      } else {
         HashTable_Delete(regions, start);
      }
   }
   MXUser_ReleaseExclLock(lock);
}

void Sig_AllowCoreDump(bool allow)
{
   gCoreDumpAllowed.store(allow);
}

bool Sig_CoreDumpAllowed(void)
{
   return gCoreDumpAllowed.load();
}

void Sig_CoreDump(void)
{
   if (!gCoreDumpAllowed.load()) {
      Log("SIG: no core file written: the process may hold passwords and keys "
          "(set \"coreDumpOnPanic\" to TRUE to allow one)\n");
      return;
   }
   int pid = SigCoreDumpViaChild();
   if (pid < 0) {
      return;
   }
   char *name = SigGetCoreFileName(pid);
   if (name == nullptr) {
      Log("%s: SigGetCoreFileName failure", "Sig_CoreDump");
      return;
   }
   Log("A core file is available in \"%s\"\n", name);
   free(name);
}

int SigCoreDumpViaChild(void)
{
   struct rlimit limit;
   if (getrlimit(RLIMIT_CORE, &limit) != 0) {
      Log("\nAttempting a core dump using an unknown size limit: %s\n", Err_ErrString());
   } else if (limit.rlim_cur == 0) {
      Log("\nThe core dump limit is set to ZERO; no core dump should be expected\n");
      return -1;
   } else {
      char text[64];
      if (limit.rlim_cur == RLIM_INFINITY) {
         Str_Snprintf(text, sizeof text, "an unlimited");
      } else {
         Str_Snprintf(text, sizeof text, "a %lu KB", (unsigned long)(limit.rlim_cur / 1024));
      }
      Log("\nAttempting a core dump using %s size limit\n", text);
   }

   sigset_t prof, old;
   sigemptyset(&prof);
   sigaddset(&prof, SIGPROF);
   MaskOrDie(SIG_BLOCK, &prof, &old);
   // Without sharing flags and with a zero stack argument this acts like fork: the child goes on
   // here on a copy of the stack. The C library's fork handlers, which may take locks, do not run.
   long pid = syscall(SYS_clone, (unsigned long)SIGCHLD, 0, 0, 0, 0);
   if (pid == 0) {
      ChildDumpCore();
   }
   // Saved at once, as SetMask may change errno before the failure is logged.
   int error = errno;
   SetMask(&old);
   if (pid < 0) {
      Log("Fork failed: %s\n", Err_Errno2String(error));
      return -1;
   }

   // Ten ticks make a second. Waiting is logged once a second from tick 110 (second 11), and the
   // loop gives up at tick 1200, after about two minutes.
   for (int tick = 0;; tick++) {
      int status = 0;
      pid_t got = waitpid((pid_t)pid, &status, WNOHANG);
      if (got < 0) {
         if (errno == EINTR) {
            continue;
         }
         Log("Failed to wait for child process %d: %s.\n", (int)pid, Err_ErrString());
         return -1;
      }
      if (got == (pid_t)pid) {
         // The core flag is defined only for a child ended by a signal, hence the order of the two
         // tests.
         if (WIFSIGNALED(status) && WCOREDUMP(status)) {
            Log("Core dumped.\n");
            return (int)pid;
         }
         Log("Child process %d failed to dump core (status %#x).\n", (int)pid, status);
         return -1;
      }
      if (got != 0) {
         Log("Wait for child process %d returned %d.\n", (int)pid, (int)got);
         return -1;
      }
      int seconds = tick / kTicksPerSecond;
      if (tick % kTicksPerSecond == 0 && seconds > 10) {
         Log("Waiting (waitpid returned %d, status: %#x) for child process %d to dump "
             "core...\n",
             (int)got, status, (int)pid);
      }
      if (seconds >= 120) {
         Log("Timed out waiting for child process %d.\n", (int)pid);
         return -1;
      }
      usleep(kWaitTickUs);
   }
}

bool SigReadProcFile(const char *path, char *buffer, size_t size)
{
   char *hostPath = HostPath_Get(path);
   if (hostPath == nullptr || size == 0) {
      free(hostPath);
      return false;
   }
   int fd = open(hostPath, O_RDONLY | O_CLOEXEC);
   free(hostPath);
   if (fd < 0) {
      return false;
   }
   size_t got = 0;
   bool ok = true;
   while (got < size) {
      ssize_t n = read(fd, buffer + got, size - got);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         ok = false;
         break;
      }
      if (n == 0) {
         break;
      }
      got += (size_t)n;
   }
   close(fd);
   // A full buffer may hold a cut-off text and has no room for the terminator. With a size of 66,
   // at most 65 bytes, newline included, are accepted.
   if (!ok || got >= size) {
      return false;
   }
   buffer[got] = '\0';
   if (got > 0 && buffer[got - 1] == '\n') {
      buffer[got - 1] = '\0';
   }
   return true;
}

char *SigGetCoreFileName(int pid)
{
   bool usesPid = false;
   char text[66];
   if (SigReadProcFile("/proc/sys/kernel/core_uses_pid", text, 32) && text[0] != '\0') {
      char *end;
      errno = 0;
      long v = strtol(text, &end, 10);
      // The whole text must be a number other than 0: "1" counts, while "0" and "1x" do not.
      usesPid = *end == '\0' && errno == 0 && v != 0;
   }

   std::string pattern = "core";
   if (SigReadProcFile("/proc/sys/kernel/core_pattern", text, sizeof text)) {
      pattern = text;
   }
   // The kernel hands such a core to a program, which decides where it goes, so the plain name
   // "core" is just a guess.
   if (!pattern.empty() && pattern[0] == '|') {
      Log("Core dump pipes to process %s, core file unreliable\n", pattern.c_str() + 1);
      pattern = "core";
   }

   std::string prefix;
   // The kernel resolves a relative pattern in the dumping process's directory, which the child
   // shares with this process.
   if (pattern.empty() || pattern[0] != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) != nullptr) {
         prefix = std::string(cwd) + "/";
      }
   }

   // Limits the expanded pattern, not the directory prefix; longer text is cut at 64 characters.
   constexpr size_t kRoom = 64;
   std::string out;
   auto add = [&out](const std::string &more) {
      for (char c : more) {
         if (out.size() >= kRoom) {
            return;
         }
         out += c;
      }
   };
   bool wantsGlob = false;
   bool sawPid = false;
   for (size_t i = 0; i < pattern.size() && out.size() < kRoom; i++) {
      if (pattern[i] != '%') {
         add(std::string(1, pattern[i]));
         continue;
      }
      // A single '%' at the end of the pattern has no specifier and is dropped.
      if (++i >= pattern.size()) {
         break;
      }
      switch (pattern[i]) {
      case '%':
         add("%");
         break;
      case 'e':
      // The program name and dump time are not worked out here; a wildcard takes their place, and
      // glob looks for the file below.
      case 't':
         add("*");
         wantsGlob = true;
         break;
      case 'g':
         add(std::to_string(getgid()));
         break;
      case 'h': {
         struct utsname u;
         if (uname(&u) == 0) {
            add(u.nodename);
         } else {
            add("*");
            wantsGlob = true;
         }
         break;
      }
      case 'p':
         add(std::to_string(pid));
         sawPid = true;
         break;
      case 's':
         // The number of SIGABRT, the signal ChildDumpCore ends with.
         add("6");
         break;
      case 'u':
         add(std::to_string(getuid()));
         break;
      default:
         break;  // other specifiers are dropped
      }
   }
   // With pattern "core", core_uses_pid 1, directory /var/tmp and pid 4321 the name becomes
   // /var/tmp/core.4321. A pattern that already had %p gets no suffix.
   if (usesPid && !sawPid) {
      add("." + std::to_string(pid));
   }

   std::string name = prefix + out;
   if (!wantsGlob) {
      return Util_SafeStrdup(name.c_str());
   }
   glob_t matches;
   memset(&matches, 0, sizeof matches);
   // With GLOB_NOCHECK a pattern without a match comes back as its own single result. Several
   // matches leave the result NULL, since it cannot be told which file is the new core.
   int rc = glob(name.c_str(), GLOB_NOCHECK, nullptr, &matches);
   char *result = nullptr;
   if (rc != 0) {
      result = Util_SafeStrdup(name.c_str());
   } else if (matches.gl_pathc == 1) {
      result = Util_SafeStrdup(matches.gl_pathv[0]);
   }
   globfree(&matches);
   return result;
}

}  // extern "C"
