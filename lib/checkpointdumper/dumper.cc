/*
 * The Dumper object: result texts, the storage seam with its default over
 * the object library, and the buffered positional I/O both halves use.
 *
 * The I/O buffer holds one window [winStart, winEnd) of the file; a dirty
 * window is written back before it moves.  Storage failures make the error
 * sticky: later writes only advance the position and the save fails at its
 * end.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "checkpointdumper/dumperInt.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "objlib/objlib.h"

namespace {

const uint64_t kAllOnes = ~(uint64_t)0;
/* Object class "snapshot". */
const uint32_t kObjClassSnapshot = 2;

const char *const kErrorTexts[] = {
#define DUMPER_ERROR(name, value, text) text,
#include "checkpointdumper/dumperErrors.def"
};

ObjLibHandle *Cell(Dumper *d)
{
   return static_cast<ObjLibHandle *>(Dumper_GetStorageHandle(d));
}

void ObjFailed(Dumper *d, const char *op, const char *what, ObjLibError err, bool record)
{
   if (record) {
      Dumper_SetError(d, err);
   }
   Log("%s: Storage object %s failed, '%s' (%lx).\n", op, what, ObjLib_Err2String(err),
       (unsigned long)err);
}

uint64_t DumperObjRead(Dumper *d, void *buffer, uint64_t length)
{
   ObjLibError err = ObjLib_ReadSync(*Cell(d), buffer, length, Dumper_GetPos(d));
   if (err != OBJLIB_SUCCESS) {
      ObjFailed(d, "DumperObjRead", "read", err, true);
      return kAllOnes;
   }
   return length;
}

uint64_t DumperObjWrite(Dumper *d, const void *buffer, uint64_t length)
{
   ObjLibError err = ObjLib_WriteSync(*Cell(d), buffer, length, Dumper_GetPos(d));
   if (err != OBJLIB_SUCCESS) {
      ObjFailed(d, "DumperObjWrite", "write", err, true);
      return kAllOnes;
   }
   return length;
}

uint64_t DumperObjGetSize(Dumper *d)
{
   uint64_t size = 0;
   ObjLibError err = ObjLib_GetSize(*Cell(d), &size);
   if (err != OBJLIB_SUCCESS) {
      ObjFailed(d, "DumperObjGetSize", "GetSize", err, true);
      return kAllOnes;
   }
   return size;
}

bool DumperObjClose(Dumper *d)
{
   ObjLibHandle *cell = Cell(d);
   ObjLibError err = ObjLib_Close(cell);
   free(cell);
   if (err != OBJLIB_SUCCESS) {
      ObjFailed(d, "DumperObjClose", "close", err, true);
      return false;
   }
   return true;
}

bool DumperObjTruncate(Dumper *d, uint64_t size)
{
   ObjLibError err = ObjLib_Truncate(*Cell(d), size, nullptr);
   if (err != OBJLIB_SUCCESS) {
      ObjFailed(d, "DumperObjTruncate", "truncate", err, false);
      return false;
   }
   return true;
}

void DumperObjSeek(Dumper *, uint64_t)
{
}

const char *DumperObjErrText(uint64_t code)
{
   return ObjLib_ErrToMsg(code);
}

/*
 * The default open.  A new file is created with the explicit mode 0600; the
 * process umask is left alone, since other threads create files too.
 */
void *DumperObjOpen(Dumper *d, const char *path, bool create, int accessMode,
                    void *storageArg)
{
   KeySafeUserRing *ring = static_cast<KeySafeUserRing *>(storageArg);
   ObjLibHandle h = 0;
   ObjLibError err;
   if (create && !ObjLib_Exists(path)) {
      Log("DUMPER: Creating checkpoint file '%s'.\n", path);
      err = ObjLib_CreateSimple(path, FILEIO_ACTION_CREATE_OR_TRUNCATE, accessMode, 0600,
                                kObjClassSnapshot, OBJLIB_ALLOC_THIN, ring, &h);
   } else {
      if (create) {
         Log("DUMPER: Modifying checkpoint file '%s'.\n", path);
      }
      ObjLibObjParams p = {};
      p.path = path;
      p.openFlags = (uint32_t)accessMode | FILEIO_ACCESS_READ;
      p.openAction = FILEIO_ACTION_OPEN_EXISTING;
      p.keyRing = ring;
      p.objClass = kObjClassSnapshot;
      err = ObjLib_Open(&p, &h);
   }
   if (err != OBJLIB_SUCCESS) {
      Log("DUMPER: Could not open object: %s (%lx)\n", ObjLib_ErrToMsg(err),
          (unsigned long)err);
      return nullptr;
   }
   ObjLibHandle *cell = static_cast<ObjLibHandle *>(Util_SafeMalloc(sizeof *cell));
   *cell = h;
   Dumper_SetStorageOps(d, DumperObjClose, DumperObjRead, DumperObjWrite, DumperObjSeek,
                        DumperObjTruncate, DumperObjGetSize, DumperObjErrText);
   return cell;
}

/* One call of the write operation at the position. */
void DirectWrite(Dumper *d, const void *bytes, uint64_t n)
{
   if (n == 0) {
      return;
   }
   uint64_t done = d->ops.write != nullptr ? d->ops.write(d, bytes, n) : kAllOnes;
   if (done != n) {
      d->hasError = true;
   }
}

}  // namespace

extern "C" {

bool Dumper_IsSuccess(DumperError err)
{
   return err == DUMPER_SUCCESS;
}

const char *Dumper_ErrToString(DumperError err)
{
   if ((unsigned)err < sizeof kErrorTexts / sizeof kErrorTexts[0]) {
      return kErrorTexts[err];
   }
   return "Unknown dumper error.";
}

uint32_t Dumper_MaxGroups(uint32_t version)
{
   if (version < 8) {
      return 96;
   }
   if (version == 8) {
      return 192;
   }
   if (version == 9) {
      return 1200;
   }
   return 0xffffffffu;
}

uint32_t Dumper_ChooseVersion(bool sizes64, bool compress, uint32_t groups)
{
   uint32_t v = compress ? 11 : sizes64 ? 8 : 7;
   while (v <= DUMPER_MAX_VERSION && Dumper_MaxGroups(v) < groups) {
      v++;
   }
   return v <= DUMPER_MAX_VERSION ? v : 0;
}

uint64_t Dumper_FirstGroupOffset(uint32_t version, uint32_t groups)
{
   return DumperHeaderSize(version) + (uint64_t)groups * DumperEntrySize(version);
}

Dumper *Dumper_Create(DumperOpenFn open, void *storageArg, uint32_t bufferSize)
{
   Dumper *d = static_cast<Dumper *>(Util_SafeCalloc(1, sizeof *d));
   d->ops.open = open != nullptr ? open : DumperObjOpen;
   d->storageArg = storageArg;
   if (bufferSize != 0) {
      d->buf = static_cast<uint8_t *>(Util_SafeMalloc(bufferSize));
      d->bufCap = bufferSize;
   }
   d->objSize = kAllOnes;
   return d;
}

void Dumper_Destroy(Dumper *d)
{
   if (d == nullptr) {
      return;
   }
   DumperFreeRing(d);
   DumperFreePages(d);
   free(d->groups);
   free(d->buf);
   free(d);
}

void Dumper_SetStorageOps(Dumper *d, DumperCloseFn close, DumperReadFn read,
                          DumperWriteFn write, DumperSeekFn seek, DumperTruncateFn truncate,
                          DumperGetSizeFn getSize, DumperErrorTextFn errorText)
{
   d->ops.close = close;
   d->ops.read = read;
   d->ops.write = write;
   d->ops.seek = seek;
   d->ops.truncate = truncate;
   d->ops.getSize = getSize;
   d->ops.errorText = errorText;
}

void Dumper_Seek(Dumper *d, uint64_t position)
{
   d->pos = position;
   if (d->ops.seek != nullptr) {
      d->ops.seek(d, position);
   }
}

uint64_t Dumper_GetPos(const Dumper *d)
{
   return d->pos;
}

bool Dumper_Truncate(Dumper *d, uint64_t size)
{
   DumperFlush(d);
   if (d->ops.truncate == nullptr || !d->ops.truncate(d, size)) {
      return false;
   }
   d->objSize = size;
   return true;
}

void *Dumper_GetStorageHandle(const Dumper *d)
{
   return d->handle;
}

bool Dumper_HasError(const Dumper *d)
{
   return d->hasError;
}

uint64_t Dumper_GetError(const Dumper *d)
{
   return d->errorCode;
}

void Dumper_SetError(Dumper *d, uint64_t code)
{
   d->hasError = true;
   d->errorCode = code;
}

const char *Dumper_GetErrorMsg(const Dumper *d)
{
   if (!d->hasError) {
      return nullptr;
   }
   if (d->errorCode == DUMPER_ERR_COMPRESS) {
      return "@&!*@*@(msg.dumper.error.compress)Compression error";
   }
   if (d->errorCode == DUMPER_ERR_CORRUPT) {
      return "@&!*@*@(msg.dumper.error.corrupt)Corruption detected";
   }
   return d->ops.errorText != nullptr ? d->ops.errorText(d->errorCode) : "";
}

uint32_t Dumper_GetVersion(const Dumper *d)
{
   return d->version;
}

uint32_t Dumper_GetGroupCount(const Dumper *d)
{
   return d->groupCount;
}

const char *Dumper_GetGroupName(const Dumper *d, uint32_t i)
{
   return d->groups != nullptr && i < d->groupCount ? d->groups[i].name : nullptr;
}

uint64_t Dumper_GetGroupSize(const Dumper *d, uint32_t i)
{
   return d->groups != nullptr && i < d->groupCount ? d->groups[i].size : 0;
}

bool Dumper_Write(Dumper *d, const void *bytes, uint64_t n)
{
   uint64_t p = d->pos;
   if (d->hasError) {
      d->pos = p + n;
      return false;
   }
   if (d->buf == nullptr || p == 0) {
      DumperFlush(d);
      DirectWrite(d, bytes, n);
      d->pos = p + n;
      return !d->hasError;
   }
   bool empty = !d->dirty && d->winStart == d->winEnd;
   if (!empty && (p < d->winStart || p > d->winEnd || p - d->winStart + n > d->bufCap)) {
      DumperFlush(d);
      empty = true;
   }
   if (n > d->bufCap) {
      DirectWrite(d, bytes, n);
      d->pos = p + n;
      return !d->hasError;
   }
   if (empty) {
      d->winStart = d->winEnd = p;
   }
   memcpy(d->buf + (p - d->winStart), bytes, n);
   d->winEnd = std::max(d->winEnd, p + n);
   d->dirty = true;
   d->pos = p + n;
   return true;
}

bool Dumper_Read(Dumper *d, void *bytes, uint64_t n)
{
   uint8_t *dst = static_cast<uint8_t *>(bytes);
   uint64_t start = d->pos, p = d->pos, got = 0;
   while (got < n) {
      if (d->buf != nullptr && p >= d->winStart && p < d->winEnd) {
         uint64_t m = std::min(d->winEnd - p, n - got);
         memcpy(dst + got, d->buf + (p - d->winStart), m);
         got += m;
         p += m;
         continue;
      }
      DumperFlush(d);
      if (d->ops.read == nullptr) {
         break;
      }
      if (d->buf == nullptr || n - got > d->bufCap) {
         d->pos = p;
         uint64_t r = d->ops.read(d, dst + got, n - got);
         if (r == 0 || r == kAllOnes || r > n - got) {
            break;
         }
         got += r;
         p += r;
         continue;
      }
      if (p >= d->objSize) {
         break;
      }
      uint64_t want = std::min<uint64_t>(d->bufCap, d->objSize - p);
      d->pos = p;
      uint64_t r = d->ops.read(d, d->buf, want);
      if (r == 0 || r == kAllOnes || r > want) {
         break;
      }
      d->winStart = p;
      d->winEnd = p + r;
   }
   d->pos = start + n;
   if (got < n) {
      d->hasError = true;
      return false;
   }
   return true;
}

}  // extern "C"

void DumperFlush(Dumper *d)
{
   if (!d->hasError && d->dirty && d->buf != nullptr) {
      uint64_t p = d->pos;
      d->pos = d->winStart;
      DirectWrite(d, d->buf, d->winEnd - d->winStart);
      d->pos = p;
   }
   d->dirty = false;
   d->winStart = d->winEnd = 0;
}

void DumperFreeRing(Dumper *d)
{
   DumperItemRecord *r = d->ringLast;
   if (r != nullptr) {
      r->prev->next = nullptr;
      while (r != nullptr) {
         DumperItemRecord *next = r->next;
         free(r);
         r = next;
      }
   }
   d->ringLast = d->ringStart = nullptr;
}

void DumperFreePages(Dumper *d)
{
   free(d->pageBuf);
   free(d->scratch);
   d->pageBuf = nullptr;
   d->scratch = nullptr;
}

bool DumperCloseStorage(Dumper *d)
{
   DumperFlush(d);
   bool ok = d->ops.close == nullptr || d->ops.close(d);
   d->handle = nullptr;
   return ok;
}
