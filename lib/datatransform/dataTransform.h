/*
 * Data-transform stages: a byte-stream pipeline of stages, each processing
 * bytes and passing them to its next stage.  A write chain is entered at its
 * outermost stage (compression, then encryption) and ends in a file sink; a
 * read chain is entered at its outermost stage and ends in a file source.
 * Envelope files (dataTransformEnvelope.h) are written and read through such
 * chains.
 *
 * Contract of a stage:
 * - read(stage, destination, size, out count, messages): TRUE on success;
 *   the count is the number of bytes delivered (at most size, possibly
 *   fewer, possibly 0), or DATATRANSFORM_END once the stream has ended.
 * - write(stage, final, bytes, length, messages): TRUE on success; final is
 *   1 on the last call of the stream (the bytes may then be empty).  On the
 *   final call a stage flushes what it holds, writes its trailer and makes
 *   a final call on its next stage.
 * - Every failure appends exactly one localisable message to the caller's
 *   list and returns FALSE (a constructor returns NULL); after a failure a
 *   chain is only fit to be destroyed.  Buffers that held keys or plaintext
 *   are zeroed before they are freed.
 *
 * Stored formats (these bytes are in files; never change them).  All
 * integers are little-endian.
 *
 * 1. Sector-cipher stream: the data in 512-byte sectors (the last one
 *    completed with random bytes), then one 4096-byte padding footer, all
 *    encrypted with CryptoSector_Crypt and consecutive sector numbers from
 *    0.  Padding footer (plaintext):
 *       0     3584  random bytes
 *       3584  504   "DataTransformCryptoFooter", NUL-padded
 *       4088  4     u32 padding count (random bytes added to the data)
 *       4092  4     u32 footer version 2
 *    A version 1 footer is the last 512 bytes alone (no random prefix);
 *    readers accept it.
 *
 * 2. Authenticated stream (AEAD ciphers): the header bytes given to the
 *    writer (in clear, authenticated), then the data padded with random
 *    bytes to a multiple of 4096, then the padding footer above (padding
 *    count up to 4095), all encrypted as one AEAD message whose AAD is the
 *    header followed by the content of the AAD stream; then the tag footer,
 *    in clear:
 *       0     32    "DataTransformAeadFooter", NUL-padded
 *       32    t     the authentication tag
 *       32+t  ...   zero up to offset 4087
 *       4088  4     u32 tag length t, 1 to 4055
 *       4092  4     u32 tag footer version 1
 *
 * 3. Deflate stages: zlib framing (window bits 15) or gzip framing (31);
 *    an inflater with gzip framing reads consecutive gzip members as one
 *    stream.
 *
 * Callers: the envelope code (dataTransformEnvelope.h) and its tests.
 */
#ifndef DATATRANSFORM_DATATRANSFORM_H
#define DATATRANSFORM_DATATRANSFORM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MsgList MsgList;
typedef struct CryptoKey CryptoKey;
typedef struct DataTransform DataTransform;

/* The count of a read at the end of the stream. */
#define DATATRANSFORM_END ((size_t)-1)

/* Size of every stage's working buffers. */
#define DATATRANSFORM_CHUNK_SIZE (1024 * 1024)

#define DATATRANSFORM_FOOTER_SIZE 4096
#define DATATRANSFORM_FOOTER_V1_SIZE 512
#define DATATRANSFORM_CRYPTO_FOOTER_NAME "DataTransformCryptoFooter"
#define DATATRANSFORM_AEAD_FOOTER_NAME "DataTransformAeadFooter"

typedef bool (*DataTransformReadFn)(DataTransform *stage, void *destination, size_t size,
                                    size_t *count, MsgList **messages);
typedef bool (*DataTransformWriteFn)(DataTransform *stage, int final, const void *bytes,
                                     size_t length, MsgList **messages);
typedef void (*DataTransformDestroyFn)(DataTransform *stage);

/* The common head of every stage; the stage's own state follows it. */
struct DataTransform {
   DataTransformReadFn read;        /* NULL: not a reading stage */
   DataTransformWriteFn write;      /* NULL: not a writing stage */
   DataTransformDestroyFn destroy;  /* NULL: nothing to release */
   DataTransform *next;             /* NULL for a source or a sink */
};

bool DataTransform_Read(DataTransform *stage, void *destination, size_t size, size_t *count,
                        MsgList **messages);
bool DataTransform_Write(DataTransform *stage, int final, const void *bytes, size_t length,
                         MsgList **messages);
/* Destroys the next stage first, then the stage itself; NULL is allowed. */
void DataTransform_Destroy(DataTransform *chain);

/*
 * A descriptor open for reading at offset, or -1.  "-" is standard input,
 * whose first offset bytes are read and dropped.
 */
int DataTransform_OpenInput(const char *path, int64_t offset, MsgList **messages);

/* File source: reads the descriptor (closed when the stage is destroyed). */
DataTransform *DataTransform_CreateFdSource(int fd, MsgList **messages);
DataTransform *DataTransform_CreateFileSource(const char *path, int64_t offset,
                                              MsgList **messages);

/*
 * File sink on path ("-": standard output), created with the mode bits.
 * The bytes go to a temporary file beside path that replaces it only when
 * the final call has flushed and synced everything, so that a stream that
 * fails half way leaves neither a file that looks complete nor a damaged
 * old one; a sink destroyed before its final call removes its temporary.
 * The leading bytes, when given, are written first.
 */
DataTransform *DataTransform_CreateFileSink(const char *path, const void *leading,
                                            size_t leadingLength, mode_t mode,
                                            MsgList **messages);
/* A sink on a descriptor, first positioned at offset when it is not
 * negative.  The sink takes the descriptor: it is closed on destroy and on
 * failure. */
DataTransform *DataTransform_CreateFdSink(int fd, int64_t offset, MsgList **messages);

/*
 * The cipher and compression constructors below take a next stage that
 * the new stage owns from then on (DataTransform_Destroy destroys it); on
 * failure next stays the caller's.
 */

/* Sector cipher (format 1); iv holds the cipher's IV size of bytes.  A
 * lenient reader accepts streams cut short (crash dumps): it delivers the
 * whole sectors it has and ends without a footer. */
DataTransform *DataTransform_CreateCipherWriter(const CryptoKey *key, const uint8_t *iv,
                                                DataTransform *next, MsgList **messages);
DataTransform *DataTransform_CreateCipherReader(bool lenient, const CryptoKey *key,
                                                const uint8_t *iv, DataTransform *next,
                                                MsgList **messages);

/* Authenticated encryption (format 2).  aad (not owned, may be NULL) is a
 * reading stage whose whole content is authenticated after the header.
 * The reader delivers the bytes of earlier chunks before the tag is
 * checked; a failed check fails the last read. */
DataTransform *DataTransform_CreateAeadWriter(const CryptoKey *key, const uint8_t *iv,
                                              const void *header, size_t headerLength,
                                              DataTransform *aad, DataTransform *next,
                                              MsgList **messages);
DataTransform *DataTransform_CreateAeadReader(const CryptoKey *key, const uint8_t *iv,
                                              const void *header, size_t headerLength,
                                              DataTransform *aad, DataTransform *next,
                                              MsgList **messages);

/* Deflate (level -1: zlib's default) and inflate. */
DataTransform *DataTransform_CreateDeflate(int level, bool gzipFraming, DataTransform *next,
                                           MsgList **messages);
DataTransform *DataTransform_CreateInflate(bool gzipFraming, DataTransform *next,
                                           MsgList **messages);

#ifdef __cplusplus
}
#endif

#endif
