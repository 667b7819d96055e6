/*
 * The field-reply completion of every object's transport query, and the
 * look-ups of the generated objects and methods by name.  The bytes are the
 * codec's (zestroTransport/zestroCodec.h).
 */
#include "zestroOnline/zestroOnlineMethod.h"

#include <string.h>

#include "lock/userlock.h"
#include "log/log.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "zestroOnline/zestroOnlineRPC.h"
#include "zestroTransport/zestroCodec.h"

extern "C" {

void ZestroOnlineProtoFieldsReply(ZestroOnlinePendingQuery *pending, const ZestroResult *result,
                                  uint64_t length, const uint8_t *payload,
                                  const ZestroOnlineRecordLayout *layout)
{
   MXUserRecLock *lock = ZestroOnlineGetLock(pending->handle);
   bool held = lock != nullptr && MXUser_IsCurThreadHoldingRecLock(lock);
   if (held) {
      MXUser_ReleaseRecLock(lock);
   }
   /* An answer whose fields cannot be read is no answer: handing on an
    * empty record would let the caller print "nothing found" or write an
    * empty file as a success.  The caller's pointer stays as it was, as for
    * any failure. */
   ZestroResult undecodable;
   Zestro_InitResult(&undecodable);
   const ZestroResult *answer = result;
   if (result->m_status == ZESTRO_STATUS_DONE && pending->out != nullptr) {
      void *record = nullptr;
      if (ZestroCodec_UnpackFields(layout, length, payload, &record) == ZESTRO_CODEC_OK) {
         *pending->out = record;
      } else {
         Log("%s: the %lu-byte answer does not decode as %s\n", "ZestroOnlineProtoFieldsReply",
             (unsigned long)length, layout->message);
         if (result->msgList != nullptr) {
            Zestro_PrependMsgList(&undecodable, result->msgList);
         }
         Zestro_SetErrorMsg(&undecodable, MSGID(zestro.transport.reply.undecodable)
                            "The virtual machine sent an answer that could not be decoded.");
         answer = &undecodable;
      }
   }
   if (pending->callback != nullptr) {
      pending->callback(pending->clientData, answer);
   }
   Zestro_ClearResult(&undecodable);
   if (held) {
      MXUser_AcquireRecLock(lock);
   }
}

const ZestroOnlineObject *ZestroOnlineLookupObject(const char *name)
{
   if (name == nullptr) {
      return nullptr;
   }
   ZestroOnlineTablesFilled();
   uint32_t lo = 0, hi = ZestroOnlineObjectCount;
   while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      int c = strcmp(name, ZestroOnlineObjects[mid].name);
      if (c == 0) {
         return &ZestroOnlineObjects[mid];
      }
      if (c < 0) {
         hi = mid;
      } else {
         lo = mid + 1;
      }
   }
   return nullptr;
}

const ZestroOnlineMethod *ZestroOnlineLookupMethod(const ZestroOnlineObject *object,
                                                   const char *method)
{
   if (object == nullptr || method == nullptr) {
      return nullptr;
   }
   uint32_t lo = 0, hi = object->numMethods;
   while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      int c = strcmp(method, object->methods[mid]->method);
      if (c == 0) {
         return object->methods[mid];
      }
      if (c < 0) {
         hi = mid;
      } else {
         lo = mid + 1;
      }
   }
   return nullptr;
}

ZestroFunction ZestroOnline_LookupApi(const char *name)
{
   return Zestro_LookupNameTable(ZestroOnlineAPI, ZestroOnlineAPICount, name);
}

}  // extern "C"
