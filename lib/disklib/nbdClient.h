/*
 * The network block device client as the disk library sees it: its error
 * codes with their messages, and the entries the NBD extent and the links
 * of an NBD export call.  This host has no client: every entry answers
 * NBD_ERR_NOT_IMPLEMENTED and touches none of its arguments.  The entries
 * go through one table so that the extent's handling of a working client's
 * answers can be exercised.
 */
#ifndef DISKLIB_NBDCLIENT_H
#define DISKLIB_NBDCLIENT_H

#include <stdint.h>

#include "disklib/diskLib.h"
#include "datastruct/bitvector.h"
#include "datastruct/iovector.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum NbdError {
#define NBD_ERROR(name, value, id, text) NBD_ERR_##name = value,
#include "disklib/nbdErrors.def"
} NbdError;

/* "@&!*@*@(msg.nbd.<name>)<name>"; a code above 21 gives the invalid-code
 * message.  Constant strings. */
const char *NBD_Err2MsgString(uint32_t code);
/* The message without its id. */
const char *NBD_Err2String(uint32_t code);

/* What a client's open hands back: the connection first, then the space
 * the export takes, then a word the extent only keeps. */
typedef struct NbdClientConnection {
   void *handle;
   uint64_t spaceUsed;
   uint64_t reserved;
} NbdClientConnection;

/* An asynchronous request's end: below 256 a client code, from 256 up a
 * DiskLibError (code in bits 8-15, sub-error in bits 16-31). */
typedef void (*NbdClientDone)(void *clientData, uint32_t status);

/*
 * The entries.  Each returns an NbdError; those with a DiskLibError out
 * parameter may report a disk-library error beside NBD_ERR_DISKLIB (or
 * beside any other code).  A request answered NBD_ERR_ASYNC calls done once.
 */
typedef struct NbdClientOps {
   uint32_t (*Open)(const char *name, uint32_t openFlags, uint64_t passThrough,
                    NbdClientConnection *connection, DiskLibError *error);
   uint32_t (*Close)(void *handle, DiskLibError *error);
   uint32_t (*Read)(void *handle, IOVector *vector, DiskLibError *error);
   uint32_t (*Write)(void *handle, IOVector *vector, DiskLibError *error);
   uint32_t (*ReadAsync)(void *handle, IOVector *vector, NbdClientDone done, void *clientData,
                         DiskLibError *error);
   uint32_t (*WriteAsync)(void *handle, IOVector *vector, NbdClientDone done,
                          void *clientData, DiskLibError *error);
   uint32_t (*Sync)(void *handle, DiskLibError *error);
   uint32_t (*Wait)(void *handle);
   uint32_t (*GetAllocatedBlocks)(void *handle, uint64_t chunkSize, uint64_t start,
                                  uint64_t count, BitVector *chunks, DiskLibError *error);
   uint32_t (*SetCallback)(void *handle, void *callback, void *clientData);
   /* The disk database kept on the device. */
   uint32_t (*DDBList)(void *handle, char ***keys);
   uint32_t (*DDBGet)(void *handle, const char *key, char **value);
   uint32_t (*DDBSet)(void *handle, const char *key, const char *value);
} NbdClientOps;

/* The table in use: this host's, unless a test put another in place. */
const NbdClientOps *NBD_Client(void);
/* Tests only: NULL puts this host's table back. */
void NBD_ClientSetOpsForTest(const NbdClientOps *ops);

#ifdef __cplusplus
}
#endif

#endif
