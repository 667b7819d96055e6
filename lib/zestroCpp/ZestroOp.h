/*
 * Operation objects: the front end's synchronous, exception-based view of
 * the Zestro libraries' asynchronous calls.  A caller makes an operation,
 * hands ZestroOpCallback and the operation's NewCallbackData to one library
 * call, and waits with WaitForOp, which steps the poll loop until the
 * operation is done.
 *
 * Invariants:
 * - Operations are owned by shared pointers; the callback data of a call
 *   holds one strong reference until the call's final completion.
 * - No exception ever leaves ZestroOpCallback: completions run inside
 *   library code (the offline entry points, poll-loop callbacks), so a
 *   failure found there is recorded on the operation that is waited for and
 *   raised by the front end once control is back (RaiseRecordedFailure,
 *   WaitForOp).
 * - pendingCallbacks is changed only atomically; done is read and written
 *   on the thread that waits.
 */
#ifndef ZESTROCPP_ZESTROOP_H
#define ZESTROCPP_ZESTROOP_H

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "text/msgList.h"
#include "zestro/zestro.h"
#include "zestroOffline/zestroOfflineCall.h"

namespace ZestroCpp {

/* The result of one call as the front end sees it. */
class ZestroResult {
public:
   /* Success. */
   ZestroResult();
   /* Failure with this list (shared). */
   explicit ZestroResult(std::shared_ptr<MsgList> messages);
   /* Failure with a deep copy of the list. */
   explicit ZestroResult(const MsgList *messages);
   /* From a library record: 0 is success, anything else a failure holding a
    * copy of the record's messages. */
   explicit ZestroResult(const ::ZestroResult &record);

   uint32_t status;                     /* 0 success, 2 failure */
   std::shared_ptr<MsgList> messages;   /* empty on success */
   mutable std::string errorText;       /* rendered on first use */
};

bool ZestroResultSucceeded(const ZestroResult &result);
std::shared_ptr<MsgList> ZestroResultMsgList(const ZestroResult &result);
/* Every message of the list, one a line; empty without messages. */
const std::string &ZestroResultErrorText(const ZestroResult &result);

/* Shares the list under MsgList_Free. */
std::shared_ptr<MsgList> ShareMsgList(MsgList *list);

class ZestroOp : public std::enable_shared_from_this<ZestroOp> {
public:
   ZestroOp();
   virtual ~ZestroOp();

   virtual void Prepare(const std::string &function);
   virtual void Reset();
   virtual void ReportDone(const ZestroResult &result) = 0;
   virtual void Progress(uint64_t current, uint64_t maximum);
   /* The connection state does not allow the call; throws. */
   virtual void InvalidState(int state) = 0;
   /*
    * Counts a call, resets the operation and returns a new heap record
    * holding a strong reference to it: the client data of one library
    * call.  Throws std::bad_weak_ptr when no shared pointer owns the
    * operation.
    */
   virtual void *NewCallbackData();

   /* Keeps a failure raised inside a completion for the waiting code; the
    * first one recorded wins. */
   void RecordFailure(std::exception_ptr failure);
   /* Throws (and forgets) the recorded failure, if any. */
   void RaiseRecordedFailure();

   std::atomic<int32_t> pendingCallbacks;
   bool done;

   ZestroOp(const ZestroOp &) = delete;
   ZestroOp &operator=(const ZestroOp &) = delete;

protected:
   /* Where failures inside a completion of this operation are recorded:
    * the operation itself, or the one that is waited for instead. */
   ZestroOp *failureTarget;

private:
   std::exception_ptr recordedFailure_;
};

using Ptr = std::shared_ptr<ZestroOp>;

/* The completion callback of every library call of the front end. */
void ZestroOpCallback(void *clientData, const ::ZestroResult *result);

/* Steps the poll loop (at most one second a step) until op is done; raises
 * a failure recorded by a completion. */
void WaitForOp(const Ptr &op);

/* Marks op done (or not), for completions that arrive by other means. */
void SetOpDone(ZestroOp &op, bool done);

/*
 * The operation of one query: keeps the field record the query returns and
 * forwards completion to the operation that is waited for.  Tag names the
 * object view and its record type (Tag::Record).
 */
template <typename Tag>
class FieldOp : public ZestroOp {
public:
   using Record = typename Tag::Record;

   explicit FieldOp(Ptr parentOp) : parent(std::move(parentOp)) { failureTarget = parent.get(); }
   ~FieldOp() override { ZestroFields_Free(rawFields); }

   void Prepare(const std::string &) override {}
   void Reset() override {}
   void ReportDone(const ZestroResult &result) override
   {
      fields = std::shared_ptr<Record>(rawFields, [](Record *r) { ZestroFields_Free(r); });
      rawFields = nullptr;
      parent->pendingCallbacks.fetch_sub(1);
      parent->ReportDone(result);
   }
   void Progress(uint64_t, uint64_t) override {}
   void InvalidState(int state) override { parent->InvalidState(state); }
   void *NewCallbackData() override
   {
      parent->pendingCallbacks.fetch_add(1);
      parent->Reset();
      return ZestroOp::NewCallbackData();
   }

   /* Declared before fields so that the record goes first. */
   Ptr parent;
   Record *rawFields = nullptr;
   std::shared_ptr<Record> fields;
};

} // namespace ZestroCpp

#endif
