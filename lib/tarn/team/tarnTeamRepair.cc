/*
 * The team's steps of the repair (tarnTeam.h): the search for the next
 * member that needs one, from the repair position on, and the repair of the
 * member at that position.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarn/handles/tarnFile.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/team/tarnTeam.h"
#include "tarn/team/tarnTeamInt.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnShared.h"
#include "tarnMsg/tarnTables.h"
#include "file/file.h"
#include "log/log.h"

namespace {

using HeldLock = CastwellHeldLock;

// Gives an empty string when the file has no team ID, so callers must test ok and not the text.
// The copy made by the file layer is freed here whether or not the read worked.
std::string TeamIdOf(CastwellHandleState *s, bool *ok)
{
   char *text = nullptr;
   *ok = CastwellFile_GetStringValueCopy(s->xmlFile, s->xmlGroup, "VMTeamId", 0, &text) ==
         TARN_OK;
   std::string id = text != nullptr ? text : "";
   free(text);
   return id;
}

/* What the open of a moved member's VM needs when it completes. */
struct MovedMember {
   // Both references are taken in TarnTeam_RepairHandleState. OnMovedMemberOpened gives them back,
   // or the starter does when no open job could be made.
   TarnHandle team;            /* a reference */
   TarnHandle job;             /* a reference */
   // The team's lock is not held while the VM opens, so the member list can change meanwhile. The
   // index counts only if the member found there still has this URL.
   size_t index;
   std::string url;
};

// Completes a repair that pointed a member at a new path. It takes the opened VM from the job,
// checks that it belongs to this team, puts it in the member's place and ends the caller's job. It
// owns clientData and frees it.
void OnMovedMemberOpened(TarnHandle openJob, int eventType, TarnHandle, void *clientData)
{
   // Other events of the job must leave mm alone, since the completion still needs it.
   if (eventType != TARN_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   MovedMember *mm = static_cast<MovedMember *>(clientData);
   TarnError err = TarnJob_GetError(openJob);
   TarnHandle vm = 0;
   if (err == TARN_OK) {
      err = Tarn_GetProperties(openJob, TARN_PROPERTY_JOB_RESULT_HANDLE, &vm, 0);
   }
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(mm->team, &team);
   // Any failure below, a failed open included, reaches the caller as this one code. It stays
   // unless every step succeeds.
   TarnError result = TARN_E_NEED_DIFFERENT_REPAIR;
   if (err == TARN_OK && vm != 0 && s != nullptr && team != nullptr) {
      HeldLock l(s);
      bool ok = false;
      std::string teamId = TeamIdOf(s, &ok);
      CastwellTeamMember *m = mm->index < team->members.size() &&
                                    team->members[mm->index].url == mm->url
                                 ? &team->members[mm->index]
                                 : nullptr;
      bool linkOk = false;
      // The member must still be without a VM, as another path may have filled it during the open.
      // The back link is checked before the VM is watched, and the handle is stored only after
      // both have worked.
      if (m != nullptr && m->vm == 0 &&
          TarnVM_CheckAndFixTeamBackLink(vm, CastwellFile_GetPathName(s->xmlFile),
                                         ok ? teamId.c_str() : nullptr,
                                         m->hasVmId ? m->vmId.c_str() : nullptr,
                                         &linkOk) == TARN_OK &&
          linkOk && CastwellTeamWatchMember(team, vm) == TARN_OK) {
         m->vm = vm;
         // The member now holds the open's reference. Clearing vm keeps the release below from
         // taking it away again.
         vm = 0;
         result = TARN_OK;
         TQXI_ReportEvent(s, TARN_EVENTTYPE_TEAM_MEMBERS_ADDED, 0);
      }
   }
   Tarn_ReleaseHandle(vm);
   // Success saves the team file and clears repairPending. A failure only reports, so
   // repairPending stays set and the caller can try another action without a new search.
   if (result == TARN_OK && s != nullptr) {
      TarnFinishRepair(s, TARN_OK, mm->job);
   } else {
      TarnJob_ReportResultFromOneVM(mm->job, 0, result);
   }
   Tarn_ReleaseHandle(mm->job);
   Tarn_ReleaseHandle(mm->team);
   Tarn_ReleaseHandle(openJob);
   delete mm;
}

}  // namespace

extern "C" {

// Sets the search back to the first member. Tarn_FindNextRepairIssue calls this with the same lock
// already held, so the lock must allow its holder to take it again.
void TarnTeam_ResetRepairSearch(TarnHandle teamHandle)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (s != nullptr && team != nullptr) {
      HeldLock l(s);
      team->repairStep = 0;
   }
}

// Walks the members from repairStep and stops at the first with an issue; 0 means none is left.
// repairStep does not move past a member with an issue, so the next call looks at that member
// again and goes on only once it passes. The caller frees *path.
int32_t TarnTeam_FindNextRepairIssue(TarnHandle teamHandle, void *, char **path,
                                     int32_t *index)
{
   if (path != nullptr) {
      *path = nullptr;
   }
   if (index != nullptr) {
      *index = 0;
   }
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (s == nullptr || team == nullptr) {
      return 1;
   }
   HeldLock l(s);
   bool haveId = false;
   std::string teamId = TeamIdOf(s, &haveId);
   // Without a team ID there is nothing to check the back links against, so the search ends with
   // no issue.
   if (!haveId) {
      return 0;
   }
   const char *teamPath = CastwellFile_GetPathName(s->xmlFile);
   for (; team->repairStep < team->members.size(); team->repairStep++) {
      CastwellTeamMember &m = team->members[team->repairStep];
      // Fills the outputs for the current member and passes the issue number through. With
      // repairStep at 2, for example, *index becomes 2. The path is a copy, so it outlives the
      // lock.
      auto give = [&](int32_t issue, const char *where) {
         if (path != nullptr && where != nullptr) {
            *path = strdup(where);
         }
         if (index != nullptr) {
            *index = (int32_t)team->repairStep;
         }
         return issue;
      };
      // An issue number is not the action that repairs it: a member without an open VM is issue 3,
      // yet action 1 gives it a new path and action 4 removes it.
      if (m.vm == 0) {
         return give(3, m.url.c_str());
      }
      CastwellHandleState *vs = CastwellSDKGetHandleState(m.vm, TARN_HANDLETYPE_VM, nullptr);
      if (vs == nullptr) {
         return give(1, nullptr);
      }
      bool linkOk = false;
      TarnError err = TarnVM_CheckAndFixTeamBackLink(m.vm, teamPath, teamId.c_str(),
                                                     m.hasVmId ? m.vmId.c_str() : nullptr,
                                                     &linkOk);
      // A VM that does not link back to this team is let go before the issue is given, so the team
      // no longer works with it.
      if (err != TARN_OK || !linkOk) {
         CastwellTeamDropMemberVM(team, &m);
         return give(4, m.url.c_str());
      }
      CastwellVM *vm = static_cast<CastwellVM *>(vs->typeObject);
      if (vm != nullptr) {
         // The VM's own search starts afresh on each visit, so an issue that is still there is
         // found again.
         vm->repairSearchCount = 0;
      }
      char *vmPath = nullptr;
      int32_t issue = TarnVM_FindNextRepairIssue(vs, nullptr, &vmPath, nullptr);
      if (issue != 0) {
         if (index != nullptr) {
            *index = (int32_t)team->repairStep;
         }
         // vmPath was allocated by the VM's search. It passes to the caller, or is freed here when
         // the caller wants no path.
         if (path != nullptr) {
            *path = vmPath;
         } else {
            free(vmPath);
         }
         return issue;
      }
      free(vmPath);
   }
   return 0;
}

// Repairs the member at repairStep, so a search must have stopped there first. Action 4 removes
// the member, 1 gives a closed one a new path, and 3 hands a path on to its open VM. Any other
// combination gets TARN_E_NEED_DIFFERENT_REPAIR.
void TarnTeam_RepairHandleState(TarnHandle teamHandle, int32_t action, uint32_t options,
                                const char *path, TarnHandle job)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (s == nullptr || team == nullptr) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_ARG);
      return;
   }
   /* A moved member is opened with the team's lock given back: the open
    * takes the host's lock, which comes before a team's (tarnHandle.h). */
   MovedMember *moved = nullptr;
   TarnHandle host = 0;
   // The lambda bounds the lock: each return inside it leaves the lambda and gives the lock back,
   // and the code after it then sees whether a member has to be opened.
   [&] {
      HeldLock l(s);
      if (team->repairStep >= team->members.size()) {
         TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_ARG);
         return;
      }
      size_t at = team->repairStep;
      CastwellTeamMember &m = team->members[at];
      if (action == 4) {
         CastwellTeamDropMemberVM(team, &m);
         // repairStep stays as it is, because erasing moves the next member into its place. With
         // members A, B, C and repairStep 1, removing B leaves C at 1, where the next search
         // begins.
         team->members.erase(team->members.begin() + (ptrdiff_t)at);
         bool pending = false;
         // With commit 0 this only rebuilds the VM groups from the list and starts no member jobs.
         // TarnFinishRepair then writes the file.
         TarnError err = TarnTeam_Save(s, 0, &pending);
         TQXI_ReportEvent(s, TARN_EVENTTYPE_TEAM_MEMBER_REMOVED, 0);
         TarnFinishRepair(s, err, job);
         return;
      }
      if (m.vm == 0 && action == 1 && path != nullptr) {
         char *xmlPath = nullptr;
         TarnError err = TarnVM_GetXMLPath(path, &xmlPath);
         CastwellFileGroup group = nullptr;
         if (err == TARN_OK) {
            // The member's index also picks its group in the file, so the list and the VM groups
            // must be in the same order here.
            err = CastwellFile_GetValueGroup(s->xmlFile, team->vmList, "VM", (int32_t)at, &group);
         }
         if (err == TARN_OK) {
            // The old values go first, so that the new path is the only URL left in the group.
            CastwellFile_DeleteAllValues(s->xmlFile, group, "URL");
            err = CastwellFile_SetStringValue(s->xmlFile, group, "URL", -1, xmlPath);
         }
         if (err == TARN_OK && CastwellFile_GetPathName(s->xmlFile) != nullptr) {
            // The new path is on disk before the VM is opened, and stays there if the open fails.
            err = CastwellFile_Save(s->xmlFile);
         }
         if (err != TARN_OK) {
            free(xmlPath);
            TarnJob_ReportResultFromOneVM(job, 0, err);
            return;
         }
         // Memory changes only after the file has taken the path, so an error above leaves the
         // member as it was.
         m.url = xmlPath;
         m.hasUrl = true;
         free(xmlPath);
         // These references keep the team and the job for OnMovedMemberOpened, which runs after
         // this function may have returned.
         Tarn_AddRefHandle(teamHandle);
         Tarn_AddRefHandle(job);
         moved = new MovedMember{teamHandle, job, at, m.url};
         host = team->hostHandle;
         return;
      }
      if (m.vm != 0 && action == 3 && path != nullptr && File_Exists(path)) {
         CastwellHandleState *vs = CastwellSDKGetHandleState(m.vm, TARN_HANDLETYPE_VM, nullptr);
         // Flag 1 and job 0 keep the VM's step from reporting. Its result comes back here and is
         // reported once, on the caller's job.
         TarnError err = vs != nullptr ? TarnVM_RepairHandleState(vs, 3, 1, path, 0)
                                       : (TarnError)TARN_E_VM_NOT_FOUND;
         if (err == TARN_OK) {
            TarnFinishRepair(s, TARN_OK, job);
         } else {
            TarnJob_ReportResultFromOneVM(job, 0, err);
         }
         return;
      }
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_NEED_DIFFERENT_REPAIR);
   }();
   if (moved != nullptr) {
      TarnHandle open = TarnVM_OpenEx(host, path, options, nullptr, 0, nullptr, 0,
                                      OnMovedMemberOpened, moved);
      // No open job means no callback, so what the callback would have released and freed is dealt
      // with here.
      if (open == 0) {
         Tarn_ReleaseHandle(job);
         Tarn_ReleaseHandle(teamHandle);
         delete moved;
         TarnJob_ReportResultFromOneVM(job, 0, TARN_E_FAIL);
      }
   }
}

// Ends a repair: saves the file if the repair worked and the file has a path, clears repairPending
// and reports. An error from the save replaces the success. Once repairPending is clear, a new
// search is needed before the next repair.
void TarnFinishRepair(CastwellHandleState *s, TarnError error, TarnHandle job)
{
   if (s != nullptr) {
      HeldLock l(s);
      if (error == TARN_OK && s->xmlFile != nullptr &&
          CastwellFile_GetPathName(s->xmlFile) != nullptr) {
         error = CastwellFile_Save(s->xmlFile);
      }
      s->repairPending = 0;
   }
   TarnJob_ReportResultFromOneVM(job, 0, error);
}

// Searches a team or a VM and notes in repairPending whether Tarn_RepairHandleState may follow.
// Without continueSearch the search begins again at the start. Other handle types give issue 0, no
// text and code -1. The caller frees *issueText.
int32_t Tarn_FindNextRepairIssue(TarnHandle handle, bool continueSearch, uint32_t options,
                                 char **issueText, int32_t *issueCode)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, 1, nullptr);
   if (s == nullptr) {
      return 0;
   }
   char *text = nullptr;
   int32_t code = -1;
   int32_t issue = 0;
   {
      HeldLock l(s);
      uint32_t type = s->handleType.load();
      if (!continueSearch) {
         s->repairPending = 0;
         if (type == TARN_HANDLETYPE_VMTEAM) {
            TarnTeam_ResetRepairSearch(handle);
         } else if (type == TARN_HANDLETYPE_VM && s->typeObject != nullptr) {
            static_cast<CastwellVM *>(s->typeObject)->repairSearchCount = 0;
         }
      }
      if (type == TARN_HANDLETYPE_VMTEAM) {
         issue = TarnTeam_FindNextRepairIssue(handle, (void *)(uintptr_t)options, &text, &code);
      } else if (type == TARN_HANDLETYPE_VM) {
         issue = TarnVM_FindNextRepairIssue(s, (void *)(uintptr_t)options, &text, &code);
      }
      s->repairPending = issue != 0 ? 1 : 0;
   }
   if (issueText != nullptr) {
      *issueText = text;
   } else {
      free(text);
   }
   if (issueCode != nullptr) {
      *issueCode = code;
   }
   return issue;
}

// Runs one repair for the issue last found. Apart from a failure to create the job, every error is
// reported through the job and not by the return value.
TarnHandle Tarn_RepairHandleState(TarnHandle handle, int32_t issue, uint32_t flags,
                                  const char *text, TarnEventProc callbackProc,
                                  void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, nullptr);
      return 0;
   }
   if (text != nullptr && !TarnMsg_IsValidString(text)) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_UTF8_STRING);
      return job;
   }
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, 1, nullptr);
   if (s == nullptr) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr));
      return job;
   }
   {
      HeldLock l(s);
      // A repair is accepted only after a search that found something.
      if (s->repairPending != 1) {
         TarnFinishRepair(s, TARN_E_NOTHING_TO_REPAIR, job);
         return job;
      }
   }
   if (s->handleType.load() == TARN_HANDLETYPE_VMTEAM) {
      /* Takes the team's lock itself, and gives it back before it opens a
       * VM. */
      TarnTeam_RepairHandleState(handle, issue, flags, text, job);
      return job;
   }
   HeldLock l(s);
   switch (s->handleType.load()) {
   case TARN_HANDLETYPE_VM:
      /* 0x1 is the team's own "report nothing": a caller's job always
       * gets its result. */
      TarnVM_RepairHandleState(s, issue, flags & ~0x1u, text, job);
      break;
   default:
      TarnFinishRepair(s, TARN_OK, job);
      break;
   }
   return job;
}

TarnError CastwellVNet_UpdateTQX(CastwellHandleState *s)
{
   if (s == nullptr || s->typeObject == nullptr) {
      return TARN_LOG_ERROR(TARN_E_FAIL, nullptr);
   }
   /* A segment's object begins with its team's state. */
   CastwellHandleState *team = *static_cast<CastwellHandleState **>(s->typeObject);
   // The subscription comes before the reload, which is not started if subscribing fails.
   TarnError err = CastwellSubscribeToJobCompletion(s);
   if (err != TARN_OK) {
      return err;
   }
   return TarnTeam_ReloadRunningVMs(team, s->jobHandle);
}

// Reads the team's path from the VM and opens that team. The caller gets the open's job or, when
// no path can be had, a new job that carries the error.
TarnHandle TarnVM_GetVMTeam(TarnHandle vmHandle, TarnEventProc callbackProc, void *clientData)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, nullptr);
   if (s == nullptr) {
      TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr));
      return job;
   }
   char *teamPath = nullptr;
   TarnError err = Tarn_GetProperties(vmHandle, TARN_PROPERTY_VM_VMTEAM_PATHNAME, &teamPath, 0);
   if (err == TARN_OK && (teamPath == nullptr || teamPath[0] == '\0')) {
      /* No team: the job says so rather than never completing. */
      err = TARN_E_NOT_FOUND;
   }
   TarnHandle job = 0;
   if (err == TARN_OK) {
      job = TarnTeam_OpenDefault(s->hostHandle, teamPath, callbackProc, clientData);
   }
   free(teamPath);
   if (job == 0) {
      job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
      TarnJob_ReportResultFromOneVM(job, vmHandle, err);
   }
   return job;
}

}  // extern "C"
