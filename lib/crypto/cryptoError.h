/*
 * The crypto library's result codes and their message texts.  The codes
 * are plain integers that other libraries translate (the automation API
 * maps them to its own errors), so their values never change.
 */
#ifndef CRYPTO_CRYPTOERROR_H
#define CRYPTO_CRYPTOERROR_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum CryptoError {
#define CRYPTO_ERROR(name, value, id, text) CRYPTO_ERROR_##name = value,
#include "crypto/cryptoErrors.def"
} CryptoError;

#define CRYPTO_ERROR_COUNT 13

/* "@&!*@*@(msg.crypto.crypto.<name>)<text>"; codes outside the table give
 * "@&!*@*@(msg.crypto.crypto.inval)Unknown crypto error".  Static text. */
const char *Crypto_MsgError(CryptoError error);
/* The same text without the message id. */
const char *Crypto_Err2String(CryptoError error);

#ifdef __cplusplus
}
#endif

#endif
