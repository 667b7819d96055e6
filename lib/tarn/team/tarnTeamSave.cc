/*
 * Working copies of teams (tarnTeam.h): making and discarding one,
 * saving it (every member VM's working copy saved, removed VMs deleted or
 * saved, the team file written) and reloading the original afterwards.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "tarn/handles/tarnFile.h"
#include "tarn/handles/tarnMetaData.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/team/tarnTeam.h"
#include "tarn/team/tarnTeamInt.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"

namespace {

using HeldLock = CastwellHeldLock;

// Only the upper end is limited: a delay equal to the maximum stays, and one above it becomes the
// maximum.
int32_t CutDelay(int32_t delay)
{
   return delay > CASTWELL_TEAM_MAX_START_DELAY ? CASTWELL_TEAM_MAX_START_DELAY : delay;
}

/* The member VMs' saves are in: the copy lets go of its members and its
 * save goes on. */
void CommitFinish(CastwellTeamPendingOps *p)
{
   CastwellTeam *team = p->team;
   for (CastwellTeamMember &m : team->members) {
      CastwellTeamDropMemberVM(team, &m);
   }
   team->members.clear();
   TQXI_ContinueHandleAsyncSave(p->teamState, p->error);
}

/* Writes one member's VM group. */
TarnError WriteMember(CastwellHandleState *s, CastwellTeam *team, CastwellTeamMember &m)
{
   std::string vmId;
   if (m.vm != 0) {
      char *text = nullptr;
      // The ID is read before the group is added, so a VM that cannot give one leaves no
      // half-written group in the file.
      TarnError err = Tarn_GetProperties(m.vm, TARN_PROPERTY_VM_ID, &text, 0);
      if (err != TARN_OK) {
         free(text);
         return err;
      }
      vmId = text != nullptr ? text : "";
      free(text);
   }
   CastwellFileGroup group = nullptr;
   TarnError err = CastwellFile_AddValueGroup(s->xmlFile, team->vmList, "VM", -1, &group);
   // The limited delay is stored in the member too, so memory and file agree.
   m.startDelay = CutDelay(m.startDelay);
   // Each value is written only if the ones before it were. The first error is returned, and the
   // group may then be incomplete.
   if (err == TARN_OK) {
      err = CastwellFile_SetStringValue(s->xmlFile, group, "VMId", -1, vmId.c_str());
   }
   if (err == TARN_OK) {
      err = CastwellFile_SetStringValue(s->xmlFile, group, "URL", -1, m.url.c_str());
   }
   if (err == TARN_OK) {
      err = CastwellFile_SetIntegerValue(s->xmlFile, group, "StartGroup", -1, m.startGroup);
   }
   if (err == TARN_OK) {
      err = CastwellFile_SetIntegerValue(s->xmlFile, group, "StartCompletion", -1,
                                         m.startCompletion);
   }
   if (err == TARN_OK) {
      err = CastwellFile_SetIntegerValue(s->xmlFile, group, "StartDelay", -1, m.startDelay);
   }
   return err;
}

/* The end of the reload's opens: the save of the copy goes on. */
void ReloadFinish(CastwellTeamPendingOps *p)
{
   if (p->openedVMs) {
      TQXI_ReportEvent(p->teamState, TARN_EVENTTYPE_TEAM_MEMBERS_ADDED, 0);
   }
   if (p->saveCopy != nullptr) {
      TQXI_ContinueHandleAsyncSave(p->saveCopy, TARN_OK);
   }
}

}  // namespace

extern "C" {

// Builds the copy's team from the file the copy already has, then adds a member for each of the
// original's, with a working copy of each open VM. A team in a power operation is refused, and for
// a copy of a copy the original beneath is asked as well.
TarnError TarnTeam_InitWorkingCopy(CastwellHandleState *o, CastwellHandleState *c, void *)
{
   CastwellTeam *original = CastwellTeamOfState(o);
   if (original == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (original->powerOp != nullptr ||
       (o->isWorkingCopy && CastwellTeamOriginalInPowerOp(o))) {
      return TARN_E_VMTEAM_IS_IN_POWER_OP;
   }
   CastwellTeam *team = new CastwellTeam();
   team->handleState = c;
   // The new team and the state c each hold their own reference to the host, so each is counted
   // separately.
   Tarn_AddRefHandle(original->hostHandle);
   team->hostHandle = original->hostHandle;
   if (c->hostHandle == 0 && Tarn_AddRefHandle(o->hostHandle) == TARN_OK) {
      c->hostHandle = o->hostHandle;
   }
   // Attached before the load, so that after an error the partly built team can still be reached
   // through c.
   c->typeObject = team;
   TarnError err = CastwellTeamLoadFile(c, team);
   if (err != TARN_OK) {
      return err;
   }
   for (TarnHandle lan : team->networks) {
      TQXI_MarkHandleAsWorkingCopy(0, lan, c->wcOptions);
   }
   for (const CastwellTeamMember &from : original->members) {
      CastwellTeamMember m;
      m.team = team;
      m.url = from.url;
      m.hasUrl = from.hasUrl;
      m.vmId = from.vmId;
      m.hasVmId = from.hasVmId;
      m.startGroup = from.startGroup;
      m.startCompletion = from.startCompletion;
      m.startDelay = from.startDelay;
      TarnHandle copy = 0;
      // A member whose VM is closed or cannot be copied still joins the list, without a VM. Only a
      // failure to watch the copy ends the work.
      if (from.vm != 0 &&
          TQXI_CreateLocalWorkingCopyOfHandle(from.vm, c->wcOptions, nullptr, nullptr, &copy) ==
             TARN_OK) {
         m.vm = copy;
         err = CastwellTeamWatchMember(team, copy);
      }
      // Added before the error is looked at, so the copy's handle is in the list, where
      // TarnTeam_DiscardWorkingCopy finds it.
      team->members.push_back(m);
      if (err != TARN_OK) {
         return err;
      }
   }
   return TARN_OK;
}

TarnError TarnTeam_DiscardWorkingCopy(CastwellHandleState *c)
{
   CastwellTeam *team = CastwellTeamOfState(c);
   if (team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   // Checked before anything is let go, so a busy copy is refused unchanged.
   if (c->changeState != 1 && c->changeState != 7 && c->changeState != 0) {
      return TARN_E_OBJECT_IS_BUSY;
   }
   TarnError last = TARN_OK;
   for (CastwellTeamMember &m : team->members) {
      if (m.vm != 0) {
         TarnError err = Tarn_DiscardWorkingCopy(m.vm);
         // A member that is no working copy has nothing to discard, so this code does not count as
         // an error.
         if (TARN_ERROR_CODE(err) != TARN_E_NOT_A_WORKING_COPY) {
            last = err;
         }
      }
      CastwellTeamDropMemberVM(team, &m);
   }
   team->members.clear();
   CastwellTeamReleaseNetworks(team, false);
   // Removed VMs have left the member list but are still held by this one, so they are discarded
   // and released separately.
   for (CastwellTeamRemoved &r : team->removed) {
      Tarn_DiscardWorkingCopy(r.vm);
      Tarn_ReleaseHandle(r.vm);
   }
   team->removed.clear();
   return last;
}

// Rewrites the VM groups from the member list, adds new members to the original team and, with
// commit set, starts the saves and deletes of the VMs. *pending tells the caller to wait, as
// CommitFinish then continues the save. The file itself is not written here.
TarnError TarnTeam_Save(CastwellHandleState *c, int commit, bool *pending)
{
   HeldLock l(c);
   *pending = false;
   CastwellTeam *team = CastwellTeamOfState(c);
   if (team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnError err = CastwellFile_DeleteAllValues(c->xmlFile, team->vmList, "VM");
   // TARN_E_NOT_FOUND only means that there were no VM groups to delete, as in a team without
   // members.
   if (err != TARN_OK && err != TARN_E_NOT_FOUND) {
      return err;
   }
   for (CastwellTeamMember &m : team->members) {
      if (!m.hasUrl) {
         continue;
      }
      err = WriteMember(c, team, m);
      if (err != TARN_OK) {
         return err;
      }
   }
   if (c->original != nullptr) {
      CastwellTeam *originalTeam = CastwellTeamOfState(c->original);
      if (originalTeam == nullptr) {
         return TARN_E_INVALID_ARG;
      }
      // The copy's lock is already held, so the order is copy first, then original.
      HeldLock ol(c->original);
      int32_t before = CastwellTeamPowerState(originalTeam);
      bool added = false;
      for (const CastwellTeamMember &m : team->members) {
         CastwellHandleState *vs = CastwellSDKGetHandleState(m.vm, TARN_HANDLETYPE_VM, nullptr);
         if (vs == nullptr || !vs->isWorkingCopy || vs->original == nullptr) {
            continue;
         }
         // The original team must get the original VM and not its working copy, so the handle is
         // taken from the state behind the copy.
         TarnHandle vm = vs->original->id.load();
         if (!CastwellTeamHasMemberVM(originalTeam, vm) &&
             CastwellTeamAppendMember(originalTeam, vm) == TARN_OK) {
            added = true;
         }
      }
      if (added) {
         TQXI_ReportEvent(c->original, TARN_EVENTTYPE_TEAM_MEMBERS_ADDED, 0);
         // The power state was read before the members were added, so the event is sent only if
         // the additions changed it.
         if (CastwellTeamPowerState(originalTeam) != before) {
            TQXI_ReportEvent(c->original, TARN_EVENTTYPE_POWER_STATE, 0);
         }
      }
   }
   if (commit) {
      CastwellTeamPendingOps *p = CastwellTeamNewPendingOps(team, 0);
      p->finish = CommitFinish;
      for (const CastwellTeamMember &m : team->members) {
         if (m.vm == 0 || !CastwellIsWorkingCopy(m.vm)) {
            continue;
         }
         // Counted before the job starts, so that an early completion is already counted. The
         // count is taken back if no job was made, since no callback would come for it. With three
         // VMs and one failed start, the save waits for two.
         p->pending++;
         if (Tarn_SaveWorkingCopy(m.vm, CastwellTeamOnMemberJobDone, p) == 0) {
            p->pending--;
         }
      }
      for (const CastwellTeamRemoved &r : team->removed) {
         p->pending++;
         // The remove options decide: with the delete bit the VM is deleted, otherwise the changes
         // in its working copy are saved.
         TarnHandle job = (r.options & TARN_VMTEAM_REMOVE_DELETE_VM) != 0
                             ? TarnVM_Delete(r.vm, r.options, CastwellTeamOnMemberJobDone, p)
                             : Tarn_SaveWorkingCopy(r.vm, CastwellTeamOnMemberJobDone, p);
         if (job == 0) {
            p->pending--;
         }
      }
      *pending = p->pending > 0;
      if (*pending) {
         p->collecting = false;
      } else {
         /* Nothing was started: the members are let go now and the save
          * goes on in the caller. */
         for (CastwellTeamMember &m : team->members) {
            CastwellTeamDropMemberVM(team, &m);
         }
         team->members.clear();
         CastwellTeamFreePendingOps(p);
      }
   }
   for (CastwellTeamRemoved &r : team->removed) {
      Tarn_ReleaseHandle(r.vm);
   }
   team->removed.clear();
   return TARN_OK;
}

// Brings the original in line with its file after a save. With old members A, B and a file listing
// B, C, B keeps its open VM and becomes member 0, C is opened as member 1, and A is let go.
TarnError TarnTeam_ReloadState(CastwellHandleState *o, bool *pending)
{
   HeldLock l(o);
   *pending = false;
   CastwellTeam *team = CastwellTeamOfState(o);
   if (team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   int32_t before = CastwellTeamPowerState(team);
   // The old networks are released first, because loading the file sets up the team's networks
   // again.
   CastwellTeamReleaseNetworks(team, false);
   TarnError err = CastwellTeamLoadFile(o, team);
   if (err != TARN_OK) {
      return err;
   }
   std::vector<CastwellTeamMember> old;
   old.swap(team->members);
   for (CastwellTeamMember &m : old) {
      m.matched = false;
   }
   CastwellTeamPendingOps *p = CastwellTeamNewPendingOps(team, 0);
   p->finish = ReloadFinish;
   p->continueSave = true;
   p->saveCopy = o->workingCopy;
   int32_t count = CastwellFile_GetNumValues(o->xmlFile, team->vmList, "VM");
   std::vector<size_t> toOpen;
   for (int32_t i = 0; i < count && err == TARN_OK; i++) {
      CastwellTeamMember m;
      TarnError readErr = TARN_OK;
      if (!CastwellTeamReadMember(o, team, i, &m, &readErr)) {
         err = readErr != TARN_OK ? readErr : (TarnError)TARN_E_NOT_FOUND;
         break;
      }
      for (CastwellTeamMember &prior : old) {
         // URLs are compared without regard to case. The matched flag lets each old member be used
         // once, so two entries with the same URL take two different old members.
         if (!prior.matched && prior.hasUrl && strcasecmp(prior.url.c_str(), m.url.c_str()) == 0) {
            prior.matched = true;
            m.vm = prior.vm;
            // The handle moves to the new member. Clearing it here keeps the drop of the old list
            // below from letting the VM go.
            prior.vm = 0;
            break;
         }
      }
      if (m.vm != 0) {
         CastwellHandleState *vs = CastwellSDKGetHandleState(m.vm, TARN_HANDLETYPE_VM, nullptr);
         bool later = false;
         if (vs != nullptr) {
            err = TarnVM_ReloadState(vs, &later);
         }
      } else {
         // An index is kept and not a pointer, because the list is still growing and its elements
         // can move in memory.
         toOpen.push_back(team->members.size());
      }
      team->members.push_back(m);
   }
   // Comes before the error check, so VMs left in the old list are let go even when the reload
   // fails.
   for (CastwellTeamMember &prior : old) {
      CastwellTeamDropMemberVM(team, &prior);
   }
   if (err != TARN_OK) {
      CastwellTeamFreePendingOps(p);
      return err;
   }
   // Opens start only once the list is complete, so the members no longer move while they are
   // being opened.
   for (size_t at : toOpen) {
      if (CastwellTeamOpenMember(p, team->members[at], 0)) {
         *pending = true;
      }
   }
   if (CastwellTeamPowerState(team) != before) {
      TQXI_ReportEvent(o, TARN_EVENTTYPE_POWER_STATE, 0);
   }
   if (*pending) {
      /* The last open continues the save. */
      p->collecting = false;
      // If the opens are already over, the caller is told not to wait and continues the save
      // itself. saveCopy is cleared so that the save is not continued twice.
      if (p->pending == 0) {
         *pending = false;
         p->saveCopy = nullptr;
         CastwellTeamFreePendingOps(p);
      }
   } else {
      CastwellTeamFreePendingOps(p);
   }
   return TARN_OK;
}

// Gives each open member VM the path of the team's file for its back link. No IDs are passed, so
// this call names only the path. The first error ends the loop, with earlier members already
// handled.
TarnError TarnTeam_MakeHandlePersistent(CastwellHandleState *s)
{
   CastwellTeam *team = CastwellTeamOfState(s);
   if (team == nullptr) {
      return TARN_OK;   /* no members whose back links could name the file */
   }
   HeldLock l(s);
   const char *path = CastwellFile_GetPathName(s->xmlFile);
   for (const CastwellTeamMember &m : team->members) {
      if (m.vm == 0) {
         continue;
      }
      bool ok = true;
      TarnError err = TarnVM_CheckAndFixTeamBackLink(m.vm, path, nullptr, nullptr, &ok);
      if (err != TARN_OK) {
         return err;
      }
   }
   return TARN_OK;
}

}  // extern "C"
