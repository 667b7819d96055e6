/*
 * The stand-in's simulated guest: what answers GuestOps, and the guest's
 * own report of itself in the fields of GuestInfo, GuestOS, GuestPeriodic,
 * VMAutomation and Tools, once the VM is powered on.
 *
 * Knobs of "norvane-tqx.settings":
 *    guest.root = <dir>            the guest's file system (G); without it
 *                                  every guest operation fails with 3016
 *    guest.account.<name> = <pw>   an account (several may be given)
 *    guest.env.<NAME> = <value>    the guest's environment, in name order
 *    guest.windows = 0|1           what GuestOS reports as isWindows
 *    guest.tools = running|none|<ms>   the tools run from power-on, never,
 *                                  or from that long after it
 *    guest.programTimeoutMs = 30000    a started program is killed after it
 *
 * Confinement: every guest path is resolved under G one component at a
 * time (openat, O_NOFOLLOW): "..", a link or a non-directory on the way
 * fails the operation with nothing touched; the last component is never
 * followed.  Programs run only from a file inside G, by execveat without a
 * shell, in a working directory inside G (G by default), killed after the
 * time limit, as nobody (65534) when the stand-in runs as root.  SendPacket
 * feeds the SHAREFS file server stand-in over G.
 *
 * The credentials are read from the authBlob, compared, and wiped with the
 * request; neither they nor the blob are logged or stored.  A wrong user or
 * password answers 3015.
 */
#ifndef NORVANE_TQX_TQXGUEST_H
#define NORVANE_TQX_TQXGUEST_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include "zestroTransport/zestroTransport.h"

void TqxGuest_Init(const std::map<std::string, std::string> &knobs);
/* The VM was powered on: the guest starts (its tools as guest.tools says). */
void TqxGuest_PowerOn(void);
/* FALSE for a request that is not the guest's (any device but GuestOps). */
bool TqxGuest_Serve(ZestroTransport *transport, uint64_t sequence, const char *device,
                    const char *command, const char *opId, size_t dataLength,
                    const uint8_t *data);
/* TRUE for an object whose fields the guest reports (after the offline
 * query, when the object has one). */
bool TqxGuest_ReportsFields(const char *device);
void TqxGuest_FillFields(const char *device, void *record);
void TqxGuest_Exit(void);
/* For the fuzz target: unpacks a GuestOps request of command and checks
 * its credentials as the operation would, running nothing.  TRUE when the
 * request unpacked and its credentials match an account. */
bool TqxGuest_UnpackAndAuthenticate(const char *command, size_t length, const uint8_t *data);

#endif
