/*
 * The other single requests of a running VM (tarnVMOps.h): the guest's
 * networking configuration, a mouse event, performance data, the guest's
 * file systems, a wait for a user action, the sample request, and two
 * requests the peer does not know.  Each carries the login credential of
 * the VM; the finish steps turn the replies into job results.
 *
 * The file-system list and the unrecognised command to the tools take the
 * tools-on road (tarnVMOps.h); the rest, the guest's networking
 * configuration included, start at once.
 */
#include "tarn/vm/tarnVMOps.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnWire.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnShared.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"

namespace {

constexpr int32_t kUnrecognizedToTqx = 999;
constexpr int32_t kUnrecognizedToTools = 998;
constexpr size_t kUnrecognizedBodySize = 2053;

void Put32(std::vector<uint8_t> *out, uint32_t v)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
   out->insert(out->end(), p, p + 4);
}

void Put16(std::vector<uint8_t> *out, int16_t v)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
   out->insert(out->end(), p, p + 2);
}

struct Request {
   const char *fn;
   int32_t opCode;
   std::vector<uint8_t> body;
   uint8_t commonFlags = 0;
   uint32_t requestFlags = 0;
   bool needsSocket = false;
   bool needsTools = false;     /* the tools-on road instead of a start at once */
   bool loginOption8 = false;   /* request flag 8 after a login with option 8 */
   CastwellAsyncOpCompletionFn finish = CastwellAsyncOp_GenericCompletion;
};

/* The common road of these requests; check is an argument error found
 * first. */
TarnHandle Send(const Request &r, TarnHandle vmHandle, TarnError check, TarnEventProc callback,
                void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", r.fn);
      return 0;
   }
   if (check != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, check);
      return job;
   }
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, &object);
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   if (s == nullptr || vm == nullptr || vm->liveState == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   CastwellHeldLock lock(s);
   CastwellVMLiveState *live = vm->liveState;
   if (r.needsSocket && live->connection.socket == nullptr) {
      Log("VM is not running, return TARN_E_VM_NOT_RUNNING\n");
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_VM_NOT_RUNNING);
      return job;
   }
   if (r.body.size() > TARN_MSG_MAX_REQUEST) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(r.opCode, CastwellAsyncOp_SendMsgToTQX,
                                                      r.finish, nullptr, vm, job);
   TarnMsgRequest *req =
      CastwellVMAllocLiveRequest(op, live, TARN_MSG_HEADER_SIZE + r.body.size(), r.opCode);
   if (req == nullptr) {
      return CastwellVMFailOutOfMemory(op, job, vmHandle);
   }
   req->common.commonFlags |= r.commonFlags;
   req->requestFlags |= r.requestFlags;
   if (r.loginOption8 && (live->guestLoginOptions & 0x8u) != 0) {
      req->requestFlags |= 0x8u;
   }
   if (!r.body.empty()) {
      memcpy(reinterpret_cast<uint8_t *>(req) + TARN_MSG_HEADER_SIZE, r.body.data(),
             r.body.size());
   }
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   if (!r.needsTools) {
      CastwellAsyncOp_StartAsyncOp(op);
      return job;
   }
   TarnError err = TarnVMSendMsgToTQXWhenToolsAreOn(op);
   if (err != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
   }
   return job;
}

TarnError CheckText(const char *text)
{
   if (text == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   return TarnMsg_IsValidString(text) ? (TarnError)TARN_OK : (TarnError)TARN_E_INVALID_UTF8_STRING;
}

using castwellvm::Reply;

/* A serialised property list, or NULL with *err. */
TarnError Serialized(TarnHandle listHandle, std::vector<uint8_t> *bytes)
{
   void *object = nullptr;
   CastwellHandleState *ls =
      CastwellSDKGetHandleState(listHandle, TARN_HANDLETYPE_PROPERTY_LIST, &object);
   if (ls == nullptr || object == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   CastwellHeldLock lock(ls);
   auto *list = static_cast<TarnPropertyList *>(object);
   char *buffer = nullptr;
   size_t size = 0;
   TarnError err = TarnPropertyList_Serialize(list, false, &size, &buffer);
   if (err == TARN_OK) {
      bytes->assign(buffer, buffer + size);
   }
   free(buffer);
   return err;
}

}  // namespace

extern "C" {

/* ---- Finish steps ---- */

void CastwellFinishSampleFunctionAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   std::string value;
   if (err == TARN_OK) {
      std::vector<uint8_t> m = Reply(op);
      if (m.size() < 59) {
         err = TARN_E_INVALID_MESSAGE_HEADER;
      } else {
         uint64_t size = CastwellLe32(m.data() + TARN_MSG_HEADER_SIZE + 4);
         const char *text = reinterpret_cast<const char *>(m.data() + 59);
         if (size == 0 || 59 + size > m.size() || text[size - 1] != '\0' ||
             memchr(text, '\0', (size_t)size - 1) != nullptr) {
            err = TARN_E_INVALID_MESSAGE_BODY;
         } else if (!TarnMsg_IsValidString(text)) {
            err = TARN_E_INVALID_UTF8_STRING;
         } else {
            value.assign(text, (size_t)size - 1);
         }
      }
   }
   TarnJob_ReportStringResultFromOneVM(job, op->vmHandle, err,
                                       TARN_PROPERTY_JOB_RESULT_VM_VARIABLE_STRING,
                                       value.c_str());
}

void CastwellFinishGetGuestNetworkingConfig(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   if (job == 0 || op->vm == nullptr) {
      return;
   }
   TarnPropertyList list;
   TarnPropertyList_Initialize(&list);
   if (err == TARN_OK) {
      std::vector<uint8_t> m = Reply(op);
      if (m.size() < TARN_MSG_HEADER_SIZE) {
         err = TARN_E_INVALID_MESSAGE_HEADER;
      } else if (TarnPropertyList_DeserializeUpdate(
                    &list, reinterpret_cast<const char *>(m.data() + TARN_MSG_HEADER_SIZE),
                    m.size() - TARN_MSG_HEADER_SIZE, TARN_PROPLIST_STRICT_UTF8) != TARN_OK) {
         err = TARN_E_INVALID_MESSAGE_BODY;
      }
   }
   if (err != TARN_OK) {
      TarnPropertyList_FreeAllProperties(&list);
      TarnJob_ReportResultFromOneVM(job, op->vmHandle, err);
      return;
   }
   TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, TARN_OK);
   for (TarnPropertyValue *p = list.properties; p != nullptr; p = p->next) {
      bool isString = p->type == TARN_PROPERTYTYPE_STRING && p->value.strValue != nullptr;
      switch (p->propertyID) {
      case TARN_PROPERTY_VM_DHCP_ENABLED:
      case TARN_PROPERTY_VM_DNS_SERVER_DHCP_ENABLED:
         /* Booleans stay booleans (4517 is declared one). */
         if (p->type == TARN_PROPERTYTYPE_BOOL) {
            TarnJob_AppendBoolResult(job, p->propertyID, p->value.boolValue);
         }
         break;
      case TARN_PROPERTY_VM_IP_ADDRESS:
      case TARN_PROPERTY_VM_SUBNET_MASK:
      case 4516:
      case 4518:
         if (isString) {
            TarnJob_AppendStringResult(job, p->propertyID, p->value.strValue);
         }
         break;
      default:
         break;
      }
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
   TarnPropertyList_FreeAllProperties(&list);
}

void CastwellFinishGetPerformanceDataAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   if (job == 0) {
      return;
   }
   std::vector<uint8_t> m;
   if (err == TARN_OK) {
      m = Reply(op);
      if (m.size() < 55) {
         err = TARN_E_INVALID_MESSAGE_HEADER;
      }
   }
   if (err != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, op->vmHandle, err);
      return;
   }
   TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, TARN_OK);
   if (TarnJob_DeserializePropertyListToJob(job, reinterpret_cast<const char *>(m.data() + 55),
                                            m.size() - 55) != TARN_OK) {
      TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, TARN_E_INVALID_MESSAGE_BODY);
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
}

void CastwellFinishListFileSystemsAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   static const char *fn = "CastwellFinishListFileSystemsAsyncOp";
   std::vector<uint8_t> m;
   const char *text = nullptr;
   if (err == TARN_OK) {
      m = Reply(op);
      if (!m.empty()) {
         err = TarnMsg_ParseSimpleResponseWithString(
            reinterpret_cast<const TarnMsgResponse *>(m.data()), &text);
      }
   }
   TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, err);
   if (err == TARN_OK && text != nullptr) {
      std::string buffer = text;
      char *start = buffer.data();
      char *end = start + buffer.size();
      const char *first = nullptr;
      bool escaped = Tarn_XMLFindElement("filesystem", start, end, &first, nullptr, nullptr) &&
                     Tarn_XMLIsEscaped(start, first);
      const char *from = start;
      for (;;) {
         const char *inner = nullptr, *innerEnd = nullptr, *after = nullptr;
         if (!Tarn_XMLFindElement("filesystem", from, end, &inner, &innerEnd, &after)) {
            Log("%s: bad XML, no %s element\n", fn, "filesystem");
            break;
         }
         std::string element(inner, innerEnd);
         auto textOf = [&](const char *tag, bool unescape, bool *found) {
            std::string copy = element;
            char *b = copy.data();
            char *value = nullptr, *valueEnd = nullptr, *next = nullptr;
            bool allocated = false;
            *found = Tarn_XMLFindStringElementText(tag, b, b + copy.size(), unescape, &value,
                                                   &valueEnd, &allocated, &next);
            std::string out = *found && value != nullptr ? std::string(value) : "";
            if (allocated) {
               free(value);
            }
            if (!*found) {
               Log("%s: bad XML, no %s element\n", fn, tag);
            }
            return out;
         };
         auto numberOf = [&](const char *tag) {
            bool found = false;
            std::string digits = textOf(tag, false, &found);
            char *stop = nullptr;
            unsigned long long v = found ? strtoull(digits.c_str(), &stop, 10) : 0;
            if (found && (digits.empty() || *stop != '\0' || digits[0] == '-')) {
               Log("%s: bad XML, cannot convert %s to uint64\n", fn, digits.c_str());
               v = 0;
            }
            return (int64_t)v;
         };
         bool found = false;
         TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_FILESYSTEM_NAME,
                                    textOf("name", escaped, &found).c_str());
         TarnJob_AppendInt64Result(job, TARN_PROPERTY_JOB_RESULT_FILESYSTEM_SIZE,
                                   numberOf("size"));
         TarnJob_AppendInt64Result(job, TARN_PROPERTY_JOB_RESULT_FILESYSTEM_FREESPACE,
                                   numberOf("freeSpace"));
         TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_FILESYSTEM_TYPE,
                                    textOf("type", escaped, &found).c_str());
         from = after;
      }
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
}

/* ---- Public calls ---- */

TarnHandle TarnVM_GetGuestNetworkingConfig(TarnHandle vmHandle, int32_t, uint32_t options,
                                           TarnHandle, TarnEventProc callback, void *clientData)
{
   Request r{"TarnVM_GetGuestNetworkingConfig", TARN_COMMAND_GET_GUEST_NETWORKING_CONFIG, {}};
   Put32(&r.body, options);
   r.commonFlags = 0x84;
   r.loginOption8 = true;
   r.finish = CastwellFinishGetGuestNetworkingConfig;
   return Send(r, vmHandle, TARN_OK, callback, clientData);
}

TarnHandle TarnVM_SetGuestNetworkingConfig(TarnHandle vmHandle, int32_t, uint32_t options,
                                           TarnHandle propertyList, TarnEventProc callback,
                                           void *clientData)
{
   Request r{"TarnVM_SetGuestNetworkingConfig", TARN_COMMAND_SET_GUEST_NETWORKING_CONFIG, {}};
   r.commonFlags = 4;
   r.loginOption8 = true;
   TarnError check = TARN_OK;
   void *object = nullptr;
   CastwellHandleState *ls =
      CastwellSDKGetHandleState(propertyList, TARN_HANDLETYPE_PROPERTY_LIST, &object);
   if (ls == nullptr || object == nullptr) {
      check = TARN_E_INVALID_ARG;
   } else {
      bool dhcp = false, hasDhcp = false, hasAddress = false, hasMask = false;
      {
         CastwellHeldLock lock(ls);
         auto *list = static_cast<TarnPropertyList *>(object);
         for (TarnPropertyValue *p = list->properties; p != nullptr; p = p->next) {
            if (p->propertyID == TARN_PROPERTY_VM_DHCP_ENABLED &&
                p->type == TARN_PROPERTYTYPE_BOOL && !hasDhcp) {
               hasDhcp = true;
               dhcp = p->value.boolValue;
            }
            hasAddress = hasAddress || p->propertyID == TARN_PROPERTY_VM_IP_ADDRESS;
            hasMask = hasMask || p->propertyID == TARN_PROPERTY_VM_SUBNET_MASK;
         }
      }
      if (hasDhcp && dhcp && (hasAddress || hasMask)) {
         check = TARN_E_INVALID_ARG;
      } else if (!(hasDhcp && dhcp) && !hasAddress && !hasMask) {
         check = TARN_E_MISSING_REQUIRED_PROPERTY;
      }
   }
   std::vector<uint8_t> list;
   if (check == TARN_OK) {
      check = Serialized(propertyList, &list);
   }
   Put32(&r.body, options);
   Put32(&r.body, (uint32_t)list.size());
   r.body.insert(r.body.end(), list.begin(), list.end());
   return Send(r, vmHandle, check, callback, clientData);
}

TarnHandle TarnVM_SendMouseEventToGuest(TarnHandle vmHandle, int16_t first, int16_t second,
                                        int16_t third, uint32_t options,
                                        TarnEventProc callback, void *clientData)
{
   Request r{"TarnVM_SendMouseEventToGuest", TARN_COMMAND_MOUSE_EVENTS, {}};
   Put16(&r.body, first);
   Put16(&r.body, second);
   Put16(&r.body, third);
   Put32(&r.body, options);
   r.requestFlags = (options & 1u) != 0 ? 4 : 0;
   r.needsSocket = true;
   return Send(r, vmHandle, TARN_OK, callback, clientData);
}

TarnHandle TarnVM_GetPerformanceData(TarnHandle vmHandle, int32_t, TarnHandle,
                                     TarnEventProc callback, void *clientData)
{
   Request r{"TarnVM_GetPerformanceData", TARN_COMMAND_GET_PERFORMANCE_DATA,
             std::vector<uint8_t>(8, 0)};
   r.needsSocket = true;
   r.finish = CastwellFinishGetPerformanceDataAsyncOp;
   return Send(r, vmHandle, TARN_OK, callback, clientData);
}

TarnHandle TarnVM_SampleFunction(TarnHandle vmHandle, int32_t integer, const char *text,
                                 TarnEventProc callback, void *clientData)
{
   Request r{"TarnVM_SampleFunction", TARN_COMMAND_SAMPLE_COMMAND, {}};
   TarnError check = CheckText(text);
   if (check == TARN_OK) {
      Put32(&r.body, (uint32_t)integer);
      Put32(&r.body, (uint32_t)strlen(text));
      r.body.insert(r.body.end(), text, text + strlen(text) + 1);
   }
   r.needsSocket = true;
   r.finish = CastwellFinishSampleFunctionAsyncOp;
   return Send(r, vmHandle, check, callback, clientData);
}

TarnHandle TarnVM_WaitForUserActionInGuest(TarnHandle vmHandle, const char *message,
                                           int32_t first, int32_t second, TarnHandle propertyList,
                                           int32_t third, int32_t fourth,
                                           TarnEventProc callback, void *clientData)
{
   Request r{"TarnVM_WaitForUserActionInGuest", TARN_COMMAND_WAIT_FOR_USER_ACTION_IN_GUEST, {}};
   const char *text = message != nullptr ? message : "";
   TarnError check = TarnMsg_IsValidString(text) ? (TarnError)TARN_OK
                                                 : (TarnError)TARN_E_INVALID_UTF8_STRING;
   std::vector<uint8_t> list;
   if (check == TARN_OK && propertyList != 0) {
      check = Serialized(propertyList, &list);
   }
   for (int32_t v : {first, second, third, fourth}) {
      Put32(&r.body, (uint32_t)v);
   }
   Put32(&r.body, (uint32_t)strlen(text) + 1);
   Put32(&r.body, (uint32_t)list.size());
   r.body.insert(r.body.end(), text, text + strlen(text) + 1);
   r.body.insert(r.body.end(), list.begin(), list.end());
   r.needsSocket = true;
   return Send(r, vmHandle, check, callback, clientData);
}

TarnHandle TarnVM_ListFileSystemsInGuest(TarnHandle vmHandle, uint32_t options, TarnHandle,
                                         TarnEventProc callback, void *clientData)
{
   Request r{"TarnVM_ListFileSystemsInGuest", TARN_COMMAND_LIST_FILESYSTEMS, {}};
   Put32(&r.body, options);
   Put32(&r.body, 0);
   r.commonFlags = 0x0c;
   r.requestFlags = 0x40;
   r.loginOption8 = true;
   r.needsTools = true;
   r.finish = CastwellFinishListFileSystemsAsyncOp;
   return Send(r, vmHandle, TARN_OK, callback, clientData);
}

TarnHandle TarnVM_SendUnrecognizedCommandToTQX(TarnHandle vmHandle, TarnEventProc callback,
                                               void *clientData)
{
   Request r{"TarnVM_SendUnrecognizedCommandToTQX", kUnrecognizedToTqx,
             std::vector<uint8_t>(kUnrecognizedBodySize, 0xcd)};
   r.needsSocket = true;
   return Send(r, vmHandle, TARN_OK, callback, clientData);
}

TarnHandle TarnVM_SendUnrecognizedCommandToTools(TarnHandle vmHandle, TarnEventProc callback,
                                                 void *clientData)
{
   Request r{"TarnVM_SendUnrecognizedCommandToTools", kUnrecognizedToTools, {}};
   r.needsSocket = true;
   r.loginOption8 = true;
   r.needsTools = true;
   return Send(r, vmHandle, TARN_OK, callback, clientData);
}

}  // extern "C"
