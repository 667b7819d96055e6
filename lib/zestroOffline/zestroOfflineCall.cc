/*
 * The checked call sequence that every offline method entry point runs, once,
 * for all of them (the generated entry points only pass their names, their
 * back-end slot and their arguments), and the part of it that queries share.
 *
 * Invariants: the handle's lock is held exactly between a successful Enter
 * and the end of the call (Finish, LeaveSelfCompleted, or Leave for a
 * query); the callback runs without it; the result is cleared before the
 * entry point returns; the registry flags that change the sequence are read
 * from the method's descriptor at the step that needs them.
 */
#include "zestroOffline/zestroOfflineCallInt.h"

#include "zestroOffline/zestroOfflineInt.h"

/* ---- What method calls and queries share ---- */

ZestroOfflineSequence::ZestroOfflineSequence(ZestroOffline *handle,
                                             ZestroCompletionCb callback, void *clientData)
   : handle_(handle), callback_(callback), clientData_(clientData)
{
   Zestro_InitResult(&result_);
}

ZestroOfflineSequence::~ZestroOfflineSequence()
{
   Unlock();
   Zestro_ClearResult(&result_);
}

void
ZestroOfflineSequence::Lock()
{
   ZestroOfflineLock(handle_);
   locked_ = true;
}

void
ZestroOfflineSequence::Unlock()
{
   if (locked_) {
      ZestroOfflineUnlock(handle_);
      locked_ = false;
   }
}

bool
ZestroOfflineSequence::Complete()
{
   Unlock();
   if (result_.msgList != nullptr) {
      Zestro_NormalizeError(&result_);
   }
   bool ok = result_.m_status == ZESTRO_STATUS_DONE;
   if (callback_ != nullptr) {
      callback_(clientData_, &result_);
   }
   Zestro_ClearResult(&result_);
   return ok;
}

/* ---- Method calls ---- */

ZestroOfflineCall::ZestroOfflineCall(ZestroOffline *handle, ZestroCompletionCb callback,
                                     void *clientData, const char *object,
                                     const char *method, bool implemented)
   : ZestroOfflineSequence(handle, callback, clientData),
     object_(object),
     method_(method),
     desc_(Zestro_LookupMethod(object, method))
{
   if (handle_ == nullptr) {
      Zestro_ErrorNullClient(&result_);
   }
   /* A pair missing from the registry has nothing to run with. */
   if (!implemented || desc_ == nullptr) {
      Zestro_ErrorNotImplemented(&result_);
   }
}

const ZestroParamDesc *
ZestroOfflineCall::Param(uint32_t index) const
{
   if (desc_ == nullptr || index >= desc_->paramCount) {
      return nullptr;
   }
   return &desc_->params[index];
}

void
ZestroOfflineCall::Check(uint32_t index, const char *text)
{
   const ZestroParamDesc *param = Param(index);
   if (param != nullptr && param->type.kind == ZESTRO_KIND_STRING && text != nullptr) {
      ZestroOfflineCheckStringInput(&result_, param->name, text);
   }
}

void
ZestroOfflineCall::Check(uint32_t index, int32_t value)
{
   const ZestroParamDesc *param = Param(index);
   const ZestroEnumDesc *enumDesc = Zestro_ParamEnum(param);
   if (enumDesc != nullptr) {
      ZestroOfflineCheckEnumInput(&result_, param->name, enumDesc->valueCount, value);
   }
}

bool
ZestroOfflineCall::Enter()
{
   if (!Succeeded()) {
      return false;
   }
   Lock();
   if (!ZestroOfflineCheckConfigValid(handle_, &result_)) {
      return false;
   }
   return (desc_->flags & ZESTRO_METHOD_NO_MUTABLE) != 0 ||
          !ZestroOfflineCheckMutable(handle_, object_, method_, &result_);
}

bool
ZestroOfflineCall::SelfCompletes() const
{
   return (desc_->flags & ZESTRO_METHOD_SELF_COMPLETE) != 0;
}

bool
ZestroOfflineCall::LeaveSelfCompleted()
{
   Unlock();
   return true;
}

bool
ZestroOfflineCall::Finish()
{
   if (locked_ && Succeeded() && (desc_->flags & ZESTRO_METHOD_NO_WRITE) == 0 &&
       !handle_->batchOpen) {
      ZestroOfflineWrite(handle_, &result_.msgList);
   }
   return Complete();
}
