/*
 * Team power operations, LAN settings and snapshot operations over every
 * member (tarnTeam.h).
 *
 * Every completion of a member's step (its VM operation's job, its LAN
 * reload's job, its start-delay timer) finds the team by handle id and the
 * member by VM handle again under the team lock, so a member removed
 * meanwhile is simply not found.  A start-delay timer holds a reference on
 * the team handle until it fires, so it never touches a released team.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/snapshot/tarnConsolidate.h"
#include "tarn/guest/tarnGuest.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "tarn/team/tarnTeam.h"
#include "tarn/team/tarnTeamInt.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMPower.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"
#include "pollDefault/poll.h"

struct CastwellTeamPowerOp {
   int32_t op = 0;
   TarnHandle job = 0;               /* a reference */
   int32_t powerOnOptions = 0;
   int32_t powerOffOptions = 0;
   std::string commandLineParam;
   bool hasCommandLineParam = false;
   int32_t currentGroup = 0;
   CastwellTeam *team = nullptr;
   /* Set while a group's members are being started: their steps done
    * meanwhile do not start the next group. */
   bool startingGroup = false;
};

namespace {

using HeldLock = CastwellHeldLock;

enum class Step { VMOpDone, DelayElapsed, LanReloadDone };

/* What a member's completion finds its member by. */
struct MemberRef {
   TarnHandle team;
   TarnHandle vm;
};

bool Upward(int32_t op)
{
   return op == CASTWELL_TEAM_OP_POWER_ON || op == CASTWELL_TEAM_OP_RESET;
}

bool WaitsForDelay(const CastwellTeamMember &m)
{
   return m.startDelay > 0 && m.startCompletion == 1;
}

CastwellTeamMember *MemberOfVM(CastwellTeam *team, TarnHandle vm)
{
   for (CastwellTeamMember &m : team->members) {
      if (vm != 0 && m.vm == vm) {
         return &m;
      }
   }
   return nullptr;
}

int32_t VMPowerState(TarnHandle vm)
{
   int32_t state = 0;
   if (Tarn_GetProperties(vm, TARN_PROPERTY_VM_POWER_STATE, &state, 0) != TARN_OK) {
      return 0;
   }
   return state;
}

bool NeedsPowerOp(const CastwellTeamPowerOp *op, const CastwellTeamMember &m)
{
   if (m.vm == 0 || m.started) {
      return false;
   }
   int32_t state = VMPowerState(m.vm);
   bool on = (state & (TARN_POWERSTATE_POWERING_ON | TARN_POWERSTATE_POWERED_ON)) != 0;
   switch (op->op) {
   case CASTWELL_TEAM_OP_POWER_ON:
      return !on;
   case CASTWELL_TEAM_OP_POWER_OFF:
   case CASTWELL_TEAM_OP_SUSPEND:
      return (state & (TARN_POWERSTATE_POWERED_OFF | TARN_POWERSTATE_SUSPENDED)) == 0 && on;
   case CASTWELL_TEAM_OP_RESET:
      return on;
   default:
      return false;
   }
}

void StartNextGroup(CastwellTeam *team);
void MemberStepDone(Step step, TarnError err, CastwellTeam *team, CastwellTeamMember *m);

void EndPowerOp(CastwellTeam *team)
{
   CastwellTeamPowerOp *op = team->powerOp;
   if (op == nullptr) {
      return;
   }
   team->powerOp = nullptr;
   TarnJob_AllAsyncCallsHaveStarted(op->job);
   TQXI_ReportEvent(team->handleState, TARN_EVENTTYPE_POWER_STATE, 0);
   CastwellTeamFreePowerOp(op);
}

bool GroupDone(CastwellTeam *team)
{
   CastwellTeamPowerOp *op = team->powerOp;
   for (const CastwellTeamMember &m : team->members) {
      if (m.startGroup != op->currentGroup || !m.started || m.error != TARN_OK) {
         continue;
      }
      if (!m.opCompleted || (Upward(op->op) && !m.lanReloadDone) ||
          (WaitsForDelay(m) && !m.delayElapsed)) {
         return false;
      }
   }
   return true;
}

void CheckGroupDone(CastwellTeam *team)
{
   if (team->powerOp != nullptr && !team->powerOp->startingGroup && GroupDone(team)) {
      StartNextGroup(team);
   }
}

void ReportMember(CastwellTeam *team, CastwellTeamMember *m)
{
   if (m->resultReported) {
      return;
   }
   m->resultReported = true;
   TarnJob_AddAsynchCall(team->powerOp->job);
   TarnJob_ReportResultFromOneVM(team->powerOp->job, m->vm, m->error);
}

void FreeRef(MemberRef *ref)
{
   Tarn_ReleaseHandle(ref->team);
   delete ref;
}

/* A completion may come after its team or member is gone: fn runs, with the
 * team's lock held, only when both are still there; ref is freed after. */
template <typename Fn>
void ForRefMember(MemberRef *ref, Fn fn)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(ref->team, &team);
   if (s != nullptr && team != nullptr) {
      HeldLock l(s);
      CastwellTeamMember *m = MemberOfVM(team, ref->vm);
      if (m != nullptr) {
         fn(team, m);
      }
   }
   FreeRef(ref);
}

/* ---- Completions ---- */

void OnVMOpDone(TarnHandle job, int eventType, TarnHandle, void *clientData)
{
   if (eventType != TARN_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   MemberRef *ref = static_cast<MemberRef *>(clientData);
   ForRefMember(ref, [&](CastwellTeam *team, CastwellTeamMember *m) {
      if (team->powerOp != nullptr) {
         MemberStepDone(Step::VMOpDone, TarnJob_GetError(job), team, m);
      }
   });
   Tarn_ReleaseHandle(job);
}

void OnReloadDone(TarnHandle job, int eventType, TarnHandle, void *clientData)
{
   if (eventType != TARN_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   MemberRef *ref = static_cast<MemberRef *>(clientData);
   ForRefMember(ref, [&](CastwellTeam *team, CastwellTeamMember *m) {
      if (m->reloadJob == job) {
         m->reloadJob = 0;
         Tarn_ReleaseHandle(job);
         if (team->powerOp != nullptr) {
            MemberStepDone(Step::LanReloadDone, TarnJob_GetError(job), team, m);
         }
      }
   });
}

void OnDelayElapsed(void *clientData)
{
   MemberRef *ref = static_cast<MemberRef *>(clientData);
   ForRefMember(ref, [](CastwellTeam *team, CastwellTeamMember *m) {
      if (team->powerOp != nullptr) {
         MemberStepDone(Step::DelayElapsed, TARN_OK, team, m);
      }
   });
}

MemberRef *NewRef(CastwellTeam *team, TarnHandle vm)
{
   TarnHandle id = team->handleState->id.load();
   Tarn_AddRefHandle(id);
   return new MemberRef{id, vm};
}

void StartDelayTimer(CastwellTeam *team, CastwellTeamMember *m)
{
   MemberRef *ref = NewRef(team, m->vm);
   int64_t delayUs = (int64_t)m->startDelay * 1000000;
   if (Poll_Callback(0x1, 0, OnDelayElapsed, ref, POLL_REALTIME, (intptr_t)delayUs, nullptr) !=
       POLL_SUCCESS) {
      FreeRef(ref);
      m->error = TARN_E_FAIL;
      ReportMember(team, m);
   }
}

/* Sends the team's LAN settings to the member; the reload job's completion
 * brings the outcome back as the LAN reload step. */
void SendLanSettings(CastwellTeam *team, CastwellTeamMember *m)
{
   if (m->reloadJob == 0) {
      MemberRef *ref = NewRef(team, m->vm);
      m->reloadJob = TarnJob_CreateJobWithCallback(OnReloadDone, ref);
      if (m->reloadJob == 0) {
         FreeRef(ref);
         m->error = TARN_E_OUT_OF_MEMORY;
         return;
      }
   }
   uint8_t *body = nullptr;
   size_t length = 0;
   int32_t records = 0;
   TarnError err = CastwellTeamBuildLanSettings(team->handleState, &body, &length, &records);
   m->lanReloadDone = false;
   if (err == TARN_OK) {
      err = TarnVM_TQXReload(m->vm, body, length, 1, m->reloadJob);
   }
   free(body);
   if (err != TARN_OK) {
      TarnJob_ReportResultFromOneVM(m->reloadJob, m->vm, err);
   }
}

void MemberStepDone(Step step, TarnError err, CastwellTeam *team, CastwellTeamMember *m)
{
   CastwellTeamPowerOp *op = team->powerOp;
   m->opCompleted = true;
   if (err != TARN_OK) {
      m->error = err;
   } else if (m->error == TARN_OK) {
      switch (step) {
      case Step::DelayElapsed:
         m->delayElapsed = true;
         break;
      case Step::LanReloadDone:
         m->lanReloadDone = true;
         break;
      case Step::VMOpDone:
         if (Upward(op->op)) {
            m->lanReloadDone = true;
            if (m->vm != 0) {
               SendLanSettings(team, m);
            }
            if (m->error == TARN_OK && WaitsForDelay(*m)) {
               StartDelayTimer(team, m);
            }
            if (m->error == TARN_OK) {
               return;
            }
            break;
         }
         if (WaitsForDelay(*m)) {
            StartDelayTimer(team, m);
            return;
         }
         break;
      }
   }
   ReportMember(team, m);
   CheckGroupDone(team);
}

/* Starts one member's VM operation; its job's completion is the step. */
TarnError StartMemberOp(CastwellTeam *team, CastwellTeamMember *m)
{
   CastwellTeamPowerOp *op = team->powerOp;
   MemberRef *ref = NewRef(team, m->vm);
   TarnHandle job = 0;
   switch (op->op) {
   case CASTWELL_TEAM_OP_POWER_ON: {
      TarnHandle list = 0;
      if (op->hasCommandLineParam) {
         TarnError err = Tarn_CreateTemporaryObject(TARN_HANDLETYPE_PROPERTY_LIST, &list);
         if (err == TARN_OK) {
            err = TarnPropertyList_AppendProperties(list, TARN_PROPERTY_VM_POWER_ON_COMMAND_LINE_PARAM,
                                                    op->commandLineParam.c_str(), 0);
         }
         if (err != TARN_OK) {
            Tarn_ReleaseHandle(list);
            FreeRef(ref);
            return err;
         }
      }
      job = TarnVM_PowerOn(m->vm, op->powerOnOptions, list, OnVMOpDone, ref);
      Tarn_ReleaseHandle(list);
      break;
   }
   case CASTWELL_TEAM_OP_POWER_OFF:
      job = TarnVM_PowerOff(m->vm, op->powerOffOptions, OnVMOpDone, ref);
      break;
   case CASTWELL_TEAM_OP_RESET:
      job = TarnVM_Reset(m->vm, op->powerOnOptions, OnVMOpDone, ref);
      break;
   case CASTWELL_TEAM_OP_SUSPEND:
      job = TarnVM_Suspend(m->vm, op->powerOffOptions, OnVMOpDone, ref);
      break;
   default:
      break;
   }
   if (job == 0) {
      FreeRef(ref);
      return TARN_E_FAIL;
   }
   /* The completion gives the job's reference back. */
   return TARN_OK;
}

void StartNextGroup(CastwellTeam *team)
{
   for (;;) {
      CastwellTeamPowerOp *op = team->powerOp;
      if (op == nullptr) {
         return;
      }
      bool found = false;
      int32_t group = 0;
      for (const CastwellTeamMember &m : team->members) {
         if (!NeedsPowerOp(op, m)) {
            continue;
         }
         if (!found || (Upward(op->op) ? m.startGroup < group : m.startGroup > group)) {
            group = m.startGroup;
            found = true;
         }
      }
      if (!found) {
         EndPowerOp(team);
         return;
      }
      op->currentGroup = group;
      Log("%s: team %d starts group %d of operation %d.\n", "TQXITeamStartNextGroup",
          (int)team->handleState->id.load(), (int)group, (int)op->op);
      op->startingGroup = true;
      std::vector<TarnHandle> running;
      for (CastwellTeamMember &m : team->members) {
         if (m.startGroup != group || m.vm == 0) {
            continue;
         }
         if (NeedsPowerOp(op, m)) {
            m.started = true;
            TarnError err = StartMemberOp(team, &m);
            if (err != TARN_OK) {
               MemberStepDone(Step::VMOpDone, err, team, &m);
            }
         } else if (Upward(op->op) && !m.started) {
            m.started = true;
            running.push_back(m.vm);
         }
      }
      /* Members already running take part without a VM operation. */
      for (TarnHandle vm : running) {
         CastwellTeamMember *m = MemberOfVM(team, vm);
         if (m != nullptr && team->powerOp == op) {
            MemberStepDone(Step::VMOpDone, TARN_OK, team, m);
         }
      }
      if (team->powerOp != op) {
         return;
      }
      op->startingGroup = false;
      if (!GroupDone(team)) {
         return;
      }
   }
}

/* Replaces a running operation and clears every member's state. */
CastwellTeamPowerOp *BeginPowerOp(CastwellTeam *team, int32_t which, TarnHandle job)
{
   if (team->powerOp != nullptr) {
      TarnJob_Cancel(team->powerOp->job);
      CastwellTeamFreePowerOp(team->powerOp);
      team->powerOp = nullptr;
   }
   CastwellTeamPowerOp *op = new CastwellTeamPowerOp();
   op->op = which;
   Tarn_AddRefHandle(job);
   op->job = job;
   op->team = team;
   for (CastwellTeamMember &m : team->members) {
      Tarn_ReleaseHandle(m.reloadJob);
      m.reloadJob = 0;
      m.delayElapsed = m.lanReloadDone = m.started = m.opCompleted = m.resultReported = false;
      m.error = TARN_OK;
   }
   team->powerOp = op;
   TQXI_ReportEvent(team->handleState, TARN_EVENTTYPE_POWER_STATE, 0);
   return op;
}

TarnHandle StartTeamPowerOp(TarnHandle teamHandle, int32_t which, int32_t options,
                            TarnHandle propertyList, TarnEventProc callbackProc,
                            void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, nullptr);
      return 0;
   }
   TarnJob_ResetForAsynchCalls(job);
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUpForJob(teamHandle, job, &team);
   if (s == nullptr) {
      TarnJob_AllAsyncCallsHaveStarted(job);
      return job;
   }
   std::string param;
   bool hasParam = false;
   if (which == CASTWELL_TEAM_OP_POWER_ON && propertyList != 0) {
      char *text = nullptr;
      if (Tarn_GetProperties(propertyList, TARN_PROPERTY_VM_POWER_ON_COMMAND_LINE_PARAM, &text,
                             0) == TARN_OK &&
          text != nullptr) {
         param = text;
         hasParam = true;
      }
      free(text);
   }
   HeldLock l(s);
   if (which == CASTWELL_TEAM_OP_POWER_ON && (options & TARN_VMPOWEROP_LAUNCH_GUI) != 0) {
      int32_t found = 0;
      char *program = CastwellVMBuildGUIPathName(3, &found);
      TarnError err = TARN_OK;
      if (program == nullptr) {
         err = TARN_E_CANNOT_CONNECT_TO_VM;
      } else {
         std::string path = CastwellFile_GetPathName(s->xmlFile) != nullptr
                               ? CastwellFile_GetPathName(s->xmlFile)
                               : "";
         char q[] = "-q";
         char x[] = "-x";
         char *argv[] = {program, q, x, &path[0], nullptr};
         if (!CastwellLaunchDetached(program, argv, true)) {
            err = TARN_E_FAIL;
         }
      }
      free(program);
      TarnJob_ReportResultFromOneVM(job, 0, err);
      TarnJob_AllAsyncCallsHaveStarted(job);
      return job;
   }
   CastwellTeamPowerOp *op = BeginPowerOp(team, which, job);
   if (which == CASTWELL_TEAM_OP_POWER_ON || which == CASTWELL_TEAM_OP_RESET) {
      op->powerOnOptions = options;
   } else {
      op->powerOffOptions = options;
   }
   op->commandLineParam = param;
   op->hasCommandLineParam = hasParam;
   if (which != CASTWELL_TEAM_OP_POWER_ON) {
      bool any = false;
      for (const CastwellTeamMember &m : team->members) {
         any = any || NeedsPowerOp(op, m);
      }
      if (!any) {
         team->powerOp = nullptr;
         CastwellTeamFreePowerOp(op);
         TQXI_ReportEvent(s, TARN_EVENTTYPE_POWER_STATE, 0);
         TarnJob_ReportResultFromOneVM(job, 0, TARN_E_VMTEAM_IS_NOT_RUNNING);
         TarnJob_AllAsyncCallsHaveStarted(job);
         return job;
      }
   }
   StartNextGroup(team);
   return job;
}

/* ---- Snapshots over every member ---- */

enum class SnapshotOp { Create, Revert, Remove, Consolidate };

struct SnapshotDone {
   TarnHandle teamJob;
   TarnHandle vm;
};

void OnMemberSnapshotDone(TarnHandle job, int eventType, TarnHandle, void *clientData)
{
   if (eventType != TARN_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   SnapshotDone *d = static_cast<SnapshotDone *>(clientData);
   TarnJob_ReportResultFromOneVM(d->teamJob, d->vm, TarnJob_GetError(job));
   Tarn_ReleaseHandle(d->teamJob);
   Tarn_ReleaseHandle(d->vm);
   Tarn_ReleaseHandle(job);
   delete d;
}

TarnHandle SnapshotOnEveryMember(TarnHandle teamHandle, SnapshotOp which, const char *name,
                                 const char *description, TarnHandle snapshot, int32_t options,
                                 TarnEventProc callbackProc, void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, nullptr);
      return 0;
   }
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUpForJob(teamHandle, job, &team);
   if (s == nullptr) {
      return job;
   }
   std::vector<TarnHandle> vms;
   {
      HeldLock l(s);
      TarnJob_ResetForAsynchCalls(job);
      for (const CastwellTeamMember &m : team->members) {
         if (m.vm != 0 && Tarn_AddRefHandle(m.vm) == TARN_OK) {
            vms.push_back(m.vm);
            TarnJob_AddAsynchCall(job);
         }
      }
   }
   /* Started outside the team lock: a member's completion reports into the
    * team's job, which a subscriber may hold. */
   for (TarnHandle vm : vms) {
      Tarn_AddRefHandle(job);
      SnapshotDone *d = new SnapshotDone{job, vm};
      TarnHandle own = 0;
      switch (which) {
      case SnapshotOp::Create:
         own = TarnVM_CreateSnapshot(vm, name, description, options, 0, OnMemberSnapshotDone, d);
         break;
      case SnapshotOp::Revert:
         own = TarnVMRevertToSnapshotImpl(vm, snapshot, options, 0, OnMemberSnapshotDone, d);
         break;
      case SnapshotOp::Remove:
         own = TarnVM_RemoveSnapshot(vm, snapshot, options, OnMemberSnapshotDone, d);
         break;
      case SnapshotOp::Consolidate:
         own = TarnVM_ConsolidateDisks(vm, (uint32_t)options, OnMemberSnapshotDone, d);
         break;
      }
      if (own == 0) {
         TarnJob_ReportResultFromOneVM(job, vm, TARN_E_FAIL);
         Tarn_ReleaseHandle(job);
         Tarn_ReleaseHandle(vm);
         delete d;
      }
   }
   TarnJob_AllAsyncCallsHaveStarted(job);
   return job;
}

void PutLe32(uint8_t *p, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

/* The team's snapshots are those of its first member: that member's VM with a
 * reference of the caller's, or 0 when the team has none. */
TarnHandle FirstMemberVM(CastwellHandleState *s, CastwellTeam *team)
{
   HeldLock l(s);
   if (team->members.empty() || team->members[0].vm == 0) {
      return 0;
   }
   TarnHandle first = team->members[0].vm;
   Tarn_AddRefHandle(first);
   return first;
}

}  // namespace

void CastwellTeamFreePowerOp(CastwellTeamPowerOp *op)
{
   if (op != nullptr) {
      Tarn_ReleaseHandle(op->job);
      delete op;
   }
}

int32_t CastwellTeamPowerOpState(const CastwellTeam *team)
{
   if (team == nullptr || team->powerOp == nullptr) {
      return 0;
   }
   switch (team->powerOp->op) {
   case CASTWELL_TEAM_OP_POWER_ON:
      return TARN_POWERSTATE_POWERING_ON;
   case CASTWELL_TEAM_OP_POWER_OFF:
      return TARN_POWERSTATE_POWERING_OFF;
   case CASTWELL_TEAM_OP_RESET:
      return TARN_POWERSTATE_RESETTING;
   case CASTWELL_TEAM_OP_SUSPEND:
      return TARN_POWERSTATE_SUSPENDING;
   default:
      return 0;
   }
}

extern "C" {

TarnError CastwellTeamBuildLanSettings(CastwellHandleState *teamState, uint8_t **body,
                                       size_t *length, int32_t *records)
{
   *body = nullptr;
   *length = 0;
   *records = 0;
   CastwellTeam *team = CastwellTeamOfState(teamState);
   if (team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   std::vector<uint8_t> out;
   TarnError last = TARN_OK;
   for (TarnHandle lan : team->networks) {
      char *id = nullptr;
      int32_t bandwidth = 0;
      int32_t loss = 0;
      last = Tarn_GetProperties(lan, TARN_PROPERTY_NETWORK_ID, &id, 0);
      if (last == TARN_OK) {
         last = Tarn_GetProperties(lan, TARN_PROPERTY_NETWORK_BANDWIDTH, &bandwidth, 0);
         if (TARN_ERROR_CODE(last) == TARN_E_NOT_FOUND) {
            bandwidth = 0;
            last = TARN_OK;
         }
      }
      if (last == TARN_OK) {
         last = Tarn_GetProperties(lan, TARN_PROPERTY_NETWORK_PERCENT_PACKET_LOSS_SIMULATED, &loss,
                                   0);
         if (TARN_ERROR_CODE(last) == TARN_E_NOT_FOUND) {
            loss = 0;
            last = TARN_OK;
         }
      }
      if (last != TARN_OK || id == nullptr) {
         free(id);
         continue;
      }
      uint8_t r[CASTWELL_TEAM_LAN_RECORD_SIZE] = {};
      PutLe32(r + 0, 1);
      PutLe32(r + 4, CASTWELL_TEAM_LAN_RECORD_SIZE);
      PutLe32(r + 8, (uint32_t)-256);
      r[12] = 0xFF;
      /* An id that does not fit is cut at 63 bytes, its NUL kept. */
      strncpy((char *)r + 13, id, 63);
      PutLe32(r + 77, (uint32_t)bandwidth);
      PutLe32(r + 81, (uint32_t)bandwidth);
      PutLe32(r + 85, (uint32_t)bandwidth);
      PutLe32(r + 89, 1);
      PutLe32(r + 93, (uint32_t)loss);
      PutLe32(r + 97, 1);
      PutLe32(r + 101, 1);
      free(id);
      out.insert(out.end(), r, r + sizeof r);
      (*records)++;
   }
   if (!out.empty()) {
      *body = static_cast<uint8_t *>(malloc(out.size()));
      if (*body == nullptr) {
         *records = 0;
         return TARN_E_OUT_OF_MEMORY;
      }
      memcpy(*body, out.data(), out.size());
      *length = out.size();
   }
   return last;
}

TarnHandle TarnTeam_PowerOn(TarnHandle team, int32_t powerOnOptions, TarnHandle propertyList,
                            TarnEventProc callbackProc, void *clientData)
{
   return StartTeamPowerOp(team, CASTWELL_TEAM_OP_POWER_ON, powerOnOptions, propertyList,
                           callbackProc, clientData);
}

TarnHandle TarnTeam_PowerOff(TarnHandle team, int32_t powerOffOptions,
                             TarnEventProc callbackProc, void *clientData)
{
   return StartTeamPowerOp(team, CASTWELL_TEAM_OP_POWER_OFF, powerOffOptions, 0, callbackProc,
                           clientData);
}

TarnHandle TarnTeam_Reset(TarnHandle team, int32_t resetOptions, TarnEventProc callbackProc,
                          void *clientData)
{
   return StartTeamPowerOp(team, CASTWELL_TEAM_OP_RESET, resetOptions, 0, callbackProc,
                           clientData);
}

TarnHandle TarnTeam_Suspend(TarnHandle team, int32_t suspendOptions,
                            TarnEventProc callbackProc, void *clientData)
{
   return StartTeamPowerOp(team, CASTWELL_TEAM_OP_SUSPEND, suspendOptions, 0, callbackProc,
                           clientData);
}

TarnHandle TarnTeam_SetVMTeamLanState(TarnHandle teamHandle, TarnHandle vmHandle,
                                      TarnEventProc callbackProc, void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, nullptr);
      return 0;
   }
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   CastwellHandleState *vs = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, nullptr);
   if (vmHandle == 0 || s == nullptr || team == nullptr || vs == nullptr) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_ARG);
      return job;
   }
   HeldLock tl(s);
   HeldLock vl(vs);
   CastwellVM *vm = static_cast<CastwellVM *>(vs->typeObject);
   if (vm == nullptr || (CastwellVMGetPowerState(vm) & TARN_POWERSTATE_POWERED_ON) == 0) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_OK);
      return job;
   }
   if (MemberOfVM(team, vmHandle) == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_NOT_FOUND);
      return job;
   }
   uint8_t *body = nullptr;
   size_t length = 0;
   int32_t records = 0;
   TarnError err = CastwellTeamBuildLanSettings(s, &body, &length, &records);
   if (err == TARN_OK) {
      err = TarnVM_TQXReload(vmHandle, body, length, 1, job);
   }
   free(body);
   if (err != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, err);
   }
   return job;
}

TarnError TarnTeam_ReloadRunningVMs(CastwellHandleState *teamState, TarnHandle jobHandle)
{
   CastwellTeam *team = CastwellTeamOfState(teamState);
   if (team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(teamState);
   TarnJob_ResetForAsynchCalls(jobHandle);
   for (const CastwellTeamMember &m : team->members) {
      if (m.vm == 0) {
         continue;
      }
      int32_t state = 0;
      if (Tarn_GetProperties(m.vm, TARN_PROPERTY_VM_POWER_STATE, &state, 0) != TARN_OK ||
          (state & (TARN_POWERSTATE_POWERING_ON | TARN_POWERSTATE_POWERED_ON)) == 0) {
         continue;
      }
      uint8_t *body = nullptr;
      size_t length = 0;
      int32_t records = 0;
      if (CastwellTeamBuildLanSettings(teamState, &body, &length, &records) != TARN_OK) {
         free(body);
         continue;
      }
      TarnJob_AddAsynchCall(jobHandle);
      TarnError err = TarnVM_TQXReload(m.vm, body, length, 0, jobHandle);
      free(body);
      if (err != TARN_OK) {
         TarnJob_ReportResultFromOneVM(jobHandle, m.vm, err);
      }
   }
   TarnJob_AllAsyncCallsHaveStarted(jobHandle);
   return TARN_OK;
}

TarnError TarnTeam_FinishSave(CastwellHandleState *copy)
{
   TarnError err = CastwellSubscribeToJobCompletion(copy);
   if (err != TARN_OK) {
      return err;
   }
   CastwellHandleState *team = copy->original != nullptr ? copy->original : copy;
   return TarnTeam_ReloadRunningVMs(team, copy->jobHandle);
}

TarnHandle TarnTeam_CreateSnapshot(TarnHandle team, const char *name, const char *description,
                                   int32_t options, TarnEventProc callbackProc,
                                   void *clientData)
{
   return SnapshotOnEveryMember(team, SnapshotOp::Create, name, description, 0, options,
                                callbackProc, clientData);
}

TarnHandle TarnTeam_RevertToSnapshot(TarnHandle team, TarnHandle snapshot, int32_t options,
                                     TarnEventProc callbackProc, void *clientData)
{
   return SnapshotOnEveryMember(team, SnapshotOp::Revert, nullptr, nullptr, snapshot, options,
                                callbackProc, clientData);
}

TarnHandle TarnTeam_RemoveSnapshot(TarnHandle team, TarnHandle snapshot, int32_t options,
                                   TarnEventProc callbackProc, void *clientData)
{
   return SnapshotOnEveryMember(team, SnapshotOp::Remove, nullptr, nullptr, snapshot, options,
                                callbackProc, clientData);
}

TarnHandle TarnTeam_ConsolidateDisks(TarnHandle team, int32_t options,
                                     TarnEventProc callbackProc, void *clientData)
{
   return SnapshotOnEveryMember(team, SnapshotOp::Consolidate, nullptr, nullptr, 0, options,
                                callbackProc, clientData);
}

TarnError TarnTeam_GetNumRootSnapshots(TarnHandle teamHandle, int32_t *count)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (count == nullptr || s == nullptr || team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *count = 0;
   TarnHandle first = FirstMemberVM(s, team);
   if (first == 0) {
      return TARN_OK;
   }
   TarnError err = TarnVM_GetNumRootSnapshots(first, count);
   Tarn_ReleaseHandle(first);
   return err;
}

TarnError TarnTeam_GetRootSnapshot(TarnHandle teamHandle, int32_t index, TarnHandle *snapshot)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (snapshot == nullptr || s == nullptr || team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *snapshot = 0;
   TarnHandle first = FirstMemberVM(s, team);
   if (first == 0) {
      return TARN_OK;
   }
   TarnError err = TarnVM_GetRootSnapshot(first, index, snapshot);
   Tarn_ReleaseHandle(first);
   return err;
}

}  // extern "C"
