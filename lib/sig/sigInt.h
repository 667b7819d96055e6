/*
 * Internals of the signal module shared with its tests: the core-dump child,
 * the core-file naming and the bounded reader of kernel settings.  Nothing
 * outside lib/sig includes this.
 */
#ifndef SIG_SIGINT_H
#define SIG_SIGINT_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Has a child dump core; its pid, or -1 when no core was dumped. */
int SigCoreDumpViaChild(void);
/* The core file of the process pid as the kernel's core pattern names it (a
 * new text, caller frees), or NULL when it cannot be told. */
char *SigGetCoreFileName(int pid);
/* TRUE when the whole host file (through the host-path seam) was read in
 * fewer than size bytes; one trailing newline is dropped. */
bool SigReadProcFile(const char *path, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
