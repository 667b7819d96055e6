/*
 * The per-VM snapshot commands of the host services and the publication of
 * a VM's snapshot tree under "snapshot/" of its subtree.
 *
 * A VM has at most one pending snapshot command (the record's
 * pendingSnapshotCmd, set by the dispatcher together with the VM's busy
 * mark and cleared by VMHSSnapshotFinishCmd).  A powered-off VM's command
 * runs the snapshot library here; a running VM's is handed on as a
 * sub-command (an element of "tqx/snapshot/cmd/##" for the VM process, or
 * of the VM's own "cmd/##" for a power operation), whose "status" one
 * watcher per VM follows and copies back.  A VM that powers off under a
 * pending command settles it in VMHSSnapshotAfterPowerOff.  A removal of a
 * running VM, and an information change, of a VM a client of the Tarn API
 * has open go to that handle instead; the job's completion, on the API's
 * poll thread, ends the command once it sees the VM still managed.
 *
 * The tree is rebuilt from scratch at every publication ("snapshot" is
 * removed first), from the snapshot database and the configuration file;
 * a database another writer holds locked is not republished.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "text/msgList.h"
#include "core/panic.h"
#include "policy/tarnPolicy.h"
#include "snapshot/snapshot.h"
#include "msg/msg.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"
#include "vmhostsvcs/vmhsSnapshotInt.h"
#include "zestro/zestroFields.h"
#include "zestroOnline/zestroOnlineRPC.h"

namespace vmhssnap {

// Lets paths be compared and extended in one form: "a/b" and "a/b/" both give "a/b/", and an empty
// path gives "/".
std::string Slash(std::string path)
{
   if (path.empty() || path.back() != '/') {
      path += '/';
   }
   return path;
}

// Turns a path found relative to the root into an absolute one with a closing slash, so "vm/#1"
// becomes "/vm/#1/" and a node name can be appended directly.
std::string Absolute(const char *path)
{
   return Slash(path[0] == '/' ? path : std::string("/") + path);
}

// An absent node and a failed read both give the fallback. A caller that must tell absence from a
// real value picks a fallback that cannot occur, as VMHSSnapshotForwardProgress does with -1.
int32_t ReadInt(VmdbCtx *ctx, const std::string &path, int32_t fallback)
{
   int32_t value = fallback;
   if (Vmdb_Exists(ctx, path.c_str()) != 0 || Vmdb_GetInt(ctx, path.c_str(), &value) < 0) {
      return fallback;
   }
   return value;
}

bool ReadBoolOr(VmdbCtx *ctx, const std::string &path, bool fallback)
{
   bool value = fallback;
   if (Vmdb_Exists(ctx, path.c_str()) != 0 || Vmdb_GetBool(ctx, path.c_str(), &value) < 0) {
      return fallback;
   }
   return value;
}

// Collects the absolute path of each element of an array whose path ends in "#". The context is
// moved to "/" for the walk, because Absolute takes the returned paths as relative to the root,
// and is put back afterwards. If the current path cannot be read or moved the result is empty,
// which callers see as an empty array.
std::vector<std::string> Elements(VmdbCtx *ctx, const std::string &array)
{
   std::vector<std::string> out;
   char saved[VMDB_PATH_SIZE];
   if (Vmdb_GetCurrentPath(ctx, saved) < 0 || Vmdb_SetCurrentPath(ctx, "/") < 0) {
      return out;
   }
   char child[VMDB_PATH_SIZE];
   std::string at = array;
   // Each element found is the starting point for the next one. A nonzero result ends the walk, so
   // an error partway yields the elements gathered up to then.
   while (Vmdb_GetNextSibling(ctx, at.c_str(), child) == 0) {
      at = Absolute(child);
      out.push_back(at);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return out;
}

// Makes a new element of the array and returns its absolute path, closed by a slash. The step to
// "/" makes the returned index path relative to the root. On failure the result is empty and *ret
// is negative: test *ret before appending a node name, since "" + "cfgFile" would name a node
// under the current path.
std::string NewElement(VmdbCtx *ctx, const std::string &array, int *ret)
{
   char saved[VMDB_PATH_SIZE];
   char rel[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   *ret = Vmdb_SetCurrentPath(ctx, "/");
   if (*ret >= 0) {
      *ret = Vmdb_NewArrayIndex(ctx, array.c_str(), rel);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return *ret >= 0 ? Absolute(rel) : "";
}

// Ends a command that is not tied to a VM record: any result from 0 up is done, a negative one is
// an error. The given text is preferred, and a null or empty one is replaced by the name of the
// result code.
void EndFileCmd(VmdbCtx *ctx, const char *opPath, int ret, const char *text)
{
   if (ret >= 0) {
      VMHSCmd_SetDone(ctx, opPath, false);
      return;
   }
   const char *message = text != nullptr && text[0] != '\0' ? text : Vmdb_Err2String(ret);
   Log("Cmd %s failed: %s\n", opPath, message);
   // The message goes in as an argument and not as the format, since it may hold file names or
   // other text with a percent sign.
   VMHSCmd_SetError(ctx, opPath, ret, "%s", message);
}

// Folds the snapshot error and the database result into one result and text, then ends the command
// with them. The text belongs to this method and is freed once the command has been ended.
void EndFileCmdSnapshot(VmdbCtx *ctx, const char *opPath, SnapshotError se, int vmdbResult,
                        const char *prefix)
{
   char *text = nullptr;
   int ret = VMHSSnapshotMakeError(se, vmdbResult, &text, prefix);
   EndFileCmd(ctx, opPath, ret, text);
   free(text);
}

// VMHSSnapshotProgress takes the command to report on from the context's current path, so the path
// is switched to the command for the call and restored after it. The result is false once the
// client has asked for a cancel.
bool FileCmdProgressFn(void *data, uint64_t done, uint64_t total)
{
   auto *p = static_cast<FileCmdProgress *>(data);
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(p->ctx, saved);
   Vmdb_SetCurrentPath(p->ctx, p->op.c_str());
   bool goOn = VMHSSnapshotProgress(p->ctx, done, total);
   Vmdb_SetCurrentPath(p->ctx, saved);
   return goOn;
}

namespace {
// Null until VMHS_SetTarnOps installs a table. The atomic covers the pointer alone: a
// TarnJobRecord keeps using the table it was created with, so a table has to outlive the jobs
// started through it.
std::atomic<const VMHSTarnOps *> gTarnOps{nullptr};
}

// Callers load the table once into a local and test that for null; a second load could give a
// different table or null.
const VMHSTarnOps *TarnOps()
{
   return gTarnOps.load();
}

}  // namespace vmhssnap

using namespace vmhs;
using namespace vmhssnap;

namespace {

const char kMultipleCmd[] = MSGID(vmhssnapshot.multiplecmd) "An operation is already in progress.\n";
const char kTakePrefix[] = MSGID(snapshot.error.take) "Error taking snapshot: ";
const char kTakePoweringOn[] = MSGID(snapshot.take.poweringOn)
   "Wait until the virtual machine is fully powered on to take a snapshot.";
const char kRevertPrefix[] = MSGID(snapshot.error.revert) "Error restoring snapshot: ";
const char kRevertPoweringOn[] = MSGID(snapshot.revert.poweringOn)
   "Wait until the virtual machine is fully powered on to revert to a snapshot.";
const char kRemovePrefix[] = MSGID(snapshot.error.remove) "Error deleting: ";
const char kSetInfoPrefix[] =
   MSGID(snapshot.error.setinfo) "Error setting snapshot information: ";
const char kConsolidatePoweringOn[] = MSGID(snapshot.consolidate.poweringOn)
   "Wait until the virtual machine is fully powered on or powered off before consolidating.";
const char kShrinkPoweringOn[] = MSGID(snapshot.shrinkDiskTree.poweringOn)
   "Wait until the virtual machine is fully powered off to reclaim disk space.";
const char kEstimatePoweringOn[] = MSGID(snapshot.estimateShrink.poweringOn)
   "Recoverable space is unavailable while this virtual machine is powered on.";
const char kForkPrefix[] = MSGID(snapshot.error.fork) "Error forking: ";
const char kForkNotRunning[] =
   MSGID(snapshot.fork.notRunning) "You can only fork running virtual machines.";
const char kPowerOffPrefix[] = MSGID(snapshot.powerOff.error) "Error powering off: ";
const char kAlreadyOff[] = MSGID(suspend.powerOff.alreadyPoweredOff)
   "Power-off operation is not possible for a virtual machine that is already powered off.";
const char kTakeFailPowerOn[] = MSGID(snapshot.take.failPowerOn)
   "Error taking snapshot: The virtual machine powered off before the snapshot could be taken.";
const char kRevertFailPowerOn[] = MSGID(snapshot.revert.failPowerOn)
   "The virtual machine was unable to power on after restoring the snapshot.  The virtual "
   "machine will be left in a suspended state ready to resume from the snapshot.";
const char kConsolidateFailPoweredOff[] = MSGID(snapshot.consolidate.failPoweredOff)
   "Error consolidating snapshot: the virtual machine powered off before the consolidation "
   "completed.";
const char kUnknownFailPoweredOff[] = MSGID(snapshot.unknown.failPoweredOff)
   "Error completing requested snapshot operation: the virtual machine powered off before the "
   "operation completed.";
const char kDiskUsagePrefix[] =
   MSGID(snapshot.error.getDiskUsage) "Error reading disk usage: ";

// Besides being called on a change, the watcher's address tells VMHSSnapshotAfterPowerOff which
// kind of command was pending. A new kind of sub-command that needs its own ending there needs its
// own watcher.
typedef void (*Watcher)(VMHSManagedVM *vm, const VmdbChange *changes);

// The VM's path already ends in a slash, so node is given without a leading one: "/vm/#1/" and
// "cmd/" give "/vm/#1/cmd/".
std::string At(const VMHSManagedVM *vm, const char *node)
{
   return std::string(vm->vmPath) + node;
}

// Reads the published execution state, whereas Online looks at the record's mount state. The
// handlers combine the two: powered on is running, online but not powered on is a VM still in
// transition, and neither is a VM that is off.
bool PoweredOn(VmdbCtx *ctx, const VMHSManagedVM *vm)
{
   return strcasecmp(Read(ctx, At(vm, "tqx/execState/val/")).c_str(), "poweredOn") == 0;
}

bool Online(const VMHSManagedVM *vm)
{
   return vm->mountState == VMHS_VM_ONLINE;
}

/* A one-shot read of the VM process's VMAutomation facet. */
struct FacetQuery {
   // Filled in by the query; the publisher that owns the FacetQuery frees it with
   // ZestroFields_Free on each path that got it.
   ZestroClientFieldsVMAutomation *fields = nullptr;
   // Set by the first status that is not "in progress". The publisher looks at it straight after
   // issuing the query, so a query without an answer by then is treated as failed.
   bool done = false;
   bool failed = false;
   std::string text;
};

// Records the end of the query. Interim statuses are ignored, and any final status other than
// ZESTRO_STATUS_DONE is a failure with its text kept for the log and the caller.
void FacetQueried(void *data, const ZestroResult *result)
{
   auto *q = static_cast<FacetQuery *>(data);
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   q->done = true;
   q->failed = result->m_status != ZESTRO_STATUS_DONE;
   if (q->failed) {
      char *rendered = result->msgList != nullptr ? MsgList_ToString(result->msgList) : nullptr;
      // The rendered message list is preferred, then the plain error message, then an empty text,
      // so that a failure without any message still leaves a valid string.
      q->text = rendered != nullptr         ? rendered
                : result->errMsg != nullptr ? result->errMsg
                                            : "";
      free(rendered);
   }
}

// Names the snapshot types for the tree and for the "out/snapshotType" of a revert. Type 1 is the
// one RevertToSnapshot powers the VM on again for.
const char *TypeName(int32_t type)
{
   switch (type) {
   case 0:
      return "poweredOff";
   case 1:
      return "poweredOn";
   case 2:
      return "suspended";
   case 3:
      return "screenshot";
   default:
      return "undefined";
   }
}

/* ---- Publication ---- */

int WriteNode(VmdbCtx *ctx, const SnapshotTreeInfo *tree, int32_t i,
              const std::vector<std::string> &elements)
{
   const SnapshotTreeEntry &e = tree->entries[i];
   // The plain node names below are relative to this element. The current path is left there on
   // return; VMHSSnapshotPublishTree restores its caller's path at the end.
   int ret = Vmdb_SetCurrentPath(ctx, elements[(size_t)i].c_str());
   if (ret >= 0 && (ret = Vmdb_SetInt(ctx, "snapshotUID", e.uid)) >= 0 &&
       (ret = Vmdb_Set(ctx, "displayName", e.displayName != nullptr ? e.displayName : "")) >= 0 &&
       (ret = Vmdb_Set(ctx, "description", e.description != nullptr ? e.description : "")) >=
          0 &&
       (ret = Vmdb_Set(ctx, "type", TypeName(e.type))) >= 0 &&
       (ret = Vmdb_SetInt64(ctx, "createTime", e.createTime)) >= 0) {
      ret = Vmdb_SetBool(ctx, "hasIndependentDisks", e.hasIndependentDisks);
   }
   // The tree entries refer to each other by index, while the published nodes hold the absolute
   // path of the other element. All elements must therefore exist before the first node is
   // written. An index below 0 or past the end means there is no such relative, and no node is
   // written for it.
   const struct {
      const char *name;
      int32_t index;
   } links[] = {{"parent", e.parent}, {"sibling", e.nextSibling}, {"firstChild", e.firstChild}};
   for (const auto &l : links) {
      if (ret >= 0 && l.index >= 0 && l.index < tree->count) {
         ret = Vmdb_Set(ctx, l.name, elements[(size_t)l.index].c_str());
      }
   }
   for (const SnapshotStringList *c = e.clones; ret >= 0 && c != nullptr; c = c->next) {
      std::string clone = NewElement(ctx, elements[(size_t)i] + "clones/#", &ret);
      if (ret >= 0) {
         ret = Vmdb_Set(ctx, (clone + "cfgFile").c_str(), c->str);
      }
   }
   // A snapshot without a state file, such as one with a null or empty name, adds neither that
   // file nor a memory file. The memory file's name is derived from the state file's and is freed
   // here even when adding the first name failed.
   if (ret >= 0 && e.fileName != nullptr && e.fileName[0] != '\0') {
      ret = VMHSAddFileName(ctx, e.fileName);
      char *memory = Snapshot_GetMainMemFileName(e.fileName);
      if (ret >= 0 && memory != nullptr) {
         ret = VMHSAddFileName(ctx, memory);
      }
      free(memory);
   }
   for (const SnapshotStringList *d = e.diskFiles; ret >= 0 && d != nullptr; d = d->next) {
      ret = VMHSAddFileName(ctx, d->str);
   }
   if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, "clientFlags/", e.clientFlags);
   }
   // The tiers end at the first 0, so 0 cannot be the uid of a tier. A null list publishes none.
   for (const uint32_t *t = e.tiers; ret >= 0 && t != nullptr && *t != 0; t++) {
      std::string tier = NewElement(ctx, elements[(size_t)i] + "tiers/#", &ret);
      if (ret >= 0) {
         ret = Vmdb_SetInt(ctx, (tier + "uid").c_str(), (int32_t)*t);
      }
   }
   return ret;
}

int PublishMRU(VmdbCtx *ctx, const char *vmPath, int32_t count, const int32_t *uids)
{
   // A transaction is opened and ended here only when the context has none running. Called from
   // VMHSSnapshotPublishTree, the writes join that transaction, and its owner commits or drops
   // them along with the tree.
   bool owned = Vmdb_TransactionIdle(ctx) == 1;
   int ret = owned ? Vmdb_BeginTransaction(ctx) : 0;
   std::string mru = std::string(vmPath) + "snapshot/mru";
   if (ret >= 0) {
      ret = Vmdb_Unset(ctx, mru.c_str());
   }
   if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, (mru + "/maxItems").c_str(), count);
   }
   // The list ends at count, at a null array or at the first uid of 0. With count 3 and uids 5, 7,
   // 0, maxItems is 3 and two items are written: index 0 with uid 5 and index 1 with uid 7.
   for (int32_t i = 0; ret >= 0 && i < count && uids != nullptr && uids[i] != 0; i++) {
      std::string item = NewElement(ctx, mru + "/item/#", &ret);
      if (ret >= 0 && (ret = Vmdb_SetInt(ctx, (item + "index").c_str(), i)) >= 0) {
         ret = Vmdb_SetInt(ctx, (item + "snapshotUID").c_str(), uids[i]);
      }
   }
   if (owned) {
      // The second argument commits on success and rolls back on failure. The first error is the
      // one kept; the result of ending the transaction counts only when all writes worked.
      int end = Vmdb_EndTransaction(ctx, ret >= 0);
      ret = ret >= 0 ? end : ret;
   }
   if (ret < 0) {
      Log("%s failed: ret = %s\n", "VMHSSnapshotPublishMRU", Vmdb_Err2String(ret));
   }
   return ret;
}

/* ---- Finishing and sub-commands ---- */

void VMHSSnapshotUnwatchSubCmd(VMHSManagedVM *vm)
{
   if (vm->watchedSubCmd != nullptr) {
      Vmdb_RemoveCallback(vm->vmCtx, vm->watchedSubCmd, nullptr);
      free(vm->watchedSubCmd);
      vm->watchedSubCmd = nullptr;
   }
   // Cleared even when no path was watched: VMHSSnapshotAfterPowerOff takes a null function to
   // mean that it has no sub-command to settle.
   vm->watchedSubCmdFn = nullptr;
}

/* Follows "<entry>status" of a sub-command with watcher (one watch per
 * VM, replacing any other). */
int VMHSSnapshotWatchSubCmd(VMHSManagedVM *vm, const std::string &entry, Watcher watcher)
{
   // The old watch goes first, since the record has room for one path and its removal needs the
   // old path string.
   VMHSSnapshotUnwatchSubCmd(vm);
   vm->watchedSubCmd = strdup((entry + "status").c_str());
   vm->watchedSubCmdFn = watcher;
   // Registered on the record's own context and not on the one the caller works with, because the
   // latter may be a short-lived one from WithCtx, while the watch has to last until the
   // sub-command ends.
   int ret = Vmdb_AddCallback(vm->vmCtx, vm->watchedSubCmd, VMDB_CB_BELOW,
                              reinterpret_cast<void *>(reinterpret_cast<VMHSWatchFn>(watcher)));
   // Without a registered callback the record must not name one, or the next
   // VMHSSnapshotUnwatchSubCmd would try to remove it.
   if (ret < 0) {
      free(vm->watchedSubCmd);
      vm->watchedSubCmd = nullptr;
      vm->watchedSubCmdFn = nullptr;
   }
   return ret;
}

// The one place where a pending command ends: it frees the VM, drops the watch, clears the record
// and writes the result. Without a pending command it does nothing, so when two paths try to end
// the same command the first one decides the result. A negative result is an error, with text as
// its message if there is one.
void VMHSSnapshotFinishCmd(VmdbCtx *ctx, VMHSManagedVM *vm, int result, const char *text)
{
   if (vm->pendingSnapshotCmd == nullptr) {
      return;
   }
   // Copied because the record's string is freed before the result is written to this path.
   std::string op = vm->pendingSnapshotCmd;
   /* The VM is free again before the client can see the end: a client
    * that starts its next command on "done" is not refused as busy. */
   VMHSSetBusy(ctx, vm->vmPath, op.c_str(), false);
   // This also frees the watched path, so a watcher that needs the sub-command's entry after this
   // call must hold its own copy, as StatusChange gives it.
   VMHSSnapshotUnwatchSubCmd(vm);
   free(vm->pendingSnapshotCmd);
   vm->pendingSnapshotCmd = nullptr;
   if (result < 0) {
      const char *message = text != nullptr && text[0] != '\0' ? text : Vmdb_Err2String(result);
      Log("Cmd %s failed: %s\n", op.c_str(), message);
      VMHSSetCmdResult(ctx, op.c_str(), result, message);
   } else {
      VMHSSetCmdResult(ctx, op.c_str(), 0, nullptr);
   }
}

/* The pending command ended with a snapshot error and a prefix. */
void FinishSnapshot(VmdbCtx *ctx, VMHSManagedVM *vm, SnapshotError err, int vmdbResult,
                    const char *prefix)
{
   // Callers whose failure came from the database and not from the snapshot library pass
   // SnapshotError{0, 0} together with the negative database result.
   char *text = nullptr;
   int ret = VMHSSnapshotMakeError(err, vmdbResult, &text, prefix);
   VMHSSnapshotFinishCmd(ctx, vm, ret, text);
   free(text);
}

// For refusals and endings whose reason is a sentence and not a code: VMDB_E_MESSAGE marks the
// text as the error itself.
void FinishMessage(VmdbCtx *ctx, VMHSManagedVM *vm, const char *message)
{
   VMHSSnapshotFinishCmd(ctx, vm, VMDB_E_MESSAGE, message);
}

/* Creates the element of array ("<path>/##" relative to the VM) with
 * "op" = op and the inputs fill writes (given the op path), watched by
 * watcher; one transaction on ctx. */
template <typename Fill>
int SubCommand(VmdbCtx *ctx, VMHSManagedVM *vm, const char *array, const char *op, Watcher watcher,
               Fill fill, const std::string &name = "")
{
   // fill and the element creation may move the context, so the caller's path is kept and restored
   // on success and failure alike.
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   std::string base = At(vm, array);
   int ret = Vmdb_BeginTransaction(ctx);
   std::string entry;
   if (ret >= 0 && !name.empty()) {
      // A given name fixes the element's own name instead of letting the array number a new one;
      // HostSubCommand uses this to keep the client's number in it.
      entry = base + name + "/";
   } else if (ret >= 0) {
      entry = NewElement(ctx, base + "##", &ret);
   }
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, (entry + "op").c_str(), op);
   }
   if (ret >= 0) {
      // fill gets the path of the operation node, closed by a slash: for "powerOff" in an entry
      // "/vm/#1/cmd/##3/" that is "/vm/#1/cmd/##3/op/powerOff/". A negative result from it undoes
      // the whole sub-command.
      ret = fill(entry + "op/" + op + "/");
   }
   // The watch is set before the transaction ends, so that it is in place when the new entry
   // becomes visible and its first status can be reported.
   if (ret >= 0 && watcher != nullptr) {
      ret = VMHSSnapshotWatchSubCmd(vm, entry, watcher);
   }
   int end = Vmdb_EndTransaction(ctx, ret >= 0);
   ret = ret >= 0 ? end : ret;
   if (ret < 0) {
      // No entry was committed, so no status will come. The pending command is left alone here:
      // the caller gets the negative result and has to finish it.
      VMHSSnapshotUnwatchSubCmd(vm);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return ret;
}

int NoInputs(const std::string &)
{
   return 0;
}

/* The watched status change: its value, and the sub-command's entry. */
bool StatusChange(VMHSManagedVM *vm, const VmdbChange *changes, std::string *value,
                  std::string *entry)
{
   if (vm->watchedSubCmd == nullptr) {
      return false;
   }
   std::string status = Slash(vm->watchedSubCmd);
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      // Only a change of the status node itself matches; a list that touches just nodes below it,
      // such as an error code, gives false. Both sides are compared with a closing slash. The
      // outputs are copies and stay valid after the watch and its path are gone.
      if (c->path != nullptr && Slash(c->path) == status && c->kind == 1) {
         *value = c->value != nullptr ? c->value : "";
         *entry = Parent(status);
         return true;
      }
   }
   return false;
}

/* The error a sub-command reported, as the pending command's end: read
 * from the change list itself when it carries it (a local entry may be
 * gone by the time its watcher runs), else from the entry. */
void FinishWithSubError(VmdbCtx *ctx, VMHSManagedVM *vm, const std::string &entry,
                        const VmdbChange *changes = nullptr)
{
   int code = ReadInt(ctx, entry + "status/error/errCode", VMDB_E_FAIL);
   std::string message = Read(ctx, entry + "status/error/errMsg");
   // Values found in the change list replace what was read from the entry above, so the error
   // survives even if the entry has already been removed.
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->kind != 1 || c->path == nullptr || c->value == nullptr) {
         continue;
      }
      std::string path = Slash(c->path);
      if (path == entry + "status/error/errCode/") {
         code = atoi(c->value);
      } else if (path == entry + "status/error/errMsg/") {
         message = c->value;
      }
   }
   // The code is forced to be negative, because VMHSSnapshotFinishCmd takes 0 and above as
   // success. An error text that atoi reads as 0 thus still ends the command with VMDB_E_FAIL.
   VMHSSnapshotFinishCmd(ctx, vm, code < 0 ? code : VMDB_E_FAIL, message.c_str());
}

void RemoveEntry(VmdbCtx *ctx, const std::string &entry)
{
   Vmdb_LocalArrayUnset(ctx, entry.c_str(), true);
}

/* Copies the sub-command's progress to the host command and a host cancel
 * down; the write's result. */
int VMHSSnapshotForwardProgress(VmdbCtx *ctx, VMHSManagedVM *vm, const std::string &entry)
{
   if (vm->pendingSnapshotCmd == nullptr) {
      return 0;
   }
   // -1 stands for "no progress published"; 0 is a real value and is passed on.
   int32_t percent = ReadInt(ctx, entry + "status/inProgress/percentDone", -1);
   std::string message = Read(ctx, entry + "status/inProgress/statusMessage");
   std::string op = vm->pendingSnapshotCmd;
   int ret = 0;
   if (percent >= 0) {
      ret = VMHSCmd_SetProgress(ctx, op.c_str(), percent);
   }
   if (ret >= 0 && !message.empty()) {
      ret = VMHSCmd_SetStatusMessage(ctx, op.c_str(), message.c_str());
   }
   // The operation path ends in the operation's name, so two steps up is the command's entry: for
   // "/vm/#1/cmd/#2/op/snapshotConsolidate/" the flag is "/vm/#1/cmd/#2/cancel". Cancelling
   // travels this way only when a status change of the sub-command gets here.
   if (ret >= 0 && ReadBoolOr(ctx, op + "../../cancel", false)) {
      ret = Vmdb_SetBool(ctx, (entry + "cancel").c_str(), true);
      // A stale result is not passed on as a failure, since VMHSSnapshotSubCmdDone ends the whole
      // command on a negative result from here.
      ret = ret == VMDB_E_STALE ? 0 : ret;
   }
   return ret;
}

/* Runs body with a new context of the VM's database. */
template <typename Body>
void WithCtx(VMHSManagedVM *vm, Body body)
{
   // Watchers and job completions are not handed a context, so they get one here for the length of
   // the body. If none can be had the body is skipped altogether.
   VmdbCtx *ctx = NewCtx(vm);
   if (ctx == nullptr) {
      return;
   }
   body(ctx);
   Vmdb_FreeCtx(ctx);
}

// Brings the record and the published state back in line after the snapshot library changed the
// VM's files. The caller passes a null *text and frees it afterwards, whatever the result.
int ReloadPicture(VmdbCtx *ctx, VMHSManagedVM *vm, char **text)
{
   VMHSBumpGenerationNo(ctx, vm->vmPath);
   return VMHSVMLoadConfig(vm, nullptr, nullptr, text);
}

/* ---- Watchers ---- */

/* A sub-command's end: done finishes the command, error finishes it with
 * the sub-command's error; either way its entry goes.  False while it runs. */
bool EndOfSubCmd(VmdbCtx *ctx, VMHSManagedVM *vm, const std::string &value,
                 const std::string &entry, const VmdbChange *changes)
{
   // Any value other than "done" or "error" counts as still running and leaves both the command
   // and the entry in place.
   if (value == "done") {
      VMHSSnapshotFinishCmd(ctx, vm, 0, nullptr);
   } else if (value == "error") {
      FinishWithSubError(ctx, vm, entry, changes);
   } else {
      return false;
   }
   // Last, because FinishWithSubError may still read the error from the entry. The entry goes even
   // when no command was pending any more.
   RemoveEntry(ctx, entry);
   return true;
}

// Watches both "take" and "fork". The tree is republished before the command is ended, so a client
// that reacts to "done" finds the new snapshot already in it.
void VMHSSnapshotTakeDone(VMHSManagedVM *vm, const VmdbChange *changes)
{
   WithCtx(vm, [&](VmdbCtx *ctx) {
      std::string value, entry;
      if (!StatusChange(vm, changes, &value, &entry)) {
         return;
      }
      VMHSSnapshotPublishTree(ctx, vm->klState, vm->vmPath, vm, nullptr);
      if (vm->pendingSnapshotCmd == nullptr) {
         return;
      }
      // The uid lies under the operation the entry was made with, so the name is read back and not
      // assumed. The copy has to come before EndOfSubCmd, which frees pendingSnapshotCmd and
      // removes the entry the uid is read from.
      if (value == "done") {
         std::string op = Read(ctx, entry + "op");
         int32_t uid = ReadInt(ctx, entry + "op/" + op + "/out/snapshotUID", 0);
         Vmdb_SetInt(ctx, (std::string(vm->pendingSnapshotCmd) + "out/snapshotUID").c_str(),
                     uid);
      }
      if (!EndOfSubCmd(ctx, vm, value, entry, changes)) {
         VMHSSnapshotForwardProgress(ctx, vm, entry);
      }
   });
}

void VMHSSnapshotStunDone(VMHSManagedVM *vm, const VmdbChange *changes)
{
   WithCtx(vm, [&](VmdbCtx *ctx) {
      std::string value, entry;
      if (!StatusChange(vm, changes, &value, &entry)) {
         return;
      }
      if (!EndOfSubCmd(ctx, vm, value, entry, changes)) {
         VMHSSnapshotForwardProgress(ctx, vm, entry);
      }
   });
}

// Watches consolidations and disk shrinking. Unlike the stun and take watchers it ends the command
// when its progress cannot be written, instead of letting it run on unreported.
void VMHSSnapshotSubCmdDone(VMHSManagedVM *vm, const VmdbChange *changes)
{
   WithCtx(vm, [&](VmdbCtx *ctx) {
      std::string value, entry;
      if (!StatusChange(vm, changes, &value, &entry)) {
         return;
      }
      if (!EndOfSubCmd(ctx, vm, value, entry, changes)) {
         int ret = VMHSSnapshotForwardProgress(ctx, vm, entry);
         if (ret < 0) {
            VMHSSnapshotFinishCmd(ctx, vm, ret, nullptr);
         }
      }
   });
}

// An estimate has a value to hand over but no progress: the byte count is copied to the command's
// outputs while both entries still exist, then the command is ended. A value that cannot be read
// is reported as 0.
void VMHSSnapshotEstimateDone(VMHSManagedVM *vm, const VmdbChange *changes)
{
   WithCtx(vm, [&](VmdbCtx *ctx) {
      std::string value, entry;
      if (!StatusChange(vm, changes, &value, &entry)) {
         return;
      }
      if (vm->pendingSnapshotCmd == nullptr) {
         return;
      }
      if (value == "done") {
         int64_t bytes = 0;
         Vmdb_GetInt64(ctx, (entry + "op/poweredOffEstimateShrink/out/bytesRecoverable").c_str(),
                       &bytes);
         Vmdb_SetInt64(ctx,
                       (std::string(vm->pendingSnapshotCmd) + "out/bytesRecoverable").c_str(),
                       bytes);
      }
      EndOfSubCmd(ctx, vm, value, entry, changes);
   });
}

// A finished power-off does not finish the revert. The entry is removed but the watcher stays in
// the record, since VMHSSnapshotAfterPowerOff recognises the waiting revert by it and then calls
// RevertToSnapshot again.
void VMHSSnapshotRevertPowerOffDone(VMHSManagedVM *vm, const VmdbChange *changes)
{
   WithCtx(vm, [&](VmdbCtx *ctx) {
      std::string value, entry;
      if (!StatusChange(vm, changes, &value, &entry)) {
         return;
      }
      // Nobody waits for the power-off any more, so its entry and the watch are dropped here,
      // which VMHSSnapshotFinishCmd would otherwise have done for the watch.
      if (vm->pendingSnapshotCmd == nullptr) {
         RemoveEntry(ctx, entry);
         VMHSSnapshotUnwatchSubCmd(vm);
         return;
      }
      if (value == "error") {
         FinishWithSubError(ctx, vm, entry, changes);
         RemoveEntry(ctx, entry);
      } else if (value == "done") {
         /* The revert goes on once the VM is seen off. */
         RemoveEntry(ctx, entry);
      }
   });
}

void VMHSSnapshotRevertPowerOnDone(VMHSManagedVM *vm, const VmdbChange *changes)
{
   WithCtx(vm, [&](VmdbCtx *ctx) {
      std::string value, entry;
      if (!StatusChange(vm, changes, &value, &entry)) {
         return;
      }
      EndOfSubCmd(ctx, vm, value, entry, changes);
   });
}

/* ---- Handlers ---- */

typedef void (*Handler)(VmdbCtx *ctx, const std::string &op, VMHSManagedVM *vm);

// Shared by the begin and the cancel of a snapshot: begin asks for "stun", cancel for "unstun",
// and both end through VMHSSnapshotStunDone.
void Stun(VmdbCtx *ctx, const std::string &op, VMHSManagedVM *vm, bool begin)
{
   // A VM that is online but not yet powered on is refused. One that is off has nothing to hold
   // still, so both requests succeed at once.
   if (!PoweredOn(ctx, vm)) {
      if (Online(vm)) {
         FinishMessage(ctx, vm, kTakePoweringOn);
      } else {
         VMHSSnapshotFinishCmd(ctx, vm, 0, nullptr);
      }
      return;
   }
   (void)op;
   // Already in the wanted state. A missing node reads as false, so a cancel without an earlier
   // begin compares false with false and ends as done without bothering the VM.
   if (ReadBoolOr(ctx, At(vm, "tqx/snapshot/stunned"), false) == begin) {
      VMHSSnapshotFinishCmd(ctx, vm, 0, nullptr);
      return;
   }
   int ret = SubCommand(ctx, vm, "tqx/snapshot/cmd/", begin ? "stun" : "unstun", VMHSSnapshotStunDone,
                        NoInputs);
   if (ret < 0) {
      FinishSnapshot(ctx, vm, SnapshotError{0, 0}, ret, kTakePrefix);
   }
}

void BeginCreate(VmdbCtx *ctx, const std::string &op, VMHSManagedVM *vm)
{
   Stun(ctx, op, vm, true);
}

void CancelCreate(VmdbCtx *ctx, const std::string &op, VMHSManagedVM *vm)
{
   Stun(ctx, op, vm, false);
}

// Takes one of three routes: a running VM gets a "take" sub-command and the command stays pending,
// a VM in transition is refused, and a VM that is off has its snapshot taken here and the command
// ended before returning.
void CreateSnapshot(VmdbCtx *ctx, const std::string &op, VMHSManagedVM *vm)
{
   std::string name = Read(ctx, op + "in/displayName");
   std::string description = Read(ctx, op + "in/description");
   // The defaults matter when a client leaves the inputs out: device state and lazy are on,
   // allocation maps off. The three are used for a running VM; the powered-off route does not pass
   // them to the library.
   bool saveDeviceState = ReadBoolOr(ctx, op + "in/saveDeviceState", true);
   bool lazy = ReadBoolOr(ctx, op + "in/lazy", true);
   bool allocMaps = ReadBoolOr(ctx, op + "in/saveAllocMaps", false);
   if (PoweredOn(ctx, vm)) {
      // The function captures the inputs by reference, which holds because SubCommand calls it
      // before returning. It stops at the first failed write, and SubCommand then rolls the entry
      // back.
      int ret = SubCommand(ctx, vm, "tqx/snapshot/cmd/", "take", VMHSSnapshotTakeDone,
                           [&](const std::string &sub) {
                              int r = Vmdb_Set(ctx, (sub + "in/displayName").c_str(),
                                               name.c_str());
                              if (r >= 0) {
                                 r = Vmdb_Set(ctx, (sub + "in/description").c_str(),
                                              description.c_str());
                              }
                              if (r >= 0) {
                                 r = Vmdb_SetBool(ctx, (sub + "in/saveDeviceState").c_str(),
                                                  saveDeviceState);
                              }
                              if (r >= 0) {
                                 r = Vmdb_SetBool(ctx, (sub + "in/lazy").c_str(), lazy);
                              }
                              if (r >= 0) {
                                 r = Vmdb_SetBool(ctx, (sub + "in/saveAllocMaps").c_str(),
                                                  allocMaps);
                              }
                              return r;
                           });
      if (ret < 0) {
         FinishSnapshot(ctx, vm, SnapshotError{0, 0}, ret, kTakePrefix);
      }
      return;
   }
   if (Online(vm)) {
      FinishMessage(ctx, vm, kTakePoweringOn);
      return;
   }
   int32_t uid = 0;
   SnapshotError se = Snapshot_Take(vm->cfgPath, vm->klState, nullptr, name.c_str(),
                                    description.c_str(), 0, 0, nullptr, 0, nullptr, nullptr, &uid,
                                    nullptr);
   int ret = 0;
   if (se.code == SNAPSHOT_SUCCESS) {
      ret = Vmdb_SetInt(ctx, (op + "out/snapshotUID").c_str(), uid);
   }
   char *text = nullptr;
   // Reloaded whether or not the snapshot was taken, and before the command ends, so that the
   // record matches the files when the client sees the result.
   int reload = ReloadPicture(ctx, vm, &text);
   // A failed reload is reported only if the snapshot and its uid went through; otherwise their
   // error comes first and is reported below.
   if (se.code == SNAPSHOT_SUCCESS && ret >= 0 && reload < 0) {
      VMHSSnapshotFinishCmd(ctx, vm, reload, text);
      free(text);
      return;
   }
   free(text);
   FinishSnapshot(ctx, vm, se, ret, kTakePrefix);
}

// Runs twice for a running VM. The first pass asks for a power-off and returns with the command
// pending; VMHSSnapshotAfterPowerOff then calls it again with the same operation, and the inputs
// are read afresh. That second pass finds the VM off and does the actual revert.
void RevertToSnapshot(VmdbCtx *ctx, const std::string &op, VMHSManagedVM *vm)
{
   int32_t uid = ReadInt(ctx, op + "in/snapshotUID", 0);
   bool suppressPowerOn = ReadBoolOr(ctx, op + "in/suppressPowerOn", false);
   if (PoweredOn(ctx, vm)) {
      Vmdb_SetBool(ctx, At(vm, "tqx/snapshot/powerOffActionEnabled").c_str(), false);
      int ret = SubCommand(ctx, vm, "cmd/", "powerOff", VMHSSnapshotRevertPowerOffDone,
                           [&](const std::string &sub) {
                              return Vmdb_Set(ctx, (sub + "in/softOption").c_str(), "hard");
                           });
      if (ret < 0) {
         FinishSnapshot(ctx, vm, SnapshotError{0, 0}, ret, kRevertPrefix);
      }
      return;
   }
   // Tested on the second pass too: the library is used on the files only when the VM is neither
   // powered on nor online.
   if (Online(vm)) {
      FinishMessage(ctx, vm, kRevertPoweringOn);
      return;
   }
   int32_t type = 0;
   MsgList *messages = nullptr;
   SnapshotError se = Snapshot_Revert(vm->cfgPath, vm->klState, nullptr, uid, 0, nullptr, nullptr,
                                      &type, &messages);
   MsgList_Free(messages);
   if (se.code != SNAPSHOT_SUCCESS) {
      FinishSnapshot(ctx, vm, se, 0, kRevertPrefix);
      return;
   }
   // A VM can be reverted to a powered-off, powered-on or suspended snapshot, types 0 to 2.
   // Another type here breaks an assumption of the code below and stops it.
   VERIFY(type >= 0 && type <= 2);
   Vmdb_Set(ctx, (op + "out/snapshotType").c_str(), TypeName(type));
   char *text = nullptr;
   int reload = ReloadPicture(ctx, vm, &text);
   // Only a snapshot of a running VM is powered on again, and only if the client did not suppress
   // it and the reload worked. The command then stays pending until VMHSSnapshotRevertPowerOnDone
   // sees the end. With type 1 and suppressPowerOn set, it ends right below instead.
   if (reload >= 0 && !suppressPowerOn && type == 1) {
      int ret = SubCommand(ctx, vm, "cmd/", "powerOn", VMHSSnapshotRevertPowerOnDone, NoInputs);
      if (ret < 0) {
         FinishSnapshot(ctx, vm, SnapshotError{0, 0}, ret, kRevertPrefix);
      }
      free(text);
      return;
   }
   VMHSSnapshotFinishCmd(ctx, vm, reload < 0 ? reload : 0, text);
   free(text);
}

/* ---- Commands handed to a job of the Tarn API ---- */

/* The options of a removal through the API: 0x2, the disks are not
 * consolidated (0x1, the children removed too, stays clear). */
constexpr int32_t kRemoveNoConsolidate = 0x2;

/* A pending command a job ends: the table it came through, the VM, the
 * command, its prefix, the error so far and the VM handle the record
 * holds a reference on (0: none). */
struct TarnJobRecord {
   // Kept from the time the job was created, so that the handles go back to the table they came
   // from even if VMHS_SetTarnOps has installed another one since.
   const VMHSTarnOps *ops;
   // Not owned, and the VM may be dropped while the job runs; EndJobCmd asks RecordLive before it
   // follows this pointer.
   VMHSManagedVM *vm;
   // A copy, compared with the pending command at completion, so that a job does not end a later
   // command of the same VM.
   std::string op;
   const char *prefix;
   uint64_t error;
   // Set for removals, whose completion releases it. Changes of information leave it 0 and release
   // nothing for it.
   uint32_t vmHandle;
};

/* The job's error: one that cannot be read is a failure; with
 * goneIsDone, a snapshot already gone is none. */
uint64_t JobOutcome(const VMHSTarnOps *ops, uint32_t job, bool goneIsDone)
{
   uint64_t error = 0;
   if (!ops->jobError(job, &error)) {
      return kTarnFail;
   }
   // The low 16 bits hold the error's code, so only they are compared. For a removal, a snapshot
   // that is no longer there means the aim is reached.
   if (goneIsDone && (error & 0xffffu) == kTarnSnapshotNotFound) {
      return 0;
   }
   return error;
}

/* On the poll thread of the job's completion: the tree republished and
 * the command ended, when the VM and its command are still there. */
void EndJobCmd(TarnJobRecord *r)
{
   // Held from the check to the end of the command, so that the record cannot be dropped or its
   // command replaced in between by another holder of the lock.
   std::lock_guard<std::recursive_mutex> pass(PassLock());
   // The order matters: the record may be read only after RecordLive has confirmed it.
   if (!RecordLive(r->vm) || r->vm->pendingSnapshotCmd == nullptr ||
       r->op != r->vm->pendingSnapshotCmd) {
      return;
   }
   WithCtx(r->vm, [&](VmdbCtx *ctx) {
      Vmdb_SetCurrentPath(ctx, r->op.c_str());
      VMHSSnapshotPublishTree(ctx, r->vm->klState, r->vm->vmPath, r->vm, nullptr);
      char *text = nullptr;
      int ret = VMHSSnapshotMakeTarnError(r->error, 0, &text, r->prefix);
      VMHSSnapshotFinishCmd(ctx, r->vm, ret, text);
      free(text);
   });
}

// Owns the record from the job's creation on. Everything before the final event is ignored, and
// the job, the VM handle and the record are released exactly once, after the command was dealt
// with and even if the VM is gone.
void VMHSSnapshotRemoveDone(uint32_t job, int eventType, uint32_t, void *data)
{
   if (eventType != 2) {
      return;
   }
   auto *r = static_cast<TarnJobRecord *>(data);
   // An error already noted in the record is kept; otherwise the job is asked for its outcome,
   // before its handle is released.
   if (r->error == 0) {
      r->error = JobOutcome(r->ops, job, true);
   }
   r->ops->release(job);
   EndJobCmd(r);
   r->ops->release(r->vmHandle);
   delete r;
}

// Differs from the removal in two ways: a missing snapshot stays an error, since nothing was
// changed, and there is no VM handle to release.
void VMHSSnapshotSetInfoDone(uint32_t job, int eventType, uint32_t, void *data)
{
   if (eventType != 2) {
      return;
   }
   auto *r = static_cast<TarnJobRecord *>(data);
   r->error = JobOutcome(r->ops, job, false);
   r->ops->release(job);
   EndJobCmd(r);
   delete r;
}

/* A job that could not be created ends the command at once. */
void FinishNoJob(VmdbCtx *ctx, VMHSManagedVM *vm, const char *prefix)
{
   char *text = nullptr;
   int ret = VMHSSnapshotMakeTarnError(kTarnFail, 0, &text, prefix);
   VMHSSnapshotFinishCmd(ctx, vm, ret, text);
   free(text);
}

/* A running VM a client of the API has open is changed through that
 * handle, so that its view of the snapshots stays its own. */
bool RemoveThroughApi(VmdbCtx *ctx, const std::string &op, VMHSManagedVM *vm,
                      const std::vector<int32_t> &uids)
{
   // False means nothing was started and the caller must remove the snapshots itself. True means
   // the command is taken care of, ended here or later by the job, and the caller must not touch
   // it again.
   const VMHSTarnOps *ops = TarnOps();
   if (ops == nullptr || !PoweredOn(ctx, vm) || TarnPolicy_IsManagedVM(vm->cfgPath)) {
      return false;
   }
   uint32_t handle = ops->findVM(vm->cfgPath);
   if (handle == 0) {
      return false;
   }
   // A second reference besides the one from findVM: this one belongs to the record and lasts
   // until the job completes. It is taken before the job starts, because the completion runs on
   // another thread and could come first.
   ops->addRef(handle);
   auto *r = new TarnJobRecord{ops, vm, op, kRemovePrefix, 0, handle};
   std::vector<uint32_t> list(uids.begin(), uids.end());
   // From a nonzero job on, the record belongs to VMHSSnapshotRemoveDone and may already be
   // deleted, so it is not used below in that case.
   uint32_t job = ops->removeSnapshots(handle, list.data(), (uint32_t)list.size(),
                                       kRemoveNoConsolidate, VMHSSnapshotRemoveDone, r);
   ops->release(handle);
   // Without a job no completion will come, so the record's reference and the record itself are
   // given back here. The command ends as failed and does not fall back to the library.
   if (job == 0) {
      ops->release(handle);
      delete r;
      FinishNoJob(ctx, vm, kRemovePrefix);
   }
   return true;
}

void RemoveSnapshot(VmdbCtx *ctx, const std::string &op, VMHSManagedVM *vm)
{
   std::vector<int32_t> uids;
   for (const std::string &element : Elements(ctx, op + "in/list/#")) {
      uids.push_back(ReadInt(ctx, element + "snapshotUID", 0));
   }
   // Removing nothing is an invalid request, not a success.
   if (uids.empty()) {
      VMHSSnapshotFinishCmd(ctx, vm, VMDB_E_INVALIDARG, nullptr);
      return;
   }
   if (RemoveThroughApi(ctx, op, vm, uids)) {
      return;
   }
   SnapshotError se = Snapshot_Delete(vm->cfgPath, vm->klState, nullptr, uids.data(),
                                      (uint32_t)uids.size(), false, PoweredOn(ctx, vm));
   // Done without looking at the error first, so that the published tree follows the files also
   // after a failed removal, and before the command ends.
   VMHSSnapshotPublishTree(ctx, vm->klState, vm->vmPath, vm, nullptr);
   FinishSnapshot(ctx, vm, se, 0, kRemovePrefix);
}

// Drops the state of a suspended VM, which leaves it powered off. Failures are gathered in a
// message list, and an empty list at the end means success.
void DeleteSuspend(VmdbCtx *ctx, const std::string &, VMHSManagedVM *vm)
{
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   MsgList *messages = nullptr;
   if (strcasecmp(Read(ctx, At(vm, "tqx/execState/val/")).c_str(), "suspended") != 0) {
      MsgList_AppendStr(&messages, kAlreadyOff);
   } else {
      SnapshotError se = SnapshotPowerOffAction(vm->cfgPath, vm->klState, nullptr, 0);
      if (se.code != SNAPSHOT_SUCCESS) {
         MsgList_AppendStr(&messages, Snapshot_ErrToMsg(se));
      } else {
         char *text = nullptr;
         // Only brings the record up to date: the state is already gone from the files, so a
         // failed reload does not fail the command and its text is discarded.
         ReloadPicture(ctx, vm, &text);
         free(text);
      }
   }
   if (messages != nullptr) {
      MsgList_AppendStr(&messages, kPowerOffPrefix);
      char *text = MsgList_ToString(messages);
      MsgList_Free(messages);
      VMHSSnapshotFinishCmd(ctx, vm, VMDB_E_MESSAGE, text);
      free(text);
   } else {
      VMHSSnapshotFinishCmd(ctx, vm, 0, nullptr);
   }
   Vmdb_SetCurrentPath(ctx, saved);
}

// Uses the API handle if a client has the VM open, without asking whether it runs. If the snapshot
// is not found there or no job can be created, it falls through to the library, unlike the
// removal, which ends the command in that case.
void SetInfo(VmdbCtx *ctx, const std::string &op, VMHSManagedVM *vm)
{
   int32_t uid = ReadInt(ctx, op + "in/snapshotUID", 0);
   std::string name = Read(ctx, op + "in/displayName");
   std::string description = Read(ctx, op + "in/description");
   int32_t flags = ReadInt(ctx, op + "in/clientFlags", 0);
   std::vector<uint32_t> tiers;
   for (const std::string &element : Elements(ctx, op + "in/tiers/#")) {
      tiers.push_back((uint32_t)ReadInt(ctx, element + "uid", 0));
   }
   const VMHSTarnOps *ops = TarnOps();
   uint32_t handle = ops != nullptr ? ops->findVM(vm->cfgPath) : 0;
   // findVM's reference is held just for the lookup and the job's creation, and is released below
   // on both outcomes.
   if (handle != 0) {
      uint32_t snapshot = 0;
      uint32_t job = 0;
      if (ops->snapshotByUid(handle, (uint32_t)uid, &snapshot) == 0 && snapshot != 0) {
         /* An absent name keeps the snapshot's own. */
         bool named = Vmdb_Exists(ctx, (op + "in/displayName").c_str()) == 0;
         // The 0 at the end says that the record keeps no VM handle. After a successful
         // changeSnapshot it is owned by VMHSSnapshotSetInfoDone, and it is deleted here only when
         // there is no job.
         auto *r = new TarnJobRecord{ops, vm, op, kSetInfoPrefix, 0, 0};
         job = ops->changeSnapshot(snapshot, named ? name.c_str() : nullptr,
                                   description.c_str(), true, flags, (int32_t)tiers.size(),
                                   tiers.data(), VMHSSnapshotSetInfoDone, r);
         if (job == 0) {
            delete r;
         }
         ops->release(snapshot);
      }
      ops->release(handle);
      if (job != 0) {
         return;
      }
   }
   SnapshotError se = Snapshot_SetInfo(vm->cfgPath, vm->klState, nullptr, uid, name.c_str(),
                                       description.c_str(), flags, (int32_t)tiers.size(),
                                       tiers.data());
   VMHSSnapshotPublishTree(ctx, vm->klState, vm->vmPath, vm, nullptr);
   FinishSnapshot(ctx, vm, se, 0, kSetInfoPrefix);
}

}  // namespace

namespace vmhssnap {

/* A plain process-wide counter: the sub-commands' numbers. */
unsigned gSubCmdCounter = 0;

/* "##<client>_u<counter>" when the parent command's entry is client
 * numbered ("#<client>_<n>" or "#<client>_u<n>", hexadecimal), else "" (a
 * new "##" element). */
std::string VMHSSnapshotNewSubCmdPath(const std::string &opPath)
{
   // From "/vm/#1/cmd/#A_3/op/snapshotConsolidate/" the two steps up lead to "/vm/#1/cmd/#A_3/",
   // whose last part is "#A_3".
   std::string entry = Leaf(Parent(Parent(Slash(opPath))));
   size_t at = entry.find_first_not_of('#');
   // A name without a leading "#", or one made of nothing else, carries no client number.
   if (at == std::string::npos || at == 0) {
      return "";
   }
   const char *digits = entry.c_str() + at;
   unsigned client = 0, number = 0;
   // "A_3" matches the first pattern. "A_u5" gives just one number there, because "u" is not a
   // hexadecimal digit, and matches the second. The second number proves the form and is not used
   // further.
   if (sscanf(digits, "%X_%X", &client, &number) != 2 &&
       sscanf(digits, "%X_u%X", &client, &number) != 2) {
      return "";
   }
   char name[64];
   // Client A with the counter at 0 gives "##A_u0", and the next call gives "_u1", so two
   // sub-commands for one client get different names. The longest result, with two 32-bit numbers,
   // is 20 characters.
   snprintf(name, sizeof name, "##%X_u%X", client, gSubCmdCounter++);
   return name;
}

}  // namespace vmhssnap

namespace {

// For work on a VM that is off: the sub-command goes to the VM's own "cmd/" under a name that
// keeps the number of the client behind the pending command. An empty name lets SubCommand create
// a plain new element.
int HostSubCommand(VmdbCtx *ctx, VMHSManagedVM *vm, const char *op, Watcher watcher)
{
   std::string name =
      vm->pendingSnapshotCmd != nullptr ? VMHSSnapshotNewSubCmdPath(vm->pendingSnapshotCmd) : "";
   return SubCommand(ctx, vm, "cmd/", op, watcher, NoInputs, name);
}

void Consolidate(VmdbCtx *ctx, const std::string &op, VMHSManagedVM *vm)
{
   // Set on the command's entry, next to the "cancel" flag that VMHSSnapshotForwardProgress later
   // reads and hands down.
   Vmdb_SetBool(ctx, (op + "../../allowCancel").c_str(), true);
   int ret = 0;
   if (PoweredOn(ctx, vm)) {
      if (Read(ctx, At(vm, "status")) == "busy") {
         FinishMessage(ctx, vm, kConsolidatePoweringOn);
         return;
      }
      ret = SubCommand(ctx, vm, "tqx/snapshot/cmd/", "consolidate", VMHSSnapshotSubCmdDone, NoInputs);
   } else if (Online(vm)) {
      FinishMessage(ctx, vm, kConsolidatePoweringOn);
      return;
   } else {
      // Either route uses the same watcher, so progress, cancelling and the end are handled alike
      // for a running and a powered-off VM.
      ret = HostSubCommand(ctx, vm, "poweredOffConsolidate", VMHSSnapshotSubCmdDone);
   }
   if (ret < 0) {
      FinishSnapshot(ctx, vm, SnapshotError{0, 0}, ret, kConsolidatePrefix);
   }
}

// Needs the VM fully off: being powered on or merely online is enough to refuse, since this work
// has no counterpart inside a running VM here.
void ShrinkDiskTree(VmdbCtx *ctx, const std::string &op, VMHSManagedVM *vm)
{
   Vmdb_SetBool(ctx, (op + "../../allowCancel").c_str(), true);
   if (PoweredOn(ctx, vm) || Online(vm)) {
      FinishMessage(ctx, vm, kShrinkPoweringOn);
      return;
   }
   int ret = HostSubCommand(ctx, vm, "poweredOffShrinkDiskTree", VMHSSnapshotSubCmdDone);
   if (ret < 0) {
      FinishSnapshot(ctx, vm, SnapshotError{0, 0}, ret, kShrinkPrefix);
   }
}

// Like the shrink it is limited to a VM that is off, but it does not offer cancelling, and its
// watcher passes on no progress.
void EstimateShrink(VmdbCtx *ctx, const std::string &, VMHSManagedVM *vm)
{
   if (PoweredOn(ctx, vm) || Online(vm)) {
      FinishMessage(ctx, vm, kEstimatePoweringOn);
      return;
   }
   int ret = HostSubCommand(ctx, vm, "poweredOffEstimateShrink", VMHSSnapshotEstimateDone);
   if (ret < 0) {
      FinishSnapshot(ctx, vm, SnapshotError{0, 0}, ret, kEstimatePrefix);
   }
}

// Forking copies from a running VM, so one that is not powered on is refused, also while it is
// starting. The clones' inputs are copied one by one into the sub-command, which the VM process
// carries out.
void VMHSSnapshotFork(VmdbCtx *ctx, const std::string &op, VMHSManagedVM *vm)
{
   if (!PoweredOn(ctx, vm)) {
      FinishMessage(ctx, vm, kForkNotRunning);
      return;
   }
   bool disconnect = ReadBoolOr(ctx, op + "in/disconnectRemovable", false);
   std::vector<std::string> clones = Elements(ctx, op + "in/clones/#");
   Log("%s: preparing to fork off %d VMs\n", "VMHSSnapshotFork", (int)clones.size());
   if (clones.empty()) {
      VMHSSnapshotFinishCmd(ctx, vm, VMDB_E_INVALIDARG, nullptr);
      return;
   }
   // Shares the watcher of "take", because its end is handled the same way: the tree is
   // republished and the snapshot's uid copied to the command.
   int ret = SubCommand(ctx, vm, "tqx/snapshot/cmd/", "fork", VMHSSnapshotTakeDone,
                        [&](const std::string &sub) {
                           int r = Vmdb_SetBool(ctx, (sub + "in/disconnectRemovable").c_str(),
                                                disconnect);
                           // After a failure the remaining rounds do nothing, as each step tests
                           // r, and the negative result makes SubCommand undo all clones written
                           // so far.
                           for (const std::string &c : clones) {
                              std::string e;
                              if (r >= 0) {
                                 e = NewElement(ctx, sub + "in/clones/#", &r);
                              }
                              if (r >= 0) {
                                 r = Vmdb_Set(ctx, (e + "cfgFile").c_str(),
                                              Read(ctx, c + "cfgFile").c_str());
                                 if (r >= 0) {
                                    r = Vmdb_Set(ctx, (e + "displayName").c_str(),
                                                 Read(ctx, c + "displayName").c_str());
                                 }
                              }
                           }
                           return r;
                        });
   if (ret < 0) {
      FinishSnapshot(ctx, vm, SnapshotError{0, 0}, ret, kForkPrefix);
   }
}

void VMHSSnapshotGetDiskUsage(VmdbCtx *ctx, const std::string &op, VMHSManagedVM *vm)
{
   static const char fn[] = "VMHSSnapshotGetDiskUsage";
   // Logged and then carried on with: the numbers may change under a VM that is up, but they are
   // still returned.
   if (vm->mountState != VMHS_VM_OFFLINE) {
      Log("%s: Snapshot disk usage is requested while virtual machine is powered on. Value may "
          "be inaccurate.\n",
          fn);
   }
   std::string list = Read(ctx, op + "in/uids/");
   uint64_t sums[4] = {0, 0, 0, 0};
   bool sawError = false;
   SnapshotError last{0, 0};
   // An empty list is no failure of the command. It ends as done, with all sums 0 and sawError
   // telling the client that they mean nothing.
   if (list.empty()) {
      Log("%s: No uids were specified\n", fn);
      sawError = true;
   }
   // Splits at the commas: "3,5" gives "3" with at moving to 2, then "5" with at set to the size,
   // which ends the loop. A comma at the very end adds no further word, while "3,,5" has an empty
   // one in the middle.
   for (size_t at = 0; at < list.size();) {
      size_t comma = list.find(',', at);
      std::string word = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      at = comma == std::string::npos ? list.size() : comma + 1;
      char *end = nullptr;
      unsigned long uid = strtoul(word.c_str(), &end, 10);
      // An empty word, or one with anything left after its digits, is skipped and flagged; the
      // other uids are still counted.
      if (word.empty() || end == nullptr || *end != '\0') {
         sawError = true;
         continue;
      }
      uint64_t sizes[4] = {0, 0, 0, 0};
      SnapshotError se = Snapshot_GetDiskUsage(vm->cfgPath, vm->klState, nullptr, (int32_t)uid,
                                                &sizes[0], &sizes[1], &sizes[2], &sizes[3]);
      // One unreadable snapshot does not spoil the rest: its sizes are left out of the sums and
      // sawError tells the client that they are incomplete.
      if (se.code != SNAPSHOT_SUCCESS) {
         Log("%s: Error while reading the size of snapshot #%u: %s\n", fn, (unsigned)uid,
             Snapshot_Err2String(se));
         sawError = true;
         // Used only if writing the outputs fails, as the snapshot error that goes along with the
         // database result.
         last = se;
         continue;
      }
      Log_Level(6, "%s: Snapshot size: %lu\n", fn,
                (unsigned long)(sizes[0] + sizes[1] + sizes[2] + sizes[3]));
      for (int i = 0; i < 4; i++) {
         sums[i] += sizes[i];
      }
   }
   // In the same order as the four sizes Snapshot_GetDiskUsage fills in, since names and sums are
   // matched by index.
   const char *names[4] = {"out/memStateBytes/", "out/snapshotStateBytes/",
                           "out/suspendStateBytes/", "out/diskStateBytes/"};
   int ret = Vmdb_SetBool(ctx, (op + "out/sawError/").c_str(), sawError);
   for (int i = 0; i < 4 && ret >= 0; i++) {
      // Written as decimal text, which holds the full unsigned 64-bit range.
      ret = Vmdb_Set(ctx, (op + names[i]).c_str(), std::to_string(sums[i]).c_str());
   }
   if (ret < 0) {
      FinishSnapshot(ctx, vm, last, ret, kDiskUsagePrefix);
      return;
   }
   VMHSSnapshotFinishCmd(ctx, vm, 0, nullptr);
}

const struct {
   // Compared without regard to case with the last part of the operation path. The path reaches
   // the handler unchanged, for its inputs and outputs.
   const char *name;
   Handler handler;
} kHandlers[] = {
   {"beginCreateSnapshot", BeginCreate},
   {"cancelCreateSnapshot", CancelCreate},
   {"createSnapshot", CreateSnapshot},
   {"revertToSnapshot", RevertToSnapshot},
   {"removeSnapshot", RemoveSnapshot},
   {"deleteSuspend", DeleteSuspend},
   {"snapshotSetInfo", SetInfo},
   {"snapshotConsolidate", Consolidate},
   {"snapshotEstimateShrink", EstimateShrink},
   {"snapshotShrinkDiskTree", ShrinkDiskTree},
   {"snapshotFork", VMHSSnapshotFork},
   {"getSnapshotDiskUsage", VMHSSnapshotGetDiskUsage},
};

// The handler takes over the duty to end the command, at once or through a watcher or job. A name
// without a handler is ended here, which also clears the busy mark the dispatcher set; otherwise
// the VM would refuse all later commands.
void RunHandler(VmdbCtx *ctx, VMHSManagedVM *vm, const std::string &op)
{
   std::string name = Leaf(op);
   for (const auto &h : kHandlers) {
      if (strcasecmp(h.name, name.c_str()) == 0) {
         h.handler(ctx, op, vm);
         return;
      }
   }
   Log("No handler for %s.\n", name.c_str());
   VMHSSnapshotFinishCmd(ctx, vm, VMDB_E_NOTIMPL, nullptr);
}

}  // namespace

extern "C" {

// Returns the table that was in force, so that a caller can put it back. Null switches the API
// routes off, and removals and information changes go to the library. Jobs already running keep
// the old table.
const VMHSTarnOps *VMHS_SetTarnOps(const VMHSTarnOps *ops)
{
   return vmhssnap::gTarnOps.exchange(ops);
}

// Finds the VM a command belongs to and gathers what a snapshot operation needs. The structure is
// zeroed first and may be partly filled on failure, so VMHSSnapshotFreeVMInfo is right after any
// result.
int VMHSSnapshotGetVMInfo(VmdbCtx *ctx, const char *opPath, VMHSSnapshotVMInfo *info)
{
   memset(info, 0, sizeof *info);
   std::string op = opPath != nullptr ? opPath : "";
   // For "/vm/#12/cmd/#1/" the match is at 0, the search for the closing slash starts behind the
   // "#" at 5 and finds 7, and the VM's path is the first 8 characters, "/vm/#12/". A path without
   // that slash is invalid.
   size_t at = op.find("/vm/#");
   size_t end = at == std::string::npos ? at : op.find('/', at + 5);
   if (end == std::string::npos || end - at + 1 >= sizeof info->vmPath) {
      return VMDB_E_INVALIDARG;
   }
   std::string vmPath = op.substr(0, end + 1);
   snprintf(info->vmPath, sizeof info->vmPath, "%s", vmPath.c_str());
   if (!VMHSSnapshotIsSupported(ctx, info->vmPath)) {
      return VMDB_E_NOTIMPL;
   }
   int ret = 0;
   info->undoPointsDisabled = ReadBoolOr(ctx, vmPath + "tqx/cfgState/val/undopoint/disabled",
                                         false);
   info->readOnlyCfg = ReadBoolOr(ctx, vmPath + "tqx/readOnlyCfg", false);
   std::string execState = Read(ctx, vmPath + "tqx/execState/val/");
   std::string cfgPath = Read(ctx, vmPath + "cfgPath", &ret);
   // The execution state is cut to 254 characters; the configuration path is kept whole. Both are
   // copies owned by info, made before ret is tested.
   info->execState = strdup(execState.substr(0, 254).c_str());
   info->cfgPath = strdup(cfgPath.c_str());
   if (ret < 0) {
      return ret;
   }
   if (cfgPath.empty()) {
      return VMDB_E_INVALIDARG;
   }
   return VMHSLoadKeyLocatorState(ctx, info->vmPath, &info->klState);
}

// Zeroing at the end makes a second call harmless and leaves the structure ready for reuse. The
// key state is destroyed only if there is one.
void VMHSSnapshotFreeVMInfo(VMHSSnapshotVMInfo *info)
{
   free(info->execState);
   free(info->cfgPath);
   if (info->klState != nullptr) {
      KeyLocatorState_Destroy(info->klState);
   }
   memset(info, 0, sizeof *info);
}

int VMHSSnapshotMakeTarnError(uint64_t tarnError, int vmdbResult, char **text,
                              const char *prefix, ...)
{
   // Here *text already holds the message that belongs to the result, so it is kept as it is. In
   // the other cases it is freed, so on entry it must be null or a string from malloc.
   if (vmdbResult == VMDB_E_MESSAGE) {
      return vmdbResult;
   }
   free(*text);
   *text = nullptr;
   // A database error wins over the API's error and gets no text; VMHSSnapshotFinishCmd then falls
   // back to the name of the code.
   if (vmdbResult < 0) {
      return vmdbResult;
   }
   if (tarnError == 0) {
      return 0;
   }
   std::string line;
   if (prefix != nullptr && prefix[0] != '\0') {
      // The localised prefix is used as a printf format for the further arguments, so a
      // translation must keep the same conversions.
      char *format = Msg_GetString(prefix);
      va_list args;
      va_start(args, prefix);
      char buffer[1024];
      vsnprintf(buffer, sizeof buffer, format != nullptr ? format : prefix, args);
      va_end(args);
      free(format);
      line = buffer;
   }
   const VMHSTarnOps *ops = TarnOps();
   const char *errorText = ops != nullptr ? ops->errorText(tarnError) : nullptr;
   std::string error = errorText != nullptr ? errorText : "";
   // Without a text from the API the low 16 bits serve as a number: 0x1000C gives "error 12".
   if (error.empty()) {
      error = "error " + std::to_string(tarnError & 0xffffu);
   }
   char *localised = Msg_GetString(error.c_str());
   char *twoLines = Msg_GetString(MSGID(snapshot.error.format.2lines) "%s\n%s.");
   char out[2048];
   snprintf(out, sizeof out, twoLines != nullptr ? twoLines : "%s\n%s.", line.c_str(),
            localised != nullptr ? localised : error.c_str());
   free(localised);
   free(twoLines);
   *text = strdup(out);
   return VMDB_E_MESSAGE;
}

// Reports on the command the context currently stands at, so the caller must have set the current
// path to the operation. True means carry on, false that the client asked for a cancel.
bool VMHSSnapshotProgress(VmdbCtx *ctx, uint64_t done, uint64_t total)
{
   // A total of 0 counts as 0 percent and avoids the division; 50 of 200 gives 25.
   uint64_t percent = total > 0 ? done * 100 / total : 0;
   char op[VMDB_PATH_SIZE];
   int ret = Vmdb_GetCurrentPath(ctx, op);
   if (ret >= 0) {
      ret = VMHSCmd_SetProgress(ctx, op, (int32_t)percent);
   }
   bool cancel = false;
   std::string cancelPath = std::string(op) + "../../cancel";
   if (ret >= 0 && Vmdb_Exists(ctx, cancelPath.c_str()) == 0) {
      ret = Vmdb_GetBool(ctx, cancelPath.c_str(), &cancel);
   }
   // Trouble with reporting does not stop the work: it is logged and the operation goes on as if
   // no cancel had been asked for.
   if (ret < 0) {
      Warning("%s failed: ret = %s\n", "VMHSSnapshotProgress", Vmdb_Err2String(ret));
      return true;
   }
   return !cancel;
}

int VMHSSnapshotPublishMRU(VmdbCtx *ctx, const char *vmPath, int32_t count, const int32_t *uids)
{
   return PublishMRU(ctx, vmPath, count, uids);
}

// An empty "current" counts as none, the same as a missing one.
bool VMHSSnapshotHasCurrent(VmdbCtx *ctx, const char *vmPath)
{
   return Vmdb_Exists(ctx, (std::string(vmPath) + "snapshot/current").c_str()) == 0 &&
          !Read(ctx, std::string(vmPath) + "snapshot/current").empty();
}

// Configuration version 8 is the first that counts; a version that cannot be read counts as
// unsupported.
bool VMHSSnapshotIsSupported(VmdbCtx *ctx, const char *vmPath)
{
   int32_t version = 0;
   std::string node = std::string(vmPath) + "tqx/cfgVersion";
   return Vmdb_GetInt(ctx, node.c_str(), &version) >= 0 && version > 7;
}

// Reads the tree from the VM process if the VM is online, else from the files, and writes it in
// one transaction. 0 also covers cases where nothing was published because the database is locked
// or unreadable for this user. With VMDB_E_MESSAGE, *message holds a text the caller frees; other
// errors leave it null.
int VMHSSnapshotPublishTree(VmdbCtx *ctx, KeyLocatorState *klState, const char *vmPath,
                            VMHSManagedVM *vm, char **message)
{
   static const char fn[] = "VMHSSnapshotPublishTree";
   if (message != nullptr) {
      *message = nullptr;
   }
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   std::string base = vmPath;
   std::string cfgPath = Read(ctx, base + "cfgPath");
   // The database's path comes first; the record's serves when nothing is published there.
   if (cfgPath.empty() && vm != nullptr && vm->cfgPath != nullptr) {
      cfgPath = vm->cfgPath;
   }
   std::string execState = Read(ctx, base + "tqx/execState/val/");
   bool noNewState = Vmdb_Exists(ctx, (base + "tqx/execState/new").c_str()) != 0;
   SnapshotTreeInfo *tree = nullptr;
   SnapshotError se;
   if (vm != nullptr && Online(vm) && vm->online != nullptr) {
      /* The VM process holds the database: the tree is what it says, which
       * may not be in the files yet. */
      FacetQuery q;
      ZestroOnlineQuery_VMAutomation(vm->online, FacetQueried, &q, &q.fields);
      // The query must have ended by the time the call returns. No answer, a failed one and one
      // without fields all leave the published tree untouched.
      if (!q.done || q.failed || q.fields == nullptr) {
         Log("%s: Unable to load snasphots, error: %s\n", cfgPath.c_str(), q.text.c_str());
         if (message != nullptr) {
            *message = strdup(q.text.c_str());
         }
         if (q.fields != nullptr) {
            ZestroFields_Free(q.fields);
         }
         return VMDB_E_MESSAGE;
      }
      const ZestroClientFieldsVMAutomation *f = q.fields;
      // Both the configuration and the snapshot dictionary are needed. With either missing this is
      // a success without changes, and the tree published before remains.
      if (f->tqxDict == nullptr || f->tqxDictLength == 0 || f->tqsdDict == nullptr ||
          f->tqsdDictLength == 0) {
         Log("%s: No data available, skipping\n", cfgPath.c_str());
         ZestroFields_Free(q.fields);
         return 0;
      }
      // Copied by length into strings before the fields are freed, since the parser below wants
      // terminated text.
      std::string config(reinterpret_cast<const char *>(f->tqxDict), (size_t)f->tqxDictLength);
      std::string database(reinterpret_cast<const char *>(f->tqsdDict),
                           (size_t)f->tqsdDictLength);
      ZestroFields_Free(q.fields);
      se = Snapshot_GetTreeFromBuffers(config.c_str(), database.c_str(), &tree);
   } else {
      se = Snapshot_GetTree(cfgPath.c_str(), klState, nullptr, &tree);
   }
   if (se.code != SNAPSHOT_SUCCESS) {
      Log("Snapshot_GetTree(%s) failed: %s.\n", cfgPath.c_str(), Snapshot_Err2String(se));
      // The locked cases come back as success and leave the old tree in place, so that a command
      // is not failed just because another writer is at work; that writer's change is published
      // later.
      if (se.code == SNAPSHOT_LOCKED ||
          ((se.code == SNAPSHOT_FILEIO || se.code == SNAPSHOT_ENCFILE) && se.subError == 4)) {
         Log("Ignoring: locked implies running VM or concurrent/future update\n");
         return 0;
      }
      /* A configuration this user may read but not lock (another user's,
       * read-only), or an encrypted one whose keys the host services do
       * not hold, is managed without a published tree. */
      if (se.code == SNAPSHOT_FILEIO && se.subError == FILEIO_NOPERM) {
         Log("Ignoring: the snapshot database cannot be locked by this user\n");
         return 0;
      }
      if (se.code == SNAPSHOT_DICTIONARY || se.code == SNAPSHOT_CRYPTO ||
          se.code == SNAPSHOT_ENCFILE) {
         Log("Ignoring: the snapshot database cannot be read without the VM's keys\n");
         return 0;
      }
      if (message != nullptr) {
         *message = strdup(Snapshot_ErrToMsg(se));
      }
      Log("%s failed: %s\n", fn, Snapshot_ErrToMsg(se));
      return VMDB_E_MESSAGE;
   }
   // As in PublishMRU, a caller's running transaction is joined, not ended.
   bool owned = Vmdb_TransactionIdle(ctx) == 1;
   int ret = owned ? Vmdb_BeginTransaction(ctx) : 0;
   // The execution state is derived from the files only if nothing better is known: the VM is not
   // online, is not published as powered on and has no new state under way. Otherwise a
   // republication could overwrite the state of a live VM.
   if (ret >= 0 && (vm == nullptr || !Online(vm)) &&
       strcasecmp(execState.c_str(), "poweredOn") != 0 && noNewState) {
      const char *state = tree->suspended ? "suspended" : "poweredOff";
      if ((ret = Vmdb_Set(ctx, (base + "tqx/execState/val").c_str(), state)) >= 0) {
         Log("VMHS: Transitioned tqx/execState/val to %s\n", state);
         ret = Vmdb_SetBool(ctx, (base + "tqx/caps/hasIndependentDisks").c_str(),
                            tree->hasIndependentDisks);
      }
   }
   if (ret >= 0) {
      // Removed inside the transaction, so that readers go from the old tree to the new one and a
      // failure brings the old one back.
      ret = Vmdb_Unset(ctx, (base + "snapshot").c_str());
   }
   std::vector<std::string> elements;
   // All elements are made before any is filled, because a node links to others by path, also to
   // ones that come later in the list.
   for (int32_t i = 0; ret >= 0 && i < tree->count; i++) {
      elements.push_back(NewElement(ctx, base + "snapshot/tree/#", &ret));
   }
   for (int32_t i = 0; ret >= 0 && i < tree->count; i++) {
      ret = WriteNode(ctx, tree, i, elements);
   }
   if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, (base + "snapshot/needsConsolidate").c_str(), tree->needConsolidate);
   }
   // An index outside the list means there is no current snapshot. No node is written then, and
   // VMHSSnapshotHasCurrent gives false.
   if (ret >= 0 && tree->currentIndex >= 0 && tree->currentIndex < tree->count) {
      ret = Vmdb_Set(ctx, (base + "snapshot/current").c_str(),
                     elements[(size_t)tree->currentIndex].c_str());
   }
   if (ret >= 0 && tree->count > 0) {
      ret = Vmdb_Set(ctx, (base + "snapshot/top").c_str(), elements[0].c_str());
   }
   for (const SnapshotStringList *c = tree->cloneOf; ret >= 0 && c != nullptr; c = c->next) {
      std::string clone = NewElement(ctx, base + "snapshot/cloneOf/#", &ret);
      if (ret >= 0) {
         ret = Vmdb_Set(ctx, (clone + "cfgFile").c_str(), c->str);
      }
   }
   if (ret >= 0) {
      // A transaction is running at this point, so PublishMRU adds to it and does not open its
      // own.
      ret = PublishMRU(ctx, base.c_str(), tree->mruCount, tree->mru);
   }
   if (owned) {
      int end = Vmdb_EndTransaction(ctx, ret >= 0);
      ret = ret >= 0 ? end : ret;
   }
   Snapshot_FreeTree(tree);
   if (ret < 0) {
      Log("%s failed: %s\n", fn, Vmdb_Err2String(ret));
   }
   // Needed because WriteNode moves the context. The earlier returns happen before any move and
   // leave the path as it was.
   Vmdb_SetCurrentPath(ctx, saved);
   return ret;
}

int VMHSSnapshotLoad(VMHSManagedVM *vm, VmdbCtx *ctx)
{
   char *text = nullptr;
   int ret = VMHSSnapshotPublishTree(ctx, vm->klState, vm->vmPath, vm, &text);
   // Logs the message if the result is one, else the name of the code. The result still goes back
   // to the caller, who decides whether the VM can do without a tree.
   if (ret < 0) {
      Log("%s failed: %s\n", "VMHSSnapshotLoad",
          ret == VMDB_E_MESSAGE && text != nullptr ? text : Vmdb_Err2String(ret));
   }
   free(text);
   return ret;
}

void VMHSSnapshotDispatchCmd(VMHSManagedVM *vm, VmdbCtx *ctx, const char *opPath)
{
   bool refuse = false;
   // Two locks must be free: the record's single pending command and the VM's busy mark, which
   // other kinds of commands share. A 0 from VMHSIsBusy refuses, and so does a failure to set the
   // mark.
   if (vm->pendingSnapshotCmd != nullptr) {
      Log("Snapshot cmd %s in progress\n", vm->pendingSnapshotCmd);
      refuse = true;
   } else if (VMHSIsBusy(ctx, vm->vmPath) == 0 ||
              VMHSSetBusy(ctx, vm->vmPath, opPath, true) < 0) {
      refuse = true;
   }
   if (refuse) {
      char *localised = Msg_GetString(kMultipleCmd);
      const char *text = localised != nullptr && localised[0] != '\0'
                            ? localised
                            : Vmdb_Err2String(VMDB_E_MESSAGE);
      Log("Cmd %s failed: %s\n", opPath, text);
      // Written straight to the refused command. VMHSSnapshotFinishCmd would end the command that
      // is pending in the record instead, and free the VM under it.
      VMHSCmd_SetError(ctx, opPath, VMDB_E_MESSAGE, "%s", text);
      free(localised);
      return;
   }
   // Set before the handler runs, since a handler may end the command at once and
   // VMHSSnapshotFinishCmd does nothing without a pending one.
   vm->pendingSnapshotCmd = strdup(opPath);
   RunHandler(ctx, vm, opPath);
}

// Settles the command whose sub-command can no longer report because the VM went off. A revert
// goes on from here; the others end with a message chosen by the watcher they were waiting on.
void VMHSSnapshotAfterPowerOff(VMHSManagedVM *vm)
{
   // A command handed to an API job has no watcher and is left to the job's completion.
   if (vm->pendingSnapshotCmd == nullptr || vm->watchedSubCmdFn == nullptr) {
      return;
   }
   WithCtx(vm, [&](VmdbCtx *ctx) {
      // Kept in a local, as finishing or unwatching clears the field.
      Watcher w = vm->watchedSubCmdFn;
      if (w == VMHSSnapshotTakeDone) {
         FinishMessage(ctx, vm, kTakeFailPowerOn);
      } else if (w == VMHSSnapshotRevertPowerOffDone) {
         // Taken from the record first, since the unwatch below frees the path.
         std::string status = vm->watchedSubCmd != nullptr ? vm->watchedSubCmd : "";
         std::string entry = Parent(Slash(status));
         VMHSSnapshotUnwatchSubCmd(vm);
         // The watcher removes the entry when it sees the power-off done, so it may be gone
         // already. If it is still there, its own busy mark is lifted along with it, so that it
         // does not stand in the way of the later power-on.
         if (!entry.empty() && Vmdb_Exists(ctx, entry.c_str()) == 0) {
            VMHSSetBusy(ctx, vm->vmPath, OpPathOf(ctx, entry).c_str(), false);
            RemoveEntry(ctx, entry);
         }
         // The path is copied into a string for the call, so the handler's operation stays valid
         // even after it has ended the command and freed the record's copy.
         RevertToSnapshot(ctx, vm->pendingSnapshotCmd, vm);
      } else if (w == VMHSSnapshotRevertPowerOnDone) {
         FinishMessage(ctx, vm, kRevertFailPowerOn);
      } else if (w == VMHSSnapshotSubCmdDone) {
         // This watcher serves the shrink as well, which therefore ends with the same message.
         FinishMessage(ctx, vm, kConsolidateFailPoweredOff);
      } else {
         // Reached for the remaining watchers, those of stun, unstun and the estimate, which have
         // no message of their own.
         Log("%s: orphaned snapshot command at %s.\n", "VMHSSnapshotAfterPowerOff",
             vm->pendingSnapshotCmd);
         FinishMessage(ctx, vm, kUnknownFailPoweredOff);
      }
   });
}

}  // extern "C"
