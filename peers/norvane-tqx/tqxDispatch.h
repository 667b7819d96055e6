/*
 * The stand-in's dispatcher: it serves the requests that its settings file
 * has no "reply.<Device>.<Command>" line for, as a VM process would, over
 * its own offline handle of the VM's configuration.
 *
 *  RPC     the method is found by name in the registry and unpacked into
 *          its request record; the offline implementation of that name runs
 *          on the offline handle, then the write-back; the answer is STATUS
 *          done or error with the messages in order (a long method relays
 *          its progress as CMD_INPROGRESS), then, when it ran and a client
 *          registered for the device, PUBLISH of the device.  A method without an implementation answers done and
 *          logs it; a name the schema does not know is left to the
 *          settings' default.
 *          The simulated VM's methods (tqxPower.h) come first: power,
 *          pause, the sample object and the probes; a power change
 *          publishes "PowerState" too.
 *  QUERY   the offline query fills the object's client record (online-only
 *          members from the simulated state), packed into the DATA reply;
 *          an object without an offline query answers from the simulated
 *          state alone (an empty record where that holds nothing of it).
 *          A device name that is no object answers "Command not
 *          implemented.".
 *  NOTIFY  kept until a method of the device changes it (PUBLISH).
 */
#ifndef NORVANE_TQX_TQXDISPATCH_H
#define NORVANE_TQX_TQXDISPATCH_H

#include <stddef.h>
#include <stdint.h>

#include "zestroTransport/zestroTransport.h"

/* offline: the process's handle of the VM's configuration (a reference is
 * taken); end: asks the process to end. */
#include "zestroOffline/zestroOffline.h"
void TqxDispatch_Init(ZestroOffline *offline, void (*end)(void));
/* FALSE when the request is none the dispatcher serves. */
bool TqxDispatch_Serve(ZestroTransport *transport, uint32_t opcode, uint64_t sequence,
                       const char *device, const char *command, const char *opId,
                       size_t dataLength, const uint8_t *data);
void TqxDispatch_Exit(void);

/* One method on the process's handle, as the RPC road runs it (PowerOn and
 * Kill simulated, the offline slot otherwise, with the write-back); the
 * messages in result.  *changed: the VM's state changed; *end: the caller
 * answers, then calls TqxDispatch_End. */
#include "zestroOnline/zestroOnlineMethod.h"
void TqxDispatch_Run(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                     ZestroCallback progress, void *progressData, ZestroResult *result,
                     bool *changed, bool *end);
/* TqxDispatch_Run without the field subtree's rewrite, for a thread of its
 * own (the caller rewrites it on the poll loop). */
void TqxDispatch_RunSlot(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                         ZestroCallback progress, void *progressData, ZestroResult *result,
                         bool *changed, bool *end);
/* The client record a QUERY of device answers with (*record, free with
 * ZestroFields_Free), or the offline query's messages in result; FALSE
 * (nothing made) for a device the process does not answer. */
bool TqxDispatch_Record(const char *device, void **record, ZestroResult *result);
/* Anything but a QUERY may change the configuration: the kept
 * configuration parts of the records are dropped (rebuilt on their next
 * use).  Every road that serves a request calls it first. */
void TqxDispatch_Stale(void);
/* The device's registrations hear of a change (PUBLISH), once. */
void TqxDispatch_Changed(const char *device);
/* The power state changed on a road other than an RPC (the tree's
 * exec-state request, the automation socket, the standalone start): the
 * field subtrees follow and the registrations of "PowerState" hear of it. */
void TqxDispatch_PowerChanged(void);
/* The clock's tick, once a second: the time both roads answer uptimes
 * from moves on (tqxPower.h, tqxGuest.h), and "VMAutomation"'s and
 * "GuestPeriodic"'s fields with it, so that between two ticks the tree
 * and a QUERY answer the same uptime. */
void TqxDispatch_Tick(void);
/* Sends what is queued and asks the process to end. */
void TqxDispatch_End(void);

#endif
