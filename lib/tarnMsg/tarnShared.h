/*
 * What the automation messages and the Tarn API share: the error codes with
 * their names and texts, the op-code table, typed property lists with their
 * binary form, option and host-type names, the standard error log line and
 * allocators that report exhaustion instead of ending the process.
 *
 * Every failure is a TarnError: a 64-bit value whose low 16 bits are a
 * TARN_E_* code (castwellMsg/tarnTables.h, generated from tarnErrors.tbl and
 * tarnCommands.tbl).  Nothing here ends the process on bad input.
 *
 * Serialised property list: the records one after another, no header, no
 * padding; all integers little-endian:
 *    0  int32 property id
 *    4  int32 type (1 integer, 2 string, 3 bool, 5 int64, 6 blob)
 *    8  int32 value length in bytes, above 0
 *   12  value: integer 4 bytes; string its UTF-8 bytes and the NUL; bool
 *       1 byte; int64 8 bytes; blob its bytes
 * Handle (4) and pointer (7) properties have no serialised form.  A reader
 * ignores a tail of 12 bytes or fewer after the last record.
 */
#ifndef CASTWELLMSG_CASTWELLSHARED_H
#define CASTWELLMSG_CASTWELLSHARED_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarnMsg/tarnTables.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t TarnError;
typedef uint32_t TarnHandle;

#define TARN_ERROR_CODE(err) ((uint16_t)((err) & 0xffffu))

/* Op codes (tarnCommands.tbl). */
typedef struct TarnCommandInfo {
   int32_t opCode;
   const char *name;
   uint32_t category;   /* 0 unknown, 1 guest or state read, 2 VM or host, 3 by variable */
   uint8_t used;
} TarnCommandInfo;

/* The row's name, or "Unrecognized op"; static. */
const char *Tarn_GetCommandName(int opCode);
/* The row's category, 0 for an unknown op code. */
uint32_t Tarn_GetCommandCategory(int opCode);
bool TarnMsg_ValidateCommandInfoTable(void);

/* Errors (tarnErrors.tbl), by the low 16 bits; unknown codes answer as
 * TARN_E_FAIL.  The texts are kept for the life of the process. */
const char *Tarn_GetErrorText(TarnError error);
const char *Tarn_GetErrorName(TarnError error);
const char *Tarn_GetErrorMessageId(TarnError error);
bool Tarn_IsTransientError(TarnError error);

/* Typed property lists. */
typedef enum TarnPropertyType {
   TARN_PROPERTYTYPE_ANY     = 0,   /* for look-ups: any type */
   TARN_PROPERTYTYPE_INTEGER = 1,
   TARN_PROPERTYTYPE_STRING  = 2,
   TARN_PROPERTYTYPE_BOOL    = 3,
   TARN_PROPERTYTYPE_HANDLE  = 4,
   TARN_PROPERTYTYPE_INT64   = 5,
   TARN_PROPERTYTYPE_BLOB    = 6,
   TARN_PROPERTYTYPE_POINTER = 7,
} TarnPropertyType;

typedef struct TarnPropertyValue {
   int32_t propertyID;
   int32_t type;                  /* TarnPropertyType */
   union {
      int32_t intValue;
      char *strValue;             /* owned */
      bool boolValue;
      TarnHandle handleValue;     /* one reference, released with the entry */
      int64_t int64Value;
      uint8_t *blobValue;         /* owned */
      void *ptrValue;             /* the caller's, not owned */
   } value;
   int32_t blobLength;
   bool dirty;
   bool sensitive;                /* wiped before it is freed or replaced */
   struct TarnPropertyValue *next;
} TarnPropertyValue;

/* The list is its first property; properties keep the order they were added
 * in.  An id may occur more than once (told apart by index). */
typedef struct TarnPropertyList {
   TarnPropertyValue *properties;
} TarnPropertyList;

/* Called for every handle entry freed; the Tarn core releases the reference.
 * The default does nothing.  Returns the hook it replaces; NULL restores the
 * default. */
typedef void (*TarnPropertyHandleReleaseFn)(TarnHandle handle);
TarnPropertyHandleReleaseFn TarnPropertyList_SetHandleReleaseHook(TarnPropertyHandleReleaseFn fn);

void TarnPropertyList_Initialize(TarnPropertyList *list);
void TarnPropertyList_FreeAllProperties(TarnPropertyList *list);
void TarnPropertyList_MarkAllSensitive(TarnPropertyList *list);
TarnError TarnPropertyList_AppendProperty(TarnPropertyList *list, int32_t id, int32_t type,
                                          TarnPropertyValue **property);
TarnError TarnPropertyList_FindProperty(TarnPropertyList *list, int32_t id, int32_t type,
                                        int index, bool create, TarnPropertyValue **property);

/* Reads: copies are the caller's (free()). */
TarnError TarnPropertyList_GetString(TarnPropertyList *list, int32_t id, int index,
                                     char **value);
TarnError TarnPropertyList_GetInteger(TarnPropertyList *list, int32_t id, int index,
                                      int32_t *value);
TarnError TarnPropertyList_GetBool(TarnPropertyList *list, int32_t id, int index, bool *value);
TarnError TarnPropertyList_GetInt64(TarnPropertyList *list, int32_t id, int index,
                                    int64_t *value);
TarnError TarnPropertyList_GetBlob(TarnPropertyList *list, int32_t id, int index, int *size,
                                   uint8_t **bytes);
TarnError TarnPropertyList_GetPointer(TarnPropertyList *list, int32_t id, int index,
                                      void **value);

/* Writes on the first property of the id, created when missing. */
TarnError TarnPropertyList_SetString(TarnPropertyList *list, int32_t id, const char *value);
TarnError TarnPropertyList_SetStringSensitive(TarnPropertyList *list, int32_t id,
                                              const char *value);
TarnError TarnPropertyList_SetInteger(TarnPropertyList *list, int32_t id, int32_t value);
TarnError TarnPropertyList_SetBool(TarnPropertyList *list, int32_t id, bool value);
TarnError TarnPropertyList_SetInt64(TarnPropertyList *list, int32_t id, int64_t value);
TarnError TarnPropertyList_SetBlob(TarnPropertyList *list, int32_t id, int length,
                                   const uint8_t *bytes);
TarnError TarnPropertyList_SetBlobSensitive(TarnPropertyList *list, int32_t id, int length,
                                            const uint8_t *bytes);
TarnError TarnPropertyList_SetPointer(TarnPropertyList *list, int32_t id, void *value);

bool TarnPropertyList_PropertyExists(TarnPropertyList *list, int32_t id, int32_t type);
int TarnPropertyList_NumItems(TarnPropertyList *list);
bool TarnPropertyList_Empty(TarnPropertyList *list);

/* The buffer is the caller's (free()); a failure leaves the list as it was. */
TarnError TarnPropertyList_Serialize(TarnPropertyList *list, bool dirtyOnly, size_t *size,
                                     char **buffer);

/* utf8Mode for strings that are not UTF-8: */
#define TARN_PROPLIST_STRICT_UTF8  0   /* refused (TARN_E_INVALID_UTF8_STRING) */
#define TARN_PROPLIST_ESCAPE_UTF8  1   /* stored with "\x" escapes */
/* any other value: stored as they are */

/* Append, or update the first property of each id; a failure empties the
 * whole list. */
TarnError TarnPropertyList_Deserialize(TarnPropertyList *list, const char *buffer, size_t size,
                                       int utf8Mode);
TarnError TarnPropertyList_DeserializeUpdate(TarnPropertyList *list, const char *buffer,
                                             size_t size, int utf8Mode);
TarnError TarnPropertyListDeserializeImpl(TarnPropertyList *list, const char *buffer,
                                          size_t size, bool update, int utf8Mode);

void TarnPropertySetStringValue(TarnPropertyValue *property, const char *value, bool sensitive);
void TarnPropertySetBlobValue(TarnPropertyValue *property, int length, const uint8_t *bytes,
                              bool sensitive);

/* Option and host-type names for the API log.  The buffer gets the names of
 * the set bits joined by " | " (bounded by size, always NUL-terminated);
 * 1024 bytes hold every combination. */
char *Tarn_HostOptionsToString(char *buffer, size_t size, uint32_t options);
char *Tarn_VMOpenOptionsToString(char *buffer, size_t size, uint32_t options);
char *Tarn_PowerOpOptionsToString(char *buffer, size_t size, uint32_t options);

#define TARN_HOSTTYPE_DEFAULT       1
#define TARN_HOSTTYPE_DORREL        2
#define TARN_HOSTTYPE_HALBREN       3
#define TARN_HOSTTYPE_RENDIK_SERVER 10
const char *Tarn_HostTypeName(int hostType);

/* Logs "Tarn: [file:line]: Error NAME in function(): text" and returns error;
 * a format replaces the error's text. */
TarnError TarnLogError(TarnError error, const char *function, int line, const char *file,
                       const char *format, ...) __attribute__((format(printf, 5, 6)));
#define TARN_LOG_ERROR(err, ...) \
   TarnLogError((err), __func__, __LINE__, TarnMsgBaseName(__FILE__), __VA_ARGS__)

const char *TarnMsgBaseName(const char *path);
char *TarnMsg_Asprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool TarnMsg_IsValidString(const char *string);

/* NULL on exhaustion instead of ending the process. */
void *TarnMsgAlloc(size_t size);
void *TarnMsgRealloc(void *block, size_t size);
char *TarnMsgStrdup(const char *string, bool *failed);

/* The API's debug settings, written once at start. */
typedef struct TarnDebugLevels {
   int32_t logLevel;
   int32_t apiTraceLevel;
   bool panicOnAssert;
} TarnDebugLevels;
void Tarn_SetDebugLevels(int32_t logLevel, int32_t apiTraceLevel, bool panicOnAssert);
TarnDebugLevels Tarn_GetDebugLevels(void);

#ifdef __cplusplus
}
#endif

#endif
