/*
 * Operation objects: result conversion, the callback data, the completion
 * callback and the wait.  See ZestroOp.h.
 */
#include "zestroCpp/ZestroOp.h"

#include <cstdlib>

#include "core/panic.h"
#include "pollDefault/poll.h"
#include "zestroOnline/zestroOnline.h"

namespace ZestroCpp {

/* ---- Results ---- */

std::shared_ptr<MsgList> ShareMsgList(MsgList *list)
{
   return std::shared_ptr<MsgList>(list, [](MsgList *l) { MsgList_Free(l); });
}

ZestroResult::ZestroResult() : status(ZESTRO_STATUS_DONE) {}

ZestroResult::ZestroResult(std::shared_ptr<MsgList> list)
   : status(ZESTRO_STATUS_ERROR), messages(std::move(list))
{
}

ZestroResult::ZestroResult(const MsgList *list)
   : status(ZESTRO_STATUS_ERROR), messages(ShareMsgList(MsgList_Copy(list)))
{
}

ZestroResult::ZestroResult(const ::ZestroResult &record) : status(ZESTRO_STATUS_DONE)
{
   // Every status other than done becomes a failure here, so a record with status 7 gives a result
   // with status 2 and a copy of its messages.
   if (record.m_status != ZESTRO_STATUS_DONE) {
      status = ZESTRO_STATUS_ERROR;
      messages = ShareMsgList(MsgList_Copy(record.msgList));
   }
}

bool ZestroResultSucceeded(const ZestroResult &result)
{
   return result.status == ZESTRO_STATUS_DONE;
}

std::shared_ptr<MsgList> ZestroResultMsgList(const ZestroResult &result)
{
   return result.messages;
}

const std::string &ZestroResultErrorText(const ZestroResult &result)
{
   // The text is rendered once and cached in the mutable errorText, so the returned reference
   // stays good as long as the result does. Without messages it is the empty string.
   if (result.errorText.empty() && result.messages != nullptr) {
      char *text = MsgList_ToString(result.messages.get());
      if (text != nullptr) {
         result.errorText = text;
         free(text);
      }
   }
   return result.errorText;
}

/* ---- Operations ---- */

ZestroOp::ZestroOp() : pendingCallbacks(0), done(false), failureTarget(this) {}

ZestroOp::~ZestroOp() = default;

void ZestroOp::Prepare(const std::string &) {}

void ZestroOp::Reset() {}

void ZestroOp::Progress(uint64_t, uint64_t) {}

void *ZestroOp::NewCallbackData()
{
   // The count and the reset come before the library gets the record, because a library call may
   // complete before it returns; a reset after that would wipe out its done flag.
   pendingCallbacks.fetch_add(1);
   Reset();
   /* shared_from_this throws std::bad_weak_ptr for an unowned operation. */
   return new Ptr(shared_from_this());
}

void ZestroOp::RecordFailure(std::exception_ptr failure)
{
   // A query operation points failureTarget at its parent, so its failures surface where the front
   // end waits.
   ZestroOp *target = failureTarget != nullptr ? failureTarget : this;
   if (target->recordedFailure_ == nullptr) {
      target->recordedFailure_ = std::move(failure);
   }
}

void ZestroOp::RaiseRecordedFailure()
{
   if (recordedFailure_ != nullptr) {
      // The member is cleared before the throw, so a second call returns quietly.
      std::exception_ptr failure = std::move(recordedFailure_);
      recordedFailure_ = nullptr;
      std::rethrow_exception(failure);
   }
}

void ZestroOpCallback(void *clientData, const ::ZestroResult *record)
{
   Ptr *data = static_cast<Ptr *>(clientData);
   // This second reference keeps the operation alive after the heap record is deleted, through
   // ReportDone and the catch block below.
   Ptr op = *data;
   try {
      switch (record->m_status) {
      case ZESTRO_STATUS_DONE:
      case ZESTRO_STATUS_ERROR: {
         // The record is released and the count lowered before ReportDone, which may throw; done
         // later, both steps would be skipped by the exception.
         delete data;
         op->pendingCallbacks.fetch_sub(1);
         /* An answer's messages are kept, not copied, where the handle
          * gives them up. */
         MsgList *kept = record->m_status == ZESTRO_STATUS_ERROR
                            ? ZestroOnline_TakeReplyMessages(record)
                            : nullptr;
         ZestroResult result = kept != nullptr ? ZestroResult(ShareMsgList(kept))
                                               : ZestroResult(*record);
         op->ReportDone(result);
         break;
      }
      // Progress is not final: the client data stays allocated and counted, since the library
      // passes the same pointer again at completion.
      case ZESTRO_STATUS_IN_PROGRESS:
         op->Progress(static_cast<uint64_t>(record->current),
                      static_cast<uint64_t>(record->maximum));
         break;
      default: {
         /* A status the protocol does not have ends the call as an error. */
         ::ZestroResult unknown;
         Zestro_InitResult(&unknown);
         Zestro_SetErrorMsg(&unknown,
                            MSGID(zestro.status.unknown)
                            "The virtual machine answered with an unknown status %u.",
                            record->m_status);
         delete data;
         op->pendingCallbacks.fetch_sub(1);
         // The result copies the messages, so the local record can be cleared before the report.
         ZestroResult result(unknown);
         Zestro_ClearResult(&unknown);
         op->ReportDone(result);
         break;
      }
      }
   } catch (...) {
      op->RecordFailure(std::current_exception());
   }
}

namespace {

/* The callback reads an error answer's messages, never its errMsg. */
struct ListReader {
   // The constructor of this namespace-scope object registers the callback during static
   // initialisation, without an explicit setup call.
   ListReader() { ZestroOnline_SetListReader(&ZestroOpCallback); }
} gListReader;

} // namespace

void WaitForOp(const Ptr &op)
{
   // A completion may already have failed inside the library call, leaving done false. Checking
   // first raises that failure instead of polling for a completion that has already come.
   op->RaiseRecordedFailure();
   while (!op->done) {
      Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
      op->RaiseRecordedFailure();
   }
}

void SetOpDone(ZestroOp &op, bool value)
{
   op.done = value;
}

} // namespace ZestroCpp
