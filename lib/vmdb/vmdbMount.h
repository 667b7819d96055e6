/*
 * The tree database's mounting half, for the layer that connects databases
 * over a pipe: the database lock, the mounts a database keeps, the one
 * observer of its commits, the schema's flags and value tests, the
 * policy's judgement, reading nodes, and commits made on a peer's behalf.
 *
 * Every call but VmdbDb_Lock, VmdbUpdateList_* and VmdbChangeList_* wants
 * the database lock held by the caller.  Paths are absolute and real (no
 * "#" or "##" patterns); texts handed out are the database's own, NUL
 * terminated, and good while the lock stays held (a change list's for its
 * observer call).
 */
#ifndef VMDB_VMDBMOUNT_H
#define VMDB_VMDBMOUNT_H

#include "vmdb/vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The database lock, with an installed policy's lock taken before it (not
 * again when the calling thread holds the lock already).  Unlocking starts
 * the deliveries the commits made meanwhile queued. */
typedef struct VmdbDbHold {
   VmdbDb *db;
   VmdbSecPolicy *policy;        /* the policy lock this hold took, or NULL */
} VmdbDbHold;
void VmdbDb_Lock(VmdbDb *db, VmdbDbHold *hold);
void VmdbDb_Unlock(VmdbDbHold *hold);

/* Where a commit comes from: a local context (acting for identity, when
 * not NULL) or a connection (cnx, when not NULL: the connection's own
 * handle); fromPub commits by the flags of a published subtree; localOnly
 * stays in this database. */
typedef struct VmdbOrigin {
   const void *cnx;
   const char *identity;
   bool fromPub;
   bool localOnly;
} VmdbOrigin;

/* Mounts: local (ends in "/") lies in the peer's tree at remote, over the
 * connection cnx whose node is cnxPath; tag is the peer's name for this
 * database (it ends array element names made below local).  -7 without
 * memory. */
int VmdbDb_AddMount(VmdbDb *db, const char *local, const char *remote, const char *cnxPath,
                    const char *tag, const void *cnx);
/* Forgets cnx's mount at local, or every mount of cnx when local is NULL. */
void VmdbDb_RemoveMounts(VmdbDb *db, const void *cnx, const char *local);

/* What a commit changed, in its order: kind VMDB_WRITE_SET or
 * VMDB_WRITE_UNSET. */
typedef struct VmdbChangeList VmdbChangeList;
typedef struct VmdbChangeView {
   int kind;
   const char *path;
   size_t pathLen;
   bool hasValue;
   const char *value;
   size_t valueLen;
} VmdbChangeView;
size_t VmdbChangeList_Count(const VmdbChangeList *changes);
void VmdbChangeList_Get(const VmdbChangeList *changes, size_t i, VmdbChangeView *change);

/* The observer of every commit that changed something, called under the
 * database lock, once a commit, after it applied: it may only queue work.
 * One per database: fn NULL removes it. */
typedef void (*VmdbCommitObserverFn)(void *data, VmdbDb *db, const VmdbChangeList *changes,
                                     const VmdbOrigin *origin);
void VmdbDb_SetCommitObserver(VmdbDb *db, VmdbCommitObserverFn fn, void *data);
/* The installed observer's data, or NULL when none is. */
void *VmdbDb_GetCommitObserver(VmdbDb *db);

/* The next number of a connection of this database, from 1. */
uint64_t VmdbDb_NextCnxNumber(VmdbDb *db);
/* Writes every subtree still waiting for its first observation: before a
 * peer reads the tree and hears of its commits. */
void VmdbDb_FillAllLazy(VmdbDb *db);

/* The declaration of a data or schema path, or NULL; lasts as long as the
 * database. */
typedef struct VmdbSchemaDecl VmdbSchemaDecl;
const VmdbSchemaDecl *VmdbDb_FindSchema(VmdbDb *db, const char *path);
uint32_t VmdbSchemaDecl_Flags(const VmdbSchemaDecl *decl);
/* decl's test of value for path (decl is path's): 0, or why not. */
int VmdbDb_CheckValue(VmdbDb *db, const VmdbSchemaDecl *decl, const char *path,
                      const char *value);
/* The policy's judgement of identity's access (VMDB_ACCESS_*) to path: 0
 * without an identity or a policy. */
int VmdbDb_CheckAccess(VmdbDb *db, const char *identity, const char *path, int access);

/* A data node as the tree holds it. */
typedef struct VmdbNodeView {
   const char *path;
   size_t pathLen;
   bool hasValue;
   const char *value;
   size_t valueLen;
} VmdbNodeView;
/* 0 and path's node (a subtree waiting for its first observation there
 * written first), or -2 when the tree has none. */
int VmdbDb_GetNode(VmdbDb *db, const char *path, VmdbNodeView *node);
/* fn for each node at or below top (ends in "/") but the root, in the
 * order of their paths. */
typedef void (*VmdbNodeFn)(void *data, const VmdbNodeView *node);
void VmdbDb_ForEachUnder(VmdbDb *db, const char *top, VmdbNodeFn fn, void *data);

/* A commit's list of writes: action VMDB_WRITE_SET (hasValue: a text, or
 * present without one) or VMDB_WRITE_UNSET. */
typedef struct VmdbUpdateList VmdbUpdateList;
typedef struct VmdbUpdateView {
   int action;
   const char *path;
   size_t pathLen;
   bool hasValue;
   const char *value;
   size_t valueLen;
} VmdbUpdateView;
/* NULL without memory. */
VmdbUpdateList *VmdbUpdateList_Create(void);
/* NULL is allowed. */
void VmdbUpdateList_Free(VmdbUpdateList *list);
/* 0, or -7 without memory (the list unchanged). */
int VmdbUpdateList_Add(VmdbUpdateList *list, int action, const char *path, size_t pathLen,
                       bool hasValue, const char *value, size_t valueLen);
size_t VmdbUpdateList_Count(const VmdbUpdateList *list);
void VmdbUpdateList_Get(const VmdbUpdateList *list, size_t i, VmdbUpdateView *update);
/* Applies the list as one commit, whole or not at all (takes the lock, again
 * when the caller holds it).  A fromPub origin needs the set or unset flag
 * on every node it writes and values the nodes' tests take; a write from
 * here (no cnx) into a subtree mounted from a peer needs the flag (-37). */
int VmdbDb_Commit(VmdbDb *db, const VmdbUpdateList *list, const VmdbOrigin *origin);

#ifdef __cplusplus
}
#endif

#endif
