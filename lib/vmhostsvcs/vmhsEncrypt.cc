/*
 * A managed VM's encryption commands under "/vm/#<id>/cmd/##/op": "encryptVM",
 * "decryptVM" and "reencryptVM" run on a command worker thread and drive the
 * re-encryption engine, whose progress feeds the command's status;
 * "changePassword" runs inline.  After a change each refreshes the host
 * services' picture of the VM's keys: the key cache in the tree, the offline
 * handle's ring and, through a hook the Tarn core installs, the Tarn VM
 * handle of the configuration; then the configuration state is reloaded.
 *
 * Passwords and ring texts read from the tree are wiped before they are
 * freed; none reaches a log line or a status message.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keyLocatorCache.h"
#include "log/log.h"
#include "text/msgList.h"
#include "productState/productState.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "vmreencrypt/vmEncryptorReencrypt.h"
#include "vmencryptor/vmencryptor.h"
#include "vmhostsvcs/vmhs.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"
#include "zestroOffline/zestroOffline.h"

namespace {

// Result codes of the commands. They have to stay negative: Outcome starts at 0, and End and the
// stage checks take any code of 0 or more as success.
constexpr int kFail = -1;
constexpr int kInvalidArg = -6;
constexpr int kReadOnly = -37;
constexpr int kCancelled = -48;
constexpr int kLocked = -60;

// Each text here opens with its message id in parentheses. End sends the whole text to the
// command's status and logs the form that MsgList_StripId returns.
const char kEncryptNeedPassword[] =
   "@&!*@*@(msg.vmhsvm.encryptVM.needPassword)You must specify a password.";
const char kEncryptReadOnly[] =
   "@&!*@*@(msg.vmhsvm.encryptVM.readOnlyConfig)You do not have permission to write to the "
   "VM's configuration file.";
const char kEncryptNeedsRepair[] =
   "@&!*@*@(msg.vmhsvm.encryptVM.needsRepair)One of the virtual machine's disks needs repair. "
   "Power on the virtual machine to initiate the repair process.";
// The one text here with a %s: AfterEncrypt fills in the product name with snprintf before handing
// it to Outcome, so it must not be passed to Fail as it stands.
const char kEncryptRekeyFail[] =
   "@&!*@*@(msg.vmhsvm.encryptVM.rekeyFail)The virtual machine was successfully encrypted. "
   "However, an internal error occurred that may require restarting %s.\n";
const char kEncryptInternal[] =
   "@&!*@*@(msg.vmhsvm.encryptVM.failedInternal)There was an internal error while attempting "
   "to encrypt this virtual machine.";
const char kDecryptNeedPassword[] =
   "@&!*@*@(msg.vmhsvm.decryptVM.needPassword)You must specify the current password for this "
   "virtual machine.";
const char kDecryptReadOnly[] =
   "@&!*@*@(msg.vmhsvm.decryptVM.readOnlyConfig)You do not have permission to write to the "
   "virtual machine's configuration file.";
const char kDecryptNeedsRepair[] =
   "@&!*@*@(msg.vmhsvm.decryptVM.needsRepair)One of the virtual machine's disks needs repair. "
   "Power-on the virtual machine to initiate the repair process.";
const char kDecryptInternal[] =
   "@&!*@*@(msg.vmhsvm.decryptVM.failedInternal)There was an internal error while attempting "
   "to remove encryption on this virtual machine.";
const char kNoOldRing[] =
   "@&!*@*@(msg.vmhsvm.changePassword.noOldUserRing)Failed to verify old password.\n";
const char kNoNewPassword[] =
   "@&!*@*@(msg.vmhsvm.changePassword.noNewPassword)You must specify the new password.\n";
const char kBadOldPassword[] =
   "@&!*@*@(msg.vmhsvm.changePassword.badOldPassword)The password could not be changed "
   "because the old password is incorrect. Try again with the correct password.";
const char kChangeInternal[] =
   "@&!*@*@(msg.vmhsvm.changePassword.failedInternal)There was an internal error while "
   "attempting to change the password of this virtual machine.";

/* Entries that stay in the encrypted part of a configuration whose other
 * entries are kept in the clear. */
const char *const kEncryptedPrefixes[] = {
   "ancestorDataFileKeys",       "cryptoState",      "dataFileKey",
   "encryption.diskEncrypted",   "encryption.required", "encryption.unspecified.default",
   "guestinfo.",                 "oldNewDataFileKey",
};

// One hook for the whole process. VMHSVMUpdateCastwellVMKey tests it and then calls it without a
// lock, while commands run on worker threads, so it should be in place before the first command
// starts.
VMHSVMKeyHook gKeyHook = nullptr;

/* A password or ring text read from the tree; wiped when it goes. */
struct Secret {
   std::string text;
   // explicit_bzero is used because a compiler may drop a plain memset on memory about to be
   // freed. The wipe covers the string's present buffer only: code that copies text, or makes it
   // grow, leaves bytes this destructor does not reach.
   ~Secret()
   {
      if (!text.empty()) {
         // errno is kept across the wipe, so a Secret that goes out of scope does not disturb an
         // error its caller has yet to read.
         int saved = errno;
         explicit_bzero(&text[0], text.size());
         errno = saved;
      }
   }
};

// Owns one key ring for the length of a command, which lets the commands leave at any point
// without freeing rings by hand. Pass it by pointer and never copy it: a copy would hold the same
// ring, and both destructors would destroy it. The destructor also runs with a null ring when a
// command fails before making one.
struct Ring {
   KeySafeUserRing *ring = nullptr;
   ~Ring() { KeySafeUserRing_Destroy(ring); }
};

/* How a command ends: a code and its message (NULL: the default). */
struct Outcome {
   int code = 0;
   std::string message;
   bool hasMessage = false;

   // Without a text, hasMessage stays false and End falls back on the command's default message; a
   // caller that knows the precise reason passes it here. The text is copied, so a local buffer
   // such as the one in AfterEncrypt may be handed in.
   void Fail(int c, const char *text = nullptr)
   {
      code = c;
      if (text != nullptr) {
         message = text;
         hasMessage = true;
      }
   }
};

// Reports the command's single result, as the last step of each command path. A code of 0 or more
// means done; for anything else the status gets the code with the outcome's own text, or
// defaultText when there is none.
void End(VmdbCtx *ctx, const char *opPath, const Outcome &out, const char *defaultText)
{
   if (out.code >= 0) {
      VMHSCmd_SetDone(ctx, opPath, false);
      return;
   }
   std::string text = out.hasMessage ? out.message : std::string(defaultText);
   Log("Cmd %s failed: %s\n", opPath, MsgList_StripId(text.c_str()));
   // The text goes in as an argument of "%s" and not as the format, so a percent sign within a
   // message is not read as a conversion.
   VMHSCmd_SetError(ctx, opPath, out.code, "%s", text.c_str());
}

/* The VM's configuration path, checked: -6 when it is missing, -37 (with
 * the command's message) when it cannot be written. */
bool CheckConfig(VmdbCtx *ctx, VMHSManagedVM *vm, const char *fn, const char *readOnlyText,
                 std::string *cfgPath, Outcome *out)
{
   *cfgPath = vmhs::Read(ctx, std::string(vm->vmPath) + "cfgPath");
   if (cfgPath->empty()) {
      Log("%s: Invalid VM config file.\n", fn);
      out->Fail(kInvalidArg);
      return false;
   }
   // An early look, made before the VM is marked busy and before the engine starts work it could
   // not save. Since access answers for this moment only, a later write can still fail and is then
   // reported by the engine.
   if (access(cfgPath->c_str(), W_OK) != 0) {
      Log("%s: Read-only VM config file.\n", fn);
      out->Fail(kReadOnly, readOnlyText);
      return false;
   }
   return true;
}

// Builds a ring holding just the given password under the named cipher. EncryptVM passes the VM's
// key locator state, DecryptVM passes null. On failure a ring already created stays in *ring,
// where the caller's Ring destroys it, so nothing is freed here.
bool PasswordRing(const char *fn, const std::string &password, const char *cipher,
                  KeyLocatorState *state, Ring *ring)
{
   KeySafeError kerr = KeySafeUserRing_Create(&ring->ring);
   if (kerr != 0) {
      Log("%s: Failed to create a key ring: %s\n", fn, KeySafe_Err2String(kerr));
      return false;
   }
   kerr = KeySafeUserRing_AddPassphrase(ring->ring, password.c_str(), cipher, state);
   if (kerr != 0) {
      Log("%s: Failed to add the password to the key ring: %s\n", fn, KeySafe_Err2String(kerr));
      return false;
   }
   return true;
}

/* The engine's code as the command's: cancel, lock, repair, else -1. */
void EngineFailure(VMEncryptorError err, const char *repairText, Outcome *out)
{
   // Cancel and lock carry the engine's own text, repair carries the command's. The last branch
   // sets no text on purpose, which makes End use the default message of the command that failed.
   if (err == VMENCRYPTOR_CANCELLED) {
      out->Fail(kCancelled, VMEncryptor_Err2String(err));
   } else if (err == VMENCRYPTOR_FILE_LOCKED) {
      out->Fail(kLocked, VMEncryptor_Err2String(err));
   } else if (err == VMENCRYPTOR_NEEDSREPAIR) {
      out->Fail(kFail, repairText);
   } else {
      out->Fail(kFail);
   }
}

struct PlainEntry {
   std::string name;
   std::string value;
};

// Callback for Dictionary_Iterate; data is the vector to fill. Name and value are copied, and a
// null value becomes an empty string, so the later rewrite can use both without null checks.
void CollectEntry(const char *name, const char *value, bool, int, void *data)
{
   static_cast<std::vector<PlainEntry> *>(data)->push_back(
      {name, value != nullptr ? value : ""});
}

/* After an encryption: the entries a client may read without the password
 * go to the clear part. */
void RewritePlainEntries(VMHSManagedVM *vm, const char *fn, const std::string &cfgPath,
                         KeySafeUserRing *ring, bool plainCfg, bool reencrypted)
{
   // Works on a dictionary of its own, loaded and unlocked with the new ring, so it can run only
   // after the engine has succeeded. A failure to load or write is logged and goes no further: the
   // VM is encrypted by then, and the command carries on.
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_LoadAndUnlock(dict, cfgPath.c_str(), vm->klState, ring, nullptr)) {
      Log("%s: Failed to create dictionary to rewrite config with in-the-clear VM displayName "
          "and encryptedVM.guid.\n",
          fn);
      Dictionary_Free(dict);
      return;
   }
   if (plainCfg) {
      // Set before the entries are collected. The name begins with one of kEncryptedPrefixes, so
      // the loop below keeps it in the encrypted part.
      Dictionary_SetStringEncrypted(dict, "plain", "encryption.unspecified.default");
      if (reencrypted) {
         Dictionary_SetStringEncrypted(dict, "partial", "tqx.encryptionType");
      }
      // The entries are gathered first and changed afterwards, so the dictionary is not modified
      // while it is being walked.
      std::vector<PlainEntry> entries;
      Dictionary_Iterate(dict, CollectEntry, &entries, false);
      for (PlainEntry &e : entries) {
         bool secret = false;
         for (const char *prefix : kEncryptedPrefixes) {
            // A match on the beginning of the name, ignoring case. "GuestInfo.ip" matches
            // "guestinfo." and stays encrypted, "displayName" matches nothing and goes to the
            // clear part. A new entry that must stay hidden needs its prefix in the list, because
            // the default is clear.
            secret |= strncasecmp(e.name.c_str(), prefix, strlen(prefix)) == 0;
         }
         if (secret) {
            Dictionary_SetRawEncrypted(dict, e.value.c_str(), "%s", e.name.c_str());
         } else {
            Dictionary_SetRawPlain(dict, e.value.c_str(), "%s", e.name.c_str());
         }
         // The copied values include those of the encrypted entries, so each is wiped once written
         // back. An empty value is fine: the length is then zero.
         explicit_bzero(&e.value[0], e.value.size());
      }
   } else {
      // Without plainCfg the configuration stays encrypted except for these two entries. One that
      // is absent is skipped, not created.
      for (const char *name : {"displayName", "encryptedVM.guid"}) {
         const char *value = Dictionary_GetAsString(dict, name);
         if (value != nullptr) {
            // The copy keeps the text valid while SetStringPlain changes the entry that the value
            // may point into.
            std::string copy = value;
            Dictionary_SetStringPlain(dict, copy.c_str(), "%s", name);
         }
      }
   }
   if (!Dictionary_Write(dict, cfgPath.c_str())) {
      Log("%s: Failed to rewrite config with in-the-clear VM displayName and "
          "encryptedVM.guid.\n",
          fn);
   }
   Dictionary_Free(dict);
}

/* Gives the offline handle the new keys; FALSE when it refuses them. */
bool UpdateOffline(VMHSManagedVM *vm, const char *fn, KeySafeUserRing *ring)
{
   // No offline handle means there is nothing to update, which counts as success.
   if (vm->offline == nullptr) {
      return true;
   }
   MsgList *messages = nullptr;
   bool ok = ZestroOfflineSetKeyState(vm->offline, ring, vm->klState, &messages);
   // The messages are dropped whether or not the call worked; the caller learns of a refusal from
   // the result alone and picks the text itself.
   MsgList_Free(messages);
   if (!ok) {
      Log("%s: Updating Zestro offline failed.\n", fn);
   }
   return ok;
}

/* The key refresh every command ends with; a failure to save the cache is
 * the command's. */
int RefreshKeys(VmdbCtx *ctx, VMHSManagedVM *vm, KeySafeUserRing *ring)
{
   // The cache is saved first, and a failure there returns before the hook or the configuration
   // reload has run. A positive result is turned into 0 at the end, so callers need only test for
   // a negative one.
   int ret = VMHSSaveKeyLocatorCache(ctx, vm);
   if (ret < 0) {
      return ret;
   }
   // The configuration is reloaded only if the handle took the ring, or if no hook is installed,
   // which also gives 0. When the hook fails, the reload is skipped and the command still
   // succeeds; the failure has been logged by the callee. DecryptVM passes a null ring here.
   if (VMHSVMUpdateCastwellVMKey(vm->cfgPath, ring) == 0) {
      VMHSVMLoadConfig(vm, nullptr, ring, nullptr);
   }
   return 0;
}

/* The engine's encryption or re-encryption done: the plain entries, the
 * offline record and the published keys follow the VM's new ring. */
void AfterEncrypt(VmdbCtx *ctx, VMHSManagedVM *vm, const char *fn, VMEncryptorError err,
                  const std::string &cfgPath, KeySafeUserRing *ring, bool plainCfg,
                  bool reencrypted, Outcome *out)
{
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("%s: Failed to encrypt VM: %s\n", fn, VMEncryptor_Err2String(err));
      EngineFailure(err, kEncryptNeedsRepair, out);
   } else {
      // The order matters: the file is rewritten before RefreshKeys, whose last step reloads the
      // configuration, so the reload comes after the entries have moved to the clear part.
      RewritePlainEntries(vm, fn, cfgPath, ring, plainCfg, reencrypted);
      if (!UpdateOffline(vm, fn, ring)) {
         char text[512];
         // At this point the VM is encrypted, so the text says so even though the command ends
         // with an error. The published keys are not refreshed on this path. snprintf cuts a long
         // product name to fit and still terminates the text.
         snprintf(text, sizeof text, kEncryptRekeyFail, ProductState_GetName());
         out->Fail(kFail, text);
      } else {
         int ret = RefreshKeys(ctx, vm, ring);
         if (ret < 0) {
            out->Fail(ret, Vmdb_Err2String(ret));
         }
      }
   }
}

// Checks its input in a chain where the first failure fills out and the rest is skipped, builds a
// ring from the password, runs the engine and leaves the follow-up to AfterEncrypt. It switches
// allowCancel on, which is what makes the progress function look at the client's cancel request.
void EncryptVM(VmdbCtx *ctx, const char *opPath, void *data)
{
   static const char fn[] = "VMHSVMCbEncryptVM";
   auto *vm = static_cast<VMHSManagedVM *>(data);
   Outcome out;
   (void)Vmdb_SetBool(ctx, "../../allowCancel/", true);
   Secret password;
   password.text = vmhs::Read(ctx, "in/password/");
   std::string cipher = vmhs::Read(ctx, "in/cipherName/");
   bool plainCfg = vmhs::ReadBool(ctx, "in/plainCfg");
   // Disk data is encrypted unless the client says otherwise: a missing or empty node gives true,
   // and only a node that is set gets read as a boolean.
   bool diskData = vmhs::Read(ctx, "in/encryptDiskData").empty() ||
                   vmhs::ReadBool(ctx, "in/encryptDiskData");
   std::string cfgPath;
   Ring ring;
   if (password.text.empty()) {
      Log("%s: Invalid password.\n", fn);
      out.Fail(kInvalidArg, kEncryptNeedPassword);
   } else if (cipher.empty()) {
      out.Fail(kInvalidArg, VMEncryptor_Err2String(VMENCRYPTOR_BAD_PARAMETER));
   } else if (!CheckConfig(ctx, vm, fn, kEncryptReadOnly, &cfgPath, &out)) {
      /* out holds the failure */
   } else if (!PasswordRing(fn, password.text, cipher.c_str(), vm->klState, &ring)) {
      out.Fail(kFail);
   }
   if (out.code < 0) {
      End(ctx, opPath, out, kEncryptInternal);
      return;
   }
   // Marked busy only once all input has passed, so a rejected command never touches the flag. A
   // failure to set it does not stop the work, but busy remembers it, so that the flag is cleared
   // only by the command that set it.
   bool busy = VMHSSetBusy(ctx, vm->vmPath, opPath, true) >= 0;
   // Here 1 asks for encryption, with the old ring null and the password's ring as the new one.
   // DecryptVM passes 0 and has the two ring arguments the other way round. ctx comes back as the
   // data of the progress function.
   VMEncryptorError err =
      VMEncryptor_SetVMCryptoState(cfgPath.c_str(), 1, nullptr, diskData, nullptr, ring.ring,
                                   VMHSVMEncryptorReencryptProgressFunc, ctx);
   AfterEncrypt(ctx, vm, fn, err, cfgPath, ring.ring, plainCfg, false, &out);
   // Cleared before End, so a client that sees the command finish and at once starts another does
   // not find the VM still busy.
   if (busy) {
      VMHSSetBusy(ctx, vm->vmPath, opPath, false);
   }
   End(ctx, opPath, out, kEncryptInternal);
}

// Same shape as EncryptVM, except that the cipher is taken from the configuration file instead of
// the client, since the ring has to fit the encryption already there.
void DecryptVM(VmdbCtx *ctx, const char *opPath, void *data)
{
   static const char fn[] = "VMHSVMCbDecryptVM";
   auto *vm = static_cast<VMHSManagedVM *>(data);
   Outcome out;
   (void)Vmdb_SetBool(ctx, "../../allowCancel/", true);
   Secret password;
   password.text = vmhs::Read(ctx, "in/password");
   std::string cfgPath;
   Ring ring;
   if (password.text.empty()) {
      Log("%s: Invalid password.\n", fn);
      out.Fail(kInvalidArg, kDecryptNeedPassword);
   } else if (CheckConfig(ctx, vm, fn, kDecryptReadOnly, &cfgPath, &out)) {
      // Starts as null so that the free below is valid on each path; free ignores a null pointer.
      char *cipher = nullptr;
      KeyLocatorError kerr = KeyLocator_ExtractCipherFromConfigFile(cfgPath.c_str(), &cipher);
      if (kerr != 0) {
         Log("VMHSVMCbDecryptVM: Failed to get cipher name: %s\n", KeyLocator_Err2String(kerr));
         out.Fail(kFail);
      } else if (!PasswordRing(fn, password.text, cipher, nullptr, &ring)) {
         out.Fail(kFail);
      }
      free(cipher);
   }
   if (out.code < 0) {
      End(ctx, opPath, out, kDecryptInternal);
      return;
   }
   bool busy = VMHSSetBusy(ctx, vm->vmPath, opPath, true) >= 0;
   VMEncryptorError err =
      VMEncryptor_SetVMCryptoState(cfgPath.c_str(), 0, nullptr, true, ring.ring, nullptr,
                                   VMHSVMEncryptorReencryptProgressFunc, ctx);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("%s: Failed to decrypt VM: %s\n", fn, VMEncryptor_Err2String(err));
      // A locked file is passed on as a disk library error, which takes EngineFailure to its last
      // branch. Decryption thus ends with -1 and the default text, where encryption would report
      // -60 and the engine's message.
      EngineFailure(err == VMENCRYPTOR_FILE_LOCKED ? VMENCRYPTOR_DISKLIB : err,
                    kDecryptNeedsRepair, &out);
   } else {
      // The VM has no keys any more. The cache is emptied before RefreshKeys saves it, otherwise
      // the tree would go on offering the locators of the former encryption.
      KeyLocatorState_ClearCache(vm->klState);
      int ret = RefreshKeys(ctx, vm, nullptr);
      if (ret < 0) {
         out.Fail(ret, Vmdb_Err2String(ret));
      }
   }
   if (busy) {
      VMHSSetBusy(ctx, vm->vmPath, opPath, false);
   }
   End(ctx, opPath, out, kDecryptInternal);
}

// On failure the pointer is set back to null, so the Ring destructor does not act on whatever the
// import may have left there.
bool ImportRing(const char *fn, const Secret &text, Ring *ring)
{
   KeySafeError kerr = KeySafeUserRing_Import(text.text.c_str(), text.text.size(), &ring->ring);
   if (kerr != 0) {
      Log("%s: Failed to create a key ring: %s\n", fn, KeySafe_Err2String(kerr));
      ring->ring = nullptr;
      return false;
   }
   return true;
}

// Takes the exported text of the current ring where the other two engine commands take a password.
// It switches allowCancel off, so as long as that holds the progress function tells the engine to
// go on without reading the cancel request.
void ReencryptVM(VmdbCtx *ctx, const char *opPath, void *data)
{
   static const char fn[] = "VMHSVMCbReencryptVM";
   auto *vm = static_cast<VMHSManagedVM *>(data);
   Outcome out;
   (void)Vmdb_SetBool(ctx, "../../allowCancel/", false);
   Secret oldRing;
   oldRing.text = vmhs::Read(ctx, "in/oldUserRing/");
   std::string cipher = vmhs::Read(ctx, "in/cipherName/");
   bool diskData = vmhs::ReadBool(ctx, "in/reencryptDiskData/");
   bool plainCfg = vmhs::ReadBool(ctx, "in/plainCfg/");
   std::string cfgPath;
   // current unlocks the VM as it is, fresh is what it will be locked with. Both must live until
   // the engine and AfterEncrypt are done, as fresh is also the ring that gets published.
   Ring current, fresh;
   if (oldRing.text.empty()) {
      Log("%s: Invalid password.\n", fn);
      out.Fail(kInvalidArg, kDecryptNeedPassword);
   } else if (!CheckConfig(ctx, vm, fn, kDecryptReadOnly, &cfgPath, &out)) {
      /* out holds the failure */
   } else if (!ImportRing(fn, oldRing, &current)) {
      out.Fail(kFail);
   } else if (cipher.empty()) {
      Log("%s: Failed to create a new config key ring\n", fn);
      Log("%s: Either new cipher or current user key ring is missing\n", fn);
      out.Fail(kFail);
   } else {
      // There are two ways to fill fresh. If the current ring gives up its password, that password
      // is added under the new cipher; if not, the empty ring is thrown away and replaced by a
      // clone of current.
      KeySafeError kerr = KeySafeUserRing_Create(&fresh.ring);
      char *password = nullptr;
      if (kerr != 0) {
         Log("%s: Failed to create a new config key ring: %s\n", fn, KeySafe_Err2String(kerr));
         out.Fail(kFail);
      } else if (KeySafeUserRing_GetPassData(current.ring, &password) != 0 ||
                 password == nullptr) {
         /* A ring text carries a pass phrase's derived key, never the pass
          * phrase: the configuration stays locked by the same password
          * (its locator and key), under a fresh key of its own. */
         KeySafeUserRing_Destroy(fresh.ring);
         // Reset at once because the clone may fail: the Ring destructor would then destroy the
         // old ring a second time.
         fresh.ring = nullptr;
         if ((kerr = KeySafeUserRing_Clone(current.ring, &fresh.ring)) != 0) {
            Log("VEBVRS: Unable to fetch password from current ring\n");
            fresh.ring = nullptr;
            out.Fail(kFail);
         }
      } else if ((kerr = KeySafeUserRing_AddPassphrase(fresh.ring, password, cipher.c_str(),
                                                       vm->klState)) != 0) {
         Log("VEBVRS: KeySafeUserRing_AddPassphrase failed: %s (%d)\n",
             KeySafe_Err2String(kerr), (int)kerr);
         out.Fail(kFail);
      }
      // The password is needed only to fill the ring, so it is released here, before the long
      // engine run, on the success and failure paths alike.
      if (password != nullptr) {
         Crypto_FreeSecretString(password);
      }
   }
   if (out.code < 0) {
      End(ctx, opPath, out, kEncryptInternal);
      return;
   }
   bool busy = VMHSSetBusy(ctx, vm->vmPath, opPath, true) >= 0;
   VMEncryptorError err = VMEncryptor_ReencryptVM(cfgPath.c_str(), cipher.c_str(), diskData,
                                                  nullptr, current.ring, fresh.ring,
                                                  VMHSVMEncryptorReencryptProgressFunc, ctx);
   AfterEncrypt(ctx, vm, fn, err, cfgPath, fresh.ring, plainCfg, true, &out);
   if (busy) {
      VMHSSetBusy(ctx, vm->vmPath, opPath, false);
   }
   End(ctx, opPath, out, kEncryptInternal);
}

// Runs in stages, each entered only while out.code is still 0: check the input, prove the old ring
// against the files, change the password, publish the new keys. The engine's progress function is
// not involved, and the VM is not marked busy.
void ChangePassword(VmdbCtx *ctx, const char *opPath, void *data)
{
   static const char fn[] = "VMHSVMCbChangePassword";
   auto *vm = static_cast<VMHSManagedVM *>(data);
   Outcome out;
   Secret oldRing, newPassword;
   oldRing.text = vmhs::Read(ctx, "in/oldUserRing/");
   newPassword.text = vmhs::Read(ctx, "in/newPassword/");
   std::string cfgPath = vmhs::Read(ctx, std::string(vm->vmPath) + "cfgPath/");
   Ring old, fresh;
   char *cipher = nullptr;
   if (oldRing.text.empty()) {
      Log("%s: Invalid old password\n", fn);
      out.Fail(kInvalidArg, kNoOldRing);
   } else if (newPassword.text.empty()) {
      Log("%s: Invalid new password\n", fn);
      out.Fail(kInvalidArg, kNoNewPassword);
   } else if (cfgPath.empty()) {
      Log("%s: Invalid VM config file.\n", fn);
      out.Fail(kInvalidArg);
   } else if (!ImportRing(fn, oldRing, &old)) {
      out.Fail(kFail);
   } else {
      KeyLocatorError kerr = KeyLocator_ExtractCipherFromConfigFile(cfgPath.c_str(), &cipher);
      if (kerr != 0) {
         Log("VMHSVMCbChangePassword: Failed to get cipher name: %s\n",
             KeyLocator_Err2String(kerr));
         out.Fail(kFail);
      }
   }
   if (out.code >= 0) {
      // The old ring is tried on the files before anything is altered. A wrong password gets a
      // text of its own; for other errors the client sees the engine's message.
      VMEncryptorError err = VMEncryptor_ValidateVMEncryptedFiles(cfgPath.c_str(), old.ring,
                                                                  nullptr);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log("%s: Failed to validate the current crypto state of the virtual machine: %s\n,",
             fn, VMEncryptor_Err2String(err));
         out.Fail(kFail, err == VMENCRYPTOR_BAD_PASSWORD ? kBadOldPassword
                                                         : VMEncryptor_MsgError(err));
      }
   }
   if (out.code >= 0) {
      // Cleared only after the old ring has proved right, so a mistyped password leaves the cached
      // locators as they were. The change then runs with the emptied state, and the next stage
      // saves what it holds.
      KeyLocatorState_ClearCache(vm->klState);
      VMEncryptorError err = VMEncryptor_ChangeDictPassword(
         cfgPath.c_str(), vm->klState, old.ring, newPassword.text.c_str(), cipher);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log("%s: Failed to change password: %s\n", fn, VMEncryptor_Err2String(err));
         out.Fail(kFail);
      }
   }
   if (out.code >= 0) {
      // From here on the configuration already carries the new password. A failure in this stage
      // ends the command with an error but does not bring the old password back.
      int ret = VMHSSaveKeyLocatorCache(ctx, vm);
      KeySafeError kerr = 0;
      if (ret < 0) {
         out.Fail(ret, Vmdb_Err2String(ret));
      } else if ((kerr = KeySafeUserRing_Create(&fresh.ring)) != 0) {
         Log("%s: Failed to create a new key ring: %s\n", fn, KeySafe_Err2String(kerr));
         out.Fail(kFail);
      } else if ((kerr = KeySafeUserRing_AddPassphrase(fresh.ring, newPassword.text.c_str(),
                                                       cipher, vm->klState)) != 0) {
         Log("%s: Failed to add the password to the new key ring: %s\n", fn,
             KeySafe_Err2String(kerr));
         out.Fail(kFail);
      } else if (!UpdateOffline(vm, fn, fresh.ring)) {
         out.Fail(kFail);
      } else if (VMHSVMUpdateCastwellVMKey(vm->cfgPath, fresh.ring) == 0) {
         VMHSVMLoadConfig(vm, nullptr, fresh.ring, nullptr);
      }
   }
   // Null when the command failed before the cipher was read, which free accepts.
   free(cipher);
   End(ctx, opPath, out, kChangeInternal);
}

}  // namespace

extern "C" {

void VMHS_SetVMKeyHook(VMHSVMKeyHook hook)
{
   gKeyHook = hook;
}

// Returns 0 on success and -1 when the hook refuses. Having no hook is a success too, so callers
// go on to reload the configuration in a process that has no handle to update. A null ring is
// passed through as it is; decryption relies on that.
int VMHSVMUpdateCastwellVMKey(const char *cfgPath, KeySafeUserRing *ring)
{
   static const char fn[] = "VMHSVMUpdateCastwellVMKey";
   if (gKeyHook == nullptr) {
      return 0;   /* no Tarn core in this process: no handle to update */
   }
   const char *error = nullptr;
   // Starts false, so a hook that fails without touching it is logged as a handle that was not
   // found; one that sets it before failing is logged as a ring that could not be set.
   bool found = false;
   if (!gKeyHook(cfgPath, ring, &found, &error)) {
      if (!found) {
         Log("%s: Failed to get VM handle, Castwell error: %s\n", fn,
             error != nullptr ? error : "");
      } else {
         Log("%s: Failed to set key ring for VM handle, Castwell error: %s\n", fn,
             error != nullptr ? error : "");
      }
      return -1;
   }
   return 0;
}

// Called by the engine during a run. True means go on, false means stop, and false is returned
// only when cancel is allowed and the client has asked for it. The nodes are relative to the
// context's current path, which is also the path the progress is reported on.
bool VMHSVMEncryptorReencryptProgressFunc(void *data, uint32_t percent, bool noCancel)
{
   static const char fn[] = "VMHSVMEncryptorReencryptProgressFunc";
   auto *ctx = static_cast<VmdbCtx *>(data);
   char opPath[VMDB_PATH_SIZE];
   int ret = Vmdb_GetCurrentPath(ctx, opPath);
   if (ret >= 0) {
      ret = VMHSCmd_SetProgress(ctx, opPath, (int32_t)percent);
   }
   bool allow = false;
   if (ret >= 0) {
      ret = Vmdb_GetBool(ctx, "../../allowCancel/", &allow);
   }
   // Trouble with the tree is logged but does not stop the engine: breaking off a half-done
   // encryption over a lost progress update would be worse than going on.
   if (ret < 0) {
      Log("%s: %s\n", fn, Vmdb_Err2String(ret));
      return true;
   }
   if (!allow) {
      return true;
   }
   // The engine has passed the point where it can be stopped. Turning allowCancel off shows this
   // to the client, and it makes later calls return at the test above, so a cancel that arrives
   // late has no effect.
   if (noCancel) {
      (void)Vmdb_SetBool(ctx, "../../allowCancel/", false);
      return true;
   }
   bool cancel = false;
   ret = Vmdb_GetBool(ctx, "../../cancel/", &cancel);
   // cancel starts false, so a read that fails without setting it lets the work go on.
   if (ret < 0 && !cancel) {
      Log("%s: %s\n", fn, Vmdb_Err2String(ret));
   }
   return !cancel;
}

int VMHSVMEncRegisterCallbacks(VMHSManagedVM *vm)
{
   using vmhs::Cmd;
   // The last argument separates the two kinds of command: true for the three that run the engine
   // and take long, false for changePassword, which runs inline.
   static const vmhs::Registration kCmds[] = {
      Cmd("decryptVM", DecryptVM, true),
      Cmd("reencryptVM", ReencryptVM, true),
      Cmd("encryptVM", EncryptVM, true),
      Cmd("changePassword", ChangePassword, false),
   };
   int ret = vmhs::Register(vm->cmds, vm->vmCtx, vm, kCmds);
   if (ret < 0) {
      Log("%s failed: ret = %s\n", "VMHSVMEncRegisterCallbacks", Vmdb_Err2String(ret));
   }
   return ret;
}

}  // extern "C"
