/*
 * What every offline entry point shares with its callers: the blob argument
 * and the first member of every field record (zestro/zestro.h), the one
 * function that frees a record, and the look-up of an entry point by its
 * name.
 *
 * The entry points themselves, the field records and the back-end tables are
 * generated into zestroOffline/zestroOfflineApi.h.  An entry point calls its
 * completion callback exactly once, after the handle's lock is released; the
 * result lives only during the callback.  A query stores its record through
 * out only on success; the caller frees it with ZestroFields_Free.
 */
#ifndef ZESTROOFFLINE_ZESTROOFFLINECALL_H
#define ZESTROOFFLINE_ZESTROOFFLINECALL_H

#include <stdint.h>

#include "zestro/zestro.h"
#include "zestroOffline/zestroOfflineRegistry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frees any field record through its first member; NULL does nothing. */
void ZestroFields_Free(void *record);

/* The entry point of that exact name (cast it to its signature), or NULL. */
ZestroFunction ZestroOffline_LookupApi(const char *name);

#ifdef __cplusplus
}
#endif

#endif
