/*
 * The tree database: a schema of named nodes declared once per database,
 * and (second layer) the values that clients keep under it.
 *
 * Paths.  A path is a list of names joined by "/"; an absolute path begins
 * with "/", and every path this library hands back ends in "/".  "../" (or a
 * final "..") goes up one level.  An array element is named "#" followed by
 * a name of its own ("#1f", "#_scsiCtlr0"), a command slot "##" followed by
 * one; the schema names every element "#" or "##".  Paths hold at most 253
 * characters: path buffers are VMDB_PATH_SIZE (254) bytes and are never
 * written past that, larger ones fit.
 *
 * Results are int codes: 0 success, 1 "False" where stated, negative a
 * failure (VMDB_E_*; Vmdb_Err2String gives the text).
 *
 * Schema.  A node has a kind (VMDB_KIND_*), attribute flags (VMDB_FLAG_*),
 * an optional default text, for a cross reference (kind 5) a target path
 * kept relative to the node, and for an enum (kind 4) its list of values.
 * Declaring a node that exists with the same kind, default, target and
 * values answers 1 and keeps the first flags; with other attributes it fails
 * with -13.  A database holds one lock, taken by every call.
 */
#ifndef VMDB_VMDB_H
#define VMDB_VMDB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VMDB_PATH_SIZE 254
#define VMDB_PATH_MAX  253

/* Result codes. */
#define VMDB_S_OK             0
#define VMDB_S_FALSE          1
#define VMDB_E_FAIL           (-1)
#define VMDB_E_NOTFOUND       (-2)    /* schema path not found */
#define VMDB_E_NOTIMPL        (-3)
#define VMDB_E_EXISTS         (-5)
#define VMDB_E_INVALIDARG     (-6)
#define VMDB_E_NOMEM          (-7)
#define VMDB_E_BADTYPE        (-10)
#define VMDB_E_TYPEMISMATCH   (-11)
#define VMDB_E_SCHEMAMISMATCH (-13)
#define VMDB_E_PIPEBROKEN     (-14)
#define VMDB_E_BADPATH        (-16)
#define VMDB_E_NOVALUE        (-19)   /* a missing element or an unset cross reference */
#define VMDB_E_STALE          (-20)
#define VMDB_E_INTRANSACTION  (-21)
#define VMDB_E_BUFTOOSMALL    (-23)
#define VMDB_E_NOTRANSACTION  (-24)
#define VMDB_E_ACCESS         (-37)
#define VMDB_E_MESSAGE        (-44)

const char *Vmdb_Err2String(int code);

/* Kinds of schema nodes. */
#define VMDB_KIND_NODE   0
#define VMDB_KIND_STRING 1
#define VMDB_KIND_INT    2
#define VMDB_KIND_BOOL   3
#define VMDB_KIND_ENUM   4
#define VMDB_KIND_XREF   5
#define VMDB_KIND_ONEOF  6
#define VMDB_KIND_BASE64 7

/* Attribute flags: what a peer may do with a node's values. */
#define VMDB_FLAG_PUB_READ  1u   /* sent to connected databases */
#define VMDB_FLAG_PUB_SET   2u   /* a "pub" connection may set it */
#define VMDB_FLAG_PUB_UNSET 4u   /* a "pub" connection may unset it */

typedef struct VmdbDb VmdbDb;

/* Created with one reference; Release of the last frees it. */
int VmdbDb_Alloc(VmdbDb **db);
VmdbDb *VmdbDb_Retain(VmdbDb *db);
void VmdbDb_Release(VmdbDb *db);

/* A schema node: VmdbAddSchema's description of a node, and the copy that
 * VmdbDb_GetSchemaInfo hands out (strings then owned by the copy). */
typedef struct VmdbSchemaInfo {
   int kind;
   uint32_t flags;
   char *defaultValue;            /* NULL: none */
   char *target;                  /* NULL: none; as stored (relative to the node) */
   char **values;                 /* enum only, NULL-ended */
   int numValues;
} VmdbSchemaInfo;

/* path: absolute, ending in "/".  1 when the node exists as described. */
int VmdbAddSchema(VmdbDb *db, const char *path, const VmdbSchemaInfo *info);
/* Whether value (NULL: none) suits the node's kind at path (a data or
 * schema path); -11, or -10 for an unknown kind. */
int VmdbDbCheckDataType(VmdbDb *db, const VmdbSchemaInfo *info, const char *path,
                        const char *value);
/* A kind 5 node name below declPath; an absolute target is stored relative
 * to the new node, a relative one as given, both without a final "/". */
int VmdbDb_DeclXref(VmdbDb *db, const char *declPath, const char *name, uint32_t flags,
                    const char *target);
/* Declares to and its subtree as copies of from's nodes (kind, default,
 * target, values) with flags, less bit 1 for a node that lacks it (a local
 * node stays local in its copy); -2 when from is not declared.  1 when
 * every node existed already. */
int VmdbDb_CopySchema(VmdbDb *db, const char *from, const char *to, uint32_t flags);
/* path: absolute, data or schema form; -2 when not declared. */
int VmdbDb_GetSchemaInfo(VmdbDb *db, const char *path, VmdbSchemaInfo *info);
void VmdbDb_FreeSchemaInfo(VmdbDb *db, VmdbSchemaInfo *info);
/* The names of the nodes the schema declares right below path (absolute,
 * data or schema form), in declaration order: a new NULL-ended array of new
 * texts (free each and the array with free()); -2 when path is not
 * declared. */
int VmdbDb_GetSchemaChildren(VmdbDb *db, const char *path, char ***names, int *count);
/* Every node the schema declares at or below path (absolute, data or
 * schema form) whose path, spelt from path on, ends in suffix, in the order
 * of a walk that takes each node's children in declaration order and does
 * not go below such a node: for each, that spelling followed by each of its
 * children's names and "/".  A new NULL-ended array of new texts as
 * VmdbDb_GetSchemaChildren gives; none when path is not declared. */
int VmdbDb_GetSchemaChildrenBelow(VmdbDb *db, const char *path, const char *suffix,
                                  char ***paths, int *count);

/* ---- The declaration interface ---- */

#define VMDB_DECL_LEVELS 256

typedef struct VmdbDeclCtx {
   const char *lastName;          /* NULL: none */
   const char *enumList[256];     /* scratch slots, NULL-ended */
   uint32_t flags[VMDB_DECL_LEVELS]; /* per level, 0 = the start */
   char path[256];                /* absolute, ends in "/" */
   VmdbDb *db;
   int status;                    /* negative: the first failure */
   int depth;
} VmdbDeclCtx;

/* type: a kind, or (above 0xffff) a NULL-ended list of enum values. */
int VmdbDecl_Node(VmdbDeclCtx *ctx, const char *name, uintptr_t type, const char *dflt,
                  const char *file, int line);
int VmdbDecl_Push(VmdbDeclCtx *ctx, const char *file, int line);
int VmdbDecl_Pop(VmdbDeclCtx *ctx, const char *file, int line);
/* Declares at the declaration path, whose node is declared already, the
 * nodes declare would; when nothing could see them yet (no peer), on their first observation instead: a schema look-up
 * at or below the path, or a walk, copy or listing from above it.  declare
 * then runs, holding the database, on a copy of ctx as it is now. */
int VmdbDecl_Lazy(VmdbDeclCtx *ctx, int (*declare)(VmdbDeclCtx *ctx));
/* Logs a negative code with the step's place; returns the code. */
int VmdbDecl_ReportError(const char *file, int line, int code);

/* One step of a list of declaration steps, in declaration order, at depth
 * levels below the declaration path (0: right below it; a step one deeper
 * than the node before it lies below that node).  With a name: a node, of
 * its own flags or, when flags is negative, of its level's.  Else with call:
 * that function's steps at this level.  Else: the level's flags from here
 * on become flags. */
typedef struct VmdbDeclEntry {
   const char *name;
   int kind;
   const char *const *values;     /* an enum's, NULL-ended; else NULL */
   const char *dflt;
   int (*call)(struct VmdbDeclCtx *ctx);
   const char *file;
   int line;
   int depth;
   int flags;
} VmdbDeclEntry;

/* Takes the list's steps as VmdbDecl_Node, VmdbDecl_Push, VmdbDecl_Pop and
 * the calls would (same nodes, failures, logs, final status and level
 * flags; the declaration path and depth as they were), holding the
 * database throughout. */
int VmdbDecl_Nodes(VmdbDeclCtx *ctx, const VmdbDeclEntry *list, size_t count);

/* ---- Paths ---- */

/* Resolves path against buffer's absolute path, in place; -16 when the
 * result would exceed 253 characters or climb above the root (the buffer
 * is then left as it was). */
int VmdbUtil_MakeAbsPath(char *buffer, const char *path);
int VmdbUtil_GetAbsPath(const char *base, const char *path, char *out);
/* Element names "#x" become "#", "##x" become "##". */
int VmdbUtil_GetSchemaPath(const char *path, char *out);
/* An absolute path relative to an absolute base ("" when equal). */
int VmdbUtil_GetRelPath(const char *path, const char *base, char *out);
/* pattern with its "#"/"##" names taken from path's names at the same
 * places; -6 when the other names differ. */
int VmdbUtil_InstantiatePath(const char *path, const char *pattern, char *out);
/* The last name (without "/"); -16 without one. */
int VmdbUtil_GetPathLeaf(const char *path, char *out);
/* The path without its last name; -16 without one. */
int VmdbUtil_GetParentPath(const char *path, char *out);
bool VmdbUtil_IsArrayElement(const char *path);
bool VmdbUtil_IsClientArrayElement(const char *path);

/* ---- Contexts, values and transactions ----
 *
 * A context is one client's view of a database: a current path (absolute,
 * ending in "/"; paths given to the calls below are relative to it unless
 * absolute), an optional transaction and a hold on the database lock.  It
 * holds a reference to its database.  One thread uses a context at a time.
 *
 * A node is absent, present without a value, or holds a text.  A set of a
 * deep path makes the missing elements and interior nodes above it.  A
 * declared node that holds no text reads as its default ("" when it has
 * none); -19 comes only through a missing array element or an unset cross
 * reference.  Paths follow cross references on the way ("new/val" below an
 * xref "new" reaches its target's "val"); data under an unselected oneof
 * branch reads as absent.  Elements keep their creation order.
 *
 * Transactions are optimistic and hold no lock between calls: writes queue
 * and the same context reads them back; the first read of a node fixes what
 * later reads of it see; other contexts see nothing before the commit.  The
 * commit checks that every node read is as it was (else -20, nothing is
 * applied and the transaction ends) and applies every write, or none.  A
 * write outside a transaction commits alone.  Array numbers are never
 * reused.
 */

typedef struct VmdbCtx VmdbCtx;

#define VMDB_E_LOCKNOTHELD (-63)
#define VMDB_E_LOCKHELD    (-64)

/* Context parameters. */
#define VMDB_CTXPARAM_CALLBACK 1
#define VMDB_CTXPARAM_CBDATA   2
#define VMDB_CTXPARAM_3        3
#define VMDB_CTXPARAM_WORD     4

/* CloneCtx flags: 1 the root and current path, 4 the current path, 8 the
 * callback parameters; 0 copies nothing (2 is ignored). */
#define VMDB_CLONE_ROOT      1
#define VMDB_CLONE_PATH      4
#define VMDB_CLONE_CALLBACKS 8

int Vmdb_AllocCtx(VmdbDb *db, VmdbCtx **ctx);
/* path: the root and first current path (NULL: "/"). */
int Vmdb_AllocCtxAt(VmdbDb *db, const char *path, VmdbCtx **ctx);
int Vmdb_CloneCtx(VmdbCtx *ctx, uint32_t flags, VmdbCtx **clone);
/* Drops the context's transaction and lock; NULL allowed. */
void Vmdb_FreeCtx(VmdbCtx *ctx);
VmdbDb *Vmdb_GetCtxDb(VmdbCtx *ctx);
int Vmdb_SetCtxParam(VmdbCtx *ctx, int param, void *value);
int Vmdb_GetCtxParam(VmdbCtx *ctx, int param, void **value);

int Vmdb_SetCurrentPath(VmdbCtx *ctx, const char *path);
/* out: VMDB_PATH_SIZE bytes. */
int Vmdb_GetCurrentPath(VmdbCtx *ctx, char *out);
/* The absolute path a path designates, cross references followed; out may
 * be path. */
int Vmdb_GetRealPath(VmdbCtx *ctx, const char *path, char *out);
/* path relative to the current path. */
int Vmdb_GetRelPath(VmdbCtx *ctx, const char *path, char *out);
/* 1 when the schema declares no node for the path, 0 when it does. */
int Vmdb_NotInSchema(VmdbCtx *ctx, const char *path);

/* text NULL: present without a value. */
int Vmdb_Set(VmdbCtx *ctx, const char *path, const char *text);
int Vmdb_SetInt(VmdbCtx *ctx, const char *path, int32_t value);
int Vmdb_SetInt64(VmdbCtx *ctx, const char *path, int64_t value);
int Vmdb_SetUint(VmdbCtx *ctx, const char *path, uint32_t value);
int Vmdb_SetUint64(VmdbCtx *ctx, const char *path, uint64_t value);
int Vmdb_SetBool(VmdbCtx *ctx, const char *path, bool value);
/* Sets only when the text differs from what Vmdb_Get reads (NULL equals
 * ""); changed may be NULL. */
int Vmdb_SetIfModified(VmdbCtx *ctx, const char *path, const char *text, bool *changed);
int Vmdb_SetIntIfModified(VmdbCtx *ctx, const char *path, int32_t value, bool *changed);
int Vmdb_SetInt64IfModified(VmdbCtx *ctx, const char *path, int64_t value, bool *changed);
int Vmdb_SetBoolIfModified(VmdbCtx *ctx, const char *path, bool value, bool *changed);
/* The base64 text of the bytes. */
int Vmdb_SetBinary(VmdbCtx *ctx, const char *path, const void *data, uint32_t length);
/* Removes the node and its subtree. */
int Vmdb_Unset(VmdbCtx *ctx, const char *path);
/* Without force, "##" elements only (else -16); with it, any node. */
int Vmdb_LocalArrayUnset(VmdbCtx *ctx, const char *path, bool force);
/* One value of Vmdb_ReplaceSubtree: path relative to the subtree's top,
 * text NULL for a node present without one. */
typedef struct VmdbSubtreeValue {
   const char *path;
   const char *text;
} VmdbSubtreeValue;
/* Outside a transaction (else -21): unsets top and sets the values below
 * it in one commit, with the result, generation, change callbacks, access
 * checks and peer updates of one transaction holding Vmdb_Unset(top) and a
 * Vmdb_Set per value in order, at a fraction of its cost for a large
 * subtree.  A value must lie below top with no cross reference on its way
 * (-6); a value its node refuses, or a refused access, writes nothing. */
int Vmdb_ReplaceSubtree(VmdbCtx *ctx, const char *top, const VmdbSubtreeValue *values,
                        size_t count);
/* The values of a lazily written subtree, kept valid until done is called;
 * a negative result writes nothing. */
typedef int (*VmdbSubtreeFillFn)(void *clientData, const VmdbSubtreeValue **values,
                                 size_t *count);
typedef void (*VmdbSubtreeDoneFn)(void *clientData);
/* Vmdb_ReplaceSubtree of fill's values, written the first time anything
 * could observe them: a look-up, set, walk, query, generation read or
 * transaction at, above or below top, a watch there, or a peer's
 * connection.  Until then only top and its missing ancestors are made,
 * with the generation the commit takes now, so every reader sees what the
 * commit at once would have given it.  Written at once (and fill's result
 * returned) when top is present, a watch or a peer could hear of it, or
 * the database has mounts; the later write's failure is logged.  Outside a
 * transaction (else -21); the values must not be empty.  done is called
 * once, after the values are written or with the database. */
int Vmdb_ReplaceSubtreeLazy(VmdbCtx *ctx, const char *top, VmdbSubtreeFillFn fill,
                            VmdbSubtreeDoneFn done, void *clientData);

/* -23 when the text and its NUL do not fit size. */
int Vmdb_Get(VmdbCtx *ctx, const char *path, char *buffer, size_t size);
/* 0 and a copy of the text (NULL when present without one); 1 and a copy of
 * dflt (NULL gives NULL) when the node holds no value.  Free with free(). */
int Vmdb_AllocGet(VmdbCtx *ctx, const char *dflt, const char *path, char **text);
/* INT32_MIN..4294967295 (the low 32 bits are stored), else -11. */
int Vmdb_GetInt(VmdbCtx *ctx, const char *path, int32_t *value);
int Vmdb_GetInt64(VmdbCtx *ctx, const char *path, int64_t *value);
int Vmdb_GetBool(VmdbCtx *ctx, const char *path, bool *value);
/* *length: in, the buffer's size; out, the decoded length (also when -23).
 * No text: length 0.  Text that does not decode: -1. */
int Vmdb_GetBinary(VmdbCtx *ctx, const char *path, void *buffer, uint32_t *length);
/* 0 present, 1 absent. */
int Vmdb_Exists(VmdbCtx *ctx, const char *path);
/* 0 when what Vmdb_Get reads equals text, 1 when not. */
int Vmdb_TestEqual(VmdbCtx *ctx, const char *path, const char *text);

/* A new element below an array path ending in "#" or "##": "#<hex>" or
 * "##<hex>", from one counter per database; out: its path relative to the
 * current path. */
int Vmdb_NewArrayIndex(VmdbCtx *ctx, const char *arrayPath, char *out);
/* Relative results ending in "/"; 0 found, 1 none.  Below "a/#" (or "a/##")
 * the first element; after an element the next one; after a plain node the
 * next node the schema declares.  out may be path. */
int Vmdb_GetNextSibling(VmdbCtx *ctx, const char *path, char *out);
/* The first node the schema declares below path ("" the current path). */
int Vmdb_GetNextChild(VmdbCtx *ctx, const char *path, char *out);
/* The number of elements of "a/#"; -6 when the last name is not an array's. */
int Vmdb_GetNumChildren(VmdbCtx *ctx, const char *path, uint32_t *count);

int Vmdb_BeginTransaction(VmdbCtx *ctx);
int Vmdb_EndTransaction(VmdbCtx *ctx, bool commit);
/* 1 when no transaction is open, 0 when one is. */
int Vmdb_TransactionIdle(VmdbCtx *ctx);
/* Fixes every node under path for the rest of the transaction. */
int Vmdb_ReadSubtreeInTransaction(VmdbCtx *ctx, const char *path);

/* The database lock across calls. */
int Vmdb_LockDb(VmdbCtx *ctx);
int Vmdb_UnlockDb(VmdbCtx *ctx);
bool Vmdb_IsDbUnlocked(VmdbCtx *ctx);

/* Pre-order over the declared subtree of path: arrays by element, a oneof
 * by its selected branch; a negative return stops the walk and is
 * returned.  fn runs with the database lock held (it may call back into
 * the database on its own thread). */
typedef int (*VmdbWalkFn)(VmdbCtx *ctx, const char *absPath, void *data);
int Vmdb_Walk(VmdbCtx *ctx, const char *path, VmdbWalkFn fn, void *data);

/* The values of a subtree into another place, under the destination's
 * schema, in the destination context's transaction.  NoXref leaves cross
 * references out; Xref re-points those into the source subtree. */
int Vmdb_CopyTree(VmdbCtx *from, VmdbCtx *to, const char *srcPath, const char *dstPath);
int Vmdb_CopyTreeNoXref(VmdbCtx *from, VmdbCtx *to, const char *srcPath, const char *dstPath);
int Vmdb_CopyTreeXref(VmdbCtx *from, VmdbCtx *to, const char *srcPath, const char *dstPath);

/* ---- Change callbacks ----
 *
 * A context watches paths with Vmdb_AddCallback; every committed change
 * that matches a watch reaches the context's callback (context parameter
 * 1, called with parameter 2 as ctxData) once, with the watch's client data
 * and the list of that commit's matching changes, in commit order.  No
 * callback ever runs under the database lock or a security policy's lock:
 * without poll operations a commit delivers on the committing thread once
 * it released the lock; with them delivery goes through Queue (else a 0 us
 * timer).  One context's callbacks never overlap and never nest: a commit
 * made while one of them runs, by it or by another thread, is delivered
 * after it returns.
 *
 * Matching: a watch pattern may hold "#" and "##" names, which match any
 * element name of that form.  Flag 0 matches the path itself, flag 1 the
 * path and anything below it.  An unset at or above a watch (or below a
 * flag 1 watch) matches as kind 2 with the unset's path and, as value, the
 * text the watched node held.  A set of the same text is a change.  Tests
 * are never delivered.  Flag 4 waits while the context holds its callbacks
 * (Vmdb_HoldCallbacks); flags 2 and 8 change nothing.
 */

/* What a write or a change does: a change's kind, an update's action. */
enum { VMDB_WRITE_SET = 1, VMDB_WRITE_UNSET = 2 };

typedef struct VmdbChange {
   struct VmdbChange *next;
   int kind;                     /* VMDB_WRITE_SET or VMDB_WRITE_UNSET */
   const char *path;             /* absolute, ends in "/" */
   const char *value;            /* NULL: none */
} VmdbChange;

typedef void (*VmdbCallbackFn)(void *ctxData, void *clientData, const VmdbChange *list);
typedef void (*VmdbPollFn)(void *data);

/* The poll interface a context's timers, descriptors and deliveries are
 * served through; reference counted.  Delays in microseconds.  Queue may be
 * NULL. */
typedef struct VmdbPollOps {
   void (*Retain)(struct VmdbPollOps *);
   void (*Release)(struct VmdbPollOps *);
   int (*AddFd)(struct VmdbPollOps *, VmdbPollFn, void *, int kind /* 1 read, 2 write */, int fd);
   int (*RemoveFd)(struct VmdbPollOps *, VmdbPollFn, void *, int kind);
   int (*AddTimer)(struct VmdbPollOps *, VmdbPollFn, void *, int64_t delayUs);
   int (*RemoveTimer)(struct VmdbPollOps *, VmdbPollFn, void *);
   bool (*Queue)(struct VmdbPollOps *, VmdbPollFn, void *, VmdbDb *);
} VmdbPollOps;

#define VMDB_CB_BELOW 1u      /* the path and anything below it */
#define VMDB_CB_STATUS 2u     /* no effect */
#define VMDB_CB_HELD 4u       /* waits while the context's callbacks are held */

#define VMDB_E_BADSTATE (-43)

/* Takes a reference on ops (NULL detaches); the context's deliveries then
 * run through it. */
int Vmdb_AttachOps(VmdbCtx *ctx, VmdbPollOps *ops);
/* The attached table (no reference taken), or NULL. */
VmdbPollOps *Vmdb_GetOps(VmdbCtx *ctx);
/* path relative to the current path, declared by the schema.  Failures are
 * logged. */
int Vmdb_AddCallback(VmdbCtx *ctx, const char *path, uint32_t flags, void *clientData);
/* -2 when no watch has that path and client data. */
int Vmdb_RemoveCallback(VmdbCtx *ctx, const char *path, void *clientData);
/* Removes every watch of the context and what waits for delivery. */
int Vmdb_FreeCtxCallbacks(VmdbCtx *ctx);
/* hold 1 raises, 0 lowers the hold count (-43 below zero); what flag 4
 * watches missed is delivered when it returns to zero. */
int Vmdb_HoldCallbacks(VmdbCtx *ctx, int hold);
/* Delivers what waits, on the calling thread. */
int Vmdb_DispatchCallbacks(VmdbCtx *ctx);

/* The callback-wrapper hook: called with 0 when a watch is registered and
 * 1 when it is removed (both under the database lock: the hook must not
 * call the database), 2 before a delivery (outside every lock; it may
 * replace fn and fnData) and 3 after it. */
typedef struct VmdbCallbackReg {
   const char *path;             /* the watch's pattern */
   void *clientData;             /* the watch's client data */
   VmdbCallbackFn fn;
   void *fnData;
} VmdbCallbackReg;
typedef void (*VmdbCallbackHookFn)(void *data, int op, VmdbCallbackReg *reg);
/* 0, or -43 when a hook is installed already. */
int VmdbDb_SetCallbackHook(VmdbDb *db, VmdbCallbackHookFn hook, void *data);

/* ---- Security ----
 *
 * A policy object begins with these five slots.  GetSecAccess judges the
 * user's access (0 read, 1 write, 2 unset) to an absolute path: 0 allowed,
 * -37 denied, -1 or -2 when the path does not resolve.  The database takes
 * the policy's lock (Lock(p, 1)) before its own whenever it asks, and
 * releases it (Lock(p, 0)) after.
 */
typedef struct VmdbSecPolicy {
   void (*AddRef)(struct VmdbSecPolicy *);
   void (*Release)(struct VmdbSecPolicy *);
   void (*Lock)(struct VmdbSecPolicy *, int take);
   int (*GetSecAccess)(struct VmdbSecPolicy *, const char *user, const char *path, int access,
                       void *arg, uint64_t *userCache, uint64_t *pathCache);
   void *reserved;
} VmdbSecPolicy;

#define VMDB_ACCESS_READ  0
#define VMDB_ACCESS_WRITE 1
#define VMDB_ACCESS_UNSET 2

/* Installs the policy once (a reference is taken); -5 when one is
 * installed. */
int VmdbDb_SetSecPolicy(VmdbDb *db, VmdbSecPolicy *policy);
/* A context acting for a client identity (NULL: none, as Vmdb_AllocCtx):
 * its reads, writes and unsets are judged by the database's policy, a
 * refused read or commit failing with -37. */
int Vmdb_AllocCtxEx(VmdbDb *db, uint32_t flags, const char *identity, VmdbCtx **ctx);
/* The identity that wrote cmdPath's "op": 0 and a copy (free()), or NULL
 * when its writer had none; -19 when no "op" was written.  reserved: NULL. */
int Vmdb_GetCmdAuthInfo(VmdbCtx *ctx, void *reserved, const char *cmdPath, char **identity);

/* ---- Mounts ----
 *
 * 0 and, when cnxPath (VMDB_PATH_SIZE bytes) is not NULL, the path of the
 * connection when path lies in a subtree mounted from a peer; 1 when not. */
int VmdbDb_LookupMount(VmdbDb *db, const char *path, char *cnxPath);

/* The message list below "msgList" of the current path; NULL and 0 when it
 * has no elements. */
struct MsgList;
int VmdbUtil_AllocGetMsgList(VmdbCtx *ctx, struct MsgList **list);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/scopeGuard.h"

namespace norvane {

/* A tree context freed with Vmdb_FreeCtx. */
using OwnedVmdbCtx = Owned<VmdbCtx, Vmdb_FreeCtx>;

} // namespace norvane
#endif

#endif
