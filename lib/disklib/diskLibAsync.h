/*
 * Completion of one outstanding request: a token counts the bytes not yet
 * reported and keeps the error of the last failing report.  Sector I/O of
 * the extents goes through DiskLibEncryptSectors.
 */
#ifndef DISKLIB_DISKLIBASYNC_H
#define DISKLIB_DISKLIBASYNC_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>

#include "disklib/diskLib.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CryptoSector CryptoSector;

typedef void (*DiskLibAsyncCompletion)(void *clientData, DiskLibError error);

typedef struct DiskLibAsyncToken DiskLibAsyncToken;

/* One object-library request issued for a token.  The token's embedded
 * pair {embeddedValue, embeddedOwner} has this layout. */
typedef struct DiskLibAsyncSubToken {
   uint64_t bytes;
   DiskLibAsyncToken *parent;
} DiskLibAsyncSubToken;

struct DiskLibAsyncToken {
   uint64_t bytesRemaining;
   DiskLibError error;
   DiskLibAsyncCompletion completion;   /* may be NULL */
   void *clientData;
   bool freeWhenDone;                   /* freed with free() after the completion */
   uint64_t embeddedValue;
   DiskLibAsyncToken *embeddedOwner;    /* NULL while the embedded sub-token is free */
};

/* Reports bytes finished with error; the completion runs once nothing
 * remains. */
void DiskLibAsyncTokenDone(DiskLibAsyncToken *token, uint64_t bytes, DiskLibError error);
DiskLibAsyncSubToken *DiskLibAsyncTokenNew(DiskLibAsyncToken *token, uint64_t bytes);
/* An ObjLibCompletion for a sub-token passed as client data. */
void DiskLibAsyncTokenComplete(void *subToken, uint32_t unused, uint64_t unusedBytes,
                               ObjLibError objError);

/*
 * Sector I/O at a byte offset of an object.  Without a cipher the request
 * goes to the object library unchanged (completion NULL: synchronous).
 * With one, every 512-byte sector is encrypted or decrypted through a
 * bounce buffer, sector numbers counting up from firstSector (formats in
 * diskLibEncrypt.h, which implements it).  With a completion the answer is
 * pending and the completion runs once.
 */
ObjLibError DiskLibEncryptSectors(CryptoSector *cipher, ObjLibHandle handle,
                                  struct iovec *entries, uint32_t numEntries, bool write,
                                  uint64_t byteOffset, uint64_t byteLength,
                                  ObjLibCompletion completion, void *clientData,
                                  uint64_t firstSector);

#ifdef __cplusplus
}
#endif

#endif
