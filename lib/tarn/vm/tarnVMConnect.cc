/*
 * The automation connection to a VM process (see tarnVM.h).
 *
 * An attempt is a TarnVMConnectState: a short-lived "async-pipe" thread
 * reaches the VM's "testAutomation-fd" socket, passes it one end of a fresh
 * socket pair and hands the other end back through the list of finished
 * attempts and its event; the poll thread attaches the socket and runs the
 * first requests one after another, each the completion of the one before:
 * nonce (174), handle state (50), session key (83), device state (151),
 * tools state (62).  An opening attempt ends after the tools-state reply,
 * so that the open's caller sees the tools state; other attempts end as
 * soon as the session is established (or at the device-state reply when a
 * power-on waits).
 *
 * Every reply is copied out of the connection under "castwellCnxLock" and
 * read at its fixed offsets only inside its totalLength and its header plus
 * body length.  No key, nonce or credential byte is ever logged.
 */
#include "tarn/vm/tarnVM.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "asyncsocket/asyncsocket.h"
#include "tarn/snapshot/tarnClone.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/handles/tarnWire.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnMsg.h"
#include "connect/connect.h"
#include "crypto/crypto.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "core/base64.h"
#include "thread/syncEvent.h"
#include "pollDefault/poll.h"
#include "vmdb/vmdb.h"

namespace {

constexpr const char *kAutomationSocket = "testAutomation-fd";
// The event is registered with the poll loop once, in TarnVM_InitVMGlobalState; the periodic flag
// keeps that one registration alive after it has fired, so that it serves later attempts too.
constexpr uint32_t kFinishedFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;
constexpr PollClassSet kFinishedClasses = 0x3;
/* A reply's header and body come in one read, and a frame read with them
 * is served in the same turn; a larger body is read straight into its
 * buffer past this. */
constexpr int kAutomationReadAhead = 16384;

// A first-in first-out queue of ended attempts, filled by connection threads and emptied on the
// poll thread. The lock guards head and tail, which are both null when the queue is empty.
// initialized turns true after the lock, the event and the poll callback all exist; no attempt is
// begun before that.
struct FinishedList {
   MXUserRecLock *lock = nullptr;
   SyncEvent event;
   bool initialized = false;
   TarnVMConnectState *head = nullptr;
   TarnVMConnectState *tail = nullptr;
};

FinishedList &Finished()
{
   static FinishedList list;
   return list;
}

// Hands the record over to the poll thread. Once it is on the list it may be finished and freed at
// any moment, so the caller must not touch it after this call.
void PutOnFinishedList(TarnVMConnectState *cs)
{
   FinishedList &f = Finished();
   cs->next = nullptr;
   MXUser_AcquireRecLock(f.lock);
   if (f.tail != nullptr) {
      f.tail->next = cs;
   } else {
      f.head = cs;
   }
   f.tail = cs;
   MXUser_ReleaseRecLock(f.lock);
   // Signalled after the append, so that a poll thread woken by it finds the record on the list.
   SyncEvent_Signal(&f.event);
}

// Takes the oldest record off the list, or returns null when it is empty. The caller owns the
// record from then on.
TarnVMConnectState *TakeFinished()
{
   FinishedList &f = Finished();
   MXUser_AcquireRecLock(f.lock);
   TarnVMConnectState *cs = f.head;
   if (cs != nullptr) {
      f.head = cs->next;
      // The last record is leaving: a tail left behind would make the next append link onto a
      // record that has since been freed.
      if (f.head == nullptr) {
         f.tail = nullptr;
      }
      cs->next = nullptr;
   }
   MXUser_ReleaseRecLock(f.lock);
   return cs;
}

const char *VmName(const CastwellVM *vm)
{
   return vm != nullptr && vm->path != nullptr ? vm->path : "";
}

TarnHandle VmHandleId(const CastwellVM *vm)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   return s != nullptr ? s->id.load() : 0;
}

// Holds the VM handle's lock for a scope, with an early Unlock for paths that must let go before
// finishing an attempt or starting an operation. Holders nest: CastwellVMGetToolsProperties holds
// one while CastwellVMToolsQueryOnItsWay makes another, so the lock must be one that its owner can
// take again.
class VmLock {
public:
   explicit VmLock(CastwellVM *vm) : s_(CastwellVMHandleState(vm)) { CastwellSDKLockHandleState(s_); }
   ~VmLock() { Unlock(); }
   void Unlock()
   {
      // Clearing s_ makes a second Unlock, or the destructor after an early one, do nothing.
      if (s_ != nullptr) {
         CastwellSDKUnlockHandleState(s_);
         s_ = nullptr;
      }
   }
   // A copy would give the same lock back twice.
   VmLock(const VmLock &) = delete;
   VmLock &operator=(const VmLock &) = delete;

private:
   CastwellHandleState *s_;
};

void ReportOnVM(CastwellVM *vm, int eventType, TarnHandle info = 0)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s != nullptr) {
      TQXI_ReportEvent(s, eventType, info);
   }
}

// Clears first and sets second, so a bit named in both ends up set. The read and the write are two
// separate atomic steps; callers hold the VM's lock so that no change made between them is lost.
void SetPowerBits(CastwellVM *vm, int32_t clear, int32_t set)
{
   CastwellVMSetPowerState(vm, (CastwellVMGetPowerState(vm) & ~clear) | set);
}

/* The VM is powered on and connected to TQX; both are reported. */
void MarkConnected(CastwellVM *vm)
{
   // Done first, so that listeners hear of the power state (event 5, sent when the word changes)
   // before the connection (event 26, sent on each call).
   TarnVMMarkAndReportAsPoweredOn(vm);
   SetPowerBits(vm, 0, TARN_POWERSTATE_CONNECTED);
   ReportOnVM(vm, TARN_EVENTTYPE_TQX_CONNECTED);
}

/* The current message of the VM's connection, copied and cut to what its
 * header vouches for: min(bytes at hand, totalLength, 51 + bodyLength). */
bool CopyReply(CastwellVM *vm, std::vector<uint8_t> *out)
{
   // Emptied up front, so that a FALSE return leaves no bytes of an earlier reply in the vector.
   out->clear();
   if (vm == nullptr || vm->liveState == nullptr) {
      return false;
   }
   CastwellVMConnection &cnx = vm->liveState->connection;
   if (cnx.connectionLock == nullptr) {
      return false;
   }
   // The receive path replaces currentMessage, so the bytes are copied under the lock and judged
   // afterwards on the private copy.
   MXUser_AcquireExclLock(cnx.connectionLock);
   if (cnx.currentMessage != nullptr && cnx.currentMessageLength >= TARN_MSG_HEADER_SIZE) {
      out->assign(cnx.currentMessage, cnx.currentMessage + cnx.currentMessageLength);
   }
   MXUser_ReleaseExclLock(cnx.connectionLock);
   if (out->empty()) {
      return false;
   }
   // The total length stands at offset 6 and the body length at 14. With 200 bytes at hand, a
   // total of 120 and a body of 60, the copy is cut to min(200, 120, 51 + 60) = 111. The sums are
   // made in 64 bits, so a body length near 4 GiB cannot wrap round to a small number.
   uint64_t total = CastwellLe32(out->data() + 6);
   uint64_t vouched = (uint64_t)TARN_MSG_HEADER_SIZE + CastwellLe32(out->data() + 14);
   uint64_t keep = out->size();
   keep = total < keep ? total : keep;
   keep = vouched < keep ? vouched : keep;
   // A total length below the header would cut into the header itself. At least a header's worth
   // of bytes was copied, so raising keep to that size never makes the resize grow the vector.
   if (keep < TARN_MSG_HEADER_SIZE) {
      keep = TARN_MSG_HEADER_SIZE;
   }
   out->resize((size_t)keep);
   return true;
}

void WipeVector(std::vector<uint8_t> *v)
{
   // clear() alone resets the size and leaves the bytes in the vector's storage, so they are
   // overwritten first.
   if (!v->empty()) {
      memset(v->data(), 0, v->size());
   }
   v->clear();
}

/* A property list "u32 length at 51, the list from 55" of a reply. */
bool ReplyList(const std::vector<uint8_t> &m, const char **data, size_t *length)
{
   // The pointer handed back points into m: the caller must keep the vector unchanged and unwiped
   // until the list has been parsed.
   if (m.size() < 55) {
      return false;
   }
   uint64_t len = CastwellLe32(m.data() + 51);
   // An 80-byte reply can hold a list of up to 25 bytes, since 55 + 25 = 80. The addition is in 64
   // bits, so a length of 0xFFFFFFFF is refused and does not wrap.
   if (55 + len > m.size()) {
      return false;
   }
   *data = reinterpret_cast<const char *>(m.data() + 55);
   *length = (size_t)len;
   return true;
}

// Builds one request of the chain without starting it: the caller starts the op or gets null. size
// is the whole message with its header, so 51 means a request without a body. Call it with the VM
// locked, because it reads the credentials of the live state, which the session-key step replaces.
CastwellAsyncOp *NewStep(CastwellVM *vm, int32_t opCode, CastwellAsyncOpCompletionFn done,
                         size_t size, uint8_t commonFlags)
{
   CastwellAsyncOp *op =
      CastwellAsyncOp_AllocAsyncOp(opCode, CastwellAsyncOp_SendMsgToTQX, done, nullptr, vm, 0);
   if (op == nullptr) {
      return nullptr;
   }
   CastwellVMLiveState *ls = vm->liveState;
   // The op's cookie goes into the header, which is how the reply finds its way back to this op.
   TarnMsgRequest *req = TarnMsg_AllocRequest(size, opCode, op->cookie,
                                              (uint32_t)ls->requestCredentialType,
                                              ls->requestCredentials);
   if (req == nullptr) {
      // The op exists already, so it is finished with the error and not just dropped. The caller
      // gets null and must not use it.
      CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
      return nullptr;
   }
   req->common.commonFlags |= commonFlags;
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   return op;
}

// Declared ahead because each step hands the completion of the next one to NewStep before that
// completion is defined.
void FinishGetNonce(TarnError err, CastwellAsyncOp *op, TarnHandle);
void FinishGetProperties(TarnError err, CastwellAsyncOp *op, TarnHandle);
void FinishGetSessionKey(TarnError err, CastwellAsyncOp *op, TarnHandle);
void FinishGetDeviceProperties(TarnError err, CastwellAsyncOp *op, TarnHandle);
void FinishGetToolsProperties(TarnError err, CastwellAsyncOp *op, TarnHandle);
void SendCreateSessionKeyRequest(CastwellVM *vm);
bool GetToolsProperties(CastwellVM *vm);

// Microseconds on the monotonic clock: setting the system's time neither shortens nor stretches
// the connection timeouts. The value has a meaning only as a difference between two calls.
int64_t NowUs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* ---- The connection thread ---- */

TarnError DirectlyOpenSocketToTQX(TarnVMConnectState *cs, int timeoutMs)
{
   static const char *fn = "CastwellVMDirectlyOpenSocketToTQX";
   // The path is the record's own copy of the VM's path, null when the VM had none.
   if (cs->configPath == nullptr || *cs->configPath == '\0') {
      Log("%s: razFileName is NULL.\n", fn);
      return TARN_E_CANNOT_CONNECT_TO_VM;
   }
   // pair[0] stays in this process and becomes the automation socket; pair[1] is for the VM
   // process. Each failure below has to close whatever has been opened so far.
   int pair[2];
   if (!CnxSocketPair(pair)) {
      Log("%s: Failed to create socket pair.\n", fn);
      return TARN_E_CANNOT_CONNECT_TO_VM;
   }
   // This socket serves only to carry the descriptor across; the automation messages travel over
   // the pair.
   int sock = CnxUnixConnectToSocket(cs->configPath, kAutomationSocket, timeoutMs);
   if (sock < 0) {
      Log("%s: Could not find the socket for the VM at %s.The VM is probably not running.\n",
          fn, cs->configPath);
      close(pair[0]);
      close(pair[1]);
      return TARN_E_CANNOT_CONNECT_TO_VM;
   }
   if (CnxUnix_PassFD(sock, pair[1], "local") != 0) {
      Log("%s: Could not pass the fd (%d).\n", fn, pair[1]);
      close(sock);
      close(pair[0]);
      close(pair[1]);
      return TARN_E_CANNOT_CONNECT_TO_VM;
   }
   // The receiver holds its own duplicate of the passed descriptor. Closing ours leaves the VM
   // process as the sole holder of that end, so its exit shows up as a closed connection on
   // pair[0].
   close(sock);
   close(pair[1]);
   // The record owns the descriptor until InitAsyncSocket gives it to a socket; if that never
   // happens, FreeRecord closes it.
   cs->fd = pair[0];
   return TARN_OK;
}

// Opens nothing and refuses any record, so connection kind 0x2 never yields a descriptor.
TarnError OpenSocketToTQXThroughAuthd(TarnVMConnectState *)
{
   Log("%s: vm has NULL fields.\n", "CastwellVMOpenSocketToTQXThroughAuthd");
   return TARN_E_CANNOT_CONNECT_TO_VM;
}

// Body of the connection thread: tries the allowed kinds of connection until one succeeds, a final
// error comes up or time runs out. The outcome goes into cs->result, and each way out puts the
// record on the finished list exactly once, as the last thing done with it.
void ConnectToTQXThreadProc(CastwellThread *thread)
{
   static const char *fn = "CastwellVMConnectToTQXThreadProc";
   TarnVMConnectState *cs = static_cast<TarnVMConnectState *>(thread->data);
   // By default an attempt retries for 90 seconds with half a second between tries, and one
   // connect may itself take up to 60 seconds. The limits are tested after a try, so at least one
   // is made even with a timeout of 0.
   int32_t timeoutS = CastwellConfigGetInt(90, "tarn.connectTimeoutInSeconds");
   int32_t retryUs = CastwellConfigGetInt(500000, "tarn.connectRetryInMicroseconds");
   int32_t socketTimeoutS = CastwellConfigGetInt(60, "tarn.tqxSocketTimeoutInSeconds");
   int timeoutMs = socketTimeoutS > 0 ? socketTimeoutS * 1000 : 0;
   int32_t kinds = cs->connectionKinds;
   // With no kind allowed a retry could not change the outcome, so the attempt fails at once.
   if (kinds == 0) {
      Log("%s: No supported connection types are available.\n", fn);
      cs->result = TARN_E_CANNOT_CONNECT_TO_VM;
      PutOnFinishedList(cs);
      return;
   }
   int64_t start = NowUs();
   /* Powering on without limit would keep a thread for ever when the VM
    * never comes: ten times the timeout bounds it too. */
   int64_t mountLimitUs = (int64_t)(timeoutS > 0 ? timeoutS : 0) * 10 * 1000000;
   for (;;) {
      // Reset for each round, so that a round in which no road is taken counts as a failure.
      cs->result = TARN_E_CANNOT_CONNECT_TO_VM;
      if ((kinds & 0x1) != 0) {
         cs->result = DirectlyOpenSocketToTQX(cs, timeoutMs);
         if (cs->result == TARN_OK) {
            Log("%s: Succeeded in connecting to automation socket.\n", fn);
            break;
         }
      }
      if ((kinds & 0x2) != 0) {
         cs->result = OpenSocketToTQXThroughAuthd(cs);
      }
      // Success, a permission error and an SSL error are final. Other errors go on to the retry
      // rules below.
      if (cs->result == TARN_OK || TARN_ERROR_CODE(cs->result) == TARN_E_HOST_USER_PERMISSIONS ||
          TARN_ERROR_CODE(cs->result) == TARN_E_NET_HTTP_SSL_SECURITY) {
         break;
      }
      // An open gets one try only: the VM may simply not be running, and
      // CastwellVMFinishConnectingToTQX can still complete the open with success in that case.
      if (cs->openingVM) {
         Log("%s. Failed, but quitting since were just opening.\n", fn);
         break;
      }
      int64_t elapsed = NowUs() - start;
      // For a VM opened with this option the wait lasts while the VM is powering on. With the
      // default 90 seconds the upper bound is 90 * 10 = 900 seconds. The power state is read
      // afresh each round, so a power-on that was given up ends the loop.
      if ((cs->openOptions & TARN_VMOPEN_MOUNT_VM_IN_VMDB) != 0) {
         if ((CastwellVMGetPowerState(cs->vm) & TARN_POWERSTATE_POWERING_ON) == 0) {
            break;
         }
         if (elapsed > mountLimitUs) {
            Log("%s: Timed out while trying to connect to the TQX.\n", fn);
            break;
         }
      } else if (elapsed > (int64_t)timeoutS * 1000000) {
         Log("%s: Timed out while trying to connect to the TQX.\n", fn);
         break;
      }
      // Looked at between tries: a stop requested during the sleep takes effect after one more
      // try.
      if (thread->stopRequested.load()) {
         break;
      }
      usleep(retryUs > 0 ? (useconds_t)retryUs : 0);
   }
   PutOnFinishedList(cs);
}

/* ---- On the poll thread ---- */

void FreeRecord(TarnVMConnectState *cs)
{
   // Still set when no socket took the descriptor over, as after a failed attach or when the VM
   // already had a socket.
   if (cs->fd >= 0) {
      close(cs->fd);
   }
   // The path came from strdup and the record from new, hence the two ways of releasing them.
   free(cs->configPath);
   delete cs;
}

// Passes an event message on to the VM. The connection knows its VM by handle id, so the object is
// looked up each time and the event is dropped when the lookup finds none. The message is not
// passed along: it is the connection's currentMessage during the call.
void EventFromPeer(CastwellVMConnection *cnx, const uint8_t *, size_t)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(cnx->vmHandle, TARN_HANDLETYPE_VM, nullptr);
   if (s != nullptr && s->typeObject != nullptr) {
      TarnVMProcessTQXEvent(static_cast<CastwellVM *>(s->typeObject));
   }
}

void SocketErrorThunk(int error, AsyncSocket *socket, void *clientData)
{
   CastwellOnSocketError(error, socket, clientData);
}

// Turns the record's descriptor into the VM's automation socket and posts the first receive. The
// caller holds the VM's lock. cs->fd tells who owns the descriptor afterwards: -1 means the
// socket, any other value still the caller.
TarnError InitAsyncSocket(CastwellVM *vm, TarnVMConnectState *cs)
{
   static const char *fn = "CastwellVMInitAsyncSocket";
   CastwellVMLiveState *ls = vm->liveState;
   // The VM keeps the socket it has. The new descriptor stays in the record, and the caller closes
   // it.
   if (ls->connection.socket != nullptr) {
      return TARN_OK;
   }
   CastwellHandleState *s = CastwellVMHandleState(vm);
   AsyncSocketPollParams params = {};
   params.lock = s->lock != nullptr ? s->lock->lock : nullptr;
   int error = 0;
   AsyncSocket *sock = AsyncSocket_AttachToFd(cs->fd, &params, &error);
   if (sock == nullptr) {
      Log("%s: Unable to attach the async socket (%d).\n", fn, error);
      return TARN_E_CANNOT_CONNECT_TO_VM;
   }
   cs->fd = -1;  /* the socket owns it */
   CastwellVMConnection_Init(&ls->connection, sock, s->id.load());
   ls->connection.processEvent = EventFromPeer;
   // From here on the engine finds the connection through its own view of the VM.
   vm->engine.connection = &ls->connection;
   // The callback gets the handle id and not the VM's address, so an error that arrives late is
   // resolved by a lookup and ignored when the handle is gone.
   int ret = AsyncSocket_SetErrorFn(sock, SocketErrorThunk,
                                    reinterpret_cast<void *>((uintptr_t)s->id.load()));
   if (ret != 0) {
      Log("%s: Unable to set the error function on the async socket (%d).\n", fn, ret);
      // The socket owns the descriptor by now, so failures from here on close the socket and not
      // cs->fd.
      TarnVMCloseAutomationSocket(vm);
      return TARN_E_CANNOT_CONNECT_TO_VM;
   }
   // Set before the first receive is posted, so that the first reply already benefits from it.
   AsyncSocket_SetReadAhead(sock, kAutomationReadAhead);
   ret = CastwellVMConnection_StartReceiving(&ls->connection);
   if (ret != 0) {
      Log("%s: Failed to receive first message from the async socket (%d).\n", fn, ret);
      TarnVMCloseAutomationSocket(vm);
      return TARN_E_CANNOT_CONNECT_TO_VM;
   }
   int one = 1;
   // The result is not looked at: the connection is used whether or not the option takes hold.
   AsyncSocket_SetOption(sock, 6, 1, &one, sizeof one);
   return TARN_OK;
}

// Takes a finished attempt further on the poll thread: attaches its descriptor and sends the first
// request, or ends the attempt. When the request goes out the record stays the live state's
// pendingConnect and a later step ends it; otherwise it is freed here through
// CastwellVMFinishConnectingToTQX and must not be used afterwards.
void OnAsyncSocketOpenedImpl(TarnVMConnectState *cs)
{
   CastwellVM *vm = cs->vm;
   VmLock lock(vm);
   CastwellVMLiveState *ls = vm->liveState;
   // An attempt that skipped connecting arrives with TARN_OK and no descriptor. Unless the VM
   // already has a socket, there is nothing to attach and the attempt ends.
   if (cs->result == TARN_OK && !(cs->fd < 0 && ls->connection.socket == nullptr)) {
      cs->result = InitAsyncSocket(vm, cs);
      if (cs->result == TARN_OK && ls->connection.socket != nullptr) {
         // A process answered, so the VM is neither off nor suspended. A word of 0x2 becomes 0 and
         // then 0x4, powering on; a word of 0x8 stays as it is.
         SetPowerBits(vm, TARN_POWERSTATE_POWERED_OFF | TARN_POWERSTATE_SUSPENDED, 0);
         if (CastwellVMGetPowerState(vm) == 0) {
            CastwellVMSetPowerState(vm, TARN_POWERSTATE_POWERING_ON);
         }
         CastwellAsyncOp *op = NewStep(vm, TARN_COMMAND_GENERATE_NONCE, FinishGetNonce,
                                       TARN_MSG_HEADER_SIZE, 0);
         if (op != nullptr) {
            lock.Unlock();
            CastwellAsyncOp_StartAsyncOp(op);
            return;
         }
      }
   }
   lock.Unlock();
   CastwellVMFinishConnectingToTQX(vm);
}

/* The VM of a step whose attempt or connection is still there. */
CastwellVM *StepVM(CastwellAsyncOp *op)
{
   return op != nullptr ? static_cast<CastwellVM *>(op->vm) : nullptr;
}

// To be tested before pendingConnect is dereferenced: a step's reply can arrive after its attempt
// has ended.
bool AttemptPending(CastwellVM *vm)
{
   return vm != nullptr && vm->liveState != nullptr && vm->liveState->pendingConnect != nullptr;
}

// Stores the nonce and asks for the handle state. A missing nonce ends the attempt only when the
// VM has a data file key; without one, a refusal or a short reply is passed over and the chain
// goes on.
void FinishGetNonce(TarnError err, CastwellAsyncOp *op, TarnHandle)
{
   static const char *fn = "CastwellVMFinishGetNonceFromTQX";
   CastwellVM *vm = StepVM(op);
   if (vm == nullptr) {
      return;
   }
   VmLock lock(vm);
   std::vector<uint8_t> reply;
   bool haveReply = CopyReply(vm, &reply);
   // Either the attempt has ended meanwhile or a success came without a message to read.
   if (!AttemptPending(vm) || (!haveReply && err == TARN_OK)) {
      Log("%s called with no connection to TQX, ignoring.\n", fn);
      lock.Unlock();
      CastwellVMFinishConnectingToTQX(vm);
      return;
   }
   if (err != TARN_OK) {
      if (vm->engine.dataFileKey != nullptr) {
         Log("%s: Failed to get nonce from TQX\n", fn);
         vm->liveState->pendingConnect->result = err;
         lock.Unlock();
         CastwellVMFinishConnectingToTQX(vm);
         return;
      }
      Log("%s: Failed to get nonce from TQX, err = %lu.\n", fn, (unsigned long)err);
   } else if (reply.size() >= 59) {
      vm->engine.nonce = CastwellLe64(reply.data() + 51);
   } else if (vm->engine.dataFileKey != nullptr) {
      vm->liveState->pendingConnect->result = TARN_E_INVALID_MESSAGE_BODY;
      lock.Unlock();
      CastwellVMFinishConnectingToTQX(vm);
      return;
   }
   WipeVector(&reply);
   CastwellAsyncOp *next = NewStep(vm, TARN_COMMAND_GET_HANDLE_STATE, FinishGetProperties,
                                   TARN_MSG_HEADER_SIZE, 0);
   lock.Unlock();
   if (next == nullptr) {
      CastwellVMFinishConnectingToTQX(vm);
      return;
   }
   CastwellAsyncOp_StartAsyncOp(next);
}

// Puts the handle state into the property cache and goes on to the session key. An error reply is
// tolerated and skips the update, but a list that cannot be read ends the attempt with that error.
void FinishGetProperties(TarnError err, CastwellAsyncOp *op, TarnHandle)
{
   CastwellVM *vm = StepVM(op);
   if (vm == nullptr) {
      return;
   }
   VmLock lock(vm);
   std::vector<uint8_t> reply;
   if (!AttemptPending(vm) || !CopyReply(vm, &reply)) {
      lock.Unlock();
      CastwellVMFinishConnectingToTQX(vm);
      return;
   }
   if (err == TARN_OK) {
      const char *data = nullptr;
      size_t length = 0;
      TarnError uerr = ReplyList(reply, &data, &length)
                          ? TarnVMUpdatePropertyCache(vm, data, length)
                          : (TarnError)TARN_E_INVALID_MESSAGE_BODY;
      if (uerr != TARN_OK) {
         vm->liveState->pendingConnect->result = uerr;
         lock.Unlock();
         CastwellVMFinishConnectingToTQX(vm);
         return;
      }
      TarnVMResetToolState(vm);
      CastwellVMCopyToolsProperties(vm);
   }
   // Sent while the VM's lock is still held; it is released when this function returns.
   SendCreateSessionKeyRequest(vm);
}

void SendCreateSessionKeyRequest(CastwellVM *vm)
{
   Log("%s. Send TARN_CREATE_SESSION_KEY_COMMAND command. for vm %p\n",
       "TarnVMSendCreateSessionKeyRequest", static_cast<void *>(vm));
   // The 71 bytes are the 51-byte header, 16 zero bytes at 51 to 66 and a 32-bit 1 at 67 to 70.
   CastwellAsyncOp *op = NewStep(vm, TARN_CREATE_SESSION_KEY_COMMAND, FinishGetSessionKey, 71, 0);
   if (op == nullptr) {
      TarnVMSetConnectResultAndFinish(vm, TARN_E_FAIL);
      return;
   }
   uint8_t *m = op->requestMsg;
   memset(m + 51, 0, 16);
   uint32_t one = 1;
   memcpy(m + 67, &one, sizeof one);
   CastwellAsyncOp_StartAsyncOp(op);
}

/* Moves the stored credential text from the old session key to the new. */
TarnError ReencryptCredentials(CastwellVMLiveState *ls, CryptoKey *newKey)
{
   // Nothing to move, which is a success even when the new key is null.
   if (ls->requestCredentials == nullptr) {
      return TARN_OK;
   }
   if (ls->sessionKey == nullptr || newKey == nullptr) {
      return TARN_E_FAIL;
   }
   const char *text = ls->requestCredentials;
   size_t textLength = strlen(text);
   std::vector<uint8_t> sealed(Base64_DecodedLength(text, textLength) + 3);
   size_t sealedLength = 0;
   if (!Base64_Decode(text, sealed.data(), sealed.size(), &sealedLength)) {
      return TARN_E_OUT_OF_MEMORY;
   }
   uint8_t *plain = nullptr;
   size_t plainLength = 0;
   CryptoError cerr = CryptoKey_DecryptWithMAC(ls->sessionKey, CryptoKeyedHash_HMACSHA1(),
                                               sealed.data(), sealedLength, &plain, &plainLength);
   // Wiped before the result is examined, so that the failure path is covered as well. The plain
   // text below is treated the same way.
   memset(sealed.data(), 0, sealed.size());
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return Tarn_TranslateCryptoError((int)cerr);
   }
   uint8_t *resealed = nullptr;
   size_t resealedLength = 0;
   cerr = CryptoKey_EncryptWithMAC(newKey, CryptoKeyedHash_HMACSHA1(), plain, plainLength,
                                   &resealed, &resealedLength);
   memset(plain, 0, plainLength);
   Crypto_FreeSecret(plain, plainLength);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return Tarn_TranslateCryptoError((int)cerr);
   }
   size_t encodedSize = Base64_EncodedLength(resealed, resealedLength);
   char *encoded = static_cast<char *>(calloc(1, encodedSize));
   bool ok = encoded != nullptr &&
             Base64_Encode(resealed, resealedLength, encoded, encodedSize, nullptr);
   Crypto_FreeSecret(resealed, resealedLength);
   if (!ok) {
      free(encoded);
      return TARN_E_OUT_OF_MEMORY;
   }
   // The old text is replaced only once the new one is complete: a failure in any step above
   // leaves the stored credentials as they were, still readable with the old key. textLength was
   // measured on the old text, so the whole of it is wiped.
   memset(ls->requestCredentials, 0, textLength);
   free(ls->requestCredentials);
   ls->requestCredentials = encoded;
   return TARN_OK;
}

/* Imports the session key of a reply (length at 59, in use at 63, text
 * from 67) and moves the credentials under it. */
TarnError UpdateLocalSessionKey(CastwellVM *vm, const std::vector<uint8_t> &reply)
{
   CastwellVMLiveState *ls = vm->liveState;
   // The caller has made sure of 67 bytes. A 100-byte reply can then carry a key text of 1 to 33
   // bytes; a longer or zero length leaves key null.
   uint64_t keyLength = CastwellLe32(reply.data() + 59);
   CryptoKey *key = nullptr;
   if (67 + keyLength <= reply.size() && keyLength > 0) {
      std::string text(reinterpret_cast<const char *>(reply.data() + 67), (size_t)keyLength);
      if (CryptoKey_Import(text.c_str(), text.size(), nullptr, &key) != CRYPTO_ERROR_SUCCESS) {
         key = nullptr;
      }
      // The text is a copy of the key, so it is overwritten as soon as the import is over, whether
      // it worked or not.
      memset(&text[0], 0, text.size());
   }
   // Only a warning here: ReencryptCredentials refuses a null key if there are credentials to
   // move.
   if (key == nullptr) {
      Warning("Unable to import new session key.\n");
   }
   // Must come before the old key is freed, since the stored credentials are decrypted with it. On
   // failure the old key and the old text stay together and only the new key is dropped.
   TarnError err = ReencryptCredentials(ls, key);
   if (err != TARN_OK) {
      CryptoKey_Free(key);
      return err;
   }
   CryptoKey_Free(ls->sessionKey);
   ls->sessionKey = key;
   return TARN_OK;
}

// Takes over the session key, marks the session as established and asks for the device state. An
// error reply, or one shorter than 67 bytes, does not stop the chain; a key that cannot be put to
// use does.
void FinishGetSessionKey(TarnError err, CastwellAsyncOp *op, TarnHandle)
{
   static const char *fn = "CastwellVMFinishGetSessionKey";
   CastwellVM *vm = StepVM(op);
   if (vm == nullptr) {
      TARN_LOG_ERROR(TARN_E_INVALID_ARG, "%s", fn);
      return;
   }
   VmLock lock(vm);
   std::vector<uint8_t> reply;
   if (!CopyReply(vm, &reply) && err == TARN_OK) {
      Log("%s reply has no data, ignoring.\n", fn);
      lock.Unlock();
      CastwellVMFinishConnectingToTQX(vm);
      return;
   }
   CastwellVMLiveState *ls = vm->liveState;
   if (err == TARN_OK && reply.size() >= 67) {
      ls->sessionKeyInUse = CastwellLe32(reply.data() + 63);
      if (ls->sessionKeyInUse != 0) {
         TarnError kerr = UpdateLocalSessionKey(vm, reply);
         if (kerr != TARN_OK) {
            WipeVector(&reply);
            if (ls->pendingConnect != nullptr) {
               ls->pendingConnect->result = kerr;
            }
            lock.Unlock();
            CastwellVMFinishConnectingToTQX(vm);
            return;
         }
      }
   }
   // The reply holds the key text, so it is wiped before the function goes on.
   WipeVector(&reply);
   vm->vmFlags |= CASTWELL_VM_SESSION_ESTABLISHED;
   Log("%s. Send TARN_COMMAND_GET_TQX_DEVICE_STATE command\n", fn);
   // Built after the credentials were moved to the new key, because the request carries them as
   // they stand at this moment.
   CastwellAsyncOp *next = NewStep(vm, TARN_COMMAND_GET_TQX_DEVICE_STATE,
                                   FinishGetDeviceProperties, TARN_MSG_HEADER_SIZE, 0x40);
   if (next == nullptr) {
      lock.Unlock();
      CastwellVMFinishConnectingToTQX(vm);
      return;
   }
   bool endNow = false;
   // An opening attempt goes on to the tools state. Any other attempt ends here, unless a power-on
   // or a flagged revert is under way: it is then left pending for the device-state reply or for
   // TarnVMOnTqxInitFinished.
   if (ls->pendingConnect != nullptr && !ls->pendingConnect->openingVM) {
      CastwellAsyncOp *powerOn = CastwellAsyncOp_FindAsyncOpForVM(vm, 0);
      CastwellAsyncOp *revert = CastwellAsyncOp_FindAsyncOpForVM(vm, 16);
      if (powerOn != nullptr) {
         Log("%s will wait for a powerOn command to finish.\n", fn);
      } else if (revert != nullptr && (revert->delayWaitFlags & 0x8) != 0) {
         Log("%s will wait for a revert snapshot command to finish.\n", fn);
      } else {
         Log("%s: Call CastwellVMFinishConnectingToTQX\n", fn);
         endNow = true;
      }
   }
   lock.Unlock();
   // Started before the attempt is ended. The two remaining steps also run without a pending
   // attempt, so the device and tools states still arrive.
   CastwellAsyncOp_StartAsyncOp(next);
   if (endNow) {
      CastwellVMFinishConnectingToTQX(vm);
   }
}

// Refreshes the cache from the device state, reports the VM as connected and sends the tools-state
// query. The query goes out whatever the outcome of this step.
void FinishGetDeviceProperties(TarnError err, CastwellAsyncOp *op, TarnHandle)
{
   static const char *fn = "TarnFinishGetDeviceProperties";
   CastwellVM *vm = StepVM(op);
   if (vm == nullptr) {
      return;
   }
   VmLock lock(vm);
   std::vector<uint8_t> reply;
   bool haveReply = CopyReply(vm, &reply);
   bool marked = false;
   if (haveReply && err == TARN_OK) {
      const char *data = nullptr;
      size_t length = 0;
      TarnError uerr = ReplyList(reply, &data, &length)
                          ? TarnVMUpdatePropertyCache(vm, data, length)
                          : (TarnError)TARN_E_INVALID_MESSAGE_BODY;
      if (uerr != TARN_OK) {
         // The VM process did answer, so an unreadable list still counts as connected. marked
         // keeps the code below from reporting event 26 a second time.
         MarkConnected(vm);
         marked = true;
      } else {
         TarnVMResetToolState(vm);
         CastwellVMCopyToolsProperties(vm);
      }
   }
   if (!marked) {
      if (vm->configDictText == nullptr || vm->snapshotDictText == nullptr) {
         Log("%s: missing snapshot tree.\n", fn);
      }
      // A process that does not know the command is connected all the same; other errors leave the
      // connected bit alone.
      if (err == TARN_OK || TARN_ERROR_CODE(err) == TARN_E_UNRECOGNIZED_COMMAND) {
         MarkConnected(vm);
      }
   }
   // With a query under way its reply ends an opening attempt. If the query could not be built, no
   // such reply would come and the attempt has to end here.
   bool opening = AttemptPending(vm) && vm->liveState->pendingConnect->openingVM;
   bool toolsSent = GetToolsProperties(vm);
   lock.Unlock();
   /* An opening attempt ends with the tools-state reply. */
   if (AttemptPending(vm) && !(opening && toolsSent)) {
      CastwellVMFinishConnectingToTQX(vm);
   }
}

// Sends the query and returns true, or returns false with nothing changed when the request cannot
// be built. Callers hold the VM's lock.
bool GetToolsProperties(CastwellVM *vm)
{
   CastwellAsyncOp *op = NewStep(vm, TARN_COMMAND_GET_TOOLS_STATE, FinishGetToolsProperties,
                                 TARN_MSG_HEADER_SIZE, 0x40);
   if (op == nullptr) {
      return false;
   }
   TarnVMResetToolState(vm);
   /* Until its answer: the engine may not list the op yet. */
   vm->liveState->guestToolsQuerySent = true;
   // Comes after the flag is set, because the completion clears it: setting it later could leave
   // it true with no query outstanding, and CastwellVMGetToolsProperties would then send none.
   CastwellAsyncOp_StartAsyncOp(op);
   return true;
}

// Merges the reply into the VM's runtime properties and sets the tools-running bit from it.
// Whatever the reply was, the error is stored, event 9 is reported and an opening attempt is
// ended, so nobody is left waiting for a failed query.
void FinishGetToolsProperties(TarnError err, CastwellAsyncOp *op, TarnHandle)
{
   static const char *fn = "CastwellVMFinishGetToolsProperties";
   CastwellVM *vm = StepVM(op);
   if (vm == nullptr) {
      return;
   }
   VmLock lock(vm);
   std::vector<uint8_t> reply;
   bool haveReply = CopyReply(vm, &reply);
   if ((CastwellVMGetPowerState(vm) & TARN_POWERSTATE_POWERED_ON) != 0 && haveReply) {
      bool read = true;
      if (err == TARN_OK) {
         const char *data = nullptr;
         size_t length = 0;
         TarnError derr = ReplyList(reply, &data, &length)
                             ? TarnPropertyList_DeserializeUpdate(&vm->runtimeProperties, data,
                                                                  length,
                                                                  TARN_PROPLIST_ESCAPE_UTF8)
                             : (TarnError)TARN_E_INVALID_MESSAGE_BODY;
         if (derr != TARN_OK) {
            Log("%s: cannot read the tools state (%s).\n", fn, Tarn_GetErrorName(derr));
            read = false;
         } else {
            char *version = nullptr;
            if (TarnPropertyList_GetString(&vm->runtimeProperties,
                                           TARN_PROPERTY_GUEST_TOOLS_VERSION, 0,
                                           &version) == TARN_OK) {
               Log("%s: tools version \"%s\".\n", fn, version != nullptr ? version : "");
            }
            free(version);
         }
      }
      int32_t tools = 0;
      // Bit 0x2 of the tools state decides: a value of 3 sets the tools-running bit, a value of 1
      // does not. This function never clears that bit.
      if (read && TarnPropertyList_GetInteger(&vm->runtimeProperties,
                                              TARN_PROPERTY_VM_TOOLS_STATE, 0,
                                              &tools) == TARN_OK &&
          (tools & 0x2) != 0) {
         SetPowerBits(vm, 0, TARN_POWERSTATE_TOOLS_RUNNING);
      }
   } else if ((CastwellVMGetPowerState(vm) & TARN_POWERSTATE_POWERED_ON) == 0) {
      Log("%s VM is not powered on.\n", fn);
   }
   // Stored before event 9 goes out, so that a listener can read the outcome.
   vm->liveState->lastToolsStateError = err;
   /* The query answered: the next waiter asks again. */
   vm->liveState->guestToolsQuerySent = false;
   // Reported after the on-its-way flag is cleared, so that a listener may ask for the tools state
   // again straight away.
   ReportOnVM(vm, TARN_EVENTTYPE_TOOLS_STATE);
   bool endOpening = AttemptPending(vm) && vm->liveState->pendingConnect->openingVM;
   lock.Unlock();
   if (endOpening) {
      CastwellVMFinishConnectingToTQX(vm);
   }
}

}  // namespace

extern "C" {

// Sets up the finished list and its poll callback on the first successful call. A step that fails
// undoes the ones before it in reverse order and leaves initialized false, so the call can be
// repeated. The clone state is initialized on each call that gets that far.
TarnError TarnVM_InitVMGlobalState(void)
{
   FinishedList &f = Finished();
   if (!f.initialized) {
      f.lock = MXUser_CreateRecLock("globalConnectVMListLock", 0xff000000);
      if (f.lock == nullptr) {
         return TARN_E_OUT_OF_MEMORY;
      }
      if (!SyncEvent_Init(&f.event)) {
         MXUser_DestroyRecLock(f.lock);
         f.lock = nullptr;
         return TARN_E_FAIL;
      }
      if (Poll_Callback(kFinishedClasses, kFinishedFlags, CastwellVMOnAsyncSocketOpened, nullptr,
                        POLL_DEVICE, SyncEvent_GetHandle(&f.event), nullptr) != POLL_SUCCESS) {
         SyncEvent_Destroy(&f.event);
         MXUser_DestroyRecLock(f.lock);
         f.lock = nullptr;
         return TARN_E_OUT_OF_MEMORY;
      }
      f.initialized = true;
   }
   return TarnVMInitGlobalCloneState();
}

// Begins an attempt to reach the VM process. TARN_OK does not mean connected: it says that an
// attempt is under way or that none is needed, and the outcome arrives through
// CastwellVMFinishConnectingToTQX. For an opening call, the paths that start or join no attempt
// complete the open themselves.
TarnError TarnVM_AsyncOpenMessagePipeToVM(CastwellVM *vm, bool openingVM, bool skipConnect)
{
   static const char *fn = "TarnVM_AsyncOpenMessagePipeToVM";
   if (vm == nullptr || vm->liveState == nullptr) {
      Log("%s(), no vm, kicking out\n", fn);
      return TARN_OK;
   }
   VmLock lock(vm);
   CastwellVMLiveState *ls = vm->liveState;
   if (ls->connection.socket != nullptr) {
      Log("%s(), already have a socket, kicking out\n", fn);
      lock.Unlock();
      if (openingVM) {
         CastwellVMFinishOpen(vm, TARN_OK);
      }
      return TARN_OK;
   }
   if (ls->pendingConnect != nullptr) {
      int32_t state = CastwellVMGetPowerState(vm);
      // An open may join an attempt begun for another reason while the VM is on but not yet
      // connected: a word of 0x8 joins, 0x408 does not. Marking the attempt as opening makes its
      // end complete the open.
      if (openingVM && !ls->pendingConnect->openingVM &&
          (state & TARN_POWERSTATE_POWERED_ON) != 0 && (state & TARN_POWERSTATE_CONNECTED) == 0) {
         Log("%s(), attaching to pending connect\n", fn);
         ls->pendingConnect->openingVM = true;
         return TARN_OK;
      }
      Log("%s(), already in progress, kicking out\n", fn);
      lock.Unlock();
      if (openingVM) {
         CastwellVMFinishOpen(vm, TARN_OK);
      }
      return TARN_OK;
   }
   // Without the poll callback nobody would take a finished attempt off the list.
   if (!Finished().initialized) {
      lock.Unlock();
      if (openingVM) {
         CastwellVMFinishOpen(vm, TARN_E_NOT_SUPPORTED);
      }
      return TARN_E_NOT_SUPPORTED;
   }
   TarnVMConnectState *cs = new TarnVMConnectState();
   cs->vm = vm;
   cs->openingVM = openingVM;
   cs->result = TARN_OK;
   cs->skipConnect = skipConnect;
   cs->fd = -1;
   // The thread works on its own copies, so the VM's fields can change meanwhile.
   cs->configPath = vm->path != nullptr ? strdup(vm->path) : nullptr;
   cs->openOptions = vm->openOptions;
   CastwellHandleState *s = CastwellVMHandleState(vm);
   CastwellHostRecord *host = s != nullptr ? CastwellGetHostRecord(s->hostHandle) : nullptr;
   // Without a host record there is no kind of connection, and the thread gives up at once.
   cs->connectionKinds = host != nullptr ? host->connectionKinds : 0;
   if (host != nullptr && (host->hostType == 3 || host->hostType == 4) &&
       CastwellConfigGetBool(false, "tarn.automation.connectDirectly")) {
      cs->connectionKinds |= 0x1;
   }
   ls->pendingConnect = cs;
   // Keeps the VM alive for as long as the attempt is pending; CastwellVMFinishConnectingToTQX
   // gives the reference back.
   Tarn_AddRefHandle(VmHandleId(vm));
   if (skipConnect) {
      // No thread is needed: the poll thread gets a record without a descriptor and either goes on
      // with the socket the VM has or ends the attempt.
      PutOnFinishedList(cs);
      return TARN_OK;
   }
   cs->thread = CastwellThreadsStartThreadInternal(ConnectToTQXThreadProc, cs, "async-pipe");
   // The attempt never began, so its registration is taken back. The open is completed before the
   // reference is released, because the VM must still exist for it.
   if (cs->thread == nullptr) {
      ls->pendingConnect = nullptr;
      lock.Unlock();
      if (openingVM) {
         CastwellVMFinishOpen(vm, TARN_E_OUT_OF_MEMORY);
      }
      Tarn_ReleaseHandle(VmHandleId(vm));
      FreeRecord(cs);
      return TARN_E_OUT_OF_MEMORY;
   }
   return TARN_OK;
}

TarnError CastwellVMAttachAutomationSocket(CastwellVM *vm, int fd)
{
   if (vm == nullptr || vm->liveState == nullptr || fd < 0) {
      if (fd >= 0) {
         close(fd);
      }
      return TARN_E_INVALID_ARG;
   }
   VmLock lock(vm);
   // A record on the stack that does nothing but carry the descriptor into InitAsyncSocket. It is
   // not a pending attempt, so no first requests follow.
   TarnVMConnectState cs = {};
   cs.fd = fd;
   TarnError err = InitAsyncSocket(vm, &cs);
   // Left over when the attach failed, and also when the VM already had a socket; in the latter
   // case the call returns TARN_OK although the new descriptor is closed.
   if (cs.fd >= 0) {
      close(cs.fd);
   }
   return err;
}

void CastwellVMOnAsyncSocketOpened(void *)
{
   // The event is reset before the list is drained. A record added after the last look signals it
   // anew and brings another callback. Several signals may merge into one, hence the loop.
   SyncEvent_TryWait(&Finished().event);
   for (TarnVMConnectState *cs = TakeFinished(); cs != nullptr; cs = TakeFinished()) {
      /* A thread quick to give up is on the list before its starter has
       * stored its record, which it does under the VM's lock: read under
       * that lock, the record is there. */
      CastwellThread *thread;
      {
         VmLock lock(cs->vm);
         thread = cs->thread;
         cs->thread = nullptr;
      }
      // The thread put its record on the list as its last act, so it is already at its end.
      CastwellThreadsStopThread(thread);
      OnAsyncSocketOpenedImpl(cs);
   }
}

// Merges a property list from the VM process into the handle's cache and moves what it says into
// the VM's own fields: power state, pause state and the two dictionary texts. Used for the
// handle-state and the device-state reply. Callers hold the VM's lock.
TarnError TarnVMUpdatePropertyCache(CastwellVM *vm, const char *data, size_t length)
{
   static const char *fn = "TarnVMUpdatePropertyCache";
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr || (data == nullptr && length != 0)) {
      return TARN_E_INVALID_ARG;
   }
   TarnPropertyList *cache = &s->propertyCache;
   TarnError err = TarnPropertyList_DeserializeUpdate(cache, data, length,
                                                      TARN_PROPLIST_STRICT_UTF8);
   if (err != TARN_OK) {
      return err;
   }
   int64_t uptime = 0;
   // An uptime of 3600 received at clock time 1700000000 is stored as 1699996400, the moment the
   // VM started.
   int64_t now = (int64_t)time(nullptr);
   if (TarnPropertyList_GetInt64(cache, TARN_PROPERTY_VM_UPTIME, 0, &uptime) == TARN_OK) {
      /* The start time; an uptime the clock cannot hold counts from now. */
      int64_t started = now;
      if (uptime < 0 || __builtin_sub_overflow(now, uptime, &started)) {
         started = now;
      }
      TarnPropertyList_SetInt64(cache, TARN_PROPERTY_VM_UPTIME, started);
   } else {
      TarnPropertyList_SetInt64(cache, TARN_PROPERTY_VM_UPTIME, now);
   }
   int32_t reported = 0;
   if (TarnPropertyList_GetInteger(cache, TARN_PROPERTY_VM_POWER_STATE, 0, &reported) ==
       TARN_OK) {
      // Powered on takes precedence when both bits are reported. A value with neither bit is
      // logged and leaves the power-state word alone.
      if ((reported & TARN_POWERSTATE_POWERED_ON) != 0) {
         TarnVMMarkAndReportAsPoweredOn(vm);
      } else if ((reported & TARN_POWERSTATE_POWERING_ON) != 0) {
         int32_t before = CastwellVMGetPowerState(vm);
         int32_t after = (before & ~TARN_POWERSTATE_POWERED_ON) | TARN_POWERSTATE_POWERING_ON;
         CastwellVMSetPowerState(vm, after);
         if (after != before) {
            ReportOnVM(vm, TARN_EVENTTYPE_POWER_STATE);
         }
      } else {
         Log("%s: Unexpected power state (%d) reported from the TQX.\n", fn, (int)reported);
      }
   } else {
      Log("%s: No VM power state reported by the TQX.\n", fn);
   }
   bool paused = false;
   // Without this property the pause bit keeps its value.
   if (TarnPropertyList_GetBool(cache, 258, 0, &paused) == TARN_OK) {
      TarnVMUpdatePausedState(vm, paused);
   }
   const int32_t texts[2] = {TARN_PROPERTY_SNAPSHOT_TQX_CONFIG_DICT_TEXT,
                             TARN_PROPERTY_SNAPSHOT_TQSD_DICT_TEXT};
   char **targets[2] = {&vm->configDictText, &vm->snapshotDictText};
   for (int i = 0; i < 2; i++) {
      int size = 0;
      uint8_t *blob = nullptr;
      // A text that did not come leaves the VM's previous copy in place.
      if (TarnPropertyList_GetBlob(cache, texts[i], 0, &size, &blob) != TARN_OK ||
          size < 0) {
         Log("%s: no %s from the TQX.\n", fn, i == 0 ? "configuration text" : "snapshot text");
         free(blob);
         continue;
      }
      // The blob has a length but no guaranteed terminator, so one more byte is allocated for it;
      // a size of 0 yields an empty string. If the allocation fails the old text stays.
      char *text = static_cast<char *>(malloc((size_t)size + 1));
      if (text != nullptr) {
         memcpy(text, blob, (size_t)size);
         text[size] = '\0';
         free(*targets[i]);
         *targets[i] = text;
      }
      free(blob);
   }
   // These values now live in the VM's own fields. They are removed from the cache so that a later
   // reply without them is not read as if it had repeated them.
   for (int32_t id : {TARN_PROPERTY_SNAPSHOT_TQX_CONFIG_DICT_TEXT,
                      TARN_PROPERTY_SNAPSHOT_TQSD_DICT_TEXT, 258, TARN_PROPERTY_VM_POWER_STATE}) {
      // A loop, because the list may hold an id more than once. A failed removal has to leave it,
      // or the same entry would be found for ever.
      while (TarnPropertyList_PropertyExists(cache, id, TARN_PROPERTYTYPE_ANY)) {
         if (TarnPropertyList_RemoveFromImpl(cache, id) != TARN_OK) {
            Log("%s: cannot remove property %d from the cache.\n", fn, (int)id);
            break;
         }
      }
   }
   return TARN_OK;
}

// Moves the word to powered on and keeps unrelated bits such as connected. 0x4 becomes 0x8 and
// event 5 is reported; 0x408 stays the same and nothing is reported, so repeated calls are quiet.
void TarnVMMarkAndReportAsPoweredOn(CastwellVM *vm)
{
   int32_t before = CastwellVMGetPowerState(vm);
   int32_t after = (before & ~(TARN_POWERSTATE_POWERING_ON | TARN_POWERSTATE_RESUMING |
                               TARN_POWERSTATE_POWERED_OFF | TARN_POWERSTATE_SUSPENDED)) |
                   TARN_POWERSTATE_POWERED_ON;
   CastwellVMSetPowerState(vm, after);
   if (after != before) {
      Log("%s: Sending power state changed event.\n", "TarnVMMarkAndReportAsPoweredOn");
      ReportOnVM(vm, TARN_EVENTTYPE_POWER_STATE);
   }
}

void TarnVMUpdatePausedState(CastwellVM *vm, bool paused)
{
   int32_t before = CastwellVMGetPowerState(vm);
   int32_t after = paused ? (before | TARN_POWERSTATE_PAUSED) : (before & ~TARN_POWERSTATE_PAUSED);
   CastwellVMSetPowerState(vm, after);
   if (after != before) {
      ReportOnVM(vm, TARN_EVENTTYPE_PAUSE_STATE);
   }
}

// Marks the VM as connected, unless it is already, and asks for its tools state.
void TarnVMOnTqxInitFinished(CastwellVM *vm)
{
   if (vm == nullptr || (CastwellVMGetPowerState(vm) & TARN_POWERSTATE_CONNECTED) != 0) {
      return;
   }
   VmLock lock(vm);
   SetPowerBits(vm, 0, TARN_POWERSTATE_CONNECTED);
   ReportOnVM(vm, TARN_EVENTTYPE_TQX_CONNECTED);
   GetToolsProperties(vm);
   // Before the session exists the attempt is left to its remaining steps, which still have a
   // session key to fetch.
   bool end = AttemptPending(vm) && (vm->vmFlags & CASTWELL_VM_SESSION_ESTABLISHED) != 0;
   lock.Unlock();
   if (end) {
      CastwellVMFinishConnectingToTQX(vm);
   }
}

// The end of an attempt: completes the open or the power-on that waited for it, releases other
// waiters, then frees the record and drops the reference the attempt held. The record is gone
// afterwards, and the VM may be too unless the caller keeps it alive.
void CastwellVMFinishConnectingToTQX(CastwellVM *vm)
{
   static const char *fn = "CastwellVMFinishConnectingToTQX";
   if (vm == nullptr || vm->liveState == nullptr) {
      return;
   }
   VmLock lock(vm);
   CastwellVMLiveState *ls = vm->liveState;
   TarnVMConnectState *cs = ls->pendingConnect;
   // No attempt is left to take a result from. An open still waiting is failed; one completed
   // earlier is not completed twice.
   if (cs == nullptr) {
      lock.Unlock();
      CastwellVMFinishOpen(vm, TARN_E_FAIL);
      return;
   }
   TarnError result = cs->result;
   bool opening = cs->openingVM;
   bool hasSocket = ls->connection.socket != nullptr;
   bool poweredOn = (CastwellVMGetPowerState(vm) & TARN_POWERSTATE_POWERED_ON) != 0;
   bool releaseWaiters = false;
   // There is a VM process but the connection to it failed, so the error goes to the open or the
   // power-on.
   if ((hasSocket || poweredOn) && result != TARN_OK) {
      if (opening) {
         CastwellVMFinishOpen(vm, result);
      } else if (CastwellAsyncOp *op = CastwellAsyncOp_FindAsyncOpForVM(vm, 0)) {
         Log("%s Finish a powerOn command.\n", fn);
         CastwellAsyncOp_FinishAsyncOp(result, op);
      }
   } else if (opening) {
      Log("%s Finish an open command, resultErr = %ld\n", fn, (long)result);
      // With neither a socket nor a powered-on VM, a failed connect just means that the VM is not
      // running. The open succeeds even if result is TARN_E_CANNOT_CONNECT_TO_VM.
      CastwellVMFinishOpen(vm, TARN_OK);
      releaseWaiters = true;
   } else {
      // A power-on is completed once the VM is connected or the attempt has failed. Otherwise it
      // stays pending.
      if ((CastwellVMGetPowerState(vm) & TARN_POWERSTATE_CONNECTED) != 0 || result != TARN_OK) {
         if (CastwellAsyncOp *op = CastwellAsyncOp_FindAsyncOpForVM(vm, 0)) {
            Log("%s Finish a powerOn command.\n", fn);
            CastwellAsyncOp_FinishAsyncOp(result, op);
         }
      } else {
         Log("%s. Not opening, but powerOn also didn't finish.\n", fn);
      }
      releaseWaiters = true;
   }
   if (releaseWaiters) {
      CastwellAsyncOp_FinishAsyncOpsWaitingOnPowerOn(vm, result);
      TarnAsyncOp_RunDelayedOps(&vm->engine.delayedOps, 2, true);
   }
   // Cleared under the lock before the record is freed, so that no step finds a dead attempt. The
   // id is read now because the VM must not be touched after the release below, which may drop its
   // last reference.
   ls->pendingConnect = nullptr;
   TarnHandle id = VmHandleId(vm);
   lock.Unlock();
   FreeRecord(cs);
   Tarn_ReleaseHandle(id);
}

// Sets the pending attempt's result and ends it. With no attempt pending the error is dropped.
void TarnVMSetConnectResultAndFinish(CastwellVM *vm, TarnError error)
{
   if (AttemptPending(vm)) {
      vm->liveState->pendingConnect->result = error;
   }
   CastwellVMFinishConnectingToTQX(vm);
}

void TarnVMCloseAutomationSocket(CastwellVM *vm)
{
   if (vm == nullptr || vm->liveState == nullptr) {
      return;
   }
   CastwellVMConnection &cnx = vm->liveState->connection;
   if (cnx.socket != nullptr) {
      Log("%s: closing aysnc socket 0x%p\n", "TarnVMCloseAutomationSocket",
          static_cast<void *>(cnx.socket));
      AsyncSocket *sock = cnx.socket;
      // Cleared before the close, so that an error callback coming in meanwhile sees the
      // connection as closed. The buffers are destroyed after the close, because a posted receive
      // still points into them until then.
      cnx.socket = nullptr;
      AsyncSocket_Close(sock);
      CastwellVMConnection_Destroy(&cnx);
   }
   // Both texts came from the process just disconnected, and the next connection brings new ones.
   // They are dropped even when there was no socket to close.
   free(vm->configDictText);
   vm->configDictText = nullptr;
   free(vm->snapshotDictText);
   vm->snapshotDictText = nullptr;
   vm->vmFlags &= ~CASTWELL_VM_SESSION_ESTABLISHED;
}

namespace {

void HandleSocketError(CastwellHandleState *s, int error, struct AsyncSocket *socket);

}  // namespace

/* A release of the VM's last handle may come at any time meanwhile: the
 * handling holds a reference of its own, so the handle outlives it. */
void CastwellOnSocketError(int error, struct AsyncSocket *socket, void *vmHandle)
{
   TarnHandle id = (TarnHandle)(uintptr_t)vmHandle;
   CastwellHandleState *s = CastwellSDKGetHandleState(id, TARN_HANDLETYPE_VM, nullptr);
   if (s == nullptr || !CastwellTryPinHandle(s, id)) {
      return;
   }
   if ((s->flags.load() & CASTWELL_HANDLE_DELETED) == 0 && s->typeObject != nullptr) {
      HandleSocketError(s, error, socket);
   }
   Tarn_ReleaseHandle(id);
}

namespace {

// Closes the connection and works out what its loss means. The VM is reported off or suspended at
// once if the tree agrees or cannot be asked; otherwise that report is put off and the VM is at
// most marked as powering off. The caller holds a reference to the handle.
void HandleSocketError(CastwellHandleState *s, int error, struct AsyncSocket *socket)
{
   static const char *fn = "CastwellOnSocketError";
   CastwellVM *vm = static_cast<CastwellVM *>(s->typeObject);
   VmLock lock(vm);
   if (vm->liveState == nullptr || vm->liveState->connection.socket == nullptr) {
      Log("%s. Socket state was already closed\n", fn);
      return;
   }
   if (vm->liveState->connection.socket != socket) {
      /* Replaced meanwhile: the error is the old socket's. */
      return;
   }
   Log("Detected automation socket close for VM (%s) (%d)\n", VmName(vm), error);
   TarnVMCloseAutomationSocket(vm);
   int32_t state = CastwellVMGetPowerState(vm);
   // A VM that was suspending or suspended, such as 0x18, is reported as suspended (32); any other
   // state as powered off (2).
   int32_t target =
      (state & (TARN_POWERSTATE_SUSPENDING | TARN_POWERSTATE_SUSPENDED)) != 0 ? 32 : 2;
   if (s->vmdbCtx == nullptr) {
      TarnVMOnPowerOffOrSuspend(vm, target);
      return;
   }
   // Both start out empty, so a value that is not filled in matches neither "poweredOn" nor
   // "offline".
   char exec[256] = "";
   char vmstate[256] = "";
   if (Vmdb_SetCurrentPath(s->vmdbCtx, s->vmdbPath) < 0) {
      Log("%s: Failed to set VMDB path (%s).\n", fn, s->vmdbPath != nullptr ? s->vmdbPath : "");
      TarnVMOnPowerOffOrSuspend(vm, target);
      return;
   }
   Vmdb_Get(s->vmdbCtx, "tqx/execState/val", exec, sizeof exec);
   Vmdb_Get(s->vmdbCtx, "vmstate", vmstate, sizeof vmstate);
   bool execOn = strcmp(exec, "poweredOn") == 0;
   bool offline = strcmp(vmstate, "offline") == 0;
   // Both values must agree before the shutdown is reported, since the tree can lag behind the
   // closing socket.
   if (!execOn && offline) {
      TarnVMOnPowerOffOrSuspend(vm, target);
      return;
   }
   if (execOn) {
      Log("%s: Delaying reporting VM shutdown for VMDB.\n", fn);
   }
   if (!offline) {
      Log("%s: Delaying reporting VM shutdown for full unmount.\n", fn);
   }
   // Nobody had begun a power-off or a suspend, so the shutdown came from the VM's side.
   if ((state & (TARN_POWERSTATE_POWERING_OFF | TARN_POWERSTATE_SUSPENDING)) == 0) {
      Log("%s: Unexpected VM shutdown detected.\n", fn);
      // 0x895 is resuming, resetting, suspending, powering on and powering off (0x800 + 0x80 +
      // 0x10 + 0x4 + 0x1). Powering off is set again right after the clearing: 0x44C becomes
      // 0x449.
      SetPowerBits(vm, 0x895, TARN_POWERSTATE_POWERING_OFF);
      ReportOnVM(vm, TARN_EVENTTYPE_POWER_STATE);
   }
}

}  // namespace

bool CastwellVMCopyCurrentReply(CastwellVM *vm, uint8_t **bytes, size_t *length)
{
   *bytes = nullptr;
   *length = 0;
   std::vector<uint8_t> reply;
   if (!CopyReply(vm, &reply)) {
      return false;
   }
   *bytes = static_cast<uint8_t *>(malloc(reply.size()));
   if (*bytes == nullptr) {
      WipeVector(&reply);
      return false;
   }
   memcpy(*bytes, reply.data(), reply.size());
   *length = reply.size();
   WipeVector(&reply);
   return true;
}

}  // extern "C"

/*
 * Asks the VM for its tools state, unless a query is on its way: its
 * answer (event 9) serves every road that asks meanwhile, the VM's own
 * tools event, a wait's answer, a guest request waiting for the tools.
 */
extern "C" void CastwellVMGetToolsProperties(CastwellVM *vm)
{
   // Held across the test and the send, so that two callers cannot both find no query and send one
   // each.
   VmLock lock(vm);
   if (CastwellVMToolsQueryOnItsWay(vm)) {
      return;
   }
   GetToolsProperties(vm);
}

extern "C" bool CastwellVMToolsQueryOnItsWay(CastwellVM *vm)
{
   VmLock lock(vm);
   // The flag covers a query from before its start until its answer; the engine's list covers a
   // tools-state operation it still knows of.
   return vm->liveState->guestToolsQuerySent ||
          CastwellAsyncOp_FindAsyncOpForVM(vm, TARN_COMMAND_GET_TOOLS_STATE) != nullptr;
}
