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
 * target, values) with flags; -2 when from is not declared.  1 when every
 * node existed already. */
int VmdbDb_CopySchema(VmdbDb *db, const char *from, const char *to, uint32_t flags);
/* path: absolute, data or schema form; -2 when not declared. */
int VmdbDb_GetSchemaInfo(VmdbDb *db, const char *path, VmdbSchemaInfo *info);
void VmdbDb_FreeSchemaInfo(VmdbDb *db, VmdbSchemaInfo *info);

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
/* Logs a negative code with the step's place; returns the code. */
int VmdbDecl_ReportError(const char *file, int line, int code);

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

#ifdef __cplusplus
}
#endif

#endif
