/*
 * When a change of the offline handle's configuration reaches the file: the
 * write-back, the validity and mutability checks that come before any
 * change, the input checks of the entry points, and batches that group
 * several changes into one write.
 *
 * Invariants: the file is written only while the dictionary holds a change,
 * always whole, through the dictionary's temporary file and atomic rename;
 * a listener hears only of real writes; a failed write keeps the change in
 * memory and still marked modified, so the next write-back tries again.
 */
#include "zestroOffline/zestroOfflineInt.h"

#include <stdlib.h>

#include "file/fileIO.h"
#include "log/log.h"
#include "unicode/unicodeBase.h"
#include "zestroOffline/zestroHostLog.h"

namespace {

// Takes the path as it stands in the handle. The write-back also comes here when no path is set,
// and %s needs a string, so a NULL path is printed as "<null>".
void AppendWriteError(ZestroOffline *handle, MsgList **messages)
{
   MsgList_Append(messages, MSGID(zestro.tqx.write.error) "Unable to write TQX file: %s.",
                  handle->path != NULL ? handle->path : "<null>");
}

}  // namespace

extern "C" {

// The listener gets its own data and a freshly built result, so the messages of the write do not
// reach it through that result. A commit in ZestroOffline_EndBatch comes here with the handle's
// lock still held, so the listener then runs inside the lock.
void ZestroOfflineNotifyChange(ZestroOffline *handle)
{
   if (handle->changeListener == NULL) {
      return;
   }
   ZestroOfflineResult result;
   handle->changeListener(handle->changeListenerData, result.get());
}

bool ZestroOfflineWrite(ZestroOffline *handle, MsgList **messages)
{
   static const char fn[] = "ZestroOfflineWrite";
   if (!Dictionary_IsModified(handle->dict)) {
      return true;
   }
   if (handle->placeholder || handle->path == NULL) {
      /* Stand-in content (after a failed reload or after the VM left) must
       * never replace the configuration file. */
      Warning("%s: the configuration in memory is not the file's; not writing it.\n", fn);
      AppendWriteError(handle, messages);
      return false;
   }
   bool mustRewrite = false;
   // The hash update comes before the file is opened. If it fails, the file has not been touched
   // and the dictionary is still marked modified.
   if (!Zestro_ConfigHashUpdate(handle->path, 0, &mustRewrite)) {
      Log("%s: Failed to update hash.\n", fn);
      return false;
   }

   FileIODescriptor fd;
   // Gives the descriptor a defined invalid state, because the failure path below hands it to
   // ZestroOfflineCloseFile even when the open did not succeed.
   FileIO_Invalidate(&fd);
   FileIOResult opened =
      FileIO_Open(&fd, handle->path, FILEIO_ACCESS_WRITE, FILEIO_ACTION_OPEN_EXISTING);
   // A failed open reports twice: the cause from FileIO here, then the line that names the file
   // from AppendWriteError below.
   if (opened != FILEIO_SUCCESS) {
      MsgList_AppendStr(messages, FileIO_MsgError(opened));
   } else if (Dictionary_WriteFile(handle->dict, &fd, NULL, messages)) {
      const ZestroOfflinePlatform *platform = &handle->platform;
      // The hook runs after a successful write, while the descriptor is still open and before the
      // listener is told. It needs both pointers: a platform without client data gets no call even
      // if the hook is set.
      if (platform->clientData != NULL && platform->postWriteHook != NULL) {
         platform->postWriteHook(platform->clientData, handle->dict, handle->userRing,
                                 messages);
      }
      ZestroOfflineCloseFile(&fd, handle->path);
      ZestroOfflineNotifyChange(handle);
      return true;
   }
   AppendWriteError(handle, messages);
   ZestroOfflineCloseFile(&fd, handle->path);
   return false;
}

// The listener and its data are replaced together under the lock, so a thread that also holds the
// lock never sees one paired with the other's predecessor. Passing NULL removes the listener and
// drops the data pointer too.
void ZestroOffline_SetChangeListener(ZestroOffline *handle,
                                     ZestroOfflineChangeListener listener, void *data)
{
   ZestroOfflineLockGuard guard(handle);
   handle->changeListener = listener;
   handle->changeListenerData = listener != NULL ? data : NULL;
}

bool ZestroOfflineCheckConfigValid(ZestroOffline *handle, ZestroResult *result)
{
   if (ZestroOfflineIsConfigValid(handle)) {
      return true;
   }
   // An invalid configuration gets one more chance: if there is a path, the file is read again,
   // and a good reload lets the method go on. Messages of a failed reload go into the caller's
   // result ahead of the general error.
   if (handle->path != NULL && ZestroOfflineReload(handle, &result->msgList)) {
      return true;
   }
   Zestro_SetErrorMsg(result, MSGID(zestro.method.invalidConfig)
                      "The virtual machine configuration is invalid.");
   return false;
}

// True is the refusal here, and result then holds the reason. A caller has to stop on true,
// whereas with ZestroOfflineCheckConfigValid it stops on false.
bool ZestroOfflineCheckMutable(ZestroOffline *handle, const char *object, const char *method,
                               ZestroResult *result)
{
   if (!handle->readOnly) {
      return false;
   }
   // At most one specific reason is added, and encryption wins over a legacy configuration. A
   // handle that is read-only for another reason gets just the closing error below.
   if (handle->locked) {
      MsgList_Append(&result->msgList, MSGID(zestro.method.mutableLocked)
                     "The operation failed because the virtual machine is encrypted and must "
                     "be unlocked in order to allow modification.");
   } else if (ZestroOfflineIsLegacy(handle)) {
      MsgList_Append(&result->msgList, MSGID(zestro.method.mutableLegacy)
                     "The operation failed because the legacy configuration is no longer "
                     "supported. Upgrade the virtual machine or retry the operation on a "
                     "compatible product.");
   }
   if (object != NULL && method != NULL) {
      Zestro_SetErrorMsg(result, MSGID(zestro.method.mutable)
                         "Command '%s.%s' cannot apply to a read-only copy.", object, method);
   } else {
      Zestro_SetErrorMsg(result, MSGID(zestro.connect.immutable)
                         "The virtual machine configuration may not be modified.");
   }
   return true;
}

bool ZestroOfflineCheckEnumInput(ZestroResult *result, const char *name, uint32_t count,
                                 int32_t value)
{
   // Both sides are widened to 64 bits because comparing a signed value with the unsigned count
   // directly would turn -1 into 4294967295. With count 4, the values 0 to 3 pass, while 4 and -1
   // are refused with the range "0-3"; with count 0 nothing passes.
   if (value >= 0 && (int64_t)value < (int64_t)count) {
      return true;
   }
   Zestro_SetErrorMsg(result, MSGID(zestro.input.enum.range)
                      "Enumerated input '%s' (%d) is not within range 0-%d.", name, value,
                      (int)((int64_t)count - 1));
   return false;
}

bool ZestroOfflineCheckStringInput(ZestroResult *result, const char *name, const char *text)
{
   if (Unicode_IsBufferValid(text, -1, STRING_ENCODING_UTF8)) {
      return true;
   }
   // The rejected bytes are escaped before they go into the message, so the error text does not
   // carry the bad encoding onward. The escaped copy belongs to this function and is freed once
   // the message is formatted.
   char *escaped = Unicode_EscapeBuffer(text, -1, STRING_ENCODING_UTF8);
   Zestro_SetErrorMsg(result, MSGID(zestro.input.string.encoding)
                      "String input '%s' is not encoded in UTF-8 ('%s').", name,
                      escaped != NULL ? escaped : "");
   free(escaped);
   return false;
}

bool ZestroOffline_BeginBatch(ZestroOffline *handle, ZestroCallback callback, void *clientData)
{
   if (handle == NULL) {
      return false;
   }
   ZestroOfflineResult result;
   bool ok = true;
   ZestroOfflineLockGuard guard(handle);
   // Batches do not nest. A second begin fails, but the batch already open stays open and still
   // needs just one end.
   if (handle->batchOpen) {
      Zestro_SetErrorMsg(result.get(), MSGID(zestroOffline.gotBatch)
                         "An offline batch is already in progress.");
      ok = false;
   } else {
      handle->batchOpen = true;
   }
   ZestroOfflineDeliverHint(handle, ZESTRO_OFFLINE_HINT_BATCH, true);
   // The lock is given up before Complete, so the callback runs without it and may call entry
   // points that take it.
   guard.Release();
   return result.Complete(callback, clientData, ok);
}

bool ZestroOffline_EndBatch(ZestroOffline *handle, ZestroCallback callback, void *clientData,
                            int32_t mode)
{
   if (handle == NULL) {
      return false;
   }
   ZestroOfflineResult result;
   ZestroOfflineLockGuard guard(handle);
   if (!handle->batchOpen) {
      Zestro_SetErrorMsg(result.get(), MSGID(zestroOffline.noBatch)
                         "An offline batch is not in progress.");
      ZestroOfflineDeliverHint(handle, ZESTRO_OFFLINE_HINT_BATCH, false);
      guard.Release();
      return result.Complete(callback, clientData, false);
   }
   // This check comes after the one for an open batch, so a bad mode without a batch is reported
   // as a missing batch. No batch hint is sent here, since the batch goes on.
   if (mode != ZESTRO_OFFLINE_BATCH_COMMIT && mode != ZESTRO_OFFLINE_BATCH_DISCARD) {
      /* A caller error: refused before anything changes, the batch stays open. */
      Zestro_ErrorInvalidArgument(result.messages());
      guard.Release();
      return result.Complete(callback, clientData, false);
   }

   bool ok;
   if (mode == ZESTRO_OFFLINE_BATCH_COMMIT) {
      ok = ZestroOfflineWrite(handle, result.messages());
   } else {
      Dictionary_Clear(handle->dict);
      ok = ZestroOfflineReload(handle, result.messages());
   }
   // The batch closes whatever the outcome. After a failed commit the change is still in the
   // dictionary, but it no longer belongs to a batch.
   handle->batchOpen = false;
   // The flag is true just for a commit whose write succeeded. A discard passes false even when
   // its reload went well.
   Zestro_HostLogCleanup(handle->path, mode == ZESTRO_OFFLINE_BATCH_COMMIT && ok,
                         &handle->hostLog);
   ZestroOfflineDeliverHint(handle, ZESTRO_OFFLINE_HINT_BATCH, false);
   guard.Release();
   return result.Complete(callback, clientData, ok);
}

}  // extern "C"
