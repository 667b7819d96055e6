/*
 * The host command that deletes a VM, and the mapping of snapshot-library
 * errors to command results that the snapshot commands share.
 *
 * A VM whose snapshots live in its snapshot database is handed whole to the
 * snapshot library, which knows every file the VM owns.  An older VM (its
 * snapshots in undo points) is deleted from a picture of its configuration
 * in a private tree (VMHSDeleteVMFiles).
 */
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crypto/crypto.h"
#include "keyLocator/keyLocatorCache.h"
#include "log/log.h"
#include "text/msgList.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "policy/tarnPolicy.h"
#include "snapshot/ops/snapshotDeleteVM.h"
#include "string/strutil.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "vmdbschema/vmdbSchema.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

/* Command results of the snapshot errors that are not a message. */
const int kCancelled = -48;
const int kLockFailed = -60;
const int kNoChange = -66;

struct KeyState {
   KeyLocatorState *state = nullptr;
   ~KeyState()
   {
      if (state != nullptr) {
         KeyLocatorState_Destroy(state);
      }
   }
};

/* The messages as a command's error text (no line feed after the last
 * line); the list is freed. */
char *RenderMessages(MsgList *messages)
{
   char *text = MsgList_ToString(messages);
   MsgList_Free(messages);
   size_t n = text != nullptr ? strlen(text) : 0;
   if (n > 0 && text[n - 1] == '\n') {
      text[n - 1] = '\0';
   }
   return text;
}

/* A VM of configuration version 7 or less: mapped into a private tree,
 * deleted from there, the tree dropped unchanged. */
int DeleteLegacyVM(const std::string &cfgPath, KeyLocatorState *keys, char **text)
{
   static const char fn[] = "VMHSCbUtilVMDeleteVM";
   if (TarnPolicy_IsManagedVM(cfgPath.c_str())) {
      std::string policy = cfgPath.substr(0, cfgPath.rfind('.')) + ".tqpl";
      if (FileDir_UnlinkPathIfExists(policy.c_str()) != FILEIO_SUCCESS) {
         Warning("%s: Failed to delete file: %s\n", fn, policy.c_str());
      }
   }
   Log("%s: Allocating VMDB\n", fn);
   VmdbDb *db = nullptr;
   int ret = VmdbDb_Alloc(&db);
   if (ret < 0) {
      return ret;
   }
   VmdbDeclCtx decl;
   memset(&decl, 0, sizeof decl);
   strcpy(decl.path, "/");
   decl.db = db;
   if ((ret = VmdbSchema_DeclVM(&decl)) < 0) {
      VmdbDecl_ReportError("lib/vmhostsvcs/deleteVM", __LINE__, ret);
      VmdbDb_Release(db);
      return ret;
   }
   VmdbCtx *ctx = nullptr;
   if ((ret = Vmdb_AllocCtx(db, &ctx)) >= 0) {
      if ((ret = Vmdb_BeginTransaction(ctx)) >= 0) {
         char *mapText = nullptr;
         ret = VmdbVmCfg_ReadConfig(ctx, "/vm/#1/", cfgPath.c_str(), nullptr, keys, nullptr,
                                    &mapText);
         if (ret >= 0) {
            ret = Vmdb_Set(ctx, "/vm/#1/cfgPath", cfgPath.c_str());
         }
         if (ret >= 0) {
            ret = VMHSDeleteVMFiles(ctx, "/vm/#1/", true, text);
         } else if (mapText != nullptr) {
            free(*text);
            *text = mapText;
            mapText = nullptr;
         }
         free(mapText);
         Vmdb_EndTransaction(ctx, false);
      }
      Vmdb_FreeCtx(ctx);
   }
   VmdbDb_Release(db);
   return ret;
}

}  // namespace

extern "C" {

void VMHSSnapshotAppendErrorMsg(MsgList **messages, SnapshotError err)
{
   if (err.code == SNAPSHOT_DISKLIB && (err.subError & 0xff) == 13 &&
       (err.subError >> 8) != 0) {
      char *size = StrUtil_FormatSizeInBytes((err.subError >> 8) * 65536ull);
      MsgList_Append(messages, MSGID(snapshot.nospace) "There is not enough space in the "
                     "file system for the selected operation. Free %s and try again.",
                     size != nullptr ? size : "");
      free(size);
   } else if (err.code == SNAPSHOT_LOCKED) {
      MsgList_AppendStr(messages, MSGID(vmhs.deleteVM.locked) "One or more disks are in use.");
   } else {
      MsgList_AppendStr(messages, Snapshot_ErrToMsg(err));
   }
}

int VMHSSnapshotMakeError(SnapshotError err, int vmdbResult, char **text, const char *prefix,
                          ...)
{
   if (vmdbResult == VMDB_E_MESSAGE) {
      return vmdbResult;
   }
   free(*text);
   *text = nullptr;
   if (vmdbResult < 0) {
      return vmdbResult;
   }
   if (err.code == SNAPSHOT_SUCCESS) {
      return 0;
   }
   if (Snapshot_IsCancelled(err)) {
      return kCancelled;
   }
   if (err.code == SNAPSHOT_FILEIO && err.subError == 4) {
      return kLockFailed;
   }
   MsgList *messages = nullptr;
   VMHSSnapshotAppendErrorMsg(&messages, err);
   if (prefix != nullptr && prefix[0] != '\0') {
      va_list args;
      va_start(args, prefix);
      MsgList_VAppend(&messages, prefix, args);
      va_end(args);
   }
   *text = RenderMessages(messages);
   return err.code == SNAPSHOT_NOCHANGE ? kNoChange : VMDB_E_MESSAGE;
}

void VMHSCbUtilVMDeleteVM(VmdbCtx *ctx, const char *opPath, void *clientData)
{
   static const char fn[] = "VMHSCbUtilVMDeleteVM";
   VMHSInstance *instance = static_cast<VMHSInstance *>(clientData);
   char *text = nullptr;
   int ret = 0;
   std::string cfgPath = vmhs::Read(ctx, "in/cfgPath", &ret);
   if (ret >= 0 && cfgPath.empty()) {
      ret = VMDB_E_INVALIDARG;
   }
   vmhs::SecretText cache;
   KeyState keys;
   if (ret >= 0) {
      ret = Vmdb_AllocGet(ctx, nullptr, "in/exportedKeyCache", &cache.text);
   }
   if (ret >= 0 && cache.text != nullptr && cache.text[0] != '\0') {
      if (!KeyLocatorState_Create(VMHSKeyLocatorCallback, nullptr, &keys.state)) {
         Log("%s: Could not alloc key locator state.\n", fn);
         ret = -1;
      } else {
         KeyLocatorState_EnableCache(keys.state);
         if (KeyLocatorState_ImportCache(keys.state, cache.text, strlen(cache.text)) != 0) {
            Log("%s: Could not import key locator state.\n", fn);
            ret = -1;
         }
      }
   }
   int32_t version = 1;
   if (ret >= 0) {
      Dictionary *dict = Dictionary_Create();
      MsgList *messages = nullptr;
      if (dict == nullptr ||
          !Dictionary_LoadAndUnlock(dict, cfgPath.c_str(), keys.state, nullptr, &messages)) {
         ret = VMDB_E_MESSAGE;
         MsgList *open = MsgList_Create(MSGID(vmhs.deleteVM.openFailed)
                                        "Could not locate virtual machine configuration "
                                        "file \"%s\".", cfgPath.c_str());
         text = RenderMessages(open);
      } else {
         version = Dictionary_GetInt(dict, 1, "config.version");
      }
      MsgList_Free(messages);
      Dictionary_Free(dict);
   }
   if (ret >= 0 && version >= 8) {
      char *otherVM = nullptr;
      SnapshotError err =
         Snapshot_DeleteVMEx(cfgPath.c_str(), false, keys.state, nullptr, &otherVM);
      ret = VMHSSnapshotMakeError(err, 0, &text, MSGID(deleteVM.failed)
                                  "Cannot delete virtual machine: ");
      char vmPath[VMDB_PATH_SIZE];
      if (otherVM != nullptr && VMHS_GetVMPath(instance, otherVM, vmPath) == 0) {
         VMHSSnapshotPublishTree(ctx, keys.state, vmPath, nullptr, nullptr);
      }
      free(otherVM);
   } else if (ret >= 0) {
      ret = DeleteLegacyVM(cfgPath, keys.state, &text);
   }
   vmhs::Finish(ctx, opPath, ret, text);
   free(text);
}

}  // extern "C"
