/*
 * The top of the VM tree and its device frames.  The access subtree and the
 * nodes of a VM element are generated from vmTree.txt (VmdbSchemaDeclAccess,
 * VmdbSchemaDeclVMElement); this file declares the root's `vm` array around
 * them and checks that the sequence came back to the level it started at.
 * The devices' own functions are generated from the Zestro object model; the
 * device list (deviceSchemas.h) gives the order of both frames.
 */
#include "vmdbschema/vmdbSchema.h"

#include <atomic>

#include "vmdbschema/deviceSchemas.h"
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
   struct Device {
      const char *name;
      int (*commands)(VmdbDeclCtx *);
      int (*fields)(VmdbDeclCtx *);
   };
#define VMDBSCHEMA_DEVICE_ROW(d) {#d, VmdbSchema_Decl##d##Commands, VmdbSchema_Decl##d##Fields},
   static const Device kDevices[] = {VMDBSCHEMA_DEVICES(VMDBSCHEMA_DEVICE_ROW)};
#undef VMDBSCHEMA_DEVICE_ROW

   VmdbDecl_Node(ctx, "cmd", VMDB_KIND_NODE, nullptr, kFile, __LINE__);
   VmdbDecl_Push(ctx, kFile, __LINE__);
   ctx->flags[ctx->depth] = 7;
   VmdbDecl_Node(ctx, "##", VMDB_KIND_NODE, nullptr, kFile, __LINE__);
   VmdbDecl_Push(ctx, kFile, __LINE__);
   VmdbDecl_Node(ctx, "op", VMDB_KIND_ONEOF, nullptr, kFile, __LINE__);
   VmdbDecl_Push(ctx, kFile, __LINE__);
   for (const Device &d : kDevices) {
      d.commands(ctx);
   }
   VmdbDecl_Pop(ctx, kFile, __LINE__);
   VmdbDecl_Node(ctx, "cookie", VMDB_KIND_INT, "-1", kFile, __LINE__);
   VmdbSchema_DeclOpStatus(ctx);
   VmdbDecl_Pop(ctx, kFile, __LINE__);
   VmdbDecl_Pop(ctx, kFile, __LINE__);

   VmdbDecl_Node(ctx, "fields", VMDB_KIND_NODE, nullptr, kFile, __LINE__);
   VmdbDecl_Push(ctx, kFile, __LINE__);
   for (const Device &d : kDevices) {
      VmdbDecl_Node(ctx, d.name, VMDB_KIND_NODE, nullptr, kFile, __LINE__);
      VmdbDecl_Push(ctx, kFile, __LINE__);
      d.fields(ctx);
      VmdbDecl_Pop(ctx, kFile, __LINE__);
   }
   return VmdbDecl_Pop(ctx, kFile, __LINE__);
}

int VmdbSchema_DeclVM(VmdbDeclCtx *ctx)
{
   return VmdbSchemaDeclVMTree(ctx, 0);
}

int VmdbSchemaDeclVMTree(VmdbDeclCtx *ctx, int lazy)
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
   if (lazy) {
      VmdbDecl_Lazy(ctx, VmdbSchemaDeclVMElement);
   } else {
      VmdbSchemaDeclVMElement(ctx);
   }
   VmdbDecl_Pop(ctx, kFile, __LINE__);
   VmdbDecl_Pop(ctx, kFile, __LINE__);
   if (ctx->status >= 0 && (ctx->depth != 0 || startDepth != 0)) {
      ctx->status = VmdbDecl_ReportError(kFile, __LINE__, VMDB_E_FAIL);
   }
   return ctx->status;
}

}  // extern "C"
