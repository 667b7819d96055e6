/*
 * The guest-facing facets' own mockup entries, installed after the
 * generated initialisers by the mockup client's initialisation (once,
 * under its lock).
 */
#ifndef ZESTROONLINE_ZESTROONLINEGUESTMOCKUP_H
#define ZESTROONLINE_ZESTROONLINEGUESTMOCKUP_H

#include "zestro/zestroFields.h"
#include "zestroOnline/zestroOnline.h"

#ifdef __cplusplus
extern "C" {
#endif

void ZestroOnlineGuestMockupOverrides(void);

/* The mockup's own queries of three guest facets (the mockup table's
 * entry 1): GuestAppMonitor both fields 0; GuestInfo from the keys
 * "zestro.mockup.ipAddress", "zestro.mockup.hostName",
 * "zestro.mockup.toolsBuildNumber" (7201), "zestro.mockup.screenWidth" and
 * "zestro.mockup.screenHeight" (100 each) and "guestOS"; GuestPeriodic the
 * uptime "zestro.mockup.guestUptime" (2592000) and no disks.  A one-shot
 * query succeeds; a registration (out NULL) is never answered. */
void ZestroMockupQuery_GuestAppMonitor(ZestroOnline *handle, ZestroCallback callback,
                                       void *clientData, ZestroClientFieldsGuestAppMonitor **out);
void ZestroMockupQuery_GuestInfo(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                                 ZestroClientFieldsGuestInfo **out);
void ZestroMockupQuery_GuestPeriodic(ZestroOnline *handle, ZestroCallback callback,
                                     void *clientData, ZestroClientFieldsGuestPeriodic **out);

#ifdef __cplusplus
}
#endif

#endif
