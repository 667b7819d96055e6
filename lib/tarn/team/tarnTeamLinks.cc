/*
 * The VM side of team membership (tarnTeam.h): the team link in a VM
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

#include "tarn/vm/tarnDevice.h"
#include "tarn/handles/tarnFile.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/team/tarnTeam.h"
#include "tarn/team/tarnTeamInt.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "file/file.h"
#include "dictionary/dictionary.h"
#include "msg/msg.h"
#include "vmdb/vmdb.h"

namespace {

using HeldLock = CastwellHeldLock;

/* The highest adapter number a configuration may hold. */


/* The VM's configuration as its file holds it now (NULL: unreadable). */
Dictionary *LoadConfig(CastwellVM *vm)
{
   // A null VM is accepted here, so callers can pass the result of a handle lookup on without
   // checking it first.
   if (vm == nullptr || vm->path == nullptr) {
      return nullptr;
   }
   Dictionary *d = Dictionary_Create();
   // A dictionary whose load failed is freed here. One that is returned belongs to the caller, who
   // must free it.
   if (d != nullptr && !Dictionary_LoadNoMsgs(d, vm->path)) {
      Msg_Reset(false);
      Dictionary_Free(d);
      return nullptr;
   }
   return d;
}

// Tells a missing file (TARN_E_FILE_NOT_FOUND) from one that exists but cannot be written
// (TARN_E_FILE_ACCESS_ERROR). A null path passes, so a document that has no file yet does not
// block the access check.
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
      // The current path is set on a clone, so the handle's own context keeps its position. Each
      // later step runs only while ret is not negative, and the clone is freed on success and
      // failure alike.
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
      // An unreadable configuration file gives the same error as a failed tree read, so callers
      // cannot tell the two sources apart. A readable file without the keys gives version 1 for
      // both.
      return TARN_E_VMDB;
   }
   *cfg = Dictionary_GetInt(d, 1, "config.version");
   *hw = Dictionary_GetInt(d, 1, "virtualHW.version");
   Dictionary_Free(d);
   return TARN_OK;
}

}  // namespace

// A failed lookup counts as not using the segment; the caller gets no error.
bool CastwellTeamVMUsesSegment(TarnHandle vmHandle, const char *segmentId)
{
   /* Only a mounted VM can be running on the segment. */
   bool found = false;
   return TarnVM_FindNICForPVN(vmHandle, segmentId, &found, nullptr) == TARN_OK && found;
}

// Reads the mark from the configuration file on disk at each call, not from the mounted tree. A VM
// that cannot be looked up or whose file cannot be read counts as no template.
bool CastwellTeamVMIsTemplate(TarnHandle vmHandle)
{
   CastwellVM *vm =
      CastwellVMOfHandleState(CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, nullptr));
   Dictionary *d = LoadConfig(vm);
   bool yes = d != nullptr && Dictionary_GetBool(d, false, "templateVM");
   if (d != nullptr) {
      Dictionary_Free(d);
   }
   return yes;
}

extern "C" {

// Writes the membership in up to four steps: team id, team path, configuration mark, adapters. It
// stops at the first error, and the steps already done stay in the working copy, so the caller
// decides whether to save or discard it.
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
   // The old values go first so that a single team id remains. TARN_E_NOT_FOUND is fine, since a
   // VM that never had a team has nothing to delete. Leaving a team stores the text "NONE" rather
   // than no value, as does joining with a null team id.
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
   // The old path is gone by now, so a null parentTeamPath leaves the VM without a team path.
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
   // LAN segments are private to the team, so a VM that leaves must not keep adapters attached to
   // them.
   if (err == TARN_OK && !inTeam) {
      err = CastwellVMSetPvnNicsToBridged(s);
   }
   return err;
}

// Runs up to three checks in a fixed order and returns the first failure: power state (edit, leave
// team), writable files (any of the three flags), versions (edit only). TARN_VMACCESS_WRITE_FILES
// alone therefore passes on a running VM, and flags of 0 only check that the handle is a VM.
TarnError TarnVM_CheckVMAccess(TarnHandle vmHandle, uint32_t accessFlags)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, nullptr);
   CastwellVM *vm = CastwellVMOfHandleState(s);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   if ((accessFlags & (TARN_VMACCESS_EDIT | TARN_VMACCESS_LEAVE_TEAM)) != 0) {
      int32_t state = CastwellVMGetPowerState(vm);
      // One matching bit is enough to refuse: a state of 0x8 gives 0x8 & 0xd = 0x8 and so
      // TARN_E_VM_IS_RUNNING.
      if ((state & (0xd | TARN_POWERSTATE_QUESTION_PENDING)) != 0) {
         return TARN_E_VM_IS_RUNNING;
      }
   }
   if ((accessFlags & 0x7) != 0) {
      TarnError err = CheckFile(vm->path);
      if (err == TARN_OK) {
         // For a working copy the document file that is tested is the original's; the
         // configuration path tested above is that of the handle passed in.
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
      // Both limits must hold: hardware 4 with configuration 8 passes, hardware 4 with
      // configuration 7 does not. A version missing from the configuration file reads as 1 and is
      // refused too.
      if (!(hw > 3 && cfg > 7)) {
         return TARN_E_NOT_SUPPORTED_FOR_VM_VERSION;
      }
   }
   return TARN_OK;
}

// Compares the VM's own ids with those the team holds, and only when they agree brings the stored
// team path up to date, as after the team file has moved. A null vmId, teamId or teamFilePath
// skips its part. A mismatch is not an error: the result is TARN_OK with *linkOk false, and
// nothing is changed. *linkOk starts out true, so look at the returned error before relying on it.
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
   // With a working copy open, the check and the fix both go to the copy, so they see its unsaved
   // values. The lock held is still that of the handle passed in.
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
      // A path that is unset or cannot be read counts as different and is written anew.
      if (!same) {
         CastwellFile_DeleteAllValues(s->xmlFile, s->xmlGroup, "ParentVMTeamPathName");
         err = CastwellFile_SetStringValue(s->xmlFile, s->xmlGroup, "ParentVMTeamPathName", -1,
                                           teamFilePath);
         // A document that has no file yet keeps the new path in memory only.
         if (err == TARN_OK && CastwellFile_GetPathName(s->xmlFile) != nullptr) {
            err = CastwellFile_Save(s->xmlFile);
         }
      }
   }
   return err;
}

}  // extern "C"

namespace {

/* A property of the VM's own handle as a string; FALSE when unreadable. */
bool ReadString(CastwellHandleState *s, int32_t id, std::string *out, TarnError *err = nullptr)
{
   char *text = nullptr;
   TarnError e = Tarn_GetProperties(s->id.load(), id, &text, 0);
   if (err != nullptr) {
      *err = e;
   }
   if (e != TARN_OK) {
      free(text);
      return false;
   }
   *out = text != nullptr ? text : "";
   free(text);
   return true;
}

char *Copy(const std::string &text)
{
   return strdup(text.c_str());
}

/* A repair that ends when the working copy's save does. */
struct RepairSave {
   TarnHandle vm;    /* a reference */
   TarnHandle job;   /* a reference */
};

// Ends the repair that TarnVM_RepairHandleState left to the working copy's save. It drops the
// references taken there for the VM and the job, frees the record and releases the save job's
// handle, which the starter does not keep. Events other than completion must leave the record
// alone, as it is still needed.
void RepairSaved(TarnHandle saveJob, int eventType, TarnHandle, void *clientData)
{
   if (eventType != TARN_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   auto *r = static_cast<RepairSave *>(clientData);
   TarnError err = TarnJob_GetError(saveJob);
   CastwellHandleState *s = CastwellSDKGetHandleState(r->vm, TARN_HANDLETYPE_VM, nullptr);
   if (err == TARN_OK && s != nullptr) {
      TarnFinishRepair(s, TARN_OK, r->job);
   } else {
      TarnJob_ReportResultFromOneVM(r->job, 0, err);
   }
   Tarn_ReleaseHandle(r->job);
   Tarn_ReleaseHandle(r->vm);
   delete r;
   Tarn_ReleaseHandle(saveJob);
}

}  // namespace

extern "C" {

// Opens the team file itself, without a team handle, and compares its ids with the VM's. Both
// flags are cleared first and are meaningful only with TARN_OK. The VM's lock is taken again here
// when the repair functions call in with it already held.
TarnError CastwellVMCheckTeamMembership(CastwellHandleState *s, const char *teamFilePath,
                                        bool *teamIdMatches, bool *vmListed)
{
   *teamIdMatches = false;
   *vmListed = false;
   if (s == nullptr || teamFilePath == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   CastwellFile *file = nullptr;
   int32_t type = 0;
   TarnError err = CastwellFile_Open(teamFilePath, &file, &type);
   if (err != TARN_OK) {
      return err;
   }
   std::string vmTeamId, vmId;
   CastwellFileGroup root = nullptr, list = nullptr;
   char *text = nullptr;
   if (type != TARN_HANDLETYPE_VMTEAM) {
      err = TARN_E_INCORRECT_FILE_TYPE;
   }
   if (err == TARN_OK) {
      err = CastwellFile_GetValueGroup(file, nullptr, "VMTeam", 0, &root);
   }
   // ReadString stores its own error in err, so a failed read skips the remaining steps through
   // the same err test.
   if (err == TARN_OK && ReadString(s, TARN_PROPERTY_VM_TEAMID, &vmTeamId, &err)) {
      err = CastwellFile_GetStringValueCopy(file, root, "VMTeamId", 0, &text);
      *teamIdMatches = err == TARN_OK && text != nullptr && vmTeamId == text;
      free(text);
      text = nullptr;
   }
   // The list is searched even when the team ids differ, so a VM can be listed without belonging
   // to that team.
   if (err == TARN_OK && ReadString(s, TARN_PROPERTY_VM_ID, &vmId, &err)) {
      err = CastwellFile_GetValueGroup(file, root, "VMList", 0, &list);
      int32_t n = err == TARN_OK ? CastwellFile_GetNumValues(file, list, "VM") : 0;
      for (int32_t i = 0; i < n && err == TARN_OK && !*vmListed; i++) {
         CastwellFileGroup g = nullptr;
         err = CastwellFile_GetValueGroup(file, list, "VM", i, &g);
         // An entry whose VMId cannot be read is passed over and the search goes on, while an
         // entry group that cannot be fetched ends it with an error. With entries A, B, C and a VM
         // id of B, the loop stops after i = 1.
         if (err == TARN_OK && CastwellFile_GetStringValueCopy(file, g, "VMId", 0, &text) == TARN_OK) {
            *vmListed = text != nullptr && vmId == text;
         }
         free(text);
         text = nullptr;
      }
   }
   CastwellFile_Release(file);
   return err;
}

// Looks for the first problem in order: configuration file, team mark, team path, then the team
// file itself. It returns the issue number, or 0 for none. *path, when set, is a new string the
// caller frees; *extra is always 0.
int32_t TarnVM_FindNextRepairIssue(CastwellHandleState *s, void *, char **path, int32_t *extra)
{
   if (path != nullptr) {
      *path = nullptr;
   }
   if (extra != nullptr) {
      *extra = 0;
   }
   CastwellVM *vm = CastwellVMOfHandleState(s);
   if (vm == nullptr) {
      return 0;
   }
   HeldLock l(s);
   // A count above 0 means an earlier search found nothing, so the answer is 0 without touching
   // the files again. A first search without issue sets the count to 1 and a second call makes it
   // 2. A found issue puts it back to 0, so the next call examines everything afresh.
   if (vm->repairSearchCount > 0) {
      vm->repairNeeded = 0;
      vm->repairSearchCount++;
      return 0;
   }
   int32_t issue = 0;
   std::string found;
   std::string config;
   ReadString(s, TARN_PROPERTY_VM_TQX_PATHNAME, &config);
   bool mounted = s->vmdbCtx != nullptr && s->vmdbPath != nullptr;
   bool inTeam = false;
   TarnError err = TARN_OK;
   if (!File_Exists(config.c_str())) {
      issue = 7;
      found = config;
   } else if (mounted &&
              (err = Tarn_GetProperties(s->id.load(), TARN_PROPERTY_VM_IN_VMTEAM, &inTeam, 0)) != TARN_OK &&
              TARN_ERROR_CODE(err) != TARN_E_NOT_FOUND) {
      // A missing team mark does not lead here; it leaves inTeam false and the search goes on.
      issue = 5;
   } else {
      std::string teamPath;
      if (!ReadString(s, TARN_PROPERTY_VM_VMTEAM_PATHNAME, &teamPath) || teamPath.empty()) {
         // Without a team path the link is broken only if the mounted configuration says the VM is
         // in a team. Otherwise the VM simply stands alone.
         issue = mounted && inTeam ? 6 : 0;
      } else {
         bool sameTeam = false, listed = false;
         err = CastwellVMCheckTeamMembership(s, teamPath.c_str(), &sameTeam, &listed);
         // A team file that is gone means a broken link (6); any other failure to read it means an
         // unreadable one (5).
         if (TARN_ERROR_CODE(err) == TARN_E_FILE_NOT_FOUND) {
            issue = 6;
         } else if (err != TARN_OK) {
            // From here the file was read: same team but not listed gives 9, a different team id
            // gives 6 whether or not the VM is listed.
            issue = 5;
         } else if (sameTeam && !listed) {
            issue = 9;
         } else if (!sameTeam) {
            issue = 6;
         }
         if (issue == 6 || issue == 9) {
            found = teamPath;
         }
      }
   }
   if (issue == 0) {
      vm->repairNeeded = 0;
      vm->repairSearchCount++;
      return 0;
   }
   vm->repairSearchCount = 0;
   vm->repairNeeded = 1;
   if (path != nullptr && !found.empty()) {
      *path = Copy(found);
   }
   return issue;
}

// Here issue selects the repair to make: 2 sets a new team path, 3 sets a new configuration path,
// 5 takes the VM out of its team, and other numbers give TARN_E_NEED_DIFFERENT_REPAIR. The result
// is returned and, unless option 0x1 is set, normally also goes into the job. Repair 5 may end
// after the return, when TARN_OK means only that the save has started.
TarnError TarnVM_RepairHandleState(CastwellHandleState *s, int32_t issue, uint32_t options,
                                   const char *path, TarnHandle job)
{
   CastwellVM *vm = CastwellVMOfHandleState(s);
   if (vm == nullptr) {
      if ((options & 0x1) == 0) {
         TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_ARG);
      }
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   TarnError err = TARN_OK;
   bool later = false;
   switch (issue) {
   case 2: {
      bool sameTeam = false, listed = false;
      err = path == nullptr ? (TarnError)TARN_E_INVALID_ARG
                            : CastwellVMCheckTeamMembership(s, path, &sameTeam, &listed);
      // The new path is accepted only if that file carries the VM's team id and also lists the VM;
      // otherwise the old path stays.
      if (err == TARN_OK && !(sameTeam && listed)) {
         err = TARN_E_NEED_DIFFERENT_REPAIR;
      }
      if (err == TARN_OK) {
         CastwellFile_DeleteAllValues(s->xmlFile, s->xmlGroup, "ParentVMTeamPathName");
         err = CastwellFile_SetStringValue(s->xmlFile, s->xmlGroup, "ParentVMTeamPathName", -1,
                                           path);
      }
      break;
   }
   case 3:
      if (path == nullptr || !File_Exists(path)) {
         err = TARN_E_NEED_DIFFERENT_REPAIR;
         break;
      }
      CastwellFile_DeleteAllValues(s->xmlFile, s->xmlGroup, "tqxPathName");
      err = CastwellFile_SetStringValue(s->xmlFile, s->xmlGroup, "tqxPathName", -1, path);
      if (err == TARN_OK) {
         // The new string is made before the old one is freed, so vm->path stays valid when memory
         // runs out. It has to change along with the document, because the configuration is loaded
         // from vm->path.
         char *copy = strdup(path);
         if (copy == nullptr) {
            err = TARN_E_OUT_OF_MEMORY;
         } else {
            CastwellSDKNormalizePathSlashes(copy);
            free(vm->path);
            vm->path = copy;
         }
      }
      break;
   case 5: {
      CastwellFile_DeleteAllValues(s->xmlFile, s->xmlGroup, "VMTeamId");
      CastwellFile_DeleteAllValues(s->xmlFile, s->xmlGroup, "ParentVMTeamPathName");
      // The link is removed from the document on disk before the configuration's mark is cleared.
      if (CastwellFile_GetPathName(s->xmlFile) != nullptr) {
         err = CastwellFile_Save(s->xmlFile);
      }
      if (err != TARN_OK) {
         break;
      }
      if (s->isWorkingCopy) {
         if (s->workingVmdbCtx != nullptr) {
            err = Tarn_SetProperties(s->id.load(), TARN_PROPERTY_VM_IN_VMTEAM, 0, 0);
         }
         vm->repairNeeded = 0;
         /* The caller that drives repairs on working copies completes the
          * job. */
         return err;
      }
      TarnHandle copy = 0;
      // On an original handle the mark is changed through a temporary working copy, whose save
      // finishes later.
      err = TQXI_CreateLocalWorkingCopyOfHandle(s->id.load(), 2, nullptr, nullptr, &copy);
      if (err != TARN_OK) {
         break;
      }
      CastwellHandleState *c = CastwellSDKGetHandleState(copy, TARN_HANDLETYPE_VM, nullptr);
      if (c != nullptr && c->workingVmdbCtx != nullptr) {
         err = Tarn_SetProperties(copy, TARN_PROPERTY_VM_IN_VMTEAM, 0, 0);
         if (err == TARN_OK) {
            // The references must exist before the save starts, since RepairSaved releases them.
            // When no save job comes back, they are dropped here instead.
            Tarn_AddRefHandle(job);
            Tarn_AddRefHandle(s->id.load());
            auto *r = new RepairSave{s->id.load(), job};
            TarnHandle saveJob = Tarn_SaveWorkingCopy(copy, RepairSaved, r);
            if (saveJob == 0) {
               Tarn_ReleaseHandle(job);
               Tarn_ReleaseHandle(r->vm);
               delete r;
               err = TARN_E_FAIL;
            } else {
               later = true;
            }
         }
      }
      // No save is under way, for instance because the VM is not mounted and has no mark to
      // change, so the copy is discarded and the repair ends in this call.
      if (!later) {
         Tarn_DiscardWorkingCopy(copy);
      }
      Tarn_ReleaseHandle(copy);
      vm->repairNeeded = 0;
      break;
   }
   default:
      err = TARN_E_NEED_DIFFERENT_REPAIR;
      break;
   }
   // With a save under way, RepairSaved reports the outcome; reporting here as well would give the
   // job two results.
   bool report = (options & 0x1) == 0 && !later;
   /* A reported success is finished (and saved) by the repair's end. */
   if (err == TARN_OK && !later && !report && issue != 5 &&
       CastwellFile_GetPathName(s->xmlFile) != nullptr) {
      // A repair that reports nothing does not go through TarnFinishRepair, so its document is
      // saved here. Repair 5 has already saved it.
      err = CastwellFile_Save(s->xmlFile);
   }
   if (err == TARN_OK && !later) {
      vm->repairNeeded = 0;
   }
   if (report && err == TARN_OK) {
      TarnFinishRepair(s, TARN_OK, job);
   } else if (report) {
      TarnJob_ReportResultFromOneVM(job, 0, err);
   }
   return err;
}

}  // extern "C"
