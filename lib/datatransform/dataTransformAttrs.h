/*
 * Envelope attributes and the envelope header.  An envelope file is a
 * 512-byte header, an attribute area of typed name/value pairs, then the
 * payload written through the data-transform chain the attributes describe
 * (dataTransformEnvelope.h builds it).  Crash dumps are stored as envelopes.
 *
 * Stored format (all integers little-endian; never change it):
 *
 * Header, 512 bytes:
 *    0    504  "DataTransformEnvelope", NUL-padded (bytes 21 to 503 zero)
 *    504  4    u32 size of the attribute area
 *    508  4    u32 envelope version, 1 or 2
 * Attribute area, right after the header: records, an end record (a u32
 * of 0), then zero bytes so that header plus area is a multiple of 4096;
 * at most 0x100000 bytes.  Record:
 *    1 byte   type, 1 to 12
 *    1 byte   the low 8 bits of the flags (bit 0: a reader that does not
 *             know the attribute may ignore it)
 *    2 bytes  reserved, 0
 *    name and its NUL (UTF-8)
 *    types 1 to 11: the value, its size of bytes (a string with its NUL)
 *    type 12: u64 size, then the bytes (none when the size is 0)
 * Records stand in the byte order of their names, so a set serialises to
 * the same bytes however it was built; re-serialising a parsed set gives
 * the file's own header and area back (the authenticated stream depends on
 * it).
 *
 * Names beginning with "_" are internal: kept in the set, never serialised,
 * cloned or visited.
 */
#ifndef DATATRANSFORM_DATATRANSFORMATTRS_H
#define DATATRANSFORM_DATATRANSFORMATTRS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MsgList MsgList;
typedef struct DataTransform DataTransform;
typedef struct DataTransformAttrs DataTransformAttrs;

/* Attribute types and their sizes. */
#define DATATRANSFORM_TYPE_INT8      1
#define DATATRANSFORM_TYPE_INT16     2
#define DATATRANSFORM_TYPE_INT32     3
#define DATATRANSFORM_TYPE_INT64     4
#define DATATRANSFORM_TYPE_UINT8     5
#define DATATRANSFORM_TYPE_UINT16    6
#define DATATRANSFORM_TYPE_UINT32    7
#define DATATRANSFORM_TYPE_UINT64    8
#define DATATRANSFORM_TYPE_VALUE32   9    /* fixed 4 bytes */
#define DATATRANSFORM_TYPE_VALUE64   10   /* fixed 8 bytes */
#define DATATRANSFORM_TYPE_STRING    11   /* UTF-8, size counts the NUL */
#define DATATRANSFORM_TYPE_BYTES     12   /* any size, 0 included */

#define DATATRANSFORM_FLAG_IGNORABLE 0x1

#define DATATRANSFORM_ENVELOPE_NAME "DataTransformEnvelope"
#define DATATRANSFORM_ENVELOPE_VERSION 2
#define DATATRANSFORM_HEADER_SIZE 512
#define DATATRANSFORM_HEADER_ALIGNMENT 4096
#define DATATRANSFORM_MAX_AREA 0x100000

/* Attribute names. */
#define DT_ATTR_CIPHER_NAME "norvane.cipherName"
#define DT_ATTR_COMPRESSION "norvane.compressionMethod"
#define DT_ATTR_CONTENT_TYPE "norvane.contentType"
#define DT_ATTR_KEY_INFO "norvane.keyInfo"
#define DT_ATTR_KEY_HASH "norvane.keyHash"
#define DT_ATTR_IV "norvane.iv"
#define DT_ATTR_INTERNAL_KEY "norvane.internal.key"
#define DT_ATTR_INTERNAL_KEY_HASH "norvane.internal.key.hash"
#define DT_ATTR_KEY_DATA "norvane.key.data"
#define DT_ATTR_CRYPTO_KEY "_envelope.cryptoKey"
#define DT_ATTR_AAD_STREAM "_envelope.aadStream"
#define DT_CONTENT_USERWORLD_DUMP "norvane.userworld.dump"
#define DT_CONTENT_BASALT_DUMP "norvane.basalt.dump"

/* Non-zero stops the walk and is returned by DataTransformAttrs_ForEach. */
typedef int (*DataTransformAttrsVisitor)(const char *name, uint32_t type, uint32_t flags,
                                         const void *data, uint64_t size, void *context);

/* NULL when memory runs out. */
DataTransformAttrs *DataTransformAttrs_Create(uint32_t version);
/* Wipes every value; NULL is allowed. */
void DataTransformAttrs_Destroy(DataTransformAttrs *set);
uint32_t DataTransformAttrs_GetVersion(const DataTransformAttrs *set);

/* Stores a private copy; data NULL with size 0 is an empty byte string
 * (type 12 only). */
bool DataTransformAttrs_Set(DataTransformAttrs *set, const char *name, uint32_t type,
                            uint32_t flags, const void *data, uint64_t size,
                            MsgList **messages);
/* Any out may be NULL; *data is the set's own copy (NULL for an empty byte
 * string).  A missing name appends its message only when messages is not
 * NULL. */
bool DataTransformAttrs_Get(const DataTransformAttrs *set, const char *name, uint32_t *type,
                            uint32_t *flags, const void **data, uint64_t *size,
                            MsgList **messages);
bool DataTransformAttrs_Remove(DataTransformAttrs *set, const char *name, MsgList **messages);
int DataTransformAttrs_ForEach(const DataTransformAttrs *set, DataTransformAttrsVisitor visitor,
                               void *context);
DataTransformAttrs *DataTransformAttrs_Clone(const DataTransformAttrs *set, MsgList **messages);
bool DataTransformAttrs_CheckMustUnderstand(const DataTransformAttrs *set);
bool DataTransformAttrs_Validate(const DataTransformAttrs *set, MsgList **messages);

/*
 * The visible attributes as records, the end record and zero bytes up to a
 * multiple of alignment; with the header in front when withHeader.  The
 * buffer is new: the caller wipes and frees it (Crypto_FreeSecret).
 */
bool DataTransformEnvelope_Serialize(const DataTransformAttrs *set, size_t alignment,
                                     bool withHeader, uint8_t **buffer, size_t *length);
bool DataTransformEnvelope_SerializeHeader(const DataTransformAttrs *set, uint8_t **buffer,
                                           size_t *length);
bool DataTransformEnvelope_ParseAttributes(const uint8_t *area, size_t size,
                                           DataTransformAttrs *set, MsgList **messages);
/* Reads and validates the header and area at the descriptor's position. */
DataTransformAttrs *DataTransformEnvelope_ReadHeader(int fd, uint32_t *version,
                                                     MsgList **messages);
DataTransformAttrs *DataTransformEnvelope_ReadFile(const char *path, int64_t offset,
                                                   uint32_t *version, MsgList **messages);

/* method: "gzip", "zlib" or "gzipHeader"; level NULL for none. */
bool DataTransformEnvelope_SetCompression(DataTransformAttrs *set, const char *method,
                                          const int *level, MsgList **messages);
/* The stage (not owned) whose content is authenticated with the payload. */
bool DataTransformEnvelope_SetAadStream(DataTransformAttrs *set, DataTransform *stage,
                                        MsgList **messages);

#ifdef __cplusplus
}
#endif

#endif
