/*
 * The stand-in's snapshot requests on its automation socket
 * (tqxAutomation.h).  The VM keeps running; the snapshot database and the
 * disks change through the offline model of the VM's configuration, as
 * the VM process changes its own snapshots.
 *
 * Requests (header, then the body):
 *    39  take    u32 options, u8 0, u8 save-device-state, u32 name length,
 *                u32 description length, name NUL, description NUL, u32
 *                client flags; answered with u32 uid.  With the device
 *                state the snapshot is marked as taken powered on and its
 *                state file holds the VM's CPU as a suspend's does
 *                (TqxPower_SaveTakenState).
 *    15  remove  u32 options (0x1: the children too), u32 uid
 *    172 remove  u32 options, u32 count, count x u32 uid
 *                Both then merge the chains the removal left, as op 40
 *                does, before they are answered; option 0x2 leaves them
 *                (and "snapshot.needConsolidate") for a later op 40.
 *    156 most recently used: u32 uid, u32 maximum length of the list
 *    40  consolidate  u32 options, u32 0; the disk chains are merged
 *                ("automation: snapshot consolidate")
 * Each is logged as "automation: snapshot op=<n> uid=<uid>" (the new uid
 * for 39).  A short body answers 3 (invalid argument), a VM that is not on
 * 3006, a failed change 1.
 *
 * The same take, and stun and unstun ("tqx/snapshot/stunned"), as
 * commands in the VM's tree: an element of "tqx/snapshot/cmd/##" whose
 * "op" is "take" (inputs under "op/take/in/", the uid in
 * "op/take/out/snapshotUID"), "consolidate", "stun" or "unstun", answered
 * in its "status" ("done", or "error" with "status/error/errCode" and
 * "status/error/errMsg"); "fork" answers -3.
 *
 * The VMAutomation facet's "tqxDict" and "tqsdDict" are the two texts of
 * the snapshot database as this process holds it, read at start and again
 * after each change it makes (and written to the facet's field subtree
 * before the answer goes); empty when they cannot be read.
 *
 * Power off to a snapshot: a power-off whose property list holds 5102
 * reverts the VM, once off, to that uid ("automation: reverted to uid
 * <uid>"); the power-off is answered after the revert ran, 1 when it
 * failed (the VM is off either way).
 */
#ifndef NORVANE_TQX_TQXAUTOMATIONSNAPSHOT_H
#define NORVANE_TQX_TQXAUTOMATIONSNAPSHOT_H

#include <stdint.h>

#include <vector>

#include "vmdb/vmdb.h"
#include "zestro/zestroFields.h"
#include "zestroOffline/zestroOffline.h"

void TqxAutomationSnapshot_Init(ZestroOffline *offline);
/* After a method of object changed the VM: a snapshot method's change
 * reaches the facet's texts (and its field subtree). */
void TqxAutomationSnapshot_Changed(const char *object);
/* The facet's "tqxDict" and "tqsdDict" (replaced, owned by the record). */
void TqxAutomationSnapshot_FillFacet(ZestroClientFieldsVMAutomation *record);
/* Serves the tree commands of the VM at vmPath of db; FALSE (logged)
 * when it cannot watch them. */
bool TqxAutomationSnapshot_ServeTree(VmdbDb *db, const char *vmPath);
void TqxAutomationSnapshot_StopTree(void);
/* TRUE when op is a request served here: the answer's error and body. */
bool TqxAutomationSnapshot_Serve(uint32_t op, const uint8_t *message, uint32_t total,
                                 uint32_t *error, std::vector<uint8_t> *body);
/* After a power-off (request 1) went through: the revert its property
 * list asks for, if any, run before the answer goes; FALSE when it was
 * asked for and failed. */
bool TqxAutomationSnapshot_PoweredOff(const uint8_t *message, uint32_t total);

#endif
