/*
 * Fuzzes the checkpoint reader: the input is a checkpoint file in memory,
 * opened for modification accepting in-progress files; every group of its
 * table is restored and every item read: values at their size and at 8
 * bytes, blocks whole and in odd chunks, stored blocks rewritten in place.
 * Seeds are the writer's outputs of each version.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "checkpointdumper/dumper.h"

namespace {

struct Mem {
   std::string data;
};

Mem *Of(Dumper *d)
{
   return static_cast<Mem *>(Dumper_GetStorageHandle(d));
}

bool Close(Dumper *)
{
   return true;
}

uint64_t Read(Dumper *d, void *buf, uint64_t n)
{
   std::string &s = Of(d)->data;
   uint64_t p = Dumper_GetPos(d);
   if (p >= s.size()) {
      return 0;
   }
   n = std::min<uint64_t>(n, s.size() - p);
   memcpy(buf, s.data() + p, n);
   return n;
}

uint64_t Write(Dumper *d, const void *buf, uint64_t n)
{
   std::string &s = Of(d)->data;
   uint64_t p = Dumper_GetPos(d);
   /* Writes stay inside the input: the reader never grows a file. */
   if (p > s.size() || n > s.size() - p) {
      abort();
   }
   memcpy(&s[p], buf, n);
   return n;
}

uint64_t Size(Dumper *d)
{
   return Of(d)->data.size();
}

void *Open(Dumper *d, const char *, bool, int, void *arg)
{
   Dumper_SetStorageOps(d, Close, Read, Write, nullptr, nullptr, Size, nullptr);
   return arg;
}

void ReadGroup(Dumper *d, const char *group)
{
   if (!Dumper_RestoreGroup(d, group)) {
      return;
   }
   std::vector<DumperItemRecord> items;
   DumperItemRecord r;
   while (Dumper_ReadItem(d, &r)) {
      items.push_back(r);
      Dumper_CacheItem(d, &r);
   }
   for (const DumperItemRecord &it : items) {
      if (!DUMPER_TAG_IS_BLOCK(it.tag)) {
         uint8_t v[8];
         Dumper_GetItem(d, it.name, it.index1, it.index2, v, 8);
         Dumper_GetItem(d, it.name, it.index1, it.index2, v, DUMPER_TAG_SIZE(it.tag));
         continue;
      }
      uint64_t len = ~0ull;
      if (!Dumper_BeginReadBlock(d, it.name, it.index1, it.index2, &len)) {
         continue;
      }
      std::vector<uint8_t> buf(4099);
      for (uint64_t done = 0; done < len && done < (64u << 20);) {
         uint64_t n = std::min<uint64_t>(len - done, done % 3 == 0 ? 4099 : 1000);
         if (Dumper_ReadBlock(d, buf.data(), n) != n) {
            break;
         }
         done += n;
      }
      Dumper_EndReadBlock(d);
      len = ~0ull;
      if (Dumper_BeginReadBlock(d, it.name, it.index1, it.index2, &len)) {
         Dumper_WriteBlockInPlace(d, "x", len ? 1 : 0);
         Dumper_EndReadBlock(d);
      }
   }
   Dumper_EndRestoreGroup(d, group);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Mem m;
   m.data.assign(reinterpret_cast<const char *>(data), size);
   Dumper *d = Dumper_Create(Open, &m, 8192);
   if (Dumper_BeginRestoreEx(d, "input", true, true) == DUMPER_SUCCESS) {
      uint32_t n = Dumper_GetGroupCount(d);
      std::vector<std::string> names;
      for (uint32_t i = 0; i < n && i < 4096; i++) {
         names.push_back(Dumper_GetGroupName(d, i));
      }
      for (const std::string &g : names) {
         ReadGroup(d, g.c_str());
      }
      Dumper_EndRestore(d, true);
   }
   Dumper_Destroy(d);
   return 0;
}
