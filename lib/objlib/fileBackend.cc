/*
 * The file back end: every path that no scheme claims.  Data goes through
 * the AIO manager; creation, deletion and path queries through the file
 * utilities.  Completions run on whichever thread steps the AIO manager's
 * poll loop; the object's node pool is a lock-free free list, so nodes are
 * taken on the caller's thread and returned on that one.
 */
#include "objlib/fileBackend.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "file/fileDir.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "thread/freeList.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "objlib/objlibInt.h"
#include "string/str.h"

namespace {

// Serves plain host files behind the back-end operation table: data requests go to the AIO
// manager, while creation, unlinking and path queries use the file utilities. An open yields a
// FileObject that holds the AIO handle, with the handle-entry area in the same allocation. A
// request with a callback normally takes a Node from the object's pool; the node travels as client
// data and goes back either in FileBECompletion or in Settle, not in both. gPlatform routes the
// calls that tests may replace, while others, such as truncate and sync, go to the AIO manager
// directly. Results are converted to ObjLibError on the way out.
const uint64_t kTwoTiB = 0x20000000000ull;
// One 512-byte step below 2 TiB: 0x20000000000 - 0x200 = 0x1fffffffe00. FileBEGetMaxSizeInfo uses
// it as the addressable size around that boundary.
const uint64_t kTwoTiBLess512 = 0x1fffffffe00ull;

const FileBEPlatform kRealPlatform = {
   AIOMgr_OpenWithRetry, AIOMgr_Close, AIOMgr_GetOpenFlags, AIOMgr_Queue, AIOMgr_Ioctl,
   File_GetMaxFileSize,
};
// An object does not remember which table opened it, so a swap between open and close sends its
// handle to the new table's close.
const FileBEPlatform *gPlatform = &kRealPlatform;

struct FileObject {
   // Has to stay the first member, because Obj casts the ObjLibObject pointer straight back to a
   // FileObject.
   ObjLibObject head;
   // The flags after the open, possibly replaced by what the AIO manager reports; FileBEClose
   // reads the no-data-handle bit from here.
   uint64_t openFlags;
   AIOHandle *aio;            /* NULL when opened without a data handle */
   // A private copy, used in log messages and freed in FileBEClose.
   char *path;
   FreeList nodePool;         /* Node */
};

// Remembers the caller's callback and data while a request is in flight. The AIO manager reports
// its own error type, so FileBECompletion has to stand between it and the caller.
struct Node {
   ObjLibCompletion callback;
   void *clientData;
};

/* The handle-entry area starts here, pointer-aligned. */
const size_t kAreaOffset = (sizeof(FileObject) + alignof(max_align_t) - 1) /
                           alignof(max_align_t) * alignof(max_align_t);

FileObject *Obj(ObjLibObject *obj)
{
   return reinterpret_cast<FileObject *>(obj);
}

ObjLibError FileBEMakeError(AIOMgrError err)
{
   /* Success, the usual answer, needs no call. */
   return err == AIOMGR_SUCCESS ? OBJLIB_SUCCESS : ObjLib_MakeAIOMgrError(err);
}

ObjLibError FileBEMakeFileIOError(FileIOResult res)
{
   return ObjLib_MakeFileIOError(res);
}

// The fields are copied out first, because the node may be handed out again as soon as it is
// released. The release comes before the callback, so the node is already back in the pool if the
// callback queues another request or leads to a close.
void FileBECompletion(void *clientData, uint32_t tag, uint64_t bytes, AIOMgrError result)
{
   Node *node = static_cast<Node *>(clientData);
   ObjLibCompletion callback = node->callback;
   void *callerData = node->clientData;
   FreeList_Release(node);
   callback(callerData, tag, bytes, FileBEMakeError(result));
}

/* The handle layer's wrapper as the callback: its node carries all the
 * completion needs, so the answer is converted on the way to it. */
void FileBEWrapperCompletion(void *clientData, uint32_t tag, uint64_t bytes, AIOMgrError result)
{
   ObjLibCompletionWrapper(clientData, tag, bytes, FileBEMakeError(result));
}

// Without a callback there is nothing to remember, so the result is null; callers then pass a null
// completion along with it.
Node *TakeNode(FileObject *f, ObjLibCompletion callback, void *clientData)
{
   if (callback == nullptr) {
      return nullptr;
   }
   Node *node = static_cast<Node *>(FreeList_Alloc(&f->nodePool));
   node->callback = callback;
   node->clientData = clientData;
   return node;
}

/* The AIO manager's answer to a request that may have a completion:
 * pending is passed on as such; anything else it will never call back. */
ObjLibError Settle(AIOMgrError result, Node *node)
{
   // Only the class is compared, so any code in the async class counts as pending. By then the
   // completion may already have run on another thread and released the node, so the node must not
   // be touched on this path.
   if (AIOMGR_ERROR_CLASS(result) == AIOMGR_CLASS_ASYNC) {
      return OBJLIB_PENDING;
   }
   if (node != nullptr) {
      FreeList_Release(node);
   }
   return FileBEMakeError(result);
}

ObjLibError FileBECreate(ObjLibCreateParams *params)
{
   // Refused before the file system is touched, so the refusal leaves no file behind.
   if (params->extParams != nullptr && params->extParams->string8 != nullptr) {
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult res =
      /* What a command creates is its own: never through a link, never
       * waiting on a FIFO planted under the name. */
      FileIO_Create(&fd, params->path, params->access | FILEIO_ACCESS_OWN_NAME,
                    static_cast<FileIOOpenAction>(params->openAction),
                    static_cast<int>(params->permissions));
   if (res != FILEIO_SUCCESS) {
      ObjLibError err = FileBEMakeFileIOError(res);
      OBJLIB_LOG("OBJLIB-FILEBE : Error creating file '%s': %d (%s).\n", params->path, res,
                 FileIO_ErrorEnglish(res));
      return err;
   }
   ObjLibError result = OBJLIB_SUCCESS;
   // The descriptor served only to create the file. A failed close is reported, but the file stays
   // and the mode change below is still tried.
   res = FileIO_Close(&fd);
   if (res != FILEIO_SUCCESS) {
      result = FileBEMakeFileIOError(res);
      OBJLIB_LOG("OBJLIB-FILEBE : Failed to close the file '%s' (%d)", params->path, res);
   }
   // On POSIX a mode given at creation is cut down by the umask, while a chmod is not. The outcome
   // is dropped, so a failed mode change does not alter the result.
   if (params->chmod) {
      (void)FileDir_ChmodPath(params->path, static_cast<int>(params->permissions));
   }
   return result;
}

// Opens the data handle first and builds the object only after the AIO manager has given its last
// answer, so the error paths have at most the AIO handle to give back. out is written on success
// only.
ObjLibError FileBEOpen(const ObjLibObjParams *params, uint32_t areaSize, ObjLibObject **out)
{
   static const char fn[] = "FileBEOpen";
   uint32_t flags = params->openFlags;
   AIOHandle *aio = nullptr;
   // With OBJ_OPEN_NO_DATA_HANDLE set, aio stays null and the manager is not asked at all;
   // FileBEClose skips its close by the same bit.
   if ((flags & OBJ_OPEN_NO_DATA_HANDLE) == 0) {
      AIOMgrError a = gPlatform->openWithRetry(
         &aio, params->path, ObjLibFileAccess(flags),
         static_cast<FileIOOpenAction>(params->openAction),
         params->aioMgrName, params->lockRetries);
      if (a != AIOMGR_SUCCESS) {
         ObjLibError err = FileBEMakeError(a);
         OBJLIB_LOG("OBJLIB-FILEBE : %s: can't open '%s' : %s (%lu).\n", fn, params->path,
                    ObjLib_Err2String(err), (unsigned long)err);
         return err;
      }
      uint32_t inForce = 0;
      a = gPlatform->getOpenFlags(aio, &inForce);
      if (a != AIOMGR_SUCCESS) {
         ObjLibError err = FileBEMakeError(a);
         OBJLIB_LOG("OBJLIB-FILEBE : %s: can't get the open flags '%s' : %s (%lu).\n", fn,
                    params->path, ObjLib_Err2String(err), (unsigned long)err);
         // The handle is open but no object owns it yet, so it would leak unless closed here. The
         // error returned is that of the flag query; the result of this close is not looked at.
         gPlatform->close(aio);
         return err;
      }
      // A zero answer keeps the flags that were asked for; anything else replaces them, with the
      // own-name bit put back in this layer's form.
      if (inForce != 0) {
         flags = ObjLibFlagsInForce(flags, inForce);
      }
   }
   // One zeroed block holds the object and, behind it, the caller's areaSize bytes, so a single
   // free releases both. kAreaOffset is the object size rounded up to the strictest alignment: a
   // size of 100 with alignment 16 gives (100 + 15) / 16 * 16 = 112.
   FileObject *f = static_cast<FileObject *>(Util_SafeCalloc(1, kAreaOffset + areaSize));
   void *area = reinterpret_cast<char *>(f) + kAreaOffset;
   f->head.backend = &gObjLibFileBE;
   // Object and area point at each other: entry leads to the area, and the first word of the area
   // leads back to the object. areaSize must therefore leave room for at least one pointer.
   f->head.entry = static_cast<ObjLibHandleEntry *>(area);
   *static_cast<void **>(area) = f;
   f->path = Util_SafeStrdup(params->path);
   f->openFlags = flags;
   f->aio = aio;
   FreeList_Init(&f->nodePool, sizeof(Node));
   *out = &f->head;
   return OBJLIB_SUCCESS;
}

// The object is gone when this returns, whatever the result. An error tells only that closing the
// handle failed, and the caller must not close or use the object again.
ObjLibError FileBEClose(ObjLibObject *obj)
{
   FileObject *f = Obj(obj);
   ObjLibError err = OBJLIB_SUCCESS;
   if ((f->openFlags & OBJ_OPEN_NO_DATA_HANDLE) == 0) {
      /* Close completes what is still in flight, returning its nodes. */
      err = FileBEMakeError(gPlatform->close(f->aio));
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-FILEBE : %s: could not close handle: %lu\n", "FileBEClose",
                    (unsigned long)err);
      }
   }
   // Comes after the handle's close, since completions run by that close still release nodes into
   // this pool.
   FreeList_Purge(&f->nodePool);
   free(f->path);
   free(f);
   return err;
}

uint32_t FileBEGetOpenFlags(ObjLibObject *obj)
{
   return static_cast<uint32_t>(Obj(obj)->openFlags);
}

ObjLibError FileBEGetObjectIdByPath(const char *path, char **id)
{
   *id = File_FullPath(path);
   return OBJLIB_SUCCESS;
}

ObjLibError FileBEUnlink(const char *path, uint32_t flags, const char *name)
{
   (void)flags;
   (void)name;
   // Cleared so that a value left by an earlier call is not reported as the reason for this
   // failure.
   errno = 0;
   /* The entry itself, never what a link planted there names. */
   FileIOResult rc = FileDir_UnlinkPath(path);
   if (rc == FILEIO_SUCCESS) {
      return OBJLIB_SUCCESS;
   }
   /* A failure never turns into success for want of an errno. */
   int err = errno != 0 ? errno : EIO;
   OBJLIB_LOG("OBJLIB-FILEBE :%s : Failed to unlink the file '%s' : %u\n", "FileBEUnlink", path,
              (unsigned)err);
   return ObjLib_MakeErrnoError(err);
}

/* Queues r with the AIO manager, completing through completion(data); node
 * is the back end's own, given back when no completion will come. */
inline ObjLibError QueueToManager(FileObject *f, const ObjLibIORequest *r,
                                  AIOMgrCompletion completion, void *data, Node *node)
{
   AIOMgrError a = gPlatform->queue(f->aio, r->iov, r->iovCount, r->write != 0, r->offset,
                                    r->length, r->tag, completion, data);
   ObjLibError err = Settle(a, node);
   // The object is used again only after a refusal. Once the answer is pending, the completion may
   // already have run elsewhere, so f is not touched on that path.
   if (err != OBJLIB_SUCCESS && err != OBJLIB_PENDING) {
      OBJLIB_LOG("OBJLIB-FILEBE : %s: could not queue the operation on '%s' : %s (%lu)\n",
                 "FileBEQueue", f->path, AIOMgr_Err2String(a), (unsigned long)a);
   }
   return err;
}

ObjLibError FileBEQueue(ObjLibObject *obj, ObjLibIORequest *r)
{
   FileObject *f = Obj(obj);
   // The wrapper is recognised by its address and needs no node from the pool: its client data
   // goes straight through. The null node tells Settle that there is nothing to release, so after
   // a refusal the client data is still the caller's to deal with.
   if (r->callback == ObjLibCompletionWrapper) {
      return QueueToManager(f, r, FileBEWrapperCompletion, r->clientData, nullptr);
   }
   Node *node = TakeNode(f, r->callback, r->clientData);
   // The node is passed twice: once as the completion's data, once for Settle to release if no
   // completion will come. Without a callback both are null, and so is the completion.
   return QueueToManager(f, r, node != nullptr ? FileBECompletion : nullptr, node, node);
}

}  // namespace

/* A test's platform table sees the write and the sync as two calls. */
extern "C" ObjLibError ObjLibFileBEWriteDurable(ObjLibObject *obj, const void *buffer,
                                                uint64_t length, uint64_t offset, bool *done)
{
   *done = false;
   FileObject *f = Obj(obj);
   // A replaced table or an object without a data handle leaves done false. The success returned
   // then means only that nothing was attempted, so the caller has to look at done before the
   // result.
   if (gPlatform != &kRealPlatform || f->aio == nullptr) {
      return OBJLIB_SUCCESS;
   }
   *done = true;
   // done is already true here, so a failed write also counts as handled and its error is the
   // final answer.
   ObjLibError err = FileBEMakeError(AIOMgr_WriteDurable(f->aio, buffer, length, offset));
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-FILEBE :Failed to write '%s' durably: %s (%lu).\n", f->path,
                 ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

// Takes over node in either case: a pending request leaves it to the completion, and any other
// answer settles it here through ObjLibSettleRefused. The node does not come from this object's
// pool, so QueueToManager gets null as its own node and Settle releases nothing.
extern "C" ObjLibError ObjLibFileBEQueueWrapped(ObjLibObject *obj, const ObjLibIORequest *r,
                                                ObjLibCompletionNode *node)
{
   ObjLibError err = QueueToManager(Obj(obj), r, FileBEWrapperCompletion, node, nullptr);
   if (!OBJLIB_IS_PENDING(err)) {
      ObjLibSettleRefused(node);
   }
   return err;
}

namespace {

// Uses a pool node like FileBEQueue but has no short cut for the wrapper: passed as the callback
// here, it is stored in a node and called through FileBECompletion like any other.
ObjLibError FileBEIoctl(ObjLibObject *obj, ObjLibIoctlRequest *r)
{
   FileObject *f = Obj(obj);
   Node *node = TakeNode(f, r->callback, r->clientData);
   AIOMgrError a = gPlatform->ioctl(f->aio, r->opCode, r->argument, r->tag,
                                    node != nullptr ? FileBECompletion : nullptr, node);
   ObjLibError err = Settle(a, node);
   if (err != OBJLIB_SUCCESS && err != OBJLIB_PENDING) {
      OBJLIB_LOG("OBJLIB-FILEBE : %s: ioctl operation %s(%d) failed on '%s' : %s (%lu)\n",
                 "FileBEIoctl", ObjLib_IoctlOpName(r->opCode), r->opCode, f->path,
                 AIOMgr_Err2String(a), (unsigned long)a);
   }
   return err;
}

uint32_t FileBEWait(ObjLibObject *obj, uint32_t mode, void *pointer)
{
   return static_cast<uint32_t>(
      FileBEMakeError(AIOMgr_Wait(Obj(obj)->aio, static_cast<int>(mode), pointer)));
}

ObjLibError FileBETruncate(ObjLibObject *obj, uint64_t size, void *pointer)
{
   (void)pointer;
   FileObject *f = Obj(obj);
   AIOMgrError a = AIOMgr_Truncate(f->aio, size);
   // The log shows the AIO manager's raw code, while the caller gets the converted error.
   if (a != AIOMGR_SUCCESS) {
      OBJLIB_LOG("OBJLIB-FILEBE : %s: could not truncate the file '%s' : (%lu)\n",
                 "FileBETruncate", f->path, (unsigned long)a);
   }
   return FileBEMakeError(a);
}

// The size queries call this after a failure too, so these fields read zero whatever the outcome.
// The two byte counts are left as the query wrote them.
void ZeroUnsetFields(ObjLibSizeInfo *info)
{
   info->field4 = 0;
   info->field5 = 0;
   info->field7 = 0;
}

ObjLibError FileBEGetAllocSize(ObjLibObject *obj, uint32_t flags, ObjLibSizeInfo *info)
{
   (void)flags;
   FileObject *f = Obj(obj);
   AIOMgrError a = AIOMgr_GetAllocSize(f->aio, &info->logicalBytes, &info->allocatedBytes);
   if (a != AIOMGR_SUCCESS) {
      OBJLIB_LOG("OBJLIB-FILEBE : %s: could not get size for '%s' : (%lu)\n",
                 "FileBEGetAllocSize", f->path, (unsigned long)a);
   }
   ZeroUnsetFields(info);
   return FileBEMakeError(a);
}

ObjLibError FileBEGetAllocSizeByPath(const char *path, uint32_t flags, ObjLibSizeInfo *info)
{
   (void)flags;
   FileIOResult res = FileIO_GetAllocSizeByPath(path, &info->logicalBytes,
                                                &info->allocatedBytes);
   ObjLibError err = OBJLIB_SUCCESS;
   if (res != FILEIO_SUCCESS) {
      err = FileBEMakeFileIOError(res);
      OBJLIB_LOG("OBJLIB-FILEBE : %s: could not get size for '%s' : %d\n",
                 "FileBEGetAllocSizeByPath", path, res);
   }
   ZeroUnsetFields(info);
   return err;
}

// Goes to the AIO manager directly, so a replaced platform table does not see it. The node is
// handled as in FileBEIoctl: returned by the completion, or by Settle if none will come.
ObjLibError FileBESetAllocSize(ObjLibObject *obj, uint64_t size, ObjLibCompletion callback,
                               void *clientData)
{
   FileObject *f = Obj(obj);
   Node *node = TakeNode(f, callback, clientData);
   AIOMgrError a = AIOMgr_SetAllocSize(f->aio, size,
                                       node != nullptr ? FileBECompletion : nullptr, node);
   ObjLibError err = Settle(a, node);
   if (err != OBJLIB_SUCCESS && err != OBJLIB_PENDING) {
      OBJLIB_LOG("OBJLIB-FILEBE : %s: could not set alloc size (%lu)\n", "FileBESetAllocSize",
                 (unsigned long)a);
   }
   return err;
}

// A plain yes or no turned into an error value, so a caller cannot tell why a size was refused.
ObjLibError FileBESupportsSize(const char *path, uint64_t size)
{
   return File_SupportsFileSize(path, size) ? OBJLIB_SUCCESS : OBJLIB_CLASS_UNSUPPORTED;
}

ObjLibError FileBEIsHandleAsync(ObjLibObject *obj, bool *isAsync)
{
   *isAsync = AIOMgr_IsHandleAsync(Obj(obj)->aio);
   return OBJLIB_SUCCESS;
}

ObjLibError FileBESync(ObjLibObject *obj)
{
   FileObject *f = Obj(obj);
   ObjLibError err = FileBEMakeError(AIOMgr_Sync(f->aio));
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-FILEBE :Failed to sync '%s': %s (%lu).\n", f->path,
                 ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError FileBEForceSyncMode(ObjLibObject *obj, bool forceSync)
{
   AIOMgr_ForceSyncMode(Obj(obj)->aio, forceSync);
   return OBJLIB_SUCCESS;
}

bool FileBEExists(const char *path)
{
   return File_Exists(path);
}

// Accepts only a flags value of exactly 1, and then applies nothing, as the other arguments are
// unused. A value of 3 is refused although its lowest bit is set too.
ObjLibError FileBESetExtParams(const char *, uint32_t flags, const ObjLibExtParams *, void *,
                               void *, MsgList **)
{
   return flags == 1 ? OBJLIB_SUCCESS : OBJLIB_CLASS_UNSUPPORTED;
}

// For a plain file the device name is the path itself, returned as a newly allocated string so
// that it does not depend on the caller's path.
ObjLibError FileBECreateIODevice(const char *path, uint32_t, char **name)
{
   *name = Str_SafeAsprintf(nullptr, "%s", path);
   return OBJLIB_SUCCESS;
}

ObjLibError FileBECleanupLocalIdentity(const char *)
{
   return OBJLIB_SUCCESS;
}

ObjLibError FileBEGetBlockSizes(ObjLibObject *, void *)
{
   return OBJLIB_CLASS_UNSUPPORTED;
}

// Derives the addressable size from the largest file size the file system allows. Either output
// may be null when the caller does not want it, and neither is written if the limit cannot be
// found.
ObjLibError FileBEGetMaxSizeInfo(const char *path, uint64_t *maxSize, uint64_t *maxAddressable)
{
   uint64_t n = 0;
   if (!gPlatform->getMaxFileSize(path, &n)) {
      return OBJLIB_CLASS_UNKNOWN;
   }
   uint64_t addressable;
   // Up to and including 2 TiB the limit itself counts, capped 512 bytes below: 1 TiB stays 1 TiB,
   // and exactly 2 TiB becomes 0x1fffffffe00.
   if (n <= kTwoTiB) {
      addressable = n < kTwoTiBLess512 ? n : kTwoTiBLess512;
   } else {
      /* n * 100 / 101 without the 64-bit overflow of n * 100. */
      uint64_t scaled = n / 101 * 100 + n % 101 * 100 / 101;
      // Splitting n into quotient and remainder keeps the result exact: for 205 it is 2 * 100 + 3
      // * 100 / 101 = 202, the same as 20500 / 101. The lower bound matters just above 2 TiB,
      // where the scaled value would fall below what a smaller limit already gives.
      addressable = scaled > kTwoTiBLess512 ? scaled : kTwoTiBLess512;
   }
   if (maxSize != nullptr) {
      *maxSize = n;
   }
   if (maxAddressable != nullptr) {
      *maxAddressable = addressable;
   }
   return OBJLIB_SUCCESS;
}

ObjLibError FileBEGetPosixFD(ObjLibObject *obj, int *fd)
{
   return FileBEMakeError(AIOMgr_GetPosixFD(Obj(obj)->aio, fd));
}

/* Every slot not named here is empty: its entry gives the answer of an
 * empty slot. */
const ObjLibBackendOps kFileOps = {
   .create = FileBECreate,
   .open = FileBEOpen,
   .close = FileBEClose,
   .getOpenFlags = FileBEGetOpenFlags,
   .getObjectIdByPath = FileBEGetObjectIdByPath,
   .unlink = FileBEUnlink,
   .queue = FileBEQueue,
   .ioctl = FileBEIoctl,
   .wait = FileBEWait,
   .truncate = FileBETruncate,
   .getAllocSize = FileBEGetAllocSize,
   .getAllocSizeByPath = FileBEGetAllocSizeByPath,
   .setAllocSize = FileBESetAllocSize,
   .supportsSize = FileBESupportsSize,
   .isHandleAsync = FileBEIsHandleAsync,
   .sync = FileBESync,
   .forceSyncMode = FileBEForceSyncMode,
   .exists = FileBEExists,
   .setExtParams = FileBESetExtParams,
   .createIODevice = FileBECreateIODevice,
   .cleanupLocalIdentity = FileBECleanupLocalIdentity,
   .getBlockSizes = FileBEGetBlockSizes,
   .getMaxSizeInfo = FileBEGetMaxSizeInfo,
   .getPosixFD = FileBEGetPosixFD,
};
// The closing null is required, since registration walks the list up to it. The order here is
// free, because the registry sorts its own list of the names.
const char *const kFileCapabilities[] = {"namespaceFileNeeded", "SMPFTCapable", nullptr};

}  // namespace

extern "C" {

// There is no list of class names, and the registry takes an empty list to mean that every object
// class is accepted.
const ObjLibBackend gObjLibFileBE = {"file", &kFileOps, kFileCapabilities, nullptr};

// Translates the own-name bit from this library's position to the file layer's. The old bit is
// cleared first so that the file layer does not read it as one of its own; without the bit the
// flags pass unchanged.
uint32_t ObjLibFileAccess(uint32_t openFlags)
{
   return (openFlags & OBJ_OPEN_OWN_NAME) != 0
             ? (openFlags & ~OBJ_OPEN_OWN_NAME) | FILEIO_ACCESS_OWN_NAME
             : openFlags;
}

// The way back from ObjLibFileAccess. The own-name bit is set because it was asked for, whether or
// not the reported flags show it; the file layer's form of it is removed.
uint32_t ObjLibFlagsInForce(uint32_t openFlags, uint32_t inForce)
{
   if ((openFlags & OBJ_OPEN_OWN_NAME) == 0) {
      return inForce;
   }
   return (inForce & ~FILEIO_ACCESS_OWN_NAME) | OBJ_OPEN_OWN_NAME;
}

const FileBEPlatform *FileBE_GetPlatform(void)
{
   return gPlatform;
}

// Keeps the pointer rather than a copy, so the table must live for as long as it is in use.
void FileBE_SetPlatform(const FileBEPlatform *platform)
{
   gPlatform = platform != nullptr ? platform : &kRealPlatform;
}

// Compares addresses, not contents: a copy of the real table holding the same functions still
// counts as a replacement.
bool FileBE_UsesRealPlatform(void)
{
   return gPlatform == &kRealPlatform;
}

}  // extern "C"
