/*
 * The VM re-encryption engine: prepare (unlock the configuration with a key
 * locator state of our own), start (write every changing file and disk to a
 * temporary) and commit (put them in place, then rewrite the keys).
 *
 * Ownership: the state owns its rings, keys, entries and snapshot
 * configurations; the configuration dictionary and the key-locator state
 * belong to the caller of start and commit.  Freeing a state abandons every
 * rewrite and disk re-encryption it still holds, which removes their
 * temporaries: that is how a failed or cancelled start leaves the VM as it
 * was.
 *
 * Keys and pass phrases never reach a log line; only paths, codes and the
 * libraries' result texts do.
 */
#include "vmreencrypt/vmEncryptorReencrypt.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/maint/diskLibMaint.h"
#include "disklib/convert/diskLibReencrypt.h"
#include "encFile/encFile.h"
#include "keyLocator/keyLocatorCache.h"
#include "log/log.h"
#include "text/msgList.h"
#include "core/scopeGuard.h"
#include "snapshot/snapshot.h"
#include "dictionaryCrypto/dictionaryCrypto.h"

namespace {

// One file rewritten through EncFile. rewrite is set from the moment its temporary is begun until
// CommitFiles has put it in place; NULL means there is nothing to commit or abandon.
struct FileEntry {
   std::string path;
   EncFileRewrite *rewrite = nullptr;

   explicit FileEntry(std::string p) : path(std::move(p)) {}
   // The source gives up its rewrite, since its destructor still runs; without that, a growing
   // vector would free the same rewrite twice.
   FileEntry(FileEntry &&o) noexcept : path(std::move(o.path)), rewrite(o.rewrite)
   {
      o.rewrite = nullptr;
   }
   FileEntry(const FileEntry &) = delete;
   ~FileEntry() { EncFile_FreeRewrite(rewrite); }
};

// One link of a disk chain. token is the counterpart of a file's rewrite: set by StartDisks,
// handed to the library by CommitDisks and cleared there, so the destructor aborts just the copies
// that were not committed.
struct DiskEntry {
   std::string path;
   std::string name;   /* the snapshot library's name of the disk; kept */
   DiskLibReencryptToken *token = nullptr;
   KeySafeUserRing *ring = nullptr;   /* the disk's own, or NULL: all rings */

   DiskEntry(std::string p, std::string n) : path(std::move(p)), name(std::move(n)) {}
   DiskEntry(DiskEntry &&o) noexcept
      : path(std::move(o.path)), name(std::move(o.name)), token(o.token), ring(o.ring)
   {
      o.token = nullptr;
      o.ring = nullptr;
   }
   DiskEntry(const DiskEntry &) = delete;
   ~DiskEntry()
   {
      DiskLib_ReencryptAbort(token);
      KeySafeUserRing_Destroy(ring);
   }
};

// One snapshot: its own configuration, unlocked and held in memory, with the files and the disks
// it refers to. It can be moved but not copied, because it owns the dictionary.
struct SnapshotEntry {
   int32_t uid = 0;
   Dictionary *config = nullptr;
   std::vector<FileEntry> files;
   std::vector<DiskEntry> disks;

   SnapshotEntry() = default;
   SnapshotEntry(SnapshotEntry &&o) noexcept
      : uid(o.uid), config(o.config), files(std::move(o.files)), disks(std::move(o.disks))
   {
      o.config = nullptr;
   }
   SnapshotEntry(const SnapshotEntry &) = delete;
   ~SnapshotEntry() { Dictionary_Free(config); }
};

}  // namespace

// Everything one run shares between its phases. The start phase fills in the request and
// BuildState derives the keys and file lists from it; the Start functions then hang temporaries on
// the entries and the Commit functions use them up. VMEncryptor_GetReencryptSize uses the same
// state just to add up sizes.
struct VMEncryptorReencryptState {
   Dictionary *config = nullptr;          /* not owned */
   const char *configPath = nullptr;      /* not owned */
   const char *cipherName = nullptr;
   KeyLocatorState *klState = nullptr;    /* not owned */
   // The ring the configuration is sealed with: the new password's when encrypting, the current
   // one when re-encrypting, NULL when decrypting.
   KeySafeUserRing *userRing = nullptr;   /* not owned */
   // The ring of a new password, given by a re-encryption alone; NULL there keeps the old
   // password.
   KeySafeUserRing *newConfigRing = nullptr;   /* not owned */
   int32_t currentState = 0;
   int32_t desiredState = 0;
   bool isEncrypted = false;
   bool willBeEncrypted = false;
   // This flag and the next are both false when the run leaves disk data out, and then the disk
   // steps do nothing. Before without after means decrypting, after without before encrypting, and
   // both together a change of key.
   bool disksEncryptedBefore = false;
   bool disksEncryptedAfter = false;
   bool newKey = false;
   // Matters when the disks are encrypted before and after: true copies their data under the new
   // key, false re-wraps their key.
   bool forceDisks = false;
   // The key the files are under today, passed as the source key of each rewrite.
   CryptoKey *oldKey = nullptr;
   KeySafeUserRing *oldRing = nullptr;
   KeySafeUserRing *ancestorRings = nullptr;
   KeySafeUserRing *allRings = nullptr;
   // The ancestors' rings, if there are any, with the new ring appended. It opens disks that are
   // already under the new key, and stays NULL when decrypting.
   KeySafeUserRing *readingRing = nullptr;
   CryptoKey *newKeyValue = nullptr;
   KeySafeUserRing *newRing = nullptr;
   std::vector<FileEntry> nvram;   /* none, or the NVRAM file */
   std::string snapshotDbPath;
   std::vector<FileEntry> suspendFiles;
   std::vector<DiskEntry> currentDisks;
   std::vector<SnapshotEntry> snapshots;
   // The bytes to process, which callers can ask for; progressTotal also holds the commit's share.
   // With 1000 bytes of files and disks and 30 of configuration and snapshot database, totalBytes
   // is 1030 and progressTotal 1000 + 100 + 30 = 1130.
   uint64_t totalBytes = 0;
   uint64_t progressTotal = 0;
   uint64_t progressDone = 0;
   // Size of the disk being copied now, and below it how much of that has been reported;
   // StartDisks sets both for each disk and DiskProgress reads them.
   uint64_t diskSize = 0;
   uint64_t diskDone = 0;
   // Set once the commit begins; from then on the callback's answer no longer counts.
   bool noCancel = false;
   VMEncryptorProgressFn progress = nullptr;
   void *progressData = nullptr;

   // Frees what BuildState made or imported. The borrowed pointers are left alone, as the public
   // functions release their own dictionary and key-locator state afterwards.
   ~VMEncryptorReencryptState()
   {
      CryptoKey_Free(oldKey);
      CryptoKey_Free(newKeyValue);
      KeySafeUserRing_Destroy(oldRing);
      KeySafeUserRing_Destroy(ancestorRings);
      KeySafeUserRing_Destroy(allRings);
      KeySafeUserRing_Destroy(readingRing);
      KeySafeUserRing_Destroy(newRing);
   }
};

namespace {

typedef VMEncryptorReencryptState State;

// A file that is missing, empty or cannot be examined counts as 0, so a failed stat costs some
// accuracy in the progress but does not stop the run.
uint64_t SizeOf(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 && st.st_size > 0 ? (uint64_t)st.st_size : 0;
}

void FreeList(SnapshotStringList *list)
{
   while (list != nullptr) {
      // next has to be read before its node is freed.
      SnapshotStringList *next = list->next;
      free(list->str);
      free(list);
      list = next;
   }
}

/* The library's lists are built at the front: give them back in order. */
std::vector<std::string> ListOf(SnapshotStringList *list)
{
   std::vector<std::string> out;
   for (SnapshotStringList *e = list; e != nullptr; e = e->next) {
      if (e->str != nullptr) {
         // Inserting at the front turns the order round: the list c, b, a comes back as a, b, c.
         // Nodes without a string are left out.
         out.insert(out.begin(), e->str);
      }
   }
   return out;
}

// Takes the list over: the caller must not use or free it afterwards.
void LogMessages(MsgList *messages)
{
   MsgList_Log(messages);
   MsgList_Free(messages);
}

/* Goes on (TRUE) or asks to stop. */
bool Progress(State *s, uint64_t bytes)
{
   // Bytes are counted even when nobody listens.
   s->progressDone += bytes;
   if (s->progress == nullptr) {
      return true;
   }
   // With 500 of 1100 bytes done this gives 250 / 550 * 100 = 45.45, reported as 45. An empty
   // total counts as finished, which avoids a division by zero.
   double percent = s->progressTotal == 0
                       ? 100.0
                       : (double)(s->progressDone / 2) / (double)(s->progressTotal / 2) * 100.0;
   // Sizes are read again while the run goes on and can differ from those in the total, so the sum
   // may pass it.
   if (percent > 100.0) {
      percent = 100.0;
   }
   // The callback is still told about progress when noCancel is set, but its wish to stop is
   // overruled.
   bool goOn = s->progress(s->progressData, (uint32_t)percent, s->noCancel);
   return s->noCancel || goOn;
}

// Turns the disk library's own done and total into bytes of the disk's size, so disks and files
// share one scale. For a disk of 1000 bytes, 50 of 200 means 250 bytes; a following 100 of 200
// means 500, of which 250 are new.
bool DiskProgress(void *data, uint64_t done, uint64_t total)
{
   State *s = static_cast<State *>(data);
   uint64_t bytes = 0;
   if (s->diskSize != 0 && total != 0) {
      bytes = done >= total ? s->diskSize
                            : (uint64_t)((double)done / (double)total * (double)s->diskSize);
   }
   // Just the growth since the last call is added. A value that falls back adds nothing, so no
   // byte is counted twice.
   uint64_t step = bytes > s->diskDone ? bytes - s->diskDone : 0;
   s->diskDone = bytes > s->diskDone ? bytes : s->diskDone;
   return Progress(s, step);
}

// Checks the request and hands back an unlocked configuration with the key-locator state that goes
// with it. Both results are NULL unless it succeeds; on success the caller owns and releases them.
VMEncryptorError Prepare(const char *configPath, int32_t desiredState, KeyLocatorState *from,
                         KeySafeUserRing *unlockRing, bool haveNewRing,
                         KeyLocatorState **klState, Dictionary **config)
{
   *klState = nullptr;
   *config = nullptr;
   // The target is 1 (encrypted) or 0 (plain). Encrypting also needs a ring to seal the
   // configuration with.
   if (configPath == nullptr || (desiredState == 1 && !haveNewRing) ||
       (desiredState != 0 && desiredState != 1)) {
      Log("VERVP: Bad parameter\n");
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   KeyLocatorState *kl = nullptr;
   if (!KeyLocatorState_Create(nullptr, nullptr, &kl)) {
      Log("VERVP: KL_AS failed\n");
      return VMENCRYPTOR_CRYPTO;
   }
   KeyLocatorState_EnableCache(kl);
   // The keys cached in the caller's state are copied into the new one, so what the caller has
   // unlocked can be used here while later changes stay out of the caller's state.
   if (from != nullptr) {
      char *text = nullptr;
      size_t length = 0;
      KeyLocatorError kerr = KeyLocatorState_ExportCache(from, &text, &length);
      if (kerr != 0) {
         Log("VERVP: KL_EKC failed: %s (%d)\n", KeyLocator_Err2String(kerr), (int)kerr);
         KeyLocatorState_Destroy(kl);
         return VMENCRYPTOR_CRYPTO;
      }
      kerr = KeyLocatorState_ImportCache(kl, text, length);
      // The exported text carries key material, so it is released through Crypto_FreeSecret with
      // its length, and before the import's result is looked at, so that both outcomes release it.
      Crypto_FreeSecret(text, length);
      if (kerr != 0) {
         Log("VERVP: KL_IKC failed: %s (%d)\n", KeyLocator_Err2String(kerr), (int)kerr);
         KeyLocatorState_Destroy(kl);
         return VMENCRYPTOR_CRYPTO;
      }
   }
   Dictionary *dict = Dictionary_Create();
   MsgList *messages = nullptr;
   // Loading and unlocking are separate steps so that the caller can tell an unreadable file
   // (VMENCRYPTOR_DICTIONARY) from a wrong password (VMENCRYPTOR_UNLOCK_FAILED).
   if (!Dictionary_Load(dict, configPath, &messages)) {
      char *text = MsgList_ToString(messages);
      Log("VERVP: Dictionary_Load failed, path \"%s\": %s\n", configPath,
          text != nullptr ? text : "");
      free(text);
      MsgList_Free(messages);
      Dictionary_Free(dict);
      KeyLocatorState_Destroy(kl);
      return VMENCRYPTOR_DICTIONARY;
   }
   // The start phase loads the configuration a second time with kl and no ring, so what opens it
   // here has to remain reachable through kl; this is why its cache is enabled above.
   if (!Dictionary_Unlock(dict, kl, unlockRing, &messages)) {
      Log("VERVP: Dictionary_Unlock failed, path \"%s\"\n", configPath);
      LogMessages(messages);
      Dictionary_Free(dict);
      KeyLocatorState_Destroy(kl);
      return VMENCRYPTOR_UNLOCK_FAILED;
   }
   MsgList_Free(messages);
   *klState = kl;
   *config = dict;
   return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError CloneRing(const KeySafeUserRing *ring, KeySafeUserRing **copy, const char *what)
{
   KeySafeError kerr = KeySafeUserRing_Clone(ring, copy);
   if (kerr != 0) {
      Log("VEBVRS: %s failed: %s (%d)\n", what, KeySafe_Err2String(kerr), (int)kerr);
      return VMENCRYPTOR_KEYSAFE;
   }
   return VMENCRYPTOR_SUCCESS;
}

// Logs and returns the code in one go, so callers can return its result directly.
VMEncryptorError SnapshotFailure(const char *prefix, const char *what, SnapshotError serr)
{
   Log("%s: %s failed: %s (%d)\n", prefix, what, Snapshot_Err2String(serr), (int)serr.code);
   return VMENCRYPTOR_SNAPSHOTLIB;
}

/* The disks of uid (-1: the running state) as entries. */
VMEncryptorError ListDisks(State *s, int32_t uid, std::vector<DiskEntry> *disks,
                           const char *prefix, const char *what)
{
   SnapshotStringList *names = nullptr, *paths = nullptr;
   int32_t count = 0, total = 0;
   SnapshotError serr = Snapshot_GetDisks(s->configPath, s->klState, nullptr, uid, true, false,
                                          false, &names, &paths, nullptr, &count, &total);
   if (serr.code != SNAPSHOT_SUCCESS) {
      return SnapshotFailure(prefix, what, serr);
   }
   // The strings are copied into vectors first, after which both lists can be freed whatever
   // follows.
   std::vector<std::string> n = ListOf(names), p = ListOf(paths);
   FreeList(names);
   FreeList(paths);
   for (size_t i = 0; i < p.size(); i++) {
      // The paths decide how many entries there are; a path without a matching name gets an empty
      // one.
      disks->emplace_back(p[i], i < n.size() ? n[i] : std::string());
   }
   return VMENCRYPTOR_SUCCESS;
}

// Adds one entry for each snapshot that has a configuration. An entry is built up in a local and
// moved into the state when complete, so an early return leaves no half-filled one behind.
VMEncryptorError CollectSnapshots(State *s)
{
   SnapshotTreeInfo *tree = nullptr;
   SnapshotError serr = Snapshot_GetTree(s->configPath, s->klState, nullptr, &tree);
   if (serr.code != SNAPSHOT_SUCCESS) {
      return SnapshotFailure("VECSRA", "Snapshot_GetTree", serr);
   }
   // Releases the tree on every way out of the function.
   std::unique_ptr<SnapshotTreeInfo, void (*)(SnapshotTreeInfo *)> own(tree, Snapshot_FreeTree);
   s->snapshotDbPath = tree->databasePath != nullptr ? tree->databasePath : "";
   // All snapshots are checked for clones before any is collected. A linked clone reads its
   // parent's disks from here, and would lose access to them if they changed to a key it does not
   // have.
   for (int32_t i = 0; i < tree->count; i++) {
      if (tree->entries[i].clones != nullptr) {
         Log("VECSRA: VM has linked clones, can't reencrypt.\n");
         s->snapshots.clear();
         return VMENCRYPTOR_HASCLONE;
      }
   }
   for (int32_t i = 0; i < tree->count; i++) {
      const SnapshotTreeEntry &e = tree->entries[i];
      if (e.type == 3) {
         continue;   /* a screenshot holds no configuration */
      }
      SnapshotEntry snap;
      snap.uid = e.uid;
      char *text = nullptr;
      serr = Snapshot_GetConfigData(s->configPath, s->klState, nullptr, e.uid, &text);
      if (serr.code != SNAPSHOT_SUCCESS) {
         s->snapshots.clear();
         return SnapshotFailure("VECSRA", "Snapshot_GetConfig", serr);
      }
      snap.config = Dictionary_Create();
      MsgList *messages = nullptr;
      // Unlocking is tried only if the text could be parsed, and both steps add to one message
      // list. All known rings are offered along with the key-locator state.
      bool loaded = Dictionary_LoadFromBuffer(snap.config, text, false, STRING_ENCODING_DEFAULT,
                                              &messages) &&
                    Dictionary_Unlock(snap.config, s->klState, s->allRings, &messages);
      free(text);
      if (!loaded) {
         char *why = MsgList_ToString(messages);
         Log("VECSRA: Dictionary_LoadFromBuffer failed: %s\n", why != nullptr ? why : "");
         free(why);
         MsgList_Free(messages);
         s->snapshots.clear();
         return VMENCRYPTOR_DICTIONARY;
      }
      MsgList_Free(messages);
      SnapshotStringList *files = nullptr;
      int32_t count = 0;
      serr = Snapshot_GetFilesOfSnapshot(s->configPath, s->klState, nullptr, e.uid, &files,
                                         &count);
      if (serr.code != SNAPSHOT_SUCCESS) {
         s->snapshots.clear();
         return SnapshotFailure("VECSRA", "S_GSF", serr);
      }
      for (const std::string &f : ListOf(files)) {
         // Disk files are left out here because they go through the disk library: ListDisks adds
         // them as disk entries just below.
         if (!VMEncryptor_IsDiskFile(f.c_str())) {
            snap.files.emplace_back(f);
         }
      }
      FreeList(files);
      VMEncryptorError err = ListDisks(s, e.uid, &snap.disks, "VECSRA", "Snapshot_GetDisks");
      if (err != VMENCRYPTOR_SUCCESS) {
         s->snapshots.clear();
         return err;
      }
      s->snapshots.push_back(std::move(snap));
   }
   return VMENCRYPTOR_SUCCESS;
}

// Derives the whole plan from the request. The order matters: the old keys are imported first,
// then the new key is made, then the files are listed while the configuration still names the old
// key, and only after that does the configuration in memory change. Adding up the sizes comes
// last.
VMEncryptorError BuildState(State *s)
{
   VMEncryptorError err =
      VMEncryptor_ImportDataFileKey(s->config, VMENCRYPTOR_DATA_FILE_KEY, &s->oldKey, &s->oldRing);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("VEBVRS: VEGDFK failed\n");
      return err;
   }
   err = VMEncryptor_GetAllDataFileRings(s->config, &s->ancestorRings, &s->allRings);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("VEBVRS: VEGADFR failed\n");
      return err;
   }
   if (s->willBeEncrypted) {
      // Staying encrypted without asking for a new key. Encrypting a plain VM and a real
      // re-encryption both make this false and create a key below.
      bool keepKey = s->isEncrypted && !s->newKey;
      if (keepKey) {
         if (s->oldKey == nullptr) {
            Log("VEBVRS: CryptoKey_Clone failed\n");
            return VMENCRYPTOR_CRYPTO;
         }
         s->newKeyValue = CryptoKey_Clone(s->oldKey);
         err = CloneRing(s->oldRing, &s->newRing, "KSUR_Clone 1");
         if (err != VMENCRYPTOR_SUCCESS) {
            return err;
         }
      } else {
         const CryptoCipher *cipher = nullptr;
         // A cipher name counts only together with a new key; otherwise the cipher follows from
         // the ring the configuration will be sealed with.
         if (s->newKey && s->cipherName != nullptr) {
            if (CryptoCipher_FromString(s->cipherName, &cipher) != 0) {
               Log("VEBVRS: couldn't determine cipher from string: (%s)\n", s->cipherName);
               return VMENCRYPTOR_KEYSAFE;
            }
         } else {
            KeySafeError kerr = KeySafeUserRing_GetAppropriateCipher(s->userRing, &cipher);
            if (kerr != 0) {
               Log("VEBVRS: couldn't determine cipher: %s (%d)\n", KeySafe_Err2String(kerr),
                   (int)kerr);
               return VMENCRYPTOR_KEYSAFE;
            }
         }
         err = VMEncryptor_CreateDataFileKey(CryptoCipher_GetName(cipher), &s->newKeyValue,
                                             &s->newRing);
         if (err != VMENCRYPTOR_SUCCESS) {
            Log("VEBVRS: VE_CDFK failed\n");
            return err;
         }
         if (s->isEncrypted && s->newKey) {
            /* Until the commit, files under either key must stay readable. */
            err = VMEncryptor_StoreDataFileKey(s->config, VMENCRYPTOR_OLD_NEW_DATA_FILE_KEY,
                                               s->newKeyValue);
            if (err != VMENCRYPTOR_SUCCESS) {
               Log("VEBVRS: VESDFK failed\n");
               return err;
            }
            // This is written to disk before any temporary is begun, so from here on the
            // configuration can supply both keys. A size query does not get here, as it leaves
            // newKey false.
            if (!Dictionary_Write(s->config, s->configPath)) {
               Log("VEBVRS: Dictionary_Write of config failed\n");
               return VMENCRYPTOR_DICTIONARY;
            }
         }
      }
      if (s->ancestorRings != nullptr) {
         err = CloneRing(s->ancestorRings, &s->readingRing, "KSUR_Clone 2");
         if (err != VMENCRYPTOR_SUCCESS) {
            return err;
         }
         // The new ring joins the ancestors' rings, because a disk that has moved to the new key
         // may still have parents under an ancestor's key.
         KeySafeError kerr = KeySafeUserRing_Append(s->readingRing, s->newRing);
         if (kerr != 0) {
            Log("VEBVRS: KSUR_AR failed: %s (%d)\n", KeySafe_Err2String(kerr), (int)kerr);
            return VMENCRYPTOR_KEYSAFE;
         }
      } else {
         err = CloneRing(s->newRing, &s->readingRing, "KSUR_Clone 3");
         if (err != VMENCRYPTOR_SUCCESS) {
            return err;
         }
      }
   }

   // A missing or empty entry falls back to the name "nvram", and a relative name is taken from
   // the configuration's directory: /vms/a/vm.tqx with vm.nvram gives /vms/a/vm.nvram, while a
   // bare vm.tqx gives ./vm.nvram.
   const char *nvramName = Dictionary_GetAsString(s->config, "nvram");
   std::string dir = s->configPath;
   size_t slash = dir.rfind('/');
   dir = slash == std::string::npos ? "." : dir.substr(0, slash);
   std::string nvram = nvramName == nullptr || nvramName[0] == '\0' ? "nvram" : nvramName;
   if (nvram[0] != '/') {
      nvram = dir + "/" + nvram;
   }
   struct stat st;
   // Having no NVRAM file is no error; the vector stays empty and the later loops pass over it.
   if (stat(nvram.c_str(), &st) == 0) {
      s->nvram.emplace_back(nvram);
   }

   SnapshotStringList *suspend = nullptr;
   int32_t count = 0;
   SnapshotError serr = Snapshot_GetSuspendFiles(s->configPath, s->klState, nullptr, nullptr,
                                                 &suspend, &count);
   if (serr.code != SNAPSHOT_SUCCESS) {
      return SnapshotFailure("VEBVRS", "S_GSF", serr);
   }
   for (const std::string &f : ListOf(suspend)) {
      s->suspendFiles.emplace_back(f);
   }
   FreeList(suspend);
   err = ListDisks(s, -1, &s->currentDisks, "VEBVRS", "S_GCD");
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   err = CollectSnapshots(s);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("VEBVRS: VECSRA failed\n");
      return err;
   }

   /* Only now: the snapshot library reads the VM's files with the key they
    * are under today. */
   if (s->willBeEncrypted && Dictionary_IsEncrypted(s->config)) {
      err = VMEncryptor_StoreDataFileKey(s->config, VMENCRYPTOR_DATA_FILE_KEY, s->newKeyValue);
      if (err != VMENCRYPTOR_SUCCESS) {
         return err;
      }
   } else if (!s->willBeEncrypted) {
      Dictionary_Unset(s->config, "dataFileKey");
   }

   uint64_t total = 0;
   for (const FileEntry &f : s->nvram) {
      total += SizeOf(f.path);
   }
   for (const FileEntry &f : s->suspendFiles) {
      total += SizeOf(f.path);
   }
   auto diskBytes = [&](const std::vector<DiskEntry> &disks) {
      for (const DiskEntry &d : disks) {
         uint64_t size = 0;
         // The result is ignored on purpose: a disk whose size cannot be read adds 0 to the total,
         // and problems with the disk itself come to light when it is opened for copying.
         VMEncryptor_GetDiskInfo(d.path.c_str(), d.ring != nullptr ? d.ring : s->allRings,
                                 nullptr, nullptr, nullptr, nullptr, &size);
         total += size;
      }
   };
   diskBytes(s->currentDisks);
   for (const SnapshotEntry &snap : s->snapshots) {
      for (const FileEntry &f : snap.files) {
         total += SizeOf(f.path);
      }
      diskBytes(snap.disks);
   }
   s->totalBytes = total;
   // The extra tenth is the commit's share: the start phase reports each file and disk in full,
   // the commit another tenth of it.
   s->progressTotal = total + total / 10;
   // These two are rewritten directly in the commit, without a temporary in the start phase, so
   // they get no extra tenth. A VM without a snapshot database has an empty path, which counts as
   // 0.
   for (const std::string &extra : {std::string(s->configPath), s->snapshotDbPath}) {
      uint64_t size = extra.empty() ? 0 : SizeOf(extra);
      s->totalBytes += size;
      s->progressTotal += size;
   }
   return VMENCRYPTOR_SUCCESS;
}

// Writes a temporary beside the work of the other entries; the files themselves stay as they are
// until CommitFiles. A failure or a cancel returns at once, and the temporaries begun so far go
// when the state is freed.
VMEncryptorError StartFiles(State *s, std::vector<FileEntry> &files)
{
   // Nothing to do when the files are plain and stay plain, or are encrypted and keep their key.
   if ((!s->isEncrypted && !s->willBeEncrypted) ||
       (s->isEncrypted && s->willBeEncrypted && !s->newKey)) {
      return VMENCRYPTOR_SUCCESS;
   }
   // NULL as the target key means the rewritten file is plain.
   CryptoKey *to = s->willBeEncrypted ? s->newKeyValue : nullptr;
   for (FileEntry &f : files) {
      EncFileError ferr = EncFile_BeginRewrite(f.path.c_str(), s->oldKey, to, &f.rewrite);
      if (ferr != 0) {
         Log("VERAFS: EF_RS failed: %s (%d)\n", EncFile_MsgError(ferr), (int)ferr);
         f.rewrite = nullptr;
         return VMENCRYPTOR_FILEIO;
      }
      // Asked after the file has been handled, so a cancel takes effect between two files.
      if (!Progress(s, SizeOf(f.path))) {
         Log("VERAFS: Cancelled\n");
         return VMENCRYPTOR_CANCELLED;
      }
   }
   return VMENCRYPTOR_SUCCESS;
}

// Tells whether disk data has to be copied. Encrypting and decrypting give true; a change of key
// gives true only with forceDisks, and without it CommitDisks re-wraps the key; with disk data
// left out both flags are false and so is the result.
bool DisksChange(const State *s)
{
   return s->disksEncryptedBefore != s->disksEncryptedAfter ||
          (s->disksEncryptedBefore && s->disksEncryptedAfter && s->forceDisks);
}

// Copies each disk to a temporary under its new key, or to a plain one, and keeps the token that
// CommitDisks needs to put it in place.
VMEncryptorError StartDisks(State *s, std::vector<DiskEntry> &disks)
{
   if (!DisksChange(s)) {
      return VMENCRYPTOR_SUCCESS;
   }
   for (DiskEntry &d : disks) {
      DiskLibKeyRing *change = DiskLibKeyRingNew(1);
      if (change == nullptr) {
         Log("VERDS: DLCCP_C failed\n");
         return VMENCRYPTOR_NOMEM;
      }
      // A NULL ring here asks for a plain disk.
      DiskLibKeyRingSetUserRing(change, s->disksEncryptedAfter ? s->newRing : nullptr);
      KeySafeUserRing *ring = d.ring != nullptr ? d.ring : s->allRings;
      // Without a size the copy still goes ahead: DiskProgress then adds 0 bytes for this disk but
      // can still pass on a cancel.
      if (VMEncryptor_GetDiskInfo(d.path.c_str(), ring, nullptr, nullptr, nullptr, nullptr,
                                  &s->diskSize) != VMENCRYPTOR_SUCCESS) {
         Log("VERDS: Error getting disk size, DiskLib_ReencryptStart progress will be ignored "
             "for %s\n",
             d.path.c_str());
         s->diskSize = 0;
      }
      // Has to start again for each disk: against the previous disk's count, the first bytes of
      // this one would look already reported and be dropped.
      s->diskDone = 0;
      DiskLibError derr = DiskLib_ReencryptStart(d.path.c_str(), ring, change, nullptr,
                                                 DiskProgress, s, &d.token);
      // The request is needed just for the call above and is freed before the result is examined,
      // so no error path has to do it.
      DiskLibKeyRingFree(change);
      uint32_t code = DISKLIB_ERROR_CODE(derr);
      if (code == DISKLIBERR_SUCCESS) {
         continue;
      }
      // Cleared after a failure, so that the entry's destructor has no token to abort.
      d.token = nullptr;
      // The failures a user can act on, such as a held lock, a full disk, a needed repair or a
      // cancel, get codes of their own; the rest become VMENCRYPTOR_DISKLIB with the library's
      // text in the log.
      if (code == DISKLIBERR_FILEIO && (derr >> 8) == 4) {
         Log("VERDS: DiskLib_ReencryptStart cannot acquire file lock\n");
         return VMENCRYPTOR_FILE_LOCKED;
      }
      if (code == DISKLIBERR_NOSPACE) {
         Log("VERDS: DiskLib_ReencryptStart not enough space\n");
         return VMENCRYPTOR_DISKSPACE;
      }
      if (code == DISKLIBERR_NEEDSREPAIR) {
         Log("VERDS: Disk \"%s\" needs repair\n", d.path.c_str());
         return VMENCRYPTOR_NEEDSREPAIR;
      }
      if (code == DISKLIBERR_CANCELLED) {
         Log("VERDS: DiskLib_ReencryptStart cancelled\n");
         return VMENCRYPTOR_CANCELLED;
      }
      Log("VERDS: DiskLib_ReencryptStart failed: %s (%d)\n", DiskLib_Err2String(derr),
          (int)derr);
      return VMENCRYPTOR_DISKLIB;
   }
   return VMENCRYPTOR_SUCCESS;
}

// Prepares the running state first and then each snapshot. The first failure ends the run, and
// since nothing has been put in place yet, freeing the state is all the undoing it takes.
VMEncryptorError StartAll(State *s)
{
   VMEncryptorError err = StartFiles(s, s->nvram);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("VERVS: VERDFS of nvram failed\n");
      return err;
   }
   err = StartFiles(s, s->suspendFiles);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("VERVS: VERDFS of suspend file failed\n");
      return err;
   }
   err = StartDisks(s, s->currentDisks);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("VERVS: VERDS failed\n");
      return err;
   }
   for (SnapshotEntry &snap : s->snapshots) {
      err = StartFiles(s, snap.files);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log("VERSS: VERDFS failed\n");
         Log("VERVS: VERSS failed\n");
         return err;
      }
      err = StartDisks(s, snap.disks);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log("VERSS: VERDS failed\n");
         Log("VERVS: VERSS failed\n");
         return err;
      }
   }
   return VMENCRYPTOR_SUCCESS;
}

// Consolidation reports its own percentage, apart from the byte count: 30 of 120 gives 25, and
// progressDone is not touched. The callback may therefore see the value climb and then start again
// low for the encryption.
bool ForwardSnapshotProgress(void *data, uint64_t done, uint64_t total)
{
   State *s = static_cast<State *>(data);
   if (s->progress == nullptr) {
      return true;
   }
   uint32_t percent = total == 0 ? 0 : (uint32_t)(done >= total ? 100 : done * 100 / total);
   return s->progress(s->progressData, percent, false);
}

/* The start phase; on failure *state is NULL and every temporary is gone. */
VMEncryptorError ReencryptVMStart(const char *configPath, Dictionary *config,
                                  KeyLocatorState *klState, int32_t currentState,
                                  int32_t desiredState, bool diskData, bool newKey,
                                  bool forceDisks, KeySafeUserRing *userRing,
                                  const char *cipherName, KeySafeUserRing *newConfigRing,
                                  VMEncryptorProgressFn progress, void *data, State **state)
{
   static const char fn[] = "VMEncryptorReencryptVMStart";
   *state = nullptr;
   // The unique_ptr frees the state on every early return, and with it the temporaries; release()
   // hands it to the caller once everything has been started.
   auto s = std::make_unique<State>();
   s->progress = progress;
   s->progressData = data;
   MsgList *messages = nullptr;
   // Runs before the configuration is read and the disks are listed, because consolidating merges
   // disks and can change which ones the VM uses.
   SnapshotError serr = Snapshot_Consolidate(configPath, klState, nullptr,
                                             ForwardSnapshotProgress, s.get(), &messages);
   if (serr.code != SNAPSHOT_SUCCESS) {
      Log("%s: Snapshot_Consolidate failed: %s\n", fn, Snapshot_Err2String(serr));
      LogMessages(messages);
      return VMENCRYPTOR_SNAPSHOTLIB;
   }
   MsgList_Free(messages);
   messages = nullptr;
   // Read again into the caller's dictionary so that it matches the file after consolidation. No
   // ring is passed: the key-locator state has to open it.
   if (!Dictionary_LoadAndUnlock(config, configPath, klState, nullptr, &messages)) {
      Log("%s: Dictionary_LoadAndUnlock on %s failed:\n", fn, configPath);
      LogMessages(messages);
      return VMENCRYPTOR_DICTIONARY;
   }
   MsgList_Free(messages);

   s->config = config;
   s->configPath = configPath;
   s->cipherName = cipherName;
   s->klState = klState;
   s->userRing = userRing;
   s->newConfigRing = newConfigRing;
   s->currentState = currentState;
   s->desiredState = desiredState;
   s->isEncrypted = currentState == VMENCRYPTOR_CRYPTO_STATE_ENCRYPTED;
   s->willBeEncrypted = desiredState == VMENCRYPTOR_CRYPTO_STATE_ENCRYPTED;
   // Leaving the disk data out clears both flags, whatever the VM's own state is.
   s->disksEncryptedBefore = diskData && s->isEncrypted;
   s->disksEncryptedAfter = diskData && s->willBeEncrypted;
   s->newKey = newKey;
   s->forceDisks = forceDisks;
   VMEncryptorError err = BuildState(s.get());
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("VERVS: VEBVRS failed\n");
      return err;
   }
   err = StartAll(s.get());
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   *state = s.release();
   return VMENCRYPTOR_SUCCESS;
}

// Puts each prepared file in place and adjusts its permissions. It stops at the first failure;
// files already replaced stay replaced.
VMEncryptorError CommitFiles(State *s, std::vector<FileEntry> &files)
{
   for (FileEntry &f : files) {
      // No rewrite was begun for this file, because its key does not change.
      if (f.rewrite == nullptr) {
         continue;
      }
      EncFileError ferr = EncFile_EndRewrite(f.rewrite);
      if (ferr != 0) {
         Log("VERDFC: EncFile_RekeyStart failed: %s (%d)\n", EncFile_MsgError(ferr), (int)ferr);
         return VMENCRYPTOR_FILEIO;
      }
      EncFile_FreeRewrite(f.rewrite);
      // Cleared at once, since the permission step below may return and the entry's destructor
      // would then free the rewrite again.
      f.rewrite = nullptr;
      // The file now in place was newly written, so its permissions are set again with the
      // configuration as reference.
      SnapshotError serr = Snapshot_SetFilePermissions(s->configPath, f.path.c_str());
      if (serr.code != SNAPSHOT_SUCCESS) {
         Log("VERAFS: permissions failure: %s (%d)\n", Snapshot_Err2String(serr),
             (int)serr.code);
         return VMENCRYPTOR_FILEIO;
      }
      Progress(s, SizeOf(f.path) / 10);
   }
   return VMENCRYPTOR_SUCCESS;
}

// Each disk takes two steps: first its data or its key changes, by committing the copy or by
// re-wrapping the key, then its descriptor is rewritten to match. In between, the disk opens with
// a different ring from before, which is why openRing is worked out for each case.
VMEncryptorError CommitDisks(State *s, std::vector<DiskEntry> &disks)
{
   if (!s->disksEncryptedBefore && !s->disksEncryptedAfter) {
      return VMENCRYPTOR_SUCCESS;
   }
   // The disks are encrypted before and after, but their data was not copied, so their key has to
   // be re-wrapped here.
   bool rekeyOnly = s->isEncrypted && s->disksEncryptedBefore && s->disksEncryptedAfter &&
                    !s->forceDisks;
   /* Opens a disk whose key safe is re-wrapped but whose descriptor is not
    * yet: the old rings and the new one.  Made on first use. */
   KeySafeUserRing *bothRings = nullptr;
   norvane::ScopeExit freeBoth([&] { KeySafeUserRing_Destroy(bothRings); });
   for (DiskEntry &d : disks) {
      KeySafeUserRing *ring = d.ring != nullptr ? d.ring : s->allRings;
      bool copied = d.token != nullptr;
      if (copied) {
         uint64_t size = 0;
         // Asked before the commit, while the old ring still opens the disk.
         if (VMEncryptor_GetDiskInfo(d.path.c_str(), ring, nullptr, nullptr, nullptr, nullptr,
                                     &size) != VMENCRYPTOR_SUCCESS) {
            Log("VERDC: Error getting disk size, DiskLib_ReencryptCommit progress will be "
                "ignored for %s\n",
                d.path.c_str());
            size = 0;
         }
         DiskLibError derr = DiskLib_ReencryptCommit(d.token);
         // The token is used up by the commit whether it worked or not; left in place, it would be
         // aborted by the entry's destructor.
         d.token = nullptr;
         if (DISKLIB_FAILED(derr)) {
            Log("VERDC: DiskLib_ReencryptCommit failed: %s (%d)\n", DiskLib_Err2String(derr),
                (int)derr);
            return VMENCRYPTOR_DISKLIB;
         }
         Progress(s, size / 10);
      }
      // A copied disk is already under the new key, which readingRing contains. After decrypting
      // readingRing is NULL, and the plain disk opens without a ring.
      KeySafeUserRing *openRing = rekeyOnly ? ring : s->readingRing;
      if (rekeyOnly && !copied) {
         DiskHandle h = nullptr;
         DiskLibError derr = DiskLib_Open(d.path.c_str(), DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT,
                                          ring, &h);
         if (DISKLIB_SUCCEEDED(derr)) {
            derr = DiskLib_Rekey(h, s->newRing);
            DiskLibError closeErr = DiskLib_Close(h);
            // The handle is closed in either case, and the first error is the one reported: a
            // close failure counts only if the re-wrap succeeded.
            derr = DISKLIB_FAILED(derr) ? derr : closeErr;
         }
         if (DISKLIB_FAILED(derr)) {
            Log("VERDC: DiskLib_Rekey failed: %s (%d)\n", DiskLib_Err2String(derr), (int)derr);
            return VMENCRYPTOR_DISKLIB;
         }
         if (bothRings == nullptr &&
             (KeySafeUserRing_Clone(ring, &bothRings) != 0 ||
              KeySafeUserRing_Append(bothRings, s->readingRing) != 0)) {
            Log("VERDC: DiskLib_Open failed: %s (%d)\n", "no key ring", 0);
            return VMENCRYPTOR_KEYSAFE;
         }
         openRing = bothRings;
      }
      DiskHandle h = nullptr;
      DiskLibError derr = DiskLib_Open(d.path.c_str(), DISKLIB_OPEN_NOIO, openRing, &h);
      if (DISKLIB_FAILED(derr)) {
         Log("VERDC: DiskLib_Open failed: %s (%d)\n", DiskLib_Err2String(derr), (int)derr);
         return VMENCRYPTOR_DISKLIB;
      }
      // With a NULL ring the descriptor is written plain.
      derr = DiskLib_ReencryptDescriptor(h, s->disksEncryptedAfter ? s->newRing : nullptr);
      DiskLibError closeErr = DiskLib_Close(h);
      derr = DISKLIB_FAILED(derr) ? derr : closeErr;
      if (DISKLIB_FAILED(derr)) {
         Log("VERDC: DiskLib_ReencryptDescriptor failed: %s (%d)\n", DiskLib_Err2String(derr),
             (int)derr);
         return VMENCRYPTOR_DISKLIB;
      }
   }
   return VMENCRYPTOR_SUCCESS;
}

// Works in three passes: the snapshot database, then the files and disks of each snapshot, then
// the snapshots' configurations. The last pass goes through the snapshot library, which has to be
// able to read the database under its new key by then, so ReencryptVMCommit writes the VM's
// configuration before calling this.
VMEncryptorError CommitSnapshots(State *s)
{
   // A VM without snapshots may have no database or an empty one; there is nothing to seal then.
   if (!s->snapshotDbPath.empty() && SizeOf(s->snapshotDbPath) > 0) {
      Dictionary *db = Dictionary_Create();
      MsgList *messages = nullptr;
      if (!Dictionary_LoadAndUnlock(db, s->snapshotDbPath.c_str(), s->klState, s->oldRing,
                                    &messages)) {
         Log("VERSC: D_LAU failed, path \"%s\":\n", s->snapshotDbPath.c_str());
         LogMessages(messages);
         Dictionary_Free(db);
         return VMENCRYPTOR_DICTIONARY;
      }
      MsgList_Free(messages);
      // The database follows the disks: it is sealed with the new data-file ring when they end up
      // encrypted, and written plain otherwise.
      bool ok = Dictionary_Rekey(db, s->disksEncryptedAfter ? s->newRing : nullptr);
      if (!ok) {
         Log("VERSC: Dictionary_Rekey of tqsd failed\n");
      } else if (!Dictionary_Write(db, s->snapshotDbPath.c_str())) {
         Log("VERSC: Dictionary_Write of tqsd failed\n");
         ok = false;
      }
      Dictionary_Free(db);
      if (!ok) {
         return VMENCRYPTOR_DICTIONARY;
      }
      Progress(s, SizeOf(s->snapshotDbPath) / 10);
   }
   // Goes from the last snapshot to the first. The test takes i down before the body uses it, so
   // three entries give 2, 1, 0 and an empty vector gives no pass, without the unsigned index
   // wrapping.
   for (size_t i = s->snapshots.size(); i-- > 0;) {
      SnapshotEntry &snap = s->snapshots[i];
      VMEncryptorError err = CommitFiles(s, snap.files);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log("VERSC: VERDFC failed\n");
         return err;
      }
      err = CommitDisks(s, snap.disks);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log("VERSC: VERDC failed\n");
         return err;
      }
   }
   bool keepKey = s->isEncrypted && s->willBeEncrypted && !s->newKey;
   for (SnapshotEntry &snap : s->snapshots) {
      VMEncryptorError err = VMEncryptor_SetCryptoState(snap.config, s->desiredState);
      /* A snapshot's configuration is sealed as the VM's own will be: one
       * left sealed for a ring the VM no longer has would not open. */
      KeySafeUserRing *ring = s->newConfigRing != nullptr ? s->newConfigRing : s->userRing;
      // Sealing comes before the key is stored below, so the new key is not put into a plain
      // configuration.
      if (err == VMENCRYPTOR_SUCCESS && !keepKey &&
          !Dictionary_Rekey(snap.config, s->willBeEncrypted ? ring : nullptr)) {
         err = VMENCRYPTOR_DICTIONARY;
      }
      if (err == VMENCRYPTOR_SUCCESS && !keepKey) {
         // When decrypting, the comma expression removes the key entry and gives success as its
         // value.
         err = s->willBeEncrypted
                  ? VMEncryptor_StoreDataFileKey(snap.config, VMENCRYPTOR_DATA_FILE_KEY,
                                                 s->newKeyValue)
                  : (Dictionary_Unset(snap.config, "dataFileKey"), VMENCRYPTOR_SUCCESS);
      }
      if (err != VMENCRYPTOR_SUCCESS) {
         Log("VERSC: VE_SDFK failed\n");
         return err;
      }
      char *text = nullptr;
      size_t length = 0;
      if (!Dictionary_WriteToBuffer(snap.config, true, &text, &length)) {
         Log("VERSC: VE_SDFK failed\n");
         return VMENCRYPTOR_DICTIONARY;
      }
      /* The configuration on disk names the new key already (written
       * above), and its ring still opens it. */
      SnapshotError serr =
         Snapshot_SetConfig(s->configPath, s->klState, s->userRing, snap.uid, text);
      // The text can hold the sealed configuration of the snapshot and is freed before the result
      // is checked, so both outcomes release it.
      free(text);
      if (serr.code != SNAPSHOT_SUCCESS) {
         Log("VERSC: Snapshot_SetConfig failed: %s (%d)\n", Snapshot_Err2String(serr),
             (int)serr.code);
         return VMENCRYPTOR_SNAPSHOTLIB;
      }
   }
   return VMENCRYPTOR_SUCCESS;
}

// Puts everything in place in an order that keeps the VM readable through its configuration: files
// and disks first, then the configuration with the new key under the ring that opens it today,
// then the snapshots, and last the configuration again with its final state and password. There is
// no way back from here: a failure returns with the finished steps left in place.
VMEncryptorError ReencryptVMCommit(State *s)
{
   // Files are replaced from here on, and stopping halfway would leave the VM partly under each
   // key. The call with 0 bytes tells the callback so before the first file changes.
   s->noCancel = true;
   Progress(s, 0);
   VMEncryptorError err = CommitFiles(s, s->nvram);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("VERVC: VERDFC of nvram failed\n");
      return err;
   }
   err = CommitFiles(s, s->suspendFiles);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("VERVC: VERDFC of suspend file failed\n");
      return err;
   }
   err = CommitDisks(s, s->currentDisks);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("VERVC: VERDC failed\n");
      return err;
   }
   if (s->willBeEncrypted && !s->isEncrypted) {
      /* A plain configuration is sealed before it names the new key: the
       * snapshot database and state files, under that key from here on,
       * are found through it, and the key never stands in a plain file. */
      if (!Dictionary_Rekey(s->config, s->userRing)) {
         Log("VERVC: Dictionary_Rekey of config failed\n");
         return VMENCRYPTOR_DICTIONARY;
      }
      err = VMEncryptor_StoreDataFileKey(s->config, VMENCRYPTOR_DATA_FILE_KEY, s->newKeyValue);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log("VERVC: VESDFK failed\n");
         return err;
      }
   }
   // NULL removes the entry that held the second key during the change. This also runs when
   // decrypting, as the configuration is still sealed at this point.
   if (Dictionary_IsEncrypted(s->config)) {
      err = VMEncryptor_StoreDataFileKey(s->config, VMENCRYPTOR_OLD_NEW_DATA_FILE_KEY, nullptr);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log("VERVC: VESDFK failed\n");
         return err;
      }
   }
   // The first of two writes: the snapshot steps below read the configuration from disk and must
   // find the new key there.
   if (!Dictionary_Write(s->config, s->configPath)) {
      Log("VERVC: Dictionary_Write of config failed\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   Progress(s, SizeOf(s->configPath) / 10);
   err = CommitSnapshots(s);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("VERVC: VERSC failed\n");
      return err;
   }
   // The new state is recorded only once the snapshots are done, so a run that failed earlier does
   // not claim to be complete.
   err = VMEncryptor_SetCryptoState(s->config, s->desiredState);
   if (err != VMENCRYPTOR_SUCCESS) {
      return err;
   }
   // The change of password waits until here because Snapshot_SetConfig above still opens the
   // configuration with userRing. Without a new ring the configuration is sealed with userRing, or
   // made plain when decrypting.
   if (s->newKey && s->newConfigRing != nullptr) {
      if (!Dictionary_Rekey(s->config, s->newConfigRing)) {
         Log("VERVC: Dictionary_Rekey for new Key-Cipher of config failed\n");
         return VMENCRYPTOR_DICTIONARY;
      }
   } else if (!Dictionary_Rekey(s->config, s->willBeEncrypted ? s->userRing : nullptr)) {
      Log("VERVC: Dictionary_Rekey of config failed\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   if (!s->willBeEncrypted) {
      Dictionary_Unset(s->config, "encryption.diskEncrypted");
      Dictionary_Unset(s->config, "encryption.unspecified.default");
   } else if (!s->disksEncryptedAfter) {
      // Records that the disks were left plain. VMEncryptor_ReencryptVM takes a missing entry as
      // true, so without this it would treat them as encrypted.
      Dictionary_SetBoolEncrypted(s->config, false, "encryption.diskEncrypted");
   }
   // The second write brings the final ring, the state and the disk entry to disk together.
   if (!Dictionary_Write(s->config, s->configPath)) {
      Log("VERVC: Dictionary_Write of config failed\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   return VMENCRYPTOR_SUCCESS;
}

/* Start then commit; the state is freed either way. */
VMEncryptorError StartAndCommit(const char *prefix, const char *configPath, Dictionary *config,
                                KeyLocatorState *klState, int32_t currentState,
                                int32_t desiredState, bool diskData, bool newKey,
                                bool forceDisks, KeySafeUserRing *userRing,
                                const char *cipherName, KeySafeUserRing *newConfigRing,
                                VMEncryptorProgressFn progress, void *data)
{
   State *state = nullptr;
   VMEncryptorError err = ReencryptVMStart(configPath, config, klState, currentState,
                                           desiredState, diskData, newKey, forceDisks, userRing,
                                           cipherName, newConfigRing, progress, data, &state);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("%s: VERVS failed\n", prefix);
      return err;
   }
   err = ReencryptVMCommit(state);
   // Also right after a failed commit: entries already in place have cleared their rewrite or
   // token, so deleting the state abandons just the ones not reached.
   delete state;
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("%s: VERVC failed\n", prefix);
   }
   return err;
}

}  // namespace

extern "C" {

// Moves a VM between plain and encrypted. newRing becomes the ring its configuration is sealed
// with and may be NULL when decrypting; unlockRing opens the configuration as it is now.
VMEncryptorError VMEncryptor_SetVMCryptoState(const char *configPath, int32_t desiredState,
                                              KeyLocatorState *klState, bool diskData,
                                              KeySafeUserRing *unlockRing,
                                              KeySafeUserRing *newRing,
                                              VMEncryptorProgressFn progress, void *data)
{
   KeyLocatorState *kl = nullptr;
   Dictionary *config = nullptr;
   VMEncryptorError err =
      Prepare(configPath, desiredState, klState, unlockRing, newRing != nullptr, &kl, &config);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("VE_SVCS: VERVP failed\n");
      return err;
   }
   int32_t current = VMEncryptor_GetCryptoState(config);
   // Already being in the wanted state is success: nothing is started and no file is written.
   if (current == desiredState) {
      Log("VE_SVCS: VM already in desired state and no disk ops, nothing to do.\n");
   } else {
      // The two false arguments are newKey and forceDisks: neither is needed, as a change between
      // plain and encrypted makes its key and copies the disks anyway.
      err = StartAndCommit("VE_SVCS", configPath, config, kl, current, desiredState, diskData,
                           false, false, newRing, nullptr, nullptr, progress, data);
   }
   Dictionary_Free(config);
   KeyLocatorState_Destroy(kl);
   return err;
}

// Gives an encrypted VM a new data-file key and, with newConfigRing, a new password. currentRing
// may be NULL if klState can open the configuration.
VMEncryptorError VMEncryptor_ReencryptVM(const char *configPath, const char *cipherName,
                                         bool diskData, KeyLocatorState *klState,
                                         KeySafeUserRing *currentRing,
                                         KeySafeUserRing *newConfigRing,
                                         VMEncryptorProgressFn progress, void *data)
{
   KeyLocatorState *kl = nullptr;
   Dictionary *config = nullptr;
   KeySafeUserRing *madeRing = nullptr;
   /* Without a current ring the key-locator state must open it; the ring
    * is then taken from the configuration's key safe below. */
   VMEncryptorError err = Prepare(configPath, 1, klState, currentRing, true, &kl, &config);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("VE_RV: VERVP failed\n");
      return err;
   }
   // Both cases return success: a plain configuration, and one that is sealed while the VM's data
   // was not encrypted.
   if (!Dictionary_IsEncrypted(config)) {
      Log("VE_RV: VM not encrypted, nothing to do\n");
   } else if (VMEncryptor_GetCryptoState(config) == VMENCRYPTOR_CRYPTO_STATE_NONE) {
      Log("VE_RV: VM data not encrypted, nothing to do\n");
   } else {
      KeySafeUserRing *ring = currentRing;
      if (ring == nullptr) {
         // The ring made here is kept apart from the caller's: ring may point to either, but only
         // madeRing is destroyed below.
         KeySafeError kerr = KeySafe_GetUserRing(Dictionary_GetKeySafe(config), kl, &madeRing);
         if (kerr != 0) {
            Log("VE_RV: KS_RUR failed: %s (%d)\n", KeySafe_Err2String(kerr), (int)kerr);
            err = VMENCRYPTOR_KEYSAFE;
         }
         ring = madeRing;
      }
      if (err == VMENCRYPTOR_SUCCESS) {
         /* Disks stay as encrypted as they are; diskData only says whether
          * their data is copied under the new key or their key re-wrapped:
          * a disk left under the old key would not open once that key is
          * gone from the configuration. */
         bool disksEncrypted =
            Dictionary_GetBoolEncrypted(config, true, "encryption.diskEncrypted");
         // Current and desired state are both 1 and newKey is true. The caller's diskData is
         // passed as forceDisks, while the diskData parameter of the start gets what the
         // configuration says about the disks.
         err = StartAndCommit("VE_RV", configPath, config, kl, 1, 1, disksEncrypted, true,
                              diskData, ring, cipherName, newConfigRing, progress, data);
      }
   }
   KeySafeUserRing_Destroy(madeRing);
   Dictionary_Free(config);
   KeyLocatorState_Destroy(kl);
   return err;
}

// Tells how many bytes a change of state would have to process, without starting it. totalBytes is
// 0 on failure and also when the VM is already in the desired state.
VMEncryptorError VMEncryptor_GetReencryptSize(const char *configPath, int32_t desiredState,
                                              KeyLocatorState *klState,
                                              KeySafeUserRing *unlockRing,
                                              KeySafeUserRing *newRing, uint64_t *totalBytes)
{
   if (totalBytes == nullptr) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   *totalBytes = 0;
   KeyLocatorState *kl = nullptr;
   Dictionary *config = nullptr;
   VMEncryptorError err =
      Prepare(configPath, desiredState, klState, unlockRing, newRing != nullptr, &kl, &config);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("VE_GNBTR: VERVP failed\n");
      return err;
   }
   int32_t current = VMEncryptor_GetCryptoState(config);
   if (current == desiredState) {
      Log("VE_GNBTR: VM already in desired state and no disk ops, nothing to do.\n");
   } else {
      /* The loaded configuration is never written back here. */
      State s;
      // newKey stays false, which keeps BuildState from storing a second key and writing the
      // configuration. A key made for the plan is thrown away with the state.
      s.config = config;
      s.configPath = configPath;
      s.klState = kl;
      s.userRing = newRing;
      s.currentState = current;
      s.desiredState = desiredState;
      s.isEncrypted = current == VMENCRYPTOR_CRYPTO_STATE_ENCRYPTED;
      s.willBeEncrypted = desiredState == VMENCRYPTOR_CRYPTO_STATE_ENCRYPTED;
      // There is no disk flag here: the size is worked out for a run that includes the disks.
      s.disksEncryptedBefore = s.isEncrypted;
      s.disksEncryptedAfter = s.willBeEncrypted;
      err = BuildState(&s);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log("VE_GNBTR: VEBVRS failed\n");
      } else {
         *totalBytes = s.totalBytes;
      }
   }
   // The state borrowed both objects and has ended with the block above, so they can go now.
   Dictionary_Free(config);
   KeyLocatorState_Destroy(kl);
   return err;
}

}  // extern "C"
