/*
 * The text form of a disk's scheduling caps (sched.<label>.throughputCap,
 * sched.<label>.bandwidthCap).  In memory a cap is an int64: -1 no cap, -2
 * off, else a rate in the key's unit (shift 0: operations per second;
 * shift 10: KiB per second).  The text is "none", "off", or a decimal
 * number below 2^32, optional blanks or tabs and an optional unit letter
 * (either case): k, m, g, t, p, e multiply by 2^10 ... 2^60 relative to
 * the shift (saturating at INT64_MAX), j shifts right by it.  A bare 0
 * reads as off; "0k" is zero.
 */
#ifndef ZESTROOFFLINE_ZESTROOFFLINEDISKCAP_H
#define ZESTROOFFLINE_ZESTROOFFLINEDISKCAP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* key only names the setting in log lines. */
int64_t ZestroOfflineDiskReadCap(const char *text, int shift, const char *key);
/* The text stored for value ("none" for every value below -2 or -1). */
void ZestroOfflineDiskCapText(int64_t value, int shift, char *out, size_t outSize);

#ifdef __cplusplus
}
#endif

#endif
