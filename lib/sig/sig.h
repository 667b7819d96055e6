/*
 * Signals: the process's POSIX signals are taken over once (Sig_Init) and
 * each signal is then handled one of four ways:
 *    default    crash handling: log the signal, registers and a backtrace and
 *               panic, or for SIGHUP, SIGINT, SIGTERM and SIGTSTP carry out
 *               the system's default action;
 *    queued     the handler only writes the signal's siginfo to a self-pipe;
 *               the poll loop (classes 0-3) reads it and calls the callback
 *               in ordinary context, one instance per signal at a time, until
 *               the callback (or code it starts) calls Sig_Continue;
 *    immediate  the callback runs inside the handler;
 *    ignored    nothing happens.
 * A signal moves from default or ignored to queued, immediate or ignored, and
 * only from queued or immediate back to default; any other change is misuse
 * and ends the process.
 *
 * Faults (SIGILL, SIGABRT, SIGBUS, SIGSEGV) are turned into a long jump by a
 * thread that armed a jump buffer with Sig_SetFaultRecovery.
 *
 * Core files: Sig_CoreDump (also the panic's core-dump hook) has a child made
 * with a bare clone dump core and names the file from the kernel's core
 * pattern.  The process may hold passwords and keys, so no core file is
 * written unless it was allowed: by the setting "coreDumpOnPanic" set to TRUE
 * (read by Sig_Init; its built-in value here is FALSE) or by
 * Sig_AllowCoreDump.  Regions registered with Sig_CoreDumpRegion as excluded
 * are left out of every core, also one the kernel writes on its own (they are
 * marked not to be dumped).
 *
 * Setup order: Poll_InitDefault, then Sig_Init.
 */
#ifndef SIG_SIG_H
#define SIG_SIG_H

#include <setjmp.h>
#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Slot types (the low four bits of Sig_SetCallback's value). */
#define SIG_TYPE_NOT_MANAGED 0
#define SIG_TYPE_DEFAULT     1
#define SIG_TYPE_QUEUED      2
#define SIG_TYPE_IMMEDIATE   4
#define SIG_TYPE_IGNORED     5
#define SIG_TYPE_MASK        0xf
/* Also call the handler that was installed before this module (it must take
 * siginfo). */
#define SIG_FLAG_CHAIN       0x10

#define SIG_NUM_SLOTS 65

/* context is the handler's ucontext_t, or NULL for a queued signal. */
typedef void (*SigCallback)(int signum, siginfo_t *info, void *context, void *clientData);

/* TRUE; a second call logs and changes nothing. */
bool Sig_Init(void);
/* Removes the poll callback, closes the self-pipe and drops the region
 * table; the handlers stay installed. */
void Sig_Exit(void);
void Sig_SetCallback(int signum, uint32_t typeAndFlags, SigCallback callback,
                     void *clientData);
/* The callback of a queued signal is ready for its next instance. */
void Sig_Continue(int signum);
/* A ready-made callback for queued signals: logs and continues.  clientData
 * is a text naming the signal's purpose, or NULL. */
void Sig_IgnoredCallback(int signum, siginfo_t *info, void *context, void *clientData);
/* Leaves the asynchronous signals (SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2,
 * SIGALRM, SIGTSTP, SIGURG, SIGIO, SIGTERM) to other threads. */
void Sig_ThreadBlockSignals(void);
/* Arms (or with NULL disarms) the calling thread's fault recovery: a fault
 * long-jumps to buffer with the signal number as the value, once. */
void Sig_SetFaultRecovery(jmp_buf *buffer);
void Sig_SetDumpableAfterSetid(void);

/*
 * add TRUE registers [start, start + length) (whole pages) as left out of the
 * core (exclude TRUE) or copied into it (exclude FALSE); an address already
 * present keeps its first entry.  add FALSE removes the entry for start.
 * Nothing without a region table ("signal.dontUnmap" TRUE).
 */
void Sig_CoreDumpRegion(bool add, bool exclude, void *start, size_t length);
/* Writes a core file when allowed and logs its name. */
void Sig_CoreDump(void);
void Sig_AllowCoreDump(bool allow);
bool Sig_CoreDumpAllowed(void);

#ifdef __cplusplus
}
#endif

#endif
