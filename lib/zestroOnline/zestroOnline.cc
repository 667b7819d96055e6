/*
 * The online handle: its life, its lock (shared with its transport), the
 * connection state and its listeners, and the routing of the VM process's
 * answers.  Requests wait on `pending` until the STATUS or DATA frame of
 * their sequence ends them; notification registrations wait on
 * `notifications` for a PUBLISH of their device; completions that wait for
 * the VM to go away wait on `deferred`.
 *
 * Invariants: every ring and list changes under the lock; every user
 * callback runs without it (the state listeners excepted), so a callback may
 * send the next request.  A request holds no handle reference of its own:
 * the transport's connection does, and a close empties the rings.
 */
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineFieldTree.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "zestroOnline/zestroOnlineMethod.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "connect/connect.h"
#include "log/log.h"
#include "core/panic.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"
#include "vmdb/vmdb.h"
#include "zestroTransport/zestroTransport.h"

namespace {

// Closes the error text DisconnectedResult builds for requests cut off by a close, and is the
// reason SetTreeContext gives waiting commands when the tree context goes away.
const char kDisconnected[] =
   "@&!*@*@(msg.zestro.transport.connection.error)Disconnected from virtual machine.";

// One wait for the VM process, on either ring. A request carries its own sequence, a registration
// ZESTRO_TRANSPORT_SEQ_NONE and a connection hand-off ZESTRO_TRANSPORT_SEQ_HANDOFF, so only
// ordinary requests can be told apart by number.
struct Pending {
   uint64_t sequence;
   std::string device;
   ZestroCallback callback;
   void *clientData;
   ZestroOnlinePendingQuery *query = nullptr;   /* a field query: its unpacker answers */
   // Starts when the record is built and is moved on by TakePending. ReplyCheck measures silence
   // from here, so a long request that keeps reporting progress does not time out.
   std::chrono::steady_clock::time_point heard = std::chrono::steady_clock::now();
};

// A completion held until the connection closes. With waitForShutdown set it is given the close
// reason; otherwise it is given `result`, stored when the answer was put off. A queued record owns
// one handle reference, which FireDeferred gives back.
struct Deferred {
   ZestroCallback callback;
   void *clientData;
   bool waitForShutdown;
   ZestroResult result;
};

}  // namespace

// Reference counted, with the first reference belonging to the creator. At most one road is
// normally set: `transport`, `vmdb`, a bare `cmdCtx`, or the mockup flag, and the public calls
// choose their behavior by testing these.
struct ZestroOnline {
   MXUserRecLock *lock = nullptr;
   std::atomic<int32_t> refCount{1};
   // Set by a migration answer or ZestroOnlineSetMigrated, cleared when a new local connect
   // begins, and passed to the offline handle with a state change.
   bool migrated = false;
   int32_t state = ZESTRO_ONLINE_STATE_OFFLINE;
   std::vector<std::pair<ZestroCallback, void *>> listeners;   // newest first
   ZestroOffline *offline = nullptr;
   // Advanced under the lock when a request is linked. A send that fails still uses up its number,
   // so a sequence is not given to two requests.
   uint64_t nextSeq = 0;
   ZestroTransport *transport = nullptr;
   std::list<Pending> pending;         // oldest first
   std::list<Pending> notifications;   // oldest first
   std::list<Deferred *> deferred;     // newest first
   ZestroOnlineVmdb *vmdb = nullptr;   // tree-database handles only
   bool isMockup = false;              // fixed at creation, read without the lock
   VmdbCtx *cmdCtx = nullptr;          // the tree road's commands context
   std::string vmPath;                 // the VM's path in its tree
   bool replyTimerArmed = false;       // ReplyCheck holds a reference while armed
};

namespace {

// Scoped hold of the handle's recursive lock. It takes no handle reference, so the handle must
// outlive the guard unless Release was called first.
class HandleLock {
public:
   explicit HandleLock(ZestroOnline *h) : lock_(h->lock) { MXUser_AcquireRecLock(lock_); }
   ~HandleLock()
   {
      if (lock_ != nullptr) {
         MXUser_ReleaseRecLock(lock_);
      }
   }
   void Release()
   {
      // Clearing lock_ keeps the destructor from releasing a second time, so a function can drop
      // the lock early, run callbacks and simply return.
      MXUser_ReleaseRecLock(lock_);
      lock_ = nullptr;
   }
   // Only valid after Release: on a guard that still holds the lock, the recursive lock would be
   // taken twice and given back once.
   void Reacquire(ZestroOnline *h)
   {
      lock_ = h->lock;
      MXUser_AcquireRecLock(lock_);
   }
   HandleLock(const HandleLock &) = delete;
   HandleLock &operator=(const HandleLock &) = delete;

private:
   MXUserRecLock *lock_;
};

void Call(ZestroCallback callback, void *clientData, const ZestroResult *result)
{
   if (callback != nullptr) {
      callback(clientData, result);
   }
}

/* The answer whose messages the running callback may keep (innermost
 * first: a callback can run a nested loop that answers another call). */
thread_local ZestroResult *tYielding = nullptr;

// Marks a result as the one whose messages may be taken, for the length of one callback. If a
// callback for answer A runs a loop that answers B, B is current until its scope ends, then A is
// again.
class Yielding {
public:
   explicit Yielding(ZestroResult *result) : saved_(tYielding) { tYielding = result; }
   ~Yielding() { tYielding = saved_; }
   Yielding(const Yielding &) = delete;
   Yielding &operator=(const Yielding &) = delete;

private:
   ZestroResult *saved_;
};

/* Answers a pending record: a field query through its unpacker (which frees
 * the query once the answer is final), anything else through its callback. */
void Answer(const Pending &p, const ZestroResult *result, size_t length = 0,
            const uint8_t *data = nullptr)
{
   if (p.query == nullptr) {
      Call(p.callback, p.clientData, result);
      return;
   }
   // Only the unpacker sees the raw data; an ordinary callback is given the result alone. An
   // in-progress result leaves the query alive because its record is still on the ring.
   p.query->reply(p.query, result, length, data);
   if (result->m_status != ZESTRO_STATUS_IN_PROGRESS) {
      ZestroOnlineFreePendingQuery(p.query);
   }
}

/* The close reason's messages, then "Disconnected from virtual machine.". */
void DisconnectedResult(const ZestroResult *reason, ZestroResult *out)
{
   Zestro_InitResult(out);
   if (reason != nullptr && reason->msgList != nullptr) {
      Zestro_PrependMsgList(out, reason->msgList);
   }
   Zestro_AppendErrorText(out, kDisconnected);
}

// Works on a list the caller has already swapped out of the handle. A callback may therefore send
// or register again without changing the list being walked, and its new record is not answered by
// this round.
void FirePending(std::list<Pending> &ring, const ZestroResult *result, bool notify)
{
   for (Pending &p : ring) {
      Answer(p, result);
      if (notify) {
         Log("%s: Fired pending notification for device %s.\n", "ZestroOnlineFirePendingNotify",
             p.device.c_str());
      } else {
         Log("%s: Cancelled pending RPC to device %s (seq %lu).\n", "ZestroOnlineFirePendingRPC",
             p.device.c_str(), (unsigned long)p.sequence);
      }
   }
   ring.clear();
}

// The order matters: the callback may read d->result, so it runs before the result is cleared, and
// the handle reference goes last because it may be the one that destroys the handle.
void FireDeferred(ZestroOnline *h, Deferred *d, const ZestroResult *reason)
{
   Call(d->callback, d->clientData, d->waitForShutdown ? reason : &d->result);
   Zestro_ClearResult(&d->result);
   delete d;
   ZestroOnline_Release(h);
}

/* ---- The wait for an answer ---- */

int ReplyTimeoutMs()
{
   int64_t ms = Preference_GetInt64(ZESTRO_REPLY_TIMEOUT_DEFAULT_MS, ZESTRO_REPLY_TIMEOUT_KEY);
   // Zero, negative and too large settings fall back to the default. The ceiling, 2147483 ms,
   // keeps the value times 1000 within 32 bits.
   return ms > 0 && ms <= INT32_MAX / 1000 ? (int)ms : ZESTRO_REPLY_TIMEOUT_DEFAULT_MS;
}

// The timer looks four times per timeout, within 1 ms and 1 s: a 2000 ms timeout is checked every
// 500000 us, 60000 ms every 1000000 us, and 1 ms every 1000 us instead of 250. An expiry is thus
// noticed somewhat after the timeout itself.
int64_t ReplyCheckUs(int timeoutMs)
{
   int64_t quarter = (int64_t)timeoutMs * 250;
   return quarter < 1000000 ? (quarter > 1000 ? quarter : 1000) : 1000000;
}

// Declared ahead because arming and disarming name the callback, which in turn schedules itself
// again.
void ReplyCheck(void *data);

/* Under the lock: the check runs while one-shot requests wait. */
void ArmReplyTimer(ZestroOnline *h)
{
   // One timer and one reference serve the whole ring, however many requests are waiting. The
   // reference keeps `h` valid as the timer's data.
   if (!h->replyTimerArmed) {
      h->replyTimerArmed = true;
      ZestroOnline_AddRef(h);
      Poll_CB_RTime(ReplyCheck, h, ReplyCheckUs(ReplyTimeoutMs()), false, nullptr);
   }
}

/* Under the lock: TRUE when the caller must drop the timer's reference
 * (after releasing the lock). */
bool DisarmIfIdle(ZestroOnline *h)
{
   // Any request still on the ring keeps the timer running, so this does something only for the
   // answer that empties the ring, or for a close.
   if (!h->replyTimerArmed || !h->pending.empty()) {
      return false;
   }
   h->replyTimerArmed = false;
   Poll_CB_RTimeRemove(ReplyCheck, h, false);
   // The reference is left to the caller because ZestroOnline_Release may disconnect or destroy
   // the handle, along with the lock held here.
   return true;
}

/* Requests that heard nothing (no answer, no progress) for the reply
 * timeout leave the ring with a timeout error; a late answer is logged as
 * one for no pending request. */
void ReplyCheck(void *data)
{
   auto *h = (ZestroOnline *)data;
   int timeoutMs = ReplyTimeoutMs();
   auto now = std::chrono::steady_clock::now();
   std::list<Pending> expired;
   bool release = false;
   {
      HandleLock guard(h);
      for (auto it = h->pending.begin(); it != h->pending.end();) {
         if (now - it->heard >= std::chrono::milliseconds(timeoutMs)) {
            // The iterator steps on before its node moves to the other list, so the walk stays on
            // the pending ring. Expired records keep their order, oldest first.
            expired.splice(expired.end(), h->pending, it++);
         } else {
            ++it;
         }
      }
      // Decided under the lock together with the flag: a request linked after this point sees the
      // timer as unarmed and starts one with a reference of its own.
      if (h->pending.empty()) {
         h->replyTimerArmed = false;
         release = true;
      } else {
         // The timer is single-shot, so it is set again for the requests left. It goes on using
         // the reference it already has, and picks up a changed timeout setting.
         Poll_CB_RTime(ReplyCheck, h, ReplyCheckUs(timeoutMs), false, nullptr);
      }
   }
   ZestroResult result;
   Zestro_InitResult(&result);
   Zestro_SetErrorMsg(&result, MSGID(zestro.transport.reply.timeout)
                      "The virtual machine did not answer within %d ms.", timeoutMs);
   // The expired records are off the ring and the lock is free, so a callback may send anew and a
   // late answer cannot reach the same callback twice. All of them share one result.
   for (Pending &p : expired) {
      Warning("%s: no answer to device %s (seq %lu) within %d ms\n", "ZestroOnlineReplyCheck",
              p.device.c_str(), (unsigned long)p.sequence, timeoutMs);
      Answer(p, &result);
   }
   Zestro_ClearResult(&result);
   // Dropped only after the callbacks, so the handle outlives them even if one gives up the
   // caller's last reference.
   if (release) {
      ZestroOnline_Release(h);
   }
}

// Call with the lock held. The record is copied out so that it can be answered after the lock is
// released; `out` is untouched when nothing matches. Where records share a sequence, as hand-offs
// do, the oldest one is taken.
bool TakePending(ZestroOnline *h, uint64_t sequence, bool remove, Pending *out)
{
   for (auto it = h->pending.begin(); it != h->pending.end(); ++it) {
      if (it->sequence == sequence) {
         it->heard = std::chrono::steady_clock::now();   // progress restarts the wait
         *out = *it;
         if (remove) {
            h->pending.erase(it);
         }
         return true;
      }
   }
   return false;
}

/* The one callback that reads an error answer through its messages alone. */
std::atomic<ZestroCallback> gListReader{nullptr};

/* Whether the answer's reader may read its errMsg. */
bool ReadsText(const Pending &p)
{
   // The errMsg is skipped only for a plain callback that equals the registered list reader. Field
   // queries and records without a callback count as reading it, which keeps the full path the
   // default.
   return p.query != nullptr || p.callback == nullptr || p.callback != gListReader.load();
}

/* msgs into result: the transport's own list where it hands it over (a data
 * answer can be a megabyte of text), else a copy.  An error gets the
 * "Message" code and, unless its reader reads the list alone, its text;
 * its strings are escaped either way. */
void FillResult(ZestroResult *result, int32_t status, const MsgList *msgs,
                bool textRead = true)
{
   Zestro_InitResult(result);
   // A non-null list now belongs to this function and goes into the result without a copy; on
   // null, msgs stays the transport's and is copied below.
   MsgList *own = ZestroTransport_TakeHandedMessages(msgs);
   if (status == (int32_t)ZESTRO_STATUS_ERROR) {
      // Without a text reader the result is filled by hand, which saves building a string nobody
      // looks at. The escaping done here covers the list only, since no errMsg is made.
      if (!textRead) {
         result->msgList = own != nullptr ? own : MsgList_Copy(msgs);
         result->m_status = ZESTRO_STATUS_ERROR;
         result->code = ZESTRO_RESULT_CODE_MESSAGE;
         ZestroEscapeMsgList(result->msgList);
         return;
      }
      if (own != nullptr) {
         result->msgList = own;
         Zestro_NormalizeError(result);
      } else if (msgs != nullptr) {
         Zestro_PrependMsgList(result, msgs);
      }
      result->m_status = ZESTRO_STATUS_ERROR;
      // A code already set while the error was built is kept; the general one only fills a zero.
      if (result->code == 0) {
         result->code = ZESTRO_RESULT_CODE_MESSAGE;
      }
      return;
   }
   // Other statuses carry their messages as a list alone, with no error text and no code.
   result->m_status = (uint32_t)status;
   if (own != nullptr) {
      result->msgList = own;
   } else if (msgs != nullptr) {
      result->msgList = MsgList_Copy(msgs);
   }
}

// Only the first message's id is looked at. With no message or no id `*migration` is not written,
// so the caller must set it to false beforehand.
bool IsDeferredAnswer(const MsgList *msgs, bool *migration)
{
   if (msgs == nullptr || msgs->id == nullptr) {
      return false;
   }
   *migration = strcmp(msgs->id, "msg.zestro.migrationSuccess") == 0;
   // The migration id must match in full, while the shutdown id is compared over its 26 characters
   // only and so also matches when a suffix follows.
   return *migration || strncmp(msgs->id, "msg.zestro.waitForShutdown", 26) == 0;
}

// Ends a request, reports its progress, or parks its completion until the VM is gone. Progress
// leaves the record on the ring; any other status removes it, so a second final STATUS for the
// same sequence finds nothing.
void OnStatus(void *clientData, uint64_t sequence, int32_t cmdStatus, uint64_t current,
              uint64_t maximum, const MsgList *msgs)
{
   auto *h = (ZestroOnline *)clientData;
   HandleLock guard(h);
   Pending p;
   bool progress = cmdStatus == (int32_t)ZESTRO_STATUS_IN_PROGRESS;
   if (!TakePending(h, sequence, !progress, &p)) {
      guard.Release();
      Warning("%s: Failed to find RPC Request in pending list for sequence %ld\n",
              "ZestroOnlineStatusCb", (long)sequence);
      return;
   }
   bool dropTimer = DisarmIfIdle(h);
   ZestroResult result;
   // No timer reference can be due here: the record is still on the ring, so DisarmIfIdle returned
   // false.
   if (progress) {
      guard.Release();
      FillResult(&result, cmdStatus, msgs);
      result.current = (int64_t)current;
      result.maximum = (int64_t)maximum;
      // For progress the code field carries the percentage, from 0 to 100, beside the raw counts.
      result.code = (int32_t)ZestroOnlineProgressPercent(current, maximum);
      Answer(p, &result);
      Zestro_ClearResult(&result);
      return;
   }
   // Release may disconnect and so run callbacks, hence the open lock. The record is already off
   // the ring, so nothing that happens in the gap can answer it as well.
   if (dropTimer) {
      guard.Release();
      ZestroOnline_Release(h);
      guard.Reacquire(h);
   }
   bool migration = false;
   bool deferred = cmdStatus == (int32_t)ZESTRO_STATUS_ERROR && IsDeferredAnswer(msgs, &migration);
   // Noted even when the answer itself is not deferred, because the next state change reports it
   // to the offline handle.
   if (migration) {
      h->migrated = true;
   }
   /* A field query has nothing to give once the VM is gone and no callback
    * a deferred answer could reach: it fails now instead of never. */
   if (deferred && p.query == nullptr) {
      auto *d = new Deferred{p.callback, p.clientData, false, {}};
      Zestro_InitResult(&d->result);
      // The first message only says that the answer is to wait. It is dropped, and the messages
      // after it become the result handed over at the close.
      if (msgs->next != nullptr) {
         Zestro_PrependMsgList(&d->result, msgs->next);
      }
      h->deferred.push_front(d);
      // Keeps the handle until FireDeferred has run this completion.
      ZestroOnline_AddRef(h);
      return;
   }
   guard.Release();
   FillResult(&result, cmdStatus, msgs, ReadsText(p));
   {
      // Only this final STATUS answer lets its callback take the messages; progress and data
      // answers do not. After a take the result's list is null, so the clear below frees nothing
      // the callback now owns.
      Yielding yielding(&result);
      Answer(p, &result);
   }
   Zestro_ClearResult(&result);
}

// A DATA frame is final whatever its status, so the record is always removed, and no second frame
// can add to the same answer.
void OnData(void *clientData, uint64_t sequence, int32_t cmdStatus, const MsgList *msgs,
            size_t dataLength, const uint8_t *data)
{
   auto *h = (ZestroOnline *)clientData;
   HandleLock guard(h);
   Pending p;
   if (!TakePending(h, sequence, true, &p)) {
      guard.Release();
      Warning("%s: Failed to find Query Request in pending list for sequence %ld\n",
              "ZestroOnlineDataCb", (long)sequence);
      return;
   }
   bool dropTimer = DisarmIfIdle(h);
   guard.Release();
   // Done with the lock open, since dropping a reference can end the connection.
   if (dropTimer) {
      ZestroOnline_Release(h);
   }
   ZestroResult result;
   FillResult(&result, cmdStatus, msgs);
   Answer(p, &result, dataLength, data);
   Zestro_ClearResult(&result);
}

// Fires the registrations of one device. They are single-shot: a watcher that wants the next
// PUBLISH must register again, and may do so from its callback, where the new record waits for a
// later frame. A null device matches nothing.
void OnPublish(void *clientData, const char *device)
{
   auto *h = (ZestroOnline *)clientData;
   std::list<Pending> fired;
   {
      HandleLock guard(h);
      for (auto it = h->notifications.begin(); it != h->notifications.end();) {
         if (device != nullptr && it->device == device) {
            // Moved out under the lock and answered after it, in the order they were registered.
            fired.splice(fired.end(), h->notifications, it++);
         } else {
            ++it;
         }
      }
   }
   ZestroResult empty;
   Zestro_InitResult(&empty);
   for (Pending &p : fired) {
      Answer(p, &empty);
   }
}

// Empties the rings at a close. After a close that is not final, requests fail, registrations get
// an empty result and shutdown waiters stay. A final one releases the deferred completions first,
// then fails both requests and registrations with the same error.
void OnDisconnect(void *clientData, const ZestroResult *reason, bool final)
{
   auto *h = (ZestroOnline *)clientData;
   std::list<Pending> pending, notifications;
   std::list<Deferred *> deferred;
   bool dropTimer = false;
   {
      HandleLock guard(h);
      // Swapping takes everything in one step, so a record is answered either by this close or by
      // a frame that came before it, not by both. What callbacks add later lands on the handle's
      // own lists.
      pending.swap(h->pending);
      notifications.swap(h->notifications);
      deferred.swap(h->deferred);
      dropTimer = DisarmIfIdle(h);
   }
   if (dropTimer) {
      ZestroOnline_Release(h);
   }
   Log("%s: connection closed (is%s final).\n", "ZestroOnlineDisconnectCb", final ? "" : " not");
   ZestroResult error;
   ZestroResult empty;
   Zestro_InitResult(&empty);
   // A registration is told here that something changed rather than that it failed, so its owner
   // can look again and register anew.
   if (!final) {
      DisconnectedResult(reason, &error);
      FirePending(pending, &error, false);
      Zestro_ClearResult(&error);
      FirePending(notifications, &empty, true);
   }
   std::list<Deferred *> kept;
   for (Deferred *d : deferred) {
      // The VM may still be running when a connection closes without being final, so these go back
      // to wait. Answers that were merely put off are delivered at either kind of close.
      if (!final && d->waitForShutdown) {
         kept.push_back(d);
      } else {
         FireDeferred(h, d, reason);
      }
   }
   if (!kept.empty()) {
      HandleLock guard(h);
      // The kept records still hold handle references, so `h` is alive here. They go behind any
      // that callbacks have queued meanwhile, which keeps the newest first.
      h->deferred.splice(h->deferred.end(), kept);
   }
   if (final) {
      DisconnectedResult(reason, &error);
      FirePending(pending, &error, false);
      FirePending(notifications, &error, true);
      Zestro_ClearResult(&error);
   }
}

}  // namespace

namespace {

// Common path of the LinkAndSend calls. On false the record is gone and neither callback nor query
// was touched, so the caller still has to answer them; on true the answer comes through the ring.
template <typename Send>
bool LinkAndSend(ZestroOnline *handle, uint32_t opcode, const char *device,
                 ZestroCallback callback, void *clientData, ZestroOnlinePendingQuery *query,
                 Send send)
{
   HandleLock guard(handle);
   bool notify = opcode == ZESTRO_TRANSPORT_OP_NOTIFY;
   uint64_t sequence = notify ? ZESTRO_TRANSPORT_SEQ_NONE : handle->nextSeq++;
   std::list<Pending> &ring = notify ? handle->notifications : handle->pending;
   Pending p{sequence, device != nullptr ? device : "", callback, clientData};
   p.query = query;
   ring.push_back(std::move(p));
   /* Sent before the lock goes: no answer can come for a request not yet on its ring. */
   if (ZestroOnline_IsConnected(handle) && send(handle->transport, sequence)) {
      // Registrations may wait without limit, so only requests start the reply timer.
      if (!notify) {
         ArmReplyTimer(handle);
      }
      return true;
   }
   // The lock has been held since the push, so no other thread can have put a record behind this
   // one.
   ring.pop_back();
   return false;
}

}  // namespace

extern "C" {

// Finishes a connect attempt. State listeners hear first, then a failed start ends whatever was
// already waiting, and the completion comes last. One handle reference is consumed, so the caller
// must hold one for this call; `result` must not be null.
void ZestroOnlineTransportStarted(ZestroTransport *transport, ZestroOnline *handle,
                                  ZestroResult *result, ZestroCallback completion,
                                  void *clientData)
{
   (void)transport;
   bool failed = result->m_status == ZESTRO_STATUS_ERROR;
   ZestroOnlineSetConnectionState(handle, failed ? ZESTRO_ONLINE_STATE_OFFLINE
                                                 : ZESTRO_ONLINE_STATE_ONLINE,
                                  result);
   if (failed) {
      OnDisconnect(handle, result, true);
   }
   Call(completion, clientData, result);
   ZestroOnline_Release(handle);
}

uint32_t ZestroOnlineProgressPercent(uint64_t current, uint64_t maximum)
{
   if (maximum == 0) {
      return 0;
   }
   // The product is formed in 128 bits because current * 100 can exceed 64. 3 of 8 gives 37,
   // rounded down; 5 of 4 gives 125, cut to 100; a maximum of 0 has already returned 0.
   unsigned __int128 scaled = (unsigned __int128)current * 100u / maximum;
   return scaled > 100 ? 100u : (uint32_t)scaled;
}

// Gives a handle with one reference, for the caller, and no road yet. The lock has to be
// recursive: methods here call one another while holding it, as WaitForShutdown does with
// IsConnected. The handle takes its own reference of `offline`.
ZestroOnline *ZestroOnlineAllocHandle(ZestroOffline *offline)
{
   ZestroOnline *h = new ZestroOnline;
   h->lock = MXUser_CreateRecLock(nullptr, 0xf0004400);
   h->offline = ZestroOffline_AddRef(offline);
   return h;
}

// The pointer is borrowed and lasts no longer than the handle.
ZestroOnlineVmdb *ZestroOnlineGetVmdb(ZestroOnline *handle)
{
   return handle == nullptr ? nullptr : handle->vmdb;
}

// Ownership passes to the handle, whose last release destroys the tree connection. A pointer set
// earlier is overwritten, not destroyed.
void ZestroOnlineSetVmdb(ZestroOnline *handle, ZestroOnlineVmdb *vmdb)
{
   handle->vmdb = vmdb;
}

ZestroOnline *ZestroOnlineNewWithTransport(void *poll, ZestroOffline *offline, bool withPoll)
{
   ZestroOnline *h = ZestroOnlineAllocHandle(offline);
   // The transport shares the handle's lock, so its work and the rings are guarded together. With
   // withPoll false, `poll` is ignored and the transport gets null.
   h->transport = ZestroTransport_ClientCreate(
      withPoll ? (ZestroTransportPollIface *)poll : nullptr, h, h->lock);
   ZestroTransport_ClientSetCallbacks(h->transport, OnDisconnect, OnStatus, OnData, OnPublish,
                                      h);
   return h;
}

ZestroOnline *ZestroOnline_New(void *poll, ZestroOffline *offline)
{
   return ZestroOnlineNewWithTransport(poll, offline, true);
}

ZestroOnline *ZestroOnline_AddRef(ZestroOnline *handle)
{
   if (handle != nullptr) {
      // A count of zero or less means the handle is already being destroyed, and a new reference
      // could not bring it back.
      VERIFY(handle->refCount.fetch_add(1) > 0);
   }
   return handle;
}

// Dropping the last outside reference of a connected handle also disconnects it; otherwise the
// connection's own reference would keep it alive for good. Callers should hold no lock on the
// handle, since this may run callbacks or destroy the lock.
void ZestroOnline_Release(ZestroOnline *handle)
{
   if (handle == nullptr) {
      return;
   }
   MXUser_AcquireRecLock(handle->lock);
   int32_t before = handle->refCount.fetch_sub(1);
   VERIFY(before > 0);
   // `before` is the count prior to this drop: 2 leaves one reference, 1 leaves none.
   if (before == 2 && (handle->transport != nullptr || handle->vmdb != nullptr) &&
       ZestroOnline_IsConnected(handle)) {
      /* The one reference left is the connection's; disconnecting gives it back. */
      MXUser_ReleaseRecLock(handle->lock);
      ZestroOnline_Disconnect(handle);
      return;
   }
   MXUser_ReleaseRecLock(handle->lock);
   if (before == 1) {
      // The transport goes first because it uses the handle's lock and calls back into the handle,
      // both of which must still exist.
      if (handle->transport != nullptr) {
         ZestroTransport_ClientDestroy(handle->transport);
      }
      if (handle->cmdCtx != nullptr) {
         // Clearing the context fails the commands still waiting on it while the handle's fields
         // are intact.
         ZestroOnlineSetTreeContext(handle, nullptr, nullptr);
      }
      ZestroOnlineVmdbDestroy(handle->vmdb);
      for (Deferred *d : handle->deferred) {
         Zestro_ClearResult(&d->result);
         delete d;
      }
      ZestroOffline_Release(handle->offline);
      MXUser_DestroyRecLock(handle->lock);
      delete handle;
   }
}

ZestroOffline *ZestroOnline_GetOfflineClient(ZestroOnline *handle)
{
   if (handle == nullptr) {
      return nullptr;
   }
   HandleLock guard(handle);
   // The caller gets a reference of its own and must release it, unlike with
   // ZestroOnlineGetOffline.
   return ZestroOffline_AddRef(handle->offline);
}

int32_t ZestroOnline_GetConnectionState(ZestroOnline *handle)
{
   if (handle == nullptr) {
      return ZESTRO_ONLINE_STATE_OFFLINE;
   }
   // A mockup has no connection: its power state stands in, and the stored `state` is not
   // consulted.
   if (handle->isMockup) {
      return ZestroMockupGetPowerState(handle) != 0 ? ZESTRO_ONLINE_STATE_ONLINE
                                                    : ZESTRO_ONLINE_STATE_OFFLINE;
   }
   HandleLock guard(handle);
   return handle->state;
}

bool ZestroOnline_IsConnected(ZestroOnline *handle)
{
   if (handle == nullptr) {
      return false;
   }
   if (handle->isMockup) {
      return ZestroMockupGetPowerState(handle) != 0;
   }
   // The transport is asked directly, so the reply can differ from `state`, which changes only
   // when a state change is reported.
   if (handle->transport != nullptr) {
      return ZestroTransport_IsConnected(handle->transport);
   }
   if (handle->vmdb != nullptr) {
      return ZestroOnlineVmdbIsConnected(handle->vmdb);
   }
   /* A tree context given without a connection of the handle's own. */
   HandleLock guard(handle);
   return handle->cmdCtx != nullptr && handle->state == ZESTRO_ONLINE_STATE_ONLINE;
}

// False means there was nothing to disconnect; with a transport the call returns true whether or
// not it was connected.
bool ZestroOnline_Disconnect(ZestroOnline *handle)
{
   if (handle == nullptr) {
      return false;
   }
   if (handle->isMockup) {
      return ZestroMockupDisconnect(handle);
   }
   if (handle->transport == nullptr) {
      return handle->vmdb != nullptr && ZestroOnlineDisconnect(handle);
   }
   ZestroTransport_ClientDisconnect(handle->transport, 0);
   return true;
}

void ZestroOnline_SetIsUI(ZestroOnline *handle)
{
   if (handle == nullptr || handle->transport == nullptr) {
      return;
   }
   HandleLock guard(handle);
   // Sent without a sequence and without a record, so no answer is awaited. A failed send closes
   // the connection, which is how the failure becomes visible to others.
   if (!ZestroTransport_ClientSendRequest(handle->transport, ZESTRO_TRANSPORT_OP_SETISUI,
                                          ZESTRO_TRANSPORT_SEQ_NONE, nullptr, nullptr, 0,
                                          nullptr)) {
      Warning("%s: Error sending message to tqx\n", "ZestroOnline_SetIsUI");
      ZestroTransport_ClientDisconnect(handle->transport, 1);
   }
}

void ZestroOnline_FlushTransport(ZestroOnline *handle, int timeoutMs)
{
   if (handle == nullptr || handle->transport == nullptr) {
      return;
   }
   // The lock is held across the flush, so other threads using the handle may wait up to its end.
   HandleLock guard(handle);
   ZestroTransport_ClientFlush(handle->transport, timeoutMs);
}

// A listener is known by callback and data together. Adding the same pair twice gets it called
// twice per change, and one removal takes out both.
void ZestroOnline_AddStateListener(ZestroOnline *handle, bool add, ZestroCallback callback,
                                   void *data)
{
   if (handle == nullptr || callback == nullptr) {
      return;
   }
   HandleLock guard(handle);
   std::pair<ZestroCallback, void *> entry(callback, data);
   auto &list = handle->listeners;
   if (add) {
      list.insert(list.begin(), entry);
      return;
   }
   list.erase(std::remove(list.begin(), list.end(), entry), list.end());
}

// The offline handle is told first, then the listeners, newest first and under the lock. `state`
// is stored before they run, so a listener that asks the handle reads the new value; it may call
// back in on this thread because the lock is recursive.
void ZestroOnlineSetConnectionState(ZestroOnline *handle, int32_t state, ZestroResult *result)
{
   if (handle->offline != nullptr) {
      ZestroOfflineSetConnectionState(handle->offline, state, handle->migrated, result);
   }
   {
      HandleLock guard(handle);
      handle->state = state;
      /* A copy: a listener may remove itself. */
      std::vector<std::pair<ZestroCallback, void *>> listeners = handle->listeners;
      for (const auto &listener : listeners) {
         listener.first(listener.second, result);
      }
   }
   if (state == ZESTRO_ONLINE_STATE_OFFLINE) {
      /* No change will come: a waiting field registration hears of the end. */
      ZestroOnlineFireFieldRegistrations(handle);
   }
}

bool ZestroOnline_IsTqxAlive(const char *path)
{
   if (path == nullptr) {
      return false;
   }
   int fd = CnxUnix_Connect(path, ZESTRO_TRANSPORT_LIVE_NAME "-fd");
   if (fd >= 0) {
      close(fd);
      return true;
   }
   // A Unix socket whose listener has a full queue refuses a non-blocking connect with EAGAIN:
   // something is listening, only busy, so it counts as alive.
   return errno == EAGAIN;
}

void ZestroOnline_ConnectOnlineLocal(ZestroOnline *handle, ZestroCallback callback,
                                     void *clientData, const char *path)
{
   if (handle == nullptr) {
      ZestroOnlineFailNullClient(callback, clientData);
      return;
   }
   // The callback is answered on this path and for a null handle too, so a caller can rely on it
   // rather than on a return value.
   if (handle->transport == nullptr && handle->vmdb == nullptr) {
      /* A mockup or a bare tree context: nothing to attach to. */
      ZestroResult result;
      Zestro_InitResult(&result);
      Zestro_ErrorNotImplemented(&result);
      Call(callback, clientData, &result);
      Zestro_ClearResult(&result);
      return;
   }
   {
      HandleLock guard(handle);
      // Cleared before the attempt starts, so a state change it reports does not carry a migration
      // from the previous connection.
      handle->migrated = false;
   }
   if (handle->transport == nullptr) {
      ZestroOnlineVmdbConnectLocal(handle, callback, clientData, path);
      return;
   }
   ZestroTransport_ClientConnectLocal(handle->transport, handle, callback, clientData, path);
}

// Unlike the LinkAndSend calls, this one answers the callback itself before returning false, so a
// caller must not report the failure a second time.
bool ZestroOnlineSendRequest(ZestroOnline *handle, uint32_t opcode, const char *device,
                             const char *command, const void *data, size_t dataLength,
                             ZestroCallback callback, void *clientData)
{
   if (handle == nullptr) {
      ZestroOnlineFailNullClient(callback, clientData);
      return false;
   }
   if (handle->transport == nullptr) {
      ZestroResult result;
      Zestro_InitResult(&result);
      Zestro_ErrorNotImplemented(&result);
      Call(callback, clientData, &result);
      Zestro_ClearResult(&result);
      return false;
   }
   HandleLock guard(handle);
   bool notify = opcode == ZESTRO_TRANSPORT_OP_NOTIFY;
   uint64_t sequence = notify ? ZESTRO_TRANSPORT_SEQ_NONE : handle->nextSeq++;
   std::list<Pending> &ring = notify ? handle->notifications : handle->pending;
   ring.push_back(Pending{sequence, device != nullptr ? device : "", callback, clientData});
   /* Sent before the lock goes: no answer can come for a request not yet on its ring. */
   if (ZestroTransport_ClientSendRequest(handle->transport, opcode, sequence, device, command,
                                         dataLength, data)) {
      if (!notify) {
         ArmReplyTimer(handle);
      }
      return true;
   }
   ring.pop_back();
   // The record is already off the ring and the lock is given up, so the callback may use the
   // handle freely.
   guard.Release();
   ZestroResult result;
   DisconnectedResult(nullptr, &result);
   Call(callback, clientData, &result);
   Zestro_ClearResult(&result);
   return false;
}

// One reader serves the whole process. The previous one is returned so that it can be put back.
ZestroCallback ZestroOnline_SetListReader(ZestroCallback callback)
{
   return gListReader.exchange(callback);
}

MsgList *ZestroOnline_TakeReplyMessages(const ZestroResult *result)
{
   // Works only for the innermost final answer, on the thread running its callback. A copy of the
   // result or an outer answer's result has another address and yields null.
   if (result == nullptr || result != tYielding) {
      return nullptr;
   }
   tYielding = nullptr;   /* given once */
   MsgList *messages = result->msgList;
   // Detached so that the clear after the callback does not free it; the list now belongs to the
   // caller.
   const_cast<ZestroResult *>(result)->msgList = nullptr;
   return messages;
}

bool ZestroOnline_SendConnection(ZestroOnline *handle, uint64_t sequence, const char *opId,
                                 const char *device, ZestroTransportHandoffInfo *info)
{
   if (info == nullptr) {
      return false;
   }
   if (handle == nullptr || handle->transport == nullptr) {
      // Without a transport the info is freed here, so the caller must not use it after the call.
      ZestroTransport_FreeHandoffInfo(info);
      return false;
   }
   HandleLock guard(handle);
   /* The taker's STATUS of the hand-off answers the record. */
   handle->pending.push_back(Pending{ZESTRO_TRANSPORT_SEQ_HANDOFF, device != nullptr ? device : "",
                                     info->completion, info->clientData});
   // The completion was copied into the record before `info` goes to the transport. `sequence`
   // travels with the hand-off, but the record waits under the hand-off sequence instead.
   if (ZestroTransport_ClientSendConnection(handle->transport, sequence, opId, device, info)) {
      ArmReplyTimer(handle);
      return true;
   }
   handle->pending.pop_back();
   return false;
}

// True means the callback is queued for a later close; false means it was not kept and will not be
// called.
bool ZestroOnline_WaitForShutdown(ZestroOnline *handle, ZestroCallback callback,
                                  void *clientData)
{
   if (handle == nullptr || callback == nullptr) {
      return false;
   }
   HandleLock guard(handle);
   // Checked under the same lock that guards the list: with no connection there may be no close
   // left to fire the completion.
   if (!ZestroOnline_IsConnected(handle)) {
      return false;
   }
   if (handle->transport == nullptr) {
      return ZestroOnlineVmdbQueueDeferred(handle, callback, clientData, true, nullptr);
   }
   auto *d = new Deferred{callback, clientData, true, {}};
   Zestro_InitResult(&d->result);
   handle->deferred.push_front(d);
   ZestroOnline_AddRef(handle);
   return true;
}

bool ZestroOnlineGetMigrated(ZestroOnline *handle)
{
   if (handle == nullptr) {
      return false;
   }
   HandleLock guard(handle);
   return handle->migrated;
}

// The handle must not be null here, unlike in the getter.
void ZestroOnlineSetMigrated(ZestroOnline *handle)
{
   HandleLock guard(handle);
   handle->migrated = true;
}

ZestroTransport *ZestroOnlineGetTransport(ZestroOnline *handle)
{
   return handle == nullptr ? nullptr : handle->transport;
}

// Makes a handle with neither transport nor tree. The mockup flag is set before anyone else can
// see the handle, which is why it may be read without the lock.
ZestroOnline *ZestroOnlineNewBare(ZestroOffline *offline, bool mockup)
{
   ZestroOnline *h = new ZestroOnline;
   h->lock = MXUser_CreateRecLock(nullptr, 0xf0004400);
   h->offline = ZestroOffline_AddRef(offline);
   h->isMockup = mockup;
   return h;
}

bool ZestroOnlineIsMockup(ZestroOnline *handle)
{
   return handle != nullptr && handle->isMockup;
}

// Borrowed: no reference is added, so it is good only while the handle lives.
ZestroOffline *ZestroOnlineGetOffline(ZestroOnline *handle)
{
   return handle == nullptr ? nullptr : handle->offline;
}

void ZestroOnlineSetTreeContext(ZestroOnline *handle, VmdbCtx *cmdCtx, const char *vmPath)
{
   if (cmdCtx == nullptr) {
      // Runs before the lock is taken and while the old context is still set, so the commands are
      // failed ahead of the switch.
      ZestroOnlineFailCommands(handle, kDisconnected);
   }
   HandleLock guard(handle);
   handle->cmdCtx = cmdCtx;
   handle->vmPath = vmPath != nullptr ? vmPath : "";
   if (cmdCtx != nullptr) {
      Vmdb_SetCtxParam(cmdCtx, VMDB_CTXPARAM_CALLBACK, (void *)&ZestroOnlineRpcDemux);
      // The context keeps a plain pointer and no reference is taken for it, so the handle's last
      // release clears the context from the handle first.
      Vmdb_SetCtxParam(cmdCtx, VMDB_CTXPARAM_CBDATA, handle);
   }
}

// Takes no lock. The path points into the handle's own string and goes stale when the tree context
// is set again or the handle dies.
VmdbCtx *ZestroOnlineGetCmdCtx(ZestroOnline *handle, const char **vmPath)
{
   *vmPath = handle->vmPath.c_str();
   return handle->cmdCtx;
}

bool ZestroOnlineLinkAndSend(ZestroOnline *handle, uint32_t opcode, const char *device,
                             const char *command, const void *data, size_t dataLength,
                             ZestroCallback callback, void *clientData,
                             ZestroOnlinePendingQuery *query)
{
   // The lambda may capture by reference because it runs, at most once, before LinkAndSend
   // returns.
   return LinkAndSend(handle, opcode, device, callback, clientData, query,
                      [&](ZestroTransport *t, uint64_t sequence) {
                         return ZestroTransport_ClientSendRequest(t, opcode, sequence, device,
                                                                  command, dataLength, data);
                      });
}

// `fill` supplies the request's bytes instead of a ready buffer. spareFrom and spareTo bound the
// span that the wipe of the frame leaves alone; both are passed on unchecked.
bool ZestroOnlineLinkAndSendFilled(ZestroOnline *handle, uint32_t opcode, const char *device,
                                   const char *command, size_t dataLength,
                                   ZestroTransportFillFn fill, void *fillData, size_t spareFrom,
                                   size_t spareTo, ZestroCallback callback, void *clientData)
{
   return LinkAndSend(handle, opcode, device, callback, clientData, nullptr,
                      [&](ZestroTransport *t, uint64_t sequence) {
                         return ZestroTransport_ClientSendFilledRequest(
                            t, opcode, sequence, device, command, dataLength, fill, fillData,
                            spareFrom, spareTo);
                      });
}

// Sends a request lying in several places; the pieces are taken in array order and together form
// the data.
bool ZestroOnlineLinkAndSendGathered(ZestroOnline *handle, uint32_t opcode, const char *device,
                                     const char *command, const struct iovec *pieces,
                                     int count, ZestroCallback callback, void *clientData)
{
   return LinkAndSend(handle, opcode, device, callback, clientData, nullptr,
                      [&](ZestroTransport *t, uint64_t sequence) {
                         return ZestroTransport_ClientSendGatheredRequest(
                            t, opcode, sequence, device, command, pieces, count);
                      });
}

// The same recursive lock the transport was given; a null handle yields null.
MXUserRecLock *ZestroOnlineGetLock(ZestroOnline *handle)
{
   return handle == nullptr ? nullptr : handle->lock;
}

}  // extern "C"

namespace {

/* The transport counts its references of a handle and reports the
 * connection state through these. */
const ZestroTransportOnlineOps kTransportOnlineOps = {
   ZestroOnline_AddRef,
   ZestroOnline_Release,
   ZestroOnlineSetConnectionState,
   ZestroOnlineTransportStarted,
};

// Its constructor registers the table during static initialization, so it is in place before main.
// The table holds only function addresses, fixed ahead of any constructor, so initialization order
// does not matter to it.
struct TransportOnlineOpsInstaller {
   TransportOnlineOpsInstaller() { ZestroTransport_SetOnlineOps(&kTransportOnlineOps); }
} gTransportOnlineOpsInstaller;

}  // namespace
