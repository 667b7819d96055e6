/*
 * The VM side of team membership (castwellTeam.h): the team link in a VM
 * working copy's back-link document and configuration, the access check the
 * team runs before it adds or removes a VM, the back-link check and fix, and
 * what the team reads of a VM's configuration (template mark, network
 * adapters on a LAN segment).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "castwell/castwellFile.h"
#include "castwell/castwellProperty.h"
#include "castwell/castwellTeam.h"
#include "castwell/castwellTeamInt.h"
#include "castwell/castwellVM.h"
#include "castwell/castwellVMOpen.h"
#include "castwell/castwellWorkingCopy.h"
#include "castwell/tarnProperties.h"
#include "castwellMsg/tarnTables.h"
#include "file/file.h"
#include "user/dictionary.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"

namespace {

using HeldLock = CastwellHeldLock;

/* The highest adapter number a configuration may hold. */
constexpr int kMaxEthernet = 10;

CastwellVM *VmOf(CastwellHandleState *s)
{
   return s != nullptr && s->handleType == TARN_HANDLETYPE_VM
             ? static_cast<CastwellVM *>(s->typeObject)
             : nullptr;
}

/* The VM's configuration as its file holds it now (NULL: unreadable). */
Dictionary *LoadConfig(CastwellVM *vm)
{
   if (vm == nullptr || vm->path == nullptr) {
      return nullptr;
   }
   Dictionary *d = Dictionary_Create();
   if (d != nullptr && !Dictionary_LoadNoMsgs(d, vm->path)) {
      Msg_Reset(false);
      Dictionary_Free(d);
      return nullptr;
   }
   return d;
}

TarnError CheckFile(const char *path)
{
   if (path == nullptr) {
      return TARN_OK;
   }
   if (!File_Exists(path)) {
      return TARN_E_FILE_NOT_FOUND;
   }
   return access(path, W_OK) == 0 ? (TarnError)TARN_OK : (TarnError)TARN_E_FILE_ACCESS_ERROR;
}

/* The configuration and hardware versions: from the VM's tree when it is
 * mounted, else from its configuration file. */
TarnError ReadVersions(CastwellHandleState *s, CastwellVM *vm, int32_t *cfg, int32_t *hw)
{
   *cfg = 1;
   *hw = 1;
   if (s->vmdbCtx != nullptr && s->vmdbPath != nullptr) {
      VmdbCtx *ctx = nullptr;
      int ret = Vmdb_CloneCtx(s->vmdbCtx, 15, &ctx);
      if (ret >= 0) {
         ret = Vmdb_SetCurrentPath(ctx, s->vmdbPath);
      }
      if (ret >= 0) {
         ret = Vmdb_GetInt(ctx, "tqx/cfgVersion", cfg);
      }
      if (ret >= 0) {
         ret = Vmdb_GetInt(ctx, "tqx/hwVersion", hw);
      }
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
      return ret >= 0 ? (TarnError)TARN_OK : (TarnError)TARN_E_VMDB;
   }
   Dictionary *d = LoadConfig(vm);
   if (d == nullptr) {
      return TARN_E_VMDB;
   }
   *cfg = Dictionary_GetInt(d, 1, "config.version");
   *hw = Dictionary_GetInt(d, 1, "virtualHW.version");
   Dictionary_Free(d);
   return TARN_OK;
}

}  // namespace

bool CastwellTeamVMUsesSegment(TarnHandle vmHandle, const char *segmentId)
{
   CastwellVM *vm = VmOf(CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, nullptr));
   Dictionary *d = LoadConfig(vm);
   if (d == nullptr) {
      return false;
   }
   bool uses = false;
   for (int i = 0; i < kMaxEthernet && !uses; i++) {
      if (!Dictionary_GetBool(d, false, "ethernet%d.present", i)) {
         continue;
      }
      char *type = Dictionary_GetString(d, "", "ethernet%d.connectionType", i);
      char *id = Dictionary_GetString(d, "", "ethernet%d.pvnID", i);
      uses = type != nullptr && id != nullptr && strcasecmp(type, "pvn") == 0 &&
             strcmp(id, segmentId) == 0;
      free(type);
      free(id);
   }
   Dictionary_Free(d);
   return uses;
}

bool CastwellTeamVMIsTemplate(TarnHandle vmHandle)
{
   CastwellVM *vm = VmOf(CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, nullptr));
   Dictionary *d = LoadConfig(vm);
   bool yes = d != nullptr && Dictionary_GetBool(d, false, "templateVM");
   if (d != nullptr) {
      Dictionary_Free(d);
   }
   return yes;
}

extern "C" {

TarnError TarnVM_SetInVMTeamFlag(TarnHandle vmHandle, bool inTeam, const char *parentTeamPath,
                                 const char *teamId)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, nullptr);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   if (!s->isWorkingCopy) {
      return TARN_E_NOT_A_WORKING_COPY;
   }
   TarnError err = CastwellFile_DeleteAllValues(s->xmlFile, s->xmlGroup, "VMTeamId");
   if (err == TARN_OK || err == TARN_E_NOT_FOUND) {
      err = CastwellFile_SetStringValue(s->xmlFile, s->xmlGroup, "VMTeamId", -1,
                                        inTeam && teamId != nullptr ? teamId : "NONE");
   }
   if (err == TARN_OK) {
      err = CastwellFile_DeleteAllValues(s->xmlFile, s->xmlGroup, "ParentVMTeamPathName");
      if (err == TARN_E_NOT_FOUND) {
         err = TARN_OK;
      }
   }
   if (err == TARN_OK && parentTeamPath != nullptr) {
      err = CastwellFile_SetStringValue(s->xmlFile, s->xmlGroup, "ParentVMTeamPathName", -1,
                                        parentTeamPath);
   }
   /* The configuration's mark goes with the copy's request; a VM that is
    * not mounted has no request, and its back link alone carries the
    * membership. */
   if (err == TARN_OK && s->workingVmdbCtx != nullptr) {
      err = Tarn_SetProperties(vmHandle, TARN_PROPERTY_VM_IN_VMTEAM, (int)inTeam, 0);
   }
   return err;
}

TarnError TarnVM_CheckVMAccess(TarnHandle vmHandle, uint32_t accessFlags)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, nullptr);
   CastwellVM *vm = VmOf(s);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   if ((accessFlags & (TARN_VMACCESS_EDIT | TARN_VMACCESS_LEAVE_TEAM)) != 0) {
      int32_t state = CastwellVMGetPowerState(vm);
      if ((state & (0xd | TARN_POWERSTATE_QUESTION_PENDING)) != 0) {
         return TARN_E_VM_IS_RUNNING;
      }
   }
   if ((accessFlags & 0x7) != 0) {
      TarnError err = CheckFile(vm->path);
      if (err == TARN_OK) {
         CastwellHandleState *from = s->isWorkingCopy && s->original != nullptr ? s->original : s;
         err = CheckFile(CastwellFile_GetPathName(from->xmlFile));
      }
      if (err != TARN_OK) {
         return err;
      }
   }
   if ((accessFlags & TARN_VMACCESS_EDIT) != 0) {
      int32_t cfg = 1, hw = 1;
      CastwellHandleState *from = s->isWorkingCopy && s->original != nullptr ? s->original : s;
      TarnError err = ReadVersions(from, vm, &cfg, &hw);
      if (err != TARN_OK) {
         return err;
      }
      if (!(hw > 3 && cfg > 7)) {
         return TARN_E_NOT_SUPPORTED_FOR_VM_VERSION;
      }
   }
   return TARN_OK;
}

TarnError TarnVM_CheckAndFixTeamBackLink(TarnHandle vmHandle, const char *teamFilePath,
                                         const char *teamId, const char *vmId, bool *linkOk)
{
   if (linkOk == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *linkOk = true;
   CastwellHandleState *s = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, nullptr);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   if (s->workingCopy != nullptr) {
      s = s->workingCopy;
   }
   TarnHandle h = s->id.load();
   char *own = nullptr;
   TarnError err = TARN_OK;
   if (vmId != nullptr) {
      err = Tarn_GetProperties(h, TARN_PROPERTY_VM_ID, &own, 0);
      if (err != TARN_OK) {
         free(own);
         return err;
      }
      if (own == nullptr || strcmp(own, vmId) != 0) {
         *linkOk = false;
      }
      free(own);
      own = nullptr;
   }
   if (teamId != nullptr) {
      err = Tarn_GetProperties(h, TARN_PROPERTY_VM_TEAMID, &own, 0);
      if (err != TARN_OK) {
         free(own);
         return err;
      }
      if (own == nullptr || strcmp(own, teamId) != 0) {
         *linkOk = false;
      }
      free(own);
      own = nullptr;
   }
   if (!*linkOk) {
      return TARN_OK;
   }
   if (teamFilePath != nullptr) {
      bool same = Tarn_GetProperties(h, TARN_PROPERTY_VM_VMTEAM_PATHNAME, &own, 0) == TARN_OK &&
                  own != nullptr && strcmp(own, teamFilePath) == 0;
      free(own);
      if (!same) {
         CastwellFile_DeleteAllValues(s->xmlFile, s->xmlGroup, "ParentVMTeamPathName");
         err = CastwellFile_SetStringValue(s->xmlFile, s->xmlGroup, "ParentVMTeamPathName", -1,
                                           teamFilePath);
         if (err == TARN_OK && CastwellFile_GetPathName(s->xmlFile) != nullptr) {
            err = CastwellFile_Save(s->xmlFile);
         }
      }
   }
   return err;
}

}  // extern "C"
