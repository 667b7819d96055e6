/*
 * Filling a ConfigOps table that lives inside its owner's record (the
 * offline handle embeds one) instead of a table on the heap.
 */
#ifndef CONFIG_CONFIGOPSDICT_H
#define CONFIG_CONFIGOPSDICT_H

#include "config/configOps.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes *ops the accessor table over dict; the table does not own dict and
 * needs no freeing. */
void ConfigOps_InitDict(ConfigOps *ops, Dictionary *dict);

#ifdef __cplusplus
}
#endif

#endif
