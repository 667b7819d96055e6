/*
 * The two steps the generated declarations use beside the declaration
 * interface's node, push and pop: a move of the declaration path and a
 * cross reference.  Both follow the sticky status like a node step.
 */
#ifndef VMDBSCHEMA_VMDBSCHEMAINT_H
#define VMDBSCHEMA_VMDBSCHEMAINT_H

#include "vmdb/vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* VmdbSchema_DeclVM; with lazy, the element's nodes on first observation
 * (VmdbDecl_Lazy). */
int VmdbSchemaDeclVMTree(VmdbDeclCtx *ctx, int lazy);
/* Resolves path against the declaration path; depth and flags stay, the
 * last name is cleared. */
int VmdbSchemaMove(VmdbDeclCtx *ctx, const char *path, const char *file, int line);
/* A cross reference below the declaration path with the level's flags. */
int VmdbSchemaXref(VmdbDeclCtx *ctx, const char *name, const char *target, const char *file,
                   int line);

/* Tests only: when set, VmdbSchema_DeclVM declares a bool with the default
 * "2" right after the access subtree. */
void VmdbSchemaTest_SetFailingStep(bool on);

#ifdef __cplusplus
}
#endif

#endif
