/*
 * The floppy library: the back end of an emulated floppy controller.  This
 * build holds its default host device names only; the I/O path comes with
 * the library's own step.
 */
#ifndef FLOPPYLIB_FLOPPYLIB_H
#define FLOPPYLIB_FLOPPYLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "/dev/fd0" .. "/dev/fd3" for units 0 to 3, "/dev/fd0" for any other;
 * a constant the caller does not free. */
const char *FloppyLib_DefaultDevice(uint32_t index);

#ifdef __cplusplus
}
#endif

#endif
