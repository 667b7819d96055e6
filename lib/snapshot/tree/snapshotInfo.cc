/*
 * Obtaining a VM's SnapshotConfigInfo: the configuration opened and
 * unlocked, the database locked, opened or created, decrypted with the VM's
 * data key and parsed; the other sources (a loaded configuration, two
 * texts); the process-wide info cache; expansion of file names to full
 * paths; and the storage class of configuration keys.
 *
 * The cache serves one VM per process: while it holds an info, a committed
 * read of that same configuration returns it, and a read of any other
 * configuration (or an uncommitted one) fails with LOCKED rather than
 * answering with another VM's tree.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "file/file.h"
#include "file/fileDir.h"
#include "log/log.h"
#include "snapshot/tree/snapshotInt.h"
#include "text/msgList.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "vmencryptor/vmencryptor.h"

using snapshotint::kOk;

namespace {

// Counts cache requests still open. The info stays from the first SnapshotConfigInfoCacheOn to the
// matching last SnapshotConfigInfoCacheOff: two calls on and one off leave the count at 1 and the
// info in place.
uint32_t gCacheRefs = 0;
// Owned by the cache. SnapshotConfigInfoReadEx hands out this very pointer and not a copy, so its
// readers share one object and see each other's changes. SnapshotConfigInfoFree ignores it;
// SnapshotConfigInfoCacheOff frees it.
SnapshotConfigInfo *gCacheInfo = nullptr;
// Goes up by one when the last cache request ends. Code that remembers something derived from the
// cached info can compare numbers to learn that the info has since been dropped.
uint32_t gCacheGeneration = 0;

/* ---- Key classes ---- */

const char *const kPlainPrefixes[] = {
   "displayName",
   "encryptedVM.guid",
   "policy.vm.sourcevmid",
};

// Matched as prefixes and with case, so "guestinfo." covers every key below it, while
// "dataFileKey" also covers longer names that begin with it. A new entry here changes how
// Snapshot_ConfigPlaceKeys stores existing keys of that name.
const char *const kEncryptedPrefixes[] = {
   "ancestorDataFileKeys",
   "cryptoState",
   "dataFileKey",
   "encryption.diskEncrypted",
   "encryption.required",
   "encryption.unspecified.default",
   "guestinfo.",
   "oldNewDataFileKey",
};

// Takes the array by reference so that N comes from the table itself; adding a row to either table
// needs no count to be kept in step.
template <size_t N>
bool StartsWithAny(const char *key, const char *const (&prefixes)[N])
{
   for (const char *prefix : prefixes) {
      if (strncmp(key, prefix, strlen(prefix)) == 0) {
         return true;
      }
   }
   return false;
}

// Holds copies of a dictionary entry, so the dictionary can be changed after the walk that
// collected it. A std::string cannot represent a null value, hence the separate isNull: a null and
// an empty value both have an empty text but must be written back differently.
struct RawEntry {
   std::string name;
   std::string value;
   bool isNull;
};

// Callback for Dictionary_Iterate; data is the vector to fill. It only gathers, and leaves the
// changes to the caller.
void CollectEntry(const char *name, const char *value, bool, int, void *data)
{
   auto *entries = static_cast<std::vector<RawEntry> *>(data);
   entries->push_back({name, value != nullptr ? value : "", value == nullptr});
}

// The zeroed block gives null pointers and zero counts, which lets FreeInfoForReal run on an info
// that was filled only part of the way. The two descriptors need explicit invalidation because
// FreeInfoForReal closes whichever of them counts as valid.
SnapshotConfigInfo *NewInfo()
{
   SnapshotConfigInfo *info = (SnapshotConfigInfo *)calloc(1, sizeof *info);
   FileIO_Invalidate(&info->configFile);
   FileIO_Invalidate(&info->databaseFile);
   return info;
}

// For text that holds key material: it is overwritten up to its terminator before the memory goes
// back to the heap, with explicit_bzero because a plain memset ahead of free may be optimized
// away. Null is accepted.
void WipeFree(char *text)
{
   if (text != nullptr) {
      explicit_bzero(text, strlen(text));
      free(text);
   }
}

// Logs the reason and returns the error in one step. The error itself carries no detail (subError
// 0), so the log line is the one place where the cause can be told apart.
SnapshotError Crypto(const char *fn, const char *what)
{
   Log("SNAPSHOT: %s: %s\n", fn, what);
   return SnapshotMakeError(SNAPSHOT_CRYPTO, 0);
}

/* The data keys of the configuration: dataKey, databaseKeys, the ancestor
 * ring and allDataKeys. */
SnapshotError LoadKeys(SnapshotConfigInfo *info, const char *fn)
{
   // A configuration without a data key is not an error: dataKey and databaseKeys then stay null
   // and the ancestor ring is still looked for.
   char *text = SnapshotConfigGetStringEncrypted(&info->config, "dataFileKey");
   if (text != nullptr) {
      // The exported text is wiped right after the import, before the result is looked at, so the
      // failure path leaves no copy of it behind either.
      CryptoError cerr = CryptoKey_Import(text, strlen(text), nullptr, &info->dataKey);
      WipeFree(text);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         info->dataKey = nullptr;
         return Crypto(fn, "VM contains invalid data key.");
      }
      // This ring holds the current data key alone, because it is the one LoadTqsd unlocks the
      // database with. Older keys belong in ancestorKeys and allDataKeys.
      if (KeySafeUserRing_Create(&info->databaseKeys) != 0) {
         return Crypto(fn, "Key safe creation failed.");
      }
      if (KeySafeUserRing_AddKey(info->databaseKeys, info->dataKey) != 0) {
         return Crypto(fn, "Key safe init failed.");
      }
   }
   text = SnapshotConfigGetStringEncrypted(&info->config, "ancestorDataFileKeys");
   if (text != nullptr) {
      KeySafeError kerr = KeySafeUserRing_Import(text, strlen(text), &info->ancestorKeys);
      WipeFree(text);
      if (kerr != 0) {
         // Cleared so that FreeInfoForReal does not destroy whatever a failed import may have left
         // in the pointer.
         info->ancestorKeys = nullptr;
         Log("SNAPSHOT: %s: VM contains invalid ancestor data keys ring: %s.\n", fn,
             KeySafe_Err2String(kerr));
         return SnapshotMakeError(SNAPSHOT_CRYPTO, 0);
      }
   }
   // allDataKeys is what ExpandDisk opens disks with, so it has to cover older disks of the chain
   // as well as the newest. With ancestors it starts as their clone, otherwise as an empty ring,
   // and the current key is added below. With neither ancestors nor a data key it stays null.
   if (info->ancestorKeys != nullptr) {
      if (KeySafeUserRing_Clone(info->ancestorKeys, &info->allDataKeys) != 0) {
         return Crypto(fn, "Could not clone all data keys ring.");
      }
   } else if (info->dataKey != nullptr) {
      if (KeySafeUserRing_Create(&info->allDataKeys) != 0) {
         return Crypto(fn, "Could not create all data keys ring.");
      }
   }
   // One of the two branches above has made the ring whenever dataKey is set, so the ring is never
   // null here. With ancestors but no current key, the clone is left as it is.
   if (info->dataKey != nullptr && KeySafeUserRing_AddKey(info->allDataKeys, info->dataKey) != 0) {
      return Crypto(fn, "Couldn't construct all data keys ring.");
   }
   return kOk;
}

// Derives the directory, the VM name and the database path from info->cfgPath, which must already
// be set. With directory "/vms/a" and stripped name "b" the database is "/vms/a/b.tqsd", or
// "/vms/a/b.tqsd.usd" for the uncommitted one. LockTqsd and OpenTqsd both work on the path made
// here.
void SetPaths(SnapshotConfigInfo *info, bool uncommitted)
{
   char *dir = nullptr;
   char *base = nullptr;
   File_GetPathName(info->cfgPath, &dir, &base);
   // The directory string passes to info, which frees it later, while base is needed only to build
   // vmName and is freed here. An empty string stands in for a missing directory because the path
   // is built from vmPath straight away.
   info->vmPath = dir != nullptr ? dir : strdup("");
   info->vmName = SnapshotStripConfigExtension(base != nullptr ? base : "");
   free(base);
   std::string db = std::string(info->vmPath) + "/" + info->vmName + ".tqsd";
   if (uncommitted) {
      db += ".usd";
   }
   info->tqsdPath = strdup(db.c_str());
}

// Mode 0 takes no lock. Modes 1 and 2 both lock and differ in the flag passed on; mode 2 is also
// the one whose callers open the files for writing. The mode is recorded before anything else
// because OpenTqsd and LoadTqsd decide by it.
SnapshotError LockTqsd(SnapshotConfigInfo *info, int32_t lockMode, const char *fn)
{
   info->lockMode = lockMode;
   if (lockMode == 0) {
      return kOk;
   }
   SnapshotError err = SnapshotLockFile(info->tqsdPath, lockMode == 1, &info->databaseLock);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to lock '%s': '%s'.\n", fn, info->tqsdPath,
          Snapshot_Err2String(err));
   }
   return err;
}

/* Opens (or, with a lock, creates) the database; *existed tells whether a
 * file was there. */
SnapshotError OpenTqsd(SnapshotConfigInfo *info, uint32_t access, bool *existed, const char *fn)
{
   *existed = File_Exists(info->tqsdPath);
   // Created ahead of the early return, so a VM without a database still ends up with an empty
   // dictionary that the later steps can read.
   info->database.dict = Dictionary_Create();
   info->database.modified = false;
   // An unlocked reader must not create files, so a missing database counts as an empty one. With
   // a lock the file is created even in read mode 1.
   if (!*existed && info->lockMode == 0) {
      return kOk;
   }
   if (!*existed) {
      Log("SNAPSHOT: %s: Creating new snapshot dictionary, '%s'.\n", fn, info->tqsdPath);
   }
   // The creating action is used just when no file was seen. The permission class and the
   // configuration's path go along, so the database is opened in relation to the VM's own
   // configuration.
   FileIOResult res = SnapshotFileIOCreate(
      &info->databaseFile, *existed ? FILEIO_ACTION_OPEN_EXISTING : FILEIO_ACTION_OPEN_OR_CREATE,
      access, info->tqsdPath, info->permissionClass, info->cfgPath);
   if (res != FILEIO_SUCCESS) {
      Log("SNAPSHOT: %s: Open error on '%s': %s\n", fn, info->tqsdPath, FileIO_MsgError(res));
      return SnapshotMakeError(SNAPSHOT_FILEIO, res);
   }
   return kOk;
}

// The configuration dictionary must be loaded and unlocked before this runs: LoadKeys reads the
// data key from it, and the database can be unlocked only with the ring LoadKeys builds.
SnapshotError LoadTqsd(SnapshotConfigInfo *info, bool existed, const char *fn)
{
   SnapshotError err = LoadKeys(info, fn);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   // A database that OpenTqsd has just created has existed == false and is not parsed; its
   // dictionary stays empty.
   if (existed && FileIO_IsValid(&info->databaseFile)) {
      MsgList *messages = nullptr;
      if (!Dictionary_LoadFromFileAndUnlock(info->database.dict, &info->databaseFile, nullptr,
                                            info->databaseKeys, &messages)) {
         Log("SNAPSHOT: %s: Unable to load dict from '%s'.\n", fn, info->tqsdPath);
         MsgList_Log(messages);
         MsgList_Free(messages);
         return SnapshotMakeError(SNAPSHOT_DICTIONARY, 0);
      }
      MsgList_Free(messages);
   } else if (existed && info->lockMode == 0) {
      /* No lock and no descriptor: the file is read as it is now. */
      MsgList *messages = nullptr;
      if (!Dictionary_LoadAndUnlock(info->database.dict, info->tqsdPath, nullptr,
                                    info->databaseKeys, &messages)) {
         Log("SNAPSHOT: %s: Unable to load dict from '%s'.\n", fn, info->tqsdPath);
         MsgList_Log(messages);
         MsgList_Free(messages);
         return SnapshotMakeError(SNAPSHOT_DICTIONARY, 0);
      }
      MsgList_Free(messages);
   }
   return kOk;
}

// Common end of a failed read. It logs, then frees info, which closes the files and drops the
// database lock, and hands the error back so that a caller can return it in one statement. Info
// must not be touched afterwards.
SnapshotError FailRead(const char *fn, const char *path, SnapshotError err,
                       SnapshotConfigInfo *info)
{
   Log("SNAPSHOT: %s failed for file '%s': %s (%u)\n", fn, path != nullptr ? path : "",
       Snapshot_Err2String(err), err.code);
   SnapshotConfigInfoFree(info);
   return err;
}

// Frees without asking whether the info is the cached one; that test is in SnapshotConfigInfoFree.
// It must cope with an info in any stage of being filled, since the failure paths of the readers
// end up here.
void FreeInfoForReal(SnapshotConfigInfo *info)
{
   free(info->cfgPath);
   free(info->tqsdPath);
   if (info->authKeys != nullptr) {
      KeySafeUserRing_Destroy(info->authKeys);
   }
   Dictionary_Free(info->config.dict);
   Dictionary_Free(info->database.dict);
   if (FileIO_IsValid(&info->configFile)) {
      FileIO_Close(&info->configFile);
   }
   if (FileIO_IsValid(&info->databaseFile)) {
      FileIO_Close(&info->databaseFile);
   }
   // The lock goes after both descriptors are closed, so the next holder does not get the database
   // while this info still has it open.
   SnapshotUnlockFile(info->databaseLock);
   free(info->vmName);
   free(info->vmPath);
   // The tier array owns two strings per element, which have to go before the array itself.
   for (int32_t i = 0; i < info->numTiers; i++) {
      free(info->tiers[i].displayName);
      free(info->tiers[i].description);
   }
   free(info->tiers);
   if (info->databaseKeys != nullptr) {
      KeySafeUserRing_Destroy(info->databaseKeys);
   }
   if (info->allDataKeys != nullptr) {
      KeySafeUserRing_Destroy(info->allDataKeys);
   }
   if (info->ancestorKeys != nullptr) {
      KeySafeUserRing_Destroy(info->ancestorKeys);
   }
   CryptoKey_Free(info->dataKey);
   free(info->replayFile);
   SnapshotTreeNodeFree(info->root);
   SnapshotTreeNodeFree(info->currentState);
   free(info->mru);
   // Addresses of the string fields that info owns and that have no special handling. A new owned
   // string must be added here or it leaks with each info; a borrowed pointer must not be, as it
   // would be freed. Unset fields are null, which free accepts.
   char **strings[] = {
      &info->workingDir, &info->fileSearchPath, &info->vmState, &info->nvram,
      &info->nvramPath, &info->extendedConfigFile, &info->extendedConfigPath,
      &info->namespaceStore, &info->namespaceStorePath, &info->namespaceStoreJournal,
      &info->diskStore, &info->diskStorePath, &info->diskStoreJournal, &info->vmStore,
      &info->vmStorePath, &info->vmStoreJournal, &info->ftMetadataFile, &info->ftLockFile,
      &info->deployPkgFile, &info->applianceLogo, &info->applianceName, &info->applianceAuthor,
      &info->applianceVersion, &info->applianceText, &info->unspecifiedDefault,
      &info->displayName, &info->logFile, &info->guestLog, &info->hostLog, &info->swapName,
      &info->swapPath, &info->uuidLocation, &info->ftUuid, &info->scoreboardFile,
      &info->guestOS,
   };
   for (char **s : strings) {
      free(*s);
   }
   SnapshotStrListFree(info->cloneOf);
   SnapshotStrListFree(info->sentinels);
   free(info);
}

/* One disk: its file found along the search path, then its extents. */
struct ExtentFinder {
   // Gives FindExtent the search path and directories that SnapshotFindFile looks through.
   SnapshotConfigInfo *info;
   // Set at the first extent that cannot be found and never cleared, so one finder serves one
   // disk. ExpandDisk reads it once the enumeration is over.
   bool missing;
};

// Called through OneExtent, which has already made names relative to the descriptor into paths.
// The outcome is reported through finder->missing and not through the return value.
bool FindExtent(void *data, const char *extentPath)
{
   ExtentFinder *finder = static_cast<ExtentFinder *>(data);
   if (finder->missing || strncmp(extentPath, "\\\\.\\", 4) == 0) {
      return true;
   }
   /* An object of a store ("kovas://obj1") is no file of the VM's: the
    * store answers for it when the disk is opened. */
   if (strstr(extentPath, "://") != nullptr) {
      // The marker is looked for anywhere in the name, not just after a leading scheme, because
      // the name may have been joined to a directory on its way here.
      return true;
   }
   if (!SnapshotFindFile(finder->info, extentPath, nullptr)) {
      Log("SNAPSHOT: %s: Unable to find file: '%s'\n", "SnapshotConfigExtFinder", extentPath);
      finder->missing = true;
   }
   return true;
}

/* Whether checked holds a found disk of this (expanded) name. */
bool AlreadyChecked(const SnapshotTreeNode *checked, const char *fileName)
{
   // A null node means that nothing is known yet and gives false. Entries that were not found are
   // ignored, because their extents were never walked. Names are compared as text, so both sides
   // must be in expanded form.
   for (int32_t k = 0; checked != nullptr && k < checked->numDisks; k++) {
      const SnapshotDiskInfo *d = &checked->disks[k];
      if (d->found && d->fileName != nullptr && strcmp(d->fileName, fileName) == 0) {
         return true;
      }
   }
   return false;
}

// Two stages: locate the disk's file and store its full path, then walk its extents unless the
// caller wants locating alone or has checked this disk before. The second stage can open a whole
// chain and is the costly one.
SnapshotError ExpandDisk(SnapshotConfigInfo *info, SnapshotDiskInfo *disk, bool findOnly,
                         const SnapshotTreeNode *checked)
{
   static const char fn[] = "SnapshotConfigInfoExpandDisk";
   if (disk->fileName == nullptr) {
      Log("SNAPSHOT: %s: No filename for device '%s'.\n", fn,
          disk->node != nullptr ? disk->node : "");
      return SnapshotMakeError(SNAPSHOT_CONFIG, 0);
   }
   char *full = nullptr;
   if (!SnapshotFindDisk(info, disk->fileName, &full)) {
      Log("SNAPSHOT: %s: Unable to find file: '%s'\n", fn, disk->fileName);
      // With findOnly a missing disk is not a failure: the walk goes on and the caller learns of
      // it from found alone. Without it the expansion ends here with NOTFOUND.
      disk->found = false;
      return findOnly ? kOk : SnapshotMakeError(SNAPSHOT_NOTFOUND, 0);
   }
   disk->found = true;
   // The search may succeed without giving a new path; the name already stored then remains.
   if (full != nullptr) {
      free(disk->fileName);
      disk->fileName = full;
   }
   // Comes after the name has been replaced, since AlreadyChecked compares expanded names. Moved
   // further up, a relative name would not match the full path recorded in checked.
   if (findOnly || AlreadyChecked(checked, disk->fileName)) {
      return kOk;
   }
   ExtentFinder finder{info, false};
   uint64_t derr = SnapshotEnumExtents(disk->fileName, info->allDataKeys, FindExtent, &finder);
   // A failed walk and a missing extent are different errors. The disk library's code is kept as
   // subError, from which Snapshot_ErrToMsg takes its text; an extent that is merely absent gives
   // NOTFOUND below.
   if (derr != 0) {
      Log("SNAPSHOT: %s: Failed to enumerate the disks for '%s'.\n", fn, disk->fileName);
      return SnapshotMakeError(SNAPSHOT_DISKLIB, derr);
   }
   return finder.missing ? SnapshotMakeError(SNAPSHOT_NOTFOUND, 0) : kOk;
}

// Carries the arguments of an expansion through the untyped pointer of SnapshotTreeIntIterate. It
// lives on the stack of ExpandDisksWith and is valid for that call only.
struct ExpandCtx {
   SnapshotConfigInfo *info;
   bool findOnly;
   const SnapshotTreeNode *checked;
};

// Has the signature SnapshotTreeIntIterate expects, and is also called directly for the current
// state. The first failing disk ends it, leaving the disks before it expanded and those after it
// untouched.
SnapshotError ExpandNodeDisks(SnapshotTreeNode *node, void *data)
{
   ExpandCtx *ctx = static_cast<ExpandCtx *>(data);
   for (int32_t i = 0; i < node->numDisks; i++) {
      SnapshotError err = ExpandDisk(ctx->info, &node->disks[i], ctx->findOnly, ctx->checked);
      if (!SnapshotIsSuccess(err)) {
         return err;
      }
   }
   return kOk;
}

// A full path is copied as it is and any other name is placed below the VM's directory: "s.db"
// with vmPath "/vms/a" gives "/vms/a/s.db". The result is a new string in either case, and null
// stays null.
char *StorePath(const SnapshotConfigInfo *info, const char *name)
{
   if (name == nullptr) {
      return nullptr;
   }
   if (File_IsFullPath(name)) {
      return strdup(name);
   }
   return strdup((std::string(info->vmPath) + "/" + name).c_str());
}

// Appends to the finished path, so "/vms/a/s.db" gives "/vms/a/s.db-journal" and the journal lies
// beside its store.
char *Journal(const char *path)
{
   return path != nullptr ? strdup((std::string(path) + "-journal").c_str()) : nullptr;
}

}  // namespace

extern "C" {

// Tells how a key is to be stored: plain, encrypted, or 0 when neither table names it. A null key
// also gives 0. The plain table is asked first and would win if a prefix were ever put in both.
DictValueType Snapshot_ConfigKeyCryptClass(const char *key)
{
   if (key == nullptr) {
      return 0;
   }
   if (StartsWithAny(key, kPlainPrefixes)) {
      return DICT_PLAIN;
   }
   if (StartsWithAny(key, kEncryptedPrefixes)) {
      return DICT_ENCRYPTED;
   }
   return 0;
}

// Sets each entry again under its own name with the storage class its key calls for, so that a
// dictionary filled without regard to classes ends up with its keys in the right place. Values
// stay the same.
void Snapshot_ConfigPlaceKeys(Dictionary *dict)
{
   std::vector<RawEntry> entries;
   // The entries are copied out first, since setting keys while the dictionary is being walked
   // would change it under the iterator.
   Dictionary_Iterate(dict, CollectEntry, &entries, false);
   for (RawEntry &entry : entries) {
      // Restores the difference between null and empty that the std::string copy lost.
      const char *text = entry.isNull ? nullptr : entry.value.c_str();
      DictionarySet(dict, &text, DICT_RAW | Snapshot_ConfigKeyCryptClass(entry.name.c_str()),
                    entry.name.c_str(), nullptr);
      /* Values may be keys. */
      explicit_bzero(&entry.value[0], entry.value.size());
   }
}

// Callers may free whatever a read gave them without knowing whether it came from the cache.
// Snapshot_EnableInfoCache relies on this: it frees the info it has just been given, and the
// cached one survives.
void SnapshotConfigInfoFree(SnapshotConfigInfo *info)
{
   if (info == nullptr || info == gCacheInfo) {
      return;
   }
   FreeInfoForReal(info);
}

SnapshotError SnapshotConfigInfoReadEx(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, bool useProcessConfig,
                                       int32_t lockMode, bool uncommitted, bool allowLocked,
                                       SnapshotConfigInfo **out)
{
   static const char fn[] = "SnapshotConfigInfoReadEx";
   *out = nullptr;
   // Checked ahead of the cache, so bad arguments fail the same way whether or not an info is
   // cached.
   if (cfgPath == nullptr || lockMode < 0 || lockMode > 2) {
      return SnapshotMakeError(SNAPSHOT_INVAL, 0);
   }
   // While an info is cached no file is opened here: the call ends in this block, either with the
   // shared info or with LOCKED. The caller's lock mode is not compared, as the cache was filled
   // with mode 2, the strongest one.
   if (gCacheInfo != nullptr) {
      char *full = File_FullPath(cfgPath);
      // Both sides come from File_FullPath, so a relative name for the cached configuration
      // matches too. When no full path can be made, the configuration counts as another one.
      bool same = full != nullptr && strcmp(full, gCacheInfo->cfgPath) == 0;
      free(full);
      if (uncommitted) {
         Log("SNAPSHOT: %s: snapshot info is cached, can't read uncommitted db.\n", fn);
         return SnapshotMakeError(SNAPSHOT_LOCKED, 0);
      }
      if (!same) {
         Log("SNAPSHOT: %s: snapshot info of another VM is cached, can't read '%s'.\n", fn,
             cfgPath);
         return SnapshotMakeError(SNAPSHOT_LOCKED, 0);
      }
      *out = gCacheInfo;
      return kOk;
   }

   /* The configuration is the VM's own file: a link or special file put
    * in its place (a staged one swapped, say) is refused, never read as
    * the VM's and never made to place the VM's database beside its target. */
   FileData entry = {};
   if (FileDir_StatPath(cfgPath, &entry) == FILEIO_SUCCESS &&
       entry.fileType != FILE_TYPE_REGULAR) {
      FileIODescriptor probe;
      FileIOResult refused = FileDir_OpenFilePath(cfgPath, FILEIO_ACCESS_READ,
                                                  FILEIO_ACTION_OPEN_EXISTING, 0, &probe);
      if (refused == FILEIO_SUCCESS) {
         FileIO_Close(&probe);
      } else {
         return SnapshotMakeError(SNAPSHOT_FILEIO, refused);
      }
   }
   SnapshotConfigInfo *info = NewInfo();
   info->permissionClass = SnapshotPermissionClass(cfgPath);
   // The full path is kept because the VM's directory, its name and the database path are derived
   // from it, and because the cache compares against it later.
   info->cfgPath = File_FullPath(cfgPath);
   if (info->cfgPath == nullptr) {
      Log("SNAPSHOT: %s: Unable to get full path name for '%s'.\n", fn, cfgPath);
      SnapshotConfigInfoFree(info);
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_GENERIC);
   }
   SetPaths(info, uncommitted);

   // The lock is taken before either file is opened, so what is read below cannot be a mixture of
   // states from before and after another lock holder's update.
   SnapshotError err = LockTqsd(info, lockMode, fn);
   if (!SnapshotIsSuccess(err)) {
      return FailRead(fn, cfgPath, err, info);
   }
   // Just mode 2 asks for write access; the same access is used for the configuration and the
   // database.
   uint32_t access = lockMode == 2 ? (FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE)
                                   : FILEIO_ACCESS_READ;
   Log("SNAPSHOT: %s: opening file '%s' with flags \"0x%08x\"\n", fn, info->cfgPath, access);
   FileIOResult res =
      FileIO_Open(&info->configFile, info->cfgPath, access, FILEIO_ACTION_OPEN_EXISTING);
   if (res != FILEIO_SUCCESS) {
      Log("SNAPSHOT: %s: Open error on '%s': %s\n", fn, info->cfgPath, FileIO_MsgError(res));
      // A configuration that does not exist gets the library's own NOTFOUND, so callers can tell
      // it from other open errors, which keep their file result as subError.
      return FailRead(fn, cfgPath,
                      res == FILEIO_NOTFOUND ? SnapshotMakeError(SNAPSHOT_NOTFOUND, 0)
                                             : SnapshotMakeError(SNAPSHOT_FILEIO, res),
                      info);
   }
   bool existed = false;
   err = OpenTqsd(info, access, &existed, fn);
   if (!SnapshotIsSuccess(err)) {
      return FailRead(fn, cfgPath, err, info);
   }

   info->config.dict = Dictionary_Create();
   MsgList *messages = nullptr;
   if (!Dictionary_LoadFromFile(info->config.dict, &info->configFile, &messages)) {
      Log("SNAPSHOT: %s: Unable to load dict from '%s'.\n", fn, info->cfgPath);
      MsgList_Log(messages);
      MsgList_Free(messages);
      return FailRead(fn, cfgPath, SnapshotMakeError(SNAPSHOT_DICTIONARY, 0), info);
   }
   MsgList_Free(messages);
   messages = nullptr;
   // A configuration that is not encrypted skips the unlock altogether. If unlocking fails,
   // reading goes on only when the caller allows it and config.version is still readable;
   // otherwise it is a dictionary error.
   if (Dictionary_IsEncrypted(info->config.dict) &&
       !Dictionary_Unlock(info->config.dict, klState, ring, &messages)) {
      MsgList_Free(messages);
      if (allowLocked && Dictionary_IsDefined(info->config.dict, "config.version")) {
         Log("SNAPSHOT: %s: Attempting to read locked VM.\n", fn);
      } else {
         Log("SNAPSHOT: %s: Unable to unlock dict from '%s'.\n", fn, info->cfgPath);
         return FailRead(fn, cfgPath, SnapshotMakeError(SNAPSHOT_DICTIONARY, 0), info);
      }
   } else {
      MsgList_Free(messages);
   }
   // Taken from the file's dictionary while it still exists; the next step may discard it.
   info->configEncoding = (int32_t)Dictionary_GetEncoding(info->config.dict);
   // The file has been loaded and unlocked before this point even when the process configuration
   // is to be used, so an unreadable or locked file fails in both modes.
   if (useProcessConfig && SnapshotConfigMode()) {
      Dictionary_Free(info->config.dict);
      info->config.dict = nullptr;
      FileIO_Close(&info->configFile);
   }

   info->configVersion = SnapshotConfigGetInt(&info->config, 1, "config.version");
   // Both numbers have to be low for a refusal, and a missing key counts as 1. A file with neither
   // key is refused (1 and 1); config.version 7 with snapshot.version 2 passes, and config.version
   // 8 passes without snapshot.version being read.
   if (info->configVersion <= 7 && SnapshotConfigGetInt(&info->config, 1, "snapshot.version") <= 1) {
      Log("SNAPSHOT: %s: Snapshot failed due to version error: %d\n", fn, info->configVersion);
      return FailRead(fn, cfgPath, SnapshotMakeError(SNAPSHOT_VERSION, 0), info);
   }
   // The pointer is kept as given and not freed with info, so the locator state stays the
   // caller's. The ring is cloned instead, and the clone belongs to info.
   info->keyLocator = klState;
   if (ring != nullptr) {
      KeySafeError kerr = KeySafeUserRing_Clone(ring, &info->authKeys);
      if (kerr != 0) {
         info->authKeys = nullptr;
         Log("SNAPSHOT: %s: Auth keys clone failed: %s.\n", fn, KeySafe_Err2String(kerr));
         return FailRead(fn, cfgPath, SnapshotMakeError(SNAPSHOT_CRYPTO, 0), info);
      }
   }
   // Has to follow the unlock above: the data key that opens the database is itself stored in the
   // configuration.
   err = LoadTqsd(info, existed, fn);
   if (!SnapshotIsSuccess(err)) {
      return FailRead(fn, cfgPath, err, info);
   }
   err = SnapshotConfigInfoReadFromDictionaries(&info->config, &info->database, lockMode, info);
   if (!SnapshotIsSuccess(err)) {
      return FailRead(fn, cfgPath, err, info);
   }
   *out = info;
   return kOk;
}

// The plain form of the read: the committed database, and no tolerance for a configuration that
// cannot be unlocked. File names are left as the dictionaries give them.
SnapshotError SnapshotConfigInfoRead(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, bool useProcessConfig,
                                     int32_t lockMode, SnapshotConfigInfo **info)
{
   return SnapshotConfigInfoReadEx(cfgPath, klState, ring, useProcessConfig, lockMode, false,
                                   false, info);
}

// Read followed by expansion, as one unit: if the expansion fails, the info is given up and *out
// is null again. When the info comes from the cache, the free does nothing and the cached info
// remains.
SnapshotError SnapshotConfigInfoGetEx(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, bool useProcessConfig, bool findOnly,
                                      int32_t lockMode, bool uncommitted,
                                      SnapshotConfigInfo **out)
{
   static const char fn[] = "SnapshotConfigInfoGetEx";
   SnapshotError err = SnapshotConfigInfoReadEx(cfgPath, klState, ring, useProcessConfig,
                                                lockMode, uncommitted, false, out);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   err = SnapshotConfigInfoExpand(*out, findOnly, false);
   if (!SnapshotIsSuccess(err)) {
      SnapshotConfigInfoFree(*out);
      *out = nullptr;
      return err;
   }
   Log("SNAPSHOT: %s: Successfully read config info: %s\n", fn, cfgPath);
   return kOk;
}

// The usual way to get an info: committed, fully expanded with extents checked, and taking the
// configuration from the process when Snapshot_Init was given that mode.
SnapshotError SnapshotConfigInfoGet(const char *cfgPath, KeyLocatorState *klState,
                                    KeySafeUserRing *ring, int32_t lockMode,
                                    SnapshotConfigInfo **info)
{
   return SnapshotConfigInfoGetEx(cfgPath, klState, ring, SnapshotConfigMode(), false, lockMode,
                                  false, info);
}

// Uses a configuration that the caller has already loaded, so no configuration file is opened,
// nothing is unlocked and the version is recorded but not tested. On success info owns dict; on
// any failure dict remains the caller's.
SnapshotError SnapshotConfigInfoReadFromCfgDict(const char *cfgPath, Dictionary *dict,
                                                int32_t lockMode, SnapshotConfigInfo **out)
{
   static const char fn[] = "SnapshotConfigInfoReadFromCfgDict";
   *out = nullptr;
   if (cfgPath == nullptr || dict == nullptr) {
      return SnapshotMakeError(SNAPSHOT_INVAL, 0);
   }
   SnapshotConfigInfo *info = NewInfo();
   info->permissionClass = SnapshotPermissionClass(cfgPath);
   info->cfgPath = File_FullPath(cfgPath);
   if (info->cfgPath == nullptr) {
      Log("SNAPSHOT: %s: Unable to get full path name for '%s'.\n", fn, cfgPath);
      SnapshotConfigInfoFree(info);
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_GENERIC);
   }
   SetPaths(info, false);
   // Set only after the last early return, so up to here freeing info cannot free the caller's
   // dictionary.
   info->config.dict = dict;
   info->configEncoding = (int32_t)Dictionary_GetEncoding(dict);
   SnapshotError err = LockTqsd(info, lockMode, fn);
   if (SnapshotIsSuccess(err)) {
      bool existed = false;
      uint32_t access = lockMode == 2 ? (FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE)
                                      : FILEIO_ACCESS_READ;
      err = OpenTqsd(info, access, &existed, fn);
      if (SnapshotIsSuccess(err)) {
         info->configVersion = SnapshotConfigGetInt(&info->config, 1, "config.version");
         err = LoadTqsd(info, existed, fn);
      }
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigInfoReadFromDictionaries(&info->config, &info->database, lockMode,
                                                   info);
   }
   if (!SnapshotIsSuccess(err)) {
      // Takes the dictionary back out before FailRead frees info. Without this the caller would be
      // left holding a freed dictionary.
      info->config.dict = nullptr;
      return FailRead(fn, cfgPath, err, info);
   }
   *out = info;
   return kOk;
}

// Keeps the same ownership rule through the expansion: if that fails, dict is detached from info
// before info is freed, so an error from either step leaves dict with the caller.
SnapshotError SnapshotConfigInfoGetFromCfgDict(const char *cfgPath, Dictionary *dict,
                                               bool findOnly, int32_t lockMode,
                                               SnapshotConfigInfo **out)
{
   SnapshotError err = SnapshotConfigInfoReadFromCfgDict(cfgPath, dict, lockMode, out);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   err = SnapshotConfigInfoExpand(*out, findOnly, false);
   if (!SnapshotIsSuccess(err)) {
      (*out)->config.dict = nullptr;
      SnapshotConfigInfoFree(*out);
      *out = nullptr;
   }
   return err;
}

/*
 * A load whose messages go to the log only: the readers run in long-lived
 * processes (the host services read configurations on every snapshot
 * query), and messages left pending on the thread would pile up there.
 */
bool SnapshotLoadDictQuietly(Dictionary *dict, const char *text)
{
   MsgList *messages = nullptr;
   bool ok = Dictionary_LoadFromBuffer(dict, text, false, STRING_ENCODING_DEFAULT, &messages);
   MsgList_Log(messages);
   MsgList_Free(messages);
   return ok;
}

// Builds an info from two texts with no file, descriptor or lock behind it. It returns null for a
// null text or any failure; the reason goes to the log, as there is no error to return.
SnapshotConfigInfo *SnapshotConfigInfoReadFromBuffers(const char *configText,
                                                      const char *databaseText)
{
   static const char fn[] = "SnapshotConfigInfoReadFromBuffers";
   if (configText == nullptr || databaseText == nullptr) {
      return nullptr;
   }
   SnapshotConfigInfo *info = NewInfo();
   info->config.dict = Dictionary_Create();
   info->database.dict = Dictionary_Create();
   SnapshotError err = kOk;
   if (!SnapshotLoadDictQuietly(info->config.dict, configText) ||
       !SnapshotLoadDictQuietly(info->database.dict, databaseText)) {
      Log("SNAPSHOT: %s: Unable to load config dictionary from buffer.\n", fn);
      err = SnapshotMakeError(SNAPSHOT_DICTIONARY, 0);
   }
   if (SnapshotIsSuccess(err)) {
      err = LoadKeys(info, fn);
   }
   if (SnapshotIsSuccess(err)) {
      // SetPaths has no file name to work from here, so the paths are read from extra keys in the
      // configuration text.
      SnapshotConfigDict *c = &info->config;
      info->vmPath = SnapshotConfigGetString(c, nullptr, "vmPath");
      info->tqsdPath = SnapshotConfigGetString(c, nullptr, "tqsdFileName");
      info->cfgPath = SnapshotConfigGetString(c, nullptr, "cfgFilename");
      info->vmName = SnapshotConfigGetString(c, nullptr, "vmName");
      char **texts[] = {&info->vmPath, &info->tqsdPath, &info->cfgPath, &info->vmName};
      for (char **t : texts) {
         // Later code builds std::string values from these fields, for which null is not allowed,
         // so a missing key becomes an empty string.
         if (*t == nullptr) {
            *t = strdup("");
         }
      }
      info->configVersion = SnapshotConfigGetInt(c, 1, "config.version");
      err = SnapshotConfigInfoReadFromDictionaries(&info->config, &info->database, 1, info);
   }
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
      SnapshotConfigInfoFree(info);
      return nullptr;
   }
   return info;
}

// Writes into two fresh dictionaries, so the ones inside info are not altered by producing the
// texts. On success both texts belong to the caller.
SnapshotError SnapshotConfigInfoWriteToBuffers(SnapshotConfigInfo *info, char **configText,
                                               size_t *configLength, char **databaseText,
                                               size_t *databaseLength)
{
   *configText = nullptr;
   *databaseText = nullptr;
   SnapshotConfigDict c = {Dictionary_Create(), false};
   SnapshotConfigDict db = {Dictionary_Create(), false};
   SnapshotError err = SnapshotConfigInfoWriteToDict(info, &c, &db);
   if (SnapshotIsSuccess(err)) {
      // These paths describe where the info came from and are not settings of the VM. They are
      // added after SnapshotConfigInfoWriteToDict so that they travel with the configuration text.
      Dictionary_SetString(c.dict, info->vmPath, "vmPath");
      Dictionary_SetString(c.dict, info->tqsdPath, "tqsdFilename");
      Dictionary_SetString(c.dict, info->cfgPath, "cfgFilename");
      Dictionary_SetString(c.dict, info->vmName, "vmName");
      if (!Dictionary_WriteToBuffer(c.dict, false, configText, configLength) ||
          !Dictionary_WriteToBuffer(db.dict, false, databaseText, databaseLength)) {
         free(*configText);
         *configText = nullptr;
         *databaseText = nullptr;
         err = SnapshotMakeError(SNAPSHOT_DICTIONARY, 0);
      }
   }
   Dictionary_Free(c.dict);
   Dictionary_Free(db.dict);
   return err;
}

/* ---- Cache ---- */

SnapshotError SnapshotConfigInfoCacheOn(const char *cfgPath, KeyLocatorState *klState,
                                        KeySafeUserRing *ring)
{
   gCacheRefs++;
   if (gCacheRefs > 1) {
      return kOk;
   }
   Log("Turning on snapshot info cache. VM=%s.\n", cfgPath != nullptr ? cfgPath : "");
   SnapshotConfigInfo *info = nullptr;
   // gCacheInfo is still null here, so this is a real read from disk. Mode 2 keeps the database
   // locked and both files open for writing for as long as the cache holds the info.
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, klState, ring, 2, &info);
   if (SnapshotIsSuccess(err)) {
      gCacheInfo = info;
   }
   return err;
}

void SnapshotConfigInfoCacheOff(void)
{
   // A call without a matching request is ignored; the unsigned count would otherwise wrap around
   // and the cache could not be turned off again.
   if (gCacheRefs == 0) {
      return;
   }
   gCacheRefs--;
   if (gCacheRefs > 0) {
      return;
   }
   Log("Turning off snapshot info cache.\n");
   // The global is cleared before the info is freed, so it never points to freed memory.
   // FreeInfoForReal is called directly because SnapshotConfigInfoFree is meant to spare the
   // cached info.
   SnapshotConfigInfo *info = gCacheInfo;
   gCacheInfo = nullptr;
   if (info != nullptr) {
      FreeInfoForReal(info);
   }
   gCacheGeneration++;
}

bool SnapshotConfigInfoIsCached(void)
{
   return gCacheInfo != nullptr;
}

uint32_t SnapshotConfigInfoCacheGeneration(void)
{
   return gCacheGeneration;
}

/* ---- Expansion ---- */

SnapshotError SnapshotConfigInfoExpandVM(SnapshotConfigInfo *info)
{
   static const char fn[] = "SnapshotConfigInfoExpandVM";
   // The state file is the one name here that is searched for and may be dropped: if it cannot be
   // found the field becomes null, and the expansion still succeeds. The fields below are only
   // turned into paths, without looking at the disk.
   if (info->vmState != nullptr) {
      char *found = nullptr;
      if (SnapshotFindFile(info, info->vmState, &found)) {
         // Found without a new path means the stored name can stay, as in ExpandDisk.
         if (found != nullptr) {
            free(info->vmState);
            info->vmState = found;
         }
      } else {
         Log("SNAPSHOT: %s: Unable to find '%s'.  Setting vmState to NULL.\n", fn,
             info->vmState);
         free(info->vmState);
         info->vmState = nullptr;
      }
   }
   // Paths already present are not computed again, here and below, so a second expansion of the
   // same info, as happens with the cached one, leaves them alone.
   if (info->nvramPath == nullptr && info->nvram != nullptr) {
      info->nvramPath = strdup((std::string(info->vmPath) + "/" + info->nvram).c_str());
   }
   if (info->extendedConfigPath == nullptr && info->extendedConfigFile != nullptr) {
      info->extendedConfigPath =
         strdup((std::string(info->vmPath) + "/" + info->extendedConfigFile).c_str());
   }
   struct Store {
      // The name is borrowed from info, while path and journal are addresses of info's own fields,
      // so the loop below stores its results directly there.
      char *name;
      char **path;
      char **journal;
   } stores[] = {
      {info->namespaceStore, &info->namespaceStorePath, &info->namespaceStoreJournal},
      {info->diskStore, &info->diskStorePath, &info->diskStoreJournal},
      {info->vmStore, &info->vmStorePath, &info->vmStoreJournal},
   };
   for (Store &s : stores) {
      // The journal is derived together with its path. When the path was already set, the journal
      // field is left as it was read.
      if (s.name != nullptr && *s.path == nullptr) {
         *s.path = StorePath(info, s.name);
         *s.journal = Journal(*s.path);
      }
   }
   if (info->swapName != nullptr && info->swapPath == nullptr) {
      info->swapPath = StorePath(info, info->swapName);
   }
   return kOk;
}

}  // extern "C"

namespace {

SnapshotError ExpandDisksWith(SnapshotConfigInfo *info, bool findOnly, bool currentOnly,
                              const SnapshotTreeNode *checked)
{
   static const char fn[] = "SnapshotConfigInfoExpandDisks";
   // Makes repeated expansion cheap: once the whole tree has been done, later calls return here
   // without touching a disk.
   if (info->disksExpanded) {
      return kOk;
   }
   ExpandCtx ctx{info, findOnly, checked};
   // The current state is not part of the tree below root and is expanded separately, and first,
   // so a problem with the disks in use shows up before the snapshots are walked.
   SnapshotError err = ExpandNodeDisks(info->currentState, &ctx);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: SnapshotConfigInfoExpandDisksInt Error %u\n", fn, err.code);
      return err;
   }
   // Returns without setting disksExpanded, because the tree has not been looked at. A later call
   // for everything therefore still does its work.
   if (currentOnly) {
      Log("SNAPSHOT: %s: Only expanding the current state of the VM.\n", fn);
      return kOk;
   }
   err = SnapshotTreeIntIterate(info->root, ExpandNodeDisks, &ctx);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: SnapshotTreeIntIterate Error %u\n", fn, err.code);
      return err;
   }
   info->disksExpanded = true;
   Log("SNAPSHOT: %s: Successfully validated extents for disks.\n", fn);
   return kOk;
}

}  // namespace

extern "C" {

SnapshotError SnapshotConfigInfoExpandDisks(SnapshotConfigInfo *info, bool findOnly,
                                            bool currentOnly)
{
   return ExpandDisksWith(info, findOnly, currentOnly, nullptr);
}

// Full expansion that spares the extent walk for disks known from checked. Each disk is still
// located, so one that has since vanished is noticed. checked is only read, and may be null, in
// which case every disk is walked.
SnapshotError SnapshotConfigInfoExpandKnown(SnapshotConfigInfo *info,
                                            const SnapshotTreeNode *checked)
{
   static const char fn[] = "SnapshotConfigInfoExpand";
   SnapshotError err = SnapshotConfigInfoExpandVM(info);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: SnapshotConfigInfoExpandVM Error %u\n", fn, err.code);
      return err;
   }
   err = ExpandDisksWith(info, false, false, checked);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s SnapshotConfigInfoExpandDisks: Error %u\n", fn, err.code);
   }
   return err;
}

SnapshotError SnapshotConfigInfoExpand(SnapshotConfigInfo *info, bool findOnly, bool currentOnly)
{
   static const char fn[] = "SnapshotConfigInfoExpand";
   SnapshotError err = SnapshotConfigInfoExpandVM(info);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: SnapshotConfigInfoExpandVM Error %u\n", fn, err.code);
      return err;
   }
   err = SnapshotConfigInfoExpandDisks(info, findOnly, currentOnly);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s SnapshotConfigInfoExpandDisks: Error %u\n", fn, err.code);
   }
   return err;
}

// Tries workingDir, then suspend.directory, then falls back to the VM's own directory. The result
// is a new string that the caller frees.
char *SnapshotConfigGetWorkingDir(SnapshotConfigInfo *info)
{
   auto existing = [info](const char *name) -> char * {
      // Unset and empty names are treated alike. A name that does not lead to an existing
      // directory also gives null, so a stale setting falls through to the next choice instead of
      // being returned.
      if (name == nullptr || name[0] == '\0') {
         return nullptr;
      }
      std::string path = File_IsFullPath(name) ? std::string(name)
                                               : std::string(info->vmPath) + "/" + name;
      return File_IsDirectory(path.c_str()) ? File_FullPath(path.c_str()) : nullptr;
   };
   char *dir = existing(info->workingDir);
   if (dir == nullptr) {
      // The default "." is resolved against the VM's directory like any relative name, so without
      // the key the second choice is normally that directory in full form.
      char *suspend = SnapshotConfigGetString(&info->config, ".", "suspend.directory");
      dir = existing(suspend);
      free(suspend);
   }
   return dir != nullptr ? dir : strdup(info->vmPath);
}

}  // extern "C"

/* ---- Data keys and settings carried across a revert ---- */

namespace {

// Like Crypto, for failures where the key safe has a code of its own. The code's text goes to the
// log, and the returned error is the general SNAPSHOT_CRYPTO.
SnapshotError KeyFailure(const char *fn, const char *what, KeySafeError kerr)
{
   Log("SNAPSHOT: %s: %s: %s.\n", fn, what, KeySafe_Err2String(kerr));
   return SnapshotMakeError(SNAPSHOT_CRYPTO, 0);
}

}  // namespace

extern "C" {

// Gives the VM a fresh data key for files written from now on, while keeping the old one for
// existing files. The old key moves to ancestorKeys and the new one is added to allDataKeys. The
// changes are made in info alone; nothing is written here.
SnapshotError SnapshotConfigGenNewDataKeys(SnapshotConfigInfo *info)
{
   static const char fn[] = "SnapshotConfigGenNewDataKeys";
   KeySafeError kerr = 0;
   if (info->dataKey != nullptr) {
      if (info->ancestorKeys == nullptr &&
          (kerr = KeySafeUserRing_Create(&info->ancestorKeys)) != 0) {
         info->ancestorKeys = nullptr;
         return KeyFailure(fn, "Failed to create new parent data keys", kerr);
      }
      // The old key must be in the ancestor ring before it is freed below. Were this to fail
      // unnoticed, disks encrypted with it could no longer be opened, so the function stops with
      // dataKey still in place.
      if ((kerr = KeySafeUserRing_AddKey(info->ancestorKeys, info->dataKey)) != 0) {
         return KeyFailure(fn, "Failed to add key to parent data keys", kerr);
      }
   }
   CryptoKey_Free(info->dataKey);
   info->dataKey = nullptr;
   const CryptoCipher *cipher = nullptr;
   // The cipher follows the keys that protect the configuration. Without authKeys it stays null,
   // and VMEncryptor_CreateDataFileKey gets a null name.
   if (info->authKeys != nullptr &&
       (kerr = KeySafeUserRing_GetAppropriateCipher(info->authKeys, &cipher)) != 0) {
      return KeyFailure(fn, "Failed to determine cipher type", kerr);
   }
   // The old ring holds the old data key. It is destroyed first because the call below fills the
   // same pointer with the ring for the new key.
   if (info->databaseKeys != nullptr) {
      KeySafeUserRing_Destroy(info->databaseKeys);
      info->databaseKeys = nullptr;
   }
   VMEncryptorError verr = VMEncryptor_CreateDataFileKey(
      cipher != nullptr ? CryptoCipher_GetName(cipher) : nullptr, &info->dataKey,
      &info->databaseKeys);
   if (verr != VMENCRYPTOR_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to generate new data key: %s.\n", fn,
          VMEncryptor_Err2String(verr));
      return SnapshotMakeError(SNAPSHOT_CRYPTO, 0);
   }
   if (info->allDataKeys == nullptr && (kerr = KeySafeUserRing_Create(&info->allDataKeys)) != 0) {
      info->allDataKeys = nullptr;
      return KeyFailure(fn, "Failed to create new all data keys", kerr);
   }
   // The earlier keys are already in this ring from LoadKeys, so adding the new one is enough for
   // it to cover old and new disks.
   if ((kerr = KeySafeUserRing_AddKey(info->allDataKeys, info->dataKey)) != 0) {
      return KeyFailure(fn, "Failed to add key to all data keys", kerr);
   }
   return kOk;
}

// Carries over the settings that belong to the VM as it is now and should survive going back to an
// older configuration. It changes the destination's dictionary only; SnapshotConfigCopySettings
// also writes it out.
void SnapshotConfigCopySettingsToDict(SnapshotConfigInfo *source,
                                      SnapshotConfigInfo *destination)
{
   SnapshotConfigDict *from = &source->config;
   SnapshotConfigDict *to = &destination->config;
   static const char *const kStrings[] = {
      "snapshot.action", "priority.grabbed", "priority.ungrabbed", "castwellFile", "uuid.bios",
      "uuid.location", "uuid.action", "tqx.buildType",
   };
   for (const char *key : kStrings) {
      char *value = SnapshotConfigGetString(from, nullptr, "%s", key);
      SnapshotConfigSetString(to, value, nullptr, "%s", key);
      free(value);
   }
   // These go through the encrypted accessors, so they are not stored as plain text. The data keys
   // must move along, since disks created after the snapshot can be read only with them.
   static const char *const kSecrets[] = {"cryptoState", "dataFileKey", "ancestorDataFileKeys"};
   for (const char *key : kSecrets) {
      char *value = SnapshotConfigGetStringEncrypted(from, "%s", key);
      SnapshotConfigSetStringEncrypted(to, value, "%s", key);
      if (value != nullptr) {
         // The copied text is key material and is overwritten before it is freed, as WipeFree
         // does.
         explicit_bzero(value, strlen(value));
      }
      free(value);
   }
   struct BoolKey {
      const char *key;
      bool def;
   };
   // Each default is used both for reading and for writing, so a key missing in the source acts
   // the same in the destination. The two mainMem keys count as true when absent, unlike inVMTeam.
   for (const BoolKey &b : {BoolKey{"inVMTeam", false}, BoolKey{"mainMem.partialLazySave", true},
                            BoolKey{"mainMem.partialLazyRestore", true}}) {
      SnapshotConfigSetBool(to, SnapshotConfigGetBool(from, b.def, "%s", b.key), b.def, "%s",
                            b.key);
   }
   SnapshotConfigSetInt(to, SnapshotConfigGetInt(from, 0, "statelog.session.maxMB"), 0,
                        "statelog.session.maxMB");
   // From here to the genid keys the values are fixed and not copied: whatever the source or the
   // destination held is replaced.
   SnapshotConfigSetBool(to, true, false, "cleanShutdown");
   SnapshotConfigSetInt(to, 0, 0, "vm.genid");
   SnapshotConfigSetInt(to, 0, 0, "vm.genidX");
   if (source->nvdimmMode == 1 || source->nvdimmMode == 2) {
      // The sizes come from the source's parsed current state, not from its dictionary, and are
      // stored under the device's own name with ".size" added. Disks that are not NVDIMMs are
      // passed over.
      SnapshotTreeNode *cs = source->currentState;
      for (int32_t k = 0; k < cs->numDisks; k++) {
         if (SnapshotDiskIsNvdimm(&cs->disks[k])) {
            SnapshotConfigSetInt(to, cs->disks[k].nvdimmSize, 0, "%s.size", cs->disks[k].node);
         }
      }
   }
   SnapshotConfigSetString(to, nullptr, nullptr, "dataSetsMgr.vmStoreFile");
   // The count is copied as read, while the loop below also stops at SNAPSHOT_MAX_TIERS. With a
   // count of 2, tiers 0 and 1 are copied, ten keys each: seven numbers, the live flag and two
   // texts.
   int32_t tiers = SnapshotConfigGetInt(from, 0, "snapshot.numRollingTiers");
   SnapshotConfigSetInt(to, tiers, 0, "snapshot.numRollingTiers");
   static const char *const kTierInts[] = {"uid", "interval", "maximum", "baseTier",
                                           "baseTierInterval", "baseTierSnapshotCount",
                                           "clientFlags"};
   for (int32_t t = 0; t < tiers && t < SNAPSHOT_MAX_TIERS; t++) {
      for (const char *field : kTierInts) {
         SnapshotConfigSetInt(to, SnapshotConfigGetInt(from, 0, "rollingTier%d.%s", t, field), 0,
                              "rollingTier%d.%s", t, field);
      }
      SnapshotConfigSetBool(to, SnapshotConfigGetBool(from, false, "rollingTier%d.live", t),
                            false, "rollingTier%d.live", t);
      // displayName and description are handled apart from the numbers because each value read is
      // a new string that has to be freed.
      for (const char *field : {"displayName", "description"}) {
         char *value = SnapshotConfigGetString(from, nullptr, "rollingTier%d.%s", t, field);
         SnapshotConfigSetString(to, value, nullptr, "rollingTier%d.%s", t, field);
         free(value);
      }
   }
}

// Copies and then writes the destination at once, so the result is that of the write; the copying
// itself reports no errors.
SnapshotError SnapshotConfigCopySettings(SnapshotConfigInfo *source,
                                         SnapshotConfigInfo *destination)
{
   SnapshotConfigCopySettingsToDict(source, destination);
   return SnapshotConfigWrite(destination, false);
}

}  // extern "C"
