/*
 * Working copies, saving and persistent handles (tarnWorkingCopy.h).
 *
 * A copy holds one reference on its original and a shared copy is held by
 * its original once (the workingCopy link); both are given back when the
 * copy is discarded or its save finishes, failed or not.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnFile.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"
#include "vmdb/vmdb.h"

namespace {

// Creates working copies of persistent handles, writes their changes back to the original and
// discards them. Creation runs either as an asynchronous operation that fills in a job or
// directly, and it links the copy with its original before per-type hooks complete it. Saving is a
// state machine kept in the copy's changeState: 1 means open for changes, 2 to 7 are save steps
// and 0 means finished. A step that must wait returns, and a further call to
// TQXI_ContinueHandleAsyncSave resumes from the stored state. Where both locks are needed, the
// copy's is taken before the original's.
constexpr int32_t kPropertiesChanged = 1;

using HeldLock = CastwellHeldLock;

// A type without a record counts as not persistent, so its handles can be neither copied nor given
// a path.
bool Persistent(CastwellHandleState *s)
{
   const CastwellHandleTypeRecord *t = CastwellGetHandleTypeRecord(s->handleType);
   return t != nullptr && (t->flags & CASTWELL_TYPE_FLAG_PERSISTENT) != 0;
}

// Decides whether a failed create also puts the original's path into the job; other errors are
// reported without a file name.
bool IsFileError(TarnError err)
{
   switch (TARN_ERROR_CODE(err)) {
   case 4: case 7: case 11: case 12: case 13: case 15: case 21: case 22: case 20004:
      return true;
   default:
      return false;
   }
}

/* Under the original's lock. */
TarnError CheckCopyable(CastwellHandleState *o, uint32_t options)
{
   if (o->isWorkingCopy) {
      return TARN_LOG_ERROR(TARN_E_ALREADY_A_WORKING_COPY, nullptr);
   }
   // With options 0 the copy takes the original's single workingCopy link, so only one may exist
   // and the original must be at rest. Copies with other options are not linked from the original,
   // so they skip both tests and can coexist.
   if (options == 0 && o->workingCopy != nullptr) {
      return TARN_LOG_ERROR(TARN_E_WORKING_COPY_EXISTS, "Original working copy handle = %d.",
                            (int)o->workingCopy->id.load());
   }
   if (options == 0 && o->changeState != 0) {
      return TARN_LOG_ERROR(TARN_E_WORKING_COPY_EXISTS, "Change state = %d.",
                            (int)o->changeState);
   }
   if (!Persistent(o)) {
      return TARN_LOG_ERROR(TARN_E_NOT_SUPPORTED_ON_HANDLE_TYPE, nullptr);
   }
   return TARN_OK;
}

/* Undoes the links of a copy that could not be completed. */
void Unlink(CastwellHandleState *original, CastwellHandleState *copy, TarnHandle copyId)
{
   {
      // The create function already holds this lock when it calls here, so the lock must be one
      // that the same thread can take twice.
      HeldLock l(original);
      if (original->workingCopy == copy) {
         original->workingCopy = nullptr;
         // This is the reference of the workingCopy link. The caller still holds the one from the
         // allocation, so the copy stays valid for the lines below.
         Tarn_ReleaseHandle(copyId);
      }
   }
   if (copy->original != nullptr) {
      copy->original = nullptr;
      Tarn_ReleaseHandle(original->id.load());
   }
   copy->isWorkingCopy = 0;
   copy->changeState = 0;
}

// Ends a save for good, whether it worked or failed; the state machine calls it with the copy's
// lock held. Afterwards changeState is 0 and the original is unlinked, so another save of the same
// copy is refused with TARN_E_NOT_A_WORKING_COPY. The afterLastStep flag affects only the log
// line.
void FinishSave(CastwellHandleState *copy, TarnError err, bool afterLastStep)
{
   TarnHandle copyId = copy->id.load();
   Log("%s. handleId = %d finishSaveOperation = %d, err = %lu\n", "CastwellFinishSave",
       (int)copyId, afterLastStep ? 1 : 0, (unsigned long)err);
   copy->changeState = 0;
   TQXI_ReportEvent(copy, kPropertiesChanged, 0);
   CastwellHandleState *original = copy->original;
   if (original != nullptr) {
      HeldLock l(original);
      original->changeState = 0;
      TQXI_ReportEvent(original, kPropertiesChanged, 0);
      if (original->workingCopy == copy) {
         original->workingCopy = nullptr;
         Tarn_ReleaseHandle(copyId);
      }
   }
   if (copy->metadataHandle != 0) {
      Tarn_DiscardWorkingCopy(copy->metadataHandle);
      Tarn_ReleaseHandle(copy->metadataHandle);
      copy->metadataHandle = 0;
   }
   if (copy->saveJobHandle != 0) {
      TarnHandle job = copy->saveJobHandle;
      // Cleared before the report, so that nothing the report sets off can find the job still
      // pending and finish it twice.
      copy->saveJobHandle = 0;
      TarnJob_ReportHandleResultFromOneVM(job, 0, err, TARN_PROPERTY_JOB_RESULT_HANDLE,
                                          original != nullptr ? original->id.load() : 0);
      Tarn_ReleaseHandle(job);
   }
   // The original's reference goes last, because its id is needed for the job's result above.
   if (copy->isWorkingCopy && original != nullptr) {
      copy->original = nullptr;
      Tarn_ReleaseHandle(original->id.load());
   }
}

// Runs the create for Tarn_CreateWorkingCopy. The clientData field carries the options value
// itself, not a pointer to it, and auxHandle is the original. The job is completed here in both
// outcomes.
void ExecuteCreateWorkingCopy(CastwellAsyncOp *op)
{
   TarnHandle copy = 0;
   TarnHandle handle = op->auxHandle;
   TarnError err = TQXI_CreateLocalWorkingCopyOfHandle(
      handle, (uint32_t)(uintptr_t)op->clientData, nullptr, nullptr, &copy);
   TarnHandle job = op->jobHandle;
   if (err == TARN_OK) {
      TarnJob_ReportHandleResultFromOneVM(job, 0, TARN_OK, TARN_PROPERTY_JOB_RESULT_HANDLE, copy);
      // Gives back the reference that the create call returned, now that the job has the handle.
      Tarn_ReleaseHandle(copy);
   } else {
      // A failure is reported in steps, start, add strings, finish, so that the message and the
      // file name are in the job before it completes.
      TarnJob_StartAsynchOpResultsFromOneVM(job, 0, err);
      if (op->extraErrorInfo != nullptr) {
         TarnJob_SaveStringResult(job, TARN_PROPERTY_JOB_RESULT_USER_MESSAGE, op->extraErrorInfo);
      }
      /* The original's document may be replaced or dropped meanwhile (a
       * delete, a reload): its name is read under the original's lock. */
      CastwellHandleState *s = CastwellSDKGetHandleState(handle, 0, nullptr);
      std::string path;
      bool havePath = false;
      if (s != nullptr && IsFileError(err)) {
         HeldLock l(s);
         const char *p = CastwellFile_GetPathName(s->xmlFile);
         if (p != nullptr) {
            path = p;
            havePath = true;
         }
      }
      if (havePath) {
         TarnJob_SaveStringResult(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, path.c_str());
      }
      TarnJob_FinishAsynchOpResultsFromOneVM(job);
   }
   // TARN_OK even after a failed create, because the job is already complete. CreateCompletion
   // acts on an error and would report the job a second time.
   CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
}

/* An operation that never ran (no engine, an abort) fails its job. */
void CreateCompletion(TarnError err, CastwellAsyncOp *, TarnHandle job)
{
   if (err != TARN_OK && job != 0) {
      TarnJob_ReportHandleResultFromOneVM(job, 0, err, TARN_PROPERTY_JOB_RESULT_HANDLE, 0);
   }
}

} // namespace

extern "C" {

// Returns 0 only when no job could be made. Later failures, even a failed allocation of the
// operation, arrive through the job, so the caller has to look at its result and not just at the
// return value.
TarnHandle Tarn_CreateWorkingCopy(TarnHandle handle, uint32_t options, TarnEventProc proc,
                                  void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(proc, clientData);
   if (job == 0) {
      return 0;
   }
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
      TARN_COMMAND_CREATE_WORKING_COPY, ExecuteCreateWorkingCopy, CreateCompletion,
      (void *)(uintptr_t)options, nullptr, job);
   if (op == nullptr) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_OUT_OF_MEMORY);
      return job;
   }
   /* The operation's reference, given back when it is deleted. */
   Tarn_AddRefHandle(handle);
   op->auxHandle = handle;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

// Works in two locked phases with an unlocked gap for the allocation. The first checks the
// original and prepares the document: with options 0 a temporary one filled from the original's,
// otherwise the original's own with one more reference. The second repeats the check, copies the
// state, links the handles and runs the type's hook. On success the caller owns one reference to
// the copy.
TarnError TQXI_CreateLocalWorkingCopyOfHandle(TarnHandle handle, uint32_t options,
                                              void *argument, CastwellHandleState *parent,
                                              TarnHandle *out)
{
   static const char *fn = "TQXI_CreateLocalWorkingCopyOfHandle";
   CastwellHandleState *o = CastwellSDKGetHandleState(handle, 0, nullptr);
   if (out == nullptr || o == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *out = 0;
   CastwellFile *document = nullptr;
   {
      HeldLock ol(o);
      TarnError err = CheckCopyable(o, options);
      if (err != TARN_OK) {
         return err;
      }
      if (options == 0) {
         if (o->xmlFile != nullptr) {
            // Tested before any copying, so a file that cannot be written is refused when the copy
            // is made and not only when it is saved.
            err = CastwellFile_CheckWritable(o->xmlFile);
            if (err != TARN_OK) {
               return TARN_LOG_ERROR(err, "Failed to get write access to handle's file (%s).",
                                     CastwellFile_GetPathName(o->xmlFile));
            }
            err = CastwellFile_Create(nullptr, nullptr, (int32_t)o->handleType, &document);
            if (err != TARN_OK) {
               return TARN_LOG_ERROR(err, "Failed to create temp file.");
            }
            err = CastwellFile_CopyContents(document, o->xmlFile);
            if (err != TARN_OK) {
               CastwellFile_Release(document);
               return TARN_LOG_ERROR(err, "Failed to copy file (%s) to temp file.",
                                     CastwellFile_GetPathName(o->xmlFile));
            }
         }
         // Without an explicit parent, the copy goes under the working copy of the original's
         // parent. If that parent has none, the copy is top-level.
         if (parent == nullptr && o->parent != nullptr) {
            parent = o->parent->workingCopy;
         }
      } else if (o->xmlFile != nullptr) {
         /* Held for the copy: the original may swap its document once its
          * lock is given back. */
         document = o->xmlFile;
         CastwellFile_AddRef(document);
      }
   }
   /* The copy is made with the original's lock given back, then both are
    * taken copy first, the order every road through a copy to its original
    * takes (tarnHandle.h); what was checked above is checked again. */
   TarnHandle id = 0;
   CastwellHandleState *c = CastwellAllocateHandle(o->handleType, document, parent, &id);
   // Gives back this function's own reference, whether or not the allocation worked.
   CastwellFile_Release(document);
   if (c == nullptr) {
      return TARN_LOG_ERROR(TARN_E_TOO_MANY_HANDLES, nullptr);
   }
   HeldLock cl(c);
   HeldLock ol(o);
   // In the gap another thread may have made a copy of the same original. Without this second test
   // both copies could claim the workingCopy link.
   TarnError checked = CheckCopyable(o, options);
   if (checked != TARN_OK) {
      CastwellMarkHandleDeleted(id);
      Tarn_ReleaseHandle(id);
      return checked;
   }
   c->wcOptions = options;
   c->cachedStorageTypes = o->cachedStorageTypes;
   TarnPropertyList_Clone(&o->propertyCache, &c->propertyCache, true);
   // Only a top-level copy gets a context of its own with an open transaction.
   // Tarn_DiscardWorkingCopy tests for the missing parent too before it ends that transaction, so
   // the two conditions must change together.
   if (o->vmdbCtx != nullptr && parent == nullptr) {
      int ret = Vmdb_CloneCtx(o->vmdbCtx, 15, &c->workingVmdbCtx);
      if (ret >= 0) {
         ret = Vmdb_BeginTransaction(c->workingVmdbCtx);
      }
      // Neither handle refers to the other yet, so dropping the new one is enough and Unlink is
      // not needed.
      if (ret < 0) {
         CastwellMarkHandleDeleted(id);
         Tarn_ReleaseHandle(id);
         return TARN_LOG_ERROR(TARN_E_VMDB, "vmdb error = %d.", ret);
      }
   }
   if (o->vmdbPath != nullptr) {
      c->vmdbPath = strdup(o->vmdbPath);
   }
   c->isWorkingCopy = 1;
   c->changeState = 1;
   // This reference belongs to c->original, and with options 0 the one taken below belongs to
   // o->workingCopy. The two handles then hold each other, so a linked copy does not go away when
   // its user merely releases it; a discard or the end of a save breaks the circle.
   Tarn_AddRefHandle(handle);
   c->original = o;
   c->ops = o->ops;
   c->typeProperties = o->typeProperties;
   if (options == 0) {
      Tarn_AddRefHandle(id);
      o->workingCopy = c;
   }
   TarnError err = TARN_OK;
   // The hook runs after the links are set, so it can follow them. It may also give the copy a
   // metadata handle, which the next step links to the original's.
   if (c->ops->InitWorkingCopy != nullptr) {
      err = c->ops->InitWorkingCopy(o, c, argument);
   }
   if (err == TARN_OK && c->metadataHandle != 0 && o->metadataHandle != 0) {
      err = TQXI_MarkHandleAsWorkingCopy(o->metadataHandle, c->metadataHandle, options);
   }
   // Unlink gives back the references of the links; the release after it drops the one from the
   // allocation.
   if (err != TARN_OK) {
      Unlink(o, c, id);
      CastwellMarkHandleDeleted(id);
      Tarn_ReleaseHandle(id);
      return err;
   }
   *out = id;
   Log("%s. handleId = %d, options = %d, resultHandleId = %d\n", fn, (int)handle, (int)options,
       (int)id);
   return TARN_OK;
}

// Links two existing handles the way the create function links a new one, and serves it for the
// metadata handles. With an original of 0 the copy stands alone: it can be discarded, but a save
// is refused because there is nothing to write back to.
TarnError TQXI_MarkHandleAsWorkingCopy(TarnHandle original, TarnHandle copy, uint32_t options)
{
   Log("%s. originalHandleId = %d, workingCopyHandleId = %d\n", "TQXI_MarkHandleAsWorkingCopy",
       (int)original, (int)copy);
   CastwellHandleState *c = CastwellSDKGetHandleState(copy, 0, nullptr);
   if (c == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (original == 0) {
      HeldLock l(c);
      c->wcOptions = options;
      c->isWorkingCopy = 1;
      c->changeState = 1;
      return TARN_OK;
   }
   CastwellHandleState *o = CastwellSDKGetHandleState(original, 0, nullptr);
   if (o == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock cl(c);
   HeldLock ol(o);
   // The checks come before the first reference is taken, so a refused call leaves nothing to
   // undo.
   if (options == 0 && o->workingCopy != nullptr) {
      return TARN_E_WORKING_COPY_EXISTS;
   }
   Tarn_AddRefHandle(original);
   c->original = o;
   c->isWorkingCopy = 1;
   c->changeState = 1;
   c->wcOptions = options;
   if (options == 0) {
      Tarn_AddRefHandle(copy);
      o->workingCopy = c;
   }
   return TARN_OK;
}

// Takes the copy apart in order: transaction, metadata copy, links, type hook. The caller's own
// reference is not used up and still has to be released, as FinishSave does for the metadata
// handle. A failure to end the transaction is kept and returned at the end, while a failure with
// the metadata copy returns at once.
TarnError Tarn_DiscardWorkingCopy(TarnHandle handle)
{
   CastwellHandleState *c = CastwellSDKGetHandleState(handle, 0, nullptr);
   if (c == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Log("%s. handleId = %d\n", "Tarn_DiscardWorkingCopy", (int)handle);
   HeldLock cl(c);
   if (!c->isWorkingCopy) {
      return TARN_E_NOT_A_WORKING_COPY;
   }
   TarnError remembered = TARN_OK;
   // Ends the transaction only in state 1; a copy whose save has begun or finished skips this.
   if (c->workingVmdbCtx != nullptr && c->parent == nullptr && c->changeState == 1) {
      int ret = Vmdb_EndTransaction(c->workingVmdbCtx, false);
      if (ret < 0) {
         remembered = TARN_LOG_ERROR(TARN_E_VMDB, "vmdb error = %d.", ret);
      }
   }
   if (c->metadataHandle != 0) {
      TarnError err = Tarn_DiscardWorkingCopy(c->metadataHandle);
      if (err != TARN_OK) {
         return err;
      }
      Tarn_ReleaseHandle(c->metadataHandle);
      c->metadataHandle = 0;
   }
   CastwellHandleState *o = c->original;
   if (o != nullptr) {
      {
         // The inner scope drops the original's lock before the original's reference is released
         // below, since that release may be the last one.
         HeldLock ol(o);
         if (c->wcOptions == 0 && o->workingCopy == c) {
            o->workingCopy = nullptr;
            Tarn_ReleaseHandle(handle);
         }
      }
      c->original = nullptr;
      Tarn_ReleaseHandle(o->id.load());
   }
   // The hook finds the original already unlinked here. At the end of a save it runs while the
   // original is still linked, so an implementation must cope with both.
   if (c->ops->DiscardWorkingCopy != nullptr) {
      c->ops->DiscardWorkingCopy(c);
   }
   c->changeState = 0;
   CastwellMarkHandleDeleted(handle);
   return remembered;
}

TarnHandle Tarn_SaveWorkingCopy(TarnHandle handle, TarnEventProc proc, void *clientData)
{
   return Tarn_SaveWorkingCopyEx(handle, 0, proc, clientData);
}

// Carries the save as far as it goes without waiting, so the returned job may already be complete.
// Refusals are reported through the job as well; 0 means that no job could be made.
TarnHandle Tarn_SaveWorkingCopyEx(TarnHandle handle, uint32_t options, TarnEventProc proc,
                                  void *clientData)
{
   static const char *fn = "Tarn_SaveWorkingCopyEx";
   TarnHandle job = TarnJob_CreateJobWithCallback(proc, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, nullptr);
      return 0;
   }
   auto fail = [&](TarnError err) {
      TarnJob_ReportResultFromOneVM(job, 0, err);
      return job;
   };
   CastwellHandleState *c = CastwellSDKGetHandleState(handle, 0, nullptr);
   if (c == nullptr) {
      return fail(TARN_E_INVALID_ARG);
   }
   // Locked by hand rather than with HeldLock, so that a refusal is reported after the lock has
   // been given back.
   CastwellSDKLockHandleState(c);
   TarnError err = TARN_OK;
   if (c->wcOptions == 1 && c->isWorkingCopy) {
      Warning("%s: cannot save a read only copy\n", fn);
      err = TARN_E_FAIL;
   } else if (!c->isWorkingCopy || c->original == nullptr || c->changeState != 1) {
      err = TARN_E_NOT_A_WORKING_COPY;
   } else if ((err = CastwellFile_CheckWritable(c->original->xmlFile)) != TARN_OK) {
      TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME,
                                    CastwellFile_GetPathName(c->original->xmlFile));
   } else if (!Persistent(c)) {
      err = TARN_E_NOT_SUPPORTED_ON_HANDLE_TYPE;
   }
   if (err != TARN_OK) {
      CastwellSDKUnlockHandleState(c);
      return fail(err);
   }
   Tarn_ReleaseHandle(c->saveJobHandle);
   // The reference for saveJobHandle, given back in FinishSave. The caller keeps the one that came
   // with the job.
   Tarn_AddRefHandle(job);
   c->saveJobHandle = job;
   c->saveOptions = options;
   c->changeState = 2;
   c->commitChanges = 1;
   c->warningsPosted = 0;
   Log("%s. handleId = %d handleState->handleType = %d\n", fn, (int)handle,
       (int)c->handleType.load());
   TQXI_ContinueHandleAsyncSave(c, TARN_OK);
   CastwellSDKUnlockHandleState(c);
   return job;
}

// Runs the save steps in the order 2, 3, 5, 4, 6, 7 until one has to wait, one fails or the last
// is done. Each step stores its successor before it calls a hook that may answer later. Example:
// CommitWorkingCopy sets later in step 2, the function returns with state 3, and the next call
// with TARN_OK goes on from 3 without committing again. In states 0 and 1 such a call does
// nothing.
void TQXI_ContinueHandleAsyncSave(CastwellHandleState *c, TarnError err)
{
   if (c == nullptr || c->handleType == TARN_HANDLETYPE_NONE) {
      return;
   }
   HeldLock cl(c);
   Log("%s. handle = %d handleType = %d, changeState = %d, commitChanges = %d, resultErr = "
       "%lu\n",
       "TQXI_ContinueHandleAsyncSave", (int)c->id.load(), (int)c->handleType.load(),
       (int)c->changeState, (int)c->commitChanges, (unsigned long)err);
   if (err != TARN_OK) {
      // A VM that stops during the commit does not end the save, because the commit's own answer
      // is still to come. Finishing now would complete the job and unlink the original too early.
      if (TARN_ERROR_CODE(err) == TARN_E_VM_NOT_RUNNING &&
          c->handleType == TARN_HANDLETYPE_VM && c->changeState == 3) {
         Log("%s: a power off is detected while saving a workingcopy, however need to wait for "
             "VMHS cmd to return, tqxFile=%s, handleId=%d\n",
             "TQXI_ContinueHandleAsyncSave", c->configPath != nullptr ? c->configPath : "",
             (int)c->id.load());
         return;
      }
      FinishSave(c, err, false);
      return;
   }
   CastwellHandleState *o = c->original;
   for (;;) {
      bool later = false;
      switch (c->changeState) {
      case 2:
         c->changeState = 3;
         if (c->commitChanges && c->ops->CommitWorkingCopy != nullptr) {
            err = c->ops->CommitWorkingCopy(c, 1, &later);
            if (err != TARN_OK) {
               FinishSave(c, err, false);
               return;
            }
            if (later) {
               return;
            }
         }
         break;
      case 3:
         /* The VM back end's two commit steps have no operation here. */
         c->changeState = 5;
         break;
      case 5:
         c->changeState = 4;
         break;
      case 4:
         // A copy that shares the original's document has nothing to copy back.
         if (o != nullptr && o->xmlFile != nullptr && c->xmlFile != nullptr &&
             o->xmlFile != c->xmlFile) {
            HeldLock ol(o);
            err = CastwellFile_CopyContents(o->xmlFile, c->xmlFile);
            if (err != TARN_OK) {
               FinishSave(c, err, false);
               return;
            }
         }
         c->changeState = 6;
         // At this point only the original's document has the new contents. The hook runs before
         // CastwellFile_Save in step 6, and when it asks to wait, the save goes on with that step.
         if (o != nullptr && o->ops->ReloadAfterSave != nullptr) {
            o->ops->ReloadAfterSave(o, &later);
            if (later) {
               return;
            }
         }
         break;
      case 6:
         if (o != nullptr && o->xmlFile != nullptr) {
            HeldLock ol(o);
            err = CastwellFile_Save(o->xmlFile);
            if (err != TARN_OK) {
               FinishSave(c, err, false);
               return;
            }
         }
         c->changeState = 7;
         // A type with this hook takes over the ending: the function returns, and step 7 runs only
         // after another call here. Without the hook the loop goes straight on.
         if (c->ops->FinishSave != nullptr) {
            err = c->ops->FinishSave(c);
            if (err != TARN_OK) {
               FinishSave(c, err, false);
            }
            return;
         }
         break;
      case 7:
         if (c->ops->DiscardWorkingCopy != nullptr) {
            c->ops->DiscardWorkingCopy(c);
         }
         // The original is already saved by now, so posted warnings do not undo anything. They
         // turn the result into TARN_E_SAVE_WARNINGS_POSTED only if the caller set bit 0 of the
         // save options; with options 0 the same save reports TARN_OK.
         FinishSave(c,
                    c->warningsPosted && (c->saveOptions & 1) != 0
                       ? (TarnError)TARN_E_SAVE_WARNINGS_POSTED
                       : (TarnError)TARN_OK,
                    true);
         return;
      default:
         return;
      }
   }
}

// Gives the copy an internal job whose event resumes the save. A second call finds jobHandle set
// and returns at once, so that one event does not advance the save twice.
TarnError CastwellSubscribeToJobCompletion(CastwellHandleState *c)
{
   if (c == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (c->jobHandle != 0) {
      return TARN_OK;
   }
   TarnError err = TarnJob_Create(&c->jobHandle);
   if (err != TARN_OK) {
      return err;
   }
   return Tarn_SubscribeToEvents(
      c->jobHandle, 2,
      [](TarnHandle, int, TarnHandle, void *clientData) {
         TQXI_ContinueHandleAsyncSave(static_cast<CastwellHandleState *>(clientData), TARN_OK);
      },
      c);
}

// The caller receives a reference of its own and must release it. The result is 0 for a handle
// that is not a copy, and also for a copy whose save or discard has already unlinked the original.
TarnHandle CastwellGetOriginalHandle(TarnHandle handle)
{
   CastwellHandleState *c = CastwellSDKGetHandleState(handle, 0, nullptr);
   if (c == nullptr || c->original == nullptr) {
      return 0;
   }
   TarnHandle id = c->original->id.load();
   Tarn_AddRefHandle(id);
   return id;
}

// An unknown handle counts as not a copy. FinishSave leaves the flag set, so a true result does
// not mean that the copy can still be saved.
bool CastwellIsWorkingCopy(TarnHandle handle)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, 0, nullptr);
   return s != nullptr && s->isWorkingCopy != 0;
}

// Gives the document its path, runs the type's hook and then writes the file, last, so that it
// includes what the hook changed. Each step runs only if the one before it worked.
TarnError Tarn_MakeHandlePersistent(TarnHandle handle, const char *pathName)
{
   Log("%s. pathNameArg = %s\n", "Tarn_MakeHandlePersistent",
       pathName != nullptr ? pathName : "(null)");
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, 0, nullptr);
   if (s == nullptr) {
      return TARN_OK;
   }
   HeldLock l(s);
   if (pathName == nullptr || !TarnMsg_IsValidString(pathName)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   if (!Persistent(s) || s->xmlFile == nullptr) {
      return TARN_E_NOT_SUPPORTED_ON_HANDLE_TYPE;
   }
   TarnError err = CastwellFile_MakePersistent(s->xmlFile, pathName);
   if (err == TARN_OK && s->ops->PrepareToPersist != nullptr) {
      err = s->ops->PrepareToPersist(s);
   }
   if (err == TARN_OK) {
      err = CastwellFile_Save(s->xmlFile);
   }
   return err;
}

} // extern "C"
