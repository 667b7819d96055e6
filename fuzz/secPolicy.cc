/*
 * Fuzzes the reader of the host services' security-policy file: the input
 * is parsed into "/access/" of a database declared as the host services
 * declare theirs, with the standard policy installed over it, and the
 * rules it made are asked for a few users and paths, as a client's reads
 * and writes would.  No crash, overrun or leak.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <initializer_list>

#include "vmdb/vmdb.h"
#include "vmdbschema/vmhsSchema.h"
#include "vmdbsecure/vmdbStdSecPolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   VmdbDb *db = nullptr;
   VmdbCtx *admin = nullptr;
   if (VmdbDb_Alloc(&db) != 0 || VMHSDeclareSchema(db) != 0 || Vmdb_AllocCtx(db, &admin) != 0) {
      abort();
   }
   VmdbStdSecPolicy *policy = VmdbStdSecPolicy_Create(db, "/");
   if (policy == nullptr) {
      abort();
   }
   VmdbSecPolicy *ops = VmdbStdSecPolicy_Ops(policy);
   VmdbSPAddRef(ops);
   if (VmdbStdSecPolicy_AddSubPolicy(policy, "/access/") < 0 ||
       VmdbStdSecPolicy_AddMount(policy, "/access/", "/", "/") < 0 ||
       VmdbDb_SetSecPolicy(db, ops) < 0) {
      abort();
   }
   FILE *f = size != 0 ? fmemopen(const_cast<uint8_t *>(data), size, "r") : nullptr;
   if (f != nullptr) {
      if (Vmdb_BeginTransaction(admin) >= 0) {
         VmdbStdSecPolicyFile_ParseSecPolicyFile(admin, f, "/access/");
         Vmdb_EndTransaction(admin, true);
      }
      fclose(f);
   }
   static const char *const kUsers[] = {"root", "bob", "admin", ""};
   static const char *const kPaths[] = {"/", "/vm/#a/", "/access/rules/", "/host2/#h/x/"};
   for (const char *user : kUsers) {
      for (const char *path : kPaths) {
         for (int access : {VMDB_ACCESS_READ, VMDB_ACCESS_WRITE}) {
            VmdbSPLock(ops, 1);
            VmdbSPGetSecAccess(ops, user, path, access, nullptr, nullptr, nullptr);
            VmdbSPLock(ops, 0);
         }
      }
   }
   VmdbSPRelease(ops);
   Vmdb_FreeCtx(admin);
   VmdbDb_Release(db);
   return 0;
}
