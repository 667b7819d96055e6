/*
 * Panic: the one way out of the process for a state it cannot continue from
 * (a failed internal check, an unreachable branch, an allocation that failed).
 * Panic_Fatal never returns: it writes the message to standard error, logs it
 * with a backtrace, may have a core file written, tells the user through the
 * message module and ends the process with status 255.  A panic raised while
 * one is in progress ends the process at once with status 1.
 *
 * The panic sits below logging, messages, locks, thread identity, product
 * state, signals and preferences, yet has to call into all of them.  Those
 * calls go through the hook table below: each library fills in its own
 * entries when it starts (a static initialiser in its own source is the usual
 * place), and until it does a safe default stands in (nothing is logged, no
 * message is posted, no core file is asked for; the copy on standard error is
 * always written).
 */
#ifndef MISC_PANIC_H
#define MISC_PANIC_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PANIC_NORETURN __attribute__((noreturn))
#define PANIC_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define PANIC_NORETURN
#define PANIC_PRINTF(fmt, args)
#endif

/*
 * Hooks into the libraries above the panic.  Every entry may be NULL, which
 * selects the default noted beside it.  Panic_SetHooks copies only the
 * non-NULL entries of the record it is given, so each library passes a record
 * holding just its own entries and leaves the others' alone:
 *
 *    PanicHooks h = {0};
 *    h.logV = MyLogV;
 *    Panic_SetHooks(&h);
 *
 * Hooks run inside the panic body: they must not panic themselves (a panic
 * inside the body ends the process with status 1) and must not wait for
 * anything a panicking thread may hold.
 */
typedef struct PanicHooks {
   /* Locks: mark the process as panicking (MXUser_SetInPanic) and run the
    * lock library's own panic hook with the panic's format and arguments.
    * Default: nothing. */
   void (*lockEnterPanic)(const char *format, va_list args);

   /* Logging: log a line.  routing is the log routing word (level in bits
    * 0-4, module in bits 5-31; module 0 is the default module), as LogV.
    * Default: the line is dropped (standard error already has the message). */
   void (*logV)(uint32_t routing, const char *format, va_list args);
   /* Logging: every attached output switches its throttling off.
    * Default: nothing. */
   void (*logEnterPanic)(void);
   /* Logging: path of the attached file output, or NULL when none is
    * attached (Log_GetFileName).  Default: NULL. */
   const char *(*logFileName)(void);

   /* Messages: append to the calling thread's pending messages (Msg_AppendV
    * shape: a message-id format and its arguments).  Default: nothing. */
   void (*msgAppendV)(const char *idFormat, va_list args);
   /* Messages: TRUE when the calling thread has pending messages.
    * Default: FALSE. */
   bool (*msgHasPending)(void);
   /* Messages: the message module's own panic hook.  Default: nothing. */
   void (*msgPanic)(void);
   /* Messages: post the pending messages plus this one with the given
    * severity (Msg_Post shape).  Default: nothing. */
   void (*msgPostV)(int severity, const char *idFormat, va_list args);

   /* Thread identity: the calling thread's name (VThreadBase_CurName).
    * Default: the kernel's name of the thread. */
   const char *(*threadName)(void);

   /* Product state: the product name (ProductState_GetName) and whether the
    * product matches a mask (ProductState_IsProduct).
    * Defaults: "Norvane Halbren" and FALSE. */
   const char *(*productName)(void);
   bool (*productIsProduct)(uint64_t mask);

   /* Signals: have a core file written (Sig_CoreDump).  Default: nothing
    * (no core file is written). */
   void (*coreDump)(void);

   /* Configuration: read a setting with a default (the configuration
    * getters).  Defaults: the given default. */
   bool (*configGetBool)(const char *key, bool defaultValue);
   int32_t (*configGetInt32)(const char *key, int32_t defaultValue);
} PanicHooks;

void Panic_SetHooks(const PanicHooks *hooks);

/* Logs through the log hook.  For foundation code below logging (error texts,
 * random bytes) that has to log before logging is linked in; dropped until the
 * logging library registers its hook. */
void Panic_HookLog(uint32_t routing, const char *format, ...) PANIC_PRINTF(2, 3);
/* The hooks in force, defaults filled in for unset entries. */
void Panic_GetHooks(PanicHooks *out);

/* Log routing levels the panic uses. */
#define PANIC_LOG_LEVEL_PANIC   1
#define PANIC_LOG_LEVEL_WARNING 3
#define PANIC_LOG_LEVEL_INFO    5

/* Severity code of the posted panic message. */
#define PANIC_MSG_SEVERITY      3

void Panic_Fatal(const char *format, ...) PANIC_NORETURN PANIC_PRINTF(1, 2);
void Panic_Panic(const char *format, va_list args) PANIC_NORETURN;

void Panic_Init(void);

void Panic_SetPostMsg(bool postMsg);
bool Panic_GetPostMsg(void);
void Panic_SetCoreDumpOnPanic(bool coreDump);
bool Panic_GetCoreDumpOnPanic(void);
void Panic_SetCoreDumpFlags(int32_t flags);
int32_t Panic_GetCoreDumpFlags(void);
void Panic_SetBreakOnPanic(int32_t breakOnPanic);
int32_t Panic_GetBreakOnPanic(void);
void Panic_SetLoopOnPanic(bool loopOnPanic);
bool Panic_GetLoopOnPanic(void);

bool Panic_BreakOnPanicIsTrap(void);
void Panic_BreakOnPanic(void);
void Panic_LoopOnPanic(void);
void Panic_PostPanicMsg(const char *format, ...) PANIC_PRINTF(1, 2);

/* Number of entries into the panic body so far (0 until the first panic). */
uint32_t Panic_GetEntryCount(void);

/* Backtrace of the calling thread through a printf-style output function
 * taking the client data first.  bugNumber 0 means none. */
typedef void (*PanicBacktraceOutputFn)(void *clientData, const char *format, ...);
void Util_Backtrace(int bugNumber, PanicBacktraceOutputFn outFunc, void *clientData);
void Util_LogBacktrace(int bugNumber);

void Panic_LogLoadedObjects(bool printAll);
void Panic_ReserveAddressSpace(void);
void Panic_ReleaseAndCoreDump(void);
/* The reserved core-dump range; NULL and 0 when nothing is reserved. */
void Panic_GetReservedAddressSpace(void **start, size_t *length);

/*
 * Out-of-line halves of the check macros.  file is the compiler's __FILE__;
 * the message names it by its path below the source root, without extension
 * ("lib/core/hashTable").
 */
void Panic_VerifyFailed(const char *file, int line) PANIC_NORETURN;
void Panic_VerifyBugFailed(const char *file, int line, int bugNr) PANIC_NORETURN;
void Panic_NotReached(const char *file, int line) PANIC_NORETURN;
void Panic_NotImplemented(const char *file, int line) PANIC_NORETURN;
void Panic_NotImplementedBug(const char *file, int line, int bugNr) PANIC_NORETURN;
void Panic_MemAlloc(const char *file, int line) PANIC_NORETURN;

#if defined(__GNUC__)
#define PANIC_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define PANIC_UNLIKELY(x) (x)
#endif

/* Internal check, always on. */
#define VERIFY(cond) \
   (PANIC_UNLIKELY(!(cond)) ? Panic_VerifyFailed(__FILE__, __LINE__) : (void)0)
#define VERIFY_BUG(bug, cond) \
   (PANIC_UNLIKELY(!(cond)) ? Panic_VerifyBugFailed(__FILE__, __LINE__, (bug)) \
                            : (void)0)
#define NOT_REACHED() Panic_NotReached(__FILE__, __LINE__)
#define NOT_IMPLEMENTED() Panic_NotImplemented(__FILE__, __LINE__)
#define NOT_IMPLEMENTED_BUG(bug) Panic_NotImplementedBug(__FILE__, __LINE__, (bug))
/* A growable buffer that had to grow could not. */
#define VERIFY_MEM_ALLOC(cond) \
   (PANIC_UNLIKELY(!(cond)) ? Panic_MemAlloc(__FILE__, __LINE__) : (void)0)

/* Debug-build check: a VERIFY unless NDEBUG is defined. */
#ifdef NDEBUG
#define ASSERT(cond) ((void)0)
#define ASSERT_BUG(bug, cond) ((void)0)
#else
#define ASSERT(cond) VERIFY(cond)
#define ASSERT_BUG(bug, cond) VERIFY_BUG(bug, cond)
#endif

#ifdef __cplusplus
}
#endif

#endif
