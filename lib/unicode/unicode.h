/*
 * The unicode layer: UTF-8 inside, other encodings only at the edges.  This
 * header gathers the layer's interface and its process set-up: a program's
 * main calls Unicode_Init first thing, which selects the code-set back end
 * and replaces the argument vector and environment by UTF-8 copies that the
 * layer owns until Unicode_Shutdown.
 */
#ifndef UNICODE_UNICODE_H
#define UNICODE_UNICODE_H

#include <stdint.h>

#include "unicode/unicodeBase.h"
#include "unicode/unicodeOperations.h"
#include "unicode/unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

void Unicode_Init(int argc, char ***argv, char ***envp);
void Unicode_InitWithDataDir(int argc, char ***argv, char ***envp, const char *icuDataDir);
/* From UTF-16LE vectors (wargv has argc + 1 entries, wenvp is NULL-terminated). */
void Unicode_InitWide(int argc, uint16_t **wargv, uint16_t **wenvp, char ***argv,
                      char ***envp);
/* Frees the vectors Unicode_Init handed out and the name cache; errno is kept. */
void Unicode_Shutdown(int argc, char **argv, char **envp);

#ifdef __cplusplus
}
#endif

#endif
