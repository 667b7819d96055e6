/*
 * The team's steps of the repair (castwellTeam.h): the search for the next
 * member that needs one, from the repair position on, and the repair of the
 * member at that position.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "castwell/castwellFile.h"
#include "castwell/castwellHost.h"
#include "castwell/castwellProperty.h"
#include "castwell/castwellTeam.h"
#include "castwell/castwellTeamInt.h"
#include "castwell/castwellVM.h"
#include "castwell/castwellVMOpen.h"
#include "castwell/tarnProperties.h"
#include "castwellMsg/tarnTables.h"
#include "file/file.h"
#include "log/log.h"

namespace {

using HeldLock = CastwellHeldLock;

// Walks a team's members from team->repairStep, reports the first one that has a problem, and
// applies a repair to the member at that same position. TarnTeam_ResetRepairSearch puts the
// position back to 0, TarnTeam_FindNextRepairIssue moves it past members without an issue, and
// TarnTeam_RepairHandleState acts wherever it stopped. A repair that reopens a moved member ends
// later, in OnMovedMemberOpened, which checks the member again before giving it the VM. The
// members and the position are used under the lock of the team's handle state.
std::string TeamIdOf(CastwellHandleState *s, bool *ok)
{
   char *text = nullptr;
   *ok = CastwellFile_GetStringValueCopy(s->xmlFile, s->xmlGroup, "VMTeamId", 0, &text) ==
         TARN_OK;
   // A null text gives an empty id, so callers go by *ok and not by the string to tell whether the
   // id was read.
   std::string id = text != nullptr ? text : "";
   free(text);
   return id;
}

/* What the open of a moved member's VM needs when it completes. */
struct MovedMember {
   TarnHandle team;            /* a reference */
   TarnHandle job;             /* a reference */
   // Where the member stood when the open began. The url is kept beside it because removing a
   // member shifts the ones behind it.
   size_t index;
   std::string url;
};

void OnMovedMemberOpened(TarnHandle openJob, int eventType, TarnHandle, void *clientData)
{
   // Other events of the open leave mm alone; it is deleted once, at completion.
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
   // Stays the answer unless the member really takes the VM, so a failed open is reported with
   // this code too.
   TarnError result = TARN_E_NEED_DIFFERENT_REPAIR;
   if (err == TARN_OK && vm != 0 && s != nullptr && team != nullptr) {
      HeldLock l(s);
      bool ok = false;
      std::string teamId = TeamIdOf(s, &ok);
      // The team was not locked while the VM opened, so index and url must both still match. If
      // member 0 was removed meanwhile, the member once at 2 is now at 1, and index 2 is past the
      // end or has another url.
      CastwellTeamMember *m = mm->index < team->members.size() &&
                                    team->members[mm->index].url == mm->url
                                 ? &team->members[mm->index]
                                 : nullptr;
      bool linkOk = false;
      // A member that got a VM in the meantime keeps it. The team starts watching the new VM only
      // after its link back to the team has passed.
      if (m != nullptr && m->vm == 0 &&
          TarnVM_CheckAndFixTeamBackLink(vm, CastwellFile_GetPathName(s->xmlFile),
                                         ok ? teamId.c_str() : nullptr,
                                         m->hasVmId ? m->vmId.c_str() : nullptr,
                                         &linkOk) == TARN_OK &&
          linkOk && CastwellTeamWatchMember(team, vm) == TARN_OK) {
         m->vm = vm;
         // The member now holds this reference; clearing vm keeps the release below from giving it
         // up.
         vm = 0;
         result = TARN_OK;
         TQXI_ReportEvent(s, TARN_EVENTTYPE_TEAM_MEMBERS_ADDED, 0);
      }
   }
   Tarn_ReleaseHandle(vm);
   TarnJob_ReportResultFromOneVM(mm->job, 0, result);
   // Gives back the two references taken before the open was started.
   Tarn_ReleaseHandle(mm->job);
   Tarn_ReleaseHandle(mm->team);
   Tarn_ReleaseHandle(openJob);
   delete mm;
}

}  // namespace

extern "C" {

void TarnTeam_ResetRepairSearch(TarnHandle teamHandle)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (s != nullptr && team != nullptr) {
      HeldLock l(s);
      team->repairStep = 0;
   }
}

// Gives 0 when no member from the position on has an issue. A member with an issue keeps the
// position, so the next call checks it again and goes on only when it passes. A string left in
// *path is the caller's to free.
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
   // Without the team's id the members' links cannot be compared, and the search ends with 0.
   if (!haveId) {
      return 0;
   }
   const char *teamPath = CastwellFile_GetPathName(s->xmlFile);
   for (; team->repairStep < team->members.size(); team->repairStep++) {
      CastwellTeamMember &m = team->members[team->repairStep];
      auto give = [&](int32_t issue, const char *where) {
         if (path != nullptr && where != nullptr) {
            *path = strdup(where);
         }
         if (index != nullptr) {
            *index = (int32_t)team->repairStep;
         }
         return issue;
      };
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
      if (err != TARN_OK || !linkOk) {
         CastwellTeamDropMemberVM(team, &m);
         return give(4, m.url.c_str());
      }
      CastwellVM *vm = static_cast<CastwellVM *>(vs->typeObject);
      if (vm != nullptr) {
         // Cleared before the VM's own search, so that no count from an earlier one carries over.
         vm->repairSearchCount = 0;
      }
      char *vmPath = nullptr;
      int32_t issue = TarnVM_FindNextRepairIssue(vs, nullptr, &vmPath, nullptr);
      if (issue != 0) {
         if (index != nullptr) {
            *index = (int32_t)team->repairStep;
         }
         // The VM's path goes to the caller as it is, without a copy, or is freed here when the
         // caller wants none.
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

// The job gets one result on each path, either here or in OnMovedMemberOpened when an open was
// started.
void TarnTeam_RepairHandleState(TarnHandle teamHandle, int32_t action, uint32_t options,
                                const char *path, TarnHandle job)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (s == nullptr || team == nullptr) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_ARG);
      return;
   }
   HeldLock l(s);
   // The position is past the end after a search that found nothing more, and for an empty team.
   if (team->repairStep >= team->members.size()) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_ARG);
      return;
   }
   size_t at = team->repairStep;
   CastwellTeamMember &m = team->members[at];
   if (action == 4) {
      CastwellTeamDropMemberVM(team, &m);
      // The position stays as it is and now names the following member: with three members and
      // position 1, the old member 2 is checked next.
      team->members.erase(team->members.begin() + (ptrdiff_t)at);
      bool pending = false;
      TarnError err = TarnTeam_Save(s, 0, &pending);
      if (err == TARN_OK && CastwellFile_GetPathName(s->xmlFile) != nullptr) {
         err = CastwellFile_Save(s->xmlFile);
      }
      // Sent even if saving failed, since the member has already left the list; the job carries
      // the error.
      TQXI_ReportEvent(s, TARN_EVENTTYPE_TEAM_MEMBER_REMOVED, 0);
      TarnJob_ReportResultFromOneVM(job, 0, err);
      return;
   }
   if (m.vm == 0 && action == 1 && path != nullptr) {
      char *xmlPath = nullptr;
      TarnError err = TarnVM_GetXMLPath(path, &xmlPath);
      CastwellFileGroup group = nullptr;
      if (err == TARN_OK) {
         err = CastwellFile_GetValueGroup(s->xmlFile, team->vmList, "VM", (int32_t)at, &group);
      }
      if (err == TARN_OK) {
         // The old values go first, so that the new path does not end up beside them.
         CastwellFile_DeleteAllValues(s->xmlFile, group, "URL");
         err = CastwellFile_SetStringValue(s->xmlFile, group, "URL", -1, xmlPath);
      }
      if (err == TARN_OK && CastwellFile_GetPathName(s->xmlFile) != nullptr) {
         err = CastwellFile_Save(s->xmlFile);
      }
      if (err != TARN_OK) {
         free(xmlPath);
         TarnJob_ReportResultFromOneVM(job, 0, err);
         return;
      }
      // Changed only after the file's part succeeded; on an error above, the member keeps its old
      // url.
      m.url = xmlPath;
      m.hasUrl = true;
      free(xmlPath);
      // Taken before the open starts, because the callback releases both and may run before this
      // function returns.
      Tarn_AddRefHandle(teamHandle);
      Tarn_AddRefHandle(job);
      MovedMember *mm = new MovedMember{teamHandle, job, at, m.url};
      TarnHandle open = TarnVM_OpenEx(team->hostHandle, path, options, nullptr, 0, nullptr, 0,
                                      OnMovedMemberOpened, mm);
      // No job was started, so the references and mm are given back here instead of in the
      // callback.
      if (open == 0) {
         Tarn_ReleaseHandle(job);
         Tarn_ReleaseHandle(teamHandle);
         delete mm;
         TarnJob_ReportResultFromOneVM(job, 0, TARN_E_FAIL);
      }
      return;
   }
   if (m.vm != 0 && action == 3 && path != nullptr && File_Exists(path)) {
      CastwellHandleState *vs = CastwellSDKGetHandleState(m.vm, TARN_HANDLETYPE_VM, nullptr);
      TarnError err = vs != nullptr ? TarnVM_RepairHandleState(vs, 3, 1, path, 0)
                                    : (TarnError)TARN_E_VM_NOT_FOUND;
      TarnJob_ReportResultFromOneVM(job, 0, err);
      return;
   }
   // No repair fits, for example action 1 on a member that has its VM, or action 3 with a path
   // that does not exist.
   TarnJob_ReportResultFromOneVM(job, 0, TARN_E_NEED_DIFFERENT_REPAIR);
}

}  // extern "C"
