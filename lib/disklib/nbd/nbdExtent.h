/*
 * The network block device extent (type "nbd"): the table, the callback
 * switch and the connection a link of an NBD export talks to.
 */
#ifndef DISKLIB_NBDEXTENT_H
#define DISKLIB_NBDEXTENT_H

#include <stdbool.h>

#include "disklib/extent/extentInterface.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const ExtentInterface NbdExtentInterface;

/* Only turning the callback off is supported: on gives INVAL. */
DiskLibError NbdExtentSetCallback(DiskExtent *extent, bool on);
/* The client's connection of an open NBD extent; NULL for any other. */
void *NbdExtentConnection(DiskExtent *extent);

#ifdef __cplusplus
}
#endif

#endif
