/*
 * Device labels of the per-port back ends: a word and a decimal number,
 * written exactly as the queries write them ("ethernet3", "serial12").
 *
 * A label with anything after the number, a sign, a leading zero or a
 * number above the object's last slot is refused: keys are built from the
 * label, so any other spelling would name keys that no query reads, or,
 * with a line break or "=" after the number, keys the user never named.
 */
#ifndef ZESTROOFFLINE_ZESTROOFFLINELABEL_H
#define ZESTROOFFLINE_ZESTROOFFLINELABEL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* TRUE (with *number, may be NULL) when label is word followed by a number
 * from 0 to last in its shortest decimal spelling. */
bool ZestroOfflineParseLabel(const char *label, const char *word, uint32_t last,
                             uint32_t *number);

#ifdef __cplusplus
}
#endif

#endif
