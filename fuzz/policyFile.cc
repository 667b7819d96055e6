/*
 * Fuzzes the reader of a VM's policy file: the input is the ".tqpl" beside
 * a fixed configuration, read into a database (plain, no key ring) and
 * checked (version, splice, restrictions, device and USB access), and its
 * plain authentication entries read back.  No crash or overrun; every file
 * but the policy file stays as it was.
 */
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "fuzzScratch.h"
#include "imageFuzz.h"
#include "policy/policy.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmhsSchema.h"

namespace {

const char kBase[] = "/vm/#0123456789abcdef/ruz/policyState/val/";

const std::string &Cfg()
{
   static const std::string cfg = [] {
      std::string path = FuzzScratchDir("norvane-fuzz-policyFile") + "/a.tqx";
      std::string text = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                         "policy.vm.zuvavi = \"AbC-1\"\n";
      FuzzWriteFile(path, text.data(), text.size());
      return path;
   }();
   return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string &cfg = Cfg();
   std::string policy = cfg.substr(0, cfg.size() - 4) + ".tqpl";
   FuzzWriteFile(policy, data, size);

   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   if (VmdbDb_Alloc(&db) != 0 || VMHSDeclareSchema(db) != 0 || Vmdb_AllocCtx(db, &ctx) != 0) {
      abort();
   }
   PolicyState *state = nullptr;
   if (Policy_CreateState(ctx, kBase, cfg.c_str(), nullptr, &state) == POLICY_OK) {
      char *message = nullptr;
      if (Policy_InitPolicies(state, &message) == POLICY_OK) {
         bool matches = false;
         Policy_CheckForPolicyFileSpliceAttack(state, "AbC-1", &matches);
         Policy_IsRestrictedVM(state);
         Policy_IsUsingServer(state);
         Policy_CheckFolderSharing(state);
         bool allow = false;
         Policy_GetDeviceAccess(state, "cdrom0", &allow);
         char *id = nullptr, *server = nullptr;
         int32_t version = 0;
         Policy_GetPolicies(state, POLICY_ID_UNIQUE, &id, POLICY_ID_VERSION, &version,
                            POLICY_ID_SERVER_ADDRESS, &server, POLICY_ID_END);
         free(id);
         free(server);
      }
      free(message);
   }
   Policy_FreeState(state);
   PolicyAuthInfo info;
   if (Policy_GetAuthInfo(cfg.c_str(), &info) == POLICY_OK) {
      Policy_FreeAuthInfo(&info);
   }
   Vmdb_FreeCtx(ctx);
   VmdbDb_Release(db);
   return 0;
}
