/*
 * The NVRAM manager.  A block is only named after its data is on disk, so an
 * interrupted write leaves a free block or trailing bytes that the next open
 * or flush removes; the first entry of a name wins on open.
 */
#include "nvram/nvram.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/configOps.h"
#include "keySafe/keySafe.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "nvram/nvramInt.h"

namespace {

/* No synchronous writes: each write that must reach the disk before the
 * next is followed by a sync, so an in-place rewrite costs one flush. */
const uint32_t kOpenReadWrite = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
const uint32_t kOpenReadOnly = FILEIO_ACCESS_READ;
const char kFreeName[NVRAM_NAME_SIZE] = {'\0', 'F', 'R', 'E', 'E', 'S', 'P', 'C'};

struct NvramBlock {
   uint64_t offset;
   char name[NVRAM_NAME_SIZE + 1];
   uint32_t length;

   uint64_t End() const { return offset + NVRAM_ENTRY_HEADER_SIZE + length; }
};

}  // namespace

struct NvramMgr {
   char *path = nullptr;
   bool readOnly = false;
   ObjLibHandle file = 0;
   bool released = false;
   bool directWrite = true;
   NvramKeyRingGetter keyRingGetter = nullptr;
   NvramCreateCallback createCallback = nullptr;
   void *clientData = nullptr;
   ConfigOps *config = nullptr;
   std::unordered_map<std::string, NvramBlock> entries{16};
   std::vector<NvramBlock> freeList;      // ascending length
   uint64_t endOfData = NVRAM_HEADER_SIZE;
   bool truncatePending = false;
   bool hasPendingFree = false;
   NvramBlock pendingFree{};
};

namespace {

uint32_t GetLE32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void PutLE32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)v;
   p[1] = (uint8_t)(v >> 8);
   p[2] = (uint8_t)(v >> 16);
   p[3] = (uint8_t)(v >> 24);
}

void MakeHeader(uint8_t out[NVRAM_ENTRY_HEADER_SIZE], const char *name, uint32_t length)
{
   memcpy(out, name, NVRAM_NAME_SIZE);
   PutLE32(out + NVRAM_NAME_SIZE, length);
}

void MakeFreeHeader(uint8_t out[NVRAM_ENTRY_HEADER_SIZE], uint32_t length)
{
   MakeHeader(out, kFreeName, length);
}

bool IsFreeName(const uint8_t *name)
{
   return memcmp(name, kFreeName, NVRAM_NAME_SIZE) == 0;
}

NvramBlock MakeBlock(uint64_t offset, const char *name, uint32_t length)
{
   NvramBlock b{};
   b.offset = offset;
   memcpy(b.name, name, NVRAM_NAME_SIZE);
   b.length = length;
   return b;
}

/* The padded 8-byte form of a caller's name; FALSE for an empty or long one. */
bool PadName(const char *name, char out[NVRAM_NAME_SIZE + 1])
{
   memset(out, 0, NVRAM_NAME_SIZE + 1);
   if (name == nullptr) {
      return false;
   }
   size_t n = strlen(name);
   if (n == 0 || n > NVRAM_NAME_SIZE) {
      return false;
   }
   memcpy(out, name, n);
   return true;
}

std::string Key(const char *padded)
{
   return std::string(padded, strnlen(padded, NVRAM_NAME_SIZE));
}

ObjLibError ReadAt(NvramMgr *h, void *buf, uint64_t length, uint64_t offset)
{
   return ObjLib_ReadSync(h->file, buf, length, offset);
}

ObjLibError WriteAt(NvramMgr *h, const void *buf, uint64_t length, uint64_t offset)
{
   return ObjLib_WriteSync(h->file, buf, length, offset);
}

/* One request for buffers that lie back to back from offset. */
ObjLibError WriteBuffers(NvramMgr *h, std::vector<struct iovec> buffers, uint64_t offset)
{
   uint64_t total = 0;
   for (const struct iovec &v : buffers) {
      total += v.iov_len;
   }
   if (h->directWrite) {
      ObjLibIORequest req{};
      req.iov = buffers.data();
      req.iovCount = (uint32_t)buffers.size();
      req.write = 1;
      req.offset = offset;
      req.length = total;
      ObjLibError err = ObjLib_Queue(h->file, &req);
      if (OBJLIB_ERROR_CLASS(err) != OBJLIB_CLASS_INVALID) {
         return err;
      }
      h->directWrite = false;
   }
   std::vector<uint8_t> copy;
   copy.reserve(total);
   for (const struct iovec &v : buffers) {
      const uint8_t *p = static_cast<const uint8_t *>(v.iov_base);
      copy.insert(copy.end(), p, p + v.iov_len);
   }
   return WriteAt(h, copy.data(), copy.size(), offset);
}

ObjLibError SyncFile(NvramMgr *h)
{
   return ObjLib_Sync(h->file);
}

void CloseFile(NvramMgr *h)
{
   if (h->file != 0) {
      ObjLib_Close(&h->file);
      h->file = 0;
   }
}

ObjLibError OpenFile(NvramMgr *h, uint32_t mode)
{
   KeySafeUserRing *ring =
      h->keyRingGetter != nullptr ? h->keyRingGetter(h->clientData) : nullptr;
   ObjLibObjParams p{};
   p.path = h->path;
   p.openFlags = mode;
   p.openAction = FILEIO_ACTION_OPEN_EXISTING;
   p.keyRing = ring;
   p.objClass = OBJLIB_OBJCLASS_GENERIC;
   ObjLibHandle file = 0;
   ObjLibError err = ObjLib_Open(&p, &file);
   if (ring != nullptr) {
      KeySafeUserRing_Destroy(ring);
   }
   if (err == OBJLIB_SUCCESS) {
      h->file = file;
   }
   return err;
}

void FreeListInsert(NvramMgr *h, const NvramBlock &b)
{
   std::vector<NvramBlock> &fl = h->freeList;
   fl.erase(std::remove_if(fl.begin(), fl.end(),
                           [&](const NvramBlock &f) {
                              return f.offset >= b.offset && f.End() <= b.End();
                           }),
            fl.end());
   if (h->hasPendingFree && h->pendingFree.offset >= b.offset &&
       h->pendingFree.End() <= b.End() && h->pendingFree.offset != b.offset) {
      h->hasPendingFree = false;
   }
   auto at = std::upper_bound(fl.begin(), fl.end(), b, [](const NvramBlock &x, const NvramBlock &y) {
      return x.length < y.length;
   });
   fl.insert(at, b);
}

void FreeListRemove(NvramMgr *h, uint64_t offset)
{
   std::vector<NvramBlock> &fl = h->freeList;
   fl.erase(std::remove_if(fl.begin(), fl.end(),
                           [&](const NvramBlock &f) { return f.offset == offset; }),
            fl.end());
}

/* Cuts the file at the end of data; any other failure waits for the next flush. */
ObjLibError Flush(NvramMgr *h)
{
   if (h->hasPendingFree) {
      uint8_t hdr[NVRAM_ENTRY_HEADER_SIZE];
      MakeFreeHeader(hdr, h->pendingFree.length);
      ObjLibError err = WriteAt(h, hdr, sizeof hdr, h->pendingFree.offset);
      if (err != OBJLIB_SUCCESS) {
         return err;
      }
      h->hasPendingFree = false;
   }
   if (h->truncatePending) {
      ObjLibError err = ObjLib_Truncate(h->file, h->endOfData, nullptr);
      if (err != OBJLIB_SUCCESS) {
         return err;
      }
      h->truncatePending = false;
   }
   return OBJLIB_SUCCESS;
}

/*
 * Frees a block together with its free neighbours.  A tolerated failure is
 * left for the next flush; an untolerated one changes nothing.
 */
ObjLibError FreeBlock(NvramMgr *h, const NvramBlock &block, bool tolerated)
{
   uint64_t start = block.offset;
   uint64_t end = block.End();
   for (bool grown = true; grown;) {
      grown = false;
      for (const NvramBlock &f : h->freeList) {
         if (f.End() == start && end - f.offset - NVRAM_ENTRY_HEADER_SIZE <= UINT32_MAX) {
            start = f.offset;
            grown = true;
         } else if (f.offset == end && f.End() - start - NVRAM_ENTRY_HEADER_SIZE <= UINT32_MAX) {
            end = f.End();
            grown = true;
         }
      }
   }
   if (end >= h->endOfData) {
      ObjLibError err = ObjLib_Truncate(h->file, start, nullptr);
      if (err == OBJLIB_SUCCESS) {
         err = SyncFile(h);
      }
      if (err != OBJLIB_SUCCESS) {
         if (!tolerated) {
            return err;
         }
         h->truncatePending = true;
      }
      h->endOfData = start;
      std::vector<NvramBlock> &fl = h->freeList;
      fl.erase(std::remove_if(fl.begin(), fl.end(),
                              [&](const NvramBlock &f) { return f.offset >= start; }),
               fl.end());
      if (h->hasPendingFree && h->pendingFree.offset >= start) {
         h->hasPendingFree = false;
      }
      return OBJLIB_SUCCESS;
   }
   NvramBlock widened = MakeBlock(start, kFreeName,
                                  (uint32_t)(end - start - NVRAM_ENTRY_HEADER_SIZE));
   uint8_t hdr[NVRAM_ENTRY_HEADER_SIZE];
   MakeFreeHeader(hdr, widened.length);
   ObjLibError err = WriteAt(h, hdr, sizeof hdr, start);
   if (err == OBJLIB_SUCCESS) {
      err = SyncFile(h);
   }
   if (err != OBJLIB_SUCCESS) {
      if (!tolerated) {
         return err;
      }
      h->hasPendingFree = true;
      h->pendingFree = widened;
   }
   FreeListInsert(h, widened);
   return OBJLIB_SUCCESS;
}

ObjLibError WriteEntryInt(NvramMgr *h, const char *padded, const void *data, uint32_t length)
{
   ObjLibError err = Flush(h);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   std::string key = Key(padded);
   auto existing = h->entries.find(key);
   bool replacing = existing != h->entries.end();
   NvramBlock old = replacing ? existing->second : NvramBlock{};

   if (replacing && old.length == length) {
      err = WriteAt(h, data, length, old.offset + NVRAM_ENTRY_HEADER_SIZE);
      return err != OBJLIB_SUCCESS ? err : SyncFile(h);
   }

   uint8_t hdr[NVRAM_ENTRY_HEADER_SIZE];
   const NvramBlock *fit = nullptr;
   for (const NvramBlock &f : h->freeList) {
      if (f.length == length || (uint64_t)f.length >= (uint64_t)length + NVRAM_ENTRY_HEADER_SIZE) {
         fit = &f;
         break;
      }
   }
   if (fit != nullptr) {
      NvramBlock taken = *fit;
      uint8_t rest[NVRAM_ENTRY_HEADER_SIZE];
      std::vector<struct iovec> buffers{{const_cast<void *>(data), length}};
      bool split = taken.length != length;
      if (split) {
         MakeFreeHeader(rest, taken.length - length - NVRAM_ENTRY_HEADER_SIZE);
         buffers.push_back({rest, sizeof rest});
      }
      err = WriteBuffers(h, buffers, taken.offset + NVRAM_ENTRY_HEADER_SIZE);
      if (err == OBJLIB_SUCCESS) {
         err = SyncFile(h);    // the data is on disk before the block is named
      }
      if (err == OBJLIB_SUCCESS) {
         MakeHeader(hdr, padded, length);
         err = WriteAt(h, hdr, sizeof hdr, taken.offset);
      }
      if (err == OBJLIB_SUCCESS) {
         err = SyncFile(h);
      }
      if (err != OBJLIB_SUCCESS) {
         return err;
      }
      NvramBlock placed = MakeBlock(taken.offset, padded, length);
      FreeListRemove(h, taken.offset);
      if (split) {
         FreeListInsert(h, MakeBlock(placed.End(), kFreeName,
                                     taken.length - length - NVRAM_ENTRY_HEADER_SIZE));
      }
      if (replacing) {
         bool tolerated = old.offset > placed.offset;
         err = FreeBlock(h, old, tolerated);
         if (err != OBJLIB_SUCCESS) {
            /* The old copy comes first on disk and stays the one that is read. */
            NvramBlock back = MakeBlock(placed.offset, kFreeName, length);
            FreeListInsert(h, back);
            h->hasPendingFree = true;
            h->pendingFree = back;
            return err;
         }
      }
      h->entries[key] = placed;
      return OBJLIB_SUCCESS;
   }

   uint64_t at = h->endOfData;
   MakeFreeHeader(hdr, length);
   err = WriteBuffers(h, {{hdr, sizeof hdr}, {const_cast<void *>(data), length}}, at);
   if (err == OBJLIB_SUCCESS) {
      err = SyncFile(h);
   }
   if (err == OBJLIB_SUCCESS) {
      MakeHeader(hdr, padded, length);
      err = WriteAt(h, hdr, sizeof hdr, at);
   }
   if (err == OBJLIB_SUCCESS) {
      err = SyncFile(h);
   }
   if (err != OBJLIB_SUCCESS) {
      h->truncatePending = true;
      return err;
   }
   h->endOfData = at + NVRAM_ENTRY_HEADER_SIZE + length;
   if (replacing) {
      err = FreeBlock(h, old, false);
      if (err != OBJLIB_SUCCESS) {
         h->endOfData = at;
         h->truncatePending = true;
         return err;
      }
   }
   h->entries[key] = MakeBlock(at, padded, length);
   return OBJLIB_SUCCESS;
}

bool HeaderIsValid(const uint8_t hdr[NVRAM_HEADER_SIZE])
{
   return GetLE32(hdr) == NVRAM_MAGIC && GetLE32(hdr + 4) == NVRAM_VERSION;
}

ObjLibError Scan(NvramMgr *h)
{
   uint64_t size = 0;
   ObjLibError err = ObjLib_GetSize(h->file, &size);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   std::vector<NvramBlock> freeBlocks;     // file order
   bool lastIsFree = false;
   uint64_t o = NVRAM_HEADER_SIZE;
   while (o < size && o < NVRAM_MAX_FILE_SIZE) {
      uint8_t hdr[NVRAM_ENTRY_HEADER_SIZE];
      if (size - o < sizeof hdr) {
         break;
      }
      err = ReadAt(h, hdr, sizeof hdr, o);
      if (OBJLIB_ERROR_CLASS(err) == OBJLIB_CLASS_READ_EOF) {
         break;
      }
      if (err != OBJLIB_SUCCESS) {
         return err;
      }
      uint32_t length = GetLE32(hdr + NVRAM_NAME_SIZE);
      uint64_t end = o + NVRAM_ENTRY_HEADER_SIZE + length;
      if (end > size) {
         break;
      }
      char name[NVRAM_NAME_SIZE + 1] = {};
      memcpy(name, hdr, NVRAM_NAME_SIZE);
      bool isFree = IsFreeName(hdr);
      if (!isFree && h->entries.count(Key(name)) != 0) {
         isFree = true;
         if (!h->readOnly) {
            uint8_t freeHdr[NVRAM_ENTRY_HEADER_SIZE];
            MakeFreeHeader(freeHdr, length);
            err = WriteAt(h, freeHdr, sizeof freeHdr, o);
            if (err != OBJLIB_SUCCESS) {
               return err;
            }
         }
      } else if (!isFree && name[0] == '\0') {
         isFree = true;       // a nameless entry can never be asked for
      }
      if (isFree) {
         NvramBlock *prev = lastIsFree ? &freeBlocks.back() : nullptr;
         uint64_t merged = prev != nullptr ? (uint64_t)prev->length + length +
                                                NVRAM_ENTRY_HEADER_SIZE
                                           : 0;
         bool join = prev != nullptr && merged <= UINT32_MAX;
         if (join && !h->readOnly) {
            uint8_t lenBytes[4];
            PutLE32(lenBytes, (uint32_t)merged);
            join = WriteAt(h, lenBytes, sizeof lenBytes, prev->offset + NVRAM_NAME_SIZE) ==
                   OBJLIB_SUCCESS;
         }
         if (join) {
            prev->length = (uint32_t)merged;
         } else {
            freeBlocks.push_back(MakeBlock(o, kFreeName, length));
         }
         lastIsFree = true;
      } else {
         h->entries[Key(name)] = MakeBlock(o, name, length);
         lastIsFree = false;
      }
      o = end;
   }
   h->endOfData = o;
   if (lastIsFree) {
      h->endOfData = freeBlocks.back().offset;
      freeBlocks.pop_back();
   }
   for (const NvramBlock &f : freeBlocks) {
      FreeListInsert(h, f);
   }
   if (size > h->endOfData && o < NVRAM_MAX_FILE_SIZE && !h->readOnly) {
      if (ObjLib_Truncate(h->file, h->endOfData, nullptr) != OBJLIB_SUCCESS) {
         h->truncatePending = true;
      }
   }
   return OBJLIB_SUCCESS;
}

/* Copies every entry of a whole NVRAM image but the clocks. */
ObjLibError CopyImage(NvramMgr *h, const uint8_t *image, size_t size)
{
   if (size < NVRAM_HEADER_SIZE) {
      return OBJLIB_CLASS_READ_EOF;
   }
   if (!HeaderIsValid(image)) {
      return OBJLIB_CLASS_VERSION;
   }
   size_t o = NVRAM_HEADER_SIZE;
   while (o < size) {
      if (size - o < NVRAM_ENTRY_HEADER_SIZE) {
         return OBJLIB_CLASS_READ_EOF;
      }
      uint32_t length = GetLE32(image + o + NVRAM_NAME_SIZE);
      if (size - o - NVRAM_ENTRY_HEADER_SIZE < length) {
         return OBJLIB_CLASS_READ_EOF;
      }
      char name[NVRAM_NAME_SIZE + 1] = {};
      memcpy(name, image + o, NVRAM_NAME_SIZE);
      if (!IsFreeName(image + o) && name[0] != '\0' && strcmp(name, "CMOStimA") != 0 &&
          strcmp(name, "CMOStimB") != 0) {
         ObjLibError err = WriteEntryInt(h, name, image + o + NVRAM_ENTRY_HEADER_SIZE, length);
         if (err != OBJLIB_SUCCESS) {
            return err;
         }
      }
      o += NVRAM_ENTRY_HEADER_SIZE + length;
   }
   return OBJLIB_SUCCESS;
}

ObjLibError CopyFromDefaultFile(NvramMgr *h, const char *path)
{
   int64_t size = File_GetSizeByPath(path);
   if (size < 0) {
      return NVRAM_ERR_NOT_FOUND;
   }
   if ((uint64_t)size > NVRAM_MAX_FILE_SIZE) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibObjParams p{};
   p.path = path;
   p.openFlags = kOpenReadOnly;
   p.openAction = FILEIO_ACTION_OPEN_EXISTING;
   p.objClass = OBJLIB_OBJCLASS_GENERIC;
   ObjLibHandle file = 0;
   ObjLibError err = ObjLib_Open(&p, &file);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   std::vector<uint8_t> bytes((size_t)size);
   err = ObjLib_ReadSync(file, bytes.data(), bytes.size(), 0);
   ObjLib_Close(&file);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   /* The copy ends at the first block that runs past the file, as a read would. */
   if (bytes.size() < NVRAM_HEADER_SIZE || !HeaderIsValid(bytes.data())) {
      return OBJLIB_CLASS_VERSION;
   }
   size_t whole = NVRAM_HEADER_SIZE;
   while (bytes.size() - whole >= NVRAM_ENTRY_HEADER_SIZE &&
          bytes.size() - whole - NVRAM_ENTRY_HEADER_SIZE >=
             GetLE32(bytes.data() + whole + NVRAM_NAME_SIZE)) {
      whole += NVRAM_ENTRY_HEADER_SIZE + GetLE32(bytes.data() + whole + NVRAM_NAME_SIZE);
   }
   return CopyImage(h, bytes.data(), whole);
}

ObjLibError InflateDefault(std::vector<uint8_t> *out)
{
   z_stream z{};
   int rc = inflateInit(&z);
   if (rc != Z_OK) {
      return rc == Z_MEM_ERROR ? OBJLIB_NOMEM
           : rc == Z_VERSION_ERROR ? (ObjLibError)OBJLIB_CLASS_VERSION : NVRAM_ERR_IO;
   }
   z.next_in = const_cast<uint8_t *>(nvramDefaultImage);
   z.avail_in = (uInt)nvramDefaultImageSize;
   out->resize(16384);
   do {
      if (z.total_out == out->size()) {
         out->resize(out->size() * 2);
      }
      z.next_out = out->data() + z.total_out;
      z.avail_out = (uInt)(out->size() - z.total_out);
      rc = inflate(&z, Z_NO_FLUSH);
   } while (rc == Z_OK);
   out->resize(z.total_out);
   inflateEnd(&z);
   switch (rc) {
   case Z_STREAM_END:
      return OBJLIB_SUCCESS;
   case Z_MEM_ERROR:
      return OBJLIB_NOMEM;
   case Z_VERSION_ERROR:
      return OBJLIB_CLASS_VERSION;
   case Z_DATA_ERROR:
   case Z_NEED_DICT:
      return (ObjLibError)0xa0001;
   default:
      return NVRAM_ERR_IO;
   }
}

ObjLibError FillDefault(NvramMgr *h)
{
   h->entries.clear();
   h->freeList.clear();
   h->hasPendingFree = false;
   h->truncatePending = false;
   uint8_t hdr[NVRAM_HEADER_SIZE];
   PutLE32(hdr, NVRAM_MAGIC);
   PutLE32(hdr + 4, NVRAM_VERSION);
   ObjLibError err = WriteAt(h, hdr, sizeof hdr, 0);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   h->endOfData = NVRAM_HEADER_SIZE;
   static const uint8_t timA[4] = {0x00, 0x00, 0x00, 0x80};
   static const uint8_t timB[8] = {0x00, 0x00, 0x00, 0x80, 0xff, 0xff, 0xff, 0xff};
   err = WriteEntryInt(h, "CMOStimA", timA, sizeof timA);
   if (err == OBJLIB_SUCCESS) {
      err = WriteEntryInt(h, "CMOStimB", timB, sizeof timB);
   }
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   char *defaultFile =
      h->config != nullptr ? h->config->GetString(h->config, nullptr, "nvram_default") : nullptr;
   if (defaultFile != nullptr) {
      err = CopyFromDefaultFile(h, defaultFile);
      if (err == OBJLIB_SUCCESS) {
         free(defaultFile);
         return OBJLIB_SUCCESS;
      }
      Log("NVRAMMGR: Could not create nvram '%s' from default file '%s': %s\n", h->path,
          defaultFile, ObjLib_Err2String(err));
      free(defaultFile);
   }
   std::vector<uint8_t> image;
   err = InflateDefault(&image);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   return CopyImage(h, image.data(), image.size());
}

ObjLibError CreateDefault(NvramMgr *h)
{
   Log("NVRAMMGR: No valid NVRAM file found, will create default NVRAM.\n");
   char *full = File_FullPath(h->path);
   if (full != nullptr) {
      free(h->path);
      h->path = full;
   }
   ObjLibError err;
   if (h->createCallback != nullptr) {
      err = h->createCallback(h->clientData, h->path, &h->file);
   } else {
      KeySafeUserRing *ring =
         h->keyRingGetter != nullptr ? h->keyRingGetter(h->clientData) : nullptr;
      err = ObjLib_CreateSimple(h->path, FILEIO_ACTION_CREATE_NEW, kOpenReadWrite, 0600,
                                OBJLIB_OBJCLASS_GENERIC, OBJLIB_ALLOC_NONE, ring, &h->file);
      if (ring != nullptr) {
         KeySafeUserRing_Destroy(ring);
      }
   }
   if (err != OBJLIB_SUCCESS) {
      h->file = 0;
      Log("NVRAMMGR: Failed to create default NVRAM file (%s)\n", ObjLib_Err2String(err));
      return err;
   }
   err = FillDefault(h);
   if (err != OBJLIB_SUCCESS) {
      Log("NVRAMMGR: Failed to create default NVRAM file (%s)\n", ObjLib_Err2String(err));
      CloseFile(h);
      ObjLib_Unlink(h->path, 0, nullptr);
   }
   return err;
}

/* Moves an unusable file out of the way so that its bytes are kept. */
ObjLibError KeepAside(NvramMgr *h)
{
   for (int n = 0; n < 1000; n++) {
      std::string aside = std::string(h->path) + ".invalid";
      if (n > 0) {
         aside += "-" + std::to_string(n);
      }
      if (File_Exists(aside.c_str())) {
         continue;
      }
      if (File_Rename(h->path, aside.c_str()) != 0) {
         break;
      }
      Log("NVRAMMGR: The invalid NVRAM file %s is kept as %s.\n", h->path, aside.c_str());
      return OBJLIB_SUCCESS;
   }
   Log("NVRAMMGR: Could not keep the invalid NVRAM file %s aside.\n", h->path);
   return NVRAM_ERR_IO;
}

void FreeHandle(NvramMgr *h)
{
   CloseFile(h);
   free(h->path);
   delete h;
}

ObjLibError Use(NvramMgr *h)
{
   h->released = false;
   return h->file == 0 ? NvmanReopen(h) : OBJLIB_SUCCESS;
}

}  // namespace

extern "C" {

ObjLibError Nvrammgr_Open(const char *path, bool readOnly, NvramKeyRingGetter keyRingGetter,
                          NvramCreateCallback createCallback, void *clientData,
                          ConfigOps *config, NvramMgr **handle)
{
   if (path == nullptr || handle == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   *handle = nullptr;
   NvramMgr *h = new NvramMgr;
   h->path = Util_SafeStrdup(path);
   h->readOnly = readOnly;
   h->keyRingGetter = keyRingGetter;
   h->createCallback = createCallback;
   h->clientData = clientData;
   h->config = config;

   ObjLibError err = OpenFile(h, readOnly ? kOpenReadOnly : kOpenReadWrite);
   bool absent = err != OBJLIB_SUCCESS && !ObjLib_Exists(h->path);
   if (err != OBJLIB_SUCCESS && !readOnly && !absent &&
       OpenFile(h, kOpenReadOnly) == OBJLIB_SUCCESS) {
      Log("NVRAMMGR: NVRAM is read-only, switching to non-persistent mode\n");
      h->readOnly = true;
      err = OBJLIB_SUCCESS;
   }
   if (err != OBJLIB_SUCCESS && !absent) {
      Log("NVRAMMGR: Could not open NVRAM file %s: %s\n", h->path, ObjLib_Err2String(err));
      FreeHandle(h);
      return err;
   }
   if (err == OBJLIB_SUCCESS) {
      uint8_t hdr[NVRAM_HEADER_SIZE];
      err = ReadAt(h, hdr, sizeof hdr, 0);
      bool wrong = OBJLIB_ERROR_CLASS(err) == OBJLIB_CLASS_READ_EOF ||
                   (err == OBJLIB_SUCCESS && !HeaderIsValid(hdr));
      if (err != OBJLIB_SUCCESS && !wrong) {
         Log("NVRAMMGR: Could not read NVRAM file %s: %s\n", h->path, ObjLib_Err2String(err));
         FreeHandle(h);
         return err;
      }
      if (wrong) {
         CloseFile(h);
         err = KeepAside(h);
         if (err != OBJLIB_SUCCESS) {
            FreeHandle(h);
            return err;
         }
         absent = true;
      } else {
         err = Scan(h);
         if (err != OBJLIB_SUCCESS) {
            Log("NVRAMMGR: Could not read NVRAM file %s: %s\n", h->path,
                ObjLib_Err2String(err));
            FreeHandle(h);
            return err;
         }
      }
   }
   if (absent) {
      err = CreateDefault(h);
      if (err != OBJLIB_SUCCESS) {
         FreeHandle(h);
         return err;
      }
   }
   *handle = h;
   return OBJLIB_SUCCESS;
}

void Nvrammgr_Close(NvramMgr *handle)
{
   if (handle != nullptr) {
      FreeHandle(handle);
   }
}

ObjLibError Nvrammgr_GetEntrySize(NvramMgr *handle, const char *name, size_t *size)
{
   char padded[NVRAM_NAME_SIZE + 1];
   if (handle == nullptr || size == nullptr || !PadName(name, padded)) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibError err = Use(handle);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   auto it = handle->entries.find(Key(padded));
   if (it == handle->entries.end()) {
      return NVRAM_ERR_NOT_FOUND;
   }
   *size = it->second.length;
   return OBJLIB_SUCCESS;
}

ObjLibError Nvrammgr_ReadEntry(NvramMgr *handle, const char *name, void *buffer,
                               size_t length)
{
   char padded[NVRAM_NAME_SIZE + 1];
   if (handle == nullptr || (buffer == nullptr && length != 0) || !PadName(name, padded)) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibError err = Use(handle);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   auto it = handle->entries.find(Key(padded));
   if (it == handle->entries.end()) {
      return NVRAM_ERR_NOT_FOUND;
   }
   size_t n = std::min<size_t>(length, it->second.length);
   if (length > n) {
      memset(static_cast<uint8_t *>(buffer) + n, 0, length - n);
   }
   return n == 0 ? OBJLIB_SUCCESS
                 : ReadAt(handle, buffer, n, it->second.offset + NVRAM_ENTRY_HEADER_SIZE);
}

ObjLibError Nvrammgr_WriteEntry(NvramMgr *handle, const char *name, const void *data,
                                size_t length)
{
   char padded[NVRAM_NAME_SIZE + 1];
   if (handle == nullptr || (data == nullptr && length != 0) || !PadName(name, padded) ||
       length > NVRAM_MAX_FILE_SIZE) {
      return OBJLIB_CLASS_INVALID;
   }
   if (handle->readOnly) {
      return OBJLIB_CLASS_READONLY;
   }
   ObjLibError err = Use(handle);
   if (err == OBJLIB_SUCCESS) {
      static const uint8_t none = 0;
      err = WriteEntryInt(handle, padded, length != 0 ? data : &none, (uint32_t)length);
   }
   if (err != OBJLIB_SUCCESS) {
      Log("NVRAMMGR: Could not write to nvram file %s: %s\n", handle->path,
          ObjLib_Err2String(err));
   }
   return err;
}

ObjLibError Nvrammgr_DeleteEntry(NvramMgr *handle, const char *name)
{
   char padded[NVRAM_NAME_SIZE + 1];
   if (handle == nullptr || !PadName(name, padded)) {
      return OBJLIB_CLASS_INVALID;
   }
   if (handle->readOnly) {
      return OBJLIB_CLASS_READONLY;
   }
   ObjLibError err = Use(handle);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   auto it = handle->entries.find(Key(padded));
   if (it == handle->entries.end()) {
      return NVRAM_ERR_NOT_FOUND;
   }
   err = Flush(handle);
   if (err == OBJLIB_SUCCESS) {
      err = FreeBlock(handle, it->second, false);
   }
   if (err != OBJLIB_SUCCESS) {
      Log("NVRAMMGR: Could not write to nvram file %s: %s\n", handle->path,
          ObjLib_Err2String(err));
      return err;
   }
   handle->entries.erase(it);
   return OBJLIB_SUCCESS;
}

bool Nvrammgr_IsFileValid(const char *path)
{
   static const char fn[] = "Nvrammgr_IsFileValid";
   int64_t size = File_GetSizeByPath(path);
   if (size < 0) {
      Log("NVRAMMGR:  %s: Failed to get size of '%s'.\n", fn, path);
      return false;
   }
   if ((uint64_t)size > NVRAM_MAX_FILE_SIZE) {
      Log("NVRAMMGR:  %s: size of '%s' = %lld.\n", fn, path, (long long)size);
      return false;
   }
   return true;
}

bool Nvrammgr_IsReadOnly(const NvramMgr *handle)
{
   return handle->readOnly;
}

const char *Nvrammgr_GetPath(const NvramMgr *handle)
{
   return handle->path;
}

void Nvrammgr_SetPath(NvramMgr *handle, const char *path)
{
   char *copy = Util_SafeStrdup(path);
   free(handle->path);
   handle->path = copy;
}

void Nvrammgr_Release(NvramMgr *handle, bool closeFile)
{
   handle->released = true;
   if (closeFile) {
      CloseFile(handle);
   }
}

ObjLibError Nvrammgr_Reacquire(NvramMgr *handle)
{
   return Use(handle);
}

bool Nvrammgr_IsReleased(const NvramMgr *handle)
{
   return handle->released;
}

bool Nvrammgr_IsReleasedAndClosed(const NvramMgr *handle)
{
   return handle->released && handle->file == 0;
}

ObjLibHandle Nvrammgr_GetObjHandle(const NvramMgr *handle)
{
   return handle->file;
}

void Nvrammgr_SetObjHandle(NvramMgr *handle, ObjLibHandle file)
{
   handle->file = file;
}

void Nvrammgr_CloseObjHandle(NvramMgr *handle)
{
   CloseFile(handle);
}

ObjLibError NvmanReopen(NvramMgr *handle)
{
   CloseFile(handle);
   ObjLibError err = OpenFile(handle, handle->readOnly ? kOpenReadOnly : kOpenReadWrite);
   if (err != OBJLIB_SUCCESS) {
      Log("NVRAMMGR:  %s: Failed to reopen NVRAM: %s\n", "NvmanReopen", ObjLib_Err2String(err));
   }
   return err;
}

}  // extern "C"
