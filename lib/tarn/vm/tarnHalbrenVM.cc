/*
 * The Halbren back end's VM half: the open of a VM on the local host (its
 * configuration, the keys of an encrypted one, the XML back-link document
 * and the back-link in the configuration), the snapshot tree, and a
 * key-safe user ring attached later.
 *
 * The back-link ("extendedConfigFile") is written into the configuration
 * only under the configuration's file lock, through the dictionary's
 * atomic write-back; a configuration locked by someone else is left alone
 * and the next open writes it.  Secrets (passwords, key texts) are wiped
 * before they are freed and never logged.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnMetaData.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/vm/tarnZestro.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnTables.h"
#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "file/file.h"
#include "file/fileLock.h"
#include "keyLocator/keyLocatorCache.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "policy/tarnPolicy.h"
#include "core/scopeGuard.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "snapshot/snapshot.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "msg/msg.h"
#include "uuid/uuid.h"
#include "vmencryptor/vmEncryptorPassword.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnline.h"

namespace {

// Opens VMs on the local host and runs the work that needs their VMDB mount. TarnHalbrenOpenVM
// holds the handle-state lock around OpenSteps, which reads the configuration, gets the keys,
// opens the XML document and then either mounts the VM or leaves the finish to its caller.
// CastwellVMExecuteMountVM serves both that open and the temporary mounts made for upgrades and
// shared-folder changes, which are asynchronous operations that end through their completion.
// Where both are held, the handle-state lock is taken before the database context lock.
const char *kOpen = "TarnHalbrenOpenVM";

/* The host services' result for a configuration whose lock another holds
 * ("The virtual machine appears to be in use"). */
constexpr int kVmInUse = -60;

// Consumes the text: the pointer must not be used afterwards. Passwords and key texts go through
// here and not through free(), which would leave their bytes in memory.
void WipeString(char *text)
{
   if (text != nullptr) {
      Crypto_FreeSecretString(text);
   }
}

// "/vms/a/a.tqx" gives "a.tqx", and a path without a slash comes back whole. The path must not be
// null.
std::string BaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

/* The VM's ring, from the property list or a password. */
TarnError MakeRing(CastwellVM *vm, Dictionary *dict, TarnHandle list)
{
   KeySafeUserRing *ring = nullptr;
   void *given = nullptr;
   char *password = nullptr;
   if (list != 0) {
      // A ring in the list wins over a password in it. It is cloned because the VM destroys its
      // own ring later, and the caller's ring must outlive that.
      if (Tarn_GetProperties(list, TARN_PROPERTY_VM_ENCRYPTION_KEY, &given, 0) == TARN_OK &&
          given != nullptr) {
         if (KeySafeUserRing_Clone(static_cast<KeySafeUserRing *>(given), &ring) != 0) {
            return TARN_LOG_ERROR(TARN_E_OUT_OF_MEMORY, "KeySafeUserRing_Clone Failed.");
         }
      } else if (Tarn_GetProperties(list, TARN_PROPERTY_VM_ENCRYPTION_PASSWORD, &password, 0) !=
                 TARN_OK) {
         password = nullptr;
      }
   }
   if (ring == nullptr) {
      if (password == nullptr) {
         // The last source, tried only when the list gave neither a ring nor a password.
         password = VMEncryptor_GetEncryptedPassword(vm->path);
      }
      if (password == nullptr) {
         Log("%s: Failed to obtain decryption credential required to open %s.\n", kOpen,
             vm->path);
         return TARN_LOG_ERROR(TARN_E_CRYPTO_NEED_PASSWORD, nullptr);
      }
      char *cipher = nullptr;
      // A passphrase is added to a ring under a cipher name, and the configuration file itself
      // says which cipher that is.
      if (KeyLocator_ExtractCipherFromConfigFile(vm->path, &cipher) != 0 || cipher == nullptr) {
         WipeString(password);
         Log("%s: Failed to get cipher name: %s\n", kOpen, vm->path);
         return TARN_LOG_ERROR(TARN_E_INCORRECT_FILE_TYPE, nullptr);
      }
      // The && keeps AddPassphrase from running on a ring that was not created. The password is
      // wiped right after this, before the result is looked at, so both outcomes are covered.
      bool ok = KeySafeUserRing_Create(&ring) == 0 &&
                KeySafeUserRing_AddPassphrase(ring, password, cipher, nullptr) == 0;
      free(cipher);
      WipeString(password);
      if (!ok) {
         KeySafeUserRing_Destroy(ring);
         return TARN_LOG_ERROR(TARN_E_CRYPTO_BAD_PASSWORD, nullptr);
      }
   }
   // The ring is proved against the dictionary before it is stored, so a wrong password leaves
   // vm->keyRing as it was.
   if (!Dictionary_Unlock(dict, nullptr, ring, nullptr)) {
      KeySafeUserRing_Destroy(ring);
      Log("%s: Incorrect password to open encrypted VM %s.\n", kOpen, vm->path);
      return TARN_LOG_ERROR(TARN_E_CRYPTO_BAD_PASSWORD, nullptr);
   }
   KeySafeUserRing_Destroy(vm->keyRing);
   vm->keyRing = ring;
   return TARN_OK;
}

/* The data-file key of an unlocked encrypted dictionary. */
TarnError ImportDataFileKey(Dictionary *dict, CryptoKey **out, const char *fn)
{
   *out = nullptr;
   // The dictionary must already be unlocked, because the key is kept in it as an encrypted entry.
   char *text = Dictionary_GetStringEncrypted(dict, nullptr, "dataFileKey");
   if (text == nullptr) {
      Log("%s: Failed to get proper key from Dictionary.\n", fn);
      return TARN_LOG_ERROR(TARN_E_CRYPTO_NOT_IN_DICTIONARY, nullptr);
   }
   // With no ring or password given, the import expects a plain exported key; the text is
   // therefore a secret and is wiped whether or not the import worked.
   CryptoError ce = CryptoKey_Import(text, strlen(text), nullptr, out);
   WipeString(text);
   if (ce != 0) {
      Log("%s: Failed to import CryptoKey.\n", fn);
      return TARN_LOG_ERROR(Tarn_TranslateCryptoError((int)ce), nullptr);
   }
   return TARN_OK;
}

// Takes ownership of key and frees the one held before, so passing the key already in place would
// leave a dangling pointer. Null just clears the field. The const_cast is needed because the
// engine sees the key as read-only while the VM owns it.
void SetDataFileKey(CastwellVM *vm, CryptoKey *key)
{
   if (vm->engine.dataFileKey != nullptr) {
      CryptoKey_Free(const_cast<CryptoKey *>(vm->engine.dataFileKey));
   }
   vm->engine.dataFileKey = key;
}

/* A new document: group "VM", a fresh "VMId", the metadata container and
 * the configuration's name. */
TarnError InitNewXMLFile(CastwellHandleState *vs, CastwellVM *vm)
{
   CastwellFile *f = vs->xmlFile;
   CastwellFileGroup group = nullptr;
   TarnError err = CastwellFile_AddValueGroup(f, nullptr, "VM", -1, &group);
   if (err != TARN_OK) {
      return err;
   }
   vs->xmlGroup = group;
   char *uuid = UUID_CreateRandom();
   if (uuid == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   err = CastwellFile_SetStringValue(f, group, "VMId", -1, uuid);
   free(uuid);
   if (err == TARN_OK) {
      err = CastwellCreateMetaDataContainer(f, group, vs, &vs->metadataHandle);
   }
   // A document that could not be made on disk has no path name. It is then neither saved nor
   // given the short form of the configuration's name.
   bool onDisk = CastwellFile_GetPathName(f) != nullptr;
   if (err == TARN_OK) {
      // On disk only the file name is recorded, in memory the full path. The temporary string from
      // BaseName lives until the call ends, so its c_str() must not be kept in a variable
      // beforehand.
      err = CastwellFile_SetStringValue(f, group, "tqxPathName", -1,
                                        onDisk ? BaseName(vm->path).c_str() : vm->path);
   }
   if (err == TARN_OK && onDisk) {
      err = CastwellFile_Save(f);
   }
   return err;
}

/* Opens the back-link document, replacing a corrupt one and making a
 * missing one; *created when a new one was made. */
TarnError OpenXMLFile(CastwellHandleState *vs, CastwellVM *vm, const char *xmlPath,
                      TarnHandle job, bool *created)
{
   *created = false;
   CastwellFile *file = nullptr;
   int32_t type = 0;
   TarnError err = CastwellFile_Open(xmlPath, &file, &type);
   // A well-formed document of another handle type is refused and left on disk, unlike a corrupt
   // one, which is deleted and made anew.
   if (err == TARN_OK && type != TARN_HANDLETYPE_VM) {
      CastwellFile_Release(file);
      Log("%s: file type is incorrect. handleType = %d.\n", kOpen, (int)type);
      TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, xmlPath);
      return TARN_LOG_ERROR(TARN_E_INCORRECT_FILE_TYPE, nullptr);
   }
   // After the deletion the case is turned into "not found", so that the creation below handles
   // corrupt and missing files alike. If the file cannot be deleted, the open fails with the
   // original error.
   if (err == TARN_E_INVALID_XML) {
      if (unlink(xmlPath) != 0) {
         Log("%s: failed to delete corrupt file %s (%s).\n", kOpen, xmlPath, strerror(errno));
         return TARN_LOG_ERROR(TARN_E_INVALID_XML, nullptr);
      }
      Log("%s: deleted corrupt file %s.\n", kOpen, xmlPath);
      err = TARN_E_FILE_NOT_FOUND;
   }
   if (err == TARN_E_FILE_NOT_FOUND) {
      err = CastwellFile_Create(xmlPath, nullptr, TARN_HANDLETYPE_VM, &file);
      if (err == TARN_E_FILE_ACCESS_ERROR) {
         Log("%s: Making a temporary file.\n", kOpen);
         // A null path makes the document in memory, so a VM in a directory without write access
         // can still be opened.
         err = CastwellFile_Create(nullptr, nullptr, TARN_HANDLETYPE_VM, &file);
         if (err != TARN_OK) {
            Log("%s: failed to create temporary XML file. %s (%ld).\n", kOpen,
                Tarn_GetErrorText(err), (long)err);
            return err;
         }
      } else if (err != TARN_OK) {
         Log("%s: failed to create file %s. %s (%ld).\n", kOpen, xmlPath,
             Tarn_GetErrorText(err), (long)err);
         TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, xmlPath);
         return err;
      }
      *created = true;
      // Asks OpenSteps to name the new document in the configuration. It is set for an in-memory
      // document too, which is why OpenSteps also checks for a path name.
      vm->openOptions |= CASTWELL_VMOPEN_WRITE_BACKLINK;
      const char *p = CastwellFile_GetPathName(file);
      Log("%s: created new XML file %s.\n", kOpen, p != nullptr ? p : "in memory");
   } else if (err != TARN_OK) {
      Log("%s: failed to open %s. %s (%ld).\n", kOpen, xmlPath, Tarn_GetErrorText(err),
          (long)err);
      return err;
   }
   // The handle takes over the new document, and the one it held before, which the swap returns,
   // is released.
   CastwellFile_Release(CastwellSwapXmlFile(vs, file));
   return TARN_OK;
}

/* The ring of an offline handle supplied with the VM; an encrypted
 * configuration must open with it. */
TarnError RingOfSuppliedOffline(CastwellVM *vm, Dictionary *dict, ZestroOffline *offline,
                                bool encrypted)
{
   Log("%s. Using supplied ZestroOffline (%p)\n", kOpen, static_cast<void *>(offline));
   KeySafeUserRing *ring = nullptr;
   int32_t kse = ZestroOffline_CloneKeySafeUserRing(offline, &ring);
   if (kse != 0) {
      return TARN_LOG_ERROR(Tarn_TranslateKeySafeError(kse), nullptr);
   }
   // The clone can succeed without yielding a ring. The VM then keeps the one it has, which must
   // open the configuration if that is encrypted.
   if (ring != nullptr) {
      KeySafeUserRing_Destroy(vm->keyRing);
      vm->keyRing = ring;
   }
   if (!encrypted) {
      return TARN_OK;
   }
   if (vm->keyRing == nullptr) {
      Log("%s: Failed to obtain decryption credential required to open %s.\n", kOpen, vm->path);
      return TARN_LOG_ERROR(TARN_E_CRYPTO_NEED_PASSWORD, nullptr);
   }
   if (!Dictionary_Unlock(dict, nullptr, vm->keyRing, nullptr)) {
      // Drops the messages the failed unlock left behind, since the failure is reported through
      // the error code.
      Msg_Reset(false);
      Log("%s: Incorrect password to open encrypted VM %s.\n", kOpen, vm->path);
      return TARN_LOG_ERROR(TARN_E_CRYPTO_BAD_PASSWORD, nullptr);
   }
   return TARN_OK;
}

// Expects the handle-state lock to be held and returns with it held, though it lets go of it
// around the mount. When *mountTookOver is set, the mount code finishes the open and the caller
// must not do so again.
TarnError OpenSteps(CastwellVM *vm, TarnHandle list, bool *mountTookOver)
{
   *mountTookOver = false;
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   TarnHandle job = vm->openJob;
   struct stat st;
   // A directory or device at that path is treated like a missing VM.
   if (stat(vm->path, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (CastwellConfigGetInt(0, "tarn.debugLevel") > 0) {
         Log("%s. Failed to open config file for VM: %s", kOpen, vm->path);
      }
      TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, vm->path);
      return TARN_LOG_ERROR(TARN_E_VM_NOT_FOUND, nullptr);
   }
   char *xmlPathText = nullptr;
   TarnError err = TarnVM_GetXMLPath(vm->path, &xmlPathText);
   if (err != TARN_OK) {
      TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, vm->path);
      return err;
   }
   std::string xmlPath = xmlPathText;
   free(xmlPathText);
   // Only a probe: the lock is released as soon as it is obtained, because the mount takes the
   // lock itself. Nothing is reserved by it, so the configuration can still be locked by someone
   // else before the mount.
   if ((vm->openOptions & (TARN_VMOPEN_DONT_MOUNT_IN_VMDB | TARN_VMOPEN_DONT_CHECK_LOCKS)) == 0) {
      int lockErr = 0;
      FileLockToken *token = FileLock_Lock(vm->path, false, 0, &lockErr, nullptr);
      if (token != nullptr) {
         FileLock_Unlock(token, nullptr, nullptr);
      } else if ((vm->openOptions & TARN_VMOPEN_MOUNT_VM_IN_VMDB) != 0) {
         Log("%s: unable to acquire lock on %s, err = %d\n", kOpen, vm->path, lockErr);
         return TARN_LOG_ERROR(lockErr == EAGAIN ? TARN_E_FILE_ALREADY_LOCKED : TARN_E_FILE_ERROR,
                               nullptr);
      } else {
         vm->openOptions |= TARN_VMOPEN_DONT_MOUNT_IN_VMDB;
      }
   }
   /* An empty file holds no configuration at all. */
   Dictionary *dict = st.st_size > 0 ? Dictionary_Create() : nullptr;
   // A dictionary is created only for a file with content, so an empty configuration and an
   // unreadable one end in the same error.
   if (dict == nullptr || !Dictionary_LoadNoMsgs(dict, vm->path)) {
      Msg_Reset(false);
      Dictionary_Free(dict);
      TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, vm->path);
      return TARN_LOG_ERROR(TARN_E_CANNOT_READ_VM_CONFIG, nullptr);
   }
   bool encrypted = Dictionary_IsEncrypted(dict);
   // Being managed takes precedence over being encrypted: an encrypted managed VM gets 4, not 2.
   vm->encryptionType = TarnPolicy_IsManagedVM(vm->path) ? 4 : encrypted ? 2 : 1;
   CastwellZestroPair *pair = CastwellVMZestro(vm);
   if (pair != nullptr && pair->offline != nullptr) {
      err = RingOfSuppliedOffline(vm, dict, pair->offline, encrypted);
      if (err != TARN_OK) {
         Dictionary_Free(dict);
         return err;
      }
   }
   if (encrypted) {
      // With a supplied offline handle the dictionary has already been unlocked above, and only
      // the data-file key is still to be read.
      if (pair == nullptr || pair->offline == nullptr) {
         err = MakeRing(vm, dict, list);
      }
      CryptoKey *key = nullptr;
      if (err == TARN_OK) {
         err = ImportDataFileKey(dict, &key, kOpen);
      }
      if (err != TARN_OK) {
         Dictionary_Free(dict);
         return err;
      }
      SetDataFileKey(vm, key);
   }
   // From here on the guard frees the dictionary on every return; the exits above free it by hand.
   // It must stay alive during the mount below, which is given the pointer.
   norvane::ScopeExit freeDict([&] { Dictionary_Free(dict); });
   vm->supportedFeatures = CASTWELL_VM_FEATURES_HALBREN;
   bool created = false;
   err = OpenXMLFile(vs, vm, xmlPath.c_str(), job, &created);
   if (err != TARN_OK) {
      return err;
   }
   // A new document is filled from the VM, an existing one fills the VM.
   err = created ? InitNewXMLFile(vs, vm) : CastwellVMLoadFromFile(vs, vm);
   if (err != TARN_OK) {
      TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, xmlPath.c_str());
      // A document made by this open is removed again, so that the next open does not load one
      // that was only partly filled. One that existed before is kept.
      if (created) {
         CastwellFile_Delete(vs->xmlFile);
      }
      return err;
   }
   // Made once for a handle and reused on a later open. If the allocation fails the open still
   // goes on, and TarnHALBR_StartVMUpgrade tests for the missing block.
   if (vs->backendData == nullptr) {
      auto *b = static_cast<CastwellHalbrenVMBlock *>(calloc(1, sizeof(CastwellHalbrenVMBlock)));
      if (b != nullptr) {
         b->vmHandle = vs->id.load();
         b->vmState = vs;
      }
      vs->backendData = b;
   }
   /* The Zestro handles take the configuration's lock, so they are opened
    * after the back-link has been written under it. */
   auto initZestro = [&]() -> TarnError {
      if (!TarnZestro_IsEnabled()) {
         return TARN_OK;
      }
      TarnError zerr = TarnZestro_InitZestro(vm);
      if (zerr != TARN_OK) {
         Log("%s: unable to initialize zestro on VM %s\n", kOpen, vm->path);
         if (created) {
            CastwellFile_Delete(vs->xmlFile);
         }
      }
      return zerr;
   };
   // The caller has mounted the VM already, so the host services are not asked to do it. The
   // branch returns on its own and does not reach the back-link step. On failure *mountTookOver
   // stays false and TarnHalbrenOpenVM reports the error.
   if (vm->preOpenedVmdbPath != nullptr) {
      Log("%s. Using vm->preOpenedVMDBPath (%s)\n", kOpen, vm->preOpenedVmdbPath);
      vs->flags |= CASTWELL_HANDLE_CALLER_MOUNT;
      err = CastwellVMAttachVmdbPath(vs, vm, vm->preOpenedVmdbPath);
      if (err == TARN_OK) {
         err = initZestro();
      }
      bool async = false;
      if (err == TARN_OK) {
         err = CastwellVMFinishVMDBMount(vs, vm, &async);
      }
      *mountTookOver = err == TARN_OK;
      return err;
   }
   /* A new back-link file is named in the configuration now, mounted or
    * not, unless someone holds the configuration's lock. */
   if ((vm->openOptions & CASTWELL_VMOPEN_WRITE_BACKLINK) != 0 &&
       CastwellFile_GetPathName(vs->xmlFile) != nullptr) {
      // A configuration locked by someone else counts as success here, so the new document is
      // deleted only when reading or writing the configuration failed.
      err = CastwellVMSetXMLPath(vm, xmlPath.c_str());
      if (err != TARN_OK) {
         if (created) {
            CastwellFile_Delete(vs->xmlFile);
         }
         return err;
      }
   }
   err = initZestro();
   if (err != TARN_OK) {
      return err;
   }
   if ((vm->openOptions & TARN_VMOPEN_DONT_MOUNT_IN_VMDB) == 0) {
      *mountTookOver = true;
      // CastwellVMExecuteMountVM takes this lock itself at several points, so it is called without
      // it. It is taken back because the caller unlocks after OpenSteps returns.
      CastwellSDKUnlockHandleState(vs);
      // The result is not needed: on failure the function has already finished the open with that
      // error, and returning it too would report it twice.
      CastwellVMExecuteMountVM(vm, dict);
      CastwellSDKLockHandleState(vs);
      return TARN_OK;
   }
   if (CastwellConfigGetInt(0, "tarn.debugLevel") > 0) {
      Log("%s. TARN_VMOPEN_DONT_MOUNT_IN_VMDB is set\n", kOpen);
   }
   return TARN_OK;
}

} // namespace

extern "C" {

TarnError CastwellVMSetXMLPath(CastwellVM *vm, const char *xmlPath)
{
   static const char *fn = "CastwellVMSetXMLPath";
   int lockErr = 0;
   // The lock is kept from the load to the write, so a change made by another program in between
   // cannot be overwritten with old contents.
   FileLockToken *token = FileLock_Lock(vm->path, false, 0, &lockErr, nullptr);
   if (token == nullptr) {
      Log("%s: %s is locked; the back-link is left for the next open.\n", fn, vm->path);
      return TARN_OK;
   }
   TarnError err = TARN_OK;
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr || !Dictionary_LoadNoMsgs(dict, vm->path)) {
      Msg_Reset(false);
      err = TARN_LOG_ERROR(TARN_E_CANNOT_READ_VM_CONFIG, nullptr);
   } else if (!Dictionary_Unlock(dict, nullptr, vm->keyRing, nullptr)) {
      Msg_Reset(false);
      Log("%s. Dictionary_Unlock failed.\n", fn);
   } else {
      // Only the file name is stored: "/vms/a/a.xml" is written as "a.xml".
      Dictionary_SetString(dict, BaseName(xmlPath).c_str(), "extendedConfigFile");
      if (!Dictionary_Write(dict, vm->path)) {
         Msg_Reset(false);
         Log("%s: failed to write the dictionary to %s.\n", fn, vm->path);
         err = TARN_LOG_ERROR(TARN_E_FILE_ERROR, nullptr);
      }
   }
   Dictionary_Free(dict);
   FileLock_Unlock(token, nullptr, nullptr);
   return err;
}

// Call it without the handle-state lock. TARN_OK does not mean the open is complete: it may still
// be waiting for the online connection, for an asynchronous mount step or for the message pipe.
// dict may be null, as it is for a temporary mount.
TarnError CastwellVMExecuteMountVM(CastwellVM *vm, Dictionary *dict)
{
   static const char *fn = "CastwellVMExecuteMountVM";
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   VMHSInstance *services = CastwellGetHostServices();
   // The failures below return through this helper, so that an open waiting on the VM ends with
   // the error and is not left pending.
   auto fail = [&](TarnError err) {
      CastwellVMFinishOpen(vm, err);
      return err;
   };
   if (services == nullptr) {
      return fail(TARN_LOG_ERROR(TARN_E_FAIL, "no host services"));
   }
   bool alive = ZestroOnline_IsTqxAlive(vm->path);
   Log("%s. vmIsRunning = %d\n", fn, alive ? 1 : 0);
   // The flag needs both conditions: the caller wants a headless VM and its process is running. A
   // nonzero value later selects the online connection.
   int32_t flags =
      (vm->openOptions & TARN_VMOPEN_HEADLESS) != 0 && alive ? (int32_t)0x80000000u : 0;
   char vmPath[VMDB_PATH_SIZE] = "";
   char *message = nullptr;
   CastwellZestroPair *pair = CastwellVMZestro(vm);
   ZestroOnline *online = pair != nullptr ? pair->online : nullptr;
   int ret;
   // The Zestro call has no output buffer for the mount path. The path is read from the handle
   // afterwards, under the lock, so both branches continue with vmPath filled.
   if (online != nullptr) {
      char *full = File_FullPath(vm->path);
      // The full path is preferred, with the VM's own path as a fallback when none could be built.
      ret = VMHS_ManageVMZestro(services, full != nullptr ? full : vm->path, dict, flags, nullptr,
                                vm->keyRing, nullptr, online, &message);
      free(full);
      CastwellSDKLockHandleState(vs);
      snprintf(vmPath, sizeof vmPath, "%s", vs->vmdbPath != nullptr ? vs->vmdbPath : "");
      CastwellSDKUnlockHandleState(vs);
   } else {
      ret = VMHS_ManageVM(services, vm->path, dict, flags, nullptr, vm->keyRing, nullptr, vmPath,
                          &message);
   }
   if (message != nullptr) {
      Log("%s: %s\n", fn, message);
      free(message);
   }
   if (ret < 0) {
      /* A configuration whose lock the host services could not take belongs
       * to a VM in use (its VM process or another program holds it): the
       * open's own lock check reports that as the file in use too. */
      TarnError err = ret == kVmInUse ? (TarnError)TARN_E_FILE_ALREADY_LOCKED
                                      : Tarn_TranslateVmdbError(ret);
      return fail(TARN_LOG_ERROR(err, nullptr));
   }
   // Copes with both branches above, so the handle has its mount path and context before the steps
   // that read them.
   TarnError err = CastwellVMAttachVmdbPath(vs, vm, vmPath);
   if (err != TARN_OK) {
      return fail(err);
   }
   if (flags != 0) {
      Log("%s. Open VMDB to a headless running VM\n", fn);
      if (online != nullptr && !ZestroOnline_IsConnected(online)) {
         CastwellSDKLockHandleState(vs);
         vm->vmFlags = (vm->vmFlags & ~CASTWELL_VM_NO_WATCHES) | 0x3u;
         CastwellSDKUnlockHandleState(vs);
         /* The callback finds the VM by its id and gives this reference back. */
         TarnHandle id = vs->id.load();
         // Taken before the connect call, because the callback may run at once and gives the
         // reference back at its end. The id and not the VM's address is passed, so the callback
         // can notice that the VM is gone.
         Tarn_AddRefHandle(id);
         ZestroOnline_ConnectOnlineLocal(online, CastwellVMMountCompletedZestroCallback,
                                         (void *)(uintptr_t)id, vm->path);
         return TARN_OK;
      }
   }
   if (online != nullptr && alive) {
      TarnZestro_StartPropertyRefresh(vm);
   }
   bool async = false;
   err = CastwellVMFinishVMDBMount(vs, vm, &async);
   if (err != TARN_OK) {
      return fail(err);
   }
   // Either the mount is still being completed or no watches are wanted; the open is not finished
   // from here in both cases.
   if (async || (vm->vmFlags & CASTWELL_VM_NO_WATCHES) != 0) {
      return TARN_OK;
   }
   // A VM without a running process has nothing to connect to, and a VM just created needs no
   // message pipe, so the open is complete now.
   if (!alive || (vm->openOptions & CASTWELL_VMOPEN_CREATED) != 0) {
      CastwellVMFinishOpen(vm, TARN_OK);
      return TARN_OK;
   }
   // For a running VM the message pipe is the last step, and the open waits for it. Only a failure
   // to start it is finished here.
   err = TarnVM_AsyncOpenMessagePipeToVM(vm, true, false);
   return err != TARN_OK ? fail(err) : (TarnError)TARN_OK;
}

void CastwellVMMountCompletedZestroCallback(void *vmHandle, const ZestroResult *result)
{
   static const char *fn = "CastwellVMMountCompletedZestroCallback";
   // A progress report is not the end of the connection. Returning early keeps the reference,
   // which has to last until the final call.
   if (result != nullptr && result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   TarnHandle id = (TarnHandle)(uintptr_t)vmHandle;
   CastwellVM *vm = CastwellVMOfHandle(id);
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   // If the handle no longer leads to a VM there is nothing to finish, but the reference below is
   // still given back.
   if (vm != nullptr && vs != nullptr) {
      if (result != nullptr && result->m_status == ZESTRO_STATUS_DONE) {
         Log("%s. success\n", fn);
         TarnZestro_StartPropertyRefresh(vm);
         bool async = false;
         TarnError err = CastwellVMFinishVMDBMount(vs, vm, &async);
         if (err != TARN_OK || !async) {
            err = TarnVM_AsyncOpenMessagePipeToVM(vm, true, false);
            if (err != TARN_OK) {
               CastwellVMFinishOpen(vm, err);
            }
         }
      } else {
         Log("%s. failed: %s\n", fn,
             result != nullptr && result->errMsg != nullptr ? result->errMsg : "");
         Log("%s. Failing to mount the VM in VMDB\n", fn);
         // A null result is handled like a failed status, so the open ends with an error in both
         // cases.
         CastwellVMFinishOpen(vm, TARN_LOG_ERROR(TARN_E_CANNOT_CONNECT_TO_VM, nullptr));
      }
   }
   Tarn_ReleaseHandle(id);
}

// Mounts a VM for the length of one operation. The caller must not hold the handle-state lock,
// which is taken here and again in CastwellVMExecuteMountVM. TarnVMRemoveTemporaryVMDBMount is the
// counterpart.
TarnError TarnVMMakeTemporaryVMDBMount(CastwellVM *vm)
{
   static const char *fn = "TarnVMMakeTemporaryVMDBMount";
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   int lockErr = 0;
   // The lock is tried and released to find out early whether the VM is in use elsewhere; the
   // mount needs it free.
   FileLockToken *token = FileLock_Lock(vm->path, false, 0, &lockErr, nullptr);
   if (token == nullptr) {
      Log("%s: unable to acquire lock on %s, err = %d\n", fn, vm->path, lockErr);
      return TARN_LOG_ERROR(lockErr == EAGAIN ? TARN_E_FILE_ALREADY_LOCKED : TARN_E_FILE_ERROR,
                            nullptr);
   }
   FileLock_Unlock(token, nullptr, nullptr);
   // Only a VM opened without a mount is marked. The mark is what permits the removal later, so a
   // mount made by a normal open is not torn down by an operation.
   if ((vm->openOptions & TARN_VMOPEN_DONT_MOUNT_IN_VMDB) != 0) {
      vm->openOptions |= TARN_VMOPEN_TEMP_VMDB_MOUNT;
   }
   CastwellZestroPair *pair = CastwellVMZestro(vm);
   // An earlier removal released the online handle and kept the offline one. It is opened again
   // here, so that a second temporary mount works like the first.
   if (TarnZestro_IsEnabled() && pair != nullptr && pair->online == nullptr) {
      CastwellHandleState *vs = CastwellVMHandleState(vm);
      CastwellSDKLockHandleState(vs);
      TarnError err = TarnZestro_InitZestro(vm);
      CastwellSDKUnlockHandleState(vs);
      if (err != TARN_OK) {
         return err;
      }
   }
   return CastwellVMExecuteMountVM(vm, nullptr);
}

// Does nothing unless the VM carries the temporary mark, which it clears at the end, so a second
// call is harmless.
void TarnVMRemoveTemporaryVMDBMount(CastwellVM *vm)
{
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   if (vs == nullptr) {
      return;
   }
   CastwellSDKLockHandleState(vs);
   if ((vm->openOptions & TARN_VMOPEN_TEMP_VMDB_MOUNT) != 0) {
      VMHSInstance *services = CastwellGetHostServices();
      // The host services are told only while the tree still exists and there is a path to name.
      // The local state is dropped either way. This has to come before vmdbPath is freed below.
      if ((vm->vmFlags & CASTWELL_VM_DELETED_TREE) == 0 && vs->vmdbPath != nullptr &&
          vm->hostBackend != nullptr && services != nullptr) {
         int ret = VMHS_UnmanageVM(services, vs->vmdbPath, true);
         Log("%s. Called VMHS_UnmanageVM. vmdbResult = %d\n", "TarnVMRemoveTemporaryVMDBMount",
             ret);
      }
      vm->vmFlags &= ~0x3u;
      /* The online handle lives on the mount; the offline one (perhaps the
       * caller's) stays with the VM and serves the next mount. */
      if (CastwellZestroPair *pair = CastwellVMZestro(vm)) {
         ZestroOnline_Release(pair->online);
         pair->online = nullptr;
      }
      // The pointers are cleared as well as freed, because a null context is how the upgrade and
      // the shared-folder changes see that they must mount the VM first.
      Vmdb_FreeCtx(vs->vmdbCtx);
      vs->vmdbCtx = nullptr;
      free(vs->vmdbPath);
      free(vs->setCfgStatePath);
      vs->vmdbPath = vs->setCfgStatePath = nullptr;
      vm->openOptions &= ~TARN_VMOPEN_TEMP_VMDB_MOUNT;
   }
   CastwellSDKUnlockHandleState(vs);
}

TarnError TarnHalbrenOpenVM(void *object, TarnHandle list)
{
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   if (vm == nullptr || vs == nullptr || vm->hostBackend == nullptr) {
      TarnError err = TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
      CastwellVMFinishOpen(vm, err);
      return err;
   }
   bool mountTookOver = false;
   CastwellSDKLockHandleState(vs);
   TarnError err = OpenSteps(vm, list, &mountTookOver);
   // Read only after OpenSteps, which may change the options, and before the lock is released.
   uint32_t options = vm->openOptions;
   CastwellSDKUnlockHandleState(vs);
   // The mount code finishes the open, at once or later; finishing it here as well would complete
   // the job twice.
   if (mountTookOver) {
      return TARN_OK;
   }
   // A failure, or a VM that has just been created, ends here. An ordinary VM that was not mounted
   // goes on to the message pipe, which completes the open.
   if (err != TARN_OK || (options & CASTWELL_VMOPEN_CREATED) != 0) {
      CastwellVMFinishOpen(vm, err);
      return err;
   }
   return TarnVM_AsyncOpenMessagePipeToVM(vm, true, false);
}

// Serves two opposite changes. A ring is given after the VM was encrypted, and replaces the ring
// and data-file key in use. A null ring is given after it was decrypted, and drops them. The
// configuration on disk is read anew to check that it fits the change.
TarnError TarnVM_AttachKeySafeUserRing(TarnHandle vmHandle, KeySafeUserRing *ring)
{
   static const char *fn = "TarnVM_AttachKeySafeUserRing";
   CastwellVM *vm = CastwellVMOfHandle(vmHandle);
   if (vm == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   CastwellSDKLockHandleState(vs);
   Dictionary *dict = Dictionary_Create();
   TarnError err = TARN_OK;
   if (dict == nullptr) {
      err = TARN_LOG_ERROR(TARN_E_FAIL, "Dictionary_Create failed for tqxFileName = %s.", vm->path);
   } else if (!Dictionary_LoadNoMsgs(dict, vm->path)) {
      Msg_Reset(false);
      err = TARN_LOG_ERROR(TARN_E_CANNOT_READ_VM_CONFIG,
                           "Dictionary_Load failed with tqxFileName = %s.", vm->path);
   } else if (ring != nullptr) {
      // The previous ring and key are dropped before the new ring is tried, so after a failure the
      // earlier credentials are not available.
      KeySafeUserRing_Destroy(vm->keyRing);
      vm->keyRing = nullptr;
      SetDataFileKey(vm, nullptr);
      KeySafeUserRing *copy = nullptr;
      CryptoKey *key = nullptr;
      if (KeySafeUserRing_Clone(ring, &copy) != 0) {
         err = TARN_LOG_ERROR(TARN_E_OUT_OF_MEMORY, "KeySafeUserRing_Clone Failed.");
      } else if (vm->keyRing = copy, !Dictionary_Unlock(dict, nullptr, copy, nullptr)) {
         Msg_Reset(false);
         err = TARN_LOG_ERROR(TARN_E_CRYPTO_BAD_PASSWORD,
                              "Incorrect password to access encrypted VM %s.", vm->path);
      } else if ((err = ImportDataFileKey(dict, &key, fn)) == TARN_OK) {
         SetDataFileKey(vm, key);
         vm->encryptionType = 2;
      }
   } else if (vm->keyRing != nullptr && vm->engine.dataFileKey != nullptr) {
      // While the file is still encrypted the keys are needed to read it, so the request to drop
      // them is refused.
      if (Dictionary_IsEncrypted(dict)) {
         err = TARN_LOG_ERROR(TARN_E_INVALID_ARG, "VM is still encrypted with VM = %s.", vm->path);
      } else {
         KeySafeUserRing_Destroy(vm->keyRing);
         vm->keyRing = nullptr;
         SetDataFileKey(vm, nullptr);
         vm->encryptionType = 1;
      }
   } else {
      err = TARN_LOG_ERROR(TARN_E_INVALID_ARG, "No key present in VM = %s.", vm->path);
   }
   Dictionary_Free(dict);
   CastwellSDKUnlockHandleState(vs);
   return err;
}

/* Slot 30: the snapshot tree from the VM process's texts or the files. */
void TarnHALBR_UpdateSnapshotTree(CastwellAsyncOp *op)
{
   // Works synchronously: the tree is read in this call and its result finishes the operation.
   CastwellVM *vm = op != nullptr ? static_cast<CastwellVM *>(op->vm) : nullptr;
   if (vm == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   CastwellAsyncOp_FinishAsyncOp(CastwellVMReadSnapshotTree(vm), op);
}

// Stands in for the operation's own completion while an upgrade runs on a temporary mount. The
// mount goes first, so the caller's completion already finds the VM as it was before the upgrade.
void TarnHALBR_FinishVMUpgrade(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   if (vm != nullptr && (vm->openOptions & TARN_VMOPEN_TEMP_VMDB_MOUNT) != 0) {
      TarnVMRemoveTemporaryVMDBMount(vm);
   }
   CastwellAsyncOpCompletionFn saved = nullptr;
   if (vs != nullptr) {
      CastwellSDKLockHandleState(vs);
      auto *b = static_cast<CastwellHalbrenVMBlock *>(vs->backendData);
      if (b != nullptr) {
         // Taken out and cleared under the lock, so the saved completion is handed on only once.
         saved = b->savedCompletion;
         b->savedCompletion = nullptr;
      }
      CastwellSDKUnlockHandleState(vs);
   }
   // Put back before the call, so the operation no longer points to this function when its own
   // completion runs.
   op->completionProc = saved;
   if (saved != nullptr) {
      saved(err, op, job);
   }
}

void TarnHALBR_StartVMUpgrade(CastwellAsyncOp *op)
{
   static const char *fn = "TarnHALBR_StartVMUpgrade";
   CastwellVM *vm = op != nullptr ? static_cast<CastwellVM *>(op->vm) : nullptr;
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   if (vm == nullptr || vs == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   const uint32_t running = TARN_POWERSTATE_POWERING_ON | TARN_POWERSTATE_POWERED_ON |
                            TARN_POWERSTATE_SUSPENDING | TARN_POWERSTATE_SUSPENDED |
                            TARN_POWERSTATE_RESETTING;
   // Either sign is enough to refuse: an open connection to the VM process, or a power state with
   // one of the listed bits. A suspended VM therefore counts as running too.
   bool connected = vm->liveState != nullptr && vm->liveState->connection.socket != nullptr;
   uint32_t state = vm->liveState != nullptr ? (uint32_t)vm->liveState->powerState.load() : 0;
   if (connected || (state & running) != 0) {
      CastwellAsyncOp_FinishAsyncOp(TARN_LOG_ERROR(TARN_E_VM_IS_RUNNING, nullptr), op);
      return;
   }
   CastwellSDKLockHandleState(vs);
   // The lock covers only the reading of these values. It has to be free again by the time the
   // temporary mount is made, which takes it itself.
   bool mounted = vs->vmdbCtx != nullptr && vs->vmdbPath != nullptr;
   auto *b = static_cast<CastwellHalbrenVMBlock *>(vs->backendData);
   CastwellSDKUnlockHandleState(vs);
   // An existing mount is used and left in place, so the completion is not exchanged. On success
   // the operation finishes later.
   if (mounted) {
      TarnError err = TarnVM_UpgradeVirtualHardwareWithVMDB(op);
      if (CastwellConfigGetInt(0, "tarn.debugLevel") > 0) {
         Log("%s. The VM is already mounted in VMDB. err = %ld\n", fn, (long)err);
      }
      if (err != TARN_OK) {
         CastwellAsyncOp_FinishAsyncOp(err, op);
      }
      return;
   }
   // The block holds the original completion during the upgrade. It is checked before the mount is
   // made, so that a missing block leaves no mount behind.
   if (b == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr), op);
      return;
   }
   TarnError err = TarnVMMakeTemporaryVMDBMount(vm);
   if (err != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
      return;
   }
   /* The mount goes again when the upgrade ends, whichever way it ends. */
   CastwellSDKLockHandleState(vs);
   // Done only after the mount succeeded. A failed mount is therefore reported straight to the
   // caller's completion, with no mount to remove.
   b->savedCompletion = op->completionProc;
   op->completionProc = TarnHALBR_FinishVMUpgrade;
   CastwellSDKUnlockHandleState(vs);
   err = TarnVM_UpgradeVirtualHardwareWithVMDB(op);
   if (err != TARN_OK) {
      // By now the completion is TarnHALBR_FinishVMUpgrade, so the failure takes the same way out
      // as a finished upgrade.
      CastwellAsyncOp_FinishAsyncOp(err, op);
   }
}

namespace {

/* The lock of a VM's shared tree-database context, when it has one. */
class CastwellVmdbCtxLock {
public:
   // Construct it after the handle-state lock has been taken, as is done below; the opposite order
   // elsewhere could deadlock.
   explicit CastwellVmdbCtxLock(CastwellHandleState *s) : lock_(s->vmdbCtxLock)
   {
      if (lock_ != nullptr) {
         MXUser_AcquireExclLock(lock_);
      }
   }
   ~CastwellVmdbCtxLock()
   {
      if (lock_ != nullptr) {
         MXUser_ReleaseExclLock(lock_);
      }
   }
   // A copy would release the lock a second time in its destructor.
   CastwellVmdbCtxLock(const CastwellVmdbCtxLock &) = delete;
   CastwellVmdbCtxLock &operator=(const CastwellVmdbCtxLock &) = delete;

private:
   // Borrowed from the handle and remembered, so the destructor releases the lock that was
   // acquired. Null makes the guard do nothing.
   MXUserExclLock *lock_;
};

}  // namespace

/* Slots 44 and 45: the count and one folder's state, from the VM's
 * configuration state in its mount. */
void TarnHALBR_StartGetNumSharedFoldersWithVMDB(CastwellAsyncOp *op)
{
   auto *p = op != nullptr ? static_cast<CastwellSharedFolderOp *>(op->payload) : nullptr;
   CastwellHandleState *vs = p != nullptr ? CastwellVMHandleState(static_cast<CastwellVM *>(op->vm))
                                          : nullptr;
   if (vs == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr), op);
      return;
   }
   // This is the answer when the VM has no mount; the query is not worth a temporary one and
   // simply fails.
   TarnError err = TARN_E_VMDB;
   {
      // The inner block ends before the operation is finished, so the completion does not run
      // under either lock.
      CastwellHeldLock lock(vs);
      if (vs->vmdbCtx != nullptr && vs->vmdbPath != nullptr) {
         CastwellVmdbCtxLock ctxLock(vs);
         err = CastwellVmdbGetNumSharedFolders(vs->vmdbCtx, vs->vmdbPath, &p->count);
         p->answered = err == TARN_OK;
      }
   }
   CastwellAsyncOp_FinishAsyncOp(err, op);
}

void TarnHALBR_StartGetSharedFolderStateWithVMDB(CastwellAsyncOp *op)
{
   auto *p = op != nullptr ? static_cast<CastwellSharedFolderOp *>(op->payload) : nullptr;
   CastwellHandleState *vs = p != nullptr ? CastwellVMHandleState(static_cast<CastwellVM *>(op->vm))
                                          : nullptr;
   if (vs == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr), op);
      return;
   }
   TarnError err = TARN_E_VMDB;
   {
      CastwellHeldLock lock(vs);
      if (vs->vmdbCtx != nullptr && vs->vmdbPath != nullptr) {
         char host[VMDB_PATH_SIZE] = "", name[VMDB_PATH_SIZE] = "";
         int32_t flags = 0;
         CastwellVmdbCtxLock ctxLock(vs);
         err = CastwellVmdbGetSharedFolderState(vs->vmdbCtx, vs->vmdbPath, p->index, host, name,
                                                &flags);
         if (err == TARN_OK) {
            // The payload owns its strings: the old ones are freed and copies are stored, since
            // the buffers filled by the query live on this stack frame.
            free(p->name);
            free(p->hostPath);
            p->name = strdup(name);
            p->hostPath = strdup(host);
            p->flags = (uint32_t)flags;
            err = p->name != nullptr && p->hostPath != nullptr ? (TarnError)TARN_OK
                                                               : (TarnError)TARN_E_OUT_OF_MEMORY;
         }
         // Set only after the copies exist, so a failed allocation does not count as an answer.
         p->answered = err == TARN_OK;
      }
   }
   CastwellAsyncOp_FinishAsyncOp(err, op);
}

namespace {

/* Whether a configuration-state request's changes hold its final status,
 * and the outcome.  The status is read from the changes themselves: the
 * request node may be gone by the time they are delivered. */
bool RequestOutcome(const VmdbChange *list, TarnHandle job, TarnError *err)
{
   const char *status = nullptr, *id = nullptr, *text = nullptr;
   // Compares the end of a path. The three tails exclude one another: a path ending in
   // "/status/error/id/" does not end in "/status/", so the order of the tests does not matter.
   auto endsWith = [](const char *path, const char *tail) {
      size_t n = strlen(path), m = strlen(tail);
      return n >= m && strcmp(path + n - m, tail) == 0;
   };
   for (const VmdbChange *c = list; c != nullptr; c = c->next) {
      if (c->kind != 1 || c->path == nullptr || c->value == nullptr) {
         continue;
      }
      if (endsWith(c->path, "/status/error/id/")) {
         id = c->value;
      } else if (endsWith(c->path, "/status/error/text/")) {
         text = c->value;
      } else if (endsWith(c->path, "/status/")) {
         status = c->value;
      }
   }
   // The changes may touch other parts of the request. Without a status the operation stays open
   // and waits for the next delivery.
   if (status == nullptr) {
      return false;
   }
   if (strcasecmp(status, "done") == 0) {
      *err = TARN_OK;
      return true;
   }
   // A status other than "done" or "error" is not final, so it leaves the operation waiting as
   // well.
   if (strcasecmp(status, "error") != 0) {
      return false;
   }
   *err = TARN_E_FAIL;
   // An id is taken as a decimal VMDB error: "-6" is translated as -6. The id "errorText" means
   // that the message carries the cause. With neither a usable id nor a text, TARN_E_FAIL remains.
   if (id != nullptr && strcmp(id, "errorText") != 0) {
      *err = Tarn_TranslateVmdbError((int)strtol(id, nullptr, 10));
   } else if (text != nullptr && *text != '\0') {
      TarnJob_TranslateMsgPostErrorWithContext(text, err, job);
   }
   return true;
}

/* The request's watch: the op by its cookie. */
void SharedFolderStatusDispatch(void *, void *clientData, const VmdbChange *list)
{
   // The lookup takes a reference, which is returned at the end. It finds nothing once the
   // operation is over, so a late change is ignored.
   CastwellAsyncOp *op = CastwellAsyncOpFindByCookieRef((uint64_t)(uintptr_t)clientData);
   if (op == nullptr) {
      return;
   }
   TarnError err = TARN_OK;
   if (RequestOutcome(list, op->jobHandle, &err)) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
   }
   CastwellAsyncOpRelease(op);
}

/* A change or a removal: a configuration-state request in the VM's tree
 * that the host services apply, mounted for it when the VM is not; the
 * request's status finishes the op (and the engine drops such a mount). */
void ChangeSharedFolderWithVMDB(CastwellAsyncOp *op, bool remove)
{
   auto *p = op != nullptr ? static_cast<CastwellSharedFolderOp *>(op->payload) : nullptr;
   CastwellVM *vm = op != nullptr ? static_cast<CastwellVM *>(op->vm) : nullptr;
   CastwellHandleState *vs = p != nullptr ? CastwellVMHandleState(vm) : nullptr;
   // A removal needs only the folder's name; an add or an edit needs the host path too.
   if (vs == nullptr || p->name == nullptr || (!remove && p->hostPath == nullptr)) {
      CastwellAsyncOp_FinishAsyncOp(TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr), op);
      return;
   }
   // Has to come before the handle-state lock below, because making the mount takes that lock. The
   // flag is set only after the mount succeeded, so a failed one is not undone.
   if (vs->vmdbCtx == nullptr) {
      TarnError err = TarnVMMakeTemporaryVMDBMount(vm);
      if (err != TARN_OK) {
         CastwellAsyncOp_FinishAsyncOp(err, op);
         return;
      }
      op->flags |= CASTWELL_ASYNCOP_UNMOUNT_VMDB;
   }
   CastwellHeldLock lock(vs);
   char folder[VMDB_PATH_SIZE] = "";
   bool exists = false;
   {
      CastwellVmdbCtxLock ctxLock(vs);
      // On a hit, folder receives the place of the existing entry, which the edit and the removal
      // refer to later.
      exists = vs->vmdbCtx != nullptr && vs->vmdbPath != nullptr &&
               CastwellVmdbFindSharedFolder(vs->vmdbCtx, vs->vmdbPath, p->name, folder);
   }
   TarnError err = TARN_OK;
   if (vs->vmdbCtx == nullptr || vs->vmdbPath == nullptr) {
      err = TARN_E_VMDB;
   } else if (op->opCode == TARN_COMMAND_ADD_SHARED_FOLDER && exists) {
      err = TARN_E_ALREADY_EXISTS;
   } else if (op->opCode == TARN_COMMAND_EDIT_SHARED_FOLDER_STATE && !exists) {
      err = TARN_E_NOT_FOUND;
   } else if (remove && !exists) {
      err = TARN_E_FILE_NOT_FOUND;
   }
   if (err == TARN_OK) {
      op->vmdbTracked = true;
      CastwellVmdbCtxLock ctxLock(vs);
      err = CastwellVmdbBeginCfgStateRequest(vs->vmdbCtx, vs->vmdbPath, &op->vmdbCtx,
                                             &op->vmdbCmdPath);
   }
   /* The owner of the configuration writes it whole from the request: the
    * request starts as a copy of the present state and the change is made
    * in the copy (a removal too, so that the state it posts lacks the
    * folder). */
   std::string folderInRequest = folder;
   if (err == TARN_OK) {
      // The mount path is joined without a separator, so it has to end in a slash: "/vm/#1/"
      // becomes "/vm/#1/tqx/cfgState/val".
      std::string state = std::string(vs->vmdbPath) + "tqx/cfgState/val";
      std::string copy = std::string(op->vmdbCmdPath) + "val";
      if (Vmdb_CopyTree(op->vmdbCtx, op->vmdbCtx, state.c_str(), copy.c_str()) < 0) {
         err = TARN_E_VMDB;
      }
      std::string prefix = std::string(vs->vmdbPath) + "tqx/cfgState/";
      std::string request = op->vmdbCmdPath;
      // Folder paths are relative to the configuration state. If the request were
      // "/vm/#1/tqx/cfgState/req/#5/", the part "req/#5/" would be put before the folder, so that
      // the removal acts on the copy and not on the present state.
      if (request.compare(0, prefix.size(), prefix) == 0) {
         folderInRequest = request.substr(prefix.size()) + folder;
      }
   }
   if (err == TARN_OK) {
      /* The watch's data is the op's cookie, looked up when a status
       * comes, so that one after the op's end finds nothing. */
      err = CastwellVmdbWatchCfgStateRequest(op->vmdbCtx,
                                             reinterpret_cast<void *>(SharedFolderStatusDispatch),
                                             reinterpret_cast<CastwellAsyncOp *>(
                                                (uintptr_t)op->cookie));
   }
   // Connects the context to the poll loop, through which the status changes are delivered. The
   // step is skipped when there is no poll object.
   if (err == TARN_OK && CastwellGetPollObject() != nullptr &&
       Vmdb_AttachOps(op->vmdbCtx, CastwellGetPollObject()) < 0) {
      err = TARN_E_VMDB;
   }
   // The copy is changed only after the watch is in place, so the answer cannot come before
   // someone listens. A failure in an earlier step drops the transaction if one is open, and
   // nothing of the request is posted.
   if (err == TARN_OK) {
      err = remove ? CastwellVmdbRemoveSharedFolder(op->vmdbCtx, op->vmdbCmdPath,
                                                    folderInRequest.c_str())
                   : CastwellVmdbSetSharedFolder(op->vmdbCtx, op->vmdbCmdPath,
                                                 exists ? folder : nullptr, p->hostPath,
                                                 p->name, exists, (p->flags & 0x4u) != 0);
   } else if (op->vmdbCtx != nullptr && Vmdb_TransactionIdle(op->vmdbCtx) == 0) {
      Vmdb_EndTransaction(op->vmdbCtx, false);
   }
   // Only failures are finished here. On success the operation waits for
   // SharedFolderStatusDispatch to see the final status.
   if (err != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
   }
}

}  // namespace

/* Slots 46 and 47: a change or an add, and a removal. */
void TarnHALBR_StartSetSharedFolderStateWithVMDB(CastwellAsyncOp *op)
{
   // The payload must hold both name and host path, and the command in opCode decides whether the
   // folder has to exist already.
   ChangeSharedFolderWithVMDB(op, false);
}

void TarnHALBR_StartRemoveSharedFolderWithVMDB(CastwellAsyncOp *op)
{
   // Looks the folder up by its name; the host path in the payload is not read.
   ChangeSharedFolderWithVMDB(op, true);
}

} // extern "C"
