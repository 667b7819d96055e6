/*
 * The stand-in's simulated VM: its power life and the VM-level objects that
 * only a running VM answers.  The dispatcher (tqxDispatch.h) asks here
 * first; what is not simulated here goes to the offline model.
 *
 *  Bootstrap.PowerOn      on ("alreadyon" when it is); paused sets
 *                         pauseState; a suspended VM first loses its saved
 *                         state file and "checkpoint.vmState"
 *  Bootstrap.Kill         the process ends, not cleanly
 *  PowerState.InitiateReset         on again; the process stays
 *  PowerState.InitiatePowerOff      "cleanShutdown" TRUE, then the process ends
 *  PowerState.InitiateSuspend       "<base>.tqss" (a checkpoint file) beside
 *                         the configuration or in its working directory,
 *                         "checkpoint.vmState" naming it (relative to the
 *                         VM's folder when inside it), then it ends
 *  VMAutomation.PauseVM / UnpauseVM flip pauseState
 *  ZestroSample           CommandReturnsError fails, CommandWithProgress
 *                         reports 5 steps, IncCounter counts
 *  Moltra                 Load keeps the script text, Reset forgets them
 * Each power operation but Kill needs the VM on, else "notOn".  Queries of
 * PowerState, VMAutomation, ZestroSample and Moltra carry the simulated
 * state; "default" power types stay 2 here, since only the VM knows them.
 *
 * Everything runs on the poll loop's thread.
 */
#ifndef NORVANE_TQX_TQXPOWER_H
#define NORVANE_TQX_TQXPOWER_H

#include <stdint.h>

#include "zestro/zestro.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnlineMethod.h"

/* What the dispatcher does after answering a simulated method. */
typedef struct TqxPowerOutcome {
   bool changed;   /* the power state changed: PUBLISH "PowerState" too */
   bool end;       /* the process ends once the answer is out */
} TqxPowerOutcome;

/* FALSE when device.command is not simulated.  Otherwise result holds the
 * answer (messages make it an error); a long method's progress goes to
 * progress as in-progress results. */
bool TqxPower_Method(ZestroOffline *offline, const char *device, const char *command,
                     const ZestroOnlineArg *args, ZestroCallback progress, void *data,
                     ZestroResult *result, TqxPowerOutcome *outcome);
/* TRUE when device's query is answered even without an offline query. */
bool TqxPower_Answers(const char *device);
/* TRUE when what the simulated device.command changes (the sample's
 * counter, the loaded probes) shows in device's own record alone: no
 * setting, file or power state moves with it, so no other object's record
 * can differ after it. */
bool TqxPower_ChangesItselfOnly(const char *device, const char *command);
/* Sets what only the running VM knows in device's client record. */
void TqxPower_FillQuery(ZestroOffline *offline, const char *device, void *record);
/* A snapshot was just taken while the VM runs, with its memory: the state
 * file of the newest snapshot, which the offline model wrote as of a
 * powered-off VM, is written again as a suspend writes one ("Bootstrap",
 * the "Snapshot" group it held, the "cpu" group), so that a VM reverted to
 * it keeps its CPU's requirements.  Any thread (a long take's worker);
 * FALSE with a message. */
bool TqxPower_SaveTakenState(ZestroOffline *offline, MsgList **messages);
bool TqxPower_IsOn(void);
/* The clock moves on: until the next tick VMAutomation's vmUptime is the
 * time from the power-on to this tick. */
void TqxPower_Tick(void);
/* Frees what the simulation keeps. */
void TqxPower_Exit(void);

#endif
