/*
 * Object descriptor files: the small text file that stands, at a VM file's
 * path, for an object of an object store (a swap, memory, sidecar or
 * replication-state object).  It names the object by its id and records the
 * object class and the back end's keys:
 *
 *    # Object DescriptorFile
 *    version = "1"
 *    <empty line>
 *    objectID = "<id>"
 *    object.class = "<class name>"
 *    <empty line>
 *    <key> = "<value>"          one line per key, in key-store order
 *
 * A line is at most 8192 bytes, its newline included; a longer line, a NUL
 * byte in a line, a version other than 1 or a missing objectID makes the
 * file invalid (class 9).  Lines starting with "#" and lines of blanks and
 * tabs are skipped anywhere; a key may be written in double quotes.
 *
 * Swap (class 4) and replication-state (class 9) descriptors have a
 * companion lock file, the descriptor path followed by ".lck" (recorded
 * under "swapObj.lock"), created 0600 and held with an exclusive lock while
 * the object is created or deleted.
 *
 * Every operation returns an ObjLibError.  Operations on the named object
 * refuse (class 9) an id that the file back end would serve: a descriptor
 * never leads to deleting, opening or truncating a plain file.
 */
#ifndef OBJDESC_OBJDESCLIB_H
#define OBJDESC_OBJDESCLIB_H

#include <stdbool.h>
#include <stdint.h>

#include "datastruct/kvdb.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OBJDESC_MAX_LINE 8192
#define OBJDESC_LOCK_KEY "swapObj.lock"
#define OBJDESC_LOCK_SUFFIX ".lck"

/* The clone request handed to the back end's clone slot; the new object's
 * id comes back in newId (owned by the caller). */
typedef struct ObjDescCloneRequest {
   uint32_t objType;
   uint32_t flags;
   uint64_t args[5];
   const ObjLibExtParams *params;
   char *newId;
} ObjDescCloneRequest;

uint32_t ObjDescLib_GetObjClassByExtension(const char *name);
bool ObjDescLib_IsDescriptor(const char *path);
ObjLibError ObjDescLib_CreateEx(const char *path, const char *policy, uint32_t objClass,
                                uint32_t allocType, uint64_t size, KeySafeUserRing *keyRing);
ObjLibError ObjDescLib_Create(const char *path, const char *policy, uint32_t objClass,
                              uint32_t allocType, uint64_t size);
ObjLibError ObjDescLib_ReadDescriptor(const char *path, char **objectId);
ObjLibError ObjDescLib_OpenEx(const char *path, uint32_t openFlags, KeySafeUserRing *keyRing,
                              ObjLibHandle *handle);
ObjLibError ObjDescLib_Open(const char *path, uint32_t openFlags, ObjLibHandle *handle);
ObjLibError ObjDescLib_Unlink(const char *path, bool force);
ObjLibError ObjDescLib_UnlinkObject(const char *path, bool force, DDB **keys);
ObjLibError ObjDescLib_UnlinkWithFlags(const char *path, bool force, uint32_t flags,
                                       DDB **keys);
ObjLibError ObjDescLib_SetObjectURI(const char *path, const char *objectId,
                                    bool changeObject);
ObjLibError ObjDescLib_GetLocalIdentity(const char *path, uint32_t objClass, char **name,
                                        DDB **keys);
ObjLibError ObjDescLib_CleanupLocalIdentity(const char *path);
ObjLibError ObjDescLib_GetUniqueId(const char *path, char **id);
ObjLibError ObjDescLib_SetPolicy(const char *path, const char *policy);
ObjLibError ObjDescLib_GetPolicy(const char *path, char **policy);
ObjLibError ObjDescLib_Truncate(const char *path, uint64_t size);
ObjLibError ObjDescLib_GetAllocSize(const char *path, uint64_t *size, uint64_t *allocated);
ObjLibError ObjDescLib_GetSize(const char *path, uint64_t *size);
ObjLibError ObjDescLib_CheckObject(const char *path);
ObjLibError ObjDescLib_TramoveHintBegin(const char *path, const char *destHostId);
ObjLibError ObjDescLib_TramoveHintCancel(const char *path);
ObjLibError ObjDescLib_TramoveHintComplete(const char *path);
ObjLibError ObjDescLib_Clone(const char *source, const char *destination, const char *policy,
                             uint32_t cloneFlags, const uint64_t *args);

/* The text of a descriptor, parsed from memory (the reader of every file):
 * the object id, the class name (NULL when the text has none) and the keys
 * (NULL when the text has no key line).  9 for invalid text. */
ObjLibError ObjDescLibParseText(const char *text, size_t length, char **objectId,
                                char **className, DDB **keys);
/* The composed text (caller frees). */
ObjLibError ObjDescLibComposeDescriptor(const char *objectId, uint32_t objClass,
                                        const DDB *keys, char **text);

#ifdef __cplusplus
}
#endif

#endif
