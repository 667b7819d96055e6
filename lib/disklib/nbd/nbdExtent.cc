// Network block device extents: an adapter between the extent table and the
// NBD client, turning the client's codes into disk-library errors.  With
// this host's client no export opens; the adapter still follows the whole
// client contract, so a working client needs nothing more here.
#include <stdlib.h>
#include <string.h>

#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInt.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/nbdClient.h"
#include "disklib/nbd/nbdExtent.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

// Carries each extent operation to the table that NBD_Client() returns and brings the answer back
// as a DiskLibError. FromClient translates the answers to open, close and the allocation query,
// while TranslateNbdClientError translates transfers, where an error the client reports counts
// even beside a success code. Reads and writes return DISKLIBERR_ASYNC whichever path they take;
// their real result and byte count reach the caller through the token. An extent owns its name
// copy and the client connection from NbdOpen until NbdClose.
#define NBDLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-NBD  : " fmt, ##__VA_ARGS__)

namespace {

// head has to stay the first member, because Nbd() turns a DiskExtent pointer into this type by a
// plain cast.
struct NbdExtent {
   DiskExtent head;
   NbdClientConnection connection;
   uint64_t capacity;          /* sectors; the client reports none */
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
   char *name;
};

// Valid only for extents made by NbdOpen. Nothing is checked here, so code that may be given
// another kind compares iface first, as NbdExtentConnection does.
NbdExtent *Nbd(DiskExtent *e)
{
   return reinterpret_cast<NbdExtent *>(e);
}

/* An open, close or query answer: the client's own error when it gave
 * one with NBD_ERR_DISKLIB, else NBD with the code. */
DiskLibError FromClient(uint32_t code, DiskLibError clientError)
{
   // ASYNC counts as success because the entries translated here take no completion function that
   // could report later.
   if (code == NBD_ERR_SUCCESS || code == NBD_ERR_ASYNC) {
      return DISKLIBERR_SUCCESS;
   }
   // Without a failed clientError the code itself is converted, so a client that says
   // NBD_ERR_DISKLIB but gives no error is not taken for a success. An error set beside any other
   // code is ignored here, unlike for transfers.
   if (code == NBD_ERR_DISKLIB && DISKLIB_FAILED(clientError)) {
      return clientError;
   }
   return DiskLib_MakeErrorFromNBD(code);
}

/* A read or write answer. */
DiskLibError TranslateNbdClientError(const char *fn, uint32_t code, bool read,
                                     DiskLibError clientError)
{
   if (code == NBD_ERR_DISKLIB) {
      if (DISKLIB_SUCCEEDED(clientError)) {
         return DiskLib_MakeErrorFromNBD(code);
      }
      // IOMGR errors are returned like the others but not logged on this branch.
      if (DISKLIB_ERROR_CODE(clientError) != DISKLIBERR_IOMGR) {
         NBDLOG(DISKLIB_LOG_ERROR, "%s: NBD_Client%s failed with a disklib error: %s (%d)\n",
                fn, read ? "Read" : "Write", DiskLib_Err2String(clientError),
                (int)clientError);
      }
      return clientError;
   }
   // For the remaining codes the client's error decides first, even beside NBD_ERR_SUCCESS. Only
   // when it gave none does the code count, and then NBD_ERR_SUCCESS alone means success; ASYNC
   // has no special case as it has in FromClient.
   if (DISKLIB_SUCCEEDED(clientError)) {
      return code == NBD_ERR_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS
                                     : DiskLib_MakeErrorFromNBD(code);
   }
   NBDLOG(DISKLIB_LOG_ERROR, "%s: NBD_Client%s failed with a disklib error: %s (%d)\n", fn,
          read ? "Read" : "Write", DiskLib_Err2String(clientError), (int)clientError);
   return clientError;
}

DiskLibError NbdOpen(const ExtentOpenParams *params, const char *line, const char *,
                     size_t nodeRoom, CryptoSector *cipher, DiskExtent **out)
{
   *out = nullptr;
   // The extent stands for the whole export, unencrypted: a cipher, a start sector or a preset
   // size has no place to go in the client's Open.
   VERIFY(cipher == nullptr && params->startSector == 0 && params->sectors == 0);
   NbdClientConnection connection = {};
   DiskLibError clientError = DISKLIBERR_SUCCESS;
   uint32_t code = NBD_Client()->Open(line, params->openFlags, params->passThrough1,
                                      &connection, &clientError);
   DiskLibError err = FromClient(code, clientError);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Allocated only after the client has opened, so the failure return above has nothing to
   // release. The list node shares the allocation, directly behind the struct, which is why
   // NbdClose frees both with one call.
   NbdExtent *n = static_cast<NbdExtent *>(Util_SafeCalloc(1, sizeof(NbdExtent) + nodeRoom));
   n->head.iface = &NbdExtentInterface;
   n->head.node = nodeRoom != 0 ? reinterpret_cast<ExtentListNode *>(n + 1) : nullptr;
   n->head.params = *params;
   n->head.params.sectors = 0;
   n->connection = connection;
   n->name = Util_SafeStrdup(line);
   *out = &n->head;
   return DISKLIBERR_SUCCESS;
}

// The extent is gone afterwards whatever the client answers: a failed close is reported, but must
// not be repeated on the same pointer.
DiskLibError NbdClose(DiskExtent *e)
{
   NbdExtent *n = Nbd(e);
   DiskLibError clientError = DISKLIBERR_SUCCESS;
   uint32_t code = NBD_Client()->Close(n->connection.handle, &clientError);
   NBDLOG(DISKLIB_LOG_INFO, "NBD disk closed.\n");
   free(n->name);
   free(n);
   return FromClient(code, clientError);
}

// There is no block map for an export, so the run is passed on uncut and marked present as a
// whole.
DiskLibError NbdProcessBlock(DiskExtent *e, void *link, void *clientData, IOVector *vector,
                             DiskLibAsyncToken *token, void *extra, uint32_t requestFlags)
{
   return Extent_HandRun(link, clientData, e, vector, token, EXTENT_DISPOSITION_PRESENT, extra,
                         requestFlags);
}

// What the completion needs once NbdDoRWv has returned. It lives on the heap because the client is
// given both its address and that of clientError; TranslateNbdClientErrorEx frees it.
struct AsyncRequest {
   DiskLibAsyncToken *token;
   IOVector *vector;
   bool read;
   DiskLibError clientError;
};

// Ends an asynchronous request, called either by the client or directly by NbdDoRWv when the
// request was not accepted. It frees the request and the vector, so it has to run exactly once for
// each request.
void TranslateNbdClientErrorEx(void *clientData, uint32_t status)
{
   AsyncRequest *r = static_cast<AsyncRequest *>(clientData);
   DiskLibError err;
   if (status < 256) {
      err = TranslateNbdClientError("translateNbdClientErrorEx", status, r->read,
                                    r->clientError);
   } else if (DISKLIB_FAILED(r->clientError)) {
      err = r->clientError;
   } else {
      // Unpacks a status that carries a disk-library error: 0x00050300 gives code 3 and sub-error
      // 5.
      err = DiskLib_MakeError(status >> 8 & 0xffu, status >> 16);
      if (DISKLIB_ERROR_CODE(err) != DISKLIBERR_IOMGR && DISKLIB_FAILED(err)) {
         NBDLOG(DISKLIB_LOG_ERROR,
                "%s: NBD_Client%s failed with a disklib error: %s (%d)\n",
                "translateNbdClientErrorEx", r->read ? "Read" : "Write",
                DiskLib_Err2String(err), (int)err);
      }
   }
   // Size and token are copied out before their owners are freed, and the token is finished last,
   // when nothing of the request is needed any more. The count is the full size of the vector,
   // also when err is a failure.
   uint64_t bytes = r->vector->numBytes;
   DiskLibAsyncToken *token = r->token;
   IOV_Free(r->vector);
   free(r);
   DiskLibAsyncTokenDone(token, bytes, err);
}

DiskLibError NbdDoRWv(DiskExtent *e, void *, IOVector *vector, DiskLibAsyncToken *token)
{
   NbdExtent *n = Nbd(e);
   const NbdClientOps *client = NBD_Client();
   // Only a token with a completion function can be told later; without one the transfer below
   // runs synchronously, though it still ends through DiskLibAsyncTokenDone.
   if (token != nullptr && token->completion != nullptr) {
      AsyncRequest *r = static_cast<AsyncRequest *>(Util_SafeCalloc(1, sizeof *r));
      r->token = token;
      r->vector = vector;
      r->read = vector->read;
      r->clientError = DISKLIBERR_SUCCESS;
      uint32_t code = vector->read
                         ? client->ReadAsync(n->connection.handle, vector,
                                             TranslateNbdClientErrorEx, r, &r->clientError)
                         : client->WriteAsync(n->connection.handle, vector,
                                              TranslateNbdClientErrorEx, r, &r->clientError);
      // After an ASYNC answer r must not be touched, since the completion may already have run and
      // freed it. Any other code, NBD_ERR_SUCCESS included, is taken as the final answer and
      // delivered from here.
      if (code != NBD_ERR_ASYNC) {
         /* Refused at once: the completion will not come. */
         TranslateNbdClientErrorEx(r, code);
      }
      return DISKLIBERR_ASYNC;
   }
   DiskLibError clientError = DISKLIBERR_SUCCESS;
   bool read = vector->read;
   uint32_t code = read ? client->Read(n->connection.handle, vector, &clientError)
                        : client->Write(n->connection.handle, vector, &clientError);
   DiskLibError err = TranslateNbdClientError("NbdExtentDoRWv", code, read, clientError);
   // Read before IOV_Free, as the vector is gone when the token is finished.
   uint64_t bytes = vector->numBytes;
   IOV_Free(vector);
   DiskLibAsyncTokenDone(token, bytes, err);
   return DISKLIBERR_ASYNC;
}

DiskLibError NbdGetInfo(DiskExtent *e, ExtentInfo **out)
{
   NbdExtent *n = Nbd(e);
   ExtentInfo *info = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->fileName = Util_SafeStrdup(n->name);
   info->sectors = n->capacity;
   info->type = EXTENT_TYPE_NBD;
   // Extended parameters are optional: if they can't be had the field is null and the query still
   // succeeds.
   if (ObjLib_GetExtParams(nullptr, n->name, &info->extParams) != OBJLIB_SUCCESS) {
      info->extParams = nullptr;
   }
   *out = info;
   return DISKLIBERR_SUCCESS;
}

// Changes only the name reported by the info queries; the open connection stays as it is. The old
// name is freed before the new one is copied, so *fileName must not point to it.
DiskLibError NbdSetFileName(DiskExtent *e, const char *const *fileName)
{
   NbdExtent *n = Nbd(e);
   free(n->name);
   n->name = Util_SafeStrdup(*fileName);
   return DISKLIBERR_SUCCESS;
}

DiskLibError NbdGetNativeInfo(DiskExtent *e, ExtentNativeInfo **out)
{
   NbdExtent *n = Nbd(e);
   ExtentNativeInfo *info = static_cast<ExtentNativeInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->capacity = n->capacity;
   info->cylinders = n->cylinders;
   info->heads = n->heads;
   info->sectorsPerTrack = n->sectors;
   info->virtualHWVersion = 14;
   info->adapterType = 2;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

uint32_t NbdWait(DiskExtent *e)
{
   (void)NBD_Client()->Wait(Nbd(e)->connection.handle);
   return 0;
}

DiskLibError NbdGetAllocatedSectorChunks(DiskExtent *e, uint64_t chunkSize, uint64_t start,
                                         uint64_t count, uint64_t, uint64_t progress,
                                         BitVector *bits)
{
   DiskLibError clientError = DISKLIBERR_SUCCESS;
   uint32_t code = NBD_Client()->GetAllocatedBlocks(Nbd(e)->connection.handle, chunkSize,
                                                    start, count, bits, &clientError);
   DiskLibError err = FromClient(code, clientError);
   // progress is a DiskLibProgressRecord pointer passed as an integer, 0 meaning none. It advances
   // by the bitmap's size in bytes, rounded up: 20 chunks count as (20 + 7) / 8 = 3.
   if (DISKLIB_SUCCEEDED(err) && progress != 0 && bits != nullptr) {
      DiskLibProgressRecordUpdate(reinterpret_cast<DiskLibProgressRecord *>(progress),
                                  (bits->numBits + 7) / 8);
   }
   return err;
}

DiskLibError NbdSyncData(DiskExtent *e)
{
   DiskLibError clientError = DISKLIBERR_SUCCESS;
   (void)NBD_Client()->Sync(Nbd(e)->connection.handle, &clientError);
   return clientError;
}

DiskLibError NbdGetSpaceUsed(DiskExtent *e, ExtentSpaceUsed **out)
{
   NbdExtent *n = Nbd(e);
   ExtentSpaceUsed *used = static_cast<ExtentSpaceUsed *>(Util_SafeCalloc(1, sizeof *used));
   used->fileName = Util_SafeStrdup(n->name);
   // The figure the client gave at open; later writes don't change it.
   used->bytesUsed = n->connection.spaceUsed;
   *out = used;
   return DISKLIBERR_SUCCESS;
}

// Only whether a callback is given matters here: null switches it off, anything else ends in
// INVAL.
DiskLibError NbdSetCallbackSlot(DiskExtent *e, void *callback, void *)
{
   return NbdExtentSetCallback(e, callback != nullptr);
}

}  // namespace

extern "C" {

DiskLibError NbdExtentSetCallback(DiskExtent *extent, bool on)
{
   // Stays in place when on is true, so that case is logged and returned without the client being
   // called.
   DiskLibError err = DISKLIBERR_INVAL;
   if (!on) {
      uint32_t code = NBD_Client()->SetCallback(Nbd(extent)->connection.handle, nullptr,
                                                nullptr);
      err = code == NBD_ERR_SUCCESS ? (DiskLibError)DISKLIBERR_SUCCESS
                                    : DiskLib_MakeErrorFromNBD(code);
   }
   if (DISKLIB_FAILED(err)) {
      NBDLOG(DISKLIB_LOG_ERROR, "%s: Failed to set callback, disklib error: %s (%d)\n",
             "NbdExtentSetCallback", DiskLib_Err2String(err), (int)err);
   }
   return err;
}

// Comparing iface before the cast makes this usable on any extent, null included.
void *NbdExtentConnection(DiskExtent *extent)
{
   return extent != nullptr && extent->iface == &NbdExtentInterface
             ? Nbd(extent)->connection.handle
             : nullptr;
}

const ExtentInterface NbdExtentInterface = {
   .name = "nbd",
   .Open = NbdOpen,
   .Close = NbdClose,
   .ProcessBlock = NbdProcessBlock,
   .DoRWv = NbdDoRWv,
   .GetInfo = NbdGetInfo,
   .SetFileName = NbdSetFileName,
   .GetNativeInfo = NbdGetNativeInfo,
   .Wait = NbdWait,
   .GetAllocatedSectorChunks = NbdGetAllocatedSectorChunks,
   .SyncData = NbdSyncData,
   .GetSize = nullptr,  /* the remote export is not measured */
   .GetSpaceUsed = NbdGetSpaceUsed,
   .SetCallback = NbdSetCallbackSlot,
};

}  // extern "C"
