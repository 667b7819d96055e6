/*
 * Rewriting every absolute path a VM keeps after its storage was mounted
 * under new prefixes: the configuration, the snapshot database, the
 * fault-tolerance metadata file, the configuration copies inside the
 * suspend state and inside each snapshot's state file and, on request,
 * the disk descriptors of the current disks.
 *
 * A path is rewritten by the first old prefix that matches it whole
 * components at a time (File_MapPathPrefix).  The steps run in that order
 * and stop at the first failure: files of earlier steps stay rewritten,
 * and the error list (at most 100 records) tells the caller which file
 * failed.  Every dictionary is written back through a temporary and a
 * rename, so a failed write leaves that file as it was.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/diskLib.h"
#include "disklib/maint/diskLibChainModify.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "text/msgList.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "core/scopeGuard.h"

using snapshotint::Err;
using snapshotint::kOk;
using snapshotint::Str;

// Carries one run of prefix changes: Snapshot_PathPrefixChange fills a single instance, ChangeAll
// drives the steps with it, and each step reads the prefixes from it and adds failures to its
// error list. Dictionary files and the configuration texts inside state files go through the same
// iterator callback, which writes through d->dict, so that field has to point at the dictionary
// being walked. The configuration has to come first, because its unlock result decides whether
// state files are touched at all. The SnapshotConfigInfo that later steps search with is read from
// the files already rewritten.
struct SnapshotPathPrefixChangeData {
   const char **oldPrefixes;
   const char **newPrefixes;
   size_t count;
   // Null until ChangeAll has rewritten the configuration and the snapshot database; the
   // checkpoint, snapshot and disk steps need it set. Snapshot_PathPrefixChange releases it at the
   // end.
   SnapshotConfigInfo *info;
   // Borrowed, and set just for the length of a Dictionary_Iterate call, since the callback has no
   // other way to reach the dictionary it must write to.
   Dictionary *dict;
   // The path strings recorded here pass to the caller's array at the end of the run, so they
   // outlive this struct.
   SnapshotPathErrors errors;
   bool acceptInProgress;
   bool allowLocked;
   // Set once a dictionary could not be unlocked but was accepted all the same; nothing sets it
   // back, so the state files of the whole run are then skipped.
   bool locked;
   KeyLocatorState *klState;
   KeySafeUserRing *ring;
};

namespace {

const char kFn[] = "Snapshot_PathPrefixChange";

// Recording a failure does not stop the run: the step that calls this has to return the error as
// well.
void AddError(SnapshotPathPrefixChangeData *d, const char *path, SnapshotError err)
{
   SnapshotPathPrefixChangeErrorAdd(&d->errors, path, err.code, err.subError);
}

// Maps a ';' separated list entry by entry. An entry that no prefix matches is kept as it is, and
// empty entries are dropped.
std::string MapSearchPath(SnapshotPathPrefixChangeData *d, const char *value)
{
   /* Each entry mapped and prepended in turn: the entries come out in
    * reverse order. */
   char *result = strdup("");
   std::string rest = Str(value);
   size_t start = 0;
   // The test is <= so that a list ending in ';' finishes through the normal exit: for "a;" start
   // becomes 2, equal to the size, substr gives an empty entry and find gives npos. An empty list
   // passes through once in the same way and yields "".
   while (start <= rest.size()) {
      size_t semi = rest.find(';', start);
      std::string entry = rest.substr(start, semi == std::string::npos ? std::string::npos
                                                                       : semi - start);
      if (!entry.empty()) {
         char *mapped = File_MapPathPrefix(entry.c_str(), d->oldPrefixes, d->newPrefixes,
                                           d->count);
         // The joined path is built from both mapped and the old result, so neither may be freed
         // before this call has returned.
         char *joined = File_PrependToPath(result, mapped != nullptr ? mapped : entry.c_str());
         free(mapped);
         free(result);
         result = joined;
      }
      if (semi == std::string::npos) {
         break;
      }
      start = semi + 1;
   }
   // The copy has to be made before result is freed.
   std::string out = result;
   free(result);
   return out;
}

}  // namespace

extern "C" {

// Runs on each value the iteration hands over, whether it is a path or not: a value that no old
// prefix matches maps to null and its entry stays untouched. The new value goes back under the
// same key while the walk is still on.
void SnapshotPathPrefixChangeDictIter(const char *key, const char *value, bool encrypted,
                                      int index, void *data)
{
   (void)encrypted;
   (void)index;
   SnapshotPathPrefixChangeData *d = static_cast<SnapshotPathPrefixChangeData *>(data);
   // The search path holds several paths in one value. Mapped as a single path, just its first
   // entry could match a prefix, so it is split first.
   if (strcmp(key, "fileSearchPath") == 0) {
      std::string path = MapSearchPath(d, value);
      // The key is passed through "%s" because the parameter is a format: a '%' inside a key must
      // not be taken for a conversion.
      Dictionary_SetString(d->dict, path.c_str(), "%s", key);
      return;
   }
   char *mapped = File_MapPathPrefix(value, d->oldPrefixes, d->newPrefixes, d->count);
   if (mapped != nullptr) {
      Dictionary_SetString(d->dict, mapped, "%s", key);
      free(mapped);
   }
}

// Loads, maps and writes back one dictionary through a descriptor that the caller opened for
// reading and writing and closes afterwards. It records nothing in the error list;
// SnapshotPathPrefixChangeDictFile and ChangeAll do that with the path they know.
SnapshotError SnapshotPathPrefixChangeDictionary(FileIODescriptor *fd, const char *path,
                                                 SnapshotPathPrefixChangeData *d)
{
   norvane::OwnedDictionary dict(Dictionary_Create());
   norvane::OwnedMsgList messages;
   if (!Dictionary_LoadFromFile(dict.get(), fd, norvane::Out(messages))) {
      Log("SNAPSHOT: %s: Failed to load dictionary.\n", kFn);
      return Err(SNAPSHOT_DICTIONARY);
   }
   if (!Dictionary_Unlock(dict.get(), d->klState, d->ring, norvane::Out(messages))) {
      // A failed unlock is tolerated under two conditions: the caller allowed locked VMs, and
      // config.version can still be seen in the dictionary. Otherwise nothing is written.
      if (!d->allowLocked || !Dictionary_IsDefined(dict.get(), "config.version")) {
         Log("SNAPSHOT: %s: Failed to unlock dictionary.\n", kFn);
         return Err(SNAPSHOT_DICTIONARY);
      }
      Log("SNAPSHOT: %s: Attempting to read locked VM.\n", kFn);
      // The run goes on with the entries that can be read, and SnapshotPathPrefixChangeCheckpoint
      // sees the flag and leaves the state files alone.
      d->locked = true;
   }
   // The callback writes through this pointer. It is cleared after the walk because the dictionary
   // is destroyed when this function returns.
   d->dict = dict.get();
   Dictionary_Iterate(dict.get(), SnapshotPathPrefixChangeDictIter, d, false);
   d->dict = nullptr;
   if (!Dictionary_WriteFile(dict.get(), fd, nullptr, norvane::Out(messages))) {
      Log("SNAPSHOT: %s: failed to write dictionary.\n", kFn);
      (void)path;
      return Err(SNAPSHOT_DICTIONARY);
   }
   return kOk;
}

// The form for dictionaries that need not exist: the snapshot database and the fault-tolerance
// metadata. Failures are recorded here, so ChangeAll returns them without adding a second record.
SnapshotError SnapshotPathPrefixChangeDictFile(const char *path, SnapshotPathPrefixChangeData *d)
{
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult r = FileIO_Open(&fd, path, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                                FILEIO_ACTION_OPEN_EXISTING);
   // A missing file has no paths to change and counts as success; any other open error ends the
   // run.
   if (r == FILEIO_NOTFOUND) {
      Log("SNAPSHOT: %s %s not found.\n", kFn, path);
      return kOk;
   }
   SnapshotError err = kOk;
   if (r != FILEIO_SUCCESS) {
      Log("SNAPSHOT: %s: failed to open %s: %s.\n", kFn, path, FileIO_MsgError(r));
      err = SnapshotMakeFileIOError(r);
   } else {
      err = SnapshotPathPrefixChangeDictionary(&fd, path, d);
      FileIO_Close(&fd);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s: failed to fix paths in dictionary %s: %s (%u).\n", kFn, path,
             Snapshot_Err2String(err), err.code);
      }
   }
   if (!SnapshotIsSuccess(err)) {
      AddError(d, path, err);
   }
   return err;
}

// Takes the configuration text out of a state file, maps it in memory with the same callback as
// the dictionary files, and puts it back in place. It needs d->info, whose keys and search data
// open the file.
SnapshotError SnapshotPathPrefixChangeCheckpoint(const char *checkpoint,
                                                 SnapshotPathPrefixChangeData *d)
{
   // Success, not an error: with the configuration locked the run still finishes, and this file
   // keeps its old paths.
   if (d->locked) {
      Log("SNAPSHOT: %s: Skip prefix change for locked checkpoint file '%s'.\n", kFn,
          checkpoint);
      return kOk;
   }
   // The lengths start at -1, which means absent; zero would mean an item that is present and
   // empty.
   SnapshotConfigData data;
   memset(&data, 0, sizeof data);
   data.extLength = -1;
   data.nvramLength = -1;
   data.dataSetsLength = -1;
   // Asks for the configuration alone, so ext and nvram stay null and freeing them below does
   // nothing. The ring is null because the dumper is made from d->info.
   SnapshotError err =
      SnapshotDumperData(d->info, checkpoint, nullptr, &data, false, true, d->acceptInProgress);
   // The text is copied so that the buffers can be released once, ahead of the error check; after
   // a failure without a text the copy is empty.
   std::string text(data.cfg != nullptr ? data.cfg : "", data.cfg != nullptr ? data.cfgLength : 0);
   free(data.cfg);
   free(data.ext);
   free(data.nvram);
   if (!SnapshotIsSuccess(err)) {
      AddError(d, checkpoint, err);
      return err;
   }
   text = text.c_str();   /* the stored text ends at its first NUL */
   Dictionary *dict = Dictionary_Create();
   if (!SnapshotLoadDictQuietly(dict, text.c_str())) {
      Log("SNAPSHOT: %s: unable to load dictionary from buffer.\n", kFn);
      Dictionary_Free(dict);
      AddError(d, checkpoint, Err(SNAPSHOT_DICTIONARY));
      return Err(SNAPSHOT_DICTIONARY);
   }
   d->dict = dict;
   Dictionary_Iterate(dict, SnapshotPathPrefixChangeDictIter, d, false);
   d->dict = nullptr;
   char *out = nullptr;
   size_t length = 0;
   bool rendered = Dictionary_WriteToBuffer(dict, true, &out, &length);
   Dictionary_Free(dict);
   if (!rendered) {
      Log("SNAPSHOT: %s: unable to generate dictionary buffer.\n", kFn);
      AddError(d, checkpoint, Err(SNAPSHOT_DICTIONARY));
      return Err(SNAPSHOT_DICTIONARY);
   }
   // The new text must fit the block the file already has, padding included. A configuration saved
   // with 3000 bytes has a block of 3000 + 8192 = 11192, so longer prefixes may make the text grow
   // to 11192 bytes; beyond that SnapshotSetConfig refuses it.
   err = SnapshotSetConfig(d->info, checkpoint, nullptr, d->acceptInProgress, out);
   // The rendered text is the VM's whole configuration, so it is wiped before its memory goes back
   // to the heap. A plain memset just before free could be optimised away.
   explicit_bzero(out, length);
   free(out);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: failed to update checkpoint for checkpoint %s: %s (%u).\n", kFn,
          checkpoint, Snapshot_Err2String(err), err.code);
      AddError(d, checkpoint, err);
   }
   return err;
}

// The tree callback. Nodes it does not handle (the root, a type above 2, a node without a file
// name) return success so that they do not end the walk as errors.
SnapshotError SnapshotPathPrefixChangeSnapshot(SnapshotTreeNode *node, void *data)
{
   SnapshotPathPrefixChangeData *d = static_cast<SnapshotPathPrefixChangeData *>(data);
   if (node == d->info->root || node->type > 2 || !snapshotint::Has(node->fileName)) {
      return kOk;
   }
   char *full = nullptr;
   // Unlike a missing dictionary file, a missing state file is a failure: the tree names it, so
   // its paths would stay unchanged unnoticed.
   if (!SnapshotFindFile(d->info, node->fileName, &full) || full == nullptr) {
      Log("SNAPSHOT: %s: can't find checkpoint file %s.\n", kFn, node->fileName);
      free(full);
      AddError(d, node->fileName, Err(SNAPSHOT_NOTFOUND));
      return Err(SNAPSHOT_NOTFOUND);
   }
   SnapshotError err = SnapshotPathPrefixChangeCheckpoint(full, d);
   free(full);
   return err;
}

// Releases the array that Snapshot_PathPrefixChange hands out, together with its path strings. A
// null array is accepted whatever the count is.
void Snapshot_FreePathPrefixChangeErrors(SnapshotPathPrefixChangeError *errors, int32_t count)
{
   for (int32_t i = 0; errors != nullptr && i < count; i++) {
      free(errors[i].path);
   }
   free(errors);
}

}  // extern "C"

namespace {

// Changes the descriptors of the disks in the current state; disks named just by snapshot nodes
// are not looked up here.
SnapshotError ChangeDisks(SnapshotPathPrefixChangeData *d)
{
   SnapshotTreeNode *cur = d->info->currentState;
   for (int32_t i = 0; cur != nullptr && i < cur->numDisks; i++) {
      const char *name = cur->disks[i].fileName;
      char *full = nullptr;
      // A disk that is not found ends the step with success. The record with code 0 is the sole
      // sign of it apart from the log, so a caller has to look at the error list even when the
      // result is kOk.
      if (name == nullptr ||
          !File_FindFileInSearchPath(name, d->info->fileSearchPath, d->info->vmPath, &full)) {
         Log("SNAPSHOT: %s cannot find file %s in search path.\n", kFn, Str(name));
         SnapshotPathPrefixChangeErrorAdd(&d->errors, Str(name), 0, 0);
         return kOk;
      }
      char *last = nullptr;
      // On failure last may name a file other than the disk asked for; the error is then recorded
      // under that name, and under the full path when last is null. Both strings are freed here.
      DiskLibError derr = DiskLib_PathPrefixChange(full, d->ring, d->oldPrefixes, d->newPrefixes,
                                                   (uint32_t)d->count, true, &last);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s Path resignature failed on %s : %s %u.\n", kFn, full,
             DiskLib_Err2String(derr), (unsigned)derr);
         SnapshotError err = SnapshotMakeDiskLibError(derr);
         AddError(d, last != nullptr ? last : full, err);
         free(last);
         free(full);
         return err;
      }
      free(last);
      free(full);
   }
   return kOk;
}

// Runs the steps on the open configuration. Failures are already in the error list when it
// returns, either added here or by the step itself.
SnapshotError ChangeAll(const char *full, FileIODescriptor *cfg, bool changeDisks,
                        SnapshotPathPrefixChangeData *d)
{
   SnapshotError err = SnapshotPathPrefixChangeDictionary(cfg, full, d);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: failed to fix paths in dictionary %s: %s (%u).\n", kFn, full,
          Snapshot_Err2String(err), err.code);
      AddError(d, full, err);
      return err;
   }
   char *stem = SnapshotStripConfigExtension(full);
   // The database lies beside the configuration under the same stem: a stem of "/vm/a" gives
   // "/vm/a.tqsd".
   std::string tqsd = std::string(Str(stem)) + ".tqsd";
   free(stem);
   err = SnapshotPathPrefixChangeDictFile(tqsd.c_str(), d);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   // Must follow the two rewrites above. The search path, disk names and state file names in info
   // come from those files, and read any earlier they would still point below the old prefixes,
   // where the later steps would look in vain.
   err = SnapshotConfigInfoReadEx(full, d->klState, d->ring, false, 0, false, d->allowLocked,
                                  &d->info);
   if (!SnapshotIsSuccess(err)) {
      AddError(d, full, err);
      return err;
   }
   if (snapshotint::Has(d->info->ftMetadataFile)) {
      char *ft = Snapshot_MakeFullPath(nullptr, d->info->vmPath, d->info->ftMetadataFile);
      err = SnapshotPathPrefixChangeDictFile(ft, d);
      free(ft);
      if (!SnapshotIsSuccess(err)) {
         return err;
      }
   }
   if (snapshotint::Has(d->info->vmState)) {
      char *state = nullptr;
      // The configuration names a suspend file, so not finding it is an error.
      if (!SnapshotFindFile(d->info, d->info->vmState, &state) || state == nullptr) {
         Log("SNAPSHOT: %s: can't find suspend file %s.\n", kFn, d->info->vmState);
         free(state);
         AddError(d, d->info->vmState, Err(SNAPSHOT_NOTFOUND));
         return Err(SNAPSHOT_NOTFOUND);
      }
      err = SnapshotPathPrefixChangeCheckpoint(state, d);
      free(state);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s: failed to fix paths in suspend checkpoint: %s (%u).\n", kFn,
             Snapshot_Err2String(err), err.code);
         return err;
      }
   }
   err = SnapshotTreeIntIterate(d->info->root, SnapshotPathPrefixChangeSnapshot, d);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: failed to fix paths in snapshot checkpoint: %s (%u).\n", kFn,
          Snapshot_Err2String(err), err.code);
      return err;
   }
   // Disks come last and on request; a failure in them leaves the dictionaries and state files
   // already changed.
   return changeDisks ? ChangeDisks(d) : kOk;
}

}  // namespace

extern "C" {

// Runs the change and hands the recorded failures to the caller, who releases them with
// Snapshot_FreePathPrefixChangeErrors. *errors and *errorCount are written just when there is at
// least one record, so the caller sets them to null and 0 beforehand.
SnapshotError Snapshot_PathPrefixChange(const char *cfgPath, KeyLocatorState *klState,
                                        KeySafeUserRing *ring, const char **oldPrefixes,
                                        const char **newPrefixes, int32_t count,
                                        bool changeDisks, bool allowLocked,
                                        bool acceptInProgress,
                                        SnapshotPathPrefixChangeError **errors,
                                        int32_t *errorCount)
{
   if (cfgPath == nullptr || oldPrefixes == nullptr || newPrefixes == nullptr || count <= 0 ||
       errors == nullptr || errorCount == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   // Both arrays are checked in full before any file is opened, so a bad pair at the end cannot
   // stop a run halfway.
   for (int32_t i = 0; i < count; i++) {
      if (oldPrefixes[i] == nullptr || newPrefixes[i] == nullptr) {
         return Err(SNAPSHOT_INVAL);
      }
   }
   char *full = File_FullPath(cfgPath);
   if (full == nullptr) {
      Log("SNAPSHOT: Unable to get full path name for '%s'.\n", cfgPath);
      return SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_GENERIC);
   }
   // The parentheses zero the struct: info and dict start null, locked false and the error count
   // 0, and the code below relies on that.
   SnapshotPathPrefixChangeData *d = new SnapshotPathPrefixChangeData();
   d->oldPrefixes = oldPrefixes;
   d->newPrefixes = newPrefixes;
   d->count = (size_t)count;
   d->acceptInProgress = acceptInProgress;
   d->allowLocked = allowLocked;
   d->klState = klState;
   d->ring = ring;

   FileIODescriptor cfg;
   FileIO_Invalidate(&cfg);
   SnapshotError err = kOk;
   FileIOResult r = FileIO_Open(&cfg, full, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                                FILEIO_ACTION_OPEN_EXISTING);
   if (r != FILEIO_SUCCESS) {
      Log("SNAPSHOT: %s: Open error on '%s': %s\n", kFn, full, FileIO_MsgError(r));
      err = SnapshotMakeFileIOError(r);
      AddError(d, full, err);
   } else {
      err = ChangeAll(full, &cfg, changeDisks, d);
      FileIO_Close(&cfg);
   }
   // The records are copied, but each path string moves: after this the array in *errors owns it,
   // and d is deleted without freeing it.
   if (d->errors.count > 0) {
      SnapshotPathPrefixChangeError *out = (SnapshotPathPrefixChangeError *)calloc(
         (size_t)d->errors.count, sizeof *out);
      for (int32_t i = 0; i < d->errors.count; i++) {
         out[i].path = d->errors.entries[i].path;
         out[i].code = d->errors.entries[i].code;
         out[i].subError = d->errors.entries[i].subError;
      }
      *errors = out;
      *errorCount = d->errors.count;
   }
   SnapshotConfigInfoFree(d->info);
   delete d;
   free(full);
   return err;
}

}  // extern "C"
