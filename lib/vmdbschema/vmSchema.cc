/*
 * The top of the VM tree.  The access subtree and the nodes of a VM element
 * are generated from vmTree.txt (VmdbSchemaDeclAccess,
 * VmdbSchemaDeclVMElement); this file declares the root's `vm` array around
 * them and checks that the sequence came back to the level it started at.
 */
#include "vmdbschema/vmdbSchema.h"

#include <atomic>

#include "vmdbschema/vmTreeSteps.h"
#include "vmdbschema/vmdbSchemaInt.h"

namespace {

const char kFile[] = "lib/vmdbschema/vmSchema";

std::atomic<bool> gFailingStep{false};

}  // namespace

extern "C" {

void VmdbSchemaTest_SetFailingStep(bool on)
{
   gFailingStep = on;
}

int VmdbSchema_DeclDevices(VmdbDeclCtx *ctx)
{
   return ctx->status;
}

int VmdbSchema_DeclVM(VmdbDeclCtx *ctx)
{
   int startDepth = ctx->depth;
   VmdbSchemaDeclAccess(ctx);
   if (gFailingStep) {
      VmdbDecl_Node(ctx, "failingStep", VMDB_KIND_BOOL, "2", kFile, __LINE__);
   }
   VmdbDecl_Node(ctx, "vm", VMDB_KIND_NODE, nullptr, kFile, __LINE__);
   VmdbDecl_Push(ctx, kFile, __LINE__);
   VmdbDecl_Node(ctx, "#", VMDB_KIND_NODE, nullptr, kFile, __LINE__);
   VmdbDecl_Push(ctx, kFile, __LINE__);
   VmdbSchemaDeclVMElement(ctx);
   VmdbDecl_Pop(ctx, kFile, __LINE__);
   VmdbDecl_Pop(ctx, kFile, __LINE__);
   if (ctx->status >= 0 && (ctx->depth != 0 || startDepth != 0)) {
      ctx->status = VmdbDecl_ReportError(kFile, __LINE__, VMDB_E_FAIL);
   }
   return ctx->status;
}

}  // extern "C"
