/*
 * Internals shared by the UUID sources.
 */
#ifndef UUID_UUIDINT_H
#define UUID_UUIDINT_H

#include "uuid/uuid.h"

/* The SHA-1 of the parts through the hook of UUID_SetSha1Hook; FALSE (and
 * digest untouched) while no hook is set. */
bool UUIDSha1(const void *const *parts, const size_t *lengths, size_t count,
              uint8_t digest[UUID_SHA1_SIZE]);

#endif
