/*
 * Reading a secret line from a terminal: echo switched off and restored on
 * every way out, also when a termination signal arrives while it is off (the
 * handler restores the terminal, then lets the signal take its course), and
 * the line read from the descriptor byte by byte so that no stdio buffer
 * keeps a copy.  One terminal at a time per process.
 */
#ifndef USER_CONSOLEECHO_H
#define USER_CONSOLEECHO_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CONSOLE_ECHO_OK        0
#define CONSOLE_ECHO_NO_ATTRS  (-1)   /* tcgetattr failed: no terminal */
#define CONSOLE_ECHO_NOT_SET   (-2)   /* tcsetattr failed; nothing changed */

/* Clears clearFlags (ECHO and friends) in fd's local modes, TCSAFLUSH. */
int ConsoleEcho_Off(int fd, unsigned int clearFlags);
/* Puts back the saved modes; FALSE when tcsetattr failed (the signal
 * handlers are put back either way). */
bool ConsoleEcho_Restore(void);
/*
 * One line into buffer (NUL-terminated, the line feed dropped; bytes beyond
 * size - 1 are read and dropped).  -1, the buffer wiped, at end of input
 * before any byte, on a read error, or when a termination signal arrived.
 */
ssize_t ConsoleEcho_ReadLine(int fd, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
