/*
 * VM teams (tarnTeam.h): creating and opening team handles, reading the
 * team file, members, start-up order, LAN segments, deleting and the team
 * type's slots.  Working copies and saving are in tarnTeamSave.cc.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnFile.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnMetaData.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/team/tarnTeam.h"
#include "tarn/team/tarnTeamInt.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "file/file.h"
#include "log/log.h"
#include "uuid/uuid.h"

namespace {

using HeldLock = CastwellHeldLock;

// The match against this is case-sensitive, so a path ending in ".TQTM" is refused with
// TARN_E_INCORRECT_FILE_TYPE before the file is looked at.
constexpr const char kTeamExtension[] = ".tqtm";

bool EndsWith(const char *text, const char *suffix)
{
   size_t n = strlen(text);
   size_t m = strlen(suffix);
   // The length test comes first, or text + n - m could point before the string: "ab" against
   // ".tqtm" has n = 2 and m = 5 and fails without the compare.
   return n >= m && strcmp(text + n - m, suffix) == 0;
}

/* ---- Forwarding a member's event 5 ---- */

void DeliverForwardedEvent(CastwellAsyncOp *op)
{
   // The op runs later on a worker, so the team is looked up again from its handle; if it can no
   // longer be found the event is dropped and the op still finishes with TARN_OK.
   CastwellHandleState *s = CastwellSDKGetHandleState(op->auxHandle, TARN_HANDLETYPE_VMTEAM,
                                                      nullptr);
   if (s != nullptr) {
      TQXI_ReportEvent(s, TARN_EVENTTYPE_POWER_STATE, op->auxHandle2);
   }
   CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
}

/* Runs with the member VM's lock held: the team's event goes out from the
 * worker, so that this never waits for the team lock (team, then VM). */
void OnMemberPowerEvent(TarnHandle, int eventType, TarnHandle moreEventInfo, void *clientData)
{
   if (eventType != TARN_EVENTTYPE_POWER_STATE) {
      return;
   }
   // The client data is the team's handle id, not a pointer, so an event that arrives late cannot
   // reach freed memory. Taking a reference doubles as the test that the handle still exists.
   TarnHandle team = (TarnHandle)(uintptr_t)clientData;
   if (Tarn_AddRefHandle(team) != TARN_OK) {
      return;
   }
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_CALL_PROCEDURE,
                                                      DeliverForwardedEvent, nullptr, nullptr,
                                                      nullptr, 0);
   // Until the op exists the reference taken above belongs to this function and has to be given
   // back here; afterwards it travels in auxHandle.
   if (op == nullptr) {
      Tarn_ReleaseHandle(team);
      return;
   }
   op->auxHandle = team;
   // The extra information is optional: if there is none, or its reference cannot be had, the
   // team's event still goes out without it.
   if (moreEventInfo != 0 && Tarn_AddRefHandle(moreEventInfo) == TARN_OK) {
      op->auxHandle2 = moreEventInfo;
   }
   CastwellAsyncOp_StartAsyncOp(op);
}

/* ---- Reading the file ---- */

TarnError LoadStateFromFile(CastwellHandleState *s, CastwellTeam *team)
{
   // Segments are appended to team->networks, not replaced, so a caller that reloads has to empty
   // that list first or each segment would be held twice. Members are not read here; the callers
   // do that through CastwellTeamReadMember once vmList is set.
   CastwellFileGroup root = nullptr;
   TarnError err = CastwellFile_GetValueGroup(s->xmlFile, nullptr, "VMTeam", 0, &root);
   if (err != TARN_OK) {
      return err;
   }
   s->xmlGroup = root;
   // On a reload the metadata handle already exists and callers may hold it, so it is pointed at
   // the new root group instead of being opened a second time.
   if (s->metadataHandle != 0) {
      err = TarnMetaData_Reload(s->metadataHandle, s->xmlFile, root);
   } else {
      err = CastwellOpenMetaDataContainer(s->xmlFile, root, s, &s->metadataHandle);
   }
   if (err != TARN_OK) {
      return err;
   }
   // Both list groups must be present, even when they are empty: a team file without a NetworkList
   // or a VMList fails to load.
   err = CastwellFile_GetValueGroup(s->xmlFile, root, "NetworkList", 0, &team->networkList);
   if (err == TARN_OK) {
      err = CastwellFile_GetValueGroup(s->xmlFile, root, "VMList", 0, &team->vmList);
   }
   if (err != TARN_OK) {
      return err;
   }
   int32_t count = CastwellFile_GetNumValues(s->xmlFile, team->networkList, "Network");
   for (int32_t i = 0; i < count; i++) {
      CastwellFileGroup group = nullptr;
      err = CastwellFile_GetValueGroup(s->xmlFile, team->networkList, "Network", i, &group);
      TarnHandle lan = 0;
      if (err == TARN_OK) {
         err = CastwellOpenLanSegment(s, group, &lan);
            }
      if (err != TARN_OK) {
         // Segments opened before the failing one stay in team->networks, where
         // CastwellTeamReleaseNetworks finds them when the team is freed.
         return err;
      }
      team->networks.push_back(lan);
   }
   return TARN_OK;
}

/* ---- The open ---- */

struct OpenRequest {
   // The request owns a reference to the host and one to the job, and holds a copy of the path,
   // because the caller's string need not outlive the call that queued the open.
   TarnHandle host;
   std::string path;
   uint32_t options;
   TarnHandle job;
};

// Installed as the op's payloadFree; it gives back the two references that TarnTeam_OpenImpl took
// when it queued the request.
void FreeOpenRequest(void *payload)
{
   OpenRequest *r = static_cast<OpenRequest *>(payload);
   Tarn_ReleaseHandle(r->host);
   Tarn_ReleaseHandle(r->job);
   delete r;
}

// Repeats the whole open for a caller who arrived while the same team was still opening. The
// second pass normally finds the finished handle and reports it. The op itself ends with TARN_OK
// in every case, since the real outcome goes to the request's job.
void RunDelayedOpen(CastwellAsyncOp *op)
{
   OpenRequest *r = static_cast<OpenRequest *>(op->payload);
   TarnTeam_OpenImpl(r->host, r->path.c_str(), r->options, r->job);
   CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
}

// A failed open reports handle 0 together with the error, in the same form as a successful one, so
// the job's owner reads both the same way.
void FailOpen(TarnHandle job, TarnError err)
{
   TarnJob_ReportHandleResultFromOneVM(job, 0, err, TARN_PROPERTY_JOB_RESULT_HANDLE, 0);
}

// The file name is put into the job before the result is reported, so that it is there when the
// job's callback runs.
void FailOpenWithPath(TarnHandle job, TarnError err, const char *path)
{
   TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, path);
   FailOpen(job, err);
}

}  // namespace

/* ---- Shared with the team's other files ---- */

CastwellTeam *CastwellTeamOfState(CastwellHandleState *state)
{
   // Accepts a null state, which lets callers pass s->original without testing it first; a state
   // of another handle type gives null too.
   return state != nullptr && state->handleType == TARN_HANDLETYPE_VMTEAM
             ? static_cast<CastwellTeam *>(state->typeObject)
             : nullptr;
}

// Neither locks the state nor takes a reference, so callers take the lock themselves before they
// read the team. The state can be found while its team object is still null, which is why callers
// test both.
CastwellHandleState *CastwellTeamLookUp(TarnHandle team, CastwellTeam **out)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(team, TARN_HANDLETYPE_VMTEAM, &object);
   if (out != nullptr) {
      *out = s != nullptr ? static_cast<CastwellTeam *>(s->typeObject) : nullptr;
   }
   return s;
}

// For functions that return a job: a bad handle is reported through the job, and the caller then
// just returns that job. Here team must not be null, as it is read back after the lookup.
CastwellHandleState *CastwellTeamLookUpForJob(TarnHandle teamHandle, TarnHandle job,
                                              CastwellTeam **team)
{
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, team);
   if (s == nullptr || *team == nullptr) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_ARG);
      return nullptr;
   }
   return s;
}

// The subscription is identified by VM, event type, procedure and client data together, so
// CastwellTeamUnwatchMember must pass exactly the same values. The team's id serves as client
// data, as OnMemberPowerEvent expects.
TarnError CastwellTeamWatchMember(CastwellTeam *team, TarnHandle vm)
{
   return Tarn_SubscribeToEvents(vm, TARN_EVENTTYPE_POWER_STATE, OnMemberPowerEvent,
                                 (void *)(uintptr_t)team->handleState->id.load());
}

void CastwellTeamUnwatchMember(CastwellTeam *team, TarnHandle vm)
{
   if (vm != 0) {
      Tarn_CancelEventSubscription(vm, TARN_EVENTTYPE_POWER_STATE, OnMemberPowerEvent,
                                   (void *)(uintptr_t)team->handleState->id.load());
   }
}

// The result is a bit union, not a single state: with one member reporting 8 and another reporting
// 2, and no bits from the team's own operation, it is 10. Members without an open VM, or whose
// state cannot be read, add nothing. Callers hold the team lock, since the member list is walked.
int32_t CastwellTeamPowerState(CastwellTeam *team)
{
   int32_t state = CastwellTeamPowerOpState(team);
   for (const CastwellTeamMember &m : team->members) {
      int32_t vmState = 0;
      if (m.vm != 0 &&
          Tarn_GetProperties(m.vm, TARN_PROPERTY_VM_POWER_STATE, &vmState, 0) == TARN_OK) {
         state |= vmState;
      }
   }
   return state;
}

// A power operation is recorded on the original team, so a working copy has to ask its original; a
// state without an original answers for itself.
bool CastwellTeamOriginalInPowerOp(CastwellHandleState *s)
{
   CastwellHandleState *o = s->original != nullptr ? s->original : s;
   CastwellTeam *t = CastwellTeamOfState(o);
   return t != nullptr && t->powerOp != nullptr;
}

/* A member's VM let go: unsubscribed and released, its reload job too. */
void CastwellTeamDropMemberVM(CastwellTeam *team, CastwellTeamMember *m)
{
   // Unsubscribing needs the handle and so comes before the release. The member itself stays in
   // the list with vm 0, and a caller that wants it gone erases it afterwards.
   CastwellTeamUnwatchMember(team, m->vm);
   Tarn_ReleaseHandle(m->vm);
   m->vm = 0;
   Tarn_ReleaseHandle(m->reloadJob);
   m->reloadJob = 0;
}

void CastwellTeamReleaseNetworks(CastwellTeam *team, bool markDeleted)
{
   for (TarnHandle lan : team->networks) {
      // Marking comes first because it needs a handle the team still holds; the reference is given
      // up only after that.
      if (markDeleted) {
         CastwellMarkHandleDeleted(lan);
      }
      Tarn_ReleaseHandle(lan);
   }
   team->networks.clear();
}

// Gives the loader above, which has internal linkage, a name that the team's other source file can
// call.
TarnError CastwellTeamLoadFile(CastwellHandleState *s, CastwellTeam *team)
{
   return LoadStateFromFile(s, team);
}

/* A member as the file holds it; FALSE when it has no URL or no VM id (it
 * keeps what was read and its VM is not opened). */
bool CastwellTeamReadMember(CastwellHandleState *s, CastwellTeam *team, int32_t index,
                            CastwellTeamMember *m, TarnError *err)
{
   *m = CastwellTeamMember{};
   // The member is reset first, so nothing from an earlier read survives in it, whichever way this
   // function returns.
   m->team = team;
   *err = TARN_OK;
   CastwellFileGroup group = nullptr;
   *err = CastwellFile_GetValueGroup(s->xmlFile, team->vmList, "VM", index, &group);
   if (*err != TARN_OK) {
      return false;
   }
   char *text = nullptr;
   // URL and VMId are both read before either error is acted on, so an entry with only one of them
   // still keeps that one and its has-flag.
   TarnError e = CastwellFile_GetStringValueCopy(s->xmlFile, group, "URL", 0, &text);
   if (e == TARN_OK) {
      m->url = text != nullptr ? text : "";
      m->hasUrl = true;
   }
   free(text);
   text = nullptr;
   TarnError e2 = CastwellFile_GetStringValueCopy(s->xmlFile, group, "VMId", 0, &text);
   if (e2 == TARN_OK) {
      m->vmId = text != nullptr ? text : "";
      m->hasVmId = true;
   }
   free(text);
   // When both strings are missing, the error from the URL is the one reported. The three start
   // values are not read in this case.
   if (e != TARN_OK || e2 != TARN_OK) {
      *err = e != TARN_OK ? e : e2;
      return false;
   }
   // The values used when an entry lacks a setting: a member with only a URL and a VMId gets
   // StartGroup 1, StartCompletion 1 and StartDelay 0. These settings can never make the read
   // fail.
   struct {
      const char *name;
      int32_t *value;
      int32_t absent;
   } values[] = {{"StartGroup", &m->startGroup, 1},
                 {"StartCompletion", &m->startCompletion, 1},
                 {"StartDelay", &m->startDelay, 0}};
   for (auto &v : values) {
      if (CastwellFile_GetIntegerValue(s->xmlFile, group, v.name, 0, v.value) != TARN_OK) {
         *v.value = v.absent;
      }
   }
   return true;
}

/* ---- Pending-operations counters ---- */

CastwellTeamPendingOps *CastwellTeamNewPendingOps(CastwellTeam *team, TarnHandle job)
{
   // The counter tracks a batch of member jobs and runs one final step when the last has ended. It
   // holds a reference to the team handle for its whole life, so the team outlives its outstanding
   // jobs even if the caller lets go.
   CastwellTeamPendingOps *p = new CastwellTeamPendingOps();
   p->team = team;
   p->teamState = team->handleState;
   p->teamHandle = team->handleState->id.load();
   Tarn_AddRefHandle(p->teamHandle);
   // A batch may have no job; p->job then keeps its initial value, and FinishOpen tests it before
   // reporting.
   if (job != 0 && Tarn_AddRefHandle(job) == TARN_OK) {
      p->job = job;
   }
   // While this is set, a count of zero does not end the batch, because the loop that starts the
   // jobs may not be done yet. CastwellTeamPendingStarted clears it.
   p->collecting = true;
   return p;
}

// Gives back the counter's references. The team's may be the last one, so code that goes on using
// the team after this needs a reference of its own.
void CastwellTeamFreePendingOps(CastwellTeamPendingOps *p)
{
   Tarn_ReleaseHandle(p->job);
   Tarn_ReleaseHandle(p->teamHandle);
   delete p;
}

/* The open's (and the reload's) end: the team handle into the job, the
 * save continued, the delayed opens run.  Team lock held. */
static void FinishOpen(CastwellTeamPendingOps *p)
{
   CastwellTeam *team = p->team;
   // Cleared before the delayed opens are started; otherwise they would find the team still
   // opening and queue themselves again.
   team->opening = false;
   std::vector<CastwellAsyncOp *> delayed;
   // The list is emptied into a local one, so the ops are no longer the team's when they are
   // started at the end and FreeTeam cannot start them a second time.
   delayed.swap(team->delayedOps);
   if (p->job != 0) {
      // p->error does not include members that failed to open, so a team with missing VMs still
      // opens with TARN_OK.
      TarnJob_ReportHandleResultFromOneVM(p->job, 0, p->error, TARN_PROPERTY_JOB_RESULT_HANDLE,
                                          p->teamHandle);
   }
   if (p->continueSave && p->saveCopy != nullptr) {
      TQXI_ContinueHandleAsyncSave(p->saveCopy, TARN_OK);
   }
   // Listeners hear of new members once for the whole batch, and only if at least one VM was
   // actually attached.
   if (p->openedVMs) {
      TQXI_ReportEvent(p->teamState, TARN_EVENTTYPE_TEAM_MEMBERS_ADDED, 0);
   }
   for (CastwellAsyncOp *op : delayed) {
      CastwellAsyncOp_StartAsyncOp(op);
   }
}

void CastwellTeamPendingDone(CastwellTeamPendingOps *p)
{
   // Call with the team lock held. The counter is freed once the last job is done, so a caller
   // must not touch p after this returns. If the first of two member jobs ends before the second
   // is started, pending goes from 1 to 0, but collecting is still set and the batch stays open.
   if (--p->pending > 0 || p->collecting) {
      return;
   }
   // A batch without a finish procedure of its own is treated as an open or a reload.
   if (p->finish != nullptr) {
      p->finish(p);
   } else {
      FinishOpen(p);
   }
   CastwellTeamFreePendingOps(p);
}

void CastwellTeamPendingStarted(CastwellTeamPendingOps *p)
{
   // The loop's end is counted as one more job, so that a single path decides whether to finish.
   // With two jobs outstanding, pending goes 2, 3, 2 and the batch waits; with none it goes 0, 1,
   // 0 and finishes inside this call.
   p->collecting = false;
   p->pending++;
   CastwellTeamPendingDone(p);
}

void CastwellTeamOnMemberJobDone(TarnHandle job, int eventType, TarnHandle, void *clientData)
{
   if (eventType != TARN_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   CastwellTeamPendingOps *p = static_cast<CastwellTeamPendingOps *>(clientData);
   // Kept in a local because CastwellTeamPendingDone may free p before the lock is given back.
   CastwellHandleState *s = p->teamState;
   CastwellSDKLockHandleState(s);
   TarnError err = TarnJob_GetError(job);
   // The first error is kept, and later ones do not replace it.
   if (err != TARN_OK && p->error == TARN_OK) {
      p->error = err;
   }
   CastwellTeamPendingDone(p);
   CastwellSDKUnlockHandleState(s);
}

/* ---- Member opens ---- */

namespace {

// Completion of one member's open, run under the team lock. The job carries no member index, so
// the opened VM is paired with its member by URL.
void OnMemberOpened(TarnHandle job, int eventType, TarnHandle, void *clientData)
{
   if (eventType != TARN_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   CastwellTeamPendingOps *p = static_cast<CastwellTeamPendingOps *>(clientData);
   CastwellSDKLockHandleState(p->teamState);
   CastwellTeam *team = p->team;
   TarnError err = TarnJob_GetError(job);
   TarnHandle vm = 0;
   if (err == TARN_OK &&
       Tarn_GetProperties(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &vm, 0) == TARN_OK && vm != 0) {
      char *url = nullptr;
      CastwellTeamMember *owner = nullptr;
      if (Tarn_GetProperties(vm, TARN_PROPERTY_VM_URL, &url, 0) == TARN_OK && url != nullptr) {
         for (CastwellTeamMember &m : team->members) {
            // Only members still without a VM are considered, so two entries with the same URL are
            // filled one after the other instead of both claiming the first. Letter case is
            // ignored.
            if (m.hasUrl && m.vm == 0 && strcasecmp(m.url.c_str(), url) == 0) {
               owner = &m;
               break;
            }
         }
      }
      free(url);
      if (owner != nullptr) {
         // The VM is attached even when the subscription fails, but the error is recorded and
         // becomes the result of the whole open.
         TarnError sub = CastwellTeamWatchMember(team, vm);
         if (sub != TARN_OK) {
            p->error = sub;
         }
         owner->vm = vm;
         // The member now owns the reference that came with the job's result; clearing the local
         // keeps the release below from taking it away again.
         vm = 0;
         p->openedVMs = true;
      }
   } else if (err != TARN_OK) {
      // A member that does not open is only logged: p->error is left alone, the member keeps vm 0,
      // and the team's open can still succeed.
      Log("%s: a member of team %d did not open: %s (%lu).\n", "TarnTeam_OpenImpl",
          (int)p->teamHandle, Tarn_GetErrorText(err), (unsigned long)err);
   }
   // Still set only when no member matched the VM, for example because its URL could not be read;
   // the VM is then let go.
   Tarn_ReleaseHandle(vm);
   Tarn_ReleaseHandle(job);
   CastwellHandleState *s = p->teamState;
   CastwellTeamPendingDone(p);
   CastwellSDKUnlockHandleState(s);
}

}  // namespace

bool CastwellTeamOpenMember(CastwellTeamPendingOps *p, const CastwellTeamMember &m,
                            uint32_t options)
{
   char *config = nullptr;
   // A URL that cannot be turned into a configuration path leaves the count untouched; the member
   // simply stays without a VM.
   if (TarnVM_ConvertXMLToTQXPath(m.url.c_str(), &config) != TARN_OK) {
      free(config);
      return false;
   }
   // Counted before the open is started, since the completion may run before TarnVM_OpenEx returns
   // and would otherwise take away a job not yet counted.
   p->pending++;
   TarnHandle job = TarnVM_OpenEx(p->team->hostHandle, config, options, nullptr, 0, nullptr, 0,
                                  OnMemberOpened, p);
   free(config);
   // Without a job there will be no completion, so the count is taken back directly.
   // CastwellTeamPendingDone is not used for that, because it could finish and free p while the
   // caller is still using it.
   if (job == 0) {
      p->pending--;
      return false;
   }
   /* The reference is given back by the completion. */
   return true;
}

namespace {

/* The number of the team's members or LAN segments. */
template <typename T>
TarnError CountOf(TarnHandle teamHandle, std::vector<T> CastwellTeam::*list, int32_t *count)
{
   // The member pointer chooses the list, which lets TarnTeam_GetNumVMs and
   // TarnTeam_GetNumNetworks share one body. For members the count includes those whose VM did not
   // open, so it is the upper bound for an index, not the number of usable VMs.
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (count == nullptr || s == nullptr || team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   *count = (int32_t)(team->*list).size();
   return TARN_OK;
}

}  // namespace

extern "C" {

// Returns 0 only when no job could be made. Every later failure, a null path included, is reported
// through the returned job, so callers have to look at the job's error and not just at the handle.
TarnHandle TarnTeam_Open(TarnHandle hostHandle, const char *path, uint32_t options,
                         TarnEventProc callbackProc, void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, nullptr);
      return 0;
   }
   TarnTeam_OpenImpl(hostHandle, path, options, job);
   return job;
}

TarnHandle TarnTeam_OpenDefault(TarnHandle hostHandle, const char *path,
                                TarnEventProc callbackProc, void *clientData)
{
   return TarnTeam_Open(hostHandle, path, 0, callbackProc, clientData);
}

// Reports into a job made by someone else, which is what lets RunDelayedOpen repeat an open for
// its first caller. There is no return value: each path either reports to the job or hands it to a
// delayed op or a counter that will.
void TarnTeam_OpenImpl(TarnHandle hostHandle, const char *path, uint32_t options,
                       TarnHandle job)
{
   if (path == nullptr) {
      FailOpen(job, TARN_LOG_ERROR(TARN_E_INVALID_ARG, "No path."));
      return;
   }
   if (!TarnMsg_IsValidString(path)) {
      FailOpen(job, TARN_LOG_ERROR(TARN_E_INVALID_UTF8_STRING, nullptr));
      return;
   }
   if (!EndsWith(path, kTeamExtension)) {
      FailOpenWithPath(job, TARN_LOG_ERROR(TARN_E_INCORRECT_FILE_TYPE, "%s", path), path);
      return;
   }
   CastwellHandleState *host = CastwellSDKGetHandleState(hostHandle, TARN_HANDLETYPE_HOST,
                                                         nullptr);
   if (host == nullptr) {
      FailOpen(job, TARN_LOG_ERROR(TARN_E_INVALID_ARG, "No host."));
      return;
   }
   // Held until the function returns, so that two opens of one path cannot both miss the existing
   // handle and create two teams for the same file. The team's lock is taken inside it.
   HeldLock hl(host);
   TarnHandle existing = 0;
   // On success existing carries a reference, and each path below gives it back.
   if (Tarn_GetExistingHandleForPathName(hostHandle, path, CASTWELL_PATH_XML_FILE,
                                         TARN_HANDLETYPE_VMTEAM, &existing)) {
      CastwellTeam *team = nullptr;
      CastwellHandleState *es = CastwellTeamLookUp(existing, &team);
      if (es != nullptr && team != nullptr) {
         HeldLock tl(es);
         // The handle exists but its members are still being opened, so reporting it now would
         // hand out a half-filled team. The request is parked on the team and started by
         // FinishOpen.
         if (team->opening) {
            CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
               TARN_COMMAND_OPEN_TEAM, RunDelayedOpen, nullptr, nullptr, nullptr, 0);
            if (op == nullptr) {
               Tarn_ReleaseHandle(existing);
               FailOpen(job, TARN_E_OUT_OF_MEMORY);
               return;
            }
            // These two references belong to the request and are given back by FreeOpenRequest.
            Tarn_AddRefHandle(hostHandle);
            Tarn_AddRefHandle(job);
            op->payload = new OpenRequest{hostHandle, path, options, job};
            op->payloadFree = FreeOpenRequest;
            team->delayedOps.push_back(op);
            Tarn_ReleaseHandle(existing);
            return;
         }
      }
      // The handle goes into the job before the local reference is released, so it stays alive in
      // between.
      TarnJob_ReportHandleResultFromOneVM(job, 0, TARN_OK, TARN_PROPERTY_JOB_RESULT_HANDLE,
                                          existing);
      Tarn_ReleaseHandle(existing);
      return;
   }
   CastwellFile *file = nullptr;
   int32_t type = 0;
   TarnError err = CastwellFile_Open(path, &file, &type);
   if (err != TARN_OK) {
      FailOpenWithPath(job, TARN_LOG_ERROR(err, "%s", path), path);
      return;
   }
   // The right extension is not enough; the type found in the file itself must be a team too.
   if (type != TARN_HANDLETYPE_VMTEAM) {
      CastwellFile_Release(file);
      FailOpenWithPath(job, TARN_LOG_ERROR(TARN_E_INCORRECT_FILE_TYPE, "%s", path), path);
      return;
   }
   TarnHandle id = 0;
   CastwellHandleState *s = CastwellAllocateHandle(TARN_HANDLETYPE_VMTEAM, file, nullptr, &id);
   // The handle state keeps the file in use through s->xmlFile, so the reference from the open is
   // given back here whether or not the handle was made.
   CastwellFile_Release(file);
   if (s == nullptr) {
      FailOpen(job, TARN_LOG_ERROR(TARN_E_TOO_MANY_HANDLES, nullptr));
      return;
   }
   // Held while members are started, so a completion on another thread waits in OnMemberOpened
   // until the list is complete.
   HeldLock tl(s);
   CastwellTeam *team = new CastwellTeam();
   team->handleState = s;
   /* One reference for the team object, one for the handle state. */
   Tarn_AddRefHandle(hostHandle);
   team->hostHandle = hostHandle;
   Tarn_AddRefHandle(hostHandle);
   s->hostHandle = hostHandle;
   // Attached before loading, so that after a failed load the segments already opened are
   // reachable through the type's FreeObject slot.
   s->typeObject = team;
   err = LoadStateFromFile(s, team);
   if (err != TARN_OK) {
      CastwellMarkHandleDeleted(id);
      Tarn_ReleaseHandle(id);
      FailOpenWithPath(job, err, path);
      return;
   }
   CastwellTeamPendingOps *p = CastwellTeamNewPendingOps(team, job);
   /* The counter's reference stands for the one made with the handle. */
   Tarn_ReleaseHandle(id);
   // Set before the first member open, so that anyone who finds this handle from now on is queued
   // instead of being given an unfinished team.
   team->opening = true;
   int32_t count = CastwellFile_GetNumValues(s->xmlFile, team->vmList, "VM");
   for (int32_t i = 0; i < count; i++) {
      CastwellTeamMember m;
      TarnError readErr = TARN_OK;
      bool complete = CastwellTeamReadMember(s, team, i, &m, &readErr);
      // Incomplete entries are added as well, which keeps a member's index equal to its index in
      // VMList. With three entries of which the second has no URL, the list has three members, and
      // opens are started for members 0 and 2 only.
      team->members.push_back(m);
      if (complete) {
         CastwellTeamOpenMember(p, team->members.back(), options);
      }
   }
   // A team with no member to open finishes here, so its job has its result before this function
   // returns.
   CastwellTeamPendingStarted(p);
}

// A null path is allowed and gives a team that lives only in memory; nothing is saved for it. The
// new handle's one reference goes to the caller, and on every failure past the first check the out
// value is 0.
TarnError TarnTeam_Create(TarnHandle hostHandle, const char *path, TarnHandle *teamHandle)
{
   if (teamHandle == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "No out pointer.");
   }
   *teamHandle = 0;
   if (path != nullptr && !TarnMsg_IsValidString(path)) {
      return TARN_LOG_ERROR(TARN_E_INVALID_UTF8_STRING, nullptr);
   }
   if (CastwellSDKGetHandleState(hostHandle, TARN_HANDLETYPE_HOST, nullptr) == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "No host.");
   }
   CastwellFile *file = nullptr;
   TarnError err = CastwellFile_Create(path, nullptr, TARN_HANDLETYPE_VMTEAM, &file);
   if (err != TARN_OK) {
      return err;
   }
   TarnHandle id = 0;
   CastwellHandleState *s = CastwellAllocateHandle(TARN_HANDLETYPE_VMTEAM, file, nullptr, &id);
   CastwellFile_Release(file);
   if (s == nullptr) {
      return TARN_LOG_ERROR(TARN_E_TOO_MANY_HANDLES, nullptr);
   }
   {
      // The lock's scope ends before the error handling below, so the handle is not released while
      // its own lock is held.
      HeldLock l(s);
      CastwellTeam *team = new CastwellTeam();
      team->handleState = s;
      Tarn_AddRefHandle(hostHandle);
      team->hostHandle = hostHandle;
      Tarn_AddRefHandle(hostHandle);
      s->hostHandle = hostHandle;
      s->typeObject = team;
      CastwellFileGroup root = nullptr;
      err = CastwellFile_AddValueGroup(s->xmlFile, nullptr, "VMTeam", -1, &root);
      char *uuid = nullptr;
      if (err == TARN_OK) {
         // Set as soon as the group exists, because TarnTeam_AddVM later reads VMTeamId through
         // it.
         s->xmlGroup = root;
         uuid = UUID_CreateRandom();
         err = uuid == nullptr ? (TarnError)TARN_E_OUT_OF_MEMORY
                               : CastwellFile_SetStringValue(s->xmlFile, root, "VMTeamId", -1,
                                                             uuid);
      }
      free(uuid);
      // From here each step runs only if all earlier ones succeeded, so a partly built file is
      // never saved and the first error is the one returned.
      if (err == TARN_OK) {
         err = CastwellCreateMetaDataContainer(s->xmlFile, root, s, &s->metadataHandle);
      }
      // Both lists are created empty, because loading the file again requires them to exist.
      if (err == TARN_OK) {
         err = CastwellFile_AddValueGroup(s->xmlFile, root, "NetworkList", -1,
                                          &team->networkList);
      }
      if (err == TARN_OK) {
         err = CastwellFile_AddValueGroup(s->xmlFile, root, "VMList", -1, &team->vmList);
      }
      if (err == TARN_OK && path != nullptr) {
         err = CastwellFile_Save(s->xmlFile);
      }
   }
   if (err != TARN_OK) {
      // The team object is already attached to the handle, so giving up the handle is the whole
      // cleanup; the team is not deleted here.
      CastwellMarkHandleDeleted(id);
      Tarn_ReleaseHandle(id);
      return err;
   }
   *teamHandle = id;
   return TARN_OK;
}

/* ---- Members ---- */

TarnError TarnTeam_GetNumVMs(TarnHandle teamHandle, int32_t *count)
{
   return CountOf(teamHandle, &CastwellTeam::members, count);
}

TarnError TarnTeam_GetVM(TarnHandle teamHandle, int32_t index, TarnHandle *vmHandle)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (vmHandle == nullptr || s == nullptr || team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *vmHandle = 0;
   HeldLock l(s);
   // A bad index gives TARN_E_NOT_FOUND, while a valid index whose VM is not open gives TARN_OK
   // with handle 0. Callers must test the handle as well as the result.
   if (index < 0 || (size_t)index >= team->members.size()) {
      return TARN_E_NOT_FOUND;
   }
   TarnHandle vm = team->members[(size_t)index].vm;
   // The caller receives a reference of its own and has to release it.
   if (vm != 0 && Tarn_AddRefHandle(vm) == TARN_OK) {
      *vmHandle = vm;
   }
   return TARN_OK;
}

TarnError TarnTeam_GetTQXPathname(TarnHandle teamHandle, int32_t index, char **path)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (path == nullptr || s == nullptr || team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *path = nullptr;
   HeldLock l(s);
   if (index < 0 || (size_t)index >= team->members.size()) {
      return TARN_E_NOT_FOUND;
   }
   TarnHandle vm = team->members[(size_t)index].vm;
   // Unlike TarnTeam_GetVM, a member without an open VM is an error here, since the path is asked
   // of the VM itself.
   if (vm == 0) {
      return TARN_E_VM_NOT_FOUND;
   }
   return Tarn_GetProperties(vm, TARN_PROPERTY_VM_TQX_PATHNAME, path, 0);
}

TarnError TarnTeam_GetVMForTQXPathname(TarnHandle teamHandle, const char *path,
                                       TarnHandle *vmHandle)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (path == nullptr || vmHandle == nullptr || s == nullptr || team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *vmHandle = 0;
   if (!TarnMsg_IsValidString(path)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   // The slashes are normalized in place, so this works on a copy and the caller's string stays as
   // it was.
   std::string wanted(path);
   CastwellSDKNormalizePathSlashes(&wanted[0]);
   // Cuts the string at its terminator, because the normalized text may be shorter than before;
   // leftover characters would make the comparison with own fail.
   wanted.resize(strlen(wanted.c_str()));
   HeldLock l(s);
   for (const CastwellTeamMember &m : team->members) {
      if (m.vm == 0) {
         continue;
      }
      char *own = nullptr;
      TarnError err = Tarn_GetProperties(m.vm, TARN_PROPERTY_VM_TQX_PATHNAME, &own, 0);
      if (err != TARN_OK) {
         free(own);
         // One member whose path cannot be read ends the search with that error, even if a later
         // member would have matched.
         return err;
      }
      // Equal text is the quick test; File_IsSameFile then catches two different spellings of the
      // same file.
      bool same = own != nullptr && (wanted == own || File_IsSameFile(wanted.c_str(), own));
      free(own);
      if (same && Tarn_AddRefHandle(m.vm) == TARN_OK) {
         *vmHandle = m.vm;
         return TARN_OK;
      }
   }
   // No match is not an error: the result is TARN_OK and the handle stays 0.
   return TARN_OK;
}

TarnError TarnTeam_GetVMStartupOrder(TarnHandle teamHandle, TarnHandle vmHandle,
                                     int32_t *startGroup, int32_t *startCompletion,
                                     int32_t *startDelay)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   // The handle must not be 0, because members without an open VM hold 0 and the first of them
   // would match. Each of the three out pointers may be null.
   if (s == nullptr || team == nullptr || vmHandle == 0) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   for (const CastwellTeamMember &m : team->members) {
      if (m.vm == vmHandle) {
         if (startGroup != nullptr) {
            *startGroup = m.startGroup;
         }
         if (startCompletion != nullptr) {
            *startCompletion = m.startCompletion;
         }
         if (startDelay != nullptr) {
            *startDelay = m.startDelay;
         }
         return TARN_OK;
      }
   }
   return TARN_E_NOT_FOUND;
}

TarnError TarnTeam_SetVMStartupOrder(TarnHandle teamHandle, TarnHandle vmHandle,
                                     int32_t startGroup, int32_t startCompletion,
                                     int32_t startDelay)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (s == nullptr || team == nullptr || vmHandle == 0) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   // The start-up order can be changed only in a working copy. The values go into the member here;
   // the team's file is not touched.
   if (!s->isWorkingCopy) {
      return TARN_E_NOT_A_WORKING_COPY;
   }
   for (CastwellTeamMember &m : team->members) {
      if (m.vm == vmHandle) {
         m.startGroup = startGroup;
         m.startCompletion = startCompletion;
         // A delay above the limit is cut down to it without an error, so a caller may read back
         // less than was set.
         m.startDelay = startDelay > CASTWELL_TEAM_MAX_START_DELAY ? CASTWELL_TEAM_MAX_START_DELAY
                                                                   : startDelay;
         return TARN_OK;
      }
   }
   return TARN_E_NOT_FOUND;
}

}  // extern "C"

/* Appends a member holding vm (a reference of its own), subscribed. */
TarnError CastwellTeamAppendMember(CastwellTeam *team, TarnHandle vm)
{
   CastwellTeamMember m;
   m.team = team;
   // Starting from -1 gives the first member of an empty team group 0. With members in groups 1, 1
   // and 3 the new one gets 4, so it comes after all the others.
   int32_t highest = -1;
   for (const CastwellTeamMember &other : team->members) {
      if (other.startGroup > highest) {
         highest = other.startGroup;
      }
   }
   m.startGroup = highest + 1;
   m.startCompletion = 1;
   // An added member starts with a delay of 10, whereas an entry read from a file without
   // StartDelay gets 0.
   m.startDelay = 10;
   char *text = nullptr;
   if (Tarn_GetProperties(vm, TARN_PROPERTY_VM_URL, &text, 0) == TARN_OK && text != nullptr) {
      m.url = text;
   }
   m.hasUrl = true;
   free(text);
   text = nullptr;
   if (Tarn_GetProperties(vm, TARN_PROPERTY_VM_ID, &text, 0) == TARN_OK && text != nullptr) {
      m.vmId = text;
   }
   m.hasVmId = true;
   free(text);
   // The list is changed only after both the reference and the subscription have succeeded, so a
   // failure leaves the team as it was. The caller keeps its own reference to vm.
   TarnError err = Tarn_AddRefHandle(vm);
   if (err != TARN_OK) {
      return err;
   }
   m.vm = vm;
   err = CastwellTeamWatchMember(team, vm);
   if (err != TARN_OK) {
      Tarn_ReleaseHandle(vm);
      return err;
   }
   team->members.push_back(m);
   return TARN_OK;
}

bool CastwellTeamHasMemberVM(CastwellTeam *team, TarnHandle vm)
{
   for (const CastwellTeamMember &m : team->members) {
      // The test for 0 matters because members whose VM is not open hold 0; without it a search
      // for no VM would succeed.
      if (vm != 0 && m.vm == vm) {
         return true;
      }
   }
   return false;
}

namespace {

/* Members and LAN segments change only in a working copy, and not while the
 * original team runs a power operation over them. */
TarnError CheckEditable(CastwellHandleState *s)
{
   if (!s->isWorkingCopy) {
      return TARN_E_NOT_A_WORKING_COPY;
   }
   if (CastwellTeamOriginalInPowerOp(s)) {
      return TARN_E_VM_IS_RUNNING;
   }
   return TARN_OK;
}

/* The VM handle a member of the original team would hold: a working copy's
 * original, or the handle itself. */
TarnHandle OriginalOf(CastwellHandleState *vs)
{
   // Handles of a VM and of its working copy differ, so membership in the original team has to be
   // tested with the original's handle.
   return vs->isWorkingCopy && vs->original != nullptr ? vs->original->id.load()
                                                       : vs->id.load();
}

}  // namespace

// Called with the team lock held, and with the very handle the member holds. The caller has
// already checked that the team may be edited.
TarnError CastwellTeamRemoveVMImpl(CastwellHandleState *s, CastwellTeam *team, TarnHandle copy,
                                   uint32_t options)
{
   size_t at = team->members.size();
   for (size_t i = 0; i < team->members.size(); i++) {
      if (team->members[i].vm == copy) {
         at = i;
         break;
      }
   }
   if (at == team->members.size()) {
      return TARN_E_NOT_FOUND;
   }
   /* The removed list takes over the member's reference. */
   CastwellTeamUnwatchMember(team, copy);
   // The member is erased without CastwellTeamDropMemberVM, since that would also release the VM,
   // which the removed list still needs.
   Tarn_ReleaseHandle(team->members[at].reloadJob);
   team->members.erase(team->members.begin() + (ptrdiff_t)at);
   team->removed.push_back(CastwellTeamRemoved{copy, options});
   // The VM's team flag is cleared after the lists have changed, so on an error the VM is already
   // in the removed list and no event is sent.
   TarnError err = TarnVM_SetInVMTeamFlag(copy, false, nullptr, nullptr);
   if (err != TARN_OK) {
      return err;
   }
   TQXI_ReportEvent(s, TARN_EVENTTYPE_TEAM_MEMBER_REMOVED, 0);
   return TARN_OK;
}

extern "C" {

TarnError TarnTeam_AddVM(TarnHandle teamHandle, TarnHandle vmHandle)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   CastwellHandleState *vs = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, nullptr);
   if (s == nullptr || team == nullptr || vs == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock tl(s);
   // Remembered so that a power event is sent at the end only if the new member changed the
   // combined state.
   int32_t before = CastwellTeamPowerState(team);
   TarnHandle copy = 0;
   /* The VM's lock is given back before a working copy is made: a copy's
    * lock comes before its original's (tarnHandle.h). */
   TarnError err = [&]() -> TarnError {
      // Covers only the checks and the lookup of an existing copy; the lambda exists so that this
      // lock ends before the copy is made.
      HeldLock vl(vs);
      TarnError editable = CheckEditable(s);
      if (editable != TARN_OK) {
         return editable;
      }
      TarnError e = TarnVM_CheckVMAccess(vmHandle, TARN_VMACCESS_EDIT);
      if (e != TARN_OK) {
         return e;
      }
      if (CastwellTeamVMIsTemplate(vmHandle)) {
         return TARN_E_TEMPLATE_VM;
      }
      bool inTeam = false;
      // The flag can be asked only of a VM with a vmdb context. TARN_E_NOT_FOUND then means that
      // the flag is not set; other errors stop the add.
      if (vs->vmdbCtx != nullptr) {
         e = Tarn_GetProperties(vmHandle, TARN_PROPERTY_VM_IN_VMTEAM, &inTeam, 0);
         if (e != TARN_OK && TARN_ERROR_CODE(e) != TARN_E_NOT_FOUND) {
            return TARN_E_VMDB;
         }
      }
      /* A VM that is not mounted tells its team through its back link. */
      char *linkedTeam = nullptr;
      if (Tarn_GetProperties(vmHandle, TARN_PROPERTY_VM_TEAMID, &linkedTeam, 0) == TARN_OK &&
          linkedTeam != nullptr && linkedTeam[0] != '\0' && strcmp(linkedTeam, "NONE") != 0) {
         inTeam = true;
      }
      free(linkedTeam);
      CastwellTeam *originalTeam = CastwellTeamOfState(s->original);
      // A VM that says it is in a team is accepted only if it belongs to the original of this
      // working copy. That allows a member removed earlier in the same edit to be added back,
      // while a member of another team is refused.
      if (inTeam) {
         if (originalTeam == nullptr ||
             !CastwellTeamHasMemberVM(originalTeam, OriginalOf(vs))) {
            return TARN_E_VM_IS_IN_VMTEAM;
         }
      }
      // A given working copy is used as it is, and a VM that already has one contributes that one.
      // In both cases a reference is taken, so the single release further down fits these paths
      // and the newly created copy alike.
      if (vs->isWorkingCopy) {
         copy = vmHandle;
         Tarn_AddRefHandle(copy);
      } else if (vs->workingCopy != nullptr) {
         copy = vs->workingCopy->id.load();
         Tarn_AddRefHandle(copy);
      }
      return TARN_OK;
   }();
   if (err != TARN_OK) {
      return err;
   }
   if (copy == 0) {
      err = TQXI_CreateLocalWorkingCopyOfHandle(vmHandle, s->wcOptions, nullptr, nullptr, &copy);
      if (err != TARN_OK) {
         return err;
      }
   }
   // Adding a VM back cancels its pending removal, so that saving does not act on both. The gap is
   // filled with the last entry, so the order of the removed list is not kept.
   for (size_t i = 0; i < team->removed.size(); i++) {
      if (team->removed[i].vm == copy) {
         Tarn_ReleaseHandle(team->removed[i].vm);
         team->removed[i] = team->removed.back();
         team->removed.pop_back();
         break;
      }
   }
   err = CastwellTeamAppendMember(team, copy);
   // The member has its own reference by now, so the copy stays alive for the calls that follow.
   Tarn_ReleaseHandle(copy);
   if (err != TARN_OK) {
      return err;
   }
   char *teamId = nullptr;
   CastwellFile_GetStringValueCopy(s->xmlFile, s->xmlGroup, "VMTeamId", 0, &teamId);
   // The VM gets the team's path and id as its back link, the same information the check above
   // reads for a VM that is not mounted.
   const char *teamPath = CastwellGetHandleFilePath(s);
   err = TarnVM_SetInVMTeamFlag(copy, true, teamPath, teamId);
   free(teamId);
   if (err != TARN_OK) {
      return err;
   }
   TQXI_ReportEvent(s, TARN_EVENTTYPE_TEAM_MEMBERS_ADDED, 0);
   if (CastwellTeamPowerState(team) != before) {
      TQXI_ReportEvent(s, TARN_EVENTTYPE_POWER_STATE, 0);
   }
   return TARN_OK;
}

TarnError TarnTeam_RemoveVM(TarnHandle teamHandle, TarnHandle vmHandle, uint32_t removeOptions)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   CastwellHandleState *vs = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, nullptr);
   if (s == nullptr || team == nullptr || vs == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   // Team before VM, the lock order this file follows throughout.
   HeldLock tl(s);
   HeldLock vl(vs);
   TarnError editable = CheckEditable(s);
   if (editable != TARN_OK) {
      return editable;
   }
   int32_t before = CastwellTeamPowerState(team);
   CastwellHandleState *copy = nullptr;
   CastwellHandleState *original = nullptr;
   // The caller may pass either the VM or its working copy; both forms are sorted out here,
   // because the member list of a working copy holds the VM's copy.
   if (vs->isWorkingCopy) {
      copy = vs;
      original = vs->original;
   } else {
      copy = vs->workingCopy;
      original = vs;
   }
   // A VM without a working copy cannot be a member of this team copy, so there is nothing to
   // remove.
   if (copy == nullptr) {
      return TARN_E_NOT_FOUND;
   }
   CastwellTeam *originalTeam = CastwellTeamOfState(s->original);
   bool inOriginalTeam = original != nullptr && originalTeam != nullptr &&
                         CastwellTeamHasMemberVM(originalTeam, original->id.load());
   if (original != nullptr) {
      int32_t state = 0;
      Tarn_GetProperties(original->id.load(), TARN_PROPERTY_VM_POWER_STATE, &state, 0);
      // Bits 0x02 and 0x40 are outside the mask and do not block: a state of 0x42 gives 0 and
      // passes, while 0x08 is refused. A VM added during this edit is let through in any state,
      // provided the team has an original to compare with.
      if ((state & 0xbd) != 0 && (inOriginalTeam || originalTeam == nullptr)) {
         return TARN_E_VM_IS_RUNNING;
      }
   }
   TarnHandle copyId = copy->id.load();
   TarnError err = TarnVM_CheckVMAccess(copyId, TARN_VMACCESS_LEAVE_TEAM);
   if (err != TARN_OK) {
      return err;
   }
   err = CastwellTeamRemoveVMImpl(s, team, copyId, removeOptions);
   // For a VM that was not in the original team, the edit is undone outright: its entry leaves the
   // removed list and its working copy is discarded.
   if (err == TARN_OK && original != nullptr && !inOriginalTeam) {
      /* Added in this edit: nothing to remember. */
      for (size_t i = 0; i < team->removed.size(); i++) {
         if (team->removed[i].vm == copyId) {
            team->removed.erase(team->removed.begin() + (ptrdiff_t)i);
            break;
         }
      }
      err = Tarn_DiscardWorkingCopy(copyId);
      // This is the reference the removed list had taken over from the member; with the entry gone
      // it has to be given back here.
      Tarn_ReleaseHandle(copyId);
   }
   // Sent whatever err holds, because the member may already have left the list when a later step
   // failed.
   if (CastwellTeamPowerState(team) != before) {
      TQXI_ReportEvent(s, TARN_EVENTTYPE_POWER_STATE, 0);
   }
   return err;
}

/* ---- LAN segments ---- */

TarnError TarnTeam_GetNumNetworks(TarnHandle teamHandle, int32_t *count)
{
   return CountOf(teamHandle, &CastwellTeam::networks, count);
}

TarnError TarnTeam_GetNetwork(TarnHandle teamHandle, int32_t index, TarnHandle *lanSegment)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (lanSegment == nullptr || s == nullptr || team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *lanSegment = 0;
   HeldLock l(s);
   // A bad index is TARN_E_INVALID_ARG here, not TARN_E_NOT_FOUND as in TarnTeam_GetVM.
   if (index < 0 || (size_t)index >= team->networks.size()) {
      return TARN_E_INVALID_ARG;
   }
   TarnHandle lan = team->networks[(size_t)index];
   TarnError err = Tarn_AddRefHandle(lan);
   if (err == TARN_OK) {
      *lanSegment = lan;
   }
   return err;
}

TarnError TarnTeam_GetNetworkForID(TarnHandle teamHandle, const char *id,
                                   TarnHandle *lanSegment)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (id == nullptr || lanSegment == nullptr || s == nullptr || team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *lanSegment = 0;
   HeldLock l(s);
   for (TarnHandle lan : team->networks) {
      char *own = nullptr;
      TarnError err = Tarn_GetProperties(lan, TARN_PROPERTY_NETWORK_ID, &own, 0);
      if (err != TARN_OK) {
         free(own);
         return err;
      }
      // IDs are compared exactly, letter case included. When no segment matches, the function
      // returns TARN_OK with handle 0.
      bool same = own != nullptr && strcmp(own, id) == 0;
      free(own);
      if (same) {
         Tarn_AddRefHandle(lan);
         *lanSegment = lan;
         return TARN_OK;
      }
   }
   return TARN_OK;
}

TarnError TarnTeam_AddNetwork(TarnHandle teamHandle, TarnHandle *lanSegment)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (lanSegment == nullptr || s == nullptr || team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *lanSegment = 0;
   HeldLock l(s);
   TarnError editable = CheckEditable(s);
   if (editable != TARN_OK) {
      return editable;
   }
   CastwellFileGroup group = nullptr;
   TarnError err = CastwellFile_AddValueGroup(s->xmlFile, team->networkList, "Network", -1,
                                              &group);
   TarnHandle lan = 0;
   if (err == TARN_OK) {
      err = CastwellCreateLanSegment(s, group, &lan);
   }
   if (err == TARN_OK) {
      // The new segment has no original, hence the 0; it becomes a working copy like the team it
      // belongs to.
      err = TQXI_MarkHandleAsWorkingCopy(0, lan, s->wcOptions);
   }
   if (err != TARN_OK) {
      Tarn_ReleaseHandle(lan);
      // Undoes the group added above, which is the last one: with two networks before the call
      // there are now three, and index 2 is deleted. Otherwise the file would hold a group with no
      // matching handle in team->networks.
      int32_t n = CastwellFile_GetNumValues(s->xmlFile, team->networkList, "Network");
      if (group != nullptr && n > 0) {
         CastwellFile_DeleteNthValue(s->xmlFile, team->networkList, "Network", n - 1);
      }
      return err;
   }
   team->networks.push_back(lan);
   // The reference from the creation stays with the team's list, and this second one is the
   // caller's.
   Tarn_AddRefHandle(lan);
   *lanSegment = lan;
   return TARN_OK;
}

TarnError TarnTeam_RemoveNetwork(TarnHandle teamHandle, TarnHandle lanSegment)
{
   CastwellTeam *team = nullptr;
   CastwellHandleState *s = CastwellTeamLookUp(teamHandle, &team);
   if (s == nullptr || team == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   TarnError editable = CheckEditable(s);
   if (editable != TARN_OK) {
      return editable;
   }
   char *id = nullptr;
   // The segment is identified by its ID and not by its handle, so another handle for a segment
   // with the same ID works too.
   TarnError err = Tarn_GetProperties(lanSegment, TARN_PROPERTY_NETWORK_ID, &id, 0);
   if (err != TARN_OK) {
      free(id);
      return err;
   }
   std::string wanted = id != nullptr ? id : "";
   free(id);
   for (const CastwellTeamMember &m : team->members) {
      if (m.vm == 0) {
         continue;
      }
      if (!CastwellIsValidHandle(m.vm)) {
         return TARN_E_VM_NOT_FOUND;
      }
      // A VM that uses the segment blocks the removal only while it is powered on, suspending or
      // suspended; a powered-off one does not.
      if (CastwellTeamVMUsesSegment(m.vm, wanted.c_str())) {
         int32_t state = 0;
         Tarn_GetProperties(m.vm, TARN_PROPERTY_VM_POWER_STATE, &state, 0);
         if ((state & (TARN_POWERSTATE_POWERED_ON | TARN_POWERSTATE_SUSPENDING |
                       TARN_POWERSTATE_SUSPENDED)) != 0) {
            return TARN_E_REMOVE_NETWORK_IN_USE;
         }
      }
   }
   int32_t groups = CastwellFile_GetNumValues(s->xmlFile, team->networkList, "Network");
   // The file's Network groups and team->networks run in parallel, so one index serves both, and
   // the loop stops at the shorter of the two.
   for (int32_t i = 0; i < groups && (size_t)i < team->networks.size(); i++) {
      char *own = nullptr;
      bool same = Tarn_GetProperties(team->networks[(size_t)i], TARN_PROPERTY_NETWORK_ID, &own,
                                     0) == TARN_OK &&
                  own != nullptr && wanted == own;
      free(own);
      if (!same) {
         continue;
      }
      TarnHandle lan = team->networks[(size_t)i];
      CastwellMarkHandleDeleted(lan);
      err = CastwellFile_DeleteNthValue(s->xmlFile, team->networkList, "Network", i);
      // Removed from the list even if the deletion in the file failed; that error is still
      // returned. The handle was copied beforehand because this erases its slot.
      team->networks.erase(team->networks.begin() + i);
      Tarn_ReleaseHandle(lan);
      return err;
   }
   return TARN_E_NOT_FOUND;
}

}  // extern "C"

/* ---- Deleting ---- */

namespace {

struct DeleteState {
   uint32_t options;
};

// Final step of a team deletion, run under the team lock by CastwellTeamPendingDone once the last
// member job has ended.
void DeleteFinish(CastwellTeamPendingOps *p)
{
   CastwellHandleState *s = p->teamState;
   CastwellTeam *team = p->team;
   CastwellTeamReleaseNetworks(team, true);
   TarnError err = p->error;
   const char *path = CastwellFile_GetPathName(s->xmlFile);
   // The file is deleted only if it has a path and no member reported an error, so a failed
   // deletion leaves the team file in place.
   if (path != nullptr && err == TARN_OK) {
      // A copy is taken because the path belongs to the file object, which is about to be deleted,
      // and the text is still needed afterwards.
      std::string file(path);
      if (CastwellFile_Delete(s->xmlFile) != TARN_OK) {
         TarnJob_AddStringErrorContext(p->job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME,
                                       file.c_str());
         err = TARN_E_FILE_ACCESS_ERROR;
      } else {
         char *dir = nullptr;
         File_GetPathName(file.c_str(), &dir, nullptr);
         if (dir != nullptr && dir[0] != '\0') {
            // The directory goes only when nothing else is left in it.
            File_DeleteEmptyDirectory(dir);
         }
         free(dir);
      }
   }
   // Happens on failure as well, so the handle is finished either way and the job alone tells the
   // outcome.
   CastwellMarkHandleDeleted(p->teamHandle);
   TarnJob_ReportResultFromOneVM(p->job, 0, err);
}

}  // namespace

extern "C" {

TarnHandle TarnTeam_Delete(TarnHandle teamHandle, uint32_t deleteOptions,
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
   HeldLock l(s);
   CastwellTeamPendingOps *p = CastwellTeamNewPendingOps(team, job);
   // Set before any job is started, so the batch cannot end in FinishOpen.
   p->finish = DeleteFinish;
   if (!s->isWorkingCopy && team->powerOp == nullptr) {
      // Always works on the front member. Every pass either erases it, directly or through
      // CastwellTeamRemoveVMImpl, or breaks out, so the loop ends.
      while (!team->members.empty()) {
         CastwellTeamMember &m = team->members.front();
         TarnHandle vm = m.vm;
         if (vm == 0) {
            team->members.erase(team->members.begin());
            continue;
         }
         if ((deleteOptions & TARN_VMTEAM_REMOVE_DELETE_VM) != 0) {
            CastwellTeamDropMemberVM(team, &m);
            Tarn_AddRefHandle(vm);
            team->members.erase(team->members.begin());
            p->pending++;
            if (TarnVM_Delete(vm, deleteOptions, CastwellTeamOnMemberJobDone, p) == 0) {
               p->pending--;
            }
            Tarn_ReleaseHandle(vm);
            continue;
         }
         TarnHandle copy = 0;
         // A VM that is kept must lose its link to the team in its own configuration, and that is
         // done by editing and saving a working copy of it. If no copy can be made, the VM is just
         // dropped from the list.
         if (TQXI_CreateLocalWorkingCopyOfHandle(vm, 2, nullptr, nullptr, &copy) != TARN_OK) {
            CastwellTeamDropMemberVM(team, &m);
            team->members.erase(team->members.begin());
            continue;
         }
         /* The copy stands in the member's place while it is removed. */
         CastwellTeamUnwatchMember(team, vm);
         Tarn_ReleaseHandle(m.vm);
         // The member takes over the new copy's reference. This has to precede
         // CastwellTeamRemoveVMImpl, which finds the member by the handle it holds; m is no longer
         // valid after that call.
         m.vm = copy;
         CastwellTeamWatchMember(team, copy);
         TarnError err = CastwellTeamRemoveVMImpl(s, team, copy, 0);
         if (err != TARN_OK) {
            // Ends the loop with the remaining members untouched; the recorded error then keeps
            // DeleteFinish from deleting the file.
            p->error = err;
            break;
         }
         // The entry just added is the last one. Dropping it does not release the copy, whose
         // reference is given back below, after the save has been started.
         if (!team->removed.empty()) {
            team->removed.pop_back();
         }
         p->pending++;
         if (Tarn_SaveWorkingCopy(copy, CastwellTeamOnMemberJobDone, p) == 0) {
            p->pending--;
         }
         Tarn_ReleaseHandle(copy);
      }
   }
   // If no member job is outstanding, DeleteFinish runs here and the job already has its result
   // when it is returned.
   CastwellTeamPendingStarted(p);
   return job;
}

}  // extern "C"

/* ---- The type's slots ---- */

namespace {

TarnError GetStringSlot(CastwellHandleState *s, int32_t id, char **value)
{
   if (id != TARN_PROPERTY_TEAM_URL) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   // A working copy answers with its original's path, since the URL is that of the team being
   // edited.
   CastwellHandleState *from = s->isWorkingCopy && s->original != nullptr ? s->original : s;
   const char *path = CastwellFile_GetPathName(from->xmlFile);
   *value = strdup(path != nullptr ? path : "");
   // The caller owns the string and frees it. A team without a file path gives an empty string,
   // not an error.
   return *value != nullptr ? (TarnError)TARN_OK : (TarnError)TARN_E_OUT_OF_MEMORY;
}

TarnError GetIntegerSlot(CastwellHandleState *s, int32_t id, int32_t *value)
{
   CastwellTeam *team = CastwellTeamOfState(s);
   if (id != TARN_PROPERTY_TEAM_POWER_STATE || team == nullptr) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   // CastwellTeamPowerState walks the member list, so the team lock has to be held around it.
   HeldLock l(s);
   *value = CastwellTeamPowerState(team);
   return TARN_OK;
}

// The team type's FreeObject slot; it gives back everything the team still owns. The handle state
// must still be attached at this point, because unsubscribing the members reads the team's id from
// it.
void FreeTeam(void *object)
{
   CastwellTeam *team = static_cast<CastwellTeam *>(object);
   CastwellTeamReleaseNetworks(team, true);
   for (CastwellTeamMember &m : team->members) {
      CastwellTeamDropMemberVM(team, &m);
   }
   team->members.clear();
   // Entries in the removed list own the reference they took over from their member, so they are
   // released separately.
   for (CastwellTeamRemoved &r : team->removed) {
      Tarn_ReleaseHandle(r.vm);
   }
   team->removed.clear();
   for (CastwellAsyncOp *op : team->delayedOps) {
      // Opens still waiting are started and not thrown away, so that each of their jobs gets a
      // result.
      CastwellAsyncOp_StartAsyncOp(op);
   }
   team->delayedOps.clear();
   CastwellTeamFreePowerOp(team->powerOp);
   team->powerOp = nullptr;
   // This is the team object's own reference to the host; the one in the handle state is separate.
   Tarn_ReleaseHandle(team->hostHandle);
   delete team;
}

}  // namespace

namespace {

/* The team floor's handle types, as the handle table fills them. */
void FillTeamTypeOps(CastwellHandleOps *teamOps, CastwellHandleOps *lanOps)
{
   CastwellTeamFillTypeOps(teamOps);
   // The only slot set here for LAN segments; the other fields of lanOps are left as they were
   // passed in.
   lanOps->FinishSave = CastwellVNet_UpdateTQX;
}

/* Installed when libtarn loads: every connect initializes the types later. */
[[maybe_unused]] const bool teamTypeOpsInstalled =
   (CastwellSetTeamTypeOpsHook(FillTeamTypeOps), true);

}  // namespace

// Connects the generic handle code to the team functions. The slots not named here keep the values
// they came with.
void CastwellTeamFillTypeOps(CastwellHandleOps *ops)
{
   ops->GetStringProperty = GetStringSlot;
   ops->GetIntegerProperty = GetIntegerSlot;
   ops->ReloadAfterSave = TarnTeam_ReloadState;
   ops->InitWorkingCopy = TarnTeam_InitWorkingCopy;
   ops->DiscardWorkingCopy = TarnTeam_DiscardWorkingCopy;
   ops->PrepareToPersist = TarnTeam_MakeHandlePersistent;
   ops->CommitWorkingCopy = TarnTeam_Save;
   ops->FinishSave = TarnTeam_FinishSave;
   ops->FreeObject = FreeTeam;
}
