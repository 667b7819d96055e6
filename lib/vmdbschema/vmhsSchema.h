/*
 * The schema of a database served by host services: the per-user tree
 * "/user/", the host tree "/host2/#/" (the host services use the element
 * "#_client"), the VM tree "/vm/#/" and the parking tree of VM policy
 * states "/appdata/Norvane/vmhs/vm/#/ruz/policyState/val/".  The node lists
 * are data (vmhsTree.txt, which says which flags peers get).
 *
 * Arrays list their elements in insertion order: a client that walks
 * "cmd/##" or "dev/#" sees the elements in the order they were made.
 */
#ifndef VMDBSCHEMA_VMHSSCHEMA_H
#define VMDBSCHEMA_VMHSSCHEMA_H

#include "vmdb/vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the whole schema into db in one pass; 0, or -1 after a
 * declaration error (reported with its place) or when levels are left
 * open.  Declaring twice into one database changes nothing. */
int VMHSDeclareSchema(VmdbDb *db);

/* The policy state's own schema below "val": the policy file's names
 * (the same list as a VM's "ruz/policyState/val/"). */
int VMHSDeclarePolicyStateSchema(VmdbDeclCtx *ctx);

#ifdef __cplusplus
}
#endif

#endif
