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
   CRYPTO_ERROR_SUCCESS = 0,
   CRYPTO_ERROR_OPERATION_FAILED = 1,   /* a MAC, tag or padding check failed */
   CRYPTO_ERROR_UNKNOWN_ALGORITHM = 2,
   CRYPTO_ERROR_BAD_BUFFER_SIZE = 3,
   CRYPTO_ERROR_INVALID_OPERATION = 4,  /* also: malformed input text */
   CRYPTO_ERROR_NOMEM = 5,
   CRYPTO_ERROR_NEED_PASSWORD = 6,
   CRYPTO_ERROR_BAD_PASSWORD = 7,
   CRYPTO_ERROR_IOERROR = 8,
   CRYPTO_ERROR_UNKNOWN_ERROR = 9,
   CRYPTO_ERROR_NAME_NOT_FOUND = 10,
   CRYPTO_ERROR_NO_CRYPTO = 11,         /* OpenSSL lacks the algorithm */
   CRYPTO_ERROR_LOCK_FAILURE = 12,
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
