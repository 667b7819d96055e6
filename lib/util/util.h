/*
 * Small utilities several libraries share: log throttling by count,
 * hexadecimal dumps, dotted version comparison, a getopt front end over an
 * option table, sibling file names, process exit, the root test, a UTF-8 front
 * end of dlopen, the djb2 decimal hash the on-disk lock writes as its location
 * checksum, an ascending comparator of unsigned 64-bit values, and the
 * Lamport-number callback of the lock scanner.
 *
 * Every function is stateless; new strings belong to the caller (free()).
 */
#ifndef MISC_UTIL_H
#define MISC_UTIL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define UTIL_NORETURN __attribute__((noreturn))
#else
#define UTIL_NORETURN
#endif

bool Util_ThrottleCount(uint32_t count);

bool Util_HexEncode(char *buffer, size_t bufferSize, const void *bytes, size_t count,
                    char separator);
bool Util_HexEncodeSpaced(char *buffer, size_t bufferSize, const void *bytes, size_t count);

int Util_CompareVersionStrings(const char *a, const char *b);

/* Argument kinds of UtilOption. */
#define UTIL_NO_ARGUMENT       0
#define UTIL_REQUIRED_ARGUMENT 1
#define UTIL_OPTIONAL_ARGUMENT 2

/* Modes of Util_GetOpt: how non-option arguments are treated. */
#define UTIL_GETOPT_PERMUTE     0   /* getopt_long's default */
#define UTIL_GETOPT_STOP        1   /* stop at the first non-option ("+") */
#define UTIL_GETOPT_IN_ORDER    2   /* return non-options as argument 1 ("-") */

/* One option; a table ends with an entry whose name is NULL and value 0.  A
 * value from 1 to 255 is also the short option character. */
typedef struct UtilOption {
   const char *name;
   int hasArg;
   int *flag;
   int val;
} UtilOption;

int Util_GetOpt(int argc, char * const *argv, const UtilOption *opts, int mode,
                bool silent);

char *Util_SiblingPath(const char *path, const char *name, const char *extension);

void Util_Exit(int status) UTIL_NORETURN;
void Util_ExitImmediately(int status) UTIL_NORETURN;
bool Util_IsRootUser(void);

void *Posix_Dlopen(const char *pathName, int flags);

char *Util_HashStringDecimal(const char *string);
int Util_CompareUint64(const void *a, const void *b);

/* Callback of the on-disk lock's scanner: raises my Lamport number to the
 * member's when that is larger; always 0 (the scan goes on). */
struct FileLockValues;
int FileLockMaxNumberCallback(const char *lockDir, const char *fileName,
                              struct FileLockValues *memberValues,
                              struct FileLockValues *myValues);

/* Internal: the short-option string of Util_GetOpt (caller frees; NULL when
 * memory runs out). */
char *UtilGetOptShortString(const UtilOption *opts, int mode, bool silent);

#ifdef __cplusplus
}
#endif

#endif
