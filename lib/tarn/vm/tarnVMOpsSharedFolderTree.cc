/*
 * A VM's shared folders as its configuration state in the tree database
 * holds them (tarnVMOps.h): the array "tqx/cfgState/val/sharedFolder/#"
 * below the VM's node, whose elements with "present" true are the folders
 * (indices count those alone, in array order), and changes posted as a
 * configuration-state request "tqx/cfgState/req/#" that the owner of the
 * configuration applies.
 *
 * The routines take no lock of their own: each runs with a context only its
 * caller uses.  A change's transaction stays open from the request's start
 * to the set or remove that commits it.
 */
#include "tarn/vm/tarnVMOps.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "log/log.h"
#include "vmdb/vmdb.h"

namespace {

constexpr const char *kArray = "tqx/cfgState/val/sharedFolder/#";
constexpr const char *kStatePrefix = "tqx/cfgState/";

enum WalkEnd { kWalkEnded, kWalkStopped, kWalkPathFailed, kWalkSiblingFailed };

/* Calls visit(element path relative to the VM node) for each present
 * element, the context on the element; visit returns FALSE to stop. */
template <typename Visit>
WalkEnd Walk(VmdbCtx *ctx, const char *vmNode, Visit visit)
{
   char path[VMDB_PATH_SIZE];
   snprintf(path, sizeof path, "%s", kArray);
   for (;;) {
      if (Vmdb_SetCurrentPath(ctx, vmNode) < 0) {
         return kWalkPathFailed;
      }
      int ret = Vmdb_GetNextSibling(ctx, path, path);
      if (ret != 0) {
         return ret == 1 ? kWalkEnded : kWalkSiblingFailed;
      }
      if (Vmdb_SetCurrentPath(ctx, vmNode) < 0 || Vmdb_SetCurrentPath(ctx, path) < 0) {
         return kWalkPathFailed;
      }
      bool present = false;
      if (Vmdb_GetBool(ctx, "present", &present) < 0 || !present) {
         continue;
      }
      if (!visit(std::string(path))) {
         return kWalkStopped;
      }
   }
}

/* The hexadecimal index after the last "#" of path, or -1. */
long IndexOf(const std::string &path, size_t *hash)
{
   *hash = path.rfind('#');
   if (*hash == std::string::npos) {
      return -1;
   }
   const char *digits = path.c_str() + *hash + 1;
   char *end = nullptr;
   long index = strtol(digits, &end, 16);
   return end == digits || index < 0 ? -1 : index;
}

}  // namespace

extern "C" {

TarnError CastwellVmdbGetNumSharedFolders(VmdbCtx *ctx, const char *vmNodePath, int32_t *count)
{
   if (ctx == nullptr || vmNodePath == nullptr || count == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *count = 0;
   WalkEnd end = Walk(ctx, vmNodePath, [&](const std::string &) {
      (*count)++;
      return true;
   });
   /* The list ends at its end or at a sibling error alike. */
   return end == kWalkPathFailed ? (TarnError)TARN_E_VMDB : (TarnError)TARN_OK;
}

TarnError CastwellVmdbGetSharedFolderState(VmdbCtx *ctx, const char *vmNodePath, int32_t index,
                                           char *hostPathOut, char *guestNameOut,
                                           int32_t *flags)
{
   if (ctx == nullptr || vmNodePath == nullptr || hostPathOut == nullptr ||
       guestNameOut == nullptr || flags == nullptr || index < 0) {
      return TARN_E_INVALID_ARG;
   }
   *flags = 0;
   int32_t seen = 0;
   bool found = false;
   TarnError readErr = TARN_OK;
   WalkEnd end = Walk(ctx, vmNodePath, [&](const std::string &) {
      if (seen++ != index) {
         return true;
      }
      found = true;
      bool writable = false;
      if (Vmdb_Get(ctx, "hostPath", hostPathOut, VMDB_PATH_SIZE) < 0 ||
          Vmdb_Get(ctx, "guestName", guestNameOut, VMDB_PATH_SIZE) < 0) {
         readErr = TARN_E_VMDB;
      } else if (Vmdb_GetBool(ctx, "writeAccess", &writable) >= 0 && writable) {
         *flags |= 0x4;
      }
      return false;
   });
   if (end == kWalkPathFailed || end == kWalkSiblingFailed) {
      return TARN_E_VMDB;
   }
   if (readErr != TARN_OK) {
      return readErr;
   }
   return found ? (TarnError)TARN_OK : (TarnError)TARN_E_NOT_FOUND;
}

bool CastwellVmdbFindSharedFolder(VmdbCtx *ctx, const char *vmNodePath, const char *guestName,
                                  char *folderPathOut)
{
   if (ctx == nullptr || vmNodePath == nullptr || guestName == nullptr ||
       folderPathOut == nullptr) {
      return false;
   }
   bool found = false;
   bool failed = false;
   Walk(ctx, vmNodePath, [&](const std::string &element) {
      char name[VMDB_PATH_SIZE] = "";
      if (Vmdb_Get(ctx, "guestName", name, sizeof name) < 0) {
         failed = true;
         return false;
      }
      if (strcasecmp(name, guestName) != 0) {
         return true;
      }
      std::string rel = element.compare(0, strlen(kStatePrefix), kStatePrefix) == 0
                           ? element.substr(strlen(kStatePrefix))
                           : element;
      snprintf(folderPathOut, VMDB_PATH_SIZE, "%s", rel.c_str());
      found = true;
      return false;
   });
   return found && !failed;
}

TarnError CastwellVmdbBeginCfgStateRequest(VmdbCtx *hostCtx, const char *vmNodePath,
                                           VmdbCtx **requestCtx, char **requestPath)
{
   if (hostCtx == nullptr || vmNodePath == nullptr || requestCtx == nullptr ||
       requestPath == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *requestCtx = nullptr;
   *requestPath = nullptr;
   VmdbCtx *ctx = nullptr;
   char rel[VMDB_PATH_SIZE] = "";
   char real[VMDB_PATH_SIZE] = "";
   if (Vmdb_CloneCtx(hostCtx, VMDB_CLONE_ROOT, &ctx) < 0) {
      return TARN_E_VMDB;
   }
   if (Vmdb_SetCurrentPath(ctx, vmNodePath) < 0 || Vmdb_BeginTransaction(ctx) < 0 ||
       Vmdb_NewArrayIndex(ctx, "tqx/cfgState/req/#", rel) < 0 ||
       Vmdb_GetRealPath(ctx, rel, real) < 0 || Vmdb_SetCurrentPath(ctx, real) < 0) {
      Vmdb_FreeCtx(ctx);
      return TARN_E_VMDB;
   }
   std::string path = real;
   if (!path.empty() && path.back() != '/') {
      path += '/';
   }
   *requestPath = strdup(path.c_str());
   if (*requestPath == nullptr) {
      Vmdb_FreeCtx(ctx);
      return TARN_E_OUT_OF_MEMORY;
   }
   *requestCtx = ctx;
   return TARN_OK;
}

TarnError CastwellVmdbWatchCfgStateRequest(VmdbCtx *requestCtx, void *dispatcher,
                                           CastwellAsyncOp *op)
{
   if (requestCtx == nullptr || dispatcher == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   char current[VMDB_PATH_SIZE] = "";
   if (Vmdb_SetCtxParam(requestCtx, VMDB_CTXPARAM_CBDATA, requestCtx) < 0 ||
       Vmdb_SetCtxParam(requestCtx, VMDB_CTXPARAM_CALLBACK, dispatcher) < 0 ||
       Vmdb_GetCurrentPath(requestCtx, current) < 0 ||
       Vmdb_AddCallback(requestCtx, current, 3, op) < 0) {
      return TARN_E_VMDB;
   }
   return TARN_OK;
}

TarnError CastwellVmdbSetSharedFolder(VmdbCtx *requestCtx, const char *requestPath,
                                      const char *folderPath, const char *hostPath,
                                      const char *guestName, bool exists, bool writeAccess)
{
   if (requestCtx == nullptr || requestPath == nullptr || hostPath == nullptr ||
       guestName == nullptr || (exists && folderPath == nullptr)) {
      return TARN_E_INVALID_ARG;
   }
   if (Vmdb_SetCurrentPath(requestCtx, requestPath) < 0) {
      return TARN_E_VMDB;
   }
   std::string element;
   if (!exists) {
      char path[VMDB_PATH_SIZE] = "val/sharedFolder/#";
      int calls = 0;
      int ret = 0;
      do {
         ret = Vmdb_GetNextSibling(requestCtx, path, path);
         calls++;
      } while (ret == 0 && calls < 0x10000);
      char name[VMDB_PATH_SIZE];
      snprintf(name, sizeof name, "val/sharedFolder/#%x/", (unsigned)(calls - 1));
      element = name;
   } else {
      element = folderPath;
   }
   bool ok = Vmdb_SetCurrentPath(requestCtx, requestPath) >= 0 &&
             Vmdb_SetCurrentPath(requestCtx, element.c_str()) >= 0 &&
             Vmdb_SetBool(requestCtx, "present", true) >= 0 &&
             Vmdb_SetBool(requestCtx, "enabled", true) >= 0 &&
             Vmdb_Set(requestCtx, "hostPath", hostPath) >= 0 &&
             Vmdb_Set(requestCtx, "guestName", guestName) >= 0 &&
             Vmdb_SetBool(requestCtx, "readAccess", true) >= 0 &&
             Vmdb_SetBool(requestCtx, "writeAccess", writeAccess) >= 0 &&
             Vmdb_Set(requestCtx, "expiration", "never") >= 0 &&
             Vmdb_SetCurrentPath(requestCtx, requestPath) >= 0 &&
             Vmdb_Set(requestCtx, "../../new", requestPath) >= 0;
   int end = Vmdb_EndTransaction(requestCtx, ok);
   return ok && end >= 0 ? (TarnError)TARN_OK : (TarnError)TARN_E_VMDB;
}

TarnError CastwellVmdbRemoveSharedFolder(VmdbCtx *requestCtx, const char *requestPath,
                                         const char *folderPath)
{
   if (requestCtx == nullptr || requestPath == nullptr || folderPath == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   std::string folder = folderPath;
   size_t hash = 0;
   long index = IndexOf(folder, &hash);
   if (index < 0) {
      Vmdb_EndTransaction(requestCtx, false);
      return TARN_E_VMDB;
   }
   std::string array = folder.substr(0, hash + 1);
   VmdbCtx *copy = nullptr;
   bool ok = Vmdb_SetCurrentPath(requestCtx, requestPath) >= 0 &&
             Vmdb_SetCurrentPath(requestCtx, "../../") >= 0 &&
             Vmdb_CloneCtx(requestCtx, VMDB_CLONE_ROOT | VMDB_CLONE_PATH, &copy) >= 0;
   for (long i = index; ok; i++) {
      char here[VMDB_PATH_SIZE], next[VMDB_PATH_SIZE];
      snprintf(here, sizeof here, "%s%lx/", array.c_str(), (unsigned long)i);
      snprintf(next, sizeof next, "%s%lx/", array.c_str(), (unsigned long)i + 1);
      ok = Vmdb_Unset(requestCtx, here) >= 0;
      if (!ok || Vmdb_Exists(requestCtx, next) != 0) {
         break;
      }
      ok = Vmdb_CopyTreeNoXref(copy, requestCtx, next, here) >= 0;
   }
   Vmdb_FreeCtx(copy);
   ok = ok && Vmdb_SetCurrentPath(requestCtx, requestPath) >= 0 &&
        Vmdb_Set(requestCtx, "../../new", requestPath) >= 0;
   int end = Vmdb_EndTransaction(requestCtx, ok);
   return ok && end >= 0 ? (TarnError)TARN_OK : (TarnError)TARN_E_VMDB;
}

}  // extern "C"
