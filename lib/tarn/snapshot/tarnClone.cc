/*
 * Clones through the automation API (tarnClone.h).
 *
 * Who owns what: the clone operation (a CastwellAsyncOp with a ClonePayload)
 * stays on the engine's list from its start to its finish and is found
 * again by cookie at every step; a step that no longer finds it stops
 * quietly.  The clone thread touches nothing but the looked-up operation
 * and hands its result back only through its record on the finished list;
 * everything that follows (the open of the clone, the finish) runs on a
 * poll thread.
 *
 * A linked clone of the current state needs a snapshot to hang from: one
 * ("Clone") is taken through the VM's own snapshot operation before the
 * thread starts, and removed again when the clone fails.
 */
#include "tarn/snapshot/tarnClone.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnFile.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnShared.h"
#include "tarnMsg/tarnTables.h"
#include "crypto/crypto.h"
#include "disklib/diskLib.h"
#include "encFile/encFile.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "thread/syncEvent.h"
#include "pollDefault/poll.h"
#include "snapshot/snapshot.h"
#include "snapshot/ops/snapshotDeleteVM.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "msg/msg.h"
#include "uuid/uuid.h"

namespace {

// The flags and classes are named constants because the removal in TarnVMExitGlobalCloneState has
// to repeat what TarnVMInitGlobalCloneState registered.
constexpr uint32_t kFinishedFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;
constexpr PollClassSet kFinishedClasses = 0x3;
// The type CastwellFile_OpenEx must report for the copied back-link file; any other type fails the
// clone with TARN_E_INCORRECT_FILE_TYPE.
constexpr int32_t kBackLinkDocumentType = 3;

// What a clone operation carries from step to step, for both public entry points. The entry point
// fills in the request, and the later steps add what they made, so that FinishCloneOp can tell
// what has to be undone.
struct ClonePayload {
   int32_t cloneType = 0;
   std::string destination;
   uint32_t options = 0;
   TarnHandle snapshot = 0;
   TarnHandle propertyList = 0;
   // True only for a snapshot taken by ExecuteCloneVM's own request. It keeps FinishCloneOp from
   // removing a snapshot that the caller named.
   bool interimSnapshot = false;
   // Set as the last act of a successful copy. FinishCloneOp deletes or settles the clone only
   // when this is true, so it does not touch files at the destination that this operation did not
   // complete.
   bool cloneMade = false;
   TarnHandle newVM = 0;
   TarnHandle secondaryJob = 0;
   /* The interim snapshot's job; kept apart from secondaryJob, which the
    * poll thread replaces once the copy is done. */
   TarnHandle snapshotJob = 0;
   /* TarnVM_CreateLinkedClone's. */
   int32_t snapshotUID = 0;
   std::string displayName;
   // Keeps a null name apart from an empty one: without a name the library is given null, not "".
   bool hasDisplayName = false;
   /* The outermost folder the clone created for its target, "" when the
    * target's folder was there already. */
   std::string madeFolder;
};

// Drops one reference for each handle that is not 0. Whoever stores a handle in one of these four
// fields must therefore give the payload a reference of its own, as TarnVM_Clone does with
// Tarn_AddRefHandle.
void FreeClonePayload(void *p)
{
   ClonePayload *payload = static_cast<ClonePayload *>(p);
   for (TarnHandle h : {payload->snapshot, payload->propertyList, payload->secondaryJob,
                         payload->snapshotJob}) {
      if (h != 0) {
         Tarn_ReleaseHandle(h);
      }
   }
   delete payload;
}

// Carries one clone from its thread back to the poll thread. StartCloneThread allocates it and
// deletes it if no thread starts; otherwise it passes through the finished list and
// OnCloneFinished deletes it. The operation is named by cookie, since it may be gone by the time
// the record is read.
struct CloneThreadRecord {
   uint64_t cookie = 0;
   TarnError result = TARN_OK;
   CastwellThread *thread = nullptr;
   CloneThreadRecord *next = nullptr;
};

struct CloneState {
   bool initialized = false;
   MXUserRecLock *lock = nullptr;
   SyncEvent event;
   CloneThreadRecord *finished = nullptr;   /* last in, first out */
};

CloneState &Global()
{
   static CloneState state;
   return state;
}

// The last thing a clone thread does with its record, which belongs to the poll thread from here
// on. The event is signalled after the record is linked, so that the callback it wakes finds the
// record on the list.
void PushFinished(CloneThreadRecord *record)
{
   CloneState &g = Global();
   MXUser_AcquireRecLock(g.lock);
   record->next = g.finished;
   g.finished = record;
   MXUser_ReleaseRecLock(g.lock);
   SyncEvent_Signal(&g.event);
}

// Unlinks the newest record, or returns null when the list is empty. With A pushed before B, the
// first call gives B and the second A, so clones may be completed in another order than they
// ended.
CloneThreadRecord *TakeFinished()
{
   CloneState &g = Global();
   MXUser_AcquireRecLock(g.lock);
   CloneThreadRecord *record = g.finished;
   if (record != nullptr) {
      g.finished = record->next;
      record->next = nullptr;
   }
   MXUser_ReleaseRecLock(g.lock);
   return record;
}

// Gives null when the handle does not yield a VM state. The state is stored through the second
// argument in either case, so callers test the returned VM before they use the state, for instance
// to lock it.
CastwellVM *VmOfHandle(TarnHandle handle, CastwellHandleState **state)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_VM, &object);
   if (state != nullptr) {
      *state = s;
   }
   return s != nullptr ? static_cast<CastwellVM *>(object) : nullptr;
}

/* Snapshot library flags from TarnVM_Clone's options. */
uint32_t CloneFlags(uint32_t options, bool recordWhenSet)
{
   uint32_t flags = (options & TARN_CLONE_OPTION_REPLACE) ? SNAPSHOT_CLONE_REPLACE : 0u;
   bool noRecord = (options & TARN_CLONE_OPTION_NO_RECORD) != 0;
   // The two entry points read the same option bit in opposite ways. With false, as for
   // TarnVM_Clone, a clear bit records the clone and a set bit does not; with true, as for
   // TarnVM_CreateLinkedClone, only a set bit records it.
   if (noRecord == recordWhenSet) {
      flags |= SNAPSHOT_CLONE_RECORD;
   }
   return flags;
}

// The job handle travels in the data pointer itself, so nothing has to be allocated or freed.
// Progress is a whole percentage, matching the total of 100 that SynchronousLocalClone sets: 50 of
// 200 gives 25, and an unknown total of 0 gives 0.
bool ReportProgress(void *data, uint64_t done, uint64_t total)
{
   TarnHandle job = (TarnHandle)(uintptr_t)data;
   TarnJob_SetProgressDone(job, total != 0 ? (int64_t)(done * 100u / total) : 0);
   return true;
}

bool NoProgress(void *, uint64_t, uint64_t)
{
   return true;
}

// Besides translating the error, this attaches the source file's name and, where there is one, the
// cause line to the job. Both callers use it before the operation is finished, while the job has
// yet to be reported.
TarnError FromSnapshotError(SnapshotError err, TarnHandle job, const char *sourcePath)
{
   /* A clone takes no snapshot: the library's "exists" is one of the
    * clone's own files already standing at the destination, and saying
    * that a snapshot exists would send the user looking in the wrong
    * place. */
   TarnError terr = err.code == SNAPSHOT_EXISTS
                       ? (TarnError)TARN_E_FILE_ALREADY_EXISTS
                       : Tarn_TranslateSnapshotError((int)err.code, (int)err.subError);
   TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, sourcePath);
   char *cause = Tarn_SnapshotErrorCauseLine((int)err.code, (int)err.subError);
   if (cause != nullptr) {
      /* Which disk file the clone could not read, and why. */
      TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_EXTRA_ERROR_INFO, cause);
      free(cause);
   }
   return terr;
}

// Everything after the last slash: "/vms/web.tqx" gives "web.tqx", a name without a slash comes
// back whole, and a path ending in a slash gives "".
std::string BaseName(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The back-link file and the configuration's keys of it, written in the
 * clone's staging folder: a clone shows in its place only whole. */
struct StagedBackLink {
   const char *source;
   KeySafeUserRing *ring;
   // Stays TARN_OK if the library fails before it gets to the back-link step, and then
   // SynchronousLocalClone reports the library's own error instead.
   TarnError result = TARN_OK;
};

// A snapshot error cannot carry the Tarn error, so that one is kept in the StagedBackLink, and the
// library is only told that the clone was cancelled. SynchronousLocalClone looks there first.
SnapshotError WriteStagedBackLink(void *data, const char *stagedConfigPath)
{
   StagedBackLink *b = static_cast<StagedBackLink *>(data);
   b->result = CastwellCloneCastwellVMFiles(b->source, stagedConfigPath, b->ring);
   SnapshotError err = {b->result == TARN_OK ? (uint32_t)SNAPSHOT_SUCCESS
                                             : (uint32_t)SNAPSHOT_CANCELLED,
                        0};
   return err;
}

/* The clone on its thread: the library's copy under the VM's lock, with
 * the back-link file. */
TarnError SynchronousLocalClone(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = vm != nullptr ? CastwellVMHandleState(vm) : nullptr;
   ClonePayload *p = static_cast<ClonePayload *>(op->payload);
   if (s == nullptr || p == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   char *sourceName = nullptr;
   (void)Tarn_GetProperties(op->vmHandle, TARN_PROPERTY_VM_NAME, &sourceName, 0);
   std::string name;
   char *given = nullptr;
   // A name in the property list wins. Otherwise the clone of a VM named "Web" is called "Clone of
   // Web"; a source name that cannot be read counts as empty, and if even the formatting fails the
   // name stays "".
   if (p->propertyList != 0 &&
       TarnPropertyList_GetProperties(p->propertyList, TARN_PROPERTY_VM_NAME, &given, 0) ==
          TARN_OK &&
       given != nullptr) {
      name = given;
   } else {
      char *text = nullptr;
      if (asprintf(&text, "Clone of %s", sourceName != nullptr ? sourceName : "") >= 0) {
         name = text;
         free(text);
      }
   }
   free(given);
   free(sourceName);

   // Stays 0 when the clone is made from the current state, and is passed to the library like
   // that.
   int32_t uid = 0;
   int32_t snapshotPowerState = 0;
   if (p->snapshot != 0 &&
       Tarn_GetProperties(p->snapshot, TARN_PROPERTY_SNAPSHOT_UID, &uid,
                          TARN_PROPERTY_SNAPSHOT_POWERSTATE, &snapshotPowerState, 0) != TARN_OK) {
      return TARN_E_SNAPSHOT_NOTFOUND;
   }

   // Held until the function returns, so the power state tested below and the copy that relies on
   // it fall under the same lock. TarnVM_Clone made a similar test, but it let go of the lock
   // before this thread began.
   CastwellHeldLock lock(s);
   if (p->snapshot != 0) {
      /* The copy starts from the snapshot's files: a running VM may be
       * cloned from a powered-off snapshot, but a snapshot's memory state
       * is not carried over. */
      if ((snapshotPowerState & (TARN_POWERSTATE_POWERED_ON | TARN_POWERSTATE_SUSPENDED)) != 0) {
         return TARN_E_VM_IS_RUNNING;
      }
   } else if ((CastwellVMGetPowerState(vm) &
               (TARN_POWERSTATE_POWERING_ON | TARN_POWERSTATE_POWERED_ON)) != 0) {
      return TARN_E_VM_IS_RUNNING;
   }
   if (p->cloneType != TARN_CLONETYPE_FULL && p->cloneType != TARN_CLONETYPE_LINKED) {
      return TARN_E_NOT_SUPPORTED;
   }
   uint32_t flags = CloneFlags(p->options, false);
   char *dir = nullptr;
   char *base = nullptr;
   File_GetPathName(p->destination.c_str(), &dir, &base);
   /* The outermost folder of the target that is not there yet. */
   std::string missing;
   // Climbs from the target's folder until it meets one that exists, remembering the last one that
   // did not. For a target in "/vms/new/web" with only "/vms" there, it ends with "/vms/new". This
   // has to come before the folders are created, as afterwards none would be missing.
   std::string at = dir != nullptr ? dir : "";
   while (!at.empty() && at != "/" && !File_Exists(at.c_str())) {
      missing = at;
      size_t slash = at.find_last_of('/');
      at = slash == std::string::npos ? std::string() : at.substr(0, slash);
   }
   bool made = dir == nullptr || dir[0] == '\0' || File_CreateDirectoryHierarchy(dir, nullptr);
   // Recorded before the copy starts, so that a copy failing at any later point still has its new
   // folders removed by FinishCloneOp. It stays empty when the folder was there already, and then
   // no folder is removed.
   if (made) {
      p->madeFolder = missing;
   }
   free(dir);
   free(base);
   if (!made) {
      return TARN_E_FILE_NAME_INVALID;
   }
   TarnJob_SetProgressTotal(op->jobHandle, 100);
   /* Causes left by earlier calls are not this one's. */
   DiskLibSetLastFailedCause(nullptr);
   DiskLibSetLastFailedPath(nullptr);
   /* The clone is sealed for the same password: the ring that opened the
    * source opens it.  It stays unsettled until the job's end, so that a
    * command killed before it reports leaves nothing its retry refuses. */
   StagedBackLink backLink = {vm->path, vm->keyRing};
   // SNAPSHOT_CLONE_HOLD is what leaves the clone unsettled; Snapshot_CloneSettle in FinishCloneOp
   // is its counterpart. The callback writes the back-link file into the staged clone, and its
   // outcome comes back through backLink.
   SnapshotError err = Snapshot_CloneWithFlagsEx(
      vm->path, nullptr, vm->keyRing, uid, (uint32_t)p->cloneType, flags | SNAPSHOT_CLONE_HOLD,
      p->destination.c_str(), name.c_str(), ReportProgress, (void *)(uintptr_t)op->jobHandle,
      WriteStagedBackLink, &backLink);
   // Looked at before err, because a failed back-link step shows there only as a cancelled clone,
   // which would hide the real reason from the job.
   if (backLink.result != TARN_OK) {
      char *cause = DiskLib_GetLastFailedCauseLine();
      if (cause != nullptr) {
         /* A link or FIFO refused where a file of the clone belongs. */
         TarnJob_AddStringErrorContext(op->jobHandle, TARN_PROPERTY_JOB_RESULT_EXTRA_ERROR_INFO,
                                       cause);
         free(cause);
      }
      return backLink.result;
   }
   if (err.code != SNAPSHOT_SUCCESS) {
      return FromSnapshotError(err, op->jobHandle, vm->path);
   }
   p->cloneMade = true;
   return TARN_OK;
}

// Takes a counted reference to the operation, so that it outlives the copy even if it is finished
// elsewhere meanwhile. The record is pushed even when the operation is gone, since the poll thread
// still has to stop this thread and free the record.
void CloneThreadProc(CastwellThread *thread)
{
   CloneThreadRecord *record = static_cast<CloneThreadRecord *>(thread->data);
   CastwellAsyncOp *op = CastwellAsyncOpFindByCookieRef(record->cookie);
   if (op == nullptr) {
      record->result = TARN_E_CANCELLED;
   } else {
      record->result = SynchronousLocalClone(op);
      CastwellAsyncOpRelease(op);
   }
   PushFinished(record);
}

// TARN_OK means only that the thread is running; its result arrives through ClonePollCallback. On
// an error nothing has been started, and the caller has to finish the operation itself.
TarnError StartCloneThread(CastwellAsyncOp *op)
{
   CloneState &g = Global();
   // Without the poll callback set up by TarnVMInitGlobalCloneState nobody would collect the
   // thread's record, and the job would never end.
   if (!g.initialized) {
      return TARN_E_NOT_SUPPORTED;
   }
   CloneThreadRecord *record = new CloneThreadRecord;
   record->cookie = op->cookie;
   /* The record is published by the thread only after it ran: the thread
    * pointer is stored under the list lock, which the taker holds too. */
   MXUser_AcquireRecLock(g.lock);
   record->thread = CastwellThreadsStartThreadInternal(CloneThreadProc, record, "clone");
   bool started = record->thread != nullptr;
   MXUser_ReleaseRecLock(g.lock);
   if (!started) {
      delete record;
      return TARN_E_OUT_OF_MEMORY;
   }
   return TARN_OK;
}

// Continues a linked clone once its interim snapshot is done. The client data is the operation's
// cookie, not a pointer, so a completion that comes after the operation has gone is simply
// dropped.
void OnSnapshotForCloneFinish(TarnHandle job, int eventType, TarnHandle, void *clientData)
{
   if (eventType != TARN_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   CastwellAsyncOp *op = CastwellAsyncOp_FindAsyncOpByCookie((uint64_t)(uintptr_t)clientData);
   if (op == nullptr) {
      return;
   }
   ClonePayload *p = static_cast<ClonePayload *>(op->payload);
   TarnError err = TarnJob_GetError(job);
   char *cause = nullptr;
   if (err != TARN_OK &&
       TarnJob_GetNumProperties(job, TARN_PROPERTY_JOB_RESULT_EXTRA_ERROR_INFO) > 0 &&
       TarnJob_GetNthProperties(job, 0, TARN_PROPERTY_JOB_RESULT_EXTRA_ERROR_INFO, &cause, 0) ==
          TARN_OK &&
       cause != nullptr) {
      /* The snapshot's cause is the clone's. */
      TarnJob_AddStringErrorContext(op->jobHandle, TARN_PROPERTY_JOB_RESULT_EXTRA_ERROR_INFO,
                                    cause);
   }
   free(cause);
   if (err == TARN_OK) {
      // Set before the handle is fetched: the snapshot exists from here on. The handle then
      // becomes the payload's, which makes SynchronousLocalClone copy from this snapshot just as
      // from one named by the caller.
      p->interimSnapshot = true;
      err = TarnJob_GetNthProperties(job, 0, TARN_PROPERTY_JOB_RESULT_HANDLE, &p->snapshot, 0);
   }
   if (err == TARN_OK) {
      err = StartCloneThread(op);
   }
   if (err != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
   }
}

// Either starts the copy at once or first asks for the interim snapshot, whose completion starts
// it. A linked clone without a snapshot takes the second way; a full clone of the current state
// needs none.
void ExecuteCloneVM(CastwellAsyncOp *op)
{
   ClonePayload *p = static_cast<ClonePayload *>(op->payload);
   TarnError err = TARN_OK;
   if (p != nullptr && p->cloneType == TARN_CLONETYPE_LINKED && p->snapshot == 0) {
      /* A snapshot refused at once finishes the clone inside this call:
       * the reference keeps the payload for the job handle. */
      CastwellAsyncOp *held = CastwellAsyncOpFindByCookieRef(op->cookie);
      TarnHandle job = TarnVM_CreateSnapshot(op->vmHandle, "Clone", "Created by clone operation.",
                                             TARN_SNAPSHOT_INCLUDE_MEMORY, 0,
                                             OnSnapshotForCloneFinish,
                                             (void *)(uintptr_t)op->cookie);
      if (job != 0) {
         p->snapshotJob = job;
      }
      // After the call op may no longer be on the list, so the question is put by cookie. An
      // operation that has already finished must not be finished again below.
      bool finished = held == nullptr || CastwellAsyncOp_FindAsyncOpByCookie(op->cookie) == nullptr;
      CastwellAsyncOpRelease(held);
      // No job and a live operation mean that no completion will come, so the operation has to be
      // finished here.
      if (job == 0 && !finished) {
         err = TARN_E_OUT_OF_MEMORY;
      }
   } else {
      err = StartCloneThread(op);
   }
   if (err != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
   }
}

// The last step of a successful clone. If the open fails, the copy is already complete and
// cloneMade is set, so finishing with the error makes FinishCloneOp delete the new files again.
void OnOpenForCloneFinish(TarnHandle job, int eventType, TarnHandle, void *clientData)
{
   if (eventType != TARN_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   CastwellAsyncOp *op = CastwellAsyncOp_FindAsyncOpByCookie((uint64_t)(uintptr_t)clientData);
   if (op == nullptr) {
      return;
   }
   ClonePayload *p = static_cast<ClonePayload *>(op->payload);
   TarnError err = TarnJob_GetError(job);
   if (err == TARN_OK) {
      err = TarnJob_GetNthProperties(job, 0, TARN_PROPERTY_JOB_RESULT_HANDLE, &p->newVM, 0);
   }
   CastwellAsyncOp_FinishAsyncOp(err, op);
}

// Goes on from the copy to opening the new VM, whose completion finishes the operation. What is
// needed from the record is read first, as the record is freed here whether or not the operation
// still exists.
void OnCloneFinished(CloneThreadRecord *record)
{
   CastwellAsyncOp *op = CastwellAsyncOp_FindAsyncOpByCookie(record->cookie);
   TarnError result = record->result;
   uint64_t cookie = record->cookie;
   delete record;
   if (op == nullptr) {
      return;
   }
   if (result != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(result, op);
      return;
   }
   ClonePayload *p = static_cast<ClonePayload *>(op->payload);
   CastwellHandleState *s = CastwellVMHandleState(static_cast<CastwellVM *>(op->vm));
   TarnHandle host = s != nullptr ? s->hostHandle : 0;
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   TarnHandle list = 0;
   // The clone is encrypted like its source, so the source's key ring goes along for the open. A
   // VM without a ring is opened with no list at all.
   if (vm != nullptr && vm->keyRing != nullptr &&
       (Tarn_CreateTemporaryObject(TARN_HANDLETYPE_PROPERTY_LIST, &list) != TARN_OK ||
        TarnPropertyList_AppendProperties(list, TARN_PROPERTY_VM_ENCRYPTION_KEY, vm->keyRing,
                                          0) != TARN_OK)) {
      Tarn_ReleaseHandle(list);
      CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
      return;
   }
   /* The open clones what it takes from the list. */
   TarnHandle job = TarnVM_OpenEx(host, p->destination.c_str(), 0, nullptr, 0, nullptr, list,
                                  OnOpenForCloneFinish, (void *)(uintptr_t)cookie);
   if (list != 0) {
      Tarn_ReleaseHandle(list);
   }
   if (job == 0) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
      return;
   }
   // The payload holds one job here, so the reference to an earlier one is dropped before the new
   // job takes its place.
   if (p->secondaryJob != 0) {
      Tarn_ReleaseHandle(p->secondaryJob);
   }
   p->secondaryJob = job;
}

// The event is taken before the list is emptied, so a record pushed during or after the loop
// signals it afresh. The other way round, the signal of a record pushed just after the last
// TakeFinished could be lost. One wake-up may handle several records.
void ClonePollCallback(void *)
{
   SyncEvent_TryWait(&Global().event);
   for (CloneThreadRecord *record = TakeFinished(); record != nullptr; record = TakeFinished()) {
      CastwellThread *thread;
      MXUser_AcquireRecLock(Global().lock);
      thread = record->thread;
      record->thread = nullptr;
      MXUser_ReleaseRecLock(Global().lock);
      // Stopped before OnCloneFinished deletes the record, because the thread's data points at it.
      CastwellThreadsStopThread(thread);
      OnCloneFinished(record);
   }
}

// Runs for success and failure alike. After a failure the order matters: the clone is deleted
// through the snapshot library while its folder still stands, then the new folders go, and last
// the interim snapshot the clone hung from. Trouble in this cleanup is only logged; the job
// reports the clone's own error.
void FinishCloneOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   ClonePayload *p = static_cast<ClonePayload *>(op->payload);
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   if (err != TARN_OK && p != nullptr && p->cloneMade) {
      SnapshotError serr = Snapshot_DeleteVMEx(p->destination.c_str(), false, nullptr,
                                               vm != nullptr ? vm->keyRing : nullptr, nullptr);
      if (serr.code != SNAPSHOT_SUCCESS) {
         Warning("Unable to delete the virtual machine created by the TarnVM_Clone() "
                 "operation. Reason: %s.\n",
                 Tarn_GetErrorText(Tarn_TranslateSnapshotError((int)serr.code,
                                                               (int)serr.subError)));
      }
   }
   // Ends the hold that SynchronousLocalClone asked for, and tells the library whether the clone
   // is to stay.
   if (p != nullptr && p->cloneMade) {
      Snapshot_CloneSettle(p->destination.c_str(), err == TARN_OK);
   }
   if (err != TARN_OK && p != nullptr && !p->madeFolder.empty()) {
      /* Whatever the failed clone left lies in a folder nobody else knew. */
      if (FileDir_RemoveTreePath(p->madeFolder.c_str()) != FILEIO_SUCCESS) {
         Log("%s: could not remove the folder %s made for the failed clone.\n", "TarnVM_Clone",
             p->madeFolder.c_str());
      }
   }
   // After a success the interim snapshot has to stay, since the linked clone reads its disks
   // through it.
   if (err != TARN_OK && p != nullptr && p->interimSnapshot && p->snapshot != 0) {
      TarnError rerr = TarnSnapshot_Remove(p->snapshot, 0);
      if (rerr != TARN_OK) {
         Log("Unable to removed snapshot created for TarnVM_Clone() operation. Reason: %s.\n",
             Tarn_GetErrorText(rerr));
      }
   }
   if (vm != nullptr) {
      TarnVMSendSimpleCmdToGUI(vm, TARN_GUI_COMMAND_RELOAD);
   }
   TarnJob_ReportHandleResultFromOneVM(job, op->vmHandle, err, TARN_PROPERTY_JOB_RESULT_HANDLE,
                                       p != nullptr ? p->newVM : 0);
}

// The plain form of a linked clone: the library call is made right here, without the clone thread,
// and the new VM is neither given a back-link file nor opened. The job therefore ends with a
// result code and no handle.
void ExecuteCreateLinkedClone(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   ClonePayload *p = static_cast<ClonePayload *>(op->payload);
   if (vm == nullptr || p == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   /* Causes left by earlier calls are not this one's. */
   DiskLibSetLastFailedCause(nullptr);
   DiskLibSetLastFailedPath(nullptr);
   SnapshotError err = Snapshot_CloneWithFlags(
      vm->path, nullptr, vm->keyRing, p->snapshotUID, SNAPSHOT_CLONE_LINKED,
      CloneFlags(p->options, true), p->destination.c_str(),
      p->hasDisplayName ? p->displayName.c_str() : nullptr, NoProgress, nullptr);
   TarnError result = TARN_OK;
   if (err.code != SNAPSHOT_SUCCESS) {
      result = FromSnapshotError(err, op->jobHandle, vm->path);
   }
   CastwellAsyncOp_FinishAsyncOp(result, op);
}

/* Loads path into a new dictionary (unlocked with ring). */
Dictionary *LoadDict(const char *path, KeySafeUserRing *ring)
{
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      return nullptr;
   }
   // A dictionary that is not encrypted skips the unlock, so ring matters for encrypted ones only.
   // Messages left by a failure are dropped, as the callers see nothing but null. On success the
   // caller has to free the dictionary.
   if (!Dictionary_LoadNoMsgs(dict, path) ||
       (Dictionary_IsEncrypted(dict) && !Dictionary_Unlock(dict, nullptr, ring, nullptr))) {
      Msg_Reset(false);
      Dictionary_Free(dict);
      return nullptr;
   }
   return dict;
}

}  // namespace

extern "C" {

// Has to succeed before TarnVM_Clone can start a clone thread. Calling it again changes nothing. A
// step that fails undoes those before it, and initialized is set last, so a failed call can be
// repeated.
TarnError TarnVMInitGlobalCloneState(void)
{
   CloneState &g = Global();
   if (g.initialized) {
      return TARN_OK;
   }
   g.lock = MXUser_CreateRecLock("globalCloneVMListLock", 0xff000000);
   if (g.lock == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   if (!SyncEvent_Init(&g.event)) {
      MXUser_DestroyRecLock(g.lock);
      g.lock = nullptr;
      return TARN_E_FAIL;
   }
   if (Poll_Callback(kFinishedClasses, kFinishedFlags, ClonePollCallback, nullptr, POLL_DEVICE,
                     SyncEvent_GetHandle(&g.event), nullptr) != POLL_SUCCESS) {
      SyncEvent_Destroy(&g.event);
      MXUser_DestroyRecLock(g.lock);
      g.lock = nullptr;
      return TARN_E_OUT_OF_MEMORY;
   }
   g.initialized = true;
   return TARN_OK;
}

void TarnVMExitGlobalCloneState(void)
{
   CloneState &g = Global();
   if (!g.initialized) {
      return;
   }
   // The callback goes first because it waits on the event and its handler takes the lock; both
   // are destroyed only after that.
   Poll_CallbackRemove(kFinishedClasses, kFinishedFlags, ClonePollCallback, nullptr,
                       POLL_DEVICE);
   SyncEvent_Destroy(&g.event);
   MXUser_DestroyRecLock(g.lock);
   g.lock = nullptr;
   g.initialized = false;
}

// Returns 0 only if no job could be made. Any other failure, even a null path, is reported through
// the job, so the caller looks for errors in one place. The work itself starts after all checks
// have passed and the payload is complete.
TarnHandle TarnVM_Clone(TarnHandle vmHandle, TarnHandle snapshot, int32_t cloneType,
                        const char *destConfigPath, uint32_t options, TarnHandle propertyList,
                        TarnEventProc callback, void *clientData)
{
   static const char *fn = "TarnVM_Clone";
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   auto fail = [job](TarnError err) {
      TarnJob_ReportHandleResultFromOneVM(job, 0, err, TARN_PROPERTY_JOB_RESULT_HANDLE, 0);
      return job;
   };
   if (destConfigPath == nullptr) {
      return fail(TARN_E_INVALID_ARG);
   }
   if (!TarnMsg_IsValidString(destConfigPath)) {
      return fail(TARN_E_INVALID_UTF8_STRING);
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   if (vm == nullptr) {
      return fail(TARN_E_INVALID_ARG);
   }
   /* The snapshot library replaces existing targets for linked clones only
    * and refuses the request on a full clone with a bare snapshot error;
    * refused here, before anything is copied, it says what is not
    * supported. */
   if (cloneType == TARN_CLONETYPE_FULL && (options & TARN_CLONE_OPTION_REPLACE) != 0) {
      Log("%s: a full clone cannot overwrite its target %s\n", fn, destConfigPath);
      return fail(TARN_E_NOT_SUPPORTED);
   }
   int32_t hostType = 0;
   CastwellAsyncOp *op = nullptr;
   {
      // The lock covers the checks and the building of the operation and is released before the
      // operation is started.
      CastwellHeldLock lock(s);
      if (CastwellVMGetHostTypeOfVm(vm, &hostType) == TARN_OK && hostType == 4) {
         return fail(TARN_E_NOT_SUPPORTED);
      }
      // Without a snapshot the copy reads the VM's live files, so the VM has to be powered off.
      // SynchronousLocalClone looks at the power state again, because it can change before the
      // thread gets there.
      if (snapshot == 0 && (CastwellVMGetPowerState(vm) & TARN_POWERSTATE_POWERED_OFF) == 0) {
         return fail(TARN_E_VM_IS_RUNNING);
      }
      if (snapshot != 0 && CastwellSnapshotBelongsToVM(vmHandle, snapshot) != TARN_OK) {
         return fail(TARN_E_SNAPSHOT_NOTFOUND);
      }
      op = CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_VM_CLONE, ExecuteCloneVM, FinishCloneOp,
                                        nullptr, vm, job);
      if (op == nullptr) {
         return fail(TARN_E_OUT_OF_MEMORY);
      }
      // From here on nothing can fail in this function, so the job is left for the operation to
      // report and does not get a second result from fail.
      ClonePayload *p = new ClonePayload;
      p->cloneType = cloneType;
      /* The copy, the back-link file and the open all name the same
       * file, wherever the caller's directory is. */
      char *full = File_FullPath(destConfigPath);
      p->destination = full != nullptr ? full : destConfigPath;
      free(full);
      p->options = options;
      if (snapshot != 0) {
         // The payload takes references of its own, as the caller may release its handles as soon
         // as this function returns.
         Tarn_AddRefHandle(snapshot);
         p->snapshot = snapshot;
      }
      if (propertyList != 0) {
         Tarn_AddRefHandle(propertyList);
         p->propertyList = propertyList;
      }
      op->payload = p;
      op->payloadFree = FreeClonePayload;
   }
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

TarnHandle TarnVM_CreateLinkedClone(TarnHandle vmHandle, int32_t snapshotUID, uint32_t options,
                                    void *reserved, const char *destConfigPath,
                                    const char *displayName, TarnEventProc callback,
                                    void *clientData)
{
   static const char *fn = "TarnVM_CreateLinkedClone";
   (void)reserved;
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   // Null strings pass this test: a missing display name is allowed, and a missing destination is
   // reported below as an invalid argument instead.
   if ((destConfigPath != nullptr && !TarnMsg_IsValidString(destConfigPath)) ||
       (displayName != nullptr && !TarnMsg_IsValidString(displayName))) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_UTF8_STRING);
      return job;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   if (vm == nullptr || destConfigPath == nullptr) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_ARG);
      return job;
   }
   CastwellAsyncOp *op =
      CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_CREATE_LINKED_CLONE, ExecuteCreateLinkedClone,
                                   CastwellAsyncOp_GenericCompletion, nullptr, vm, job);
   if (op == nullptr) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_OUT_OF_MEMORY);
      return job;
   }
   ClonePayload *p = new ClonePayload;
   p->destination = destConfigPath;
   p->snapshotUID = snapshotUID;
   p->options = options;
   p->hasDisplayName = displayName != nullptr;
   p->displayName = displayName != nullptr ? displayName : "";
   op->payload = p;
   op->payloadFree = FreeClonePayload;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

namespace {

/* The "dataFileKey" of an unlocked encrypted dictionary. */
TarnError DataFileKey(Dictionary *dict, const char *fn, CryptoKey **out)
{
   *out = nullptr;
   // The string holds key material, so it goes back through Crypto_FreeSecretString as soon as the
   // import is over, whether that worked or not. The imported key is the caller's to free.
   char *text = Dictionary_GetStringEncrypted(dict, nullptr, "dataFileKey");
   if (text == nullptr) {
      Log("%s: Failed to get proper key from Dictionary.\n", fn);
      return TARN_E_CRYPTO_NOT_IN_DICTIONARY;
   }
   CryptoError cerr = CryptoKey_Import(text, strlen(text), nullptr, out);
   Crypto_FreeSecretString(text);
   if (cerr != 0) {
      *out = nullptr;
      Log("%s: Failed to import CryptoKey.\n", fn);
      return TARN_E_CRYPTO_ERROR;
   }
   return TARN_OK;
}

}  // namespace

/* A VM's file copied to the clone's name: both are the VMs' own, so
 * neither is reached through a link nor waited on as a FIFO. */
static FileIOResult CopyOwnFile(const std::string &from, const std::string &to)
{
   FileIODescriptor src;
   FileIODescriptor dst;
   // Marked invalid beforehand so that the close below can tell whether the target was ever
   // opened.
   FileIO_Invalidate(&dst);
   FileIOResult res = FileDir_OpenFilePath(from.c_str(), FILEIO_ACCESS_READ,
                                           FILEIO_ACTION_OPEN_EXISTING, 0, &src);
   if (res != FILEIO_SUCCESS) {
      return res;
   }
   // An existing target is overwritten; a new one is created readable and writable by its owner
   // alone.
   res = FileDir_OpenFilePath(to.c_str(), FILEIO_ACCESS_WRITE, FILEIO_ACTION_CREATE_OR_TRUNCATE,
                              0600, &dst);
   if (res == FILEIO_SUCCESS && !File_CopyFromFdToFd(src, dst)) {
      res = FILEIO_GENERIC;
   }
   // A write error may show only at the close, so a failed close fails the copy too, though it
   // does not replace an earlier error. The source was only read, and the result of its close is
   // ignored.
   if (FileIO_IsValid(&dst) && FileIO_Close(&dst) != FILEIO_SUCCESS && res == FILEIO_SUCCESS) {
      res = FILEIO_GENERIC;
   }
   FileIO_Close(&src);
   return res;
}

// Gives the clone its own back-link file next to destPath and points the clone's configuration at
// it. Both configurations must exist already, which is why this runs once the library has staged
// the clone's. A source without a back-link file is no error: the function returns TARN_OK and
// leaves the clone's configuration unwritten.
TarnError CastwellCloneCastwellVMFiles(const char *sourcePath, const char *destPath,
                                       KeySafeUserRing *ring)
{
   static const char *fn = "CastwellCloneCastwellVMFiles";
   if (sourcePath == nullptr || destPath == nullptr || !File_Exists(sourcePath) ||
       !File_Exists(destPath)) {
      return TARN_E_FILE_NOT_FOUND;
   }
   Dictionary *source = LoadDict(sourcePath, ring);
   // Loaded only if the source was, so the single null test below covers both.
   Dictionary *dest = source != nullptr ? LoadDict(destPath, ring) : nullptr;
   if (dest == nullptr) {
      Dictionary_Free(source);
      return TARN_E_CANNOT_READ_VM_CONFIG;
   }
   TarnError err = TARN_OK;
   char *xmlPath = nullptr;
   std::string copy;
   if (TarnVM_GetXMLPath(sourcePath, &xmlPath) == TARN_OK && xmlPath != nullptr &&
       xmlPath[0] != '\0') {
      std::string src = sourcePath;
      size_t slash = src.rfind('/');
      // Only the file name is taken from the XML path; the file is looked for beside the source
      // configuration, or in "." when that path has no folder.
      std::string from = (slash == std::string::npos ? std::string(".") : src.substr(0, slash)) +
                         "/" + BaseName(xmlPath);
      std::string to = destPath;
      size_t dot = to.rfind('.');
      // A dot counts as the start of an extension only after the last slash. "/vms/web.tqx"
      // becomes "/vms/web.tqxf", while "/vms.d/web" keeps its folder and becomes
      // "/vms.d/web.tqxf".
      if (dot == std::string::npos || (to.rfind('/') != std::string::npos && dot < to.rfind('/'))) {
         to += ".tqxf";
      } else {
         to = to.substr(0, dot) + ".tqxf";
      }
      if (File_Exists(from.c_str())) {
         FileIOResult copied = CopyOwnFile(from, to);
         if (copied == FILEIO_SUCCESS) {
            copy = to;
         } else if (copied == FILEIO_NOTREGULAR) {
            /* A link or FIFO at either name: refused, and the clone with it. */
            err = TARN_E_FILE_ERROR;
         }
      }
   }
   free(xmlPath);
   if (!copy.empty()) {
      Dictionary_SetString(dest, BaseName(copy).c_str(), "extendedConfigFile");
      CastwellFile *file = nullptr;
      int32_t type = 0;
      CryptoKey *sourceKey = nullptr;
      CryptoKey *destKey = nullptr;
      // For a plain source both keys stay null, and the copy is opened and saved as a plain file.
      if (Dictionary_IsEncrypted(source)) {
         err = DataFileKey(source, fn, &sourceKey);
         EncFileHandle *probe = nullptr;
         // An encrypted VM may still have a plain back-link file. Whether the copy opens under the
         // source's key decides it: if so it is rekeyed, otherwise destKey stays null and the copy
         // is treated as plain.
         if (err == TARN_OK && EncFile_Open(&probe, copy.c_str(), 1,
                                            FILEIO_ACTION_OPEN_EXISTING, sourceKey) == 0) {
            EncFile_Close(probe);
            /* Sealed under the source's key: the clone's copy takes the
             * clone's own. */
            err = DataFileKey(dest, fn, &destKey);
            EncFileRewrite *rewrite = nullptr;
            if (err == TARN_OK) {
               EncFileError ferr =
                  EncFile_BeginRewrite(copy.c_str(), sourceKey, destKey, &rewrite);
               if (ferr != 0) {
                  Log("%s: EncFile_RekeyStart failed: Error %d.\n", fn, (int)ferr);
                  err = TARN_E_FILE_ERROR;
               } else if ((ferr = EncFile_EndRewrite(rewrite)) != 0) {
                  Log("%s: EncFile_RekeyCommit failed: Error %d.\n", fn, (int)ferr);
                  err = TARN_E_FILE_ERROR;
               }
               EncFile_FreeRewrite(rewrite);
            }
         } else if (err == TARN_OK) {
            /* Not sealed under the source's key: a plain file. */
            CryptoKey_Free(sourceKey);
            sourceKey = nullptr;
         }
      }
      // An earlier error skips the open but not the cleanup at the end, where file is still null
      // and the copy is removed.
      if (err != TARN_OK) {
      } else if (CastwellFile_OpenEx(copy.c_str(), &file, &type, destKey) != TARN_OK) {
         err = TARN_E_VM_NOT_FOUND;
      } else if (type != kBackLinkDocumentType) {
         err = TARN_E_INCORRECT_FILE_TYPE;
      }
      CastwellFileGroup group = nullptr;
      if (err == TARN_OK) {
         err = CastwellFile_GetOrAddValueGroup(file, CastwellFile_GetRootGroup(file), "VM",
                                               &group);
      }
      if (err == TARN_OK) {
         Dictionary_SetBool(dest, false, "inVMTeam");
         CastwellFile_DeleteAllValues(file, group, "VMTeamId");
         CastwellFile_DeleteAllValues(file, group, "ParentVMTeamPathName");
         // The clone needs an identity of its own; with the copied VMId it would carry the same
         // one as its source. The old values are deleted once the new id is at hand.
         char *uuid = UUID_CreateRandom();
         if (uuid == nullptr) {
            err = TARN_E_OUT_OF_MEMORY;
         } else {
            CastwellFile_DeleteAllValues(file, group, "VMId");
            err = CastwellFile_SetStringValue(file, group, "VMId", 0, uuid);
            free(uuid);
         }
      }
      if (err == TARN_OK) {
         // Only the file name is stored, so the entry does not depend on the staging folder that
         // destPath lies in.
         CastwellFile_DeleteAllValues(file, group, "tqxPathName");
         err = CastwellFile_SetStringValue(file, group, "tqxPathName", 0,
                                           BaseName(destPath).c_str());
      }
      // Written only after every edit of the back-link file has worked, so an error up to here
      // leaves the clone's configuration on disk as it was.
      if (err == TARN_OK && !Dictionary_Write(dest, destPath)) {
         Msg_Reset(false);
         err = TARN_E_FILE_ERROR;
      }
      if (err == TARN_OK) {
         // destKey is set only if the copy was rekeyed, so the file is saved in the form it was
         // opened in.
         err = destKey != nullptr ? CastwellFile_SaveEx(file, destKey) : CastwellFile_Save(file);
      }
      if (file != nullptr) {
         CastwellFile_Release(file);
      }
      CryptoKey_Free(sourceKey);
      CryptoKey_Free(destKey);
      if (err != TARN_OK) {
         (void)FileDir_UnlinkPath(copy.c_str());
      }
   }
   Dictionary_Free(source);
   Dictionary_Free(dest);
   return err;
}

}  // extern "C"
