/*
 * Property-list handles and the raw-list operations of the Tarn core
 * (tarnProperty.h).
 *
 * A property-list handle's type object is one TarnPropertyList.  Entries
 * appended here take their type from the id's definition in the list of all
 * tables; a definition with flag 8 makes the entry sensitive, so its value
 * is zeroed before it is freed.  A handle entry holds one reference.
 */
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "tarn/handles/tarnProperty.h"
#include "log/log.h"
#include "core/safeAlloc.h"

namespace {

void PlainFree(void *block)
{
   free(block);
}

std::atomic<CastwellFreeFn> freeHook{PlainFree};

void Release(void *block)
{
   if (block != nullptr) {
      freeHook.load(std::memory_order_acquire)(block);
   }
}

class Locked {
public:
   explicit Locked(CastwellHandleState *s) : s_(s) { CastwellSDKLockHandleState(s_); }
   ~Locked() { CastwellSDKUnlockHandleState(s_); }
   Locked(const Locked &) = delete;
   Locked &operator=(const Locked &) = delete;

private:
   CastwellHandleState *s_;
};

/* The state and list of a property-list handle, or NULL. */
CastwellHandleState *ListHandle(TarnHandle handle, TarnPropertyList **list)
{
   void *object = nullptr;
   CastwellHandleState *s =
      CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_PROPERTY_LIST, &object);
   *list = static_cast<TarnPropertyList *>(object);
   return s;
}

bool ValidType(int32_t type)
{
   return type >= TARN_PROPERTYTYPE_INTEGER && type <= TARN_PROPERTYTYPE_POINTER;
}

void ClearValue(TarnPropertyValue *e)
{
   if (e->sensitive) {
      if (e->type == TARN_PROPERTYTYPE_STRING && e->value.strValue != nullptr) {
         explicit_bzero(e->value.strValue, strlen(e->value.strValue));
      } else if (e->type == TARN_PROPERTYTYPE_BLOB && e->value.blobValue != nullptr &&
                 e->blobLength > 0) {
         explicit_bzero(e->value.blobValue, (size_t)e->blobLength);
      }
   }
   if (e->type == TARN_PROPERTYTYPE_STRING) {
      Release(e->value.strValue);
      e->value.strValue = nullptr;
   } else if (e->type == TARN_PROPERTYTYPE_BLOB) {
      Release(e->value.blobValue);
      e->value.blobValue = nullptr;
      e->blobLength = 0;
   } else if (e->type == TARN_PROPERTYTYPE_HANDLE) {
      Tarn_ReleaseHandle(e->value.handleValue);
      e->value.handleValue = 0;
   }
}

uint8_t *CopyBytes(const uint8_t *data, int32_t length)
{
   if (length <= 0 || data == nullptr) {
      return nullptr;
   }
   uint8_t *copy = (uint8_t *)Util_SafeMalloc((size_t)length);
   memcpy(copy, data, (size_t)length);
   return copy;
}

/* Copies the value of one entry into another of the same type. */
void CopyValue(TarnPropertyValue *to, const TarnPropertyValue *from)
{
   switch (from->type) {
   case TARN_PROPERTYTYPE_STRING:
      to->value.strValue =
         from->value.strValue != nullptr ? Util_SafeStrdup(from->value.strValue) : nullptr;
      break;
   case TARN_PROPERTYTYPE_BLOB:
      to->value.blobValue = CopyBytes(from->value.blobValue, from->blobLength);
      to->blobLength = to->value.blobValue != nullptr ? from->blobLength : 0;
      break;
   case TARN_PROPERTYTYPE_HANDLE:
      to->value.handleValue = from->value.handleValue;
      Tarn_AddRefHandle(from->value.handleValue);
      break;
   default:
      to->value = from->value;
      break;
   }
}

/* Consumes the out slot(s) of a definition's type. */
void SkipOut(uint32_t type, va_list *args)
{
   (void)va_arg(*args, void *);
   if (type == TARN_PROPERTYTYPE_BLOB) {
      (void)va_arg(*args, void *);
   }
}

TarnError CopyOut(const TarnPropertyValue *e, uint32_t type, va_list *args)
{
   switch (type) {
   case TARN_PROPERTYTYPE_INTEGER:
      *va_arg(*args, int32_t *) = e->value.intValue;
      return TARN_OK;
   case TARN_PROPERTYTYPE_STRING:
      *va_arg(*args, char **) =
         e->value.strValue != nullptr ? Util_SafeStrdup(e->value.strValue) : nullptr;
      return TARN_OK;
   case TARN_PROPERTYTYPE_BOOL:
      *va_arg(*args, bool *) = e->value.boolValue;
      return TARN_OK;
   case TARN_PROPERTYTYPE_HANDLE:
      Tarn_AddRefHandle(e->value.handleValue);
      *va_arg(*args, TarnHandle *) = e->value.handleValue;
      return TARN_OK;
   case TARN_PROPERTYTYPE_INT64:
      *va_arg(*args, int64_t *) = e->value.int64Value;
      return TARN_OK;
   case TARN_PROPERTYTYPE_POINTER:
      *va_arg(*args, void **) = e->value.ptrValue;
      return TARN_OK;
   case TARN_PROPERTYTYPE_BLOB: {
      int32_t *length = va_arg(*args, int32_t *);
      uint8_t **data = va_arg(*args, uint8_t **);
      *data = CopyBytes(e->value.blobValue, e->blobLength);
      *length = *data != nullptr ? e->blobLength : 0;
      return TARN_OK;
   }
   default:
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
}

}  // namespace

extern "C" {

CastwellFreeFn CastwellSetFreeHook(CastwellFreeFn fn)
{
   CastwellFreeFn old = freeHook.exchange(fn != nullptr ? fn : PlainFree);
   return old == PlainFree ? nullptr : old;
}

void CastwellFreePropertyListEntry(TarnPropertyValue *entry)
{
   if (entry == nullptr) {
      return;
   }
   ClearValue(entry);
   Release(entry);
}

void CastwellFreePropertyListEntries(TarnPropertyList *list)
{
   if (list == nullptr) {
      return;
   }
   TarnPropertyValue *e = list->properties;
   list->properties = nullptr;
   while (e != nullptr) {
      TarnPropertyValue *next = e->next;
      CastwellFreePropertyListEntry(e);
      e = next;
   }
}

void CastwellFreePropertyList(void *list)
{
   CastwellFreePropertyListEntries(static_cast<TarnPropertyList *>(list));
   Release(list);
}

TarnError TarnPropertyList_Create(TarnHandle *out)
{
   if (out == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   *out = 0;
   CastwellHandleState *s =
      CastwellAllocateHandle(TARN_HANDLETYPE_PROPERTY_LIST, nullptr, nullptr, nullptr);
   if (s == nullptr) {
      return TARN_LOG_ERROR(TARN_E_TOO_MANY_HANDLES, nullptr);
   }
   TarnPropertyList *list = (TarnPropertyList *)Util_SafeCalloc(1, sizeof *list);
   s->typeObject = list;
   *out = s->id;
   return TARN_OK;
}

TarnError CastwellAppendPropertiesImpl(CastwellHandleState *state,
                                       TarnPropertyID firstPropertyID, va_list args)
{
   TarnPropertyList *list = static_cast<TarnPropertyList *>(state->typeObject);
   if (list == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   for (TarnPropertyID id = firstPropertyID; id > 0; id = va_arg(args, TarnPropertyID)) {
      const CastwellPropertyDefinition *d = CastwellFindPropertyDefinition(nullptr, id);
      if (d == nullptr || !ValidType((int32_t)d->propertyType)) {
         return TARN_LOG_ERROR(TARN_E_UNRECOGNIZED_PROPERTY, "property %d", (int)id);
      }
      TarnPropertyValue *e = nullptr;
      TarnError err = TarnPropertyList_AppendProperty(list, id, (int32_t)d->propertyType, &e);
      if (err != TARN_OK) {
         return err;
      }
      e->sensitive = (d->flags & CASTWELL_PROPERTY_FLAG_SENSITIVE) != 0;
      switch (d->propertyType) {
      case TARN_PROPERTYTYPE_INTEGER:
         e->value.intValue = va_arg(args, int);
         break;
      case TARN_PROPERTYTYPE_BOOL:
         e->value.boolValue = va_arg(args, int) != 0;
         break;
      case TARN_PROPERTYTYPE_HANDLE:
         e->value.handleValue = (TarnHandle)va_arg(args, int);
         Tarn_AddRefHandle(e->value.handleValue);
         break;
      case TARN_PROPERTYTYPE_STRING: {
         const char *value = va_arg(args, const char *);
         if (value != nullptr) {
            if (!TarnMsg_IsValidString(value)) {
               return TARN_LOG_ERROR(TARN_E_INVALID_UTF8_STRING, "property %d", (int)id);
            }
            e->value.strValue = Util_SafeStrdup(value);
         }
         break;
      }
      case TARN_PROPERTYTYPE_BLOB: {
         int32_t length = va_arg(args, int32_t);
         const uint8_t *data = va_arg(args, const uint8_t *);
         e->value.blobValue = CopyBytes(data, length);
         e->blobLength = e->value.blobValue != nullptr ? length : 0;
         break;
      }
      case TARN_PROPERTYTYPE_INT64:
         e->value.int64Value = va_arg(args, int64_t);
         break;
      case TARN_PROPERTYTYPE_POINTER:
         e->value.ptrValue = va_arg(args, void *);
         break;
      default:
         return TARN_E_UNRECOGNIZED_PROPERTY;
      }
   }
   return TARN_OK;
}

TarnError TarnPropertyList_AllocPropertyListVargs(TarnHandle ignored, TarnHandle *out,
                                                  TarnPropertyID firstPropertyID, va_list args)
{
   (void)ignored;
   if (out == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   TarnHandle handle = 0;
   TarnError err = TarnPropertyList_Create(&handle);
   if (err != TARN_OK) {
      *out = 0;
      return err;
   }
   TarnPropertyList *list;
   CastwellHandleState *s = ListHandle(handle, &list);
   {
      Locked l(s);
      err = CastwellAppendPropertiesImpl(s, firstPropertyID, args);
   }
   if (err != TARN_OK) {
      Tarn_ReleaseHandle(handle);
      handle = 0;
   }
   *out = handle;
   return err;
}

TarnError TarnPropertyList_AllocPropertyList(TarnHandle ignored, TarnHandle *out,
                                             TarnPropertyID firstPropertyID, ...)
{
   va_list args;
   va_start(args, firstPropertyID);
   TarnError err = TarnPropertyList_AllocPropertyListVargs(ignored, out, firstPropertyID, args);
   va_end(args);
   return err;
}

TarnError TarnPropertyList_AppendProperties(TarnHandle handle, TarnPropertyID firstPropertyID,
                                            ...)
{
   TarnPropertyList *list;
   CastwellHandleState *s = ListHandle(handle, &list);
   if (s == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_HANDLE, nullptr);
   }
   va_list args;
   va_start(args, firstPropertyID);
   TarnError err;
   {
      Locked l(s);
      err = CastwellAppendPropertiesImpl(s, firstPropertyID, args);
   }
   va_end(args);
   return err;
}

TarnError TQXIPropertyListGetProperties(TarnHandle handle, TarnPropertyID firstPropertyID,
                                        int firstIndex, bool continueOnMissing, bool useIndex,
                                        va_list args)
{
   TarnPropertyList *list;
   CastwellHandleState *s = ListHandle(handle, &list);
   if (s == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   Locked l(s);
   va_list ap;
   va_copy(ap, args);
   TarnError result = TARN_OK;
   bool first = true;
   for (TarnPropertyID id = firstPropertyID; id > 0; id = va_arg(ap, TarnPropertyID)) {
      int index = 0;
      if (useIndex) {
         index = first ? firstIndex : va_arg(ap, int);
      }
      first = false;
      const CastwellPropertyDefinition *d = CastwellFindPropertyDefinition(nullptr, id);
      if (d == nullptr) {
         result = TARN_LOG_ERROR(TARN_E_UNRECOGNIZED_PROPERTY, "property %d", (int)id);
         break;
      }
      TarnPropertyValue *e = nullptr;
      TarnError err =
         TarnPropertyList_FindProperty(list, id, TARN_PROPERTYTYPE_ANY, index, false, &e);
      if (err != TARN_OK) {
         if (continueOnMissing) {
            SkipOut(d->propertyType, &ap);
            continue;
         }
         result = err;
         break;
      }
      if ((uint32_t)e->type != d->propertyType) {
         result = TARN_LOG_ERROR(TARN_E_TYPE_MISMATCH, "property %d", (int)id);
         break;
      }
      err = CopyOut(e, d->propertyType, &ap);
      if (err != TARN_OK) {
         result = err;
         break;
      }
   }
   va_end(ap);
   return result;
}

TarnError TarnPropertyList_GetProperties(TarnHandle handle, TarnPropertyID firstPropertyID, ...)
{
   va_list args;
   va_start(args, firstPropertyID);
   TarnError err = TQXIPropertyListGetProperties(handle, firstPropertyID, 0, true, false, args);
   va_end(args);
   return err;
}

TarnError TarnPropertyList_GetIndexedProperties(TarnHandle handle, int ignored,
                                                TarnPropertyID firstPropertyID, int firstIndex,
                                                ...)
{
   (void)ignored;
   va_list args;
   va_start(args, firstIndex);
   TarnError err =
      TQXIPropertyListGetProperties(handle, firstPropertyID, firstIndex, false, true, args);
   va_end(args);
   return err;
}

TarnError TarnPropertyList_RemoveAll(TarnHandle handle)
{
   TarnPropertyList *list;
   CastwellHandleState *s = ListHandle(handle, &list);
   if (s == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   Locked l(s);
   CastwellFreePropertyListEntries(list);
   return TARN_OK;
}

TarnError TarnPropertyList_RemoveFromImpl(TarnPropertyList *list, TarnPropertyID propertyID)
{
   if (list == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   for (TarnPropertyValue **at = &list->properties; *at != nullptr; at = &(*at)->next) {
      if ((*at)->propertyID == propertyID) {
         TarnPropertyValue *e = *at;
         *at = e->next;
         CastwellFreePropertyListEntry(e);
         break;
      }
   }
   return TARN_OK;
}

TarnError TarnPropertyList_Remove(TarnHandle handle, TarnPropertyID propertyID)
{
   TarnPropertyList *list;
   CastwellHandleState *s = ListHandle(handle, &list);
   if (s == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   Locked l(s);
   return TarnPropertyList_RemoveFromImpl(list, propertyID);
}

int CastwellPropertyListCount(TarnPropertyList *list, TarnPropertyID propertyID)
{
   if (list == nullptr) {
      return 0;
   }
   int n = 0;
   for (TarnPropertyValue *e = list->properties; e != nullptr; e = e->next) {
      n += e->propertyID == propertyID ? 1 : 0;
   }
   return n;
}

int TarnPropertyList_GetNumProperties(TarnHandle handle, TarnPropertyID propertyID)
{
   TarnPropertyList *list;
   CastwellHandleState *s = ListHandle(handle, &list);
   if (s == nullptr) {
      TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
      return 0;
   }
   Locked l(s);
   return CastwellPropertyListCount(list, propertyID);
}

TarnError TarnPropertyList_GetHandle(TarnPropertyList *list, TarnPropertyID propertyID,
                                     int index, TarnHandle *out)
{
   if (list == nullptr || out == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnPropertyValue *e = nullptr;
   TarnError err =
      TarnPropertyList_FindProperty(list, propertyID, TARN_PROPERTYTYPE_HANDLE, index, false, &e);
   if (err != TARN_OK) {
      return err;
   }
   Tarn_AddRefHandle(e->value.handleValue);
   *out = e->value.handleValue;
   return TARN_OK;
}

TarnError TarnPropertyList_SetHandle(TarnPropertyList *list, TarnPropertyID propertyID,
                                     TarnHandle handle)
{
   if (list == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnPropertyValue *e = nullptr;
   TarnError err =
      TarnPropertyList_FindProperty(list, propertyID, TARN_PROPERTYTYPE_HANDLE, 0, true, &e);
   if (err != TARN_OK) {
      return err;
   }
   Tarn_AddRefHandle(handle);
   Tarn_ReleaseHandle(e->value.handleValue);
   e->value.handleValue = handle;
   e->dirty = true;
   return TARN_OK;
}

TarnError TarnPropertyList_CopyProperty(TarnPropertyList *source, TarnPropertyID propertyID,
                                        uint32_t propertyType, TarnPropertyList *destination)
{
   if (source == nullptr || destination == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (propertyType == TARN_PROPERTYTYPE_ANY) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   if (propertyType == TARN_PROPERTYTYPE_POINTER || !ValidType((int32_t)propertyType)) {
      return TARN_OK;
   }
   TarnPropertyValue *from = nullptr;
   TarnError err = TarnPropertyList_FindProperty(source, propertyID, (int32_t)propertyType, 0,
                                                 false, &from);
   if (err != TARN_OK) {
      return err;
   }
   TarnPropertyValue *to = nullptr;
   err = TarnPropertyList_FindProperty(destination, propertyID, (int32_t)propertyType, 0, true,
                                       &to);
   if (err != TARN_OK) {
      return err;
   }
   if (to == from) {
      return TARN_OK;
   }
   ClearValue(to);
   CopyValue(to, from);
   to->dirty = true;
   return TARN_OK;
}

TarnError TarnPropertyList_Clone(TarnPropertyList *source, TarnPropertyList *destination,
                                 bool clearDirty)
{
   if (source == nullptr || destination == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   for (TarnPropertyValue *from = source->properties; from != nullptr; from = from->next) {
      if (!ValidType(from->type)) {
         return TARN_E_UNRECOGNIZED_PROPERTY;
      }
      TarnPropertyValue *to = nullptr;
      TarnError err = TarnPropertyList_AppendProperty(destination, from->propertyID, from->type,
                                                      &to);
      if (err != TARN_OK) {
         return err;
      }
      to->dirty = clearDirty ? false : from->dirty;
      CopyValue(to, from);
   }
   return TARN_OK;
}

void CastwellPropertyListMoveEntries(TarnPropertyList *source, TarnPropertyID propertyID,
                                     TarnPropertyList *destination)
{
   if (source == nullptr || destination == nullptr || source == destination) {
      return;
   }
   TarnPropertyValue **tail = &destination->properties;
   while (*tail != nullptr) {
      tail = &(*tail)->next;
   }
   TarnPropertyValue **at = &source->properties;
   while (*at != nullptr) {
      TarnPropertyValue *e = *at;
      if (propertyID == 0 || e->propertyID == propertyID) {
         *at = e->next;
         e->next = nullptr;
         *tail = e;
         tail = &e->next;
      } else {
         at = &e->next;
      }
   }
}

bool CastwellPropertyListAnyDirty(TarnPropertyList *list)
{
   if (list == nullptr) {
      return false;
   }
   for (TarnPropertyValue *e = list->properties; e != nullptr; e = e->next) {
      if (e->dirty) {
         return true;
      }
   }
   return false;
}

}  // extern "C"
