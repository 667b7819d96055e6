/*
 * Typed properties of Tarn handles and property-list handles.
 *
 * Every property id has a definition record in the tables generated from
 * tables/properties.txt (castwell/tarnProperties.h): its value type, where
 * the value lives (storageType), flags, two paths and its name.  A handle
 * type's table is searched first, then the global table; property-list
 * handles and handle 0 search every table in list order.
 *
 * Variadic argument lists: after the handle, (propertyID, value) pairs for
 * setting or (propertyID, out pointer) pairs for getting, ended by an id of
 * 0 or below.  Values: integer, bool and handle as int, string as const char
 * *, int64 as int64_t, pointer as void *, blob as int32 length then pointer.
 * Outs: one pointer each; a blob two (int32_t *length, uint8_t **data).
 *
 * Paths into the VM's tree are at most 253 characters; a longer one is
 * refused with TARN_E_VMDB before anything is read or written.
 */
#ifndef CASTWELL_CASTWELLPROPERTY_H
#define CASTWELL_CASTWELLPROPERTY_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "tarn/handles/tarnHandle.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnShared.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t TarnPropertyID;

/* The 40-byte definition record; a table ends with a record of id 0. */
typedef struct CastwellPropertyDefinition {
   uint32_t propertyID;
   uint32_t propertyType;   /* TarnPropertyType */
   uint32_t storageType;    /* CASTWELL_STORAGE_* */
   uint32_t flags;          /* CASTWELL_PROPERTY_FLAG_* */
   const char *readPath;
   const char *writePath;
   const char *name;        /* without "TARN_PROPERTY_" */
} CastwellPropertyDefinition;

#define CASTWELL_STORAGE_XML   1
#define CASTWELL_STORAGE_VMDB  2
#define CASTWELL_STORAGE_HOOK  4
#define CASTWELL_STORAGE_NONE  8
#define CASTWELL_STORAGE_CACHE 16
/* cachedStorageTypes of a new handle: storage types 16 and 32. */
#define CASTWELL_DEFAULT_CACHED_STORAGE 0x30u

#define CASTWELL_PROPERTY_FLAG_STATE        0x1u   /* only reports state */
#define CASTWELL_PROPERTY_FLAG_CONFIG_FILE  0x2u   /* unmounted VM: read the config file */
#define CASTWELL_PROPERTY_FLAG_ANY_HANDLE   0x4u   /* changeable without a working copy */
#define CASTWELL_PROPERTY_FLAG_SENSITIVE    0x8u   /* wiped in lists, hidden in traces */

/* Connect options that make reads check that a VM's node is present. */
#define CASTWELL_CONNECT_CHECK_VM_NODE 0x2203u

/* Codes the error table has no row for (their text is "Unknown error"). */
#define TARN_E_NOT_A_WORKING_COPY            7004
#define TARN_E_DEVICE_CONTROLLER_NOT_PRESENT 12000
#define TARN_E_DEVICE_NOT_FOUND              12001
#define TARN_E_DEVICE_NO_ROOM                12002
#define TARN_E_DEVICE_TYPE_INVALID           12004

/* Definitions. */
TarnError CastwellSearchPropertyDefinitions(const CastwellPropertyDefinition *table,
                                            TarnPropertyID propertyID, uint32_t propertyType,
                                            const CastwellPropertyDefinition **out);
TarnError CastwellSDKGetHandleTypeForProperty(CastwellHandleState *state,
                                              TarnPropertyID propertyID,
                                              uint32_t propertyType,
                                              const CastwellPropertyDefinition **out);
const CastwellPropertyDefinition *CastwellFindPropertyDefinition(CastwellHandleState *state,
                                                                 TarnPropertyID propertyID);
TarnError Tarn_GetPropertyType(TarnHandle handle, TarnPropertyID propertyID,
                               uint32_t *propertyType);
TarnError TarnCheckPropertyChange(CastwellHandleState *state, uint32_t definitionFlags);
TarnError CastwellSelectPropertyVmdbCtx(CastwellHandleState *state, const char *readPath,
                                        struct VmdbCtx **ctx);

/* Typed reads (take the handle's lock). */
TarnError CastwellGetStringProperty(CastwellHandleState *state, TarnPropertyID id,
                                    char **value);
TarnError CastwellGetIntegerProperty(CastwellHandleState *state, TarnPropertyID id,
                                     int32_t *value);
TarnError CastwellGetBoolProperty(CastwellHandleState *state, TarnPropertyID id, bool *value);
TarnError CastwellGetHandleProperty(CastwellHandleState *state, TarnPropertyID id,
                                    TarnHandle *value);
TarnError CastwellGetInt64Property(CastwellHandleState *state, TarnPropertyID id,
                                   int64_t *value);
TarnError CastwellGetBlobProperty(CastwellHandleState *state, TarnPropertyID id,
                                  int32_t *length, uint8_t **data);
TarnError CastwellGetPtrProperty(CastwellHandleState *state, TarnPropertyID id, void **value);

/* Typed writes (the caller holds the lock and made the change check). */
TarnError CastwellSetStringProperty(CastwellHandleState *state,
                                    const CastwellPropertyDefinition *definition,
                                    TarnPropertyID id, const char *value);
TarnError CastwellSetIntegerProperty(CastwellHandleState *state,
                                     const CastwellPropertyDefinition *definition,
                                     TarnPropertyID id, int32_t value);
TarnError CastwellSetBoolProperty(CastwellHandleState *state,
                                  const CastwellPropertyDefinition *definition,
                                  TarnPropertyID id, bool value);
TarnError CastwellSetHandleProperty(CastwellHandleState *state,
                                    const CastwellPropertyDefinition *definition,
                                    TarnPropertyID id, TarnHandle value);
TarnError CastwellSetInt64Property(CastwellHandleState *state,
                                   const CastwellPropertyDefinition *definition,
                                   TarnPropertyID id, int64_t value);
TarnError CastwellSetBlobProperty(CastwellHandleState *state,
                                  const CastwellPropertyDefinition *definition,
                                  TarnPropertyID id, int32_t length, const uint8_t *data);
TarnError CastwellSetPtrProperty(CastwellHandleState *state,
                                 const CastwellPropertyDefinition *definition,
                                 TarnPropertyID id, void *value);

/* Several properties. */
TarnError Tarn_GetProperties(TarnHandle handle, TarnPropertyID firstPropertyID, ...);
TarnError Tarn_GetPropertiesVargs(TarnHandle handle, TarnPropertyID firstPropertyID,
                                  va_list args);
TarnError Tarn_GetPropertiesImpl(CastwellHandleState *state, TarnPropertyID firstPropertyID,
                                 va_list args);
TarnError Tarn_SetProperties(TarnHandle handle, TarnPropertyID firstPropertyID, ...);
TarnError Tarn_SetPropertiesVargs(TarnHandle handle, TarnPropertyID firstPropertyID,
                                  va_list args);
TarnError Tarn_SetPropertiesImpl(CastwellHandleState *state, TarnPropertyID firstPropertyID,
                                 va_list args);
TarnError Tarn_SetPropertiesFromList(TarnHandle handle, TarnHandle propertyList);
TarnError CastwellSDKSetOnePropertyValue(CastwellHandleState *state,
                                         const CastwellPropertyDefinition *definition,
                                         const TarnPropertyValue *entry);
/* Renders an id/argument list for the API trace; secrets (flag 8) and blobs
 * show as "...".  Returns the characters written (the text is cut at size). */
int CastwellFormatPropertyListForTrace(char *buffer, size_t size, bool withValues,
                                       CastwellHandleState *state,
                                       TarnPropertyID firstPropertyID, va_list args);

/* Property-list handles. */
TarnError TarnPropertyList_Create(TarnHandle *out);
TarnError TarnPropertyList_AllocPropertyList(TarnHandle ignored, TarnHandle *out,
                                             TarnPropertyID firstPropertyID, ...);
TarnError TarnPropertyList_AllocPropertyListVargs(TarnHandle ignored, TarnHandle *out,
                                                  TarnPropertyID firstPropertyID,
                                                  va_list args);
TarnError TarnPropertyList_AppendProperties(TarnHandle handle, TarnPropertyID firstPropertyID,
                                            ...);
TarnError CastwellAppendPropertiesImpl(CastwellHandleState *state,
                                       TarnPropertyID firstPropertyID, va_list args);
TarnError TarnPropertyList_GetProperties(TarnHandle handle, TarnPropertyID firstPropertyID,
                                         ...);
TarnError TarnPropertyList_GetIndexedProperties(TarnHandle handle, int ignored,
                                                TarnPropertyID firstPropertyID,
                                                int firstIndex, ...);
TarnError TQXIPropertyListGetProperties(TarnHandle handle, TarnPropertyID firstPropertyID,
                                        int firstIndex, bool continueOnMissing,
                                        bool useIndex, va_list args);
TarnError TarnPropertyList_RemoveAll(TarnHandle handle);
TarnError TarnPropertyList_Remove(TarnHandle handle, TarnPropertyID propertyID);
TarnError TarnPropertyList_RemoveFromImpl(TarnPropertyList *list, TarnPropertyID propertyID);
int TarnPropertyList_GetNumProperties(TarnHandle handle, TarnPropertyID propertyID);
int CastwellPropertyListCount(TarnPropertyList *list, TarnPropertyID propertyID);
TarnError TarnPropertyList_GetHandle(TarnPropertyList *list, TarnPropertyID propertyID,
                                     int index, TarnHandle *out);
TarnError TarnPropertyList_SetHandle(TarnPropertyList *list, TarnPropertyID propertyID,
                                     TarnHandle handle);
TarnError TarnPropertyList_CopyProperty(TarnPropertyList *source, TarnPropertyID propertyID,
                                        uint32_t propertyType, TarnPropertyList *destination);
TarnError TarnPropertyList_Clone(TarnPropertyList *source, TarnPropertyList *destination,
                                 bool clearDirty);
void CastwellPropertyListMoveEntries(TarnPropertyList *source, TarnPropertyID propertyID,
                                     TarnPropertyList *destination);
bool CastwellPropertyListAnyDirty(TarnPropertyList *list);
void CastwellFreePropertyListEntry(TarnPropertyValue *entry);
void CastwellFreePropertyListEntries(TarnPropertyList *list);
void CastwellFreePropertyList(void *list);

/* Where freed entry memory goes (free() unless a test watches it); returns
 * the function it replaces.  NULL restores free(). */
typedef void (*CastwellFreeFn)(void *block);
CastwellFreeFn CastwellSetFreeHook(CastwellFreeFn fn);

#ifdef __cplusplus
}
#endif

#endif
