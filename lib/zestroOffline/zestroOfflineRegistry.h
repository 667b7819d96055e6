/*
 * The method registry as the offline entry points read it: the objects
 * (interfaces) in byte order of their names, each with its methods in byte
 * order, each method with its flags and typed parameters.  The entry points
 * look up their own method here to check their inputs and to learn whether
 * the mutability check, the write-back or the completion are theirs.
 *
 * This build holds the offline part of the registry, generated from
 * offlineApi.def together with the entry points: every method flagged
 * ZESTRO_METHOD_OFFLINE and only the flags that the offline sequence reads.
 * The online core's full registry (online methods, record types) replaces
 * it under the same names.  All tables are constant; lookups allocate
 * nothing and take no lock.
 */
#ifndef ZESTROOFFLINE_ZESTROOFFLINEREGISTRY_H
#define ZESTROOFFLINE_ZESTROOFFLINEREGISTRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Method flags. */
#define ZESTRO_METHOD_OFFLINE       0x01u  /* has an offline entry point */
#define ZESTRO_METHOD_ONLINE        0x02u  /* has an online entry point */
#define ZESTRO_METHOD_LONG          0x04u  /* the implementation gets the callback */
#define ZESTRO_METHOD_NO_MUTABLE    0x20u  /* no mutability check */
#define ZESTRO_METHOD_NO_WRITE      0x40u  /* never written back by the entry point */
#define ZESTRO_METHOD_SELF_COMPLETE 0x80u  /* the implementation completes the call */

/* Parameter kinds. */
#define ZESTRO_KIND_INT32  0u
#define ZESTRO_KIND_INT64  1u
#define ZESTRO_KIND_BOOL   2u
#define ZESTRO_KIND_DOUBLE 3u
#define ZESTRO_KIND_STRING 4u
#define ZESTRO_KIND_BLOB   5u
#define ZESTRO_KIND_ENUM   7u

typedef struct ZestroEnumDesc {
   const char *objectName;
   const char *enumName;
   uint32_t valueCount;              /* values are 0 .. valueCount - 1 */
   const char *const *valueNames;    /* NULL where not recorded */
} ZestroEnumDesc;

typedef struct ZestroTypeDesc {
   uint32_t kind;
   const void *details;              /* a ZestroEnumDesc for ZESTRO_KIND_ENUM */
} ZestroTypeDesc;

typedef struct ZestroParamDesc {
   const char *name;
   ZestroTypeDesc type;
} ZestroParamDesc;

typedef struct ZestroMethodDesc {
   const char *name;
   uint32_t flags;
   uint32_t paramCount;
   const ZestroParamDesc *params;
} ZestroMethodDesc;

typedef struct ZestroInterfaceDesc {
   const char *name;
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

/* The generated tables behind Zestro_GetInterfaceTable. */
extern const ZestroInterfaceDesc ZestroOfflineRegistryInterfaces[];
extern const uint32_t ZestroOfflineRegistryInterfaceCount;

#ifdef __cplusplus
}
#endif

#endif
