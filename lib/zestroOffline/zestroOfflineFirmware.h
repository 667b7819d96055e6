/*
 * What the firmware and platform-state back ends share with the other back ends.
 */
#ifndef ZESTROOFFLINE_ZESTROOFFLINEFIRMWARE_H
#define ZESTROOFFLINE_ZESTROOFFLINEFIRMWARE_H

#include <stdbool.h>

#include "config/configOps.h"
#include "guestOS/guestOS.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The id of "guestOS", else of "hint.guestOS"; GUEST_OS_UNKNOWN without. */
GuestOSType ZestroOfflineGuestId(ConfigOps *ops);
/* TRUE for a non-empty text that can stand in a key name the loader reads
 * back: printable ASCII without white space, "#" or "=". */
bool ZestroOfflineIsKeyWord(const char *text);

#ifdef __cplusplus
}
#endif

#endif
