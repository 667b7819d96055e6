/*
 * Configuration enumerations: constant tables that translate between the
 * words a VM configuration stores and the enumeration values of the object
 * model, and the test for the compatibility-class keys that the
 * configuration-parameter query lists apart.
 *
 * A table is an array of rows ended by a row of value -1.  Its first row is
 * the default: its name is what an absent key means, and storing its value
 * (or a value the table lacks) removes the key.  Names compare exactly.
 */
#ifndef ZESTRO_ZESTROENUM_H
#define ZESTRO_ZESTROENUM_H

#include <stdbool.h>
#include <stdint.h>

#include "config/configOps.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZestroEnumName {
   const char *name;   /* may be NULL */
   int32_t value;      /* -1 ends the table */
} ZestroEnumName;

/* The first row named name (for NULL the first unnamed row), or NULL. */
const ZestroEnumName *Zestro_EnumFromName(const char *name, const ZestroEnumName *table);
/* The first row with value; NULL for a negative value or none. */
const ZestroEnumName *Zestro_EnumFromValue(int32_t value, const ZestroEnumName *table);
/* The row the key's word names, else the first row. */
const ZestroEnumName *Zestro_ConfigGetEnumRow(ConfigOps *ops, const char *key,
                                              const ZestroEnumName *table);
int32_t Zestro_ConfigGetEnum(ConfigOps *ops, const char *key, const ZestroEnumName *table);
/* Stores the value's word under "prefix.key" (or key), removing the key for
 * the default row or an unknown value. */
void Zestro_ConfigSetEnum(ConfigOps *ops, const char *prefix, const char *key,
                          const ZestroEnumName *table, int32_t value);

/* TRUE when key is a compatibility-class key; always FALSE while the
 * configuration-generation switch is off. */
bool ZestroIsTramoveCompatClass(const char *key);
/* The pattern test alone, whatever the switch says. */
bool ZestroCompatClassKeyMatches(const char *key);

#ifdef __cplusplus
}
#endif

#endif
