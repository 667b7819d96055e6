/*
 * The host-services instance: creation and teardown, the table of managed
 * VMs with manage and unmanage, and the small per-instance settings.
 *
 * Unmanaging only marks a record and wakes the instance's queue; the
 * unmanage pass (VMHSWakeUpCb -> VMHSUnmanageImpl) runs on the poll thread
 * and frees records that are offline, retrying a subtree unset that meets
 * stale data on the next pass.  Every pass, and the teardown VMHS_Exit runs
 * itself, holds one process-wide lock and first checks that its instance
 * is still alive, so a wake-up already dispatched when an instance goes
 * away finds nothing to do.  An instance counts as alive from the end of
 * its start-up, so such a wake-up meets no instance half made at the same
 * address either.
 *
 * Teardown walks the records still in the table (VMs that never reached
 * the offline state again): each one's host hooks are cleared and both of
 * its handles released, so no offline handle keeps a pointer to a freed
 * record.
 */
#include "vmhostsvcs/vmhs.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "crypto/crypto.h"
#include "disklib/diskLib.h"
#include "file/file.h"
#include "hostdeviceinfo/hostDeviceInfo.h"
#include "keyLocator/keyLocatorCache.h"
#include "log/log.h"
#include "text/msgList.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "core/scopeGuard.h"
#include "policy/tarnPolicy.h"
#include "productState/productState.h"
#include "snapshot/snapshot.h"
#include "string/strutil.h"
#include "system/hostinfo.h"
#include "thread/vthreadBase.h"
#include "undopoint/undopoint.h"
#include "uuid/uuid.h"
#include "msg/msg.h"
#include "msgCatalogue/msgCatalogue.h"
#include "utilPosix/utilPosix.h"
#include "vmdb/vmdbCmdMod.h"
#include "vmdbschema/vmhsSchema.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmhostsvcs/vmhsInt.h"
#include "zestro/zestro.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnline.h"

namespace {

/* The instances alive, and the lock every unmanage pass holds. Like the
 * record set below they are never destroyed: a poll or delivery thread may
 * still consult them while the process runs its exit handlers. */
std::recursive_mutex &gPassLock = *new std::recursive_mutex;
std::set<VMHSInstance *> &gLive = *new std::set<VMHSInstance *>;
/* The managed-VM records alive (under gPassLock): a watcher or completion
 * that waited for the lock finds out whether its record is still there. */
std::set<VMHSManagedVM *> &gLiveVMs = *new std::set<VMHSManagedVM *>;
// Counts down the subtree unsets that UnmanagePass is to treat as stale. With 2, the next two
// attempts report VMDB_E_STALE without touching the tree, and the third performs the unset.
int gFailNextUnsets;

/*
 * The host set-up needs the host's UUID, and on a host without firmware
 * tables that is a digest of the machine identifier, whose first use loads
 * the crypto library: a fifth of a short command's start.  The load runs on
 * a thread of its own beside the start's first steps, so that the digest
 * finds the library loaded; the digest itself, and what the search logs,
 * stay in the set-up's turn.
 */
struct DigestLoad {
   // Guards worker, since starting a load and joining one may happen on different threads when
   // several instances come and go.
   std::mutex lock;
   std::thread worker;
   // Destroying a std::thread that is still joinable terminates the process, so the static object
   // joins its worker before it goes.
   ~DigestLoad() { Join(); }
   void Join()
   {
      // The lock is held for the whole join, so a second caller waits here until the load has
      // ended and then finds nothing left to join. Calling this with no load running does nothing.
      std::lock_guard<std::mutex> hold(lock);
      if (worker.joinable()) {
         worker.join();
      }
   }
};

DigestLoad &TheDigestLoad()
{
   static DigestLoad load;
   return load;
}

void StartDigestLoad()
{
   DigestLoad &load = TheDigestLoad();
   std::lock_guard<std::mutex> hold(load.lock);
   // A load that has not been joined yet is shared instead of started twice. Once joined, the
   // worker is no longer joinable, so a later start may begin a new one.
   if (load.worker.joinable() || !UUIDHostSearchMayDigest()) {
      return;
   }
   try {
      // The digest is thrown away; computing it is what makes the crypto library load.
      load.worker = std::thread([] {
         uint8_t digest[CRYPTO_NAME_SHA256_SIZE];
         (void)CryptoHash_NameSHA256("", 0, digest);
      });
      VThreadBase_KeepOffCurrentProcessor(load.worker.native_handle());
   } catch (const std::system_error &) {
      // No thread to be had: the digest loads the library itself.
   }
}

/* The pass lock first, then the table: one order for every holder. */
class TableLock {
public:
   // Members are initialized in the order they are declared, pass_ before lock_, so the
   // process-wide lock is taken before the table lock is acquired in the body. The destructor body
   // releases the table lock first and pass_ is unlocked afterwards. Reordering the members would
   // not change that, but taking the table lock elsewhere without the pass lock would break the
   // common order and could deadlock.
   explicit TableLock(VMHSInstance *instance) : pass_(gPassLock), lock_(instance->tableLock)
   {
      MXUser_AcquireRecLock(lock_);
   }
   ~TableLock() { MXUser_ReleaseRecLock(lock_); }

private:
   std::lock_guard<std::recursive_mutex> pass_;
   MXUserRecLock *lock_;
};

// Copies a string that may be null, and null stays null. The copy is released with free, as
// VMHSFree and VMHSFreeVM do for the fields filled through here.
char *Dup(const char *text)
{
   return text != nullptr ? Util_SafeStrdup(text) : nullptr;
}

// Copies a null-terminated array into a list the caller owns. A null array gives an empty list and
// not a null pointer, so after VMHS_SetVMTqxArgs both of a record's lists exist even if the caller
// passed none.
VMHSArgList *CopyArgs(const char *const *args)
{
   VMHSArgList *list = new VMHSArgList();
   for (size_t i = 0; args != nullptr && args[i] != nullptr; i++) {
      list->emplace_back(args[i]);
   }
   return list;
}

size_t CountArgs(const char *const *args)
{
   size_t n = 0;
   while (args != nullptr && args[n] != nullptr) {
      n++;
   }
   return n;
}

// The secret goes back through Crypto_FreeSecret with its length, so the length must still be the
// one it was stored with. Clearing both fields afterwards lets VMHS_SetTqxSecret and VMHSFree call
// this again without releasing the same memory twice.
void WipeSecret(VMHSInstance *instance)
{
   if (instance->secret != nullptr) {
      Crypto_FreeSecret(instance->secret, instance->secretLength);
   }
   instance->secret = nullptr;
   instance->secretLength = 0;
}

// Connects a context to its callback, the callback's data and, when there are any, the poll
// operations. Each step runs only if the ones before it succeeded, and the first failure is
// returned. Both the instance's main context and each VM's context are set up here.
int SetParams(VmdbCtx *ctx, VmdbCallbackFn fn, void *data, VmdbPollOps *ops)
{
   int ret = Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(fn));
   if (ret >= 0) {
      ret = Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CBDATA, data);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_3, reinterpret_cast<void *>(1));
   }
   if (ret >= 0 && ops != nullptr) {
      ret = Vmdb_AttachOps(ctx, ops);
   }
   return ret;
}

/* The result of a failed configuration open, by the first message's id. */
int ResultOfOpenFailure(const MsgList *messages)
{
   // Without a message id there is nothing to map, so the answer is VMDB_E_MESSAGE: the
   // explanation is then the text, which VMHS_ManageVM has stored as the instance's error text.
   if (messages == nullptr || messages->id == nullptr) {
      return VMDB_E_MESSAGE;
   }
   const char *id = messages->id;
   if (strcmp(id, "msg.zestro.tqx.lock.filename") == 0) {
      return -60;
   }
   // The load error is too general on its own, so the second message decides. If it is
   // "msg.dictionary.loadFileStream.failed", the file could not be read and the result is
   // VMDB_E_ACCESS; with another second message, or none, it is -58.
   if (strcmp(id, "msg.zestro.tqx.load.error") == 0) {
      const MsgList *second = messages->next;
      return second != nullptr && second->id != nullptr &&
                   strcmp(second->id, "msg.dictionary.loadFileStream.failed") == 0
                ? VMDB_E_ACCESS
                : -58;
   }
   if (strcmp(id, "msg.dictionary.load.openFailed") == 0) {
      return VMDB_E_ACCESS;
   }
   if (strcmp(id, "msg.zestro.tqx.encrypted.missing") == 0) {
      return -54;
   }
   if (strcmp(id, "msg.zestro.tqx.encrypted.wrong") == 0) {
      return -58;
   }
   return VMDB_E_MESSAGE;
}

// VMHS_ManageVM passes this to ZestroOffline_Init with a ZestroResult of its own as data, so the
// messages of a failed open are collected for ResultOfOpenFailure.
void KeepResult(void *data, const ZestroResult *result)
{
   Zestro_MergeResult(static_cast<ZestroResult *>(data), result);
}

// VMDB_E_MESSAGE says nothing by itself, so the instance's error text is logged for it; other
// codes are logged by name. The error text must therefore be set before this is called and freed
// only afterwards.
void LogFailure(const char *fn, VMHSInstance *instance, int ret)
{
   if (ret == VMDB_E_MESSAGE) {
      Log("%s failed: %s\n", fn, instance->errorText != nullptr ? instance->errorText : "");
   } else {
      Log("%s failed: ret = %s\n", fn, Vmdb_Err2String(ret));
   }
}

// Returns a record still owned by the table, or null. The callers hold a TableLock for the look-up
// and for as long as they use the record, because an unmanage pass may free it once the lock is
// let go. vmPath must not be null, since it becomes a std::string key.
VMHSManagedVM *FindVM(VMHSInstance *instance, const char *vmPath)
{
   auto it = instance->vms->find(vmPath);
   return it == instance->vms->end() ? nullptr : it->second;
}

/* The unmanage pass body; the caller holds gPassLock. */
void UnmanagePass(VMHSInstance *instance)
{
   // Set when a record could not be dealt with yet but the pass itself should come back to it; the
   // queue is woken once at the end, however many records asked.
   bool retry = false;
   {
      TableLock lock(instance);
      for (auto it = instance->vms->begin(); it != instance->vms->end();) {
         VMHSManagedVM *vm = it->second;
         if (!vm->unmanageRequested) {
            ++it;
            continue;
         }
         // The record can be freed only when the VM is offline. An online VM is told to disconnect
         // and stays in the table; one already unmounting is left to finish. Neither sets retry,
         // so a later wake-up has to bring the pass back to them. A launching or mounting VM does
         // set retry, because it cannot be disconnected from here yet.
         switch (vm->mountState) {
         case VMHS_VM_ONLINE:
            Log("Unmanage: initiating unmount for %s\n", vm->vmPath);
            ZestroOnline_Disconnect(vm->online);
            ++it;
            continue;
         case VMHS_VM_UNMOUNT:
            Log("Unmanage: unmount in progress, deferring cleanup for %s\n", vm->vmPath);
            ++it;
            continue;
         case VMHS_VM_LAUNCH:
         case VMHS_VM_MOUNT:
            retry = true;
            ++it;
            continue;
         default:
            break;
         }
         if (vm->removeSubtree) {
            VmdbCtx *ctx = nullptr;
            int ret = Vmdb_AllocCtxAt(instance->db, instance->mountPath, &ctx);
            if (ret >= 0) {
               // A stale result, real or simulated, keeps the record in the table with its request
               // still set, so the next pass tries the same unset again. Other failures, including
               // one of the context allocation, do not hold the record back: it is freed below and
               // the subtree stays.
               if (gFailNextUnsets > 0) {
                  gFailNextUnsets--;
                  ret = VMDB_E_STALE;
               } else {
                  ret = Vmdb_Unset(ctx, vm->vmPath);
               }
            }
            Vmdb_FreeCtx(ctx);
            if (ret == VMDB_E_STALE) {
               Warning("%s: Failed to unset %s.  Retrying.\n", "VMHSUnmanageImpl", vm->vmPath);
               retry = true;
               ++it;
               continue;
            }
         }
         // erase returns the next valid iterator, which keeps the walk going. The record leaves
         // the table before it is freed, so no look-up can return a freed one.
         it = instance->vms->erase(it);
         VMHSFreeVM(vm);
      }
   }
   if (retry) {
      // The table lock has been released by now, while the caller's pass lock is still held. The
      // wake-up leads to a new pass through VMHSWakeUpCb instead of a loop here, so the poll
      // thread can handle other work in between.
      SyncWaitQ_WakeUp(&instance->wakeQueue);
   }
}

// Re-arms the wake-up and then runs or queues an unmanage pass. The caller holds gPassLock and has
// checked that the instance is alive. When the instance is exiting it is freed here, so the caller
// must not touch it after this returns.
void WakePass(VMHSInstance *instance)
{
   VmdbPollOps *ops = instance->ops;
   // The old descriptor leaves the poll loop before it leaves the queue, so the loop does not
   // watch a descriptor that is already gone.
   if (ops != nullptr && instance->wakeRegistered) {
      ops->RemoveFd(ops, VMHSWakeUpCb, instance, 1);
      instance->wakeRegistered = false;
   }
   if (instance->wakeFd >= 0) {
      SyncWaitQ_Remove(&instance->wakeQueue, instance->wakeFd);
   }
   // The new descriptor is in place before the pass runs. A retry, or an unmanage request made
   // meanwhile, therefore signals a descriptor that is already being watched and is not lost.
   instance->wakeFd = SyncWaitQ_Add(&instance->wakeQueue);
   if (ops != nullptr && instance->wakeFd >= 0) {
      instance->wakeRegistered = ops->AddFd(ops, VMHSWakeUpCb, instance, 1, instance->wakeFd) >= 0;
   }
   // Normally the pass is handed to the poll operations and runs later as VMHSUnmanageImpl, which
   // checks again that the instance is alive. It runs right here if there is no Queue operation,
   // if queueing is refused, or if the instance is exiting and must be freed in this call.
   if (!instance->exiting && ops != nullptr && ops->Queue != nullptr &&
       ops->Queue(ops, VMHSUnmanageImpl, instance, instance->db)) {
      return;
   }
   UnmanagePass(instance);
   if (instance->exiting) {
      VMHSFree(instance);
   }
}

/* The host's information and the security policy below the current path
 * of the main context, in one transaction, then the configuration limits:
 * outside a transaction each guest-OS set is written whole in one commit,
 * much cheaper than through the transaction. */
int PublishHostInfo(VMHSInstance *instance)
{
   VmdbCtx *ctx = instance->mainCtx;
   // A transaction is begun and ended here only if the context had none open; otherwise the writes
   // join the caller's transaction and its end is left to the caller.
   bool owned = Vmdb_TransactionIdle(ctx) == 1;
   int ret = owned ? Vmdb_BeginTransaction(ctx) : 0;
   if (ret < 0) {
      return ret;
   }
   if ((ret = VmhsHostInfo_Populate(ctx)) >= 0) {
      ret = VMHSInitSecPolicy(instance);
   }
   if (owned) {
      // The transaction is committed only if both steps succeeded. An earlier error takes
      // precedence over the result of ending it, so the caller sees the cause and not what
      // followed from it.
      int end = Vmdb_EndTransaction(ctx, ret >= 0);
      ret = ret >= 0 ? end : ret;
   }
   return ret >= 0 ? VMHSPublishConfigLimits(ctx) : ret;
}

}  // namespace

// Lets other sources take the same process-wide lock before they ask RecordLive or InstanceLive.
// The answer holds only while the lock is kept.
std::recursive_mutex &vmhs::PassLock()
{
   return gPassLock;
}

bool vmhs::RecordLive(const VMHSManagedVM *vm)
{
   // Compares addresses and does not read the record, so it can be asked about a pointer whose
   // record may have been freed. The caller holds PassLock, since the set changes under it.
   return gLiveVMs.count(const_cast<VMHSManagedVM *>(vm)) != 0;
}

bool vmhs::InstanceLive(const VMHSInstance *instance)
{
   return gLive.count(const_cast<VMHSInstance *>(instance)) != 0;
}

extern "C" {

void VMHSTest_FailNextUnsets(int count)
{
   std::lock_guard<std::recursive_mutex> guard(gPassLock);
   gFailNextUnsets = count;
}

void VMHSSetErrorText(VMHSInstance *instance, const char *format, ...)
{
   // The old text is freed before the new one is formatted, so the arguments must not point into
   // the instance's current error text. A null format just clears it.
   free(instance->errorText);
   instance->errorText = nullptr;
   if (format == nullptr) {
      return;
   }
   // Longer messages are cut to 4095 characters and the terminating zero.
   char text[4096];
   va_list args;
   va_start(args, format);
   vsnprintf(text, sizeof text, format, args);
   va_end(args);
   instance->errorText = Util_SafeStrdup(text);
}

/* ---- Creation and teardown ---- */

int VMHS_InitAt(VmdbDb *db, VmdbPollOps *ops, VMHSLaunchFn launch, const char *mountPath,
                VMHSHostFlags flags, VMHSInstance **out, char **message)
{
   *out = nullptr;
   if (message != nullptr) {
      *message = nullptr;
   }
   Undopoint_UseVMConfig(1);
   VMHSInstallOfflineHooks();
   VMHSInstance *instance = new (std::nothrow) VMHSInstance();
   if (instance == nullptr) {
      return VMDB_E_NOMEM;
   }
   // Descriptor 0 would be valid, so -1 marks that there is none. VMHSFree relies on this when the
   // start fails before the wake queue exists.
   instance->wakeFd = -1;
   instance->db = VmdbDb_Retain(db);
   instance->vms = new std::map<std::string, VMHSManagedVM *>();
   instance->mountPath = Dup(mountPath);
   instance->tableLock = MXUser_CreateRecLock("vmhsTqxMxLock", VMHS_LOCK_RANK);
   int ret = 0;
   // A step that explains its failure (the -44 ones, and the refused
   // security policy) hands its text out.
   auto fail = [&](int code) {
      // The caller gets its own copy, made before VMHSFree releases the error text together with
      // the instance.
      if (message != nullptr && instance->errorText != nullptr) {
         *message = Dup(instance->errorText);
      }
      LogFailure("VMHS_InitAt", instance, code);
      // A start that never listed its devices leaves no look-up for a later
      // finder to take as fresh.
      TheDigestLoad().Join();
      HostDeviceInfo_DropSoundPrefetch();
      // VMHSFree expects the pass lock to be held. The instance has not joined gLive yet, but the
      // half-made object is taken apart by the same code as a whole one, which looks at the flags
      // and fields set so far.
      std::lock_guard<std::recursive_mutex> guard(gPassLock);
      VMHSFree(instance);
      return code;
   };
   if (!KeyLocatorState_Create(VMHSKeyLocatorCallback, nullptr, &instance->klState)) {
      return fail(VMDB_E_NOMEM);
   }
   KeyLocatorState_EnableCache(instance->klState);
   // The instance keeps a reference of its own to the poll operations, given back in VMHSFree.
   // Without operations the start still works, but no wake-up is delivered, and teardown has to go
   // through VMHS_Exit with wakeOnly false.
   if (ops != nullptr) {
      ops->Retain(ops);
      instance->ops = ops;
   }
   instance->flags = flags;
   instance->threadLimit = VMHS_DEFAULT_MAX_THREADS;
   instance->threadGate = VMHSThreadGateCreate(VMHS_LOCK_RANK);
   bool minimal = (flags & VMHS_HOST_FLAG_MINIMAL) != 0;
   StartDigestLoad();
   // Failing to make the directory only warns and the start goes on. A minimal start does not try
   // at all.
   if (!minimal && !Util_EnsureDirectory("~/.norvane", 0755)) {
      char *dir = Util_ExpandString("~/.norvane");
      Warning("Cannot create or access directory \"%s\". It is needed to store user "
              "preferences and other information.\n",
              dir != nullptr ? dir : "~/.norvane");
      free(dir);
      Msg_Reset(false);
   }
   if (VMHSDeclareSchema(db) < 0) {
      return fail(VMDB_E_FAIL);
   }
   if ((ret = Vmdb_AllocCtxAt(db, mountPath, &instance->mainCtx)) < 0 ||
       (ret = SetParams(instance->mainCtx, VMHSVmdbCallback, instance, ops)) < 0) {
      return fail(ret);
   }
   instance->launch = launch != nullptr ? launch : VMHS_LaunchVMCb;
   if (!DiskLib_Init()) {
      return fail(VMDB_E_FAIL);
   }
   // Recorded so that VMHSFree pairs DiskLib_Exit with a DiskLib_Init that succeeded, and does not
   // call it after an earlier failure.
   instance->diskLibStarted = true;
   if (!minimal) {
      // The host information reads /proc/cpuinfo (a few tenths of a
      // millisecond of the kernel's time): read here, the text is kept for
      // it, while the crypto library the set-up waits for may still be
      // loading.
      (void)Hostinfo_NumCPUs();
   }
   ret = VMHSHostSetup(instance);
   TheDigestLoad().Join();
   if (ret < 0) {
      return fail(ret);
   }
   Snapshot_Init(false);
   // The main context now stands at the host's root, which PublishHostInfo needs because it writes
   // below the current path.
   if ((ret = Vmdb_SetCurrentPath(instance->mainCtx, instance->rootPath)) < 0) {
      return fail(ret);
   }
   if (!minimal) {
      char *text = nullptr;
      /* The host's information and the configuration limits (some
       * thousands of nodes) go in one transaction: a client sees them all at
       * once, and the tree pays for one commit instead of one per node. */
      if ((ret = VMHSHostDevPopulateLazy(instance->mainCtx)) < 0 ||
          (ret = PublishHostInfo(instance)) < 0) {
         return fail(ret);
      }
      instance->hostDevCallbacks = VmhsHostDev_Init(instance->mainCtx, instance->rootPath);
      ret = VmdbVmCfg_SetSettingsState(instance->mainCtx, instance->rootPath, instance->klState,
                                       nullptr, &text);
      if (ret < 0) {
         if (text != nullptr) {
            VMHSSetErrorText(instance, "%s", text);
         }
         free(text);
         return fail(text != nullptr ? VMDB_E_MESSAGE : ret);
      }
      free(text);
   }
   // The queue, its descriptor and the poll registration are recorded in separate fields:
   // initialized, wakeFd and wakeRegistered. VMHSFree checks each one, so a failure between two of
   // these steps undoes just what was done.
   if (!SyncWaitQ_Init(&instance->wakeQueue, nullptr)) {
      return fail(VMDB_E_FAIL);
   }
   instance->wakeFd = SyncWaitQ_Add(&instance->wakeQueue);
   if (instance->wakeFd < 0) {
      return fail(VMDB_E_FAIL);
   }
   if (ops != nullptr) {
      if (ops->AddFd(ops, VMHSWakeUpCb, instance, 1, instance->wakeFd) < 0) {
         return fail(VMDB_E_FAIL);
      }
      instance->wakeRegistered = true;
   }
   // The served commands are registered before the unserved ones below, which take what is left of
   // the operations the schema declares. The first failure stops the chain.
   if ((ret = VMHSCmdReg_Create(instance->mainCtx, instance, &instance->hostCmds)) < 0 ||
       (ret = VMHSCbRegisterCallbacks(instance)) < 0 ||
       (!minimal && (ret = VMHSUtilFileRegisterCallbacks(instance)) < 0)) {
      return fail(ret);
   }
   // Operations the schema declares and nobody serves end at once.  In
   // minimal mode the file commands stay unregistered.
   ret = VMHSCmdReg_RegisterUnserved(instance->hostCmds, "/user/");
   if (ret >= 0) {
      std::string root = instance->rootPath;
      for (const char *sub : {"cmd/", "util/disk/", "util/vm/", "util/floppy/", "util/cdrom/",
                              "vms/"}) {
         if ((ret = VMHSCmdReg_RegisterUnserved(instance->hostCmds, (root + sub).c_str())) < 0) {
            break;
         }
      }
      if (ret >= 0 && !minimal) {
         ret = VMHSCmdReg_RegisterUnserved(instance->hostCmds, (root + "util/file/").c_str());
      }
   }
   if (ret < 0) {
      return fail(ret);
   }
   // The current path moves to "remoteCaps/" so the flags can be written by bare name, and returns
   // to the root as the chain's last step. If a step fails the path stays where it was, which does
   // not matter because the context is then freed.
   std::string caps = std::string(instance->rootPath) + "remoteCaps/";
   if ((ret = Vmdb_SetCurrentPath(instance->mainCtx, caps.c_str())) >= 0 &&
       (ret = Vmdb_SetBool(instance->mainCtx, "editSettings", true)) >= 0 &&
       (ret = Vmdb_SetBool(instance->mainCtx, "newVM", true)) >= 0 &&
       (ret = Vmdb_SetBool(instance->mainCtx, "snapshot", true)) >= 0 &&
       (ret = Vmdb_SetBool(instance->mainCtx,
                           ProductState_IsProduct(0x45) ? "sharedFolders" : "remoteCDROM",
                           true)) >= 0 &&
       (ret = Vmdb_SetBool(instance->mainCtx, "defaultCDROMRaw", true)) >= 0 &&
       (ret = Vmdb_SetBool(instance->mainCtx, "deleteVM", true)) >= 0) {
      ret = Vmdb_SetCurrentPath(instance->mainCtx, instance->rootPath);
   }
   if (ret < 0) {
      return fail(ret);
   }
   // VMDB_E_EXISTS does not fail the start. The pointer begins as null, so queryModule has a
   // defined value for VmdbCmdMod_Exit if the call leaves it alone.
   VmdbCmdMod *module = nullptr;
   ret = VmdbCmdMod_Init(instance->mainCtx, ops, &module);
   if (ret < 0 && ret != VMDB_E_EXISTS) {
      return fail(ret);
   }
   instance->queryModule = module;
   {
      // Alive only once whole: a wake-up still on its way to a stopped
      // instance whose memory this one reuses finds nothing half made.
      std::lock_guard<std::recursive_mutex> guard(gPassLock);
      gLive.insert(instance);
   }
   *out = instance;
   return 0;
}

int VMHS_Init(VmdbDb *db, VmdbPollOps *ops, VMHSLaunchFn launch, VMHSHostFlags flags,
              VMHSInstance **instance, char **message)
{
   return VMHS_InitAt(db, ops, launch, nullptr, flags, instance, message);
}

// With wakeOnly the instance is only marked, and the poll thread frees it when the wake-up
// arrives; otherwise it is gone when this returns. Either way the caller gives up the pointer. An
// instance that is null or no longer alive is ignored, so a repeated call does nothing.
void VMHS_Exit(VMHSInstance *instance, bool wakeOnly)
{
   if (instance == nullptr) {
      return;
   }
   std::lock_guard<std::recursive_mutex> guard(gPassLock);
   if (gLive.count(instance) == 0) {
      return;
   }
   {
      TableLock lock(instance);
      // Every record is asked to go, but removeSubtree is left as it was, so shutting down does
      // not by itself remove the VMs' parts of the tree.
      for (auto &entry : *instance->vms) {
         entry.second->unmanageRequested = true;
      }
      instance->exiting = true;
   }
   if (wakeOnly) {
      SyncWaitQ_WakeUp(&instance->wakeQueue);
      return;
   }
   // exiting is set, so this runs the pass on the calling thread and then frees the instance. The
   // lock held here is the process-wide one and outlives it.
   WakePass(instance);
}

/* The caller holds gPassLock. */
void VMHSFree(VMHSInstance *instance)
{
   // Leaving the set comes first: a callback still waiting for the pass lock will find the
   // instance gone once it gets the lock, and returns without reading it.
   gLive.erase(instance);
   if (instance->threadGate != nullptr) {
      // Handlers never wait for the teardown; they end on their own.
      while (VMHSThreadGateCount(instance->threadGate) > 0) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      VMHSThreadGateRelease(instance->threadGate);
      instance->threadGate = nullptr;
   }
   VmdbCmdMod_Exit(static_cast<VmdbCmdMod *>(instance->queryModule));
   delete instance->extraArgs;
   if (instance->ops != nullptr) {
      if (instance->wakeRegistered) {
         instance->ops->RemoveFd(instance->ops, VMHSWakeUpCb, instance, 1);
      }
      instance->ops->Release(instance->ops);
   }
   if (instance->wakeFd >= 0) {
      SyncWaitQ_Remove(&instance->wakeQueue, instance->wakeFd);
   }
   VMHSCmdReg_Destroy(instance->hostCmds);
   // Records of VMs that never went offline again: their offline handles
   // must not keep pointing at them.
   if (instance->vms != nullptr) {
      for (auto &entry : *instance->vms) {
         VMHSFreeVM(entry.second);
      }
      delete instance->vms;
   }
   VmhsHostDev_Exit(static_cast<VmhsHostDevCallbacks *>(instance->hostDevCallbacks));
   Vmdb_FreeCtx(instance->mainCtx);
   KeyLocatorState_Destroy(instance->klState);
   free(instance->hostId);
   free(instance->rootPath);
   free(instance->mountPath);
   free(instance->errorText);
   WipeSecret(instance);
   VMHSHostSetupReset();
   if (instance->diskLibStarted) {
      DiskLib_Exit();
   }
   if (instance->tableLock != nullptr) {
      MXUser_DestroyRecLock(instance->tableLock);
   }
   if (instance->wakeQueue.initialized) {
      SyncWaitQ_Destroy(&instance->wakeQueue);
   }
   // The reference taken by VmdbDb_Retain at the start is given back after the main context and
   // the VMs' contexts on this database have been freed.
   VmdbDb_Release(instance->db);
   delete instance;
}

void VMHSFreeVM(VMHSManagedVM *vm)
{
   // The lock is recursive, so callers that already hold it, such as UnmanagePass and VMHSFree,
   // may come through here. Taking the record out of the live set first means that a completion
   // waiting for the lock sees that its record is gone.
   std::lock_guard<std::recursive_mutex> pass(gPassLock);
   gLiveVMs.erase(vm);
   VMHSVMFreePolicyState(vm);
   VMHSCmdReg_Destroy(vm->cmds);
   Vmdb_FreeCtx(vm->vmCtx);
   free(vm->vmPath);
   free(vm->cfgPath);
   free(vm->mountPath);
   free(vm->pendingPowerReq);
   free(vm->pendingPowerCmd);
   free(vm->pendingUpgradeJob);
   free(vm->softOption);
   free(vm->pendingSnapshotCmd);
   free(vm->watchedSubCmd);
   KeyLocatorState_Destroy(vm->klState);
   delete vm->extraArgs;
   delete vm->options;
   delete vm->launchWaiters;
   // Others may still hold references to the offline handle, so it can outlive this record. The
   // hooks carry a pointer to the record and are cleared before the reference is given up.
   if (vm->offline != nullptr) {
      ZestroOffline_ClearHostHooksRecord(vm->offline);
   }
   ZestroOnline_Release(vm->online);
   ZestroOffline_Release(vm->offline);
   delete vm;
}

void VMHSWakeUpCb(void *data)
{
   // The lock is taken before the look-up, and data is used as an address until the instance is
   // found in gLive. A wake-up that was already on its way when the instance was freed ends here.
   std::lock_guard<std::recursive_mutex> guard(gPassLock);
   VMHSInstance *instance = static_cast<VMHSInstance *>(data);
   if (gLive.count(instance) == 0) {
      return;
   }
   WakePass(instance);
}

void VMHSUnmanageImpl(void *data)
{
   // WakePass queued this, and the instance may have been freed in between, so the check made
   // there is repeated before the pass reads anything.
   std::lock_guard<std::recursive_mutex> guard(gPassLock);
   VMHSInstance *instance = static_cast<VMHSInstance *>(data);
   if (gLive.count(instance) != 0) {
      UnmanagePass(instance);
   }
}

/* ---- Managing VMs ---- */

int VMHS_ManageVM(VMHSInstance *instance, const char *cfgPath, Dictionary *dict,
                  int32_t manageFlags, void *clientData, KeySafeUserRing *ring,
                  const char *keyCache, char *vmPath, char **message)
{
   static const char kFn[] = "VMHS_ManageVM";
   if (message != nullptr) {
      *message = nullptr;
   }
   // Text left by an earlier call is cleared, so that VMHS_GetErrorText does not explain this call
   // with an old failure.
   VMHSSetErrorText(instance, nullptr);
   if (cfgPath == nullptr || cfgPath[0] == '\0') {
      return VMDB_E_INVALIDARG;
   }
   char *full = File_FullPath(cfgPath);
   if (full == nullptr) {
      return VMDB_E_NOMEM;
   }
   norvane::FreePtr<char> freeFull(full);
   if (!File_Exists(full)) {
      return -55;
   }
   // vmPath is filled in before the table is consulted, so the caller also gets the path when the
   // VM turns out to be managed already.
   int ret = VmdbVmCfg_GetVMPath(full, instance->hostId, vmPath);
   if (ret < 0) {
      return ret;
   }
   {
      TableLock lock(instance);
      VMHSManagedVM *vm = FindVM(instance, vmPath);
      if (vm != nullptr) {
         // Managing a VM that waits to be unmanaged withdraws the request and keeps the old record
         // and its handles; the result is then 0, as for a new VM. If there was no request pending
         // the result is 1, and nothing changes.
         bool wasFlagged = vm->unmanageRequested;
         vm->unmanageRequested = false;
         return wasFlagged ? 0 : 1;
      }
   }
   ZestroOffline *offline = ZestroOffline_New();
   if (offline == nullptr) {
      Log("%s: failed to allocate the zestro offline object\n", kFn);
      return VMDB_E_NOMEM;
   }
   ZestroOnline *online = ZestroOnline_NewOnDb(instance->db, instance->ops, vmPath, offline);
   if (online == nullptr) {
      Log("%s: failed to allocate the zestro online object\n", kFn);
      ZestroOffline_Release(offline);
      return VMDB_E_NOMEM;
   }
   bool minimal = (instance->flags & VMHS_HOST_FLAG_MINIMAL) != 0;
   ZestroResult result;
   Zestro_InitResult(&result);
   if (!ZestroOffline_Init(offline, KeepResult, &result, full, !minimal, nullptr, ring,
                           keyCache)) {
      // The text is stored before the result is worked out, because a result of VMDB_E_MESSAGE
      // refers the caller to it. The messages belong to result and are used before
      // Zestro_ClearResult below.
      char *text = Msg_FormatList(result.msgList);
      VMHSSetErrorText(instance, "%s", text != nullptr ? text : "");
      free(text);
      Log("%s: failed to initialize the zestro offline object\n", kFn);
      MsgList_Log(result.msgList);
      ret = ResultOfOpenFailure(result.msgList);
   } else {
      ret = VMHS_ManageVMZestro(instance, full, dict, manageFlags, clientData, ring, keyCache,
                                online, message);
   }
   Zestro_ClearResult(&result);
   if (ret < 0) {
      LogFailure(kFn, instance, ret);
      // VMHS_ManageVMZestro may already have handed its text to the caller, so a copy of the error
      // text is given only if message is still empty.
      if (ret == VMDB_E_MESSAGE && message != nullptr && *message == nullptr) {
         *message = Dup(instance->errorText);
      }
   }
   // These are the references made in this function. A record that was set up holds its own, so
   // both are released after success and failure alike.
   ZestroOnline_Release(online);
   ZestroOffline_Release(offline);
   return ret;
}

int VMHS_ManageVMZestro(VMHSInstance *instance, const char *cfgPath, Dictionary *dict,
                        int32_t manageFlags, void *clientData, KeySafeUserRing *ring,
                        const char *keyCache, ZestroOnline *online, char **message)
{
   static const char kFn[] = "VMHS_ManageVMZestro";
   if (message != nullptr) {
      *message = nullptr;
   }
   VMHSManagedVM *vm = new (std::nothrow) VMHSManagedVM();
   if (vm != nullptr) {
      // The record becomes known as live before its address is given to any callback, since the
      // hooks and contexts set up below carry it as their data.
      std::lock_guard<std::recursive_mutex> pass(gPassLock);
      gLiveVMs.insert(vm);
   }
   if (vm == nullptr) {
      return VMDB_E_NOMEM;
   }
   vm->instance = instance;
   vm->manageFlags = manageFlags;
   vm->clientData = clientData;
   vm->launchWaiters = new std::list<std::pair<VMHSLaunchWaiterFn, void *>>();
   bool inserted = false;
   char *text = nullptr;
   int ret = 0;
   // Undoes a manage at whatever step it failed. A pending text becomes the instance's error text
   // and then passes to the caller, or is freed if there is no message to fill. The table lock may
   // already be held by this thread, which works because it is recursive. The entry is erased
   // before VMHSFreeVM, which frees the vmPath it is found by.
   auto fail = [&](int code) {
      if (text != nullptr) {
         VMHSSetErrorText(instance, "%s", text);
         if (message != nullptr) {
            *message = text;
            text = nullptr;
         }
         code = code == 0 ? VMDB_E_MESSAGE : code;
      }
      free(text);
      LogFailure(kFn, instance, code);
      TableLock lock(instance);
      if (inserted) {
         instance->vms->erase(vm->vmPath);
      }
      VMHSFreeVM(vm);
      return code;
   };
   ZestroOffline *offline = ZestroOnline_GetOfflineClient(online);
   if (offline == nullptr) {
      return fail(VMDB_E_INVALIDARG);
   }
   if (ZestroOffline_GetHostHooksRecord(offline) != nullptr) {
      /* A record let go of, whose pass has not run yet, still holds the
       * handle: run the pass now, so that a mount right after an unmount
       * does not depend on how soon the poll thread gets to it. */
      std::lock_guard<std::recursive_mutex> pass(gPassLock);
      if (gLive.count(instance) != 0) {
         UnmanagePass(instance);
      }
   }
   if (ZestroOffline_GetHostHooksRecord(offline) != nullptr) {
      // An offline handle can serve one record at a time, so one that is still claimed after the
      // pass is refused with -65. vm->offline is not set yet, so VMHSFreeVM would not release this
      // reference and it is given back here.
      ZestroOffline_Release(offline);
      return fail(-65);
   }
   // From here on the record owns both references, the new one on the online handle and the one
   // ZestroOnline_GetOfflineClient returned, and VMHSFreeVM releases them.
   vm->online = ZestroOnline_AddRef(online);
   vm->offline = offline;
   ZestroOfflineHostHooks hooks{};
   hooks.vmRecord = vm;
   hooks.manageFlagsNotNegative = manageFlags >= 0;
   hooks.keyLocatorCallback = VMHSKeyLocatorCallback;
   hooks.mountStateCallback = VMHSVMMountStateCb;
   hooks.reloadCallback = VMHSVMReloadCb;
   ZestroOffline_SetHostHooks(offline, &hooks);

   vm->cfgPath = Dup(cfgPath);
   char vmPath[VMDB_PATH_SIZE];
   // The online handle's own path is preferred, so that the record is filed under the path the
   // handle works with. If no context can be cloned, the path is computed from the configuration
   // file's path and the host id.
   VmdbCtx *probe = ZestroOnlineCloneCmdCtx(online, VMDB_CLONE_ROOT);
   ret = probe != nullptr ? Vmdb_GetCurrentPath(probe, vmPath)
                          : VmdbVmCfg_GetVMPath(cfgPath, instance->hostId, vmPath);
   Vmdb_FreeCtx(probe);
   if (ret < 0) {
      return fail(ret);
   }
   vm->vmPath = Dup(vmPath);
   vm->mountPath = Dup(instance->mountPath);
   if (!KeyLocatorState_Create(VMHSKeyLocatorCallback, nullptr, &vm->klState)) {
      return fail(VMDB_E_NOMEM);
   }
   KeyLocatorState_EnableCache(vm->klState);
   if ((ret = Vmdb_AllocCtxAt(instance->db, instance->mountPath, &vm->vmCtx)) < 0 ||
       (ret = SetParams(vm->vmCtx, VMHSVMVmdbCallback, vm, instance->ops)) < 0 ||
       (ret = VMHSCmdReg_Create(vm->vmCtx, instance, &vm->cmds)) < 0 ||
       (ret = VMHSVMCbRegisterCallbacks(vm, instance->flags)) < 0) {
      return fail(ret);
   }
   std::string cmdArray = std::string(vm->vmPath) + "cmd/";
   if ((ret = VMHSCmdReg_RegisterUnserved(vm->cmds, cmdArray.c_str())) < 0) {
      return fail(ret);
   }
   TableLock lock(instance);
   // VMHS_ManageVM looked the path up earlier but released the lock while it opened the
   // configuration. If two callers manage the same VM at once, both can get this far; the second
   // finds the first one's record here and fails with VMDB_E_EXISTS.
   if (FindVM(instance, vm->vmPath) != nullptr) {
      return fail(VMDB_E_EXISTS);
   }
   instance->vms->emplace(vm->vmPath, vm);
   // From now on a failure must also take the entry out of the table. The flag matters after the
   // VMDB_E_EXISTS case above, where the entry found under this path belongs to another record and
   // must stay.
   inserted = true;
   if (keyCache != nullptr && keyCache[0] != '\0') {
      KeyLocatorError err = KeyLocatorState_ImportCache(vm->klState, keyCache, strlen(keyCache));
      if (err != 0) {
         Log("%s: Could not import input key cache: %s\n", kFn, KeyLocator_Err2String(err));
         return fail(VMDB_E_FAIL);
      }
   }
   if ((ret = VMHSVMLoadConfig(vm, dict, ring, &text)) < 0) {
      return fail(ret);
   }
   if (TarnPolicy_IsManagedVM(vm->cfgPath)) {
      TarnPolicy_SetCurrentVM(vm->cfgPath);
   }
   if ((ret = VMHSVMLoadPolicy(vm, false, &text)) < 0) {
      return fail(ret);
   }
   VmdbCtx *ctx = nullptr;
   if ((ret = Vmdb_AllocCtxAt(instance->db, instance->mountPath, &ctx)) >= 0) {
      ret = VMHSSaveKeyLocatorCache(ctx, vm);
      Vmdb_FreeCtx(ctx);
   }
   if (ret < 0) {
      return fail(ret);
   }
   if ((manageFlags & VMHS_MANAGE_LAUNCH) != 0) {
      // The table lock is still held during this call, so the record cannot be freed before the
      // launch function returns. What becomes of the launch does not change the result: the VM is
      // managed either way.
      instance->launch(instance, vm->vmPath, vm->cfgPath, true, clientData, false, false);
   }
   return 0;
}

// Returns 1 for a missing argument or an unknown VM, and 0 once the request is noted. The record
// is still in the table then and goes in a later pass. A second call replaces removeSubtree: true
// followed by false leaves the subtree in place if no pass ran in between.
int VMHS_UnmanageVM(VMHSInstance *instance, const char *vmPath, bool removeSubtree)
{
   if (instance == nullptr || vmPath == nullptr) {
      return 1;
   }
   {
      TableLock lock(instance);
      VMHSManagedVM *vm = FindVM(instance, vmPath);
      if (vm == nullptr) {
         return 1;
      }
      vm->unmanageRequested = true;
      vm->removeSubtree = removeSubtree;
   }
   SyncWaitQ_WakeUp(&instance->wakeQueue);
   return 0;
}

int VMHS_ReloadConfig(VMHSInstance *instance, const char *cfgPath, Dictionary *dict)
{
   char vmPath[VMDB_PATH_SIZE];
   int ret = VMHS_GetVMPath(instance, cfgPath, vmPath);
   if (ret != 0) {
      // VMHS_GetVMPath returns 1 for a null instance, which is turned into a negative error here
      // so that a result of 0 or more means success.
      return ret < 0 ? ret : VMDB_E_INVALIDARG;
   }
   TableLock lock(instance);
   VMHSManagedVM *vm = FindVM(instance, vmPath);
   if (vm == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   // The configuration is read again only while the VM is offline or launching. In the other
   // states the call reports success without reading anything.
   if (vm->mountState != VMHS_VM_OFFLINE && vm->mountState != VMHS_VM_LAUNCH) {
      return 0;
   }
   char *text = nullptr;
   ret = VMHSVMLoadConfig(vm, dict, nullptr, &text);
   if (ret < 0) {
      Warning("VMHS: Failed to reload config state for: %s, %s, %s\n", cfgPath,
              Vmdb_Err2String(ret), text != nullptr ? text : "");
   }
   free(text);
   return ret;
}

/* ---- Look-ups ---- */

int VMHS_GetVMPath(VMHSInstance *instance, const char *cfgPath, char *vmPath)
{
   if (instance == nullptr) {
      return 1;
   }
   if (cfgPath == nullptr || cfgPath[0] == '\0') {
      return VMDB_E_INVALIDARG;
   }
   // The path is computed from the configuration path and the host id, with no look at the table,
   // so a result of 0 does not mean that the VM is managed.
   return VmdbVmCfg_GetVMPath(cfgPath, instance->hostId, vmPath);
}

// path must have room for VMDB_PATH_SIZE bytes. It is left untouched when -9 is returned.
int VMHS_GetHostPath(VMHSInstance *instance, char *path)
{
   if (instance == nullptr || instance->rootPath == nullptr) {
      return -9;
   }
   snprintf(path, VMDB_PATH_SIZE, "%s", instance->rootPath);
   return 0;
}

// The caller owns the returned copy and releases it with free.
char *VMHS_GetHostId(VMHSInstance *instance)
{
   return instance != nullptr ? Dup(instance->hostId) : nullptr;
}

// The text still belongs to the instance and is valid until the next VMHSSetErrorText, which
// VMHS_ManageVM calls as it starts. A caller that needs it longer must copy it.
const char *VMHS_GetErrorText(VMHSInstance *instance)
{
   return instance != nullptr ? instance->errorText : nullptr;
}

bool VMHS_GetOnlineHandle(VMHSInstance *instance, const char *vmPath, ZestroOnline **handle)
{
   *handle = nullptr;
   if (instance == nullptr) {
      return false;
   }
   TableLock lock(instance);
   VMHSManagedVM *vm = FindVM(instance, vmPath);
   // A VM marked for unmanaging is treated as gone even though its record is still in the table.
   // The new reference is taken under the lock, before a pass could free the record, and the
   // caller has to release it.
   if (vm == nullptr || vm->unmanageRequested) {
      return false;
   }
   *handle = ZestroOnline_AddRef(vm->online);
   return true;
}

bool VMHS_GetOfflineHandle(VMHSInstance *instance, const char *vmPath, ZestroOffline **handle)
{
   *handle = nullptr;
   if (instance == nullptr) {
      return false;
   }
   TableLock lock(instance);
   VMHSManagedVM *vm = FindVM(instance, vmPath);
   if (vm == nullptr || vm->unmanageRequested) {
      return false;
   }
   *handle = ZestroOffline_AddRef(vm->offline);
   return true;
}

/* ---- Settings ---- */

int VMHS_SetTqxArgs(VMHSInstance *instance, const char *const *args)
{
   TableLock lock(instance);
   // The old list is dropped before the new one is checked, so a call with more than VMHS_MAX_ARGS
   // arguments fails and also leaves the instance with none. A null or empty array simply clears
   // them.
   delete instance->extraArgs;
   instance->extraArgs = nullptr;
   size_t n = CountArgs(args);
   if (n > VMHS_MAX_ARGS) {
      return VMDB_E_INVALIDARG;
   }
   if (n != 0) {
      instance->extraArgs = CopyArgs(args);
   }
   return 0;
}

int VMHS_SetVMTqxArgs(VMHSInstance *instance, const char *cfgPath, const char *const *options,
                      const char *const *args)
{
   char vmPath[VMDB_PATH_SIZE];
   if (VMHS_GetVMPath(instance, cfgPath, vmPath) != 0) {
      return 1;
   }
   TableLock lock(instance);
   VMHSManagedVM *vm = FindVM(instance, vmPath);
   if (vm == nullptr) {
      return 1;
   }
   // As with the instance's arguments, the old lists go first and are not restored if the new
   // arguments are refused.
   delete vm->extraArgs;
   delete vm->options;
   vm->extraArgs = nullptr;
   vm->options = nullptr;
   if (CountArgs(args) > VMHS_MAX_ARGS) {
      return VMDB_E_INVALIDARG;
   }
   vm->options = CopyArgs(options);
   vm->extraArgs = CopyArgs(args);
   return 0;
}

int VMHS_AppendVMOption(VMHSInstance *instance, const char *cfgPath, const char *text)
{
   if (text == nullptr) {
      return 0;
   }
   char vmPath[VMDB_PATH_SIZE];
   if (VMHS_GetVMPath(instance, cfgPath, vmPath) != 0) {
      return 1;
   }
   TableLock lock(instance);
   VMHSManagedVM *vm = FindVM(instance, vmPath);
   if (vm == nullptr) {
      return 1;
   }
   // The text is joined to an option that already exists, so VMHS_SetVMTqxArgs must have stored at
   // least one. With a first option of "a=1", appending "b=2" gives the single option "a=1,b=2",
   // not a second entry.
   if (vm->options == nullptr || vm->options->empty()) {
      return VMDB_E_NOTFOUND;
   }
   std::string &first = vm->options->front();
   first = first + "," + text;
   return 0;
}

int VMHS_SetTqxSecret(VMHSInstance *instance, const uint8_t *secret, size_t length)
{
   // The previous secret is wiped whatever comes next, so a length of 0 is the way to clear it,
   // and a refused length leaves no secret set.
   WipeSecret(instance);
   // secretLength is a uint8_t: 255 is the longest length it can hold, and 256 would be stored as
   // 0.
   if (length >= 256) {
      return VMDB_E_INVALIDARG;
   }
   if (length == 0) {
      return 0;
   }
   instance->secret = static_cast<uint8_t *>(malloc(length));
   if (instance->secret == nullptr) {
      return VMDB_E_NOMEM;
   }
   memcpy(instance->secret, secret, length);
   instance->secretLength = (uint8_t)length;
   return 0;
}

void VMHS_SetLocale(VMHSInstance *, const char *locale)
{
   Msg_SetLocale(locale, "norvane");
}

void VMHS_SetMaxCmdThreads(VMHSInstance *instance, uint32_t limit)
{
   instance->threadLimit = limit;
}

/* ---- Small services of the other files ---- */

int VMHSGetExecState(VmdbCtx *ctx, const char *vmPath)
{
   // The order gives the result: "suspended" is at index 2, so 2 is returned. A node that cannot
   // be read and a name not in the list both give 0, the same answer as "poweredOff".
   static const char *const kNames[] = {"poweredOff", "poweredOn", "suspended",
                                        "fastSuspended"};
   std::string node = std::string(vmPath) + "tqx/execState/val";
   char value[32];
   if (Vmdb_Get(ctx, node.c_str(), value, sizeof value) < 0) {
      return 0;
   }
   for (int i = 0; i < 4; i++) {
      if (strcmp(value, kNames[i]) == 0) {
         return i;
      }
   }
   return 0;
}

int VMHSSetVMState(VMHSManagedVM *vm, int32_t state)
{
   static const char *const kNames[] = {"offline", "launch", "mount", "online", "unmount"};
   // state indexes kNames below, so a value outside the five states stops here instead of reading
   // past the array.
   VERIFY(state >= 0 && state <= VMHS_VM_UNMOUNT);
   VmdbCtx *ctx = nullptr;
   int ret = Vmdb_CloneCtx(vm->vmCtx, 15, &ctx);
   if (ret >= 0 && (ret = Vmdb_SetCurrentPath(ctx, vm->vmPath)) >= 0) {
      ret = Vmdb_Set(ctx, "vmstate", kNames[state]);
   }
   Vmdb_FreeCtx(ctx);
   // The tree is written first and the record follows only if that worked, so mountState does not
   // run ahead of what clients see in "vmstate".
   if (ret >= 0) {
      vm->mountState = state;
   }
   return ret;
}

int VMHSIsBusy(VmdbCtx *ctx, const char *vmPath)
{
   std::string array = std::string(vmPath) + "vmhsBusy/#";
   uint32_t count = 0;
   int ret = Vmdb_GetNumChildren(ctx, array.c_str(), &count);
   if (ret < 0) {
      return ret;
   }
   // 0 means busy and 1 means idle, so the result must not be read as a boolean; negative values
   // are errors. One remaining mark is enough to keep the VM busy.
   return count > 0 ? 0 : 1;
}

int VMHSSetBusy(VmdbCtx *ctx, const char *vmPath, const char *cmdPath, bool busy)
{
   // The mark is named by a hash of the command's path, so commands running at the same time have
   // separate marks, and clearing one needs the same cmdPath that set it. The leaf of the path is
   // stored inside as the command's name.
   char *hash = VmdbVmCfgHashPath(cmdPath, nullptr);
   char leaf[VMDB_PATH_SIZE];
   int ret = hash != nullptr ? VmdbUtil_GetPathLeaf(cmdPath, leaf) : VMDB_E_NOMEM;
   // As in PublishHostInfo, an open transaction of the caller is joined and left open; otherwise
   // the change gets one of its own, which is committed if the write succeeded.
   bool owned = Vmdb_TransactionIdle(ctx) == 1;
   if (ret >= 0 && owned) {
      ret = Vmdb_BeginTransaction(ctx);
   }
   if (ret >= 0) {
      std::string mark = std::string(vmPath) + "vmhsBusy/#" + hash + "/";
      ret = busy ? Vmdb_Set(ctx, (mark + "cmdName").c_str(), leaf) : Vmdb_Unset(ctx, mark.c_str());
      if (owned) {
         int end = Vmdb_EndTransaction(ctx, ret >= 0);
         ret = ret >= 0 ? end : ret;
      }
   }
   free(hash);
   if (ret < 0) {
      Log("%s failed: ret = %s\n", "VMHSSetBusy", Vmdb_Err2String(ret));
   }
   return ret;
}

int VMHSAddLaunchWaiter(VMHSManagedVM *vm, VMHSLaunchWaiterFn fn, void *clientData)
{
   // Waiters are accepted while the VM is offline or launching. Past that point the launch they
   // would wait for has already been answered, or the VM is on its way out, so the caller gets
   // VMDB_E_BADSTATE.
   if (vm->mountState == VMHS_VM_MOUNT || vm->mountState == VMHS_VM_ONLINE ||
       vm->mountState == VMHS_VM_UNMOUNT) {
      return VMDB_E_BADSTATE;
   }
   vm->launchWaiters->emplace_back(fn, clientData);
   return 0;
}

void VMHSFireLaunchWaiters(VMHSManagedVM *vm, int success, const char *message)
{
   while (!vm->launchWaiters->empty()) {
      // The waiter is copied and removed before it is called, so it is called once even if it
      // leads back into this function. A waiter added during a call is reached by the same loop.
      auto waiter = vm->launchWaiters->front();
      vm->launchWaiters->pop_front();
      waiter.first(vm, success, message, waiter.second);
   }
}

}  // extern "C"
