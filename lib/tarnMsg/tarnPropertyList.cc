/*
 * Typed property lists and their serialised form (tarnShared.h).
 *
 * Sensitive values are wiped before they are freed or replaced.  The reads
 * and setters end the process when memory runs out; serialising and
 * deserialising report it as TARN_E_OUT_OF_MEMORY.  Every record length is
 * summed in 64 bits and checked against what is at hand before a byte of the
 * value is touched.  A failed deserialisation empties the whole list, so a
 * half-read message never leaves half its properties behind.
 */
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "tarnMsg/tarnSharedInt.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "unicode/unicode.h"

// Keeps typed values in a singly linked list, in the order they were added, where several entries
// may share an id and are told apart by their position among entries of that id. The getters and
// setters go through TarnPropertyList_FindProperty, and the setters append an entry when the id is
// missing. Serialising walks the list twice, first to size and check, then to write; deserialising
// walks the records and either appends an entry for each or updates the first one of the same id.
// Integers are copied as raw memory in both directions, which is why the host byte order is
// checked here at build time.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is little-endian");

namespace {

// Stands in when no hook is set, so FreeProperty can call through the pointer without a null test.
void NoRelease(TarnHandle) {}

// Shared by every list in the process. The exchange that installs a hook releases and the load in
// FreeProperty acquires, so whatever the installing thread wrote beforehand is visible when the
// hook runs.
std::atomic<TarnPropertyHandleReleaseFn> handleRelease{NoRelease};

// Three 32-bit fields: id at offset 0, type at 4, value length at 8. The value follows at 12 with
// no padding, so a bool takes 13 bytes and the next record may start at an odd address; that is
// why fields are read and written with memcpy.
constexpr size_t RECORD_HEADER = 12;

/* Most values are ASCII: skip it a word at a time before the full check. */
bool IsUtf8(const char *text, size_t length)
{
   // A byte outside ASCII has its top bit set, so one mask tests eight bytes. The loop stops at
   // the first word holding such a byte and the next loop finds it within that word. With 19 ASCII
   // bytes, two words are skipped and the last three bytes are stepped over singly, leaving i at
   // 19.
   size_t i = 0;
   for (; i + 8 <= length; i += 8) {
      uint64_t word;
      memcpy(&word, text + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) {
         break;
      }
   }
   while (i < length && (uint8_t)text[i] < 0x80) {
      i++;
   }
   // The full check starts at the first non-ASCII byte, which cannot be the middle of a valid
   // character because only ASCII came before it.
   return i == length ||
          Unicode_IsBufferValid(text + i, (ssize_t)(length - i), STRING_ENCODING_UTF8);
}

/* malloc and a clear rather than calloc: glibc's calloc skips the
 * per-thread cache, and a deserialisation makes one of these per record. */
TarnPropertyValue *NewProperty(int32_t id, int32_t type)
{
   TarnPropertyValue *p = (TarnPropertyValue *)Util_SafeMalloc(sizeof *p);
   // The clear matters beyond tidiness: FreeProperty and the setters free the old value pointer,
   // so a new entry has to start with null there. It also leaves sensitive off and next null,
   // which the append code relies on to end the list.
   memset(p, 0, sizeof *p);
   p->propertyID = id;
   p->type = type;
   // New entries count as changed, so a dirty-only serialisation includes them.
   p->dirty = true;
   return p;
}

// The entry must be off the list already, or the list about to be dropped, since nothing here
// unlinks it.
void FreeProperty(TarnPropertyValue *p)
{
   // Has to come before the free calls, as it reads the value through the pointers they release.
   TarnPropertyWipeValue(p);
   switch (p->type) {
   case TARN_PROPERTYTYPE_STRING:
      free(p->value.strValue);
      break;
   case TARN_PROPERTYTYPE_BLOB:
      free(p->value.blobValue);
      break;
   case TARN_PROPERTYTYPE_HANDLE:
      /* 0 is no handle: a new entry holds no reference yet. */
      if (p->value.handleValue != 0) {
         handleRelease.load(std::memory_order_acquire)(p->value.handleValue);
      }
      break;
   // Numbers live inside the entry, and a pointer property still belongs to whoever set it, so
   // neither has anything to free.
   default:
      break;
   }
   free(p);
}

/* The host is little-endian, as the wire is (checked above). */
void PutLE32(char *at, uint32_t v)
{
   memcpy(at, &v, sizeof v);
}

uint32_t GetLE32(const char *at)
{
   uint32_t v;
   memcpy(&v, at, sizeof v);
   return v;
}

/* Bytes of a property's record; 0 with *err set when it cannot be written. */
uint64_t RecordSize(const TarnPropertyValue *p, TarnError *err)
{
   switch (p->type) {
   case TARN_PROPERTYTYPE_INTEGER:
      return RECORD_HEADER + 4;
   case TARN_PROPERTYTYPE_BOOL:
      return RECORD_HEADER + 1;
   case TARN_PROPERTYTYPE_INT64:
      return RECORD_HEADER + 8;
   case TARN_PROPERTYTYPE_STRING:
      if (p->value.strValue == nullptr) {
         *err = TARN_E_INVALID_ARG;
         return 0;
      }
      return RECORD_HEADER + strlen(p->value.strValue) + 1;
   case TARN_PROPERTYTYPE_BLOB:
      return RECORD_HEADER + (uint64_t)(p->blobLength > 0 ? p->blobLength : 0);
   case TARN_PROPERTYTYPE_POINTER:
      Log("%s:%d, pointer properties cannot be serialized.\n", TarnMsgBaseName(__FILE__),
          __LINE__);
      *err = TARN_E_INVALID_ARG;
      return 0;
   // Handle properties land here as well, so they are not sent either.
   default:
      *err = TARN_E_UNRECOGNIZED_PROPERTY;
      return 0;
   }
}

}  // namespace

extern "C" {

// Leaves the pointer, the length and the flag alone; the callers free or replace the value next.
// Entries not marked sensitive are skipped, so the flag must still describe the old value when
// this runs.
void TarnPropertyWipeValue(TarnPropertyValue *p)
{
   if (!p->sensitive) {
      return;
   }
   if (p->type == TARN_PROPERTYTYPE_STRING && p->value.strValue != nullptr) {
      // explicit_bzero is used because a plain memset just before a free may be removed by the
      // compiler.
      explicit_bzero(p->value.strValue, strlen(p->value.strValue));
   } else if (p->type == TARN_PROPERTYTYPE_BLOB && p->value.blobValue != nullptr &&
              p->blobLength > 0) {
      explicit_bzero(p->value.blobValue, (size_t)p->blobLength);
   }
}

// Passing null restores the do-nothing hook, and null comes back when that was the one in place. A
// caller can therefore save the result and hand it back later to restore the earlier state.
TarnPropertyHandleReleaseFn TarnPropertyList_SetHandleReleaseHook(TarnPropertyHandleReleaseFn fn)
{
   TarnPropertyHandleReleaseFn old =
      handleRelease.exchange(fn != nullptr ? fn : NoRelease, std::memory_order_acq_rel);
   return old == NoRelease ? nullptr : old;
}

// Sets the head without freeing anything, so it is for a list not yet in use; one that holds
// entries needs TarnPropertyList_FreeAllProperties.
void TarnPropertyList_Initialize(TarnPropertyList *list)
{
   if (list != nullptr) {
      list->properties = nullptr;
   }
}

void TarnPropertyList_FreeAllProperties(TarnPropertyList *list)
{
   if (list == nullptr) {
      return;
   }
   TarnPropertyValue *p = list->properties;
   // Detached before the entries are freed, so a release hook that looks at the list finds it
   // empty, and the list can be filled again afterwards.
   list->properties = nullptr;
   while (p != nullptr) {
      // Read first, because FreeProperty releases the entry that holds the link.
      TarnPropertyValue *next = p->next;
      FreeProperty(p);
      p = next;
   }
}

// Marks the entries present now; one appended later starts unmarked.
void TarnPropertyList_MarkAllSensitive(TarnPropertyList *list)
{
   if (list == nullptr) {
      return;
   }
   for (TarnPropertyValue *p = list->properties; p != nullptr; p = p->next) {
      p->sensitive = true;
   }
}

// Adds an entry even when the id is there already, which is how repeated ids arise. The list keeps
// ownership of the entry it hands back, and its value is zero until the caller sets it.
TarnError TarnPropertyList_AppendProperty(TarnPropertyList *list, int32_t id, int32_t type,
                                          TarnPropertyValue **property)
{
   if (list == nullptr || property == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnPropertyValue *p = NewProperty(id, type);
   // Walking the address of each link rather than the entry lets an empty list and a filled one
   // share the same code.
   TarnPropertyValue **tail = &list->properties;
   while (*tail != nullptr) {
      tail = &(*tail)->next;
   }
   *tail = p;
   *property = p;
   return TARN_OK;
}

// The index counts entries of the id whatever their type. With ids 5, 7, 5, asking for id 5 at
// index 1 gives the third entry. When the type differs, *property is still set but
// TARN_E_TYPE_MISMATCH is returned, and no entry is created.
TarnError TarnPropertyList_FindProperty(TarnPropertyList *list, int32_t id, int32_t type,
                                        int index, bool create, TarnPropertyValue **property)
{
   if (list == nullptr || property == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   int seen = 0;
   for (TarnPropertyValue *p = list->properties; p != nullptr; p = p->next) {
      if (p->propertyID != id) {
         continue;
      }
      if (seen++ == index) {
         *property = p;
         return type == TARN_PROPERTYTYPE_ANY || type == p->type ? TARN_OK
                                                                 : TARN_E_TYPE_MISMATCH;
      }
   }
   if (!create) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   // The index plays no part here: asking for index 3 when one entry of the id exists appends a
   // single entry, which becomes index 1.
   return TarnPropertyList_AppendProperty(list, id, type, property);
}

// Shared front of the getters. It takes the caller's output pointer only to refuse null, and never
// creates an entry.
static TarnError Lookup(TarnPropertyList *list, int32_t id, int32_t type, int index,
                        const void *out, TarnPropertyValue **p)
{
   if (out == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   return TarnPropertyList_FindProperty(list, id, type, index, false, p);
}

// Hands back a copy the caller owns, which stays valid after the property changes or is freed. The
// output is left untouched on an error; the other getters do the same.
TarnError TarnPropertyList_GetString(TarnPropertyList *list, int32_t id, int index,
                                     char **value)
{
   TarnPropertyValue *p = nullptr;
   TarnError err = Lookup(list, id, TARN_PROPERTYTYPE_STRING, index, value, &p);
   if (err == TARN_OK) {
      *value = Util_SafeStrdup(p->value.strValue);
   }
   return err;
}

TarnError TarnPropertyList_GetInteger(TarnPropertyList *list, int32_t id, int index,
                                      int32_t *value)
{
   TarnPropertyValue *p = nullptr;
   TarnError err = Lookup(list, id, TARN_PROPERTYTYPE_INTEGER, index, value, &p);
   if (err == TARN_OK) {
      *value = p->value.intValue;
   }
   return err;
}

TarnError TarnPropertyList_GetBool(TarnPropertyList *list, int32_t id, int index, bool *value)
{
   TarnPropertyValue *p = nullptr;
   TarnError err = Lookup(list, id, TARN_PROPERTYTYPE_BOOL, index, value, &p);
   if (err == TARN_OK) {
      *value = p->value.boolValue;
   }
   return err;
}

TarnError TarnPropertyList_GetInt64(TarnPropertyList *list, int32_t id, int index,
                                    int64_t *value)
{
   TarnPropertyValue *p = nullptr;
   TarnError err = Lookup(list, id, TARN_PROPERTYTYPE_INT64, index, value, &p);
   if (err == TARN_OK) {
      *value = p->value.int64Value;
   }
   return err;
}

TarnError TarnPropertyList_GetBlob(TarnPropertyList *list, int32_t id, int index, int *size,
                                   uint8_t **bytes)
{
   if (size == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnPropertyValue *p = nullptr;
   TarnError err = Lookup(list, id, TARN_PROPERTYTYPE_BLOB, index, bytes, &p);
   if (err != TARN_OK) {
      return err;
   }
   // An empty blob is not an error: the caller gets null and size 0 with TARN_OK. Otherwise the
   // bytes are copied and the caller owns them.
   if (p->blobLength > 0 && p->value.blobValue != nullptr) {
      *bytes = (uint8_t *)Util_SafeMalloc((size_t)p->blobLength);
      memcpy(*bytes, p->value.blobValue, (size_t)p->blobLength);
      *size = p->blobLength;
   } else {
      *bytes = nullptr;
      *size = 0;
   }
   return TARN_OK;
}

// Returns the stored pointer itself, not a copy of what it points to.
TarnError TarnPropertyList_GetPointer(TarnPropertyList *list, int32_t id, int index,
                                      void **value)
{
   TarnPropertyValue *p = nullptr;
   TarnError err = Lookup(list, id, TARN_PROPERTYTYPE_POINTER, index, value, &p);
   if (err == TARN_OK) {
      *value = p->value.ptrValue;
   }
   return err;
}

/* The first property of the id, created when missing, marked dirty. */
static TarnError Settable(TarnPropertyList *list, int32_t id, int32_t type,
                          TarnPropertyValue **p)
{
   // Index 0 means setters reach only the first entry of a repeated id. An existing entry of
   // another type fails with TARN_E_TYPE_MISMATCH and keeps its value and its dirty flag.
   TarnError err = TarnPropertyList_FindProperty(list, id, type, 0, true, p);
   if (err == TARN_OK) {
      (*p)->dirty = true;
   }
   return err;
}

TarnError TarnPropertyList_SetString(TarnPropertyList *list, int32_t id, const char *value)
{
   TarnPropertyValue *p = nullptr;
   TarnError err = Settable(list, id, TARN_PROPERTYTYPE_STRING, &p);
   if (err == TARN_OK) {
      // Passing the present flag back keeps a sensitive property sensitive through an ordinary
      // set; a new entry starts out not sensitive.
      TarnPropertySetStringValue(p, value, p->sensitive);
   }
   return err;
}

TarnError TarnPropertyList_SetStringSensitive(TarnPropertyList *list, int32_t id,
                                              const char *value)
{
   TarnPropertyValue *p = nullptr;
   TarnError err = Settable(list, id, TARN_PROPERTYTYPE_STRING, &p);
   if (err == TARN_OK) {
      // The flag goes on with the new value. An older value that was not marked is freed without
      // being wiped.
      TarnPropertySetStringValue(p, value, true);
   }
   return err;
}

TarnError TarnPropertyList_SetInteger(TarnPropertyList *list, int32_t id, int32_t value)
{
   TarnPropertyValue *p = nullptr;
   TarnError err = Settable(list, id, TARN_PROPERTYTYPE_INTEGER, &p);
   if (err == TARN_OK) {
      p->value.intValue = value;
   }
   return err;
}

TarnError TarnPropertyList_SetBool(TarnPropertyList *list, int32_t id, bool value)
{
   TarnPropertyValue *p = nullptr;
   TarnError err = Settable(list, id, TARN_PROPERTYTYPE_BOOL, &p);
   if (err == TARN_OK) {
      p->value.boolValue = value;
   }
   return err;
}

TarnError TarnPropertyList_SetInt64(TarnPropertyList *list, int32_t id, int64_t value)
{
   TarnPropertyValue *p = nullptr;
   TarnError err = Settable(list, id, TARN_PROPERTYTYPE_INT64, &p);
   if (err == TARN_OK) {
      p->value.int64Value = value;
   }
   return err;
}

TarnError TarnPropertyList_SetBlob(TarnPropertyList *list, int32_t id, int length,
                                   const uint8_t *bytes)
{
   TarnPropertyValue *p = nullptr;
   TarnError err = Settable(list, id, TARN_PROPERTYTYPE_BLOB, &p);
   if (err == TARN_OK) {
      TarnPropertySetBlobValue(p, length, bytes, p->sensitive);
   }
   return err;
}

TarnError TarnPropertyList_SetBlobSensitive(TarnPropertyList *list, int32_t id, int length,
                                            const uint8_t *bytes)
{
   TarnPropertyValue *p = nullptr;
   TarnError err = Settable(list, id, TARN_PROPERTYTYPE_BLOB, &p);
   if (err == TARN_OK) {
      TarnPropertySetBlobValue(p, length, bytes, true);
   }
   return err;
}

// The list stores the address only: it does not free it, and a list holding such a property cannot
// be serialised in full.
TarnError TarnPropertyList_SetPointer(TarnPropertyList *list, int32_t id, void *value)
{
   TarnPropertyValue *p = nullptr;
   TarnError err = Settable(list, id, TARN_PROPERTYTYPE_POINTER, &p);
   if (err == TARN_OK) {
      p->value.ptrValue = value;
   }
   return err;
}

// Looks at the first entry of the id alone, so it is false when that one has another type, even if
// a later entry would match. TARN_PROPERTYTYPE_ANY asks for the id regardless of type.
bool TarnPropertyList_PropertyExists(TarnPropertyList *list, int32_t id, int32_t type)
{
   TarnPropertyValue *p = nullptr;
   return TarnPropertyList_FindProperty(list, id, type, 0, false, &p) == TARN_OK;
}

int TarnPropertyList_NumItems(TarnPropertyList *list)
{
   int n = 0;
   if (list != nullptr) {
      for (TarnPropertyValue *p = list->properties; p != nullptr; p = p->next) {
         n++;
      }
   }
   return n;
}

bool TarnPropertyList_Empty(TarnPropertyList *list)
{
   return list == nullptr || list->properties == nullptr;
}

// The property must already be of string type, since the old strValue is freed without a look at
// the type. That happens before the new text is copied, so value has to point outside the
// property.
void TarnPropertySetStringValue(TarnPropertyValue *property, const char *value, bool sensitive)
{
   // Runs while the flag still describes the old value; setting the new flag first would skip the
   // wipe of an old secret when sensitive is false.
   TarnPropertyWipeValue(property);
   free(property->value.strValue);
   property->value.strValue = Util_SafeStrdup(value);
   property->sensitive = sensitive;
   property->dirty = true;
}

void TarnPropertySetBlobValue(TarnPropertyValue *property, int length, const uint8_t *bytes,
                              bool sensitive)
{
   TarnPropertyWipeValue(property);
   free(property->value.blobValue);
   // Cleared because the copy below is skipped for null bytes or a length of 0 or less, and the
   // freed address would otherwise remain.
   property->value.blobValue = nullptr;
   /* A negative length would turn into a huge record later. */
   property->blobLength = length > 0 ? length : 0;
   if (bytes != nullptr && length > 0) {
      property->value.blobValue = (uint8_t *)Util_SafeMalloc((size_t)length);
      memcpy(property->value.blobValue, bytes, (size_t)length);
   }
   property->sensitive = sensitive;
   property->dirty = true;
}

// On success the caller owns *buffer; on failure it is null and the size 0, provided both pointers
// were given. The dirty flags are read but not cleared. An integer, a bool and the string "abc"
// make 16 + 13 + 16 = 45 bytes.
TarnError TarnPropertyList_Serialize(TarnPropertyList *list, bool dirtyOnly, size_t *size,
                                     char **buffer)
{
   if (list == nullptr || size == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *size = 0;
   if (buffer == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *buffer = nullptr;

   // Bad UTF-8 does not stop the walk, so each faulty string gets logged and a later property that
   // cannot be written returns its own error instead. The held error is returned only after the
   // second pass.
   TarnError late = TARN_OK;
   uint64_t total = 0;
   for (TarnPropertyValue *p = list->properties; p != nullptr; p = p->next) {
      if (dirtyOnly && !p->dirty) {
         continue;
      }
      TarnError err = TARN_OK;
      uint64_t n = RecordSize(p, &err);
      if (err != TARN_OK) {
         return err;
      }
      // Taking off the header and the terminator gives back the string length: 16 - 12 - 1 = 3 for
      // "abc".
      if (p->type == TARN_PROPERTYTYPE_STRING &&
          !IsUtf8(p->value.strValue, (size_t)(n - RECORD_HEADER - 1))) {
         Log("%s: attempted to send a non-UTF-8 string for property %d.\n", __func__,
             p->propertyID);
         late = TARN_E_INVALID_UTF8_STRING;
      }
      // The length travels in 32 bits and the reader takes it as signed, so anything larger would
      // come back negative.
      if (n - RECORD_HEADER > INT32_MAX) {
         return TARN_E_INVALID_ARG;
      }
      total += n;
   }
   if (total > SIZE_MAX / 2) {
      return TARN_E_OUT_OF_MEMORY;
   }
   // With nothing to write, one byte is still allocated, so success gives a non-null buffer with
   // size 0.
   char *out = (char *)TarnMsgAlloc(total > 0 ? (size_t)total : 1);
   if (out == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }

   char *at = out;
   // Writes with no bounds check of its own: it must skip the same entries and find the same
   // lengths as the first pass, so the list may not change between the two.
   for (TarnPropertyValue *p = list->properties; p != nullptr; p = p->next) {
      if (dirtyOnly && !p->dirty) {
         continue;
      }
      uint32_t length = 0;
      const void *value = nullptr;
      uint8_t little[8];
      switch (p->type) {
      case TARN_PROPERTYTYPE_INTEGER:
         length = 4;
         memcpy(little, &p->value.intValue, 4);
         value = little;
         break;
      case TARN_PROPERTYTYPE_BOOL:
         length = 1;
         // Sent as exactly 0 or 1 in a single byte, however the compiler stores a bool.
         little[0] = p->value.boolValue ? 1 : 0;
         value = little;
         break;
      case TARN_PROPERTYTYPE_INT64:
         length = 8;
         memcpy(little, &p->value.int64Value, 8);
         value = little;
         break;
      case TARN_PROPERTYTYPE_STRING:
         length = (uint32_t)strlen(p->value.strValue) + 1;
         value = p->value.strValue;
         break;
      default:  /* blob: the first pass refused every other type */
         if (p->value.blobValue == nullptr) {
            free(out);
            return TARN_E_INVALID_ARG;
         }
         length = (uint32_t)p->blobLength;
         value = p->value.blobValue;
         break;
      }
      PutLE32(at, (uint32_t)p->propertyID);
      PutLE32(at + 4, (uint32_t)p->type);
      PutLE32(at + 8, length);
      memcpy(at + RECORD_HEADER, value, length);
      at += RECORD_HEADER + length;
   }
   if (late != TARN_OK) {
      /* It may hold a sensitive value already. */
      explicit_bzero(out, (size_t)total);
      free(out);
      return late;
   }
   *buffer = out;
   *size = (size_t)total;
   return TARN_OK;
}

// Needs length to be at least 1 and the last byte to be zero; StoreValue checks the zero first.
// The new copy is made before the old text is dropped, so a failure leaves the property with a
// value that can still be freed.
static TarnError StoreString(TarnPropertyValue *p, const char *value, size_t length,
                             int utf8Mode)
{
   char *copy = nullptr;
   if (IsUtf8(value, length - 1)) {
      copy = (char *)TarnMsgAlloc(length);
      if (copy != nullptr) {
         memcpy(copy, value, length);
      }
   } else {
      Log("%s: non-UTF-8 string received for property %d.\n", "TarnPropertyListDeserializeImpl",
          p->propertyID);
      if (utf8Mode == TARN_PROPLIST_STRICT_UTF8) {
         return TARN_E_INVALID_UTF8_STRING;
      }
      if (utf8Mode == TARN_PROPLIST_ESCAPE_UTF8) {
         copy = Unicode_EscapeBuffer(value, (ssize_t)length - 1, STRING_ENCODING_UTF8);
      } else {
         // Any mode other than strict or escape keeps the bytes as they came, after the log line
         // above.
         copy = (char *)TarnMsgAlloc(length);
         if (copy != nullptr) {
            memcpy(copy, value, length);
         }
      }
   }
   if (copy == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   TarnPropertyWipeValue(p);
   free(p->value.strValue);
   p->value.strValue = copy;
   return TARN_OK;
}

// Goes by the entry's type, which equals the record's: a new entry is made with it, and an update
// has passed the type match. The caller has checked that length is at least 1 and lies inside the
// buffer, so value[length - 1] can be read.
static TarnError StoreValue(TarnPropertyValue *p, const char *value, uint32_t length,
                            int utf8Mode)
{
   switch (p->type) {
   case TARN_PROPERTYTYPE_INTEGER:
      if (length != 4) {
         return TARN_E_INVALID_SERIALIZED_DATA;
      }
      p->value.intValue = (int32_t)GetLE32(value);
      return TARN_OK;
   case TARN_PROPERTYTYPE_BOOL:
      if (length != 1) {
         return TARN_E_INVALID_SERIALIZED_DATA;
      }
      p->value.boolValue = value[0] != 0;
      return TARN_OK;
   case TARN_PROPERTYTYPE_INT64:
      if (length != 8) {
         return TARN_E_INVALID_SERIALIZED_DATA;
      }
      memcpy(&p->value.int64Value, value, 8);
      return TARN_OK;
   case TARN_PROPERTYTYPE_STRING:
      if (value[length - 1] != '\0') {
         return TARN_E_INVALID_SERIALIZED_DATA;
      }
      return StoreString(p, value, length, utf8Mode);
   case TARN_PROPERTYTYPE_BLOB: {
      // Copied before the old blob is released, so running out of memory leaves pointer and length
      // still agreeing.
      uint8_t *copy = (uint8_t *)TarnMsgAlloc(length);
      if (copy == nullptr) {
         return TARN_E_OUT_OF_MEMORY;
      }
      memcpy(copy, value, length);
      TarnPropertyWipeValue(p);
      free(p->value.blobValue);
      p->value.blobValue = copy;
      p->blobLength = (int32_t)length;
      return TARN_OK;
   }
   case TARN_PROPERTYTYPE_POINTER:
      Log("%s:%d, pointer properties cannot be serialized.\n", TarnMsgBaseName(__FILE__),
          __LINE__);
      return TARN_E_INVALID_SERIALIZED_DATA;
   // Handle records end here, so a message cannot plant a handle value that would later go to the
   // release hook.
   default:
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
}

// With update false each record becomes a new entry, repeated ids included; with update true it
// overwrites the first entry of its id, so the last of several records wins. Entries already in
// the list stay unless a record fails.
TarnError TarnPropertyListDeserializeImpl(TarnPropertyList *list, const char *buffer,
                                          size_t size, bool update, int utf8Mode)
{
   TarnError err = TARN_OK;
   if (list == nullptr || buffer == nullptr) {
      err = TARN_E_INVALID_ARG;
   }
   /* Appending keeps its own tail: a walk per record would make it quadratic. */
   TarnPropertyValue **tail = list != nullptr ? &list->properties : nullptr;
   while (tail != nullptr && *tail != nullptr) {
      tail = &(*tail)->next;
   }
   uint64_t at = 0;
   // Goes on while more than a header is left. For an integer and then a bool, 29 bytes: 12 < 29
   // reads the first and moves to 16, 28 < 29 reads the second and moves to 29, and 41 < 29 ends
   // the loop.
   while (err == TARN_OK && at + RECORD_HEADER < size) {
      int32_t id = (int32_t)GetLE32(buffer + at);
      int32_t type = (int32_t)GetLE32(buffer + at + 4);
      int32_t length = (int32_t)GetLE32(buffer + at + 8);
      uint64_t valueAt = at + RECORD_HEADER;
      // A length with its top bit set reads as negative and is refused here, so the cast that
      // follows is exact and the 64-bit sum cannot wrap.
      if (length <= 0 || valueAt + (uint64_t)length > size) {
         err = TARN_E_INVALID_SERIALIZED_DATA;
         break;
      }
      /* Type 0 would match (and overwrite) a property of any type. */
      if (type == TARN_PROPERTYTYPE_ANY) {
         err = TARN_E_UNRECOGNIZED_PROPERTY;
         break;
      }
      TarnPropertyValue *p = nullptr;
      if (update) {
         err = TarnPropertyList_FindProperty(list, id, type, 0, true, &p);
      } else {
         // Linked in before its value is stored, so a failure in StoreValue leaves the entry where
         // the clean-up below will free it.
         p = NewProperty(id, type);
         *tail = p;
         tail = &p->next;
      }
      if (err == TARN_OK) {
         err = StoreValue(p, buffer + valueAt, (uint32_t)length, utf8Mode);
      }
      at = valueAt + (uint64_t)length;
   }
   // Entries from before the call go too, and a null buffer counts as a failure. A null list is
   // accepted by the call.
   if (err != TARN_OK) {
      TarnPropertyList_FreeAllProperties(list);
   }
   return err;
}

TarnError TarnPropertyList_Deserialize(TarnPropertyList *list, const char *buffer, size_t size,
                                       int utf8Mode)
{
   return TarnPropertyListDeserializeImpl(list, buffer, size, false, utf8Mode);
}

TarnError TarnPropertyList_DeserializeUpdate(TarnPropertyList *list, const char *buffer,
                                             size_t size, int utf8Mode)
{
   return TarnPropertyListDeserializeImpl(list, buffer, size, true, utf8Mode);
}

}  /* extern "C" */
