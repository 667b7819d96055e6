/*
 * Internal interface of the unicode layer, shared by its sources.  Not a
 * library interface.
 */
#ifndef UNICODE_UNICODEINT_H
#define UNICODE_UNICODEINT_H

#include "unicode/unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The name handed to the code-set layer: the preferred name, except that the
 * host-order UTF-16 and UTF-32 forms name the host's byte order. */
const char *UnicodeConversionName(StringEncoding encoding);

void UnicodeFreeNameCache(void);

#ifdef __cplusplus
}
#endif

#endif
