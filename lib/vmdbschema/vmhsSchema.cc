/*
 * VMHSDeclareSchema: the declaration pass of a host-services database, in
 * the order of its trees.  The node lists are generated from vmhsTree.txt.
 */
#include "vmdbschema/vmhsSchema.h"

#include <string.h>

#include "vmdbschema/vmdbSchema.h"
#include "vmdbschema/vmdbSchemaInt.h"
#include "vmdbschema/vmhsTreeSteps.h"

namespace {

const char kFile[] = "lib/vmdbschema/vmhsSchema";

}  // namespace

extern "C" {

int VMHSDeclarePolicyStateSchema(VmdbDeclCtx *ctx)
{
   return VmdbSchema_DeclPolicyState(ctx);
}

int VMHSDeclareSchema(VmdbDb *db)
{
   VmdbDeclCtx ctx;
   memset(&ctx, 0, sizeof ctx);
   strcpy(ctx.path, "/");
   ctx.db = db;
   ctx.flags[0] = 1;
   VMHSDeclareUserTree(&ctx);
   VMHSDeclareHostTree(&ctx);
   VMHSDeclareVMCmdGuard(&ctx);
   // Nothing at start looks below a VM element's top: its nodes, most of
   // the host schema, are declared when something first does.
   VmdbSchemaDeclVMTree(&ctx, 1);
   VMHSDeclareParkingTree(&ctx);
   if (ctx.status >= 0 && ctx.depth != 0) {
      ctx.status = VmdbDecl_ReportError(kFile, __LINE__, VMDB_E_FAIL);
   }
   return ctx.status < 0 ? VMDB_E_FAIL : 0;
}

}  // extern "C"
