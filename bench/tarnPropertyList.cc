/*
 * Serialising and deserialising a 50-property list (integers, bools,
 * int64s, strings of 16-64 bytes, blobs) against copying the same records
 * into a preallocated buffer and reading each back into an owned copy,
 * printed as a ratio.  Goal: within 4x.
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "benchUtil.h"
#include "tarnMsg/tarnShared.h"

namespace {

// Holds one input for both benchmarks: the engine side serialises `list` afresh each pass, while
// the floor copies and walks `serialized`, the bytes of that same list.
struct Fixture {
   TarnPropertyList list;
   std::string serialized;

   Fixture()
   {
      TarnPropertyList_Initialize(&list);
      for (int i = 0; i < 50; i++) {
         int32_t id = 1000 + i;
         // Lengths run from 16 to 64: i = 7 gives 49 % 49 = 0, so 16 bytes, and i = 4 gives 28, so
         // a 44-byte blob.
         std::string text(16 + (i * 7) % 49, (char)('a' + i % 26));
         switch (i % 5) {
         case 0:
            TarnPropertyList_SetInteger(&list, id, i * 31);
            break;
         case 1:
            TarnPropertyList_SetString(&list, id, text.c_str());
            break;
         case 2:
            TarnPropertyList_SetBool(&list, id, i % 2 == 0);
            break;
         case 3:
            // The shift puts the value above the low 32 bits, so for i = 3 it is 3 * 2^40; the
            // largest, i = 48, still fits easily.
            TarnPropertyList_SetInt64(&list, id, (int64_t)i << 40);
            break;
         default:
            TarnPropertyList_SetBlob(&list, id, (int)text.size(), (const uint8_t *)text.data());
            break;
         }
      }
      size_t size = 0;
      char *bytes = nullptr;
      if (TarnPropertyList_Serialize(&list, false, &size, &bytes) != TARN_OK) {
         fprintf(stderr, "fixture: serialisation failed\n");
         exit(1);
      }
      // The size is passed because the bytes are binary and may hold zeros; the string owns its
      // copy, so the serialiser's buffer can go.
      serialized.assign(bytes, size);
      free(bytes);
   }
   ~Fixture() { TarnPropertyList_FreeAllProperties(&list); }
};

Fixture *gFixture;

void BM_SerializeDeserialize(benchmark::State &state)
{
   for (auto _ : state) {
      size_t size = 0;
      char *bytes = nullptr;
      TarnPropertyList_Serialize(&gFixture->list, false, &size, &bytes);
      TarnPropertyList back;
      TarnPropertyList_Initialize(&back);
      TarnPropertyList_Deserialize(&back, bytes, size, 0);
      benchmark::DoNotOptimize(back.properties);
      // Both frees stay inside the timed loop, as the floor also pays for releasing its copies.
      TarnPropertyList_FreeAllProperties(&back);
      free(bytes);
   }
}

/* The floor: the same records copied into a preallocated buffer and read
 * back, each into an owned heap copy of its own. */
void BM_MemcpyRecords(benchmark::State &state)
{
   const std::string &records = gFixture->serialized;
   std::vector<char> buffer(records.size());
   // One slot per record: the fixture's 50 properties fit in 64, and the loop relies on that, so a
   // longer list needs more slots.
   std::vector<char *> owned(64);
   for (auto _ : state) {
      memcpy(buffer.data(), records.data(), records.size());
      size_t at = 0;
      size_t n = 0;
      // A record is a 12-byte head, with its payload length at offset 8, then the payload. A
      // length of 4 makes 16 bytes, so the next record starts at `at` + 16; the walk ends when no
      // whole head is left.
      while (at + 12 <= buffer.size()) {
         int32_t length;
         memcpy(&length, &buffer[at + 8], 4);
         size_t record = 12 + (size_t)length;
         owned[n] = (char *)malloc(record);
         memcpy(owned[n++], &buffer[at], record);
         at += record;
      }
      benchmark::DoNotOptimize(owned.data());
      for (size_t i = 0; i < n; i++) {
         free(owned[i]);
      }
   }
}

BENCHMARK(BM_SerializeDeserialize);
BENCHMARK(BM_MemcpyRecords);

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   Fixture fixture;
   // The benchmarks reach the fixture through this pointer, so it must be set before they run; the
   // object lives until main returns.
   gFixture = &fixture;
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();

   if (!reporter.ReportRatio("serialise + deserialise / memcpy and owned copies",
                             "BM_SerializeDeserialize", "BM_MemcpyRecords", 4.0)) {
      return 1;
   }
   return 0;
}
