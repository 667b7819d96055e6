/*
 * CryptoDict: an ordered list of name=value texts whose text form carries
 * exported keys, wrapped data, key caches and key rings.  Values may hold
 * key material: every text the dictionary owns is wiped before it is freed,
 * and exported texts are secrets of the caller (Crypto_FreeSecret).
 *
 * Text form (stored in files; never change it):
 *    text   = *( entry sep ) [ entry ]
 *    entry  = name "=" value
 *    sep    = ";" (compact form) or LF (line-feed form, each entry followed
 *             by LF).  Import accepts either, also mixed, ignores empty
 *             entries and drops a CR right before an LF.
 *    name   = one or more bytes; "%", "=", ";" and the control bytes
 *             0x00-0x1F and 0x7F are written as "%" and two upper-case hex
 *             digits.
 *    value  = zero or more bytes; "%", ";" and the control bytes are escaped
 *             the same way ("=" stays as it is: a name ends at the first
 *             "=").
 *    Import refuses: an entry without "=", an empty name, "%" not followed
 *    by two hex digits, an escaped NUL, a raw NUL (except one at the very
 *    end of the given length), a name given twice, a text longer than
 *    CRYPTODICT_MAX_TEXT.  Entries keep their order.
 *    Example: {"cipher": "AES-128", "note": "a;b"} is
 *    "cipher=AES-128;note=a%3Bb" or "cipher=AES-128\nnote=a%3Bb\n".
 *
 * Errors are CryptoError codes (cryptoError.h): INVALID_OPERATION for malformed
 * text or names, NAME_NOT_FOUND for a missing name, NOMEM.
 */
#ifndef CRYPTO_CRYPTODICT_H
#define CRYPTO_CRYPTODICT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "crypto/cryptoError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CryptoDict CryptoDict;

#define CRYPTODICT_MAX_TEXT (16u * 1024 * 1024)

CryptoError CryptoDict_Create(CryptoDict **dict);
CryptoError CryptoDict_CreateAndImport(const char *text, size_t length, CryptoDict **dict);
/* Wipes and frees; NULL is accepted. */
void CryptoDict_Free(CryptoDict *dict);

/* The value (owned by the dictionary, valid until the entry changes), or ""
 * when the name is absent. */
const char *CryptoDict_Get(const CryptoDict *dict, const char *name);
/* TRUE and the value when present. */
bool CryptoDict_Lookup(const CryptoDict *dict, const char *name, const char **value);
/* A new copy of the value (Crypto_FreeSecretString), NULL when absent. */
char *CryptoDict_GetCopy(const CryptoDict *dict, const char *name);
/* Replaces the value of an existing name in place, else appends. */
CryptoError CryptoDict_Set(CryptoDict *dict, const char *name, const char *value);
/* Removes the name; an absent name is not an error. */
CryptoError CryptoDict_Unset(CryptoDict *dict, const char *name);
/* The value decoded from base64 into new bytes (Crypto_FreeSecret);
 * NAME_NOT_FOUND when absent, INVALID_OPERATION when it is not base64. */
CryptoError CryptoDict_GetBase64(const CryptoDict *dict, const char *name, uint8_t **bytes,
                                 size_t *length);
CryptoError CryptoDict_SetBase64(CryptoDict *dict, const char *name, const uint8_t *bytes,
                                 size_t length);
/* Decimal unsigned values ("0" to "18446744073709551615", no sign, no
 * blanks); INVALID_OPERATION for any other text. */
CryptoError CryptoDict_GetUint64(const CryptoDict *dict, const char *name, uint64_t *value);
CryptoError CryptoDict_SetUint64(CryptoDict *dict, const char *name, uint64_t value);

size_t CryptoDict_Count(const CryptoDict *dict);
/* The index-th entry in order; FALSE when out of range. */
bool CryptoDict_GetEntry(const CryptoDict *dict, size_t index, const char **name,
                         const char **value);

/* The text form, NUL-terminated, length without the NUL; free it with
 * Crypto_FreeSecret.  lineFeeds selects the line-feed form. */
CryptoError CryptoDict_Export(const CryptoDict *dict, bool lineFeeds, char **text, size_t *length);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/scopeGuard.h"

namespace norvane {

/* A crypto dictionary freed with CryptoDict_Free. */
using OwnedCryptoDict = Owned<CryptoDict, CryptoDict_Free>;

} // namespace norvane
#endif

#endif
