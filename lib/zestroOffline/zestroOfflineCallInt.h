/*
 * The one call sequence behind every generated offline entry point, and the
 * templates through which an entry point hands it its names, its back-end
 * slot and its arguments.  The templates only forward typed values; every
 * decision (checks, locking, write-back, completion) is in
 * zestroOfflineCall.cc and zestroOfflineQuery.cc.
 *
 * Order of a method call: result; handle and implementation present; the
 * method's descriptor; input checks in parameter order (all of them, even
 * after a failure); then, with no message so far, under the handle's lock:
 * validity, mutability (unless exempt), the implementation, the write-back
 * (unless exempt, in a batch or after a message); the lock released; the
 * callback; the result cleared.  A query has no descriptor, input checks or
 * write-back; its callback is always called.
 */
#ifndef ZESTROOFFLINE_ZESTROOFFLINECALLINT_H
#define ZESTROOFFLINE_ZESTROOFFLINECALLINT_H

#ifndef __cplusplus
#error "C++ only"
#endif

#include <stdint.h>

#include "core/safeAlloc.h"
#include "zestro/zestro.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOffline/zestroOfflineCall.h"
#include "zestroOffline/zestroOfflineRegistry.h"

/* What a method call and a query share: the result, the handle's lock and
 * the completion. */
class ZestroOfflineSequence {
public:
   ZestroOfflineSequence(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData);
   ~ZestroOfflineSequence();

   MsgList **Messages() { return &result_.msgList; }
   /* TRUE while no message has stopped the call. */
   bool Succeeded() const
   {
      return result_.m_status == ZESTRO_STATUS_DONE && result_.msgList == nullptr;
   }

   ZestroOfflineSequence(const ZestroOfflineSequence &) = delete;
   ZestroOfflineSequence &operator=(const ZestroOfflineSequence &) = delete;

protected:
   void Lock();
   void Unlock();
   /* Messages make the result an error; calls back, clears; the outcome. */
   bool Complete();

   ZestroOffline *handle_;
   ZestroResult result_;
   bool locked_ = false;

private:
   ZestroCompletionCb callback_;
   void *clientData_;
};

/* One method call, from the fresh result to the cleared one. */
class ZestroOfflineCall : public ZestroOfflineSequence {
public:
   ZestroOfflineCall(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData,
                     const char *object, const char *method, bool implemented);

   /* Input checks by the parameter's registry kind. */
   void Check(uint32_t index, const char *text);
   void Check(uint32_t index, int32_t value);
   template <typename T>
   void Check(uint32_t, const T &)
   {
   }

   /* TRUE, with the handle's lock held, when the implementation may run. */
   bool Enter();
   /* The implementation of a long method completes the call itself. */
   bool SelfCompletes() const;
   /* Only after Enter: releases the lock and answers TRUE, nothing else. */
   bool LeaveSelfCompleted();
   /* Write-back, unlock, completion; the call's outcome. */
   bool Finish();

private:
   const ZestroParamDesc *Param(uint32_t index) const;

   const char *object_;
   const char *method_;
   const ZestroMethodDesc *desc_;
};

/* One query, from the fresh result to the cleared one. */
class ZestroOfflineQueryCall : public ZestroOfflineSequence {
public:
   ZestroOfflineQueryCall(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData,
                          bool implemented);

   /* TRUE, with the handle's lock held, when the implementation may run. */
   bool Enter();
   /* Releases the lock. */
   void Leave() { Unlock(); }
   /* Calls the callback and clears the result. */
   void Finish() { Complete(); }
};

template <typename... Args>
inline void
ZestroOfflineCheckArgs(ZestroOfflineCall &call, const Args &...args)
{
   uint32_t index = 0;
   (call.Check(index++, args), ...);
   (void)index;
}

/* A method entry point.  An ordinary implementation gets (handle, messages,
 * args); a long one (Long) also the callback and its data before messages. */
template <bool Long, typename Impl, typename... Args>
inline bool
ZestroOfflineRun(const char *object, const char *method, ZestroOffline *handle,
                 ZestroCompletionCb callback, void *clientData, Impl impl, Args... args)
{
   ZestroOfflineCall call(handle, callback, clientData, object, method, impl != nullptr);
   ZestroOfflineCheckArgs(call, args...);
   if (!call.Enter()) {
      return call.Finish();
   }
   if constexpr (Long) {
      impl(handle, callback, clientData, call.Messages(), args...);
      if (call.SelfCompletes()) {
         return call.LeaveSelfCompleted();
      }
   } else {
      impl(handle, call.Messages(), args...);
   }
   return call.Finish();
}

template <typename Record>
inline void
ZestroOfflineRunQuery(ZestroOffline *handle, ZestroCompletionCb callback, void *clientData,
                      Record **out, void (*impl)(ZestroOffline *, MsgList **, Record *),
                      ZestroFieldsDestroyFn destroy)
{
   ZestroOfflineQueryCall call(handle, callback, clientData, impl != nullptr);
   Record *record = static_cast<Record *>(Util_SafeCalloc(1, sizeof *record));
   record->destroy = destroy;
   if (call.Enter()) {
      impl(handle, call.Messages(), record);
      call.Leave();
   }
   if (call.Succeeded() && out != nullptr) {
      *out = record;
   } else {
      ZestroFields_Free(record);
   }
   call.Finish();
}

#endif
