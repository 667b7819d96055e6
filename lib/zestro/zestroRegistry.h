/*
 * The method registry: the objects (interfaces) in byte order of their names,
 * each with its two field record types and its methods in byte order, each
 * method with its flags and typed inputs, and the table of every type the
 * inputs and records use.  Generated at build time from the schema data with
 * the offline entry points' method data.  The first look-up of a run fills
 * the tables (the library's load relocates none of them); from then on they
 * are constant, and lookups allocate nothing and take no lock.
 *
 * The message code under it is protoc-c 1.4.1's (same descriptors and calls
 * as 1.2.1).  A required sub-message left NULL in a record packs as an empty
 * one that the receiver cannot unpack: producers fill them.
 */
#ifndef ZESTRO_ZESTROREGISTRY_H
#define ZESTRO_ZESTROREGISTRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Method flags. */
#define ZESTRO_METHOD_OFFLINE       0x01u  /* has an offline entry point */
#define ZESTRO_METHOD_ONLINE        0x02u  /* has an online entry point and a request */
#define ZESTRO_METHOD_LONG          0x04u  /* the implementation gets the callback */
#define ZESTRO_METHOD_ENDS_RUN      0x08u  /* ends the VM process's run */
#define ZESTRO_METHOD_CANCEL        0x10u  /* cancel, message reply, emergency stop */
#define ZESTRO_METHOD_NO_MUTABLE    0x20u  /* no mutability check */
#define ZESTRO_METHOD_NO_WRITE      0x40u  /* never written back by the entry point */
#define ZESTRO_METHOD_SELF_COMPLETE 0x80u  /* the implementation completes the call */

/* Type kinds. */
#define ZESTRO_KIND_INT32   0u
#define ZESTRO_KIND_INT64   1u
#define ZESTRO_KIND_BOOL    2u
#define ZESTRO_KIND_DOUBLE  3u
#define ZESTRO_KIND_STRING  4u
#define ZESTRO_KIND_BLOB    5u
#define ZESTRO_KIND_MSGLIST 6u
#define ZESTRO_KIND_ENUM    7u
#define ZESTRO_KIND_RECORD  8u
#define ZESTRO_KIND_ARRAY   9u

typedef struct ZestroTypeDesc {
   uint32_t kind;
   /* ZestroEnumDesc, ZestroRecordDesc, or the element's ZestroTypeDesc for
    * an array; NULL for the basic kinds. */
   const void *details;
} ZestroTypeDesc;

typedef struct ZestroEnumDesc {
   const char *objectName;
   const char *enumName;
   uint32_t valueCount;              /* values are 0 .. valueCount - 1 */
   const char *const *valueNames;    /* in value order */
} ZestroEnumDesc;

/* An input of a method, or a field of a record. */
typedef struct ZestroParamDesc {
   const char *name;
   ZestroTypeDesc type;
} ZestroParamDesc;

typedef struct ZestroRecordDesc {
   const char *objectName;
   const char *recordName;
   const char *keyField;             /* NULL: arrays of it have no key */
   uint32_t fieldCount;
   const ZestroParamDesc *fields;    /* record order */
} ZestroRecordDesc;

typedef struct ZestroMethodDesc {
   const char *name;
   uint32_t flags;
   uint32_t paramCount;
   const ZestroParamDesc *params;    /* NULL when there are none */
} ZestroMethodDesc;

typedef struct ZestroInterfaceDesc {
   const char *name;
   const ZestroTypeDesc *sharedType;  /* <Object>FieldsShared */
   const ZestroTypeDesc *clientType;  /* ZestroClientFields<Object> */
   uint32_t methodCount;
   const ZestroMethodDesc *const *methods;   /* byte order of the names */
} ZestroInterfaceDesc;

/* A generic function; rows of a name table hold one, callers cast it back. */
typedef void (*ZestroFunction)(void);

/* A row of a name table sorted in byte order of the names. */
typedef struct ZestroNameTableEntry {
   const char *name;
   ZestroFunction function;
} ZestroNameTableEntry;

const ZestroInterfaceDesc *Zestro_GetInterfaceTable(uint32_t *count);
const ZestroTypeDesc *Zestro_GetTypeTable(uint32_t *count);
/* NULL for a NULL or unknown name. */
const ZestroInterfaceDesc *Zestro_LookupInterface(const char *name);
/* NULL when either name is NULL or unknown. */
const ZestroMethodDesc *Zestro_LookupMethod(const char *interfaceName, const char *methodName);
/* The enumeration of an enum parameter, NULL for any other kind. */
const ZestroEnumDesc *Zestro_ParamEnum(const ZestroParamDesc *param);
/* Binary search of rows 0 .. count - 1 by strcmp; NULL for a NULL table or
 * name, a count of 0, or a name not in the table. */
ZestroFunction Zestro_LookupNameTable(const ZestroNameTableEntry *table, uint32_t count,
                                      const char *name);

#ifdef __cplusplus
}
#endif

#endif
