/*
 * The shared folders of a running VM: count, read, add, change and remove
 * (tarnVMOps.h).
 *
 * While the VM process is connected each call is one automation request
 * that the VM process carries out (no tools wait).  Without a connection
 * the VM class's own handler does the work (the host back end reads and
 * changes the configuration state in the VM's tree-database mount); a
 * class without one finishes with TARN_E_NOT_SUPPORTED.
 *
 * Adds, changes and removes run one at a time per VM: the VM's in-flight
 * bit is set while one runs, later ones wait on the VM's delayed list
 * (condition 8) and the finish of the running one starts the next.
 */
#include "tarn/vm/tarnVMOps.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <string>
#include <vector>

#include "tarn/handles/tarnWire.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnShared.h"
#include "tarnMsg/tarnTables.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "vmdb/vmdb.h"

namespace {

/* Delay condition of the shared-folder changes. */
constexpr uint32_t kWaitSharedFolder = 8;
/* Capability bit of a VM object: shared folders supported. */
constexpr int32_t kSharedFoldersSupported = 1;

using HeldLock = CastwellHeldLock;

/* The VM class's handler slot of each shared-folder op code. */
int HandlerSlot(int32_t opCode)
{
   // Edit and add share slot 46, so op->opCode is what still tells the two apart once the handler
   // runs. The reads lie below 46 and the changes from 46 up, and
   // CastwellExecuteSharedFolderByClass relies on that split to decide when to raise the in-flight
   // bit. A new slot has to respect it.
   switch (opCode) {
   case TARN_COMMAND_GET_NUM_SHARED_FOLDERS: return 44;
   case TARN_COMMAND_GET_SHARED_FOLDER_STATE: return 45;
   case TARN_COMMAND_EDIT_SHARED_FOLDER_STATE:
   case TARN_COMMAND_ADD_SHARED_FOLDER: return 46;
   case TARN_COMMAND_REMOVE_SHARED_FOLDER: return 47;
   // An op code outside this family gives -1, which CastwellExecuteSharedFolderByClass turns into
   // TARN_E_NOT_SUPPORTED without indexing the class table.
   default: return -1;
   }
}

// Start builds the payload with calloc and strdup, hence free and not delete. Either string can be
// NULL, for a remove (no host path) or after a failed copy, and free accepts that.
void FreeFolderPayload(void *data)
{
   auto *p = static_cast<CastwellSharedFolderOp *>(data);
   if (p != nullptr) {
      free(p->name);
      free(p->hostPath);
      free(p);
   }
}

using castwellvm::VmOf;

// Start asks this once under the VM lock and keeps the answer, because the step function and the
// data prepared for it must belong to the same road.
bool Connected(const CastwellVM *vm)
{
   return vm->liveState != nullptr && vm->liveState->connection.socket != nullptr;
}

// Appends the four bytes as they lie in memory, in the host's byte order, with no padding between
// fields.
void Put32(std::vector<uint8_t> *out, uint32_t v)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
   out->insert(out->end(), p, p + 4);
}

// The terminating NUL goes into the body too, although the length words written by the callers
// leave it out: "docs" adds five bytes while its length word says 4.
void PutText(std::vector<uint8_t> *out, const char *text)
{
   out->insert(out->end(), text, text + strlen(text) + 1);
}

/* Builds the op's request from body; FALSE when out of memory. */
bool SetRequest(CastwellVM *vm, CastwellAsyncOp *op, const std::vector<uint8_t> &body)
{
   // Needs a live state, which Start has established through Connected, and the VM lock, under
   // which the credentials are read.
   CastwellVMLiveState *live = vm->liveState;
   TarnMsgRequest *req = TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE + body.size(), op->opCode,
                                              op->cookie,
                                              (uint32_t)live->requestCredentialType,
                                              live->requestCredentials);
   if (req == nullptr) {
      return false;
   }
   // For an empty vector data() may be NULL, and memcpy must not be given a null pointer even for
   // zero bytes. The count request takes this path, as its body is empty.
   if (!body.empty()) {
      memcpy(reinterpret_cast<uint8_t *>(req) + TARN_MSG_HEADER_SIZE, body.data(), body.size());
   }
   // The message stays with op from here on. The length is taken from the message's own header,
   // not computed a second time.
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   return true;
}

using castwellvm::Reply;

/* A string of length at offset, followed by its NUL, inside the reply. */
bool TakeText(const std::vector<uint8_t> &m, size_t *at, uint32_t length, std::string *text)
{
   // The sum is made in 64 bits so that a length near 2^32 from the reply cannot wrap. With a
   // 70-byte reply and *at 63, length 6 just fits (63 + 6 + 1 = 70) and m[69] must be NUL, while
   // length 7 is refused. The size test comes first, so the index is within the reply.
   if ((uint64_t)*at + length + 1 > m.size() || m[*at + length] != '\0') {
      return false;
   }
   text->assign(reinterpret_cast<const char *>(m.data() + *at), length);
   *at += (size_t)length + 1;
   // An embedded NUL would silently cut the name short at c_str(), so it makes the text invalid;
   // the UTF-8 test alone would see just the part before it. On failure *text may already be
   // overwritten, so callers must look at the return value first.
   return memchr(text->data(), '\0', text->size()) == nullptr &&
          TarnMsg_IsValidString(text->c_str());
}

/* Starts a change, or delays it behind the one in flight; under the VM
 * lock. */
void RunOneAtATime(CastwellVM *vm, CastwellAsyncOp *op)
{
   // The release condition is set whether or not the change has to wait, because the finish of one
   // that starts at once must also let the next delayed one go.
   op->flags |= CASTWELL_ASYNCOP_RUN_DELAYED;
   op->delayReleaseFlags = kWaitSharedFolder;
   if ((vm->vmFlags & CASTWELL_VM_SHARED_FOLDER_IN_FLIGHT) != 0) {
      TarnAsyncOp_DelayOp(&vm->engine.delayedOps, op, kWaitSharedFolder);
      return;
   }
   // The bit goes up before the start. If the operation finished during the start, ChangeDone
   // would clear the bit; raising it afterwards would leave it up and hold back later changes.
   vm->vmFlags |= CASTWELL_VM_SHARED_FOLDER_IN_FLIGHT;
   CastwellAsyncOp_StartAsyncOp(op);
}

/* The start of a change: marks it in flight (a delayed one starts here). */
void SendChange(CastwellAsyncOp *op)
{
   // A delayed change did not pass the line in RunOneAtATime that raises the bit, and the finish
   // of its predecessor cleared it, so it is raised again here. For a change started directly this
   // alters nothing. The inner block ends this lock before the message is sent.
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   if (CastwellHandleState *s = CastwellVMHandleState(vm)) {
      HeldLock lock(s);
      vm->vmFlags |= CASTWELL_VM_SHARED_FOLDER_IN_FLIGHT;
   }
   CastwellAsyncOp_SendMsgToTQX(op);
}

/* The finish of a change (VM lock held by the engine): the next may go. */
void ChangeDone(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   // Runs for failed changes as well, so an error does not keep the rest waiting. The bit is
   // cleared before the generic completion reports the result.
   if (CastwellVM *vm = static_cast<CastwellVM *>(op->vm)) {
      vm->vmFlags &= ~CASTWELL_VM_SHARED_FOLDER_IN_FLIGHT;
   }
   CastwellAsyncOp_GenericCompletion(err, op, job);
}

/* The common entry: job, VM, capability; then the connected road with
 * the body, or the class road.  check: an argument error found first. */
TarnHandle Start(const char *fn, int32_t opCode, TarnHandle vmHandle, TarnError check,
                 const std::vector<uint8_t> &body, CastwellAsyncOpCompletionFn finish,
                 bool change, TarnEventProc callback, void *clientData, int32_t index = 0,
                 const char *name = nullptr, const char *hostPath = nullptr,
                 uint32_t flags = 0)
{
   // The job is made before anything is checked, so that later errors can reach the caller through
   // it. A return of 0 therefore means that no job could be created.
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   // An argument error wins over a bad handle. It must also stop here because body may be empty or
   // too long when check is set.
   if (check != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, check);
      return job;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOf(vmHandle, &s);
   if (vm == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   // Held until the return, so the capability test, the choice of road, the in-flight bit and the
   // start see one consistent VM.
   HeldLock lock(s);
   if ((vm->supportedFeatures & kSharedFoldersSupported) == 0) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_NOT_SUPPORTED);
      return job;
   }
   bool connected = Connected(vm);
   // On the class road reads and changes use the same step, which raises the in-flight bit itself
   // for changes. On the connected road SendChange does that, and reads are sent directly.
   CastwellAsyncOpStartFn step = !connected ? CastwellExecuteSharedFolderByClass
                                 : change   ? SendChange
                                            : CastwellAsyncOp_SendMsgToTQX;
   // Once the operation exists it owns the outcome: later failures go through
   // CastwellAsyncOp_FinishAsyncOp, whose finish function reports to the job, and not through a
   // direct report.
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(opCode, step, finish, nullptr, vm, job);
   if (op == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_OUT_OF_MEMORY);
      return job;
   }
   if (!connected) {
      // calloc leaves answered and count at zero, so the finish functions do not take the payload
      // for an answer until a handler has marked it so. A connected operation gets no payload
      // here, and its finish reads the reply.
      auto *p = static_cast<CastwellSharedFolderOp *>(calloc(1, sizeof(CastwellSharedFolderOp)));
      if (p != nullptr) {
         // Attached before the strings are copied, so that a failed strdup leaves a payload that
         // FreeFolderPayload can still release, together with whatever was copied.
         op->payload = p;
         op->payloadFree = FreeFolderPayload;
         p->index = index;
         p->flags = flags;
         p->name = name != nullptr ? strdup(name) : nullptr;
         p->hostPath = hostPath != nullptr ? strdup(hostPath) : nullptr;
      }
      // A NULL string counts as a failure if the caller passed one to copy; a remove passes no
      // host path and is fine without.
      if (p == nullptr || (name != nullptr && p->name == nullptr) ||
          (hostPath != nullptr && p->hostPath == nullptr)) {
         CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
         return job;
      }
   }
   if (connected && !SetRequest(vm, op, body)) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
      return job;
   }
   if (change) {
      RunOneAtATime(vm, op);
   } else {
      CastwellAsyncOp_StartAsyncOp(op);
   }
   return job;
}

// Distinguishes a missing or empty name (TARN_E_INVALID_ARG) from one that is not valid UTF-8, so
// the caller can tell which it was.
TarnError CheckName(const char *name)
{
   if (name == nullptr || name[0] == '\0') {
      return TARN_E_INVALID_ARG;
   }
   return TarnMsg_IsValidString(name) ? (TarnError)TARN_OK : (TarnError)TARN_E_INVALID_UTF8_STRING;
}

// Measures the body without the message header. It is applied before the road is chosen, so an
// overlong name is refused for an unconnected VM too.
bool Fits(const std::vector<uint8_t> &body)
{
   return body.size() <= TARN_MSG_MAX_REQUEST;
}

}  // namespace

extern "C" {

void CastwellExecuteSharedFolderByClass(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (vm == nullptr || s == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   int slot = HandlerSlot(op->opCode);
   // The class record is read as a plain table of pointers, so the slot numbers in HandlerSlot
   // depend on the order of its members.
   void *handler = slot >= 0 && s->ops != nullptr
                      ? reinterpret_cast<void *const *>(s->ops)[slot]
                      : nullptr;
   if (handler == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_NOT_SUPPORTED, op);
      return;
   }
   if (slot >= 46) {
      /* A change delayed behind another starts here: it is in flight now. */
      HeldLock lock(s);
      vm->vmFlags |= CASTWELL_VM_SHARED_FOLDER_IN_FLIGHT;
   }
   // From here the handler has the operation, and its result arrives in the finish function given
   // to Start.
   reinterpret_cast<CastwellAsyncOpStartFn>(handler)(op);
}

void CastwellVMFinishGetNumSharedFolders(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   // The answer has two possible sources: the payload, when a class handler filled it and set
   // answered, or the reply message of a connected VM. An error skips both.
   int32_t count = 0;
   auto *p = static_cast<CastwellSharedFolderOp *>(op->payload);
   if (err == TARN_OK && p != nullptr && p->answered) {
      count = p->count;
   } else if (err == TARN_OK) {
      std::vector<uint8_t> m = Reply(op);
      if (m.size() < 55) {
         err = TARN_E_INVALID_MESSAGE_HEADER;
      } else {
         count = (int32_t)CastwellLe32(m.data() + TARN_MSG_HEADER_SIZE);
      }
   }
   // On error the count is reported as 0, so a count left over from a partly handled answer does
   // not get out.
   TarnJob_ReportIntegerResultFromOneVM(job, op->vmHandle, err,
                                        TARN_PROPERTY_JOB_RESULT_SHARED_FOLDER_COUNT,
                                        err == TARN_OK ? count : 0);
}

void CastwellVMFinishGetSharedFolderState(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   std::string name, host;
   int32_t flags = 0;
   auto *p = static_cast<CastwellSharedFolderOp *>(op->payload);
   if (err == TARN_OK && p != nullptr && p->answered) {
      name = p->name != nullptr ? p->name : "";
      host = p->hostPath != nullptr ? p->hostPath : "";
      flags = (int32_t)p->flags;
   } else if (err == TARN_OK) {
      std::vector<uint8_t> m = Reply(op);
      // The count reply needs one 32-bit word after the header and this one needs three, hence a
      // minimum of 63 here against 55 there.
      if (m.size() < 63) {
         err = TARN_E_INVALID_MESSAGE_HEADER;
      } else {
         // Layout after the header: name length, host length, flags, then both strings with their
         // NULs. For "docs" and "/srv/docs" the lengths are 4 and 9, the name starts at offset 12,
         // the host path at 17, and the data ends at 27.
         const uint8_t *b = m.data() + TARN_MSG_HEADER_SIZE;
         uint32_t nameLength = CastwellLe32(b);
         uint32_t hostLength = CastwellLe32(b + 4);
         flags = (int32_t)CastwellLe32(b + 8);
         size_t at = TARN_MSG_HEADER_SIZE + 12;
         if (!TakeText(m, &at, nameLength, &name) || !TakeText(m, &at, hostLength, &host)) {
            err = TARN_E_INVALID_MESSAGE_BODY;
         }
      }
   }
   TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, err);
   // The three properties are saved between the start and the finish of the result, and left out
   // altogether on error.
   if (err == TARN_OK) {
      TarnJob_SaveIntegerResult(job, TARN_PROPERTY_JOB_RESULT_SHARED_FOLDER_FLAGS, flags);
      TarnJob_SaveStringResult(job, TARN_PROPERTY_JOB_RESULT_ITEM_NAME, name.c_str());
      TarnJob_SaveStringResult(job, TARN_PROPERTY_JOB_RESULT_SHARED_FOLDER_HOST, host.c_str());
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
}

TarnHandle TarnVM_GetNumSharedFolders(TarnHandle vmHandle, TarnEventProc callback,
                                      void *clientData)
{
   return Start("TarnVM_GetNumSharedFolders", TARN_COMMAND_GET_NUM_SHARED_FOLDERS, vmHandle,
                TARN_OK, {}, CastwellVMFinishGetNumSharedFolders, false, callback, clientData);
}

TarnHandle TarnVM_GetSharedFolderState(TarnHandle vmHandle, int32_t index,
                                       TarnEventProc callback, void *clientData)
{
   // The index goes twice to Start: in the body for a connected VM and as an argument for the
   // class payload. The body is padded to 16 bytes: a zero word, the index, then eight zero bytes.
   std::vector<uint8_t> body;
   Put32(&body, 0);
   Put32(&body, (uint32_t)index);
   body.resize(16, 0);
   // A negative index has been cast into the body by now, but Start stops at check before using
   // it.
   return Start("TarnVM_GetSharedFolderState", TARN_COMMAND_GET_SHARED_FOLDER_STATE, vmHandle,
                index < 0 ? TARN_E_INVALID_ARG : TARN_OK, body,
                CastwellVMFinishGetSharedFolderState, false, callback, clientData, index);
}

TarnHandle TarnVMSetSharedFolderStateImpl(int32_t opCode, TarnHandle vmHandle,
                                          const char *shareName, const char *hostPathName,
                                          uint32_t flags, TarnEventProc callback,
                                          void *clientData)
{
   TarnError check = CheckName(shareName);
   if (check == TARN_OK) {
      check = CheckName(hostPathName);
   }
   struct stat st;
   // Must follow the name checks, since stat needs a valid pointer. Whatever makes stat fail is
   // reported as file not found, and the path need not be a directory. A relative path is resolved
   // against this process's working directory.
   if (check == TARN_OK && stat(hostPathName, &st) != 0) {
      check = TARN_E_FILE_NOT_FOUND;
   }
   std::vector<uint8_t> body;
   if (check == TARN_OK) {
      // Flags, the two lengths, then the two strings. "docs" with "/srv/docs" makes 12 + 5 + 10 =
      // 27 bytes.
      Put32(&body, flags);
      Put32(&body, (uint32_t)strlen(shareName));
      Put32(&body, (uint32_t)strlen(hostPathName));
      PutText(&body, shareName);
      PutText(&body, hostPathName);
      check = Fits(body) ? (TarnError)TARN_OK : (TarnError)TARN_E_INVALID_ARG;
   }
   // Start copies the names it needs, so the caller's strings have to last just until this
   // returns.
   return Start(opCode == TARN_COMMAND_ADD_SHARED_FOLDER ? "TarnVM_AddSharedFolder"
                                                         : "TarnVM_SetSharedFolderState",
                opCode, vmHandle, check, body, ChangeDone, true, callback, clientData, 0,
                shareName, hostPathName, flags);
}

TarnHandle TarnVM_SetSharedFolderState(TarnHandle vmHandle, const char *shareName,
                                       const char *hostPathName, uint32_t flags,
                                       TarnEventProc callback, void *clientData)
{
   return TarnVMSetSharedFolderStateImpl(TARN_COMMAND_EDIT_SHARED_FOLDER_STATE, vmHandle,
                                         shareName, hostPathName, flags, callback, clientData);
}

TarnHandle TarnVM_AddSharedFolder(TarnHandle vmHandle, const char *shareName,
                                  const char *hostPathName, uint32_t flags,
                                  TarnEventProc callback, void *clientData)
{
   return TarnVMSetSharedFolderStateImpl(TARN_COMMAND_ADD_SHARED_FOLDER, vmHandle, shareName,
                                         hostPathName, flags, callback, clientData);
}

TarnHandle TarnVM_RemoveSharedFolder(TarnHandle vmHandle, const char *shareName,
                                     uint32_t flags, TarnEventProc callback, void *clientData)
{
   TarnError check = CheckName(shareName);
   std::vector<uint8_t> body;
   if (check == TARN_OK) {
      // The remove body has four words before the text, with the name length in the third and
      // zeros in the second and fourth. "docs" makes 16 + 5 = 21 bytes.
      Put32(&body, flags);
      Put32(&body, 0);
      Put32(&body, (uint32_t)strlen(shareName));
      Put32(&body, 0);
      PutText(&body, shareName);
      check = Fits(body) ? (TarnError)TARN_OK : (TarnError)TARN_E_INVALID_ARG;
   }
   return Start("TarnVM_RemoveSharedFolder", TARN_COMMAND_REMOVE_SHARED_FOLDER, vmHandle, check,
                body, ChangeDone, true, callback, clientData, 0, shareName, nullptr, flags);
}

}  // extern "C"
