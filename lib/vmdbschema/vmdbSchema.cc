/*
 * The hand-written steps of the tree database's builders: the request
 * pattern (its copy of a state node's schema has no list of its own) and the
 * move and cross-reference steps of the generated declarations.  The other
 * builders are generated from vmTree.txt.
 */
#include "vmdbschema/vmdbSchema.h"

#include <string.h>

#include "vmdbschema/vmdbSchemaInt.h"

namespace {

const char kFile[] = "lib/vmdbschema/vmdbSchema";

}  // namespace

extern "C" {

int VmdbSchemaMove(VmdbDeclCtx *ctx, const char *path, const char *file, int line)
{
   if (ctx->status < 0) {
      return ctx->status;
   }
   ctx->status = VmdbDecl_ReportError(file, line, VmdbUtil_MakeAbsPath(ctx->path, path));
   ctx->lastName = nullptr;
   return ctx->status;
}

int VmdbSchemaXref(VmdbDeclCtx *ctx, const char *name, const char *target, const char *file,
                   int line)
{
   if (ctx->status < 0) {
      return ctx->status;
   }
   ctx->lastName = name;
   ctx->status = VmdbDecl_ReportError(
      file, line, VmdbDb_DeclXref(ctx->db, ctx->path, name, ctx->flags[ctx->depth], target));
   return ctx->status;
}

int VmdbSchema_DeclReqVal(VmdbDeclCtx *ctx)
{
   ctx->flags[ctx->depth] = 7;
   VmdbDecl_Node(ctx, "req", VMDB_KIND_NODE, nullptr, kFile, __LINE__);
   VmdbDecl_Push(ctx, kFile, __LINE__);
   VmdbDecl_Node(ctx, "#", VMDB_KIND_NODE, nullptr, kFile, __LINE__);
   VmdbDecl_Push(ctx, kFile, __LINE__);
   if (ctx->status >= 0) {
      // The element's val is a copy of the state node's own val.
      char from[VMDB_PATH_SIZE];
      char to[VMDB_PATH_SIZE];
      int ret = VmdbUtil_GetAbsPath(ctx->path, "../../val", from);
      if (ret >= 0) {
         ret = VmdbUtil_GetAbsPath(ctx->path, "val", to);
      }
      if (ret >= 0) {
         ret = VmdbDb_CopySchema(ctx->db, from, to, 7);
      }
      ctx->status = VmdbDecl_ReportError(kFile, __LINE__, ret);
      ctx->lastName = nullptr;
   }
   VmdbSchema_DeclProgress(ctx);
   VmdbDecl_Pop(ctx, kFile, __LINE__);
   VmdbDecl_Pop(ctx, kFile, __LINE__);
   return VmdbSchemaXref(ctx, "new", "../req/#", kFile, __LINE__);
}

}  // extern "C"
