/*
 * Small services of the offline handle for the per-object back ends: the
 * option test against the virtual hardware version, moving a device's keys
 * to another label, a device's NUMA node, the working directory, the
 * saved-state file and the path policy.
 *
 * Every service runs with the handle's lock held by its caller and keeps no
 * state of its own: it reads and changes the configuration through the
 * handle's ConfigOps view.
 */
#include "zestroOffline/zestroOfflineInt.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "checkpointdumper/dumper.h"
#include "core/safeAlloc.h"
#include "file/file.h"
#include "hwversion/hwversion.h"
#include "log/log.h"
#include "string/strutil.h"
#include "unicode/unicodeBase.h"

namespace {

/* The query mask of configuration option flags. */
constexpr uint32_t kOptionQueryMask = 0x102;

// Filled while the dictionary is iterated and written back only afterwards, so the walk never
// changes what it walks. The strings are copies, which lets them outlive the purge of the source
// device.
struct DeviceKeys {
   std::vector<std::pair<std::string, std::string>> groups;   /* "<from>.", to */
   std::vector<std::pair<std::string, std::string>> moved;    /* new name, value */
};

// Iterate callback, with a DeviceKeys as its opaque data. The first matching group takes the key;
// a key that matches no group is left out of the move.
void CollectDeviceKey(const char *name, const char *value, bool encrypted, int index,
                      void *data)
{
   (void)encrypted;
   (void)index;
   DeviceKeys *keys = (DeviceKeys *)data;
   for (const auto &[prefix, to] : keys->groups) {
      if (StrUtil_CaselessStartsWith(name, prefix.c_str())) {
         // The prefix includes its dot, so "scsi0:1." does not match "scsi0:10.present". The dot
         // is kept in the rest: for "scsi0:1.fileName" the prefix has 8 characters, name + 7 is
         // ".fileName", and a move to "scsi0:2" yields "scsi0:2.fileName".
         std::string rest(name + prefix.size() - 1);   /* from the dot on */
         keys->moved.emplace_back(to + rest, value != NULL ? value : "");
         return;
      }
   }
}

}  // namespace

extern "C" {

bool ZestroOffline_IsOptionEnabled(ZestroOffline *handle, const char *option)
{
   ConfigOps *ops = &handle->configOps;
   // An explicit setting wins. Only an unset option is answered from the hardware version, which
   // counts as 1 when the configuration does not name one.
   if (ops->IsUnset(ops, option)) {
      int32_t hwVersion = ops->GetInt(ops, 1, "virtualHW.version");
      return HWVersion_OptionSupportedEx((uint32_t)hwVersion, kOptionQueryMask, option);
   }
   return ops->GetBool(ops, false, option);
}

bool ZestroOfflineMoveDevice(ZestroOffline *handle, const char *from, const char *to,
                             ZestroOfflinePurgeFn purge, MsgList **messages)
{
   return ZestroOfflineMoveDeviceWithGroup(handle, from, to, NULL, NULL, purge, messages);
}

// The order matters: clear the target, copy the source's keys into memory, purge the source, then
// write the copies under the new label. The group pair is optional and is used only when both
// names are given.
bool ZestroOfflineMoveDeviceWithGroup(ZestroOffline *handle, const char *from, const char *to,
                                      const char *fromGroup, const char *toGroup,
                                      ZestroOfflinePurgeFn purge, MsgList **messages)
{
   MsgList *own = NULL;
   // Failure of a purge shows only as messages, so it gets a list of its own; the caller's list
   // may already hold entries from earlier work.
   purge(handle, &own, to);
   if (own != NULL) {
      MsgList_AppendMsgList(messages, own);
      return false;
   }

   DeviceKeys keys;
   keys.groups.emplace_back(std::string(from) + ".", to);
   if (fromGroup != NULL && toGroup != NULL) {
      keys.groups.emplace_back(std::string(fromGroup) + ".", toGroup);
   }
   ConfigOps *ops = &handle->configOps;
   ops->Iterate(ops, CollectDeviceKey, &keys, false);

   // From here the copies in keys.moved are what the new names are written from, so this purge
   // must come after the iteration.
   purge(handle, &own, from);
   if (own != NULL) {
      MsgList_AppendMsgList(messages, own);
      return false;
   }
   for (const auto &[name, value] : keys.moved) {
      char *raw = const_cast<char *>(value.c_str());
      Dictionary_Set(handle->dict, &raw, DICT_RAW, name.c_str());
   }
   return true;
}

bool ZestroOfflineSetNumaNode(ZestroOffline *handle, MsgList **messages, const char *label,
                              int32_t node, bool apply)
{
   // -1 is the lowest value accepted and doubles as the default for "pxm" below. With apply false
   // the call only validates the node.
   if (node < -1) {
      Zestro_ErrorInvalidNumaNode(messages, node, label);
      return false;
   }
   if (apply) {
      ConfigOps_SetIntOrRemove(&handle->configOps, label, "pxm", -1, node);
   }
   return true;
}

// Returns the first candidate that is an existing directory, or NULL. The caller frees the result.
char *ZestroOfflineGetWorkingDir(ConfigOps *ops)
{
   char *candidates[] = {
      ops->GetString(ops, NULL, "workingDir"),
      ops->GetString(ops, NULL, "redoLogDir"),
      ops->GetString(ops, ".", "suspend.directory"),
   };
   char *found = NULL;
   for (char *dir : candidates) {
      // The candidates are read up front, so the loop runs to the end even after a match, to free
      // the ones not chosen.
      if (found == NULL && dir != NULL && dir[0] != '\0' && File_IsDirectory(dir)) {
         found = dir;
      } else {
         free(dir);
      }
   }
   return found;
}

// Returns an allocated path, or NULL when the key is unset or empty or the file is not found.
char *ZestroOfflineFindSuspendState(ZestroOffline *handle, ConfigOps *ops)
{
   char *file = ops->GetString(ops, NULL, "checkpoint.vmState");
   if (file == NULL || file[0] == '\0') {
      free(file);
      return NULL;
   }
   char *searchPath = ops->GetString(ops, ".", "fileSearchPath");
   char *workingDir = ZestroOfflineGetWorkingDir(ops);
   // The working directory goes in front of the configured search path, so it is tried first.
   if (workingDir != NULL) {
      char *longer = File_PrependToPath(searchPath, workingDir);
      free(searchPath);
      searchPath = longer;
      free(workingDir);
   }
   char *cfgDir = NULL;
   if (handle->path != NULL) {
      File_GetPathName(handle->path, &cfgDir, NULL);
   }
   char *found = NULL;
   if (!File_FindFileInSearchPath(file, searchPath, cfgDir != NULL ? cfgDir : ".", &found)) {
      found = NULL;
   }
   free(cfgDir);
   free(searchPath);
   free(file);
   return found;
}

// Shortens a path inside the configuration's folder to a relative one; any other path is returned
// as a copy of what was passed, not in its full form. The caller frees the result.
char *ZestroOfflineStateFileName(ZestroOffline *handle, const char *path)
{
   if (path == NULL) {
      return NULL;
   }
   char *cfgDir = NULL;
   if (handle->path != NULL) {
      File_GetPathName(handle->path, &cfgDir, NULL);
   }
   char *folder = cfgDir != NULL && cfgDir[0] != '\0' ? File_FullPath(cfgDir) : NULL;
   char *full = File_FullPath(path);
   char *name = NULL;
   size_t n = folder != NULL ? strlen(folder) : 0;
   // With folder "/vm/a", n is 5: "/vm/a/x.vmss" has the separator at full[5] and becomes
   // "x.vmss", while "/vm/ab/x.vmss" has 'b' there and is not taken for a file in the folder.
   if (folder != NULL && full != NULL && strncmp(full, folder, n) == 0 && full[n] == DIRSEPC &&
       full[n + 1] != '\0') {
      name = Util_SafeStrdup(full + n + 1);
   }
   free(folder);
   free(full);
   free(cfgDir);
   return name != NULL ? name : Util_SafeStrdup(path);
}

bool ZestroOfflinePathPolicy(const char *cfgPath)
{
   (void)cfgPath;
   return true;
}

// On success *text is a NUL-terminated buffer the caller frees; on failure it stays null. The
// limit is checked before the allocation, so an oversized block costs no memory.
bool ZestroOfflineCheckpointReadString(Dumper *dumper, const char *name, int32_t index1,
                                       int32_t index2, uint64_t limit, char **text)
{
   *text = nullptr;
   uint64_t size = ~(uint64_t)0;
   if (!Dumper_BeginReadBlock(dumper, name, index1, index2, &size)) {
      Log("CPT: error in BeginReadBlock %s\n", name);
      return false;
   }
   if (size > limit) {
      Log("CPT: block %s of %lu bytes is longer than %lu.\n", name, (unsigned long)size,
          (unsigned long)limit);
      // Once BeginReadBlock has succeeded, each way out ends the block, this refusal included.
      Dumper_EndReadBlock(dumper);
      return false;
   }
   char *buffer = static_cast<char *>(malloc(size + 1));
   uint64_t got = Dumper_ReadBlock(dumper, buffer, size);
   // A short read is terminated where the data stops: 4 bytes of 10 put the NUL at index 4. It
   // still counts as a failure below.
   buffer[got < size ? got : size] = '\0';
   bool ok = got == size;
   if (!ok) {
      Log("CPT: Error reading block data, vaddr=%p bytes=0x%lx\n", (void *)buffer,
          (unsigned long)size);
   } else if (!Unicode_IsBufferValid(buffer, (ssize_t)size, STRING_ENCODING_UTF8)) {
      Log("Checkpointed string is not valid UTF-8. The checkpoint may be corrupt.\n");
      ok = false;
   }
   // EndReadBlock stands first in the condition so that it also runs when ok is already false;
   // swapping the operands would skip it.
   if (!Dumper_EndReadBlock(dumper) || !ok) {
      free(buffer);
      return false;
   }
   *text = buffer;
   return true;
}

}  // extern "C"
