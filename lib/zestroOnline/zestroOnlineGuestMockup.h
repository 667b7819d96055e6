/*
 * The guest-facing facets' own mockup entries, installed after the
 * generated initialisers by the mockup client's initialisation (once,
 * under its lock).
 */
#ifndef ZESTROONLINE_ZESTROONLINEGUESTMOCKUP_H
#define ZESTROONLINE_ZESTROONLINEGUESTMOCKUP_H

#ifdef __cplusplus
extern "C" {
#endif

void ZestroOnlineGuestMockupOverrides(void);

#ifdef __cplusplus
}
#endif

#endif
