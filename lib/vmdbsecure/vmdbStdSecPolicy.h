/*
 * The standard security policy of a tree database: users and paths fall
 * into groups by pattern rules, and a per-group access matrix says which
 * user group may read, write or unset which path group.
 *
 * The rules live in the tree below a sub-policy's path P:
 *    P secgroups/#/rule    a user name, or (beginning with "/") a path prefix
 *    P secgroups/#/group   the group the pattern belongs to
 *    P rules/#<u>/group            user group u
 *    P rules/#<u>/#<p>/group       path group p
 *    P rules/#<u>/#<p>/access      "R" read, "W" read, write and unset,
 *                                  anything else no access
 * and a change below P reloads the sub-policy at once (the old rules stay
 * until a reload succeeds).  In a pattern "#/" matches one whole element
 * name beginning with "#"; a path pattern matches as a prefix (after the
 * path's translation through its mount), a user pattern the whole name.
 * Without a rule a group has read, write and unset on its own paths and
 * read on the others; names matching no rule fall into a default group.
 * Mounts map path prefixes onto sub-policies.
 *
 * The object begins with the database's policy interface (VmdbSecPolicy);
 * install it with VmdbDb_SetSecPolicy.  Its lock ("vmdbSecureLock") is
 * taken before the database's.  Callers of the access check may cache
 * (sub-policy id << 32 | group id) pairs; every reload and every change of
 * mounts or sub-policies invalidates them.
 */
#ifndef VMDBSECURE_VMDBSTDSECPOLICY_H
#define VMDBSECURE_VMDBSTDSECPOLICY_H

#include <stdio.h>

#include "vmdb/vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VMDB_SECURE_LOCK_RANK 0xf0005540u

typedef struct VmdbStdSecPolicy VmdbStdSecPolicy;

/* A policy with no references yet (take one with its AddRef), its own
 * context at path; NULL on failure. */
VmdbStdSecPolicy *VmdbStdSecPolicy_Create(VmdbDb *db, const char *path);
/* The policy's database interface (the object's first member). */
VmdbSecPolicy *VmdbStdSecPolicy_Ops(VmdbStdSecPolicy *policy);
/* 0 (also when the path has one already), -6 without a policy, -9
 * without a path, -7 without memory, or the load's failure. */
int VmdbStdSecPolicy_AddSubPolicy(VmdbStdSecPolicy *policy, const char *path);
/* 0, or -2 when no sub-policy has that path. */
int VmdbStdSecPolicy_RemoveSubPolicy(VmdbStdSecPolicy *policy, const char *path);
/* 0, -6 without a policy, -2 without the sub-policy, -7 out of memory or
 * when the prefix is mounted already. */
int VmdbStdSecPolicy_AddMount(VmdbStdSecPolicy *policy, const char *subPolicyPath,
                              const char *prefix, const char *mappedPrefix);
/* 0, -6, or -2 without the sub-policy or the mount. */
int VmdbStdSecPolicy_RemoveMount(VmdbStdSecPolicy *policy, const char *subPolicyPath,
                                 const char *prefix);
/* The database calls on the policy's own context. */
int VmdbStdSecPolicy_AttachOps(VmdbStdSecPolicy *policy, VmdbPollOps *ops);
int VmdbStdSecPolicy_FreeCallbacks(VmdbStdSecPolicy *policy, void *arg);
int VmdbStdSecPolicy_DispatchCallbacks(VmdbStdSecPolicy *policy);

/* Fills P's rules from a security policy file (configuration-file lines:
 * "<group> = <pattern>", or "allow = <user group> <path group> <R|W>");
 * tree failures of a line are not reported.  Returns 0. */
int VmdbStdSecPolicyFile_ParseSecPolicyFile(VmdbCtx *ctx, FILE *file, const char *path);

/* The policy interface's slots. */
void VmdbSPAddRef(VmdbSecPolicy *policy);
void VmdbSPRelease(VmdbSecPolicy *policy);
void VmdbSPLock(VmdbSecPolicy *policy, int take);
int VmdbSPGetSecAccess(VmdbSecPolicy *policy, const char *user, const char *path, int access,
                       void *arg, uint64_t *userCache, uint64_t *pathCache);

#ifdef __cplusplus
}
#endif

#endif
