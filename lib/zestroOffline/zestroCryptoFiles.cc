/*
 * Re-keying a VM's side files: each is copied into a new file under the new
 * key (or unencrypted), the configuration is pointed at the copy, and the
 * host log remembers both so that whichever side loses is deleted when the
 * whole operation ends.  Files this host cannot re-key (the namespace
 * database, the data-set stores) make the operation fail.
 */
#include "zestroOffline/zestroCrypto.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "file/file.h"
#include "file/fileDir.h"
#include "file/filePathText.h"
#include "log/log.h"
#include "objlib/objlib.h"
#include "snapshot/snapshot.h"
#include "zestro/zestro.h"
#include "zestroOffline/zestroHostLog.h"

namespace {

// Both formats take one string. kFileFailed gets the old path and comes after any more exact
// message, so it closes the list for that file.
const char kFileFailed[] = MSGID(zestro.enc.fileFailed) "Failed to update '%s'.";
const char kOpFailed[] = MSGID(zestro.enc.opFailedArg) "The encryption operation failed: %s.";

/* A configured name as a path: relative names sit beside the configuration. */
std::string Absolute(const char *cfgPath, const std::string &name)
{
   // With the configuration /vms/a/web.tqx, "nvram" becomes /vms/a/nvram and "/data/x.nvram" stays
   // as it is. An empty name would give the directory with a slash, so callers sort that out
   // first.
   return !name.empty() && name[0] == '/' ? name : filepath::DirOf(cfgPath) + "/" + name;
}

/* The configuration key's value; empty when it has none. */
std::string Configured(ConfigOps *ops, const char *key, const char *defaultText)
{
   // The returned text belongs to this function, which copies and frees it. A default makes an
   // unset key still name a file, as for "nvram"; with a null or empty default an unset key means
   // that there is no file.
   char *value = ops->GetString(ops, defaultText, key);
   std::string out = value != nullptr ? value : "";
   free(value);
   return out;
}

}  // namespace

extern "C" {

bool ZestroMakeUniqueFileName(const char *cfgPath, const char *oldPath,
                              const char *defaultExtension, char **newBase, char **newPath)
{
   *newBase = nullptr;
   *newPath = nullptr;
   std::string cfgBase = filepath::BaseOf(cfgPath);
   // Only the last dot counts: "a.b.tqx" gives the stem "a.b", and a name without a dot is used
   // whole.
   size_t cfgDot = cfgBase.rfind('.');
   std::string stem = cfgDot == std::string::npos ? cfgBase : cfgBase.substr(0, cfgDot);
   std::string dir = filepath::DirOf(cfgPath);
   std::string oldBase = filepath::BaseOf(oldPath);
   size_t dot = oldBase.rfind('.');
   // A trailing dot counts as an empty extension and does not bring in the default: "pkg." leads
   // to plain "web". Without a dot and without a default the result has no extension either.
   std::string extension = dot != std::string::npos ? oldBase.substr(dot + 1)
                           : defaultExtension != nullptr ? defaultExtension
                                                         : "";
   std::string separator = extension.empty() ? "" : ".";
   for (unsigned n = 0; n <= 999999; n++) {
      std::string base = n == 0 ? stem + separator + extension
                                : stem + "_" + std::to_string(n) + separator + extension;
      std::string candidate = dir + "/" + base;
      // This only looks; nothing is reserved. ZestroCryptoRecryptFile claims the name later by
      // creating the file with FILEIO_ACTION_CREATE_NEW.
      if (!File_Exists(candidate.c_str())) {
         *newBase = strdup(base.c_str());
         *newPath = strdup(candidate.c_str());
         // If just one strdup fails, the result is false with the other string set, so callers
         // free both whatever the result.
         return *newBase != nullptr && *newPath != nullptr;
      }
   }
   return false;
}

// Reads the old file through oldRing and lets the object library write the copy through newRing.
// Only a failed open or copy makes the result false; the old file is left in place, since deleting
// the losing side is the host log's work.
bool ZestroCryptoRecryptFile(const char *cfgPath, const char *oldPath, KeySafeUserRing *oldRing,
                             const char *newPath, KeySafeUserRing *newRing, MsgList **messages)
{
   std::string dir = filepath::DirOf(newPath);
   ObjLibExtParams *params = nullptr;
   ObjLibError err = ObjLib_CreateExtParams(dir.c_str(), 1, 5, 4, nullptr, nullptr, &params);
   if (err != OBJLIB_SUCCESS) {
      MsgList_Append(messages, kOpFailed, ObjLib_ErrToMsg(err));
      return false;
   }
   params->keyRing = newRing;
   ObjLibCreateParams create = {};
   create.path = strdup(newPath);   /* the object library may replace it */
   // Readable and writable by the owner alone from the moment the copy exists; the configured
   // permissions are applied after the copy.
   create.permissions = 0600;
   // Creation fails if the name has been taken since it was chosen, so an existing file is not
   // overwritten.
   create.openAction = FILEIO_ACTION_CREATE_NEW;
   create.access = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_LOCK;
   create.extParams = params;
   ObjLibObjParams open = {};
   open.path = oldPath;
   open.openFlags = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_LOCK;
   open.openAction = FILEIO_ACTION_OPEN_EXISTING;
   open.aioMgrName = "Simple";
   open.keyRing = oldRing;
   // Zero marks a file that was not opened. The failure path below tests it, because an open that
   // failed leaves nothing to close while a failed copy does.
   ObjLibHandle old = 0;
   err = ObjLib_Open(&open, &old);
   if (err == OBJLIB_SUCCESS) {
      err = ObjLib_Copy(old, &create);
   }
   // The ring was only lent for the copy and still belongs to the caller, so it is detached before
   // the parameters are freed.
   params->keyRing = nullptr;
   ObjLib_FreeExtParams(&params);
   // Frees whatever string is there now, the duplicate made above or one the library put in its
   // place.
   free(create.path);
   if (err != OBJLIB_SUCCESS) {
      if (old != 0) {
         ObjLib_Close(&old);
      }
      MsgList_Append(messages, kOpFailed, ObjLib_ErrToMsg(err));
      return false;
   }
   char *filePath = nullptr;
   // The copy is complete at this point, so trouble with its permissions is logged and does not
   // turn the result into a failure.
   ObjLibError perr = ObjLib_GetObjectIdByPath(newPath, &filePath);
   if (perr != OBJLIB_SUCCESS) {
      Log("%s: Failed to determine file path for '%s': %s.\n", "ZestroEnforceFilePermissions",
          newPath, ObjLib_Err2String(perr));
   } else {
      SnapshotError serr = Snapshot_SetFilePermissions(cfgPath, filePath);
      if (serr.code != SNAPSHOT_SUCCESS) {
         Log("%s: Failed to set permissions for '%s': %s.\n", "ZestroEnforceFilePermissions",
             filePath, Snapshot_Err2String(serr));
      }
   }
   free(filePath);
   ObjLib_Close(&old);
   return true;
}

/*
 * The common road of the nvram file and the pending package: nothing to
 * do without a file; otherwise a new name, the host log's note of the
 * replacement, the copy under the new key and the configuration pointed at
 * it.
 */
struct SideFileTexts {
   // Goes into both log texts, so that the log names the public function and not the shared
   // helper.
   const char *fn;
   const char *noName;      /* fn, old path */
   const char *copyFailed;  /* fn, old path, new path */
};

// Every failure ends in the same kFileFailed message; the configuration still names the old file
// then, because the key is set only after the copy succeeded.
static bool ReplaceSideFile(ConfigOps *ops, Hostlog *hostLog, const char *cfgPath,
                            const std::string &name, const char *key,
                            const char *defaultExtension, const SideFileTexts &texts,
                            KeySafeUserRing *oldRing, KeySafeUserRing *newRing,
                            MsgList **messages)
{
   // No name and no file both count as success, so a VM that never had this side file does not
   // block the whole operation.
   if (name.empty()) {
      return true;
   }
   std::string oldPath = Absolute(cfgPath, name);
   if (!File_Exists(oldPath.c_str())) {
      return true;
   }
   char *newBase = nullptr;
   char *newPath = nullptr;
   bool ok = false;
   if (!ZestroMakeUniqueFileName(cfgPath, oldPath.c_str(), defaultExtension, &newBase,
                                 &newPath)) {
      Log(texts.noName, texts.fn, oldPath.c_str());
   } else if (Zestro_HostLogAddRename(hostLog, cfgPath, oldPath.c_str(), newPath,
                                      HOSTLOG_ITEM_FILE)) {
      // The host log knows both names before the first byte is copied, so a copy that breaks off
      // halfway is still covered by its clean-up.
      if (ZestroCryptoRecryptFile(cfgPath, oldPath.c_str(), oldRing, newPath, newRing,
                                  messages)) {
         // The bare name is stored, since the copy sits beside the configuration and Absolute
         // resolves it there. An old absolute entry such as /data/old.nvram thereby turns into
         // web.nvram.
         ops->SetString(ops, newBase, key);
         ok = true;
      } else {
         Log(texts.copyFailed, texts.fn, oldPath.c_str(), newPath);
      }
   }
   free(newBase);
   free(newPath);
   if (!ok) {
      MsgList_Append(messages, kFileFailed, oldPath.c_str());
   }
   return ok;
}

bool Zestro_CryptoUpdateNvram(ConfigOps *ops, Hostlog *hostLog, const char *cfgPath,
                              KeySafeUserRing *oldRing, KeySafeUserRing *newRing,
                              MsgList **messages)
{
   static const SideFileTexts texts = {
      "Zestro_CryptoUpdateNvram",
      "%s: Failed to get new nvram file name from old name %s.\n",
      "%s: Nvram file copy failed from %s to %s.\n",
   };
   // The same word serves as the configuration key, as the file name when the key is unset, and as
   // the extension for an old name without one.
   return ReplaceSideFile(ops, hostLog, cfgPath, Configured(ops, "nvram", "nvram"), "nvram",
                          "nvram", texts, oldRing, newRing, messages);
}

bool Zestro_CryptoUpdatePendingPkg(ConfigOps *ops, Hostlog *hostLog, const char *cfgPath,
                                   const char *pkgFileName, KeySafeUserRing *oldRing,
                                   KeySafeUserRing *newRing, MsgList **messages)
{
   // A name passed in wins over the configured one even when it is empty, which then means nothing
   // to do. The configuration key is updated in both cases.
   std::string name = pkgFileName != nullptr ? pkgFileName
                                             : Configured(ops, "tools.deployPkg.fileName", "");
   static const SideFileTexts texts = {
      "Zestro_CryptoUpdatePendingPkg",
      "%s: Failed to get new pkg file name from old name %s.\n",
      "%s: Pkg file copy failed from %s to %s.\n",
   };
   // There is no default extension: a package name without a dot leads to a copy without one.
   return ReplaceSideFile(ops, hostLog, cfgPath, name, "tools.deployPkg.fileName", nullptr,
                          texts, oldRing, newRing, messages);
}

/*
 * A file this host cannot re-key: the copy is made (so the host log's
 * cleanup of the failed operation removes it) and the operation fails.
 */
static bool RefuseSideFile(Hostlog *hostLog, const char *cfgPath, const std::string &oldPath,
                           const char *defaultExtension, const char *fn, const char *what,
                           const char *warnFn, const char *warnWhat, bool journal,
                           MsgList **messages)
{
   // Each path through this function ends in false with kFileFailed for the old path. What differs
   // is how far it gets and what the log says.
   char *newBase = nullptr;
   char *newPath = nullptr;
   if (!ZestroMakeUniqueFileName(cfgPath, oldPath.c_str(), defaultExtension, &newBase,
                                 &newPath)) {
      Log("%s: Failed to get new %s name from old name %s.\n", fn, what, oldPath.c_str());
   } else {
      bool noted = Zestro_HostLogAddRename(hostLog, cfgPath, oldPath.c_str(), newPath,
                                           HOSTLOG_ITEM_FILE);
      if (!noted && journal) {
         Log("%s: Zestro_HostLogAddRename for datasets file (%s %s) failed\n", fn,
             oldPath.c_str(), newPath);
      }
      // The journal's names are derived by suffix: store.dsd goes with store.dsd-journal, and its
      // replacement web.dsd with web.dsd-journal. This pair has to be noted as well before
      // anything is copied.
      if (noted && journal) {
         std::string oldJournal = oldPath + "-journal";
         std::string newJournal = std::string(newPath) + "-journal";
         noted = Zestro_HostLogAddRename(hostLog, cfgPath, oldJournal.c_str(),
                                         newJournal.c_str(), HOSTLOG_ITEM_FILE);
         if (!noted) {
            Log("%s: Zestro_HostLogAddRename for journal file (%s %s) failed\n", fn,
                oldJournal.c_str(), newJournal.c_str());
         }
      }
      if (noted) {
         // A byte-for-byte copy with no key ring involved. Even when it succeeds the operation is
         // refused, with the platform message placed ahead of kFileFailed.
         if (FileDir_CopyFilePath(oldPath.c_str(), newPath, false) == FILEIO_SUCCESS) {
            Log("%s: Recrypt of %s is only supported on Brakk.\n", warnFn, warnWhat);
            Zestro_ErrorNotOnThisPlatform(messages);
         } else {
            if (journal) {
               Log("%s: Failed to copy dataset file %s to %s\n", fn, oldPath.c_str(), newPath);
            } else {
               Log("%s: Failed to copy %s to %s\n", fn, oldPath.c_str(), newPath);
            }
         }
      }
   }
   free(newBase);
   free(newPath);
   MsgList_Append(messages, kFileFailed, oldPath.c_str());
   return false;
}

bool Zestro_CryptoUpdateNamespaceDB(ConfigOps *ops, Hostlog *hostLog, const char *cfgPath,
                                    void *, void *, MsgList **messages)
{
   std::string name = Configured(ops, "namespaceMgr.dbFile", nullptr);
   if (name.empty()) {
      return true;
   }
   std::string oldPath = Absolute(cfgPath, name);
   // A configured name whose file is missing is no reason to refuse; only an existing database
   // stops the operation.
   if (!File_Exists(oldPath.c_str())) {
      return true;
   }
   // False for the journal: one pair of names is noted, and the log lines meant for data sets stay
   // out.
   return RefuseSideFile(hostLog, cfgPath, oldPath, "db", "Zestro_CryptoUpdateNamespaceDB",
                         "namespacedb", "ZestroCryptoRecryptNamespaceDB", "namespace DB", false,
                         messages);
}

bool ZestroCryptoUpdateDataSetsFile(ConfigOps *ops, const char *key,
                                    const char *defaultExtension, Hostlog *hostLog,
                                    const char *cfgPath, MsgList **messages)
{
   static const char fn[] = "ZestroCryptoUpdateDataSetsFile";
   std::string name = Configured(ops, key, nullptr);
   if (name.empty()) {
      // An unset key is normal for many VMs, so it is logged at verbose level only and counts as
      // success.
      Log_Level(LOG_ROUTE(0, LOG_VERBOSE), "%s: no config entry found for %s\n", fn, key);
      return true;
   }
   std::string oldPath = Absolute(cfgPath, name);
   if (!File_Exists(oldPath.c_str())) {
      return true;
   }
   // The key itself is passed as the description, so the log tells which of the stores was meant.
   return RefuseSideFile(hostLog, cfgPath, oldPath, defaultExtension, fn, key,
                         "ZestroCryptoRecryptDataSetsFile", "dataSets file", true, messages);
}

bool Zestro_CryptoUpdateDataSetsFiles(ConfigOps *ops, Hostlog *hostLog, const char *cfgPath,
                                      void *, void *, MsgList **messages)
{
   // The second store is looked at only if the first did not fail, so a VM with both files reports
   // the disk store alone.
   return ZestroCryptoUpdateDataSetsFile(ops, "dataSetsMgr.diskStoreFile", "dsd", hostLog,
                                         cfgPath, messages) &&
          ZestroCryptoUpdateDataSetsFile(ops, "dataSetsMgr.vmStoreFile", "dsv", hostLog,
                                         cfgPath, messages);
}

// newUserRing is only tested for null, to tell encrypting from decrypting; the new data-file key
// does not depend on it. On success the caller owns both rings, on failure both outs stay null.
bool Zestro_CryptoPrepareDataFileRings(KeySafeUserRing *newUserRing, ConfigOps *ops,
                                       MsgList **messages, KeySafeUserRing **oldRing,
                                       KeySafeUserRing **newRing)
{
   *oldRing = nullptr;
   *newRing = nullptr;
   KeySafeUserRing *old = nullptr;
   if (!Zestro_GetDataFileRing(ops, messages, nullptr, &old)) {
      return false;
   }
   // Decrypting: newRing stays null, which the side-file functions take as writing their copies
   // unencrypted. The old ring is still needed to read the files.
   if (newUserRing == nullptr) {
      *oldRing = old;
      return true;
   }
   const CryptoCipher *cipher = nullptr;
   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   CryptoError cerr = CryptoCipher_FromString("XTS-AES-256", &cipher);
   if (cerr == CRYPTO_ERROR_SUCCESS) {
      cerr = CryptoKey_Generate(cipher, &key);
   }
   // Covers an unknown cipher name as well as a failed generation. The old ring has not been
   // handed out yet, so it is destroyed here.
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      MsgList_Append(messages, kOpFailed, Crypto_Err2String(cerr));
      KeySafeUserRing_Destroy(old);
      return false;
   }
   KeySafeError kerr = KeySafeUserRing_Create(&ring);
   if (kerr == KEYSAFE_ERROR_SUCCESS) {
      kerr = KeySafeUserRing_AddKey(ring, key);
   }
   // Released before the result is checked, which serves both outcomes; from here on the new key
   // is reachable only through the ring.
   CryptoKey_Free(key);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      MsgList_Append(messages, kOpFailed, KeySafe_Err2String(kerr));
      KeySafeUserRing_Destroy(ring);
      KeySafeUserRing_Destroy(old);
      return false;
   }
   *oldRing = old;
   *newRing = ring;
   return true;
}

// True means refusal here, the opposite of the other functions in this group, so a caller must not
// read it as success.
bool ZestroCheckTpmEncryption(ConfigOps *ops, MsgList **messages)
{
   // Read from the encrypted part of the configuration and checked first, because it has a message
   // of its own that tells the user about the TPM.
   if (ops->GetBoolEncrypted(ops, false, "encryption.required.vtpm")) {
      MsgList_Append(messages, MSGID(zestro.enc.required.vtpm) "The virtual machine cannot be "
                                                               "decrypted while a Trusted "
                                                               "Platform Module is configured.");
      return true;
   }
   // This general flag also forbids decryption but adds no message, so a caller can get true with
   // an empty list.
   return ops->GetBool(ops, false, "encryption.required");
}

}  // extern "C"
