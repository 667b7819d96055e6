/*
 * Questions a running VM asks through its tree ("msg/event/#" and
 * "mks/msg/event/#" below the VM's node): the watches that notice them, the
 * per-VM list of open messages (newest first, in the live state), event 4
 * for the API's subscribers, the automatic answer with the default choice,
 * the client's own answers and listings, the busy progress the VM process
 * publishes, and the question-pending bit of the power state.
 *
 * Everything runs under the VM handle's lock: the watches arrive through the
 * handle's dispatcher, which takes it; the public entries take it.  A
 * message handle is the decimal text of the live state's counter when the
 * message was taken in; handles are never reused within one live state.
 */
#ifndef CASTWELL_CASTWELLVMMESSAGES_H
#define CASTWELL_CASTWELLVMMESSAGES_H

#include <stdint.h>

#include "tarn/handles/tarnJob.h"
#include "tarn/vm/tarnVM.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MsgList;

/* The message node exists no more, or holds an answer already. */
#define TARN_E_MESSAGE_GONE_OR_ANSWERED 4005
/* Handle event carrying a VM message (a property list of the message). */
#define TARN_EVENTTYPE_VM_MESSAGE 4

typedef struct CastwellVMMessage {
   struct MsgList *msgList;
   char *text;
   char *type;
   char *choiceType;
   int32_t defaultChoice;
   bool interactive;
   char *msgId;
   char *choiceList;
   char *handle;
   char *vmdbPath;
   struct CastwellVMMessage *next;
} CastwellVMMessage;

/* The live state's list: newest first, and the handle counter. */
typedef struct CastwellVMMessageList {
   CastwellVMMessage *head;
   int32_t counter;
   /* Busy progress of the operation it was last reported to. */
   uint64_t progressCookie;
   int32_t progressPrevious;
   int32_t progressDialogs;
} CastwellVMMessageList;

TarnHandle TarnVM_AnswerMessage(TarnHandle vmHandle, const char *messageHandle, int32_t response,
                                TarnEventProc callback, void *clientData);
/* *propertyLists: count handles (free() the array, release each). */
TarnError TarnVM_GetMessages(TarnHandle vmHandle, TarnHandle **propertyLists, int32_t *count);
/* A copy of the message's list (MsgList_Free), or NULL. */
struct MsgList *TarnVM_GetMsgListForMessage(TarnHandle vmHandle, const char *messageHandle);
TarnError TarnVMAnswerMessageImpl(CastwellVM *vm, const char *messageHandle, int32_t response);

/* The handle context's current path is the message node. */
void CastwellVMMsgProcessNewMessage(CastwellVM *vm);
void CastwellVMMsgLookForNewMessages(CastwellVM *vm, bool process);
void CastwellVMClearAllMessages(CastwellVM *vm);
void CastwellVMDeleteMessage(CastwellVM *vm, const char *messageHandle);
TarnError CastwellVMGetMsgProperties(TarnHandle *listHandle, const CastwellVMMessage *message);
/* Frees a live state's list (the VM's final release). */
void CastwellVMFreeMessageList(CastwellVMLiveState *live);
TarnError CastwellVMGetMsgPostError(CastwellVM *vm);

/* Watch callbacks (VM, change list). */
void CastwellVMMsgNewMessageCallback(void *vm, void *changes);
void CastwellVMMsgListCallback(void *vm, void *changes);
void CastwellVMMsgProgressCallback(void *vm, void *changes);

#ifdef __cplusplus
}
#endif

#endif
