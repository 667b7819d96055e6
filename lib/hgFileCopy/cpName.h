/*
 * CPName: the platform-neutral path of every name in a SHAREFS request, its
 * components separated by single NUL bytes, no leading separator; its length
 * runs to the end of the last component.  Guest paths given by callers get
 * root components ("root", then "drive" or "unc" for Windows guests); host
 * names are escaped so that characters a host file name cannot hold survive
 * a round trip.
 *
 * Escaping on this host: "/" is illegal and written as "!%"; a "%" that
 * could be read as the end of such a sequence is written as "]%".  Every
 * escape adds one byte.
 *
 * Failures come back as -1 (1 for CPName_ConvertFromRoot) with a log line
 * naming the function; nothing here ends the process.
 */
#ifndef HGFILECOPY_CPNAME_H
#define HGFILECOPY_CPNAME_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CPNAME_BUFFER_SIZE 6144

int CPName_GetComponent(const char *begin, const char *end, const char **next);
/* The last occurrence of byte in the first length bytes, or NULL. */
const char *CPNameFindLast(const char *buffer, size_t length, char byte);
void CPName_CharToNul(char *buffer, size_t length, char byte);
void CPName_NulToChar(char *buffer, size_t length, char byte);
void CPName_ReplaceByte(char *buffer, size_t length, char from, char to);
/* Printable form for logs ("|" for NUL, cut to 124 bytes and "..."); one
 * buffer per thread, valid until that thread's next call. */
const char *CPNameToLogString(const char *name, size_t length);

int CPNameSplitPath(const char *path, size_t bufferSize, char *buffer, char delimiter);
int CPName_FromPosixPath(const char *path, size_t bufferSize, char *buffer);
int CPName_FromPosixPathRelative(const char *path, size_t bufferSize, char *buffer);
int CPName_FromWindowsPath(const char *path, size_t bufferSize, char *buffer);
int CPName_FromPosixRoot(const char *path, size_t bufferSize, char *buffer);
int CPName_FromWindowsRoot(const char *path, size_t bufferSize, char *buffer);
/* A caller's guest path into a CPNAME_BUFFER_SIZE buffer; -1 when refused. */
int HGFileCopyRemotePathToCPName(const char *path, char *buffer, bool windowsGuest);

int CPNameConvertFrom(const char **name, size_t *size, size_t *room, char **buffer,
                      char separator);
int CPNameEscapeAndConvertFrom(const char **name, size_t *size, size_t *room, char **buffer,
                               char separator);
int CPName_ToPosixPath(const char *name, size_t size, size_t room, char *buffer);
int CPName_ConvertFromRoot(const char **name, size_t *size, size_t *room, char **buffer);

int SharefsEscape_GetSize(const char *name, size_t size);
int SharefsEscape_Apply(const char *name, size_t size, size_t bufferSize, char *buffer);
int SharefsEscape_Restore(char *name, size_t length);

/* New copies the caller frees; on this host the bytes are unchanged. */
bool SharefsNameToFormC(const char *name, size_t size, char **copy, size_t *copySize);
bool SharefsNameToHostForm(const char *name, size_t size, char **copy, size_t *copySize);
/* The printable last component of a host path, a new text. */
char *HGFileCopyDisplayName(const char *path);

#ifdef __cplusplus
}
#endif

#endif
