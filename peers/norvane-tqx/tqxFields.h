/*
 * The VM's field subtrees: "tqx/zestro/fields/<Object>/" of the VM tree
 * holds every object's client record as the QUERY answer has it
 * (zestroOnline/zestroOnlineFieldTree.h gives the nodes), "_attached" set
 * for the objects the process answers; an object it does not answer stays
 * unattached.  All objects are written once in one transaction at start;
 * an object is written again (one transaction) after every method that
 * changes it, before the method's answer goes out.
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
void TqxFields_Stop(void);

#endif
