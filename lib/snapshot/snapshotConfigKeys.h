/*
 * Which part of an encrypted VM configuration an entry belongs in: the
 * clear part (names the host reads without the key, such as the display
 * name), the encrypted part (key material and guest variables), or the
 * configuration's default.  The answers are the dictionary's selector bits,
 * so a caller ors them into the value type of a set.
 */
#ifndef SNAPSHOT_SNAPSHOTCONFIGKEYS_H
#define SNAPSHOT_SNAPSHOTCONFIGKEYS_H

#include <stdint.h>

#include "user/dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

/* DICT_PLAIN, DICT_ENCRYPTED or 0, by the key's prefix (compared with
 * case); NULL gives 0. */
DictValueType Snapshot_ConfigKeyCryptClass(const char *key);
/* Stores every entry again, as raw text, in the part its name belongs to. */
void Snapshot_ConfigPlaceKeys(Dictionary *dict);

#ifdef __cplusplus
}
#endif

#endif
