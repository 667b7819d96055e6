/*
 * The mapping driver: names a VM's tree element, loads a configuration
 * file into a Dictionary, checks its version and hands it to the
 * whole-configuration reader; in the other direction loads the file again,
 * lets the whole-configuration writer apply the tree and writes the file
 * back only when a value changed.
 *
 * Rules the driver keeps on every path:
 * - the context's current path is restored;
 * - a VM configuration file is changed under its on-disk lock, held from
 *   the load to the write, so an offline command holding the lock never
 *   loses an update to the mapping, nor the mapping one to it;
 * - a file that exists but does not load is never overwritten (-58): only a
 *   missing file reads as an empty configuration when one is to be created;
 * - errText receives a new string (a localised message or the pending
 *   message text), and the thread's pending messages are cleared after.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/sha1.h"
#include "file/file.h"
#include "file/fileLock.h"
#include "log/log.h"
#include "core/err.h"
#include "system/hostPath.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "snapshot/snapshot.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "msg/msg.h"
#include "config/configOpsDict.h"
#include "vmdbvmcfg/vmCfgMap.h"
#include "vmdbvmcfg/vmdbvmcfgInt.h"
#include "vmdbvmcfg/vmdbvmcfgSnapshot.h"

using namespace vmdbvmcfg;

namespace {

/* errText := a copy of text; -7 when it cannot be made. */
int SetErrText(char **errText, const char *text)
{
   // A caller that passes no errText needs no copy, so this counts as success and cannot turn into
   // a memory failure.
   if (errText == nullptr) {
      return 0;
   }
   *errText = strdup(text != nullptr ? text : "");
   return *errText == nullptr ? VMDB_E_NOMEM : 0;
}

/* The pending messages into errText, then cleared. */
int TakePendingMessages(char **errText)
{
   // The result is negative only when the copy fails. With nothing pending, *errText is left
   // untouched, so a caller has to initialise it before the call.
   int ret = 0;
   if (Msg_Present()) {
      ret = SetErrText(errText, Msg_GetMessages());
   }
   // Runs after the copy above: the pending text must have been taken before it is cleared.
   Msg_Reset(false);
   return ret;
}

// Takes ownership of formatted, the new string from Msg_Format: it goes to the caller through
// errText or is freed here, so the call sites need no NULL test of their own.
void SetFormattedErr(char **errText, char *formatted)
{
   if (errText != nullptr) {
      *errText = formatted;
   } else {
      free(formatted);
   }
}

// Logs the refused kind and returns the code to pass on, so that callers can refuse a kind in a
// single return statement.
int Unsupported(const char *function, VmdbVmCfgHostFileKind kind)
{
   Log("%s: no mapping for host file kind %d\n", function, static_cast<int>(kind));
   return VMDB_E_NOTIMPL;
}

// Installed as the SetRaw slot by VmdbVmCfgOps. A guestinfo key is dropped silently and the caller
// is not told.
void RawSetIgnoringGuestInfo(ConfigOps *ops, const char *text, const char *key)
{
   // 10 is the length of "guestinfo." with its dot: "GuestInfo.ip" is ignored, while "guestinfoX"
   // is stored like any other key.
   if (strncasecmp(key, "guestinfo.", 10) == 0) {
      return;
   }
   /* The name whole, as the other slots take it: a formatted-key call would
    * drop a long one without a word. */
   Dictionary_Set(ops->dict, &text, DICT_RAW, key);
}

// Only ENOENT counts as missing. Any other stat failure, such as a directory that may not be
// searched, reads as "exists", so the update goes on to the load and fails there instead of
// starting from an empty configuration.
bool FileMissing(const char *path)
{
   struct stat st;
   return stat(path, &st) != 0 && errno == ENOENT;
}

/* The path of a host file kind, or of the caller; NULL with *ret set
 * when there is none. */
char *DriverPath(VmdbVmCfgHostFileKind kind, const char *path, const char *function, int *ret)
{
   // A path from the caller wins over the kind, so the tests below only matter for a NULL path.
   // The callers reject kinds they cannot map before they get here.
   if (path != nullptr) {
      char *copy = strdup(path);
      *ret = copy == nullptr ? VMDB_E_NOMEM : 0;
      return copy;
   }
   if (kind == VMDBVMCFG_FILE_VM) {
      *ret = VMDB_E_INVALIDARG;
      return nullptr;
   }
   if (kind == VMDBVMCFG_FILE_HOSTSETTINGS) {
      *ret = Unsupported(function, kind);
      return nullptr;
   }
   // Kinds outside the enumeration have no host path and end as VMDB_S_FALSE, which is positive.
   // Callers therefore test for ret != 0, not for ret < 0.
   char *host = VmdbVmCfgHostFilePath(kind);
   *ret = host == nullptr ? VMDB_S_FALSE : 0;
   return host;
}

/* The file's on-disk lock, or -44 with the cantLock message. */
int TakeLock(const std::string &file, norvane::OwnedFileLock *lock, char **errText)
{
   // Stays 0 when the lock call reports no error number; the message below then speaks of a
   // timeout, as it does for EAGAIN.
   int lockErr = 0;
   lock->reset(FileLock_Lock(file.c_str(), false, VMDBVMCFG_LOCK_WAIT_MSEC, &lockErr, nullptr));
   if (lock->get() != nullptr) {
      return 0;
   }
   Msg_Append("@&!*@*@(msg.vmdbvmcfg.cantLock)Failed to obtain write lock on file %s: %s\n",
              file.c_str(),
              lockErr != 0 && lockErr != EAGAIN ? Err_Errno2String(lockErr) : "Lock timed out");
   // Running out of memory while copying the text outranks the lock failure, because
   // VMDB_E_MESSAGE promises the caller a message.
   int copy = TakePendingMessages(errText);
   return copy < 0 ? copy : VMDB_E_MESSAGE;
}

// The functions VmdbVmCfg_ReadSnapshotConfig fetches snapshots through. It is shared by all
// contexts and looked up at each use, so a replacement takes effect at the next snapshot read.
VmdbVmCfgSnapshotSource gSnapshotSource = {Snapshot_GetConfigData, Snapshot_GetDiskInfo,
                                           Snapshot_FreeString};

}  // namespace

extern "C" {

void VmdbVmCfgOps(ConfigOps *ops, Dictionary *dict)
{
   // The table is filled first and then one slot is overridden; in the other order the guestinfo
   // filter would be lost.
   ConfigOps_InitDict(ops, dict);
   ops->SetRaw = RawSetIgnoringGuestInfo;
}

void VmdbVmCfg_InitConfigOps(ConfigOps *ops, Dictionary *dict)
{
   VmdbVmCfgOps(ops, dict);
}

// NULL brings back the Snapshot_* functions. The structure is copied, so the caller's own need not
// outlive the call, but the functions it points to must.
void VmdbVmCfg_SetSnapshotSource(const VmdbVmCfgSnapshotSource *source)
{
   if (source == nullptr) {
      gSnapshotSource = {Snapshot_GetConfigData, Snapshot_GetDiskInfo, Snapshot_FreeString};
   } else {
      gSnapshotSource = *source;
   }
}

// A NULL path or qualifier adds nothing to the digest, so a NULL qualifier and an empty one give
// the same name.
char *VmdbVmCfgHashPath(const char *path, const char *qualifier)
{
   uint8_t digest[SHA256_HASH_LEN];
   CryptoSHA256Context sha;
   CryptoSHA256_Init(&sha);
   if (path != nullptr) {
      CryptoSHA256_Update(&sha, path, strlen(path));
   }
   if (qualifier != nullptr) {
      CryptoSHA256_Update(&sha, qualifier, strlen(qualifier));
   }
   CryptoSHA256_Final(&sha, digest);
   uint64_t v = 0;
   // Going from byte 7 down to byte 0 makes digest[0] the lowest byte: a digest starting 01 02 03
   // 04 05 06 07 08 gives "0807060504030201". Existing tree elements carry names made this way, so
   // a change of order would give each VM a new element.
   for (int i = 7; i >= 0; i--) {
      v = (v << 8) | digest[i];
   }
   // 16 digits and the terminating NUL; the zero padding in the format keeps the length fixed even
   // for small numbers.
   char *out = static_cast<char *>(malloc(17));
   if (out != nullptr) {
      snprintf(out, 17, "%.16lx", static_cast<unsigned long>(v));
   }
   return out;
}

char *VmdbVmCfg_HashConfigFile(const char *path, const char *qualifier)
{
   if (path == nullptr) {
      return nullptr;
   }
   // Hashing the canonical form lets different spellings of one file, such as a relative path or
   // one through a symbolic link, lead to the same VM element.
   char *canonical = Util_GetCanonicalPath(path);
   if (canonical == nullptr) {
      Log("%s: using input path in place of canonical path\n", "VmdbVmCfg_HashConfigFile");
      return VmdbVmCfgHashPath(path, qualifier);
   }
   char *hash = VmdbVmCfgHashPath(canonical, qualifier);
   free(canonical);
   return hash;
}

// The result ends in "/", which other functions build on: VmdbVmCfg_WriteCfgStateRequest expects
// "tqx/..." to follow the VM path directly, with no separator added.
int VmdbVmCfg_GetVMPath(const char *path, const char *qualifier, char *vmPath)
{
   if (path == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   char *hash = VmdbVmCfg_HashConfigFile(path, qualifier);
   if (hash == nullptr) {
      return VMDB_E_NOMEM;
   }
   snprintf(vmPath, VMDB_PATH_SIZE, "/vm/#%s/", hash);
   free(hash);
   return 0;
}

// VMDBVMCFG_FILE_VM falls to the default as well, since only the caller can name a VM's file.
char *VmdbVmCfgHostFilePath(VmdbVmCfgHostFileKind kind)
{
   switch (kind) {
   case VMDBVMCFG_FILE_HOSTCONFIG:
      return HostPath_Get("/etc/norvane/config");
   case VMDBVMCFG_FILE_HOSTSETTINGS:
      return HostPath_Get("/usr/lib/norvane/settings");
   default:
      return nullptr;
   }
}

// Checks the versions first and touches the tree only afterwards, so a refused configuration
// leaves the existing image alone. The mapped tree is filled first, then the raw image if a path
// for it is given.
int VmdbVmCfgReadDict(VmdbCtx *ctx, ConfigOps *ops, const char *cfgPath, Dictionary *dict,
                      const char *cfgStatePath, const char *rawCfgStatePath,
                      int32_t *cfgVersion, int32_t *hwVersion, char **errText)
{
   const char *shown = cfgPath != nullptr ? cfgPath : "";
   // A dictionary without "config.version" is taken to be some other kind of file, which also
   // covers an empty one.
   if (Dictionary_IsUnset(dict, "config.version")) {
      SetFormattedErr(errText, Msg_Format("@&!*@*@(msg.vmdbvmcfg.notAVM)\"%s\" is not a valid "
                                          "virtual machine configuration file.",
                                          shown));
      return VMDB_E_CORRUPTTQX;
   }
   int32_t cfg = Dictionary_GetInt(dict, 1, "config.version");
   // A file that claims 7 or less but has a snapshot version above 1 is treated as version 8:
   // "config.version" 7 with "snapshot.version" 2 gives 8, while 7 with 1 stays 7. The raised
   // number is what the reader and *cfgVersion get; the dictionary keeps its own.
   if (cfg <= 7 && Dictionary_GetInt(dict, 1, "snapshot.version") > 1) {
      cfg = 8;
   }
   *cfgVersion = cfg;
   // 8 is the highest version accepted. A higher one passes only if the configuration itself sets
   // "config.allowUnknownVersion".
   if (cfg > 8 && !Dictionary_GetBool(dict, false, "config.allowUnknownVersion")) {
      SetFormattedErr(errText,
                      Msg_Format("@&!*@*@(msg.vmdbvmcfg.unsupportedConfigVersion)\"%s\" "
                                 "contains an unsupported virtual machine configuration.",
                                 shown));
      return VMDB_E_CORRUPTTQX;
   }
   int32_t hw = Dictionary_GetInt(dict, 1, "virtualHW.version");
   *hwVersion = hw;

   // Puts the caller's current path back on the early returns below as well. Its status must be
   // tested before the path is moved, which the ret chain does.
   SavedPath saved(ctx);
   int ret = saved.status;
   if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, cfgStatePath);
   if (ret >= 0) ret = VmdbVmCfg_CfgRead(ctx, cfgPath, ops, cfg, hw);
   if (ret < 0 || rawCfgStatePath == nullptr) {
      return ret;
   }
   // Back to the caller's position before the second move: the mapped read left the current path
   // at cfgStatePath, and a relative rawCfgStatePath would otherwise be resolved from there.
   ret = saved.Restore();
   if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, rawCfgStatePath);
   if (ret >= 0) ret = VmdbVmCfg_CfgReadRaw(ctx, ops);
   // A positive result of the raw reader is folded into 0; negative ones pass through.
   return ret > 0 ? 0 : ret;
}

// Works on the caller's dictionary if one is given, otherwise loads and unlocks the file itself.
// With a given dictionary the file is not opened, and its path serves for messages and as an
// argument to the reader.
int VmdbVmCfgReadFile(VmdbCtx *ctx, VmdbVmCfgHostFileKind kind, const char *path,
                      Dictionary *dict, KeyLocatorState *klState, KeySafeUserRing *ring,
                      const char *statePath, const char *rawStatePath, int32_t *cfgVersion,
                      int32_t *hwVersion, char **errText)
{
   // Drops messages left by earlier work on this thread, so that errText can only receive text
   // from this call.
   Msg_Reset(false);
   if (kind != VMDBVMCFG_FILE_VM && kind != VMDBVMCFG_FILE_HOSTCONFIG) {
      return Unsupported("VmdbVmCfgReadFile", kind);
   }
   int ret = 0;
   char *filePath = DriverPath(kind, path, "VmdbVmCfgReadFile", &ret);
   std::string file = filePath != nullptr ? filePath : "";
   free(filePath);
   if (ret != 0) {
      return ret;
   }
   norvane::OwnedDictionary own;
   if (dict != nullptr) {
      // A dictionary that is encrypted but has no key safe is refused as a bad argument, because
      // the unlock step further down runs only for dictionaries loaded here.
      if (Dictionary_IsEncrypted(dict) && Dictionary_GetKeySafe(dict) == nullptr) {
         return VMDB_E_INVALIDARG;
      }
   } else {
      own.reset(Dictionary_Create());
      if (own.get() == nullptr) {
         return VMDB_E_NOMEM;
      }
      if (!Dictionary_LoadNoMsgs(own.get(), file.c_str())) {
         // A load failure is fatal for a VM file only. For the host configuration the messages are
         // dropped and the read goes on, so a host without that file still gets its settings
         // mapped.
         if (kind != VMDBVMCFG_FILE_VM) {
            Msg_Reset(false);
         } else {
            int copy = TakePendingMessages(errText);
            return copy < 0 ? copy : VMDB_E_CORRUPTTQX;
         }
      }
      // Unlocking has to precede the mapping, which would otherwise run without the values of the
      // encrypted part.
      if (!Dictionary_Unlock(own.get(), klState, ring, nullptr)) {
         return VMDB_E_NEEDKEY;
      }
      dict = own.get();
   }
   ConfigOps ops;
   VmdbVmCfgOps(&ops, dict);
   SavedPath saved(ctx);
   if (saved.status < 0) {
      return saved.status;
   }
   if (kind == VMDBVMCFG_FILE_VM) {
      return VmdbVmCfgReadDict(ctx, &ops, file.c_str(), dict, statePath, rawStatePath,
                               cfgVersion, hwVersion, errText);
   }
   // The host configuration has no version check and no raw image: rawStatePath, cfgVersion and
   // hwVersion are not used on this branch.
   ret = Vmdb_SetCurrentPath(ctx, statePath);
   return ret < 0 ? ret : VmdbVmCfgReadHostSettings(ctx, &ops);
}

int VmdbVmCfg_ReadConfigAt(VmdbCtx *ctx, const char *cfgPath, Dictionary *dict,
                           KeyLocatorState *klState, KeySafeUserRing *ring,
                           const char *cfgStatePath, const char *rawCfgStatePath,
                           int32_t *cfgVersion, int32_t *hwVersion, char **errText)
{
   *cfgVersion = 0;
   *hwVersion = 0;
   return VmdbVmCfgReadFile(ctx, VMDBVMCFG_FILE_VM, cfgPath, dict, klState, ring,
                            cfgStatePath, rawCfgStatePath, cfgVersion, hwVersion, errText);
}

// Builds full paths from vmPath, so the later moves of the current path do not affect them. Both
// buffers need VMDB_PATH_SIZE bytes.
static int ReadStatePaths(const char *vmPath, char *val, char *raw)
{
   int ret = VmdbUtil_GetAbsPath(vmPath, "tqx/cfgState/val", val);
   if (ret >= 0) ret = VmdbUtil_GetAbsPath(vmPath, "tqx/rawCfgState/val", raw);
   return ret;
}

// Moves the current path to vmPath and leaves it there; the callers hold a SavedPath that undoes
// this.
static int SetVersions(VmdbCtx *ctx, const char *vmPath, int32_t cfg, int32_t hw)
{
   int ret = Vmdb_SetCurrentPath(ctx, vmPath);
   if (ret >= 0) ret = Vmdb_SetInt(ctx, "tqx/cfgVersion", cfg);
   if (ret >= 0) ret = Vmdb_SetInt(ctx, "tqx/hwVersion", hw);
   return ret;
}

int VmdbVmCfg_ReadConfig(VmdbCtx *ctx, const char *vmPath, const char *cfgPath,
                         Dictionary *dict, KeyLocatorState *klState, KeySafeUserRing *ring,
                         char **errText)
{
   SavedPath saved(ctx);
   if (saved.status < 0) {
      return saved.status;
   }
   char val[VMDB_PATH_SIZE];
   char raw[VMDB_PATH_SIZE];
   int ret = ReadStatePaths(vmPath, val, raw);
   int32_t cfg = 0;
   int32_t hw = 0;
   if (ret >= 0) {
      ret = VmdbVmCfg_ReadConfigAt(ctx, cfgPath, dict, klState, ring, val, raw, &cfg, &hw,
                                   errText);
   }
   // The versions are recorded only after a successful mapping, so after a failed read the tree
   // keeps the earlier numbers. A failure here replaces the result, while a success keeps the
   // reader's own code, which may be positive.
   if (ret >= 0) {
      int set = SetVersions(ctx, vmPath, cfg, hw);
      if (set < 0) {
         ret = set;
      }
   }
   return ret;
}

// Maps the configuration stored in a snapshot instead of the one in the file: fetch the text,
// parse it into a private dictionary, put in the snapshot's disk files, then read it like any
// other configuration. No file is written.
int VmdbVmCfg_ReadSnapshotConfig(VmdbCtx *ctx, const char *vmPath, const char *cfgPath,
                                 int32_t uid, KeyLocatorState *klState,
                                 KeySafeUserRing *ring, char **errText)
{
   SavedPath saved(ctx);
   if (saved.status < 0) {
      return saved.status;
   }
   const char *shown = cfgPath != nullptr ? cfgPath : "";
   char *text = nullptr;
   SnapshotError err = gSnapshotSource.getConfigData(cfgPath, klState, ring, uid, &text);
   // Frees the text on each return path below, including the one where the snapshot call failed.
   std::unique_ptr<char, decltype(&free)> textHolder(text, free);
   if (err.code != SNAPSHOT_SUCCESS || text == nullptr) {
      SetFormattedErr(errText, Msg_Format("@&!*@*@(msg.vmdbvmcfg.snapshotReadFailure)Could "
                                          "not read snapshot (UID %d) from configuration "
                                          "file \"%s\": %s.",
                                          uid, shown, Snapshot_Err2String(err)));
      return VMDB_E_CORRUPTTQX;
   }
   norvane::OwnedDictionary own;
   own.reset(Dictionary_Create());
   if (own.get() == nullptr) {
      return VMDB_E_NOMEM;
   }
   if (!Dictionary_LoadFromBufferNoMsgs(own.get(), text, false)) {
      // The parser's pending messages are discarded in favour of the message below, which names
      // the snapshot and its file.
      Msg_Reset(false);
      SetFormattedErr(errText, Msg_Format("@&!*@*@(msg.vmdbvmcfg.snapshotDictFailure)Could "
                                          "not parse snapshot (UID %d) from configuration "
                                          "file \"%s\".",
                                          uid, shown));
      return VMDB_E_CORRUPTTQX;
   }
   SnapshotStringList *names = nullptr;
   SnapshotStringList *files = nullptr;
   int32_t count = 0;
   err = gSnapshotSource.getDiskInfo(cfgPath, klState, ring, uid, true, &names, &files, &count);
   if (err.code != SNAPSHOT_SUCCESS) {
      gSnapshotSource.freeString(names);
      gSnapshotSource.freeString(files);
      SetFormattedErr(errText, Msg_Format("@&!*@*@(msg.vmdbvmcfg.snapshotReadFailure)Could "
                                          "not read snapshot (UID %d) from configuration "
                                          "file \"%s\": %s.",
                                          uid, shown, Snapshot_Err2String(err)));
      return VMDB_E_CORRUPTTQX;
   }
   // The two lists run in parallel, device name and disk file, and the loop ends with the shorter
   // one. A name "scsi0:0" gets its file stored under "scsi0:0." and the file name key, replacing
   // what the snapshot's text said. This has to precede the mapping, or the tree would show the
   // disk names from the text.
   for (SnapshotStringList *n = names, *f = files; n != nullptr && f != nullptr;
        n = n->next, f = f->next) {
      Dictionary_SetString(own.get(), f->str, "%s.%s", n->str,
                           vmdbvmcfg::cfgmap::StorageDev_fileName.key);
   }
   gSnapshotSource.freeString(names);
   gSnapshotSource.freeString(files);

   ConfigOps ops;
   VmdbVmCfg_InitConfigOps(&ops, own.get());
   char val[VMDB_PATH_SIZE];
   char raw[VMDB_PATH_SIZE];
   int32_t cfg = 0;
   int32_t hw = 0;
   int ret = ReadStatePaths(vmPath, val, raw);
   if (ret >= 0) {
      ret = VmdbVmCfgReadDict(ctx, &ops, cfgPath, own.get(), val, raw, &cfg, &hw, errText);
   }
   if (ret >= 0) {
      int set = SetVersions(ctx, vmPath, cfg, hw);
      if (set < 0) {
         ret = set;
      }
   }
   return ret;
}

// Loads the file, lets the writer apply the tree to the dictionary and stores it only if a value
// changed. Steps that can refuse the request come before the write, so a failure on the way leaves
// the file as it was.
int VmdbVmCfgUpdateFile(VmdbCtx *ctx, VmdbVmCfgHostFileKind kind, const char *path,
                        bool failIfMissing, KeyLocatorState *klState, KeySafeUserRing *ring,
                        const char *treePath, const char *rawPath, int32_t cfgVersion,
                        int32_t hwVersion, char **errText, bool useRelativeVal)
{
   SavedPath saved(ctx);
   if (saved.status < 0) {
      return saved.status;
   }
   if (kind != VMDBVMCFG_FILE_VM && kind != VMDBVMCFG_FILE_HOSTCONFIG) {
      return Unsupported("VmdbVmCfgUpdateFile", kind);
   }
   int ret = 0;
   char *filePath = DriverPath(kind, path, "VmdbVmCfgUpdateFile", &ret);
   std::string file = filePath != nullptr ? filePath : "";
   free(filePath);
   if (ret != 0) {
      return ret;
   }
   // A first look without the lock, used for the access test. An unwritable file is refused at
   // once instead of after a wait for the lock.
   bool missing = FileMissing(file.c_str());
   if (!missing && Posix_Access(file.c_str(), W_OK) != 0) {
      return VMDB_E_ACCESS;
   }

   /* A VM configuration's lock is held from the load to the write: nobody
    * changes the file between what this write read and what it writes.
    * The host configuration is locked for its write alone. */
   Msg_Reset(false);
   // Declared at function level so that a lock taken before the load is still held at the write
   // near the end.
   norvane::OwnedFileLock lock;
   if (kind == VMDBVMCFG_FILE_VM) {
      ret = TakeLock(file, &lock, errText);
      if (ret < 0) {
         return ret;
      }
      // Asked again under the lock: another process may have created or removed the file during
      // the wait, and the first answer would then pick the wrong branch below.
      missing = FileMissing(file.c_str());
   }

   norvane::OwnedDictionary own;
   own.reset(Dictionary_Create());
   if (own.get() == nullptr) {
      return VMDB_E_NOMEM;
   }
   // A missing file is not even tried. Fetching the messages also resets them, so text from a
   // failed load cannot show up in a later errText.
   if (missing || !Dictionary_LoadNoMsgs(own.get(), file.c_str())) {
      const char *why = Msg_GetMessagesAndReset();
      Log("%s: Could not load dictionary file %s: %s\n", "VmdbVmCfgUpdateFile", file.c_str(),
          missing ? "No such file" : (why != nullptr ? why : ""));
      // The order matters: a file that is there but unreadable is reported as corrupt whatever
      // failIfMissing says, and only an absent one may go on as empty.
      if (!missing) {
         return VMDB_E_CORRUPTTQX;
      }
      if (failIfMissing) {
         return VMDB_E_FILENOTFOUND;
      }
      Dictionary_Clear(own.get());
   }
   // Without the keys the update stops here, before the writer could compare tree values with a
   // dictionary whose encrypted part is closed.
   if (!Dictionary_Unlock(own.get(), klState, ring, nullptr)) {
      return VMDB_E_NEEDKEY;
   }
   ConfigOps ops;
   VmdbVmCfgOps(&ops, own.get());
   bool changed = false;

   if (kind == VMDBVMCFG_FILE_VM) {
      /* Versions are brought up to date, but alone they rewrite nothing. */
      if (cfgVersion > 1 && Dictionary_GetInt(own.get(), 0, "config.version") != cfgVersion) {
         Dictionary_SetInt(own.get(), cfgVersion, "config.version");
      }
      if (hwVersion > 1 && Dictionary_GetInt(own.get(), 0, "virtualHW.version") != hwVersion) {
         Dictionary_SetInt(own.get(), hwVersion, "virtualHW.version");
      }
      // The raw image takes precedence: when rawPath is given, treePath is not looked at.
      if (rawPath != nullptr) {
         ret = Vmdb_SetCurrentPath(ctx, rawPath);
         if (ret >= 0) ret = VmdbVmCfg_CfgWriteRaw(ctx, &ops, &changed);
      } else {
         ret = Vmdb_SetCurrentPath(ctx, treePath);
         if (ret >= 0) {
            ret = VmdbVmCfg_CfgWrite(ctx, file.c_str(), &ops, cfgVersion, hwVersion, &changed);
         }
      }
   } else {
      // With useRelativeVal the settings are taken from "val" below the caller's current path, and
      // treePath is ignored.
      ret = Vmdb_SetCurrentPath(ctx, useRelativeVal ? "val" : treePath);
      if (ret >= 0) ret = VmdbVmCfgWriteHostSettings(ctx, &ops, &changed);
   }
   saved.Restore();
   // Without a change the function ends before pruning, so absent devices alone do not cause a
   // rewrite either.
   if (ret < 0 || !changed) {
      return ret;
   }
   VmdbVmCfg_PruneAbsentDevices(own.get());
   // Still empty only for the host configuration; a VM file has held its lock since before the
   // load.
   if (lock.get() == nullptr) {
      ret = TakeLock(file, &lock, errText);
      if (ret < 0) {
         return ret;
      }
   }
   if (!Dictionary_Write(own.get(), file.c_str())) {
      // A failed write gives VMDB_E_MESSAGE only if there is text to hand over, and plain
      // VMDB_E_FAIL otherwise.
      if (!Msg_Present()) {
         return VMDB_E_FAIL;
      }
      int copy = TakePendingMessages(errText);
      return copy < 0 ? copy : VMDB_E_MESSAGE;
   }
   return ret;
}

int VmdbVmCfg_UpdateConfigFile(VmdbCtx *ctx, const char *cfgPath, bool failIfMissing,
                               KeyLocatorState *klState, KeySafeUserRing *ring,
                               const char *treePath, const char *rawPath, int32_t cfgVersion,
                               int32_t hwVersion, char **errText)
{
   return VmdbVmCfgUpdateFile(ctx, VMDBVMCFG_FILE_VM, cfgPath, failIfMissing, klState, ring,
                              treePath, rawPath, cfgVersion, hwVersion, errText, false);
}

// Turns a change request in the tree into a file update. The text after vmPath decides whether the
// mapped tree or the raw key list is applied, and the versions come from what the last read
// recorded.
int VmdbVmCfg_WriteCfgStateRequest(VmdbCtx *ctx, const char *vmPath, const char *cfgPath,
                                   bool failIfMissing, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, const char *reqPath,
                                   char **errText)
{
   static const char kTree[] = "tqx/cfgState/new";
   static const char kRaw[] = "tqx/rawCfgState/new";
   if (vmPath == nullptr || reqPath == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   size_t n = strlen(vmPath);
   // The length test uses the shorter name, 16 characters; the comparison with the longer raw name
   // stops at the end of the string. More text may follow, so "/vm/#<hash>/tqx/cfgState/new/val"
   // is accepted too.
   if (strncmp(reqPath, vmPath, n) != 0 || strlen(reqPath) < n + sizeof kTree - 1) {
      return VMDB_E_INVALIDARG;
   }
   bool tree = strncmp(reqPath + n, kTree, sizeof kTree - 1) == 0;
   if (!tree && strncmp(reqPath + n, kRaw, sizeof kRaw - 1) != 0) {
      return VMDB_E_INVALIDARG;
   }
   SavedPath saved(ctx);
   if (saved.status < 0) {
      return saved.status;
   }
   int32_t cfg = 0;
   int32_t hw = 0;
   int ret = Vmdb_SetCurrentPath(ctx, vmPath);
   if (ret >= 0) ret = Vmdb_GetInt(ctx, "tqx/cfgVersion", &cfg);
   if (ret >= 0) ret = Vmdb_GetInt(ctx, "tqx/hwVersion", &hw);
   char abs[VMDB_PATH_SIZE];
   if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, tree ? "tqx/cfgState/new/val"
                                                     : "tqx/rawCfgState/new/val");
   // Turns the relative position into a full path, which stays usable when the update moves the
   // current path itself.
   if (ret >= 0) ret = Vmdb_GetCurrentPath(ctx, abs);
   if (ret < 0) {
      return ret;
   }
   // Exactly one of the two paths is non-NULL, which is how VmdbVmCfgUpdateFile tells the two
   // kinds of request apart.
   return VmdbVmCfg_UpdateConfigFile(ctx, cfgPath, failIfMissing, klState, ring,
                                     tree ? abs : nullptr, tree ? nullptr : abs, cfg, hw,
                                     errText);
}

int VmdbVmCfg_SetSettingsState(VmdbCtx *ctx, const char *hostPath, KeyLocatorState *klState,
                               KeySafeUserRing *ring, char **errText)
{
   char state[VMDB_PATH_SIZE];
   int ret = VmdbUtil_GetAbsPath(hostPath, "settingsState/val", state);
   if (ret < 0) {
      return ret;
   }
   // Needed only to fill the parameter list: the host configuration branch does not set them.
   int32_t cfg = 0;
   int32_t hw = 0;
   return VmdbVmCfgReadFile(ctx, VMDBVMCFG_FILE_HOSTCONFIG, nullptr, nullptr, klState, ring,
                            state, nullptr, &cfg, &hw, errText);
}

int VmdbVmCfg_WriteSettings(VmdbCtx *ctx, const char *hostPath, KeyLocatorState *klState,
                            KeySafeUserRing *ring, char **errText)
{
   char state[VMDB_PATH_SIZE];
   int ret = VmdbUtil_GetAbsPath(hostPath, "settingsState/new/val", state);
   if (ret < 0) {
      return ret;
   }
   // A missing host configuration is not an error here: it counts as empty and is created if the
   // tree holds a value that differs. The two zeros are versions, which only a VM file uses.
   return VmdbVmCfgUpdateFile(ctx, VMDBVMCFG_FILE_HOSTCONFIG, nullptr, false, klState, ring,
                              state, nullptr, 0, 0, errText, false);
}

// Iteration callback that gathers the prefixes of absent devices. For "ethernet0.present" with the
// value FALSE it stores "ethernet0.", keeping the dot so that removal by prefix cannot reach
// "ethernet01.".
static void CollectAbsent(const char *name, const char *value, bool, int, void *data)
{
   const char *key = vmdbvmcfg::cfgmap::Unit_present.key;
   size_t n = strlen(name);
   size_t k = strlen(key);
   // The length test comes first, since the index n - k - 1 would wrap for shorter names. A bare
   // "present" has no device before it and is skipped.
   if (n < k + 1 || name[n - k - 1] != '.' || strcmp(name + n - k, key) != 0 ||
       value == nullptr) {
      return;
   }
   bool error = false;
   // A value that is no valid boolean leaves the device alone; only a clear FALSE leads to the
   // loss of its keys.
   if (!DictionaryParseBool(value, &error) && !error) {
      static_cast<std::vector<std::string> *>(data)->push_back(
         std::string(name, n - k));
   }
}

void VmdbVmCfg_PruneAbsentDevices(Dictionary *dict)
{
   std::vector<std::string> prefixes;
   // Collecting comes first and removal second, so the dictionary is not changed while it is being
   // iterated.
   Dictionary_Iterate(dict, CollectAbsent, &prefixes, false);
   for (const std::string &prefix : prefixes) {
      /* Keys are case-insensitive (and so is the prefix removal): the USB
       * settings survive "USB.present" as they survive "usb.present". */
      if (strcasecmp(prefix.c_str(), "usb.") != 0) {
         Dictionary_UnsetPrefix(dict, prefix.c_str());
      }
      // The prefix removal took the "present" key with it, so it is put back as FALSE. Without it
      // a reader that takes a device as present by default would see it return.
      Dictionary_SetBool(dict, false, "%spresent", prefix.c_str());
   }
}

// Only a VM configuration file can be deleted; each other kind ends with its own code before a
// lock or a file is touched.
int VmdbVmCfgDeleteFile(VmdbCtx *ctx, VmdbVmCfgHostFileKind kind, const char *path,
                        const char *treePath)
{
   if (kind == VMDBVMCFG_FILE_HOSTCONFIG) {
      return Unsupported("VmdbVmCfgDeleteFile", kind);
   }
   if (kind == VMDBVMCFG_FILE_HOSTSETTINGS) {
      Log("%s: no mapping for host file kind %d\n", "VmdbVmCfgDeleteFile", kind);
      return VMDB_E_INVALIDARG;
   }
   if (kind != VMDBVMCFG_FILE_VM) {
      return VMDB_S_FALSE;
   }
   if (path == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   SavedPath saved(ctx);
   norvane::OwnedFileLock lock;
   // The lock keeps the deletion from falling between the load and the write of an update that
   // holds the same lock.
   lock.reset(FileLock_Lock(path, false, VMDBVMCFG_LOCK_WAIT_MSEC, nullptr, nullptr));
   if (lock.get() == nullptr) {
      return VMDB_E_FAIL;
   }
   int err = File_Unlink(path);
   if (err != 0) {
      Log("%s: could not delete %s: %s\n", "VmdbVmCfgDeleteFile", path, Err_Errno2String(err));
      return VMDB_E_FAIL;
   }
   // The tree element goes last, so a file that could not be deleted keeps its image in the tree.
   return treePath != nullptr ? Vmdb_Unset(ctx, treePath) : 0;
}

int VmdbVmCfg_DeleteHostFile(VmdbCtx *ctx, VmdbVmCfgHostFileKind kind)
{
   // With no path to pass on, the result is the one VmdbVmCfgDeleteFile gives for the kind, and
   // VMDB_E_INVALIDARG for a VM file.
   return VmdbVmCfgDeleteFile(ctx, kind, nullptr, nullptr);
}

int VmdbVmCfg_DeleteConfigFile(VmdbCtx *ctx, const char *path)
{
   return VmdbVmCfgDeleteFile(ctx, VMDBVMCFG_FILE_VM, path, nullptr);
}

int VmdbVmCfg_DeleteConfigFileAndTree(VmdbCtx *ctx, const char *path, const char *treePath)
{
   return VmdbVmCfgDeleteFile(ctx, VMDBVMCFG_FILE_VM, path, treePath);
}

}  // extern "C"
