/*
 * The VM's files and objects as the snapshot library creates and opens
 * them (with the VM's keys and the mode bits of its permission class),
 * whole files and dictionaries moved into and out of checkpoint files, and
 * the storage through which a Dumper keeps its bytes in an object.
 *
 * The storage read answers all ones on every failure: a short or failed
 * read never hands the Dumper bytes the buffer held before.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "checkpointdumper/dumper.h"
#include "encFile/encFile.h"
#include "file/file.h"
#include "file/fileDir.h"
#include "log/log.h"
#include "text/msgList.h"
#include "system/posix.h"
#include "objdesc/objDescLib.h"
#include "objlib/objlib.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "dictionaryCrypto/dictionaryCrypto.h"

using snapshotint::kOk;

namespace {

// Passed as the object class in both the create and the open paths, so checkpoint, data and legacy
// objects all carry the same class.
const uint32_t kObjClassSnapshot = 2;
// Used in two ways: the failure answer of the storage callbacks that return a byte count, and the
// starting value of a block size that shows whether beginning a read block filled it in.
const uint64_t kAllOnes = ~0ull;
// Copy unit of 262144 bytes. It bounds the memory SnapshotSetFileDataInChunks needs, however large
// the data is.
const uint64_t kChunk = 0x40000;

// Tells for which permission classes the mode is also set with chmod after creation, as chmod is
// not narrowed by the process umask. Callers pass the raw class here, so class 0 answers true
// although its mode bits are computed as those of class 1, while class 1 itself answers false.
bool ExplicitModeClass(int32_t cls)
{
   return cls == 0 || cls == 3 || cls == 4;
}

// The cast holds only when the Dumper's storage handle is the heap cell made by
// SnapshotDumperSetObj. The callbacks below rely on this without checking for null;
// SnapshotDumperGetObj is the one that checks first.
ObjLibHandle *Cell(Dumper *d)
{
   return static_cast<ObjLibHandle *>(Dumper_GetStorageHandle(d));
}

/* The first failure of the storage is the Dumper's error. */
void Failed(Dumper *d, const char *op, ObjLibError err)
{
   // Once the Dumper has an error, later failures are neither stored nor logged, so the log line
   // names the failure that started the trouble rather than its consequences.
   if (!Dumper_HasError(d)) {
      Dumper_SetError(d, err);
      Log("%s: failed with %s (%lx)\n", op, ObjLib_Err2String(err), (unsigned long)err);
   }
}

bool ObjClose(Dumper *d)
{
   // The cell is freed whether or not the close succeeds, so no other storage callback may run on
   // this Dumper afterwards. Failed is still fine here, as it touches the Dumper and not the cell.
   ObjLibHandle *cell = Cell(d);
   ObjLibError err = ObjLib_Close(cell);
   free(cell);
   if (err != OBJLIB_SUCCESS) {
      Failed(d, "SnapshotDumperObjClose", err);
      return false;
   }
   return true;
}

uint64_t ObjRead(Dumper *d, void *buffer, uint64_t length)
{
   // The offset is the Dumper's own position, which this callback reads but does not advance. On
   // success the full length is reported; there is no partial count.
   ObjLibError err = ObjLib_ReadSync(*Cell(d), buffer, length, Dumper_GetPos(d));
   if (err != OBJLIB_SUCCESS) {
      Failed(d, "SnapshotDumperObjRead", err);
      return kAllOnes;
   }
   return length;
}

uint64_t ObjWrite(Dumper *d, const void *buffer, uint64_t length)
{
   // Mirrors ObjRead: the bytes go to the Dumper's current position, and the answer is either the
   // whole length or all ones.
   ObjLibError err = ObjLib_WriteSync(*Cell(d), buffer, length, Dumper_GetPos(d));
   if (err != OBJLIB_SUCCESS) {
      Failed(d, "SnapshotDumperObjWrite", err);
      return kAllOnes;
   }
   return length;
}

// The callback has to exist because the operations table takes one, but the object handle has no
// position of its own to keep in step.
void ObjSeek(Dumper *, uint64_t)
{
   /* Reads and writes take the Dumper's position themselves. */
}

bool ObjTruncate(Dumper *d, uint64_t size)
{
   ObjLibError err = ObjLib_Truncate(*Cell(d), size, nullptr);
   if (err != OBJLIB_SUCCESS) {
      Failed(d, "SnapshotDumperObjTruncate", err);
      return false;
   }
   return true;
}

// Zero is a valid answer for an empty object, so failure needs the separate value of all ones.
uint64_t ObjGetSize(Dumper *d)
{
   uint64_t size = 0;
   ObjLibError err = ObjLib_GetSize(*Cell(d), &size);
   if (err != OBJLIB_SUCCESS) {
      Failed(d, "SnapshotDumperObjGetSize", err);
      return kAllOnes;
   }
   return size;
}

const char *ObjErrText(uint64_t code)
{
   return ObjLib_ErrToMsg(code);
}

}  // namespace

extern "C" {

/* ---- Objects and files ---- */

uint64_t SnapshotObjCreate(SnapshotConfigInfo *info, bool plain, const char *path,
                           uint32_t action, const char *policy, DDB *keys, ObjLibHandle *handle)
{
   // Class 0 is given the mode bits of class 1. The substitution is local: info keeps its 0, and
   // the ExplicitModeClass test further down sees that 0.
   int mode = SnapshotPermissionMode(info->permissionClass != 0 ? info->permissionClass : 1, path);
   // A plain object is created without the VM's key ring, while keys is passed on in either case.
   // The action decides what happens to an existing object, so the callers choose between
   // truncating, opening and insisting on a new one.
   ObjLibError err = ObjLib_CreateAndOpen(
      path, action, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, (uint32_t)mode, kObjClassSnapshot,
      OBJLIB_ALLOC_THIN, policy, plain ? nullptr : info->databaseKeys, keys, nullptr, handle);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   uint32_t type = 0;
   // By now the object exists and the caller's handle is open, so a failure to learn its type is
   // only logged and success is still returned. The type is needed because the chmod is applied
   // only to types 1 and 4.
   ObjLibError terr = ObjLib_GetObjTypeFromHandle(*handle, &type);
   if (terr != OBJLIB_SUCCESS) {
      Log("SNAPSHOT:Could not get object type: %s (%lx)\n", ObjLib_Err2String(terr),
          (unsigned long)terr);
   } else if ((type == 1 || type == 4) && ExplicitModeClass(info->permissionClass)) {
      (void)FileDir_ChmodPath(path, mode);
   }
   return OBJLIB_SUCCESS;
}

bool SnapshotGetFileSize(const char *path, uint64_t *size)
{
   *size = 0;
   // A null path and a missing file both answer false with a size of 0, so a caller must look at
   // the return value to tell them from an empty file.
   if (path == nullptr || !File_Exists(path)) {
      return false;
   }
   // For a descriptor the size is asked of the object library; the attributes of the file at that
   // path are used only for other files.
   if (ObjDescLib_IsDescriptor(path)) {
      return ObjDescLib_GetSize(path, size) == OBJLIB_SUCCESS;
   }
   FileData data = {};
   if (FileAttributes(path, &data) != 0) {
      return false;
   }
   *size = data.fileSize;
   return true;
}

bool Snapshot_UnlinkMainMemFile(const char *path)
{
   static const char fn[] = "Snapshot_UnlinkMainMemFile";
   // Nothing to remove counts as success, so the call can be repeated or made for a VM that has no
   // such file.
   if (path == nullptr || !File_Exists(path)) {
      return true;
   }
   // A descriptor is removed through the object library, which deals with the object it describes;
   // a plain unlink is used for other files.
   if (ObjDescLib_IsDescriptor(path)) {
      ObjLibError err = ObjDescLib_Unlink(path, true);
      if (err != OBJLIB_SUCCESS) {
         Log("SNAPSHOT: %s: Failed to unlink object, '%s': '%s' (%lx).\n", fn, path,
             ObjLib_Err2String(err), (unsigned long)err);
         return false;
      }
      return true;
   }
   if (FileDir_UnlinkPathIfExists(path) != FILEIO_SUCCESS) {
      // errno is copied at once, before the calls that build and write the log line can overwrite
      // it.
      int error = errno;
      Log("SNAPSHOT: %s: Failed to unlink file, '%s': '%s' (%d).\n", fn, path, strerror(error),
          error);
      return false;
   }
   return true;
}

/* A FIFO, socket or device under a VM file's name: checked on a descriptor
 * opened without waiting, as a plain open of a FIFO blocks until a writer
 * comes.  A missing file and an object store's path are left to the open. */
static bool IsSpecialFile(const char *path)
{
   struct stat st;
   if (strstr(path, "://") != nullptr || Posix_Stat(path, &st) != 0) {
      return false;
   }
   // A socket has to be recognised from its stat result, because opening one fails and would end
   // in the false answer below.
   if (S_ISSOCK(st.st_mode)) {
      return true;
   }
   // O_NOCTTY keeps a terminal device from becoming the controlling terminal merely by being
   // checked. If the open fails, for instance for lack of permission, the answer is false and the
   // caller's real open reports the error.
   int fd = Posix_Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   // The type is taken again from the descriptor, so it describes what was actually opened even if
   // the path changed after the first stat. Directories are not counted as special and are left to
   // the object library.
   bool special = fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
   close(fd);
   return special;
}

// Opens an existing object for reading and reports its size. On success the caller owns the handle
// and must close it, as SnapshotGetFileData does; on failure the handle is 0 and the size -1. A
// limit of 0 or less means no limit.
SnapshotError SnapshotGetFileContext(const char *path, KeySafeUserRing *ring, bool plain,
                                     int64_t limit, ObjLibHandle *handle, int64_t *size)
{
   static const char fn[] = "SnapshotGetFileContext";
   *size = -1;
   *handle = 0;
   // This has to come before ObjLib_Open, since the check is what keeps a FIFO from blocking that
   // open.
   if (IsSpecialFile(path)) {
      Log("SNAPSHOT: %s: '%s' is a FIFO, socket or device, not a file; not read.\n", fn, path);
      return SnapshotMakeError(SNAPSHOT_INVAL, 0);
   }
   ObjLibObjParams p = {};
   p.path = path;
   p.openFlags = FILEIO_ACCESS_READ;
   p.openAction = FILEIO_ACTION_OPEN_EXISTING;
   p.keyRing = plain ? nullptr : ring;
   p.objClass = kObjClassSnapshot;
   // The handle stays in this holder while the size is checked and is passed to the caller by
   // Release only once everything has succeeded.
   norvane::OwnedObjHandle held;
   ObjLibError err = ObjLib_Open(&p, held.Out());
   if (err != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to open object '%s': %s\n", fn, path, ObjLib_Err2String(err));
      (void)held.Release();  /* a failed open leaves nothing to close */
      // Existence is asked only after the open has failed, to turn that failure into NOTFOUND,
      // which callers can tell from an object that is there but cannot be opened.
      if (!File_Exists(path)) {
         return SnapshotMakeError(SNAPSHOT_NOTFOUND, 0);
      }
      return SnapshotMakeObjLibError(err);
   }
   uint64_t length = 0;
   if (ObjLib_GetSize(held.Get(), &length) != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to get size of '%s'.\n", fn, path);
      return SnapshotMakeError(SNAPSHOT_INVAL, 0);
   }
   // The test for a positive limit comes first, so a negative limit is never cast to a huge
   // unsigned number. With a limit of 100, a length of 100 passes and 101 is refused.
   if (limit > 0 && length > (uint64_t)limit) {
      Log("SNAPSHOT: %s: Invalid size %ld of object '%s'.  Must be %ld or less.\n", fn,
          (long)length, path, (long)limit);
      return SnapshotMakeError(SNAPSHOT_INVAL, 0);
   }
   *size = (int64_t)length;
   *handle = held.Release();
   return kOk;
}

// Reads a whole object into a malloc buffer that the caller frees. On failure the buffer is null
// and the size -1.
SnapshotError SnapshotGetFileData(const char *path, KeySafeUserRing *ring, bool plain,
                                  int64_t limit, void **buffer, int64_t *size)
{
   static const char fn[] = "SnapshotGetFileData";
   *buffer = nullptr;
   ObjLibHandle handle = 0;
   SnapshotError err = SnapshotGetFileContext(path, ring, plain, limit, &handle, size);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   // An empty object gets a one-byte buffer and no read, so success gives a buffer to free even
   // when the size is 0.
   void *data = malloc(*size > 0 ? (size_t)*size : 1);
   ObjLibError oerr = *size > 0 ? ObjLib_ReadSync(handle, data, (uint64_t)*size, 0)
                                : (ObjLibError)OBJLIB_SUCCESS;
   // The handle is closed before the read result is looked at, so both outcomes release it.
   ObjLib_Close(&handle);
   if (oerr != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to read object '%s': %s\n", fn, path, ObjLib_Err2String(oerr));
      free(data);
      *size = -1;
      return SnapshotMakeObjLibError(oerr);
   }
   *buffer = data;
   return kOk;
}

// Reads part of an object already opened, for example by SnapshotGetFileContext. The handle stays
// open and remains the caller's, and the buffer must have room for length bytes.
SnapshotError SnapshotGetFileDataChunk(ObjLibHandle handle, uint64_t offset, uint64_t length,
                                       void *buffer)
{
   static const char fn[] = "SnapshotGetFileDataChunk";
   // Zero is the value SnapshotGetFileContext leaves after a failure, so an unopened handle is
   // refused here without reaching the object library.
   if (handle == 0) {
      Log("SNAPSHOT: %s: Failed to read file handle: '%d': %s\n", fn, 0,
          ObjLib_Err2String(OBJLIB_CLASS_INVALID));
      return SnapshotMakeError(SNAPSHOT_OBJLIB, OBJLIB_CLASS_INVALID);
   }
   ObjLibError err = ObjLib_ReadSync(handle, buffer, length, offset);
   if (err != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to read file handle: '%d': %s\n", fn, (int)handle,
          ObjLib_Err2String(err));
      return SnapshotMakeObjLibError(err);
   }
   return kOk;
}

// The text returned is not the file's bytes: the dictionary is loaded and unlocked with the given
// key state and ring, then written out again into a buffer. On the failures before that export,
// text is null and size 0.
SnapshotError SnapshotGetDictData(const char *path, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, char **text, size_t *size)
{
   static const char fn[] = "SnapshotGetDictData";
   *text = nullptr;
   *size = 0;
   if (!File_Exists(path)) {
      Log("SNAPSHOT: %s: Failed to open file '%s': %s.\n", fn, path, "not found");
      return SnapshotMakeError(SNAPSHOT_NOTFOUND, 0);
   }
   Dictionary *dict = Dictionary_Create();
   MsgList *messages = nullptr;
   bool ok = Dictionary_LoadAndUnlock(dict, path, klState, ring, &messages);
   // The messages are dropped unread on both paths; a load failure is reported through the log and
   // the error code.
   MsgList_Free(messages);
   if (!ok) {
      Log("SNAPSHOT: %s: Failed to load dictionary from file '%s'.\n", fn, path);
      Dictionary_Free(dict);
      return SnapshotMakeError(SNAPSHOT_DICTIONARY, 0);
   }
   ok = Dictionary_WriteToBuffer(dict, false, text, size);
   Dictionary_Free(dict);
   if (!ok) {
      Log("SNAPSHOT: %s: Could not reexport dictionary from file '%s'.\n", fn, path);
      return SnapshotMakeError(SNAPSHOT_DICTIONARY, 0);
   }
   return kOk;
}

SnapshotError SnapshotSetFileData(SnapshotConfigInfo *info, const char *path, bool plain,
                                  const void *data, int64_t size, const char *policy)
{
   static const char fn[] = "SnapshotSetFileData";
   // A size of -1 stands for a file that was absent, the same value SnapshotGetFileContext gives
   // on failure. The path is then removed instead of written. A size of 0 is different and leaves
   // an existing, empty object.
   if (size == -1) {
      FileIOResult gone = FileDir_UnlinkPathIfExists(path);
      return gone == FILEIO_SUCCESS ? kOk : SnapshotMakeError(SNAPSHOT_FILEIO, gone);
   }
   ObjLibHandle handle = 0;
   ObjLibError err = SnapshotObjCreate(info, plain, path, FILEIO_ACTION_CREATE_OR_TRUNCATE,
                                       policy, nullptr, &handle);
   if (err != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to open file '%s': %s (%lx).\n", fn, path,
          ObjLib_Err2String(err), (unsigned long)err);
      return SnapshotMakeObjLibError(err);
   }
   err = size > 0 ? ObjLib_WriteSync(handle, data, (uint64_t)size, 0)
                  : (ObjLibError)OBJLIB_SUCCESS;
   if (err != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to write file '%s': %s (%lx).\n", fn, path,
          ObjLib_Err2String(err), (unsigned long)err);
   }
   ObjLibError cerr = ObjLib_Close(&handle);
   if (cerr != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to close file '%s': %s (%lx).\n", fn, path,
          ObjLib_Err2String(cerr), (unsigned long)cerr);
   }
   return SnapshotMakeObjLibError(err);
}

// Streams bytesLeft bytes from the Dumper into a new or truncated object without holding them all
// in memory. The caller must have the Dumper placed in a block that still has that many bytes to
// read.
SnapshotError SnapshotSetFileDataInChunks(SnapshotConfigInfo *info, const char *path, bool plain,
                                          Dumper *dumper, uint64_t bytesLeft, const char *policy)
{
   static const char fn[] = "SnapshotSetFileDataInChunks";
   ObjLibHandle handle = 0;
   ObjLibError err = SnapshotObjCreate(info, plain, path, FILEIO_ACTION_CREATE_OR_TRUNCATE,
                                       policy, nullptr, &handle);
   if (err != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to open file '%s': %s (%lx).\n", fn, path,
          ObjLib_Err2String(err), (unsigned long)err);
      return SnapshotMakeObjLibError(err);
   }
   std::string chunk(kChunk, '\0');
   uint64_t offset = 0;
   SnapshotError result = kOk;
   while (bytesLeft > 0) {
      // For 600000 bytes the loop copies 262144, 262144 and then 75712 bytes, at offsets 0, 262144
      // and 524288.
      uint64_t n = bytesLeft < kChunk ? bytesLeft : kChunk;
      // A short read counts as a failure and nothing of that chunk is written. The loop is left by
      // break rather than return so that the handle is still closed; chunks written earlier stay
      // in the object.
      if (Dumper_ReadBlock(dumper, &chunk[0], n) != n) {
         Log("SNAPSHOT: %s: Error reading block data for datasets, bytesleft=%lx \n", fn,
             (unsigned long)bytesLeft);
         result = SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_GENERIC);
         break;
      }
      if (ObjLib_WriteSync(handle, chunk.data(), n, offset) != OBJLIB_SUCCESS) {
         Log("SNAPSHOT: %s: Failed to write file '%s'.\n", fn, path);
         result = SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_GENERIC);
         break;
      }
      offset += n;
      bytesLeft -= n;
   }
   ObjLib_Close(&handle);
   return result;
}

// Shared body of SnapshotSetDictData and SnapshotStageDictData, which differ only in durable. Text
// is imported into a dictionary and written from there, so the file gets the configuration's
// encryption instead of the raw text.
static SnapshotError SetDictData(SnapshotConfigInfo *info, const char *path, const char *text,
                                 int64_t size, bool durable)
{
   static const char fn[] = "SnapshotSetDictData";
   if (size == -1) {
      FileIOResult gone = FileDir_UnlinkPathIfExists(path);
      return gone == FILEIO_SUCCESS ? kOk : SnapshotMakeError(SNAPSHOT_FILEIO, gone);
   }
   FileIODescriptor fd;
   // Puts the descriptor in a known unopened state before it is handed to the create call.
   FileIO_Invalidate(&fd);
   FileIOResult res = SnapshotFileIOCreate(&fd, FILEIO_ACTION_CREATE_OR_TRUNCATE,
                                           FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, path,
                                           info->permissionClass, info->cfgPath);
   if (res != FILEIO_SUCCESS) {
      Log("SNAPSHOT: %s: Couldn't create dictionary.\n", fn);
      return SnapshotMakeFileIOError(res);
   }
   /* With a configuration dictionary, the new one starts from its
    * encryption (key safe and key) and none of its entries. */
   Dictionary *dict = nullptr;
   SnapshotError err = kOk;
   if (info->config.dict != nullptr) {
      // A failed clone must stop the write: falling back to a fresh dictionary would store the
      // entries without the configuration's encryption.
      dict = Dictionary_CloneEncrypted(info->config.dict, false);
      if (dict == nullptr) {
         Log("SNAPSHOT: %s: Couldn't load dictionary encryption.\n", fn);
         err = SnapshotMakeError(SNAPSHOT_DICTIONARY, 0);
      } else {
         DictionaryClearEntries(dict);
      }
   } else {
      dict = Dictionary_Create();
   }
   // From here each step runs only if the earlier ones succeeded, instead of returning early, so
   // the dictionary is freed and the descriptor closed on every path.
   if (SnapshotIsSuccess(err) &&
       !Dictionary_LoadFromBufferEncodingNoMsgs(dict, text, true,
                                                (StringEncoding)info->configEncoding)) {
      Log("SNAPSHOT: %s: Couldn't import dictionary.\n", fn);
      err = SnapshotMakeError(SNAPSHOT_DICTIONARY, 0);
   }
   if (SnapshotIsSuccess(err)) {
      // Runs after the import and before the write, so that it works on the imported entries and
      // its result reaches the file.
      Snapshot_ConfigPlaceKeys(dict);
      MsgList *messages = nullptr;
      bool written = durable ? Dictionary_WriteFile(dict, &fd, nullptr, &messages)
                             : SnapshotDictRewrite(dict, &fd);
      if (!written) {
         Log("SNAPSHOT: %s: Couldn't write dictionary.\n", fn);
         err = SnapshotMakeError(SNAPSHOT_DICTIONARY, 0);
      }
      MsgList_Free(messages);
   }
   Dictionary_Free(dict);
   // The close is always made, but its failure is reported only when nothing failed before, so the
   // first error is the one returned.
   if (FileIO_Close(&fd) != FILEIO_SUCCESS && SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Couldn't close dictionary.\n", fn);
      err = SnapshotMakeError(SNAPSHOT_FILEIO, FILEIO_GENERIC);
   }
   return err;
}

SnapshotError SnapshotSetDictData(SnapshotConfigInfo *info, const char *path, const char *text,
                                  int64_t size)
{
   return SetDictData(info, path, text, size, true);
}

// Takes the same steps as SnapshotSetDictData, including removal for a size of -1, but writes
// through SnapshotDictRewrite instead of Dictionary_WriteFile.
SnapshotError SnapshotStageDictData(SnapshotConfigInfo *info, const char *path, const char *text,
                                    int64_t size)
{
   return SetDictData(info, path, text, size, false);
}

/* ---- Checkpoint storage ---- */

void *SnapshotDumperSetObj(Dumper *d, uint32_t handle)
{
   // The handle is put in a heap cell because the storage callbacks reach it through a pointer and
   // need it after this call returns. The cell takes over the open handle; ObjClose later closes
   // the one and frees the other.
   ObjLibHandle *cell = static_cast<ObjLibHandle *>(malloc(sizeof *cell));
   *cell = handle;
   Dumper_SetStorageOps(d, ObjClose, ObjRead, ObjWrite, ObjSeek, ObjTruncate, ObjGetSize,
                        ObjErrText);
   return cell;
}

void *SnapshotDumperOpenFromInfo(Dumper *d, const char *path, bool create, int accessMode,
                                 void *storageArg)
{
   static const char fn[] = "SnapshotDumperOpenFromInfo";
   // The caller's storageArg must be a SnapshotConfigInfo, since it is cast without a check; its
   // keys and permission class are used below.
   SnapshotConfigInfo *info = static_cast<SnapshotConfigInfo *>(storageArg);
   ObjLibHandle handle = 0;
   ObjLibError err;
   // Asking to create a file that already exists opens it for modification and keeps its contents.
   // Without create, a missing file goes to the open-existing branch and fails there, giving null.
   if (create && !ObjLib_Exists(path)) {
      Log("SNAPSHOT: %s: Creating checkpoint file %s\n", fn, path);
      err = SnapshotObjCreate(info, false, path, FILEIO_ACTION_CREATE_NEW, nullptr, nullptr,
                              &handle);
   } else {
      if (create) {
         Log("SNAPSHOT: %s: Modifying checkpoint file %s\n", fn, path);
      }
      ObjLibObjParams p = {};
      p.path = path;
      // Read access is added to whatever mode was asked for, so a checkpoint opened for writing
      // can also be read back.
      p.openFlags = (uint32_t)accessMode | FILEIO_ACCESS_READ;
      p.openAction = FILEIO_ACTION_OPEN_EXISTING;
      p.keyRing = info->databaseKeys;
      p.objClass = kObjClassSnapshot;
      err = ObjLib_Open(&p, &handle);
   }
   if (err != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: failed, %s\n", fn, ObjLib_Err2String(err));
      return nullptr;
   }
   return SnapshotDumperSetObj(d, handle);
}

// Lends out the object handle, or 0 when there is no Dumper or no storage. The handle still
// belongs to the Dumper's storage, so the caller must not close it.
uint32_t SnapshotDumperGetObj(Dumper *d)
{
   if (d == nullptr || Dumper_GetStorageHandle(d) == nullptr) {
      return 0;
   }
   return *Cell(d);
}

// Saves or restores one variable-sized block. When restoring, the buffer is allocated here for the
// caller to free, and the padding argument is not used: the length returned is the stored block
// size, padding included.
bool SnapshotDumperBlob(Dumper *d, bool saving, const char *name, int32_t index, void **buffer,
                        uint64_t *length, uint64_t padding)
{
   if (saving) {
      // The block is declared with its padding from the start, and the two writes must add up to
      // that. With a length of 5 and a padding of 3, a block of 8 is begun, then 5 data bytes and
      // 3 zeros are written; restoring it gives a length of 8.
      if (!Dumper_BeginWriteBlock(d, name, index, 0, *length + padding, 0)) {
         return false;
      }
      bool ok = Dumper_WriteBlock(d, *buffer, *length) == *length;
      std::string zeros(padding, '\0');
      ok = ok && (padding == 0 || Dumper_WriteBlock(d, zeros.data(), padding) == padding);
      // Ending the block stands first in the expression so that it happens even when a write
      // failed.
      return Dumper_EndWriteBlock(d) && ok;
   }
   uint64_t size = kAllOnes;
   *buffer = nullptr;
   if (!Dumper_BeginReadBlock(d, name, index, 0, &size)) {
      return false;
   }
   // An empty block still yields a buffer that can be freed.
   void *data = malloc(size > 0 ? size : 1);
   bool ok = Dumper_ReadBlock(d, data, size) == size;
   // As when saving, the block is ended before the earlier result is considered, and only then is
   // a failed buffer freed.
   ok = Dumper_EndReadBlock(d) && ok;
   if (!ok) {
      free(data);
      return false;
   }
   *buffer = data;
   *length = size;
   return true;
}

// Restores into a buffer of fixed size and accepts blocks that are longer than it, but not shorter
// ones. With a length of 8, a block of 12 fills the buffer and drops 4 bytes, while a block of 4
// is refused with the buffer untouched.
bool SnapshotDumperRestoreFixed(Dumper *d, const char *name, void *buffer, uint64_t length)
{
   uint64_t size = kAllOnes;
   if (!Dumper_BeginReadBlock(d, name, 0, 0, &size) || size < length) {
      // A size still at all ones means that no block was begun. Any other size means one is open
      // but too short, and it must be ended before refusing.
      if (size != kAllOnes) {
         Dumper_EndReadBlock(d);
      }
      return false;
   }
   bool ok = Dumper_ReadBlock(d, buffer, length) == length;
   // The surplus is read into a scratch string so that the whole block is consumed before it is
   // ended.
   if (ok && size > length) {
      std::string surplus(size - length, '\0');
      ok = Dumper_ReadBlock(d, &surplus[0], size - length) == size - length;
   }
   return Dumper_EndReadBlock(d) && ok;
}

bool SnapshotDumperUint32(Dumper *d, bool saving, const char *name, uint32_t *value)
{
   if (saving) {
      return Dumper_SaveItem(d, name, -1, -1, value, sizeof *value);
   }
   return Dumper_GetItem(d, name, -1, -1, value, sizeof *value);
}

/* ---- Entry points for the VM process ---- */

uint64_t Snapshot_TQXObjCreate(const char *cfgPath, KeyLocatorState *klState,
                               KeySafeUserRing *ring, const char *path, bool truncate,
                               bool plain, const char *policy, DDB *keys, ObjLibHandle *handle)
{
   static const char fn[] = "Snapshot_TQXObjCreate";
   // Bad arguments, a false SnapshotConfigMode and an unreadable configuration all give the same
   // error code; the log line tells the last case apart.
   if (cfgPath == nullptr || path == nullptr || handle == nullptr || !SnapshotConfigMode()) {
      return OBJLIB_CLASS_INVALID;
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, klState, ring, true, 0, &info);
   // The version error is tested before the general failure check because it is the one error that
   // still leads to a file. The legacy file gets the fixed mode 0600, and plain, policy and keys
   // play no part in it.
   if (err.code == SNAPSHOT_VERSION) {
      Log("%s: old config version, using legacy file creation settings for %s.\n", fn, path);
      return ObjLib_CreateSimple(path,
                                 truncate ? FILEIO_ACTION_CREATE_OR_TRUNCATE
                                          : FILEIO_ACTION_OPEN_OR_CREATE,
                                 FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, 0600,
                                 kObjClassSnapshot, OBJLIB_ALLOC_THIN, nullptr, handle);
   }
   if (!SnapshotIsSuccess(err)) {
      Log("%s: ConfigInfoRead failed with %s\n", fn, Snapshot_Err2String(err));
      return OBJLIB_CLASS_INVALID;
   }
   uint64_t result = SnapshotObjCreate(info, plain, path,
                                       truncate ? FILEIO_ACTION_CREATE_OR_TRUNCATE
                                                : FILEIO_ACTION_OPEN_OR_CREATE,
                                       policy, keys, handle);
   // info must live until the create is done, since its key ring and permission class are used
   // there.
   SnapshotConfigInfoFree(info);
   return result;
}

void *Snapshot_TQXDumperOpen(const char *cfgPath, KeyLocatorState *klState,
                             KeySafeUserRing *ring, const char *path, bool truncate,
                             const char *policy, Dumper *dumper)
{
   ObjLibHandle handle = 0;
   // Always asks for a non-plain object, so the VM's key ring is used unless the configuration is
   // of the old version.
   uint64_t err = Snapshot_TQXObjCreate(cfgPath, klState, ring, path, truncate, false, policy,
                                        nullptr, &handle);
   if (err != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: failed, %s\n", "Snapshot_TQXDumperOpen", ObjLib_Err2String(err));
      return nullptr;
   }
   return SnapshotDumperSetObj(dumper, handle);
}

SnapshotError Snapshot_TQXEncFileCreate(const char *cfgPath, KeyLocatorState *klState,
                                        KeySafeUserRing *ring, const char *path, bool truncate,
                                        EncFileHandle **file)
{
   static const char fn[] = "Snapshot_TQXEncFileCreate";
   if (cfgPath == nullptr || path == nullptr || file == nullptr || !SnapshotConfigMode()) {
      return SnapshotMakeError(SNAPSHOT_INVAL, 0);
   }
   FileIOOpenAction action =
      truncate ? FILEIO_ACTION_CREATE_OR_TRUNCATE : FILEIO_ACTION_OPEN_OR_CREATE;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, klState, ring, true, 0, &info);
   // As in Snapshot_TQXObjCreate, the old version is handled before other errors. Here no mode is
   // computed and no data key from the configuration is passed.
   if (err.code == SNAPSHOT_VERSION) {
      Log("%s: old config version, using legacy file creation settings for %s.\n", fn, path);
      return SnapshotMakeEncFileError(EncFile_Open(file, path,
                                                   FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                                                   action, nullptr));
   }
   if (!SnapshotIsSuccess(err)) {
      Log("%s: ConfigInfoRead failed with %s\n", fn, Snapshot_Err2String(err));
      return err;
   }
   // Follows the rule of SnapshotObjCreate: class 0 takes the mode bits of class 1 but still
   // counts as a class whose mode is set explicitly.
   int mode = SnapshotPermissionMode(info->permissionClass != 0 ? info->permissionClass : 1, path);
   EncFileError eerr = EncFile_OpenEx(file, path,
                                      FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE |
                                         FILEIO_ACCESS_OWN_NAME,
                                      action, mode, 0, info->dataKey);
   // The chmod waits for a successful open. Unlike in SnapshotObjCreate, no object type is
   // consulted.
   if (eerr == 0 && ExplicitModeClass(info->permissionClass)) {
      (void)FileDir_ChmodPath(path, mode);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotMakeEncFileError(eerr);
}

/* ---- Other services ---- */

bool SnapshotConfigClearMemXfer(SnapshotConfigInfo *info)
{
   // Changes only the info in memory; nothing is written to the configuration here.
   info->vmStateMemXfer = false;
   return true;
}

// Translates one set of flag bits into another where the positions differ, so the value cannot be
// passed through as it is. For example, 0x14 becomes 0x80 | 0x08 = 0x88. Input 0x10 gives 0x80,
// whereas output 0x10 comes from input 0x02. Bits not tested here are dropped.
uint32_t SnapshotBranchFlags(uint32_t takeFlags)
{
   uint32_t flags = 0;
   if (takeFlags & 0x10) {
      flags |= 0x80;
   }
   if (takeFlags & 0x04) {
      flags |= 0x08;
   }
   if (takeFlags & 0x02) {
      flags |= 0x10;
   }
   if (takeFlags & 0x20) {
      flags |= 0x100;
   }
   return flags;
}

SnapshotError Snapshot_CheckEncryptionChange(const char *cfgPath, KeyLocatorState *klState,
                                             KeySafeUserRing *ring, MsgList **messages)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, klState, ring, false, 1, &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   // Everything the decision needs is taken from info before it is freed.
   bool plainDefault = SnapshotConfigIsPlainDefault(info);
   bool clone = info->sentinels != nullptr || info->cloneOf != nullptr;
   int32_t files = 0;
   // The iterator calls SnapshotCountFileNodes over the tree from the root, with files as the
   // running count.
   SnapshotTreeIntIterate(info->root, SnapshotCountFileNodes, &files);
   SnapshotConfigInfoFree(info);
   // A linked clone that is not plain by default is refused whatever its count. In the other cases
   // the count decides: 0 allows the change, and 1 or more refuses it with the message about
   // snapshots.
   if (plainDefault || !clone) {
      if (files == 0) {
         return kOk;
      }
      MsgList_Append(messages, MSGID(snapshot.enc.safe)
                     "The virtual machine encryption state cannot be modified while snapshots "
                     "are present.");
      return SnapshotMakeError(SNAPSHOT_FAILED, 0);
   }
   MsgList_Append(messages, MSGID(snapshot.enc.safeClone)
                  "The virtual machine encryption state cannot be modified for linked clones.");
   return SnapshotMakeError(SNAPSHOT_FAILED, 0);
}

}  // extern "C"
