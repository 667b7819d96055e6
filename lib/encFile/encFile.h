/*
 * Encrypted files: a file stored under a key, optionally compressed, with
 * an authenticated header and authenticated blocks, read and written at any
 * offset through a handle with one position, and rewritten under another key
 * through a temporary and an atomic rename.  A NULL key is a plain file: the
 * bytes as they are, no header, every call going straight to FileIO.
 *
 * File layout, version 1 (every reader and writer relies on it byte for
 * byte; integers little-endian):
 *
 *    file = header || record 0 || record 1 || ... || record N-1, and it ends
 *           right after record N-1 (any other size is corrupt).
 *
 *    header, 64 bytes:
 *       0   8  magic "NVENCFIL"
 *       8   4  version, 1
 *       12  4  flags: bit 0 compressed, bit 1 no MAC; other bits zero
 *       16  8  plaintext length L
 *       24  4  block size B: a power of two from 512 to 1048576 (this
 *              library writes 65536)
 *       28  4  zero
 *       32  16 nonce: random, new for every file created or rewritten
 *       48  16 the first 16 bytes of HMAC-SHA-256(Kh, bytes 0 to 47)
 *
 *    keys: K the raw bytes of the caller's key (CryptoKey_GetKeyData; any
 *    cipher), and
 *       Kd = HKDF-SHA-256(IKM K, salt nonce, info "norvane encFile v1 data"), 32 bytes
 *       Kh = HKDF-SHA-256(IKM K, salt nonce, info "norvane encFile v1 header"), 32 bytes
 *
 *    blocks: N = ceil(L / B); block i holds plaintext bytes i*B up to
 *    min(L, (i+1)*B), n_i bytes.  Its record:
 *       not compressed:  IV (12) || C (n_i) || T (16)
 *                        at offset 64 + i * (28 + B); every record but the
 *                        last is full
 *       compressed:      W (4) || IV (12) || C (W & 0x7fffffff) || T (16)
 *                        back to back from offset 64; W bit 31 set: the
 *                        payload is the n_i bytes themselves; clear: it is a
 *                        FastLZ block (fastlz/fastlz.h) expanding to n_i
 *                        bytes, at most FASTLZ_BOUND(n_i) long
 *       IV: 12 random bytes, new at every write of the record
 *       C || T = AES-256-GCM(Kd, IV, AAD, payload),
 *       AAD = le64(i) || le32(n_i) || le32(W, 0 when not compressed)
 *    With the no-MAC flag every T is left out (C alone: AES-256-CTR under
 *    Kd from the counter block IV || 00 00 00 02, as GCM encrypts); the
 *    header keeps its MAC.
 *
 * Results: codes below 12 are FileIO's (file/fileIO.h); 12 to 19 are below.
 * A wrong key shows as ENCFILE_BADMAC at open.  Compressed files take
 * writes only at or past the end (appends, and whole rewrites after
 * truncating); other writes give ENCFILE_UNSUPPORTED and change nothing.
 *
 * A handle has one position; one caller at a time.  Pending changes reach
 * the file at Flush and Close.
 */
#ifndef ENCFILE_ENCFILE_H
#define ENCFILE_ENCFILE_H

#include <stdbool.h>
#include <stdint.h>
#include <stddef.h>

#include "crypto/crypto.h"
#include "file/fileIO.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ENCFILE_MAGIC "NVENCFIL"
#define ENCFILE_VERSION 1
#define ENCFILE_HEADER_SIZE 64
#define ENCFILE_BLOCK_SIZE 65536
#define ENCFILE_MIN_BLOCK_SIZE 512
#define ENCFILE_MAX_BLOCK_SIZE 1048576
#define ENCFILE_IV_SIZE 12
#define ENCFILE_TAG_SIZE 16
#define ENCFILE_RAW_BLOCK 0x80000000U

/* Creation flags and header flags. */
#define ENCFILE_FLAG_COMPRESSED 0x1U
#define ENCFILE_FLAG_NO_MAC     0x2U

typedef int EncFileError;

#define ENCFILE_SUCCESS     0
#define ENCFILE_BADMAGIC    12   /* not an encrypted file */
#define ENCFILE_BADVERSION  13
#define ENCFILE_BADMAC      14   /* header or block fails its MAC: damage or wrong key */
#define ENCFILE_NOMEM       15
#define ENCFILE_CORRUPT     16   /* sizes or fields that cannot be */
#define ENCFILE_CRYPTO      17   /* the crypto library failed */
#define ENCFILE_NEEDKEY     18   /* an encrypted file given no usable key */
#define ENCFILE_UNSUPPORTED 19   /* a write inside a compressed file */

typedef struct EncFileHandle EncFileHandle;
typedef struct EncFileRewrite EncFileRewrite;

/*
 * Opens or creates path with FileIO's access bits and open action.  With a
 * key, an existing non-empty file must carry a valid header (its own flags
 * hold; flags is for new files); a new or empty file opened for writing gets
 * a fresh header with flags.  A key is borrowed for the call; the handle
 * keeps what it derives from it.
 */
EncFileError EncFile_OpenEx(EncFileHandle **file, const char *path, uint32_t access,
                            FileIOOpenAction action, int mode, uint32_t flags,
                            CryptoKey *key);
/* EncFile_OpenEx with mode 0600 and no flags. */
EncFileError EncFile_Open(EncFileHandle **file, const char *path, uint32_t access,
                          FileIOOpenAction action, CryptoKey *key);
/*
 * Whether path's header verifies under key (its MAC is good and its fields
 * can be), and the plaintext length it records and the file's size, without
 * opening the file for I/O: nothing after the header is checked.  Follows no
 * link, never waits, and takes regular files only (anything else is
 * ENCFILE_BADMAGIC).  A wrong key or a changed header is ENCFILE_BADMAC.
 */
EncFileError EncFile_CheckHeader(const char *path, CryptoKey *key, uint64_t *length,
                                 uint64_t *fileSize);
/* Flushes and closes; non-zero when something failed (the handle is freed
 * in every case).  NULL is accepted. */
int EncFile_Close(EncFileHandle *file);
/* Writes the pending block and the header. */
EncFileError EncFile_Flush(EncFileHandle *file);
/* The new position (it may pass the end), or -1. */
int64_t EncFile_Seek(EncFileHandle *file, int64_t offset, FileIOSeekOrigin whence);
/* FILEIO_EOF when the end came before length bytes (*bytesRead tells how
 * many arrived). */
EncFileError EncFile_Read(EncFileHandle *file, void *buffer, size_t length, size_t *bytesRead);
/* Writing past the end fills the gap with zero bytes. */
EncFileError EncFile_Write(EncFileHandle *file, const void *buffer, size_t length,
                           size_t *bytesWritten);
bool EncFile_Truncate(EncFileHandle *file, uint64_t length);
/* The plaintext length, or -1. */
int64_t EncFile_GetSize(EncFileHandle *file);
FileIODescriptor *EncFile_GetFileIO(EncFileHandle *file);
/* The header flags (0 for a plain file). */
uint32_t EncFile_GetFlags(EncFileHandle *file);

/*
 * Rewrite under another key (either may be NULL: plain): Begin writes the
 * whole content, with the old file's flags, into the temporary beside path
 * (path with "~" appended), End puts it in place by an atomic rename, Free
 * releases the record and removes a temporary that End did not place.
 * Until End the old file is untouched.
 */
EncFileError EncFile_BeginRewrite(const char *path, CryptoKey *oldKey, CryptoKey *newKey,
                                  EncFileRewrite **rewrite);
EncFileError EncFile_EndRewrite(EncFileRewrite *rewrite);
void EncFile_FreeRewrite(EncFileRewrite *rewrite);

/*
 * "@&!*@*@(msg.encfile.<id>)<text>" for 12 to 19: badMagic "Not an encrypted
 * file.", badversion "Unsupported encrypted file version.", badmac "The file
 * is damaged or the key is wrong.", nomem "Out of memory.", corrupt "The
 * encrypted file is corrupt.", crypto "Encryption operation failed.", needkey
 * "A key is needed to open the encrypted file.", unsupported "Compressed
 * encrypted files can only be appended to or rewritten whole."; other codes:
 * FileIO_MsgError.
 */
const char *EncFile_MsgError(EncFileError error);

#ifdef __cplusplus
}
#endif

#endif
