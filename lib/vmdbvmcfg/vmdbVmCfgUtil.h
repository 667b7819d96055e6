/*
 * Host-side configuration-format files edited through a tree subtree: a
 * file of dotted names (the configuration text format, possibly with an
 * encrypted part under a key safe) read into a subtree name by name along
 * the subtree's schema, and a subtree written back into such a file under
 * the file's on-disk lock, keeping its encryption.  The VM policy file is
 * the user; this bridge knows nothing about VM configurations.
 *
 * Mapping (names relative to the subtree root):
 *  - reading: a name is split at "."; each piece is one path component.
 *    Below an array node (its schema's first child is "#") a piece becomes
 *    the element "#<piece>"; below a one-of node the one-of is set to the
 *    piece first.  A name without a schema node is logged and skipped.
 *    A bool node takes "0"/"1" and the configuration texts TRUE/FALSE.
 *  - writing: a relative path becomes a name by dropping every "#",
 *    turning "/" into "." and dropping a final "."; at most 254 characters.
 *
 * Both operations restore the context's current path.
 */
#ifndef VMDBVMCFG_VMDBVMCFGUTIL_H
#define VMDBVMCFG_VMDBVMCFGUTIL_H

#include <stdbool.h>
#include <stdint.h>

#include "vmdb/vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeyLocatorState KeyLocatorState;
typedef struct KeySafeUserRing KeySafeUserRing;

/* Write flags of VmdbVmCfgUtil_WriteFile. */
#define VMDBVMCFGUTIL_MUST_EXIST     1u   /* a file that does not load: -55 */
#define VMDBVMCFGUTIL_LOCK           2u   /* hold the on-disk write lock (3500 ms wait) */
#define VMDBVMCFGUTIL_REPLACE        4u   /* drop every entry first; arrays not tracked */
#define VMDBVMCFGUTIL_MUST_ENCRYPT   8u   /* a file without "encryption.keySafe": -54 */

/* 0 read and unlocked; -6 an absent or empty path; -55 the file does not
 * load; -54 its encrypted part stayed locked (the plain names are mapped
 * all the same).  clearFirst removes the subtree before. */
int VmdbVmCfgUtil_ReadFile(VmdbCtx *ctx, const char *subtreePath, const char *filePath,
                           KeyLocatorState *klState, KeySafeUserRing *ring, bool clearFirst);

/* 0; -6 bad arguments; -44 the lock was not obtained (a message is
 * posted); -55 and -54 per the flags, -54 also when the encrypted part does
 * not unlock; -1 the file could not be written (the old one stays); a
 * tree failure of the walk (nothing written).  exclude: NULL-terminated
 * schema-path prefixes (relative to the subtree) left out, or NULL. */
int VmdbVmCfgUtil_WriteFile(VmdbCtx *ctx, const char *subtreePath, const char *filePath,
                            uint32_t flags, KeyLocatorState *klState, KeySafeUserRing *ring,
                            const char *const *exclude);

#ifdef __cplusplus
}
#endif

#endif
