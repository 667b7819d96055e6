/*
 * Device labels of the back ends and the answer of their search methods.
 * A label is accepted only as the queries write it, "<word><number>" with
 * the number in decimal without leading zeros, so nothing a caller appends
 * after the number can reach a key name.
 */
#ifndef ZESTROOFFLINE_ZESTROOFFLINELABELS_H
#define ZESTROOFFLINE_ZESTROOFFLINELABELS_H

#include <stdbool.h>
#include <stdint.h>

#include "text/msgList.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TRUE, with the number, for "<word><n>" with n <= maxNumber; otherwise
 * FALSE with msg.zestro.invalidDeviceLabel appended. */
bool ZestroOfflineCheckNumberedLabel(const char *label, const char *word, uint32_t maxNumber,
                                     uint32_t *number, MsgList **messages);
/* TRUE when label is exactly "<adapter><bus>:<unit>". */
bool ZestroOfflineLabelIsExact(const char *label, const char *adapter, uint32_t bus,
                               uint32_t unit);
/* The answer of a search: msg.zestro.findFirstFree with found and the text. */
void ZestroOfflineAppendSearchResult(MsgList **messages, int32_t found, const char *result);

#ifdef __cplusplus
}
#endif

#endif
