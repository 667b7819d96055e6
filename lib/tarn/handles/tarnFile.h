/*
 * XML document files: the reference-counted in-memory form of one small
 * document of named, typed values in groups, read from and saved to a path
 * (plain, or in the encrypted-file format with a key).
 *
 * Layout as written:
 *   <?xml version="1.0"?>
 *   <Castwell>
 *   <VM>                                 a value group (no attribute, or
 *   <VMId type="string">...</VMId>        type="group"); groups nest
 *   <n type="integer">12</n>             integers written and read with %d
 *   </VM>
 *   </Castwell>
 * The root group is the first element among the root and its siblings named
 * "Castwell" or "Tarn"; an attribute version must be an integer no greater
 * than 1.  Its first child "VM" (object type 3) or "VMTeam" (4) decides the
 * object type.  Names are compared without regard to case; several children
 * may share a name and are addressed by an index among those of that name.
 *
 * Escaping: a value's control bytes (but newline and carriage return), the
 * five XML special characters and the bytes 0x7F-0xFF are written as
 * "&#xHH;" references; the serialiser escapes their ampersand once more, so
 * the file holds "&amp;#xHH;".  Reading undoes both.  Before parsing, the
 * whole file has its control bytes and bytes 0x80-0xFF escaped the same way,
 * so any byte sequence parses.
 *
 * Safety: documents are at most 10 MiB; they are parsed without network
 * access, with no DTD loaded and no entity substituted, and a document with
 * a document type declaration is refused.  A save writes a temporary beside
 * the file, syncs it and renames it over the file, so a failed save leaves
 * the old file as it was.  A document has no lock of its own: its owner's
 * handle lock serialises access; only the reference count is atomic.
 */
#ifndef CASTWELL_CASTWELLFILE_H
#define CASTWELL_CASTWELLFILE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarnMsg/tarnShared.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CastwellFile CastwellFile;
struct CryptoKey;

/* An opaque value group (an element of the document); NULL: the root. */
typedef void *CastwellFileGroup;

#define CASTWELL_FILE_MAX_SIZE 0xA00000u

void CastwellFile_InitLibrary(void);

TarnError CastwellFile_Create(const char *path, const char *modeTemplatePath,
                              int32_t objectType, CastwellFile **out);
TarnError CastwellFile_Open(const char *path, CastwellFile **out, int32_t *objectType);
TarnError CastwellFile_OpenEx(const char *path, CastwellFile **out, int32_t *objectType,
                              struct CryptoKey *key);
/* Parses a document held in memory (no path). */
TarnError CastwellFile_OpenFromBuffer(const void *data, size_t length, CastwellFile **out,
                                      int32_t *objectType);
TarnError CastwellFile_Save(CastwellFile *file);
TarnError CastwellFile_SaveEx(CastwellFile *file, struct CryptoKey *key);
TarnError CastwellFile_MakePersistent(CastwellFile *file, const char *path);
TarnError CastwellFile_Delete(CastwellFile *file);
TarnError CastwellFile_CopyContents(CastwellFile *to, CastwellFile *from);
void CastwellFile_AddRef(CastwellFile *file);
void CastwellFile_Release(CastwellFile *file);
const char *CastwellFile_GetPathName(CastwellFile *file);
CastwellFileGroup CastwellFile_GetRootGroup(CastwellFile *file);
int32_t CastwellFile_GetObjectType(CastwellFile *file);

TarnError CastwellFile_GetValueGroup(CastwellFile *file, CastwellFileGroup group,
                                     const char *name, int32_t index, CastwellFileGroup *out);
TarnError CastwellFile_AddValueGroup(CastwellFile *file, CastwellFileGroup group,
                                     const char *name, int32_t index, CastwellFileGroup *out);
TarnError CastwellFile_GetOrAddValueGroup(CastwellFile *file, CastwellFileGroup group,
                                          const char *name, CastwellFileGroup *out);
int32_t CastwellFile_GetNumValues(CastwellFile *file, CastwellFileGroup group,
                                  const char *name);
TarnError CastwellFile_SetStringValue(CastwellFile *file, CastwellFileGroup group,
                                      const char *name, int32_t index, const char *value);
TarnError CastwellFile_SetIntegerValue(CastwellFile *file, CastwellFileGroup group,
                                       const char *name, int32_t index, int32_t value);
TarnError CastwellFile_GetStringValueCopy(CastwellFile *file, CastwellFileGroup group,
                                          const char *name, int32_t index, char **out);
TarnError CastwellFile_GetIntegerValue(CastwellFile *file, CastwellFileGroup group,
                                       const char *name, int32_t index, int32_t *out);
TarnError CastwellFile_DeleteNthValue(CastwellFile *file, CastwellFileGroup group,
                                      const char *name, int32_t index);
TarnError CastwellFile_DeleteAllValues(CastwellFile *file, CastwellFileGroup group,
                                       const char *name);
/* access: R_OK / W_OK bits. */
bool CastwellFile_CheckAccess(const char *path, int access);
TarnError CastwellFile_CheckWritable(CastwellFile *file);

/* The escaping of values (new strings). */
char *CastwellFileEscapeText(const char *text, size_t length, bool strict, size_t *outLength);
bool CastwellFileDecodeEntities(char *text);

#ifdef __cplusplus
}
#endif

#endif
