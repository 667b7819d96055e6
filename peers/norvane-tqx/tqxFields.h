/*
 * The VM's field subtrees: "tqx/zestro/fields/<Object>/" of the VM tree
 * holds every object's client record as the QUERY answer has it
 * (zestroOnline/zestroOnlineFieldTree.h gives the nodes), "_attached" set
 * for the objects the process answers; an object it does not answer stays
 * unattached.  All objects are written once in one transaction at start,
 * and again (one transaction, only what moved) after every change of the
 * VM on any road, before the change's answer goes out: one setting shows
 * in several objects (memsize in Chipset and ConfigParams), so the tree
 * holds what a QUERY of any object answers.  What moves with the clock
 * alone (uptimes) is rewritten at each tick of it (TqxDispatch_Tick).
 *
 * "SnapshotTree_Query", a command of the tree only, writes the SnapshotTree
 * subtree again and is answered "done".
 */
#ifndef NORVANE_TQX_TQXFIELDS_H
#define NORVANE_TQX_TQXFIELDS_H

#include "vmdb/vmdb.h"

/* Writes every object below vmPath of db; FALSE (logged) when it cannot. */
bool TqxFields_Init(VmdbDb *db, const char *vmPath);
/* One object again; FALSE (logged) when it cannot (or before Init). */
bool TqxFields_Write(const char *object);
/* Every object again, after a change: only what differs is written. */
bool TqxFields_WriteAll(void);
void TqxFields_Stop(void);

#endif
