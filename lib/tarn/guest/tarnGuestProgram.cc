/*
 * Programs and processes of the guest: run a program or a script and wait
 * for its exit code, list the guest's processes, kill one.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarn/guest/tarnGuest.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnWire.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnMsg.h"
#include "log/log.h"

std::string CastwellGuestElementText(const char *tag, const char *start, const char *end,
                                     bool unescape)
{
   std::string region(start, (size_t)(end - start));
   char *text = nullptr;
   char *textEnd = nullptr;
   bool allocated = false;
   std::string out;
   if (Tarn_XMLFindStringElementText(tag, region.data(), region.data() + region.size(), unescape,
                                     &text, &textEnd, &allocated, nullptr) &&
       text != nullptr) {
      out = text;
      if (allocated) {
         free(text);
      }
   }
   return out;
}

namespace {

/* The longest run-script request: room is left under the message layer's
 * limit for the credential text. */
constexpr size_t kScriptRequestMax = 60536;

void Put32(uint8_t *p, uint32_t v)
{
   memcpy(p, &v, sizeof v);
}

void Put64(uint8_t *p, uint64_t v)
{
   memcpy(p, &v, sizeof v);
}

/* The text of one element of [start, end), unescaped when asked; "" when
 * absent. */
std::string ElementText(const char *tag, const char *start, const char *end, bool unescape)
{
   return CastwellGuestElementText(tag, start, end, unescape);
}

bool HasElement(const char *tag, const char *start, const char *end)
{
   return Tarn_XMLFindElement(tag, start, end, nullptr, nullptr, nullptr);
}

/* The program name of a command line (no cmd element in the reply). */
std::string ProgramName(const std::string &commandLine, bool windows)
{
   if (windows && !commandLine.empty() && commandLine[0] != '"') {
      size_t at = std::string::npos;
      for (size_t p = commandLine.find(".EXE"); p != std::string::npos;
           p = commandLine.find(".EXE", p + 1)) {
         at = p;
         if (p + 4 == commandLine.size() || commandLine[p + 4] == ' ') {
            break;
         }
      }
      if (at != std::string::npos) {
         std::string cut = commandLine.substr(0, at + 4);
         size_t slash = cut.rfind('\\');
         return slash == std::string::npos ? cut : cut.substr(slash + 1);
      }
   }
   bool quoted = !commandLine.empty() && commandLine[0] == '"';
   size_t start = 0;
   size_t i = 0;
   for (; i < commandLine.size(); i++) {
      char c = commandLine[i];
      if (c == '/' || c == '\\') {
         start = i + 1;
      } else if ((!quoted && c == ' ') || (quoted && i > 0 && c == '"')) {
         break;
      }
   }
   return start <= i ? commandLine.substr(start, i - start) : std::string();
}

void FinishRunProgram(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   int32_t exitCode = 0;
   uint32_t elapsed = 0;
   int64_t pid = -1;
   bool savePid = true;
   size_t length = 0;
   uint8_t *reply = err == TARN_OK ? CastwellGuestCopyReply(op, &length) : nullptr;
   if (reply != nullptr) {
      uint64_t l = (uint64_t)CastwellLe32(reply + 10) + CastwellLe32(reply + 14);
      if (l > length) {
         err = TARN_E_INVALID_MESSAGE_HEADER;
      } else if (l == TARN_MSG_HEADER_SIZE) {
         savePid = false;
      } else if (l < TARN_MSG_HEADER_SIZE + 12) {
         err = TARN_E_INVALID_MESSAGE_BODY;
      } else {
         exitCode = (int32_t)CastwellLe32(reply + 51);
         elapsed = CastwellLe32(reply + 55);
         if (l > 78 && (CastwellLe32(reply + 31) & 0x2u) != 0) {
            memcpy(&pid, reply + 63, sizeof pid);
         }
      }
      free(reply);
   }
   TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, err);
   TarnJob_SaveIntegerResult(job, TARN_PROPERTY_JOB_RESULT_GUEST_PROGRAM_ELAPSED_TIME,
                             (int32_t)elapsed);
   TarnJob_SaveIntegerResult(job, TARN_PROPERTY_JOB_RESULT_GUEST_PROGRAM_EXIT_CODE, exitCode);
   if (savePid) {
      TarnJob_SaveInt64Result(job, TARN_PROPERTY_JOB_RESULT_PROCESS_ID, pid);
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
}

}  // namespace

extern "C" {

TarnHandle TarnVM_RunProgramInGuest(TarnHandle vmHandle, const char *guestProgramName,
                                    const char *commandLineArgs, int32_t options, TarnHandle,
                                    TarnEventProc callbackProc, void *clientData)
{
   TarnError err = CastwellGuestCheckString(guestProgramName, false);
   if (err == TARN_OK) {
      err = CastwellGuestCheckString(commandLineArgs, true);
   }
   size_t n = err == TARN_OK ? strlen(guestProgramName) : 0;
   size_t m = err == TARN_OK && commandLineArgs != nullptr ? strlen(commandLineArgs) : 0;
   return CastwellGuestCall("TarnVM_RunProgramInGuest", vmHandle, callbackProc, clientData, err,
                            {TARN_COMMAND_RUN_PROGRAM, FinishRunProgram, 14 + n + m, 0, 0,
                             TARN_E_ARGUMENT_TOO_BIG, false, 0},
                            [&](uint8_t *body, CastwellAsyncOp *) {
                               Put32(body, (uint32_t)options);
                               Put32(body + 4, (uint32_t)n);
                               Put32(body + 8, (uint32_t)m);
                               memcpy(body + 12, guestProgramName, n + 1);
                               if (m > 0) {
                                  memcpy(body + 13 + n, commandLineArgs, m + 1);
                               }
                            });
}

TarnHandle TarnVM_RunScriptInGuest(TarnHandle vmHandle, const char *interpreter,
                                   const char *scriptText, int32_t options, TarnHandle,
                                   TarnEventProc callbackProc, void *clientData)
{
   static const char *fn = "TarnVM_RunScriptInGuest";
   TarnError err = CastwellGuestCheckString(scriptText, false);
   if (err == TARN_OK) {
      err = CastwellGuestCheckString(interpreter, true);
   }
   TarnHandle job = 0;
   CastwellVM *vm = nullptr;
   if (!CastwellGuestOpenCall(fn, vmHandle, callbackProc, clientData, &job, &vm)) {
      return job;
   }
   if (err != TARN_OK) {
      return CastwellGuestHandOver(vm, nullptr, job, err);
   }
   CastwellAsyncOp *op =
      CastwellGuestAllocOp(TARN_COMMAND_RUN_SCRIPT_IN_GUEST, FinishRunProgram, vm, job);
   if (op == nullptr) {
      return CastwellGuestHandOver(vm, nullptr, job, TARN_E_OUT_OF_MEMORY);
   }
   size_t i = interpreter != nullptr ? strlen(interpreter) : 0;
   size_t s = strlen(scriptText);
   if (TARN_MSG_HEADER_SIZE + 19 + i + s > kScriptRequestMax) {
      return CastwellGuestHandOver(vm, op, job, TARN_E_ARGUMENT_TOO_BIG);
   }
   uint8_t *body = CastwellGuestBuildRequest(op, 19 + i + s, 0x4, 0, true, -1, nullptr);
   if (body == nullptr) {
      return CastwellGuestHandOver(vm, op, job, TARN_E_ARGUMENT_TOO_BIG);
   }
   Put32(body, (uint32_t)options);
   Put32(body + 4, (uint32_t)i);
   Put32(body + 8, (uint32_t)s);
   if (i > 0) {
      memcpy(body + 16, interpreter, i + 1);
   }
   memcpy(body + 18 + i, scriptText, s + 1);
   return CastwellGuestHandOver(vm, op, job, TarnVMSendMsgToTQXWhenToolsAreOn(op));
}

void TarnVMParseListProcessesResponse(TarnHandle job, CastwellVM *vm, const char *text,
                                      size_t length, bool unescape, bool exitInformation)
{
   int32_t family = 0;
   CastwellHandleState *s = CastwellVMHandleState(vm);
   bool windows = s != nullptr &&
                  Tarn_GetProperties(s->id.load(), TARN_PROPERTY_GUEST_OS_FAMILY, &family, 0) ==
                     TARN_OK &&
                  (family & 2) != 0;
   const char *end = text + length;
   const char *at = text;
   const char *inner = nullptr;
   const char *innerEnd = nullptr;
   const char *after = nullptr;
   while (at < end && Tarn_XMLFindElement("proc", at, end, &inner, &innerEnd, &after)) {
      bool hasCmd = HasElement("cmd", inner, innerEnd);
      std::string cmd = ElementText("cmd", inner, innerEnd, unescape);
      std::string name = ElementText("name", inner, innerEnd, unescape);
      if (hasCmd) {
         TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_ITEM_NAME, cmd.c_str());
      }
      TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_PROCESS_COMMAND, name.c_str());
      if (!hasCmd) {
         TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_ITEM_NAME,
                                    ProgramName(name, windows).c_str());
      }
      std::string pidText = ElementText("pid", inner, innerEnd, false);
      char *stop = nullptr;
      long long pid = strtoll(pidText.c_str(), &stop, 10);
      if (pidText.empty() || stop == nullptr || *stop != '\0') {
         Log("%s: bad XML, cannot convert %s to uint64\n", "TarnVMParseListProcessesResponse",
             pidText.c_str());
         pid = 0;
      }
      TarnJob_AppendInt64Result(job, TARN_PROPERTY_JOB_RESULT_PROCESS_ID, (int64_t)pid);
      if (exitInformation) {
         TarnJob_AppendIntegerResult(
            job, TARN_PROPERTY_JOB_RESULT_PROCESS_EXIT_CODE,
            (int32_t)strtol(ElementText("eCode", inner, innerEnd, false).c_str(), nullptr, 10));
      } else {
         TarnJob_AppendBoolResult(
            job, TARN_PROPERTY_JOB_RESULT_PROCESS_BEING_DEBUGGED,
            strtol(ElementText("debugged", inner, innerEnd, false).c_str(), nullptr, 10) != 0);
      }
      TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_PROCESS_OWNER,
                                 ElementText("user", inner, innerEnd, unescape).c_str());
      TarnJob_AppendIntegerResult(
         job, TARN_PROPERTY_JOB_RESULT_PROCESS_START_TIME,
         (int32_t)strtol(ElementText("start", inner, innerEnd, false).c_str(), nullptr, 10));
      if (exitInformation) {
         TarnJob_AppendIntegerResult(
            job, TARN_PROPERTY_JOB_RESULT_PROCESS_END_TIME,
            (int32_t)strtol(ElementText("eTime", inner, innerEnd, false).c_str(), nullptr, 10));
      }
      at = after;
   }
}

void CastwellFinishListProcessesAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   size_t length = 0;
   uint8_t *reply = err == TARN_OK ? CastwellGuestCopyReply(op, &length) : nullptr;
   const char *text = nullptr;
   if (reply != nullptr) {
      err = CastwellGuestReplyString(reply, &text);
   }
   TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, err);
   if (err == TARN_OK && text != nullptr) {
      size_t n = strlen(text);
      bool escaped = Tarn_XMLIsEscaped(text, "<proc>");
      TarnVMParseListProcessesResponse(job, static_cast<CastwellVM *>(op->vm), text, n, escaped,
                                       false);
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
   free(reply);
}

TarnHandle TarnVM_ListProcessesInGuest(TarnHandle vmHandle, int32_t, TarnEventProc callbackProc,
                                       void *clientData)
{
   return CastwellGuestCall("TarnVM_ListProcessesInGuest", vmHandle, callbackProc, clientData,
                            TARN_OK,
                            {TARN_COMMAND_LIST_PROCESSES, CastwellFinishListProcessesAsyncOp, 0,
                             0xc, 0x40, TARN_E_OUT_OF_MEMORY, false, 0},
                            [](uint8_t *, CastwellAsyncOp *) {});
}

TarnHandle TarnVM_KillProcessInGuest(TarnHandle vmHandle, uint64_t pid, int32_t options,
                                     TarnEventProc callbackProc, void *clientData)
{
   return CastwellGuestCall("TarnVM_KillProcessInGuest", vmHandle, callbackProc, clientData,
                            TARN_OK,
                            {TARN_COMMAND_KILL_PROCESS, CastwellAsyncOp_GenericCompletion, 12, 0x4,
                             0, TARN_E_OUT_OF_MEMORY, false, 0},
                            [&](uint8_t *body, CastwellAsyncOp *) {
                               Put64(body, pid);
                               Put32(body + 8, (uint32_t)options);
                            });
}

}  // extern "C"
