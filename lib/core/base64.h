/*
 * Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding) for byte values
 * carried in text.  Decoding skips white space, stops at "=" or a NUL, and
 * never writes past the output size it is given.
 */
#ifndef MISC_BASE64_H
#define MISC_BASE64_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* TRUE when the padded text and its NUL fit in dstSize; dstLen (may be NULL)
 * receives the text length, 0 on FALSE. */
bool Base64_Encode(const uint8_t *src, size_t srcLen, char *dst, size_t dstSize,
                   size_t *dstLen);
bool Base64_Decode(const char *src, uint8_t *dst, size_t dstSize, size_t *dstLen);
/* Decodes at most srcLen characters of src. */
bool Base64_ChunkDecode(const char *src, size_t srcLen, uint8_t *dst, size_t dstSize,
                        size_t *dstLen);
/* Base64_ChunkDecode(src, strlen(src), ...) without measuring src first:
 * when TRUE, the same bytes and length, and *srcLen gets strlen(src). */
bool Base64_DecodeString(const char *src, uint8_t *dst, size_t dstSize, size_t *dstLen,
                         size_t *srcLen);
/* TRUE when src, to its NUL, is whole quanta of the alphabet, the last
 * perhaps padded ("xx==", "xxx="), and not empty; *srcLen gets strlen(src).
 * Such a text decodes as one piece or in pieces cut between quanta. */
bool Base64_MeasureQuanta(const char *src, size_t *srcLen);
bool Base64_ValidEncoding(const char *src, size_t srcLen);
/* Bytes the encoded text needs, its NUL included. */
size_t Base64_EncodedLength(const uint8_t *src, size_t srcLen);
/* Bytes the text decodes to when it is padded and free of white space. */
size_t Base64_DecodedLength(const char *src, size_t srcLen);
/* New allocations; FALSE with NULL (and 0) on failure.  The caller frees. */
bool Base64_EasyEncode(const uint8_t *src, size_t srcLen, char **target);
bool Base64_EasyDecode(const char *src, uint8_t **target, size_t *targetLen);
/* *binSize: in, the buffer's size; out, the decoded length.  TRUE only when
 * the text decoded and fit. */
bool Base64_DecodeToBuffer(const char *src, uint8_t *bin, size_t *binSize);

#ifdef __cplusplus
}
#endif

#endif
