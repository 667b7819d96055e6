/*
 * The offline handle's life: creation, references, loading from the
 * configuration file (with its on-disk lock), reloading, the connection
 * state reported by the online core, the hooks of a hosting platform and
 * the queries over the loaded configuration.
 *
 * A handle whose load failed keeps what the completed steps set (path,
 * file lock, partly loaded configuration) and stays read-only; its owner
 * releases it.  An encrypted configuration is unlocked with the ring, the
 * password or the key cache given, or with the keys the handle's
 * key-locator state can find; a configuration that cannot be unlocked
 * fails to open, or, at a reload, stays loaded locked and read-only.
 */
#include "disklib/diskLib.h"
#include "zestroOffline/zestroOfflineInt.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "config/configOpsDict.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "core/err.h"
#include "system/hostinfo.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "preferences/preference.h"
#include "snapshot/snapshot.h"
#include "undopoint/undopoint.h"
#include "keySafe/keySafe.h"
#include "keyLocator/keyLocatorCache.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "vmencryptor/vmEncryptorPassword.h"
#include "zestroOffline/zestroCrypto.h"

namespace {

/* The host setting of the wait for the configuration's file lock (ms). */
const char kLockWaitKey[] = "zestro.offline.lockWaitMsec";

/* Set once the first handle registered the back ends; see ZestroOfflineNew. */
bool gRegistered = false;

// Frees each path, then the array, and resets the list to empty, so a second call finds a count of
// 0 and a NULL array. The list structure itself stays, as it is embedded in the handle.
void FreePathList(ZestroOfflinePathList *list)
{
   for (uint32_t i = 0; i < list->count; i++) {
      free(list->paths[i]);
   }
   free(list->paths);
   list->paths = NULL;
   list->count = 0;
}

/* Drops the messages appended to *list since it was before. */
void DropNewMessages(MsgList **list, MsgList *before)
{
   // New messages sit at the head, so dropping nodes until the old head comes up leaves the older
   // ones untouched. With before equal to NULL the whole list goes.
   while (*list != NULL && *list != before) {
      MsgList *node = *list;
      *list = node->next;
      // Cut loose first, so that MsgList_Free gets a list of one node and cannot reach the
      // messages that stay.
      node->next = NULL;
      MsgList_Free(node);
   }
}

/* Takes the on-disk lock of the configuration: exclusive, or shared on a
 * file system that refuses the exclusive one.  The wait for a holder is a
 * host setting, so that tests need not sit through it. */
bool LockConfigFile(ZestroOffline *handle, ZestroResult *result)
{
   int error = 0;
   MsgList *before = result->msgList;
   int32_t wait = Preference_GetLong((int32_t)FILEIO_LOCK_WAIT_MSEC, kLockWaitKey);
   // A negative setting is raised to 0 before the cast; -1 cast directly would become a wait of
   // 4294967295 ms.
   FileLockToken *token = FileLock_Lock(handle->path, false, wait < 0 ? 0 : (uint32_t)wait,
                                        &error, &result->msgList);
   // Only a refusal by the file system or its permissions leads to the shared lock. A lock held
   // elsewhere (EAGAIN) is reported as it is, since sharing would defeat the holder's exclusive
   // claim.
   if (token == NULL && (error == EROFS || error == EACCES)) {
      // The refusal's messages go before the second try, so that a shared lock that succeeds
      // leaves no error text in the result.
      DropNewMessages(&result->msgList, before);
      token = FileLock_Lock(handle->path, true, 0, &error, &result->msgList);
   }
   if (token == NULL) {
      ZestroOfflineLockError(handle, error, &result->msgList);
      Zestro_NormalizeError(result);
      return false;
   }
   // From here the handle owns the token until ZestroOffline_GiveUpFileLock or the last release; a
   // later load step that fails does not drop it.
   handle->fileLock = token;
   return true;
}

/* Opens the configuration read-write, else read-only (noted in the handle);
 * without blocking, so that a FIFO in its place cannot hang the open (the
 * load then refuses anything but a regular file). */
bool OpenConfigFile(ZestroOffline *handle, FileIODescriptor *fd, ZestroResult *result)
{
   if (FileIO_Open(fd, handle->path,
                   FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_NONBLOCK,
                   FILEIO_ACTION_OPEN_EXISTING) == FILEIO_SUCCESS) {
      handle->openedReadOnly = false;
      return true;
   }
   // Any failure of the read-write open leads here, not just a lack of permission. If this one
   // fails too, openedReadOnly keeps its former value.
   if (FileIO_Open(fd, handle->path, FILEIO_ACCESS_READ | FILEIO_ACCESS_NONBLOCK,
                   FILEIO_ACTION_OPEN_EXISTING) == FILEIO_SUCCESS) {
      handle->openedReadOnly = true;
      return true;
   }
   // The error text describes the last system error, that of the read-only attempt, so no other
   // system call should be put between the two.
   Zestro_SetErrorMsg(result, MSGID(dictionary.load.openFailed) "Cannot open file \"%s\": %s.\n",
                      handle->path, Err_ErrString());
   return false;
}

/* The ring of a password given or kept for the VM; NULL with R set. */
KeySafeUserRing *PasswordRing(ZestroOffline *handle, const char *password, ZestroResult *result)
{
   static const char fn[] = "ZestroOffline_Init";
   KeySafeUserRing *ring = NULL;
   if (KeySafeUserRing_Create(&ring) != KEYSAFE_ERROR_SUCCESS) {
      Zestro_SetErrorMsg(result, MSGID(zestro.no.memory) "Out of memory.");
      Warning("%s: unable to create user ring\n", fn);
      return NULL;
   }
   char *cipher = NULL;
   // The cipher is read from the file itself, so handle->path must be set and the file readable
   // before a password can be turned into a ring.
   if (KeyLocator_ExtractCipherFromConfigFile(handle->path, &cipher) != KEYLOCATOR_ERROR_SUCCESS) {
      Zestro_SetErrorMsg(result, MSGID(zestro.crypto.error)
                         "Could not determine virtual machine encryption format.");
      Warning("%s: unable to extract cipher\n", fn);
      KeySafeUserRing_Destroy(ring);
      return NULL;
   }
   /* No state: the key is derived once, with the salt of the VM's own safe. */
   KeySafeError err = KeySafeUserRing_AddPassphrase(ring, password, cipher, NULL);
   free(cipher);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      Zestro_SetErrorMsg(result, MSGID(zestro.crypto.passphrase.error)
                         "Unable to decrypt virtual machine.");
      Warning("%s: unable to add passphrase to user ring\n", fn);
      KeySafeUserRing_Destroy(ring);
      return NULL;
   }
   // The caller owns the ring; each failing path above destroys it before returning NULL.
   return ring;
}

/* Unlocks with the key material given (or kept for the VM); FALSE with R
 * set.  The caller's texts and ring stay the caller's. */
bool UnlockConfig(ZestroOffline *handle, const char *password, KeySafeUserRing *userRing,
                  const char *keyCache, ZestroResult *result)
{
   static const char fn[] = "ZestroOffline_Init";
   bool ringGiven = false;
   // A ring takes precedence over a password, and the password is then ignored with a warning.
   if (userRing != NULL) {
      if (password != NULL) {
         Warning("%s: both userRing and password given. Using userRing.\n", fn);
      }
      KeySafeUserRing *copy = NULL;
      if (KeySafeUserRing_Clone(userRing, &copy) != KEYSAFE_ERROR_SUCCESS) {
         Zestro_SetErrorMsg(result, MSGID(zestro.keysafe.clone) "Unable to clone keysafe.");
         Warning("%s: unable to clone user ring\n", fn);
         return false;
      }
      // The old ring is freed only once the clone exists: a failed clone leaves the handle as it
      // was, and a caller may even pass the handle's own ring.
      ZestroOfflineRingFree(handle->userRing);
      handle->userRing = copy;
      ringGiven = true;
   } else {
      char *kept = NULL;
      // Without ring or password, a password kept for the VM is tried, but only if the clear part
      // of the configuration holds "encryption.encryptedKey". Just the presence of that entry
      // matters here; its text is discarded at once.
      if (password == NULL) {
         char *encryptedKey =
            Dictionary_GetStringPlain(handle->dict, NULL, "encryption.encryptedKey");
         if (encryptedKey != NULL) {
            Crypto_FreeSecretString(encryptedKey);
            kept = VMEncryptor_GetEncryptedPassword(handle->path);
         }
      }
      // A given password wins even when it is an empty text, because only NULL sends the search to
      // the kept one.
      const char *use = password != NULL ? password : kept;
      if (use != NULL) {
         KeySafeUserRing *ring = PasswordRing(handle, use, result);
         // PasswordRing is done with the text, so it is freed here once, ahead of the check, for
         // success and failure alike.
         Crypto_FreeSecretString(kept);
         if (ring == NULL) {
            return false;
         }
         ZestroOfflineRingFree(handle->userRing);
         handle->userRing = ring;
         // Set for a kept password too. It decides below which error text applies and whether a
         // ring still has to be derived.
         ringGiven = true;
      }
   }

   // An empty key cache text counts as none given.
   bool withCache = keyCache != NULL && keyCache[0] != '\0';
   if (withCache) {
      // The import goes into the handle's key-locator state, which outlives this call, so a later
      // reload unlocks with the same state.
      KeyLocatorError err =
         KeyLocatorState_ImportCache(handle->keyLocatorState, keyCache, strlen(keyCache));
      if (err != KEYLOCATOR_ERROR_SUCCESS) {
         Zestro_SetErrorMsg(result, MSGID(zestro.crypto.passphrase.error)
                            "Unable to decrypt virtual machine.");
         Warning("%s: unable to import key cache: %s\n", fn, KeyLocator_Err2String(err));
         return false;
      }
   }
   // The unlock's own messages go to the log only; the result gets one of the two texts below.
   // Which one depends on whether key material was at hand: "wrong" if so, "missing" if the
   // key-locator state had to find a key by itself.
   MsgList *own = NULL;
   if (!Dictionary_Unlock(handle->dict, handle->keyLocatorState, handle->userRing, &own)) {
      MsgList_Log(own);
      MsgList_Free(own);
      if (withCache || ringGiven) {
         Zestro_SetErrorMsg(result, MSGID(zestro.tqx.encrypted.wrong)
                            "Decryption key does not decrypt configuration file '%s'.",
                            handle->path);
      } else {
         Zestro_SetErrorMsg(result, MSGID(zestro.tqx.encrypted.missing)
                            "Missing decryption key for configuration file '%s'.",
                            handle->path);
      }
      return false;
   }
   MsgList_Free(own);
   // The state alone unlocked the configuration, so the ring is taken from its key safe and kept
   // in the handle. With a ring, a password or a cache given, handle->userRing stays as set above.
   if (!withCache && !ringGiven &&
       !ZestroOfflineDeriveUserRing(handle, &handle->userRing, &result->msgList)) {
      Zestro_NormalizeError(result);
      return false;
   }
   return true;
}

/* The load steps of ZestroOffline_Init, the lock held; FALSE with R set. */
bool InitLocked(ZestroOffline *handle, const char *path, bool lockFile, const char *password,
                KeySafeUserRing *userRing, const char *keyCache, ZestroResult *result)
{
   if (path == NULL || path[0] == '\0') {
      Zestro_SetErrorMsg(result, MSGID(zestro.invalid.tqx) "Invalid TQX path.");
      Warning("%s: passed NULL tqxPath (invalid)\n", "ZestroOffline_Init");
      return false;
   }
   // The old path is freed before the new one is read, so path must not be the handle's own
   // string.
   free(handle->path);
   handle->path = File_FullPath(path);
   if (handle->path == NULL) {
      Zestro_SetErrorMsg(result, MSGID(zestro.invalid.tqx) "Invalid TQX path.");
      return false;
   }
   /* A device or FIFO in the configuration's place gets no lock directory
    * beside it (in /dev, say); its load is refused below. */
   struct stat st;
   // A stat that fails, as for a missing file, leaves this false, so the lock is still tried and
   // ZestroOfflineLockError gets to explain the failure.
   bool other = stat(handle->path, &st) == 0 && !S_ISREG(st.st_mode);
   // A handle that already holds a file lock keeps it and does not lock a second time.
   if (lockFile && !other && handle->fileLock == NULL && !LockConfigFile(handle, result)) {
      return false;
   }

   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   if (!OpenConfigFile(handle, &fd, result)) {
      return false;
   }
   bool loaded = Dictionary_LoadFromFile(handle->dict, &fd, &result->msgList);
   // The descriptor is needed for the load alone and is closed before the outcome is looked at, so
   // both outcomes release it.
   ZestroOfflineCloseFile(&fd, handle->path);
   if (!loaded) {
      Zestro_NormalizeError(result);
      Zestro_SetErrorMsg(result, MSGID(zestro.tqx.load.error)
                         "Unable to load configuration file '%s'.", handle->path);
      return false;
   }

   handle->locked = false;
   if (Dictionary_IsEncrypted(handle->dict)) {
      // Set before the attempt, so that a failed unlock leaves the handle marked as locked; only
      // success clears it.
      handle->locked = true;
      if (!UnlockConfig(handle, password, userRing, keyCache, result)) {
         return false;
      }
      handle->locked = false;
   }

   Zestro_ConfigHashMatches(handle->path, handle->dict);
   // Must follow the unlocking: while handle->locked is set the check skips the data file keys and
   // would accept a configuration whose keys cannot be had.
   if (!ZestroOfflineIsConfigValid(handle)) {
      Zestro_SetErrorMsg(result, MSGID(zestro.offline.corruptTqxFile)
                         "The configuration file of the virtual machine is corrupted.");
      return false;
   }
   // The first place where a new handle can become writable. The returns above come earlier, so a
   // first load that fails leaves readOnly at the TRUE set by ZestroOfflineNew.
   handle->readOnly = ZestroOfflineIsLegacy(handle) || handle->locked;
   handle->fileLoaded = true;
   handle->placeholder = false;
   return true;
}

bool RingIsEmpty(const KeySafeUserRing *ring)
{
   return KeySafeUserRing_IsEmpty(ring);
}

}  // namespace

// Ends an operation: a failure that has not yet put the result in the error state is normalized
// first, then the callback, if there is one, is told of success or failure. The result belongs to
// this object, so a callback must copy what it wants to keep.
bool ZestroOfflineResult::Complete(ZestroCallback callback, void *clientData, bool succeeded)
{
   if (!succeeded && result_.m_status != ZESTRO_STATUS_ERROR) {
      Zestro_NormalizeError(&result_);
   }
   if (callback != NULL) {
      callback(clientData, &result_);
   }
   return succeeded;
}

// Tells whether the directory holding path is dir or lies below it. Both are resolved with
// realpath, so links and ".." cannot mislead the comparison, but both directories must exist;
// otherwise the answer is FALSE. The file itself need not exist.
bool ZestroOfflineIsInside(const std::string &path, const std::string &dir)
{
   if (path.empty() || dir.empty()) {
      return false;
   }
   char *fileDir = nullptr;
   File_GetPathName(path.c_str(), &fileDir, nullptr);
   // A bare file name has no directory part and is looked up in the current directory.
   char *a = realpath(fileDir != nullptr && fileDir[0] != '\0' ? fileDir : ".", nullptr);
   char *b = realpath(dir.c_str(), nullptr);
   bool inside = false;
   if (a != nullptr && b != nullptr) {
      std::string under = b;
      // The slash keeps the prefix test to whole names: for dir "/vms/a", a file in "/vms/a/b"
      // matches "/vms/a/", one in "/vms/ab" does not. The root "/" already ends in one.
      if (under.back() != '/') {
         under += '/';
      }
      // The resolved directory has no trailing slash, so a file directly in "/vms/a" fails the
      // prefix test and needs the comparison for equality.
      inside = strcmp(a, b) == 0 || strncmp(a, under.c_str(), under.size()) == 0;
   }
   free(a);
   free(b);
   free(fileDir);
   return inside;
}

extern "C" {

/* ---- Life ---- */

ZestroOffline *ZestroOfflineNew(bool snapshotMode)
{
   // Zeroed memory gives NULL pointers and false flags, on which ZestroOffline_Release relies when
   // it is called for a half-built handle.
   ZestroOffline *handle = (ZestroOffline *)calloc(1, sizeof *handle);
   if (handle == NULL) {
      return NULL;
   }
   // This reference is the creator's, to be given back with ZestroOffline_Release.
   handle->refCount = 1;
   Snapshot_Init(snapshotMode);
   /* Its disk queries (tools version, upgrade) open disks. */
   handle->diskLibStarted = DiskLib_Init();

   /* The first handle must be made before a second thread makes one. */
   if (!gRegistered) {
      // Process-wide and done once, so the undo point mode follows the snapshotMode of the first
      // handle; a later handle with another value does not change it.
      ZestroOfflineRegisterAll();
      Undopoint_SetMode(snapshotMode);
      gRegistered = true;
   }

   // The lock is recursive because guarded functions nest: ZestroOfflineGetConfigOps takes it
   // although its caller already holds it.
   handle->lock = MXUser_CreateRecLock(NULL, ZESTRO_OFFLINE_LOCK_RANK);
   handle->dict = Dictionary_Create();
   // configOps works on this very dictionary, so reloads refill or clear handle->dict in place and
   // do not replace it.
   ConfigOps_InitDict(&handle->configOps, handle->dict);

   // The state gets the bare handle as callback data, without a reference. That holds because
   // ZestroOffline_Release destroys the state before it frees the handle.
   if (!KeyLocatorState_Create(ZestroOfflineKeyLocatorFollow, handle,
                               &handle->keyLocatorState)) {
      ZestroOffline_Release(handle);
      return NULL;
   }
   KeyLocatorState_EnableCache(handle->keyLocatorState);

   // Stays set until a load succeeds, so an unloaded handle cannot pass for a writable one.
   handle->readOnly = true;
   handle->openedReadOnly = false;
   handle->batchOpen = false;
   handle->toolsVersionKnown = false;
   handle->snapshotUid = 0;
   handle->toolsVersion = ZESTRO_OFFLINE_TOOLS_VERSION_UNKNOWN;
   return handle;
}

ZestroOffline *ZestroOffline_New(void)
{
   return ZestroOfflineNew(false);
}

// Needs no lock, as the count is atomic. The caller must already hold a reference, or the handle
// could be freed meanwhile. NULL passes through.
ZestroOffline *ZestroOffline_AddRef(ZestroOffline *handle)
{
   if (handle != NULL) {
      __atomic_add_fetch(&handle->refCount, 1, __ATOMIC_SEQ_CST);
   }
   return handle;
}

// Drops only the on-disk lock; the loaded configuration and the path remain, so
// ZestroOffline_RetakeFileLock can lock the same file again. Calling it without a lock held does
// nothing.
void ZestroOffline_GiveUpFileLock(ZestroOffline *handle)
{
   if (handle == NULL) {
      return;
   }
   ZestroOfflineLockGuard guard(handle);
   if (handle->fileLock != NULL) {
      FileLock_Unlock(handle->fileLock, NULL, NULL);
      handle->fileLock = NULL;
   }
}

// Succeeds at once, with the result untouched, if the lock is still held. Otherwise handle->path
// must be set by an earlier ZestroOffline_Init.
bool ZestroOffline_RetakeFileLock(ZestroOffline *handle, ZestroResult *result)
{
   if (handle == NULL) {
      return false;
   }
   ZestroOfflineLockGuard guard(handle);
   return handle->fileLock != NULL || LockConfigFile(handle, result);
}

void ZestroOffline_Release(ZestroOffline *handle)
{
   // The subtraction yields the new count: going from 2 to 1 returns here, going from 1 to 0 falls
   // through to the teardown. Since it is atomic, just one thread sees the 0.
   if (handle == NULL || __atomic_sub_fetch(&handle->refCount, 1, __ATOMIC_SEQ_CST) != 0) {
      return;
   }
   MXUser_AcquireRecLock(handle->lock);
   Snapshot_Exit();
   Dictionary_Free(handle->dict);
   handle->dict = NULL;
   if (handle->fileLock != NULL) {
      FileLock_Unlock(handle->fileLock, NULL, NULL);
      handle->fileLock = NULL;
   }
   free(handle->path);
   ZestroOfflineRingFree(handle->userRing);
   // The ring and the state go while the handle's memory is still valid, as the state's callback
   // data points to it.
   KeyLocatorState_Destroy(handle->keyLocatorState);
   ZestroOfflineSnapshotOpFree(handle->snapshotOp);
   handle->snapshotOp = NULL;
   ZestroOfflineDiskOpsFree(handle->diskOps);
   handle->diskOps = NULL;
   for (ZestroOfflinePathList &list : handle->extDiskPaths) {
      FreePathList(&list);
   }
   // Released before it is destroyed, and destroyed before the memory that holds its pointer is
   // freed.
   MXUser_ReleaseRecLock(handle->lock);
   MXUser_DestroyRecLock(handle->lock);
   // Comes after the disk operations were freed, so that they can still use the library, and only
   // if this handle started it.
   if (handle->diskLibStarted) {
      DiskLib_Exit();
   }
   free(handle);
}

// Passes a key request of the state on to the hosting platform. data is the handle given to
// KeyLocatorState_Create. Without client data or a callback the answer is FALSE.
bool ZestroOfflineKeyLocatorFollow(KeyLocatorState *state, void *data, KeyLocator *locator,
                                   uint8_t **keyData, size_t *keyLength, void *locatorRecord)
{
   ZestroOffline *handle = (ZestroOffline *)data;
   const ZestroOfflinePlatform *platform = &handle->platform;
   if (platform->clientData == NULL || platform->keyLocatorCallback == NULL) {
      return false;
   }
   return platform->keyLocatorCallback(state, platform->clientData, locator, keyData, keyLength,
                                       locatorRecord);
}

// Takes NULL as well: the handle's ring is passed here even when none was set yet.
void ZestroOfflineRingFree(KeySafeUserRing *ring)
{
   KeySafeUserRing_Destroy(ring);
}

// Ignores a descriptor that is not open, and only logs a failed close, so the outcome of a load
// does not depend on it.
void ZestroOfflineCloseFile(FileIODescriptor *fd, const char *path)
{
   if (FileIO_IsValid(fd) && FileIO_Close(fd) != FILEIO_SUCCESS) {
      Warning("Close failed on %s: %s\n", path, Err_ErrString());
   }
}

/* ---- Locking ---- */

void ZestroOfflineLock(ZestroOffline *handle)
{
   MXUser_AcquireRecLock(handle->lock);
}

void ZestroOfflineUnlock(ZestroOffline *handle)
{
   MXUser_ReleaseRecLock(handle->lock);
}

/* ---- Loading ---- */

bool ZestroOffline_Init(ZestroOffline *handle, ZestroCallback callback, void *clientData,
                        const char *path, bool lockFile, const char *password,
                        KeySafeUserRing *userRing, const char *keyCache)
{
   ZestroOfflineResult result;
   if (handle == NULL) {
      Zestro_ErrorNullClient(result.get());
      return result.Complete(callback, clientData, false);
   }
   ZestroOfflineLockGuard guard(handle);
   // The return value is not used; success is read from the result below. Each failing step in
   // InitLocked must therefore set an error there, or the load would be reported as done.
   InitLocked(handle, path, lockFile, password, userRing, keyCache, result.get());
   // This call's hold on the lock ends before the callback runs, so the callback may wait for
   // another thread that uses the handle.
   guard.Release();

   bool ok = result.ok();
   if (!ok) {
      Log("%s: Failed to initialize ZESTRO offline: %s\n", "ZestroOffline_Init",
          result.get()->errMsg);
   }
   return result.Complete(callback, clientData, ok);
}

// Turns the errno of a failed lock into a message for the user; it only appends text, and the
// caller sets the result's state.
void ZestroOfflineLockError(ZestroOffline *handle, int error, MsgList **messages)
{
   const char *path = handle->path;
   switch (error) {
   case EPERM:
   case EACCES:
   case EROFS:
      MsgList_Append(messages, MSGID(vmhs.vmPermissionsProblems)
                     "No permission to access this virtual machine.\n\n"
                     "Configuration file: %s.",
                     path);
      return;
   case ENOENT:
      // ENOENT blames the configuration file only if it is really absent. If the file exists,
      // something else was missing and the general text at the end applies.
      if (!File_Exists(path)) {
         MsgList_Append(messages, MSGID(vmhs.vmComponentMissing)
                        "The configuration file for this virtual machine cannot be found. It "
                        "might be missing from the virtual machine directory, or the path "
                        "specified to access this virtual machine might be incorrect.\n\n"
                        "Configuration file: %s.",
                        path);
         return;
      }
      break;
   case EAGAIN:
   case ELOOP:   /* A link where the lock directory belongs: never followed. */
      MsgList_Append(messages, MSGID(zestro.tqx.lock.filename)
                     "Unable to lock configuration file '%s'.", path);
      return;
   default:
      break;
   }
   Warning("%s: Unrecognized error code: %d\n", "ZestroOfflineLockError", error);
   MsgList_Append(messages, MSGID(vmhs.vmMiscProblems)
                  "A serious error occurred when accessing this virtual machine: %s\n\n"
                  "Configuration file: %s.",
                  Err_Errno2String(error), path);
}

bool ZestroOffline_InitMockup(ZestroOffline *handle, ZestroCallback callback,
                              void *clientData, const char *path, bool lockFile)
{
   static const char fn[] = "ZestroOffline_InitMockup";
   // The callback runs inside this call, before mockupState is set below, so it must not rely on
   // that value.
   if (!ZestroOffline_Init(handle, callback, clientData, path, lockFile, NULL, NULL, NULL)) {
      return false;
   }
   ZestroOfflineLockGuard guard(handle);
   ConfigOps *ops = &handle->configOps;
   // The first opening stores a power state of 0 and writes it out, so later openings find the
   // key. A failed write does not fail the call.
   if (ops->IsUnset(ops, "zestro.mockup.powerState")) {
      ops->SetInt(ops, 0, "zestro.mockup.powerState");
      ZestroOffline_WriteTqx(handle, NULL, NULL);
   }
   int32_t state = ops->GetInt(ops, 0, "zestro.mockup.powerState");
   handle->mockupState = 0;
   // A stored state of 2 counts only if the host name stored with it is this host's. After a move
   // to another host, or with no name stored, mockupState stays 0.
   if (state == 2) {
      char *hostName = ops->GetString(ops, NULL, "zestro.mockup.hostName");
      char *thisHost = Hostinfo_HostName();
      if (hostName != NULL && thisHost != NULL && strcmp(hostName, thisHost) == 0) {
         handle->mockupState = 2;
      }
      free(hostName);
      free(thisHost);
   }
   // For a stored 2 this logs the state that took effect, else the stored value: a 2 from another
   // host logs 0, while a stored 1 logs 1 although mockupState is 0.
   Log("%s: powerState = %d\n", fn, state == 2 ? handle->mockupState : state);
   return true;
}

/* ---- Reloading ---- */

void ZestroOfflineKeepVersions(Dictionary *dict, int32_t hwVersion, int32_t configVersion)
{
   // A version of 0 means "take what the dictionary holds", with 1 if it holds none. Afterwards
   // both keys exist, as ZestroOfflineIsConfigValid requires. Called with 13 and 0 on a cleared
   // dictionary, it stores hardware version 13 and configuration version 1.
   if (hwVersion == 0) {
      hwVersion = Dictionary_GetInt(dict, 1, "virtualHW.version");
   }
   if (configVersion == 0) {
      configVersion = Dictionary_GetInt(dict, 1, "config.version");
   }
   Dictionary_SetInt(dict, hwVersion, "virtualHW.version");
   Dictionary_SetInt(dict, configVersion, "config.version");
}

bool ZestroOfflineReloadEx(ZestroOffline *handle, bool afterRevert, MsgList **messages)
{
   static const char fn[] = "ZestroOfflineReloadEx";
   Dictionary *dict = handle->dict;
   // The only return that leaves the handle's load flags as they were; the others set fileLoaded,
   // even when the load failed.
   if (handle->snapshotView) {
      /* Its path is the VM's: loading it would make the copy the VM. */
      return false;
   }
   if (!Dictionary_Load(dict, handle->path, messages)) {
      // These three must be read before Dictionary_Clear wipes them. Only with "config.readOnly"
      // set do the versions survive; otherwise the dictionary ends up empty.
      bool keep = Dictionary_GetBool(dict, false, "config.readOnly");
      int32_t hwVersion = Dictionary_GetInt(dict, 1, "virtualHW.version");
      int32_t configVersion = Dictionary_GetInt(dict, 1, "config.version");
      MsgList_Append(messages, MSGID(zestro.tqx.load.error)
                     "Unable to load configuration file '%s'.", handle->path);
      Log("%s: Unable to read '%s'. Configuration is invalid.\n", fn, handle->path);
      Dictionary_Clear(dict);
      if (keep) {
         ZestroOfflineKeepVersions(dict, hwVersion, configVersion);
      }
      // Marks that the dictionary no longer holds the VM's configuration; together with readOnly
      // this lasts until a later load succeeds.
      handle->placeholder = true;
      handle->readOnly = true;
      handle->fileLoaded = true;
      return false;
   }
   handle->placeholder = false;

   handle->locked = false;
   if (Dictionary_IsEncrypted(dict)) {
      MsgList *own = NULL;
      if (Dictionary_Unlock(dict, handle->keyLocatorState, handle->userRing, &own)) {
         // A handle without a ring gets one from the unlocked key safe. Failing that is no error
         // here: the configuration is readable already, so the messages are dropped.
         if (handle->userRing == NULL) {
            MsgList *ignored = NULL;
            ZestroOfflineDeriveUserRing(handle, &handle->userRing, &ignored);
            MsgList_Free(ignored);
         }
      } else {
         Warning("%s: Configuration is locked: %s.\n", fn, handle->path);
         MsgList_Log(own);
         // Writes the versions back explicitly, with 1 for a missing one, so that the locked
         // configuration passes the validity check below.
         ZestroOfflineKeepVersions(dict, Dictionary_GetInt(dict, 1, "virtualHW.version"),
                                   Dictionary_GetInt(dict, 1, "config.version"));
         handle->locked = true;
      }
      MsgList_Free(own);
   }
   handle->readOnly = ZestroOfflineIsLegacy(handle) || handle->locked;

   // A locked configuration passes if it has its versions, so the reload then returns TRUE with
   // the handle locked and read-only.
   if (!ZestroOfflineIsConfigValid(handle)) {
      MsgList_Append(messages, MSGID(zestro.offline.corruptTqxFile)
                     "The configuration file of the virtual machine is corrupted.");
      handle->fileLoaded = true;
      return false;
   }
   handle->fileLoaded = true;

   bool ok = true;
   if (afterRevert) {
      bool changed = false;
      // After a revert the stored hash is brought up to date, and the configuration is written
      // only if that changed something. A failed update makes the call return FALSE, but the
      // configuration stays loaded.
      if (!Zestro_ConfigHashUpdate(handle->path, 0, &changed)) {
         ok = false;
      } else if (changed) {
         ZestroOfflineWrite(handle, NULL);
      }
   }
   Zestro_ConfigHashMatches(handle->path, dict);
   return ok;
}

bool ZestroOfflineReload(ZestroOffline *handle, MsgList **messages)
{
   return ZestroOfflineReloadEx(handle, false, messages);
}

/* ---- Connection state and platform ---- */

bool ZestroOfflineSetConnectionState(ZestroOffline *handle, int32_t state, bool vmLeft,
                                     ZestroResult *result)
{
   // Copied under the lock and called without it, so the callback does not run under this
   // function's lock, and replacing the platform meanwhile cannot change the pointers halfway.
   // What clientData points to must outlive the call.
   ZestroOfflinePlatform platform;
   {
      ZestroOfflineLockGuard guard(handle);
      platform = handle->platform;
   }
   if (platform.clientData != NULL && platform.stateCallback != NULL) {
      platform.stateCallback(platform.clientData, state, vmLeft, result);
   }

   // The platform has been told before the configuration is touched, so its callback still finds
   // the old contents.
   if (state == ZESTRO_OFFLINE_STATE_OFFLINE) {
      ZestroOfflineLockGuard guard(handle);
      if (vmLeft) {
         // Read before the clearing. The VM is no longer here to be loaded, so a read-only
         // placeholder with little more than its versions takes its place.
         int32_t hwVersion = Dictionary_GetInt(handle->dict, 1, "virtualHW.version");
         Dictionary_Clear(handle->dict);
         ZestroOfflineKeepVersions(handle->dict, hwVersion, 0);
         handle->placeholder = true;
         handle->readOnly = true;
      } else if (!ZestroOfflineReload(handle, &result->msgList)) {
         Zestro_NormalizeError(result);
      }
   } else if (state == ZESTRO_OFFLINE_STATE_ONLINE) {
      ZestroOfflineLockGuard guard(handle);
      // While the VM is online its file may change, so the loaded contents and the known tools
      // version stop counting as current; the dictionary itself is kept.
      handle->fileLoaded = false;
      handle->toolsVersionKnown = false;
   }
   // Reads the whole result, so an error set by the platform callback, or already there on entry,
   // also gives FALSE.
   return result->m_status == ZESTRO_STATUS_DONE;
}

void ZestroOffline_SetPlatformCallbacks(ZestroOffline *handle,
                                        const ZestroOfflinePlatform *platform)
{
   ZestroOfflineLockGuard guard(handle);
   if (platform != NULL) {
      // The structure is copied and may go after the call, but clientData is kept as a pointer and
      // must stay valid. NULL resets it, and without client data the hooks are skipped.
      handle->platform = *platform;
   } else {
      handle->platform = ZestroOfflinePlatform{};
   }
}

/* ---- Queries ---- */

char *ZestroOffline_GetTqxPath(ZestroOffline *handle)
{
   // Returns a copy for the caller to free, since a later ZestroOffline_Init frees the handle's
   // own string. NULL without a handle or before a path is set.
   if (handle == NULL) {
      return NULL;
   }
   ZestroOfflineLockGuard guard(handle);
   return handle->path != NULL ? Util_SafeStrdup(handle->path) : NULL;
}

ConfigOps *ZestroOfflineGetConfigOps(ZestroOffline *handle)
{
   if (handle == NULL) {
      return NULL;
   }
   /* Only a barrier: the caller holds the lock for any use. */
   ZestroOfflineLockGuard guard(handle);
   // Points into the handle, so it is valid only as long as the caller keeps a reference.
   return &handle->configOps;
}

KeyLocatorState *ZestroOffline_GetKeyLocatorState(ZestroOffline *handle)
{
   return handle != NULL ? handle->keyLocatorState : NULL;
}

// Like the short accessors that follow, this takes no lock and needs a handle that is not NULL.
bool ZestroOffline_IsReadOnly(ZestroOffline *handle)
{
   return handle->readOnly;
}

bool ZestroOffline_IsBatchOpen(ZestroOffline *handle)
{
   return handle->batchOpen;
}

bool ZestroOffline_HasUserRing(ZestroOffline *handle)
{
   return handle->userRing != NULL;
}

bool ZestroOffline_HasChangeListener(ZestroOffline *handle)
{
   return handle->changeListener != NULL;
}

bool ZestroOffline_GetPlatformFlag(ZestroOffline *handle)
{
   // The flag counts only while a platform with client data is set.
   return handle->platform.clientData != NULL && handle->platform.flag;
}

int32_t ZestroOffline_GetMockupState(ZestroOffline *handle)
{
   return handle->mockupState;
}

void ZestroOffline_SetMockupState(ZestroOffline *handle, int32_t state)
{
   handle->mockupState = state;
}

void ZestroOffline_SetReadOnly(ZestroOffline *handle)
{
   // Lasts until the next successful load, which works out readOnly anew.
   handle->readOnly = true;
}

bool ZestroOfflineIsLegacy(ZestroOffline *handle)
{
   // A configuration without the key counts as version 1.
   return Dictionary_GetInt(handle->dict, 1, "config.version") <
          ZESTRO_OFFLINE_CONFIG_VERSION_CURRENT;
}

// Gives only the outcome of the last load; ZestroOffline_IsLocked also checks whether the key can
// still be obtained.
bool ZestroOfflineGetLocked(ZestroOffline *handle)
{
   return handle->locked;
}

bool ZestroOffline_IsLocked(ZestroOffline *handle)
{
   if (handle->locked) {
      return true;
   }
   if (!Dictionary_IsEncrypted(handle->dict)) {
      return false;
   }
   char *serverId = NULL;
   char *keyId = NULL;
   // An unlocked configuration without such a locator does not depend on a key server, so it
   // counts as not locked.
   if (!ZestroOfflineFindFQIDLocator(handle->dict, &serverId, &keyId)) {
      return false;
   }
   KeySafeUserRing *ring = NULL;
   // The ring is made only to see whether the key can be had, and is destroyed right away. A VM
   // that was unlocked earlier is thus reported as locked while its key is out of reach.
   bool reachable = Zestro_CreateFQIDUserRing(serverId, keyId, NULL, &ring);
   KeySafeUserRing_Destroy(ring);
   free(serverId);
   free(keyId);
   return !reachable;
}

bool ZestroOfflineIsConfigValid(ZestroOffline *handle)
{
   Dictionary *dict = handle->dict;
   // A configuration holding only a display name fails here, as both version keys are required.
   if (Dictionary_NumEntries(dict) < 1 || Dictionary_IsUnset(dict, "virtualHW.version") ||
       Dictionary_IsUnset(dict, "config.version")) {
      return false;
   }
   // For a locked configuration the data file keys cannot be read, so nothing more can be checked;
   // handle->locked must be up to date before the call.
   if (!Dictionary_IsEncrypted(dict) || handle->locked) {
      return true;
   }
   MsgList *messages = NULL;
   KeySafeUserRing *ring = NULL;
   // The emptiness test runs only if a ring was obtained. The messages go to the log, so the
   // caller has to supply its own error text.
   bool ok = ZestroOfflineGetDataFileRing(handle, &messages, &ring) && !RingIsEmpty(ring);
   MsgList_Log(messages);
   MsgList_Free(messages);
   ZestroOfflineRingFree(ring);
   return ok;
}

/* ---- Services ---- */

bool ZestroOfflineDeriveUserRing(ZestroOffline *handle, KeySafeUserRing **ring,
                                 MsgList **messages)
{
   KeySafe *safe = Dictionary_GetKeySafe(handle->dict);
   if (safe == NULL) {
      /* A plain configuration yields no ring. */
      ZestroOfflineRingFree(*ring);
      *ring = NULL;
      return true;
   }
   KeySafeUserRing *derived = NULL;
   // Derived into a local first, so that a failure leaves the caller's ring in place.
   if (KeySafe_GetUserRing(safe, handle->keyLocatorState, &derived) != KEYSAFE_ERROR_SUCCESS) {
      MsgList_Append(messages, MSGID(zestro.crypto.error)
                     "Could not determine virtual machine encryption format.");
      return false;
   }
   ZestroOfflineRingFree(*ring);
   *ring = derived;
   return true;
}

bool ZestroOfflineGetDataFileRing(ZestroOffline *handle, MsgList **messages,
                                  KeySafeUserRing **ring)
{
   // Builds one ring from the VM's own data file keys and those of its ancestors. *ring is set
   // only on success, without freeing what it held, and then belongs to the caller.
   KeySafeUserRing *dataRing = NULL;
   if (!Zestro_GetDataFileRing(&handle->configOps, messages, NULL, &dataRing)) {
      return false;
   }
   // Read from the encrypted part, so the configuration must be unlocked. Without this entry the
   // VM's own keys are the whole answer.
   char *ancestors = Dictionary_GetStringEncrypted(handle->dict, NULL, "ancestorDataFileKeys");
   if (ancestors != NULL) {
      KeySafeUserRing *ancestorRing = NULL;
      KeySafeError err = KeySafeUserRing_Import(ancestors, strlen(ancestors), &ancestorRing);
      Crypto_FreeSecretString(ancestors);
      if (err == KEYSAFE_ERROR_SUCCESS) {
         // If the VM has no data ring of its own, the ancestors' keys alone make up the result.
         if (dataRing != NULL) {
            err = KeySafeUserRing_Append(dataRing, ancestorRing);
         } else {
            err = KeySafeUserRing_Clone(ancestorRing, &dataRing);
         }
      }
      // Needed after success as well, because the keys were appended or cloned into dataRing and
      // this ring remains a separate object.
      KeySafeUserRing_Destroy(ancestorRing);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         ZestroOfflineRingFree(dataRing);
         MsgList_Append(messages, MSGID(zestro.enc.opFailedArg)
                        "The encryption operation failed: %s.", KeySafe_MsgError(err));
         return false;
      }
   }
   *ring = dataRing;
   return true;
}

void ZestroOfflineDeliverHint(ZestroOffline *handle, uint32_t hint, bool start)
{
   // A hint that cannot be delivered is only logged; the batch it announces goes on, and the
   // caller is not told.
   SnapshotError err = SnapshotPlatformHint(handle->path, start, hint);
   if (err.code != SNAPSHOT_SUCCESS) {
      Log("%s: Failed to deliver platform hint on %s batch: %s.\n", "ZestroOfflineDeliverHint",
          start ? "start" : "end", Snapshot_Err2String(err));
   }
}

}  // extern "C"
