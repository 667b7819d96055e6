/*
 * The encrypted-file back end ("encfile", index 4): one object is one
 * encrypted file, keyed by the first key of the caller's key ring.  Every
 * request is served synchronously on the caller's thread; a handle has one
 * position, so its requests come one at a time.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>

#include <initializer_list>

#include "keySafe/keySafe.h"
#include "encFile/encFile.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "core/err.h"
#include "core/safeAlloc.h"
#include "objlib/objlibInt.h"
#include "string/str.h"

namespace {

/* A failed key lookup: class 3, "Encryption operation failed.". */
const ObjLibError kKeyFailed = OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ENCFILE, ENCFILE_CRYPTO);

// State of one open object. It lives in a single allocation together with the area the caller
// asked for, which starts at kAreaOffset.
struct EncFileObject {
   // Must stay the first member, because Obj() casts the address of the head straight to the whole
   // struct.
   ObjLibObject head;
   uint64_t openFlags;
   EncFileHandle *file;       /* NULL when opened without a data handle */
   char *path;                /* the plain path */
};

// The struct size rounded up to the strictest alignment, so the area behind it can hold any
// ordinary type. A struct of 40 bytes with an alignment of 16 would give (40 + 15) / 16 * 16 = 48.
const size_t kAreaOffset = (sizeof(EncFileObject) + alignof(max_align_t) - 1) /
                           alignof(max_align_t) * alignof(max_align_t);

// Valid only for objects made by EncFileBEOpen, since the cast is not checked.
EncFileObject *Obj(ObjLibObject *obj)
{
   return reinterpret_cast<EncFileObject *>(obj);
}

// Codes below ENCFILE_BADMAGIC are file I/O results and keep that class; the rest belong to the
// encrypted-file class. That split is why FileIOResult values can be passed through here as well.
ObjLibError EncFileBEMakeError(EncFileError c)
{
   if (c < ENCFILE_BADMAGIC) {
      return ObjLib_MakeFileIOError(static_cast<uint32_t>(c));
   }
   return OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ENCFILE, static_cast<uint32_t>(c));
}

/* A failure never turns into success for want of an errno. */
ObjLibError ErrnoResult()
{
   // Callers set errno to 0 before the call they test, so an old value is not reported as the
   // cause; if it is still 0 afterwards, EIO is used.
   return ObjLib_MakeErrnoError(errno != 0 ? errno : EIO);
}

/* The plain path behind "encfile://", or NULL when the prefix is missing. */
const char *StripScheme(const char *uri)
{
   char *prefix = ObjLibGetURIPrefix(OBJLIB_TYPE_ENCFILE);
   const char *plain = nullptr;
   if (prefix != nullptr && uri != nullptr) {
      size_t n = strlen(prefix);
      if (strncmp(uri, prefix, n) == 0) {
         plain = uri + n;
      }
   }
   free(prefix);
   return plain;
}

// The strict form: a path without the scheme, or a null one, is invalid. Unlink, exists and the
// size query by path use it.
ObjLibError EncFileBEParseURI(const char *uri, const char **plain)
{
   *plain = StripScheme(uri);
   return *plain != nullptr ? OBJLIB_SUCCESS : OBJLIB_CLASS_INVALID;
}

// The lenient form: a path without the scheme is returned as it is. Create, open and the id lookup
// accept either spelling this way.
const char *PlainPath(const char *path)
{
   const char *plain = StripScheme(path);
   return plain != nullptr ? plain : path;
}

// Takes the entry at index 0. The caller releases the key with CryptoKey_Free; on a missing ring
// the key stays null.
KeySafeError GetKey(KeySafeUserRing *ring, CryptoKey **key)
{
   *key = nullptr;
   /* 9: no key can be derived from a missing ring. */
   return ring != nullptr ? KeySafeUserRing_GetKey(ring, 0, key) : 9;
}

// Only the word true counts, in any case: "TRUE" is yes, while "1", "yes" and a missing key are
// no.
bool IsTrue(const DDB *keys, const char *name)
{
   char *value = DDB_Get(keys, name);
   bool yes = value != nullptr && strcasecmp(value, "true") == 0;
   free(value);
   return yes;
}

// Creates the file, closes it again and replaces params->path with the full URI. No handle is
// kept; the caller opens the object separately.
ObjLibError EncFileBECreate(ObjLibCreateParams *params)
{
   static const char fn[] = "EncFileBECreate";
   const ObjLibExtParams *ext = params->extParams;
   if (ext != nullptr && ext->string8 != nullptr) {
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   DDB *keys = ext != nullptr ? ext->backendKeys : nullptr;
   // Both options are off unless they are asked for, so no keys means no flags.
   uint32_t flags = (IsTrue(keys, "encfile.compressed") ? ENCFILE_FLAG_COMPRESSED : 0) |
                    (IsTrue(keys, "encfile.nosha") ? ENCFILE_FLAG_NO_MAC : 0);
   CryptoKey *key = nullptr;
   // The key is fetched before the file is touched, so a failed lookup leaves nothing on disk.
   KeySafeError ks = GetKey(ext != nullptr ? ext->keyRing : nullptr, &key);
   if (ks != 0) {
      OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: Failed to get key: %s (%d).\n", fn,
                 KeySafe_Err2String(ks), ks);
      return kKeyFailed;
   }
   const char *plain = PlainPath(params->path);
   EncFileHandle *file = nullptr;
   EncFileError e =
      EncFile_OpenEx(&file, plain, params->access,
                     static_cast<FileIOOpenAction>(params->openAction),
                     static_cast<int>(params->permissions), flags, key);
   // Released right after the open, whether it worked or not, so that no later return has to deal
   // with it.
   CryptoKey_Free(key);
   if (e != ENCFILE_SUCCESS) {
      return EncFileBEMakeError(e);
   }
   errno = 0;
   // A failed close fails the creation, and params->path then keeps its old value.
   if (EncFile_Close(file) != 0) {
      return ErrnoResult();
   }
   // The new string has to be built before the old path is freed, because plain may point into it.
   // Either spelling of the input ends up with exactly one prefix.
   char *uri = Str_SafeAsprintf(nullptr, "encfile://%s", plain);
   free(params->path);
   params->path = uri;
   return OBJLIB_SUCCESS;
}

// On failure nothing is allocated for the object and *out is left untouched; on success
// EncFileBEClose releases everything made here.
ObjLibError EncFileBEOpen(const ObjLibObjParams *params, uint32_t areaSize, ObjLibObject **out)
{
   static const char fn[] = "EncFileBEOpen";
   const char *plain = PlainPath(params->path);
   EncFileHandle *file = nullptr;
   // Without a data handle neither the key nor the file is touched, so such an open succeeds even
   // with no key ring. The methods that need data then find a null file and answer invalid.
   if ((params->openFlags & OBJ_OPEN_NO_DATA_HANDLE) == 0) {
      CryptoKey *key = nullptr;
      KeySafeError ks = GetKey(params->keyRing, &key);
      if (ks != 0) {
         OBJLIB_LOG("OBJLIB-ENCFILEBE :%s: Failed to get key: %s (%d).\n", fn,
                    KeySafe_Err2String(ks), ks);
         return kKeyFailed;
      }
      EncFileError e = EncFile_Open(&file, plain, ObjLibFileAccess(params->openFlags),
                                    static_cast<FileIOOpenAction>(params->openAction), key);
      CryptoKey_Free(key);
      if (e != ENCFILE_SUCCESS) {
         ObjLibError err = EncFileBEMakeError(e);
         OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: can't open '%s' : %s (%lu).\n", fn, plain,
                    ObjLib_Err2String(err), (unsigned long)err);
         return err;
      }
   }
   // One zeroed block for the object and the caller's area, so a single free in close releases
   // both.
   EncFileObject *f = static_cast<EncFileObject *>(Util_SafeCalloc(1, kAreaOffset + areaSize));
   void *area = reinterpret_cast<char *>(f) + kAreaOffset;
   f->head.backend = &gObjLibEncFileBE;
   // The entry sits at the start of the area, and its first pointer-sized slot is set to lead back
   // to the object. areaSize must therefore cover at least one pointer.
   f->head.entry = static_cast<ObjLibHandleEntry *>(area);
   *static_cast<void **>(area) = f;
   f->openFlags = params->openFlags;
   f->file = file;
   // A private copy, since plain points into a string of the caller. Later messages use it.
   f->path = Util_SafeStrdup(plain);
   *out = &f->head;
   return OBJLIB_SUCCESS;
}

// The object is released even when the flush or the close fails, so the caller must not use it
// again after an error.
ObjLibError EncFileBEClose(ObjLibObject *obj)
{
   static const char fn[] = "EncFileBEClose";
   EncFileObject *f = Obj(obj);
   ObjLibError err = OBJLIB_SUCCESS;
   if (f->file != nullptr) {
      // Flushed explicitly first, so that changes that cannot be committed are reported as such.
      // The close still follows, or the file handle would leak.
      EncFileError e = EncFile_Flush(f->file);
      if (e != ENCFILE_SUCCESS) {
         err = EncFileBEMakeError(e);
         OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: could not commit changes to encrypted file "
                    "'%s' : (%u)\n",
                    fn, f->path, (unsigned)e);
      }
      errno = 0;
      if (EncFile_Close(f->file) != 0) {
         // When both steps fail, this result replaces that of the flush; the earlier one remains
         // only in the log.
         err = ErrnoResult();
         OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: could not close handle: %lu\n", fn,
                    (unsigned long)err);
      }
   }
   free(f->path);
   free(f);
   return err;
}

// Stored as 64 bits but reported as 32, so higher bits are dropped.
uint32_t EncFileBEGetOpenFlags(ObjLibObject *obj)
{
   return static_cast<uint32_t>(Obj(obj)->openFlags);
}

// The id given out is the plain path without the scheme, in a new string that the caller frees.
// The file is not looked at, so this works for a missing one too.
ObjLibError EncFileBEGetObjectIdByPath(const char *path, char **id)
{
   *id = Util_SafeStrdup(PlainPath(path));
   return OBJLIB_SUCCESS;
}

// Insists on the scheme, although open does without it: a bare path is refused and never reaches
// File_Unlink.
ObjLibError EncFileBEUnlink(const char *path, uint32_t, const char *)
{
   static const char fn[] = "EncFileBEUnlink";
   const char *plain = nullptr;
   if (EncFileBEParseURI(path, &plain) != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: Could not parse the object uri '%s'.\n", fn, path);
      return OBJLIB_CLASS_INVALID;
   }
   errno = 0;
   if (File_Unlink(plain) == 0) {
      return OBJLIB_SUCCESS;
   }
   ObjLibError err = ErrnoResult();
   OBJLIB_LOG("OBJLIB-ENCFILEBE :%s : Failed to unlink the file '%s' : %lu\n", fn, plain,
              (unsigned long)err);
   return err;
}

// Shared by the request methods that refuse a callback. The queue method also logs it for a
// request whose buffers have the wrong shape.
void LogAsync(const char *fn)
{
   OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: EncFile backend does not support asynchronous "
              "operations\n",
              fn);
}

// Carries out one read or write before it returns; the return value is the only completion the
// caller gets.
ObjLibError EncFileBEQueue(ObjLibObject *obj, ObjLibIORequest *r)
{
   static const char fn[] = "EncFileBEQueue";
   EncFileObject *f = Obj(obj);
   // Takes exactly one buffer that matches the request length. Two buffers of 512 bytes, or a
   // length of 4096 with a buffer of 512, are refused before the position moves.
   if (r->callback != nullptr || r->iovCount != 1 || r->iov == nullptr ||
       r->length != r->iov[0].iov_len) {
      LogAsync(fn);
      return OBJLIB_CLASS_INVALID;
   }
   if (f->file == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   errno = 0;
   int64_t pos = EncFile_Seek(f->file, static_cast<int64_t>(r->offset), FILEIO_SEEK_BEGIN);
   // The position reached is compared with the one asked for, so no data is read or written at
   // another offset.
   if (pos < 0 || static_cast<uint64_t>(pos) != r->offset) {
      int err = errno;
      OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: Could not seek to %lu in the file '%s' : %s/%d)\n",
                 fn, (unsigned long)r->offset, f->path, Err_Errno2String(err), err);
      return ErrnoResult();
   }
   size_t length = static_cast<size_t>(r->length);
   if (r->write != 0) {
      size_t written = 0;
      EncFileError e = EncFile_Write(f->file, r->iov[0].iov_base, length, &written);
      if (e != ENCFILE_SUCCESS) {
         ObjLibError err = EncFileBEMakeError(e);
         OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: Could not write %lu bytes to file '%s': %s "
                    "(%lu).\n",
                    fn, (unsigned long)length, f->path, ObjLib_Err2String(err),
                    (unsigned long)err);
         return err;
      }
      // A success code does not prove that everything was written, so the count is checked too:
      // 1024 of 4096 bytes is an error.
      if (written != length) {
         OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: Could not write all bytes to file '%s': expected "
                    "%lu, wrote %zd.\n",
                    fn, f->path, (unsigned long)length, (ssize_t)written);
         /* Data lost is not success. */
         return OBJLIB_CLASS_WRITE_EOF;
      }
      return OBJLIB_SUCCESS;
   }
   size_t got = 0;
   EncFileError e = EncFile_Read(f->file, r->iov[0].iov_base, length, &got);
   // End of file is not a failure yet; the byte count decides below. A real error returns here,
   // and whatever was read is not reported.
   if (e != ENCFILE_SUCCESS && e != FILEIO_EOF) {
      ObjLibError err = EncFileBEMakeError(e);
      OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: Could not read %lu bytes from file '%s': %s "
                 "(%lu).\n",
                 fn, (unsigned long)length, f->path, ObjLib_Err2String(err),
                 (unsigned long)err);
      return err;
   }
   // 1000 bytes out of 4096 give the read EOF class, while a full count is a success even if the
   // end of the file was signalled along with it.
   return got == length ? OBJLIB_SUCCESS : OBJLIB_CLASS_READ_EOF;
}

ObjLibError EncFileBEIoctl(ObjLibObject *obj, ObjLibIoctlRequest *r)
{
   static const char fn[] = "EncFileBEIoctl";
   EncFileObject *f = Obj(obj);
   if (r->callback != nullptr) {
      LogAsync(fn);
      return OBJLIB_CLASS_INVALID;
   }
   if (f->file == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   errno = 0;
   // Goes to the descriptor of the underlying file and so bypasses the encryption layer. Results
   // of zero or more all count as success, and the value itself is not passed on.
   if (ioctl(EncFile_GetFileIO(f->file)->fd, r->opCode, r->argument) < 0) {
      int err = errno;
      OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: ioctl operation failed on '%s' : %s/%d)\n", fn,
                 f->path, Err_Errno2String(err), err);
      return ErrnoResult();
   }
   return OBJLIB_SUCCESS;
}

ObjLibError EncFileBETruncate(ObjLibObject *obj, uint64_t size, void *)
{
   EncFileObject *f = Obj(obj);
   if (f->file == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   errno = 0;
   // This call reports success as true, unlike File_Unlink and EncFile_Close, which return 0 for
   // it.
   if (EncFile_Truncate(f->file, size)) {
      return OBJLIB_SUCCESS;
   }
   ObjLibError err = ErrnoResult();
   OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: could not truncate the file '%s'.\n", "EncFileBETruncate",
              f->path);
   return err;
}

// Clears the fields this back end has no figures for, so the caller does not read leftovers from
// its own buffer.
void ZeroUnsetFields(ObjLibSizeInfo *info)
{
   info->field4 = 0;
   info->field5 = 0;
   info->field7 = 0;
}

// Combines two sources: the allocated bytes come from the underlying file, the logical size from
// the encryption layer. After an error info may be half filled and must not be used.
ObjLibError EncFileBEGetAllocSize(ObjLibObject *obj, uint32_t, ObjLibSizeInfo *info)
{
   EncFileObject *f = Obj(obj);
   if (f->file == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   uint64_t logical = 0;
   // The size that comes with this answer is that of the stored file, so it is dropped in favour
   // of EncFile_GetSize.
   FileIOResult res =
      FileIO_GetAllocSize(EncFile_GetFileIO(f->file), &logical, &info->allocatedBytes);
   if (res != FILEIO_SUCCESS) {
      ObjLibError err = EncFileBEMakeError(res);
      OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: could not get size for '%s' : (%u)\n",
                 "EncFileBEGetAllocSize", f->path, (unsigned)res);
      return err;
   }
   errno = 0;
   int64_t size = EncFile_GetSize(f->file);
   if (size < 0) {
      return ErrnoResult();
   }
   info->logicalBytes = static_cast<uint64_t>(size);
   ZeroUnsetFields(info);
   return OBJLIB_SUCCESS;
}

// Works without opening the object and so without a key. For the same file the logical size can
// differ from the one reported through a handle.
ObjLibError EncFileBEGetAllocSizeByPath(const char *path, uint32_t, ObjLibSizeInfo *info)
{
   static const char fn[] = "EncFileBEGetAllocSizeByPath";
   const char *plain = nullptr;
   if (EncFileBEParseURI(path, &plain) != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: Could not parse the object uri '%s'.\n", fn, path);
      return OBJLIB_CLASS_INVALID;
   }
   uint64_t logical = 0;
   FileIOResult res = FileIO_GetAllocSizeByPath(plain, &logical, &info->allocatedBytes);
   if (res != FILEIO_SUCCESS) {
      OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: could not get size for '%s' : %d\n", fn, plain, res);
      return EncFileBEMakeError(res);
   }
   /* The plaintext length would need the key; the stored bytes stand in. */
   info->logicalBytes = info->allocatedBytes;
   ZeroUnsetFields(info);
   return OBJLIB_SUCCESS;
}

// The completion is not called, so the caller learns the outcome from the return value alone.
ObjLibError EncFileBESetAllocSize(ObjLibObject *, uint64_t, ObjLibCompletion, void *)
{
   return OBJLIB_CLASS_UNSUPPORTED;
}

ObjLibError EncFileBESupportsSize(const char *path, uint64_t size)
{
   return File_SupportsFileSize(path, size) ? OBJLIB_SUCCESS : OBJLIB_CLASS_UNSUPPORTED;
}

// Matches the queue and ioctl methods, which turn down requests with a callback.
ObjLibError EncFileBEIsHandleAsync(ObjLibObject *, bool *isAsync)
{
   *isAsync = false;
   return OBJLIB_SUCCESS;
}

ObjLibError EncFileBESync(ObjLibObject *obj)
{
   EncFileObject *f = Obj(obj);
   if (f->file == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   // The flush has to come before the sync: it hands the pending changes to the file, and syncing
   // first would leave them out.
   EncFileError e = EncFile_Flush(f->file);
   if (e != ENCFILE_SUCCESS) {
      OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: could not commit changes to encrypted file '%s' : "
                 "(%u)\n",
                 "EncFileBESync", f->path, (unsigned)e);
      return EncFileBEMakeError(e);
   }
   FileIOResult res = FileIO_Sync(EncFile_GetFileIO(f->file));
   if (res != FILEIO_SUCCESS) {
      ObjLibError err = EncFileBEMakeError(res);
      OBJLIB_LOG("OBJLIB-ENCFILEBE :Failed to sync '%s': %s (%lu).\n", f->path,
                 ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   return OBJLIB_SUCCESS;
}

// Changes no state: true is accepted and false refused, whatever the handle.
ObjLibError EncFileBEForceSyncMode(ObjLibObject *, bool forceSync)
{
   return forceSync ? OBJLIB_SUCCESS : OBJLIB_CLASS_INVALID;
}

// A malformed URI and a missing file both give false; only the log tells them apart.
bool EncFileBEExists(const char *path)
{
   const char *plain = nullptr;
   if (EncFileBEParseURI(path, &plain) != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-ENCFILEBE : %s: Could not parse the object uri '%s'.\n",
                 "EncFileBEExists", path);
      return false;
   }
   return File_Exists(plain);
}

// Copies the two options this back end knows and silently drops the others. The values are not
// checked here; IsTrue interprets them at creation.
ObjLibError EncFileBECreateExtParams(const char *, DDB *keys, ObjLibExtParams *params)
{
   if (params == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   if (keys == nullptr) {
      return OBJLIB_SUCCESS;
   }
   for (const char *name : {"encfile.compressed", "encfile.nosha"}) {
      char *value = DDB_Get(keys, name);
      if (value != nullptr) {
         // The value goes through "%s" so that a percent sign in it is not taken as a format.
         // params->backendKeys must already exist, since it is not created here.
         DDB_Set(params->backendKeys, name, "%s", value);
         free(value);
      }
   }
   return OBJLIB_SUCCESS;
}

ObjLibError EncFileBESetExtParams(const char *, uint32_t flags, const ObjLibExtParams *params,
                                  void *, void *, MsgList **)
{
   // The tests run from left to right, so the policy is read only when both pointers are set. Null
   // parameters, a null policy and an empty one all count as no policy.
   bool emptyPolicy = params == nullptr || params->policy == nullptr || *params->policy == '\0';
   // Success here applies nothing: only flags of 1 with no policy is accepted, and an actual
   // policy is always unsupported.
   return flags == 1 && emptyPolicy ? OBJLIB_SUCCESS : OBJLIB_CLASS_UNSUPPORTED;
}

const char *EncFileBEErrToMsg(uint64_t subError)
{
   return EncFile_MsgError(static_cast<EncFileError>(subError));
}

/* Every slot not named here is empty: its entry gives the answer of an
 * empty slot. */
const ObjLibBackendOps kEncFileOps = {
   .create = EncFileBECreate,
   .open = EncFileBEOpen,
   .close = EncFileBEClose,
   .getOpenFlags = EncFileBEGetOpenFlags,
   .getObjectIdByPath = EncFileBEGetObjectIdByPath,
   .unlink = EncFileBEUnlink,
   .queue = EncFileBEQueue,
   .ioctl = EncFileBEIoctl,
   .truncate = EncFileBETruncate,
   .getAllocSize = EncFileBEGetAllocSize,
   .getAllocSizeByPath = EncFileBEGetAllocSizeByPath,
   .setAllocSize = EncFileBESetAllocSize,
   .supportsSize = EncFileBESupportsSize,
   .isHandleAsync = EncFileBEIsHandleAsync,
   .sync = EncFileBESync,
   .forceSyncMode = EncFileBEForceSyncMode,
   .exists = EncFileBEExists,
   .createExtParams = EncFileBECreateExtParams,
   .setExtParams = EncFileBESetExtParams,
   .errToMsg = EncFileBEErrToMsg,
};
// The null pointer marks the end of the list and has to stay last.
const char *const kEncFileCapabilities[] = {"namespaceFileNeeded", "SMPFTCapable", nullptr};

}  // namespace

extern "C" {

// EncFileBEOpen stores the address of this table in each object's head, which ties the object to
// the methods above.
const ObjLibBackend gObjLibEncFileBE = {"encfile", &kEncFileOps, kEncFileCapabilities, nullptr};

}  // extern "C"
