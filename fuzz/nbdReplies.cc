/*
 * Fuzzes the disk library's handling of a network block device client's
 * replies: a scripted client answers every call from the input (its code,
 * its disk-library error, the space an export takes, the data a read
 * brings, an asynchronous completion's status or none, the allocated
 * blocks, the keys and values of the disk database kept on the device),
 * and an export is opened by name through the whole library, read,
 * written, synced, asked its allocation, database and information, and
 * closed.  No crash, overrun, hang or leak of a request.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "datastruct/bitvector.h"
#include "disklib/diskLib.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/nbdClient.h"

namespace {

/* The replies, consumed as the calls come; zeros once used up. */
struct Script {
   const uint8_t *data = nullptr;
   size_t size = 0;
   size_t at = 0;

   uint8_t Byte() { return at < size ? data[at++] : 0; }
   uint32_t Word()
   {
      uint32_t v = 0;
      for (int i = 0; i < 4; i++) {
         v |= (uint32_t)Byte() << (8 * i);
      }
      return v;
   }
   /* A client code: mostly success, any of the others, or one past them. */
   uint32_t Code()
   {
      uint8_t b = Byte();
      return b < 128 ? (uint32_t)NBD_ERR_SUCCESS : (uint32_t)(b % 24);
   }
   DiskLibError Error() { return Byte() < 192 ? (DiskLibError)DISKLIBERR_SUCCESS : (DiskLibError)Word(); }
   std::string Text()
   {
      size_t n = Byte() % 24;
      std::string out;
      for (size_t i = 0; i < n; i++) {
         out.push_back((char)Byte());
      }
      return out;
   }
};
Script gScript;
int gHandle;

uint32_t Open(const char *, uint32_t, uint64_t, NbdClientConnection *c, DiskLibError *error)
{
   c->handle = &gHandle;
   c->spaceUsed = (uint64_t)gScript.Word() << 9;
   c->reserved = gScript.Word();
   *error = gScript.Error();
   return gScript.Code();
}

uint32_t Close(void *, DiskLibError *error)
{
   *error = gScript.Error();
   return gScript.Code();
}

uint32_t RW(void *, IOVector *v, DiskLibError *error)
{
   if (v->read) {
      uint8_t fill = gScript.Byte();
      for (uint32_t i = 0; i < v->numEntries; i++) {
         memset(v->entries[i].iov_base, fill, v->entries[i].iov_len);
      }
   }
   *error = gScript.Error();
   return gScript.Code();
}

uint32_t RWAsync(void *handle, IOVector *v, NbdClientDone done, void *clientData,
                 DiskLibError *error)
{
   uint8_t how = gScript.Byte() % 3;
   if (how == 0) {
      /* Refused at once. */
      *error = gScript.Error();
      uint32_t code = gScript.Code();
      return code == NBD_ERR_ASYNC ? (uint32_t)NBD_ERR_GENERIC : code;
   }
   uint32_t status = how == 1 ? (uint32_t)NBD_ERR_SUCCESS : gScript.Word();
   DiskLibError ignored = DISKLIBERR_SUCCESS;
   RW(handle, v, &ignored);
   done(clientData, status);
   return NBD_ERR_ASYNC;
}

uint32_t Sync(void *, DiskLibError *error)
{
   *error = gScript.Error();
   return gScript.Code();
}

uint32_t Wait(void *) { return gScript.Code(); }

uint32_t Allocated(void *, uint64_t, uint64_t, uint64_t count, BitVector *chunks,
                   DiskLibError *error)
{
   if (chunks != nullptr && chunks->numBits > 0) {
      for (int i = gScript.Byte() % 8; i > 0; i--) {
         uint64_t start = gScript.Word() % chunks->numBits;
         uint64_t n = gScript.Word() % (chunks->numBits - start + 1);
         BitVector_SetRange(chunks, start, n, true);
      }
   }
   (void)count;
   *error = gScript.Error();
   return gScript.Code();
}

uint32_t SetCallback(void *, void *, void *) { return gScript.Code(); }

uint32_t DDBList(void *, char ***keys)
{
   uint32_t code = gScript.Code();
   size_t n = gScript.Byte() % 6;
   char **list = static_cast<char **>(calloc(n + 1, sizeof *list));
   for (size_t i = 0; i < n; i++) {
      list[i] = strdup(gScript.Text().c_str());
   }
   *keys = list;
   return code;
}

uint32_t DDBGet(void *, const char *, char **value)
{
   uint32_t code = gScript.Code();
   *value = gScript.Byte() % 4 == 0 ? nullptr : strdup(gScript.Text().c_str());
   return code;
}

uint32_t DDBSet(void *, const char *, const char *) { return gScript.Code(); }

const NbdClientOps kScripted = {
   .Open = Open,
   .Close = Close,
   .Read = RW,
   .Write = RW,
   .ReadAsync = RWAsync,
   .WriteAsync = RWAsync,
   .Sync = Sync,
   .Wait = Wait,
   .GetAllocatedBlocks = Allocated,
   .SetCallback = SetCallback,
   .DDBList = DDBList,
   .DDBGet = DDBGet,
   .DDBSet = DDBSet,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool started = DiskLib_Init();
   if (!started) {
      abort();
   }
   NBD_ClientSetOpsForTest(&kScripted);
   gScript = Script();
   gScript.data = data;
   gScript.size = size;
   uint32_t flags = gScript.Byte() % 2 ? DISKLIB_OPEN_LOCK : DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY;
   DiskHandle h = nullptr;
   if (DISKLIB_SUCCEEDED(DiskLib_Open("guest@server:export", flags, nullptr, &h)) && h != nullptr) {
      static uint8_t buffer[8 * 512];
      for (int round = 0; round < 4; round++) {
         uint64_t first = gScript.Word() % 4096;
         uint64_t count = 1 + gScript.Byte() % 8;
         if (gScript.Byte() % 2) {
            DiskLib_Read(h, first, count, buffer, nullptr, nullptr);
         } else {
            DiskLib_Write(h, first, count, buffer, nullptr, nullptr);
         }
      }
      DiskLib_Sync(h, nullptr, nullptr);
      char *value = nullptr;
      if (DISKLIB_SUCCEEDED(DiskLib_DBGet(h, "ddb.geometry.cylinders", &value))) {
         free(value);
      }
      char **keys = DiskLib_DBEnum(h);
      for (char **k = keys; k != nullptr && *k != nullptr; k++) {
         free(*k);
      }
      free(keys);
      DiskLibInfo *info = nullptr;
      if (DISKLIB_SUCCEEDED(DiskLib_GetInfo(h, &info))) {
         uint64_t chunks = ~0ull;
         BitVector *bits = nullptr;
         if (info->capacity > 0 &&
             DISKLIB_SUCCEEDED(DiskLib_GetAllocatedSectorChunksInRange(
                h, 0, 1, 128, 0, 0, nullptr, nullptr, &chunks, &bits))) {
            BitVector_Free(bits);
         }
         DiskLib_FreeInfo(info);
      }
      DiskLib_Close(h);
   }
   NBD_ClientSetOpsForTest(nullptr);
   return 0;
}
