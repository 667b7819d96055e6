/*
 * tolvik's operation object; see operation.h.
 */
#include "tolvik/operation.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "log/log.h"
#include "tolvik/commandParser.h"
#include "zestroCpp/ZestroCnx.h"

namespace NRVManage {

std::shared_ptr<Op> NewOp(ResultHandler handler)
{
   return std::make_shared<Op>(std::move(handler));
}

void Op::Prepare(const std::string &function)
{
   Log("Prepare %s\n", function.c_str());
   lastPercent = -1;
}

void Op::Reset()
{
   Log("Op reset\n");
   done = false;
   lastPercent = -1;
}

bool IsHandledFailureId(const char *id)
{
   static const char *const kHandled[] = {
      "msg.guestOperations.data", "msg.listProcesses.data",   "msg.guestOperations.error",
      "msg.zestro.findFirstFree", "msg.zestro.doesNotExist", "msg.zestro.invalidDeviceLabel",
   };
   if (id == nullptr) {
      return false;
   }
   for (const char *handled : kHandled) {
      if (strcmp(id, handled) == 0) {
         return true;
      }
   }
   return false;
}

namespace {

/* The id of the line a library adds under a failure to name the file and
 * why (the disk library's cause); it is printed after the error line. */
const char kCauseId[] = "msg.snapshot.zestro.diskCause";

/* The failure's text without its cause lines, and those lines in *cause
 * (joined by "; "); "" in *cause when there are none. */
std::string SplitCause(const MsgList *messages, std::string *cause)
{
   std::string text;
   for (const MsgList *node = messages; node != nullptr; node = node->next) {
      MsgList one = *node;
      one.next = nullptr;
      char *rendered = MsgList_ToString(&one);
      std::string line = rendered != nullptr ? rendered : "";
      free(rendered);
      if (node->id != nullptr && strcmp(node->id, kCauseId) == 0) {
         while (!line.empty() && line.back() == '\n') {
            line.pop_back();
         }
         *cause += (cause->empty() ? "" : "; ") + line;
      } else {
         text += line;
      }
   }
   return text;
}

}  // namespace

void Op::ReportDone(const ZestroCpp::ZestroResult &result)
{
   bool succeeded = ZestroCpp::ZestroResultSucceeded(result);
   Log("ReportDone(success=%d)\n", succeeded ? 1 : 0);
   if (succeeded) {
      if (resultHandler) {
         resultHandler(this, result);
      }
      done = true;
      return;
   }
   const char *id = result.messages != nullptr ? MsgList_GetMsgID(result.messages.get()) : nullptr;
   if (resultHandler && IsHandledFailureId(id)) {
      resultHandler(this, result);
      done = true;
      return;
   }
   std::string cause;
   std::string text = SplitCause(result.messages.get(), &cause);
   if (!cause.empty()) {
      throw TolvikError<ErrorKind::Failure>(text, cause);
   }
   throw TolvikError<ErrorKind::Failure>(ZestroCpp::ZestroResultErrorText(result));
}

uint64_t ProgressPercent(uint64_t current, uint64_t maximum)
{
   /* 128-bit so that a large count cannot wrap; no total means nothing done. */
   return maximum == 0 ? 0 : (uint64_t)((unsigned __int128)current * 100u / maximum);
}

std::string ProgressLine(uint64_t current, uint64_t maximum)
{
   return "Progress: " + std::to_string(ProgressPercent(current, maximum)) + "% (" +
          std::to_string(current) + " out of " + std::to_string(maximum) + ")\n";
}

void Op::Progress(uint64_t current, uint64_t maximum)
{
   /* A library may report far more often than the figure moves: a line
    * says something only when its percentage changed. */
   uint64_t percent = ProgressPercent(current, maximum);
   if (lastPercent >= 0 && (uint64_t)lastPercent == percent) {
      return;
   }
   lastPercent = (int64_t)percent;
   std::cout << ProgressLine(current, maximum);
   std::cout.flush();
}

void Op::InvalidState(int state)
{
   throw TolvikError<ErrorKind::Failure>(
      std::string("VM is in an invalid state (") +
      ZestroCpp::ConnectionStateName(state) + ") for this command.");
}

void Op::SetResultHandler(ResultHandler handler)
{
   resultHandler = std::move(handler);
}

} // namespace NRVManage
