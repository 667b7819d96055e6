/*
 * Undo points: the legacy snapshot state of old configurations.  This
 * build has the library's process-wide mode only; the undo-point state of a
 * configuration comes with the rest of the library.
 */
#ifndef UNDOPOINT_UNDOPOINT_H
#define UNDOPOINT_UNDOPOINT_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* mode TRUE: the library runs inside the VM process. */
void Undopoint_SetMode(bool mode);

#ifdef __cplusplus
}
#endif

#endif
