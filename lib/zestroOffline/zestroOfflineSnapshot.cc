/*
 * The Snapshot and SnapshotTree back ends of a powered-off VM: the queries
 * of the snapshot tree and of the snapshot settings, a snapshot's
 * descriptive data, and the power-off action and template flag.  Every
 * call into the snapshot library passes the handle's configuration path
 * and key-locator state; the library reads and writes the files itself, so
 * the handle reloads the configuration afterwards.
 *
 * Take, Revert, Delete and Consolidate run as long operations: the
 * handle's lock is given up while the library works, so that a Cancel (or
 * a query) can run; the progress callback reports to the caller and
 * answers the cancel.  Clone runs the same way but does not reload: the
 * clone is another VM.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "disklib/diskLib.h"
#include "file/file.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineInt.h"

// Snapshot state that outlives a single call: the last UID taken, the running operation and the
// last space query. Op creates it zeroed on first use and ZestroOfflineSnapshotOpFree releases it.
struct ZestroOfflineSnapshotOp {
   // Set by a successful Take and reported by QuerySnapshot. It lives in memory only and is 0
   // until then.
   int32_t lastUID;
   // One of the kKind values while a long operation runs, otherwise 0. LongOperation writes it
   // with the handle's lock held, so a cancel that holds the lock sees a settled value.
   int32_t kind;
   ZestroOffline *handle;
   // Null for Delete, which reports no progress.
   ZestroCallback callback;
   void *callbackData;
   bool cancelRequested;   /* set by a cancel on another thread: atomic access only */
   // Owned here, together with the volumeName of each entry that the count below covers.
   Snapshot_ConsolidateSpaceInfo *consolidateSpace;
   uint64_t consolidateSpaceCount;
};

namespace {

const char kPowerOffAction[] = "snapshot.action";
const char kTemplateVM[] = "templateVM";

/* Row 0 is the default: no name, value 0 ("keep"). */
const ZestroEnumName kPowerOffActions[] = {
   {nullptr, 0}, {"autoRevert", 1}, {"autoCommit", 2}, {"prompt", 3}, {nullptr, -1},
};

// Creates the record on demand, so callers need not care whether a snapshot call came before. A
// fresh record has kind 0 and an empty space list.
ZestroOfflineSnapshotOp *Op(ZestroOffline *handle)
{
   if (handle->snapshotOp == nullptr) {
      handle->snapshotOp =
         static_cast<ZestroOfflineSnapshotOp *>(calloc(1, sizeof *handle->snapshotOp));
      handle->snapshotOp->handle = handle;
   }
   return handle->snapshotOp;
}

// Keeps null as null, since strdup must not be given one; absent texts therefore stay distinct
// from empty ones.
char *Dup(const char *s)
{
   return s != nullptr ? strdup(s) : nullptr;
}

/* The configuration as the library left it, then the hooks. */
void Refresh(ZestroOffline *handle, bool afterRevert, MsgList **messages)
{
   // The write hook runs only when the reload succeeded, because it is handed the reloaded
   // dictionary. The change notice goes out either way.
   if (ZestroOfflineReloadEx(handle, afterRevert, messages)) {
      const ZestroOfflinePlatform *platform = &handle->platform;
      if (platform->clientData != nullptr && platform->postWriteHook != nullptr) {
         platform->postWriteHook(platform->clientData, handle->dict, handle->userRing,
                                 messages);
      }
   }
   ZestroOfflineNotifyChange(handle);
}

// The values only have to differ from each other and from 0, which means that nothing is running.
// Each cancel function compares against its own.
const int32_t kKindTake = 1;
const int32_t kKindDelete = 2;
const int32_t kKindConsolidate = 3;
const int32_t kKindRevert = 5;
const int32_t kKindClone = 4;
const uint32_t kPlatformHintSnapshot = 1;

/* The frame around a long library call: begin (record, hint, lock given
 * up) in the constructor, end (lock again, hint, kind cleared) in End. */
class LongOperation {
public:
   // The caller must hold the handle's lock. The record is filled in before the lock is released,
   // because from that moment a cancel on another thread may read it.
   LongOperation(ZestroOffline *handle, int32_t kind, ZestroCompletionCb callback,
                 void *clientData)
      : handle_(handle), op_(Op(handle))
   {
      op_->kind = kind;
      op_->callback = callback;
      op_->callbackData = clientData;
      op_->handle = handle;
      // Cleared before the lock is given up, so a cancel that arrives during the operation is not
      // wiped out. The atomic store pairs with the load in Progress, which runs without the lock.
      __atomic_store_n(&op_->cancelRequested, false, __ATOMIC_RELEASE);
      /* A cause left by an earlier call on this thread is not this one's. */
      DiskLibSetLastFailedCause(nullptr);
      // The hint is delivered under the lock, and its counterpart in End likewise; only the
      // library call between them runs unlocked.
      ZestroOfflineDeliverHint(handle, kPlatformHintSnapshot, true);
      MXUser_ReleaseRecLock(handle->lock);
   }
   // Leaving the scope takes the lock back on whatever path, so code after the block can use the
   // handle again.
   ~LongOperation() { End(); }
   void End()
   {
      // Makes a second call harmless: an explicit End followed by the destructor must not acquire
      // the lock twice.
      if (ended_) {
         return;
      }
      ended_ = true;
      // The lock comes first, since the hint and the change of kind below need it.
      MXUser_AcquireRecLock(handle_->lock);
      ZestroOfflineDeliverHint(handle_, kPlatformHintSnapshot, false);
      // A cancel that arrives after this finds no matching kind and is ignored.
      op_->kind = 0;
   }
   ZestroOfflineSnapshotOp *op() { return op_; }

   // Static, so that it can be passed to the library as a plain function with the operation record
   // as its data. Returning false asks the library to stop.
   static bool Progress(void *data, uint64_t done, uint64_t total)
   {
      ZestroOfflineSnapshotOp *op = static_cast<ZestroOfflineSnapshotOp *>(data);
      if (op->callback != nullptr) {
         // The result lasts for the callback only and is cleared right after it.
         ZestroResult result;
         Zestro_InitResult(&result);
         result.m_status = ZESTRO_STATUS_IN_PROGRESS;
         // The code is a percentage: 30 of 120 gives 25. An unknown total of 0 reports 0 instead
         // of dividing by it.
         result.code = total == 0 ? 0 : (int32_t)(uint32_t)(done * 100u / total);
         result.current = (int64_t)done;
         result.maximum = (int64_t)total;
         op->callback(op->callbackData, &result);
         Zestro_ClearResult(&result);
      }
      // Read on each progress call, with or without a callback. A cancel therefore takes effect at
      // the library's next report, not at once.
      return !__atomic_load_n(&op->cancelRequested, __ATOMIC_ACQUIRE);
   }

   LongOperation(const LongOperation &) = delete;
   LongOperation &operator=(const LongOperation &) = delete;

private:
   ZestroOffline *handle_;
   ZestroOfflineSnapshotOp *op_;
   bool ended_ = false;
};

// Turns a library error into messages for the caller. The message argument is a format with one
// %s, which receives the error's text. Callers whose operation has no cancel pass checkCancel as
// false.
void Failed(MsgList **messages, SnapshotError err, const char *message, bool checkCancel)
{
   /* A dictionary's write fails on a refused name (its temporary) too. */
   char *cause = err.code == SNAPSHOT_DISKLIB || err.code == SNAPSHOT_FILEIO ||
                       err.code == SNAPSHOT_DICTIONARY
                    ? DiskLib_GetLastFailedCauseLine()
                    : nullptr;
   // The cause is added before the main message, so with the newest entry first it ends up beneath
   // it. This works because LongOperation cleared the thread's earlier cause before the library
   // ran.
   if (cause != nullptr) {
      /* The disk or file error's text says what failed; this line, shown
       * under it (the list is newest first), says which file and why. */
      MsgList_Append(messages, MSGID(snapshot.zestro.diskCause) "%s", cause);
      free(cause);
   }
   MsgList_Append(messages, message, Snapshot_ErrToMsg(err));
   // The cancel notice is added on top of the operation's error, not in place of it.
   if (checkCancel && Snapshot_IsCancelled(err)) {
      MsgList_AppendStr(messages, MSGID(zestro.operationCancelled)
                        "The operation was cancelled by the user.");
   }
}

// The MSGID prefix and the text join into one literal. Each of these formats must keep exactly one
// %s, as Failed passes a single argument.
const char kTakeError[] = MSGID(snapshot.zestro.take.error)
   "An error occurred while taking a snapshot: %s.";
const char kRevertError[] = MSGID(snapshot.zestro.revert.error)
   "An error occurred while reverting to a snapshot: %s.";
const char kDeleteError[] = MSGID(snapshot.zestro.delete.error)
   "An error occurred while deleting a snapshot: %s.";

/* The suspend-state file the configuration names, along the search path. */
bool SuspendFileExists(ZestroOffline *handle)
{
   // Only tells whether the file can be found. Unlike ZestroOfflineFindSuspendState it does not
   // put the working directory in the search path, and a missing path counts as empty.
   ConfigOps *ops = ZestroOfflineGetConfigOps(handle);
   char *state = ops->GetString(ops, nullptr, "checkpoint.vmState");
   char *searchPath = ops->GetString(ops, nullptr, "fileSearchPath");
   bool found = false;
   if (state != nullptr && state[0] != '\0') {
      // The search also gets the folder of the configuration, against which the name is looked up.
      std::string dir = ZestroOfflineConfigDir(handle);
      char *full = nullptr;
      found = File_FindFileInSearchPath(state, searchPath != nullptr ? searchPath : "",
                                        dir.c_str(), &full);
      // The path found is of no interest here, but it is allocated and has to be released.
      free(full);
   }
   free(state);
   free(searchPath);
   return found;
}

// Arguments are checked first, then the library runs inside a LongOperation, then the
// configuration is reloaded. Errors from the check and from the library share the report at the
// end.
void Take(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData,
          MsgList **messages, const char *displayName, const char *description,
          int32_t clientFlags, int32_t nsType, bool saveDeviceState, bool lazy,
          ZestroBlob quiesceData)
{
   static const char fn[] = "SnapshotZestroTake";
   SnapshotError err = {SNAPSHOT_SUCCESS, 0};
   // A snapshot leaves out memory unless saveDeviceState is asked for and the suspend-state file
   // exists; only then is the flag dropped. Asking without such a file is refused as invalid.
   uint32_t flags = SNAPSHOT_TAKE_NO_MEMORY;
   // Lazy snapshots and quiesce data are refused here, before the lock is released or the library
   // is called.
   if (lazy || quiesceData.length > 0) {
      err = SnapshotError{SNAPSHOT_INVAL, 0};
   } else if (saveDeviceState) {
      if (!SuspendFileExists(handle)) {
         err = SnapshotError{SNAPSHOT_INVAL, 0};
      } else {
         flags = 0;
      }
   }
   // 1 prefers a native snapshot, 2 requires one, other values add nothing. With saveDeviceState,
   // an existing state file and nsType 2, flags is just SNAPSHOT_TAKE_NATIVE_REQUIRED.
   if (nsType == 1) {
      flags |= SNAPSHOT_TAKE_NATIVE_PREFERRED;
   } else if (nsType == 2) {
      flags |= SNAPSHOT_TAKE_NATIVE_REQUIRED;
   }
   // A refused request skips the whole block, so there is no hint, no reload and no change notice.
   if (err.code == SNAPSHOT_SUCCESS) {
      int32_t uid = 0;
      {
         // The inner braces bound the unlocked stretch. The frame must be gone before lastUID is
         // stored and the handle is reloaded, as both need the lock.
         LongOperation frame(handle, kKindTake, callback, clientData);
         err = Snapshot_Take(handle->path, handle->keyLocatorState, nullptr, displayName,
                             description, (uint32_t)clientFlags, flags, nullptr, 0,
                             LongOperation::Progress, frame.op(), &uid, messages);
      }
      if (err.code == SNAPSHOT_SUCCESS) {
         // A failed take leaves the previous UID in place.
         Op(handle)->lastUID = uid;
      }
      // Runs after a failure too, since the library may have written files before it gave up.
      Refresh(handle, false, messages);
   }
   if (err.code != SNAPSHOT_SUCCESS) {
      Log("%s: Failed to take snapshot: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
      Failed(messages, err, kTakeError, true);
   }
}

// Can run while Take is in progress because the frame gave up the lock. It only raises the flag
// and returns; Take itself reports the cancellation. Testing the kind keeps it from stopping some
// other operation, and with nothing running it does nothing.
void TakeCancel(ZestroOffline *handle, MsgList **)
{
   ZestroOfflineSnapshotOp *op = Op(handle);
   if (op->kind == kKindTake) {
      __atomic_store_n(&op->cancelRequested, true, __ATOMIC_RELEASE);
   }
}

/* The object model's native types cross over into the library's revert
 * options: default (1) prefers a native revert, native (2) requires one. */
uint32_t RevertOptions(int32_t nsType)
{
   return nsType == 1 ? SNAPSHOT_REVERT_NATIVE_PREFERRED
                      : nsType == 2 ? SNAPSHOT_REVERT_NATIVE_REQUIRED : 0u;
}

void Revert(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData,
            MsgList **messages, int32_t snapshotUID, int32_t nsType)
{
   static const char fn[] = "SnapshotZestroRevert";
   // Starts as invalid, so a negative UID goes straight to the report below without touching the
   // lock or the files.
   SnapshotError err = {SNAPSHOT_INVAL, 0};
   if (snapshotUID >= 0) {
      int32_t type = 0;
      {
         // As in Take, the frame's scope closes before the handle is changed, so the flag and the
         // reload below happen under the lock.
         LongOperation frame(handle, kKindRevert, callback, clientData);
         err = Snapshot_Revert(handle->path, handle->keyLocatorState, nullptr, snapshotUID,
                               RevertOptions(nsType), LongOperation::Progress, frame.op(),
                               &type, messages);
      }
      /* The restored configuration may name other tools. */
      handle->toolsVersionKnown = false;
      // True tells the reload that it follows a revert, the only place here that does so. It also
      // runs after a failed revert.
      Refresh(handle, true, messages);
   }
   if (err.code != SNAPSHOT_SUCCESS) {
      Log("%s: Failed to revert to snapshot UID %d: %s (%u)\n", fn, snapshotUID,
          Snapshot_Err2String(err), err.code);
      Failed(messages, err, kRevertError, true);
   }
}

// Flags only a running revert; a take or a clone under way is left alone.
void RevertCancel(ZestroOffline *handle, MsgList **)
{
   ZestroOfflineSnapshotOp *op = Op(handle);
   if (op->kind == kKindRevert) {
      __atomic_store_n(&op->cancelRequested, true, __ATOMIC_RELEASE);
   }
}

// The answer is the message list: no message added by this call means that the revert is allowed.
// The lock stays held, as there is no LongOperation around the check.
void IsRevertAllowed(ZestroOffline *handle, MsgList **messages, int32_t snapshotUID)
{
   SnapshotError err = Snapshot_IsRevertAllowed(handle->path, handle->keyLocatorState, nullptr,
                                                snapshotUID, messages);
   if (err.code != SNAPSHOT_SUCCESS) {
      Failed(messages, err, kRevertError, false);
   }
}

const char kCloneError[] = MSGID(snapshot.zestro.clone.error)
   "An error occurred while cloning: %s.";

// The handle's own configuration is not written, so unlike Take and Revert there is no Refresh
// after the library call.
void Clone(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData,
           MsgList **messages, int32_t snapshotUID, const char *filePath,
           const char *displayName, bool overwrite, bool linked)
{
   static const char fn[] = "SnapshotZestroClone";
   /* The snapshot library replaces existing targets for linked clones only
    * and refuses the flag on a full clone with a bare "invalid parameter";
    * say which of the caller's choices cannot go together instead. Nothing
    * has been touched yet. */
   if (overwrite && !linked) {
      Log("%s: Failed to clone snapshot UID %d: a full clone cannot overwrite its target\n", fn,
          snapshotUID);
      // Uses the clone format with a fixed text where the library's error text would stand, so
      // callers see the usual sentence.
      MsgList_Append(messages, kCloneError,
                     "Only a linked clone can overwrite an existing target");
      return;
   }
   SnapshotError err;
   {
      LongOperation frame(handle, kKindClone, callback, clientData);
      // The library gets no message list here, so what the caller learns of a failure comes from
      // Failed below.
      err = Snapshot_CloneWithFlags(
         handle->path, handle->keyLocatorState, nullptr, snapshotUID,
         linked ? SNAPSHOT_CLONE_LINKED : SNAPSHOT_CLONE_FULL,
         overwrite ? SNAPSHOT_CLONE_RECORD | SNAPSHOT_CLONE_REPLACE : SNAPSHOT_CLONE_RECORD,
         filePath, displayName, LongOperation::Progress, frame.op());
   }
   if (err.code != SNAPSHOT_SUCCESS) {
      Log("%s: Failed to clone snapshot UID %d: %s (%u)\n", fn, snapshotUID,
          Snapshot_Err2String(err), err.code);
      Failed(messages, err, kCloneError, true);
   }
}

// Same scheme as TakeCancel, matched to the clone kind.
void CloneCancel(ZestroOffline *handle, MsgList **)
{
   ZestroOfflineSnapshotOp *op = Op(handle);
   if (op->kind == kKindClone) {
      __atomic_store_n(&op->cancelRequested, true, __ATOMIC_RELEASE);
   }
}

// Runs unlocked like the other long operations, but without a callback, and no cancel is
// registered for it: the library call is not handed Progress.
void Delete(ZestroOffline *handle, MsgList **messages, int32_t snapshotUID, bool deleteChildren)
{
   static const char fn[] = "SnapshotZestroDelete";
   SnapshotError err = {SNAPSHOT_SUCCESS, 0};
   {
      // The frame is set up before the UID is checked, so both hints are delivered even for a
      // negative UID.
      LongOperation frame(handle, kKindDelete, nullptr, nullptr);
      if (snapshotUID < 0) {
         err = SnapshotError{SNAPSHOT_INVAL, 0};
      } else {
         // The library takes an array of UIDs; the address of the parameter with a count of 1
         // passes just this one.
         err = Snapshot_Delete(handle->path, handle->keyLocatorState, nullptr, &snapshotUID, 1,
                               deleteChildren, false);
      }
   }
   if (err.code != SNAPSHOT_SUCCESS) {
      Log("%s: Failed to delete snapshot UID %d: %s (%u)\n", fn, snapshotUID,
          Snapshot_Err2String(err), err.code);
      Failed(messages, err, kDeleteError, false);
   }
   // Reloads whenever the library was called, also after an error. A negative UID never got that
   // far, so there is nothing to reload.
   if (snapshotUID >= 0) {
      Refresh(handle, false, messages);
   }
}

// Has no arguments to refuse, so the library call and the reload take place on each call.
void Consolidate(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData,
                 MsgList **messages)
{
   static const char fn[] = "SnapshotZestroConsolidate";
   SnapshotError err = {SNAPSHOT_SUCCESS, 0};
   {
      LongOperation frame(handle, kKindConsolidate, callback, clientData);
      err = Snapshot_Consolidate(handle->path, handle->keyLocatorState, nullptr,
                                 LongOperation::Progress, frame.op(), messages);
   }
   // The reload comes before the report, so the consolidation error is added last and stands ahead
   // of messages from the reload.
   Refresh(handle, false, messages);
   if (err.code != SNAPSHOT_SUCCESS) {
      Log("%s: Failed to consolidate: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
      Failed(messages, err,
             MSGID(snapshot.zestro.consolidate.error)
             "An error occurred while consolidating disks: %s.",
             true);
   }
}

// Acts only while the kind is that of a consolidation, so a late call after the frame has ended
// has no effect.
void ConsolidateCancel(ZestroOffline *handle, MsgList **)
{
   ZestroOfflineSnapshotOp *op = Op(handle);
   if (op->kind == kKindConsolidate) {
      __atomic_store_n(&op->cancelRequested, true, __ATOMIC_RELEASE);
   }
}

// Resets the pointer and the count as well, so it may be called again on an empty record. It
// relies on the count covering only entries that were filled in.
void FreeConsolidateSpace(ZestroOfflineSnapshotOp *op)
{
   for (uint64_t i = 0; i < op->consolidateSpaceCount; i++) {
      free(op->consolidateSpace[i].volumeName);
   }
   free(op->consolidateSpace);
   op->consolidateSpace = nullptr;
   op->consolidateSpaceCount = 0;
}

// Stores the answer in the operation record, where QuerySnapshot picks it up; the caller gets
// nothing directly but error messages.
void RefreshConsolidateSpaceInfo(ZestroOffline *handle, MsgList **messages)
{
   ZestroOfflineSnapshotOp *op = Op(handle);
   // The old answer is dropped before the query, so after a failure the record is empty instead of
   // stale.
   FreeConsolidateSpace(op);
   SnapshotConsolidateInfoArray *array = nullptr;
   SnapshotError err = Snapshot_SpaceNeededForConsolidate(handle->path, handle->keyLocatorState,
                                                          nullptr, &array);
   if (err.code != SNAPSHOT_SUCCESS) {
      MsgList_Append(messages,
                     MSGID(snapshot.zestro.consolidateSpace.error)
                     "Failed to query the space requirement: %s.\n",
                     Snapshot_ErrToMsg(err));
      return;
   }
   if (array->count > 0) {
      op->consolidateSpace = static_cast<Snapshot_ConsolidateSpaceInfo *>(
         calloc(array->count, sizeof *op->consolidateSpace));
      // The allocation is tested in the loop condition: without memory no entry is written and the
      // count stays 0.
      for (uint32_t i = 0; op->consolidateSpace != nullptr && i < array->count; i++) {
         Snapshot_ConsolidateSpaceInfo &e = op->consolidateSpace[i];
         // The name is duplicated because the library's array is freed at the end of this function
         // while the record lives on.
         e.volumeName = Dup(array->entries[i].fileSystemId);
         e.bytesNeeded = (int64_t)array->entries[i].bytesNeeded;
         e.bytesFreed = (int64_t)array->entries[i].bytesFreed;
         // Raised entry by entry, which keeps the count in step with what FreeConsolidateSpace may
         // release.
         op->consolidateSpaceCount = i + 1;
      }
   }
   Snapshot_FreeConsolidateInfoArray(array);
}

void SetInfo(ZestroOffline *handle, MsgList **messages, int32_t uid, const char *displayName,
             const char *description, int32_t clientFlags, bool keepTiers)
{
   // For keepTiers the library gets a tier count of -1, otherwise 0, with a null tier list in both
   // cases.
   SnapshotError err =
      Snapshot_SetInfo(handle->path, handle->keyLocatorState, nullptr, uid, displayName,
                       description, clientFlags, keepTiers ? -1 : 0, nullptr);
   if (err.code != SNAPSHOT_SUCCESS) {
      MsgList_Append(messages,
                     MSGID(snapshot.zestro.setinfo.error)
                     "An error occurred while setting snapshot info: %s.",
                     Snapshot_ErrToMsg(err));
   }
   // Done whether or not the change succeeded, so the handle matches what is on disk.
   Refresh(handle, false, messages);
}

// The outcome is given through messages: success adds none of its own here, a failure adds the
// error and, when the library names the file, a line about that file as well.
void FilesMissing(ZestroOffline *handle, MsgList **messages, bool useRW)
{
   SnapshotMissingFile *missing = nullptr;
   /* useRW: the current disks are opened writable as the chains are
    * followed. */
   uint32_t options = SNAPSHOT_DISKTREE_PERSISTENT_ONLY | SNAPSHOT_DISKTREE_SKIP_SENTINELS |
                      (useRW ? SNAPSHOT_DISKTREE_WRITABLE : 0u);
   SnapshotError err = Snapshot_FindMissingFile(handle->path, handle->keyLocatorState, nullptr,
                                                options, &missing);
   if (err.code != SNAPSHOT_SUCCESS) {
      // The record may be absent or carry no path, for instance when the search failed for another
      // reason; then only the general error is reported.
      if (missing != nullptr && missing->path != nullptr && missing->path[0] != '\0') {
         MsgList_Append(messages,
                        MSGID(snapshot.zestro.missing.file) "File '%s' (type %s) is missing.",
                        missing->path, Snapshot_MissingTypeName(missing->type));
      }
      MsgList_Append(messages,
                     MSGID(snapshot.zestro.missing.errorInfo)
                     "Error while searching for missing files: %s.",
                     Snapshot_ErrToMsg(err));
   }
   Snapshot_FreeMissingFile(missing);
   Refresh(handle, false, messages);
}

void SupplyMissingFile(ZestroOffline *handle, MsgList **messages, const char *missingFile,
                       const char *replacementFile, const char *replacementFileType)
{
   // A null type becomes an empty string, which matches none of the names and ends as an invalid
   // argument.
   const char *type = replacementFileType != nullptr ? replacementFileType : "";
   // The record's path is a non-const pointer, hence the cast. A null file name is passed on as an
   // empty string.
   SnapshotMissingFile missing{0, const_cast<char *>(missingFile != nullptr ? missingFile : "")};
   SnapshotError err = {SNAPSHOT_SUCCESS, 0};
   // The type names are compared without regard to case, so "Disk" and "disk" choose the same
   // kind.
   if (strcasecmp(type, "snapshot") == 0) {
      missing.type = SNAPSHOT_MISSING_STATE;
   } else if (strcasecmp(type, "config") == 0) {
      missing.type = SNAPSHOT_MISSING_CONFIG;
   } else if (strcasecmp(type, "disk") == 0) {
      missing.type = SNAPSHOT_MISSING_DISK;
   } else {
      err = SnapshotError{SNAPSHOT_INVAL, 0};
   }
   if (err.code == SNAPSHOT_SUCCESS) {
      err = Snapshot_ReplaceMissingFile(handle->path, handle->keyLocatorState, nullptr, &missing,
                                        replacementFile);
   }
   if (err.code != SNAPSHOT_SUCCESS) {
      MsgList_Append(messages,
                     MSGID(snapshot.zestro.missing.replace)
                     "Error while replacing a missing file: %s.",
                     Snapshot_ErrToMsg(err));
   }
   // Runs even when the type was refused and the library was not called.
   Refresh(handle, false, messages);
}

// Changes the configuration through the handle's own view, not through the snapshot library, so no
// reload follows. The null label means the key stands on its own, outside a device group.
void SetPowerOffAction(ZestroOffline *handle, MsgList **, int32_t action)
{
   Zestro_ConfigSetEnum(ZestroOfflineGetConfigOps(handle), nullptr, kPowerOffAction,
                        kPowerOffActions, action);
}

// False is the default given to the helper, matching the default QuerySnapshot uses when it reads
// the key.
void SetIsTemplateVM(ZestroOffline *handle, MsgList **, bool isTemplateVM)
{
   ConfigOps_SetBoolOrRemove(ZestroOfflineGetConfigOps(handle), nullptr, kTemplateVM, false,
                             isTemplateVM);
}

// Mixes two sources: the last UID and the space list come from the operation record, the action
// and template flag from the configuration.
void QuerySnapshot(ZestroOffline *handle, MsgList **, SnapshotFieldsShared *fields)
{
   ZestroOfflineSnapshotOp *op = Op(handle);
   ConfigOps *ops = ZestroOfflineGetConfigOps(handle);
   fields->lastUID = op->lastUID;
   fields->powerOffAction = Zestro_ConfigGetEnum(ops, kPowerOffAction, kPowerOffActions);
   fields->templateVM = ops->GetBool(ops, false, kTemplateVM);
   if (op->consolidateSpaceCount > 0) {
      fields->consolidateSpaceInfo = static_cast<Snapshot_ConsolidateSpaceInfo *>(
         calloc(op->consolidateSpaceCount, sizeof *fields->consolidateSpaceInfo));
      for (uint64_t i = 0; i < op->consolidateSpaceCount; i++) {
         // The struct copy also copies the volumeName pointer, so the next line replaces it with a
         // duplicate. Without that the record and the query result would both own one string.
         fields->consolidateSpaceInfo[i] = op->consolidateSpace[i];
         fields->consolidateSpaceInfo[i].volumeName = Dup(op->consolidateSpace[i].volumeName);
      }
      fields->consolidateSpaceInfoCount = op->consolidateSpaceCount;
   }
}

/* The list as a duplicated text array. */
char **Texts(const SnapshotStringList *list, uint64_t *count)
{
   // Two passes, first to count and then to copy, because the list carries no length.
   uint64_t n = 0;
   for (const SnapshotStringList *l = list; l != nullptr; l = l->next) {
      n++;
   }
   *count = n;
   // An empty list gives a null array and a count of 0.
   if (n == 0) {
      return nullptr;
   }
   char **out = static_cast<char **>(calloc(n, sizeof *out));
   uint64_t i = 0;
   for (const SnapshotStringList *l = list; l != nullptr; l = l->next) {
      // An entry without text becomes an empty string.
      out[i++] = Dup(l->str != nullptr ? l->str : "");
   }
   return out;
}

// Flattens the library's tree into an array whose links are UIDs. Everything the caller receives
// is copied, so the tree can be freed at the end.
void QuerySnapshotTree(ZestroOffline *handle, MsgList **messages, SnapshotTreeFieldsShared *out)
{
   static const char fn[] = "SnapshotTreeZestroQuery";
   // The library works on a copy of the handle's dictionary, which is released right after the
   // call whatever the outcome.
   Dictionary *copy = Dictionary_Copy(handle->dict, true);
   SnapshotTreeInfo *tree = nullptr;
   SnapshotError err = copy != nullptr
                          ? Snapshot_GetTreeFromDict(handle->path, copy, &tree)
                          : SnapshotError{SNAPSHOT_INVAL, 0};
   Dictionary_Free(copy);
   if (err.code != SNAPSHOT_SUCCESS) {
      Log("%s: Failed to retrieve snapshot tree: %s (%u)\n", fn, Snapshot_Err2String(err),
          err.code);
      MsgList_Append(messages,
                     MSGID(snapshotTree.zestro.query.error)
                     "Failed to retrieve the snapshot tree: %s.",
                     Snapshot_Err2String(err));
      return;
   }
   // The library links entries by index, while callers want UIDs. If entry 2 has UID 7, a parent
   // index of 2 becomes 7; an index of -1 or one past the end becomes 0, meaning no such snapshot.
   auto uidOf = [tree](int32_t index) {
      return index >= 0 && index < tree->count ? tree->entries[index].uid : 0;
   };
   // With no snapshots the array stays unallocated, and the loop below does not run.
   if (tree->count > 0) {
      out->snapshots = static_cast<SnapshotTree_SnapshotInfo *>(
         calloc((size_t)tree->count, sizeof *out->snapshots));
      out->snapshotsCount = (uint64_t)tree->count;
   }
   for (int32_t i = 0; i < tree->count; i++) {
      const SnapshotTreeEntry &e = tree->entries[i];
      SnapshotTree_SnapshotInfo &s = out->snapshots[i];
      s.uid = e.uid;
      s.parentUID = uidOf(e.parent);
      s.firstChildUID = uidOf(e.firstChild);
      s.siblingUID = uidOf(e.nextSibling);
      s.clientFlags = e.clientFlags;
      // Types 0 to 2 pass through unchanged and anything higher is folded into 3, so 7 is reported
      // as 3.
      s.type = e.type > 2 ? 3 : e.type;
      s.displayName = Dup(e.displayName);
      s.description = Dup(e.description);
      s.backupManifest = Dup(e.backupManifest);
      s.createTime = e.createTime;
      s.files = Texts(e.diskFiles, &s.filesCount);
      s.clones = Texts(e.clones, &s.clonesCount);
      uint64_t n = 0;
      // The library's tier list ends with a zero and has no separate length; a null list counts as
      // empty.
      while (e.tiers != nullptr && e.tiers[n] != 0) {
         n++;
      }
      // The closing zero is kept and counted: tiers 2, 5, 0 give a tiersCount of 3, and an entry
      // without tiers gives a single 0 with a count of 1. Readers of the count must expect that
      // zero.
      s.tiers = static_cast<int32_t *>(calloc(n + 1, sizeof *s.tiers));
      for (uint64_t k = 0; k < n; k++) {
         s.tiers[k] = (int32_t)e.tiers[k];
      }
      s.tiersCount = n + 1;
      s.hasIndependentDisks = e.hasIndependentDisks;
   }
   // Is 0 when the tree has no current snapshot, by the same rule as the links.
   out->currentUID = uidOf(tree->currentIndex);
   out->maxMRU = tree->mruCount;
   if (tree->mruCount > 0) {
      out->mruItems = static_cast<int32_t *>(calloc((size_t)tree->mruCount, sizeof *out->mruItems));
      // Copies mruCount elements of int32_t size, so the library's list must use elements of that
      // size.
      memcpy(out->mruItems, tree->mru, (size_t)tree->mruCount * sizeof *out->mruItems);
      out->mruItemsCount = (uint64_t)tree->mruCount;
   }
   out->needConsolidate = tree->needConsolidate;
   out->hasIndependentDisks = tree->hasIndependentDisks;
   out->cloneOf = Texts(tree->cloneOf, &out->cloneOfCount);
   // Comes last because uidOf and the copies above read from the tree.
   Snapshot_FreeTree(tree);
}

}  // namespace

// Accepts null, as a handle that made no snapshot call has no record. The handle the record points
// to is not owned and is left alone.
extern "C" void ZestroOfflineSnapshotOpFree(ZestroOfflineSnapshotOp *op)
{
   if (op == nullptr) {
      return;
   }
   FreeConsolidateSpace(op);
   free(op);
}

// Fills the Snapshot table, which must happen before calls go through it. The cancel functions are
// separate entries because they are called from another thread while the operation they stop is
// still running.
extern "C" void ZestroOfflineRegisterSnapshot(void)
{
   ZestroOfflineImplSnapshotTable &table = ZestroOfflineImplSnapshot;
   table.Query = QuerySnapshot;
   table.SetInfo = SetInfo;
   table.FilesMissing = FilesMissing;
   table.SupplyMissingFile = SupplyMissingFile;
   table.SetPowerOffAction = SetPowerOffAction;
   table.SetIsTemplateVM = SetIsTemplateVM;
   table.Take = Take;
   table.TakeCancel = TakeCancel;
   table.Delete = Delete;
   table.Revert = Revert;
   table.RevertCancel = RevertCancel;
   table.IsRevertAllowed = IsRevertAllowed;
   table.Clone = Clone;
   table.CloneCancel = CloneCancel;
   table.Consolidate = Consolidate;
   table.ConsolidateCancel = ConsolidateCancel;
   table.RefreshConsolidateSpaceInfo = RefreshConsolidateSpaceInfo;
}

namespace {

/* The database changes, not the configuration: nothing to refresh. */
void SetMostRecent(ZestroOffline *handle, MsgList **messages, int32_t mru, int32_t maxMRU)
{
   static const char fn[] = "SnapshotTreeSetMostRecent";
   // A short call that keeps the handle's lock throughout, without a LongOperation, progress or
   // cancel.
   SnapshotError err =
      Snapshot_PushMRU(handle->path, handle->keyLocatorState, nullptr, mru, maxMRU);
   if (err.code != SNAPSHOT_SUCCESS) {
      Log("%s: Failed to set mru = %d and maxMru %d : %s (%u)\n", fn, (int)mru, (int)maxMRU,
          Snapshot_Err2String(err), err.code);
      MsgList_Append(messages, MSGID(snapshotTree.zestro.setmostrecent.error)
                     "An error occurred during set most recent : %s.", Snapshot_ErrToMsg(err));
   }
}

}  // namespace

// The tree has a table of its own, apart from the Snapshot one, so it needs this separate
// registration.
extern "C" void ZestroOfflineRegisterSnapshotTree(void)
{
   ZestroOfflineImplSnapshotTree.Query = QuerySnapshotTree;
   ZestroOfflineImplSnapshotTree.SetMostRecent = SetMostRecent;
}
