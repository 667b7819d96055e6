/*
 * Power operations of a VM handle (see tarnVMPower.h) and what follows
 * a VM's power state: the tree-database watch on its execution state, the
 * completion of every power operation, and the end of the VM's pending
 * operations when it is seen powered off or suspended.
 *
 * The power-state word is atomic (tarnVM.h): the connection thread
 * reads it without the VM's lock, and the completions of power off and
 * suspend run without it.  Every change made here is followed by event 5
 * on the VM handle.
 */
#include "tarn/vm/tarnVMPower.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/vm/tarnVMMessages.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnMsg.h"
#include "log/log.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"

namespace {

// Clearing this mask ends whatever transition was under way. It is used when a final state is set
// from outside an operation's own finish.
constexpr int32_t kTransitions = 0x895;   /* the *ING bits and RESETTING */
constexpr int kSlotPowerOp = 24;
constexpr int kSlotSuspendAndResume = 51;

/* The payload of opcodes 0-3 and 171.  The reply layer reads the options
 * as the payload's first word. */
struct PowerPayload {
   uint32_t options;
   TarnHandle propertyList;   /* one reference, 0: none */
   bool vmdbCommandDone;
};

// Gives back the one reference NewOp took on the property list; a list of 0 means that none was
// taken.
void FreePayload(void *data)
{
   PowerPayload *p = static_cast<PowerPayload *>(data);
   if (p != nullptr && p->propertyList != 0) {
      Tarn_ReleaseHandle(p->propertyList);
   }
   delete p;
}

// The cast holds for operations made by NewOp. For others the result must not be read, which is
// why CastwellPowerOnCommandDone tests the op code before it looks inside.
PowerPayload *Payload(const CastwellAsyncOp *op)
{
   return op != nullptr ? static_cast<PowerPayload *>(op->payload) : nullptr;
}

// Borrowed from the VM, valid as long as vm->path is. The empty string keeps log lines usable for
// a VM without a path.
const char *VmName(const CastwellVM *vm)
{
   return vm != nullptr && vm->path != nullptr ? vm->path : "";
}

void Report(CastwellVM *vm)
{
   if (CastwellHandleState *s = CastwellVMHandleState(vm)) {
      TQXI_ReportEvent(s, TARN_EVENTTYPE_POWER_STATE, 0);
   }
}

/* Clears then sets bits; TRUE when the word changed. */
bool Change(CastwellVM *vm, int32_t clear, int32_t set)
{
   int32_t before = CastwellVMGetPowerState(vm);
   // Set wins over clear when a bit is in both masks. From 0x6, clearing 0x4 and setting 0x1 gives
   // 0x3 and TRUE; clearing 0x8 and setting 0x2 leaves 0x6 and returns FALSE.
   int32_t after = (before & ~clear) | set;
   CastwellVMSetPowerState(vm, after);
   return after != before;
}

// True when at least one of the bits is set, so a combined mask asks "either", not "both".
bool Has(const CastwellVM *vm, int32_t bits)
{
   return (CastwellVMGetPowerState(vm) & bits) != 0;
}

// The connection and the state word change at different moments, so callers that need to know
// whether a VM is reachable test the socket and not just the powered-on bit.
bool HasSocket(const CastwellVM *vm)
{
   return vm->liveState != nullptr && vm->liveState->connection.socket != nullptr;
}

TarnHandle VmHandleId(const CastwellVM *vm)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   return s != nullptr ? s->id.load() : 0;
}

/* The VM behind a handle with its state, or NULL. */
CastwellVM *LookUp(TarnHandle handle, CastwellHandleState **state)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_VM, &object);
   *state = s;
   return s != nullptr ? static_cast<CastwellVM *>(object) : nullptr;
}

// Holds a handle's lock for the scope, with a way to give it back early. That is needed because
// many paths release the lock before they finish a job or send a message.
class Locked {
public:
   explicit Locked(CastwellHandleState *s) : s_(s) { CastwellSDKLockHandleState(s_); }
   ~Locked() { Unlock(); }
   void Unlock()
   {
      if (s_ != nullptr) {
         CastwellSDKUnlockHandleState(s_);
         // Makes a second Unlock, and the destructor after an explicit one, do nothing.
         s_ = nullptr;
      }
   }
   // A copy would give the same lock back twice.
   Locked(const Locked &) = delete;
   Locked &operator=(const Locked &) = delete;

private:
   CastwellHandleState *s_;
};

/* The working copy's VM of a VM handle, or NULL. */
CastwellVM *WorkingCopyOf(CastwellVM *vm)
{
   // Operations may be queued on the working copy as well as on the VM itself, which is why
   // TarnFinishJobsOnPowerOff goes through both.
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr || s->workingCopy == nullptr || s->workingCopy->typeObject == nullptr) {
      return nullptr;
   }
   return static_cast<CastwellVM *>(s->workingCopy->typeObject);
}

// NULL means the VM's class has no handler of its own for the slot, and the caller then takes the
// general road or refuses.
void *ClassSlot(const CastwellVM *vm, int slot)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr || s->ops == nullptr) {
      return nullptr;
   }
   return reinterpret_cast<void *const *>(s->ops)[slot];
}

/* An operation of the VM with its payload, or NULL (then the job is done). */
CastwellAsyncOp *NewOp(int32_t opCode, CastwellAsyncOpStartFn start, CastwellVM *vm,
                       TarnHandle job, int32_t options, TarnHandle list)
{
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(opCode, start, CastwellFinishPowerOpAsyncOp,
                                                      nullptr, vm, job);
   if (op == nullptr) {
      return nullptr;
   }
   PowerPayload *p = new PowerPayload{(uint32_t)options, 0, false};
   // The handle is stored just when the reference was obtained, so FreePayload releases exactly
   // what was taken.
   if (list != 0 && Tarn_AddRefHandle(list) == TARN_OK) {
      p->propertyList = list;
   }
   op->payload = p;
   op->payloadFree = FreePayload;
   return op;
}

/* Keeps a power-on's options and list on the VM. */
void StorePowerOn(CastwellVM *vm, int32_t options, TarnHandle list)
{
   // Both callers hold the VM lock. The options and list live on the VM, not in the payload,
   // because the two ways of powering on read them from there.
   vm->powerOnOptions = options;
   // The new reference is taken before the old one is released, so storing the same handle again
   // does not let its count touch zero. A list of 0 leaves an earlier list in place.
   if (list != 0 && Tarn_AddRefHandle(list) == TARN_OK) {
      if (vm->powerOnPropertyList != 0) {
         Tarn_ReleaseHandle(vm->powerOnPropertyList);
      }
      vm->powerOnPropertyList = list;
   }
}

TarnHandle Done(TarnHandle job, TarnHandle vmHandle, TarnError err)
{
   TarnJob_ReportResultFromOneVM(job, vmHandle, err);
   return job;
}

/* A bad VM handle is still answered through a job, so the caller gets a job to
   wait on either way; false means *job already carries the outcome. */
bool OpenPowerJob(const char *fn, TarnHandle vmHandle, TarnEventProc callback, void *clientData,
                  TarnHandle *job, CastwellVM **vm, CastwellHandleState **s)
{
   *job = TarnJob_CreateJobWithCallback(callback, clientData);
   // On false the caller simply returns *job: it is 0 when no job could be made, and otherwise a
   // job that already has its error.
   if (*job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return false;
   }
   *vm = LookUp(vmHandle, s);
   if (*vm == nullptr || (*vm)->liveState == nullptr) {
      Done(*job, vmHandle, TARN_LOG_ERROR(TARN_E_INVALID_ARG, "%s", fn));
      return false;
   }
   return true;
}

/* The string property of a property-list handle, or "" (heap). */
char *ListString(TarnHandle list, int32_t id)
{
   // The caller owns the string. When the property cannot be read the result is NULL, so callers
   // test for that and not for an empty text.
   char *value = nullptr;
   if (TarnPropertyList_GetProperties(list, id, &value, 0) != TARN_OK) {
      free(value);
      value = nullptr;
   }
   return value;
}

void WipeAndFree(char *text)
{
   if (text != nullptr) {
      // explicit_bzero is used because a plain memset just before free may be dropped by the
      // optimizer as having no effect.
      explicit_bzero(text, strlen(text));
      free(text);
   }
}

bool IsDirectory(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool EndsWithNoCase(const char *text, const char *suffix)
{
   size_t n = strlen(text), m = strlen(suffix);
   // The length test keeps the pointer inside text: for "status/" (7) against "/status/" (8) it
   // stops before the subtraction could go below the start.
   return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

void StartConnect(CastwellVM *vm, const char *fn, const char *why)
{
   Log("%s: %s, opening automation socket.\n", fn, why);
   TarnVM_AsyncOpenMessagePipeToVM(vm, false, false);
}

}  // namespace

extern "C" {

int32_t CastwellVMNormalizePowerOptions(int32_t options)
{
   // The two steps depend on their order: the first can set RUN_SCRIPTS, which the second then
   // sees. REQUIRE_SCRIPTS with DONT_RUN_SCRIPTS and USE_POWERTYPE_CONFIG ends as REQUIRE_SCRIPTS
   // with RUN_SCRIPTS. An explicit choice about scripts overrides the configured one.
   if ((options & TARN_VMPOWEROP_REQUIRE_SCRIPTS) != 0) {
      options = (options & ~TARN_VMPOWEROP_DONT_RUN_SCRIPTS) | TARN_VMPOWEROP_RUN_SCRIPTS;
   }
   if ((options & (TARN_VMPOWEROP_RUN_SCRIPTS | TARN_VMPOWEROP_DONT_RUN_SCRIPTS)) != 0) {
      options &= ~TARN_VMPOWEROP_USE_POWERTYPE_CONFIG;
   }
   return options;
}

bool CastwellPowerOnCommandDone(const CastwellAsyncOp *op)
{
   // Lets TarnFinishJobsOnPowerOff tell a VM that stopped after its start command was done
   // (success) from one that stopped before it (failure).
   const PowerPayload *p = Payload(op);
   return op != nullptr && op->opCode == TARN_COMMAND_VM_POWERON && p != nullptr &&
          p->vmdbCommandDone;
}

TarnError CastwellSetTQXLaunchArgs(const char *const *args)
{
   VMHSInstance *services = CastwellGetHostServices();
   // Without host services there is nobody to hand arguments to, and that counts as success.
   if (services == nullptr) {
      return TARN_OK;
   }
   std::vector<const char *> all;
   if ((CastwellGetConnectOptions() & 0x12u) == 0) {
      all.push_back("-s");
      all.push_back("tqx.noUIBuildNumberCheck=TRUE");
   }
   // args may be NULL, or a list ended by NULL. The default pair comes first and the caller's
   // words follow in their order.
   for (size_t i = 0; args != nullptr && args[i] != nullptr; i++) {
      all.push_back(args[i]);
   }
   all.push_back(nullptr);
   return VMHS_SetTqxArgs(services, all.data()) < 0 ? (TarnError)TARN_E_VMDB : (TarnError)TARN_OK;
}

/* ---- Power on ---- */

TarnHandle TarnVM_PowerOn(TarnHandle vmHandle, int32_t options, TarnHandle propertyList,
                          TarnEventProc callback, void *clientData)
{
   static const char *fn = "TarnVM_PowerOn";
   TarnHandle job = 0;
   CastwellVM *vm = nullptr;
   CastwellHandleState *s = nullptr;
   if (!OpenPowerJob(fn, vmHandle, callback, clientData, &job, &vm, &s)) {
      return job;
   }
   Locked lock(s);
   // A state bit or an open socket is enough to count as running. The job then succeeds without an
   // operation being made.
   if (Has(vm, TARN_POWERSTATE_POWERING_ON | TARN_POWERSTATE_POWERED_ON) || HasSocket(vm)) {
      Log("%s for VM (%s). The VM is already powered on.\n", fn, VmName(vm));
      lock.Unlock();
      return Done(job, vmHandle, TARN_OK);
   }
   // Reached when the VM is not running. This option asks just for a connection, so it must not
   // lead to a start.
   if ((options & TARN_VMPOWEROP_CONNECT_TO_RUNNING_VM) != 0) {
      Log("%s for VM (%s). The VM is not powered on and TARN_VMPOWEROP_CONNECT_TO_RUNNING_VM "
          "flag is set.\n",
          fn, VmName(vm));
      lock.Unlock();
      return Done(job, vmHandle, TARN_E_VM_NOT_RUNNING);
   }
   // A read-only VM is refused before an operation exists. If the property cannot be read, the
   // power-on goes ahead.
   bool readOnly = false;
   if (Tarn_GetProperties(vmHandle, TARN_PROPERTY_VM_READ_ONLY, &readOnly, 0) == TARN_OK &&
       readOnly) {
      lock.Unlock();
      return Done(job, vmHandle, TARN_LOG_ERROR(TARN_E_CANNOT_START_READ_ONLY_VM, "%s", fn));
   }
   // The payload gets no list; StorePowerOn keeps it on the VM, where the power-on steps look for
   // it.
   CastwellAsyncOp *op =
      NewOp(TARN_COMMAND_VM_POWERON, CastwellExecutePowerOnAsyncOp, vm, job, options, 0);
   if (op == nullptr) {
      lock.Unlock();
      return Done(job, vmHandle, TARN_E_OUT_OF_MEMORY);
   }
   // Must come before the start, since CastwellExecutePowerOnAsyncOp takes its options from the
   // VM.
   StorePowerOn(vm, options, propertyList);
   Payload(op)->vmdbCommandDone = false;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

void CastwellExecutePowerOnAsyncOp(CastwellAsyncOp *op)
{
   static const char *fn = "CastwellExecutePowerOnAsyncOp";
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   if (vm == nullptr || vm->liveState == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   CastwellHandleState *s = CastwellVMHandleState(vm);
   Locked lock(s);
   if ((vm->powerOnOptions & TARN_VMPOWEROP_CONNECT_TO_RUNNING_VM) != 0) {
      lock.Unlock();
      CastwellAsyncOp_FinishAsyncOp(TARN_E_VM_NOT_RUNNING, op);
      return;
   }
   // Has to be tested before the bit is set below, or this operation would take its own mark for
   // another power-on. The second request ends in success and leaves the first to do the work.
   if (Has(vm, TARN_POWERSTATE_POWERING_ON)) {
      /* Another power-on is under way. */
      lock.Unlock();
      CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
      return;
   }
   // Starting a suspended VM is also a resume, so both bits go up together.
   // CastwellFinishPowerOpAsyncOp clears both on error, which is why the failure paths below do
   // not undo them.
   Change(vm, 0,
          TARN_POWERSTATE_POWERING_ON |
             (Has(vm, TARN_POWERSTATE_SUSPENDED) ? TARN_POWERSTATE_RESUMING : 0));
   Report(vm);
   struct stat st;
   if (vm->path == nullptr || stat(vm->path, &st) != 0) {
      Log("VM configuration file '%s' not found.\n", VmName(vm));
      // Attached to the job before the finish, so that the caller can read which file was not
      // found.
      TarnJob_AddStringErrorContext(op->jobHandle, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME,
                                    VmName(vm));
      lock.Unlock();
      CastwellAsyncOp_FinishAsyncOp(TARN_LOG_ERROR(TARN_E_FILE_NOT_FOUND, "%s", fn), op);
      return;
   }
   TarnError err;
   if ((vm->powerOnOptions & TARN_VMPOWEROP_LAUNCH_GUI) != 0) {
      // The graphical road runs under the VM's lock; the other one gives the lock back first.
      err = CastwellVMPowerOnWithGUI(vm);
   } else {
      if ((CastwellGetConnectOptions() & 0x12u) == 0) {
         CastwellSetTQXLaunchArgs(nullptr);
      }
      /* The mount (host services) runs without the VM's lock. */
      lock.Unlock();
      err = CastwellVMPowerOnWithVMDB(vm);
      if (TARN_ERROR_CODE(err) == TARN_E_FILE_ALREADY_LOCKED &&
          (CastwellGetConnectOptions() & 0x10u) == 0) {
         /* The graphical program may hold the configuration: take its lock
          * and give it back, then try once more. */
         FileLockToken *held = nullptr;
         if (TarnGetTqxLockFromUI(op, &held) == TARN_OK && held != nullptr) {
            TarnUnlockTqxFileTakenFromUI(op, held);
            // Tried one more time and no further: a second failure is the result, whatever its
            // reason.
            err = CastwellVMPowerOnWithVMDB(vm);
         }
      }
   }
   // Does nothing on the tree road, where the lock is already back.
   lock.Unlock();
   // Success here means that the start was requested. The operation stays open and is finished
   // later, by the connection or by the tree callback.
   if (err != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
   }
}

char *CastwellVMBuildGUIPathName(int32_t programType, int32_t *foundType)
{
   static const struct {
      int32_t type;
      const char *file;
   } kPrograms[] = {{3, "norvane"}, {4, "dravik"}};
   *foundType = 1;
   std::vector<std::string> dirs;
   // The order of these sources is the order of preference. Sources that are not set are left out.
   if (const char *d = getenv("NORVANE_BINDIR")) {
      dirs.emplace_back(d);
   }
   if (const char *d = CastwellGetProgramDirectory()) {
      dirs.emplace_back(d);
   }
   if (const char *d = getenv("VIRIRAROR")) {
      dirs.emplace_back(d);
   }
   if (char *full = CastwellConfigGetString(nullptr, "norvane.fullpath")) {
      std::string f = full;
      free(full);
      size_t slash = f.rfind('/');
      // Just the directory part is used: "/opt/app/bin/run" gives "/opt/app/bin/". A value without
      // a slash names no directory and is ignored.
      if (slash != std::string::npos) {
         dirs.push_back(f.substr(0, slash + 1));
      }
   }
   for (const auto &row : kPrograms) {
      // Type 1 accepts either program, tried in table order; another type limits the search to its
      // own row.
      if (programType != 1 && row.type != programType) {
         continue;
      }
      std::string dir;
      // The first directory that exists is taken, and later ones are not searched when the program
      // is not in it. With a first entry that does not exist and a second "/usr/bin", type 1 tries
      // /usr/bin/norvane and then /usr/bin/dravik.
      for (const std::string &d : dirs) {
         if (!d.empty() && IsDirectory(d)) {
            dir = d;
            break;
         }
      }
      if (dir.empty()) {
         continue;
      }
      if (dir.back() != '/') {
         dir += '/';
      }
      std::string candidate = dir + row.file;
      /* The program is run, so what counts is the file a link leads to:
       * a link to nothing or to a directory is no program. */
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
         *foundType = row.type;
         // The caller frees the path. When nothing is found the result is NULL and *foundType
         // stays 1.
         return strdup(candidate.c_str());
      }
   }
   return nullptr;
}

TarnError CastwellVMPowerOnWithGUI(CastwellVM *vm)
{
   static const char *fn = "CastwellVMPowerOnWithGUI";
   int32_t programType = 1;
   // If the host type cannot be found out, either program will do.
   if (CastwellVMGetHostTypeOfVm(vm, &programType) != TARN_OK) {
      programType = 1;
   }
   int32_t foundType = 1;
   char *path = CastwellVMBuildGUIPathName(programType, &foundType);
   if (path == nullptr) {
      Log("%s: Failed to find path to the UI executable.\n", fn);
      return TARN_LOG_ERROR(TARN_E_CANNOT_CONNECT_TO_VM, "%s", fn);
   }
   char *extra = nullptr;
   char *password = nullptr;
   if (vm->powerOnPropertyList != 0) {
      extra = ListString(vm->powerOnPropertyList, TARN_PROPERTY_VM_POWER_ON_COMMAND_LINE_PARAM);
      // The password is read just for a VM with a key ring, so it is not brought into memory for
      // others.
      if (vm->keyRing != nullptr) {
         password = ListString(vm->powerOnPropertyList, TARN_PROPERTY_VM_ENCRYPTION_PASSWORD);
      }
   }
   // Captures by reference, so it frees what the pointers hold when it is called. Each way out
   // from here on must run it once, and after the launch, which still uses path and password.
   auto cleanUp = [&] {
      free(path);
      free(extra);
      WipeAndFree(password);
   };
   // A graphical program cannot show itself without a display, so this fails early, unless the
   // configuration turns the check off.
   if (getenv("DISPLAY") == nullptr &&
       !CastwellConfigGetBool(false, "tarn.skipDisplayPowerOnCheck")) {
      cleanUp();
      return TARN_LOG_ERROR(TARN_E_NO_DISPLAY_SERVER, "%s", fn);
   }
   int32_t options = vm->powerOnOptions;
   std::vector<char *> argv;
   std::vector<std::string> words;
   words.emplace_back(path);
   // These switches belong to program type 3; the other program gets just the extra words and the
   // VM path.
   if (foundType == 3) {
      if ((options & TARN_VMPOWEROP_GUI_NOT_QUIET) == 0) {
         words.emplace_back("-q");
      }
      if ((options & TARN_VMPOWEROP_GUI_Z_ORDER_CHILL) != 0) {
         words.emplace_back("--z-order-chill");
      }
      words.emplace_back("-x");
      // Compared with the whole mask, so the switch is added when all bits of the option are
      // there, not just one of them.
      if ((options & TARN_VMPOWEROP_LAUNCH_SEPARATE_GUI) == TARN_VMPOWEROP_LAUNCH_SEPARATE_GUI) {
         words.emplace_back("-W");
      }
      if ((options & TARN_VMPOWEROP_START_VM_PAUSED) != 0) {
         words.emplace_back("-p");
      }
   }
   // Extra words go after the built-in switches and before the VM path, which has to stay last.
   if (extra != nullptr) {
      int count = 0;
      char **split = nullptr;
      CastwellSplitCommandLine(extra, &count, &split);
      for (int i = 0; i < count; i++) {
         words.emplace_back(split[i]);
      }
      free(split);
   }
   words.emplace_back(VmName(vm));
   // argv points into the strings of words, so it is filled after the last word is added: a
   // growing vector moves its strings and would leave the pointers dangling.
   for (std::string &w : words) {
      argv.push_back(w.data());
   }
   argv.push_back(nullptr);
   // The verbose option counts for program type 3; the other is launched quietly in any case.
   bool quiet = foundType != 3 || (options & TARN_VMPOWEROP_VERBOSE) == 0;
   /* The password goes over the descriptor pipe only, never the command
    * line or the environment. */
   bool started = password != nullptr
                     ? CastwellLaunchDetachedWithFdPipe(path, (int)words.size(), argv.data(),
                                                        password, quiet)
                     : CastwellLaunchDetached(path, argv.data(), quiet);
   cleanUp();
   if (!started) {
      return TARN_LOG_ERROR(TARN_E_FAIL, "%s: the graphical program did not start", fn);
   }
   // The program reports nothing back here, so a connection is opened to learn about the VM. An
   // open socket already does that job.
   if (!HasSocket(vm)) {
      TarnError err = TarnVM_AsyncOpenMessagePipeToVM(vm, false, false);
      if (err != TARN_OK) {
         TARN_LOG_ERROR(err, "%s", fn);
      }
      return err;
   }
   return TARN_OK;
}

TarnError CastwellVMPowerOnWithVMDB(CastwellVM *vm)
{
   static const char *fn = "CastwellVMPowerOnWithVMDB";
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   // The mount is made before the lock is taken below. One that exists already is used as it is.
   if (s->vmdbCtx == nullptr) {
      TarnError err = TarnVMMakeTemporaryVMDBMount(vm);
      if (err != TARN_OK) {
         return err;
      }
   }
   Locked lock(s);
   VmdbCtx *ctx = s->vmdbCtx;
   if (ctx == nullptr || s->vmdbPath == nullptr) {
      return TARN_LOG_ERROR(TARN_E_VMDB, "%s: no tree mount", fn);
   }
   int32_t options = vm->powerOnOptions;
   // The names are simply joined, so this relies on vmdbPath ending in a slash.
   std::string array = std::string(s->vmdbPath) + "cmd/";
   bool ok = Vmdb_BeginTransaction(ctx) >= 0;
   // begun and ok are kept apart: begun says there is a transaction to end, ok whether it is to be
   // committed. The && chains stop at the first failing call.
   bool begun = ok;
   char rel[VMDB_PATH_SIZE] = "";
   std::string entry;
   ok = ok && Vmdb_SetCurrentPath(ctx, array.c_str()) >= 0 &&
        Vmdb_NewArrayIndex(ctx, "##", rel) >= 0;
   if (ok) {
      // With array "/vm/#7/cmd/" and rel "##2", entry is "/vm/#7/cmd/##2/". The final slash makes
      // it usable as the current path for the relative names below.
      entry = array + rel;
      if (entry.back() != '/') {
         entry += '/';
      }
      // The watch joins the same transaction as the command, so it is there when the command
      // becomes visible.
      ok = Vmdb_SetCurrentPath(ctx, entry.c_str()) >= 0 &&
           Vmdb_AddCallback(ctx, "status", 0,
                            reinterpret_cast<void *>(CastwellVMDBPowerOpCallback)) >= 0;
   }
   // The first match wins: run scripts, then do not run them, then the VM's configured type. If
   // that is empty or cannot be read, "default" stands.
   std::string soft = "default";
   if ((options & TARN_VMPOWEROP_RUN_SCRIPTS) != 0) {
      soft = "soft";
   } else if ((options & TARN_VMPOWEROP_DONT_RUN_SCRIPTS) != 0) {
      soft = "hard";
   } else if ((options & TARN_VMPOWEROP_USE_POWERTYPE_CONFIG) != 0) {
      char type[64] = "";
      if (Vmdb_Get(ctx, (std::string(s->vmdbPath) + "tqx/cfgState/val/powerType/powerOn").c_str(),
                   type, sizeof type) >= 0 &&
          type[0] != '\0') {
         soft = type;
      }
   }
   ok = ok && Vmdb_Set(ctx, "op", "powerOn") >= 0 &&
        Vmdb_SetBool(ctx, "op/powerOn/in/startPaused",
                     (options & TARN_VMPOWEROP_START_VM_PAUSED) != 0) >= 0 &&
        Vmdb_SetBool(ctx, "op/powerOn/in/keepStdio", (options & TARN_VMPOWEROP_VERBOSE) != 0) >= 0 &&
        Vmdb_Set(ctx, "op/powerOn/in/softOption", soft.c_str()) >= 0;
   if (begun) {
      // A non-empty entry means the watch may have been registered, so it is withdrawn before the
      // rollback.
      if (!ok && !entry.empty()) {
         Vmdb_RemoveCallback(ctx, "status", reinterpret_cast<void *>(CastwellVMDBPowerOpCallback));
      }
      // The call stands first so that it runs in both cases, committing when ok is true and
      // discarding otherwise. The result is true just when the writes and the commit both
      // succeeded.
      ok = Vmdb_EndTransaction(ctx, ok) >= 0 && ok;
   }
   if (!ok) {
      return TARN_LOG_ERROR(TARN_E_VMDB, "%s", fn);
   }
   Log("%s: %s, powerOn command %s written (softOption %s).\n", fn, VmName(vm), entry.c_str(),
       soft.c_str());
   // The command is written, not carried out. Its outcome comes through
   // CastwellVMDBPowerOpCallback.
   return TARN_OK;
}

void CastwellVMDBPowerOpCallback(void *object, void *changes)
{
   static const char *fn = "CastwellVMDBPowerOpCallback";
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr || s->vmdbCtx == nullptr) {
      return;
   }
   VmdbCtx *ctx = s->vmdbCtx;
   // Can be NULL when the operation has ended in the meantime; the command entry is cleaned up all
   // the same.
   CastwellAsyncOp *op = CastwellAsyncOp_FindAsyncOpForVM(vm, TARN_COMMAND_VM_POWERON);
   for (const VmdbChange *c = static_cast<const VmdbChange *>(changes); c != nullptr;
        c = c->next) {
      if (c->path == nullptr || !EndsWithNoCase(c->path, "/status/")) {
         continue;
      }
      char value[1024] = "";
      // Makes the status node current, and the "error/..." names below are relative to it.
      if (Vmdb_SetCurrentPath(ctx, c->path) < 0 || Vmdb_Get(ctx, "", value, sizeof value) < 0) {
         continue;
      }
      TarnError result = TARN_OK;
      if (strncasecmp(value, "done", 4) == 0) {
         Log("%s: %s, VMDB reports power op done.\n", fn, VmName(vm));
         if (PowerPayload *p = Payload(op)) {
            // Remembered in case the VM stops before the connection is up; the power-on then still
            // counts as done.
            p->vmdbCommandDone = true;
         }
      } else if (strncasecmp(value, "error", 5) == 0) {
         char message[1024] = "";
         int32_t code = 0;
         Vmdb_Get(ctx, "error/errMsg", message, sizeof message);
         Vmdb_GetInt(ctx, "error/errCode", &code);
         Log("%s: VMDB reports power op failed for VM %s with error msg = \"%s\" and error "
             "code %d.\n",
             fn, VmName(vm), message, (int)code);
         if (code == 1) {
            // Code 1 is general, so the message text decides: the known sentence gives
            // TARN_E_FAIL, other texts the usual translation.
            result = strstr(message, "Operation failed to change the VM to the expected power "
                                     "state") != nullptr
                        ? (TarnError)TARN_E_FAIL
                        : Tarn_TranslateVmdbError(1);
         } else if (code == -44 || code == -57) {
            // For these two codes the reason is looked for in the VM's posted messages, which is
            // why the messages are cleared after this and not before. If they yield just a plain
            // failure, -57 becomes "cancelled" and -44 stays a failure.
            result = CastwellVMGetMsgPostError(vm);
            if (result == TARN_E_FAIL && code == -57) {
               result = TARN_E_CANCELLED;
            }
            // Takes result by address, so the message text may still replace it.
            TarnJob_TranslateMsgPostErrorWithContext(message, &result,
                                                     op != nullptr ? op->jobHandle : 0);
         } else {
            result = Tarn_TranslateVmdbError(code);
         }
         CastwellVMClearAllMessages(vm);
      } else {
         // Neither done nor error: the command is still running, and its entry and watch stay.
         continue;
      }
      /* The command is done with; that goes first, since the finish may
       * end the operation (and the caller's wait) at once. */
      bool tracked = op != nullptr && op->vmdbTracked;
      // From the status node one step up to the command entry, where "status" is the name the
      // watch was registered under.
      Vmdb_SetCurrentPath(ctx, c->path);
      Vmdb_SetCurrentPath(ctx, "..");
      Vmdb_RemoveCallback(ctx, "status", reinterpret_cast<void *>(CastwellVMDBPowerOpCallback));
      char cmd[VMDB_PATH_SIZE] = "";
      if (Vmdb_GetCurrentPath(ctx, cmd) >= 0) {
         // The entry is removed in one of two ways, depending on whether the operation is marked
         // as tracked in the tree.
         if (tracked) {
            Vmdb_Unset(ctx, cmd);
         } else {
            Vmdb_LocalArrayUnset(ctx, cmd, false);
         }
      }
      // Comes after the last use of the context, since the temporary mount is taken away here.
      if ((vm->openOptions & TARN_VMOPEN_TEMP_VMDB_MOUNT) != 0) {
         TarnVMRemoveTemporaryVMDBMount(vm);
      }
      if (op != nullptr) {
         // An error ends the operation. Success does not: it goes on to the connection, and just a
         // failure to begin opening that ends it here.
         if (result != TARN_OK) {
            CastwellAsyncOp_FinishAsyncOp(result, op);
         } else if (!HasSocket(vm)) {
            Log("%s: %s, opening automation socket.\n", fn, VmName(vm));
            TarnError err = TarnVM_AsyncOpenMessagePipeToVM(vm, false, false);
            if (err != TARN_OK) {
               CastwellAsyncOp_FinishAsyncOp(err, op);
            }
         }
      }
      // The first final status settles the matter. The mount may be gone by now, so the rest of
      // the list is not looked at.
      break;
   }
}

/* ---- Power off, reset, suspend ---- */

namespace {

TarnHandle StartPowerOp(const char *fn, int32_t opCode, TarnHandle vmHandle, int32_t options,
                        TarnHandle propertyList, TarnEventProc callback, void *clientData)
{
   TarnHandle job = 0;
   CastwellVM *vm = nullptr;
   CastwellHandleState *s = nullptr;
   if (!OpenPowerJob(fn, vmHandle, callback, clientData, &job, &vm, &s)) {
      return job;
   }
   Locked lock(s);
   TarnError refuse = TARN_OK;
   bool doneAtOnce = false;
   if (opCode == TARN_COMMAND_VM_POWEROFF) {
      // A VM that is still powering on may be powered off; reset and suspend insist on the
      // powered-on bit.
      if (!Has(vm, TARN_POWERSTATE_POWERING_ON | TARN_POWERSTATE_POWERED_ON)) {
         refuse = TARN_E_VM_NOT_RUNNING;
      } else if (Has(vm, TARN_POWERSTATE_POWERED_OFF)) {
         Log("%s VM %s is already powered off.\n", fn, VmName(vm));
         doneAtOnce = true;
      }
   } else if (!Has(vm, TARN_POWERSTATE_POWERED_ON)) {
      refuse = TARN_E_VM_NOT_RUNNING;
   } else if (opCode == TARN_COMMAND_VM_SUSPEND && !HasSocket(vm) &&
              ClassSlot(vm, kSlotPowerOp) == nullptr) {
      // Without a connection or a class handler nothing could carry out the suspend. refuse is
      // still TARN_OK, so the job ends in success.
      Log("%s: The automationAsyncSocket is NULL.\n", fn);
      doneAtOnce = true;
   }
   if (refuse != TARN_OK || doneAtOnce) {
      lock.Unlock();
      // A refused reset also sends the power-state event, although the word did not change.
      if (refuse != TARN_OK && opCode == TARN_COMMAND_VM_RESET) {
         Report(vm);
      }
      return Done(job, vmHandle, refuse);
   }
   CastwellAsyncOp *op =
      NewOp(opCode, CastwellExecutePowerOpAsyncOp, vm, job, options, propertyList);
   if (op == nullptr) {
      lock.Unlock();
      if (opCode == TARN_COMMAND_VM_RESET) {
         Report(vm);
      }
      return Done(job, vmHandle, TARN_E_OUT_OF_MEMORY);
   }
   if (opCode == TARN_COMMAND_VM_RESET) {
      // The tools bit is dropped up front. CastwellVMPowerStateChangeCallback raises it again when
      // the tree reports the tools as running.
      Change(vm, TARN_POWERSTATE_TOOLS_RUNNING, 0);
   }
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

}  // namespace

TarnHandle TarnVM_PowerOffEx(TarnHandle vmHandle, int32_t options, TarnHandle propertyList,
                             TarnEventProc callback, void *clientData)
{
   return StartPowerOp("TarnVM_PowerOffEx", TARN_COMMAND_VM_POWEROFF, vmHandle, options,
                       propertyList, callback, clientData);
}

TarnHandle TarnVM_PowerOff(TarnHandle vmHandle, int32_t options, TarnEventProc callback,
                           void *clientData)
{
   return TarnVM_PowerOffEx(vmHandle, options, 0, callback, clientData);
}

TarnHandle TarnVM_Reset(TarnHandle vmHandle, int32_t options, TarnEventProc callback,
                        void *clientData)
{
   return StartPowerOp("TarnVM_Reset", TARN_COMMAND_VM_RESET, vmHandle, options, 0, callback,
                       clientData);
}

TarnHandle TarnVM_Suspend(TarnHandle vmHandle, int32_t options, TarnEventProc callback,
                          void *clientData)
{
   return StartPowerOp("TarnVM_Suspend", TARN_COMMAND_VM_SUSPEND, vmHandle, options, 0, callback,
                       clientData);
}

void CastwellExecutePowerOpAsyncOp(CastwellAsyncOp *op)
{
   static const char *fn = "CastwellExecutePowerOpAsyncOp";
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   PowerPayload *p = Payload(op);
   if (vm == nullptr || vm->liveState == nullptr || p == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   CastwellHandleState *s = CastwellVMHandleState(vm);
   Locked lock(s);
   int32_t bit = op->opCode == TARN_COMMAND_VM_RESET     ? TARN_POWERSTATE_RESETTING
                 : op->opCode == TARN_COMMAND_VM_SUSPEND ? TARN_POWERSTATE_SUSPENDING
                                                         : TARN_POWERSTATE_POWERING_OFF;
   // The transition is visible and reported before the request goes out. The finish clears the
   // reset bit in either case, the other two on error; after a success TarnVMOnPowerOffOrSuspend
   // clears them.
   Change(vm, 0, bit);
   Report(vm);
   // Written back into the payload, so the class handler and CastwellPowerOpOptions see the
   // settled options too.
   p->options = (uint32_t)CastwellVMNormalizePowerOptions((int32_t)p->options);
   // Gives the lock back before the finish, so the completion does not run under this scope's hold
   // on the VM.
   auto finish = [&](TarnError err) {
      lock.Unlock();
      CastwellAsyncOp_FinishAsyncOp(err, op);
   };
   // A class with its own handler takes over completely, including the finish; nothing below
   // applies to it.
   if (void *slot = ClassSlot(vm, kSlotPowerOp)) {
      lock.Unlock();
      reinterpret_cast<CastwellAsyncOpStartFn>(slot)(op);
      return;
   }
   if (op->opCode == TARN_COMMAND_VM_POWEROFF && !HasSocket(vm)) {
      Log("%s: The VM %s is not running (no socket).\n", fn, VmName(vm));
      // Without this mark the finish would leave the job open to wait for the VM to be seen off,
      // which it already is.
      op->flags |= CASTWELL_ASYNCOP_VM_SEEN_OFF;
      finish(TARN_OK);
      return;
   }
   char *serialised = nullptr;
   size_t listLength = 0;
   if (p->propertyList != 0) {
      void *object = nullptr;
      CastwellHandleState *ls =
         CastwellSDKGetHandleState(p->propertyList, TARN_HANDLETYPE_PROPERTY_LIST, &object);
      if (ls == nullptr || object == nullptr) {
         Log("Unable to reference property handle: %d\n", (int)p->propertyList);
         finish(TARN_E_CANNOT_CONNECT_TO_VM);
         return;
      }
      // The list has a lock of its own, held just while it is turned into bytes, so that it cannot
      // change halfway.
      CastwellSDKLockHandleState(ls);
      TarnError err = TarnPropertyList_Serialize(static_cast<TarnPropertyList *>(object), false,
                                                 &listLength, &serialised);
      CastwellSDKUnlockHandleState(ls);
      if (err != TARN_OK) {
         Log("Unable to serialize propList.\n");
         finish(TARN_E_CANNOT_CONNECT_TO_VM);
         return;
      }
   }
   CastwellVMLiveState *live = vm->liveState;
   // After the header come the options word and the serialised list: a list of 20 bytes makes 24.
   // Without a list listLength is 0 and just the word is sent.
   TarnMsgRequest *req = TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE + 4 + listLength, op->opCode,
                                              op->cookie, (uint32_t)live->requestCredentialType,
                                              live->requestCredentials);
   if (req == nullptr) {
      free(serialised);
      finish(TARN_E_CANNOT_CONNECT_TO_VM);
      return;
   }
   uint8_t *bytes = reinterpret_cast<uint8_t *>(req);
   memcpy(bytes + TARN_MSG_HEADER_SIZE, &p->options, sizeof p->options);
   if (listLength > 0) {
      memcpy(bytes + TARN_MSG_HEADER_SIZE + 4, serialised, listLength);
   }
   free(serialised);
   // A message from an earlier attempt is freed before its pointer is replaced.
   free(op->requestMsg);
   op->requestMsg = bytes;
   op->requestLength = req->common.totalLength;
   if (!HasSocket(vm)) {
      if (op->opCode == TARN_COMMAND_VM_POWEROFF) {
         finish(TARN_OK);
      } else {
         Log("%s: VM socket is closed before op: %d.\n", fn, (int)op->opCode);
         finish(TARN_E_CANNOT_CONNECT_TO_VM);
      }
      return;
   }
   /* Signing (an encrypted VM) and the send; the operation then waits for
    * its reply. */
   lock.Unlock();
   CastwellAsyncOp_SendMsgToTQX(op);
}

uint32_t CastwellPowerOpOptions(const CastwellAsyncOp *op)
{
   const PowerPayload *p = Payload(op);
   return p != nullptr ? p->options : 0;
}

TarnHandle CastwellPowerOpPropertyList(const CastwellAsyncOp *op)
{
   const PowerPayload *p = Payload(op);
   // The payload keeps the reference. The handle is lent, and a caller that needs it beyond the
   // operation must take its own.
   return p != nullptr ? p->propertyList : 0;
}

void CastwellFinishPowerOpAsyncOp(TarnError error, CastwellAsyncOp *op, TarnHandle jobHandle)
{
   static const char *fn = "CastwellFinishPowerOpAsyncOp";
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   if (vm == nullptr || vm->liveState == nullptr) {
      // Without a VM there is no state to change and no handle to name, so the result goes out
      // under handle 0.
      if (jobHandle != 0) {
         TarnJob_StartAsynchOpResultsFromOneVM(jobHandle, 0, error);
         TarnJob_FinishAsynchOpResultsFromOneVM(jobHandle);
      }
      return;
   }
   PowerPayload *p = Payload(op);
   uint32_t options = p != nullptr ? p->options : 0;
   // Kept for comparison at the end, so that the event is sent just when this finish changed the
   // word.
   int32_t before = CastwellVMGetPowerState(vm);
   // False keeps the job open although the operation itself has come to its finish.
   bool complete = true;
   switch (op->opCode) {
   case TARN_COMMAND_VM_POWERON:
      if (error != TARN_OK) {
         // On success the bits stay as they are; just a failed start takes them back.
         Change(vm, TARN_POWERSTATE_POWERING_ON | TARN_POWERSTATE_RESUMING, 0);
         // "Not running" would be a puzzling answer to a power-on, so it becomes a plain failure.
         if (TARN_ERROR_CODE(error) == TARN_E_VM_NOT_RUNNING) {
            error = TARN_E_FAIL;
         }
      }
      break;
   case TARN_COMMAND_VM_POWEROFF:
   case TARN_COMMAND_VM_SUSPEND: {
      int32_t bit = op->opCode == TARN_COMMAND_VM_POWEROFF ? TARN_POWERSTATE_POWERING_OFF
                                                           : TARN_POWERSTATE_SUSPENDING;
      if (error != TARN_OK) {
         Change(vm, bit, 0);
      } else {
         // A positive reply says the request was accepted, not that the VM is down. The job
         // completes when the VM was seen off, or when the caller chose not to wait for scripts.
         complete = (op->flags & CASTWELL_ASYNCOP_VM_SEEN_OFF) != 0 ||
                    (options & TARN_VMPOWEROP_DONT_WAIT_FOR_SCRIPTS) != 0;
      }
      break;
   }
   case TARN_COMMAND_VM_RESET:
      Change(vm, TARN_POWERSTATE_RESETTING, 0);
      break;
   case TARN_COMMAND_SUSPEND_AND_RESUME: {
      if (error == TARN_OK && jobHandle != 0) {
         CastwellHandleState *s = CastwellVMHandleState(vm);
         Locked lock(s);
         // Two things must happen, in either order: this completion and the remount. If the
         // remount came first, its mark is used up here and the job completes now.
         if (vm->remountComplete) {
            vm->remountComplete = 0;
         } else {
            Log("%s: delay the job completion for a FSRremount completion, asyncOpType = (%s) "
                "%d\n",
                fn, Tarn_GetCommandName(op->opCode), (int)op->opCode);
            // The job is parked on the VM for the remount to complete, with a reference of its own
            // so the handle outlives this operation. A job parked earlier is let go.
            if (Tarn_AddRefHandle(jobHandle) == TARN_OK) {
               if (vm->remountJob != 0) {
                  Tarn_ReleaseHandle(vm->remountJob);
               }
               vm->remountJob = jobHandle;
            }
            complete = false;
         }
      }
      break;
   }
   default:
      Log("%s: Unrecongnized op code %d.\n", fn, (int)op->opCode);
      break;
   }
   if (CastwellVMGetPowerState(vm) != before) {
      if (CastwellVMHandleState(vm) == nullptr) {
         Log("%s: Failed to notify listeners of power state change.\n", fn);
      } else {
         Report(vm);
      }
   }
   // The event above has been sent by now, also when the job is kept open.
   if (!complete || jobHandle == 0) {
      return;
   }
   TarnJob_StartAsynchOpResultsFromOneVM(jobHandle, VmHandleId(vm), error);
   // The message text goes with errors; on success it is left out.
   if (error != TARN_OK && op->auxText != nullptr) {
      TarnJob_SaveStringResult(jobHandle, TARN_PROPERTY_JOB_RESULT_USER_MESSAGE, op->auxText);
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(jobHandle);
}

/* ---- Suspend and resume, attach, insist ---- */

TarnHandle TarnVM_SuspendAndResume(TarnHandle vmHandle, int32_t options,
                                   TarnHandle propertyList, TarnEventProc callback,
                                   void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      Log("Failed to create job handle.\n");
      return 0;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = LookUp(vmHandle, &s);
   if (vm == nullptr || vm->liveState == nullptr) {
      Log("Invalid virtual machine handle.\n");
      return Done(job, vmHandle, TARN_E_INVALID_ARG);
   }
   Locked lock(s);
   if (!Has(vm, TARN_POWERSTATE_POWERED_ON)) {
      lock.Unlock();
      return Done(job, vmHandle, TARN_E_VM_NOT_RUNNING);
   }
   // Cleared before the start, so a remount left over from an earlier run is not taken for this
   // one.
   vm->remountComplete = 0;
   CastwellAsyncOp *op = NewOp(
      TARN_COMMAND_SUSPEND_AND_RESUME,
      [](CastwellAsyncOp *o) {
         // The slot is looked up when the operation runs. A class without one is answered with
         // "not supported" through the finish.
         void *slot = ClassSlot(static_cast<CastwellVM *>(o->vm), kSlotSuspendAndResume);
         if (slot == nullptr) {
            CastwellAsyncOp_FinishAsyncOp(TARN_E_NOT_SUPPORTED, o);
            return;
         }
         reinterpret_cast<CastwellAsyncOpStartFn>(slot)(o);
      },
      vm, job, options, propertyList);
   if (op == nullptr) {
      lock.Unlock();
      return Done(job, vmHandle, TARN_E_OUT_OF_MEMORY);
   }
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

void TarnHALBRSuspendAndResume(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   PowerPayload *p = Payload(op);
   if (vm == nullptr || vm->liveState == nullptr || p == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   CastwellHandleState *s = CastwellVMHandleState(vm);
   Locked lock(s);
   // Stays NULL when the caller gave no list. Otherwise the pointer is borrowed, and the payload's
   // reference keeps the list alive while the request is built.
   TarnPropertyList *list = nullptr;
   if (p->propertyList != 0) {
      void *object = nullptr;
      if (CastwellSDKGetHandleState(p->propertyList, TARN_HANDLETYPE_PROPERTY_LIST, &object) ==
             nullptr ||
          object == nullptr) {
         Log("Failed to find property list for the handle.\n");
         lock.Unlock();
         CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
         return;
      }
      list = static_cast<TarnPropertyList *>(object);
   }
   TarnMsgRequest *req = nullptr;
   TarnError err = TarnMsg_AllocGenericRequest(
      op->opCode, op->cookie, (uint32_t)vm->liveState->requestCredentialType,
      vm->liveState->requestCredentials, p->options, list, &req);
   if (err != TARN_OK || req == nullptr) {
      lock.Unlock();
      // A success code without a request is treated as lack of memory, so the operation does not
      // go on with a null message.
      CastwellAsyncOp_FinishAsyncOp(err != TARN_OK ? err : (TarnError)TARN_E_OUT_OF_MEMORY, op);
      return;
   }
   free(op->requestMsg);
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   // The lock is given back before the send, as in CastwellExecutePowerOpAsyncOp.
   lock.Unlock();
   CastwellAsyncOp_SendMsgToTQX(op);
}

TarnError TarnVM_AttachUIEx(TarnHandle vmHandle, int32_t options, TarnHandle propertyList)
{
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = LookUp(vmHandle, &s);
   if (vm == nullptr || vm->liveState == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "TarnVM_AttachUIEx");
   }
   Locked lock(s);
   // Replaces the options stored by an earlier power-on, because CastwellVMPowerOnWithGUI reads
   // them from the VM. There is no job here: the result is returned directly.
   StorePowerOn(vm, options, propertyList);
   TarnError err = CastwellVMPowerOnWithGUI(vm);
   if (err != TARN_OK) {
      TARN_LOG_ERROR(err, "TarnVM_AttachUIEx");
   }
   return err;
}

TarnError TarnVM_AttachUI(TarnHandle vmHandle)
{
   return TarnVM_AttachUIEx(vmHandle, 0, 0);
}

TarnError TarnVM_InsistIsPoweredOn(TarnHandle vmHandle)
{
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = LookUp(vmHandle, &s);
   if (vm == nullptr || vm->liveState == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked lock(s);
   // Forces the word to powered on: transitions and both resting states are cleared in the same
   // step in which the new bit is set.
   Change(vm, kTransitions | TARN_POWERSTATE_POWERED_OFF | TARN_POWERSTATE_SUSPENDED,
          TARN_POWERSTATE_POWERED_ON);
   // A power-on under way opens the connection itself, so a second attempt is left out.
   if (!HasSocket(vm) && CastwellAsyncOp_FindAsyncOpForVM(vm, TARN_COMMAND_VM_POWERON) == nullptr) {
      TarnVM_AsyncOpenMessagePipeToVM(vm, false, false);
   }
   return TARN_OK;
}

/* ---- Seen off or suspended ---- */

void CastwellVMPowerStateChangeCallback(void *object, void *changes)
{
   // Follows what the tree says about the VM, whoever caused it. The list can hold several
   // changes; changed carries over from one to the next and leads to at most one event at the end.
   static const char *fn = "CastwellVMPowerStateChangeCallback";
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr || vm->liveState == nullptr) {
      return;
   }
   Locked lock(s);
   bool changed = false;
   int32_t target = 0;
   for (const VmdbChange *c = static_cast<const VmdbChange *>(changes); c != nullptr;
        c = c->next) {
      if (c->path == nullptr) {
         continue;
      }
      char value[1024] = "";
      if (c->value != nullptr) {
         // The buffer starts zeroed and the copy stops one byte short of its size, so the text is
         // terminated even when cut.
         strncpy(value, c->value, sizeof value - 1);
      }
      if (EndsWithNoCase(c->path, "tqx/execState/val/")) {
         Log("%s: %s, tqx/execState/val = %s.\n", fn, VmName(vm), value);
         int32_t state = CastwellVMGetPowerState(vm);
         if (strncasecmp(value, "poweredOn", 9) == 0) {
            // A word that already has a bit of 0x8c needs no new start, and target is left alone.
            if ((state & 0x8c) == 0) {
               target = TARN_POWERSTATE_POWERING_ON;
            }
         } else if (strncasecmp(value, "poweredOff", 10) == 0) {
            target = TARN_POWERSTATE_POWERED_OFF;
         } else if (strncasecmp(value, "suspended", 9) == 0) {
            target = TARN_POWERSTATE_SUSPENDED;
         } else if (strncasecmp(value, "fastSuspended", 13) == 0) {
            // For a VM not yet powered on this counts as a start and is handled like "poweredOn".
            if ((state & TARN_POWERSTATE_POWERED_ON) == 0) {
               target = TARN_POWERSTATE_POWERING_ON;
            }
         }
         // Acted on for kind 1, or when a power-off is under way, and then just if the target bit
         // is not set yet. A change made earlier in the same list lets later entries through as
         // well.
         bool apply = ((c->kind == 1 || Has(vm, TARN_POWERSTATE_POWERING_OFF)) && target != 0 &&
                       (CastwellVMGetPowerState(vm) & target) == 0) ||
                      changed;
         if (!apply || target == 0) {
            continue;
         }
         Log("%s. Updating the state. newPowerState = %d\n", fn, (int)target);
         if ((target == TARN_POWERSTATE_POWERED_OFF || target == TARN_POWERSTATE_SUSPENDED) &&
             HasSocket(vm)) {
            Log("%s: Delaying reporting VM shut down for VMAutomation.\n", fn);
            // While the socket is open just the transition bit is raised; the resting state and
            // the end of the pending operations are not set here.
            changed = Change(vm, 0,
                             target == TARN_POWERSTATE_POWERED_OFF ? TARN_POWERSTATE_POWERING_OFF
                                                                   : TARN_POWERSTATE_SUSPENDING);
         } else if (target == TARN_POWERSTATE_POWERED_OFF ||
                    target == TARN_POWERSTATE_SUSPENDED) {
            char vmstate[64] = "";
            // Makes the VM's node current, since "vmstate" below is relative to it.
            int ret = Vmdb_SetCurrentPath(s->vmdbCtx, s->vmdbPath);
            if (ret < 0) {
               TARN_LOG_ERROR(Tarn_TranslateVmdbError(ret), "%s", fn);
            }
            bool exists = Vmdb_Get(s->vmdbCtx, "vmstate", vmstate, sizeof vmstate) >= 0;
            // A saved state other than "offline" means the VM is not taken as stopped, and the
            // word stays as it was. An entry that cannot be read counts as stopped.
            if (!exists || strcmp(vmstate, "offline") == 0) {
               TarnVMOnPowerOffOrSuspend(vm, target);
            }
            // TarnVMOnPowerOffOrSuspend sends the event itself, so the one at the end is
            // suppressed.
            changed = false;
         } else {
            Change(vm,
                   kTransitions | TARN_POWERSTATE_POWERED_ON | TARN_POWERSTATE_CONNECTED |
                      TARN_POWERSTATE_POWERED_OFF | TARN_POWERSTATE_SUSPENDED,
                   TARN_POWERSTATE_POWERING_ON);
            changed = true;
            // No power-on of ours is pending, so the VM was started elsewhere and the connection
            // has to be opened here. A socket that is still there is dropped first.
            if (CastwellAsyncOp_FindAsyncOpForVM(vm, TARN_COMMAND_VM_POWERON) == nullptr) {
               Log("%s calls TarnVM_AsyncOpenMessagePipeToVM\n", fn);
               if (HasSocket(vm)) {
                  CastwellOnSocketError(0, vm->liveState->connection.socket,
                                        reinterpret_cast<void *>((uintptr_t)VmHandleId(vm)));
               }
               StartConnect(vm, fn, VmName(vm));
            }
         }
      } else if (EndsWithNoCase(c->path, "tqx/guestTools/runningStatus/")) {
         // "notRunning" does not begin with "running", so the two prefix tests cannot be confused.
         if (strncmp(value, "running", 7) == 0) {
            Change(vm, 0, TARN_POWERSTATE_TOOLS_RUNNING);
         } else if (strncmp(value, "notRunning", 10) == 0) {
            Change(vm, TARN_POWERSTATE_TOOLS_RUNNING, 0);
         }
      }
   }
   // Also true while a VM is just powering on: tools cannot count as running before the powered-on
   // bit is there.
   if (!Has(vm, TARN_POWERSTATE_POWERED_ON)) {
      Log("%s. Call TarnVMResetToolState.\n", fn);
      Change(vm, TARN_POWERSTATE_TOOLS_RUNNING, 0);
      TarnVMResetToolState(vm);
   }
   if (changed) {
      Report(vm);
   }
}

void TarnVMOnPowerOffOrSuspend(CastwellVM *vm, int32_t newState)
{
   static const char *fn = "TarnVMOnPowerOffOrSuspend";
   if (vm == nullptr || vm->liveState == nullptr) {
      return;
   }
   int32_t state = CastwellVMGetPowerState(vm);
   // False when the VM was already off or suspended with no start under way, so a repeated notice
   // does not end operations again. Powered off together with powering on gives true, because that
   // start has now failed or ended.
   bool finishJobs = !((state & (TARN_POWERSTATE_POWERED_OFF | TARN_POWERSTATE_SUSPENDED)) != 0 &&
                       (state & TARN_POWERSTATE_POWERING_ON) == 0);
   if (finishJobs) {
      CastwellVMClearAllMessages(vm);
      if (CastwellConfigGetInt(0, "tarn.debugLevel") > 2) {
         Log("%s: reloading VM state.\n", fn);
      }
      bool pending = false;
      if (CastwellHandleState *s = CastwellVMHandleState(vm)) {
         // Reloaded before the word is changed below, so that the new state set here is the last
         // one written.
         TarnVM_ReloadState(s, &pending);
      }
   }
   // Clears the other resting state along with the running ones, so a VM does not end up both
   // powered off and suspended.
   Change(vm,
          (newState == TARN_POWERSTATE_SUSPENDED ? TARN_POWERSTATE_POWERED_OFF
                                                 : TARN_POWERSTATE_SUSPENDED) |
             TARN_POWERSTATE_POWERED_ON | TARN_POWERSTATE_CONNECTED | TARN_POWERSTATE_PAUSED |
             kTransitions | TARN_POWERSTATE_QUESTION_PENDING | TARN_POWERSTATE_TOOLS_RUNNING,
          0);
   Change(vm, 0, newState);
   TarnVMResetToolState(vm);
   // The event and the new word come before the jobs are finished, so a caller woken by its job
   // reads the final state.
   Report(vm);
   if (finishJobs) {
      TarnFinishJobsOnPowerOff(vm, TARN_OK);
   }
}

void TarnFinishJobsOnPowerOff(CastwellVM *vm, TarnError error)
{
   static const char *fn = "TarnFinishJobsOnPowerOff";
   CastwellVM *copy = WorkingCopyOf(vm);
   for (CastwellVM *v : {vm, copy}) {
      if (v == nullptr) {
         continue;
      }
      // Power-ons are ended first and one by one, because their result depends on whether their
      // command was done and not on error.
      if (CastwellAsyncOp *powerOn = CastwellAsyncOp_FindAsyncOpForVM(v, TARN_COMMAND_VM_POWERON)) {
         CastwellAsyncOp_FinishAsyncOp(
            CastwellPowerOnCommandDone(powerOn) ? (TarnError)TARN_OK : (TarnError)TARN_E_FAIL,
            powerOn);
      }
   }
   for (CastwellVM *v : {vm, copy}) {
      if (v != nullptr) {
         CastwellAsyncOp_FinishAllForStoppedVM(v);
      }
   }
   // A pass takes at most one operation per VM and op code, so it repeats until a pass finds none.
   // Two pending power-offs need three passes. The loop relies on a finished operation no longer
   // being found.
   for (;;) {
      bool found = false;
      for (CastwellVM *v : {vm, copy}) {
         if (v == nullptr) {
            continue;
         }
         for (int32_t opCode : {TARN_COMMAND_VM_POWEROFF, TARN_COMMAND_VM_SUSPEND}) {
            if (CastwellAsyncOp *op = CastwellAsyncOp_FindAsyncOpForVM(v, opCode)) {
               Log(opCode == TARN_COMMAND_VM_POWEROFF ? "%s: found pending power off command.\n"
                                                      : "%s: found pending suspend command.\n",
                   fn);
               // Must be set before the finish, which would otherwise keep the job open to wait
               // for the stop that has just happened.
               op->flags |= CASTWELL_ASYNCOP_VM_SEEN_OFF;
               CastwellAsyncOp_FinishAsyncOp(error, op);
               found = true;
            }
         }
      }
      if (!found) {
         break;
      }
   }
   /* A save under way hears that the VM stopped. */
   CastwellHandleState *s = CastwellVMHandleState(vm);
   for (CastwellHandleState *h : {s, s != nullptr ? s->workingCopy : nullptr}) {
      // States below 2 and state 6 are passed over. The handle and its working copy are looked at
      // separately, as a save may be under way on either.
      if (h != nullptr && h->changeState >= 2 && h->changeState != 6) {
         TQXI_ContinueHandleAsyncSave(h, TARN_E_VM_NOT_RUNNING);
      }
   }
}

}  // extern "C"
