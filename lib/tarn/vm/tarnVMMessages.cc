/*
 * VM questions and busy progress (tarnVMMessages.h).
 *
 * A message is taken in once: a second notice of the node at the head of
 * the list (same id) adds nothing, a revoked or answered one is dropped.
 * Unless the VM was opened with DISABLE_MSG_AUTOANSWER, a message nobody
 * else takes care of (no subscriber of event 4, no client sharing the
 * tree context) is answered at once with its default choice.
 */
#include "tarn/vm/tarnVMMessages.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarn/handles/tarnProperty.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"
#include "text/msgList.h"
#include "vmdb/vmdb.h"

namespace {

const char kUpgradeWarning[] =
   "WARNING: This operation will cause the virtual hardware your guest operating system runs "
   "on to change. It is an irreversible operation that will make your virtual machine "
   "incompatible with earlier versions of the Norvane software products. It is strongly "
   "recommended that you make a backup copy of your disk(s) before proceeding.\nAre you sure "
   "you want to upgrade your configuration?\n";

class HeldLock {
public:
   explicit HeldLock(CastwellHandleState *s) : s_(s)
   {
      if (s_ != nullptr) {
         CastwellSDKLockHandleState(s_);
      }
   }
   ~HeldLock()
   {
      if (s_ != nullptr) {
         CastwellSDKUnlockHandleState(s_);
      }
   }
   HeldLock(const HeldLock &) = delete;
   HeldLock &operator=(const HeldLock &) = delete;

private:
   CastwellHandleState *s_;
};

CastwellVMMessageList *ListOf(CastwellVM *vm, bool create)
{
   if (vm == nullptr || vm->liveState == nullptr) {
      return nullptr;
   }
   CastwellVMLiveState *live = vm->liveState;
   if (live->messages == nullptr && create) {
      live->messages = static_cast<CastwellVMMessageList *>(calloc(1, sizeof(CastwellVMMessageList)));
   }
   return live->messages;
}

void FreeMessage(CastwellVMMessage *m)
{
   if (m == nullptr) {
      return;
   }
   MsgList_Free(m->msgList);
   free(m->text);
   free(m->type);
   free(m->choiceType);
   free(m->msgId);
   free(m->choiceList);
   free(m->handle);
   free(m->vmdbPath);
   free(m);
}

/* The question-pending bit; event 5 when the word changed. */
void SetQuestionPending(CastwellVM *vm, bool pending)
{
   int32_t before = CastwellVMGetPowerState(vm);
   int32_t after = pending ? (before | TARN_POWERSTATE_QUESTION_PENDING)
                           : (before & ~TARN_POWERSTATE_QUESTION_PENDING);
   if (after != before) {
      CastwellVMSetPowerState(vm, after);
      TQXI_ReportEvent(CastwellVMHandleState(vm), TARN_EVENTTYPE_POWER_STATE, 0);
   }
}

std::string FixedChoices(const std::string &choiceType)
{
   static const struct {
      const char *type;
      const char *list;
   } kFixed[] = {
      {"ok", "0\nOk\n"},
      {"yesNo", "0\nYes\n1\nNo\n"},
      {"okCancel", "0\nOk\n1\nCancel\n"},
      {"retryCancel", "0\nRetry\n1\nCancel\n"},
      {"retryAbort", "0\nRetry\n1\nAbort\n"},
   };
   for (const auto &f : kFixed) {
      if (choiceType == f.type) {
         return f.list;
      }
   }
   return "";
}

/* The buttons of a "custom" message, then the cancel line when the cancel
 * id names none of them. */
std::string CustomChoices(VmdbCtx *ctx, int32_t cancelChoice)
{
   std::string list;
   bool cancelFound = false;
   char element[VMDB_PATH_SIZE];
   const char *array = "choiceType/custom/choice/#";
   int ret = Vmdb_GetNextSibling(ctx, array, element);
   while (ret == 0) {
      std::string e = element;
      int32_t id = -1;
      char *text = nullptr;
      if (Vmdb_GetInt(ctx, (e + "id").c_str(), &id) < 0 ||
          Vmdb_AllocGet(ctx, "", (e + "text").c_str(), &text) < 0) {
         break;
      }
      char line[32];
      snprintf(line, sizeof line, "%d\n", (int)id);
      list += line;
      list += text != nullptr ? text : "";
      list += "\n";
      free(text);
      cancelFound = cancelFound || id == cancelChoice;
      ret = Vmdb_GetNextSibling(ctx, e.c_str(), element);
   }
   if (cancelChoice != -1 && !cancelFound) {
      char line[32];
      snprintf(line, sizeof line, "%d\nCancel\n", (int)cancelChoice);
      list += line;
   }
   return list;
}

CastwellVMMessage *FindMessage(CastwellVMMessageList *list, const char *handle,
                               CastwellVMMessage ***link = nullptr)
{
   if (list == nullptr || handle == nullptr) {
      return nullptr;
   }
   for (CastwellVMMessage **l = &list->head; *l != nullptr; l = &(*l)->next) {
      if (strcmp((*l)->handle, handle) == 0) {
         if (link != nullptr) {
            *link = l;
         }
         return *l;
      }
   }
   return nullptr;
}

/* Whether the message's node is reachable and still open (not revoked, no
 * answer); the context's current path is left at the VM's node. */
bool StillOpen(CastwellHandleState *s, const CastwellVMMessage *m)
{
   VmdbCtx *ctx = s->vmdbCtx;
   if (ctx == nullptr || m->vmdbPath == nullptr || Vmdb_SetCurrentPath(ctx, m->vmdbPath) < 0 ||
       Vmdb_Exists(ctx, "") != 0) {
      return false;
   }
   bool revoked = false;
   int32_t choice = -1;
   bool open = Vmdb_GetBool(ctx, "revoked", &revoked) >= 0 && !revoked &&
               Vmdb_GetInt(ctx, "input/choice", &choice) >= 0 && choice == -1;
   if (s->vmdbPath != nullptr) {
      Vmdb_SetCurrentPath(ctx, s->vmdbPath);
   }
   return open;
}

/* The watch fires on a field inside a message, so the context is moved up to
   the message node the field belongs to. */
bool EnterChangedMessage(VmdbCtx *ctx, const VmdbChange *c)
{
   if (c->kind != 1 || c->path == nullptr) {
      return false;
   }
   return Vmdb_SetCurrentPath(ctx, c->path) >= 0 && Vmdb_SetCurrentPath(ctx, "..") >= 0;
}

}  // namespace

extern "C" {

TarnError CastwellVMGetMsgProperties(TarnHandle *listHandle, const CastwellVMMessage *m)
{
   if (listHandle == nullptr || m == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *listHandle = 0;
   TarnHandle list = 0;
   TarnError err = TarnPropertyList_Create(&list);
   if (err != TARN_OK) {
      return err;
   }
   err = TarnPropertyList_AppendProperties(
      list, TARN_PROPERTY_EVENT_USER_MSG_MESSAGE, m->text, TARN_PROPERTY_EVENT_USER_MSG_TYPE,
      m->type, TARN_PROPERTY_EVENT_USER_MSG_CHOICE_TYPE, m->choiceType,
      TARN_PROPERTY_EVENT_USER_MSG_ID, m->msgId, TARN_PROPERTY_EVENT_USER_MSG_LOCATION, m->handle,
      TARN_PROPERTY_EVENT_USER_MSG_CHOICELIST, m->choiceList,
      TARN_PROPERTY_EVENT_USER_MSG_DEFAULT_CHOICE, (int32_t)m->defaultChoice,
      TARN_PROPERTY_EVENT_USER_MSG_INTERACTIVE, (int32_t)(m->interactive ? 1 : 0),
      TARN_PROPERTY_EVENT_USER_MSG_RESPONSE, (int32_t)m->defaultChoice,
      TARN_PROPERTY_EVENT_USER_MSG_SEND_RESPONSE, (int)false, 0);
   if (err != TARN_OK) {
      Tarn_ReleaseHandle(list);
      return err;
   }
   *listHandle = list;
   return TARN_OK;
}

void CastwellVMMsgProcessNewMessage(CastwellVM *vm)
{
   static const char *fn = "CastwellVMMsgProcessNewMessage";
   CastwellHandleState *s = CastwellVMHandleState(vm);
   CastwellVMMessageList *list = ListOf(vm, true);
   if (s == nullptr || s->vmdbCtx == nullptr || list == nullptr) {
      return;
   }
   VmdbCtx *ctx = s->vmdbCtx;
   char path[VMDB_PATH_SIZE];
   char id[1025] = "";
   if (Vmdb_GetCurrentPath(ctx, path) < 0 || Vmdb_Get(ctx, "id", id, sizeof id) < 0) {
      return;
   }
   if (list->head != nullptr && strcmp(list->head->msgId, id) == 0) {
      Log("%s. Message(id:%s) discarded(identical)\n", fn, id);
      return;
   }
   char *text = nullptr;
   char type[33] = "";
   char choiceType[33] = "";
   int32_t defaultChoice = 0, cancelChoice = -1, choice = -1;
   bool prompt = false, revoked = false;
   if (Vmdb_AllocGet(ctx, "", "text", &text) < 0) {
      return;
   }
   std::string messageText = text != nullptr ? text : "";
   free(text);
   if (Vmdb_Get(ctx, "type", type, sizeof type) < 0 ||
       Vmdb_GetInt(ctx, "defaultChoice", &defaultChoice) < 0 ||
       Vmdb_GetInt(ctx, "cancelChoice", &cancelChoice) < 0 ||
       Vmdb_Get(ctx, "choiceType", choiceType, sizeof choiceType) < 0 ||
       Vmdb_GetBool(ctx, "prompt", &prompt) < 0) {
      return;
   }
   int ret = Vmdb_GetBool(ctx, "revoked", &revoked);
   if (ret >= 0 && revoked) {
      Log("%s. New message discarded (revoked), was %s\n", fn, messageText.c_str());
      return;
   }
   if (ret >= 0) {
      ret = Vmdb_GetInt(ctx, "input/choice", &choice);
   }
   if (ret < 0) {
      TARN_LOG_ERROR(TARN_E_VMDB, "vmdbErr=%d", ret);
      return;
   }
   if (choice != -1) {
      Log("%s. New message discarded (answered %d), was %s\n", fn, (int)choice,
          messageText.c_str());
      return;
   }
   MsgList *msgList = nullptr;
   ret = VmdbUtil_AllocGetMsgList(ctx, &msgList);
   if (ret < 0) {
      TARN_LOG_ERROR(Tarn_TranslateVmdbError(ret), "%s", fn);
      return;
   }
   if (messageText.find(kUpgradeWarning) != std::string::npos) {
      defaultChoice = 0;
   }
   std::string choices =
      strcmp(choiceType, "custom") == 0 ? CustomChoices(ctx, cancelChoice) : FixedChoices(choiceType);

   CastwellVMMessage *m = static_cast<CastwellVMMessage *>(calloc(1, sizeof(CastwellVMMessage)));
   if (m == nullptr) {
      MsgList_Free(msgList);
      return;
   }
   char handle[16];
   snprintf(handle, sizeof handle, "%d", (int)list->counter);
   list->counter++;
   m->msgList = msgList;
   m->text = strdup(messageText.c_str());
   m->type = strdup(type);
   m->choiceType = strdup(choiceType);
   m->defaultChoice = defaultChoice;
   m->interactive = prompt;
   m->msgId = strdup(id);
   m->choiceList = strdup(choices.c_str());
   m->handle = strdup(handle);
   m->vmdbPath = strdup(path);
   m->next = list->head;
   list->head = m;

   TarnHandle properties = 0;
   if (CastwellVMGetMsgProperties(&properties, m) != TARN_OK) {
      properties = 0;
   }
   bool requested = (s->flags.load() & TQXI_CLIENT_SHARES_VMDB_CONTEXT) != 0;
   if (requested) {
      Log("%s. TQXI_CLIENT_SHARES_VMDB_CONTEXT is true.\n", fn);
   }
   bool fromEvent = false;
   int32_t response = defaultChoice;
   if (properties != 0 && CastwellCountEventSubscribers(s, TARN_EVENTTYPE_VM_MESSAGE) > 0) {
      if (TQXI_ReportEvent(s, TARN_EVENTTYPE_VM_MESSAGE, properties) == TARN_OK) {
         requested = true;
      }
      bool send = false;
      if (Tarn_GetProperties(properties, TARN_PROPERTY_EVENT_USER_MSG_SEND_RESPONSE, &send, 0) ==
             TARN_OK &&
          send) {
         fromEvent = true;
         if (Tarn_GetProperties(properties, TARN_PROPERTY_EVENT_USER_MSG_RESPONSE, &response, 0) !=
             TARN_OK) {
            response = defaultChoice;
         }
         Log("%s. Sending an answer from the event. resultChoice = %d\n", fn, (int)response);
      }
   }
   std::string answerHandle = m->handle;
   if ((vm->openOptions & TARN_VMOPEN_DISABLE_MSG_AUTOANSWER) == 0) {
      bool send = fromEvent;
      if (!requested && !fromEvent) {
         response = defaultChoice;
         Log("%s. Try to auto-answer. resultChoice = %d\n", fn, (int)response);
         send = true;
      }
      if (send) {
         TarnVMAnswerMessageImpl(vm, answerHandle.c_str(), response);
      }
   }
   if (properties != 0) {
      Tarn_ReleaseHandle(properties);
   }
}

void CastwellVMMsgNewMessageCallback(void *object, void *changes)
{
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr || s->vmdbCtx == nullptr) {
      return;
   }
   HeldLock l(s);
   for (const VmdbChange *c = static_cast<const VmdbChange *>(changes); c != nullptr;
        c = c->next) {
      if (!EnterChangedMessage(s->vmdbCtx, c)) {
         continue;
      }
      CastwellVMMsgProcessNewMessage(vm);
   }
   if (s->vmdbPath != nullptr) {
      Vmdb_SetCurrentPath(s->vmdbCtx, s->vmdbPath);
   }
}

void CastwellVMMsgLookForNewMessages(CastwellVM *vm, bool process)
{
   static const char *fn = "CastwellVMMsgLookForNewMessages";
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr || s->vmdbCtx == nullptr || s->vmdbPath == nullptr) {
      return;
   }
   HeldLock l(s);
   VmdbCtx *ctx = s->vmdbCtx;
   int count = 0;
   for (const char *array : {"msg/event/#", "mks/msg/event/#"}) {
      if (Vmdb_SetCurrentPath(ctx, s->vmdbPath) < 0) {
         return;
      }
      char element[VMDB_PATH_SIZE];
      int ret = Vmdb_GetNextSibling(ctx, array, element);
      while (ret == 0) {
         std::string e = element;
         int32_t choice = -1;
         ret = Vmdb_GetInt(ctx, (e + "input/choice").c_str(), &choice);
         if (ret < 0) {
            Log("%s. vmdbErr=%d\n", fn, ret);
         }
         if (ret < 0 || choice == -1) {
            count++;
            if (process && Vmdb_SetCurrentPath(ctx, e.c_str()) >= 0) {
               CastwellVMMsgProcessNewMessage(vm);
            }
         }
         if (Vmdb_SetCurrentPath(ctx, s->vmdbPath) < 0) {
            return;
         }
         ret = Vmdb_GetNextSibling(ctx, e.c_str(), element);
      }
   }
   Log("%s. Found %d messages\n", fn, count);
   SetQuestionPending(vm, count > 0);
}

void CastwellVMMsgListCallback(void *object, void *)
{
   CastwellVMMsgLookForNewMessages(static_cast<CastwellVM *>(object), false);
}

TarnError TarnVMAnswerMessageImpl(CastwellVM *vm, const char *messageHandle, int32_t response)
{
   static const char *fn = "TarnVMAnswerMessageImpl";
   CastwellHandleState *s = CastwellVMHandleState(vm);
   CastwellVMMessageList *list = ListOf(vm, false);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   CastwellVMMessage *m = FindMessage(list, messageHandle);
   if (m == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnError err = TARN_OK;
   VmdbCtx *ctx = s->vmdbCtx;
   if (ctx == nullptr || Vmdb_SetCurrentPath(ctx, "/") < 0 || Vmdb_Exists(ctx, m->vmdbPath) != 0) {
      err = TARN_E_MESSAGE_GONE_OR_ANSWERED;
   } else if (Vmdb_SetCurrentPath(ctx, m->vmdbPath) < 0) {
      err = TARN_E_VMDB;
   } else {
      int32_t choice = -1;
      if (Vmdb_GetInt(ctx, "input/choice", &choice) < 0 || choice == -1) {
         Log("%s. The message is not yet answered\n", fn);
         int ret = Vmdb_SetInt(ctx, "input/choice", response);
         if (ret < 0) {
            err = TARN_LOG_ERROR(TARN_E_VMDB, "vmConfigFile=%s, msgPath=%s, vmdbErr=%s\n",
                                 vm->path != nullptr ? vm->path : "", m->vmdbPath,
                                 Vmdb_Err2String(ret));
         }
      } else {
         Log("%s. The message is already answered\n", fn);
         err = TARN_E_MESSAGE_GONE_OR_ANSWERED;
      }
   }
   if (ctx != nullptr && s->vmdbPath != nullptr) {
      Vmdb_SetCurrentPath(ctx, s->vmdbPath);
   }
   std::string handle = m->handle;
   CastwellVMDeleteMessage(vm, handle.c_str());
   return err;
}

void CastwellVMDeleteMessage(CastwellVM *vm, const char *messageHandle)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   HeldLock l(s);
   CastwellVMMessage **link = nullptr;
   CastwellVMMessage *m = FindMessage(ListOf(vm, false), messageHandle, &link);
   if (m != nullptr) {
      *link = m->next;
      FreeMessage(m);
   }
}

void CastwellVMClearAllMessages(CastwellVM *vm)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr) {
      return;
   }
   HeldLock l(s);
   CastwellVMMessageList *list = ListOf(vm, false);
   while (list != nullptr && list->head != nullptr) {
      CastwellVMMessage *m = list->head;
      list->head = m->next;
      Log("%s. Clearing one message\n", "CastwellVMClearAllMessages");
      FreeMessage(m);
   }
   SetQuestionPending(vm, false);
}

void CastwellVMFreeMessageList(CastwellVMLiveState *live)
{
   if (live == nullptr || live->messages == nullptr) {
      return;
   }
   while (CastwellVMMessage *m = live->messages->head) {
      live->messages->head = m->next;
      FreeMessage(m);
   }
   free(live->messages);
   live->messages = nullptr;
}

TarnError CastwellVMGetMsgPostError(CastwellVM *)
{
   return TARN_LOG_ERROR(TARN_E_FAIL, "%s", "CastwellVMGetMsgPostError");
}

static void AnswerStart(CastwellAsyncOp *op)
{
   CastwellAsyncOp_FinishAsyncOp(
      TarnVMAnswerMessageImpl(static_cast<CastwellVM *>(op->vm), op->auxText,
                              (int32_t)(intptr_t)op->clientData),
      op);
}

TarnHandle TarnVM_AnswerMessage(TarnHandle vmHandle, const char *messageHandle, int32_t response,
                                TarnEventProc callback, void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", "TarnVM_AnswerMessage");
      return 0;
   }
   void *object = nullptr;
   CastwellHandleState *s = nullptr;
   TarnError err = TARN_OK;
   if (messageHandle != nullptr && !TarnMsg_IsValidString(messageHandle)) {
      err = TARN_E_INVALID_UTF8_STRING;
   } else if ((s = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, &object)) == nullptr ||
              object == nullptr) {
      err = TARN_E_INVALID_ARG;
   }
   CastwellAsyncOp *op = nullptr;
   if (err == TARN_OK) {
      op = CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_ANSWER_MESSAGE, AnswerStart,
                                        CastwellAsyncOp_GenericCompletion,
                                        (void *)(intptr_t)response, object, job);
      if (op == nullptr ||
          (op->auxText = strdup(messageHandle != nullptr ? messageHandle : "")) == nullptr) {
         if (op != nullptr) {
            CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
            return job;
         }
         err = TARN_E_OUT_OF_MEMORY;
      }
   }
   if (err != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, 0, err);
      return job;
   }
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

TarnError TarnVM_GetMessages(TarnHandle vmHandle, TarnHandle **propertyLists, int32_t *count)
{
   static const char *fn = "TarnVM_GetMessages";
   void *object = nullptr;
   if (count == nullptr ||
       CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, &object) == nullptr ||
       object == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *count = 0;
   if (propertyLists != nullptr) {
      *propertyLists = nullptr;
   }
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   HeldLock l(s);
   CastwellVMMessageList *list = ListOf(vm, false);
   int32_t n = 0;
   for (CastwellVMMessage **link = list != nullptr ? &list->head : nullptr;
        link != nullptr && *link != nullptr;) {
      CastwellVMMessage *m = *link;
      if (!StillOpen(s, m)) {
         Log("%s. Discarding revoked/answered msg %s\n", fn, m->handle);
         *link = m->next;
         FreeMessage(m);
         continue;
      }
      n++;
      link = &m->next;
   }
   Log("%s. count = %d\n", fn, (int)n);
   *count = n;
   if (n == 0 || propertyLists == nullptr) {
      return TARN_OK;
   }
   TarnHandle *array = static_cast<TarnHandle *>(calloc((size_t)n, sizeof(TarnHandle)));
   if (array == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   int32_t i = 0;
   for (CastwellVMMessage *m = list->head; m != nullptr && i < n; m = m->next, i++) {
      TarnError err = CastwellVMGetMsgProperties(&array[i], m);
      if (err != TARN_OK) {
         for (int32_t j = 0; j < i; j++) {
            Tarn_ReleaseHandle(array[j]);
         }
         free(array);
         *count = 0;
         return err;
      }
   }
   *propertyLists = array;
   return TARN_OK;
}

MsgList *TarnVM_GetMsgListForMessage(TarnHandle vmHandle, const char *messageHandle)
{
   static const char *fn = "TarnVM_GetMsgListForMessage";
   if (messageHandle == nullptr || !TarnMsg_IsValidString(messageHandle)) {
      Log("%s: NULL or invalid message ID.\n", fn);
      return nullptr;
   }
   void *object = nullptr;
   if (CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, &object) == nullptr ||
       object == nullptr) {
      return nullptr;
   }
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   HeldLock l(CastwellVMHandleState(vm));
   CastwellVMMessage *m = FindMessage(ListOf(vm, false), messageHandle);
   if (m == nullptr) {
      Log("%s: Unable able to find message with ID %s.\n", fn, messageHandle);
      return nullptr;
   }
   return MsgList_Copy(m->msgList);
}

void CastwellVMMsgProgressCallback(void *object, void *changes)
{
   static const char *fn = "CastwellVMMsgProgressCallback";
   static const int32_t kOpCodes[] = {39, 27, 24, 40, 3, 2, 25, 16, 0};
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   CastwellVMMessageList *list = ListOf(vm, true);
   if (s == nullptr || s->vmdbCtx == nullptr || list == nullptr) {
      return;
   }
   HeldLock l(s);
   for (const VmdbChange *c = static_cast<const VmdbChange *>(changes); c != nullptr;
        c = c->next) {
      int32_t percentDone = 0;
      if (!EnterChangedMessage(s->vmdbCtx, c) ||
          Vmdb_GetInt(s->vmdbCtx, "progress", &percentDone) < 0) {
         continue;
      }
      CastwellAsyncOp *op = nullptr;
      for (int32_t code : kOpCodes) {
         if ((op = CastwellAsyncOp_FindAsyncOpForVM(vm, code)) != nullptr) {
            break;
         }
      }
      if (op == nullptr || op->jobHandle == 0) {
         continue;
      }
      if (list->progressCookie != op->cookie) {
         list->progressCookie = op->cookie;
         list->progressPrevious = 0;
         list->progressDialogs = 0;
      }
      if (percentDone <= 14 && list->progressPrevious > 85) {
         Log("%s. Suspected roll-over\n", fn);
         list->progressDialogs++;
      }
      list->progressPrevious = percentDone;
      int64_t done = (int64_t)list->progressDialogs * 100 + percentDone;
      Log("%s. job %d progress %lld of 100\n", fn, (int)op->jobHandle, (long long)done);
      TarnJob_SetProgressTotal(op->jobHandle, 100);
      TarnJob_SetProgressDone(op->jobHandle, done);
   }
   if (s->vmdbPath != nullptr) {
      Vmdb_SetCurrentPath(s->vmdbCtx, s->vmdbPath);
   }
}

}  // extern "C"
