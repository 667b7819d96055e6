/*
 * The panic body, its settings, the backtrace writer shared with the crash
 * handler, and the core-dump helpers (loaded-object list, address-space
 * reservation).
 *
 * Invariants: the panic never returns and never waits for a lock of its own;
 * the message reaches standard error before anything else can fail; a second
 * entry into the body ends the process with status 1.  Calls up into the
 * libraries above go through the hook table, whose unset entries fall back to
 * the defaults documented in panic.h.
 */
#include "core/panic.h"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>

#include "string/str.h"

namespace {

// Sizes count the terminating NUL, so a panic message keeps at most 1023 bytes.
constexpr size_t kMessageSize = 1024;
constexpr size_t kBacktraceLineSize = 509;
// Applies to each walk by itself; Util_Backtrace makes two, so one backtrace can print up to 1000
// frame lines.
constexpr int kMaxFrames = 500;
constexpr int kMaxSkippedFrames = 10;
// 20480 KB is 20 MB; larger configured values are lowered to it.
constexpr int32_t kMaxReservedKB = 20480;

// Process-wide switches, each atomic by itself with no ordering between them. The initialisers
// hold until Panic_Init or a setter overwrites them.
struct Settings {
   // Not read from the configuration: Panic_Init leaves it alone and only Panic_SetPostMsg changes
   // it.
   std::atomic<bool> postMsg{true};
   std::atomic<bool> coreDump{true};
   std::atomic<bool> loop{false};
   // 0 does nothing, 1 sends a SIGTRAP that is ignored for the moment, 2 and above execute a
   // breakpoint.
   std::atomic<int32_t> breakOnPanic{0};
   std::atomic<int32_t> coreDumpFlags{0};
};

Settings gSettings;
// Panics begun by all threads together, never reset. A second thread that panics while the first
// is still reporting therefore counts as a loop too.
std::atomic<uint32_t> gEntryCount{0};

// Hook table: each entry an atomic pointer so that a library registering late
// never races a panicking thread into a torn read.
struct Hooks {
   // The slot types are taken from PanicHooks, so a changed signature there stops the build at the
   // matching default instead of miscalling at run time.
   std::atomic<decltype(PanicHooks::lockEnterPanic)> lockEnterPanic{nullptr};
   std::atomic<decltype(PanicHooks::logV)> logV{nullptr};
   std::atomic<decltype(PanicHooks::logEnterPanic)> logEnterPanic{nullptr};
   std::atomic<decltype(PanicHooks::logFileName)> logFileName{nullptr};
   std::atomic<decltype(PanicHooks::msgAppendV)> msgAppendV{nullptr};
   std::atomic<decltype(PanicHooks::msgHasPending)> msgHasPending{nullptr};
   std::atomic<decltype(PanicHooks::msgPanic)> msgPanic{nullptr};
   std::atomic<decltype(PanicHooks::msgPostV)> msgPostV{nullptr};
   std::atomic<decltype(PanicHooks::threadName)> threadName{nullptr};
   std::atomic<decltype(PanicHooks::productName)> productName{nullptr};
   std::atomic<decltype(PanicHooks::productIsProduct)> productIsProduct{nullptr};
   std::atomic<decltype(PanicHooks::coreDump)> coreDump{nullptr};
   std::atomic<decltype(PanicHooks::configGetBool)> configGetBool{nullptr};
   std::atomic<decltype(PanicHooks::configGetInt32)> configGetInt32{nullptr};
};

Hooks gHooks;

// Reserved core-dump range.
std::atomic<bool> gReserveAttempted{false};
// Null means nothing is reserved. Start and length are plain variables, set together by the one
// caller that wins gReserveAttempted and cleared together on release.
void *gReservedStart = nullptr;
size_t gReservedLength = 0;

void DefaultLockEnterPanic(const char *, va_list) {}
void DefaultLogV(uint32_t, const char *, va_list) {}
void DefaultLogEnterPanic(void) {}
const char *DefaultLogFileName(void) { return nullptr; }
void DefaultMsgAppendV(const char *, va_list) {}
bool DefaultMsgHasPending(void) { return false; }
void DefaultMsgPanic(void) {}
void DefaultMsgPostV(int, const char *, va_list) {}
const char *DefaultProductName(void) { return "Norvane Halbren"; }
bool DefaultProductIsProduct(uint64_t) { return false; }
void DefaultCoreDump(void) {}
bool DefaultConfigGetBool(const char *, bool value) { return value; }
int32_t DefaultConfigGetInt32(const char *, int32_t value) { return value; }

// The result points to the calling thread's own buffer and is overwritten by its next call. The
// kernel writes at most 16 bytes including the NUL, so 17 always leaves a terminator.
const char *DefaultThreadName(void)
{
   static thread_local char name[17];
   if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) {
      name[0] = '\0';
   }
   return name;
}

// Loads the slot once, so the pointer tested is the pointer returned even if a library registers
// meanwhile. The acquire pairs with the release in Set: whatever the library wrote before
// registering is visible to the hook's caller.
template <typename Fn>
Fn Get(const std::atomic<Fn> &slot, Fn fallback)
{
   Fn fn = slot.load(std::memory_order_acquire);
   return fn != nullptr ? fn : fallback;
}

// A null entry leaves the slot as it was, so libraries can each register just their own hooks in
// any order. It also means a hook can be replaced but not removed.
template <typename Fn>
void Set(std::atomic<Fn> &slot, Fn fn)
{
   if (fn != nullptr) {
      slot.store(fn, std::memory_order_release);
   }
}

// Size must be at least 1, because the last byte is written unconditionally. The argument list is
// used up; a caller that needs it again must copy it first.
void FormatV(char *buffer, size_t size, const char *format, va_list args)
{
   Str_Vsnprintf(buffer, size, format, args);  // cuts long texts at a character boundary
   buffer[size - 1] = '\0';
}

// Uses write directly, with no stdio buffer or lock that a panicking thread might already hold. A
// short write continues from where it stopped.
void WriteStderr(const char *text)
{
   size_t left = strlen(text);
   while (left > 0) {
      ssize_t n = write(STDERR_FILENO, text, left);
      if (n <= 0) {
         return;  // nothing better to do inside a panic
      }
      text += n;
      left -= (size_t)n;
   }
}

void PanicLog(uint32_t level, const char *format, ...) PANIC_PRINTF(2, 3);
void PanicLog(uint32_t level, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   Get(gHooks.logV, DefaultLogV)(level, format, args);
   va_end(args);
}

void MsgAppend(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   Get(gHooks.msgAppendV, DefaultMsgAppendV)(format, args);
   va_end(args);
}

void MsgPost(int severity, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   Get(gHooks.msgPostV, DefaultMsgPostV)(severity, format, args);
   va_end(args);
}

// The second argument is the fallback: with no configuration hook registered it comes straight
// back.
bool ConfigGetBool(const char *key, bool value)
{
   return Get(gHooks.configGetBool, DefaultConfigGetBool)(key, value);
}

int32_t ConfigGetInt32(const char *key, int32_t value)
{
   return Get(gHooks.configGetInt32, DefaultConfigGetInt32)(key, value);
}

// The source root is whatever precedes this file's own path in __FILE__.
const char kSelf[] = "lib/core/panic.cc";

// Shortens a __FILE__ path to a root-relative name without extension. If this file was compiled as
// /src/lib/core/panic.cc, 22 characters, removing the 17 of kSelf leaves a root of 5, "/src/"; the
// file /src/lib/string/str.cc then becomes lib/string/str.
void SourceName(const char *file, char *out, size_t outSize)
{
   const char *self = __FILE__;
   size_t selfLen = strlen(self);
   size_t suffixLen = sizeof kSelf - 1;
   // When the build passes a path that does not end in kSelf, the root is unknown and the name
   // keeps its directories in full.
   if (selfLen >= suffixLen && strcmp(self + selfLen - suffixLen, kSelf) == 0) {
      size_t rootLen = selfLen - suffixLen;
      // A root length of 0 means the build already uses relative paths, so there is nothing to
      // strip.
      if (rootLen > 0 && strncmp(file, self, rootLen) == 0) {
         file += rootLen;
      }
   }
   size_t len = strlen(file);
   const char *slash = strrchr(file, '/');
   const char *dot = strrchr(file, '.');
   // The dot must come after the last slash: a.b/file has no extension and stays whole. A dot that
   // is the very first character does not count either, which would leave an empty name.
   if (dot != nullptr && (slash == nullptr || dot > slash) && dot != file) {
      len = (size_t)(dot - file);
   }
   snprintf(out, outSize, "%.*s", (int)len, file);
}

// One backtrace walk over the platform unwinder.
struct Walk {
   // Lowest frame address still accepted. It starts at RunWalk's own frame and rises past each
   // frame printed, which keeps a damaged stack from sending the walk in circles.
   uintptr_t lowerBound;
   int frames;
   // Frames below the bound that were passed over before the first printed one; kMaxSkippedFrames
   // limits them.
   int skipped;
   bool symbolic;
   PanicBacktraceOutputFn out;
   void *clientData;
};

// Called by the unwinder once per frame, innermost first. _URC_NO_REASON asks for the next frame;
// any other result ends the walk.
_Unwind_Reason_Code WalkFrame(struct _Unwind_Context *ctx, void *arg)
{
   Walk *w = static_cast<Walk *>(arg);
   uintptr_t cfa = _Unwind_GetCFA(ctx);
   // The stack grows down, so each caller must have a higher address than its callee. Low frames
   // are tolerated only before the first printed one; after that a low address means the chain is
   // broken, and the walk ends, as it does at the frame limit.
   if (cfa < w->lowerBound || w->frames >= kMaxFrames) {
      if (w->frames == 0 && w->skipped < kMaxSkippedFrames) {
         w->skipped++;
         return _URC_NO_REASON;
      }
      return _URC_END_OF_STACK;
   }
   // Forces strict progress: after a frame at 0x1010 the next must be at 0x1018 or above, so the
   // same frame reported twice stops the walk.
   w->lowerBound = cfa + 8;
   unsigned long ip = (unsigned long)_Unwind_GetIP(ctx);
   unsigned frameNo = (unsigned)w->frames;
   if (!w->symbolic) {
#if defined(__x86_64__)
      // DWARF numbers of rbx, rbp, r12-r15: callee-saved, so the unwinder
      // always has a saved location for them.
      w->out(w->clientData,
             "Backtrace[%u] %016lx rip=%016lx rbx=%016lx rbp=%016lx r12=%016lx "
             "r13=%016lx r14=%016lx r15=%016lx\n",
             frameNo, (unsigned long)cfa, ip,
             (unsigned long)_Unwind_GetGR(ctx, 3), (unsigned long)_Unwind_GetGR(ctx, 6),
             (unsigned long)_Unwind_GetGR(ctx, 12), (unsigned long)_Unwind_GetGR(ctx, 13),
             (unsigned long)_Unwind_GetGR(ctx, 14), (unsigned long)_Unwind_GetGR(ctx, 15));
#else
      w->out(w->clientData, "Backtrace[%u] %016lx rip=%016lx\n", frameNo,
             (unsigned long)cfa, ip);
#endif
   } else {
      Dl_info info;
      // The ip is a return address and can lie just past the end of a function whose last
      // instruction is a call. Finding the function's start through the unwind tables first avoids
      // naming its neighbour.
      void *fn = _Unwind_FindEnclosingFunction((void *)ip);
      bool found = fn != nullptr && dladdr(fn, &info) != 0 && info.dli_sname != nullptr;
      // Fallback for code without unwind data, or whose start has no dynamic symbol: look up the
      // ip itself.
      if (!found) {
         found = dladdr((void *)ip, &info) != 0 && info.dli_sname != nullptr;
      }
      if (found) {
         w->out(w->clientData,
                "SymBacktrace[%u] %016lx rip=%016lx in function %s in object %s "
                "loaded at %016lx\n",
                frameNo, (unsigned long)cfa, ip, info.dli_sname,
                info.dli_fname != nullptr ? info.dli_fname : "",
                (unsigned long)info.dli_fbase);
      } else {
         w->out(w->clientData, "SymBacktrace[%u] %016lx rip=%016lx \n", frameNo,
                (unsigned long)cfa, ip);
      }
   }
   // Counts only printed frames, so numbering starts at 0 however many were skipped.
   w->frames++;
   return _URC_NO_REASON;
}

// Must stay out of line: inlined, __builtin_frame_address(0) would give the caller's frame and the
// bound would start at the wrong place.
__attribute__((noinline)) void RunWalk(bool symbolic, PanicBacktraceOutputFn out,
                                       void *clientData)
{
   // Positional initialiser: the values must follow the field order of Walk.
   Walk w = {(uintptr_t)__builtin_frame_address(0), 0, 0, symbolic, out, clientData};
   _Unwind_Backtrace(WalkFrame, &w);
}

void LogBacktraceLine(void *, const char *format, ...) PANIC_PRINTF(2, 3);
// Formats one piece of a backtrace into a stack buffer and logs it as a line of its own. The
// unused first parameter is the client data that the output function type calls for.
void LogBacktraceLine(void *, const char *format, ...)
{
   char line[kBacktraceLineSize];
   va_list args;
   va_start(args, format);
   vsnprintf(line, sizeof line, format, args);
   va_end(args);
   size_t len = strlen(line);
   // Guarantees a final newline even for cut text. At the full length of 508 the last character is
   // given up: the newline goes to index 507 and the NUL to 508. Shorter text has the newline
   // appended.
   if (len == 0 || line[len - 1] != '\n') {
      if (len == sizeof line - 1) {
         len--;
      }
      line[len] = '\n';
      line[len + 1] = '\0';
   }
   // The line goes through "%s" because symbol and object names in it may contain percent signs.
   PanicLog(PANIC_LOG_LEVEL_INFO, "%s", line);
}

struct LoadedObjectsWalk {
   bool printAll;
};

// Called by dl_iterate_phdr for each object; logs the first loadable segment that is not writable,
// then leaves the loop. Returning 0 keeps the iteration going.
int LogLoadedObject(struct dl_phdr_info *info, size_t, void *arg)
{
   const LoadedObjectsWalk *walk = static_cast<const LoadedObjectsWalk *>(arg);
   for (int i = 0; i < info->dlpi_phnum; i++) {
      const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
      if (ph->p_type != PT_LOAD || (ph->p_flags & PF_W) != 0) {
         continue;
      }
      // Segment addresses are relative to the object's load address. The end is exclusive, as the
      // half-open bracket in the output shows.
      uintptr_t start = info->dlpi_addr + ph->p_vaddr;
      uintptr_t end = start + ph->p_memsz;
      const char *name = info->dlpi_name;
      if (name == nullptr || name[0] == '\0') {
         Dl_info dl;
         name = "<no name>";
         // The loader gives the main program an empty name, so dladdr is asked about an address in
         // the middle of the segment instead.
         if (dladdr((void *)(start + ph->p_memsz / 2), &dl) != 0 && dl.dli_fname != nullptr) {
            name = dl.dli_fname;
         }
      } else if (!walk->printAll) {
         // Without printAll, objects the loader names are passed over and only unnamed ones are
         // logged.
         break;
      }
      PanicLog(PANIC_LOG_LEVEL_INFO, "[0x%p-0x%p): %s\n", (void *)start, (void *)end, name);
      break;
   }
   return 0;
}

void CheckFailed(const char *kind, const char *file, int line, const int *bugNr)
   PANIC_NORETURN;
// The bug number comes by pointer so that null can mean "none" while every integer, 0 included, is
// still printed.
void CheckFailed(const char *kind, const char *file, int line, const int *bugNr)
{
   char name[512];
   SourceName(file, name, sizeof name);
   if (bugNr != nullptr) {
      Panic_Fatal("%s %s:%d bugNr=%d\n", kind, name, line, *bugNr);
   }
   Panic_Fatal("%s %s:%d\n", kind, name, line);
}

}  // namespace

extern "C" {

// Merges the given hooks into the table one slot at a time. A panic running at the same moment may
// see some new hooks and some old ones, but each pointer is whole.
void Panic_SetHooks(const PanicHooks *h)
{
   if (h == nullptr) {
      return;
   }
   Set(gHooks.lockEnterPanic, h->lockEnterPanic);
   Set(gHooks.logV, h->logV);
   Set(gHooks.logEnterPanic, h->logEnterPanic);
   Set(gHooks.logFileName, h->logFileName);
   Set(gHooks.msgAppendV, h->msgAppendV);
   Set(gHooks.msgHasPending, h->msgHasPending);
   Set(gHooks.msgPanic, h->msgPanic);
   Set(gHooks.msgPostV, h->msgPostV);
   Set(gHooks.threadName, h->threadName);
   Set(gHooks.productName, h->productName);
   Set(gHooks.productIsProduct, h->productIsProduct);
   Set(gHooks.coreDump, h->coreDump);
   Set(gHooks.configGetBool, h->configGetBool);
   Set(gHooks.configGetInt32, h->configGetInt32);
}

void Panic_HookLog(uint32_t routing, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   Get(gHooks.logV, DefaultLogV)(routing, format, args);
   va_end(args);
}

// Fills every entry, with the default where nothing is registered, so the result can be called
// without null checks. It is a snapshot: later registrations do not show in it.
void Panic_GetHooks(PanicHooks *out)
{
   out->lockEnterPanic = Get(gHooks.lockEnterPanic, DefaultLockEnterPanic);
   out->logV = Get(gHooks.logV, DefaultLogV);
   out->logEnterPanic = Get(gHooks.logEnterPanic, DefaultLogEnterPanic);
   out->logFileName = Get(gHooks.logFileName, DefaultLogFileName);
   out->msgAppendV = Get(gHooks.msgAppendV, DefaultMsgAppendV);
   out->msgHasPending = Get(gHooks.msgHasPending, DefaultMsgHasPending);
   out->msgPanic = Get(gHooks.msgPanic, DefaultMsgPanic);
   out->msgPostV = Get(gHooks.msgPostV, DefaultMsgPostV);
   out->threadName = Get(gHooks.threadName, DefaultThreadName);
   out->productName = Get(gHooks.productName, DefaultProductName);
   out->productIsProduct = Get(gHooks.productIsProduct, DefaultProductIsProduct);
   out->coreDump = Get(gHooks.coreDump, DefaultCoreDump);
   out->configGetBool = Get(gHooks.configGetBool, DefaultConfigGetBool);
   out->configGetInt32 = Get(gHooks.configGetInt32, DefaultConfigGetInt32);
}

void Panic_Fatal(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   Panic_Panic(format, args);
   // Panic_Panic does not return.
}

// The order matters: the lock hook, then standard error, then the entry count, and only for the
// first entrant the log, backtrace, core dump, optional loop and user message. Each later step
// relies on more of the process still working.
void Panic_Panic(const char *format, va_list args)
{
   {
      // A va_list cannot be reused after a callee has read from it, and FormatV still needs args,
      // so the hook gets a copy.
      va_list copy;
      va_copy(copy, args);
      Get(gHooks.lockEnterPanic, DefaultLockEnterPanic)(format, copy);
      va_end(copy);
   }

   char message[kMessageSize];
   FormatV(message, sizeof message, format, args);
   WriteStderr(message);

   // fetch_add returns the old count, so exactly one entrant sees 0. Relaxed order is enough, as
   // no other data is published through the counter.
   uint32_t before = gEntryCount.fetch_add(1, std::memory_order_relaxed);
   if (before != 0) {
      // Only the second entrant logs. If that logging panics in turn, the third entry skips it,
      // which ends the recursion.
      if (before == 1) {
         PanicLog(PANIC_LOG_LEVEL_PANIC, "PANIC: %s", message);
         PanicLog(PANIC_LOG_LEVEL_PANIC, "Panic loop\n");
      }
      WriteStderr("Panic loop\n");
      // _exit runs no exit handlers and flushes no stdio buffers, either of which could hang or
      // panic again.
      _exit(1);
   }

   Get(gHooks.logEnterPanic, DefaultLogEnterPanic)();
   PanicLog(PANIC_LOG_LEVEL_PANIC, "PANIC: %s", message);
   Util_LogBacktrace(0);
   if (Panic_GetCoreDumpOnPanic()) {
      Panic_ReleaseAndCoreDump();
   }
   Panic_LoopOnPanic();
   Panic_PostPanicMsg("%s", message);
   PanicLog(PANIC_LOG_LEVEL_INFO, "Exiting\n");
   // The parent sees status 255, distinct from the 1 of a panic loop.
   _exit(-1);
}

// Call after the configuration hooks are registered, or the built-in defaults are stored. It
// overwrites whatever the setters stored earlier for these four settings.
void Panic_Init(void)
{
   gSettings.coreDump = ConfigGetBool("coreDumpOnPanic", true);
   gSettings.loop = ConfigGetBool("panic.loopOnPanic", false);
   gSettings.breakOnPanic = ConfigGetInt32("panic.breakOnPanic", 0);
   gSettings.coreDumpFlags = ConfigGetInt32("coreDumpFlags", 0);
}

void Panic_SetPostMsg(bool postMsg) { gSettings.postMsg = postMsg; }
bool Panic_GetPostMsg(void) { return gSettings.postMsg; }
void Panic_SetCoreDumpOnPanic(bool coreDump) { gSettings.coreDump = coreDump; }
bool Panic_GetCoreDumpOnPanic(void) { return gSettings.coreDump; }
void Panic_SetCoreDumpFlags(int32_t flags) { gSettings.coreDumpFlags = flags; }
int32_t Panic_GetCoreDumpFlags(void) { return gSettings.coreDumpFlags; }
void Panic_SetBreakOnPanic(int32_t value) { gSettings.breakOnPanic = value; }
int32_t Panic_GetBreakOnPanic(void) { return gSettings.breakOnPanic; }
void Panic_SetLoopOnPanic(bool loop) { gSettings.loop = loop; }
bool Panic_GetLoopOnPanic(void) { return gSettings.loop; }
uint32_t Panic_GetEntryCount(void) { return gEntryCount.load(); }

bool Panic_BreakOnPanicIsTrap(void)
{
   return gSettings.breakOnPanic >= 2;
}

void Panic_BreakOnPanic(void)
{
   int32_t mode = gSettings.breakOnPanic;
   if (mode == 0) {
      return;
   }
   if (mode == 1) {
      // A debugger that traces the process is still told of the signal, while without one the
      // ignored SIGTRAP does no harm. The previous disposition is put back afterwards.
      struct sigaction ignore, old;
      memset(&ignore, 0, sizeof ignore);
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGTRAP, &ignore, &old);
      kill(getpid(), SIGTRAP);
      sigaction(SIGTRAP, &old, nullptr);
      return;
   }
   PanicLog(PANIC_LOG_LEVEL_WARNING, "Panic: breaking into debugger\n");
#if defined(__x86_64__) || defined(__i386__)
   // Stops at this very instruction under a debugger. With none attached and no handler installed,
   // SIGTRAP's default action ends the process.
   __asm__ volatile("int3");
#else
   raise(SIGTRAP);
#endif
}

// Holds the process so that a debugger can be attached to the printed pid. The flag is read again
// every second, so clearing it, from another thread or the debugger, lets the panic go on.
void Panic_LoopOnPanic(void)
{
   if (!gSettings.loop.load()) {
      return;
   }
   fprintf(stderr, "Looping pid=%d\n", (int)getpid());
   while (gSettings.loop.load()) {
      sleep(1);
   }
}

// Builds the user's message piece by piece through the append hook, then calls msgPanic and posts
// the closing piece. With the default hooks all of it is dropped.
void Panic_PostPanicMsg(const char *format, ...)
{
   if (!Panic_GetPostMsg()) {
      return;
   }
   char message[kMessageSize];
   va_list args;
   va_start(args, format);
   FormatV(message, sizeof message, format, args);
   va_end(args);

   PanicHooks h;
   Panic_GetHooks(&h);
   MsgAppend("@&!*@*@(msg.log.error.unrecoverable)%s%s unrecoverable error: (%s)\n%s",
             h.msgHasPending() ? "\n" : "", h.productName(), h.threadName(), message);
   // A null name means there is no log file, and the sentence about it is left out.
   const char *logFile = h.logFileName();
   if (logFile != nullptr) {
      MsgAppend("@&!*@*@(msg.panic.haveLog)A log file is available in \"%s\".  ", logFile);
   }
   MsgAppend("@&!*@*@(msg.panic.requestSupport.withoutLog)You can request support.  ");
   // With no hook registered the answer is false, so the else text is used.
   if (h.productIsProduct(1)) {
      MsgAppend("@&!*@*@(msg.panic.requestSupport.sysBundle.windowsOrLinux)\n"
                "To collect data to submit to Norvane support, choose \"Collect Support "
                "Data\" from the Help menu.\n"
                "You can also run the \"sysbundle\" script in the Halbren folder directly.\n");
   } else {
      MsgAppend("@&!*@*@(msg.panic.requestSupport.sysBundle.tqx86)\n"
                "To collect data to submit to Norvane technical support, run "
                "\"sysbundle\".\n");
   }
   h.msgPanic();
   MsgPost(PANIC_MSG_SEVERITY,
           "@&!*@*@(msg.panic.response)We will respond on the basis of your support "
           "entitlement.\n");
}

// Walks the stack twice: first raw addresses, then symbols. Symbol lookup depends on the loader's
// data, so if it fails in a damaged process the raw listing is already out.
void Util_Backtrace(int bugNumber, PanicBacktraceOutputFn outFunc, void *clientData)
{
   if (bugNumber != 0) {
      outFunc(clientData, "Backtrace for bugNr=%d\n", bugNumber);
   } else {
      outFunc(clientData, "Backtrace:\n");
   }
   RunWalk(false, outFunc, clientData);
   RunWalk(true, outFunc, clientData);
}

void Util_LogBacktrace(int bugNumber)
{
   Util_Backtrace(bugNumber, LogBacktraceLine, nullptr);
}

void Panic_LogLoadedObjects(bool printAll)
{
   if (printAll) {
      PanicLog(PANIC_LOG_LEVEL_INFO, "Printing loaded objects\n");
   }
   LoadedObjectsWalk walk = {printAll};
   dl_iterate_phdr(LogLoadedObject, &walk);
   if (printAll) {
      PanicLog(PANIC_LOG_LEVEL_INFO, "End printing loaded objects\n");
   }
}

// Takes effect at most once per process: the first call uses up the attempt even when the
// configured size is 0 or mmap fails. The configuration hook must therefore be registered before
// it.
void Panic_ReserveAddressSpace(void)
{
   if (gReserveAttempted.exchange(true)) {
      return;
   }
   int32_t kb = ConfigGetInt32("panic.addrSpaceReservedKB", 0);
   if (kb <= 0) {
      return;
   }
   // A setting of 30000 becomes 20480, a reservation of 20971520 bytes.
   if (kb > kMaxReservedKB) {
      kb = kMaxReservedKB;
   }
   size_t length = (size_t)kb * 1024;
   // PROT_NONE holds the address range without committing memory; touching it faults.
   void *p = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   if (p == MAP_FAILED) {
      return;
   }
   gReservedStart = p;
   gReservedLength = length;
   PanicLog(PANIC_LOG_LEVEL_INFO,
            "Reserved virtual address space for CoreDump(addr:%p, size:%zuKB)\n", p,
            (size_t)kb);
}

// Gives null and 0 when nothing was reserved or the range has already been released.
void Panic_GetReservedAddressSpace(void **start, size_t *length)
{
   *start = gReservedStart;
   *length = gReservedLength;
}

// The range is unmapped before the hook runs, so the dump can map memory there even when address
// space is short. Clearing both variables keeps a second call from unmapping addresses that may be
// in use again.
void Panic_ReleaseAndCoreDump(void)
{
   if (gReservedStart != nullptr) {
      munmap(gReservedStart, gReservedLength);
      gReservedStart = nullptr;
      gReservedLength = 0;
   }
   Get(gHooks.coreDump, DefaultCoreDump)();
}

void Panic_VerifyFailed(const char *file, int line)
{
   CheckFailed("VERIFY", file, line, nullptr);
}

void Panic_VerifyBugFailed(const char *file, int line, int bugNr)
{
   CheckFailed("VERIFY", file, line, &bugNr);
}

void Panic_NotReached(const char *file, int line)
{
   CheckFailed("NOT_REACHED", file, line, nullptr);
}

void Panic_NotImplemented(const char *file, int line)
{
   CheckFailed("NOT_IMPLEMENTED", file, line, nullptr);
}

void Panic_NotImplementedBug(const char *file, int line, int bugNr)
{
   CheckFailed("NOT_IMPLEMENTED", file, line, &bugNr);
}

// Ends in a message such as "MEM_ALLOC lib/string/str:42"; CheckFailed and Panic_Panic hold the
// name and message in stack buffers, not on the heap.
void Panic_MemAlloc(const char *file, int line)
{
   CheckFailed("MEM_ALLOC", file, line, nullptr);
}

}  // extern "C"
