/*
 * Internal interface of the code-set layer, shared by codeset.cc (the common
 * front and the ICU back end) and codesetOld.cc (the iconv back end and the
 * layer's own UTF-16 coding), and by their tests.  Not a library interface.
 */
#ifndef MISC_CODESETINT_H
#define MISC_CODESETINT_H

#include <stdbool.h>
#include <stddef.h>

#include "core/dynbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The current code set computed anew from the environment and the locale
 * (CodeSet_GetCurrentCodeSet keeps the first answer).  Caller frees. */
char *CodeSet_ComputeCurrentCodeSet(void);

/* Chooses the back end (tests run both; the process keeps the first choice). */
void CodeSet_SelectBackEnd(bool useIcu);

/* Appends four zero bytes to a filled buffer and hands it out; frees it and
 * returns false when ok is false or the terminator cannot be added. */
bool CodeSetDbToResult(bool ok, DynBuf *db, char **bufOut, size_t *sizeOut);

/* iconv back end. */
bool CodeSetOld_GenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                                   const char *codeOut, unsigned int mode, DynBuf *db);
bool CodeSetOld_Validate(const char *buffer, size_t size, const char *encodingName);
bool CodeSetOld_Init(void);

/* The layer's own UTF-16LE coding, strict. */
bool CodeSetOld_Utf16leToUtf8Db(const char *bufIn, size_t sizeIn, DynBuf *db);
bool CodeSetOld_Utf8ToUtf16leDb(const char *bufIn, size_t sizeIn, DynBuf *db);

#ifdef __cplusplus
}
#endif

#endif
